#include "engine/snapshot_poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

constexpr std::uint64_t kNow = 133500000000000000ULL;

TEST(ProcessIdentityHashTest, IsFnv1aOfTheMixedIdentity) {
  ProcessIdentityHash hash;
  // Reference values of 64-bit FNV-1a over the eight bytes of createTime ^ (pid << 40).
  EXPECT_EQ(static_cast<std::uint64_t>(hash({0, 0})), 0xa8c7f832281a39c5ULL);
  EXPECT_EQ(static_cast<std::uint64_t>(hash({1234, 0x01DB2A3B4C5D6E7FULL})), 0x05fa792976472702ULL);
  EXPECT_NE(hash({1, 100}), hash({2, 100}));
}

using Entry = ProcessSnapshot::Entry;

// Rounds over snapshots the test writes; collects what they deliver.
class PollRoundTest : public ::testing::Test {
 protected:
  void round(const std::vector<Entry>& snapshot, bool reportFirstPass, std::uint64_t now = kNow) {
    pollPass(state, snapshot, reportFirstPass, 500.0, now, imagePath, deliver);
  }

  std::vector<ProcessEvent> startsOf() const {
    std::vector<ProcessEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [](const auto& e) { return e.started; });
    return out;
  }
  std::vector<ProcessEvent> stopsOf() const {
    std::vector<ProcessEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [](const auto& e) { return !e.started; });
    return out;
  }

  PollState state;
  std::vector<ProcessEvent> events;
  std::vector<std::uint32_t> pathsAsked;
  std::function<std::wstring(std::uint32_t)> imagePath = [this](std::uint32_t pid) {
    pathsAsked.push_back(pid);
    return pid == 30 ? std::wstring() : L"C:\\Apps\\p" + std::to_wstring(pid) + L".exe";
  };
  std::function<void(const ProcessEvent&)> deliver = [this](const ProcessEvent& event) { events.push_back(event); };

  const std::vector<Entry> running{
      {0, 0, 0, L""}, {4, 0, kNow - 1000000000, L"System"}, {10, 4, kNow - 500000, L"p10.exe", 7}};
};

TEST_F(PollRoundTest, FirstRoundReportsWhatRunsAsAlreadyRunning) {
  round(running, true);
  ASSERT_EQ(events.size(), 2u);  // the idle process (pid 0) is skipped
  for (const ProcessEvent& e : events) {
    EXPECT_TRUE(e.started);
    EXPECT_EQ(e.source, CaptureSource::alreadyRunning);
    EXPECT_DOUBLE_EQ(e.latencyMs, -1);
    EXPECT_DOUBLE_EQ(e.seenAt, 500.0);
  }
  EXPECT_EQ(events[1].pid, 10u);
  EXPECT_EQ(events[1].parentPid, 4u);
  EXPECT_EQ(events[1].createTime, kNow - 500000);
  EXPECT_EQ(events[1].image, L"C:\\Apps\\p10.exe");
  EXPECT_EQ(events[1].session, 7u);

  events.clear();
  round(running, true);
  EXPECT_TRUE(events.empty());  // reported once only
}

TEST_F(PollRoundTest, FirstRoundWithoutReportStaysSilentButRemembers) {
  round(running, false);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(pathsAsked.empty());  // no path lookups for what is not reported
  round(running, false);
  EXPECT_TRUE(events.empty());  // never reported later either

  std::vector<Entry> next{{4, 0, kNow - 1000000000, L"System"}, {20, 10, kNow - 30000, L"p20.exe"}};
  round(next, false);
  ASSERT_EQ(startsOf().size(), 1u);
  ProcessEvent start = startsOf()[0];
  EXPECT_EQ(start.pid, 20u);
  EXPECT_EQ(start.parentPid, 10u);
  EXPECT_EQ(start.source, CaptureSource::poll);
  EXPECT_DOUBLE_EQ(start.latencyMs, 3.0);
  EXPECT_EQ(start.image, L"C:\\Apps\\p20.exe");
  ASSERT_EQ(stopsOf().size(), 1u);  // only its end is reported of a process that ran at the start
  ProcessEvent stop = stopsOf()[0];
  EXPECT_EQ(stop.pid, 10u);
  EXPECT_EQ(stop.createTime, kNow - 500000);
  EXPECT_EQ(stop.parentPid, 0u);
  EXPECT_TRUE(stop.image.empty());
  EXPECT_EQ(stop.source, CaptureSource::poll);
  EXPECT_DOUBLE_EQ(stop.latencyMs, -1);
  EXPECT_EQ(pathsAsked, std::vector<std::uint32_t>{20});
}

