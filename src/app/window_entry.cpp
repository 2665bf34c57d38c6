/*
 * Runs the main window's process from the command line to the exit code. It first decides whether
 * to connect to the service, run the engine in this process or end, then claims the
 * single-instance name, builds the App's objects for that arrangement, creates and places the
 * window, and runs the message loop. App is the shared state: a set app.host marks the standalone
 * case, app.link the connected one. The order matters throughout: the data folder must be settled
 * before the instance name and the settings are derived from it, callbacks are set before the
 * calls that may use them, and the tear-down releases the link last.
 */
#include "app/window_entry.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "app/admin_commands.h"
#include "app/app.h"
#include "app/command_line.h"
#include "app/remote_rules.h"
#include "app/sign_in.h"
#include "app/standalone_end.h"
#include "core/com_ptr.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/version.h"
#include "files/filter_import.h"
#include "host/migrate.h"
#include "net/update_install.h"
#include "service/machine_switches.h"
#include "service/process_protection.h"
#include "service/request_dispatch.h"
#include "service/sessions.h"

namespace corvantis {

namespace {

// Two minutes, used both as the limit of the wait for a stopped service at a tray start and as the
// time allowed for the elevated command that starts it.
constexpr std::uint64_t kServiceWaitMs = 120000;
constexpr std::uint32_t kTrayConnectMs = 120000;
constexpr std::uint32_t kConnectMs = 30000;
constexpr wchar_t kRunForNowQuestion[] =
    L"\n\nRun Corvantis without the service for now? It then watches programs itself until it is closed or the "
    L"service starts, and the service is tried again the next time Corvantis starts.";

enum class Arrangement { Connected, Standalone, Exit };

// The defaults describe the plain standalone start; exitCode is read only when the arrangement is
// Exit.
struct StartChoice {
  Arrangement arrangement = Arrangement::Standalone;
  bool forNow = false;
  int exitCode = 0;
};

// Steps 3 and 4: whether to connect to the service, run the engine here (for now), or end.
StartChoice chooseArrangement(const std::wstring& commandLine, bool trayStart, service::State& state) {
  StartChoice choice;
  state = service::state();
  // An Unknown state does not say whether the service exists, so that case takes a second query.
  // NotInstalled makes this true as well, which is why the next condition excludes that state
  // separately.
  const bool installed = state != service::State::Unknown || service::isInstalled();
  const bool consider = !hasOption(commandLine, L"--standalone") && !hasDataDirOverride() &&
                        state != service::State::NotInstalled && installed;
  // With --standalone, an overridden data folder or no installed service there is nothing to ask,
  // and the default arrangement stands. This is the only place where --for-now is read.
  if (!consider) {
    choice.forNow = hasOption(commandLine, L"--for-now");
    return choice;
  }
  bool refused = service::dataFolderRefused();
  // Only a start at sign-in or by the watchdog waits for a service that is still stopped.
  const std::uint64_t began = GetTickCount64();
  // Polls once a second for a tray start while the service is stopped or stopping. A refused data
  // folder ends the wait early unless the service runs, since waiting would not change the
  // refusal. A start by hand skips the loop.
  while (!(refused && state != service::State::Running) &&
         (state == service::State::Stopped || state == service::State::StopPending) && trayStart &&
         GetTickCount64() - began < kServiceWaitMs) {
    Sleep(1000);
    state = service::state();
    refused = service::dataFolderRefused();
  }
  // Only the answer 2 leads on to the questions below; with any other the window tries to connect.
  if (serviceStartDecision(state, trayStart, GetTickCount64() - began, refused) != 2) {
    choice.arrangement = Arrangement::Connected;
    return choice;
  }
  // Turns the answer to "run without the service?" into the choice: yes gives a temporary
  // standalone run, no ends the program with the given code. That code is 0 where the user
  // declined to start the service, and 1 after a refused folder or a failed start.
  const auto forNowOrEnd = [&](bool yes, int exitCode) {
    if (yes) {
      choice.arrangement = Arrangement::Standalone;
      choice.forNow = true;
    } else {
      choice.arrangement = Arrangement::Exit;
      choice.exitCode = exitCode;
    }
    return choice;
  };
  if (refused) return forNowOrEnd(offerRunWithoutService(nullptr), 1);
  if (showBox(L"The Corvantis service is installed but not running.\n\nStart it now? Windows asks for administrator "
              L"rights.",
              MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return forNowOrEnd(showBox(std::wstring(L"The Corvantis service was not started.") + kRunForNowQuestion,
                               MB_YESNO | MB_ICONQUESTION) == IDYES,
                       0);
  }
  DWORD exitCode = 0;
  // Starts this same program elevated to start the service. A declined prompt, a timeout or a
  // non-zero exit code all count as not started.
  if (runElevatedAndWait(modulePath(), L"--start-service --quiet", true, kServiceWaitMs, exitCode) &&
      exitCode == 0) {
    choice.arrangement = Arrangement::Connected;
    return choice;
  }
  // Asked again because the attempt to start the service may have changed the answer since the
  // loop above.
  if (service::dataFolderRefused()) return forNowOrEnd(offerRunWithoutService(nullptr), 1);
  return forNowOrEnd(showBox(std::wstring(L"The Corvantis service could not be started.") + kRunForNowQuestion,
                             MB_YESNO | MB_ICONWARNING) == IDYES,
                     1);
}

// Both arrangements call this only after setting up their log: after remoteLog->attach when
// connected, after Log::open when standalone.
void logStartupNotes(const std::wstring& instanceNote) {
  for (const std::wstring& note : StartupNotes::list()) logInfo(note);
  if (!instanceNote.empty()) logError(instanceNote);
}

// The connected arrangement's objects, the connection made; false (with the exit code) when the
// service could not be reached.
bool buildConnected(App& app, bool trayStart, proto::Welcome& welcome, const std::wstring& instanceNote,
                    int& exitCode) {
  // The handlers are set before connect, so that nothing the service sends while the connection is
  // made finds them empty. They capture app by reference, which holds because app owns the link.
  app.link = std::make_unique<ServiceLink>();
  app.link->onEvent = [&app](std::uint32_t kind, proto::Bytes payload) { app.onServiceMessage(kind, std::move(payload)); };
  app.link->onLost = [&app] { app.onLinkLost(); };
  std::wstring reason;
  if (!app.connect(trayStart ? kTrayConnectMs : kConnectMs, welcome, reason)) {
    if (!service::dataFolderRefused()) {
      showBox(L"Corvantis cannot reach its service.\n\n" + reason, MB_OK | MB_ICONERROR);
    } else if (offerRunWithoutService(nullptr)) {
      // The temporary run happens in a new process, started with both options so that it does not
      // consider the service again; this process ends with code 1 either way.
      relaunchSelf(false, L"--standalone --for-now");
    }
    exitCode = 1;
    return false;
  }
  // The engine, the files and the remote log are all built on a reference to the link, so the link
  // has to be there first and go last; runWindow's tear-down keeps to that.
  app.engine = makeRemoteEngine(*app.link);
  app.engine->passwordSource = [&app] { return app.currentPassword(); };
  app.engine->onRefused = [&app](const std::wstring& refusal) { app.showRefusal(refusal); };
  app.engine->authorizer = runApproveAutoruns;
  app.link->passwordSource = [&app] { return app.currentPassword(); };
  app.files = std::make_unique<RemoteFiles>(*app.link);
  app.files->sendClear = [&app](const proto::Bytes& request, std::wstring& reason) {
    return app.sendFilesClear(request, reason);
  };
  app.remoteLog = std::make_unique<RemoteLog>(*app.link);
  app.remoteLog->sendClear = [&app](const proto::Bytes& request, std::wstring& reason) {
    return app.sendLogClear(request, reason);
  };
  app.remoteLog->attach();
  // Has to come before the settings and rules are loaded below, because they are read from
  // dataDir(), which runWindow has already pointed at the service's folder.
  if (welcome.noSettingsFile) app.moveDataToServiceFolder();
  app.config = std::make_unique<Config>(dataDir() + L"\\settings.ini");
  // The service writes its own settings file from the text the window sends.
  app.config->writer = [](const std::string&) -> DWORD { return ERROR_SUCCESS; };
  app.config->load(true);
  app.rules = std::make_unique<RuleStore>(dataDir());
  attachRemoteRules(*app.rules, *app.link);
  app.rules->load();
  app.applyServiceState(welcome);
  logInfo(std::wstring(L"Corvantis window ") + programVersion() + L" opened (service " + welcome.version +
          L", session " + std::to_wstring(currentSessionId()) + L")");
  logStartupNotes(instanceNote);
  return true;
}

bool registerWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = App::windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  // LR_SHARED leaves the icon to the system, so it must not be destroyed here.
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                      LR_SHARED));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kMainWindowClass;
  // A class that is already registered counts as success.
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

std::wstring instanceMutexName(const std::wstring& dataFolder) {
  const std::wstring key = pathKey(stripTrailingSlashes(dataFolder));
  return L"Local\\Corvantis.SingleInstance." + hashBuffer(toUtf8(key)).substr(0, 12);
}

// The window must keep at least 100 pixels of its width and 40 below its top edge within the work
// area, and may start at most 10 above it. With a work area from 0 to 1920, x = 1800 fits (1900 <=
// 1920) and x = 1850 does not (1950); a window 1000 wide fits at x = -850, where 150 pixels
// remain, but not at -950.
bool savedPlaceFits(const Settings& settings, UINT systemDpi, const RECT& monitorArea, const RECT& workArea) {
  const int dpi = static_cast<int>(systemDpi);
  const int width = MulDiv(std::clamp(settings.windowWidth, 780, 2600), dpi, 96);
  const int x = settings.windowX;
  const int y = settings.windowY;
  // The saved position is in work-area coordinates.
  const int dx = workArea.left - monitorArea.left;
  // With a 48-pixel taskbar at the top, the work area begins at 48 and the monitor at 0, so dy is
  // 48 and a saved y of 0 stands for 48 on the screen.
  const int dy = workArea.top - monitorArea.top;
  return x + dx + 100 <= workArea.right && x + width + dx >= workArea.left + 100 && y + dy >= workArea.top - 10 &&
         y + dy + 40 <= workArea.bottom;
}

WindowPlace chooseWindowPlace(const Settings& settings, UINT systemDpi) {
  WindowPlace place;
  place.monitor.cbSize = sizeof(place.monitor);
  // Only -1 in both coordinates means that no position was saved; a single -1 is an ordinary
  // position.
  if (settings.windowX != -1 || settings.windowY != -1) {
    const int dpi = static_cast<int>(systemDpi);
    const RECT saved{settings.windowX, settings.windowY,
                     settings.windowX + MulDiv(std::clamp(settings.windowWidth, 780, 2600), dpi, 96),
                     settings.windowY + MulDiv(std::clamp(settings.windowHeight, 650, 1800), dpi, 96)};
    // Gives null when the saved rectangle touches no monitor, for example after a screen was
    // unplugged; the window then goes to the primary monitor, as it does when the place no longer
    // fits.
    HMONITOR monitor = MonitorFromRect(&saved, MONITOR_DEFAULTTONULL);
    if (monitor != nullptr && GetMonitorInfoW(monitor, &place.monitor) &&
        savedPlaceFits(settings, systemDpi, place.monitor.rcMonitor, place.monitor.rcWork)) {
      place.restore = true;
      return place;
    }
  }
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &place.monitor);
  return place;
}

