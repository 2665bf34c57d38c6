/*
 * Tests the change-journal reader in three layers: the parser for one raw buffer, the extension
 * filter, and a volume reader run against a fake device. In the reader tests, records are appended
 * to the fake journal, read() runs the reader over them, and the callback collects the resulting
 * changes. Position, cached folder names, held old names, pending records and the last error live
 * in the volume and carry over from one read to the next, so the order of appends and reads within
 * a test matters. Several tests also count log lines, which show whether a repeated failure stays
 * quiet.
 */
#include "files/usn_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "fake_journal_device.h"

namespace corvantis {
namespace {

using namespace test;  // the fake device and its record builders

// Builds what the parser expects: the 8-byte next USN, then the records back to back. No padding
// is added here, so each record must already have the length that its own header states.
std::vector<unsigned char> bufferOf(std::int64_t next, const std::vector<std::vector<unsigned char>>& records) {
  std::vector<unsigned char> bytes(8);
  std::memcpy(bytes.data(), &next, 8);
  for (const auto& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

// The version 3 record and the one with a bad name are stepped over by their record length instead
// of ending the parse. Finding d.exe behind both of them proves that.
TEST(JournalBufferTest, TakesVersionTwoRecordsAndPassesOverOthers) {
  RecordFields file{100, 5, kClose, L"a.exe", 1000};
  auto v2 = test::recordV2(file, 64);
  auto v3 = test::recordV3(RecordFields{101, 5, kClose, L"b.exe", 1000}, 200);
  auto badName = test::recordV2(RecordFields{102, 5, kClose, L"c.exe", 1000}, 300);
  USN_RECORD header;
  std::memcpy(&header, badName.data(), sizeof header);
  // The name c.exe takes 10 bytes, so 200 reaches well beyond the record while the record length
  // itself stays valid. Only the name is bad, which is why the parser can still find the next
  // record.
  header.FileNameLength = 200;  // runs past the record
  std::memcpy(badName.data(), &header, offsetof(USN_RECORD, FileName));
  auto last = test::recordV2(RecordFields{103, 5, kClose, L"d.exe", 1000}, 400);

  auto bytes = bufferOf(500, {v2, v3, badName, last});
  JournalBuffer buffer = parseJournalBuffer(bytes.data(), bytes.size(), 0, 0);
  EXPECT_EQ(buffer.next, 500);
  // This is the number from the buffer header, not the USN of the first record, which is 64 here.
  EXPECT_EQ(buffer.firstUsn, 500);
  EXPECT_FALSE(buffer.stopReached);
  EXPECT_FALSE(buffer.tooNew);
  ASSERT_EQ(buffer.records.size(), 2u);
  EXPECT_EQ(buffer.records[0].usn, 64);
  EXPECT_EQ(buffer.records[0].fileRef, 100u);
  EXPECT_EQ(buffer.records[0].parentRef, 5u);
  EXPECT_EQ(buffer.records[0].reason, kClose);
  EXPECT_EQ(buffer.records[0].timeStamp, 1000);
  EXPECT_EQ(buffer.records[0].name, L"a.exe");
  EXPECT_EQ(buffer.records[1].name, L"d.exe");
}

TEST(JournalBufferTest, StopsAtStopUsnTooNewRecordOrBadLength) {
  auto first = test::recordV2(RecordFields{1, 5, kClose, L"1.exe", 100}, 64);
  auto second = test::recordV2(RecordFields{2, 5, kClose, L"2.exe", 900}, 200);
  auto third = test::recordV2(RecordFields{3, 5, kClose, L"3.exe", 100}, 300);
  // A zero stopUsn or timeLimit means no limit. When a limit ends the parse, next is the USN of
  // the first record not taken, so a later read can begin exactly there. With stop 150, the record
  // at 64 is taken and the one at 200 is the first at or past the stop, giving next 200. With time
  // limit 500, the second record (time 900) ends the parse, and the third stays behind too
  // although its time is only 100, which keeps the records in order.
  struct Case {
    const char* name;
    std::int64_t stopUsn;
    std::uint64_t timeLimit;
    std::size_t records;
    std::int64_t next;
    bool stopReached;
    bool tooNew;
  } cases[] = {
      {"no limits", 0, 0, 3, 999, false, false},
      {"stop at second", 200, 0, 1, 200, true, false},
      {"stop between", 150, 0, 1, 200, true, false},
      {"second too new", 0, 500, 1, 200, false, true},
      {"time limit equal is not too new", 0, 900, 3, 999, false, false},
  };
  auto bytes = bufferOf(999, {first, second, third});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalBuffer buffer = parseJournalBuffer(bytes.data(), bytes.size(), c.stopUsn, c.timeLimit);
    EXPECT_EQ(buffer.records.size(), c.records);
    EXPECT_EQ(buffer.next, c.next);
    EXPECT_EQ(buffer.stopReached, c.stopReached);
    EXPECT_EQ(buffer.tooNew, c.tooNew);
    // The header's value survives even where next was moved back to 200, so a caller can still
    // tell where the whole buffer ended.
    EXPECT_EQ(buffer.firstUsn, 999);
  }

  // A length that runs past the buffer ends the parsing; the next USN still comes from the header.
  auto broken = second;
  // The record length is the first four bytes of a record. With it broken, the start of the third
  // record can't be found, so only the first record comes out.
  DWORD huge = 100000;
  std::memcpy(broken.data(), &huge, 4);
  auto bad = bufferOf(999, {first, broken, third});
  JournalBuffer buffer = parseJournalBuffer(bad.data(), bad.size(), 0, 0);
  EXPECT_EQ(buffer.records.size(), 1u);
  EXPECT_EQ(buffer.next, 999);
}

// Recording switched off wins over everything, even over the all-extensions switch. With all
// extensions on, a name without a dot passes as well. Otherwise the part from the last dot is
// compared without regard to case: lib.tar.dll counts as .dll, while plain "exe" has no extension
// at all.
TEST(ExtensionTest, FollowsRecordingAllExtensionsAndTheList) {
  const std::set<std::wstring> watched{L".exe", L".dll"};
  struct Case {
    bool recording;
    bool all;
    const wchar_t* name;
    bool wanted;
  } cases[] = {
      {true, false, L"setup.exe", true},   {true, false, L"SETUP.EXE", true},
      {true, false, L"lib.tar.dll", true}, {true, false, L"notes.txt", false},
      {true, false, L"Makefile", false},   {true, false, L"exe", false},
      {true, true, L"notes.txt", true},    {true, true, L"Makefile", true},
      {false, true, L"setup.exe", false},  {false, false, L"setup.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.recording << c.all << std::string(c.name, c.name + wcslen(c.name)));
    EXPECT_EQ(extensionWanted(c.recording, c.all, watched, c.name), c.wanted);
  }
}

// A volume C with a folder "C:\Work" (reference 20) and a reader of it whose changes are collected.
class VolumeReaderTest : public testing::Test {
 protected:
  // The log is one shared instance, so lines left by an earlier test would spoil the counts made
  // here.
  void SetUp() override {
    Log::instance().clear();
    device.volume(L'C').finalPaths[20] = L"C:\\Work";
    open();
  }

  // Reading starts at the journal's present end, so just the records a test appends afterwards are
  // seen. Serial and journal id are copied from the device; a test that later changes them on the
  // device side makes the reader meet a different volume or journal.
  void open() {
    DWORD error = 0;
    volume.letter = L'C';
    volume.handle = device.openVolume(L'C', error);
    volume.serial = device.volume(L'C').serial;
    volume.journalId = device.volume(L'C').journal.usnJournalId;
    volume.position = device.volume(L'C').journal.nextUsn;
  }

  // The returned pair is {0, 0} when no record was too new. Otherwise its first number is the USN
  // of the record that stopped the read. The live flag selects polling, which also reports files
  // that are still open.
  std::pair<std::int64_t, std::int64_t> read(bool live, std::int64_t stopUsn = 0, std::uint64_t timeLimit = 0) {
    return reader.readRecords(volume, stopUsn, timeLimit, live, [this](JournalChange change) {
      changes.push_back(std::move(change));
    });
  }

  // Returns the USN of the new record, usable as a stop point. The time is fixed at 5000, so a
  // time limit in a test has to be chosen around that value.
  std::int64_t add(std::uint64_t ref, std::uint64_t parent, DWORD reason, const std::wstring& name,
                   DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
    return device.append(L'C', RecordFields{ref, parent, reason, name, 5000, attributes});
  }

  FakeJournalDevice device;
  std::set<std::wstring> watched{L".exe"};
  bool recording = true;
  // Device is declared earlier, so it exists when the reader is built. The filter looks at
  // recording and watched on each call, which lets a test switch recording off after construction.
  // The null argument means there is no stop event.
  JournalVolumeReader reader{device, nullptr,
                             [this](const std::wstring& name) { return extensionWanted(recording, false, watched, name); }};
  JournalVolume volume;
  // Not emptied by read(), so the expected sizes are totals over all reads of a test so far.
  std::vector<JournalChange> changes;
};

// Eight records give three changes. The three records of root.exe count once, at the close, and
// creation outranks the extension in the same reason mask. The text file isn't watched, and a
// close with nothing but changed attributes is no change of content.
TEST_F(VolumeReaderTest, CatchUpCountsOnlyClosingRecordsWithTheirKind) {
  add(100, test::kRootRef, kCreate, L"root.exe");
  add(100, test::kRootRef, kCreate | kExtend, L"root.exe");
  add(100, test::kRootRef, kCreate | kExtend | kClose, L"root.exe");
  add(101, 20, kExtend, L"old.exe");
  add(101, 20, kExtend | kClose, L"old.exe");
  add(102, 20, kExtend | kClose, L"notes.txt");
  add(103, 20, kDelete | kClose, L"gone.exe");
  add(104, 20, USN_REASON_BASIC_INFO_CHANGE | kClose, L"touched.exe");
  const std::int64_t end = device.volume(L'C').journal.nextUsn;

  auto result = read(false);
  EXPECT_EQ(result, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(volume.position, end);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, JournalChangeKind::Created);
  EXPECT_EQ(changes[0].path, L"C:\\root.exe");  // the root is named "C:" and a backslash put between
  EXPECT_EQ(changes[0].time, 5000u);
  EXPECT_EQ(changes[1].kind, JournalChangeKind::Written);
  EXPECT_EQ(changes[1].path, L"C:\\Work\\old.exe");
  EXPECT_EQ(changes[2].kind, JournalChangeKind::Deleted);
  EXPECT_TRUE(changes[2].oldPath.empty());
}

// In live mode a file that stays open for long must not go unnoticed, so its writes are reported
// before the close. The price is that new.exe is reported twice, and a receiver has to cope with
// that. A record that already carries the delete reason without a close, like dying.exe, gives
// nothing yet.
TEST_F(VolumeReaderTest, PollingHandsOverWritesToOpenFiles) {
  add(100, 20, kCreate | kExtend, L"new.exe");
  add(101, 20, USN_REASON_DATA_OVERWRITE, L"open.exe");
  add(102, 20, kExtend | kDelete, L"dying.exe");
  add(100, 20, kCreate | kExtend | kClose, L"new.exe");
  read(true);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, JournalChangeKind::Created);
  EXPECT_EQ(changes[1].kind, JournalChangeKind::Written);
  EXPECT_EQ(changes[1].path, L"C:\\Work\\open.exe");
  EXPECT_EQ(changes[2].kind, JournalChangeKind::Created);  // the close comes again
}

// The old name arrives in a record of its own and is held by file reference until the closing
// record. A rename is reported if either name is watched: setup.exe becoming setup.txt still
// counts, because a watched program vanished under its old name.
TEST_F(VolumeReaderTest, RenamesCarryTheOldPathOnlyWhenItWasWanted) {
  add(100, 20, kOldName, L"report.tmp");
  add(100, 20, kNewName, L"report.exe");
  add(100, 20, kNewName | kClose, L"report.exe");
  add(101, 20, kOldName, L"setup.exe");
  add(101, 20, kNewName, L"setup.txt");
  add(101, 20, kNewName | kClose, L"setup.txt");
  read(false);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, JournalChangeKind::Renamed);
  EXPECT_EQ(changes[0].path, L"C:\\Work\\report.exe");
  EXPECT_TRUE(changes[0].oldPath.empty());
  EXPECT_EQ(changes[1].kind, JournalChangeKind::Renamed);
  EXPECT_EQ(changes[1].path, L"C:\\Work\\setup.txt");
  EXPECT_EQ(changes[1].oldPath, L"C:\\Work\\setup.exe");
  // The held names are used up by their renames; one left behind could be attached to a later
  // rename of the same file.
  EXPECT_TRUE(volume.oldNames.empty());
}

// The device can't name folders 30 and 31, so the path is put together from their directory
// records: 40 lies in 31 (Inner), that in 30 (Temp), and that in 20, which the device does know.
// The later deletion of Inner must not spoil the path of drop.exe.
TEST_F(VolumeReaderTest, DeletedFolderIsNamedFromTheJournalsDirectoryRecords) {
  add(30, 20, kCreate | kClose, L"Temp", FILE_ATTRIBUTE_DIRECTORY);
  add(31, 30, kCreate | kClose, L"Inner", FILE_ATTRIBUTE_DIRECTORY);
  add(40, 31, kDelete | kClose, L"drop.exe");
  add(31, 30, kDelete | kClose, L"Inner", FILE_ATTRIBUTE_DIRECTORY);
  read(false);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, JournalChangeKind::Deleted);
  EXPECT_EQ(changes[0].path, L"C:\\Work\\Temp\\Inner\\drop.exe");
}

// The first read leaves the path of folder 50 in the cache. The folder's own rename record must
// drop it, or the second change would still be given the Old path.
TEST_F(VolumeReaderTest, RenamedFolderGivesTheNewPathToLaterChanges) {
  device.volume(L'C').finalPaths[50] = L"C:\\Work\\Old";
  add(51, 50, kExtend | kClose, L"a.exe");
  read(false);
  device.volume(L'C').finalPaths[50] = L"C:\\Work\\New";
  add(50, 20, kNewName | kClose, L"New", FILE_ATTRIBUTE_DIRECTORY);
  add(51, 50, kExtend | kClose, L"a.exe");
  read(false);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, L"C:\\Work\\Old\\a.exe");
  EXPECT_EQ(changes[1].path, L"C:\\Work\\New\\a.exe");
}

