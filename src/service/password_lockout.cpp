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

std::wstring clientText(const pipe::ClientInfo& client) {
  return L" (pid " + std::to_wstring(client.pid) + L", session " + std::to_wstring(client.session) + L")";
}

}  // namespace

PasswordGuard::Key PasswordGuard::keyOf(const std::wstring& userSid, std::uint32_t session) {
  return {toLower(userSid), session};
}

void PasswordGuard::prune(std::uint64_t now) {
  while (!failureTimes_.empty() && now - failureTimes_.front() > kWindowMs - 1) failureTimes_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lastFailure > kForgetAfterMs && now >= it->second.lockedUntil)
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::uint64_t PasswordGuard::remaining(const std::wstring& userSid, std::uint32_t session, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  std::uint64_t result = 0;
  if (failureTimes_.size() >= kFailuresLockingEveryone) result = failureTimes_.front() + kWindowMs - now;
  auto it = entries_.find(keyOf(userSid, session));
  if (it != entries_.end() && it->second.lockedUntil > now && it->second.lockedUntil - now > result)
    result = it->second.lockedUntil - now;
  return result;
}

std::uint64_t PasswordGuard::fail(const std::wstring& userSid, std::uint32_t session, std::uint64_t now,
                                  bool& everyone) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  everyone = false;
  failureTimes_.push_back(now);
  Entry& entry = entries_[keyOf(userSid, session)];
  entry.lastFailure = now;
  ++entry.failures;
  std::uint64_t result = 0;
  if (entry.failures % kFailuresPerLock == 0) {
    std::uint64_t length = kFirstLockMs;
    for (std::uint32_t i = 0; i < entry.locks && length < kLongestLockMs; ++i) length *= 2;
    length = std::min(length, kLongestLockMs);
    ++entry.locks;
    entry.lockedUntil = now + length;
    result = length;
  }
  if (failureTimes_.size() == kFailuresLockingEveryone) {
    everyone = true;
    result = std::max(result, failureTimes_.front() + kWindowMs - now);
  }
  return result;
}

void PasswordGuard::forget(const std::wstring& userSid, std::uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(keyOf(userSid, session));
}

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
  std::uint64_t now = checks.tickCount();
  // A locked client costs no derivation: nothing is checked or counted.
  std::uint64_t ms = guard.remaining(client.userSid, client.session, now);
  if (ms > 0)
    return L"Too many wrong passwords. Try again in " + std::to_wstring(lockSeconds(ms)) +
           L" seconds, or turn the watchdog off as an administrator (Corvantis.exe --watchdog off).";
  bool right = checks.verifyPassword(password);
  wipeString(password);
  if (!right) {
    bool everyone = false;
    std::uint64_t lock = guard.fail(client.userSid, client.session, now, everyone);
    logError(L"Watchdog: wrong password to " + what + clientText(client) + L".");
    if (lock > 0 && checks.lockedOut) checks.lockedOut(client, lock, everyone);
    return L"Wrong password.";
  }
  guard.forget(client.userSid, client.session);
  logInfo(L"Watchdog: password given to " + what + clientText(client) + L".");
  return {};
}

std::wstring requirePassword(PasswordGuard& guard, const PasswordChecks& checks, const pipe::ClientInfo& client,
                             std::wstring& password, const std::wstring& what, PasswordRule rule) {
  WipeOnExit wipe(password);
  if (!checks.watchdogOn()) return {};
  service::ProtectFlags switches = checks.secureSwitches();
  bool needed = rule == PasswordRule::Menu     ? switches.menu
                : rule == PasswordRule::Window ? switches.window
                                               : (switches.menu || switches.window);
  if (!needed) return {};
  return checkPassword(guard, checks, client, password, what);
}

}  // namespace corvantis
