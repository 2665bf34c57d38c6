/*
 * Draws shapes, icons and text into a device context, with Direct2D where it can be set up and
 * with GDI otherwise. A painting pass runs from Canvas::begin to Canvas::end; begin picks the
 * engine for the whole pass, and the drawing methods follow that choice. CanvasResources keeps
 * what is costly to make: factories, the render target, brushes by colour, fonts by DPI and icon
 * outlines by number. Brushes belong to the render target and are dropped with it, while the rest
 * outlives a lost target. Text measuring works outside a pass too and prefers the same engine as
 * drawing, so that layout and painting agree.
 */
#include "ui/frame/canvas.h"

#include <algorithm>
#include <cmath>

#include "ui/frame/icons.h"
#include "ui/frame/long_words.h"

namespace corvantis {

namespace {

constexpr float kPi = 3.1415927f;

// Wrapped text breaks between words, and inside a word (a long file name) only where the word alone
// is wider than the line: the text stays whole inside its rectangle instead of running past it.
constexpr UINT kWrapLines = DT_WORDBREAK | DT_EDITCONTROL;

// DirectWrite's emergency break does that; where it is missing and the text runs wider than its
// line, the words wider than the line are broken beforehand. Returns the text to lay out.
std::wstring wrapBreakingLongWords(IDWriteFactory* factory, IDWriteTextFormat* format, const std::wstring& text,
                                   float width) {
  // The format comes from the shared cache, so the wrapping and trimming set here stay on it after
  // the return. A caller that wants an ellipsis must set its trimming after this call.
  if (FAILED(format->SetWordWrapping(DWRITE_WORD_WRAPPING_EMERGENCY_BREAK))) {
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
  }
  if (!factory) return text;
  // Measured untrimmed: an earlier drawing's ellipsis would hide the overflow.
  const DWRITE_TRIMMING none{DWRITE_TRIMMING_GRANULARITY_NONE, 0, 0};
  format->SetTrimming(&none, nullptr);
  auto widthOf = [&](std::wstring_view piece, float lineWidth) {
    ComPtr<IDWriteTextLayout> layout;
    DWRITE_TEXT_METRICS metrics{};
    if (FAILED(factory->CreateTextLayout(piece.data(), static_cast<UINT32>(piece.size()), format, lineWidth,
                                         100000.0f, layout.put())) ||
        FAILED(layout->GetMetrics(&metrics))) {
      // A failed measurement counts as width 0, so the text is taken to fit and is returned
      // unchanged.
      return 0.0f;
    }
    return metrics.width;
  };
  // Half a pixel of tolerance absorbs rounding: 200.4 still fits a line of 200. Where the
  // emergency break works the layout stays within the line, and the function normally ends here.
  if (widthOf(text, width) <= width + 0.5f) return text;
  // Pieces are measured on a line of 100000, so that wrapping cannot hide how wide a word really
  // is.
  return breakLongWords(text, width, [&](std::wstring_view piece) { return widthOf(piece, 100000.0f); });
}

// COLORREF keeps red in its lowest byte, the reverse of the usual notation: 0x38BDF8 becomes
// 0x00F8BD38.
constexpr COLORREF hex(std::uint32_t rrggbb) {
  return RGB((rrggbb >> 16) & 0xFF, (rrggbb >> 8) & 0xFF, rrggbb & 0xFF);
}

// The position in the array is the palette index, so both tables must keep the same order. An
// entry left out would compile and show as black, because the rest of the array is filled with
// zeros.
constexpr std::array<std::uint32_t, pal::count> kDarkColours = {
    0x0A0E18, 0x0D121F, 0x121828, 0x1B2237, 0x0D121F, 0x222B43, 0x34405F, 0xEAEEF8,
    0xA8B2CA, 0x7C88A2, 0x8B7CFF, 0x38BDF8, 0xFFFFFF, 0x34D399, 0xFBBF24, 0xF87171,
    0x60A5FA, 0xA78BFA, 0x22D3EE, 0xF472B6, 0xFBBF24, 0x2DD4BF, 0x94A3B8};
constexpr std::array<std::uint32_t, pal::count> kLightColours = {
    0xF3F5FA, 0xF6F8FC, 0xFFFFFF, 0xF1F4FA, 0xF8FAFD, 0xE1E6F0, 0xC8D0DE, 0x0F172A,
    0x475569, 0x647082, 0x6D5DF6, 0x0EA5E9, 0xFFFFFF, 0x059669, 0xB45309, 0xDC2626,
    0x2563EB, 0x7C3AED, 0x0891B2, 0xDB2777, 0xD97706, 0x0D9488, 0x64748B};

// The first two names are tried in the DirectWrite font collection; gdiFace is used when GDI
// draws. FontChoice::family is the row number in kFamilies.
struct FamilyRow {
  const wchar_t* preferred;
  const wchar_t* fallback;
  const wchar_t* gdiFace;
};
constexpr FamilyRow kFamilies[3] = {
    {L"Segoe UI Variable Text", L"Segoe UI", L"Segoe UI"},
    {L"Segoe UI Variable Display", L"Segoe UI", L"Segoe UI"},
    {L"Cascadia Mono", L"Consolas", L"Consolas"},
};

// Inverted rectangles count as empty too, so a layout with no room left draws nothing.
bool emptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

D2D1_COLOR_F colourF(COLORREF colour, float alpha) {
  return {GetRValue(colour) / 255.0f, GetGValue(colour) / 255.0f, GetBValue(colour) / 255.0f, alpha};
}

D2D1_RECT_F rectF(const RECT& r) {
  return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
          static_cast<float>(r.bottom)};
}

D2D1_ROUNDED_RECT roundedF(const D2D1_RECT_F& r, float radius) { return {r, radius, radius}; }

D2D1_MATRIX_3X2_F translation(float x, float y) { return {1, 0, 0, 1, x, y}; }

D2D1_BRUSH_PROPERTIES plainBrush() { return {1.0f, {1, 0, 0, 1, 0, 0}}; }

// GDI has no opacity: a colour drawn at less than full opacity is mixed into the background.
COLORREF gdiColour(COLORREF background, COLORREF colour, float opacity) {
  // The mask clears the high byte, which GDI would otherwise read as a palette marker. Below full
  // opacity the percentage is cut to a whole number: 0.5 gives 50, while 0.028 gives 2. The result
  // looks right only if `background` is the colour that really lies beneath.
  if (opacity >= 1.0f) return colour & 0xFFFFFF;
  return blendColor(background, colour, static_cast<int>(opacity * 100.0f));
}

COLORREF meanColour(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) >> 1, (GetGValue(a) + GetGValue(b)) >> 1,
             (GetBValue(a) + GetBValue(b)) >> 1);
}