TEST_F(VolumeReaderTest, UnnamedFolderGetsOneMoreBatch) {
  device.volume(L'C').recordsPerRead = 1;  // every record is a batch of its own
  add(60, 70, kExtend | kClose, L"late.exe");
  add(61, 71, kExtend | kClose, L"never.exe");
  // The batch with never.exe is the second and last try for late.exe, which is then given up. Thus
  // one pending record is left, not two.
  read(false);
  EXPECT_TRUE(changes.empty());
  ASSERT_EQ(volume.pending.size(), 1u);
  EXPECT_EQ(volume.pending[0].name, L"never.exe");

  // Folder 70 is named by the next batch; 71 never is.
  device.volume(L'C').finalPaths[70] = L"C:\\Later";
  // The unwatched files merely supply batches; the first of them uses up the remaining try of
  // never.exe.
  add(62, 20, kExtend | kClose, L"other.txt");
  add(63, 20, kExtend | kClose, L"other2.txt");
  read(false);
  EXPECT_TRUE(volume.pending.empty());
  EXPECT_TRUE(changes.empty());  // late.exe had its last try before its folder got a name

  // Same again, with the folder named between the two tries.
  changes.clear();
  add(64, 72, kExtend | kClose, L"second.exe");
  read(false);
  device.volume(L'C').finalPaths[72] = L"C:\\Named";
  add(65, 20, kExtend | kClose, L"filler.txt");
  read(false);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, L"C:\\Named\\second.exe");
}

