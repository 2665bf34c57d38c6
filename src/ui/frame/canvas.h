// The one painter of the window: everything the program draws itself (navigation, cards, owner-drawn
// buttons, chips, icons, menu glyphs, dialogs, alert cards) goes through the process-wide Canvas.
// It draws with Direct2D into a DC render target bound to the caller's device context for one pass,
// with DirectWrite for text, and falls back to GDI for the whole run when Direct2D is switched off
// (CORVANTIS_NO_D2D) or cannot be made. Callers give coordinates in their own pixel space and colours
// as COLORREF with an opacity; both back ends draw the same shapes.
//
// UI thread only: the Direct2D factory is single-threaded and nothing here is locked.
#pragma once

#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis {

// A GDI region (window regions, clip regions); SetWindowRgn takes it over on success.
using GdiRegion = UniqueHandle<GdiObjectTraits<HRGN>>;

// Roles of the 23 theme colours, indexed 0 to 22.
namespace pal {
inline constexpr int windowBackground = 0;
inline constexpr int navigation = 1;
inline constexpr int surface = 2;  // cards, lists and trees
inline constexpr int raised = 3;   // segments off cards, hovered surfaces
inline constexpr int field = 4;    // edit fields
inline constexpr int hairline = 5;
inline constexpr int border = 6;
inline constexpr int text = 7;
inline constexpr int secondaryText = 8;
inline constexpr int mutedText = 9;
inline constexpr int accent = 10;
inline constexpr int accentSky = 11;
inline constexpr int white = 12;
inline constexpr int success = 13;
inline constexpr int warning = 14;
inline constexpr int danger = 15;
inline constexpr int info = 16;
inline constexpr int violet = 17;
inline constexpr int cyan = 18;
inline constexpr int pink = 19;
inline constexpr int amber = 20;
inline constexpr int teal = 21;
inline constexpr int slate = 22;
inline constexpr int count = 23;
}  // namespace pal

// The theme colours of one kind (dark or light).
struct Palette {
  std::int32_t dark = 1;
  std::array<COLORREF, pal::count> colors{};

  Palette() = default;
  // The fixed dark or light set.
  explicit Palette(bool darkSet);
  // Colour 0 to 22; any other index gives colour 0.
  COLORREF operator[](int index) const;
};

// Each channel (colour x percent + background x (100 - percent)) / 100, percent clamped to 0..100.
COLORREF blendColor(COLORREF background, COLORREF colour, int percent);

struct FontChoice {
  float points = 9.5f;
  std::int32_t weight = 400;
  std::int32_t family = 0;  // 0 text, 1 display, 2 monospace
};
inline constexpr int kFontCount = 13;
// The font table; an index outside 0 to 12 gives 9.5 pt regular text.
FontChoice fontChoice(int index);

// drawText flags.
namespace textflag {
inline constexpr unsigned centre = 0x01;
inline constexpr unsigned right = 0x02;
inline constexpr unsigned middle = 0x04;
inline constexpr unsigned bottom = 0x08;
inline constexpr unsigned wrap = 0x10;
inline constexpr unsigned ellipsis = 0x20;
}  // namespace textflag

// A top-down 32-bit DIB section; null when it cannot be made. `bits` gets its pixels.
HBITMAP createDibSection(HDC dc, int width, int height, void** bits);

// For its lifetime, narrows the DC's clip to the window's region when the window has one. A button
// (CS_PARENTDC) paints through a DC clipped to its parent, which ignores the region: a control cut
// by a scrolled page's edge would otherwise draw whole over what lies beyond that edge.
class WindowRegionClip {
 public:
  WindowRegionClip(HWND window, HDC dc);
  ~WindowRegionClip();
  WindowRegionClip(const WindowRegionClip&) = delete;
  WindowRegionClip& operator=(const WindowRegionClip&) = delete;

 private:
  HDC dc_;
  int saved_ = 0;  // the DC state to restore; 0 when the clip was left alone
};

// The family DirectWrite draws a font family with: the first listed name the collection holds,
// else the collection's first family (a trimmed system, or Wine with only DejaVu installed, holds
// none of the listed names; a format of a missing family measures 0 and draws nothing).
std::wstring chooseFontFamily(const std::vector<std::wstring>& listed,
                              const std::function<bool(const std::wstring&)>& collectionHas,
                              const std::wstring& collectionFirst);

