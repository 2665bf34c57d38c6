// Measures how surely and how quickly new programs are frozen before they run. Each start is a
// copy of stamp_probe.exe, which stamps the performance counter in its very first code (a global
// constructor) into a shared table, so "frozen before its first code" is exact. Per poll interval
// the same starts are caught twice: by the engine (snapshot poller, instant freeze) and by a bare
// loop that only polls and suspends, in the same run. Half of the starts come one by one, half in
// bursts of 20 at once, all made by a process of their own, as programs are started by other
// programs: the creation calls share no process with the catcher. Prints, for both, how many were
// frozen before their first code and the median and 99th percentile of the time from the creation
// call to the freeze. The engine runs each interval twice: once with the autostart monitor
// stopped and once with it running.
// Usage: process_start_benchmark [starts, default 200] [poll intervals in ms, default 10,1]
// The engine acts only on the programs this tool starts (its event filter), never on others, and
// keeps its files in a temporary data folder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_capture.h"
#include "engine/process_control.h"
#include "engine/snapshot_poller.h"
#include "start_tables.h"

namespace {

using namespace corvantis;

constexpr int kBurst = 20;

using bench::percentile;
using bench::SlotTable;
using bench::StampTable;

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

// The minimal catcher: polls and suspends every new process of the probe's name, nothing more.
class BareLoop {
 public:
  BareLoop(std::wstring name, int intervalMs) : name_(toLower(std::move(name))), intervalMs_(intervalMs) {
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() { stop(); }
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  std::map<std::uint32_t, double> frozenAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frozenAt_;
  }
  void resumeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Handle& process : suspended_) resumeProcessHandle(process.get());
    suspended_.clear();
  }

 private:
  void run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    Handle timer = createPeriodTimer(true);
    std::unordered_set<std::uint64_t> seen;
    std::vector<ProcessSnapshot::Entry> snapshot;
    bool first = true;
    while (running_.load()) {
      if (ProcessSnapshot::take(snapshot)) {
        for (const ProcessSnapshot::Entry& entry : snapshot) {
          if (!seen.insert(startKeyOf(entry.pid, entry.createTime)).second || first) continue;
          if (toLower(entry.name) != name_) continue;
          Handle process(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, entry.pid));
          if (!process || !suspendProcessHandle(process.get())) continue;
          const double at = steadyMilliseconds();
          std::lock_guard<std::mutex> lock(mutex_);
          frozenAt_[entry.pid] = at;
          suspended_.push_back(std::move(process));
        }
        first = false;
      }
      if (!armPeriodTimer(timer.get(), intervalMs_) || WaitForSingleObject(timer.get(), 1000) != WAIT_OBJECT_0)
        Sleep(static_cast<DWORD>(intervalMs_));
    }
  }

  std::wstring name_;
  int intervalMs_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::map<std::uint32_t, double> frozenAt_;
  std::vector<Handle> suspended_;
  std::thread thread_;
};

struct Figures {
  int started = 0;
  int frozenFirst = 0;  // frozen before their first code ran
  std::vector<double> callToFrozenMs;
};

using Start = bench::StartedProgram;

// Starts the probes: the first half one by one (5 ms apart), the rest in bursts of 20 at once.
std::vector<Start> startProbes(const std::wstring& probe, int count) {
  std::vector<Start> started;
  const int single = count / 2;
  auto startOne = [&] {
    Start start;
    if (bench::startProgram(probe, start, steadyMilliseconds())) started.push_back(std::move(start));
  };
  for (int i = 0; i < single; ++i) {
    startOne();
    Sleep(5);
  }
  for (int done = single; done < count;) {
    for (int i = 0; i < kBurst && done < count; ++i, ++done) startOne();
    Sleep(250);
  }
  return started;
}

