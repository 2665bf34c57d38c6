// The files settings dialog's folder list: folders not recorded and folders not archived, with the
// read-only rows of the folders the file monitor always treats that way.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include "core/paths.h"
#include "core/shell.h"
#include "core/shell_open.h"
#include "core/text.h"
#include "engine/archive.h"
#include "ui/pages/files_settings.h"

namespace corvantis {

namespace {

// Returns the index of the path's small icon in the system image list, or -1 when the shell gives
// none; drawFolderRow then leaves the icon out. With onlyByName the shell goes by the directory
// attribute passed in and does not look at the disk, so missing folders and wildcard patterns
// still get a folder icon.
int iconFor(const std::wstring& path, bool onlyByName) {
  SHFILEINFOW info{};
  UINT flags = SHGFI_SYSICONINDEX | SHGFI_SMALLICON | (onlyByName ? SHGFI_USEFILEATTRIBUTES : 0);
  if (!SHGetFileInfoW(path.c_str(), FILE_ATTRIBUTE_DIRECTORY, &info, sizeof(info), flags)) return -1;
  return info.iIcon;
}

}  // namespace

// Letter case is ignored, but nothing else is evened out here, so callers normalise the text
// first. The result is also the row number in the list control once refillFolders has run, because
// user folders come first there.
int ConfigDialog::indexOfFolder(const std::wstring& path) const {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (equalsNoCase(folders[i].path, path)) return static_cast<int>(i);
  }
  return -1;
}

// Rebuilds listRows and the list control from folders. User rows come first and in the same order,
// so row i below folders.size() is folders[i] and every later row is built in; the other methods
// rely on this to tell the two apart. The selection is passed as paths, since row numbers can
// shift when folders are added or removed.
void ConfigDialog::refillFolders(const std::vector<std::wstring>& select) {
  listRows.clear();
  for (const FolderRow& row : folders) {
    ListRow r;
    r.path = row.path;
    r.kind = row.kind;
    r.invalid = !folderPatternProblem(row.path).empty();
    // A wildcard pattern names no single folder, so looking up its attributes would fail and mark
    // it as missing. Invalid text is left out too, as it has its own tag.
    r.missing = !r.invalid && !hasWildcard(row.path) && GetFileAttributesW(row.path.c_str()) == INVALID_FILE_ATTRIBUTES;
    listRows.push_back(r);
  }
  // Built-in rows go into listRows but not into folders, so they are shown without becoming part
  // of the user's own list.
  const auto builtIn = [&](const std::wstring& path, int kind) {
    ListRow r;
    r.path = normaliseFolderText(path);
    r.builtIn = true;
    r.kind = kind;
    listRows.push_back(r);
  };
  builtIn(dataDir(), 0);
  if (!owner->config->settings.archiveDirectory.empty()) builtIn(owner->config->settings.archiveDirectory, 0);
  builtIn(moduleFolder(), 1);
  for (const std::wstring& folder : windowsComponentFolders()) builtIn(folder, 1);

  HWND list = controlWindow(17);
  if (!list) return;
  // Redrawing stays off while the rows are replaced, to avoid flicker, and has to be turned on
  // again below or the list would stop painting.
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  ListView_DeleteAllItems(list);
  int firstSelected = -1;
  for (std::size_t i = 0; i < listRows.size(); ++i) {
    ListRow& row = listRows[i];
    row.icon = iconFor(row.path, row.missing || hasWildcard(row.path));
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = row.path.data();
    ListView_InsertItem(list, &item);
    for (const std::wstring& path : select) {
      // A path that is both a user folder and a built-in one selects both rows. The first match is
      // remembered so that the topmost selected row is scrolled into view.
      if (equalsNoCase(path, row.path)) {
        ListView_SetItemState(list, static_cast<int>(i), LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        if (firstSelected < 0) firstSelected = static_cast<int>(i);
      }
    }
  }
  // On the last column this width setting fills the space that remains in the list, even if the
  // texts are shorter.
  ListView_SetColumnWidth(list, 0, LVSCW_AUTOSIZE_USEHEADER);
  if (firstSelected >= 0) ListView_EnsureVisible(list, firstSelected, FALSE);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, FALSE);
  // Called directly because a refill that selects nothing need not raise an LVN_ITEMCHANGED that
  // would update the buttons.
  updateFolderButtons();
  if (cards.size() > 2) InvalidateRect(hwnd, &cards[2].rect, FALSE);
}

