#include "app/admin_commands.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

#include "app/approval_dialog.h"
#include "app/fake_service.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "service/machine_switches.h"
#include "service/pipe_test_support.h"
#include "service/watchdog_password.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using pipe::testing_support::testPipeName;
using proto::Request;

std::string narrow(const std::wstring& text) { return toUtf8(text); }

// Records every message box instead of showing it and answers with `answer`.
struct Boxes {
  // Text and MB_ flags of each box, oldest first. Tests clear it between cases so that a count
  // starts at zero.
  std::vector<std::pair<std::wstring, UINT>> shown;
  // Read when a box is asked for, so a test can change it between two calls.
  int answer = IDOK;
  // Installing the hook is the initialiser of this member. It stands after shown and answer so
  // that both exist before the hook can run, and because the hook holds `this`, the object must
  // stay where it was built.
  test_seams::MessageBoxCall previous = test_seams::setMessageBox([this](const std::wstring& text, UINT type) {
    shown.emplace_back(text, type);
    return answer;
  });
  // A hook left in place would write into a destroyed object at the next box.
  ~Boxes() { test_seams::setMessageBox(previous); }
};

TEST(ServiceStartDecisionTest, OnlyAStoppedServiceOrARefusedFolderIsAskedAbout) {
  using service::State;
  struct Case {
    State state;
    bool tray;
    std::uint64_t waited;
    bool refused;
    int decision;
  };
  // The rows pin which check wins. Running gives 0 even with the folder refused, and a refused
  // folder gives 2 for a tray start that has waited 0. Otherwise a tray start of a stopped service
  // gives 1 while it waits: 119999 is still 1, 120000 is 2. Without the tray there is no wait, so
  // a stopped service gives 2 at once.
  const Case cases[] = {
      {State::Running, false, 0, true, 0},       {State::Stopped, true, 0, true, 2},
      {State::StartPending, false, 0, false, 0}, {State::Unknown, false, 0, false, 0},
      {State::Stopped, true, 119999, false, 1},  {State::StopPending, true, 120000, false, 2},
      {State::Stopped, false, 0, false, 2},
  };
  for (const Case& c : cases) {
    // All rows fail at the same place in the source, so the row's values are printed to tell them
    // apart.
    EXPECT_EQ(serviceStartDecision(c.state, c.tray, c.waited, c.refused), c.decision)
        << static_cast<int>(c.state) << " " << c.tray << " " << c.waited << " " << c.refused;
  }
}

TEST(AdminCommandsTest, ErrorBoxesAreShownUnlessQuiet) {
  Boxes boxes;
  // The result tells whether there was an error text, not whether a box appeared: an empty text
  // gives false, and a quiet error still gives true.
  EXPECT_FALSE(commandErrorBox(L"", false));
  EXPECT_TRUE(commandErrorBox(L"It failed.", true));
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_TRUE(commandErrorBox(L"It failed.", false));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].first, L"It failed.");
  EXPECT_TRUE(boxes.shown[0].second & MB_ICONERROR);
}

// The elevated run of the command line, as the shell would get it.
struct ElevatedRuns {
  // Also holds the runs that were answered with started == false, because the hook records before
  // it answers.
  std::vector<ShellRequest> runs;
  bool started = true;
  // Handed out through the last parameter even when started is false, so a caller has to look at
  // the result first.
  DWORD exitCode = 0;
  ElevatedRunner previous = setElevatedRunner([this](const ShellRequest& request, DWORD, DWORD& code) {
    runs.push_back(request);
    code = exitCode;
    return started;
  });
  ~ElevatedRuns() { setElevatedRunner(previous); }
};

// Makes the elevation check say no, so that a test process that is itself elevated still takes the
// path of a standard user.
struct NotElevated {
  test_seams::ElevationCheck previous = test_seams::setElevation([] { return false; });
  ~NotElevated() { test_seams::setElevation(previous); }
};

