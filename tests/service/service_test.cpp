// The service object run in this process, without the Service Control Manager (its status reports
// are kept, not sent): its loop, control handler, stop reporter, request entry, welcome, status and
// event broadcasting, over a recording host and a pipe of the test's own name.
#include "service/service.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/control_gate.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/pipe_test_support.h"
#include "service/proto_events.h"
#include "service/request_dispatch.h"
#include "service/restart_marker.h"
#include "service/service_install.h"
#include "service/sessions.h"
#include "service/service_test_host.h"
#include "service/unplanned_end.h"
#include "service/watchdog_password.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;
using pipe::testing_support::testPipeName;
using proto::Bytes;

Bytes kindOnly(proto::Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

Bytes helloRequest() {
  Bytes out = kindOnly(proto::Request::Hello);
  proto::writeHello(out, proto::Hello{L"2.1.128", proto::protocolVersion, {L"C:\\Users\\u\\Downloads"}});
  return out;
}

std::wstring errorOf(const Bytes& reply) {
  proto::Reader reader;
  std::wstring reason;
  return proto::readReply(reply, reader, reason) ? std::wstring() : reason;
}

// Accepts the data folder: Wine keeps no owners, so the real owner test always refuses.
service::DataFolderOps acceptingFolder() {
  service::DataFolderOps ops;
  ops.elevated = [] { return true; };
  ops.ownerAccepted = [](HANDLE) { return true; };
  ops.aclProtected = [](HANDLE) { return true; };
  ops.protect = [](HANDLE) { return true; };
  return ops;
}

// The identity each new connection is given (read when its first message arrives).
std::atomic<bool> nextIsAdmin{true};
std::atomic<std::uint32_t> nextSession{1};
// A standard user's SID (the administrator's is fixed): the user of the session, or an earlier one.
const wchar_t* const kSessionUser = L"S-1-5-21-7-7-7-1001";
std::atomic<const wchar_t*> nextUser{kSessionUser};

// The end of the process, recorded instead of made.
struct RecordedEnd {
  std::atomic<std::uint64_t> at{0};
  std::atomic<DWORD> state{0};  // what the manager had been told last
  std::atomic<UINT> exitCode{~0u};
};

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    base_ = L"SOFTWARE\\CorvantisTest\\service-" + pid;
    service::SwitchKeys keys;
    keys.switchKey = base_;
    keys.secureKey = base_ + L"\\Secure";
    previousKeys_ = service::test_seams::setSwitchKeys(keys);
    previousName_ = service::test_seams::setServiceName(L"CorvantisTestNone-" + pid);
    ASSERT_TRUE(service::setWatchdog(false));
    pipeName_ = testPipeName();
    nextIsAdmin = true;
    nextSession = 1;
    nextUser = kSessionUser;
  }

  void TearDown() override {
    stopService();
    service_.reset();
    // A stop past its deadline runs the last resort in this process, which shuts the suspension
    // gate for good: the next test suspends again.
    test_seams::reopenControlGate();
    test_seams::resetDataDir();
    service::test_seams::setSwitchKeys(previousKeys_);
    service::test_seams::setServiceName(previousName_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
  }

  ServiceSetup setup(service::DataFolderOps ops = acceptingFolder()) {
    ServiceSetup s;
    s.serviceName = L"CorvantisTestNone-" + std::to_wstring(GetCurrentProcessId());
    s.pipeName = pipeName_;
    s.dataFolder = folder_.path();
    s.folderOps = std::move(ops);
    s.folderAttempts = 2;
    s.makeHost = [this] {
      auto made = std::make_unique<test::RecordingHostPort>(journal_, folder_.path());
      made->prepareGate = prepareGate_;
      host_ = made.get();
      return made;
    };
    s.identityReader = [](HANDLE, pipe::ClientInfo& info) {
      info.isAdmin = nextIsAdmin.load();
      info.session = nextSession.load();
      info.userSid = info.isAdmin ? L"S-1-5-21-7-7-7-500" : nextUser.load();
    };
    // Every client's user has the Downloads folder the hello sends.
    s.ownFolders = [](const pipe::ClientInfo&, service::OwnFolders& own) {
      own.folders = {L"C:\\Users\\u\\Downloads"};
      own.profile = L"C:\\Users\\u";
      return true;
    };
    s.protectProcess = [this](bool on) {
      journal_->note(on ? "protect on" : "protect off");
      return true;
    };
    return s;
  }

  void startService(ServiceSetup s) {
    test_seams::resetDataDir();  // the service imposes its folder only on a fresh choice
    service_ = std::make_unique<Service>(std::move(s));
    thread_ = std::thread([this] { service_->serve(false); });
  }
  // Serving requests and reported as running (which comes a moment after the first).
  bool startReady() {
    startService(setup());
    return eventually([&] { return service_->ready() && service_->status().dwCurrentState == SERVICE_RUNNING; });
  }
  void stopService() {
    if (!thread_.joinable()) return;
    if (service_->control(SERVICE_CONTROL_STOP, 0, nullptr) != NO_ERROR) {
      service::setWatchdog(false);
      eventually([&] { return service_->control(SERVICE_CONTROL_STOP, 0, nullptr) == NO_ERROR; });
    }
    thread_.join();
  }

  // The service's end goes to `end`; `readState`: it reads the state the manager was told (which
  // waits for the status lock).
  ServiceSetup recordingEnd(RecordedEnd& end, bool readState = true) {
    ServiceSetup s = setup();
    s.endProcess = [this, &end, readState](UINT code) {
      if (readState) end.state.store(service_->status().dwCurrentState);
      end.exitCode.store(code);
      end.at.store(GetTickCount64());
    };
    return s;
  }
  // Starts the service, stops it once it runs with a host whose shutdown takes `shutdownMs`, and
  // returns when the stop was asked for.
  std::uint64_t startAndStop(ServiceSetup s, DWORD shutdownMs) {
    startService(std::move(s));
    EXPECT_TRUE(eventually([&] { return service_->ready() && service_->status().dwCurrentState == SERVICE_RUNNING; }));
    if (host_ != nullptr) host_->shutdownMs = shutdownMs;
    const std::uint64_t stopAt = GetTickCount64();
    EXPECT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(NO_ERROR));
    return stopAt;
  }

  Bytes send(pipe::Client& client, const Bytes& request) {
    Bytes reply;
    if (!client.connected.load() && !client.connect(pipeName_, 5000)) return {};
    if (!client.transact(request, reply)) return {};
    return reply;
  }
  bool subscribe(pipe::Client& events) {
    Bytes reply = "x";
    const std::size_t before = service_->pipeServer().clients().size();
    return events.connect(pipeName_, 5000) && events.transact(kindOnly(proto::Request::Subscribe), reply) &&
           eventually([&] { return service_->pipeServer().clients().size() == before + 1; });
  }
  // The next event message of the stream's kind; 0 when none came.
  std::uint32_t nextEvent(pipe::Client& events, proto::EventMessage& event) {
    Bytes message;
    if (!events.readMessage(message) || !proto::readEvent(message, event)) return 0;
    return event.kind;
  }

  test::TempFolder folder_;
  std::shared_ptr<test::HostJournal> journal_ = std::make_shared<test::HostJournal>();
  test::RecordingHostPort* host_ = nullptr;  // valid while the service runs
  HANDLE prepareGate_ = nullptr;
  std::unique_ptr<Service> service_;
  std::thread thread_;
  std::wstring pipeName_;
  std::wstring base_;
  service::SwitchKeys previousKeys_;
  std::wstring previousName_;
};

