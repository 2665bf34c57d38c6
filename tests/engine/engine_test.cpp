// The engine object: construction and destruction, start/stop/pause, the check queue, the tick and
// frozen.journal as the engine keeps it. Held processes are real suspended children
// (count_probe.exe), so "held" and "released" are seen in whether they count.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingChild;
using test::FailingResume;
using test::LogWatch;

// Runs the engine against a temporary data folder and drives it through its own members: tests put
// rows and holds into it directly, then call start, stop, tick or a release and look at the
// result. The tick and steady clocks are plain atomics, so time-outs of twenty seconds or a minute
// pass in one addition. Whatever a test writes into the engine's rows or held set goes through
// rowsMutex where threads may share it. Results are read from three places: the rows and status,
// the bytes of frozen.journal, and whether a child process still counts.
class EngineTest : public ::testing::Test {
 protected:
  // The clocks the engine reads, moved by the tests; the capture delivers nothing, so the engine
  // never acts on another program of this machine.
  EngineSeams seams() {
    EngineSeams s;
    // Returning false turns every captured event away. Without it, programs starting on the
    // machine during a test would add rows and raise the revision that several tests compare
    // exactly.
    s.eventFilter = [](const ProcessEvent&) { return false; };
    // The clock lambdas read the fixture's atomics through this, so an engine must end before the
    // fixture does. The tests keep their engines as locals, which ensures that.
    s.tickMs = [this] { return tickMs.load(); };
    s.steadyMs = [this] { return steadyMs.load(); };
    // File time stays real while the other two clocks stand still until a test moves them, so
    // advancing steadyMs does not shift it.
    s.fileTime = [] { return nowFileTime(); };
    s.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    return s;
  }

  std::unique_ptr<Engine> makeEngine() {
    auto engine = std::make_unique<Engine>(config, rules, seams());
    // Set after construction, so the counter leaves out anything the constructor itself might
    // signal. It is atomic because the engine may call back from a thread of its own.
    engine->onChanged = [this] { ++changes; };
    return engine;
  }

  std::wstring journalPath() const { return data.path() + L"\\frozen.journal"; }
  std::string journalText() const { return test::readFileBytes(journalPath()); }
  bool journalExists() const { return GetFileAttributesW(journalPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

  // Suspends the child and records it as the engine does when it holds a process: a frozen row
  // with the status and an entry in the held set.
  const ProcessRow& holdChild(Engine& engine, CountingChild& child, ProcessStatus status) {
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can stand only in functions
    // that return void. A failed suspension is therefore reported while the row and the hold are
    // still recorded.
    EXPECT_TRUE(suspendProcess(child.pid(), child.createTime()));
    // Takes rowsMutex itself, and a std::mutex cannot be locked twice by one thread, so callers
    // must not already hold it. Row and held-set entry are added under the same lock, so no tick
    // can see one without the other.
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    ProcessRow row;
    row.id = engine.nextRowId++;
    row.pid = child.pid();
    row.started = child.createTime();
    row.name = L"count_probe.exe";
    row.status = status;
    row.frozen = true;
    row.seenAtMs = steadyMs.load();
    engine.addRow(row);
    engine.startFrozen.add({child.pid(), child.createTime()});
    // The reference points into the engine's own list, not at the local row. Callers read the id
    // from it at once and look the row up by that id later.
    return engine.rows.back();
  }

  ProcessRow rowOf(Engine& engine, std::uint32_t pid) {
    for (const ProcessRow& row : engine.processRows()) {
      if (row.pid == pid) return row;
    }
    // Reports the missing row and still returns an empty one, so the comparisons that follow fail
    // as well instead of the test crashing.
    ADD_FAILURE() << "no row for pid " << pid;
    return {};
  }

  // Must stay the first member: config and rules build their paths from data.path(), and members
  // are initialised in declaration order. In reverse order at the end, the folder also outlives
  // both of them.
  test::ScopedDataDir data;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::atomic<std::uint64_t> tickMs{10000000};
  std::atomic<double> steadyMs{5000000};
  std::atomic<int> changes{0};
};

// Builds the journal line for one hold: pid, tab, creation time, CR LF. Pid 1234 created at 5678
// gives "1234\t5678\r\n". The creation time tells the process apart from a later one that was
// given the same pid.
std::string holdLine(std::uint32_t pid, std::uint64_t createTime) {
  return std::to_string(pid) + "\t" + std::to_string(createTime) + "\r\n";
}

// ---- Construction and destruction ----

TEST_F(EngineTest, NewEngineIsStoppedWithEmptyFigures) {
  auto engine = makeEngine();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(engine->revision(), 0u);
  EngineStatus status = engine->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.heldNow, 0u);
  // The series has its full length from the start, filled with zeros, so a reader gets the same
  // number of seconds before the first tick as after it.
  EXPECT_EQ(status.startsPerSecond, std::vector<float>(kStartsPerSecondSeconds, 0.0f));
  EXPECT_EQ(status.lastDetectionMs, -1);
  EXPECT_EQ(status.meanFreezeMs, -1);
  EXPECT_TRUE(engine->processRows().empty());
  EXPECT_EQ(engine->runStamp.size(), 14u);
  EXPECT_GT(engine->nextRowId, 65536u);
}

TEST_F(EngineTest, AutostartSlotsWithoutEntries) {
  auto engine = makeEngine();
  std::wstring message;
  EXPECT_FALSE(engine->changeAutostart(1, 2, message));
  EXPECT_EQ(message, L"This entry is no longer listed. Refresh the list and try again.");
  EXPECT_TRUE(engine->autorunRows().empty());
  EXPECT_FALSE(engine->autorunSetContains(L"c:\\a.exe"));
  EXPECT_FALSE(engine->noteAutostartProgramStart(L"c:\\a.exe", L"", 1234).has_value());
  EXPECT_TRUE(engine->unreadableFiles().empty());
  // Neither call has a result to compare. The test asks that both return normally when no
  // autostart entry is known, even for an id that does not exist.
  engine->rescanAutoruns();
  engine->deleteAutorun(1);
}

TEST_F(EngineTest, ConstructionResumesWhatAPreviousRunLeftSuspended) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  // Shows that the suspension took effect. Without this, a child that had been running all along
  // would pass the check for resuming further down.
  ASSERT_TRUE(child.standsStillFor(200));
  ASSERT_TRUE(test::writeFileBytes(journalPath(), holdLine(child.pid(), child.createTime())));

