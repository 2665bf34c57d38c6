// Parsers of the hosts that run script code, DLL entry points or a whole inner command: rundll32,
// regsvr32, mshta, PowerShell, and the shells and launchers cmd, start, conhost, forfiles,
// schtasks and wmic.
#include <cwctype>

#include "autostart/cmdline/host_parsers.h"
#include "autostart/cmdline/locations.h"
#include "autostart/cmdline/resolution.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::cmdline {

namespace {

// Entry points of Windows' own DLLs that start another file.
const std::vector<std::wstring>& launcherEntryPoints() {
  // Built on the first call and then shared. Entries must be in lower case and without the A or W
  // ending, because isLauncherEntryPoint compares them exactly with a lowered name.
  static const std::vector<std::wstring> list = {
      L"fileprotocolhandler", L"openurl",           L"shellexec_rundll",     L"routethecall",
      L"control_rundll",      L"control_rundllasuser", L"launchapplication", L"launchinfsection",
      L"launchinfsectionex",  L"registerocx",       L"installhinfsection",  L"setupinfobjectinstallaction",
      L"installscreensaver",  L"printhtml",         L"shopenverbapplication", L"shopenverbshortcut"};
  return list;
}

// Case matters here, so callers pass a lowered text and a lower-case part.
bool contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

bool isOneOf(const std::wstring& text, std::initializer_list<const wchar_t*> list) {
  for (const wchar_t* item : list) {
    if (text == item) return true;
  }
  return false;
}

// Expects a lowered name and takes it by value because it may shorten it. The full name is tried
// first; "openurla" then loses one letter and matches "openurl".
bool isLauncherEntryPoint(std::wstring entryPoint) {
  const auto& list = launcherEntryPoints();
  auto listed = [&list](const std::wstring& name) {
    for (const std::wstring& item : list) {
      if (item == name) return true;
    }
    return false;
  };
  if (listed(entryPoint)) return true;
  // The ANSI and wide forms (OpenURLA, ShellExec_RunDLLW) name the same entry point.
  if (!entryPoint.empty() && (entryPoint.back() == L'a' || entryPoint.back() == L'w')) {
    entryPoint.pop_back();
    return listed(entryPoint);
  }
  return false;
}

// An option such as -sta or /localserver; a DLL path never looks like one.
bool isLeadingRundllOption(const std::wstring& text) {
  if (text.size() < 2 || (text[0] != L'/' && text[0] != L'-')) return false;
  // A dot, comma, backslash or colon marks a file name or path, so "-sta" passes and "/a.dll" does
  // not. The second slash test below likewise rejects "/dir/file".
  if (text.find_first_of(L".,\\:") != std::wstring::npos) return false;
  return text.find(L'/', 1) == std::wstring::npos;
}

// For a launcher entry point: the file it starts, or codeInCommand for a URL or script.
void launcherTarget(CommandAnalysis& analysis, const Tokens& tokens, std::size_t first) {
  std::wstring taken;
  for (std::size_t k = first; k < tokens.size(); ++k) {
    const std::wstring text = textBeforeComma(tokens[k]);
    if (isUrlOrScript(text)) {
      analysis.flags |= codeInCommand;
      return;
    }
    if (isDrivePath(text) || isRemotePath(text) || !extensionOf(text).empty()) {
      taken = text;
      break;
    }
  }
  // Nothing looked like a file, so the first argument is used as a program name: "calc" is then
  // resolved with ".exe". A name that has an extension gets no default one.
  if (taken.empty() && first < tokens.size()) taken = textBeforeComma(tokens[first]);
  if (taken.empty()) return;
  analysis.payload = resolvePayload(taken, extensionOf(taken).empty() ? L".exe" : L"");
}

// Decides whether the text after the command parameter just starts one script file, which becomes
// the payload, or is code. It works on the raw remainder of the line, since a command may run over
// several tokens.
void handlePowerShellCommandText(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
                                 std::size_t parameterIndex) {
  std::wstring text = trimAndUnquote(restOfArguments(arguments, tokens, parameterIndex + 1));
  // The call and dot-source operators are removed before the inner quotes: "& 'C:\a b\x.ps1'"
  // first loses its outer quotes, then "& ", then the single quotes, leaving C:\a b\x.ps1.
  if (text.rfind(L"& ", 0) == 0 || text.rfind(L". ", 0) == 0) text = trimSpaceAndNul(text.substr(2));
  for (const wchar_t quote : {L'\'', L'"'}) {
    if (text.size() >= 2 && text.front() == quote && text.back() == quote) text = text.substr(1, text.size() - 2);
  }
  // A separator, pipe or ampersand means more than one command or an operator, so such a text is
  // treated as code even when it ends in a script name.
  if (hasExtensionIn(text, {L".ps1"}) && text.find_first_of(L";|&") == std::wstring::npos) {
    const bool drivePath = text.size() > 2 && std::iswalpha(text[0]) && text[1] == L':' &&
                           (text[2] == L'\\' || text[2] == L'/');
    // Just a full drive path or a bare file name is taken as the payload. Forms such as ".\x.ps1"
    // or "$env:TEMP\x.ps1" depend on the session and end up as code.
    if (drivePath || text.find_first_of(L"\\/:") == std::wstring::npos) {
      analysis.payload = resolvePayload(text, std::wstring());
      return;
    }
  }
  // "-" reads the commands from standard input: nothing in the command itself.
  if (!text.empty() && text != L"-") analysis.flags |= codeInCommand;
}

// cmd itself, given more than two quotes after /c and a first character that is a quote, drops
// that quote and the last quote on the line and keeps whatever follows it:
// ""C:\a b\x.bat" arg" >nul runs "C:\a b\x.bat" arg >nul. A text that ends in its last quote is
// left to unwrapInnerCommand, which drops the same two characters.
std::wstring cmdQuoteRule(const std::wstring& inner) {
  const std::wstring text = trimSpaceAndNul(inner);
  if (text.empty() || text.front() != L'"' || text.back() == L'"') return inner;
  std::size_t quotes = 0;
  for (wchar_t c : text) quotes += c == L'"' ? 1 : 0;
  // With two quotes or fewer this rule does not apply, and the text goes on unchanged, outer
  // spaces included.
  if (quotes <= 2) return inner;
  const std::size_t last = text.rfind(L'"');
  // For ""a b" c" >x the last quote is at 8, so characters 1 to 7 and the text from 9 on are
  // joined, giving "a b" c >x with the inner pair intact.
  return text.substr(1, last - 1) + text.substr(last + 1);
}

// The hyphen and underscore count as part of a word, so hasDownloadCode does not find an alias
// inside a longer name such as "my-iex".
bool isWordCharacter(wchar_t c) { return std::iswalnum(c) || c == L'_' || c == L'-'; }

// The pair (i - 1, i) whose first token is one of the two option names; its second is the command.
void analyseAfterOption(CommandAnalysis& analysis, const Tokens& tokens, const wchar_t* slashForm,
                        const wchar_t* dashForm, const std::wstring& userSid, int depth) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (equalsNoCase(tokens[i - 1].text, slashForm) || equalsNoCase(tokens[i - 1].text, dashForm)) {
      analyseInnerCommand(analysis, tokens[i].text, userSid, depth);
      return;
    }
  }
}

}  // namespace

