// The main window as a person sees it: every page created, laid out and painted (this executable
// runs once with Direct2D and once with CORVANTIS_NO_D2D), controls checked through messages and
// screenshots saved beside the test output.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <set>

#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

bool visible(View::Impl& impl, int id) {
  HWND child = impl.controlWindow(id);
  return child && IsWindowVisible(child);
}

RECT placement(View::Impl& impl, int id) {
  RECT r{};
  GetWindowRect(impl.controlWindow(id), &r);
  MapWindowPoints(HWND_DESKTOP, impl.window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// One window for the tests of this suite that only look; each test leaves page and size as found.
class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new test::ViewHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void TearDown() override {
    harness_->impl().showPage(page::overview);
    harness_->resize(1000, 740);
  }
  static test::ViewHarness& harness() { return *harness_; }
  static View::Impl& impl() { return harness_->impl(); }

 private:
  static test::ViewHarness* harness_;
};
test::ViewHarness* MainWindow::harness_ = nullptr;

TEST_F(MainWindow, EveryPageShowsItsOwnControlsAndPicture) {
  struct PageCase {
    int page;
    const wchar_t* name;
    std::vector<int> shown;
    std::vector<int> hidden;
  };
  const PageCase pages[] = {
      {page::overview, L"overview", {200, 201, 812, 1108, 1109}, {310, 965, 901, 970}},
      {page::activity, L"activity", {965, 966, 300, 302, 307, 308, 309, 310, 901, 902, 904}, {907, 200, 1038}},
      {page::rules, L"rules", {511, 501, 504, 505, 506, 507, 508, 510, 509}, {908, 310}},
      {page::autoruns, L"autoruns", {1042, 1046, 1047, 1055, 1056, 400, 401, 402, 403, 404}, {1057, 909}},
      {page::files, L"files", {965, 966, 950, 962, 959}, {963, 310}},
      {page::logs, L"logs", {600, 601, 602, 603}, {901, 965}},
      {page::protection, L"protection", {106, 812}, {603}},
      {page::settings, L"settings", {970, 971, 972, 1075, 801, 802, 803, 805, 1037, 804, 808, 806, 1025, 809, 810},
       {1036, 1040, 1041, 901}},
      {page::about, L"about", {108}, {970, 310}},
      {page::backup, L"backup", {970, 973, 975, 978, 980, 985, 999, 1001, 1004, 1006}, {1007}},
      {page::notifications, L"notifications", {970, 1007, 1008, 1009, 1010, 1011, 1013, 1018, 1023}, {973}},
      {page::connectors, L"connectors", {970, 719, 720}, {1007}},
  };
  test::Screenshot previous;
  const Palette& palette = impl().palette;
  for (const PageCase& c : pages) {
    impl().showPage(c.page);
    harness().settle();
    EXPECT_EQ(impl().page, c.page);
    for (int id : c.shown) EXPECT_TRUE(visible(impl(), id)) << "page " << c.page << " control " << id;
    for (int id : c.hidden) EXPECT_FALSE(visible(impl(), id)) << "page " << c.page << " control " << id;
    for (int id : {104, 109, 110, 111, 900, 903}) EXPECT_FALSE(visible(impl(), id)) << id;
    const test::Screenshot shot = harness().screenshot(c.name);
    ASSERT_FALSE(shot.empty());
    EXPECT_GT(shot.distinctColours(), 12u) << "page " << c.page;
    // Something is drawn on the window background of the page's header and content.
    EXPECT_GT(shot.shareNotColour(impl().contentRect, palette[pal::windowBackground]) +
                  shot.shareNotColour(RECT{impl().contentRect.left, 0, impl().contentRect.right, 70},
                                      palette[pal::windowBackground]),
              0.02)
        << "page " << c.page;
    if (!previous.empty()) {
      EXPECT_GT(shot.differenceFrom(previous), 0.004) << "page " << c.page;
    }
    previous = shot;
  }
}

std::wstring cueOf(HWND edit) {
  wchar_t cue[128] = {};
  if (!SendMessageW(edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 128)) return {};
  return cue;
}

// How wide the edit control draws the text: in its own font.
int widthInEdit(HWND edit, const std::wstring& text) {
  HDC dc = GetDC(edit);
  const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, previous);
  ReleaseDC(edit, dc);
  return size.cx;
}

