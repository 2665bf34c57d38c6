// Stops of the real service in the middle of a stream of held starts while every core is busy: each
// stop ends in time and leaves nothing the service held suspended. The service is the one of
// service_run.h (this executable, started by the manager with "--service").
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "service/machine_switches.h"
#include "service/real_service.h"
#include "service/service_install.h"
#include "service/service_run.h"
#include "support/suspension.h"

namespace corvantis {
namespace {

using test::queryStatus;
using test::within;

constexpr std::size_t kStarts = 40;      // programs of one stream
constexpr std::size_t kHeldAtStop = 20;  // the stop comes once this many are held
constexpr DWORD kStartEveryMs = 30;
constexpr std::uint64_t kStopLimitMs = 20000;  // the time Windows gives a service at shutdown

// Threads that spin on every core, two a core, so the service's threads wait for their turns as on a
// machine at a load well above its core count.
class CpuLoad {
 public:
  CpuLoad() {
    const unsigned threads = 2 * std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::size_t suspendedAmong(const std::vector<std::uint32_t>& pids) {
  return static_cast<std::size_t>(
      std::count_if(pids.begin(), pids.end(), [](std::uint32_t pid) { return test::isSuspended(pid); }));
}

// The last lines of the service's log and what it wrote to its standard error: what tells an end it
// did not plan.
std::string serviceTrace(const std::wstring& dataFolder) {
  std::string text = "--- service stderr:\n" + test::readFileBytes(test::serviceStderrPath());
  WIN32_FIND_DATAW found{};
  const std::wstring logs = dataFolder + L"\\logs\\";
  HANDLE search = FindFirstFileW((logs + L"*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return text;
  do {
    const std::string log = test::readFileBytes(logs + found.cFileName);
    text += "--- " + toUtf8(found.cFileName) + " (end):\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return text;
}

// Whether the service's process still runs (a hung stop) or has ended (an end nobody reported), and with
// CORVANTIS_STOP_STRESS_PAUSE=<seconds> a pause to look at it with a debugger before the test cleans up.
std::string serviceProcessState(const std::wstring& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                        sizeof(status), &needed)) {
    return "service status unreadable";
  }
  std::string text = "service state " + std::to_string(status.dwCurrentState) + ", checkpoint " +
                     std::to_string(status.dwCheckPoint) + ", pid " + std::to_string(status.dwProcessId);
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
  if (!process) return text + ": no such process";
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  const bool ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
  text += ended ? ": ended, code " + std::to_string(code) : ": alive";
  std::fprintf(stderr, "%s\n", text.c_str());
  if (const wchar_t* pause = _wgetenv(L"CORVANTIS_STOP_STRESS_PAUSE")) Sleep(1000u * static_cast<DWORD>(_wtoi(pause)));
  return text;
}

class StopStress : public test::RealService {
 protected:
  StopStress() : test::RealService(L"Stress", L"service_stop_stress.exe") {}
};

// A failure prints whether the service's process still runs, its standard error and its log;
// CORVANTIS_STOP_STRESS_RUNS sets the number of stops.
TEST_F(StopStress, StopsMidStreamOfHeldStartsUnderLoadLeaveNothingSuspended) {
  const std::wstring program = config_.watchFolder + L"\\stress_probe.exe";
  ASSERT_TRUE(CopyFileW((moduleFolder() + L"\\exit_probe.exe").c_str(), program.c_str(), FALSE));
  const wchar_t* asked = _wgetenv(L"CORVANTIS_STOP_STRESS_RUNS");
  const int runs = asked != nullptr ? std::max(1, _wtoi(asked)) : 6;

  CpuLoad load;
  pipe::Client client;
  test::EventStream events;
  ASSERT_NO_FATAL_FAILURE(installServing(client, events));
  std::uint64_t longestStopMs = 0;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(runs));
    if (run > 1) {
      ASSERT_TRUE(service::setWatchdog(true));
      ASSERT_EQ(service::start(), L"");
      proto::Welcome welcome;
      ASSERT_TRUE(within(60000, [&] { return hello(client, welcome) && welcome.status.running; }));
    }
    test::StartStream stream(program, L"0 180000", kStartEveryMs, kStarts);
    ASSERT_TRUE(within(120000, [&] { return suspendedAmong(stream.pids()) >= kHeldAtStop; }))
        << suspendedAmong(stream.pids()) << " held of " << stream.pids().size() << " started";
    ASSERT_TRUE(service::setWatchdog(false));
    ASSERT_TRUE(within(10000, [&] { return (queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; }));

    const std::uint64_t begin = GetTickCount64();
    const std::wstring stopped = service::stop();
    const std::uint64_t stopMs = GetTickCount64() - begin;
    stream.stop();
    longestStopMs = std::max(longestStopMs, stopMs);
    const std::vector<std::uint32_t> pids = stream.pids();
    const std::size_t left = suspendedAmong(pids);
    const SERVICE_STATUS last = queryStatus(config_.name);
    std::printf("run %d: stop %llu ms, %zu started, %zu left suspended\n", run,
                static_cast<unsigned long long>(stopMs), pids.size(), left);
    EXPECT_EQ(stopped, L"");
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(last.dwWin32ExitCode, 0u) << "the service ended without its stop";
    EXPECT_LT(stopMs, kStopLimitMs);
    EXPECT_EQ(left, 0u) << "of " << pids.size() << " started";
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << serviceProcessState(config_.name) << "\n" << serviceTrace(config_.dataFolder);
      return;
    }
  }
  std::printf("%d stops, the longest %llu ms\n", runs, static_cast<unsigned long long>(longestStopMs));
}

}  // namespace
}  // namespace corvantis

// The manager starts this executable with "--service" (as the real program); anything else runs
// the tests.
int main(int argc, char** argv) { return corvantis::test::serviceOrTests(argc, argv); }
