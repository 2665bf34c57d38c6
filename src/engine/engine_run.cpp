// Starting, stopping and pausing monitoring; the release of everything held when the engine ends;
// the once-a-minute start-key prune; and the watchdog of the kernel trace session.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "core/guarded_loop.h"
#include "core/log.h"
#include "core/workers.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

const wchar_t* flushText(bool msFlush) { return msFlush ? L"1 ms flush)" : L"manual flush)"; }

}  // namespace

void Engine::setTraceState(bool tracing, bool msFlush, const std::wstring& problem) {
  std::lock_guard<std::mutex> lock(rowsMutex);
  statusRecord.kernelTracing = tracing;
  statusRecord.fastFlush = msFlush;
  statusRecord.traceProblem = tracing ? std::wstring() : problem;
}

void Engine::start() {
  if (running.load()) return;
  stopping.store(false);
  paused.store(false);

  enableDebugPrivilege();
  restoreHeldAfterRestart();
  markEndedRows();

  // Every start of a process we still hold has been handled: a capture must not deliver it again.
  std::vector<std::uint64_t> heldKeys;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const JournalEntry& held : startFrozen.entries()) heldKeys.push_back(startKeyOf(held.pid, held.createTime));
  }
  {
    std::lock_guard<std::mutex> lock(startKeyMutex);
    seenStarts.clear();
    const std::uint64_t now = tickNow();
    for (std::uint64_t key : heldKeys) seenStarts.emplace(key, now);
    lastPrune = now;
  }

  refreshTrustedTrees(true);
  {
    std::lock_guard<std::mutex> lock(treeMutex);
    for (auto it = ignoreTreeMembers.begin(); it != ignoreTreeMembers.end();) {
      it = processEnded(it->first, it->second) ? ignoreTreeMembers.erase(it) : std::next(it);
    }
  }

  const std::shared_ptr<const Settings> settings = config.current();
  try {
    const unsigned workerCount = checkWorkerCount(std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workerCount; ++i) workers.emplace_back([this] { workerLoop(); });

    vtQueue->start();
    startJournalWriter();
    startTriage();

    // A process created from this moment on is new, even when the first snapshot is what finds it.
    // The coarse clock: creation times are taken from it, so one made after this is never less.
    FILETIME began{};
    GetSystemTimeAsFileTime(&began);
    const std::uint64_t monitoringBegan =
        (static_cast<std::uint64_t>(began.dwHighDateTime) << 32) | began.dwLowDateTime;
    if (seams.monitoringBegins) seams.monitoringBegins();

    capture.reset();  // stops the previous session first
    capture = std::make_unique<ProcessCapture>([this](const ProcessEvent& event) { deliverEvent(event); });
    traceStopped.store(false);
    capture->onStopped = [this] { onTraceStopped(); };
    std::wstring error;
    const bool tracing = capture->start(error);
    const bool msFlush = tracing && capture->msFlush();
    setTraceState(tracing, msFlush, error);
    if (tracing) {
      logGood(std::wstring(L"Kernel process tracing active (") + flushText(msFlush));
    } else {
      logError(L"Kernel tracing unavailable: " + error + L". Using fast snapshot capture only.");
    }

    if (poller) poller->stop();
    // The capture step reads each new process's program off the handle it opens anyway.
    poller = std::make_unique<ProcessPoller>([this](const ProcessEvent& event) { deliverEvent(event); }, nullptr);
    poller->onRound = [this](std::vector<ProcessEvent>& events) { deliverRound(events); };
    poller->gate = &startGate;
    int interval = settings->pollIntervalMs;
    if (tracing && interval < 50) interval = 50;
    poller->start(std::max(interval, 1), settings->catchMode == 0, monitoringBegan);

    timerThread = std::thread([this] {
      runLoopGuarded(L"The engine's timer", [this] { timerLoop(); }, [this] { return !stopping.load(); });
    });
    autostartMonitor->enable();
  } catch (...) {
    // Leave nothing half started: stop joins whatever did start.
    running.store(true);
    stop();
    throw;
  }

  running.store(true);
  logGood(settings->catchMode == 0 ? L"Monitoring started (catch: all)" : L"Monitoring started (catch: newest only)");
  notifyChanged();
}

