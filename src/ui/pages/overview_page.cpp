// The Overview page.
#include <windows.h>

#include <algorithm>

#include "ui/view_impl.h"

namespace corvantis {

// The overview's tab strip; issue 16 (the Overview page) fills it in.
void View::Impl::createOverviewTabs() {}

// Not built yet.
void View::Impl::layoutOverview() {}

// The overview model and its summary text; issue 16 fills it in.
std::wstring View::Impl::buildOverview() { return {}; }

// Not built yet.
void View::Impl::paintOverview(Canvas&) {}

// Not built yet.
void View::Impl::overviewMoreMenu() {}

// Links 1 and 2 open the Activity page with held or all programs; the other links are issue 16's.
void View::Impl::openOverviewLink(int link) {
  if (link == 1 || link == 2) {
    selectInGroup(301, link == 1 ? 1 : 0);
    syncDropdownLabel(1038);
    showPage(page::activity);
  }
}

// The link of an attention item; issue 16 fills it in.
int View::Impl::overviewItemLink(int) { return 0; }

void View::Impl::paintInfoRow(Canvas& canvas, const RECT& r, int icon, const std::wstring& title, COLORREF colour,
                              const std::wstring& detail, bool) {
  if (r.bottom - r.top < scale(8)) return;
  canvas.fillRoundRectOutlined(r, scalef(14), palette[pal::surface], palette[pal::hairline]);
  const int headerTop = r.top + scale(14);
  RECT tile{r.left + scale(14), headerTop, r.left + scale(44), headerTop + scale(30)};
  canvas.fillRoundRect(tile, scalef(9), tint(colour, palette[pal::surface]));
  canvas.drawIcon(icon, insetRect(tile, scale(7), scale(7)), colour, 2.0f);
  const int titleX = tile.right + scale(12);
  const int titleWidth = canvas.measureText(title, 5);
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  canvas.drawText(title, RECT{titleX, tile.top, std::min<int>(titleX + titleWidth + 2, r.right - scale(14)), tile.bottom},
                  5, palette[pal::text], oneLine);
  if (!detail.empty()) {
    canvas.drawText(detail, RECT{titleX + titleWidth + scale(10), tile.top, r.right - scale(14), tile.bottom}, 1,
                    palette[pal::mutedText], oneLine);
  }
}

}  // namespace corvantis
