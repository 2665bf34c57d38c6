/*
 * Runs SettleWorkers against a fake host, real files and a clock that the tests move by hand.
 * Writes to a path gather in one record, keyed by the lower-cased path. When 1.5 s pass without a
 * write, the worker examines the file, sends hashes, zone and signature to the event through
 * writeResultLocked and offers the item to archiveFile; programs above largeFileSize wait longer
 * and are hashed from a background queue. The threads sleep in real time, so tests poll with
 * waitFor after moving the clock. One mutex, host.lock, guards the records and the fake's events
 * and has to be free for the workers to get on.
 */
#include "files/settle_workers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/handle.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// What the monitor would hold of one event.
struct FakeEvent {
  bool fromInternet = false;
  std::wstring sha256;
  std::wstring md5;
  // Also set when an event is closed without a result: checked with a Pending signature and
  // notChecked false means that the file was gone or a newer event took over. notChecked marks a
  // file that was refused examination, and it sets checked as well.
  bool checked = false;
  bool notChecked = false;
  SignatureInfo signature;
  int writes = 0;  // write-backs received
};

// The monitor side: events by id, archive calls. Everything but archiveFile runs under `lock`.
class FakeHost : public SettleHost {
 public:
  // Owned by the host and passed to SettleWorkers, so a record and its event can be looked at
  // together under one lock.
  std::mutex lock;
  std::map<std::uint64_t, FakeEvent> events;  // guarded by lock
  std::vector<std::wstring> archived;         // guarded by lock
  // Whole copies of the items, for tests that check flags and the writer; archived keeps just the
  // paths.
  std::vector<SettledFile> archivedItems;     // guarded by lock

  bool writeResultLocked(std::uint64_t eventId, const SettleResult& result) override {
    auto found = events.find(eventId);
    // False tells the worker that the event is gone. No entry is created, so a late result can't
    // bring a cleared event back.
    if (found == events.end()) return false;
    FakeEvent& event = found->second;
    // Only the parts flagged in the result are applied. Hashes and signature arrive in separate
    // write-backs, and neither may wipe out the other.
    if (result.setZone) event.fromInternet = result.fromInternet;
    // Invalid hashes leave the strings empty, but the write-back still counts below.
    if (result.setHashes && result.hashes.valid) {
      event.sha256 = result.hashes.sha256;
      event.md5 = result.hashes.md5;
    }
    if (result.setSignature) {
      event.signature = result.signature;
      event.checked = true;
    }
    // Comes last, so that it overrides a signature set by the same result.
    if (result.notChecked) {
      event.checked = event.notChecked = true;
      event.signature = SignatureInfo();
    }
    ++event.writes;
    return true;
  }
  void archiveFile(const SettledFile& item) override {
    // Called without the lock, unlike writeResultLocked. std::mutex is not recursive, so a caller
    // that already held it would block here.
    std::lock_guard<std::mutex> guard(lock);
    archived.push_back(item.path);
    archivedItems.push_back(item);
  }
  FakeEvent event(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy made under the lock, which the test can read at leisure. Asking for an
    // unknown id creates an empty event, so a test about missing events has to look at the map
    // itself.
    return events[id];
  }
};

// File times count units of 100 ns, so one second is 10,000,000.
constexpr std::uint64_t second = 10000000;

class SettleTest : public ::testing::Test {
 protected:
  SettleTest() : workers(host.lock, host, [this] { return clock.load(); }) {
    // Replaces the process-wide reader, so the test files need no real signature: whatever is read
    // counts as signed by Test Maker.
    previousReader = setSignatureReader([](const std::wstring&, HANDLE) {
      SignatureInfo info;
      info.status = SignatureStatus::Signed;
      info.signer = L"Test Maker";
      return info;
    });
  }
  ~SettleTest() override {
    // The workers stop before the old reader comes back, so no worker thread is using the reader
    // while it is exchanged.
    workers.stop();
    setSignatureReader(previousReader);
  }