TEST_F(ServiceRun, ARequestBeforeTheHostIsLaunchedIsToldTheServiceIsStarting) {
  prepareGate_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  startService(setup());
  pipe::Client client;
  ASSERT_TRUE(eventually([&] { return client.connect(pipeName_, 0); }));
  EXPECT_EQ(errorOf(send(client, helloRequest())), L"The service is starting.");
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(service_->status().dwControlsAccepted, 0u);
  SetEvent(prepareGate_);
  ASSERT_TRUE(eventually([&] { return service_->ready(); }));
  EXPECT_EQ(errorOf(send(client, helloRequest())), L"");
  CloseHandle(prepareGate_);
}

TEST_F(ServiceRun, HelloGetsTheWelcomeAndStatus) {
  ASSERT_TRUE(startReady());
  host_->update.state = 2;
  host_->update.version = L"2.2.0";
  host_->update.message = L"Version 2.2.0 is available.";
  pipe::Client client;
  const Bytes reply = send(client, helloRequest());
  proto::Reader reader;
  std::wstring reason;
  ASSERT_TRUE(proto::readReply(reply, reader, reason)) << std::string(reason.begin(), reason.end());
  const proto::Welcome welcome = proto::readWelcome(reader);
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(welcome.version, L"2.1.128");
  EXPECT_EQ(welcome.protocol, proto::protocolVersion);
  EXPECT_TRUE(pathsEqual(welcome.dataFolder, folder_.path()));
  EXPECT_TRUE(welcome.noSettingsFile);
  EXPECT_TRUE(welcome.status.running);
  EXPECT_EQ(welcome.status.updateState, 2);
  EXPECT_EQ(welcome.status.updateVersion, L"2.2.0");
  EXPECT_EQ(welcome.updateMessage, L"Version 2.2.0 is available.");
  EXPECT_FALSE(welcome.status.watchdogOn);
  EXPECT_TRUE(journal_->has("addRiskyFolders 1"));

  const Bytes status = send(client, kindOnly(proto::Request::Status));
  ASSERT_TRUE(proto::readReply(status, reader, reason));
  EXPECT_EQ(proto::readStatus(reader).updateVersion, L"2.2.0");
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service_->status().dwControlsAccepted, 0x185u);
}

