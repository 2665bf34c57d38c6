#include "service/service.h"

#include <objbase.h>
#include <wtsapi32.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "autostart/autorun_rules.h"
#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "net/update_install.h"
#include "service/machine_switches.h"
#include "service/process_protection.h"
#include "service/proto_events.h"
#include "service/request_dispatch.h"
#include "service/restart_marker.h"
#include "service/service_install.h"
#include "service/sessions.h"
#include "service/unplanned_end.h"
#include "service/watchdog_password.h"

namespace corvantis {

namespace {

constexpr DWORD kStartWaitHint = 30000;
constexpr DWORD kFolderRetryWaitHint = 3000;
constexpr DWORD kLongestWaitHint = 5000;
constexpr std::uint64_t kPipeRetryMs = 4999;
constexpr int kProtectionSwitch = 1;  // the Telegram switch of protection notices

std::wstring ownExecutablePath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length < path.size() ? length : 0);
  return path;
}

std::uint64_t fileTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The newest kept log line of level warning or error; empty when there is none.
std::wstring newestWarningLine() {
  const std::vector<LogLine> lines = Log::instance().snapshot();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->level == Level::Warning) return it->text;
  }
  return {};
}

bool writeApplicationLogError(const std::wstring& source, const std::wstring& text) {
  HANDLE eventLog = RegisterEventSourceW(nullptr, source.c_str());
  if (eventLog == nullptr) return false;
  const wchar_t* strings[] = {text.c_str()};
  const BOOL written = ReportEventW(eventLog, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(eventLog);
  return written != FALSE;
}

DWORD WINAPI controlThunk(DWORD code, DWORD eventType, void* eventData, void* context) {
  return static_cast<Service*>(context)->control(code, eventType, eventData);
}

}  // namespace

Service::Service(ServiceSetup setup)
    : setup_(std::move(setup)),
      folderIntake_(setup_.ownFolders),
      signedIn_(setup_.sessionFolders,
                [this](std::uint32_t session, const std::wstring& sid, const service::OwnFolders& own) {
                  takeSignedInUser(session, sid, own);
                }),
      context_(*this, guard_, approvals_) {
  if (!setup_.makeHost) {
    setup_.makeHost = [adjust = setup_.adjustHost] { return makeServiceHostPort(adjust); };
  }
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_START_PENDING;
  if (setup_.identityReader) pipe_.setIdentityReader(setup_.identityReader);
  pipe_.setTimeouts(setup_.pipeTimeouts);
  pipe_.setTooLargeReply(proto::errorReply(proto::kTooLargeText));
}

Service::~Service() {
  signedIn_.stop();
  pipe_.stop();
  endStopReporter();
}

void Service::endStopReporter() {
  std::thread reporter;
  std::thread deadline;
  {
    std::lock_guard<std::mutex> lock(reporterMutex_);
    reporterDone_ = true;
    reporter = std::move(reporter_);
    deadline = std::move(deadline_);
    if (reporterEvent_) SetEvent(reporterEvent_.get());
  }
  if (deadline.joinable()) deadline.join();
  if (reporter.joinable()) reporter.join();
  std::lock_guard<std::mutex> lock(reporterMutex_);
  reporterEvent_.reset();
}

// ---- Status reports ----

void Service::report(DWORD state, DWORD controls, DWORD waitHint, bool nextCheckPoint) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = controls;
  status_.dwWin32ExitCode = NO_ERROR;
  status_.dwServiceSpecificExitCode = 0;
  status_.dwCheckPoint = nextCheckPoint ? status_.dwCheckPoint + 1 : 0;
  status_.dwWaitHint = waitHint;
  stopsAccepted_.store((controls & SERVICE_ACCEPT_STOP) != 0);
  tellManager(status_);
}

