// Prints what a flood of each kind of request a window may send does to the service: one standard
// user's three programs, four connections each, send the kind's largest request back to back
// (tests/service/kind_bodies.h), and the service runs in this process over the real engine host
// (tests/service/kind_flood.h). One row per kind: the service's CPU beyond an idle period of the
// same length, in cores (aim: at most 0.1); the loop's longest hold during the flood (aim: under
// 50 ms); an administrator's welcome during it, the largest of several (aim: under 1 s); a new
// program's hold without the flood and during it, by the medians (aim: within 1.2 times); the stop
// started during the flood (aim: within 10 s, short of its deadline); the replies the flooding
// programs read each second, and the share of them that were refusals.
// Usage: kind_flood_benchmark [seconds a kind, default 20] [kind names, comma-separated, to measure only those]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "service/kind_flood.h"

int main(int argc, char** argv) {
  using corvantis::test::KindFloodFigures;
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
  // ",name,name," in lower case: what is looked for in the filter.
  const auto listed = [](const char* names) {
    std::string text(1, ',');
    text += corvantis::toUtf8(corvantis::toLower(corvantis::fromUtf8(names)));
    text += ',';
    return text;
  };
  const std::string filter = argc > 2 ? listed(argv[2]) : std::string();
  std::printf(
      "%.0f s a kind; aims: at most 0.1 core, loop hold under 50 ms, welcome under 1,000 ms, hold within "
      "1.2 times, stop within 10,000 ms short of its deadline\n\n",
      seconds);
  std::printf("%-22s %7s %9s %9s %18s %12s %10s %9s\n", "kind", "cores", "loop ms", "welcome", "hold ms (ratio)",
              "stop ms", "replies/s", "refused");
  int result = 0;
  for (const corvantis::RequestKind& entry : corvantis::test::floodedKinds()) {
    if (!filter.empty() && filter.find(listed(entry.name)) == std::string::npos) continue;
    const KindFloodFigures f = corvantis::test::measureKindFlood(entry.kind, seconds);
    if (!f.ok && f.welcomeMs.empty()) {
      std::printf("%-22s not measured: %s\n", entry.name, f.problem.c_str());
      std::fflush(stdout);
      result = 1;
      continue;
    }
    const double idle = KindFloodFigures::heldMedian(f.holdIdleMs);
    const double flood = KindFloodFigures::heldMedian(f.holdFloodMs);
    const auto heldText = [](double ms) {
      return ms < 0 ? std::string("none") : std::to_string(static_cast<long>(ms));
    };
    char hold[64];
    if (idle > 0 && flood >= 0) {
      std::snprintf(hold, sizeof hold, "%.0f -> %.0f (%.2f)", idle, flood, flood / idle);
    } else {
      std::snprintf(hold, sizeof hold, "%s -> %s", heldText(idle).c_str(), heldText(flood).c_str());
    }
    char welcome[32];
    std::snprintf(welcome, sizeof welcome, "%s%.0f", f.welcomesGivenUp > 0 ? ">" : "",
                  KindFloodFigures::largest(f.welcomeMs));
    char stop[32];
    std::snprintf(stop, sizeof stop, "%.0f%s", f.stopMs, f.stopOverdue ? " overdue" : "");
    const double refusedShare =
        f.replies > 0 ? 100.0 * static_cast<double>(f.refused) / static_cast<double>(f.replies) : 0;
    std::printf("%-22s %7.3f %9.1f %9s %18s %12s %10.1f %8.0f%%\n", entry.name, f.coresOverIdle(),
                KindFloodFigures::largest(f.loopHoldMs), welcome, hold, stop, f.repliesPerSecond(), refusedShare);
    if (!f.ok) std::printf("%-22s   (%s)\n", "", f.problem.c_str());
    std::fflush(stdout);
  }
  return result;
}
