// The status the window shows: the chips in the footer, the header's monitoring pill, the badges,
// labels and tooltips, and the small formatters behind them.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/screen_capture.h"
#include "ui/frame/control_theme.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Drives one real window through a harness around a fake engine and compares what the window shows
// with fixed texts, tones, colours and pixels. A test writes rows, counters or settings straight
// into the fake, refreshes, then reads the controls' stored text, or the drawn screen where
// storage alone proves too little. The window outlives each fixture test, so SetUp puts the
// engine, settings and page back, and a test that changes the size, DPI, theme or update phase
// restores it itself. Rows are read anew when the engine's revision moves, so a change of rows
// goes with a step of that counter. The last two tests call static formatters and need no window.
constexpr std::uint64_t kHour = 36000000000ull;
// File times count units of 100 nanoseconds, so an hour is 3600 x 10,000,000 = 36,000,000,000 of
// them. This is the fixed "now" the window's clock returns; startup entries get their age by
// subtracting hours from it.
constexpr std::uint64_t kNow = 133500000000000000ull;

// The harness, the Telegram status and the tick count are static because the window is built once
// for the whole suite. Tests therefore share one window and must not rely on the order they run
// in.
class StatusWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    // The lambda reads the static each time it is called, so a test changes what the window learns
    // about Telegram by assigning telegramStatus_ and refreshing.
    options.callbacks.telegramStatus = [] { return telegramStatus_; };
    harness_ = new test::ViewHarness(std::move(options));
    harness_->impl().fileTimeClock = [] { return kNow; };
    // Both clocks are replaced so ages and timeouts do not depend on the machine: file time stands
    // still, while ticks move only when SetUp advances them.
    harness_->impl().tickClock = [] { return tick_; };
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // The state is cleared first and the window refreshed last, so the refresh carries the defaults
  // into the controls. The update phase, window size, DPI and stored rules are not covered here;
  // the tests that touch them put them back.
  void SetUp() override {
    engine().rows.clear();
    engine().autoruns.clear();
    engine().running = false;
    engine().engineStatus = EngineStatus();
    engine().vtStatus = VirusTotalStatus();
    harness_->config().settings = Settings();
    telegramStatus_ = {};
    tick_ += 60000;  // every test counts the startup entries afresh
    impl().showPage(page::overview);
    refresh();
  }
  // Stepping the revision makes the window fetch the rows again, and true forces the refresh.
  // Tests about what an ordinary periodic refresh does call refreshFromEngine(false) themselves
  // and step the revision only when the rows moved.
  static void refresh() {
    ++engine().rev;
    impl().refreshFromEngine(true);
  }
  static test::FakeEngine& engine() { return harness_->engine; }
  // The window's rows: `held` programs held, and the service's counter saying the same.
  static void holdRows(std::uint64_t held) {
    engine().rows.clear();
    // Ids run from 1 to held, so no two rows share one. With 0 the loop adds nothing and the
    // counter below becomes 0 as well.
    for (std::uint64_t id = 1; id <= held; ++id) {
      engine().rows.push_back(test::FakeEngine::processRow(id, L"held.exe", ProcessStatus::Suspended));
    }
    engine().engineStatus.heldNow = held;
    // Only the revision moves here; the window shows the new rows after the caller's next refresh.
    ++engine().rev;
  }
  static View::Impl& impl() { return harness_->impl(); }
  // The lookup's result is dereferenced at once, so the id has to belong to an existing control.
  static const View::Impl::Control& chip(int id) { return *impl().findControl(id); }

  static test::ViewHarness* harness_;
  static telegram::Notifier::Status telegramStatus_;
  static std::uint64_t tick_;
};
test::ViewHarness* StatusWindow::harness_ = nullptr;
telegram::Notifier::Status StatusWindow::telegramStatus_;
std::uint64_t StatusWindow::tick_ = 1000000;

TEST_F(StatusWindow, HeldChipCountsAndNamesHeldPrograms) {
  // Seven held rows carry five different names: the count must tell programs, while the tooltip
  // tells names, each once.
  const wchar_t* names[] = {L"a.exe", L"a.exe", L"b.exe", L"b.exe", L"c.exe", L"d.exe", L"e.exe"};
  std::uint64_t id = 1;
  for (const wchar_t* name : names) engine().rows.push_back(test::FakeEngine::processRow(id++, name, ProcessStatus::Suspended));
  auto gone = test::FakeEngine::processRow(id++, L"gone.exe", ProcessStatus::Suspended);
  // This row is still Suspended but its process has ended, so it must not count; with it the chip
  // would say 8.
  gone.exited = true;
  engine().rows.push_back(gone);
  engine().rows.push_back(test::FakeEngine::processRow(id++, L"ok.exe", ProcessStatus::Allowed));
  engine().engineStatus.heldNow = 7;
  // Kept different from the 7 held rows, so a chip that took the number of holds so far instead of
  // the programs held now would fail.
  engine().engineStatus.holds = 9;
  refresh();
  EXPECT_EQ(chip(1109).text, L"7 programs held");
  EXPECT_EQ(chip(1109).shortText, L"7 held");
  EXPECT_EQ(chip(1109).tone, 9);
  // Five distinct names are listed and the rest is the count less the names: 7 - 5 = 2 more. The
  // repeated a.exe and b.exe are in that remainder.
  EXPECT_EQ(chip(1109).detail,
            L"Waiting for your decision:\n  \u2022 a.exe\n  \u2022 b.exe\n  \u2022 c.exe\n  \u2022 d.exe\n  \u2022 e.exe\n"
            L"  \u2026and 2 more\nClick: the held programs in Activity.");
  // The periodic refresh asks for the rows again only when the engine's revision moves: the held
  // counters moving alone do not make it (they are the service's, not the rows').
  impl().showPage(page::rules);
  // Taken after the page change, so fetches made by the change itself do not enter the comparison.
  const int walks = engine().processRowsCalls;
  impl().refreshFromEngine(false);
  EXPECT_EQ(engine().processRowsCalls, walks);
  engine().engineStatus.holds = 10;
  impl().refreshFromEngine(false);
  EXPECT_EQ(engine().processRowsCalls, walks);
  ++engine().rev;
  impl().refreshFromEngine(false);
  EXPECT_GT(engine().processRowsCalls, walks);
  // Clicking it opens Activity with only held programs.
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(1109, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(1109)));
  EXPECT_EQ(impl().page, page::activity);
  EXPECT_EQ(impl().comboSelection(301), 1);
  // The click left the filter on held programs; the first choice is put back because the window is
  // shared with the other tests.
  impl().selectInGroup(301, 0);
}

TEST_F(StatusWindow, HeldChipWordingByCount) {
  struct Case {
    int held;
    const wchar_t* text;
    const wchar_t* shortText;
    int tone;
  };
  // Covers the three wordings: none, the singular for exactly 1, and the plural with a thousands
  // separator. The tone is 6 with nothing held and 9 as soon as one program is.
  const Case cases[] = {{0, L"Nothing held", L"0 held", 6}, {1, L"1 program held", L"1 held", 9},
                        {1234, L"1,234 programs held", L"1,234 held", 9}};
  for (const Case& c : cases) {
    engine().rows.clear();
    for (int i = 0; i < c.held; ++i) {
      // Row ids start at 1 while the names start at p0, so each held row is a program of its own.
      engine().rows.push_back(test::FakeEngine::processRow(i + 1, L"p" + std::to_wstring(i) + L".exe", ProcessStatus::Suspended));
    }
    engine().engineStatus.heldNow = static_cast<std::uint64_t>(c.held);
    engine().engineStatus.holds += 1;
    refresh();
    EXPECT_EQ(chip(1109).text, c.text);
    EXPECT_EQ(chip(1109).shortText, c.shortText);
    EXPECT_EQ(chip(1109).tone, c.tone);
  }
}

