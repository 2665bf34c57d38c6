// What a program starts: trusted trees (a program trusted with everything it starts) and ignored
// parents (what a parent starts, its children or its whole tree, goes unheld and unlisted).
//
// The rule store keeps the lasting part; the engine keeps two maps of running processes that
// belong to such a tree (trustedTreeMembers, ignoreTreeMembers, under treeMutex), which the start
// path reads for every new process. No snapshot, file read or classification happens while
// treeMutex is held: the capture thread takes it for every start.
#include <windows.h>

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "core/paths.h"
#include "engine/engine.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

const wchar_t kJoinedTree[] = L" added to the trust list with its whole tree: what it starts runs unheld and is never listed";

}  // namespace

std::vector<std::size_t> Engine::descendantWalk(const std::vector<ProcessSnapshot::Entry>& snapshot,
                                                const std::vector<std::size_t>& roots) {
  std::unordered_multimap<std::uint32_t, std::size_t> childrenOf;
  for (std::size_t i = 0; i < snapshot.size(); ++i) childrenOf.emplace(snapshot[i].parentPid, i);

  std::vector<std::size_t> origin(snapshot.size(), kNotReached);
  std::vector<std::size_t> work;
  for (std::size_t root : roots) {
    if (origin[root] != kNotReached) continue;
    origin[root] = root;
    work.push_back(root);
  }
  while (!work.empty()) {
    const std::size_t taken = work.back();
    work.pop_back();
    auto [first, last] = childrenOf.equal_range(snapshot[taken].pid);
    for (auto it = first; it != last; ++it) {
      const std::size_t child = it->second;
      if (origin[child] != kNotReached || snapshot[child].createTime < snapshot[taken].createTime) continue;
      origin[child] = origin[taken];
      work.push_back(child);
    }
  }
  return origin;
}

// ---- Answers ----

void Engine::trustTree(std::uint64_t rowId) {
  const std::optional<ProcessRow> answered = rowCopy(rowId);
  if (!answered || answered->path.empty()) return;
  const std::wstring& path = answered->path;
  // Null hashes: the store hashes the file as it is now, the version whose tree is trusted.
  if (!rules.add(ListKind::Trust, path, nullptr, parentText(*answered)) || !rules.setTree(path, true)) {
    logError(fileTag(path) + L" cannot be trusted: the file cannot be read");
    return;  // a held process stays held
  }
  refreshTrustedTrees(false);
  bool found = false;
  changeRows([&](RowWork& work) {
    if (ActivityRows::Edit row = rows.edit(rowId)) {
      found = true;
      resumeRow(*row, work);
      row->status = ProcessStatus::Trusted;
      row->reason = L"Trusted by you, with its whole tree";
    }
  });
  if (found) answerDone();
  releaseWatchedProgram(rowId);
  logGood(fileTag(path) + kJoinedTree);
}

void Engine::trustParent(std::uint64_t rowId) {
  const std::wstring parentPath = knownParentPath(rowId, L"trusted");
  if (parentPath.empty()) return;
  if (!rules.add(ListKind::Trust, parentPath, nullptr, L"") || !rules.setTree(parentPath, true)) {
    logError(fileTag(parentPath) + L" cannot be trusted: the file cannot be read");
    return;
  }
  // When the parent runs, the walk makes the answered process a member and lets its row go.
  refreshTrustedTrees(false);
  logGood(fileTag(parentPath) + kJoinedTree);
}

