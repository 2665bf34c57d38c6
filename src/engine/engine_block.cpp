// The block list: the strongest answer. The program is ended now, every running copy with it, and
// the start path ends it again at each later start (a Suspend rule with the block marker). The
// programs Windows and Corvantis need are refused.
#include <windows.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

// A pid that names no process (pids are multiples of 4), so isProtectedPid judges the path alone.
constexpr std::uint32_t kNoProcess = 0xFFFFFFFFu;

// Decided by the chain policy the signature check applied, never by the signer's name, which any
// publisher can choose.
bool signedByMicrosoft(const FileVerdict& verdict) {
  return verdict.signature.status == SignatureStatus::Signed && verdict.signature.microsoftRoot;
}

}  // namespace

void Engine::block(std::uint64_t rowId) {
  const std::optional<ProcessRow> answered = rowCopy(rowId);
  // The answered process itself may be one Windows needs whatever file its row names.
  if (!answered || refuseProtected(*answered, L"blocked")) return;
  if (!answered->path.empty()) blockPath(answered->path, parentText(*answered));
}

void Engine::blockParent(std::uint64_t rowId) {
  const std::wstring parentPath = knownParentPath(rowId, L"blocked");
  if (!parentPath.empty()) blockPath(parentPath, L"");
}

void Engine::blockPath(const std::wstring& path, const std::wstring& note) {
  const std::wstring key = pathKey(path);
  const FileVerdict verdict = fileVerdictOf(path, key);
  if (key.empty() || key == ownProgramKey() || signedByMicrosoft(verdict) || isProtectedPid(kNoProcess, key)) {
    logError(fileTag(path) + L" cannot be blocked: Windows or Corvantis needs it");
    return;
  }
  // setKill is never forwarded: blocking runs where the engine runs.
  if (!rules.add(ListKind::Suspend, path, nullptr, note) || !rules.setKill(path, true)) {
    logError(fileTag(path) + L" cannot be blocked: the file cannot be read");
    return;
  }
  const std::int32_t killed = killRunningCopies(key);

  // The rows of the program show it: the snapshot above ended their processes already, or ends
  // them here when one started since.
  const std::unordered_set<std::uint64_t> ids = rowIdsWithPathKey(key, false);
  std::vector<std::pair<std::uint64_t, JournalEntry>> targets;  // row id, process
  const ActingSession reach = currentActingSession();
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const ProcessRow& row : rows) {
      if (row.exited || !ids.contains(row.id) || isProtectedPid(row.pid, key)) continue;
      if (!reach.reaches(row)) continue;
      targets.push_back({row.id, JournalEntry{row.pid, row.started}});
    }
  }
  std::vector<std::uint64_t> ended;
  for (const auto& [id, process] : targets) {
    if (terminateProcess(process.pid, false, process.createTime) || processEnded(process.pid, process.createTime))
      ended.push_back(id);
  }
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (std::uint64_t id : ended) {
      ActivityRows::Edit row = rows.edit(id);
      if (!row || row->exited) continue;
      markExited(*row);
      row->status = ProcessStatus::Terminated;
      row->reason = L"Block list";
    }
  }
  logAtLevel3(fileTag(path) + L" blocked: killed now" +
              (killed >= 2 ? L" (" + std::to_wstring(killed) + L" copies)" : std::wstring()) +
              L" and whenever it starts");
  answerDone();
}

std::int32_t Engine::killRunningCopies(const std::wstring& key) {
  if (key.empty()) return 0;
  std::vector<ProcessSnapshot::Entry> snapshot;
  if (!ProcessSnapshot::take(snapshot)) return 0;
  std::int32_t killed = 0;
  for (const ProcessSnapshot::Entry& process : snapshot) {
    if (process.pid < 5 || pathKey(processImagePath(process.pid)) != key) continue;
    if (isProtectedPid(process.pid, key)) continue;
    // A standard user's block ends the copies of its own session now; the rule ends the rest at
    // their next start.
    if (!actsOn(currentActingSession(), process.pid)) continue;
    if (terminateProcess(process.pid, false, process.createTime)) ++killed;
  }
  return killed;
}

}  // namespace corvantis