// The Overview's HELD NOW tile and the status bar's held chip tell one count, the rows the window
// shows held, after every change of the rows and of the service's counters, whichever comes first;
// the tile's caption never counts fewer programs held this session than the tile shows held now.
TEST_F(StatusWindow, HeldTileAndHeldChipTellOneCountWhateverTheCountersSay) {
  auto& rows = engine().rows;
  // Changes the row in place by its id and does nothing when the id is absent. The revision is
  // left alone; the step's rowsMoved decides whether it moves.
  auto setStatus = [&](std::uint64_t id, ProcessStatus status, bool exited) {
    for (ProcessRow& row : rows) {
      if (row.id != id) continue;
      row.status = status;
      row.exited = exited;
    }
  };
  // heldNow and holds are what the service claims, while held, caption and chip are what the
  // window must tell. The two sides differ on purpose in many steps.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool rowsMoved;  // the engine's revision moves
    bool elsewhere;  // the change comes while another page shows; then the Overview is opened
    std::uint64_t heldNow;
    std::uint64_t holds;
    int held;
    const wchar_t* caption;
    const wchar_t* chip;
  };
  // The steps build on one another, since the rows stay from one to the next. In each, the
  // caption's number is the larger of holds and held: the first has 0 holds but 2 held rows,
  // giving "2 this session", and the eighth has 7 holds and no held row, giving "7 this session".
  const Step steps[] = {
      {"two held rows come before the service's counters",
       [&] {
         rows.push_back(test::FakeEngine::processRow(1, L"a.exe", ProcessStatus::Suspended));
         rows.push_back(test::FakeEngine::processRow(2, L"b.exe", ProcessStatus::Suspended));
       },
       true, false, 0, 0, 2, L"2 this session", L"2 programs held"},
      {"the counters catch up", [] {}, false, false, 2, 2, 2, L"2 this session", L"2 programs held"},
      {"one is answered before the counters move", [&] { setStatus(1, ProcessStatus::Allowed, false); }, true, false,
       2, 2, 1, L"2 this session", L"1 program held"},
      {"the counters follow", [] {}, false, false, 1, 2, 1, L"2 this session", L"1 program held"},
      {"the held row is removed, the counters stay",
       [&] { rows.erase(std::remove_if(rows.begin(), rows.end(), [](const ProcessRow& r) { return r.id == 2; }),
                        rows.end()); },
       true, false, 1, 2, 0, L"2 this session", L"Nothing held"},
      {"a third is held while another page shows",
       [&] { rows.push_back(test::FakeEngine::processRow(3, L"c.exe", ProcessStatus::Suspended)); }, true, true, 1, 3,
       1, L"3 this session", L"1 program held"},
      {"the held program exits, the counters stay", [&] { setStatus(3, ProcessStatus::Suspended, true); }, true,
       false, 1, 3, 0, L"3 this session", L"Nothing held"},
      {"the counters move without the rows (another user's programs)", [] {}, false, false, 4, 7, 0,
       L"7 this session", L"Nothing held"},
      {"two held again, counted by the service first", [&] {
         rows.push_back(test::FakeEngine::processRow(4, L"d.exe", ProcessStatus::Suspended));
         rows.push_back(test::FakeEngine::processRow(5, L"d.exe", ProcessStatus::Suspended));
       },
       true, true, 6, 9, 2, L"9 this session", L"2 programs held"},
  };
  const auto* tile = impl().findControl(1077);
  ASSERT_NE(tile, nullptr);
  // The pill can read "Protected" or "Holding ..." only while the engine runs; stopped, it would
  // say "Not monitoring".
  engine().running = true;
  for (const Step& step : steps) {
    // Leaving the Overview before the change means its tile cannot follow at once, so opening the
    // page again has to bring the tile up to date.
    if (step.elsewhere) impl().showPage(page::rules);
    step.change();
    engine().engineStatus.heldNow = step.heldNow;
    engine().engineStatus.holds = step.holds;
    // Steps that move only the counters leave the revision alone, so the following refresh meets
    // new counters with rows it has already read.
    if (step.rowsMoved) ++engine().rev;
    // Checks the places that tell the held count against one number. It runs once after the
    // refresh, and for steps made elsewhere also right after the Overview opens.
    auto expectOneCount = [&](const std::string& when) {
      EXPECT_EQ(tile->shortText, std::to_wstring(step.held)) << when;
      EXPECT_EQ(chip(1109).text, step.chip) << when;
      EXPECT_EQ(chip(1109).tone, step.held > 0 ? 9 : 6) << when;
      // The header's pill and the Activity entry's badge tell the same count.
      const std::wstring n = std::to_wstring(step.held);
      EXPECT_EQ(impl().monitoringStatusText().title,
                step.held == 0 ? L"Protected" : L"Holding " + n + (step.held == 1 ? L" process" : L" processes"))
          << when;
      COLORREF badgeColour = 0;
      const std::wstring badge = impl().navBadgeText(page::activity, badgeColour);
      // With nothing held the badge may carry another text, such as the number caught, so a badge
      // that does not end in "held now" is compared as empty.
      EXPECT_EQ(badge.ends_with(L" held now") ? badge : L"", step.held == 0 ? L"" : n + L" held now") << when;
    };
    if (step.elsewhere) {
      // Opening the Overview counts the new rows for the tile and the chip at once (the window
      // reads the service's counters at its next refresh).
      impl().showPage(page::overview);
      harness_->settle();
      expectOneCount(std::string(step.what) + ", the Overview opened");
    }
    // Not forced, as the window's periodic refresh would be, so the step passes only if the
    // revision and the counters are enough to bring the change through.
    impl().refreshFromEngine(false);
    harness_->settle();
    expectOneCount(step.what);
    EXPECT_EQ(tile->detail, step.caption) << step.what;
    // The emptiness test comes first because the list may have no entries. When programs are held,
    // their entry (code 1) has to lead the list; when none are, it must not be there.
    const bool itemShown = !impl().needsYou.empty() && impl().needsYou[0].code == 1;
    EXPECT_EQ(itemShown, step.held > 0) << step.what;
    if (itemShown) {
      EXPECT_EQ(impl().needsYou[0].title,
                std::to_wstring(step.held) + (step.held == 1 ? L" program waits" : L" programs wait") +
                    L" for your decision")
          << step.what;
    }
  }
  // The last step holds two rows that are both d.exe, and the entry names the program once.
  EXPECT_EQ(impl().needsYou[0].detail, L"d.exe");
}

