/*
 * Registers, starts, stops and removes the program's Windows service through the Service Control
 * Manager. Installing checks the executable, creates or updates the registration, applies the
 * recovery options and the stored switches, and then takes the same start path as a plain start;
 * uninstalling goes through the stop first. Operations that return text give an empty string for
 * success and otherwise a message for the user. Starting and stopping poll the service on the
 * caller's thread, so a call can block for about a minute and a half. The service name and the
 * source of the refusal message are shared by the whole process, each behind its own mutex.
 */
#include "service/service_install.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/seam.h"
#include "core/text.h"
#include "net/update_install.h"
#include "service/machine_switches.h"

namespace corvantis {

// The system's text followed by the code, so code 5 ends in " (5)". When there is no text, or it
// is already the plain "error 5", that form is returned alone and the number is not repeated.
std::wstring errorText(std::uint32_t code) {
  std::wstring fallback = L"error " + std::to_wstring(code);
  std::wstring text = trim(windowsErrorText(code));
  if (text.empty() || text == fallback) return fallback;
  return text + L" (" + std::to_wstring(code) + L")";
}

namespace service {
namespace {

constexpr wchar_t kDescription[] =
    L"Real-time process guard: catches every new program the moment it starts, holds unsigned ones and keeps the "
    L"Corvantis window running (watchdog).";
constexpr wchar_t kNotInstalledCopy[] =
    L"The service is installed only for the copy of Corvantis that its setup put in Program Files: a service runs "
    L"with full rights, so its program must not lie in a folder that users can change. Install Corvantis with its "
    L"setup, then try again.";
constexpr wchar_t kShortRefusedMessage[] =
    L"Corvantis's service cannot start: its data folder is not safe (see the Application log).";

// The messages for the 60, 15 and 90 second limits spell out their numbers, so changing one of
// those limits means changing its text too. Only the running limit is turned into words from its
// value.
constexpr std::uint64_t kPollMs = 250;
constexpr std::uint64_t kStopPendingLimitMs = 60000;
constexpr std::uint32_t kRunningLimitMs = 30000;
constexpr std::uint64_t kRefusedStopLimitMs = 15000;
constexpr std::uint64_t kWholeStopLimitMs = 90000;

std::mutex nameMutex;
// Hands out a reference to the shared name, so callers hold nameMutex for as long as they use it.
std::wstring& nameInForce() {
  static std::wstring name = L"Corvantis";
  return name;
}

Seam<bool(const std::wstring&)> installableSeam;

std::mutex refusedMutex;
// Callers hold refusedMutex while they use the reference.
std::function<std::wstring()>& refusedSource() {
  static std::function<std::wstring()> source;
  return source;
}

// The source is copied under the lock and called after it is released: it may be slow, or may
// itself set a new source, which would deadlock on this non-recursive mutex. With no source set,
// the short text is used.
std::wstring refusedMessage() {
  std::function<std::wstring()> source;
  {
    std::lock_guard<std::mutex> lock(refusedMutex);
    source = refusedSource();
  }
  return source ? source() : std::wstring(kShortRefusedMessage);
}

std::wstring ownExecutable() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A length equal to the buffer size means the path was cut off. Both failures give an empty
  // path, which mayRegister refuses.
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

// Only this very executable, and only as the installed copy: anything else could be swapped by a
// user and would then run as SYSTEM.
bool installable(const std::wstring& executable) {
  // A replacement check decides alone; the real conditions are then not looked at.
  if (auto replacement = installableSeam.current()) return (*replacement)(executable);
  return mayRegister(executable, ownExecutable(), update::isInstalledCopy());
}

// A failed query leaves the state 0 (none), which matches no state it is compared with.
bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  status = SERVICE_STATUS_PROCESS{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &needed) != FALSE;
}

// Ignores the result of the query on purpose: a failure leaves 0, so callers see a state that is
// neither running nor stopping.
DWORD currentState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status;
  queryStatus(service, status);
  return status.dwCurrentState;
}

// Reads the thread's last error, so it must be called straight after the failed open, before
// another API call can overwrite it.
std::wstring cannotOpenManager() { return L"Cannot open the Service Control Manager: " + errorText(GetLastError()); }

// The results are ignored: the registration stands even if one of these extras cannot be set.
void applyRegistrationExtras(SC_HANDLE service) {
  std::wstring description = kDescription;
  SERVICE_DESCRIPTIONW descriptionInfo{description.data()};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &descriptionInfo);

  // Restart delays in milliseconds for the first, second and third failure: 1 s, 1 s, 3 s.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 3000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 0;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);

  // Without this flag the restarts follow only a process that dies without reporting a stop; with
  // it they also follow a reported stop with a non-zero exit code.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);

