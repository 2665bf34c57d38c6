// Autostart alerts in the view: opening a card for a reported row, raising late cards for rows the
// window missed (throttled, once per entry), and carrying out a card's answer after checking that
// the entry is still what the card showed.
#include <windows.h>

#include "autostart/entry.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Rows the engine reports become cards here, and a card's answer becomes an action on the engine's
// current row. showMissedAutorunCards compares each row's first-seen time with a saved mark and
// calls raiseAutorunAlert, which gives the card a callback into autorunAlertChoice. That looks the
// entry up again and passes the live row, through callbacks.authorize when it is set, to
// runAutorunAlertAction. raisedAutorunCards links the two ways of raising a card, so the scan
// skips an entry that already had one.
constexpr std::uint64_t kMissedScanEveryMs = 5000;
constexpr std::uint64_t kSettleFileTime = 100'000'000;  // 10 s in 100-ns units

bool switchedOffByProgram(const AutorunRow& row) {
  return (row.flags & autostart::EntryFlag::disabled) != 0 && (row.flags & AutorunRowFlag::switchedOffByUs) != 0;
}

}  // namespace

// The key is recorded before the card is made, so the entry counts as raised even if no window
// opens. With alerts switched off nothing is recorded.
void View::Impl::raiseAutorunAlert(const AutorunRow& row) {
  if (!config->settings.autorunAlerts) return;
  raisedAutorunCards.insert(autorunRowKey(row));
  AlertWindow::createAutorunCard(
      window, palette, dpi, row, autorunLocationText(row, cachedCurrentUserSid()),
      [this](const AutorunRow& answered, AutorunAlertChoice choice) { autorunAlertChoice(answered, choice); },
      chooser.menu);
}

void View::Impl::showMissedAutorunCards(bool force) {
  const std::uint64_t tick = tickClock ? tickClock() : GetTickCount64();
  // A last scan of 0 means none has run yet. After a scan at tick 10000, a call at 14999 returns
  // and one at 15000 scans; force skips the wait.
  if (!force && lastMissedCardScan != 0 && tick - lastMissedCardScan < kMissedScanEveryMs) return;
  lastMissedCardScan = tick;
  const std::vector<AutorunRow> rows = engine->autorunRows();
  AlertWindow::refreshAutorunCardsVirusTotal(rows);
  const std::uint64_t now = fileTimeClock ? fileTimeClock() : nowFileTime();
  if (!autorunCardsSeenLoaded) {
    autorunCardsSeenLoaded = true;
    autorunCardsSeenMark = callbacks.autorunCardsSeen ? callbacks.autorunCardsSeen() : 0;
    if (autorunCardsSeenMark == 0) {
      // A first run raises no late card for what was there before it.
      autorunCardsSeenMark = now;
      if (callbacks.setAutorunCardsSeen) callbacks.setAutorunCardsSeen(autorunCardsSeenMark);
    }
  }
  // The loop tests rows against the old mark and collects the new one separately, so the order of
  // the rows does not matter.
  std::uint64_t newest = autorunCardsSeenMark;
  for (const AutorunRow& row : rows) {
    if (row.deleted || (row.flags & AutorunRowFlag::newEntry) == 0) continue;
    // A row waits until it is 10 s old. With now at 500,000,000, a first-seen time of 400,000,000
    // passes and 400,000,001 waits; the waiting row stays above the new mark, so a later scan
    // still finds it.
    if (row.firstSeen <= autorunCardsSeenMark || row.firstSeen + kSettleFileTime > now) continue;
    // The mark moves past rows that get no card too, so turning alerts on later does not bring up
    // old entries.
    newest = std::max(newest, row.firstSeen);
    if (!config->settings.autorunAlerts || raisedAutorunCards.count(autorunRowKey(row))) continue;
    // An entry this program switched off is due whatever quietReason says; others are due only
    // when it gives no reason.
    const bool due = switchedOffByProgram(row) ||
                     AutorunRow::quietReason(row, (row.flags & AutorunRowFlag::trusted) != 0, config->settings) ==
                         nullptr;
    if (!due) continue;
    Log::instance().write(Level::Info, L"Autostart entry " + escapeControls(row.name) +
                                           L": its card was not shown when it appeared, it is shown now.");
    raiseAutorunAlert(row);
  }
  if (newest != autorunCardsSeenMark) {
    autorunCardsSeenMark = newest;
    if (callbacks.setAutorunCardsSeen) callbacks.setAutorunCardsSeen(newest);
  }
}

void View::Impl::autorunAlertChoice(const AutorunRow& cardRow, AutorunAlertChoice choice) {
  if (choice == AutorunAlertChoice::Keep) {
    keptAutorunEntries.insert(autorunRowKey(cardRow));
    return;
  }
  const std::vector<AutorunRow> rows = engine->autorunRows();
  const AutorunRow* live = nullptr;
  for (const AutorunRow& row : rows) {
    if (!row.deleted && AlertWindow::sameAutorunEntry(row, cardRow)) {
      live = &row;
      break;
    }
  }
  // The user judged the command and file on the card, so a difference in either, beyond letter
  // case, stops the action.
  const bool changed = live && (!equalsNoCase(live->command, cardRow.command) ||
                                !equalsNoCase(live->programFile(), cardRow.programFile()));
  if (!live || changed) {
    Log::instance().write(Level::Warning, L"Autostart entry " + escapeControls(cardRow.name) +
                                              L": the card's answer was not applied, the entry " +
                                              (changed ? L"has changed since the card was shown." : L"is no longer listed."));
    std::wstring text = cardRow.name;
    if (changed) {
      text += L" has changed since this card was shown: look at it on the Autoruns page.";
    } else if (serviceUnreachable) {
      text += L" is not listed: the Corvantis service cannot be reached.";
    } else {
      text += L" is no longer listed among the startup entries: it was removed, or the list is being read again.";
    }
    showMessage(L"Nothing was changed", text, L"Close", L"", false, 14);
    return;
  }
  AutorunRow action = *live;
  // These two flags are taken over from the card when the live row lacks them; none are cleared.
  action.flags |= cardRow.flags & (AutorunRowFlag::flaggedDisabled | AutorunRowFlag::quarantined);
  if (callbacks.authorize) {
    // The row is captured by value because live points into a local list that is gone once this
    // method returns.
    callbacks.authorize([this, action, choice] { runAutorunAlertAction(action, choice); });
  } else {
    runAutorunAlertAction(action, choice);
  }
}

void View::Impl::runAutorunAlertAction(const AutorunRow& row, AutorunAlertChoice choice) {
  const std::vector<AutorunRow> one{row};
  switch (choice) {
    case AutorunAlertChoice::Disable:
      runAutostartActions(one, static_cast<std::uint8_t>(autostart::Action::Disable));
      break;
    case AutorunAlertChoice::Delete:
      runAutostartActions(one, static_cast<std::uint8_t>(autostart::Action::Delete));
      break;
    case AutorunAlertChoice::TrustFile:
      trustAutorunFiles(one);
      // Trusting the file of an entry this program switched off also turns it back on, if the row
      // allows Enable.
      if (switchedOffByProgram(row) && (row.allowed & autostart::actionBit(autostart::Action::Enable)) != 0) {
        runAutostartActions(one, static_cast<std::uint8_t>(autostart::Action::Enable));
      }
      break;
    case AutorunAlertChoice::Enable:
      runAutostartActions(one, static_cast<std::uint8_t>(autostart::Action::Enable));
      break;
    default:
      break;
  }
}

}  // namespace corvantis
