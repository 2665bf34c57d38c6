// Stops the service just after floods of every kind a window may send, again and again: each round
// floods every kind in turn on a fresh service in this process (one standard user's three programs,
// four connections each, the kind's largest request; tests/service/kind_flood.h) for a moment, and
// stops the service during the last flood. A fault during a stop ends this process through the
// service's last resort, which names the place; else each round prints the stop's time. A load on
// every core beside it makes the races of a stop likelier.
// Usage: kind_flood_stop_stress [rounds, default 10] [ms a kind, default 300]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "service/kind_flood.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const DWORD msPerKind = argc > 2 ? static_cast<DWORD>(std::max(50, std::atoi(argv[2]))) : 300;
  int result = 0;
  for (int round = 1; round <= rounds; ++round) {
    bool overdue = false;
    const double stopMs = corvantis::test::floodEveryKindThenStop(msPerKind, overdue);
    if (stopMs < 0) {
      std::printf("round %d: the service did not answer\n", round);
      result = 1;
    } else {
      std::printf("round %d: stop %.0f ms%s\n", round, stopMs, overdue ? ", past its deadline" : "");
      if (overdue) result = 1;
    }
    std::fflush(stdout);
  }
  return result;
}
