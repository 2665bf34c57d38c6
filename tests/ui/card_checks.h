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

// Tells the card its monitor's scale is now `dpi`, as Windows does when the card comes onto a
// monitor of another scale: WM_DPICHANGED with the card's rectangle scaled about its top-left corner.
inline void changeDpi(HWND window, const CardHeader& header, int dpi) {
  RECT suggested{};
  GetWindowRect(window, &suggested);
  const int from = static_cast<int>(header.dpi);
  suggested.right = suggested.left + MulDiv(suggested.right - suggested.left, dpi, from);
  suggested.bottom = suggested.top + MulDiv(suggested.bottom - suggested.top, dpi, from);
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// A card opens at the primary monitor's scale (the test screen has one); a case then gives it
// `via` (0 none) and `dpi` in turn through changeDpi, each time checking the card took it. At `via`
// the card paints itself whole, as it has when it stays a while on that monitor.
inline void changeScales(HWND window, const CardHeader& header, int via, int dpi, const std::string& where) {
  for (const int next : {via, dpi}) {
    if (next == 0 || static_cast<int>(header.dpi) == next) continue;
    changeDpi(window, header, next);
    ASSERT_EQ(static_cast<int>(header.dpi), next) << where;
    if (next == via) RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  }
}
// "<characters> characters at <scale>%[ after <scale>%]" and "<name>[-after-<scale>]" for such a case.
inline std::string scaleLabel(std::size_t characters, int dpi, int via) {
  return std::to_string(characters) + " characters at " + std::to_string(dpi * 100 / 96) + "%" +
         (via ? " after " + std::to_string(via * 100 / 96) + "%" : "");
}
inline std::wstring scaleShot(const std::wstring& name, int via) {
  return via ? name + L"-after-" + std::to_wstring(via * 100 / 96) : name;
}

// Where two pictures of a window differ inside the window's region (all of it when it has none):
// how many pixels, and the box around them.
struct Mismatch {
  std::size_t pixels = 0;
  RECT box{};
};
inline Mismatch mismatchInside(HWND window, const test::Screenshot& a, const test::Screenshot& b) {
  Mismatch m;
  if (a.width != b.width || a.height != b.height) {
    m.pixels = static_cast<std::size_t>(std::max(a.width * a.height, b.width * b.height));
    m.box = RECT{0, 0, std::max(a.width, b.width), std::max(a.height, b.height)};
    return m;
  }
  GdiRegion region(CreateRectRgn(0, 0, 0, 0));
  const bool shaped = region && GetWindowRgn(window, region.get()) != ERROR;
  m.box = RECT{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * a.width + x;
      if (a.pixels[i] == b.pixels[i] || (shaped && !PtInRegion(region.get(), x, y))) continue;
      ++m.pixels;
      m.box = RECT{std::min<LONG>(m.box.left, x), std::min<LONG>(m.box.top, y), std::max<LONG>(m.box.right, x + 1),
                   std::max<LONG>(m.box.bottom, y + 1)};
    }
  }
  if (m.pixels == 0) m.box = RECT{};
  return m;
}

// Checks the window has the card's size and that the X screen shows the card's whole picture: the
// screen where it stands, once it settles ("<name>-<scale>-root-<back end>.png", scale in percent),
// must look drawn and match, inside the card's rounded region, the picture the card paints of
// itself afresh ("<name>-<scale>-<back end>.png"). A part the card left unpainted after a change
// still shows its older picture there.
inline void expectCardOnScreen(HWND window, const CardHeader& header, const std::wstring& name,
                               const std::string& where) {
  RECT placed{};
  GetWindowRect(window, &placed);
  EXPECT_EQ(placed.right - placed.left, header.width) << where;
  EXPECT_EQ(placed.bottom - placed.top, header.height) << where;
  const std::wstring shot = name + L"-" + std::to_wstring(header.dpi * 100 / 96);
  const std::wstring backEnd = test::ViewHarness::backEnd();
  const test::Screenshot screen = test::screenshotOfScreen(placed, shot, backEnd);
  ASSERT_FALSE(screen.empty()) << where << ": the screen could be grabbed";
  const test::DrawnCheck shown = test::checkDrawn(screen);
  EXPECT_TRUE(shown.drawn()) << where << ": " << shown.colours << " colours, " << shown.blackShare * 100 << "% black";
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  const test::Screenshot own = test::captureWindow(window);
  test::savePng(own, test::screenshotFolder() + L"\\" + shot + L"-" + backEnd + L".png");
  const Mismatch m = mismatchInside(window, screen, own);
  EXPECT_EQ(m.pixels, 0u) << where << ": the screen is not the card's picture from (" << m.box.left << ", "
                          << m.box.top << ") to (" << m.box.right << ", " << m.box.bottom << ")";
}

}  // namespace corvantis::card_checks
