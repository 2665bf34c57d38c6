// The autostart card's texts (warning sentences, signature line, tone), its layout (made once when
// the card opens) and its painting in front of the deck.
#include <windows.h>

#include <algorithm>

#include "autostart/entry.h"
#include "ui/cards/alert_cards.h"

namespace corvantis {

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kDarkBrown = RGB(48, 32, 0);
constexpr int kWidth = 440;
constexpr int kPad = 20;
constexpr int kValueLines = 4;  // the most lines a detail value takes before it is cut

using EF = autostart::EntryFlag;
using RF = AutorunRowFlag;

// True when at least one of the given bits is set. Entry flags and row flags are tested against
// the same flags word, so the two enums must not share a bit.
bool has(const AutorunRow& row, std::uint32_t bits) { return (row.flags & bits) != 0; }

std::wstring fileName(const std::wstring& path) { return AlertWindow::lastPathPart(path); }

// Returns -1 for an empty list, which keeps "no reasons at all" apart from level 0, a reason that
// only informs. autorunCardTone relies on this scale: 2 is the strongest, 1 a warning.
int highestLevel(const std::vector<CardReason>& reasons) {
  int level = -1;
  for (const CardReason& reason : reasons) level = std::max(level, reason.level);
  return level;
}

// Any level below 1 gets the info colour, negative ones too, so autorunDetails handles its level
// -1 line itself before it calls this.
COLORREF levelColour(const Palette& p, int level) {
  return level >= 2 ? p[pal::danger] : level == 1 ? p[pal::warning] : p[pal::info];
}

// Lives for one paint and holds references only. Painting is also what rebuilds card.copyTargets,
// so the clickable areas match what was last drawn in front.
struct Painter {
  Canvas& canvas;
  AutorunCard& card;
  const Palette& p;
  // MulDiv rounds to the nearest pixel, so 10 units at 144 dpi become 15. sf keeps the fraction,
  // for radii that need not land on a whole pixel.
  int s(int length) const { return MulDiv(length, static_cast<int>(card.header.dpi), 96); }
  float sf(float length) const { return length * static_cast<float>(card.header.dpi) / 96.0f; }

  // Adds a target that copies `copy`; the colour its text shows in (copied, hovered or its own).
  COLORREF copyTarget(const RECT& target, COLORREF colour, const std::wstring& copy) {
    // The target's number is its place in the list, so it depends on the order of the calls within
    // one paint. The same number marks it as copied, and 100 plus that number marks it as hovered:
    // the third target is 2 when copied and 102 when hovered.
    const int index = static_cast<int>(card.copyTargets.size());
    card.copyTargets.emplace_back(target, copy);
    if (card.copiedTarget == index) return p[pal::success];
    if (card.header.hoverTarget == 100 + index) return p[pal::accent];
    return colour;
  }

  // A clickable line that copies `copy`; one that may not wrap is a target only as wide as its text.
  void copyableLine(const RECT& rect, const std::wstring& text, const std::wstring& copy, int font, COLORREF colour,
                    bool mayWrap) {
    RECT target = rect;
    if (!mayWrap) target.right = std::min<LONG>(rect.left + canvas.measureText(text, font) + s(2), rect.right);
    // copyTarget runs as an argument here: it registers the click area and returns the colour to
    // draw with, so each drawn line adds exactly one target. Wrapped text keeps its line breaks,
    // while a single line is set in the middle of its rectangle.
    canvas.drawText(text, rect, font, copyTarget(target, colour, copy),
                    mayWrap ? textflag::wrap | textflag::ellipsis : textflag::middle | textflag::ellipsis);
  }

  // The entry's name, whole, copied when clicked.
  void name(const RECT& rect, const NameBlock& block, const std::wstring& copy, COLORREF colour) {
    // The click area ends just after the widest line that fitName measured, so the empty space
    // beside a short name does not react.
    const RECT target{rect.left, rect.top, std::min<LONG>(rect.left + block.widest + s(2), rect.right), rect.bottom};
    AlertWindow::drawName(canvas, block, rect, copyTarget(target, colour, copy));
  }

