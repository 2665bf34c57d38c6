// The painter of every button-like control of the main window (WM_DRAWITEM): push buttons in five
// looks, navigation entries, segments, underline tabs, the training toggle, check boxes, tiles, the
// status chips, the version button and the switch rows.
#include <windows.h>

#include <algorithm>

#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);

int height(const RECT& r) { return r.bottom - r.top; }
int width(const RECT& r) { return r.right - r.left; }

}  // namespace

// Looks the control up by its id, paints it into a memory bitmap the size of its client area and
// copies that over. An unknown id or an empty client area paints nothing. Check buttons go to
// drawSwitchRow, all other types to drawItem.
void View::Impl::onDrawItem(const DRAWITEMSTRUCT& item) {
  const Control* control = findControl(static_cast<int>(item.CtlID));
  if (!control) return;
  RECT rect{};
  GetClientRect(item.hwndItem, &rect);
  if (rect.right <= 0 || rect.bottom <= 0) return;
  // Drawn off screen, then copied: the copy keeps to the control's clip, which a Direct2D pass drawn
  // straight into the control's DC did not. That clip is the parent's unless narrowed to the region a
  // row cut by a scrolled page's edge has (it covered the page header).
  const WindowRegionClip clip(item.hwndItem, item.hDC);
  MemoryDc memory(CreateCompatibleDC(item.hDC));
  // The bitmap is made compatible with the control's DC, not with the memory DC: a new memory DC
  // holds a 1 by 1 monochrome bitmap, and one compatible with it would be monochrome too.
  GdiBitmap bitmap(CreateCompatibleBitmap(item.hDC, rect.right, rect.bottom));
  // If the memory DC or the bitmap could not be created, the control is painted straight into its
  // own DC and the final copy is skipped.
  HDC target = (memory && bitmap) ? memory.get() : item.hDC;
  // Declared after memory and bitmap, so it is destroyed before them. GDI does not delete a bitmap
  // that is still selected into a DC.
  SelectedObject selected(memory.get(), bitmap.get());
  // One canvas is shared by all controls, so the dpi, the target and the background colour are set
  // again for each item before anything is drawn.
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(dpi);
  canvas.begin(target, rect, POINT{0, 0});
  canvas.background = control->background;
  // The rounded shapes drawn later leave the corners uncovered, and some looks fill nothing at all
  // unless hovered, so the whole rectangle gets the background colour first.
  canvas.fillRect(rect, control->background);
  if (control->type == kCheckButton) {
    drawSwitchRow(canvas, *control, rect, item.itemState);
  } else {
    drawItem(canvas, *control, rect, item.itemState);
  }
  // Drawing has to be finished before BitBlt reads the bitmap.
  canvas.end();
  if (target != item.hDC) BitBlt(item.hDC, 0, 0, rect.right, rect.bottom, target, 0, 0, SRCCOPY);
}

// Draws the ring only when the item has the focus and focus cues are shown. The result tells
// whether cues are hidden, not whether a ring was drawn: without the focus but with cues shown it
// is false and nothing is painted.
bool View::Impl::drawFocusRing(Canvas& canvas, const RECT& rect, UINT state, float radius) {
  bool hidden = (state & ODS_NOFOCUSRECT) != 0;
  if (!hidden) {
    // The window's UI state is asked for only when the item state does not already hide the ring.
    // Windows keeps these cues hidden until the keyboard is used, depending on the user's
    // settings.
    const LRESULT ui = SendMessageW(window, WM_QUERYUISTATE, 0, 0);
    hidden = (ui & UISF_HIDEFOCUS) != 0;
  }
  if ((state & ODS_FOCUS) && !hidden) {
    canvas.strokeRoundRect(insetRect(rect, 1, 1), radius, palette[pal::accent], 2.0f, 0.9f);
  }
  return hidden;
}

