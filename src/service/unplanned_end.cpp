#include "service/unplanned_end.h"

#include <psapi.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/handle.h"
#include "core/log.h"
#include "core/started_thread.h"
#include "core/text.h"
#include "engine/failure_release.h"

namespace corvantis::service {

namespace {

// A thread started with the guard that waits for its one job; made once it is through its start.
class ParkedThread {
 public:
  using Job = void (*)(LastResort& lastResort);

  ParkedThread(Job job, LastResort& lastResort) : job_(job), lastResort_(lastResort) {
    go_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (go_ && done_) thread_ = startThreadThroughItsStart(&ParkedThread::main, this, kThreadStartBoundMs);
    if (!thread_) throw std::runtime_error("the threads of the service's end could not be started");
  }
  ~ParkedThread() {
    quit_.store(true);
    SetEvent(go_.get());
    WaitForSingleObject(thread_.get(), INFINITE);
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  void start() { SetEvent(go_.get()); }
  // Signalled once the job returned.
  HANDLE done() const { return done_.get(); }

 private:
  static DWORD WINAPI main(void* parameter) {
    ParkedThread& self = *static_cast<ParkedThread*>(parameter);
    WaitForSingleObject(self.go_.get(), INFINITE);
    if (!self.quit_.load()) {
      try {
        self.job_(self.lastResort_);
      } catch (...) {
      }
    }
    SetEvent(self.done_.get());
    return 0;
  }

  const Job job_;
  LastResort& lastResort_;
  Handle go_;
  Handle done_;
  std::atomic<bool> quit_{false};
  Handle thread_;  // last: started once the rest is in place
};

void finish(LastResort& lastResort);
void writeErrorLine(LastResort& lastResort);
void writeLogLine(LastResort& lastResort);
void reportStopped(LastResort& lastResort);

}  // namespace

// What the end needs, made with the guard. The thread that ends the process writes the cause, the
// exception and the count before it starts `finisher`, which starts the others.
struct LastResort {
  explicit LastResort(UnplannedEnd end)
      : end(std::move(end)), release(this->end.journalFolder), spareRelease(this->end.journalFolder) {
    causeRead.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!causeRead) throw std::runtime_error("the service's end could not be prepared");
    // The program's own image, to tell the place of a fault without the loader.
    image = GetModuleHandleW(nullptr);
    MODULEINFO info{};
    if (GetModuleInformation(GetCurrentProcess(), image, &info, sizeof(info))) imageSize = info.SizeOfImage;
    wchar_t path[MAX_PATH] = L"";
    imagePath.assign(path, GetModuleFileNameW(image, path, MAX_PATH));
  }

  const UnplannedEnd end;
  FailureRelease release;       // the first ending thread's
  FailureRelease spareRelease;  // a later thread's, going on with the first's when it never finished
  std::atomic<bool> spareTaken{false};
  std::atomic<DWORD> endingThread{0};
  std::atomic<bool> released{false};

  EndCause cause;
  std::uint32_t resumed = 0;
  std::exception_ptr exception;  // set before causeRead is signalled
  Handle causeRead;
  bool exceptionRead = false;  // the finisher's: whether the lines may read `exception`

  HMODULE image = nullptr;
  std::size_t imageSize = 0;
  std::wstring imagePath;

