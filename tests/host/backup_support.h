// Test support shared by the backup tests: dating a file.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/handle.h"

namespace corvantis::test {

// Sets the file's last-write time (UTC FILETIME), the time a backup's age is taken from.
inline void setModified(const std::wstring& path, std::uint64_t time) {
  Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  FILETIME value{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &value));
}

}  // namespace corvantis::test
