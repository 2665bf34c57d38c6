#include "core/action_record.h"

#include "core/text.h"

namespace corvantis {

bool ActionRecord::note(const std::wstring& user, const std::wstring& kind, std::uint64_t now) {
  const auto [it, made] = minutes_.try_emplace({user, kind}, Minute{now, 0});
  if (made) return true;
  if (over(it->second, now)) {
    // The caller reports ended minutes first; one that is left is started afresh.
    it->second = Minute{now, 0};
    return true;
  }
  ++it->second.more;
  return false;
}

std::vector<ActionRecord::Folded> ActionRecord::closeEnded(std::uint64_t now) {
  std::vector<Folded> folded;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    if (!over(it->second, now)) {
      ++it;
      continue;
    }
    if (it->second.more != 0) folded.push_back(Folded{it->first.first, it->first.second, it->second.more});
    it = minutes_.erase(it);
  }
  return folded;
}

std::wstring ActionRecord::foldedText(const Folded& folded) {
  return folded.kind + L" at the request of " + escapeControls(folded.user) + L": " + formatCount(folded.more) +
         (folded.more == 1 ? L" more time" : L" more times") + L" in the last minute.";
}

}  // namespace corvantis
