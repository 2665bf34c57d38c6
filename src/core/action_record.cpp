/*
 * Keeps one open minute per pair of user and kind in a map, and turns its repeats into one summary
 * line. A note either opens a minute, which tells the caller to write its own line, or adds to the
 * open one. Closing ended minutes takes them out of the map and hands back those with repeats,
 * ready to be put into words. Closing has to come before noting at the same time, since noting on
 * an ended minute overwrites its counts.
 */
#include "core/action_record.h"

#include "core/text.h"

namespace corvantis {

bool ActionRecord::note(const std::wstring& user, const std::wstring& kind, std::uint64_t now,
                        const std::vector<std::wstring>& names) {
  const auto [it, made] = minutes_.try_emplace({user, kind}, Minute{now});
  if (made) return true;
  Minute& minute = it->second;
  if (over(minute, now)) {
    // The caller reports ended minutes first; one that is left is started afresh.
    minute = Minute{now};
    return true;
  }
  ++minute.more;
  for (const std::wstring& name : names) {
    // Once one name is left out, later ones are too, even short ones: with 1990 characters held, a
    // name of 20 is left out, and so is one of 3 after it. The listed names are therefore the
    // earliest.
    if (minute.namesLeftOut == 0 && minute.nameChars + name.size() <= kFoldedNameChars) {
      minute.nameChars += name.size();
      minute.names.push_back(name);
    } else {
      ++minute.namesLeftOut;
    }
  }
  return false;
}

std::vector<ActionRecord::Folded> ActionRecord::closeEnded(std::uint64_t now) {
  std::vector<Folded> folded;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    if (!over(it->second, now)) {
      ++it;
      continue;
    }
    Minute& minute = it->second;
    if (minute.more != 0) {
      // The names are moved out, so the entry must not be used again before it is erased below.
      folded.push_back(Folded{it->first.first, it->first.second, minute.more, std::move(minute.names),
                              minute.namesLeftOut});
    }
    it = minutes_.erase(it);
  }
  return folded;
}

std::wstring ActionRecord::foldedText(const Folded& folded) {
  std::wstring names;
  for (const std::wstring& name : folded.names) names += (names.empty() ? L"" : L", ") + escapeControls(name);
  if (folded.namesLeftOut != 0) {
    names += (names.empty() ? L"" : L" and ") + formatCount(folded.namesLeftOut) + L" more";
  }
  return folded.kind + L" at the request of " + escapeControls(folded.user) + L": " + formatCount(folded.more) +
         (folded.more == 1 ? L" more time" : L" more times") + L" in the last minute" +
         (names.empty() ? L"" : L" (" + names + L")") + L".";
}

}  // namespace corvantis
