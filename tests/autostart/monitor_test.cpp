// The autostart monitor's thread and scheduler with an injected clock and scans, its change watches
// on real registry keys, and the baseline it keeps across monitors.
#include "autostart/autostart_monitor.h"
#include "autostart/scan_step.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/handle.h"
#include "core/text.h"
#include "engine/engine_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::waitUntil;

using autostart::Entry;
using autostart::Kind;
using autoruns::KindReport;
using autoruns::KindReportItem;

// Drives AutostartMonitor with a clock, scans and watch lists held by the fixture, and checks when
// it scans, what it reports against its baseline and how real registry changes reach it. The
// callbacks run on the monitor's thread, where they count scans and store reports that the tests
// read back. Most tests enable a monitor, wait for its first pass and then move the clock with
// advance(), which also wakes the scheduler. What must happen is awaited with waitUntil, and what
// must not happen is checked after settle() has given the scheduler real time to act. The baseline
// file lies in the fixture's temporary folder, so a later monitor can continue from an earlier
// one.
Entry runEntry(const std::wstring& key, const std::wstring& command) {
  Entry entry;
  entry.kind = Kind::LoginItems;
  entry.source = L"HKCU_Run";
  entry.key = key;
  entry.name = key;
  entry.command = command;
  entry.image = command;
  return entry;
}

// A monitor whose scans, watch lists and clock the test holds.
class MonitorTest : public ::testing::Test {
 protected:
  // Returns a fresh set that a test can change before building its own monitor. The lambdas hold
  // the fixture's address, so a monitor must be gone before the fixture is; the tests keep theirs
  // as locals.
  AutostartMonitor::Callbacks callbacks() {
    AutostartMonitor::Callbacks c;
    c.report = [this](const KindReport& report) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(report);
      // The report is stored before the throw, so failed deliveries can be inspected too. The
      // counter gives the number of coming failures: with 4, the fifth report is accepted.
      if (failReports > 0) {
        --failReports;
        throw std::runtime_error("no rows");
      }
      return true;
    };
    c.fullPassDone = [this] { ++fullPasses; };
    c.scanSeconds = [this] { return scanSeconds.load(); };
    c.scanOverride = [this](Kind kind) {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted when the scan starts, so scansOf can reach a number before the report of that scan
      // has arrived. Tests that need the finished scan use scansDoneOf or requestScan.
      ++scans[static_cast<unsigned>(kind)];
      return results[static_cast<unsigned>(kind)];
    };
    c.watchListOverride = [this](Kind kind) {
      std::lock_guard<std::mutex> lock(mutex);
      return watchLists[static_cast<unsigned>(kind)];
    };
    return c;
  }
  // Each call names the same baseline file, so a second monitor made in one test starts from what
  // the first recorded. Ticks for the scheduler and file time for first-seen stamps are separate
  // clocks.
  std::unique_ptr<AutostartMonitor> makeMonitor() {
    AutostartMonitor::Clocks clocks;
    clocks.tickMs = [this] { return clock.load(); };
    clocks.fileTime = [this] { return fileTime.load(); };
    return std::make_unique<AutostartMonitor>(data.child(L"autoruns_seen.tsv"), callbacks(), clocks);
  }
  int scansOf(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    return scans[static_cast<unsigned>(kind)];
  }
  // Moves the clock and lets the scheduler look at it.
  void advance(AutostartMonitor& monitor, std::uint64_t ms) {
    clock += ms;
    monitor.clockChanged();
  }
  // The scheduler had time to act on what it saw.
  static void settle() { Sleep(60); }
  // Takes effect at the kind's next scan; reports already stored keep their entries.
  void setEntries(Kind kind, std::vector<Entry> entries) {
    std::lock_guard<std::mutex> lock(mutex);
    results[static_cast<unsigned>(kind)].entries = std::move(entries);
  }
  // Returns a copy, so the caller can look at it without the lock, and an empty report when there
  // is none yet.
  KindReport lastReport() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.empty() ? KindReport() : reports.back();
  }
  // Waits for the first pass of all five kinds.
  void firstPass(AutostartMonitor& monitor) {
    // Hijacks is the last kind of a pass, so its finished scan means the other four are done as
    // well.
    ASSERT_TRUE(waitUntil([&] { return monitor.scansDoneOf(Kind::Hijacks) >= 1 && fullPasses.load() >= 1; }));
  }

  test::TempFolder data;
  std::atomic<std::uint64_t> clock{1000000};
  std::atomic<std::uint64_t> fileTime{133000000000000000ull};
  std::atomic<int> scanSeconds{60};
  std::atomic<int> fullPasses{0};
  std::mutex mutex;
  int failReports = 0;
  // This and the two arrays below are indexed by the value of Kind, 0 to 4, the same numbers that
  // give the bits in scan masks.
  int scans[5] = {};
  autostart::ScanResult results[5];
  autostart::WatchList watchLists[5];
  std::vector<KindReport> reports;
};