void Engine::stop() { stopMonitoring(false); }

void Engine::stopAndRelease() {
  if (!stopMonitoring(true)) releaseAllHeld();  // not monitoring: held for answers all the same
}

bool Engine::stopMonitoring(bool releaseHeld) {
  if (!running.exchange(false)) return false;
  stopping.store(true);
  checksGoOn.store(false);
  vtQueue->requestStop();

  // The waiters test `stopping` under their own lock: taking it once here means none can miss the wake.
  { std::lock_guard<std::mutex> lock(timerMutex); }
  timerCondition.notify_all();
  if (timerThread.joinable()) timerThread.join();

  if (capture) capture->stop();
  if (poller) poller->stop();
  stopTriage();

  { std::lock_guard<std::mutex> lock(queueMutex); }
  queueCondition.notify_all();

  const auto release = [this, releaseHeld] {
    releaseOnStop();
    if (releaseHeld) releaseAllHeld();
  };
  release();
  writeFreezeJournal();
  // Waits for a scan in progress: its report handler may still switch an entry off.
  autostartMonitor->disable();

  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  workers.clear();
  vtQueue->join();
  checksGoOn.store(true);  // hashes outside the checks (the answers) run in full again

  // A worker may have frozen a start between the first release and its end.
  release();
  stopJournalWriter();
  writeFreezeJournal();

  logInfo(L"Monitoring stopped");
  notifyChanged();
  return true;
}

void Engine::setPaused(bool value) {
  if (paused.exchange(value) == value) return;
  logInfo(value ? L"Monitoring paused" : L"Monitoring resumed");
  notifyChanged();
}

std::uint32_t Engine::releaseAllHeld() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    for (CheckItem& item : checkQueue) item.frozen = false;  // their processes go through the held set below
  }

  // The frozen rows, each resumed through the held set once the rows lock is released.
  std::vector<std::uint64_t> attempted;
  changeRows([&](RowWork& work) {
    rows.changeWhere([](const ProcessRow& row) { return row.frozen; }, [&](ProcessRow& row) {
      const ProcessStatus before = row.status;
      const std::wstring reason = row.reason;
      resumeRow(row, work);
      if (work.calls.empty() || work.calls.back().rowId != row.id) return;
      attempted.push_back(row.id);
      if (row.exited) return;
      if (before == ProcessStatus::Suspended) row.status = ProcessStatus::Allowed;
      row.reason = L"Released when Corvantis closed";
      // A process that stays suspended keeps its row as it was.
      RowWork::ProcessCall& call = work.calls.back();
      call.undoOnFailure = true;
      call.undoStatus = before;
      call.undoReason = reason;
      call.undoAwaiting = row.awaitingVirusTotal;
    });
  });

  // Then what the held set has without a frozen row, and what earlier runs could not resume.
  std::uint32_t released = 0;
  std::vector<JournalEntry> uncovered;
  std::vector<JournalEntry> leftovers;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (std::uint64_t id : attempted) {
      const ProcessRow* row = findRow(id);
      if (row != nullptr && !row->frozen && !row->exited) ++released;
    }
    for (const JournalEntry& held : startFrozen.entries()) {
      const bool covered = std::any_of(rows.begin(), rows.end(), [&held](const ProcessRow& row) {
        return row.frozen && row.pid == held.pid && row.started == held.createTime;
      });
      if (!covered) uncovered.push_back(held);
    }
    leftovers = unreleasable;
  }
  std::vector<JournalEntry> stillSuspended;
  // The held set's own through it, the leftovers by their identity; each lot at once. One of the
  // held set's that stays suspended leaves it for `unreleasable`; one another thread releases stays
  // that thread's.
  std::vector<JournalResume> outcomes = releaseProcesses(uncovered, true);
  const std::vector<JournalResume> leftoverOutcomes = resumeListedOutsideHeldSet(leftovers);
  outcomes.insert(outcomes.end(), leftoverOutcomes.begin(), leftoverOutcomes.end());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool own = i < uncovered.size();
    const JournalEntry& entry = own ? uncovered[i] : leftovers[i - uncovered.size()];
    if (outcomes[i] == JournalResume::resumed) ++released;
    // Forgetting it would leave it suspended for good: the journal keeps it for the next start or
    // --release.
    if (outcomes[i] == JournalResume::stillSuspended && (!own || entry.createTime != 0)) stillSuspended.push_back(entry);
  }
  flushJournal();

  std::size_t notResumed = 0;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // Each leftover was one suspension tried once; the held set's that failed join them.
    for (const JournalEntry& entry : leftovers) {
      auto tried = std::find(unreleasable.begin(), unreleasable.end(), entry);
      if (tried != unreleasable.end()) unreleasable.erase(tried);
    }
    unreleasable.insert(unreleasable.end(), stillSuspended.begin(), stillSuspended.end());
    notResumed = unreleasable.size();
    for (const ProcessRow& row : rows) {
      if (row.frozen) ++notResumed;
    }
  }

  writeFreezeJournal();
  if (notResumed != 0) {
    logError(std::to_wstring(notResumed) +
             L" held process(es) could not be resumed and stay listed in frozen.journal. "
             L"Start Corvantis as administrator, or run Corvantis.exe --release as administrator.");
  }
  if (released != 0) {
    logInfo(L"Released " + std::to_wstring(released) +
            L" held process(es): nothing stays suspended without Corvantis");
    notifyChanged();
  }
  return released;
}

