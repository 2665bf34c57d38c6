// Prints what a flood of rescan requests (request 37) from one standard user's window costs the
// service beside an idle period of the same length: CPU time, cores over idle and scans (aim: at
// most a tenth of one core over idle). The service runs in this process over the real engine host.
// Usage: rescan_flood_benchmark [seconds, default 60]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "service/rescan_flood.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const corvantis::test::RescanFloodFigures f = corvantis::test::measureRescanFlood(seconds);
  if (!f.ok) {
    std::printf("the service answered no rescan\n");
    return 1;
  }
  std::printf("period %.0f s\n", f.seconds);
  std::printf("idle:  %.2f s CPU, %llu scans\n", f.idleCpuSeconds, static_cast<unsigned long long>(f.scansIdle));
  std::printf("flood: %.2f s CPU, %llu scans, %llu requests (%llu refused)\n", f.floodCpuSeconds,
              static_cast<unsigned long long>(f.scansFlood), static_cast<unsigned long long>(f.requests),
              static_cast<unsigned long long>(f.refused));
  std::printf("over idle: %.3f cores (aim: at most 0.100, %s)\n", f.coresOverIdle(),
              f.coresOverIdle() <= 0.1 ? "met" : "not met");
  return 0;
}
