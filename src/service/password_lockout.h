// The watchdog password check of the service: counts wrong passwords per user and session and over
// all clients, locks a client out (and, after many wrong passwords from all clients together,
// everybody) for a growing time, logs each result and wipes the password text after use.
//
// A client is its user and session, not its process: a new process of the same user starts with
// the count its user already has, so starting processes afresh gives no further guesses. The
// lock of all clients holds every client, the program's own windows included.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/text.h"
#include "service/machine_switches.h"
#include "service/pipe_server.h"

namespace corvantis {

class PasswordGuard {
 public:
  static constexpr std::uint32_t kFailuresPerLock = 5;
  static constexpr std::uint64_t kFirstLockMs = 60000;
  static constexpr std::uint64_t kLongestLockMs = 3600000;
  static constexpr std::uint64_t kForgetAfterMs = 7200000;
  static constexpr std::uint64_t kWindowMs = 600000;
  static constexpr std::size_t kFailuresLockingEveryone = 30;

  struct Entry {
    std::uint32_t failures = 0;     // wrong passwords since the entry was made
    std::uint32_t locks = 0;        // lock-outs so far
    std::uint64_t lockedUntil = 0;  // tick; 0 or past when not locked
    std::uint64_t lastFailure = 0;  // tick of the latest wrong password
  };

  // Milliseconds the client is still locked out (its own lock or the lock of everyone); 0 when it
  // may try.
  std::uint64_t remaining(const std::wstring& userSid, std::uint32_t session, std::uint64_t now);
  // Reserves the one password check a user may have running: false when the user (any session)
  // already has one, so parallel guesses cannot all be checked before the first failure counts.
  // Every true is followed by one `release`.
  bool reserve(const std::wstring& userSid);
  void release(const std::wstring& userSid);
  // Counts one wrong password; returns the length of a lock it started (0 for none). `everyone`
  // tells that this failure locked out all clients.
  std::uint64_t fail(const std::wstring& userSid, std::uint32_t session, std::uint64_t now, bool& everyone);
  // A right password: the client's failures and locks are forgotten (the failure times of all
  // clients stay).
  void forget(const std::wstring& userSid, std::uint32_t session);

 private:
  using Key = std::pair<std::wstring, std::uint32_t>;  // user SID (lower-cased), session
  static Key keyOf(const std::wstring& userSid, std::uint32_t session);
  void prune(std::uint64_t now);  // mutex_ held

  std::mutex mutex_;  // guards everything below
  std::map<Key, Entry> entries_;
  std::deque<std::uint64_t> failureTimes_;  // one per wrong password of any client, oldest first
  std::set<std::wstring> checking_;        // users (lower-cased SIDs) with a check running
};

// What the check needs of the service; every member but lockedOut must be set.
struct PasswordChecks {
  std::function<bool()> watchdogOn;
  std::function<service::ProtectFlags()> secureSwitches;
  std::function<bool(const std::wstring& password)> verifyPassword;
  std::function<std::uint64_t()> tickCount;
  // Reports a lock that a wrong password started (logLockout, then the service's notice).
  std::function<void(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone)> lockedOut;
};

// Which switch decides whether a request needs the password.
enum class PasswordRule : std::int32_t { Menu = 0, Window = 1, Either = 2 };

inline constexpr const wchar_t* kCheckRunningText =
    L"Another password of yours is being checked. Try again in a moment.";

// The unconditional check. Returns the refusal text ("Wrong password." or the lock-out text),
// which the dispatcher sends with proto::errorReply; empty when the password is right. The
// password is wiped in every case.
std::wstring checkPassword(PasswordGuard& guard, const PasswordChecks& checks, const pipe::ClientInfo& client,
                           std::wstring& password, const std::wstring& what);
// Whether the watchdog is on and the rule's switch asks for the password.
bool passwordNeeded(const PasswordChecks& checks, PasswordRule rule);
// Checks only while the watchdog is on and the rule's switch asks for it; otherwise empty. The
// password is wiped in every case.
std::wstring requirePassword(PasswordGuard& guard, const PasswordChecks& checks, const pipe::ClientInfo& client,
                             std::wstring& password, const std::wstring& what, PasswordRule rule);

// Whole seconds of a lock, rounded up.
std::uint64_t lockSeconds(std::uint64_t ms);
// Writes the lock-out warning line.
void logLockout(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone);

}  // namespace corvantis
