// The text rules behind the host parsers: PowerShell parameter names, window styles, download
// words, script-runtime options, argument slicing and inner-command unwrapping.
#include "autostart/cmdline/host_parsers.h"

#include <gtest/gtest.h>

namespace corvantis::cmdline {
namespace {

TEST(PowerShellParameters, AbbreviationsFollowTheTableOrder) {
  using K = PowerShellParameterKind;
  // A short form goes to the first parameter in the table that accepts it, so one more letter can
  // change the kind: -e is the encoded command but -ea takes a value, -con is a switch but -conf
  // takes a value. A slash or two hyphens also introduce a name. Text longer than a known name,
  // like -filex, is an unknown switch, and hyphens alone are no parameter.
  const std::pair<const wchar_t*, K> cases[] = {
      {L"-e", K::encodedCommand},         {L"-ea", K::takesValue},           {L"-encodeda", K::takesValue},
      {L"-encodedarguments", K::takesValue}, {L"-enc", K::encodedCommand},  {L"-EncodedCommand", K::encodedCommand},
      {L"-ec", K::encodedCommand},        {L"-en", K::encodedCommand},       {L"-ex", K::takesValue},
      {L"-ep", K::takesValue},            {L"-executionp", K::takesValue},   {L"/ExecutionPolicy", K::takesValue},
      {L"-f", K::file},                   {L"--File", K::file},              {L"-fi", K::file},
      {L"-c", K::command},                {L"-co", K::command},              {L"-com", K::command},
      {L"-con", K::switchParameter},      {L"-conf", K::takesValue},         {L"-configurationname", K::takesValue},
      {L"-w", K::windowStyle},            {L"-wi", K::windowStyle},          {L"-WindowStyle", K::windowStyle},
      {L"-wo", K::takesValue},            {L"-wd", K::takesValue},           {L"-v", K::takesValue},
      {L"-version", K::takesValue},       {L"-if", K::takesValue},           {L"-in", K::takesValue},
      {L"-i", K::switchParameter},        {L"-o", K::takesValue},            {L"-of", K::takesValue},
      {L"-ps", K::takesValue},            {L"-se", K::takesValue},           {L"-cu", K::takesValue},
      {L"-nop", K::switchParameter},      {L"-NonInteractive", K::switchParameter},
      {L"-", K::notAParameter},           {L"--", K::notAParameter},         {L"x", K::notAParameter},
      {L"C:\\a.ps1", K::notAParameter},   {L"", K::notAParameter},           {L"-filex", K::switchParameter},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(powerShellParameterKind(text), expected) << text;
}

TEST(PowerShellParameters, HiddenWindowStyles) {
  // The style may be the number 1 or a beginning of the word hidden, in any case and with blanks
  // around it.
  for (const wchar_t* hidden : {L"1", L"h", L"Hid", L" HIDDEN ", L"hidden"}) EXPECT_TRUE(isHiddenWindowStyle(hidden));
  // An empty text begins every word but must not count as hidden, and hiddenx is longer than the
  // word it would shorten.
  for (const wchar_t* shown : {L"0", L"2", L"Minimized", L"hiddenx", L"", L"normal"}) {
    EXPECT_FALSE(isHiddenWindowStyle(shown)) << shown;
  }
  // The last argument is the least number of letters. "wi" has 2 and needs 1; "w" has 1 and needs
  // 2, so it fails although the name begins with it. Text longer than the name never matches.
  EXPECT_TRUE(isAbbreviationOf(L"wi", L"windowstyle", 1));
  EXPECT_FALSE(isAbbreviationOf(L"w", L"workingdirectory", 2));
  EXPECT_FALSE(isAbbreviationOf(L"windowstylex", L"windowstyle", 1));
}

TEST(PowerShellParameters, DownloadCode) {
  // Short aliases such as iex count only as whole words. A bracket, a semicolon, a blank or the
  // end of the text may stand next to them, but a letter, an underscore or a hyphen may not;
  // otherwise $iexplore would match. A web address is enough by itself, even with a harmless
  // command.
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"(New-Object Net.WebClient).DownloadString($u)", true},
      {L"[Convert]::FromBase64String($x)", true},
      {L"Start-BitsTransfer -Source $s", true},
      {L"$c | IEX", true},
      {L"iex(gc a.txt)", true},
      {L"x;iwr $u -OutFile a", true},
      {L"irm", true},
      {L"$iexplore = 1", false},
      {L"$my_iex = 1", false},
      {L"-iex-", false},
      {L"Get-ChildItem", false},
      {L"Get-Content http://x", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hasDownloadCode(text), expected) << text;
}

TEST(ArgumentSlices, RestOfArgumentsKeepsInnerQuoting) {
  // The double blank, the inner quotes and the blanks at the end are there to show that the rest
  // is cut from the original text. Joining the split tokens again would lose the quotes and break
  // the path at its blank.
  const std::wstring arguments = L"/c  \"C:\\a b\\x.bat\" \"y z\"  ";
  const Tokens tokens = splitArguments(arguments);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(restOfArguments(arguments, tokens, 1), L"\"C:\\a b\\x.bat\" \"y z\"");
  EXPECT_EQ(restOfArguments(arguments, tokens, 2), L"\"y z\"");
  // An index equal to the number of tokens is allowed and gives an empty rest, so a caller may ask
  // for what follows the last argument.
  EXPECT_EQ(restOfArguments(arguments, tokens, 3), L"");
  Argument token;
  // The cut is at the first of the two commas, and the blanks on both sides of the name go as
  // well.
  token.text = L" desk.cpl ,,1";
  EXPECT_EQ(textBeforeComma(token), L"desk.cpl");
  token.text = L"a.dll";
  EXPECT_EQ(textBeforeComma(token), L"a.dll");
}

TEST(InnerCommands, UnwrapOnlyWholeQuotedCommands) {
  // The outer quotes go only if the text, without surrounding blanks, starts and ends with one and
  // has further quotes between them. A single quoted path keeps its pair. In "a" "b" the first and
  // last quote are removed although they belong to different words, which leaves a" "b.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L" \"\"C:\\a b\\x.bat\" arg\" ", L"\"C:\\a b\\x.bat\" arg"},
      {L"\"C:\\a b\\x.bat\"", L"\"C:\\a b\\x.bat\""},
      {L"\"a\" \"b\"", L"a\" \"b"},
      {L"\"\"", L"\"\""},
      {L"x \"y\" \"z\"", L"x \"y\" \"z\""},
      {L"", L""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unwrapInnerCommand(text), expected) << text;
}

TEST(ScriptRuntimes, OptionKinds) {
  using K = ScriptRuntimeOptionKind;
  struct Case {
    const wchar_t* program;
    const wchar_t* text;
    K kind;
  };
  // Case matters for some programs and not for others: perl's -I takes a value but -i does not,
  // and php tells -d from -D, while dotnet and AutoIt options match in any case. A slash begins a
  // path for perl and php but an option for AutoIt and AutoHotkey. Variants of the program name,
  // such as wperl or AutoIt3_x64, follow the rules of their family.
  const Case cases[] = {
      {L"perl.exe", L"-e", K::inlineCode},      {L"perl.exe", L"-E", K::inlineCode},
      {L"wperl.exe", L"-I", K::optionWithValue}, {L"perl", L"-i", K::otherOption},
      {L"perl.exe", L"/x/a.pl", K::notAnOption}, {L"perl.exe", L"a.pl", K::notAnOption},
      {L"ruby.exe", L"-e", K::inlineCode},      {L"rubyw.exe", L"-E", K::optionWithValue},
      {L"ruby.exe", L"--encoding", K::optionWithValue}, {L"ruby.exe", L"-w", K::otherOption},
      {L"php.exe", L"-r", K::inlineCode},       {L"php.exe", L"--process-code", K::inlineCode},
      {L"php.exe", L"-f", K::scriptFollows},    {L"php.exe", L"-d", K::optionWithValue},
      {L"php.exe", L"-D", K::otherOption},      {L"php.exe", L"/a.php", K::notAnOption},
      {L"dotnet.exe", L"--RuntimeConfig", K::optionWithValue}, {L"dotnet", L"--info", K::otherOption},
      {L"AutoIt3_x64.exe", L"/autoit3executeline", K::inlineCode},
      {L"AutoIt3.exe", L"/AutoIt3ExecuteScript", K::scriptFollows},
      {L"AutoIt3.exe", L"/ErrorStdOut", K::otherOption},
      {L"AutoHotkey64.exe", L"/ilib", K::optionWithValue}, {L"AutoHotkeyU64.exe", L"/force", K::otherOption},
      {L"perl.com", L"-e", K::otherOption},  // only ".exe" is dropped from the name
      {L"php.exe", L"", K::notAnOption},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scriptRuntimeOptionKind(c.program, c.text), c.kind) << c.program << L" " << c.text;
  }
  // The last argument asks for an exact comparison of case. The same pair matches without it and
  // fails with it.
  EXPECT_TRUE(equalsAnyOf(L"--FX-VERSION", {L"--fx-version"}, false));
  EXPECT_FALSE(equalsAnyOf(L"--FX-VERSION", {L"--fx-version"}, true));
}

}  // namespace
}  // namespace corvantis::cmdline