TEST(AdminCommandsTest, AStandardUserRunsTheSameCommandElevated) {
  NotElevated notElevated;
  ElevatedRuns elevated;
  elevated.exitCode = 7;
  // The 7 can only come from the elevated run: its exit code is passed on unchanged.
  EXPECT_EQ(runServiceCommand(L"--start-service --quiet"), 7);
  ASSERT_EQ(elevated.runs.size(), 1u);
  EXPECT_EQ(elevated.runs[0].verb, L"runas");
  EXPECT_EQ(elevated.runs[0].file, modulePath());
  // The whole command line travels, --quiet included, so the elevated run behaves as the first one
  // was asked to.
  EXPECT_EQ(elevated.runs[0].parameters, L"--start-service --quiet");
  elevated.started = false;  // the elevation prompt was declined
  // 1223 is Windows' ERROR_CANCELLED. It replaces the run's exit code, which still stands at 7
  // here.
  EXPECT_EQ(runServiceCommand(L"--stop-service"), 1223);
  EXPECT_EQ(runServiceCommand(L"--tray"), 2) << "no command: nothing runs";
  // The declined attempt counts as the second run; --tray added none.
  EXPECT_EQ(elevated.runs.size(), 2u);
}

// The machine switches in a scratch key, the service under a name nobody has, and no pipe.
struct ScratchMachine : ::testing::Test {
  // Members are initialised before this body runs, so base and fake can be used here although they
  // are declared further down.
  ScratchMachine() {
    service::SwitchKeys keys;
    keys.switchKey = base;
    // The secure key lies below the switch key, so deleting the one tree in the destructor removes
    // both.
    keys.secureKey = base + L"\\Secure";
    previousKeys = service::test_seams::setSwitchKeys(keys);
    previousName = service::test_seams::setServiceName(L"CorvantisAppNone-" + std::to_wstring(GetCurrentProcessId()));
    previousPipe = test_seams::setServicePipeName(fake.pipeName());
    // EXPECT and not ASSERT: a constructor cannot hold the return that ASSERT makes on a failure.
    EXPECT_TRUE(fake.start());
  }
  // Runs after a failed ASSERT in a test too, so the real keys, names and pipe are back before the
  // next test.
  ~ScratchMachine() override {
    service::test_seams::setSwitchKeys(previousKeys);
    service::test_seams::setServiceName(previousName);
    test_seams::setServicePipeName(previousPipe);
    // The scratch keys are in HKEY_LOCAL_MACHINE, so these tests need the right to write there.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str());
  }
  // Writes whatever text it is given, well-formed or not, since the malformed cases need such
  // files as well. A command that takes the file deletes it; a test whose command leaves it alone
  // has to delete it itself.
  std::wstring recordFile(const std::wstring& record) {
    std::wstring path;
    EXPECT_TRUE(writePasswordRecordFile(record, path));
    return path;
  }

  // The process id keeps two test runs on one machine out of each other's keys.
  const std::wstring base = L"SOFTWARE\\CorvantisTest\\app-" + std::to_wstring(GetCurrentProcessId());
  test::FakeService fake{testPipeName()};  // a running service hears of every switch change
  test::ScopedDataDir data;
  // Part of the fixture so that an unexpected message box is recorded instead of blocking the run
  // until somebody clicks.
  Boxes boxes;
  service::SwitchKeys previousKeys;
  std::wstring previousName;
  std::wstring previousPipe;
};