  // Has to exist before the engine, because the message it counts is logged while the constructor
  // works through the journal.
  LogWatch log;
  auto engine = makeEngine();
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(log.count(L"Resumed 1 process(es) left suspended by a previous session"), 1u);
}

// A process whose resume fails while it still runs must stay on record: in the journal after the
// restore and after the engine's end, so a later start or --release can resume it.
TEST_F(EngineTest, ProcessWhoseResumeFailsStaysListedUntilItCanBeResumed) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  ASSERT_TRUE(test::writeFileBytes(journalPath(), holdLine(child.pid(), child.createTime())));
  {
    // Outlives the engine built inside it, so both the constructor's restore and the destructor's
    // release meet the failing resume. The journal line must survive each of them.
    FailingResume failing({child.pid()});
    LogWatch log;
    {
      auto engine = makeEngine();
      EXPECT_EQ(log.count(L"could not be resumed (access denied)"), 1u);
      EXPECT_EQ(journalText(), holdLine(child.pid(), child.createTime()));
      // Zero, because the process that cannot be resumed is not counted as released. It stays on
      // record instead, as the journal check after the engine's end shows.
      EXPECT_EQ(engine->releaseAllHeld(), 0u);
    }
    EXPECT_EQ(journalText(), holdLine(child.pid(), child.createTime()));
    EXPECT_TRUE(child.standsStillFor(100));
  }
  // With the failing resume gone, a new engine finds the surviving journal line, resumes the child
  // and removes the file. This is the path a later start takes.
  auto engine = makeEngine();
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_FALSE(journalExists());
}

TEST_F(EngineTest, DestroyingTheEngineResumesEveryHeldProcess) {
  CountingChild held, frozenOnly;
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(frozenOnly.start());
  {
    auto engine = makeEngine();
    holdChild(*engine, held, ProcessStatus::Suspended);
    // Held without a row (its check had not made one yet).
    ASSERT_TRUE(suspendProcess(frozenOnly.pid(), frozenOnly.createTime()));
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      engine->startFrozen.add({frozenOnly.pid(), frozenOnly.createTime()});
    }
    // Adding to startFrozen by hand does not touch the file, so the journal is written explicitly.
    // Otherwise the check for its absence after the engine's end would pass without proving
    // anything.
    engine->writeFreezeJournal();
    ASSERT_TRUE(journalExists());
    ASSERT_TRUE(held.standsStillFor(100));
  }
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_TRUE(frozenOnly.advancesWithin(2000));
  EXPECT_FALSE(journalExists());
}

TEST_F(EngineTest, ReleaseAllHeldMarksRowsAndCounts) {
  CountingChild suspended, analyzing;
  ASSERT_TRUE(suspended.start());
  ASSERT_TRUE(analyzing.start());
  auto engine = makeEngine();
  holdChild(*engine, suspended, ProcessStatus::Suspended);
  holdChild(*engine, analyzing, ProcessStatus::Analyzing);
  LogWatch log;
  // Both holds count as released, but the rows end differently. The Suspended one becomes Allowed
  // with a reason, while the Analyzing one keeps its status.
  EXPECT_EQ(engine->releaseAllHeld(), 2u);
  ProcessRow first = rowOf(*engine, suspended.pid());
  EXPECT_EQ(first.status, ProcessStatus::Allowed);
  EXPECT_EQ(first.reason, L"Released when Corvantis closed");
  EXPECT_FALSE(first.frozen);
  EXPECT_EQ(rowOf(*engine, analyzing.pid()).status, ProcessStatus::Analyzing);
  EXPECT_EQ(engine->status().heldNow, 0u);
  EXPECT_EQ(log.count(L"Released 2 held process(es): nothing stays suspended without Corvantis"), 1u);
  EXPECT_TRUE(suspended.advancesWithin(2000));
}

// ---- Start, stop, pause ----

TEST(EngineWorkers, HalfTheHardwareThreadsWithinTwoToSix) {
  // Half the threads, rounded down, then kept within 2 and 6: 11 gives 5, 5 gives 2, and 16 would
  // give 8 but is cut to 6. Zero is included because std::thread::hardware_concurrency may return
  // 0 when the number is unknown.
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {8, 4}, {11, 5}, {12, 6}, {16, 6}};
  for (auto [threads, workers] : cases) EXPECT_EQ(checkWorkerCount(threads), workers) << threads;
}