  // Draws one of the buttons 0 to 3 from the rectangle, label and enabled state stored in the
  // card. The number alone picks the colours: 1 has the warning tint, 2 is solid danger, 3 has the
  // success tint and 0 stays neutral.
  void button(int i) {
    const RECT& rect = card.targetRects[i];
    const bool hovered = card.header.hoverTarget == i && card.buttonEnabled[i];
    COLORREF fill = p[pal::raised];
    COLORREF label = p[pal::text];
    const int tint = p.dark ? 18 : 12;
    switch (i) {
      case 1:
        fill = blendColor(p[pal::surface], p[pal::warning], tint);
        label = p[pal::warning];
        break;
      case 2:
        fill = p[pal::danger];
        label = kWhite;
        break;
      case 3:
        fill = blendColor(p[pal::surface], p[pal::success], tint);
        label = p[pal::success];
        break;
      default:
        break;
    }
    // Being disabled overrides the button's own colours. The fill is blended first because the
    // label is then mixed from that new fill; in the other order the label would be based on the
    // colour of an enabled button.
    if (!card.buttonEnabled[i]) {
      fill = blendColor(p[pal::surface], fill, 40);
      label = blendColor(fill, p[pal::mutedText], 60);
    } else if (hovered) {
      fill = blendColor(fill, label, i == 2 ? 10 : 12);
    }
    // Only the neutral button has an outline, and on hover that outline changes along with the
    // fill. The other three stand out by their fill alone.
    if (i == 0) {
      canvas.fillRoundRectOutlined(rect, sf(10), fill, hovered ? p[pal::border] : p[pal::hairline]);
    } else {
      canvas.fillRoundRect(rect, sf(10), fill);
    }
    canvas.drawText(card.buttonLabels[i], rect, 4, label, textflag::centre | textflag::middle);
  }
};

}  // namespace

