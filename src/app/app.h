// The window-side application controller: one per window process. It owns the window's objects
// (the engine host when standalone; the service link and its remote engine, files, log, own
// configuration and rule store when connected; and the View), answers the View's callbacks, runs
// work other threads post on the UI thread, carries the service's events there, keeps the
// watchdog's switches as the service reports them, and handles the main window's own messages,
// timers and tray icon.
//
// Threads: everything runs on the UI thread except `post` (any thread), and `onServiceMessage`
// with the link-lost callback (the link's reader thread). `jobMutex` guards `jobs`, `eventMutex`
// the event gate, `queueMutex` the event queue; no lock is held while another is taken, and no job
// or event runs under one.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_engine.h"
#include "app/remote_files.h"
#include "app/remote_log.h"
#include "app/service_link.h"
#include "config/config.h"
#include "config/rule_store.h"
#include "host/host.h"
#include "service/proto_records.h"
#include "ui/view.h"

namespace corvantis {

// The main window's private messages and timers.
inline constexpr UINT kRefreshMessage = WM_APP + 1;
inline constexpr UINT kTrayMessage = WM_APP + 3;
inline constexpr UINT kUpdateQuestionMessage = WM_APP + 10;
inline constexpr UINT kPostedJobsMessage = WM_APP + 11;
inline constexpr UINT kServiceEventsMessage = WM_APP + 12;
inline constexpr UINT kLinkLostMessage = WM_APP + 13;
inline constexpr UINT kOpenWindowMessage = WM_APP + 14;
inline constexpr UINT_PTR kSecondTimer = 1;
inline constexpr UINT_PTR kRefreshTimer = 4;
inline constexpr UINT_PTR kReconnectTimer = 5;

inline constexpr wchar_t kMainWindowClass[] = L"Corvantis.Main";

// Overwrites every character of the text with zeros and empties it.
void wipeText(std::wstring& text);

// The watchdog password's checker: sends one request with the password; its reason on refusal.
using PasswordChecker = std::function<bool(const std::wstring& password, std::wstring& reason)>;

class App {
 public:
  using Event = std::pair<std::uint32_t, proto::Bytes>;

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  HWND hwnd = nullptr;
  std::mutex eventMutex;
  std::vector<Event> heldEvents;  // before the gate opened
  bool eventsOpen = false;
  bool lostWhileClosed = false;
  std::mutex jobMutex;
  std::deque<std::function<void()>> jobs;
  std::mutex queueMutex;
  std::deque<Event> eventQueue;
  std::atomic<bool> lostPosted{false};
  bool refusalShown = false;
  std::unique_ptr<Host> host;              // standalone
  std::unique_ptr<ServiceLink> link;       // connected
  std::unique_ptr<RemoteEngine> engine;    // connected
  std::unique_ptr<RemoteFiles> files;      // connected
  std::unique_ptr<RemoteLog> remoteLog;    // connected
  std::unique_ptr<Config> config;          // connected: the window's own configuration
  std::unique_ptr<RuleStore> rules;        // connected: the window's own rule store
  std::unique_ptr<View> view;
  NOTIFYICONDATAW trayData{};
  UINT taskbarCreatedMessage = 0;
  UINT trayIcon = 0;
  bool trayUnreachable = false;
  bool quitting = false;
  bool closeForRestart = false;
  bool watchdogOn = false;
  bool passwordSet = false;
  bool menuProtected = false;
  bool windowProtected = false;
  bool windowUnlocked = false;
  std::wstring windowPassword;
  std::wstring lastPassword;
  bool promptOpen = false;
  std::vector<std::function<void()>> waitingActions;
  bool reconnecting = false;
  bool settingsUnsent = false;
  bool filesSettingsUnsent = false;
  std::uint64_t lastSync = 0;
  int signInState = -1;
  bool askingUpdateChecks = false;
  std::wstring offeredVersion;
  bool forNow = false;
  bool relaunchAtExit = false;
  bool relaunchToTray = false;
  bool updateQuestionDeferred = false;
  bool showMaximized = false;
  bool reconnectOffered = false;
  bool relaunchForNow = false;

  // What tests replace: the clock, the tray menu's choice, the shell's icon calls.
  std::function<std::uint64_t()> tickCount;               // empty: GetTickCount64
  std::function<UINT(HMENU menu, POINT at)> menuChooser;  // empty: TrackPopupMenu
  std::function<BOOL(DWORD message, NOTIFYICONDATAW& data)> notifyIcon;  // empty: Shell_NotifyIconW

  // --- Arrangement ---
  bool connected() const { return link != nullptr; }
  Config& configuration();
  RuleStore& ruleStore();
  EngineApi& engineApi();
  FilesApi& filesApi();
  // The window password while the window is unlocked under its switch, else the one last entered.
  std::wstring currentPassword() const;
  std::uint64_t now() const;

