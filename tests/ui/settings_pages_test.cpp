// The Backup, Notifications and Connectors pages, the About panel and the update offer as a person
// uses them, in the real window: standalone (the window writes settings.ini and the backup folder)
// and connected (every save is handed to the shell as the service's request; the service's backup
// folder is only read). Checked through the controls, settings.ini, the backup folder, the log,
// what would be opened, and a screenshot per page.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "config/secret_text.h"
#include "core/log.h"
#include "core/shell.h"
#include "core/text.h"
#include "host/backup_files.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

std::string readBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// One request the shell would send for a save: what was asked and the settings it carried.
struct StoreCall {
  bool files;
  bool mayAsk;
  Settings settings;
};

// How a themed dialog is answered: 1 the first button, 2 the second, 0 Escape; `toggle` clicks the
// switch row first.
struct Answer {
  int button = 1;
  bool toggle = false;
};

class Pages : public ::testing::TestWithParam<bool> {
 protected:
  // One window per back end serves every test (a window costs seconds under Wine); each test
  // starts from default settings, an empty backup folder and no pending offer.
  static void TearDownTestSuite() {
    windows[0].reset();
    windows[1].reset();
  }

  void SetUp() override {
    current = this;
    previousStarter = setShellStarter([](const ShellRequest& request) {
      current->started.push_back(request);
      return true;
    });
    std::unique_ptr<test::ViewHarness>& shared = windows[connected() ? 1 : 0];
    if (!shared) shared = makeWindow(connected());
    harness = shared.get();
    resetWindow();
    impl().chooser = {};
    impl().chooser.dialog = [](HWND dialog, const DialogSpec& spec) {
      Pages& t = *current;
      t.asked.push_back(spec.title);
      t.texts.push_back(spec.text);
      const Answer answer = t.answers.empty() ? Answer{} : t.answers.front();
      if (!t.answers.empty()) t.answers.pop_front();
      const DialogState& state = *reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
      auto clickAt = [dialog](const RECT& r) {
        PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      };
      if (answer.toggle) clickAt(state.toggleRect);
      if (answer.button == 0) {
        PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
      } else {
        clickAt(answer.button == 1 ? state.okRect : state.cancelRect);
      }
    };
    std::uint64_t first = 0;
    Log::instance().linesSince(~0ull, first, firstLine);
  }
  void TearDown() override {
    setShellStarter(previousStarter);
    current = nullptr;
  }

  static std::unique_ptr<test::ViewHarness> makeWindow(bool connectedWindow) {
    test::ViewHarness::Options options;
    if (connectedWindow) {
      options.callbacks.storeSettings = [](bool files, bool mayAsk, std::wstring& reason) {
        Pages& t = *current;
        t.stores.push_back({files, mayAsk, t.harness->config().settings});
        if (!t.storeAnswer) reason = L"Wrong password.";
        return t.storeAnswer;
      };
    }
    options.callbacks.settingsChanged = [] { ++current->settingsChangedCalls; };
    options.callbacks.backupNow = [](std::wstring& message) {
      std::wstring name;
      message = Backups::create(current->backupDir(), "{\"backup\":1}", name);
      if (!message.empty()) return false;
      message = L"Backup saved: " + name;
      return true;
    };
    options.callbacks.restore = [](const std::wstring& name, std::wstring& message) {
      current->restored.push_back(name);
      message = L"Restored " + name;
      return true;
    };
    options.callbacks.telegramTest = [] { return current->telegramQueued; };
    options.callbacks.installUpdate = [] { ++current->installs; };
    options.callbacks.skipVersion = [](const std::wstring& version) { current->skipped.push_back(version); };
    options.callbacks.checkForUpdate = [](bool manual) { current->checks.push_back(manual); };
    return std::make_unique<test::ViewHarness>(std::move(options));
  }

