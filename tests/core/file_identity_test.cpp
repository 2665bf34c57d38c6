/*
 * Checks the conversion of device and long paths to a form Win32 can open, and the identity used
 * to tell whether two reads saw the same file and whether it changed in between. The first tests
 * use tables of plain values; the fixture's tests read real files, by path and by handle. One test
 * swaps the process's identity reader for a fake and must put the old one back.
 */
#include "core/file_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "core/handle.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

TEST(Win32PathFromNtTest, FirstRuleThatAppliesWins) {
  const std::wstring longDrive = L"C:\\" + std::wstring(297, L'a');            // 300 characters
  const std::wstring longSlash = L"C:\\" + std::wstring(290, L'a') + L"/bcdefg";  // 300, with a "/"
  // The "\\server\share\" part has 15 characters, so this path has 301. Its long form drops the
  // two leading backslashes and puts "\\?\UNC\" in their place.
  const std::wstring longUnc = L"\\\\server\\share\\" + std::wstring(286, L'b');
  // 259 and 260 characters lie on either side of the limit: MAX_PATH is 260 with the closing NUL,
  // so 260 characters already need the prefix.
  const std::wstring just259 = L"C:\\" + std::wstring(256, L'c');
  const std::wstring just260 = L"C:\\" + std::wstring(257, L'c');
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
      {L"\\\\?", L"\\\\?"},
      {L"\\Device\\HarddiskVolume3\\Windows\\notepad.exe",
       L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Windows\\notepad.exe"},
      {L"\\device\\x", L"\\\\?\\GLOBALROOT\\device\\x"},
      {L"\\Device", L"\\Device"},
      {L"C:\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {longDrive, L"\\\\?\\" + longDrive},
      {longSlash, longSlash},
      {longUnc, L"\\\\?\\UNC\\" + longUnc.substr(2)},
      {just259, just259},
      {just260, L"\\\\?\\" + just260},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(win32PathFromNt(c.in), c.out) << c.in;
}

// An identity with all three parts valid, so that each case below differs from it in just one
// field.
FileId sample() {
  FileId id;
  id.size = 100;
  id.lastWrite = 133000000000000000ull;
  id.usn = 4242;
  id.journalId = 7;
  id.volumeSerial = 0x1234;
  id.fileId[0] = 9;
  id.basicValid = id.idValid = id.usnValid = true;
  return id;
}

TEST(FileIdTest, SameFileAndUnchangedCompareTheRightFields) {
  struct Case {
    const char* name;
    void (*change)(FileId&);
    bool sameFile;
    bool unchanged;
  };
  // The volume serial and file id decide whether it is the same file. Unchanged also needs equal
  // size, write time, journal id and number, and a valid journal number on both sides.
  const Case cases[] = {
      {"identical", [](FileId&) {}, true, true},
      {"size", [](FileId& id) { id.size += 1; }, true, false},
      {"lastWrite", [](FileId& id) { id.lastWrite += 1; }, true, false},
      {"usn", [](FileId& id) { id.usn += 1; }, true, false},
      {"journalId", [](FileId& id) { id.journalId += 1; }, true, false},
      {"volumeSerial", [](FileId& id) { id.volumeSerial += 1; }, false, false},
      {"fileId", [](FileId& id) { id.fileId[15] = 1; }, false, false},
      {"no usn", [](FileId& id) { id.usnValid = false; }, true, false},
      {"no id", [](FileId& id) { id.idValid = false; }, false, false},
  };
  for (const Case& c : cases) {
    FileId other = sample();
    c.change(other);
    // Asked both ways round, since a flag missing on either side must give the same answer.
    EXPECT_EQ(FileId::sameFile(sample(), other), c.sameFile) << c.name;
    EXPECT_EQ(FileId::sameFile(other, sample()), c.sameFile) << c.name;
    EXPECT_EQ(FileId::unchanged(sample(), other), c.unchanged) << c.name;
    EXPECT_EQ(FileId::unchanged(other, sample()), c.unchanged) << c.name;
  }
  // Two failed reads have equal fields but no valid ones, and must not pass for the same file.
  EXPECT_FALSE(FileId::sameFile(FileId{}, FileId{}));
  EXPECT_FALSE(FileId::unchanged(FileId{}, FileId{}));
}

class FileIdentityTest : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir_;
  test::TempFolder folder_;
};

TEST_F(FileIdentityTest, ReadsSizeTimeAndIdentityOfAFile) {
  std::wstring path = folder_.child(L"a.bin");
  ASSERT_TRUE(test::writeFileBytes(path, "12345"));
  FileId id = fileIdAtPath(path);
  EXPECT_TRUE(id.basicValid);
  EXPECT_TRUE(id.idValid);
  EXPECT_EQ(id.size, 5);
  EXPECT_NE(id.lastWrite, 0u);

  Handle file(openForReading(path, GENERIC_READ));
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(FileId::sameFile(id, fileIdOf(file.get())));

  // Same size and bytes as the first file, so only the identity can tell them apart.
  std::wstring otherPath = folder_.child(L"b.bin");
  ASSERT_TRUE(test::writeFileBytes(otherPath, "12345"));
  EXPECT_FALSE(FileId::sameFile(id, fileIdAtPath(otherPath)));
}

TEST_F(FileIdentityTest, AWriteKeepsTheFileButEndsUnchanged) {
  std::wstring path = folder_.child(L"a.bin");
  ASSERT_TRUE(test::writeFileBytes(path, "12345"));
  FileId before = fileIdAtPath(path);
  {
    // The block closes the handle before the identity is read again. With append access only, the
    // write lands at the end: 5 bytes plus 3 gives 8.
    Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), "678", 3, &written, nullptr));
  }
  FileId after = fileIdAtPath(path);
  EXPECT_TRUE(FileId::sameFile(before, after));
  EXPECT_FALSE(FileId::unchanged(before, after));
  EXPECT_EQ(after.size, 8);
}