TEST_F(ServiceRun, HostEventsBecomeEventMessages) {
  ASSERT_TRUE(startReady());
  pipe::Client events;
  ASSERT_TRUE(subscribe(events));
  proto::EventMessage event;

  ServiceEvent changed;
  changed.kind = 0;
  host_->raise(changed);
  EXPECT_EQ(nextEvent(events, event), 1u);

  // The update state event carries the state of the moment it is sent.
  ServiceEvent update;
  update.kind = 6;
  host_->update.state = 3;
  host_->update.percent = 40;
  host_->raise(update);
  host_->raise(update);
  ASSERT_EQ(nextEvent(events, event), 7u);
  EXPECT_EQ(event.update.percent, 40);

  ServiceEvent unknown;
  unknown.kind = 10;
  host_->raise(unknown);
  ServiceEvent autorun;
  autorun.kind = 9;
  autorun.autorun.id = 31;
  host_->raise(autorun);
  ASSERT_EQ(nextEvent(events, event), 7u);  // the second update event; the unknown kind sent nothing
  ASSERT_EQ(nextEvent(events, event), 12u);
  EXPECT_EQ(event.autorun.id, 31u);
}

TEST_F(ServiceRun, AHeldProgramIsShownOnlyToItsSessionsUserAndAdministrators) {
  ASSERT_TRUE(startReady());
  DWORD ownSession = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ownSession));
  pipe::Client admin, sameSession, otherSession, otherUser;
  nextIsAdmin = true;
  nextSession = 77;
  ASSERT_TRUE(subscribe(admin));
  nextIsAdmin = false;
  nextSession = ownSession;
  ASSERT_TRUE(subscribe(sameSession));
  // The user signed in to the session number after the row's user signed out.
  nextUser = L"S-1-5-21-7-7-7-1002";
  ASSERT_TRUE(subscribe(otherUser));
  nextUser = kSessionUser;
  nextSession = ownSession + 1;
  ASSERT_TRUE(subscribe(otherSession));

  ServiceEvent alert;
  alert.kind = 1;
  alert.row.id = 5;
  // The session the row was captured in decides, also once its process has ended.
  alert.row.pid = 0xFFFFFFF0u;
  alert.row.session = ownSession;
  alert.row.userSid = kSessionUser;
  host_->raise(alert);
  ServiceEvent changed;  // everybody gets this one
  changed.kind = 0;
  host_->raise(changed);

  proto::EventMessage event;
  ASSERT_EQ(nextEvent(admin, event), 2u);
  EXPECT_EQ(event.row.id, 5u);
  ASSERT_EQ(nextEvent(sameSession, event), 2u);
  EXPECT_EQ(nextEvent(otherSession, event), 1u) << "the alert of another session is not sent";
  EXPECT_EQ(nextEvent(otherUser, event), 1u) << "nor that of another user of the session number";
}