// The tokens must come from this same arguments string, because begin is an offset into it.
// Cutting the raw text keeps the quotes and spacing that an inner command needs. An index or
// offset past the end gives an empty string.
std::wstring restOfArguments(const std::wstring& arguments, const Tokens& tokens, std::size_t index) {
  if (index >= tokens.size()) return std::wstring();
  const std::size_t begin = static_cast<std::size_t>(tokens[index].begin);
  if (begin >= arguments.size()) return std::wstring();
  return trimSpaceAndNul(arguments.substr(begin));
}

// A token that begins with a comma gives an empty string, which callers have to expect.
std::wstring textBeforeComma(const Argument& token) {
  const std::size_t comma = token.text.find(L',');
  return trimSpaceAndNul(comma == std::wstring::npos ? token.text : token.text.substr(0, comma));
}

// True when the text is a leading part of the full name and has at least the minimum length. "enc"
// fits "encodedcommand" with a minimum of 2, "e" does not. Case matters, so both sides must be
// lowered.
bool isAbbreviationOf(const std::wstring& text, const std::wstring& fullName, std::size_t minimum) {
  return text.size() >= minimum && text.size() <= fullName.size() && fullName.compare(0, text.size(), text) == 0;
}

// PowerShell accepts the style as a word, a shortened word or a number, so "Hidden", "h" and "1"
// all count.
bool isHiddenWindowStyle(const std::wstring& value) {
  const std::wstring text = lowerCasedCopy(trimSpaceAndNul(value));
  return text == L"1" || isAbbreviationOf(text, L"hidden", 1);
}