// The edit's formatting rectangle (where it draws its text and placeholder) in the window's client space.
RECT textRoomOf(View::Impl& impl, HWND edit) {
  RECT room{};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
  MapWindowPoints(edit, impl.window, reinterpret_cast<POINT*>(&room), 2);
  return room;
}

// The whole text the window's tooltip gives for the control.
std::wstring tooltipOf(View::Impl& impl, HWND control) {
  wchar_t text[256] = {};
  TTTOOLINFOW info{};
  info.cbSize = sizeof(info);
  info.hwnd = impl.window;
  info.uId = reinterpret_cast<UINT_PTR>(control);
  info.lpszText = text;
  SendMessageW(impl.tooltips, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&info));
  return text;
}

TEST_F(MainWindow, EditFieldsCarryTheirCueBanners) {
  struct Case {
    int id;
    const wchar_t* cue;
  };
  const Case cases[] = {{300, L"Filter by name, path, PID or status"},
                        {1047, L"Filter by name, command, path, publisher or user"},
                        {511, L"Search rules"},
                        {950, L"Filter by file, folder or process"},
                        {1009, L"Your chat ID, e.g. 123456789"},
                        {719, L"VirusTotal API key"}};
  for (const Case& c : cases) {
    const auto* field = impl().findControl(c.id);
    ASSERT_NE(field, nullptr) << c.id;
    ASSERT_FALSE(field->cueForms.empty()) << c.id;
    EXPECT_EQ(field->cueForms.front(), c.cue);
    // What shows is one of its forms; the whole one is in the tooltip where a shorter one shows.
    const std::wstring shown = cueOf(field->window);
    EXPECT_NE(std::find(field->cueForms.begin(), field->cueForms.end(), shown), field->cueForms.end()) << c.id;
    EXPECT_EQ(tooltipOf(impl(), field->window), shown == c.cue ? L"" : c.cue) << c.id;
  }
  // The bot token field shows bullets instead of its characters.
  EXPECT_NE(SendMessageW(impl().controlWindow(1008), EM_GETPASSWORDCHAR, 0, 0), 0);
}

// The search fields of the list pages and the VirusTotal key field, empty, at 100 % and 150 % in a
// 1000x740 window: each keeps no margins inside and shows the longest form of its placeholder that
// its room holds (where the whole text does not fit, its tooltip holds it), and on the X screen the
// placeholder's last letters are drawn inside the field, with nothing drawn after them up to the
// field's edge.
TEST_F(MainWindow, SearchFieldPlaceholdersFitTheirFieldsOnTheScreenAtBothScales) {
  struct Case {
    int page;
    int id;
    const wchar_t* name;
  };
  const Case cases[] = {{page::activity, 300, L"activity"},
                        {page::autoruns, 1047, L"autoruns"},
                        {page::rules, 511, L"rules"},
                        {page::files, 950, L"files"},
                        {page::connectors, 719, L"vtkey"}};
  int shortened = 0;
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness().resize(1000, 740);
    for (const Case& c : cases) {
      impl().showPage(c.page);
      SetFocus(impl().window);
      harness().settle();
      const auto* field = impl().findControl(c.id);
      ASSERT_NE(field, nullptr);
      HWND edit = field->window;
      ASSERT_TRUE(IsWindowVisible(edit)) << c.id;
      ASSERT_EQ(GetWindowTextLengthW(edit), 0) << c.id;
      const std::wstring whole = field->cueForms.front();
      const std::wstring shown = cueOf(edit);
      const std::string at = std::string(c.name, c.name + wcslen(c.name)) + " at " + std::to_string(dpi) + ": " +
                             std::string(shown.begin(), shown.end());
      const RECT room = textRoomOf(impl(), edit);
      const int width = widthInEdit(edit, shown);
      // The field's frame holds the room around its text; a new scale's font keeps no margins inside.
      EXPECT_EQ(SendMessageW(edit, EM_GETMARGINS, 0, 0), 0) << at;
      ASSERT_FALSE(shown.empty()) << at;
      EXPECT_LE(width, room.right - room.left) << at << " is cut";
      // The longest form that fits: every longer one does not.
      for (const std::wstring& form : field->cueForms) {
        if (form == shown) break;
        EXPECT_GT(widthInEdit(edit, form), room.right - room.left) << at << ": a longer form fits";
      }
      if (shown != whole) {
        ++shortened;
        EXPECT_EQ(tooltipOf(impl(), edit), whole) << at;
      }

      const std::wstring name = L"placeholder-" + std::wstring(c.name) + (dpi == 96 ? L"-100" : L"-150");
      const test::Screenshot screen = harness().screenshotOfScreen(name);
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      const COLORREF field_ = impl().palette[pal::field];
      const int end = std::min<int>(room.left + width, room.right);
      const RECT last{room.left + width * 3 / 4, room.top, end, room.bottom};
      EXPECT_GT(screen.shareNotColour(last, field_), 0.04) << at << ": the placeholder's end";
      RECT frame{};
      GetWindowRect(edit, &frame);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&frame), 2);
      const RECT after{end + impl().scale(3), room.top, frame.right, room.bottom};
      if (after.right > after.left) {
        EXPECT_LT(screen.shareNotColour(after, field_), 0.01) << at << ": letters beyond the placeholder's end";
      }
    }
  }
  // The 1000x740 window is too narrow for some placeholders' whole texts.
  EXPECT_GE(shortened, 2);
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
}

