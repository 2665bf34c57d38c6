// Layout of the frame: the navigation column, the brand box, the version label, the page header with
// its training pill and view toggles, and the tabs, filter rows, toolbars and lists of the list
// pages. Every length is in 96-DPI units, scaled on its own before any arithmetic.
#include <windows.h>

#include <algorithm>

#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Computes the place of the frame's controls from the client size, the DPI and measured texts.
// layout() settles the navigation width and contentRect first, since the page functions place
// everything inside that rectangle, and runs layoutHeader near the end, which may start one more
// full pass. Each row tries its roomy form first and steps down to shorter labels, icon buttons, a
// dropdown or more lines. Painted frames are collected in segmentFrames and cards while the
// controls are moved.
constexpr wchar_t kDropMark[] = L"  \u25BE";

// Label of a segment: its text up to the first double space.
std::wstring labelOf(const std::wstring& text) {
  // "Trusted  12" gives "Trusted". The callers add a fixed "  000" when measuring, so the layout
  // does not shift while a count grows.
  const std::size_t cut = text.find(L"  ");
  return cut == std::wstring::npos ? text : text.substr(0, cut);
}

// A form of the header's controls: the training pill, the list and tree switch and the detail
// group (shown or dropped), widths in pixels.
struct HeaderVariant {
  int pill;
  int listTree;
  int detail;
  bool shown;
};

// The width the header's controls take in that form, with the status pill `status` wide right of them.
int headerNeed(const View::Impl& v, const HeaderVariant& form, int status, bool listPage) {
  // In the narrowest form at 96 DPI with a status of 150, a list page needs 10 + 40 + 150 + 88 +
  // 12 = 300; another page needs 200.
  int need = v.scale(10) + form.pill + status;
  if (listPage) need += (form.shown ? v.scale(8) + form.detail : 0) + form.listTree + v.scale(12);
  return need;
}

int headerStatusWidth(View::Impl& v) {
  // The cap of 250 equals the width that layout() gives headerStatusRect.
  return std::min(v.scale(46) + Canvas::instance().measureText(v.monitoringStatusText().title, 2), v.scale(250));
}

// Where the page's title ends, with a gap after it.
int headerTitleEnd(View::Impl& v) {
  return v.contentRect.left + v.scale(12) + v.scale(36) + v.scale(16) +
         Canvas::instance().measureText(navTitle(sectionOf(v.page)), 7);
}

// Whether a list page's header puts its controls on a line of their own under the title: the title,
// the view switch, the training pill and the status do not fit one line. The content then starts
// lower.
bool headerWraps(View::Impl& v) {
  if (v.page < page::activity || v.page > page::files) return false;
  // The same numbers as the last variant in layoutHeader; the two must stay equal, or the header
  // would wrap too early or run into the title.
  const HeaderVariant narrowest{v.scale(40), v.scale(88), 0, false};
  return v.contentRect.right - headerNeed(v, narrowest, headerStatusWidth(v), true) < headerTitleEnd(v);
}

// layout() puts the content's top at 76 or, with a wrapped header, at 124, so the rectangle itself
// tells which form is in force.
bool headerStandsBelow(const View::Impl& v) { return v.contentRect.top > v.scale(76); }

// The bottom of a filter row's last line: its lowest button, or the filter shown.
int filterRowBottom(View::Impl& v, const std::vector<View::Impl::ButtonWidth>& buttons, int filterId) {
  // Reads the windows as they were just placed, because layoutFilterRow may have used several
  // lines. The caller passes the filter in use, as the other one was not moved in this pass. Ids
  // without a window are skipped.
  int bottom = 0;
  std::vector<int> ids{filterId};
  for (const auto& b : buttons) ids.push_back(b.id);
  for (const int id : ids) {
    RECT r{};
    if (!GetWindowRect(v.controlWindow(id), &r)) continue;
    MapWindowPoints(HWND_DESKTOP, v.window, reinterpret_cast<POINT*>(&r), 2);
    bottom = std::max<int>(bottom, r.bottom);
  }
  return bottom;
}

}  // namespace

// Returns the y at which the card's content starts: 56 below its top, plus the height of a hint
// when one stands there.
int View::Impl::addCard(int cardPage, const RECT& rect, const std::wstring& title, int icon, int tone,
                        const std::wstring& subtitle) {
  const int below = panelHintBelow(rect, title, subtitle);
  cards.push_back({cardPage, rect, title, icon, tone, subtitle, below > 0});
  return rect.top + scale(56) + below;
}

