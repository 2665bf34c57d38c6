// The autostart entry menu, the Autoruns toolbar commands, the actions on entries with their one
// report per batch, and the confirmations before destructive actions.
#include <windows.h>

#include <set>

#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The bit of AutorunRow::flags that rules out trusting the entry's file.
constexpr std::uint32_t kMissingPath = 0x100;

// Bit n of row.allowed permits action n, numbered as in autorunActionVerb: a value of 5 permits 0
// (disable) and 2 (delete). The range check comes first because shifting a 32-bit value by 32 or
// more is undefined.
bool allows(const AutorunRow& row, int action) { return action >= 0 && action < 32 && (row.allowed >> action) & 1u; }

bool canTrustFile(const AutorunRow& row) {
  return autorun_row::hasLocalFile(row) && (row.flags & kMissingPath) == 0;
}

}  // namespace

// The verbs are worded to fit both "to ... an autostart entry" and "Could not ..." in
// runAutostartActions. The start types, actions 6 to 8, share the default.
std::wstring autorunActionVerb(int action) {
  switch (action) {
    case 0: return L"disable";
    case 1: return L"enable";
    case 2: return L"delete";
    case 3: return L"restore";
    case 4: return L"start";
    case 5: return L"stop";
    case 9: return L"discard the backup of";
    default: return L"change the start type of";
  }
}

// A row without a group of its own is shown under the name of its kind's tab.
std::wstring autorunGroupLabel(const AutorunRow& row) { return row.group.empty() ? autostart::tabName(row.kind) : row.group; }

// Returns copies, so the callers' rows stay valid while a menu or message is open and after
// refreshPage has run.
std::vector<AutorunRow> View::Impl::selectedAutorunRows() {
  std::vector<AutorunRow> rows;
  for (int row : selectedRows(404)) {
    if (row >= 0 && static_cast<std::size_t>(row) < autorunRowsShown.size()) rows.push_back(autorunRowsShown[row]);
  }
  return rows;
}

// openKind chooses the tool; a value outside 1 to 4 opens nothing, and the menu grays its item for
// 0.
void View::Impl::openInTool(const AutorunRow& row) {
  switch (autorun_row::openKind(row)) {
    case 1:
      openRegistryEditorAt(autorunEntryPath(row, cachedCurrentUserSid()));
      break;
    case 2:
      shellOpen(L"taskschd.msc");
      // The console is opened without naming a task, so the log tells the user where to look for
      // it.
      Log::instance().write(Level::Info, L"Task Scheduler: the task is " +
                                             escapeControls(autorunLocationText(row, cachedCurrentUserSid())));
      break;
    case 3:
      shellOpen(L"services.msc");
      break;
    case 4:
      // The full path of the entry, never the display text with its group.
      openFolderAndSelect(autorunEntryPath(row, cachedCurrentUserSid()));
      break;
    default:
      break;
  }
}