  // How long, in milliseconds, Windows waits for the service after the preshutdown notice: 20 s.
  SERVICE_PRESHUTDOWN_INFO preshutdown{20000};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
}

// An installation turns the watchdog on (first install, or the end of a maintenance stop) and
// forgets an old refusal of the data folder. Failures here are not reported.
void applyInstallSwitches() {
  SwitchKeys keys = switchKeys();
  // Written only when missing, so installing over an existing copy does not overwrite a stored
  // choice here.
  if (!watchdogValueExists()) writeDword(L"Watchdog", 1, keys.root, keys.switchKey);
  resumeWatchdog(keys.root, keys.switchKey);
  setDataFolderRefused(false, keys.root, keys.switchKey);
}

}  // namespace

// Returns a copy, which stays valid when the name is replaced later.
std::wstring serviceName() {
  std::lock_guard<std::mutex> lock(nameMutex);
  return nameInForce();
}

// All three must hold: an installed copy, a known path of the running program, and the same file
// by pathKey. An empty running path is refused explicitly, so a failed lookup can never match an
// empty argument.
bool mayRegister(const std::wstring& executable, const std::wstring& runningExecutable, bool installedCopy) {
  return installedCopy && !runningExecutable.empty() && pathKey(runningExecutable) == pathKey(executable);
}

// The quotes keep a path with spaces in one piece: C:\Program Files\A\a.exe becomes "C:\Program
// Files\A\a.exe" --service.
std::wstring serviceCommandLine(const std::wstring& executable) { return L"\"" + executable + L"\" --service"; }

std::wstring install(const std::wstring& executable) {
  if (!installable(executable)) return kNotInstalledCopy;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return cannotOpenManager();
  std::wstring name = serviceName();
  std::wstring commandLine = serviceCommandLine(executable);
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (service) {
    // An existing registration is rewritten, so its command line follows the executable being
    // installed. The null arguments leave the other values, such as the account, as they are.
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, name.c_str()))
      return L"Cannot update the service: " + errorText(GetLastError());
  } else {
    // Reached after any failed open, not only for a missing service; if it exists but could not be
    // opened, the creation fails and its error is reported. The null account means LocalSystem.
    service.reset(CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return L"Cannot create the service: " + errorText(GetLastError());
  }
  applyRegistrationExtras(service.get());
  // Must come before the start: waitRunning reads the refusal mark, and an old one would turn the
  // first stopped state it sees into a refusal message.
  applyInstallSwitches();
  return startAndWait(service.get());
}

// Answers false only when Windows says the service does not exist. Any other failure, such as
// denied access, counts as installed.
bool isInstalled() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return true;
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_QUERY_STATUS));
  return service || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

// Keeps "not installed" apart from "could not find out". Paused states, and those on the way into
// or out of a pause, also come back as Unknown.
State state() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return State::Unknown;
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_QUERY_STATUS));
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? State::NotInstalled : State::Unknown;
  SERVICE_STATUS_PROCESS status;
  if (!queryStatus(service.get(), status)) return State::Unknown;
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED: return State::Stopped;
    case SERVICE_START_PENDING: return State::StartPending;
    case SERVICE_RUNNING: return State::Running;
    case SERVICE_STOP_PENDING: return State::StopPending;
    default: return State::Unknown;
  }
}

std::wstring start() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return cannotOpenManager();
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service) return L"Cannot open the service: " + errorText(GetLastError());
  return startAndWait(service.get());
}

// Waits out a stop in progress, sends the start, then waits for the running state. If the first
// query fails, the state is 0 and the start is still tried, so its own error is what gets
// reported.
std::wstring startAndWait(SC_HANDLE service) {
  DWORD current = currentState(service);
  if (current == SERVICE_STOP_PENDING) {
    std::uint64_t firstPoll = GetTickCount64();
    for (;;) {
      SERVICE_STATUS_PROCESS status;
      if (!queryStatus(service, status)) return L"The service is still stopping after 60 seconds; it was not started again.";
      current = status.dwCurrentState;
      if (current == SERVICE_STOPPED) break;
      if (GetTickCount64() - firstPoll >= kStopPendingLimitMs)
        return L"The service is still stopping after 60 seconds; it was not started again.";
      Sleep(static_cast<DWORD>(kPollMs));
    }
  }
  if (current == SERVICE_RUNNING) return {};
  if (!StartServiceW(service, 0, nullptr)) {
    DWORD error = GetLastError();
    // Already running is no failure: someone else may have started the service since the query,
    // and the wait below confirms its state.
    if (error != ERROR_SERVICE_ALREADY_RUNNING) return L"Cannot start the service: " + errorText(error);
  }
  return waitRunning(service, kRunningLimitMs);
}

