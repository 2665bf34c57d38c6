// Hold, resume and release of rows: the small operations that change whether a process runs, and
// that keep the held set (startFrozen) and frozen.journal in step with it. Every action names the
// process by (pid, creation time), so a reused process id is never touched, and every suspension
// and resume goes through the held set, so a process never counts two suspensions of ours.
#include "engine/engine.h"

#include <algorithm>
#include <cwchar>

#include "core/log.h"
#include "core/paths.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

// Resumes a process once by its identity; without a creation time (a start reported without one)
// the pid is all there is.
JournalResume resumeHeldIdentity(const JournalEntry& entry) {
  if (entry.createTime != 0) return resumeJournalEntry(entry);
  if (resumeProcess(entry.pid, 0)) return JournalResume::resumed;
  return processEnded(entry.pid, 0) ? JournalResume::gone : JournalResume::stillSuspended;
}

}  // namespace

Engine::Freeze Engine::freezeProcess(std::uint32_t pid, std::uint64_t createTime) {
  const JournalEntry identity{pid, createTime};
  if (startFrozen.contains(identity)) return Freeze::held;
  if (pid <= 4 || pid == GetCurrentProcessId()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return Freeze::failed;
  }
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return Freeze::failed;
  return freezeOpenProcess(process.get(), identity);
}

Engine::Freeze Engine::freezeOpenProcess(HANDLE process, const JournalEntry& identity) {
  // The identity was read off the open process just now, so another one recorded for its pid
  // belongs to a process that has ended.
  if (!startFrozen.reserve(identity, identity.createTime != 0)) {
    if (startFrozen.contains(identity)) return Freeze::held;
    SetLastError(ERROR_BUSY);  // being suspended or released by another thread right now
    return Freeze::failed;
  }
  if (!suspendProcessHandle(process)) {
    const DWORD error = GetLastError();
    startFrozen.cancel(identity);
    SetLastError(error);
    return Freeze::failed;
  }
  startFrozen.confirm(identity);
  return Freeze::frozen;
}

JournalResume Engine::releaseProcess(std::uint32_t pid, std::uint64_t createTime) {
  const JournalEntry identity{pid, createTime};
  switch (startFrozen.claim(identity)) {
    case HeldSet::Claim::busy:
      return JournalResume::resumed;  // another thread resumes it
    case HeldSet::Claim::absent: {
      // Not on record (a row frozen before the set knew it): resumed all the same, so it cannot
      // stay suspended, and journaled like any release.
      const JournalResume outcome = resumeHeldIdentity(identity);
      if (outcome == JournalResume::resumed) startFrozen.queueLine(journalReleaseLine(pid, createTime));
      return outcome;
    }
    case HeldSet::Claim::claimed:
      break;
  }
  const JournalResume outcome = resumeHeldIdentity(identity);
  const DWORD error = GetLastError();
  startFrozen.settle(identity, outcome);
  SetLastError(error);
  return outcome;
}

void Engine::flushJournal(bool wait) {
  journal.appendTaken([this] { return startFrozen.takeLines(); }, wait);
}

bool Engine::suspendRow(ProcessRow& row, const std::wstring& reason) {
  if (row.exited) return false;
  if (row.frozen) return true;

  // Suspending a core Windows process (or our own) can hang the whole machine: never done.
  if (isProtectedPid(row.pid, pathKey(row.path))) {
    const std::wstring text = L"Not suspended (protected Windows process): " + reason;
    if (row.reason != text) {
      logError(processTag(row) + L" is a protected Windows process and is not suspended (" + reason + L"): it runs");
      row.reason = text;
    }
    return false;
  }

  if (freezeProcess(row.pid, row.started) != Freeze::failed) {
    // Held already (frozen at its start): the one suspension of ours stands.
    row.frozen = true;
    flushJournal(false);
    return true;
  }

  const DWORD code = GetLastError();
  if (processEnded(row.pid, row.started)) {
    markExited(row);
    row.status = ProcessStatus::Exited;
    row.reason = L"Ran before it could be held";
    logError(processTag(row) + L" ran and ended before it could be held (" + reason + L")");
    return false;
  }
  const std::wstring text = L"Could not be suspended (error " + std::to_wstring(code) + L"): " + reason;
  // A repeated failure for the same reason is logged once.
  if (row.reason != text) {
    logError(processTag(row) + L" could not be suspended, Windows error " + std::to_wstring(code) + L" (" + reason +
             L"): it runs");
    row.reason = text;
  }
  return false;
}

