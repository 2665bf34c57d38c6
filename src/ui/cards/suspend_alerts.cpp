// Suspend alerts in the view: one card per held program, the refresh that raises, updates and
// closes cards from the engine's rows, and the answer that turns a card's decision into engine calls.
#include <windows.h>

#include "core/log.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Ends an answer when its last owner lets go (the Allow job may be run later, or never).
class AnswerEnd {
 public:
  AnswerEnd(std::shared_ptr<View::Impl::AlertAnswers> answers, std::wstring programKey, std::uint64_t sequence,
            std::function<std::uint64_t()> clock)
      : answers_(std::move(answers)), programKey_(std::move(programKey)), sequence_(sequence), clock_(std::move(clock)) {}
  // Runs right after the engine calls for a Kill. For an Allow it waits until the last copy of the
  // job is gone, whether or not the job ran.
  ~AnswerEnd() {
    auto found = answers_->find(programKey_);
    if (found == answers_->end() || found->second.sequence != sequence_) return;  // a newer answer took its place
    found->second.inFlight = false;
    // Starts the wait that raiseSuspendAlert measures before it asks again. Both places pick the
    // clock in the same way, so the two ticks can be subtracted.
    found->second.endTick = clock_ ? clock_() : GetTickCount64();
  }
  AnswerEnd(const AnswerEnd&) = delete;
  AnswerEnd& operator=(const AnswerEnd&) = delete;

 private:
  // Shared ownership keeps the map alive for a job that is destroyed late.
  std::shared_ptr<View::Impl::AlertAnswers> answers_;
  std::wstring programKey_;
  std::uint64_t sequence_;
  std::function<std::uint64_t()> clock_;
};

std::wstring processLabel(const ProcessRow& row) {
  return L"[" + row.name + L":" + std::to_wstring(row.pid) + L"] ";
}

// The held rows that wait for an answer, in the engine's order.
std::vector<const ProcessRow*> heldRowsOf(const ActivityListRows& rows) {
  // Holds addresses of the rows handed out by forEachKept, so the result has to be used before
  // those rows change.
  std::vector<const ProcessRow*> held;
  rows.forEachKept([&](const ProcessRow& row) {
    if (isHeldUnanswered(row)) held.push_back(&row);
  });
  return held;
}

// The rows the open suspend cards follow, in the engine's order: each card's process (by id, or by
// process id for a row given again) and the held copies of its program.
std::vector<ProcessRow> rowsOfOpenCards(const ActivityListRows& rows) {
  std::set<std::uint64_t> ids;
  std::set<std::uint32_t> pids;
  std::set<std::wstring> hashes;
  for (HWND window : AlertWindow::suspendCards()) {
    if (const SuspendCard* card = AlertWindow::suspendCardOf(window)) {
      ids.insert(card->row.id);
      pids.insert(card->row.pid);
      // An empty hash stays out of the set, otherwise a card without a hash would follow every
      // held row that has none either.
      if (!card->row.sha256.empty()) hashes.insert(card->row.sha256);
    }
  }
  std::vector<ProcessRow> followed;
  if (ids.empty()) return followed;
  rows.forEachKept([&](const ProcessRow& row) {
    if (ids.count(row.id) || pids.count(row.pid) || (isHeldUnanswered(row) && hashes.count(row.sha256))) {
      followed.push_back(row);
    }
  });
  return followed;
}

}  // namespace

// Names one run of a process. The start time and path tell apart two processes that were given the
// same row id: id 12 started at 500 gives "12|500|c:\a\x.exe", and a later start gives another
// key.
std::wstring View::Impl::processCardKey(const ProcessRow& row) {
  return std::to_wstring(row.id) + L"|" + std::to_wstring(row.started) + L"|" + toLower(row.path);
}

// Copies with the same hash share one key and so one answer. Without a hash the key falls back to
// the single process; the "sha|" prefix keeps the two forms apart, since a process key starts with
// a digit.
std::wstring View::Impl::programCardKey(const ProcessRow& row) {
  return row.sha256.empty() ? processCardKey(row) : L"sha|" + row.sha256;
}