// Also the check that a monitoring run's threads end cleanly: before the snapshot buffer stopped
// being thread_local, the second stop here crashed in a thread's end.
TEST_F(EngineTest, StartAndStopRunOnceEach) {
  auto engine = makeEngine();
  LogWatch log;
  engine->start();
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(engine->workers.size(), checkWorkerCount(std::thread::hardware_concurrency()));
  const std::uint64_t afterStart = engine->revision();
  // A second start while running must change nothing. The unchanged revision and the single
  // "Monitoring started" line together show that no second run was set up.
  engine->start();
  EXPECT_EQ(engine->revision(), afterStart);
  EXPECT_EQ(log.count(L"Monitoring started (catch: newest only)"), 1u);

  // No kernel trace consumer under this platform: snapshots only, with the poll interval as set.
  EngineStatus status = engine->status();
  EXPECT_TRUE(status.running);
  // Whether kernel tracing can be opened depends on the machine and the rights of the test
  // process, so both outcomes are accepted. Without a trace the poller must run at the configured
  // interval and the reason must be given; with one the interval is at least 50 ms.
  if (!status.kernelTracing) {
    EXPECT_FALSE(status.traceProblem.empty());
    EXPECT_EQ(log.count(L"Kernel tracing unavailable: "), 1u);
    EXPECT_EQ(engine->poller->intervalMs.load(), config.current()->pollIntervalMs);
  } else {
    EXPECT_GE(engine->poller->intervalMs.load(), 50);
  }
  EXPECT_TRUE(engine->poller->running());

  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(engine->workers.empty());
  EXPECT_FALSE(engine->poller->running());
  const std::uint64_t afterStop = engine->revision();
  // Stopping twice is as harmless as starting twice: the revision stands still and "Monitoring
  // stopped" is logged once.
  engine->stop();
  EXPECT_EQ(engine->revision(), afterStop);
  EXPECT_EQ(log.count(L"Monitoring stopped"), 1u);

  // And again: a second run builds a new capture and poller.
  engine->start();
  EXPECT_TRUE(engine->isRunning());
  EXPECT_TRUE(engine->poller->running());
  engine->stop();
}

TEST_F(EngineTest, CatchAllReportsTheRunningProgramsAsAlreadyRunning) {
  config.settings.catchMode = 0;
  // Editing settings alone is not enough; publish() puts the change into the settings that
  // config.current() hands out. It must come before start(), where the catch mode is used.
  config.publish();
  std::atomic<int> alreadyRunning{0};
  EngineSeams s = seams();
  // Counts the event and then turns it away, so no program on the machine is checked or held. The
  // counter is declared before the engine because the lambda holds a reference to it until the
  // engine ends.
  s.eventFilter = [&alreadyRunning](const ProcessEvent& event) {
    if (event.source == CaptureSource::alreadyRunning) ++alreadyRunning;
    return false;
  };
  Engine engine(config, rules, s);
  LogWatch log;
  engine.start();
  // Waits up to 100 times 20 ms, about two seconds, and leaves as soon as one event has arrived.
  // Stopping straight after start could end the run before the listing reached the filter.
  for (int i = 0; i < 100 && alreadyRunning.load() == 0; ++i) Sleep(20);
  engine.stop();
  EXPECT_GT(alreadyRunning.load(), 0);  // this test process runs, at least
  EXPECT_EQ(log.count(L"Monitoring started (catch: all)"), 1u);
}

TEST_F(EngineTest, PauseIsLoggedAndSignalledOncePerChange) {
  auto engine = makeEngine();
  LogWatch log;
  const std::uint64_t before = engine->revision();
  engine->setPaused(true);
  // Repeats the value already set, which must be neither logged nor signalled: the revision ends
  // at before + 1, not before + 2.
  engine->setPaused(true);
  EXPECT_TRUE(engine->status().paused);
  EXPECT_EQ(engine->revision(), before + 1);
  EXPECT_EQ(log.count(L"Monitoring paused"), 1u);
  engine->setPaused(false);
  EXPECT_FALSE(engine->status().paused);
  EXPECT_EQ(log.count(L"Monitoring resumed"), 1u);
  // Starting monitoring clears the pause.
  engine->setPaused(true);
  engine->start();
  EXPECT_FALSE(engine->status().paused);
  engine->stop();
}

TEST_F(EngineTest, TraceStoppedFromOutsideIsReportedAndStopEndsTheRestartWait) {
  auto engine = makeEngine();
  engine->start();
  LogWatch log;
  engine->onTraceStopped();
  // The report may come after onTraceStopped() has returned, so the test waits up to 3 s for it
  // before reading the status and the poll interval.
  ASSERT_TRUE(log.waitFor(L"Kernel process tracing was stopped from outside Corvantis", 3000));
  EXPECT_EQ(log.count(L"while it is started again."), 1u);
  EXPECT_EQ(engine->status().traceProblem, L"The kernel trace session was stopped from outside Corvantis");
  // With the trace gone the poller is the remaining source of process starts, so its interval must
  // be back at the configured value.
  EXPECT_EQ(engine->poller->intervalMs.load(), config.current()->pollIntervalMs);
  // Times stop() while the engine waits to start the trace again. Staying under 1.5 s shows that
  // stop() ends this wait early instead of sitting it out.
  const auto begin = std::chrono::steady_clock::now();
  engine->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
}

TEST_F(EngineTest, NoRestartAfterTheThirdStopWithinTenMinutes) {
  auto engine = makeEngine();
  LogWatch log;
  // Passing false goes straight to the case where no restart is allowed, so the test need not
  // produce three stops within ten minutes.
  engine->watchTraceSession(false);
  EXPECT_EQ(log.count(L"it was stopped three times within ten minutes and is not started again"), 1u);
  EXPECT_FALSE(engine->status().kernelTracing);
}

// ---- Stop and the engine's end ----

