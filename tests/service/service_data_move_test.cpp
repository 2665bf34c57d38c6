/*
 * Checks the move of a data folder into the service's folder, run on two temporary folders with
 * real files. The move is really a copy, and settings.ini acts as its completion mark: it arrives
 * once the data files and backups are across, and a target that has it is left alone. A failure
 * therefore withholds the settings, so the next move starts over, while a failed log copy is
 * merely reported. Links are simulated through a seam in the attribute query, and the last test
 * covers the folder tree copy by itself.
 */
#include "service/service_data_move.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

using test::readFileBytes;
using test::writeFileBytes;

// True for folders as well as files. A query that fails for whatever reason reads as absent.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Gives each test a fresh source and target. dataDir is declared first, so it is set up before the
// two folders and outlasts them.
class DataMove : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir;  // nothing here may reach the real folders
  test::TempFolder source{L"cvsrc"};
  test::TempFolder target{L"cvdst"};

  // Writes a source file, making its parent folders first so that nested names such as
  // backups\old\nested.zip work. A failed ASSERT in here leaves just this helper; the test is
  // marked as failed but its body goes on.
  void put(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = source.child(name);
    createFolders(folderOf(path));
    ASSERT_TRUE(writeFileBytes(path, bytes));
  }
  // Runs the move without a seam, so attributes come from the real files. Errors are gathered in
  // the caller's list, which a test must clear before it reuses the list for a second run.
  DataMoveResult move(std::vector<std::wstring>& errors) {
    return migrateDataToServiceFolder(source.path(), target.path(), errors);
  }
};

TEST_F(DataMove, NotAttemptedWithoutSettingsOrWhenTheTargetHasThem) {
  // Rules without settings.ini do not count as data to move, so nothing is copied.
  put(L"rules.tsv", "r");
  std::vector<std::wstring> errors;
  DataMoveResult result = move(errors);
  EXPECT_FALSE(result.attempted);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.copied, 0);
  EXPECT_FALSE(exists(target.child(L"rules.tsv")));

  put(L"settings.ini", "s");
  // The source is now complete, but the target's own settings mark it as already in use. Its file
  // must survive and the rules must stay out.
  ASSERT_TRUE(writeFileBytes(target.child(L"settings.ini"), "service's own"));
  result = move(errors);
  EXPECT_FALSE(result.attempted);
  EXPECT_FALSE(exists(target.child(L"rules.tsv")));
  EXPECT_EQ(readFileBytes(target.child(L"settings.ini")), "service's own");

  EXPECT_FALSE(migrateDataToServiceFolder(L"", target.path(), errors).attempted);
  // Covers all three calls: a move that is not attempted is no error.
  EXPECT_TRUE(errors.empty());
}

TEST_F(DataMove, OnlySettings) {
  put(L"settings.ini", "[General]");
  std::vector<std::wstring> errors;
  const DataMoveResult result = move(errors);
  EXPECT_TRUE(result.attempted);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.copied, 1);
  EXPECT_EQ(readFileBytes(target.child(L"settings.ini")), "[General]");
  EXPECT_TRUE(errors.empty());
  // The .moving name is the temporary copy, which must be gone once the file has its final name.
  EXPECT_FALSE(exists(target.child(L"settings.ini.moving")));
}

TEST_F(DataMove, CopiesEverythingAndLeavesTheSource) {
  put(L"settings.ini", "settings");
  put(L"rules.tsv", "rules");
  put(L"vt_cache.tsv", "cache");  // knowngood.txt missing: skipped without an error
  put(L"backups\\2026-01-01.zip", "backup one");
  put(L"backups\\old\\nested.zip", "nested");
  put(L"logs\\20260101000000.log", "source log");
  put(L"logs\\20260102000000.log", "second log");
  ASSERT_TRUE(createFolders(target.child(L"logs")));
  // A log of the same name in the target, with other content but the same length of ten bytes as
  // the source's.
  ASSERT_TRUE(writeFileBytes(target.child(L"logs\\20260101000000.log"), "target log"));
  ASSERT_TRUE(createFolders(target.child(L"backups")));
  // Without settings.ini the target still counts as not moved, so a data file already there is
  // replaced, unlike the log above.
  ASSERT_TRUE(writeFileBytes(target.child(L"rules.tsv"), "stale rules"));

  std::vector<std::wstring> errors;
  const DataMoveResult result = move(errors);
  EXPECT_TRUE(result.attempted);
  EXPECT_TRUE(result.complete);
  // Backups and logs count once each as a whole, not per file: six files are copied here, two of
  // them backups, yet the count is 5.
  EXPECT_EQ(result.copied, 5);  // rules, cache, backups, logs, settings
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : std::string(errors[0].begin(), errors[0].end()));
  EXPECT_EQ(readFileBytes(target.child(L"rules.tsv")), "rules");
  EXPECT_EQ(readFileBytes(target.child(L"vt_cache.tsv")), "cache");
  EXPECT_FALSE(exists(target.child(L"knowngood.txt")));
  EXPECT_EQ(readFileBytes(target.child(L"backups\\2026-01-01.zip")), "backup one");
  EXPECT_EQ(readFileBytes(target.child(L"backups\\old\\nested.zip")), "nested");
  EXPECT_EQ(readFileBytes(target.child(L"logs\\20260101000000.log")), "target log") << "existing logs stay";
  EXPECT_EQ(readFileBytes(target.child(L"logs\\20260102000000.log")), "second log");
  EXPECT_EQ(readFileBytes(target.child(L"settings.ini")), "settings");
  EXPECT_EQ(readFileBytes(source.child(L"rules.tsv")), "rules");
  EXPECT_EQ(readFileBytes(source.child(L"settings.ini")), "settings");
}

