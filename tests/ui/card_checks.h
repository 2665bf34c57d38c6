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

// The block's lines joined are the name, each line fits the rectangle's width and together they fit
// its height (measured by the canvas at its DPI now).
inline void expectShownWhole(Canvas& canvas, const NameBlock& block, const RECT& rect, const std::wstring& name,
                             const std::string& where) {
  std::wstring joined = block.text;
  std::erase(joined, L'\n');
  EXPECT_EQ(joined, name) << where << ": the name is shown whole";
  const int width = rect.right - rect.left;
  std::size_t start = 0;
  while (start <= block.text.size()) {
    const std::size_t end = std::min(block.text.find(L'\n', start), block.text.size());
    EXPECT_LE(canvas.measureText(block.text.substr(start, end - start), block.font), width) << where;
    start = end + 1;
  }
  EXPECT_LE(canvas.textHeight(block.text, block.font, width), rect.bottom - rect.top) << where;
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
