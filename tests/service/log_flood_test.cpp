// For three minutes of the log's clock, each flood from one standard user (settings texts, the
// user's own scheduled tasks, clears, a mix of every request the user may send) leaves the
// service's start line and both hold lines on disk, its own files take in no more than a few
// lines a minute, and every clear is recorded there. Each minute is a few dozen rounds, after
// which the log's clock moves a minute on: what the service's own files may take in a minute
// does not grow with the flood (a user's records fold into two lines a minute a kind), so the
// bound is a small fixed amount, which the doors of a flood that reached the service's own files
// passed within such a minute already. The benchmark (tools/log_flood_benchmark) runs the floods
// for three minutes of real time against the 1 MB a minute.
#include "service/log_flood.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvantis {
namespace {

using test::LogFloodKind;

constexpr std::uint64_t kOwnBytesPerMinute = 32768;
constexpr std::uint64_t kStopMs = 10000;

struct FloodCase {
  LogFloodKind kind;
  int roundsPerMinute;
};

class LogFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LogFlood, LeavesTheServicesOwnFileItsLinesAndRecordsEveryClear) {
  const FloodCase& flood = GetParam();
  const test::LogFloodFigures figures = test::runLogFlood({flood.kind, 3, flood.roundsPerMinute});
  ASSERT_TRUE(figures.ok) << figures.problem;
  for (std::size_t m = 0; m < figures.ownPerMinute.size(); ++m) {
    std::printf("%s minute %zu: service's own files %llu bytes, users' files %llu bytes\n",
                test::logFloodName(flood.kind), m + 1, static_cast<unsigned long long>(figures.ownPerMinute[m]),
                static_cast<unsigned long long>(figures.usersPerMinute[m]));
  }
  std::printf("%llu rounds, %llu succeeded, %llu sent again after the budget refused them\n",
              static_cast<unsigned long long>(figures.rounds), static_cast<unsigned long long>(figures.succeeded),
              static_cast<unsigned long long>(figures.budgetRetries));
  EXPECT_EQ(figures.rounds, static_cast<std::uint64_t>(3 * flood.roundsPerMinute));
  ASSERT_EQ(figures.ownPerMinute.size(), 3u);
  for (std::size_t m = 0; m < figures.ownPerMinute.size(); ++m) {
    EXPECT_LE(figures.ownPerMinute[m], kOwnBytesPerMinute) << "minute " << m + 1;
  }
  EXPECT_TRUE(figures.stopped) << "the service's stop did not end";
  // Nothing the flood left on the service's loop holds its stop up.
  std::printf("the stop took %llu ms; at most %zu jobs waited on the loop\n",
              static_cast<unsigned long long>(figures.stopMs), figures.loopQueuePeak);
  EXPECT_LT(figures.stopMs, kStopMs);
  EXPECT_TRUE(figures.startKept) << "the start line is gone";
  EXPECT_TRUE(figures.holdBeforeKept) << "the hold line before the flood is gone";
  EXPECT_TRUE(figures.holdDuringKept) << figures.problem;
  switch (flood.kind) {
    case LogFloodKind::settings:
      // The flood is what it stands for: every text writes thousands of bytes of lines.
      EXPECT_GE(figures.settingsLineBytes, 5000u);
      EXPECT_EQ(figures.succeeded, figures.rounds);
      break;
    case LogFloodKind::tasks:
      // The changed tasks are told, in the user's files.
      EXPECT_GT(figures.usersPerMinute[0], 0u);
      break;
    case LogFloodKind::clears:
      EXPECT_TRUE(figures.hourSpent) << "the user's hour was not spent before the clears";
      EXPECT_EQ(figures.succeeded, figures.rounds);
      EXPECT_EQ(figures.clearsRecorded, figures.succeeded) << "clears not recorded in the service's own file";
      break;
    case LogFloodKind::mix:
      EXPECT_GT(figures.succeeded, figures.rounds / 2);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(OneStandardUser, LogFlood,
                         ::testing::Values(FloodCase{LogFloodKind::settings, 30}, FloodCase{LogFloodKind::tasks, 2},
                                           FloodCase{LogFloodKind::clears, 20}, FloodCase{LogFloodKind::mix, 132}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return std::string(test::logFloodName(info.param.kind));
                         });

}  // namespace
}  // namespace corvantis
