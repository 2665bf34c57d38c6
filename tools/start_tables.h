// What the process start benchmarks share: percentiles, the performance counter in ms, the first-code
// table the stamp probes write into, tables of 64-bit slots that a starter process fills for the
// measuring one, a start of a program with the time of its creation call, copies of the stamp probe,
// series_starter.exe, the bare poll-and-suspend loop, the load of the machine and files with
// change-journal numbers.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/file_identity.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process_capture.h"
#include "engine/process_control.h"
#include "engine/snapshot_poller.h"
#include "support/journal_identity.h"

namespace corvantis::bench {

constexpr LONG64 kStampSlots = 65536;

// The value at the fraction (0.5 median, 0.99 ...) of the sorted values; -1 when there are none.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// Performance counter ticks as ms, on the clock steadyMilliseconds reads.
inline double counterMs(LONG64 counter) {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return static_cast<double>(counter) * 1000.0 / frequency;
}

// The probes' first-code table, shared with them through CORVANTIS_STAMP_TABLE (a count, then per
// probe its pid and the performance counter of its first code).
class StampTable {
 public:
  explicit StampTable(const std::wstring& name) {
    const DWORD bytes = static_cast<DWORD>((2 * kStampSlots + 2) * sizeof(LONG64));
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name.c_str()));
    if (mapping_) table_ = static_cast<LONG64*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, 0));
    SetEnvironmentVariableW(L"CORVANTIS_STAMP_TABLE", name.c_str());
  }
  ~StampTable() {
    if (table_ != nullptr) UnmapViewOfFile(table_);
  }
  StampTable(const StampTable&) = delete;
  StampTable& operator=(const StampTable&) = delete;
  bool ok() const { return table_ != nullptr; }
  // Steady ms of each pid's first code (the last one written, when a pid came back).
  std::map<std::uint32_t, double> stamps() const {
    std::map<std::uint32_t, double> found;
    for (const auto& [pid, at] : allStamps()) found[pid] = at;
    return found;
  }
  // Every first code in the order written: pid, steady ms.
  std::vector<std::pair<std::uint32_t, double>> allStamps() const {
    std::vector<std::pair<std::uint32_t, double>> found;
    const LONG64 count = std::min(InterlockedCompareExchange64(&table_[0], 0, 0), kStampSlots);
    for (LONG64 i = 1; i <= count; ++i)
      found.emplace_back(static_cast<std::uint32_t>(table_[2 * i]), counterMs(table_[2 * i + 1]));
    return found;
  }
  void reset() { InterlockedExchange64(&table_[0], 0); }

 private:
  Handle mapping_;
  LONG64* table_ = nullptr;
};

// Rows of `width` 64-bit slots behind a count, in a named mapping the measuring process makes and a
// starter process opens and fills.
class SlotTable {
 public:
  SlotTable(const std::wstring& name, bool create, int width) : width_(width) {
    const DWORD bytes = static_cast<DWORD>((width * kStampSlots + 1) * sizeof(LONG64));
    mapping_.reset(create ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name.c_str())
                          : OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str()));
    if (mapping_) table_ = static_cast<LONG64*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, 0));
  }
  ~SlotTable() {
    if (table_ != nullptr) UnmapViewOfFile(table_);
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  bool ok() const { return table_ != nullptr; }
  LONG64 count() const { return std::min(InterlockedCompareExchange64(&table_[0], 0, 0), kStampSlots); }
  // The slots of row i; a row counts once setCount covers it.
  LONG64* row(LONG64 i) { return &table_[1 + width_ * i]; }
  const LONG64* row(LONG64 i) const { return &table_[1 + width_ * i]; }
  void setCount(LONG64 count) { InterlockedExchange64(&table_[0], std::min(count, kStampSlots)); }

  static void putDouble(LONG64& slot, double value) { std::memcpy(&slot, &value, sizeof(double)); }
  static double getDouble(const LONG64& slot) {
    double value = 0;
    std::memcpy(&value, &slot, sizeof(double));
    return value;
  }

 private:
  int width_;
  Handle mapping_;
  LONG64* table_ = nullptr;
};

