// Test support shared by the backup tests: dating a file, and links where Wine makes none.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "host/backup_files.h"

namespace corvantis::test {

// Sets the file's last-write time (UTC FILETIME), the time a backup's age is taken from.
inline void setModified(const std::wstring& path, std::uint64_t time) {
  Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  FILETIME value{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &value));
}

// Wine makes no links: the attribute query of the pinned backups folder and of the files opened
// through it reports the named items (the folder by its final name) as links.
class LinkedItems {
 public:
  explicit LinkedItems(std::vector<std::wstring> names) : names_(std::move(names)) {
    previous_ = Backups::test_seams::setAttributeTagReader([this](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
      if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
      const std::wstring name = fileNameOf(finalPathOfHandle(handle));
      for (const std::wstring& link : names_) {
        if (_wcsicmp(name.c_str(), link.c_str()) != 0) continue;
        info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        info.ReparseTag = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? IO_REPARSE_TAG_MOUNT_POINT
                                                                           : IO_REPARSE_TAG_SYMLINK;
      }
      return true;
    });
  }
  ~LinkedItems() { Backups::test_seams::setAttributeTagReader(previous_); }

 private:
  std::vector<std::wstring> names_;
  Backups::test_seams::AttributeTagReader previous_;
};

}  // namespace corvantis::test
