// The Overview page: the status card with its ring and chips, the four tiles, the "Needs you" and
// "Recent" panels, the menu of items without a row, the links to the pages where things are
// fixed, and the card panel and pill that the card pages draw with.
#include <windows.h>

#include <algorithm>

#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Turns the lists that buildOverview fills into rectangles, paints them and follows their links.
// layoutOverview places the card, tiles and panels from top to bottom, each starting where the one
// above ends and all shifted up by overviewScroll; paintOverview then draws from those stored
// places, so a change of size, scroll or text needs a layout before the next paint. Tile and row
// geometry comes from shared functions that both measuring and painting call, which keeps texts,
// buttons and hit tests in line. Items without room for a row are reached through the More
// button's menu.
int width(const RECT& r) { return r.right - r.left; }
int height(const RECT& r) { return r.bottom - r.top; }
constexpr unsigned kOneLine = textflag::middle | textflag::ellipsis;
// Shared because the layout measures this text and the painting draws it; two different texts
// would put the first row in the wrong place.
const wchar_t* const kRecentHint = L"processes, startup, files";

// The text as drawn wrapped in at most `lines` lines of that width: whole where it fits, else its
// longest start that fits with "..." after it.
std::wstring fitInLines(const std::wstring& text, int font, int width, int lines) {
  Canvas& canvas = Canvas::instance();
  std::wstring sample = L"A";
  // The allowed height is measured from a sample with that many lines, "A\nA" for two, so it
  // follows the font's real line height.
  for (int i = 1; i < lines; ++i) sample += L"\nA";
  const int limit = canvas.textHeight(sample, font, width);
  if (canvas.textHeight(text, font, width) <= limit) return text;
  // Steps back by one where the cut would split a surrogate pair, and drops spaces before the
  // dots: "ab cd" cut after 3 characters gives "ab" with the dots right behind it.
  auto cut = [&](std::size_t length) {
    if (length > 0 && length < text.size() && IS_HIGH_SURROGATE(text[length - 1])) --length;
    std::wstring start = text.substr(0, length);
    while (!start.empty() && start.back() == L' ') start.pop_back();
    return start + L"\u2026";
  };
  // Searches for the greatest length that fits. The whole text is known not to, so the search
  // stops one short of it.
  std::size_t low = 0, high = text.size() - 1;
  while (low < high) {
    // Rounded up so that each step makes progress: with 3 and 4 left the middle is 4, whereas
    // rounding down would give 3 again and again.
    const std::size_t middle = (low + high + 1) / 2;
    if (canvas.textHeight(cut(middle), font, width) <= limit) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  // When not even one character fits, the length is 0 and only the dots remain.
  return cut(low);
}

}  // namespace

// The ids carry meaning elsewhere: 1077 to 1080 index tileCaptions, 1081 to 1086 belong to the six
// item rows in order, and 1115 is the More button. The button labels given here stand until the
// first rebuild sets the real ones.
void View::Impl::createOverviewTabs() {
  struct Tile {
    int id;
    const wchar_t* label;
    int icon;
    int tone;
  };
  for (const Tile& tile : {Tile{1077, L"HELD NOW", 52, 9}, Tile{1078, L"CHECKED", 41, 2}, Tile{1079, L"STARTUP", 34, 3},
                           Tile{1080, L"FILES", 55, 1}}) {
    createButton(tile.id, page::overview, tile.label, tile.icon, kLookTile, tile.tone);
  }
  for (int id = 1081; id <= 1086; ++id) createButton(id, page::overview, L"Review", 25, kLookSecondary, 0);
  createButton(1115, page::overview, L"+1 more  \u25BE", 0, kLookSecondary, 0);
}

// Stores both forms of the caption but does not choose: arrangeTiles measures them and puts the
// one that fits in the control's detail. This can therefore run before the page is laid out.
void View::Impl::setTileTexts(int id, const std::wstring& value, const std::wstring& caption,
                              const std::wstring& shortCaption) {
  Control* tile = findControl(id);
  if (!tile || id < 1077 || id > 1080) return;
  auto& captions = tileCaptions[static_cast<std::size_t>(id - 1077)];
  // Each rebuild calls this for all four tiles, so unchanged texts must cost neither a repaint nor
  // a measurement.
  if (tile->shortText == value && captions.first == caption && captions.second == shortCaption) return;
  tile->shortText = value;
  captions = {caption, shortCaption};
  invalidateControl(id);
  // A longer value can make the current arrangement too narrow, so it is tested again at once.
  if (laidOut() && arrangeTiles(contentRect.right - contentRect.left)) {
    // A second row of tiles (or none) moves the panels below them.
    layoutOverview();
    InvalidateRect(window, nullptr, FALSE);
  }
}