// What the first round finds that was created from the moment monitoring began (state.newFrom) on
// started after it: a new start with its latency, whether or not the round reports what runs.
TEST_F(PollRoundTest, FirstRoundReportsWhatStartedSinceMonitoringBeganAsNew) {
  for (const bool reportFirstPass : {false, true}) {
    SCOPED_TRACE(reportFirstPass);
    state = PollState();
    events.clear();
    state.newFrom = kNow - 40000;
    std::vector<Entry> snapshot = running;
    snapshot.push_back({20, 10, kNow - 40000, L"p20.exe"});  // the very moment monitoring began
    snapshot.push_back({21, 10, kNow - 30000, L"p21.exe"});
    snapshot.push_back({22, 10, kNow - 40001, L"p22.exe"});  // just before it
    round(snapshot, reportFirstPass);
    std::vector<std::uint32_t> started;
    for (const ProcessEvent& e : startsOf()) {
      if (e.source == CaptureSource::poll) {
        started.push_back(e.pid);
        EXPECT_DOUBLE_EQ(e.latencyMs, static_cast<double>(kNow - e.createTime) / 10000.0);
      } else {
        EXPECT_EQ(e.source, CaptureSource::alreadyRunning);
      }
    }
    EXPECT_EQ(started, (std::vector<std::uint32_t>{20, 21}));
    EXPECT_EQ(startsOf().size(), reportFirstPass ? 5u : 2u);
    events.clear();
    round(snapshot, reportFirstPass);
    EXPECT_TRUE(events.empty()) << "reported once only";
  }
}

TEST_F(PollRoundTest, AReusedPidIsAnEndAndAStart) {
  round(running, false);
  std::vector<Entry> reused{{4, 0, kNow - 1000000000, L"System"}, {10, 4, kNow - 100, L"other.exe"}};
  round(reused, false);
  ASSERT_EQ(stopsOf().size(), 1u);
  EXPECT_EQ(stopsOf()[0].createTime, kNow - 500000);
  ASSERT_EQ(startsOf().size(), 1u);
  EXPECT_EQ(startsOf()[0].pid, 10u);
  EXPECT_EQ(startsOf()[0].createTime, kNow - 100);
}

TEST_F(PollRoundTest, NamesAProgramWithoutReadablePathByItsProcessName) {
  round(running, false);
  std::vector<Entry> next = running;
  next.push_back({30, 10, kNow - 10, L"hidden.exe"});
  round(next, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].image, L"hidden.exe");
}

TEST_F(PollRoundTest, LatencyOnlyForCreationTimesBeforeNow) {
  struct Case {
    const char* name;
    std::uint64_t createTime;
    double latencyMs;
  };
  const Case cases[] = {
      {"a millisecond ago", kNow - 10000, 1.0},
      {"exactly now", kNow, -1},
      {"in the future (clock moved)", kNow + 10000, -1},
  };
  for (const Case& c : cases) {
    PollState fresh;
    state = fresh;
    events.clear();
    round({}, false);
    round({{50, 10, c.createTime, L"x.exe"}}, false);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(events[0].latencyMs, c.latencyMs) << c.name;
  }
}

