// The watchdog: follows the machine switches once a tick, tells the windows when they change and
// keeps a window running in every signed-in user session while it is on (or once after an update,
// through the restart-window marker). The service owns one and runs `tick` on its loop thread; what
// belongs to the service (its pipe server, status report, host, clock) comes in through `Hooks`.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/machine_switches.h"
#include "service/pipe_server.h"
#include "service/proto_events.h"
#include "service/wire.h"

namespace corvantis::service {

// A window younger than this counts as there even before it connects.
inline constexpr std::uint64_t kYoungWindowMs = 30000;
// Age of an instance whose creation time is unknown: older than any limit.
inline constexpr std::uint64_t kUnknownAge = ~std::uint64_t{0};

// Another running copy of the executable, with its age.
struct InstanceAge {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  std::uint64_t ageMs = kUnknownAge;
};

// Age in ms between a creation time and now (both FILETIME numbers); kUnknownAge when the creation
// time is 0 or later than now.
std::uint64_t instanceAgeMs(std::uint64_t createTime, std::uint64_t nowFileTime);

// A window of the session holds an event stream under the session's user (sid non-empty, compared
// ignoring case) from a process among the instances of that session, or an instance in the session
// is younger than kYoungWindowMs.
bool sessionHasWindow(std::uint32_t session, const std::vector<pipe::ClientInfo>& streams,
                      const std::vector<InstanceAge>& instances, const std::wstring& sid);

// The controls the service accepts: shutdown, session change and pre-shutdown always, stop only
// with the watchdog off; none while it is starting or stopping.
DWORD watchdogControls(bool watchdogOn, DWORD currentState);

class Watchdog {
 public:
  // What the watchdog needs from the service. Every member must be set.
  struct Hooks {
    std::function<bool()> watchdogOn;
    std::function<ProtectFlags()> readProtectFlags;
    std::function<bool(bool on)> protectProcess;
    // Reports the accepted controls for the switch under the service's status lock.
    std::function<void(bool on)> applyControls;
    std::function<void()> saveTrainingAccepted;
    std::function<void(const proto::Bytes& event)> broadcast;
    std::function<bool()> pipeRunning;
    std::function<void()> ensurePipe;
    std::function<std::vector<std::uint32_t>()> userSessions;
    std::function<std::vector<pipe::ClientInfo>()> clients;
    std::function<std::vector<InstanceAge>()> instances;
    // The session's user SID; empty when it cannot be learned.
    std::function<std::wstring(std::uint32_t session)> userSid;
    // Starts the window ("--tray") in the session; on failure fills the error text.
    std::function<bool(std::uint32_t session, std::wstring& error)> launchWindow;
    std::function<std::uint64_t()> tickNow;  // tick milliseconds
    std::wstring markerPath;
  };

  // Per-session start history; made for every signed-in session seen, never removed.
  struct WindowStarts {
    std::uint64_t lastStart = 0;
    std::int32_t startsInARow = 0;
  };

  // `initial` is the cache as the service read it at start.
  Watchdog(Hooks hooks, proto::Protection initial);

  // One watchdog tick; loop thread only (as every member).
  void tick();
  // The user quit the session's window with the watchdog password: do not start it again.
  void windowQuit(std::uint32_t session);
  // A window of the session got its welcome, or the session logged off.
  void forgetQuit(std::uint32_t session);
  bool sessionHasWindow(std::uint32_t session);

  const proto::Protection& cache() const { return cache_; }
  const std::set<std::uint32_t>& quitSessions() const { return quit_; }
  const std::map<std::uint32_t, WindowStarts>& windowStarts() const { return starts_; }

 private:
  void applyChange(const proto::Protection& now);
  void startWindows(bool on, bool markerPresent);

  Hooks hooks_;
  proto::Protection cache_;
  std::set<std::uint32_t> quit_;
  std::map<std::uint32_t, WindowStarts> starts_;
  bool noSessionLogged_ = false;  // the empty session list was reported in this stretch
};

}  // namespace corvantis::service