// Picks one arrangement for all four tiles by measuring their texts at the given page width.
// Returns true only when the number of columns changed, since that moves what lies below; a change
// of stacking or caption just repaints the tiles.
bool View::Impl::arrangeTiles(int pageWidth) {
  Canvas& canvas = Canvas::instance();
  struct Choice {
    int columns;
    bool stacked;
  };
  // In order of preference: the first that fits wins, and the last is taken even when its texts do
  // not fit.
  const Choice choices[] = {{4, false}, {4, true}, {2, false}, {2, true}};
  Choice chosen = choices[3];
  std::array<bool, 4> useShort{};
  for (const Choice& choice : choices) {
    // At 100% scaling a page 1000 wide gives (1000 - 48) / 4 = 238 for four columns and (1000 -
    // 16) / 2 = 492 for two.
    const int tileWidth = (pageWidth - (choice.columns - 1) * scale(16)) / choice.columns;
    // Tested with the 12 extra that a placed tile has, because tileText takes 6 off each side.
    // Only the widths of the parts are used here.
    const TileText parts = tileText(RECT{0, 0, tileWidth + scale(12), scale(96 + 12)}, choice.stacked);
    const int room = width(parts.caption);
    bool fits = true;
    std::array<bool, 4> shortened{};
    for (int k = 0; k < 4 && fits; ++k) {
      const Control* tile = findControl(1077 + k);
      const auto& [full, brief] = tileCaptions[static_cast<std::size_t>(k)];
      // The font numbers must be those paintTile draws with, or a text that passes here could
      // still be cut.
      if (!tile || canvas.measureText(tile->text, 0) > width(parts.title) ||
          canvas.measureText(tile->shortText, 8) > width(parts.value)) {
        fits = false;
      } else if (canvas.measureText(full, 1) > room) {
        // The short form, only where it is needed, and only above the badge (the wider room).
        shortened[static_cast<std::size_t>(k)] = true;
        fits = choice.stacked && canvas.measureText(brief, 1) <= room;
      }
    }
    // The last choice is told by its address, so its caption forms are taken over as well.
    if (fits || &choice == &choices[3]) {
      chosen = choice;
      useShort = shortened;
      break;
    }
  }
  // Compared before tileColumns is overwritten on the next line.
  const bool rowsChanged = chosen.columns != tileColumns;
  tileColumns = chosen.columns;
  // Stacking moves the parts inside a tile without moving the control, so the tiles have to be
  // redrawn.
  if (tilesStacked != chosen.stacked) {
    tilesStacked = chosen.stacked;
    for (int id = 1077; id <= 1080; ++id) invalidateControl(id);
  }
  for (int k = 0; k < 4; ++k) {
    Control* tile = findControl(1077 + k);
    const auto& [full, brief] = tileCaptions[static_cast<std::size_t>(k)];
    const std::wstring& caption = useShort[static_cast<std::size_t>(k)] ? brief : full;
    // Only a tile whose caption really changes is redrawn, which keeps repeated layouts free of
    // flicker.
    if (tile && tile->detail != caption) {
      tile->detail = caption;
      invalidateControl(1077 + k);
    }
  }
  return rowsChanged;
}

// Splits a tile into its parts, for arrangeTiles to measure and paintTile to draw. The rectangle
// is the whole control; its outer 6 on each side are left for the shadow.
View::Impl::TileText View::Impl::tileText(const RECT& rect, bool stacked) {
  const RECT T = insetRect(rect, scale(6), scale(6));
  // The layout gives tiles a height of 80 or 96, so the limit of 90 picks out the lower ones,
  // which get smaller margins.
  const bool compact = height(T) < scale(90);
  const int top = T.top + scale(compact ? 9 : 14);
  const int left = T.left + scale(16);
  const int right = T.right - scale(12);
  const int bottom = T.bottom - scale(compact ? 5 : 8);
  TileText parts{};
  if (stacked) {
    // Title (after a small icon) and caption across the tile, the value below them across it too;
    // no room is kept for the chevron.
    parts.badge = {left, top + scale(1), left + scale(14), top + scale(15)};
    parts.title = {parts.badge.right + scale(6), top, right, top + scale(15)};
    parts.caption = {left, top + scale(15), right, top + scale(31)};
    parts.value = {left, top + scale(compact ? 33 : 35), right, bottom};
    return parts;
  }
  parts.badge = {left, top, left + scale(30), top + scale(30)};
  parts.title = {parts.badge.right + scale(10), top, right, top + scale(15)};
  parts.caption = {parts.badge.right + scale(10), top + scale(15), right, parts.badge.bottom};
  // Stops 32 before the edge, which leaves a gap of 6 before the chevron that begins at 26.
  parts.value = {left, parts.badge.bottom + scale(compact ? 2 : 4), T.right - scale(32), bottom};
  const int middle = (parts.value.top + parts.value.bottom) / 2;
  parts.chevron = {T.right - scale(26), middle - scale(7), T.right - scale(12), middle + scale(7)};
  return parts;
}

// Draws inside the same inset as tileText, with the stacking that arrangeTiles chose, so the two
// agree on where each part is.
void View::Impl::paintTile(Canvas& canvas, const Control& control, const RECT& rect, UINT state, bool hover) {
  const float R = scalef(14);
  const RECT T = insetRect(rect, scale(6), scale(6));
  const COLORREF C = themeColor(control.tone);
  canvas.drawShadow(T, R, hover ? 4 : 3);
  canvas.fillRoundRect(T, R, palette[pal::surface]);
  canvas.strokeRoundRect(T, R, hover ? palette[pal::border] : palette[pal::hairline], 1.0f);
  const TileText parts = tileText(rect, tilesStacked);
  // The stacked badge is only 14 wide, too small for a tinted box around the icon, so the icon
  // fills it alone.
  if (tilesStacked) {
    canvas.drawIcon(control.icon, parts.badge, C, 2.0f);
  } else {
    canvas.fillRoundRect(parts.badge, scalef(9), tint(C, palette[pal::surface]));
    canvas.drawIcon(control.icon, insetRect(parts.badge, scale(7), scale(7)), C, 2.0f);
  }
  canvas.drawText(control.text, parts.title, 0, palette[pal::mutedText], kOneLine);
  canvas.drawText(control.detail, parts.caption, 1, palette[pal::mutedText], kOneLine);
  canvas.drawText(control.shortText, parts.value, 8, palette[pal::text], kOneLine);
  // A stacked tile has no chevron rectangle, since its value runs across the full width.
  if (hover && !tilesStacked) canvas.drawIcon(26, parts.chevron, palette[pal::mutedText], 2.0f);
  // Drawn last so that the ring lies over the tile's edge.
  drawFocusRing(canvas, T, state, R);
}

