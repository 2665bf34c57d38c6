// The end without its stop of a process that runs the engine (the service's, and a standalone
// window's), the one way it ends when something ends it that way: a failure (an exception no code
// caught, std::terminate, abort, a fault in any thread) or a service's stop that runs past its
// deadline. No process is suspended any more and every suspension the freeze journal lists is taken
// back first, and written down there as taken back (the manager starts the service again a second
// later, and its engine must not take the same suspensions back again); then the line that says
// why goes to standard error and to the log, the manager is told the service stopped (a service's),
// and the process ends.
//
// The end may begin on a thread that holds any lock: the program's, the heap's or the loader's, and
// the heap may be broken. So the resume needs nothing but what the guard reserved when it was made
// (engine/failure_release.h), and every later step runs on a thread the guard started then (starting
// one at the end needs the heap and the loader) and is given a moment only: a step that waits for a
// lock, the heap or the manager is left behind when the process ends.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace corvantis::service {

struct UnplannedEnd {
  std::wstring journalFolder;  // the folder of frozen.journal
  // Tells the manager the service stopped, with the Win32 exit code; empty: nothing to tell.
  std::function<void(DWORD exitCode)> reportStopped;
  // Ends the process with the exit code; empty: TerminateProcess (tests: a call that returns).
  std::function<void(UINT exitCode)> endProcess;
  // Who ended, as the line that says why begins.
  std::wstring who = L"The service";
};

// Why the process ends without its stop: plain values, taken on the thread that ends it.
struct EndCause {
  enum class Kind {
    stopOverdue,    // a stop ran past its deadline
    stopUnbounded,  // a stop began whose deadline could not be set
    exception,      // an exception no handler took: a fault, or a C++ exception that left its thread
    terminate,      // std::terminate; the line names the exception in flight, if there is one
    abort,
  };
  Kind kind = Kind::abort;
  DWORD code = 0;                 // exception: its code
  const void* address = nullptr;  // exception: where it was raised
  std::uint64_t deadlineMs = 0;   // stopOverdue: the deadline it ran past
};

// The exit code of the end, for the process and for the manager: 0 when a stop was asked for (it ran
// past its deadline, or its deadline could not be set), so the manager's recovery does not start a
// service again that was being stopped; ERROR_EXCEPTION_IN_SERVICE for a failure, so that it may.
UINT endExitCode(EndCause::Kind kind);
inline constexpr UINT kUnplannedEndExitCode = ERROR_EXCEPTION_IN_SERVICE;

// The time each part of the end is given: the resumes (none begins after it), the exception in
// flight to be read for the line, the lines to standard error and the log (side by side), the
// manager's report.
inline constexpr DWORD kEndResumeBudgetMs = 5000;
inline constexpr DWORD kEndCauseMomentMs = 500;
inline constexpr DWORD kEndLineMomentMs = 2000;
inline constexpr DWORD kEndReportMomentMs = 2000;

struct LastResort;

// While it lives, std::terminate, SIGABRT and an unhandled exception of any thread end the process
// through `endWithoutStop`; what was in place before (handlers, an outer guard) comes back when it
// goes. It reserves what the end needs and starts the end's threads, and throws when it cannot.
class UnplannedEndGuard {
 public:
  explicit UnplannedEndGuard(UnplannedEnd end);
  ~UnplannedEndGuard();
  UnplannedEndGuard(const UnplannedEndGuard&) = delete;
  UnplannedEndGuard& operator=(const UnplannedEndGuard&) = delete;

 private:
  std::unique_ptr<LastResort> lastResort_;
  std::terminate_handler previousTerminate_ = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
  void (*previousAbort_)(int) = nullptr;
  LastResort* previousLastResort_ = nullptr;
};

// Ends the process without its stop through the guard in place, with endExitCode. The first thread
// to call it does so; a later one, or a failure inside the end, waits for that end as long as its
// parts may take, then, if the first never finished resuming, resumes what the first did not take
// on (FailureRelease::runAfter), and ends the process with kUnplannedEndExitCode, unreported.
// Without a guard in place it ends the process at once.
// Returns only when a test's endProcess returned.
void endWithoutStop(const EndCause& cause);

}  // namespace corvantis::service
