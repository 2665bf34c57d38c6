// The suspend card: a top-most popup that asks about one held program (and its parent), with rule
// chips for both, Allow and Kill, and the parent's signature checked on a thread of its own.
#include <windows.h>

#include <algorithm>

#include "core/shell.h"
#include "core/text.h"
#include "core/workers.h"
#include "ui/cards/alert_cards.h"

namespace corvantis {

namespace {

constexpr wchar_t kClassName[] = L"Corvantis.SuspendAlert";
// Posted by the check thread with the request number in lParam; the result itself waits in the
// shared state.
constexpr UINT kSignatureReady = WM_APP + 7;

LRESULT CALLBACK suspendCardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

bool anyRule(const SuspendCard& card, RuleChoice choice) {
  return card.programRule == static_cast<int>(choice) || card.parentRule == static_cast<int>(choice);
}
// A rule on either row counts. Trust on the program with Ask on the parent leaves Allow on and
// Kill off; Trust on one row and Block on the other turns both off.
bool allowEnabled(const SuspendCard& card) { return !anyRule(card, RuleChoice::Block); }
bool killEnabled(const SuspendCard& card) { return !anyRule(card, RuleChoice::Trust); }

// The check thread: it holds its own share of the request state, a copy of the path and the card's
// window handle, never the card itself.
void parentSignatureThread(std::shared_ptr<AlertWindow::SignatureRequests> state, HWND card, std::uint64_t request,
                           std::wstring path) {
  // Read before the lock is taken, so a slow signature check does not hold up the window thread,
  // which takes the same mutex.
  SignatureInfo info = readSignature(path);
  {
    std::lock_guard lock(state->mutex);
    // WM_NCDESTROY removes the number from `pending`, so a missing number means the card is gone
    // and the result has no reader.
    if (!state->pending.count(request)) return;
    state->results[request] = std::move(info);
  }
  // A message that cannot be posted will not bring anyone to collect the result, so it is removed
  // here instead of staying in the map.
  if (!PostMessageW(card, kSignatureReady, 0, static_cast<LPARAM>(request))) {
    std::lock_guard lock(state->mutex);
    state->results.erase(request);
  }
}

void onSignatureReady(HWND window, SuspendCard& card, std::uint64_t request) {
  // Window handles can be reused, so a late message may reach another card. The request number
  // ties the result to the card that asked for it.
  if (card.parentRequest == 0 || card.parentRequest != request) return;
  auto state = AlertWindow::sharedState();
  {
    std::lock_guard lock(state->mutex);
    auto found = state->results.find(request);
    if (found == state->results.end()) return;
    card.parentSignature = found->second;
    state->results.erase(found);
  }
  card.parentSignatureKnown = true;
  // The verdict can rule Block out. The rule then falls back to Ask, and the buttons are split
  // again because their widths depend on Block.
  if (card.parentRule == static_cast<int>(RuleChoice::Block) && !card.choiceAllowed(true, RuleChoice::Block)) {
    card.parentRule = static_cast<int>(RuleChoice::Ask);
    AlertWindow::splitSuspendButtons(card);
  }
  InvalidateRect(window, nullptr, FALSE);
}

// Takes the target numbers that suspendCardHit gives out. Submitting an answer may destroy the
// card, so those cases return without touching it again.
void onClick(HWND window, SuspendCard& card, int target) {
  switch (target) {
    case 0:
      if (allowEnabled(card)) AlertWindow::submitSuspendAnswer(window, card, AlertAction::Allow);
      return;
    case 1:
      if (killEnabled(card)) AlertWindow::submitSuspendAnswer(window, card, AlertAction::Kill);
      return;
    case 2:
      AlertWindow::submitSuspendAnswer(window, card, AlertAction::Dismiss);
      return;
    case 3:
      openFolderAndSelect(card.row.path);
      return;
    case 5:
      AlertWindow::fileMenu(window, card.programMenuButton, card.row.path, card.row.sha256, true, true,
                            card.menuChooser);
      return;
    case 6:
      AlertWindow::fileMenu(window, card.parentMenuButton, card.row.parentPath, L"", false, true, card.menuChooser);
      return;
    default:
      break;
  }
  if (target >= 50 && target <= 55) {
    // Undoes the numbering of the chips: target 54 gives 4 / 3 = 1, the parent's row, and 4 % 3 =
    // 1, Trust.
    const int rowIndex = (target - 50) / 3;
    const auto choice = static_cast<RuleChoice>((target - 50) % 3);
    if (!card.choiceAllowed(rowIndex == 1, choice)) return;
    (rowIndex == 0 ? card.programRule : card.parentRule) = static_cast<int>(choice);
    // A message hides the rule summary, so it has to go for the user to see what the new choice
    // means.
    card.message.clear();
    AlertWindow::splitSuspendButtons(card);
    InvalidateRect(window, nullptr, FALSE);
    return;
  }
  if (target == 4) {
    // Targets from 100 up index a list that painting rebuilds, hence the bounds check before one
    // is used.
    AlertWindow::copyWithMark(window, card.row.path, card.copiedTarget, target);
  } else if (target >= 100 && static_cast<std::size_t>(target - 100) < card.copyTargets.size()) {
    AlertWindow::copyWithMark(window, card.copyTargets[static_cast<std::size_t>(target - 100)].second,
                              card.copiedTarget, target);
  }
}

LRESULT CALLBACK suspendCardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* card = AlertWindow::cardRecord<SuspendCard>(window, message, lParam);
  // Without a record there is no card state to work on, so the message gets the default handling.
  if (!card) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      AlertWindow::paintSuspendCard(window, *card);
      return 0;
    case kSignatureReady:
      onSignatureReady(window, *card, static_cast<std::uint64_t>(lParam));
      return 0;
    case WM_NCDESTROY: {
      // Removing the pending number tells a running check to discard its result. Removing the
      // result covers a check that finished but whose message was not handled yet.
      if (card->parentRequest != 0) {
        auto state = AlertWindow::sharedState();
        std::lock_guard lock(state->mutex);
        state->pending.erase(card->parentRequest);
        state->results.erase(card->parentRequest);
      }
      // The pointer is cleared before the delete, so the window no longer leads to freed memory.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      delete card;
      return DefWindowProcW(window, message, wParam, lParam);
    }
    default:
      break;
  }
  // The hooks are built anew for each message and hold the bare card pointer, so they must not be
  // kept beyond this call.
  AlertWindow::CardHooks hooks;
  hooks.hit = [card](POINT point) { return AlertWindow::suspendCardHit(*card, point); };
  hooks.click = [window, card](int target) { onClick(window, *card, target); };
  hooks.enabled = [card](int target) {
    if (target == 0) return allowEnabled(*card);
    if (target == 1) return killEnabled(*card);
    if (target >= 50 && target <= 55) {
      return card->choiceAllowed((target - 50) / 3 == 1, static_cast<RuleChoice>((target - 50) % 3));
    }
    return true;
  };
  hooks.layout = [card] { AlertWindow::layoutSuspendCard(*card); };
  hooks.copiedTarget = &card->copiedTarget;
  hooks.dragBottom = card->folderBox.top;
  LRESULT result = 0;
  if (AlertWindow::handleCardMessage(window, card->header, hooks, message, wParam, lParam, result)) return result;
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// The program's row accepts every choice, and Ask is open on both rows. A parent needs a known
// path for Trust or Block, and Block also waits for the signature. It is refused when a signed
// parent's signer contains the platform vendor's name in any letter case; other results permit it.
bool SuspendCard::choiceAllowed(bool parentRow, RuleChoice choice) const {
  if (!parentRow || choice == RuleChoice::Ask) return true;
  if (row.parentPath.empty()) return false;
  if (choice == RuleChoice::Trust) return true;
  if (!parentSignatureKnown) return false;
  return !(parentSignature.status == SignatureStatus::Signed &&
           toLower(parentSignature.signer).find(L"microsoft") != std::wstring::npos);
}

namespace AlertWindow {

std::shared_ptr<SignatureRequests> sharedState() {
  // Every check thread keeps its own reference, so the state outlives this static if it must.
  static const std::shared_ptr<SignatureRequests> state = std::make_shared<SignatureRequests>();
  return state;
}

SuspendCard* suspendCardOf(HWND window) { return recordOf<SuspendCard>(window, suspendCardProc); }

std::vector<HWND> suspendCards() {
  return openCardsWhere([](HWND window) { return suspendCardOf(window) != nullptr; });
}

bool hasSuspendCard() { return !suspendCards().empty(); }

void createSuspendCard(HWND owner, const Palette& palette, int fallbackDpi, const ProcessRow& row,
                       SuspendAnswer answer, int heldCount, const std::wstring& message, CardMenuChooser chooser) {
  registerCardClass(kClassName, suspendCardProc);
  // Keeps one card per program: a row that matches an open card by process or by hash updates that
  // card and opens no second one.
  for (HWND window : suspendCards()) {
    SuspendCard* open = suspendCardOf(window);
    if (!open) continue;
    const bool sameId = open->row.id == row.id;
    if (sameId && !sameProcess(open->row, row)) {
      DestroyWindow(window);  // its row id was reused
      continue;
    }
    if (sameId || (!row.sha256.empty() && open->row.sha256 == row.sha256)) {
      // The count only grows here. Lowering it, and closing a card with no held copies left, is
      // the work of refreshSuspendCards.
      if (open->heldCount < heldCount) {
        open->heldCount = heldCount;
        InvalidateRect(window, nullptr, FALSE);
      }
      return;
    }
  }
  auto card = std::make_unique<SuspendCard>();
  // The row, dpi and message have to be set before layoutSuspendCard, which measures the names and
  // the message at that dpi to find the window's size.
  card->row = row;
  card->palette = palette;
  card->header.dpi = static_cast<std::uint32_t>(primaryMonitorDpi(fallbackDpi));
  card->answer = std::move(answer);
  card->menuChooser = std::move(chooser);
  card->heldCount = heldCount >= 2 ? heldCount : 1;
  card->message = message;
  layoutSuspendCard(*card);
  card->programIcon.reset(programIcon(row.path));
  if (!row.parentName.empty()) card->parentIcon.reset(programIcon(row.parentPath));
  const int width = card->header.width;
  const int height = card->header.height;
  // Ownership moves into createCardWindow on the next line, so this pointer may be used only after
  // the window is known to exist.
  SuspendCard* record = card.get();  // the window's once it is made
  HWND window = createCardWindow(std::move(card), WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClassName,
                                 L"Process suspended", width, height, owner);
  if (!window) return;
  setCardRegion(window, width, height, record->header.dpi);
  if (!row.parentPath.empty()) {
    auto state = sharedState();
    std::uint64_t request = 0;
    {
      std::lock_guard lock(state->mutex);
      request = state->nextRequest++;
      // Registered before the thread starts; otherwise a quick check could find its number missing
      // and throw its result away.
      state->pending.insert(request);
    }
    record->parentRequest = request;
    if (!startDetachedThread([state, window, request, path = row.parentPath] {
          parentSignatureThread(state, window, request, path);
        })) {
      // No thread: the parent stays "Checking…" and Block on it stays unavailable.
      std::lock_guard lock(state->mutex);
      state->pending.erase(request);
    }
  }
  openCards().push_back(window);
  stackCards();
  // Shown without activation, so the popup does not take the keyboard from the window the user is
  // typing in.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MessageBeep(MB_ICONEXCLAMATION);
}

// Looks for the card's process by row id first, then by process id for a row given again under a
// new id. Returns false when neither finds it or no copy is held, and the caller closes the card.
bool freshSuspendRow(const ProcessRow& cardRow, const std::vector<ProcessRow>& rows, ProcessRow& fresh, int& count) {
  const ProcessRow* found = nullptr;
  for (const ProcessRow& r : rows) {
    if (r.id == cardRow.id && r.started == cardRow.started && equalsNoCase(r.path, cardRow.path)) {
      found = &r;
      break;
    }
  }
  // A start time of 0 cannot tell two processes apart, so the looser match by process id is not
  // tried with it.
  if (!found && cardRow.started != 0) {
    for (const ProcessRow& r : rows) {
      if (r.pid == cardRow.pid && r.started == cardRow.started && equalsNoCase(r.path, cardRow.path)) {
        found = &r;
        break;
      }
    }
  }
  count = found ? heldCopies(*found, rows) : 0;
  if (found) fresh = *found;
  return found && count > 0;
}

void refreshSuspendCards(const std::vector<ProcessRow>& rows) {
  for (HWND window : suspendCards()) {
    SuspendCard* card = suspendCardOf(window);
    if (!card) continue;
    ProcessRow fresh;
    int count = 0;
    // The cards are walked over a separate list of handles, so destroying a window here does not
    // disturb the loop.
    if (!freshSuspendRow(card->row, rows, fresh, count)) {
      DestroyWindow(window);
      continue;
    }
    const VirusTotalResult& a = card->row.virusTotal;
    const VirusTotalResult& b = fresh.virusTotal;
    // Repaints only when something the card shows has changed. This compares with the old row, so
    // it must come before the move into card->row below.
    if (count != card->heldCount || fresh.pid != card->row.pid || a.kind != b.kind || a.malicious != b.malicious ||
        a.engines != b.engines) {
      InvalidateRect(window, nullptr, FALSE);
    }
    // The names and paths stay as the card first showed them.
    fresh.name = card->row.name;
    fresh.path = card->row.path;
    fresh.parentName = card->row.parentName;
    fresh.parentPath = card->row.parentPath;
    // A refreshed row may come without its hash. Keeping the old one lets later copies of the
    // program still match this card.
    if (fresh.sha256.empty()) fresh.sha256 = card->row.sha256;
    card->row = std::move(fresh);
    card->heldCount = count;
  }
}

// The order matters where areas overlap: the copy button lies inside the folder box, so it is
// tested first, or a click on it would open the folder. Chips give 50 + 3 * row + i, so the
// parent's Block is 55; -1 means no target.
int suspendCardHit(const SuspendCard& card, POINT point) {
  if (rectHas(card.allowButton, point)) return 0;
  if (rectHas(card.killButton, point)) return 1;
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 3; ++i) {
      if (rectHas(card.chips[row][i], point)) return 50 + 3 * row + i;
    }
  }
  if (rectHas(card.closeCross, point)) return 2;
  if (rectHas(card.copyFolderButton, point)) return 4;
  if (rectHas(card.programMenuButton, point)) return 5;
  if (rectHas(card.parentMenuButton, point)) return 6;
  if (rectHas(card.folderBox, point)) return 3;
  for (std::size_t i = 0; i < card.copyTargets.size(); ++i) {
    if (rectHas(card.copyTargets[i].first, point)) return 100 + static_cast<int>(i);
  }
  return -1;
}

