// The real service end to end: this test program registers itself with the Service Control Manager
// under a name of its own, and the manager starts it again as the service (the "--service" run
// below, configured from a file beside the executable). The service runs the real engine host over
// a data folder of the test's own, with the switches in scratch keys; the test talks to it over a
// pipe of its own name from this, another, process.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "host/host.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/proto_events.h"
#include "service/request_dispatch.h"
#include "service/service.h"
#include "service/service_install.h"
#include "service/real_service.h"
#include "service/service_run.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using proto::Bytes;
using test::CountingProgram;
using test::EventStream;
using test::errorOf;
using test::kindOnly;
using test::queryStatus;
using test::sendControl;
using test::configPath;
using test::within;
using test::writeConfig;

class RealService : public test::RealService {
 protected:
  RealService() : test::RealService(L"E2E", L"service_e2e.exe") {}
};

TEST_F(RealService, InstalledStartedServedRefusedWhileWatchedStoppedAndRemoved) {
  ASSERT_TRUE(writeConfig(config_));
  // An installation turns the watchdog on and starts the service.
  ASSERT_EQ(service::install(executable_), L"");
  EXPECT_EQ(service::state(), service::State::Running);
  EXPECT_TRUE(service::watchdogOn());

  pipe::Client client;
  proto::Welcome welcome;
  ASSERT_TRUE(hello(client, welcome));
  EXPECT_EQ(welcome.version, L"2.1.128");
  EXPECT_TRUE(pathsEqual(welcome.dataFolder, config_.dataFolder));
  EXPECT_TRUE(welcome.status.watchdogOn);
  EXPECT_TRUE(welcome.status.running) << "the watchdog starts monitoring";
  const Bytes status = send(client, kindOnly(proto::Request::Status));
  proto::Reader reader;
  std::wstring reason;
  ASSERT_TRUE(proto::readReply(status, reader, reason));
  EXPECT_TRUE(proto::readStatus(reader).watchdogOn);

  // A window's settings reach the service as text; the service writes its own file.
  const auto settingsRequest = [](const std::wstring& text) {
    Bytes request = kindOnly(proto::Request::SettingsChanged);
    proto::writeText(request, text);
    proto::writeText(request, L"");
    return request;
  };
  EXPECT_EQ(errorOf(send(client, settingsRequest(L"Theme=dark\r\n"))),
            L"The window sent settings without a [General] section. Nothing was changed.");
  EXPECT_EQ(errorOf(send(client, settingsRequest(L"[General]\r\nTheme=dark\r\n"))), L"");
  const std::string written = test::readFileBytes(config_.dataFolder + L"\\settings.ini");
  EXPECT_NE(written.find("Theme=dark"), std::string::npos) << written;

  // While the watchdog is on, the manager refuses the stop and the service runs on.
  EXPECT_EQ(queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP, 0u);
  EXPECT_NE(sendControl(config_.name, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  Sleep(500);
  EXPECT_EQ(queryStatus(config_.name).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  // Off from outside: within a tick the windows hear of it and stops are accepted.
  pipe::Client events;
  Bytes subscribed;
  ASSERT_TRUE(events.connect(config_.pipe, 5000));
  ASSERT_TRUE(events.transact(kindOnly(proto::Request::Subscribe), subscribed));
  ASSERT_TRUE(service::setWatchdog(false));
  EXPECT_TRUE(within(5000, [&] { return (queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; }));
  bool protectionSeen = false;
  Bytes message;
  for (int i = 0; i < 20 && !protectionSeen && events.readMessage(message); ++i) {
    proto::EventMessage event;
    protectionSeen = proto::readEvent(message, event) && event.kind == 10 && !event.protection.watchdogOn;
  }
  EXPECT_TRUE(protectionSeen);

  EXPECT_EQ(service::stop(), L"");
  const SERVICE_STATUS stopped = queryStatus(config_.name);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // The stopping service told its windows before it went.
  bool stoppingSeen = false;
  for (int i = 0; i < 50 && !stoppingSeen && events.readMessage(message); ++i) {
    proto::EventMessage event;
    stoppingSeen = proto::readEvent(message, event) && event.kind == 11;
  }
  EXPECT_TRUE(stoppingSeen);
  EXPECT_EQ(service::uninstall(), L"");
  EXPECT_EQ(service::state(), service::State::NotInstalled);
}

TEST_F(RealService, ARefusedDataFolderStopsTheStart) {
  config_.refuseFolder = true;
  ASSERT_TRUE(writeConfig(config_));
  const std::wstring result = service::install(executable_);
  EXPECT_NE(result, L"") << "the start ends without running";
  const SERVICE_STATUS last = queryStatus(config_.name);
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // 1066 with 60417 only when the refusal could not be written to the Application log.
  if (last.dwWin32ExitCode != 0) {
    EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(last.dwServiceSpecificExitCode, service::kDataFolderRefusedExitCode);
  }
  EXPECT_TRUE(service::dataFolderRefused());
}

TEST(ServiceEntry, OutsideTheManagerItReturnsTheDispatchersError) {
  ServiceSetup setup;
  setup.serviceName = L"CorvantisE2ENone";
  setup.pipeName = L"\\\\.\\pipe\\Corvantis.E2E.None." + std::to_wstring(GetCurrentProcessId());
  EXPECT_EQ(runService(std::move(setup)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

bool awaitAlert(EventStream& events, std::uint32_t pid, ProcessRow& row) {
  proto::EventMessage event;
  if (!events.await([pid](const proto::EventMessage& e) { return e.kind == 2 && e.row.pid == pid; }, event, 30000)) {
    return false;
  }
  row = event.row;
  return true;
}

TEST_F(RealService, AHeldProgramIsAnnouncedAnsweredAndReleasedAtTheStop) {
  pipe::Client client;
  EventStream events;
  ASSERT_NO_FATAL_FAILURE(installServing(client, events));

  const auto answer = [&](std::uint8_t code, std::uint64_t row) { return RealService::answer(client, code, row); };
  const auto rowStatus = [&](std::uint64_t id) {
    std::vector<ProcessRow> rows;
    if (!processRows(client, rows)) return -1;
    for (const ProcessRow& row : rows) {
      if (row.id == id) return static_cast<int>(row.status);
    }
    return -1;
  };

  // Held, then allowed once: it runs on and its row says so.
  CountingProgram first(config_.watchFolder, L"held_first.exe");
  ASSERT_TRUE(first.start());
  ProcessRow held;
  ASSERT_TRUE(awaitAlert(events, first.pid(), held)) << "no alert for the unsigned program";
  EXPECT_EQ(held.status, ProcessStatus::Suspended);
  EXPECT_TRUE(first.suspended());
  EXPECT_EQ(answer(1, held.id), L"");
  EXPECT_TRUE(within(5000, [&] { return rowStatus(held.id) == static_cast<int>(ProcessStatus::Allowed); }));
  EXPECT_TRUE(first.runs());

  // Held, then terminated.
  CountingProgram second(config_.watchFolder, L"held_second.exe");
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(awaitAlert(events, second.pid(), held));
  EXPECT_EQ(answer(7, held.id), L"");
  EXPECT_TRUE(within(5000, [&] { return second.ended(); }));
  EXPECT_TRUE(within(5000, [&] { return rowStatus(held.id) == static_cast<int>(ProcessStatus::Terminated); }));

  // Still held when the service stops: the stop leaves nothing suspended.
  CountingProgram third(config_.watchFolder, L"held_third.exe");
  ASSERT_TRUE(third.start());
  ASSERT_TRUE(awaitAlert(events, third.pid(), held));
  EXPECT_TRUE(third.suspended());
  ASSERT_TRUE(service::setWatchdog(false));
  ASSERT_TRUE(within(5000, [&] { return (queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; }));
  EXPECT_EQ(service::stop(), L"");
  EXPECT_TRUE(third.runs()) << "the held program was left suspended";
}

// The service's stop while programs start all the time and many are held: it ends within the time
// Windows gives a service at shutdown, and nothing it held stays suspended.
TEST_F(RealService, AStopDuringAStreamOfStartsEndsInTimeAndLeavesNothingSuspended) {
  pipe::Client client;
  EventStream events;
  ASSERT_NO_FATAL_FAILURE(installServing(client, events));
  const std::wstring program = config_.watchFolder + L"\\stream_probe.exe";
  ASSERT_TRUE(CopyFileW((moduleFolder() + L"\\exit_probe.exe").c_str(), program.c_str(), FALSE));

  test::StartStream stream(program, L"0 180000", 100);
  const auto isAlert = [](const proto::EventMessage& e) { return e.kind == 2; };
  EXPECT_TRUE(within(120000, [&] { return events.count(isAlert) >= 30; })) << events.count(isAlert) << " held";
  ASSERT_TRUE(service::setWatchdog(false));
  ASSERT_TRUE(within(5000, [&] { return (queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; }));

  const std::uint64_t begin = GetTickCount64();
  EXPECT_EQ(service::stop(), L"");
  const std::uint64_t stopMs = GetTickCount64() - begin;
  stream.stop();
  EXPECT_EQ(queryStatus(config_.name).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_LT(stopMs, 20000u) << events.count(isAlert) << " held of " << stream.pids().size() << " started";
  std::size_t suspended = 0;
  for (std::uint32_t pid : stream.pids()) {
    if (test::isSuspended(pid)) ++suspended;
  }
  EXPECT_EQ(suspended, 0u) << "of " << stream.pids().size() << " started";
}

// Whatever ends the service's process as its stop begins (an exception that leaves a thread, a fault
// in one), the programs it held run again first and the manager hears that the service stopped.
TEST_F(RealService, AFailureInAThreadMidStopResumesEverythingHeldFirst) {
  for (const wchar_t* fault : {L"throw", L"fault"}) {
    SCOPED_TRACE(toUtf8(fault));
    config_.stopFault = fault;
    pipe::Client client;
    EventStream events;
    ASSERT_NO_FATAL_FAILURE(installServing(client, events));
    std::vector<std::unique_ptr<CountingProgram>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<CountingProgram>(config_.watchFolder,
                                                       L"failing_stop_" + std::to_wstring(i) + L".exe"));
      ASSERT_TRUE(held.back()->start());
      ProcessRow row;
      ASSERT_TRUE(awaitAlert(events, held.back()->pid(), row));
      EXPECT_TRUE(held.back()->suspended());
    }
    ASSERT_TRUE(service::setWatchdog(false));
    ASSERT_TRUE(
        within(5000, [&] { return (queryStatus(config_.name).dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; }));
    EXPECT_EQ(service::stop(), L"");
    const SERVICE_STATUS stopped = queryStatus(config_.name);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
    for (const auto& program : held) EXPECT_TRUE(program->runs()) << "left suspended: pid " << program->pid();
    EXPECT_NE(test::readFileBytes(test::serviceStderrPath()).find("The service ended unexpectedly"), std::string::npos)
        << test::readFileBytes(test::serviceStderrPath());
    events.close();
    held.clear();
    EXPECT_EQ(service::uninstall(), L"");
  }
}

}  // namespace
}  // namespace corvantis

// The manager starts this executable with "--service" (as the real program); anything else runs
// the tests.
int main(int argc, char** argv) { return corvantis::test::serviceOrTests(argc, argv); }