// The same disagreement as the X screen shows it, at 100 % and 150 %: with two rows held before
// the service counted them, the held chip is drawn in the held colour and the tile's caption is
// as long as "2 this session" (not "none this session").
TEST_F(StatusWindow, HeldTileAndChipAgreeOnTheScreenAtBothScales) {
  engine().running = true;
  engine().rows.push_back(test::FakeEngine::processRow(1, L"a.exe", ProcessStatus::Suspended));
  engine().rows.push_back(test::FakeEngine::processRow(2, L"b.exe", ProcessStatus::Suspended));
  // The service's counters are still at 0 from SetUp, so the window has only the rows to take its
  // count of 2 from.
  ++engine().rev;
  impl().refreshFromEngine(false);
  for (const int dpi : {96, 144}) {
    // 96 dots per inch is 100 % and 144 is 150 %. The message normally brings a suggested
    // rectangle; none is given here, and the resize below sets the size.
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(1000, 740);
    // Texts are fitted again for the new scale, and settle lets the painting finish before the
    // screen is grabbed.
    impl().refreshFromEngine(true);
    harness_->settle();
    const std::wstring name = dpi == 96 ? L"held-agree-100" : L"held-agree-150";
    const test::Screenshot screen = harness_->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    auto placed = [](int id) {
      RECT r{};
      GetWindowRect(impl().controlWindow(id), &r);
      // GetWindowRect answers in screen coordinates; the pixels are looked up in the window's own,
      // so both corners are converted.
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&r), 2);
      return r;
    };
    // The chip: its text and icon in the danger colour.
    const RECT chipRect = placed(1109);
    const COLORREF danger = impl().palette[pal::danger];
    // Adds the differences of the three channels and accepts less than 60, which lets softened
    // glyph edges count. A colour off by 19 in each channel (57) matches, one off by 20 in each
    // (60) does not.
    auto alike = [](COLORREF a, COLORREF b) {
      return std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
                 std::abs(GetBValue(a) - GetBValue(b)) <
             60;
    };
    int dangerPixels = 0;
    for (int y = chipRect.top; y < chipRect.bottom; ++y) {
      for (int x = chipRect.left; x < chipRect.right; ++x) dangerPixels += alike(screen.at(x, y), danger) ? 1 : 0;
    }
    // A minimum number of pixels, not an exact one, because font rendering varies; it goes through
    // scale since the same glyphs cover more pixels at 150 %.
    EXPECT_GT(dangerPixels, impl().scale(12)) << name << ": the held chip in the held colour";
    // The header's pill and the Activity entry's badge: "Holding 2 processes" and "2 held now", in
    // the warning colour (the service's counters, still at 0, would say "Protected" and "0 caught").
    const COLORREF warning = impl().palette[pal::warning];
    auto warningPixels = [&](const test::Screenshot& shot, const RECT& r) {
      int count = 0;
      for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) count += alike(shot.at(x, y), warning) ? 1 : 0;
      }
      return count;
    };
    EXPECT_GT(warningPixels(screen, impl().headerStatusRect), impl().scale(40)) << name << ": the header's pill";
    // The navigation shows its badges only where the window is wide enough (at 150 % wider than
    // the test display): there, the Activity entry's "2 held now".
    if (dpi == 96) {
      harness_->resize(1200, 740);
      ASSERT_TRUE(impl().wideNav);
      const test::Screenshot wide = harness_->screenshotOfScreen(L"held-agree-wide-100");
      ASSERT_FALSE(wide.empty()) << "the screen could be grabbed";
      EXPECT_GT(warningPixels(wide, placed(100 + page::activity)), impl().scale(12)) << "the Activity badge";
      // The earlier grab was made at 1000 wide, and the tile's position is read from the live
      // window below. Without going back to that size, the rectangle would not fit the picture.
      harness_->resize(1000, 740);
    }
    // The tile's caption: drawn as far as its text reaches, and no further.
    const RECT tileRect = placed(1077);
    // The tile's text layout is computed for a rectangle starting at 0,0, so the tile's own
    // position is added to the result before pixels are read.
    const View::Impl::TileText parts = impl().tileText(
        RECT{0, 0, tileRect.right - tileRect.left, tileRect.bottom - tileRect.top}, impl().tilesStacked);
    const RECT caption{tileRect.left + parts.caption.left, tileRect.top + parts.caption.top,
                       tileRect.left + parts.caption.right, tileRect.top + parts.caption.bottom};
    const COLORREF surface = impl().palette[pal::surface];
    // Stays at the left edge when nothing is drawn, so an empty caption fails the check below.
    // Otherwise it ends one past the last column holding a pixel unlike the surface colour.
    int drawnRight = caption.left;
    for (int x = caption.left; x < caption.right; ++x) {
      for (int y = caption.top; y < caption.bottom; ++y) {
        if (!alike(screen.at(x, y), surface)) drawnRight = x + 1;
      }
    }
    // A narrow tile takes the caption's short form.
    const bool shortForm = impl().findControl(1077)->detail.ends_with(L"so far");
    // The end is where the measured text stops, counted from the caption's left edge. A wrong
    // "none this session" would be wider than "2 this session" and miss the small tolerance.
    const int expected = caption.left + Canvas::instance().measureText(shortForm ? L"2 so far" : L"2 this session", 1);
    EXPECT_NEAR(drawnRight, expected, impl().scale(4)) << name << ": the caption's drawn end";
  }
  // Back to 100 % and the usual size, as the window serves the next tests too.
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// What the dark-mode switches were asked (Wine has none: the test stands in for them).
std::map<HWND, bool> allowedDark;
// Kept at namespace scope with the map above, where the recording lambdas reach them without
// capturing anything.
int appAllowed = 0;

// Every list, tree and multi-line edit (the licence box) anywhere in the window, whether it shows.
std::vector<HWND> themedControls(HWND window, int& lists, int& trees, int& boxes) {
  // EnumChildWindows takes a plain function and hands it one value, so the list and the three
  // counts travel together behind a single pointer.
  struct Found {
    std::vector<HWND> windows;
    int lists = 0;
    int trees = 0;
    int boxes = 0;
  } found;
  // Descends through children of children, so controls inside panels are found as well, and hidden
  // ones are not left out.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto& f = *reinterpret_cast<Found*>(data);
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        const std::wstring kind = name;
        if (kind == WC_LISTVIEWW) {
          ++f.lists;
        } else if (kind == WC_TREEVIEWW) {
          // The tree class is matched exactly, while Edit is compared without regard to case and
          // counts only with the multi-line style; single-line fields take no part.
          ++f.trees;
        } else if (_wcsicmp(name, L"Edit") == 0 && (GetWindowLongW(child, GWL_STYLE) & ES_MULTILINE)) {
          ++f.boxes;
        } else {
          // TRUE asks for the next child. FALSE would end the enumeration at the first control of
          // another kind.
          return TRUE;
        }
        f.windows.push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  // The counts are set rather than added to, so what the caller had in them does not matter.
  lists = found.lists;
  trees = found.trees;
  boxes = found.boxes;
  return found.windows;
}

