// The application controller in a real main window, connected to a stand-in service over a real pipe,
// with a stand-in View that records what the controller asks of it.
#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/admin_commands.h"
#include "app/fake_service.h"
#include "app/remote_parts.h"
#include "app/sign_in.h"
#include "app/view_stand_in.h"
#include "core/log.h"
#include "core/shell.h"
#include "service/pipe_test_support.h"
#include "service/proto_events.h"
#include "service/request_bodies.h"
#include "service/watchdog_password.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;
using pipe::testing_support::testPipeName;
using proto::Request;

// Lines of the process log that contain the text.
int logLinesWith(const std::wstring& text) {
  int count = 0;
  // Counts lines, not hits: a line that contains the text twice counts once.
  for (const LogLine& line : Log::instance().snapshot()) count += line.text.find(text) != std::wstring::npos ? 1 : 0;
  return count;
}

bool registerTestClass() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = App::windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"Corvantis.AppTest";
  // Each SetUp registers the class, so from the second test in a process on it already exists,
  // which counts as success.
  return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// A connected App as process entry builds it, in a window of its own, on a stand-in service.
class ConnectedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answers and both link handlers are in place before the connection is made, so neither a
    // request nor an event of the first moment goes astray.
    service.answer([this](std::uint32_t kind, proto::Reader& request) { return answer(kind, request); });
    app.link = std::make_unique<ServiceLink>();
    app.link->onEvent = [this](std::uint32_t kind, proto::Bytes payload) { app.onServiceMessage(kind, std::move(payload)); };
    app.link->onLost = [this] { app.onLinkLost(); };
    ASSERT_TRUE(service.startAndConnect(*app.link));
    test::attachRemoteParts(app, serviceLogCopy);
    app.config = std::make_unique<Config>(data.path() + L"\\settings.ini");
    // The window's own saves succeed without touching the disk, so a settings.ini in the folder is
    // one that the test wrote itself.
    app.config->writer = [](const std::string&) -> DWORD { return ERROR_SUCCESS; };
    app.config->load(true);
    app.rules = std::make_unique<RuleStore>(data.path());
    // The App reads the time from the fixture, so it passes only when a test moves `clock`.
    app.tickCount = [this] { return clock; };
    // Keeps the action and the tip text instead of talking to the taskbar, and reports success.
    app.notifyIcon = [this](DWORD action, NOTIFYICONDATAW& icon) {
      trayCalls.emplace_back(action, std::wstring(icon.szTip));
      return TRUE;
    };
    ASSERT_TRUE(registerTestClass());
    // The App goes along as the creation parameter, from which windowProc finds it; the check of
    // app.hwnd below confirms that it did.
    window = CreateWindowExW(0, L"Corvantis.AppTest", L"Corvantis", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                             nullptr, GetModuleHandleW(nullptr), &app);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(app.hwnd, window);
    // Comes last because it needs the window, the configuration and the remote parts. From here on
    // app.view exists.
    app.wire();
  }
  void TearDown() override {
    if (IsWindow(window)) {
      // With the watchdog on, a WM_DESTROY that does not come from a quit is ignored, so the flag
      // is set before the window is destroyed.
      app.quitting = true;
      DestroyWindow(window);
    }
    // Work still in the queue may use the View, so the queue is emptied before the View goes and
    // the link is cut last.
    pump();
    app.view.reset();
    app.link->disconnect();
  }

  // Stands for the service. Snapshot, log and file requests are answered in every state; for the
  // other kinds a non-empty refusal comes before any check of a password, and what is not listed
  // succeeds with an empty body.
  proto::Bytes answer(std::uint32_t kind, proto::Reader& request) {
    if (kind == static_cast<std::uint32_t>(Request::Snapshot)) {
      proto::Snapshot snapshot;
      snapshot.status.running = running;
      snapshot.status.paused = paused;
      snapshot.running = running;
      proto::Bytes payload;
      proto::writeSnapshot(payload, snapshot);
      return proto::success(payload);
    }
    if (kind == static_cast<std::uint32_t>(Request::LogLines)) {
      // The lines from the asked number on; serviceLines numbers its lines from firstSeq.
      const std::uint64_t from = std::max(request.readU64(), serviceLines.firstSeq);
      proto::LogLines page = serviceLines;
      // With firstSeq 5 and three lines, a request from 6 drops one line, one from 1 is raised to
      // 5 and drops none, and one from 100 drops min(95, 3) = 3, so all of them. Raising the
      // number first keeps the unsigned subtraction from wrapping.
      page.lines.erase(page.lines.begin(),
                       page.lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                from - serviceLines.firstSeq, page.lines.size())));
      proto::Bytes payload;
      proto::writeLogLines(payload, page);
      return proto::success(payload);
    }
    if (kind == static_cast<std::uint32_t>(Request::FileChanges)) {
      proto::Bytes payload;
      proto::writeFileChanges(payload, proto::FilesReply{});
      return proto::success(payload);
    }
    if (kind == static_cast<std::uint32_t>(Request::Unlock) || kind == static_cast<std::uint32_t>(Request::SetSecureSwitch)) {
      // A secure switch names the switch in a byte of its own before the on/off byte; Unlock has
      // one byte before the password.
      if (kind == static_cast<std::uint32_t>(Request::SetSecureSwitch)) request.readU8();
      request.readU8();
      const std::wstring password = request.readText();
      if (!refusal.empty()) return proto::errorReply(refusal);
      // An empty password passes here, as it would when none is needed; only a wrong one is turned
      // down.
      if (!password.empty() && password != L"right") return proto::errorReply(L"Wrong password.");
      return proto::success();
    }
    if (kind == static_cast<std::uint32_t>(Request::SettingsChanged) ||
        kind == static_cast<std::uint32_t>(Request::FilesSettingsChanged)) {
      request.readText();
      const std::wstring password = request.readText();
      if (!refusal.empty()) return proto::errorReply(refusal);
      // Unlike above, an empty password is wrong as well once settingsPassword is set.
      if (settingsPassword && password != L"right") return proto::errorReply(L"Wrong password.");
      return proto::success();
    }
    if (kind == static_cast<std::uint32_t>(Request::FilesClear) || kind == static_cast<std::uint32_t>(Request::LogClear)) {
      if (!refusal.empty()) return proto::errorReply(refusal);
      // The password field is optional in a clear, and leaving it out is something else than
      // sending an empty text. Both are turned down while clearPassword is set.
      const bool given = request.remaining() > 0;
      const std::wstring password = given ? request.readText() : std::wstring();
      if (clearPassword && (!given || password != L"right")) return proto::errorReply(L"Wrong password.");
      // A cleared log goes on numbering where it was: with nextSeq 4 it becomes empty, from 4 to
      // 4, and does not start at 1 again.
      if (kind == static_cast<std::uint32_t>(Request::LogClear)) serviceLines = {serviceLines.nextSeq, serviceLines.nextSeq, {}};
      return proto::success();
    }
    if (!refusal.empty()) return proto::errorReply(refusal);
    return proto::success();
  }

  // Runs what is waiting in the window's queue.
  void pump() {
    MSG message;
    // Takes messages for every window of this thread and returns once none is left, including
    // those that handlers post meanwhile. A WM_QUIT is removed like any other and does not end the
    // test.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // Usable only after wire. The reference is not to be kept across another wire, which replaces
  // the View.
  View::Impl& view() { return app.view->impl(); }
  // Sets the App's state directly, as if the service had reported it. The password counts as set
  // when either switch is on, so (false, false) means a watchdog without a password.
  void watchdogWith(bool menu, bool window) {
    app.watchdogOn = true;
    app.passwordSet = menu || window;
    app.menuProtected = menu;
    app.windowProtected = window;
  }
  // A process row in which only the pid is filled in, enough to recognise the alert by.
  static proto::Bytes heldRow(std::uint32_t pid) {
    ProcessRow row;
    row.pid = pid;
    proto::Bytes payload;
    proto::writeProcessRow(payload, row);
    return payload;
  }

  test::ScopedDataDir data;
  // Declared before app, so it is destroyed after it and outlives the link that is connected to
  // it.
  test::FakeService service{testPipeName()};
  // The window's copy of the service's log: attachRemoteParts gets it, and a sync of remoteLog
  // fills it from serviceLines.
  Log serviceLogCopy;
  App app;
  HWND window = nullptr;
  std::uint64_t clock = 100000;
  // What the next Snapshot reply reports. Changing it does nothing by itself; the App learns of it
  // at its next refresh.
  bool running = true;
  bool paused = false;
  // When not empty, the reason the service gives for turning down the requests it would otherwise
  // carry out.
  std::wstring refusal;
  bool settingsPassword = false;  // the stand-in service wants "right" with a settings change
  bool clearPassword = false;     // ... and with a clear of the file records or of the log
  proto::LogLines serviceLines{1, 1, {}};  // the service's log, as request 5 answers it
  std::vector<std::pair<DWORD, std::wstring>> trayCalls;
};