struct FontSet {
  std::array<ComPtr<IDWriteTextFormat>, kFontCount> formats;
  std::array<ComPtr<IDWriteInlineObject>, kFontCount> ellipses;
  std::array<GdiFont, kFontCount> gdiFonts;
};

class CanvasResources {
 public:
  CanvasResources() = default;
  ~CanvasResources();
  CanvasResources(const CanvasResources&) = delete;
  CanvasResources& operator=(const CanvasResources&) = delete;

  // Whether Direct2D and DirectWrite can be used; made on the first success, never retried after
  // a failure.
  bool ensureDirect2D();
  IDWriteTextFormat* textFormat(int fontIndex, int dpi);
  IDWriteInlineObject* ellipsisSign(int fontIndex, int dpi);
  ID2D1SolidColorBrush* brush(COLORREF colour, float opacity);
  // The cached geometry of an icon's stroke or fill figures; ids outside 0-75 count as 75.
  ID2D1PathGeometry* iconGeometry(int id, bool fill);
  // The family name chosen for family 0-2 (once per process).
  const std::wstring& familyName(int family);
  void releaseDevice();
  void releaseFonts();

  ComPtr<ID2D1Factory> d2dFactory;
  ComPtr<IDWriteFactory> writeFactory;
  ComPtr<ID2D1DCRenderTarget> target;
  ComPtr<ID2D1StrokeStyle> roundStroke;
  std::map<std::uint64_t, ComPtr<ID2D1SolidColorBrush>> brushes;
  std::map<int, FontSet> fonts;
  std::array<ComPtr<ID2D1PathGeometry>, 76> strokeGeometry;
  std::array<ComPtr<ID2D1PathGeometry>, 76> fillGeometry;
  std::array<std::wstring, 3> familyNames;
  bool direct2DFailed = false;
};

class Canvas {
 public:
  static Canvas& instance();
  CanvasResources& resources();

  void setDpi(int dpi);
  int dpi() const { return dpi_; }
  // Opens a pass: `area` is the part of the caller's space to be drawn, `origin` the caller
  // coordinate of the device context's pixel (0, 0). True when the pass draws with Direct2D.
  bool begin(HDC dc, const RECT& area, POINT origin);
  void end();
  bool direct2D() const { return direct2D_; }
  bool inPass() const { return dc_ != nullptr; }

  // The colour behind what is drawn: GDI blends opacity against it, fillGlow fades into it.
  COLORREF background = 0;

  void fillRect(const RECT& rect, COLORREF colour, float opacity = 1.0f);
  void fillRoundRect(const RECT& rect, float radius, COLORREF colour, float opacity = 1.0f);
  void strokeRoundRect(const RECT& rect, float radius, COLORREF colour, float width, float opacity = 1.0f);
  void fillRoundRectOutlined(const RECT& rect, float radius, COLORREF fill, COLORREF outline);
  void fillRoundRectGradient(const RECT& rect, float radius, COLORREF first, COLORREF second, bool vertical);
  void fillCircle(float cx, float cy, float radius, COLORREF colour, float opacity = 1.0f);
  void strokeCircle(float cx, float cy, float radius, float width, COLORREF colour, float opacity = 1.0f);
  void drawLine(float x1, float y1, float x2, float y2, COLORREF colour, float width, float opacity = 1.0f);
  void drawArc(float cx, float cy, float radius, float width, float startAngle, float sweepAngle,
               COLORREF startColour, COLORREF endColour, float opacity = 1.0f);
  void fillGlow(float cx, float cy, float radius, COLORREF colour, int percent, COLORREF glowBackground);
  void drawShadow(const RECT& rect, float radius, int layers);
  void drawIcon(int iconId, const RECT& rect, COLORREF colour, float strokeWidth);
  void drawText(const std::wstring& text, const RECT& rect, int fontIndex, COLORREF colour, unsigned flags);
  int measureText(const std::wstring& text, int fontIndex);
  int textHeight(const std::wstring& text, int fontIndex, int width);
  // The cached GDI font of that index at the canvas DPI; owned by the canvas.
  HFONT gdiFont(int fontIndex);

 private:
  Canvas() = default;
  std::unique_ptr<CanvasResources> resources_;
  HDC dc_ = nullptr;
  POINT origin_{};
  POINT savedViewportOrigin_{};
  int dpi_ = 96;
  bool direct2D_ = false;
};

}  // namespace corvantis