  void resetWindow() {
    DeleteFileW(settingsPath().c_str());
    harness->config().resetToDefaults();
    harness->config().load(true);
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((backupDir() + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((backupDir() + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(backupDir().c_str());
    harness->view().setSignInStart(connected(), false, false, false);
    KillTimer(impl().window, 0x3D02);
    impl().pendingOffer.clear();
    impl().setUpdateProgress(0, L"", 0);
    harness->view().setUpdateInfo(UpdateInfo{});
    impl().syncSettingsControls();
    impl().showPage(page::overview);
    harness->settle();
  }

  bool connected() const { return GetParam(); }
  std::wstring suffix() const { return connected() ? L"_connected" : L"_local"; }
  View::Impl& impl() { return harness->impl(); }
  Settings& settings() { return harness->config().settings; }
  // The folder the page lists (the process's data folder follows the window made last).
  std::wstring backupDir() { return impl().currentBackupFolder(); }
  std::wstring settingsPath() { return harness->dataFolder() + L"\\settings.ini"; }
  Settings saved() {
    Config fresh(settingsPath());
    fresh.load(false);
    return fresh.settings;
  }
  void click(int id) {
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  }
  void type(int id, const std::wstring& text) {
    HWND field = impl().controlWindow(id);
    SetFocus(field);
    for (wchar_t ch : text) SendMessageW(field, WM_CHAR, ch, 0);
  }
  // What a person does to empty a masked field: End, then Backspace.
  void backspaceAtEnd(int id) {
    HWND field = impl().controlWindow(id);
    SetFocus(field);
    SendMessageW(field, WM_KEYDOWN, VK_END, 0);
    SendMessageW(field, WM_CHAR, VK_BACK, 0);
  }
  bool enabled(int id) { return IsWindowEnabled(impl().controlWindow(id)) != FALSE; }
  int logged(const std::wstring& text) {
    std::uint64_t first = 0, next = 0;
    int count = 0;
    for (const LogLine& line : Log::instance().linesSince(firstLine, first, next)) {
      count += line.text.find(text) != std::wstring::npos ? 1 : 0;
    }
    return count;
  }
  void selectRows(std::initializer_list<int> rows) {
    HWND list = impl().controlWindow(1006);
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    for (int row : rows) ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
    impl().syncToolbar();
  }
  std::wstring cell(int row, int column) { return impl().backupRowText(row, column); }
  // Stands for what a save reached: settings.ini standalone, the last request when connected.
  Settings stored() {
    if (!connected()) return saved();
    return stores.empty() ? Settings() : stores.back().settings;
  }

  static inline Pages* current = nullptr;
  static inline std::unique_ptr<test::ViewHarness> windows[2];
  test::ViewHarness* harness = nullptr;
  ShellStarter previousStarter;
  std::vector<ShellRequest> started;
  std::vector<StoreCall> stores;
  bool storeAnswer = true;
  int settingsChangedCalls = 0;
  std::vector<std::wstring> restored;
  bool telegramQueued = true;
  int installs = 0;
  std::vector<std::wstring> skipped;
  std::vector<bool> checks;
  std::deque<Answer> answers;
  std::vector<std::wstring> asked;
  std::vector<std::wstring> texts;
  std::uint64_t firstLine = 0;
};

// ---- Saves -----------------------------------------------------------------------------------------

TEST_P(Pages, EverySaveGoesThroughOnePathAndAConnectedWindowNeverWritesTheFile) {
  impl().showPage(page::backup);
  harness->settle();
  click(973);  // automatic backups on
  EXPECT_TRUE(stored().backupEnabled);
  EXPECT_EQ(settingsChangedCalls, 1);
  click(983);  // keep at most 25
  EXPECT_EQ(stored().backupKeepCount, 25);
  // A view choice is stored quietly: never a question.
  impl().showPage(page::files);
  impl().showPage(page::activity);
  if (connected()) {
    EXPECT_FALSE(exists(settingsPath())) << "the service's file is the service's to write";
    ASSERT_GE(stores.size(), 3u);
    EXPECT_TRUE(stores[0].mayAsk);
    EXPECT_FALSE(stores.back().mayAsk) << "a tab switch asks nothing";
    EXPECT_TRUE(stores.back().files) << "and goes as the lighter request";
    // A save the service does not take is reported and the page shows what is in force.
    storeAnswer = false;
    impl().showPage(page::backup);
    click(980);  // keep: off
    EXPECT_EQ(asked.back(), L"Settings not saved");
    EXPECT_NE(texts.back().find(L"Wrong password."), std::wstring::npos);
    EXPECT_EQ(settings().backupKeepCount, 10) << "the stored settings are read back";
  } else {
    EXPECT_TRUE(stores.empty());
    EXPECT_EQ(saved().activityTab, 0);
  }
}

TEST_P(Pages, TheSizeFieldAsksForThePasswordOnlyWhenItLosesTheFocus) {
  if (!connected()) GTEST_SKIP() << "standalone saves never ask";
  harness->view().setSignInStart(true, true, false, true);
  impl().showPage(page::protection);
  click(1067);
  HWND field = impl().controlWindow(1027);
  SetFocus(field);
  SetWindowTextW(field, L"42");
  SendMessageW(impl().window, WM_TIMER, 0x3D01, 0);
  EXPECT_TRUE(stores.empty()) << "no question from a timer";
  SetFocus(impl().controlWindow(1107));
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_TRUE(stores[0].mayAsk);
  EXPECT_EQ(stores[0].settings.sizeLimitValue, 42);
}

// ---- Backup page -----------------------------------------------------------------------------------

TEST_P(Pages, BackupListNotesCopiesAndDeletes) {
  if (!connected()) {
    impl().showPage(page::backup);
    EXPECT_TRUE(exists(backupDir() + L"\\corvantis-backup-factory.json")) << "the store lays down the baseline";
  } else {
    ASSERT_TRUE(CreateDirectoryW(backupDir().c_str(), nullptr));
    ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-factory.json", "{}"));
  }
  ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-2026-01-02_0304.json", "{\"one\":1}"));
  ASSERT_TRUE(writeBytes(backupDir() + L"\\backup-notes.tsv", "corvantis-backup-2026-01-02_0304.json\tfirst\r\n"));
  impl().showPage(page::backup);
  harness->settle();
  ASSERT_EQ(impl().backupRows.size(), 2u);
  EXPECT_EQ(cell(0, 0), L"Fresh start");
  EXPECT_EQ(cell(0, 3), L"Pinned \u00B7 resets every setting and deletes every rule");
  EXPECT_EQ(cell(1, 1), L"corvantis-backup-2026-01-02_0304.json");
  EXPECT_EQ(cell(1, 2), L"9 B");
  EXPECT_EQ(cell(1, 3), L"first");
  EXPECT_EQ(impl().backupSummaryText(), L"1 backup \u00B7 9 B");
  EXPECT_EQ(impl().findControl(971)->detail, L"1");

  // Selection decides what is offered.
  selectRows({0, 1});
  EXPECT_FALSE(enabled(1004)) << "the baseline cannot be deleted";
  EXPECT_FALSE(enabled(1002));
  selectRows({1});
  EXPECT_TRUE(enabled(1002));
  EXPECT_EQ(enabled(1004), !connected()) << "a connected window does not delete in the service's folder";

  // Save a copy: through the atomic writer, over what was there.
  const std::wstring copy = harness->dataFolder() + L"\\copy.json";
  ASSERT_TRUE(writeBytes(copy, "old"));
  impl().chooser.saveFile = [&](const std::wstring& name) {
    EXPECT_EQ(name, L"corvantis-backup-2026-01-02_0304.json");
    return copy;
  };
  click(1003);
  EXPECT_EQ(readBytes(copy), "{\"one\":1}");
  EXPECT_EQ(logged(L"Backup corvantis-backup-2026-01-02_0304.json copied to " + copy), 1);

  // Open folder shows the folder in Explorer, never "open" on a path.
  click(1005);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].verb, L"explore");
  EXPECT_TRUE(equalsNoCase(started[0].file, backupDir()) || started[0].file.find(L"backups") != std::wstring::npos)
      << toUtf8(started[0].file);

  const test::Screenshot shot = harness->screenshot(L"backup_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);

  if (connected()) {
    // The menu offers no note and no delete; F2 opens no editor.
    std::vector<std::pair<std::wstring, bool>> items;
    impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
      for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[128] = {};
        if (GetMenuStringW(menu, i, text, 128, MF_BYPOSITION) == 0) continue;
        items.emplace_back(text, (GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) == 0);
      }
      return 0;
    };
    impl().backupMenu(POINT{10, 10});
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[2], std::make_pair(std::wstring(L"Edit note\tF2"), false));
    EXPECT_EQ(items[3], std::make_pair(std::wstring(L"Delete\tDel"), false));
    impl().beginNoteEdit(1);
    EXPECT_EQ(impl().backupNoteEditor, nullptr);
    return;
  }

  // A note typed in place: Enter saves it, tabs become spaces.
  impl().beginNoteEdit(1);
  HWND editor = impl().backupNoteEditor;
  ASSERT_NE(editor, nullptr);
  SetWindowTextW(editor, L"  before\tthe update  ");
  SendMessageW(editor, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(impl().backupNoteEditor, nullptr);
  EXPECT_EQ(readBytes(backupDir() + L"\\backup-notes.tsv"),
            "corvantis-backup-2026-01-02_0304.json\tbefore the update\r\n");
  EXPECT_EQ(cell(1, 3), L"before the update");
  // Escape leaves the file alone.
  impl().beginNoteEdit(1);
  SetWindowTextW(impl().backupNoteEditor, L"discarded");
  SendMessageW(impl().backupNoteEditor, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(cell(1, 3), L"before the update");

  // Delete asks, deletes, logs and drops the note.
  selectRows({1});
  answers = {Answer{1}};
  click(1004);
  EXPECT_EQ(asked.back(), L"Delete this backup?");
  EXPECT_EQ(texts.back(), L"corvantis-backup-2026-01-02_0304.json will be deleted from the backup folder.");
  EXPECT_FALSE(exists(backupDir() + L"\\corvantis-backup-2026-01-02_0304.json"));
  EXPECT_EQ(logged(L"Deleted 1 backup"), 1);
  ASSERT_EQ(impl().backupRows.size(), 1u);
  EXPECT_EQ(impl().backupSummaryText(), L"0 backups");
}

TEST_P(Pages, BackUpNowAndRestoreGoToTheShell) {
  impl().showPage(page::backup);
  harness->settle();
  click(1001);
  EXPECT_EQ(logged(L"Backup saved: corvantis-backup-"), 1);
  ASSERT_EQ(impl().backupRows.size(), connected() ? 1u : 2u);
  const int row = connected() ? 0 : 1;
  selectRows({row});
  answers = {Answer{2}};
  click(1002);
  EXPECT_EQ(asked.back(), L"Restore this backup?");
  EXPECT_TRUE(restored.empty()) << "refused";
  answers = {Answer{1}};
  click(1002);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0], impl().backupRows[row].file);
  if (!connected()) {
    selectRows({0});
    answers = {Answer{1}};
    click(1002);
    EXPECT_EQ(asked.back(), L"Fresh start?");
    EXPECT_EQ(restored.back(), L"corvantis-backup-factory.json");
  }
}

