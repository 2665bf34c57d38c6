// The decision on one checked start: which file the process really runs, the block list, trusted
// trees and ignored parents, the quick release of known programs, and for everything else a row
// whose status a fixed chain of tests gives. Also the risky-folder list the "Runs from" reason uses.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "autostart/autorun_row.h"
#include "autostart/registry.h"
#include "core/file_identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/archive.h"
#include "engine/folder_policy.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

constexpr int kReadableWaits = 3;
constexpr DWORD kReadableWaitMs = 50;
constexpr int kRenamePasses = 3;

}  // namespace

const std::wstring& Engine::ownProgramKey() {
  static const std::wstring key = [] {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::wstring();
    buffer.resize(length);
    return pathKey(buffer);
  }();
  return key;
}

std::wstring Engine::processTag(const std::wstring& name, std::uint32_t pid) {
  return L"[" + name + L":" + std::to_wstring(pid) + L"]";
}

std::wstring Engine::processTag(const ProcessRow& row) { return processTag(row.name, row.pid); }

std::wstring Engine::parentPathOf(const CheckItem& item) {
  // The start path verified its parent path while the parent ran. Looked up now by the id alone,
  // the path counts only while the id still names a process no younger than the child: a later
  // process under a reused id must not lend its program (signed, trusted) to the child.
  if (!item.parentPath.empty()) return item.parentPath;
  return verifiedParentImage(item.parentPid, item.createTime);
}

std::wstring Engine::parentNameOf(const CheckItem& item, const std::wstring& parentPath) {
  if (!parentPath.empty()) return fileNameOf(parentPath);
  // Only the fixed ids of the system name their process without a check of its identity.
  return item.parentPid > 0 && item.parentPid <= 4 ? processName(item.parentPid) : std::wstring();
}

ProcessRow Engine::rowOfItem(const CheckItem& item) {
  ProcessRow row;
  row.pid = item.pid;
  row.parentPid = item.parentPid;
  row.creatorPid = item.creatorPid;
  row.started = item.createTime;
  row.path = item.image;
  row.name = fileNameOf(item.image);
  row.timeText = nowTimeOfDayText();
  row.frozen = item.frozen;
  row.capturedBy = item.source;
  row.detectionMs = item.latencyMs;
  row.freezeMs = item.freezeMs;
  row.seenAtMs = item.seenAt;
  row.caught = fileTimeNow();
  row.alreadyRunning = item.source == CaptureSource::alreadyRunning;
  row.session = item.session;
  row.userSid = item.userSid;
  return row;
}

std::wstring Engine::signedParentOf(const CheckItem& item, const std::wstring& parentPath, const std::wstring& rootName,
                                    const Settings& settings) {
  if (!settings.signedChildren || !rootName.empty()) return std::wstring();
  if (!parentIsCreator(item.parentPid, item.creatorPid)) return std::wstring();
  if (!item.signedParentName.empty()) return item.signedParentName;
  if (item.parentPid <= 4 || parentPath.empty()) return std::wstring();
  const FileVerdict parent = fileVerdictOf(parentPath, pathKey(parentPath));
  if (parent.hashes.valid && parent.signature.status == SignatureStatus::Signed && !settings.isSignedSkip(parentPath)) {
    return fileNameOf(parentPath);
  }
  return std::wstring();
}

void Engine::followRenamedImage(CheckItem& item, FileVerdict& verdict) {
  for (int pass = 0; pass < kRenamePasses; ++pass) {
    if (!processRunning(item.pid, item.createTime)) return;
    const std::wstring current = processImagePath(item.pid);
    const std::wstring key = current.empty() ? std::wstring() : pathKey(current);
    if (key.empty() || key == item.pathKey) return;
    if (verdict.hashes.valid) {
      // The same file under another spelling of its path needs no second look.
      const FileId id = fileIdAtPath(current);
      if (!verdict.fileId.idValid || !id.idValid || FileId::sameFile(verdict.fileId, id)) return;
    }
    logError(L"[" + item.image + L"] is not the file process " + std::to_wstring(item.pid) +
             L" runs (renamed while starting): checking " + current);
    item.image = current;
    item.pathKey = key;
    verdict = fileVerdictOf(current, key);
  }
}