TEST_F(PollRoundTest, AFailedDeliveryMakesTheNextRoundReportAgain) {
  int calls = 0;
  deliver = [&](const ProcessEvent& event) {
    if (++calls == 2) throw std::runtime_error("start handler failed");
    events.push_back(event);
  };
  EXPECT_THROW(round(running, true), std::runtime_error);
  EXPECT_TRUE(state.firstPass);  // still the first round
  EXPECT_TRUE(state.previous.empty());

  events.clear();
  round(running, true);
  ASSERT_EQ(events.size(), 2u);  // everything again, still as already running
  EXPECT_EQ(events[0].source, CaptureSource::alreadyRunning);
  EXPECT_FALSE(state.firstPass);
}

// A round handed over whole lists every start before every end, and one that fails to be taken
// leaves the state as it was, so the next round hands the same over again.
TEST_F(PollRoundTest, ARoundHandedOverWholeListsStartsBeforeEnds) {
  round(running, false);
  const std::vector<Entry> next{{4, 0, kNow - 1000000000, L"System"}, {20, 4, kNow - 200, L"p20.exe"},
                                {21, 4, kNow - 100, L"p21.exe"}};
  std::vector<std::vector<ProcessEvent>> rounds;
  int calls = 0;
  auto take = [&](std::vector<ProcessEvent>& events) {
    if (++calls == 1) throw std::runtime_error("the round could not be taken");
    rounds.push_back(events);
  };
  EXPECT_THROW(pollRound(state, next, false, 500.0, kNow, imagePath, take), std::runtime_error);
  pollRound(state, next, false, 500.0, kNow, imagePath, take);
  ASSERT_EQ(rounds.size(), 1u);
  const std::vector<ProcessEvent>& events = rounds[0];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].started);
  EXPECT_TRUE(events[1].started);
  EXPECT_EQ(events[0].pid + events[1].pid, 41u);
  EXPECT_FALSE(events[2].started);
  EXPECT_EQ(events[2].pid, 10u);

  // Nothing new: nothing is handed over at all.
  pollRound(state, next, false, 500.0, kNow, imagePath, take);
  EXPECT_EQ(rounds.size(), 1u);
}

// The poller on the system's own snapshots.
class ProcessPollerTest : public ::testing::Test {
 protected:
  struct Seen {
    std::mutex lock;
    std::vector<ProcessEvent> events;
    // The poller's event function: records every event.
    ProcessPoller::EventFunction recorder() {
      return [this](const ProcessEvent& event) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
      };
    }
  };

  // Waits until an event matches; true when one did within the time.
  template <typename Match>
  static bool waitFor(Seen& seen, Match match, DWORD ms) {
    for (DWORD waited = 0; waited <= ms; waited += 10) {
      {
        std::lock_guard<std::mutex> hold(seen.lock);
        if (std::any_of(seen.events.begin(), seen.events.end(), match)) return true;
      }
      Sleep(10);
    }
    return false;
  }

  test::ScopedDataDir dataDir;
};

