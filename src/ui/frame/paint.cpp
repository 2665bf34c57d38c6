// Painting of the main window's client area: the navigation column's frame and brand, the page
// header with the monitoring status, the page's painted pieces, the edit frames, the scroll bars
// and the footer strip. Everything is drawn into one off-screen bitmap of the invalid rectangle and
// copied to the screen in one BitBlt.
#include <windows.h>

#include <algorithm>

#include "core/version.h"
#include "ui/view_impl.h"

namespace corvantis {

// The dark theme mixes in more of the colour, 18 instead of 12, over the given base.
COLORREF View::Impl::tint(COLORREF colour, COLORREF base) const { return blendColor(base, colour, dark ? 18 : 12); }

// The tests run in order of priority and the first match wins: an update hides a service failure,
// and a failure hides the engine's own state. The held count is reached only while monitoring runs
// unpaused. refreshFromEngine compares the title and colour to decide whether the pill must be
// drawn again.
MonitoringStatus View::Impl::monitoringStatusText() {
  const EngineStatus& s = engineStatus;
  if (updatePhase == 3 || updatePhase == 4) {
    return {L"Updating\u2026",
            L"Downloading and installing the new version. Corvantis closes and starts again by itself.",
            palette[pal::accent], 58};
  }
  // Must stand before the plain unreachable case, which would otherwise catch it and promise a new
  // connection.
  if (serviceUnreachable && serviceRefused) {
    return {L"Service cannot start",
            L"Corvantis's service cannot start: its data folder is not safe (see the Application log).",
            palette[pal::danger], 43};
  }
  if (serviceUnreachable) {
    return {L"Service not reachable", L"The Corvantis service does not answer. Connecting again\u2026",
            palette[pal::danger], 43};
  }
  if (!s.running) {
    return {L"Not monitoring", L"Start monitoring to guard every new process.", palette[pal::mutedText], 6};
  }
  if (s.paused) return {L"Paused", L"New processes are not being analyzed.", palette[pal::warning], 64};
  std::wstring capture;
  // The flush mode matters only with kernel tracing; without it the snapshot text is used whatever
  // `fastFlush` says.
  if (s.kernelTracing && s.fastFlush) {
    capture = L"Kernel tracing \u00B7 1 ms delivery";
  } else if (s.kernelTracing) {
    capture = L"Kernel tracing \u00B7 forced flush";
  } else {
    capture = L"Snapshot capture \u00B7 run as administrator for kernel tracing";
  }
  // The rows this window shows held, as the status chip and the Overview's tile count them.
  if (heldCount > 0) {
    // The count is at least 1 here: 1 gives "Holding 1 process" and 2 gives "Holding 2 processes".
    return {L"Holding " + std::to_wstring(heldCount) + (heldCount == 1 ? L" process" : L" processes"), capture,
            palette[pal::warning], 52};
  }
  return {L"Protected", capture, palette[pal::success], 7};
}

// Draws back to front into the bitmap: background, page, edit frames, then the strips that cover
// what scrolled out, and the footer last. Each way out must call EndPaint, or the area stays
// invalid and Windows keeps sending WM_PAINT.
void View::Impl::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  const RECT area = ps.rcPaint;
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (width <= 0 || height <= 0) {
    EndPaint(window, &ps);
    return;
  }
  MemoryDc memory(CreateCompatibleDC(dc));
  void* bits = nullptr;
  // The bitmap is only as large as the invalid rectangle, so a small change such as the header
  // costs little.
  GdiBitmap bitmap(createDibSection(dc, width, height, &bits));
  if (!memory || !bitmap) {
    EndPaint(window, &ps);
    return;
  }
  {
    // Puts the old bitmap back when this block ends, before the bitmap and the device context are
    // destroyed. The BitBlt must stay inside the block, while the bitmap is still selected.
    SelectedObject selected(memory.get(), bitmap.get());
    RECT client{};
    GetClientRect(window, &client);
    Canvas& canvas = Canvas::instance();
    canvas.setDpi(dpi);
    // The offset lets the painting code use client coordinates throughout. For an invalid area
    // that starts at 300, 200, that point lands on 0, 0 of the bitmap, which is why the copy below
    // reads from 0, 0.
    canvas.begin(memory.get(), area, POINT{area.left, area.top});
    canvas.background = palette[pal::windowBackground];
    canvas.fillRect(client, palette[pal::windowBackground]);
    paintBrand(canvas, client);
    paintPageHeader(canvas);
    if (page == page::overview) paintOverview(canvas);
    paintPagePanels(canvas);
    paintEditFrames(canvas);
    const int N = scale(navWidth);
    // The Protection page scrolls under a fixed header, and so do the Overview and the Connectors
    // page (under its section tabs too) where they must.
    auto scrolledUnderHeader = [&](int position, int range, int visibleTop, int visibleBottom) {
      // The cards were painted at their scrolled positions and may reach past the visible area, so
      // the strips above and below are filled over them. A page that fits needs neither the strips
      // nor a bar.
      if (range <= 0) return;
      canvas.fillRect(RECT{N, visibleBottom, client.right, client.bottom}, palette[pal::windowBackground]);
      // At offset 0 nothing has moved up under the header. Otherwise the fill also wipes out the
      // header painted earlier, so it is drawn a second time.
      if (position > 0) {
        canvas.fillRect(RECT{N, 0, client.right, visibleTop - scale(6)}, palette[pal::windowBackground]);
        paintPageHeader(canvas);
        // Only a page with section tabs starts below the content's top; its tab line was covered
        // by the fill as well.
        if (visibleTop > contentRect.top) canvas.fillRect(tabUnderline, palette[pal::hairline]);
      }
      paintScrollBar(canvas, visibleTop, visibleBottom, position, range);
    };
    if (page == page::protection) {
      scrolledUnderHeader(protectionScroll, protectionScrollMax, contentRect.top, protectionVisibleBottom);
    }
    if (page == page::overview) {
      scrolledUnderHeader(overviewScroll, overviewScrollMax, contentRect.top, contentRect.bottom + scale(10));
    }
    if (page == page::connectors) {
      // These limits match the ones syncToolbar uses to clip the Connectors page's controls;
      // change them together.
      scrolledUnderHeader(connectorsScroll, connectorsScrollMax, tabUnderline.bottom + scale(6),
                          contentRect.bottom + scale(10));
    }
    // The About panel scrolls itself; its bar stands beside it, where the other pages have theirs.
    if (page == page::about && aboutPanel) {
      paintScrollBar(canvas, contentRect.top, aboutRect.bottom, aboutPanel->scroll, aboutPanel->scrollMax);
    }
    // So do the settings pages.
    if ((page == page::settings || page == page::backup || page == page::notifications) && settingsScrollMax > 0) {
      // The same cover as above, but it ends just over `settingsClipTop`, the line below which
      // syncToolbar shows the settings controls.
      if (settingsScroll > 0) {
        canvas.fillRect(RECT{N, 0, client.right, settingsClipTop - scale(2)}, palette[pal::windowBackground]);
        paintPageHeader(canvas);
        canvas.fillRect(tabUnderline, palette[pal::hairline]);
      }
      paintScrollBar(canvas, settingsClipTop, contentRect.bottom + scale(10), settingsScroll, settingsScrollMax);
    }
    // Footer strip.
    const int stripTop = client.bottom - scale(34);
    // Drawn after the page so that scrolled cards cannot show through the footer. It starts right
    // of the navigation column, which runs down to the window's bottom.
    canvas.fillRect(RECT{N, stripTop, client.right, client.bottom}, palette[pal::windowBackground]);
    canvas.fillRect(RECT{N, stripTop, client.right, stripTop + 1}, palette[pal::hairline]);
    const int divider = versionRect.left;
    canvas.fillRect(RECT{divider - scale(9), stripTop + scale(10), divider - scale(8), client.bottom - scale(10)},
                    palette[pal::hairline]);
    canvas.end();
    // Copied only after canvas.end(), when the drawing is complete; the screen changes in one step
    // and does not flicker.
    BitBlt(dc, area.left, area.top, width, height, memory.get(), 0, 0, SRCCOPY);
  }
  EndPaint(window, &ps);
}

