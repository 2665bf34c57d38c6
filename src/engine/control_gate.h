// Whether this process may still change other processes' suspensions or its freeze journal. The
// last resort (failure_release.h) closes the gate for good before it reads the journal, and waits a
// moment for the work under way: every suspension, every resume and every write of the journal
// passes the gate, and one that passed ends with its journal line written (a freeze with the line
// that says it was made, a resume with its release line). So once the gate is shut and that work is
// done, the journal says exactly what this process holds suspended, and nothing suspends, resumes or
// rewrites it after the read: the last resort alone takes back what it lists, and writes down what
// it took back.
//
// A pass is re-entrant: a thread that holds one passes again whatever the gate says, so a freeze or
// a release that passed finishes as one piece (its line is not refused half-way). Lock-free and
// allocation-free: the last resort may close the gate on a thread that holds any lock.
#pragma once

#include <windows.h>

namespace corvantis {

// One piece of work passing the gate: open while it lives, when the gate let it pass.
class ControlPass {
 public:
  ControlPass() noexcept;
  ~ControlPass();
  ControlPass(const ControlPass&) = delete;
  ControlPass& operator=(const ControlPass&) = delete;
  // False once the gate is closed (and this thread held no pass): nothing may be changed any more.
  explicit operator bool() const noexcept { return passed_; }

 private:
  bool passed_ = false;
  bool outermost_ = false;
};

// Whether the last resort has shut the gate (a pass this thread holds lets its work finish all the
// same).
bool controlGateClosed() noexcept;

// Sets ERROR_OPERATION_ABORTED, the error of work the closed gate refused, and returns false.
bool refusedByControlGate() noexcept;

// Shuts the gate for good and waits up to `waitMs` for the work that passed it before (a pass the
// calling thread holds itself is not waited for: that work ends with the thread); false when some
// was still under way when the time was up.
bool closeControlGate(DWORD waitMs) noexcept;

namespace test_seams {
// Tests only: opens the gate again after a test ran the last resort in its own process.
void reopenControlGate() noexcept;
}  // namespace test_seams

}  // namespace corvantis
