// Hold, resume and release of rows: the small operations that change whether a process runs, and
// that keep the held set (startFrozen) and frozen.journal in step with it. Every action names the
// process by (pid, creation time), so a reused process id is never touched, and every suspension
// and resume goes through the held set, so a process never counts two suspensions of ours.
#include "engine/engine.h"

#include <algorithm>
#include <cwchar>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/control_gate.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

RowWork::ProcessCall& queueCall(RowWork& work, RowWork::Call kind, const ProcessRow& row) {
  RowWork::ProcessCall& call = work.calls.emplace_back();
  call.call = kind;
  call.rowId = row.id;
  call.pid = row.pid;
  call.started = row.started;
  call.tag = Engine::processTag(row);
  return call;
}

// How long a hold waits for another thread's release of the same process to settle before it
// suspends it anew: a release is a few system calls.
constexpr int kReleaseSettleWaitMs = 2000;

}  // namespace

JournalResume Engine::resumeListedOutsideHeldSet(const JournalEntry& entry) {
  return resumeListedOutsideHeldSet(std::vector<JournalEntry>{entry}).front();
}

std::vector<JournalResume> Engine::resumeListedOutsideHeldSet(const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return {};
  // Announced with what each first thread counts before they are made (frozen_journal.h), then
  // written down once made.
  const std::vector<ListedProbe> probed = probeListed(entries);
  const std::string announced = releasingLines(entries, probed);
  if (!announced.empty()) {
    startFrozen.queueLine(announced);
    flushJournal();
    releaseStepReached(ReleaseStep::announced);
  }
  std::vector<DWORD> errors;
  const std::vector<JournalResume> outcomes = resumeJournalEntries(entries, &errors, &probed);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (outcomes[i] == JournalResume::resumed) {
      startFrozen.queueLine(journalReleaseLine(entries[i].pid, entries[i].createTime));
    }
  }
  flushJournal();
  releaseStepReached(ReleaseStep::written);
  SetLastError(errors.front());
  return outcomes;
}

ThreadProbe Engine::probeBeforeRelease(const JournalEntry& identity, const Suspension& suspension) {
  const ThreadProbe own = suspension.probe();
  if (own.known() || identity.createTime == 0) return own;
  // A suspension without its threads' record (of the whole process): read through the process.
  const Handle process = openProcessChecked(identity.pid, PROCESS_QUERY_INFORMATION, identity.createTime);
  return process ? probeFirstThread(process.get()) : ThreadProbe();
}

Engine::Freeze Engine::freezeProcess(std::uint32_t pid, std::uint64_t createTime) {
  const JournalEntry identity{pid, createTime};
  if (startFrozen.contains(identity)) return Freeze::held;
  if (pid <= 4 || pid == GetCurrentProcessId()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return Freeze::failed;
  }
  // The rights to list its threads, so that its release takes back only what this freeze added.
  Handle process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION, createTime);
  if (!process && GetLastError() == ERROR_ACCESS_DENIED) process = openProcessChecked(pid, PROCESS_SUSPEND_RESUME, createTime);
  if (!process) return Freeze::failed;
  return freezeOpenProcess(process.get(), identity);
}

Engine::Freeze Engine::freezeOpenProcess(HANDLE process, const JournalEntry& identity) {
  // Nothing is claimed once the last resort has begun.
  if (controlGateClosed()) {
    refusedByControlGate();
    return Freeze::failed;
  }
  // The identity was read off the open process just now, so another one recorded for its pid
  // belongs to a process that has ended. One being released by another thread is suspended anew
  // once that release is through.
  // Its intent says what its first thread counts before: a reader after an end tells from it
  // whether the suspension was made when no hold line says so.
  Handle first;
  bool reserved = startFrozen.reserve(identity, identity.createTime != 0, probeFirstThread(process, &first));
  if (!reserved && !startFrozen.contains(identity) && startFrozen.waitWhileReleased(identity, kReleaseSettleWaitMs)) {
    reserved = startFrozen.reserve(identity, identity.createTime != 0, probeFirstThread(process, &first));
  }
  if (!reserved) {
    if (startFrozen.contains(identity)) return Freeze::held;
    SetLastError(ERROR_BUSY);  // being suspended or released by another thread right now
    return Freeze::failed;
  }
  // Listed before it is suspended, or not suspended: an end of the program at any moment leaves
  // nothing suspended that the journal does not name (engine_capture.cpp says what an intent never
  // confirmed does).
  flushJournal();
  DWORD error = 0;
  if (!startFrozen.listed(identity)) {
    error = journalErrorOrFault();
  } else if (Suspension suspension = Suspension::of(process, std::move(first)); !suspension) {
    error = GetLastError();
  } else {
    if (confirmFreeze(identity, std::move(suspension))) return Freeze::frozen;
    SetLastError(journalErrorOrFault());
    return Freeze::failed;
  }
  if (startFrozen.cancel(identity)) requestJournalWrite();  // the file still shows the intent
  SetLastError(error);
  return Freeze::failed;
}

