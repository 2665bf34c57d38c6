// Hold, resume and release of rows: the small operations that change whether a process runs, and
// that keep the held set (startFrozen) and frozen.journal in step with it. Every action names the
// process by (pid, creation time), so a reused process id is never touched.
#include "engine/engine.h"

#include <algorithm>
#include <cwchar>

#include "core/log.h"
#include "core/paths.h"
#include "engine/process_control.h"

namespace corvantis {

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

  if (suspendProcess(row.pid, row.started)) {
    row.frozen = true;
    startFrozen[row.pid] = row.started;
    journalAppendHold(row.pid, row.started);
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

  if (resumeProcess(row.pid, row.started)) {
    row.frozen = false;
    forgetFrozen(row.pid, row.started);
    journalAppendRelease(row.pid, row.started);
    return;
  }
  const DWORD code = GetLastError();
  if (processEnded(row.pid, row.started)) {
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

bool Engine::isFrozen(std::uint32_t pid, std::uint64_t createTime) {
  auto it = startFrozen.find(pid);
  return it != startFrozen.end() && it->second == createTime;
}

void Engine::forgetFrozen(std::uint32_t pid, std::uint64_t createTime) {
  auto it = startFrozen.find(pid);
  if (it != startFrozen.end() && it->second == createTime) startFrozen.erase(it);
}

void Engine::releaseItem(const CheckItem& item) {
  if (!item.frozen) return;

  // The system calls run before the rows lock is taken. Without a creation time the pid alone is
  // all there is to resume by, and nothing later could safely resume it, so nothing is kept.
  const JournalEntry entry{item.pid, item.createTime};
  const JournalResume outcome = item.createTime != 0         ? resumeJournalEntry(entry)
                                : resumeProcess(item.pid, 0) ? JournalResume::resumed
                                                             : JournalResume::gone;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    forgetFrozen(item.pid, item.createTime);
    if (outcome == JournalResume::resumed) {
      journalAppendRelease(item.pid, item.createTime);
    } else if (outcome == JournalResume::stillSuspended) {
      // Forgetting it would leave it suspended with nobody to resume it: keep it listed.
      if (std::find(unreleasable.begin(), unreleasable.end(), entry) == unreleasable.end())
        unreleasable.push_back(entry);
    }
  }
  if (outcome == JournalResume::stillSuspended) {
    logError(processTag(fileNameOf(item.image), item.pid) +
             L" could not be resumed: it stays listed in frozen.journal for a later release");
    requestJournalWrite();
  }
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