void Service::reportFinalStop() {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  status_.dwServiceSpecificExitCode = exitCode_;
  status_.dwWin32ExitCode = exitCode_ != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  // A run that failed must not read as a clean stop: the manager's recovery acts on the code.
  if (failed_ && exitCode_ == 0) status_.dwWin32ExitCode = ERROR_EXCEPTION_IN_SERVICE;
  status_.dwControlsAccepted = service::watchdogControls(watchdogCacheOn_.load(), SERVICE_RUNNING);
  stopsAccepted_.store((status_.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0);
  tellManager(status_);
}

void Service::tellManager(const SERVICE_STATUS& status) {
  if (setup_.tellManager) {
    setup_.tellManager(status);
  } else if (statusHandle_ != nullptr) {
    SERVICE_STATUS copy = status;
    SetServiceStatus(statusHandle_, &copy);
  }
}

SERVICE_STATUS Service::status() {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

// ---- Service main, body and stop ----

void Service::serve(bool registerHandler) {
  if (registerHandler) {
    statusHandle_ = RegisterServiceCtrlHandlerExW(setup_.serviceName.c_str(), controlThunk, this);
    // Files the service itself wrote belong to its account: LocalSystem on Windows, the user
    // under Wine. They are its own, like SYSTEM's and Administrators'.
    setServiceAccount(service::processUserSid());
  }
  report(SERVICE_START_PENDING, 0, kStartWaitHint, true);
  try {
    run();
  } catch (const std::exception& e) {
    failed_ = true;
    logError(L"The Corvantis service failed: " + fromUtf8(e.what()));
  } catch (...) {
    failed_ = true;
    logError(L"The Corvantis service failed.");
  }
  if (host_) {
    // Only after a failure in run: the host is normally shut down there.
    pipe_.stop();
    try {
      host_->shutdown();
    } catch (...) {
    }
    host_.reset();
  }
  endStopReporter();
  reportFinalStop();
}

void Service::run() {
  // The service's own lines (its loop's included) concern the machine as a whole.
  ScopedLogSession machineLines(kLogMachineWide);
  executable_ = ownExecutablePath();
  const std::wstring folder = setup_.dataFolder.empty() ? programDataDir() : setup_.dataFolder;
  setDataDirOverride(folder);
  if (!startupChecks()) return;
  lastResort_ = std::make_unique<service::UnplannedEndGuard>(service::UnplannedEnd{
      folder, [this](DWORD exitCode) { reportEndWithoutStop(exitCode); }, setup_.endProcess});

  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Log::instance().open(childPath(folder, L"logs"));
  if (folderOwnAgain_) {
    logInfo(L"The data folder is Corvantis's own again: the earlier refusal of it was cleared and the service runs.");
  }

  host_ = setup_.makeHost();
  host_->attach([this](std::function<void()> job) { loop_.post(std::move(job)); },
                [this](const ServiceEvent& event) { broadcastEvent(event); });
  // A pipe that cannot be made now is made again by the watchdog tick.
  startPipe();
  host_->prepare();
  host_->launch();
  ready_.store(true);

  const service::SwitchKeys keys = service::switchKeys();
  if (service::resumeWatchdog(keys.root, keys.switchKey)) {
    logError(L"Watchdog on again: a maintenance stop (Setup or a deploy) had turned it off and never finished with "
             L"--install-service.");
  }
  proto::Protection cache;
  cache.watchdogOn = service::watchdogOn();
  if (cache.watchdogOn) {
    const service::ProtectFlags flags = service::readProtectFlags();
    cache.passwordSet = flags.passwordSet;
    cache.menuPassword = flags.menu;
    cache.windowPassword = flags.window;
  }
  watchdogCacheOn_.store(cache.watchdogOn);
  watchdog_ = std::make_unique<service::Watchdog>(watchdogHooks(), cache);
  if (setup_.protectProcess) {
    setup_.protectProcess(cache.watchdogOn);
  } else {
    service::protectProcess(cache.watchdogOn);
  }
  logInfo(cache.watchdogOn
              ? L"Watchdog on: the service cannot be stopped and the window is started again when it is ended."
              : L"Watchdog off: the service accepts stops and the window can be quit.");
  report(SERVICE_RUNNING, service::watchdogControls(cache.watchdogOn, SERVICE_RUNNING), 0, false);
  // The users signed in before the service started, whose windows may not run, disconnected ones
  // too. Listed only now that session changes come: a sign-in during the start is listed, or its
  // event arrives, or both.
  for (const std::uint32_t session : service::signedInSessions()) userArrived(session);

  // The status a window asks for many times a second is answered from a copy the loop keeps.
  loop_.setAfterJobs([this] { refreshStatus(); });
  refreshStatus();
  loop_.run([this] {
    host_->tick();
    watchdogTick();
  });
  signedIn_.stop();

  beginStop(kStopBudgetMs);
  if (setup_.stopBegun) setup_.stopBegun();
  pipe_.broadcast(proto::eventMessage(proto::Event::ServiceStopping));
  // Before anything that may take its time: every program the service holds runs again.
  host_->stopAndRelease();
  Sleep(200);
  pipe_.stop();
  logInfo(L"Corvantis service stopping");
  host_->shutdown();
  host_.reset();
  if (SUCCEEDED(com)) CoUninitialize();
}

bool Service::startupChecks() {
  const std::wstring folder = dataDir();
  const bool refusedBefore = service::dataFolderRefused();
  const std::uint32_t attempts = refusedBefore ? 1 : std::max<std::uint32_t>(1, setup_.folderAttempts);
  service::DataFolderCheck check;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      report(SERVICE_START_PENDING, 0, kFolderRetryWaitHint, true);
      Sleep(1000);
    }
    check = service::checkDataFolder(folder, setup_.folderOps);
    if (check.usable) break;
  }
  const service::SwitchKeys keys = service::switchKeys();
  if (check.usable) {
    folderOwnAgain_ = refusedBefore && service::setDataFolderRefused(false, keys.root, keys.switchKey);
    return true;
  }
  if (refusedBefore) return false;  // reported at an earlier start

  // Nothing of a refused folder is trusted, its journal included, so this resumes nothing then;
  // the release stays here for the day the check accepts a folder that the host cannot use.
  const std::uint32_t resumed = service::releaseJournalAtServiceStart(folder, check);
  std::wstring text = service::dataFolderRefusedMessage();
  if (resumed > 0) {
    text += L"\r\n\r\nResumed " + std::to_wstring(resumed) + L" process(es) the service held when it last stopped.";
  }
  const std::wstring warning = newestWarningLine();
  if (!warning.empty()) text += L"\r\n\r\n" + warning;
  writeApplicationLogError(setup_.serviceName, text);
  // A window learns of the refusal from the switch; when it cannot be written, from the exit code.
  const bool recorded = service::setDataFolderRefused(true, keys.root, keys.switchKey);
  exitCode_ = recorded ? 0 : service::kDataFolderRefusedExitCode;
  return false;
}

