// New processes come before the checks of earlier ones: while starts are being captured, the
// check workers step aside between the steps of their work (before a check, between the blocks of
// a hash pass, before a signature check), so the freeze of the next process, and its creation,
// do not queue behind their system calls. Under Wine all of them go through one server process,
// where thread priorities change nothing. Every wait is bounded: a steady stream of starts slows
// the checks but never stops them.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace corvantis {

class StartGate {
 public:
  struct Clock {
    std::function<double()> nowMs;      // steady milliseconds
    std::function<void(int)> sleepMs;  // waits that long
  };

  // A start this recent keeps the workers aside. Longer than the time a program takes to create
  // the next process: the capture sees a start only once its creation is done, and a worker that
  // went on in the gap would slow that creation.
  static constexpr double kQuietMs = 400;
  static constexpr double kCheckBudgetMs = 5000;  // one check waits at most this long in all
  static constexpr int kSliceMs = 5;

  StartGate();  // the steady clock and Sleep
  explicit StartGate(Clock clock);

  // The capture saw a new process just now.
  void noteStart();
  // True while the last start is less than kQuietMs old.
  bool busy() const;
  // The steady ms of the last start noted; minus infinity before the first.
  double lastStart() const { return lastStartMs_.load(std::memory_order_relaxed); }
  // Waits while busy, at most longestMs, and returns at once when `stop` is set; the time waited
  // in ms.
  double stepAside(const std::atomic<bool>& stop, double longestMs) const;

 private:
  Clock clock_;
  std::atomic<double> lastStartMs_;
};

}  // namespace corvantis