bool Engine::confirmFreeze(const JournalEntry& identity, Suspension suspension) {
  startFrozen.confirm(identity, std::move(suspension));
  flushJournal();
  if (startFrozen.confirmed(identity)) return true;
  // The file does not say it was made: a release after an end of the program would leave it
  // suspended. Taken back at once, journaled as any release; once the gate is shut (no line can be
  // written, and the last resort takes back only what the file says) it is undone without a line.
  if (releaseProcess(identity.pid, identity.createTime) == JournalResume::stillSuspended && controlGateClosed()) {
    Suspension taken;
    if (startFrozen.claim(identity, &taken) == HeldSet::Claim::claimed) {
      taken.undo();
      startFrozen.withdraw(identity);
    }
  }
  return false;
}

DWORD Engine::journalErrorOrFault() const {
  const DWORD error = journal.lastWriteError();
  return error != 0 ? error : ERROR_WRITE_FAULT;
}

JournalResume Engine::releaseProcess(std::uint32_t pid, std::uint64_t createTime, bool dropWhenStillSuspended) {
  return releaseProcesses({JournalEntry{pid, createTime}}, dropWhenStillSuspended).front();
}

std::vector<JournalResume> Engine::releaseProcesses(const std::vector<JournalEntry>& identities,
                                                    bool dropWhenStillSuspended, std::vector<DWORD>* errorsOut) {
  // One the held set does not have, or that another thread releases: nothing of ours is left on it
  // for this caller to take back.
  std::vector<JournalResume> outcomes(identities.size(), JournalResume::resumed);
  std::vector<DWORD> own;
  std::vector<DWORD>& errors = errorsOut != nullptr ? *errorsOut : own;
  errors.assign(identities.size(), 0);
  std::vector<Suspension> taken(identities.size());
  std::vector<std::size_t> claimed;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    if (startFrozen.claim(identities[i], &taken[i]) == HeldSet::Claim::claimed) claimed.push_back(i);
  }
  if (claimed.empty()) {
    if (!identities.empty()) SetLastError(errors.front());
    return outcomes;
  }
  // Announced in one append before any is made, each with what its first thread counts: an end of
  // the program between a resume and its release line leaves a file from which the next reader
  // tells which were made (frozen_journal.h).
  for (std::size_t i : claimed) startFrozen.announceRelease(identities[i], probeBeforeRelease(identities[i], taken[i]));
  flushJournal();
  releaseStepReached(ReleaseStep::announced);
  // Each resume passes the gate on its own, without the journal lock: a new start's freeze waits for
  // none of them. One the shut gate refuses stays as it was, for the last resort.
  releaseInParallel(claimed.size(), [&](std::size_t k) {
    const std::size_t i = claimed[k];
    outcomes[i] = resumeSuspension(identities[i], taken[i]);
    errors[i] = GetLastError();
    releaseStepReached(ReleaseStep::resumed);
  });
  bool left = false;
  for (std::size_t i : claimed) {
    left = left || outcomes[i] == JournalResume::stillSuspended;
    startFrozen.settle(identities[i], outcomes[i], std::move(taken[i]), dropWhenStillSuspended);
  }
  flushJournal();
  releaseStepReached(ReleaseStep::written);
  // The releasing line of one still suspended goes with the next rewrite.
  if (left) requestJournalWrite();
  SetLastError(errors.front());
  return outcomes;
}