// A started program: its pid, process and creation time, and the steady ms just before its
// creation call.
struct StartedProgram {
  std::uint32_t pid = 0;
  std::uint64_t createTime = 0;
  double callAt = 0;
  Handle process;
};

// Starts the program with no console (under Wine a console of its own is a process of its own);
// false when the creation call failed.
inline bool startProgram(const std::wstring& program, StartedProgram& started, double callAt) {
  std::wstring command = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  started.callAt = callAt;
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &info))
    return false;
  Handle thread(info.hThread);
  started.pid = info.dwProcessId;
  started.process.reset(info.hProcess);
  return true;
}

// A name of this process's own for a named object.
inline std::wstring uniqueName(const wchar_t* what) {
  static int round = 0;
  return std::wstring(L"Local\\cvt-") + what + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++round);
}

// A copy of stamp_probe.exe with a tail of its own, so every copy has a hash of its own, and
// padBytes of zeros behind it (a program of that size).
inline bool makeProbe(const std::wstring& source, const std::wstring& target, const std::wstring& tail,
                      std::size_t padBytes = 0) {
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) return false;
  Handle file(CreateFileW(target.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  std::string bytes = toUtf8(tail);
  bytes.resize(bytes.size() + padBytes, '\0');
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE &&
         written == bytes.size();
}

// One start series_starter made.
struct SeriesStart {
  int program;
  std::uint32_t pid;
  std::uint64_t createTime;
  double callAt;  // steady ms of the creation call
  double ms;      // from the creation call to the end; -1 when it did not end in time
};

// series_starter.exe (beside the benchmark) with its table; its starts once it has ended.
class Starter {
 public:
  static constexpr DWORD kWaitMs = 300000;
  // series_starter's table: per start its program's index, pid, creation time, the steady ms of
  // its creation call and the ms from that call to its end (-1: it did not end in time).
  static constexpr int kWidth = 5;

  // Starts the programs in turn, one every everyMs, `count` of them (0: until stop()).
  Starter(const std::vector<std::wstring>& programs, int everyMs, int count)
      : tableName_(uniqueName(L"starts")),
        stopName_(uniqueName(L"starts-stop")),
        table_(tableName_, true, kWidth),
        stop_(CreateEventW(nullptr, TRUE, FALSE, stopName_.c_str())) {
    if (!table_.ok() || !stop_) return;
    const std::wstring program = moduleFolder() + L"\\series_starter.exe";
    std::wstring command = L"\"" + program + L"\" " + tableName_ + L" " + stopName_ + L" " + std::to_wstring(everyMs) +
                           L" " + std::to_wstring(count);
    for (const std::wstring& started : programs) command += L" \"" + started + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &info)) {
      std::fprintf(stderr, "series_starter.exe could not be started (error %lu)\n", GetLastError());
      return;
    }
    Handle thread(info.hThread);
    process_.reset(info.hProcess);
  }
  ~Starter() { stop(); }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  // Stops a series without an end, waits for the starter and reads its table.
  std::vector<SeriesStart> stop() { return finish(true); }
  // Waits for a series of a fixed count to end and reads its table.
  std::vector<SeriesStart> wait() { return finish(false); }

 private:
  std::vector<SeriesStart> finish(bool stopNow) {
    std::vector<SeriesStart> starts;
    if (!process_) return starts;
    if (stopNow) SetEvent(stop_.get());
    if (WaitForSingleObject(process_.get(), kWaitMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "series_starter.exe did not end in time\n");
      TerminateProcess(process_.get(), 99);
    }
    process_.reset();
    for (LONG64 i = 0; i < table_.count(); ++i) {
      const LONG64* row = table_.row(i);
      starts.push_back(SeriesStart{static_cast<int>(row[0]), static_cast<std::uint32_t>(row[1]),
                                   static_cast<std::uint64_t>(row[2]), SlotTable::getDouble(row[3]),
                                   SlotTable::getDouble(row[4])});
    }
    return starts;
  }

  std::wstring tableName_;
  std::wstring stopName_;
  SlotTable table_;
  Handle stop_;
  Handle process_;
};