// Any user can open and close event streams at will: a standard user's "listening" and "gone"
// lines are that user's, an administrator's the service's own.
TEST_F(ServiceRun, AStandardUsersEventStreamsWriteTheUsersLines) {
  ASSERT_TRUE(startReady());
  const auto fileHas = [](const std::wstring& path, const std::string& text) {
    return test::readFileBytes(path).find(text) != std::string::npos;
  };
  const std::wstring own = Log::instance().path();
  const std::wstring users = Log::instance().usersPath();
  ASSERT_FALSE(users.empty());
  const struct {
    bool admin;
    std::uint32_t session;
  } cases[] = {{false, 41}, {true, 42}};
  for (const auto& c : cases) {
    nextIsAdmin = c.admin;
    nextSession = c.session;
    pipe::Client events;
    ASSERT_TRUE(subscribe(events));
    const std::string listening = "Window listening (session " + std::to_string(c.session);
    const std::string gone = "Window gone (session " + std::to_string(c.session);
    events.close();
    EXPECT_TRUE(eventually([&] { return fileHas(c.admin ? own : users, gone); }));
    EXPECT_TRUE(fileHas(c.admin ? own : users, listening));
    EXPECT_FALSE(fileHas(c.admin ? users : own, listening)) << c.admin;
  }
}

TEST_F(ServiceRun, AnAutostartCardOfAUserGoesToThatUserAndAdministratorsOnly) {
  ASSERT_TRUE(startReady());
  pipe::Client admin, user;
  nextIsAdmin = true;
  ASSERT_TRUE(subscribe(admin));
  nextIsAdmin = false;
  ASSERT_TRUE(subscribe(user));

  const std::pair<std::uint64_t, std::wstring> cards[] = {
      {1, L"S-1-5-21-7-7-7-1002"}, {2, L"s-1-5-21-7-7-7-1001"}, {3, L""}};
  for (const auto& [id, sid] : cards) {
    ServiceEvent card;
    card.kind = 9;
    card.autorun.id = id;
    card.autorun.sid = sid;
    host_->raise(card);
  }
  proto::EventMessage event;
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_EQ(nextEvent(admin, event), 12u);
    EXPECT_EQ(event.autorun.id, id);
  }
  for (std::uint64_t id : {2, 3}) {
    ASSERT_EQ(nextEvent(user, event), 12u);
    EXPECT_EQ(event.autorun.id, id) << "another user's entry is not sent";
  }
}

TEST_F(ServiceRun, AHandOverThatRestartsWindowsLeavesTheMarkerOnlyWhenOneListens) {
  ASSERT_TRUE(startReady());
  const std::wstring marker = service::restartWindowMarkerIn(folder_.path());
  ServiceEvent handover;
  handover.kind = 8;
  handover.restartWindows = true;
  handover.text = L"Setup started.";
  host_->raise(handover);
  ASSERT_TRUE(service_->loop().call([] {}, 5000));
  EXPECT_FALSE(service::restartMarkerPresent(marker));

  pipe::Client events;
  ASSERT_TRUE(subscribe(events));
  host_->raise(handover);
  proto::EventMessage event;
  ASSERT_EQ(nextEvent(events, event), 9u);
  EXPECT_TRUE(event.restartWindow);
  EXPECT_EQ(event.message, L"Setup started.");
  EXPECT_TRUE(service::restartMarkerPresent(marker));
}