TEST_F(MonitorTest, ChangesSettleForQuietTimeOrAtMostThreeSeconds) {
  auto monitor = makeMonitor();
  monitor->enable();
  firstPass(*monitor);
  const int before = scansOf(Kind::LoginItems);
  // Ten changes 100 ms apart: one scan, 300 ms after the last.
  for (int i = 0; i < 10; ++i) {
    // Mask 1 is the bit of LoginItems, kind 0.
    monitor->markChanged(1, false);
    advance(*monitor, 100);
  }
  // The loop ended 100 ms after its last change, so this reaches 299 ms and the next step exactly
  // 300. Only 1200 ms have passed since the first change, so the three-second cap plays no part.
  advance(*monitor, 199);
  settle();
  EXPECT_EQ(scansOf(Kind::LoginItems), before);
  advance(*monitor, 1);
  EXPECT_TRUE(waitUntil([&] { return scansOf(Kind::LoginItems) == before + 1; }));
  settle();
  // The second look after settling makes sure that ten changes did not leave another scan waiting.
  EXPECT_EQ(scansOf(Kind::LoginItems), before + 1);
  EXPECT_EQ(scansOf(Kind::Services), 1) << "only the changed kind";

  // A change every 200 ms without end: a scan 3000 ms after the first.
  monitor->markChanged(1, false);
  // Fourteen steps of 200 ms put the last change 2800 ms after the first. The quiet time starts
  // again at each change, so it cannot end while they keep coming.
  for (int i = 0; i < 14; ++i) {
    advance(*monitor, 200);
    monitor->markChanged(1, false);
  }
  settle();
  EXPECT_EQ(scansOf(Kind::LoginItems), before + 1);
  // Now 3000 ms after the first change but only 200 after the last, so it is the cap that starts
  // this scan.
  advance(*monitor, 200);
  EXPECT_TRUE(waitUntil([&] { return scansOf(Kind::LoginItems) == before + 2; }));
  EXPECT_EQ(fullPasses.load(), 1);
}

TEST_F(MonitorTest, PeriodIsClampedAndForcedRescansWaitFifteenSeconds) {
  struct Case {
    int seconds;
    std::uint64_t periodMs;
  };
  // Anything under 15 seconds becomes 15 and anything over an hour becomes an hour: 5 gives 15000
  // ms, 100000 gives 3600000 ms, and 60 is taken as it is.
  const Case cases[] = {{5, 15000}, {0, 15000}, {100000, 3600000}, {60, 60000}};
  for (const Case& c : cases) {
    scanSeconds = c.seconds;
    auto monitor = makeMonitor();
    monitor->enable();
    firstPass(*monitor);
    // The counter runs on across the monitors of this loop, so each round compares with its own
    // starting value.
    const int passes = fullPasses.load();
    advance(*monitor, c.periodMs - 1);
    settle();
    EXPECT_EQ(fullPasses.load(), passes) << c.seconds;
    advance(*monitor, 1);
    EXPECT_TRUE(waitUntil([&] { return fullPasses.load() == passes + 1; })) << c.seconds;
    monitor->disable();
  }

  // An hour's period keeps the scheduled pass out of the 15 seconds measured below.
  scanSeconds = 3600;
  auto monitor = makeMonitor();
  monitor->scheduleFullRescan();  // disabled: nothing planned
  monitor->enable();
  firstPass(*monitor);
  // The watch lists are empty here. The one place left is the HKEY_USERS key that
  // collectWatchPlaces puts first.
  EXPECT_EQ(monitor->watchGroupSizes(), std::vector<std::size_t>({1}));
  const int passes = fullPasses.load();
  monitor->scheduleFullRescan();
  EXPECT_TRUE(monitor->watchGroupSizes().empty()) << "the watches stop at once";
  advance(*monitor, 14999);
  settle();
  EXPECT_EQ(fullPasses.load(), passes);
  advance(*monitor, 1);
  EXPECT_TRUE(waitUntil([&] { return fullPasses.load() == passes + 1; }));
  EXPECT_TRUE(waitUntil([&] { return monitor->watchGroupSizes().size() == 1; })) << "rebuilt by the forced rescan";
}

