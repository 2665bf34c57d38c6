// Whether this process may still change other processes' suspensions or its freeze journal. The
// last resort (failure_release.h) closes the gate for good before it reads the journal, and waits a
// moment for what passed it before: every suspension, every resume and every write of the journal
// passes the gate. A resume comes after its releasing line, which records what a thread of the
// process counted before it, and a freeze writes the hold line that says it was made only once the
// suspension worked, taking the suspension back itself when the closed gate refuses the line. So
// once the gate is shut and what passed it is done, the journal and the threads it names say
// exactly what this process holds suspended (frozen_journal.h), and nothing suspends, resumes or
// rewrites it after the read: the last resort alone takes back what it lists, and writes down what
// it took back.
//
// Lock-free and allocation-free: the last resort may close the gate on a thread that holds any lock.
#pragma once

#include <windows.h>

namespace corvantis {

// One change passing the gate: open while it lives, when the gate let it pass. Held only around
// the change itself (system calls and a line written), never while waiting for a lock of the
// program's.
class ControlPass {
 public:
  ControlPass() noexcept;
  ~ControlPass();
  ControlPass(const ControlPass&) = delete;
  ControlPass& operator=(const ControlPass&) = delete;
  // False once the gate is closed: nothing may be changed any more.
  explicit operator bool() const noexcept { return passed_; }

 private:
  bool passed_ = false;
};

// Whether the last resort has shut the gate.
bool controlGateClosed() noexcept;

// Sets ERROR_OPERATION_ABORTED, the error of work the closed gate refused, and returns false.
bool refusedByControlGate() noexcept;

// Shuts the gate for good and waits up to `waitMs` for the changes that passed it before; false
// when some were still under way when the time was up.
bool closeControlGate(DWORD waitMs) noexcept;

namespace test_seams {
// Tests only: opens the gate again after a test ran the last resort in its own process.
void reopenControlGate() noexcept;
}  // namespace test_seams

}  // namespace corvantis
