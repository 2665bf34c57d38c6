// Measures what floods from one standard user do to the service's own log file, each for the given
// minutes of real time against the real service (run in this process over the real engine host,
// every client taken for one standard user): settings texts full of values the service cannot use,
// the user's own scheduled tasks with changing commands, clears once the user has spent its hour of
// lines, and a mix of every request a standard user may send.
//
// It prints each minute's growth of the service's own files and of the users' files (the bytes
// rotations threw away counted in), whether the service's start line and both hold lines are still
// on disk, and for the clears how many of them the service's own files record. The aim: at most
// 1 MB a minute in the service's own files, every line kept and every clear recorded.
//
// Usage: log_flood_benchmark [minutes, default 3] [settings|tasks|clears|mix, default all four]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/log_flood.h"

namespace {

using corvantis::test::LogFloodKind;

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bool report(LogFloodKind kind, int minutes) {
  const corvantis::test::LogFloodFigures figures = corvantis::test::runLogFlood({kind, minutes, 0});
  std::printf("flood: %s, %d minutes\n", corvantis::test::logFloodName(kind), minutes);
  if (!figures.ok) {
    std::printf("  did not run: %s\n", figures.problem.c_str());
    return false;
  }
  if (kind == LogFloodKind::settings) {
    std::printf("  one settings text writes %llu bytes of lines\n",
                static_cast<unsigned long long>(figures.settingsLineBytes));
  }
  std::printf("  minute  service's own files (MB)  users' files (MB)\n");
  bool withinLimit = true;
  for (std::size_t m = 0; m < figures.ownPerMinute.size(); ++m) {
    std::printf("  %6zu  %24.3f  %17.3f\n", m + 1, mb(figures.ownPerMinute[m]), mb(figures.usersPerMinute[m]));
    withinLimit = withinLimit && figures.ownPerMinute[m] <= 1000000;
  }
  std::printf("  %s: %llu, of them succeeded: %llu\n", kind == LogFloodKind::tasks ? "scans" : "requests",
              static_cast<unsigned long long>(figures.rounds), static_cast<unsigned long long>(figures.succeeded));
  std::printf("  jobs waiting on the service's loop: at most %zu, %zu when the flood ended\n", figures.loopQueuePeak,
              figures.loopQueueAtEnd);
  if (figures.stopped) {
    std::printf("  the service's stop after the flood: ended in %.1f s\n", static_cast<double>(figures.stopMs) / 1000);
  } else {
    std::printf("  the service's stop after the flood: DID NOT END within 2 minutes\n");
  }
  std::printf("  the service's start line: %s\n", figures.startKept ? "kept" : "GONE");
  std::printf("  hold line before the flood: %s\n", figures.holdBeforeKept ? "kept" : "GONE");
  const char* during = figures.holdDuringKept ? "kept" : figures.problem.empty() ? "GONE" : figures.problem.c_str();
  std::printf("  hold line half-way: %s\n", during);
  bool recorded = true;
  if (kind == LogFloodKind::clears) {
    std::printf("  the user's hour spent before the clears: %s\n", figures.hourSpent ? "yes" : "no");
    std::printf("  clears recorded in the service's own files: %llu of %llu\n",
                static_cast<unsigned long long>(figures.clearsRecorded),
                static_cast<unsigned long long>(figures.succeeded));
    recorded = figures.clearsRecorded == figures.succeeded;
  }
  const bool met = withinLimit && figures.startKept && figures.holdBeforeKept && figures.holdDuringKept && recorded;
  std::printf("  aim: %s\n", met ? "met" : "NOT met");
  std::fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  if (minutes <= 0) {
    std::printf("usage: log_flood_benchmark [minutes] [settings|tasks|clears|mix]\n");
    return 2;
  }
  bool met = true;
  bool ran = false;
  for (LogFloodKind kind : {LogFloodKind::settings, LogFloodKind::tasks, LogFloodKind::clears, LogFloodKind::mix}) {
    if (!only.empty() && only != corvantis::test::logFloodName(kind)) continue;
    ran = true;
    met = report(kind, minutes) && met;
  }
  if (!ran) {
    std::printf("unknown flood: %s\n", only.c_str());
    return 2;
  }
  return met ? 0 : 3;
}
