// What the process start benchmarks share: percentiles, the performance counter in ms, the first-code
// table the stamp probes write into, tables of 64-bit slots that a starter process fills for the
// measuring one, and a start of a program with the time of its creation call.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/handle.h"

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

// A started program: its pid and process, and the steady ms just before its creation call.
struct StartedProgram {
  std::uint32_t pid = 0;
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

}  // namespace corvantis::bench
