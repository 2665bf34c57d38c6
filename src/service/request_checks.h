// The checks a window request passes before it acts: the watchdog password where a request
// loosens the protection, the peer's right to the process it names, and the cleaning of text
// that a window asks the service to log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "config/rule_store.h"
#include "core/hourly_budget.h"
#include "engine/process_row.h"
#include "service/approvals.h"
#include "service/password_lockout.h"
#include "service/pipe_server.h"
#include "service/request_kinds.h"
#include "service/request_limiter.h"
#include "service/service_host.h"

namespace corvantis {

// What windows may write to the service's log. Each user in each session may write a burst of
// lines, then one a second; the windows of one session together write at most a fixed amount of
// text an hour, so window lines can neither flood the service's log nor rotate its own lines out
// of the log file, and one session's flood leaves the other sessions their own hour. (The log
// itself holds each user's lines to the user's own hour as well.)
class WindowLogLimiter {
 public:
  static constexpr double kBurstLines = 20;
  static constexpr std::uint64_t kLineEveryMs = 1000;
  static constexpr std::uint64_t kHourMs = HourlyBudget::kHourMs;
  static constexpr std::uint64_t kUnitsPerHour = 524288;  // 1 MiB of UTF-16 text per session
  // True when the client may write a line of `units` text units now; counts it then.
  bool allow(const pipe::ClientInfo& client, std::size_t units, std::uint64_t now);
  bool allow(const pipe::ClientInfo& client, double units, std::uint64_t now, double = 0) {
    return allow(client, static_cast<std::size_t>(units), now);
  }
  // How long a refused line's connection waits before it is answered (tests shorten it).
  std::uint32_t refusalPauseMs = 500;

 private:
  struct Bucket {
    double lines = kBurstLines;
    std::uint64_t last = 0;
  };
  std::mutex mutex_;  // guards everything below
  std::map<std::pair<std::wstring, std::uint32_t>, Bucket> buckets_;  // by user SID and session
  HourlyBudget sessions_{kUnitsPerHour};  // by session
  std::uint64_t lastSweep_ = 0;
};

// What every request of one service shares.
struct RequestContext {
  RequestContext(ServiceHost& serviceHost, PasswordGuard& passwordGuard, Approvals& approvalTable)
      : host(serviceHost), guard(passwordGuard), approvals(approvalTable) {
    waitingApprovals.table = &approvals;
  }
  ServiceHost& host;
  PasswordGuard& guard;
  Approvals& approvals;
  RequestBudget budget;  // every request of a standard user
  // One counter for each per-user limit (request_kinds.h).
#define CORVANTIS_LIMIT_MEMBER(name, member, type, measured, text) type member;
  CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_MEMBER)
#undef CORVANTIS_LIMIT_MEMBER
  // A request's posted job that has not run yet, by kind: one at a time waits on the loop.
  std::array<std::atomic<bool>, kRequestKinds.size()> postedPending{};
  // Requests refused by a limit, by kind (the budget's refusals of a number that is no kind are
  // not counted): what a window at work must never meet, and what a flood meets.
  std::array<std::atomic<std::uint64_t>, kRequestKinds.size()> refusals{};

  // Counts `weight` against the limit for the client; false when it is over it, with the pause its
  // refusal waits. `room`: what the user's count may hold for it at least, for a limit measured by
  // what a request carries (the user's whole list).
  bool allowLimit(UserLimit limit, const pipe::ClientInfo& client, double weight, std::uint64_t now,
                  std::uint32_t& pauseMs, double room = 0) {
    switch (limit) {
#define CORVANTIS_LIMIT_CASE(name, member, type, measured, text) \
  case UserLimit::name:                                          \
    pauseMs = member.refusalPauseMs;                             \
    return member.allow(client, weight, now, room);
      CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_CASE)
#undef CORVANTIS_LIMIT_CASE
    }
    return true;
  }
  // How long a refusal of the limit waits before it is answered.
  std::uint32_t refusalPauseOf(UserLimit limit) const {
    switch (limit) {
#define CORVANTIS_LIMIT_PAUSE(name, member, type, measured, text) \
  case UserLimit::name:                                           \
    return member.refusalPauseMs;
      CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_PAUSE)
#undef CORVANTIS_LIMIT_PAUSE
    }
    return 0;
  }
};

// Wipes the password it holds when it goes out of scope, so no path of a request keeps one.
struct WipedPassword {
  std::wstring text;
  WipedPassword() = default;
  WipedPassword(const WipedPassword&) = delete;
  WipedPassword& operator=(const WipedPassword&) = delete;
  ~WipedPassword() { wipeString(text); }
};

PasswordChecks passwordChecksFor(ServiceHost& host);

// Empty when the request may go on, else the refusal text. The password is wiped in every case.
std::wstring requirePassword(RequestContext& context, const pipe::ClientInfo& client, std::wstring& password,
                             const std::wstring& words, PasswordRule rule);
std::wstring checkPassword(RequestContext& context, const pipe::ClientInfo& client, std::wstring& password,
                           const std::wstring& words);

// Answers that stiffen the protection (keep suspended, add to the suspend list, end, block) need no
// password.
inline constexpr std::uint32_t kPasswordFreeAnswers = 0xC889;
bool answerNeedsPassword(std::uint8_t code);

// Removing a rule needs the password when it would drop a suspend rule. The test is the one the
// removal itself applies (the path key), so a rule that differs only in spelling is still guarded.
bool removeNeedsPassword(const RuleStore& rules, const std::wstring& path, bool oneList, ListKind list);

// The words and switch rule of an unlock (0 open the window, 1 let a held program run, 2 quit the
// window, 3 turn the watchdog off).
const wchar_t* unlockWords(std::uint8_t unlock);
PasswordRule unlockRule(std::uint8_t unlock);

// A client that is not an administrator may see and answer only the rows of processes of its own
// session and user, by the session and user the row took when the process was captured (running or
// ended since): a session number is handed to another user after a sign-out.
bool mayActOnRow(const pipe::ClientInfo& client, const ProcessRow& row);
// The rows such a client owns.
RowOwner rowOwnerOf(const pipe::ClientInfo& client);

// What a client may read of something (a log line, a file event, an autostart row) that concerns
// one Windows session and one user. `session` is the session's number, kLogMachineWide for no
// one session or kLogAdminsOnly for one that is not known; `userSid` is the user's SID or empty
// for no one user. An administrator reads everything; anyone else reads what concerns the machine
// as a whole (no session, no user) and what concerns its own session or its own user and no other.
bool clientMaySee(const pipe::ClientInfo& client, std::uint32_t session, const std::wstring& userSid);

// The session a process's lines and events concern: its session while it runs, else kLogAdminsOnly.
std::uint32_t concernedSession(ServiceHost& host, std::uint32_t pid);

// Whose doing the lines a client's request writes are (ScopedLogCause): the client's user, or its
// session when the user is not known. An administrator's requests write the service's own lines
// unless `evenAdmins`.
std::wstring requestLogCause(const pipe::ClientInfo& client, bool evenAdmins = false);

// "pid 4242 (session 3, user S-1-5-...)": who asked for a change that the log records.
std::wstring requesterText(const pipe::ClientInfo& client);
inline constexpr const wchar_t* kOtherSessionText = L"This program runs in another user's session.";

// A window's log text as the service writes it: cut to 4000 units and "…", every control or line
// break character turned into a space, and prefixed with the window's process and session so that a
// window cannot pass its text off as the service's own line.
inline constexpr std::size_t kLogTextLimit = 4000;
std::wstring windowLogLine(const pipe::ClientInfo& client, const std::wstring& text);

}  // namespace corvantis