TEST_F(MonitorTest, ASignInRescansThreeKindsASecondLater) {
  auto monitor = makeMonitor();
  monitor->enable();
  firstPass(*monitor);
  // No kind bits, only the sign-in flag: the monitor itself chooses which kinds to scan.
  monitor->markChanged(0, true);
  advance(*monitor, 999);
  settle();
  EXPECT_EQ(scansOf(Kind::LoginItems), 1);
  advance(*monitor, 1);
  // Hijacks comes last of the three, so once it is counted the other two counts can be checked
  // without waiting.
  EXPECT_TRUE(waitUntil([&] { return scansOf(Kind::Hijacks) == 2; }));
  EXPECT_EQ(scansOf(Kind::LoginItems), 2);
  EXPECT_EQ(scansOf(Kind::ContextMenu), 2);
  EXPECT_EQ(scansOf(Kind::Services), 1);
  EXPECT_EQ(fullPasses.load(), 1) << "not a full pass";
}

TEST_F(MonitorTest, RequestsWaitForTheirScanButNeverOnTheMonitorThread) {
  auto monitor = makeMonitor();
  // While inactive a request scans and the thread ends again.
  monitor->requestScan(1u << 2, 30000);
  EXPECT_EQ(scansOf(Kind::Services), 1);
  EXPECT_EQ(scansOf(Kind::LoginItems), 0);

  // Stays at -1 until the nested request has been timed. The handler tests it so that the report
  // of the second scan does not ask for a third.
  std::atomic<std::int64_t> insideMs{-1};
  AutostartMonitor::Callbacks c = callbacks();
  AutostartMonitor* self = nullptr;
  c.report = [&](const KindReport& report) {
    if (report.kind == Kind::ContextMenu && insideMs < 0) {
      const auto start = std::chrono::steady_clock::now();
      // Called on the monitor's own thread, which is the one that would have to run the scan.
      // Waiting here would last the full 30 seconds, so the request must return at once and leave
      // the scan for later.
      self->requestScan(1u << 3, 30000);
      insideMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    return true;
  };
  AutostartMonitor inner(data.child(L"other.tsv"), c);
  // Has to be set before the first request, because the handler uses the pointer as soon as a
  // report arrives.
  self = &inner;
  inner.requestScan(1u << 3, 30000);
  // One scan for the request from the test and one for the request made inside the handler.
  EXPECT_TRUE(waitUntil([&] { return inner.scansDoneOf(Kind::ContextMenu) == 2; }));
  EXPECT_GE(insideMs.load(), 0);
  EXPECT_LT(insideMs.load(), 1000);
}

// A rescan a user asks for runs once: asked for again while it runs or shortly after it ended, the
// request joins it; later a new one runs. An action's own request for scans never joins, and a
// rescan given up by a stop lets the next request ask again.
TEST_F(MonitorTest, ARescanAskedForWhileOneRunsOrJustEndedJoinsIt) {
  // A manual-reset event: once set it lets every later wait through, until the test resets it for
  // the second hold.
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> hold{true};
  std::atomic<int> held{0};
  AutostartMonitor::Callbacks c = callbacks();
  // Keeps the fixture's callback under the name count, so scans are still counted. A held scan is
  // counted only after its release.
  c.scanOverride = [&, count = c.scanOverride](Kind kind) {
    // The pass's last kind waits while the test holds it.
    if (kind == Kind::Hijacks && hold.load()) {
      ++held;
      // The wait is limited so that a failed check cannot leave the monitor's thread stuck for
      // good.
      WaitForSingleObject(release.get(), 10000);
    }
    return count(kind);
  };
  AutostartMonitor::Clocks clocks;
  clocks.tickMs = [this] { return clock.load(); };
  AutostartMonitor monitor(data.child(L"rescans.tsv"), c, clocks);

  // True means a new rescan was started, false that the request joined one. The monitor is never
  // enabled here, so no scheduled pass mixes into the counts.
  EXPECT_TRUE(monitor.requestRescan());
  ASSERT_TRUE(waitUntil([&] { return held.load() == 1; }));
  EXPECT_FALSE(monitor.requestRescan()) << "asked for while one runs";
  // The whole join time passes while the rescan is still held. It must not use up the window,
  // which begins when the rescan ends.
  advance(monitor, AutostartMonitor::kRescanJoinMs);
  EXPECT_FALSE(monitor.requestRescan()) << "however long it runs";
  hold = false;
  SetEvent(release.get());
  ASSERT_TRUE(waitUntil([&] { return monitor.scansDoneOf(Kind::Hijacks) == 1; }));
  EXPECT_FALSE(monitor.requestRescan()) << "just after it ended";
  advance(monitor, AutostartMonitor::kRescanJoinMs - 1);
  EXPECT_FALSE(monitor.requestRescan());
  settle();
  // One scan per kind shows that the four joined requests started nothing.
  for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(scansOf(static_cast<Kind>(k)), 1) << "kind " << k;

  // Completes the join time exactly, and that is already late enough for a new rescan.
  advance(monitor, 1);
  EXPECT_TRUE(monitor.requestRescan());
  ASSERT_TRUE(waitUntil([&] { return monitor.scansDoneOf(Kind::Hijacks) == 2; }));
  for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(scansOf(static_cast<Kind>(k)), 2) << "kind " << k;
  monitor.requestScan(1, 30000);
  EXPECT_EQ(scansOf(Kind::LoginItems), 3) << "an action's own scan is not joined";

  hold = true;
  // Without the reset the event would still be set from the first hold, and the scan would run
  // straight through.
  ResetEvent(release.get());
  advance(monitor, AutostartMonitor::kRescanJoinMs);
  EXPECT_TRUE(monitor.requestRescan());
  ASSERT_TRUE(waitUntil([&] { return held.load() == 2; }));
  // On a thread of its own because stopping has to wait for the monitor's thread, which is held in
  // the scan that this test releases further down.
  std::thread stop([&] { monitor.disable(); });
  // The scan may go on only after the stop has been asked for. Released earlier, the rescan could
  // end normally and the next request would rightly join it.
  EXPECT_TRUE(waitUntil([&] { return monitor.stopping.load(); }));
  hold = false;
  SetEvent(release.get());
  stop.join();
  // The clock has not moved since the rescan began, so only the stop explains why this request is
  // not joined.
  EXPECT_TRUE(monitor.requestRescan()) << "the one a stop gave up is not joined";
  // Two complete rescans, the one that was given up after its held scan was counted, and this one.
  EXPECT_TRUE(waitUntil([&] { return scansOf(Kind::Hijacks) == 4; }));
}

TEST_F(MonitorTest, EachKindScanComesAfterTheCallBeforeIt) {
  std::vector<int> steps;  // -1 for the call before a scan, else the kind scanned
  AutostartMonitor::Callbacks c = callbacks();
  c.beforeScan = [&] { steps.push_back(-1); };
  c.scanOverride = [&](Kind kind) {
    steps.push_back(static_cast<int>(kind));
    return autostart::ScanResult();
  };
  AutostartMonitor monitor(data.child(L"other.tsv"), c);
  // Bits 1 and 3 ask for two kinds in one request, and the call before a scan must come once for
  // each of them. The steps are read after requestScan has returned, when both scans are over.
  monitor.requestScan((1u << 1) | (1u << 3), 30000);
  EXPECT_EQ(steps, (std::vector<int>{-1, 1, -1, 3}));
}

// A scan is background work: its thread runs below normal priority, and between any two items
// (where scanners look for a stop) it gives way to the engine, which may let it wait.
TEST_F(MonitorTest, AScanRunsBelowNormalAndGivesWayBetweenItsItems) {
  std::vector<int> steps;  // -1 before a scan, -2 between two items, else the kind scanned
  // Starts as the error value, so the check below also fails if the scan never ran.
  int priority = THREAD_PRIORITY_ERROR_RETURN;
  AutostartMonitor::Callbacks c = callbacks();
  c.beforeScan = [&] { steps.push_back(-1); };
  c.betweenItems = [&] { steps.push_back(-2); };
  c.scanOverride = [&](Kind kind) {
    priority = GetThreadPriority(GetCurrentThread());
    steps.push_back(static_cast<int>(kind));
    // Asking whether to stop is what triggers the call between items: three questions add three
    // times -2 after the kind's own step. The answer is false as no stop was asked for.
    for (int item = 0; item < 3; ++item) EXPECT_FALSE(autostart::scanStopped());
    return autostart::ScanResult();
  };
  AutostartMonitor monitor(data.child(L"other.tsv"), c);
  monitor.requestScan(1u << 2, 30000);
  EXPECT_EQ(priority, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(steps, (std::vector<int>{-1, 2, -2, -2, -2}));
}

TEST_F(MonitorTest, NewChangedSwitchedOffAndOwnChanges) {
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe")});
  auto monitor = makeMonitor();
  monitor->enable();
  firstPass(*monitor);
  KindReport report = lastReport();
  EXPECT_TRUE(reports.front().baselineRecorded);

  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe"), runEntry(L"b", L"C:\\b.exe")});
  monitor->requestScan(1, 30000);
  report = lastReport();
  ASSERT_EQ(report.items.size(), 2u);
  EXPECT_EQ(report.items[1].status, KindReportItem::newEntry);
  EXPECT_EQ(report.items[1].firstSeen, fileTime.load());

  // The program's own change, confirmed: no report; it is forgotten after that scan.
  monitor->expectOwnChange(L"0|hkcu_run||b");
  monitor->confirmOwnChange(L"0|hkcu_run||b");
  Entry off = runEntry(L"b", L"C:\\b.exe");
  off.flags = autostart::EntryFlag::disabled;
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe"), off});
  monitor->requestScan(1, 30000);
  // The entry is now disabled, a change that would otherwise be reported, as switching it back on
  // is below.
  EXPECT_EQ(lastReport().items[1].status, KindReportItem::unchanged);
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe"), runEntry(L"b", L"C:\\b.exe")});
  monitor->requestScan(1, 30000);
  EXPECT_EQ(lastReport().items[1].status, KindReportItem::changed) << "the expectation was used up";

  // Expected but never confirmed: it lasts 60 s.
  monitor->expectOwnChange(L"0|hkcu_run||a");
  // Sixty seconds is also the scan period of this fixture, so a scheduled pass falls due at the
  // same moment.
  advance(*monitor, 60000);
  std::size_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Marks where the new reports begin, so the change of b reported earlier cannot satisfy the
    // check.
    seen = reports.size();
  }
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a2.exe"), runEntry(L"b", L"C:\\b.exe")});
  monitor->requestScan(1, 30000);
  // The minute that passed may also start a scheduled scan: whichever scan met the change reports it.
  std::lock_guard<std::mutex> lock(mutex);
  // Reports of other kinds have no items, hence the test for empty. The lock is declared after the
  // monitor and so is released before the monitor is destroyed, whose thread takes the same mutex
  // in its callbacks.
  const bool reported = std::any_of(reports.begin() + static_cast<std::ptrdiff_t>(seen), reports.end(), [](const KindReport& r) {
    return !r.items.empty() && r.items[0].status == KindReportItem::changed;
  });
  EXPECT_TRUE(reported) << "the expectation ran out";
}

TEST_F(MonitorTest, AFailingReportHandlerIsRetriedAndTheFourthFailureAccepted) {
  setEntries(Kind::Services, {});
  auto monitor = makeMonitor();
  monitor->enable();
  firstPass(*monitor);
  // runEntry builds a login item, so kind and source are replaced to make it a service.
  Entry service = runEntry(L"svc", L"C:\\svc.exe");
  service.kind = Kind::Services;
  service.source = L"Service";
  setEntries(Kind::Services, {service});
  failReports = 4;
  test::LogWatch log;
  for (int i = 0; i < 4; ++i) monitor->requestScan(1u << 2, 30000);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(reports.size(), 4u);
    for (std::size_t i = reports.size() - 4; i < reports.size(); ++i) {
      ASSERT_EQ(reports[i].items.size(), 1u);
      // The entry stays new through all four attempts: a report that was not taken does not move
      // the baseline.
      EXPECT_EQ(reports[i].items[0].status, KindReportItem::newEntry) << "reported again until taken";
    }
  }
  EXPECT_EQ(log.count(L"Autostart: the rows of Services could not be built; what changed is reported again at the "
                      L"next scan"),
            3u);
  // The shorter text also matches the three longer messages. Four in all means that the last
  // failure is logged without promising another report.
  EXPECT_EQ(log.count(L"Autostart: the rows of Services could not be built"), 4u);
  monitor->requestScan(1u << 2, 30000);
  // After the fourth failure the entry was accepted into the baseline, so the fifth scan finds
  // nothing new.
  EXPECT_EQ(lastReport().items[0].status, KindReportItem::unchanged);
  monitor->disable();
  EXPECT_NE(test::readFileBytes(data.child(L"autoruns_seen.tsv")).find("2|service||svc\t"), std::string::npos);
}

