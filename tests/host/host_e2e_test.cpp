// The host run the way the service and a standalone window run it: built, prepared and launched on
// an owner thread that runs the posted jobs and the one-second tick, monitoring real processes.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "engine/child_process.h"
#include "engine/process_control.h"
#include "host/host.h"
#include "host/owner_thread.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::OwnerThread;

// The pids frozen.journal lists as held: a line "pid TAB creation time" holds, the same with
// TAB "released" appended lets go.
std::set<std::uint32_t> heldInJournal(const std::wstring& dataFolder) {
  const std::string journal = test::readFileBytes(childPath(dataFolder, L"frozen.journal"));
  std::set<std::uint32_t> held;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    if (end == std::string::npos) end = journal.size();
    const std::string line = journal.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "\r") continue;
    const std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    if (line.find("released") == std::string::npos) {
      held.insert(pid);
    } else {
      held.erase(pid);
    }
  }
  return held;
}

bool isAlertFor(const HostEvent& event, std::uint32_t pid) {
  return event.kind == HostEventKind::alert && event.alert.pid == pid;
}

TEST(HostEndToEnd, HoldsARealProgramAndLeavesNothingSuspended) {
  test::ScopedDataDir data;
  // Every unsigned program is held; the engine acts only on this test's own copy of the probe.
  ASSERT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                   "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                   "[Suspend]\r\nAny=on\r\n"));
  test::TempFolder programs;
  const std::wstring probe = programs.child(L"e2e_probe.exe");
  ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), probe.c_str(), FALSE));
  const std::wstring probeKey = pathKey(probe);

  OwnerThread owner([&probeKey](Host& host) {
    host.seams.engine.eventFilter = [probeKey](const ProcessEvent& event) {
      return !event.started || pathKey(event.image) == probeKey;
    };
    host.seams.files.watchRoots = {probeKey.substr(0, probeKey.rfind(L'\\'))};
    host.seams.files.elevated = [] { return false; };
  });
  owner.call([](Host& host) {
    ASSERT_TRUE(host.engine);
    EXPECT_FALSE(host.engine->isRunning());
    host.startMonitoring();
    EXPECT_TRUE(host.engine->isRunning());
  });

  // The engine may freeze a probe before it counts once, so a start that "never counted" is fine.
  test::CountingChild answered;
  test::CountingChild leftHeld;
  answered.start(probe);
  leftHeld.start(probe);
  ASSERT_NE(answered.pid(), 0u);
  ASSERT_NE(leftHeld.pid(), 0u);

  HostEvent first;
  HostEvent second;
  ASSERT_TRUE(owner.waitForEvent([&](const HostEvent& e) { return isAlertFor(e, answered.pid()); }, 30000, first));
  ASSERT_TRUE(owner.waitForEvent([&](const HostEvent& e) { return isAlertFor(e, leftHeld.pid()); }, 30000, second));
  EXPECT_EQ(pathKey(first.alert.path), probeKey);
  EXPECT_EQ(first.alert.status, ProcessStatus::Suspended);
  EXPECT_TRUE(answered.standsStillFor(300));
  EXPECT_TRUE(leftHeld.standsStillFor(300));

  // The user's answer, as a window's card gives it.
  owner.call([&first](Host& host) { host.engine->allowOnce(first.alert.id); });
  EXPECT_TRUE(answered.advancesWithin(3000));
  EXPECT_TRUE(leftHeld.standsStillFor(300));
  EXPECT_GE(owner.ticks(), 1u);

  // Stopping monitoring keeps the program that waits for its answer held; the host's end releases it.
  owner.call([](Host& host) {
    host.stopMonitoring();
    EXPECT_FALSE(host.engine->isRunning());
  });
  EXPECT_TRUE(leftHeld.standsStillFor(300));
  EXPECT_EQ(heldInJournal(data.path()), std::set<std::uint32_t>{leftHeld.pid()});
  owner.stop();
  EXPECT_TRUE(leftHeld.advancesWithin(3000));
  EXPECT_TRUE(answered.advancesWithin(3000));

  EXPECT_TRUE(heldInJournal(data.path()).empty());
}

