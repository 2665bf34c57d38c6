// How often the windows of one session may ask the service to rescan the autostart entries. Each
// rescan reads every kind of the machine and of every signed-in user, and with the default switches
// any window may ask for one: each session gets a burst of a few, then one every 20 seconds, so
// that no window keeps the service scanning. What is let through may still join a rescan that
// runs or has just ended (AutostartMonitor::requestRescan). A refusal is answered only after a
// pause, so that a window asking again and again on every connection it may hold costs the
// service little more than an idle one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace corvantis {

class RescanLimiter {
 public:
  static constexpr double kBurst = 3;
  static constexpr std::uint64_t kEveryMs = 20000;
  // Buckets kept before those that refilled completely are dropped.
  static constexpr std::size_t kKeptSessions = 64;
  static constexpr std::uint32_t kRefusalPauseMs = 500;

  // How long the connection waits before a refusal is answered (tests shorten it).
  std::uint32_t refusalPauseMs = kRefusalPauseMs;

  // True when the session may ask for a rescan now; counts it then.
  bool allow(std::uint32_t session, std::uint64_t now);

 private:
  struct Bucket {
    double left = kBurst;
    std::uint64_t last = 0;
  };
  std::mutex mutex_;  // guards buckets_
  std::map<std::uint32_t, Bucket> buckets_;
};

}  // namespace corvantis
