// The Connectors page: the VirusTotal key card with its "What is sent?" facts, and the protocol of
// the window's two secret fields (the VirusTotal key 719 and the Telegram bot token 1008). A stored
// secret is never written into a field nor read back from one: a field shows placeholder
// characters while a value is stored, and only what the user typed since then is handed on. Every
// copy of typed text is wiped after use.
#include <windows.h>

#include <algorithm>

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

const std::wstring kPlaceholder(12, L'\uE000');

struct Fact {
  int icon;
  int tone;
  const wchar_t* text;
};
constexpr Fact kFacts[3] = {
    {62, 10, L"Only the SHA-256 hash of a program, never the file."},
    {29, 4, L"At most 4 lookups a minute with a free key."},
    {42, 5, L"Answers are kept 7 days (found) or 1 day (not found)."},
};

int slotOf(int id) { return id == 719 ? 0 : (id == 1008 ? 1 : -1); }

}  // namespace

void View::Impl::createVirusTotalKeyControls() {
  createEdit(719, page::connectors, ES_PASSWORD, {L"VirusTotal API key", L"API key"});
  createButton(720, page::connectors, L"Save key", 20, kLookPrimary, 0);
}

void View::Impl::layoutVirusTotalCard() {
  const RECT& c = contentRect;
  const int L = c.left;
  const int T = c.top - connectorsScroll;
  const int C = (c.right - L - scale(16)) / 2;
  const std::size_t cardIndex = cards.size();
  const int m = addCard(page::connectors, RECT{L, T + scale(56), L + C, T + scale(284)}, L"VirusTotal", 8, 10,
                        L"hash lookups only");
  const int v = L + C - scale(12);
  const int x0 = L + scale(20);
  placeText(719, x0, m, v - scale(8) - x0 - scale(110), scale(38));
  placeControl(720, v - scale(108), m, scale(100), scale(38));
  if (Control* save = findControl(720)) save->background = palette[pal::surface];
  Canvas& canvas = Canvas::instance();
  const bool keySaved = !config->settings.virusTotalKey.empty();
  const int width = v - x0;
  const int stateHeight = std::max(scale(20), canvas.textHeight(virusTotalStateLine(keySaved).text, 1, width) + 2);
  vtStateRect = {x0, m + scale(42), v, m + scale(42) + stateHeight};

  // Tiles: three in a row where every label, value and caption fits its tile on one line, else two
  // or one per row; texts that still do not fit wrap, the tiles of a row growing for them.
  const std::array<VirusTotalTile, 3> tiles = virusTotalTiles(keySaved);
  const int gap = scale(8);
  const int pad = scale(18);  // the texts' left and right insets together
  auto fits = [&](int columns) {
    const int inner = (width - (columns - 1) * gap) / columns - pad;
    for (const VirusTotalTile& tile : tiles) {
      if (canvas.measureText(tile.label, 0) > inner || canvas.measureText(tile.value, 2) > inner ||
          canvas.measureText(tile.caption, 1) > inner) {
        return false;
      }
    }
    return true;
  };
  const int columns = fits(3) ? 3 : (fits(2) ? 2 : 1);
  const int b = (width - (columns - 1) * gap) / columns;
  const int inner = b - pad;
  int y = vtStateRect.bottom + scale(4);
  for (int first = 0; first < 3; first += columns) {
    const int last = std::min(3, first + columns);
    int labelHeight = 0;
    int valueHeight = 0;
    int belowHeight = 0;
    for (int i = first; i < last; ++i) {
      VirusTotalTileParts& t = vtTileParts[i];
      t.valueFont = canvas.measureText(tiles[i].value, 4) > inner ? 2 : 4;
      labelHeight = std::max(labelHeight, std::max(scale(13), canvas.textHeight(tiles[i].label, 0, inner)));
      valueHeight = std::max(valueHeight, std::max(scale(18), canvas.textHeight(tiles[i].value, t.valueFont, inner)));
      const int below = tiles[i].hasQuota ? scale(8) : std::max(scale(13), canvas.textHeight(tiles[i].caption, 1, inner));
      belowHeight = std::max(belowHeight, below);
    }
    for (int i = first; i < last; ++i) {
      VirusTotalTileParts& t = vtTileParts[i];
      const int left = x0 + (i - first) * (b + gap);
      const int textLeft = left + scale(10);
      t.label = {textLeft, y + scale(7), textLeft + inner, y + scale(7) + labelHeight};
      t.value = {textLeft, t.label.bottom, textLeft + inner, t.label.bottom + valueHeight};
      // The quota bar sits 4 px below the value; a caption starts just under it.
      const int belowTop = t.value.bottom + (tiles[i].hasQuota ? scale(4) : -scale(1));
      t.below = {textLeft, belowTop, left + b - (tiles[i].hasQuota ? scale(10) : scale(8)),
                 belowTop + (tiles[i].hasQuota ? scale(4) : belowHeight)};
      vtTiles[i] = {left, y, left + b, y + scale(7) + labelHeight + valueHeight + belowHeight + scale(4)};
    }
    y = vtTiles[first].bottom + gap;
  }
  y -= gap;
  const int runHeight = std::max(scale(18), canvas.textHeight(virusTotalRunLine(keySaved).text, 1, width) + 2);
  vtRunLine = {x0, y + scale(4), v, y + scale(4) + runHeight};
  const int usageHeight = std::max(scale(18), canvas.textHeight(virusTotalUsageLine(keySaved), 1, width) + 2);
  vtUsageLine = {x0, vtRunLine.bottom, v, vtRunLine.bottom + usageHeight};
  cards[cardIndex].rect.bottom = vtUsageLine.bottom + scale(12);
  // "What is sent?"
  const int S = L + C + scale(16);
  const int a = S + scale(20);
  const int textLeft = a + scale(40);
  const int textRight = S + C - scale(20);
  y = T + scale(112);
  for (int i = 0; i < 3; ++i) {
    const int z = std::max(scale(28), canvas.textHeight(kFacts[i].text, 3, textRight - textLeft) + 2);
    factLayout[i] = {a, y + (z - scale(28)) / 2, a + scale(28), y + (z - scale(28)) / 2 + scale(28)};
    factLayout[3 + i] = {textLeft, y, textRight, y + z};
    y += z + scale(12);
  }
  addCard(page::connectors, RECT{S, T + scale(56), S + C, y + scale(4)}, L"What is sent?", 21, 6, L"");

  // The page scrolls by as much as the taller card reaches below the content area.
  const int needed = std::max<int>(cards[cardIndex].rect.bottom, y + scale(4)) + scale(8);
  const int maximum = std::max(0, needed + connectorsScroll - static_cast<int>(c.bottom));
  connectorsScrollMax = maximum;
  if (connectorsScroll > maximum) {
    connectorsScroll = maximum;
    cards.resize(cardIndex);
    layoutVirusTotalCard();
  }
}

