// Parsers of the host programs that run a script, package, document or file named in their
// arguments, or that fetch or run code themselves: script runtimes, msiexec, explorer, bitsadmin,
// certutil, hh, pcalua, control, odbcconf and wsl.
#include <algorithm>

#include "autostart/analysis_platform.h"
#include "autostart/cmdline/host_parsers.h"
#include "autostart/cmdline/locations.h"
#include "autostart/cmdline/resolution.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::cmdline {

namespace {

using Kind = ScriptRuntimeOptionKind;

// The match is exact, case included. Callers that ignore case pass a lower-cased text and
// lower-case items; parsePython passes the text as typed.
bool isOneOf(const std::wstring& text, std::initializer_list<const wchar_t*> list) {
  for (const wchar_t* item : list) {
    if (text == item) return true;
  }
  return false;
}

// Sets the payload from a script argument, or codeInCommand when it is a URL or script scheme.
void takeScript(CommandAnalysis& analysis, const std::wstring& text, const std::wstring& defaultExtension) {
  if (isUrlOrScript(text)) {
    analysis.flags |= codeInCommand;
  } else {
    analysis.payload = resolvePayload(text, defaultExtension);
  }
}

// Just local drive paths are looked up. A remote or relative path is reported as not a folder
// before the platform is asked for its attributes.
bool isExistingFolder(const std::wstring& path) {
  if (!isDrivePath(path) || isRemotePath(path)) return false;
  const DWORD attributes = autostart::analysisPlatform().fileAttributes(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
  // test a missing path would pass for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Expects the option name in lower case and without its leading "/" or "-", as parseMsiexec
// prepares it.
bool isMsiPackageOption(const std::wstring& name) {
  if (isOneOf(name, {L"i", L"package", L"a", L"j", L"x", L"uninstall"})) return true;
  // The repair option with its letters (/fvomus); a longer name such as /forcerestart is not one.
  return !name.empty() && name[0] == L'f' && name.size() <= 10;
}

// Options whose value is the next argument. They are matched whole, so "-I lib" skips "lib", while
// "-Ilib" is not in the table and nothing after it is skipped.
const std::vector<std::wstring> kPerlValues = {L"-I", L"-M", L"-m"};
const std::vector<std::wstring> kRubyValues = {L"-r", L"-I", L"-C", L"-E", L"--encoding", L"--external-encoding",
                                               L"--internal-encoding"};
// Matched with case, because PHP gives "-r" and "-R" or "-f" and "-F" separate meanings. The
// argument after one of these is code, so the scan ends there and no file is named.
const std::vector<std::wstring> kPhpCode = {L"-r", L"-B", L"-R", L"-E", L"--run", L"--process-begin",
                                            L"--process-code", L"--process-end"};
const std::vector<std::wstring> kPhpScript = {L"-f", L"-F", L"--file", L"--process-file"};
const std::vector<std::wstring> kPhpValues = {L"-c",   L"-d",   L"-z",   L"-S",   L"-t",   L"--php-ini", L"--define",
                                              L"--zend-extension", L"--rf", L"--rc", L"--re", L"--rz", L"--ri"};
// An option left out of this table would have its value taken for the program: in "--roll-forward
// Major app.dll" the payload would become "Major".
const std::vector<std::wstring> kDotnetValues = {L"--roll-forward", L"--fx-version", L"--additionalprobingpath",
                                                 L"--additional-deps", L"--depsfile", L"--runtimeconfig",
                                                 L"--roll-forward-on-no-candidate-fx"};
const std::vector<std::wstring> kAutoHotkeyValues = {L"/iLib", L"/include"};

Kind valueTable(const std::wstring& text, const std::vector<std::wstring>& table, bool exact) {
  return equalsAnyOf(text, table, exact) ? Kind::optionWithValue : Kind::otherOption;
}

}  // namespace

// With exact set, both sides are compared as they stand. Otherwise both are folded, so a table may
// keep mixed case such as "/iLib" and still match "/ILIB".
bool equalsAnyOf(const std::wstring& text, const std::vector<std::wstring>& table, bool exact) {
  const std::wstring folded = exact ? text : lowerCasedCopy(text);
  for (const std::wstring& entry : table) {
    if (folded == (exact ? entry : lowerCasedCopy(entry))) return true;
  }
  return false;
}

// Classifies one argument without looking at its neighbours; parseScriptRuntime acts on the answer
// by skipping a value, taking a script or stopping. The program name may come with or without
// ".exe". An empty text counts as notAnOption.
ScriptRuntimeOptionKind scriptRuntimeOptionKind(const std::wstring& programFileName, const std::wstring& text) {
  std::wstring runtime = lowerCasedCopy(programFileName);
  if (endsWithFolded(runtime, L".exe")) runtime.resize(runtime.size() - 4);
  if (text.empty() || (text[0] != L'-' && text[0] != L'/')) return Kind::notAnOption;
  // For these runtimes a text beginning with "/" is a path, not an option.
  if (text[0] == L'/' && (runtime.rfind(L"perl", 0) == 0 || runtime.rfind(L"ruby", 0) == 0 ||
                          isOneOf(runtime, {L"wperl", L"php", L"dotnet"}))) {
    return Kind::notAnOption;
  }
  if (runtime == L"perl" || runtime == L"wperl") {
    // Testing just the second character also catches code attached to the option, as in "-eprint".
    // It has to come before the table lookup, which would report such a text as otherOption.
    if (text.size() > 1 && (text[1] == L'e' || text[1] == L'E')) return Kind::inlineCode;
    return valueTable(text, kPerlValues, true);
  }
  if (runtime == L"ruby" || runtime == L"rubyw") {
    // Unlike Perl, just the lower-case letter means code here: "-E" is Ruby's encoding option and
    // is found in kRubyValues as one with a value.
    if (text.size() > 1 && text[0] == L'-' && text[1] == L'e') return Kind::inlineCode;
    return valueTable(text, kRubyValues, true);
  }
  if (runtime == L"php") {
    if (equalsAnyOf(text, kPhpCode, true)) return Kind::inlineCode;
    if (equalsAnyOf(text, kPhpScript, true)) return Kind::scriptFollows;
    return valueTable(text, kPhpValues, true);
  }
  if (runtime == L"dotnet") return valueTable(text, kDotnetValues, false);
  // The prefix test accepts names with a suffix, such as "autoit3_x64". Both special options are
  // compared without case, and other options are passed over without a value.
  if (runtime.rfind(L"autoit3", 0) == 0) {
    if (equalsAnyOf(text, {L"/AutoIt3ExecuteLine"}, false)) return Kind::inlineCode;
    if (equalsAnyOf(text, {L"/AutoIt3ExecuteScript"}, false)) return Kind::scriptFollows;
    return Kind::otherOption;
  }
  if (runtime.rfind(L"autohotkey", 0) == 0) return valueTable(text, kAutoHotkeyValues, false);
  return Kind::otherOption;
}

// The first argument that is neither an option nor an option's value is the script, and the scan
// stops there, so the script's own arguments are not read as Python options.
void parsePython(CommandAnalysis& analysis, const Tokens& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::wstring& text = tokens[i].text;
    if (text == L"-c") {
      analysis.flags |= codeInCommand;
      return;
    }
    if (text == L"-m") return;  // a module runs; no file to name
    // These take the next argument as their value. In "-W ignore a.py" the extra step moves from
    // "-W" past "ignore", so "a.py" is taken as the script.
    if (isOneOf(text, {L"-W", L"-X", L"-Q"})) {
      ++i;
      continue;
    }
    if (!text.empty() && text[0] == L'-') continue;
    takeScript(analysis, text, std::wstring());
    return;
  }
}

void parseJava(CommandAnalysis& analysis, const Tokens& tokens) {
  // The bound leaves room for the file after "-jar". A "-jar" at the end, or a command that starts
  // a class by name, leaves the analysis unchanged.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (equalsNoCase(tokens[i].text, L"-jar")) {
      analysis.payload = resolvePayload(tokens[i + 1].text, std::wstring());
      return;
    }
  }
}

