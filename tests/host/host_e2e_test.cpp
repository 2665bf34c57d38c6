// The host run the way the service and a standalone window run it: built, prepared and launched on
// an owner thread that runs the posted jobs and the one-second tick, monitoring real processes.
#include <windows.h>

#include <gtest/gtest.h>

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

#include "core/paths.h"
#include "core/protected_files.h"
#include "engine/child_process.h"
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

}  // namespace
}  // namespace corvantis
