// A flood of whole activity lists asked for by one standard user's windows (three programs, four
// connections each, with 50,000 rows of which 1,000 are the user's) keeps the real service no busier
// than a tenth of one core beyond idle, gives no more of the user's rows than the whole-list limit allows,
// and keeps no new program's hold waiting for the rows lock (its longest wait under 20 ms, by the
// median of the holds during the flood; a hold's own time is CPU work that a busy machine and the
// flooding programs stretch by a third whatever the service does, so it is held only to twice its
// time without the flood). The
// flood asks with change number 0, or with an old number whose changes are every row of the user;
// and, for a user with 20,000 rows, with a number whose changes are its newest 2,500 (replies of a
// share of a long list, which cost the service by the rows they carry).
#include "service/snapshot_flood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "service/request_limiter.h"

namespace corvantis {
namespace {

TEST(SnapshotFlood, AddsAtMostATenthOfACoreGivesNoMoreWholeListsThanTheLimitAndDelaysNoHold) {
  using Figures = test::SnapshotFloodFigures;
  constexpr double kSeconds = 6;
  const struct {
    const char* name;
    test::FloodNumber number;
    std::size_t ownRows;
  } cases[] = {{"number 0", test::FloodNumber::zero, test::kFloodOwnRows},
               {"an old number", test::FloodNumber::old, test::kFloodOwnRows},
               {"2,500 of 20,000 rows", test::FloodNumber::part, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::SnapshotFloodFigures figures = test::measureSnapshotFlood(kSeconds, 7, c.number, c.ownRows);
    // The count full (the burst, or the user's whole list when longer), and one more list each
    // period over the flood's length, in replies of the rows each carried.
    const double allowed = (std::max(WholeListLimiter::kBurst, WholeListLimiter::costOf(c.ownRows)) +
                            figures.floodSpan * 1000 / WholeListLimiter::kEveryMs + 1) /
                           WholeListLimiter::costOf(figures.rowsAReply);
    std::printf("%s: whole list: %zu rows, %zu bytes, %.1f ms; idle %.2f s CPU, flood %.2f s CPU over %.0f s "
                "(%llu replies, %llu with the rows asked for over %.1f s, %.0f allowed): %.3f cores over idle; hold "
                "%.0f ms without the flood, %.0f ms during it; longest wait for the rows lock %.1f ms without it, "
                "%.1f ms during it (medians)\n",
                c.name, figures.wholeListRows, figures.wholeListBytes, figures.wholeListMs, figures.idleCpuSeconds,
                figures.floodCpuSeconds, figures.seconds, static_cast<unsigned long long>(figures.replies),
                static_cast<unsigned long long>(figures.wholeShares), figures.floodSpan, allowed,
                figures.coresOverIdle(), Figures::median(figures.holdIdleMs), Figures::median(figures.holdFloodMs),
                Figures::median(figures.lockWaitIdleMs), Figures::median(figures.lockWaitFloodMs));
    std::fflush(stdout);
    ASSERT_TRUE(figures.ok) << "the service did not answer or did not hold the program";
    EXPECT_EQ(figures.wholeListRows, c.ownRows) << "the user's own rows only";
    EXPECT_GT(figures.replies, 10u) << "the flood was sent";
    EXPECT_GT(figures.wholeShares, 0u) << "the limit lets some through";
    EXPECT_LE(static_cast<double>(figures.wholeShares), allowed);
    EXPECT_LE(figures.coresOverIdle(), 0.1);
    // The median: a single scheduling hiccup of a loaded machine is not the flood's.
    EXPECT_LT(Figures::median(figures.lockWaitFloodMs), test::kFloodLockWaitLimitMs)
        << "the flood keeps the start path waiting";
    EXPECT_LE(Figures::median(figures.holdFloodMs), 2 * Figures::median(figures.holdIdleMs))
        << "the flood delays the holds";
  }
}

}  // namespace
}  // namespace corvantis
