/*
 * Checks how a journal reader picks its starting position on each volume, catches up on changes
 * made while the program was closed, and then polls for new ones. A typical test scripts records
 * on the fake device, writes a saved position to the ini file, runs loadVolumes and then catchUp
 * or pollPass, and compares the monitor's batches, the log and the position saved afterwards. The
 * saved position has to be written before loadVolumes, which chooses where to start. Device,
 * monitor and clocks belong to the fixture and outlive a reader, so making a second reader over
 * them plays a restart of the program.
 */
#include "files/change_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "fake_journal_device.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using namespace test;  // the fake device and its record builders

// In units of 100 ns like the record time stamps, so an offset of 10000000 from it is one second.
constexpr std::uint64_t kNow = 133000000000000000ull;

// The file monitor's side: collects what the reader hands over.
class FakeMonitor : public JournalMonitor {
 public:
  // Locks because a started reader works on its own thread while the test looks at the monitor.
  // With the default set, a.exe is wanted and skip.txt is not.
  bool wantedExtension(const std::wstring& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    return extensionWanted(true, false, watched, name);
  }
  void addJournalChange(JournalChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                        std::uint64_t time) override {
    std::lock_guard<std::mutex> lock(mutex);
    live.push_back(JournalChange{time, kind, path, oldPath});
  }
  // The returned number is what the reader's log line reports. The size is taken before the move
  // empties the vector, and the batch is stored even when keepNone makes the answer 0, so a test
  // can tell a refused batch from one that never came.
  std::uint64_t addClosedChanges(std::vector<JournalChange> changes) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::uint64_t added = keepNone ? 0 : changes.size();
    closedCount += added;
    batches.push_back(std::move(changes));
    return added;
  }
  // For waiting while a reader's thread may still push. Tests read batches directly only when the
  // catch-up ran on their own thread or the reader has been stopped.
  std::size_t batchCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.size();
  }

  std::mutex mutex;
  std::set<std::wstring> watched{L".exe"};
  bool keepNone = false;
  // A running total over all batches; no reader resets it, and a test may preset it.
  std::uint64_t closedCount = 0;
  std::vector<JournalChange> live;
  std::vector<std::vector<JournalChange>> batches;
};

// Lets several readers in turn use one fake device the test keeps.
class DeviceRef : public JournalDevice {
 public:
  // A reader owns its device and destroys it with itself. Holding only a reference here keeps the
  // fake and its records alive for the next reader, so the fake has to outlive every reader made
  // over it.
  explicit DeviceRef(FakeJournalDevice& device) : device_(device) {}
  std::vector<JournalDrive> fixedNtfsDrives() override { return device_.fixedNtfsDrives(); }
  Handle openVolume(wchar_t letter, DWORD& error) override { return device_.openVolume(letter, error); }
  bool volumeSerial(wchar_t letter, DWORD& serial) override { return device_.volumeSerial(letter, serial); }
  bool queryJournal(HANDLE volume, UsnJournalDataV0& data, DWORD& error) override {
    return device_.queryJournal(volume, data, error);
  }
  bool readJournal(HANDLE volume, const ReadUsnJournalDataV0& request, void* buffer, DWORD size, DWORD& returned,
                   DWORD& error) override {
    return device_.readJournal(volume, request, buffer, size, returned, error);
  }
  std::wstring finalPathOfReference(HANDLE volume, std::uint64_t reference) override {
    return device_.finalPathOfReference(volume, reference);
  }

 private:
  FakeJournalDevice& device_;
};

// Positions are filed under the volume's serial, not its letter: eight upper-case hex digits with
// leading zeros, so 0xF0F becomes 00000F0F.
std::wstring sectionOf(DWORD serial) {
  wchar_t buffer[16];
  swprintf(buffer, 16, L"%08X", static_cast<unsigned>(serial));
  return buffer;
}

// A key that was never written reads as the empty default, which is how a test sees that a volume
// saved nothing.
std::wstring savedValue(DWORD serial, const wchar_t* key) {
  wchar_t buffer[64] = {};
  GetPrivateProfileStringW(sectionOf(serial).c_str(), key, L"", buffer, 64, JournalReader::iniPath().c_str());
  return buffer;
}