// `range` is the distance the page can scroll, not its full height, which is the visible height
// plus the range.
void View::Impl::paintScrollBar(Canvas& canvas, int trackTop, int trackBottom, int position, int range) {
  if (range <= 0) return;
  const int x = contentRect.right + scale(9);
  const int visible = trackBottom - trackTop;
  if (visible <= 0) return;
  // The thumb takes the share of the track that the visible part has of the whole: 400 visible
  // with a range of 400 gives 200. The minimum keeps it easy to see on very long pages.
  const int thumb = std::max(MulDiv(visible, visible, visible + range), scale(32));
  // The thumb moves only over the track it leaves free. With a track of 400 and a thumb of 200,
  // position 200 of 400 gives offset 100, and the last position puts its lower end exactly on the
  // track's end.
  const int offset = MulDiv(visible - thumb, position, range);
  const float radius = scalef(2.5f);
  canvas.fillRoundRect(RECT{x, trackTop, x + scale(5), trackBottom}, radius, palette[pal::raised]);
  canvas.fillRoundRect(RECT{x, trackTop + offset, x + scale(5), trackTop + offset + thumb}, radius,
                       palette[pal::border]);
}

void View::Impl::paintBrand(Canvas& canvas, const RECT& client) {
  const int N = scale(navWidth);
  canvas.fillRect(RECT{0, 0, N, client.bottom}, palette[pal::navigation]);
  canvas.fillRect(RECT{N - 1, 0, N, client.bottom}, palette[pal::hairline]);
  canvas.fillRoundRectGradient(brandRect, scalef(11), palette[pal::accent], palette[pal::accentSky], true);
  canvas.drawIcon(7, insetRect(brandRect, scale(8), scale(8)), RGB(255, 255, 255), 2.2f);
  // The narrow column has room for the mark alone, so the name and version are left out.
  if (!wideNav) return;
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  canvas.drawText(L"Corvantis",
                  RECT{brandRect.right + scale(12), brandRect.top - scale(1), N - scale(12), brandRect.top + scale(20)}, 5,
                  palette[pal::text], oneLine);
  canvas.drawText(std::wstring(L"Version ") + programVersion(),
                  RECT{brandRect.right + scale(12), brandRect.top + scale(19), N - scale(12), brandRect.bottom + scale(2)},
                  1, palette[pal::mutedText], oneLine);
}