TEST_F(ServiceRun, StopTellsTheWindowsAndShutsTheHostDown) {
  ASSERT_TRUE(startReady());
  pipe::Client events;
  ASSERT_TRUE(subscribe(events));
  EXPECT_EQ(service_->control(SERVICE_CONTROL_INTERROGATE, 0, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(service_->control(SERVICE_CONTROL_PAUSE, 0, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  ASSERT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(service_->status().dwControlsAccepted, 0u);
  proto::EventMessage event;
  EXPECT_EQ(nextEvent(events, event), 11u);
  thread_.join();
  const SERVICE_STATUS last = service_->status();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  // What the host holds runs again before the slower steps of the stop.
  EXPECT_TRUE(journal_->before("stopAndRelease", "shutdown"));
  // After the loop has stopped, loop operations fail at once.
  proto::Status status;
  EXPECT_FALSE(service_->readStatus(status));
}

TEST_F(ServiceRun, ShutdownEndsTheSessionFirst) {
  ASSERT_TRUE(startReady());
  ASSERT_EQ(service_->control(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr), static_cast<DWORD>(NO_ERROR));
  thread_.join();
  EXPECT_TRUE(journal_->has("sessionEnding"));
  EXPECT_TRUE(journal_->has("shutdown"));
}

TEST_F(ServiceRun, TheWatchdogRefusesStopsUntilItIsTurnedOff) {
  ASSERT_TRUE(service::setWatchdog(true));
  ASSERT_TRUE(startReady());
  pipe::Client events;
  ASSERT_TRUE(subscribe(events));
  EXPECT_EQ(service_->status().dwControlsAccepted, 0x184u);
  EXPECT_TRUE(journal_->has("protect on"));
  EXPECT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  Sleep(300);
  EXPECT_TRUE(service_->ready());
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  // Turned off from outside: the next watchdog tick notices, tells the windows and accepts stops.
  ASSERT_TRUE(service::setWatchdog(false));
  proto::EventMessage event;
  ASSERT_EQ(nextEvent(events, event), 10u);
  EXPECT_FALSE(event.protection.watchdogOn);
  EXPECT_TRUE(eventually([&] { return service_->status().dwControlsAccepted == 0x185u; }));
  EXPECT_TRUE(journal_->has("protect off"));
  EXPECT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(NO_ERROR));
  thread_.join();
}

TEST_F(ServiceRun, AJobThatThrowsIsAnsweredAndTheServiceGoesOn) {
  ASSERT_TRUE(startReady());
  host_->throwInRestore = true;
  Bytes restore = kindOnly(proto::Request::Restore);
  proto::writeText(restore, L"corvantis-backup-2026-01-02_0304.json");
  proto::writeText(restore, L"");
  pipe::Client client;
  EXPECT_EQ(errorOf(send(client, restore)), L"The service is stopping.");
  host_->throwInRestore = false;
  const Bytes reply = send(client, restore);
  proto::Reader reader;
  std::wstring reason;
  ASSERT_TRUE(proto::readReply(reply, reader, reason));
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.readText(), L"Restored.");
}

TEST_F(ServiceRun, WatchdogReloadsInALoopQueueOneJobAtATime) {
  std::atomic<int> looks{0};
  ServiceSetup counted = setup();
  counted.adjustWatchdog = [&looks](service::Watchdog::Hooks& hooks) {
    hooks.watchdogOn = [&looks] {
      ++looks;
      return false;
    };
  };
  startService(std::move(counted));
  ASSERT_TRUE(eventually([&] { return service_->ready() && service_->status().dwCurrentState == SERVICE_RUNNING; }));
  // The loop is kept busy while a window asks for reloads over and over.
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  service_->loop().post([&release] { WaitForSingleObject(release.get(), 5000); });
  pipe::Client client;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(errorOf(send(client, kindOnly(proto::Request::ReloadWatchdog))), L"");
  const int before = looks.load();
  SetEvent(release.get());
  ASSERT_TRUE(eventually([&] { return looks.load() > before; }));
  Sleep(300);
  // One queued reload, perhaps a periodic tick: never one look per request.
  EXPECT_LE(looks.load() - before, 4);
}

TEST_F(ServiceRun, SettingsTextFromAWindowIsWrittenByTheService) {
  ASSERT_TRUE(startReady());
  Bytes request = kindOnly(proto::Request::SettingsChanged);
  proto::writeText(request, L"[General]\r\nTheme=2\r\n");
  proto::writeText(request, L"");
  pipe::Client client;
  EXPECT_EQ(errorOf(send(client, request)), L"");
  EXPECT_EQ(host_->settingsText, L"[General]\r\nTheme=2\r\n");
  EXPECT_TRUE(journal_->has("settingsChanged"));
}

TEST_F(ServiceRun, AFailedRunIsReportedAsAFailureNotACleanStop) {
  ServiceSetup failing = setup();
  failing.makeHost = []() -> std::unique_ptr<HostPort> { throw std::runtime_error("no host"); };
  startService(std::move(failing));
  thread_.join();
  const SERVICE_STATUS last = service_->status();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
}

TEST_F(ServiceRun, ARefusedFolderStopsTheStartAndIsNotRetriedNextTime) {
  service::DataFolderOps refusing = acceptingFolder();
  refusing.ownerAccepted = [](HANDLE) { return false; };
  refusing.protect = [](HANDLE) { return false; };
  startService(setup(refusing));
  thread_.join();
  SERVICE_STATUS last = service_->status();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The refusal switch was written: a clean stop, the switch tells the rest.
  EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(service::dataFolderRefused());
  EXPECT_FALSE(journal_->has("attach")) << "no host is made for a refused folder";

  // The next start tries once and leaves no new code.
  const std::uint64_t before = GetTickCount64();
  startService(setup(refusing));
  thread_.join();
  EXPECT_LT(GetTickCount64() - before, 900u);
  EXPECT_EQ(service_->status().dwServiceSpecificExitCode, 0u);

  // Once the folder is fine again, the refusal is cleared.
  ASSERT_TRUE(startReady());
  EXPECT_FALSE(service::dataFolderRefused());
}

TEST_F(ServiceRun, ARefusalThatCannotBeRecordedStopsWithTheServiceSpecificCode) {
  // A switch key no registry call can create (a name longer than 255 characters).
  service::SwitchKeys unwritable;
  unwritable.switchKey = base_ + L"\\" + std::wstring(300, L'x');
  unwritable.secureKey = unwritable.switchKey + L"\\Secure";
  service::test_seams::setSwitchKeys(unwritable);
  service::DataFolderOps refusing = acceptingFolder();
  refusing.ownerAccepted = [](HANDLE) { return false; };
  refusing.protect = [](HANDLE) { return false; };
  ServiceSetup once = setup(refusing);
  once.folderAttempts = 1;
  startService(std::move(once));
  thread_.join();
  const SERVICE_STATUS last = service_->status();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(last.dwServiceSpecificExitCode, service::kDataFolderRefusedExitCode);
}

TEST_F(ServiceRun, AFifthWrongPasswordLocksTheClientOutAndPostsTheNotice) {
  ASSERT_TRUE(service::setWatchdog(true));
  ASSERT_TRUE(service::setWatchdogPassword(service::hashWatchdogPassword(L"right")));
  ASSERT_TRUE(service::setProtectFlag(0, true));  // the menu password guards stopping monitoring
  ASSERT_TRUE(startReady());
  Bytes request = kindOnly(proto::Request::StopMonitoring);
  proto::writeText(request, L"wrong");
  pipe::Client client;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(send(client, request)), L"Wrong password.") << i;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    for (const std::string& call : journal_->calls) {
      if (call.rfind("postNotice 1 ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(errorOf(send(client, request)).rfind(L"Too many wrong passwords. Try again in 60 seconds", 0), 0u);
  EXPECT_FALSE(journal_->has("stopMonitoring"));
}

TEST_F(ServiceRun, ASlowStopIsReportedAsPendingEverySecond) {
  ASSERT_TRUE(startReady());
  host_->shutdownMs = 2600;
  ASSERT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(NO_ERROR));
  const DWORD first = service_->status().dwCheckPoint;
  EXPECT_LE(service_->status().dwWaitHint, 5000u);
  // A second stop while the reporter runs reports nothing itself.
  EXPECT_EQ(service_->control(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  Sleep(2200);
  const SERVICE_STATUS pending = service_->status();
  EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_GE(pending.dwCheckPoint, first + 2);
  thread_.join();
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(service_->status().dwCheckPoint, 0u);
}

// A program held as frozen.journal lists it: started, suspended and written there.
void holdInJournal(test::CountingChild& held, const std::wstring& folder) {
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(suspendProcess(held.pid(), held.createTime()));
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder), journalHoldLine(held.pid(), held.createTime())));
}

// How long the end without the stop may take once it began: the moments its parts are given (each
// one that waits is left behind after its moment), and two seconds more for a busy machine.
constexpr std::uint64_t kEndWithoutStopMs =
    service::kEndCauseMomentMs + service::kEndLineMomentMs + service::kEndReportMomentMs + 2000;

// A stop that hangs (here the host's shutdown) past its deadline: what frozen.journal lists runs
// again, the manager is told the service stopped, and the process is ended, all without waiting.
TEST_F(ServiceRun, AStopPastItsDeadlineReleasesWhatTheJournalListsAndEnds) {
  test::CountingChild held;
  ASSERT_NO_FATAL_FAILURE(holdInJournal(held, folder_.path()));
  RecordedEnd end;
  ServiceSetup s = recordingEnd(end);
  s.stopDeadlineMs = 1500;
  const std::uint64_t stopAt = startAndStop(std::move(s), 8000);
  ASSERT_TRUE(eventually([&] { return end.at.load() != 0; }));
  EXPECT_GE(end.at.load() - stopAt, 1500u);
  EXPECT_LT(end.at.load() - stopAt, 4500u);
  EXPECT_EQ(end.state.load(), static_cast<DWORD>(SERVICE_STOPPED));
  // A stop was asked for: neither the process nor the manager is told of a failure.
  EXPECT_EQ(end.exitCode.load(), 0u);
  EXPECT_EQ(service_->status().dwWin32ExitCode, 0u);
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_TRUE(test::resumedWithin(held.pid()));
  EXPECT_FALSE(journal_->has("shutdown")) << "ended while the host's shutdown still ran";
  thread_.join();
}

// A stop that hangs while the manager does not answer its progress report (the reporter waits in it,
// holding the status lock): the deadline still releases what the journal lists and ends the process.
TEST_F(ServiceRun, AStopPastItsDeadlineEndsWhileTheManagerDoesNotAnswer) {
  test::CountingChild held;
  ASSERT_NO_FATAL_FAILURE(holdInJournal(held, folder_.path()));
  Handle answer(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  RecordedEnd end;
  ServiceSetup s = recordingEnd(end, false);
  s.stopDeadlineMs = 1500;
  // The stop's first report (on the control's thread) is answered, the reporter's are not.
  s.tellManager = [&](const SERVICE_STATUS& status) {
    if (status.dwCurrentState == SERVICE_STOP_PENDING && status.dwCheckPoint >= 2) {
      WaitForSingleObject(answer.get(), INFINITE);
    }
  };
  const std::uint64_t stopAt = startAndStop(std::move(s), 8000);
  // An end that waits for the manager never comes: the longer wait is only there to fail it.
  const bool ended =
      eventually([&] { return end.at.load() != 0; }, std::chrono::milliseconds(1500 + 2 * kEndWithoutStopMs));
  EXPECT_TRUE(ended) << "the deadline waited on the manager's answer";
  if (ended) EXPECT_LT(end.at.load() - stopAt, 1500 + kEndWithoutStopMs);
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_TRUE(test::resumedWithin(held.pid()));
  SetEvent(answer.get());
  thread_.join();
}

// A stop whose deadline cannot be set (the event that marks its end could not be made) does not run
// unbounded: it ends the process at once, after resuming what the journal lists, as a stop asked for.
TEST_F(ServiceRun, AStopWhoseDeadlineCannotBeSetEndsAtOnceAfterTheRelease) {
  test::CountingChild held;
  ASSERT_NO_FATAL_FAILURE(holdInJournal(held, folder_.path()));
  RecordedEnd end;
  ServiceSetup s = recordingEnd(end);
  s.makeStopEvent = [] {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return HANDLE(nullptr);
  };
  const std::uint64_t stopAt = startAndStop(std::move(s), 4000);
  ASSERT_TRUE(eventually([&] { return end.at.load() != 0; }, std::chrono::milliseconds(8000)))
      << "the stop ran without a deadline";
  EXPECT_LT(end.at.load() - stopAt, kEndWithoutStopMs);
  EXPECT_FALSE(journal_->has("shutdown")) << "ended only once the stop was done";
  EXPECT_EQ(end.exitCode.load(), 0u);
  EXPECT_EQ(end.state.load(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_TRUE(test::resumedWithin(held.pid()));
  thread_.join();
}

TEST_F(ServiceRun, ASignOutRescansTheAutostartEntries) {
  ASSERT_TRUE(startReady());
  WTSSESSION_NOTIFICATION notification{sizeof(notification), 3};
  EXPECT_EQ(service_->control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &notification),
            static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(service_->loop().call([] {}, 5000));
  EXPECT_FALSE(journal_->has("rescanAutoruns"));
  EXPECT_EQ(service_->control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF, &notification),
            static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(service_->loop().call([] {}, 5000));
  EXPECT_TRUE(journal_->has("rescanAutoruns"));
}

// The users signed in when the service starts are read with no event: one signed in before the
// start's listing, one whose session was disconnected then, and one who signs in just after the
// listing, whose sign-in event the manager sends only to a service that accepts session changes by
// then. Wine lists no sessions and sends no events: the listing is the test's, and so is the event.
TEST_F(ServiceRun, TheUsersSignedInAtTheStartAreReadDisconnectedOrSigningInDuringIt) {
  constexpr std::uint32_t kSession = 7;
  struct Case {
    const char* what;
    bool disconnected;       // the session's state at the listing
    bool signsInAfterListed;  // signed in only once the listing has answered
  };
  const Case cases[] = {
      {"signed in before the listing", false, false},
      {"disconnected at the start", true, false},
      {"signs in during the start, just after the listing", false, true},
  };
  // Every listed session has a user token: this process's own.
  struct OwnTokens {
    service::test_seams::UserTokenQuery previous = service::test_seams::setUserTokenQuery([](std::uint32_t, HANDLE& token) {
      return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token) != FALSE;
    });
    ~OwnTokens() { service::test_seams::setUserTokenQuery(previous); }
  } ownTokens;
  struct Listing {
    service::test_seams::SessionList previous;
    ~Listing() { service::test_seams::setSessionList(previous); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal_ = std::make_shared<test::HostJournal>();
    // Shared with the service, which a failed assertion leaves running until the fixture stops it.
    const auto signedIn = std::make_shared<std::atomic<bool>>(!c.signsInAfterListed);
    const auto listed = std::make_shared<std::atomic<bool>>(false);
    Listing listing{service::test_seams::setSessionList([this, signedIn, listed, c] {
      std::vector<service::SessionEntry> sessions;
      if (signedIn->load()) sessions.push_back({kSession, !c.disconnected, c.disconnected});
      if (!listed->exchange(true) && !signedIn->load()) {
        signedIn->store(true);
        // The manager sends the sign-in to a service that accepts session changes, else to nobody.
        if ((service_->status().dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE) != 0) {
          WTSSESSION_NOTIFICATION notification{sizeof(notification), kSession};
          service_->control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &notification);
        }
      }
      return sessions;
    })};
    ServiceSetup s = setup();
    s.sessionFolders = [signedIn](std::uint32_t session, std::wstring& sid, service::OwnFolders& own) {
      if (session != kSession || !signedIn->load()) return false;
      sid = kSessionUser;
      own.folders = {L"C:\\Users\\u\\Downloads", L"C:\\Users\\u\\Desktop"};
      own.profile = L"C:\\Users\\u";
      return true;
    };
    startService(std::move(s));
    ASSERT_TRUE(eventually([&] { return service_->ready() && service_->status().dwCurrentState == SERVICE_RUNNING; }));
    EXPECT_TRUE(listed->load());
    EXPECT_TRUE(eventually([&] { return journal_->has("addRiskyFolders 2"); }, std::chrono::seconds(10)))
        << "the user's own folders were never read";
    stopService();
    service_.reset();
  }
}

// The number of kept log lines that contain the text.
std::size_t logLinesWith(const std::wstring& text) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) count += line.text.find(text) != std::wstring::npos ? 1 : 0;
  return count;
}

TEST_F(ServiceRun, APipeNameHeldByAnotherIsReportedOnceAndTakenWhenFreed) {
  // Another program's pipe of the same name, one instance only: the service cannot make its own.
  Handle holder(CreateNamedPipeW(pipeName_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr));
  ASSERT_TRUE(holder);
  const std::wstring held = L"The service pipe could not be created: another program holds its name (pid " +
                            std::to_wstring(GetCurrentProcessId());
  const std::size_t before = logLinesWith(held);
  ASSERT_TRUE(startReady());
  EXPECT_FALSE(service_->pipeServer().running());
  EXPECT_EQ(service_->status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(eventually([&] { return logLinesWith(held) == before + 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    for (const std::string& call : journal_->calls) {
      if (call.rfind("postNotice 1 ", 0) == 0) return true;
    }
    return false;
  }));
  Sleep(5500);  // the next attempt fails for the same holder: no second line
  EXPECT_EQ(logLinesWith(held), before + 1);

  holder.reset();
  // Attempts come every 5 seconds; the line follows the pipe's creation.
  const std::uint64_t until = GetTickCount64() + 20000;
  while (logLinesWith(L"Service pipe created: windows can connect.") == 0 && GetTickCount64() < until) Sleep(50);
  EXPECT_TRUE(service_->pipeServer().running());
  EXPECT_EQ(logLinesWith(L"Service pipe created: windows can connect."), 1u);
  pipe::Client client;
  EXPECT_EQ(errorOf(send(client, helloRequest())), L"");
}

}  // namespace
}  // namespace corvantis