// The lists, the trees and the licence box take the dark visual style (their scroll bars with it)
// when Dark is chosen, the light one when Light is chosen again, and dark again: each is allowed
// dark mode where the platform has it, and its frame, which holds the scroll bars, is drawn anew.
TEST_F(StatusWindow, ThemeChoiceReachesEveryListTreeAndTheLicenceBox) {
  allowedDark.clear();
  appAllowed = 0;
  DarkModeSwitches recording;
  recording.allowForWindow = [](HWND window, bool allow) { allowedDark[window] = allow; };
  recording.allowForApp = [] { ++appAllowed; };
  // Installing the recorder returns the switches in force until now; they are kept so the end of
  // the test can put them back.
  const DarkModeSwitches platform = test_seams::setDarkModeSwitches(recording);
  impl().showPage(page::about);  // the About panel, with its licence box, is made by now
  impl().showPage(page::activity);
  harness_->settle();
  HWND activity = impl().controlWindow(310);
  struct Frames {
    // Counts the requests to paint the frame and then passes each message on, so the list behaves
    // as before.
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR count) {
      if (message == WM_NCPAINT) ++*reinterpret_cast<int*>(count);
      return DefSubclassProc(window, message, wParam, lParam);
    }
  };
  int framesDrawn = 0;
  // The counter's address goes along as the reference data and arrives in the procedure's last
  // argument. The procedure and the id 1 together name this subclass when it is removed.
  SetWindowSubclass(activity, Frames::proc, 1, reinterpret_cast<DWORD_PTR>(&framesDrawn));
  struct Choice {
    int button;  // 801 System, 802 Light, 803 Dark
    bool dark;
  };
  // Dark comes twice, the second time from Light, so the change is proven in both directions. Each
  // round clears the records, so an entry left by the round before cannot pass for a new one.
  for (const Choice choice : {Choice{803, true}, Choice{802, false}, Choice{803, true}}) {
    allowedDark.clear();
    framesDrawn = 0;
    // The same message a real click sends to the parent: the button's id in the low word,
    // BN_CLICKED in the high word and the button's window as the sender.
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(choice.button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(impl().controlWindow(choice.button)));
    harness_->settle();
    ASSERT_EQ(impl().dark, choice.dark);
    int lists = 0, trees = 0, boxes = 0;
    const std::vector<HWND> controls = themedControls(impl().window, lists, trees, boxes);
    // These minimums keep the loop below from passing merely because few or no controls were
    // found.
    EXPECT_GE(lists, 6);
    EXPECT_GE(trees, 4);
    EXPECT_GE(boxes, 1) << "the licence box";
    const std::wstring wanted = choice.dark ? L"DarkMode_Explorer" : L"Explorer";
    for (HWND control : controls) {
      wchar_t name[64] = {};
      GetClassNameW(control, name, 64);
      // Null means no theme was applied; it is turned into "(none)" so the comparison fails with a
      // readable text instead of building a string from null.
      const wchar_t* applied = appliedControlTheme(control);
      EXPECT_EQ(applied ? std::wstring(applied) : L"(none)", wanted) << std::string(name, name + wcslen(name));
      // Has to come before the map is indexed: indexing would create a missing entry with false,
      // which for the Light choice would look like the right answer.
      ASSERT_EQ(allowedDark.count(control), 1u) << std::string(name, name + wcslen(name));
      EXPECT_EQ(allowedDark[control], choice.dark);
    }
    EXPECT_GT(framesDrawn, 0) << "the Activity list's frame, with its horizontal scroll bar, is drawn again";
  }
  EXPECT_GT(appAllowed, 0);
  RemoveWindowSubclass(activity, Frames::proc, 1);
  // For the record: what the X screen shows of a dark list's scroll bars (Wine draws them from its
  // light theme only).
  const test::Screenshot screen = harness_->screenshotOfScreen(L"dark-activity-list");
  // The picture is a by-product here, so a screen that cannot be grabbed is passed over and only a
  // grabbed one is checked.
  if (!screen.empty()) EXPECT_TRUE(test::checkDrawn(screen).drawn());
  // The platform's switches return before System is chosen, so that last change of theme already
  // goes through them and not the recorder.
  test_seams::setDarkModeSwitches(platform);
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(801, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(801)));
  impl().showPage(page::overview);
}

TEST_F(StatusWindow, StartupChipCountsTheLastDay) {
  // Each row is marked as new, so age, trust, signature and deletion are what decides whether it
  // counts. The kind is passed as a number and cast.
  auto row = [](const wchar_t* name, std::uint64_t age, std::uint32_t flags, int kind) {
    AutorunRow r;
    r.name = name;
    r.flags = flags | AutorunRowFlag::newEntry;
    r.firstSeen = kNow - age;
    r.kind = static_cast<autostart::Kind>(kind);
    return r;
  };
  // Two of these count: "fresh" at 23 hours, and "old but switched off", which stays although it
  // is 25 hours old because it is quarantined. "old" is past the day; the trusted, signed and
  // deleted ones are left out in spite of being an hour old.
  engine().autoruns = {
      row(L"fresh", 23 * kHour, 0, 0),
      row(L"old", 25 * kHour, 0, 0),
      row(L"old but switched off", 25 * kHour, 0x1 | AutorunRowFlag::quarantined, 0),
      row(L"trusted", kHour, AutorunRowFlag::trusted, 0),
      row(L"signed", kHour, AutorunRowFlag::signedFile, 0),
  };
  AutorunRow deleted = row(L"deleted", kHour, 0, 0);
  deleted.deleted = true;
  engine().autoruns.push_back(deleted);
  // The service's counter says 5 while the chip must say 2, so the number has to come from the
  // entries. It takes a new value with each new list below.
  engine().engineStatus.newStartupEntries = 5;
  refresh();
  EXPECT_EQ(chip(1110).text, L"2 new startup entries");
  EXPECT_EQ(chip(1110).tone, 9) << "one was switched off by the program";
  EXPECT_NE(chip(1110).detail.find(L"\u2022 fresh\n"), std::wstring::npos);
  EXPECT_NE(chip(1110).detail.find(L"\u2022 old but switched off  (disabled by Corvantis)"), std::wstring::npos);
  // Only new entries: warning tone; a hijack among them: danger, and a click opens its tab.
  engine().autoruns = {row(L"fresh", kHour, 0, 0)};
  engine().engineStatus.newStartupEntries = 6;
  refresh();
  EXPECT_EQ(chip(1110).text, L"1 new startup entry");
  EXPECT_EQ(chip(1110).tone, 8);
  // One entry of kind 4 beside the ordinary one raises the tone from 8 to 9, and the same number
  // is the tab the click stores in the settings.
  engine().autoruns.push_back(row(L"hijack", kHour, 0, 4));
  engine().engineStatus.newStartupEntries = 7;
  refresh();
  EXPECT_EQ(chip(1110).tone, 9);
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(1110, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(1110)));
  EXPECT_EQ(impl().page, page::autoruns);
  EXPECT_EQ(harness_->config().settings.autorunsTab, 4);
  engine().autoruns.clear();
  engine().engineStatus.newStartupEntries = 8;
  refresh();
  EXPECT_EQ(chip(1110).text, L"No new startup entries");
  EXPECT_EQ(chip(1110).tone, 6);
}

TEST_F(StatusWindow, VirusTotalChipStates) {
  struct Case {
    const char* name;
    std::wstring key;
    std::int32_t detections;
    bool unknown;
    VirusTotalStatus status;
    const wchar_t* text;
    const wchar_t* shortText;
    int tone;
  };
  // Arguments run daily used, daily allowed, monthly used, monthly allowed. -1 leaves a number
  // unreported, as the case with four of them shows: the chip says ready and gives no count.
  auto vt = [](std::int64_t dailyUsed, std::int64_t dailyAllowed, std::int64_t monthlyUsed, std::int64_t monthlyAllowed,
               bool rejected) {
    VirusTotalStatus s;
    s.dailyUsed = dailyUsed;
    s.dailyAllowed = dailyAllowed;
    s.monthlyUsed = monthlyUsed;
    s.monthlyAllowed = monthlyAllowed;
    s.keyRejected = rejected;
    return s;
  };
  // Shows which state wins. Without a key the tone depends on whether a rule needs one: 6 with
  // detections at 0, 8 with 6. A refused key beats a used-up day of 500 / 500, and a month at
  // 15,500 / 15,500 counts as used up although the day stands at 3 of 500.
  const Case cases[] = {
      {"no key, rules off", L"", 0, false, vt(-1, -1, -1, -1, false), L"VirusTotal: no key", L"No VT key", 6},
      {"no key, a rule on", L"", 6, false, vt(-1, -1, -1, -1, false), L"VirusTotal: no key", L"No VT key", 8},
      {"refused", L"k", 6, true, vt(500, 500, -1, -1, true), L"VirusTotal refused the key", L"VT refused", 9},
      {"daily used up", L"k", 6, true, vt(500, 500, -1, -1, false), L"VirusTotal quota used up", L"VT quota out", 8},
      {"monthly used up", L"k", 6, true, vt(3, 500, 15500, 15500, false), L"VirusTotal quota used up", L"VT quota out", 8},
      {"not reported", L"k", 6, true, vt(-1, -1, -1, -1, false), L"VirusTotal ready", L"VT ready", 7},
      {"counted", L"k", 6, true, vt(1234, 15000, -1, -1, false), L"VirusTotal 1,234 / 15,000 today", L"VT 1,234/15,000", 7},
  };
  for (const Case& c : cases) {
    // One settings object serves the whole loop, so each case writes the fields it depends on
    // instead of inheriting them from the case before.
    Settings& s = harness_->config().settings;
    s.virusTotalKey = c.key;
    s.detections = c.detections;
    s.unknown = c.unknown;
    s.disableFlagged = false;
    engine().vtStatus = c.status;
    refresh();
    EXPECT_EQ(chip(1111).text, c.text) << c.name;
    EXPECT_EQ(chip(1111).shortText, c.shortText) << c.name;
    EXPECT_EQ(chip(1111).tone, c.tone) << c.name;
  }
}

