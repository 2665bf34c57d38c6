// The main window's contents as the application shell sees them: one facade, `View`, whose
// operations forward into its private state (`View::Impl`), and the bundle of callbacks through
// which the window reaches back into the shell. The window never learns whether its engine runs
// in this process or in the service: it is given an `EngineApi` and a `FilesApi` either way.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/protection_mode.h"
#include "config/rules_file.h"
#include "net/telegram_notifier.h"
#include "net/update_check.h"

namespace corvantis {

class Config;
class RuleStore;
class EngineApi;
class FilesApi;
struct ProcessRow;
struct AutorunRow;

// Long rule jobs of a connected window: they run on a worker thread over a pipe connection of
// their own. A standalone window gets an empty job and changes its rule store directly.
struct RuleJob {
  // Adds the paths to one list; answers the number added, or -1 when a request failed (with a
  // reason when one is known). `added` gets one flag per path.
  std::function<int(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>& added,
                    std::wstring& reason, std::stop_token stop)>
      addMany;
  // Adds one path: 1 added, 0 the service did not add it, -1 the request failed.
  std::function<int(ListKind kind, const std::wstring& path, const std::wstring& note, std::wstring& reason,
                    std::stop_token stop)>
      add;
};

// The 23 slots through which the window calls the shell, in slot order. Any slot may be empty; the
// window tests a slot before it calls it.
struct ViewCallbacks {
  std::function<void()> startMonitoring;                                            // 0
  std::function<void()> stopMonitoring;                                             // 1
  std::function<void(bool paused)> setPaused;                                       // 2
  std::function<void()> settingsChanged;                                            // 3
  std::function<void()> restartElevated;                                            // 4
  std::function<void()> filesSettingsChanged;                                       // 5
  std::function<void()> quit;                                                       // 6
  std::function<void(bool manual)> checkForUpdate;                                  // 7
  std::function<void()> installUpdate;                                              // 8
  std::function<void(const std::wstring& version)> skipVersion;                     // 9
  std::function<bool(std::wstring& message)> backupNow;                             // 10
  std::function<bool(const std::wstring& name, std::wstring& message)> restore;     // 11
  std::function<bool()> telegramTest;                                               // 12
  std::function<telegram::Notifier::Status()> telegramStatus;                       // 13
  std::function<bool(bool on)> setWatchdog;                                         // 14
  std::function<bool(bool window, bool on)> setProtection;                          // 15
  std::function<bool(bool on)> setTraining;                                         // 16
  std::function<void(std::function<void()> action)> authorize;                      // 17
  std::function<std::uint64_t()> autorunCardsSeen;                                  // 18
  std::function<void(std::uint64_t seen)> setAutorunCardsSeen;                     // 19
  std::function<void(bool install)> setServiceInstalled;                            // 20: true installs
  std::function<RuleJob()> ruleJob;                                                 // 21
  // 22, connected only: the service writes its own settings.ini, so the window hands it the working
  // settings (the file monitor's lighter request when `files`), asking for the watchdog password
  // when the service wants it and `mayAsk` allows a question. False with the reason when the
  // service did not take them. Empty: the window writes settings.ini itself.
  std::function<bool(bool files, bool mayAsk, std::wstring& reason)> storeSettings;
  // 23, 24: a note on a backup and the deleting of backups through the backup store's owner (the
  // service when connected); false with the reason, the names deleted with the reasons of the others.
  // Empty: the page writes the folder itself (a connected window then leaves them off).
  std::function<bool(const std::wstring& name, const std::wstring& note, std::wstring& message)> setBackupNote;
  std::function<std::vector<std::wstring>(const std::vector<std::wstring>& names, std::vector<std::wstring>& errors)>
      deleteBackups;
  // 25: why notes and deletes would be refused to this window; empty when they would not.
  std::function<std::wstring()> backupChangesRefusal;
};

// What the About panel shows of the last update check besides its phase: the host's
// UpdateState::message, checkTime and link with its failed and up-to-date flags.
struct UpdateInfo {
  std::wstring message;
  std::wstring checkTime;
  std::wstring link;
  bool failed = false;
  bool upToDate = false;
};

class View {
 public:
  struct Impl;

  // Builds the window's state over these objects; called once by the shell after the main window
  // exists. The references must outlive the View.
  static std::unique_ptr<View> make(HWND window, Config& config, RuleStore& rules, EngineApi& engine,
                                    FilesApi& files, ViewCallbacks callbacks);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  void create();  // creates every control
  // Every message the shell does not handle itself; true when handled (then `result` is the answer).
  bool handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void layout();  // on WM_SIZE
  void refresh();  // after the settings changed
  void refreshFromEngine();
  void showPendingCards();
  void raiseSuspendAlert(const ProcessRow& row);
  void raiseAutorunAlert(const AutorunRow& row);

  void showMessage(const std::wstring& title, const std::wstring& text, bool warn);
  bool confirm(const std::wstring& title, const std::wstring& text, const std::wstring& okText, bool warn);
  // The typed password, or nothing when the prompt was cancelled. `confirmTwice` asks for it twice.
  std::optional<std::wstring> promptPassword(const std::wstring& title, const std::wstring& text,
                                             const std::wstring& okText, bool confirmTwice, bool danger,
                                             const std::wstring& errorText);
  bool askUpdateChecks();

  void offerUpdate(const update::Release& release);
  void setUpdateProgress(std::int32_t state, const std::wstring& version, std::int32_t percent);
  void setUpdateInfo(const UpdateInfo& info);
  void setInstallState(bool installedUnderProgramFiles, bool elevated);
  void setSignInStart(bool connected, bool watchdogOn, bool menuPassword, bool windowPassword);
  void setServiceReachable(bool reachable);
  void setServiceRefused(bool refused);
  void onBackupsChanged();
  void repaintNotifications();
  bool isOnFilesPage() const;
  bool saveSettings();
  void switchProtectionMode(ProtectionMode mode);
  void setMenuGlyph(HMENU menu, UINT item, int iconId);

  Impl& impl() { return *impl_; }

 private:
  explicit View(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis
