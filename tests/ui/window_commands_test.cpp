// Commands of the main window: buttons, drop-downs, tabs, switches and choice groups, each clicked
// as a person would (WM_COMMAND from the control), with menus and dialogs answered by the window's
// chooser.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "support/dialog_answers.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Record of what the window asked of the program through its callbacks. Calls without an argument
// are counted; calls with one are kept in order, so a test can check both how many came and what
// each carried. The callbacks write to one static object that SetUp replaces before each test, so
// no count carries over from the test before.
struct Calls {
  int start = 0;
  int stop = 0;
  std::vector<bool> paused;
  std::vector<bool> updateChecks;
  int settingsChanged = 0;
  std::vector<bool> watchdog;
  // What the setWatchdog callback gives back. A test sets it to false to play a refused change; a
  // fresh Calls accepts again.
  bool watchdogAnswer = true;
  std::vector<bool> serviceInstalled;
};

// One window for the suite (making one costs seconds under Wine); every test starts from default
// settings, no rules, the Overview and the standard size.
class Commands : public ::testing::Test {
 protected:
  // Builds the callbacks before the window, as the harness takes them at construction, and
  // attaches the dialog answers after it, as they need the finished impl(). The lambdas capture
  // nothing: they reach the static calls, which lives longer than the window.
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    options.callbacks.startMonitoring = [] { ++calls.start; };
    options.callbacks.stopMonitoring = [] { ++calls.stop; };
    options.callbacks.setPaused = [](bool on) { calls.paused.push_back(on); };
    options.callbacks.checkForUpdate = [](bool manual) { calls.updateChecks.push_back(manual); };
    options.callbacks.settingsChanged = [] { ++calls.settingsChanged; };
    // The request is recorded before the answer is given, so a refused change is counted as well.
    options.callbacks.setWatchdog = [](bool on) {
      calls.watchdog.push_back(on);
      return calls.watchdogAnswer;
    };
    options.callbacks.setServiceInstalled = [](bool install) { calls.serviceInstalled.push_back(install); };
    harness = new test::ViewHarness(std::move(options));
    // Dialogs record what they asked and take the planned answer.
    answers.attach(harness->impl());
  }
  // The static calls and answers are still alive here, so a callback that runs while the window is
  // being destroyed still has an object to write to.
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  // Puts the shared window back to a known state. The data is reset first and the controls are
  // brought in line afterwards, because settings and engine fields are assigned directly here and
  // not through the window's commands.
  void SetUp() override {
    calls = Calls();
    asked.clear();
    answerPrimary = true;
    // A test's menu lambda captures that test's locals by reference. Left in place, it would be
    // called with references to variables that are gone.
    impl().chooser.menu = nullptr;
    impl().watchdogOn = false;
    settings() = Settings();
    // Saved as well as assigned, so settings.ini and the settings in memory start out equal. If
    // the save fails, ASSERT leaves SetUp and gtest skips the test body.
    ASSERT_TRUE(harness->config().save());
    for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                          ListKind::IgnoreTree}) {
      harness->rules().clear(kind);
    }
    harness->engine.running = false;
    harness->engine.engineStatus = EngineStatus();
    impl().syncSettingsControls();
    impl().applyTheme();
    impl().showPage(page::overview);
    harness->resize(1000, 740);
  }

  static View::Impl& impl() { return harness->impl(); }
  static Settings& settings() { return harness->config().settings; }
  // Sends what a button sends its parent: the id in the low word, BN_CLICKED in the high word, the
  // button's handle in LPARAM. SendMessageW returns after the handler has run, so a test can check
  // the result on the next line. The button itself receives no mouse or key input.
  void click(int id) {
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  }
  // The raw bytes, for checks on the file itself: that a value is not readable in it, or that a
  // deleted file was not written again, which reads as an empty string.
  std::string settingsFile() { return test::readFileBytes(harness->dataFolder() + L"\\settings.ini"); }
  Settings saved() { return harness->savedSettings(); }
  bool logged(const std::wstring& text) { return test::logHas(text); }

  static test::ViewHarness* harness;
  static Calls calls;
  static test::DialogAnswers answers;
  // asked and answerPrimary are references into answers, so clearing or setting them acts on the
  // very object that is attached to the window.
  static std::vector<std::wstring>& asked;
  static bool& answerPrimary;
};
test::ViewHarness* Commands::harness = nullptr;
Calls Commands::calls;
// Must stay above the two references below. Statics of one source file are initialised in the
// order of their definitions, so answers is complete when its members are bound.
test::DialogAnswers Commands::answers;
std::vector<std::wstring>& Commands::asked = Commands::answers.asked;
bool& Commands::answerPrimary = Commands::answers.primary;

