/*
 * Runs the move from the app's old name to its new one against real files in temporary folders, a
 * real window class and a scratch registry user. The data folder tests share a fixture that builds
 * an old folder, calls moveDataFolder and compares the returned note and the bytes found on both
 * sides. Two marker files in the new folder carry state from one call to the next: one lists the
 * key files of a copy still under way, the other says that the move is done. Several tests
 * therefore call twice to act out a later start, and release a file lock between the calls.
 */
#include "host/migrate.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>
#include <knownfolders.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/scratch_current_user.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::writeFileBytes;

// Folders count as well as files. A path whose attributes cannot be read for another reason, such
// as denied access, also reads as missing.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first comparison a missing path
  // would pass as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Holds a file open without any sharing, as a running program holds its files.
Handle lockFile(const std::wstring& path) {
  // Share mode 0 makes other opens of the file fail with a sharing violation until the returned
  // handle closes. OPEN_EXISTING creates nothing, so a wrong path gives a handle that the callers'
  // ASSERT_TRUE catches.
  return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A roaming folder of its own with the previous product's data folder in it and the new data
// folder's place beside it.
class DataFolderMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the two names are formed here. Neither folder exists yet, so a test decides which of
    // them the move will find.
    oldFolder = roaming.child(L"Halvenmoore");
    newFolder = roaming.child(L"Corvantis");
  }

  // The old product's folder as it was left: the four key files, a log and nested data.
  void makeOldFolder() {
    // An ASSERT that fails in this helper returns from the helper alone; the calling test records
    // the failure and runs on.
    ASSERT_TRUE(createFolders(oldFolder + L"\\logs"));
    ASSERT_TRUE(createFolders(oldFolder + L"\\archive\\run1"));
    // The PopupAlerts line tells this file apart from the plain "[General]" that one test saves
    // into the new folder, so the content shows whose settings won.
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\settings.ini", "[General]\r\nPopupAlerts=0\r\n"));
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\rules.tsv", "trust\tC:\\a.exe\r\n"));
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\knowngood.txt", "00ff\r\n"));
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\vt_cache.tsv", "cache\r\n"));
    // An empty file that is not one of the four key files; expectOldData checks only that it is
    // there.
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\frozen.journal", ""));
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\logs\\20250101000000.log", "old log"));
    ASSERT_TRUE(writeFileBytes(oldFolder + L"\\archive\\run1\\a.bin", "copy"));
  }

  // What makeOldFolder left, found again under `folder`.
  void expectOldData(const std::wstring& folder) {
    // Contents are compared byte for byte, line endings included. Tests also call this on the old
    // folder after a copy, to show that the source was not altered.
    EXPECT_EQ(readFileBytes(folder + L"\\settings.ini"), "[General]\r\nPopupAlerts=0\r\n");
    EXPECT_EQ(readFileBytes(folder + L"\\rules.tsv"), "trust\tC:\\a.exe\r\n");
    EXPECT_EQ(readFileBytes(folder + L"\\knowngood.txt"), "00ff\r\n");
    EXPECT_EQ(readFileBytes(folder + L"\\vt_cache.tsv"), "cache\r\n");
    EXPECT_TRUE(exists(folder + L"\\frozen.journal"));
    EXPECT_EQ(readFileBytes(folder + L"\\logs\\20250101000000.log"), "old log");
    EXPECT_EQ(readFileBytes(folder + L"\\archive\\run1\\a.bin"), "copy");
  }

  // Exists while a copy is unfinished and names the key files still to be copied, one per line. A
  // call that finds it resumes the copy.
  std::wstring migrating() const { return newFolder + L"\\migrating-from-halvenmoore"; }
  // Its presence ends the move: later calls return an empty note. It is empty after a rename and
  // holds the copy's list after a copy.
  std::wstring migrated() const { return newFolder + L"\\migrated-from-halvenmoore"; }

  // The note of a finished copy, whether it took one call or was resumed. When files other than
  // key files could not be read, a sentence with their number follows it.
  std::wstring copiedNote() const {
    return L"Copied the data folder from " + oldFolder + L" (the app's old name) to " + newFolder +
           L"; the old folder was in use and stays.";
  }

  test::ScopedDataDir dataDir;
  TempFolder roaming{L"cvt-roaming"};
  std::wstring oldFolder;
  std::wstring newFolder;
};