// Places everything on the page for the current size and scroll. Each block depends on the ones
// before it: the wrapped status line sets the card's height, the card's bottom sets the tiles, and
// the tiles' rows set the panels.
void View::Impl::layoutOverview() {
  const int left = contentRect.left;
  const int top = contentRect.top - overviewScroll;
  const int right = contentRect.right;
  const int bottom = contentRect.bottom;
  const int W = right - left;
  wideOverview = W >= scale(880);
  const bool wide = wideOverview;
  // The height left for the panels if card and tiles had their roomy sizes. It uses the unscrolled
  // top, so scrolling cannot switch the compact form on or off. At 100% scaling a wide page 500
  // high leaves 500 - 8 - 352 = 140, below 144, and is compact.
  const int rest = bottom - contentRect.top - scale(8) - scale(wide ? 352 : 424);
  compactOverview = rest < scale(144);
  const bool tight = compactOverview && !wide;
  const int cellHeight = scale(tight ? 26 : 30);
  const int gap = scale(tight ? 6 : 8);

  // The line below the status title wraps; the card grows by what its lines need beyond one.
  const int textLeft = left + scale(wide ? 144 + 28 : 116 + 24);
  // On a wide page the text ends 24 before the left column of chips, whose place is worked out
  // here in advance.
  const int textRight = wide ? right - scale(180) - gap - scale(156) - scale(24) : right - scale(20);
  const int textTop = top + scale(wide ? 22 : (compactOverview ? 12 : 16)) + scale(54);
  // At least 1 wide, since a very narrow window could make the difference zero or negative.
  const int lineHeight = Canvas::instance().textHeight(statusLineText(), 3, std::max(1, textRight - textLeft));
  statusLine = {textLeft, textTop, textRight, textTop + std::max(lineHeight, scale(22))};
  // One line has 22 to itself; a text 44 high gives 22 more, which the card grows by and
  // everything below moves down by.
  const int extra = std::max(0, lineHeight - scale(22));

  // Status card, ring and chip cells.
  if (wide) {
    statusCard = {left, top, right, top + scale(168) + extra};
    statusRing = {left + scale(24), top + scale(24), left + scale(144), top + scale(144)};
    const int rightColumn = right - scale(180);
    const int cellWidth = scale(156);
    const int leftColumn = rightColumn - gap - cellWidth;
    const int rowsHeight = 3 * cellHeight + 2 * gap;
    // Centres the three chip rows in the card: with cells of 30 and gaps of 8 they take 106 of
    // 168, so they start 31 below its top.
    const int firstRow = statusCard.top + (height(statusCard) - rowsHeight) / 2;
    // Even chips go left and odd ones right, two to a row, so chip 3 stands right in the second
    // row.
    for (int i = 0; i < 6; ++i) {
      const int x = (i % 2 == 0) ? leftColumn : rightColumn;
      const int y = firstRow + (i / 2) * (cellHeight + gap);
      chipCells[i] = {x, y, x + cellWidth, y + cellHeight};
    }
  } else {
    statusCard = {left, top, right,
                  top + scale(4) + scale(tight ? 10 : 18) + 2 * cellHeight + scale(tight ? 136 : 150) + gap + extra};
    const int ringTop = top + scale(tight ? 16 : 20);
    statusRing = {left + scale(20), ringTop, left + scale(116), ringTop + scale(96)};
    // Three cells share the width left after two gaps and a margin of 20 on each side.
    const int cellWidth = (W - 2 * gap - scale(40)) / 3;
    const int firstRow = top + scale(4) + scale(tight ? 136 : 150) + extra;
    // Three to a row: chip 4 is the middle one of the second row.
    for (int i = 0; i < 6; ++i) {
      const int x = left + scale(20) + (i % 3) * (cellWidth + gap);
      const int y = firstRow + (i / 3) * (cellHeight + gap);
      chipCells[i] = {x, y, x + cellWidth, y + cellHeight};
    }
  }

  // Monitoring buttons.
  const int buttonX = statusRing.right + scale(wide ? 28 : 24);
  // A wide card holds the buttons at its foot, beside the chips. In a narrow one they stand
  // between the text and the chip rows, so they move down with the extra lines.
  const int buttonY = wide ? statusCard.bottom - scale(58) : statusCard.top + scale(tight ? 96 : 104) + extra;
  const int buttonHeight = scale(tight ? 36 : 40);
  placeControl(200, buttonX, buttonY, scale(196), buttonHeight);
  placeControl(201, buttonX + scale(208), buttonY, scale(130), buttonHeight);
  for (int id : {200, 201}) {
    // The buttons lie on the card, not on the window, and need its colour behind them.
    if (Control* button = findControl(id)) button->background = palette[pal::surface];
  }

  // Tiles, each 6 larger on every side than what it paints.
  arrangeTiles(W);
  const int g = scale(compactOverview ? 10 : 16);
  // Valid only after arrangeTiles, which has just set it for this width.
  const int columns = tileColumns;
  const int tileWidth = (W - (columns - 1) * scale(16)) / columns;
  const int tileHeight = scale(compactOverview ? 80 : 96);
  for (int k = 0; k < 4; ++k) {
    const int column = k % columns;
    const int row = k / columns;
    // Shifted back by 6 and made 12 larger, so the visible tile lands exactly on the grid while
    // its shadow still has room inside the control.
    placeControl(1077 + k, left - scale(6) + column * (scale(16) + tileWidth),
                 statusCard.bottom + g - scale(6) + row * (tileHeight + gap), tileWidth + scale(12),
                 tileHeight + scale(12));
    if (Control* tile = findControl(1077 + k)) tile->background = palette[pal::windowBackground];
  }
  const int tileRows = 4 / columns;

  // Panels.
  const int panelTop = statusCard.bottom + g + tileRows * tileHeight + (tileRows - 1) * gap + g;
  panelHeader = scale(compactOverview ? 48 : 56);
  // The left panel takes 55% of the width without the gap: of 1016 that is 550. The bottom is
  // provisional and kept from lying above the top; placeNeedsRows sets the final one for both
  // panels.
  needsPanel = {left, panelTop, left + (W - scale(16)) * 11 / 20, std::max(bottom, panelTop)};
  recentPanel = {needsPanel.right + scale(16), panelTop, right, needsPanel.bottom};

  // Rows, and the page's scroll range.
  rowPitch = scale(compactOverview ? 40 : 48);
  recentRowHeight = scale(compactOverview ? 38 : 44);
  // Needed before placeNeedsRows runs, which uses it to find where the first event starts.
  recentHeader = panelHeader + panelHintBelow(recentPanel, L"Recent", kRecentHint);
  // The More button stands beside the panel's title where the header has room for it, else below
  // the title, the header growing for it where some item has no row: every item stays a click away.
  const bool moreBeside = width(needsPanel) >= scale(108 + 190);
  needsHeader = panelHeader;
  placeNeedsRows();
  // The first placing tells whether some item lacks a row. Only then does the header grow by 30
  // for the button, and the rows are placed again below it.
  if (!moreBeside && static_cast<int>(needsYou.size()) > overviewSlots) {
    needsHeader = panelHeader + scale(30);
    placeNeedsRows();
  }
  // After the window grew or the content shrank, the offset can exceed the new range. Everything
  // above was placed with the old offset, so the layout starts over. The range itself does not
  // depend on the offset, so the second run does not come back here.
  if (overviewScroll > overviewScrollMax) {
    overviewScroll = overviewScrollMax;
    layoutOverview();
    return;
  }
  // "Recent": its hint below the title where it has no room beside it, and as many rows, each as
  // high as its wrapped texts, as the panel holds.
  recentRows = 0;
  // Relies on the final panel bottom from placeNeedsRows. The break skips the increment, so a row
  // that would cross the bottom margin is not counted.
  for (int y = recentPanel.top + recentHeader; recentRows < static_cast<int>(recentEvents.size()); ++recentRows) {
    y += recentRowText(recentEvents[static_cast<std::size_t>(recentRows)], y).height;
    if (y > recentPanel.bottom - scale(compactOverview ? 4 : 8)) break;
  }

  // More button.
  // Hidden only while the page, not yet scrolled, shows too little of the header to hold it.
  overviewMoreFits = bottom - panelTop >= needsHeader - scale(4);
  if (moreBeside) {
    // Centred in the header beside the title: a header of 48 leaves (48 - 30) / 2 = 9 above the
    // button.
    placeControl(1115, needsPanel.right - scale(16) - scale(108), panelTop + (panelHeader - scale(30)) / 2,
                 scale(108), scale(30));
  } else {
    placeControl(1115, needsPanel.left + scale(20 + 30 + 12), panelTop + panelHeader - scale(6), scale(108),
                 scale(30));
  }
  if (Control* more = findControl(1115)) more->background = palette[pal::surface];

  // Comes last because the label counts the items beyond overviewSlots.
  updateMoreButton();
}