// Takes both values as text so that malformed ones can be saved too.
void save(DWORD serial, const std::wstring& journal, const std::wstring& usn) {
  WritePrivateProfileStringW(sectionOf(serial).c_str(), L"Journal", journal.c_str(), JournalReader::iniPath().c_str());
  WritePrivateProfileStringW(sectionOf(serial).c_str(), L"Usn", usn.c_str(), JournalReader::iniPath().c_str());
}

TEST(CatchUpListTest, KeepsTheNewestAndGivesThemOldestFirst) {
  CatchUpList list(3);
  // 50, 10 and the first 30 fill the list. The second 30 pushes out 10, 20 is older than all that
  // is held and is itself left out, and 60 pushes out the first 30. That makes three dropped and
  // leaves indexes 3, 0 and 5.
  const std::uint64_t times[] = {50, 10, 30, 30, 20, 60};
  for (std::size_t i = 0; i < 6; ++i) {
    // The path carries the index, the only thing that tells the two changes at time 30 apart.
    list.add(JournalChange{times[i], JournalChangeKind::Written, L"C:\\" + std::to_wstring(i)});
  }
  EXPECT_EQ(list.dropped(), 3u);  // every add to a full list counts, displacing or not
  auto changes = list.take();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].path, L"C:\\3");  // of the two at 30 the later arrival counts as newer
  EXPECT_EQ(changes[1].path, L"C:\\0");
  EXPECT_EQ(changes[2].path, L"C:\\5");
  EXPECT_EQ(list.size(), 0u);
}

// Volume C holds "C:\Work" (reference 20), mapped to a real temp folder so that sizes can be read.
class ChangeJournalTest : public testing::Test {
 protected:
  // The log belongs to the whole process, so lines of an earlier test would otherwise be counted
  // by logLinesWith. Volume C is made here first, which fixes its serial and puts it ahead of the
  // volumes a test adds.
  void SetUp() override {
    Log::instance().clear();
    auto& c = device.volume(L'C', 0x1234ABCD);
    c.finalPaths[20] = work.path();
  }

  // Both clocks read the fixture's fields at each call, so a test moves time by changing now or
  // ticks and never has to sleep. The reader must not outlive the fixture.
  std::unique_ptr<JournalReader> makeReader() {
    JournalReaderOptions options;
    options.now = [this] { return now; };
    options.ticks = [this] { return ticks; };
    return std::make_unique<JournalReader>(monitor, std::make_unique<DeviceRef>(device), options);
  }

  // A reader of the saved positions, after its catch-up.
  std::unique_ptr<JournalReader> caughtUp() {
    auto reader = makeReader();
    reader->loadVolumes();
    reader->catchUp();
    return reader;
  }

  // The parent is reference 20, so the path resolves to the temp folder plus the name. On a letter
  // other than C the test has to map reference 20 itself.
  std::int64_t add(std::uint64_t ref, DWORD reason, const std::wstring& name, std::int64_t time = 5000,
                   wchar_t letter = L'C') {
    return device.append(letter, RecordFields{ref, 20, reason, name, time});
  }

  test::ScopedDataDir dataDir;
  test::TempFolder work;
  FakeJournalDevice device;
  FakeMonitor monitor;
  std::uint64_t now = kNow;
  std::uint64_t ticks = 1000000;
};