// Fills no background of its own. paint() may call it twice in one pass, and the area has to be
// filled before each call, or the blended edges and texts would be drawn over themselves.
void View::Impl::paintPageHeader(Canvas& canvas) {
  const int N = scale(navWidth);
  const int section = sectionOf(page);
  const COLORREF accent = themeColor(navTone(section));
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  RECT tile{N + scale(24), scale(20), N + scale(60), scale(56)};
  canvas.fillRoundRect(tile, scalef(10), tint(accent, palette[pal::windowBackground]));
  canvas.drawIcon(navIcon(section), insetRect(tile, scale(9), scale(9)), accent, 2.0f);
  const HeaderSubtitle subtitle = headerSubtitle();
  // The title keeps to the width of the subtitle's first line, which already stops short of the
  // header's controls.
  canvas.drawText(navTitle(section), RECT{subtitle.first.left, scale(16), subtitle.first.right, scale(42)}, 7,
                  palette[pal::text], oneLine);
  canvas.drawText(subtitle.firstText, subtitle.first, 1, palette[pal::mutedText], oneLine);
  canvas.drawText(subtitle.restText, subtitle.rest, 1, palette[pal::mutedText], oneLine);
  // Status pill.
  const MonitoringStatus status = monitoringStatusText();
  const RECT& area = headerStatusRect;
  // Space for the dot and margins plus the measured title, at most the room layoutHeader left.
  // Unscaled, a title of 80 gives a pill of 126, whose text area of 84 holds it without an
  // ellipsis. The pill grows to the left from the fixed right edge.
  const int pillWidth =
      std::min(scale(46) + canvas.measureText(status.title, 2), static_cast<int>(area.right - area.left));
  RECT pill{area.right - pillWidth, area.top, area.right, area.bottom};
  canvas.fillRoundRect(pill, scalef(16), tint(status.colour, palette[pal::windowBackground]));
  canvas.strokeRoundRect(pill, scalef(16), status.colour, 1.0f, 0.35f);
  const float dotX = static_cast<float>(pill.left + scale(18));
  const float dotY = (pill.top + pill.bottom) / 2.0f;
  // The halo around the dot marks active monitoring; stopped or paused, only the dot remains.
  if (engineStatus.running && !engineStatus.paused) canvas.fillCircle(dotX, dotY, scalef(7), status.colour, 0.25f);
  canvas.fillCircle(dotX, dotY, scalef(4), status.colour);
  canvas.drawText(status.title, RECT{pill.left + scale(32), pill.top, area.right - scale(10), pill.bottom}, 2,
                  status.colour, oneLine);
}

