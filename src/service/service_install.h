// Installing, updating, starting, stopping, querying and removing the Windows service "Corvantis"
// through the Service Control Manager. Every operation that can fail returns a text: empty on
// success, otherwise one full sentence for the user. None of them logs; the caller shows or logs
// the text.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

// The system's text for a Windows error code followed by " (code)", or "error <code>" when the
// system has no text for it.
std::wstring errorText(std::uint32_t code);

namespace service {

// The state of the service as the window and the commands see it.
enum class State : std::int32_t {
  NotInstalled = 0,
  Stopped = 1,
  StartPending = 2,
  Running = 3,
  StopPending = 4,
  Unknown = 5,  // no manager, no access, no state, or paused and the like
};

// The service-specific exit code of a service that refused its data folder (with 1066).
inline constexpr DWORD kDataFolderRefusedExitCode = 60417;

// The service's name and display name, "Corvantis".
std::wstring serviceName();
// The registered command line: the quoted executable path, a blank and --service.
std::wstring serviceCommandLine(const std::wstring& executable);

// Registers (or updates in place) the service for the executable, sets its description, failure
// actions and pre-shutdown time-out, turns the watchdog switches on as an installation does and
// starts it. Refused unless the executable is this program's installed copy under Program Files:
// a service runs as SYSTEM, so its file must not lie where a user could replace it.
std::wstring install(const std::wstring& executable);
// The rule behind install's refusal: only the running executable itself, and only while it is the
// installed copy.
bool mayRegister(const std::wstring& executable, const std::wstring& runningExecutable, bool installedCopy);
// False only when the manager says the service does not exist.
bool isInstalled();
State state();
std::wstring start();
// Waits out a stop in progress (60 s), starts the service unless it runs, then waitRunning (30 s).
std::wstring startAndWait(SC_HANDLE service);
// Polls every 250 ms; a service that refused its data folder ends the wait at once.
std::wstring waitRunning(SC_HANDLE service, std::uint32_t timeoutMs);
// Sends the stop until the service is stopped; a refused stop (watchdog on) is retried for 15 s,
// the whole stop takes at most 90 s. A service that does not exist counts as stopped.
std::wstring stop();
// stop, then delete the registration; leaves the machine switches as they are.
std::wstring uninstall();

// The data-folder unit supplies the message shown when the service refused its folder; until it
// does, a short form of that message is used.
void setDataFolderRefusedMessage(std::function<std::wstring()> message);

namespace test_seams {
// Tests only: another service name (the same name is used as display name); returns the previous.
std::wstring setServiceName(const std::wstring& name);
// Tests only: replaces the test that the executable may be registered (the running executable and
// the installed copy under Program Files). An empty function restores the real test.
using InstallableCheck = std::function<bool(const std::wstring& executable)>;
InstallableCheck setInstallableCheck(InstallableCheck check);
}  // namespace test_seams

}  // namespace service
}  // namespace corvantis