// The position moves on even while nothing is recorded, so switching recording on later doesn't
// bring back old changes.
TEST_F(VolumeReaderTest, RecordingOffHandsNothingOverButAdvances) {
  recording = false;
  add(100, 20, kCreate | kClose, L"a.exe");
  add(101, 20, kOldName, L"b.exe");
  read(true);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(volume.position, device.volume(L'C').journal.nextUsn);
}

TEST_F(VolumeReaderTest, StopUsnAndTimeLimitLeaveRecordsForLater) {
  add(100, 20, kCreate | kClose, L"a.exe");
  std::int64_t second = add(101, 20, kCreate | kClose, L"b.exe");
  device.append(L'C', RecordFields{102, 20, kCreate | kClose, L"c.exe", 9000});
  // The stop is exclusive: the record at that USN is left for the next read, which then picks up
  // b.exe.
  read(false, second);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(volume.position, second);

  std::int64_t next = device.volume(L'C').journal.nextUsn;
  auto result = read(true, 0, 8000);
  ASSERT_EQ(changes.size(), 2u);
  // The first record starts at USN 8 and all three names are equally long, so each record takes
  // second - 8 bytes. Names of different length would break this sum.
  EXPECT_EQ(result.first, second + (second - 8));  // the third record's USN
  EXPECT_EQ(result.second, next);
  EXPECT_EQ(volume.position, result.first);
}