TEST_F(Commands, DropdownChoosesFromItsGroup) {
  impl().showPage(page::activity);
  // At this width the filter buttons collapse into the drop-down 1038, which the ASSERT makes sure
  // of before the menu is tested.
  harness->resize(640, 600);
  ASSERT_TRUE(impl().activityFilterCollapsed);
  std::vector<std::wstring> items;
  UINT checkedCommand = 0;
  UINT answer = 3;  // "Running"
  // Stands in for the person at the menu: it reads the entries and returns the chosen command, 0
  // for none. answer is captured by reference, so changing it below changes the next click's
  // choice.
  impl().chooser.menu = [&](HMENU menu, POINT) {
    items.clear();
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      // Zeroed for each entry, so a separator, which has no text, is recorded as an empty string.
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
      items.push_back(text);
      MENUITEMINFOW info{sizeof(info), MIIM_STATE | MIIM_ID};
      GetMenuItemInfoW(menu, i, TRUE, &info);
      // Not reset between clicks, so it keeps the last checked command seen. It must read 1 after
      // the first click and 3 once "Running" has become the current entry.
      if (info.fState & MFS_CHECKED) checkedCommand = info.wID;
    }
    return answer;
  };
  // The button's text separates name and count by two spaces; the menu entry must come out with a
  // tab in their place.
  impl().findControl(303)->text = L"Held  3";
  click(1038);
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], L"All\t0") << "each entry carries its count";
  EXPECT_EQ(items[1], L"") << "a separator after All";
  EXPECT_EQ(items[2], L"Held\t3") << "the count goes to the right column";
  EXPECT_EQ(checkedCommand, 1u);
  // Commands count from 1, as 0 means nothing chosen, while the selection counts from 0: command 3
  // gives selection 2.
  EXPECT_EQ(impl().comboSelection(301), 2);
  EXPECT_EQ(windowText(impl().controlWindow(1038)), L"Running  0  \u25BE");
  // The current entry again changes nothing; nothing chosen changes nothing.
  answer = 3;
  click(1038);
  EXPECT_EQ(checkedCommand, 3u);
  answer = 0;
  click(1038);
  EXPECT_EQ(impl().comboSelection(301), 2);
}

TEST_F(Commands, AutorunsKindAndFilter) {
  impl().showPage(page::autoruns);
  click(1044);
  EXPECT_EQ(settings().autorunsTab, 2);
  EXPECT_EQ(saved().autorunsTab, 2);
  // The tab already shown writes nothing.
  DeleteFileW((harness->dataFolder() + L"\\settings.ini").c_str());
  click(1044);
  EXPECT_TRUE(settingsFile().empty());
  // The Deleted filter leaves only Restore of the left group; Services shows start and type.
  click(1053);
  EXPECT_EQ(settings().autorunsShow, 4);
  harness->settle();
  // IsWindowVisible is true just when the control and all its parents are visible, so this also
  // needs the Autoruns page to be the one shown.
  EXPECT_TRUE(IsWindowVisible(impl().controlWindow(1057)));
  for (int id : {1056, 400, 1058, 1059, 1060}) EXPECT_FALSE(IsWindowVisible(impl().controlWindow(id))) << id;
  click(1049);
  harness->settle();
  EXPECT_FALSE(IsWindowVisible(impl().controlWindow(1057)));
  for (int id : {1056, 400, 1058, 1059, 1060}) EXPECT_TRUE(IsWindowVisible(impl().controlWindow(id))) << id;
  EXPECT_EQ(windowText(impl().controlWindow(1058)), L"Start");
  harness->screenshot(L"autoruns-services");
}

