// Re-evaluation of the rows after the rules or the settings changed: what the new state allows is
// let go, what it forbids is held or ended, and a program taken off the trust list is shown as no
// longer trusted. The host calls it on its own thread after every rule change, settings change,
// reload and restore.
#include "engine/engine.h"

#include <windows.h>

#include <algorithm>
#include <unordered_map>

#include "core/file_identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "engine/process_control.h"

namespace corvantis {
namespace {

bool isOnList(const std::optional<ListKind>& list, ListKind kind) { return list && *list == kind; }

// A held row waiting for its parent's file to be judged outside the rows lock.
struct HeldChild {
  std::uint64_t rowId = 0;
  std::wstring parentPath;
  std::uint32_t parentPid = 0;
  std::uint64_t started = 0;
};

}  // namespace

bool Engine::actsOn(const ActingSession& who, std::uint32_t pid) const {
  if (who.everySession) return true;
  if (sessionOfLines(pid) != who.session) return false;
  const std::wstring user = userOfProcess(pid);
  return !user.empty() && equalsNoCase(user, who.userSid);
}

std::uint32_t Engine::sessionOfProcess(std::uint32_t pid) const {
  std::uint32_t session = 0;
  if (seams.processSession) return seams.processSession(pid, session) ? session : kUnknownSession;
  DWORD id = 0;
  return ProcessIdToSessionId(pid, &id) ? id : kUnknownSession;
}

std::wstring Engine::userOfProcess(std::uint32_t pid, HANDLE process) const {
  std::wstring user;
  if (seams.processUser) return seams.processUser(pid, user) ? user : std::wstring();
  return process != nullptr ? openProcessUserSid(process) : processUserSidOf(pid);
}

std::uint32_t Engine::sessionOfLines(std::uint32_t pid) const {
  const std::uint32_t session = sessionOfProcess(pid);
  return session == kUnknownSession ? kLogAdminsOnly : session;
}


void Engine::reapplyRules(ActingSession who) {
  ScopedActingSession acting(who);
  // The lines name programs: for their session's user when the re-check is one session's.
  ScopedLogSession lineTag(who.everySession ? kLogAdminsOnly : who.session);
  refreshTrustedTrees(false);
  trustWatchedPrograms();

  bool changed = false;
  const std::shared_ptr<const Settings> settings = config.current();
  // Rows of other sessions are left as they are when a standard user's change is re-checked.
  auto outOfReach = [&](const ProcessRow& row) { return !who.reaches(row); };

  // Held children of signed parents, when signed parents let their children go.
  if (settings->signedChildren) {
    std::vector<HeldChild> children;
    {
      std::lock_guard<std::mutex> lock(rowsMutex);
      for (const ProcessRow& row : rows) {
        if (row.status != ProcessStatus::Suspended || row.exited || !row.allowedBy.empty() || row.parentPath.empty() ||
            row.keptByUser || !parentIsCreator(row.parentPid, row.creatorPid) || outOfReach(row))
          continue;
        if (!row.sha256.empty() && isOnList(rules.find(row.sha256), ListKind::Suspend)) continue;
        children.push_back({row.id, row.parentPath, row.parentPid, row.started});
      }
    }
    for (const HeldChild& child : children) {
      // A parent id that now names a process younger than the child is not its parent: whatever
      // runs under that id lends the child nothing.
      const std::uint64_t parentCreated = child.parentPid > 4 ? processCreateTime(child.parentPid) : 0;
      if (parentCreated != 0 && child.started != 0 && parentCreated > child.started) continue;
      if (settings->isSignedSkip(child.parentPath)) continue;
      // Hashing and the signature check run without the rows lock, and not again for a parent
      // that gave no pass and has not changed since.
      const std::wstring parentKey = pathKey(child.parentPath);
      const FileId parentFile = fileIdAtPath(child.parentPath);
      const bool identified = parentFile.basicValid && parentFile.idValid;
      if (identified) {
        std::lock_guard<std::mutex> lock(unsignedParentsMutex);
        const auto kept = unsignedParents.find(parentKey);
        if (kept != unsignedParents.end() && kept->second == parentFile) continue;
      }
      const FileVerdict parent = fileVerdictOf(child.parentPath, parentKey);
      if (!parent.hashes.valid || parent.signature.status != SignatureStatus::Signed) {
        if (identified) {
          std::lock_guard<std::mutex> lock(unsignedParentsMutex);
          if (unsignedParents.size() >= kKeptUnsignedParents) unsignedParents.clear();
          unsignedParents[parentKey] = parentFile;
        }
        continue;
      }
      const std::wstring allowedBy = fileNameOf(child.parentPath);

      changeRows([&](RowWork& work) {
        ActivityRows::Edit row = rows.edit(child.rowId);
        // The row may have changed or gone while the file was judged.
        if (!row || row->status != ProcessStatus::Suspended || row->exited || row->keptByUser) return;
        resumeRow(*row, work);
        row->status = ProcessStatus::Allowed;
        row->allowedBy = allowedBy;
        row->reason = L"Allowed by " + allowedBy + L" (signed parent)";
        rememberAllowedProgram(row->path, row->sha256, allowedBy, std::wstring());
        work.log(Level::Info, processTag(*row) + L" allowed by " + allowedBy + L" (signed parent)");
        changed = true;
      });
    }
  }

  // The lists, judged by each row's hash. What needs the system or the file system (path keys,
  // tree membership, ending a process) is asked outside the rows lock.
  struct Listed {
    std::uint64_t rowId = 0;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::wstring pathKey;
    bool treeMember = false;  // allowed by a trusted tree the process still belongs to
  };
  std::vector<Listed> listed;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const ProcessRow& row : rows) {
      if (row.exited || row.sha256.empty() || !rules.find(row.sha256)) continue;
      listed.push_back({row.id, row.pid, row.started, row.path, !row.allowedBy.empty()});
    }
  }
  std::unordered_map<std::uint64_t, Listed> byRow;
  for (Listed& entry : listed) {
    entry.pathKey = pathKey(entry.pathKey);
    if (entry.treeMember) {
      const std::optional<TreeMember> member = trustedTreeEntry(entry.pid, 0);
      entry.treeMember = member && (member->started == 0 || member->started == entry.started);
    }
    byRow.emplace(entry.rowId, entry);
  }

  std::vector<Listed> blocked;
  changeRows([&](RowWork& work) {
    rows.changeWhere(
        [&](const ProcessRow& row) { return !row.exited && !row.sha256.empty() && !outOfReach(row); },
        [&](ProcessRow& row) {
          auto facts = byRow.find(row.id);
          const std::optional<ListKind> list = rules.find(row.sha256);
          const bool onTrust = isOnList(list, ListKind::Trust);
          const bool onSuspend = isOnList(list, ListKind::Suspend);
          const bool onIgnore = isOnList(list, ListKind::Ignore);
          const std::wstring& key = facts != byRow.end() ? facts->second.pathKey : row.path;

          if (onSuspend && row.status != ProcessStatus::Terminated && rules.isBlocked(row.sha256, key)) {
            // Ending a core Windows process would bring the system down: the start path spares them too.
            if (!isProtectedPid(row.pid, key)) blocked.push_back({row.id, row.pid, row.started, key, false});
            return;
          }
          if (row.keptByUser) return;

          // Allowed by a trusted tree it still belongs to: the tree's allowance stands.
          if (onSuspend && !row.allowedBy.empty() && facts != byRow.end() && facts->second.treeMember) return;

          if ((onTrust || onIgnore) && row.status == ProcessStatus::Suspended) {
            resumeRow(row, work);
            row.status = onTrust ? ProcessStatus::Trusted : ProcessStatus::Allowed;
            row.reason = onTrust ? L"Trust list" : L"Ignore list";
            changed = true;
          } else if (onTrust && row.status != ProcessStatus::Trusted && row.status != ProcessStatus::Terminated) {
            resumeRow(row, work);
            row.status = ProcessStatus::Trusted;
            row.reason = L"Trust list";
            changed = true;
          } else if (onSuspend && row.status != ProcessStatus::Suspended && row.status != ProcessStatus::Terminated) {
            const std::wstring oldReason = row.reason;
            if (suspendRow(row, L"Suspend list", work)) {
              row.status = ProcessStatus::Suspended;
              row.reason = L"Suspend list";
            }
            changed = changed || row.status == ProcessStatus::Suspended || row.exited || row.reason != oldReason;
          } else if (!list && row.status == ProcessStatus::Trusted && row.reason == L"Trust list") {
            // Only a row trusted by the list itself; one the user or a tree trusted stays Trusted.
            row.status = ProcessStatus::Flagged;
            row.reason = L"Neutral";
            changed = true;
          }
        });
  });

  // The blocked programs are ended now; a process that survives is tried again at the next change.
  std::vector<std::uint64_t> ended;
  for (const Listed& target : blocked) {
    if (terminateProcess(target.pid, false, target.started) || processEnded(target.pid, target.started))
      ended.push_back(target.rowId);
  }
  if (!ended.empty()) {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (std::uint64_t id : ended) {
      ActivityRows::Edit row = rows.edit(id);
      if (!row) continue;
      markExited(*row);
      row->status = ProcessStatus::Terminated;
      row->reason = L"Block list";
      changed = true;
    }
  }

  if (changed) {
    writeFreezeJournal();
    notifyChanged();
  }
}

}  // namespace corvantis