// Of five volumes only C and F are loaded: D has no journal, E cannot be opened and G is not a
// fixed NTFS drive. With no saved position a volume starts at its journal's end, which puts
// before.exe behind the reader.
TEST_F(ChangeJournalTest, FirstStartReadsNothingFromBeforeAndSavesEveryVolume) {
  device.volume(L'D').hasJournal = false;
  device.volume(L'E').openError = ERROR_ACCESS_DENIED;
  device.volume(L'F', 0x00000F0F);
  device.volume(L'G').fixedNtfs = false;
  add(100, kCreate | kClose, L"before.exe");

  auto reader = makeReader();
  ASSERT_EQ(reader->loadVolumes(), 2u);
  EXPECT_EQ(reader->volumes()[0].letter, L'C');
  EXPECT_EQ(reader->volumes()[1].letter, L'F');
  EXPECT_EQ(reader->volumes()[0].position, device.volume(L'C').journal.nextUsn);
  EXPECT_TRUE(reader->catchUp());
  EXPECT_TRUE(monitor.batches.empty());
  EXPECT_EQ(logLinesWith(L"change(s) found"), 0);
  EXPECT_EQ(savedValue(0x1234ABCD, L"Journal"), L"77");
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), std::to_wstring(device.volume(L'C').journal.nextUsn));
  // F has no records, so its end is still the 8 a new fake journal begins with.
  EXPECT_EQ(savedValue(0x00000F0F, L"Usn"), L"8");
  EXPECT_EQ(savedValue(device.volume(L'D').serial, L"Usn"), L"");
}

// A position counts only if the journal number matches and the USN is a plain positive number that
// the journal has reached. Anything else starts at the end, as on a first start, and is not
// reported as aged out.
TEST_F(ChangeJournalTest, SavedPositionIsUsedOnlyForTheSameJournalWithinIt) {
  add(100, kCreate | kClose, L"a.exe");
  add(101, kCreate | kClose, L"b.exe");
  const std::int64_t next = device.volume(L'C').journal.nextUsn;
  struct Case {
    const wchar_t* journal;
    std::wstring usn;
    std::int64_t position;
  } cases[] = {
      {L"77", L"8", 8},
      {L"78", L"8", next},  // journal made anew while closed
      {L"77", L"0", next},
      {L"77", L"-5", next},
      {L"77", std::to_wstring(next), next},
      {L"77", std::to_wstring(next + 100), next},
      {L"77", L"8x", next},
      {L"seven", L"8", next},
      {L"", L"", next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.usn.begin(), c.usn.end()));
    save(0x1234ABCD, c.journal, c.usn);
    auto reader = makeReader();
    ASSERT_EQ(reader->loadVolumes(), 1u);
    EXPECT_EQ(reader->volumes()[0].position, c.position);
    EXPECT_FALSE(reader->volumes()[0].agedOut);
  }
}

// The journal holds a, b, skip and c in that order, but their times are 7000, 6000, 6500 and 8000.
// The batch is sorted by time, so b comes first, and skip.txt drops out by its extension.
TEST_F(ChangeJournalTest, CatchUpHandsOverOneBatchOldestFirstAndLogsItsCount) {
  test::writeFileBytes(work.child(L"b.exe"), std::string(1234, 'x'));
  add(100, kCreate | kClose, L"a.exe", 7000);
  // Creation and growth in one record count as one Created change.
  add(101, kCreate | kExtend | kClose, L"b.exe", 6000);
  add(102, kExtend | kClose, L"skip.txt", 6500);
  add(103, kDelete | kClose, L"c.exe", 8000);
  save(0x1234ABCD, L"77", L"8");

  auto reader = makeReader();
  ASSERT_EQ(reader->loadVolumes(), 1u);
  EXPECT_TRUE(reader->catchUp());
  ASSERT_EQ(monitor.batches.size(), 1u);
  const auto& batch = monitor.batches[0];
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].path, work.child(L"b.exe"));
  EXPECT_EQ(batch[0].kind, JournalChangeKind::Created);
  EXPECT_EQ(batch[0].size, 1234u);
  EXPECT_EQ(batch[0].sizeTime, kNow);
  EXPECT_EQ(batch[1].path, work.child(L"a.exe"));
  EXPECT_EQ(batch[1].size, 0u);  // no such file any more
  // sizeTime says when the size was looked up, not that a file was found, so it is set here beside
  // a size of 0.
  EXPECT_EQ(batch[1].sizeTime, kNow);
  EXPECT_EQ(batch[2].kind, JournalChangeKind::Deleted);
  EXPECT_EQ(batch[2].time, 8000u);
  EXPECT_EQ(logLinesWith(L"Files: 3 change(s) found from while Corvantis was closed"), 1);
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), std::to_wstring(device.volume(L'C').journal.nextUsn));
}

