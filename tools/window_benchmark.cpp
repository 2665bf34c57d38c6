// Prints what the main window costs with 50,000 rows in the Activity list, each figure beside a
// bare owner-data ListView of the same rows in the same run:
// - a full refresh from the engine (every row read, the owner-data list given its count) and one paint
//   of the whole window (frame and list), with the frame's own paint (the list hidden);
// - a refresh after one start, with the All and the Unique button and in the tree view (which follows
//   the changed rows as the list does);
// - a stream of process starts (20 a second by default) into the engine while the window shows
//   the Activity page: the share of the time the UI thread is busy, how long a click on a row
//   waits for its answer and which messages took the time; then the same stream into the bare list,
//   refreshed as often and the same way (its count set, its rows painted);
// - a window connected to the service, an administrator's and a standard user's: the bytes and time
//   of the snapshot after one change.
// The engine is a real one that acts on no process; its rows are put in as its start path would.
// Measures with Direct2D, then starts itself again with CORVANTIS_NO_D2D for GDI.
//
//   window_benchmark [--rows N] [--rounds N] [--starts-per-second N] [--stream-seconds N] [--refresh-only]
// --refresh-only stops after the full refresh and paint (for a profiler, or to repeat them often).
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/remote_engine.h"
#include "app/service_link.h"
#include "config/config.h"
#include "config/rule_store.h"
#include "core/text.h"
#include "engine/engine.h"
#include "service/pipe_server.h"
#include "service/request_dispatch.h"
#include "service/request_test_double.h"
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

// The bare list: an owner-data ListView that shows its rows newest first with plain cell texts.
// Its rows are kept oldest first (the engine's order, rising ids), so a start appends one.
std::deque<ProcessRow> gBareRows;

const ProcessRow& bareRow(int shown) { return gBareRows[gBareRows.size() - 1 - static_cast<std::size_t>(shown)]; }

// Brings the bare list's rows up to date with the engine's changes, as plainly as a list can.
void applyBareChanges(RowChanges changes) {
  if (changes.whole) {
    gBareRows.assign(std::make_move_iterator(changes.rows.begin()), std::make_move_iterator(changes.rows.end()));
    return;
  }
  auto byId = [](std::uint64_t id) {
    return std::lower_bound(gBareRows.begin(), gBareRows.end(), id,
                            [](const ProcessRow& row, std::uint64_t value) { return row.id < value; });
  };
  for (std::uint64_t id : changes.removed) {
    auto at = byId(id);
    if (at == gBareRows.end() || at->id != id) continue;
    if (at == gBareRows.begin()) {
      gBareRows.pop_front();
    } else {
      gBareRows.erase(at);
    }
  }
  for (ProcessRow& row : changes.rows) {
    auto at = byId(row.id);
    if (at != gBareRows.end() && at->id == row.id) {
      *at = std::move(row);
    } else {
      gBareRows.insert(at, std::move(row));
    }
  }
}

std::wstring bareCellText(const ProcessRow& r, int row, int column) {
  switch (column) {
    case 1: return std::to_wstring(row + 1);
    case 3: return r.name;
    case 4: return std::to_wstring(r.pid);
    case 5: return formatSize(r.size);
    case 6: return r.parentName;
    case 7: return L"!";
    case 8: return r.path;
    case 9: return signatureStatusName(r.signature.status);
    default: return {};
  }
}

LRESULT CALLBACK bareProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    if (header->code == LVN_GETDISPINFOW) {
      LVITEMW& item = reinterpret_cast<NMLVDISPINFOW*>(header)->item;
      if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0 && item.iItem >= 0 &&
          static_cast<std::size_t>(item.iItem) < gBareRows.size()) {
        const std::wstring text = bareCellText(bareRow(item.iItem), item.iItem, item.iSubItem);
        wcsncpy_s(item.pszText, static_cast<std::size_t>(item.cchTextMax), text.c_str(), _TRUNCATE);
      }
      return 0;
    }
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

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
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

double highest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