TEST_F(EngineTest, ReleaseOnStopKeepsRowsHeldForTheUserAndReleasesTheRest) {
  CountingChild suspended, analyzing, queued;
  ASSERT_TRUE(suspended.start());
  ASSERT_TRUE(analyzing.start());
  ASSERT_TRUE(queued.start());
  auto engine = makeEngine();
  holdChild(*engine, suspended, ProcessStatus::Suspended);
  const ProcessRow& pending = holdChild(*engine, analyzing, ProcessStatus::Analyzing);
  // Gives the row an open VirusTotal query, so that the test can see the release close it: the
  // kind must turn from pending to error, or the row would go on waiting for an answer.
  engine->rows.edit(pending.id)->virusTotal.kind = VirusTotalResult::pending;
  // A frozen start whose check had not begun.
  ASSERT_TRUE(suspendProcess(queued.pid(), queued.createTime()));
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({queued.pid(), queued.createTime()});
  }
  // The queued start is recorded twice, in the held set and as a waiting check. Releasing must
  // cover both: resume the process and take the check out of the queue, since no worker will get
  // to it after a stop.
  CheckItem item;
  item.started = true;
  item.pid = queued.pid();
  item.createTime = queued.createTime();
  item.frozen = true;
  engine->enqueueCheck(item);

  engine->releaseOnStop();
  engine->writeFreezeJournal();
  EXPECT_EQ(engine->queuedChecks(), 0u);
  EXPECT_TRUE(queued.advancesWithin(2000));
  EXPECT_TRUE(analyzing.advancesWithin(2000));
  EXPECT_TRUE(suspended.standsStillFor(200));

  ProcessRow released = rowOf(*engine, analyzing.pid());
  EXPECT_FALSE(released.frozen);
  EXPECT_EQ(released.reason, L"Released when monitoring stopped");
  EXPECT_EQ(released.virusTotal.kind, VirusTotalResult::error);
  ProcessRow kept = rowOf(*engine, suspended.pid());
  EXPECT_TRUE(kept.frozen);
  EXPECT_EQ(kept.status, ProcessStatus::Suspended);
  // One line remains, the hold that belongs to the user. The file must still name it, because that
  // process stays suspended and would need resuming if the program ended unexpectedly.
  EXPECT_EQ(journalText(), holdLine(suspended.pid(), suspended.createTime()));
}

TEST_F(EngineTest, StopKeepsTheUsersHoldsAcrossARestartAndTheEndReleasesThem) {
  CountingChild suspended;
  ASSERT_TRUE(suspended.start());
  {
    auto engine = makeEngine();
    holdChild(*engine, suspended, ProcessStatus::Suspended);
    engine->start();
    engine->stop();
    EXPECT_TRUE(suspended.standsStillFor(200));
    EXPECT_EQ(journalText(), holdLine(suspended.pid(), suspended.createTime()));

    // Created after the first start and stop, so that whatever the first start logged about the
    // same hold is not counted with the second one.
    LogWatch log;
    engine->start();
    EXPECT_EQ(log.count(L"Kept 1 held process(es) suspended across the restart of monitoring"), 1u);
    EXPECT_TRUE(suspended.standsStillFor(200));
    EXPECT_EQ(engine->status().heldNow, 1u);
  }
  EXPECT_TRUE(suspended.advancesWithin(2000));
  EXPECT_FALSE(journalExists());
}

TEST_F(EngineTest, StartMarksRowsOfEndedProcesses) {
  auto engine = makeEngine();
  CountingChild child;
  ASSERT_TRUE(child.start());
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    ProcessRow row;
    row.id = engine->nextRowId++;
    row.pid = child.pid();
    row.started = child.createTime();
    row.status = ProcessStatus::Flagged;
    engine->addRow(row);
  }
  // Ends the child before start(), while its row still says Flagged. No end event reaches the
  // engine for it, so start() itself has to find that the process is gone and mark the row.
  child.process().end();
  engine->start();
  engine->stop();
  ProcessRow row = rowOf(*engine, child.pid());
  EXPECT_TRUE(row.exited);
  EXPECT_EQ(row.status, ProcessStatus::Exited);
}

// ---- Check queue ----

CheckItem queuedItem(std::uint32_t pid, bool frozen, CaptureSource source = CaptureSource::poll) {
  CheckItem item;
  item.started = true;
  item.pid = pid;
  item.frozen = frozen;
  item.source = source;
  return item;
}

std::vector<std::uint32_t> queuedPids(Engine& engine) {
  std::lock_guard<std::mutex> lock(engine.queueMutex);
  std::vector<std::uint32_t> pids;
  for (const CheckItem& item : engine.checkQueue) pids.push_back(item.pid);
  return pids;
}

TEST_F(EngineTest, QueueOrdersByUrgencyThenArrival) {
  auto engine = makeEngine();
  engine->enqueueCheck(queuedItem(1, true));
  engine->enqueueCheck(queuedItem(2, false));
  engine->enqueueCheck(queuedItem(3, false, CaptureSource::alreadyRunning));
  engine->enqueueCheck(queuedItem(4, true));
  engine->enqueueCheck(queuedItem(5, false, CaptureSource::kernelTrace));
  engine->enqueueCheck(queuedItem(6, false, CaptureSource::alreadyRunning));
  // Three ranks, each in order of arrival: frozen starts (1, 4), ordinary starts (2, 5), programs
  // already running (3, 6). Item 5 comes from the kernel trace and 2 from the poller, yet they
  // share a rank, so 5 stays behind 2.
  EXPECT_EQ(queuedPids(*engine), (std::vector<std::uint32_t>{1, 4, 2, 5, 3, 6}));
}

