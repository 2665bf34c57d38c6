// What a flood of backup requests from standard users' windows does to the service: deletes of 4,096
// names that are not there (request 43) or notes (request 42). The service runs in this process over
// the real engine host (InProcessService, monitoring off) with a backups folder of a few backups;
// the clients of this process are taken for an administrator, every other process's for a standard
// user of the same session. Three flooding programs (snapshot_flood_probe with the request's body,
// built beside) hold four connections each and send the request back to back.
//
// Measured: the loop's share of one such request on the quiet service (the longest the loop went
// without running a marker job posted to it every millisecond while the request was answered), an
// administrator's welcome (request 1 on a new connection) during the flood, and the service's stop
// during it. Shared by the flood test and its benchmark.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/text.h"
#include "service/in_process_service.h"
#include "service/snapshot_flood.h"

namespace corvantis::test {

enum class BackupFloodKind { deletes, notes };

inline const char* backupFloodName(BackupFloodKind kind) {
  return kind == BackupFloodKind::deletes ? "deletes" : "notes";
}

struct BackupFloodFigures {
  std::vector<double> loopShareMs;  // one request on the quiet service: the loop's longest hold meanwhile
  std::vector<double> requestMs;    // and the whole request, from the client's side
  std::vector<double> welcomeMs;    // an administrator's welcome during the flood
  double stopMs = 0;                // the service's stop during the flood
  bool stopOverdue = false;         // the stop ran past its deadline (the service would end its process)
  std::uint64_t replies = 0;        // replies the flooding programs read
  bool ok = false;
  std::string problem;

  static double median(std::vector<double> values) { return SnapshotFloodFigures::median(std::move(values)); }
  static double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

namespace backup_flood {

inline constexpr std::size_t kNames = 4096;
inline constexpr int kBackups = 20;
inline constexpr const wchar_t* kAdminSid = L"S-1-5-21-7-7-7-500";

inline std::wstring backupName(int i) {
  return L"corvantis-backup-2026-01-01_00-" + std::wstring(i < 10 ? L"0" : L"") + std::to_wstring(i) + L".json";
}

// The request's body: 4,096 names no backup has, or a note on the first backup.
inline proto::Bytes requestOf(BackupFloodKind kind) {
  if (kind == BackupFloodKind::deletes) {
    proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::DeleteBackups));
    std::vector<std::wstring> names;
    for (std::size_t i = 0; i < kNames; ++i) names.push_back(L"corvantis-backup-gone-" + std::to_wstring(i) + L".json");
    proto::writeTextList(out, names);
    proto::writeText(out, L"");
    return out;
  }
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::BackupNote));
  proto::writeText(out, backupName(0));
  proto::writeText(out, L"A note written again and again");
  proto::writeText(out, L"");
  return out;
}

// Posts a marker job to the service's loop every millisecond and keeps the longest time between two
// markers run: how long anything else held the loop. The markers share their state, so one still
// queued when the watch ends finds it.
class LoopWatch {
 public:
  explicit LoopWatch(Host& host) : state_(std::make_shared<State>()) {
    poster_ = std::thread([this, &host] {
      while (running_.load()) {
        host.post([state = state_] {
          const double now = steadyMilliseconds();
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->last > 0) state->longest = std::max(state->longest, now - state->last);
          state->last = now;
        });
        Sleep(1);
      }
    });
  }
  ~LoopWatch() {
    running_.store(false);
    poster_.join();
  }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  void reset() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->longest = 0;
  }
  double longestMs() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->longest;
  }

 private:
  struct State {
    std::mutex mutex;
    double last = 0;
    double longest = 0;
  };
  std::shared_ptr<State> state_;
  std::atomic<bool> running_{true};
  std::thread poster_;
};

// Sends the request on a new connection; its time in milliseconds, -1 when no success came back.
inline double timedRequest(const std::wstring& pipeName, const proto::Bytes& request) {
  const double began = steadyMilliseconds();
  pipe::Client client;
  proto::Bytes reply;
  if (!client.connect(pipeName, 30000) || !client.transact(request, reply)) return -1;
  proto::Reader reader;
  std::wstring reason;
  if (!proto::readReply(reply, reader, reason)) return -1;
  return steadyMilliseconds() - began;
}