double paintOnce(HWND window) {
  const double start = steadyMilliseconds();
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  GdiFlush();
  return steadyMilliseconds() - start;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Runs this program again with the GDI back end and waits for it; its output goes to ours.
void runGdiChild(int argc, char** argv) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  for (int i = 1; i < argc; ++i) command += L" " + fromUtf8(argv[i]);
  SetEnvironmentVariableW(L"CORVANTIS_NO_D2D", L"1");
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// The standard user whose connected window is measured: the rows of session 1 are its own, those
// of session 2 another user's.
constexpr const wchar_t* kStandardUserSid = L"S-1-5-21-7-7-7-1001";
constexpr const wchar_t* kOtherUserSid = L"S-1-5-21-7-7-7-1002";

// One row as the start path makes it: checked rows carry their hash and signature, and the session
// and user of their process.
ProcessRow streamRow(Engine& engine, std::uint64_t n, std::uint64_t caught) {
  ProcessRow row = test::FakeEngine::processRow(engine.nextRowId++, L"program" + std::to_wstring(n % 4000) + L".exe",
                                                n % 5 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed);
  row.sha256 = std::wstring(64, static_cast<wchar_t>(L'a' + n % 6));
  row.md5 = std::wstring(32, L'b');
  row.reason = L"Signed";
  row.signature.status = n % 3 == 0 ? SignatureStatus::Signed : SignatureStatus::Unsigned;
  row.caught = caught;
  row.session = static_cast<std::uint32_t>(1 + n % 2);
  row.userSid = row.session == 1 ? kStandardUserSid : kOtherUserSid;
  return row;
}

// Feeds the engine a start every period: the new row while it is checked, and the check's end on
// the row before it; the auto-clean keeps the list at its length.
class StartStream {
 public:
  StartStream(Engine& engine, int perSecond, std::size_t keep) : engine_(engine), perSecond_(perSecond), keep_(keep) {}
  ~StartStream() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      const double period = 1000.0 / perSecond_;
      double next = steadyMilliseconds();
      while (!stopping_.load()) {
        step();
        next += period;
        const double wait = next - steadyMilliseconds();
        if (wait > 0) Sleep(static_cast<DWORD>(wait));
      }
    });
  }
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // One start: a new row being checked, the row before it checked.
  void step() {
    {
      std::lock_guard<std::mutex> lock(engine_.rowsMutex);
      if (lastId_ != 0) {
        if (ActivityRows::Edit row = engine_.rows.edit(lastId_)) {
          row->status = ProcessStatus::Allowed;
          row->reason = L"Signed by Example";
        }
      }
      // Counted as the start path counts a start and its check.
      ++engine_.statusRecord.startsHandled;
      ++engine_.statusRecord.checks;
      ProcessRow row = streamRow(engine_, ++count_, nowFileTime());
      row.status = ProcessStatus::Analyzing;
      lastId_ = row.id;
      engine_.addRow(std::move(row));
      // The auto-clean runs with the engine's tick, once a second.
      if (count_ % static_cast<std::uint64_t>(perSecond_) == 0) {
        engine_.rows.prune(0, static_cast<std::int32_t>(keep_), nowFileTime());
      }
    }
    engine_.notifyChanged();
  }

 private:
  Engine& engine_;
  int perSecond_;
  std::size_t keep_;
  std::uint64_t count_ = 1000000;
  std::uint64_t lastId_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What a stream of starts cost the UI thread while one list showed.
struct StreamFigures {
  double busy = 0;  // share of the time
  std::vector<double> clickWaits, refreshTimes, paintTimes;
  double longestMessages = 0;
  struct Cost {
    std::size_t count = 0;
    double total = 0, most = 0;
  };
  std::map<std::wstring, Cost> messages;  // by window class and message
  std::map<std::wstring, Cost> paints;    // by window class and control id
};

// Paints what `window` and its descendants have to paint, each window timed on its own, and
// adds the times by window class and control id.
double paintTimed(HWND window, std::map<std::wstring, StreamFigures::Cost>& paints) {
  std::vector<HWND> waiting;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        if (GetUpdateRect(child, nullptr, FALSE)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&waiting));
  waiting.push_back(window);
  double total = 0;
  for (HWND painted : waiting) {
    const double start = steadyMilliseconds();
    UpdateWindow(painted);
    const double took = steadyMilliseconds() - start;
    total += took;
    wchar_t className[64] = L"";
    GetClassNameW(painted, className, 64);
    StreamFigures::Cost& cost = paints[std::wstring(className) + L" " + std::to_wstring(GetDlgCtrlID(painted))];
    ++cost.count;
    cost.total += took;
    cost.most = std::max(cost.most, took);
  }
  return total;
}