void View::Impl::paintVirusTotalFacts(Canvas& canvas) {
  paintVirusTotalCard(canvas);
  for (int i = 0; i < 3; ++i) {
    const COLORREF colour = themeColor(kFacts[i].tone);
    canvas.fillRoundRect(factLayout[i], scalef(8), blendColor(palette[pal::surface], colour, dark ? 18 : 12));
    canvas.drawIcon(kFacts[i].icon, insetRect(factLayout[i], scale(7), scale(7)), colour, 2.0f);
    canvas.drawText(kFacts[i].text, factLayout[3 + i], 3, palette[pal::secondaryText], textflag::wrap | textflag::middle);
  }
}

void View::Impl::focusVirusTotalKey(bool select) {
  showPage(page::connectors);
  if (!select) return;
  if (HWND field = controlWindow(719)) {
    SetFocus(field);
    SendMessageW(field, EM_SETSEL, 0, -1);
  }
}

void View::Impl::maskSecretField(int id, bool stored) {
  const int slot = slotOf(id);
  HWND field = controlWindow(id);
  if (slot < 0 || !field) return;
  if (secretEdited[slot] && GetFocus() == field) return;  // the user is typing
  secretEdited[slot] = false;
  secretGuard = true;
  const int length = GetWindowTextLengthW(field);
  if (length > 0) {
    // Blanks first, so the edit control's own buffer no longer holds the typed characters.
    const std::wstring blanks(static_cast<std::size_t>(length), L' ');
    SetWindowTextW(field, blanks.c_str());
  }
  SetWindowTextW(field, stored ? kPlaceholder.c_str() : L"");
  secretGuard = false;
}

bool View::Impl::onSecretFieldChange(int id, int code) {
  const int slot = slotOf(id);
  if (slot < 0 || code != EN_CHANGE || secretGuard) return false;
  secretEdited[slot] = true;
  HWND field = controlWindow(id);
  std::wstring text = windowText(field);
  if (text.find(L'\uE000') != std::wstring::npos) {
    std::wstring kept;
    for (wchar_t ch : text) {
      if (ch != L'\uE000') kept.push_back(ch);
    }
    secretGuard = true;
    SetWindowTextW(field, kept.c_str());
    secretGuard = false;
    const auto end = static_cast<LPARAM>(kept.size());
    SendMessageW(field, EM_SETSEL, static_cast<WPARAM>(end), end);
    wipeString(kept);
  }
  wipeString(text);
  return false;
}

std::optional<std::wstring> View::Impl::editedSecretField(int id) {
  const int slot = slotOf(id);
  if (slot < 0 || !secretEdited[slot]) return std::nullopt;
  std::wstring text = windowText(controlWindow(id));
  std::optional<std::wstring> result(text);
  wipeString(text);
  return result;
}

}  // namespace corvantis
