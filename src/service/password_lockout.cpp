/*
 * Takes a client's password attempt through a guard that keeps failure counts, locks and running
 * checks behind one mutex. An attempt reserves the user, asks for any remaining lock, verifies the
 * text and then either counts a failure or forgets the client's earlier ones; the reservation ends
 * only after that. Verification runs outside the mutex, so a slow check for one user does not hold
 * up another's. Because checks can finish out of order, the counting tolerates a tick older than
 * one already stored.
 */
#include "service/password_lockout.h"

#include <windows.h>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"

namespace corvantis {
namespace {

// Wipes the password when the check leaves, whichever way it leaves.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::wstring& text) : text_(text) {}
  ~WipeOnExit() { wipeString(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::wstring& text_;
};

// Milliseconds from `then` to `now`; a tick taken before `now` but counted after it (a check that
// finished later) is no age at all rather than a huge unsigned one.
std::uint64_t ageOf(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

// The user's reservation, released whichever way the check leaves.
class Reservation {
 public:
  Reservation(PasswordGuard& guard, const std::wstring& userSid)
      : guard_(guard), userSid_(userSid), held_(guard.reserve(userSid)) {}
  // A refused reservation must not release anything: that would free the one belonging to the
  // check still running.
  ~Reservation() {
    if (held_) guard_.release(userSid_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool held() const { return held_; }

 private:
  PasswordGuard& guard_;
  const std::wstring& userSid_;
  bool held_;
};

std::wstring clientText(const pipe::ClientInfo& client) {
  return L" (pid " + std::to_wstring(client.pid) + L", session " + std::to_wstring(client.session) + L")";
}

}  // namespace

PasswordGuard::Key PasswordGuard::keyOf(const std::wstring& userSid, std::uint32_t session) {
  return {toLower(userSid), session};
}

// A failure leaves the window at an age of exactly 600000 ms, so the oldest one kept is at most
// 599999 ms old and a lock of everyone computed from it is at least 1 ms. The loop can stop at the
// first recent failure because the deque is sorted.
void PasswordGuard::prune(std::uint64_t now) {
  while (!failureTimes_.empty() && ageOf(failureTimes_.front(), now) > kWindowMs - 1) failureTimes_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing an entry resets both its count and the doubling of its locks, so a long quiet time
    // and an expired lock are both required.
    if (ageOf(it->second.lastFailure, now) > kForgetAfterMs && now >= it->second.lockedUntil)
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::uint64_t PasswordGuard::remaining(const std::wstring& userSid, std::uint32_t session, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  std::uint64_t result = 0;
  // The lock of everyone lasts until the oldest failure leaves the window: with 30 failures, the
  // oldest 100000 ms old, 500000 ms remain.
  if (failureTimes_.size() >= kFailuresLockingEveryone) result = kWindowMs - ageOf(failureTimes_.front(), now);
  auto it = entries_.find(keyOf(userSid, session));
  // The test against `now` keeps the unsigned subtraction from wrapping; the longer of the two
  // locks wins.
  if (it != entries_.end() && it->second.lockedUntil > now && it->second.lockedUntil - now > result)
    result = it->second.lockedUntil - now;
  return result;
}

std::uint64_t PasswordGuard::fail(const std::wstring& userSid, std::uint32_t session, std::uint64_t now,
                                  bool& everyone) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  everyone = false;
  // Kept in order: a failure counted late may carry an earlier tick than the newest.
  failureTimes_.insert(std::upper_bound(failureTimes_.begin(), failureTimes_.end(), now), now);
  Entry& entry = entries_[keyOf(userSid, session)];
  entry.lastFailure = std::max(entry.lastFailure, now);
  ++entry.failures;
  std::uint64_t result = 0;
  if (entry.failures % kFailuresPerLock == 0) {
    std::uint64_t length = kFirstLockMs;
    // Doubles once per earlier lock: failures 5, 10 and 15 lock for 60000, 120000 and 240000 ms.
    // The seventh lock would reach 3840000 and is cut to 3600000; ending the loop there also keeps
    // `length` from overflowing.
    for (std::uint32_t i = 0; i < entry.locks && length < kLongestLockMs; ++i) length *= 2;
    length = std::min(length, kLongestLockMs);
    ++entry.locks;
    entry.lockedUntil = std::max(entry.lockedUntil, now + length);
    result = length;
  }
  // Equality, not "at least": a further failure from a check that was already running does not
  // announce the same lock again, while `remaining` still applies it.
  if (failureTimes_.size() == kFailuresLockingEveryone) {
    everyone = true;
    result = std::max(result, kWindowMs - ageOf(failureTimes_.front(), now));
  }
  return result;
}

bool PasswordGuard::reserve(const std::wstring& userSid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `insert` tells whether the user was absent, so testing and reserving are one step under the
  // mutex.
  return checking_.insert(toLower(userSid)).second;
}

void PasswordGuard::release(const std::wstring& userSid) {
  std::lock_guard<std::mutex> lock(mutex_);
  checking_.erase(toLower(userSid));
}

void PasswordGuard::forget(const std::wstring& userSid, std::uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(keyOf(userSid, session));
}

// 59001 ms gives 60 and 1 ms gives 1, so a client that is still locked is not told 0 seconds.
std::uint64_t lockSeconds(std::uint64_t ms) { return (ms + 999) / 1000; }

void logLockout(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) {
  std::wstring seconds = std::to_wstring(lockSeconds(ms));
  if (everyone)
    logError(L"Watchdog: too many wrong passwords from all programs together; nobody's password is checked for " +
             seconds + L" seconds.");
  else
    logError(L"Watchdog: too many wrong passwords from pid " + std::to_wstring(client.pid) + L" (session " +
             std::to_wstring(client.session) + L"); its passwords are not checked for " + seconds + L" seconds.");
}

std::wstring checkPassword(PasswordGuard& guard, const PasswordChecks& checks, const pipe::ClientInfo& client,
                           std::wstring& password, const std::wstring& what) {
  WipeOnExit wipe(password);
  // The attempt is reserved before the lock is read, and counted before the reservation ends:
  // a user's parallel guesses wait for the first one's count instead of all being checked.
  Reservation reservation(guard, client.userSid);
  if (!reservation.held()) return kCheckRunningText;
  // A locked client costs no derivation: nothing is checked or counted.
  std::uint64_t ms = guard.remaining(client.userSid, client.session, checks.tickCount());
  if (ms > 0)
    return L"Too many wrong passwords. Try again in " + std::to_wstring(lockSeconds(ms)) +
           L" seconds, or turn the watchdog off as an administrator (Corvantis.exe --watchdog off).";
  bool right = checks.verifyPassword(password);
  wipeString(password);
  if (!right) {
    bool everyone = false;
    // The tick is read again because verification takes time: a lock runs from its end, not from
    // its start.
    std::uint64_t lock = guard.fail(client.userSid, client.session, checks.tickCount(), everyone);
    logError(L"Watchdog: wrong password to " + what + clientText(client) + L".");
    if (lock > 0 && checks.lockedOut) checks.lockedOut(client, lock, everyone);
    return L"Wrong password.";
  }
  guard.forget(client.userSid, client.session);
  logInfo(L"Watchdog: password given to " + what + clientText(client) + L".");
  return {};
}

bool passwordNeeded(const PasswordChecks& checks, PasswordRule rule) {
  if (!checks.watchdogOn()) return false;
  service::ProtectFlags switches = checks.secureSwitches();
  return rule == PasswordRule::Menu     ? switches.menu
         : rule == PasswordRule::Window ? switches.window
                                        : (switches.menu || switches.window);
}

std::wstring requirePassword(PasswordGuard& guard, const PasswordChecks& checks, const pipe::ClientInfo& client,
                             std::wstring& password, const std::wstring& what, PasswordRule rule) {
  // Needed although `checkPassword` wipes too, because the return below leaves without calling it.
  WipeOnExit wipe(password);
  if (!passwordNeeded(checks, rule)) return {};
  return checkPassword(guard, checks, client, password, what);
}

}  // namespace corvantis