// The first code of each start: its pid's first stamp after its creation call (pids come back
// in a long series); -1 when it has none.
class FirstCodes {
 public:
  explicit FirstCodes(const StampTable& table) {
    for (const auto& [pid, at] : table.allStamps()) stamps_.emplace(pid, at);
  }
  double of(std::uint32_t pid, double callAt) const {
    double firstCode = -1;
    for (auto [at, end] = stamps_.equal_range(pid); at != end; ++at) {
      if (at->second >= callAt && (firstCode < 0 || at->second < firstCode)) firstCode = at->second;
    }
    return firstCode;
  }

 private:
  std::multimap<std::uint32_t, double> stamps_;
};

// Prints the load of the machine: under Wine the Linux load average is the one figure that says
// how busy it was.
inline void printLoad() {
  Handle file(CreateFileW(L"Z:\\proc\\loadavg", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  char text[128] = {};
  DWORD read = 0;
  if (file && ReadFile(file.get(), text, sizeof(text) - 1, &read, nullptr) && read > 0) {
    std::string line(text, read);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("load average: %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// The minimal catcher: polls and suspends every new process of the given names, nothing more
// (with resumeAtOnce it resumes each right after its freeze, as a stream needs).
class BareLoop {
 public:
  BareLoop(const std::vector<std::wstring>& names, int intervalMs, bool resumeAtOnce = false)
      : intervalMs_(intervalMs), resumeAtOnce_(resumeAtOnce) {
    for (const std::wstring& name : names) names_.insert(toLower(name));
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() { stop(); }
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  // Steady ms of each freeze, by start key.
  std::map<std::uint64_t, double> frozenAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frozenAt_;
  }
  // The ms of each snapshot; from a snapshot's end to the freeze of each start it found.
  std::vector<double> snapshotMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotMs_;
  }
  std::vector<double> seenToFrozenMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seenToFrozenMs_;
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
      const double asked = steadyMilliseconds();
      double seenAt = -1;
      if (ProcessSnapshot::take(snapshot)) {
        seenAt = steadyMilliseconds();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          snapshotMs_.push_back(seenAt - asked);
        }
        for (const ProcessSnapshot::Entry& entry : snapshot) {
          if (!seen.insert(startKeyOf(entry.pid, entry.createTime)).second || first) continue;
          if (names_.count(toLower(entry.name)) == 0) continue;
          Handle process(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, entry.pid));
          if (!process || !suspendProcessHandle(process.get())) continue;
          const double at = steadyMilliseconds();
          if (resumeAtOnce_) resumeProcessHandle(process.get());
          std::lock_guard<std::mutex> lock(mutex_);
          frozenAt_[startKeyOf(entry.pid, entry.createTime)] = at;
          seenToFrozenMs_.push_back(at - seenAt);
          if (!resumeAtOnce_) suspended_.push_back(std::move(process));
        }
        first = false;
      }
      // Paced as the engine's poller: the interval counts from the snapshot.
      const int wait = waitAfterRound(intervalMs_, seenAt, steadyMilliseconds());
      if (!armPeriodTimer(timer.get(), wait) || WaitForSingleObject(timer.get(), 1000) != WAIT_OBJECT_0)
        Sleep(static_cast<DWORD>(wait));
    }
  }

  std::unordered_set<std::wstring> names_;
  int intervalMs_;
  bool resumeAtOnce_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::map<std::uint64_t, double> frozenAt_;
  std::vector<double> snapshotMs_;
  std::vector<double> seenToFrozenMs_;
  std::vector<Handle> suspended_;
  std::thread thread_;
};

// One aim of a benchmark, its figure beside it and whether it is met.
inline bool printAim(const std::string& what, const std::string& figure, bool met) {
  std::printf("aim: %s: %s (%s)\n", what.c_str(), figure.c_str(), met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

// A figure as text, printf-style.
template <typename... Values>
std::string figureText(const char* format, Values... values) {
  char text[256] = {};
  std::snprintf(text, sizeof(text), format, values...);
  return text;
}

}  // namespace corvantis::bench
