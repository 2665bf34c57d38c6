/*
 * Runs the Corvantis window: it receives the window messages, keeps the View up to date and passes
 * the user's actions on. It works either with an engine of its own in `host` or as the connected
 * window of the service, and many branches turn on that difference. Jobs and events are queued
 * under a lock and announced by a posted message, and the window procedure then handles them on
 * the window's thread. The one-second timer empties the same queues again, so a lost message only
 * delays the work. In connected mode the watchdog and password flags decide whether the window may
 * close, show itself or stay unlocked.
 */
#include "app/app.h"

#include <algorithm>
#include <utility>

#include "app/admin_commands.h"
#include "app/remote_rules.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "service/machine_switches.h"
#include "service/password_lockout.h"
#include "service/service_install.h"

namespace corvantis {

namespace {

constexpr UINT kSecondMs = 1000;
constexpr std::uint64_t kRefreshThrottleMs = 150;
constexpr wchar_t kUserKey[] = L"Software\\Corvantis";
constexpr wchar_t kCardsSeenValue[] = L"AutorunCardsSeen";

UpdateInfo updateInfoOf(const UpdateState& state) {
  return UpdateInfo{state.message, state.checkTime, state.link, state.failed, state.upToDate};
}

}  // namespace

void wipeText(std::wstring& text) { wipeString(text); }

// The size is 780 by 650 at 96 dpi and grows with the dpi: 144 dpi gives 1170 by 975, and a work
// area 900 high cuts that to 1170 by 900. An empty work area, as left by a failed monitor query,
// sets no limit. WM_GETMINMAXINFO uses the same result as the smallest size.
SIZE defaultWindowSize(UINT dpi, const RECT& workArea) {
  SIZE size{MulDiv(780, static_cast<int>(dpi), 96), MulDiv(650, static_cast<int>(dpi), 96)};
  const LONG width = workArea.right - workArea.left;
  const LONG height = workArea.bottom - workArea.top;
  if (width > 0 && height > 0) {
    size.cx = std::min(size.cx, width);
    size.cy = std::min(size.cy, height);
  }
  return size;
}

App::App() { taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated"); }

// Overwrites both kept passwords before their memory is given back.
App::~App() {
  wipeText(windowPassword);
  wipeText(lastPassword);
}

// These four return the host's objects when there is a host and the window's own otherwise. One of
// the two must exist before a call, because neither pointer is tested.
Config& App::configuration() { return host ? host->config : *config; }
RuleStore& App::ruleStore() { return host ? host->rules : *rules; }
EngineApi& App::engineApi() { return host ? static_cast<EngineApi&>(*host->engine) : *engine; }
FilesApi& App::filesApi() { return host ? static_cast<FilesApi&>(*host->files) : *files; }

std::wstring App::currentPassword() const {
  // The password given to open the window counts only while all four conditions hold; otherwise
  // the last one entered is used.
  if (link && watchdogOn && windowProtected && windowUnlocked) return windowPassword;
  return lastPassword;
}

std::uint64_t App::now() const { return tickCount ? tickCount() : GetTickCount64(); }

bool App::windowVisible() const { return hwnd != nullptr && IsWindowVisible(hwnd); }

LRESULT CALLBACK App::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // The App pointer comes in through the creation parameters and is stored with the window for
    // later messages. `hwnd` is set here because more messages arrive before the creating call
    // returns.
    auto* app = static_cast<App*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
    if (app != nullptr) app->hwnd = window;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Until the View exists only posted jobs get through. The cases in handleMessage rely on this,
  // since several of them use `view` without testing it.
  if (app == nullptr || (message != kPostedJobsMessage && !app->view)) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return app->handleMessage(message, wParam, lParam);
}

bool App::watchdogHoldsSession(LPARAM lParam) const {
  // A real shutdown of the system is not held up. For a close requested with ENDSESSION_CLOSEAPP
  // the window's own flag is not enough: the stored machine switch is read too, so a watchdog
  // turned off there a moment ago lets the window close.
  if (!connected() || !watchdogOn || GetSystemMetrics(SM_SHUTTINGDOWN) != 0) return false;
  return (lParam & ENDSESSION_CLOSEAPP) == 0 || service::watchdogOn();
}

LRESULT App::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // RegisterWindowMessageW returns 0 on failure, and 0 is also WM_NULL. Without the second test
  // each WM_NULL would then rebuild the tray icon.
  if (message == taskbarCreatedMessage && message != 0) {
    // Explorer started again: the icon is gone with it.
    updateTray(true);
    return 0;
  }
  LRESULT result = 0;
  switch (message) {
    case kPostedJobsMessage:
      drainPosted();
      return 0;
    case WM_DESTROY:
      // Without PostQuitMessage the message loop goes on, so destroying the window from outside
      // does not end the process while the watchdog is on.
      if (connected() && watchdogOn && !quitting) {
        ignoreByWatchdog(L"WM_DESTROY");
      } else {
        KillTimer(hwnd, kSecondTimer);
        PostQuitMessage(0);
      }
      return 0;
    case WM_SIZE:
      // A protected window is hidden instead of minimized. Hiding brings WM_SHOWWINDOW, which
      // forgets the unlock, so the password is needed to open it again.
      if (wParam == SIZE_MINIMIZED && connected() && watchdogOn && windowProtected) {
        ShowWindow(hwnd, SW_HIDE);
      } else {
        view->layout();
      }
      return 0;
    case WM_CLOSE:
      saveWindowPlacement();
      // With the watchdog on, closing only hides the window, whatever the tray setting says;
      // `quitting` lets a real exit through.
      if ((configuration().settings.minimizeToTray || (connected() && watchdogOn)) && !quitting) {
        ShowWindow(hwnd, SW_HIDE);
      } else {
        quit(false);
      }
      return 0;
    case WM_QUERYENDSESSION:
      saveWindowPlacement();
      // The answer below is TRUE in each case, so the window does not block the end of the
      // session. The branches only prepare for WM_ENDSESSION, which may still report that the end
      // was called off.
      if (watchdogHoldsSession(lParam)) {
        ignoreByWatchdog(L"a session-end message");
      } else if ((lParam & ENDSESSION_CLOSEAPP) == 0) {
        if (host) host->sessionEnding((lParam & ENDSESSION_LOGOFF) != 0);
      } else {
        closeForRestart = true;
      }
      return TRUE;
    case WM_ENDSESSION:
      if (!wParam) {
        if (host) host->sessionEndCancelled();
      } else if (watchdogHoldsSession(lParam)) {
        ignoreByWatchdog(L"a session-end message");
      } else {
        // The engine is stopped before anything else. At an ordinary session end a window with its
        // own engine does no more than that; quit follows for a connected window or after a close
        // request noted in `closeForRestart`.
        if (host) host->stopEngineQuietly();
        if (closeForRestart || connected()) quit(true);
      }
      return 0;
    case WM_SHOWWINDOW:
      if (!wParam) forgetUnlock();
      break;
    case WM_GETMINMAXINFO: {
      // GetDpiForWindow gives 0 for an invalid window, so 96 is the floor.
      const UINT dpi = std::max<UINT>(96, GetDpiForWindow(hwnd));
      MONITORINFO monitor{sizeof(monitor)};
      GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
      const SIZE minimum = defaultWindowSize(dpi, monitor.rcWork);
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
      return 0;
    }
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
      if ((position->flags & SWP_SHOWWINDOW) && windowLocked()) {
        // A locked window is shown only after its password.
        position->flags &= ~SWP_SHOWWINDOW;
        // Posted and not called directly, so that the password is asked for after this position
        // change is finished and not in the middle of it.
        PostMessageW(hwnd, kOpenWindowMessage, 0, 0);
      }
      break;
    }
    case WM_TIMER:
      if (wParam == kSecondTimer) {
        onSecondTimer();
      } else if (wParam == kRefreshTimer) {
        // SetTimer repeats until it is stopped, so it is killed here to make the delayed refresh
        // happen once.
        KillTimer(hwnd, kRefreshTimer);
        refresh();
      } else if (wParam == kReconnectTimer) {
        if (connected() && reconnecting) {
          reconnect();
        } else {
          // The timer ends itself on its first tick after the reconnection is done or the window
          // is no longer connected.
          KillTimer(hwnd, kReconnectTimer);
        }
      } else {
        break;
      }
      return 0;
    case WM_DPICHANGED: {
      // The View hears of the new dpi before the window is resized, because the resize brings
      // WM_SIZE and with it a layout that should already use the new scale.
      view->handleMessage(message, wParam, lParam, result);
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kRefreshMessage:
      requestRefresh();
      return 0;
    case kTrayMessage:
      if (lParam == WM_CONTEXTMENU || lParam == WM_RBUTTONUP) {
        showTrayMenu();
      } else if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK) {
        if (openWindow()) showOpened();
      }
      return 0;
    case kUpdateQuestionMessage:
      offerUpdateChecks();
      return 0;
    case kServiceEventsMessage:
      drainEvents();
      return 0;
    case kLinkLostMessage:
      onConnectionLost();
      return 0;
    case kOpenWindowMessage:
      if (openWindow()) showOpened();
      return 0;
    default:
      break;
  }
  // Messages that left the switch with a break come here: the View may answer them, and the rest
  // get the system's default handling.
  if (view && view->handleMessage(message, wParam, lParam, result)) return result;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void App::showOpened() {
  if (IsIconic(hwnd)) {
    ShowWindow(hwnd, SW_RESTORE);
  } else {
    ShowWindow(hwnd, showMaximized ? SW_SHOWMAXIMIZED : SW_SHOW);
  }
  // The wish to open maximized holds for one showing only; later ones keep the state the user
  // chose.
  showMaximized = false;
  SetForegroundWindow(hwnd);
  // refresh leaves a hidden window's lists alone, so they may be out of date by the time it is
  // shown.
  view->refreshFromEngine();
}