TEST_F(MainWindow, ShowPageIgnoresPagesThatDoNotExist) {
  impl().showPage(page::rules);
  impl().showPage(12);
  impl().showPage(-1);
  EXPECT_EQ(impl().page, page::rules);
}

TEST_F(MainWindow, SectionTabsLeadToTheirPages) {
  struct Case {
    int tab;
    int page;
  };
  for (const Case c : {Case{966, page::files}, Case{965, page::activity}, Case{971, page::backup},
                       Case{972, page::notifications}, Case{1075, page::connectors}, Case{970, page::settings}}) {
    impl().showPage(sectionOf(c.page));
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(c.tab, BN_CLICKED),
                 reinterpret_cast<LPARAM>(impl().controlWindow(c.tab)));
    EXPECT_EQ(impl().page, c.page) << c.tab;
  }
  // The navigation entry of Activity returns to the tab used last.
  impl().showPage(page::files);
  impl().showPage(page::overview);
  EXPECT_EQ(harness().config().settings.activityTab, 1);
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(101, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(101)));
  EXPECT_EQ(impl().page, page::files);
  impl().showPage(page::activity);
  EXPECT_EQ(harness().config().settings.activityTab, 0);
}

TEST_F(MainWindow, NavigationColumnFollowsTheWidth) {
  struct Case {
    int width;
    int height;
    bool wide;
  };
  for (const Case c : {Case{1059, 760, false}, Case{1060, 760, true}, Case{1180, 300, true}, Case{900, 300, false}}) {
    harness().resize(c.width, c.height);
    RECT client{};
    GetClientRect(impl().window, &client);
    ASSERT_EQ(client.right, c.width);
    EXPECT_EQ(impl().wideNav, c.wide) << c.width;
    // Narrow: 76, or wider when an entry's title needs it (see NarrowNavigationLabelsFit).
    if (c.wide) {
      EXPECT_EQ(impl().navWidth, 224);
    } else {
      EXPECT_GE(impl().navWidth, 76);
    }
    const RECT first = placement(impl(), 100);
    const RECT second = placement(impl(), 101);
    EXPECT_EQ(first.right - first.left, impl().navWidth - (c.wide ? 24 : 16)) << c.width;
    const int y0 = c.wide ? 74 : 70;
    const int pitch = std::clamp<int>((client.bottom - y0 - 12) / 8, 46, c.wide ? 58 : 60);
    EXPECT_EQ(first.top, y0);
    EXPECT_EQ(second.top - first.top, pitch) << c.width << "x" << c.height;
    const RECT about = placement(impl(), 108);
    EXPECT_EQ(about.bottom, client.bottom - 12);
    // The content starts right of the column.
    EXPECT_EQ(impl().contentRect.left, impl().navWidth + 24);
    EXPECT_EQ(impl().contentRect.right, client.right - 24);
  }
}