// A folder that is already listed is not added again and keeps its present kind: adding a kind 1
// folder with kind 0 leaves it at 1. It is still selected, so the user sees where it is. Repeats
// within one batch are caught as well, because each new row is in folders before the next path is
// looked up.
void ConfigDialog::addFolders(const std::vector<std::wstring>& paths, int kind) {
  std::vector<std::wstring> select;
  for (const std::wstring& given : paths) {
    const std::wstring path = normaliseFolderText(given);
    if (path.empty()) continue;
    if (indexOfFolder(path) < 0) folders.push_back(FolderRow{path, kind});
    select.push_back(path);
  }
  // With nothing usable, for example after a cancelled picker, the list and its selection stay as
  // they are.
  if (select.empty()) return;
  refillFolders(select);
  SetFocus(controlWindow(17));
}

// Takes its own copy of the indexes because it sorts them. They must be distinct: a repeated index
// would erase the row that moved up into its place.
void ConfigDialog::removeFolders(std::vector<int> indexes) {
  if (indexes.empty()) return;
  // Sorting through reverse iterators gives descending order, so each erase leaves the indexes
  // still to come valid, and the lowest ends up at the back.
  std::sort(indexes.rbegin(), indexes.rend());
  const int lowest = indexes.back();
  for (int index : indexes) {
    if (index >= 0 && index < static_cast<int>(folders.size())) folders.erase(folders.begin() + index);
  }
  // Selects the row that moved into the lowest gap, or the new last row. Removing 1 and 3 of five
  // rows leaves three, and min(1, 2) selects row 1, which was row 2 before. Removing the last
  // folder gives -1 and no selection.
  const int next = std::min(lowest, static_cast<int>(folders.size()) - 1);
  if (next >= 0) {
    refillFolders({folders[next].path});
  } else {
    refillFolders({});
  }
}

// The changed rows are selected again by path after the refill, so the user can go on working with
// them. Indexes outside folders, such as those of built-in rows, are skipped.
void ConfigDialog::setFolderKind(const std::vector<int>& indexes, int kind) {
  std::vector<std::wstring> select;
  for (int index : indexes) {
    if (index < 0 || index >= static_cast<int>(folders.size())) continue;
    folders[index].kind = kind;
    select.push_back(folders[index].path);
  }
  refillFolders(select);
}

// Returns the rows from top to bottom, built-in ones included, because each search starts after
// the row found before. The menu relies on this order when it takes the first user row.
std::vector<int> ConfigDialog::selectedRows() {
  std::vector<int> rows;
  HWND list = controlWindow(17);
  if (!list) return rows;
  for (int i = ListView_GetNextItem(list, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(list, i, LVNI_SELECTED)) {
    rows.push_back(i);
  }
  return rows;
}

std::vector<int> ConfigDialog::selectedUserRows() {
  std::vector<int> rows = selectedRows();
  // Built-in rows start at folders.size(), so this one comparison drops them.
  std::erase_if(rows, [&](int row) { return row >= static_cast<int>(folders.size()); });
  return rows;
}

void ConfigDialog::editSelectedFolder() {
  const std::vector<int> rows = selectedUserRows();
  if (rows.size() != 1) return;
  HWND list = controlWindow(17);
  // The list view needs the focus before it can start a label edit. ListView_EditLabel then raises
  // LVN_BEGINLABELEDITW, which is handled in onFolderListNotify.
  SetFocus(list);
  ListView_EditLabel(list, rows[0]);
}

// Replaces the path of the one selected user row and keeps its kind. If the new folder is already
// in another row, the edited row is erased and the other one selected, so the list gains no
// duplicate.
void ConfigDialog::chooseAnotherFolder() {
  const std::vector<int> rows = selectedUserRows();
  if (rows.size() != 1) return;
  const int row = rows[0];
  // A pattern is not a folder the picker could start in, so it gets an empty start path instead.
  const std::wstring start = hasWildcard(folders[row].path) ? std::wstring() : folders[row].path;
  const std::vector<std::wstring> picked = pickFolders(*owner, hwnd, start, false);
  if (picked.empty()) return;
  const std::wstring path = normaliseFolderText(picked.front());
  const int existing = indexOfFolder(path);
  // A match on the row itself counts as free, which lets a change of letter case alone go through.
  if (existing < 0 || existing == row) {
    folders[row].path = path;
  } else {
    folders.erase(folders.begin() + row);
  }
  refillFolders({path});
}

// Button 19 needs exactly one selected user row and button 20 at least one; built-in rows don't
// count.
void ConfigDialog::updateFolderButtons() {
  const std::size_t users = selectedUserRows().size();
  for (auto [id, enabled] : {std::pair{19, users == 1}, std::pair{20, users >= 1}}) {
    HWND button = controlWindow(id);
    // This runs on every item change, so EnableWindow is called only when the state differs.
    if (button && (IsWindowEnabled(button) != FALSE) != enabled) EnableWindow(button, enabled ? TRUE : FALSE);
  }
}

void ConfigDialog::onDropFiles(HDROP drop) {
  std::vector<std::wstring> paths;
  // The index 0xFFFFFFFF asks for the number of dropped items instead of a name.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    // The reported length leaves out the terminating null, so the buffer is one longer for the
    // call and is trimmed afterwards.
    std::wstring path(length + 1, L'\0');
    DragQueryFileW(drop, i, path.data(), length + 1);
    path.resize(length);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Dropped files, and items whose attributes can't be read, are passed over without a message.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) paths.push_back(path);
  }
  // Frees the drop data, so it must come after the last DragQueryFileW.
  DragFinish(drop);
  addFolders(paths, 0);
}