// Works on one token alone; parsePowerShell uses the kind to decide whether the next token is a
// value. The minimum lengths mark where a shortened name stops being shared with another
// parameter.
PowerShellParameterKind powerShellParameterKind(const std::wstring& text) {
  using Kind = PowerShellParameterKind;
  const std::wstring lowered = lowerCasedCopy(text);
  if (lowered.size() < 2 || (lowered[0] != L'-' && lowered[0] != L'/')) return Kind::notAParameter;
  std::wstring n = lowered.substr(1);
  // A second dash is dropped so that "--file" reads like "-file". A bare "--" leaves nothing and
  // is notAParameter.
  if (!n.empty() && n[0] == L'-') n.erase(0, 1);
  if (n.empty()) return Kind::notAParameter;
  // The order matters: "e" is the encoded command while "ea" takes a value, "ex" is the execution
  // policy, "w" the window style while "wd" is the working folder, "con" a switch.
  if (n == L"ea" || isAbbreviationOf(n, L"encodedarguments", 8)) return Kind::takesValue;
  if (n == L"e") return Kind::encodedCommand;
  // The forms from "en" to "encoded" land here. "encodeda" has eight letters, the point where the
  // two encoded names part, and was already claimed by the arguments form above.
  if (n == L"ec" || isAbbreviationOf(n, L"encodedcommand", 2)) return Kind::encodedCommand;
  if (isAbbreviationOf(n, L"file", 1)) return Kind::file;
  // Four letters are needed because "con" is still shared with other names. "con" itself also
  // fails the command test below, which wants "com", and comes out as a switch.
  if (isAbbreviationOf(n, L"configurationname", 4) || isAbbreviationOf(n, L"configurationfile", 4)) {
    return Kind::takesValue;
  }
  if (n == L"c") return Kind::command;
  if (n == L"co" || isAbbreviationOf(n, L"command", 3)) return Kind::command;
  // One letter is enough, and "wd" cannot match because the second letter of the full name is "i".
  if (isAbbreviationOf(n, L"windowstyle", 1)) return Kind::windowStyle;
  if (n == L"wd" || isAbbreviationOf(n, L"workingdirectory", 2)) return Kind::takesValue;
  if (n == L"ep" || isAbbreviationOf(n, L"executionpolicy", 2) || isAbbreviationOf(n, L"version", 1)) {
    return Kind::takesValue;
  }
  if (n == L"if" || isAbbreviationOf(n, L"inputformat", 2)) return Kind::takesValue;
  // Two letters are required for the last three names, so "s" or "sta" stays a switch and does not
  // swallow the token after it.
  if (n == L"of" || isAbbreviationOf(n, L"outputformat", 1) || isAbbreviationOf(n, L"psconsolefile", 2) ||
      isAbbreviationOf(n, L"settingsfile", 2) || isAbbreviationOf(n, L"custompipename", 2)) {
    return Kind::takesValue;
  }
  // Unknown names end here as well. They take no value, so the next token is classified on its
  // own.
  return Kind::switchParameter;
}

