/*
 * Each tick reads the protection settings through the hooks, compares them with the cached copy
 * and applies what differs. Then, while the watchdog is on or a restart marker is present, it
 * gathers one record per user session, lets dueSessions choose among them and launches a window in
 * each chosen one. The cache, the sessions whose window was quit, the start counts and the "no
 * session" flag carry over between ticks. Nothing here takes a lock, so the caller must not let
 * these calls overlap.
 */
#include "service/watchdog.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "service/restart_marker.h"

namespace corvantis::service {

namespace {

constexpr DWORD kAlwaysAccepted = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_PRESHUTDOWN;

// A field left out of this comparison can change without tick ever calling applyChange for it.
bool sameProtection(const proto::Protection& a, const proto::Protection& b) {
  return a.watchdogOn == b.watchdogOn && a.passwordSet == b.passwordSet && a.menuPassword == b.menuPassword &&
         a.windowPassword == b.windowPassword;
}

}  // namespace

std::uint64_t instanceAgeMs(std::uint64_t createTime, std::uint64_t nowFileTime) {
  // The subtraction is unsigned, so a start time later than now would wrap to a huge age; it gets
  // kUnknownAge instead.
  if (createTime == 0 || createTime > nowFileTime) return kUnknownAge;
  // File times count 100 ns units, 10000 to the millisecond: a difference of 25000000 gives 2500
  // ms.
  return (nowFileTime - createTime) / 10000;
}

bool sessionHasWindow(std::uint32_t session, const std::vector<pipe::ClientInfo>& streams,
                      const std::vector<InstanceAge>& instances, const std::wstring& sid) {
  auto instanceInSession = [&](std::uint32_t pid) {
    return std::any_of(instances.begin(), instances.end(),
                       [&](const InstanceAge& i) { return i.pid == pid && i.session == session; });
  };
  // A stream counts only with its user identified as `sid` and its process among the session's
  // instances; with an empty `sid` no stream counts, and only a young instance can.
  if (!sid.empty()) {
    for (const auto& s : streams) {
      if (s.session == session && s.identityRead && equalsNoCase(s.userSid, sid) && instanceInSession(s.pid)) {
        return true;
      }
    }
  }
  // A window just started has had no time to connect, so its instance alone counts until it
  // reaches kYoungWindowMs. Without this a second one could be started beside it.
  return std::any_of(instances.begin(), instances.end(),
                     [&](const InstanceAge& i) { return i.session == session && i.ageMs < kYoungWindowMs; });
}

DWORD watchdogControls(bool watchdogOn, DWORD currentState) {
  // A service that is starting or stopping accepts no controls.
  if (currentState == SERVICE_START_PENDING || currentState == SERVICE_STOP_PENDING) return 0;
  return watchdogOn ? kAlwaysAccepted : (kAlwaysAccepted | SERVICE_ACCEPT_STOP);
}

Watchdog::Watchdog(Hooks hooks, proto::Protection initial) : hooks_(std::move(hooks)), cache_(initial) {}

void Watchdog::windowQuit(std::uint32_t session) { quit_.insert(session); }

void Watchdog::forgetQuit(std::uint32_t session) { quit_.erase(session); }

bool Watchdog::sessionHasWindow(std::uint32_t session) {
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return service::sessionHasWindow(session, hooks_.clients(), hooks_.instances(), hooks_.userSid(session));
}

void Watchdog::tick() {
  if (!hooks_.pipeRunning()) hooks_.ensurePipe();

  proto::Protection now;
  now.watchdogOn = hooks_.watchdogOn();
  // While the watchdog is off the flags are not read and keep their defaults, so switching it off
  // can change them too.
  if (now.watchdogOn) {
    const ProtectFlags flags = hooks_.readProtectFlags();
    now.passwordSet = flags.passwordSet;
    now.menuPassword = flags.menu;
    now.windowPassword = flags.window;
  }
  // This comes before startWindows, which must see the quit sessions already cleared when the
  // watchdog was switched.
  if (!sameProtection(now, cache_)) applyChange(now);

  const bool markerPresent = restartMarkerPresent(hooks_.markerPath);
  if (!now.watchdogOn && !markerPresent) {
    noSessionLogged_ = false;
    return;
  }
  startWindows(now.watchdogOn, markerPresent);
}

void Watchdog::applyChange(const proto::Protection& now) {
  if (now.watchdogOn != cache_.watchdogOn) {
    hooks_.protectProcess(now.watchdogOn);
    logInfo(now.watchdogOn
                ? L"Watchdog on: the service cannot be stopped and the window is started again when it is ended."
                : L"Watchdog off: the service accepts stops and the window can be quit.");
    // Switching either way forgets the quits.
    quit_.clear();
  }
  if (now.passwordSet != cache_.passwordSet) {
    logInfo(now.passwordSet ? L"Watchdog password set." : L"Watchdog password removed.");
  }
  if (now.menuPassword != cache_.menuPassword) {
    logInfo(now.menuPassword ? L"Watchdog: stop, pause, training mode and quit ask for the password."
                             : L"Watchdog: the menu password is off.");
  }
  if (now.windowPassword != cache_.windowPassword) {
    logInfo(now.windowPassword ? L"Watchdog: the window asks for the password when it opens."
                               : L"Watchdog: the window password is off.");
  }
  // Replaced only now, since every comparison above needs the old values.
  cache_ = now;
  hooks_.applyControls(now.watchdogOn);
  if (now.watchdogOn) hooks_.saveTrainingAccepted();
  hooks_.broadcast(proto::protectionEvent(now));
}

void Watchdog::startWindows(bool on, bool markerPresent) {
  const std::vector<std::uint32_t> sessions = hooks_.userSessions();
  if (sessions.empty()) {
    // A window is expected but nobody can be found to start it for; say so once per stretch, since
    // an enumeration that fails (or a service without session access) looks the same as no user.
    if (!noSessionLogged_) {
      logError(L"Watchdog: no signed-in user session was found, so no window can be started. It is started "
               L"as soon as a user session appears.");
      noSessionLogged_ = true;
    }
    return;
  }
  noSessionLogged_ = false;

  const std::vector<pipe::ClientInfo> streams = hooks_.clients();
  const std::vector<InstanceAge> instances = hooks_.instances();
  std::vector<SessionRecord> records;
  records.reserve(sessions.size());
  for (std::uint32_t session : sessions) {
    WindowStarts& entry = starts_[session];
    // Any stream from the session ends the run of starts, even one that sessionHasWindow does not
    // count.
    if (std::any_of(streams.begin(), streams.end(), [&](const pipe::ClientInfo& c) { return c.session == session; })) {
      entry.startsInARow = 0;
    }
    SessionRecord record;
    record.sessionId = session;
    record.windowConnected = service::sessionHasWindow(session, streams, instances, hooks_.userSid(session));
    record.windowQuit = quit_.count(session) != 0;
    record.lastStart = entry.lastStart;
    record.startsInARow = entry.startsInARow;
    records.push_back(record);
  }

  const std::uint64_t now = hooks_.tickNow();
  bool allStarted = true;
  for (std::uint32_t session : dueSessions(records, on, markerPresent, now)) {
    WindowStarts& entry = starts_[session];
    // Set before the launch, so a failed attempt is timed too; ticks 0 and 1 are both stored as 1,
    // never 0.
    entry.lastStart = now < 2 ? 1 : now;
    const std::wstring id = std::to_wstring(session);
    std::wstring error;
    if (hooks_.launchWindow(session, error)) {
      logInfo(L"Watchdog: started the Corvantis window in session " + id +
              (markerPresent ? L" after the update" : L""));
      // Equality reports a run once, as the count passes the threshold; a connection resets it,
      // and a later run is reported again.
      if (++entry.startsInARow == kStartsBeforeLongBackoff) {
        logError(L"Watchdog: the window started in session " + id + L" does not get as far as connecting (" +
                 std::to_wstring(entry.startsInARow) +
                 L" starts in a row). Something keeps it from starting, for example a program that holds its "
                 L"single-instance name. From now on it is started every " +
                 std::to_wstring(kLongStartBackoffMs / 60000) + L" minutes until one connects.");
      }
    } else {
      allStarted = false;
      logError(L"Watchdog: cannot start the window in session " + id + L": " + error);
    }
  }
  // One failed launch keeps the marker for the next tick. A round with no session due removes it;
  // a tick without user sessions returned earlier and leaves it.
  if (markerPresent && allStarted) removeRestartMarker(hooks_.markerPath);
}

}  // namespace corvantis::service
