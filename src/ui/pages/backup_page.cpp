// The Backup page: the list of the backup folder with its pinned fresh-start row, the note editor,
// the list's menu and the page's commands, and the painted captions of pages 9 and 10. Making,
// restoring, noting and deleting backups are the shell's (the host standalone, the service when
// connected); the page lists the folder. A connected window's backup folder is the service's, which
// users may only read: there the page lists it and copies out of it, and its notes and deletes go
// to the service, which takes them from the windows it lets restore.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/shell_open.h"
#include "core/text.h"
#include "host/backup_files.h"
#include "ui/view_impl.h"

namespace corvantis {

// Keeps backupRows as the page's picture of the backup folder and runs the page's actions on it.
// refreshBackups rebuilds the rows from the files and the notes, and the list text, summary, menu
// and commands read them by row index. Because a rebuild shifts those indexes, code that waits for
// the user or calls the shell holds on to file names or a copied row instead. Changes go through
// callbacks where these are set, and otherwise straight to Backups for notes and deletes;
// restoring, deleting and making a backup all end in a new refresh.
extern const wchar_t kBackupHint[] =
    L"Restore replaces settings and rules (the current ones are backed up first)  \u00B7  F2 edits a note  \u00B7  "
    L"right-click for more";

namespace {

constexpr int kListId = 1006;
// Captions are told apart by their text alone: paintBackupSettings paints a caption on the Backup
// page if it is listed here and on the other page if it is not. The wording must therefore match
// settingsCaptions exactly.
constexpr const wchar_t* kBackupCaptions[] = {L"How often", L"Keep at most this many backups",
                                              L"Delete backups older than", L"All backups together at most",
                                              L"Backup folder"};

bool isBackupCaption(const std::wstring& text) {
  return std::any_of(std::begin(kBackupCaptions), std::end(kBackupCaptions),
                     [&](const wchar_t* caption) { return text == caption; });
}

// The words bring their own leading space, so 1 with " backup" gives "1 backup"; 0 takes the
// plural form.
std::wstring plural(std::size_t count, const wchar_t* one, const wchar_t* many) {
  return std::to_wstring(count) + (count == 1 ? one : many);
}

// The edit control's own window procedure, stored by beginNoteEdit when it puts noteEditProc in
// front. Messages that noteEditProc does not use up are passed on to it.
WNDPROC originalNoteProc = nullptr;

}  // namespace

// Splits the 64-bit time into the two halves of a FILETIME and formats it in local time, as in
// 2024-03-05 09:07. A time that cannot be converted gives an empty text.
std::wstring formatFileTime(std::uint64_t utc) {
  const FILETIME file{static_cast<DWORD>(utc & 0xFFFFFFFF), static_cast<DWORD>(utc >> 32)};
  FILETIME local{};
  SYSTEMTIME t{};
  if (!FileTimeToLocalFileTime(&file, &local) || !FileTimeToSystemTime(&local, &t)) return {};
  wchar_t text[32];
  swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return text;
}

std::wstring trimmedWindowText(HWND window) { return trim(windowText(window)); }

bool View::Impl::backupChangesAllowed() const { return backupChangesRefusal().empty(); }

// An empty text means that changes are allowed. Standalone they always are; with the service both
// the note and the delete callback must be set, and then the refusal callback, if there is one,
// has the last word.
std::wstring View::Impl::backupChangesRefusal() const {
  if (!serviceMode) return {};
  if (!callbacks.setBackupNote || !callbacks.deleteBackups) {
    return L"This window cannot ask the service to change its backups.";
  }
  return callbacks.backupChangesRefusal ? callbacks.backupChangesRefusal() : std::wstring();
}

// Only a disabled Delete button gets a text. It stays empty when changes are allowed and the
// button is disabled for some other reason.
std::wstring View::Impl::backupTooltipText(const Control& control) {
  if (control.id != 1004 || IsWindowEnabled(control.window)) return {};
  return backupChangesRefusal();
}

// Works the folder out from the current settings. The backupFolder field holds the result of the
// last refresh, and the rows on show belong to that one.
std::wstring View::Impl::currentBackupFolder() const {
  return backupsDir(BackupPolicy::fromSettings(config->settings));
}

void View::Impl::createBackupControls() {
  if (HWND list = controlWindow(kListId)) {
    ListView_SetExtendedListViewStyle(list, ListView_GetExtendedListViewStyle(list) | LVS_EX_FULLROWSELECT);
  }
}

void View::Impl::refreshBackups() {
  // An open note is saved first, while backupRows and backupFolder still belong together; its row
  // index would mean nothing after the rebuild.
  if (backupNoteEditor) editBackupNote(true);
  backupFolder = currentBackupFolder();
  // The selection is remembered by file name, since one new or deleted backup moves the rows after
  // it.
  std::set<std::wstring> selectedNames;
  for (int row : selectedRows(kListId)) {
    if (static_cast<std::size_t>(row) < backupRows.size()) selectedNames.insert(backupRows[row].file);
  }
  // Standalone the store also lays down the factory file; the service's folder is only read.
  std::vector<BackupEntry> entries;
  if (!serviceMode) {
    entries = Backups::ensureFactory(backupFolder);
  } else {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring factory = backupFolder + L"\\" + Backups::kFactoryName;
    // A folder that happens to carry the factory file's name does not count as the file.
    if (GetFileAttributesExW(factory.c_str(), GetFileExInfoStandard, &data) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      BackupEntry entry;
      entry.name = Backups::kFactoryName;
      // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      entry.modified =
          (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
      entry.factory = true;
      entries.push_back(entry);
    }
    for (BackupEntry& entry : Backups::scan(backupFolder)) entries.push_back(std::move(entry));
  }
  const std::map<std::wstring, std::wstring> notes = Backups::readNotes(backupFolder);
  backupRows.clear();
  for (const BackupEntry& entry : entries) {
    BackupRow row;
    row.file = entry.name;
    row.time = entry.modified;
    row.size = entry.size;
    row.freshStart = entry.factory;
    row.created = entry.factory ? std::wstring(L"Fresh start") : formatFileTime(entry.modified);
    // The fresh-start row has a fixed note, so an entry for it in the notes file is not shown.
    if (entry.factory) {
      row.note = L"Pinned \u00B7 resets every setting and deletes every rule";
    } else if (auto note = notes.find(entry.name); note != notes.end()) {
      row.note = note->second;
    }
    backupRows.push_back(std::move(row));
  }
  if (HWND list = controlWindow(kListId)) {
    // The new count goes in before the selection, so the indexes set below exist in the list. The
    // old selection is cleared first, and a file that is gone simply drops out of it.
    ListView_SetItemCountEx(list, static_cast<int>(backupRows.size()), LVSICF_NOSCROLL);
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    for (std::size_t i = 0; i < backupRows.size(); ++i) {
      if (selectedNames.count(backupRows[i].file)) {
        ListView_SetItemState(list, static_cast<int>(i), LVIS_SELECTED, LVIS_SELECTED);
      }
    }
    InvalidateRect(list, nullptr, FALSE);
  }
  // The fresh-start row is not a saved backup and is left out of the count, as it is in
  // backupSummaryText.
  const auto count = static_cast<std::uint64_t>(
      std::count_if(backupRows.begin(), backupRows.end(), [](const BackupRow& r) { return !r.freshStart; }));
  setControlCount(971, count);
  for (Card& card : cards) {
    if (card.page == page::backup && card.title == L"Backups") card.subtitle = backupSummaryText();
  }
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// Adds up the rows without the fresh-start one: files of 1000 and 500 bytes give "2 backups" and
// the formatted size of 1500. With no backups the size is left off.
std::wstring View::Impl::backupSummaryText() {
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (const BackupRow& row : backupRows) {
    if (row.freshStart) continue;
    ++count;
    total += row.size;
  }
  std::wstring text = formatCount(count) + (count == 1 ? L" backup" : L" backups");
  if (count > 0) text += L" \u00B7 " + formatSize(total);
  return text;
}

std::wstring View::Impl::backupRowText(int row, int column) {
  // An index left from a longer list gives an empty text instead of reading past backupRows.
  if (row < 0 || static_cast<std::size_t>(row) >= backupRows.size()) return {};
  const BackupRow& r = backupRows[row];
  switch (column) {
    case 0:
      return r.created;
    case 1:
      return r.file;
    case 2:
      return formatSize(r.size);
    case 3:
      return r.note;
    default:
      return {};
  }
}

// ---- Note editor -----------------------------------------------------------------------------------

LRESULT CALLBACK View::Impl::noteEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* impl = reinterpret_cast<View::Impl*>(GetWindowLongPtrW(edit, GWLP_USERDATA));
  switch (message) {
    case WM_GETDLGCODE:
      // Claims all keys, so that dialog key handling does not take Enter and Escape before they
      // reach WM_KEYDOWN here.
      return DLGC_WANTALLKEYS | CallWindowProcW(originalNoteProc, edit, message, wParam, lParam);
    case WM_KEYDOWN:
      if (impl && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
        // Enter saves and Escape drops the text. The call destroys this edit window, so the
        // message ends here and is not passed on to it.
        impl->editBackupNote(wParam == VK_RETURN);
        return 0;
      }
      break;
    case WM_CHAR:
      if (wParam == L'\r' || wParam == 27) return 0;  // no beep
      break;
    case WM_KILLFOCUS:
      // Leaving the field saves the note. The two checks on impl keep the focus loss caused by
      // editBackupNote's own DestroyWindow from starting a second save.
      if (impl && impl->backupNoteEditor == edit && !impl->closingNoteEditor) impl->editBackupNote(true);
      break;
    default:
      break;
  }
  return CallWindowProcW(originalNoteProc, edit, message, wParam, lParam);
}

void View::Impl::beginNoteEdit(int row) {
  // The fresh-start row has no editable note, so it is turned away here whichever way the edit was
  // started.
  if (row < 0 || static_cast<std::size_t>(row) >= backupRows.size() || backupRows[row].freshStart) return;
  if (!backupChangesAllowed()) return;
  if (backupNoteEditor) editBackupNote(true);
  HWND list = controlWindow(kListId);
  if (!list) return;
  // Scrolling comes before measuring, because the rectangle of the note cell depends on the scroll
  // position.
  ListView_EnsureVisible(list, row, FALSE);
  RECT cell{};
  if (!ListView_GetSubItemRect(list, row, 3, LVIR_BOUNDS, &cell)) return;
  backupNoteRow = row;
  backupNoteEditor =
      CreateWindowExW(0, L"EDIT", backupRows[row].note.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL,
                      cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top, list, nullptr,
                      GetModuleHandleW(nullptr), nullptr);
  if (!backupNoteEditor) {
    backupNoteRow = -1;
    return;
  }
  SendMessageW(backupNoteEditor, WM_SETFONT, SendMessageW(list, WM_GETFONT, 0, 0), TRUE);
  SendMessageW(backupNoteEditor, EM_LIMITTEXT, 200, 0);
  // The pointer is stored before the procedure is swapped, so noteEditProc finds it from its first
  // message on.
  SetWindowLongPtrW(backupNoteEditor, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  originalNoteProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(backupNoteEditor, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&View::Impl::noteEditProc)));
  SetFocus(backupNoteEditor);
  // The whole note starts out selected, so typing replaces it.
  SendMessageW(backupNoteEditor, EM_SETSEL, 0, -1);
}

// Closes the editor, saving its text if commit is set. Both fields are cleared before anything
// else happens, so a nested call, from a refresh inside the callback or from the lost focus, finds
// no editor and returns.
void View::Impl::editBackupNote(bool commit) {
  HWND editor = backupNoteEditor;
  const int row = backupNoteRow;
  if (!editor) return;
  backupNoteEditor = nullptr;
  backupNoteRow = -1;
  std::wstring error;
  if (commit && row >= 0 && static_cast<std::size_t>(row) < backupRows.size() && !backupRows[row].freshStart) {
    // The name is copied because the callback may lead to a refresh that replaces the rows; the
    // note is put back below by name, not by the old index.
    const std::wstring name = backupRows[row].file;
    const std::wstring typed = trimmedWindowText(editor);
    // The typed text is compared in the form in which it would be stored, so a note that would
    // come out the same causes no write.
    if (Backups::storedNote(typed) != backupRows[row].note) {
      if (!callbacks.setBackupNote) {
        error = Backups::writeNote(backupFolder, name, typed);
      } else if (callbacks.setBackupNote(name, typed, error)) {
        // From here on a filled error means failure: success clears it, and a refusal without a
        // reason gets a general text.
        error.clear();
      } else if (error.empty()) {
        error = L"The note was not saved.";
      }
    }
    // What the folder's notes file holds now (the shell may have refreshed the rows meanwhile).
    const std::map<std::wstring, std::wstring> notes = Backups::readNotes(backupFolder);
    const auto found = notes.find(name);
    for (BackupRow& listed : backupRows) {
      if (listed.file == name) listed.note = found == notes.end() ? std::wstring() : found->second;
    }
  }
  closingNoteEditor = true;
  DestroyWindow(editor);
  closingNoteEditor = false;
  HWND list = controlWindow(kListId);
  if (list) {
    InvalidateRect(list, nullptr, FALSE);
    // If the editor had the focus, destroying it leaves none, and the list takes it so that the
    // keyboard goes on working there. If the user has clicked elsewhere, the focus stays where it
    // is.
    if (!GetFocus()) SetFocus(list);
  }
  // The message comes last, when the editor is gone, so its own change of focus cannot reach an
  // open editor.
  if (!error.empty()) showMessage(L"Note not saved", error, L"Close", L"", true, 44);
}

// ---- Menu and commands -----------------------------------------------------------------------------

void View::Impl::backupMenu(POINT at) {
  const std::vector<int> selected = selectedRows(kListId);
  const bool one = selected.size() == 1 && static_cast<std::size_t>(selected.front()) < backupRows.size();
  const bool factoryOne = one && backupRows[selected.front()].freshStart;
  bool anyFactory = false;
  for (int row : selected) {
    if (static_cast<std::size_t>(row) < backupRows.size() && backupRows[row].freshStart) anyFactory = true;
  }
  // The name is taken before the menu opens. Edit note looks the row up again by this name
  // afterwards, in case the rows were rebuilt in the meantime.
  const std::wstring selectedName = one ? backupRows[selected.front()].file : std::wstring();
  const bool changes = backupChangesAllowed();
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  const UINT oneFlag = one ? MF_ENABLED : MF_GRAYED;
  AppendMenuW(menu, MF_STRING | oneFlag, 1, factoryOne ? L"Fresh start\u2026" : L"Restore\u2026");
  AppendMenuW(menu, MF_STRING | oneFlag, 2, L"Save a copy\u2026");
  AppendMenuW(menu, MF_STRING | (one && !factoryOne && changes ? MF_ENABLED : MF_GRAYED), 3, L"Edit note\tF2");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  // The menu is stricter than deleteSelectedBackups: one fresh-start row in the selection greys
  // the item, while that method leaves the row out and deletes the others.
  AppendMenuW(menu, MF_STRING | (!selected.empty() && !anyFactory && changes ? MF_ENABLED : MF_GRAYED), 4,
              selected.size() >= 2 ? L"Delete these backups\tDel" : L"Delete\tDel");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 6, L"Back up now");
  AppendMenuW(menu, MF_STRING, 5, L"Open folder");
  setMenuIcon(menu, 1, L"shell32.dll", 238, 0);
  setMenuIcon(menu, 2, L"shell32.dll", 258, 0);
  setMenuIcon(menu, 3, L"imageres.dll", 246, 0);
  setMenuIcon(menu, 4, L"imageres.dll", 84, 0);
  setMenuIcon(menu, 5, L"shell32.dll", 4, 0);
  const UINT chosen = showMenu(menu, at);
  // The menu's small numbers are its own and are mapped to the page's command ids, so the menu
  // runs the same code as the commands do.
  switch (chosen) {
    case 1:
      onBackupCommand(1002);
      break;
    case 2:
      onBackupCommand(1003);
      break;
    case 3:
      for (std::size_t i = 0; i < backupRows.size(); ++i) {
        if (backupRows[i].file == selectedName) beginNoteEdit(static_cast<int>(i));
      }
      break;
    case 4:
      onBackupCommand(1004);
      break;
    case 5:
      onBackupCommand(1005);
      break;
    case 6:
      onBackupCommand(1001);
      break;
    default:
      break;
  }
}

