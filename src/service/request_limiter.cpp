/*
 * Keeps a count of units per user and session that refills with time. Both allow, which may
 * refuse, and charge, which cannot, go through take, where refill, decision and spending happen
 * under one lock.
 */
#include "service/request_limiter.h"

#include <algorithm>

#include "core/text.h"

namespace corvantis {

void pauseRefusal(std::uint32_t ms) {
  ms = std::min(ms, kLongestRefusalPauseMs);
  if (ms == 0 || pipe::delayReply(ms)) return;
  Sleep(ms);
}

bool UserRequestLimiter::allow(const std::wstring& userSid, std::uint32_t session, std::uint64_t now, double cost,
                               double room) {
  return take(userSid, session, now, cost, false, room);
}

void UserRequestLimiter::charge(const pipe::ClientInfo& client, double cost, std::uint64_t now) {
  take(client.userSid, client.session, now, cost, true, 0);
}

bool UserRequestLimiter::take(const std::wstring& userSid, std::uint32_t session, std::uint64_t now, double cost,
                              bool always, double room) {
  const double most = std::max(burst_, room);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto full = [&](const Bucket& bucket) {
    return now < bucket.last ||
           bucket.left + static_cast<double>(now - bucket.last) / static_cast<double>(everyMs_) >= burst_;
  };
  // A bucket refilled to the burst can go without loss, because a new one starts at least that
  // full; buckets still short or in debt stay, even beyond kKeptUsers.
  if (buckets_.size() >= kKeptUsers) std::erase_if(buckets_, [&](const auto& entry) { return full(entry.second); });
  auto [it, made] = buckets_.try_emplace({toLower(userSid), session});
  Bucket& bucket = it->second;
  if (made) {
    bucket.left = most;
  } else if (now > bucket.last) {
    bucket.left = std::min(most, bucket.left + static_cast<double>(now - bucket.last) / static_cast<double>(everyMs_));
  }
  bucket.last = std::max(bucket.last, now);
  // With a burst of 3, no extra room and a cost of 5, the test is against 3: a full count passes
  // and drops to -2.
  if (!always && bucket.left < std::min(cost, most)) return false;
  bucket.left -= cost;
  return true;
}

}  // namespace corvantis
