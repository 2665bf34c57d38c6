// Test helper: a program with a main window of Corvantis's class, as the close of running copies
// sees one. "close" ends when Windows says the session ends (the restart manager's close); "stay"
// ignores it. Either way it ends by itself after argv[2] milliseconds (default 60000).
#include <windows.h>

#include <cwchar>

namespace {

bool closeOnEnd = true;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && wParam && closeOnEnd) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  closeOnEnd = argc < 2 || std::wcscmp(argv[1], L"stay") != 0;
  const unsigned long lifetimeMs = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60000;
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"Corvantis.Main";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, L"Corvantis.Main", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  if (window == nullptr) return 3;
  SetTimer(window, 1, lifetimeMs, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