// Every label of the narrow navigation column fits its entry, in the font of a selected entry and
// of the others, at 100 % and at 150 %; in either theme, on the X screen too.
TEST_F(MainWindow, NarrowNavigationLabelsFit) {
  const int theme = harness().config().settings.theme;
  for (const bool dark : {true, false}) {
    harness().config().settings.theme = dark ? 2 : 1;
    impl().applyTheme();
    for (const int dpi : {96, 144}) {
      SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
      harness().resize(1000, 740);
      ASSERT_EQ(impl().dpi, dpi);
      ASSERT_FALSE(impl().wideNav);
      Canvas& canvas = Canvas::instance();
      for (const int row : {0, 1, 2, 3, 5, 6, 7, 8}) {
        const RECT entry = placement(impl(), 100 + row);
        const int room = entry.right - entry.left - 2 * MulDiv(2, dpi, 96);
        for (const int font : {1, 2}) {
          EXPECT_LE(canvas.measureText(navTitle(row), font), room) << "row " << row << " font " << font << " at " << dpi;
        }
        // The entries stay inside the column, left of the content.
        EXPECT_LE(entry.right, MulDiv(impl().navWidth, dpi, 96)) << row;
      }
      EXPECT_EQ(impl().contentRect.left, MulDiv(impl().navWidth, dpi, 96) + MulDiv(24, dpi, 96));
      const std::wstring name = std::wstring(L"nav-") + (dpi == 96 ? L"100-" : L"150-") + (dark ? L"dark" : L"light");
      harness().screenshot(name);
      const test::Screenshot screen = harness().screenshotOfScreen(name);
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      const test::DrawnCheck shown = test::checkDrawn(screen);
      EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100
                                 << "% black";
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness().config().settings.theme = theme;
  impl().applyTheme();
}

// Each page's subtitle in its header at 100 % and at 150 % in a 1000x740 window: whole, in a line
// beside the header's controls or broken at a space and continued below them, clear of every
// control and above the page; at 150 % the X screen shows the end of the continued line.
TEST_F(MainWindow, HeaderSubtitlesShowWhole) {
  Canvas& canvas = Canvas::instance();
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness().resize(1000, 740);
    int continued = 0;
    for (int p = 0; p < page::count; ++p) {
      impl().showPage(p);
      harness().settle();
      const View::Impl::HeaderSubtitle sub = impl().headerSubtitle();
      const std::wstring whole = navSubtitle(p);
      const std::string at = "page " + std::to_string(p) + " at " + std::to_string(dpi) + ": " +
                             std::string(whole.begin(), whole.end());
      const std::wstring joined =
          sub.restText.empty() ? sub.firstText : (sub.firstText.empty() ? sub.restText : sub.firstText + L" " + sub.restText);
      EXPECT_EQ(joined, whole) << at;
      EXPECT_LE(canvas.measureText(sub.firstText, 1), sub.first.right - sub.first.left) << at;
      EXPECT_LE(canvas.measureText(sub.restText, 1), sub.rest.right - sub.rest.left) << at;
      EXPECT_LE(sub.rest.bottom, impl().contentRect.top) << at;
      // The page's title and the subtitle's lines, as wide as their texts: no control shows over them.
      const RECT texts[] = {
          {sub.first.left, impl().scale(16), sub.first.left + canvas.measureText(navTitle(sectionOf(p)), 7), impl().scale(42)},
          {sub.first.left, sub.first.top, sub.first.left + canvas.measureText(sub.firstText, 1), sub.first.bottom},
          {sub.rest.left, sub.rest.top, sub.rest.left + canvas.measureText(sub.restText, 1), sub.rest.bottom}};
      for (const auto& [id, control] : impl().controls) {
        if (!control.window || !IsWindowVisible(control.window)) continue;
        RECT r{};
        GetWindowRect(control.window, &r);
        MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&r), 2);
        for (const RECT& text : texts) {
          RECT overlap{};
          EXPECT_FALSE(IntersectRect(&overlap, &r, &text)) << at << ": control " << id << " over the header's texts";
        }
      }
      // A line beside the controls holds more than a word or two: else the subtitle goes whole below them.
      if (!sub.firstText.empty() && !sub.restText.empty()) {
        EXPECT_GE(std::count(sub.firstText.begin(), sub.firstText.end(), L' '), 2)
            << at << ": the line beside the controls";
      }
      // On the screen at 100 % too: the Rules page, whose short title leaves the header's controls the most room.
      if (sub.restText.empty() && !(dpi == 96 && p == page::rules)) continue;
      if (!sub.restText.empty()) ++continued;
      if (dpi == 96 && p != page::rules) continue;
      const std::wstring name =
          std::wstring(L"header-") + (dpi == 96 ? L"100" : L"150") + L"-page" + std::to_wstring(p);
      const test::Screenshot screen = harness().screenshotOfScreen(name);
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      const bool below = !sub.restText.empty();
      const RECT& line = below ? sub.rest : sub.first;
      const int w = canvas.measureText(below ? sub.restText : sub.firstText, 1);
      const RECT end{line.left + w * 3 / 4, line.top, line.left + w, line.bottom};
      EXPECT_GT(screen.shareNotColour(end, impl().palette[pal::windowBackground]), 0.03) << at << ": the end of the subtitle";
      if (!sub.firstText.empty()) {
        const int first = canvas.measureText(sub.firstText, 1);
        const RECT firstEnd{sub.first.left + first * 3 / 4, sub.first.top, sub.first.left + first, sub.first.bottom};
        EXPECT_GT(screen.shareNotColour(firstEnd, impl().palette[pal::windowBackground]), 0.03)
            << at << ": the end of the line beside the controls";
      }
    }
    // The 150 % window is too narrow for most subtitles in one line.
    if (dpi == 144) EXPECT_GE(continued, 6);
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
}

