// What an autostart command line really runs: the program that starts, the payload a host program
// runs (script, DLL, package, document or inner command) and its warning signs. The autostart
// kinds call analyse for every entry; the program becomes the entry's image path, the payload its
// payload, and the flags are ORed into the entry's warning flags (same bit values).
//
// Nothing here throws to the caller or reports an error: a failing step yields an empty result,
// an unresolvable text stays as written, a failing file query counts as a missing file.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis::cmdline {

// Warning bits of CommandAnalysis::flags.
enum CommandFlag : std::uint32_t {
  codeInCommand = 0x20,   // inline script, URL, encoded or download command, chained or too deep
  userWritable = 0x40,    // program or payload in a user-writable folder; ambiguous service path
  hiddenWindow = 0x80,    // the command asks for a hidden or minimised window
  missingFile = 0x100,    // a drive path that does not exist or names a folder
  hostAnalysed = 0x200,   // a known host whose arguments were analysed, or a Windows-owned launcher
  remoteLocation = 0x400  // program or payload is a URL or on another computer
};

enum class HostClass {
  none = 0,
  rundll32 = 1,
  regsvr32 = 2,
  mshta = 3,
  scriptHost = 4,
  powerShell = 5,
  cmd = 6,
  python = 7,
  java = 8,
  node = 9,
  msiexec = 10,
  conhost = 11,
  explorer = 12,
  forfiles = 13,
  bitsadmin = 14,
  certutil = 15,
  downloader = 16,
  hh = 17,
  wmic = 18,
  schtasks = 19,
  start = 20,
  pcalua = 21,
  control = 22,
  odbcconf = 23,
  wsl = 24,
  scriptRuntime = 25,
};

struct CommandAnalysis {
  std::wstring program;    // full path when resolved, else as written; empty without a program
  std::wstring arguments;  // everything after the program text, trimmed
  std::wstring payload;    // what the host really runs; empty when none was found
  std::uint32_t flags = 0;  // CommandFlag bits
};

// The entry point of the autostart scanners: the command exactly as stored and the SID of the
// user it belongs to (empty: machine-wide, expanded with the program's own environment). During
// the monitor's scans (autostart/scan_step.h) an answer is kept for ten minutes by the user and the
// command as expanded for that user, so an unchanged entry is not analysed at every scan.
CommandAnalysis analyse(const std::wstring& command, const std::wstring& userSid);
// One command without the location flags; depth 0 for the outer command, one more per nesting.
CommandAnalysis analyseHost(const std::wstring& command, const std::wstring& userSid, int depth);
HostClass hostClass(const CommandAnalysis& analysis);
// The text contains http://, https:// or ftp:// anywhere (case folded).
bool hasUrl(const std::wstring& text);

// Nested commands (cmd /c, start, conhost, forfiles /c, schtasks /tr, wmic process call create):
// analyses the inner command one level deeper and folds its payload and code and window bits into
// the outer analysis. At most three inner levels are followed; deeper nesting counts as code.
void analyseInnerCommand(CommandAnalysis& outer, const std::wstring& innerCommand, const std::wstring& userSid,
                         int depth);
// The trimmed text without its outer quotes when it is quoted as a whole and holds more quotes.
std::wstring unwrapInnerCommand(const std::wstring& text);

// A service image path: unquoted paths with blanks are probed shortest first, and a second
// existing prefix (C:\Program.exe beside C:\Program Files\...) is reported as userWritable.
CommandAnalysis analyseNoting(const std::wstring& command);
// A scheduled task's action with its working folder (System32 when it has none usable): searched
// right after System32 for a bare program name and the base of relative paths.
CommandAnalysis analyseInFolder(const std::wstring& command, const std::wstring& userSid,
                                const std::wstring& workingFolder);

}  // namespace corvantis::cmdline