TEST_F(ProcessPollerTest, ReportsRunningProgramsAndAChildStartedLater) {
  Seen seen;
  ProcessPoller poller(seen.recorder());
  poller.start(10, true);
  ASSERT_TRUE(poller.running());
  EXPECT_EQ(poller.intervalMs.load(), 10);
  poller.start(500, true);  // already running: the interval stays
  EXPECT_EQ(poller.intervalMs.load(), 10);

  // This test program is found by the first round, as already running.
  const std::uint32_t self = GetCurrentProcessId();
  ASSERT_TRUE(waitFor(seen, [&](const ProcessEvent& e) { return e.started && e.pid == self; }, 5000));
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    auto me = std::find_if(seen.events.begin(), seen.events.end(), [&](const auto& e) { return e.pid == self; });
    EXPECT_EQ(me->source, CaptureSource::alreadyRunning);
    EXPECT_DOUBLE_EQ(me->latencyMs, -1);
    EXPECT_EQ(pathKey(me->image), pathKey(processImagePath(self)));
  }

  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"7 400"));
  auto childStart = [&](const ProcessEvent& e) {
    return e.started && e.pid == child.pid() && e.createTime == child.createTime();
  };
  ASSERT_TRUE(waitFor(seen, childStart, 5000));
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    auto start = std::find_if(seen.events.begin(), seen.events.end(), childStart);
    EXPECT_EQ(start->source, CaptureSource::poll);
    EXPECT_EQ(start->parentPid, self);
    EXPECT_EQ(fileNameOf(start->image), L"exit_probe.exe");
    EXPECT_GE(start->latencyMs, 0);
    EXPECT_LT(start->latencyMs, 5000);
    EXPECT_EQ(std::count_if(seen.events.begin(), seen.events.end(), childStart), 1);
  }

  ASSERT_TRUE(child.waitForExit(5000));
  EXPECT_EQ(child.exitCode(), 7u);
  auto childStop = [&](const ProcessEvent& e) {
    return !e.started && e.pid == child.pid() && e.createTime == child.createTime();
  };
  EXPECT_TRUE(waitFor(seen, childStop, 5000));

  poller.stop();
  EXPECT_FALSE(poller.running());
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    count = seen.events.size();
  }
  test::ChildProcess later;
  ASSERT_TRUE(later.startHelper(L"exit_probe.exe", L"0 0"));
  ASSERT_TRUE(later.waitForExit(5000));
  Sleep(100);
  std::lock_guard<std::mutex> hold(seen.lock);
  EXPECT_EQ(seen.events.size(), count);  // nothing after stop
}

// The work aside (checks, scans) waits while a round looks for new processes: the poller's gate is
// shut from its snapshot until the round is handed over, and open while it waits for the next.
TEST_F(ProcessPollerTest, ARoundKeepsTheGateShutUntilItIsHandedOver) {
  StartGate gate;
  std::mutex lock;
  std::vector<bool> shutWhileHandedOver;
  ProcessPoller poller([](const ProcessEvent&) {});
  poller.onRound = [&](std::vector<ProcessEvent>&) {
    std::lock_guard<std::mutex> hold(lock);
    shutWhileHandedOver.push_back(gate.busy());
  };
  poller.gate = &gate;
  poller.start(60000, true);  // the first round reports what runs, then the poller waits a minute
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return !shutWhileHandedOver.empty();
  }));
  EXPECT_TRUE(test::waitUntil([&] { return !gate.busy(); }, 2000));
  poller.stop();
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(shutWhileHandedOver, std::vector<bool>{true});
}

// The interval counts from a round's snapshot: what the round's hand-over does (the freeze, the
// journal) does not put the next snapshot off.
TEST(WaitAfterRoundTest, TheIntervalCountsFromTheSnapshot) {
  struct Case {
    const char* what;
    int intervalMs;
    double snapshotAt;
    double now;
    int expectWait;
  };
  const Case cases[] = {
      {"no snapshot this round: the whole interval", 10, -1, 500, 10},
      {"handed over at once", 10, 500, 500, 10},
      {"the hand-over took 3.4 ms", 10, 500, 503.4, 7},
      {"the hand-over took longer than the interval", 10, 500, 512, 0},
      {"a clock that went back", 10, 500, 499, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(waitAfterRound(c.intervalMs, c.snapshotAt, c.now), c.expectWait);
  }
}

TEST_F(ProcessPollerTest, ALongHandOverDoesNotPutTheNextRoundOff) {
  constexpr int kIntervalMs = 300;
  constexpr double kHandOverMs = 250;
  std::mutex lock;
  std::vector<double> roundsAt;  // the seenAt of each round that delivered something
  test::ChildProcess child;      // started during the first round, so the next one has a start to hand over
  ProcessPoller poller([](const ProcessEvent&) {});
  poller.onRound = [&](std::vector<ProcessEvent>& events) {
    {
      std::lock_guard<std::mutex> hold(lock);
      roundsAt.push_back(events.front().seenAt);
      if (roundsAt.size() > 1) return;
    }
    ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 3000"));
    while (steadyMilliseconds() - events.front().seenAt < kHandOverMs) Sleep(5);
  };
  poller.start(kIntervalMs, true);
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return roundsAt.size() >= 2;
  }));
  poller.stop();
  std::lock_guard<std::mutex> hold(lock);
  const double gap = roundsAt[1] - roundsAt[0];
  EXPECT_GE(gap, kIntervalMs - 20);
  EXPECT_LT(gap, kIntervalMs + kHandOverMs / 2) << "the hand-over put the next round off";
}