// Works out one item's text, button and height. The height does not depend on the row's position,
// so placeNeedsRows first asks with an empty rectangle and then again with the real one, and
// paintOverview repeats the second call.
View::Impl::NeedsRowText View::Impl::needsRowText(const OverviewItem& item, const RECT& row) {
  Canvas& canvas = Canvas::instance();
  const int left = needsPanel.left + scale(18 + 30 + 12);
  // Beside the button where that leaves the texts a fair column, else across the row above it.
  const bool below = needsPanel.right - scale(132) - left < scale(220);
  // Beside the button the texts stop 132 before the edge: the button's 104, its margin of 16 and
  // 12 between them.
  const int right = needsPanel.right - scale(below ? 18 : 132);
  const int room = std::max(1, right - left);
  const int titleHeight = canvas.textHeight(item.title, 4, room);
  const int detailHeight = item.detail.empty() ? 0 : canvas.textHeight(item.detail, 1, room);
  const int button = scale(32);
  const int block = titleHeight + detailHeight + (below ? scale(6) + button : 0);
  // Centres the block in the row but keeps at least 6 above it, which is also what an empty
  // rectangle yields.
  const int top = row.top + std::max(scale(6), (height(row) - block) / 2);
  NeedsRowText text{};
  text.title = {left, top, right, top + titleHeight};
  text.detail = {left, text.title.bottom, right, text.title.bottom + detailHeight};
  const int buttonTop = below ? text.detail.bottom + scale(6) : (row.top + row.bottom - button) / 2;
  const int buttonLeft = below ? left : needsPanel.right - scale(16 + 104);
  text.button = {buttonLeft, buttonTop, buttonLeft + scale(104), buttonTop + button};
  // At 100% scaling a title of 20 and a detail of 16 beside the button reach from 6 to 42, which
  // gives 36 + 12 = 48. Less than rowPitch is raised to it.
  text.height = std::max(static_cast<int>(std::max(text.detail.bottom, text.button.bottom) - top) + scale(12), rowPitch);
  return text;
}

// Measures one event placed at the given top. Layout, painting, hit test and tooltip all call it
// and do not store the rows, so its result must depend on nothing but the event, the panel and the
// fonts.
View::Impl::RecentRowText View::Impl::recentRowText(const OverviewItem& event, int top) {
  Canvas& canvas = Canvas::instance();
  const int left = recentPanel.left + scale(18 + 28 + 10);
  // Kept at least 1 right of the left edge, so a very narrow panel still has a width to wrap in.
  const int right = std::max(left + 1, static_cast<int>(recentPanel.right) - scale(18));
  const int timeWidth = event.action.empty() ? 0 : canvas.measureText(event.action, 1) + 4;
  const int besideRight = right - timeWidth - scale(8);
  // Beside the time only a title of one line: a longer one in that column broke even a file name
  // into a stack of short pieces.
  RecentRowText text{};
  // An event without a time text needs no second column and always counts as beside.
  text.timeBeside = event.action.empty() || canvas.measureText(event.title, 4) <= besideRight - left;
  const int titleRight = text.timeBeside ? besideRight : right;
  // Two lines at most. followRecentTip compares this text with the full title to see whether it
  // was cut.
  text.shownTitle = fitInLines(event.title, 4, titleRight - left, 2);
  const int titleHeight = canvas.textHeight(text.shownTitle, 4, titleRight - left);
  // The detail starts below the title, so it has the full width even when the time stands beside
  // the title.
  const int detailHeight = event.detail.empty() ? 0 : canvas.textHeight(event.detail, 1, right - left);
  text.title = {left, top + scale(6), titleRight, top + scale(6) + titleHeight};
  text.detail = {left, text.title.bottom, right, text.title.bottom + detailHeight};
  if (text.timeBeside) {
    text.time = {right - timeWidth, top + scale(6), right, top + scale(24)};
  } else {
    // A long title takes the full width, and the time moves to a line of its own under the detail.
    text.time = {left, text.detail.bottom, right, text.detail.bottom + scale(18)};
  }
  // For example, a title of 20 and a detail of 16 end at 42, and 4 more make 46, above the usual
  // minimum of 44.
  text.height = std::max(static_cast<int>(std::max(text.detail.bottom, text.time.bottom) - top) + scale(4),
                         recentRowHeight);
  return text;
}

