// The pieces the list menus share: the "Open" and "Copy" submenus and their commands, the
// VirusTotal look-up (never with a hash that is not one) and copying selected rows.
#include <windows.h>
#include <commctrl.h>

#include "core/file_identity.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/shell.h"
#include "net/virustotal.h"
#include "ui/menus/menu_targets.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Builds the Open and Copy submenus from a MenuTargets, runs their commands, and holds the
// VirusTotal look-up, the list picker and the copying of list rows. A table of labels and member
// pointers drives Copy: the row index picks the field and 210 plus the index is the command id, so
// greying, item text and copied value share one source. A menu appends the submenus, then passes
// ids it does not handle to runMenuCommand with the same targets. Hashing for a look-up runs on a
// worker.
struct CopyRow {
  const wchar_t* label;
  std::wstring MenuTargets::*field;
};

// The order is tied to the command ids 210 to 219 and to copyRowLabel, which treats rows 0, 3 and
// 4 by index. Moving a row means changing those cases too.
const CopyRow kCopyRows[10] = {
    {L"Process", &MenuTargets::name},          {L"PID", &MenuTargets::pid},
    {L"Size", &MenuTargets::size},             {L"Parent Proc", &MenuTargets::relatedName},
    {L"Parent path", &MenuTargets::relatedPath}, {L"VT", &MenuTargets::virusTotal},
    {L"Path", &MenuTargets::path},             {L"Verification", &MenuTargets::verification},
    {L"SHA-256", &MenuTargets::sha256},        {L"MD5", &MenuTargets::md5},
};

}  // namespace

bool hasValue(const std::wstring& text) { return !text.empty() && text != L"-" && text != L"\u2014"; }

// With the related label "Process", row 3 reads "Process" and row 4 "Process path"; with the
// default "Parent" they read "Parent Proc" and "Parent path". An index outside 0 to 9 gives an
// empty label.
std::wstring copyRowLabel(int row, const MenuTargets& targets) {
  switch (row) {
    case 0: return targets.subjectLabel;
    case 3: return targets.relatedLabel == L"Parent" ? std::wstring(L"Parent Proc") : targets.relatedLabel;
    case 4: return targets.relatedLabel + L" path";
    default: return row >= 0 && row < 10 ? kCopyRows[row].label : L"";
  }
}

// There is no range check, so row must be 0 to 9. The reference points into targets and lives no
// longer than it does.
const std::wstring& copyRowValue(int row, const MenuTargets& targets) { return targets.*kCopyRows[row].field; }

std::wstring copyItemText(int row, const MenuTargets& targets) {
  const std::wstring& value = copyRowValue(row, targets);
  // In a menu item the tab moves what follows into a column of its own, so the values line up.
  std::wstring text = copyRowLabel(row, targets) + L"\t" + (hasValue(value) ? value : L"\u2014");
  // Only the shown text is cut: 91 characters become 87 plus the ellipsis, while runMenuCommand
  // copies the whole value.
  if (text.size() > 90) text = text.substr(0, 87) + L"\u2026";
  return text;
}

std::wstring allDetailsText(const MenuTargets& targets) {
  std::wstring text;
  for (int i = 0; i < 10; ++i) {
    const std::wstring& value = copyRowValue(i, targets);
    text += copyRowLabel(i, targets) + L": " + (hasValue(value) ? value : L"-") + L"\r\n";
  }
  return text;
}

void View::Impl::appendOpenMenu(HMENU menu, const MenuTargets& targets) {
  HMENU open = CreatePopupMenu();
  // Without a submenu the Open entry is left out and the rest of the menu still works.
  if (!open) return;
  AppendMenuW(open, MF_STRING | (hasValue(targets.path) ? 0 : MF_GRAYED), 200,
              (targets.subjectLabel + L" location (" + targets.name + L")").c_str());
  if (hasValue(targets.path)) setMenuRowIcon(open, 200, false, iconIndexFor(targets.path));
  const bool related = hasValue(targets.relatedPath);
  AppendMenuW(open, MF_STRING | (related ? 0 : MF_GRAYED), 201,
              (targets.relatedLabel + L" location (" + (hasValue(targets.relatedName) ? targets.relatedName : L"unknown") +
               L")")
                  .c_str());
  if (related) setMenuRowIcon(open, 201, false, iconIndexFor(targets.relatedPath));
  // From here on the parent menu owns the submenu and destroys it with itself.
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(open), L"Open");
  // A popup entry has no command id here, so its icon is set by position, the last one: count
  // minus 1.
  setMenuIcon(menu, static_cast<UINT>(GetMenuItemCount(menu) - 1), L"shell32.dll", 45, true);
}

