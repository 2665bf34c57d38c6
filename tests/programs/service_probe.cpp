// A tiny Windows service for the service-control tests. Its behaviour comes from the file
// "<exe>.mode" beside it, read at start: "refuse" stops at once with the data-folder refusal's exit
// codes; "nostop" runs without accepting the stop control until that file is deleted; anything
// "slowstop" stays stop-pending for 1.5 s after a stop; anything else (or no file) runs until it is
// stopped.
#include <windows.h>

#include <string>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
HANDLE stopEvent = nullptr;

std::wstring modePath() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, length) + L".mode";
}

std::string readMode() {
  HANDLE file = CreateFileW(modePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[32] = {};
  DWORD read = 0;
  ReadFile(file, buffer, sizeof(buffer) - 1, &read, nullptr);
  CloseHandle(file);
  return std::string(buffer, read);
}

void report(DWORD state, DWORD accepted, DWORD win32Exit = 0, DWORD specificExit = 0) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = win32Exit;
  status.dwServiceSpecificExitCode = specificExit;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  statusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", control, nullptr);
  if (statusHandle == nullptr) return;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string mode = readMode();
  if (mode.rfind("refuse", 0) == 0) {
    // As the real service does: start-pending while it checks its folder, then the refusal.
    report(SERVICE_START_PENDING, 0);
    Sleep(500);
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 60417);
    return;
  }
  if (mode.rfind("nostop", 0) == 0) {
    report(SERVICE_RUNNING, 0);
    while (GetFileAttributesW(modePath().c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(100);
  }
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(stopEvent, INFINITE);
  if (mode.rfind("slowstop", 0) == 0) Sleep(1500);
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain() {
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