void Engine::prune() {
  const std::uint64_t now = tickNow();
  {
    std::lock_guard<std::mutex> lock(startKeyMutex);
    if (!running.load() || now - lastPrune < kPrunePeriodMs) return;
    lastPrune = now;
  }
  std::vector<ProcessSnapshot::Entry> snapshot;
  if (!ProcessSnapshot::take(snapshot)) return;
  std::unordered_set<std::uint64_t> runningKeys;
  runningKeys.reserve(snapshot.size());
  for (const ProcessSnapshot::Entry& entry : snapshot) runningKeys.insert(startKeyOf(entry.pid, entry.createTime));
  std::lock_guard<std::mutex> lock(startKeyMutex);
  pruneSeenStarts(seenStarts, now, kStartKeyMinAgeMs, runningKeys);
}

void Engine::watchTraceSession(bool restartAllowed) {
  const int interval = config.current()->pollIntervalMs;
  setTraceState(false, false, L"The kernel trace session was stopped from outside Corvantis");
  if (poller) poller->intervalMs.store(std::max(interval, 1));
  logError(std::wstring(L"Kernel process tracing was stopped from outside Corvantis (its trace session ended). "
                        L"New programs are caught by snapshots") +
           (restartAllowed ? L" while it is started again."
                           : L": it was stopped three times within ten minutes and is not started again until "
                             L"monitoring restarts."));
  notifyChanged();
  if (!restartAllowed) return;

  bool started = false;
  std::wstring error;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    {
      std::unique_lock<std::mutex> lock(timerMutex);
      const auto wait = std::chrono::milliseconds(attempt == 0 ? 250 : 2000);
      if (timerCondition.wait_for(lock, wait, [this] { return stopping.load(); })) return;
    }
    error.clear();
    started = capture && capture->start(error);
  }
  if (stopping.load()) return;

  const bool msFlush = started && capture->msFlush();
  setTraceState(started, msFlush, error);
  if (started) {
    if (poller) poller->intervalMs.store(std::max(interval, 50));
    logGood(std::wstring(L"Kernel process tracing active again (") + flushText(msFlush));
  } else {
    logError(L"Kernel tracing could not be started again: " + error + L". Using fast snapshot capture only.");
  }
  notifyChanged();
}

}  // namespace corvantis
