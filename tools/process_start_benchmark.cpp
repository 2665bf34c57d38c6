// Measures how quickly the engine catches and freezes new programs: starts short-lived unsigned
// programs (a copy of exit_probe.exe) while monitoring runs with instant freeze, once per poll
// interval, and prints how many starts the engine saw and the median and 99th percentile of the
// time from process creation to the moment the process was frozen; each interval once with the
// autostart monitor stopped and once with it running.
// Usage: process_start_benchmark [starts, default 200] [poll intervals in ms, default 10,1]
//        [life of each program in ms, default 0]
// The engine acts only on the programs this tool starts (its event filter), never on others, and
// keeps its files in a temporary data folder.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"

namespace {

using namespace corvantis;

struct Round {
  int intervalMs = 0;
  bool monitor = false;
  int started = 0;
  std::size_t seen = 0;
  std::vector<double> creationToFrozenMs;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::vector<int> parseIntervals(const char* text) {
  std::vector<int> intervals;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) intervals.push_back(std::max(1, std::atoi(item.c_str())));
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return intervals;
}

// Waits for the children to end, ending those that do not within the time.
void endChildren(std::vector<Handle>& children, DWORD waitMs) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  for (Handle& child : children) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(child.get(), left) != WAIT_OBJECT_0) {
      TerminateProcess(child.get(), 99);
      WaitForSingleObject(child.get(), 2000);
    }
  }
  children.clear();
}

Round runRound(Config& config, RuleStore& rules, const std::wstring& probe, int starts, int intervalMs, int lifeMs,
               bool monitor) {
  Round round;
  round.intervalMs = intervalMs;
  round.monitor = monitor;
  config.settings.instantFreeze = true;
  config.settings.pollIntervalMs = intervalMs;
  config.settings.catchMode = 1;
  config.publish();

  const std::wstring probeKey = pathKey(probe);
  std::mutex seenMutex;
  std::set<std::uint32_t> seenPids;
  EngineSeams seams;
  seams.eventFilter = [&](const ProcessEvent& event) {
    if (event.image.empty() || pathKey(event.image) != probeKey) return false;
    if (event.started) {
      std::lock_guard<std::mutex> lock(seenMutex);
      seenPids.insert(event.pid);
    }
    return true;
  };

  std::vector<Handle> children;
  std::set<std::uint32_t> ours;
  {
    Engine engine(config, rules, seams);
    engine.start();
    if (!monitor) engine.autostartMonitor->disable();
    Sleep(300);  // the poller's first round

    const std::wstring arguments = L"\"" + probe + L"\" 0 " + std::to_wstring(lifeMs);
    for (int i = 0; i < starts; ++i) {
      std::wstring command = arguments;
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info))
        continue;
      Handle thread(info.hThread);
      children.emplace_back(info.hProcess);
      ours.insert(info.dwProcessId);
      ++round.started;
      Sleep(5);
    }

    // Let the checks of what was caught finish (or give up after a while).
    for (int waited = 0; waited < 15000; waited += 100) {
      if (engine.queuedChecks() == 0) break;
      Sleep(100);
    }
    Sleep(500);

    auto addFigure = [&](std::uint32_t pid, double latencyMs, double freezeMs) {
      if (ours.count(pid) != 0 && latencyMs >= 0 && freezeMs >= 0) round.creationToFrozenMs.push_back(latencyMs + freezeMs);
    };
    for (const ProcessRow& row : engine.processRows()) addFigure(row.pid, row.detectionMs, row.freezeMs);
    {
      std::lock_guard<std::mutex> lock(engine.queueMutex);
      for (const CheckItem& item : engine.checkQueue) addFigure(item.pid, item.latencyMs, item.freezeMs);
    }
    engine.stop();
  }  // the engine's end resumes whatever it still holds
  endChildren(children, 10000);

  std::lock_guard<std::mutex> lock(seenMutex);
  for (std::uint32_t pid : seenPids) {
    if (ours.count(pid) != 0) ++round.seen;
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::vector<int> intervals = argc > 2 ? parseIntervals(argv[2]) : std::vector<int>{10, 1};
  const int lifeMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

  // A data folder of its own: the engine writes frozen.journal and reads rules there.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-start-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());

  // A copy under a name of its own, so the engine's filter knows our starts by their path.
  const std::wstring probe = folder + L"\\cvt_bench_probe.exe";
  if (!CopyFileW((moduleFolder() + L"\\exit_probe.exe").c_str(), probe.c_str(), FALSE)) {
    std::fprintf(stderr, "exit_probe.exe was not found beside this program (error %lu)\n", GetLastError());
    return 1;
  }

  Config config(folder + L"\\settings.ini");
  RuleStore rules(folder);
  std::printf("%d starts of a short-lived unsigned program (life %d ms), instant freeze on\n", starts, lifeMs);
  for (int interval : intervals) {
    for (bool monitor : {false, true}) {
      Round round = runRound(config, rules, probe, starts, interval, lifeMs, monitor);
      std::printf("poll interval %3d ms, autostart monitor %-3s: starts seen %zu / started %d; frozen %zu; creation "
                  "to frozen: median %.1f ms, 99th percentile %.1f ms\n",
                  round.intervalMs, round.monitor ? "on" : "off", round.seen, round.started,
                  round.creationToFrozenMs.size(), percentile(round.creationToFrozenMs, 0.5),
                  percentile(round.creationToFrozenMs, 0.99));
      std::fflush(stdout);
    }
  }

  DeleteFileW(probe.c_str());
  DeleteFileW((folder + L"\\frozen.journal").c_str());
  DeleteFileW((folder + L"\\frozen.journal.tmp").c_str());
  DeleteFileW((folder + L"\\vt_cache.tsv").c_str());
  for (const wchar_t* name : {L"autoruns_seen.tsv", L"autorun_marks.tsv"}) DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
