// The text rules of the login-items readers: RunOnceEx values, program lists, Windows' own
// sign-in programs, value names, manifests of packaged apps, and the scan's problem bookkeeping.
#include <gtest/gtest.h>

#include "autostart/login/login_readers.h"

namespace corvantis::autostart {
namespace {

// Runs literal inputs through the login-items text helpers and compares the exact results, mostly
// from tables that hold an input beside its expected parts. The manifest tests cover both the
// small steps (finding a tag, reading an attribute, decoding entities) and the full pass from XML
// text to startup tasks. The last test drives a LoginScan, whose nested scopes decide which source
// a problem is charged to. The tests share no state and can run in any order.
TEST(RunOnceExValue, CommandAndDllForms) {
  struct Case {
    const wchar_t* text;
    const wchar_t* command;
    bool callsDll;
    const wchar_t* dll;
    const wchar_t* function;
    const wchar_t* arguments;
  };
  const Case cases[] = {
      {L"||C:\\Tools\\setup.exe /quiet", L"C:\\Tools\\setup.exe /quiet", false, L"", L"", L""},
      {L"  ||  x.exe ", L"x.exe", false, L"", L"", L""},
      {L"C:\\Lib\\init.dll|Install|fast", L"C:\\Lib\\init.dll|Install|fast", true, L"C:\\Lib\\init.dll", L"Install",
       L"fast"},
      {L" a.dll | Fn ", L"a.dll | Fn", true, L"a.dll", L"Fn", L""},
      {L"|", L"|", true, L"", L"", L""},
      {L"||", L"", false, L"", L"", L""},
      {L"plain.exe /x", L"plain.exe /x", false, L"", L"", L""},
      {L"a|b|c|d", L"a|b|c|d", true, L"a", L"b", L"c|d"},
  };
  for (const Case& c : cases) {
    // A leading "||" marks a plain command and is cut off. Otherwise a bar makes it a DLL call,
    // split at the first two bars with blanks trimmed from the parts: "a|b|c|d" gives a, b and
    // "c|d". A lone "|" is still a DLL call, with empty parts, and the command then keeps the
    // whole trimmed text.
    const RunOnceExCommand parsed = parseRunOnceExValue(c.text);
    EXPECT_EQ(parsed.command, c.command) << c.text;
    EXPECT_EQ(parsed.callsDll, c.callsDll) << c.text;
    EXPECT_EQ(parsed.dll, c.dll) << c.text;
    EXPECT_EQ(parsed.function, c.function) << c.text;
    EXPECT_EQ(parsed.arguments, c.arguments) << c.text;
  }
}

TEST(ProgramList, SplitsByMode) {
  struct Case {
    const wchar_t* text;
    // Mode 0 separates at commas alone, so a path with blanks needs no quotes. Mode 1 also
    // separates at blanks and tabs, unless they stand inside quotes. Neither mode removes the
    // quotes from an item.
    int mode;
    std::vector<std::wstring> items;
  };
  const Case cases[] = {
      {L"C:\\Windows\\system32\\userinit.exe,", 0, {L"C:\\Windows\\system32\\userinit.exe"}},
      {L"a.exe , C:\\Program Files\\b.exe", 0, {L"a.exe", L"C:\\Program Files\\b.exe"}},
      {L"\"C:\\Program Files\\A\\a.exe\" b.exe", 1, {L"\"C:\\Program Files\\A\\a.exe\"", L"b.exe"}},
      {L"\"C:\\Program Files\\A\\a.exe\" b.exe", 0, {L"\"C:\\Program Files\\A\\a.exe\" b.exe"}},
      {L"a.exe,b.exe\tc.exe", 1, {L"a.exe", L"b.exe", L"c.exe"}},
      {L"\"x,y\" z", 1, {L"\"x", L"y\"", L"z"}},  // a comma separates even inside quotes
      {L" , ,", 0, {}},
      {L"", 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitProgramList(c.text, c.mode), c.items) << c.text;
  // A NUL ends the list in both modes.
  EXPECT_EQ(splitProgramList(std::wstring(L"a.exe\0b.exe", 11), 0), std::vector<std::wstring>{L"a.exe"});
  // The length 11 counts five characters, the NUL and five more. Built from the pointer alone, the
  // string would end at the NUL and the check would prove nothing.
  EXPECT_EQ(splitProgramList(std::wstring(L"a.exe\0b.exe", 11), 1), std::vector<std::wstring>{L"a.exe"});
}

TEST(ProgramList, WindowsOwnSignInPrograms) {
  struct Case {
    const wchar_t* item;
    // Chooses the program that is expected: false means userinit in system32, true means
    // explorer.exe directly in the Windows folder. That is why explorer.exe in System32 fails with
    // true, and a bare explorer.exe fails with false.
    bool shell;
    bool windowsOwn;
  };
  const Case cases[] = {
      {L"C:\\Windows\\system32\\userinit.exe", false, true},
      {L"C:\\Windows\\System32\\USERINIT.EXE", false, true},
      {L"userinit", false, true},
      {L"%SystemRoot%\\system32\\userinit.exe", false, true},
      {L"%windir%\\System32\\userinit.exe", false, true},
      {L"\" C:\\Windows\\system32\\userinit.exe \"", false, true},
      {L"C:\\Windows\\userinit.exe", false, false},
      {L"C:\\Tools\\userinit.exe", false, false},
      {L"C:\\Windows\\system32\\userinit2.exe", false, false},
      {L"explorer.exe", true, true},
      {L"%SystemRoot%\\explorer.exe", true, true},
      {L"C:\\Windows\\explorer.exe", true, true},
      {L"C:\\Windows\\System32\\explorer.exe", true, false},
      {L"explorer.exe", false, false},
  };
  for (const Case& c : cases) {
    // The Windows folder is an argument, so rows with full paths give the same answer wherever
    // Windows is installed.
    EXPECT_EQ(isWindowsSignInProgram(c.item, c.shell, L"C:\\Windows"), c.windowsOwn) << c.item;
  }
}

TEST(LoginTexts, ValueNamesAndQuotedPaths) {
  EXPECT_EQ(valueNameText(L""), L"(Default)");
  // The explicit length keeps the NUL inside the name. It is shown as a backslash and a zero, so
  // the part behind it stays visible instead of being cut off.
  EXPECT_EQ(valueNameText(std::wstring(L"a\0b", 3)), L"a\\0b");
  EXPECT_EQ(valueNameText(L"Updater"), L"Updater");
  EXPECT_EQ(quotedPath(L" C:\\a b\\x.exe "), L"\"C:\\a b\\x.exe\"");
  EXPECT_EQ(quotedPath(L"\"C:\\x.exe\""), L"\"C:\\x.exe\"");
  EXPECT_EQ(quotedPath(L""), L"\"\"");
  // A single quote mark does not count as an already quoted path, so it is wrapped like other text
  // and comes out as three.
  EXPECT_EQ(quotedPath(L"\""), L"\"\"\"");
}

TEST(PackageManifest, StartupTasksAndTheirPrograms) {
  const std::string manifest =
      "<Package><Applications>"
      "<Application Id=\"App\" Executable=\"App\\App.exe\">"
      "<Extensions>"
      "<uap5:Extension Category=\"windows.startupTask\" Executable=\"Tray&amp;Co\\tray.exe\">"
      "<uap5:StartupTask TaskId=\"TrayTask\" Enabled=\"true\" DisplayName=\"Tray\" />"
      "</uap5:Extension>"
      "<uap5:Extension Category=\"windows.startupTask\">"
      "<uap5:StartupTask TaskId=\"Second\" DisplayName=\"ms-resource:Name\" />"
      "</uap5:Extension>"
      "</Extensions></Application></Applications></Package>";
  std::vector<StartupTaskDecl> tasks;
  std::string defaultExecutable;
  parseStartupTasks(manifest, tasks, defaultExecutable);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].taskId, "TrayTask");
  EXPECT_EQ(tasks[0].executable, "Tray&Co\\tray.exe");
  EXPECT_EQ(tasks[0].displayName, "Tray");
  EXPECT_EQ(tasks[1].taskId, "Second");
  EXPECT_EQ(tasks[1].executable, "App\\App.exe");  // from the application around it
  // The application names App\App.exe, but the first startup-task extension brings a program of
  // its own, and that one ends up as the default.
  EXPECT_EQ(defaultExecutable, "Tray&Co\\tray.exe");

