// The gate that keeps the check workers aside while process starts come in: when it waits, how
// long at most, and that it lets a stop through at once.
#include "engine/start_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace corvantis {
namespace {

// A clock that moves only when the gate sleeps.
struct ManualClock {
  double now = 10000;
  int sleeps = 0;
  StartGate::Clock clock() {
    return StartGate::Clock{[this] { return now; }, [this](int ms) {
                              now += ms;
                              ++sleeps;
                            }};
  }
};

TEST(StartGateTest, WaitsForQuietWithinTheLongestWait) {
  struct Case {
    const char* name;
    double startAgeMs;  // < 0: no start was ever noted
    double longestMs;
    bool stop;
    double expectWaitedMs;
  };
  const double quiet = StartGate::kQuietMs;
  const Case cases[] = {
      {"no start yet", -1, 1000, false, 0},
      {"an old start", quiet + 1, 1000, false, 0},
      {"a start just now", 0, 1000, false, quiet},
      {"a start a while ago", quiet - 100, 1000, false, 100},
      {"bounded by the longest wait", 0, 50, false, 50},
      {"nothing left to wait", 0, 0, false, 0},
      {"a stop goes through", 0, 1000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    StartGate gate(manual.clock());
    if (c.startAgeMs >= 0) {
      manual.now -= c.startAgeMs;
      gate.noteStart();
      manual.now += c.startAgeMs;
    }
    std::atomic<bool> stop{c.stop};
    EXPECT_EQ(gate.busy(), c.expectWaitedMs > 0 || (c.startAgeMs >= 0 && c.startAgeMs < quiet));
    EXPECT_DOUBLE_EQ(gate.stepAside(stop, c.longestMs), c.expectWaitedMs);
    EXPECT_EQ(manual.sleeps * StartGate::kSliceMs, static_cast<int>(c.expectWaitedMs));
  }
}

TEST(StartGateTest, EachStartRestartsTheQuietPeriod) {
  ManualClock manual;
  StartGate gate(manual.clock());
  EXPECT_EQ(gate.lastStart(), -std::numeric_limits<double>::infinity());
  gate.noteStart();
  manual.now += StartGate::kQuietMs - 10;
  gate.noteStart();
  EXPECT_EQ(gate.lastStart(), manual.now);
  std::atomic<bool> stop{false};
  EXPECT_DOUBLE_EQ(gate.stepAside(stop, 10 * StartGate::kQuietMs), StartGate::kQuietMs);
  EXPECT_FALSE(gate.busy());
}

}  // namespace
}  // namespace corvantis