// The long names are distinctive enough to be found anywhere in the text. The three short aliases
// must stand alone as words, and a URL counts without any of them.
bool hasDownloadCode(const std::wstring& text) {
  const std::wstring lowered = lowerCasedCopy(text);
  for (const wchar_t* word : {L"downloadstring", L"downloadfile", L"downloaddata", L"frombase64string",
                              L"net.webclient", L"invoke-expression", L"invoke-webrequest", L"invoke-restmethod",
                              L"start-bitstransfer"}) {
    if (contains(lowered, word)) return true;
  }
  for (const std::wstring word : {L"iex", L"iwr", L"irm"}) {
    // The search goes on after a rejected hit: in "iexplore; iex $x" the first one is followed by
    // "p" and fails, the later one has a space on both sides and counts.
    for (std::size_t at = lowered.find(word); at != std::wstring::npos; at = lowered.find(word, at + 1)) {
      const bool clearBefore = at == 0 || !isWordCharacter(lowered[at - 1]);
      const std::size_t after = at + word.size();
      const bool clearAfter = after >= lowered.size() || !isWordCharacter(lowered[after]);
      if (clearBefore && clearAfter) return true;
    }
  }
  return hasUrl(text);
}

void parseRundll32(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens) {
  const std::wstring lowered = lowerCasedCopy(arguments);
  // Searched over the whole line because script text may be spread over several tokens. The
  // parsing goes on, so a payload may be set beside the flag.
  if (contains(lowered, L"javascript:") || contains(lowered, L"vbscript:") || contains(lowered, L"runhtmlapplication")) {
    analysis.flags |= codeInCommand;
  }
  std::size_t i = 0;
  for (; i < tokens.size() && isLeadingRundllOption(tokens[i].text); ++i) {
    const std::wstring option = lowerCasedCopy(tokens[i].text.substr(1));
    if (option == L"sta" || option == L"localserver") return;  // a COM object, not a DLL entry point
  }
  if (i >= tokens.size() || isUrlOrScript(tokens[i].text)) return;

  const std::wstring& dllToken = tokens[i].text;
  const std::size_t comma = dllToken.find(L',');
  // Without a comma the length is npos and the whole token is the DLL name.
  const std::wstring dllPart = trimSpaceAndNul(dllToken.substr(0, comma));
  if (dllPart.empty()) return;
  analysis.payload = resolvePayload(dllPart, L".dll");

  // "a.dll,Entry" holds both parts in one token. With no comma at all the entry point stays empty,
  // and the token after the DLL is examined as an ordinary argument.
  std::wstring entryPoint =
      comma == std::wstring::npos ? std::wstring() : lowerCasedCopy(trimSpaceAndNul(dllToken.substr(comma + 1)));
  std::size_t firstArgument = i + 1;
  if (entryPoint.empty() && comma != std::wstring::npos && i + 1 < tokens.size()) {
    entryPoint = lowerCasedCopy(tokens[i + 1].text);  // "a.dll, Entry": the entry point is the next token
    firstArgument = i + 2;
  }
  // The arguments matter just when the DLL passes isTrustedInstallerFile, since then the file it
  // is told to load is of more interest. For another DLL the DLL itself stays the payload.
  if (firstArgument >= tokens.size() || !isTrustedInstallerFile(analysis.payload)) return;
  if (isLauncherEntryPoint(entryPoint)) {
    launcherTarget(analysis, tokens, firstArgument);
    return;
  }
  // For an entry point that is not a known launcher, the first argument accepted as a runnable
  // file replaces the DLL. If none is, the DLL remains.
  for (std::size_t k = firstArgument; k < tokens.size(); ++k) {
    std::wstring path;
    if (runnableFileArgument(textBeforeComma(tokens[k]), path)) {
      analysis.payload = path;
      return;
    }
  }
}

