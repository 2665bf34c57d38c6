/*
 * Replaces files through a temporary file beside the target, and reads, frames and checks text
 * files. FileReplacement::write creates, checks, fills and flushes the temporary file, append can
 * add to it, and moveOver renames it over the target; until then the old file stays untouched.
 * writeFileReplacing runs these steps with retries. framedFileText puts an opening and a closing
 * around the content, by which completenessOf later recognises a file that was cut short, and
 * setIncompleteFileAside renames such a file out of the way.
 */
#include "config/atomic_file.h"

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <climits>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"

namespace corvantis {

namespace {

constexpr DWORD kRetryWaitMs = 50;
constexpr DWORD kReadBlock = 65536;
constexpr int kAsideNames = 100;

// Counts temporary names within the process; the process id in the name keeps processes apart.
std::atomic<unsigned long long> temporaryCounter{0};

// The temporary name carries a random part, so no one can lay a file or link there beforehand.
std::wstring temporaryPathFor(const std::wstring& path) {
  // Process 1234 writing its third file a.txt gets "a.txt.1234-3-", sixteen hex digits and ".tmp".
  // Staying in the target's folder keeps the later move a plain rename on the same volume.
  unsigned long long n = ++temporaryCounter;
  unsigned long long random = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  wchar_t hex[17];
  swprintf(hex, 17, L"%016llx", random);
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n) + L"-" + hex + L".tmp";
}

// The folder part of a final path, lower-cased, without a final "\".
std::wstring finalFolderOf(HANDLE handle, bool isFolder) {
  std::wstring buffer(1024, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  // When the buffer is too small the call returns the size it needs, so a length at or above the
  // buffer's size is a failure as well.
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  if (!isFolder) {
    const std::size_t slash = buffer.find_last_of(L'\\');
    if (slash == std::wstring::npos) return {};
    buffer.resize(slash);
  }
  while (!buffer.empty() && buffer.back() == L'\\') buffer.pop_back();
  for (wchar_t& c : buffer) c = static_cast<wchar_t>(towlower(c));
  return buffer;
}

// The new temporary file is a plain file with one link, in the target's folder.
bool temporaryIsSound(HANDLE file, const std::wstring& path) {
  // The two small queries, not GetFileInformationByHandle: that one also asks the volume for its
  // serial number, which costs milliseconds a write under Wine and made every save slow.
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return false;
  }
  if (standard.NumberOfLinks != 1 || standard.Directory || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  const std::size_t slash = path.find_last_of(L"\\/");
  // The slash is kept: for "C:\a.txt" the folder must be "C:\", as "C:" alone means the current
  // folder of that drive. A bare file name stands for the current folder.
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash + 1);
  Handle folderHandle(CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folderHandle) return false;
  const std::wstring expected = finalFolderOf(folderHandle.get(), true);
  // Without the test for empty, two failed lookups would compare as equal and pass.
  return !expected.empty() && finalFolderOf(file, false) == expected;
}

DWORD readOnce(const std::wstring& path, std::string& content) {
  content.clear();
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return GetLastError();
  std::string block(kReadBlock, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), block.data(), kReadBlock, &got, nullptr)) {
      DWORD error = GetLastError();
      content.clear();
      return error;
    }
    // A successful read of zero bytes is the end of the file. On a failed read the content is
    // cleared, so the caller never gets a part of a file.
    if (got == 0) return 0;
    content.append(block.data(), got);
  }
}

}  // namespace

FileReplacement::~FileReplacement() {
  // A replacement given up before its move leaves no temporary file behind, and the target keeps
  // its old content.
  if (pending()) fail(0);
}

// Hands the error back so that callers can return it in one step: their GetLastError() is
// evaluated before the clean-up here can overwrite it. The handle is closed first because it
// shares nothing, not even deletion.
DWORD FileReplacement::fail(DWORD error) {
  file_.reset();
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  temporary_.clear();
  return error;
}

