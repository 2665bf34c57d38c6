// Small helpers shared by the settings tests: file encodings, file identity and text search.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "core/handle.h"
#include "core/log.h"
#include "support/temp_folder.h"

namespace corvantis::test {

// The text as UTF-16LE bytes, with the FF FE mark unless told otherwise.
inline std::string utf16le(const std::wstring& text, bool mark = true) {
  std::string bytes = mark ? std::string("\xFF\xFE") : std::string();
  for (wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

inline bool contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// How many lines of the process log's ring hold the text.
inline std::size_t logLinesWith(const std::wstring& part) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) count += contains(line.text, part) ? 1 : 0;
  return count;
}

// A settings file as text, whatever its encoding.
inline std::wstring fileText(const std::wstring& path) { return Config::decodeText(readFileBytes(path)); }

// Identity of the file on disk: a replaced file is a new file, an untouched one keeps it.
inline std::uint64_t fileIndex(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.get(), &info)) return 0;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace corvantis::test
