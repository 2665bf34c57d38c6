// Threads started detached run their own bodies, once each, while another thread that was detached
// only after it had returned is still ending. This toolchain's thread library (std::thread) keeps a
// record per thread: a detach that finds the thread returned hands the record back for reuse at
// once, while the thread, still ending, runs the library's exit step over it. A thread made
// meanwhile takes that record, the exit step hands it back a second time, and the next thread made
// takes it too: the two share it, and the first runs the second's body while its own never runs
// (a folder search's worker that never ended, and one that ran another's body and found its state
// gone, in the window tests under load). The hazard itself is shown with std::thread; the threads
// of startDetachedThread must not suffer it.
//
// The ending thread is held at two points of its end, before and after the library's exit step,
// by two exit callbacks of this executable listed around the library's own: the loader calls a
// program's thread callbacks in the order of their sections' names, and the library's is .CRT$XLF.
// While it is held the thread keeps the loader's lock, so the threads made meanwhile cannot start.
//
// Each case runs in a process of its own (a library with no records handed back yet): this
// executable, started again with the case in its environment, runs it as it starts, before the
// tests, and ends with the case's result as its exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/handle.h"
#include "core/workers.h"
#include "support/case_process.h"

namespace corvantis {
namespace {

constexpr wchar_t kCaseVariable[] = L"CORVANTIS_DETACHED_THREAD_CASE";

// What a case's process ends with: 100 + 10 x the runs of the first body + the runs of the second.
constexpr DWORD kEachRanOnce = 111;
constexpr DWORD kFaulted = 3;      // an exception no code caught, or an abort
constexpr DWORD kNotHeld = 4;      // the ending thread never reached a hold: the case shows nothing
constexpr DWORD kNotStarted = 5;   // a starter refused to make a thread

enum class Starter { detachedStdThread, startDetachedThread };

// The two holds of the ending thread, each: the thread says it is there, then waits to be let go.
struct Hold {
  Handle reached{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};
Hold* beforeExitStep = nullptr;
Hold* afterExitStep = nullptr;
std::atomic<DWORD> heldThread{0};

void holdIfAsked(Hold* hold, DWORD reason) {
  if (reason != DLL_THREAD_DETACH || hold == nullptr || GetCurrentThreadId() != heldThread.load()) return;
  SetEvent(hold->reached.get());
  WaitForSingleObject(hold->release.get(), 30000);
}
void NTAPI holdBeforeExitStep(PVOID, DWORD reason, PVOID) { holdIfAsked(beforeExitStep, reason); }
void NTAPI holdAfterExitStep(PVOID, DWORD reason, PVOID) { holdIfAsked(afterExitStep, reason); }

extern "C" {
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK corvantisHoldBeforeExitStep = holdBeforeExitStep;
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK corvantisHoldAfterExitStep = holdAfterExitStep;
}

std::atomic<int> firstRuns{0};
std::atomic<int> secondRuns{0};

bool start(Starter starter, void (*body)()) {
  if (starter == Starter::startDetachedThread) return startDetachedThread(body);
  std::thread(body).detach();
  return true;
}

LONG WINAPI endFaulted(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), kFaulted);
  return EXCEPTION_EXECUTE_HANDLER;
}

DWORD runCase(Starter starter) {
  SetUnhandledExceptionFilter(endFaulted);
  Hold before;
  Hold after;
  beforeExitStep = &before;
  afterExitStep = &after;
  // A thread of the library that has returned before its detach.
  std::thread ending([] { heldThread.store(GetCurrentThreadId()); });
  if (WaitForSingleObject(before.reached.get(), 10000) != WAIT_OBJECT_0) {
    ending.join();
    return kNotHeld;
  }
  ending.detach();
  const bool first = start(starter, [] { firstRuns.fetch_add(1); });
  SetEvent(before.release.get());
  if (WaitForSingleObject(after.reached.get(), 10000) != WAIT_OBJECT_0) return kNotHeld;
  const bool second = start(starter, [] { secondRuns.fetch_add(1); });
  SetEvent(after.release.get());
  if (!first || !second) return kNotStarted;
  for (const ULONGLONG until = GetTickCount64() + 10000;
       (firstRuns.load() < 1 || secondRuns.load() < 1) && GetTickCount64() < until;) {
    Sleep(5);
  }
  Sleep(500);  // a body that runs twice does so at once
  return 100 + 10 * static_cast<DWORD>(firstRuns.load()) + static_cast<DWORD>(secondRuns.load());
}

// The case of a process started for one, before the tests.
[[maybe_unused]] const bool caseRun = [] {
  const std::optional<int> starter = test::caseOfThisProcess(kCaseVariable);
  if (!starter) return false;
  ExitProcess(runCase(static_cast<Starter>(*starter)));
}();

TEST(DetachedThread, EachRunsItsOwnBodyOnceWhileAThreadDetachedAfterItReturnedStillEnds) {
  const struct {
    const char* name;
    Starter starter;
    bool ownBodiesOnce;
  } cases[] = {
      // The hazard itself: without it the other case would show nothing.
      {"std::thread, detached at once", Starter::detachedStdThread, false},
      {"startDetachedThread", Starter::startDetachedThread, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD code = test::exitCodeOfCase(kCaseVariable, static_cast<int>(c.starter), 120000);
    ASSERT_NE(code, kNotHeld) << "the ending thread was not held: the case shows nothing";
    ASSERT_NE(code, kNotStarted);
    if (c.ownBodiesOnce) {
      EXPECT_EQ(code, kEachRanOnce) << "100 + 10 x the first body's runs + the second's, or " << kFaulted
                                    << " for a fault";
    } else {
      EXPECT_NE(code, kEachRanOnce);
    }
  }
}

}  // namespace
}  // namespace corvantis
