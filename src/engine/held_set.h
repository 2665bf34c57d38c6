// The held set: the processes the engine holds suspended, each named by its identity (pid and
// creation time). A process is suspended by the engine at most once: a suspension is claimed here
// first, and a pid that is held (or being suspended) already is not suspended again. A release
// claims the entry too, so two threads never both resume it, and the entry goes only once the
// process runs again or has ended.
//
// The set has its own small lock, so the capture thread records a freeze without waiting for the
// rows lock. Under the same lock it queues the journal line of every change, each with a number: a
// rewrite of frozen.journal takes the set with the number of the last line queued, and the journal
// leaves out the lines it covers, so nothing held is ever missing from the file and no line is
// written twice. A hold whose release comes before the line was written (and that no rewrite
// listed) leaves no line at all.
//
// The hold line is queued with the claim, not once the suspension worked: the caller writes it
// and suspends only once the journal took it (listed), so whatever ends the program at any moment,
// the journal names every process the engine may have suspended. A claim whose line could not be
// written, or whose suspension fails or is given up, takes its line back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/frozen_journal.h"

namespace corvantis {

class HeldSet {
 public:
  // Claims a suspension of the identity and queues its hold line. False when the pid is held or
  // being suspended already under this identity, or under another one that may still be it.
  // `current`: the caller has just read the identity off the running process, so another identity
  // recorded for the pid belongs to a process that has ended; it is dropped.
  bool reserve(const JournalEntry& identity, bool current = false);
  // Whether the claim's hold line is in the journal file: only then may it be suspended.
  bool listed(const JournalEntry& identity) const;
  // The claimed suspension worked: the identity is held.
  void confirm(const JournalEntry& identity);
  // The claimed suspension failed or was given up: the claim goes, and its hold line with it (a
  // release line when the hold line was taken already).
  void cancel(const JournalEntry& identity);
  // reserve and confirm for a suspension the caller made itself; false when the pid was held.
  bool add(const JournalEntry& identity);

  // Claims a held identity for its release. The claimer resumes it and then calls settle; busy
  // means another thread releases it already, absent that the set does not hold it.
  enum class Claim { claimed, busy, absent };
  Claim claim(const JournalEntry& identity);
  // After a claimed release: resumed (the entry goes and its release line is queued), gone (it
  // goes without a line), stillSuspended or notIdentified (it stays held, open to a later claim).
  void settle(const JournalEntry& identity, JournalResume outcome);

  bool contains(const JournalEntry& identity) const;
  // Drops the identity without a line (the process ended); true when it was there.
  bool forget(const JournalEntry& identity);
  // The held identities (claimed ones included), by pid and creation time.
  std::vector<JournalEntry> entries() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();

  // The queued journal lines in order, taken out; empty when none.
  QueuedLines takeLines();
  // The journal wrote these lines (or a rewrite had them already): their claims are listed.
  void markListed(const QueuedLines& lines);
  // What a rewrite of the journal lists: the held identities and those being suspended, with the
  // number of the last line queued. The lines stay queued: the journal writes to the old file
  // those it takes before the new one replaces it, and leaves out of the new one those covered.
  JournalSnapshot takeForRewrite();
  // Queues a line about an identity outside the set (a journal append of its own).
  void queueLine(std::string line);
  // Waits until a line is queued, `stop` is set or the time passes.
  void waitForLines(const std::atomic<bool>& stop, int timeoutMs);
  // Wakes waitForLines after the caller set its `stop`.
  void wake();

 private:
  enum class State { suspending, held, releasing };
  struct Entry {
    std::uint64_t createTime = 0;
    State state = State::suspending;
    std::uint64_t holdLine = 0;  // the number of its hold line
    bool listed = false;         // its hold line is in the file
  };
  struct Line {
    JournalEntry identity;
    bool hold = false;
    QueuedLine queued;
  };

  // Queues the line; the number it got.
  std::uint64_t queueLocked(const JournalEntry& identity, bool hold);
  std::vector<JournalEntry> entriesLocked(bool withClaims) const;

  mutable std::mutex mutex_;
  std::condition_variable linesQueued_;
  std::multimap<std::uint32_t, Entry> entries_;  // by pid
  std::vector<Line> lines_;
  std::uint64_t lastNumber_ = 0;      // of the last line queued
  std::uint64_t snapshotNumber_ = 0;  // the last line a rewrite's snapshot covered
};

}  // namespace corvantis