  SettleSubject subject(const std::wstring& path, std::uint64_t id) {
    SettleSubject event;
    event.path = path;
    event.id = id;
    // The program test expects a lower-cased path, while the subject keeps the path as written.
    event.program = isProgramPath(toLower(path));
    event.pid = 1234;
    event.process = L"writer.exe";
    event.made = clock.load();
    return event;
  }
  SettleQueued queue(const std::wstring& path, std::uint64_t id) {
    std::lock_guard<std::mutex> guard(host.lock);
    // The event has to exist before its results can arrive. emplace leaves an existing event
    // alone, so queuing the same id again does not reset what it has received.
    host.events.emplace(id, FakeEvent());
    return workers.queueForSettling(toLower(path), subject(path, id));
  }
  // Waits up to `ms` for the condition.
  template <typename Condition>
  bool waitFor(Condition condition, int ms = 3000) {
    // Adds up the sleeps alone, so a slow condition makes the wait longer than ms. The last check
    // after the loop catches a change during the final sleep. Conditions that need host.lock take
    // it themselves, which leaves it free during the sleeps.
    for (int waited = 0; waited < ms; waited += 20) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
  // Moves the fake clock only. The worker threads still need real time to wake up and notice,
  // which is why a wait follows. The clock is atomic because they read it while the test changes
  // it.
  void advance(std::uint64_t units) { clock += units; }
  void setOptions(const SettleOptions& options) {
    std::lock_guard<std::mutex> guard(host.lock);
    workers.setOptionsLocked(options);
  }

  test::ScopedDataDir data;
  test::TempFolder folder{L"cvtsettle"};
  FakeHost host;
  std::atomic<std::uint64_t> clock{133000000000000000ull};
  // Declared after host and clock, which it refers to, so it is destroyed before them.
  SettleWorkers workers;
  SignatureReader previousReader;
};

TEST(ProgramPath, ExtensionOfTheFileNameDecides) {
  struct Case {
    const wchar_t* key;
    bool program;
  } cases[] = {
      {L"c:\\d\\setup.exe", true},      {L"c:\\d\\x.dll", true},        {L"c:\\d\\x.scr", true},
      {L"c:\\d\\x.drv", true},          {L"c:\\d\\x.com", true},        {L"c:\\d\\x.txt", false},
      {L"c:\\d\\x.exe.txt", false},     {L"c:\\tool.exe\\payload", false}, {L"c:\\d\\noext", false},
      {L"c:\\d\\x.exe2", false},        {L"c:\\d\\.exe", true},         {L"", false},
  };
  // The last dot after the last backslash decides: setup.exe counts, x.exe.txt does not, and
  // neither does payload inside a folder called tool.exe. A file named just .exe counts as a
  // program.
  for (const Case& c : cases) EXPECT_EQ(isProgramPath(c.key), c.program) << c.key;
}

TEST(EventById, FindsByPositionFromTheOldestId) {
  struct Event {
    std::uint64_t id;
  };
  std::deque<Event> events;
  // An empty list has no oldest id to count from, so this has to be handled before the
  // subtraction.
  EXPECT_EQ(eventById(events, 5), nullptr);
  // The ids start at 2 to the power of 40, so a calculation cut to 32 bits would show up as a
  // wrong answer.
  for (std::uint64_t id = 1099511627776ull; id < 1099511627776ull + 4; ++id) events.push_back({id});
  events.pop_front();  // removing from the front keeps ids consecutive
  struct Case {
    std::uint64_t id;
    bool found;
  } cases[] = {{1099511627776ull, false}, {1099511627777ull, true}, {1099511627779ull, true},
               {1099511627780ull, false}, {0, false}};
  for (const Case& c : cases) {
    // The position is the id minus the oldest id. With ...777 in front, ...779 is at position 2,
    // while ...780 gives 3, one past the end. Ids below the oldest, down to 0, must give nullptr
    // and not a position from an unsigned subtraction that wrapped round.
    Event* event = eventById(events, c.id);
    ASSERT_EQ(event != nullptr, c.found) << c.id;
    if (event) {
      EXPECT_EQ(event->id, c.id);
    }
  }
  // The lookup also has to work on a const list.
  const std::deque<Event>& constant = events;
  EXPECT_EQ(eventById(constant, 1099511627778ull)->id, 1099511627778ull);
}

// Zones 3 (Internet) and 4 (untrusted) count, zone 2 does not. A stream without a ZoneId line and
// a file without the stream both read as not from the Internet.
TEST(ZoneIdentifier, InternetAndUntrustedZonesCount) {
  test::TempFolder folder(L"cvtzone");
  struct Case {
    const char* stream;  // nullptr: no stream
    bool fromInternet;
  } cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\n", true},
      {"[ZoneTransfer]\r\nZoneId=4\r\nReferrerUrl=x\r\n", true},
      {"[ZoneTransfer]\r\nZoneId=2\r\n", false},
      {"[ZoneTransfer]\r\n", false},
      {nullptr, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::wstring path = folder.child(L"f" + std::to_wstring(index++) + L".exe");
    ASSERT_TRUE(test::writeFileBytes(path, "MZ"));
    if (c.stream) {
      // The mark sits in an alternate data stream of the file, so the temporary folder has to be
      // on a volume that supports streams, such as NTFS.
      ASSERT_TRUE(test::writeFileBytes(path + L":Zone.Identifier", c.stream));
    }
    EXPECT_EQ(readZoneIdentifier(path), c.fromInternet) << index;
  }
  // The same text in UTF-16 is not read as a mark.
  std::wstring wide = folder.child(L"wide.exe");
  ASSERT_TRUE(test::writeFileBytes(wide, "MZ"));
  const wchar_t text[] = L"[ZoneTransfer]\r\nZoneId=3\r\n";
  // The length is given explicitly because UTF-16 text has zero bytes between its letters, which
  // would end a plain C string early. The subtraction leaves out the closing null character.
  ASSERT_TRUE(test::writeFileBytes(wide + L":Zone.Identifier",
                                   std::string(reinterpret_cast<const char*>(text), sizeof(text) - sizeof(wchar_t))));
  EXPECT_FALSE(readZoneIdentifier(wide));
}

TEST_F(SettleTest, QueueChoosesWhatToExamine) {
  SettleOptions options;
  options.archiveFolder = folder.child(L"archive");
  options.neverArchived = {L"c:\\never\\"};
  {
    std::lock_guard<std::mutex> guard(host.lock);
    workers.setOptionsLocked(options);
  }
  struct Case {
    const wchar_t* path;
    SettleQueued result;
  } cases[] = {
      {L"\\\\server\\share\\tool.exe", SettleQueued::NotChecked},  // never a share path
      {L"\\\\server\\share\\notes.txt", SettleQueued::Ignored},
      {L"C:\\never\\notes.txt", SettleQueued::Ignored},             // not archived, not a program
      {L"C:\\never\\tool.exe", SettleQueued::Queued},               // a program all the same
      {L"C:\\data\\notes.txt", SettleQueued::Queued},               // an archive candidate
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) EXPECT_EQ(queue(c.path, id++), c.result) << c.path;
  std::lock_guard<std::mutex> guard(host.lock);
  // The two Queued cases left one record each. The workers are never started here, so the records
  // stay, and the paths need not exist.
  EXPECT_EQ(workers.recordCountLocked(), 2u);

  // Without archiving a plain file is not examined at all.
  workers.setOptionsLocked(SettleOptions());
  host.events.emplace(200, FakeEvent());
  EXPECT_EQ(workers.queueForSettling(L"c:\\data\\other.txt", subject(L"C:\\data\\other.txt", 200)),
            SettleQueued::Ignored);
}

TEST_F(SettleTest, ProgramIsExaminedOnceAfterItsWritesSettle) {
  std::wstring path = folder.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ program bytes"));
  ASSERT_TRUE(test::writeFileBytes(path + L":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n"));
  ASSERT_TRUE(workers.start());
  ASSERT_EQ(queue(path, 7), SettleQueued::Queued);
  // Bursts less than 1.5 s apart keep it waiting.
  for (int burst = 0; burst < 3; ++burst) {
    // Writes come at 1, 2 and 3 s after the first. Each is within 1.5 s of the one before, so each
    // starts the delay again.
    advance(second);
    std::lock_guard<std::mutex> guard(host.lock);
    workers.queueForSettling(toLower(path), subject(path, 7));
  }
  // Real time for the worker to wake and find nothing due. Without it, the next check could pass
  // merely because the worker had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(host.event(7).writes, 0);
  // Now 4.5 s after the first write and exactly 1.5 s after the last one, which is enough for the
  // record to be due.
  advance(second * 3 / 2);
  ASSERT_TRUE(waitFor([&] { return host.event(7).checked; }));
  FakeEvent event = host.event(7);
  FileHashes expected = hashFileAtPath(path);
  ASSERT_TRUE(expected.valid);
  EXPECT_EQ(event.sha256, expected.sha256);
  EXPECT_EQ(event.md5, expected.md5);
  EXPECT_TRUE(event.fromInternet);
  EXPECT_EQ(event.signature.status, SignatureStatus::Signed);
  EXPECT_EQ(event.signature.signer, L"Test Maker");
  EXPECT_FALSE(event.notChecked);
  // Leaves time for a superfluous write-back to arrive, so that the count of 2 below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(host.event(7).writes, 2);  // one hash write-back, one signature write-back
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_EQ(workers.recordCountLocked(), 0u);
  EXPECT_EQ(host.archived.size(), 1u);  // every settled item is offered to the archive
}

TEST_F(SettleTest, RequeuedArchiveWaitsAgainAndNeverDisplacesANewerRecord) {
  // The archive step puts back a candidate whose writer may still be writing.
  std::wstring path = folder.child(L"deferred.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "still being written"));
  SettleRecord record;
  record.path = path;
  record.eventId = 11;
  // The delay counts from this time, so a record put back with the current time waits the full 1.5
  // s.
  record.lastWrite = clock.load();
  // The flag travels with the record: no archive folder is set in this test, yet the item reaches
  // the archive.
  record.archiveCandidate = true;
  {
    std::lock_guard<std::mutex> guard(host.lock);
    host.events.emplace(11, FakeEvent());
    host.events.emplace(12, FakeEvent());
    workers.requeueRecordLocked(toLower(path), record);
    SettleRecord other = record;
    other.eventId = 12;
    workers.requeueRecordLocked(toLower(path), other);  // a record of the path is there: it stays
    EXPECT_EQ(workers.recordCountLocked(), 1u);
  }
  ASSERT_TRUE(workers.start());
  // The clock stands still during this sleep, so the worker may wake but must not find the record
  // due.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(host.event(11).sha256.empty()) << "it waits out its delay again";
  advance(2 * second);
  ASSERT_TRUE(waitFor([&] { return !host.event(11).sha256.empty(); }));
  // The second record was refused, so its event gets no result at all.
  EXPECT_EQ(host.event(12).writes, 0);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return host.archived.size() == 1;
  }));
}