// Splits the subtitle over two lines that are limited by the header's controls. It measures with
// the same text style, 1, that paintPageHeader draws with; another style there would make the
// split wrong.
View::Impl::HeaderSubtitle View::Impl::headerSubtitle() {
  Canvas& canvas = Canvas::instance();
  const int left = scale(navWidth) + scale(60) + scale(12);  // right of the page's icon tile
  int right = headerStatusRect.left;
  // A left edge of 0 means there is no training pill to keep clear of.
  if (trainingPillLeft != 0) right = std::min(right, trainingPillLeft);
  // The header's controls stand on a line of their own where the content starts lower.
  if (contentRect.top > scale(76)) right = static_cast<int>(contentRect.right) + scale(12);
  // This margin takes back the amount added just above, so the wide case ends exactly at the
  // content's right edge.
  right -= scale(12);
  const std::wstring text = navSubtitle(page);
  HeaderSubtitle out{};
  out.first = {left, scale(42), right, scale(60)};
  out.rest = {left, scale(58), static_cast<int>(contentRect.right), scale(76)};
  out.firstText = text;
  if (canvas.measureText(text, 1) <= right - left) return out;
  // Whole words beside the header's controls, the rest below them across the page.
  std::size_t cut = 0;
  int words = 0;
  // Tries longer and longer beginnings, each ending at a space, and keeps the last that fits. If
  // "a b c d" has room for three words, the cut is 5, giving "a b c" above and "d" below. A text
  // without a space leaves the cut at 0.
  for (std::size_t space = text.find(L' '); space != std::wstring::npos; space = text.find(L' ', space + 1)) {
    if (canvas.measureText(text.substr(0, space), 1) > right - left) break;
    cut = space;
    ++words;
  }
  // Where the controls leave room for a word or two only, that line would end long before the one
  // below it: the subtitle then goes whole below them, as wide as the page, where it fits there.
  if (words < 3 && canvas.measureText(text, 1) <= out.rest.right - out.rest.left) cut = 0;
  out.firstText = text.substr(0, cut);
  // A cut of 0 leaves the first line empty and puts the whole text below; otherwise the space at
  // the cut is dropped.
  out.restText = cut == 0 ? text : text.substr(cut + 1);
  return out;
}