TEST_F(ScratchMachine, TheWatchdogSwitchAndItsPasswordRecord) {
  const std::wstring record = service::hashWatchdogPassword(L"open sesame");
  ASSERT_FALSE(record.empty());
  const std::wstring handedOver = recordFile(record);
  // The path is quoted because a temporary folder's path may contain spaces.
  EXPECT_EQ(runServiceCommand(L"--watchdog on --quiet --password-record \"" + handedOver + L"\""), 0);
  EXPECT_TRUE(service::watchdogOn());
  EXPECT_EQ(service::readWatchdogPassword(), record);
  EXPECT_EQ(GetFileAttributesW(handedOver.c_str()), INVALID_FILE_ATTRIBUTES) << "the file goes once read";
  EXPECT_EQ(fake.kinds(), std::vector<std::uint32_t>{30}) << "the service reads the switch again";

  // On without a record keeps the password; a record file with nothing after the option too.
  EXPECT_EQ(runServiceCommand(L"--watchdog --quiet"), 0);
  EXPECT_EQ(runServiceCommand(L"--watchdog on --quiet --password-record"), 0);
  EXPECT_EQ(service::readWatchdogPassword(), record);

  // Off removes the password and ignores a record.
  const std::wstring ignored = recordFile(service::hashWatchdogPassword(L"other"));
  // The record is a well-formed one of another password, so if it were taken, the read below would
  // not come back empty.
  EXPECT_EQ(runServiceCommand(L"--watchdog off --quiet --password-record " + ignored), 0);
  EXPECT_FALSE(service::watchdogOn());
  EXPECT_TRUE(service::readWatchdogPassword().empty());
  // The result is not looked at: a file that is already gone does no harm.
  DeleteFileW(ignored.c_str());
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(ScratchMachine, AMalformedRecordIsRefusedWithAMessageAndNothingChanges) {
  // Sets a known starting state, so that "off" after each case means unchanged and not merely
  // never set.
  ASSERT_TRUE(service::setWatchdog(false));
  struct Case {
    const char* name;
    std::wstring path;
  };
  const std::wstring wrongName = data.path() + L"\\record.txt";
  // The content is a valid record, so the name and place of the file are the only reasons left to
  // refuse it.
  ASSERT_TRUE(test::writeFileBytes(wrongName, toUtf8(service::hashWatchdogPassword(L"x"))));
  // The first two files are named and placed as they should be and fail by their content; the last
  // has a fitting name but does not exist.
  const Case cases[] = {
      {"not a record", recordFile(L"pbkdf2-sha256$1000$00$00")},
      {"a plain password", recordFile(L"hunter2")},
      {"a file Corvantis did not make", wrongName},
      {"no file at all", data.path() + L"\\corvantis-password-gone.rec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.shown.clear();
    EXPECT_EQ(runServiceCommand(L"--watchdog on --password-record \"" + c.path + L"\""), 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means
    // "begins with".
    EXPECT_EQ(boxes.shown[0].first.rfind(L"The watchdog password was not saved: ", 0), 0u)
        << narrow(boxes.shown[0].first);
    EXPECT_FALSE(service::watchdogOn());
    EXPECT_TRUE(service::readWatchdogPassword().empty());
  }
  EXPECT_TRUE(fake.requests().empty()) << "nothing changed, so nothing to reload";
  EXPECT_NE(GetFileAttributesW(wrongName.c_str()), INVALID_FILE_ATTRIBUTES) << "a foreign file is left alone";
  boxes.shown.clear();
  // Quiet takes away the box but not the exit code 1, which is all a script has to go by.
  EXPECT_EQ(runServiceCommand(L"--watchdog on --quiet --password-record " + recordFile(L"bad")), 1);
  EXPECT_TRUE(boxes.shown.empty()) << "quiet";
}

TEST_F(ScratchMachine, StoppingAServiceThatIsNotThereLeavesTheWatchdogAlone) {
  // Turned on first, so that a stop which also switched the watchdog off would show.
  ASSERT_TRUE(service::setWatchdog(true));
  // Stopping a service that does not exist counts as done and gives 0, while starting one fails
  // with 1.
  EXPECT_EQ(runServiceCommand(L"--stop-service --quiet"), 0);
  EXPECT_TRUE(service::watchdogOn());
  EXPECT_EQ(runServiceCommand(L"--start-service --quiet"), 1);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(runServiceCommand(L"--start-service"), 1);
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST(PasswordRecordFileTest, OnlyTheUserAndAdministratorsMayOpenIt) {
  std::wstring path;
  // The text is malformed on purpose: writing does not check it, so the refusal comes when the
  // file is taken.
  ASSERT_TRUE(writePasswordRecordFile(L"pbkdf2-sha256$x", path));
  EXPECT_EQ(fileNameOf(path).rfind(L"corvantis-password-", 0), 0u);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The access list points into this block, so it lives as long as `owned` and must not be freed
  // by itself.
  LocalMemory owned(descriptor);
  // Wine keeps no file access lists; where they are kept, three entries allow and nobody else.
  if (dacl != nullptr) {
    EXPECT_LE(dacl->AceCount, 3);
  }
  std::wstring record;
  std::wstring error;
  EXPECT_FALSE(takePasswordRecordFile(path, record, error)) << "not a well-formed record";
  EXPECT_TRUE(record.empty());
  // A file refused for its content is deleted all the same, unlike one refused for its place or
  // its second name, as the next test shows.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(PasswordRecordFileTest, OnlyAFileWithOneNameInTheUsersTemporaryFolderIsTaken) {
  const std::wstring record = service::hashWatchdogPassword(L"open sesame");
  ASSERT_FALSE(record.empty());
  test::TempFolder elsewhere(L"cvpw");
  std::wstring taken;
  std::wstring error;
  // Named as a window names it, but not where a window puts it.
  const std::wstring planted = elsewhere.child(L"corvantis-password-planted.rec");
  ASSERT_TRUE(test::writeFileBytes(planted, toUtf8(record)));
  EXPECT_FALSE(takePasswordRecordFile(planted, taken, error));
  EXPECT_NE(error.find(L"it is not in your temporary folder"), std::wstring::npos) << toUtf8(error);
  EXPECT_TRUE(taken.empty());
  EXPECT_NE(GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES) << "what is not taken is not deleted";
  // In the right place, but with a second name elsewhere.
  std::wstring handed;
  ASSERT_TRUE(writePasswordRecordFile(record, handed));
  // A hard link is a full second name for the same file: deleting the handed name would leave the
  // record readable through the other. Windows only makes such links within one volume.
  ASSERT_TRUE(CreateHardLinkW(elsewhere.child(L"second-name").c_str(), handed.c_str(), nullptr));
  EXPECT_FALSE(takePasswordRecordFile(handed, taken, error));
  EXPECT_NE(error.find(L"it has more than one name"), std::wstring::npos) << toUtf8(error);
  EXPECT_NE(GetFileAttributesW(handed.c_str()), INVALID_FILE_ATTRIBUTES);
  // The refused file is still there, so the test removes it before it asks for a fresh one.
  DeleteFileW(handed.c_str());
  // The window's own file is taken and deleted.
  ASSERT_TRUE(writePasswordRecordFile(record, handed));
  EXPECT_TRUE(takePasswordRecordFile(handed, taken, error)) << toUtf8(error);
  EXPECT_EQ(taken, record);
  EXPECT_EQ(GetFileAttributesW(handed.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(ReleaseOfACopyTest, OnlyACopyOfThisSessionIsReleasedAndEnded) {
  test::TempFolder journal(L"cvtjr");
  const service::Instance here{77, 1};
  const service::Instance elsewhere{78, 2};
  // The 1 matches the second value of `here`; `elsewhere` has 2 and is therefore not known,
  // although the same journal folder is given.
  const service::HeldRelease release = heldReleaseOf(1, {journal.path()});
  EXPECT_TRUE(release.journalKnown(here));
  EXPECT_FALSE(release.journalKnown(elsewhere));
  // Without a folder to look in, a copy is not known even when its session matches.
  EXPECT_FALSE(heldReleaseOf(1, {}).journalKnown(here));
  EXPECT_EQ(release.release(here), 0u) << "the journal lists nothing";
}

TEST(RestartWindowTest, AStandaloneWindowComesBackElevated) {
  std::vector<ShellRequest> started;
  ShellStarter previous = setShellStarter([&](const ShellRequest& request) {
    started.push_back(request);
    return true;
  });
  // A service of this name is not expected on any machine, so the call with false finds none
  // running and has to ask for elevation too.
  const std::wstring previousName = service::test_seams::setServiceName(L"CorvantisAppNone");
  restartWindow(true);
  restartWindow(false);  // no service runs: elevated too
  // Both seams go back before the ASSERT below, which would leave the test on a failure, and while
  // `started`, which the starter refers to, still exists.
  service::test_seams::setServiceName(previousName);
  setShellStarter(previous);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].verb, L"runas");
  EXPECT_EQ(started[0].parameters, L"--elevated --standalone");
  EXPECT_EQ(started[1].verb, L"runas");
  EXPECT_EQ(started[1].parameters, L"--elevated");
}

TEST(OfferRunWithoutServiceTest, TheRefusalAndTheQuestion) {
  Boxes boxes;
  boxes.answer = IDYES;
  // The button decides the result: Yes gives true and No gives false, and either way one box was
  // shown.
  EXPECT_TRUE(offerRunWithoutService(nullptr));
  boxes.answer = IDNO;
  EXPECT_FALSE(offerRunWithoutService(nullptr));
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].first.rfind(L"Corvantis's service cannot start", 0), 0u);
  EXPECT_NE(boxes.shown[0].first.find(L"\n\nRun Corvantis without the service for now?"), std::wstring::npos);
  EXPECT_EQ(boxes.shown[0].second & MB_YESNO, static_cast<UINT>(MB_YESNO));
}

// The approval dialog as it shows once it is up: its text, whether it scrolls and from where,
// which button is the default and has the focus; then it is answered with `answer` through the
// button's command.
struct ApprovalDialogs {
  struct Shown {
    std::wstring text;
    bool scrolls = false;
    // Starts at -1 because 0 is the value the tests look for, so a line that was not read cannot
    // pass as the top one.
    LRESULT firstVisibleLine = -1;
    LRESULT lines = 0;
    bool noIsDefault = false;
    bool noHasFocus = false;
  };
  std::vector<Shown> shown;
  int answer = IDNO;

  // A timer callback gets no pointer of the caller's, so the object is found through this static.
  // Only one ApprovalDialogs may therefore exist at a time.
  static inline ApprovalDialogs* current = nullptr;
  static void CALLBACK look(HWND dialog, UINT, UINT_PTR timer, DWORD) {
    // A Windows timer repeats until it is killed, and the dialog is to be read and answered once.
    KillTimer(dialog, timer);
    HWND box = GetDlgItem(dialog, kApprovalTextId);
    Shown seen;
    // One more than the length, for the terminating null that GetWindowTextW writes. The text is
    // then cut to the count really copied, because the length asked for beforehand may be too
    // large.
    seen.text.resize(static_cast<std::size_t>(GetWindowTextLengthW(box)) + 1);
    const int length = GetWindowTextW(box, seen.text.data(), static_cast<int>(seen.text.size()));
    seen.text.resize(static_cast<std::size_t>(length));
    seen.scrolls = (GetWindowLongW(box, GWL_STYLE) & WS_VSCROLL) != 0;
    seen.firstVisibleLine = SendMessageW(box, EM_GETFIRSTVISIBLELINE, 0, 0);
    seen.lines = SendMessageW(box, EM_GETLINECOUNT, 0, 0);
    // The low word holds the button's id; the high word only says that there is a default button.
    seen.noIsDefault = LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)) == IDNO;
    // GetFocus sees just the calling thread's windows, which works because this callback runs in
    // the dialog's own message loop.
    seen.noHasFocus = GetFocus() == GetDlgItem(dialog, IDNO);
    current->shown.push_back(std::move(seen));
    const int answer = current->answer;
    // Posted rather than sent, so this callback has returned before the dialog handles the answer
    // and closes.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, answer)));
  }

  ApprovalDialogs() { current = this; }
  // The driver is called with the dialog's handle and only sets a timer of 200 ms. The reading
  // waits until the dialog's loop runs, by when text, focus and scroll position are settled.
  test_seams::ApprovalDialogDriver previous =
      test_seams::setApprovalDialogDriver([](HWND dialog) { SetTimer(dialog, 1, 200, look); });
  ~ApprovalDialogs() {
    test_seams::setApprovalDialogDriver(previous);
    current = nullptr;
  }
};

// The approval run against a stand-in service that knows one token.
struct ApprovalRun : ::testing::Test {
  // The service is built but not started: each test starts it itself, which leaves room for one
  // where nothing serves the pipe.
  ApprovalRun() : service(testPipeName()) {
    previousPipe = test_seams::setServicePipeName(service.pipeName());
    // The reply is put together at each request, so a test may change entries and notOwn between
    // two runs.
    service.answer([this](std::uint32_t kind, proto::Reader& request) {
      // Both kinds of request begin with the token, so it is checked before the kinds part.
      const std::wstring token = request.readText();
      if (token != L"good") return proto::errorReply(L"This approval request expired: try again.");
      if (kind == static_cast<std::uint32_t>(Request::Approve)) return proto::success();
      proto::Bytes payload;
      // The order of the fields is fixed: the action (0 is shown as Disable), the process id, the
      // program's path, the entries, and at the end the count of entries that are not the user's
      // own.
      proto::writeU8(payload, 0);
      proto::writeU32(payload, 4321);
      proto::writeText(payload, L"C:\\Program Files\\Corvantis\\Corvantis.exe");
      proto::writeTextList(payload, entries);
      // An empty notOwn leaves the field out altogether, which is not the same as sending 0.
      if (notOwn.has_value()) proto::writeU32(payload, *notOwn);
      return proto::success(payload);
    });
  }
  ~ApprovalRun() override { test_seams::setServicePipeName(previousPipe); }

  test::FakeService service;
  std::wstring previousPipe;
  std::vector<std::wstring> entries = {L"Updater (Login items) in HKCU\\Run: C:\\u.exe"};
  // How many entries, from the first, lie outside the asking user's own places; none: not sent.
  std::optional<std::uint32_t> notOwn = 0;
  Boxes boxes;
  ApprovalDialogs dialogs;
};

TEST_F(ApprovalRun, TheAdministratorSeesWhatIsApprovedAndOnlyYesApprovesIt) {
  ASSERT_TRUE(service.start());
  dialogs.answer = IDNO;
  EXPECT_EQ(approveAutoruns(L"good"), 1223);
  EXPECT_EQ(service.kinds(), std::vector<std::uint32_t>{41}) << "declined: nothing approved";
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown.empty());
  const std::wstring& question = dialogs.shown[0].text;
  EXPECT_NE(question.find(L"Action: Disable"), std::wstring::npos) << narrow(question);
  EXPECT_NE(question.find(L"C:\\Program Files\\Corvantis\\Corvantis.exe (process 4321)"), std::wstring::npos);
  // An edit control breaks lines only at \r\n, so the dialog's text differs from that of
  // approvalQuestion, which ends lines with \n.
  EXPECT_NE(question.find(L"  Updater (Login items) in HKCU\\Run: C:\\u.exe\r\n"), std::wstring::npos);
  EXPECT_TRUE(dialogs.shown[0].noIsDefault) << "no is the default";
  EXPECT_TRUE(dialogs.shown[0].noHasFocus);

  dialogs.answer = IDYES;
  service.forget();
  EXPECT_EQ(approveAutoruns(L"good"), 0);
  // Request 41 fetches what the token covers and 39 approves it, so a run without a 39 has
  // approved nothing.
  EXPECT_EQ(service.kinds(), (std::vector<std::uint32_t>{41, 39}));
  service.forget();
  // The answer is still Yes here, so it is the token alone that stops the run.
  EXPECT_EQ(approveAutoruns(L"stale"), 1) << "the service refuses an unknown token";
  EXPECT_EQ(service.kinds(), std::vector<std::uint32_t>{41});
  dialogs.answer = IDCANCEL;
  service.forget();
  EXPECT_EQ(approveAutoruns(L"good"), 1223) << "closing the dialog approves nothing";
  EXPECT_EQ(service.kinds(), std::vector<std::uint32_t>{41});
}

