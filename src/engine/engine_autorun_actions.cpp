// What a user does to an autostart row (EngineApi::changeAutostart), the backup rows of the row
// list, the rescans, and whose own entry a row is.
#include "autostart/autorun_rules.h"
#include "autostart/backup_store.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"

namespace corvantis {

namespace {

using autostart::Action;

// One bit per action number, tested in changeAutostart as 1 << action: 0x208 is bit 3 (8) plus bit
// 9 (0x200).
constexpr std::uint32_t kBackupAllowed = 0x208;  // Restore, Discard backup
constexpr std::uint32_t kActionWaitMs = 3000;

// Replaces the message after a success. The switch has no default, so a value outside the enum
// would give an empty text; changeAutostart refuses numbers above 9 before it gets here.
std::wstring autorunActionResultText(std::uint8_t action, const std::wstring& subject) {
  switch (static_cast<Action>(action)) {
    case Action::Disable:
      return L"Disabled " + subject + L".";
    case Action::Enable:
      return L"Enabled " + subject + L".";
    case Action::Delete:
      return L"Deleted " + subject + L". A backup keeps it: Restore puts it back.";
    case Action::Restore:
      return L"Restored " + subject + L".";
    case Action::Run:
      return L"Started " + subject + L".";
    case Action::Stop:
      return L"Stopped " + subject + L".";
    case Action::AutomaticStart:
      return subject + L" now starts automatically.";
    case Action::ManualStart:
      return subject + L" now starts only when asked (manual).";
    case Action::StartDisabled:
      return subject + L" can no longer start (disabled).";
    case Action::DiscardBackup:
      return L"Discarded the backup of " + subject + L". It can no longer be restored.";
  }
  return std::wstring();
}

// Completes the log line "Could not ... autostart entry". The table is indexed by the action
// number, so its order must follow the Action values: 3 gives "restore", 9 gives "discard the
// backup of".
const wchar_t* failureVerb(std::uint8_t action) {
  static const wchar_t* const verbs[] = {L"disable",
                                         L"enable",
                                         L"delete",
                                         L"restore",
                                         L"start",
                                         L"stop",
                                         L"set to start automatically",
                                         L"set to start manually",
                                         L"set to never start",
                                         L"discard the backup of"};
  return action < 10 ? verbs[action] : L"change";
}

}  // namespace

// Works on a copy of the row taken under the rows lock, so the lock is not held while the entry is
// changed. A refusal before the action returns at once; after that, success and failure both run
// through to the end, so the monitor is told the outcome and the lists are refreshed.
bool Engine::changeAutostart(std::uint64_t rowId, std::uint8_t action, std::wstring& message) {
  AutorunRow row;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (const AutorunRow& candidate : autorunRowList) {
      if (candidate.id == rowId) {
        row = candidate;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    message = L"This entry is no longer listed. Refresh the list and try again.";
    return false;
  }
  const auto what = static_cast<Action>(action);
  // The range test must come first: it keeps the shift count below the width of the mask. For a
  // backup row (0x208), Restore tests 0x208 & 8 and passes, while action 2 tests 0x208 & 4, gets 0
  // and is refused.
  if (action > 9 || (row.allowed & (1u << action)) == 0) {
    message = std::wstring(autostart::actionName(what)) + L" is not possible for this entry" +
              ((row.flags & AutorunRowFlag::own) != 0 ? L": it is Corvantis's own." : L".");
    return false;
  }

  const autostart::Entry entry = autostart::entryFromRow(row);
  const std::wstring key = autostart::identityKey(entry);
  const bool expects = what != Action::Run && what != Action::Stop && what != Action::DiscardBackup;
  // Announced before the change is made, and settled below by exactly one confirmOwnChange or
  // forgetOwnChange with the same key. Run, Stop and DiscardBackup announce nothing, so they
  // settle nothing either.
  if (expects) autostartMonitor->expectOwnChange(key);

  message.clear();
  bool ok = false;
  // An exception is turned into an ordinary failure, so the announced change is still withdrawn
  // below and the caller still gets a message.
  try {
    if (what == Action::DiscardBackup) {
      ok = AutorunBackupStore::discard(row.backupId);
      if (!ok) message = L"The backup could not be removed (it is in use, or no longer there).";
    } else if (row.deleted) {
      ok = AutorunBackupStore::restore(row.backupId, message);
    } else {
      ok = autostart::performAction(entry, what, message);
    }
  } catch (...) {
    ok = false;
    message = L"The action stopped with an error.";
  }

  const std::wstring subject = row.name.empty() ? row.key : row.name;
  // Changes of a user's own entry can be repeated at will from that user's window.
  ScopedLogCause cause(userLogCause(autostart::rowOwnerSid(row)));
  if (ok) {
    // Overwrites whatever the action itself wrote into the message; only a failure keeps that
    // text.
    message = autorunActionResultText(action, subject);
    logGood(L"Autostart entry " + AutorunRow::describe(row) + L": " + escapeControls(message));
    if (what == Action::Enable && !row.deleted) {
      updateAutorunMarks(key, autostart::markTypeBit(autostart::MarkType::quarantined));
    } else if (what == Action::Delete) {
      updateAutorunMarks(key, 0xF);
    }
    if (expects) autostartMonitor->confirmOwnChange(key);
  } else {
    if (expects) autostartMonitor->forgetOwnChange(key);
    if (message.empty()) message = L"Windows refused the change.";
    logError(std::wstring(L"Could not ") + failureVerb(action) + L" autostart entry " + AutorunRow::describe(row) +
             L": " + escapeControls(message));
  }

  // Runs after a failure too, because the store may have changed all the same: a discard that
  // failed since its backup was already gone still drops the stale row.
  if (what == Action::Delete || what == Action::Restore || what == Action::DiscardBackup) rebuildAutorunRows();
  if (what != Action::DiscardBackup) {
    // The scan is asked for this row's kind alone, as a one-bit mask: kind 2 gives 4. A failed
    // action passes no wait.
    autostartMonitor->requestScan(1u << static_cast<unsigned>(row.kind), ok ? kActionWaitMs : 0);
  }
  return ok;
}

// Brings the backup rows in line with the backup store and leaves the other autostart rows alone.
// The store is read and the rows are built before the rows lock is taken; only the ids, the
// comparison and the exchange happen under it.
void Engine::rebuildAutorunRows() {
  std::vector<AutorunBackup> backups;
  try {
    backups = AutorunBackupStore::list();
  } catch (...) {
    // A store that cannot be read leaves the present backup rows listed, rather than showing them
    // as gone.
    return;
  }
  std::vector<AutorunRow> backupRows;
  backupRows.reserve(backups.size());
  for (const AutorunBackup& backup : backups) {
    bool skip = false;  // a backup keeps its row even when its program is on the Ignore list
    AutorunRow row = makeAutorunRow(backup.entry, 0, nullptr, skip);
    row.deleted = true;
    // Set after makeAutorunRow, whose flags and allowed actions would otherwise stand: the row
    // loses its new mark and offers only what can be done with a backup.
    row.flags = (row.flags & ~AutorunRowFlag::newEntry) | AutorunRowFlag::backup;
    row.allowed = kBackupAllowed;
    row.backupId = backup.id;
    row.firstSeenText = formatLocalTime(backup.time);
    if (row.virusTotal.kind == VirusTotalResult::pending) row.virusTotal.kind = VirusTotalResult::none;
    backupRows.push_back(std::move(row));
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    // Ids are given before the comparison below, so both lists are compared with their final ids.
    // The key comes from the backup's id, for example "backup|7" for a backup named 7.
    for (AutorunRow& row : backupRows) row.id = rowIdFor(L"backup|" + row.backupId);
    std::vector<AutorunRow> current;
    for (const AutorunRow& row : autorunRowList) {
      if (row.deleted) current.push_back(row);
    }
    // An unchanged list raises no revision and sends no signal, so repeated rebuilds do not make
    // readers reload.
    if (!sameAutorunRows(current, backupRows)) {
      std::erase_if(autorunRowList, [](const AutorunRow& row) { return row.deleted; });
      autorunRowList.insert(autorunRowList.end(), backupRows.begin(), backupRows.end());
      forgetGoneRowIds();
      changed = true;
    }
  }
  // The signal goes out after the rows lock is released, as for the answers on process rows.
  if (changed) {
    ++autorunRevision;
    notifyChanged();
  }
}

void Engine::rescanAutoruns() {
  // One asked while another runs, or just after it, joins that one: asking again and again keeps
  // no scan going back to back.
  autostartMonitor->requestRescan();
  // Backup rows come from the store and not from the scan, so they are refreshed within this call.
  rebuildAutorunRows();
}

void Engine::rescanAutorunsAfterSessionChange() { autostartMonitor->scheduleFullRescan(); }

// False means that no listed row has the id, and `sid` is then left as it was. Backup rows are
// found too, since they share the list.
bool Engine::autorunRowOwnerSid(std::uint64_t rowId, std::wstring& sid) {
  std::lock_guard<std::mutex> lock(rowsMutex);
  for (const AutorunRow& row : autorunRowList) {
    if (row.id != rowId) continue;
    sid = autostart::rowOwnerSid(row);
    return true;
  }
  return false;
}

}  // namespace corvantis