TEST_F(StatusWindow, VirusTotalCardTextsFollowTheKeyAndQuota) {
  VirusTotalStatus none;
  VirusTotalStatus rejected;
  // Only the fields a status needs are set; the others keep their defaults. This one also has its
  // month used up, to show that the refusal is told first.
  rejected.keyRejected = true;
  rejected.monthlyUsed = rejected.monthlyAllowed = 15500;
  VirusTotalStatus monthly;
  monthly.monthlyUsed = monthly.monthlyAllowed = 15500;
  // The day is used up as well, so the state line has two quotas to choose from and must name the
  // monthly one.
  monthly.dailyUsed = monthly.dailyAllowed = 500;
  VirusTotalStatus daily;
  daily.dailyUsed = daily.dailyAllowed = 500;
  VirusTotalStatus exhausted;
  // The flag alone must bring the message: 400 of 500 is still below the daily limit.
  exhausted.quotaExhausted = true;
  exhausted.dailyUsed = 400;
  exhausted.dailyAllowed = 500;
  VirusTotalStatus waiting;
  waiting.queued = 1234;
  VirusTotalStatus one;
  one.queued = 1;
  VirusTotalStatus failed;
  failed.quotaFailed = true;
  struct Case {
    const char* name;
    bool keySaved;
    const VirusTotalStatus* status;
    const wchar_t* state;  // the start of the state line
    int stateColour;
    const wchar_t* usage;  // the start of the usage line
    const wchar_t* daily;  // the TODAY tile's value
  };
  const Case cases[] = {
      {"no key", false, &none, L"Add a free key to turn on the VirusTotal rules.", pal::warning,
       L"Free tier: 4 lookups/min, 500/day, not for commercial use.", L"\u2014"},
      {"rejected wins over a used-up quota", true, &rejected, L"VirusTotal rejected this key: copy it again and save.",
       pal::danger, L"Your key is at ", L"\u2014"},
      {"monthly wins over daily", true, &monthly, L"Monthly quota used up: lookups wait until the 1st (00:00 UTC).",
       pal::danger, L"Reading the key's usage from VirusTotal\u2026", L"500 / 500"},
      {"daily used up", true, &daily, L"Daily quota used up: lookups wait for the reset in ", pal::warning,
       L"Reading the key's usage", L"500 / 500"},
      {"quota exhausted flag", true, &exhausted, L"VirusTotal says a quota is used up; lookups are retried every minute.",
       pal::warning, L"Reading the key's usage", L"400 / 500"},
      {"hashes waiting", true, &waiting, L"1,234 hashes waiting for a free slot (4 lookups per minute).", pal::mutedText,
       L"Reading the key's usage", L"\u2026"},
      {"one hash waiting", true, &one, L"1 hash waiting", pal::mutedText, L"Reading the key's usage", L"\u2026"},
      {"usage read failed", true, &failed, L"Key saved. Only SHA-256 hashes are sent, never files; 4 lookups per minute.",
       pal::mutedText, L"Could not read the key's usage from VirusTotal; trying again every minute.", L"\u2014"},
  };
  for (const Case& c : cases) {
    // The status goes straight into the window and the line builders are called directly, without
    // a refresh, so the engine's own status plays no part.
    impl().virusTotalStatus = *c.status;
    const View::Impl::CardLine state = impl().virusTotalStateLine(c.keySaved);
    // Finding the text at position 0, with the search starting there, means "begins with". Whole
    // lines cannot be compared, since the daily one ends with the time left until the reset.
    EXPECT_EQ(state.text.rfind(c.state, 0), 0u) << c.name << ": " << std::string(state.text.begin(), state.text.end());
    EXPECT_EQ(state.colour, c.stateColour) << c.name;
    EXPECT_EQ(impl().virusTotalUsageLine(c.keySaved).rfind(c.usage, 0), 0u) << c.name;
    // The waiting and the failed case pass the same default numbers and a saved key, yet expect an
    // ellipsis and a dash. The tile text therefore depends on the status set above as well as on
    // its arguments.
    EXPECT_EQ(impl().quotaTileText(c.status->dailyUsed, c.status->dailyAllowed, c.keySaved), c.daily) << c.name;
  }
  // The run line: the sign-in hint without a key; counts, and retried or failed only when above 0.
  impl().virusTotalStatus = VirusTotalStatus();
  EXPECT_EQ(impl().virusTotalRunLine(false).text.rfind(L"Free key: sign in at ", 0), 0u);
  VirusTotalStatus run;
  run.found = 12345;
  run.notFound = 2;
  run.flagged = 1;
  run.cacheHits = 7;
  impl().virusTotalStatus = run;
  EXPECT_EQ(impl().virusTotalRunLine(true).text,
            L"This run: 12,345 known \u00B7 2 unknown \u00B7 1 flagged \u00B7 7 from cache");
  // The same run with 3 retried and 4 failed: the two parts appear at the end and the rest of the
  // line stays as it was.
  run.rateLimited = 3;
  run.errors = 4;
  impl().virusTotalStatus = run;
  EXPECT_EQ(impl().virusTotalRunLine(true).text,
            L"This run: 12,345 known \u00B7 2 unknown \u00B7 1 flagged \u00B7 7 from cache \u00B7 3 retried \u00B7 4 failed");
  // A usage read time shows as local hours and minutes with the time to the daily reset.
  run.quotaTime = 133000000000000000ull;
  impl().virusTotalStatus = run;
  // The hours and minutes depend on the machine's time zone and the reset on the current time, so
  // only the fixed words around them are compared.
  const std::wstring usage = impl().virusTotalUsageLine(true);
  EXPECT_EQ(usage.rfind(L"All tools on this key \u00B7 updated ", 0), 0u);
  EXPECT_NE(usage.find(L" \u00B7 daily reset in "), std::wstring::npos);
  impl().virusTotalStatus = VirusTotalStatus();
}

