// Whether a process's command line runs a given file: a watched payload (a DLL, a script) is
// recognised in the command line of the host program that starts it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvantis {

// Lower case, double quotes removed, "/" made "\", the "\\?\UNC\", "\\?\" or "\??\" prefix undone,
// runs of "\" collapsed except a network path's leading two.
std::wstring canonicalPath(const std::wstring& path);

namespace autostart {

// Where an absolute path (a drive path or a network path) begins within the first `count`
// characters of the text; none when no such path begins there.
std::optional<std::size_t> findPathStart(const std::wstring& text, std::size_t count);

// 2 when the command line names the program by its full path, 1 when only by its file name (bare
// or behind a relative path), 0 when not at all (or only another file of the same name).
int commandNamesProgram(const std::wstring& commandLine, const std::wstring& programPath);

}  // namespace autostart

}  // namespace corvantis
