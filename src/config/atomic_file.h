// Whole-file writes and reads for the program's data files, and the line splitter of the text
// data files. A replaced file is written to a temporary file beside the target, flushed and moved
// over the target in one step, so a reader or a power loss sees the old file or the new one, never
// half of one. The functions return Windows error codes (0 on success); only the setting aside of
// a file cut short logs.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/handle.h"

namespace corvantis {

// A file that replaces `path` in one step, written first under a temporary name beside it
// ("<path>.<pid>-<n>-<random>.tmp"), flushed, then moved over it. The temporary file is removed when
// the object goes without a move that worked. For a caller that keeps readers and writers going
// while the new file is being written, and takes its own lock only for the move.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates the temporary file with `content` and flushes it (a reader or a power loss sees the
  // old file or the new one, never half of one). With `protect` only SYSTEM and Administrators may
  // open it; otherwise it inherits from its folder. The Windows error, 0 on success.
  DWORD write(const std::wstring& path, std::string_view content, bool protect = false);
  // Adds bytes at the end of the written file, not flushed; the Windows error, 0 on success.
  DWORD append(std::string_view bytes);
  // One attempt at the move over the target. A refusal with ERROR_ACCESS_DENIED or
  // ERROR_SHARING_VIOLATION (someone has the target open) keeps the file for another attempt; any
  // other failure removes it. The Windows error, 0 once the target is the new file.
  DWORD moveOver();
  // Whether the move may work when tried again a moment later.
  static bool transient(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }
  // Whether a written file waits for its move.
  bool pending() const { return !temporary_.empty(); }

 private:
  DWORD fail(DWORD error);

  std::wstring path_;
  std::wstring temporary_;  // empty once moved or removed
  Handle file_;             // open from the write until the move
};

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

// --- The ends of a file replaced whole ---
//
// A crash or a full disk can leave a data file shorter than it was written. So the program frames
// every file it replaces whole: it begins with an opening of its own (the first line or lines,
// which also name the format) and ends with a closing line. A file that begins with the opening
// but holds no closing line was cut short and is never read as truth. A file that does not begin
// with the opening was written by an older version or by hand and is read as it is: its complete
// form cannot be told. The closing counts as a whole line wherever it stands, so lines a user adds
// after it by hand are still read; every save puts it last again.
struct FileEnds {
  std::string_view opening;  // the first line or lines, each with lineEnd
  std::string_view closing;  // the last line, without its line end
  std::string_view lineEnd;  // "\r\n" or "\n"
};

enum class FileCompleteness {
  whole,     // opening and closing present
  unmarked,  // no opening: an older version's file, one written by hand, or an empty file
  cutShort,  // the opening, or a piece of it, without the closing line
};

// The opening, the content (which ends with a line end, or is empty) and the closing line.
std::string framedFileText(const FileEnds& ends, std::string_view content);
// Judges UTF-8 text (a leading byte-order mark is skipped) against the ends.
FileCompleteness completenessOf(std::string_view text, const FileEnds& ends);
// A line (without its line end; trailing blanks, tabs and CR ignored) that is one of the opening's
// lines or the closing: readers of such a file skip it.
bool isFileEndsLine(std::string_view line, const FileEnds& ends);

// Why a file cut short is not read, for every message about one.
inline constexpr wchar_t kIncompleteFileReason[] =
    L"its end is missing, as a crash or a full disk while it was written leaves a file";

// Sets a file that was found cut short aside: moves it to the first free name of
// "<name>.incomplete", "<name>.incomplete-2" ... "-100" in its folder, so that the store starts
// as it would without the file and nothing writes over the remains. Logs a warning naming the
// new name and ending with `consequence` (what the store uses instead). Returns the move's error
// (0 when set aside).
DWORD setIncompleteFileAside(const std::wstring& path, const std::wstring& consequence);

// Splits UTF-8 text into lines at LF, skipping a leading byte-order mark and dropping one CR at
// each line's end. The bytes are passed on undecoded. Used for rules.tsv and knowngood.txt.
void forEachTextLine(std::string_view text, const LineParser& parse);

}  // namespace corvantis