void View::Impl::restoreBackup(int row) {
  // onBackupCommand passes -1 when there is not exactly one valid row selected, and that ends
  // here.
  if (row < 0 || static_cast<std::size_t>(row) >= backupRows.size()) return;
  // A copy, not a reference: the rows may be rebuilt while the question is open, and the file
  // restored must be the one the user was asked about.
  const BackupRow target = backupRows[row];
  if (target.freshStart) {
    if (showMessage(L"Fresh start?",
                    L"This will:\n\u2022 Delete every trust, suspend and ignore rule\n\u2022 Reset every setting to its "
                    L"default, including the VirusTotal key, the Telegram bot and the backup settings (automatic "
                    L"backups turn off). Check for updates stays as you set it.\n\nYour backups, logs and archived "
                    L"files stay. Your current settings and rules are backed up first.",
                    L"Fresh start", L"Cancel", true, 43) != 1) {
      return;
    }
  } else if (!confirm(L"Restore this backup?",
                      L"Settings and rules are replaced by the ones saved " + formatFileTime(target.time) +
                          L". Your current settings and rules are backed up first, so this can be undone.",
                      L"Restore", false)) {
    return;
  }
  std::wstring text;
  // A missing callback counts as a failure and, as text is then empty, shows the general message.
  const bool restored = callbacks.restore && callbacks.restore(target.file, text);
  if (restored) {
    logGood(text);
  } else {
    showMessage(L"Restore failed", text.empty() ? std::wstring(L"The backup could not be restored.") : text, L"Close",
                L"", true, 44);
  }
  // Runs after a failure too, so the list shows whatever the attempt left in the folder.
  refreshBackups();
}

