// The suspend card's geometry (made once at creation; only the button split changes later) and its
// painting in front of the deck.
#include <windows.h>

#include <algorithm>

#include "core/text.h"
#include "ui/cards/alert_cards.h"

namespace corvantis {

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
// Lengths in this code are given for 96 dpi and scaled by the card's dpi: 440 becomes 660 at 144
// dpi.
constexpr int kCardWidth = 440;

bool anyRule(const SuspendCard& card, RuleChoice choice) {
  return card.programRule == static_cast<int>(choice) || card.parentRule == static_cast<int>(choice);
}

// The choices are numbered as the chips stand: 0 Ask, 1 Trust, 2 Block.
COLORREF chipColour(const Palette& p, int choice) {
  return choice == 1 ? p[pal::success] : choice == 2 ? p[pal::danger] : p[pal::text];
}

std::wstring upperFirst(std::wstring text) {
  if (!text.empty()) text[0] = static_cast<wchar_t>(towupper(text[0]));
  return text;
}

// Lives for one paint and holds references to the canvas, card and palette, so it must not outlast
// them. Its text methods also record what can be clicked, which makes painting the source of the
// copy targets.
struct Painter {
  Canvas& canvas;
  SuspendCard& card;
  const Palette& p;
  int s(int length) const { return MulDiv(length, static_cast<int>(card.header.dpi), 96); }
  // Unrounded, for radii and line ends, while s() rounds to whole pixels for rectangles.
  float sf(float length) const { return length * static_cast<float>(card.header.dpi) / 96.0f; }

  // Adds a target that copies `copy`; the colour its text shows in (copied, hovered or its own).
  COLORREF copyTarget(const RECT& target, COLORREF colour, const std::wstring& copy) {
    // The position in the list becomes the target number: the first text painted is 100, the next
    // 101. suspendCardHit and onClick use the same numbering, so hover and copied marks hold only
    // while the texts are painted in the same order.
    const int index = static_cast<int>(card.copyTargets.size());
    card.copyTargets.emplace_back(target, copy);
    if (card.copiedTarget == 100 + index) return p[pal::success];
    if (card.header.hoverTarget == 100 + index) return p[pal::accent];
    return colour;
  }

  void line(const RECT& rect, const std::wstring& text, int font, COLORREF colour, const std::wstring& copy) {
    const int width = canvas.measureText(text, font);
    // Only the text itself is clickable, plus 2 pixels, and not the empty rest of the line. The
    // cap at rect.right covers text that is cut short with an ellipsis.
    const RECT target{rect.left, rect.top, std::min<LONG>(rect.left + width + 2, rect.right), rect.bottom};
    const COLORREF shown = copyTarget(target, colour, copy);
    canvas.drawText(text, rect, font, shown, textflag::middle | textflag::ellipsis);
  }

  // A name block, whole, that copies the name when clicked.
  void name(const RECT& rect, const NameBlock& block, COLORREF colour, const std::wstring& copy) {
    const RECT target{rect.left, rect.top, std::min<LONG>(rect.left + block.widest + 2, rect.right), rect.bottom};
    AlertWindow::drawName(canvas, block, rect, copyTarget(target, colour, copy));
  }

  void chips(int row) {
    const RECT* c = card.chips[row];
    // A row without chips, as when the parent has no name, has an empty first rectangle and is
    // skipped.
    if (c[0].right <= c[0].left) return;
    const RECT group{c[0].left, c[0].top, c[2].right, c[0].bottom};
    canvas.fillRoundRect(group, sf(7), p[pal::raised]);
    const int rule = row == 0 ? card.programRule : card.parentRule;
    static const wchar_t* kLabels[3] = {L"Ask", L"Trust", L"Block"};
    for (int i = 0; i < 3; ++i) {
      // Asks the same rule as onClick, so a chip that would refuse a click also shows no hover.
      const bool allowed = card.choiceAllowed(row == 1, static_cast<RuleChoice>(i));
      const bool hovered = allowed && card.header.hoverTarget == 50 + 3 * row + i;
      const bool selected = rule == i;
      const COLORREF own = chipColour(p, i);
      if (selected) {
        canvas.fillRoundRect(c[i], sf(7),
                             i == 0 ? blendColor(p[pal::raised], p[pal::text], 10)
                                    : blendColor(p[pal::surface], own, p.dark ? 18 : 12));
      } else if (hovered) {
        canvas.fillRoundRect(c[i], sf(7), blendColor(p[pal::raised], p[pal::text], 6));
      }
      // The order of the tests decides: a choice that is not allowed looks faded even if it is
      // selected, and a selected chip keeps its own colour under the mouse.
      const COLORREF label = !allowed   ? blendColor(p[pal::raised], p[pal::mutedText], 45)
                             : selected ? own
                             : hovered  ? p[pal::text]
                                        : p[pal::secondaryText];
      canvas.drawText(kLabels[i], c[i], selected ? 2 : 1, label, textflag::centre | textflag::middle);
      // A divider is drawn at a chip's left edge only if neither neighbour is selected. With Ask
      // selected just the line between Trust and Block remains; with Trust selected there is none.
      if (i > 0 && !selected && rule != i - 1) {
        canvas.fillRect(RECT{c[i].left, c[i].top + s(6), c[i].left + 1, c[i].bottom - s(6)}, p[pal::hairline]);
      }
    }
    // The outline takes on some of the chosen rule's colour, and Ask keeps the plain hairline.
    canvas.strokeRoundRect(group, sf(7), rule == 0 ? p[pal::hairline] : blendColor(p[pal::hairline], chipColour(p, rule), 55),
                           1.0f);
  }