void View::Impl::placeSegments(int framePage, int firstId, int count, int x, int y, int width, bool onCard) {
  if (count <= 0) return;
  segmentFrames.push_back({framePage, {x, y, x + width, y + scale(38)}, onCard, firstId});
  Canvas& canvas = Canvas::instance();
  const int inner = width - scale(6);
  const int equal = inner / count;
  // Equal widths are the rule. Segments with icons keep them, as they can fall back to a shorter
  // label, and so does a group with a missing control.
  std::vector<int> widths(count, equal);
  std::vector<int> natural(count, 0);
  bool measured = true;
  int sum = 0;
  bool someWider = false;
  for (int i = 0; i < count; ++i) {
    const Control* segment = findControl(firstId + i);
    if (!segment || segment->icon != 0) {
      measured = false;
      break;
    }
    natural[i] = scale(14) + canvas.measureText(segment->text, 2);
    sum += natural[i];
    if (natural[i] > equal) someWider = true;
  }
  // Used when a text is too wide for an equal share but all texts fit together. With 300 inside
  // and needs of 60, 70 and 140, the equal share is 100; the spare 30 gives 10 to each, so the
  // widths are 70, 80 and 150.
  if (measured && someWider && sum <= inner) {
    for (int i = 0; i < count; ++i) widths[i] = natural[i] + (inner - sum) / count;
  }
  int at = x + scale(3);
  const COLORREF background = onCard ? palette[pal::windowBackground] : palette[pal::raised];
  for (int i = 0; i < count; ++i) {
    placeControl(firstId + i, at, y + scale(3), widths[i], scale(32));
    // The segment paints its own ground, which has to match the frame it lies in.
    if (Control* segment = findControl(firstId + i)) segment->background = background;
    at += widths[i];
  }
}

// Buttons become compact together or not at all. From the right, the first button of the list ends
// up outermost. Widths of 124, 92 and 116 with two gaps of 8 need 348; with less room each button
// is 42 wide.
int View::Impl::placeButtonRow(const std::vector<ButtonWidth>& buttons, int left, int right, int y, bool fromRight) {
  int total = 0;
  for (const auto& b : buttons) total += scale(b.width);
  if (!buttons.empty()) total += scale(8) * static_cast<int>(buttons.size() - 1);
  const bool compact = right - left < total;
  int x = fromRight ? right : left;
  for (const auto& b : buttons) {
    const int width = compact ? scale(42) : scale(b.width);
    if (fromRight) {
      x -= width;
      placeControl(b.id, x, y, width, scale(38));
      x -= scale(8);
    } else {
      placeControl(b.id, x, y, width, scale(38));
      x += width + scale(8);
    }
  }
  // One gap past the last button, where a further control could start.
  return x;
}

// The result is in 96-DPI units, as the caller scales it, and is remembered for the DPI it was
// measured at.
int View::Impl::narrowNavWidth() {
  // 76 wide, or as wide as the longest entry title needs in the font of a selected entry (the
  // painter keeps 2 on each side of the title, and the entries stand 8 from the column's edges).
  // The titles change only with the DPI.
  if (narrowNavFor.first == dpi) return narrowNavFor.second;
  Canvas& canvas = Canvas::instance();
  int widest = 0;
  // Row 4 has no entry in the navigation column, so its title does not count.
  for (const int row : {0, 1, 2, 3, 5, 6, 7, 8}) {
    for (const int font : {1, 2}) widest = std::max(widest, canvas.measureText(navTitle(row), font));
  }
  // Grows until the scaled room holds the title: at 96 DPI a title of 70 needs 70 + 16 + 4 = 90.
  // It stops at 160 even if the title is longer.
  int width = 76;
  while (scale(width) - scale(16) - 2 * scale(2) < widest && width < 160) ++width;
  narrowNavFor = {dpi, width};
  return width;
}