TEST_F(StatusWindow, CaptureAndServiceChips) {
  struct Case {
    bool running;
    bool kernel;
    double mean;
    const wchar_t* text;
    const wchar_t* shortText;
    int tone;
  };
  // A mean of -1 stands for no measurement and leaves the time out. 0.734 is shown as 0.73 ms and
  // 12.0 as 12 ms, and when nothing runs the chip says so whatever the other values are.
  const Case cases[] = {
      {true, true, -1.0, L"Kernel tracing", L"Kernel", 7},
      {true, true, 0.734, L"Kernel \u00B7 0.73 ms", L"0.73 ms", 7},
      {true, false, 12.0, L"Snapshots \u00B7 12 ms", L"Snapshots", 8},
      {false, false, -1.0, L"Not catching", L"\u2014", 6},
  };
  for (const Case& c : cases) {
    engine().running = c.running;
    engine().engineStatus.kernelTracing = c.kernel;
    engine().engineStatus.meanDetectionMs = c.mean;
    engine().engineStatus.checks = 42;
    refresh();
    EXPECT_EQ(chip(1112).text, c.text);
    EXPECT_EQ(chip(1112).shortText, c.shortText);
    EXPECT_EQ(chip(1112).tone, c.tone);
  }
  // The last case left the engine stopped, which is the state this chip is read in.
  EXPECT_EQ(chip(1108).text, L"Not monitoring");
  EXPECT_EQ(chip(1108).tone, 9);
  engine().running = true;
  refresh();
  // The mode's name is derived from the settings in force, so the expected text does not depend on
  // which mode the defaults match.
  const std::int32_t mode = Settings::matchingMode(harness_->config().settings);
  EXPECT_EQ(chip(1108).text, L"Protected \u00B7 " + Settings::modeName(mode));
  EXPECT_EQ(chip(1108).tone, 7);
  EXPECT_NE(chip(1108).detail.find(L"\nNo service: this window runs the engine"), std::wstring::npos);
  engine().engineStatus.paused = true;
  refresh();
  EXPECT_EQ(chip(1108).text, L"Paused");
  EXPECT_EQ(chip(1108).tone, 8);
  // A connected window that loses the service, which then refuses its data folder.
  harness_->view().setServiceReachable(false);
  // Read without a refresh in between: the setter itself must update the chip. The same goes for
  // the three calls below.
  EXPECT_EQ(chip(1108).text, L"Service not reachable");
  harness_->view().setServiceRefused(true);
  // Both conditions now hold, and the refusal is told in place of the lost connection, in the chip
  // and in the header alike.
  EXPECT_EQ(chip(1108).text, L"Service cannot start");
  EXPECT_EQ(impl().monitoringStatusText().title, L"Service cannot start");
  harness_->view().setServiceRefused(false);
  harness_->view().setServiceReachable(true);
  // The engine is still paused underneath, so with the service back the chip returns to that
  // state.
  EXPECT_EQ(chip(1108).text, L"Paused");
}

TEST_F(StatusWindow, TelegramChipShowsOnlyWhileSendingFails) {
  Settings& s = harness_->config().settings;
  s.telegramEnabled = true;
  s.botToken = L"123456789:ABC";
  s.chatId = L"42";
  // Whether sending fails is decided by which time is later. A failure at 200 after a delivery at
  // 100 shows the chip; the delivery at 300 set further down hides it, though the error text is
  // still there.
  telegramStatus_.lastDelivery = 100;
  telegramStatus_.lastFailure = 200;
  telegramStatus_.lastError = L"HTTP 401";
  refresh();
  EXPECT_TRUE(impl().telegramChipWanted);
  // The index is the chip's id less 1108, so 5 is chip 1113.
  EXPECT_TRUE(impl().chipShown[5]);
  EXPECT_EQ(chip(1113).text, L"Telegram failing");
  EXPECT_EQ(chip(1113).detail, L"Last message failed: HTTP 401\nClick: Settings \u203A Notifications.");
  // The stored flag changes with the refresh, but the control's real visibility is read only after
  // the pending work has run.
  harness_->settle();
  EXPECT_TRUE(IsWindowVisible(impl().controlWindow(1113)));
  telegramStatus_.lastDelivery = 300;
  refresh();
  EXPECT_FALSE(impl().chipShown[5]);
  harness_->settle();
  EXPECT_FALSE(IsWindowVisible(impl().controlWindow(1113)));
}

TEST_F(StatusWindow, NarrowFooterShortensThenDropsChipsInOrder) {
  engine().running = true;
  engine().engineStatus.kernelTracing = true;
  refresh();
  bool sawCompact = false;
  bool sawDrop = false;
  std::set<int> dropped;
  // Walks down in steps of 20 without resetting anything, so each width starts from the layout of
  // the one before, as when a user drags the edge.
  for (int width = 1000; width >= 520; width -= 20) {
    harness_->resize(width, 600);
    const auto& shown = impl().chipShown;
    // The first two chips, 1108 and 1109, have to stay at all the widths tried; only those after
    // them may give way.
    EXPECT_TRUE(shown[0] && shown[1]) << width;
    const bool anyDropped = !shown[2] || !shown[3] || !shown[4];
    if (anyDropped) {
      EXPECT_TRUE(impl().chipsCompact) << "short labels come before dropping, at " << width;
      sawDrop = true;
    }
    sawCompact = sawCompact || impl().chipsCompact;
    // 1112 goes first, then 1111, then 1110.
    if (!shown[3]) {
      EXPECT_FALSE(shown[4]) << width;
    }
    if (!shown[2]) {
      EXPECT_FALSE(shown[3]) << width;
    }
    for (int i = 2; i < 5; ++i) {
      // Remembers each chip once it has gone. If it came back at a smaller width, the check below
      // would fail there.
      if (!shown[i]) dropped.insert(i);
      if (dropped.count(i)) {
        EXPECT_FALSE(shown[i]) << "a dropped chip stays dropped while narrowing, " << width;
      }
    }
    // The stored flags must match the real windows. Comparing with FALSE turns the BOOL into a
    // bool before the two are compared.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(IsWindowVisible(impl().controlWindow(1108 + i)) != FALSE, shown[i]);
  }
  // Without these two, the loop would also pass if no width was ever narrow enough to shorten or
  // drop anything.
  EXPECT_TRUE(sawCompact);
  EXPECT_TRUE(sawDrop);
  harness_->resize(1000, 740);
}

TEST_F(StatusWindow, MonitoringPillTitles) {
  struct Case {
    bool running;
    bool paused;
    std::uint64_t held;
    int updatePhase;
    const wchar_t* title;
    int colour;
  };
  // Paused wins over 3 held programs. The pill writes 1234 without a separator, unlike the chip's
  // 1,234.
  const Case cases[] = {
      {false, false, 0, 0, L"Not monitoring", pal::mutedText},
      {true, false, 0, 0, L"Protected", pal::success},
      {true, false, 1, 0, L"Holding 1 process", pal::warning},
      {true, false, 1234, 0, L"Holding 1234 processes", pal::warning},
      {true, true, 3, 0, L"Paused", pal::warning},
      {true, false, 0, 3, L"Updating\u2026", pal::accent},
  };
  for (const Case& c : cases) {
    engine().running = c.running;
    engine().engineStatus.paused = c.paused;
    holdRows(c.held);
    impl().updatePhase = c.updatePhase;
    refresh();
    const MonitoringStatus status = impl().monitoringStatusText();
    EXPECT_EQ(status.title, c.title);
    // The case keeps an index into the palette and the status a finished colour, so the index is
    // looked up in the theme in use.
    EXPECT_EQ(status.colour, impl().palette[c.colour]) << c.running << c.paused << c.held;
  }
  // SetUp does not touch the phase, so it is cleared by hand; otherwise "Updating" could hide the
  // detail line checked below and reach later tests.
  impl().updatePhase = 0;
  engine().engineStatus.kernelTracing = true;
  engine().engineStatus.fastFlush = true;
  holdRows(0);
  engine().engineStatus.paused = false;
  refresh();
  EXPECT_EQ(impl().monitoringStatusText().detail, L"Kernel tracing \u00B7 1 ms delivery");
}

