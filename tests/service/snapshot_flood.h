// What a flood of whole activity lists asked for by one standard user's windows costs the service,
// and what it does to the hold of a new program: the service runs in this process over the real
// engine host (InProcessService, monitoring on, acting only on the programs it starts itself) with
// every client taken for a standard user of session 1, whose rows (1,000 unless told) stand among
// 50,000 (the others another session's). Three flooding programs (snapshot_flood_probe, built
// beside) hold four connections each and ask for the rows back to back, with change number 0, with
// an old number the list gave before the user's rows came in (whose changes are every row of the
// user), or with a number whose changes are the user's newest 2,500 rows (a share of a long list);
// each counts the replies that carried the rows asked for. The process's CPU time, its snapshot
// poller's aside (CpuBesidePoller), is read over an idle period and over the flood; a new
// program's hold (from its start to its row held for an answer) is timed without the flood and
// during it, with the longest wait for the rows lock while it was timed. Shared by the flood test
// and its benchmark.
//
// A hold is CPU work above all: Wine's start of the program, then the check, which hashes the
// program and its parent (this executable, megabytes, hashed on each start where no change journal
// keeps its facts) on a worker below normal priority. On a busy two-core machine a hold takes two
// or three times as long as on a quiet one, the machine's load drifts between the holds before and
// after the flood, and the flooding programs' own CPU (theirs and Wine's server's, not the
// service's) slows a hold on such a machine as any other load would. What the service's answers
// may add beyond their CPU, which the cores over idle bound, is a wait for the lock the start path
// shares with them: the rows lock, which every read of the rows takes and which a held start needs
// to become a row. The measure takes that lock as often as it looks for the held row and keeps the
// longest wait.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "service/in_process_service.h"
#include "support/program_start.h"

namespace corvantis::test {

// The row change number the flood asks with.
enum class FloodNumber { zero, old, part };

struct SnapshotFloodFigures {
  double seconds = 0;            // the length of the idle period and of the flood
  double floodSpan = 0;          // seconds from the flood's first program to its stop (holds included)
  double idleCpuSeconds = 0;     // the process's CPU time while nobody asked anything, its poller's aside
  double floodCpuSeconds = 0;    // the same during the flood
  double pollerCpuSeconds = 0;   // the snapshot poller's, left out, in the idle period
  std::uint64_t replies = 0;     // snapshots the flooding programs read
  std::uint64_t wholeShares = 0;  // of them, those that carried the rows asked for
  std::size_t ownRows = 0;        // the user's rows
  std::size_t rowsAReply = 0;     // the rows each of those carried: the whole list, or the newest share
  double wholeListMs = 0;        // one whole list for the standard user, before the flood
  std::size_t wholeListBytes = 0;
  std::size_t wholeListRows = 0;
  std::vector<double> holdIdleMs;   // a new program's hold without the flood
  std::vector<double> holdFloodMs;  // and during it
  std::vector<double> lockWaitIdleMs;   // the longest wait for the rows lock during each hold without the flood
  std::vector<double> lockWaitFloodMs;  // and during it
  bool ok = false;