// One GDI RoundRect with the given pen and brush.
void gdiRoundRect(HDC dc, const RECT& r, float radius, HPEN pen, HBRUSH brush) {
  SelectedObject penSel(dc, pen);
  SelectedObject brushSel(dc, brush);
  // RoundRect wants the diameters of the corner ellipse, hence twice the radius. The radius is cut
  // to whole pixels first, so 8.5 gives 16.
  const int ellipse = 2 * static_cast<int>(radius);
  RoundRect(dc, r.left, r.top, r.right, r.bottom, ellipse, ellipse);
}

// A geometric pen lets the round ends and joins be asked for, which matches the round stroke style
// used with Direct2D. Widths below 1 are raised to 1.
GdiPen geometricPen(COLORREF colour, int width) {
  LOGBRUSH brush{BS_SOLID, colour & 0xFFFFFF, 0};
  return GdiPen(ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                             static_cast<DWORD>(std::max(1, width)), &brush, 0, nullptr));
}

// The drop mark after a dropdown's label. GDI draws it in the label's font only, which may lack it
// (a box then shows in its place); DirectWrite falls back to a font that has it.
constexpr wchar_t kDropArrow = L'\u25BE';

// Measures with whatever font is selected in the DC, so the label's font must be selected first.
int gdiTextWidth(HDC dc, const std::wstring& text) {
  SIZE size{};
  if (!text.empty()) GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// One line holding the drop mark, with GDI: the texts before and after it, and the mark as a small
// down-pointing triangle in the room the font gives the character, where a font's own mark stands
// (below the middle of the lower-case letters). `format` is the line's DrawText format.
void drawGdiLineWithArrow(HDC dc, const std::wstring& text, std::size_t mark, const RECT& rect, UINT format,
                          COLORREF colour) {
  // `mark` must be the index of a drop mark in the text. A second mark would stay in `tail` and be
  // drawn as an ordinary character.
  const std::wstring head = text.substr(0, mark);
  const std::wstring tail = text.substr(mark + 1);
  const int headWidth = gdiTextWidth(dc, head);
  const int arrowWidth = gdiTextWidth(dc, std::wstring(1, kDropArrow));
  const int tailWidth = gdiTextWidth(dc, tail);
  const int room = rect.right - rect.left;
  const int total = headWidth + arrowWidth + tailWidth;
  int x = rect.left;
  // Centring and right alignment apply while there is room to spare. A line that is too long
  // starts at the left edge, so x cannot move left of the rectangle.
  if (total < room) {
    if (format & DT_CENTER) x += (room - total) / 2;
    if (format & DT_RIGHT) x += room - total;
  }
  // Each piece from its left; the label gives up its end (to an ellipsis) before the mark does.
  const UINT piece = format & ~static_cast<UINT>(DT_CENTER | DT_RIGHT);
  // With room 80, a label of 90, a mark of 10 and no tail, the label gets 70 and is shortened, and
  // the mark keeps its 10.
  const int headRoom = std::min(headWidth, std::max(0, room - arrowWidth - tailWidth));
  if (headRoom > 0) {
    RECT r{x, rect.top, x + headRoom, rect.bottom};
    DrawTextW(dc, head.c_str(), static_cast<int>(head.size()), &r, piece);
  }
  x += headRoom;
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  // The triangle is not text, so DrawText cannot place it. The top of the line is worked out here
  // the way DrawText would place a single line for the same vertical flags.
  int lineTop = rect.top;
  if (format & DT_VCENTER) {
    lineTop = rect.top + (rect.bottom - rect.top - metrics.tmHeight) / 2;
  } else if (format & DT_BOTTOM) {
    lineTop = rect.bottom - metrics.tmHeight;
  }
  const int em = std::max(1, static_cast<int>(metrics.tmHeight - metrics.tmInternalLeading));
  // About half an em wide and a third of one deep, as the fonts that have the mark draw it.
  const int half = std::clamp(em * 26 / 100, 2, std::max(2, arrowWidth * 3 / 5));
  const int depth = std::max(2, half * 7 / 5);
  const int centre = x + arrowWidth / 2;
  // lineTop plus the ascent is the baseline, and the mark is centred three tenths of an em above
  // it. With an em of 12 and a depth of 4 it runs from 5 to 1 pixels above the baseline.
  const int top = lineTop + metrics.tmAscent - em * 3 / 10 - depth / 2;
  // The mark is drawn whole or left out. Its width is still added to x afterwards, so the tail
  // keeps its place either way.
  if (x + arrowWidth <= rect.right && top >= rect.top && top + depth <= rect.bottom) {
    GdiPen pen(CreatePen(PS_SOLID, 1, colour & 0xFFFFFF));
    GdiBrush brush(CreateSolidBrush(colour & 0xFFFFFF));
    SelectedObject penSel(dc, pen.get());
    SelectedObject brushSel(dc, brush.get());
    const POINT corners[3] = {{centre - half, top}, {centre + half, top}, {centre, top + depth}};
    Polygon(dc, corners, 3);
  }
  x += arrowWidth;
  if (!tail.empty() && x < rect.right) {
    RECT r{x, rect.top, rect.right, rect.bottom};
    DrawTextW(dc, tail.c_str(), static_cast<int>(tail.size()), &r, piece);
  }
}

ComPtr<ID2D1GradientStopCollection> stopCollection(ID2D1RenderTarget* target, const D2D1_GRADIENT_STOP* stops,
                                                   UINT32 count) {
  // A failure leaves the pointer empty, so callers must test it before making a gradient brush.
  ComPtr<ID2D1GradientStopCollection> collection;
  target->CreateGradientStopCollection(stops, count, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, collection.put());
  return collection;
}

std::wstring firstFamilyName(IDWriteFontCollection* collection) {
  if (!collection || collection->GetFontFamilyCount() == 0) return {};
  ComPtr<IDWriteFontFamily> family;
  if (FAILED(collection->GetFontFamily(0, family.put()))) return {};
  ComPtr<IDWriteLocalizedStrings> names;
  if (FAILED(family->GetFamilyNames(names.put())) || names->GetCount() == 0) return {};
  UINT32 length = 0;
  if (FAILED(names->GetStringLength(0, &length))) return {};
  // GetStringLength does not count the terminating null, but GetString needs room for it. The
  // string is made one longer and cut back afterwards.
  std::wstring name(length + 1, L'\0');
  if (FAILED(names->GetString(0, name.data(), length + 1))) return {};
  name.resize(length);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Palette, blend, fonts

Palette::Palette(bool darkSet) : dark(darkSet ? 1 : 0) {
  const auto& source = darkSet ? kDarkColours : kLightColours;
  for (int i = 0; i < pal::count; ++i) colors[i] = hex(source[i]);
}

// An index out of range gives entry 0 instead of reading past the array.
COLORREF Palette::operator[](int index) const {
  return (index >= 0 && index < pal::count) ? colors[index] : colors[0];
}

// `percent` is the share of `colour`: 25 percent of 200 over 100 gives (200 * 25 + 100 * 75) / 100
// = 125 for a channel. 0 returns the background, 100 the colour, and values outside that range are
// clamped.
COLORREF blendColor(COLORREF background, COLORREF colour, int percent) {
  const int p = std::clamp(percent, 0, 100);
  auto channel = [p](int c, int b) { return (c * p + b * (100 - p)) / 100; };
  return RGB(channel(GetRValue(colour), GetRValue(background)), channel(GetGValue(colour), GetGValue(background)),
             channel(GetBValue(colour), GetBValue(background)));
}

FontChoice fontChoice(int index) {
  // The columns are points, weight and the row in kFamilies. Entry 3 equals the fallback below,
  // and textFormat and gdiFont also turn a bad index into 3, so the three agree.
  static constexpr FontChoice kTable[kFontCount] = {
      {8.0f, 600, 0},  {8.5f, 400, 0},  {8.5f, 600, 0},  {9.5f, 400, 0}, {9.5f, 600, 0},
      {10.5f, 600, 0}, {12.0f, 600, 1}, {15.0f, 600, 1}, {16.0f, 700, 1}, {21.0f, 700, 1},
      {18.0f, 600, 1}, {9.0f, 400, 2},  {8.5f, 400, 2}};
  if (index < 0 || index >= kFontCount) return {9.5f, 400, 0};
  return kTable[index];
}

HBITMAP createDibSection(HDC dc, int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows run from the top down, so the first pixel in `bits` is the
  // top left one. The caller owns the bitmap, and `bits` is valid only as long as the bitmap
  // lives.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

WindowRegionClip::WindowRegionClip(HWND window, HDC dc) : dc_(dc) {
  // GetWindowRgn copies into a region that must already exist, hence the empty one made first. For
  // a window without a region it returns ERROR, and the DC is left as it was.
  GdiRegion region(CreateRectRgn(0, 0, 0, 0));
  if (!region || GetWindowRgn(window, region.get()) == ERROR) return;
  saved_ = SaveDC(dc);
  // The region is in window coordinates; a control has no frame, so they are its DC's too.
  if (saved_ != 0) ExtSelectClipRgn(dc, region.get(), RGN_AND);
}

WindowRegionClip::~WindowRegionClip() {
  if (saved_ != 0) RestoreDC(dc_, saved_);
}

// Tries the listed names in order, then the collection's first family, then the last listed name
// even though it was not found. With no collection at all, {"Segoe UI Variable Text", "Segoe UI"}
// therefore ends in "Segoe UI".
std::wstring chooseFontFamily(const std::vector<std::wstring>& listed,
                              const std::function<bool(const std::wstring&)>& collectionHas,
                              const std::wstring& collectionFirst) {
  for (const auto& name : listed) {
    if (collectionHas(name)) return name;
  }
  if (!collectionFirst.empty()) return collectionFirst;
  return listed.empty() ? std::wstring() : listed.back();
}

// ---------------------------------------------------------------------------------------------
// Resources

CanvasResources::~CanvasResources() {
  releaseDevice();
  releaseFonts();
  for (auto& geometry : strokeGeometry) geometry.reset();
  for (auto& geometry : fillGeometry) geometry.reset();
  roundStroke.reset();
  writeFactory.reset();
  d2dFactory.reset();
}

// Both outcomes are remembered: an existing target returns at once, and a failure sets
// direct2DFailed so that later calls go straight to GDI. After releaseDevice only the target is
// missing, and the factories made earlier are used again.
bool CanvasResources::ensureDirect2D() {
  if (target) return true;
  if (direct2DFailed) return false;
  // Present with any value, also empty (the size asked for then counts the terminator).
  if (GetEnvironmentVariableW(L"CORVANTIS_NO_D2D", nullptr, 0) != 0) {
    direct2DFailed = true;
    return false;
  }
  if (!d2dFactory) {
    D2D1_FACTORY_OPTIONS options{D2D1_DEBUG_LEVEL_NONE};
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), &options,
                                 reinterpret_cast<void**>(d2dFactory.put())))) {
      d2dFactory.reset();
      direct2DFailed = true;
      return false;
    }
  }
  if (!writeFactory) {
    if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(writeFactory.put())))) {
      writeFactory.reset();
      direct2DFailed = true;
      return false;
    }
  }
  if (!roundStroke) {
    D2D1_STROKE_STYLE_PROPERTIES props{D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND,
                                       D2D1_LINE_JOIN_ROUND, 10.0f, D2D1_DASH_STYLE_SOLID, 0.0f};
    // A missing stroke style does not count as a failure. Lines are then drawn with a null style,
    // which gives Direct2D's default flat ends.
    if (FAILED(d2dFactory->CreateStrokeStyle(&props, nullptr, 0, roundStroke.put()))) roundStroke.reset();
  }
  // At 96 DPI one Direct2D unit is one pixel. Callers pass coordinates already scaled to the
  // screen, so another DPI here would scale them twice.
  D2D1_RENDER_TARGET_PROPERTIES props{D2D1_RENDER_TARGET_TYPE_SOFTWARE,
                                      {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE},
                                      96.0f,
                                      96.0f,
                                      D2D1_RENDER_TARGET_USAGE_NONE,
                                      D2D1_FEATURE_LEVEL_DEFAULT};
  if (FAILED(d2dFactory->CreateDCRenderTarget(&props, target.put()))) {
    target.reset();
    direct2DFailed = true;
    return false;
  }
  return true;
}