// A restored window keeps its saved corner and is not cut to the work area. Otherwise the size is
// cut to the work area and centred. The lower clamp can be 1 because defaultWindowSize supplies
// the real minimum.
RECT windowRectangle(const Settings& settings, bool restore, UINT dpi, const RECT& workArea) {
  const SIZE minimum = defaultWindowSize(dpi, workArea);
  const int scale = static_cast<int>(dpi);
  int width = std::max<int>(minimum.cx, MulDiv(std::clamp(settings.windowWidth, 1, 2600), scale, 96));
  int height = std::max<int>(minimum.cy, MulDiv(std::clamp(settings.windowHeight, 1, 1800), scale, 96));
  if (restore) return RECT{settings.windowX, settings.windowY, settings.windowX + width, settings.windowY + height};
  const int workWidth = workArea.right - workArea.left;
  const int workHeight = workArea.bottom - workArea.top;
  if (workWidth > 0 && workHeight > 0) {
    width = std::min(width, workWidth);
    height = std::min(height, workHeight);
  }
  // For a 1000 by 700 window in a work area of 1920 by 1040 at the origin, left is 460 and top is
  // 170.
  const int left = workArea.left + (workWidth - width) / 2;
  const int top = workArea.top + std::max(0, (workHeight - height) / 2);
  return RECT{left, top, left + width, top + height};
}