TEST_F(EngineTest, FullQueueDropsTheLessUrgentStartAndNeverAFrozenOne) {
  struct Case {
    const char* name;
    // Decides whether the full queue has something less urgent to give up. An ordinary start can
    // push out an already running program at the back, but not another ordinary start.
    CaptureSource backSource;  // source of the last waiting item
    CheckItem incoming;
    std::size_t size;          // queue length afterwards
    bool incomingQueued;
    bool backKept;
  };
  const Case cases[] = {
      {"frozen start beyond the limit", CaptureSource::poll, queuedItem(90001, true), Engine::kQueueLimit + 1, true, true},
      {"ordinary start dropped", CaptureSource::poll, queuedItem(90001, false), Engine::kQueueLimit, false, true},
      {"already running dropped", CaptureSource::poll, queuedItem(90001, false, CaptureSource::alreadyRunning),
       Engine::kQueueLimit, false, true},
      {"ordinary replaces already running", CaptureSource::alreadyRunning, queuedItem(90001, false),
       Engine::kQueueLimit, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = makeEngine();
    // Fills all places but one with ordinary starts; the next line sets the last place from the
    // case. The incoming pid 90001 lies above every pid used here, so the counts below cannot mix
    // them up.
    for (std::uint32_t pid = 1; pid < Engine::kQueueLimit; ++pid) engine->enqueueCheck(queuedItem(pid, false));
    engine->enqueueCheck(queuedItem(Engine::kQueueLimit, false, c.backSource));
    LogWatch log;
    engine->enqueueCheck(c.incoming);
    std::vector<std::uint32_t> pids = queuedPids(*engine);
    EXPECT_EQ(pids.size(), c.size);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 90001u), c.incomingQueued ? 1 : 0);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), static_cast<std::uint32_t>(Engine::kQueueLimit)), c.backKept ? 1 : 0);
    if (c.incoming.frozen) {
      EXPECT_EQ(pids.front(), 90001u);
    }
    // Either the incoming item or the one at the back was lost, and each counts as one drop. The
    // frozen start is the exception: it goes in beyond the limit, to the front, and nothing is
    // lost or logged.
    const bool dropped = !c.incomingQueued || !c.backKept;
    EXPECT_EQ(log.count(L"1 process start(s) were not checked or listed: 8192 programs already wait to be checked."),
              dropped ? 1u : 0u);
  }
}

TEST_F(EngineTest, DropsAreReportedAtOnceThenAtMostOnceAMinute) {
  auto engine = makeEngine();
  for (std::uint32_t pid = 1; pid <= Engine::kQueueLimit; ++pid) engine->enqueueCheck(queuedItem(pid, false));
  LogWatch log;
  // The queue is full of ordinary starts, so this one is dropped. As the first drop it is logged
  // at once, which begins the minute in which further ones are just counted.
  engine->enqueueCheck(queuedItem(1, false));
  EXPECT_EQ(log.count(L"1 process start(s) were not checked"), 1u);
  for (int i = 0; i < 100; ++i) engine->enqueueCheck(queuedItem(2, false));
  tickMs += 59999;
  // A frozen start is accepted even now, so it adds no drop but still gives the queue an occasion
  // to report. At 59999 ms after the first report it is one millisecond too early.
  engine->enqueueCheck(queuedItem(3, true));
  EXPECT_EQ(log.count(L"process start(s) were not checked"), 1u);
  tickMs += 1;
  // Exactly 60000 ms after the first report the collected 100 drops are logged in one line and the
  // counter returns to zero.
  engine->enqueueCheck(queuedItem(4, true));
  EXPECT_EQ(log.count(L"100 process start(s) were not checked"), 1u);
  EXPECT_EQ(engine->droppedStarts, 0u);
}

// ---- Tick ----

TEST_F(EngineTest, TickKeepsTheStartsOfTheLastNinetySeconds) {
  auto engine = makeEngine();
  for (int i = 0; i < 90; ++i) engine->tick();
  EXPECT_EQ(engine->status().startsPerSecond, std::vector<float>(90, 0.0f));
  // Stands in for seven starts since the last tick. Each tick moves this counter into the newest
  // place of the series and clears it, while the oldest value falls out and the length stays at
  // 90.
  engine->startsThisSecond += 7;
  engine->tick();
  std::vector<float> series = engine->status().startsPerSecond;
  ASSERT_EQ(series.size(), 90u);
  EXPECT_EQ(series.back(), 7.0f);
  EXPECT_EQ(engine->startsThisSecond.load(), 0u);
}

TEST_F(EngineTest, TickNotifiesOnlyOnChangeAndCallsTheHostWhileRunning) {
  auto engine = makeEngine();
  engine->tick();  // learns the fingerprint
  int before = changes.load();
  std::uint64_t revision = engine->revision();
  engine->tick();
  EXPECT_EQ(changes.load(), before);  // monitoring off: nothing
  EXPECT_EQ(engine->revision(), revision);

  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    ProcessRow row;
    row.id = engine->nextRowId++;
    row.pid = 77;
    row.status = ProcessStatus::Flagged;
    row.seenAtMs = steadyMs.load();
    engine->addRow(row);
  }
  // The new row changes the fingerprint, so one tick raises the revision by one even though
  // monitoring is off.
  engine->tick();
  EXPECT_EQ(engine->revision(), revision + 1);

  engine->start();
  // Takes up the changes that start() made, so that the two ticks measured below begin from a
  // settled state.
  engine->tick();
  revision = engine->revision();
  before = changes.load();
  engine->tick();
  engine->tick();
  EXPECT_EQ(engine->revision(), revision);
  // While monitoring runs, the host is called on every tick, changed rows or not; the revision
  // tells it whether the list is different.
  EXPECT_EQ(changes.load(), before + 2);
  engine->stop();
}