// Centres icon and text as one group. Icon 0 means no icon, and the gap is counted only when both
// parts exist. If scale(n) gives n, a 120 wide control with an icon and text measuring 50 has a
// group of 16 + 8 + 50 = 74, so the icon starts 23 from the left.
void View::Impl::drawIconAndText(Canvas& canvas, const RECT& rect, int icon, const std::wstring& text,
                                 COLORREF iconColour, COLORREF textColour, int font) {
  const int iconSize = icon ? scale(16) : 0;
  const int gap = (icon && !text.empty()) ? scale(8) : 0;
  // The text gets at most what the icon, the gap and a margin of 12 leave. In a very narrow
  // control this goes negative: 30 - 12 - 8 - 16 = -6. The group then counts it as 0 and the text
  // is not drawn.
  const int textWidth =
      text.empty() ? 0 : std::min(canvas.measureText(text, font), width(rect) - scale(12) - gap - iconSize);
  const int group = iconSize + gap + std::max(0, textWidth);
  int x = rect.left + (width(rect) - group) / 2;
  const int middle = (rect.top + rect.bottom) / 2;
  if (icon) {
    canvas.drawIcon(icon, RECT{x, middle - iconSize / 2, x + iconSize, middle - iconSize / 2 + iconSize}, iconColour, 2.1f);
    x += iconSize + gap;
  }
  if (!text.empty() && textWidth > 0) {
    // The rectangle is 2 pixels wider than the measured text, so that a small rounding difference
    // does not turn its end into an ellipsis.
    canvas.drawText(text, RECT{x, rect.top, x + textWidth + 2, rect.bottom}, font, textColour,
                    textflag::middle | textflag::ellipsis);
  }
}

