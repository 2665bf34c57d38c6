// File verdicts, the decision for a program file that cannot be read, the VirusTotal stage that
// applies an answer to a row, and the bodies of the lookup queue's owner callbacks.
#include "engine/engine.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

constexpr std::size_t kNotedVolumesLimit = 64;
constexpr std::size_t kHeldFirstRunsLimit = 4096;

// Guards notedVolumes. Both live at file level, so engines in the same process share one list of
// reported roots.
std::mutex notedVolumesMutex;
std::vector<std::wstring> notedVolumes;  // roots already reported, at most kNotedVolumesLimit

const wchar_t kUnreadableHeld[] = L"The program file could not be read (Allow once or Terminate; Trust needs a readable file)";

}  // namespace

// Cuts a path key down to the root that names its volume: \\server\share\dir\a.exe gives
// \\server\share\, and c:\dir\a.exe gives c:\. A network key without a complete share part comes
// back whole.
std::wstring Engine::volumeRootOf(const std::wstring& pathKey) {
  if (pathKey.size() > 2 && pathKey.compare(0, 2, L"\\\\") == 0) {
    // \\server\share\: the share is the unit a cache could rely on.
    const std::size_t serverEnd = pathKey.find(L'\\', 2);
    if (serverEnd == std::wstring::npos) return pathKey;
    const std::size_t shareEnd = pathKey.find(L'\\', serverEnd + 1);
    if (shareEnd == std::wstring::npos) return pathKey;
    return pathKey.substr(0, shareEnd + 1);
  }
  return pathKey.substr(0, 3);
}

// Logs once per root. After 64 different roots nothing more is reported, which bounds both the
// list and the log.
void Engine::noteVolumeWithoutJournal(const std::wstring& pathKey) {
  const std::wstring root = volumeRootOf(pathKey);
  {
    std::lock_guard<std::mutex> lock(notedVolumesMutex);
    if (notedVolumes.size() >= kNotedVolumesLimit) return;
    for (const std::wstring& noted : notedVolumes) {
      if (noted == root) return;
    }
    notedVolumes.push_back(root);
  }
  // Logged after the lock is released, so other threads checking a root do not wait for the log.
  logInfo(L"Programs on " + root +
          L" are checked in full at every start: the volume keeps no change journal the cache could rely on");
}

FileVerdict Engine::fileVerdictOf(const std::wstring& path, const std::wstring& pathKey) {
  FileVerdict verdict =
      seams.classify ? seams.classify(path, pathKey) : rules.classifyFile(path, pathKey, &checksGoOn);
  // The journal flag is judged only when the file could be hashed; a failed read says nothing
  // about the volume.
  if (verdict.hashes.valid && !verdict.fileId.usnValid) noteVolumeWithoutJournal(pathKey);
  return verdict;
}