TEST_F(VolumeReaderTest, StopEventEndsTheRead) {
  // Manual reset and signalled from the start, so the reader finds the stop set before its first
  // device read.
  Handle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  JournalVolumeReader stopped(device, stop.get(), [](const std::wstring&) { return true; });
  add(100, 20, kCreate | kClose, L"a.exe");
  std::int64_t before = volume.position;
  stopped.readRecords(volume, 0, 0, false, [this](JournalChange change) { changes.push_back(change); });
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(volume.position, before);
  EXPECT_EQ(device.reads, 0);
}

// Error 21 is logged, then error 6 from the closed handle as a new number, and its repeat stays
// quiet, which makes two lines. As the serial is unchanged on return, the position is kept and
// a.exe still arrives.
TEST_F(VolumeReaderTest, VolumeThatGoesAwayIsLoggedOncePerErrorAndReopened) {
  add(100, 20, kCreate | kClose, L"a.exe");
  device.volume(L'C').readErrors = {ERROR_NOT_READY};
  device.volume(L'C').openError = ERROR_FILE_NOT_FOUND;
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: the volume C: went away under the change journal (error 21); it cannot be "
                         L"opened yet (error 2), tried again every 2 s"),
            1);
  EXPECT_FALSE(volume.handle.valid());
  read(false);  // through the closed handle
  EXPECT_EQ(logLinesWith(L"went away under the change journal (error 6)"), 1);
  read(false);
  EXPECT_EQ(logLinesWith(L"went away"), 2);
  EXPECT_TRUE(changes.empty());

  device.volume(L'C').openError = 0;  // back, same serial
  read(false);
  EXPECT_EQ(logLinesWith(L"went away"), 2);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(volume.lastError, 0u);
}