// A stream of starts moves the counters and the held count on every refresh: the frame is drawn
// again only where it shows what moved (the badges and chips are controls of their own).
TEST_F(StatusWindow, ARefreshDrawsTheFrameAgainOnlyWhereItsStatusChanged) {
  // headerAndChips: the header's pill, and the status bar, whose held chip tells the same count.
  enum class Drawn { nothing, headerAndChips, whole };
  struct Case {
    const char* name;
    int page;
    std::function<void(test::FakeEngine&)> change;
    Drawn drawn;
  };
  // The order matters: the second case turns the row to held, the third switches to paused, and
  // both states stay for the cases after them. Each case is measured only from its own change on.
  const Case cases[] = {
      {"counters on the Activity page", page::activity,
       [](test::FakeEngine& e) {
         e.engineStatus.checks += 3;
         e.engineStatus.startsHandled += 3;
         e.engineStatus.holds += 1;
         e.engineStatus.meanDetectionMs += 2;
       },
       Drawn::nothing},
      {"the held count on the Activity page", page::activity,
       [](test::FakeEngine& e) {
         e.rows[0].status = ProcessStatus::Suspended;
         e.engineStatus.heldNow += 1;
         ++e.rev;
       },
       Drawn::headerAndChips},
      {"paused on the Activity page", page::activity,
       [](test::FakeEngine& e) { e.engineStatus.paused = !e.engineStatus.paused; }, Drawn::whole},
      {"counters on the Overview", page::overview, [](test::FakeEngine& e) { e.engineStatus.checks += 3; },
       Drawn::whole},
  };
  engine().running = true;
  // A row the list shows all along: the held count moves with its status.
  engine().rows = {test::FakeEngine::processRow(1, L"a.exe", ProcessStatus::Allowed)};
  ++engine().rev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl().showPage(c.page);
    impl().refreshFromEngine(true);
    HWND window = impl().window;
    // Clears what the page change and the forced refresh left to be painted, so the area read
    // below comes from the refresh after the change alone.
    ValidateRect(window, nullptr);
    c.change(engine());
    impl().refreshFromEngine(false);
    RECT update{};
    // Asked before messages are pumped, since painting would empty the area. FALSE reads it
    // without erasing the background.
    const bool any = GetUpdateRect(window, &update, FALSE) != FALSE;
    RECT client{};
    GetClientRect(window, &client);
    switch (c.drawn) {
      case Drawn::nothing:
        EXPECT_FALSE(any);
        break;
      case Drawn::headerAndChips: {
        ASSERT_TRUE(any);
        // GetUpdateRgn fills an existing region, so an empty one is made first. The rectangle
        // alone would not do: one bounding the header and the footer also covers the content
        // between them.
        HRGN drawn = CreateRectRgn(0, 0, 0, 0);
        GetUpdateRgn(window, drawn, FALSE);
        EXPECT_TRUE(RectInRegion(drawn, &impl().headerStatusRect)) << "the pill";
        RECT chipRow{};
        // The first chip's top edge stands for the top of the status bar, brought into the
        // window's coordinates.
        GetWindowRect(impl().controlWindow(1108), &chipRow);
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&chipRow), 2);
        HRGN allowed = CreateRectRgn(0, 0, client.right, impl().contentRect.top);
        HRGN bar = CreateRectRgn(0, chipRow.top, client.right, client.bottom);
        CombineRgn(allowed, allowed, bar, RGN_OR);
        // Takes the header and the bar away from the drawn area; whatever is left was drawn
        // needlessly. The pill is tested before this because the result replaces the region.
        CombineRgn(drawn, drawn, allowed, RGN_DIFF);
        RECT rest{};
        EXPECT_EQ(GetRgnBox(drawn, &rest), NULLREGION)
            << "drawn outside the header and the status bar: " << rest.left << "," << rest.top << "," << rest.right
            << "," << rest.bottom;
        // The regions were created here and belong to this test, so they are deleted here.
        for (HRGN region : {drawn, allowed, bar}) DeleteObject(region);
        break;
      }
      case Drawn::whole:
        ASSERT_TRUE(any);
        EXPECT_TRUE(EqualRect(&update, &client));
        break;
    }
  }
  engine().engineStatus = EngineStatus();
  engine().rows.clear();
  engine().running = false;
}

TEST_F(StatusWindow, NavigationBadges) {
  struct Case {
    int page;
    std::uint64_t held;
    std::uint64_t caught;
    bool training;
    bool running;
    const wchar_t* badge;
    int colour;
  };
  // Held programs win over the number caught: 1 held with 9 caught reads "1 held now". On the
  // Protection page the badge tells training, capture by snapshots or no monitoring; the Files
  // page has none.
  const Case cases[] = {
      {page::activity, 1, 9, false, false, L"1 held now", pal::warning},
      {page::activity, 0, 12345, false, false, L"12,345 caught", pal::mutedText},
      {page::protection, 0, 0, true, false, L"Training mode", pal::violet},
      {page::protection, 0, 0, false, true, L"Snapshot capture", pal::mutedText},
      {page::protection, 0, 0, false, false, L"Not monitoring", pal::mutedText},
      {page::settings, 0, 0, false, false, L"Theme, backup, alerts", pal::mutedText},
      {page::rules, 0, 0, false, false, L"No rules yet", pal::mutedText},
      {page::files, 0, 0, false, false, L"", pal::mutedText},
  };
  // Training mode and running are written for each case, so none is left over from the case
  // before.
  for (const Case& c : cases) {
    holdRows(c.held);
    engine().engineStatus.startsHandled = c.caught;
    engine().running = c.running;
    harness_->config().settings.trainingMode = c.training;
    refresh();
    COLORREF colour = 0;
    EXPECT_EQ(impl().navBadgeText(c.page, colour), c.badge) << c.page;
    EXPECT_EQ(colour, impl().palette[c.colour]) << c.page;
  }
  FileHashes hashes;
  hashes.sha256 = std::wstring(64, L'a');
  hashes.valid = true;
  ASSERT_TRUE(harness_->rules().add(ListKind::Trust, L"C:\\Tools\\one.exe", &hashes, L""));
  COLORREF colour = 0;
  // The badge is asked for with no refresh after the rule was added, so the count has to come from
  // the stored rules as they are now.
  EXPECT_EQ(impl().navBadgeText(page::rules, colour), L"1 rule");
  // The rule is removed again because SetUp does not clear the rules, and other tests expect none.
  harness_->rules().clear(ListKind::Trust);
  impl().updatePhase = 2;
  impl().updateVersion = L"2.2.0";
  EXPECT_EQ(impl().navBadgeText(page::about, colour), L"Update to v2.2.0");
  EXPECT_EQ(colour, impl().palette[pal::accent]);
  impl().updatePhase = 0;
}

TEST_F(StatusWindow, VersionButtonFollowsTheUpdate) {
  struct Case {
    int phase;
    int percent;
    const wchar_t* text;
  };
  const Case cases[] = {{0, 0, L"v2.1.128"},
                        {1, 0, L"Checking for updates\u2026"},
                        {2, 0, L"Update to v2.2.0"},
                        {3, 42, L"Downloading v2.2.0  42%"},
                        {4, 100, L"Installing v2.2.0\u2026"}};
  // The version is 2.2.0 in each phase, yet phase 0 shows the installed one. The button can be
  // pressed only in phases 0 and 2; while checking, downloading or installing it is disabled.
  for (const Case& c : cases) {
    harness_->view().setUpdateProgress(c.phase, L"2.2.0", c.percent);
    EXPECT_EQ(impl().versionButtonText(), c.text);
    EXPECT_EQ(IsWindowEnabled(impl().controlWindow(141)) != FALSE, c.phase == 0 || c.phase == 2) << c.phase;
  }
  // A percentage above the range is stored as 100, and the About panel has to receive the same
  // phase as the button.
  harness_->view().setUpdateProgress(3, L"2.2.0", 250);
  EXPECT_EQ(impl().updatePercent, 100);
  EXPECT_EQ(impl().aboutPanel->update.update.state, 3);
  harness_->screenshot(L"downloading");
  harness_->view().setUpdateProgress(0, L"", 0);
}