void placeWindow(HWND window, const Settings& settings, bool restore, const MONITORINFO& monitor) {
  // Uses the DPI of the monitor the window is on, which is why runWindow creates it in the corner
  // of the chosen monitor first. A failed query returns 0 and is raised to 96.
  const UINT dpi = std::max<UINT>(96, GetDpiForWindow(window));
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  // 0 is SW_HIDE: the call sets the rectangle without showing the window, which runWindow does
  // later, and not for a tray start.
  placement.showCmd = 0;
  placement.rcNormalPosition = windowRectangle(settings, restore, dpi, monitor.rcWork);
  SetWindowPlacement(window, &placement);
}

int runWindow(const std::wstring& commandLine, int show) {
  const bool trayStart = hasOption(commandLine, L"--tray");
  const bool interactive = !trayStart;
  HINSTANCE instance = GetModuleHandleW(nullptr);

  // The previous product must not run alongside.
  if (!hasDataDirOverride()) {
    // Gives the other program up to ten seconds (100 waits of 100 ms) to end before the user is
    // told about it.
    for (int wait = 0; wait < 100 && migrate::oldAppRunning(); ++wait) Sleep(100);
    if (migrate::oldAppRunning()) {
      showBox(L"Halvenmoore, the previous name of Corvantis, is still running.\n\nQuit it from its tray icon "
              L"(right-click, Quit), then start Corvantis again.",
              MB_OK | MB_ICONINFORMATION);
      return 0;
    }
  }
  // COM for the window's thread, undone on every way out.
  ScopedComInit com(COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  // Outlives the window and its engine: in place from before the engine holds anything.
  std::unique_ptr<service::UnplannedEndGuard> lastResort;
  // Declared after com, so on every return its interfaces go before COM is undone.
  App app;

  // 3 to 7: the arrangement.
  service::State state = service::State::Unknown;
  StartChoice choice = chooseArrangement(commandLine, trayStart, state);
  if (choice.arrangement == Arrangement::Exit) return choice.exitCode;
  if (choice.arrangement == Arrangement::Standalone && equalsNoCase(dataDir(), programDataDir()) &&
      (state == service::State::Running ||
       (state == service::State::StartPending && !service::dataFolderRefused()))) {
    // Two engines in one folder would release what the service holds.
    if (choice.forNow) {
      // A temporary run was chosen because the service was not available; as it is running or
      // starting by now, the window connects to it instead.
      choice.arrangement = Arrangement::Connected;
      choice.forNow = false;
    } else {
      if (interactive) {
        showBox(L"The Corvantis service is running and looks after the programs it holds: open Corvantis without "
                L"--standalone to use its window.\n\nA copy that runs the engine itself in the service's data folder "
                L"would release what the service holds. Nothing was started.",
                MB_OK | MB_ICONINFORMATION);
      }
      return 0;
    }
  }
  const bool connectedArrangement = choice.arrangement == Arrangement::Connected;
  app.forNow = choice.forNow;
  // Must precede instanceMutexName and every load below, since they all take the folder from
  // dataDir().
  if (connectedArrangement) setDataDirOverride(programDataDir());

  // One window per data folder and session.
  const std::wstring mutexName = instanceMutexName(dataDir());
  HANDLE created = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  // The last error has to be read directly after CreateMutexW, before another call replaces it.
  // The mutex is never waited on; that its name exists is the whole signal.
  const bool alreadyThere = created != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  Handle mutex(created);
  std::wstring instanceNote;
  if (alreadyThere) {
    HWND existing = FindWindowW(kMainWindowClass, nullptr);
    if (existing != nullptr) {
      // A start by hand brings the existing window forward; a tray start just ends. This process
      // passes on its right to set the foreground window, without which Windows may refuse the
      // change.
      if (interactive) {
        DWORD owner = 0;
        GetWindowThreadProcessId(existing, &owner);
        AllowSetForegroundWindow(owner);
        ShowWindow(existing, SW_SHOW);
        SetForegroundWindow(existing);
      }
      return 0;
    }
    const std::uint32_t session = currentSessionId();
    // The name is taken but there is no window: another instance in this session may still be
    // starting, so this one gives way. If there is none, the start goes on and the note is logged
    // once the log is ready.
    for (const service::Instance& other : service::otherInstances()) {
      if (other.session == session) return 0;
    }
    instanceNote = L"Another program holds Corvantis's single-instance name (" + mutexName +
                   L") although no Corvantis window runs in this session: this window started all the same.";
  }

  proto::Welcome welcome;
  if (connectedArrangement) {
    int exitCode = 0;
    if (!buildConnected(app, trayStart, welcome, instanceNote, exitCode)) return exitCode;
  } else {
    // The engine runs here.
    app.host = std::make_unique<Host>();
    app.host->config.load(true);
    const Config& config = app.host->config;
    bool warnUnreadable = false;
    // The option --elevated stops a loop: a copy relaunched with it does not ask for elevation
    // again, even if it did not get it.
    if (config.settings.runElevated && !processElevated() && !hasOption(commandLine, L"--elevated")) {
      if (config.readFailed || config.damaged) {
        warnUnreadable = true;
      } else {
        // The name is given up before the relaunch, or the elevated copy would find it taken and
        // end; it is claimed again if the relaunch fails.
        mutex.reset();
        std::wstring arguments = trayStart ? L"--tray --elevated" : L"--elevated";
        // A temporary run in the tray becomes "--tray --elevated --standalone --for-now". Without
        // --standalone the new copy would consider the service again and not read --for-now.
        if (app.forNow || hasOption(commandLine, L"--standalone")) arguments += L" --standalone";
        if (app.forNow) arguments += L" --for-now";
        if (relaunchSelf(true, arguments)) return 0;
        // The elevation prompt was declined: go on as the standard user.
        mutex.reset(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
      }
    }
    // Opened only once it is certain that this process stays, and before guardStandaloneEnd, which
    // logs its own failure.
    Log::instance().open(dataDir() + L"\\logs");
    lastResort = guardStandaloneEnd(dataDir());
    logStartupNotes(instanceNote);
    if (warnUnreadable) {
      const std::wstring warning =
          L"Corvantis could not read its settings (" + config.path +
          L"), so it uses the defaults and runs as the standard user: \"Run as administrator\" is not taken from a "
          L"file that could not be read. " +
          (config.lastError.empty() ? std::wstring(L"The file is damaged, or not in a text encoding it says.")
                                    : config.lastError);
      logError(warning);
      if (interactive) showBox(warning, MB_OK | MB_ICONWARNING);
    }
  }

  // 11 to 14: the main window.
  if (!registerWindowClass(instance)) return 1;
  const Settings& settings = app.configuration().settings;
  const UINT systemDpi = std::max<UINT>(96, GetDpiForSystem());
  const WindowPlace place = chooseWindowPlace(settings, systemDpi);
  const RECT& work = place.monitor.rcWork;
  // The size is provisional, as placeWindow sets the final rectangle once the window has a monitor
  // and a DPI. Passing &app as the creation parameter hands the window procedure its object.
  HWND window = CreateWindowExW(WS_EX_CONTROLPARENT, kMainWindowClass, L"Corvantis",
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left, work.top, MulDiv(780, systemDpi, 96),
                                MulDiv(650, systemDpi, 96), nullptr, nullptr, instance, &app);
  if (window == nullptr) return 1;
  placeWindow(window, settings, place.restore, place.monitor);
  app.showMaximized = trayStart && settings.windowMaximized;

  // 15 to 21: the host, the View, the states.
  if (app.host) {
    // The sinks are set before prepare and launch, so that no job or event from the host meets an
    // empty callback.
    app.host->post = [&app](Host::Job job) { app.post(std::move(job)); };
    app.host->eventSink = [&app](const HostEvent& event) { app.onHostEvent(event); };
    app.host->prepare();
  }
  app.wire();
  if (connectedArrangement) app.releaseHeldEvents();
  app.view->setInstallState(update::isInstalledCopy(), app.host ? processElevated() : welcome.elevated);
  app.view->setSignInStart(connectedArrangement, app.watchdogOn, app.menuProtected, app.windowProtected);
  if (connectedArrangement) {
    // buildConnected applied the same welcome before the main window existed; now it is applied
    // again with the window and the view in place.
    app.applyServiceState(welcome);
    service::protectProcess(app.watchdogOn);
  }
  app.updateSignInStatus();
  if (!hasDataDirOverride()) {
    // Removes the sign-in entry under the previous name; the task of that name is tried only with
    // elevation. Failures are ignored, and the next start tries again.
    signin::removeRunValue(L"Halvenmoore", processElevated());
    migrate::deleteOldRegistryKey();
  }
  Config& configuration = app.configuration();
  // The engine is told only when something was imported and saved. When connected, a message that
  // could not be sent is remembered in filesSettingsUnsent.
  if (importForeignConfig(configuration.settings) && configuration.save()) {
    if (app.host) {
      app.host->filesSettingsChanged();
    } else {
      app.filesSettingsUnsent = !app.applySettingsChange(static_cast<std::uint32_t>(proto::Request::FilesSettingsChanged));
    }
  }
  // 22 to 26.
  if (app.host) {
    // A failed thread start does not return from here: quit is requested, the steps below check
    // app.quitting, and the normal tear-down still runs.
    try {
      app.host->launch();
    } catch (const std::exception&) {
      logError(L"Corvantis could not start one of its threads: the window is closed.");
      app.quit(true);
    }
    const UpdateState& update = app.host->updateState;
    app.view->setUpdateProgress(update.state, update.version, update.percent);
    app.view->setUpdateInfo(UpdateInfo{update.message, update.checkTime, update.link, update.failed, update.upToDate});
  }
  app.updateTray(true);
  SetTimer(window, kSecondTimer, 1000, nullptr);
  // After a failed read updateCheck holds no answer of the user's, so the question waits.
  // Otherwise it is posted rather than asked here, so that it comes up once the message loop runs.
  if (configuration.readFailed) {
    app.updateQuestionDeferred = true;
  } else {
    app.updateQuestionDeferred = false;
    if (configuration.settings.updateCheck == 0) PostMessageW(window, kUpdateQuestionMessage, 0, 0);
  }
  if (interactive && !app.quitting) ShowWindow(window, settings.windowMaximized ? SW_SHOWMAXIMIZED : show);
  if (!app.quitting) app.refresh();
  if (connectedArrangement && welcome.status.updateState == 2) app.offerStatusUpdate(welcome);

  // The message loop.
  MSG message{};
  int exitCode = 0;
  while (true) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // While the watchdog is on, a WM_QUIT the app did not ask for is ignored and the loop goes
      // on. Once the window is gone it is honoured, or the process would stay without a window.
      if (app.connected() && app.watchdogOn && !app.quitting && IsWindow(app.hwnd)) {
        app.ignoreByWatchdog(L"WM_QUIT");
        continue;
      }
      exitCode = static_cast<int>(message.wParam);
      break;
    }
    // Lets Tab and the other dialog keys move between the controls; a message handled here must
    // not be dispatched a second time.
    if (IsDialogMessageW(app.hwnd, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // Tear-down, in this order.
  app.view.reset();
  // The log is detached and the link disconnected before the objects that use them are destroyed.
  if (app.connected()) {
    if (app.remoteLog) app.remoteLog->detach();
    app.link->disconnect();
  }
  app.engine.reset();
  app.files.reset();
  app.host.reset();
  // Released after the host is gone and before the relaunches below, so that a new copy neither
  // finds the name taken nor runs its engine beside this one.
  mutex.reset();
  if (app.relaunchAtExit) {
    if (processElevated()) {
      // The new copy runs as the signed-in user.
      startWithShell({L"open", L"explorer.exe", L"\"" + modulePath() + L"\"", SW_SHOWNORMAL});
    } else {
      relaunchSelf(false, app.relaunchToTray ? L"--tray" : L"");
    }
  }
  if (app.relaunchForNow) {
    relaunchSelf(false, app.relaunchToTray ? L"--standalone --for-now --tray" : L"--standalone --for-now");
  }
  app.rules.reset();
  app.config.reset();
  app.remoteLog.reset();
  app.link.reset();
  return exitCode;
}

}  // namespace corvantis