void Service::beginStop(std::uint64_t budgetMs) {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(reporterMutex_);
    if (reporterDone_ || stopBegun_) return;
    stopBegun_ = true;
    reporterEvent_.reset(setup_.makeStopEvent ? setup_.makeStopEvent() : CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const std::uint64_t now = GetTickCount64();
    // The deadline first: it alone ends a stop that hangs.
    try {
      if (reporterEvent_) deadline_ = std::thread(&Service::stopDeadline, this, reporterEvent_.get(), now);
    } catch (const std::exception&) {
    }
    if (!deadline_.joinable()) {
      // Without its deadline nothing held may wait on the rest of the stop.
      service::endWithoutStop(service::EndCause{service::EndCause::Kind::stopUnbounded});
    } else {
      try {
        reporter_ = std::thread(&Service::stopReporter, this, budgetMs, reporterEvent_.get(), now);
        started = true;
      } catch (const std::exception&) {
      }
    }
  }
  const std::uint64_t hint = started ? std::min<std::uint64_t>(budgetMs, kLongestWaitHint) : budgetMs;
  report(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(hint), true);
}

void Service::stopReporter(std::uint64_t budgetMs, HANDLE event, std::uint64_t startTick) {
  while (WaitForSingleObject(event, 1000) == WAIT_TIMEOUT) {
    const std::uint64_t elapsed = GetTickCount64() - startTick;
    if (elapsed >= budgetMs) continue;
    report(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(std::min<std::uint64_t>(budgetMs - elapsed, kLongestWaitHint)),
           true);
  }
}

