// Answers on held rows: keep a process suspended, let it run once, end it (one row or every held
// copy of its program), empty the activity list, and the list's automatic trimming.
//
// Every answer finds its row by id under the rows lock and acts on it whatever its state: a resume
// acts only on a frozen process, and every process action names the process by pid and creation
// time, so a reused pid is never touched. The journal rewrite and the change signal follow after
// the lock is released.
#include <windows.h>

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

const wchar_t kSuspendedByYou[] = L"Suspended by you";

}  // namespace

bool pruneRows(std::vector<ProcessRow>& rows, std::int32_t minutes, std::int32_t limit, std::uint64_t now) {
  ActivityRows list(std::move(rows));
  const bool removed = list.prune(minutes, limit, now);
  rows = list.take();
  return removed;
}

bool Engine::autoCleanActivity() {
  std::shared_ptr<const Settings> settings = config.current();
  return rows.prune(settings->activityAutoCleanMinutes, settings->activityAutoCleanRows, fileTimeNow());
}

const ProcessRow* Engine::findRow(std::uint64_t rowId) const { return rows.find(rowId); }

std::vector<ActivityRows::Edit> Engine::liveRowsOf(std::uint32_t pid) {
  std::vector<ActivityRows::Edit> live;
  auto indexed = rowIdsByPid.find(pid);
  if (indexed == rowIdsByPid.end()) return live;
  std::erase_if(indexed->second, [&](std::uint64_t id) {
    const ProcessRow* row = findRow(id);
    if (row == nullptr || row->exited || row->pid != pid) return true;
    live.push_back(rows.edit(id));
    return false;
  });
  if (indexed->second.empty()) rowIdsByPid.erase(indexed);
  return live;
}

void Engine::addRow(ProcessRow row) {
  if (!row.exited) rowIdsByPid[row.pid].push_back(row.id);
  rows.add(std::move(row));
}

std::optional<ProcessRow> Engine::rowCopy(std::uint64_t rowId) {
  std::lock_guard<std::mutex> lock(rowsMutex);
  const ProcessRow* row = findRow(rowId);
  if (row == nullptr) return std::nullopt;
  return *row;
}

std::optional<ProcessRow> Engine::resumeRowById(std::uint64_t rowId) {
  bool found = false;
  changeRows([&](RowWork& work) {
    if (ActivityRows::Edit row = rows.edit(rowId)) {
      found = true;
      resumeRow(*row, work);
    }
  });
  // The copy shows the outcome of the resume.
  return found ? rowCopy(rowId) : std::nullopt;
}

std::wstring Engine::knownParentPath(std::uint64_t rowId, const wchar_t* what) {
  const std::optional<ProcessRow> row = rowCopy(rowId);
  if (row && !row->parentPath.empty()) return row->parentPath;
  logError(std::wstring(L"The parent cannot be ") + what + L": its file is not known");
  return std::wstring();
}

std::wstring Engine::parentText(const ProcessRow& row) {
  return row.parentPath.empty() ? row.parentName : row.parentPath;
}

std::wstring Engine::fileTag(const std::wstring& path) { return L"[" + fileNameOf(path) + L"]"; }

bool Engine::refuseProtected(const ProcessRow& row, const wchar_t* what) {
  RowWork work;
  if (!refuseProtected(row, what, work)) return false;
  for (const RowWork::Line& line : work.lines) Log::instance().write(line.level, line.text);
  return true;
}

bool Engine::refuseProtected(const ProcessRow& row, const wchar_t* what, RowWork& work) {
  if (!isProtectedPid(row.pid, toLower(row.path))) return false;
  work.log(Level::Warning, processTag(row) + L" cannot be " + what + L": Windows or Corvantis needs it");
  return true;
}

void Engine::answerDone() {
  writeFreezeJournal();
  notifyChanged();
}

std::unordered_set<std::uint64_t> Engine::rowIdsWithPathKey(const std::wstring& key, bool parentPath) {
  std::vector<std::pair<std::uint64_t, std::wstring>> paths;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    paths.reserve(rows.size());
    for (const ProcessRow& row : rows) {
      const std::wstring& path = parentPath ? row.parentPath : row.path;
      if (!path.empty()) paths.emplace_back(row.id, path);
    }
  }
  std::unordered_set<std::uint64_t> ids;
  for (const auto& [id, path] : paths) {
    if (pathKey(path) == key) ids.insert(id);
  }
  return ids;
}

void Engine::suspend(std::uint64_t rowId) {
  bool found = false;
  changeRows([&](RowWork& work) {
    ActivityRows::Edit row = rows.edit(rowId);
    if (!row) return;
    found = true;
    const std::size_t callsBefore = work.calls.size();
    if (!row->exited && !refuseProtected(*row, L"suspended", work) && suspendRow(*row, kSuspendedByYou, work)) {
      row->status = ProcessStatus::Suspended;
      row->reason = kSuspendedByYou;
      row->keptByUser = true;
      const RowWork::Line line{Level::Info, processTag(*row) + L" suspended by user"};
      if (work.calls.size() > callsBefore) {
        work.calls.back().done = line;  // said once the suspension worked
      } else {
        work.lines.push_back(line);
      }
    }
  });
  if (found) answerDone();
}

