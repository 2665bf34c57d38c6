// What keeps the engine moving between the start path and the check: the check queue, the change
// notification, the host's once-a-second tick and the timer thread that watches the kernel trace.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "engine/restart_guard.h"

namespace corvantis {

// Half the hardware threads, held between 2 and 6: 4 threads give 2 workers, 8 give 4 and 16 give
// 6. A count of 0, which the standard library reports when it cannot tell, still gives 2.
unsigned checkWorkerCount(unsigned hardwareThreads) {
  return std::clamp(hardwareThreads / 2, 2u, 6u);
}

// A lower number goes nearer the front of the queue. Being frozen outranks the source, so a frozen
// program that was already running still gets 0.
int checkPriority(const CheckItem& item) {
  if (item.frozen) return 0;
  return item.source == CaptureSource::alreadyRunning ? 2 : 1;
}

std::size_t pruneSeenStarts(std::unordered_map<std::uint64_t, std::uint64_t>& seenStarts, std::uint64_t nowMs,
                            std::uint64_t minAgeMs, const std::unordered_set<std::uint64_t>& running) {
  std::size_t erased = 0;
  for (auto it = seenStarts.begin(); it != seenStarts.end();) {
    const std::uint64_t firstSeen = it->second;
    // The order of the tests matters because the times are unsigned: an entry first seen at 500
    // with nowMs at 400 would wrap round to a huge age and be erased while fresh.
    if (firstSeen <= nowMs && nowMs - firstSeen >= minAgeMs && running.count(it->first) == 0) {
      it = seenStarts.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  return erased;
}

void Engine::enqueueCheck(CheckItem item) {
  std::uint64_t report = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    const int priority = checkPriority(item);
    bool take = true;
    if (checkQueue.size() >= kQueueLimit && !item.frozen) {
      // A frozen start always gets in, beyond the limit and without pushing another start out:
      // its process waits suspended for this check.
      const CheckItem& back = checkQueue.back();
      // The back holds the least urgent item, so a new start (1) displaces a waiting
      // already-running program (2), while an equal priority is turned away. Either way one start
      // is lost, which is why the count below covers both.
      if (!back.frozen && priority < checkPriority(back)) {
        checkQueue.pop_back();
      } else {
        take = false;
      }
      ++droppedStarts;
    }
    if (take) {
      if (checkQueue.empty() || checkQueue.back().frozen || priority >= checkPriority(checkQueue.back())) {
        checkQueue.push_back(std::move(item));
      } else {
        // Goes in before the first less urgent item, behind its equals: a 1 arriving at 0, 1, 2, 2
        // lands before the first 2, so arrival order holds within a priority.
        auto at = std::find_if(checkQueue.begin(), checkQueue.end(), [priority](const CheckItem& waiting) {
          return !waiting.frozen && checkPriority(waiting) > priority;
        });
        checkQueue.insert(at, std::move(item));
      }
    }
    const std::uint64_t now = tickNow();
    // The first drop is reported at once. Later ones add up until the period has passed, and the
    // next call reports them together even if it dropped nothing itself.
    if (droppedStarts != 0 && (lastDropReport == 0 || now - lastDropReport >= kDropReportPeriodMs)) {
      report = droppedStarts;
      lastDropReport = now;
      droppedStarts = 0;
    }
  }
  queueCondition.notify_one();
  if (report != 0) {
    // Building the text can throw; by then the item is already dealt with, so a failed report must
    // not reach the caller.
    try {
      logError(std::to_wstring(report) + L" process start(s) were not checked or listed: " +
               std::to_wstring(kQueueLimit) +
               L" programs already wait to be checked. Programs frozen at their start are always checked.");
    } catch (...) {
    }
  }
}

std::size_t Engine::queuedChecks() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return checkQueue.size();
}

void Engine::notifyChanged() {
  // Raised before the callback, so a host that reads the revision from inside it sees the new
  // number.
  revisionCount.fetch_add(1);
  if (onChanged) onChanged();
}

void Engine::tick() {
  followNewProfiles();
  bool rowsReleased = false;
  bool cleaned = false;
  std::uint64_t previousFingerprint = 0;
  std::uint64_t fingerprint = 0;
  changeRows([&](RowWork& work) {
    // The exchange reads and zeroes the counter in one step, so a start counted meanwhile falls
    // into the next second instead of being lost.
    startsPerSecondSeries.push_back(static_cast<float>(startsThisSecond.exchange(0)));
    while (startsPerSecondSeries.size() > kStartsPerSecondSeconds) startsPerSecondSeries.pop_front();

    const double now = steadyNow();
    const bool monitoring = running.load();
    // Only the rows a time-out can act on are looked at; the list keeps their ids as rows change.
    const std::vector<std::uint64_t> timed(rows.mayTimeOut().begin(), rows.mayTimeOut().end());
    for (std::uint64_t id : timed) {
      const ProcessRow* seen = rows.find(id);
      if (seen == nullptr || now - seen->seenAtMs <= kFrozenTimeoutMs) continue;
      ActivityRows::Edit row = rows.edit(id);
      if (monitoring && row->status == ProcessStatus::Flagged && row->virusTotal.kind == VirusTotalResult::pending) {
        // No answer within 20 s: decide without it.
        row->virusTotal.kind = VirusTotalResult::error;
        awaitVirusTotal(*row, work);
        rowsReleased = true;
      } else if (row->frozen && !row->exited && row->status != ProcessStatus::Suspended) {
        // A check that takes this long must not keep the program frozen.
        resumeRow(*row, work);
        if (!work.calls.empty()) work.calls.back().retryFrom = now;  // a failure is tried again 20 s later
        rowsReleased = true;
      }
    }

    const std::shared_ptr<const Settings> settings = config.current();
    cleaned = rows.prune(settings->activityAutoCleanMinutes, settings->activityAutoCleanRows, fileTimeNow());

    previousFingerprint = lastRowsFingerprint;
    // Taken after the time-outs and the pruning, so it describes the rows as this tick leaves
    // them.
    fingerprint = rows.fingerprint();
    lastRowsFingerprint = fingerprint;
  });

  prune();

  if (rowsReleased || cleaned) {
    writeFreezeJournal();
    notifyChanged();
    return;
  }
  // Passing true lets this engine's own holds stand, even those without a row yet.
  if (journal.unread()) restoreHeldAfterRestart(true);
  if (journal.rewriteDue()) writeFreezeJournal();
  if (fingerprint == previousFingerprint) {
    // Same rows: the host is called each second while monitoring runs, but the revision stays put.
    if (running.load() && onChanged) onChanged();
  } else {
    notifyChanged();
  }
}

void Engine::timerLoop() {
  RestartGuard guard;
  for (;;) {
    std::unique_lock<std::mutex> lock(timerMutex);
    timerCondition.wait_for(lock, std::chrono::milliseconds(1000),
                            [this] { return stopping.load() || traceStopped.load(); });
    if (stopping.load()) return;
    const bool stoppedFromOutside = traceStopped.exchange(false);
    // Released first so onTraceStopped can take the mutex during the restart work; a stop flagged
    // then ends the next wait at once.
    lock.unlock();
    if (stoppedFromOutside) watchTraceSession(guard.noteStop(tickNow()));
  }
}

void Engine::onTraceStopped() {
  {
    // Setting the flag under the mutex keeps the wake-up from slipping between the timer's test of
    // it and its sleep.
    std::lock_guard<std::mutex> lock(timerMutex);
    traceStopped.store(true);
  }
  timerCondition.notify_all();
}

}  // namespace corvantis
