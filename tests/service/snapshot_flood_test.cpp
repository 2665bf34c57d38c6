// A flood of whole activity lists asked for by one standard user's windows (three programs, four
// connections each, with 50,000 rows of which 1,000 are the user's) keeps the real service no busier
// than a tenth of one core beyond idle, and a new program is held as soon as without the flood
// (within 1.2 times, by the medians).
#include "service/snapshot_flood.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvantis {
namespace {

TEST(SnapshotFlood, AStandardUsersWholeListFloodAddsAtMostATenthOfACoreAndDelaysNoHold) {
  constexpr double kSeconds = 6;
  const test::SnapshotFloodFigures figures = test::measureSnapshotFlood(kSeconds, 7);
  std::printf("whole list: %zu rows, %zu bytes, %.1f ms; idle %.2f s CPU, flood %.2f s CPU over %.0f s (%llu replies): "
              "%.3f cores over idle; hold %.0f ms without the flood, %.0f ms during it\n",
              figures.wholeListRows, figures.wholeListBytes, figures.wholeListMs, figures.idleCpuSeconds,
              figures.floodCpuSeconds, figures.seconds, static_cast<unsigned long long>(figures.replies),
              figures.coresOverIdle(), test::SnapshotFloodFigures::median(figures.holdIdleMs),
              test::SnapshotFloodFigures::median(figures.holdFloodMs));
  ASSERT_TRUE(figures.ok) << "the service did not answer or did not hold the program";
  EXPECT_EQ(figures.wholeListRows, test::kFloodOwnRows) << "the user's own rows only";
  EXPECT_GT(figures.replies, 10u) << "the flood was sent";
  EXPECT_LE(figures.coresOverIdle(), 0.1);
  EXPECT_LE(test::SnapshotFloodFigures::median(figures.holdFloodMs),
            1.2 * test::SnapshotFloodFigures::median(figures.holdIdleMs));
}

}  // namespace
}  // namespace corvantis
