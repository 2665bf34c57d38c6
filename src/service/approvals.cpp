/*
 * Keeps the waiting approval requests in a map from random token to request, and uses it to decide
 * whether a client may change an autostart row. A request enters through `create`, which first
 * makes room under the caps, is trimmed by `show` to the rows the engine lists, is marked by
 * `approve` and is then spent row by row by `grants`. One mutex guards the map, and these calls
 * drop expired requests before they look at it. The free functions below add the client checks,
 * the reply texts and the rate-limited log line, and run outside that mutex.
 */
#include "service/approvals.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>

#include "autostart/autorun_rules.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {

// An empty result makes `create` record nothing, so a failed generator never leads to a guessable
// key in the table.
std::wstring randomToken() {
  std::array<unsigned char, 16> bytes{};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  return hexText(bytes.data(), bytes.size());
}

Approvals::Approvals(std::function<std::wstring()> makeToken) : makeToken_(std::move(makeToken)) {}

// An age of exactly 120000 ms still counts as alive; 120001 ms is dropped. Callers run this before
// counting or searching, so expired requests neither take up room nor match a token.
void Approvals::prune(std::uint64_t now) {
  for (auto it = table_.begin(); it != table_.end();) {
    // A tick behind the creation (another clock in a test) must not look like a huge age.
    if (now > it->second.created && now - it->second.created > kLifetimeMs) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// The strict `<` keeps the first of several equal ticks, and the map's order makes that the
// smallest token. The result is end() when nothing matches, which must not be passed to erase.
template <typename Match>
std::map<std::wstring, Approvals::Approval>::iterator Approvals::oldest(Match match) {
  auto found = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (match(it->second) && (found == table_.end() || it->second.created < found->second.created)) found = it;
  }
  return found;
}

// Each pass recounts and drops at most one request. With a limit of 16, pid 7 holding 9 and pid 8
// holding 7, the count of 16 is not below the limit, so pid 7 loses its oldest, and the next pass
// finds 15 and returns true.
template <typename Match>
bool Approvals::makeRoomAmong(Match match, std::size_t limit) {
  while (true) {
    std::map<std::uint32_t, std::size_t> perPid;  // ordered, so a tie keeps the smallest pid
    std::size_t count = 0;
    for (const auto& entry : table_) {
      if (!match(entry.second)) continue;
      ++perPid[entry.second.pid];
      ++count;
    }
    if (count < limit) return true;
    std::uint32_t busiest = 0;
    std::size_t most = 0;
    for (const auto& [candidate, held] : perPid) {
      if (held > most) {
        busiest = candidate;
        most = held;
      }
    }
    // When every process holds a single request, dropping one would cost another process its only
    // request, so the newcomer is refused instead.
    if (most < 2) return false;
    // The busiest process has at least two matches here, so `oldest` cannot return end(). Testing
    // `match` as well keeps that process's requests outside this user or session untouched.
    table_.erase(oldest([&](const Approval& a) { return a.pid == busiest && match(a); }));
  }
}

std::wstring Approvals::create(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid,
                               std::uint8_t action, std::vector<std::uint64_t> rowIds, std::uint64_t now,
                               bool& refused) {
  // One use per row: a row listed twice must not be usable twice. Found in a sorted copy, so a
  // long list costs two allocations, not one for each row, however many requests come at once.
  std::vector<std::uint64_t> sorted = rowIds;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<bool> kept(sorted.size(), false);
    // Keeps the first occurrence of each id and the caller's order: {5, 3, 5} sorts to {3, 5}, the
    // first 5 marks slot 1, the 3 marks slot 0, and the second 5 finds its slot marked and goes,
    // leaving {5, 3}.
    std::erase_if(rowIds, [&sorted, &kept](std::uint64_t id) {
      const auto at = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin());
      if (kept[at]) return true;
      kept[at] = true;
      return false;
    });
  }

  // Taken only after the duplicates are gone, so sorting a long list does not hold up other
  // callers.
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  refused = !makeRoomLocked(pid, session, userSid);
  if (refused) return {};
  // Runs with `mutex_` held, and that mutex is not recursive: a token maker must not call back
  // into this object.
  std::wstring token = makeToken_ ? makeToken_() : std::wstring();
  // `refused` is false here, which lets the caller tell a missing token from a full table.
  if (token.empty()) return {};
  table_[token] = Approval{pid, session, userSid, action, std::move(rowIds), now, false};
  return token;
}