void Engine::refreshTrustedTrees(bool reset) {
  // The change signal follows after the refresh lock is released: its callback may reach this again.
  const bool rowsReleased = [&] {
    std::lock_guard<std::mutex> refreshLock(treeRefreshMutex);
    const std::unordered_set<std::wstring> trees = rules.trustedTreeSnapshot();
    {
      std::lock_guard<std::mutex> lock(treeMutex);
      if (reset) trustedTreeMembers.clear();
      std::erase_if(trustedTreeMembers, [&](const auto& entry) { return !trees.contains(entry.second.rootSha256); });
    }
    if (reset) walkedTrees.clear();
    std::erase_if(walkedTrees, [&](const std::wstring& sha256) { return !trees.contains(sha256); });

    // Trees whose running instances were not walked yet: path key -> the rule's SHA-256.
    std::unordered_map<std::wstring, std::wstring> pending;
    for (const Rule& rule : rules.listOfKind(ListKind::Trust)) {
      if (!rule.tree || !trees.contains(rule.sha256) || walkedTrees.contains(rule.sha256)) continue;
      pending[pathKey(rule.path)] = rule.sha256;
    }
    if (pending.empty()) return false;

    std::vector<ProcessSnapshot::Entry> snapshot;
    if (!ProcessSnapshot::take(snapshot)) return false;

    // Roots: running instances of a pending tree's file, the file still being the trusted version.
    std::vector<std::size_t> roots;
    std::vector<TreeMember> members(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      if (snapshot[i].pid <= 4) continue;
      const std::wstring key = pathKey(processImagePath(snapshot[i].pid));
      auto tree = pending.find(key);
      if (key.empty() || tree == pending.end()) continue;
      const FileVerdict verdict = fileVerdictOf(key, key);
      if (!verdict.hashes.valid || verdict.hashes.sha256 != tree->second) continue;
      roots.push_back(i);
      members[i] = TreeMember{snapshot[i].createTime, tree->second,
                              snapshot[i].name.empty() ? fileNameOf(key) : snapshot[i].name};
    }
    const std::vector<std::size_t> origin = descendantWalk(snapshot, roots);

    struct Reached {
      TreeMember member;
      bool root = false;
    };
    std::unordered_map<std::uint32_t, Reached> walked;  // by pid
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      if (origin[i] == kNotReached) continue;
      const TreeMember& root = members[origin[i]];
      walked[snapshot[i].pid] = {TreeMember{snapshot[i].createTime, root.rootSha256, root.rootName}, origin[i] == i};
    }
    {
      std::lock_guard<std::mutex> lock(treeMutex);
      for (const auto& [pid, reached] : walked) trustedTreeMembers.try_emplace(pid, reached.member);
    }
    for (const auto& [key, sha256] : pending) walkedTrees.insert(sha256);

    bool released = false;
    const ActingSession reach = currentActingSession();
    changeRows([&](RowWork& work) {
      auto memberOf = [&](const ProcessRow& row) -> const TreeMember* {
        auto it = walked.find(row.pid);
        if (it == walked.end() || it->second.root || it->second.member.started != row.started) return nullptr;
        return &it->second.member;
      };
      rows.changeWhere(
          [&](const ProcessRow& row) {
            if (memberOf(row) == nullptr || !reach.reaches(row)) return false;
            if (row.exited || !row.allowedBy.empty() || row.keptByUser) return false;
            // A member that is itself on the Trust list keeps its own row.
            return rules.find(row.sha256) != ListKind::Trust;
          },
          [&](ProcessRow& row) {
            const TreeMember& member = *memberOf(row);
            resumeRow(row, work);
            row.status = ProcessStatus::Allowed;
            row.allowedBy = member.rootName;
            row.reason = L"Allowed by " + member.rootName + L" (trusted tree)";
            rememberAllowedProgram(row.path, row.sha256, row.allowedBy, member.rootSha256);
            released = true;
          });
    });
    const std::size_t joined = walked.size() - roots.size();
    if (joined > 0) logInfo(std::to_wstring(joined) + L" running process(es) joined a trusted tree");
    return released;
  }();
  if (rowsReleased) answerDone();
}

void Engine::ignoreParent(std::uint64_t rowId, bool permanent, bool tree) {
  const std::optional<ProcessRow> answered = rowCopy(rowId);
  const std::wstring parentPath = answered ? answered->parentPath : std::wstring();
  if (parentPath.empty()) {
    logError(L"The parent of this process is unknown (it had already exited); nothing to ignore");
    return;
  }
  const std::wstring parentKey = pathKey(parentPath);
  const FileVerdict parent = fileVerdictOf(parentPath, parentKey);
  if (!parent.hashes.valid) {
    logError(L"Cannot read the parent file " + parentPath);
    return;
  }
  if (permanent) {
    // A refused rule is said so instead of announcing an ignore that will not last; the rows stay.
    if (!rules.add(tree ? ListKind::IgnoreTree : ListKind::IgnoreChildren, parentPath, &parent.hashes, L"")) {
      logError(fileTag(parentPath) + L" could not be put on the ignore list: rules.tsv cannot be changed");
      return;
    }
  } else {
    rules.ignoreParentForSession(parent.hashes.sha256, tree);
  }

  // Running descendants of every instance of the parent (the instances themselves are not).
  std::unordered_map<std::uint32_t, std::uint64_t> descendants;
  if (tree) {
    std::vector<ProcessSnapshot::Entry> snapshot;
    if (ProcessSnapshot::take(snapshot)) {
      std::vector<std::size_t> roots;
      for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (snapshot[i].pid > 4 && pathKey(processImagePath(snapshot[i].pid)) == parentKey) roots.push_back(i);
      }
      const std::vector<std::size_t> origin = descendantWalk(snapshot, roots);
      for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (origin[i] != kNotReached && origin[i] != i) descendants[snapshot[i].pid] = snapshot[i].createTime;
      }
    }
    std::lock_guard<std::mutex> lock(treeMutex);
    for (const auto& [pid, createTime] : descendants) ignoreTreeMembers[pid] = createTime;
  }

  // Rows started by the parent's program, and rows of its descendants: resumed, then unlisted.
  const std::unordered_set<std::uint64_t> startedByParent = rowIdsWithPathKey(parentKey, true);
  const ActingSession reach = currentActingSession();
  auto covered = [&](const ProcessRow& row) {
    if (!reach.reaches(row)) return false;
    if (startedByParent.contains(row.id)) return true;
    auto it = descendants.find(row.pid);
    return it != descendants.end() && it->second == row.started;
  };
  changeRows([&](RowWork& work) {
    rows.changeWhere(covered, [&](ProcessRow& row) { resumeRow(row, work); });
  });
  {
    // A row whose resume failed stays listed, still frozen, so it can be answered again.
    std::lock_guard<std::mutex> lock(rowsMutex);
    rows.removeIf([&](const ProcessRow& row) { return !row.frozen && covered(row); });
  }
  logInfo(std::wstring(L"Programs ") + (tree ? L"descending from" : L"started by") + L" [" + answered->parentName +
          L"] are ignored " + (permanent ? L"permanently" : L"for this session"));
  answerDone();
}

}  // namespace corvantis
