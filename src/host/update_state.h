// What the host knows of updates right now; the window's update page and the pipe show it.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis {

struct UpdateState {
  std::int32_t state = 0;    // 0 idle, 1 checking, 2 update found, 3 downloading, 4 installing
  std::wstring version;      // the release on offer or being installed
  std::int32_t percent = 0;  // download progress; carried unchanged, the window clamps to 0..100
  std::wstring message;      // the last result text for the user
  std::wstring checkTime;    // local "yyyy-mm-dd hh:mm" of the last check that changed the message
  std::wstring link;         // where the offered release's setup can be downloaded; empty when none
  bool failed = false;       // `message` reports a failure
  bool upToDate = false;     // the last check found no newer release
};

}  // namespace corvantis
