// The gate that keeps the check workers aside while the capture has starts in hand: shut from the
// moment the capture knows of a start until it is frozen, and while a poll round looks for new
// processes; how long a wait lasts at most (for one piece of work, or in all for a scan and its
// items), and that a stop or the waiter's own reason to go on ends it at once.
#include "engine/start_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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

TEST(StartGateTest, WaitsOnlyWhileStartsAreInHandAndWithinTheLongestWait) {
  struct Case {
    const char* name;
    int inHand;  // starts the capture has not frozen yet
    int done;    // of them frozen since
    double longestMs;
    bool stop;
    int giveUpAfter;  // slices until the waiter's own reason to go on; < 0: none
    double expectWaitedMs;
  };
  const double slice = StartGate::kSliceMs;
  const Case cases[] = {
      {"nothing in hand", 0, 0, 1000, false, -1, 0},
      {"every start frozen already", 3, 3, 1000, false, -1, 0},
      {"a start in hand", 1, 0, 100, false, -1, 100},
      {"one of two still in hand", 2, 1, 100, false, -1, 100},
      {"nothing left to wait", 1, 0, 0, false, -1, 0},
      {"a stop goes through", 1, 0, 1000, true, -1, 0},
      {"the waiter goes on", 1, 0, 1000, false, 7, 7 * slice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    StartGate gate(manual.clock());
    StartGate::InHand capture(gate, c.inHand);
    for (int i = 0; i < c.done; ++i) capture.done();
    EXPECT_EQ(gate.busy(), c.inHand > c.done);
    double waited = 0;
    if (c.giveUpAfter >= 0) {
      waited = gate.stepAside([&] { return manual.sleeps >= c.giveUpAfter; }, c.longestMs);
    } else {
      std::atomic<bool> stop{c.stop};
      waited = gate.stepAside(stop, c.longestMs);
    }
    EXPECT_DOUBLE_EQ(waited, c.expectWaitedMs);
    EXPECT_EQ(manual.sleeps * StartGate::kSliceMs, static_cast<int>(c.expectWaitedMs));
  }
}

TEST(StartGateTest, TheGateOpensAsSoonAsTheLastStartInHandIsFrozen) {
  ManualClock manual;
  StartGate gate(manual.clock());
  std::unique_ptr<StartGate::InHand> round;
  // Each slice of the wait, the capture freezes one of three starts; the gate opens after the last.
  StartGate::Clock frozenOneBySlice{manual.clock().nowMs, [&](int ms) {
                                      manual.now += ms;
                                      ++manual.sleeps;
                                      round->done();
                                    }};
  StartGate steppedGate(frozenOneBySlice);
  round = std::make_unique<StartGate::InHand>(steppedGate, 3);
  std::atomic<bool> stop{false};
  EXPECT_DOUBLE_EQ(steppedGate.stepAside(stop, 1000), 3 * StartGate::kSliceMs);
  EXPECT_FALSE(steppedGate.busy());
  round->done();  // nothing left: no change
  EXPECT_FALSE(steppedGate.busy());

  // A capture that goes before it has frozen its starts leaves none in hand.
  {
    StartGate::InHand left(gate, 4);
    left.done();
    EXPECT_TRUE(gate.busy());
  }
  EXPECT_FALSE(gate.busy());
  // Captures in hand at once add up.
  StartGate::InHand first(gate, 1);
  {
    StartGate::InHand second(gate, 1);
    second.done();
    EXPECT_TRUE(gate.busy());
  }
  first.done();
  EXPECT_FALSE(gate.busy());
}

TEST(StartGateTest, ARoundLookingForNewProcessesShutsTheGateUntilItEnds) {
  ManualClock manual;
  StartGate gate(manual.clock());
  std::atomic<bool> stop{false};
  {
    StartGate::Looking round(gate);
    EXPECT_TRUE(gate.busy());
    EXPECT_DOUBLE_EQ(gate.stepAside(stop, 40), 40);
    {
      // Its starts in hand and the round itself keep it shut together.
      StartGate::InHand found(gate, 1);
      found.done();
      EXPECT_TRUE(gate.busy());
    }
    EXPECT_TRUE(gate.busy());
  }
  EXPECT_FALSE(gate.busy());
  EXPECT_DOUBLE_EQ(gate.stepAside(stop, 40), 0);
}

// A scan steps aside at every item: in all it waits at most the budget plus as long as it has
// worked, however often it asks.
TEST(StartGateTest, APacedPieceOfWorkWaitsAtMostItsBudgetPlusItsWork) {
  struct Case {
    const char* name;
    bool shut;
    bool stop;
    int items;
    double workPerItemMs;
    double expectWaitedMs;
  };
  const double budget = 250;
  const Case cases[] = {
      {"gate open", false, false, 5, 10, 0},
      {"shut, no work between the items", true, false, 5, 0, budget},
      {"shut, the items take time", true, false, 3, 100, budget + 300},
      {"shut, a stop goes through", true, true, 3, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    StartGate gate(manual.clock());
    std::unique_ptr<StartGate::Looking> round;
    if (c.shut) round = std::make_unique<StartGate::Looking>(gate);
    StartGate::Pace pace(gate, budget);
    pace.begin();
    double waited = 0;
    for (int item = 0; item < c.items; ++item) {
      manual.now += c.workPerItemMs;
      waited += pace.stepAside([&] { return c.stop; });
    }
    EXPECT_DOUBLE_EQ(waited, c.expectWaitedMs);
    // A new piece of work has its own budget again.
    pace.begin();
    EXPECT_DOUBLE_EQ(pace.stepAside([&] { return c.stop; }), c.shut && !c.stop ? budget : 0);
  }
}

}  // namespace
}  // namespace corvantis