TEST_F(SettleTest, SettleNowSkipsTheDelay) {
  std::wstring path = folder.child(L"now.dll");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ"));
  ASSERT_TRUE(workers.start());
  queue(path, 9);
  // The clock is not moved in this test, so nothing but this call can make the record due.
  workers.settleNow(path);  // any case: the path is lower-cased
  ASSERT_TRUE(waitFor([&] { return host.event(9).checked; }, 1500));
  EXPECT_FALSE(host.event(9).sha256.empty());
}

TEST_F(SettleTest, FileGoneBeforeTheCheckClosesItsEvent) {
  std::wstring path = folder.child(L"gone.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ"));
  ASSERT_TRUE(workers.start());
  queue(path, 11);
  // Deleted while the record is still waiting, so the worker finds no file when the delay is over.
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  advance(2 * second);
  // The event has to be closed even though there is nothing to read, or it would look unfinished
  // for good. It ends with no hash and a Pending signature, and without notChecked, which is kept
  // for refused files.
  ASSERT_TRUE(waitFor([&] { return host.event(11).checked; }));
  FakeEvent event = host.event(11);
  EXPECT_TRUE(event.sha256.empty());
  EXPECT_EQ(event.signature.status, SignatureStatus::Pending);
  EXPECT_FALSE(event.notChecked);
}