void parseNode(CommandAnalysis& analysis, const Tokens& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::wstring text = lowerCasedCopy(tokens[i].text);
    if (isOneOf(text, {L"-e", L"--eval", L"-p", L"--print"})) {
      analysis.flags |= codeInCommand;
      return;
    }
    // The value of these is a module loaded ahead of the script. Without the skip it would be
    // reported as the script itself.
    if (isOneOf(text, {L"-r", L"--require", L"--import", L"--loader"})) {
      ++i;
      continue;
    }
    if (text.empty() || text[0] != L'-') {
      // The lower-cased copy serves just for comparing options; the script is passed on in the
      // case it was typed.
      takeScript(analysis, tokens[i].text, std::wstring());
      return;
    }
  }
}

// The first option that names a package or DLL decides, and the rest of the line is ignored. "/i
// setup.msi /qn" gives "setup.msi", while "/x {...}" ends the scan with neither a payload nor a
// flag.
void parseMsiexec(CommandAnalysis& analysis, const Tokens& tokens) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::wstring text = lowerCasedCopy(tokens[i].text);
    if (text.size() <= 1 || (text[0] != L'/' && text[0] != L'-')) continue;
    const std::wstring name = text.substr(1);
    // "/y" and "/z" register and unregister a DLL, so a name without an extension is resolved with
    // ".dll"; for packages no extension is supplied.
    const bool dllOption = name == L"y" || name == L"z";
    if (!dllOption && !isMsiPackageOption(name)) continue;
    const std::wstring& next = tokens[i + 1].text;
    if (isUrlOrScript(next)) {
      analysis.flags |= codeInCommand;
    } else if (next.empty() || next[0] != L'{') {  // "{...}" is a product code, not a file
      analysis.payload = resolvePayload(next, dllOption ? L".dll" : L"");
    }
    return;
  }
}