TEST_F(Commands, RulesAreRemovedAndCleared) {
  FileHashes hashes;
  hashes.valid = true;
  // Gives each program a hash of 64 equal digits. An ASSERT inside the lambda leaves the lambda,
  // not the test, so a failed add is reported and the test runs on.
  auto add = [&](ListKind kind, const wchar_t* path, wchar_t digit) {
    hashes.sha256 = std::wstring(64, digit);
    ASSERT_TRUE(harness->rules().add(kind, path, &hashes, L""));
  };
  add(ListKind::Trust, L"C:\\Tools\\a.exe", L'a');
  add(ListKind::Suspend, L"C:\\Tools\\b.exe", L'b');
  add(ListKind::IgnoreTree, L"C:\\Tools\\c.exe", L'c');
  // The same path and hash as the ignore-tree rule above, on another list. Removing one must leave
  // the other, which shows that removal goes by list and not by program alone.
  add(ListKind::Ignore, L"C:\\Tools\\c.exe", L'c');
  impl().showPage(page::rules);
  ASSERT_EQ(ListView_GetItemCount(impl().controlWindow(509)), 4);
  // Select the trust rule and the ignore-tree rule.
  HWND list = impl().controlWindow(509);
  for (int row = 0; row < 4; ++row) {
    // ruleRows holds the rules in the order of the list's rows, so the rows are found by kind and
    // the test does not depend on how they are sorted.
    const RuleRow& rule = impl().ruleRows[row];
    if (rule.kind == ListKind::Trust || rule.kind == ListKind::IgnoreTree) {
      ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
    }
  }
  click(507);
  EXPECT_EQ(harness->rules().countOfKind(ListKind::Trust), 0u);
  EXPECT_EQ(harness->rules().countOfKind(ListKind::IgnoreTree), 0u);
  EXPECT_EQ(harness->rules().countOfKind(ListKind::Ignore), 1u) << "an ignore-tree rule goes from its list only";
  EXPECT_TRUE(asked.empty()) << "removing asks nothing";
  // "Clear list" on the Ignore filter clears the three ignore lists.
  add(ListKind::IgnoreChildren, L"C:\\Tools\\d.exe", L'd');
  click(504);
  // answerPrimary is still true from SetUp, so this clearing is confirmed. The suspend rule lies
  // outside the Ignore filter and must survive.
  click(508);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"Clear the list?");
  EXPECT_EQ(harness->rules().countOfKind(ListKind::Ignore), 0u);
  EXPECT_EQ(harness->rules().countOfKind(ListKind::IgnoreChildren), 0u);
  EXPECT_EQ(harness->rules().countOfKind(ListKind::Suspend), 1u);
  // "Clear list" on All asks for everything; cancelled, nothing goes.
  click(501);
  answerPrimary = false;
  click(508);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], L"Clear all rules?");
  EXPECT_EQ(harness->rules().countOfKind(ListKind::Suspend), 1u);
}

TEST_F(Commands, MonitoringAndVersionButtons) {
  click(200);
  EXPECT_EQ(calls.start, 1);
  // The start callback merely counts, so the engine does not begin to run by itself. The test sets
  // the flag to make the same button ask for a stop.
  harness->engine.running = true;
  click(200);
  EXPECT_EQ(calls.stop, 1);
  // The button asks for the opposite of the present state: paused is true, so setPaused must
  // receive false.
  harness->engine.engineStatus.paused = true;
  click(201);
  ASSERT_EQ(calls.paused.size(), 1u);
  EXPECT_FALSE(calls.paused[0]);
  // The version label checks when checks are on, else points at the setting.
  settings().updateCheck = 2;
  click(141);
  EXPECT_TRUE(calls.updateChecks.empty());
  EXPECT_EQ(impl().page, page::settings);
  EXPECT_TRUE(logged(L"Update checks are off: turn on Check for updates in Settings \u203A General."));
  settings().updateCheck = 1;
  click(141);
  ASSERT_EQ(calls.updateChecks.size(), 1u);
  // The argument says that the check was asked for by hand.
  EXPECT_TRUE(calls.updateChecks[0]);
}

TEST_F(Commands, SwitchesWriteTheirSetting) {
  // A pointer to member names the setting behind each switch, so one loop can test them all.
  struct Case {
    int id;
    bool Settings::*field;
  };
  const Case cases[] = {{804, &Settings::startMonitoringOnLaunch},
                        {808, &Settings::minimizeToTray},
                        {973, &Settings::backupEnabled},
                        {1021, &Settings::notifyUpdates}};
  for (const Case& c : cases) {
    // The expected value comes from the setting before the click, so the cases hold whatever the
    // defaults are. A click must show in four places: the settings in memory, the file, the drawn
    // switch and exactly one settingsChanged call.
    const bool before = settings().*c.field;
    const int changes = calls.settingsChanged;
    click(c.id);
    EXPECT_EQ(settings().*c.field, !before) << c.id;
    EXPECT_EQ(saved().*c.field, !before) << c.id;
    EXPECT_EQ(impl().findControl(c.id)->checked, !before) << c.id;
    EXPECT_EQ(calls.settingsChanged, changes + 1) << c.id;
  }
  // Check for updates writes 1 and 2.
  click(1025);
  EXPECT_EQ(saved().updateCheck, 1);
  click(1025);
  EXPECT_EQ(saved().updateCheck, 2);
  // A failed save would have been recorded here as a dialog too, so this also shows that the saves
  // went through.
  EXPECT_TRUE(asked.empty());
}