// However many entries a token covers, each is named, in a list that scrolls; a name holding line
// breaks stays on its one line and cannot add lines of its own to the question.
TEST_F(ApprovalRun, EveryEntryIsShownAndNamesCannotForgeLines) {
  ASSERT_TRUE(service.start());
  entries.clear();
  for (int i = 0; i < 300; ++i) entries.push_back(L"entry " + std::to_wstring(i) + L" (Login items)");
  // The entry tries to add a heading and a line of its own with line breaks, and ends with a
  // terminal escape sequence.
  entries.push_back(L"Evil (Login items)\n\nEntries (1):\n  Harmless (Login items)\x1b[8m");
  EXPECT_EQ(approveAutoruns(L"good"), 1223);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const ApprovalDialogs::Shown& shown = dialogs.shown[0];
  EXPECT_TRUE(shown.scrolls);
  EXPECT_EQ(shown.firstVisibleLine, 0) << "the action and who asks are seen first";
  EXPECT_TRUE(shown.noHasFocus);
  EXPECT_NE(shown.text.find(L"Entries (301):"), std::wstring::npos);
  for (int i = 0; i < 300; ++i) {
    // The closing \r\n is part of the search, so each entry has to end its line.
    EXPECT_NE(shown.text.find(L"  entry " + std::to_wstring(i) + L" (Login items)\r\n"), std::wstring::npos) << i;
  }
  // Control characters are written out as visible escapes: a line break becomes \n in two
  // characters and the escape character becomes \x1b, so the whole entry stays on one line.
  EXPECT_NE(shown.text.find(L"  Evil (Login items)\\n\\nEntries (1):\\n  Harmless (Login items)\\x1b[8m\r\n"),
            std::wstring::npos);
  // The real heading says 301, so a line that starts with "Entries (1)" could only come from the
  // forged name.
  EXPECT_EQ(shown.text.find(L"\nEntries (1)"), std::wstring::npos);
  EXPECT_EQ(shown.text.find(L"more"), std::wstring::npos);
  // 301 entries and 7 lines of the question make 308. More is allowed, since a long line that
  // wraps counts more than once.
  EXPECT_GE(shown.lines, 301 + 7) << "one line per entry besides the question's own";
}

