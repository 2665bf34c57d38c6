// frozen.journal as the engine keeps it: an appended line wherever the held set changes, a full
// rewrite from the held set when larger changes happen, and the restore of what a previous run (or
// this engine before a restart of monitoring) left suspended.
#include "engine/engine.h"

#include <algorithm>

#include "core/log.h"
#include "engine/process_control.h"

namespace corvantis {

void Engine::journalAppendHold(std::uint32_t pid, std::uint64_t createTime) {
  startFrozen.queueLine(journalHoldLine(pid, createTime));
  flushJournal(true);
}

void Engine::journalAppendRelease(std::uint32_t pid, std::uint64_t createTime) {
  startFrozen.queueLine(journalReleaseLine(pid, createTime));
  flushJournal(true);
}

std::vector<JournalEntry> Engine::journalEntries() {
  std::lock_guard<std::mutex> lock(rowsMutex);
  // The lines the held set still queues go with its entries: the rewritten file says it all.
  std::vector<JournalEntry> entries = startFrozen.takeForRewrite();
  entries.insert(entries.end(), unreleasable.begin(), unreleasable.end());
  return entries;
}

void Engine::writeFreezeJournal() {
  journal.rewrite([this] { return journalEntries(); });
}

void Engine::requestJournalWrite() {
  journal.requestWrite([this] { return journalEntries(); });
}

void Engine::restoreHeldAfterRestart() {
  std::vector<JournalEntry> listed = journal.readForRestore();

  std::uint64_t kept = 0;
  std::uint64_t resumed = 0;
  std::size_t stillSuspended = 0;
  bool rowsChanged = false;
  // Which entries to resume is decided under the rows lock; they are resumed after it.
  std::vector<JournalEntry> toResume;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    auto add = [&listed](const JournalEntry& entry) {
      if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(entry);
    };
    for (const JournalEntry& held : startFrozen.entries()) add(held);
    // What this engine already failed to resume is tried again, even when the file lost it.
    for (const JournalEntry& entry : unreleasable) add(entry);
    unreleasable.clear();

    for (const JournalEntry& entry : listed) {
      const bool rowFrozen = std::any_of(rows.begin(), rows.end(), [&entry](const ProcessRow& row) {
        return row.pid == entry.pid && row.started == entry.createTime && row.frozen && !row.exited;
      });
      if (rowFrozen && startFrozen.contains(entry)) {
        ++kept;
        continue;
      }
      toResume.push_back(entry);
    }
  }

  // One whose resume threw stays on record as still suspended.
  std::vector<std::pair<JournalEntry, JournalResume>> outcomes;
  for (const JournalEntry& entry : toResume) outcomes.push_back({entry, JournalResume::stillSuspended});
  releaseInParallel(toResume.size(), [&](std::size_t i) {
    const JournalEntry& entry = toResume[i];
    // One the held set has is resumed through it (so never twice), then forgotten.
    const JournalResume outcome =
        startFrozen.contains(entry) ? releaseProcess(entry.pid, entry.createTime) : resumeJournalEntry(entry);
    startFrozen.forget(entry);
    outcomes[i] = {entry, outcome};
  });
  flushJournal(true);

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

  if (kept != 0) {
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