// On success the temporary file is complete and waits for moveOver; on failure nothing stays
// pending. An earlier replacement that was not moved is dropped first, even if the new content
// then turns out to be too large.
DWORD FileReplacement::write(const std::wstring& path, std::string_view content, bool protect) {
  if (pending()) fail(0);
  if (content.size() > static_cast<size_t>(INT_MAX)) return ERROR_FILE_TOO_LARGE;

  LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (protect) {
    descriptor = protectedFileDescriptor();
    // The fallback code keeps a failure from being returned as 0, which means success.
    if (!descriptor) return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  path_ = path;
  const std::wstring temporary = temporaryPathFor(path);
  // Made new, never an existing file or a link's target.
  file_.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, protect ? &attributes : nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file_) return GetLastError();
  // Noted only after CREATE_NEW succeeded, so fail() cannot delete a file that this object did not
  // make.
  temporary_ = temporary;
  if (!temporaryIsSound(file_.get(), path)) return fail(ERROR_ACCESS_DENIED);
  if (const DWORD error = append(content); error != 0) return fail(error);
  // The content has to reach the disk before the rename does; otherwise a power cut could leave
  // the target's name on a file with missing data.
  if (!FlushFileBuffers(file_.get())) return fail(GetLastError());
  return 0;
}

// Adds to the end of the pending file, also between two tries of moveOver. An error leaves the
// temporary file in place, and the caller decides what becomes of it; write() discards it.
DWORD FileReplacement::append(std::string_view bytes) {
  if (!pending()) return ERROR_INVALID_HANDLE;
  if (!file_) {
    // Closed for a move that was refused: opened again, still shared with nobody.
    file_.reset(CreateFileW(temporary_.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file_) return GetLastError();
  }
  constexpr std::size_t kChunk = 1 << 20;
  // Pieces of 1 MiB: 2.5 MiB are written as 1, 1 and 0.5 MiB. Empty input writes nothing and
  // succeeds.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const DWORD part = static_cast<DWORD>(std::min(kChunk, bytes.size() - at));
    DWORD written = 0;
    if (!WriteFile(file_.get(), bytes.data() + at, part, &written, nullptr)) return GetLastError();
    if (written != part) return ERROR_DISK_FULL;
  }
  return 0;
}

DWORD FileReplacement::moveOver() {
  if (!pending()) return ERROR_INVALID_HANDLE;
  // The handle was opened without sharing, so the rename would be refused while it is open.
  file_.reset();
  if (MoveFileExW(temporary_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    temporary_.clear();
    return 0;
  }
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
  // After a transient error the temporary file is kept, so moveOver can be called again; any other
  // error deletes it and ends the replacement.
  return transient(error) ? error : fail(error);
}

DWORD writeFileReplacing(const std::wstring& path, const std::string& content, int retries, bool protect) {
  FileReplacement replacement;
  if (const DWORD error = replacement.write(path, content, protect); error != 0) return error;
  for (int attempt = 0;; ++attempt) {
    const DWORD error = replacement.moveOver();
    // The content is written once and just the move is repeated. With retries = 3 there are up to
    // four moves and three pauses of 50 ms; if the last is refused too, the destructor removes the
    // temporary file.
    if (error == 0 || !FileReplacement::transient(error) || attempt >= retries) return error;
    Sleep(kRetryWaitMs);
  }
}

DWORD readWholeFile(const std::wstring& path, std::string& content) { return readOnce(path, content); }

DWORD readFile(const std::wstring& path, std::string& content, bool retry) {
  const int attempts = retry ? 4 : 1;
  DWORD error = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) Sleep(kRetryWaitMs);
    error = readOnce(path, content);
    // A missing file is a final answer and is not waited for. Other errors, such as a sharing
    // violation, may pass: with retry there are four attempts, 150 ms of pauses in all.
    if (error == 0 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return error;
  }
  return error;
}

// Adds no separator, so content that is not empty must end in a line feed: completenessOf accepts
// the closing only on a line of its own.
std::string framedFileText(const FileEnds& ends, std::string_view content) {
  std::string text;
  text.reserve(ends.opening.size() + content.size() + ends.closing.size() + ends.lineEnd.size());
  text += ends.opening;
  text += content;
  text += ends.closing;
  text += ends.lineEnd;
  return text;
}

