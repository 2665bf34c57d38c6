// Whole-file writes and reads for the program's data files, and the line splitter of the text
// data files. A replaced file is written to a temporary file beside the target, flushed and moved
// over the target in one step, so a reader or a power loss sees the old file or the new one, never
// half of one. Every function returns a Windows error code (0 on success) and logs nothing.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvantis {

// Replaces `path` with `content`. The temporary file is "<path>.<pid>-<n>.tmp"; a move refused
// with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION is tried again `retries` times, 50 ms apart.
// The target is never opened for writing: on failure it keeps its old content and the temporary
// file is removed. With `protect` only SYSTEM and Administrators may open the new file; otherwise it
// inherits from its folder.
DWORD writeFileReplacing(const std::wstring& path, const std::string& content, int retries, bool protect = false);

// Reads the whole file into `content` (emptied on a read error). One attempt.
DWORD readWholeFile(const std::wstring& path, std::string& content);

// The rule store's reader: like readWholeFile, but with `retry` a file that cannot be opened or
// read for a reason other than "not found" is tried up to four times, 50 ms apart.
DWORD readFile(const std::wstring& path, std::string& content, bool retry);

// Called once per non-empty line: the line's bytes without CR LF, and its 1-based number
// (empty lines use up their numbers).
using LineParser = std::function<void(std::string_view line, int lineNumber)>;

// Splits UTF-8 text into lines at LF, skipping a leading byte-order mark and dropping one CR at
// each line's end. The bytes are passed on undecoded. Used for rules.tsv and knowngood.txt.
void forEachTextLine(std::string_view text, const LineParser& parse);

}  // namespace corvantis
