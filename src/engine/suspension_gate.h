// Whether this process may still suspend other processes. The last resort (failure_release.h)
// closes the gate for good before it reads the freeze journal, and waits a moment for the
// suspensions under way: every suspension lists its process in the journal before it passes the
// gate, so once the gate is shut and the suspensions under way are done, the journal names every
// process this process ever suspended, and nothing is suspended after the read. Every suspension of
// a process (suspendProcess, suspendProcessHandle) passes the gate.
//
// Lock-free and allocation-free: the last resort may close it on a thread that holds any lock.
#pragma once

#include <windows.h>

namespace corvantis {

// One suspension passing the gate: open while it lives, when the gate let it pass.
class SuspensionPass {
 public:
  SuspensionPass() noexcept;
  ~SuspensionPass();
  SuspensionPass(const SuspensionPass&) = delete;
  SuspensionPass& operator=(const SuspensionPass&) = delete;
  // False once the gate is closed: nothing may be suspended any more.
  explicit operator bool() const noexcept { return passed_; }

 private:
  bool passed_ = false;
};

// Shuts the gate for good and waits up to `waitMs` for the suspensions that passed it before;
// false when some were still under way when the time was up.
bool closeSuspensionGate(DWORD waitMs) noexcept;

namespace test_seams {
// Tests only: opens the gate again after a test ran the last resort in its own process.
void reopenSuspensionGate() noexcept;
}  // namespace test_seams

}  // namespace corvantis