inline proto::Bytes helloRequest() {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::Hello));
  proto::writeHello(out, proto::Hello{L"backup-flood", proto::protocolVersion, {}});
  return out;
}

}  // namespace backup_flood

inline BackupFloodFigures measureBackupFlood(BackupFloodKind kind, int singles = 5, int welcomes = 5) {
  using namespace backup_flood;
  BackupFloodFigures figures;
  auto overdue = std::make_shared<std::atomic<bool>>(false);
  InProcessService service(
      std::wstring(L"backup-flood-") + (kind == BackupFloodKind::deletes ? L"deletes" : L"notes"),
      "[General]\r\nStartMonitoringOnLaunch=off\r\n",
      [](Host& made) {
        made.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
        made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
        made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
        made.seams.files.watchRoots = {};
      },
      [overdue](ServiceSetup& setup) {
        setup.identityReader = [self = GetCurrentProcessId()](HANDLE, pipe::ClientInfo& info) {
          info.isAdmin = info.pid == self;
          info.session = 1;
          info.userSid = info.isAdmin ? kAdminSid : InProcessService::kClientSid;
        };
        // An overdue stop is a figure here, not the end of the test's process.
        setup.endProcess = [overdue](UINT) { overdue->store(true); };
      });
  Host* host = service.host();
  if (!service.ready() || host == nullptr) {
    figures.problem = "the service did not answer";
    return figures;
  }
  const std::wstring backups = service.folder() + L"\\backups";
  CreateDirectoryW(backups.c_str(), nullptr);
  for (int i = 0; i < kBackups; ++i) {
    Handle file(CreateFileW((backups + L"\\" + backupName(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), "{}", 2, &written, nullptr)) {
      figures.problem = "no backup could be laid down";
      return figures;
    }
  }
  const proto::Bytes request = requestOf(kind);

  // One request at a time on the quiet service.
  {
    LoopWatch watch(*host);
    Sleep(100);
    for (int i = 0; i < singles; ++i) {
      watch.reset();
      const double took = timedRequest(service.pipeName(), request);
      Sleep(20);  // markers queued behind the request have run
      if (took < 0) {
        figures.problem = "a request was not answered with success";
        return figures;
      }
      figures.requestMs.push_back(took);
      figures.loopShareMs.push_back(watch.longestMs());
    }
  }

  // The flood.
  const std::wstring requestFile = service.folder() + L"\\flood-request.bin";
  {
    Handle file(
        CreateFileW(requestFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
      figures.problem = "the request could not be written for the flooding programs";
      return figures;
    }
  }
  const std::wstring stopName = L"Corvantis.Test.BackupFlood.Stop." + std::to_wstring(GetCurrentProcessId());
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
  std::vector<Handle> programs;
  for (unsigned i = 0; i < kFloodPrograms; ++i) {
    DWORD pid = 0;
    programs.push_back(startFloodProgram(floodBinaryFolder() + L"\\snapshot_flood_probe.exe",
                                         L"\"" + service.pipeName() + L"\" " +
                                             std::to_wstring(pipe::Server::maxPerProcess) + L" " + stopName +
                                             L" 300000 0 0 \"\" \"" + requestFile + L"\"",
                                         pid));
    if (!programs.back()) {
      figures.problem = "a flooding program did not start";
      SetEvent(stop.get());
      return figures;
    }
  }
  Sleep(1000);  // connected and sending
  const proto::Bytes hello = helloRequest();
  for (int i = 0; i < welcomes; ++i) {
    figures.welcomeMs.push_back(timedRequest(service.pipeName(), hello));
    Sleep(200);
  }
  figures.stopMs = static_cast<double>(service.stop());
  figures.stopOverdue = overdue->load();
  SetEvent(stop.get());
  for (Handle& program : programs) {
    if (WaitForSingleObject(program.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(program.get(), 0);
    DWORD code = 0;
    if (GetExitCodeProcess(program.get(), &code)) figures.replies += code;
  }
  figures.ok = std::all_of(figures.welcomeMs.begin(), figures.welcomeMs.end(), [](double ms) { return ms >= 0; });
  if (!figures.ok) figures.problem = "an administrator's window was not welcomed";
  return figures;
}

}  // namespace corvantis::test