// Returns true when a payload or codeInCommand was set, and false when the command just shows a
// folder or a shell location, or has no usable argument. The first argument with text left after
// its switches decides.
bool parseExplorer(CommandAnalysis& analysis, const Tokens& tokens) {
  bool select = false;
  for (const Argument& token : tokens) {
    std::wstring s = token.text;
    // "/e,/root,C:\folder" comes down to the folder.
    while (!s.empty() && (s[0] == L'/' || s[0] == L',')) {
      // "/select" highlights a file without opening it. The mark outlives the current token, so
      // "/select," followed by the path as a separate argument is recognised too.
      if (startsWithFolded(s, L"/select")) select = true;
      const std::size_t comma = s.find(L',');
      // Cutting through the first comma makes the text shorter on each pass, so the loop ends. A
      // switch without a comma leaves an empty text, and the next argument is looked at.
      s = comma == std::wstring::npos ? std::wstring() : trimSpaceAndNul(s.substr(comma + 1));
    }
    if (select) return false;
    if (s.empty()) continue;
    if (startsWithFolded(s, L"shell:") || startsWithFolded(s, L"::{")) return false;
    if (isUrlOrScript(s)) {
      analysis.flags |= codeInCommand;
      return true;
    }
    const std::wstring path = resolvePayload(s, std::wstring());
    // The extension alone does not prove a file: a folder may be called "C:\app.v2". An existing
    // folder is therefore ruled out before the path becomes the payload.
    if (!extensionOf(path).empty() && !isExistingFolder(path)) {
      analysis.payload = path;
      return true;
    }
    return false;
  }
  return false;
}