void Engine::recordBlockRow(const CheckItem& item, const FileVerdict& verdict, bool killed) {
  ProcessRow row = rowOfItem(item);
  fillVerdict(row, verdict);
  row.parentPath = item.parentPath;
  row.parentName = parentNameOf(item, row.parentPath);
  row.detectionMs = -1;
  row.alreadyRunning = false;
  row.frozen = false;
  row.freezeMs = -1;
  row.status = killed ? ProcessStatus::Terminated : ProcessStatus::Flagged;
  row.exited = killed;
  row.reason = L"Block list";
  changeRows([&](RowWork& work) {
    row.id = nextRowId++;
    ++statusRecord.startsHandled;
    if (killed) {
      forgetFrozen(item.pid, item.createTime);
    } else {
      row.frozen = item.frozen && isFrozen(item.pid, item.createTime);
      row.freezeMs = item.freezeMs;
      hold(row, L"Block list: could not be ended", work);
    }
    addRow(row);
    autoCleanActivity();
  });
  if (killed) {
    logAtLevel3(processTag(row) + L" killed: on the block list");
  } else {
    logError(processTag(row) + L" is on the block list but Windows would not end it");
  }
  requestJournalWrite();
  notifyChanged();
}

void Engine::fillVerdict(ProcessRow& row, const FileVerdict& verdict) {
  row.sha256 = verdict.hashes.sha256;
  row.md5 = verdict.hashes.md5;
  row.size = verdict.hashes.size;
  row.signature = verdict.signature;
}

bool Engine::followParentRules(const CheckItem& item, const FileVerdict& verdict, std::wstring& rootName,
                               std::wstring& rootSha) {
  std::optional<FileVerdict> parentVerdict;  // taken once, for the tree and the ignore rules
  auto parentFacts = [&]() -> const FileVerdict& {
    if (!parentVerdict) parentVerdict = fileVerdictOf(item.parentPath, pathKey(item.parentPath));
    return *parentVerdict;
  };

  // Trusted tree.
  rootName = item.treeRootName;
  rootSha = item.treeRootSha256;
  // Without the child's creation time nothing shows that the member under the parent's id is
  // older than the child.
  if (rootName.empty() && item.parentPid > 4 && item.createTime != 0) {
    if (std::optional<TreeMember> entry = trustedTreeEntry(item.parentPid, item.createTime)) {
      rootSha = entry->rootSha256;
      rootName = entry->rootName;
    }
  }
  if (rootName.empty() && !item.parentPath.empty() && rules.hasTrustedTrees()) {
    const FileVerdict& parent = parentFacts();
    if (parent.hashes.valid && rules.isTrustedTree(parent.hashes.sha256)) {
      rootName = fileNameOf(item.parentPath);
      rootSha = parent.hashes.sha256;
    }
  }
  bool member = false;
  if (!rootName.empty()) {
    addTreeMember(item.pid, item.createTime, rootSha, rootName);
    member = true;
  } else if (verdict.hashes.valid && rules.isTrustedTree(verdict.hashes.sha256)) {
    // The program is itself a tree root: its children go free.
    addTreeMember(item.pid, item.createTime, verdict.hashes.sha256, fileNameOf(item.image));
    member = true;
  }

  // Ignore rules of the parent.
  bool ignored = item.ignoredByParent;
  bool tree = item.ignoredTree;
  if (!ignored) {
    if (item.parentPid > 4 && inIgnoreTree(item.parentPid, item.createTime)) {
      ignored = tree = true;
    } else if (!item.parentPath.empty() && rules.hasIgnoreRules()) {
      const FileVerdict& parent = parentFacts();
      const int scope = parent.hashes.valid ? rules.ignoreScope(parent.hashes.sha256) : 0;
      ignored = scope != 0;
      tree = scope == 2;
    }
  }
  if (tree) {
    std::lock_guard<std::mutex> lock(treeMutex);
    ignoreTreeMembers[item.pid] = item.createTime;
  }
  if (member || tree) forgetEndedTreeMember(item.pid, item.createTime);
  return ignored;
}

