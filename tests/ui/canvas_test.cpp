#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/frame/canvas.h"
#include "ui/frame/icons.h"
#include "ui/frame/long_words.h"

namespace corvantis {
namespace {

// A 32-bit top-down bitmap to draw into, filled with one colour first.
class Surface {
 public:
  Surface(int width, int height, COLORREF fill) : width_(width), height_(height) {
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = createDibSection(dc_, width, height, reinterpret_cast<void**>(&bits_));
    old_ = SelectObject(dc_, bitmap_);
    RECT all{0, 0, width, height};
    HBRUSH brush = CreateSolidBrush(fill);
    FillRect(dc_, &all, brush);
    DeleteObject(brush);
  }
  ~Surface() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF at(int x, int y) const {
    GdiFlush();
    const std::uint32_t p = bits_[y * width_ + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  // Pixels in the columns [x0, x1) that are not the colour.
  int countNot(COLORREF colour, int x0, int x1) const {
    int n = 0;
    for (int y = 0; y < height_; ++y) {
      for (int x = x0; x < x1; ++x) n += at(x, y) != colour;
    }
    return n;
  }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  std::uint32_t* bits_ = nullptr;
};

bool expectsDirect2D() { return std::getenv("CORVANTIS_NO_D2D") == nullptr; }

int channelDistance(COLORREF a, COLORREF b) {
  return std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
         std::abs(GetBValue(a) - GetBValue(b));
}

TEST(Palette, HoldsBothSetsIndexedFromZero) {
  struct Case {
    int index;
    COLORREF dark;
    COLORREF light;
  };
  const Case cases[] = {
      {pal::windowBackground, RGB(0x0A, 0x0E, 0x18), RGB(0xF3, 0xF5, 0xFA)},
      {pal::surface, RGB(0x12, 0x18, 0x28), RGB(0xFF, 0xFF, 0xFF)},
      {pal::text, RGB(0xEA, 0xEE, 0xF8), RGB(0x0F, 0x17, 0x2A)},
      {pal::accent, RGB(0x8B, 0x7C, 0xFF), RGB(0x6D, 0x5D, 0xF6)},
      {pal::warning, RGB(0xFB, 0xBF, 0x24), RGB(0xB4, 0x53, 0x09)},
      {pal::amber, RGB(0xFB, 0xBF, 0x24), RGB(0xD9, 0x77, 0x06)},
      {pal::slate, RGB(0x94, 0xA3, 0xB8), RGB(0x64, 0x74, 0x8B)},
  };
  const Palette dark(true), light(false);
  EXPECT_EQ(dark.dark, 1);
  EXPECT_EQ(light.dark, 0);
  for (const Case& c : cases) {
    EXPECT_EQ(dark[c.index], c.dark) << c.index;
    EXPECT_EQ(light[c.index], c.light) << c.index;
  }
  EXPECT_EQ(dark[pal::navigation], dark[pal::field]);
  EXPECT_NE(light[pal::navigation], light[pal::field]);
  EXPECT_EQ(dark[23], dark[0]);
  EXPECT_EQ(dark[-1], dark[0]);
}

TEST(Palette, BlendTruncatesAndClamps) {
  struct Case {
    COLORREF base;
    COLORREF colour;
    int percent;
    COLORREF expected;
  };
  const Case cases[] = {
      {RGB(0, 0, 0), RGB(255, 255, 255), 50, RGB(127, 127, 127)},
      {RGB(10, 20, 30), RGB(110, 220, 130), 18, RGB(28, 56, 48)},
      {RGB(10, 20, 30), RGB(110, 220, 130), 150, RGB(110, 220, 130)},
      {RGB(10, 20, 30), RGB(110, 220, 130), -5, RGB(10, 20, 30)},
      {0xFF000000 | RGB(1, 2, 3), RGB(1, 2, 3), 100, RGB(1, 2, 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(blendColor(c.base, c.colour, c.percent), c.expected) << c.percent;
}

TEST(Fonts, TableAndFallback) {
  struct Case {
    int index;
    float points;
    int weight;
    int family;
  };
  const Case cases[] = {{0, 8.0f, 600, 0}, {3, 9.5f, 400, 0}, {9, 21.0f, 700, 1},
                        {10, 18.0f, 600, 1}, {12, 8.5f, 400, 2}, {13, 9.5f, 400, 0}, {-1, 9.5f, 400, 0}};
  for (const Case& c : cases) {
    const FontChoice design = fontChoice(c.index);
    EXPECT_FLOAT_EQ(design.points, c.points) << c.index;
    EXPECT_EQ(design.weight, c.weight) << c.index;
    EXPECT_EQ(design.family, c.family) << c.index;
  }
}

TEST(Fonts, FamilyIsOneTheCollectionHolds) {
  const std::vector<std::wstring> listed = {L"Segoe UI Variable Text", L"Segoe UI"};
  struct Case {
    std::vector<std::wstring> held;
    std::wstring first;
    std::wstring expected;
  };
  const Case cases[] = {
      {{L"Segoe UI Variable Text", L"Segoe UI"}, L"Arial", L"Segoe UI Variable Text"},
      {{L"Segoe UI"}, L"Arial", L"Segoe UI"},
      {{L"DejaVu Sans"}, L"DejaVu Sans", L"DejaVu Sans"},  // Wine with only DejaVu installed
      {{}, L"", L"Segoe UI"},
  };
  for (const Case& c : cases) {
    auto has = [&](const std::wstring& name) {
      for (const auto& held : c.held) {
        if (held == name) return true;
      }
      return false;
    };
    EXPECT_EQ(chooseFontFamily(listed, has, c.first), c.expected);
  }
}

TEST(Canvas, DrawsWithTheExpectedBackEnd) {
  Canvas& canvas = Canvas::instance();
  EXPECT_EQ(canvas.resources().ensureDirect2D(), expectsDirect2D());
  Surface surface(8, 8, RGB(255, 255, 255));
  EXPECT_EQ(canvas.begin(surface.dc(), RECT{0, 0, 8, 8}, POINT{0, 0}), expectsDirect2D());
  canvas.end();
  EXPECT_FALSE(canvas.inPass());
}

TEST(Canvas, TextIsMeasuredAndDrawn) {
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(96);
  // Whatever fonts the system holds, text has a size and shows.
  const int narrow = canvas.measureText(L"Activity", 3);
  EXPECT_GT(narrow, 10);
  EXPECT_GT(canvas.measureText(L"Activity and more", 3), narrow);
  EXPECT_EQ(canvas.measureText(L"", 3), 0);
  const int oneLine = canvas.textHeight(L"Ag", 3, 200);
  EXPECT_GT(oneLine, 6);
  EXPECT_GT(canvas.textHeight(L"several words that cannot fit on one narrow line", 3, 60), 2 * oneLine);
  EXPECT_EQ(canvas.textHeight(L"Ag", 3, 0), 0);
  canvas.setDpi(192);
  EXPECT_GT(canvas.measureText(L"Activity", 3), narrow + narrow / 2);
  canvas.setDpi(96);

  Surface surface(120, 30, RGB(255, 255, 255));
  canvas.begin(surface.dc(), RECT{0, 0, 120, 30}, POINT{0, 0});
  canvas.background = RGB(255, 255, 255);
  canvas.fillRect(RECT{0, 0, 120, 30}, RGB(255, 255, 255));
  canvas.drawText(L"Protected", RECT{4, 0, 116, 30}, 4, RGB(0, 0, 0), textflag::middle);
  canvas.end();
  EXPECT_GT(surface.countNot(RGB(255, 255, 255), 0, 120), 40);
}

TEST(Canvas, ShapesLandInTheCallersSpace) {
  Canvas& canvas = Canvas::instance();
  Surface surface(64, 32, RGB(255, 255, 255));
  // The pass covers caller coordinates 100..164; the device context's (0, 0) is caller (100, 100).
  canvas.begin(surface.dc(), RECT{100, 100, 164, 132}, POINT{100, 100});
  canvas.background = RGB(255, 255, 255);
  // Painters fill their area first: a Direct2D pass does not keep what the device context held.
  canvas.fillRect(RECT{100, 100, 164, 132}, RGB(255, 255, 255));
  canvas.fillRect(RECT{110, 110, 120, 120}, RGB(200, 0, 0));
  canvas.fillRect(RECT{130, 110, 140, 120}, RGB(0, 0, 200), 0.5f);
  canvas.fillRect(RECT{150, 110, 150, 120}, RGB(0, 0, 0));  // empty: nothing
  canvas.end();
  EXPECT_EQ(surface.at(15, 15), RGB(200, 0, 0));
  EXPECT_EQ(surface.at(5, 5), RGB(255, 255, 255));
  // Half opacity: GDI mixes into the background, Direct2D blends; both land near the mix.
  EXPECT_LE(channelDistance(surface.at(35, 15), blendColor(RGB(255, 255, 255), RGB(0, 0, 200), 50)), 6);
  EXPECT_EQ(surface.at(50, 15), RGB(255, 255, 255));
  // Outside a pass nothing is drawn.
  ASSERT_EQ(surface.at(2, 2), RGB(255, 255, 255));
  canvas.fillRect(RECT{0, 0, 10, 10}, RGB(0, 0, 0));
  EXPECT_EQ(surface.at(2, 2), RGB(255, 255, 255));
}

TEST(Canvas, IconsAreCentredInTheirRectangle) {
  Canvas& canvas = Canvas::instance();
  const COLORREF white = RGB(255, 255, 255);
  Surface surface(48, 24, white);
  canvas.begin(surface.dc(), RECT{0, 0, 48, 24}, POINT{0, 0});
  canvas.fillRect(RECT{0, 0, 48, 24}, white);
  canvas.drawIcon(0, RECT{0, 0, 48, 24}, RGB(0, 0, 0), 2.0f);
  canvas.end();
  EXPECT_EQ(surface.countNot(white, 0, 48), 0) << "icon 0 draws nothing";
  // Icon 3 (a rounded square from 5 to 19 on the grid) in a 48 x 24 rectangle: 24 high, offset 12.
  canvas.begin(surface.dc(), RECT{0, 0, 48, 24}, POINT{0, 0});
  canvas.fillRect(RECT{0, 0, 48, 24}, white);
  canvas.drawIcon(3, RECT{0, 0, 48, 24}, RGB(0, 0, 0), 2.0f);
  canvas.end();
  EXPECT_EQ(surface.countNot(white, 0, 12 + 3), 0);
  EXPECT_EQ(surface.countNot(white, 12 + 21, 48), 0);
  EXPECT_GT(surface.countNot(white, 15, 33), 40);
  // Icon 50 fills its right half.
  Surface half(24, 24, white);
  canvas.begin(half.dc(), RECT{0, 0, 24, 24}, POINT{0, 0});
  canvas.fillRect(RECT{0, 0, 24, 24}, white);
  canvas.drawIcon(50, RECT{0, 0, 24, 24}, RGB(0, 0, 0), 2.0f);
  canvas.end();
  EXPECT_NE(half.at(16, 12), white);
  EXPECT_EQ(half.at(8, 12), white);
}

// Every icon keeps its ink within its figures' box (grown by half the stroke and a pixel of
// smoothing), at the sizes the window draws icons in; a figure's stroke must not run off to a
// point the drawing never names.
TEST(Canvas, IconsDrawNoInkOutsideTheirFigures) {
  Canvas& canvas = Canvas::instance();
  const COLORREF white = RGB(255, 255, 255);
  constexpr int kSide = 96;
  constexpr float kStroke = 2.0f;
  for (const int size : {14, 16, 24, 32}) {
    const int at = (kSide - size) / 2;
    const float s = size / 24.0f;
    for (int id = 1; id <= 75; ++id) {
      const IconPaths& paths = iconFigures(id);
      float x0 = 24, y0 = 24, x1 = 0, y1 = 0;
      for (const auto* figures : {&paths.strokeFigures, &paths.fillFigures}) {
        for (const IconFigure& figure : *figures) {
          for (const IconPoint& p : figure.points) {
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
          }
        }
      }
      const float pad = s * kStroke / 2 + 1.5f;
      const int left = static_cast<int>(std::floor(at + s * x0 - pad));
      const int top = static_cast<int>(std::floor(at + s * y0 - pad));
      const int right = static_cast<int>(std::ceil(at + s * x1 + pad));
      const int bottom = static_cast<int>(std::ceil(at + s * y1 + pad));
      Surface surface(kSide, kSide, white);
      canvas.begin(surface.dc(), RECT{0, 0, kSide, kSide}, POINT{0, 0});
      canvas.background = white;
      canvas.fillRect(RECT{0, 0, kSide, kSide}, white);
      canvas.drawIcon(id, RECT{at, at, at + size, at + size}, RGB(0, 0, 0), kStroke);
      canvas.end();
      int outside = 0, inside = 0;
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          if (surface.at(x, y) == white) continue;
          const bool in = x >= left && x < right && y >= top && y < bottom;
          (in ? inside : outside) += 1;
        }
      }
      EXPECT_EQ(outside, 0) << "icon " << id << " at " << size << " px";
      EXPECT_GT(inside, 0) << "icon " << id << " at " << size << " px";
    }
  }
}

// Widths in characters: each character is one unit wide.
float characters(std::wstring_view piece) { return static_cast<float>(piece.size()); }

TEST(LongWords, OnlyWordsWiderThanTheLineAreBrokenAndEachPieceFits) {
  struct Case {
    const wchar_t* text;
    float width;
    const wchar_t* broken;
  };
  const Case cases[] = {
      {L"every word fits", 10, L"every word fits"},
      {L"a long_file_name_is_here.exe held", 10, L"a \nlong_file_\nname_is_he\nre.exe held"},
      {L"held_program.exe held", 8, L"held_pro\ngram.exe held"},
      {L"first\nsecond_line_is_long", 6, L"first\nsecond\n_line_\nis_lon\ng"},
      {L"tab\tseparated_words", 5, L"tab\t\nsepar\nated_\nwords"},
      {L"x", 0.2f, L"x"},  // one character at least, whatever the width
  };
  for (const Case& c : cases) {
    const std::wstring broken = breakLongWords(c.text, c.width, characters);
    EXPECT_EQ(broken, c.broken) << "width " << c.width;
    // Nothing is lost or added but line breaks.
    std::wstring joined = broken;
    std::wstring original = c.text;
    std::erase(joined, L'\n');
    std::erase(original, L'\n');
    EXPECT_EQ(joined, original);
  }
}

TEST(LongWords, APieceNeverEndsInsideASurrogatePair) {
  // Ten units would end the first piece between the two halves of the emoji.
  const std::wstring text = std::wstring(9, L'a') + L"\xD83D\xDE00" + L"bbbb";
  const std::wstring broken = breakLongWords(text, 10, characters);
  EXPECT_EQ(broken, std::wstring(9, L'a') + L"\xD83D\xDE00\nbbbb");
}

// With the renderer in use: the words after a word wider than the line still wrap whole. Broken
// between any characters, ten words that take a line each would pack into about six lines.
TEST(Canvas, WordsAfterAnOverlongWordStillWrapWhole) {
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(96);
  const int width = canvas.measureText(L"answer answ", 3);
  std::wstring sentence;
  for (int index = 0; index < 10; ++index) sentence += index ? L" answer" : L"answer";
  const int line = canvas.textHeight(L"answer", 3, width);
  ASSERT_GT(line, 0);
  const int sentenceHeight = canvas.textHeight(sentence, 3, width);
  ASSERT_GE(sentenceHeight, 9 * line);  // a line per word
  const std::wstring word(60, L'w');
  const int wordHeight = canvas.textHeight(word, 3, width);
  EXPECT_GE(wordHeight, 2 * line - 2);
  // The sentence may begin on the word's last line; it keeps its own lines after that.
  EXPECT_GE(canvas.textHeight(word + L" " + sentence, 3, width), wordHeight + sentenceHeight - line - 2);
}

}  // namespace
}  // namespace corvantis