TEST_F(EngineTest, TickResumesAFrozenStartWhoseCheckTakesTooLong) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  auto engine = makeEngine();
  holdChild(*engine, child, ProcessStatus::Analyzing);
  // Puts the hold on file first, so that the missing journal at the end shows the time-out removed
  // it.
  engine->writeFreezeJournal();
  steadyMs += 20000;
  engine->tick();
  EXPECT_TRUE(child.standsStillFor(100));  // not more than 20 s yet
  steadyMs += 1;
  const std::uint64_t revision = engine->revision();
  engine->tick();
  EXPECT_TRUE(child.advancesWithin(2000));
  ProcessRow row = rowOf(*engine, child.pid());
  EXPECT_FALSE(row.frozen);
  // Only the suspension ends. The check itself is not given up, so the row goes on showing
  // Analyzing.
  EXPECT_EQ(row.status, ProcessStatus::Analyzing);
  EXPECT_GT(engine->revision(), revision);
  EXPECT_FALSE(journalExists());
}

TEST_F(EngineTest, TickGivesUpOnAVirusTotalAnswerAfterTwentySeconds) {
  auto engine = makeEngine();
  // Monitoring starts before the row is added, because start() marks rows whose process no longer
  // exists as exited, and this pid belongs to none.
  engine->start();
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    ProcessRow row;
    row.id = engine->nextRowId++;
    row.pid = 0xFFFFFFF0u;  // no such process
    row.status = ProcessStatus::Flagged;
    row.virusTotal.kind = VirusTotalResult::pending;
    row.seenAtMs = steadyMs.load();
    engine->addRow(row);
  }
  engine->tick();
  EXPECT_EQ(rowOf(*engine, 0xFFFFFFF0u).virusTotal.kind, VirusTotalResult::pending);
  steadyMs += 20001;
  engine->tick();
  EXPECT_EQ(rowOf(*engine, 0xFFFFFFF0u).virusTotal.kind, VirusTotalResult::error);
  engine->stop();
}

// ---- What the rows list keeps as they change ----

TEST_F(EngineTest, KeptRowFiguresFollowEveryChangeTheEngineMakes) {
  CountingChild answered, slow;
  ASSERT_TRUE(answered.start());
  ASSERT_TRUE(slow.start());
  auto engine = makeEngine();
  const std::uint32_t gonePid = 0xFFFFFFF0u;  // no such process
  const std::wstring sha256(64, L'a');
  std::uint64_t answeredId = 0;
  std::uint64_t goneId = 0;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on each other: later ones use the ids, the hash and the rows left by earlier
  // ones, so their order matters. Each must change what the list shows, or the fingerprint check
  // after it fails.
  const Step steps[] = {
      {"held at its start", [&] { answeredId = holdChild(*engine, answered, ProcessStatus::Analyzing).id; }},
      {"another held at its start", [&] { holdChild(*engine, slow, ProcessStatus::Analyzing); }},
      {"a row waiting for VirusTotal",
       [&] {
         std::lock_guard<std::mutex> lock(engine->rowsMutex);
         ProcessRow row;
         row.id = goneId = engine->nextRowId++;
         row.pid = gonePid;
         row.started = 1234;
         row.sha256 = sha256;
         row.status = ProcessStatus::Flagged;
         row.virusTotal.kind = VirusTotalResult::pending;
         row.seenAtMs = steadyMs.load();
         engine->addRow(row);
       }},
      {"suspended by the user", [&] { engine->suspend(answeredId); }},
      {"allowed once", [&] { engine->allowOnce(answeredId); }},
      {"VirusTotal answers", [&] { engine->applyVtResult(sha256, {VirusTotalResult::found, 0, 70}, true); }},
      {"its process ends",
       [&] {
         // Matches the invented row by pid and creation time together, the same 1234 that the row
         // was given above.
         ProcessEvent end;
         end.pid = gonePid;
         end.createTime = 1234;
         engine->onProcessEvent(end);
       }},
      {"a check that takes too long",
       [&] {
         steadyMs += Engine::kFrozenTimeoutMs + 1;
         engine->tick();
       }},
      {"terminated by the user", [&] { engine->terminate(answeredId); }},
      {"auto-clean",
       [&] {
         // Three rows exist by now, so a limit of 2 makes the clean-up remove something and return
         // true. Unlike the other engine calls in these steps, autoCleanActivity() is called with
         // rowsMutex already held.
         config.settings.activityAutoCleanRows = 2;
         config.publish();
         std::lock_guard<std::mutex> lock(engine->rowsMutex);
         EXPECT_TRUE(engine->autoCleanActivity());
       }},
      {"cleared", [&] { engine->clearActivity(); }},
  };
  std::uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    before = engine->rows.fingerprint();
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Runs before the lock is taken, because the steps lock rowsMutex themselves and would
    // otherwise deadlock on it.
    step.change();
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    test::expectKeptRowFiguresMatch(engine->rows);
    EXPECT_NE(engine->rows.fingerprint(), before);
    before = engine->rows.fingerprint();
  }
  EXPECT_TRUE(slow.advancesWithin(2000));
  std::vector<ProcessRow> rows = engine->processRows();
  EXPECT_TRUE(rows.empty());
}