void View::Impl::appendCopyMenu(HMENU menu, const MenuTargets& targets) {
  HMENU copy = CreatePopupMenu();
  if (!copy) return;
  for (int i = 0; i < 10; ++i) {
    AppendMenuW(copy, MF_STRING | (hasValue(copyRowValue(i, targets)) ? 0 : MF_GRAYED), 210 + i,
                copyItemText(i, targets).c_str());
  }
  AppendMenuW(copy, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(copy, MF_STRING, 240, L"All details");
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(copy), L"Copy");
  setMenuIcon(menu, static_cast<UINT>(GetMenuItemCount(menu) - 1), L"shell32.dll", 134, true);
}

// Tells by its result whether the id was a shared one: 200, 201, 210 to 219 or 240. The targets
// must be those the submenus were built from, or the copied value differs from the one shown.
bool View::Impl::runMenuCommand(UINT command, const MenuTargets& targets) {
  if (command == 200 || command == 201) {
    openFolderAndSelect(command == 200 ? targets.path : targets.relatedPath);
    return true;
  }
  if (command >= 210 && command <= 219) {
    // Id 213 gives row 3, the related name.
    copyToClipboard(window, copyRowValue(static_cast<int>(command - 210), targets));
    return true;
  }
  if (command == 240) {
    copyToClipboard(window, allDetailsText(targets));
    return true;
  }
  return false;
}

bool View::Impl::canLookUpOnVirusTotal(const std::wstring& sha256, const std::wstring& path) {
  // A real hash is enough even if the file is gone; without one the file must be there for the
  // worker to hash.
  return isSha256Hex(sha256) || (isLocalDrivePath(path) && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
}

void View::Impl::lookUpOnVirusTotal(const std::wstring& sha256, const std::wstring& path) {
  // Only a real SHA-256 goes into the address; anything else is hashed from the file first, off the
  // UI thread.
  if (isSha256Hex(sha256)) {
    shellOpen(virusTotalFileLink(sha256));
    return;
  }
  if (path.empty()) return;
  startWorker([path](std::stop_token stop) {
    // hashFile watches an atomic flag and not a stop token, so a stop callback clears the flag.
    // The flag is declared first so that it outlives the callback that refers to it.
    std::atomic<bool> keepGoing{!stop.stop_requested()};
    std::stop_callback onStop(stop, [&keepGoing] { keepGoing = false; });
    FileHashes hashes;
    if (isLocalDrivePath(path)) {
      Handle file(openForReading(path, GENERIC_READ));
      if (file) hashes = hashFile(file.get(), &keepGoing);
    }
    if (hashes.valid && isSha256Hex(hashes.sha256)) {
      shellOpen(virusTotalFileLink(hashes.sha256));
    } else if (!stop.stop_requested()) {
      Log::instance().write(Level::Warning,
                            L"[" + fileNameOf(path) + L"] cannot be looked up on VirusTotal: the file cannot be read");
    }
  });
}

std::optional<ListKind> View::Impl::addToListMenu(int controlId) {
  MenuHandle menu(CreatePopupMenu());
  if (!menu) return std::nullopt;
  AppendMenuW(menu.get(), MF_STRING, 1, L"Add to Trust list");
  AppendMenuW(menu.get(), MF_STRING, 2, L"Add to Suspend list");
  AppendMenuW(menu.get(), MF_STRING, 3, L"Add to Ignore list");
  setMenuBitmap(menu.get(), 1, 2);
  setMenuBitmap(menu.get(), 2, 1);
  setMenuBitmap(menu.get(), 3, 0);
  // The picker opens at the control's lower left corner; the rectangle stays zero if the control
  // has no window.
  RECT control{};
  if (HWND hwnd = controlWindow(controlId)) GetWindowRect(hwnd, &control);
  switch (showMenu(menu.get(), POINT{control.left, control.bottom})) {
    case 1: return ListKind::Trust;
    case 2: return ListKind::Suspend;
    case 3: return ListKind::Ignore;
    default: return std::nullopt;
  }
}

std::optional<ListKind> View::Impl::rulesListFilter() {
  switch (comboSelection(500)) {
    case 1: return ListKind::Trust;
    case 2: return ListKind::Suspend;
    case 3: return ListKind::Ignore;
    default: return std::nullopt;
  }
}

void View::Impl::copySelectedRows(int listId) {
  HWND list = controlWindow(listId);
  if (!list) return;
  HWND header = ListView_GetHeader(list);
  const int columns = header ? Header_GetItemCount(header) : 0;
  std::wstring text;
  for (int row : selectedRows(listId)) {
    for (int column = 0; column < columns; ++column) {
      if (column) text += L"\t";
      text += cellText(listId, row, column);
    }
    text += L"\r\n";
  }
  // An empty selection leaves the clipboard as it was.
  if (!text.empty()) copyToClipboard(window, text);
}

}  // namespace corvantis
