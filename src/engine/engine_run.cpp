// Starting, stopping and pausing monitoring; the release of everything held when the engine ends;
// the once-a-minute start-key prune; and the watchdog of the kernel trace session.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/workers.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

const wchar_t* flushText(bool msFlush) { return msFlush ? L"1 ms flush)" : L"manual flush)"; }

// Resumes a held-set entry by its identity and says what became of it. An entry without a creation
// time is one this engine suspended itself, so its pid is taken as it is.
JournalResume resumeHeldEntry(const JournalEntry& entry) {
  if (entry.createTime != 0) return resumeJournalEntry(entry);
  if (resumeProcess(entry.pid, 0)) return JournalResume::resumed;
  return processEnded(entry.pid, 0) ? JournalResume::gone : JournalResume::stillSuspended;
}

}  // namespace

void Engine::deliverEvent(const ProcessEvent& event) {
  if (seams.eventFilter && !seams.eventFilter(event)) return;
  onProcessEvent(event);
}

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
    for (const auto& [pid, createTime] : startFrozen) heldKeys.push_back(startKeyOf(pid, createTime));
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
    poller = std::make_unique<ProcessPoller>([this](const ProcessEvent& event) { deliverEvent(event); });
    int interval = settings->pollIntervalMs;
    if (tracing && interval < 50) interval = 50;
    poller->start(std::max(interval, 1), settings->catchMode == 0);

    timerThread = std::thread([this] { runGuarded(L"The engine timer", [this] { timerLoop(); }); });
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

void Engine::stop() {
  if (!running.exchange(false)) return;
  stopping.store(true);
  vtQueue->requestStop();

  // The waiters test `stopping` under their own lock: taking it once here means none can miss the wake.
  { std::lock_guard<std::mutex> lock(timerMutex); }
  timerCondition.notify_all();
  if (timerThread.joinable()) timerThread.join();

  if (capture) capture->stop();
  if (poller) poller->stop();

  { std::lock_guard<std::mutex> lock(queueMutex); }
  queueCondition.notify_all();

  releaseOnStop();
  writeFreezeJournal();
  // Waits for a scan in progress: its report handler may still switch an entry off.
  autostartMonitor->disable();

  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  workers.clear();
  vtQueue->join();

  // A worker may have frozen a start between the first release and its end.
  releaseOnStop();
  writeFreezeJournal();

  logInfo(L"Monitoring stopped");
  notifyChanged();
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

  std::uint32_t released = 0;
  std::size_t notResumed = 0;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (ProcessRow& row : rows) {
      if (!row.frozen) continue;
      const ProcessStatus before = row.status;
      resumeRow(row);
      if (row.frozen || row.exited) continue;
      if (before == ProcessStatus::Suspended) row.status = ProcessStatus::Allowed;
      row.reason = L"Released when Corvantis closed";
      ++released;
    }

    std::vector<JournalEntry> uncovered;
    for (const auto& [pid, createTime] : startFrozen) {
      const bool covered = std::any_of(rows.begin(), rows.end(), [pid = pid, createTime = createTime](const ProcessRow& row) {
        return row.frozen && row.pid == pid && row.started == createTime;
      });
      if (!covered) uncovered.push_back({pid, createTime});
    }
    for (const JournalEntry& entry : uncovered) {
      startFrozen.erase(entry.pid);
      switch (resumeHeldEntry(entry)) {
        case JournalResume::resumed:
          ++released;
          break;
        case JournalResume::stillSuspended:
          // Forgetting it would leave it suspended for good: the journal keeps it for the next
          // start or --release.
          if (entry.createTime != 0) unreleasable.push_back(entry);
          break;
        default:
          break;
      }
    }

    std::vector<JournalEntry> stillSuspended;
    for (const JournalEntry& entry : unreleasable) {
      switch (resumeJournalEntry(entry)) {
        case JournalResume::resumed:
          ++released;
          break;
        case JournalResume::stillSuspended:
          stillSuspended.push_back(entry);
          break;
        default:
          break;
      }
    }
    unreleasable = std::move(stillSuspended);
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