TEST_F(DataFolderMoveTest, WithoutAnOldFolderNothingHappens) {
  // An empty note means that there is nothing to report. The check below also shows that the call
  // does not create the new folder as a side effect.
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), L"");
  EXPECT_FALSE(exists(newFolder));

  // A file of the old name is not a data folder either.
  ASSERT_TRUE(writeFileBytes(oldFolder, "not a folder"));
  // With the new folder in place a marker could be written, so the two checks on the markers mean
  // something here.
  ASSERT_TRUE(createFolders(newFolder));
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), L"");
  EXPECT_FALSE(exists(migrating()));
  EXPECT_FALSE(exists(migrated()));
}

TEST_F(DataFolderMoveTest, RenamesTheOldFolderWhenTheNewOneIsMissingOrEmpty) {
  // Both rounds use the same roaming folder, so each begins by removing the new folder that the
  // round before filled.
  for (bool newExistsEmpty : {false, true}) {
    SCOPED_TRACE(newExistsEmpty ? "empty new folder" : "no new folder");
    test::removeTree(newFolder);
    makeOldFolder();
    if (newExistsEmpty) {
      ASSERT_TRUE(createFolders(newFolder));
    }

    // The folder is renamed as a whole, which is why the old one is gone afterwards and the note
    // says "Moved" instead of "Copied".
    EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder),
              L"Moved the data folder from " + oldFolder + L" (the app's old name) to " + newFolder + L".");
    EXPECT_FALSE(exists(oldFolder));
    expectOldData(newFolder);
    ASSERT_TRUE(exists(migrated()));
    // A rename needs no list of key files, so the finished marker is empty. Its existence is
    // asserted first, so that an empty read cannot stand for a missing file.
    EXPECT_EQ(readFileBytes(migrated()), "");
    EXPECT_FALSE(exists(migrating()));

    // Done once: a later call finds the marker, even when an old folder turns up again.
    makeOldFolder();
    EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), L"");
    EXPECT_TRUE(exists(oldFolder + L"\\settings.ini"));
    test::removeTree(oldFolder);
  }
}

TEST_F(DataFolderMoveTest, CopiesIntoANewFolderThatHoldsOnlyLogs) {
  makeOldFolder();
  // The logs folder makes the new folder non-empty, which rules out the rename. Logs do not count
  // as data of its own, so the move goes on as a copy.
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\logs\\20260101000000.log", "new log"));

  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), copiedNote());
  expectOldData(newFolder);
  // The two log files have different names, so the copy merges the folders and both logs are
  // present afterwards.
  EXPECT_EQ(readFileBytes(newFolder + L"\\logs\\20260101000000.log"), "new log");
  // The old folder stays as it was.
  expectOldData(oldFolder);
  // The finished marker is the copy's marker under its new name.
  EXPECT_FALSE(exists(migrating()));
  // All four key files were copied, yet the list is still complete: finishing renames the marker
  // without emptying it first.
  EXPECT_EQ(readFileBytes(migrated()), "settings.ini\r\nrules.tsv\r\nknowngood.txt\r\nvt_cache.tsv\r\n");
  EXPECT_FALSE(exists(oldFolder + L"\\migrated-from-halvenmoore"));
}

TEST_F(DataFolderMoveTest, LeavesTheOldFolderAloneWhenTheNewOneHasDataOfItsOwn) {
  // Either file alone is enough for the new folder to count as having its own data.
  for (const wchar_t* own : {L"settings.ini", L"rules.tsv"}) {
    SCOPED_TRACE(own);
    test::removeTree(newFolder);
    makeOldFolder();
    ASSERT_TRUE(createFolders(newFolder));
    ASSERT_TRUE(writeFileBytes(newFolder + L"\\" + own, "mine"));

    EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), L"");
    EXPECT_EQ(readFileBytes(newFolder + L"\\" + own), "mine");
    // A key file that the new folder lacks is not filled in either: the two sets of data are not
    // mixed.
    EXPECT_FALSE(exists(newFolder + L"\\knowngood.txt"));
    EXPECT_FALSE(exists(migrating()));
    // Neither marker is written, so nothing in the folder records that the move was declined.
    EXPECT_FALSE(exists(migrated()));
    expectOldData(oldFolder);
  }
}