TEST_F(ChangeJournalTest, CountLineNamesOnlyWhatThisCatchUpAdded) {
  // Starting from 7 shows that the line uses the number addClosedChanges returns and not the
  // monitor's total: 7 + 2 + 1 gives the 10 checked below.
  monitor.closedCount = 7;  // while-closed events of an earlier start are still listed
  add(100, kCreate | kClose, L"a.exe");
  add(101, kCreate | kClose, L"b.exe");
  save(0x1234ABCD, L"77", L"8");
  caughtUp();
  EXPECT_EQ(logLinesWith(L"Files: 2 change(s) found from while Corvantis was closed"), 1);

  // A restart finds one more; the line counts that one, not the three the monitor now holds.
  add(102, kCreate | kClose, L"c.exe");
  // No save() is needed: this reader goes on from the position the one before it stored.
  caughtUp();
  EXPECT_EQ(monitor.closedCount, 10u);
  EXPECT_EQ(logLinesWith(L"Files: 1 change(s) found from while Corvantis was closed"), 1);

  // A batch the monitor filters out entirely writes no line, however many it held before.
  monitor.keepNone = true;
  add(103, kCreate | kClose, L"d.exe");
  caughtUp();
  // The third batch did reach the monitor; only its log line is left out, because nothing of it
  // was kept.
  EXPECT_EQ(monitor.batches.size(), 3u);
  EXPECT_EQ(logLinesWith(L"change(s) found"), 2);
}

// The error hits reads only, so the volume still loads and accepts its saved position. A failed
// read is not an interruption: catchUp returns true, and the position jumps over a.exe to the end
// and is saved there.
TEST_F(ChangeJournalTest, UnreadableVolumeMovesOnToItsEndAfterTheCatchUp) {
  add(100, kCreate | kClose, L"a.exe");
  save(0x1234ABCD, L"77", L"8");
  device.volume(L'C').lastingReadError = ERROR_ACCESS_DENIED;
  auto reader = makeReader();
  reader->loadVolumes();
  EXPECT_TRUE(reader->catchUp());
  EXPECT_TRUE(monitor.batches.empty());
  EXPECT_EQ(logLinesWith(L"Files: the change journal of C: cannot be read (error 5)"), 1);
  EXPECT_EQ(reader->volumes()[0].position, device.volume(L'C').journal.nextUsn);
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), std::to_wstring(device.volume(L'C').journal.nextUsn));
}

// Plays a journal that has discarded its oldest records. The record of lost.exe takes 80 bytes
// from USN 8, so the first USN becomes 88 and the saved 8 lies below it. As the journal number
// still matches, reading starts at 88 and not at the end.
TEST_F(ChangeJournalTest, AgedOutPositionStartsAtTheFirstRecordAndSaysSo) {
  add(100, kCreate | kClose, L"lost.exe");
  auto& c = device.volume(L'C');
  c.records.clear();
  // Has to come before the next add, so that kept.exe lies exactly at the first USN.
  c.journal.firstUsn = c.journal.nextUsn;
  add(101, kCreate | kClose, L"kept.exe");
  save(0x1234ABCD, L"77", L"8");

  auto reader = makeReader();
  reader->loadVolumes();
  EXPECT_TRUE(reader->volumes()[0].agedOut);
  EXPECT_EQ(reader->volumes()[0].position, c.journal.firstUsn);
  reader->catchUp();
  ASSERT_EQ(monitor.batches.size(), 1u);
  EXPECT_EQ(monitor.batches[0].size(), 1u);
  EXPECT_EQ(logLinesWith(L"Files: 1 change(s) found from while Corvantis was closed (older ones had already left "
                         L"the change journal)"),
            1);
}