// What the starter process hands back: per start its pid, the creation time of its process and the
// steady ms of its creation call.
class StartTable {
 public:
  StartTable(const std::wstring& name, bool create) : slots_(name, create, 3) {}
  bool ok() const { return slots_.ok(); }
  void write(const std::vector<Start>& starts) {
    LONG64 count = 0;
    for (const Start& start : starts) {
      if (count == bench::kStampSlots) break;
      LONG64* row = slots_.row(count++);
      row[0] = start.pid;
      row[1] = static_cast<LONG64>(createTimeOf(start.process.get()));
      SlotTable::putDouble(row[2], start.callAt);
    }
    slots_.setCount(count);
  }
  // The starts, each with a handle to wait for its end: none for a probe already gone (its pid
  // may name another process by now).
  std::vector<Start> read() const {
    std::vector<Start> starts;
    for (LONG64 i = 0; i < slots_.count(); ++i) {
      const LONG64* row = slots_.row(i);
      Start start;
      start.pid = static_cast<std::uint32_t>(row[0]);
      start.callAt = SlotTable::getDouble(row[2]);
      Handle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, start.pid));
      if (process && createTimeOf(process.get()) == static_cast<std::uint64_t>(row[1]))
        start.process = std::move(process);
      starts.push_back(std::move(start));
    }
    return starts;
  }

 private:
  SlotTable slots_;
};

// The probes are started by a process of their own, as programs are started by other programs:
// the creation calls then share no process with the catcher being measured.
std::vector<Start> startProbesElsewhere(const std::wstring& probe, int count) {
  static int round = 0;
  const std::wstring name = L"Local\\cvt-starts-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++round);
  StartTable table(name, true);
  if (!table.ok()) return {};
  const std::wstring self = moduleFolder() + L"\\process_start_benchmark.exe";
  std::wstring command = L"\"" + self + L"\" --starter " + std::to_wstring(count) + L" \"" + probe + L"\" " + name;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    std::fprintf(stderr, "The starter process could not be started (error %lu)\n", GetLastError());
    return {};
  }
  Handle thread(info.hThread);
  Handle starter(info.hProcess);
  if (WaitForSingleObject(starter.get(), 300000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "The starter process did not end in time\n");
    TerminateProcess(starter.get(), 99);
  }
  return table.read();
}

// Waits for the probes to end (they run their constructor and exit once released).
void waitForProbes(std::vector<Start>& starts, DWORD waitMs) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  for (Start& start : starts) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (start.process && WaitForSingleObject(start.process.get(), left) != WAIT_OBJECT_0) {
      TerminateProcess(start.process.get(), 99);
      WaitForSingleObject(start.process.get(), 2000);
    }
  }
}

Figures figuresOf(const std::vector<Start>& starts, const std::map<std::uint32_t, double>& frozenAt,
                  const std::map<std::uint32_t, double>& stamps) {
  Figures figures;
  figures.started = static_cast<int>(starts.size());
  for (const Start& start : starts) {
    auto frozen = frozenAt.find(start.pid);
    if (frozen == frozenAt.end()) continue;
    figures.callToFrozenMs.push_back(frozen->second - start.callAt);
    auto stamp = stamps.find(start.pid);
    // A probe that never stamped was frozen before it could (and ended by the wait above).
    if (stamp == stamps.end() || frozen->second < stamp->second) ++figures.frozenFirst;
  }
  return figures;
}

Figures engineRound(Config& config, RuleStore& rules, StampTable& table, const std::wstring& probe, int count,
                    int intervalMs, bool monitor) {
  config.settings.instantFreeze = true;
  config.settings.pollIntervalMs = intervalMs;
  config.settings.catchMode = 1;
  config.settings.virusTotalKey.clear();
  config.publish();
  const std::wstring probeKey = pathKey(probe);
  const std::wstring probeName = toLower(fileNameOf(probe));
  EngineSeams seams;
  // The poller first knows a start by its name only: taking it on the name lets the engine freeze
  // it at once, as it does every start without a filter.
  seams.eventFilter = [probeKey, probeName](const ProcessEvent& event) {
    if (!event.started) return true;
    return toLower(event.image) == probeName || (!event.image.empty() && pathKey(event.image) == probeKey);
  };

  table.reset();
  std::vector<Start> starts;
  std::map<std::uint32_t, double> frozenAt;
  {
    Engine engine(config, rules, seams);
    engine.start();
    if (!monitor) engine.autostartMonitor->disable();
    Sleep(300);  // the poller's first round
    starts = startProbesElsewhere(probe, count);
    for (int waited = 0; waited < 20000; waited += 100) {
      if (engine.queuedChecks() == 0) break;
      Sleep(100);
    }
    Sleep(500);
    auto note = [&](std::uint32_t pid, double seenAt, double freezeMs) {
      if (freezeMs >= 0) frozenAt.emplace(pid, seenAt + freezeMs);
    };
    for (const ProcessRow& row : engine.processRows()) note(row.pid, row.seenAtMs, row.freezeMs);
    {
      std::lock_guard<std::mutex> lock(engine.queueMutex);
      for (const CheckItem& item : engine.checkQueue) note(item.pid, item.seenAt, item.freezeMs);
    }
    engine.stop();
  }  // the engine's end resumes whatever it still holds
  waitForProbes(starts, 20000);
  return figuresOf(starts, frozenAt, table.stamps());
}

