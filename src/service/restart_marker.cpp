/*
 * Decides which sessions are due for a window start and manages the marker file. The decision
 * itself touches no file: the caller passes in the marker's presence, the watchdog's state and the
 * time.
 */
#include "service/restart_marker.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"

namespace corvantis::service {

std::wstring restartWindowMarkerIn(const std::wstring& dataFolder) { return childPath(dataFolder, L"restart-window"); }

std::wstring restartWindowMarker() { return restartWindowMarkerIn(programDataDir()); }

std::vector<std::uint32_t> dueSessions(const std::vector<SessionRecord>& records, bool watchdogOn, bool markerPresent,
                                       std::uint64_t now) {
  std::vector<std::uint32_t> due;
  if (!watchdogOn && !markerPresent) return due;
  for (const SessionRecord& record : records) {
    if (record.windowConnected) continue;
    if (record.windowQuit && !markerPresent) continue;
    if (record.lastStart != 0) {
      // A window that never connects is not started over and over.
      const std::uint64_t backoff =
          record.startsInARow < kStartsBeforeLongBackoff ? kShortStartBackoffMs : kLongStartBackoffMs;
      // With startsInARow at 2 the wait is 10 seconds, at 3 it is 300; a session never started
      // skips this and is due at once.
      if (now - record.lastStart < backoff) continue;
    }
    due.push_back(record.sessionId);
  }
  return due;
}

bool restartMarkerPresent(const std::wstring& markerPath) {
  std::error_code ec;
  const auto status = std::filesystem::status(markerPath, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

bool createRestartMarker(const std::wstring& markerPath) {
  // CREATE_ALWAYS empties a file left from before, so creating the marker twice succeeds; a folder
  // at the path makes it fail.
  Handle marker(CreateFileW(markerPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return marker.valid();
}

bool removeRestartMarker(const std::wstring& markerPath) {
  if (DeleteFileW(markerPath.c_str())) return true;
  // DeleteFileW also fails when there was no marker, which counts as success here; a folder at the
  // path is not deleted and gives false.
  return !restartMarkerPresent(markerPath);
}

}  // namespace corvantis::service