TEST_F(ConnectedApp, EventsAndALossBeforeTheViewAreHeldAndDeliveredInOrder) {
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::HeldAlert), heldRow(4711));
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::BackupsChanged), {});
  // The loss waits in the same way as the events, so the View hears of it only after the gate
  // opens.
  app.onLinkLost();
  pump();
  EXPECT_FALSE(view().called("raiseSuspendAlert 4711")) << "the gate is closed";
  // From here the held events are posted, and it still takes a pump to run them.
  app.releaseHeldEvents();
  pump();
  const auto& calls = view().calls;
  const auto alert = std::find(calls.begin(), calls.end(), "raiseSuspendAlert 4711");
  const auto backups = std::find(calls.begin(), calls.end(), "onBackupsChanged");
  const auto lost = std::find(calls.begin(), calls.end(), "setServiceReachable 0");
  ASSERT_NE(alert, calls.end());
  ASSERT_NE(backups, calls.end());
  ASSERT_NE(lost, calls.end());
  EXPECT_LT(alert, backups);
  EXPECT_TRUE(app.reconnecting);
  EXPECT_EQ(logLinesWith(L"The connection to the Corvantis service was lost. Reconnecting…"), 1);
  // Later events go straight to the queue.
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::TelegramChanged), {});
  pump();
  EXPECT_TRUE(view().called("repaintNotifications"));
}

TEST_F(ConnectedApp, EachEventDoesItsOneThing) {
  app.releaseHeldEvents();
  struct Case {
    const char* name;
    proto::Event kind;
    proto::Bytes payload;
    const char* call;  // null: nothing reaches the View
  };
  AutorunRow autorun;
  autorun.id = 31;
  proto::Bytes autorunPayload;
  proto::writeAutorunRow(autorunPayload, autorun);
  // Several payloads are empty on purpose: a missing progress value reads as 0 and is not an
  // error, and an unknown kind is dropped.
  const Case cases[] = {
      {"held alert", proto::Event::HeldAlert, heldRow(12), "raiseSuspendAlert 12"},
      {"rules changed", proto::Event::RulesChanged, {}, "refreshFromEngine"},
      {"backups changed", proto::Event::BackupsChanged, {}, "onBackupsChanged"},
      {"telegram changed", proto::Event::TelegramChanged, {}, "repaintNotifications"},
      {"update state", proto::Event::UpdateState, {}, "setUpdateProgress 0"},
      {"autorun alert", proto::Event::AutorunAlert, autorunPayload, "raiseAutorunAlert 31"},
      {"update hand-over", proto::Event::UpdateHandover, {}, nullptr},
      {"unknown kind", static_cast<proto::Event>(77), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so "nothing reached the View" is not spoiled by the row before.
    view().calls.clear();
    app.onServiceMessage(static_cast<std::uint32_t>(c.kind), c.payload);
    pump();
    if (c.call != nullptr) {
      EXPECT_TRUE(view().called(c.call));
    } else {
      EXPECT_TRUE(view().calls.empty());
    }
  }
  // Protection with two bytes only: the missing switches read as off.
  watchdogWith(true, true);
  view().calls.clear();
  proto::Bytes twoBytes;
  proto::writeBool(twoBytes, true);
  proto::writeBool(twoBytes, true);
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::Protection), twoBytes);
  pump();
  EXPECT_TRUE(app.watchdogOn);
  EXPECT_TRUE(app.passwordSet);
  EXPECT_FALSE(app.menuProtected);
  EXPECT_FALSE(app.windowProtected);
  EXPECT_TRUE(view().called("setSignInStart 1100"));
}

TEST_F(ConnectedApp, ASettingsEventRefreshesOnlyWhenTheFileReallyChanged) {
  app.releaseHeldEvents();
  // Written past the window's configuration and then loaded, so memory and file agree before the
  // first event comes.
  ASSERT_TRUE(test::writeFileBytes(data.path() + L"\\settings.ini", "[General]\r\nTheme=light\r\n"));
  app.config->load(true);
  app.config->changed = false;
  view().calls.clear();
  // The event only says that the file was written. Whether anything differs is found by reading it
  // again.
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::SettingsChanged), {});
  pump();
  EXPECT_FALSE(view().called("refresh")) << "rewritten, but nothing changed";
  ASSERT_TRUE(test::writeFileBytes(data.path() + L"\\settings.ini", "[General]\r\nTheme=dark\r\n"));
  app.onServiceMessage(static_cast<std::uint32_t>(proto::Event::SettingsChanged), {});
  pump();
  EXPECT_TRUE(view().called("refresh"));
  // "dark" in the file is theme 2 in the settings.
  EXPECT_EQ(app.config->settings.theme, 2);
}

TEST_F(ConnectedApp, TwoRefusalsInARowShowOneMessage) {
  app.showRefusal(L"Wrong password.");
  // The second refusal comes before the queue has run, while the first message is still waiting,
  // so it is dropped. After the pump a refusal is shown again.
  app.showRefusal(L"Something else.");
  pump();
  ASSERT_EQ(view().messages.size(), 1u);
  // "Wrong password." is turned into a sentence about the watchdog password; any other reason is
  // placed below a general sentence, as the second message shows.
  EXPECT_NE(view().messages[0].find(L"did not take the watchdog password"), std::wstring::npos);
  app.showRefusal(L"Something else.");
  pump();
  ASSERT_EQ(view().messages.size(), 2u);
  EXPECT_NE(view().messages[1].find(L"refused the action, so nothing was changed.\n\nSomething else."),
            std::wstring::npos);
}