const std::wstring& CanvasResources::familyName(int family) {
  family = std::clamp(family, 0, 2);
  std::wstring& name = familyNames[family];
  // The chosen name is cached for good. It must therefore not be asked for before the write
  // factory exists, as the fallback would stay; textFormat checks the factory first.
  if (!name.empty()) return name;
  const FamilyRow& row = kFamilies[family];
  ComPtr<IDWriteFontCollection> collection;
  if (writeFactory) writeFactory->GetSystemFontCollection(collection.put(), FALSE);
  auto has = [&](const std::wstring& candidate) {
    if (!collection) return false;
    UINT32 index = 0;
    BOOL exists = FALSE;
    return SUCCEEDED(collection->FindFamilyName(candidate.c_str(), &index, &exists)) && exists;
  };
  name = chooseFontFamily({row.preferred, row.fallback}, has, firstFamilyName(collection.get()));
  return name;
}

// Returns a format owned by the cache and shared by everything drawn in that font and DPI. Its
// alignment, wrapping and trimming are whatever the last user left, so a caller must set those it
// relies on. The pointer is valid until releaseFonts.
IDWriteTextFormat* CanvasResources::textFormat(int fontIndex, int dpi) {
  if (fontIndex < 0 || fontIndex >= kFontCount) fontIndex = 3;
  FontSet& set = fonts[dpi];
  auto& slot = set.formats[fontIndex];
  if (slot) return slot.get();
  if (!writeFactory) return nullptr;
  const FontChoice design = fontChoice(fontIndex);
  const std::wstring& family = familyName(design.family);
  // Points to pixels: 9.5 points are 12.67 pixels at 96 DPI and 19 at 144.
  const float size = static_cast<float>(dpi) * design.points / 72.0f;
  if (FAILED(writeFactory->CreateTextFormat(family.c_str(), nullptr, static_cast<DWRITE_FONT_WEIGHT>(design.weight),
                                            DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, size, L"",
                                            slot.put()))) {
    slot.reset();
    return nullptr;
  }
  return slot.get();
}