// Feeds the engine a stream of starts for `seconds` while the UI thread runs as the program's does:
// its messages, and at most every 150 ms after a change `refresh` and the paint of `window`. A
// thread clicks a row of `list` now and then; a thread message queued behind the click measures
// how long the click waited for its answer.
StreamFigures measureStream(Engine& engine, int perSecond, int seconds, std::size_t keep, HWND list, HWND window,
                            const std::function<void()>& refresh) {
  StreamFigures figures;
  RECT itemRect{};
  ListView_GetItemRect(list, 2, &itemRect, LVIR_LABEL);
  const LPARAM clickAt = MAKELPARAM(itemRect.left + 4, (itemRect.top + itemRect.bottom) / 2);
  const DWORD uiThread = GetCurrentThreadId();
  std::vector<double> clickPosted;
  std::mutex clickLock;
  std::atomic<bool> clicking{true};
  StartStream stream(engine, perSecond, keep);
  stream.start();
  std::thread clicker([&] {
    for (int n = 0; clicking.load(); ++n) {
      Sleep(250 + static_cast<DWORD>(n % 7) * 37);
      if (!clicking.load()) break;
      {
        std::lock_guard<std::mutex> lock(clickLock);
        clickPosted.push_back(steadyMilliseconds());
      }
      PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, clickAt);
      PostMessageW(list, WM_LBUTTONUP, 0, clickAt);
      PostThreadMessageW(uiThread, WM_APP + 700, 0, 0);
    }
  });
  std::size_t clicksAnswered = 0;
  double busy = 0;
  double lastRefresh = 0;
  std::uint64_t seenRevision = engine.revision();
  const double begin = steadyMilliseconds();
  const double end = begin + seconds * 1000.0;
  for (double now = begin; now < end; now = steadyMilliseconds()) {
    const double untilRefresh = std::max(0.0, lastRefresh + 150 - now);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min(untilRefresh, end - now)) + 1,
                              QS_ALLINPUT);
    const double workStart = steadyMilliseconds();
    MSG msg;
    while (steadyMilliseconds() < end && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == nullptr && msg.message == WM_APP + 700) {
        std::lock_guard<std::mutex> lock(clickLock);
        if (clicksAnswered < clickPosted.size()) {
          figures.clickWaits.push_back(steadyMilliseconds() - clickPosted[clicksAnswered++]);
        }
        continue;
      }
      const double dispatchStart = steadyMilliseconds();
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      const double took = steadyMilliseconds() - dispatchStart;
      wchar_t className[64] = L"thread";
      if (msg.hwnd) GetClassNameW(msg.hwnd, className, 64);
      StreamFigures::Cost& cost = figures.messages[std::wstring(className) + L" " + std::to_wstring(msg.message)];
      ++cost.count;
      cost.total += took;
      cost.most = std::max(cost.most, took);
    }
    const double afterMessages = steadyMilliseconds();
    figures.longestMessages = std::max(figures.longestMessages, afterMessages - workStart);
    if (afterMessages - lastRefresh >= 150 && engine.revision() != seenRevision) {
      seenRevision = engine.revision();
      lastRefresh = afterMessages;
      const double refreshStart = steadyMilliseconds();
      refresh();
      figures.refreshTimes.push_back(steadyMilliseconds() - refreshStart);
      figures.paintTimes.push_back(paintTimed(window, figures.paints));
    }
    busy += steadyMilliseconds() - workStart;
  }
  figures.busy = busy / (steadyMilliseconds() - begin);
  clicking.store(false);
  clicker.join();
  stream.stop();
  return figures;
}