// Looks with a layout of their own are painted in the first switch and return from there. The rest
// fall through to the push button code, which picks colours by look, then adjusts them for
// disabled, pressed and hover, and paints last. That order matters, as each step overrides the one
// before.
void View::Impl::drawItem(Canvas& canvas, const Control& control, const RECT& rect, UINT state) {
  // Chosen by id before the look is examined, so this control's look has no effect on how it is
  // painted.
  if (control.id == 141) {
    drawVersionButton(canvas, control, rect, state);
    return;
  }
  const bool disabled = (state & ODS_DISABLED) != 0;
  const bool pressed = (state & ODS_SELECTED) != 0;
  // The hovered flag may still be set on a disabled control, so it is masked here and the code
  // below can test hover alone.
  const bool hover = control.hovered && !disabled;
  const COLORREF background = control.background;
  const unsigned oneLine = textflag::middle | textflag::ellipsis;

  switch (control.look) {
    case kLookNavEntry: {
      const float R = scalef(12);
      // An entry stands for a whole section, so it stays selected on every page that sectionOf
      // maps to its group.
      const bool selected = control.group == sectionOf(page);
      const COLORREF A = themeColor(control.tone);
      const RECT box = insetRect(rect, 1, 1);
      // Kept beyond the plate itself, because the icon tile of an unselected entry is blended from
      // this same colour.
      COLORREF fill;
      if (selected) {
        fill = tint(A, palette[pal::surface]);
        canvas.fillRoundRect(box, R, fill);
        canvas.strokeRoundRect(box, R, A, scalef(1.5f));
      } else {
        fill = hover ? palette[pal::raised] : palette[pal::surface];
        canvas.fillRoundRect(box, R, fill);
        canvas.strokeRoundRect(box, R, hover ? palette[pal::border] : palette[pal::hairline], 1.0f);
      }
      const COLORREF titleColour = (selected || hover) ? palette[pal::text] : palette[pal::secondaryText];
      const int middle = (rect.top + rect.bottom) / 2;
      if (wideNav) {
        // Wide form: a 32 square tile centred on the row, then the title above the middle line and
        // the badge text below it, both starting 12 after the tile.
        RECT tile{rect.left + scale(11), middle - scale(16), rect.left + scale(11) + scale(32), middle + scale(16)};
        canvas.fillRoundRect(tile, scalef(9), selected ? A : blendColor(fill, A, dark ? 18 : 12));
        canvas.drawIcon(control.icon, insetRect(tile, scale(8), scale(8)),
                        selected ? (dark ? palette[pal::windowBackground] : kWhite) : A, 2.0f);
        COLORREF badgeColour = palette[pal::mutedText];
        const std::wstring badge = navBadgeText(control.group, badgeColour);
        canvas.drawText(control.text, RECT{tile.right + scale(12), middle - scale(19), rect.right - scale(10), middle + scale(1)},
                        selected ? 4 : 3, titleColour, oneLine);
        canvas.drawText(badge, RECT{tile.right + scale(12), middle, rect.right - scale(10), middle + scale(18)}, 1,
                        badgeColour, oneLine);
      } else {
        // Low entries use tighter offsets to save room for the label. If scale(n) gives n and the
        // entry is 48 high, the icon takes 4 to 24 and the label 25 to 46; the normal offsets
        // would leave the label only 32 to 44.
        const bool compact = height(rect) < scale(52);
        const int iconSize = scale(20);
        const int iconTop = rect.top + scale(compact ? 4 : 8);
        const int left = rect.left + (width(rect) - iconSize) / 2;
        canvas.drawIcon(control.icon, RECT{left, iconTop, left + iconSize, iconTop + iconSize}, A, 2.0f);
        canvas.drawText(control.text,
                        RECT{rect.left + scale(2), iconTop + iconSize + scale(compact ? 1 : 4), rect.right - scale(2),
                             rect.bottom - scale(compact ? 2 : 4)},
                        selected ? 2 : 1, titleColour, textflag::centre | textflag::ellipsis);
      }
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    case kLookSegment: {
      const float R = scalef(9);
      // A disabled segment is never drawn as selected, even when its index is the current choice
      // of the group.
      const bool selected = control.index == comboSelection(control.group) && !disabled;
      COLORREF textColour, iconColour;
      if (selected) {
        if (dark) {
          const COLORREF fill = blendColor(background, palette[pal::text], 11);
          canvas.fillRoundRect(rect, R, fill);
          canvas.strokeRoundRect(rect, R, blendColor(fill, palette[pal::text], 8), 1.0f);
        } else {
          // The shadow comes first, because the fill must cover the part of it that lies under the
          // segment. The dark theme uses a lighter fill and outline instead of a shadow.
          canvas.drawShadow(rect, R, 1);
          canvas.fillRoundRect(rect, R, palette[pal::surface]);
          canvas.strokeRoundRect(rect, R, palette[pal::hairline], 1.0f);
        }
        textColour = palette[pal::text];
        iconColour = palette[pal::accent];
      } else {
        if (hover) canvas.fillRoundRect(rect, R, blendColor(background, palette[pal::text], dark ? 6 : 5));
        textColour = iconColour =
            disabled ? blendColor(palette[pal::mutedText], background, 45) : palette[pal::secondaryText];
      }
      drawIconAndText(canvas, rect, control.icon, fitTabLabel(control, width(rect)), iconColour, textColour, 2);
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    case kLookTrainingToggle: {
      // Half the height as radius makes both ends full half circles, whatever height the control
      // has.
      const float R = height(rect) / 2.0f;
      const bool on = config->settings.trainingMode;
      const COLORREF V = palette[pal::violet];
      if (on) {
        const COLORREF fill = tint(V, background);
        canvas.fillRoundRect(rect, R, hover ? blendColor(fill, V, 10) : fill);
        canvas.strokeRoundRect(rect, R, V, 1.2f, 0.6f);
      } else {
        canvas.fillRoundRect(rect, R, hover ? palette[pal::raised] : background);
        canvas.strokeRoundRect(rect, R, hover ? palette[pal::border] : palette[pal::hairline], 1.0f);
      }
      const std::wstring label = trainingToggleLabel(width(rect));
      const int middle = (rect.top + rect.bottom) / 2;
      const int iconSize = scale(16);
      // With a label the icon runs from 14 to 30, which leaves 8 before the text at 38.
      // trainingToggleLabel may return an empty label for the given width, and then the icon is
      // centred alone.
      const int iconLeft = label.empty() ? rect.left + (width(rect) - iconSize) / 2 : rect.left + scale(14);
      canvas.drawIcon(28, RECT{iconLeft, middle - iconSize / 2, iconLeft + iconSize, middle - iconSize / 2 + iconSize},
                      on ? V : palette[pal::mutedText], 2.0f);
      canvas.drawText(label, RECT{rect.left + scale(38), rect.top, rect.right - scale(10), rect.bottom}, 2,
                      on ? V : palette[pal::mutedText], oneLine);
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    case kLookPageTab: {
      const float R = scalef(8);
      // Tabs 1042 to 1046 choose a kind within a page, so they compare their index with
      // autorunKind(). The other tabs compare their group with the current page itself, not with
      // its section as the navigation entries do.
      const bool selected =
          (control.id >= 1042 && control.id <= 1046) ? control.index == autorunKind() : page == control.group;
      // The hover plate ends 5 above the bottom edge, clear of the strip of 3 where the selected
      // tab's underline is drawn.
      if (hover && !selected) {
        canvas.fillRoundRect(RECT{rect.left, rect.top + scale(2), rect.right, rect.bottom - scale(5)}, R,
                             palette[pal::raised]);
      }
      const std::wstring label = underlineTabLabel(control);
      // Selected and unselected tabs use different fonts. The label must be measured in the font
      // it is drawn with, or the group would be off centre or the label cut.
      const int labelFont = selected ? 4 : 3;
      const std::wstring& badge = control.detail;
      const int labelWidth = label.empty() ? 0 : canvas.measureText(label, labelFont);
      const int badgeWidth = badge.empty() ? 0 : scale(14) + canvas.measureText(badge, 2);
      // Each optional part brings its own gap of 8. If scale(n) gives n, a label of 60 and a badge
      // text of 10 give 16 + 68 + (24 + 8) = 116, so in a tab 160 wide the icon starts at 22, the
      // label at 46 and the pill at 114, ending at 138.
      const int group = scale(16) + (label.empty() ? 0 : labelWidth + scale(8)) + (badge.empty() ? 0 : badgeWidth + scale(8));
      int x = rect.left + (width(rect) - group) / 2;
      // Centred in the height above the underline strip, so that the contents do not move when a
      // tab becomes selected.
      const int centre = (rect.top + rect.bottom - scale(3)) / 2;
      canvas.drawIcon(control.icon, RECT{x, centre - scale(8), x + scale(16), centre + scale(8)},
                      selected ? palette[pal::accent] : palette[pal::mutedText], 2.0f);
      x += scale(16) + scale(8);
      if (!label.empty()) {
        canvas.drawText(label, RECT{x, rect.top, x + labelWidth + 2, rect.bottom - scale(3)}, labelFont,
                        selected ? palette[pal::text] : palette[pal::secondaryText], oneLine);
        x += labelWidth + scale(8);
      }
      if (!badge.empty()) {
        RECT pill{x, centre - scale(10), x + badgeWidth, centre + scale(10)};
        canvas.fillRoundRect(pill, scalef(10), selected ? tint(palette[pal::accent], background) : palette[pal::raised]);
        canvas.drawText(badge, pill, 2, selected ? palette[pal::accent] : palette[pal::mutedText],
                        textflag::centre | textflag::middle);
      }
      if (selected) {
        canvas.fillRoundRect(RECT{rect.left + scale(8), rect.bottom - scale(3), rect.right - scale(8), rect.bottom},
                             scalef(1.5f), palette[pal::accent]);
      }
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    case kLookCheckBox: {
      const float R = scalef(9);
      const bool checked = control.checked;
      // Hover takes precedence over the checked tint for the plate. The outline and the box still
      // show the checked state while the pointer is over the control.
      COLORREF fill = background;
      if (hover) {
        fill = blendColor(background, palette[pal::text], dark ? 7 : 5);
      } else if (checked) {
        fill = tint(palette[pal::accent], background);
      }
      const COLORREF outline = checked ? blendColor(background, palette[pal::accent], 55)
                                       : (hover ? palette[pal::border] : palette[pal::hairline]);
      canvas.fillRoundRect(rect, R, fill);
      canvas.strokeRoundRect(rect, R, outline, 1.0f);
      const int middle = (rect.top + rect.bottom) / 2;
      RECT box{rect.left + scale(10), middle - scale(7), rect.left + scale(24), middle + scale(7)};
      if (checked) {
        canvas.fillRoundRect(box, scalef(4), disabled ? palette[pal::mutedText] : palette[pal::accent]);
        canvas.drawIcon(17, insetRect(box, scale(2), scale(2)), kWhite, 2.4f);
      } else {
        canvas.fillRoundRect(box, scalef(4), palette[pal::field]);
        canvas.strokeRoundRect(box, scalef(4), palette[pal::border], 1.4f);
      }
      canvas.drawText(control.text, RECT{box.right + scale(6), rect.top, rect.right - scale(8), rect.bottom}, 2,
                      disabled ? palette[pal::mutedText] : (checked ? palette[pal::text] : palette[pal::secondaryText]),
                      oneLine);
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    case kLookTile:
      // No focus ring is drawn here, unlike in the other cases, so paintTile is given the item
      // state along with the masked hover flag.
      paintTile(canvas, control, rect, state, hover);
      return;
    case kLookChip: {
      const float R = scalef(8);
      const COLORREF F = themeColor(control.tone);
      COLORREF textColour;
      // Tones 8 and 9 colour the whole chip: plate, outline and text. Any other tone keeps a
      // neutral plate and shows its colour in the icon only, except tone 6, whose icon is muted as
      // well.
      if (control.tone == 8 || control.tone == 9) {
        const COLORREF fill = tint(F, background);
        canvas.fillRoundRect(rect, R, hover ? blendColor(fill, F, 12) : fill);
        canvas.strokeRoundRect(rect, R, blendColor(background, F, 50), 1.0f);
        textColour = F;
      } else {
        canvas.fillRoundRect(rect, R, hover ? palette[pal::raised] : palette[pal::surface]);
        canvas.strokeRoundRect(rect, R, hover ? palette[pal::border] : palette[pal::hairline], 1.0f);
        textColour = palette[pal::secondaryText];
      }
      const int middle = (rect.top + rect.bottom) / 2;
      canvas.drawIcon(control.icon, RECT{rect.left + scale(10), middle - scale(7), rect.left + scale(24), middle + scale(7)},
                      control.tone == 6 ? palette[pal::mutedText] : F, 2.0f);
      // chipsCompact is one setting of the view, so all chips change to their short text together
      // and not each by its own width.
      canvas.drawText(chipsCompact ? control.shortText : control.text,
                      RECT{rect.left + scale(30), rect.top, rect.right - scale(8), rect.bottom}, 2, textColour, oneLine);
      drawFocusRing(canvas, rect, state, R);
      return;
    }
    default:
      break;
  }

  // Push buttons, looks 0 to 4.
  const float R = scalef(11);
  COLORREF outline = palette[pal::hairline];
  COLORREF textColour = palette[pal::text];
  COLORREF iconColour = textColour;
  // The two ends of the gradient. Flat looks set both to the same colour, and only top is used
  // when they are filled.
  COLORREF top = 0, bottom = 0;
  bool gradient = false;
  // Cleared only by the danger look without hover, which is then an outline on the bare
  // background.
  bool filled = true;
  switch (control.look) {
    case kLookPrimary:
      top = dark ? RGB(0x7C, 0x5C, 0xF6) : RGB(0x6D, 0x5D, 0xF6);
      bottom = dark ? RGB(0x4F, 0x6D, 0xF5) : RGB(0x4F, 0x46, 0xE5);
      gradient = !disabled;
      textColour = iconColour = kWhite;
      break;
    case kLookPositive:
      top = dark ? RGB(0x34, 0xD3, 0x99) : RGB(0x05, 0x96, 0x69);
      bottom = dark ? RGB(0x22, 0xD3, 0xEE) : RGB(0x0D, 0x94, 0x88);
      gradient = !disabled;
      textColour = iconColour = dark ? RGB(0x03, 0x1A, 0x14) : kWhite;
      break;
    case kLookDanger:
      filled = hover;
      top = bottom = hover ? tint(palette[pal::danger], background) : background;
      outline = blendColor(background, palette[pal::danger], hover ? 80 : 45);
      textColour = iconColour = palette[pal::danger];
      break;
    case kLookQuiet:
      top = bottom = hover ? blendColor(background, palette[pal::text], dark ? 8 : 6) : background;
      outline = top;
      textColour = hover ? palette[pal::text] : palette[pal::secondaryText];
      iconColour = hover ? palette[pal::accent] : palette[pal::secondaryText];
      break;
    default: {
      // Takes whichever of the two plate colours the background does not have, so that the button
      // stands out both on a card and on the window.
      const COLORREF base = background == palette[pal::surface] ? palette[pal::raised] : palette[pal::surface];
      top = bottom = hover ? blendColor(palette[pal::raised], palette[pal::text], dark ? 7 : 5) : base;
      outline = hover ? palette[pal::border] : palette[pal::hairline];
      iconColour = control.tone == 0 ? palette[pal::secondaryText] : themeColor(control.tone);
      break;
    }
  }
  // Disabled.
  if (disabled) {
    if (control.look != kLookPrimary && control.look != kLookPositive && control.look != kLookDanger &&
        control.look != kLookQuiet) {
      top = bottom = background == palette[pal::surface] ? palette[pal::raised] : palette[pal::surface];
      outline = palette[pal::hairline];
    }
    gradient = false;
    textColour = iconColour = palette[pal::mutedText];
    if (control.look == kLookPrimary || control.look == kLookPositive) outline = palette[pal::hairline];
  }
  // Pressed is tested before hover, since a button is usually hovered while it is pressed and
  // should get darker, not lighter. Only gradient looks are lightened on hover here; the flat ones
  // have already picked their hover colour above.
  if (pressed && !disabled) {
    top = blendColor(top, kBlack, 12);
    bottom = blendColor(bottom, kBlack, 12);
  } else if (hover && gradient) {
    top = blendColor(top, kWhite, 10);
    bottom = blendColor(bottom, kWhite, 10);
  }
  if (gradient) {
    // Leaving out the shadow while the button is held down makes it look pushed in.
    if (!pressed) canvas.drawShadow(rect, R, 2);
    canvas.fillRoundRectGradient(rect, R, top, bottom, true);
  } else {
    if (filled) canvas.fillRoundRect(rect, R, top);
    // The quiet look sets its outline equal to top, so it gets no stroke unless pressing has
    // changed top since. An unfilled button needs the stroke in any case, or it would have no
    // visible edge.
    if (outline != top || !filled) canvas.strokeRoundRect(rect, R, outline, 1.0f);
  }
  // The icon standing alone is drawn at 18 instead of the 16 that drawIconAndText uses beside a
  // label.
  if (isIconOnly(control, width(rect))) {
    const int size = scale(18);
    const int left = rect.left + (width(rect) - size) / 2;
    const int topEdge = rect.top + (height(rect) - size) / 2;
    canvas.drawIcon(control.icon, RECT{left, topEdge, left + size, topEdge + size}, iconColour, 2.0f);
  } else {
    drawIconAndText(canvas, rect, control.icon, control.text, iconColour, textColour, 4);
  }
  drawFocusRing(canvas, rect, state, R);
}

// Has two forms: during update phases 2 to 4 a tinted pill with an icon and text, otherwise plain
// muted text aligned right that gets a plate and the accent colour on hover.
void View::Impl::drawVersionButton(Canvas& canvas, const Control& control, const RECT& rect, UINT state) {
  const bool disabled = (state & ODS_DISABLED) != 0;
  const bool hover = control.hovered && !disabled;
  const std::wstring text = versionButtonText();
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  if (updatePhase >= 2 && updatePhase <= 4) {
    const COLORREF fill = tint(palette[pal::accent], palette[pal::surface]);
    canvas.fillRoundRect(rect, height(rect) / 2.0f, hover ? blendColor(fill, palette[pal::accent], 12) : fill);
    const int middle = (rect.top + rect.bottom) / 2;
    canvas.drawIcon(updatePhase == 2 ? 58 : 29,
                    RECT{rect.left + scale(12), middle - scale(7), rect.left + scale(26), middle + scale(7)},
                    palette[pal::accent], 2.1f);
    canvas.drawText(text, RECT{rect.left + scale(32), rect.top, rect.right - scale(8), rect.bottom}, 2,
                    palette[pal::accent], oneLine);
  } else {
    if (hover) canvas.fillRoundRect(rect, scalef(9), palette[pal::raised]);
    canvas.drawText(text, RECT{rect.left + scale(6), rect.top, rect.right - scale(9), rect.bottom}, 1,
                    hover ? palette[pal::accent] : palette[pal::mutedText], textflag::right | oneLine);
  }
  drawFocusRing(canvas, rect, state, scalef(9));
}

// Works out where title and description go, in coordinates of the given row. drawSwitchRow draws
// into these rectangles, and switchRowHeight and switchRowsReadWell measure with the same columns,
// so a change to the offsets has to be made in all of them.
View::Impl::SwitchRowText View::Impl::switchRowText(const Control& control, const RECT& rect) {
  Canvas& canvas = Canvas::instance();
  // The left column is a margin of 10, the icon tile of 34 and a gap of 12. On the right, 54 is
  // where the switch track starts and 12 is the gap before it.
  const int left = rect.left + scale(10 + 34 + 12);
  const int right = rect.right - scale(54 + 12);
  // At least 1, so that a row narrower than its fixed columns never measures text in a zero or
  // negative width.
  const int room = std::max(1, right - left);
  const int titleHeight = canvas.textHeight(control.text, 4, room);
  const int detailHeight = canvas.textHeight(control.detail, 1, room);
  // Title and description as one block in the middle of the row, as far as the row leaves room.
  const int block = titleHeight + scale(2) + detailHeight;
  // If scale(n) gives n, a title of 20 and a description of 16 make a block of 38. In a row 60
  // high it starts at 11, with the description at 33 to 49. In a row 30 high the centre would be
  // at -4, so it starts at 2 and the description is cut to 24 to 30.
  const int top = std::max<int>(rect.top + scale(2), (rect.top + rect.bottom - block) / 2);
  const RECT title{left, top, right, top + titleHeight};
  return {title, RECT{left, title.bottom + scale(2), right, std::min<int>(rect.bottom, title.bottom + scale(2) + detailHeight)}};
}

// Height the row needs once both texts are wrapped to this width. The extra 16 leaves 8 above and
// below the centred block, and short texts still get 52. A title of 40 and a description of 32
// give 74 + 16 = 90.
int View::Impl::switchRowHeight(const Control& control, int rowWidth) {
  Canvas& canvas = Canvas::instance();
  const int room = std::max(1, rowWidth - scale(10 + 34 + 12 + 54 + 12));
  const int block = canvas.textHeight(control.text, 4, room) + scale(2) + canvas.textHeight(control.detail, 1, room);
  return std::max(scale(52), block + scale(16));
}

// Tells whether title and description of each listed row take at most two lines at this width,
// stopping at the first that does not. Ids without a control are skipped, so a list with none
// found gives true.
bool View::Impl::switchRowsReadWell(std::initializer_list<int> ids, int rowWidth) {
  Canvas& canvas = Canvas::instance();
  const int room = std::max(1, rowWidth - scale(10 + 34 + 12 + 54 + 12));
  // The height of a short sample serves as one line, so the limit follows the font and the dpi.
  // With a line of 20 the limit is 40, and a title of three lines, 60 high, fails.
  const int titleLines = 2 * canvas.textHeight(L"Ag", 4, room);
  const int detailLines = 2 * canvas.textHeight(L"Ag", 1, room);
  for (int id : ids) {
    const Control* row = findControl(id);
    if (!row) continue;
    if (canvas.textHeight(row->text, 4, room) > titleLines || canvas.textHeight(row->detail, 1, room) > detailLines) {
      return false;
    }
  }
  return true;
}

// Measures the row, places it and returns the height used, so that the caller can move on to the
// next row. An id without a control still counts as 52 high.
int View::Impl::placeSwitchRow(int id, int x, int y, int rowWidth) {
  Control* row = findControl(id);
  const int height = row ? switchRowHeight(*row, rowWidth) : scale(52);
  placeControl(id, x, y, rowWidth, height);
  // onDrawItem clears the row with this colour, and drawSwitchRow tints the icon tile against the
  // same surface colour, so the two have to agree.
  if (row) row->background = palette[pal::surface];
  return height;
}

// Paints the row from back to front: hover plate, icon tile, track, texts and finally the knob.
// Without hover there is no plate, and the background filled by onDrawItem shows.
void View::Impl::drawSwitchRow(Canvas& canvas, const Control& control, const RECT& rect, UINT state) {
  const bool disabled = (state & ODS_DISABLED) != 0;
  const bool hover = control.hovered && !disabled;
  const float R = scalef(12);
  const COLORREF C = disabled ? palette[pal::mutedText] : themeColor(control.tone);
  if (hover) canvas.fillRoundRect(rect, R, palette[pal::raised]);
  const int middle = (rect.top + rect.bottom) / 2;
  RECT tile{rect.left + scale(10), middle - scale(17), rect.left + scale(10) + scale(34), middle + scale(17)};
  canvas.fillRoundRect(tile, scalef(10), disabled ? palette[pal::raised] : tint(C, palette[pal::surface]));
  // A quarter taken off each side leaves the icon about half the tile: 34 / 4 is 8, so the icon is
  // 18 wide.
  const int quarter = width(tile) / 4;
  canvas.drawIcon(control.icon, insetRect(tile, quarter, quarter), C, 2.1f);
  // The track is 42 by 24 and ends 12 from the right edge. Its left edge at 54 is the one
  // switchRowText keeps clear of.
  RECT track{rect.right - scale(54), middle - scale(12), rect.right - scale(12), middle + scale(12)};
  const bool on = control.checked;
  if (on && !disabled) {
    canvas.fillRoundRectGradient(track, scalef(12), palette[pal::accent], palette[pal::accentSky], true);
  } else {
    canvas.fillRoundRect(track, scalef(12), disabled ? palette[pal::raised] : palette[pal::border]);
  }
  const SwitchRowText text = switchRowText(control, rect);
  canvas.drawText(control.text, text.title, 4, disabled ? palette[pal::mutedText] : palette[pal::text],
                  textflag::wrap);
  // The description gets the ellipsis because its rectangle is the one that switchRowText cuts at
  // the bottom of a low row.
  canvas.drawText(control.detail, text.detail, 1, palette[pal::mutedText], textflag::wrap | textflag::ellipsis);
  // The knob's centre lies 12 in from the end of the track, the same as the radius of the track's
  // ends. With its own radius of 9, that leaves an even rim of 3 around it.
  const float knobX = static_cast<float>(on ? track.right - scale(12) : track.left + scale(12));
  const float knobY = static_cast<float>(middle);
  // A faint black disc one unit lower is drawn first and serves as the knob's shadow; the white
  // disc then covers all but its lower edge.
  canvas.fillCircle(knobX, knobY + scalef(1), scalef(9), kBlack, 0.18f);
  canvas.fillCircle(knobX, knobY, scalef(9), kWhite);
  drawFocusRing(canvas, rect, state, R);
}

}  // namespace corvantis