TEST_F(ConnectedApp, ClosingWithTheWatchdogOnHidesTheWindow) {
  // Without this the window might hide on closing anyway; now only the watchdog can be the cause.
  app.config->settings.minimizeToTray = false;
  watchdogWith(false, false);
  ShowWindow(window, SW_SHOW);
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(app.quitting);
  // WM_DESTROY and WM_QUIT that do not come from a quit are ignored, and said so once a minute.
  app.ignoreByWatchdog(L"WM_QUIT");
  // The clock stands 59 seconds after the first line, so the second call is silent. Another 2
  // seconds make 61, and the third call logs again.
  clock += 59000;
  app.ignoreByWatchdog(L"WM_QUIT");
  EXPECT_EQ(logLinesWith(L"Watchdog: ignored WM_QUIT that did not come from Windows ending the session"), 1);
  clock += 2000;
  app.ignoreByWatchdog(L"WM_QUIT");
  EXPECT_EQ(logLinesWith(L"Watchdog: ignored WM_QUIT that did not come from Windows ending the session"), 2);
}

TEST_F(ConnectedApp, AProtectedWindowHidesWhenMinimisedAndAsksBeforeItShows) {
  watchdogWith(false, true);
  // The message is sent directly, which reaches the App's handling of a minimised window without
  // the desktop taking part.
  SendMessageW(window, WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  // Shown from outside: the show is held back and the password asked for.
  view().passwords = {std::wstring(L"nope"), std::wstring(L"right")};
  ShowWindow(window, SW_SHOW);
  // The show is undone within ShowWindow itself, while the prompt is posted and opens in the pump
  // below.
  EXPECT_FALSE(IsWindowVisible(window));
  pump();
  EXPECT_EQ(view().promptTitles, (std::vector<std::wstring>{L"Open Corvantis", L"Open Corvantis"}));
  EXPECT_EQ(view().promptErrors[1], L"Wrong password. Try again.");
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_TRUE(app.windowUnlocked);
  EXPECT_EQ(app.windowPassword, L"right");
  // Hiding forgets the unlock.
  ShowWindow(window, SW_HIDE);
  // No prompt and no message is needed for this: hiding by any route locks the window again.
  EXPECT_FALSE(app.windowUnlocked);
  EXPECT_TRUE(app.windowPassword.empty());
}

TEST_F(ConnectedApp, RefreshesWithin150MillisecondsOfASyncAreMergedIntoOne) {
  app.releaseHeldEvents();
  app.refresh();
  // The throttle counts from this moment, so the 50 ms added below fall inside the 150.
  EXPECT_EQ(app.lastSync, clock);
  const std::size_t snapshots = service.payloadsOf(Request::Snapshot).size();
  clock += 50;
  app.requestRefresh();
  app.requestRefresh();
  EXPECT_EQ(service.payloadsOf(Request::Snapshot).size(), snapshots) << "throttled";
  // Two times are at work. The sleep lets the real Windows timer become due, and the fixture's
  // clock, moved to 150 ms after the sync, is what the App compares with.
  Sleep(250);
  clock += 100;
  pump();
  EXPECT_EQ(service.payloadsOf(Request::Snapshot).size(), snapshots + 1) << "once, after the rest of 150 ms";
}

TEST_F(ConnectedApp, ASaveTheServiceDoesNotTakeIsReportedAndNotKeptForLater) {
  app.releaseHeldEvents();
  app.config->settings.instantFreeze = false;
  refusal = L"Not now.";
  std::wstring reason;
  // The first argument chooses the file monitor's request instead of the general one; the second
  // says whether the user may be asked for a password.
  EXPECT_FALSE(app.storeSettings(false, true, reason));
  EXPECT_EQ(reason, L"Not now.");
  EXPECT_FALSE(app.settingsUnsent) << "nothing waits to be sent behind the user's back";
  refusal.clear();
  service.forget();
  // A refresh would be the moment to send a kept change, so an empty list afterwards shows that
  // none was kept.
  app.refresh();
  EXPECT_TRUE(service.payloadsOf(Request::SettingsChanged).empty());
  // Taken: one request with the whole settings text; the window's own settings.ini is not written.
  ASSERT_TRUE(app.storeSettings(false, true, reason));
  const auto sent = service.payloadsOf(Request::SettingsChanged);
  ASSERT_EQ(sent.size(), 1u);
  // The settings text is the first field of the request; the password follows it.
  proto::Reader reader(sent[0]);
  const std::wstring text = reader.readText();
  EXPECT_NE(text.find(L"[General]"), std::wstring::npos) << "the whole settings text";
  EXPECT_NE(text.find(L"TextEscaped=1"), std::wstring::npos);
  EXPECT_NE(text.find(L"InstantFreeze=0"), std::wstring::npos);
  EXPECT_EQ(GetFileAttributesW((data.path() + L"\\settings.ini").c_str()), INVALID_FILE_ATTRIBUTES);
  // The file monitor's save is request 18.
  ASSERT_TRUE(app.storeSettings(true, true, reason));
  EXPECT_EQ(service.payloadsOf(Request::FilesSettingsChanged).size(), 1u);
}

TEST_F(ConnectedApp, ASaveUnderThePasswordSwitchAsksOnceAndNeverSendsAnEmptyGuess) {
  app.releaseHeldEvents();
  // Both sides have to agree: the service wants a password and the App knows that the window
  // switch is on.
  settingsPassword = true;
  watchdogWith(false, true);
  std::wstring reason;
  // From a timer (no question allowed): nothing is sent at all.
  EXPECT_FALSE(app.storeSettings(false, false, reason));
  EXPECT_TRUE(service.payloadsOf(Request::SettingsChanged).empty()) << "an empty password would count as a guess";
  EXPECT_EQ(view().count("promptPassword"), 0);
  // Cancelled: not saved, and the reason says why.
  EXPECT_FALSE(app.storeSettings(false, true, reason));
  EXPECT_EQ(view().count("promptPassword"), 1);
  EXPECT_EQ(reason, L"The watchdog password was not given, so nothing was changed.");
  // A wrong one is asked again, the right one saves; the next save needs no question.
  view().passwords = {std::wstring(L"wrong"), std::wstring(L"right")};
  // Two more prompts, one for each queued password, bring the count to three.
  EXPECT_TRUE(app.storeSettings(false, true, reason));
  EXPECT_EQ(view().promptErrors.back(), L"Wrong password. Try again.");
  EXPECT_EQ(view().promptTitles.back(), L"Change the settings?");
  // Even with questions forbidden this save goes through, because the accepted password is
  // remembered. The count of prompts therefore stays at three.
  EXPECT_TRUE(app.storeSettings(true, false, reason));
  EXPECT_EQ(view().count("promptPassword"), 3);
  // Under the menu switch alone only a change of how programs are held asks.
  app.lastPassword.clear();
  watchdogWith(true, false);
  EXPECT_FALSE(app.settingsNeedPassword());
  // Turning this setting changes which programs are held, and that is what the menu switch guards.
  app.config->settings.any = !app.config->settings.any;
  EXPECT_TRUE(app.settingsNeedPassword());
}

// The window's clears of what the service records, each started as its page's Clear starts it.
TEST_F(ConnectedApp, AClearUnderTheWindowSwitchAsksForThePasswordAndSaysWhenRefused) {
  app.releaseHeldEvents();
  // From here the log page's clear and sync go through the service, as the second row needs.
  app.remoteLog->attach();
  struct Clear {
    const char* page;
    Request request;
    std::wstring title;               // of the password prompt
    std::wstring notCleared;          // logged before a refusal's reason
    std::function<void()> addRecord;  // one more record in the window's copy
    std::function<void()> press;
    std::function<bool()> shown;      // the window's copy holds records
  };
  // The rows differ in how a record gets into the window's copy: the file page's goes straight
  // into its cache, while a log line is added to the service's log and fetched by a sync. The
  // steps below are the same for both.
  const Clear clears[] = {
      {"Files", Request::FilesClear, L"Clear the recorded file changes?",
       L"Files: the recorded file changes were not cleared", [this] { app.files->eventCache.push_back(FileEvent{}); },
       [this] { app.files->clear(); }, [this] { return !app.files->eventCache.empty(); }},
      {"Logs", Request::LogClear, L"Clear the log?", L"Logs: the log was not cleared",
       [this] {
         serviceLines.lines.push_back(LogLine{L"10:00:00.000", Level::Info, L"a line of the service"});
         // The next number has to grow with each line, otherwise the sync has no new line to ask
         // for.
         ++serviceLines.nextSeq;
         ASSERT_TRUE(app.remoteLog->sync());
       },
       [this] { serviceLogCopy.clear(); }, [this] { return !serviceLogCopy.snapshot().empty(); }},
  };
  // Lines with the text, in the window's own log or sent to the service's.
  const auto logged = [this](const std::wstring& text) {
    // A line may stay in the window or be sent to the service as a LogWrite, so both places are
    // added up.
    int count = logLinesWith(text);
    for (const proto::Bytes& payload : service.payloadsOf(Request::LogWrite)) {
      proto::Reader reader(payload);
      // Skips the byte in front of the text.
      reader.readU8();
      count += reader.readText().find(text) != std::wstring::npos ? 1 : 0;
    }
    return count;
  };

  for (const Clear& clear : clears) {
    SCOPED_TRACE(clear.page);
    View::Impl& shown = view();
    shown.calls.clear();
    shown.promptErrors.clear();
    shown.messages.clear();
    service.forget();
    refusal.clear();
    clearPassword = true;
    watchdogWith(false, true);
    // Drops the unlocked window's password that the row before left behind, so that each row
    // starts without one.
    app.forgetUnlock();

    // Nothing known to send: asked without a password (no guess counted), then the prompt.
    clear.addRecord();
    clear.press();
    ASSERT_EQ(shown.count("promptPassword"), 1);
    EXPECT_EQ(shown.promptTitles.back(), clear.title);
    // The request goes out without the field first. If the service does not need a password, the
    // user is not bothered, and no guess is used up.
    auto sent = service.payloadsOf(clear.request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].empty()) << "no password field";
    // Waits, because a line sent to the service arrives there some time after the press returns.
    EXPECT_TRUE(eventually([&] { return logged(clear.notCleared + L" (the watchdog password was not given).") == 1; }));
    EXPECT_TRUE(clear.shown()) << "nothing was cleared";

    // A wrong one is asked again; the right one clears, and the window's copy follows.
    shown.passwords = {std::wstring(L"wrong"), std::wstring(L"right")};
    clear.press();
    // One error text for each prompt: the cancelled one, the one answered wrongly and the one
    // answered rightly.
    ASSERT_EQ(shown.promptErrors.size(), 3u);
    EXPECT_EQ(shown.promptErrors.back(), L"Wrong password. Try again.");
    sent = service.payloadsOf(clear.request);
    // One request from the cancelled try and three from this one: without a password, with the
    // wrong one and with the right one, which is therefore sent[3].
    ASSERT_EQ(sent.size(), 4u);
    proto::Reader right(sent[3]);
    EXPECT_EQ(right.readText(), L"right");
    EXPECT_FALSE(clear.shown());

    // The unlocked window's password goes along without a question.
    app.windowUnlocked = true;
    app.windowPassword = L"right";
    clear.addRecord();
    clear.press();
    EXPECT_EQ(shown.count("promptPassword"), 3);
    // Just one more request: a password that is already known goes into the first try, without the
    // empty one before it.
    EXPECT_EQ(service.payloadsOf(clear.request).size(), 5u);
    EXPECT_FALSE(clear.shown());

    // Any other refusal is shown and logged, asks nothing and leaves the window's copy as it was.
    refusal = L"The service is stopping.";
    clear.addRecord();
    clear.press();
    EXPECT_EQ(shown.count("promptPassword"), 3);
    ASSERT_FALSE(shown.messages.empty());
    EXPECT_NE(shown.messages.back().find(L"The service is stopping."), std::wstring::npos);
    EXPECT_TRUE(eventually([&] { return logged(clear.notCleared + L" (The service is stopping.).") == 1; }));
    EXPECT_TRUE(clear.shown());

    // Without the switch nothing is asked and no password travels.
    refusal.clear();
    clearPassword = false;
    // The window still holds its password from before, yet the empty body below shows that it
    // stays at home when the switch is off.
    watchdogWith(false, false);
    service.forget();
    clear.press();
    sent = service.payloadsOf(clear.request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].empty());
    EXPECT_EQ(shown.count("promptPassword"), 3);
    // The record kept by the refused clear was still there, so an empty copy shows that this clear
    // worked.
    EXPECT_FALSE(clear.shown());
  }
}

