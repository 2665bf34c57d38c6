#include "config/atomic_file.h"

#include <atomic>
#include <climits>

#include "core/handle.h"

namespace corvantis {

namespace {

constexpr DWORD kRetryWaitMs = 50;
constexpr DWORD kReadBlock = 65536;

// Counts temporary names within the process; the process id in the name keeps processes apart.
std::atomic<unsigned long long> temporaryCounter{0};

std::wstring temporaryPathFor(const std::wstring& path) {
  unsigned long long n = ++temporaryCounter;
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n) + L".tmp";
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

DWORD writeFileReplacing(const std::wstring& path, const std::string& content, int retries) {
  if (content.size() > static_cast<size_t>(INT_MAX)) return ERROR_FILE_TOO_LARGE;

  const std::wstring temporary = temporaryPathFor(path);
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file) return GetLastError();

  if (!content.empty()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr))
      return failAndRemove(file, temporary, GetLastError());
    if (written != content.size()) return failAndRemove(file, temporary, ERROR_DISK_FULL);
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