// One machine entry among 300 of the user's own is listed first, under a heading of its own; a
// reply that does not say which entries those are is refused rather than shown unmarked.
TEST_F(ApprovalRun, EntriesOutsideTheUsersOwnPlacesAreListedFirstAndMarked) {
  ASSERT_TRUE(service.start());
  entries.clear();
  entries.push_back(L"Defender off (Login items) in HKLM\\Run: C:\\x.exe");
  for (int i = 0; i < 300; ++i) entries.push_back(L"own " + std::to_wstring(i) + L" (Login items) in HKCU\\Run");
  // The count applies from the front of the list, so it marks the first entry, the one in HKLM.
  notOwn = 1;
  EXPECT_EQ(approveAutoruns(L"good"), 1223);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const std::wstring& text = dialogs.shown[0].text;
  EXPECT_NE(text.find(L"\r\nEntries (301):\r\nNot this user's own (1):\r\n  Defender off (Login items) in "
                      L"HKLM\\Run: C:\\x.exe\r\nThis user's own (300):\r\n  own 0 (Login items) in HKCU\\Run\r\n"),
            std::wstring::npos)
      << narrow(text.substr(0, 600));
  EXPECT_EQ(dialogs.shown[0].firstVisibleLine, 0) << "the heading is seen without scrolling";

  struct Case {
    const char* name;
    std::optional<std::uint32_t> notOwn;
  };
  // With 301 entries, 302 is the smallest count that cannot be true. It ends the run with 1 before
  // a dialog opens, like a missing count.
  const Case refused[] = {{"no count", std::nullopt}, {"more than the entries", 302}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    dialogs.shown.clear();
    notOwn = c.notOwn;
    EXPECT_EQ(approveAutoruns(L"good"), 1);
    EXPECT_TRUE(dialogs.shown.empty());
  }
}