void Engine::decide(CheckItem& item) {
  // The cached facts the start path found to hold for this process a moment ago need no second
  // look at the file (a classifier a test gives is always asked).
  std::optional<FileVerdict> found;
  if (!seams.classify && item.factsHeldFor.usnValid) found = rules.findVerdict(item.pathKey, item.factsHeldFor);
  FileVerdict verdict = found ? *found : fileVerdictOf(item.image, item.pathKey);
  const std::wstring judgedKey = item.pathKey;
  if (!verdict.hashes.valid && !checksGoOn.load()) {
    // The stop cut the hash short: no verdict, and its process must not wait for one.
    releaseItem(item);
    return;
  }
  followRenamedImage(item, verdict);
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    ++statusRecord.checks;
  }

  // A file still being written or scanned may open a moment later.
  for (int wait = 0; wait < kReadableWaits; ++wait) {
    if (verdict.hashes.valid || item.killed || !processRunning(item.pid, item.createTime)) break;
    Sleep(kReadableWaitMs);
    verdict = fileVerdictOf(item.image, item.pathKey);
  }

  // Only the file the process runs may be judged: another one at its path counts as unreadable.
  // (This program's own path is let go on its path alone, as before.)
  const bool headersCompared = found && item.pathKey == judgedKey;
  if (verdict.hashes.valid && !item.killed && item.pathKey != ownProgramKey() && !headersCompared &&
      programFiles.runsAnother(processImageHeaders(item.pid, item.createTime), item.image, item.pathKey,
                               verdict.fileId)) {
    logError(L"[" + fileNameOf(item.image) + L"] is not the file process " + std::to_wstring(item.pid) +
             L" was started from (replaced at " + item.image + L"): it is judged as a file that cannot be read");
    verdict = FileVerdict();
  }

  // Block list.
  if (item.killed) {
    recordBlockRow(item, verdict, true);
    return;
  }
  if (rules.hasBlockPaths() && rules.isBlocked(verdict.hashes.sha256, item.pathKey) &&
      !isProtectedPid(item.pid, item.pathKey)) {
    const bool killed =
        terminateProcess(item.pid, false, item.createTime) || processEnded(item.pid, item.createTime);
    recordBlockRow(item, verdict, killed);
    return;
  }

  std::wstring rootName;
  std::wstring rootSha;
  if (followParentRules(item, verdict, rootName, rootSha)) {
    // An ignored child goes without a row and without a line.
    releaseItem(item);
    {
      std::lock_guard<std::mutex> lock(rowsMutex);
      ++statusRecord.startsHandled;
    }
    requestJournalWrite();
    notifyChanged();
    return;
  }

  if (!verdict.hashes.valid) {
    decideUnreadable(item, rootName, rootSha);
    return;
  }

  // Lists and the quick release.
  const std::wstring& sha256 = verdict.hashes.sha256;
  const std::optional<ListKind> kind = rules.find(sha256);
  const bool sessionAllowed = kind != ListKind::Ignore && rules.isAllowedForSession(sha256);
  const bool listed = kind == ListKind::Ignore || sessionAllowed;
  const bool isSigned = verdict.signature.status == SignatureStatus::Signed;
  const bool self = !item.pathKey.empty() && item.pathKey == ownProgramKey();
  const bool alreadyRunning = item.source == CaptureSource::alreadyRunning;
  const std::shared_ptr<const Settings> settings = config.current();

  std::optional<AutostartFirstRun> mark;
  if (!self && !listed && !alreadyRunning && kind != ListKind::Trust && rootName.empty() && !settings->trainingMode) {
    mark = noteAutostartProgramStart(item.pathKey, sha256, item.pid);
  }
  if (!mark) {
    bool release = false;
    if (self || listed) {
      release = true;
      if (isSigned) rules.addKnownGood(sha256);
    } else if (isSigned && kind != ListKind::Suspend) {
      release = true;
      rules.addKnownGood(sha256);
    } else if (!kind && !isSigned && rules.isKnownGood(sha256)) {
      release = true;
    }
    if (release) {
      releaseItem(item);
      {
        std::lock_guard<std::mutex> lock(rowsMutex);
        ++statusRecord.startsHandled;
        if (isSigned) ++statusRecord.learnedKnownGood;
      }
      const std::wstring fileTag = L"[" + fileNameOf(item.image) + L"]";
      if (sessionAllowed) {
        logInfo(fileTag + L" allowed for this session (Allow on its card; Neutral or a restart ends it)");
      } else if (listed) {
        logInfo(fileTag + L" ignored by list");
      }
      requestJournalWrite();
      notifyChanged();
      return;
    }
  }

  // The row.
  ProcessRow row = rowOfItem(item);
  fillVerdict(row, verdict);
  row.parentPath = parentPathOf(item);
  row.parentName = parentNameOf(item, row.parentPath);
  if (row.parentName.empty()) row.parentName = alreadyRunning ? L"boot" : L"exited";
  if (!alreadyRunning && onRowPrepared) onRowPrepared(row);
  // The parent's file is read only when a signed parent can decide: the lists, a trusted tree and
  // a startup entry's first run come first. (Without a change journal it is hashed each time.)
  const bool parentMayDecide = kind != ListKind::Trust && kind != ListKind::Suspend && rootName.empty() && !mark;
  const std::wstring signedParentName =
      parentMayDecide ? signedParentOf(item, row.parentPath, rootName, *settings) : std::wstring();
  const bool neverHold = Settings::isNeverHoldPath(*settings, item.pathKey);
  const bool riskyFolder =
      settings->location && !settings->any && runsFromRiskyFolder(item.pathKey, item.userSid);
  // Released meanwhile (a stop, a time-out): it may have ended since. Asked before the rows lock.
  const bool releasedMeanwhile = item.frozen && !isFrozen(item.pid, item.createTime);
  const bool endedMeanwhile = releasedMeanwhile && processEnded(item.pid, item.createTime);

  bool vtStage = false;
  changeRows([&](RowWork& work) {
    row.id = nextRowId++;
    ++statusRecord.startsHandled;
    if (row.frozen && releasedMeanwhile) {
      row.frozen = false;
      row.exited = endedMeanwhile;
    }

    if (kind == ListKind::Trust) {
      resumeRow(row, work);
      row.status = ProcessStatus::Trusted;
      row.reason = L"Trust list";
      work.log(Level::Info, L"[" + row.name + L"] is in the trust list");
    } else if (!rootName.empty()) {
      resumeRow(row, work);
      row.status = ProcessStatus::Allowed;
      row.allowedBy = rootName;
      row.reason = L"Allowed by " + rootName + L" (trusted tree)";
      rememberAllowedProgram(row.path, row.sha256, rootName, rootSha);
      work.log(Level::Info, processTag(row) + L" allowed by " + rootName + L" (trusted tree)");
    } else if (kind == ListKind::Suspend) {
      hold(row, L"Suspend list", work);
    } else if (mark) {
      hold(row,
           L"First run of a new startup entry: " + mark->shownText + L" (" +
               autostart::tabName(static_cast<autostart::Kind>(mark->kind)) + L")",
           work);
      noteHeldFirstRun(row.id, mark->entryKey);
      vtStage = !isSigned;
    } else if (!signedParentName.empty()) {
      resumeRow(row, work);
      row.status = ProcessStatus::Allowed;
      row.allowedBy = signedParentName;
      row.reason = L"Allowed by " + signedParentName + L" (signed parent)";
      rememberAllowedProgram(row.path, row.sha256, signedParentName, std::wstring());
      work.log(Level::Info, processTag(row) + L" allowed by " + signedParentName + L" (signed parent)");
    } else if (settings->trainingMode) {
      resumeRow(row, work);
      row.status = ProcessStatus::Trusted;
      row.reason = L"Training mode";
    } else if (alreadyRunning) {
      row.status = ProcessStatus::Flagged;
      row.reason = L"Already running";
    } else {
      row.status = ProcessStatus::Flagged;
      ++statusRecord.unsignedFlagged;
      row.reason = signatureStatusName(row.signature.status);
      work.log(Level::Success, L"[" + row.path + L"] newly discovered (" + row.reason + L")");
      applyHoldReasons(row, item, *settings, neverHold, riskyFolder, work);
      vtStage = true;
    }

    // Closing the row. A hold that failed leaves the status at Analyzing.
    if (row.status == ProcessStatus::Analyzing) row.status = ProcessStatus::Flagged;
    if (row.exited) {
      if (row.status == ProcessStatus::Flagged || row.status == ProcessStatus::Allowed) row.status = ProcessStatus::Exited;
      if (row.reason.empty()) row.reason = L"Ended while it was checked";
    }
    // Asked under the rows lock: an answer that arrives later finds the row in the list.
    VirusTotalResult cached;
    if (cachedVtResult(row.sha256, cached)) {
      row.virusTotal = cached;
    } else if (settings->virusTotalKey.empty() || (mark && isSigned)) {
      row.virusTotal.kind = VirusTotalResult::none;
    } else {
      row.virusTotal.kind = VirusTotalResult::pending;
    }
    const bool pending = row.virusTotal.kind == VirusTotalResult::pending;
    if (vtStage && row.status != ProcessStatus::Suspended && !pending) awaitVirusTotal(row, work);
    const bool couldHold =
        (settings->detections > 0 && !settings->sizeLimitCovers(kSizeRuleDetections, row.size)) ||
        (settings->unknown && !neverHold && !settings->sizeLimitCovers(kSizeRuleUnknown, row.size));
    // When the answer could still hold it, a frozen program waits frozen for the lookup.
    if (vtStage && row.status != ProcessStatus::Suspended && pending && !couldHold) resumeRow(row, work);
    addRow(row);
    autoCleanActivity();
  });

  if (settings->trainingMode && kind != ListKind::Trust && kind != ListKind::Suspend && rootName.empty() &&
      signedParentName.empty()) {
    const std::wstring note = !row.parentPath.empty() ? row.parentPath : row.parentName;
    rules.add(ListKind::Trust, row.path, &verdict.hashes, note);
    logInfo(L"[" + row.name + L"] added to the trust list by training mode");
  }
  if (vtStage) {
    archive(row);
    if (!settings->virusTotalKey.empty()) queueVtLookup(row.sha256);
  }
  requestJournalWrite();
  notifyChanged();
}

