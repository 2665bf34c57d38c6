/*
 * Keeps processes in a map by pid that moves each one through suspending, held and releasing, and
 * queues numbered journal lines on the way. reserve makes the entry, confirm turns it into a hold,
 * claim takes the hold for a release, and settle ends it or puts it back. One mutex guards the
 * entries, the queued lines and both line counters; methods ending in Locked need it held already,
 * as it is not recursive. takeLines hands the lines over, and markListed and markCovered match
 * them to entries by number.
 */
#include "engine/held_set.h"

#include <algorithm>
#include <chrono>

namespace corvantis {

// The creation time must match exactly here, so a recorded 0 matches only an identity that has 0
// too. The looser "may be the same process" test is made in reserve alone.
HeldSet::Entries::iterator HeldSet::findLocked(const JournalEntry& identity) {
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime == identity.createTime) return it;
  }
  return entries_.end();
}

HeldSet::Entries::const_iterator HeldSet::findLocked(const JournalEntry& identity) const {
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last; ++it) {
    if (it->second.createTime == identity.createTime) return it;
  }
  return entries_.end();
}

bool HeldSet::reserve(const JournalEntry& identity, bool current, const ThreadProbe& probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = entries_.equal_range(identity.pid);
  for (auto it = first; it != last;) {
    const std::uint64_t recorded = it->second.createTime;
    // Without a creation time on either side the two may be one process.
    const bool maybeSame = recorded == identity.createTime || recorded == 0 || identity.createTime == 0;
    // With (40, 100) held and (40, 200) asked for, current drops the old entry and goes on;
    // without current the answer is false. An entry being suspended or released is not dropped,
    // since its thread still has to find it in confirm, cancel or settle.
    if (maybeSame || !current || it->second.state != State::held) return false;
    it = entries_.erase(it);  // the process it named has ended: its pid names this one now
  }
  const auto claimed = entries_.emplace(identity.pid, Entry{identity.createTime, State::suspending});
  claimed->second.intentProbe = probe;
  try {
    claimed->second.intentLine = queueLocked(identity, LineKind::intent, probe);
  } catch (...) {
    entries_.erase(claimed);  // a claim without its line must not be suspended
    throw;
  }
  return true;
}

bool HeldSet::listed(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  return it != entries_.end() && it->second.listed;
}

void HeldSet::confirm(const JournalEntry& identity, Suspension suspension) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  if (it == entries_.end() || it->second.state != State::suspending) return;
  // The line first: should it not be queued, the claim stays a claim, which its caller cancels.
  it->second.holdLine = queueLocked(identity, LineKind::hold);
  it->second.state = State::held;
  it->second.suspension = std::move(suspension);
}

bool HeldSet::confirmed(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  return it != entries_.end() && it->second.state != State::suspending && it->second.confirmed;
}

bool HeldSet::cancel(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  if (it == entries_.end() || it->second.state != State::suspending) return false;
  entries_.erase(it);
  // An intent counts for nothing without its hold line: no line takes it back.
  return !unqueueLocked(identity, LineKind::intent);
}

bool HeldSet::add(const JournalEntry& identity) {
  if (!reserve(identity)) return false;
  confirm(identity);
  return true;
}

HeldSet::Claim HeldSet::claim(const JournalEntry& identity, Suspension* taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  if (it == entries_.end()) return Claim::absent;
  if (it->second.state != State::held) return Claim::busy;
  // Changing the state under the lock picks one winner: a second caller finds it releasing and
  // gets busy.
  it->second.state = State::releasing;
  if (taken != nullptr) *taken = std::move(it->second.suspension);
  return Claim::claimed;
}

void HeldSet::announceRelease(const JournalEntry& identity, const ThreadProbe& probe) {
  if (!probe.known()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  if (it == entries_.end() || it->second.state != State::releasing) return;
  queueLocked(identity, LineKind::releasing, probe);
  // Set only after the line is queued: should queueing throw, the probe stays unknown and a
  // rewrite lists no releasing line for this entry.
  it->second.releaseProbe = probe;
}

void HeldSet::settle(const JournalEntry& identity, JournalResume outcome, Suspension left, bool drop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = findLocked(identity);
    if (it == entries_.end() || it->second.state != State::releasing) return;
    if (outcome == JournalResume::resumed || outcome == JournalResume::gone || drop) {
      entries_.erase(it);
      // A hold whose line was not written yet needs neither line.
      if (outcome == JournalResume::resumed && !unqueueLocked(identity, LineKind::hold)) {
        // Reached when the hold line was taken already, is covered by a snapshot, or has a
        // releasing line queued after it. The journal may then show the hold, so a release line
        // has to end it.
        queueLocked(identity, LineKind::release);
      }
    } else {
      it->second.state = State::held;
      it->second.suspension = std::move(left);
      // A later claim that announces nothing would otherwise be listed with this old probe, since
      // probedLocked goes by state and probe alone.
      it->second.releaseProbe = ThreadProbe();  // the next rewrite drops the releasing line
    }
  }
  settled_.notify_all();
}

void HeldSet::withdraw(const JournalEntry& identity) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = findLocked(identity);
    if (it == entries_.end() || it->second.state != State::releasing) return;
    entries_.erase(it);
    unqueueLocked(identity, LineKind::hold);
  }
  settled_.notify_all();
}

bool HeldSet::waitWhileReleased(const JournalEntry& identity, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The entry is looked up afresh at each check, as it can be erased while the wait gives up the
  // lock. False means it was still being released when the time ran out.
  return settled_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto it = findLocked(identity);
    return it == entries_.end() || it->second.state != State::releasing;
  });
}

bool HeldSet::contains(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  return it != entries_.end() && it->second.state == State::held;
}