TEST_F(EngineTest, TickNotifiesWhenAnyShownFieldChangedAndOnlyThen) {
  auto engine = makeEngine();
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    for (int i = 0; i < 50; ++i) {
      ProcessRow row;
      row.id = id = engine->nextRowId++;
      row.pid = static_cast<std::uint32_t>(0x7FFF0000 + 4 * i);
      row.status = ProcessStatus::Allowed;
      row.seenAtMs = steadyMs.load();
      engine->addRow(row);
    }
  }
  engine->tick();  // learns the fingerprint
  struct Case {
    const char* name;
    std::function<void(ProcessRow&)> change;
    bool shown;
  };
  // The changes pile up on one row, so each must differ from what the earlier ones left: flags are
  // flipped, texts extended, numbers raised. Setting a value the row already had would look like a
  // change that went unnoticed.
  const Case cases[] = {
      {"status", [](ProcessRow& r) { r.status = ProcessStatus::Flagged; }, true},
      {"frozen", [](ProcessRow& r) { r.frozen = !r.frozen; }, true},
      {"exited", [](ProcessRow& r) { r.exited = true; }, true},
      {"kept by the user", [](ProcessRow& r) { r.keptByUser = !r.keptByUser; }, true},
      {"VirusTotal kind", [](ProcessRow& r) { r.virusTotal.kind = VirusTotalResult::notFound; }, true},
      {"VirusTotal detections", [](ProcessRow& r) { r.virusTotal.malicious += 1; }, true},
      {"VirusTotal engines", [](ProcessRow& r) { r.virusTotal.engines += 1; }, true},
      {"signature", [](ProcessRow& r) { r.signature.status = SignatureStatus::Signed; }, true},
      {"signer", [](ProcessRow& r) { r.signature.signer += L"x"; }, true},
      {"reason", [](ProcessRow& r) { r.reason += L"x"; }, true},
      {"allowed by", [](ProcessRow& r) { r.allowedBy += L"x"; }, true},
      {"hash", [](ProcessRow& r) { r.sha256 += L"a"; }, true},
      {"md5", [](ProcessRow& r) { r.md5 += L"a"; }, true},
      {"size", [](ProcessRow& r) { r.size += 1; }, true},
      {"dropped by", [](ProcessRow& r) { r.droppedBy += L"x"; }, true},
      {"parent path", [](ProcessRow& r) { r.parentPath += L"x"; }, true},
      {"freeze time", [](ProcessRow& r) { r.freezeMs += 1; }, true},
      {"detection time", [](ProcessRow& r) { r.detectionMs += 1; }, true},
      {"seen at (not shown)", [](ProcessRow& r) { r.seenAtMs += 1; }, false},
      {"nothing", [](ProcessRow&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends the edit and then the lock before tick() runs, which needs the rows itself.
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      ActivityRows::Edit row = engine->rows.edit(id);
      ASSERT_TRUE(row);
      c.change(*row);
    }
    const std::uint64_t revision = engine->revision();
    engine->tick();
    EXPECT_EQ(engine->revision(), revision + (c.shown ? 1 : 0));
    // A second tick without a change must stay quiet, which shows that the first one stored the
    // new fingerprint.
    engine->tick();  // nothing changed since
    EXPECT_EQ(engine->revision(), revision + (c.shown ? 1 : 0));
  }
}

TEST_F(EngineTest, TickResumesAnOverdueStartAmongManyQuietRows) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  auto engine = makeEngine();
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    for (int i = 0; i < 5000; ++i) {
      ProcessRow row;
      row.id = engine->nextRowId++;
      row.pid = static_cast<std::uint32_t>(0x7FF00000 + 4 * i);
      row.status = i % 3 == 0 ? ProcessStatus::Exited : ProcessStatus::Allowed;
      row.exited = i % 3 == 0;
      // With the steady clock at 5000000 these rows are 5000 s old, far beyond the limit. They are
      // neither held nor waiting for an answer, so mayTimeOut() must leave out all 5000 and name
      // just the held row.
      row.seenAtMs = 0;  // long overdue, but nothing a time-out acts on
      engine->addRow(row);
    }
  }
  const std::uint64_t heldId = holdChild(*engine, child, ProcessStatus::Analyzing).id;
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    EXPECT_EQ(engine->rows.mayTimeOut(), (std::set<std::uint64_t>{heldId}));
  }
  engine->tick();
  EXPECT_TRUE(child.standsStillFor(100));
  steadyMs += Engine::kFrozenTimeoutMs + 1;
  engine->tick();
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_FALSE(rowOf(*engine, child.pid()).frozen);
  // Taken only after the last call that works on the engine from outside, since the list's own
  // members are read directly from here on.
  std::lock_guard<std::mutex> lock(engine->rowsMutex);
  EXPECT_TRUE(engine->rows.mayTimeOut().empty());
  test::expectKeptRowFiguresMatch(engine->rows);
}

TEST(EngineStartKeys, PruneForgetsOldKeysOfEndedProcessesOnly) {
  std::unordered_map<std::uint64_t, std::uint64_t> seen = {
      {1, 100000}, {2, 100000}, {3, 80001}, {4, 200000}};
  // now 130000: keys 1 and 2 are 30 s old (1 still runs), 3 is 49.999 s old, 4 lies in the future.
  EXPECT_EQ(pruneSeenStarts(seen, 130000, 30000, {1}), 2u);
  EXPECT_EQ(seen.count(1), 1u);
  EXPECT_EQ(seen.count(2), 0u);
  EXPECT_EQ(seen.count(3), 0u);
  EXPECT_EQ(seen.count(4), 1u);
  // The pid is shifted up by 44 bits and combined with the creation time by exclusive or: 5 and 7
  // give 87960930222087. Equal pids with different creation times thus get different keys.
  EXPECT_EQ(startKeyOf(5, 7), (std::uint64_t{5} << 44) ^ 7);
}