void parseBitsadmin(CommandAnalysis& analysis, const Tokens& tokens) {
  // Set before the options are read, so it holds for whatever bitsadmin is told to do, with or
  // without a notification program.
  analysis.flags |= codeInCommand;
  // The option is followed by the job and then the program, hence the offset of two: in
  // "/setnotifycmdline job1 C:\a.exe" the option is at 0 and the program at 2.
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (equalsNoCase(tokens[i].text, L"/setnotifycmdline")) {
      analysis.payload = resolvePayload(tokens[i + 2].text, std::wstring());
      return;
    }
  }
}

// Returns true just for the options that fetch from the network. For other uses it returns false
// and leaves the analysis as it was.
bool parseCertutil(CommandAnalysis& analysis, const Tokens& tokens) {
  for (const Argument& token : tokens) {
    if (isOneOf(lowerCasedCopy(token.text), {L"-urlcache", L"/urlcache", L"-verifyctl", L"/verifyctl"})) {
      analysis.flags |= codeInCommand;
      return true;
    }
  }
  return false;
}

void parseHh(CommandAnalysis& analysis, const Tokens& tokens) {
  for (const Argument& token : tokens) {
    std::wstring text = token.text;
    if (text.empty() || text[0] == L'-') continue;
    // The prefix has to go before the URL test and the path lookup, so that both see what follows
    // it. "ms-its:C:\a.chm::/p.htm" becomes "C:\a.chm::/p.htm" here and "C:\a.chm" once the page
    // is cut off.
    for (const std::wstring prefix : {L"mk:@MSITStore:", L"ms-its:", L"its:"}) {
      if (startsWithFolded(text, prefix)) {
        text = text.substr(prefix.size());
        break;
      }
    }
    if (isUrlOrScript(text)) {
      analysis.flags |= codeInCommand;
      return;
    }
    const std::size_t page = text.find(L"::");
    if (text.size() > 1 && page != std::wstring::npos) text.resize(page);  // the page inside the help file
    analysis.payload = resolvePayload(text, std::wstring());
    return;
  }
}

bool parsePcalua(CommandAnalysis& analysis, const Tokens& tokens) {
  // The bound requires an argument after the option, so a trailing "-a" returns false.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (equalsNoCase(tokens[i].text, L"-a") || equalsNoCase(tokens[i].text, L"/a")) {
      takeScript(analysis, tokens[i + 1].text, L".exe");
      return true;
    }
  }
  return false;
}

bool parseControl(CommandAnalysis& analysis, const Tokens& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::wstring& text = tokens[i].text;
    if (!text.empty() && text[0] == L'/') {
      // These two take a value, which would otherwise be read as the item to open. Other switches
      // are skipped alone.
      if (equalsNoCase(text, L"/name") || equalsNoCase(text, L"/page")) ++i;
      continue;
    }
    // A panel can be followed by a page and tab: "desk.cpl,,3" is reduced to "desk.cpl" before its
    // extension is tested. An item without one of the three extensions returns false.
    const std::wstring item = textBeforeComma(tokens[i]);
    if (!hasExtensionIn(item, {L".cpl", L".dll", L".exe"})) return false;
    analysis.payload = resolvePayload(item, std::wstring());
    return true;
  }
  return false;
}

bool parseOdbcconf(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens) {
  // The action is searched in the raw text because it sits inside braces and may be split over
  // several tokens. The position found in the lowered copy is used on the original, so lowering
  // must keep the length.
  const std::size_t action = lowerCasedCopy(arguments).find(L"regsvr");
  if (action != std::wstring::npos) {
    // In "/a {regsvr a.dll}" the action is at 4, the name starts at 10 and the brace is at 16, so
    // six characters are cut and trimmed to "a.dll". Searching from the action keeps the brace
    // behind the name's start; without a brace the rest of the line is used.
    const std::size_t close = arguments.find(L'}', action);
    const std::size_t from = std::min(action + 6, arguments.size());
    const std::wstring dll =
        trimAndUnquote(arguments.substr(from, close == std::wstring::npos ? std::wstring::npos : close - from));
    if (!dll.empty()) {
      analysis.payload = resolvePayload(dll, L".dll");
      return true;
    }
  }
  // Reached when there is no regsvr action or it names no DLL. Starting at 1 lets each step look
  // back at the option before it.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (equalsNoCase(tokens[i - 1].text, L"/f") || equalsNoCase(tokens[i - 1].text, L"-f")) {
      analysis.payload = resolvePayload(tokens[i].text, std::wstring());  // the response file
      return true;
    }
  }
  return false;
}

