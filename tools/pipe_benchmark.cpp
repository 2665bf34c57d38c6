// Prints the round-trip time of a status request to the service beside a bare named-pipe echo of
// the same size. The service runs in this process over the real engine host (a scratch data folder
// and scratch switches; the engine is told to act on no process), so the status request pays for
// the pipe client and server, the dispatcher and the service's status; the echo pays for the pipe
// alone. With --busy N, N threads spin beside the measurement, as a loaded machine would.
// Usage: pipe_benchmark [round trips, default 2000] [--busy N]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "host/host.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/request_dispatch.h"
#include "service/scratch_service.h"
#include "service/service.h"
#include "service/service_install.h"
#include "service/wire.h"

namespace {

using namespace corvantis;

struct Figures {
  double mean = 0;
  double median = 0;
  double p99 = 0;
};

Figures figuresOf(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  for (double s : samples) f.mean += s;
  f.mean /= static_cast<double>(samples.size());
  f.median = samples[samples.size() / 2];
  f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

double microsecondsSince(const LARGE_INTEGER& start, const LARGE_INTEGER& frequency) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - start.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

bool readAll(HANDLE pipe, char* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, data + done, size - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

// One frame in, the same frame out, until the client goes.
void echoServer(HANDLE pipe) {
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
  std::string frame;
  for (;;) {
    unsigned char header[4];
    if (!readAll(pipe, reinterpret_cast<char*>(header), 4)) break;
    const DWORD length = pipe::frameLength(header);
    frame.assign(reinterpret_cast<char*>(header), 4);
    frame.resize(4 + length);
    if (length > 0 && !readAll(pipe, frame.data() + 4, length)) break;
    DWORD written = 0;
    if (!WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr)) break;
  }
  DisconnectNamedPipe(pipe);
}

// A bare echo pipe with its server thread: one synchronous write and read per round trip.
class Echo {
 public:
  Echo() {
    const std::wstring name = L"\\\\.\\pipe\\Corvantis.Benchmark.Echo." + std::to_wstring(GetCurrentProcessId());
    server_.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr));
    if (!server_) return;
    serving_ = std::thread(echoServer, server_.get());
    client_.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  ~Echo() {
    client_.reset();
    if (serving_.joinable()) serving_.join();
  }
  bool trip(const proto::Bytes& frame, std::string& back) {
    DWORD written = 0;
    back.resize(frame.size());
    return client_ && WriteFile(client_.get(), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
           readAll(client_.get(), back.data(), static_cast<DWORD>(back.size()));
  }

 private:
  Handle server_;
  Handle client_;
  std::thread serving_;
};

void print(const char* what, std::size_t bytes, const std::vector<double>& samples) {
  const Figures f = figuresOf(samples);
  std::printf("%-28s %6zu bytes %6zu trips   mean %8.1f us   median %8.1f us   p99 %8.1f us\n", what, bytes,
              samples.size(), f.mean, f.median, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  int busyThreads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busyThreads = std::max(0, std::atoi(argv[++i]));
    } else {
      count = std::max(1, std::atoi(argv[i]));
    }
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = std::wstring(temp) + L"corvantis-pipe-benchmark-" + pid;
  CreateDirectoryW(folder.c_str(), nullptr);
  // A run of its own: trace sessions and pin folders take test names.
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());
  const std::wstring keysBase = L"SOFTWARE\\CorvantisBenchmark\\" + pid;
  service::SwitchKeys keys;
  keys.switchKey = keysBase;
  keys.secureKey = keysBase + L"\\Secure";
  service::test_seams::setSwitchKeys(keys);
  service::test_seams::setServiceName(L"CorvantisBenchmarkNone-" + pid);
  service::setWatchdog(false);

  // The process keeps its list.
  ServiceSetup setup = test::scratchServiceSetup(L"CorvantisBenchmarkNone-" + pid,
                                                 L"\\\\.\\pipe\\Corvantis.Benchmark.Service." + pid, folder);
  setup.adjustHost = [](Host& host) {
    host.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    host.seams.files.watchRoots = {};
  };
  const std::wstring pipeName = setup.pipeName;
  Service service(std::move(setup));
  std::thread running([&service] { service.serve(false); });
  while (!service.ready()) Sleep(10);

  // Spinning threads stand for the rest of a busy machine.
  std::atomic<bool> spinning{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busyThreads; ++i) {
    spinners.emplace_back([&spinning] {
      volatile unsigned long long sink = 0;
      while (spinning.load(std::memory_order_relaxed)) sink = sink + 1;
    });
  }

  // The two are timed in turns, one trip each, so both see the same load on the machine (the
  // engine's polling included). The echo sends and receives a frame as large as the status reply.
  pipe::Client client;
  std::vector<double> status;
  std::vector<double> echo;
  std::size_t replyBytes = 0;
  if (client.connect(pipeName, 5000)) {
    const proto::Bytes request = proto::message(static_cast<std::uint32_t>(proto::Request::Status));
    proto::Bytes reply;
    client.transact(request, reply);
    replyBytes = reply.size();
    proto::Bytes echoFrame;
    pipe::buildFrame(proto::Bytes(replyBytes, 'x'), echoFrame);
    std::string back;
    Echo bare;
    for (int i = -50; i < count; ++i) {  // the first 50 of each warm up
      LARGE_INTEGER start;
      QueryPerformanceCounter(&start);
      if (!client.transact(request, reply)) break;
      const double statusTrip = microsecondsSince(start, frequency);
      QueryPerformanceCounter(&start);
      if (!bare.trip(echoFrame, back)) break;
      const double echoTrip = microsecondsSince(start, frequency);
      if (i < 0) continue;
      status.push_back(statusTrip);
      echo.push_back(echoTrip);
    }
    client.close();
  }
  spinning = false;
  for (auto& spinner : spinners) spinner.join();
  service.control(SERVICE_CONTROL_STOP, 0, nullptr);
  running.join();

  std::printf("spinning threads beside the measurement: %d\n", busyThreads);
  print("status request (service)", replyBytes, status);
  print("bare named-pipe echo", replyBytes, echo);
  if (!status.empty() && !echo.empty()) {
    const double median = figuresOf(status).median / figuresOf(echo).median;
    std::printf("status / echo: median %.2fx   mean %.2fx   (aim: at most 2.00x, %s)\n", median,
                figuresOf(status).mean / figuresOf(echo).mean, median <= 2.0 ? "met" : "not met");
  }

  RegDeleteTreeW(HKEY_LOCAL_MACHINE, keysBase.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CorvantisBenchmark", KEY_WOW64_64KEY, 0);
  Log::instance().setPath(L"");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status.empty() || echo.empty() ? 1 : 0;
}