bool View::Impl::saveBackupCopy(const std::wstring& name, const std::wstring& path) {
  // An empty error text means the copy was made; the result tells the caller the same as true or
  // false.
  const std::wstring error = Backups::copyOut(backupFolder, name, path);
  if (!error.empty()) {
    showMessage(L"Copy failed", error, L"Close", L"", true, 44);
    return false;
  }
  logGood(L"Backup " + name + L" copied to " + path);
  return true;
}

// The names are fixed before the question is asked, so a selection that changes meanwhile cannot
// change what is deleted.
void View::Impl::deleteSelectedBackups() {
  std::vector<std::wstring> names;
  for (int row : selectedRows(kListId)) {
    if (static_cast<std::size_t>(row) < backupRows.size() && !backupRows[row].freshStart) {
      names.push_back(backupRows[row].file);
    }
  }
  // The permission is asked here again, because the Delete command comes here without a check of
  // its own.
  if (names.empty() || !backupChangesAllowed()) return;
  const bool one = names.size() == 1;
  if (!confirm(std::wstring(L"Delete ") + (one ? L"this backup?" : L"these backups?"),
               (one ? names.front() : std::to_wstring(names.size()) + L" backups") +
                   L" will be deleted from the backup folder.",
               L"Delete", true)) {
    return;
  }
  std::vector<std::wstring> errors;
  std::size_t deleted = 0;
  // The callback returns the backups it deleted, so the size is the count, and it puts the
  // failures into errors.
  if (callbacks.deleteBackups) {
    deleted = callbacks.deleteBackups(names, errors).size();
  } else {
    // One file that cannot be deleted does not stop the rest; each failure adds its own text.
    for (const std::wstring& name : names) {
      std::wstring error = Backups::remove(backupFolder, name);
      if (error.empty()) {
        ++deleted;
      } else {
        errors.push_back(std::move(error));
      }
    }
  }
  for (const std::wstring& error : errors) logError(error);
  logInfo(L"Deleted " + plural(deleted, L" backup", L" backups"));
  refreshBackups();
  if (errors.empty()) return;
  std::wstring text;
  if (deleted > 0) text = std::to_wstring(deleted) + L" deleted, " + std::to_wstring(errors.size()) + L" not:\n\n";
  // The message lists at most six errors: with 3 deleted and 8 failed it starts "3 deleted, 8
  // not:" and ends "and 2 more." The log has already received all of them.
  for (std::size_t i = 0; i < errors.size() && i < 6; ++i) text += (i > 0 ? L"\n" : L"") + errors[i];
  if (errors.size() > 6) text += L"\n\u2026and " + std::to_wstring(errors.size() - 6) + L" more.";
  showMessage(errors.size() == 1 ? L"Backup not deleted" : L"Backups not deleted", text, L"Close", L"", true, 44);
}

