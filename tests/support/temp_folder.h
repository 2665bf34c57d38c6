// Test support: a private temporary folder, and CORVANTIS_DATA_DIR pointed at one, so tests never
// touch the real user's files.
#pragma once

#include <string>
#include <vector>

namespace corvantis::test {

// Creates a new empty folder under the temp folder; removes it with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& prefix = L"cvt");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + "\" + name
  std::wstring child(const std::wstring& name) const;

 private:
  std::wstring path_;
};

// Points CORVANTIS_DATA_DIR at a fresh temp folder for its lifetime and restores the old value;
// the process chooses its data folder again on both ends.
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  const std::wstring& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::wstring previous_;
  bool hadPrevious_ = false;
};

// Writes bytes to a file, replacing it; false on failure.
bool writeFileBytes(const std::wstring& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string readFileBytes(const std::wstring& path);
// Removes a folder tree; ignores failures.
void removeTree(const std::wstring& path);
// Folder of the running test executable (helper programs are built beside it).
std::wstring testBinaryFolder();

// Names in the folder other than "." and "..", in the order the folder lists them.
std::vector<std::wstring> folderEntries(const std::wstring& folder);

// Whether a DACL set on a real file is kept (Wine makes one up from the Unix mode instead).
bool platformKeepsFileDacls();

}  // namespace corvantis::test