IDWriteInlineObject* CanvasResources::ellipsisSign(int fontIndex, int dpi) {
  if (fontIndex < 0 || fontIndex >= kFontCount) fontIndex = 3;
  IDWriteTextFormat* format = textFormat(fontIndex, dpi);
  if (!format) return nullptr;
  // The sign is made from the text format, so it matches the font of the text it ends. On failure
  // the result is null, and the text is then cut without a sign.
  auto& slot = fonts[dpi].ellipses[fontIndex];
  if (!slot && FAILED(writeFactory->CreateEllipsisTrimmingSign(format, slot.put()))) slot.reset();
  return slot.get();
}

// Brushes are cached by colour and opacity and belong to the map, so the pointer must not be kept
// beyond releaseDevice. Without a target the result is null, and the drawing methods then skip the
// shape.
ID2D1SolidColorBrush* CanvasResources::brush(COLORREF colour, float opacity) {
  if (!target) return nullptr;
  const long alpha = std::lround(std::clamp(opacity, 0.0f, 1.0f) * 255.0f);
  // The colour takes the low 24 bits and the opacity, in 255ths, starts at bit 32. An opacity of
  // 0.5 rounds to 128, and the brush is made from that rounded value, so equal keys mean equal
  // brushes.
  const std::uint64_t key = (colour & 0xFFFFFF) | (static_cast<std::uint64_t>(alpha) << 32);
  auto found = brushes.find(key);
  if (found != brushes.end()) return found->second.get();
  ComPtr<ID2D1SolidColorBrush> made;
  const D2D1_COLOR_F value = colourF(colour, alpha / 255.0f);
  if (FAILED(target->CreateSolidColorBrush(&value, nullptr, made.put()))) return nullptr;
  // The raw pointer is taken before the move, which leaves `made` empty.
  ID2D1SolidColorBrush* raw = made.get();
  brushes.emplace(key, std::move(made));
  return raw;
}

// Builds the outline once per icon and kind, in the icon's own units, so one geometry serves all
// sizes; drawIcon scales it. Numbers outside 0 to 75 use icon 75. Null also means that the icon
// has no figures of this kind, which is no error.
ID2D1PathGeometry* CanvasResources::iconGeometry(int id, bool fill) {
  if (id < 0 || id > 75) id = 75;
  auto& slot = fill ? fillGeometry[id] : strokeGeometry[id];
  if (slot) return slot.get();
  const IconPaths& paths = iconFigures(id);
  // Strokes keep only real corners: Direct2D under Wine outlines a join of no turn as a spike.
  const std::vector<IconFigure> figures = fill ? paths.fillFigures : cornerFigures(paths.strokeFigures);
  if (figures.empty() || !d2dFactory) return nullptr;
  ComPtr<ID2D1PathGeometry> geometry;
  if (FAILED(d2dFactory->CreatePathGeometry(geometry.put()))) return nullptr;
  ComPtr<ID2D1GeometrySink> sink;
  if (FAILED(geometry->Open(sink.put()))) return nullptr;
  for (const IconFigure& figure : figures) {
    if (figure.points.empty()) continue;
    const auto& first = figure.points.front();
    sink->BeginFigure({first.x, first.y}, fill ? D2D1_FIGURE_BEGIN_FILLED : D2D1_FIGURE_BEGIN_HOLLOW);
    for (std::size_t i = 1; i < figure.points.size(); ++i) sink->AddLine({figure.points[i].x, figure.points[i].y});
    // A figure of one point has no length to stroke. A line of 0.01 units lets the round caps draw
    // it as a dot.
    if (figure.points.size() == 1) sink->AddLine({first.x + 0.01f, first.y});
    sink->EndFigure((figure.closed || fill) ? D2D1_FIGURE_END_CLOSED : D2D1_FIGURE_END_OPEN);
  }
  if (FAILED(sink->Close())) return nullptr;
  // The geometry is cached only after Close has succeeded, so a half-built outline is not kept and
  // the next call tries again.
  slot = std::move(geometry);
  return slot.get();
}

// Brushes can be used only with the target that made them, so the two go together. Factories, text
// formats and icon outlines do not depend on the target and stay.
void CanvasResources::releaseDevice() {
  brushes.clear();
  target.reset();
}

// Drops the text formats, ellipsis signs and GDI fonts of every DPI. Pointers and handles obtained
// from textFormat, ellipsisSign or gdiFont are invalid afterwards.
void CanvasResources::releaseFonts() { fonts.clear(); }

// ---------------------------------------------------------------------------------------------
// Canvas

Canvas& Canvas::instance() {
  static Canvas canvas;
  return canvas;
}

CanvasResources& Canvas::resources() {
  if (!resources_) resources_ = std::make_unique<CanvasResources>();
  return *resources_;
}

