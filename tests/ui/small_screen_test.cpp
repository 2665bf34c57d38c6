// The list pages' headers on a small screen. The window's minimum is 780x650 at 100 %, times the
// scale, cut to the work area: a small screen leaves windows of 780 and 640 wide at 150 %. At 100 %
// and 150 %, with both back ends, in 640x600, 780x650 and the usual 1000x740, every control of the
// Activity and Files headers (search field, filter segments or dropdown, buttons, tabs, view
// switch, training pill) is as wide as its content needs, none lies over another or past the
// content's edges, the list starts below them, and the page's title shows whole, clear of the
// view switch, the training pill and the status.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/screen_capture.h"
#include "support/window_suite.h"
#include "ui/frame/cue_banner.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

using Control = View::Impl::Control;

constexpr wchar_t kDropMark[] = L"  \u25BE";

class SmallScreen : public test::WindowSuite {
 protected:
  void TearDown() override {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
    harness->resize(1000, 740);
    impl().showPage(page::overview);
  }
};

struct PageCase {
  int page;
  const wchar_t* name;
  int search;
  int firstSegment;
  int dropdown;
  std::vector<int> buttons;
  int list;
};

const PageCase kPages[] = {
    {page::activity, L"activity", 300, 302, 1038, {309, 967, 969, 308}, 310},
    {page::files, L"files", 950, 952, 1039, {961, 968, 960, 959, 964, 958, 1024}, 962},
};

struct Size {
  int width;
  int height;
};

const Size kSmall[] = {{640, 600}, {780, 650}};

std::string describe(const PageCase& p, int dpi, const Size& size) {
  const std::wstring name = p.name;
  return std::string(name.begin(), name.end()) + " at " + std::to_string(dpi) + " dpi in " +
         std::to_string(size.width) + "x" + std::to_string(size.height);
}

bool shown(View::Impl& impl, int id) {
  HWND child = impl.controlWindow(id);
  return child && IsWindowVisible(child);
}

