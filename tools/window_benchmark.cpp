// Prints how long the main window takes with 50,000 rows in the Activity list: a full refresh from
// the engine (rows copied, the owner-data list given its count) and one paint of the whole window
// (frame and list). Measures with Direct2D, then starts itself again with CORVANTIS_NO_D2D for GDI.
//
//   window_benchmark [--rows N] [--rounds N]
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/text.h"
#include "support/fake_engine.h"
#include "ui/frame/canvas.h"
#include "ui/view.h"
#include "ui/view_impl.h"

using namespace corvantis;

namespace {

View* gView = nullptr;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (gView) {
    if (message == WM_SIZE) {
      gView->layout();
      return 0;
    }
    LRESULT result = 0;
    if (gView->handleMessage(message, wParam, lParam, result)) return result;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

int argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs this program again with the GDI back end and waits for it; its output goes to ours.
void runGdiChild(int rows, int rounds) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --rows " + std::to_wstring(rows) + L" --rounds " +
                         std::to_wstring(rounds);
  SetEnvironmentVariableW(L"CORVANTIS_NO_D2D", L"1");
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = std::max(1, argument(argc, argv, "--rows", 50000));
  const int rounds = std::max(1, argument(argc, argv, "--rounds", 5));
  const bool gdi = GetEnvironmentVariableW(L"CORVANTIS_NO_D2D", nullptr, 0) != 0;

  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"cvt-window-benchmark-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());

  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"Corvantis.Benchmark";
  RegisterClassExW(&wc);

  Config config(folder + L"\\settings.ini");
  config.load(false);
  RuleStore rules(folder);
  rules.load();
  test::FakeEngine engine;
  test::FakeFiles files;
  for (int i = 0; i < rows; ++i) {
    engine.rows.push_back(test::FakeEngine::processRow(static_cast<std::uint64_t>(i) + 1,
                                                       L"program" + std::to_wstring(i) + L".exe",
                                                       i % 5 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed));
  }
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Corvantis", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 1280, 860,
                                nullptr, nullptr, wc.hInstance, nullptr);
  auto view = View::make(window, config, rules, engine, files, ViewCallbacks());
  gView = view.get();
  ShowWindow(window, SW_SHOWNOACTIVATE);
  view->create();
  view->impl().showPage(1);
  pump();

  std::vector<double> refreshes, paints;
  for (int round = 0; round < rounds; ++round) {
    ++engine.rev;
    const double start = steadyMilliseconds();
    view->impl().refreshFromEngine(true);
    refreshes.push_back(steadyMilliseconds() - start);
    pump();
    const double paintStart = steadyMilliseconds();
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    GdiFlush();
    paints.push_back(steadyMilliseconds() - paintStart);
  }
  const int listed = ListView_GetItemCount(view->impl().controlWindow(310));
  std::wprintf(L"%ls: %d rows listed; full refresh %.1f ms, one paint %.1f ms (median of %d)\n",
               gdi ? L"GDI" : (Canvas::instance().resources().ensureDirect2D() ? L"Direct2D" : L"GDI (no Direct2D)"),
               listed, median(refreshes), median(paints), rounds);
  std::fflush(stdout);

  gView = nullptr;
  view.reset();
  DestroyWindow(window);
  DeleteFileW((folder + L"\\settings.ini").c_str());
  RemoveDirectoryW((folder + L"\\logs").c_str());
  RemoveDirectoryW(folder.c_str());
  if (!gdi) runGdiChild(rows, rounds);
  return 0;
}