TEST_F(DataFolderMoveTest, ALockedKeyFileIsCopiedAtTheNextStart) {
  makeOldFolder();
  // The logs folder forces a copy, in which the key files are read one by one and a single locked
  // one can fail.
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  {
    // The inner block ends the lock's life before the second call further down, which has to be
    // able to read the file.
    Handle lock = lockFile(oldFolder + L"\\settings.ini");
    ASSERT_TRUE(lock);
    EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder),
              L"Could not copy every file from " + oldFolder + L" to " + newFolder +
                  L": settings.ini could not be read and will be copied at the next start.");
  }
  EXPECT_FALSE(exists(newFolder + L"\\settings.ini"));
  EXPECT_EQ(readFileBytes(newFolder + L"\\rules.tsv"), "trust\tC:\\a.exe\r\n");
  // The marker has shrunk to what is still owed: three of the four key files were copied, so one
  // line is left.
  EXPECT_EQ(readFileBytes(migrating()), "settings.ini\r\n");
  EXPECT_FALSE(exists(migrated()));

  // Meanwhile the new app saved settings of its own and the user changed a rule.
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\settings.ini", "[General]\r\n"));
  // rules.tsv was copied by the first call and is no longer in the marker, so this edit has to
  // survive the second call.
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\rules.tsv", "edited\r\n"));

  // The next start copies only the listed file, over what is there, and finishes the move.
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), copiedNote());
  // A settings.ini in the new folder would normally stop the move. The unfinished marker takes
  // precedence, so the listed file replaces the one saved in between.
  EXPECT_EQ(readFileBytes(newFolder + L"\\settings.ini"), "[General]\r\nPopupAlerts=0\r\n");
  EXPECT_EQ(readFileBytes(newFolder + L"\\rules.tsv"), "edited\r\n");
  EXPECT_FALSE(exists(migrating()));
  EXPECT_TRUE(exists(migrated()));
  // A third call finds the finished marker and has nothing to report.
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), L"");
}

TEST_F(DataFolderMoveTest, OtherUnreadableFilesAreCountedAndLeftOut) {
  makeOldFolder();
  // The locked file sits beside a readable one, to show that a failure does not end the copying of
  // its folder.
  ASSERT_TRUE(writeFileBytes(oldFolder + L"\\archive\\run1\\b.bin", "busy"));
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  // The two locks are in different subfolders, so the count has to run across the whole tree: one
  // in archive\run1 and one in logs make 2.
  Handle lockA = lockFile(oldFolder + L"\\archive\\run1\\b.bin");
  Handle lockB = lockFile(oldFolder + L"\\logs\\20250101000000.log");
  ASSERT_TRUE(lockA && lockB);

  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder),
            copiedNote() + L" 2 other file(s) in it could not be read and were left out.");
  EXPECT_EQ(readFileBytes(newFolder + L"\\archive\\run1\\a.bin"), "copy");
  EXPECT_FALSE(exists(newFolder + L"\\archive\\run1\\b.bin"));
  // Only key files keep a copy unfinished.
  EXPECT_TRUE(exists(migrated()));
  EXPECT_FALSE(exists(migrating()));
}

TEST_F(DataFolderMoveTest, ResumingCopiesOnlyWhatTheMarkerNamesAndSkipsVanishedFiles) {
  makeOldFolder();
  ASSERT_TRUE(createFolders(newFolder));
  // An earlier copy left knowngood.txt and a key file that the old folder no longer has.
  ASSERT_TRUE(writeFileBytes(migrating(), "knowngood.txt\r\nvt_cache.tsv\r\n"));
  // The marker still names this file. A listed file that the old folder no longer has counts as
  // settled; if it were a failure, the copy could not finish.
  ASSERT_TRUE(DeleteFileW((oldFolder + L"\\vt_cache.tsv").c_str()));
  // Not in the marker, so the copy already in the new folder must be kept.
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\settings.ini", "already copied"));
  // In the marker, so it must be overwritten even though a file of that name exists.
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\knowngood.txt", "stale"));

  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), copiedNote());
  EXPECT_EQ(readFileBytes(newFolder + L"\\knowngood.txt"), "00ff\r\n");
  EXPECT_EQ(readFileBytes(newFolder + L"\\settings.ini"), "already copied");
  // rules.tsv is neither in the marker nor in the new folder, and still arrives. Files outside the
  // marker are copied where they are missing and left alone where they exist; the marker decides
  // what is replaced.
  EXPECT_EQ(readFileBytes(newFolder + L"\\rules.tsv"), "trust\tC:\\a.exe\r\n");
  EXPECT_FALSE(exists(newFolder + L"\\vt_cache.tsv"));
  // The finished marker keeps both names, the vanished file's included, since resuming did not
  // rewrite the list.
  EXPECT_EQ(readFileBytes(migrated()), "knowngood.txt\r\nvt_cache.tsv\r\n");
}

