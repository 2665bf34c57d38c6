// The last resort of a window that runs the engine in its own process (--standalone), as the
// window installs it (guardStandaloneEnd): a fault while the capture freezes a start ends the
// process only after nothing is suspended any more and what it held runs again.
#include "app/standalone_end.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "engine/process_control.h"
#include "host/host.h"
#include "host/freeze_fault.h"
#include "host/owner_thread.h"
#include "service/counting_program.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The window's engine, a helper run of this test program (test::HelperRun): the host over the data
// folder with the window's last resort, acting only on the programs of the given folder; once it
// holds a program, a fault comes while its capture freezes the next start (freeze_fault.h).
constexpr const wchar_t* kWindowVariable = L"CORVANTIS_TEST_STANDALONE_WINDOW";

void runWindowEngine(const std::wstring& programs) {
  const std::unique_ptr<service::UnplannedEndGuard> lastResort = guardStandaloneEnd(dataDir());
  if (!lastResort) ExitProcess(3);
  test::OwnerThread owner([&programs](Host& host) {
    test::faultAtTheFreezeAfterAHold(host, programs);
    host.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
    host.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
    host.seams.files.watchRoots = {programs};
    host.seams.files.elevated = [] { return false; };
  });
  owner.call([](Host& host) { host.startMonitoring(); });
  // The fault ends the run; the test never gets to kill it.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool windowMode = test::HelperRun::serveIfAsked(kWindowVariable, runWindowEngine);

TEST(StandaloneEnd, AFaultWhileStartsAreFrozenLeavesNothingSuspended) {
  test::ScopedDataDir data;  // the helper run's data folder too
  ASSERT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                   "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                   "[Suspend]\r\nAny=on\r\n"));
  test::TempFolder programs;
  test::CountingProgram first(programs.path(), L"held_before.exe");
  test::CountingProgram second(programs.path(), L"frozen_at_the_fault.exe");

  test::HelperRun window;
  ASSERT_TRUE(window.start(kWindowVariable, programs.path()));
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(test::waitUntil([&] { return first.suspended(); }, 30000)) << "the window's engine did not hold it";
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(window.endsWithin(60000)) << "the fault did not end the window's process";
  EXPECT_TRUE(first.runs()) << "what the window held stays suspended";
  EXPECT_TRUE(second.runs()) << "the start frozen at the fault stays suspended";
}

}  // namespace
}  // namespace corvantis
