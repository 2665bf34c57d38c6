// The service process's last resort: whatever ends it without its stop (an exception no code
// caught, std::terminate, abort, a fault in any thread), every process its freeze journal lists runs
// again first, as at a stop that ran past its deadline; the manager is told the service stopped, and
// the process ends.
//
// It runs on the failing thread, which may hold any of the program's locks: it takes none of them.
// The list comes from the journal file (every hold is written there before any other work on the
// process), the manager's report is the caller's and must not wait for a lock for long, and the log
// line is written from a helper thread that is given a moment only.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <string>

namespace corvantis::service {

struct UnplannedEnd {
  std::wstring journalFolder;            // the folder of frozen.journal
  std::function<void()> reportStopped;   // tells the manager; empty: nothing to tell
};

// While it lives, std::terminate, SIGABRT and an unhandled exception of any thread end the process
// through `endUnplanned`; what was in place before (handlers, an outer guard) comes back when it goes.
class UnplannedEndGuard {
 public:
  explicit UnplannedEndGuard(UnplannedEnd end);
  ~UnplannedEndGuard();
  UnplannedEndGuard(const UnplannedEndGuard&) = delete;
  UnplannedEndGuard& operator=(const UnplannedEndGuard&) = delete;

 private:
  std::terminate_handler previousTerminate_ = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
  void (*previousAbort_)(int) = nullptr;
  const UnplannedEnd* previousEnd_ = nullptr;
  UnplannedEnd end_;
};

// Resumes what the journal lists, reports, logs `cause` and ends the process with
// ERROR_EXCEPTION_IN_SERVICE. The first failing thread does it; another one that fails meanwhile
// waits for the end, and a failure inside it ends the process at once. Without a guard in place it
// ends the process all the same.
[[noreturn]] void endUnplanned(const std::wstring& cause);

// Runs `work` on a thread of its own and waits for it up to `waitMs`: for work that may wait on a
// lock a hung or failing thread holds. False: it had not finished (it goes on, and is left to the
// end of the process).
bool runBriefly(std::function<void()> work, DWORD waitMs);

// The exit code of such an end.
inline constexpr UINT kUnplannedEndExitCode = ERROR_EXCEPTION_IN_SERVICE;

}  // namespace corvantis::service