bool parseWsl(CommandAnalysis& analysis, const Tokens& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::wstring text = lowerCasedCopy(tokens[i].text);
    // The value is skipped with its option, so in "-d Ubuntu -e bash" the distribution is not
    // mistaken for a Linux command and the scan arrives at "-e".
    if (isOneOf(text, {L"-d", L"--distribution", L"-u", L"--user", L"--cd"})) {
      ++i;
      continue;
    }
    if (text == L"--system") continue;
    // A Linux command line, or an option that introduces one.
    if (text.size() <= 1 || text[0] != L'-' || isOneOf(text, {L"-e", L"--exec", L"--", L"-c", L"--shell-type"})) {
      analysis.flags |= codeInCommand;
      return true;
    }
    // An option not listed above, such as "--shutdown", manages WSL itself and runs no command, so
    // nothing is reported.
    return false;
  }
  return false;
}

// Needs analysis.program to be set already, since the runtime's file name decides how options are
// read. The scan stops at the first script, which keeps a later "-e" meant for the script from
// counting as inline code.
void parseScriptRuntime(CommandAnalysis& analysis, const Tokens& tokens) {
  const std::wstring fileName = fileNameOf(analysis.program);
  const bool dotnet = equalsNoCase(fileName, L"dotnet.exe") || equalsNoCase(fileName, L"dotnet");
  const Argument* script = nullptr;
  for (std::size_t i = 0; i < tokens.size() && script == nullptr; ++i) {
    const std::wstring& text = tokens[i].text;
    const Kind kind = scriptRuntimeOptionKind(fileName, text);
    if (kind == Kind::inlineCode) {
      analysis.flags |= codeInCommand;
      return;
    }
    if (kind == Kind::optionWithValue) {
      ++i;
    } else if (kind == Kind::scriptFollows) {
      if (i + 1 >= tokens.size()) return;
      script = &tokens[i + 1];
    } else if (kind == Kind::notAnOption && !(dotnet && (equalsNoCase(text, L"exec") || equalsNoCase(text, L"run")))) {
      script = &tokens[i];
    }
  }
  if (script == nullptr) return;
  if (isUrlOrScript(script->text)) {
    analysis.flags |= codeInCommand;
    return;
  }
  const std::wstring name = mapSystemFolders(trimAndUnquote(script->text), windowsFolder());
  if (name.empty()) return;
  if (isDrivePath(name) || isRemotePath(name)) {
    analysis.payload = resolvePayload(name, std::wstring());
    return;
  }
  // A script named relative to a folder: the task's working folder, unless that is one of the
  // system folders a task without its own folder falls back to.
  const std::wstring folder = stripTrailingSlashes(activeSearchNote ? activeSearchNote->workingFolder : std::wstring());
  // Trailing slashes are stripped on both sides, so "C:\Windows\" and "C:\Windows" compare equal.
  // An empty folder matches none of the three and still goes on to inWorkingFolder.
  const bool systemFolder = equalsNoCase(folder, stripTrailingSlashes(system32Folder())) ||
                            equalsNoCase(folder, stripTrailingSlashes(sysWow64Folder())) ||
                            equalsNoCase(folder, stripTrailingSlashes(windowsFolder()));
  const std::wstring joined = systemFolder ? std::wstring() : inWorkingFolder(name);
  // When no folder could be joined, the bare name is kept so that there is something to show, and
  // missingFile records that it has no full path.
  analysis.payload = joined.empty() ? name : joined;
  if (!isDrivePath(analysis.payload) && !isRemotePath(analysis.payload)) analysis.flags |= missingFile;
}

}  // namespace corvantis::cmdline