// Finds the event under a point by adding up the heights as the layout did, because the rows
// differ in height. Outside every row, or on another page, it returns -1 and an empty rectangle.
int View::Impl::recentRowAt(POINT at, RECT& row) {
  row = {};
  if (page != page::overview) return -1;
  // The smaller of the two numbers keeps the index valid even if the list is shorter than at the
  // last layout.
  const int rows = std::min(recentRows, static_cast<int>(recentEvents.size()));
  int y = recentPanel.top + recentHeader;
  for (int i = 0; i < rows; ++i) {
    const int h = recentRowText(recentEvents[static_cast<std::size_t>(i)], y).height;
    // Cut off at the panel's bottom so that the area below the panel does not respond.
    const RECT r{recentPanel.left, y, recentPanel.right, std::min<int>(y + h, recentPanel.bottom)};
    if (PtInRect(&r, at)) {
      row = r;
      return i;
    }
    y += h;
  }
  return -1;
}

// Moves the one "Recent" tooltip area to the row under the mouse. The point comes packed as in a
// mouse message.
void View::Impl::followRecentTip(LPARAM point) {
  if (!tooltips) return;
  RECT rect{};
  // The casts to short keep the sign: a position of -5 would otherwise read as 65531.
  int row = recentRowAt(POINT{static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))}, rect);
  // Only a row whose title is cut has the tooltip that holds it whole.
  if (row >= 0) {
    const OverviewItem& event = recentEvents[static_cast<std::size_t>(row)];
    // A title shown whole is treated like no row at all, with an empty rectangle that the mouse
    // cannot hit.
    if (recentRowText(event, rect.top).shownTitle == event.title) {
      row = -1;
      rect = {};
    }
  }
  // The rectangle is compared as well as the row, since scrolling moves a row without changing its
  // number.
  if (row == recentTipRow && EqualRect(&rect, &recentTipRect)) return;
  recentTipRow = row;
  recentTipRect = rect;
  TTTOOLINFOW info{};
  info.cbSize = sizeof(info);
  info.hwnd = window;
  // The tooltip control finds the area by window and id together, so both must be those it was
  // registered with.
  info.uId = kRecentTipId;
  info.rect = rect;
  SendMessageW(tooltips, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&info));
}

// The one source for the line below the status title: the layout measures it and paintOverview
// draws it, so the card's height fits the text. The summary shows only while monitoring runs
// undisturbed; when stopped, paused, updating or without an answer from the service, the status
// detail takes its place.
std::wstring View::Impl::statusLineText() {
  const bool summaryShown =
      engineStatus.running && !engineStatus.paused && updatePhase != 3 && updatePhase != 4 && !serviceUnreachable;
  return summaryShown ? overviewSummary : monitoringStatusText().detail;
}

// Places the item rows and their buttons, and sets both panels' bottom, the scroll range and
// overviewSlots. It needs needsHeader and recentHeader to be set, and may run twice in one layout.
void View::Impl::placeNeedsRows() {
  const int items = std::min(static_cast<int>(needsYou.size()), 6);
  auto rowHeight = [&](const OverviewItem& item) { return needsRowText(item, RECT{}).height; };
  // The panels reach the page's bottom, or as far below it as the first row of each (or its quiet
  // line) needs; the page scrolls by that much.
  const int first = needsPanel.top + needsHeader;
  // The page must be able to show at least the first row of each panel, so the lower of the two
  // ends decides.
  const int recentFirst = recentPanel.top + recentHeader;
  const int needed = std::max(first + (items > 0 ? rowHeight(needsYou[0]) : scale(42)),
                              recentFirst + (recentEvents.empty() ? scale(24) : recentRowText(recentEvents[0], recentFirst).height)) +
                     scale(8);
  // The positions are already shifted up by the scroll, and adding it back gives a steady range.
  // With a page bottom of 600, needed is 650 unscrolled and 600 after scrolling by 50; both give
  // 50.
  overviewScrollMax = std::max(0, needed + overviewScroll - static_cast<int>(contentRect.bottom));
  needsPanel.bottom = recentPanel.bottom = std::max<LONG>(contentRect.bottom, needed);

  int y = first;
  int slots = 0;
  for (int i = 0; i < 6; ++i) {
    // Slots without an item still get a usual height, so their rectangles are set as well.
    const int h = i < items ? rowHeight(needsYou[i]) : rowPitch;
    // Leaves 4 free at the panel's bottom.
    const bool fits = i < items && y + h <= needsPanel.bottom - scale(4);
    needsRows[i] = {needsPanel.left, y, needsPanel.right, y + h};
    // A button whose row does not show stays hidden.
    const RECT button = i < items ? needsRowText(needsYou[i], needsRows[i]).button : needsRows[i];
    placeControl(1081 + i, button.left, button.top, scale(104), scale(32));
    // The buttons lie on the panel, so they take its colour.
    if (Control* b = findControl(1081 + i)) b->background = palette[pal::surface];
    if (!fits) continue;
    ++slots;
    y += h;
  }
  overviewSlots = slots;
}

