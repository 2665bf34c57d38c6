// Test runner helper: holds one hidden top-level window for the whole test run, so that Wine's
// desktop process is started once, by this program, with its output going nowhere. Started by a
// test instead, the desktop process would inherit that test's output pipe and keep the test runner
// waiting on it until the run ends. Ends when the Wine prefix is stopped.
#include <windows.h>

int wmain() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"Corvantis.TestDesktopKeeper";
  if (!RegisterClassW(&windowClass)) return 1;
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
