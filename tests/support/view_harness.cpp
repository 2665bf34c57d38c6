/*
 * Hosts a View in a real top-level window and drives it as a user would, by messages sent to that
 * window. The constructor loads settings and rules from the private data folder, makes the window,
 * then the View, and only then routes messages through windowProc, which finds the View in the
 * window's user data. Actions such as click and resize end in settle, so a test sees the finished,
 * painted state. The View must go before its window, and endView unhooks it first.
 */
#include "support/view_harness.h"

#include <windows.h>
#include <commctrl.h>

#include <cstdlib>

#include "core/log.h"
#include "support/screen_capture.h"
#include "ui/frame/canvas.h"
#include "ui/view_impl.h"

namespace corvantis::test {

namespace {

constexpr wchar_t kClass[] = L"Corvantis.TestMain";

// The class starts with DefWindowProcW because no View exists while the window is being created;
// the constructor swaps in windowProc later. The flag makes further harnesses in the process reuse
// the class.
void registerClass() {
  static bool done = false;
  if (done) return;
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES |
                                                      ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  done = true;
}

}  // namespace

ViewHarness::ViewHarness() : ViewHarness(Options()) {}

ViewHarness::ViewHarness(Options options) {
  if (!options.settingsText.empty()) writeFileBytes(data_.path() + L"\\settings.ini", options.settingsText);
  config_ = std::make_unique<Config>(data_.path() + L"\\settings.ini");
  config_->load(false);
  rules_ = std::make_unique<RuleStore>(data_.path());
  rules_->load();
  registerClass();
  // The options give the client size; this grows it by borders and caption to the outer size
  // CreateWindowExW expects.
  RECT frame{0, 0, options.width, options.height};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  window_ = CreateWindowExW(0, kClass, L"Corvantis", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  EngineApi& api = options.realEngine ? *options.realEngine : static_cast<EngineApi&>(engine);
  view_ = View::make(window_, *config_, *rules_, api, files, std::move(options.callbacks));
  // The pointer goes in before the procedure, so windowProc finds the View from its first message
  // on.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view_.get()));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ViewHarness::windowProc));
  // Again, now that the window answers WM_GETMINMAXINFO: sizes past the screen are allowed.
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  if (options.visible) ShowWindow(window_, SW_SHOWNOACTIVATE);
  if (options.create) view_->create();
  settle();
}

// The View is ended first, so the messages DestroyWindow sends reach DefWindowProcW alone. A test
// may have called endView already; a second call changes nothing.
ViewHarness::~ViewHarness() {
  endView();
  DestroyWindow(window_);
  pumpMessages();
}

void ViewHarness::endView() {
  // Cleared before the View is destroyed: a message arriving during its destruction must not reach
  // a half-destroyed object.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  view_.reset();
}

LRESULT CALLBACK ViewHarness::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETMINMAXINFO) {
    // Window tests lay out sizes larger than the test screen.
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    info->ptMaxTrackSize = {8000, 8000};
    info->ptMaxSize = {8000, 8000};
    return 0;
  }
  auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (view) {
    if (message == WM_SIZE) {
      // Before View::create there may be nothing to lay out, so an early WM_SIZE is swallowed.
      if (view->impl().laidOut() || !view->impl().controls.empty()) view->layout();
      return 0;
    }
    LRESULT result = 0;
    // False from handleMessage means the View leaves the message to the default handling below.
    if (view->handleMessage(message, wParam, lParam, result)) return result;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The first pump lets waiting messages mark areas invalid, the paint calls then draw window and
// children at once, and the second pump runs whatever painting posted.
void ViewHarness::settle() {
  pumpMessages();
  UpdateWindow(window_);
  RedrawWindow(window_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  pumpMessages();
}

void ViewHarness::resize(int width, int height) {
  RECT frame{0, 0, width, height};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  RECT client{};
  GetClientRect(window_, &client);
  // If the system did not grant the size asked for, the View is still told of it, so layout can be
  // tested at that size.
  if (client.right != width || client.bottom != height) {
    SendMessageW(window_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
  }
  settle();
}

void ViewHarness::click(int id) {
  SendMessageW(window_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  settle();
}

void ViewHarness::turnWheel(int notches) {
  // A negative wheel delta scrolls down, hence the flipped sign. turnWheel(3) sends three messages
  // of -120 each, one per notch, rather than a single one of -360.
  const auto delta = static_cast<WORD>(notches > 0 ? -WHEEL_DELTA : WHEEL_DELTA);
  for (int turn = 0; turn < std::abs(notches); ++turn) SendMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, delta), 0);
  settle();
}

// Paints only what waits to be painted, as the window's own message loop would: a forced repaint of
// the whole window would hide a change never marked for painting (and costs a full Direct2D pass).
Screenshot ViewHarness::capture() {
  settle();
  return captureWindow(window_);
}

Screenshot ViewHarness::screenshot(const std::wstring& name) {
  Screenshot shot = capture();
  // The back end is part of the file name, so Direct2D and GDI runs do not overwrite each other's
  // pictures.
  savePng(shot, screenshotFolder() + L"\\" + name + L"-" + backEnd() + L".png");
  return shot;
}

Screenshot ViewHarness::screenshotOfScreen(const std::wstring& name) {
  settle();
  RECT client{};
  GetClientRect(window_, &client);
  // The RECT is passed as two points, its top-left and bottom-right corners.
  MapWindowPoints(window_, HWND_DESKTOP, reinterpret_cast<POINT*>(&client), 2);
  return test::screenshotOfScreen(client, name, backEnd());
}

Settings ViewHarness::savedSettings() const {
  // A second Config reads the file itself, so changes held only in config_ do not show up.
  Config fresh(data_.path() + L"\\settings.ini");
  fresh.load(false);
  return fresh.settings;
}

HWND ownTopWindow(const wchar_t* className, const wchar_t* title) {
  // Each search resumes after the window last found, passing over those of other processes.
  for (HWND window = FindWindowExW(nullptr, nullptr, className, title); window != nullptr;
       window = FindWindowExW(nullptr, window, className, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

bool logHas(const std::wstring& text, bool part) {
  std::uint64_t first = 0, next = 0;
  for (const LogLine& line : Log::instance().linesSince(0, first, next)) {
    // With `part`, "saved" matches the line "rule saved"; without it, only the line "saved" does.
    if (part ? line.text.find(text) != std::wstring::npos : line.text == text) return true;
  }
  return false;
}

std::wstring ViewHarness::backEnd() {
  return Canvas::instance().resources().ensureDirect2D() ? L"d2d" : L"gdi";
}

}  // namespace corvantis::test