TEST_F(ConnectedApp, AServiceThatStopsIsFoundAgain) {
  app.releaseHeldEvents();
  service.stop();
  ASSERT_TRUE(eventually([&] {
    // The loss is handled in the window's queue, so the wait itself has to run that queue.
    pump();
    return app.reconnecting;
  }));
  EXPECT_EQ(trayCalls.back().second, L"Corvantis 2.1.128 - service not reachable");
  // The service is still stopped, so this attempt fails and leaves the App ready for the next one.
  app.reconnect();
  EXPECT_TRUE(app.reconnecting) << "still away";
  ASSERT_TRUE(service.start());
  app.reconnect();
  EXPECT_FALSE(app.reconnecting);
  EXPECT_EQ(logLinesWith(L"Connected to the Corvantis service again (9.9.9)."), 1);
  EXPECT_TRUE(view().called("setServiceReachable 1"));
  EXPECT_FALSE(service.payloadsOf(Request::Snapshot).empty()) << "the caches are filled again";
  proto::Reader asked(service.payloadOf(Request::Snapshot));
  EXPECT_EQ(asked.readU64(), 0u);
  // The tip follows the new snapshot, which says running and not paused, and not only the restored
  // connection.
  EXPECT_EQ(trayCalls.back().second, L"Corvantis 2.1.128 - protecting");
}

