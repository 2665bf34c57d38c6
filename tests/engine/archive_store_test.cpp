/*
 * Tests the record that maps a content hash to its archived copy and keeps it in hashes.txt. The
 * usual path is loadIndex for a folder, reserve for a hash, then storeCopy, which either records
 * the finished copy or gives the reservation up. On top of that come the limits on archive size,
 * on one user's share and on free drive space, checked against a simulated drive. The remaining
 * tests cover the helpers for copying, file names, time stamps and opening store folders. Seams
 * and the log are shared by the whole process, so tests restore the former and often count from a
 * baseline in the latter.
 */
#include "engine/archive_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/archive_space.h"
#include "engine/link_reporter.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::LinkReporter;
using test::writeFileBytes;

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring shaOf(const std::string& bytes) { return hashBuffer(bytes); }

// Has the length of a real hash but belongs to none of the files written here. Lookups still work
// with it, since they ask whether the recorded file exists and not what it contains.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// The index folder exists but has no hashes.txt, and nothing is loaded yet: each test prepares the
// disk first and then calls loadIndex.
class ArchiveStoreTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  TempFolder temp;
  std::wstring indexFolder = temp.child(L"processes");
  std::wstring indexPath = indexFolder + L"\\hashes.txt";
  Archive archive;
  void SetUp() override { ASSERT_TRUE(CreateDirectoryW(indexFolder.c_str(), nullptr)); }
};

