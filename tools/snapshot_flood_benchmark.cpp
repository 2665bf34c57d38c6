// Prints what a flood of whole activity lists from one standard user's windows costs the service
// (three programs with four connections each asking with change number 0, with an old number whose
// changes are every row of the user, or with a number whose changes are the user's newest 2,500
// rows; 50,000 rows of which 1,000 are the user's unless told) beside an idle period of the same
// length: CPU time and cores over idle (aim: at most 0.100), the replies that carried the rows asked
// for against the asks (aim: no more than the whole-list limit allows), and a new program's hold
// time without the flood and during it, with the longest wait for the rows lock in each hold (aim:
// under 20 ms by the median during the flood). The service runs in this process over the real
// engine host.
// Usage: snapshot_flood_benchmark [seconds, default 20] [holds, default 5] [zero|old|part, default zero]
//        [the user's rows, default 1000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/request_limiter.h"
#include "service/snapshot_flood.h"

int main(int argc, char** argv) {
  using corvantis::test::SnapshotFloodFigures;
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
  const int holds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  using corvantis::test::FloodNumber;
  const char* mode = argc > 3 ? argv[3] : "zero";
  const FloodNumber number = std::strcmp(mode, "old") == 0    ? FloodNumber::old
                             : std::strcmp(mode, "part") == 0 ? FloodNumber::part
                                                              : FloodNumber::zero;
  const std::size_t ownRows =
      argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : corvantis::test::kFloodOwnRows;
  const SnapshotFloodFigures f = corvantis::test::measureSnapshotFlood(seconds, holds, number, ownRows);
  std::printf("asking with %s\n", number == FloodNumber::old    ? "an old change number"
                                  : number == FloodNumber::part ? "a number whose changes are the newest 2,500 rows"
                                                                : "change number 0");
  std::printf("whole list for the standard user: %zu rows, %zu bytes, %.1f ms\n", f.wholeListRows, f.wholeListBytes,
              f.wholeListMs);
  std::printf("period %.0f s\n", f.seconds);
  std::printf("idle:  %.2f s CPU (the snapshot poller's %.2f s aside)\n", f.idleCpuSeconds, f.pollerCpuSeconds);
  std::printf("flood: %.2f s CPU, %llu replies\n", f.floodCpuSeconds, static_cast<unsigned long long>(f.replies));
  using corvantis::WholeListLimiter;
  const double allowed = (std::max(WholeListLimiter::kBurst, WholeListLimiter::costOf(f.ownRows)) +
                          f.floodSpan * 1000 / WholeListLimiter::kEveryMs + 1) /
                         WholeListLimiter::costOf(f.rowsAReply);
  std::printf("replies with the %zu rows asked for: %llu of %llu asks over %.1f s, %.0f rows a second (aim: at most "
              "%.0f replies, %s)\n",
              f.rowsAReply, static_cast<unsigned long long>(f.wholeShares), static_cast<unsigned long long>(f.replies),
              f.floodSpan, f.floodSpan > 0 ? static_cast<double>(f.wholeShares * f.rowsAReply) / f.floodSpan : 0.0,
              allowed, static_cast<double>(f.wholeShares) <= allowed ? "met" : "not met");
  std::printf("over idle: %.3f cores (aim: at most 0.100, %s)\n", f.coresOverIdle(),
              f.coresOverIdle() <= 0.1 ? "met" : "not met");
  const auto list = [](const char* what, const std::vector<double>& values, int decimals) {
    std::printf("%s:", what);
    for (double ms : values) std::printf(" %.*f", decimals, ms);
    std::printf(" ms (median %.*f)\n", decimals, SnapshotFloodFigures::median(values));
  };
  list("hold without the flood", f.holdIdleMs, 0);
  list("hold during the flood", f.holdFloodMs, 0);
  const double idle = SnapshotFloodFigures::median(f.holdIdleMs);
  const double flood = SnapshotFloodFigures::median(f.holdFloodMs);
  std::printf("hold during the flood / without: %.2f (CPU work, which a busy machine and the flooding programs "
              "stretch)\n",
              idle > 0 ? flood / idle : 0);
  list("longest wait for the rows lock in each hold without the flood", f.lockWaitIdleMs, 1);
  list("longest wait for the rows lock in each hold during the flood", f.lockWaitFloodMs, 1);
  std::printf("(aim: under %.0f ms by the median during the flood, %s)\n", corvantis::test::kFloodLockWaitLimitMs,
              SnapshotFloodFigures::median(f.lockWaitFloodMs) < corvantis::test::kFloodLockWaitLimitMs ? "met"
                                                                                                      : "not met");
  if (!f.ok) {
    std::printf("the service did not answer or did not hold the program\n");
    return 1;
  }
  return 0;
}