TEST_F(Commands, TrainingModeAsksBeforeTurningOn) {
  // The Protection page makes this switch; made here as it would.
  impl().createCheckButton(704, page::protection, L"Training mode", L"Trusts every new unsigned program.", 28, 1);
  // Cancelled first: the question is asked, but the setting must stay off. The same switch is then
  // confirmed.
  answerPrimary = false;
  click(812);  // the header pill runs the switch
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"Enable training mode?");
  EXPECT_FALSE(settings().trainingMode);
  answerPrimary = true;
  click(704);
  EXPECT_TRUE(settings().trainingMode);
  EXPECT_TRUE(saved().trainingMode);
  harness->screenshot(L"training-on");
  // The count stays at 2, one question for the cancelled try and one for the confirmed one.
  click(704);
  EXPECT_EQ(asked.size(), 2u) << "turning it off asks nothing";
  EXPECT_FALSE(saved().trainingMode);
}

TEST_F(Commands, AFailedSaveShowsTheSettingsInForce) {
  click(808);  // writes settings.ini
  // The value after the first click, which is both in memory and in the file. The second click
  // would flip it, but as its save fails, memory and switch must both come back to this value.
  const bool inForce = settings().minimizeToTray;
  // Held open without delete sharing, settings.ini can be read but not replaced.
  const std::wstring file = harness->dataFolder() + L"\\settings.ini";
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  click(808);
  // Closed before the checks: a failing ASSERT leaves the test at once, and a file still held
  // would make the save in the next SetUp fail.
  CloseHandle(held);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"Settings not saved");
  EXPECT_EQ(settings().minimizeToTray, inForce);
  EXPECT_EQ(impl().findControl(808)->checked, inForce);
}

TEST_F(Commands, ChoiceGroupsWriteTheirValues) {
  click(803);
  EXPECT_EQ(saved().theme, 2);
  EXPECT_TRUE(impl().dark);
  click(802);
  EXPECT_FALSE(impl().dark);
  harness->screenshot(L"settings-after-light");
  struct Case {
    int id;
    std::int32_t Settings::*field;
    std::int32_t value;
  };
  // Backup keep count appears twice, 5 and then 100, so a later choice in the same group must
  // replace the earlier one.
  const Case cases[] = {{981, &Settings::backupKeepCount, 5},      {985, &Settings::backupKeepCount, 100},
                        {991, &Settings::backupMaxAgeDays, 365},   {998, &Settings::backupMaxSizeMb, 1024},
                        {1014, &Settings::cooldownSeconds, 60},    {978, &Settings::backupSchedule, 3}};
  for (const Case& c : cases) {
    click(c.id);
    EXPECT_EQ(saved().*c.field, c.value) << c.id;
  }
  // "Tree" on the Activity page switches that page's list for its tree.
  impl().showPage(page::activity);
  click(902);
  // Index 0 of viewTree belongs to the Activity page.
  EXPECT_TRUE(saved().viewTree[0]);
  harness->settle();
  EXPECT_TRUE(IsWindowVisible(impl().controlWindow(907)));
  EXPECT_FALSE(IsWindowVisible(impl().controlWindow(310)));
  click(901);
  EXPECT_FALSE(saved().viewTree[0]);
}

TEST_F(Commands, ServiceSwitchesAskTheShell) {
  click(1036);
  ASSERT_EQ(calls.watchdog.size(), 1u);
  EXPECT_TRUE(calls.watchdog[0]);
  EXPECT_TRUE(impl().watchdogOn);
  EXPECT_TRUE(impl().findControl(1036)->checked);
  // From here on the callback refuses. The window asks to turn the watchdog off, and the flag may
  // change just when the callback returns true.
  calls.watchdogAnswer = false;
  click(1036);
  EXPECT_TRUE(impl().watchdogOn) << "a refused change keeps the flag";
  click(1037);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"Install the Corvantis service?");
  // The service callback runs after the dialog is confirmed; answerPrimary is true here, so
  // exactly one install request must arrive.
  ASSERT_EQ(calls.serviceInstalled.size(), 1u);
  EXPECT_TRUE(calls.serviceInstalled[0]);
}

