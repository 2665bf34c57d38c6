// What a flood of one request kind from a standard user's windows does to the service, for every
// kind alike: the service runs in this process over the real engine host (InProcessService,
// monitoring on, acting only on the programs it starts itself, automatic update checks on and sent
// to a local port nobody answers on); the clients of this process are taken for an administrator,
// every other process's for a standard user of session 1. Three flooding programs
// (snapshot_flood_probe, built beside) hold the connections one program may hold and send the
// kind's largest request (kind_bodies.h) back to back.
//
// Measured: the process's CPU time, its snapshot poller's aside (CpuBesidePoller: a cost of the
// machine's other programs under Wine), over an idle period and over the flood, once every flooding
// connection has had its first reply (the first frames of twelve fresh connections come at once and,
// for the kinds with large bodies, cost the service cores for a moment; when the flood starts late
// on a loaded machine, a fixed wait after the start put that moment inside the measured period,
// which then counted up to several cores for a flood that costs a few hundredths); the loop's longest hold
// during the flood (LoopWatch); an administrator's welcome during it; a new program's hold before,
// during and after it; the replies and refusals the flooding programs read; and the service's stop
// started during the flood, with whether it ran past its deadline. Shared by the flood test and its
// benchmark.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/update_check.h"
#include "service/backup_flood.h"
#include "service/in_process_service.h"
#include "service/kind_bodies.h"
#include "service/snapshot_flood.h"

namespace corvantis::test {

struct KindFloodOptions {
  int holds = 3;                 // holds timed before, during and after the flood each (0: none)
  DWORD holdLimitMs = 10000;     // a hold not seen by then counts as not held
  int welcomes = 5;              // an administrator's welcomes during the flood
  DWORD welcomeLimitMs = 10000;  // a welcome not answered by then is given up
};

struct KindFloodFigures {
  std::string kind;
  double seconds = 0;               // the length of the idle period and of the flood
  double idleCpuSeconds = 0;        // the process's CPU time while nobody asked anything, its poller's aside
  double floodCpuSeconds = 0;       // the same during the flood
  double pollerCpuSeconds = 0;      // the snapshot poller's, left out, in the idle period
  std::vector<double> loopHoldMs;   // the loop's longest hold in each window of the flood (one per welcome)
  std::vector<double> welcomeMs;    // an administrator's welcome during the flood; the limit when given up
  int welcomesGivenUp = 0;          // of them, not answered within the limit
  std::vector<double> holdIdleMs;   // a new program's hold without the flood (before and after); -1: not held
  std::vector<double> holdFloodMs;  // and during it
  double stopMs = 0;                // the service's stop during the flood
  bool stopOverdue = false;         // the stop ran past its deadline (the service would end its process)
  std::uint64_t replies = 0;        // replies the flooding programs read during the measured flood
  std::uint64_t refused = 0;        // of them, refusals
  double floodSpan = 0;             // seconds the measured flood ran
  double firstRepliesMs = 0;        // from the flood's start until every connection had its first reply
  bool ok = false;
  std::string problem;