TEST_F(DataFolderMoveTest, CopiesNestedFoldersDownTo32LevelsOnly) {
  ASSERT_TRUE(createFolders(oldFolder));
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  std::wstring relative;
  // Builds one chain of folders, d\d\d and so on, where level 1 is the first folder below the old
  // one. Each f.txt holds its own level, so a file copied to the wrong depth would show.
  for (int level = 1; level <= 34; ++level) {
    relative += L"\\d";
    ASSERT_TRUE(createFolders(oldFolder + relative));
    ASSERT_TRUE(writeFileBytes(oldFolder + relative + L"\\f.txt", std::to_string(level)));
  }
  // The plain note shows that folders below the limit are left out without being counted as
  // unreadable files.
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, newFolder), copiedNote());

  std::wstring path = newFolder;
  for (int level = 1; level <= 34; ++level) {
    path += L"\\d";
    SCOPED_TRACE(level);
    // Level 32 is still copied with its file. From level 33 on not even an empty folder is made,
    // so the check is on the folder itself.
    if (level <= 32) {
      EXPECT_EQ(readFileBytes(path + L"\\f.txt"), std::to_string(level));
    } else {
      EXPECT_FALSE(exists(path));
    }
  }
}

// A junction in the old folder whose target lies outside it.
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  // The junction is made by turning an empty folder into a mount point. After a failure in a later
  // step the folder remains, and the caller removes it.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens the
  // folder itself instead of following it to a target.
  Handle dir(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return false;
  const std::wstring substitute = L"\\??\\" + target;
  // Lengths are in bytes without the terminator. For the target C:\t the print name is 4
  // characters or 8 bytes, and the substitute name is 8 characters or 16 bytes.
  const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const USHORT printBytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
  // Header (8), mount-point offsets (8), both names with their terminators.
  std::vector<BYTE> buffer(16 + substituteBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](std::size_t at, USHORT value) { memcpy(buffer.data() + at, &value, sizeof value); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buffer.data(), &tag, sizeof tag);
  // The data length leaves out the 8-byte header. With C:\t the buffer is 16 + 16 + 2 + 8 + 2 = 44
  // bytes, so 36 is stored.
  put16(4, static_cast<USHORT>(buffer.size() - 8));
  put16(8, 0);
  put16(10, substituteBytes);
  // Name offsets count from byte 16, where the names begin. The print name follows the substitute
  // name and its 2-byte terminator, at 18 in the C:\t example.
  put16(12, static_cast<USHORT>(substituteBytes + 2));
  put16(14, printBytes);
  // Neither copy writes a terminator; the zeros that the buffer was filled with serve as both.
  memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
  memcpy(buffer.data() + 16 + substituteBytes + 2, target.data(), printBytes);
  DWORD returned = 0;
  if (!DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                       0, &returned, nullptr)) {
    return false;
  }
  // Success of the call alone is not enough: the folder must also report itself as a reparse
  // point, or the caller uses its fallback.
  return (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(DataFolderMoveTest, DoesNotFollowAJunctionInTheOldFolder) {
  makeOldFolder();
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  TempFolder elsewhere(L"cvt-elsewhere");
  ASSERT_TRUE(writeFileBytes(elsewhere.child(L"secret.txt"), "not data"));
  const std::wstring link = oldFolder + L"\\link";
  if (!makeJunction(link, elsewhere.path())) {
    // Wine makes no junctions: a real folder that the listing reports as one stands in for it.
    RemoveDirectoryW(link.c_str());
    ASSERT_TRUE(createFolders(link));
    ASSERT_TRUE(writeFileBytes(link + L"\\secret.txt", "not data"));
    // The hook adds the reparse bit for this one path and passes other attributes through. It
    // holds its own copy of the path.
    migrate::test_seams::setCopyTreeAttributes([link](const std::wstring& path, DWORD attributes) {
      return pathsEqual(path, link) ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
    });
  }
  const std::wstring note = migrate::moveDataFolder(oldFolder, newFolder);
  // Reset straight after the call, so that later tests see the attributes as they are.
  migrate::test_seams::setCopyTreeAttributes(nullptr);
  EXPECT_EQ(note, copiedNote());
  // The link is not recreated and its target is not copied, and the plain note above shows that it
  // is not counted as unreadable.
  EXPECT_FALSE(exists(newFolder + L"\\link"));
  expectOldData(newFolder);
}

TEST_F(DataFolderMoveTest, NeverCopiesAFolderIntoItself) {
  makeOldFolder();
  // The new folder lies inside the old one, so a copy would come across its own output. A nested
  // Corvantis folder would be the trace of that.
  const std::wstring inner = oldFolder + L"\\Corvantis";
  ASSERT_TRUE(createFolders(inner + L"\\logs"));
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, inner), L"");
  EXPECT_FALSE(exists(inner + L"\\settings.ini"));
  EXPECT_FALSE(exists(inner + L"\\Corvantis"));
  // The same folder spelled with a trailing separator must still be recognised as the same one.
  EXPECT_EQ(migrate::moveDataFolder(oldFolder, oldFolder + L"\\"), L"");
  EXPECT_FALSE(exists(oldFolder + L"\\migrating-from-halvenmoore"));
}