// Settles the position and selection first, then builds the menu for that selection and carries
// out the choice. For a mouse click the point is in screen coordinates; from the keyboard it is
// ignored and worked out from the first selected row, or from the list's top left corner if there
// is none.
void ConfigDialog::folderMenu(POINT at, bool fromKeyboard) {
  HWND list = controlWindow(17);
  View::Impl& o = *owner;
  if (fromKeyboard) {
    const int first = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    RECT r{};
    if (first >= 0 && ListView_GetItemRect(list, first, &r, LVIR_LABEL)) {
      at = POINT{r.left + o.scale(12), r.bottom};
    } else {
      at = POINT{o.scale(12), o.scale(12)};
    }
    ClientToScreen(list, &at);
  } else {
    LVHITTESTINFO hit{};
    hit.pt = at;
    ScreenToClient(list, &hit.pt);
    const int row = ListView_HitTest(list, &hit);
    // A click beside the rows clears the selection, which leads to the short menu. A click on a
    // row that is already selected keeps a multiple selection, while one on an unselected row
    // replaces it.
    if (row < 0) {
      ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    } else if ((ListView_GetItemState(list, row, LVIS_SELECTED) & LVIS_SELECTED) == 0) {
      ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
      ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
  }
  // Read after the selection was adjusted above, so that the menu acts on what the user now sees
  // selected.
  const std::vector<int> rows = selectedRows();
  const std::vector<int> users = selectedUserRows();
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, 1, L"Add folder\u2026\tIns");
  AppendMenuW(menu, MF_STRING, 8, L"Add folder to record but not archive\u2026");
  if (!rows.empty()) {
    const UINT oneUser = users.size() == 1 ? 0 : MF_GRAYED;
    const UINT anyUser = users.empty() ? MF_GRAYED : 0;
    AppendMenuW(menu, MF_STRING | oneUser, 2, L"Edit path\tF2");
    AppendMenuW(menu, MF_STRING | oneUser, 3, L"Choose another folder\u2026");
    AppendMenuW(menu, MF_STRING | anyUser, 4, users.size() >= 2 ? L"Remove these folders\tDel" : L"Remove\tDel");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // The check mark follows the topmost selected user row, even if the others have another kind.
    // With kinds 1 and 0 selected, "Recorded, not archived" is checked.
    const int firstKind = users.empty() ? -1 : folders[users[0]].kind;
    AppendMenuW(menu, MF_STRING | anyUser | (firstKind == 0 ? MF_CHECKED : 0), 9, L"Not recorded");
    AppendMenuW(menu, MF_STRING | anyUser | (firstKind == 1 ? MF_CHECKED : 0), 10, L"Recorded, not archived");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // Built-in rows can be opened and copied too, so this looks at rows and not at users. A path
    // whose attributes can't be read, such as a wildcard pattern, leaves the item grey.
    const bool canOpen = rows.size() == 1 && GetFileAttributesW(listRows[rows[0]].path.c_str()) != INVALID_FILE_ATTRIBUTES;
    AppendMenuW(menu, MF_STRING | (canOpen ? 0 : MF_GRAYED), 6, L"Open in Explorer");
    AppendMenuW(menu, MF_STRING, 7, rows.size() >= 2 ? L"Copy paths" : L"Copy path");
  } else if (!folders.empty()) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, 5, L"Remove all my folders");
  }
  o.setMenuIcon(menu, 1, L"shell32.dll", 279, false);
  o.setMenuIcon(menu, 8, L"shell32.dll", 279, false);
  o.setMenuIcon(menu, 2, L"imageres.dll", 246, false);
  o.setMenuIcon(menu, 3, L"shell32.dll", 4, false);
  o.setMenuIcon(menu, 4, L"imageres.dll", 84, false);
  o.setMenuIcon(menu, 5, L"imageres.dll", 84, false);
  o.setMenuIcon(menu, 6, L"shell32.dll", 45, false);
  o.setMenuIcon(menu, 7, L"shell32.dll", 134, false);
  const UINT chosen = trackMenu(menu, at);
  switch (chosen) {
    case 1:
    case 8:
      addFolders(pickFolders(o, hwnd, L"", true), chosen == 8 ? 1 : 0);
      break;
    case 2:
      editSelectedFolder();
      break;
    case 3:
      chooseAnotherFolder();
      break;
    case 4:
      removeFolders(users);
      break;
    case 5: {
      std::vector<int> all(folders.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
      removeFolders(all);
      break;
    }
    case 6:
      // Only an existing folder that is not a link opens, and only in Explorer: a row's path can
      // name a program, and "open" would run it.
      if (rows.size() == 1) openFolderSafely(listRows[rows[0]].path);
      break;
    case 7: {
      std::vector<std::wstring> paths;
      for (int row : rows) paths.push_back(listRows[row].path);
      copyToClipboard(hwnd, joinWith(paths, L"\r\n"));
      break;
    }
    case 9:
    case 10:
      setFolderKind(users, chosen == 9 ? 0 : 1);
      break;
    default:
      break;
  }
}