bool HeldSet::owns(const JournalEntry& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(identity) != entries_.end();
}

bool HeldSet::forget(const JournalEntry& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = findLocked(identity);
  if (it == entries_.end() || it->second.state != State::held) return false;
  entries_.erase(it);
  return true;
}

std::vector<JournalEntry> HeldSet::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entriesLocked(State::held);
}

std::vector<JournalEntry> HeldSet::entriesLocked(State wanted) const {
  // Held: those being released too, whose suspension is ours until they settle.
  std::vector<JournalEntry> list;
  list.reserve(entries_.size());
  for (const auto& [pid, entry] : entries_) {
    const bool suspending = entry.state == State::suspending;
    // Compares two yes-or-no answers, not two states: asked for held, a releasing entry gives
    // false == false and is listed.
    if (suspending == (wanted == State::suspending)) list.push_back({pid, entry.createTime});
  }
  std::sort(list.begin(), list.end(), [](const JournalEntry& a, const JournalEntry& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  });
  return list;
}

std::vector<ProbedEntry> HeldSet::probedLocked(State wanted) const {
  std::vector<ProbedEntry> list;
  for (const auto& [pid, entry] : entries_) {
    if (entry.state != wanted) continue;
    const ThreadProbe& probe = wanted == State::suspending ? entry.intentProbe : entry.releaseProbe;
    if (wanted == State::releasing && !probe.known()) continue;
    list.push_back({{pid, entry.createTime}, probe});
  }
  return list;
}

std::size_t HeldSet::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) {
    return entry.second.state != State::suspending;
  }));
}

void HeldSet::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    // Both counters keep their values, so a line queued later is not mistaken for one that an
    // earlier snapshot covered.
    lines_.clear();
  }
  settled_.notify_all();
}

std::uint64_t HeldSet::queueLocked(const JournalEntry& identity, LineKind kind, const ThreadProbe& probe) {
  // Numbers start at 1, so 0 in intentLine or holdLine means no line yet. lastNumber_ moves on
  // only once the line is stored.
  const std::uint64_t number = lastNumber_ + 1;
  std::string text = kind == LineKind::intent      ? journalIntentLine(identity.pid, identity.createTime, probe)
                     : kind == LineKind::hold      ? journalHoldLine(identity.pid, identity.createTime)
                     : kind == LineKind::releasing ? journalReleasingLine(identity.pid, identity.createTime, probe)
                                                   : journalReleaseLine(identity.pid, identity.createTime);
  // Only intent and hold lines carry their identity to markListed; for the others it finds pid 0
  // and passes on.
  const bool listing = kind == LineKind::intent || kind == LineKind::hold;
  lines_.push_back({identity, kind, QueuedLine{number, std::move(text), listing ? identity : JournalEntry{}}});
  lastNumber_ = number;
  linesQueued_.notify_one();
  return number;
}

bool HeldSet::unqueueLocked(const JournalEntry& identity, LineKind kind) {
  // The identity's last queued line of that kind, unless a rewrite's snapshot covered it (the
  // rewritten file has it then).
  auto pending = std::find_if(lines_.rbegin(), lines_.rend(), [&](const Line& line) {
    return line.identity == identity && line.kind != LineKind::other;
  });
  if (pending == lines_.rend() || pending->kind != kind || pending->queued.number <= snapshotNumber_) return false;
  // A reverse iterator's base() is one past its element, so stepping on first gives the forward
  // iterator to this same line.
  lines_.erase(std::next(pending).base());
  return true;
}

void HeldSet::queueLine(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t number = lastNumber_ + 1;
  lines_.push_back({JournalEntry{}, LineKind::other, QueuedLine{number, std::move(line), {}}});
  lastNumber_ = number;
  linesQueued_.notify_one();
}

QueuedLines HeldSet::takeLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  QueuedLines taken;
  taken.reserve(lines_.size());
  for (Line& line : lines_) taken.push_back(std::move(line.queued));
  // From here on unqueueLocked cannot find these lines, even before they are written: cancel then
  // returns true, and settle queues a release line.
  lines_.clear();
  return taken;
}

void HeldSet::markListed(const QueuedLines& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const QueuedLine& line : lines) {
    if (line.holdOf.pid == 0) continue;
    const auto it = findLocked(line.holdOf);
    if (it == entries_.end()) continue;
    if (it->second.intentLine == line.number) it->second.listed = true;
    if (it->second.holdLine == line.number) it->second.confirmed = true;
  }
}

void HeldSet::markCovered(std::uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [pid, entry] : entries_) {
    if (entry.holdLine != 0 && entry.holdLine <= number) entry.confirmed = true;
  }
}

JournalSnapshot HeldSet::takeForRewrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The number and the lists are taken under one lock, so a line queued later is always numbered
  // above the snapshot. unqueueLocked now leaves the covered lines alone.
  snapshotNumber_ = lastNumber_;
  // A claim may be suspended any moment now: the file lists it as an intent, which its hold line
  // (queued after this) then confirms.
  JournalSnapshot snapshot(entriesLocked(State::held), lastNumber_);
  snapshot.intents = probedLocked(State::suspending);
  // A release under way may be made any moment now: the file says so, with its probe.
  snapshot.releasing = probedLocked(State::releasing);
  return snapshot;
}

void HeldSet::waitForLines(const std::atomic<bool>& stop, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  linesQueued_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return stop.load() || !lines_.empty(); });
}

// Taking the lock for a moment means a waiter has either yet to check stop or is already asleep.
// Otherwise the notification could fall between its check and its sleep, and it would sleep until
// the timeout.
void HeldSet::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  linesQueued_.notify_all();
}

}  // namespace corvantis
