// frozen.journal as the engine keeps it: an appended line wherever the held set changes, a full
// rewrite from the held set when larger changes happen, and the restore of what a previous run (or
// this engine before a restart of monitoring) left suspended.
#include "engine/engine.h"

#include <algorithm>

#include "core/log.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

// Each identity once, with how often the list names it, in the order of first appearance.
std::vector<std::pair<JournalEntry, std::size_t>> countEach(const std::vector<JournalEntry>& entries) {
  std::vector<std::pair<JournalEntry, std::size_t>> counts;
  for (const JournalEntry& entry : entries) {
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& count) { return count.first == entry; });
    if (found == counts.end()) {
      counts.emplace_back(entry, 1);
    } else {
      ++found->second;
    }
  }
  return counts;
}

}  // namespace

void Engine::journalAppendHold(std::uint32_t pid, std::uint64_t createTime) {
  startFrozen.queueLine(journalHoldLine(pid, createTime));
  flushJournal();
}

void Engine::journalAppendRelease(std::uint32_t pid, std::uint64_t createTime) {
  startFrozen.queueLine(journalReleaseLine(pid, createTime));
  flushJournal();
}

JournalSnapshot Engine::journalEntries() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  // The lines the held set queued so far are covered: the rewritten file says what they said.
  JournalSnapshot snapshot = startFrozen.takeForRewrite();
  snapshot.entries.insert(snapshot.entries.end(), unreleasable.begin(), unreleasable.end());
  return snapshot;
}

void Engine::writeFreezeJournal() {
  journal.rewrite([this] { return journalEntries(); },
                  [this](std::uint64_t covered) { startFrozen.markCovered(covered); });
}

void Engine::requestJournalWrite() {
  journal.requestWrite([this] { return journalEntries(); },
                       [this](std::uint64_t covered) { startFrozen.markCovered(covered); });
}

void Engine::restoreHeldAfterRestart(bool whileRunning) {
  DWORD readError = 0;
  JournalListing listing = journal.readForRestore(&readError);
  if (readError != 0) {
    // What a previous run left is released once the file can be read; each tick tries again.
    if (!journalUnreadLogged.exchange(true)) {
      logError(L"The freeze journal could not be read, Windows error " + std::to_wstring(readError) + L": " +
               journal.path() + L". What it lists is released as soon as it can be read; until then it is "
               L"not rewritten.");
    }
    return;
  }
  journalUnreadLogged.store(false);
  // An intent of this engine's own is a freeze it still has under way (suspended perhaps, its hold
  // line still to come), holds or releases: its thread counts more for this engine's suspension,
  // which no previous run left. The rest of what the file cannot say is told from the processes.
  std::erase_if(listing.unconfirmed, [this](const ProbedEntry& intent) { return startFrozen.owns(intent.entry); });
  tellFromProcesses(listing);
  const std::vector<JournalEntry>& listed = listing.held;

  std::uint64_t kept = 0;
  std::uint64_t resumed = 0;
  std::size_t stillSuspended = 0;
  bool rowsChanged = false;
  // One job per suspension of ours to take back: through the held set for the one it has, by the
  // identity for the others. Which ones is decided under the rows lock; they run after it.
  struct Resume {
    JournalEntry entry;
    bool throughHeldSet = false;
  };
  std::vector<Resume> toResume;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // Each identity's suspensions of ours: as many as the file lists, or as this engine knows of
    // (the held set's and what it failed to resume, tried again even when the file lost them),
    // whichever is more; the file lists this engine's own too, unless a write of it failed.
    const std::vector<JournalEntry> held = startFrozen.entries();
    std::vector<JournalEntry> ours = held;
    ours.insert(ours.end(), unreleasable.begin(), unreleasable.end());
    unreleasable.clear();
    std::vector<std::pair<JournalEntry, std::size_t>> counts = countEach(listed);
    for (const auto& [entry, count] : countEach(ours)) {
      auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& listedCount) {
        return listedCount.first == entry;
      });
      if (found == counts.end()) {
        counts.emplace_back(entry, count);
      } else {
        found->second = std::max(found->second, count);
      }
    }

    for (const auto& [entry, count] : counts) {
      std::size_t left = count;
      const bool isHeld = std::find(held.begin(), held.end(), entry) != held.end();
      const bool rowFrozen = std::any_of(rows.begin(), rows.end(), [&entry](const ProcessRow& row) {
        return row.pid == entry.pid && row.started == entry.createTime && row.frozen && !row.exited;
      });
      // While the engine runs (a journal read at last) every suspension of its own stands: a start
      // frozen a moment ago may have no row yet.
      if (isHeld && (rowFrozen || whileRunning)) {
        ++kept;
        --left;  // the held set's own suspension stands
      } else if (isHeld) {
        toResume.push_back({entry, true});
        --left;
      }
      for (; left > 0; --left) toResume.push_back({entry, false});
    }
  }

  // The held set's ones are resumed through it (so never twice) and leave it; each lot at once.
  std::vector<JournalEntry> throughHeldSet;
  std::vector<JournalEntry> outside;
  for (const Resume& job : toResume) (job.throughHeldSet ? throughHeldSet : outside).push_back(job.entry);
  const std::vector<JournalResume> heldOutcomes = releaseProcesses(throughHeldSet, true);
  const std::vector<JournalResume> outsideOutcomes = resumeListedOutsideHeldSet(outside);
  std::vector<std::pair<JournalEntry, JournalResume>> outcomes;
  for (std::size_t i = 0; i < throughHeldSet.size(); ++i) outcomes.push_back({throughHeldSet[i], heldOutcomes[i]});
  for (std::size_t i = 0; i < outside.size(); ++i) outcomes.push_back({outside[i], outsideOutcomes[i]});

  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const auto& [entry, outcome] : outcomes) {
      switch (outcome) {
        case JournalResume::resumed:
          ++resumed;
          rows.changeWhere(
              [&entry](const ProcessRow& row) {
                return row.pid == entry.pid && row.started == entry.createTime && !row.exited &&
                       (row.frozen || row.status == ProcessStatus::Suspended);
              },
              [&rowsChanged](ProcessRow& row) {
                row.keptByUser = false;
                row.frozen = false;
                row.status = ProcessStatus::Allowed;
                row.reason = L"Released when monitoring restarted";
                rowsChanged = true;
              });
          break;
        case JournalResume::stillSuspended:
          // Still suspended and still running: keep it listed so a later start or --release can
          // resume it (whatever the error was, forgetting it would leave it suspended for good).
          if (entry.createTime != 0) unreleasable.push_back(entry);
          break;
        case JournalResume::gone:
        case JournalResume::notIdentified:
          // Ended, or without a creation time its id may name an unrelated process by now.
          break;
      }
    }
    stillSuspended = unreleasable.size();
  }

  reportUnconfirmedFreezes(listing.unconfirmed);
  if (kept != 0 && !whileRunning) {
    logInfo(L"Kept " + std::to_wstring(kept) + L" held process(es) suspended across the restart of monitoring");
  }
  if (resumed != 0) {
    logError(L"Resumed " + std::to_wstring(resumed) + L" process(es) left suspended by a previous session");
  }
  if (stillSuspended != 0) {
    logError(std::to_wstring(stillSuspended) +
             L" process(es) left suspended by a previous session could not be resumed (access denied). "
             L"Start Corvantis as administrator, or run Corvantis.exe --release as administrator.");
  }
  writeFreezeJournal();
  if (rowsChanged) notifyChanged();
}

}  // namespace corvantis