  double coresOverIdle() const { return seconds > 0 ? (floodCpuSeconds - idleCpuSeconds) / seconds : 0; }
  double repliesPerSecond() const { return floodSpan > 0 ? static_cast<double>(replies) / floodSpan : 0; }
  static double median(std::vector<double> values) { return SnapshotFloodFigures::median(std::move(values)); }
  static double largest(const std::vector<double>& values) { return BackupFloodFigures::largest(values); }
  // The median of the holds that happened; -1 when none did.
  static double heldMedian(std::vector<double> values) {
    std::erase_if(values, [](double ms) { return ms < 0; });
    return values.empty() ? -1 : median(std::move(values));
  }
};

// Every kind a window may send (all but the one the pipe server takes), in the table's order.
inline std::vector<RequestKind> floodedKinds() {
  std::vector<RequestKind> kinds;
  for (const RequestKind& entry : kRequestKinds) {
    if (entry.sender != SenderRule::PipeServer) kinds.push_back(entry);
  }
  return kinds;
}

namespace kind_flood {

inline constexpr const wchar_t* kAdminSid = L"S-1-5-21-7-7-7-500";

// A port on 127.0.0.1 held bound and never listened on, so a connection to it is refused at once:
// the update checks the flood asks for go there instead of to the update server.
class RefusingPort {
 public:
  RefusingPort() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (!started_) return;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (socket_ == INVALID_SOCKET || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/"; }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

// Sends the request on a new connection and gives it up after `limitMs`: its time in milliseconds,
// -1 when no success came back, and the limit with `givenUp` set when it took longer.
inline double boundedRequest(const std::wstring& pipeName, const proto::Bytes& request, DWORD limitMs, bool& givenUp) {
  givenUp = false;
  const double began = steadyMilliseconds();
  pipe::Client client;
  if (!client.connect(pipeName, limitMs)) return -1;
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return -1;
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    answered = client.transact(request, reply) && proto::readReply(reply, reader, reason);
    SetEvent(done.get());
  });
  const double spent = steadyMilliseconds() - began;
  const DWORD left = spent >= limitMs ? 0 : limitMs - static_cast<DWORD>(spent);
  if (WaitForSingleObject(done.get(), left) != WAIT_OBJECT_0) {
    givenUp = true;
    client.cancel();
  }
  waiting.join();
  if (givenUp) return limitMs;
  return answered ? steadyMilliseconds() - began : -1;
}

// The service every measure floods: InProcessService with monitoring on, acting only on the hold
// programs, no autostart kind scanned, automatic update checks on and sent to a port that refuses
// them; this process's clients are an administrator's, every other process's a standard user's.
// The stop's end of the process is replaced by a flag: an overdue stop is a figure.
class FloodedService {
 public:
  explicit FloodedService(const std::wstring& tag) : overdue_(std::make_shared<std::atomic<bool>>(false)) {
    // A service stopped before in this process has stopped the update checks' HTTP for good.
    update::test_seams::clearHttpStop();
    endpoints::test_seams::setDownloadsBaseUrl(updateServer_.url());
    service_ = std::make_unique<InProcessService>(
        tag, "[General]\r\nStartMonitoringOnLaunch=on\r\n[Updates]\r\nCheck=1\r\n",
        [](Host& made) {
          made.seams.engine.eventFilter = [](const ProcessEvent& event) {
            return startsWithNoCase(fileNameOf(event.image), kHoldProgramPrefix);
          };
          made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
          made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
          made.seams.files.watchRoots = {};
        },
        [overdue = overdue_](ServiceSetup& setup) {
          setup.identityReader = [self = GetCurrentProcessId()](HANDLE, pipe::ClientInfo& info) {
            info.isAdmin = info.pid == self;
            info.session = 1;
            info.userSid = info.isAdmin ? kAdminSid : InProcessService::kClientSid;
          };
          setup.endProcess = [overdue](UINT) { overdue->store(true); };
        });
  }
  ~FloodedService() {
    service_.reset();
    endpoints::test_seams::setDownloadsBaseUrl(L"");
  }
  FloodedService(const FloodedService&) = delete;
  FloodedService& operator=(const FloodedService&) = delete;

  InProcessService& service() { return *service_; }
  // The host, once the service answered; null when it did not.
  Host* host() const {
    return service_->ready() && service_->host() != nullptr && service_->host()->engine ? service_->host() : nullptr;
  }
  // The stop ran past its deadline.
  bool overdue() const { return overdue_->load(); }

