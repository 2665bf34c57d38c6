// What a flood of rescan requests (request 37) from one standard user's window costs the service:
// the service runs in this process over the real engine host (InProcessService; monitoring off,
// acting on no process) with every client taken for a standard user of session 1. The process's
// CPU time is read over an idle period and then over a flood of the same length, in which each
// connection one process may hold sends rescans back to back; the flooding threads' own CPU time is
// left out, so what is counted is the service's. Shared by the flood test and its benchmark.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "autostart/autostart_monitor.h"
#include "engine/engine.h"
#include "service/in_process_service.h"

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

// Runs the service, lets it settle, then measures an idle period and a flood of `seconds` each.
inline RescanFloodFigures measureRescanFlood(double seconds) {
  RescanFloodFigures figures;
  figures.seconds = seconds;
  // Monitoring stays off: the idle period then holds no scans of its own, and a rescan still
  // scans every kind.
  InProcessService service(L"rescan-flood", "[General]\r\nStartMonitoringOnLaunch=off\r\n", [](Host& made) {
    made.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    made.seams.files.watchRoots = {};
  });
  figures.ok = service.ready();
  const std::wstring pipeName = service.pipeName();
  const auto scansDone = [&service]() -> std::uint64_t {
    Host* h = service.host();
    if (h == nullptr || !h->engine || !h->engine->autostartMonitor) return 0;
    return h->engine->autostartMonitor->scansDoneOf(autostart::Kind::LoginItems);
  };
  const proto::Bytes rescan = proto::begin(static_cast<std::uint32_t>(proto::Request::RescanAutoruns));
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
  return figures;
}

}  // namespace corvantis::test
