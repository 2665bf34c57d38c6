// The window tests of the card pages: one real main window per back end (standalone: the window
// writes settings.ini and the backup folder; connected: every save is handed to the shell as the
// service's request, and the service's backup folder is only read), driven as a person would, with
// what it saved, logged, opened and asked recorded.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "config/secret_text.h"
#include "core/log.h"
#include "core/shell.h"
#include "core/text.h"
#include "host/backup_files.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace pages_test {

inline std::string readBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

inline bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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
    impl().chooser.dialog = [](HWND dialog, const DialogDesign& design) {
      Pages& t = *current;
      t.asked.push_back(design.title);
      t.texts.push_back(design.text);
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
      // The service's notes and deletes: its backup store on the folder the page lists.
      options.callbacks.setBackupNote = [](const std::wstring& name, const std::wstring& note, std::wstring& message) {
        Pages& t = *current;
        t.notedBackups.push_back(name);
        message = Backups::writeNote(t.backupDir(), name, note);
        return message.empty();
      };
      options.callbacks.deleteBackups = [](const std::vector<std::wstring>& names, std::vector<std::wstring>& errors) {
        Pages& t = *current;
        t.deleteRequests.push_back(names);
        std::vector<std::wstring> deleted;
        for (const std::wstring& name : names) {
          std::wstring error = Backups::remove(t.backupDir(), name);
          if (error.empty()) {
            deleted.push_back(name);
          } else {
            errors.push_back(std::move(error));
          }
        }
        return deleted;
      };
      options.callbacks.backupChangesRefusal = [] { return current->backupRefusal; };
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

  // Runs `check` at 100 % and at 150 % (96 and 144 dpi) in a 1000x740 window, the other window
  // hidden so that the X screen shows this one; `at` names the scale and the window for messages.
  void atBothScales(const std::function<void(int dpi, const std::string& at)>& check) {
    const std::unique_ptr<test::ViewHarness>& other = windows[connected() ? 0 : 1];
    if (other) ShowWindow(other->impl().window, SW_HIDE);
    for (const int dpi : {96, 144}) {
      SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
      harness->resize(1000, 740);
      const std::wstring window = suffix();
      check(dpi, std::to_string(dpi) + " dpi" + std::string(window.begin(), window.end()));
    }
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
    harness->resize(1000, 740);
    if (other) ShowWindow(other->impl().window, SW_SHOWNOACTIVATE);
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
  // The backup list's menu: each item's text and whether it is enabled.
  std::vector<std::pair<std::wstring, bool>> menuItems() {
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
    impl().chooser.menu = nullptr;
    return items;
  }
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
  std::vector<std::wstring> notedBackups;                // connected: the notes sent to the service
  std::vector<std::vector<std::wstring>> deleteRequests;  // connected: the deletes sent to the service
  std::wstring backupRefusal;                              // connected: why the service would refuse them
  bool telegramQueued = true;
  int installs = 0;
  std::vector<std::wstring> skipped;
  std::vector<bool> checks;
  std::deque<Answer> answers;
  std::vector<std::wstring> asked;
  std::vector<std::wstring> texts;
  std::uint64_t firstLine = 0;
};

}  // namespace pages_test
}  // namespace corvantis
