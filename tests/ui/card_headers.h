// Checks of the card pages' card headers: a card's subtitle shows whole, beside its title where it
// has room there, else wrapped below it with the card's controls below that; and the X screen shows
// its end.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/screenshot.h"
#include "support/view_harness.h"
#include "ui/switch_rows.h"
#include "ui/view_impl.h"

namespace corvantis::card_headers {

// Where the card's subtitle is drawn and the band of its last line (or, beside the title, of its
// last characters), in window coordinates.
struct Subtitle {
  bool below = false;
  RECT text{};
  RECT end{};
  RECT besideTitle{};  // the room right of the title, left blank when the subtitle goes below
};

inline Subtitle subtitleOf(View::Impl& impl, const View::Impl::Card& card) {
  Canvas& canvas = Canvas::instance();
  const RECT& r = card.rect;
  const int lineTop = r.top + impl.scale(14);
  const int lineBottom = lineTop + impl.scale(30);
  const int left = r.left + impl.scale(20 + 30 + 12);  // right of the icon badge
  const int right = r.right - impl.scale(20);
  const int titleWidth = canvas.measureText(card.title, 5);
  const int width = canvas.measureText(card.subtitle, 1);
  Subtitle s;
  const int besideLeft = left + titleWidth + impl.scale(10);
  if (width <= right - besideLeft) {
    s.text = {besideLeft, lineTop, besideLeft + width, lineBottom};
    s.end = {s.text.right - impl.scale(24), lineTop + impl.scale(8), s.text.right, lineBottom - impl.scale(8)};
    return s;
  }
  s.below = true;
  s.besideTitle = {besideLeft, lineTop + impl.scale(6), right, lineBottom - impl.scale(6)};
  const int height = canvas.textHeight(card.subtitle, 1, right - left);
  const int line = canvas.textHeight(L"Ag", 1, right - left);
  s.text = {left, lineBottom, right, lineBottom + height};
  s.end = {left, s.text.bottom - line, left + impl.scale(40), s.text.bottom};
  return s;
}

// The page's cards with a subtitle whose header lies between top and bottom.
inline std::vector<View::Impl::Card> headersInBand(View::Impl& impl, int page, int top, int bottom) {
  std::vector<View::Impl::Card> shown;
  for (const View::Impl::Card& card : impl.cards) {
    if (card.page != page || card.subtitle.empty()) continue;
    if (card.rect.top < top || subtitleOf(impl, card).text.bottom > bottom) continue;
    shown.push_back(card);
  }
  return shown;
}

inline std::string describe(const View::Impl::Card& card, const Subtitle& s, const std::string& at) {
  return at + ", card " + toUtf8(card.title) + " (" + toUtf8(card.subtitle) + (s.below ? ", below its title)" : ")");
}

// The card's subtitle is laid out whole (beside the title, or below it inside the card) and no
// control that shows covers it.
inline void expectLaidOutWhole(View::Impl& impl, int page, const View::Impl::Card& card, const std::string& at) {
  const Subtitle s = subtitleOf(impl, card);
  const std::string what = describe(card, s, at);
  EXPECT_LE(s.text.bottom, card.rect.bottom) << what << ": inside its card";
  for (const auto& [id, control] : impl.controls) {
    if (control.page != page || !control.window || !IsWindowVisible(control.window)) continue;
    const RECT c = control.type == kEditField ? control.frame : switch_rows::placement(impl, control.window);
    RECT overlap{};
    EXPECT_FALSE(IntersectRect(&overlap, &c, &s.text)) << what << ": control " << id << " covers it";
  }
}

// On the screen the end of the card's subtitle is drawn (and, where it goes below, nothing beside
// the title).
inline void expectEndOnScreen(View::Impl& impl, const View::Impl::Card& card, const test::Screenshot& screen,
                              const std::string& at) {
  const Subtitle s = subtitleOf(impl, card);
  const std::string what = describe(card, s, at);
  EXPECT_GT(screen.shareNotColour(s.end, impl.palette[pal::surface]), 0.02) << what << ": its end on the screen";
  if (s.below) {
    EXPECT_LT(screen.shareNotColour(s.besideTitle, impl.palette[pal::surface]), 0.005)
        << what << ": nothing beside its title on the screen";
  }
}

// The page shown from its top to its end, scrolled with the mouse wheel a few notches at a time
// (`position` and `range` are the page's scroll; `band` gives the page's visible top and bottom):
// at each stop the headers that show whole there are laid out whole (expectLaidOutWhole). A grab of
// the screen costs a second or more under Wine, so the page is wheeled through again and grabbed
// ("<name>-<stop>") only at the fewest stops that together show every header: where a header not
// yet on a grab shows for the last time (so at the page's end when one shows only there). Every
// header shown on a grab has its end checked there (expectEndOnScreen). Returns the titles of
// the cards checked on the screen.
inline std::set<std::wstring> expectWholeFromTopToEnd(test::ViewHarness& harness, int page, const int& position,
                                                      const int& range, const std::function<std::pair<int, int>()>& band,
                                                      const std::wstring& name) {
  View::Impl& impl = harness.impl();
  auto wheel = [&](int notches) {
    for (int turn = 0; turn < std::abs(notches); ++turn) {
      SendMessageW(impl.window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(notches > 0 ? -WHEEL_DELTA : WHEEL_DELTA)), 0);
    }
    harness.settle();
  };
  struct Stop {
    int position;
    std::set<std::wstring> shown;
  };
  std::vector<Stop> stops;
  wheel(-40);
  for (int stop = 0; stop < 12; ++stop) {
    const auto [top, bottom] = band();
    Stop& here = stops.emplace_back(Stop{position, {}});
    for (const View::Impl::Card& card : headersInBand(impl, page, top, bottom)) {
      expectLaidOutWhole(impl, page, card, switch_rows::narrow(name) + ", stop " + std::to_string(stop));
      here.shown.insert(card.title);
    }
    if (position >= range) break;
    wheel(4);
  }
  EXPECT_EQ(position, range) << switch_rows::narrow(name) << ": scrolled to the end";

