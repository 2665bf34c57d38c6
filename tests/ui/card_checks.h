// Checks the card tests share: a name a card shows whole, rectangles that must stay apart, and a
// card as it draws itself and as the X screen shows it.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/cards/alert_cards.h"

namespace corvantis::card_checks {

inline bool overlap(const RECT& a, const RECT& b) {
  RECT both{};
  return IntersectRect(&both, &a, &b) != FALSE;
}

// The block's lines joined are the name (or, for a name longer than any real one, its beginning
// and "…"), each line fits the rectangle's width and together they fit its height (measured by the
// canvas at its DPI now).
inline void expectShownWhole(Canvas& canvas, const NameBlock& block, const RECT& rect, const std::wstring& name,
                             const std::string& where, bool whole = true) {
  std::wstring joined = block.text;
  std::erase(joined, L'\n');
  if (whole) {
    EXPECT_EQ(joined, name) << where << ": the name is shown whole";
  } else {
    ASSERT_FALSE(joined.empty()) << where;
    EXPECT_EQ(joined.back(), L'\u2026') << where << ": a cut name ends in an ellipsis";
    joined.pop_back();
    EXPECT_EQ(name.substr(0, joined.size()), joined) << where << ": the name's beginning is shown";
  }
  const int width = rect.right - rect.left;
  std::size_t start = 0;
  while (start <= block.text.size()) {
    const std::size_t end = std::min(block.text.find(L'\n', start), block.text.size());
    EXPECT_LE(canvas.measureText(block.text.substr(start, end - start), block.font), width) << where;
    start = end + 1;
  }
  EXPECT_LE(canvas.textHeight(block.text, block.font, width), rect.bottom - rect.top) << where;
}

// The window lies wholly inside the work area of the screen.
inline void expectInsideWorkArea(HWND window, const std::string& where) {
  RECT work{}, placed{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &placed);
  EXPECT_GE(placed.top, work.top) << where;
  EXPECT_GE(placed.left, work.left) << where;
  EXPECT_LE(placed.bottom, work.bottom) << where;
  EXPECT_LE(placed.right, work.right) << where;
}

// Checks the window has the card's size, paints it, saves its own picture as
// "<name>-<scale>-<back end>.png" and the screen where it stands as "<name>-<scale>-root-<back end>.png"
// (scale in percent), and checks the screen shows it drawn.
inline void expectCardOnScreen(HWND window, const CardHeader& header, const std::wstring& name,
                               const std::string& where) {
  RECT placed{};
  GetWindowRect(window, &placed);
  EXPECT_EQ(placed.right - placed.left, header.width) << where;
  EXPECT_EQ(placed.bottom - placed.top, header.height) << where;
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  const std::wstring shot = name + L"-" + std::to_wstring(header.dpi * 100 / 96);
  const std::wstring backEnd = test::ViewHarness::backEnd();
  test::savePng(test::captureWindow(window), test::screenshotFolder() + L"\\" + shot + L"-" + backEnd + L".png");
  const test::Screenshot screen = test::screenshotOfScreen(placed, shot, backEnd);
  ASSERT_FALSE(screen.empty()) << where << ": the screen could be grabbed";
  const test::DrawnCheck shown = test::checkDrawn(screen);
  EXPECT_TRUE(shown.drawn()) << where << ": " << shown.colours << " colours, " << shown.blackShare * 100 << "% black";
}

}  // namespace corvantis::card_checks