TEST_F(ProcessPollerTest, WithoutFirstRoundReportOnlyNewProgramsAppear) {
  Seen seen;
  ProcessPoller poller(seen.recorder());
  poller.start(10, false);
  Sleep(200);  // several rounds
  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 300"));
  ASSERT_TRUE(waitFor(seen, [&](const ProcessEvent& e) { return e.started && e.pid == child.pid(); }, 5000));
  poller.stop();
  std::lock_guard<std::mutex> hold(seen.lock);
  for (const ProcessEvent& e : seen.events) {
    EXPECT_NE(e.source, CaptureSource::alreadyRunning);
    EXPECT_FALSE(e.started && e.pid == GetCurrentProcessId());  // ran before: never reported as started
  }
}

TEST_F(ProcessPollerTest, AFailingRoundIsLoggedOnceAndRepeated) {
  Seen seen;
  std::atomic<int> calls{0};
  ProcessPoller poller([&](const ProcessEvent& event) {
    if (++calls <= 3) throw std::runtime_error("start handler failed");  // three failed rounds
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.events.push_back(event);
  });
  poller.start(10, true);
  const std::uint32_t self = GetCurrentProcessId();
  // The rounds that failed were first rounds, so the one that succeeds still reports what ran.
  EXPECT_TRUE(waitFor(
      seen, [&](const ProcessEvent& e) { return e.pid == self && e.source == CaptureSource::alreadyRunning; }, 5000));
  poller.stop();
  std::vector<LogLine> lines = Log::instance().snapshot();
  auto failure = [](const LogLine& line) {
    return line.level == Level::Warning && line.text.find(L"A process snapshot round failed") == 0;
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), failure), 1);
}

TEST_F(ProcessPollerTest, StopsAtOnceAndStartsAgain) {
  int rounds = 0;
  std::mutex lock;
  ProcessPoller poller([&](const ProcessEvent&) {
    std::lock_guard<std::mutex> hold(lock);
    ++rounds;
  });
  poller.start(60000, true);  // one round, then a long wait that stop must cut short
  Sleep(200);
  DWORD before = GetTickCount();
  poller.stop();
  EXPECT_LT(GetTickCount() - before, 2000u);
  poller.stop();  // harmless when stopped

  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_GT(rounds, 0);
    rounds = 0;
  }
  poller.start(10, true);  // a stopped poller starts again, with a first round of its own
  Sleep(300);
  poller.stop();
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_GT(rounds, 0);
}

TEST_F(ProcessPollerTest, AnIntervalChangeTakesEffectFromTheNextWait) {
  Seen seen;
  ProcessPoller poller(seen.recorder());
  poller.start(10, false);
  Sleep(100);
  poller.intervalMs.store(60000);  // after the current short wait, the rounds stop for a minute
  Sleep(100);
  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 2000"));
  Sleep(1000);
  {
    // Other programs of the machine may have come and gone before the child; the child was not seen.
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_TRUE(std::none_of(seen.events.begin(), seen.events.end(),
                             [&](const ProcessEvent& e) { return e.pid == child.pid(); }));
  }
  DWORD before = GetTickCount();
  poller.stop();  // the long wait ends at once
  EXPECT_LT(GetTickCount() - before, 2000u);
}

}  // namespace
}  // namespace corvantis
