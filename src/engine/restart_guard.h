// How often a trace session may be started again after something outside stopped it. Each thread
// that restarts a session keeps a guard of its own (the engine's timer thread for the process
// trace, the file monitor's restart watchdog for the file trace), so a guard needs no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvantis {

class RestartGuard {
 public:
  // Three stops within this many milliseconds, counted from the oldest of them, end the restarts.
  static constexpr std::uint64_t kWindowMs = 600000;

  // Records a stop at nowMs (GetTickCount64) and answers whether the session may be started again:
  // false for the third stop within ten minutes, true for every stop before it and after a quiet
  // ten minutes.
  bool noteStop(std::uint64_t nowMs);

 private:
  std::array<std::uint64_t, 3> stops_{};  // oldest first; the first count_ are used
  std::size_t count_ = 0;
};

}  // namespace corvantis