bool Engine::flushJournal() {
  return journal.appendTaken([this] { return startFrozen.takeLines(); },
                             [this](const QueuedLines& lines) { startFrozen.markListed(lines); });
}

void Engine::runRowWork(RowWork& work, const RowLookup& rowOf) {
  // A listed row is changed through an edit of the list; a test's row outside it comes from rowOf.
  auto find = [&](std::uint64_t id, ActivityRows::Edit& listed) -> ProcessRow* {
    if (rowOf) return rowOf(id);
    listed = rows.edit(id);
    return listed ? &*listed : nullptr;
  };
  // Resumes alone (a release of many rows) run in parallel first, each through the held set as
  // one at a time would; their outcomes are applied in order below.
  struct Resumed {
    JournalResume outcome = JournalResume::stillSuspended;
    DWORD error = 0;
  };
  std::vector<Resumed> resumed;
  const bool resumesOnly = std::none_of(work.calls.begin(), work.calls.end(), [](const RowWork::ProcessCall& call) {
    return call.call == RowWork::Call::suspend;
  });
  if (resumesOnly && work.calls.size() > 1) {
    std::vector<JournalEntry> identities;
    identities.reserve(work.calls.size());
    for (const RowWork::ProcessCall& call : work.calls) identities.push_back({call.pid, call.started});
    std::vector<DWORD> errors;
    const std::vector<JournalResume> outcomes = releaseProcesses(identities, false, &errors);
    resumed.resize(work.calls.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) resumed[i] = Resumed{outcomes[i], errors[i]};
  }
  for (std::size_t index = 0; index < work.calls.size(); ++index) {
    const RowWork::ProcessCall& call = work.calls[index];
    if (call.call == RowWork::Call::suspend) {
      const bool worked = freezeProcess(call.pid, call.started) != Freeze::failed;
      const DWORD code = GetLastError();
      const bool ended = !worked && processEnded(call.pid, call.started);
      std::lock_guard<std::mutex> lock(rowsMutex);
      ActivityRows::Edit listed;
      ProcessRow* row = find(call.rowId, listed);
      if (row == nullptr || row->exited || !row->frozen) continue;  // ended or answered meanwhile
      if (worked) {
        if (!call.done.text.empty()) work.lines.push_back(call.done);
        if (!call.announce) continue;
        statusRecord.holds += 1;
        work.log(Level::Action, call.tag + L" suspended: " + call.reason);
        if (onAlert) onAlert(*row);
        continue;
      }
      row->frozen = false;
      row->keptByUser = false;
      row->awaitingVirusTotal = false;
      if (row->status == ProcessStatus::Suspended) {
        // A hold that failed leaves the status it found; one still being decided shows as checked.
        row->status = call.before == ProcessStatus::Analyzing ? ProcessStatus::Flagged : call.before;
      }
      if (ended) {
        markExited(*row);
        row->status = ProcessStatus::Exited;
        row->reason = L"Ran before it could be held";
        work.log(Level::Warning, call.tag + L" ran and ended before it could be held (" + call.reason + L")");
        continue;
      }
      const std::wstring text = L"Could not be suspended (error " + std::to_wstring(code) + L"): " + call.reason;
      // A repeated failure for the same reason is logged once.
      if (row->reason != text) {
        work.log(Level::Warning, call.tag + L" could not be suspended, Windows error " + std::to_wstring(code) + L" (" +
                                     call.reason + L"): it runs");
      }
      row->reason = text;
    } else {
      const JournalResume outcome =
          resumed.empty() ? releaseProcess(call.pid, call.started) : resumed[index].outcome;
      const DWORD code = resumed.empty() ? GetLastError() : resumed[index].error;
      if (outcome == JournalResume::resumed) {
        if (!call.done.text.empty()) work.lines.push_back(call.done);
        continue;
      }
      std::lock_guard<std::mutex> lock(rowsMutex);
      ActivityRows::Edit listed;
      ProcessRow* row = find(call.rowId, listed);
      if (row == nullptr || row->exited) continue;
      if (outcome == JournalResume::gone) {
        markExited(*row);
        row->status = ProcessStatus::Exited;
        continue;
      }
      // Still suspended and in the held set (and so in the journal): a later answer, the tick, the
      // engine's end or --release tries again.
      row->frozen = true;
      if (call.retryFrom >= 0) row->seenAtMs = call.retryFrom;
      if (call.undoOnFailure) {
        row->status = call.undoStatus;
        row->reason = call.undoReason;
        row->awaitingVirusTotal = call.undoAwaiting;
      }
      work.log(Level::Warning, call.tag + L" could not be resumed, Windows error " + std::to_wstring(code));
    }
  }
  if (!work.calls.empty()) flushJournal();
  for (const RowWork::Line& line : work.lines) Log::instance().write(line.level, line.text);
  work.calls.clear();
  work.lines.clear();
}