TEST_F(ArchiveStoreTest, ReadsIndexLinesAndSkipsMalformedOnes) {
  const std::wstring outside = temp.child(L"outside.bin");
  ASSERT_TRUE(writeFileBytes(outside, "x"));
  ASSERT_TRUE(CreateDirectoryW((indexFolder + L"\\run").c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(indexFolder + L"\\run\\a.bin", "a"));
  // A valid line is 64 characters of hash, a TAB and a path, relative to the index folder or
  // complete. Of the two lines for the first hash, the later one names a file that exists.
  const std::string text = kShaA + "\trun\\old.bin\r\n" +   // CRLF accepted
                           kShaA + "\trun\\a.bin\n" +       // later line wins
                           kShaB + "\t" + toUtf8(outside) + "\n" +
                           "short\trun\\x.bin\n" +            // TAB not at 64
                           std::string(64, 'c') + "\t\n" +    // nothing after the TAB
                           std::string(64, 'd') + "run\\y.bin\n";  // no TAB
  ASSERT_TRUE(writeFileBytes(indexPath, text));
  archive.loadIndex(indexFolder, nullptr);
  EXPECT_EQ(archive.folder(), indexFolder);
  EXPECT_EQ(archive.copyOf(fromUtf8(kShaA)), indexFolder + L"\\run\\a.bin");
  EXPECT_EQ(archive.copyOf(fromUtf8(kShaB)), outside) << "a full stored path is used as it is";
  // Refused because a copy exists. The next two succeed, which shows that their malformed lines
  // left no entry.
  EXPECT_FALSE(archive.reserve(fromUtf8(kShaA)));
  EXPECT_TRUE(archive.reserve(std::wstring(64, L'c')));
  EXPECT_TRUE(archive.reserve(std::wstring(64, L'd')));
  EXPECT_EQ(readFileBytes(indexPath), text) << "reading never rewrites the index";
}

// Folder names are compared without regard to case. A reload would have dropped the open
// reservation, so the second reserve tells the two behaviours apart: refused for the same folder,
// granted after changing to another one.
TEST_F(ArchiveStoreTest, LoadsEachFolderOnceAndReplacesTheIndexForAnother) {
  ASSERT_TRUE(writeFileBytes(indexPath, kShaA + "\tgone.bin\n"));
  archive.loadIndex(indexFolder, nullptr);
  EXPECT_TRUE(archive.reserve(fromUtf8(kShaA))) << "the recorded copy is gone";
  archive.loadIndex(toLower(indexFolder), nullptr);
  EXPECT_FALSE(archive.reserve(fromUtf8(kShaA))) << "same folder in other case: not loaded again, reservation stays";
  const std::wstring other = temp.child(L"files");
  ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
  archive.loadIndex(other, nullptr);
  EXPECT_EQ(archive.folder(), other);
  EXPECT_TRUE(archive.reserve(fromUtf8(kShaA))) << "another folder starts from its own index";
}

// Without an index, the listed files are hashed and a new one is written. Of two files with the
// same content the first is kept, a listed file that does not exist is passed over, and a copy
// outside the index folder is stored with its full path.
TEST_F(ArchiveStoreTest, RebuildsAMissingIndexFromTheCopies) {
  const std::wstring run = indexFolder + L"\\20250101000000";
  ASSERT_TRUE(CreateDirectoryW(run.c_str(), nullptr));
  const std::wstring one = run + L"\\one.bin", twin = run + L"\\twin.bin", outside = temp.child(L"far.bin");
  ASSERT_TRUE(writeFileBytes(one, "same"));
  ASSERT_TRUE(writeFileBytes(twin, "same"));
  ASSERT_TRUE(writeFileBytes(outside, "far"));
  archive.loadIndex(indexFolder, [&] { return std::vector<std::wstring>{one, twin, temp.child(L"missing.bin"), outside}; });
  const std::string expected = toUtf8(shaOf("same")) + "\t20250101000000\\one.bin\n" + toUtf8(shaOf("far")) + "\t" +
                               toUtf8(outside) + "\n";
  EXPECT_EQ(readFileBytes(indexPath), expected);
  EXPECT_EQ(archive.copyOf(shaOf("same")), one);
  EXPECT_EQ(archive.copyOf(shaOf("far")), outside);
}

// Rebuilding needs the lister; without one, no empty hashes.txt is created either.
TEST_F(ArchiveStoreTest, WithoutListerAMissingIndexStaysEmptyAndUnwritten) {
  archive.loadIndex(indexFolder, nullptr);
  EXPECT_FALSE(exists(indexPath));
  EXPECT_TRUE(archive.reserve(fromUtf8(kShaA)));
}

TEST_F(ArchiveStoreTest, AnIndexInUseIsNeitherRebuiltNorTruncated) {
  const std::string text = kShaA + "\tkeep.bin\n";
  ASSERT_TRUE(writeFileBytes(indexPath, text));
  bool listed = false;
  {
    // Share mode 0 makes other attempts to open the file fail while this handle lives. Such a
    // failure must not be taken for a missing index, or the rebuild would overwrite good entries.
    Handle locked(CreateFileW(indexPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    archive.loadIndex(indexFolder, [&] {
      listed = true;
      return std::vector<std::wstring>{};
    });
  }
  EXPECT_FALSE(listed);
  EXPECT_EQ(readFileBytes(indexPath), text);
}

// A link at the index path is treated neither as an index to read nor as a missing one to rebuild.
// The lister therefore stays uncalled and the text behind the link keeps its bytes.
TEST_F(ArchiveStoreTest, AnIndexThatIsALinkIsNotReadNorWrittenThrough) {
  const std::string text = kShaA + "\tkeep.bin\n";
  ASSERT_TRUE(writeFileBytes(indexPath, text));
  LinkReporter links({indexPath});
  bool listed = false;
  archive.loadIndex(indexFolder, [&] {
    listed = true;
    return std::vector<std::wstring>{};
  });
  EXPECT_FALSE(listed);
  EXPECT_TRUE(archive.reserve(fromUtf8(kShaA))) << "nothing was read from the link";
  archive.appendIndex(fromUtf8(kShaA), indexFolder + L"\\new.bin");
  EXPECT_EQ(readFileBytes(indexPath), text) << "nothing was appended through the link";
}

// Takes one hash through its states: free, reserved, released, recorded, and free again once its
// copy is deleted. An empty hash cannot be reserved at all.
TEST_F(ArchiveStoreTest, ReservationsAndRecordedCopies) {
  archive.loadIndex(indexFolder, nullptr);
  const std::wstring sha = fromUtf8(kShaA);
  EXPECT_FALSE(archive.reserve(L""));
  EXPECT_TRUE(archive.reserve(sha));
  EXPECT_FALSE(archive.reserve(sha));
  archive.release(sha);
  EXPECT_TRUE(archive.reserve(sha));

  const std::wstring copy = indexFolder + L"\\run\\a.bin";
  ASSERT_TRUE(CreateDirectoryW((indexFolder + L"\\run").c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(copy, "a"));
  // Turns the reservation into a recorded copy. From here on, reserve is refused because the file
  // exists.
  archive.appendIndex(sha, copy);
  EXPECT_EQ(readFileBytes(indexPath), kShaA + "\trun\\a.bin\n");
  EXPECT_EQ(archive.copyOf(sha), copy);
  EXPECT_FALSE(archive.reserve(sha));
  archive.release(sha);
  EXPECT_EQ(archive.copyOf(sha), copy) << "release leaves a recorded copy alone";

  // The record is checked against the disk on each lookup, so a deleted copy opens the hash for a
  // new reservation without an explicit release.
  ASSERT_TRUE(DeleteFileW(copy.c_str()));
  EXPECT_EQ(archive.copyOf(sha), L"");
  EXPECT_TRUE(archive.reserve(sha));
  const std::wstring outside = temp.child(L"elsewhere.bin");
  ASSERT_TRUE(writeFileBytes(outside, "a"));
  archive.appendIndex(sha, outside);
  // The index only grows: the outdated line stays, and the newer one below it counts.
  EXPECT_EQ(readFileBytes(indexPath), kShaA + "\trun\\a.bin\n" + kShaA + "\t" + toUtf8(outside) + "\n");
  EXPECT_EQ(archive.copyOf(sha), outside);
  // Relative paths are joined to the loaded folder; a network path is already complete and stays
  // unchanged.
  EXPECT_EQ(archive.resolve(L"x\\y.bin"), indexFolder + L"\\x\\y.bin");
  EXPECT_EQ(archive.resolve(L"\\\\server\\share\\y.bin"), L"\\\\server\\share\\y.bin");
}

// Checking and marking a hash must be one step. If they were separate, two threads could both find
// it free and copy the same content twice.
TEST_F(ArchiveStoreTest, OnlyOneOfManyThreadsReservesAContent) {
  archive.loadIndex(indexFolder, nullptr);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (archive.reserve(fromUtf8(kShaB))) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

// The copy is hashed as it is stored, and the index line is written with the path relative to the
// index folder.
TEST_F(ArchiveStoreTest, StoreCopyRecordsVerifiedCopies) {
  archive.loadIndex(indexFolder, nullptr);
  const std::wstring source = temp.child(L"source.exe");
  ASSERT_TRUE(writeFileBytes(source, "program"));
  const std::wstring sha = shaOf("program");
  ASSERT_TRUE(archive.reserve(sha));
  const std::wstring destination = indexFolder + L"\\copy.bin";
  EXPECT_EQ(archive.storeCopy(sha, source, destination, L""), destination);
  EXPECT_EQ(readFileBytes(destination), "program");
  EXPECT_EQ(archive.copyOf(sha), destination);
  EXPECT_EQ(readFileBytes(indexPath), toUtf8(sha) + "\tcopy.bin\n");
}

TEST_F(ArchiveStoreTest, StoreCopyFailureReleasesAndReportsTheError) {
  archive.loadIndex(indexFolder, nullptr);
  const std::wstring sha = fromUtf8(kShaA);
  ASSERT_TRUE(archive.reserve(sha));
  // Cleared first, so that the error read afterwards must come from storeCopy. It has to survive
  // the release of the reservation, because callers report it.
  SetLastError(0);
  EXPECT_EQ(archive.storeCopy(sha, temp.child(L"missing.exe"), indexFolder + L"\\x.bin", L""), L"");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(archive.reserve(sha)) << "the reservation was released";
  EXPECT_FALSE(exists(indexPath));
}

// Covers a program that changes between being hashed and being copied. The bytes actually stored
// decide which hash the copy is filed under, and the reservation made for the outdated hash is
// given up in both cases.
TEST_F(ArchiveStoreTest, StoreCopyOfAChangedFileUsesWhatWasStored) {
  archive.loadIndex(indexFolder, nullptr);
  const std::wstring source = temp.child(L"source.exe");
  ASSERT_TRUE(writeFileBytes(source, "new content"));
  const std::wstring stale = fromUtf8(kShaA);
  const std::wstring actual = shaOf("new content");

  // The new content is not archived yet: it is filed under its own hash.
  ASSERT_TRUE(archive.reserve(stale));
  const std::wstring first = indexFolder + L"\\first.bin";
  EXPECT_EQ(archive.storeCopy(stale, source, first, L""), first);
  EXPECT_EQ(archive.copyOf(actual), first);
  EXPECT_TRUE(archive.reserve(stale)) << "the stale hash was released";
  // The check above took a reservation of its own, which has to go before the second round can
  // reserve.
  archive.release(stale);

  // Now it is: the second copy is deleted and the existing one answered.
  ASSERT_TRUE(archive.reserve(stale));
  const std::wstring second = indexFolder + L"\\second.bin";
  // Plants an error that must be gone afterwards: finding the content already archived counts as
  // success.
  SetLastError(5);
  EXPECT_EQ(archive.storeCopy(stale, source, second, L""), first);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(archive.reserve(stale));
}

// The store with a small archive limit and a drive of the test's own.
class ArchiveSpaceTest : public ArchiveStoreTest {
 protected:
  void SetUp() override {
    // The base class creates the index folder, which has to exist before loadIndex is called
    // below.
    ArchiveStoreTest::SetUp();
    previousLimits = test_seams::setArchiveSpaceLimits({1000, 5, 0});
    // Reads the members at each call, so a test can change the drive halfway through. Since it
    // holds a pointer to the fixture, TearDown must remove it.
    previousDrive = test_seams::setDriveSpaceReader([this](const std::wstring&, std::uint64_t& free, std::uint64_t& total) {
      free = driveFree;
      total = driveTotal;
      return true;
    });
    test_seams::forgetArchiveSpace();
    archive.loadIndex(indexFolder, nullptr);
  }
  void TearDown() override {
    test_seams::setArchiveSpaceLimits(previousLimits);
    test_seams::setDriveSpaceReader(previousDrive);
    test_seams::forgetArchiveSpace();
  }
  // Stores a new content of 400 bytes as <tag>.bin in the owner's share; the copy's path, or empty.
  std::wstring store(wchar_t tag, const std::wstring& owner = L"") {
    const std::wstring source = temp.child(std::wstring(L"source-") + tag + L".exe");
    // 400 bytes of the tag character: every tag gives a different content and hash but the same
    // size.
    const std::string bytes(400, static_cast<char>(tag));
    EXPECT_TRUE(writeFileBytes(source, bytes));
    const std::wstring sha = shaOf(bytes);
    EXPECT_TRUE(archive.reserve(sha));
    // Plants an error, so that a 0 read after a skip shows storeCopy cleared it and did not merely
    // leave it alone.
    SetLastError(ERROR_ACCESS_DENIED);
    return archive.storeCopy(sha, source, indexFolder + L"\\" + tag + L".bin", owner);
  }
  static int linesWith(const std::wstring& text) {
    int count = 0;
    for (const LogLine& line : Log::instance().snapshot()) count += line.text.find(text) != std::wstring::npos;
    return count;
  }

  // With the whole drive free, the drive rule stays out of the way unless a test lowers this
  // value.
  std::uint64_t driveFree = 1000000;
  std::uint64_t driveTotal = 1000000;
  ArchiveSpaceLimits previousLimits;
  test_seams::DriveSpaceReader previousDrive;
};

TEST_F(ArchiveSpaceTest, CopiesStopAtTheTotalAndTheSkipsAreLoggedOnce) {
  EXPECT_NE(store(L'a'), L"");
  EXPECT_NE(store(L'b'), L"");
  const int skipLines = linesWith(L"was not copied: the archive holds ");
  EXPECT_EQ(store(L'c'), L"");
  EXPECT_EQ(GetLastError(), 0u) << "a skip is no failure to report";
  EXPECT_FALSE(exists(indexFolder + L"\\c.bin"));
  EXPECT_TRUE(archive.reserve(shaOf(std::string(400, 'c')))) << "the reservation was released";
  archive.release(shaOf(std::string(400, 'c')));
  // The index counts as well: two copies of 400 bytes and two lines of 71 (64 for the hash, a TAB,
  // 5 for the name, a newline) make 942. Another 400 would exceed 1000.
  EXPECT_EQ(linesWith(L"Archive: c.bin was not copied: the archive holds 942 B and keeps at most 1000 B. Further copies "
                      L"are skipped, without a line each, until there is room."),
            1);
  EXPECT_EQ(store(L'd'), L"");
  EXPECT_EQ(linesWith(L"was not copied: the archive holds "), skipLines + 1) << "one line for the run of skips";
  // The user removes a copy: the next one fits again, and the run of skips is told.
  ASSERT_TRUE(DeleteFileW((indexFolder + L"\\a.bin").c_str()));
  // Without a.bin the archive holds 400 + 142 = 542 bytes, so 400 more fit. The two skips reported
  // next are c and d.
  EXPECT_NE(store(L'e'), L"");
  EXPECT_EQ(linesWith(L"Archive: copies are made again; 2 were skipped while there was no room."), 1);
}

// Beside the total each user has a share: one user's copies stop at it while another's go on, and
// the copies whose user is not known share one share. Removed copies make room in every share.
TEST_F(ArchiveSpaceTest, EachUserHasAShareBesideTheTotal) {
  // A total of 2300 and a share of 900 per user: two copies of 400 fit into a share, a third does
  // not. A share counts the copies alone, without index lines, so the message says 800.
  test_seams::setArchiveSpaceLimits({2300, 5, 0, 900});
  const std::wstring userA = L"s-1-5-21-1-2-3-1001", userB = L"s-1-5-21-1-2-3-1002";
  EXPECT_NE(store(L'a', userA), L"");
  EXPECT_NE(store(L'b', userA), L"");
  EXPECT_EQ(store(L'c', userA), L"");
  EXPECT_EQ(GetLastError(), 0u) << "a skip is no failure to report";
  EXPECT_EQ(linesWith(L"Archive: c.bin was not copied: the copies made for user s-1-5-21-1-2-3-1001 hold 800 B and "
                      L"one user's copies are kept to 900 B. Further copies are skipped"),
            1);
  EXPECT_NE(store(L'd', userB), L"") << "another user's copy is made";
  EXPECT_NE(store(L'e'), L"");
  EXPECT_NE(store(L'f', userB), L"");
  EXPECT_EQ(store(L'g', userA), L"");
  EXPECT_EQ(linesWith(L"was not copied: the copies made for user s-1-5-21-1-2-3-1001"), 1) << "one line for A's run";
  // Every share has room, but the total has not.
  EXPECT_EQ(store(L'h'), L"");
  EXPECT_EQ(linesWith(L"Archive: h.bin was not copied: the archive holds "), 1);

  // The copies are removed: the next measurement makes room in every share.
  const int madeAgain = linesWith(L"Archive: copies are made again; 2 were skipped while there was no room.");
  for (const wchar_t* name : {L"a.bin", L"b.bin", L"d.bin", L"e.bin", L"f.bin"}) {
    ASSERT_TRUE(DeleteFileW((indexFolder + L"\\" + name).c_str())) << toUtf8(name);
  }
  EXPECT_NE(store(L'i', userA), L"");
  EXPECT_EQ(linesWith(L"Archive: copies are made again; 2 were skipped while there was no room."), madeAgain + 1);
}

// The limit itself is allowed: 50400 - 400 leaves exactly 50000. One byte less leaves 49999, and
// the copy is skipped without an error.
TEST_F(ArchiveSpaceTest, ACopyNeverLeavesTheDriveWithLessThanItsShareFree) {
  driveFree = 50400;
  driveTotal = 1000000;  // 5% is 50000
  EXPECT_NE(store(L'a'), L"") << "exactly 5% is left";
  driveFree = 50399;
  EXPECT_EQ(store(L'b'), L"");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(linesWith(L"Archive: b.bin was not copied: its drive would have less than 5% free."), 1);
  EXPECT_FALSE(exists(indexFolder + L"\\b.bin"));
}

TEST(CopyFileHashed, NeverReplacesAnExistingDestination) {
  TempFolder temp;
  const std::wstring source = temp.child(L"a.exe"), destination = temp.child(L"b.bin");
  // The 17 bytes beyond 3 MiB leave a partial last piece for a copy made block by block.
  ASSERT_TRUE(writeFileBytes(source, std::string(3 * 1048576 + 17, 'z')));
  std::wstring sha;
  ASSERT_TRUE(copyFileHashed(source, destination, sha));
  EXPECT_EQ(sha, hashFileAtPath(source).sha256);
  WIN32_FILE_ATTRIBUTE_DATA a{}, b{};
  ASSERT_TRUE(GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &a));
  ASSERT_TRUE(GetFileAttributesExW(destination.c_str(), GetFileExInfoStandard, &b));
  // The copy keeps the source's last write time.
  EXPECT_EQ(CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime), 0);

  // A destination that exists must survive with its content, and the caller learns the reason from
  // the error code.
  ASSERT_TRUE(writeFileBytes(destination, "keep me"));
  std::wstring other;
  EXPECT_FALSE(copyFileHashed(source, destination, other));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(readFileBytes(destination), "keep me");
}

// The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (2).gz". A leading
// dot does not start an extension, which is why ".profile" gets the number at its end.
TEST(UniqueFileName, CountsUpBeforeTheExtension) {
  TempFolder temp;
  const std::wstring folder = temp.path();
  struct Case {
    const wchar_t* name;
    const wchar_t* second;
  } cases[] = {{L"a.txt", L"a (2).txt"}, {L".profile", L".profile (2)"}, {L"archive.tar.gz", L"archive.tar (2).gz"},
               {L"plain", L"plain (2)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueFileName(folder, c.name), folder + L"\\" + c.name);
    ASSERT_TRUE(writeFileBytes(folder + L"\\" + c.name, "x"));
    EXPECT_EQ(uniqueFileName(folder, c.name), folder + L"\\" + c.second);
  }
  // With (2) taken as well, the count goes on to the first free number.
  ASSERT_TRUE(writeFileBytes(folder + L"\\a (2).txt", "x"));
  EXPECT_EQ(uniqueFileName(folder, L"a.txt"), folder + L"\\a (3).txt");
}

// Names are kept to 200 characters. A short extension survives the cut: 196 plus ".exe" is 200.
// The extension of 20 characters, dot included, is given up and the name is simply cut.
TEST(SafeFileName, MakesAnyTextAFileName) {
  const std::wstring longName = std::wstring(250, L'n') + L".exe";
  EXPECT_EQ(safeFileName(longName), std::wstring(196, L'n') + L".exe");
  const std::wstring longExtension = std::wstring(230, L'n') + L"." + std::wstring(19, L'e');
  EXPECT_EQ(safeFileName(longExtension), std::wstring(200, L'n'));
  // Separators, reserved and control characters each become one underscore. Closing dots and
  // spaces are removed, and a text with nothing left becomes "unknown". The control character case
  // states its length because it contains a NUL, at which the string would otherwise end.
  struct Case {
    std::wstring text;
    std::wstring expected;
  } cases[] = {
      {L"c:\\x\\y.exe", L"c__x_y.exe"},
      {L"a\"b/c:d*e?f<g>h|i", L"a_b_c_d_e_f_g_h_i"},
      {std::wstring(L"tab\there\x01\0x", 11), L"tab_here__x"},
      {L"name. . ", L"name"},
      {L". . .", L"unknown"},
      {L"", L"unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.text), c.expected) << c.text;
}

TEST(FileTimeStamp, WritesLocalTimeInFourteenDigits) {
  SYSTEMTIME local{2024, 2, 0, 29, 23, 59, 58, 0};
  FILETIME localTime{}, utc{};
  ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
  // The expected digits are local time, so the UTC input is derived from them with the machine's
  // own offset.
  ASSERT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
  EXPECT_EQ(fileTimeStamp(utc), L"20240229235958");
}

// Opening creates missing folders, refuses a link and calls the protector only when the second
// argument is true. The same pinned object is reused throughout, so each failure must also let go
// of the folder held from the call before.
TEST(StoreFolders, RefuseLinksAndProtectInTheService) {
  test::ScopedDataDir data;
  TempFolder temp;
  const std::wstring folder = temp.child(L"archive\\processes");
  int protectCalls = 0;
  bool protectAnswer = true;
  // Answers with the current value of protectAnswer, which lets the test switch from success to
  // failure without installing another function.
  test_seams::setArchiveFolderProtector([&](HANDLE) {
    ++protectCalls;
    return protectAnswer;
  });
  PinnedFolder pinned;
  std::wstring reason;
  EXPECT_TRUE(openStoreFolder(folder, false, pinned, reason)) << reason;
  EXPECT_TRUE(exists(folder)) << "created with its parents";
  EXPECT_EQ(protectCalls, 0);
  EXPECT_TRUE(openStoreFolder(folder, true, pinned, reason)) << reason;
  EXPECT_EQ(protectCalls, 1);
  protectAnswer = false;
  EXPECT_FALSE(openStoreFolder(folder, true, pinned, reason));
  // A refused folder must not stay open, or a caller could go on writing into it.
  EXPECT_FALSE(pinned.isOpen());
  EXPECT_NE(reason.find(L"SYSTEM and Administrators"), std::wstring::npos) << reason;
  test_seams::setArchiveFolderProtector(nullptr);

  {
    LinkReporter links({folder});
    EXPECT_FALSE(openStoreFolder(folder, false, pinned, reason));
    EXPECT_NE(reason.find(L"does not follow it"), std::wstring::npos) << reason;
    EXPECT_TRUE(isReparsePointAt(folder));
  }
  EXPECT_FALSE(isReparsePointAt(folder));
  EXPECT_FALSE(isReparsePointAt(temp.child(L"missing")));
}

}  // namespace
}  // namespace corvantis
