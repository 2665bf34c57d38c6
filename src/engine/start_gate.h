// New processes come before the checks of earlier ones: while a poll round looks for new processes
// (from its snapshot to the freeze of what it found) and while the capture has starts in hand that
// it has not frozen yet, the check workers and the autostart scans step aside between the steps of
// their work (before a check, between the blocks of a hash pass, before a signature check, between
// the items of a scan), so the snapshot and the freeze do not queue behind their system calls.
// Under Wine all of them go through one server process, where thread priorities change nothing.
// A round takes a few milliseconds, so the gate is shut only briefly; and every wait is bounded,
// so a steady stream of starts slows the work aside but never stops it.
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

  // A poll round looking for new processes: the gate is shut from its snapshot until it has handed
  // over (and so frozen) what it found.
  class Looking {
   public:
    explicit Looking(StartGate& gate);
    ~Looking();
    Looking(const Looking&) = delete;
    Looking& operator=(const Looking&) = delete;

   private:
    StartGate& gate_;
  };

  // The pace of one long piece of work that steps aside at each of its many small steps (a scan
  // and its items): in all it waits at most the budget plus as long as it has worked since
  // begin(), so a steady stream of rounds slows it to half its speed at worst.
  class Pace {
   public:
    Pace(const StartGate& gate, double budgetMs) : gate_(gate), budgetMs_(budgetMs) {}
    void begin();
    // Steps aside within what is left; returns the ms waited.
    double stepAside(const std::function<bool()>& giveUp);

   private:
    const StartGate& gate_;
    double budgetMs_;
    double begunAt_ = 0;
    double waitedMs_ = 0;
  };

  // True while a round looks for new processes or the capture has starts in hand.
  bool busy() const {
    return inHand_.load(std::memory_order_relaxed) > 0 || looking_.load(std::memory_order_relaxed) > 0;
  }
  // Waits while busy, at most longestMs; returns at once when `stop` is set, or when `giveUp`
  // says so (asked before each slice). The time waited in ms.
  double stepAside(const std::atomic<bool>& stop, double longestMs) const;
  double stepAside(const std::function<bool()>& giveUp, double longestMs) const;

 private:
  Clock clock_;
  std::atomic<int> inHand_{0};
  std::atomic<int> looking_{0};
};

}  // namespace corvantis