// The set depends on the mode at the moment it is built: the watchdog, protection, rule job and
// settings storage entries are filled only when connected. After a change of mode the View needs a
// new set, which wire gives it.
ViewCallbacks App::callbacks() {
  ViewCallbacks cb;
  cb.startMonitoring = [this] { startMonitoring(); };
  cb.stopMonitoring = [this] { stopMonitoring(); };
  cb.setPaused = [this](bool pause) { setPaused(pause); };
  cb.settingsChanged = [this] { settingsChanged(); };
  cb.restartElevated = [this] { restartElevated(); };
  cb.filesSettingsChanged = [this] { filesSettingsChanged(); };
  cb.quit = [this] { quit(false); };
  cb.checkForUpdate = [this](bool manual) { checkForUpdate(manual); };
  cb.installUpdate = [this] { installUpdate(); };
  cb.skipVersion = [this](const std::wstring& version) { skipVersion(version); };
  cb.backupNow = [this](std::wstring& message) { return makeBackup(message); };
  cb.restore = [this](const std::wstring& name, std::wstring& message) { return restoreBackup(name, message); };
  cb.setBackupNote = [this](const std::wstring& name, const std::wstring& note, std::wstring& message) {
    return setBackupNote(name, note, message);
  };
  cb.deleteBackups = [this](const std::vector<std::wstring>& names, std::vector<std::wstring>& errors) {
    return deleteBackups(names, errors);
  };
  cb.backupChangesRefusal = [this] { return backupChangesRefusal(); };
  cb.telegramTest = [this] { return telegramTest(); };
  cb.telegramStatus = [this] { return telegramStatus(); };
  if (connected()) {
    cb.setWatchdog = [this](bool on) { return setWatchdog(on); };
    cb.setProtection = [this](bool window, bool on) { return setProtection(window, on); };
    cb.ruleJob = [this] {
      // Read when the job is made and not when the callbacks are built, so a password entered in
      // between is used.
      std::wstring password = currentPassword();
      return makeRuleJob(link->pipeName, password);
    };
  }
  cb.setTraining = [this](bool on) { return setTraining(on); };
  cb.authorize = [this](std::function<void()> action) { authorize(std::move(action)); };
  // With an overridden data folder the mark of seen cards in the user's registry is neither read
  // nor written.
  if (!hasDataDirOverride()) {
    cb.autorunCardsSeen = [this] { return autorunCardsSeen(); };
    cb.setAutorunCardsSeen = [this](std::uint64_t seen) { setAutorunCardsSeen(seen); };
  }
  cb.setServiceInstalled = [this](bool install) { setServiceInstalled(install); };
  if (connected()) {
    cb.storeSettings = [this](bool files, bool mayAsk, std::wstring& reason) {
      return storeSettings(files, mayAsk, reason);
    };
  }
  return cb;
}

