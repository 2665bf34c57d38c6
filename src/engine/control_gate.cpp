#include "engine/control_gate.h"

#include <atomic>

namespace corvantis {

namespace {

// Sequentially consistent, both of them: a pass counts itself before it looks at `closed`, the
// close sets `closed` before it looks at the count, so one of the two always sees the other.
std::atomic<bool> closed{false};
std::atomic<long> passing{0};

}  // namespace

ControlPass::ControlPass() noexcept {
  passing.fetch_add(1);
  passed_ = !closed.load();
  if (!passed_) passing.fetch_sub(1);
}

ControlPass::~ControlPass() {
  if (passed_) passing.fetch_sub(1);
}

bool controlGateClosed() noexcept { return closed.load(); }

bool refusedByControlGate() noexcept {
  SetLastError(ERROR_OPERATION_ABORTED);
  return false;
}

bool closeControlGate(DWORD waitMs) noexcept {
  closed.store(true);
  const ULONGLONG until = GetTickCount64() + waitMs;
  while (passing.load() > 0) {
    if (GetTickCount64() >= until) return false;
    Sleep(1);
  }
  return true;
}

namespace test_seams {

void reopenControlGate() noexcept { closed.store(false); }

}  // namespace test_seams

}  // namespace corvantis