TEST_P(Pages, ChoosingTheBackupFolderSavesAndLogsOnlyWhenTaken) {
  impl().showPage(page::backup);
  const std::wstring folder = harness->dataFolder() + L"\\elsewhere";
  impl().chooser.folder = [&](const std::wstring& title) {
    EXPECT_EQ(title, L"Folder for Corvantis backups");
    return folder;
  };
  storeAnswer = false;
  if (connected()) {
    click(999);
    EXPECT_EQ(logged(L"Backups are saved in "), 0) << "not in force, not logged";
    storeAnswer = true;
  }
  click(999);
  EXPECT_EQ(stored().backupFolder, folder);
  EXPECT_EQ(logged(L"Backups are saved in " + folder), 1);
  EXPECT_TRUE(enabled(1000));
  click(1000);
  EXPECT_TRUE(stored().backupFolder.empty());
  EXPECT_EQ(logged(L"Backups are saved in the default folder again"), 1);
}

// ---- Telegram ----------------------------------------------------------------------------------------

TEST_P(Pages, TelegramTokenIsTypedCheckedAndNeverShown) {
  impl().showPage(page::notifications);
  harness->settle();
  // A refused token saves nothing, not even the chat.
  type(1008, L"12345:bad token");
  type(1009, L"777");
  click(1010);
  EXPECT_EQ(asked.back(), L"Check the bot token");
  EXPECT_TRUE(stored().chatId.empty());
  // First setup: the switch turns on by itself.
  SetFocus(impl().controlWindow(1008));
  SendMessageW(impl().controlWindow(1008), EM_SETSEL, 0, -1);
  SendMessageW(impl().controlWindow(1008), WM_CHAR, VK_BACK, 0);
  type(1008, L"  123456:AAbb-_9  ");
  click(1010);
  EXPECT_EQ(stored().botToken, L"123456:AAbb-_9");
  EXPECT_EQ(stored().chatId, L"777");
  EXPECT_TRUE(stored().telegramEnabled);
  EXPECT_EQ(logged(L"Telegram settings saved"), 1);
  EXPECT_GE(settingsChangedCalls, 1);
  // The field shows only the mask.
  EXPECT_EQ(windowText(impl().controlWindow(1008)), std::wstring(12, L'\uE000'));
  if (!connected()) {
    EXPECT_EQ(readBytes(settingsPath()).find("123456:AAbb"), std::string::npos) << "stored protected";
  }
  // Send test.
  click(1011);
  EXPECT_EQ(logged(L"Telegram test message queued"), 1);
  telegramQueued = false;
  click(1011);
  EXPECT_EQ(asked.back(), L"Telegram is not set up");
  const test::Screenshot shot = harness->screenshot(L"notifications_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Emptied and saved: the bot is removed, the switch stays.
  backspaceAtEnd(1008);
  EXPECT_TRUE(windowText(impl().controlWindow(1008)).empty());
  click(1010);
  EXPECT_TRUE(stored().botToken.empty());
  EXPECT_TRUE(stored().telegramEnabled);
  EXPECT_EQ(logged(L"Telegram bot removed"), 1);
  EXPECT_EQ(impl().telegramStatusText().first, L"Not set up: save a bot token and a chat ID.");
}

TEST_P(Pages, AConnectedWindowsTokenMarkIsKeptAndNeverChecked) {
  if (!connected()) GTEST_SKIP() << "a standalone window holds the token itself";
  settings().botToken = kSecretHeldMark;
  settings().chatId = L"1";
  impl().syncSettingsControls();
  impl().showPage(page::notifications);
  click(1010);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), L"Check the bot token") == asked.end());
  ASSERT_FALSE(stores.empty());
  EXPECT_EQ(stores.back().settings.botToken, kSecretHeldMark) << "the service keeps its own";
}