TEST_F(ConnectedApp, TheTrayIconFollowsTheEngineAndTheMenuMarksGuardedCommands) {
  app.releaseHeldEvents();
  app.updateTray(true);
  ASSERT_FALSE(trayCalls.empty());
  // A tray icon is added before the first snapshot has come, so it says "not monitoring" although
  // the service is running.
  EXPECT_EQ(trayCalls.back(), std::make_pair(static_cast<DWORD>(NIM_ADD), std::wstring(L"Corvantis 2.1.128 - not monitoring")));
  app.refresh();
  EXPECT_EQ(app.trayIcon, 101u);
  paused = true;
  app.refresh();
  EXPECT_EQ(app.trayIcon, 102u);
  // Two refreshes with the same state must not reach the taskbar twice, so the number of calls is
  // kept for comparison.
  const std::size_t sent = trayCalls.size();
  app.refresh();
  EXPECT_EQ(trayCalls.size(), sent) << "the same picture is not sent again";

  watchdogWith(true, true);
  std::vector<std::wstring> items;
  // Takes the place of the open menu: it reads the entries and answers 0, which chooses none of
  // them. Separators have no text and are left out.
  app.menuChooser = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[128] = {};
      GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
      if (text[0] != 0) items.emplace_back(text);
    }
    return 0;
  };
  app.showTrayMenu();
  // "Resume" carries no mark even with both switches on, because resuming asks for no password.
  EXPECT_EQ(items, (std::vector<std::wstring>{L"Open Corvantis (password)", L"Stop monitoring (password)", L"Resume",
                                              L"Protection (password)", L"Options (password)", L"Quit (password)"}));
  // Both switches stay on. An unlocked window alone takes the marks away.
  app.windowUnlocked = true;
  items.clear();
  app.showTrayMenu();
  EXPECT_EQ(items, (std::vector<std::wstring>{L"Open Corvantis", L"Stop monitoring", L"Resume", L"Protection",
                                              L"Options", L"Quit"}));
}

TEST_F(ConnectedApp, ATrayOptionIsSavedLoggedAndSent) {
  app.releaseHeldEvents();
  // The toggle turns the setting around, so the result below needs a default of on.
  ASSERT_TRUE(app.config->settings.instantFreeze);
  app.toggleTrayOption(2);
  EXPECT_FALSE(app.config->settings.instantFreeze);
  EXPECT_EQ(logLinesWith(L"Instant freeze: off (tray)"), 1);
  EXPECT_EQ(service.payloadsOf(Request::SettingsChanged).size(), 1u);
  // Every unsigned program asks first; declined, nothing changes.
  view().confirmAnswer = false;
  // Option 1 is about to be turned on, which holds more programs, so it asks first. With the
  // question declined the setting stays off.
  app.toggleTrayOption(1);
  EXPECT_FALSE(app.config->settings.any);
  EXPECT_TRUE(view().called("confirm Suspend every unsigned program?"));
}

TEST_F(ConnectedApp, TheSettingsTextCarriesOnlySecretsTheUserTyped) {
  // The window never holds the service's secrets: an empty one is left out, so the service keeps its
  // own; one the user typed goes along.
  app.config->settings.virusTotalKey.clear();
  app.config->settings.botToken = L"12345:typed-token";
  const std::wstring text = app.settingsText();
  // Only the names of the settings are looked for, so the test does not depend on how a value is
  // written.
  EXPECT_EQ(text.find(L"VirusTotalKey"), std::wstring::npos) << toUtf8(text);
  EXPECT_NE(text.find(L"BotToken="), std::wstring::npos) << toUtf8(text);
  EXPECT_NE(text.find(L"TextEscaped=1"), std::wstring::npos);
}