// Sizes are read for the newest 20000 changes only: with 25000, indexes 0 to 4999 keep a sizeTime
// of 0. The deletion at index 24990 gets a time but no size, although big.exe is on disk.
TEST_F(ChangeJournalTest, OnlyTheNewestChangesGetASize) {
  test::writeFileBytes(work.child(L"big.exe"), std::string(300, 'x'));
  const std::int64_t total = 25000;
  for (std::int64_t i = 0; i < total; ++i) {
    DWORD reason = i == total - 10 ? (kDelete | kClose) : (kExtend | kClose);
    add(100, reason, L"big.exe", 1000 + i);
  }
  save(0x1234ABCD, L"77", L"8");
  caughtUp();
  ASSERT_EQ(monitor.batches.size(), 1u);
  const auto& batch = monitor.batches[0];
  ASSERT_EQ(batch.size(), 25000u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool sized = i >= 5000;
    const bool deleted = i == static_cast<std::size_t>(total - 10);
    ASSERT_EQ(batch[i].sizeTime, sized ? kNow : 0u) << i;
    ASSERT_EQ(batch[i].size, sized && !deleted ? 300u : 0u) << i;
  }
}

// 250000 changes against room for 200000 lose the first 50000, so the batch begins with the record
// made at i = 50000.
TEST_F(ChangeJournalTest, MoreChangesThanTheListHoldsKeepsTheNewest) {
  const std::int64_t total = 250000;
  for (std::int64_t i = 0; i < total; ++i) add(100, kExtend | kClose, L"many.exe", 1000 + i);
  save(0x1234ABCD, L"77", L"8");
  caughtUp();
  ASSERT_EQ(monitor.batches.size(), 1u);
  const auto& batch = monitor.batches[0];
  ASSERT_EQ(batch.size(), 200000u);
  EXPECT_EQ(batch.front().time, 1000u + 50000u);
  EXPECT_EQ(batch.back().time, 1000u + 249999u);
  EXPECT_EQ(logLinesWith(L"Files: 200000 change(s) found from while Corvantis was closed (more than 200000; the "
                         L"oldest were left out)"),
            1);
}

// C is read before F, so the stop arrives when C's change has already been collected. Nothing is
// handed over and both saved positions stay at 8; otherwise a.exe would be lost to the next start.
TEST_F(ChangeJournalTest, StopDuringCatchUpPutsPositionsBackForTheNextStart) {
  device.volume(L'F', 0x00000F0F).finalPaths[20] = work.path();
  add(100, kCreate | kClose, L"a.exe");
  add(101, kCreate | kClose, L"f.exe", 5000, L'F');
  save(0x1234ABCD, L"77", L"8");
  save(0x00000F0F, L"77", L"8");

  auto reader = makeReader();
  reader->loadVolumes();
  device.beforeRead = [&](wchar_t letter) {
    if (letter == L'F') SetEvent(reader->stopEvent());
  };
  EXPECT_FALSE(reader->catchUp());
  reader->stop();
  // The hook refers to the first reader and would act on F's reads again during the second
  // catch-up.
  device.beforeRead = nullptr;
  EXPECT_TRUE(monitor.batches.empty());
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), L"8");
  EXPECT_EQ(savedValue(0x00000F0F, L"Usn"), L"8");

  auto again = makeReader();
  again->loadVolumes();
  EXPECT_TRUE(again->catchUp());
  ASSERT_EQ(monitor.batches.size(), 1u);
  EXPECT_EQ(monitor.batches[0].size(), 2u);
}

TEST_F(ChangeJournalTest, PollingLeavesRecentRecordsAndReadsThemWhenTheClockWasSetBack) {
  auto reader = caughtUp();
  const std::int64_t timeNow = static_cast<std::int64_t>(kNow);
  // Four seconds old, so it is read at once; the next record is one second old and is left for a
  // later pass.
  add(100, kCreate | kClose, L"settled.exe", timeNow - 40000000);
  const std::int64_t recent = add(101, kCreate | kClose, L"recent.exe", timeNow - 10000000);

  reader->pollPass(1);
  ASSERT_EQ(monitor.live.size(), 1u);
  EXPECT_EQ(monitor.live[0].path, work.child(L"settled.exe"));
  // The position stops on the record left behind, so the next pass meets it again.
  EXPECT_EQ(reader->volumes()[0].position, recent);
  EXPECT_EQ(reader->volumes()[0].tooNewUsn, recent);

  // The clock went back: the same record stays too new. After 5 s it is read regardless, with one
  // warning per volume.
  ticks += 4999;
  reader->pollPass(2);
  EXPECT_EQ(monitor.live.size(), 1u);
  ticks += 1;
  reader->pollPass(3);
  ASSERT_EQ(monitor.live.size(), 2u);
  EXPECT_EQ(monitor.live[1].path, work.child(L"recent.exe"));
  EXPECT_EQ(reader->volumes()[0].tooNewUsn, 0);
  const wchar_t* warning = L"Files: the change journal of C: has records dated later than now (the clock was set "
                           L"back); they are read regardless";
  EXPECT_EQ(logLinesWith(warning), 1);

  // Dated 60 seconds ahead. It starts a wait of its own at pass 4, which has run out 6000 ms
  // later, and the warning is not repeated.
  add(102, kCreate | kClose, L"future.exe", timeNow + 600000000);
  reader->pollPass(4);
  ticks += 6000;
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), L"8");  // saved by the catch-up only, so far
  reader->pollPass(5);
  EXPECT_EQ(monitor.live.size(), 3u);
  EXPECT_EQ(logLinesWith(warning), 1);
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), std::to_wstring(device.volume(L'C').journal.nextUsn));
}