void Service::stopDeadline(HANDLE event, std::uint64_t startTick) {
  for (;;) {
    const std::uint64_t elapsed = GetTickCount64() - startTick;
    if (elapsed >= setup_.stopDeadlineMs) break;
    const std::uint64_t left = std::min<std::uint64_t>(setup_.stopDeadlineMs - elapsed, 1000);
    if (WaitForSingleObject(event, static_cast<DWORD>(left)) != WAIT_TIMEOUT) return;
  }
  // The hung part of the stop may hold any lock (the log's, the status's, the engine's) and the
  // manager may not be answering: the end waits for none of them. It takes back what the journal
  // lists and writes a release line for each suspension it took back, so the next start resumes
  // only what the end could not take back or write down in its time.
  service::EndCause overdue{service::EndCause::Kind::stopOverdue};
  overdue.deadlineMs = setup_.stopDeadlineMs;
  service::endWithoutStop(overdue);
}

void Service::reportEndWithoutStop(DWORD exitCode) {
  constexpr int kLockTries = 20;
  std::unique_lock<std::mutex> lock(statusMutex_, std::defer_lock);
  for (int attempt = 0; attempt < kLockTries && !lock.try_lock(); ++attempt) Sleep(50);
  SERVICE_STATUS stopped{};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  stopped.dwWin32ExitCode = exitCode;
  if (lock.owns_lock()) status_ = stopped;
  tellManager(stopped);
}

DWORD Service::control(DWORD code, DWORD eventType, void* eventData) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      if (!stopsAccepted_.load()) return ERROR_CALL_NOT_IMPLEMENTED;
      beginStop(kStopBudgetMs);
      loop_.post([this] { loop_.stop(); });
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      beginStop(kShutdownBudgetMs);
      loop_.post([this] {
        if (host_) host_->sessionEnding();
        loop_.stop();
      });
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (eventData != nullptr && (eventType == WTS_SESSION_LOGON || eventType == WTS_SESSION_UNLOCK ||
                                   eventType == WTS_CONSOLE_CONNECT || eventType == WTS_REMOTE_CONNECT)) {
        // A user arrives, its window running or not: its own folders count from now on.
        userArrived(static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
      }
      if (eventType == WTS_SESSION_LOGOFF && eventData != nullptr) {
        const std::uint32_t session = static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId;
        signedIn_.left(session);
        loop_.post([this, session] {
          if (watchdog_) watchdog_->forgetQuit(session);
          if (host_) host_->rescanAutorunsAfterSessionChange();
        });
      }
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// ---- Pipe, requests and events ----

bool Service::startPipe() {
  return pipe_.start(
      setup_.pipeName, kSubscribeKind,
      [this](const pipe::ClientInfo& client, const proto::Bytes& request) { return handleRequest(client, request); },
      [this](const pipe::ClientInfo& client, bool listening) { logConnection(client, listening); });
}

void Service::ensurePipe() {
  const std::uint64_t now = GetTickCount64();
  if (lastPipeAttempt_ != 0 && now - lastPipeAttempt_ <= kPipeRetryMs) return;
  lastPipeAttempt_ = now == 0 ? 1 : now;
  if (startPipe()) {
    logInfo(L"Service pipe created: windows can connect.");
    holderReported_ = false;
    return;
  }
  std::uint32_t holder = 0;
  if (!pipe::holderProcessId(setup_.pipeName, holder)) holder = 0;
  if (holderReported_ && holder == reportedHolder_) return;
  holderReported_ = true;
  reportedHolder_ = holder;
  const std::wstring name = holder != 0 ? processImagePath(holder) : std::wstring();
  std::wstring line = L"The service pipe could not be created: another program holds its name";
  if (holder != 0) line += L" (pid " + std::to_wstring(holder) + (name.empty() ? L"" : L", " + name) + L")";
  line += L". The Corvantis window cannot connect until it lets go; trying again every 5 seconds.";
  logError(line);
  host_->postNotice(kProtectionSwitch, notices::pipeNameTaken(holder, name));
}

proto::Bytes Service::handleRequest(const pipe::ClientInfo& client, const proto::Bytes& request) {
  if (!ready_.load()) return proto::errorReply(proto::kStartingText);
  return dispatchRequest(context_, client, request);
}

void Service::logConnection(const pipe::ClientInfo& client, bool listening) {
  // Any user can open and close event streams at will.
  ScopedLogCause cause(requestLogCause(client));
  logInfo(std::wstring(L"Window ") + (listening ? L"listening" : L"gone") + L" (session " +
          std::to_wstring(client.session) + L", pid " + std::to_wstring(client.pid) + L")");
}

void Service::broadcastEvent(const ServiceEvent& event) {
  proto::Bytes message;
  switch (event.kind) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
      message = proto::message(proto::eventForHostEvent(event.kind));
      break;
    case 1: {
      // A held program is shown to administrators and to the windows of its own session only.
      pipe_.broadcast(proto::heldAlertEvent(event.row), [&row = event.row](const pipe::ClientInfo& client) {
        return mayActOnRow(client, row);
      });
      return;
    }
    case 6:
      // The state of the moment, not of when the event arose.
      message = proto::updateStateEvent(host_->updateState());
      break;
    case 7:
      message = proto::updateOfferEvent(event.offer);
      break;
    case 8:
      message = proto::updateHandoverEvent(event.restartWindows, event.text);
      break;
    case 9: {
      // A per-user entry goes to administrators and to the windows of that user only.
      const AutorunRow& row = event.autorun;
      pipe_.broadcast(proto::autorunAlertEvent(row), [&row](const pipe::ClientInfo& client) {
        return autostart::rowVisibleTo(row, client.userSid, client.isAdmin);
      });
      return;
    }
    default:
      return;
  }
  // The marker before the word: a window that ends at once on the hand-over is started again.
  if (event.kind == 8 && event.restartWindows && !pipe_.clients().empty()) {
    service::createRestartMarker(service::restartWindowMarkerIn(dataDir()));
  }
  pipe_.broadcast(message);
}

