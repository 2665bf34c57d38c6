/*
 * Counts the starts in hand and the rounds under way in two atomics, and lets other work sleep in
 * short slices while either is above zero. InHand and Looking raise the counts on construction and
 * have taken back the same amount once they are destroyed, so an exception cannot leave the gate
 * shut. Pace spreads one allowance over many waits.
 */
#include "engine/start_gate.h"

#include <windows.h>

#include "core/text.h"

namespace corvantis {

StartGate::StartGate() : StartGate(Clock{}) {}

StartGate::StartGate(Clock clock) : clock_(std::move(clock)) {
  if (!clock_.nowMs) clock_.nowMs = [] { return steadyMilliseconds(); };
  if (!clock_.sleepMs) clock_.sleepMs = [](int ms) { Sleep(static_cast<DWORD>(ms)); };
}

StartGate::InHand::InHand(StartGate& gate, int count) : gate_(gate), left_(count > 0 ? count : 0) {
  if (left_ > 0) gate_.inHand_.fetch_add(left_, std::memory_order_relaxed);
}

StartGate::InHand::~InHand() {
  if (left_ > 0) gate_.inHand_.fetch_sub(left_, std::memory_order_relaxed);
}

void StartGate::InHand::done() {
  if (left_ == 0) return;
  --left_;
  gate_.inHand_.fetch_sub(1, std::memory_order_relaxed);
}

StartGate::Looking::Looking(StartGate& gate) : gate_(gate) { gate_.looking_.fetch_add(1, std::memory_order_relaxed); }

StartGate::Looking::~Looking() { gate_.looking_.fetch_sub(1, std::memory_order_relaxed); }

void StartGate::Pace::begin() {
  begunAt_ = gate_.clock_.nowMs();
  waitedMs_ = 0;
}

// With a budget of 250 ms, 100 ms worked and 50 ms already waited, 250 + 100 - 50 leaves 300 ms
// for this wait. Needs begin() first, since the time worked counts from there.
double StartGate::Pace::stepAside(const std::function<bool()>& giveUp) {
  if (!gate_.busy()) return 0;
  const double worked = gate_.clock_.nowMs() - begunAt_ - waitedMs_;
  const double left = budgetMs_ + worked - waitedMs_;
  if (left <= 0) return 0;
  const double waited = gate_.stepAside(giveUp, left);
  waitedMs_ += waited;
  return waited;
}

double StartGate::stepAside(const std::atomic<bool>& stop, double longestMs) const {
  return stepAside([&stop] { return stop.load(); }, longestMs);
}

double StartGate::stepAside(const std::function<bool()>& giveUp, double longestMs) const {
  const double begin = clock_.nowMs();
  double now = begin;
  while (busy() && now - begin < longestMs && !giveUp()) {
    clock_.sleepMs(kSliceMs);
    now = clock_.nowMs();
  }
  return now - begin;
}

}  // namespace corvantis