TEST_F(DataFolderMoveTest, SiblingMoveTakesTheOldFolderBesideTheDataFolder) {
  EXPECT_EQ(migrate::moveSiblingDataFolder(L""), L"");

  // A data folder that has its own settings is left as it is.
  makeOldFolder();
  ASSERT_TRUE(createFolders(newFolder));
  ASSERT_TRUE(writeFileBytes(newFolder + L"\\settings.ini", "mine"));
  // Only the data folder is passed; the old folder is looked up by its name next to it.
  EXPECT_EQ(migrate::moveSiblingDataFolder(newFolder), L"");
  EXPECT_FALSE(exists(newFolder + L"\\rules.tsv"));

  // Without settings it takes the old folder over; a trailing separator changes nothing.
  test::removeTree(newFolder);
  ASSERT_TRUE(createFolders(newFolder + L"\\logs"));
  // The expected note has newFolder without the separator, so the path is trimmed before the note
  // is built.
  EXPECT_EQ(migrate::moveSiblingDataFolder(newFolder + L"\\"), copiedNote());
  expectOldData(newFolder);
}

TEST_F(DataFolderMoveTest, TheDataFolderChoiceRunsTheMoveAndKeepsItsNote) {
  makeOldFolder();
  // The list of notes outlives a single test, so the checks count from its present length instead
  // of from zero.
  const std::size_t notesBefore = StartupNotes::list().size();
  // The move runs inside the choice of the data folder only while this hook is set. It is taken
  // out again after each choice, so that other tests choose a folder without moving anything.
  setDataFolderMove(&migrate::moveDataFolderAtStart);
  test_seams::DataDirInputs inputs;
  inputs.roamingFolder = roaming.path();
  const std::wstring chosen = test_seams::resolveDataDir(inputs);
  setDataFolderMove(nullptr);

  EXPECT_EQ(chosen, newFolder);
  expectOldData(newFolder);
  // The new folder did not exist, so this was a rename, which the "Moved" note below confirms.
  EXPECT_FALSE(exists(oldFolder));
  ASSERT_EQ(StartupNotes::list().size(), notesBefore + 1);
  EXPECT_EQ(StartupNotes::list().back(),
            L"Moved the data folder from " + oldFolder + L" (the app's old name) to " + newFolder + L".");

  // A later choice adds no empty note.
  setDataFolderMove(&migrate::moveDataFolderAtStart);
  EXPECT_EQ(test_seams::resolveDataDir(inputs), newFolder);
  setDataFolderMove(nullptr);
  EXPECT_EQ(StartupNotes::list().size(), notesBefore + 1);
  // Drops the note added by this test and leaves the list as long as it was found.
  StartupNotes::list().resize(notesBefore);
}

// --- Markers and single copies ---

TEST(MigrateMarkerTest, ReadsOnlyExactKeyFileNames) {
  test::ScopedDataDir dataDir;
  TempFolder folder;
  struct Case {
    const char* text;
    std::vector<std::wstring> names;
  };
  // Blanks around a name are trimmed, and both CRLF and a bare LF end a line; the last line needs
  // neither. Order and repeats are kept. Names must match a key file exactly, case included, so
  // frozen.journal, a name with a path before it, a longer name and a blank line are dropped.
  const Case cases[] = {
      {"", {}},
      {"settings.ini\r\nrules.tsv\r\n", {L"settings.ini", L"rules.tsv"}},
      {"  rules.tsv \t\r\n", {L"rules.tsv"}},
      {"RULES.TSV\r\nSettings.ini\r\n", {}},
      {"vt_cache.tsv\nknowngood.txt\nvt_cache.tsv", {L"vt_cache.tsv", L"knowngood.txt", L"vt_cache.tsv"}},
      {"frozen.journal\r\n..\\settings.ini\r\nsettings.ini.bak\r\n\r\nknowngood.txt\r\n", {L"knowngood.txt"}},
  };
  const std::wstring marker = folder.child(L"marker");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(writeFileBytes(marker, c.text));
    EXPECT_EQ(migrate::readMarker(marker), c.names);
  }
  // A missing marker reads like an empty one, so a caller that has to tell them apart must check
  // whether the file exists.
  EXPECT_TRUE(migrate::readMarker(folder.child(L"missing")).empty());
}

TEST(MigrateMarkerTest, WritesOneCrlfLinePerNameAndReadsItBack) {
  test::ScopedDataDir dataDir;
  TempFolder folder;
  const std::wstring marker = folder.child(L"marker");
  ASSERT_TRUE(migrate::writeMarker(marker, {L"settings.ini", L"vt_cache.tsv"}));
  EXPECT_EQ(readFileBytes(marker), "settings.ini\r\nvt_cache.tsv\r\n");
  EXPECT_EQ(migrate::readMarker(marker), (std::vector<std::wstring>{L"settings.ini", L"vt_cache.tsv"}));

  // An empty list still creates the file, because the marker's existence carries meaning even
  // without names.
  ASSERT_TRUE(migrate::writeMarker(marker, {}));
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(readFileBytes(marker), "");

  // The marker's folder is not created on the way; the write fails and says so.
  EXPECT_FALSE(migrate::writeMarker(folder.child(L"no-such-folder\\marker"), {L"rules.tsv"}));
}

TEST(MigrateCopyTest, CopyFileRetryingKeepsOrReplacesTheTarget) {
  test::ScopedDataDir dataDir;
  TempFolder folder;
  const std::wstring source = folder.child(L"source");
  const std::wstring target = folder.child(L"target");
  ASSERT_TRUE(writeFileBytes(source, "new"));
  ASSERT_TRUE(writeFileBytes(target, "old"));

  // With false as the last argument an existing target is kept, and that counts as success
  // although nothing was copied.
  EXPECT_TRUE(migrate::copyFileRetrying(source, target, false));
  EXPECT_EQ(readFileBytes(target), "old");
  EXPECT_TRUE(migrate::copyFileRetrying(source, target, true));
  EXPECT_EQ(readFileBytes(target), "new");

  EXPECT_FALSE(migrate::copyFileRetrying(folder.child(L"missing"), folder.child(L"other"), false));
  // A failed copy must not leave an empty target behind, which a later call would take for a file
  // already copied.
  EXPECT_FALSE(exists(folder.child(L"other")));

  Handle lock = lockFile(source);
  ASSERT_TRUE(lock);
  // The lock is held for the whole call, so trying again cannot help and the result is false.
  EXPECT_FALSE(migrate::copyFileRetrying(source, folder.child(L"third"), false));
}

TEST(MigrateCopyTest, CopyTreeOfAMissingFolderCreatesNothing) {
  test::ScopedDataDir dataDir;
  TempFolder folder;
  int failures = 0;
  // A missing source folder is not a failure: the counter stays at 0 and no target folder is made.
  migrate::copyTree(folder.child(L"missing"), folder.child(L"target"), failures, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(exists(folder.child(L"target")));
}

// --- Archive folder ---

TEST(MigrateArchiveTest, RenamesOnlyAnOldArchiveFolderThatHasNoNewOneBeside) {
  test::ScopedDataDir dataDir;
  TempFolder root;
  const std::wstring oldArchive = root.child(L"Halvenmoore Archive");
  const std::wstring newArchive = root.child(L"Corvantis Archive");
  struct Case {
    const char* name;
    std::wstring setting;
    bool oldExists;
    bool newExists;
    std::wstring result;
    bool renamed;
  };
  // The old folder's name is matched without regard to case or a trailing separator. If neither
  // folder exists, the setting changes to the new name without a rename. If the new one exists,
  // the setting stays on the old path, so two archives are not merged. A name without a folder
  // before it is returned untouched.
  const Case cases[] = {
      {"other folder", root.child(L"My Archive"), false, false, root.child(L"My Archive"), false},
      {"old only", oldArchive, true, false, newArchive, true},
      {"old with trailing separator, other case", root.child(L"halvenmoore archive\\"), true, false, newArchive, true},
      {"both exist", oldArchive, true, true, oldArchive, false},
      {"only the new one", oldArchive, false, true, oldArchive, false},
      {"neither", oldArchive, false, false, newArchive, false},
      {"name alone", L"Halvenmoore Archive", false, false, L"Halvenmoore Archive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeTree(oldArchive);
    test::removeTree(newArchive);
    if (c.oldExists) {
      ASSERT_TRUE(createFolders(oldArchive));
      ASSERT_TRUE(writeFileBytes(oldArchive + L"\\hashes.txt", "h"));
    }
    if (c.newExists) {
      ASSERT_TRUE(createFolders(newArchive));
    }

    // This start value shows that the note is written only on a rename; an empty string could not
    // tell an untouched note from a cleared one.
    std::wstring note = L"unchanged";
    EXPECT_EQ(migrate::renameArchiveFolder(c.setting, note), c.result);
    if (c.renamed) {
      // The note quotes the setting as the user spelled it, less the trailing separator, so its
      // case can differ from the folder's on disk.
      EXPECT_EQ(note, L"Renamed the archive folder " + stripTrailingSlashes(c.setting) + L" to " + newArchive + L".");
      EXPECT_EQ(readFileBytes(newArchive + L"\\hashes.txt"), "h");
      EXPECT_FALSE(exists(oldArchive));
    } else {
      EXPECT_EQ(note, L"unchanged");
      EXPECT_EQ(exists(oldArchive), c.oldExists);
      EXPECT_EQ(exists(newArchive), c.newExists);
    }
  }
}

// --- Old install folder ---

class OldInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root.child(L"Halvenmoore");
    ASSERT_TRUE(createFolders(folder + L"\\update"));
    ASSERT_TRUE(writeFileBytes(folder + L"\\Halvenmoore.exe", "MZ"));
    // DeleteFileW refuses a read-only file, so the removal has to clear this attribute first.
    ASSERT_TRUE(SetFileAttributesW((folder + L"\\Halvenmoore.exe").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(writeFileBytes(folder + L"\\unins000.exe", "MZ"));
    ASSERT_TRUE(writeFileBytes(folder + L"\\unins000.dat", "d"));
    ASSERT_TRUE(writeFileBytes(folder + L"\\update\\setup.exe.part", "p"));
    ASSERT_TRUE(writeFileBytes(folder + L"\\update\\attempt.tsv", "a"));
  }

  test::ScopedDataDir dataDir;
  TempFolder root;
  std::wstring folder;
};

TEST_F(OldInstallTest, RemovesAFolderOfOnlyTheOldAppsFiles) {
  EXPECT_EQ(migrate::removeOldInstall(folder, 30), L"Removed the old install folder " + folder + L".");
  EXPECT_FALSE(exists(folder));
  // Gone already: nothing to say.
  EXPECT_EQ(migrate::removeOldInstall(folder, 30), L"");
}

TEST_F(OldInstallTest, KeepsTheFolderWithTheUsersOwnFiles) {
  ASSERT_TRUE(writeFileBytes(folder + L"\\my settings.ini", "mine"));
  // One file of the user's keeps the folder, but not the old app's files in it: the program, its
  // uninstaller and the update folder go all the same.
  EXPECT_EQ(migrate::removeOldInstall(folder, 30),
            L"Left " + folder + L" in place: it holds files that are not the old app's.");
  EXPECT_EQ(readFileBytes(folder + L"\\my settings.ini"), "mine");
  for (const wchar_t* gone : {L"\\Halvenmoore.exe", L"\\unins000.exe", L"\\unins000.dat", L"\\update"}) {
    EXPECT_FALSE(exists(folder + gone)) << gone;
  }
}

TEST_F(OldInstallTest, WhileTheProgramFileIsInUseNothingIsDeleted) {
  Handle running = lockFile(folder + L"\\Halvenmoore.exe");
  ASSERT_TRUE(running);
  EXPECT_EQ(migrate::removeOldInstall(folder, 2),
            L"The old install folder " + folder + L" is still in use; the next start removes it.");
  // The program file is dealt with before the rest. When it cannot be deleted, the uninstaller and
  // the update files are still there for the next attempt.
  EXPECT_TRUE(exists(folder + L"\\unins000.dat"));
  EXPECT_TRUE(exists(folder + L"\\update\\attempt.tsv"));

  running.reset();
  EXPECT_EQ(migrate::removeOldInstall(folder, 1), L"Removed the old install folder " + folder + L".");
}

TEST_F(OldInstallTest, DeleteMatchingFilesLeavesFoldersAndOtherNames) {
  // A folder whose name fits the pattern; only files may be deleted by it.
  ASSERT_TRUE(createFolders(folder + L"\\unins000.d"));
  ASSERT_TRUE(writeFileBytes(folder + L"\\unins001.dat", "x"));
  EXPECT_TRUE(migrate::deleteMatchingFiles(folder, L"unins000.*"));
  EXPECT_FALSE(exists(folder + L"\\unins000.exe"));
  EXPECT_FALSE(exists(folder + L"\\unins000.dat"));
  EXPECT_TRUE(isDirectory(folder + L"\\unins000.d"));
  EXPECT_TRUE(exists(folder + L"\\unins001.dat"));

  // No match and a missing folder both count as success. False is for a matching file that could
  // not be deleted.
  EXPECT_TRUE(migrate::deleteMatchingFiles(folder, L"nothing.*"));
  EXPECT_TRUE(migrate::deleteMatchingFiles(folder + L"\\missing", L"*"));

  // After the first call this is the one file left that fits *.dat, so the result below depends on
  // it alone.
  Handle lock = lockFile(folder + L"\\unins001.dat");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(migrate::deleteMatchingFiles(folder, L"*.dat"));
}

TEST(MigrateInstallFolderTest, IsHalvenmooreInProgramFiles) {
  const std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
  // An empty result would turn the expected path into a bare \Halvenmoore, so the test stops here
  // instead.
  ASSERT_FALSE(programFiles.empty());
  EXPECT_EQ(migrate::oldInstallFolder(), programFiles + L"\\Halvenmoore");
}

// --- Old window and registry key ---

TEST(MigrateOldAppTest, FindsAWindowOfTheOldMainClass) {
  // Needs a desktop on which no window of the old app is open.
  EXPECT_FALSE(migrate::oldAppRunning());
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"Halvenmoore.Main";
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND window = CreateWindowExW(0, L"Halvenmoore.Main", L"Halvenmoore", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) {
    // GTEST_SKIP returns from the test, so the class has to be unregistered before it.
    UnregisterClassW(L"Halvenmoore.Main", windowClass.hInstance);
    GTEST_SKIP() << "no window can be created here (no display)";
  }
  EXPECT_TRUE(migrate::oldAppRunning());
  DestroyWindow(window);
  // The class is still registered at this point, so it is the window that is looked for and not
  // the class. Unregistering has to wait until the window is destroyed.
  EXPECT_FALSE(migrate::oldAppRunning());
  UnregisterClassW(L"Halvenmoore.Main", windowClass.hInstance);
}

// A key with one value under the scratch user.
bool createKey(const test::ScratchCurrentUser& user, const wchar_t* subkey) {
  RegKey created;
  // RegCreateKeyExW also creates the missing keys on the way, so one call builds a nested path.
  if (RegCreateKeyExW(user.key(), subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.put(), nullptr) != 0) {
    return false;
  }
  const DWORD one = 1;
  return RegSetValueExW(created.get(), L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) == 0;
}

bool hasKey(const test::ScratchCurrentUser& user, const wchar_t* subkey) {
  RegKey opened;
  // A key that cannot be opened for any reason counts as absent.
  return RegOpenKeyExW(user.key(), subkey, 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
}

TEST(MigrateRegistryTest, DeletesTheOldKeyWithEverythingInItAndNothingElse) {
  test::ScratchCurrentUser user(L"migrate");
  // deleteOldRegistryKey takes no key to work under, so the scratch user must be in place before
  // it is called; otherwise the test stops here.
  ASSERT_TRUE(user.ready());
  // Two levels of subkeys make sure that the deletion covers a whole tree. Halvenmoore2 next to it
  // would be lost if keys were matched by the start of their name.
  ASSERT_TRUE(createKey(user, L"Software\\Halvenmoore\\Window\\Columns"));
  ASSERT_TRUE(createKey(user, L"Software\\Halvenmoore2"));
  ASSERT_TRUE(createKey(user, L"Software\\Corvantis"));

  EXPECT_TRUE(migrate::deleteOldRegistryKey());
  EXPECT_FALSE(hasKey(user, L"Software\\Halvenmoore"));
  EXPECT_TRUE(hasKey(user, L"Software\\Halvenmoore2"));
  EXPECT_TRUE(hasKey(user, L"Software\\Corvantis"));
  // Already gone counts as done.
  EXPECT_TRUE(migrate::deleteOldRegistryKey());
}

}  // namespace
}  // namespace corvantis