// ---- Watchdog ----

service::Watchdog::Hooks Service::watchdogHooks() {
  service::Watchdog::Hooks hooks;
  hooks.watchdogOn = [] { return service::watchdogOn(); };
  hooks.readProtectFlags = [] { return service::readProtectFlags(); };
  hooks.protectProcess = setup_.protectProcess ? setup_.protectProcess
                                               : std::function<bool(bool)>([](bool on) { return service::protectProcess(on); });
  hooks.applyControls = [this](bool on) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.dwControlsAccepted = service::watchdogControls(on, status_.dwCurrentState);
    stopsAccepted_.store((status_.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0);
    tellManager(status_);
  };
  hooks.saveTrainingAccepted = [this] { host_->saveTrainingAccepted(); };
  hooks.broadcast = [this](const proto::Bytes& event) { pipe_.broadcast(event); };
  hooks.pipeRunning = [this] { return pipe_.running(); };
  hooks.ensurePipe = [this] { ensurePipe(); };
  hooks.userSessions = [] { return service::userSessions(); };
  hooks.clients = [this] { return pipe_.clients(); };
  hooks.instances = [] {
    std::vector<service::InstanceAge> ages;
    const std::uint64_t now = fileTimeNow();
    for (const service::Instance& instance : service::otherInstances()) {
      ages.push_back({instance.pid, instance.session, service::instanceAgeMs(processCreateTime(instance.pid), now)});
    }
    return ages;
  };
  hooks.userSid = [this](std::uint32_t session) { return userSid(session); };
  hooks.launchWindow = [this](std::uint32_t session, std::wstring& error) {
    return service::launchInUserSession(session, executable_, L"--tray", error);
  };
  hooks.tickNow = [] { return GetTickCount64(); };
  hooks.markerPath = service::restartWindowMarkerIn(dataDir());
  if (setup_.adjustWatchdog) setup_.adjustWatchdog(hooks);
  return hooks;
}

void Service::watchdogTick() {
  if (!watchdog_) return;
  watchdog_->tick();
  watchdogCacheOn_.store(watchdog_->cache().watchdogOn);
}

std::wstring Service::userSid(std::uint32_t session) { return service::sessionUserSid(session); }

void Service::userArrived(std::uint32_t session) {
  loop_.post([this] {
    if (host_) host_->refreshRiskyFolderDefaults();
  });
  // Read and sorted on the follower's thread (takeSignedInUser), after the defaults on the loop. With
  // no user there, or one whose token cannot be read, its window's Hello still counts.
  signedIn_.arrived(session);
}

