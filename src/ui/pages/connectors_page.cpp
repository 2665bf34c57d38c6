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
  createEdit(719, page::connectors, ES_PASSWORD, L"VirusTotal API key");
  createButton(720, page::connectors, L"Save key", 20, kLookPrimary, 0);
}

void View::Impl::layoutVirusTotalCard() {
  const RECT& c = contentRect;
  const int L = c.left;
  const int T = c.top;
  const int C = (c.right - L - scale(16)) / 2;
  const int m = addCard(page::connectors, RECT{L, T + scale(56), L + C, T + scale(284)}, L"VirusTotal", 8, 10,
                        L"hash lookups only");
  const int v = L + C - scale(12);
  const int x0 = L + scale(20);
  placeText(719, x0, m, v - scale(8) - x0 - scale(110), scale(38));
  placeControl(720, v - scale(108), m, scale(100), scale(38));
  if (Control* save = findControl(720)) save->background = palette[pal::surface];
  vtStateRect = {x0, m + scale(42), v, m + scale(62)};
  const int y1 = m + scale(66);
  const int b = (v - scale(24) - x0) / 3;
  for (int i = 0; i < 3; ++i) {
    const int left = x0 + i * (b + scale(8));
    vtTiles[i] = {left, y1, left + b, y1 + scale(54)};
  }
  vtRunLine = {x0, y1 + scale(58), v, y1 + scale(76)};
  vtUsageLine = {x0, y1 + scale(76), v, y1 + scale(94)};
  // "What is sent?"
  const int S = L + C + scale(16);
  const int a = S + scale(20);
  const int textLeft = a + scale(40);
  const int textRight = S + C - scale(20);
  int y = T + scale(112);
  Canvas& canvas = Canvas::instance();
  for (int i = 0; i < 3; ++i) {
    const int z = std::max(scale(28), canvas.textHeight(kFacts[i].text, 3, textRight - textLeft) + 2);
    factLayout[i] = {a, y + (z - scale(28)) / 2, a + scale(28), y + (z - scale(28)) / 2 + scale(28)};
    factLayout[3 + i] = {textLeft, y, textRight, y + z};
    y += z + scale(12);
  }
  addCard(page::connectors, RECT{S, T + scale(56), S + C, y + scale(4)}, L"What is sent?", 21, 6, L"");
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