// Decides a start without a hash or signature. The first match wins: trusted tree, suspend list,
// signed parent, training mode, then a hold for a frozen new start, else a flagged row. The facts
// these tests need are gathered before changeRows, so its callback mostly picks a branch.
void Engine::decideUnreadable(CheckItem& item, const std::wstring& rootName, const std::wstring& rootSha256) {
  const std::shared_ptr<const Settings> settings = config.current();
  ProcessRow row = rowOfItem(item);
  row.parentPath = parentPathOf(item);
  row.parentName = parentNameOf(item, row.parentPath);
  row.signature.status = SignatureStatus::Error;

  const bool alreadyRunning = item.source == CaptureSource::alreadyRunning;
  // Set when this start is an autostart entry's noted first run. A mark overrules both the signed
  // parent and the never-hold paths below; the suspend list and training mode do not depend on it.
  std::optional<AutostartFirstRun> mark;
  if (rootName.empty() && !alreadyRunning && !settings->trainingMode) {
    mark = noteAutostartProgramStart(item.pathKey, std::wstring(), item.pid);
  }
  const std::wstring signedParentName = signedParentOf(item, row.parentPath, rootName, *settings);
  // The hash is unknown, so the suspend list can only be matched by path.
  const bool suspendListed = onSuspendList(item.pathKey, std::nullopt);
  const bool neverHold = Settings::isNeverHoldPath(*settings, item.pathKey);
  // A process that has already ended still counts as a handled start, but gets no row and is
  // dropped from the frozen set.
  const bool ended = processEnded(item.pid, item.createTime);

  changeRows([&](RowWork& work) {
    ++statusRecord.startsHandled;
    if (ended) {
      forgetFrozen(item.pid, item.createTime);
    } else {
      row.id = nextRowId++;
      // Both must agree: the item was frozen at capture, and this same process, matched by pid and
      // creation time, is still in the frozen set.
      row.frozen = item.frozen && isFrozen(item.pid, item.createTime);
      if (!rootName.empty()) {
        resumeRow(row, work);
        row.status = ProcessStatus::Allowed;
        row.allowedBy = rootName;
        row.reason = L"Allowed by " + rootName + L" (trusted tree)";
        // The hash is passed empty because the file could not be read; the tree's own hash ties
        // the entry to its root.
        rememberAllowedProgram(row.path, std::wstring(), rootName, rootSha256);
      } else if (suspendListed) {
        hold(row, L"Suspend list", work);
      } else if (!mark && !signedParentName.empty()) {
        resumeRow(row, work);
        row.status = ProcessStatus::Allowed;
        row.allowedBy = signedParentName;
        row.reason = L"Allowed by " + signedParentName + L" (signed parent)";
        rememberAllowedProgram(row.path, std::wstring(), signedParentName, std::wstring());
      } else if (settings->trainingMode) {
        resumeRow(row, work);
        row.status = ProcessStatus::Allowed;
        row.reason = L"Training mode (not added to the trust list: the file could not be read)";
      } else if (!alreadyRunning && item.frozen) {
        if (!mark && neverHold) {
          resumeRow(row, work);
          row.status = ProcessStatus::Flagged;
          row.reason = L"The program file could not be read";
          addNeverHoldNote(row);
        } else if (hold(row, kUnreadableHeld, work) && mark) {
          // Needs the row id assigned above, and runs only when hold reports success.
          noteHeldFirstRun(row.id, mark->entryKey);
        }
      } else {
        row.status = ProcessStatus::Flagged;
        row.reason = alreadyRunning ? L"Already running \u00b7 the program file could not be read" : kUnreadableHeld;
      }
      // No row is listed as still Analyzing, whichever branch ran.
      if (row.status == ProcessStatus::Analyzing) row.status = ProcessStatus::Flagged;
      if (row.exited && (row.status == ProcessStatus::Flagged || row.status == ProcessStatus::Allowed)) {
        row.status = ProcessStatus::Exited;
      }
      addRow(row);
      autoCleanActivity();
    }
  });

  const std::wstring tag = L"[" + item.image + L"]";
  if (ended) {
    logError(tag + L" could not be read (the process has ended)");
  } else if (row.status == ProcessStatus::Suspended) {
    logError(tag + L" could not be read");
  } else {
    logError(tag + L" could not be read: " + row.reason);
  }
  requestJournalWrite();
  notifyChanged();
}

// Applies the answer already stored in row.virusTotal. Two kinds of row get past the first checks:
// those held while waiting for an answer, and flagged ones that may now be held.
void Engine::awaitVirusTotal(ProcessRow& row, RowWork& work) {
  const bool heldForAnswer = row.awaitingVirusTotal && row.status == ProcessStatus::Suspended && !row.keptByUser &&
                             !row.exited;
  // Rows that the user or another rule decided are left alone.
  if (!heldForAnswer && row.status != ProcessStatus::Flagged) return;
  if (row.alreadyRunning) return;
  // A suspend rule added during the wait takes over the hold. Clearing the waiting flag makes
  // later answers return early instead of releasing the process.
  if (heldForAnswer && rules.find(row.sha256) == ListKind::Suspend) {
    row.awaitingVirusTotal = false;
    row.reason = L"Suspend list";
    return;
  }

  const std::shared_ptr<const Settings> settings = config.current();
  const bool keySet = !settings->virusTotalKey.empty();
  const VirusTotalResult& answer = row.virusTotal;
  // A limit of 0 turns this rule off. With a limit of 3, a report with 2 malicious results does
  // not count as detected, and being found it also escapes the unknown rule, so the row is
  // resumed.
  const bool detected = keySet && settings->detections > 0 && answer.kind == VirusTotalResult::found &&
                        answer.malicious >= settings->detections;
  const bool unknownRule = keySet && settings->unknown && answer.kind != VirusTotalResult::found;
  // Never-hold paths are spared only from the unknown rule; enough detections still hold a program
  // there.
  const bool inNeverHold = unknownRule && Settings::isNeverHoldPath(*settings, pathKey(row.path));
  const bool unknownHolds = unknownRule && !inNeverHold;
  const bool sizeExempt = (detected && settings->sizeLimitCovers(kSizeRuleDetections, row.size)) ||
                          (unknownHolds && settings->sizeLimitCovers(kSizeRuleUnknown, row.size));

  std::wstring text;
  if (detected) {
    text = std::to_wstring(answer.malicious) + L" antivirus detections";
  } else if (answer.kind == VirusTotalResult::notFound) {
    text = L"Unknown to VirusTotal";
  } else {
    text = L"No VirusTotal answer yet";
  }

  if ((detected || unknownHolds) && !sizeExempt) {
    if (heldForAnswer) {
      // Repeated answers with the same outcome neither log again nor touch the reason.
      if (row.reason != text) {
        work.log(Level::Action, processTag(row) + L" stays suspended: " + text);
        row.reason = text;
      }
    } else {
      hold(row, text, work);
    }
    // A row held because the answer was missing or unknown stays open to a later answer; a row
    // held for detections is final.
    row.awaitingVirusTotal = !detected && row.status == ProcessStatus::Suspended;
    return;
  }

  // Comparing the count afterwards shows whether resumeRow queued a process call for this row.
  const std::size_t callsBefore = work.calls.size();
  // Kept because the reason is rewritten below, and a failed resume has to restore it.
  const std::wstring heldReason = row.reason;
  resumeRow(row, work);
  if (heldForAnswer && !row.exited) {
    row.status = ProcessStatus::Flagged;
    row.reason = signatureStatusName(row.signature.status);
    if (!row.droppedBy.empty()) row.reason += L" \u00b7 dropped by " + row.droppedBy;
    const std::wstring released = processTag(row) + L" released: VirusTotal answered (" + answer.text() + L")";
    if (work.calls.size() > callsBefore) {
      // A resume that fails leaves it held for the next answer, which tries again.
      RowWork::ProcessCall& call = work.calls.back();
      // The success message travels with the call; it is logged directly only when no call was
      // queued.
      call.done = {Level::Success, released};
      call.undoOnFailure = true;
      call.undoStatus = ProcessStatus::Suspended;
      call.undoReason = heldReason;
      call.undoAwaiting = true;
    } else {
      work.log(Level::Success, released);
    }
  }
  // Notes come after the reason is rebuilt, which would otherwise overwrite them.
  if (inNeverHold) addNeverHoldNote(row);
  if (sizeExempt) addSizeLimitNote(row, *settings);
}

