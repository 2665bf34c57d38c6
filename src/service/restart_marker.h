// Which user sessions the watchdog starts the window in, and the empty marker file
// "restart-window" in the service's data folder that brings the windows back after an update even
// while the watchdog is off. The marker survives the service's own restart during the update; its
// presence is the whole message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::service {

// One user session with a signed-in user, as the watchdog sees it.
struct SessionRecord {
  std::uint32_t sessionId = 0;
  bool windowConnected = false;  // a window of this session is connected to the service
  bool windowQuit = false;       // its window was quit with the watchdog password
  std::uint64_t lastStart = 0;   // tick milliseconds of the watchdog's last start here; 0 none
  std::int32_t startsInARow = 0; // starts since a window of this session last connected
};

// Back-off between starts in one session: short for the first two, long from the third in a row.
inline constexpr std::uint64_t kShortStartBackoffMs = 10000;
inline constexpr std::uint64_t kLongStartBackoffMs = 300000;
inline constexpr std::int32_t kStartsBeforeLongBackoff = 3;

// programDataDir joined with "restart-window".
std::wstring restartWindowMarker();
// The marker in another data folder (a service run under a test's folder).
std::wstring restartWindowMarkerIn(const std::wstring& dataFolder);

// The sessions due for a window start now, in the order of the records. None unless the watchdog
// is on or the marker is present; the marker also brings back windows that were quit.
std::vector<std::uint32_t> dueSessions(const std::vector<SessionRecord>& records, bool watchdogOn, bool markerPresent,
                                       std::uint64_t now);

// Anything stands at the path (a folder counts too); a status that cannot be read counts as absent.
bool restartMarkerPresent(const std::wstring& markerPath);
// Creates the empty marker (replacing what is there); false when it could not be made.
bool createRestartMarker(const std::wstring& markerPath);
// Deletes the marker; true when it is gone afterwards.
bool removeRestartMarker(const std::wstring& markerPath);

}  // namespace corvantis::service
