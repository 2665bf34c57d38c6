/*
 * Checks that a guard refuses a stop when it is the third within its time window, and allows it
 * otherwise. The times are passed in as plain numbers, so nothing waits on a clock. Answers depend
 * on the earlier stops of the same guard, so each sequence runs in order on a guard of its own.
 */
#include "engine/restart_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvantis {
namespace {

struct StopCase {
  const char* name;
  std::vector<std::uint64_t> stops;    // times of successive stops, in ms
  std::vector<bool> expected;          // the guard's answer to each
};

TEST(RestartGuardTest, AnswersEachStopOfASequence) {
  // The edges follow the constant: with the oldest stop at 1000, a third at 1000 + window - 1 is
  // refused, at 1000 + window allowed.
  const std::uint64_t window = RestartGuard::kWindowMs;
  const StopCase cases[] = {
      {"first two stops are allowed", {1000, 2000}, {true, true}},
      {"third stop within ten minutes is refused", {1000, 2000, 3000}, {true, true, false}},
      {"third stop just inside the window is refused", {1000, 5000, 1000 + window - 1}, {true, true, false}},
      {"third stop exactly ten minutes after the oldest is allowed", {1000, 5000, 1000 + window}, {true, true, true}},
      {"after a refusal the oldest stop slides out",
       {0, 1000, 2000, 1000 + window},
       {true, true, false, true}},
      {"refusals go on while stops keep coming fast", {0, 10, 20, 30, 40}, {true, true, false, false, false}},
      {"stops spread over an hour are always allowed",
       {0, window, 2 * window, 3 * window, 4 * window},
       {true, true, true, true, true}},
      {"a quiet ten minutes after refusals allows again",
       {100, 200, 300, 300 + window, 301 + window, 302 + window},
       {true, true, false, true, true, false}},
  };
  for (const StopCase& c : cases) {
    RestartGuard guard;
    // The loop indexes expected by the length of stops, so unequal lists must end the test here.
    ASSERT_EQ(c.stops.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.stops.size(); ++i)
      EXPECT_EQ(guard.noteStop(c.stops[i]), c.expected[i]) << c.name << ", stop " << i;
  }
}

TEST(RestartGuardTest, StartsEmptyForEveryNewGuard) {
  RestartGuard first;
  first.noteStop(0);
  first.noteStop(1);
  EXPECT_FALSE(first.noteStop(2));
  // A new guard (a new start of monitoring) has no history.
  RestartGuard second;
  // With shared history, this stop at 3 would be refused like the one at 2.
  EXPECT_TRUE(second.noteStop(3));
  EXPECT_TRUE(second.noteStop(4));
}

}  // namespace
}  // namespace corvantis