void Engine::queueVtLookup(const std::wstring& sha256) {
  if (vtQueue && !sha256.empty()) vtQueue->queueLookup(sha256);
}

bool Engine::cachedVtResult(const std::wstring& sha256, VirusTotalResult& result) {
  return vtQueue && !sha256.empty() && vtQueue->cachedResult(sha256, result);
}

// Stores a result in the process and autostart rows with this hash. A non-final result fills only
// rows still pending or queued; a final one replaces what is there. Returns the autostart kinds
// touched as bits, so kind 3 gives 8, the form vtRescanAutostart takes.
std::uint32_t Engine::applyVtResult(const std::wstring& sha256, const VirusTotalResult& result, bool final) {
  // An empty hash would match the rows whose files could not be hashed.
  if (stopping.load() || sha256.empty()) return 0;
  auto takes = [&](const VirusTotalResult& current) {
    return final || current.kind == VirusTotalResult::pending || current.kind == VirusTotalResult::queued;
  };
  std::uint32_t kindMask = 0;
  changeRows([&](RowWork& work) {
    rows.changeWhere([&](const ProcessRow& row) { return row.sha256 == sha256 && takes(row.virusTotal); },
                     [&](ProcessRow& row) {
                       // Must be set before awaitVirusTotal, which reads the answer from the row.
                       row.virusTotal = result;
                       awaitVirusTotal(row, work);
                     });
    for (AutorunRow& row : autorunRowList) {
      if (row.sha256 != sha256 || !takes(row.virusTotal)) continue;
      row.virusTotal = result;
      const auto kind = static_cast<std::uint32_t>(row.kind);
      const bool backupRow = row.deleted || (row.flags & AutorunRowFlag::backup) != 0;
      // Deleted and backup rows take the result but request no rescan. The bound keeps the shift
      // within 32 bits.
      if (!backupRow && kind < 32) kindMask |= 1u << kind;
    }
  });
  return kindMask;
}

void Engine::vtRescanAutostart(std::uint32_t kindMask) {
  if (autostartMonitor) autostartMonitor->requestScan(kindMask, 0);
}

void Engine::vtRowsChanged() {
  // An answer can hold or release processes, so the journal is written before listeners are told.
  writeFreezeJournal();
  notifyChanged();
}

void Engine::vtQuotaChanged() { notifyChanged(); }

void Engine::noteHeldFirstRun(std::uint64_t rowId, const std::wstring& entryKey) {
  heldFirstRuns[rowId] = entryKey;
  // Past 4096 entries the whole map is emptied, the newest entry included, to bound its size.
  if (heldFirstRuns.size() > kHeldFirstRunsLimit) heldFirstRuns.clear();
}

}  // namespace corvantis