TEST(EngineFingerprint, ChangesWithWhatTheListShows) {
  std::vector<ProcessRow> rows(2);
  rows[0].id = 1;
  rows[1].id = 2;
  const std::uint64_t base = rowsFingerprint(rows);
  EXPECT_EQ(rowsFingerprint(rows), base);
  const std::function<void(ProcessRow&)> changes[] = {
      [](ProcessRow& r) { r.status = ProcessStatus::Suspended; },
      [](ProcessRow& r) { r.frozen = true; },
      [](ProcessRow& r) { r.exited = true; },
      [](ProcessRow& r) { r.keptByUser = true; },
      [](ProcessRow& r) { r.virusTotal.kind = VirusTotalResult::found; },
      [](ProcessRow& r) { r.virusTotal.malicious = 3; },
      [](ProcessRow& r) { r.reason = L"Trust list"; },
      [](ProcessRow& r) { r.allowedBy = L"a.exe"; },
      [](ProcessRow& r) { r.sha256 = L"ab"; },
      [](ProcessRow& r) { r.signature.signer = L"x"; },
      [](ProcessRow& r) { r.droppedBy = L"d.exe"; },
      [](ProcessRow& r) { r.freezeMs = 1.5; },
      [](ProcessRow& r) { r.size = 10; },
  };
  for (const auto& change : changes) {
    // Every change starts from a fresh copy, so each one is compared with the same base. It is
    // made to the second row, which shows that the fingerprint reaches beyond the first.
    std::vector<ProcessRow> changed = rows;
    change(changed[1]);
    EXPECT_NE(rowsFingerprint(changed), base);
  }
  rows.pop_back();
  EXPECT_NE(rowsFingerprint(rows), base);
}

// ---- Journal ----

TEST_F(EngineTest, JournalAppendsAndRewritesFromTheHeldSet) {
  auto engine = makeEngine();
  engine->journalAppendHold(1234, 5678);
  EXPECT_EQ(journalText(), "1234\t5678\r\n");
  // A release is appended as a further line and the earlier hold line stays. Reading the journal
  // therefore means setting releases against holds, until a rewrite replaces the whole file.
  engine->journalAppendRelease(1234, 5678);
  EXPECT_EQ(journalText(), "1234\t5678\r\n1234\t5678\treleased\r\n");

  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({900, 2});
    engine->startFrozen.add({80, 1});
    engine->unreleasable.push_back({80, 1});
    engine->unreleasable.push_back({70, 3});
  }
  // Rewrites the file from startFrozen and unreleasable together, sorted by pid. The two lines for
  // 1234 disappear because neither set contains it.
  engine->writeFreezeJournal();
  // 80 is held and was also left suspended once before: two suspensions of ours, two lines.
  EXPECT_EQ(journalText(), "70\t3\r\n80\t1\r\n80\t1\r\n900\t2\r\n");

  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.clear();
    engine->unreleasable.clear();
  }
  // With both sets empty the file is deleted rather than left empty, so its mere presence means
  // that something is still on record.
  engine->writeFreezeJournal();
  EXPECT_FALSE(journalExists());
}

TEST_F(EngineTest, RequestedJournalWriteWaitsForTheTick) {
  auto engine = makeEngine();
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({4321, 99});
  }
  // This call just notes that a write is due, and the next tick does it. Several requests between
  // two ticks can thus share one write.
  engine->requestJournalWrite();
  EXPECT_FALSE(journalExists());
  engine->tick();
  EXPECT_EQ(journalText(), "4321\t99\r\n");
}

TEST_F(EngineTest, RestoreKeepsOwnHoldsAndResumesTheRest) {
  CountingChild own, leftover, failing;
  ASSERT_TRUE(own.start());
  ASSERT_TRUE(leftover.start());
  ASSERT_TRUE(failing.start());
  auto engine = makeEngine();
  holdChild(*engine, own, ProcessStatus::Suspended);
  // A leftover with a row that still shows it held, but without a frozen mark in the held set.
  ASSERT_TRUE(suspendProcess(leftover.pid(), leftover.createTime()));
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    ProcessRow row;
    row.id = engine->nextRowId++;
    row.pid = leftover.pid();
    row.started = leftover.createTime();
    row.status = ProcessStatus::Suspended;
    row.keptByUser = true;
    engine->addRow(row);
  }
  ASSERT_TRUE(suspendProcess(failing.pid(), failing.createTime()));
  // The file names three processes that are not in the held set: one that can be resumed, one
  // whose resume will fail, and one that does not exist. The last must vanish from the journal
  // without being counted as resumed or failed.
  ASSERT_TRUE(test::writeFileBytes(journalPath(), holdLine(leftover.pid(), leftover.createTime()) +
                                                      holdLine(failing.pid(), failing.createTime()) +
                                                      holdLine(0xFFFFFFF0u, 1)));
  // Declared after the engine and so destroyed before it. The engine's own end can then resume
  // this child normally.
  FailingResume failingResume({failing.pid()});
  LogWatch log;
  const std::uint64_t revision = engine->revision();
  engine->restoreHeldAfterRestart();

  EXPECT_TRUE(own.standsStillFor(100));
  EXPECT_TRUE(leftover.advancesWithin(2000));
  EXPECT_TRUE(failing.standsStillFor(100));
  ProcessRow row = rowOf(*engine, leftover.pid());
  EXPECT_EQ(row.status, ProcessStatus::Allowed);
  EXPECT_EQ(row.reason, L"Released when monitoring restarted");
  EXPECT_FALSE(row.keptByUser);
  EXPECT_EQ(log.count(L"Kept 1 held process(es)"), 1u);
  EXPECT_EQ(log.count(L"Resumed 1 process(es)"), 1u);
  EXPECT_EQ(log.count(L"1 process(es) left suspended by a previous session could not be resumed"), 1u);
  EXPECT_GT(engine->revision(), revision);

  // The renderer builds the expected text because which of the two pids is lower differs from run
  // to run. The user's hold and the failed resume both stay on file; the resumed and the missing
  // process do not.
  std::vector<JournalEntry> expected = {{own.pid(), own.createTime()}, {failing.pid(), failing.createTime()}};
  EXPECT_EQ(journalText(), renderFreezeJournal(expected));
  ASSERT_EQ(engine->unreleasable.size(), 1u);
  EXPECT_EQ(engine->unreleasable[0].pid, failing.pid());
}

}  // namespace
}  // namespace corvantis