bool Engine::hold(ProcessRow& row, const std::wstring& reason) {
  if (!suspendRow(row, reason)) return false;
  const ProcessStatus old = row.status;
  row.status = ProcessStatus::Suspended;
  row.reason = reason;
  if (old != ProcessStatus::Suspended) {
    statusRecord.holds += 1;
    logAtLevel3(processTag(row) + L" suspended: " + reason);
    if (onAlert) onAlert(row);
  }
  return true;
}

void Engine::resumeRow(ProcessRow& row) {
  row.keptByUser = false;
  row.awaitingVirusTotal = false;
  if (!row.frozen) return;

  const JournalResume outcome = releaseProcess(row.pid, row.started);
  const DWORD code = GetLastError();
  flushJournal(false);
  if (outcome == JournalResume::resumed) {
    row.frozen = false;
    return;
  }
  if (outcome == JournalResume::gone) {
    markExited(row);
    row.status = ProcessStatus::Exited;
    return;
  }
  // Still frozen and in the held set (and so in the journal): a later answer, the tick, the
  // engine's end or --release tries again.
  logError(processTag(row) + L" could not be resumed, Windows error " + std::to_wstring(code));
}

void Engine::markExited(ProcessRow& row) {
  row.frozen = false;
  row.exited = true;
  row.keptByUser = false;
  row.awaitingVirusTotal = false;
  forgetFrozen(row.pid, row.started);
  if (row.status == ProcessStatus::Analyzing || row.status == ProcessStatus::Flagged ||
      row.status == ProcessStatus::Allowed)
    row.status = ProcessStatus::Exited;
}

bool Engine::isFrozen(std::uint32_t pid, std::uint64_t createTime) { return startFrozen.contains({pid, createTime}); }

void Engine::forgetFrozen(std::uint32_t pid, std::uint64_t createTime) { startFrozen.forget({pid, createTime}); }

void Engine::releaseItem(const CheckItem& item) {
  if (!item.frozen) return;

  // The system calls run before the rows lock is taken.
  const JournalEntry entry{item.pid, item.createTime};
  const JournalResume outcome = releaseProcess(item.pid, item.createTime);
  flushJournal(true);
  if (outcome != JournalResume::stillSuspended) return;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // Forgetting it would leave it suspended with nobody to resume it: keep it listed. Without a
    // creation time nothing later could safely resume it by its pid, so nothing is kept.
    forgetFrozen(item.pid, item.createTime);
    if (item.createTime != 0 && std::find(unreleasable.begin(), unreleasable.end(), entry) == unreleasable.end())
      unreleasable.push_back(entry);
  }
  logError(processTag(fileNameOf(item.image), item.pid) +
           L" could not be resumed: it stays listed in frozen.journal for a later release");
  requestJournalWrite();
}

void Engine::addNeverHoldNote(ProcessRow& row) {
  if (row.reason.find(L"never-hold folder") == std::wstring::npos) row.reason += L" \u00B7 in a never-hold folder";
}

void Engine::addSizeLimitNote(ProcessRow& row, const Settings& settings) {
  if (row.reason.find(L" or bigger, not held") == std::wstring::npos)
    row.reason += L" \u00B7 " + settings.sizeLimitText() + L" or bigger, not held";
}

std::wstring Engine::formatDuration(std::uint64_t ms) {
  wchar_t buffer[64];
  if (ms < 10000) {
    std::swprintf(buffer, 64, L"%.1f s", static_cast<double>(ms) / 1000.0);
  } else if (ms < 120000) {
    std::swprintf(buffer, 64, L"%llu s", static_cast<unsigned long long>(ms / 1000));
  } else {
    std::swprintf(buffer, 64, L"%llu min", static_cast<unsigned long long>(ms / 60000));
  }
  return buffer;
}

}  // namespace corvantis