// For 9 items with 4 rows the label is "+5 more", and with no row at all "Show 9". When every item
// has a row the label is left alone.
void View::Impl::updateMoreButton() {
  const int items = static_cast<int>(needsYou.size());
  const int shown = std::min(overviewSlots, items);
  if (shown >= items) return;
  const std::wstring label =
      (shown > 0 ? L"+" + std::to_wstring(items - shown) + L" more" : L"Show " + std::to_wstring(items)) + L"  \u25BE";
  setControlText(1115, label);
}

// Draws only what the last layout placed and relies on it for every rectangle. The buttons and
// tiles are controls of their own and are not drawn here.
void View::Impl::paintOverview(Canvas& canvas) {
  const MonitoringStatus st = monitoringStatusText();
  const COLORREF card = palette[pal::surface];
  const COLORREF sky = palette[pal::accentSky];
  const bool wide = wideOverview;

  // Status card.
  canvas.drawShadow(statusCard, scalef(18), 4);
  canvas.fillRoundRectOutlined(statusCard, scalef(18), card, palette[pal::hairline]);
  // A strip 2 high along the top edge. It is drawn in by 22 on both sides to stay clear of the
  // corners, whose radius is 18.
  canvas.fillRoundRectGradient(
      RECT{statusCard.left + scale(22), statusCard.top, statusCard.right - scale(22), statusCard.top + scale(2)}, 1.0f,
      st.colour, sky, false);

  // Ring.
  const float cx = (statusRing.left + statusRing.right) / 2.0f;
  const float cy = (statusRing.top + statusRing.bottom) / 2.0f;
  // A ring 120 wide gives 60 - 8 = 52. The stroke of 9 reaches 4.5 further, to 56.5, and so stays
  // inside the rectangle.
  const float R = width(statusRing) / 2.0f - scalef(8);
  canvas.fillGlow(cx, cy, R + scalef(12), st.colour, 22, card);
  canvas.strokeCircle(cx, cy, R, scalef(9), palette[pal::hairline]);
  if (engineStatus.running) {
    // Begins at the top. A paused engine shows half a turn; a running one stops just short of 360,
    // so that the arc's two ends remain distinct points.
    canvas.drawArc(cx, cy, R, scalef(9), -90.0f, engineStatus.paused ? 180.0f : 359.9f, st.colour, sky);
  }
  canvas.fillCircle(cx, cy, R - scalef(16), tint(st.colour, card));
  // The icon takes 40% of the ring's width: 48 of 120.
  const int side = static_cast<int>(width(statusRing) * 0.4f);
  canvas.drawIcon(st.icon,
                  RECT{static_cast<LONG>(cx - side / 2.0f), static_cast<LONG>(cy - side / 2.0f),
                       static_cast<LONG>(cx + side / 2.0f), static_cast<LONG>(cy + side / 2.0f)},
                  st.colour, 2.0f);

  // Texts beside the ring.
  const int x = statusRing.right + scale(wide ? 28 : 24);
  // The same right edge that layoutOverview wrapped the status line to, read back here from the
  // first chip cell.
  const int r = wide ? chipCells[0].left - scale(24) : statusCard.right - scale(20);
  const int o = scale(wide ? 22 : (compactOverview ? 12 : 16));
  const int t = statusCard.top + o;
  canvas.drawText(L"PROTECTION STATUS", RECT{x, t, r, t + scale(16)}, 0, palette[pal::mutedText], kOneLine);
  canvas.drawText(st.title, RECT{x, t + scale(18), r, t + scale(52)}, 9, palette[pal::text], kOneLine);
  canvas.drawText(statusLineText(), statusLine, 3, palette[pal::secondaryText], textflag::wrap);

  // Chips.
  for (int i = 0; i < 6; ++i) {
    const RECT& cell = chipCells[i];
    const OverviewChip& chip = overviewChips[i];
    const int middle = (cell.top + cell.bottom) / 2;
    canvas.fillRoundRect(cell, scalef(9), palette[pal::windowBackground]);
    canvas.fillCircle(static_cast<float>(cell.left + scale(13)), static_cast<float>(middle), scalef(3.5f), chip.colour);
    const int labelLeft = cell.left + scale(24);
    // One more than measured, so rounding cannot make the label end in dots.
    const int labelWidth = canvas.measureText(chip.label, 2) + 1;
    canvas.drawText(chip.label, RECT{labelLeft, cell.top, std::min<int>(labelLeft + labelWidth, cell.right), cell.bottom},
                    2, palette[pal::text], kOneLine);
    // The value starts where the label's full width ends and is cut with dots when the cell is too
    // short.
    canvas.drawText(chip.value, RECT{labelLeft + labelWidth + scale(5), cell.top, cell.right - scale(8), cell.bottom}, 1,
                    chip.colour == palette[pal::mutedText] ? palette[pal::mutedText] : palette[pal::secondaryText],
                    kOneLine);
  }

  // 5-7. "Needs you".
  const int items = static_cast<int>(needsYou.size());
  const int shown = std::min(overviewSlots, items);
  std::wstring hint;
  if (items > 0) {
    // The panel says how many are hidden only when the More button has no room to say it: with 4
    // of 7 rows that is "4 of 7 shown", otherwise just "7".
    hint = (shown < items && !overviewMoreFits) ? std::to_wstring(shown) + L" of " + std::to_wstring(items) + L" shown"
                                                : std::to_wstring(items);
  }
  // needsYou is sorted by urgency, so the first item's colour is the most urgent one and stands
  // for the panel.
  paintCardPanel(canvas, needsPanel, 47, L"Needs you", items > 0 ? needsYou[0].colour : palette[pal::success], hint,
                 panelHeader);
  // The two quiet lines take 36 below the header; in a lower panel they would run over its edge.
  if (items == 0 && height(needsPanel) - panelHeader >= scale(36)) {
    const int y = needsPanel.top + panelHeader + scale(6);
    canvas.drawIcon(46, RECT{needsPanel.left + scale(20), y + scale(2), needsPanel.left + scale(46), y + scale(28)},
                    palette[pal::success], 2.0f);
    canvas.drawText(L"Nothing needs you", RECT{needsPanel.left + scale(58), y, needsPanel.right - scale(20), y + scale(18)},
                    4, palette[pal::text], kOneLine);
    canvas.drawText(L"Held programs, new startup entries and warnings show here.",
                    RECT{needsPanel.left + scale(58), y + scale(18), needsPanel.right - scale(20), y + scale(36)}, 1,
                    palette[pal::mutedText], kOneLine);
  }
  for (int i = 0; i < shown; ++i) {
    const OverviewItem& item = needsYou[i];
    const RECT& row = needsRows[i];
    // The line takes the top pixel of the row, and the first row needs none under the header.
    if (i > 0) {
      canvas.fillRect(RECT{needsPanel.left + scale(18), row.top, needsPanel.right - scale(18), row.top + 1},
                      palette[pal::hairline]);
    }
    // The same call that placed the button, so the texts and the button match without storing more
    // than the row.
    const NeedsRowText text = needsRowText(item, row);
    // The badge beside the texts' middle.
    const int middle = (text.title.top + text.detail.bottom) / 2;
    const RECT badge{needsPanel.left + scale(18), middle - scale(15), needsPanel.left + scale(48), middle + scale(15)};
    canvas.fillRoundRect(badge, scalef(9), tint(item.colour, card));
    canvas.drawIcon(item.icon, insetRect(badge, scale(7), scale(7)), item.colour, 2.0f);
    canvas.drawText(item.title, text.title, 4, palette[pal::text], textflag::wrap);
    canvas.drawText(item.detail, text.detail, 1, palette[pal::mutedText], textflag::wrap);
  }

  // 8-10. "Recent".
  paintCardPanel(canvas, recentPanel, 29, L"Recent", palette[pal::slate], kRecentHint, panelHeader, true);
  const int events = static_cast<int>(recentEvents.size());
  // Drawn only where one line of 24 fits below the header.
  if (events == 0 && height(recentPanel) - recentHeader >= scale(24)) {
    const int y = recentPanel.top + recentHeader;
    canvas.drawText(engineStatus.running ? L"Nothing has happened yet." : L"Start monitoring to see events here.",
                    RECT{recentPanel.left + scale(20), y, recentPanel.right - scale(20), y + scale(24)}, 3,
                    palette[pal::mutedText], kOneLine);
  }
  int y = recentPanel.top + recentHeader;
  // Adds up the heights from the same start as the layout and recentRowAt, so all three agree on
  // where a row is.
  for (int i = 0; i < std::min(recentRows, events); ++i) {
    const OverviewItem& event = recentEvents[i];
    const RecentRowText text = recentRowText(event, y);
    const RECT badge{recentPanel.left + scale(18), y + scale(8), recentPanel.left + scale(46), y + scale(36)};
    canvas.fillRoundRect(badge, scalef(8), tint(event.colour, card));
    canvas.drawIcon(event.icon, insetRect(badge, scale(7), scale(7)), event.colour, 2.0f);
    // Aligned right only in the column beside the title; on its own line below, the time starts at
    // the left with the texts.
    canvas.drawText(event.action, text.time, 1, palette[pal::mutedText],
                    kOneLine | (text.timeBeside ? textflag::right : 0u));
    canvas.drawText(text.shownTitle, text.title, 4, palette[pal::text], textflag::wrap);
    canvas.drawText(event.detail, text.detail, 1, palette[pal::mutedText], textflag::wrap);
    y += text.height;
  }
}