 private:
  RefusingPort updateServer_;
  std::shared_ptr<std::atomic<bool>> overdue_;
  std::unique_ptr<InProcessService> service_;
};

// Three flooding programs, each with the connections one program may hold, sending the request
// back to back until the flood ends (or this process does).
class Flood {
 public:
  Flood(InProcessService& service, const proto::Bytes& request, int round) {
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(round);
    requestFile_ = service.folder() + L"\\kind-flood-request-" + tag + L".bin";
    {
      Handle file(
          CreateFileW(requestFile_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      DWORD written = 0;
      if (!file || !WriteFile(file.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
        std::fprintf(stderr, "the flood's request file could not be written: error %lu\n", GetLastError());
        return;
      }
    }
    const std::wstring stopName = L"Corvantis.Test.KindFlood.Stop." + tag;
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
    if (!stop_) std::fprintf(stderr, "the flood's stop event could not be made: error %lu\n", GetLastError());
    for (unsigned i = 0; i < kFloodPrograms; ++i) {
      const std::wstring answeredName = L"Corvantis.Test.KindFlood.Answered." + tag + L"." + std::to_wstring(i);
      answered_.emplace_back(CreateEventW(nullptr, TRUE, FALSE, answeredName.c_str()));
      reports_.push_back(service.folder() + L"\\kind-flood-report-" + tag + L"-" + std::to_wstring(i) + L".txt");
      DWORD pid = 0;
      programs_.push_back(startFloodProgram(floodBinaryFolder() + L"\\snapshot_flood_probe.exe",
                                            L"\"" + service.pipeName() + L"\" " +
                                                std::to_wstring(pipe::Server::maxPerProcess) + L" " + stopName +
                                                L" 600000 0 0 \"" + reports_.back() + L"\" \"" + requestFile_ + L"\" " +
                                                std::to_wstring(GetCurrentProcessId()) + L" " + answeredName,
                                            pid));
    }
    began_ = steadyMilliseconds();
  }
  ~Flood() { end(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  bool started() const {
    return stop_ && programs_.size() == kFloodPrograms &&
           std::all_of(programs_.begin(), programs_.end(), [](const Handle& program) { return bool(program); }) &&
           std::all_of(answered_.begin(), answered_.end(), [](const Handle& event) { return bool(event); });
  }
  // Waits until every connection of every flooding program has had its first reply, `limitMs` at
  // most; the milliseconds since the flood started, or -1 when that did not come within the limit.
  double waitFirstReplies(DWORD limitMs) {
    std::vector<HANDLE> events;
    for (const Handle& event : answered_) events.push_back(event.get());
    const DWORD wait = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, limitMs);
    return wait < WAIT_OBJECT_0 + events.size() ? steadyMilliseconds() - began_ : -1;
  }
  // Stops the programs and adds up what they read; the seconds the flood ran.
  double end() {
    if (ended_) return span_;
    ended_ = true;
    if (stop_) SetEvent(stop_.get());
    span_ = (steadyMilliseconds() - began_) / 1000;
    for (std::size_t i = 0; i < programs_.size(); ++i) {
      if (programs_[i] && WaitForSingleObject(programs_[i].get(), 30000) != WAIT_OBJECT_0) {
        TerminateProcess(programs_[i].get(), 0);
      }
      unsigned long long replies = 0, whole = 0, refused = 0;
      if (FILE* report = _wfopen(reports_[i].c_str(), L"r")) {
        if (std::fscanf(report, "%llu %llu %llu", &replies, &whole, &refused) == 3) {
          replies_ += replies;
          refused_ += refused;
        }
        std::fclose(report);
      }
      DeleteFileW(reports_[i].c_str());
    }
    DeleteFileW(requestFile_.c_str());
    return span_;
  }
  std::uint64_t replies() const { return replies_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::wstring requestFile_;
  Handle stop_;
  std::vector<Handle> answered_;  // one a program: each of its connections had its first reply
  std::vector<Handle> programs_;
  std::vector<std::wstring> reports_;
  double began_ = 0;
  double span_ = 0;
  bool ended_ = false;
  std::uint64_t replies_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace kind_flood

// Past it a connection's first reply is not coming: beyond the longest a reply is delayed, a frame's
// wait for the budget and the pause of its busy answer together.
inline constexpr DWORD kFirstRepliesLimitMs = 30000;

inline KindFloodFigures measureKindFlood(proto::Request kind, double seconds, const KindFloodOptions& options = {}) {
  using namespace kind_flood;
  KindFloodFigures figures;
  const RequestKind* entry = requestKind(static_cast<std::uint32_t>(kind));
  figures.kind = entry != nullptr ? entry->name : "?";
  figures.seconds = seconds;
  const proto::Bytes request = largestRequest(kind);
  if (request.empty() || request.size() > pipe::kRequestLimit) {
    figures.problem =
        request.empty() ? "no request is made for the kind" : "the request is larger than the service reads";
    return figures;
  }
  FloodedService flooded(L"kind-flood-" + toLower(fromUtf8(figures.kind)));
  InProcessService& service = flooded.service();
  Host* host = flooded.host();
  if (host == nullptr) {
    figures.problem = "the service did not answer";
    return figures;
  }
  Engine& engine = *host->engine;

  int serial = 0;
  const auto timeHolds = [&](std::vector<double>& into) {
    for (int i = 0; i < options.holds; ++i) {
      into.push_back(timeOneHold(engine, service.folder(), ++serial, options.holdLimitMs));
    }
  };
  // The first hold after the start pays for what the engine loads once: it is not counted.
  if (options.holds > 0) timeOneHold(engine, service.folder(), ++serial, options.holdLimitMs);
  timeHolds(figures.holdIdleMs);

  const DWORD periodMs = static_cast<DWORD>(seconds * 1000);
  Sleep(300);
  CpuBesidePoller cpu(engine);
  double cpuBefore = cpu.seconds();
  const double pollerBefore = cpu.pollerSeconds();
  Sleep(periodMs);
  figures.idleCpuSeconds = cpu.seconds() - cpuBefore;
  figures.pollerCpuSeconds = cpu.pollerSeconds() - pollerBefore;

  auto flood = std::make_unique<Flood>(service, request, 0);
  if (!flood->started()) {
    figures.problem = "a flooding program did not start";
    return figures;
  }
  // Measured from when the flood runs as it goes on: every connection answered once.
  figures.firstRepliesMs = flood->waitFirstReplies(kFirstRepliesLimitMs);
  if (figures.firstRepliesMs < 0) {
    figures.problem = "a flooding connection had no reply within " + std::to_string(kFirstRepliesLimitMs) + " ms";
    return figures;
  }
  Sleep(100);
  cpuBefore = cpu.seconds();
  Sleep(periodMs);
  figures.floodCpuSeconds = cpu.seconds() - cpuBefore;
  {
    // Each welcome and a moment after it make one window of the loop's watch.
    backup_flood::LoopWatch watch(*host);
    const proto::Bytes hello = backup_flood::helloRequest();
    for (int i = 0; i < options.welcomes; ++i) {
      watch.reset();
      bool givenUp = false;
      figures.welcomeMs.push_back(boundedRequest(service.pipeName(), hello, options.welcomeLimitMs, givenUp));
      if (givenUp) ++figures.welcomesGivenUp;
      Sleep(200);
      figures.loopHoldMs.push_back(watch.longestMs());
    }
  }
  timeHolds(figures.holdFloodMs);
  if (options.holds > 0) {
    // Holds without the flood are timed again after it, so a load that changes over the measure
    // weighs on both sides alike; then the flood starts again for the stop.
    figures.floodSpan = flood->end();
    figures.replies = flood->replies();
    figures.refused = flood->refused();
    timeHolds(figures.holdIdleMs);
    flood = std::make_unique<Flood>(service, request, 1);
    if (!flood->started()) {
      figures.problem = "a flooding program did not start again";
      return figures;
    }
    Sleep(1000);
  }
  figures.stopMs = static_cast<double>(service.stop());
  figures.stopOverdue = flooded.overdue();
  const double span = flood->end();
  if (options.holds == 0) {
    figures.floodSpan = span;
    figures.replies = flood->replies();
    figures.refused = flood->refused();
  }
  figures.ok = std::none_of(figures.welcomeMs.begin(), figures.welcomeMs.end(), [](double ms) { return ms < 0; });
  if (!figures.ok) figures.problem = "an administrator's window was not welcomed";
  return figures;
}

// Floods every kind in turn on one service for `msPerKind` each, and stops the service during the
// last flood: the stop's milliseconds, and whether it ran past its deadline. -1 when the service
// did not answer.
inline double floodEveryKindThenStop(DWORD msPerKind, bool& overdue) {
  using namespace kind_flood;
  overdue = false;
  FloodedService flooded(L"kind-flood-stop");
  if (flooded.host() == nullptr) return -1;
  std::unique_ptr<Flood> flood;
  int round = 0;
  for (const RequestKind& entry : floodedKinds()) {
    flood.reset();
    flood = std::make_unique<Flood>(flooded.service(), largestRequest(entry.kind), round++);
    Sleep(msPerKind);
  }
  const double stopMs = static_cast<double>(flooded.service().stop());
  overdue = flooded.overdue();
  return stopMs;
}

}  // namespace corvantis::test
