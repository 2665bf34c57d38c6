// Waiting for what a running file monitor records (its workers and watches run on their own threads).
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "files/file_monitor.h"

namespace corvantis::test {

// The first kept event that matches, waiting up to `timeout`.
template <typename Match>
std::optional<FileEvent> waitForEvent(FileMonitor& monitor, Match match,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    for (const FileEvent& event : monitor.events()) {
      if (match(event)) return event;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

}  // namespace corvantis::test