void Engine::applyHoldReasons(ProcessRow& row, const CheckItem&, const Settings& settings, bool neverHold,
                              bool riskyFolder, RowWork& work) {
  bool neverHoldSpared = false;
  bool sizeSpared = false;
  // Whether a reason whose switch is `on` holds the program; notes what spared it otherwise.
  auto reasonHolds = [&](bool on, std::int32_t bit) {
    if (!on) return false;
    if (neverHold) {
      neverHoldSpared = true;
      return false;
    }
    if (settings.sizeLimitCovers(bit, row.size)) {
      sizeSpared = true;
      return false;
    }
    return true;
  };
  if (reasonHolds(settings.any, kSizeRuleAny)) {
    hold(row, L"Any unsigned image", work);
  } else if (reasonHolds(!settings.any && settings.location && riskyFolder, kSizeRuleLocation)) {
    hold(row, L"Runs from " + folderOf(row.path), work);
  } else if (reasonHolds(!settings.any && settings.dropped && !row.droppedBy.empty(), kSizeRuleDropped)) {
    hold(row, L"Dropped by " + row.droppedBy, work);
  }

  if (!row.droppedBy.empty()) {
    if (row.reason.find(L"Dropped by") == std::wstring::npos) row.reason += L" \u00b7 dropped by " + row.droppedBy;
    work.log(Level::Warning, L"[" + row.name + L"] was written by " + row.droppedBy + L" " +
                                 formatDuration(row.droppedMsBeforeRun) + L" before it ran");
  }
  if (neverHoldSpared && row.status != ProcessStatus::Suspended) addNeverHoldNote(row);
  if (sizeSpared && row.status != ProcessStatus::Suspended) addSizeLimitNote(row, settings);
}