// The settings section tabs at 100 % and at 150 % in a 1000x740 window: each holds its icon and its
// whole label in the bold font a selected tab uses, they stand side by side inside the page, and
// on the X screen each label's end is drawn.
TEST_F(MainWindow, SettingsTabsShowWholeLabels) {
  Canvas& canvas = Canvas::instance();
  impl().showPage(page::settings);
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness().resize(1000, 740);
    harness().settle();
    const std::wstring name = std::wstring(L"settings-tabs-") + (dpi == 96 ? L"100" : L"150");
    const test::Screenshot screen = harness().screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    int previousRight = impl().contentRect.left;
    for (const int id : {970, 1075, 972, 971}) {
      const auto* tab = impl().findControl(id);
      ASSERT_NE(tab, nullptr);
      const std::wstring label = impl().underlineTabLabel(*tab);
      const std::string at = std::string(label.begin(), label.end()) + " at " + std::to_string(dpi);
      RECT r{};
      GetWindowRect(tab->window, &r);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&r), 2);
      const int labelWidth = canvas.measureText(label, 4);
      const int badge = tab->detail.empty() ? 0 : impl().scale(14 + 8) + canvas.measureText(tab->detail, 2);  // its count
      const int group = impl().scale(16 + 8) + labelWidth + badge;
      EXPECT_LE(group, r.right - r.left) << at;
      EXPECT_GE(r.left, previousRight) << at;
      EXPECT_LE(r.right, impl().contentRect.right) << at;
      previousRight = r.right;
      // The label's last quarter, where the tab draws it (centred with its icon).
      const int plainWidth = canvas.measureText(label, id == 970 ? 4 : 3);  // General is selected
      const int x = r.left + (r.right - r.left - impl().scale(16 + 8) - plainWidth - badge) / 2 + impl().scale(16 + 8);
      const RECT end{x + plainWidth * 3 / 4, r.top, x + plainWidth, r.bottom - impl().scale(3)};
      EXPECT_GT(screen.shareNotColour(end, impl().palette[pal::windowBackground]), 0.03) << at << ": the label's end";
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
}