std::wstring View::Impl::chooseBackupCopyPath(const std::wstring& name) {
  // A chooser that is set takes the place of the Windows dialog. Either way an empty path means
  // that nothing is copied.
  if (chooser.saveFile) return chooser.saveFile(name);
  wchar_t buffer[MAX_PATH] = {};
  // At most MAX_PATH - 1 characters are copied into the zeroed buffer, so the last one stays zero
  // and ends the text even for an overlong name.
  wcsncpy(buffer, name.c_str(), MAX_PATH - 1);
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = window;
  // The filter is a list of zero-ended texts closed by an additional zero; the literal's own
  // ending supplies that last one.
  dialog.lpstrFilter = L"Corvantis backup (*.json)\0*.json\0";
  dialog.lpstrFile = buffer;
  dialog.nMaxFile = MAX_PATH;
  dialog.lpstrDefExt = L"json";
  dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
  return GetSaveFileNameW(&dialog) ? std::wstring(buffer) : std::wstring();
}

void View::Impl::onBackupCommand(int id) {
  const std::vector<int> selected = selectedRows(kListId);
  // Exactly one selected row that still exists, or -1. Restore and Save a copy work on a single
  // file and do nothing for -1.
  const int single =
      selected.size() == 1 && static_cast<std::size_t>(selected.front()) < backupRows.size() ? selected.front() : -1;
  Settings& s = config->settings;
  switch (id) {
    case 999: {
      const std::wstring folder = pickFolder(L"Folder for Corvantis backups");
      if (folder.empty()) return;
      s.backupFolder = folder;
      // The list moves to the new folder only after the settings were saved, since refreshBackups
      // reads the folder from them.
      if (!saveSettings(true)) return;
      logInfo(L"Backups are saved in " + folder);
      refreshBackups();
      return;
    }
    case 1000:
      // An empty setting stands for the default folder; paintBackupSettings marks it with
      // "(default)".
      s.backupFolder.clear();
      if (!saveSettings(true)) return;
      logInfo(L"Backups are saved in the default folder again");
      refreshBackups();
      return;
    case 1001: {
      std::wstring text;
      const bool made = callbacks.backupNow && callbacks.backupNow(text);
      if (made) {
        logGood(text);
      } else {
        showMessage(L"Backup failed", text.empty() ? std::wstring(L"The backup could not be written.") : text,
                    L"Close", L"", true, 44);
      }
      refreshBackups();
      return;
    }
    case 1002:
      restoreBackup(single);
      return;
    case 1003: {
      if (single < 0) return;
      const std::wstring name = backupRows[single].file;
      const std::wstring path = chooseBackupCopyPath(name);
      if (!path.empty()) saveBackupCopy(name, path);
      return;
    }
    case 1004:
      deleteSelectedBackups();
      return;
    case 1005:
      // Standalone the folder may not exist yet; the service makes its own.
      if (!serviceMode) SHCreateDirectoryExW(nullptr, backupFolder.c_str(), nullptr);
      // backupFolder is empty until the first refresh, and then the folder is worked out from the
      // settings.
      openFolderSafely(backupFolder.empty() ? currentBackupFolder() : backupFolder);
      return;
    case 1010:
      saveTelegramSettings();
      return;
    case 1011:
      sendTelegramTest();
      return;
    default:
      return;
  }
}

