// The service's end without its stop, in a process of its own (this test program run again) over real
// suspended programs that its freeze journal lists: whatever state the process fails in, the loader
// lock held by another thread, a heap that blocks or refuses every allocation, a manager that never
// answers while a second thread fails too, the programs run again and the process ends in seconds.
#include "service/unplanned_end.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <malloc.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/control_gate.h"
#include "support/loader_lock.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// What this program's operator new does: the failing run makes it wait for ever or fail, as a
// broken heap does.
enum class Allocation { works, waits, fails };
std::atomic<Allocation> allocation{Allocation::works};

}  // namespace
}  // namespace corvantis

void* operator new(std::size_t size) {
  switch (corvantis::allocation.load()) {
    case corvantis::Allocation::waits:
      Sleep(INFINITE);
      break;
    case corvantis::Allocation::fails:
      throw std::bad_alloc();
    case corvantis::Allocation::works:
      break;
  }
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}

namespace corvantis {
namespace {

constexpr wchar_t kFailingRun[] = L"--fail";

// The states a failing run puts itself in before it fails.
struct Failure {
  const wchar_t* name;  // the failing run's argument
  int failingThreads;
  bool lineWritten;  // the line reaches standard error (it needs the heap)
};

const Failure kFailures[] = {
    {L"loader-lock", 1, true},
    {L"allocations-wait", 1, false},
    {L"allocations-fail", 1, false},
    {L"manager-silent", 2, true},
};

// The events a failing run shares with its test: "<prefix>.failing" before it fails, "<prefix>.reported"
// once the manager is told.
std::wstring failingEventName(const std::wstring& prefix) { return prefix + L".failing"; }
std::wstring reportedEventName(const std::wstring& prefix) { return prefix + L".reported"; }
std::wstring errorsPath(const std::wstring& folder) { return folder + L"\\stderr.txt"; }

// A thread made before anything breaks (a thread started later would wait for the heap or the loader
// itself), parked until `go`, then doing its one thing.
struct Parked {
  HANDLE ready;
  HANDLE go;
};

DWORD WINAPI faultWhenToldTo(void* parameter) {
  const Parked& parked = *static_cast<const Parked*>(parameter);
  SetEvent(parked.ready);
  WaitForSingleObject(parked.go, INFINITE);
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
}

// A thread made before the guard that takes what it holds the moment it is told to, so that the
// failure finds the guard just made: a service that fails early in its life.
struct Holder {
  std::atomic<bool> go{false};
  Handle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Spins rather than waits: it takes its lock at once, before a thread the guard started has run.
void waitForTheWord(const Holder& holder) {
  SetEvent(holder.ready.get());
  while (!holder.go.load()) YieldProcessor();
}

DWORD WINAPI holdTheLoaderLock(void* parameter) {
  Holder& holder = *static_cast<Holder*>(parameter);
  waitForTheWord(holder);
  const test::LoaderLockHeld locked;
  if (!locked.held()) return 1;
  SetEvent(holder.held.get());
  Sleep(INFINITE);
  return 0;
}

DWORD WINAPI holdTheHeaps(void* parameter) {
  Holder& holder = *static_cast<Holder*>(parameter);
  const HANDLE runtimeHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
  waitForTheWord(holder);
  HeapLock(GetProcessHeap());
  HeapLock(runtimeHeap);
  SetEvent(holder.held.get());
  Sleep(INFINITE);
  return 0;
}

// The failing run: the guard over the journal in `folder`, the state `failure` names, then faults.
int failingRun(const std::wstring& failureName, const std::wstring& folder, const std::wstring& events) {
  const Failure* failure = nullptr;
  for (const Failure& known : kFailures) {
    if (failureName == known.name) failure = &known;
  }
  if (failure == nullptr) return 2;
  HANDLE errors = CreateFileW(errorsPath(folder).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, errors);
  Handle failing(OpenEventW(EVENT_MODIFY_STATE, FALSE, failingEventName(events).c_str()));
  Handle reported(OpenEventW(EVENT_MODIFY_STATE, FALSE, reportedEventName(events).c_str()));
  if (!failing || !reported) return 3;
  const bool managerSilent = failureName == L"manager-silent";

  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<Handle> readies;
  std::vector<Handle> threads;
  std::vector<Parked> parked(static_cast<std::size_t>(failure->failingThreads));
  for (Parked& thread : parked) {
    readies.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    thread = Parked{readies.back().get(), go.get()};
    threads.emplace_back(CreateThread(nullptr, 0, faultWhenToldTo, &thread, 0, nullptr));
    if (!threads.back() || WaitForSingleObject(thread.ready, 10000) != WAIT_OBJECT_0) return 4;
  }
  Holder holder;
  LPTHREAD_START_ROUTINE holds = nullptr;
  if (failureName == L"loader-lock") holds = holdTheLoaderLock;
  if (failureName == L"allocations-wait") holds = holdTheHeaps;
  Handle holding;
  if (holds != nullptr) {
    holding.reset(CreateThread(nullptr, 0, holds, &holder, 0, nullptr));
    if (!holding || WaitForSingleObject(holder.ready.get(), 10000) != WAIT_OBJECT_0) return 5;
  }

  service::UnplannedEndGuard guard(service::UnplannedEnd{folder,
                                                         [&](DWORD) {
                                                           SetEvent(reported.get());
                                                           if (managerSilent) Sleep(INFINITE);
                                                         },
                                                         {}});
  holder.go.store(true);
  if (holds != nullptr && WaitForSingleObject(holder.held.get(), 10000) != WAIT_OBJECT_0) return 5;
  if (failureName == L"allocations-wait") allocation.store(Allocation::waits);
  if (failureName == L"allocations-fail") allocation.store(Allocation::fails);
  SetEvent(failing.get());
  SetEvent(go.get());
  Sleep(60000);
  return 6;
}

// How long the end may take once a thread failed: the moments of its parts, a second for the
// resumes, and three more for a busy machine. A part that waits for ever would never end it.
constexpr DWORD kEndBoundMs =
    service::kEndCauseMomentMs + service::kEndLineMomentMs + service::kEndReportMomentMs + 1000 + 3000;

// A failure the moment the guard is made, with the loader lock held for ever: the threads of the
// end are through their start already, so the end runs whole (here on a thread of the test, which
// a test's end lets return).
TEST(UnplannedEnd, AFailureTheMomentTheGuardIsMadeEndsWhole) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempFolder folder(L"cvue");
    test::CountingChild program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
    ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()),
                                     journalHoldLine(program.pid(), program.createTime())));
    std::atomic<bool> reported{false};
    std::atomic<bool> ended{false};
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Started before the guard: a thread started once the lock is held would never run.
    std::thread failing([&] {
      WaitForSingleObject(go.get(), INFINITE);
      service::endWithoutStop(service::EndCause{service::EndCause::Kind::abort});
    });
    bool endReturned = false;
    {
      service::UnplannedEndGuard guard(service::UnplannedEnd{
          folder.path(), [&](DWORD) { reported.store(true); }, [&](UINT) { ended.store(true); }});
      {
        const test::LoaderLockHeld locked;
        ASSERT_TRUE(locked.held());
        SetEvent(go.get());
        for (const ULONGLONG until = GetTickCount64() + kEndBoundMs; !ended.load() && GetTickCount64() < until;) Sleep(10);
        endReturned = ended.load();
      }
      failing.join();
    }
    test_seams::reopenControlGate();
    EXPECT_TRUE(endReturned) << "the end did not run whole while the loader lock was held";
    EXPECT_TRUE(reported.load()) << "the manager was not told";
    EXPECT_TRUE(test::resumedWithin(program.pid())) << "left suspended";
  }
}