void Canvas::setDpi(int dpi) {
  // Zero or a negative DPI is ignored and the previous value stays, since font sizes are computed
  // from it.
  if (dpi > 0) dpi_ = dpi;
}

// `area` is in the caller's coordinates, and `origin` is the point there that falls on the DC's
// (0, 0). Returns true for Direct2D and false for GDI; false is no failure, and the pass must be
// closed with end either way.
bool Canvas::begin(HDC dc, const RECT& area, POINT origin) {
  dc_ = dc;
  origin_ = origin;
  direct2D_ = false;
  CanvasResources& res = resources();
  if (!emptyRect(area) && res.ensureDirect2D()) {
    // For an area from (100, 50) to (300, 150) and origin (100, 50), the bound part of the DC is
    // (0, 0) to (200, 100). The target counts from the corner of that part, so the shift of (-100,
    // -50) below brings the point (100, 50) to its (0, 0).
    RECT bound{area.left - origin.x, area.top - origin.y, area.right - origin.x, area.bottom - origin.y};
    if (SUCCEEDED(res.target->BindDC(dc, &bound))) {
      res.target->SetDpi(96.0f, 96.0f);
      res.target->BeginDraw();
      const D2D1_MATRIX_3X2_F shift = translation(static_cast<float>(-area.left), static_cast<float>(-area.top));
      res.target->SetTransform(&shift);
      res.target->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
      res.target->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE);
      direct2D_ = true;
      return true;
    }
  }
  // The same move for GDI: with origin (100, 50) a shape at (100, 50) lands on the DC's (0, 0).
  // The old origin is kept for end to put back. An empty area and a failed BindDC come here as
  // well.
  SetViewportOrgEx(dc, -origin.x, -origin.y, &savedViewportOrigin_);
  return false;
}

void Canvas::end() {
  if (!dc_) return;
  if (direct2D_) {
    direct2D_ = false;
    CanvasResources& res = resources();
    // Direct2D reports a lost target only at EndDraw. Dropping it here lets the next begin make a
    // new one; what was drawn in this pass may be missing until the next paint.
    if (res.target && res.target->EndDraw(nullptr, nullptr) == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
      res.releaseDevice();
    }
  } else {
    SetViewportOrgEx(dc_, savedViewportOrigin_.x, savedViewportOrigin_.y, nullptr);
  }
  // With dc_ empty, the drawing methods do nothing outside a pass.
  dc_ = nullptr;
}

void Canvas::fillRect(const RECT& rect, COLORREF colour, float opacity) {
  if (!dc_ || emptyRect(rect)) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      const D2D1_RECT_F r = rectF(rect);
      resources().target->FillRectangle(&r, b);
    }
    // Without a brush the shape is left out. It does not fall through to GDI, because begin sets
    // the viewport origin for GDI passes only and the shape would land in the wrong place.
    return;
  }
  GdiBrush brush(CreateSolidBrush(gdiColour(background, colour, opacity)));
  FillRect(dc_, &rect, brush.get());
}

void Canvas::fillRoundRect(const RECT& rect, float radius, COLORREF colour, float opacity) {
  if (!dc_ || emptyRect(rect)) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      const D2D1_ROUNDED_RECT r = roundedF(rectF(rect), radius);
      resources().target->FillRoundedRectangle(&r, b);
    }
    return;
  }
  const COLORREF c = gdiColour(background, colour, opacity);
  GdiBrush brush(CreateSolidBrush(c));
  // RoundRect also draws its border with the selected pen, so the pen takes the fill's colour; the
  // DC's default pen would leave a black edge.
  GdiPen pen(CreatePen(PS_SOLID, 1, c));
  gdiRoundRect(dc_, rect, radius, pen.get(), brush.get());
}

void Canvas::strokeRoundRect(const RECT& rect, float radius, COLORREF colour, float width, float opacity) {
  if (!dc_ || emptyRect(rect)) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      D2D1_RECT_F r = rectF(rect);
      const float half = width / 2.0f;
      // Direct2D centres a stroke on its outline. Moving the outline in by half the width keeps
      // the border inside the rectangle: for (0, 0, 100, 40) and width 2 it runs along (1, 1, 99,
      // 39).
      r = {r.left + half, r.top + half, r.right - half, r.bottom - half};
      const D2D1_ROUNDED_RECT rounded = roundedF(r, radius);
      resources().target->DrawRoundedRectangle(&rounded, b, width, nullptr);
    }
    return;
  }
  GdiPen pen(CreatePen(PS_SOLID, std::max(1, static_cast<int>(width)), gdiColour(background, colour, opacity)));
  gdiRoundRect(dc_, rect, radius, pen.get(), static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)));
}

void Canvas::fillRoundRectOutlined(const RECT& rect, float radius, COLORREF fill, COLORREF outline) {
  if (!dc_ || emptyRect(rect)) return;
  fillRoundRect(rect, radius, fill, 1.0f);
  if (direct2D_) {
    if (auto* b = resources().brush(outline, 1.0f)) {
      const D2D1_RECT_F f = rectF(rect);
      // The half pixel puts the one-pixel outline on pixel centres. On the rectangle's own edge it
      // would be smeared across two rows of pixels.
      const D2D1_ROUNDED_RECT r = roundedF({f.left + 0.5f, f.top + 0.5f, f.right - 0.5f, f.bottom - 0.5f}, radius);
      resources().target->DrawRoundedRectangle(&r, b, 1.0f, nullptr);
    }
    return;
  }
  GdiPen pen(CreatePen(PS_SOLID, 1, outline & 0xFFFFFF));
  gdiRoundRect(dc_, rect, radius, pen.get(), static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)));
}

void Canvas::fillRoundRectGradient(const RECT& rect, float radius, COLORREF first, COLORREF second, bool vertical) {
  if (!dc_ || emptyRect(rect)) return;
  if (!direct2D_) {
    // GDI has no such gradient for a rounded shape, so the mean of the two colours stands in for
    // it.
    fillRoundRect(rect, radius, meanColour(first, second), 1.0f);
    return;
  }
  ID2D1RenderTarget* target = resources().target.get();
  const D2D1_GRADIENT_STOP stops[2] = {{0.0f, colourF(first, 1.0f)}, {1.0f, colourF(second, 1.0f)}};
  auto collection = stopCollection(target, stops, 2);
  if (!collection) return;
  const D2D1_RECT_F r = rectF(rect);
  // `vertical` runs the colours from top to bottom. Otherwise they run along the diagonal from the
  // top left to the bottom right corner, not straight across.
  D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES line{{r.left, r.top}, {vertical ? r.left : r.right, r.bottom}};
  const D2D1_BRUSH_PROPERTIES props = plainBrush();
  ComPtr<ID2D1LinearGradientBrush> brush;
  if (FAILED(target->CreateLinearGradientBrush(&line, &props, collection.get(), brush.put()))) return;
  const D2D1_ROUNDED_RECT rounded = roundedF(r, radius);
  target->FillRoundedRectangle(&rounded, brush.get());
}