// Prefers the listed row over the alert's own copy, because the process may have been answered or
// released since the alert was made. If it is listed but no longer held and unanswered, no card is
// raised.
void View::Impl::raiseSuspendAlert(const ProcessRow& alert) {
  const ActivityListRows& rows = currentProcessRows();
  std::vector<const ProcessRow*> held = heldRowsOf(rows);
  if (const ProcessRow* row = rows.find(alert.id); row && sameProcess(*row, alert)) {
    if (isHeldUnanswered(*row)) {
      const ProcessRow copy = *row;
      raiseSuspendAlert(copy, held, false);
    }
    return;
  }
  if (!isHeldUnanswered(alert)) return;
  // The list does not have this process yet, or its id belongs to another one, so it is added by
  // hand to be counted among the held copies.
  held.push_back(&alert);
  raiseSuspendAlert(alert, held, false);
}

// Passes three gates before a card is made: the popup setting, the cards the user closed, and an
// earlier answer for the same program. With `reask` false, an existing answer is enough to stop
// the card.
void View::Impl::raiseSuspendAlert(const ProcessRow& row, const std::vector<const ProcessRow*>& held, bool reask) {
  if (!config->settings.popupAlerts) return;
  if (closedCardKeys.count(processCardKey(row))) return;
  std::wstring message;
  const std::wstring programKey = programCardKey(row);
  auto entry = alertAnswers->find(programKey);
  if (entry != alertAnswers->end()) {
    const AlertAnswer& answer = entry->second;
    if (answer.inFlight || !reask) return;
    const std::uint64_t now = tickClock ? tickClock() : GetTickCount64();
    // Gives the engine time to carry out the answer. With an end at tick 10000, nothing is asked
    // before 10000 plus the delay.
    if (now - answer.endTick < reaskDelayMs) return;
    // Only the process that was answered earns the "still held" message. If just another copy of
    // the program is held now, the card opens without it.
    for (const ProcessRow* other : held) {
      if (processCardKey(*other) == answer.processKey) {
        const bool kill = answer.action == AlertAction::Kill;
        message = kill ? L"Kill did not end it: it is still held. Answer again."
                       : L"Allow was not applied: it is still held. Answer again.";
        Log::instance().write(Level::Warning,
                              processLabel(row) + L"is still held: " +
                                  (kill ? L"it could not be ended."
                                        : L"letting it run was not applied (no password given, or the service did "
                                          L"not take it)."));
        break;
      }
    }
    // The old answer is used up: with the entry left in place, the next refresh would find its
    // delay already over and go through the same steps again.
    alertAnswers->erase(entry);
  }
  const int count = std::max(1, heldCopies(row, held));
  // The callback keeps a bare `this`, so the view must outlive the cards that can still call it.
  AlertWindow::createSuspendCard(
      window, palette, dpi, row,
      [this](const ProcessRow& answered, const AlertDecision& decision) { return suspendAlertAnswer(answered, decision); },
      count, message, chooser.menu);
}

void View::Impl::syncSuspendCards() {
  const EngineStatus status = engine->status();
  // Skips the row work when there is nothing to raise, update or clean up. The total of holds is
  // compared too, so a hold that began and ended between two calls still gets one full pass.
  if (status.heldNow == 0 && status.holds == lastHoldCount && !AlertWindow::hasSuspendCard() && alertAnswers->empty() &&
      closedCardKeys.empty()) {
    lastHoldCount = status.holds;
    return;
  }
  lastHoldCount = status.holds;
  // The window's copy of the rows: the held ones, and those the open cards follow.
  const ActivityListRows& rows = currentProcessRows();
  // Open cards are brought up to date first, so that cards whose process is gone are closed before
  // new ones are raised below.
  if (AlertWindow::hasSuspendCard()) AlertWindow::refreshSuspendCards(rowsOfOpenCards(rows));
  const std::vector<const ProcessRow*> held = heldRowsOf(rows);
  std::set<std::wstring> processKeys;
  std::set<std::wstring> programKeys;
  for (const ProcessRow* row : held) {
    processKeys.insert(processCardKey(*row));
    programKeys.insert(programCardKey(*row));
  }
  // A closed card stays closed while its process is held. Once the process leaves the held rows
  // its key goes, and a later hold can ask again.
  std::erase_if(closedCardKeys, [&](const std::wstring& key) { return !processKeys.count(key); });
  // An answer in flight is kept even if its program is no longer held, because AnswerEnd still has
  // to find the entry and mark its end.
  std::erase_if(*alertAnswers, [&](const auto& item) { return !item.second.inFlight && !programKeys.count(item.first); });
  for (const ProcessRow* row : held) {
    if (row->frozen) raiseSuspendAlert(*row, held, true);
  }
}