  // --- Controller (app.cpp) ---
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Fills the View's callbacks and makes the View (replacing an earlier one).
  void wire();
  ViewCallbacks callbacks();
  void post(std::function<void()> job);
  void drainPosted();
  void requestRefresh();
  void refresh();
  void applyServiceState(const proto::Welcome& welcome);
  void applyWindowProtection();
  void releaseHeldEvents();
  void showError(const std::wstring& text);
  void saveWindowPlacement();
  // The Host's event sink (standalone).
  void onHostEvent(const HostEvent& event);
  // The link's lost callback (reader thread).
  void onLinkLost();
  // The remote engine's refusal display (any thread).
  void showRefusal(const std::wstring& reason);
  void actionRefused(const std::wstring& reason);
  void onSecondTimer();
  bool windowVisible() const;
  std::uint64_t autorunCardsSeen() const;
  void setAutorunCardsSeen(std::uint64_t seen) const;

  // --- Tray (app_tray.cpp) ---
  void updateTray(bool add);
  void showTrayMenu();
  void toggleTrayOption(int row);
  void carryOutTrayCommand(UINT command);

  // --- Settings, backups, updates, Telegram and start at sign-in (app_callbacks.cpp) ---
  bool applySettingsChange(std::uint32_t kind);
  // The View's one save path when connected: request 17 (18 with `files`) carrying the working
  // settings, with the watchdog password when the service wants it (asked for when `mayAsk`).
  bool storeSettings(bool files, bool mayAsk, std::wstring& reason);
  // Whether the service would want the watchdog password for the working settings now.
  bool settingsNeedPassword();
  // The settings text the service writes its own file from.
  std::wstring settingsText();
  bool makeBackup(std::wstring& message);
  bool restoreBackup(const std::wstring& name, std::wstring& message);
  bool setBackupNote(const std::wstring& name, const std::wstring& note, std::wstring& message);
  std::vector<std::wstring> deleteBackups(const std::vector<std::wstring>& names, std::vector<std::wstring>& errors);
  // Why the service would not take notes and deletes from this window; empty when it would.
  std::wstring backupChangesRefusal() const;
  bool telegramTest();
  telegram::Notifier::Status telegramStatus();
  void skipVersion(const std::wstring& version);
  void offerUpdate(const proto::UpdateOffer& offer);
  void offerUpdateChecks();
  void rereadSettings();
  void updateSignInStatus();
  void settingsChanged();
  void filesSettingsChanged();
  void checkForUpdate(bool manual);
  void installUpdate();
  void restartElevated();
  void startMonitoring();

  // --- Connection (app_connection.cpp) ---
  bool connect(std::uint32_t timeoutMs, proto::Welcome& welcome, std::wstring& reason);
  void onServiceMessage(std::uint32_t kind, proto::Bytes payload);
  void queueEvent(std::uint32_t kind, proto::Bytes payload);
  void drainEvents();
  void onServiceEvent(std::uint32_t kind, const proto::Bytes& payload);
  void onConnectionLost();
  void reconnect();
  bool syncFromService();
  void offerStatusUpdate(const proto::Welcome& welcome);
  void moveDataToServiceFolder();
  void forgetUnlock();

  // --- Password-guarded actions (app_guarded.cpp) ---
  bool windowLocked() const;
  bool menuGuarded() const;
  bool passwordGate(bool needPassword, const std::wstring& title, const std::wstring& text,
                    const std::wstring& button, bool warn, const PasswordChecker& checker);
  std::optional<std::wstring> askPassword(const std::wstring& title, const std::wstring& text,
                                          const std::wstring& button, bool warn, const PasswordChecker& checker);
  void promptClosed();
  PasswordChecker checkFor(std::uint8_t unlock);
  PasswordChecker checkerOf(proto::Bytes requestWithoutPassword);
  // A clear of the service's records (given without its password), sent as the service guards it
  // under the window switch: with the password the window holds, else without one, and asked for
  // when the service wants it. True when the service cleared; false with its refusal, which is
  // shown unless it is the missing password. Request 16 from the Files page, request 15 from the
  // Logs page.
  bool sendGuardedClear(const proto::Bytes& request, const std::wstring& title, const std::wstring& records,
                        std::wstring& reason);
  bool sendFilesClear(const proto::Bytes& request, std::wstring& reason);
  bool sendLogClear(const proto::Bytes& request, std::wstring& reason);
  void authorize(std::function<void()> action);
  void applyCardAnswers();
  bool recordWatchdogPassword(const std::wstring& title, const std::wstring& text, const std::wstring& button,
                              std::wstring& password);
  void quit(bool force);
  bool openWindow();
  void showOpened();
  void setPaused(bool pause);
  void stopMonitoring();
  bool setTraining(bool on);
  bool setWatchdog(bool on);
  bool setProtection(bool window, bool on);
  void setServiceInstalled(bool install);
  bool changeProtection(bool skip);
  void ignoreByWatchdog(const std::wstring& what);
  bool watchdogHoldsSession(LPARAM lParam) const;

 private:
  std::uint64_t lastIgnoredLine_ = 0;
  bool ignoredLineWritten_ = false;
};

// 780 x 650 at 96 dpi scaled to the dpi; each side cut to a work area of positive size.
SIZE defaultWindowSize(UINT dpi, const RECT& workArea);
// A user's known folders and the temporary folder, for the service's list of risky folders.
std::vector<std::wstring> userFolders();
// A version as 8-bit text, each character above 127 made "?".
std::string asciiVersion(const std::wstring& version);
// " (password)" after the text when guarded.
std::wstring markPassword(bool guarded, const std::wstring& text);

}  // namespace corvantis