void Canvas::fillCircle(float cx, float cy, float radius, COLORREF colour, float opacity) {
  if (!dc_ || radius <= 0) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      const D2D1_ELLIPSE e{{cx, cy}, radius, radius};
      resources().target->FillEllipse(&e, b);
    }
    return;
  }
  const COLORREF c = gdiColour(background, colour, opacity);
  GdiBrush brush(CreateSolidBrush(c));
  GdiPen pen(CreatePen(PS_SOLID, 1, c));
  SelectedObject penSel(dc_, pen.get());
  SelectedObject brushSel(dc_, brush.get());
  Ellipse(dc_, static_cast<int>(cx - radius), static_cast<int>(cy - radius), static_cast<int>(cx + radius),
          static_cast<int>(cy + radius));
}

void Canvas::strokeCircle(float cx, float cy, float radius, float width, COLORREF colour, float opacity) {
  if (!dc_ || radius <= 0) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      // The stroke is centred on the radius, so it reaches half its width beyond it: radius 10 and
      // width 4 cover 8 to 12. The caller's layout must leave that room.
      const D2D1_ELLIPSE e{{cx, cy}, radius, radius};
      resources().target->DrawEllipse(&e, b, width, nullptr);
    }
    return;
  }
  // A width below 1 is cut to 0, which CreatePen treats as one pixel.
  GdiPen pen(CreatePen(PS_SOLID, static_cast<int>(width), gdiColour(background, colour, opacity)));
  SelectedObject penSel(dc_, pen.get());
  SelectedObject brushSel(dc_, GetStockObject(NULL_BRUSH));
  Ellipse(dc_, static_cast<int>(cx - radius), static_cast<int>(cy - radius), static_cast<int>(cx + radius),
          static_cast<int>(cy + radius));
}

void Canvas::drawLine(float x1, float y1, float x2, float y2, COLORREF colour, float width, float opacity) {
  if (!dc_) return;
  if (direct2D_) {
    if (auto* b = resources().brush(colour, opacity)) {
      resources().target->DrawLine({x1, y1}, {x2, y2}, b, width, resources().roundStroke.get());
    }
    return;
  }
  GdiPen pen(CreatePen(PS_SOLID, std::max(1, static_cast<int>(width)), gdiColour(background, colour, opacity)));
  SelectedObject penSel(dc_, pen.get());
  MoveToEx(dc_, static_cast<int>(x1), static_cast<int>(y1), nullptr);
  LineTo(dc_, static_cast<int>(x2), static_cast<int>(y2));
}