void App::wire() {
  if (view && !waitingActions.empty()) {
    // Answers queued behind a password prompt belong to the View that goes now: they are dropped,
    // and what is held stays held.
    const std::size_t dropped = waitingActions.size();
    waitingActions.clear();
    logError(std::to_wstring(dropped) +
             (dropped == 1 ? L" alert card's answer was" : L" alert cards' answers were") +
             L" not applied: the window was rebuilt before the watchdog password was given. Nothing was changed; "
             L"what is held stays held.");
  }
  // The old View is destroyed before the new one is made, so the two do not exist on the same
  // window together.
  view.reset();
  view = View::make(hwnd, configuration(), ruleStore(), engineApi(), filesApi(), callbacks());
  view->create();
}

void App::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobs.push_back(std::move(job));
  }
  // Sent after the lock is released. If the message cannot be posted, the job stays in the queue
  // until onSecondTimer drains it.
  PostMessageW(hwnd, kPostedJobsMessage, 0, 0);
}

void App::drainPosted() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(jobMutex);
      if (jobs.empty()) return;
      // The job is taken out and the lock given up before it runs, so a job may itself call post;
      // what it adds is run in this same loop, in order.
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

void App::requestRefresh() {
  const std::uint64_t elapsed = now() - lastSync;
  if (elapsed >= kRefreshThrottleMs) {
    refresh();
  } else {
    // With 40 ms gone since the last sync the timer is set to the remaining 110 ms. Further
    // requests set the same timer again with what is left then, so a burst ends in one refresh.
    SetTimer(hwnd, kRefreshTimer, static_cast<UINT>(kRefreshThrottleMs - elapsed), nullptr);
  }
}

