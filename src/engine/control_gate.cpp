#include "engine/control_gate.h"

#include <atomic>
#include <cstdint>

namespace corvantis {

namespace {

// Sequentially consistent, both of them: a pass counts itself before it looks at `closed`, the
// close sets `closed` before it looks at the count, so one of the two always sees the other.
std::atomic<bool> closed{false};
std::atomic<long> passing{0};

// How many passes this thread holds, in a slot of the thread's own block: read and written without
// an allocation or a lock, also by the last resort.
const DWORD depthSlot = TlsAlloc();

// TlsGetValue clears the thread's last error: a pass keeps the error of the work it guards.
std::uintptr_t depthHere() noexcept {
  if (depthSlot == TLS_OUT_OF_INDEXES) return 0;
  const DWORD error = GetLastError();
  const auto depth = reinterpret_cast<std::uintptr_t>(TlsGetValue(depthSlot));
  SetLastError(error);
  return depth;
}

void setDepthHere(std::uintptr_t depth) noexcept {
  if (depthSlot == TLS_OUT_OF_INDEXES) return;
  const DWORD error = GetLastError();
  TlsSetValue(depthSlot, reinterpret_cast<void*>(depth));
  SetLastError(error);
}

}  // namespace

ControlPass::ControlPass() noexcept {
  const std::uintptr_t depth = depthHere();
  if (depth > 0) {
    passed_ = true;
    setDepthHere(depth + 1);
    return;
  }
  passing.fetch_add(1);
  passed_ = !closed.load();
  if (!passed_) {
    passing.fetch_sub(1);
    return;
  }
  outermost_ = true;
  setDepthHere(1);
}

ControlPass::~ControlPass() {
  if (!passed_) return;
  const std::uintptr_t depth = depthHere();
  setDepthHere(depth > 0 ? depth - 1 : 0);
  if (outermost_) passing.fetch_sub(1);
}

bool controlGateClosed() noexcept { return closed.load(); }

bool refusedByControlGate() noexcept {
  SetLastError(ERROR_OPERATION_ABORTED);
  return false;
}

bool closeControlGate(DWORD waitMs) noexcept {
  closed.store(true);
  const long own = depthHere() > 0 ? 1 : 0;
  const ULONGLONG until = GetTickCount64() + waitMs;
  while (passing.load() > own) {
    if (GetTickCount64() >= until) return false;
    Sleep(1);
  }
  return true;
}

namespace test_seams {

void reopenControlGate() noexcept { closed.store(false); }

}  // namespace test_seams

}  // namespace corvantis
