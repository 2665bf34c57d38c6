// The engine object: what it owns, what its constructor loads, what its destructor releases, the
// release of undecided frozen starts when monitoring stops, and the clocks it reads through its seams.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {

Engine::Engine(Config& config, RuleStore& rules, EngineSeams seams)
    : config(config), rules(rules), seams(std::move(seams)), journal(dataDir()) {
  nextRowId = takeRowIdBase(fileTimeNow()) + 1;
  runStamp = timestampText();
  statusRecord.elevated = isElevated();
  startsPerSecondSeries.assign(kStartsPerSecondSeconds, 0.0f);

  VtLookupQueue::Owner owner;
  owner.settings = [this] { return this->config.current(); };
  owner.applyToRows = [this](const std::wstring& sha256, const VirusTotalResult& result, bool final) {
    return applyVtResult(sha256, result, final);
  };
  owner.rescanAutostart = [this](std::uint32_t kindMask) { vtRescanAutostart(kindMask); };
  owner.rowsChanged = [this] { vtRowsChanged(); };
  owner.changed = [this] { vtQuotaChanged(); };
  const std::wstring cachePath =
      this->seams.virusTotalCachePath.empty() ? VtLookupQueue::defaultCachePath() : this->seams.virusTotalCachePath;
  vtQueue = std::make_unique<VtLookupQueue>(std::move(owner), cachePath, this->seams.virusTotal);

  // The autostart marks and the monitor (it reads its baseline when it first runs).
  bool marksSetAside = false;
  autorunMarks = autostart::Marks::load(autorunMarksPath(), &marksSetAside);
  if (marksSetAside || autostart::Marks::isUnreadable(autorunMarksPath())) {
    unreadableFileList.push_back(L"autorun_marks.tsv");
  }
  rebuildWatchedPrograms();
  AutostartMonitor::Callbacks callbacks;
  callbacks.report = [this](const autoruns::KindReport& report) { return onKindReport(report); };
  callbacks.fullPassDone = [this] { rebuildAutorunRows(); };
  callbacks.scanSeconds = [this] { return this->config.current()->scanSeconds; };
  callbacks.unreadableFile = [this](const std::wstring& name) {
    std::lock_guard<std::mutex> lock(rowsMutex);
    unreadableFileList.push_back(name);
  };
  // A scan reads many registry keys and files: before each step and between its items it waits,
  // like a check, while new processes are looked for or in hand (within the pace of a step).
  callbacks.beforeScan = [this] {
    scanPace.begin();
    scanPace.stepAside([this] { return scanGivesUp(); });
  };
  callbacks.betweenItems = [this] { scanPace.stepAside([this] { return scanGivesUp(); }); };
  callbacks.scanOverride = this->seams.autostartScan;
  callbacks.watchListOverride = this->seams.autostartWatchList;
  autostartMonitor = std::make_unique<AutostartMonitor>(childPath(dataDir(), L"autoruns_seen.tsv"), std::move(callbacks),
                                                        this->seams.autostartClocks);

  enableDebugPrivilege();
  restoreHeldAfterRestart();
}

Engine::~Engine() {
  // Nothing may escape a destructor; each step runs even when the one before failed.
  try {
    stop();
  } catch (...) {
  }
  // Its callbacks reach the rows and the marks (and the monitor itself): its thread ends while the
  // monitor is still there, then the monitor goes, before any member it reaches.
  try {
    autostartMonitor->disable();
  } catch (...) {
  }
  autostartMonitor.reset();
  try {
    releaseAllHeld();
  } catch (...) {
  }
  // The lookup queue's owner callbacks reach the rows: end its threads before any member goes.
  if (vtQueue) vtQueue->shutdown();
}

void Engine::releaseOnStop() {
  std::deque<CheckItem> taken;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    taken.swap(checkQueue);
  }
  releaseItems(std::vector<CheckItem>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())));

  changeRows([this](RowWork& work) {
    rows.changeWhere(
        [](const ProcessRow& row) { return row.frozen && row.status != ProcessStatus::Suspended; },
        [&](ProcessRow& row) {
          const std::size_t callsBefore = work.calls.size();
          const std::wstring reason = row.reason;
          resumeRow(row, work);
          if (row.virusTotal.kind == VirusTotalResult::pending) row.virusTotal.kind = VirusTotalResult::error;
          if (row.exited) return;
          row.reason = L"Released when monitoring stopped";
          if (work.calls.size() > callsBefore) {
            // Still frozen when the resume fails: the reason stays what it was.
            RowWork::ProcessCall& call = work.calls.back();
            call.undoOnFailure = true;
            call.undoStatus = row.status;
            call.undoReason = reason;
            call.undoAwaiting = false;
          }
        });
  });
}

void Engine::markEndedRows() {
  // The system is asked before the rows lock is taken.
  std::vector<JournalEntry> live;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const ProcessRow& row : rows) {
      if (!row.exited) live.push_back({row.pid, row.started});
    }
  }
  std::vector<JournalEntry> ended;
  for (const JournalEntry& process : live) {
    if (processEnded(process.pid, process.createTime)) ended.push_back(process);
  }
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    rows.changeWhere(
        [&](const ProcessRow& row) {
          return !row.exited && std::find(ended.begin(), ended.end(), JournalEntry{row.pid, row.started}) != ended.end();
        },
        [&](ProcessRow& row) {
          markExited(row);
          any = true;
        });
  }
  if (any) {
    writeFreezeJournal();
    notifyChanged();
  }
}

double Engine::steadyNow() const { return seams.steadyMs ? seams.steadyMs() : steadyMilliseconds(); }

std::uint64_t Engine::tickNow() const { return seams.tickMs ? seams.tickMs() : GetTickCount64(); }

std::uint64_t Engine::fileTimeNow() const { return seams.fileTime ? seams.fileTime() : nowFileTime(); }

}  // namespace corvantis
