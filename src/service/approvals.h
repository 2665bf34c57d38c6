// Administrator approvals of autostart changes: a window that is not an administrator asks for an
// approval of one action on a list of rows, an administrator's process is shown what it covers and
// approves it by its token, and the window may then change each of those rows once with that
// action, within two minutes. The table is bounded per process, per user, per session and in all,
// so no client can fill it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "service/pipe_server.h"
#include "service/service_host.h"

namespace corvantis {

// 32 lower-case hexadecimal digits from the system's random generator; empty when it fails.
std::wstring randomToken();

class Approvals {
 public:
  static constexpr std::uint64_t kLifetimeMs = 120000;
  static constexpr std::size_t kPerProcess = 4;
  static constexpr std::size_t kPerUser = 16;
  static constexpr std::size_t kPerSession = 16;
  static constexpr std::size_t kInAll = 32;
  static constexpr std::uint8_t kActionCount = 10;  // autostart actions 0 to 9
  static constexpr std::uint8_t kDeleteAction = 2;

  struct Approval {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
    std::wstring userSid;  // possibly empty
    std::uint8_t action = 0;
    std::vector<std::uint64_t> rowIds;  // each at most once; a row leaves the list when it is used
    std::uint64_t created = 0;  // tick
    bool approved = false;
  };

  // Tests give their own token maker; the service uses randomToken.
  explicit Approvals(std::function<std::wstring()> makeToken = randomToken);

  // Makes room for one more request of the process: drops the process's oldest beyond its few,
  // and the busiest process's oldest of the user or the session when they are full; false when
  // there is no room and nothing may be dropped.
  bool makeRoom(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid, std::uint64_t now);
  // Records a waiting request and returns its token; empty when none was made. `refused` tells
  // that the table had no room (as opposed to no random token). A row listed twice counts once.
  std::wstring create(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid, std::uint8_t action,
                      std::vector<std::uint64_t> rowIds, std::uint64_t now, bool& refused);
  // An administrator's approval; false when the token is unknown or expired.
  bool approve(const std::wstring& token, std::uint64_t now);
  // The token is approved, was asked by this pid for this action and still lists the row; a grant
  // uses the row up, and the request goes with its last row.
  bool grants(const std::wstring& token, std::uint32_t pid, std::uint8_t action, std::uint64_t rowId,
              std::uint64_t now);
  // A copy of the waiting or approved request of the token, for an administrator to see; false
  // when it is unknown or expired. The request keeps only the rows among `listed` (sorted), so that
  // it never covers a row that was not shown as an entry; `out` has the rows as they were before.
  bool show(const std::wstring& token, std::uint64_t now, const std::vector<std::uint64_t>& listed, Approval& out);
  std::size_t size();

 private:
  void prune(std::uint64_t now);  // mutex_ held
  bool makeRoomLocked(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid);
  // The oldest request (smallest creation tick, then first token) matching; end() when none.
  template <typename Match>
  std::map<std::wstring, Approval>::iterator oldest(Match match);
  // Makes room for one more request among those matching (at most `limit`): drops the oldest
  // request of the process that holds most of them (on a tie the smallest pid) while that process
  // holds at least 2; false when there is no room and nothing may be dropped. mutex_ held.
  template <typename Match>
  bool makeRoomAmong(Match match, std::size_t limit);

  std::function<std::wstring()> makeToken_;
  std::mutex mutex_;  // guards table_
  std::map<std::wstring, Approval> table_;
};

// What the approval check needs of the service.
struct ApprovalChecks {
  // False when the engine has no such row; else the owner's SID of a per-user row, or empty.
  std::function<bool(std::uint64_t rowId, std::wstring& ownerSid)> rowOwner;
  std::function<std::uint64_t()> tickCount;
};
ApprovalChecks approvalChecksFor(ServiceHost& host);

// The row's owner (autostart::rowOwnerSid; empty for the machine's) is the user of that SID, so the
// row lies in that user's own places.
bool ownedBy(const std::wstring& ownerSid, const std::wstring& userSid);

// May this client change the row with the action? Administrators and the client's own per-user
// rows need no token; a row the engine does not know is refused; anything else needs an approved
// token that still lists the row (and uses it up).
bool approvalGranted(Approvals& approvals, const ApprovalChecks& checks, const pipe::ClientInfo& client,
                     std::uint64_t rowId, std::uint8_t action, const std::wstring& token);

inline constexpr const wchar_t* kApprovalNeededText = L"Administrator approval needed.";
inline constexpr const wchar_t* kNoApprovalText = L"No approval could be prepared.";
inline constexpr const wchar_t* kApprovalExpiredText = L"This approval request expired: try again.";
inline constexpr const wchar_t* kApprovalDetailsAdminText = L"Only an administrator can see what an approval covers.";
inline constexpr std::uint64_t kRefusalLineEveryMs = 60000;

// The limit of the approval requests a client may leave waiting: the room the table makes for one
// more of its process (Approvals::makeRoom), asked before the request's work; a refusal is logged
// at most once a minute. The table is the service's; the request context points the limit at it.
class WaitingApprovalLimiter {
 public:
  static constexpr std::uint32_t kRefusalPauseMs = 500;
  // How long a refused request's connection waits before it is answered (tests shorten it).
  std::uint32_t refusalPauseMs = kRefusalPauseMs;
  Approvals* table = nullptr;
  std::atomic<std::uint64_t> lastRefusalLine{0};  // tick of the last refusal line, 0 for never

  bool allow(const pipe::ClientInfo& client, double, std::uint64_t now, double = 0);
};

// Request of an approval: returns the token, or empty with the failure reply in `failure`. A
// refusal for lack of room is logged at most once a minute (`lastRefusalLine`, 0 for never).
std::wstring requestApproval(Approvals& approvals, std::atomic<std::uint64_t>& lastRefusalLine,
                             const pipe::ClientInfo& client, std::uint8_t action, std::vector<std::uint64_t> rowIds,
                             std::uint64_t now, std::wstring& failure);
// True when the caller should write the refusal line now; claims the minute for it.
bool claimRefusalLine(std::atomic<std::uint64_t>& lastRefusalLine, std::uint64_t now);

// What an approval would cover, for the administrator to see before approving: the action, the
// asking process and one line per row. The rows outside the asking user's own places (the machine's,
// another user's, one no longer listed), which are what the approval is for, come first.
struct ApprovalDetails {
  std::uint8_t action = 0;
  std::uint32_t pid = 0;
  std::wstring program;               // the asking process's image path; empty when it ended
  std::vector<std::wstring> entries;  // one line per row
  std::uint32_t notOwn = 0;           // how many of the entries, from the first, are not the asker's own
};
// One line of the details for a row, from the rows the engine lists; names with control characters
// escaped.
// `row` is null when the engine does not list the id.
std::wstring approvalEntryLine(const AutorunRow* row, std::uint64_t rowId);
// The details of a token for an administrator: empty on success, else the failure reply. The
// request keeps only the rows shown as entries the engine lists.
std::wstring describeApproval(Approvals& approvals, ServiceHost& host, const pipe::ClientInfo& client,
                              const std::wstring& token, ApprovalDetails& details);

// An administrator's approval of a token: empty on success (which the request records), else the
// failure reply.
std::wstring approveRequest(Approvals& approvals, const pipe::ClientInfo& client, const std::wstring& token,
                            std::uint64_t now);

}  // namespace corvantis