TEST_F(SettleTest, NewerEventClosesTheOlderOne) {
  std::wstring path = folder.child(L"twice.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ"));
  queue(path, 20);
  // The same path under a new id: the single record passes to event 21, and event 20 is closed
  // during this very call, before the workers are started.
  queue(path, 21);
  FakeEvent older = host.event(20);
  EXPECT_TRUE(older.checked);
  EXPECT_FALSE(older.notChecked);
  EXPECT_EQ(older.signature.status, SignatureStatus::Pending);
  ASSERT_TRUE(workers.start());
  advance(2 * second);
  ASSERT_TRUE(waitFor([&] { return host.event(21).checked; }));
  // The one write is the closing; the results of the examination go to event 21 alone.
  EXPECT_EQ(host.event(20).writes, 1);
}

TEST_F(SettleTest, DroppedEventTakesNoResult) {
  std::wstring path = folder.child(L"cleared.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ"));
  queue(path, 30);
  {
    std::lock_guard<std::mutex> guard(host.lock);
    // The event disappears while its record is still waiting, so each write-back is answered with
    // false. The worker must still finish the record and offer the file to the archive.
    host.events.clear();
  }
  ASSERT_TRUE(workers.start());
  advance(2 * second);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return workers.recordCountLocked() == 0 && host.archived.size() == 1;
  }));
  std::lock_guard<std::mutex> guard(host.lock);
  // Looks at the map directly, because host.event would create the entry whose absence is to be
  // shown.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(SettleTest, DeletedCandidateIsArchivedFromItsRecord) {
  SettleOptions options;
  options.archiveFolder = folder.child(L"archive");
  {
    std::lock_guard<std::mutex> guard(host.lock);
    workers.setOptionsLocked(options);
  }
  std::wstring path = folder.child(L"report.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "text"));
  ASSERT_EQ(queue(path, 40), SettleQueued::Queued);
  {
    std::lock_guard<std::mutex> guard(host.lock);
    // Called with the lock held, though the name does not say so. An archive-only record is not
    // thrown away: it moves from the table to the released list, where the worker collects it
    // without waiting for the delay. The clock stays still in this test, so age can't be what
    // makes it due.
    workers.forgetRecord(toLower(path));
    EXPECT_EQ(workers.recordCountLocked(), 0u);
    EXPECT_EQ(workers.releasedCountLocked(), 1u);
  }
  ASSERT_TRUE(workers.start());
  // Released records are taken at the next wake-up whatever their age.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return host.archived.size() == 1;
  }, 1500));
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_EQ(host.archived[0], path);
  EXPECT_EQ(workers.releasedCountLocked(), 0u);
}

