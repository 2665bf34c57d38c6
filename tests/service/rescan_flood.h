// What a flood of rescan requests (request 37) from one standard user's window costs the service:
// the service runs in this process over the real engine host (a data folder and switches of its
// own, monitoring off, acting on no process) with every client taken for a standard user of
// session 1. The process's CPU time is read over an idle period and then over a flood of the same
// length, in which each connection one process may hold sends rescans back to back; the flooding
// threads' own CPU time is left out, so what is counted is the service's. Shared by the flood test and its benchmark;
// needs nothing of the test support library.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "host/host.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/pipe_server.h"
#include "service/request_dispatch.h"
#include "service/scratch_service.h"
#include "service/service.h"
#include "service/service_install.h"
#include "service/wire.h"

namespace corvantis::test {

struct RescanFloodFigures {
  double seconds = 0;          // the length of each period
  double idleCpuSeconds = 0;   // the process's CPU time while nobody asked anything
  double floodCpuSeconds = 0;  // the same during the flood, the flooding thread's own left out
  std::uint64_t requests = 0;  // rescans sent during the flood
  std::uint64_t refused = 0;   // of them, answered with a failure reply
  std::uint64_t scansIdle = 0;   // full scans done during the idle period
  std::uint64_t scansFlood = 0;  // full scans done during the flood and until the last one ended
  bool ok = false;             // the service ran and answered

  // The flood's CPU time beyond the idle period's, in cores.
  double coresOverIdle() const { return seconds > 0 ? (floodCpuSeconds - idleCpuSeconds) / seconds : 0; }
};

inline double cpuSecondsOf(const FILETIME& kernel, const FILETIME& user) {
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

inline double processCpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  return cpuSecondsOf(kernel, user);
}

inline double threadCpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  return cpuSecondsOf(kernel, user);
}

// Runs the service, lets it settle, then measures an idle period and a flood of `seconds` each.
inline RescanFloodFigures measureRescanFlood(double seconds) {
  RescanFloodFigures figures;
  figures.seconds = seconds;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = std::wstring(temp) + L"corvantis-rescan-flood-" + pid;
  CreateDirectoryW(folder.c_str(), nullptr);
  // Monitoring stays off: the idle period then holds no scans of its own, and a rescan still
  // scans every kind.
  {
    const std::string text = "[General]\r\nStartMonitoringOnLaunch=off\r\n";
    Handle file(CreateFileW((folder + L"\\settings.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  const std::wstring name = L"CorvantisFloodNone-" + pid;
  std::optional<ScratchServicePlace> place(std::in_place, folder, L"SOFTWARE\\CorvantisTest\\rescan-flood-" + pid,
                                           name);
  ServiceSetup setup = scratchServiceSetup(name, L"\\\\.\\pipe\\Corvantis.Test.RescanFlood." + pid, folder);
  setup.identityReader = [](HANDLE, pipe::ClientInfo& info) {
    info.isAdmin = false;
    info.session = 1;
    info.userSid = L"S-1-5-21-7-7-7-1001";
  };
  std::atomic<Host*> host{nullptr};
  setup.adjustHost = [&host](Host& made) {
    made.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    made.seams.files.watchRoots = {};
    host = &made;
  };
  const std::wstring pipeName = setup.pipeName;
  Service service(std::move(setup));
  std::thread running([&service] { service.serve(false); });

  const auto scansDone = [&host]() -> std::uint64_t {
    Host* h = host.load();
    if (h == nullptr || !h->engine || !h->engine->autostartMonitor) return 0;
    return h->engine->autostartMonitor->scansDoneOf(autostart::Kind::LoginItems);
  };
  const proto::Bytes rescan = proto::begin(static_cast<std::uint32_t>(proto::Request::RescanAutoruns));
  const proto::Bytes status = proto::begin(static_cast<std::uint32_t>(proto::Request::Status));
  // Ready once the host answers its status.
  {
    pipe::Client client;
    proto::Bytes reply;
    for (int i = 0; i < 600 && !figures.ok; ++i) {
      if (client.connect(pipeName, 100) && client.transact(status, reply)) {
        proto::Reader reader;
        std::wstring reason;
        figures.ok = proto::readReply(reply, reader, reason);
      }
      if (!figures.ok) Sleep(100);
    }
  }
  const auto settle = [&] {
    std::uint64_t last = scansDone();
    for (int quiet = 0; quiet < 10; Sleep(200)) {
      const std::uint64_t now = scansDone();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  };
  const DWORD periodMs = static_cast<DWORD>(seconds * 1000);
  if (figures.ok) {
    settle();
    std::uint64_t scansBefore = scansDone();
    double cpuBefore = processCpuSeconds();
    Sleep(periodMs);
    figures.idleCpuSeconds = processCpuSeconds() - cpuBefore;
    figures.scansIdle = scansDone() - scansBefore;

    // As many connections as one process may hold, each sending rescans back to back.
    std::atomic<double> floodThreadsCpu{0};
    std::atomic<std::uint64_t> requests{0}, refused{0};
    std::vector<std::unique_ptr<pipe::Client>> clients;
    for (std::size_t i = 0; i < pipe::Server::maxPerProcess; ++i) {
      clients.push_back(std::make_unique<pipe::Client>());
      if (!clients.back()->connect(pipeName, 5000)) figures.ok = false;
    }
    scansBefore = scansDone();
    cpuBefore = processCpuSeconds();
    const std::uint64_t until = GetTickCount64() + periodMs;
    std::vector<std::thread> flood;
    for (auto& client : clients) {
      flood.emplace_back([&, to = client.get()] {
        const double start = threadCpuSeconds();
        proto::Bytes answer;
        while (GetTickCount64() < until && to->transact(rescan, answer)) {
          ++requests;
          proto::Reader reader;
          std::wstring reason;
          if (!proto::readReply(answer, reader, reason)) ++refused;
        }
        const double used = threadCpuSeconds() - start;
        for (double seen = floodThreadsCpu.load(); !floodThreadsCpu.compare_exchange_weak(seen, seen + used);) {
        }
      });
    }
    for (std::thread& thread : flood) thread.join();
    const double floodEnd = processCpuSeconds();
    // Scans the flood started may go on after it: they are the flood's too.
    settle();
    figures.floodCpuSeconds = floodEnd - cpuBefore - floodThreadsCpu.load() + (processCpuSeconds() - floodEnd);
    figures.scansFlood = scansDone() - scansBefore;
    figures.requests = requests.load();
    figures.refused = refused.load();
    for (auto& client : clients) client->close();
  }
  service.control(SERVICE_CONTROL_STOP, 0, nullptr);
  running.join();

  place.reset();
  return figures;
}

}  // namespace corvantis::test