void parseRegsvr32(CommandAnalysis& analysis, const Tokens& tokens) {
  std::wstring scriptText;
  bool chosen = false;
  for (const Argument& token : tokens) {
    const std::wstring& text = token.text;
    if (!text.empty() && (text[0] == L'/' || text[0] == L'-')) {
      const std::size_t colon = text.find(L':');
      // The colon is required, so a plain "/i" names no script. For "/i:C:\a.sct" the first colon
      // is at 2, which leaves "C:\a.sct" with its drive colon. A later option of this form
      // replaces an earlier one.
      if (lowerCasedCopy(text.substr(1)).rfind(L"i", 0) == 0 && colon != std::wstring::npos) {
        scriptText = trimAndUnquote(text.substr(colon + 1));
      }
      continue;
    }
    // An empty argument names no DLL; taking it as the choice would hide the DLLs after it.
    if (chosen || trimSpaceAndNul(text).empty()) continue;
    const std::wstring dll = resolvePayload(text, L".dll");
    // The first DLL is kept as a fallback, so a command that names just Windows' own DLLs still
    // has a payload.
    if (analysis.payload.empty()) analysis.payload = dll;
    // The first DLL that is not Windows' own is the one that matters.
    if (!isTrustedInstallerFile(dll)) {
      analysis.payload = dll;
      chosen = true;
    }
  }
  // Judged after the loop because the script option may stand before or after the DLL.
  const bool scriptIsCode = isUrlOrScript(scriptText);
  if (scriptIsCode) analysis.flags |= codeInCommand;
  // This DLL runs the script given with "/i:". A script file therefore replaces it as the payload,
  // while for a URL the DLL stays and the flag tells that code is run.
  if (equalsNoCase(fileNameOf(analysis.payload), L"scrobj.dll")) {
    analysis.flags |= codeInCommand;
    if (!scriptText.empty() && !scriptIsCode) analysis.payload = resolvePayload(scriptText, std::wstring());
  }
}

// The whole line is searched for inline script, but just the first token can name the file, as
// later ones are arguments to it.
void parseMshta(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens) {
  const std::wstring lowered = lowerCasedCopy(arguments);
  if (contains(lowered, L"javascript:") || contains(lowered, L"vbscript:")) analysis.flags |= codeInCommand;
  if (tokens.empty()) return;
  if (isUrlOrScript(tokens[0].text)) {
    analysis.flags |= codeInCommand;
  } else {
    analysis.payload = resolvePayload(tokens[0].text, std::wstring());
  }
}

void parsePowerShell(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens) {
  using Kind = PowerShellParameterKind;
  // The loop has no step of its own because a parameter may use up one or two tokens. "-w hidden
  // -enc X" goes from 0 to 2, setting hiddenWindow, and then to 4, setting codeInCommand.
  for (std::size_t i = 0; i < tokens.size();) {
    const std::wstring& text = tokens[i].text;
    const Kind kind = powerShellParameterKind(text);
    const bool hasNext = i + 1 < tokens.size();
    if (kind == Kind::notAParameter) {
      // The first text that is not a parameter ends the options: a script file is the payload,
      // while anything else is command text.
      if (hasExtensionIn(text, {L".ps1", L".psm1"})) {
        analysis.payload = resolvePayload(text, std::wstring());
      } else {
        analysis.flags |= codeInCommand;
      }
      break;
    }
    if (kind == Kind::encodedCommand) {
      analysis.flags |= codeInCommand;
      // The scan continues past the encoded text, so a window style given after it is still
      // noticed.
      i += 2;
      continue;
    }
    if (kind == Kind::file) {
      if (hasNext) {
        if (isUrlOrScript(tokens[i + 1].text)) {
          analysis.flags |= codeInCommand;
        } else {
          analysis.payload = resolvePayload(tokens[i + 1].text, std::wstring());
        }
      }
      break;
    }
    if (kind == Kind::command) {
      handlePowerShellCommandText(analysis, arguments, tokens, i);
      break;
    }
    // A parameter at the end of the line has no value to skip and falls through to the single
    // step.
    if ((kind == Kind::windowStyle || kind == Kind::takesValue) && hasNext) {
      if (kind == Kind::windowStyle && isHiddenWindowStyle(tokens[i + 1].text)) analysis.flags |= hiddenWindow;
      i += 2;
      continue;
    }
    ++i;
  }
  // This is why the branches above leave the loop with break and not return: the whole line is
  // checked even after a script file was found.
  if (hasDownloadCode(arguments)) analysis.flags |= codeInCommand;
}