// Expects `mutex_` held and expired requests pruned. The process's own surplus goes first, then
// the user's and the session's caps are applied; the cap on the whole table drops nothing and only
// refuses.
bool Approvals::makeRoomLocked(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid) {
  const auto ofPid = [pid](const Approval& a) { return a.pid == pid; };
  while (true) {
    std::size_t count = 0;
    for (const auto& entry : table_) count += ofPid(entry.second) ? 1 : 0;
    if (count < kPerProcess) break;
    // A process that already holds 4 requests loses its oldest, so the new one brings it back to
    // 4.
    table_.erase(oldest(ofPid));
  }
  // Clients whose user is unknown are still bounded by their session, so they cannot fill the
  // table for the other sessions.
  return (userSid.empty() ||
          makeRoomAmong([&userSid](const Approval& a) { return a.userSid == userSid; }, kPerUser)) &&
         makeRoomAmong([session](const Approval& a) { return a.session == session; }, kPerSession) &&
         table_.size() < kInAll;
}

// Reserves nothing: another request may take the room before `create` runs, which is why `create`
// makes room again under its own lock.
bool Approvals::makeRoom(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  return makeRoomLocked(pid, session, userSid);
}

bool Approvals::approve(const std::wstring& token, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  const auto it = table_.find(token);
  if (it == table_.end()) return false;
  // The creation tick stays as it was, so approving does not extend the lifetime: a request
  // approved after 90 s has 30 s left.
  it->second.approved = true;
  return true;
}

bool Approvals::grants(const std::wstring& token, std::uint32_t pid, std::uint8_t action, std::uint64_t rowId,
                       std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  const auto it = table_.find(token);
  if (it == table_.end()) return false;
  Approval& a = it->second;
  // A mismatch leaves the request as it is, so a wrong pid or action does not use up a row.
  if (!a.approved || a.pid != pid || a.action != action) return false;
  const auto row = std::find(a.rowIds.begin(), a.rowIds.end(), rowId);
  if (row == a.rowIds.end()) return false;
  // Looking up and removing the row under one lock means that two calls at the same time cannot
  // both use it.
  a.rowIds.erase(row);
  if (a.rowIds.empty()) table_.erase(it);
  return true;
}

bool Approvals::show(const std::wstring& token, std::uint64_t now, const std::vector<std::uint64_t>& listed,
                     Approval& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  const auto it = table_.find(token);
  if (it == table_.end()) return false;
  // Copied before the trimming below, so the caller can still name the rows that are no longer
  // listed.
  out = it->second;
  // The binary search relies on `listed` being in ascending order.
  std::erase_if(it->second.rowIds,
                [&listed](std::uint64_t id) { return !std::binary_search(listed.begin(), listed.end(), id); });
  return true;
}

std::size_t Approvals::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.size();
}

// Both functions hold `host` by reference, so it must outlive the returned checks.
ApprovalChecks approvalChecksFor(ServiceHost& host) {
  ApprovalChecks checks;
  checks.rowOwner = [&host](std::uint64_t rowId, std::wstring& ownerSid) {
    return host.autostartLocationQuery(rowId, ownerSid);
  };
  checks.tickCount = [&host] { return host.tickCount(); };
  return checks;
}

// Two empty SIDs do not match; otherwise a client whose user is unknown would count as the owner
// of the machine's rows.
bool ownedBy(const std::wstring& ownerSid, const std::wstring& userSid) {
  return !ownerSid.empty() && !userSid.empty() && equalsNoCase(ownerSid, userSid);
}

bool approvalGranted(Approvals& approvals, const ApprovalChecks& checks, const pipe::ClientInfo& client,
                     std::uint64_t rowId, std::uint8_t action, const std::wstring& token) {
  if (client.isAdmin) return true;
  std::wstring owner;
  // Nobody can say whose a row the engine does not know is, so nothing grants it: it may be one
  // that appears only after the check.
  if (!checks.rowOwner(rowId, owner)) return false;
  if (ownedBy(owner, client.userSid)) return true;
  if (token.empty()) return false;
  // Comes last because it spends the row: administrators and owners pass above without using up an
  // approval.
  return approvals.grants(token, client.pid, action, rowId, checks.tickCount());
}