// A control's rectangle in the window's client space; a search field's is its painted frame.
RECT rectOf(View::Impl& impl, int id) {
  const Control* control = impl.findControl(id);
  if (control && control->type == kEditField) return control->frame;
  RECT r{};
  GetWindowRect(impl.controlWindow(id), &r);
  MapWindowPoints(HWND_DESKTOP, impl.window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

int widthOf(const RECT& r) { return r.right - r.left; }

// The width a control needs to draw an icon and a text whole, as the owner-drawn buttons do: six
// pixels (at 100 %) on each side, the icon, eight between.
int iconAndTextNeed(View::Impl& impl, int icon, const std::wstring& text, int font) {
  return impl.scale(12) + (icon ? impl.scale(16) : 0) + (icon && !text.empty() ? impl.scale(8) : 0) +
         (text.empty() ? 0 : Canvas::instance().measureText(text, font));
}

// What the control's content needs: the label it shows (a push button narrower than 60 shows its
// icon alone, an 18 wide one), a segment's label as it fits, the training pill's text after its icon.
int contentNeed(View::Impl& impl, const Control& control, int width) {
  switch (control.look) {
    case kLookSegment:
      return iconAndTextNeed(impl, control.icon, impl.fitTabLabel(control, width), 2);
    case kLookTrainingToggle: {
      const std::wstring label = impl.trainingToggleLabel(width);
      return label.empty() ? impl.scale(40) : impl.scale(48) + Canvas::instance().measureText(label, 2);
    }
    case kLookPageTab:
      return iconAndTextNeed(impl, control.icon, impl.underlineTabLabel(control), 4);
    default:
      if (impl.isIconOnly(control, width)) return impl.scale(12) + impl.scale(18);
      return iconAndTextNeed(impl, control.icon, control.text, 4);
  }
}

// The widest label the filter dropdown can show: each filter's label with its count, and the mark.
int dropdownNeed(View::Impl& impl, int firstSegment) {
  int need = 0;
  for (int i = 0; i < 6; ++i) {
    const Control* segment = impl.findControl(firstSegment + i);
    if (segment) need = std::max(need, iconAndTextNeed(impl, segment->icon, segment->text + kDropMark, 4));
  }
  return need;
}

// Where the page's title is drawn: from the subtitle's left edge, as wide as its text.
RECT titleRect(View::Impl& impl) {
  const View::Impl::HeaderSubtitle subtitle = impl.headerSubtitle();
  const int width = Canvas::instance().measureText(navTitle(sectionOf(impl.page)), 7);
  return RECT{subtitle.first.left, impl.scale(16), subtitle.first.left + width, impl.scale(42)};
}

// The header's controls of the page that show now: the page's own and those of the page header.
std::vector<int> headerControls(View::Impl& impl, const PageCase& p) {
  std::vector<int> ids = {p.search, p.dropdown, 965, 966, 812, 901, 902, 904, 905, 906};
  for (int i = 0; i < 6; ++i) ids.push_back(p.firstSegment + i);
  ids.insert(ids.end(), p.buttons.begin(), p.buttons.end());
  std::vector<int> out;
  for (const int id : ids) {
    if (shown(impl, id)) out.push_back(id);
  }
  return out;
}

void showAt(View::Impl& impl, test::ViewHarness& harness, int dpi, const Size& size, int pageNumber) {
  SendMessageW(impl.window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
  harness.resize(size.width, size.height);
  impl.showPage(pageNumber);
  harness.settle();
}

TEST_F(SmallScreen, HeaderControlsGetTheirContentsWidthWithoutOverlap) {
  const Size sizes[] = {kSmall[0], kSmall[1], {1000, 740}};
  int wrapped = 0;
  for (const int dpi : {96, 144}) {
    for (const Size& size : sizes) {
      for (const PageCase& p : kPages) {
        showAt(impl(), *harness, dpi, size, p.page);
        const std::string at = describe(p, dpi, size);
        const RECT& c = impl().contentRect;
        const std::vector<int> ids = headerControls(impl(), p);
        ASSERT_TRUE(std::find(ids.begin(), ids.end(), p.search) != ids.end()) << at;
        const bool dropdown = shown(impl(), p.dropdown);
        EXPECT_NE(dropdown, shown(impl(), p.firstSegment)) << at << ": the segments or the dropdown";

        // The search field shows a placeholder, its shortest form at least.
        const Control* search = impl().findControl(p.search);
        EXPECT_FALSE(shownCue(search->window).empty()) << at << ": the search field is too narrow for a placeholder";
        if (dropdown) {
          EXPECT_GE(widthOf(rectOf(impl(), p.dropdown)), dropdownNeed(impl(), p.firstSegment))
              << at << ": the dropdown is narrower than its widest label";
        }
        int lowest = 0;
        for (const int id : ids) {
          const RECT r = rectOf(impl(), id);
          const Control* control = impl().findControl(id);
          if (id != p.search && id != p.dropdown) {
            EXPECT_GE(widthOf(r), contentNeed(impl(), *control, widthOf(r))) << at << ": control " << id;
          }
          EXPECT_GE(r.left, c.left) << at << ": control " << id;
          EXPECT_LE(r.right, c.right) << at << ": control " << id;
          lowest = std::max<int>(lowest, r.bottom);
          for (const int other : ids) {
            if (other <= id) continue;
            RECT both{};
            const RECT o = rectOf(impl(), other);
            EXPECT_FALSE(IntersectRect(&both, &r, &o)) << at << ": controls " << id << " and " << other << " overlap";
          }
        }
        EXPECT_GT(rectOf(impl(), p.list).top, lowest) << at << ": the list starts under the header";

        // The title shows whole, clear of the header's controls and of the status pill.
        const RECT title = titleRect(impl());
        const View::Impl::HeaderSubtitle subtitle = impl().headerSubtitle();
        EXPECT_LE(title.right, subtitle.first.right) << at << ": the title is cut";
        const RECT& area = impl().headerStatusRect;
        const int statusWidth = std::min<int>(
            impl().scale(46) + Canvas::instance().measureText(impl().monitoringStatusText().title, 2), widthOf(area));
        const RECT status{area.right - statusWidth, area.top, area.right, area.bottom};
        std::vector<RECT> beside = {status};
        for (const int id : {812, 901, 902, 904, 905, 906}) {
          if (shown(impl(), id)) beside.push_back(rectOf(impl(), id));
        }
        for (const RECT& r : beside) {
          RECT both{};
          EXPECT_FALSE(IntersectRect(&both, &title, &r)) << at << ": the title lies under a header control";
        }
        if (rectOf(impl(), 901).top >= title.bottom) ++wrapped;
      }
    }
  }
  // The header moves its controls under the title at 150 % in both small windows, on both pages.
  EXPECT_GE(wrapped, 4);
}

// On the X screen, in the small windows at both scales: the title is drawn with no part of the view
// switch over it, the search field shows its field colour where its placeholder stands, and the
// filter dropdown's label is drawn whole up to its drop mark (or the segments each show their
// icon), as is every button's content inside its own frame.
TEST_F(SmallScreen, HeaderShowsWholeOnTheScreenAtBothScales) {
  for (const int dpi : {96, 144}) {
    for (const Size& size : kSmall) {
      for (const PageCase& p : kPages) {
        showAt(impl(), *harness, dpi, size, p.page);
        const std::string at = describe(p, dpi, size);
        const std::wstring name = std::wstring(L"small-") + p.name + L"-" + std::to_wstring(size.width) +
                                  (dpi == 96 ? L"-100" : L"-150");
        const test::Screenshot screen = harness->screenshotOfScreen(name);
        ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
        const auto& palette = impl().palette;

        const RECT title = titleRect(impl());
        EXPECT_GT(screen.shareNotColour(title, palette[pal::windowBackground]), 0.05) << at << ": the title";
        EXPECT_GT(screen.shareNotColour(title, palette[pal::raised]), 0.99) << at << ": the view switch over the title";

        // The search field's text room (from its search icon's right to the frame's edge) in the
        // field's colour, with the placeholder's letters in its first part.
        const Control* search = impl().findControl(p.search);
        RECT field{};
        GetWindowRect(search->window, &field);
        MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&field), 2);
        EXPECT_LT(screen.shareNotColour(field, palette[pal::field]), 0.5) << at << ": something over the search field";
        EXPECT_GT(screen.shareNotColour(field, palette[pal::field]), 0.01) << at << ": the placeholder";

        std::vector<int> drawnIds = p.buttons;
        if (shown(impl(), p.dropdown)) {
          const Control* dropdown = impl().findControl(p.dropdown);
          const RECT r = rectOf(impl(), p.dropdown);
          const int group = iconAndTextNeed(impl(), dropdown->icon, dropdown->text, 4) - impl().scale(12);
          const int textRight = r.left + (widthOf(r) - group) / 2 + group;
          const int mark = Canvas::instance().measureText(L"\u25BE", 4);
          const RECT markArea{textRight - mark - 1, r.top + impl().scale(10), textRight + 1, r.bottom - impl().scale(10)};
          ASSERT_GE(markArea.left, r.left + impl().scale(6)) << at << ": the dropdown's label does not fit it";
          const COLORREF fill = screen.at(r.left + impl().scale(4), (r.top + r.bottom) / 2);
          EXPECT_GT(screen.shareNotColour(markArea, fill), 0.05) << at << ": the dropdown's drop mark";
        } else {
          for (int i = 0; i < 6; ++i) drawnIds.push_back(p.firstSegment + i);
        }
        for (const int id : drawnIds) {
          if (!shown(impl(), id)) continue;
          const RECT r = rectOf(impl(), id);
          const RECT inner{r.left + impl().scale(6), r.top + impl().scale(8), r.right - impl().scale(6),
                           r.bottom - impl().scale(8)};
          ASSERT_GT(widthOf(inner), 0) << at << ": control " << id;
          const COLORREF fill = screen.at(r.left + impl().scale(4), (r.top + r.bottom) / 2);
          EXPECT_GT(screen.shareNotColour(inner, fill), 0.03) << at << ": control " << id << " shows its content";
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvantis
