/*
 * Follows a started program into the archive: whether its folder is excluded, what its copy is
 * called, which run folder receives it and how hashes.txt prevents a second copy of the same
 * content. Other tests cover listing the store and moving run folders of the older layout below
 * "processes". Limits, drive space, process owner and folder protection are replaced through
 * process-wide seams, so a test that sets one must put it back before it ends. The log is shared
 * as well, which is why many checks compare with a count taken beforehand.
 */
#include "engine/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/archive_space.h"
#include "engine/link_reporter.h"
#include "engine/process_row.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::writeFileBytes;

// True for files and folders alike, so it also serves to show that a folder was not created.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Sorted, because the order in which FindFirstFileW delivers names depends on the file system. A
// missing folder gives an empty list, which lets tests ask about a run folder that was never made.
std::vector<std::wstring> binFiles(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\*.bin").c_str(), &data);
  // Leaves before FindClose, which must not be given an invalid handle.
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.push_back(data.cFileName);
  while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// The lower-case final path of a folder, as the protector sees it through the handle.
std::wstring finalPathOf(const std::wstring& folder) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Going through a handle gives
  // the same spelling of the path as the protector gets, even where the temporary path has short
  // names.
  Handle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return toLower(finalPathOfHandle(handle.get()));
}

// Counts lines containing the text anywhere. Lines of earlier tests may still be in the snapshot,
// so callers with a general text take a count first and expect it to grow by a set number.
int countLines(const std::wstring& text) {
  int count = 0;
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text.find(text) != std::wstring::npos) ++count;
  }
  return count;
}

// A copy is named stamp, program name, first 12 hash digits and ".bin", joined by underscores.
// Characters not allowed in file names become underscores, and an empty hash leaves its place
// empty. The name part is cut at 80 characters: 90 times "n" plus ".exe" loses its extension too,
// but the final ".bin" stays.
TEST(ProgramCopyName, NamesCopiesSoTheyCannotRun) {
  EXPECT_EQ(programCopyName(L"20250101120000", L"setup.exe", std::wstring(64, L'f')),
            L"20250101120000_setup.exe_ffffffffffff.bin");
  EXPECT_EQ(programCopyName(L"20250101120000", L"a:b.exe", L""), L"20250101120000_a_b.exe_.bin");
  const std::wstring longName = std::wstring(90, L'n') + L".exe";
  EXPECT_EQ(programCopyName(L"t", longName, L"0123456789abcdef"), L"t_" + std::wstring(80, L'n') + L"_0123456789ab.bin");
}

// Folders are given in their normalised form: lower case with a closing backslash.
struct ExcludeCase {
  std::vector<std::wstring> folders;
  const wchar_t* path;
  bool excluded;
};

// The closing backslash keeps "c:\tools\" from matching "c:\toolsx\". A star may span several
// folder levels, as "ann\sub" shows, and one matching folder in the list is enough.
TEST(ArchiveExclusions, FolderPrefixesAndWildcards) {
  const ExcludeCase cases[] = {
      {{L"c:\\tools\\"}, L"c:\\tools\\a.exe", true},
      {{L"c:\\tools\\"}, L"c:\\toolsx\\a.exe", false},
      {{L"c:\\users\\*\\downloads\\"}, L"c:\\users\\ann\\downloads\\x.exe", true},
      {{L"c:\\users\\*\\downloads\\"}, L"c:\\users\\ann\\sub\\downloads\\x.exe", true},
      {{L"c:\\users\\*\\downloads\\"}, L"c:\\users\\ann\\desktop\\x.exe", false},
      {{L"*\\temp\\"}, L"d:\\work\\temp\\x.exe", true},
      {{L"c:\\a\\", L"c:\\b*\\"}, L"c:\\bin\\x.exe", true},
      {{}, L"c:\\x.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Archive::isExcluded(c.folders, c.path), c.excluded) << c.path;

  // Entries are trimmed, put in lower case and closed with exactly one backslash. Blank ones must
  // be dropped: as a prefix, an empty text would match every path.
  EXPECT_EQ(Archive::normaliseFolders({L"  D:\\Keep  ", L"", L"   ", L"e:\\x\\"}),
            (std::vector<std::wstring>{L"d:\\keep\\", L"e:\\x\\"}));
  Settings settings;
  settings.notArchived = {L" D:\\Keep "};
  const std::vector<std::wstring> folders = Archive::excludedFolders(settings);
  // The user's one folder comes first, followed by three built-in ones: the program's own folder
  // and two system folders.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], L"d:\\keep\\");
  EXPECT_EQ(folders[1], toLower(moduleFolder()) + L"\\");
  // Compares the last 8 characters only, because the folder in front of them depends on the
  // machine.
  EXPECT_EQ(folders[2].substr(folders[2].size() - 8), L"\\winsxs\\");
  EXPECT_EQ(folders[3].substr(folders[3].size() - 11), L"\\servicing\\");
  EXPECT_TRUE(Archive::isExcluded(folders, folders[2] + L"amd64_x\\a.exe"));
}

// A run folder is a real directory named with exactly 14 digits, so 13 digits, a letter, a plain
// file and a reparse point all drop out. A copy is a plain file with something before ".bin", in
// either case of letters; its spelling is kept in the result.
TEST(ArchiveListings, TakeOnlyPlainEntries) {
  const std::vector<FolderEntry> entries = {
      {L"20250101120000", FILE_ATTRIBUTE_DIRECTORY},
      {L"20250101120001", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"2025010112000", FILE_ATTRIBUTE_DIRECTORY},
      {L"2025010112000x", FILE_ATTRIBUTE_DIRECTORY},
      {L"20250101120002", FILE_ATTRIBUTE_NORMAL},
      {L"a.bin", FILE_ATTRIBUTE_NORMAL},
      {L"B.BIN", FILE_ATTRIBUTE_ARCHIVE},
      {L"link.bin", FILE_ATTRIBUTE_REPARSE_POINT},
      {L"folder.bin", FILE_ATTRIBUTE_DIRECTORY},
      {L".bin", FILE_ATTRIBUTE_NORMAL},
      {L"c.exe", FILE_ATTRIBUTE_NORMAL},
      {L"d.bin.txt", FILE_ATTRIBUTE_NORMAL},
  };
  EXPECT_EQ(runFolderNames(entries), (std::vector<std::wstring>{L"20250101120000"}));
  EXPECT_EQ(programCopyNames(entries), (std::vector<std::wstring>{L"a.bin", L"B.BIN"}));
}

// Copies are looked for directly inside run folders: "loose.bin" lies one level too high and
// "d.bin" one too low. A missing store gives an empty list instead of an error.
TEST(ArchiveListings, ListProgramCopiesOneLevelDown) {
  TempFolder temp;
  const std::wstring processes = temp.child(L"processes");
  ASSERT_TRUE(createFolders(processes + L"\\20250101120000\\deeper"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\20250101120000\\a.bin", "a"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\20250101120000\\c.txt", "c"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\20250101120000\\deeper\\d.bin", "d"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\loose.bin", "l"));
  EXPECT_EQ(listProgramCopies(processes), (std::vector<std::wstring>{processes + L"\\20250101120000\\a.bin"}));
  EXPECT_TRUE(listProgramCopies(temp.child(L"missing")).empty());
}

// The archive folder exists at the start but "processes" does not, so tests can tell whether a
// move created it.
class MoveRunFoldersTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  TempFolder temp;
  std::wstring archive = temp.child(L"archive");
  std::wstring processes = archive + L"\\processes";
  void SetUp() override { ASSERT_TRUE(createFolders(archive)); }
};

// The result counts run folders; hashes.txt is moved along but not counted. Names that merely
// resemble a run folder, with 13 digits or a letter at the end, stay where they are. A second call
// finds nothing left and returns 0, so repeating the move is harmless.
TEST_F(MoveRunFoldersTest, MovesRunFoldersAndTheOldIndex) {
  ASSERT_TRUE(createFolders(archive + L"\\20240101000000"));
  ASSERT_TRUE(writeFileBytes(archive + L"\\20240101000000\\x.bin", "x"));
  ASSERT_TRUE(createFolders(archive + L"\\2024010100000"));
  ASSERT_TRUE(createFolders(archive + L"\\2024010100000a"));
  ASSERT_TRUE(writeFileBytes(archive + L"\\hashes.txt", "old\n"));
  EXPECT_EQ(Archive::moveRunFolders(archive), 1u);
  EXPECT_EQ(readFileBytes(processes + L"\\20240101000000\\x.bin"), "x");
  EXPECT_EQ(readFileBytes(processes + L"\\hashes.txt"), "old\n");
  EXPECT_FALSE(exists(archive + L"\\hashes.txt"));
  EXPECT_TRUE(exists(archive + L"\\2024010100000"));
  EXPECT_TRUE(exists(archive + L"\\2024010100000a"));
  EXPECT_EQ(Archive::moveRunFolders(archive), 0u);
}

// When the target exists, the files join those already there and the emptied source folder
// disappears. The old index lines are appended after the new ones, so neither index is lost.
TEST_F(MoveRunFoldersTest, MergesIntoExistingFoldersAndIndex) {
  ASSERT_TRUE(createFolders(processes + L"\\20240101000000"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\20240101000000\\kept.bin", "k"));
  ASSERT_TRUE(writeFileBytes(processes + L"\\hashes.txt", "new\n"));
  ASSERT_TRUE(createFolders(archive + L"\\20240101000000"));
  ASSERT_TRUE(writeFileBytes(archive + L"\\20240101000000\\moved.bin", "m"));
  ASSERT_TRUE(writeFileBytes(archive + L"\\hashes.txt", "old\n"));
  EXPECT_EQ(Archive::moveRunFolders(archive), 1u);
  EXPECT_FALSE(exists(archive + L"\\20240101000000"));
  EXPECT_EQ(readFileBytes(processes + L"\\20240101000000\\moved.bin"), "m");
  EXPECT_EQ(readFileBytes(processes + L"\\20240101000000\\kept.bin"), "k");
  EXPECT_EQ(readFileBytes(processes + L"\\hashes.txt"), "new\nold\n");
  EXPECT_FALSE(exists(archive + L"\\hashes.txt"));
}

TEST_F(MoveRunFoldersTest, NothingToMoveCreatesNothingAndALinkedArchiveIsLeftAlone) {
  EXPECT_EQ(Archive::moveRunFolders(archive), 0u);
  EXPECT_FALSE(exists(processes));
  ASSERT_TRUE(createFolders(archive + L"\\20240101000000"));
  {
    test::LinkReporter links({archive});
    EXPECT_EQ(Archive::moveRunFolders(archive), 0u);
  }
  EXPECT_TRUE(exists(archive + L"\\20240101000000"));
}

// Each folder that receives moved files goes through the protector: first "processes", then the
// run folder inside it. The recorded order is part of the expectation.
TEST_F(MoveRunFoldersTest, InTheServiceProtectsWhatItMoves) {
  ASSERT_TRUE(createFolders(archive + L"\\20240101000000"));
  std::vector<std::wstring> protectedFolders;
  test_seams::setArchiveFolderProtector([&](HANDLE folder) {
    protectedFolders.push_back(toLower(finalPathOfHandle(folder)));
    return true;
  });
  EXPECT_EQ(moveRunFolders(archive, true), 1u);
  // The seam goes back before the check because the installed function refers to a local of this
  // test.
  test_seams::setArchiveFolderProtector(nullptr);
  EXPECT_EQ(protectedFolders, (std::vector<std::wstring>{finalPathOf(processes), finalPathOf(processes + L"\\20240101000000")}));
}

// Gives each test an enabled archive whose folder does not exist yet, and one real program file
// with its true hash. The archive folder is left for archiveProgram to create, so its absence
// afterwards proves that nothing was done.
class ArchiveProgramTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  TempFolder temp;
  std::wstring archiveFolder = temp.child(L"Archive");
  std::wstring processes = archiveFolder + L"\\processes";
  std::wstring runFolder = processes + L"\\20250101120000";
  // Must stay declared before the archive member, which is built from it. Tests look into it to
  // see which folder archiveProgram loaded.
  Archive record;
  ProgramArchive archive{record, L"20250101120000", false};
  Settings settings;
  ProcessRow row;

  void SetUp() override {
    settings.archiveEnabled = true;
    settings.archiveDirectory = archiveFolder;
    const std::wstring program = temp.child(L"programs\\dropper.exe");
    ASSERT_TRUE(createFolders(temp.child(L"programs")));
    ASSERT_TRUE(writeFileBytes(program, "MZ program"));
    row.name = L"dropper.exe";
    row.path = program;
    // Hashed from the file itself: a made-up hash would differ from what the copy turns out to
    // contain.
    row.sha256 = hashFileAtPath(program).sha256;
  }
  std::string index() { return readFileBytes(processes + L"\\hashes.txt"); }
};

// Three calls with the same content: the first copies, the second finds the recorded copy, and the
// third copies again because the file was deleted. The log count and the index show which of them
// did work.
TEST_F(ArchiveProgramTest, CopiesOncePerContentAndAgainAfterDeletion) {
  const int archived = countLines(L"Archived dropper.exe -> ");
  archiveProgram(archive, settings, row);
  std::vector<std::wstring> copies = binFiles(runFolder);
  ASSERT_EQ(copies.size(), 1u);
  const std::wstring copy = runFolder + L"\\" + copies[0];
  EXPECT_EQ(readFileBytes(copy), "MZ program");
  // Skips the 14-digit time stamp, which depends on the clock.
  EXPECT_EQ(copies[0].substr(14), L"_dropper.exe_" + row.sha256.substr(0, 12) + L".bin");
  // The index holds the path relative to "processes", so the store can be moved without rewriting
  // it.
  EXPECT_EQ(index(), toUtf8(row.sha256) + "\t20250101120000\\" + toUtf8(copies[0]) + "\n");
  EXPECT_EQ(countLines(L"Archived dropper.exe -> " + copy), 1);
  EXPECT_TRUE(exists(archiveFolder + L"\\Corvantis Archive.ico")) << "the folder got its look";

  archiveProgram(archive, settings, row);
  EXPECT_EQ(binFiles(runFolder).size(), 1u);
  EXPECT_EQ(countLines(L"Archived dropper.exe -> "), archived + 1);

  ASSERT_TRUE(DeleteFileW(copy.c_str()));
  archiveProgram(archive, settings, row);
  EXPECT_EQ(binFiles(runFolder).size(), 1u);
  const std::string lines = index();
  // The line of the deleted copy stays and a second one is appended: one file, two lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

// Without a hash there is nothing to recognise the content by, so each start yields a copy. Both
// calls may fall within the same second and must still produce different names.
TEST_F(ArchiveProgramTest, UnhashedProgramsAreCopiedEveryTimeWithoutIndex) {
  row.sha256.clear();
  archiveProgram(archive, settings, row);
  archiveProgram(archive, settings, row);
  const std::vector<std::wstring> copies = binFiles(runFolder);
  ASSERT_EQ(copies.size(), 2u);
  for (const std::wstring& name : copies) EXPECT_NE(name.find(L"_dropper.exe_"), std::wstring::npos) << name;
  EXPECT_FALSE(exists(processes + L"\\hashes.txt"));
}

// Each call has one reason to do nothing while the other settings are valid. The exclusion is
// given in upper case and without a closing backslash, so it works only after normalising.
TEST_F(ArchiveProgramTest, NothingHappensWhenOffEmptyOrExcluded) {
  settings.archiveEnabled = false;
  archiveProgram(archive, settings, row);
  settings.archiveEnabled = true;
  settings.archiveDirectory.clear();
  archiveProgram(archive, settings, row);
  settings.archiveDirectory = archiveFolder;
  settings.notArchived = {temp.child(L"PROGRAMS")};
  archiveProgram(archive, settings, row);
  EXPECT_FALSE(exists(archiveFolder));
}

// The program file is missing, so the copy fails with error 2, file not found. The hash is left
// unchanged: the last call succeeds only if the failure gave up the reservation for it.
TEST_F(ArchiveProgramTest, AFailedCopyIsLoggedAndReleased) {
  const std::wstring program = row.path;
  row.path = temp.child(L"programs\\gone.exe");
  const int failures = countLines(L"Archive: dropper.exe could not be copied to ");
  archiveProgram(archive, settings, row);
  EXPECT_EQ(countLines(L"Archive: dropper.exe could not be copied to "), failures + 1);
  EXPECT_EQ(countLines(L"(error 2)."), failures + 1);
  EXPECT_TRUE(binFiles(runFolder).empty());
  row.path = program;
  archiveProgram(archive, settings, row);
  EXPECT_EQ(binFiles(runFolder).size(), 1u) << "the next flagged start tries again";
}

TEST_F(ArchiveProgramTest, CopiesStopAtTheArchivesTotalAndTheSkipIsLoggedOnce) {
  // The first number is the archive's total in bytes, the second the percentage of the drive that
  // must stay free. One 10-byte program fits into 15, two do not.
  const ArchiveSpaceLimits previousLimits = test_seams::setArchiveSpaceLimits({15, 5, 0});
  const test_seams::DriveSpaceReader previousDrive =
      test_seams::setDriveSpaceReader([](const std::wstring&, std::uint64_t& free, std::uint64_t& total) {
        // A large, completely free drive keeps the rule about free drive space out of this test.
        free = total = 1ull << 40;
        return true;
      });
  // Drops what earlier tests left behind about the space in use; repeated at the end so that these
  // small limits do not affect later tests.
  test_seams::forgetArchiveSpace();
  archiveProgram(archive, settings, row);
  ASSERT_EQ(binFiles(runFolder).size(), 1u);
  ProcessRow other = row;
  other.name = L"other.exe";
  other.path = temp.child(L"programs\\other.exe");
  ASSERT_TRUE(writeFileBytes(other.path, "MZ another"));
  // A different content and hash, so the copy is refused for lack of space and not as a duplicate.
  other.sha256 = hashFileAtPath(other.path).sha256;
  const int skips = countLines(L"Archive: other.exe was not copied: the archive holds ");
  archiveProgram(archive, settings, other);
  archiveProgram(archive, settings, other);
  EXPECT_EQ(binFiles(runFolder).size(), 1u);
  EXPECT_EQ(countLines(L"Archive: other.exe was not copied: the archive holds "), skips + 1);
  EXPECT_EQ(countLines(L"Archive: other.exe could not be copied"), 0) << "a skip is no failure";
  // With room again the program is copied: its reservation was released.
  test_seams::setArchiveSpaceLimits({1000, 5, 0});
  archiveProgram(archive, settings, other);
  EXPECT_EQ(binFiles(runFolder).size(), 2u);
  test_seams::setArchiveSpaceLimits(previousLimits);
  test_seams::setDriveSpaceReader(previousDrive);
  test_seams::forgetArchiveSpace();
}

// Programs one user runs fill only that user's share of the archive: another user's flagged
// program is still copied.
TEST_F(ArchiveProgramTest, OneUsersProgramsNeverStopTheCopiesOfAnothers) {
  // The fourth number is one user's share: 25 bytes hold two 9-byte programs (18) but not three
  // (27).
  const ArchiveSpaceLimits previousLimits = test_seams::setArchiveSpaceLimits({40, 5, 3600000, 25});
  const test_seams::DriveSpaceReader previousDrive =
      test_seams::setDriveSpaceReader([](const std::wstring&, std::uint64_t& free, std::uint64_t& total) {
        free = total = 1ull << 40;
        return true;
      });
  // Wine runs every process as one user: the process ids stand for two users here.
  const test_seams::ArchiveOwnerReader previousOwner = test_seams::setArchiveOwnerReader([](std::uint32_t pid) {
    return pid < 200 ? std::wstring(L"S-1-5-21-1-2-3-1001") : std::wstring(L"S-1-5-21-1-2-3-1002");
  });
  test_seams::forgetArchiveSpace();
  // Gives every name its own content and therefore its own hash; otherwise the later programs
  // would count as already archived.
  const auto program = [&](const std::wstring& name, std::uint32_t pid) {
    ProcessRow made = row;
    made.name = name;
    made.pid = pid;
    made.path = temp.child(L"programs\\" + name);
    EXPECT_TRUE(writeFileBytes(made.path, "MZ " + toUtf8(name)));  // 9 bytes
    made.sha256 = hashFileAtPath(made.path).sha256;
    return made;
  };
  const int skips = countLines(L"was not copied: the copies made for user s-1-5-21-1-2-3-1001 hold 18 B and one "
                               L"user's copies are kept to 25 B.");
  // All four run as the first user. The first two are copied, the third is skipped with a log line
  // and the fourth is skipped without one.
  for (const wchar_t* name : {L"a1.exe", L"a2.exe", L"a3.exe", L"a4.exe"}) {
    archiveProgram(archive, settings, program(name, 100));
  }
  EXPECT_EQ(binFiles(runFolder).size(), 2u) << "the first user's share holds two";
  EXPECT_EQ(countLines(L"Archive: a3.exe was not copied: the copies made for user s-1-5-21-1-2-3-1001 hold 18 B and "
                       L"one user's copies are kept to 25 B."),
            skips + 1);
  // Process id 200 belongs to the second user. With this copy the programs take 27 bytes, within
  // the total of 40.
  archiveProgram(archive, settings, program(L"b1.exe", 200));
  const std::vector<std::wstring> copies = binFiles(runFolder);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                          [](const std::wstring& name) { return name.find(L"_b1.exe_") != std::wstring::npos; }),
            1);
  test_seams::setArchiveOwnerReader(previousOwner);
  test_seams::setArchiveSpaceLimits(previousLimits);
  test_seams::setDriveSpaceReader(previousDrive);
  test_seams::forgetArchiveSpace();
}

// The second folder still has the older layout, with its run folder and index at the top. They
// must be moved before the index is loaded: only then does the relative path in it lead to an
// existing file, and only then is the program recognised as archived.
TEST_F(ArchiveProgramTest, AnotherArchiveFolderMovesItsOldLayoutAndLoadsItsIndex) {
  archiveProgram(archive, settings, row);
  const std::wstring second = temp.child(L"Second");
  ASSERT_TRUE(createFolders(second + L"\\20200101000000"));
  ASSERT_TRUE(writeFileBytes(second + L"\\20200101000000\\old.bin", "MZ program"));
  ASSERT_TRUE(writeFileBytes(second + L"\\hashes.txt", toUtf8(row.sha256) + "\t20200101000000\\old.bin\n"));
  settings.archiveDirectory = second;
  archiveProgram(archive, settings, row);
  EXPECT_EQ(record.folder(), second + L"\\processes");
  EXPECT_TRUE(exists(second + L"\\processes\\20200101000000\\old.bin"));
  EXPECT_FALSE(exists(second + L"\\processes\\20250101120000")) << "the moved index already knows the content";
}

// With protection on, a store folder that cannot be protected stops the copy before a run folder
// is made. The second half lets the protector agree and expects the same program to be copied, so
// the refusal must not leave its hash reserved.
TEST_F(ArchiveProgramTest, InTheServiceStoreFoldersMustBeProtected) {
  archive.protectFolders = true;
  int calls = 0;
  test_seams::setArchiveFolderProtector([&](HANDLE) {
    ++calls;
    return false;
  });
  const int refusals = countLines(L"Archive: dropper.exe was not copied. ");
  archiveProgram(archive, settings, row);
  EXPECT_EQ(countLines(L"Archive: dropper.exe was not copied. "), refusals + 1);
  EXPECT_FALSE(exists(runFolder));
  test_seams::setArchiveFolderProtector([&](HANDLE) {
    ++calls;
    return true;
  });
  archiveProgram(archive, settings, row);
  test_seams::setArchiveFolderProtector(nullptr);
  EXPECT_EQ(binFiles(runFolder).size(), 1u);
  EXPECT_EQ(calls, 3) << "processes refused once; then processes and the run folder";
}

// Tries a link at each level of the store, first "processes" and then the run folder. The final
// call, with no links reported, has to succeed with the same hash.
TEST_F(ArchiveProgramTest, StoreFoldersThatAreLinksAreRefused) {
  ASSERT_TRUE(createFolders(processes));
  {
    test::LinkReporter links({processes});
    archiveProgram(archive, settings, row);
  }
  EXPECT_FALSE(exists(runFolder));
  {
    ASSERT_TRUE(createFolders(runFolder));
    test::LinkReporter links({runFolder});
    archiveProgram(archive, settings, row);
  }
  EXPECT_TRUE(binFiles(runFolder).empty());
  archiveProgram(archive, settings, row);
  EXPECT_EQ(binFiles(runFolder).size(), 1u) << "the refused copy left no reservation behind";
}

}  // namespace
}  // namespace corvantis
