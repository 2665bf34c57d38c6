// How often one user may ask the service for a costly request. Each user (its SID, within its
// session) gets a burst of a few, then one every so many seconds; a refusal is answered only after a
// pause, so that a window asking again and again on every connection it may hold costs the service
// little more than an idle one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace corvantis {

class UserRequestLimiter {
 public:
  // Buckets kept before those that refilled completely are dropped.
  static constexpr std::size_t kKeptUsers = 64;

  UserRequestLimiter(double burst, std::uint64_t everyMs, std::uint32_t refusalPauseMs)
      : refusalPauseMs(refusalPauseMs), burst_(burst), everyMs_(everyMs) {}

  // How long the connection waits before a refusal is answered (tests shorten it).
  std::uint32_t refusalPauseMs;

  // True when the user of the session may ask now; counts it then. Users whose SID is not known
  // share one count per session.
  bool allow(const std::wstring& userSid, std::uint32_t session, std::uint64_t now);

 private:
  struct Bucket {
    double left = 0;
    std::uint64_t last = 0;
  };
  const double burst_;
  const std::uint64_t everyMs_;
  std::mutex mutex_;  // guards buckets_
  std::map<std::pair<std::wstring, std::uint32_t>, Bucket> buckets_;  // by lower-case SID and session
};

// A limiter with its figures at hand (tests and texts name them).
template <int Burst, std::uint64_t EveryMs>
class BurstLimiter : public UserRequestLimiter {
 public:
  static constexpr double kBurst = Burst;
  static constexpr std::uint64_t kEveryMs = EveryMs;
  static constexpr std::uint32_t kRefusalPauseMs = 500;
  BurstLimiter() : UserRequestLimiter(kBurst, kEveryMs, kRefusalPauseMs) {}
};

// Rescans of the autostart entries: each reads every kind of the machine and of every signed-in
// user, and with the default switches any window may ask for one. What is let through may still
// join a rescan that runs or has just ended (AutostartMonitor::requestRescan).
using RescanLimiter = BurstLimiter<3, 20000>;

// Whole activity lists for a standard user's window: a window needs one when it connects and after
// a clear; it is otherwise given only the rows that changed. A list withheld is given at a later
// ask (the window asks again with the same numbers).
using WholeListLimiter = BurstLimiter<4, 3000>;

// A standard user's notes on and deletes of the machine's backups: each rewrites or removes what
// every user's restore reads. A window sends one when its user saves a note or deletes a choice of
// backups, so a few at once and then one every few seconds leaves any real use alone.
using BackupChangeLimiter = BurstLimiter<4, 5000>;

// A standard user's Telegram test messages: each goes out through the machine's bot at once, ahead
// of the notices waiting in its queue, which a full queue then drops. A user tries the settings a
// few times, then once every half minute is plenty.
using TelegramTestLimiter = BurstLimiter<3, 30000>;

}  // namespace corvantis
