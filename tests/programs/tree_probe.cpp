// Test helper: with argv[1] = depth above 0, starts itself with depth - 1 (a chain of descendants),
// then sleeps argv[2] milliseconds (default 60000) and exits with code 0.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  unsigned long depth = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 0;
  unsigned long lifeMs = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60000;
  if (depth > 0) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(depth - 1) + L" " +
                           std::to_wstring(lifeMs);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }
  Sleep(lifeMs);
  return 0;
}