TEST_F(DataMove, ALockedTargetWithholdsSettingsAndTheNextMoveRepeats) {
  put(L"settings.ini", "settings");
  put(L"rules.tsv", "rules");
  put(L"knowngood.txt", "good");
  ASSERT_TRUE(writeFileBytes(target.child(L"rules.tsv"), "locked"));
  std::vector<std::wstring> errors;
  {
    // Share mode 0 keeps others from opening or replacing rules.tsv while the handle lives. The
    // enclosing block ends the lock before the second move.
    Handle lock(CreateFileW(target.child(L"rules.tsv").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(lock.valid());
    const DataMoveResult result = move(errors);
    EXPECT_TRUE(result.attempted);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.copied, 1);  // knowngood.txt
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(L"rules.tsv could not be copied: ", 0), 0u);
    // A longer text than the prefix shows that a reason follows it. The reason's wording comes
    // from the system, so it is not compared.
    EXPECT_GT(errors[0].size(), std::wstring(L"rules.tsv could not be copied: ").size());
    EXPECT_FALSE(exists(target.child(L"settings.ini")));
    EXPECT_FALSE(exists(target.child(L"rules.tsv.moving"))) << "the temporary copy is cleaned up";
  }
  errors.clear();
  const DataMoveResult again = move(errors);
  EXPECT_TRUE(again.complete);
  // The repeat starts from the beginning: knowngood.txt, copied in the first run, is copied and
  // counted again beside the rules and the settings.
  EXPECT_EQ(again.copied, 3);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(readFileBytes(target.child(L"rules.tsv")), "rules");
}

TEST_F(DataMove, AFailedBackupWithholdsSettings) {
  put(L"settings.ini", "settings");
  put(L"backups\\a.zip", "a");
  put(L"backups\\b.zip", "b");
  ASSERT_TRUE(createFolders(target.child(L"backups")));
  // A folder where a backup file should go cannot be replaced by a file.
  ASSERT_TRUE(createFolders(target.child(L"backups\\a.zip")));
  std::vector<std::wstring> errors;
  const DataMoveResult result = move(errors);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.complete);
  // b.zip does arrive, but a backups folder copied in part adds nothing to the count, and the
  // settings are withheld.
  EXPECT_EQ(result.copied, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"backups could not be copied in full: a.zip: ", 0), 0u);
  EXPECT_EQ(readFileBytes(target.child(L"backups\\b.zip")), "b") << "the copy carries on after a failure";
  EXPECT_FALSE(exists(target.child(L"settings.ini")));
}

TEST_F(DataMove, AFailedLogCopyIsReportedButDoesNotHoldTheMoveBack) {
  put(L"settings.ini", "settings");
  put(L"logs\\20260101000000.log", "log");
  // A plain file under the name logs keeps the folder from being made, so no log can be copied.
  ASSERT_TRUE(writeFileBytes(target.child(L"logs"), "a file where the logs folder goes"));
  std::vector<std::wstring> errors;
  const DataMoveResult result = move(errors);
  // Unlike backups, logs are not a condition for the settings: the move is complete, and
  // settings.ini is the one item counted.
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.copied, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"logs could not be copied in full: ", 0), 0u);
  EXPECT_EQ(readFileBytes(target.child(L"settings.ini")), "settings");
}