bool claimRefusalLine(std::atomic<std::uint64_t>& lastRefusalLine, std::uint64_t now) {
  std::uint64_t last = lastRefusalLine.load();
  // A tick behind the last one does not suppress the line, and the test keeps the subtraction from
  // wrapping.
  if (last != 0 && now >= last && now - last < kRefusalLineEveryMs) return false;
  // 0 means "never", so a line written at tick 0 is kept as tick 1.
  return lastRefusalLine.compare_exchange_strong(last, now == 0 ? 1 : now);
}

namespace {

void logNoRoom(std::atomic<std::uint64_t>& lastRefusalLine, std::uint32_t pid, std::uint64_t now) {
  if (!claimRefusalLine(lastRefusalLine, now)) return;
  logError(L"Autostart: too many approval requests are waiting; the one of pid " + std::to_wstring(pid) +
           L" was refused.");
}

}  // namespace

bool WaitingApprovalLimiter::allow(const pipe::ClientInfo& client, double, std::uint64_t now, double) {
  // Without a table there is no limit. The two unnamed numbers play no part in the decision.
  if (table == nullptr || table->makeRoom(client.pid, client.session, client.userSid, now)) return true;
  logNoRoom(lastRefusalLine, client.pid, now);
  return false;
}

std::wstring requestApproval(Approvals& approvals, std::atomic<std::uint64_t>& lastRefusalLine,
                             const pipe::ClientInfo& client, std::uint8_t action, std::vector<std::uint64_t> rowIds,
                             std::uint64_t now, std::wstring& failure) {
  failure.clear();
  bool refused = false;
  std::wstring token =
      approvals.create(client.pid, client.session, client.userSid, action, std::move(rowIds), now, refused);
  if (refused) logNoRoom(lastRefusalLine, client.pid, now);
  if (token.empty()) failure = kNoApprovalText;
  return token;
}

std::wstring approvalEntryLine(const AutorunRow* row, std::uint64_t rowId) {
  if (row == nullptr) return L"Entry " + std::to_wstring(rowId) + L", which Corvantis no longer lists";
  std::wstring line = row->name.empty() ? row->key : row->name;
  line += std::wstring(L" (") + autostart::tabName(row->kind) + L")";
  if (!row->location.empty()) line += L" in " + row->location;
  if (!row->command.empty()) line += L": " + row->command;
  // Escaped once over the finished line, so the name, location and command are all covered.
  return escapeControls(line);
}

std::wstring describeApproval(Approvals& approvals, ServiceHost& host, const pipe::ClientInfo& client,
                              const std::wstring& token, ApprovalDetails& details) {
  if (!client.isAdmin) return kApprovalDetailsAdminText;
  const std::vector<AutorunRow> rows = host.engine().autorunRows();
  std::unordered_map<std::uint64_t, const AutorunRow*> byId;
  byId.reserve(rows.size());
  std::vector<std::uint64_t> listed;
  listed.reserve(rows.size());
  for (const AutorunRow& row : rows) {
    // The map points into `rows`, which is not changed afterwards, so the pointers hold until the
    // function returns.
    byId.emplace(row.id, &row);
    listed.push_back(row.id);
  }
  std::sort(listed.begin(), listed.end());
  Approvals::Approval approval;
  if (!approvals.show(token, host.tickCount(), listed, approval)) return kApprovalExpiredText;
  details.action = approval.action;
  details.pid = approval.pid;
  details.program = processImagePath(approval.pid);
  // The entries that need the approval first, so none hides among the asker's own.
  std::vector<std::wstring> own;
  details.entries.clear();
  details.entries.reserve(approval.rowIds.size());
  for (std::uint64_t id : approval.rowIds) {
    const auto found = byId.find(id);
    const AutorunRow* row = found == byId.end() ? nullptr : found->second;
    // Compared with the user recorded in the request, not with the administrator who is asking
    // now. An unlisted row counts as not the asker's.
    const bool asker = row != nullptr && ownedBy(autostart::rowOwnerSid(*row), approval.userSid);
    (asker ? own : details.entries).push_back(approvalEntryLine(row, id));
  }
  // Counted before the asker's own rows are appended; afterwards the size would cover both groups.
  details.notOwn = static_cast<std::uint32_t>(details.entries.size());
  details.entries.insert(details.entries.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return {};
}

std::wstring approveRequest(Approvals& approvals, const pipe::ClientInfo& client, const std::wstring& token,
                            std::uint64_t now) {
  if (!client.isAdmin) return kApprovalNeededText;
  if (!approvals.approve(token, now)) return kApprovalExpiredText;
  return {};
}

}  // namespace corvantis