TEST_F(StatusWindow, LabelsShortenToFit) {
  View::Impl& v = impl();
  Canvas& canvas = Canvas::instance();
  // The training toggle: full text, then ON/OFF, then nothing (icon only).
  harness_->config().settings.trainingMode = true;
  // The narrowest width for the whole label: the measured text plus a fixed allowance. The next
  // checks step exactly one pixel below it, where the short form must take over.
  const int full = v.scale(48) + canvas.measureText(L"Training mode \u00B7 ON", 2);
  // Measured on "OFF" although the toggle reads "ON" here: the limit for the short form is the
  // width of "OFF".
  const int brief = v.scale(44) + canvas.measureText(L"OFF", 2);
  EXPECT_EQ(v.trainingToggleLabel(full), L"Training mode \u00B7 ON");
  EXPECT_EQ(v.trainingToggleLabel(full - 1), L"ON");
  EXPECT_EQ(v.trainingToggleLabel(brief), L"ON");
  EXPECT_EQ(v.trainingToggleLabel(brief - 1), L"");
  // A push button narrower than 60 shows its icon; the version button never does.
  const View::Impl::Control& clear = *v.findControl(309);
  EXPECT_TRUE(v.isIconOnly(clear, v.scale(59)));
  EXPECT_FALSE(v.isIconOnly(clear, v.scale(60)));
  EXPECT_FALSE(v.isIconOnly(*v.findControl(141), 10));
  // Segment labels with counts shorten together, then drop to icons together.
  v.showPage(page::activity);
  int fullNeed = 0;
  for (int i = 0; i < 6; ++i) {
    // Two spaces part the label from its count. That is where the short form comes from: "Filter1
    // 12" shortens to "12", and the tooltip joins the parts with a dot.
    v.findControl(302 + i)->text = L"Filter" + std::to_wstring(i) + L"  12";
    // The widest of the six decides, since the group keeps its full labels only while all of them
    // fit.
    fullNeed = std::max(fullNeed, v.scale(40) + canvas.measureText(v.findControl(302 + i)->text, 2));
  }
  const int shortNeed = v.scale(40) + canvas.measureText(L"12", 2);
  // Gives the six buttons one width side by side, because the label of one is chosen by looking at
  // the whole group.
  auto placeAll = [&](int width) {
    for (int i = 0; i < 6; ++i) v.placeControl(302 + i, 10 + i * width, 10, width, 32);
  };
  const View::Impl::Control& held = *v.findControl(303);
  placeAll(fullNeed);
  EXPECT_EQ(v.fitTabLabel(held, fullNeed), L"Filter1  12");
  // A label shown in full needs no tooltip; once only the count is left, the tooltip gives the
  // whole text.
  EXPECT_EQ(v.tooltipText(held), L"");
  placeAll(shortNeed);
  EXPECT_EQ(v.fitTabLabel(held, shortNeed), L"12");
  EXPECT_EQ(v.tooltipText(held), L"Filter1 \u00B7 12");
  placeAll(shortNeed - 1);
  EXPECT_EQ(v.fitTabLabel(held, shortNeed - 1), L"");
  EXPECT_TRUE(v.isIconOnly(held, shortNeed - 1));
  // One label without a short form makes the group drop straight from full labels to icons.
  v.findControl(302)->text = L"All";
  placeAll(shortNeed);
  EXPECT_EQ(v.fitTabLabel(held, shortNeed), L"");
  const wchar_t* names[6] = {L"All", L"Held", L"Running", L"Flagged", L"Trusted", L"Unique"};
  for (int i = 0; i < 6; ++i) v.findControl(302 + i)->text = names[i];
  // The labels are back in place, and the layout undoes the positions placeAll gave the buttons.
  v.layout();
}

TEST_F(StatusWindow, TooltipsOfChipsAndIconOnlyButtons) {
  View::Impl& v = impl();
  refresh();
  EXPECT_EQ(v.tooltipText(*v.findControl(1109)), L"No program waits for your decision.\nClick: Activity.");
  // A narrow window turns the Activity buttons into icons; their tooltip is the cleaned label.
  v.showPage(page::activity);
  harness_->resize(760, 600);
  View::Impl::Control& time = *v.findControl(308);
  // The trailing spaces and the arrow are decoration on the button and must not reach the tooltip.
  time.text = L"All time  \u25BE";
  EXPECT_EQ(v.tooltipText(time), L"All time");
  View::Impl::Control& dropdown = *v.findControl(1038);
  dropdown.text = L"Held  3  \u25BE";
  EXPECT_EQ(v.tooltipText(dropdown), L"");  // wide enough for its label
  // Through the tooltip control's own request.
  NMTTDISPINFOW info{};
  info.hdr.hwndFrom = v.tooltips;
  info.hdr.code = TTN_GETDISPINFOW;
  info.hdr.idFrom = reinterpret_cast<UINT_PTR>(v.controlWindow(308));
  info.uFlags = TTF_IDISHWND;
  // The handle is checked before the message goes out, and the returned text before it is
  // compared, so a missing one stops the test with a plain message.
  ASSERT_NE(v.tooltips, nullptr);
  SendMessageW(v.window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
  ASSERT_NE(info.lpszText, nullptr);
  EXPECT_STREQ(info.lpszText, L"All time");
  harness_->resize(1000, 740);
}

TEST(StatusFormatters, Counts) {
  EXPECT_EQ(View::Impl::countWithNoun(1, L"rule", L"rules"), L"1 rule");
  EXPECT_EQ(View::Impl::countWithNoun(0, L"entry", L"entries"), L"0 entries");
  EXPECT_EQ(View::Impl::countWithNoun(1234, L"entry", L"entries"), L"1,234 entries");
  // The second argument is the total. With 2 names for 2 there is no closing line; below, 1 name
  // for a total of 4 leaves 3 more.
  EXPECT_EQ(View::Impl::chipListText({L"a", L"b"}, 2), L"\n  \u2022 a\n  \u2022 b");
  EXPECT_EQ(View::Impl::chipListText({L"a"}, 4), L"\n  \u2022 a\n  \u2026and 3 more");
  struct Short {
    std::int64_t count;
    const wchar_t* text;
  };
  // Up to 9,999 the number is written out, and from 10,000 it is shortened to at most one decimal.
  // 999,999 rounds to 1000K and stays in thousands; 2,450,000 is 2.45 million and rounds to 2.5M.
  const Short shorts[] = {{0, L"0"},        {9999, L"9,999"}, {10000, L"10K"},  {12345, L"12.3K"},
                          {999999, L"1000K"}, {2000000, L"2M"}, {2450000, L"2.5M"}};
  for (const Short& s : shorts) EXPECT_EQ(View::Impl::shortCount(s.count), s.text) << s.count;
}

TEST(StatusFormatters, TimesAndDurations) {
  struct Reset {
    WORD hour;
    WORD minute;
    const wchar_t* text;
  };
  // Counted from the given time to the next midnight: 23:01 leaves 59 minutes, shown without
  // hours, and 22:59 leaves 61, shown as 1 h 1 min. Midnight itself counts as a full day ahead,
  // not as 0.
  const Reset resets[] = {{23, 1, L"59 min"}, {22, 59, L"1 h 1 min"}, {0, 0, L"24 h 0 min"}, {20, 55, L"3 h 5 min"}};
  for (const Reset& r : resets) {
    SYSTEMTIME utc{};
    utc.wHour = r.hour;
    utc.wMinute = r.minute;
    EXPECT_EQ(View::Impl::timeToUtcMidnight(utc), r.text);
  }
  struct Ms {
    double ms;
    const wchar_t* text;
  };
  // Negative means nothing was measured and gives a dash. Below 10 two decimals are kept, from 10
  // on whole milliseconds, so 999.4 reads 999 ms; 1500 is told in seconds.
  const Ms durations[] = {{-1, L"\u2014"}, {9.99, L"9.99 ms"}, {10, L"10 ms"}, {999.4, L"999 ms"}, {1500, L"1.5 s"}};
  for (const Ms& d : durations) EXPECT_EQ(formatMilliseconds(d.ms), d.text) << d.ms;
}

}  // namespace
}  // namespace corvantis
