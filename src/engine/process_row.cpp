/*
 * Tells whose a row is and gives out ranges of row ids; one atomic shared by all threads keeps the
 * ranges of concurrent callers apart.
 */
#include "engine/process_row.h"

#include <atomic>

#include "core/text.h"

namespace corvantis {

namespace {

constexpr std::uint64_t kFileTime2024 = 133485408000000000ull;  // 2024-01-01 00:00 UTC
constexpr std::uint64_t kIdsPerBase = 65536;

// The last base any engine of this process took; 0 before the first.
std::atomic<std::uint64_t> lastRowIdBase{0};

}  // namespace

bool rowOwnedBy(const ProcessRow& row, const RowOwner& owner) {
  return row.session != kUnknownSession && row.session == owner.session && !row.userSid.empty() &&
         equalsNoCase(row.userSid, owner.userSid);
}

std::uint64_t takeRowIdBase(std::uint64_t nowUtcFileTime) {
  std::uint64_t millis = nowUtcFileTime > kFileTime2024 ? (nowUtcFileTime - kFileTime2024) / 10000 : 0;
  std::uint64_t fromClock = millis * kIdsPerBase;
  std::uint64_t last = lastRowIdBase.load();
  std::uint64_t base = 0;
  do {
    // A clock that stands still, steps back or reads before 2024 still moves the base on: after
    // 131072 comes at least 196608. A failed exchange reloads last, so the choice is made anew.
    base = fromClock > last + kIdsPerBase ? fromClock : last + kIdsPerBase;
  } while (!lastRowIdBase.compare_exchange_weak(last, base));
  return base;
}

}  // namespace corvantis
