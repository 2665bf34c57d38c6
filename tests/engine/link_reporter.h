// Test support for the archive: Wine makes no links, so the archive's attribute query reports a
// reparse point for handles on chosen paths while an object of this class lives.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "core/protected_files.h"
#include "engine/archive_store.h"

namespace corvantis::test {

class LinkReporter {
 public:
  explicit LinkReporter(std::vector<std::wstring> links) : links_(std::move(links)) {
    test_seams::setArchiveAttributeTagReader([this](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
      if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
      const std::wstring path = finalPathOfHandle(handle);
      for (const std::wstring& link : links_) {
        if (pathsEqual(path, link)) {
          info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
          info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
        }
      }
      return true;
    });
  }
  ~LinkReporter() { test_seams::setArchiveAttributeTagReader(nullptr); }
  LinkReporter(const LinkReporter&) = delete;
  LinkReporter& operator=(const LinkReporter&) = delete;

 private:
  std::vector<std::wstring> links_;
};

}  // namespace corvantis::test
