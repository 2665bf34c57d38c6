// New processes come before the checks of earlier ones: while the capture has starts in hand that
// it has not frozen yet, the check workers and the autostart scans step aside between the steps of
// their work (before a check, between the blocks of a hash pass, before a signature check), so the
// freeze of those processes does not queue behind their system calls. Under Wine all of them go
// through one server process, where thread priorities change nothing. A freeze takes a moment, so
// the gate is shut only briefly; and every wait is bounded, so a steady stream of starts slows the
// work aside a little but never stops it.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace corvantis {

class StartGate {
 public:
  struct Clock {
    std::function<double()> nowMs;      // steady milliseconds; empty: the steady clock
    std::function<void(int)> sleepMs;  // waits that long; empty: Sleep
  };

  // What one piece of work (a check, a scan) may wait in all, whatever the stream of starts.
  static constexpr double kCheckBudgetMs = 250;
  static constexpr int kSliceMs = 1;

  StartGate();  // the steady clock and Sleep
  explicit StartGate(Clock clock);

  // The starts a capture has in hand: the gate is shut from the moment it knows of them until it
  // has frozen (or let be) each one. Those not yet done when it goes count as done then.
  class InHand {
   public:
    InHand(StartGate& gate, int count);
    ~InHand();
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
    // One more of them is frozen or let be.
    void done();

   private:
    StartGate& gate_;
    int left_;
  };

  // True while the capture has starts in hand.
  bool busy() const { return inHand_.load(std::memory_order_relaxed) > 0; }
  // Waits while busy, at most longestMs; returns at once when `stop` is set, or when `giveUp`
  // says so (asked before each slice). The time waited in ms.
  double stepAside(const std::atomic<bool>& stop, double longestMs) const;
  double stepAside(const std::function<bool()>& giveUp, double longestMs) const;

 private:
  Clock clock_;
  std::atomic<int> inHand_{0};
};

}  // namespace corvantis