// Changes apply to the whole selection, while opening, copying and the VirusTotal lookup use the
// first row only. An action is enabled as soon as one selected row allows it; runAutostartActions
// later leaves out the rows that do not.
void View::Impl::autostartMenu(POINT at) {
  const std::vector<AutorunRow> rows = selectedAutorunRows();
  if (rows.empty()) return;
  // A mixed selection can set both anyGone and anyLive, and the menu then shows both blocks of
  // commands.
  bool anyGone = false, anyLive = false, anyTask = false, anyService = false;
  std::uint32_t bits = 0;
  for (const AutorunRow& row : rows) {
    (autorun_row::isDeletedOrBackup(row) ? anyGone : anyLive) = true;
    anyTask |= row.kind == autostart::Kind::ScheduledTasks;
    anyService |= row.kind == autostart::Kind::Services;
    bits |= row.allowed;
  }
  // Bit 0 is disable and bit 1 enable. Only the value 2, where some row can be enabled and none
  // disabled, gives Enable. A mixed selection (3) gives Disable, and 0 gives a grayed Disable.
  const int switchAction = (bits & 3u) == 2u ? 1 : 0;
  const AutorunRow& first = rows.front();
  const int openKind = autorun_row::openKind(first);
  const bool localFile = autorun_row::hasLocalFile(first);
  const bool trustable = canTrustFile(first);
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  // The ids are what showMenu hands back to the switch below. Ids 3 to 8 equal the action numbers;
  // the others do not have to.
  auto item = [&](UINT id, const std::wstring& text, bool enabled) {
    AppendMenuW(menu, MF_STRING | (enabled ? 0 : MF_GRAYED), id, text.c_str());
  };
  if (anyGone) {
    item(3, L"Restore", bits & (1u << 3));
    // Discarding is action 9 but has id 15, because id 9 is the command that opens the entry's
    // tool.
    item(15, L"Discard backup\u2026", bits & (1u << 9));
  }
  if (anyLive) {
    item(1, switchAction == 1 ? L"Enable" : L"Disable", bits & (1u << switchAction));
    item(2, L"Delete\u2026", bits & (1u << 2));
    if (anyTask || anyService) {
      // Only the wording follows the first row; services and tasks both run action 4.
      item(4, first.kind == autostart::Kind::Services ? L"Start" : L"Run now", bits & (1u << 4));
      item(5, L"Stop", bits & (1u << 5));
      if (anyService) {
        HMENU types = CreatePopupMenu();
        AppendMenuW(types, MF_STRING | ((bits & (1u << 6)) ? 0 : MF_GRAYED), 6, L"Automatic");
        AppendMenuW(types, MF_STRING | ((bits & (1u << 7)) ? 0 : MF_GRAYED), 7, L"Manual");
        AppendMenuW(types, MF_STRING | ((bits & (1u << 8)) ? 0 : MF_GRAYED), 8, L"Disabled");
        // Destroying a menu also destroys the submenus attached to it, so types needs no
        // MenuHandle of its own.
        AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(types), L"Start type");
      }
    }
  }
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  static const wchar_t* kOpenLabels[4] = {L"Open location", L"Open in Registry Editor", L"Open Task Scheduler",
                                          L"Open Services"};
  // Kinds 1 to 3 have labels of their own. Kind 4 takes "Open location" at index 0, and so does
  // kind 0, which is grayed.
  item(9, kOpenLabels[openKind >= 1 && openKind <= 3 ? openKind : 0], openKind != 0);
  item(10, L"Show in folder", localFile);
  item(11, L"Trust file", trustable);
  // A known hash is enough for a lookup; without one the file itself must qualify, and its path is
  // handed over only then.
  item(12, L"Check on VirusTotal", isSha256Hex(first.sha256) || trustable);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  item(13, L"Copy command", !first.command.empty());
  item(14, L"Copy location", true);
  const UINT chosen = showMenu(menu, at);
  switch (chosen) {
    // Uses the switchAction that chose the label, so the click does what the item said.
    case 1: runAutostartActions(rows, static_cast<std::uint8_t>(switchAction)); break;
    case 2: confirmDeleteEntries(rows); break;
    case 3: case 4: case 5: case 6: case 7: case 8:
      // The id is passed on as the action number, so renumbering either side alone would run the
      // wrong action.
      runAutostartActions(rows, static_cast<std::uint8_t>(chosen));
      break;
    case 9: openInTool(first); break;
    case 10: openFolderAndSelect(first.programFile()); break;
    case 11: trustAutorunFiles(rows); break;
    case 12: lookUpOnVirusTotal(first.sha256, trustable ? first.programFile() : std::wstring()); break;
    case 13: copyToClipboard(window, first.command); break;
    case 14: copyToClipboard(window, autorunLocationText(first, cachedCurrentUserSid())); break;
    case 15: confirmDiscardBackups(rows); break;
    default: break;
  }
}