// ---- VirusTotal key -------------------------------------------------------------------------------------

TEST_P(Pages, VirusTotalKeyTravelsOnlyAsTyped) {
  impl().showPage(page::connectors);
  harness->settle();
  click(720);
  EXPECT_EQ(logged(L"VirusTotal key"), 0) << "nothing typed, nothing saved";
  type(719, L"  abc123  ");
  click(720);
  EXPECT_EQ(stored().virusTotalKey, L"abc123");
  EXPECT_EQ(logged(L"VirusTotal key saved"), 1);
  EXPECT_EQ(windowText(impl().controlWindow(719)), std::wstring(12, L'\uE000'));
  // The first key typed replaces the whole mask.
  type(719, L"x");
  EXPECT_EQ(windowText(impl().controlWindow(719)), L"x");
  // Leaving the page discards the typing.
  SetFocus(impl().controlWindow(100));
  click(100);
  impl().showPage(page::connectors);
  EXPECT_EQ(windowText(impl().controlWindow(719)), std::wstring(12, L'\uE000'));
  const test::Screenshot shot = harness->screenshot(L"connectors_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Backspace in the mask and save: removed.
  backspaceAtEnd(719);
  click(720);
  EXPECT_TRUE(stored().virusTotalKey.empty());
  EXPECT_EQ(logged(L"VirusTotal key removed"), 1);
}

// ---- About and the update offer -------------------------------------------------------------------------

TEST_P(Pages, AboutPanelShowsTheStateAndAsksTheWindow) {
  impl().showPage(page::about);
  harness->settle();
  AboutPanel& panel = *impl().aboutPanel;
  ASSERT_NE(panel.window, nullptr);
  EXPECT_TRUE(IsWindowVisible(panel.window));
  HWND button = panel.children[300];
  EXPECT_EQ(windowText(button), L"Turn on in Settings") << "checks are off until asked";
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_EQ(impl().page, page::settings);
  settings().updateCheck = 1;
  impl().syncSettingsControls();
  impl().showPage(page::about);
  EXPECT_EQ(windowText(button), L"Check for updates");
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_EQ(checks, std::vector<bool>{false});
  // Found, not installed under Program Files: the setup is downloaded from the download page only.
  impl().setUpdateProgress(2, L"2.2.0", 0);
  UpdateInfo info;
  info.link = L"https://evil.example/setup.exe";
  harness->view().setUpdateInfo(info);
  EXPECT_EQ(windowText(button), L"Download setup");
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_TRUE(started.empty());
  info.link = std::wstring(kDownloadPage) + L"2.2.0";
  harness->view().setUpdateInfo(info);
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].file, info.link);
  // Downloading: the bar and a disabled button.
  impl().setUpdateProgress(3, L"", 150);
  EXPECT_EQ(impl().updateVersion, L"2.2.0") << "a step without a version keeps it";
  EXPECT_EQ(windowText(button), L"Downloading\u2026");
  EXPECT_FALSE(IsWindowEnabled(button));
  // The licence text is the program's resource.
  const std::wstring licence = windowText(panel.licenceBox);
  EXPECT_NE(licence.find(L"Permission is hereby granted"), std::wstring::npos);
  harness->settle();
  const test::Screenshot shot = harness->screenshot(L"about_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
}