void Service::takeSignedInUser(std::uint32_t session, const std::wstring& sid, const service::OwnFolders& own) {
  // Sorted here: following a drive letter asks the system, which the loop never waits for.
  service::UserFolderIntake::Outcome outcome = folderIntake_.takeSignedIn(sid, own, tickCount());
  if (!outcome.taken.empty()) {
    loop_.post([this, sid, taken = std::move(outcome.taken)] {
      if (host_) host_->addRiskyFolders(sid, taken);
    });
  }
  if (!outcome.record.empty()) {
    ScopedLogSession lineTag(session);
    Log::instance().write(Level::Warning,
                          outcome.record + L" User " + sid + L", session " + std::to_wstring(session) + L".");
  }
}

// ---- Welcome and status ----

proto::Status Service::statusRecord() {
  proto::Status status;
  EngineApi& engine = host_->engine();
  status.running = engine.isRunning();
  status.paused = engine.status().paused;
  const proto::Protection cache = watchdog_ ? watchdog_->cache() : proto::Protection{};
  status.watchdogOn = cache.watchdogOn;
  status.passwordSet = cache.passwordSet;
  status.menuPassword = cache.menuPassword;
  status.windowPassword = cache.windowPassword;
  const UpdateState update = host_->updateState();
  status.updateState = update.state;
  status.updateVersion = update.version;
  status.updatePercent = static_cast<std::uint32_t>(update.percent);
  return status;
}

void Service::welcomeFacts(const pipe::ClientInfo& client, proto::Welcome& welcome) {
  // The service's folder stays read-only for the windows' users: a window sends its changes as
  // requests, so no access is granted here.
  const std::uint32_t session = client.session;
  loop_.post([this, session] {
    if (watchdog_) watchdog_->forgetQuit(session);
  });
  welcome.version = programVersion();
  welcome.dataFolder = dataDir();
  welcome.logPath = Log::instance().path();
  welcome.elevated = isElevated();
  welcome.programFilesInstall = update::isInstalledCopy();
  welcome.noSettingsFile = host_->settingsFileMissing();
}

void Service::welcomeState(proto::Welcome& welcome) {
  welcome.status = statusRecord();
  const UpdateState update = host_->updateState();
  welcome.updateMessage = update.message;
  welcome.updateCheckTime = update.checkTime;
  welcome.updateLink = update.link;
  welcome.updateFailed = update.failed;
  welcome.upToDate = update.upToDate;
}

void Service::refreshStatus() {
  proto::Status status = statusRecord();
  std::lock_guard<std::mutex> lock(statusCacheMutex_);
  statusCache_ = std::move(status);
}

bool Service::readStatus(proto::Status& status) {
  if (loop_.stopping()) return false;
  std::lock_guard<std::mutex> lock(statusCacheMutex_);
  status = statusCache_;
  return true;
}

bool Service::isOwnWindow(const pipe::ClientInfo& client) {
  if (!client.identityRead || client.userSid.empty()) return false;
  if (!equalsNoCase(client.userSid, userSid(client.session))) return false;
  const std::vector<pipe::ClientInfo> streams = pipe_.clients();
  const bool listening = std::any_of(streams.begin(), streams.end(), [&](const pipe::ClientInfo& s) {
    return s.pid == client.pid && s.session == client.session;
  });
  if (!listening) return false;
  const std::vector<service::Instance> instances = service::otherInstances();
  return std::any_of(instances.begin(), instances.end(), [&](const service::Instance& i) {
    return i.pid == client.pid && i.session == client.session;
  });
}

bool Service::processSession(std::uint32_t pid, std::uint32_t& session) {
  DWORD id = 0;
  if (!ProcessIdToSessionId(pid, &id)) return false;
  session = id;
  return true;
}

// ---- The rest of ServiceHost ----