// The message kinds (or painted windows) that took the most time, most first.
std::wstring costliest(const std::map<std::wstring, StreamFigures::Cost>& costs, std::size_t count) {
  std::vector<std::pair<std::wstring, StreamFigures::Cost>> kinds(costs.begin(), costs.end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  std::wstring text;
  for (std::size_t i = 0; i < kinds.size() && i < count; ++i) {
    wchar_t line[160] = {};
    std::swprintf(line, 160, L"%ls%ls x%zu %.0f ms (at most %.0f)", text.empty() ? L"" : L"; ", kinds[i].first.c_str(),
                  kinds[i].second.count, kinds[i].second.total, kinds[i].second.most);
    text += line;
  }
  return text;
}

// What Wine's own list costs with `count` rows, whatever the program around it does: setting the
// item count, a click on a row (posted, as the stream's clicks are) and one paint of the list.
struct ListCosts {
  double setCount = 0, click = 0, paint = 0;
};
ListCosts bareListCosts(HWND bare, int count, int rounds) {
  std::vector<double> setCounts, clicks, paints;
  for (int round = 0; round < rounds; ++round) {
    double start = steadyMilliseconds();
    ListView_SetItemCountEx(bare, count - round % 2, LVSICF_NOSCROLL);
    setCounts.push_back(steadyMilliseconds() - start);
    pump();
    RECT item{};
    ListView_GetItemRect(bare, 2 + round % 2, &item, LVIR_LABEL);
    const LPARAM at = MAKELPARAM(item.left + 4, (item.top + item.bottom) / 2);
    start = steadyMilliseconds();
    PostMessageW(bare, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(bare, WM_LBUTTONUP, 0, at);
    pump();
    clicks.push_back(steadyMilliseconds() - start);
    paints.push_back(paintOnce(bare));
  }
  return {median(setCounts), median(clicks), median(paints)};
}

// One pass of the window's canvas over a button-sized bitmap (a fill and a line of text): what
// every owner-drawn control that changes costs at least, in the back end in use.
double canvasPassOverButton(int rounds) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = createDibSection(screen, 160, 40, &bits);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  std::vector<double> times;
  const RECT area{0, 0, 160, 40};
  for (int round = 0; round < rounds; ++round) {
    const double start = steadyMilliseconds();
    Canvas& canvas = Canvas::instance();
    canvas.begin(memory, area, POINT{0, 0});
    canvas.fillRect(area, RGB(240, 240, 240));
    canvas.drawText(L"All  " + std::to_wstring(50000 + round), area, 2, RGB(20, 20, 20), 0);
    canvas.end();
    GdiFlush();
    times.push_back(steadyMilliseconds() - start);
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return median(times);
}

// A service in this process over the same engine: the real pipe server and request dispatcher.
struct LocalService {
  struct Host : test::RecordingHost {
    Host(const std::wstring& folder, EngineApi& real) : RecordingHost(folder), realEngine(real) {}
    EngineApi& engine() override { return realEngine; }
    EngineApi& realEngine;
  };
  LocalService(const std::wstring& folder, EngineApi& engine) : host(folder, engine) {}
  bool start(const std::wstring& name) {
    return server.start(name, 2, [this](const pipe::ClientInfo& connected, const proto::Bytes& request) {
      pipe::ClientInfo client = connected;
      if (ordinarySession) {
        client.isAdmin = false;
        client.session = *ordinarySession;
        client.userSid = kStandardUserSid;
      }
      proto::Bytes reply = dispatchRequest(context, client, request);
      lastReplyBytes.store(reply.size());
      return reply;
    }, [](const pipe::ClientInfo&, bool) {});
  }
  Host host;
  PasswordGuard guard;
  Approvals approvals;
  RequestContext context{host, guard, approvals};
  pipe::Server server;
  std::atomic<std::size_t> lastReplyBytes{0};
  // Set: the client is taken for the standard user (kStandardUserSid) of that session.
  std::optional<std::uint32_t> ordinarySession;
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = std::max(1, argument(argc, argv, "--rows", 50000));
  const int rounds = std::max(1, argument(argc, argv, "--rounds", 5));
  const int perSecond = std::max(1, argument(argc, argv, "--starts-per-second", 20));
  const int streamSeconds = std::max(1, argument(argc, argv, "--stream-seconds", 6));
  const bool refreshOnly = flag(argc, argv, "--refresh-only");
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
  WNDCLASSEXW bareClass = wc;
  bareClass.lpfnWndProc = bareProc;
  bareClass.lpszClassName = L"Corvantis.BareList";
  RegisterClassExW(&bareClass);

  const char* backEnd = "GDI";
  {
    Config config(folder + L"\\settings.ini");
    config.load(false);
    RuleStore rules(folder);
    rules.load();
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.virusTotalCachePath = folder + L"\\vt_cache.tsv";
    Engine engine(config, rules, seams);
    {
      std::lock_guard<std::mutex> lock(engine.rowsMutex);
      const std::uint64_t now = nowFileTime();
      for (int i = 0; i < rows; ++i) engine.addRow(streamRow(engine, static_cast<std::uint64_t>(i), now));
    }
    test::FakeFiles files;
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Corvantis", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0,
                                  1280, 860, nullptr, nullptr, wc.hInstance, nullptr);
    auto view = View::make(window, config, rules, engine, files, ViewCallbacks());
    gView = view.get();
    ShowWindow(window, SW_SHOWNOACTIVATE);
    view->create();
    view->impl().showPage(page::activity);
    pump();
    HWND list = view->impl().controlWindow(310);
    if (!gdi && !Canvas::instance().resources().ensureDirect2D()) backEnd = "GDI (no Direct2D)";
    if (!gdi && Canvas::instance().resources().ensureDirect2D()) backEnd = "Direct2D";

    // The bare list, as large as the Activity list and with its columns.
    RECT listRect{};
    GetClientRect(list, &listRect);
    HWND bareWindow = CreateWindowExW(0, bareClass.lpszClassName, L"Bare list", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                      0, 0, listRect.right + 40, listRect.bottom + 60, nullptr, nullptr,
                                      wc.hInstance, nullptr);
    HWND bare = CreateWindowExW(0, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS,
                                0, 0, listRect.right, listRect.bottom, bareWindow, nullptr, wc.hInstance, nullptr);
    ListView_SetExtendedListViewStyle(bare, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    SendMessageW(bare, WM_SETFONT, SendMessageW(list, WM_GETFONT, 0, 0), TRUE);
    for (int i = 0; i < Header_GetItemCount(ListView_GetHeader(list)); ++i) {
      wchar_t text[64] = {};
      LVCOLUMNW column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = text;
      column.cchTextMax = 64;
      ListView_GetColumn(list, i, &column);
      ListView_InsertColumn(bare, i, &column);
    }
    ShowWindow(bareWindow, SW_SHOWNOACTIVATE);
    pump();

    // Full refresh and paint, each beside the bare list's.
    std::vector<double> refreshes, paints, listPaints, frames, bareRefreshes, bareCopies, barePaints, bareListPaints;
    for (int round = 0; round < rounds; ++round) {
      double start = steadyMilliseconds();
      RowChanges everyRow = engine.processRowChanges(0);
      bareCopies.push_back(steadyMilliseconds() - start);
      applyBareChanges(std::move(everyRow));
      ListView_SetItemCountEx(bare, static_cast<int>(gBareRows.size()), LVSICF_NOSCROLL);
      InvalidateRect(bare, nullptr, FALSE);
      bareRefreshes.push_back(steadyMilliseconds() - start);
      pump();
      barePaints.push_back(paintOnce(bareWindow));
      bareListPaints.push_back(paintOnce(bare));

      // From nothing: the window's copy of the rows is dropped, so the refresh reads every row.
      view->impl().processRowsShown.reset();
      engine.notifyChanged();
      start = steadyMilliseconds();
      view->impl().refreshFromEngine(true);
      refreshes.push_back(steadyMilliseconds() - start);
      pump();
      paints.push_back(paintOnce(window));
      listPaints.push_back(paintOnce(list));
      ShowWindow(list, SW_HIDE);
      pump();
      frames.push_back(paintOnce(window));
      ShowWindow(list, SW_SHOWNA);
      pump();
    }
    const int listed = ListView_GetItemCount(list);
    const double refresh = median(refreshes), paint = median(paints), frame = median(frames);
    const double bareRefresh = median(bareRefreshes), barePaint = median(barePaints);
    std::printf("%s: %d rows listed (median of %d rounds)\n", backEnd, listed, rounds);
    // The engine's copy of every row is part of both refreshes: what neither can go below.
    std::printf("  bare list: refresh %.1f ms (the engine's copy of the rows %.1f ms of it), paint %.1f ms\n",
                bareRefresh, median(bareCopies), barePaint);
    std::printf("  full refresh %.1f ms = %.2fx the bare list (aim 0.5x: %s)\n", refresh, refresh / bareRefresh,
                verdict(refresh <= 0.5 * bareRefresh));
    std::printf("  one paint of the window %.1f ms, the frame alone %.1f ms: %.2fx (bare paint + frame) "
                "(aim 2x bare paint + frame: %s)\n",
                paint, frame, paint / (barePaint + frame), verdict(paint <= 2 * barePaint + frame));
    std::printf("    the Activity list's own paint %.1f ms = %.2fx the bare list's own %.1f ms\n", median(listPaints),
                median(listPaints) / median(bareListPaints), median(bareListPaints));
    std::fflush(stdout);

    // A refresh after one start, with the All and with the Unique button, and in the tree view.
    if (!refreshOnly) {
      StartStream stream(engine, perSecond, static_cast<std::size_t>(rows));
      std::vector<double> all, unique;
      for (int button : {0, 5}) {
        view->impl().selectInGroup(301, button);
        view->impl().refreshFromEngine(true);
        pump();
        for (int round = 0; round < rounds; ++round) {
          stream.step();
          const double start = steadyMilliseconds();
          view->impl().refreshFromEngine(false);
          (button == 0 ? all : unique).push_back(steadyMilliseconds() - start);
          pump();
        }
      }
      view->impl().selectInGroup(301, 0);
      view->impl().refreshFromEngine(true);
      pump();
      // The same with the Activity page's tree view.
      view->impl().config->settings.viewTree[0] = true;
      view->impl().syncToolbar();
      double start = steadyMilliseconds();
      view->impl().refreshFromEngine(true);
      const double treeBuilt = steadyMilliseconds() - start;
      pump();
      std::vector<double> tree;
      for (int round = 0; round < std::min(rounds, 3); ++round) {
        stream.step();
        start = steadyMilliseconds();
        view->impl().refreshFromEngine(false);
        tree.push_back(steadyMilliseconds() - start);
        pump();
      }
      // The tree follows the changed rows as the list does: a start costs it about what it costs the list.
      std::printf("  a refresh after one start: %.1f ms with All, %.1f ms with Unique (median of %d), %.1f ms with the "
                  "tree view (median of %zu; its first fill %.1f ms) = %.2fx the list's with All (aim 2x: %s)\n",
                  median(all), median(unique), rounds, median(tree), tree.size(), treeBuilt, median(tree) / median(all),
                  verdict(median(tree) <= 2 * median(all)));
      view->impl().config->settings.viewTree[0] = false;
      view->impl().syncToolbar();
      view->impl().refreshFromEngine(true);
      pump();
      std::fflush(stdout);
    }

    // A stream of starts while the Activity page shows, as the program refreshes it (the window,
    // then the alert cards); then the same stream into the bare list.
    if (!refreshOnly) {
      const StreamFigures ours = measureStream(engine, perSecond, streamSeconds, static_cast<std::size_t>(rows), list,
                                               window, [&] {
                                                 view->refreshFromEngine();
                                                 view->showPendingCards();
                                               });
      RowChanges all = engine.processRowChanges(0);
      std::uint64_t bareThrough = all.through;
      applyBareChanges(std::move(all));
      const StreamFigures bareStream =
          measureStream(engine, perSecond, streamSeconds, static_cast<std::size_t>(rows), bare, bareWindow, [&] {
            RowChanges changes = engine.processRowChanges(bareThrough);
            bareThrough = changes.through;
            applyBareChanges(std::move(changes));
            ListView_SetItemCountEx(bare, static_cast<int>(gBareRows.size()), LVSICF_NOSCROLL);
            InvalidateRect(bare, nullptr, FALSE);
          });
      const bool busyMet = ours.busy <= 0.10;
      const bool clickMet = !ours.clickWaits.empty() && highest(ours.clickWaits) <= 100;
      std::printf("  stream of %d starts a second for %d s: UI thread busy %.1f%% of the time (aim 10%%: %s; the bare "
                  "list %.1f%%); %zu clicks on a row waited median %.1f ms, at most %.1f ms (aim 100 ms: %s; the bare "
                  "list median %.1f, at most %.1f)\n",
                  perSecond, streamSeconds, ours.busy * 100, verdict(busyMet), bareStream.busy * 100,
                  ours.clickWaits.size(), median(ours.clickWaits), highest(ours.clickWaits), verdict(clickMet),
                  median(bareStream.clickWaits), highest(bareStream.clickWaits));
      std::printf("    where the time went: %zu refreshes, median %.1f ms (at most %.1f), their paint median %.1f ms "
                  "(at most %.1f); the bare list's %zu refreshes median %.1f ms, paint median %.1f ms\n",
                  ours.refreshTimes.size(), median(ours.refreshTimes), highest(ours.refreshTimes),
                  median(ours.paintTimes), highest(ours.paintTimes), bareStream.refreshTimes.size(),
                  median(bareStream.refreshTimes), median(bareStream.paintTimes));
      std::printf("    costliest messages: %ls; the bare list's: %ls\n", costliest(ours.messages, 3).c_str(),
                  costliest(bareStream.messages, 3).c_str());
      std::printf("    costliest paints (class and control id): %ls; the bare list's: %ls\n",
                  costliest(ours.paints, 5).c_str(), costliest(bareStream.paints, 2).c_str());
      std::fflush(stdout);
    }
    // The limits of the platform: Wine's list with these rows beside a short list, and the
    // canvas's fixed cost per owner-drawn control.
    if (!refreshOnly) {
      const ListCosts many = bareListCosts(bare, static_cast<int>(gBareRows.size()), rounds);
      const ListCosts few = bareListCosts(bare, std::min(1000, static_cast<int>(gBareRows.size())), rounds);
      ListView_SetItemCountEx(bare, static_cast<int>(gBareRows.size()), LVSICF_NOSCROLL);
      pump();
      std::printf("  the platform's share: the bare list with %zu rows: item count set %.1f ms, a click %.1f ms, a paint "
                  "%.1f ms; with 1,000 rows %.1f, %.1f and %.1f ms; one canvas pass over a button %.2f ms\n",
                  gBareRows.size(), many.setCount, many.click, many.paint, few.setCount, few.click, few.paint,
                  canvasPassOverButton(std::max(rounds, 9)));
      std::fflush(stdout);
    }
    DestroyWindow(bareWindow);
    gBareRows.clear();

    gView = nullptr;
    view.reset();
    DestroyWindow(window);

    // A connected window: what one snapshot carries and costs after one start, beside the first.
    // An administrator's window and a standard user's (session 1: half the rows are its own).
    for (const bool ordinary : {false, true}) {
      if (gdi || refreshOnly) break;
      const std::wstring pipeName = L"\\\\.\\pipe\\Corvantis.WindowBenchmark." + std::to_wstring(GetCurrentProcessId()) +
                                    (ordinary ? L".user" : L".admin");
      auto previousCheck = test_seams::setServerCheck([](std::uint32_t) { return true; });
      LocalService service(folder, engine);
      if (ordinary) service.ordinarySession = 1;
      ServiceLink link;
      link.pipeName = pipeName;
      proto::Welcome welcome;
      std::wstring reason;
      const char* who = ordinary ? "a standard user's" : "an administrator's";
      if (service.start(pipeName) &&
          link.connect(5000, proto::Hello{L"2.1.128", proto::protocolVersion, {}}, welcome, reason)) {
        RemoteEngine remote(link);
        double start = steadyMilliseconds();
        remote.sync();
        const double firstMs = steadyMilliseconds() - start;
        const std::size_t firstBytes = service.lastReplyBytes.load();
        StartStream stream(engine, perSecond, static_cast<std::size_t>(rows));
        std::vector<double> times, sizes;
        for (int round = 0; round < rounds; ++round) {
          stream.step();
          start = steadyMilliseconds();
          remote.sync();
          times.push_back(steadyMilliseconds() - start);
          sizes.push_back(static_cast<double>(service.lastReplyBytes.load()));
        }
        std::printf("Connected window, %s: first snapshot %zu bytes in %.1f ms (%zu rows); after one start %.0f bytes "
                    "in %.1f ms (median of %d) (aim: the changed rows only: %s)\n",
                    who, firstBytes, firstMs, remote.processRows().size(), median(sizes), median(times), rounds,
                    verdict(median(sizes) * 100 < static_cast<double>(firstBytes)));
      } else {
        std::printf("Connected window, %s: the service in this process could not be reached (%ls)\n", who,
                    reason.c_str());
      }
      link.disconnect();
      service.server.stop();
      test_seams::setServerCheck(previousCheck);
      std::fflush(stdout);
    }
  }

  for (const wchar_t* name : {L"settings.ini", L"frozen.journal", L"frozen.journal.tmp", L"vt_cache.tsv", L"rules.tsv",
                              L"autoruns_seen.tsv", L"autorun_marks.tsv"})
    DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW((folder + L"\\logs").c_str());
  RemoveDirectoryW(folder.c_str());
  if (!gdi) runGdiChild(argc, argv);
  return 0;
}