  std::vector<bool> grab(stops.size(), false);
  std::set<std::wstring> covered;
  for (std::size_t stop = 0; stop < stops.size(); ++stop) {
    for (const std::wstring& title : stops[stop].shown) {
      const bool lastTime = stop + 1 == stops.size() || stops[stop + 1].shown.count(title) == 0;
      if (lastTime && covered.count(title) == 0) grab[stop] = true;
    }
    if (grab[stop]) covered.insert(stops[stop].shown.begin(), stops[stop].shown.end());
  }
  // What the check cost, in the test's XML record.
  ::testing::Test::RecordProperty(switch_rows::narrow(name) + "-grabs",
                                  std::to_string(std::count(grab.begin(), grab.end(), true)) + " of " +
                                      std::to_string(stops.size()) + " stops");

  std::set<std::wstring> checked;
  wheel(-40);
  for (std::size_t stop = 0; stop < stops.size(); ++stop) {
    if (stop > 0) wheel(4);
    EXPECT_EQ(position, stops[stop].position) << switch_rows::narrow(name) << ": the wheel stops where it did";
    if (!grab[stop]) continue;
    const std::wstring shot = name + L"-" + std::to_wstring(stop);
    const test::Screenshot screen = harness.screenshotOfScreen(shot);
    EXPECT_FALSE(screen.empty()) << "the screen could be grabbed";
    if (screen.empty()) break;
    const auto [top, bottom] = band();
    for (const View::Impl::Card& card : headersInBand(impl, page, top, bottom)) {
      expectEndOnScreen(impl, card, screen, switch_rows::narrow(shot));
      checked.insert(card.title);
    }
  }
  std::set<std::wstring> all;
  for (const View::Impl::Card& card : impl.cards) {
    if (card.page == page && !card.subtitle.empty()) all.insert(card.title);
  }
  EXPECT_EQ(checked, all) << switch_rows::narrow(name) << ": every card's header showed whole once";
  return checked;
}

}  // namespace corvantis::card_headers
