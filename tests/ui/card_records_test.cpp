// The record behind a card window has one owner at every step of the window's creation: a creation
// refused before the card's procedure sees the window, or failing after it took the record
// (WM_NCCREATE or WM_CREATE refused), frees the record exactly once, and a window made without the
// card's procedure taking the record is no card. A CBT hook on the thread refuses the window or
// puts a procedure in front of the card's; a counted menu chooser inside the record shows how often
// the record was destroyed.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support/fake_engine.h"
#include "ui/cards/alert_cards.h"

namespace corvantis {
namespace {

// Counts its constructions (copies and moves too) and destructions: once every copy is gone the two
// are equal, and a record destroyed twice destroys its copy twice.
struct CountedChooser {
  static inline int made = 0;
  static inline int ended = 0;
  CountedChooser() { ++made; }
  CountedChooser(const CountedChooser&) { ++made; }
  CountedChooser(CountedChooser&&) noexcept { ++made; }
  CountedChooser& operator=(const CountedChooser&) = default;
  ~CountedChooser() { ++ended; }
  UINT operator()(HMENU, POINT) const { return 0; }
};

enum class Failure { None, Refused, NcCreate, Create, Bypassed };

const wchar_t* failureName(Failure failure) {
  switch (failure) {
    case Failure::None: return L"none";
    case Failure::Refused: return L"refused by the hook";
    case Failure::NcCreate: return L"WM_NCCREATE refused";
    case Failure::Create: return L"WM_CREATE refused";
    case Failure::Bypassed: return L"WM_NCCREATE kept from the card";
  }
  return L"";
}

Failure gFailure = Failure::None;
const wchar_t* gCardClass = L"";
WNDPROC gCardProcedure = nullptr;
int gNcDestroyed = 0;

// In front of the card's procedure: lets the card take its record at WM_NCCREATE, then refuses; or
// lets the window be made without the card ever taking it.
LRESULT CALLBACK refusingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const WNDPROC card = gCardProcedure;
  if (gFailure == Failure::Bypassed) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCCREATE && gFailure == Failure::NcCreate) {
    CallWindowProcW(card, window, message, wParam, lParam);
    return FALSE;
  }
  if (message == WM_CREATE && gFailure == Failure::Create) return -1;
  if (message == WM_NCDESTROY) ++gNcDestroyed;
  return CallWindowProcW(card, window, message, wParam, lParam);
}

LRESULT CALLBACK cbtHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    HWND window = reinterpret_cast<HWND>(wParam);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (std::wstring(name) == gCardClass) {
      if (gFailure == Failure::Refused) return 1;
      if (gFailure != Failure::None) {
        gCardProcedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(refusingProc)));
      }
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

class ScopedCbtHook {
 public:
  ScopedCbtHook() : hook_(SetWindowsHookExW(WH_CBT, cbtHook, nullptr, GetCurrentThreadId())) {}
  ~ScopedCbtHook() {
    if (hook_) UnhookWindowsHookEx(hook_);
  }
  ScopedCbtHook(const ScopedCbtHook&) = delete;
  ScopedCbtHook& operator=(const ScopedCbtHook&) = delete;
  bool active() const { return hook_ != nullptr; }

 private:
  HHOOK hook_;
};

// Opens one card of the kind and returns its window (null when none opened).
HWND openCard(bool suspend, std::uint64_t id) {
  const Palette palette(true);
  if (suspend) {
    ProcessRow row = test::FakeEngine::processRow(id, L"held_probe.exe", ProcessStatus::Suspended);
    row.started = 130'000'000'000'000'000ull + id;
    AlertWindow::createSuspendCard(nullptr, palette, 96, row, {}, 1, L"", CountedChooser{});
    const auto open = AlertWindow::suspendCards();
    for (HWND window : open) {
      if (AlertWindow::suspendCardOf(window)->row.id == id) return window;
    }
    return nullptr;
  }
  AutorunRow row;
  row.id = id;
  row.kind = autostart::Kind::LoginItems;
  row.source = L"HKCU_Run";
  row.key = row.name = L"Probe" + std::to_wstring(id);
  row.image = L"C:\\Tools\\probe.exe";
  row.command = L"\"C:\\Tools\\probe.exe\" /background";
  row.flags = AutorunRowFlag::newEntry;
  AlertWindow::createAutorunCard(nullptr, palette, 96, row, L"Run", {}, CountedChooser{});
  for (HWND window : AlertWindow::autorunCards()) {
    if (AlertWindow::autorunCardOf(window)->row.id == id) return window;
  }
  return nullptr;
}

TEST(CardRecords, FailedCreationFreesTheRecordOnce) {
  std::uint64_t id = 500;
  for (const bool suspend : {true, false}) {
    for (const Failure failure : {Failure::None, Failure::Refused, Failure::NcCreate, Failure::Create, Failure::Bypassed}) {
      const std::wstring what = std::wstring(suspend ? L"suspend card, " : L"autostart card, ") + failureName(failure);
      const std::string label(what.begin(), what.end());
      gFailure = failure;
      gCardClass = suspend ? L"Corvantis.SuspendAlert" : L"Corvantis.AutorunAlert";
      gNcDestroyed = 0;
      CountedChooser::made = CountedChooser::ended = 0;
      HWND window = nullptr;
      {
        ScopedCbtHook hook;
        ASSERT_TRUE(hook.active()) << label;
        window = openCard(suspend, ++id);
      }
      EXPECT_EQ(window != nullptr, failure == Failure::None) << label;
      if (window) {
        EXPECT_GT(CountedChooser::made, CountedChooser::ended) << label << ": the open card keeps its chooser";
        DestroyWindow(window);
      }
      if (failure == Failure::NcCreate || failure == Failure::Create) {
        EXPECT_EQ(gNcDestroyed, 1) << label << ": the refused window was destroyed";
      }
      EXPECT_EQ(CountedChooser::ended, CountedChooser::made) << label << ": every copy destroyed exactly once";
      EXPECT_TRUE(AlertWindow::openCards().empty()) << label;
    }
  }
  gFailure = Failure::None;
}

}  // namespace
}  // namespace corvantis