// Lists the items that have no row, in their order, and opens the link of the one chosen.
void View::Impl::overviewMoreMenu() {
  const int items = static_cast<int>(needsYou.size());
  const int shown = std::min(overviewSlots, items);
  if (shown >= items) return;
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  for (int i = shown; i < items; ++i) {
    // Windows draws what follows the tab as a second column of the menu.
    const std::wstring text = needsYou[i].title + L"\t" + needsYou[i].action;
    // The ids start at 1, which leaves 0 for a menu closed without a choice.
    AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i - shown + 1), text.c_str());
  }
  RECT button{};
  GetWindowRect(controlWindow(1115), &button);
  // Copied because messages still run while a menu is open, and a rebuild in that time may replace
  // needsYou. The choice then still means the item that was read.
  const std::vector<OverviewItem> entries(needsYou.begin() + shown, needsYou.end());
  const UINT chosen = showMenu(menu, POINT{button.left, button.bottom});
  // With 4 rows shown, id 2 is the second entry here, which was needsYou[5].
  if (chosen >= 1 && chosen <= entries.size()) openOverviewLink(entries[chosen - 1].code);
}

// Takes the codes that buildOverview and snapshotOnlyText put in their items. The page is shown
// first and the filter or section chosen after, as those belong to that page. Codes without a case
// do nothing.
void View::Impl::openOverviewLink(int link) {
  switch (link) {
    case 1:
    case 2:
      showPage(page::activity);
      // Held programs open with choice 1 and process events with choice 0.
      selectInGroup(301, link == 1 ? 1 : 0);
      syncDropdownLabel(1038);
      refreshPage(true);
      break;
    case 3:
      showPage(page::autoruns);
      // A negative kind means no new entry was found, and the page then keeps its own tab and
      // filter.
      if (newEntryKind >= 0) {
        setAutorunKind(newEntryKind);
        setAutorunFilter(1);
      }
      break;
    case 4:
      showPage(page::autoruns);
      // Has to equal the number of autostart::Kind::Hijacks, as link 4 is given to hijack items
      // only.
      setAutorunKind(4);
      setAutorunFilter(1);
      break;
    case 5:
      showPage(page::files);
      selectInGroup(951, 5);
      refreshPage(true);
      break;
    case 6:
      showPage(page::protection);
      break;
    case 7:
    case 8:
      showPage(page::protection);
      // Link 7 belongs to the item on signed programs, link 8 to the never-hold folders.
      openProtectionSection(link == 7 ? 1068 : 1070);
      break;
    case 9:
    case 10:
      // The argument is true for a key that is absent or refused and false for a spent quota.
      focusVirusTotalKey(link == 10);
      break;
    case 11:
      showPage(page::settings);
      break;
    case 12:
      showPage(page::notifications);
      break;
    case 13:
      showPage(page::about);
      break;
    case 14:
      showPage(page::autoruns);
      // Set by buildOverview to the kind of the first disabled entry it reported.
      setAutorunKind(disabledEntryKind);
      setAutorunFilter(3);
      break;
    case 15:
      showPage(page::logs);
      break;
    default:
      break;
  }
}