  // Both outputs are emptied before the next call, so that leftovers from the previous manifest
  // cannot satisfy or spoil the checks below.
  tasks.clear();
  defaultExecutable.clear();
  parseStartupTasks("<Package><Application Id=\"A\" Executable=\"main.exe\"/></Package>", tasks, defaultExecutable);
  EXPECT_TRUE(tasks.empty());
  // Without a startup-task extension no task is reported, yet the application's program is still
  // handed back as the default.
  EXPECT_EQ(defaultExecutable, "main.exe");

  // A task id after the element has closed belongs to something else.
  tasks.clear();
  defaultExecutable.clear();
  parseStartupTasks("<X Category=\"windows.startupTask\" Executable=\"a.exe\"></X><Y TaskId=\"t\"/>", tasks,
                    defaultExecutable);
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(defaultExecutable, "a.exe");
}

TEST(PackageManifest, AttributesAndEntities) {
  EXPECT_EQ(xmlAttribute("<a Executable=\"x.exe\" TaskId=\"t\">", "TaskId"), "t");
  // The attribute name must match as a whole: the tail of MyTaskId is not TaskId, and the search
  // goes on to the real one.
  EXPECT_EQ(xmlAttribute("<a MyTaskId=\"no\" TaskId=\"yes\">", "TaskId"), "yes");
  EXPECT_EQ(xmlAttribute("<a MyTaskId=\"no\">", "TaskId"), "");
  // A value whose closing quote is missing reads as empty, just like a missing attribute, so the
  // result does not tell the two apart.
  EXPECT_EQ(xmlAttribute("<a TaskId=\"open>", "TaskId"), "");
  EXPECT_EQ(tagAt("ab<c d=\"1\">e", 2), "<c d=\"1\">");
  EXPECT_EQ(tagAt("<c", 0), "");
  // Position 3 is the end of the text. It must give an empty tag and not a read past the end.
  EXPECT_EQ(tagAt("<c>", 3), "");

  const std::pair<std::string, std::string> entities[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#xE9;", "\xC3\xA9"},
      {"&#x1F600;", "\xEF\xBF\xBD"},  // above the basic plane: the replacement character
      {"&#0;&#x110000;&bogus;& x;", "&#0;&#x110000;&bogus;& x;"},
      {"&verylongname;", "&verylongname;"},
      {"no entity", "no entity"},
  };
  // What cannot be decoded stays as written instead of vanishing: number 0, an unknown name, or
  // 0x110000, which is one past the last Unicode code point. Valid numbers become UTF-8, so 0xE9
  // turns into the two bytes C3 A9.
  for (const auto& [text, decoded] : entities) EXPECT_EQ(decodeXmlEntities(text), decoded) << text;
  // An empty display name also asks for a lookup, not just the "@file,-id" and ms-resource forms.
  // The ms-resource prefix matches in either case.
  EXPECT_TRUE(needsResourceLookup(L""));
  EXPECT_TRUE(needsResourceLookup(L"@shell32.dll,-1"));
  EXPECT_TRUE(needsResourceLookup(L"MS-RESOURCE:x"));
  EXPECT_FALSE(needsResourceLookup(L"Tray"));
}

TEST(LoginScanState, ProblemsMarkTheCurrentSourceUnread) {
  LoginScan scan;
  {
    // The scope sets the current prefix, in lower case, for as long as it lives. Problems added
    // meanwhile are charged to that prefix.
    LoginScan::SourceScope scope(scan, L"HKU_Run", L"S-1-5-21-1-2-3-1001");
    scan.addProblem(L"HKEY_USERS\\x", ERROR_ACCESS_DENIED);
    scan.addProblem(L"HKEY_USERS\\y", ERROR_ACCESS_DENIED);
    {
      LoginScan::SourceScope inner(scan, L"HKLM_Run", L"");
      // An inner scope replaces the outer prefix and does not add to it. Leaving it restores the
      // outer one, which the next check confirms.
      EXPECT_EQ(scan.currentPrefixes, std::vector<std::wstring>{L"0|hklm_run||"});
    }
    EXPECT_EQ(scan.currentPrefixes, std::vector<std::wstring>{L"0|hku_run|s-1-5-21-1-2-3-1001|"});
  }
  EXPECT_TRUE(scan.currentPrefixes.empty());
  EXPECT_FALSE(scan.result.complete);
  // Two problems in one source leave a single unread entry, while the error text collects both
  // messages. HKLM_Run is not listed because nothing failed while its scope was open.
  EXPECT_EQ(scan.result.unread, std::vector<std::wstring>{L"0|hku_run|s-1-5-21-1-2-3-1001|"});
  EXPECT_EQ(scan.result.error, L"Cannot read HKEY_USERS\\x: " + systemErrorText(5) + L" Cannot read HKEY_USERS\\y: " +
                                   systemErrorText(5));
  EXPECT_FALSE(scan.problemOutsideSource);
  // With no scope open there is no prefix to mark as unread, so a separate flag records that
  // something failed.
  scan.addProblem(L"somewhere", 2);
  EXPECT_TRUE(scan.problemOutsideSource);
}

}  // namespace
}  // namespace corvantis::autostart
