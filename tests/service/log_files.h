// The service's log files as the floods and benchmarks read them from outside: their sizes, their
// text, what they took in over a time, and the line of a hold. No test framework: tools use it too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/text.h"

namespace corvantis::test {

// The log files directly in a folder: name and size.
inline std::vector<std::pair<std::wstring, std::uint64_t>> logFiles(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, std::uint64_t>> files;
  WIN32_FIND_DATAW found;
  FindHandle find(FindFirstFileW((folder + L"\\*.log").c_str(), &found));
  if (!find) return files;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.emplace_back(found.cFileName, (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
  } while (FindNextFileW(find.get(), &found));
  return files;
}

inline std::string readAll(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string bytes;
  if (!file) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

inline bool writeAll(const std::wstring& path, const std::string& bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

inline std::string folderText(const std::wstring& folder) {
  std::string text;
  for (const auto& entry : logFiles(folder)) text += readAll(folder + L"\\" + entry.first);
  return text;
}

// What a folder's current log file has taken in: its size now, plus the sizes it had before each
// rotation emptied it.
class GrowthWatch {
 public:
  explicit GrowthWatch(std::wstring folder) : folder_(std::move(folder)) {}
  void poll() {
    std::uint64_t current = 0;
    for (const auto& [name, size] : logFiles(folder_)) {
      if (name.size() == 18) current += size;  // the current file, not its ".1.log"
    }
    if (current < last_) thrown_ += last_;
    last_ = current;
  }
  std::uint64_t written() const { return thrown_ + last_; }

 private:
  std::wstring folder_;
  std::uint64_t last_ = 0;
  std::uint64_t thrown_ = 0;
};

// The line the service writes when it holds the program.
inline std::string holdLine(const std::wstring& name, std::uint32_t pid) {
  return "[" + toUtf8(name) + ":" + std::to_string(pid) + "] suspended";
}

}  // namespace corvantis::test
