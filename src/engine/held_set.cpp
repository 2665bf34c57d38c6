#include "engine/held_set.h"

#include <algorithm>
#include <chrono>

namespace corvantis {

bool HeldSet::reserve(const JournalEntry& identity, bool current) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last;) {
    const std::uint64_t recorded = it->second.createTime;
    // Without a creation time on either side the two may be one process.
    const bool maybeSame = recorded == identity.createTime || recorded == 0 || identity.createTime == 0;
    if (maybeSame || !current || it->second.state != State::held) return false;
    it = entries_.erase(it);  // the process it named has ended: its pid names this one now
  }
  const auto claimed = entries_.emplace(identity.pid, Entry{identity.createTime, State::suspending});
  try {
    claimed->second.holdLine = queueLocked(identity, true);
  } catch (...) {
    entries_.erase(claimed);  // a claim without its line must not be suspended
    throw;
  }
  return true;
}

bool HeldSet::listed(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  return std::any_of(first, last, [&](const auto& entry) {
    return entry.second.createTime == identity.createTime && entry.second.listed;
  });
}

void HeldSet::confirm(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime != identity.createTime || it->second.state != State::suspending) continue;
    it->second.state = State::held;
    return;
  }
}

void HeldSet::cancel(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime == identity.createTime && it->second.state == State::suspending) {
      entries_.erase(it);
      queueLocked(identity, false);
      return;
    }
  }
}

bool HeldSet::add(const JournalEntry& identity) {
  if (!reserve(identity)) return false;
  confirm(identity);
  return true;
}

HeldSet::Claim HeldSet::claim(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime != identity.createTime) continue;
    if (it->second.state != State::held) return Claim::busy;
    it->second.state = State::releasing;
    return Claim::claimed;
  }
  return Claim::absent;
}

void HeldSet::settle(const JournalEntry& identity, JournalResume outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime != identity.createTime || it->second.state != State::releasing) continue;
    if (outcome == JournalResume::resumed || outcome == JournalResume::gone) {
      entries_.erase(it);
      if (outcome == JournalResume::resumed) queueLocked(identity, false);
    } else {
      it->second.state = State::held;
    }
    return;
  }
}

bool HeldSet::contains(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  return std::any_of(first, last, [&](const auto& entry) {
    return entry.second.createTime == identity.createTime && entry.second.state != State::suspending;
  });
}

bool HeldSet::forget(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime == identity.createTime && it->second.state != State::suspending) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<JournalEntry> HeldSet::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entriesLocked(false);
}

std::vector<JournalEntry> HeldSet::entriesLocked(bool withClaims) const {
  std::vector<JournalEntry> list;
  list.reserve(entries_.size());
  for (const auto& [pid, entry] : entries_) {
    if (withClaims || entry.state != State::suspending) list.push_back({pid, entry.createTime});
  }
  std::sort(list.begin(), list.end(), [](const JournalEntry& a, const JournalEntry& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  });
  return list;
}

std::size_t HeldSet::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) {
    return entry.second.state != State::suspending;
  }));
}

void HeldSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  lines_.clear();
}

std::uint64_t HeldSet::queueLocked(const JournalEntry& identity, bool hold) {
  if (!hold) {
    // A hold whose line is still waiting needs neither line, unless a rewrite's snapshot listed it
    // already: its file then needs the release.
    auto pending = std::find_if(lines_.rbegin(), lines_.rend(), [&](const Line& line) {
      return line.identity == identity;
    });
    if (pending != lines_.rend() && pending->hold && pending->queued.number > snapshotNumber_) {
      lines_.erase(std::next(pending).base());
      return 0;
    }
  }
  const std::uint64_t number = lastNumber_ + 1;
  lines_.push_back({identity, hold,
                    QueuedLine{number,
                               hold ? journalHoldLine(identity.pid, identity.createTime)
                                    : journalReleaseLine(identity.pid, identity.createTime),
                               hold ? identity : JournalEntry{}}});
  lastNumber_ = number;
  linesQueued_.notify_one();
  return number;
}

void HeldSet::queueLine(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t number = lastNumber_ + 1;
  lines_.push_back({JournalEntry{}, false, QueuedLine{number, std::move(line), {}}});
  lastNumber_ = number;
  linesQueued_.notify_one();
}

QueuedLines HeldSet::takeLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  QueuedLines taken;
  taken.reserve(lines_.size());
  for (Line& line : lines_) taken.push_back(std::move(line.queued));
  lines_.clear();
  return taken;
}

void HeldSet::markListed(const QueuedLines& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const QueuedLine& line : lines) {
    if (line.holdOf.pid == 0) continue;
    auto [first, last] = entries_.equal_range(line.holdOf.pid);
    for (auto it = first; it != last; ++it) {
      if (it->second.createTime == line.holdOf.createTime && it->second.holdLine == line.number) {
        it->second.listed = true;
        break;
      }
    }
  }
}

JournalSnapshot HeldSet::takeForRewrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A claim may be suspended any moment now: the file lists it like a hold.
  snapshotNumber_ = lastNumber_;
  return JournalSnapshot(entriesLocked(true), lastNumber_);
}

void HeldSet::waitForLines(const std::atomic<bool>& stop, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  linesQueued_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return stop.load() || !lines_.empty(); });
}

void HeldSet::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  linesQueued_.notify_all();
}

}  // namespace corvantis
