// Prints what a flood of backup requests from standard users' programs (three, four connections
// each) does to the service: deletes of 4,096 names that are not there (request 43) and notes
// (request 42). For each: one request's time and the loop's longest hold while it was answered on
// the quiet service (aim: under 50 ms), an administrator's welcome during the flood (aim: within
// 1 s) and the service's stop during it (aim: within 10 s). The service runs in this process.
// Usage: backup_flood_benchmark [requests timed alone, default 10]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "service/backup_flood.h"

int main(int argc, char** argv) {
  using corvantis::test::BackupFloodFigures;
  const int singles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int result = 0;
  for (auto kind : {corvantis::test::BackupFloodKind::deletes, corvantis::test::BackupFloodKind::notes}) {
    const BackupFloodFigures f = corvantis::test::measureBackupFlood(kind, singles, 10);
    std::printf("%s\n", corvantis::test::backupFloodName(kind));
    if (!f.ok) {
      std::printf("  not measured: %s\n", f.problem.c_str());
      result = 1;
      continue;
    }
    std::printf("  one request:  %.1f ms median, %.1f ms largest\n", BackupFloodFigures::median(f.requestMs),
                BackupFloodFigures::largest(f.requestMs));
    std::printf("  loop held:    %.1f ms median, %.1f ms largest (aim: under 50 ms)\n",
                BackupFloodFigures::median(f.loopShareMs), BackupFloodFigures::largest(f.loopShareMs));
    std::printf("  welcome:      %.0f ms median, %.0f ms largest during the flood (aim: within 1,000 ms)\n",
                BackupFloodFigures::median(f.welcomeMs), BackupFloodFigures::largest(f.welcomeMs));
    std::printf("  stop:         %.0f ms during the flood%s (aim: within 10,000 ms)\n", f.stopMs,
                f.stopOverdue ? ", past its deadline" : "");
    std::printf("  flood replies: %llu\n", static_cast<unsigned long long>(f.replies));
  }
  return result;
}
