// The held set: the processes the engine holds suspended, each named by its identity (pid and
// creation time), with what its suspension added (Suspension: the threads it suspended). A process
// is suspended by the engine at most once: a suspension is claimed here first, and a pid that is
// held (or being suspended) already is not suspended again. A release claims the entry too, so two
// threads never both resume it; its claimer owns it until it settles it, and the entry goes only
// once the process runs again or has ended.
//
// The set has its own small lock, so the capture thread records a freeze without waiting for the
// rows lock. Under the same lock it queues the journal line of every change, each with a number: a
// rewrite of frozen.journal takes the set with the number of the last line queued, and the journal
// leaves out the lines it covers, so nothing held is ever missing from the file and no line is
// written twice. A hold whose release comes before its line was written (and that no rewrite
// listed) leaves no line at all.
//
// A claim queues its intent line (a suspension about to be made, which counts for nothing on its
// own): the caller writes it and suspends only once the journal took it (listed). The suspension
// that worked queues the hold line, which says it was made, and only that line is taken back by a
// release after an end of the program. So the journal names every process the engine may have
// suspended, and what it says was suspended, was.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/frozen_journal.h"
#include "engine/process_control.h"

namespace corvantis {

class HeldSet {
 public:
  // Claims a suspension of the identity and queues its intent line. False when the pid is held,
  // being suspended or being released already under this identity, or under another one that may
  // still be it. `current`: the caller has just read the identity off the running process, so
  // another identity recorded for the pid belongs to a process that has ended; it is dropped.
  // `probe`: what the caller read of a thread of the process before the suspension, for the line.
  bool reserve(const JournalEntry& identity, bool current = false, const ThreadProbe& probe = {});
  // Whether the claim's intent line is in the journal file: only then may it be suspended.
  bool listed(const JournalEntry& identity) const;
  // The claimed suspension worked: the identity is held, with what the suspension added, and its
  // hold line is queued.
  void confirm(const JournalEntry& identity, Suspension suspension = Suspension());
  // Whether the held identity's hold line is in the journal file.
  bool confirmed(const JournalEntry& identity) const;
  // The claimed suspension failed or was given up: the claim goes, and its intent line with it when
  // that was not written yet. True when the file may still show the intent (a rewrite drops it).
  bool cancel(const JournalEntry& identity);
  // reserve and confirm for a suspension the caller made itself (of the whole process); false when
  // the pid was held.
  bool add(const JournalEntry& identity);

  // Claims a held identity for its release: the claimer owns it, with its suspension (moved to
  // `taken`), until it settles it. Busy means another thread owns it, absent that the set does not
  // hold it: in neither case is anything of ours left for this caller to take back.
  enum class Claim { claimed, busy, absent };
  Claim claim(const JournalEntry& identity, Suspension* taken = nullptr);
  // The claimer is about to resume it: queues its releasing line, with what the claimer read of a
  // thread just before (nothing for an unknown probe). A rewrite lists it too until it settles.
  void announceRelease(const JournalEntry& identity, const ThreadProbe& probe);
  // After a claimed release: resumed (the entry goes and its release line is queued), gone (it
  // goes without a line), stillSuspended or notIdentified (it stays held with what is left of its
  // suspension, open to a later claim; with `drop` it goes without a line, the caller keeping it on
  // record itself).
  void settle(const JournalEntry& identity, JournalResume outcome, Suspension left = Suspension(), bool drop = false);
  // After a claimed release of a suspension whose hold line never reached the file, taken back
  // (Suspension::undo): the entry goes without a line.
  void withdraw(const JournalEntry& identity);
  // Waits up to `timeoutMs` while another thread releases the identity; true when nobody does
  // (any more).
  bool waitWhileReleased(const JournalEntry& identity, int timeoutMs);

  // Held now (suspended, not being released by another thread).
  bool contains(const JournalEntry& identity) const;
  // In the set in any state: being suspended (its suspension may be made, its hold line not yet
  // written), held or being released. What the journal says of it is this engine's own.
  bool owns(const JournalEntry& identity) const;
  // Drops the identity without a line (the process ended); true when it was there. An entry being
  // suspended or released belongs to the thread doing it and stays.
  bool forget(const JournalEntry& identity);
  // The held identities (those being released included, those being suspended not), by pid and
  // creation time.
  std::vector<JournalEntry> entries() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();

  // The queued journal lines in order, taken out; empty when none.
  QueuedLines takeLines();
  // The journal wrote these lines (or a rewrite had them already): their claims are listed, their
  // holds confirmed.
  void markListed(const QueuedLines& lines);
  // A rewrite whose snapshot covered the lines up to `number` replaced the file: the holds it
  // listed are confirmed.
  void markCovered(std::uint64_t number);
  // What a rewrite of the journal lists: the held identities, and those being suspended as
  // intents, with the number of the last line queued. The lines stay queued: the journal writes to
  // the old file those it takes before the new one replaces it, and leaves out of the new one those
  // covered.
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
    std::uint64_t intentLine = 0;   // the number of its intent line
    std::uint64_t holdLine = 0;     // the number of its hold line, once confirmed
    bool listed = false;            // its intent line is in the file
    bool confirmed = false;         // its hold line is in the file
    Suspension suspension;          // what its suspension added (empty: the whole process, unlisted)
    ThreadProbe intentProbe;        // what its intent line read of a thread
    ThreadProbe releaseProbe;       // what its releasing line read, while it is being released
  };
  enum class LineKind { intent, hold, releasing, release, other };
  struct Line {
    JournalEntry identity;
    LineKind kind = LineKind::other;
    QueuedLine queued;
  };

  using Entries = std::multimap<std::uint32_t, Entry>;
  Entries::iterator findLocked(const JournalEntry& identity);
  Entries::const_iterator findLocked(const JournalEntry& identity) const;
  // Queues the line; the number it got.
  std::uint64_t queueLocked(const JournalEntry& identity, LineKind kind, const ThreadProbe& probe = {});
  // Takes the identity's queued line of that kind back when no rewrite's snapshot covered it;
  // true when it did.
  bool unqueueLocked(const JournalEntry& identity, LineKind kind);
  std::vector<JournalEntry> entriesLocked(State wanted) const;
  // Those being suspended with their intents' probes, or being released with a releasing line.
  std::vector<ProbedEntry> probedLocked(State wanted) const;

  mutable std::mutex mutex_;
  std::condition_variable linesQueued_;
  std::condition_variable settled_;
  Entries entries_;  // by pid
  std::vector<Line> lines_;
  std::uint64_t lastNumber_ = 0;      // of the last line queued
  std::uint64_t snapshotNumber_ = 0;  // the last line a rewrite's snapshot covered
};

}  // namespace corvantis