TEST_F(ApprovalRun, NoTokenNoElevationNoServiceOrAnotherProgramsPipe) {
  EXPECT_EQ(approveAutoruns(L""), 2);
  {
    NotElevated notElevated;
    // The service is not running yet, so 2 instead of 3 shows that elevation is checked before the
    // pipe is tried.
    EXPECT_EQ(approveAutoruns(L"good"), 2);
  }
  EXPECT_EQ(approveAutoruns(L"good"), 3) << "nothing serves the pipe yet";
  ASSERT_TRUE(service.start());
  // The pipe now answers, but the check of who serves it says no, and the result is the same 3 as
  // without a service.
  test_seams::setServerCheck([](std::uint32_t) { return false; });
  EXPECT_EQ(approveAutoruns(L"good"), 3);
  EXPECT_TRUE(service.requests().empty()) << "nothing is asked of a pipe that is not the service's";
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(ApprovalQuestionTest, EveryEntryOnALineOfItsOwn) {
  std::vector<std::wstring> many;
  for (int i = 0; i < 25; ++i) many.push_back(L"entry " + std::to_wstring(i));
  many.push_back(L"forged\r\nEntries (1):\n  nothing");
  // Action 2 reads as Delete, and an empty path as a program that has ended; only its process id
  // is left to show.
  const std::wstring text = approvalQuestion(2, 9, L"", many, 0);
  EXPECT_NE(text.find(L"Action: Delete"), std::wstring::npos);
  EXPECT_NE(text.find(L"a program that has ended (process 9)"), std::wstring::npos);
  EXPECT_NE(text.find(L"Entries (26):"), std::wstring::npos);
  for (int i = 0; i < 25; ++i) {
    EXPECT_NE(text.find(L"\n  entry " + std::to_wstring(i) + L"\n"), std::wstring::npos) << i;
  }
  EXPECT_NE(text.find(L"\n  forged\\r\\nEntries (1):\\n  nothing\n"), std::wstring::npos) << narrow(text);
  EXPECT_EQ(text.find(L"more"), std::wstring::npos);
  // The path of the asking program is escaped like an entry, so a line break in it cannot start a
  // new line either.
  EXPECT_NE(approvalQuestion(0, 9, L"C:\\a\nb.exe", {L"x"}, 0).find(L"Asked by: C:\\a\\nb.exe (process 9)"),
            std::wstring::npos);
}

// The entries outside the asking user's own places come first under their heading, the user's own
// under theirs; a group without entries has no heading, and an entry cannot forge one.
TEST(ApprovalQuestionTest, EntriesAreGroupedByWhoseTheyAre) {
  const std::vector<std::wstring> entries = {L"machine", L"other user", L"own\nNot this user's own (9):", L"own 2"};
  struct Case {
    std::size_t notOwn;
    const wchar_t* listed;
  };
  // With four entries, 0 and 4 leave one group empty and its heading out, and 2 splits the list in
  // the middle. 7 is treated as 4 here; the approval run refuses such a count before it gets this
  // far.
  const Case cases[] = {
      {0, L"Entries (4):\nThis user's own (4):\n  machine\n  other user\n  own\\nNot this user's own (9):\n  own 2\n\n"},
      {2, L"Entries (4):\nNot this user's own (2):\n  machine\n  other user\nThis user's own (2):\n"
          L"  own\\nNot this user's own (9):\n  own 2\n\n"},
      {4, L"Entries (4):\nNot this user's own (4):\n  machine\n  other user\n  own\\nNot this user's own (9):\n"
          L"  own 2\n\n"},
      {7, L"Entries (4):\nNot this user's own (4):\n  machine\n  other user\n  own\\nNot this user's own (9):\n"
          L"  own 2\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notOwn);
    const std::wstring text = approvalQuestion(2, 9, L"", entries, c.notOwn);
    EXPECT_NE(text.find(c.listed), std::wstring::npos) << narrow(text);
  }
  // A single entry is announced by "Entry:" without a number, while the group's heading keeps its
  // count.
  EXPECT_NE(approvalQuestion(2, 9, L"", {L"machine"}, 1).find(L"Entry:\nNot this user's own (1):\n  machine\n"),
            std::wstring::npos);
}

TEST(MoveDataTest, AUsersDataGoesToTheServiceFolderOnceAndTheServiceIsToldToReadIt) {
  test::ScopedDataDir data;
  test::TempFolder user(L"cvtmu");
  test::TempFolder machine(L"cvtmm");
  ASSERT_TRUE(test::writeFileBytes(user.child(L"settings.ini"), "[General]\r\nTheme=2\r\n"));
  ASSERT_TRUE(test::writeFileBytes(user.child(L"rules.tsv"), ""));
  int reloads = 0;
  // The reload fails on purpose: the files must be moved all the same, and the reason given here
  // must turn up in the log.
  const auto reload = [&](std::wstring& reason) {
    ++reloads;
    reason = L"not now";
    return false;
  };
  moveDataIntoServiceFolder(user.path(), machine.path(), reload);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(test::readFileBytes(machine.child(L"settings.ini")), "[General]\r\nTheme=2\r\n");
  std::wstring lines;
  for (const LogLine& line : Log::instance().snapshot()) lines += line.text + L"\n";
  EXPECT_NE(lines.find(L"The service did not read the moved settings and rules now (not now)"), std::wstring::npos);
  EXPECT_NE(lines.find(L"Moved your settings, rules and backups from " + user.path()), std::wstring::npos);
  // The service's folder has settings now: nothing more is moved.
  moveDataIntoServiceFolder(user.path(), machine.path(), reload);
  EXPECT_EQ(reloads, 1);
}

}  // namespace
}  // namespace corvantis
