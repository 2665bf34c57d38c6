#include "config/atomic_file.h"

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <climits>

#include "core/handle.h"
#include "core/protected_files.h"

namespace corvantis {

namespace {

constexpr DWORD kRetryWaitMs = 50;
constexpr DWORD kReadBlock = 65536;

// Counts temporary names within the process; the process id in the name keeps processes apart.
std::atomic<unsigned long long> temporaryCounter{0};

// The temporary name carries a random part, so no one can lay a file or link there beforehand.
std::wstring temporaryPathFor(const std::wstring& path) {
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
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash + 1);
  Handle folderHandle(CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folderHandle) return false;
  const std::wstring expected = finalFolderOf(folderHandle.get(), true);
  return !expected.empty() && finalFolderOf(file, false) == expected;
}

DWORD failAndRemove(Handle& file, const std::wstring& temporary, DWORD error) {
  file.reset();
  DeleteFileW(temporary.c_str());
  return error;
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
    if (got == 0) return 0;
    content.append(block.data(), got);
  }
}

}  // namespace

DWORD writeFileReplacing(const std::wstring& path, const std::string& content, int retries, bool protect) {
  if (content.size() > static_cast<size_t>(INT_MAX)) return ERROR_FILE_TOO_LARGE;

  LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (protect) {
    descriptor = protectedFileDescriptor();
    if (!descriptor) return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  const std::wstring temporary = temporaryPathFor(path);
  // Made new, never an existing file or a link's target.
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, protect ? &attributes : nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return GetLastError();
  if (!temporaryIsSound(file.get(), path)) return failAndRemove(file, temporary, ERROR_ACCESS_DENIED);

  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < content.size(); at += kChunk) {
    const DWORD part = static_cast<DWORD>(std::min(kChunk, content.size() - at));
    DWORD written = 0;
    if (!WriteFile(file.get(), content.data() + at, part, &written, nullptr))
      return failAndRemove(file, temporary, GetLastError());
    if (written != part) return failAndRemove(file, temporary, ERROR_DISK_FULL);
  }
  if (!FlushFileBuffers(file.get())) return failAndRemove(file, temporary, GetLastError());
  file.reset();

  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD error = GetLastError();
    bool transient = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!transient || attempt >= retries) {
      DeleteFileW(temporary.c_str());
      return error != 0 ? error : ERROR_GEN_FAILURE;
    }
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
    if (error == 0 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return error;
  }
  return error;
}

void forEachTextLine(std::string_view text, const LineParser& parse) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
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