void parseCmd(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
              const std::wstring& userSid, int depth) {
  for (const Argument& token : tokens) {
    const std::wstring text = lowerCasedCopy(token.text);
    // cmd reads its switches first, so the scan gives up at the first token that is not one.
    if (text.size() < 2 || text[0] != L'/') return;  // a script or program without a switch: no payload here
    if (text[1] == L'c' || text[1] == L'k' || text[1] == L'r') {
      // Two characters are skipped in the raw text, not a whole token, so a command attached as in
      // "/cfoo" is kept. In "/s /c a.bat" the switch begins at 3 and the command text at 5.
      const std::size_t from = static_cast<std::size_t>(token.begin) + 2;
      const std::wstring inner = from < arguments.size() ? arguments.substr(from) : std::wstring();
      analyseInnerCommand(analysis, cmdQuoteRule(inner), userSid, depth);
      return;
    }
  }
}

void parseStart(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
                const std::wstring& userSid, int depth) {
  bool titleSeen = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Argument& token = tokens[k];
    const std::wstring text = lowerCasedCopy(token.text);
    bool isCommand = false;
    if (token.quoted) {
      // In start "" "C:\a b.exe" the empty title is seen first, so the second quoted argument is
      // the command. A single quoted argument is a title and starts no command.
      isCommand = titleSeen;  // the first quoted argument is the window title
      titleSeen = true;
    } else if (text.empty() || text[0] != L'/') {
      isCommand = true;
    } else if (text == L"/min") {
      analysis.flags |= hiddenWindow;
    } else if (isOneOf(text, {L"/d", L"/node", L"/affinity", L"/machine"})) {
      // Without this the value, for example the folder after "/d", would be taken as the command.
      ++k;  // and its value
    }
    if (isCommand) {
      // The rest of the line is passed on raw, so the command keeps its own arguments and quotes.
      analyseInnerCommand(analysis, restOfArguments(arguments, tokens, k), userSid, depth);
      return;
    }
  }
}

// The first token that is not a console-host option begins the command. With options alone it
// returns false and sets no flag, even when "--headless" was given.
bool parseConhost(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
                  const std::wstring& userSid, int depth) {
  bool headless = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::wstring text = lowerCasedCopy(tokens[k].text);
    if (text == L"--headless") {
      headless = true;
    } else if (isOneOf(text, {L"--width", L"--height", L"--signal", L"--server", L"--feature"})) {
      ++k;
    } else if (text.rfind(L"--", 0) == 0 || text.rfind(L"0x", 0) == 0 || text.rfind(L"-force", 0) == 0) {
      // other console-host options, handle values and the force switches
    } else {
      // The flag waits until a command is found, because it describes how that command is shown.
      if (headless) analysis.flags |= hiddenWindow;
      analyseInnerCommand(analysis, restOfArguments(arguments, tokens, k), userSid, depth);
      return true;
    }
  }
  return false;
}

void parseForfiles(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth) {
  analyseAfterOption(analysis, tokens, L"/c", L"-c", userSid, depth);
}

void parseSchtasks(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth) {
  analyseAfterOption(analysis, tokens, L"/tr", L"-tr", userSid, depth);
}

void parseWmic(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth) {
  for (std::size_t c = 0; c < tokens.size(); ++c) {
    // Tested at each step on the way to the call, so a node given before "process" is recorded
    // before the inner command is analysed.
    if (startsWithFolded(tokens[c].text, L"/node:")) analysis.flags |= codeInCommand | remoteLocation;
    // In "/node:h process call create a.exe" the match is at 1 and the command at 4. The bound
    // requires that fourth token, so a call without a command is not analysed.
    if (c + 3 < tokens.size() && equalsNoCase(tokens[c].text, L"process") &&
        equalsNoCase(tokens[c + 1].text, L"call") && equalsNoCase(tokens[c + 2].text, L"create")) {
      analyseInnerCommand(analysis, tokens[c + 3].text, userSid, depth);
      return;
    }
  }
}

}  // namespace corvantis::cmdline