TEST_F(MonitorTest, BaselineOutlivesTheMonitorAndAScannerThatThrows) {
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe")});
  {
    test::LogWatch log;
    // Lives only in this block, so the first monitor is gone before the second opens the same
    // baseline file.
    auto first = makeMonitor();
    first->enable();
    firstPass(*first);
    EXPECT_EQ(log.count(L"Autostart: no baseline yet; what starts automatically now is recorded without alerts"), 1u);
    EXPECT_EQ(log.count(L"Autostart: watching 1 keys and folders for changes"), 1u);
  }
  // Leaves only reports of the second monitor, so the first one stored below is its scan of
  // LoginItems.
  reports.clear();
  setEntries(Kind::LoginItems, {runEntry(L"a", L"C:\\a.exe"), runEntry(L"b", L"C:\\b.exe")});
  auto second = makeMonitor();
  second->enable();
  firstPass(*second);
  KindReport report;
  {
    std::lock_guard<std::mutex> lock(mutex);
    report = reports.front();
  }
  EXPECT_FALSE(report.baselineRecorded);
  ASSERT_EQ(report.items.size(), 2u);
  EXPECT_EQ(report.items[0].status, KindReportItem::unchanged);
  // b appeared while no monitor ran, and is still found as new by comparison with the file.
  EXPECT_EQ(report.items[1].status, KindReportItem::newEntry);

  // A scanner that throws: an unreliable scan keeps every item, and the problem is logged once.
  AutostartMonitor::Callbacks c = callbacks();
  c.scanOverride = [](Kind) -> autostart::ScanResult { throw std::runtime_error("broken"); };
  test::LogWatch log;
  AutostartMonitor throwing(data.child(L"autoruns_seen.tsv"), c);
  throwing.requestScan(1, 30000);
  // The second failing scan must not log the same problem again.
  throwing.requestScan(1, 30000);
  EXPECT_EQ(log.count(L"Autostart: Login items could not be read completely (broken); what it missed stays listed"), 1u);
  report = lastReport();
  EXPECT_FALSE(report.complete);
  // An incomplete scan proves nothing about entries it did not return, so none may be called
  // removed.
  EXPECT_TRUE(report.removed.empty());
}