// Reopening succeeds within the same call, which then goes on reading, so no change has to wait
// for the next poll.
TEST_F(VolumeReaderTest, VolumeReopenedAtOnceSaysOpenedAgain) {
  add(100, 20, kCreate | kClose, L"a.exe");
  device.volume(L'C').readErrors = {ERROR_DEVICE_REMOVED};
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: the volume C: went away under the change journal (error 1617); opened again"), 1);
  EXPECT_EQ(changes.size(), 1u);
}

// A different serial means that neither old USNs nor file references apply any more. The planted
// folder name must go, and reading starts at the end, so what is already in that journal isn't
// reported.
TEST_F(VolumeReaderTest, AnotherVolumeUnderTheLetterStartsAtItsEnd) {
  add(100, 20, kCreate | kClose, L"a.exe");
  volume.directoryNames[9] = {5, L"x"};
  device.volume(L'C').readErrors = {ERROR_NOT_READY};
  device.volume(L'C').serial = 0xABCD;
  read(false);
  EXPECT_EQ(volume.serial, 0xABCDu);
  EXPECT_EQ(volume.position, device.volume(L'C').journal.nextUsn);
  EXPECT_TRUE(volume.directoryNames.empty());
  EXPECT_TRUE(changes.empty());
}

// Unlike a changed volume, a new journal on the same volume is read from its start, since its
// records are changes not seen yet.
TEST_F(VolumeReaderTest, JournalMadeAnewIsReadFromItsStart) {
  add(100, 20, kCreate | kClose, L"lost.exe");
  device.remake(L'C', 78);
  add(101, 20, kCreate | kClose, L"new.exe");
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: the change journal of C: was made anew; it is read from its start (changes in "
                         L"between are not recovered)"),
            1);
  EXPECT_EQ(volume.journalId, 78u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, L"C:\\Work\\new.exe");
}