void View::Impl::layout() {
  RECT client{};
  GetClientRect(window, &client);
  const int W = client.right;
  const int H = client.bottom;
  Canvas& canvas = Canvas::instance();
  // Set before the first measurement, since the widths below depend on it.
  canvas.setDpi(dpi);

  wideNav = W >= scale(1060);
  navWidth = wideNav ? 224 : narrowNavWidth();
  const int N = scale(navWidth);
  // The functions below append to these, so a second pass without clearing would double the
  // frames.
  cards.clear();
  segmentFrames.clear();
  settingsCaptions.clear();

  // Brand box.
  brandRect = wideNav ? RECT{scale(18), scale(18), scale(58), scale(58)}
                      : RECT{(N - scale(40)) / 2, scale(18), (N + scale(40)) / 2, scale(58)};

  // Navigation.
  const int y0 = scale(wideNav ? 74 : 70);
  // The height is shared among eight entries within limits. At 96 DPI with wide navigation, a
  // height of 500 gives (500 - 74 - 12) / 8 = 51, while 700 gives 76, cut to 58.
  const int pitch = std::clamp((H - y0 - scale(12)) / 8, scale(46), scale(wideNav ? 58 : 60));
  const int entryHeight = pitch - scale(4);
  const int entryX = wideNav ? scale(12) : scale(8);
  const int entryWidth = wideNav ? N - scale(24) : N - scale(16);
  // Counts places, not rows, so the missing row 4 leaves no hole.
  int slot = 0;
  for (int row : {0, 1, 2, 3, 5, 6, 7}) placeControl(100 + row, entryX, y0 + pitch * slot++, entryWidth, entryHeight);
  placeControl(108, entryX, H - entryHeight - scale(12), entryWidth, entryHeight);
  for (int row = 0; row < page::count; ++row) {
    if (Control* entry = findControl(100 + row)) entry->background = palette[pal::navigation];
  }

  // Version label and the chips.
  const bool offer = updatePhase >= 2 && updatePhase <= 4;
  const int margin = scale(offer ? 46 : 18);
  // While an update is offered or running, the text is measured in another font and gets a wider
  // margin on its right.
  const int labelWidth = canvas.measureText(versionButtonText(), offer ? 2 : 1);
  versionRect = {W - margin - labelWidth - scale(10), H - scale(30), W - scale(10), H - scale(4)};
  placeControl(141, versionRect.left, versionRect.top, versionRect.right - versionRect.left,
               versionRect.bottom - versionRect.top);

  // Content and header status; the content starts lower where the header's controls need a line
  // of their own.
  contentRect = {N + scale(24), scale(76), W - scale(24), H - scale(52)};
  // headerWraps reads just the left and right edges, which are final here, so the top can be
  // settled after it.
  if (headerWraps(*this)) contentRect.top = scale(124);
  headerStatusRect = {contentRect.right - scale(250), scale(22), contentRect.right, scale(54)};
  const RECT& c = contentRect;

  // Backgrounds; the label and the chips stand on the window background.
  for (auto& [id, control] : controls) {
    // Navigation entries got their ground above, and segments get theirs when they are placed.
    if (control.look == kLookNavEntry || control.look == kLookSegment) continue;
    control.background = control.onCard ? palette[pal::surface] : palette[pal::windowBackground];
  }
  // Has to follow the loop above, which would overwrite it.
  for (int id = 1108; id <= 1113; ++id) {
    if (Control* chip = findControl(id)) chip->background = palette[pal::windowBackground];
  }
  layoutStatusChips();

  // Overview.
  layoutOverview();

  // Activity.
  placeControl(965, c.left, c.top, scale(150), scale(40));
  placeControl(966, c.left + scale(154), c.top, scale(130), scale(40));
  tabUnderline = {c.left, c.top + scale(40), c.right, c.top + scale(41)};
  const std::vector<ButtonWidth> activityButtons{{309, 92}, {967, 104}, {969, 136}, {308, 148}};
  // Sets activityFilterCollapsed and places the row; filterRowBottom after it depends on both.
  layoutFilterRow(300, 280, 302, 1038, activityButtons, c.top + scale(52), activityFilterCollapsed);
  const int activityRowBottom = filterRowBottom(*this, activityButtons, activityFilterCollapsed ? 1038 : 302);

  // Files.
  const std::vector<ButtonWidth> filesButtons{{961, 92},  {968, 104}, {960, 124}, {959, 130},
                                              {964, 132}, {958, 140}, {1024, 140}};
  layoutFilterRow(950, 260, 952, 1039, filesButtons, c.top + scale(52), filesFilterCollapsed);
  const int filesRowBottom = filterRowBottom(*this, filesButtons, filesFilterCollapsed ? 1039 : 952);

  // List areas. Activity and Files share the painted card, which follows the page shown: their
  // filter rows may take different numbers of lines (layoutHeader lays out again on a switch).
  rulesListCard = {c.left, c.top + scale(54), c.right, c.bottom};
  const RECT filesCard{c.left, filesRowBottom + scale(16), c.right, c.bottom};
  activityListCard = {c.left, activityRowBottom + scale(16), c.right, c.bottom};
  const RECT areaA = insetRect(rulesListCard, scale(1), scale(8));
  const RECT areaB = insetRect(activityListCard, scale(1), scale(8));
  // areaB is taken from the Activity card before this swap, so the Activity list keeps its place
  // while the painted card follows the Files page.
  if (page == page::files) activityListCard = filesCard;
  auto fill = [this](int id, const RECT& r) { placeControl(id, r.left, r.top, r.right - r.left, r.bottom - r.top); };
  for (int id : {509, 603, 908}) fill(id, areaA);
  for (int id : {310, 907}) fill(id, areaB);
  // The Files page's note of lost trace events takes a line under its list, only while there is one.
  RECT areaFiles = insetRect(filesCard, scale(1), scale(8));
  if (!filesNote.empty()) {
    filesNoteRect = {areaFiles.left + scale(16), areaFiles.bottom - scale(22), areaFiles.right - scale(16),
                     areaFiles.bottom};
    // The list ends 4 above the note, which is 22 high; without a note it gets the full height.
    areaFiles.bottom = filesNoteRect.top - scale(4);
  } else {
    filesNoteRect = {};
  }
  for (int id : {962, 963}) fill(id, areaFiles);

  // Autoruns.
  layoutAutorunKindTabs(c.top);
  layoutAutorunFilterRow(c.top + scale(52));
  layoutAutorunToolbar(c.top + scale(98));
  // Below the top come the tabs to 40, the filter row from 52 to 90, the toolbar from 98 to 136
  // and the card from 152.
  autorunsListCard = {c.left, c.top + scale(152), c.right, c.bottom};
  RECT areaC = insetRect(autorunsListCard, scale(1), scale(8));
  if (!autorunsNote.empty()) {
    autorunsNoteRect = {areaC.left + scale(16), areaC.bottom - scale(22), areaC.right - scale(16), areaC.bottom};
    areaC.bottom = autorunsNoteRect.top - scale(4);
  } else {
    autorunsNoteRect = {};
  }
  fill(404, areaC);
  fill(909, areaC);
  autorunTabsKeyLaidOut = autorunTabsKey();

  // Rules.
  layoutRulesToolbar(c.top);

  // Logs.
  placeButtonRow({{600, 124}, {601, 92}, {602, 116}}, c.left, c.right, c.top, false);

  // Card pages, then the header.
  layoutSettings();
  // If this starts a full pass, contentRect may have changed on return; c refers to the member, so
  // the lines below use the new values.
  layoutHeader();

  // About panel.
  aboutRect = {c.left - scale(6), c.top - scale(4), c.right + scale(6), c.bottom + scale(8)};
  if (aboutPanel) aboutPanel->place(aboutRect, page == page::about);

  // Set at the end, so that layoutHeader does not compare positions before the first pass has
  // placed the controls.
  laidOutOnce = true;
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// Lays out a search field, a filter of six segments or one dropdown, and a set of buttons. One
// line is tried first, then several. The choice between segments and dropdown goes back through
// collapsed, which filterRowBottom's callers read next.
void View::Impl::layoutFilterRow(int editId, int editWidth, int firstSegmentId, int dropdownId,
                                 const std::vector<ButtonWidth>& buttons, int y, bool& collapsed) {
  Canvas& canvas = Canvas::instance();
  const RECT& c = contentRect;
  int largestNatural = 0;
  int largestDropNeed = 0;
  for (int i = 0; i < 6; ++i) {
    const Control* segment = findControl(firstSegmentId + i);
    const std::wstring label = segment ? labelOf(segment->text) : std::wstring();
    largestNatural = std::max(largestNatural, scale(40) + canvas.measureText(label + L"  000", 2));
    largestDropNeed = std::max(largestDropNeed, scale(52) + canvas.measureText(label + L"  000" + kDropMark, 4));
  }
  // Room for a number beside each icon, which is what a segment's short form needs. The absolute
  // minimum after it, 6 + 6 * 36 = 222, holds icons alone; below that the dropdown takes over.
  const int segmentMinimum = scale(6) + 6 * (scale(40) + canvas.measureText(L"000", 2));
  const int absoluteMinimum = scale(6) + 6 * scale(36);
  const int segmentNatural = std::min(scale(6) + 6 * largestNatural, scale(720));
  // The narrowest search field still shows a short placeholder and some typed text.
  const int searchMinimum = scale(120);
  const int gap = scale(12);
  int full = 0;
  for (const auto& b : buttons) full += scale(b.width);
  const int gaps = buttons.empty() ? 0 : scale(8) * static_cast<int>(buttons.size() - 1);
  full += gaps;
  const int compactWidth = static_cast<int>(buttons.size()) * scale(42) + gaps;
  const int C = c.right - c.left;
  const int I = std::min<int>(C / 4, scale(editWidth));
  const int room = c.right - I - gap - c.left;
  // At 96 DPI take a content of 1000, a search field of 250, buttons of 504 and segments of 666.
  // The room is 1000 - 250 - 12 = 738, less than 504 + 16 + 666, so the buttons become compact and
  // take 192.
  const bool useCompact = room < full + scale(16) + segmentNatural;
  // The width that search field and filter divide between them. In that example it is 1000 - 192 -
  // 12 - 8 - 4 = 784, which leaves 534 for the filter.
  const int A = C - (useCompact ? compactWidth : full) - gap - scale(8) - scale(4);
  int w = I;
  // The search field gives way before the filter does: down to 170 to save the numbers, then to
  // 150 to save the icons, and never above its first width.
  if (A - w < segmentMinimum) w = std::min(std::max(scale(170), A - segmentMinimum), I);
  if (A - w < absoluteMinimum) w = std::min(std::max(scale(150), A - absoluteMinimum), I);
  collapsed = A - w < absoluteMinimum;
  // With the dropdown chosen, the search field may shrink to 130 so that the longest dropdown
  // label fits.
  if (collapsed) w = std::min(I, std::max(A - largestDropNeed, std::min(I, scale(130))));
  int filterWidth = collapsed ? A - w : std::min(A - w, scale(720));
  int filterX = c.left + w + gap;
  int filterY = y;
  int bottom = y + scale(38);
  bool compact = useCompact || filterX + full > c.right;
  const bool oneLine = w >= searchMinimum && filterWidth >= (collapsed ? largestDropNeed : absoluteMinimum);
  if (oneLine) {
    int right = c.right;
    // Placed from the right edge inwards, so the first button of the list is the rightmost.
    for (const auto& b : buttons) {
      const int width = compact ? scale(42) : scale(b.width);
      right -= width;
      placeControl(b.id, right, y, width, scale(38));
      right -= scale(8);
    }
  } else {
    // Too narrow for one line: the search field and the filter share the first (the filter on a
    // line of its own where even that is too narrow), the buttons follow on lines of their own,
    // with their labels while they fit one line.
    w = std::min(scale(editWidth), std::max(searchMinimum, C - gap - segmentNatural));
    // Decided afresh, as search field and filter now have the whole width without the buttons.
    collapsed = C - gap - w < segmentMinimum;
    if (collapsed) w = std::min(scale(editWidth), std::max(searchMinimum, C - gap - largestDropNeed));
    const int need = collapsed ? largestDropNeed : segmentMinimum;
    if (C - gap - w >= need) {
      filterX = c.left + w + gap;
      filterWidth = collapsed ? C - gap - w : std::min(C - gap - w, scale(720));
    } else {
      w = std::min(C, scale(editWidth));
      filterX = c.left;
      filterY = bottom + scale(8);
      bottom = filterY + scale(38);
      // The dropdown as wide as its longest label: the buttons start beside it, on its line.
      filterWidth = collapsed ? std::min(C, largestDropNeed) : std::min(C, scale(720));
    }
    compact = full > C;
    int right = c.right;
    // A filter on a line of its own leaves room beside it, and the buttons start there; otherwise
    // they start on the line below.
    const bool besideFilter = filterY != y;
    int lineY = besideFilter ? filterY : bottom + scale(8);
    int lineLeft = besideFilter ? filterX + filterWidth + scale(8) : c.left;
    bool lineUsed = false;
    for (const auto& b : buttons) {
      const int width = compact ? scale(42) : scale(b.width);
      // A fresh full line takes its first button even if that is too wide, because a further line
      // would offer no more room. A new line starts 46 lower, which is a height of 38 and a gap of
      // 8.
      if ((lineUsed || lineLeft != c.left) && right - width < lineLeft) {
        right = c.right;
        lineY += scale(46);
        lineLeft = c.left;
        lineUsed = false;
      }
      right -= width;
      placeControl(b.id, right, lineY, width, scale(38));
      right -= scale(8);
      lineUsed = true;
    }
  }
  placeText(editId, c.left, y, w, scale(38));
  if (collapsed) {
    placeControl(dropdownId, filterX, filterY, filterWidth, scale(38));
  } else {
    // All pages are laid out in every pass, so the frame gets the page of its segments, and the
    // page shown only when the segment is missing.
    const Control* first = findControl(firstSegmentId);
    placeSegments(first ? first->page : page, firstSegmentId, 6, filterX, filterY, filterWidth, false);
  }
  syncDropdownLabel(dropdownId);
}

// Tries full buttons, then icons for the first two, then icons for all five. With four gaps of 8
// the three sets take 650, 512 and 242 at 96 DPI.
void View::Impl::layoutRulesToolbar(int y) {
  Canvas& canvas = Canvas::instance();
  const RECT& c = contentRect;
  int widest = 0;
  for (int id = 501; id <= 504; ++id) {
    if (const Control* segment = findControl(id)) {
      widest = std::max(widest, scale(40) + canvas.measureText(segment->text, 2));
    }
  }
  // The four segments are counted with the widest one's need, so each label fits an equal share.
  const int segmentNatural = scale(6) + 4 * widest;
  const int segmentMinimum = scale(6) + 4 * scale(36);
  const int ids[5] = {508, 507, 506, 505, 510};
  const int fullSet[5] = {118, 104, 122, 106, 168};
  const int reducedSet[5] = {42, 42, 122, 106, 168};
  const int compactSet[5] = {42, 42, 42, 42, 42};
  auto setWidth = [this](const int (&set)[5]) {
    int total = 4 * scale(8);
    for (int w : set) total += scale(w);
    return total;
  };
  // The 28 are the 12 between search field and segments and 16 before the buttons.
  const int R0 = (c.right - c.left) - scale(28);
  const int* chosen = compactSet;
  int chosenWidth = setWidth(compactSet);
  if (R0 - setWidth(fullSet) >= scale(260) + segmentNatural) {
    chosen = fullSet;
    chosenWidth = setWidth(fullSet);
  } else if (R0 - setWidth(reducedSet) >= scale(150) + segmentMinimum) {
    chosen = reducedSet;
    chosenWidth = setWidth(reducedSet);
  }
  const int left = R0 - chosenWidth;
  // The segments get what a search field of 260 leaves, up to 440; if that is too little for their
  // labels, the field is cut to 140. With 700 left and labels needing 400, the segments take 440
  // and the field 260.
  int P = std::min(left - scale(260), scale(440));
  if (P < segmentNatural) P = std::min(left - scale(140), segmentNatural);
  // Keeps the segments wide enough for their icons, as long as the search field retains 100.
  const int Q = std::max(std::min(left - scale(100), segmentMinimum), P);
  const int S = std::min(scale(320), left - Q);
  placeText(511, c.left, y, S, scale(38));
  placeSegments(page::rules, 501, 4, c.left + S + scale(12), y, Q, false);
  int x = c.right;
  // Runs from the right edge, so the first id stands outermost and the widths must be in the same
  // order as the ids.
  for (int i = 0; i < 5; ++i) {
    const int width = scale(chosen[i]);
    x -= width;
    placeControl(ids[i], x, y, width, scale(38));
    x -= scale(8);
  }
}

void View::Impl::layoutAutorunFilterRow(int y) {
  Canvas& canvas = Canvas::instance();
  const RECT& c = contentRect;
  int naturals[5] = {};
  int segmentNatural = scale(6);
  int dropNeed = 0;
  for (int i = 0; i < 5; ++i) {
    const Control* segment = findControl(1049 + i);
    const std::wstring text = segment ? segment->text : std::wstring();
    const std::wstring label = labelOf(text);
    // Takes the larger of the present text and the label with three digits, so the width stays put
    // for smaller counts and grows for larger ones.
    naturals[i] = scale(40) + std::max(canvas.measureText(text, 2), canvas.measureText(label + L"  000", 2));
    segmentNatural += naturals[i];
    dropNeed = std::max(dropNeed, scale(52) + canvas.measureText(label + L"  000" + kDropMark, 4));
  }
  const int segmentMinimum = scale(6) + 5 * (scale(40) + canvas.measureText(L"000", 2));
  // The refresh button keeps its label only if the search field still gets 200 beside segments at
  // full width.
  const int refreshWidth = (c.right - scale(112) - segmentNatural - scale(12) - scale(8) - c.left < scale(200))
                               ? scale(42)
                               : scale(112);
  placeControl(1055, c.right - refreshWidth, y, refreshWidth, scale(38));
  // The room for search field and filter, less the 12 between them and the 8 before the refresh
  // button.
  const int V = c.right - refreshWidth - scale(12) - scale(8) - c.left;
  int t = std::min(scale(300), std::max(scale(170), V - segmentNatural));
  if (V - t < segmentMinimum) t = std::max(scale(150), V - segmentMinimum);
  // Below 36 for each segment not even the icons fit, so the dropdown replaces them and the search
  // field may shrink to 130.
  autorunFilterCollapsed = V - t < scale(6) + 5 * scale(36);
  if (autorunFilterCollapsed) t = std::min(scale(300), std::max(scale(130), V - dropNeed));
  placeText(1047, c.left, y, t, scale(38));
  const int x = c.left + t + scale(12);
  if (autorunFilterCollapsed) {
    placeControl(1054, x, y, V - t, scale(38));
  } else {
    // The frame is added here and not by placeSegments, because the segments have widths of their
    // own. It ends where they end, even if there is more room.
    segmentFrames.push_back({page::autoruns, {x, y, x + std::min(V - t, segmentNatural), y + scale(38)}, false, 1049});
    const bool squeeze = V - t < segmentNatural;
    int at = x + scale(3);
    for (int i = 0; i < 5; ++i) {
      // When squeezed, all get a fifth: a filter of 306 gives (306 - 6) / 5 = 60 each.
      const int width = squeeze ? (V - t - scale(6)) / 5 : naturals[i];
      placeControl(1049 + i, at, y + scale(3), width, scale(32));
      if (Control* segment = findControl(1049 + i)) segment->background = palette[pal::raised];
      at += width;
    }
  }
  syncDropdownLabel(1054);
}

void View::Impl::layoutAutorunKindTabs(int y) {
  Canvas& canvas = Canvas::instance();
  const RECT& c = contentRect;
  const int contentWidth = c.right - c.left;
  static const wchar_t* kShort[5] = {L"Logon", L"Tasks", L"Services", L"Menu", L"Hijacks"};
  // The width of one tab at a label level: 40 for the icon and its margins, then the label with 8
  // and the count with 22. A label of 50 and a count of 10 give 40 + 58 + 32 = 130 at 96 DPI.
  auto tabWidth = [&](int i, int level) {
    const Control* tab = findControl(1042 + i);
    int width = scale(12) + scale(16) + scale(12);
    std::wstring label;
    if (level == 0 && tab) label = tab->text;
    if (level == 1) label = kShort[i];
    if (!label.empty()) width += canvas.measureText(label, 4) + scale(8);
    if (tab && !tab->detail.empty()) width += scale(14) + scale(8) + canvas.measureText(tab->detail, 2);
    return width;
  };
  auto total = [&](int level) {
    int sum = scale(16);
    for (int i = 0; i < 5; ++i) sum += tabWidth(i, level);
    return sum;
  };
  // Stored for underlineTabLabel, so the tabs show the form whose widths were chosen here.
  autorunTabLevel = contentWidth >= total(0) ? 0 : (contentWidth >= total(1) ? 1 : 2);
  int x = c.left;
  for (int i = 0; i < 5; ++i) {
    int width = tabWidth(i, autorunTabLevel);
    // Even icons with counts may be too wide; a fifth of the width, less the four gaps of 4, keeps
    // all five tabs inside the content.
    if (autorunTabLevel == 2) width = std::min(width, (contentWidth - scale(16)) / 5);
    placeControl(1042 + i, x, y, width, scale(40));
    x += width + scale(4);
  }
}

void View::Impl::layoutAutorunToolbar(int y) {
  const RECT& c = contentRect;
  struct Item {
    int id;
    int width;
  };
  std::vector<Item> left;
  for (const Item& item : {Item{1057, 112}, Item{1056, 112}, Item{400, 104}, Item{1058, 90}, Item{1059, 90},
                           Item{1060, 142}}) {
    // Buttons that are not shown take no room, so the others can keep their labels longer.
    if (autorunButtonShown(item.id)) left.push_back(item);
  }
  const Item right[3] = {{401, 152}, {402, 136}, {403, 122}};
  auto widthOf = [this](int w, bool compact) { return compact ? scale(42) : scale(w); };
  // Holding back 24 leaves at least 32 between the two groups at 96 DPI, since the sum counts a
  // single gap of 8 there.
  const int room = (c.right - c.left) - scale(24);
  bool rightCompact = false;
  bool runCompact = false;
  bool leftCompact = false;
  auto need = [&]() {
    int sum = 0;
    for (const Item& item : left) {
      const bool isRunGroup = item.id == 1058 || item.id == 1059 || item.id == 1060;
      sum += widthOf(item.width, leftCompact || (runCompact && isRunGroup)) + scale(8);
    }
    for (const Item& item : right) sum += widthOf(item.width, rightCompact) + scale(8);
    return sum - scale(8);
  };
  // Labels are given up in steps, and the need is worked out again after each: first the right
  // group, which saves 284 at 96 DPI, then the run buttons, then the rest of the left group.
  if (need() > room) rightCompact = true;
  if (need() > room) runCompact = true;
  if (need() > room) leftCompact = true;
  int x = c.left;
  for (const Item& item : left) {
    const bool isRunGroup = item.id == 1058 || item.id == 1059 || item.id == 1060;
    const int width = widthOf(item.width, leftCompact || (runCompact && isRunGroup));
    placeControl(item.id, x, y, width, scale(38));
    x += width + scale(8);
  }
  int r = c.right;
  // From the last to the first, so that the order on screen follows the array while the group ends
  // at the right edge.
  for (int i = 2; i >= 0; --i) {
    const int width = widthOf(right[i].width, rightCompact);
    r -= width;
    placeControl(right[i].id, r, y, width, scale(38));
    r -= scale(8);
  }
}

void View::Impl::layoutHeader() {
  // Whether the controls need a line of their own depends on the page and the status text, and it
  // moves the whole content; the list card of Activity and Files depends on the page too.
  static bool layingOutAgain = false;
  // The static flag makes the inner pass skip this test, so at most one further pass follows and
  // the two functions cannot call each other endlessly.
  if (laidOutOnce && !layingOutAgain) {
    bool stale = headerWraps(*this) != headerStandsBelow(*this);
    if (page == page::activity || page == page::files) {
      RECT list{};
      GetWindowRect(controlWindow(page == page::files ? 962 : 310), &list);
      MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&list), 2);
      // The list stands 8 inside its card. A different distance means that the painted card still
      // belongs to the other page.
      stale = stale || list.top != activityListCard.top + scale(8);
    }
    if (stale) {
      layingOutAgain = true;
      layout();
      layingOutAgain = false;
      // The inner pass has already placed the header.
      return;
    }
  }
  Canvas& canvas = Canvas::instance();
  const int b = headerStatusWidth(*this);
  const bool below = headerStandsBelow(*this);
  const bool listPage = page >= page::activity && page <= page::files;
  // Ordered from the roomiest form to the narrowest; the first that fits is taken. The pill goes
  // from its full text to "OFF" and then to its icon, and the detail group is dropped last.
  const HeaderVariant variants[5] = {
      {scale(52) + canvas.measureText(L"Training mode \u00B7 OFF", 2), scale(160), scale(176), true},
      {scale(48) + canvas.measureText(L"OFF", 2), scale(160), scale(176), true},
      {scale(48) + canvas.measureText(L"OFF", 2), scale(88), scale(132), true},
      {scale(40), scale(88), scale(132), true},
      {scale(40), scale(88), 0, false},
  };
  // On a line of their own the controls have the content's whole width.
  const int top = below ? scale(80) : scale(22);
  // Stays in force when no form fits.
  HeaderVariant chosen = variants[4];
  for (const HeaderVariant& v : variants) {
    // On the title's line the controls must stop at the end of the title; on their own line they
    // may reach the content's left edge.
    if (headerStatusRect.right - headerNeed(*this, v, b, listPage) >= (below ? contentRect.left : headerTitleEnd(*this))) {
      chosen = v;
      break;
    }
  }
  headerStatusRect.top = top;
  headerStatusRect.bottom = top + scale(32);
  // With a right edge of 1000, a status of 150 and a pill of 40, the pill starts at 800. On a list
  // page in the narrowest form the view switch then starts at 800 - 12 - 88 = 700.
  const int x = headerStatusRect.right - b - chosen.pill - scale(10);
  placeControl(812, x, top, chosen.pill, scale(32));
  if (Control* pill = findControl(812)) pill->background = palette[pal::windowBackground];
  trainingPillLeft = x;
  // This function also runs without a full layout, so its own frames, marked with page -2, are
  // removed before they are added again.
  segmentFrames.erase(std::remove_if(segmentFrames.begin(), segmentFrames.end(),
                                     [](const SegmentFrame& f) { return f.page == -2; }),
                      segmentFrames.end());
  headerDetailShown = chosen.shown;
  int a = x - scale(12);
  if (chosen.shown) {
    a -= chosen.detail;
    // A segment frame is 38 high and the pill 32, so starting 3 higher centres both on the same
    // line.
    placeSegments(-2, 904, 3, a, top - scale(3), chosen.detail, false);
    a -= scale(8);
  }
  a -= chosen.listTree;
  placeSegments(-2, 901, 2, a, top - scale(3), chosen.listTree, false);
  // On list pages the leftmost control is the view switch, so the stored edge moves there.
  if (listPage) trainingPillLeft = a;
}

}  // namespace corvantis