std::optional<TreeMember> Engine::trustedTreeEntry(std::uint32_t pid, std::uint64_t notAfter) {
  // Read before the tree lock: it asks the system.
  const std::uint64_t current = processCreateTime(pid);
  std::lock_guard<std::mutex> lock(treeMutex);
  auto found = trustedTreeMembers.find(pid);
  if (found == trustedTreeMembers.end()) return std::nullopt;
  const TreeMember& entry = found->second;
  if (entry.started != 0 && current != 0 && current != entry.started) {
    // The id now names another process.
    trustedTreeMembers.erase(found);
    return std::nullopt;
  }
  if (notAfter != 0) {
    // Asked for a child born at notAfter: only a member known to be that same running process,
    // started no later than the child, is its parent.
    if (entry.started == 0 || current == 0 || entry.started > notAfter) return std::nullopt;
  }
  return entry;
}

bool Engine::runsFromRiskyFolder(const std::wstring& pathKey, const std::wstring& userSid) {
  fillRiskyFolderDefaults();
  // In the form the folders were taken in, made before the lock (it may ask for long names). A
  // path that has no such form is compared as it came: no folder's key reads like it.
  const std::wstring canonical = canonicalPathKey(pathKey);
  const std::wstring& key = canonical.empty() ? pathKey : canonical;
  const bool userAccount = isUserSid(userSid);
  {
    const auto holds = [&key](const std::vector<std::wstring>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&key](const std::wstring& folder) { return startsWithNoCase(key, folder); });
    };
    std::lock_guard<std::mutex> lock(riskyFolderMutex);
    if (holds(riskyFolders)) return true;
    // A user's share holds where that user's known folders point: the user chose it, so it speaks
    // for that user's programs alone.
    if (userAccount) {
      for (const auto& [user, share] : userRiskyFolders) {
        if (equalsNoCase(user, userSid) && holds(share)) return true;
      }
    }
  }
  const std::shared_ptr<const Settings> settings = config.current();
  for (const std::wstring& folder : riskyExtraFolders(*settings)) {
    if (folderPatternMatches(folder, key)) return true;
  }
  return false;
}

