/*
 * Keeps, for each writer, an hour of its own with what was spent and refused in it: fits only
 * asks, spend books, and closeEnded drops ended hours and hands back their refusal counts.
 */
#include "core/hourly_budget.h"

namespace corvantis {

bool HourlyBudget::fits(const std::wstring& writer, std::uint64_t amount, std::uint64_t now) const {
  const auto found = hours_.find(writer);
  const std::uint64_t spent = found == hours_.end() || over(found->second, now) ? 0 : found->second.spent;
  return amount <= perHour_ && spent <= perHour_ - amount;
}

HourlyBudget::Outcome HourlyBudget::spend(const std::wstring& writer, std::uint64_t amount, std::uint64_t now) {
  Hour& hour = hours_[writer];
  // A fresh entry has start 0; without this line, a clock still below one hour would count that
  // hour from zero.
  if (hour.spent == 0 && hour.refusals == 0) hour.start = now;
  if (over(hour, now)) hour = Hour{now, 0, 0};
  // Subtracting avoids the overflow that spent + amount could run into.
  if (amount <= perHour_ && hour.spent <= perHour_ - amount) {
    hour.spent += amount;
    return Outcome::spent;
  }
  return ++hour.refusals == 1 ? Outcome::firstRefusal : Outcome::refused;
}

std::vector<HourlyBudget::Closed> HourlyBudget::closeEnded(std::uint64_t now) {
  std::vector<Closed> closed;
  for (auto it = hours_.begin(); it != hours_.end();) {
    if (!over(it->second, now)) {
      ++it;
      continue;
    }
    if (it->second.refusals != 0) closed.push_back(Closed{it->first, it->second.refusals});
    it = hours_.erase(it);
  }
  return closed;
}

}  // namespace corvantis
