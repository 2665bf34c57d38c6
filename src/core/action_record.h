// Folds repeats of one kind of action by one user, so that a record of every change a user makes
// to what the service holds stays on disk and a flood of them stays small: the first of a minute
// is written at once, the rest of that minute are counted and told in one line when it is over,
// with what they were done to (the names each gives, as many as fit the line, then how many more).
// Not locked: its owner's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvantis {

class ActionRecord {
 public:
  static constexpr std::uint64_t kMinuteMs = 60000;

  // The most characters of names a folded line carries.
  static constexpr std::size_t kFoldedNameChars = 2000;

  // True when this is the first action of the kind by the user in its minute (at `now`, ms of a
  // monotonic clock): the caller writes its line. False: it was counted, with its `names`, for the
  // minute's line.
  bool note(const std::wstring& user, const std::wstring& kind, std::uint64_t now,
            const std::vector<std::wstring>& names = {});

  struct Folded {
    std::wstring user;
    std::wstring kind;
    std::uint64_t more = 0;            // actions after the first of the minute
    std::vector<std::wstring> names;   // what they were done to, as many as fit
    std::uint64_t namesLeftOut = 0;    // and how many more names there were
  };
  // Forgets every minute that is over at `now` and returns those that counted repeats.
  std::vector<Folded> closeEnded(std::uint64_t now);

  // The line a folded minute is told by: "<kind> at the request of <user>: 3 more times in the last
  // minute (a, b, c and 2 more)."
  static std::wstring foldedText(const Folded& folded);

 private:
  struct Minute {
    std::uint64_t start = 0;
    std::uint64_t more = 0;
    std::vector<std::wstring> names;
    std::size_t nameChars = 0;
    std::uint64_t namesLeftOut = 0;
  };
  static bool over(const Minute& minute, std::uint64_t now) {
    return now < minute.start || now - minute.start >= kMinuteMs;
  }

  std::map<std::pair<std::wstring, std::wstring>, Minute> minutes_;  // by user and kind
};

}  // namespace corvantis