TEST_F(ConnectedApp, AnswersGivenWhileLockedWaitBehindOnePrompt) {
  app.releaseHeldEvents();
  watchdogWith(false, true);
  int ran = 0;
  // Nothing runs yet and nothing is asked yet: the answers collect, and the prompt is opened from
  // the queue.
  for (int i = 0; i < 3; ++i) app.authorize([&] { ++ran; });
  EXPECT_EQ(app.waitingActions.size(), 3u);
  pump();  // the prompt is cancelled
  EXPECT_EQ(ran, 0);
  // Three answers share one prompt. Its title speaks of cards; with a single answer waiting it
  // speaks of the program, as seen below.
  EXPECT_EQ(view().promptTitles, std::vector<std::wstring>{L"Apply the cards' answers?"});
  EXPECT_EQ(logLinesWith(L"3 alert cards' answers were not applied: the watchdog password was not given. Nothing was "
                         L"changed; what is held stays held."),
            1);
  // With the password they run, and the password is gone afterwards.
  view().passwords = {std::wstring(L"right")};
  app.authorize([&] { ++ran; });
  pump();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(view().promptTitles.back(), L"Let the program run?");
  // The password covers the answers that were waiting and no more, so the next one given while
  // locked is asked about again.
  EXPECT_TRUE(app.lastPassword.empty());
  // An unlocked window runs them at once.
  watchdogWith(false, false);
  // Runs within the call, without a pump, since there is no window switch to wait for.
  app.authorize([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST_F(ConnectedApp, AnswersWaitingWhenTheViewIsRebuiltAreDropped) {
  app.releaseHeldEvents();
  watchdogWith(false, true);
  int ran = 0;
  // Holds the prompt back, so the two answers are still waiting when the View is replaced.
  app.promptOpen = true;  // another prompt is open: the answers wait
  app.authorize([&] { ++ran; });
  app.authorize([&] { ++ran; });
  app.promptOpen = false;
  // Wiring again builds a new View. The waiting actions belong to cards of the old one, so they
  // are dropped and the log says how many.
  app.wire();
  EXPECT_TRUE(app.waitingActions.empty());
  // The right password is ready, so an answer that had survived would run and be counted.
  view().passwords = {std::wstring(L"right")};
  pump();
  // Called directly as well, for the case that a call already posted arrives after the rebuild.
  app.applyCardAnswers();
  EXPECT_EQ(ran, 0) << "nothing runs on the View that went";
  EXPECT_EQ(logLinesWith(L"2 alert cards' answers were not applied: the window was rebuilt"), 1);
}

TEST_F(ConnectedApp, QuittingUnderTheWatchdogAsksTheServiceEvenWithoutAPassword) {
  app.releaseHeldEvents();
  watchdogWith(false, false);
  // The App asks the service before it lets go of the window, so a refusal has to leave everything
  // standing.
  refusal = L"The service is stopping.";
  app.quit(false);
  EXPECT_FALSE(app.quitting) << "a refusal keeps the window";
  EXPECT_TRUE(IsWindow(window));
  auto unlocks = service.payloadsOf(Request::Unlock);
  ASSERT_EQ(unlocks.size(), 1u);
  proto::Reader reader(unlocks[0]);
  // 2 is the unlock that stands for quitting. The password is sent empty because none is set, not
  // because one was left out.
  EXPECT_EQ(reader.readU8(), 2);
  EXPECT_EQ(reader.readText(), L"");
  EXPECT_TRUE(view().promptTitles.empty()) << "no prompt without the menu switch";
  refusal.clear();
  app.quit(false);
  // The second try differs only in the service's answer, and now the window and the tray icon go
  // too.
  EXPECT_TRUE(app.quitting);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(trayCalls.back().first, static_cast<DWORD>(NIM_DELETE));
}

TEST_F(ConnectedApp, PausingAsksUnderTheMenuSwitchResumingNever) {
  app.releaseHeldEvents();
  watchdogWith(true, false);
  // One password is enough, because only the pause takes one.
  view().passwords = {std::wstring(L"right")};
  app.setPaused(true);
  app.setPaused(false);
  EXPECT_EQ(view().promptTitles, std::vector<std::wstring>{L"Pause monitoring?"});
  const auto pauses = service.payloadsOf(Request::SetPaused);
  ASSERT_EQ(pauses.size(), 2u);
  // Pausing and resuming are the same kind of request and differ in the first field, so the second
  // one recorded is the resume.
  proto::Reader resume(pauses[1]);
  EXPECT_FALSE(resume.readBool());
  EXPECT_EQ(resume.readText(), L"") << "resuming carries no password";
  // Training off asks nothing and confirms nothing.
  view().calls.clear();
  EXPECT_TRUE(app.setTraining(false));
  EXPECT_FALSE(view().called("confirm Enable training mode?"));
  // The titles were not cleared, so the one from the pause is still the only one.
  EXPECT_EQ(view().promptTitles.size(), 1u);
}

// Every request the window's own commands write (monitoring, the pause, training, its settings, the
// password's unlocks and switches, updates, backups, the Telegram test) and those its refresh sends
// are laid out as their kinds' entries say, field for field and within every bound, so the
// service's gate reads each as the window meant it.
TEST_F(ConnectedApp, EveryRequestTheWindowsCommandsWriteIsLaidOutAsItsKindsEntrySays) {
  app.releaseHeldEvents();
  watchdogWith(true, false);
  app.passwordSet = true;
  // Enough answers for every prompt the commands below may open; a prompt left without one would
  // count as cancelled and its request would be missing.
  view().passwords.assign(8, std::wstring(L"right"));
  std::wstring reason;
  std::wstring message;
  service.forget();
  app.startMonitoring();
  app.stopMonitoring();
  app.setPaused(true);
  app.setPaused(false);
  EXPECT_TRUE(app.setTraining(false));
  app.storeSettings(false, false, reason);
  app.storeSettings(true, false, reason);
  // Goes through the unlock kinds by number from 0, so it covers all of them as long as
  // WatchdogOff is the highest value.
  for (std::uint8_t unlock = 0; unlock <= static_cast<std::uint8_t>(proto::Unlock::WatchdogOff); ++unlock) {
    app.checkFor(unlock)(L"right", reason);
  }
  app.setProtection(false, true);
  app.checkForUpdate(true);
  app.installUpdate();
  app.makeBackup(message);
  app.restoreBackup(L"backup-1.json", message);
  app.telegramTest();
  app.telegramStatus();
  std::set<Request> sent;
  for (const proto::Bytes& request : service.requests()) {
    // An empty text means that the layout fits; otherwise it names the fault, which the failure
    // then shows.
    EXPECT_EQ(test::requestLayoutFault(request), "");
    sent.insert(static_cast<Request>(test::FakeService::kindOf(request)));
  }
  // The loop above passes for a command that sent nothing, so the kinds that must have been sent
  // are checked one by one. A new command needs its kind here too.
  for (const Request kind : {Request::StartMonitoring, Request::StopMonitoring, Request::SetPaused, Request::SetTraining,
                             Request::SettingsChanged, Request::FilesSettingsChanged, Request::Unlock,
                             Request::SetSecureSwitch, Request::CheckForUpdate, Request::InstallUpdate,
                             Request::BackupNow, Request::Restore, Request::TelegramTest, Request::TelegramStatus}) {
    EXPECT_TRUE(sent.contains(kind)) << "no request of kind " << static_cast<std::uint32_t>(kind);
  }
}

TEST_F(ConnectedApp, AFirstPasswordIsChosenStoredElevatedAndThenSent) {
  app.releaseHeldEvents();
  watchdogWith(false, false);
  app.passwordSet = false;
  std::wstring handedRecord;
  // Plays the elevated process: it takes the record out of the handed-over file, as the real
  // command would, and reports success.
  ElevatedRunner previous = setElevatedRunner([&](const ShellRequest& request, DWORD, DWORD& exitCode) {
    const std::wstring option = L"--password-record \"";
    const std::size_t at = request.parameters.find(option);
    if (at != std::wstring::npos) {
      // Cuts the path out between the quotes. The option with its opening quote has 19 characters;
      // for "C:\a.rec" 9 characters follow it, and taking off the closing quote leaves the 8 of
      // the path. This holds only while the path is the last parameter.
      const std::wstring path = request.parameters.substr(at + option.size(), request.parameters.size() - at - option.size() - 1);
      std::wstring error;
      takePasswordRecordFile(path, handedRecord, error);
    }
    exitCode = 0;
    return true;
  });
  view().passwords = {std::wstring(L"right")};
  EXPECT_TRUE(app.setProtection(false, true));
  setElevatedRunner(previous);
  EXPECT_TRUE(view().called("promptNewPassword"));
  // What went through the file matches the password when checked, so the password itself was not
  // needed there.
  EXPECT_TRUE(service::verifyWatchdogPassword(handedRecord, L"right")) << "only the record travelled";
  EXPECT_TRUE(app.passwordSet);
  EXPECT_TRUE(app.menuProtected);
  const auto switches = service.payloadsOf(Request::SetSecureSwitch);
  ASSERT_EQ(switches.size(), 1u);
  proto::Reader reader(switches[0]);
  // 0 names the menu switch, the same one that the first argument, false, chose above. The new
  // password follows as proof in the same request.
  EXPECT_EQ(reader.readU8(), 0);
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.readText(), L"right");
}

TEST_F(ConnectedApp, RemovingTheServiceWithoutTheWatchdogAsksOnlyWindows) {
  app.releaseHeldEvents();
  std::vector<ShellRequest> started;
  ShellStarter previous = setShellStarter([&](const ShellRequest& request) {
    started.push_back(request);
    return true;
  });
  app.setServiceInstalled(false);
  setShellStarter(previous);
  EXPECT_TRUE(view().promptTitles.empty());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].verb, L"runas");
  // Removal and restart go into one elevated run, so Windows asks once and not twice.
  EXPECT_EQ(started[0].parameters, L"--uninstall-service --restart-window");
}