// Angles are in degrees. 0 points right and positive sweeps run clockwise, since y grows
// downwards. The arc is drawn as a chain of short lines, so both engines share the same points;
// sweeps under half a degree draw nothing.
void Canvas::drawArc(float cx, float cy, float radius, float width, float startAngle, float sweepAngle,
                     COLORREF startColour, COLORREF endColour, float opacity) {
  if (!dc_ || radius <= 0 || std::fabs(sweepAngle) < 0.5f) return;
  // One line for every three degrees: a sweep of 90 gives 30 lines and 31 points. The minimum of 2
  // keeps very short arcs valid and the division below away from zero.
  const int n = std::max(2, static_cast<int>(std::fabs(sweepAngle) / 3.0f));
  std::vector<D2D1_POINT_2F> points;
  points.reserve(n + 1);
  for (int i = 0; i <= n; ++i) {
    const float a = (startAngle + i * sweepAngle / n) * kPi / 180.0f;
    points.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  if (direct2D_) {
    CanvasResources& res = resources();
    ComPtr<ID2D1PathGeometry> geometry;
    if (!res.d2dFactory || FAILED(res.d2dFactory->CreatePathGeometry(geometry.put()))) return;
    ComPtr<ID2D1GeometrySink> sink;
    if (FAILED(geometry->Open(sink.put()))) return;
    sink->BeginFigure(points[0], D2D1_FIGURE_BEGIN_HOLLOW);
    for (std::size_t i = 1; i < points.size(); ++i) sink->AddLine(points[i]);
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    if (FAILED(sink->Close())) return;
    const D2D1_GRADIENT_STOP stops[2] = {{0.0f, colourF(startColour, opacity)}, {1.0f, colourF(endColour, opacity)}};
    auto collection = stopCollection(res.target.get(), stops, 2);
    if (!collection) return;
    // The gradient lies across the diagonal of the circle's bounding square and does not follow
    // the arc. The colour at a point depends on where it is, not on how far along the sweep it
    // lies.
    D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES line{{cx - radius, cy - radius}, {cx + radius, cy + radius}};
    const D2D1_BRUSH_PROPERTIES props = plainBrush();
    ComPtr<ID2D1LinearGradientBrush> brush;
    if (FAILED(res.target->CreateLinearGradientBrush(&line, &props, collection.get(), brush.put()))) return;
    res.target->DrawGeometry(geometry.get(), brush.get(), width, res.roundStroke.get());
    return;
  }
  std::vector<POINT> gdiPoints;
  for (const auto& p : points) gdiPoints.push_back({static_cast<LONG>(p.x), static_cast<LONG>(p.y)});
  // With GDI the whole arc takes startColour; endColour and opacity play no part.
  GdiPen pen = geometricPen(startColour, static_cast<int>(width));
  SelectedObject penSel(dc_, pen.get());
  Polyline(dc_, gdiPoints.data(), static_cast<int>(gdiPoints.size()));
}

void Canvas::fillGlow(float cx, float cy, float radius, COLORREF colour, int percent, COLORREF glowBackground) {
  if (!dc_ || !direct2D_ || radius <= 0) return;
  ID2D1RenderTarget* target = resources().target.get();
  // The stops are opaque blends rather than transparent colours. The last one is glowBackground
  // itself, so that must be the colour of the surface below or the edge of the disc shows. With 40
  // percent in the middle, the second stop has 40 * 55 / 100 = 22 percent.
  const D2D1_GRADIENT_STOP stops[3] = {{0.0f, colourF(blendColor(glowBackground, colour, percent), 1.0f)},
                                       {0.68f, colourF(blendColor(glowBackground, colour, percent * 55 / 100), 1.0f)},
                                       {1.0f, colourF(glowBackground, 1.0f)}};
  auto collection = stopCollection(target, stops, 3);
  if (!collection) return;
  D2D1_RADIAL_GRADIENT_BRUSH_PROPERTIES radial{{cx, cy}, {0, 0}, radius, radius};
  const D2D1_BRUSH_PROPERTIES props = plainBrush();
  ComPtr<ID2D1RadialGradientBrush> brush;
  if (FAILED(target->CreateRadialGradientBrush(&radial, &props, collection.get(), brush.put()))) return;
  const D2D1_ELLIPSE e{{cx, cy}, radius, radius};
  target->FillEllipse(&e, brush.get());
}

void Canvas::drawShadow(const RECT& rect, float radius, int layers) {
  if (!dc_ || !direct2D_ || emptyRect(rect)) return;
  // The opacity is low because the layers add up: near the rectangle all of them overlap, and six
  // together darken by about 15 percent. Further out fewer overlap, which gives the soft edge. The
  // layers cover the rectangle as well, so the card must be painted after its shadow.
  auto* b = resources().brush(RGB(0, 0, 0), 0.028f);
  if (!b) return;
  for (int k = layers; k >= 1; --k) {
    // Grown by k on every side, then moved down by k.
    const D2D1_RECT_F r{static_cast<float>(rect.left - k), static_cast<float>(rect.top),
                        static_cast<float>(rect.right + k), static_cast<float>(rect.bottom + 2 * k)};
    const D2D1_ROUNDED_RECT rounded = roundedF(r, radius + k);
    resources().target->FillRoundedRectangle(&rounded, b);
  }
}

void Canvas::drawIcon(int iconId, const RECT& rect, COLORREF colour, float strokeWidth) {
  if (iconId == 0 || !dc_ || emptyRect(rect)) return;
  const float width = static_cast<float>(rect.right - rect.left);
  const float height = static_cast<float>(rect.bottom - rect.top);
  const float size = std::min(width, height);
  // Icons are drawn on a grid of 24 units and centred in the largest square that fits. A rectangle
  // 48 wide and 32 high gives size 32, a scale of 1.33 and a left margin of 8.
  const float s = size / 24.0f;
  const float ox = rect.left + (width - size) / 2.0f;
  const float oy = rect.top + (height - size) / 2.0f;
  if (direct2D_) {
    CanvasResources& res = resources();
    D2D1_MATRIX_3X2_F previous;
    res.target->GetTransform(&previous);
    // Scale, then move to (ox, oy), then the pass's own transform.
    const D2D1_MATRIX_3X2_F combined{s * previous._11, s * previous._12, s * previous._21, s * previous._22,
                                     ox * previous._11 + oy * previous._21 + previous._31,
                                     ox * previous._12 + oy * previous._22 + previous._32};
    // This replaces the shift that begin set, which is why `combined` contains it. The previous
    // transform is put back below, or everything drawn later in the pass would be scaled and moved
    // like this icon.
    res.target->SetTransform(&combined);
    if (auto* b = res.brush(colour, 1.0f)) {
      if (auto* stroke = res.iconGeometry(iconId, false)) {
        // strokeWidth is in grid units and grows with the transform: 1.5 units in a 32-pixel icon
        // come out 2 pixels wide. The GDI path has no transform and multiplies by s itself, with
        // at least one pixel.
        res.target->DrawGeometry(stroke, b, strokeWidth, res.roundStroke.get());
      }
      if (auto* fill = res.iconGeometry(iconId, true)) res.target->FillGeometry(fill, b, nullptr);
    }
    res.target->SetTransform(&previous);
    return;
  }
  const IconPaths& paths = iconFigures(iconId);
  GdiPen pen = geometricPen(colour, static_cast<int>(std::max(s * strokeWidth, 1.0f)));
  GdiBrush brush(CreateSolidBrush(colour & 0xFFFFFF));
  SelectedObject penSel(dc_, pen.get());
  SelectedObject brushSel(dc_, brush.get());
  auto mapped = [&](const IconFigure& figure) {
    std::vector<POINT> points;
    points.reserve(figure.points.size() + 1);
    for (const auto& p : figure.points) points.push_back({std::lround(s * p.x + ox), std::lround(s * p.y + oy)});
    return points;
  };
  for (const IconFigure& figure : paths.strokeFigures) {
    std::vector<POINT> points = mapped(figure);
    if (points.empty()) continue;
    // Polyline does not close a figure, so the first point is repeated at the end. A single point
    // is doubled as well, since Polyline needs at least two.
    if (figure.closed || points.size() == 1) points.push_back(points.front());
    Polyline(dc_, points.data(), static_cast<int>(points.size()));
  }
  for (const IconFigure& figure : paths.fillFigures) {
    // Polygon closes the figure by itself and also outlines it with the selected stroke pen, so
    // filled parts come out slightly larger than their points.
    std::vector<POINT> points = mapped(figure);
    if (!points.empty()) Polygon(dc_, points.data(), static_cast<int>(points.size()));
  }
}

void Canvas::drawText(const std::wstring& text, const RECT& rect, int fontIndex, COLORREF colour, unsigned flags) {
  if (!dc_ || text.empty()) return;
  if (direct2D_) {
    CanvasResources& res = resources();
    IDWriteTextFormat* format = res.textFormat(fontIndex, dpi_);
    if (!format) return;
    // The format is shared, so alignment, wrapping and trimming are all set again on each call.
    // Leaving one out would let the previous text's setting show through.
    format->SetTextAlignment((flags & textflag::centre)  ? DWRITE_TEXT_ALIGNMENT_CENTER
                             : (flags & textflag::right) ? DWRITE_TEXT_ALIGNMENT_TRAILING
                                                         : DWRITE_TEXT_ALIGNMENT_LEADING);
    format->SetParagraphAlignment((flags & textflag::middle)   ? DWRITE_PARAGRAPH_ALIGNMENT_CENTER
                                  : (flags & textflag::bottom) ? DWRITE_PARAGRAPH_ALIGNMENT_FAR
                                                               : DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
    std::wstring wrapped;
    if (flags & textflag::wrap) {
      // This must come before the trimming is set below, because it clears the trimming in order
      // to measure.
      wrapped = wrapBreakingLongWords(res.writeFactory.get(), format, text, static_cast<float>(rect.right - rect.left));
    } else {
      format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    }
    DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_NONE, 0, 0};
    IDWriteInlineObject* sign = nullptr;
    if (flags & textflag::ellipsis) {
      trimming.granularity =
          (flags & textflag::wrap) ? DWRITE_TRIMMING_GRANULARITY_WORD : DWRITE_TRIMMING_GRANULARITY_CHARACTER;
      sign = res.ellipsisSign(fontIndex, dpi_);
    }
    format->SetTrimming(&trimming, sign);
    if (auto* b = res.brush(colour, 1.0f)) {
      const D2D1_RECT_F r = rectF(rect);
      const std::wstring& shown = (flags & textflag::wrap) ? wrapped : text;
      res.target->DrawText(shown.c_str(), static_cast<UINT32>(shown.size()), format, &r, b,
                           D2D1_DRAW_TEXT_OPTIONS_CLIP, DWRITE_MEASURING_MODE_NATURAL);
    }
    return;
  }
  SelectedObject fontSel(dc_, gdiFont(fontIndex));
  SetBkMode(dc_, TRANSPARENT);
  SetTextColor(dc_, colour & 0xFFFFFF);
  // Without DT_NOPREFIX an ampersand in the text would vanish and underline the next character.
  UINT format = DT_NOPREFIX;
  if (flags & textflag::centre) {
    format |= DT_CENTER;
  } else if (flags & textflag::right) {
    format |= DT_RIGHT;
  }
  if (flags & textflag::wrap) {
    format |= kWrapLines;
    if (flags & textflag::ellipsis) format |= DT_WORD_ELLIPSIS;
  } else {
    // DrawText honours vertical centring and bottom alignment for single lines only, so they are
    // set just in this branch. Wrapped text starts at the top of the rectangle with GDI.
    format |= DT_SINGLELINE;
    if (flags & textflag::middle) {
      format |= DT_VCENTER;
    } else if (flags & textflag::bottom) {
      format |= DT_BOTTOM;
    }
    if (flags & textflag::ellipsis) format |= DT_END_ELLIPSIS;
  }
  RECT r = rect;
  // Only the first mark is handled, and only on a single line. In wrapped text the mark stays an
  // ordinary character of the font.
  if (const std::size_t mark = text.find(kDropArrow); mark != std::wstring::npos && !(flags & textflag::wrap)) {
    drawGdiLineWithArrow(dc_, text, mark, r, format, colour);
    return;
  }
  DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, format);
}