AlertOutcome View::Impl::suspendAlertAnswer(const ProcessRow& answered, const AlertDecision& decision) {
  const ActivityListRows& rows = currentProcessRows();
  AlertOutcome outcome;
  if (decision.action == AlertAction::Allow || decision.action == AlertAction::Kill) {
    if (serviceUnreachable) {
      // Leaves the card open with the message and both rules intact, so the user can answer again.
      outcome.done = false;
      outcome.message = L"The Corvantis service cannot be reached: nothing was done. Answer again when it is back.";
      return outcome;
    }
    // The engine calls below take only the id, so the row is checked again: an id that passed to
    // another process must not receive this answer.
    const ProcessRow* listed = rows.find(answered.id);
    if (!listed || !sameProcess(*listed, answered)) {
      Log::instance().write(Level::Warning, processLabel(answered) + L"the alert's answer was not applied: " +
                                                (listed ? L"its row now belongs to " + listed->name
                                                        : std::wstring(L"its row is no longer listed")) +
                                                L". Nothing was done.");
      return outcome;
    }
    const std::wstring programKey = programCardKey(answered);
    AlertAnswer& entry = (*alertAnswers)[programKey];
    // The new sequence number cuts off any older AnswerEnd for this program: when that one is
    // destroyed it finds a different number and leaves this entry alone.
    entry = AlertAnswer{decision.action, true, 0, processCardKey(answered), ++answerSequence};
    auto end = std::make_shared<AnswerEnd>(alertAnswers, programKey, entry.sequence, tickClock);
    const std::uint64_t id = answered.id;
    EngineApi* api = engine;
    if (decision.action == AlertAction::Allow) {
      const bool trustProgram = decision.programRule == static_cast<int>(RuleChoice::Trust);
      const bool trustParent = decision.parentRule == static_cast<int>(RuleChoice::Trust);
      // The job may run after this method has returned, so it captures values and the engine
      // pointer, not `this` or the row. The engine must outlive the job.
      auto job = [api, id, trustProgram, trustParent, end]() {
        // The parent's trust goes in before the program is let go. The program then gets one of
        // three calls: trusted itself, allowed once when only the parent is trusted, or allowed
        // for the session when neither is.
        if (trustParent) api->trustParent(id);
        if (trustProgram) {
          api->trustAndReleaseCopies(id);
        } else if (trustParent) {
          api->allowOnce(id);
        } else {
          api->allowForSession(id);
        }
      };
      if (callbacks.authorize) {
        // If the job is dropped without running, destroying it still ends the answer, and a
        // process that stays held can be asked about again after the delay.
        callbacks.authorize(std::move(job));
      } else {
        job();
      }
    } else {
      if (decision.programRule == static_cast<int>(RuleChoice::Block)) {
        api->block(id);
      } else {
        api->terminateHeldCopies(id);
      }
      if (decision.parentRule == static_cast<int>(RuleChoice::Block)) api->blockParent(id);
    }
    return outcome;  // `end` goes here: a Kill ends now, an Allow when its job goes
  }
  // Dismiss sends nothing to the engine, so the program stays held. The copies held at this moment
  // are closed along with it; a copy held later has a key of its own and can still raise a card.
  closedCardKeys.insert(processCardKey(answered));
  if (!answered.sha256.empty()) {
    for (const ProcessRow* row : heldRowsOf(rows)) {
      if (row->sha256 == answered.sha256) closedCardKeys.insert(processCardKey(*row));
    }
  }
  return outcome;
}

}  // namespace corvantis