  // Last: they are ended first.
  ParkedThread errorWriter{writeErrorLine, *this};
  ParkedThread logWriter{writeLogLine, *this};
  ParkedThread reporter{reportStopped, *this};
  ParkedThread finisher{finish, *this};
};

namespace {

std::atomic<LastResort*> installed{nullptr};

std::wstring placeText(const LastResort& lastResort, const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(lastResort.image);
  wchar_t text[64];
  if (at >= base && at - base < lastResort.imageSize) {
    std::swprintf(text, 64, L"+0x%llX", static_cast<unsigned long long>(at - base));
    return lastResort.imagePath + text;
  }
  std::swprintf(text, 64, L"0x%016llX", static_cast<unsigned long long>(at));
  return text;
}

std::wstring causeText(const LastResort& lastResort) {
  const EndCause& cause = lastResort.cause;
  switch (cause.kind) {
    case EndCause::Kind::stopOverdue:
      return L"its stop ran past " + std::to_wstring(cause.deadlineMs / 1000) + L" s";
    case EndCause::Kind::stopUnbounded:
      return L"the stop's deadline could not be set";
    case EndCause::Kind::exception: {
      wchar_t code[16];
      std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(cause.code));
      return L"an unhandled exception " + std::wstring(code) + L" at " + placeText(lastResort, cause.address);
    }
    case EndCause::Kind::terminate:
      if (!lastResort.exceptionRead) return L"std::terminate";
      if (!lastResort.exception) return L"std::terminate without an exception";
      try {
        std::rethrow_exception(lastResort.exception);
      } catch (const std::exception& e) {
        return L"an exception no code caught: " + fromUtf8(e.what());
      } catch (...) {
      }
      return L"an exception no code caught";
    case EndCause::Kind::abort:
      break;
  }
  return L"abort";
}

std::wstring endLine(const LastResort& lastResort) {
  const std::wstring resumed = std::to_wstring(lastResort.resumed);
  const std::wstring& who = lastResort.end.who;
  if (lastResort.cause.kind == EndCause::Kind::stopOverdue) {
    return who + L" did not stop within " + std::to_wstring(lastResort.cause.deadlineMs / 1000) +
           L" s: it resumed the " + resumed +
           L" process(es) its freeze journal lists and ended without waiting for the rest.";
  }
  return who + L" ended unexpectedly (" + causeText(lastResort) + L"): it first resumed the " + resumed +
         L" process(es) its freeze journal lists.";
}

void writeErrorLine(LastResort& lastResort) {
  // Straight to the handle: the runtime's stream lock may be the failing thread's.
  const std::string bytes = toUtf8(endLine(lastResort)) + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void writeLogLine(LastResort& lastResort) { logError(endLine(lastResort)); }

void reportStopped(LastResort& lastResort) {
  if (lastResort.end.reportStopped) lastResort.end.reportStopped(endExitCode(lastResort.cause.kind));
}

void endProcess(const LastResort& lastResort, UINT exitCode) {
  if (lastResort.end.endProcess) {
    lastResort.end.endProcess(exitCode);
  } else {
    TerminateProcess(GetCurrentProcess(), exitCode);
  }
}

// The end after the resume: each step is given its moment, then the process ends.
void finish(LastResort& lastResort) {
  lastResort.exceptionRead = WaitForSingleObject(lastResort.causeRead.get(), kEndCauseMomentMs) == WAIT_OBJECT_0;
  lastResort.errorWriter.start();
  lastResort.logWriter.start();
  const HANDLE lines[] = {lastResort.errorWriter.done(), lastResort.logWriter.done()};
  WaitForMultipleObjects(2, lines, TRUE, kEndLineMomentMs);
  // Once stopped, the dispatcher may end the process on its own: the report comes last.
  lastResort.reporter.start();
  WaitForSingleObject(lastResort.reporter.done(), kEndReportMomentMs);
  endProcess(lastResort, endExitCode(lastResort.cause.kind));
}

// A failure inside the end, or on another thread while one ends the process. Once the resume is
// done, or on another thread, the end is given the time all its parts may take; a process still
// alive after that has an end that is stuck: when the first one never finished resuming, this
// thread goes on where it stopped, with the spare release (what the first took back is not taken
// back again), and ends the process.
[[noreturn]] void endAfterAnother(LastResort& lastResort, bool sameThread) {
  constexpr DWORD kWholeEndMs =
      kEndResumeBudgetMs + FailureRelease::kSuspensionsSettleMs + kEndCauseMomentMs + kEndLineMomentMs + kEndReportMomentMs + 1000;
  if (!sameThread || lastResort.released.load()) Sleep(kWholeEndMs);
  if (!lastResort.released.load() && !lastResort.spareTaken.exchange(true)) {
    lastResort.spareRelease.runAfter(lastResort.release, kEndResumeBudgetMs);
  }
  for (;;) TerminateProcess(GetCurrentProcess(), kUnplannedEndExitCode);
}

[[noreturn]] void endUnplanned(const EndCause& cause) {
  endWithoutStop(cause);
  // Only a test's end returns; a failure must not.
  for (;;) TerminateProcess(GetCurrentProcess(), kUnplannedEndExitCode);
}

void onTerminate() { endUnplanned(EndCause{EndCause::Kind::terminate}); }

void onAbort(int) { endUnplanned(EndCause{EndCause::Kind::abort}); }

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  EndCause cause{EndCause::Kind::exception};
  if (record != nullptr) {
    cause.code = record->ExceptionCode;
    cause.address = record->ExceptionAddress;
  }
  endUnplanned(cause);
}

}  // namespace

UINT endExitCode(EndCause::Kind kind) {
  const bool stopAsked = kind == EndCause::Kind::stopOverdue || kind == EndCause::Kind::stopUnbounded;
  return stopAsked ? 0 : kUnplannedEndExitCode;
}

UnplannedEndGuard::UnplannedEndGuard(UnplannedEnd end) : lastResort_(std::make_unique<LastResort>(std::move(end))) {
  previousLastResort_ = installed.exchange(lastResort_.get());
  previousTerminate_ = std::set_terminate(onTerminate);
  previousFilter_ = SetUnhandledExceptionFilter(onUnhandledException);
  previousAbort_ = std::signal(SIGABRT, onAbort);
}

UnplannedEndGuard::~UnplannedEndGuard() {
  std::signal(SIGABRT, previousAbort_ == SIG_ERR ? SIG_DFL : previousAbort_);
  SetUnhandledExceptionFilter(previousFilter_);
  std::set_terminate(previousTerminate_);
  installed.store(previousLastResort_);
}

void endWithoutStop(const EndCause& cause) {
  LastResort* const lastResort = installed.load();
  if (lastResort == nullptr) {
    TerminateProcess(GetCurrentProcess(), endExitCode(cause.kind));
    return;
  }
  const DWORD self = GetCurrentThreadId();
  DWORD none = 0;
  if (!lastResort->endingThread.compare_exchange_strong(none, self)) endAfterAnother(*lastResort, none == self);

  // Before anything else: nothing here allocates, locks or calls the loader.
  lastResort->cause = cause;
  lastResort->resumed = lastResort->release.run(kEndResumeBudgetMs);
  lastResort->released.store(true);
  lastResort->finisher.start();
  if (cause.kind == EndCause::Kind::terminate) {
    // Read only now: on a thread that never threw, reading it allocates, and the heap may be what
    // failed. The finisher waits for it a moment only.
    lastResort->exception = std::current_exception();
  }
  SetEvent(lastResort->causeRead.get());
  WaitForSingleObject(lastResort->finisher.done(), INFINITE);
}

}  // namespace corvantis::service