// A host that holds every unsigned program and acts only on the copies of the probes in its own
// folder of programs, monitoring from the start.
struct MonitoringHost {
  MonitoringHost() {
    EXPECT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                     "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                     "[Suspend]\r\nAny=on\r\n"));
  }
  // A copy of the helper program in the programs folder.
  std::wstring copy(const std::wstring& helper, const std::wstring& name) {
    const std::wstring path = programs.child(name);
    EXPECT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\" + helper).c_str(), path.c_str(), FALSE));
    return path;
  }
  void start() {
    const std::wstring folder = pathKey(programs.path()) + L"\\";
    owner = std::make_unique<OwnerThread>([folder](Host& host) {
      host.seams.engine.eventFilter = [folder](const ProcessEvent& event) {
        return !event.started || pathKey(event.image).rfind(folder, 0) == 0;
      };
      host.seams.files.watchRoots = {folder.substr(0, folder.size() - 1)};
      host.seams.files.elevated = [] { return false; };
    });
    owner->call([](Host& host) { host.startMonitoring(); });
  }
  std::size_t alerts() {
    const std::vector<HostEvent> events = owner->events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const HostEvent& e) { return e.kind == HostEventKind::alert; }));
  }
  // How long the host's end (the service's stop) took, in ms.
  std::uint64_t timedStop() {
    const std::uint64_t begin = GetTickCount64();
    owner->stop();
    return GetTickCount64() - begin;
  }

  test::ScopedDataDir data;
  test::TempFolder programs;
  std::unique_ptr<OwnerThread> owner;
};

// The service's stop budget under Windows' shutdown, which ends the service when it is spent.
constexpr std::uint64_t kStopWithinMs = 20000;

// Many programs held and more starting all the time: the host's end comes within the time Windows
// gives a service at shutdown, and not one of them stays suspended.
TEST(HostEndToEnd, AStopDuringAStreamOfStartsEndsInTimeAndLeavesNothingSuspended) {
  MonitoringHost monitoring;
  const std::wstring program = monitoring.copy(L"exit_probe.exe", L"stream_probe.exe");
  monitoring.start();
  test::StartStream stream(program, L"0 180000", 100);
  // A slow or loaded machine holds the stream slowly (about one start in two seconds on two busy cores).
  for (int waited = 0; waited < 480 && monitoring.alerts() < 50; ++waited) Sleep(500);
  EXPECT_GE(monitoring.alerts(), 50u) << "the stream was held too slowly to test its stop";

  const std::uint64_t stopMs = monitoring.timedStop();
  stream.stop();
  EXPECT_LT(stopMs, kStopWithinMs) << monitoring.alerts() << " held of " << stream.pids().size() << " started";
  std::size_t suspended = 0;
  for (std::uint32_t pid : stream.pids()) {
    if (lowestThreadSuspendCount(pid) > 0) ++suspended;
  }
  EXPECT_EQ(suspended, 0u) << "of " << stream.pids().size() << " started";
  EXPECT_TRUE(heldInJournal(monitoring.data.path()).empty());
}

// A check worker hashing a big program file when the stop comes: the stop does not wait for the
// hash, and the program held before runs again.
TEST(HostEndToEnd, AStopDuringALongHashEndsInTimeAndLeavesNothingSuspended) {
  MonitoringHost monitoring;
  const std::wstring held = monitoring.copy(L"count_probe.exe", L"held_probe.exe");
  const std::wstring big = monitoring.copy(L"exit_probe.exe", L"big_probe.exe");
  {
    // Far more than a check hashes in the time of the stop: 16 GiB, a sparse file of zeros after the
    // program (it runs all the same).
    Handle file(CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD returned = 0;
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = 16ll << 30;
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
  }
  monitoring.start();
  test::CountingChild heldChild;
  heldChild.start(held);
  HostEvent alert;
  ASSERT_TRUE(monitoring.owner->waitForEvent(
      [&](const HostEvent& e) { return isAlertFor(e, heldChild.pid()); }, 30000, alert));

  test::ChildProcess bigChild;
  ASSERT_TRUE(bigChild.start(big, L"0 180000"));
  // Its check is under way: the file facts are read (the hash) before any row shows the program.
  Sleep(3000);
  bool rowShown = false;
  monitoring.owner->call([&](Host& host) {
    for (const ProcessRow& row : host.engine->processRows()) rowShown = rowShown || row.pid == bigChild.pid();
  });
  EXPECT_FALSE(rowShown) << "the hash ended before the stop: the file is too small to test it";

  const std::uint64_t stopMs = monitoring.timedStop();
  EXPECT_LT(stopMs, kStopWithinMs / 2);
  EXPECT_TRUE(heldChild.advancesWithin(3000));
  EXPECT_EQ(lowestThreadSuspendCount(bigChild.pid()), 0);
  EXPECT_TRUE(heldInJournal(monitoring.data.path()).empty());
}

}  // namespace
}  // namespace corvantis