bool Engine::suspendRow(ProcessRow& row, const std::wstring& reason, RowWork& work) {
  if (row.exited) return false;
  if (row.frozen) return true;

  // Suspending a core Windows process (or our own) can hang the whole machine: never done.
  if (isProtectedPid(row.pid, toLower(row.path))) {
    const std::wstring text = L"Not suspended (protected Windows process): " + reason;
    if (row.reason != text) {
      work.log(Level::Warning,
               processTag(row) + L" is a protected Windows process and is not suspended (" + reason + L"): it runs");
      row.reason = text;
    }
    return false;
  }
  // Held already (frozen at its start): the one suspension of ours stands.
  row.frozen = true;
  if (isFrozen(row.pid, row.started)) return true;
  RowWork::ProcessCall& call = queueCall(work, RowWork::Call::suspend, row);
  call.reason = reason;
  call.before = row.status;
  return true;
}

bool Engine::hold(ProcessRow& row, const std::wstring& reason, RowWork& work) {
  const std::size_t callsBefore = work.calls.size();
  const ProcessStatus old = row.status;
  if (!suspendRow(row, reason, work)) return false;
  row.status = ProcessStatus::Suspended;
  row.reason = reason;
  if (old == ProcessStatus::Suspended) return true;
  if (work.calls.size() > callsBefore) {
    // Counted, logged and announced once the suspension has worked.
    work.calls.back().announce = true;
    return true;
  }
  statusRecord.holds += 1;
  work.log(Level::Action, processTag(row) + L" suspended: " + reason);
  if (onAlert) onAlert(row);
  return true;
}

void Engine::resumeRow(ProcessRow& row, RowWork& work) {
  row.keptByUser = false;
  row.awaitingVirusTotal = false;
  if (!row.frozen) return;
  row.frozen = false;
  queueCall(work, RowWork::Call::resume, row);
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

void Engine::releaseItem(const CheckItem& item) { releaseItems({item}); }

void Engine::releaseItems(const std::vector<CheckItem>& items) {
  std::vector<const CheckItem*> frozen;
  std::vector<JournalEntry> identities;
  for (const CheckItem& item : items) {
    if (!item.frozen) continue;
    frozen.push_back(&item);
    identities.push_back({item.pid, item.createTime});
  }
  if (frozen.empty()) return;
  // The system calls run before the rows lock is taken. One that stays suspended leaves the held
  // set for `unreleasable` below.
  const std::vector<JournalResume> outcomes = releaseProcesses(identities, true);
  bool kept = false;
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    if (outcomes[i] != JournalResume::stillSuspended) continue;
    const CheckItem& item = *frozen[i];
    {
      std::lock_guard<std::mutex> lock(rowsMutex);
      // Forgetting it would leave it suspended with nobody to resume it: keep it listed, as one
      // more suspension of ours. Without a creation time nothing later could safely resume it by
      // its pid, so nothing is kept.
      if (item.createTime != 0) unreleasable.push_back(identities[i]);
    }
    logError(processTag(fileNameOf(item.image), item.pid) +
             L" could not be resumed: it stays listed in frozen.journal for a later release");
    kept = true;
  }
  if (kept) requestJournalWrite();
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