// The Autoruns page's kind tabs as the X display shows them, at 100 % and at 150 %: each tab's icon
// is drawn as one run of columns no wider than its drawing (16 grid units of 24 at most, and the
// stroke), so no stroke runs off beside it. The tabs are neither selected nor under the pointer.
TEST_F(MainWindow, AutorunKindTabIconsShowCleanOnTheScreen) {
  impl().showPage(page::autoruns);
  impl().setAutorunKind(0);
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness().resize(1000, 740);
    const std::wstring name = dpi == 96 ? L"autoruns-tabs-100" : L"autoruns-tabs-150";
    const test::Screenshot screen = harness().screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    EXPECT_TRUE(test::checkDrawn(screen).drawn()) << name;
    for (int id = 1043; id <= 1046; ++id) {
      const RECT tab = placement(impl(), id);
      ASSERT_TRUE(IsWindowVisible(impl().controlWindow(id))) << id;
      const COLORREF background = screen.at(tab.left + 1, tab.top + 1);
      const auto ink = [&](int x, int y) {
        const COLORREF c = screen.at(x, y);
        return std::abs(GetRValue(c) - GetRValue(background)) + std::abs(GetGValue(c) - GetGValue(background)) +
                   std::abs(GetBValue(c) - GetBValue(background)) >
               60;
      };
      // The first run of columns with ink, from the tab's left edge: the icon.
      int first = -1, last = -1;
      for (int x = tab.left; x < tab.right; ++x) {
        bool any = false;
        for (int y = tab.top; y < tab.bottom - impl().scale(4) && !any; ++y) any = ink(x, y);
        if (any && first < 0) first = x;
        if (!any && first >= 0) break;
        if (any) last = x;
      }
      ASSERT_GE(first, 0) << id << " at " << dpi;
      const float side = static_cast<float>(impl().scale(16));
      EXPECT_LE(last - first + 1, static_cast<int>(side * 16 / 24 + side / 12 * 2 + 3))
          << "icon of tab " << id << " at " << dpi << ": columns " << first - tab.left << " to " << last - tab.left;
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
}

// The first-start question over the page, as the X display shows it: the dialog's area holds the
// dialog's picture, in either theme.
TEST_F(MainWindow, FirstStartQuestionIsReadableOnTheScreen) {
  const int theme = harness().config().settings.theme;
  for (const bool dark : {true, false}) {
    harness().config().settings.theme = dark ? 2 : 1;
    impl().applyTheme();
    impl().showPage(page::overview);
    harness().settle();
    const std::wstring name = std::wstring(L"first-start-question-") + (dark ? L"dark" : L"light");
    test::Screenshot own, screen;
    std::wstring title;
    impl().chooser.dialog = [&](HWND dialog, const DialogDesign& design) {
      title = design.title;
      test::afterShown(dialog, 500, [&, dialog] {
        RECT placed{};
        GetWindowRect(dialog, &placed);
        own = test::captureWindow(dialog);
        test::savePng(own, test::screenshotFolder() + L"\\" + name + L"-" + test::ViewHarness::backEnd() + L".png");
        screen = test::screenshotOfScreen(placed, name, test::ViewHarness::backEnd());
        PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
      });
    };
    EXPECT_FALSE(impl().askUpdateChecks());
    impl().chooser.dialog = {};
    EXPECT_EQ(title, L"Check for updates?");
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(test::checkDrawn(own).drawn()) << "the dialog's own drawing";
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const test::DrawnCheck shown = test::checkDrawn(screen);
    EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100
                               << "% black";
  }
  harness().config().settings.theme = theme;
  impl().applyTheme();
}

TEST_F(MainWindow, WideNavigationShowsNamesAndBadges) {
  harness().resize(1180, 760);
  ASSERT_TRUE(impl().wideNav);
  impl().showPage(page::files);
  const test::Screenshot shot = harness().screenshot(L"files-wide");
  // The column is 224 wide, and the Activity entry stands selected for the Files page.
  EXPECT_EQ(shot.at(223, 300), impl().palette[pal::hairline]);
  EXPECT_EQ(shot.at(230, 300), impl().palette[pal::windowBackground]);
  EXPECT_EQ(windowText(impl().controlWindow(101)), L"Activity");
}

TEST_F(MainWindow, NarrowActivityPageCollapsesItsFilters) {
  impl().showPage(page::activity);
  harness().resize(1000, 740);
  EXPECT_FALSE(impl().activityFilterCollapsed);
  EXPECT_TRUE(visible(impl(), 302));
  EXPECT_FALSE(visible(impl(), 1038));
  harness().resize(640, 600);
  EXPECT_TRUE(impl().activityFilterCollapsed);
  EXPECT_FALSE(visible(impl(), 302));
  EXPECT_TRUE(visible(impl(), 1038));
  // The dropdown carries the chosen filter's label with its count.
  EXPECT_EQ(windowText(impl().controlWindow(1038)), L"All  0  \u25BE");
  const RECT narrow = placement(impl(), 967);
  EXPECT_EQ(narrow.right - narrow.left, 42) << "buttons become icons";
  harness().screenshot(L"activity-narrow");
}

TEST_F(MainWindow, HeaderShortensThePillBeforeDroppingTheDetailGroup) {
  impl().showPage(page::activity);
  harness().resize(1000, 740);
  EXPECT_TRUE(impl().headerDetailShown);
  EXPECT_TRUE(visible(impl(), 905));
  const int fullPill = placement(impl(), 812).right - placement(impl(), 812).left;
  harness().resize(700, 600);
  const RECT pill = placement(impl(), 812);
  EXPECT_LT(pill.right - pill.left, fullPill);
  harness().resize(560, 600);
  EXPECT_FALSE(impl().headerDetailShown);
  EXPECT_FALSE(visible(impl(), 905));
  EXPECT_TRUE(visible(impl(), 901));
}

TEST_F(MainWindow, DpiChangeScalesListsTreesAndLayout) {
  impl().showPage(page::logs);
  HWND logs = impl().controlWindow(603);
  const int timeColumn = ListView_GetColumnWidth(logs, 0);
  ASSERT_EQ(timeColumn, 110);
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
  harness().settle();
  EXPECT_EQ(impl().dpi, 144);
  EXPECT_EQ(Canvas::instance().dpi(), 144);
  EXPECT_EQ(ListView_GetColumnWidth(logs, 0), 165);
  EXPECT_EQ(SendMessageW(impl().controlWindow(907), TVM_GETITEMHEIGHT, 0, 0), 36);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(impl().controlWindow(600), WM_GETFONT, 0, 0)),
            Canvas::instance().gdiFont(3));
  EXPECT_EQ(placement(impl(), 600).top, MulDiv(76, 144, 96));
  harness().screenshot(L"logs-144dpi");
  // The same DPI again changes nothing.
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
  EXPECT_EQ(ListView_GetColumnWidth(logs, 0), 165);
  // A value out of range is not trusted: the window's own DPI is asked.
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(1000, 1000), 0);
  harness().settle();
  EXPECT_EQ(impl().dpi, static_cast<int>(GetDpiForWindow(impl().window)));
  EXPECT_EQ(ListView_GetColumnWidth(logs, 0), MulDiv(165, impl().dpi, 144));
  EXPECT_EQ(placement(impl(), 600).top, MulDiv(76, impl().dpi, 96));
}