TEST_P(Pages, UpdateOfferWaitsForAnOpenDialogAndSkipsWhenAsked) {
  settings().updateCheck = 1;
  update::Release release;
  release.version = "2.3.0";
  // Escape with the switch on skips the version.
  answers = {Answer{0, true}};
  impl().offerUpdate(release);
  EXPECT_EQ(asked.back(), L"Update available");
  EXPECT_EQ(skipped, std::vector<std::wstring>{L"2.3.0"});
  EXPECT_EQ(installs, 0);
  // "Update now" with the switch on installs and does not skip.
  answers = {Answer{1, true}};
  impl().offerUpdate(release);
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(skipped.size(), 1u);
  // While another dialog is open the offer waits; two offers show one question, for the later one.
  asked.clear();
  impl().chooser.dialog = [this, release](HWND dialog, const DialogSpec& spec) {
    asked.push_back(spec.title);
    if (spec.title == L"Outer") {
      update::Release later = release;
      impl().offerUpdate(release);
      later.version = "2.4.0";
      impl().offerUpdate(later);
      SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);  // still open: nothing
    }
    PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
  };
  impl().showMessage(L"Outer", L"text", L"Close", L"", false, 14);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Outer"});
  EXPECT_EQ(impl().pendingOffer, "2.4.0");
  SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"Outer", L"Update available"}));
  EXPECT_TRUE(impl().pendingOffer.empty());
  // Checks switched off meanwhile: a waiting offer is dropped.
  impl().pendingOffer = "2.5.0";
  settings().updateCheck = 2;
  SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);
  EXPECT_EQ(asked.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Pages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Connected") : std::string("Standalone");
                         });

