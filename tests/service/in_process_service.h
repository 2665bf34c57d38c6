// The real service run in this process over the real engine host, for the flood tests and their
// benchmarks: a data folder, switch keys and a service name of its own, the folder checks Wine
// cannot make taken as passed, and every client taken for a standard user (session 1, one SID).
// Also the CPU clocks the flood measures read. Needs nothing of the test support library.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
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

// The process's CPU less its snapshot poller's. Under Wine each round of the poller reads every
// thread on the machine from /proc: 0.17 of a core on a quiet machine, 0.56 beside 60 idle
// programs, so on a machine whose other programs start and end it moves a brief measure's baseline
// by tenths of a core that no request costs. Made while monitoring runs and nothing starts or stops
// it; a poller started later counts with the rest.
class CpuBesidePoller {
 public:
  explicit CpuBesidePoller(const Engine& engine) {
    DWORD id = 0;
    // A poller just started may not have taken its first round yet.
    for (int i = 0; engine.poller && (id = engine.poller->threadId()) == 0 && i < 200; ++i) Sleep(10);
    if (id != 0) poller_.reset(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
  }

  double seconds() {
    FILETIME created, ended, kernel, user;
    // An ended thread's times may no longer be read: what it spent stays what it was.
    if (poller_ && GetThreadTimes(poller_.get(), &created, &ended, &kernel, &user)) {
      pollerSeconds_ = std::max(pollerSeconds_, cpuSecondsOf(kernel, user));
    }
    return processCpuSeconds() - pollerSeconds_;
  }
  double pollerSeconds() const { return pollerSeconds_; }

 private:
  Handle poller_;
  double pollerSeconds_ = 0;
};

// The error text the service answers the request with on the client's connection: empty for a
// success, "no reply" when none came.
inline std::wstring requestError(pipe::Client& client, const proto::Bytes& request) {
  proto::Bytes reply;
  if (!client.transact(request, reply)) return L"no reply";
  proto::Reader reader;
  std::wstring reason;
  return proto::readReply(reply, reader, reason) ? std::wstring() : reason;
}

class InProcessService {
 public:
  // The SID every client is given.
  static constexpr const wchar_t* kClientSid = L"S-1-5-21-7-7-7-1001";

  // `tag` names the folder, keys, service and pipe; `settings` is settings.ini's text; `adjust`
  // changes the host before it is prepared; `adjustSetup` the service's setup before it is made
  // (say, who the clients are). Serves at once; ready() tells whether it answered.
  InProcessService(const std::wstring& tag, const std::string& settings, std::function<void(Host&)> adjust,
                   std::function<void(ServiceSetup&)> adjustSetup = {}) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    folder_ = std::wstring(temp) + L"corvantis-" + tag + L"-" + pid;
    CreateDirectoryW(folder_.c_str(), nullptr);
    {
      Handle file(CreateFileW((folder_ + L"\\settings.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      DWORD written = 0;
      if (file) WriteFile(file.get(), settings.data(), static_cast<DWORD>(settings.size()), &written, nullptr);
    }
    keysBase_ = L"SOFTWARE\\CorvantisTest\\" + tag + L"-" + pid;
    const std::wstring name = L"CorvantisFlood-" + tag + L"-" + pid;
    place_.emplace(folder_, keysBase_, name);

    ServiceSetup setup = scratchServiceSetup(name, L"\\\\.\\pipe\\Corvantis.Test." + tag + L"." + pid, folder_);
    setup.identityReader = [](HANDLE, pipe::ClientInfo& info) {
      info.isAdmin = false;
      info.session = 1;
      info.userSid = kClientSid;
    };
    setup.adjustHost = [this, adjust = std::move(adjust)](Host& made) {
      if (adjust) adjust(made);
      host_ = &made;
    };
    if (adjustSetup) adjustSetup(setup);
    pipeName_ = setup.pipeName;
    service_ = std::make_unique<Service>(std::move(setup));
    running_ = std::thread([this] { service_->serve(false); });

    // Ready once the host answers its status.
    const proto::Bytes status = proto::begin(static_cast<std::uint32_t>(proto::Request::Status));
    pipe::Client client;
    proto::Bytes reply;
    for (int i = 0; i < 600 && !ready_; ++i) {
      if (client.connect(pipeName_, 100) && client.transact(status, reply)) {
        proto::Reader reader;
        std::wstring reason;
        ready_ = proto::readReply(reply, reader, reason);
      }
      if (!ready_) Sleep(100);
    }
  }

  ~InProcessService() {
    stop();
    place_.reset();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // Stops the service as the service manager would; the milliseconds from the stop control to the
  // end of its run (0 when it had stopped before).
  std::uint64_t stop() {
    if (!running_.joinable()) return 0;
    const std::uint64_t began = GetTickCount64();
    service_->control(SERVICE_CONTROL_STOP, 0, nullptr);
    running_.join();
    return GetTickCount64() - began;
  }

  bool ready() const { return ready_; }
  Host* host() const { return host_.load(); }
  Service& service() { return *service_; }
  const std::wstring& pipeName() const { return pipeName_; }
  const std::wstring& folder() const { return folder_; }

 private:
  std::wstring folder_;
  std::wstring keysBase_;
  std::wstring pipeName_;
  std::optional<ScratchServicePlace> place_;
  std::atomic<Host*> host_{nullptr};
  std::unique_ptr<Service> service_;
  std::thread running_;
  bool ready_ = false;
};

}  // namespace corvantis::test