TEST(UnplannedEnd, ResumesEverythingHeldAndEndsInWhateverStateTheProcessFails) {
  for (const Failure& failure : kFailures) {
    const std::string name = toUtf8(failure.name);
    SCOPED_TRACE(name);
    test::TempFolder folder(L"cvue");
    std::array<test::CountingChild, 2> held;
    std::string journal;
    for (test::CountingChild& program : held) {
      ASSERT_TRUE(program.start());
      ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
      journal += journalHoldLine(program.pid(), program.createTime());
    }
    ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()), journal));
    static LONG serial = 0;
    const std::wstring events = L"Local\\cvt-unplanned-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(InterlockedIncrement(&serial));
    Handle failing(CreateEventW(nullptr, TRUE, FALSE, failingEventName(events).c_str()));
    Handle reported(CreateEventW(nullptr, TRUE, FALSE, reportedEventName(events).c_str()));

    test::ChildProcess run;
    ASSERT_TRUE(run.start(moduleFolder() + L"\\service_unplanned_end.exe",
                          std::wstring(kFailingRun) + L" " + failure.name + L" \"" + folder.path() + L"\" " + events));
    ASSERT_EQ(WaitForSingleObject(failing.get(), 30000), WAIT_OBJECT_0) << "exit code " << run.exitCode();
    const std::uint64_t failedAt = GetTickCount64();
    const bool ended = run.waitForExit(kEndBoundMs);
    std::printf("%s: %s after %llu ms\n", name.c_str(), ended ? "ended" : "still running",
                static_cast<unsigned long long>(GetTickCount64() - failedAt));
    EXPECT_TRUE(ended) << "the process did not end";
    if (ended) EXPECT_EQ(run.exitCode(), service::kUnplannedEndExitCode);
    EXPECT_EQ(WaitForSingleObject(reported.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the manager was not told";
    for (const test::CountingChild& program : held) {
      EXPECT_TRUE(test::resumedWithin(program.pid())) << "left suspended: pid " << program.pid();
      EXPECT_TRUE(program.advancesWithin(5000)) << "pid " << program.pid();
    }
    run.end();
    if (failure.lineWritten) {
      const std::string errors = test::readFileBytes(errorsPath(folder.path()));
      EXPECT_NE(errors.find("The service ended unexpectedly (an unhandled exception 0xC0000005 at "), std::string::npos)
          << errors;
      EXPECT_NE(errors.find("it first resumed the 2 process(es)"), std::string::npos) << errors;
    }
  }
}

}  // namespace
}  // namespace corvantis

// The test runs this program again as the process that fails.
int main(int argc, char** argv) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments != nullptr && count == 5 && std::wstring(arguments[1]) == corvantis::kFailingRun) {
    return corvantis::failingRun(arguments[2], arguments[3], arguments[4]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