// ---- What the About panel shows -------------------------------------------------------------------------

TEST(AboutTexts, ButtonAndStatusFollowTheState) {
  struct Case {
    int state;
    bool installed, elevated, checksOff, failed, upToDate;
    const wchar_t* link;
    const wchar_t* checkTime;
    const wchar_t* label;
    bool enabled;
    const wchar_t* status;
  };
  const Case cases[] = {
      {1, false, false, false, false, false, L"", L"", L"Checking\u2026", false,
       L"Checking olmarix.com for a newer version\u2026"},
      {2, true, true, false, false, false, L"", L"", L"Update now", true, L"Version 3.0.0 is available (you have 2.1.128)."},
      {2, true, false, false, false, false, L"", L"", L"Update now", false,
       L"Version 3.0.0 is available. Run Corvantis as administrator to install it."},
      {2, false, true, false, false, false, L"", L"", L"Download setup", false,
       L"Version 3.0.0 is available. Install Corvantis with its setup to get updates."},
      {4, true, true, false, false, false, L"", L"", L"Installing\u2026", false,
       L"Installing version 3.0.0. Corvantis closes and starts again by itself."},
      {0, false, false, true, true, false, L"", L"", L"Turn on in Settings", true,
       L"Update checks are off: Corvantis never contacts the update server. Turn them on in Settings \u203A General."},
      {0, false, false, false, true, false, L"", L"", L"Try again", true, L"msg"},
      {0, false, false, false, false, true, L"", L"2026-01-02 03:04", L"Check for updates", true, L"msg"},
      {0, false, false, false, false, false, L"", L"", L"Check for updates", true, L"Not checked yet."},
  };
  for (const Case& c : cases) {
    PanelUpdateState s;
    s.update.state = c.state;
    s.update.version = L"3.0.0";
    s.update.message = L"msg";
    s.update.failed = c.failed;
    s.update.upToDate = c.upToDate;
    s.update.link = c.link;
    s.update.checkTime = c.checkTime;
    s.installedInProgramFiles = c.installed;
    s.elevated = c.elevated;
    s.checksOff = c.checksOff;
    SCOPED_TRACE(toUtf8(c.label));
    EXPECT_EQ(updateButtonText(s).label, c.label);
    EXPECT_EQ(updateButtonText(s).enabled, c.enabled);
    EXPECT_EQ(updateStatusText(s, L"2.1.128").text, c.status);
  }
  PanelUpdateState downloading;
  downloading.update.state = 3;
  downloading.update.version = L"3.0.0";
  downloading.update.percent = -3;
  EXPECT_EQ(updateStatusText(downloading, L"").text, L"Downloading version 3.0.0\u2026  0%");
}

