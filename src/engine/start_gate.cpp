#include "engine/start_gate.h"

#include <windows.h>

#include <limits>

#include "core/text.h"

namespace corvantis {

StartGate::StartGate()
    : StartGate(Clock{[] { return steadyMilliseconds(); }, [](int ms) { Sleep(static_cast<DWORD>(ms)); }}) {}

StartGate::StartGate(Clock clock)
    : clock_(std::move(clock)), lastStartMs_(-std::numeric_limits<double>::infinity()) {}

void StartGate::noteStart() { lastStartMs_.store(clock_.nowMs(), std::memory_order_relaxed); }

bool StartGate::busy() const { return clock_.nowMs() - lastStartMs_.load(std::memory_order_relaxed) < kQuietMs; }

double StartGate::stepAside(const std::atomic<bool>& stop, double longestMs) const {
  const double begin = clock_.nowMs();
  double now = begin;
  while (!stop.load() && now - lastStartMs_.load(std::memory_order_relaxed) < kQuietMs &&
         now - begin < longestMs) {
    clock_.sleepMs(kSliceMs);
    now = clock_.nowMs();
  }
  return now - begin;
}

}  // namespace corvantis