// Wine makes no links: the pinned source folder's attribute query reports what `isLink` picks as a
// link (a symbolic link for a file, a junction for a folder).
PinnedFolderSeam reportedAsLinks(std::function<bool(HANDLE handle, const FILE_ATTRIBUTE_TAG_INFO& info)> isLink) {
  PinnedFolderSeam seam;
  seam.attributeTag = [isLink](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
    // The real query runs first, so a genuine failure is passed on and isLink sees the true
    // attributes.
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
    if (isLink(handle, info)) {
      // The tag is chosen by the directory bit, and the reparse bit is added below, so the caller
      // sees the pair a real link would show.
      info.ReparseTag = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
      info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return true;
  };
  return seam;
}

PinnedFolderSeam linksAt(std::vector<std::wstring> names) {
  // The names are captured by copy because the returned seam is used after this function has
  // ended. Matching is on the last part of the handle's final path, ignoring case, so a folder of
  // that name would match too.
  return reportedAsLinks([names](HANDLE handle, const FILE_ATTRIBUTE_TAG_INFO&) {
    const std::wstring name = fileNameOf(finalPathOfHandle(handle));
    for (const std::wstring& link : names) {
      if (_wcsicmp(name.c_str(), link.c_str()) == 0) return true;
    }
    return false;
  });
}

TEST_F(DataMove, ADataFileThatIsALinkIsRefusedAndWithholdsSettings) {
  put(L"settings.ini", "settings");
  put(L"rules.tsv", "what the link points at");
  put(L"knowngood.txt", "good");
  struct Case {
    const char* name;
    std::vector<std::wstring> links;
    std::vector<std::wstring> refused;
    int copied;
    bool complete;
  };
  // A refused rules file leaves knowngood.txt as the one copy, and the settings are withheld
  // without an error of their own. With the settings as the link, both data files are copied
  // first, hence 2.
  const Case cases[] = {
      {"a rules file that is a link", {L"rules.tsv"}, {L"rules.tsv"}, 1, false},
      {"settings that are a link", {L"settings.ini"}, {L"settings.ini"}, 2, false},
      {"no link", {}, {}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a target without settings.ini, or the move would not be attempted. The
    // other two files go as well, so that the checks do not see an earlier round's copies.
    for (const wchar_t* name : {L"settings.ini", L"rules.tsv", L"knowngood.txt"}) DeleteFileW(target.child(name).c_str());
    std::vector<std::wstring> errors;
    const DataMoveResult result = migrateDataToServiceFolder(source.path(), target.path(), errors, linksAt(c.links));
    EXPECT_TRUE(result.attempted);
    EXPECT_EQ(result.complete, c.complete);
    EXPECT_EQ(result.copied, c.copied);
    ASSERT_EQ(errors.size(), c.refused.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i], c.refused[i] + L" could not be copied: it is a link to another place, which is not followed");
      EXPECT_FALSE(exists(target.child(c.refused[i])));
      EXPECT_FALSE(exists(target.child(c.refused[i] + L".moving")));
    }
    EXPECT_EQ(readFileBytes(target.child(L"knowngood.txt")), "good");
  }
  // These hold the result of the last round, the one without links, and show that the same source
  // files are copied once they are not reported as links.
  EXPECT_EQ(readFileBytes(target.child(L"rules.tsv")), "what the link points at");
  EXPECT_EQ(readFileBytes(target.child(L"settings.ini")), "settings");
}

TEST_F(DataMove, ASourceFolderThatIsALinkMovesNothing) {
  put(L"settings.ini", "settings");
  put(L"rules.tsv", "rules");
  // Reports every folder as a link and leaves files alone, so the refusal comes from the source
  // folder and not from a file in it.
  const PinnedFolderSeam folderLink = reportedAsLinks([](HANDLE, const FILE_ATTRIBUTE_TAG_INFO& info) {
    return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  });
  std::vector<std::wstring> errors;
  const DataMoveResult result = migrateDataToServiceFolder(source.path(), target.path(), errors, folderLink);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.copied, 0);
  // One error, for rules.tsv, the sole data file here. The withheld settings add none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"rules.tsv could not be copied: the folder is a link", 0), 0u);
  EXPECT_FALSE(exists(target.child(L"rules.tsv")));
  EXPECT_FALSE(exists(target.child(L"settings.ini")));
}

TEST(FolderTreeCopy, KeepsSameSizeFilesAndReplacesOthers) {
  test::ScopedDataDir dataDir;
  test::TempFolder from;
  test::TempFolder to;
  ASSERT_TRUE(writeFileBytes(from.child(L"same.bin"), "1234"));
  ASSERT_TRUE(writeFileBytes(from.child(L"grown.bin"), "123456"));
  // Same length as the source's "1234" but different bytes, which shows that equal size is enough
  // for a file to be kept. grown.bin differs in size, 6 bytes against 2, and is replaced.
  ASSERT_TRUE(writeFileBytes(to.child(L"same.bin"), "abcd"));
  ASSERT_TRUE(writeFileBytes(to.child(L"grown.bin"), "ab"));
  std::wstring firstFailure;
  EXPECT_TRUE(copyFolderTree(from.path(), to.child(L"new\\deeper"), firstFailure)) << "missing folders are made";
  EXPECT_TRUE(firstFailure.empty());
  // The same source now goes into a folder that already has both names, which is where keeping and
  // replacing part ways.
  EXPECT_TRUE(copyFolderTree(from.path(), to.path(), firstFailure));
  EXPECT_EQ(readFileBytes(to.child(L"same.bin")), "abcd");
  EXPECT_EQ(readFileBytes(to.child(L"grown.bin")), "123456");
  EXPECT_EQ(readFileBytes(to.child(L"new\\deeper\\same.bin")), "1234");
}

}  // namespace
}  // namespace corvantis::service