TEST(AboutTexts, DatesChecksLinksAndTheLicence) {
  EXPECT_EQ(formatBuildDate(L"2026-12-13"), L"13 Dec 2026");
  EXPECT_EQ(formatBuildDate(L"2026-01-05"), L"5 Jan 2026");
  for (const wchar_t* odd : {L"2026-13-01", L"2026-00-10", L"2026-1-1", L"2026-02-32", L"abcd-ef-gh"}) {
    EXPECT_EQ(formatBuildDate(odd), odd);
  }
  EXPECT_EQ(checkedText(L""), L"");
  EXPECT_EQ(checkedText(L"2026-01-02 03:04"), L"Checked 03:04");
  EXPECT_EQ(checkedText(L"yesterday"), L"Checked yesterday");
  EXPECT_TRUE(isAllowedLink(kMakerSite));
  EXPECT_TRUE(isAllowedLink(std::wstring(L"mailto:") + kSupportAddress));
  EXPECT_TRUE(isAllowedLink(std::wstring(kDownloadPage) + L"x.exe"));
  for (const wchar_t* refused : {L"https://olmarix.com/downloads/", L"https://olmarix.com.evil/", L"file:///C:/x.exe",
                                 L"C:\\Windows\\notepad.exe"}) {
    EXPECT_FALSE(isAllowedLink(refused)) << toUtf8(refused);
  }
  EXPECT_EQ(reflowLicence("Title\r\n\r\nA wrapped\nparagraph  \n\n\n\nNext\n"),
            L"Title\r\n\r\nA wrapped paragraph  \r\n\r\nNext\r\n\r\n");
  EXPECT_NE(licenceBoxText(L"2026").find(L"Corvantis \u00A9 2026 Olmarix."), std::wstring::npos);
  EXPECT_NE(licenceBoxText(L"2026").find(L"The MIT License"), std::wstring::npos) << "linked into this program";
}

}  // namespace
}  // namespace corvantis