TEST_F(ConnectedApp, AnUpdateIsOfferedOnceAndNotWhenSkipped) {
  app.releaseHeldEvents();
  proto::UpdateOffer offer;
  offer.kind = 2;
  offer.version = "2.2.0";
  offer.announce = true;
  app.offerUpdate(offer);
  EXPECT_TRUE(view().called("offerUpdate 2.2.0"));
  EXPECT_EQ(app.offeredVersion, L"2.2.0");
  offer.required = true;
  view().calls.clear();
  app.offerUpdate(offer);
  EXPECT_TRUE(view().calls.empty()) << "a required version is Setup's";
}

// The installed program's start-up steps run only without CORVANTIS_DATA_DIR: the test takes it away
// for a moment, with the Run value in a scratch key and the task calls recorded.
class InstalledProgramSteps {
 public:
  InstalledProgramSteps() {
    // An environment variable has at most 32767 characters, so with the terminating null each one
    // fits.
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", buffer, 32768);
    if (length > 0 && length < 32768) saved_.assign(buffer, length);
    // A null value removes the variable, which is what makes the App behave as an installed
    // program.
    SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", nullptr);
    signin::Places scratch;
    scratch.runKey = L"Software\\CorvantisTest\\app-run-" + std::to_wstring(GetCurrentProcessId());
    previousPlaces_ = signin::test_seams::setPlaces(scratch);
    signin::test_seams::TaskCalls calls;
    // The task scheduler is left alone: no task exists, and deleting one succeeds.
    calls.taskExists = [](const std::wstring&) { return false; };
    calls.deleteTask = [](const std::wstring&) { return S_OK; };
    previousCalls_ = signin::test_seams::setTaskCalls(calls);
  }
  ~InstalledProgramSteps() {
    // Putting the previous places back returns the ones in force until now, and that is how the
    // scratch key to delete is found.
    const signin::Places scratch = signin::test_seams::setPlaces(previousPlaces_);
    signin::test_seams::setTaskCalls(previousCalls_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch.runKey.c_str());
    // The rest of the test counts on its own data folder again, so this object is kept in a block
    // of its own.
    SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", saved_.c_str());
  }

 private:
  std::wstring saved_;
  signin::Places previousPlaces_;
  signin::test_seams::TaskCalls previousCalls_;
};

TEST_F(ConnectedApp, StartAtSignInIsAppliedWhenTheSettingChangesAndLogged) {
  app.releaseHeldEvents();
  {
    InstalledProgramSteps installed;
    // The process log may hold such lines already, so the check compares with this count instead
    // of with zero.
    const int before = logLinesWith(L"Run at sign-in: ");
    app.updateSignInStatus();
    EXPECT_EQ(logLinesWith(L"Run at sign-in: "), before) << "a first start with the setting off logs nothing";
    EXPECT_EQ(app.signInState, 0);
    app.config->settings.launchAtStartup = true;
    app.updateSignInStatus();
    // The second call finds the setting as it was applied and does nothing, which is why one line
    // is expected below.
    app.updateSignInStatus();
    EXPECT_EQ(logLinesWith(L"Run at sign-in: Run key (current user)"), 1) << "applied once per change";
    app.config->settings.launchAtStartup = false;
    app.updateSignInStatus();
    EXPECT_EQ(logLinesWith(L"Run at sign-in: disabled"), 1);
  }
  // A run with its own data folder leaves the registry alone.
  app.config->settings.launchAtStartup = true;
  const int lines = logLinesWith(L"Run at sign-in: ");
  app.updateSignInStatus();
  EXPECT_EQ(logLinesWith(L"Run at sign-in: "), lines);
}

TEST_F(ConnectedApp, ABackupOrRestoreIsTheServicesAndTheWindowWritesNothingFirst) {
  app.releaseHeldEvents();
  int writes = 0;
  // Counts the writes and fails them: a backup that saved first would show in the count.
  app.config->writer = [&writes](const std::string&) -> DWORD {
    ++writes;
    return ERROR_ACCESS_DENIED;
  };
  std::wstring message;
  app.makeBackup(message);
  EXPECT_EQ(service.payloadsOf(Request::BackupNow).size(), 1u);
  EXPECT_EQ(writes, 0) << "every saved change is the service's already";

  // A restore the service refuses leaves the window's settings as they were.
  app.config->writer = [](const std::string&) -> DWORD { return ERROR_SUCCESS; };
  app.config->settings.theme = 1;
  refusal = L"No such backup.";
  EXPECT_FALSE(app.restoreBackup(L"corvantis-backup-1.json", message));
  EXPECT_EQ(message, L"No such backup.");
  // The settings are taken over only after the service agreed, so the value set above is still
  // there.
  EXPECT_EQ(app.config->settings.theme, 1);
  EXPECT_FALSE(view().called("refresh"));
}

// Notes and deletes go to the service with the password the window holds; a window that holds none
// while the window switch wants one is told why they are off instead of sending a guess.
TEST_F(ConnectedApp, BackupNotesAndDeletesGoToTheServiceWithTheWindowsPassword) {
  app.releaseHeldEvents();
  EXPECT_EQ(app.backupChangesRefusal(), L"");
  // The menu switch has set a password, but it does not guard the backups.
  watchdogWith(true, false);
  EXPECT_EQ(app.backupChangesRefusal(), L"") << "the restore asks only under the window switch";
  watchdogWith(false, true);
  EXPECT_EQ(app.backupChangesRefusal(),
            L"The watchdog password protects the backups: open the window with it to write notes or delete backups.");
  // The window switch stays on; what lifts the refusal is that the window now has a password to
  // send.
  app.windowUnlocked = true;
  app.windowPassword = L"right";
  EXPECT_EQ(app.backupChangesRefusal(), L"");

  std::wstring message;
  app.setBackupNote(L"corvantis-backup-2026-01-02_0304.json", L"mine", message);
  const std::vector<proto::Bytes> notes = service.payloadsOf(Request::BackupNote);
  ASSERT_EQ(notes.size(), 1u);
  // The fields are read in the order they are sent: file, note, password. complete() then shows
  // that nothing follows them.
  proto::Reader note(notes[0]);
  EXPECT_EQ(note.readText(), L"corvantis-backup-2026-01-02_0304.json");
  EXPECT_EQ(note.readText(), L"mine");
  EXPECT_EQ(note.readText(), L"right");
  EXPECT_TRUE(note.complete());

  std::vector<std::wstring> errors;
  refusal = L"Wrong password.";
  // Both names go out in one request, so a refusal gives one error and not one for each file, and
  // an empty list of deleted ones.
  EXPECT_TRUE(app.deleteBackups({L"a.json", L"b.json"}, errors).empty());
  EXPECT_EQ(errors, std::vector<std::wstring>{L"Wrong password."});
  const std::vector<proto::Bytes> deletes = service.payloadsOf(Request::DeleteBackups);
  ASSERT_EQ(deletes.size(), 1u);
  proto::Reader removal(deletes[0]);
  EXPECT_EQ(removal.readTextList(), (std::vector<std::wstring>{L"a.json", L"b.json"}));
  EXPECT_EQ(removal.readText(), L"right");
  EXPECT_TRUE(removal.complete());
}