namespace AlertWindow {

// Builds the sentences in a fixed order, each with its level. autorunCardTone and autorunDetails
// both call this, so the band colour and the listed lines come from the same rules; a new sentence
// with level 2 also turns the band to the danger colour.
std::vector<CardReason> autorunReasonText(const AutorunRow& row) {
  std::vector<CardReason> out;
  const bool removed = has(row, RF::removed);
  const bool off = has(row, EF::disabled);
  const std::int32_t n = row.virusTotal.malicious;
  const std::wstring imageName = row.image.empty() ? std::wstring() : fileName(row.image);
  // The two removal sentences exclude each other, and the program's own entry is the graver case
  // with level 2. Any other removed entry gets level 1.
  if (removed && has(row, RF::own)) {
    out.push_back({L"Corvantis's own entry was removed by another program. If you did not remove it, find out what did: "
                   L"removing a security program's entry is a common first step of malware.",
                   2});
  } else if (removed) {
    out.push_back(
        {L"It is no longer set to start, and Corvantis did not remove it. If you did not either, find out what did.", 1});
  }
  // The flaggedDisabled flag leads to one of two sentences, depending on whether the entry is
  // really off now. With n = 1 the text reads "1 antivirus engine on VirusTotal flags", with n = 3
  // "3 antivirus engines on VirusTotal flag", and with n = 0 the number is left out.
  if (has(row, RF::flaggedDisabled) && !removed && off) {
    const std::wstring count = n == 1   ? L"1 antivirus engine on VirusTotal flags"
                               : n >= 2 ? std::to_wstring(n) + L" antivirus engines on VirusTotal flag"
                                        : L"antivirus engines on VirusTotal flag";
    out.push_back({L"Corvantis disabled it: " + count + L" its file. Enable puts it back.", 2});
  }
  if (has(row, RF::flaggedDisabled) && !removed && !off) {
    std::wstring engines;
    if (n >= 1) engines = L" (" + std::to_wstring(n) + (n == 1 ? L" engine)" : L" engines)");
    out.push_back({L"VirusTotal flags its file" + engines + L" and it cannot be switched off: delete it if you do not "
                                                             L"know it.",
                   2});
  }
  if (has(row, RF::quarantined) && off && !removed) {
    out.push_back({L"Corvantis disabled it until you allow it: it is new and its file is not signed.", 1});
  }
  // From here on the checks do not look at the removed flag, so a removed entry can list these
  // sentences after its removal sentence.
  if (has(row, RF::watched)) out.push_back({L"Its program is held the first time it runs, wherever its file is.", 0});
  if (has(row, RF::imitation)) {
    out.push_back({L"Its name imitates a part of Windows, but it does not run from System32.", 2});
  }
  if (has(row, EF::codeInCommand)) out.push_back({L"It carries a script or a web address instead of starting a file.", 2});
  if (has(row, EF::hiddenWindow)) out.push_back({L"It runs with a hidden window.", 1});
  if (has(row, EF::userWritable)) {
    out.push_back({L"It runs from a folder any program can write to (AppData, Temp, Downloads\u2026).", 1});
  }
  if (has(row, EF::remote)) out.push_back({L"It runs from a network location.", 1});
  if (has(row, EF::missingFile)) out.push_back({L"The file it starts is missing.", 1});
  // A known payload takes the place of the general script host sentence. With a payload ending in
  // run.ps1 and an image ending in powershell.exe, the line reads "The real target is run.ps1,
  // started through powershell.exe."
  if (!row.payload.empty()) {
    out.push_back({L"The real target is " + fileName(row.payload) +
                       (imageName.empty() ? L"." : L", started through " + imageName + L"."),
                   0});
  } else if (has(row, EF::hostAnalysed)) {
    out.push_back({L"It starts " + (imageName.empty() ? std::wstring(L"a script host") : imageName) +
                       L", which runs whatever it is given.",
                   0});
  }
  return out;
}

// Stores the band's two colours in the card, where both the front painting and paintCardBehind
// read them. A change to the row shows in the band only after this has run again.
void autorunCardTone(AutorunCard& card) {
  const Palette& p = card.palette;
  const AutorunRow& row = card.row;
  const int level = highestLevel(autorunReasonText(row));
  // The count is used only with a found result, so a number left in the row while a lookup is
  // pending or has failed does not colour the band.
  const bool flagged = row.virusTotal.kind == VirusTotalResult::found && row.virusTotal.malicious > 0;
  // For a removed entry the VirusTotal count alone does not give the danger colour, but a level 2
  // reason still does. The success colour needs a signed file, no removal and no reason above
  // level 0, so an unsigned entry without a single reason still gets the warning colour.
  if (level == 2 || (!has(row, RF::removed) && flagged)) {
    card.bandColor = p[pal::danger];
    card.bandTextColor = kWhite;
  } else if (!has(row, RF::removed) && has(row, RF::signedFile) && level != 1) {
    card.bandColor = p[pal::success];
    card.bandTextColor = kWhite;
  } else {
    card.bandColor = p[pal::warning];
    card.bandTextColor = kDarkBrown;
  }
}

// The order of the tests decides: the signed flag wins over a missing file, and a missing file
// wins over "Not signed". The last answer is for entries without a file path. The publisher is
// preferred to the signer's name, and an unsigned file can still show a publisher after "Not
// signed".
std::pair<std::wstring, COLORREF> signatureText(const AutorunCard& card) {
  const Palette& p = card.palette;
  const AutorunRow& row = card.row;
  if (has(row, RF::signedFile)) {
    const std::wstring& who = row.publisher.empty() ? row.signature.signer : row.publisher;
    return {who.empty() ? L"Signed" : L"Signed \u00B7 " + who, p[pal::success]};
  }
  if (has(row, EF::missingFile)) return {L"File not found", p[pal::warning]};
  if (!card.filePath.empty()) {
    return {row.publisher.empty() ? L"Not signed" : L"Not signed \u00B7 " + row.publisher, p[pal::warning]};
  }
  return {L"No file: it runs a command", p[pal::mutedText]};
}

// Only a found result is coloured, with success for zero detections. A pending, queued or failed
// lookup stays muted, so it does not look like a good result.
COLORREF virusTotalColour(const Palette& p, const VirusTotalResult& result) {
  if (result.kind != VirusTotalResult::found) return p[pal::mutedText];
  return result.malicious > 0 ? p[pal::danger] : p[pal::success];
}

// Lays the card out from top to bottom, with y as the running edge, and stores every rectangle,
// line and colour that paintAutorunCard uses. It must run before the first paint and again after a
// change of dpi or text. Returns the card's height, which it also leaves in the header for
// stackCards.
int autorunDetails(AutorunCard& card, const std::wstring& locationText) {
  Canvas& canvas = Canvas::instance();
  // Text is measured under the same dpi scope that painting uses, so a line that fits here also
  // fits when drawn.
  CanvasDpi scope(canvas, static_cast<int>(card.header.dpi));
  const auto s = [&](int length) { return MulDiv(length, static_cast<int>(card.header.dpi), 96); };
  const Palette& p = card.palette;
  const int W = s(kWidth);
  const int P = s(kPad);
  // Rectangles 4 to 7 are the close button, the path box, its copy button and the menu dots. Their
  // hover numbers in paintAutorunCard are 6 higher, 10 to 13, so the two sets must be changed
  // together.
  card.targetRects[4] = RECT{W - s(32), s(3), W - s(12), s(21)};
  // The entry's name is what the user decides about: shown whole, smaller or on more lines when it
  // is long, with the rows below moved down to make room.
  const int nameWidth = W - s(38) - P - s(64);
  card.nameText = fitName(canvas, card.row.name, nameWidth, {{7, 1}, {5, 2}, {1, 4}});
  card.targetRects[8] = placeName(card.nameText, s(64), nameWidth, s(57), s(34));
  // The name's row normally ends at 74. A block 60 high starts at 40 and ends at 100, so drop is
  // 26: the subtitle moves to 100 and the header ends at 130 instead of 104.
  const int drop = std::max<int>(0, card.targetRects[8].bottom - s(74));
  card.targetRects[7] = RECT{W - s(32) - P, s(41), W - P, s(73)};
  card.targetRects[9] = RECT{s(64), s(74) + drop, W - P, s(92) + drop};
  card.headerHeight = s(104) + drop;
  int y = card.headerHeight;
  card.pathLines.clear();
  if (!card.filePath.empty()) {
    card.pathLines = splitPathLines(canvas, card.filePath, W - 2 * P - s(68));
    // splitPathLines gives at most two lines, so at 96 dpi the box is 33 or 50 high. paintPathBox
    // uses the same 8 above the text and 17 per line.
    const int lines = static_cast<int>(std::clamp<std::size_t>(card.pathLines.size(), 1, 2));
    card.targetRects[5] = RECT{P, y, W - P, y + s(16) + s(17) * lines};
    const int middle = (card.targetRects[5].top + card.targetRects[5].bottom) / 2;
    card.targetRects[6] = RECT{card.targetRects[5].right - s(6) - s(26), middle - s(13), card.targetRects[5].right - s(6),
                               middle + s(13)};
    y = card.targetRects[5].bottom + s(12);
  }
  const auto [signature, signatureColour] = signatureText(card);
  struct Line {
    const wchar_t* label;
    std::wstring value;
    COLORREF colour;
    int font;
    bool mayWrap;
  };
  const Line lines[] = {
      {L"USER", card.row.user, p[pal::text], 1, false},
      {L"LOCATION", locationText, p[pal::text], 1, true},
      {L"COMMAND", card.row.command, p[pal::secondaryText], 12, true},
      {L"SIGNATURE", signature, signatureColour, 1, false},
      {L"VIRUSTOTAL", virusTotalStatusText(card.row.virusTotal), virusTotalColour(p, card.row.virusTotal), 1, false},
  };
  const int valueWidth = W - P - s(112);  // the value rectangle's width
  card.detailRows.clear();
  for (const Line& line : lines) {
    CardDetailRow row;
    row.label = line.label;
    // An empty value shows as a dash, but the text to copy stays empty, and copyWithMark ignores
    // empty text. The copied text is also kept whole when the shown lines are cut below.
    row.display = line.value.empty() ? L"\u2014" : line.value;
    row.copy = line.value;
    row.colour = line.colour;
    row.font = line.font;
    row.mayWrap = line.mayWrap;
    int height = canvas.textHeight(L"Ag", line.font, valueWidth);
    if (line.mayWrap) {
      // Broken here into lines that each fit, so both back ends show the same lines, and the row is
      // as tall as those lines measure.
      std::wstring shown;
      for (const std::wstring& part : breakValueLines(canvas, row.display, line.font, valueWidth, kValueLines)) {
        shown += (shown.empty() ? L"" : L"\n") + part;
      }
      row.display = shown;
      height = canvas.textHeight(row.display, line.font, valueWidth);
    }
    // The measured height can exceed 18, and then the rows below move down with it. The label
    // keeps its fixed height at the top of the row.
    height = std::max(s(18), height);
    row.labelRect = RECT{P, y + s(3), s(108), y + s(18)};
    row.valueRect = RECT{s(112), y, W - P, y + height};
    card.detailRows.push_back(std::move(row));
    y += height + s(6);
  }
  card.separatorRect = RECT{P, y + s(2), W - P, y + s(2) + 1};
  y += s(14);
  card.reasonLines.clear();
  const int reasonWidth = W - s(18) - 2 * P;
  const int oneLine = canvas.textHeight(L"Ag", 1, reasonWidth);
  std::vector<CardReason> reasons = autorunReasonText(card.row);
  // Level -1 marks the line that stands in for an empty list. It is given the muted colour below,
  // which painting then uses to tell it from a real reason.
  if (reasons.empty()) reasons.push_back({L"No warning signs. Keep it if you expected it.", -1});
  for (const CardReason& reason : reasons) {
    // A sentence gets one to three lines of room; a longer one is cut with an ellipsis when it is
    // drawn into this rectangle.
    const int height = std::clamp(canvas.textHeight(reason.text, 1, reasonWidth), oneLine, 3 * oneLine);
    card.reasonLines.push_back(
        {reason.text, reason.level < 0 ? p[pal::mutedText] : levelColour(p, reason.level), RECT{s(38), y, W - P, y + height}});
    y += height + s(6);
  }
  const int top = y + s(8);
  const int n = card.buttonCount;
  const int gap = s(8);
  // Needs a buttonCount from 1 to 4: it divides by n, and rectangle 4 already belongs to the close
  // button. With three buttons at 96 dpi each is (440 - 40 - 16) / 3 = 128 wide, with left edges
  // at 20, 156 and 292.
  const int buttonWidth = (W - 2 * P - gap * (n - 1)) / n;
  for (int i = 0; i < 4; ++i) {
    // Places without a button get an empty rectangle, so one from an earlier layout with more
    // buttons does not remain.
    card.targetRects[i] = i < n ? RECT{P + i * (buttonWidth + gap), top, P + i * (buttonWidth + gap) + buttonWidth,
                                       top + s(40)}
                                : RECT{};
  }
  card.header.width = W;
  card.header.height = top + s(40) + s(18);
  return card.header.height;
}

// Paints from the stored layout and measures only the width of single-line copy targets.
// BeginPaint and EndPaint must stay paired on each path, because BeginPaint is what marks the
// window as painted; without it Windows would keep sending WM_PAINT.
void paintAutorunCard(HWND window, AutorunCard& card) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  Canvas& canvas = Canvas::instance();
  {
    CanvasDpi scope(canvas, static_cast<int>(card.header.dpi));
    RECT client{};
    GetClientRect(window, &client);
    const Palette& p = card.palette;
    const int dpi = static_cast<int>(card.header.dpi);
    Painter paint{canvas, card, p};
    const auto s = [&](int length) { return paint.s(length); };
    canvas.begin(dc, client, POINT{0, 0});
    canvas.background = p[pal::surface];
    // A card behind shows only its band and border. Its copy targets are left alone, as
    // handleCardMessage does no hit testing on it while it is not in front.
    if (card.header.stackDepth >= 1) {
      paintCardBehind(canvas, client, p, card.bandColor, card.header.stackDepth, dpi);
      canvas.end();
    } else {
      canvas.fillRect(client, p[pal::surface]);
      canvas.fillRect(RECT{0, 0, client.right, s(24)}, card.bandColor);
      canvas.drawIcon(34, RECT{s(12), s(5), s(26), s(19)}, card.bandTextColor, 2.0f);
      canvas.drawText(card.title, RECT{s(32), 0, client.right - s(48), s(24)}, 2, card.bandTextColor,
                      textflag::middle | textflag::ellipsis);
      canvas.drawIcon(18, card.targetRects[4],
                      card.header.hoverTarget == 10 ? card.bandTextColor
                                                     : blendColor(card.bandTextColor, card.bandColor, 25),
                      2.0f);
      canvas.strokeRoundRect(client, paint.sf(12), p[pal::border], 1.0f);
      // copyTarget appends, so without this each repaint would add the targets again and shift
      // their numbers. The name is always 0; the first detail row is 2 with a subtitle and 1
      // without.
      card.copyTargets.clear();
      paint.name(card.targetRects[8], card.nameText, card.row.name, p[pal::text]);
      if (!card.subtitle.empty()) {
        paint.copyableLine(card.targetRects[9], card.subtitle, card.subtitle, 1, p[pal::mutedText], false);
      }
      paintMenuDots(canvas, card.targetRects[7], p, card.header.hoverTarget == 13, dpi);
      if (!card.filePath.empty()) {
        paintPathBox(canvas, card.targetRects[5], card.targetRects[6], card.pathLines, p,
                     card.header.hoverTarget == 11 && card.fileIsLocal, 55, dpi, 1.7f);
        // The mark 12 shares copiedTarget with the numbered targets. Name, subtitle and five
        // detail rows use 0 to 6 at most, so the two cannot meet unless many more rows are added.
        paintCopyButton(canvas, card.targetRects[6], p, card.header.hoverTarget == 12, card.copiedTarget == 12, dpi,
                        1.7f);
      }
      for (const CardDetailRow& row : card.detailRows) {
        canvas.drawText(row.label, row.labelRect, 0, p[pal::mutedText], textflag::middle | textflag::ellipsis);
        paint.copyableLine(row.valueRect, row.display, row.copy, row.font, row.colour, row.mayWrap);
      }
      canvas.fillRect(card.separatorRect, p[pal::hairline]);
      for (const CardReasonLine& line : card.reasonLines) {
        canvas.fillCircle(static_cast<float>(line.rect.left - s(10)), static_cast<float>(line.rect.top + s(8)),
                          paint.sf(3), line.colour);
        // Only the dot carries the level's colour. The text is in the secondary colour, except for
        // the line without warnings, which is recognised by its muted dot.
        canvas.drawText(line.text, line.rect, 1, line.colour == p[pal::mutedText] ? p[pal::mutedText] : p[pal::secondaryText],
                        textflag::wrap | textflag::ellipsis);
      }
      for (int i = 0; i < card.buttonCount; ++i) paint.button(i);
      canvas.end();
      if (card.icon) {
        const int size = s(32);
        // Drawn with GDI on the device context itself, after canvas.end(). It is centred on 57,
        // the same middle that placeName was given, and stays in the first row when a long name
        // grows downwards.
        DrawIconEx(dc, card.targetRects[8].left - s(44), s(57) - size / 2, card.icon.get(), size, size, 0, nullptr,
                   DI_NORMAL);
      }
    }
  }
  EndPaint(window, &ps);
}

}  // namespace AlertWindow

}  // namespace corvantis