void Engine::allowOnce(std::uint64_t rowId) {
  bool found = false;
  changeRows([&](RowWork& work) {
    if (ActivityRows::Edit row = rows.edit(rowId)) {
      found = true;
      resumeRow(*row, work);
      if (!row->exited) row->status = ProcessStatus::Allowed;
      row->reason = L"Allowed once";
      work.log(Level::Info, processTag(*row) + L" allowed by user");
    }
  });
  if (found) answerDone();
  // Ends the watch that held the program at the first run of a new startup entry (also when the
  // row is gone: the watch outlives it).
  releaseWatchedProgram(rowId);
}

void Engine::terminate(std::uint64_t rowId) {
  std::lock_guard<std::mutex> order(rowCallsMutex);
  RowWork work;
  std::optional<ProcessRow> target;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    const ProcessRow* row = findRow(rowId);
    if (row == nullptr) return;
    if (!row->exited && !refuseProtected(*row, L"terminated", work)) target = *row;
  }
  if (target) {
    // The process calls run without the rows lock; the row is looked up again for the outcome.
    enum class Outcome { ended, terminated, failed } outcome = Outcome::failed;
    DWORD error = 0;
    if (processEnded(target->pid, target->started)) {
      outcome = Outcome::ended;
    } else if (endTree(target->pid, target->started)) {
      outcome = Outcome::terminated;
    } else {
      error = GetLastError();
      if (processEnded(target->pid, target->started)) outcome = Outcome::ended;
    }
    std::lock_guard<std::mutex> lock(rowsMutex);
    ActivityRows::Edit row = rows.edit(rowId);
    if (outcome == Outcome::failed) {
      work.log(Level::Warning, error == ERROR_ACCESS_DENIED
                                   ? L"Could not terminate " + target->name + L" (access denied)"
                                   : L"Could not terminate " + target->name + L" (error " + std::to_wstring(error) + L")");
    } else if (row && !row->exited) {
      markExited(*row);
      if (outcome == Outcome::terminated) {
        row->status = ProcessStatus::Terminated;
        work.log(Level::Action, processTag(*row) + L" terminated by user");
      }
    }
  }
  runRowWork(work, nullptr);
  answerDone();
}

bool Engine::endTree(std::uint32_t pid, std::uint64_t createTime) {
  // Held while its descendants end, so it starts no more: through the held set, listed first, so
  // an end of the program in between leaves nothing suspended that the journal does not name. One
  // held already stays as it is, with its one suspension of ours.
  const Freeze freeze = freezeProcess(pid, createTime);
  if (seams.treeRootHeld) seams.treeRootHeld();
  if (terminateProcess(pid, true, createTime)) {
    if (freeze == Freeze::frozen && startFrozen.forget({pid, createTime})) requestJournalWrite();
    return true;
  }
  const DWORD error = GetLastError();
  if (freeze == Freeze::frozen) {
    releaseProcess(pid, createTime);
    flushJournal();
  }
  SetLastError(error);
  return false;
}

namespace {

// What both forms of Engine::sameProgramRows answer, over any list of rows.
template <typename Rows>
std::vector<std::uint64_t> sameProgramRowsOf(const Rows& rows, std::uint64_t rowId) {
  auto answered = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& row) { return row.id == rowId; });
  if (answered == rows.end()) return {};
  // A row without a hash (its file could not be read) is the only copy of its program.
  if (answered->sha256.empty()) {
    if (answered->exited) return {};
    return {rowId};
  }
  std::vector<std::uint64_t> ids;
  for (const ProcessRow& row : rows) {
    if (!row.exited && row.sha256 == answered->sha256) ids.push_back(row.id);
  }
  return ids;
}

}  // namespace

std::vector<std::uint64_t> Engine::sameProgramRows(const std::vector<ProcessRow>& rows, std::uint64_t rowId) {
  return sameProgramRowsOf(rows, rowId);
}

std::vector<std::uint64_t> Engine::sameProgramRows(const ActivityRows& rows, std::uint64_t rowId) {
  return sameProgramRowsOf(rows, rowId);
}

void Engine::terminateHeldCopies(std::uint64_t rowId) {
  std::vector<std::uint64_t> held;
  std::wstring name;
  // A standard user's answer ends the held copies of its own session only.
  const ActingSession reach = currentActingSession();
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (std::uint64_t id : sameProgramRows(rows, rowId)) {
      const ProcessRow* copy = findRow(id);
      if (copy == nullptr || copy->status != ProcessStatus::Suspended) continue;
      if (reach.reaches(*copy)) held.push_back(id);
    }
    if (const ProcessRow* row = findRow(rowId)) name = row->name;
  }
  if (held.empty()) {
    if (name.empty()) name = L"row " + std::to_wstring(rowId);
    logInfo(L"[" + name +
            L"] Terminate: no copy of this program is held any more (its hold ended elsewhere), nothing was ended");
    return;
  }
  // Each copy is a complete answer of its own: another window may change rows in between.
  for (std::uint64_t id : held) terminate(id);
}

void Engine::clearActivity() {
  // A standard user's clear drops only the rows its window is given; the others stay for their
  // own users and the administrators.
  const ActingSession who = currentActingSession();
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    rows.removeIf([&](const ProcessRow& row) { return !row.frozen && who.reaches(row); });
  }
  logInfo(L"Activity list cleared");
  // The held set did not change, so frozen.journal stays as it is.
  notifyChanged();
}

}  // namespace corvantis