  void menuButton(int index) {
    // Index 0 is target 5 and index 1 is target 6, the numbers that onClick opens the file menus
    // for.
    AlertWindow::paintMenuDots(canvas, index == 0 ? card.programMenuButton : card.parentMenuButton, p,
                               card.header.hoverTarget == 5 + index, static_cast<int>(card.header.dpi));
  }
};

}  // namespace

namespace AlertWindow {

// Works from top to bottom, each block placed from the bottom of the one above, and ends with the
// card's width and height. The header's dpi, the row and the message must be set before.
void layoutSuspendCard(SuspendCard& card) {
  Canvas& canvas = Canvas::instance();
  // Text is measured at the card's own dpi, the same one painting uses, so the measured sizes fit
  // what is drawn.
  CanvasDpi scope(canvas, static_cast<int>(card.header.dpi));
  auto s = [&](int length) { return MulDiv(length, static_cast<int>(card.header.dpi), 96); };
  const int w = s(kCardWidth);
  int widest = 0;
  // Measured in font 2, which a selected chip uses, and taken from the longest label, so the chips
  // are equally wide and stay put when the selection changes.
  for (const wchar_t* label : {L"Ask", L"Trust", L"Block"}) widest = std::max(widest, canvas.measureText(label, 2));
  card.chipWidth = widest + s(18);
  const int mx = w - s(52);
  // Counts back from the menu button. At 96 dpi with chips 58 wide, mx is 388 and the chips start
  // at 388 - 6 - 174 = 208, which leaves 208 - 10 - 64 = 134 for the program's name.
  card.chipsLeft = mx - s(6) - 3 * card.chipWidth;
  const int cl = card.chipsLeft;
  card.folderLines = splitPathLines(canvas, folderText(card.row.path), w - s(40) - s(34) - s(34));
  // Room for one line even when the path gives none, and for two at most, so a long path cannot
  // stretch the card.
  const int n = static_cast<int>(std::clamp<std::size_t>(card.folderLines.size(), 1, 2));
  card.closeCross = RECT{w - s(32), s(3), w - s(12), s(21)};
  // The names are what the user decides about: shown whole, in a smaller font or on more lines
  // when the space beside the chips is too narrow, and the rows below move down to make room.
  const int programWidth = cl - s(10) - s(64);
  card.programText = fitName(canvas, card.row.name, programWidth, {{7, 1}, {5, 2}, {1, 6}});
  card.programName = placeName(card.programText, s(64), programWidth, s(57), s(34));
  // How far the name reaches below its normal space. A name ending at 90 instead of 74 pushes the
  // folder box, and all that is placed from it, down by 16.
  const int programDrop = std::max<int>(0, card.programName.bottom - s(74));
  card.programMenuButton = RECT{mx, s(41), w - s(20), s(73)};
  auto chipRow = [&](int row, int centre) {
    // The three chips touch each other, so one rounded group can be drawn behind them; each is 26
    // units high around the given centre.
    for (int i = 0; i < 3; ++i) {
      card.chips[row][i] = RECT{cl + i * card.chipWidth, centre - s(13), cl + (i + 1) * card.chipWidth, centre + s(13)};
    }
  };
  chipRow(0, s(57));
  // The height is 16 + 17 per line, so 33 for one line and 50 for two at 96 dpi.
  card.folderBox = RECT{s(20), s(86) + programDrop, w - s(20), s(102) + programDrop + s(17) * n};
  const int boxMiddle = (card.folderBox.top + card.folderBox.bottom) / 2;
  // Centred on the box's height, so the button stays in the middle with one or two path lines.
  card.copyFolderButton = RECT{card.folderBox.right - s(32), boxMiddle - s(13), card.folderBox.right - s(6),
                               boxMiddle + s(13)};
  card.infoLine = RECT{s(20), card.folderBox.bottom + s(8), w - s(20), card.folderBox.bottom + s(26)};
  // One pixel high at every dpi, since the 1 is added after scaling.
  card.separator = RECT{s(20), card.infoLine.bottom + s(16), w - s(20), card.infoLine.bottom + s(16) + 1};
  // The top of the parent's block. At 96 dpi with one folder line and no drop, the box ends at
  // 119, the info line at 145, and this is 195.
  const int y1 = card.infoLine.bottom + s(50);
  card.parentTop = y1;
  const int parentWidth = cl - s(10) - s(82);
  card.parentText = fitName(canvas, card.row.parentName.empty() ? std::wstring(L"none") : card.row.parentName,
                            parentWidth, {{5, 1}, {1, 5}});
  card.parentName = placeName(card.parentText, s(82), parentWidth, y1 + s(12), s(24));
  // Chips and menu belong to a named parent; without one there is nothing to set a rule on.
  if (!card.row.parentName.empty()) {
    card.parentMenuButton = RECT{mx, y1 - s(4), w - s(20), y1 + s(28)};
    chipRow(1, y1 + s(12));
  }
  // The same push as for the program's name: a parent name that needs more than its normal 24
  // units moves the rows below it.
  const int y2 = y1 + std::max<int>(0, card.parentName.bottom - (y1 + s(24)));
  card.parentDetail = RECT{s(82), y2 + s(30), w - s(20), y2 + s(52)};
  // As tall as the longest summary the chips can make (the names are in it), at least two lines
  // and at most six (a longer one ends in "…": the names are whole above it).
  int summaryHeight = std::max(s(32), canvas.textHeight(card.message, 1, w - s(40)));
  {
    // A blank card that has only the names and rules. It must not carry the message, because
    // suspendSummaryText would return that for all nine combinations. Trying them all now means a
    // chip click does not need a taller window.
    SuspendCard probe;
    probe.row.name = card.row.name;
    probe.row.parentName = card.row.parentName;
    for (int program = 0; program < 3; ++program) {
      for (int parent = 0; parent < 3; ++parent) {
        probe.programRule = program;
        probe.parentRule = parent;
        summaryHeight = std::max(summaryHeight, canvas.textHeight(suspendSummaryText(probe), 1, w - s(40)));
      }
    }
  }
  // Measures six real lines instead of multiplying a line height, and does not go below the
  // two-line minimum.
  summaryHeight = std::min(summaryHeight, std::max(s(32), canvas.textHeight(L"A\nA\nA\nA\nA\nA", 1, w - s(40))));
  card.messageArea = RECT{s(20), y2 + s(66), w - s(20), y2 + s(66) + summaryHeight};
  const int y3 = card.messageArea.bottom + s(6);
  card.allowButton = RECT{s(20), y3, w - s(20), y3 + s(42)};
  // Gives Kill the same top and bottom; the shared width is divided by splitSuspendButtons at the
  // end.
  card.killButton = card.allowButton;
  card.header.width = w;
  // 42 for the buttons and 18 below them. With the parent's block at 195 and a two-line summary of
  // 32, the message ends at 293, the buttons start at 299 and the card is 359 high.
  card.header.height = y3 + s(60);
  splitSuspendButtons(card);
}

// Changes the left and right edges and keeps the height, so it can run after each chip click
// without a new layout. It needs the header's width and the Allow button's top and bottom.
void splitSuspendButtons(SuspendCard& card) {
  const int dpi = static_cast<int>(card.header.dpi);
  const int left = MulDiv(20, dpi, 96);
  const int right = card.header.width - MulDiv(20, dpi, 96);
  const int gap = MulDiv(10, dpi, 96);
  const int b = right - left - gap;
  // The likelier button gets two thirds. At 96 dpi 390 is shared: normally Allow has 260 and Kill
  // 130, and with Block on either row Allow has 130 and Kill 260. Subtracting b / 3 gives the
  // rounding rest to the wider button.
  const int allow = anyRule(card, RuleChoice::Block) ? b / 3 : b - b / 3;
  card.allowButton.left = left;
  card.allowButton.right = left + allow;
  card.killButton.top = card.allowButton.top;
  card.killButton.bottom = card.allowButton.bottom;
  card.killButton.left = left + allow + gap;
  card.killButton.right = right;
}

std::wstring suspendSummaryText(const SuspendCard& card) {
  // A message from an answer that failed comes before the rules, until a chip click clears it.
  if (!card.message.empty()) return card.message;
  std::vector<std::wstring> clauses;
  if (card.programRule == 1) clauses.push_back(L"trust " + card.row.name);
  if (card.programRule == 2) clauses.push_back(L"block " + card.row.name + L": killed whenever it starts, no card");
  if (card.parentRule == 1) clauses.push_back(L"trust everything " + card.row.parentName + L" starts (whole tree)");
  if (card.parentRule == 2) clauses.push_back(L"block " + card.row.parentName + L" too (killed now and on start)");
  if (clauses.empty()) return L"Allow runs it for this session. Kill ends it this time.";
  std::wstring text;
  // Joins the clauses with "; " and no leading separator. Trust on a.exe with Block on its parent
  // b.exe reads "Trust a.exe; block b.exe too (killed now and on start)."
  for (const std::wstring& clause : clauses) text += (text.empty() ? L"" : L"; ") + clause;
  return upperFirst(text) + L".";
}

std::wstring allowLabel(const SuspendCard& card) {
  return anyRule(card, RuleChoice::Trust) ? L"Allow and trust" : L"Allow";
}

std::wstring killLabel(const SuspendCard& card) {
  // The number appears from two copies up, to show that one click ends them all: three held copies
  // with a Block rule read "Kill 3 and block".
  std::wstring label = card.heldCount < 2 ? L"Kill" : L"Kill " + std::to_wstring(card.heldCount);
  if (anyRule(card, RuleChoice::Block)) label += L" and block";
  return label;
}

void paintSuspendCard(HWND window, SuspendCard& card) {
  PAINTSTRUCT ps{};
  // BeginPaint also marks the window as painted; without it and the matching EndPaint, Windows
  // would keep sending WM_PAINT.
  HDC dc = BeginPaint(window, &ps);
  Canvas& canvas = Canvas::instance();
  {
    CanvasDpi scope(canvas, static_cast<int>(card.header.dpi));
    RECT client{};
    GetClientRect(window, &client);
    const Palette& p = card.palette;
    Painter paint{canvas, card, p};
    auto s = [&](int length) { return paint.s(length); };
    canvas.begin(dc, client, POINT{0, 0});
    canvas.background = p[pal::surface];
    canvas.fillRect(client, p[pal::surface]);
    // The band's tone follows the parent's signature once it is known.
    COLORREF band = p[pal::slate];
    COLORREF bandText = kWhite;
    // Needs a named parent and a finished check. Until then the band stays slate and the pill says
    // that the check is running.
    const bool signatureShown = !card.row.parentName.empty() && card.parentSignatureKnown &&
                                card.parentSignature.status != SignatureStatus::Pending;
    if (signatureShown) {
      if (card.parentSignature.status == SignatureStatus::Signed) {
        band = p[pal::success];
      } else {
        // Any finished status other than Signed gets the warning tone, with dark text to stay
        // readable on it.
        band = p[pal::warning];
        bandText = RGB(48, 32, 0);
      }
    }
    // Depth 0 is the card in front. One further back gets only the simple form, with no texts,
    // chips or buttons.
    if (card.header.stackDepth >= 1) {
      paintCardBehind(canvas, client, p, band, card.header.stackDepth, static_cast<int>(card.header.dpi));
      canvas.end();
    } else {
      const RECT bandRect{0, 0, client.right, s(24)};
      canvas.fillRect(bandRect, band);
      canvas.drawIcon(6, RECT{s(12), s(5), s(26), s(19)}, bandText, 2.0f);
      canvas.drawText(L"Corvantis", RECT{s(32), 0, client.right - s(48), s(24)}, 2, bandText,
                      textflag::middle | textflag::ellipsis);
      canvas.drawIcon(18, card.closeCross,
                      card.header.hoverTarget == 2 ? bandText : blendColor(band, bandText, 75), 2.0f);
      canvas.strokeRoundRect(client, paint.sf(12), p[pal::border], 1.0f);
      // Painting adds the targets again, so the old ones go first; otherwise the list would grow
      // with each paint and the numbers would no longer match the texts.
      card.clearCopyTargets();
      paint.name(card.programName, card.programText, p[pal::text], card.row.name);
      paint.chips(0);
      paint.menuButton(0);
      // Folder box and its copy button.
      paintPathBox(canvas, card.folderBox, card.copyFolderButton, card.folderLines, p, card.header.hoverTarget == 3, 15,
                   static_cast<int>(card.header.dpi), 1.8f);
      paintCopyButton(canvas, card.copyFolderButton, p, card.header.hoverTarget == 4, card.copiedTarget == 4,
                      static_cast<int>(card.header.dpi), 1.8f);
      // Info line.
      int x = card.infoLine.left;
      {
        std::wstring text;
        std::wstring copy;
        COLORREF colour = p[pal::mutedText];
        // With one copy the process id says which it is. With more, a single id would mislead, so
        // the count stands there. A click copies the bare number, without the words around it.
        if (card.heldCount < 2) {
          text = L"PID " + std::to_wstring(card.row.pid);
          copy = std::to_wstring(card.row.pid);
        } else {
          text = std::to_wstring(card.heldCount) + L" instances held";
          copy = std::to_wstring(card.heldCount);
          colour = p[pal::warning];
        }
        paint.line(RECT{x, card.infoLine.top, card.infoLine.right, card.infoLine.bottom}, text, 1, colour, copy);
        // Moves past the text by the same 2 pixels that line() adds to its click area, so the next
        // text starts outside it.
        x += canvas.measureText(text, 1) + 2;
        const std::wstring dot = L"  \u00B7  ";
        canvas.drawText(dot, RECT{x, card.infoLine.top, card.infoLine.right, card.infoLine.bottom}, 1, p[pal::mutedText],
                        textflag::middle);
        x += canvas.measureText(dot, 1);
        // When the first text has used up the line, the VirusTotal part is left out, and its copy
        // target with it.
        if (x < card.infoLine.right) {
          const VirusTotalResult& vt = card.row.virusTotal;
          const std::wstring vtText = virusTotalStatusText(vt);
          // Red or green needs a found result: one malicious verdict is enough for red, none gives
          // green. Other states stay muted, so an unknown file does not look like a good one.
          const COLORREF vtColour = vt.kind == VirusTotalResult::found
                                        ? (vt.malicious > 0 ? p[pal::danger] : p[pal::success])
                                        : p[pal::mutedText];
          paint.line(RECT{x, card.infoLine.top, card.infoLine.right, card.infoLine.bottom}, vtText, 1, vtColour, vtText);
        }
      }
      canvas.fillRect(card.separator, p[pal::hairline]);
      const int y1 = card.parentTop;
      canvas.drawText(L"STARTED BY", RECT{s(20), y1 - s(22), card.chipsLeft - s(10), y1 - s(4)}, 0, p[pal::mutedText],
                      textflag::middle | textflag::ellipsis);
      // This line and the next form an elbow from the "STARTED BY" label to the parent.
      canvas.drawLine(paint.sf(28), static_cast<float>(y1 - s(2)), paint.sf(28), static_cast<float>(y1 + s(12)),
                      p[pal::mutedText], 1.5f);
      canvas.drawLine(paint.sf(28), static_cast<float>(y1 + s(12)), paint.sf(38), static_cast<float>(y1 + s(12)),
                      p[pal::mutedText], 1.5f);
      if (card.row.parentName.empty()) {
        // Drawn directly and not through Painter::name, so the word "none" does not become
        // something to copy.
        drawName(canvas, card.parentText, card.parentName, p[pal::mutedText]);
      } else {
        paint.name(card.parentName, card.parentText, p[pal::text], card.row.parentName);
        paint.chips(1);
        paint.menuButton(1);
        std::wstring pill = L"Checking\u2026";
        COLORREF pillColour = p[pal::mutedText];
        if (signatureShown) {
          const SignatureStatus status = card.parentSignature.status;
          pill = status == SignatureStatus::Signed     ? L"Signed"
                 : status == SignatureStatus::Unsigned ? L"Unsigned"
                                                       : signatureStatusName(status);
          pillColour = status == SignatureStatus::Signed ? p[pal::success] : p[pal::warning];
        }
        // The pill fits its text plus 20 units, and the signer's name is placed from its right
        // edge.
        const RECT pillRect{card.parentDetail.left, card.parentDetail.top,
                            card.parentDetail.left + canvas.measureText(pill, 2) + s(20), card.parentDetail.top + s(22)};
        canvas.fillRoundRect(pillRect, paint.sf(11), blendColor(p[pal::surface], pillColour, p.dark ? 18 : 12));
        canvas.drawText(pill, pillRect, 2, pillColour, textflag::centre | textflag::middle);
        // The signer is shown only for a Signed result, so a name from a signature with another
        // status does not appear beside the pill.
        if (signatureShown && card.parentSignature.status == SignatureStatus::Signed &&
            !card.parentSignature.signer.empty()) {
          paint.line(RECT{pillRect.right + s(8), pillRect.top, card.parentDetail.right, pillRect.bottom},
                     card.parentSignature.signer, 1, p[pal::mutedText], card.parentSignature.signer);
        }
      }
      // Message or rule summary.
      COLORREF summaryColour = p[pal::mutedText];
      // A message or a Block rule comes first, so a card with both Trust and Block shows its
      // summary in red.
      if (!card.message.empty() || anyRule(card, RuleChoice::Block)) {
        summaryColour = p[pal::danger];
      } else if (anyRule(card, RuleChoice::Trust)) {
        summaryColour = p[pal::success];
      }
      // The area was capped at six lines, so a longer text wraps and ends in an ellipsis instead
      // of running into the buttons.
      canvas.drawText(suspendSummaryText(card), card.messageArea, 1, summaryColour,
                      textflag::wrap | textflag::ellipsis);
      // Buttons.
      const bool blocked = anyRule(card, RuleChoice::Block);
      const bool trusted = anyRule(card, RuleChoice::Trust);
      const COLORREF top = p.dark ? RGB(0x34, 0xD3, 0x99) : RGB(0x05, 0x96, 0x69);
      const COLORREF bottom = p.dark ? RGB(0x22, 0xD3, 0xEE) : RGB(0x0D, 0x94, 0x88);
      const COLORREF allowText = p.dark ? RGB(0x03, 0x1A, 0x14) : kWhite;
      // Uses the same condition as allowEnabled in the click handling, so the look and the
      // behaviour of the button agree. The disabled form ignores the mouse.
      if (!blocked) {
        const bool hovered = card.header.hoverTarget == 0;
        canvas.fillRoundRectGradient(card.allowButton, paint.sf(10), hovered ? blendColor(top, kWhite, 10) : top,
                                     hovered ? blendColor(bottom, kWhite, 10) : bottom, true);
        canvas.drawText(allowLabel(card), card.allowButton, 4, allowText, textflag::centre | textflag::middle);
      } else {
        const COLORREF fill = blendColor(p[pal::surface], top, 30);
        canvas.fillRoundRect(card.allowButton, paint.sf(10), fill);
        canvas.drawText(allowLabel(card), card.allowButton, 4, blendColor(fill, allowText, 60),
                        textflag::centre | textflag::middle);
      }
      if (!trusted) {
        const bool hovered = card.header.hoverTarget == 1;
        canvas.fillRoundRect(card.killButton, paint.sf(10),
                             hovered ? blendColor(p[pal::danger], kWhite, 10) : p[pal::danger]);
        canvas.drawText(killLabel(card), card.killButton, 4, kWhite, textflag::centre | textflag::middle);
      } else {
        // The faded label is mixed from the faded fill, so both step back together and the button
        // still reads as Kill.
        const COLORREF fill = blendColor(p[pal::surface], p[pal::danger], 30);
        canvas.fillRoundRect(card.killButton, paint.sf(10), fill);
        canvas.drawText(killLabel(card), card.killButton, 4, blendColor(fill, kWhite, 60),
                        textflag::centre | textflag::middle);
      }
      // The canvas is finished before the icons, which go straight to the device context and so
      // land on top of its drawing.
      canvas.end();
      if (card.programIcon) {
        const int size = s(32);
        // Centred on the same height as the chips: at 96 dpi the icon covers 41 to 73, level with
        // the menu button. It stays there even when a long name runs onto more lines.
        DrawIconEx(dc, card.programName.left - s(44), s(57) - size / 2, card.programIcon.get(), size, size, 0, nullptr,
                   DI_NORMAL);
      }
      if (card.parentIcon) {
        const int size = s(28);
        DrawIconEx(dc, card.parentName.left - s(40), card.parentTop - s(2), card.parentIcon.get(), size, size, 0,
                   nullptr, DI_NORMAL);
      }
    }
  }
  EndPaint(window, &ps);
}

}  // namespace AlertWindow

}  // namespace corvantis
