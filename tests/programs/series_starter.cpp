// Benchmark helper: starts programs one after another at a steady pace, as a build or a user
// starts them, and lists each start for the caller in a shared table. A small program of its own,
// so the started programs' parent is as small as the tools that start programs usually are.
//
// series_starter <table> <stop event or -> <every ms> <count, 0: until the stop event> <program>...
// The programs are started in turn, with no console (one of their own would be a process of its
// own). Four threads share the pace, so a slow creation call does not hold back the next start.
// Once done starting it waits up to three minutes for the programs to end (ending those that do
// not) and fills the table: a count, then per start its program's index, its pid, its creation
// time, the steady ms of its creation call (a double) and the ms from its creation call to its end
// (a double; -1 when it did not end in time).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr LONG64 kSlots = 65536;
constexpr int kWidth = 5;
constexpr int kThreads = 4;
constexpr ULONGLONG kEndWaitMs = 180000;

double steadyMs() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::uint64_t fileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct Start {
  int program = 0;
  DWORD pid = 0;
  std::uint64_t created = 0;
  double callAt = 0;
  std::uint64_t callTime = 0;  // FILETIME of the creation call
  HANDLE process = nullptr;    // until it ended
  double ms = -1;              // from the creation call to the end
};

// Notes the end of a start that has ended (or, with waitMs, ends within that time) and closes its
// handle; true when it is done with.
bool settle(Start& start, DWORD waitMs) {
  if (WaitForSingleObject(start.process, waitMs) != WAIT_OBJECT_0) return false;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(start.process, &created, &exited, &kernel, &user))
    start.ms = static_cast<double>(fileTime(exited) - start.callTime) / 10000.0;
  CloseHandle(start.process);
  start.process = nullptr;
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 1;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, argv[1]);
  auto* table = mapping != nullptr ? static_cast<LONG64*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (table == nullptr) return 1;
  HANDLE stop = std::wstring(argv[2]) == L"-" ? nullptr : OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  const double every = std::max(1, _wtoi(argv[3]));
  const long count = _wtol(argv[4]);
  std::vector<std::wstring> programs(argv + 5, argv + argc);

  std::mutex mutex;
  std::vector<Start> starts;  // ended, in the order noticed
  std::vector<Start> live;    // still running
  std::atomic<long> next{0};
  const double begin = steadyMs();
  auto run = [&] {
    for (;;) {
      const long index = next.fetch_add(1);
      if (count > 0 && index >= count) return;
      const double due = begin + index * every;
      const double now = steadyMs();
      const DWORD wait = due > now ? static_cast<DWORD>(due - now) : 0;
      if (stop != nullptr ? WaitForSingleObject(stop, wait) == WAIT_OBJECT_0 : (Sleep(wait), false)) return;
      Start start;
      start.program = static_cast<int>(index % static_cast<long>(programs.size()));
      const std::wstring& program = programs[static_cast<std::size_t>(start.program)];
      std::wstring command = L"\"" + program + L"\"";
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      FILETIME callTime{};
      GetSystemTimePreciseAsFileTime(&callTime);
      start.callTime = fileTime(callTime);
      start.callAt = steadyMs();
      if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                          &startup, &info))
        continue;
      CloseHandle(info.hThread);
      start.pid = info.dwProcessId;
      start.process = info.hProcess;
      FILETIME created{}, exited{}, kernel{}, user{};
      if (GetProcessTimes(info.hProcess, &created, &exited, &kernel, &user)) start.created = fileTime(created);
      std::lock_guard<std::mutex> lock(mutex);
      live.push_back(start);
      // A long series keeps few handles open.
      std::erase_if(live, [&starts](Start& running) {
        if (!settle(running, 0)) return false;
        starts.push_back(running);
        return true;
      });
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
  for (std::thread& thread : threads) thread.join();

  const ULONGLONG deadline = GetTickCount64() + kEndWaitMs;
  for (Start& start : live) {
    const ULONGLONG now = GetTickCount64();
    if (!settle(start, now < deadline ? static_cast<DWORD>(deadline - now) : 0)) {
      TerminateProcess(start.process, 99);
      CloseHandle(start.process);
    }
    starts.push_back(start);
  }
  LONG64 written = 0;
  for (const Start& start : starts) {
    if (written == kSlots) break;
    LONG64* row = &table[1 + kWidth * written++];
    row[0] = start.program;
    row[1] = start.pid;
    row[2] = static_cast<LONG64>(start.created);
    std::memcpy(&row[3], &start.callAt, sizeof(double));
    std::memcpy(&row[4], &start.ms, sizeof(double));
  }
  InterlockedExchange64(&table[0], written);
  UnmapViewOfFile(table);
  CloseHandle(mapping);
  if (stop != nullptr) CloseHandle(stop);
  return 0;
}