// Polls until the service runs, its data folder is refused, or the time is up. A stopped state
// alone does not end the wait. The message gives whole seconds, so 30000 becomes "30".
std::wstring waitRunning(SC_HANDLE service, std::uint32_t timeoutMs) {
  std::uint64_t startTick = GetTickCount64();
  for (;;) {
    SERVICE_STATUS_PROCESS status;
    if (!queryStatus(service, status)) return L"Cannot read the state of the service: " + errorText(GetLastError());
    if (status.dwCurrentState == SERVICE_RUNNING) return {};
    if (status.dwCurrentState == SERVICE_STOPPED) {
      bool refusedCode = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
                         status.dwServiceSpecificExitCode == kDataFolderRefusedExitCode;
      if (refusedCode || dataFolderRefused()) return refusedMessage();
    }
    // A service that stopped for another reason may be restarted by its failure actions.
    if (GetTickCount64() - startTick >= timeoutMs)
      return L"The service did not reach the running state in " + std::to_wstring(timeoutMs / 1000) + L" seconds.";
    Sleep(static_cast<DWORD>(kPollMs));
  }
}

// Each pass reads the state first, then judges the error left by the previous attempt, and only
// then sends a stop, and only to a running or paused service. A service that does not exist or has
// already stopped counts as success.
std::wstring stop() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return cannotOpenManager();
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!service) {
    DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return L"Cannot open the service: " + errorText(error);
  }
  std::uint64_t startTick = GetTickCount64();
  std::uint64_t firstRefused = 0;
  bool refused = false;
  DWORD lastError = 0;
  for (;;) {
    SERVICE_STATUS_PROCESS status;
    bool read = queryStatus(service.get(), status);
    if (read && status.dwCurrentState == SERVICE_STOPPED) return {};
    bool sendStop = false;
    // The service ended between the query and the stop request, which is the result wanted.
    if (lastError == ERROR_SERVICE_NOT_ACTIVE) return {};
    if (lastError == ERROR_INVALID_SERVICE_CONTROL || lastError == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      // refused: wait and send it again
    } else if (lastError != 0) {
      return L"Cannot stop the service: " + errorText(lastError);
    } else if (!read) {
      return L"Cannot read the state of the service.";
    } else if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_PAUSED) {
      sendStop = true;
    }
    if (sendStop) {
      SERVICE_STATUS ignored{};
      if (ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
        refused = false;
      } else {
        lastError = GetLastError();
        // Only the first refusal in a row sets the clock: with retries every 250 ms, the 15
        // seconds still count from the first one. An accepted stop clears the mark.
        if (!refused) {
          refused = true;
          firstRefused = GetTickCount64();
        }
        // Skips the pause and the reset of lastError, so the next pass judges this error at once
        // against a fresh state.
        continue;
      }
    } else if (refused && GetTickCount64() - firstRefused >= kRefusedStopLimitMs) {
      return L"The service did not accept the stop for 15 seconds. While its watchdog is on it refuses every stop; "
             L"with the watchdog off it is busy: try again in a moment.";
    }
    if (GetTickCount64() - startTick >= kWholeStopLimitMs) return L"The service did not stop in 90 seconds.";
    Sleep(static_cast<DWORD>(kPollMs));
    // Clearing the error after the pause is what lets the next pass send the stop again.
    lastError = 0;
  }
}

std::wstring uninstall() {
  std::wstring stopped = stop();
  // A failed stop ends here with the registration untouched, so a service that is still running is
  // not deleted.
  if (!stopped.empty()) return stopped;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return cannotOpenManager();
  ServiceHandle service(OpenServiceW(manager.get(), serviceName().c_str(), DELETE));
  if (!service) {
    DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return L"Cannot open the service: " + errorText(error);
  }
  if (!DeleteService(service.get())) {
    DWORD error = GetLastError();
    // Already marked for deletion counts as removed: Windows drops the entry once the service has
    // stopped and the last open handle to it is closed.
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE) return L"Cannot remove the service: " + errorText(error);
  }
  return {};
}

// An empty function brings back the short built-in text.
void setDataFolderRefusedMessage(std::function<std::wstring()> message) {
  std::lock_guard<std::mutex> lock(refusedMutex);
  refusedSource() = std::move(message);
}

namespace test_seams {
// Returns the name that was in force, so a test can put it back.
std::wstring setServiceName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(nameMutex);
  return std::exchange(nameInForce(), name);
}

InstallableCheck setInstallableCheck(InstallableCheck check) { return installableSeam.replace(std::move(check)); }
}  // namespace test_seams

}  // namespace service
}  // namespace corvantis
