// Every command-line mode, run by starting the real Corvantis.exe as a process and looking at its
// exit code and what it changed: the service, the machine's switches, the journal. These runs use
// the program's real names (the service "Corvantis", HKLM\SOFTWARE\Corvantis), so they take turns
// with every other test that starts services, and they leave a prefix as they found it.
#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>

#include <string>

#include "app/admin_commands.h"
#include "app/approval_dialog.h"
#include "app/program_runs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "service/machine_switches.h"
#include "service/pipe_client.h"
#include "service/request_dispatch.h"
#include "service/service.h"
#include "service/service_install.h"
#include "service/service_run.h"
#include "service/sessions.h"
#include "service/watchdog_password.h"
#include "support/screenshot.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::corvantisExe;
using test::runToEnd;
using test::within;

bool keyExists(const wchar_t* path) {
  RegKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS;
}

// The machine as a test of the real names may leave it: the switches' key goes again after each
// test when it was not there before the first. A prefix with an installed service is left alone.
class RealNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (service::isInstalled()) GTEST_SKIP() << "a Corvantis service is installed in this prefix";
    static const bool keyWasThere = keyExists(L"SOFTWARE\\Corvantis");
    keyWasThere_ = keyWasThere;
    // A watchdog switch left off would keep an installation from turning it on.
    watchdogWasSet_ = service::watchdogValueExists();
    watchdogWasOn_ = service::watchdogOn();
  }
  void TearDown() override {
    if (!watchdogWasSet_) {
      service::clearWatchdogValue();
    } else {
      service::setWatchdog(watchdogWasOn_);
    }
    if (!keyWasThere_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvantis");
  }

 private:
  bool keyWasThere_ = true;
  bool watchdogWasSet_ = false;
  bool watchdogWasOn_ = false;
};