// Toolbar counterpart of autostartMenu. It checks only the selection here and leaves the per-row
// permissions to the methods it calls.
void View::Impl::autorunToolbarCommand(int id) {
  // A rescan concerns no particular entry, so it is handled before the test for an empty
  // selection.
  if (id == 1055) {
    engine->rescanAutoruns();
    return;
  }
  const std::vector<AutorunRow> rows = selectedAutorunRows();
  if (rows.empty()) return;
  std::uint32_t bits = 0;
  for (const AutorunRow& row : rows) bits |= row.allowed;
  const AutorunRow& first = rows.front();
  switch (id) {
    case 400: confirmDeleteEntries(rows); return;
    case 401: openInTool(first); return;
    case 402:
      if (autorun_row::hasLocalFile(first)) openFolderAndSelect(first.programFile());
      return;
    case 403: trustAutorunFiles(rows); return;
    // The same rule as switchAction in autostartMenu; the two must stay alike, or the button and
    // the menu item would do different things to one selection.
    case 1056: runAutostartActions(rows, (bits & 3u) == 2u ? 1 : 0); return;
    case 1057: runAutostartActions(rows, 3); return;
    case 1058: runAutostartActions(rows, 4); return;
    case 1059: runAutostartActions(rows, 5); return;
    case 1060: {
      const MenuHandle popup(CreatePopupMenu());
      HMENU menu = popup.get();
      if (!menu) return;
      AppendMenuW(menu, MF_STRING | ((bits & (1u << 6)) ? 0 : MF_GRAYED), 1, L"Automatic");
      AppendMenuW(menu, MF_STRING | ((bits & (1u << 7)) ? 0 : MF_GRAYED), 2, L"Manual");
      AppendMenuW(menu, MF_STRING | ((bits & (1u << 8)) ? 0 : MF_GRAYED), 3, L"Disabled");
      RECT r{};
      GetWindowRect(controlWindow(1060), &r);
      // The lower left corner of the button in screen coordinates, so the menu drops down from it.
      const UINT chosen = showMenu(menu, POINT{r.left, r.bottom});
      // Ids 1 to 3 become actions 6 to 8: Manual is 2, and 5 + 2 = 7. The range check keeps any
      // other return value from becoming an action.
      if (chosen >= 1 && chosen <= 3) runAutostartActions(rows, static_cast<std::uint8_t>(5 + chosen));
      return;
    }
    default:
      return;
  }
}

// Filters the rows, announces the batch, changes the entries one after another and shows at most
// one message at the end. Rows that do not allow the action are left out without a word, and full
// success brings no message.
void View::Impl::runAutostartActions(const std::vector<AutorunRow>& rows, std::uint8_t action) {
  // These pointers lead into rows, which must not change until the loop over the batch is done.
  std::vector<const AutorunRow*> batch;
  for (const AutorunRow& row : rows) {
    if (allows(row, action)) batch.push_back(&row);
  }
  // One announcement for the batch, so a connected window asks for one approval covering all of it.
  std::vector<std::uint64_t> ids;
  for (const AutorunRow* row : batch) ids.push_back(row->id);
  engine->prepareAutorunBatch(ids, action);
  const std::wstring verb = autorunActionVerb(action);
  HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  int done = 0;
  bool passwordRefused = false, approvalRefused = false;
  std::vector<std::wstring> failures;
  std::wstring firstFailed;
  for (const AutorunRow* row : batch) {
    std::wstring reply;
    if (engine->changeAutostart(row->id, action, reply)) {
      ++done;
      continue;
    }
    // The refusals are recognised by the engine's wording: this one by its beginning, the approval
    // one by its full text. If either text is reworded there, the refusal counts as an ordinary
    // failure and the batch no longer stops.
    if (reply.rfind(L"Wrong password", 0) == 0) {
      passwordRefused = true;
      break;
    }
    if (reply == L"Administrator approval needed.") {
      // A refusal ends the loop, so the user is not asked again for each remaining entry.
      approvalRefused = true;
      break;
    }
    if (firstFailed.empty()) firstFailed = row->name;
    // An ordinary failure concerns one entry only, so the loop goes on and collects it for the
    // message.
    failures.push_back(row->name + L": " + (reply.empty() ? std::wstring(L"it did not happen.") : reply));
  }
  SetCursor(previous);
  lastEngineRevision = ~0ull;
  // Runs before any message is shown, so the page behind the message already reflects the entries
  // that did change.
  refreshPage(false);
  // How many entries changed before the batch stopped: they stay changed.
  const std::wstring changedBefore =
      (done == 1 ? std::wstring(L"1 entry was") : std::to_wstring(done) + L" entries were") +
      L" changed before that";
  // A refusal takes precedence: failures collected before it are not listed, and the message tells
  // how many entries had changed.
  if (passwordRefused) {
    showMessage(L"Watchdog password needed",
                L"The watchdog password protects Corvantis: to " + verb +
                    L" an autostart entry the service needs it, and it did not get the right one. " +
                    (done == 0 ? std::wstring(L"Nothing was changed.") : changedBefore + L"; the others were not."),
                L"Close", L"", false, 35);
  } else if (approvalRefused) {
    std::wstring text = L"This entry starts for the whole PC or for another user: to " + verb +
                        L" it, Windows asks an administrator to approve (the UAC prompt). ";
    text += done == 0 ? std::wstring(L"It was not approved, so nothing was changed.")
                      : L"It was not approved. " + changedBefore + L" (they need no approval); the entries that need it were not.";
    showMessage(L"Administrator approval needed", text, L"Close", L"", false, 35);
  } else if (!failures.empty()) {
    std::wstring text;
    // At most eight failures are listed; with ten, the text ends in "and 2 more".
    for (std::size_t i = 0; i < failures.size() && i < 8; ++i) text += (i ? L"\n" : L"") + failures[i];
    if (failures.size() > 8) text += L"\n\u2026and " + std::to_wstring(failures.size() - 8) + L" more.";
    // A single failure puts the entry's name in the title, several put their number there.
    const std::wstring title = L"Could not " + verb + L" " +
                               (failures.size() == 1 ? firstFailed : std::to_wstring(failures.size()) + L" entries");
    showMessage(title, text, L"Close", L"", true, 43);
  }
}