TEST_F(MonitorTest, WatchListsAreMergedAndRemoteFoldersDropped) {
  test::LogWatch log;
  const auto places = AutostartMonitor::collectWatchPlaces([](Kind kind) {
    autostart::WatchList list;
    if (kind == Kind::LoginItems || kind == Kind::Hijacks) {
      list.keys.push_back({HKEY_LOCAL_MACHINE, L"Software\\Run", 0x100, false, kind});
      // The same key as above, as registry paths ignore case, but in another view. The two views
      // must stay separate places.
      list.keys.push_back({HKEY_LOCAL_MACHINE, L"SOFTWARE\\RUN", 0x200, false, kind});
      list.folders.push_back({L"\\\\server\\share", false, kind});
      list.folders.push_back({L"", false, kind});
      list.folders.push_back({L"C:\\Start", true, kind});
    }
    // One failing list costs only its own kind: a warning is logged and the places of the other
    // kinds are kept.
    if (kind == Kind::Services) throw std::runtime_error("no list");
    return list;
  });
  // HKEY_USERS, the key in two views and the one local folder. The share and the empty path are
  // dropped.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0].root, HKEY_USERS);
  EXPECT_TRUE(places[0].namesOnly);
  EXPECT_EQ(places[0].kinds, 0u);
  // Bits 0 and 4, LoginItems and Hijacks: both named the place, so it is watched once for the two
  // of them.
  EXPECT_EQ(places[1].kinds, 0x11u);
  EXPECT_EQ(places[2].view, 0x200u);
  EXPECT_EQ(places[2].kinds, 0x11u);
  EXPECT_TRUE(places[3].isFolder);
  EXPECT_EQ(log.count(L"Autostart: the watch list of Services failed", Level::Warning), 1u);
}

