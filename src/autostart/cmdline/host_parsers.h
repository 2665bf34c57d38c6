// The parsers of the host programs that command analysis recognises. Each receives the analysis
// under construction (program and arguments already set) and the argument tokens; it may set the
// payload (possibly more than once) and only ever adds flag bits. Parsers returning bool tell
// whether they accepted the command; on false it is judged as that of an unknown program.
#pragma once

#include <string>
#include <vector>

#include "autostart/cmdline/command_analysis.h"
#include "core/text.h"

namespace corvantis::cmdline {

using Tokens = std::vector<Argument>;

// Script hosts, DLL hosts and shells.
void parseRundll32(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens);
void parseRegsvr32(CommandAnalysis& analysis, const Tokens& tokens);
void parseMshta(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens);
void parsePowerShell(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens);
void parseCmd(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
              const std::wstring& userSid, int depth);
void parseStart(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
                const std::wstring& userSid, int depth);
bool parseConhost(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens,
                  const std::wstring& userSid, int depth);
void parseForfiles(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth);
void parseSchtasks(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth);
void parseWmic(CommandAnalysis& analysis, const Tokens& tokens, const std::wstring& userSid, int depth);

// Other host programs.
void parsePython(CommandAnalysis& analysis, const Tokens& tokens);
void parseJava(CommandAnalysis& analysis, const Tokens& tokens);
void parseNode(CommandAnalysis& analysis, const Tokens& tokens);
void parseMsiexec(CommandAnalysis& analysis, const Tokens& tokens);
bool parseExplorer(CommandAnalysis& analysis, const Tokens& tokens);
void parseBitsadmin(CommandAnalysis& analysis, const Tokens& tokens);
bool parseCertutil(CommandAnalysis& analysis, const Tokens& tokens);
void parseHh(CommandAnalysis& analysis, const Tokens& tokens);
bool parsePcalua(CommandAnalysis& analysis, const Tokens& tokens);
bool parseControl(CommandAnalysis& analysis, const Tokens& tokens);
bool parseOdbcconf(CommandAnalysis& analysis, const std::wstring& arguments, const Tokens& tokens);
bool parseWsl(CommandAnalysis& analysis, const Tokens& tokens);
void parseScriptRuntime(CommandAnalysis& analysis, const Tokens& tokens);

enum class PowerShellParameterKind {
  notAParameter = 0,
  file = 1,
  command = 2,
  encodedCommand = 3,
  windowStyle = 4,
  takesValue = 5,
  switchParameter = 6,
};

// PowerShell accepts any unambiguous beginning of a parameter name; the table of minimum lengths
// decides which parameter an abbreviation stands for.
PowerShellParameterKind powerShellParameterKind(const std::wstring& text);
// The text is at least `minimum` and at most fullName's length long and fullName begins with it.
bool isAbbreviationOf(const std::wstring& text, const std::wstring& fullName, std::size_t minimum);
// "1" or a beginning of "hidden" (trimmed, case folded).
bool isHiddenWindowStyle(const std::wstring& value);
// PowerShell text that downloads or evaluates code (download calls, iex/iwr/irm as words, a URL).
bool hasDownloadCode(const std::wstring& text);
// The raw argument text from the start of token `index` to the end, trimmed; keeps inner quoting.
std::wstring restOfArguments(const std::wstring& arguments, const Tokens& tokens, std::size_t index);
// The token's text up to its first ",", trimmed.
std::wstring textBeforeComma(const Argument& token);

enum class ScriptRuntimeOptionKind {
  notAnOption = 0,
  inlineCode = 1,
  optionWithValue = 2,
  scriptFollows = 3,
  otherOption = 4,
};

// The kind of one token for the runtime named by the program's file name.
ScriptRuntimeOptionKind scriptRuntimeOptionKind(const std::wstring& programFileName, const std::wstring& text);
// The text equals one entry of the table; exactly, or with both sides case folded.
bool equalsAnyOf(const std::wstring& text, const std::vector<std::wstring>& table, bool exact);

}  // namespace corvantis::cmdline