TEST_F(FileIdentityTest, AFolderNeverHasAJournalNumber) {
  FileId a = fileIdAtPath(folder_.path());
  FileId b = fileIdAtPath(folder_.path());
  EXPECT_TRUE(a.basicValid);
  EXPECT_FALSE(a.usnValid);
  // Nothing changed between the reads, but without a journal number that cannot be shown, so the
  // answer is no.
  EXPECT_FALSE(FileId::unchanged(a, b));
}

TEST_F(FileIdentityTest, FailuresGiveTheDefaultIdentity) {
  const FileId results[] = {fileIdAtPath(folder_.child(L"missing.bin")), fileIdOf(nullptr),
                            fileIdOf(INVALID_HANDLE_VALUE)};
  for (const FileId& id : results) {
    EXPECT_FALSE(id.basicValid);
    EXPECT_FALSE(id.idValid);
    EXPECT_FALSE(id.usnValid);
    EXPECT_EQ(id.size, 0);
    EXPECT_EQ(id.volumeSerial, 0u);
  }
}

TEST_F(FileIdentityTest, SourceSeamReplacesTheReaderAndRestores) {
  std::wstring path = folder_.child(L"a.bin");
  ASSERT_TRUE(test::writeFileBytes(path, "12345"));
  // The size comes from the real handle and the rest is fixed, which shows both that the fake is
  // used and that it gets the opened file.
  FileIdSource previous = setFileIdSource([](HANDLE file) {
    FileId id = sample();
    id.size = GetFileSize(file, nullptr);
    return id;
  });
  FileId first = fileIdAtPath(path);
  FileId second = fileIdAtPath(path);
  EXPECT_TRUE(first.usnValid);
  EXPECT_EQ(first.size, 5);
  EXPECT_TRUE(FileId::unchanged(first, second));
  EXPECT_FALSE(fileIdOf(nullptr).usnValid) << "an invalid handle never reaches the source";

  // The source outlives the fixture, so without this later tests would get the fake identity.
  setFileIdSource(previous);
  EXPECT_NE(fileIdAtPath(path).usn, 4242);
}

// Device paths (\\?\GLOBALROOT) do not open under Wine; their conversion is in the table above.
TEST_F(FileIdentityTest, OpensLongPathsAndFolders) {
  // A path over 260 characters, made through the \\?\ form.
  std::wstring deep = folder_.path();
  // Each level adds 41 characters, so every single name stays short while the whole path passes
  // the limit.
  while (deep.size() < 300) {
    deep += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
  }
  std::wstring longFile = deep + L"\\f.bin";
  {
    Handle file(CreateFileW((L"\\\\?\\" + longFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.valid());
  }
  // Given without the prefix: openForReading has to add it itself.
  Handle longHandle(openForReading(longFile, GENERIC_READ));
  EXPECT_TRUE(longHandle.valid());
  // An open handle would keep the file, and so its folder, from being removed.
  longHandle.reset();
  // The shared clean-up uses plain paths, so the long ones go here.
  DeleteFileW((L"\\\\?\\" + longFile).c_str());
  // Deepest folder first, as only an empty one can be removed; the loop stops at the temp folder
  // itself.
  for (; deep.size() > folder_.path().size(); deep = deep.substr(0, deep.rfind(L'\\'))) {
    RemoveDirectoryW((L"\\\\?\\" + deep).c_str());
  }

  // Windows opens a folder this way only with FILE_FLAG_BACKUP_SEMANTICS, so this guards that
  // flag.
  Handle folderHandle(openForReading(folder_.path(), GENERIC_READ));
  EXPECT_TRUE(folderHandle.valid());
}

}  // namespace
}  // namespace corvantis