EngineApi& Service::engine() { return host_->engine(); }
std::uint64_t Service::autorunRevision() { return host_->autorunRevision(); }
bool Service::autostartLocationQuery(std::uint64_t rowId, std::wstring& ownerSid) {
  return host_->autorunRowOwnerSid(rowId, ownerSid);
}
std::wstring Service::addUserFolders(const pipe::ClientInfo& client, const std::vector<std::wstring>& folders) {
  const service::UserFolderIntake::Outcome outcome = folderIntake_.take(client, folders, tickCount());
  if (!outcome.taken.empty()) host_->addRiskyFolders(client.userSid, outcome.taken);
  if (!outcome.record.empty()) {
    ScopedLogCause cause(requestLogCause(client));
    Log::instance().write(Level::Warning, outcome.record + L" Sent by " + requesterText(client) + L".");
  }
  return outcome.refusal;
}
RuleStore& Service::rules() { return host_->rules(); }
void Service::fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) {
  host_->fileChanges(since, wanted, reply);
}
void Service::clearFiles() { host_->clearFiles(); }
Log& Service::log() { return Log::instance(); }
telegram::Notifier::Status Service::telegramState() { return host_->telegramState(); }
bool Service::watchdogOn() { return service::watchdogOn(); }
service::ProtectFlags Service::secureSwitches() { return service::readProtectFlags(); }
bool Service::passwordSet() { return service::watchdogPasswordSet(); }
bool Service::verifyPassword(const std::wstring& password) { return service::checkWatchdogPassword(password); }
bool Service::setSecureSwitch(std::int32_t which, bool on) { return service::setProtectFlag(which, on); }
std::uint64_t Service::tickCount() { return GetTickCount64(); }

void Service::lockedOut(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) {
  logLockout(client, ms, everyone);
  const std::uint32_t pid = client.pid;
  const std::uint32_t session = client.session;
  loop_.post([this, pid, session, ms, everyone] {
    host_->postNotice(kProtectionSwitch,
                      notices::watchdogLockout(pid, session, processImagePath(pid), lockSeconds(ms), everyone));
  });
}

bool Service::runOnLoop(std::function<void()> job) { return onLoop(std::move(job)); }

bool Service::postToLoop(std::function<void()> job) {
  if (loop_.stopping()) return false;
  loop_.post([job = std::move(job), cause = ScopedLogCause::current()] {
    ScopedLogCause caller(cause);
    job();
  });
  return true;
}

void Service::startMonitoring() { host_->startMonitoring(); }
void Service::stopMonitoring() { host_->stopMonitoring(); }
void Service::setPaused(bool paused) { host_->setPaused(paused); }
void Service::setTraining(bool on) { host_->setTraining(on); }
void Service::windowQuit(std::uint32_t session) {
  if (watchdog_) watchdog_->windowQuit(session);
}
void Service::protectionChanged() { watchdogTick(); }

bool Service::prepareSettings(const std::wstring& settingsText, PreparedSettings& prepared) {
  if (loop_.stopping()) return false;
  host_->prepareSettings(settingsText, prepared);
  return true;
}

void Service::applySettings(const PreparedSettings& prepared, bool files, bool holdingAllowed, bool& written,
                            std::wstring& reason) {
  written = host_->writeSettings(prepared, holdingAllowed, reason);
  if (!written) return;
  if (files) {
    host_->filesSettingsChanged();
  } else {
    host_->settingsChanged();
  }
}

void Service::reloadAll() { host_->reloadAll(); }
bool Service::backupNow(std::wstring& message) { return host_->backupNow(message); }
bool Service::restoreFiles(const std::wstring& backup, RestoreStep& step) { return host_->restoreFiles(backup, step); }
bool Service::finishRestore(const RestoreStep& step, std::wstring& message) {
  return host_->finishRestore(step, message);
}

// The backups folder comes from the settings in use and the files are worked on here, on the
// request's thread, so a flood of notes or deletes never holds the loop that a stop and a window's
// welcome wait behind.
bool Service::setBackupNote(const std::wstring& backup, const std::wstring& note, std::wstring& message) {
  return host_->setBackupNote(host_->backupsFolder(), backup, note, message);
}

void Service::deleteBackups(const std::vector<std::wstring>& backups, std::vector<std::wstring>& deleted,
                            std::vector<std::wstring>& errors) {
  deleted = host_->deleteBackups(host_->backupsFolder(), backups, errors);
}

bool Service::telegramTest() { return host_->telegramTest(); }
void Service::checkForUpdate(bool userAsked, bool announce) { host_->checkForUpdate(userAsked, announce); }
void Service::installUpdate() { host_->installUpdate(); }
void Service::reloadWatchdog() { watchdogTick(); }

}  // namespace corvantis
