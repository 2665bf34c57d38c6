// An amount each of many writers (a user, a session) may spend an hour, for the things a user can
// repeat at will and that cost the machine something lasting, such as lines in the log. A writer's
// hour begins with its first spending; what it asks beyond the amount is refused and counted, so
// the end of its hour can say how much was left out. Not locked: its owner's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvantis {

class HourlyBudget {
 public:
  static constexpr std::uint64_t kHourMs = 3600000;

  explicit HourlyBudget(std::uint64_t perHour) : perHour_(perHour) {}

  enum class Outcome {
    spent,         // it fitted and was counted
    firstRefusal,  // the first refusal of the writer's hour
    refused,       // refused again in the same hour
  };

  // True when `amount` fits in what the writer has left of its hour at `now` (ms of a monotonic clock).
  bool fits(const std::wstring& writer, std::uint64_t amount, std::uint64_t now) const;
  // Spends `amount` when it fits, else counts a refusal. An hour that is over starts afresh; a
  // caller that reports refusals calls closeEnded first.
  Outcome spend(const std::wstring& writer, std::uint64_t amount, std::uint64_t now);

  struct Closed {
    std::wstring writer;
    std::uint64_t refusals = 0;
  };
  // Forgets every hour that is over at `now` and returns those that refused something.
  std::vector<Closed> closeEnded(std::uint64_t now);

  std::uint64_t perHour() const { return perHour_; }

 private:
  struct Hour {
    std::uint64_t start = 0;
    std::uint64_t spent = 0;
    std::uint64_t refusals = 0;
  };
  static bool over(const Hour& hour, std::uint64_t now) { return now < hour.start || now - hour.start >= kHourMs; }

  std::uint64_t perHour_;
  std::map<std::wstring, Hour> hours_;  // by writer
};

}  // namespace corvantis
