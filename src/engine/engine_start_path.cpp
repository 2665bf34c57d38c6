// The triage step of the start path: right after the capture step froze a new process (see
// engine_capture.cpp), on the triage thread above the check workers, the decisions that cached
// facts allow: end it (block list by path), let it go at once (lists, known programs, parent
// rules, trusted trees, signed parent), or keep it frozen for the check on a worker. Only caches
// and cheap system facts are read here: file attributes and identity, the rule store's verdict
// cache and sets, the headers a process maps, a process's image path. A start its own cached facts
// let go is released before the parent and its trees are looked at. Also the end of a process.
#include "engine/engine.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {

Engine::ReleaseGuard::~ReleaseGuard() {
  if (!armed_) return;
  try {
    engine_.releaseItem(item_);
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

namespace {

// Parent ids 0 to 4 are the idle and system processes: no usable parent.
constexpr std::uint32_t kFirstUsablePid = 5;

bool readAttributes(const std::wstring& key, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return !key.empty() && GetFileAttributesExW(key.c_str(), GetFileExInfoStandard, &data) != 0;
}

// Some Suspend rule names this program by its path.
bool suspendRuleForPath(const RuleStore& rules, const std::wstring& key) {
  for (const Rule& rule : rules.listOfKind(ListKind::Suspend))
    if (pathKey(rule.path) == key) return true;
  return false;
}

void recordIgnoreMember(Engine& engine, std::uint32_t pid, std::uint64_t createTime) {
  std::lock_guard<std::mutex> lock(engine.treeMutex);
  engine.ignoreTreeMembers[pid] = createTime;
}

}  // namespace

// The end of a process: its rows become exited, and it leaves the held set and the tree maps.
void Engine::handleEnd(const ProcessEvent& event) {
  Engine& engine = *this;
  // With a creation time the event names its process exactly; without one, a recorded process
  // with that pid counts as this one only when it has really ended. That is asked of the system
  // before the rows lock is taken: the start path must not open processes under it.
  std::map<std::uint64_t, bool> endedAt;  // recorded creation time -> that process has ended
  if (event.createTime == 0) {
    std::vector<std::uint64_t> recorded;
    {
      std::lock_guard<std::mutex> rowsLock(engine.rowsMutex);
      for (const ActivityRows::Edit& row : engine.liveRowsOf(event.pid)) recorded.push_back(row->started);
      for (const JournalEntry& held : engine.startFrozen.entries()) {
        if (held.pid == event.pid) recorded.push_back(held.createTime);
      }
      for (const JournalEntry& entry : engine.unreleasable) {
        if (entry.pid == event.pid && entry.createTime != 0) recorded.push_back(entry.createTime);
      }
      std::lock_guard<std::mutex> treeLock(engine.treeMutex);
      auto ignored = engine.ignoreTreeMembers.find(event.pid);
      if (ignored != engine.ignoreTreeMembers.end()) recorded.push_back(ignored->second);
      auto member = engine.trustedTreeMembers.find(event.pid);
      if (member != engine.trustedTreeMembers.end()) recorded.push_back(member->second.started);
    }
    for (std::uint64_t createTime : recorded) {
      if (!endedAt.contains(createTime)) endedAt[createTime] = processEnded(event.pid, createTime);
    }
  }
  // A process recorded after the look above is not taken for this one.
  auto matches = [&event, &endedAt](std::uint64_t recorded) {
    if (event.createTime != 0) return recorded == event.createTime;
    auto found = endedAt.find(recorded);
    return found != endedAt.end() && found->second;
  };

  bool journalChanged = false;
  {
    std::lock_guard<std::mutex> rowsLock(engine.rowsMutex);
    const std::size_t heldBefore = engine.startFrozen.size();
    for (const ActivityRows::Edit& row : engine.liveRowsOf(event.pid)) {
      if (matches(row->started)) engine.markExited(*row);
    }
    // Asked again, the index forgets the rows just ended: it keeps running processes only, not
    // every pid that ever had a row.
    engine.liveRowsOf(event.pid);
    for (const JournalEntry& held : engine.startFrozen.entries()) {
      if (held.pid == event.pid && matches(held.createTime)) engine.startFrozen.forget(held);
    }
    // A process that could not be resumed and has now ended needs no release any more.
    const std::size_t leftoversBefore = engine.unreleasable.size();
    std::erase_if(engine.unreleasable, [&](const JournalEntry& entry) {
      return entry.pid == event.pid && entry.createTime != 0 && matches(entry.createTime);
    });
    journalChanged = engine.startFrozen.size() != heldBefore || engine.unreleasable.size() != leftoversBefore;

    std::lock_guard<std::mutex> treeLock(engine.treeMutex);
    auto ignored = engine.ignoreTreeMembers.find(event.pid);
    if (ignored != engine.ignoreTreeMembers.end() && matches(ignored->second)) engine.ignoreTreeMembers.erase(ignored);
    auto member = engine.trustedTreeMembers.find(event.pid);
    if (member != engine.trustedTreeMembers.end() && (member->second.started == 0 || matches(member->second.started)))
      engine.trustedTreeMembers.erase(member);
  }
  // No change callback here: the per-second tick notices the changed rows.
  if (journalChanged) {
    engine.revisionCount.fetch_add(1);
    engine.requestJournalWrite();
  }
}

std::string Engine::mappedHeadersOf(const CheckItem& item, const CapturedStart* captured) {
  if (captured != nullptr && captured->canRead && captured->process) return processImageHeaders(captured->process.get());
  return processImageHeaders(item.pid, item.createTime);
}

void Engine::triageStart(CheckItem item, const CapturedStart* captured) {
  Engine& engine = *this;
  const bool firstRound = item.source == CaptureSource::alreadyRunning;
  item.pathKey = pathKey(item.image);
  Engine::ReleaseGuard guard(engine, item);
  if (item.frozen) guard.arm();

  RuleStore& rules = engine.rules;
  const std::shared_ptr<const Settings> settingsSnapshot = engine.config.current();
  const Settings& settings = *settingsSnapshot;
  const bool ownProgram = item.pathKey == Engine::ownProgramKey();
  const bool protectedProcess = isProtectedPid(item.pid, item.pathKey);

  // Block list by path: end it before it runs.
  bool blockKillFailed = false;
  if (!ownProgram && !protectedProcess && rules.hasBlockPaths() && rules.isBlocked(std::wstring(), item.pathKey)) {
    item.killed = terminateProcess(item.pid, false, item.createTime);
    blockKillFailed = !item.killed;
    if (item.killed && item.frozen) {
      // Ended while frozen: it never ran, and there is nothing left to resume.
      guard.disarm();
      engine.forgetFrozen(item.pid, item.createTime);
      item.frozen = false;
      item.freezeMs = -1;
    }
  }

  bool candidate = !item.killed && !firstRound && settings.instantFreeze && !ownProgram && !protectedProcess;

  // Cached facts of the program file; an unreadable file keeps a candidate.
  std::optional<FileVerdict> verdict;
  if (candidate) {
    std::optional<std::uint64_t> size;
    if (rules.hasCachedVerdict(item.pathKey)) {
      // One open of the file tells whether the facts cached for it still hold.
      const FileId id = engine.programFiles.identify(item.image, item.pathKey);
      if (id.basicValid) size = static_cast<std::uint64_t>(id.size);
      verdict = rules.findVerdict(item.pathKey, id);
      // The facts cached for the path speak for the process only when it was created from the file
      // that lies there now; another file (renamed away and replaced) goes to the check.
      if (verdict && engine.programFiles.runsAnother(mappedHeadersOf(item, captured), item.image, item.pathKey, id))
        verdict.reset();
      if (verdict) item.factsHeldFor = id;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!size && readAttributes(item.pathKey, data)) size = fileSizeOf(data);
    if (size) {
      if (verdict) {
        const std::wstring& sha256 = verdict->hashes.sha256;
        const std::optional<ListKind> list = rules.find(sha256);
        if (rules.isKnownGood(sha256) || rules.isAllowedForSession(sha256) || (list && *list != ListKind::Suspend))
          candidate = false;
      }
      if (candidate) {
        if (settings.exceedsHoldSize(*size)) {
          candidate = engine.onSuspendList(item.pathKey, verdict);
        } else if ((settings.virusTotalKey.empty() || settings.detections == 0 ||
                    settings.sizeLimitCovers(kSizeRuleDetections, *size)) &&
                   Settings::isNeverHoldPath(settings, item.pathKey)) {
          // A never-hold folder spares it unless the suspend list or VirusTotal detections could hold it.
          candidate = engine.onSuspendList(item.pathKey, verdict);
        }
      }
    }
  }

  // The program of a new autostart entry under watch is frozen for its first run all the same,
  // unless a parent rule or a trusted tree (below) lets it go.
  const bool watchedStartup = !item.killed && !firstRound && settings.instantFreeze && !settings.trainingMode &&
                              !ownProgram && !protectedProcess && engine.freezesWatchedStartupProgram(item.pathKey);
  // What its own facts let go runs on at once: the parent rules and trees below can only let more
  // go, so what they look up is looked up after the release.
  if (item.frozen && !candidate && !watchedStartup && !blockKillFailed) {
    guard.disarm();
    engine.releaseItem(item);
    item.frozen = false;
    item.freezeMs = -1;
  }

  const bool parentUsable = item.parentPid >= kFirstUsablePid;
  bool parentLooked = false;
  auto lookUpParent = [&] {
    if (parentLooked) return;
    parentLooked = true;
    item.parentPath = Engine::verifiedParentImage(item.parentPid, item.createTime);
  };
  std::optional<std::wstring> parentSha256;  // of the cached verdict; empty when none
  auto parentHash = [&]() -> const std::wstring& {
    if (!parentSha256) {
      lookUpParent();
      parentSha256 = item.parentPath.empty() ? std::wstring() : engine.cachedSha256(item.parentPath);
    }
    return *parentSha256;
  };

  // The parent's ignore rule.
  if (parentUsable && !firstRound) {
    if (engine.inIgnoreTree(item.parentPid, item.createTime)) {
      item.ignoredByParent = true;
      item.ignoredTree = true;
      recordIgnoreMember(engine, item.pid, item.createTime);
      candidate = false;
    } else if (rules.hasIgnoreRules()) {
      const int scope = parentHash().empty() ? 0 : rules.ignoreScope(parentHash());
      if (scope != 0) {
        item.ignoredByParent = true;
        candidate = false;
      }
      if (scope == 2) {
        item.ignoredTree = true;
        recordIgnoreMember(engine, item.pid, item.createTime);
      }
    }
  }

  // Trusted trees.
  if (!firstRound) {
    if (parentUsable) {
      // A member recorded without its creation time cannot prove it is still the same process.
      std::optional<TreeMember> parentMember;
      if (item.createTime != 0) parentMember = engine.trustedTreeEntry(item.parentPid, item.createTime);
      if (parentMember && parentMember->started != 0) {
        item.treeRootName = parentMember->rootName;
        item.treeRootSha256 = parentMember->rootSha256;
      } else if (rules.hasTrustedTrees()) {
        if (!parentHash().empty() && rules.isTrustedTree(parentHash())) {
          item.treeRootName = fileNameOf(item.parentPath);
          item.treeRootSha256 = parentHash();
        }
      }
      if (!item.treeRootName.empty()) {
        engine.addTreeMember(item.pid, item.createTime, item.treeRootSha256, item.treeRootName);
        candidate = false;
      }
    }
    if (item.treeRootName.empty() && rules.hasTrustedTrees()) {
      // A root itself runs checked, but its children are let go. The facts looked up above serve.
      const std::wstring ownSha256 = verdict ? verdict->hashes.sha256 : engine.cachedSha256(item.pathKey);
      if (!ownSha256.empty() && rules.isTrustedTree(ownSha256))
        engine.addTreeMember(item.pid, item.createTime, ownSha256, fileNameOf(item.image));
    }
  }

  // A signed parent lets its child go, unless the child is on the suspend list.
  if (candidate && item.treeRootName.empty() && !firstRound && parentUsable && settings.signedChildren &&
      parentIsCreator(item.parentPid, item.creatorPid)) {
    lookUpParent();
    const std::wstring parentKey = pathKey(item.parentPath);
    WIN32_FILE_ATTRIBUTE_DATA parentData{};
    if (!parentKey.empty() && readAttributes(parentKey, parentData)) {
      const std::optional<FileVerdict> parentVerdict = rules.cachedVerdict(parentKey);
      if (parentVerdict && parentVerdict->signature.status == SignatureStatus::Signed &&
          !settings.isSignedSkip(item.parentPath)) {
        const bool onSuspendList =
            engine.onSuspendList(item.pathKey, verdict) || (verdict && suspendRuleForPath(rules, item.pathKey));
        if (!onSuspendList) {
          candidate = false;
          item.signedParentName = fileNameOf(item.parentPath);
        }
      }
    }
  }

  const bool forced = !candidate && watchedStartup && !item.ignoredByParent && item.treeRootName.empty();

  // The capture step froze every start it could; what the rules above let go runs on at once,
  // exactly as if it had never been frozen. Protected Windows processes and this program are never
  // suspended, whatever asked for it.
  const bool keepFrozen = (forced || candidate || blockKillFailed) && !protectedProcess && !ownProgram;
  if (item.frozen && !keepFrozen) {
    guard.disarm();
    engine.releaseItem(item);
    item.frozen = false;
    item.freezeMs = -1;
  } else if (!item.frozen && keepFrozen &&
             engine.freezeProcess(item.pid, item.createTime) == Engine::Freeze::frozen) {
    item.frozen = true;
    guard.arm();
    item.freezeMs = engine.steadyNow() - item.seenAt;
  }
  // Written before the check can resume it; the entry is in the held set already, so a rewrite
  // that runs meanwhile lists it all the same.
  if (item.frozen) engine.flushJournal();

  // The check shows and judges the parent.
  if (parentUsable && !parentLooked) lookUpParent();

  if (item.latencyMs >= 0 && !firstRound) {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    pushSample(engine.latencySamples, item.latencyMs, kSampleWindow);
    engine.statusRecord.lastDetectionMs = item.latencyMs;
    if (item.frozen) pushSample(engine.freezeSamples, item.freezeMs, kSampleWindow);
  }

  engine.enqueueCheck(std::move(item));
  guard.disarm();
}

bool Engine::onSuspendList(const std::wstring& pathKey, const std::optional<FileVerdict>& cached) {
  if (cached) {
    const std::optional<ListKind> list = rules.find(cached->hashes.sha256);
    return list && *list == ListKind::Suspend;
  }
  return suspendRuleForPath(rules, pathKey);
}

std::wstring Engine::cachedSha256(const std::wstring& path) {
  const std::wstring key = pathKey(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!readAttributes(key, data)) return std::wstring();
  const std::optional<FileVerdict> verdict = rules.cachedVerdict(key);
  return verdict ? verdict->hashes.sha256 : std::wstring();
}

bool Engine::inIgnoreTree(std::uint32_t pid, std::uint64_t notAfter) {
  std::uint64_t recorded = 0;
  {
    std::lock_guard<std::mutex> lock(treeMutex);
    auto it = ignoreTreeMembers.find(pid);
    if (it == ignoreTreeMembers.end()) return false;
    recorded = it->second;
  }
  // The process is opened without the tree lock held.
  const std::uint64_t current = recorded != 0 ? processCreateTime(pid) : 0;
  std::lock_guard<std::mutex> lock(treeMutex);
  auto it = ignoreTreeMembers.find(pid);
  if (it == ignoreTreeMembers.end() || it->second != recorded) return false;
  if (recorded != 0 && current != 0 && current != recorded) {
    ignoreTreeMembers.erase(it);  // the pid was reused
    return false;
  }
  return notAfter == 0 || notAfter >= recorded;
}

void Engine::addTreeMember(std::uint32_t pid, std::uint64_t createTime, const std::wstring& rootSha256,
                           const std::wstring& rootName) {
  std::lock_guard<std::mutex> lock(treeMutex);
  trustedTreeMembers.emplace(pid, TreeMember{createTime, rootSha256, rootName});
}

void Engine::forgetEndedTreeMember(std::uint32_t pid, std::uint64_t createTime) {
  if (!processEnded(pid, createTime)) return;
  std::lock_guard<std::mutex> lock(treeMutex);
  auto ignored = ignoreTreeMembers.find(pid);
  if (ignored != ignoreTreeMembers.end() && ignored->second == createTime) ignoreTreeMembers.erase(ignored);
  auto member = trustedTreeMembers.find(pid);
  if (member != trustedTreeMembers.end() && member->second.started == createTime) trustedTreeMembers.erase(member);
}

std::wstring Engine::verifiedParentImage(std::uint32_t parentPid, std::uint64_t childCreateTime) {
  if (parentPid < kFirstUsablePid || childCreateTime == 0) return std::wstring();
  // One handle for the creation time and the path, so the pid cannot change owner in between.
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentPid));
  if (!process) return std::wstring();
  const std::uint64_t parentCreated = createTimeOf(process.get());
  if (parentCreated == 0 || parentCreated > childCreateTime) return std::wstring();
  std::wstring buffer(32768, L'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return std::wstring();
  // Not the buffer itself: a queued check would keep all of it.
  return std::wstring(buffer.data(), length);
}

}  // namespace corvantis
