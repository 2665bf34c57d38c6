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
// code.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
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

// What a case's process ends with.
constexpr DWORD kEndedCleanly = 0;
constexpr DWORD kFaulted = 3;  // an exception no code caught

// Threads ended in a case, sixteen at a time: a string of the test's own has ended the process
// within 600 of them in every trial, mostly within 200.
constexpr int kEndedThreads = 1200;
constexpr int kAtOnce = 16;
constexpr int kFillingThreads = 6;
// The size of the storage a string takes among the thread's thread_local objects.
constexpr std::size_t kFilledSize = sizeof(std::wstring) + sizeof(void*);

enum class Kept { ownString, logState };

thread_local std::wstring ownString;

LONG WINAPI endFaulted(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), kFaulted);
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

DWORD runCase(Kept kept) {
  SetUnhandledExceptionFilter(endFaulted);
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
  for (int ended = 0; ended < kEndedThreads;) {
    std::vector<std::thread> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      try {
        batch.emplace_back([kept] { keep(kept); });
      } catch (const std::system_error&) {
        break;  // out of threads for a moment: the batch ends sooner
      }
    }
    for (std::thread& thread : batch) thread.join();
    ended += static_cast<int>(batch.size());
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
  ExitProcess(runCase(static_cast<Kept>(*kept)));
}();

DWORD exitCodeOfCase(Kept kept) { return test::exitCodeOfCase(kCaseVariable, static_cast<int>(kept), 300000); }

TEST(ThreadExit, ThreadsThatKeptTheLogsStateEndCleanlyWhereAThreadLocalStringEndsTheProcess) {
  const struct {
    const char* name;
    Kept kept;
    DWORD expected;
  } cases[] = {
      // The hazard itself: without it the other case would show nothing.
      {"a thread_local string of the test's own", Kept::ownString, kFaulted},
      {"the session and the cause of the log's lines", Kept::logState, kEndedCleanly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitCodeOfCase(c.kept), c.expected);
  }
}

}  // namespace
}  // namespace corvantis
