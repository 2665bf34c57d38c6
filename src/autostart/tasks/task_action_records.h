// One record per action of a scheduled task, whichever way the task was read, and how a task's
// records fold into its entry. A COM handler action is traced to the file its class really loads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/cmdline/command_analysis.h"
#include "autostart/entry.h"

namespace corvantis::autostart {

struct TaskAction {
  std::wstring text;  // the quoted program and its arguments, "COM handler {...}", or "(unknown)"
  cmdline::CommandAnalysis analysis;
  std::wstring workingDirectory;
};

struct ComServer {
  std::wstring path;        // a quoted file path, or a command line as registered; empty when none
  std::uint32_t flags = 0;  // 0x220 for a script component whose scriptlet is code or remote
};

TaskAction execTaskAction(const std::wstring& path, const std::wstring& arguments, const std::wstring& workingDirectory,
                          const std::wstring& sid);
// `shownByServer`: the text names the server path (registry reader) rather than the analysed program.
TaskAction comHandlerTaskAction(const std::wstring& classId, const std::wstring& sid, bool shownByServer);
TaskAction unknownTaskAction();
ComServer comServerOf(const std::wstring& classId, const std::wstring& sid);
// Command, image, payload, flags and working directory of the entry from its actions.
void applyTaskActions(Entry& entry, const std::vector<TaskAction>& actions);

// Unquoted, then put between double quotes (a task action's way of quoting).
std::wstring requotedPath(const std::wstring& text);
// A local path for a "file:///" URL; any other text trimmed and unquoted.
std::wstring fileUrlToPath(const std::wstring& text);
// The CodeBase value of the key or of one of its first 16 subkeys.
std::wstring codeBaseOf(HKEY root, const std::wstring& keyPath);
// A REG_SZ or REG_EXPAND_SZ value (not expanded, 64-bit view), cut at its first NUL and trimmed;
// empty when missing or of another type. An empty subkey reads `root` itself, an empty value name
// the default value.
std::wstring regReadText(HKEY root, const std::wstring& subkey, const std::wstring& valueName);

}  // namespace corvantis::autostart