Figures bareRound(StampTable& table, const std::wstring& probe, int count, int intervalMs) {
  table.reset();
  BareLoop loop(fileNameOf(probe), intervalMs);
  Sleep(300);
  std::vector<Start> starts = startProbesElsewhere(probe, count);
  Sleep(1000);
  loop.stop();
  const std::map<std::uint32_t, double> frozenAt = loop.frozenAt();
  loop.resumeAll();
  waitForProbes(starts, 20000);
  return figuresOf(starts, frozenAt, table.stamps());
}

void print(const char* who, int intervalMs, const Figures& figures) {
  const double share = figures.started > 0 ? 100.0 * figures.frozenFirst / figures.started : 0;
  std::printf("poll %3d ms  %-30s  frozen before first code %3d / %3d (%5.1f%%)  creation call to frozen: median "
              "%6.1f ms, 99th percentile %6.1f ms\n",
              intervalMs, who, figures.frozenFirst, figures.started, share, percentile(figures.callToFrozenMs, 0.5),
              percentile(figures.callToFrozenMs, 0.99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--starter") {
    StartTable table(fromUtf8(argv[4]), false);
    if (!table.ok()) return 1;
    table.write(startProbes(fromUtf8(argv[3]), std::max(1, std::atoi(argv[2]))));
    return 0;
  }
  const int starts = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const std::vector<int> intervals = argc > 2 ? parseIntervals(argv[2]) : std::vector<int>{10, 1};

  // A data folder of its own: the engine writes frozen.journal and reads rules there.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-start-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());

  // A copy under a name of its own, so the engine's filter and the bare loop know our starts.
  const std::wstring probe = folder + L"\\cvt_bench_probe.exe";
  if (!CopyFileW((moduleFolder() + L"\\stamp_probe.exe").c_str(), probe.c_str(), FALSE)) {
    std::fprintf(stderr, "stamp_probe.exe was not found beside this program (error %lu)\n", GetLastError());
    return 1;
  }
  StampTable table(L"Local\\cvt-stamp-" + std::to_wstring(GetCurrentProcessId()));
  if (!table.ok()) {
    std::fprintf(stderr, "The shared stamp table could not be made (error %lu)\n", GetLastError());
    return 1;
  }

  Config config(folder + L"\\settings.ini");
  RuleStore rules(folder);
  std::printf("%d starts of an unsigned program per run (half one by one, half in bursts of %d), instant freeze on\n",
              starts, kBurst);
  for (int interval : intervals) {
    const Figures engineOff = engineRound(config, rules, table, probe, starts, interval, false);
    const Figures engineOn = engineRound(config, rules, table, probe, starts, interval, true);
    const Figures bare = bareRound(table, probe, starts, interval);
    print("engine, autostart monitor off", interval, engineOff);
    print("engine, autostart monitor on", interval, engineOn);
    print("bare", interval, bare);
    const double bareMedian = percentile(bare.callToFrozenMs, 0.5);
    for (const Figures* engine : {&engineOff, &engineOn}) {
      const double engineMedian = percentile(engine->callToFrozenMs, 0.5);
      if (engineMedian > 0 && bareMedian > 0)
        std::printf("poll %3d ms  median engine (autostart monitor %s) / bare: %.2f\n", interval,
                    engine == &engineOn ? "on" : "off", engineMedian / bareMedian);
    }
  }

  DeleteFileW(probe.c_str());
  for (const wchar_t* name : {L"frozen.journal", L"frozen.journal.tmp", L"vt_cache.tsv", L"rules.tsv", L"settings.ini",
                              L"autoruns_seen.tsv", L"autorun_marks.tsv"})
    DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