  double coresOverIdle() const { return seconds > 0 ? (floodCpuSeconds - idleCpuSeconds) / seconds : 0; }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

inline constexpr std::size_t kFloodRows = 50000;
inline constexpr std::size_t kFloodOwnRows = 1000;
inline constexpr std::size_t kFloodPartRows = 2500;  // the share FloodNumber::part asks for
// The longest a hold may wait for the rows lock during the flood, by the median of the holds: the
// service holds it for a copy of rows (shared ones, a reference each), well under a millisecond.
inline constexpr double kFloodLockWaitLimitMs = 20;
inline constexpr unsigned kFloodPrograms = 3;
inline constexpr const wchar_t* kHoldProgramPrefix = L"flood_hold_";

// The folder this executable runs from (the test programs are built beside it).
inline std::wstring floodBinaryFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\'));
}

// Starts a program; the handle ends it when the caller is done.
inline Handle startFloodProgram(const std::wstring& program, const std::wstring& arguments, DWORD& pid) {
  PROCESS_INFORMATION info{};
  if (!test::startTestProgram(program, L"\"" + program + L"\" " + arguments, 0, info)) return Handle();
  CloseHandle(info.hThread);
  pid = info.dwProcessId;
  return Handle(info.hProcess);
}

// The row of an ended program `name` in `folder`, of the user `userSid` in `session`, as the list
// keeps many of; the caller gives it its id.
inline ProcessRow endedProgramRow(std::uint32_t pid, std::uint32_t session, const std::wstring& userSid,
                                  const std::wstring& folder, const std::wstring& name) {
  ProcessRow row;
  row.pid = pid;
  row.session = session;
  row.userSid = userSid;
  row.name = name;
  row.path = folder + name;
  row.parentName = L"explorer.exe";
  row.parentPath = L"C:\\Windows\\explorer.exe";
  row.timeText = L"12:00:00.000";
  row.reason = L"Not signed";
  row.sha256 = std::wstring(64, L'a');
  row.md5 = std::wstring(32, L'b');
  row.status = ProcessStatus::Exited;
  row.exited = true;
  row.caught = nowFileTime();
  return row;
}

// Puts the rows in: the client's own first (`ownRows` of them), then another session's, all of
// ended processes. The change number before the newest kFloodPartRows of the client's own.
inline std::uint64_t fillFloodRows(Engine& engine, std::size_t ownRows) {
  const std::wstring folder = L"C:\\Users\\someone\\AppData\\Local\\Programs\\Some Vendor\\Some Product\\bin\\";
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  std::uint64_t partNumber = engine.rows.changeNumber();
  for (std::size_t i = 0; i < kFloodRows; ++i) {
    if (i + kFloodPartRows == ownRows) partNumber = engine.rows.changeNumber();
    const bool own = i < ownRows;
    ProcessRow row = endedProgramRow(0x40000000u + static_cast<std::uint32_t>(i), own ? 1 : 2,
                                     own ? InProcessService::kClientSid : L"S-1-5-21-7-7-7-1002", folder,
                                     L"tool" + std::to_wstring(i) + L".exe");
    row.id = engine.nextRowId++;
    engine.addRow(row);
  }
  return partNumber;
}

// Starts a fresh copy of exit_probe (its own SHA-256, so never known) that waits a minute, and times
// until its row is held for an answer; ends it after. -1 when it was not held within `limitMs`. A
// program that ended at once could end between two snapshots before any round sees it. The longest
// wait for the rows lock meanwhile goes to `lockWaitMs` when given.
inline double timeOneHold(Engine& engine, const std::wstring& folder, int serial, DWORD limitMs = 30000,
                          double* lockWaitMs = nullptr) {
  const std::wstring name = std::wstring(kHoldProgramPrefix) + std::to_wstring(serial) + L".exe";
  const std::wstring program = folder + L"\\" + name;
  {
    std::string bytes;
    Handle source(CreateFileW((floodBinaryFolder() + L"\\exit_probe.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (!source) return -1;
    LARGE_INTEGER size{};
    GetFileSizeEx(source.get(), &size);
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    ReadFile(source.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    bytes += toUtf8(name);  // past the image: the loader ignores it
    Handle target(CreateFileW(program.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!target || !WriteFile(target.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return -1;
  }
  DWORD pid = 0;
  const auto started = std::chrono::steady_clock::now();
  Handle process = startFloodProgram(program, L"0 60000", pid);
  if (!process) return -1;
  double held = -1;
  double longestWait = 0;
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(limitMs)) {
    bool found = false;
    {
      const auto asked = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      longestWait = std::max(
          longestWait, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      // The newest rows are at the end; only the held programs add rows, a few at most meanwhile.
      constexpr std::size_t kNewest = 64;
      const std::size_t count = engine.rows.size();
      for (std::size_t i = count; i-- > (count > kNewest ? count - kNewest : 0);) {
        const ProcessRow& row = engine.rows[i];
        if (row.pid == pid && row.frozen && row.status == ProcessStatus::Suspended) found = true;
      }
    }
    if (found) {
      held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      break;
    }
    Sleep(5);
  }
  if (held < 0) {
    // What the engine made of the program instead, for the failure to say.
    std::string rows;
    {
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      for (std::size_t i = 0; i < engine.rows.size(); ++i) {
        const ProcessRow& row = engine.rows[i];
        if (row.pid != pid) continue;
        rows += " [" + toUtf8(row.name) + ": status " + std::to_string(static_cast<int>(row.status)) +
                (row.frozen ? ", frozen" : ", not frozen") + "]";
      }
    }
    const EngineStatus status = engine.status();
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.get(), &exitCode);
    std::fprintf(stderr, "%ls (pid %lu) was not held within %lu ms (%s %#lx); its rows:%s; %llu starts handled in all\n",
                 name.c_str(), static_cast<unsigned long>(pid), static_cast<unsigned long>(limitMs),
                 exitCode == STILL_ACTIVE ? "running" : "ended with", static_cast<unsigned long>(exitCode),
                 rows.empty() ? " none" : rows.c_str(), static_cast<unsigned long long>(status.startsHandled));
    std::fflush(stderr);
  }
  TerminateProcess(process.get(), 0);
  WaitForSingleObject(process.get(), 5000);
  if (lockWaitMs != nullptr) *lockWaitMs = longestWait;
  return held;
}

inline SnapshotFloodFigures measureSnapshotFlood(double seconds, int holds = 3, FloodNumber number = FloodNumber::zero,
                                                std::size_t ownRows = kFloodOwnRows) {
  SnapshotFloodFigures figures;
  figures.seconds = seconds;
  figures.ownRows = ownRows;
  figures.rowsAReply = number == FloodNumber::part ? std::min(kFloodPartRows, ownRows) : ownRows;
  InProcessService service(L"snapshot-flood", "[General]\r\nStartMonitoringOnLaunch=on\r\n", [](Host& made) {
    // Only the programs this measure starts are looked at; no autostart kind is scanned.
    made.seams.engine.eventFilter = [](const ProcessEvent& event) {
      return startsWithNoCase(fileNameOf(event.image), kHoldProgramPrefix);
    };
    made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
    made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
    made.seams.files.watchRoots = {};
  });
  Host* host = service.host();
  if (!service.ready() || host == nullptr || !host->engine) return figures;
  Engine& engine = *host->engine;
  std::uint64_t oldNumber = 0;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    oldNumber = engine.rows.changeNumber();
  }
  const std::uint64_t partNumber = fillFloodRows(engine, ownRows);
  engine.notifyChanged();
  Sleep(1000);

  // One whole list for the standard user.
  {
    pipe::Client client;
    proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::Snapshot));
    for (int i = 0; i < 3; ++i) proto::writeU64(request, 0);
    proto::Bytes reply;
    const auto before = std::chrono::steady_clock::now();
    if (!client.connect(service.pipeName(), 5000) || !client.transact(request, reply)) return figures;
    figures.wholeListMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    figures.wholeListBytes = reply.size();
    proto::Reader reader;
    std::wstring reason;
    if (proto::readReply(reply, reader, reason)) figures.wholeListRows = proto::readSnapshot(reader).processRows.size();
  }
  // The first hold after the start pays for what the engine loads once: it is not counted.
  int serial = 0;
  timeOneHold(engine, service.folder(), ++serial);
  const auto timeHolds = [&](std::vector<double>& holdsMs, std::vector<double>& waitsMs) {
    for (int i = 0; i < holds; ++i) {
      double waitMs = 0;
      holdsMs.push_back(timeOneHold(engine, service.folder(), ++serial, 30000, &waitMs));
      waitsMs.push_back(waitMs);
    }
  };
  timeHolds(figures.holdIdleMs, figures.lockWaitIdleMs);
  const DWORD periodMs = static_cast<DWORD>(seconds * 1000);
  Sleep(1000);
  CpuBesidePoller cpu(engine);
  double cpuBefore = cpu.seconds();
  const double pollerBefore = cpu.pollerSeconds();
  Sleep(periodMs);
  figures.idleCpuSeconds = cpu.seconds() - cpuBefore;
  figures.pollerCpuSeconds = cpu.pollerSeconds() - pollerBefore;

  const std::wstring stopName = L"Corvantis.Test.SnapshotFlood.Stop." + std::to_wstring(GetCurrentProcessId());
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
  std::vector<Handle> programs;
  std::vector<std::wstring> reports;
  const auto floodBegan = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kFloodPrograms; ++i) {
    DWORD pid = 0;
    reports.push_back(service.folder() + L"\\flood-report-" + std::to_wstring(i) + L".txt");
    // A reply longer than half of what the rows asked for take carried them.
    const std::uint64_t asked = number == FloodNumber::old ? oldNumber : number == FloodNumber::part ? partNumber : 0;
    const std::size_t carriedBytes = figures.wholeListBytes * figures.rowsAReply / std::max<std::size_t>(1, ownRows);
    programs.push_back(startFloodProgram(
        floodBinaryFolder() + L"\\snapshot_flood_probe.exe",
        L"\"" + service.pipeName() + L"\" " + std::to_wstring(pipe::Server::maxPerProcess) + L" " + stopName +
            L" 120000 " + std::to_wstring(asked) + L" " + std::to_wstring(carriedBytes / 2) + L" \"" +
            reports.back() + L"\"",
        pid));
    if (!programs.back()) return figures;
  }
  Sleep(500);  // connected and asking
  cpuBefore = cpu.seconds();
  Sleep(periodMs);
  figures.floodCpuSeconds = cpu.seconds() - cpuBefore;
  timeHolds(figures.holdFloodMs, figures.lockWaitFloodMs);
  SetEvent(stop.get());
  figures.floodSpan = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (WaitForSingleObject(programs[i].get(), 10000) != WAIT_OBJECT_0) TerminateProcess(programs[i].get(), 0);
    unsigned long long replies = 0, whole = 0;
    if (FILE* report = _wfopen(reports[i].c_str(), L"r")) {
      if (std::fscanf(report, "%llu %llu", &replies, &whole) == 2) {
        figures.replies += replies;
        figures.wholeShares += whole;
      }
      std::fclose(report);
    }
    DeleteFileW(reports[i].c_str());
  }
  // Holds without the flood are timed again after it: a machine whose load changes over the measure
  // then weighs on both sides alike.
  timeHolds(figures.holdIdleMs, figures.lockWaitIdleMs);
  figures.ok = std::all_of(figures.holdIdleMs.begin(), figures.holdIdleMs.end(), [](double ms) { return ms >= 0; }) &&
               std::all_of(figures.holdFloodMs.begin(), figures.holdFloodMs.end(), [](double ms) { return ms >= 0; });
  return figures;
}

}  // namespace corvantis::test