int Canvas::measureText(const std::wstring& text, int fontIndex) {
  if (text.empty()) return 0;
  CanvasResources& res = resources();
  // ensureDirect2D is called here because layout code may measure before the first begin. If a
  // step below fails, the GDI measurement further down takes over.
  if (res.ensureDirect2D() && res.writeFactory) {
    if (IDWriteTextFormat* format = res.textFormat(fontIndex, dpi_)) {
      // An earlier wrapped drawing may have left wrapping on in the shared format, so it is turned
      // off for measuring one line.
      format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
      ComPtr<IDWriteTextLayout> layout;
      if (SUCCEEDED(res.writeFactory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format,
                                                       100000.0f, 1000.0f, layout.put()))) {
        DWRITE_TEXT_METRICS metrics{};
        if (SUCCEEDED(layout->GetMetrics(&metrics))) {
          // Trailing spaces count towards the width. Rounding up keeps the text from being cut:
          // 41.2 becomes 42.
          return static_cast<int>(std::ceil(metrics.widthIncludingTrailingWhitespace));
        }
      }
    }
  }
  HDC screen = GetDC(nullptr);
  SIZE size{};
  {
    SelectedObject fontSel(screen, gdiFont(fontIndex));
    GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &size);
  }
  ReleaseDC(nullptr, screen);
  return size.cx;
}

// Height of the text wrapped at `width`, with 0 for empty text or a width below 1. Long words are
// broken by the same function drawText uses, so the number of lines agrees with what is painted.
int Canvas::textHeight(const std::wstring& text, int fontIndex, int width) {
  if (text.empty() || width < 1) return 0;
  CanvasResources& res = resources();
  if (res.ensureDirect2D() && res.writeFactory) {
    if (IDWriteTextFormat* format = res.textFormat(fontIndex, dpi_)) {
      const std::wstring wrapped = wrapBreakingLongWords(res.writeFactory.get(), format, text, static_cast<float>(width));
      ComPtr<IDWriteTextLayout> layout;
      if (SUCCEEDED(res.writeFactory->CreateTextLayout(wrapped.c_str(), static_cast<UINT32>(wrapped.size()), format,
                                                       static_cast<float>(width), 100000.0f, layout.put()))) {
        DWRITE_TEXT_METRICS metrics{};
        if (SUCCEEDED(layout->GetMetrics(&metrics))) return static_cast<int>(std::ceil(metrics.height));
      }
    }
  }
  HDC screen = GetDC(nullptr);
  RECT r{0, 0, width, 0};
  {
    SelectedObject fontSel(screen, gdiFont(fontIndex));
    // DT_CALCRECT draws nothing and only grows the rectangle. Its top is 0, so the bottom is the
    // height. The wrapping flags must match those in drawText.
    DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | kWrapLines | DT_NOPREFIX);
  }
  ReleaseDC(nullptr, screen);
  return r.bottom;
}

// The handle belongs to the cache for the current DPI, so callers must not delete it or use it
// after releaseFonts.
HFONT Canvas::gdiFont(int fontIndex) {
  if (fontIndex < 0 || fontIndex >= kFontCount) fontIndex = 3;
  GdiFont& slot = resources().fonts[dpi_].gdiFonts[fontIndex];
  if (slot) return slot.get();
  const FontChoice design = fontChoice(fontIndex);
  // Weights are reduced to three steps: below 600 becomes 400, 600 to 699 becomes 600, and 700 or
  // more becomes 700.
  const int weight = design.weight >= 700 ? 700 : (design.weight < 600 ? 400 : 600);
  // A negative height asks for the size of the characters rather than of the whole line cell,
  // which matches the DirectWrite size. 9.5 points at 96 DPI give 12.67, rounded to -13.
  slot.reset(CreateFontW(-std::lround(dpi_ * design.points / 72.0f), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                         kFamilies[std::clamp(design.family, 0, 2)].gdiFace));
  return slot.get();
}

}  // namespace corvantis
