/*
 * Keeps a refilling count of rescans per session; allow refills, tests and spends it under one
 * lock.
 */
#include "service/rescan_limiter.h"

#include <algorithm>

namespace corvantis {

bool RescanLimiter::allow(std::uint32_t session, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto full = [now](const Bucket& bucket) {
    // The count here never goes below 0, so 3 * 20000 = 60000 ms refills it from any state,
    // without looking at left.
    return now < bucket.last || now - bucket.last >= static_cast<std::uint64_t>(kBurst) * kEveryMs;
  };
  if (buckets_.size() >= kKeptSessions) std::erase_if(buckets_, [&](const auto& entry) { return full(entry.second); });
  auto [it, made] = buckets_.try_emplace(session);
  Bucket& bucket = it->second;
  if (!made && now > bucket.last) {
    bucket.left = std::min(kBurst, bucket.left + static_cast<double>(now - bucket.last) / kEveryMs);
  }
  bucket.last = std::max(bucket.last, now);
  if (bucket.left < 1) return false;
  bucket.left -= 1;
  return true;
}

}  // namespace corvantis