void Engine::fillRiskyFolderDefaults() {
  {
    std::lock_guard<std::mutex> lock(riskyFolderMutex);
    if (!riskyFolders.empty()) return;
  }
  readRiskyFolderDefaults(true);
}

void Engine::refreshRiskyFolderDefaults() { readRiskyFolderDefaults(false); }

void Engine::readRiskyFolderDefaults(bool onlyFirst) {
  std::shared_ptr<const ProfilesSeen> previous;
  {
    std::lock_guard<std::mutex> lock(riskyFolderMutex);
    previous = riskyProfilesSeen;
  }
  // Built outside the lock: it asks the system for folders and profiles, and notes the profiles'
  // times before what they hold, so that a profile or a cloud folder made while they are read is
  // read again. A profile that did not change since the previous read is not looked into.
  auto seen = std::make_shared<ProfilesSeen>();
  std::vector<std::wstring> defaults = riskyFolderDefaults(seen.get(), previous.get());
  std::unordered_set<std::wstring> keys(defaults.begin(), defaults.end());
  std::shared_ptr<const ProfilesSeen> before = std::move(seen);  // the one replaced ends after the lock
  std::lock_guard<std::mutex> lock(riskyFolderMutex);
  if (onlyFirst && !riskyFolders.empty()) return;
  riskyFolders.swap(defaults);
  riskyFolderKeys.swap(keys);
  riskyProfilesSeen.swap(before);
}

void Engine::followNewProfiles() {
  std::shared_ptr<const ProfilesSeen> seen;
  {
    std::lock_guard<std::mutex> lock(riskyFolderMutex);
    if (riskyFolders.empty()) return;  // the first check reads them
    seen = riskyProfilesSeen;
  }
  if (seen && !profilesChanged(*seen)) return;
  refreshRiskyFolderDefaults();
}

void Engine::addRiskyFolders(const std::wstring& userSid, const std::vector<std::wstring>& folders) {
  if (!isUserSid(userSid)) return;  // SYSTEM's or a service's folders would count for no program
  fillRiskyFolderDefaults();
  // The keys are made before the lock, which every check takes. Only the newest share's worth can
  // stay, so only those are made: from the last one back, each once.
  std::vector<std::wstring> keys;
  for (auto folder = folders.rbegin(); folder != folders.rend() && keys.size() < kRiskyFoldersPerUser; ++folder) {
    std::wstring key = canonicalFolderKey(*folder);
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::lock_guard<std::mutex> lock(riskyFolderMutex);
  std::vector<std::wstring>& share = userRiskyFolders[userSid];
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    if (riskyFolderKeys.contains(*key)) continue;  // a default counts already
    // A folder sent again is the user's still: it moves to the newest end.
    std::erase(share, *key);
    if (share.size() >= kRiskyFoldersPerUser) share.erase(share.begin());
    share.push_back(std::move(*key));
  }
  if (share.empty()) userRiskyFolders.erase(userSid);
}

void Engine::archive(const ProcessRow& row) {
  const std::shared_ptr<const Settings> settings = config.current();
  ProgramArchive target{programArchive, runStamp, protectArchiveFolders};
  archiveProgram(target, *settings, row);
}

}  // namespace corvantis
