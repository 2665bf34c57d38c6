#include "core/hourly_budget.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

using Outcome = HourlyBudget::Outcome;
constexpr std::uint64_t kHour = HourlyBudget::kHourMs;

// One writer's steps through its hours: each asks for an amount at a time and gets an outcome.
TEST(HourlyBudget, EachWriterSpendsItsAmountAnHourAndRefusalsAreCounted) {
  struct Step {
    std::uint64_t at;
    std::uint64_t amount;
    Outcome outcome;
  };
  const Step steps[] = {
      {1000, 60, Outcome::spent},
      {1001, 40, Outcome::spent},           // exactly the amount
      {1002, 1, Outcome::firstRefusal},     // one more unit is too much
      {1003, 0, Outcome::spent},            // an empty amount always fits
      {1004, 1, Outcome::refused},
      {1000 + kHour - 1, 1, Outcome::refused},
      {1000 + kHour, 100, Outcome::spent},  // its hour is over: a new one begins with this
      {1000 + kHour + 1, 101, Outcome::firstRefusal},
      {5 * kHour, 101, Outcome::firstRefusal},  // more than an hour's amount never fits
  };
  HourlyBudget budget(100);
  for (const Step& step : steps) {
    EXPECT_EQ(budget.fits(L"a", step.amount, step.at), step.outcome == Outcome::spent) << step.at;
    EXPECT_EQ(budget.spend(L"a", step.amount, step.at), step.outcome) << step.at;
  }
}

TEST(HourlyBudget, WritersAreApartAndEndedHoursReportWhatTheyRefused) {
  HourlyBudget budget(10);
  EXPECT_EQ(budget.spend(L"a", 10, 0), Outcome::spent);
  for (int i = 0; i < 3; ++i) budget.spend(L"a", 1, 5);
  EXPECT_EQ(budget.spend(L"b", 10, 100), Outcome::spent) << "a's refusals cost b nothing";
  EXPECT_EQ(budget.spend(L"c", 4, 200), Outcome::spent);

  EXPECT_TRUE(budget.closeEnded(kHour - 1).empty());
  const std::vector<HourlyBudget::Closed> ended = budget.closeEnded(kHour);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].writer, L"a");
  EXPECT_EQ(ended[0].refusals, 3u);
  EXPECT_TRUE(budget.closeEnded(kHour).empty()) << "an hour is reported once";
  EXPECT_EQ(budget.spend(L"a", 10, kHour), Outcome::spent) << "a new hour";

  // b's and c's hours end without refusals: they are forgotten without a report.
  EXPECT_TRUE(budget.closeEnded(kHour + 200).empty());
  EXPECT_EQ(budget.spend(L"c", 10, kHour + 200), Outcome::spent) << "c begins afresh";
  // A clock that went back ends the hour rather than stretching it.
  EXPECT_EQ(budget.spend(L"a", 1, 50), Outcome::spent);
}

}  // namespace
}  // namespace corvantis