// ---- Painted captions of pages 9 and 10 ---------------------------------------------------------------

void View::Impl::paintBackupSettings(Canvas& canvas) {
  const Settings& s = config->settings;
  const unsigned oneLine = textflag::middle | textflag::ellipsis;
  for (const auto& [rect, text] : settingsCaptions) {
    const bool backupCaption = isBackupCaption(text);
    // Skips the captions of the other page: a listed caption is painted only on the Backup page,
    // an unlisted one only when another page is showing.
    if (backupCaption != (page == page::backup)) continue;
    COLORREF colour = palette[pal::secondaryText];
    // Captions of a feature that is turned off are muted. On the Backup page that touches only
    // "How often"; on the Telegram side "Bot token" and "Chat ID" keep the normal colour.
    if ((text == L"How often" && !s.backupEnabled) || (!backupCaption && !s.telegramEnabled && text != L"Bot token" &&
                                                       text != L"Chat ID")) {
      colour = palette[pal::mutedText];
    }
    canvas.drawText(text, rect, 2, colour, oneLine);
    if (text == L"Backup folder") {
      // The path starts where the measured caption ends, plus a scaled gap, and shares its
      // rectangle; a path too long for the rest is cut with an ellipsis.
      const int left = rect.left + canvas.measureText(text, 2) + scale(10);
      const std::wstring folder =
          (backupFolder.empty() ? currentBackupFolder() : backupFolder) + (s.backupFolder.empty() ? L"  (default)" : L"");
      canvas.drawText(folder, RECT{left, rect.top, rect.right, rect.bottom}, 1, palette[pal::mutedText], oneLine);
    }
  }
  if (page == page::backup) {
    canvas.drawText(kBackupHint, backupStatusRect, 1, palette[pal::mutedText], textflag::wrap);
  } else {
    const auto [status, colour] = telegramStatusText();
    canvas.drawText(status, telegramStatusRect, 1, colour, oneLine);
    canvas.drawText(
        L"Create a bot with @BotFather and paste its token. Send the bot one message, then get your chat ID from "
        L"@userinfobot.",
        telegramHelpRect, 1, palette[pal::mutedText], textflag::wrap);
  }
}

}  // namespace corvantis