TEST_F(VolumeReaderTest, AgedOutRecordsAndAShortJournalMovePosition) {
  add(100, 20, kCreate | kClose, L"old.exe");
  device.volume(L'C').records.clear();
  // Raising the first USN past the reader's position imitates a journal that has discarded its
  // oldest records.
  device.volume(L'C').journal.firstUsn = device.volume(L'C').journal.nextUsn;
  add(101, 20, kCreate | kClose, L"kept.exe");
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: older records had left the change journal of C:; reading goes on at its first record"),
            1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, L"C:\\Work\\kept.exe");

  // Now the opposite case: a position beyond the journal's end, which must be pulled back to that
  // end.
  volume.position = device.volume(L'C').journal.nextUsn + 800;
  device.volume(L'C').readErrors = {ERROR_INVALID_PARAMETER};
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: the change journal of C: ends before the last record read; reading goes on at its end"),
            1);
  EXPECT_EQ(volume.position, device.volume(L'C').journal.nextUsn);
}

TEST_F(VolumeReaderTest, UnreadableJournalIsLoggedOnceAndEndsTheCall) {
  device.volume(L'C').lastingReadError = ERROR_ACCESS_DENIED;
  read(false);
  read(false);
  EXPECT_EQ(logLinesWith(L"Files: the change journal of C: cannot be read (error 5); tried again every 2 s"), 1);
  // One device read per call: this error has no recovery that would justify another try at once.
  EXPECT_EQ(device.reads, 2);

  // Recoveries that keep asking for another read stop after three failed reads in one call.
  device.reads = 0;
  // This error is answered by moving the position and reading again. As it keeps coming, the call
  // would not end without the limit.
  device.volume(L'C').lastingReadError = ERROR_JOURNAL_ENTRY_DELETED;
  read(false);
  EXPECT_EQ(device.reads, 3);
}

TEST_F(VolumeReaderTest, ResetEmptiesCachesButKeepsTheClockWarning) {
  volume.directoryNames[1] = {5, L"a"};
  volume.paths[1] = L"C:\\a";
  volume.oldNames[2] = L"C:\\a\\b.exe";
  volume.pending.push_back(JournalRecord{});
  volume.tooNewUsn = 5;
  volume.tooNewNextUsn = 6;
  volume.tooNewSince = 7;
  // Unlike the other fields set here, this one must survive, so that a reset doesn't cause the
  // same warning again.
  volume.clockWarned = true;
  JournalVolumeReader::resetVolumeCaches(volume);
  EXPECT_TRUE(volume.directoryNames.empty() && volume.paths.empty() && volume.oldNames.empty() &&
              volume.pending.empty());
  EXPECT_EQ(volume.tooNewUsn + volume.tooNewNextUsn, 0);
  EXPECT_EQ(volume.tooNewSince, 0u);
  EXPECT_TRUE(volume.clockWarned);
}

}  // namespace
}  // namespace corvantis
