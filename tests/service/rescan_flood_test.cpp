// A flood of rescan requests from one standard user's windows keeps the real service no busier than
// a tenth of one core beyond idle, and starts no more scans than the session's rescans allow.
#include "service/rescan_flood.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "service/request_limiter.h"

namespace corvantis {
namespace {

TEST(RescanFlood, AStandardUsersFloodAddsAtMostATenthOfACore) {
  constexpr double kSeconds = 10;
  const test::RescanFloodFigures figures = test::measureRescanFlood(kSeconds);
  ASSERT_TRUE(figures.ok) << "the service did not answer";
  std::printf("idle %.2f s CPU, flood %.2f s CPU over %.0f s (%llu requests, %llu refused): %.3f cores over idle; "
              "scans %llu idle, %llu flood\n",
              figures.idleCpuSeconds, figures.floodCpuSeconds, figures.seconds,
              static_cast<unsigned long long>(figures.requests), static_cast<unsigned long long>(figures.refused),
              figures.coresOverIdle(), static_cast<unsigned long long>(figures.scansIdle),
              static_cast<unsigned long long>(figures.scansFlood));
  EXPECT_GT(figures.requests, 10u) << "the flood was sent";
  EXPECT_LE(figures.coresOverIdle(), 0.1);
  const auto allowed = static_cast<std::uint64_t>(RescanLimiter::kBurst + kSeconds * 1000 / RescanLimiter::kEveryMs);
  EXPECT_LE(figures.scansFlood, allowed);
}

}  // namespace
}  // namespace corvantis