TEST_F(Commands, RestoreDefaultsKeepsUpdateChecksAndExtensionSets) {
  // Update checks and the extension sets must survive the reset. Theme and minimizeToTray are set
  // away from their defaults, 0 and true, so the test can see them return.
  settings().updateCheck = 1;
  settings().theme = 2;
  settings().extensionSets = {{L"Scripts", {L".ps1", L".vbs"}}};
  settings().minimizeToTray = false;
  // Written first, so the values read back after the reset cannot come from an older file.
  ASSERT_TRUE(harness->config().save());
  click(810);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"Restore default settings?");
  const Settings now = saved();
  EXPECT_EQ(now.updateCheck, 1);
  EXPECT_EQ(now.theme, 0);
  EXPECT_TRUE(now.minimizeToTray);
  ASSERT_EQ(now.extensionSets.size(), 1u);
  EXPECT_EQ(now.extensionSets[0].name, L"Scripts");
}

TEST_F(Commands, VirusTotalKeyIsStoredProtectedAndNeverShown) {
  impl().showPage(page::connectors);
  HWND field = impl().controlWindow(719);
  // The spaces around the key must be trimmed before it is stored.
  SetWindowTextW(field, L"  0123456789abcdef-key  ");
  click(720);
  EXPECT_EQ(settings().virusTotalKey, L"0123456789abcdef-key");
  EXPECT_EQ(saved().virusTotalKey, L"0123456789abcdef-key");
  const std::string file = settingsFile();
  EXPECT_EQ(file.find("0123456789abcdef-key"), std::string::npos) << "not in the clear in settings.ini";
  EXPECT_NE(file.find("dpapi:"), std::string::npos);
  // The key has 20 characters but the mask has 12, so the field does not give away the key's
  // length either.
  EXPECT_EQ(windowText(field), std::wstring(12, L'\uE000')) << "the field shows placeholders, never the key";
  EXPECT_TRUE(logged(L"VirusTotal key saved"));
  const auto& refreshes0 = harness->engine.quotaRefreshes;
  EXPECT_NE(std::find(refreshes0.begin(), refreshes0.end(), true), refreshes0.end()) << "the old key's quota is dropped";
  harness->screenshot(L"connectors-key-saved");
  // Saving without typing changes nothing.
  const std::size_t refreshes = harness->engine.quotaRefreshes.size();
  click(720);
  EXPECT_EQ(harness->engine.quotaRefreshes.size(), refreshes);
  // Typed and left unsaved: the page shows the stored state again on return.
  SetWindowTextW(field, L"typed");
  impl().showPage(page::overview);
  impl().showPage(page::connectors);
  EXPECT_EQ(windowText(field), std::wstring(12, L'\uE000'));
  EXPECT_EQ(settings().virusTotalKey, L"0123456789abcdef-key");
  // Typing into the masked field replaces the placeholders; emptying it removes the key.
  SetWindowTextW(field, (std::wstring(12, L'\uE000') + L"x").c_str());
  EXPECT_EQ(windowText(field), L"x");
  SetWindowTextW(field, L"");
  // Saving the emptied field is how a key is removed; it differs from saving the untouched mask,
  // which keeps the key.
  click(720);
  EXPECT_TRUE(settings().virusTotalKey.empty());
  EXPECT_TRUE(logged(L"VirusTotal key removed"));
  EXPECT_EQ(windowText(field), L"");
}

TEST_F(Commands, BotTokenFieldIsMaskedLikeTheKey) {
  settings().botToken = L"123456789:ABCDEF";
  // The token was set in memory, not typed, so the field must be brought in line before it can
  // show the mask.
  impl().syncSettingsControls();
  HWND field = impl().controlWindow(1008);
  EXPECT_EQ(windowText(field), std::wstring(12, L'\uE000'));
  // editedSecretField has no value while the field shows the mask, and gives the text once it has
  // been edited. Callers can thus tell an untouched field from a new token.
  EXPECT_FALSE(impl().editedSecretField(1008).has_value());
  SetWindowTextW(field, L"999:NEW");
  ASSERT_TRUE(impl().editedSecretField(1008).has_value());
  EXPECT_EQ(*impl().editedSecretField(1008), L"999:NEW");
  // Leaving the page drops the unsaved edit: the mask is back and the field counts as untouched
  // again.
  impl().showPage(page::notifications);
  impl().showPage(page::overview);
  EXPECT_EQ(windowText(field), std::wstring(12, L'\uE000'));
  EXPECT_FALSE(impl().editedSecretField(1008).has_value());
}

}  // namespace
}  // namespace corvantis
