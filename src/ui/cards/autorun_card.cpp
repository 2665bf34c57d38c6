// The autostart card: a top-most popup about one new, changed, removed or switched-off autostart
// entry. It shows what the entry is and why it may matter, and hands the chosen answer to the view;
// it never acts on the entry itself.
#include <windows.h>

#include <algorithm>

#include "autostart/entry.h"
#include "core/shell.h"
#include "core/text.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// A row is turned into a card record, laid out, and handed to a popup window that owns it from
// then on. autorunCardProc paints and frees the record itself and gives other messages to
// handleCardMessage through hooks; a click goes from autorunCardHit to onClick and, for an answer,
// to submitAutorunAnswer, which destroys the window before calling back. The list of open cards is
// shared with the other card kinds, so autorunCardOf picks out this kind by window procedure.
constexpr wchar_t kClassName[] = L"Corvantis.AutorunAlert";
constexpr std::uint32_t kSwitchedOff = autostart::EntryFlag::disabled;
// The flags that decide whether an open card of the same entry is out of date and must be
// replaced.
constexpr std::uint32_t kStateBits =
    kSwitchedOff | AutorunRowFlag::flaggedDisabled | AutorunRowFlag::quarantined | AutorunRowFlag::removed;

LRESULT CALLBACK autorunCardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

bool isRemoved(const AutorunRow& row) { return (row.flags & AutorunRowFlag::removed) != 0; }

// Not removed, switched off, and by this program.
bool isDisabledCard(const AutorunRow& row) {
  return !isRemoved(row) && (row.flags & kSwitchedOff) != 0 && (row.flags & AutorunRowFlag::switchedOffByUs) != 0;
}

// Targets are the numbers autorunCardHit returns, not indexes into targetRects: the close cross is
// target 10 but rectangle 4. Once an answer is submitted the card is freed, so those branches
// return at once.
void onClick(HWND window, AutorunCard& card, int target) {
  if (target >= 0 && target < card.buttonCount) {
    if (card.buttonEnabled[target]) AlertWindow::submitAutorunAnswer(window, card, card.buttonChoices[target]);
    return;
  }
  switch (target) {
    case 10:
      // Closing by the cross counts as the answer Keep, so the view hears of it as well.
      AlertWindow::submitAutorunAnswer(window, card, AutorunAlertChoice::Keep);
      return;
    case 11:
      if (card.fileIsLocal) openFolderAndSelect(card.filePath);
      return;
    case 13:
      AlertWindow::fileMenu(window, card.targetRects[7], card.filePath, card.row.sha256, true, card.fileIsLocal,
                            card.menuChooser);
      return;
    default:
      break;
  }
  if (target == 12) {
    AlertWindow::copyWithMark(window, card.filePath, card.copiedTarget, 12);
  } else if (target >= 100 && static_cast<std::size_t>(target - 100) < card.copyTargets.size()) {
    // The mark is the index without the offset: target 103 copies entry 3 and marks 3.
    AlertWindow::copyWithMark(window, card.copyTargets[static_cast<std::size_t>(target - 100)].second,
                              card.copiedTarget, target - 100);
  }
}

LRESULT CALLBACK autorunCardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_NCCREATE has stored the record, and again after WM_NCDESTROY has cleared it;
  // such messages get default handling.
  auto* card = AlertWindow::cardRecord<AutorunCard>(window, message, lParam);
  if (!card) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      AlertWindow::paintAutorunCard(window, *card);
      return 0;
    case WM_NCDESTROY:
      // The pointer is cleared before the record is freed, so a later lookup on this window finds
      // null and not freed memory.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      delete card;
      return DefWindowProcW(window, message, wParam, lParam);
    default:
      break;
  }
  // The hooks are built anew for each message and hold the raw card pointer, so they must not be
  // kept beyond this call. A click may free the card inside handleCardMessage, which is why
  // nothing below it reads the card.
  AlertWindow::CardHooks hooks;
  hooks.hit = [card](POINT point) { return AlertWindow::autorunCardHit(*card, point); };
  hooks.click = [window, card](int target) { onClick(window, *card, target); };
  hooks.enabled = [card](int target) {
    if (target >= 0 && target < card->buttonCount) return card->buttonEnabled[target];
    if (target == 11) return card->fileIsLocal;
    return true;
  };
  hooks.layout = [card] { AlertWindow::autorunDetails(*card, card->locationText); };
  hooks.copiedTarget = &card->copiedTarget;
  hooks.dragBottom = card->headerHeight;
  hooks.disabledCursor = IDC_NO;
  LRESULT result = 0;
  if (AlertWindow::handleCardMessage(window, card->header, hooks, message, wParam, lParam, result)) return result;
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

