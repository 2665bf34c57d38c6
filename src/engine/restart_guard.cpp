#include "engine/restart_guard.h"

namespace corvantis {

bool RestartGuard::noteStop(std::uint64_t nowMs) {
  if (count_ == stops_.size()) {
    stops_[0] = stops_[1];
    stops_[1] = stops_[2];
    stops_[2] = nowMs;
  } else {
    stops_[count_++] = nowMs;
  }
  if (count_ < stops_.size()) return true;
  // Written as a sum so that a time before the oldest (which the tick count never gives) refuses.
  return nowMs >= stops_[0] + kWindowMs;
}

}  // namespace corvantis
