/*
 * Mirrors the service's engine in the window. sync sends the revisions the caches stand at and
 * takes over what the reply marks as changed, while commands go out as separate requests. A
 * command's effect reaches the caches through a later sync; clearActivity alone also empties the
 * rows at once. Autostart changes may need a token, which is kept with its action and rows so that
 * later rows of the same batch can reuse it.
 */
#include "app/remote_engine.h"

#include <algorithm>

#include "core/log.h"
#include "service/password_lockout.h"
#include "service/request_checks.h"
#include "service/request_dispatch.h"

namespace corvantis {

namespace {

using proto::Request;

proto::Bytes beginRequest(Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::unique_ptr<RemoteEngine> makeRemoteEngine(ServiceLink& link) { return std::make_unique<RemoteEngine>(link); }

bool RemoteEngine::sync() {
  proto::Bytes message = beginRequest(Request::Snapshot);
  // These three numbers tell the service what the window already has; zeros, as after reset, ask
  // for everything.
  proto::writeU64(message, processRevision);
  proto::writeU64(message, autorunRevision);
  proto::writeU64(message, processRowsThrough);
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  if (!link->transact(message, reply, reader, reason)) return false;
  proto::Snapshot snapshot = proto::readSnapshot(reader);
  // Checked before any cache is touched, so an unreadable reply leaves the previous state and
  // revisions whole.
  if (reader.failed) return false;
  if (snapshot.processRowsChanged) {
    applyRowChanges(snapshot);
    processRevision = snapshot.processRevision;
    ++revisionCount;
  }
  if (snapshot.autorunRowsChanged) {
    autorunRowCache = std::move(snapshot.autorunRows);
    autorunRevision = snapshot.autorunRevision;
    ++revisionCount;
  }
  // Status, quota and running state come with each readable snapshot but do not move
  // revisionCount, so a caller that compares only revision() does not notice a change in them.
  statusCache = std::move(snapshot.status);
  virusTotalCache = snapshot.virusTotal;
  running = snapshot.running;
  return true;
}

void RemoteEngine::applyRowChanges(proto::Snapshot& snapshot) {
  // A list that did not come as changes gives no number to continue from, so the next request
  // sends 0 again.
  processRowsThrough = snapshot.processRowsAsChanges ? snapshot.processRowsThrough : 0;
  if (!snapshot.processRowsAsChanges || snapshot.processRowsWhole) {
    processRowCache.clear();
    for (ProcessRow& row : snapshot.processRows) processRowCache.add(std::move(row));
    return;
  }
  if (!snapshot.removedRowIds.empty()) {
    std::vector<std::uint64_t>& removed = snapshot.removedRowIds;
    // Sorted once so that the test on each cached row can be a binary search; removed ids 9, 4
    // become 4, 9.
    std::sort(removed.begin(), removed.end());
    processRowCache.removeIf(
        [&](const ProcessRow& row) { return std::binary_search(removed.begin(), removed.end(), row.id); });
  }
  // A known id is overwritten and an unknown one added: with rows 3 and 5 cached, changes to 5 and
  // 8 leave 3, the new 5 and 8.
  for (ProcessRow& row : snapshot.processRows) {
    if (ActivityRows::Edit kept = processRowCache.edit(row.id)) {
      *kept = std::move(row);
    } else {
      processRowCache.add(std::move(row));
    }
  }
}

void RemoteEngine::reset() {
  // The window's counter goes up while the service's numbers go back to zero: a counter set back
  // could equal one the window has already seen, and the emptied lists would go unnoticed.
  ++revisionCount;
  processRevision = 0;
  autorunRevision = 0;
  processRowsThrough = 0;
  processRowCache.clear();
  autorunRowCache.clear();
  statusCache = EngineStatus();
  virusTotalCache = VirusTotalStatus();
}

void RemoteEngine::sendAnswer(std::uint8_t code, std::uint64_t rowId, bool first, bool second) {
  proto::Bytes message = beginRequest(Request::Answer);
  proto::writeU8(message, code);
  proto::writeU64(message, rowId);
  proto::writeBool(message, first);
  proto::writeBool(message, second);
  // The password field is written even when it stays empty, so the message has the same layout for
  // each code. The source is asked only when the code calls for a password.
  std::wstring password = answerNeedsPassword(code) && passwordSource ? passwordSource() : std::wstring();
  proto::writeText(message, password);
  // The local copy is wiped as soon as the message holds the password.
  wipeString(password);
  std::wstring reason;
  if (link->request(message, reason) || !link->connected()) return;
  // The service answered and refused; a broken link announces itself.
  logError(L"The Corvantis service refused the action: " + reason);
  if (onRefused) onRefused(reason);
}

// The outcome is dropped: the cached quota stays as it is until a sync replaces it.
void RemoteEngine::refreshVirusTotalQuota(bool reset) {
  proto::Bytes message = beginRequest(Request::RefreshVirusTotalQuota);
  proto::writeBool(message, reset);
  std::wstring reason;
  link->request(message, reason);
}

// The first argument is the code the service knows the answer by, so the numbers must not be
// renumbered to follow the order of the methods. trustTree, for example, is 12 although it stands
// between 2 and 3.
void RemoteEngine::suspend(std::uint64_t rowId) { sendAnswer(0, rowId, false, false); }
void RemoteEngine::allowOnce(std::uint64_t rowId) { sendAnswer(1, rowId, false, false); }
void RemoteEngine::trust(std::uint64_t rowId) { sendAnswer(2, rowId, false, false); }
void RemoteEngine::trustTree(std::uint64_t rowId) { sendAnswer(12, rowId, false, false); }
void RemoteEngine::addToSuspendList(std::uint64_t rowId) { sendAnswer(3, rowId, false, false); }
void RemoteEngine::neutral(std::uint64_t rowId) { sendAnswer(4, rowId, false, false); }
void RemoteEngine::ignoreForSession(std::uint64_t rowId) { sendAnswer(5, rowId, false, false); }
void RemoteEngine::ignorePermanently(std::uint64_t rowId) { sendAnswer(6, rowId, false, false); }
void RemoteEngine::terminate(std::uint64_t rowId) { sendAnswer(7, rowId, false, false); }
void RemoteEngine::ignoreParent(std::uint64_t rowId, bool permanent, bool tree) {
  // The one answer that uses both flags: ignoreParent(7, true, false) sends code 8, row 7, then
  // true for permanent and false for tree.
  sendAnswer(8, rowId, permanent, tree);
}
void RemoteEngine::allowForSession(std::uint64_t rowId) { sendAnswer(9, rowId, false, false); }
void RemoteEngine::trustAndReleaseCopies(std::uint64_t rowId) { sendAnswer(10, rowId, false, false); }
void RemoteEngine::terminateHeldCopies(std::uint64_t rowId) { sendAnswer(11, rowId, false, false); }
void RemoteEngine::trustParent(std::uint64_t rowId) { sendAnswer(13, rowId, false, false); }
void RemoteEngine::block(std::uint64_t rowId) { sendAnswer(14, rowId, false, false); }
void RemoteEngine::blockParent(std::uint64_t rowId) { sendAnswer(15, rowId, false, false); }

void RemoteEngine::clearActivity() {
  // The service wants the window password for this as for a settings change.
  proto::Bytes request = beginRequest(Request::ClearActivity);
  appendPasswordIfAny(request, passwordSource);
  std::wstring reason;
  link->request(request, reason);
  // Whatever the outcome: the next sync brings back the rows the service kept, whole.
  processRowCache.clear();
  // autorunRevision stays, since the autostart list was not emptied and need not be sent again.
  processRevision = 0;
  processRowsThrough = 0;
  ++revisionCount;
}

bool RemoteEngine::tryAutorunAction(std::uint64_t rowId, std::uint8_t action, const std::wstring& token,
                                    std::wstring& message, bool& needsApproval) {
  needsApproval = false;
  proto::Bytes request = beginRequest(Request::AutorunAction);
  proto::writeU64(request, rowId);
  proto::writeU8(request, action);
  std::wstring password = passwordSource ? passwordSource() : std::wstring();
  proto::writeText(request, password);
  wipeString(password);
  proto::writeText(request, token);
  proto::Bytes reply;
  proto::Reader reader;
  if (!link->transact(request, reply, reader, message)) {
    // Only the exact text tells a wish for approval from other failures, so a reworded or extended
    // message would end the action without asking the administrator.
    needsApproval = message == kApprovalNeededText;
    return false;
  }
  // Here the service has answered, so a false result is final: needsApproval is still false and
  // changeAutostart does not go on to an approval.
  const bool done = reader.readBool();
  message = reader.readText();
  return done;
}

// Tries the action, and at most once per call obtains an approval and tries again. With batch 4,
// 5, 6, the approval asked for at row 4 is stored for all three ids, so rows 5 and 6 send its
// token on their first try.
bool RemoteEngine::changeAutostart(std::uint64_t rowId, std::uint8_t action, std::wstring& message) {
  const bool covered = action == approvalAction && contains(approvalIds, rowId);
  bool needsApproval = false;
  const bool done = tryAutorunAction(rowId, action, covered ? approvalToken : std::wstring(), message, needsApproval);
  if (done || !needsApproval) return done;

  // One approval for every row of the batch this row belongs to.
  const std::vector<std::uint64_t> rows =
      action == batchAction && contains(batchIds, rowId) ? batchIds : std::vector<std::uint64_t>{rowId};
  proto::Bytes request = beginRequest(Request::RequestApproval);
  proto::writeU8(request, action);
  proto::writeU32(request, static_cast<std::uint32_t>(rows.size()));
  for (std::uint64_t id : rows) proto::writeU64(request, id);
  appendPasswordIfAny(request, passwordSource);
  proto::Bytes reply;
  proto::Reader reader;
  if (!link->transact(request, reply, reader, message)) return false;
  const std::wstring token = reader.readText();
  // No token, no authorizer and a declined approval all end with the same message, and an approval
  // stored earlier stays in place.
  if (token.empty() || !authorizer || !authorizer(token)) {
    message = kApprovalNeededText;
    return false;
  }
  approvalToken = token;
  approvalAction = action;
  approvalIds = rows;
  // A further wish for approval is not followed up here, which keeps one call from asking again
  // and again.
  return tryAutorunAction(rowId, action, approvalToken, message, needsApproval);
}

// Replaces the batch but not the stored approval, which still serves the rows and action it was
// given for.
void RemoteEngine::prepareAutorunBatch(const std::vector<std::uint64_t>& rowIds, std::uint8_t action) {
  batchIds = rowIds;
  batchAction = action;
}

void RemoteEngine::rescanAutoruns() {
  proto::Bytes request = beginRequest(Request::RescanAutoruns);
  appendPasswordIfAny(request, passwordSource);
  std::wstring reason;
  link->request(request, reason);
}

}  // namespace corvantis