TEST_F(ConnectedApp, TheUpdateQuestionWaitsForAReadableSettingsFile) {
  app.releaseHeldEvents();
  // Settings that could not be read do not tell whether the user has already been asked, so the
  // question is put off.
  app.config->readFailed = true;
  app.offerUpdateChecks();
  EXPECT_TRUE(app.updateQuestionDeferred);
  EXPECT_FALSE(view().called("askUpdateChecks"));
  app.config->readFailed = false;
  app.rereadSettings();
  EXPECT_FALSE(app.updateQuestionDeferred);
  // Rereading the settings posts the question, and it opens once the queue runs.
  pump();
  EXPECT_TRUE(view().called("askUpdateChecks"));
  EXPECT_EQ(app.config->settings.updateCheck, 1);
  EXPECT_EQ(logLinesWith(L"Update checks on: Corvantis looks for a new version at start-up and every 12 hours."), 1);
  EXPECT_EQ(service.payloadsOf(Request::SettingsChanged).size(), 1u);
}

TEST_F(ConnectedApp, AStandardUsersDataStaysInItsOwnFolder) {
  // Only an elevated process goes on to move the data. A standard user gets a line in the log, and
  // the service is not told to reload.
  test_seams::ElevationCheck previous = test_seams::setElevation([] { return false; });
  app.moveDataToServiceFolder();
  test_seams::setElevation(previous);
  EXPECT_EQ(logLinesWith(L"and are not moved to the service's folder."), 1);
  EXPECT_TRUE(service.payloadsOf(Request::ReloadAll).empty());
}

// A standalone App: the engine host runs in the window's process (monitoring not started).
class StandaloneApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the host reads it. Monitoring stays off, closing does not go to the tray, and
    // update checks are already answered, so no question about them gets into a test.
    ASSERT_TRUE(test::writeFileBytes(data.path() + L"\\settings.ini",
                                     "[General]\r\nStartMonitoringOnLaunch=0\r\nMinimizeToTray=0\r\n[Updates]\r\n"
                                     "Check=off\r\n"));
    app.host = std::make_unique<Host>();
    app.host->seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    // The host's jobs go through the window's queue and so run on the window's thread.
    app.host->post = [this](Host::Job job) { app.post(std::move(job)); };
    app.host->eventSink = [this](const HostEvent& event) { app.onHostEvent(event); };
    app.notifyIcon = [](DWORD, NOTIFYICONDATAW&) { return TRUE; };
    ASSERT_TRUE(registerTestClass());
    window = CreateWindowExW(0, L"Corvantis.AppTest", L"Corvantis", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                             nullptr, GetModuleHandleW(nullptr), &app);
    ASSERT_NE(window, nullptr);
    // Prepared only now, because the window that takes its posted jobs has to exist first; the
    // View is wired to a host that is ready.
    app.host->prepare();
    app.wire();
  }
  void TearDown() override {
    // Quits through the App and not with a plain DestroyWindow, so that the host in this process
    // is shut down as well.
    if (IsWindow(window)) app.quit(true);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  View::Impl& view() { return app.view->impl(); }

  test::ScopedDataDir data;
  App app;
  HWND window = nullptr;
};

TEST_F(StandaloneApp, HostEventsReachTheView) {
  struct Case {
    HostEventKind kind;
    const char* call;
  };
  // The events carry no data, so the numbers in the expected calls are the 0 of an empty row or
  // progress.
  const Case cases[] = {
      {HostEventKind::alert, "raiseSuspendAlert 0"},      {HostEventKind::rulesChanged, "refreshFromEngine"},
      {HostEventKind::settingsChanged, "refresh"},        {HostEventKind::backupsChanged, "onBackupsChanged"},
      {HostEventKind::telegramChanged, "repaintNotifications"}, {HostEventKind::updateState, "setUpdateProgress 0"},
      {HostEventKind::autorunRow, "raiseAutorunAlert 0"}, {HostEventKind::engineChanged, "showPendingCards"},
  };
  for (const Case& c : cases) {
    view().calls.clear();
    HostEvent event;
    // Handled within the call: the events come on the window's thread here and need no pump.
    event.kind = c.kind;
    app.onHostEvent(event);
    EXPECT_TRUE(view().called(c.call)) << c.call;
  }
  view().calls.clear();
  HostEvent handover;
  handover.kind = HostEventKind::updateHandover;
  app.onHostEvent(handover);
  EXPECT_TRUE(view().calls.empty());
}

TEST_F(StandaloneApp, TrainingIsSavedAndAppliedHere) {
  EXPECT_TRUE(app.setTraining(true));
  EXPECT_TRUE(view().called("confirm Enable training mode?"));
  EXPECT_TRUE(app.host->config.settings.trainingMode);
  // Unlike a connected window, a standalone one has no service to save for it, so the setting must
  // be in the file itself.
  EXPECT_NE(test::readFileBytes(data.path() + L"\\settings.ini").find("TrainingMode=1"), std::string::npos);
  view().confirmAnswer = false;
  // The result tells whether the change was made, not whether training is on: it still is from the
  // first call.
  EXPECT_FALSE(app.setTraining(true)) << "declined";
}

TEST_F(StandaloneApp, TheRestartManagersCloseShutsTheEngineDown) {
  // The question only marks that the close is for a restart. The App goes on running, because
  // Windows may still call the ending off.
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
  EXPECT_TRUE(app.closeForRestart);
  // TRUE means that the session, or here the program, really ends, so now the App quits.
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  EXPECT_TRUE(app.quitting);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(app.host->hasShutDown()) << "which releases whatever it held";
}

TEST(AppPlainTest, MarksDefaultSizeAndAsciiVersions) {
  EXPECT_EQ(markPassword(true, L"Quit"), L"Quit (password)");
  EXPECT_EQ(markPassword(false, L"Quit"), L"Quit");
  // The size grows with the resolution: 780 at 96 dpi becomes 780 * 144 / 96 = 1170, and 975 comes
  // from 650 in the same way.
  const SIZE large = defaultWindowSize(144, RECT{0, 0, 3000, 2000});
  EXPECT_EQ(large.cx, 1170);
  EXPECT_EQ(large.cy, 975);
  // 780 by 650 does not fit into 700 by 500, so both sides are cut to the area.
  const SIZE cut = defaultWindowSize(96, RECT{0, 0, 700, 500});
  EXPECT_EQ(cut.cx, 700);
  EXPECT_EQ(cut.cy, 500);
  // An empty area sets no limit. Cutting to it would make a window without a size.
  const SIZE noArea = defaultWindowSize(96, RECT{0, 0, 0, 0});
  EXPECT_EQ(noArea.cx, 780);
  // One character outside ASCII gives one question mark, although it takes two bytes in UTF-8.
  EXPECT_EQ(asciiVersion(L"2.1.\u00e9"), "2.1.?");
  EXPECT_FALSE(userFolders().empty());
  EXPECT_EQ(userFolders().back().back(), L'\\') << "the temporary folder, with its separator";
}

}  // namespace
}  // namespace corvantis