void View::Impl::paintInfoRow(Canvas& canvas, const RECT& r, int icon, const std::wstring& title, COLORREF colour,
                              const std::wstring& detail, bool) {
  // The header height of 0 asks paintCardPanel for its usual title position. The detail becomes
  // the hint, and the last parameter is not used.
  paintCardPanel(canvas, r, icon, title, colour, detail, 0);
}

// Returns how much the header must grow for the hint, or 0 when it fits beside the title. The
// layout and paintCardPanel both ask here, so the space and the drawing agree.
int View::Impl::panelHintBelow(const RECT& r, const std::wstring& title, const std::wstring& hint) {
  Canvas& canvas = Canvas::instance();
  // Takes off the margins, badge and gaps, 92 in all, and the title: a panel 400 wide with a title
  // of 60 leaves 248, so a hint of 260 goes below.
  const int room = width(r) - scale(20 + 30 + 12 + 10 + 20) - canvas.measureText(title, 5);
  if (hint.empty() || canvas.measureText(hint, 1) <= room) return 0;
  return canvas.textHeight(hint, 1, std::max(1, width(r) - scale(20 + 30 + 12 + 20))) + scale(4);
}

void View::Impl::paintCardPanel(Canvas& canvas, const RECT& r, int icon, const std::wstring& title, COLORREF colour,
                                const std::wstring& hint, int headerHeight, bool hintMayGoBelow) {
  // A panel squeezed almost flat is not drawn, as its rounded corners would not fit.
  if (height(r) < scale(8)) return;
  canvas.drawShadow(r, scalef(14), 3);
  canvas.fillRoundRectOutlined(r, scalef(14), palette[pal::surface], palette[pal::hairline]);
  if (title.empty()) return;
  // The title line is 30 high. It starts 14 down for the usual header of 56 or when no height is
  // given; any other header centres it, so 48 gives 1 + 9 = 10.
  const int lineTop = (headerHeight < 1 || headerHeight == scale(56)) ? r.top + scale(14)
                                                                       : r.top + 1 + (headerHeight - scale(30)) / 2;
  const int lineBottom = lineTop + scale(30);
  // The card stays but the header is left out when it would cross the bottom edge.
  if (lineBottom > r.bottom) return;
  int x = r.left + scale(20);
  if (icon != 0) {
    const RECT badge{x, lineTop, x + scale(30), lineBottom};
    canvas.fillRoundRect(badge, scalef(9), tint(colour, palette[pal::surface]));
    canvas.drawIcon(icon, insetRect(badge, scale(7), scale(7)), colour, 2.0f);
    x = badge.right + scale(12);
  }
  const int titleWidth = canvas.measureText(title, 5);
  canvas.drawText(title, RECT{x, lineTop, r.right - scale(20), lineBottom}, 5, palette[pal::text], kOneLine);
  // The icon is required because panelHintBelow always counts the badge's width.
  if (hintMayGoBelow && icon != 0) {
    // Below the title, wrapped, where the room beside it is too small.
    if (const int below = panelHintBelow(r, title, hint); below > 0) {
      canvas.drawText(hint, RECT{x, lineBottom, r.right - scale(20), lineBottom + below}, 1, palette[pal::mutedText],
                      textflag::wrap);
      return;
    }
  }
  if (!hint.empty()) {
    // The hint starts 10 after the measured title and ends at the panel's margin, cut with dots if
    // needed.
    canvas.drawText(hint, RECT{x + titleWidth + scale(10), lineTop, r.right - scale(20), lineBottom}, 1,
                    palette[pal::mutedText], kOneLine);
  }
}

// Draws a pill with an icon, or with a small dot when the icon is 0. The caller sets the width,
// for which chipWidth gives a fitting value.
void View::Impl::paintChip(Canvas& canvas, const RECT& r, const std::wstring& text, COLORREF colour,
                           COLORREF background, int icon) {
  // Half the height as radius makes the ends full half circles.
  canvas.fillRoundRect(r, height(r) / 2.0f, tint(colour, background));
  int x = r.left + scale(10);
  const int middle = (r.top + r.bottom) / 2;
  if (icon != 0) {
    // The icon leaves 4 above and below in a low chip and does not grow past 14.
    const int side = std::min(height(r) - scale(8), scale(14));
    canvas.drawIcon(icon, RECT{x, middle - side / 2, x + side, middle - side / 2 + side}, colour, 2.2f);
    x += side + scale(6);
  } else {
    canvas.fillCircle(static_cast<float>(x + scale(3)), static_cast<float>(middle), scalef(3), colour);
    x += scale(12);
  }
  canvas.drawText(text, RECT{x, r.top, r.right - scale(8), r.bottom}, 2, colour, kOneLine);
}

// Must follow the spacing in paintChip: a dot takes 10 + 12 before the text and 8 after it, which
// is 30; an icon takes up to 10 + 14 + 6 and 8, which is 38 of the 40 given.
int View::Impl::chipWidth(Canvas& canvas, const std::wstring& text, bool withIcon) {
  return canvas.measureText(text, 2) + scale(withIcon ? 40 : 30);
}

}  // namespace corvantis
