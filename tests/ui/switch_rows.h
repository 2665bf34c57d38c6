// Checks the pages with switch rows share: every row shows its whole title and description, as the
// canvas measures them at the window's scale now, and as the X screen shows them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "support/screen_capture.h"
#include "ui/view_impl.h"

namespace corvantis::switch_rows {

inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

inline RECT placement(View::Impl& impl, HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  MapWindowPoints(HWND_DESKTOP, impl.window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Each switch row of the page that `counted` picks: its title and description fit the rectangles
// it draws them in (every wrapped line inside the row), a title takes at most two lines, and no two
// rows of a column overlap. Returns how many rows were checked.
inline std::size_t expectWhole(View::Impl& impl, int page, const std::function<bool(int id)>& counted,
                               const std::string& at) {
  Canvas& canvas = Canvas::instance();
  std::vector<RECT> rows;
  for (const auto& [id, control] : impl.controls) {
    if (control.page != page || control.type != kCheckButton || !control.window || !counted(id)) continue;
    RECT client{};
    GetClientRect(control.window, &client);
    const View::Impl::SwitchRowText text = impl.switchRowText(control, client);
    const std::string row = "row " + std::to_string(id) + " at " + at;
    const int titleWidth = text.title.right - text.title.left;
    const int titleHeight = canvas.textHeight(control.text, 4, titleWidth);
    EXPECT_LE(titleHeight, text.title.bottom - text.title.top) << row << ": " << narrow(control.text);
    EXPECT_LE(titleHeight, 2 * canvas.textHeight(L"Ag", 4, titleWidth)) << row << ": a title in at most two lines";
    const int detailWidth = text.detail.right - text.detail.left;
    EXPECT_LE(canvas.textHeight(control.detail, 1, detailWidth), text.detail.bottom - text.detail.top)
        << row << ": " << narrow(control.detail);
    EXPECT_GE(text.title.top, client.top) << row;
    EXPECT_LE(text.title.bottom, text.detail.top) << row;
    EXPECT_LE(text.detail.bottom, client.bottom) << row;
    rows.push_back(placement(impl, control.window));
  }
  for (std::size_t a = 0; a < rows.size(); ++a) {
    for (std::size_t b = a + 1; b < rows.size(); ++b) {
      const bool sameColumn = rows[a].left < rows[b].right && rows[b].left < rows[a].right;
      const bool overlap = rows[a].top < rows[b].bottom && rows[b].top < rows[a].bottom;
      EXPECT_FALSE(sameColumn && overlap) << "rows at " << rows[a].top << " and " << rows[b].top << ", " << at;
    }
  }
  return rows.size();
}

// The band of the row's last line of its title (or description) in window coordinates: on the
// screen it holds more than the row's background where the text is drawn whole.
inline RECT lastLine(View::Impl& impl, int id, bool title) {
  const View::Impl::Control& control = *impl.findControl(id);
  const RECT row = placement(impl, control.window);
  const View::Impl::SwitchRowText text =
      impl.switchRowText(control, RECT{0, 0, row.right - row.left, row.bottom - row.top});
  const RECT& part = title ? text.title : text.detail;
  Canvas& canvas = Canvas::instance();
  const int font = title ? 4 : 1;
  const int width = part.right - part.left;
  const int bottom = part.top + canvas.textHeight(title ? control.text : control.detail, font, width);
  const int line = canvas.textHeight(L"Ag", font, width);
  return RECT{row.left + part.left, row.top + bottom - line, row.left + part.right, row.top + bottom};
}

}  // namespace corvantis::switch_rows