LRESULT ConfigDialog::onFolderListNotify(NMHDR* header) {
  HWND list = controlWindow(17);
  switch (header->code) {
    case LVN_BEGINLABELEDITW: {
      const int row = reinterpret_cast<NMLVDISPINFOW*>(header)->item.iItem;
      // Returning TRUE refuses the edit, which is what keeps built-in rows read-only.
      if (row < 0 || row >= static_cast<int>(folders.size())) return TRUE;
      // While this is set, drawFolderRow leaves out the row's text, which would otherwise show
      // around the edit box.
      editingRow = row;
      if (HWND edit = ListView_GetEditControl(list)) {
        SetWindowSubclass(edit, &ConfigDialog::labelEditSubclassProc, 3, reinterpret_cast<DWORD_PTR>(this));
        SetWindowPos(edit, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      invalidateFrame(17);
      return FALSE;
    }
    // Each path through this case returns FALSE, so the control does not take over the text
    // itself; an accepted path goes into folders.
    case LVN_ENDLABELEDITW: {
      const auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
      const int row = info->item.iItem;
      editingRow = -1;
      InvalidateRect(list, nullptr, FALSE);
      invalidateFrame(17);
      // The text is null when the user cancelled the edit. An error shown from an earlier attempt
      // stays in that case.
      if (!info->item.pszText || row < 0 || row >= static_cast<int>(folders.size())) return FALSE;
      const std::wstring typed = info->item.pszText;
      const std::wstring path = normaliseFolderText(typed);
      if (path.empty()) return FALSE;
      const std::wstring problem = folderPatternProblem(path);
      if (!problem.empty()) {
        statusError = problem;
        // Keeps the text as typed, not its normalised form, together with its row. The message is
        // posted, so it is handled only after this notification has returned and the control can
        // finish its edit.
        reeditText = typed;
        reeditRow = row;
        InvalidateRect(hwnd, &statusRect, FALSE);
        PostMessageW(hwnd, WM_APP + 2, 0, 0);
        return FALSE;
      }
      if (!statusError.empty()) {
        statusError.clear();
        InvalidateRect(hwnd, &statusRect, FALSE);
      }
      const int existing = indexOfFolder(path);
      if (existing < 0 || existing == row) {
        folders[row].path = path;
      } else {
        folders.erase(folders.begin() + row);
      }
      // The rows are not refilled here, because the control is still ending its edit; the posted
      // message comes after that. Until a refill, listRows can differ from folders.
      selectPath = path;
      PostMessageW(hwnd, WM_APP + 1, 0, 0);
      return FALSE;
    }
    case LVN_KEYDOWN: {
      const WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
      if (key == VK_DELETE) {
        removeFolders(selectedUserRows());
      } else if (key == VK_F2) {
        editSelectedFolder();
      } else if (key == VK_INSERT) {
        addFolders(pickFolders(*owner, hwnd, L"", true), 0);
      } else if (key == 'A' && (GetKeyState(VK_CONTROL) & 0x8000)) {
        // Index -1 applies the state to all rows, built-in ones too; Delete still skips those
        // through selectedUserRows.
        ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
      }
      return 0;
    }
    case LVN_ITEMCHANGED:
      updateFolderButtons();
      return 0;
    case NM_CUSTOMDRAW:
      return drawFolderRow(reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    case NM_SETFOCUS:
    case NM_KILLFOCUS:
      // The highlight of selected rows has another colour with the focus than without it, so they
      // have to be painted again.
      InvalidateRect(list, nullptr, FALSE);
      invalidateFrame(17);
      return 0;
    case NM_DBLCLK:
      editSelectedFolder();
      return 0;
    default:
      return 0;
  }
}

// Asks for item notifications at the start of a paint, then draws each row completely and returns
// CDRF_SKIPDEFAULT so that the control adds nothing. The data comes from listRows, with the tags
// laid out from the right and the path in the space left over.
LRESULT ConfigDialog::drawFolderRow(NMLVCUSTOMDRAW* draw) {
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (draw->nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  const int index = static_cast<int>(draw->nmcd.dwItemSpec);
  if (index < 0 || index >= static_cast<int>(listRows.size())) return CDRF_DODEFAULT;
  View::Impl& o = *owner;
  const Palette& p = o.palette;
  const ListRow& row = listRows[index];
  HWND list = draw->nmcd.hdr.hwndFrom;
  RECT client{};
  GetClientRect(list, &client);
  RECT rect = draw->nmcd.rc;
  rect.left = client.left;
  rect.right = client.right;
  // LVM_GETITEMRECT reads the wanted part of the item from the left member and then overwrites the
  // rectangle.
  RECT label{LVIR_LABEL};
  ListView_GetItemRect(list, index, &label, LVIR_LABEL);
  RECT iconRect{LVIR_ICON};
  ListView_GetItemRect(list, index, &iconRect, LVIR_ICON);
  // The selection is asked from the control because the CDIS_SELECTED bit is unreliable in list
  // views that keep showing their selection without the focus.
  const bool selected = (ListView_GetItemState(list, index, LVIS_SELECTED) & LVIS_SELECTED) != 0;
  const bool focused = GetFocus() == list;
  const bool hot = (draw->nmcd.uItemState & CDIS_HOT) != 0;
  Canvas& canvas = Canvas::instance();
  canvas.setDpi(o.dpi);
  canvas.begin(draw->nmcd.hdc, rect, POINT{0, 0});
  canvas.background = p[pal::field];
  canvas.fillRect(rect, p[pal::field]);
  const RECT highlight{rect.left + o.scale(3), rect.top + o.scale(2), rect.right - o.scale(3), rect.bottom - o.scale(2)};
  if (selected) {
    canvas.fillRoundRect(highlight, o.scalef(7),
                         focused ? blendColor(p[pal::field], p[pal::accent], o.dark ? 18 : 12)
                                 : blendColor(p[pal::field], p[pal::text], o.dark ? 10 : 6));
  } else if (hot) {
    canvas.fillRoundRect(highlight, o.scalef(7), blendColor(p[pal::field], p[pal::text], o.dark ? 6 : 4));
  }
  int right = rect.right - o.scale(8);
  const int middle = (rect.top + rect.bottom) / 2;
  // Each tag moves the right edge leftwards for the next one and for the path. At a scale of 1,
  // with a right edge of 392 and a chip 90 wide, the chip spans 302 to 392 and the next edge is
  // 294.
  const auto tag = [&](const std::wstring& text, COLORREF colour, int icon) {
    const int w = o.chipWidth(canvas, text, true);
    const RECT chip{right - w, middle - o.scale(11), right, middle + o.scale(11)};
    o.paintChip(canvas, chip, text, colour, p[pal::field], icon);
    right = chip.left - o.scale(8);
  };
  if (row.kind == 1) tag(L"not archived", o.themeColor(5), 42);
  // At most one of these three tags is shown, next to a possible "not archived".
  if (row.builtIn) {
    tag(L"built in", p[pal::mutedText], 35);
  } else if (row.invalid) {
    tag(L"not a folder path", p[pal::warning], 43);
  } else if (row.missing) {
    tag(L"not found", p[pal::warning], 43);
  }
  if (index != editingRow) {
    canvas.drawText(row.path, RECT{label.left + o.scale(2), rect.top, right, rect.bottom}, 3,
                    (row.builtIn || row.missing) ? p[pal::mutedText] : p[pal::text],
                    textflag::middle | textflag::ellipsis);
  }
  canvas.end();
  // Drawn straight to the device context after canvas.end(), so that the row background can't
  // cover it. The icon is aligned to the right of its area and centred in height.
  if (systemImages && row.icon >= 0) {
    int cx = 0, cy = 0;
    ImageList_GetIconSize(systemImages, &cx, &cy);
    ImageList_Draw(systemImages, row.icon, draw->nmcd.hdc, iconRect.right - cx, middle - cy / 2, ILD_TRANSPARENT);
  }
  return CDRF_SKIPDEFAULT;
}

// Makes the label's edit box reach to the right edge of the list, where the control would size it
// to its text. It steps in on WM_WINDOWPOSCHANGING, so it also holds when the control resizes the
// box during typing.
LRESULT CALLBACK ConfigDialog::labelEditSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                     DWORD_PTR data) {
  auto* self = reinterpret_cast<ConfigDialog*>(data);
  if (message == WM_WINDOWPOSCHANGING) {
    auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
    RECT current{};
    GetWindowRect(window, &current);
    // A child's WINDOWPOS is in its parent's client coordinates, while GetWindowRect gives screen
    // coordinates.
    MapWindowPoints(nullptr, GetParent(window), reinterpret_cast<POINT*>(&current), 2);
    // With SWP_NOMOVE the x value need not be filled in, yet the width below is computed from it.
    if (pos->flags & SWP_NOMOVE) pos->x = current.left;
    // The size flag is taken off because the new width would be ignored with it; the present
    // height is filled in so that it stays.
    if (pos->flags & SWP_NOSIZE) {
      pos->flags &= ~SWP_NOSIZE;
      pos->cy = current.bottom - current.top;
    }
    RECT client{};
    GetClientRect(GetParent(window), &client);
    // With a client width of 400, a margin of 8 and x at 30 the box becomes 362 wide; it is not
    // made narrower than 40.
    pos->cx = std::max(40, static_cast<int>(client.right) - self->owner->scale(8) - pos->x);
  } else if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(window, &ConfigDialog::labelEditSubclassProc, 3);
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

LRESULT CALLBACK ConfigDialog::listSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                DWORD_PTR data) {
  auto* self = reinterpret_cast<ConfigDialog*>(data);
  // The label's edit box is a child of the list, so its colour request arrives here and not at the
  // dialog. Text background and brush use the same colour, so the box shows no patches behind the
  // letters.
  if (message == WM_CTLCOLOREDIT) {
    const Palette& p = self->owner->palette;
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, p[pal::text]);
    SetBkColor(dc, p[pal::field]);
    return reinterpret_cast<LRESULT>(self->owner->brushFor(p[pal::field]));
  } else if (message == WM_NCDESTROY) {
    // A subclass has to be removed before its window is gone, with the same procedure and id it
    // was set with.
    RemoveWindowSubclass(window, &ConfigDialog::listSubclassProc, 2);
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace corvantis