TEST_F(ChangeJournalTest, RestartedReaderGoesOnFromWhereTheLastOneStopped) {
  add(100, kCreate | kClose, L"a.exe");
  save(0x1234ABCD, L"77", L"8");
  JournalReaderOptions fast;
  fast.pollMs = 10;

  // Waits up to about 5 s (500 rounds of 10 ms) and returns the count reached, so a failed check
  // shows the real number.
  auto waitForBatches = [&](std::size_t count) {
    for (int i = 0; i < 500 && monitor.batchCount() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return monitor.batchCount();
  };

  std::unique_ptr<JournalReader> slot;
  JournalReader::start(monitor, slot, std::make_unique<DeviceRef>(device), fast);
  ASSERT_TRUE(slot);
  ASSERT_EQ(waitForBatches(1), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few polling passes
  // Stopping also empties the slot, which lets the same slot take the second reader.
  JournalReader::stopFor(slot);
  EXPECT_FALSE(slot);
  EXPECT_EQ(savedValue(0x1234ABCD, L"Usn"), std::to_wstring(device.volume(L'C').journal.nextUsn));

  // Changes made while monitoring was off come as the next start's batch; nothing comes twice.
  add(101, kCreate | kClose, L"b.exe");
  JournalReader::start(monitor, slot, std::make_unique<DeviceRef>(device), fast);
  ASSERT_EQ(waitForBatches(2), 2u);
  JournalReader::stopFor(slot);
  ASSERT_EQ(monitor.batches[1].size(), 1u);
  EXPECT_EQ(monitor.batches[1][0].path, work.child(L"b.exe"));
  // Both changes were recorded before a start, so they arrive through the catch-up and none
  // through polling.
  EXPECT_TRUE(monitor.live.empty());
}

// With no volume to read, start leaves the slot empty, and stopFor has to accept an empty slot.
TEST_F(ChangeJournalTest, StartWithoutAnyJournalLeavesNoReader) {
  device.volume(L'C').hasJournal = false;
  std::unique_ptr<JournalReader> slot;
  JournalReader::start(monitor, slot, std::make_unique<DeviceRef>(device));
  EXPECT_FALSE(slot);
  JournalReader::stopFor(slot);  // nothing to stop
  EXPECT_FALSE(slot);
}

TEST(SystemJournalDeviceTest, OffersOnlyFixedDrives) {
  test::ScopedDataDir dataDir;
  auto device = makeSystemJournalDevice();
  for (const JournalDrive& drive : device->fixedNtfsDrives()) {
    // GetDriveTypeW wants the root with its trailing backslash.
    const wchar_t root[] = {drive.letter, L':', L'\\', 0};
    EXPECT_EQ(GetDriveTypeW(root), static_cast<UINT>(DRIVE_FIXED));
  }
  // Where no volume answers a journal query (as under Wine) no reader remains; elsewhere it runs.
  FakeMonitor monitor;
  std::unique_ptr<JournalReader> slot;
  JournalReader::start(monitor, slot);
  // Follows the start directly, so a reader that does run may be stopped in the middle of its
  // catch-up.
  JournalReader::stopFor(slot);
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace corvantis
