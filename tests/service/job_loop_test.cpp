/*
 * Exercises the service's job loop on real threads: job order, the hook after jobs, ticks,
 * timeouts, exceptions and stopping. Most tests use a helper that runs the loop on its own thread
 * and stops and joins it on scope exit; the stop tests drive a bare loop themselves. A blocking
 * call doubles as a barrier: once it returns, jobs posted earlier have run, so the test can read
 * what they wrote without a lock.
 */
#include "service/job_loop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis {
namespace {

// A loop running on its own thread for the length of a test.
struct RunningLoop {
  Loop loop;
  std::atomic<int> ticks{0};
  std::vector<std::wstring> failures;  // loop thread only
  std::thread thread;

  explicit RunningLoop(Loop::Job afterJobs = nullptr) {
    // The hook and the failure report are set before the thread starts, so the loop never runs
    // without them.
    if (afterJobs) loop.setAfterJobs(std::move(afterJobs));
    loop.setFailureReport([this](const std::wstring& what) { failures.push_back(what); });
    thread = std::thread([this] { loop.run([this] { ++ticks; }); });
  }
  ~RunningLoop() {
    // The thread's lambdas use this object's members, so it must be joined before they are
    // destroyed.
    loop.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(Loop, JobsRunInPostingOrderOnTheLoopThread) {
  RunningLoop running;
  std::vector<int> order;
  std::thread::id seen;
  for (int i = 0; i < 5; ++i) running.loop.post([&order, i] { order.push_back(i); });
  ASSERT_TRUE(running.loop.call([&] { seen = std::this_thread::get_id(); }, 5000));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen, running.thread.get_id());
}

// What the hook keeps up to date (the service's status copy) is current when a call returns, and
// again after posted jobs.
TEST(Loop, TheHookAfterJobsRunsBeforeACallerWakes) {
  std::atomic<int> value{0};
  std::atomic<int> copy{-1};
  RunningLoop running([&] { copy.store(value.load()); });
  ASSERT_TRUE(running.loop.call([&] { value.store(7); }, 5000));
  EXPECT_EQ(copy.load(), 7);
  running.loop.post([&] { value.store(8); });
  ASSERT_TRUE(running.loop.call([] {}, 5000));
  EXPECT_EQ(copy.load(), 8);
}

TEST(Loop, TicksAboutOnceASecond) {
  RunningLoop running;
  Sleep(3500);
  const int ticks = running.ticks.load();
  EXPECT_GE(ticks, 2);  // a loaded machine may run one late
  EXPECT_LE(ticks, 4);
}

TEST(Loop, CallCancelsAJobThatCouldNotStartInTime) {
  RunningLoop running;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The wait is bounded at 10 seconds, so a failed test cannot block the loop's thread for good,
  // yet it far outlasts the 600 ms call below.
  running.loop.post([release] { WaitForSingleObject(release, 10000); });  // keeps the loop busy
  bool ran = false;
  const std::uint64_t start = GetTickCount64();
  EXPECT_FALSE(running.loop.call([&ran] { ran = true; }, 600));
  EXPECT_GE(GetTickCount64() - start, 500u);
  SetEvent(release);
  // Once the loop is free again, the cancelled job is skipped, not run late.
  ASSERT_TRUE(running.loop.call([] {}, 5000));
  EXPECT_FALSE(ran);
  CloseHandle(release);
}

TEST(Loop, CallWaitsForAStartedJobBeyondItsTimeOut) {
  RunningLoop running;
  bool finished = false;
  // The job sleeps 900 ms against a 300 ms limit: the limit bounds only the wait for a start, and
  // a started job may still use the caller's locals.
  EXPECT_TRUE(running.loop.call(
      [&finished] {
        Sleep(900);
        finished = true;
      },
      300));
  EXPECT_TRUE(finished);
}

TEST(Loop, AThrowingJobEndsTheCallAndTheLoopGoesOn) {
  RunningLoop running;
  EXPECT_FALSE(running.loop.call([] { throw std::runtime_error("disk gone"); }, 5000));
  // An int carries no message and has no caller waiting, so it must reach the failure report as an
  // unknown exception.
  running.loop.post([] { throw 42; });
  int after = 0;
  EXPECT_TRUE(running.loop.call([&after] { after = 1; }, 5000));
  EXPECT_EQ(after, 1);
  ASSERT_EQ(running.failures.size(), 2u);
  EXPECT_NE(running.failures[0].find(L"disk gone"), std::wstring::npos);
  EXPECT_NE(running.failures[1].find(L"unknown exception"), std::wstring::npos);
}

TEST(Loop, StopRunsWhatIsQueuedThenRefusesCalls) {
  Loop loop;
  int ran = 0;
  loop.post([&ran] { ++ran; });
  // The stop comes from the second of three queued jobs; the third still runs, which makes the
  // count 2.
  loop.post([&loop] { loop.stop(); });
  loop.post([&ran] { ++ran; });
  loop.run({});
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(loop.stopping());
  EXPECT_FALSE(loop.call([&ran] { ++ran; }, 1000));
  loop.post([&ran] { ++ran; });  // never run
  EXPECT_EQ(ran, 2);
}

TEST(Loop, AWaitingCallerNoticesTheStopWithinASlice) {
  Loop loop;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread runner([&] { loop.run({}); });
  loop.post([release] { WaitForSingleObject(release, 10000); });
  std::atomic<bool> result{true};
  std::atomic<std::uint64_t> took{0};
  std::thread caller([&] {
    const std::uint64_t start = GetTickCount64();
    // With a 60 second limit, a return within 1.5 seconds can only come from noticing the stop, as
    // the loop's thread is still blocked on the event.
    result = loop.call([] {}, 60000);
    took = GetTickCount64() - start;
  });
  Sleep(300);
  loop.stop();
  caller.join();
  EXPECT_FALSE(result.load());
  EXPECT_LT(took.load(), 1500u);
  SetEvent(release);
  runner.join();
  CloseHandle(release);
}

}  // namespace
}  // namespace corvantis