class MonitorWatchTest : public MonitorTest {
 protected:
  void SetUp() override {
    subkey = L"Software\\CorvantisTests\\watch-" + std::to_wstring(GetCurrentProcessId());
    // Removes what an earlier run with the same process id may have left, so the test starts
    // without old subkeys.
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Closes the handle before the tree below it is deleted.
    key.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  }
  std::wstring subkey;
  RegKey key;
};

TEST_F(MonitorWatchTest, ARegistryChangeRescansItsKindAndGroupsHoldSixtyThree) {
  for (int i = 0; i < 129; ++i) {
    RegKey child;
    ASSERT_EQ(RegCreateKeyExW(key.get(), (L"k" + std::to_wstring(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              child.put(), nullptr),
              ERROR_SUCCESS);
    // Even numbers go to LoginItems and odd ones to ScheduledTasks, so a change to k1 must rescan
    // only the second.
    watchLists[i % 2 == 0 ? 0 : 1].keys.push_back(
        {HKEY_CURRENT_USER, subkey + L"\\k" + std::to_wstring(i), 0, false, i % 2 == 0 ? Kind::LoginItems : Kind::ScheduledTasks});
  }
  watchLists[2].keys.push_back({HKEY_CURRENT_USER, subkey + L"\\missing", 0, false, Kind::Services});
  auto monitor = makeMonitor();
  monitor->enable();
  firstPass(*monitor);
  // 129 keys and HKEY_USERS make 130 working watches, split as 63 + 63 + 4; the missing key is
  // counted as failed instead. A group of 63 stays below the 64 handles that one
  // WaitForMultipleObjects call accepts.
  EXPECT_EQ(monitor->watchGroupSizes(), std::vector<std::size_t>({63, 63, 4}));
  EXPECT_EQ(monitor->failedWatchCount(), 1u);

  RegKey child;
  ASSERT_EQ(RegOpenKeyExW(key.get(), L"k1", 0, KEY_ALL_ACCESS, child.put()), ERROR_SUCCESS);
  const DWORD value = 1;
  ASSERT_EQ(RegSetValueExW(child.get(), L"new", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  // The notification arrives in real time. It has to be noticed before the clock moves, or the 300
  // ms of quiet would be counted from the later time.
  settle();
  advance(*monitor, 300);
  EXPECT_TRUE(waitUntil([&] { return scansOf(Kind::ScheduledTasks) == 2; }));
  EXPECT_EQ(scansOf(Kind::LoginItems), 1);

  // The missing key appears: the next periodic pass finds it armable and rebuilds the watches.
  RegKey created;
  ASSERT_EQ(RegCreateKeyExW(key.get(), L"missing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.put(), nullptr),
            ERROR_SUCCESS);
  advance(*monitor, 60000);
  EXPECT_TRUE(waitUntil([&] { return monitor->failedWatchCount() == 0; }));
  // The key that was missing joins the last group, making 131 watches in all.
  EXPECT_EQ(monitor->watchGroupSizes(), std::vector<std::size_t>({63, 63, 5}));
}

}  // namespace
}  // namespace corvantis