TEST_F(MainWindow, DpiChangeKeepsTheTreesFolderIconsInTheNewList) {
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
  const int count = ImageList_GetImageCount(impl().rowImages);
  int width = 0, height = 0;
  ImageList_GetIconSize(impl().rowImages, &width, &height);
  EXPECT_EQ(width, GetSystemMetricsForDpi(SM_CXSMICON, 144));
  for (int index : {impl().driveIconIndex, impl().folderIconIndex}) {
    EXPECT_GE(index, 4) << "past the four answer icons";
    EXPECT_LT(index, count) << "a slot of the rebuilt list";
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  EXPECT_LT(impl().folderIconIndex, ImageList_GetImageCount(impl().rowImages));
}

TEST_F(MainWindow, ThemesPaintDarkAndLight) {
  struct Case {
    int theme;
    bool dark;
    const wchar_t* name;
  };
  for (const Case c : {Case{2, true, L"settings-dark"}, Case{1, false, L"settings-light"}}) {
    harness().config().settings.theme = c.theme;
    impl().applyTheme();
    impl().showPage(page::settings);
    EXPECT_EQ(impl().dark, c.dark);
    const test::Screenshot shot = harness().screenshot(c.name);
    // The window background of the header row is the theme's.
    EXPECT_EQ(shot.at(impl().contentRect.right - 300, 8), impl().palette[pal::windowBackground]);
    const COLORREF listBack = ListView_GetBkColor(impl().controlWindow(603));
    EXPECT_EQ(listBack, impl().palette[pal::surface]);
  }
  // The theme's brushes are made anew: none of the old palette stays.
  harness().config().settings.theme = 2;
  impl().applyTheme();
  harness().settle();
  for (auto& [colour, brush] : impl().brushes) {
    bool inPalette = false;
    for (COLORREF p : impl().palette.colors) inPalette = inPalette || p == colour;
    EXPECT_TRUE(inPalette) << std::hex << colour;
  }
}

TEST_F(MainWindow, SettingsPagesScrollWithTheWheel) {
  harness().resize(1000, 420);
  impl().showPage(page::notifications);
  ASSERT_GT(impl().settingsScrollMax, 0);
  const RECT before = placement(impl(), 1018);
  SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
  EXPECT_EQ(impl().settingsScroll, std::min(60, impl().settingsScrollMax));
  EXPECT_EQ(placement(impl(), 1018).top, before.top - impl().settingsScroll);
  harness().screenshot(L"notifications-scrolled");
  // Growing the window pulls the offset back to the new limit at once.
  for (int i = 0; i < 20; ++i) SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
  EXPECT_EQ(impl().settingsScroll, impl().settingsScrollMax);
  harness().resize(1000, 560);
  EXPECT_LE(impl().settingsScroll, impl().settingsScrollMax);
  // The Activity page does not take the wheel.
  impl().showPage(page::activity);
  LRESULT result = 0;
  EXPECT_FALSE(impl().handleMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0, result));
}