namespace {

std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  return text;
}

// The line without CR, blanks and tabs at its end: an editor may leave any of them.
std::string_view trimmedLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Text that does not start with the opening is unmarked, as is empty text, so neither counts as
// damaged. With the opening present, a missing closing line means cutShort.
FileCompleteness completenessOf(std::string_view text, const FileEnds& ends) {
  text = withoutByteOrderMark(text);
  if (text.empty()) return FileCompleteness::unmarked;
  if (text.size() < ends.opening.size()) {
    // A piece of the opening is all a cut left.
    return ends.opening.substr(0, text.size()) == text ? FileCompleteness::cutShort : FileCompleteness::unmarked;
  }
  if (text.substr(0, ends.opening.size()) != ends.opening) return FileCompleteness::unmarked;
  // The closing is normally the last line, so the lines are looked at from the end.
  const std::size_t body = ends.opening.size();
  // Example with the opening "A\n" and the closing "END": "A\nx\nEND\n" has 8 characters and its
  // body starts at 2. The first round sees the empty piece after the last line feed, the second
  // starts at 4, reads "END" and returns whole. Lines added below the closing are passed over in
  // the same way.
  for (std::size_t end = text.size(); end > body;) {
    const std::size_t lineFeed = text.rfind('\n', end - 1);
    const std::size_t start = lineFeed == std::string_view::npos || lineFeed < body ? body : lineFeed + 1;
    if (trimmedLineEnd(text.substr(start, end - start)) == ends.closing) return FileCompleteness::whole;
    // The first line of the body has been looked at. Going on would step back into the opening, or
    // below zero when the opening is empty.
    if (start == body) break;
    end = start - 1;
  }
  return FileCompleteness::cutShort;
}

bool isFileEndsLine(std::string_view line, const FileEnds& ends) {
  line = trimmedLineEnd(line);
  if (line == ends.closing) return true;
  for (std::string_view opening = ends.opening; !opening.empty();) {
    // The opening may hold several lines. For a last line without a line feed, find gives npos,
    // which min turns into the rest's length; the cap below keeps the step past the line feed
    // within the text.
    const std::size_t end = std::min(opening.find('\n'), opening.size());
    if (trimmedLineEnd(opening.substr(0, end)) == line) return true;
    opening.remove_prefix(std::min(end + 1, opening.size()));
  }
  return false;
}

DWORD setIncompleteFileAside(const std::wstring& path, const std::wstring& consequence) {
  const std::wstring name = fileNameOf(path);
  const std::wstring folder = path.substr(0, path.size() - name.size());
  std::wstring aside;
  // This start value lets the loop begin, and a taken name keeps it going: ".incomplete", then
  // "-2" up to "-100". If all are taken the code remains and is logged as a failure.
  DWORD error = ERROR_FILE_EXISTS;
  for (int i = 1; i <= kAsideNames && error == ERROR_FILE_EXISTS; ++i) {
    aside = name + L".incomplete" + (i == 1 ? std::wstring() : L"-" + std::to_wstring(i));
    // Never over an earlier one: each holds what a cut left of a file.
    error = MoveFileExW(path.c_str(), (folder + aside).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
    if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;
  }
  // Another reader of the same file set it aside first and said so.
  if (error == ERROR_FILE_NOT_FOUND) return error;
  std::wstring message = name + L" is incomplete: " + kIncompleteFileReason + L". ";
  if (error == 0) {
    message += L"It was set aside as " + aside + L" and is not used; ";
  } else {
    message += L"It could not be set aside (error " + std::to_wstring(error) + L") and is not used; ";
  }
  logError(message + consequence);
  return error;
}

// Calls parse for each line that is not empty, but counts the empty ones too, so numbers match
// what an editor shows: "a\r\n\r\nb" gives "a" as 1 and "b" as 3. One CR is removed, while blanks
// stay. The views point into the caller's text and must not outlive it.
void forEachTextLine(std::string_view text, const LineParser& parse) {
  text = withoutByteOrderMark(text);
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) parse(line, number);
    start = next;
  }
}

}  // namespace corvantis