void App::refresh() {
  const bool synced = connected() && syncFromService();
  if (!view) return;
  if (windowVisible()) view->refreshFromEngine();
  // After a failed sync a connected window raises no cards, because its list may no longer match
  // what the service holds.
  if (!connected() || synced) view->showPendingCards();
  updateTray(false);
}

void App::applyServiceState(const proto::Welcome& welcome) {
  // The flags are taken over before the test for a View, so they are right even while there is
  // none.
  watchdogOn = welcome.status.watchdogOn;
  passwordSet = welcome.status.passwordSet;
  menuProtected = welcome.status.menuPassword;
  windowProtected = welcome.status.windowPassword;
  Log::instance().setPath(welcome.logPath);
  if (engine) engine->running = welcome.status.running;
  if (!view) return;
  view->setUpdateProgress(welcome.status.updateState, welcome.status.updateVersion,
                          static_cast<std::int32_t>(welcome.status.updatePercent));
  view->setUpdateInfo(UpdateInfo{welcome.updateMessage, welcome.updateCheckTime, welcome.updateLink,
                                 welcome.updateFailed, welcome.upToDate});
  view->setSignInStart(true, watchdogOn, menuProtected, windowProtected);
}

void App::applyWindowProtection() {
  if (connected() && watchdogOn && windowProtected) {
    // Hides a window that is still open when protection takes effect, unless its password was
    // given. When protection no longer applies, the kept unlock is dropped instead.
    if (windowVisible() && !windowUnlocked) ShowWindow(hwnd, SW_HIDE);
  } else {
    forgetUnlock();
  }
}

void App::releaseHeldEvents() {
  std::vector<Event> held;
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    eventsOpen = true;
    // The events are taken out in one step under the lock and queued after it is released. A
    // connection lost in the meantime is reported last, after the events that came before it.
    held.swap(heldEvents);
    lost = std::exchange(lostWhileClosed, false);
  }
  for (Event& event : held) queueEvent(event.first, std::move(event.second));
  if (lost) {
    lostPosted = true;
    PostMessageW(hwnd, kLinkLostMessage, 0, 0);
  }
}

void App::showError(const std::wstring& text) {
  if (view) view->showMessage(L"Corvantis", text, true);
}

void App::saveWindowPlacement() {
  Config& c = configuration();
  // Settings that could not be read are not written back, which would replace the user's file with
  // defaults.
  if (c.readFailed) return;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  if (!GetWindowPlacement(hwnd, &placement)) return;
  const int dpi = std::max<int>(96, static_cast<int>(GetDpiForWindow(hwnd)));
  const RECT& normal = placement.rcNormalPosition;
  Settings& s = c.settings;
  const Settings before = s;
  s.windowX = normal.left;
  s.windowY = normal.top;
  // The size is stored as if at 96 dpi, so 1170 pixels at 144 dpi are saved as 780; the position
  // stays in the units Windows gave. The rectangle is that of the restored window, also while it
  // is maximized.
  s.windowWidth = MulDiv(normal.right - normal.left, 96, dpi);
  s.windowHeight = MulDiv(normal.bottom - normal.top, 96, dpi);
  // A window minimized from the maximized state counts as maximized, and so does one that is still
  // waiting for its first maximized showing.
  s.windowMaximized = showMaximized || IsZoomed(hwnd) || placement.showCmd == SW_SHOWMAXIMIZED ||
                      (placement.showCmd == SW_SHOWMINIMIZED && (placement.flags & WPF_RESTORETOMAXIMIZED));
  const bool moved = before.windowX != s.windowX || before.windowY != s.windowY ||
                     before.windowWidth != s.windowWidth || before.windowHeight != s.windowHeight ||
                     before.windowMaximized != s.windowMaximized;
  if (!connected()) {
    c.save();
    return;
  }
  // A connected window's settings are the service's to write; the place is not worth a question.
  std::wstring reason;
  if (moved && !reconnecting) storeSettings(true, false, reason);
}