// A change recorded before its writer's facts were known waits for them, even when told to settle
// now: the archive names its run folder after the writer, and a writer inside a Windows component
// folder makes no archive candidate.
TEST_F(SettleTest, RecordsWaitForTheirWritersFacts) {
  SettleOptions options;
  options.archiveFolder = folder.child(L"archive");
  // Pid 1234 will turn out to run from this folder and pid 555 from elsewhere, which decides the
  // cases below.
  options.componentFolders = {L"c:\\windows\\system32\\"};
  setOptions(options);
  struct Case {
    const wchar_t* file;
    std::uint32_t pid;
    bool archived;          // offered to the archive once the facts are known
    bool candidate;         // as an archive candidate
    const wchar_t* writer;  // the name the archive sees
  } cases[] = {
      {L"tool.exe", 1234, true, false, L"svc.exe"},    // a program is checked all the same, not archived
      {L"notes.txt", 1234, false, false, L""},         // only an archive candidate: nothing left to do
      {L"other.txt", 555, true, true, L"app.exe"},
  };
  std::uint64_t id = 60;
  for (const Case& c : cases) {
    const std::wstring path = folder.child(c.file);
    ASSERT_TRUE(test::writeFileBytes(path, "MZ bytes"));
    std::lock_guard<std::mutex> guard(host.lock);
    host.events.emplace(id, FakeEvent());
    SettleSubject event = subject(path, id++);
    event.pid = c.pid;
    // A placeholder name for the time being. The item must later carry the name from the facts, or
    // the archive would name its folder after the pid.
    event.process = L"pid " + std::to_wstring(c.pid);
    event.factsPending = true;
    ASSERT_EQ(workers.queueForSettling(toLower(path), event), SettleQueued::Queued) << c.file;
    // The lock is already held here, so the Locked form is used. Asking to settle now lifts the
    // delay but not the wait for the facts.
    workers.settleNowLocked(toLower(path));
  }
  ASSERT_TRUE(workers.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {
    std::lock_guard<std::mutex> guard(host.lock);
    EXPECT_TRUE(host.archivedItems.empty()) << "settled before the writer was known";
    EXPECT_EQ(workers.recordCountLocked(), 3u);
    // The facts arrive by pid. tool.exe stops being a candidate but is still a program, so it is
    // examined. notes.txt was only a candidate, so its record is dropped. other.txt keeps its
    // flag. That makes two offered items out of three records.
    workers.writerFactsKnownLocked({{1234, {L"svc.exe", L"C:\\Windows\\System32\\svc.exe"}},
                                    {555, {L"app.exe", L"C:\\Apps\\app.exe"}}});
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return host.archivedItems.size() == 2;
  }));
  // Gives a wrongly kept notes.txt time to show up as a third item.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_EQ(workers.recordCountLocked(), 0u);
  EXPECT_EQ(host.archivedItems.size(), 2u);
  for (const Case& c : cases) {
    const SettledFile* item = nullptr;
    for (const SettledFile& archived : host.archivedItems) {
      if (archived.path == folder.child(c.file)) item = &archived;
    }
    // The item must be missing exactly where the case says so; the loop then moves on, as there is
    // nothing more to compare.
    ASSERT_EQ(item != nullptr, c.archived) << c.file;
    if (!item) continue;
    EXPECT_EQ(item->archiveCandidate, c.candidate) << c.file;
    EXPECT_EQ(item->writer, c.writer) << c.file;
  }
}