TEST_F(MainWindow, RoutesOnlyWhatItHandles) {
  LRESULT result = 0;
  EXPECT_FALSE(impl().handleMessage(WM_COMMAND, 42, 0, result)) << "a menu command goes to the shell";
  EXPECT_FALSE(impl().handleMessage(WM_TIMER, 77, 0, result));
  EXPECT_TRUE(impl().handleMessage(WM_TIMER, 0x3D02, 0, result));
  EXPECT_TRUE(impl().handleMessage(WM_ERASEBKGND, 0, 0, result));
  EXPECT_EQ(result, 1);
  // A colour change of Windows is followed only while the theme follows Windows.
  harness().config().settings.theme = 1;
  impl().applyTheme();
  EXPECT_FALSE(impl().handleMessage(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"immersivecolorset"), result));
  EXPECT_FALSE(impl().dark);
  harness().config().settings.theme = 2;
  impl().applyTheme();
}

// The window's controls are destroyed with it, after the view ended (the harness's order): a
// control still routed through the view would read the freed view for every message until then.
TEST(ViewEnd, ItsControlsGoOnWithTheirOwnProcedures) {
  test::ViewHarness harness;
  std::vector<HWND> children;
  for (const auto& [id, control] : harness.impl().controls) {
    if (control.window) children.push_back(control.window);
  }
  ASSERT_GT(children.size(), 50u);
  const HWND button = harness.impl().controlWindow(505);
  ASSERT_NE(button, nullptr);
  harness.endView();
  const auto viewProcedure = reinterpret_cast<LONG_PTR>(&View::Impl::controlProc);
  const auto stillRouted = std::count_if(children.begin(), children.end(), [&](HWND child) {
    return GetWindowLongPtrW(child, GWLP_WNDPROC) == viewProcedure;
  });
  EXPECT_EQ(stillRouted, 0) << "of " << children.size() << " controls, these still call into the ended view";
  // A control answers as itself.
  EXPECT_TRUE(SendMessageW(button, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Closed")));
  wchar_t text[16] = {};
  GetWindowTextW(button, text, 16);
  EXPECT_STREQ(text, L"Closed");
  HDC dc = GetDC(button);
  SendMessageW(button, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  ReleaseDC(button, dc);
  SendMessageW(button, WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
}

}  // namespace
}  // namespace corvantis