namespace AlertWindow {

AutorunCard* autorunCardOf(HWND window) { return recordOf<AutorunCard>(window, autorunCardProc); }

std::vector<HWND> autorunCards() {
  return openCardsWhere([](HWND window) { return autorunCardOf(window) != nullptr; });
}

bool sameAutorunEntry(const AutorunRow& a, const AutorunRow& b) {
  return a.kind == b.kind && equalsNoCase(a.source, b.source) && equalsNoCase(a.sid, b.sid) &&
         equalsNoCase(a.key, b.key);
}

void createAutorunCard(HWND owner, const Palette& palette, int fallbackDpi, const AutorunRow& row,
                       const std::wstring& locationText, AutorunAnswer answer, CardMenuChooser chooser) {
  if (!registerCardClass(kClassName, autorunCardProc)) return;
  // An open card of the same entry: kept when it shows the same state, else replaced in its place.
  std::size_t place = static_cast<std::size_t>(-1);
  // A copy of the list, so destroying a card cannot disturb the walk.
  const std::vector<HWND> open = openCards();
  for (std::size_t i = 0; i < open.size(); ++i) {
    const AutorunCard* other = autorunCardOf(open[i]);
    if (!other || !sameAutorunEntry(other->row, row)) continue;
    if ((other->row.flags & kStateBits) == (row.flags & kStateBits)) return;
    place = i;
    DestroyWindow(open[i]);
    break;
  }
  auto card = std::make_unique<AutorunCard>();
  card->header.dpi = static_cast<std::uint32_t>(primaryMonitorDpi(fallbackDpi));
  card->row = row;
  card->palette = palette;
  card->answer = std::move(answer);
  card->menuChooser = std::move(chooser);
  card->filePath = row.programFile();
  card->locationText = locationText;
  card->fileIsLocal = (row.flags & autostart::EntryFlag::remote) == 0 && isLocalDrivePath(card->filePath);
  const bool disabledCard = isDisabledCard(row);
  // Removed is tested before new, so a row with both flags is shown as removed.
  card->caption = disabledCard             ? L"Autostart entry disabled"
                  : isRemoved(row)         ? L"Autostart entry removed"
                  : (row.flags & AutorunRowFlag::newEntry) ? L"New autostart entry"
                                                            : L"Autostart entry changed";
  card->title = card->caption + L"  \u00B7  " + autostart::tabName(row.kind);
  card->subtitle = row.detail.empty() ? row.group : row.detail;
  autorunCardTone(*card);
  if (isRemoved(row)) {
    // A count of one also limits hit testing and clicks, so the other three buttons do not exist
    // for a removed entry.
    card->buttonCount = 1;
    card->buttonLabels[0] = L"OK";
    card->buttonChoices[0] = AutorunAlertChoice::Keep;
  } else if (disabledCard) {
    card->buttonLabels[0] = L"Keep off";
    card->buttonLabels[1] = L"Enable";
    card->buttonChoices[1] = AutorunAlertChoice::Enable;
  }
  // The second button's permission must follow its action: Enable on a disabled card, Disable on
  // the others.
  const std::uint32_t switchBit = disabledCard ? autostart::actionBit(autostart::Action::Enable)
                                               : autostart::actionBit(autostart::Action::Disable);
  card->buttonEnabled[0] = true;
  card->buttonEnabled[1] = (row.allowed & switchBit) != 0;
  card->buttonEnabled[2] = (row.allowed & autostart::actionBit(autostart::Action::Delete)) != 0;
  card->buttonEnabled[3] = card->fileIsLocal && (row.flags & autostart::EntryFlag::missingFile) == 0;
  // The layout has to run before the window is made, because it sets the width and height used to
  // create it.
  autorunDetails(*card, locationText);
  // A file that is not local passes an empty path, which gives the generic icon.
  card->icon.reset(programIcon(card->fileIsLocal ? card->filePath : std::wstring()));
  const int width = card->header.width;
  const int height = card->header.height;
  // The record's address is taken before the move empties card. It may be used only after a window
  // is returned, since on failure the record is already freed.
  AutorunCard* record = card.get();  // the window's once it is made
  // A copy, so the title text does not depend on the record while its ownership changes hands.
  const std::wstring caption = record->caption;
  HWND window = createCardWindow(std::move(card), WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName,
                                 caption.c_str(), width, height, owner);
  if (!window) return;
  setCardRegion(window, width, height, record->header.dpi);
  auto& cards = openCards();
  // The replacement takes the old card's place in the deck. If the old one was last, say place 2
  // with two cards left, adding at the end gives the same position.
  if (place < cards.size()) {
    cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(place), window);
  } else {
    cards.push_back(window);
  }
  stackCards();
  // Shown without activation, so the keyboard focus stays where the user is typing.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MessageBeep(MB_ICONEXCLAMATION);
}