TEST_F(SettleTest, ForgetKeepsProgramRecords) {
  std::wstring path = folder.child(L"keep.exe");
  queue(path, 50);
  std::lock_guard<std::mutex> guard(host.lock);
  // A program still needs its check, so its record stays and nothing is released. An archive-only
  // record would have moved to the released list.
  workers.forgetRecord(toLower(path));
  EXPECT_TRUE(workers.hasRecordLocked(toLower(path)));
  EXPECT_EQ(workers.releasedCountLocked(), 0u);
}

TEST_F(SettleTest, RenameMovesTheRecord) {
  std::wstring temporary = toLower(folder.child(L"download.tmp"));
  std::wstring program = toLower(folder.child(L"download.exe"));
  std::wstring other = toLower(folder.child(L"other.exe"));
  SettleOptions options;
  options.archiveFolder = folder.child(L"archive");
  {
    std::lock_guard<std::mutex> guard(host.lock);
    workers.setOptionsLocked(options);
  }
  queue(folder.child(L"download.tmp"), 60);
  queue(folder.child(L"other.exe"), 61);
  std::lock_guard<std::mutex> guard(host.lock);
  // A record is found by its path, so it has to move to the new key; otherwise the settled file
  // would be looked for under a name that no longer exists.
  workers.renameRecord(temporary, program);
  EXPECT_FALSE(workers.hasRecordLocked(temporary));
  EXPECT_TRUE(workers.hasRecordLocked(program));
  // Onto a program that still has its record: the moved record is given up, the program's stays.
  workers.renameRecord(program, other);
  EXPECT_FALSE(workers.hasRecordLocked(program));
  EXPECT_TRUE(workers.hasRecordLocked(other));
  // Three renames' worth of names end in one record: two were queued, and the collision gave one
  // up.
  EXPECT_EQ(workers.recordCountLocked(), 1u);
}

