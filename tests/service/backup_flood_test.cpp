// A flood of backup deletes of names that are not there, or of notes, from three standard users'
// programs (four connections each) keeps an administrator's welcome within a second and the
// service's stop within ten, and one such request holds the service's loop under 50 ms.
#include "service/backup_flood.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvantis {
namespace {

class BackupFlood : public ::testing::TestWithParam<test::BackupFloodKind> {};

TEST_P(BackupFlood, KeepsTheLoopFreeForWelcomesAndTheStop) {
  const test::BackupFloodFigures figures = test::measureBackupFlood(GetParam());
  ASSERT_TRUE(figures.ok) << figures.problem;
  std::printf("%s: one request %.1f ms (loop held %.1f ms, median of %zu); welcome during the flood up to %.0f ms; "
              "stop %.0f ms%s; %llu flood replies\n",
              test::backupFloodName(GetParam()), test::BackupFloodFigures::median(figures.requestMs),
              test::BackupFloodFigures::median(figures.loopShareMs), figures.loopShareMs.size(),
              test::BackupFloodFigures::largest(figures.welcomeMs), figures.stopMs,
              figures.stopOverdue ? " (overdue)" : "", static_cast<unsigned long long>(figures.replies));
  EXPECT_GT(figures.replies, 0u) << "the flood was answered";
  // The median: a single scheduling hiccup of a loaded machine is not the request's.
  EXPECT_LT(test::BackupFloodFigures::median(figures.loopShareMs), 50.0);
  EXPECT_LE(test::BackupFloodFigures::largest(figures.welcomeMs), 1000.0);
  EXPECT_LE(figures.stopMs, 10000.0);
  EXPECT_FALSE(figures.stopOverdue);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BackupFlood,
                         ::testing::Values(test::BackupFloodKind::deletes, test::BackupFloodKind::notes),
                         [](const auto& info) { return std::string(test::backupFloodName(info.param)); });

}  // namespace
}  // namespace corvantis