TEST_F(RealNames, TheServiceModeOutsideTheServiceManagerEndsAtOnce) {
  EXPECT_EQ(runToEnd(corvantisExe(), L"--service", 30000), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(RealNames, ReleaseResumesWhatAnEndedCopyLeftFrozen) {
  test::ScopedDataDir data;  // inherited by the program
  test::CountingChild frozen;
  ASSERT_TRUE(frozen.start());
  ASSERT_TRUE(suspendProcess(frozen.pid(), frozen.createTime()));
  ASSERT_TRUE(frozen.standsStillFor(200));
  const std::wstring journal = freezeJournalPath(data.path());
  ASSERT_TRUE(test::writeFileBytes(journal, journalHoldLine(frozen.pid(), frozen.createTime())));
  EXPECT_EQ(runToEnd(corvantisExe(), L"--release"), 1);
  EXPECT_TRUE(frozen.advancesWithin(2000));
  EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(runToEnd(corvantisExe(), L"--release --quiet"), 0) << "nothing left to release";
}

TEST_F(RealNames, AnApprovalWithoutATokenAsksNothing) {
  EXPECT_EQ(runToEnd(corvantisExe(), L"--approve-autoruns"), 2);
  EXPECT_EQ(runToEnd(corvantisExe(), L"--approve-autoruns   "), 2);
}

TEST_F(RealNames, TheWatchdogSwitchAndItsPasswordOnTheMachine) {
  test::ScopedDataDir data;
  std::wstring record = service::hashWatchdogPassword(L"correct horse");
  std::wstring handedOver;
  ASSERT_TRUE(writePasswordRecordFile(record, handedOver));
  EXPECT_EQ(runToEnd(corvantisExe(), L"--watchdog on --quiet --password-record \"" + handedOver + L"\""), 0);
  EXPECT_TRUE(service::watchdogValueExists());
  EXPECT_TRUE(service::watchdogOn());
  EXPECT_EQ(service::readWatchdogPassword(), record);
  EXPECT_EQ(GetFileAttributesW(handedOver.c_str()), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(writePasswordRecordFile(L"not a record", handedOver));
  EXPECT_EQ(runToEnd(corvantisExe(), L"--watchdog on --quiet --password-record " + handedOver), 1);
  EXPECT_EQ(service::readWatchdogPassword(), record) << "a malformed record changes nothing";

  EXPECT_EQ(runToEnd(corvantisExe(), L"--watchdog off --quiet"), 0);
  EXPECT_FALSE(service::watchdogOn());
  EXPECT_TRUE(service::readWatchdogPassword().empty());
  EXPECT_FALSE(keyExists(L"SOFTWARE\\Corvantis\\Secure"));

  // The command wrote its own log lines in the data folder.
  WIN32_FIND_DATAW found{};
  FindHandle logs(FindFirstFileW((data.path() + L"\\logs\\*.log").c_str(), &found));
  ASSERT_TRUE(logs);
  std::string text = test::readFileBytes(data.path() + L"\\logs\\" + found.cFileName);
  while (FindNextFileW(logs.get(), &found)) text += test::readFileBytes(data.path() + L"\\logs\\" + found.cFileName);
  EXPECT_NE(text.find("Watchdog: turned off."), std::string::npos) << text;
  EXPECT_NE(text.find("is not a valid password record"), std::string::npos) << text;
}

TEST_F(RealNames, ServiceCommandsWithoutAServiceAndFromACopyOutsideProgramFiles) {
  test::ScopedDataDir data;
  EXPECT_EQ(runToEnd(corvantisExe(), L"--start-service --quiet"), 1);
  EXPECT_EQ(runToEnd(corvantisExe(), L"--stop-service --quiet"), 0) << "a service that is not there counts as stopped";
  EXPECT_EQ(runToEnd(corvantisExe(), L"--install-service --quiet"), 1) << "only the copy under Program Files";
  EXPECT_FALSE(service::isInstalled());
  EXPECT_EQ(service::state(), service::State::NotInstalled);
}

// Settings under which a window's own engine is not started and nothing asks a question at start.
const char kQuietWindow[] =
    "[General]\r\nStartMonitoringOnLaunch=0\r\nMinimizeToTray=0\r\nRunElevated=0\r\n[Updates]\r\nCheck=off\r\n";

// Waits until the process shows its main window (visible or not); null when it does not in time.
HWND mainWindowOf(const test::ProgramRun& run, bool visible, DWORD ms = 30000) {
  for (DWORD waited = 0; waited < ms; waited += 100) {
    if (HWND window = test::windowOf(run.pid(), L"Corvantis.Main", visible)) return window;
    if (!run.running()) return nullptr;
    Sleep(100);
  }
  return nullptr;
}

// The log files of a data folder: the program's own and the ones of lines users caused (a window's
// lines among them).
std::string logsOf(const std::wstring& folder) {
  std::string text;
  for (const std::wstring& logs : {folder + L"\\logs\\", folder + L"\\logs\\users\\"}) {
    WIN32_FIND_DATAW found{};
    FindHandle files(FindFirstFileW((logs + L"*.log").c_str(), &found));
    if (!files) continue;
    do {
      text += test::readFileBytes(logs + found.cFileName);
    } while (FindNextFileW(files.get(), &found));
  }
  return text;
}

TEST_F(RealNames, AStandaloneWindowIsTheOnlyOneOfItsDataFolder) {
  test::ScopedDataDir data;
  ASSERT_TRUE(test::writeFileBytes(data.path() + L"\\settings.ini", kQuietWindow));
  test::ProgramRun first;
  ASSERT_TRUE(first.start(corvantisExe(), L"--standalone"));
  const HWND window = mainWindowOf(first, true);
  ASSERT_NE(window, nullptr) << "the standalone window shows";
  // The real window, drawn as a person sees it: its pages and lists, not an empty frame.
  test::Screenshot shot;
  EXPECT_TRUE(within(20000, [&] {
    shot = test::captureWindow(window);
    return shot.distinctColours() > 8;
  })) << "colours: " << shot.distinctColours();
  EXPECT_TRUE(test::savePng(shot, test::screenshotFolder() + L"\\standalone-window.png"));
  EXPECT_NE(logsOf(data.path()).find("Corvantis 2.1.128 started as"), std::string::npos);

  // A second window of the same folder only brings the first forward.
  EXPECT_EQ(runToEnd(corvantisExe(), L"--standalone", 30000), 0);
  EXPECT_TRUE(first.running());

  // A window of another folder runs beside it.
  {
    test::ScopedDataDir other;
    ASSERT_TRUE(test::writeFileBytes(other.path() + L"\\settings.ini", kQuietWindow));
    test::ProgramRun second;
    ASSERT_TRUE(second.start(corvantisExe(), L"--tray --standalone --for-now"));
    const HWND hidden = mainWindowOf(second, false);
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(IsWindowVisible(hidden)) << "a tray start stays in the tray";
    PostMessageW(hidden, WM_CLOSE, 0, 0);
    EXPECT_EQ(second.waitForExit(30000), 0);
  }

  // Closed by the user: the window ends, and with it the process.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.waitForExit(30000), 0);
}

// A settings file under which the real service watches but holds nothing, checks nothing online and
// records no files: other tests' programs run in this prefix too.
const char kQuietSettings[] =
    "[General]\r\nStartMonitoringOnLaunch=0\r\n[Updates]\r\nCheck=off\r\n[Monitoring]\r\nInstantFreeze=0\r\n"
    "[Suspend]\r\nAny=0\r\nDetections=0\r\nUnknown=0\r\nLocation=0\r\nDropped=0\r\n[Files]\r\nRecording=0\r\n"
    "[Autoruns]\r\nAlerts=0\r\nHoldNew=0\r\n";

// The program installed under Program Files of this prefix, its service's folder prepared with the
// quiet settings; an existing service folder is put aside and brought back.
class InstalledCopy : public RealNames {
 protected:
  void SetUp() override {
    RealNames::SetUp();
    if (IsSkipped()) return;
    // A first installation: no watchdog switch yet (the fixture puts back what was there).
    service::clearWatchdogValue();
    machineFolder_ = programDataDir();
    ASSERT_FALSE(machineFolder_.empty());
    aside_ = machineFolder_ + L".before-test-" + std::to_wstring(GetCurrentProcessId());
    movedAside_ = MoveFileW(machineFolder_.c_str(), aside_.c_str()) != FALSE;
    ASSERT_TRUE(createFolders(machineFolder_));
    ASSERT_TRUE(test::writeFileBytes(machineFolder_ + L"\\settings.ini", kQuietSettings));
    installFolder_ = knownFolder(FOLDERID_ProgramFiles) + L"\\CorvantisTest-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(createFolders(installFolder_));
    installed_ = installFolder_ + L"\\Corvantis.exe";
    ASSERT_TRUE(CopyFileW(corvantisExe().c_str(), installed_.c_str(), FALSE));
  }
  void TearDown() override {
    if (!installed_.empty()) {
      runToEnd(installed_, L"--uninstall-service --quiet");
      test::removeTree(installFolder_);
    }
    if (!machineFolder_.empty()) {
      test::removeTree(machineFolder_);
      if (movedAside_) MoveFileW(aside_.c_str(), machineFolder_.c_str());
    }
    RealNames::TearDown();
  }

  // Every line the service's log files hold so far.
  std::string serviceLog() { return logsOf(machineFolder_); }

  std::wstring machineFolder_;
  std::wstring aside_;
  bool movedAside_ = false;
  std::wstring installFolder_;
  std::wstring installed_;
};

// A token the running service hands out for an approval of action 0 on row 5.
std::wstring approvalToken() {
  pipe::Client client;
  if (!client.connect(kServicePipeName, 10000)) return {};
  proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::RequestApproval));
  proto::writeU8(request, 0);
  proto::writeU32(request, 1);
  proto::writeU64(request, 5);
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  if (!client.transact(request, reply) || !proto::readReply(reply, reader, reason)) return {};
  return reader.readText();
}

TEST_F(InstalledCopy, InstallReleaseApproveStopStartAndRemoveTheRealService) {
  // --install-service: registered from the installed copy, started, watchdog on.
  ASSERT_EQ(runToEnd(installed_, L"--install-service --quiet"), 0);
  EXPECT_EQ(service::state(), service::State::Running);
  EXPECT_TRUE(service::watchdogValueExists());
  EXPECT_TRUE(service::watchdogOn());

  // --release is refused while the service looks after what it holds.
  EXPECT_EQ(runToEnd(installed_, L"--release --quiet"), -1);

  // --approve-autoruns: the administrator sees the request and says no, then yes.
  const std::wstring token = approvalToken();
  ASSERT_EQ(token.size(), 32u);
  {
    test::ProgramRun approval;
    ASSERT_TRUE(approval.start(installed_, L"--approve-autoruns " + token));
    std::wstring question;
    ASSERT_TRUE(test::answerMessageBox(approval.pid(), IDNO, question, 30000, kApprovalTextId));
    EXPECT_NE(question.find(L"Action: Disable"), std::wstring::npos) << toUtf8(question);
    EXPECT_NE(question.find(L"Entry 5, which Corvantis no longer lists"), std::wstring::npos) << toUtf8(question);
    EXPECT_EQ(approval.waitForExit(30000), 1223);
  }
  EXPECT_EQ(serviceLog().find("An autostart change was approved"), std::string::npos);
  {
    test::ProgramRun approval;
    ASSERT_TRUE(approval.start(installed_, L"--approve-autoruns " + token));
    std::wstring question;
    ASSERT_TRUE(test::answerMessageBox(approval.pid(), IDYES, question, 30000, kApprovalTextId));
    EXPECT_EQ(approval.waitForExit(30000), 0);
  }
  EXPECT_NE(serviceLog().find("An autostart change was approved"), std::string::npos);

  // A window of the user connects to the service (its lines land in the log of users' lines), and one window
  // of that folder is enough.
  {
    test::ProgramRun window;
    ASSERT_TRUE(window.start(installed_, L"--tray"));
    ASSERT_NE(mainWindowOf(window, false), nullptr);
    EXPECT_TRUE(within(15000, [&] {
      return serviceLog().find("Corvantis window 2.1.128 opened (service 2.1.128, session") != std::string::npos;
    })) << serviceLog();
    EXPECT_EQ(runToEnd(installed_, L"--tray", 30000), 0) << "a second window of the service's folder";
    // --standalone in the service's folder is refused while the service runs: an interactive start says so.
    test::ProgramRun standalone;
    ASSERT_TRUE(standalone.start(installed_, L"--standalone"));
    std::wstring refusal;
    ASSERT_TRUE(test::answerMessageBox(standalone.pid(), IDOK, refusal));
    EXPECT_NE(refusal.find(L"Nothing was started."), std::wstring::npos) << toUtf8(refusal);
    EXPECT_EQ(standalone.waitForExit(30000), 0);
    // The stop of the maintenance command below closes the window.
  }

  // --stop-service with the watchdog on: a maintenance stop.
  EXPECT_EQ(runToEnd(installed_, L"--stop-service --quiet"), 0);
  EXPECT_EQ(service::state(), service::State::Stopped);
  EXPECT_FALSE(service::watchdogOn());
  EXPECT_EQ(runToEnd(installed_, L"--release --quiet"), 0) << "allowed once the service is stopped";
  EXPECT_TRUE(within(20000, [&] { return service::otherInstances().empty(); }))
      << "the stop closed the service's windows";

  EXPECT_EQ(runToEnd(installed_, L"--start-service --quiet"), 0);
  EXPECT_EQ(service::state(), service::State::Running);

  // --uninstall-service: gone with its switches.
  EXPECT_EQ(runToEnd(installed_, L"--uninstall-service --quiet"), 0);
  EXPECT_EQ(service::state(), service::State::NotInstalled);
  EXPECT_FALSE(service::watchdogValueExists());
  EXPECT_FALSE(keyExists(L"SOFTWARE\\Corvantis\\Secure"));
}

}  // namespace
}  // namespace corvantis