void submitSuspendAnswer(HWND window, SuspendCard& card, std::int32_t action) {
  // Only a rule that agrees with the button goes along: Allow carries Trust (1), Kill carries
  // Block (2), and Dismiss carries none. Allow with Trust on the program and Ask on the parent
  // sends 1 and 0.
  const int t = action == AlertAction::Allow ? 1 : action == AlertAction::Kill ? 2 : 0;
  AlertDecision decision;
  decision.action = action;
  decision.programRule = card.programRule == t ? t : 0;
  decision.parentRule = card.parentRule == t ? t : 0;
  AlertOutcome outcome;
  if (card.answer) {
    SuspendAnswer answer = card.answer;  // the card may be destroyed while it runs
    const ProcessRow row = card.row;
    outcome = answer(row, decision);
  }
  // The callback may have destroyed the card, so `card` is compared by address alone until the
  // window is shown to hold the same record.
  SuspendCard* still = suspendCardOf(window);
  if (still != &card) return;
  if (outcome.done) {
    DestroyWindow(window);
  } else {
    // An answer that was not carried out keeps the card open and shows the reason in place of the
    // rule summary.
    card.message = outcome.message;
    InvalidateRect(window, nullptr, FALSE);
  }
}

}  // namespace AlertWindow

}  // namespace corvantis