int autorunCardHit(const AutorunCard& card, POINT point) {
  for (int i = 0; i < card.buttonCount; ++i) {
    if (rectHas(card.targetRects[i], point)) return i;
  }
  if (rectHas(card.targetRects[4], point)) return 10;
  // The copy and menu buttons are tested before the path box, so a point that lies in both goes to
  // the button.
  if (rectHas(card.targetRects[6], point)) return 12;
  if (rectHas(card.targetRects[7], point)) return 13;
  if (rectHas(card.targetRects[5], point)) return 11;
  for (std::size_t i = 0; i < card.copyTargets.size(); ++i) {
    if (rectHas(card.copyTargets[i].first, point)) return 100 + static_cast<int>(i);
  }
  return -1;
}

void submitAutorunAnswer(HWND window, AutorunCard& card, AutorunAlertChoice choice) {
  // Copies first: destroying the window frees the record.
  const AutorunRow row = card.row;
  const AutorunAnswer answer = card.answer;
  // The window goes first, so whatever the answer opens, such as a message, does not meet this
  // card; from here on the card reference is dead.
  DestroyWindow(window);
  if (answer) answer(row, choice);
}

void refreshAutorunCardsVirusTotal(const std::vector<AutorunRow>& rows) {
  for (HWND window : autorunCards()) {
    AutorunCard* card = autorunCardOf(window);
    if (!card || isRemoved(card->row)) continue;
    const AutorunRow* live = nullptr;
    for (const AutorunRow& row : rows) {
      if (!row.deleted && sameAutorunEntry(row, card->row)) {
        live = &row;
        break;
      }
    }
    if (!live) continue;
    // The id is brought up to date even when the result has not changed.
    card->row.id = live->id;
    // With another hash the live result is about a different file from the one the card shows.
    if (card->row.sha256 != live->sha256) continue;
    const VirusTotalResult& now = live->virusTotal;
    const VirusTotalResult& shown = card->row.virusTotal;
    // An empty result does not wipe one already shown, and an equal one causes no repaint; 3 of 72
    // becoming 4 of 72 goes through.
    if (now.kind == VirusTotalResult::none ||
        (now.kind == shown.kind && now.malicious == shown.malicious && now.engines == shown.engines)) {
      continue;
    }
    card->row.virusTotal = now;
    for (CardDetailRow& detail : card->detailRows) {
      // The line is found by its label, so this text must match the one the layout gives it. Its
      // text and colour change in place, without laying the card out again.
      if (detail.label != L"VIRUSTOTAL") continue;
      detail.display = detail.copy = virusTotalStatusText(now);
      detail.colour = virusTotalColour(card->palette, now);
    }
    autorunCardTone(*card);
    InvalidateRect(window, nullptr, FALSE);
  }
}

}  // namespace AlertWindow

}  // namespace corvantis