// Paints what lies behind the child controls. The order counts: cards first, then the segment
// frames that may stand on them, and the page's own texts last.
void View::Impl::paintPagePanels(Canvas& canvas) {
  // Cards of the current page.
  for (const Card& card : cards) {
    if (card.page != page) continue;
    paintCardPanel(canvas, card.rect, card.icon, card.title, themeColor(card.tone), card.subtitle, 0, card.subtitleBelow);
  }
  // Segment frames.
  const bool settingsScrolled =
      settingsScrollMax > 0 && (page == page::settings || page == page::backup || page == page::notifications);
  for (const SegmentFrame& frame : segmentFrames) {
    HWND framed = controlWindow(frame.firstId);
    const bool framedVisible = framed && IsWindowVisible(framed);
    bool pass = false;
    if (frame.page == page) {
      // On the Protection page a frame follows its first control, which syncToolbar may have
      // hidden; without this test an empty frame would stay behind.
      pass = page != page::protection || framedVisible;
    } else if (frame.page == -2) {
      // Page -2 marks a frame that is shared by the list pages, like the view switches in the
      // header.
      pass = page >= page::activity && page <= page::files;
    }
    // On a scrolled settings page syncToolbar hides a control that crosses the edge, and its frame
    // has to go with it.
    if (pass && settingsScrolled && frame.page == page && !framedVisible) pass = false;
    if (!pass) continue;
    canvas.fillRoundRect(frame.rect, scalef(11), frame.onCard ? palette[pal::windowBackground] : palette[pal::raised]);
    canvas.strokeRoundRect(frame.rect, scalef(11), palette[pal::hairline], 1.0f);
  }
  // The card that holds the page's list.
  const RECT* listCard = nullptr;
  // Pages that place their list in the same spot share one rectangle; pages without a list leave
  // the pointer null and get no list card.
  if (page == page::activity || page == page::files) listCard = &activityListCard;
  if (page == page::rules || page == page::logs) listCard = &rulesListCard;
  if (page == page::autoruns) listCard = &autorunsListCard;
  if (listCard) {
    canvas.drawShadow(*listCard, scalef(14), 3);
    canvas.fillRoundRectOutlined(*listCard, scalef(14), palette[pal::surface], palette[pal::hairline]);
    if (page == page::autoruns && !autorunsNote.empty()) {
      canvas.drawText(autorunsNote, autorunsNoteRect, 1, palette[pal::mutedText], textflag::middle | textflag::ellipsis);
    }
    if (page == page::files && !filesNote.empty()) {
      canvas.drawText(filesNote, filesNoteRect, 1, palette[pal::warning], textflag::middle | textflag::ellipsis);
    }
  }
  if (page == page::activity || page == page::autoruns || page == page::files || page == page::settings ||
      page == page::backup || page == page::notifications || page == page::connectors) {
    canvas.fillRect(tabUnderline, palette[pal::hairline]);
  }
  if (page == page::backup || page == page::notifications) paintBackupSettings(canvas);
  if (page == page::protection) paintProtectionPage(canvas);
  if (page == page::connectors) paintVirusTotalFacts(canvas);
}

void View::Impl::paintEditFrames(Canvas& canvas) {
  HWND focus = GetFocus();
  for (auto& [id, control] : controls) {
    // The visibility set by syncToolbar decides here too, so a field that was scrolled away leaves
    // no frame behind.
    if (control.type != kEditField || !control.window || !IsWindowVisible(control.window)) continue;
    const RECT& r = control.frame;
    canvas.fillRoundRect(r, scalef(10), palette[pal::field]);
    if (focus == control.window) {
      canvas.strokeRoundRect(r, scalef(10), palette[pal::accent], 1.6f);
      // The negative inset makes the rectangle larger, so a faint second outline lies just outside
      // the focused field.
      canvas.strokeRoundRect(insetRect(r, -scale(2), -scale(2)), scalef(12), palette[pal::accent], 2.0f, 0.18f);
    } else {
      canvas.strokeRoundRect(r, scalef(10), palette[pal::hairline], 1.0f);
    }
    // These four fields carry an icon between 13 and 29 units from the frame's left edge; the edit
    // window inside must start to the right of it, or it would cover the icon.
    if (id == 300 || id == 511 || id == 950 || id == 1047) {
      canvas.drawIcon(30, RECT{r.left + scale(13), r.top + scale(11), r.left + scale(29), r.bottom - scale(11)},
                      palette[pal::mutedText], 2.0f);
    }
  }
}

}  // namespace corvantis
