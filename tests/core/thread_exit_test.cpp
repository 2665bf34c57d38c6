// Threads that kept the log's per-thread state (the session and the cause of their lines) end
// cleanly while other threads allocate and fill memory. This toolchain frees a thread's
// thread_local storage before it runs the thread-exit destructors of the objects kept there, so an
// object that needs one reads freed memory, and ends the process when another thread has taken that
// memory meanwhile: the service's stop after a flood of requests ended that way, its pipe threads
// ending all at once. A thread_local string of the test's own shows the hazard (its process ends);
// the log's state must not.
//
// Each case runs in a process of its own: this executable, started again with the case in its
// environment, runs it as it starts, before the tests, and ends with the case's result as its exit
// code. How soon the hazard shows depends on the machine (on two cores it has taken past 1,200
// threads), so the string's case runs until its process ends, and the log's case then ends several
// times as many threads as that took.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/case_process.h"

namespace corvantis {
namespace {

constexpr wchar_t kCaseVariable[] = L"CORVANTIS_THREAD_EXIT_CASE";
constexpr wchar_t kThreadsVariable[] = L"CORVANTIS_THREAD_EXIT_THREADS";

// What a case's process ends with: an exception no code caught, or an abort, ends it with kFaulted
// plus the number of threads ended before.
constexpr DWORD kEndedCleanly = 0;
constexpr DWORD kFaulted = 0x10000;

// Threads ended in a case, sixteen at a time. The string's case ends at most kMostThreads before
// the test gives up on the hazard; the log's case ends kTimesAsMany times what the string's took,
// and at least kFewestThreads.
constexpr int kMostThreads = 40000;
constexpr int kTimesAsMany = 4;
constexpr int kFewestThreads = 1200;
constexpr int kAtOnce = 16;
constexpr int kFillingThreads = 6;
// The size of the storage a string takes among the thread's thread_local objects.
constexpr std::size_t kFilledSize = sizeof(std::wstring) + sizeof(void*);

enum class Kept { ownString, logState };

thread_local std::wstring ownString;
std::atomic<int> endedThreads{0};

LONG WINAPI endFaulted(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), kFaulted + static_cast<DWORD>(endedThreads.load()));
  return EXCEPTION_EXECUTE_HANDLER;
}

void keep(Kept kept) {
  if (kept == Kept::ownString) {
    ownString = std::wstring(100, L'x');
    ownString.clear();
    return;
  }
  ScopedLogSession session(7);
  ScopedLogCause cause(userLogCause(L"S-1-5-21-7-7-7-1001"));
  ScopedLogCause inner(std::wstring(100, L'x'));
}

// The runtime may find the damage first and abort: the same end, with the same count.
void endAborted(int) { endFaulted(nullptr); }

DWORD runCase(Kept kept, int threads) {
  SetUnhandledExceptionFilter(endFaulted);
  std::signal(SIGABRT, endAborted);
  std::atomic<bool> filling{true};
  std::vector<std::thread> fillers;
  for (int i = 0; i < kFillingThreads; ++i) {
    fillers.emplace_back([&filling] {
      std::vector<void*> held(256, nullptr);
      for (unsigned step = 0; filling.load(std::memory_order_relaxed); ++step) {
        void*& slot = held[(step * 2654435761u) % held.size()];
        std::free(slot);
        slot = std::malloc(kFilledSize);
        if (slot != nullptr) std::memset(slot, 0x41, kFilledSize);
      }
      for (void* block : held) std::free(block);
    });
  }
  while (endedThreads.load() < threads) {
    std::vector<std::thread> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      try {
        batch.emplace_back([kept] { keep(kept); });
      } catch (const std::system_error&) {
        break;  // out of threads for a moment: the batch ends sooner
      }
    }
    for (std::thread& thread : batch) thread.join();
    endedThreads += static_cast<int>(batch.size());
    if (batch.empty()) Sleep(10);
  }
  filling.store(false);
  for (std::thread& filler : fillers) filler.join();
  return kEndedCleanly;
}

// The case of a process started for one, before the tests.
[[maybe_unused]] const bool caseRun = [] {
  const std::optional<int> kept = test::caseOfThisProcess(kCaseVariable);
  if (!kept) return false;
  const std::optional<int> threads = test::caseOfThisProcess(kThreadsVariable);
  ExitProcess(runCase(static_cast<Kept>(*kept), threads.value_or(kFewestThreads)));
}();

DWORD exitCodeOfCase(Kept kept, int threads) {
  SetEnvironmentVariableW(kThreadsVariable, std::to_wstring(threads).c_str());
  const DWORD code = test::exitCodeOfCase(kCaseVariable, static_cast<int>(kept), 300000);
  SetEnvironmentVariableW(kThreadsVariable, nullptr);
  return code;
}

TEST(ThreadExit, ThreadsThatKeptTheLogsStateEndCleanlyWhereAThreadLocalStringEndsTheProcess) {
  // The hazard itself: without it the log's case would show nothing.
  const DWORD stringCase = exitCodeOfCase(Kept::ownString, kMostThreads);
  ASSERT_GE(stringCase, kFaulted) << "a thread_local string of the test's own ended " << kMostThreads
                                  << " threads cleanly (exit code " << stringCase << ")";
  const int hazardAfter = static_cast<int>(stringCase - kFaulted);
  const int threads = std::max(kFewestThreads, kTimesAsMany * hazardAfter);
  std::printf("a thread_local string of the test's own ended the process after %d threads; the log's state ends %d\n",
              hazardAfter, threads);
  EXPECT_EQ(exitCodeOfCase(Kept::logState, threads), kEndedCleanly)
      << "the session and the cause of the log's lines, over " << threads << " threads";
}

}  // namespace
}  // namespace corvantis