// A sparse file of the given size (the content is zeros).
bool makeFileOfSize(const std::wstring& path, std::uint64_t size) {
  // CREATE_ALWAYS replaces a file of the same name. No content is written; the end of the file is
  // simply set at the wanted size, which makes files above the limit quick to create.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}

TEST_F(SettleTest, ProgramsOverOneHundredMegabytesWaitAndHashInTheBackground) {
  std::wstring limit = folder.child(L"limit.exe");
  std::wstring large = folder.child(L"large.exe");
  // The limit itself still counts as small; one byte more makes a file large.
  ASSERT_TRUE(makeFileOfSize(limit, SettleWorkers::largeFileSize));
  ASSERT_TRUE(makeFileOfSize(large, SettleWorkers::largeFileSize + 1));
  ASSERT_TRUE(workers.start());
  queue(limit, 70);
  queue(large, 71);
  advance(2 * second);
  // The longer limit leaves a slow machine time to hash the whole file.
  ASSERT_TRUE(waitFor([&] { return host.event(70).checked; }, 20000));
  EXPECT_FALSE(host.event(70).sha256.empty());
  // The large one waits again, 10 s after its last write.
  {
    std::lock_guard<std::mutex> guard(host.lock);
    EXPECT_TRUE(workers.hasRecordLocked(toLower(large)));
  }
  EXPECT_FALSE(host.event(71).checked);
  // With the 2 s from before, 11 s have passed since the last write, more than the 10 s a large
  // program waits.
  advance(9 * second);
  ASSERT_TRUE(waitFor([&] { return host.event(71).checked; }, 20000));
  FakeEvent event = host.event(71);
  EXPECT_FALSE(event.sha256.empty());
  // Both files hold nothing but zeros, so the one extra byte is what makes the hashes differ.
  EXPECT_NE(event.sha256, host.event(70).sha256);
  EXPECT_EQ(event.signature.status, SignatureStatus::Signed);
  EXPECT_FALSE(event.notChecked);
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_EQ(workers.recordCountLocked(), 0u);
  EXPECT_EQ(workers.hashQueueLengthLocked(), 0u);
}

TEST_F(SettleTest, LargeProgramFindingTheQueueFullIsNotChecked) {
  // 72 large programs asked to settle now reach the background queue in one batch. The worker's
  // first program waits in its signature read until the queue has been looked at, so however busy
  // the machine is, it takes one at most and the queue of 64 turns the last ones away.
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
  // Holds the background worker inside its first signature read until open is set, and counts how
  // many programs have got that far.
  setSignatureReader([&](const std::wstring&, HANDLE) {
    ++waiting;
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SignatureInfo info;
    info.status = SignatureStatus::Signed;
    return info;
  });
  const std::uint64_t first = 1000;
  const int count = 72;
  for (int index = 0; index < count; ++index) {
    std::wstring path = folder.child(L"large" + std::to_wstring(index) + L".exe");
    ASSERT_TRUE(makeFileOfSize(path, SettleWorkers::largeFileSize + 1));
    queue(path, first + index);
    std::lock_guard<std::mutex> guard(host.lock);
    // Skips both the normal delay and the longer one for large files, as the clock is not moved
    // here.
    workers.settleNowLocked(toLower(path));
  }
  // Started after all 72 records are in place, so they come due together and not in small groups
  // that the background worker could keep up with.
  ASSERT_TRUE(workers.start());
  auto notChecked = [&] {
    std::lock_guard<std::mutex> guard(host.lock);
    int found = 0;
    for (const auto& entry : host.events) found += entry.second.notChecked ? 1 : 0;
    return found;
  };
  // Two conditions together: every record has left the table, and the background worker is held in
  // its first program. After that neither count can change until open is set.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return workers.recordCountLocked() == 0 && waiting.load() == 1;
  }, 30000));
  const int given = notChecked();
  {
    std::lock_guard<std::mutex> guard(host.lock);
    // If the worker took its program early, 1 is held, 64 are queued and 72 - 1 - 64 = 7 are
    // refused. If it took it after the last refusal, 72 - 64 = 8 were refused and taking one
    // leaves 63 queued.
    const int queued = static_cast<int>(workers.hashQueueLengthLocked());
    // The worker took its first program before the queue filled, or after the last one was turned away.
    EXPECT_TRUE((queued == 64 && given == count - 1 - 64) || (queued == 63 && given == count - 64))
        << queued << " queued, " << given << " not checked";
  }
  // Stop drops the waiting programs and ends the running hash early, writing nothing.
  open = true;
  workers.stop();
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_EQ(workers.hashQueueLengthLocked(), 0u);
}

TEST_F(SettleTest, LargePlainFileIsNeitherHashedNorArchived) {
  SettleOptions options;
  options.archiveFolder = folder.child(L"archive");
  {
    std::lock_guard<std::mutex> guard(host.lock);
    workers.setOptionsLocked(options);
  }
  std::wstring path = folder.child(L"big.bin");
  // One byte above the limit. Size counts against a plain file: a program of this size would go to
  // the background queue, but this record is dropped.
  ASSERT_TRUE(makeFileOfSize(path, SettleWorkers::largeFileSize + 1));
  ASSERT_TRUE(workers.start());
  queue(path, 80);
  advance(2 * second);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(host.lock);
    return workers.recordCountLocked() == 0;
  }));
  // The record leaves the table before any later step would show, so a late write-back or archive
  // call gets time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(host.event(80).writes, 0);
  std::lock_guard<std::mutex> guard(host.lock);
  EXPECT_TRUE(host.archived.empty());
}

TEST_F(SettleTest, StopReturnsPromptlyAndKeepsRecords) {
  std::wstring path = folder.child(L"kept.exe");
  ASSERT_TRUE(workers.start());
  // A second start while the workers run is refused.
  EXPECT_FALSE(workers.start());
  // The clock stays still, so this record is waiting and not due when stop is called.
  queue(path, 90);
  auto begun = std::chrono::steady_clock::now();
  workers.stop();
  // Stopping must not sit out the settle delay of waiting records; the limit is in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  std::lock_guard<std::mutex> guard(host.lock);
  // Stopping ends the threads but does not discard waiting work: the record is still in the table.
  EXPECT_TRUE(workers.hasRecordLocked(toLower(path)));
}

}  // namespace
}  // namespace corvantis