namespace {

// Keeps the confirmation short: eight entries at most, then the number left over, so eleven rows
// end in "and 3 more".
std::wstring bulletList(const std::vector<AutorunRow>& rows) {
  std::wstring text;
  for (std::size_t i = 0; i < rows.size() && i < 8; ++i) {
    text += L"\u2022  " + rows[i].name + L"  (" + autorunGroupLabel(rows[i]) + L")\n";
  }
  if (rows.size() > 8) text += L"\u2026and " + std::to_wstring(rows.size() - 8) + L" more\n";
  return text;
}

}  // namespace

// The rows are filtered before the question, so the number and the names shown are exactly the
// entries passed on for deletion. With none left, no question appears.
void View::Impl::confirmDeleteEntries(const std::vector<AutorunRow>& rows) {
  std::vector<AutorunRow> deletable;
  for (const AutorunRow& row : rows) {
    if (allows(row, 2)) deletable.push_back(row);
  }
  if (deletable.empty()) return;
  const std::wstring title = deletable.size() == 1 ? std::wstring(L"Delete this autostart entry?")
                                                   : L"Delete " + std::to_wstring(deletable.size()) + L" autostart entries?";
  const std::wstring text = bulletList(deletable) +
                            L"\nCorvantis keeps a backup of each one: Deleted \u203A Restore puts it back. The files they "
                            L"start are not deleted.";
  // Both the menu and the toolbar come through here, so neither deletes without a yes.
  if (confirm(title, text, L"Delete", true)) runAutostartActions(deletable, 2);
}

// Works like confirmDeleteEntries but for action 9, which live entries in a mixed selection may
// not allow; those are left out of the question.
void View::Impl::confirmDiscardBackups(const std::vector<AutorunRow>& rows) {
  std::vector<AutorunRow> backups;
  for (const AutorunRow& row : rows) {
    if (allows(row, 9)) backups.push_back(row);
  }
  if (backups.empty()) return;
  const std::wstring title = backups.size() == 1 ? std::wstring(L"Discard this backup?")
                                                 : L"Discard " + std::to_wstring(backups.size()) + L" backups?";
  const std::wstring text = bulletList(backups) +
                            L"\nThe backup is all Corvantis kept of a deleted entry: once it is discarded, Restore can no "
                            L"longer put the entry back. Nothing else is changed.";
  if (confirm(title, text, L"Discard", true)) runAutostartActions(backups, 9);
}

// Trusts the program files of all selected entries. Rows without a usable file are skipped, and
// the outcome goes to the log, one line per file, not to a message.
void View::Impl::trustAutorunFiles(const std::vector<AutorunRow>& rows) {
  std::set<std::wstring> handled;
  for (const AutorunRow& row : rows) {
    if (!canTrustFile(row)) continue;
    const std::wstring& file = row.programFile();
    // Several entries can start the same program. The lower-case path is the key, so "C:\A.exe"
    // and "c:\a.exe" are added and logged once.
    if (!handled.insert(toLower(file)).second) continue;
    const std::wstring shown = escapeControls(fileNameOf(file));  // the entry's command names the file
    // A file that cannot be added is logged as a warning and the loop goes on with the next one.
    if (rules->add(ListKind::Trust, file, nullptr, L"")) {
      Log::instance().write(Level::Success, L"[" + shown + L"] added to the trust list");
    } else {
      Log::instance().write(Level::Warning, L"[" + shown + L"] cannot be trusted: the file cannot be read");
    }
  }
}

}  // namespace corvantis