void App::onHostEvent(const HostEvent& event) {
  if (!view) return;
  switch (event.kind) {
    case HostEventKind::engineChanged:
      if (windowVisible()) view->refreshFromEngine();
      view->showPendingCards();
      updateTray(false);
      break;
    case HostEventKind::alert:
      view->raiseSuspendAlert(event.alert);
      break;
    case HostEventKind::rulesChanged:
      view->refreshFromEngine();
      break;
    case HostEventKind::settingsChanged:
      view->refresh();
      updateSignInStatus();
      updateTray(false);
      break;
    case HostEventKind::backupsChanged:
      view->onBackupsChanged();
      break;
    case HostEventKind::telegramChanged:
      view->repaintNotifications();
      break;
    case HostEventKind::updateState:
      view->setUpdateProgress(host->updateState.state, host->updateState.version, host->updateState.percent);
      view->setUpdateInfo(updateInfoOf(host->updateState));
      break;
    case HostEventKind::updateOffer: {
      // The host's result is copied into the pipe protocol's offer type, because that is what
      // offerUpdate takes.
      proto::UpdateOffer offer;
      offer.kind = event.check.state;
      offer.version = event.check.release.version;
      offer.sha256 = event.check.release.sha256;
      offer.file = event.check.release.file;
      offer.required = event.check.release.required;
      offer.message = event.check.message;
      offer.userAsked = event.manual;
      offer.announce = event.offer;
      offerUpdate(offer);
      break;
    }
    case HostEventKind::updateHandover:
      break;
    case HostEventKind::autorunRow:
      view->raiseAutorunAlert(event.autorun);
      break;
  }
}

void App::onLinkLost() {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    // A loss before the events are opened is only noted. releaseHeldEvents reports it later, under
    // the same lock, so it is neither missed nor handled ahead of the events still held.
    if (!eventsOpen) {
      lostWhileClosed = true;
      return;
    }
  }
  lostPosted = true;
  PostMessageW(hwnd, kLinkLostMessage, 0, 0);
}

void App::showRefusal(const std::wstring& reason) {
  // One refusal is shown at a time: more that arrive before its message is closed are dropped, so
  // a failed group of actions does not stack up boxes. The flag is cleared at the end of
  // actionRefused.
  if (refusalShown) return;
  refusalShown = true;
  post([this, reason] { actionRefused(reason); });
}

void App::actionRefused(const std::wstring& reason) {
  if (view && !quitting) {
    const std::wstring text =
        reason == L"Wrong password."
            ? L"The Corvantis service did not take the watchdog password, so nothing was changed: a held program "
              L"stays held. Open Corvantis with the password and try again."
            : L"The Corvantis service refused the action, so nothing was changed.\n\n" + reason;
    view->showMessage(L"Not applied", text, true);
  }
  refusalShown = false;
}

void App::onSecondTimer() {
  // These three calls repeat what the posted messages normally start, for the case that one of
  // them did not arrive.
  drainPosted();
  drainEvents();
  onConnectionLost();
  if (host) host->tick();
  rereadSettings();
  // A copy that stands in for the service gives way once the service runs. A service that is still
  // starting counts only if its data folder was not refused, since such a start may yet fail.
  if (forNow && host && !quitting) {
    const service::State state = service::state();
    if (state == service::State::Running ||
        (state == service::State::StartPending && !service::dataFolderRefused())) {
      logInfo(L"The Corvantis service has been started: this copy stops watching programs itself, and Corvantis "
              L"opens again as the service's window.");
      // The new window goes to the tray if this one was hidden, so the change does not bring a
      // window up on the user's screen.
      relaunchToTray = !windowVisible();
      relaunchAtExit = true;
      quit(true);
      return;
    }
  }
  refresh();
}

std::uint64_t App::autorunCardsSeen() const {
  std::uint64_t seen = 0;
  DWORD size = sizeof(seen);
  // A missing value or one of another type gives 0, the same as when no card has been seen.
  if (RegGetValueW(HKEY_CURRENT_USER, kUserKey, kCardsSeenValue, RRF_RT_REG_QWORD, nullptr, &seen, &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return seen;
}

void App::setAutorunCardsSeen(std::uint64_t seen) const {
  RegKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kUserKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    // A key that cannot be opened is passed over silently, and the earlier mark stays in place.
    return;
  }
  RegSetValueExW(key.get(), kCardsSeenValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&seen), sizeof(seen));
}

}  // namespace corvantis
