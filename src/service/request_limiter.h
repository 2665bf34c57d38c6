// How often one user may ask the service for a costly request. Each user (its SID, within its
// session) gets a burst of a few, then one every so many seconds; a refusal is answered only after a
// pause, so that a window asking again and again on every connection it may hold costs the service
// little more than an idle one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "service/pipe_server.h"
#include "service/request_kinds.h"

namespace corvantis {

// The longest any refused request waits before its refusal is answered.
inline constexpr std::uint32_t kLongestRefusalPauseMs = 2000;

// Waits a refused request's pause (at most the longest) before its refusal is answered. On a pipe
// server's serving thread the wait is the server's: it comes after the request's memory went back
// to the frame budget, and a stop ends it at once (pipe::delayReply); elsewhere it waits here.
void pauseRefusal(std::uint32_t ms);

class UserRequestLimiter {
 public:
  // Buckets kept before those that refilled completely are dropped.
  static constexpr std::size_t kKeptUsers = 64;

  UserRequestLimiter(double burst, std::uint64_t everyMs, std::uint32_t refusalPauseMs)
      : refusalPauseMs(refusalPauseMs), burst_(burst), everyMs_(everyMs) {}

  // How long the connection waits before a refusal is answered (tests shorten it).
  std::uint32_t refusalPauseMs;

  // True when the user of the session may ask now; counts it then, `cost` requests' worth. Users
  // whose SID is not known share one count per session. A cost above the burst is let through
  // only from a full count, which it then leaves in debt. `room`, when more than the burst, is what
  // the user's count may hold for this ask (a count measured by what a request carries: as much as
  // the whole of it).
  bool allow(const std::wstring& userSid, std::uint32_t session, std::uint64_t now, double cost = 1,
             double room = 0);
  bool allow(const pipe::ClientInfo& client, double cost, std::uint64_t now, double room = 0) {
    return allow(client.userSid, client.session, now, cost, room);
  }
  // Counts what was given already (a reply's bytes): the count may go into debt, which later asks
  // wait out.
  void charge(const pipe::ClientInfo& client, double cost, std::uint64_t now);

 private:
  struct Bucket {
    double left = 0;
    std::uint64_t last = 0;
  };
  bool take(const std::wstring& userSid, std::uint32_t session, std::uint64_t now, double cost, bool always,
            double room);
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

// The rows a standard user's window is given, counted in lists of kListFloorRows rows: a reply
// costs the rows it carries, however they are cut into replies and however many rows the user has,
// so what a user's flood of them costs the service is bounded alike for every user: the burst's
// rows, then a list's every few seconds. A window needs its whole list when it connects and after a
// clear, and otherwise the rows that changed: each user's count holds the burst or, when it is
// longer, the user's whole list, which a full count therefore always gives. A reply withheld is
// given at a later ask (the window asks again with the same numbers).
class WholeListLimiter : public BurstLimiter<4, 3000> {
 public:
  static constexpr std::size_t kListFloorRows = 4096;
  // What `rows` rows cost; the user's whole list, of the rows it may see, is the room its count has.
  static double costOf(std::size_t rows) { return static_cast<double>(rows) / static_cast<double>(kListFloorRows); }
};

// Every request a standard user sends spends from the user's budget (per user and session): its
// kind's cost (kRequestKinds) and one more for each kBytesPerUnit it carries, and once answered one
// more for each kBytesPerUnit of its reply (the rows of activity lists count against their own
// limit instead). A window at work asks for a few changes a second; a request beyond the budget is
// refused after the pause, so the user's windows asking back to back on every connection they may
// hold cost the service little.
class RequestBudget : public UserRequestLimiter {
 public:
  static constexpr double kBurst = 600;
  static constexpr std::uint64_t kEveryMs = 16;  // about 62 units a second
  static constexpr std::uint32_t kRefusalPauseMs = 500;
  static constexpr std::size_t kBytesPerUnit = 16384;
  static constexpr std::uint32_t kLongestRefusalPauseMs = corvantis::kLongestRefusalPauseMs;
  RequestBudget() : UserRequestLimiter(kBurst, kEveryMs, kRefusalPauseMs) {}
  // A refused request of `cost` waits the pause, or as long as the budget takes to earn the cost
  // back when that is longer (up to the longest pause): a refusal answers only after the request
  // was read, so a user whose connections send the largest requests back to back would otherwise
  // have the service read megabytes a second only to refuse them.
  std::uint32_t refusalPauseFor(double cost) const {
    const double earned = static_cast<double>(refusalPauseMs) * cost * static_cast<double>(kEveryMs) /
                          static_cast<double>(kRefusalPauseMs);
    const double longest = static_cast<double>(refusalPauseMs) * kLongestRefusalPauseMs / kRefusalPauseMs;
    return static_cast<std::uint32_t>(std::clamp(earned, static_cast<double>(refusalPauseMs), longest));
  }
  // A request of the kind: its cost and a unit for every so many bytes it carries (its entry's).
  static double costOf(const RequestKind& kind, std::size_t requestBytes) {
    return static_cast<double>(kind.cost) + static_cast<double>(requestBytes / kind.bytesPerUnit);
  }
  // What a reply gives, or a request of no kind carries.
  static double costOf(std::size_t bytes) { return static_cast<double>(bytes / kBytesPerUnit); }
};
inline constexpr const wchar_t* kRequestBudgetText = L"Too many requests from your windows: try again in a moment.";

// No limit: what the kinds without one count against.
struct NoLimit {
  std::uint32_t refusalPauseMs = 0;
  bool allow(const pipe::ClientInfo&, double, std::uint64_t, double = 0) { return true; }
};

// A standard user's notes on and deletes of the machine's backups: each rewrites or removes what
// every user's restore reads. A window sends one when its user saves a note or deletes a choice of
// backups, so a few at once and then one every few seconds leaves any real use alone.
using BackupChangeLimiter = BurstLimiter<4, 5000>;

// A standard user's Telegram test messages: each goes out through the machine's bot at once, ahead
// of the notices waiting in its queue, which a full queue then drops. A user tries the settings a
// few times, then once every half minute is plenty.
using TelegramTestLimiter = BurstLimiter<3, 30000>;

}  // namespace corvantis
