// The WM_NOTIFY traffic of the nine owner-data lists: cell texts, the autostart info tip, keyboard
// commands, selection changes, context menus, double clicks and the custom draw that colours rows
// and cells and paints the cells the list leaves empty; and the dark header.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cwchar>

#include "core/shell.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Only these lists are asked for the per-cell draw stages in onListViewNotify, so column colours
// and painted cells there reach no other list.
bool isMainList(int id) { return id == 310 || id == 509 || id == 404 || id == 962; }

// Gate of onListViewNotify: notifications from an id not listed here are left to the caller. The
// five ids added to the main ones are the same as in isSecondaryList, so the two must change
// together.
bool isHandledList(int id) {
  return isMainList(id) || id == 603 || id == 727 || id == 1064 || id == 1071 || id == 1006;
}

// The size counts characters, with the terminator included. _TRUNCATE cuts a text that is too
// long, where wcsncpy_s would otherwise treat it as an invalid parameter: size 4 and "abcdef" give
// "abc".
void copyTruncated(wchar_t* buffer, int size, const std::wstring& text) {
  if (!buffer || size <= 0) return;
  wcsncpy_s(buffer, static_cast<std::size_t>(size), text.c_str(), _TRUNCATE);
}

}  // namespace

bool View::Impl::isSecondaryList(int listId) const {
  return listId == 603 || listId == 727 || listId == 1006 || listId == 1064 || listId == 1071;
}

// Gives the base colour of a whole row; the cell stage of the custom draw may replace it for
// single columns. A row beyond the shown data gets the plain colour, so a paint request that no
// longer matches the row vector reads nothing out of range.
COLORREF View::Impl::rowTextColor(int listId, int row) {
  const COLORREF plain = palette[pal::text];
  if (row < 0) return plain;
  const auto index = static_cast<std::size_t>(row);
  switch (listId) {
    case 310: {
      if (index >= processRowsShown.size()) return plain;
      const ProcessRow& r = processRowsShown[index];
      // The order matters: an exited process is muted whatever its status, and a flagged one keeps
      // the plain text colour and does not take the one from levelColor.
      if (r.exited) return palette[pal::mutedText];
      if (r.status == ProcessStatus::Flagged) return plain;
      return levelColor(r.status);
    }
    case 404: {
      if (index >= autorunRowsShown.size()) return plain;
      const AutorunRow& r = autorunRowsShown[index];
      // The muted colour has a second effect: the cell stage of the custom draw compares against
      // it and then leaves out the column colours of this list.
      if (autorun_row::isDeletedOrBackup(r) || (r.flags & 0x1)) return palette[pal::mutedText];
      return plain;
    }
    case 727:
      return row == 0 ? palette[pal::info] : plain;
    case 962: {
      if (index >= fileEventsShown.size()) return plain;
      switch (fileEventsShown[index].kind) {
        case FileChangeKind::Created:
          return palette[pal::success];
        case FileChangeKind::Renamed:
          return palette[pal::info];
        case FileChangeKind::Deleted:
          return palette[pal::danger];
        default:
          return plain;
      }
    }
    case 1006:
      if (index >= backupRows.size()) return plain;
      return backupRows[index].freshStart ? palette[pal::info] : plain;
    case 1064:
    case 1071:
      return folderRowColor(listId, row);
    case 603: {
      if (index >= logRowsShown.size()) return plain;
      switch (logRowsShown[index].level) {
        case Level::Success:
          return palette[pal::success];
        case Level::Warning:
          return palette[pal::warning];
        case Level::Action:
          return palette[pal::danger];
        default:
          // Plain is kept for a row out of range; an entry of any other level is drawn in the
          // secondary colour.
          return palette[pal::secondaryText];
      }
    }
    default:
      return plain;
  }
}

// Returns true when the notification is dealt with, and result then holds the answer for the
// control. On false, result is untouched and the caller has to go on with the message.
bool View::Impl::onListViewNotify(NMHDR* header, LRESULT& result) {
  const int listId = static_cast<int>(header->idFrom);
  if (!isHandledList(listId)) return false;
  HWND list = header->hwndFrom;
  switch (header->code) {
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
      LVITEMW& item = info->item;
      // The control is told that the row has no image, because paintListCell draws the icons
      // itself.
      if (item.mask & LVIF_IMAGE) {
        item.iImage = I_IMAGENONE;
        item.mask &= ~LVIF_IMAGE;
      }
      if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
        // A column that is painted afterwards hands the control an empty text, or the control
        // would draw the words first and paintListCell would draw them again on top. The custom
        // draw asks the same columnNeedsPostPaint, so both places agree on the columns.
        const std::wstring text =
            columnNeedsPostPaint(listId, item.iSubItem) ? std::wstring() : cellText(listId, item.iItem, item.iSubItem);
        copyTruncated(item.pszText, item.cchTextMax, text);
      }
      result = 0;
      return true;
    }
    case LVN_GETINFOTIPW: {
      if (listId != 404) return false;
      auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(header);
      if (tip->iItem >= 0 && static_cast<std::size_t>(tip->iItem) < autorunRowsShown.size() && tip->pszText &&
          tip->cchTextMax > 0) {
        copyTruncated(tip->pszText, tip->cchTextMax, autorunRiskText(tip->iItem));
      }
      result = 0;
      return true;
    }
    case LVN_KEYDOWN: {
      const WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
      // GetKeyState sets the high bit while the key is down, which makes its signed 16-bit result
      // negative.
      const bool ctrl = GetKeyState(VK_CONTROL) < 0;
      if (key == 'C' && ctrl) {
        copySelectedRows(listId);
      } else if (key == 'A' && ctrl) {
        ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
      } else if (listId == 1006 && key == VK_F2) {
        const std::vector<int> selected = selectedRows(1006);
        // A note belongs to one row, so F2 does nothing when no row or several rows are selected;
        // the double click below keeps the same rule.
        if (selected.size() == 1) beginNoteEdit(selected.front());
      } else if (listId == 1006 && key == VK_DELETE) {
        onBackupCommand(1004);
      } else if (listId == 727 && key == VK_DELETE) {
        removeSignedParents();
      } else if ((listId == 1064 || listId == 1071) && key == VK_DELETE) {
        // Both folder lists share one handler, and the command id tells it which list was meant:
        // 1064 sends 1066, 1071 sends 1073.
        onProtectionCommand(listId == 1064 ? 1066 : 1073, 0);
      } else if (listId == 404 && key == VK_DELETE) {
        confirmDeleteEntries(selectedAutorunRows());
      }
      result = 0;
      return true;
    }
    case LVN_ITEMCHANGED:
    case LVN_ODSTATECHANGED:
      // A list may report a change of many rows one row at a time (selecting all of 50,000
      // rows); the toolbar follows once the list is done.
      if (!selectionSyncing && !toolbarSyncPosted) {
        // While toolbarSyncPosted is set, further changes post nothing, so a burst of 300
        // notifications leaves one message in the queue. If posting fails, the flag stays false
        // and the toolbar is brought up to date at once.
        toolbarSyncPosted = PostMessageW(window, kToolbarSyncMessage, 0, 0) != FALSE;
        if (!toolbarSyncPosted) syncToolbar();
      }
      result = 0;
      return true;
    case NM_CUSTOMDRAW: {
      auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
      const int row = static_cast<int>(draw->nmcd.dwItemSpec);
      // Each answer opens the next stage: the list stage asks for rows, the row stage asks for
      // cells on the main lists, and the cell stage asks for a post-paint where paintListCell has
      // work to do. Leaving out one flag silences the stages behind it.
      switch (draw->nmcd.dwDrawStage) {
        case CDDS_PREPAINT:
          result = CDRF_NOTIFYITEMDRAW;
          return true;
        case CDDS_ITEMPREPAINT:
          draw->clrTextBk = palette[pal::surface];
          draw->clrText = rowTextColor(listId, row);
          result = CDRF_NEWFONT | (isMainList(listId) ? CDRF_NOTIFYSUBITEMDRAW : 0);
          return true;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
          // Colours set for one cell carry over to the next cells of the row, so both are set
          // afresh for each cell, even where no column rule applies.
          draw->clrTextBk = palette[pal::surface];
          COLORREF colour = rowTextColor(listId, row);
          const int column = draw->iSubItem;
          const auto index = static_cast<std::size_t>(row);
          // Only an entry that is a program and has been checked gets a signature colour; for
          // others the status is not looked at and the row colour stays.
          if (listId == 962 && column == 8 && index < fileEventsShown.size() && fileEventsShown[index].program &&
              fileEventsShown[index].checked) {
            const FileEvent& e = fileEventsShown[index];
            const auto status = static_cast<int>(e.signature.status);
            if (status == 0) {
              colour = palette[pal::mutedText];
            } else if (status == 1) {
              colour = e.fromInternet ? palette[pal::info] : palette[pal::secondaryText];
            } else {
              colour = palette[pal::warning];
            }
          }
          // A muted row stays muted in every column, so a deleted or backup entry shows no warning
          // or success colours.
          if (listId == 404 && index < autorunRowsShown.size() && colour != palette[pal::mutedText]) {
            const AutorunRow& r = autorunRowsShown[index];
            if (column == 4) {
              if (r.flags & AutorunRowFlag::signedFile) {
                colour = palette[pal::secondaryText];
              } else if (!r.payload.empty() || !r.image.empty()) {
                colour = palette[pal::warning];
              } else {
                colour = palette[pal::mutedText];
              }
            } else if (column == 5) {
              // A result of kind 2 with no malicious count keeps the row colour: malicious 3 gives
              // danger, malicious 0 changes nothing.
              if (r.virusTotal.kind == 2 && r.virusTotal.malicious > 0) {
                colour = palette[pal::danger];
              } else if (r.virusTotal.kind == 3) {
                colour = palette[pal::warning];
              }
            } else if (column == 7 && (r.flags & 0x100)) {
              colour = palette[pal::warning];
            } else if (column == 9 && (r.flags & 0x800)) {
              colour = palette[pal::success];
            }
          }
          draw->clrText = colour;
          result = CDRF_NEWFONT | (columnNeedsPostPaint(listId, column) ? CDRF_NOTIFYPOSTPAINT : 0);
          return true;
        }
        case CDDS_ITEMPOSTPAINT | CDDS_SUBITEM:
          // The cell is painted in the row colour; the column colours chosen in the stage before
          // apply to text that the control draws itself.
          paintListCell(list, listId, row, draw->iSubItem, draw->nmcd.hdc, rowTextColor(listId, row));
          result = 0;
          return true;
        default:
          result = 0;
          return true;
      }
    }
    case NM_RCLICK: {
      // The menus get the cursor position in screen coordinates, not the client coordinates that
      // the notification carries.
      POINT at{};
      GetCursorPos(&at);
      const bool hasSelection = ListView_GetNextItem(list, -1, LVNI_SELECTED) >= 0;
      if (listId == 310 && hasSelection) {
        processMenu(at);
      } else if (listId == 509 && hasSelection) {
        rulesMenu(at);
      } else if (listId == 962 && hasSelection) {
        fileMenu(at);
      } else if (listId == 404 && hasSelection) {
        autostartMenu(at);
      } else if (listId == 1006) {
        backupMenu(at);
      }
      result = 0;
      return true;
    }
    case NM_DBLCLK: {
      // The action goes by the selection, not by the row under the mouse. The emptiness test must
      // come before front(), and the range test guards against rows that have since left the shown
      // data.
      const std::vector<int> selected = selectedRows(listId);
      if (listId == 310 && !selected.empty() && static_cast<std::size_t>(selected.front()) < processRowsShown.size()) {
        openFolderAndSelect(processRowsShown[selected.front()].path);
      } else if (listId == 404) {
        onCommand(401, 0);
      } else if (listId == 962 && !selected.empty() &&
                 static_cast<std::size_t>(selected.front()) < fileEventsShown.size()) {
        openFolderAndSelect(fileEventsShown[selected.front()].path);
      } else if (listId == 1006 && selected.size() == 1) {
        beginNoteEdit(selected.front());
      }
      result = 0;
      return true;
    }
    default:
      return false;
  }
}

// Paints one cell after the control has finished with it: an optional pill, then the icon, then
// the text, each over the one before. The font, colours, mode and clip region of dc are put back
// at the end, since the control goes on drawing with the same dc.
void View::Impl::paintListCell(HWND list, int listId, int row, int column, HDC dc, COLORREF textColour) {
  RECT cell{};
  // LVM_GETSUBITEMRECT reads its input from the rectangle it fills: top carries the column and
  // left the kind of rectangle.
  cell.top = column;
  cell.left = LVIR_BOUNDS;
  if (!SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell))) return;
  int iconWidth = 0, iconHeight = 0;
  if (rowImages) ImageList_GetIconSize(rowImages, &iconWidth, &iconHeight);
  // A negative index means no icon; the cell then holds only its text.
  int icon = -1;
  bool left = false;
  // List 962 has its own layout, with the file in column 4 and the writing program in column 6.
  // The branches below serve the other main lists, where column 2 holds the tone, column 3 the
  // main path and column 6 the second path.
  if (listId == 962) {
    const auto index = static_cast<std::size_t>(row);
    if (column == 4 && index < fileEventsShown.size()) {
      icon = fileIconIndex(fileEventsShown[index].path);
      left = true;
    } else if (column == 6) {
      const std::wstring writer = secondPath(listId, row);
      if (!writer.empty()) icon = iconIndexFor(writer);
      left = true;
    }
  } else if (column == 2) {
    // The value from rowTone is used directly as an index into the row images, so the two orders
    // have to match.
    icon = rowTone(listId, row);
  } else if (column == 3) {
    if (listId == 404) {
      if (static_cast<std::size_t>(row) < autorunRowsShown.size()) icon = autorunIconIndex(autorunRowsShown[row]);
    } else {
      icon = iconIndexFor(rowPath(listId, row));
    }
    left = true;
  } else if (column == 6) {
    const std::wstring second = secondPath(listId, row);
    if (!second.empty()) icon = iconIndexFor(second);
    left = true;
  }
  // In column 2 the icon stands in for the text, except in list 962, whose column 2 is an ordinary
  // text cell.
  const std::wstring text = (column == 2 && listId != 962) ? std::wstring() : cellText(listId, row, column);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0));
  // The font has to be selected before the text is measured, or the centring would use the width
  // of another font.
  HGDIOBJ oldFont = SelectObject(dc, font);
  SIZE extent{};
  // Only a centred cell needs the text's width.
  if (!text.empty() && !left) GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  const bool hasIcon = icon >= 0;
  const int gap = (hasIcon && !text.empty()) ? scale(6) : 0;
  // The lower bound keeps wide content from starting left of its cell. For a cell from 100 to 140,
  // content 16 wide starts at 112; content 60 wide would start at 90, so it starts just inside the
  // left edge instead.
  int x = left ? cell.left + scale(6)
               : std::max<int>(cell.left + scale(2),
                               (cell.left + cell.right - (hasIcon ? iconWidth : 0) - extent.cx - gap) / 2);
  // The text clips itself to the cell; an icon is clipped only when the cell is too small for it.
  const int iconTop = (cell.top + cell.bottom - iconHeight) / 2;
  // For example, an icon 24 high in a cell from 40 to 60 starts at 38, above the cell, and would
  // paint into the neighbouring row without the clip.
  const bool clip = hasIcon && (x + iconWidth > cell.right || iconTop < cell.top || iconTop + iconHeight > cell.bottom);
  // Saved after the list font was selected, so RestoreDC removes the clip but leaves that font in
  // place for the text below.
  const int saved = clip ? SaveDC(dc) : 0;
  if (clip) IntersectClipRect(dc, cell.left, cell.top, cell.right, cell.bottom);
  // The pill is the background of the tone icon and so has to be drawn before it.
  if (listId == 404 && column == 2 && static_cast<std::size_t>(row) < autorunRowsShown.size() &&
      autorun_row::canAlert(autorunRowsShown[row])) {
    const COLORREF pillColour = blendColor(palette[pal::surface], palette[pal::danger], dark ? 36 : 24);
    HBRUSH brush = brushFor(pillColour);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    // With a null pen RoundRect comes out one pixel smaller to the right and at the bottom, which
    // the + 1 in its coordinates makes up for.
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    RoundRect(dc, cell.left + scale(4), cell.top + scale(3), cell.right - scale(4) + 1, cell.bottom - scale(3) + 1,
              scale(8), scale(8));
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
  }
  if (hasIcon && rowImages) {
    drawRowIcon(dc, icon, x, iconTop);
    x += iconWidth + gap;
  }
  if (clip) RestoreDC(dc, saved);
  if (!text.empty()) {
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColour = SetTextColor(dc, textColour);
    RECT r{x, cell.top, cell.right - scale(2), cell.bottom};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
  }
  SelectObject(dc, oldFont);
}

namespace {

// The flag column of the process, rule and autostart lists has the flag icon for its title: the
// sign "\u2691" is missing from many fonts, which then show an empty box.
constexpr int kFlagColumn = 2;
constexpr int kFlagIcon = 39;

// The header is a child window of its list, so the parent's control id tells which list it belongs
// to. List 962 is left out because its column 2 has a text of its own.
bool hasFlagColumn(HWND header) {
  const int listId = GetDlgCtrlID(GetParent(header));
  return listId == 310 || listId == 509 || listId == 404;
}

}  // namespace

// Centres the icon in the header cell: for a cell from 50 to 90 and a size of 14 it starts at 63.
// The constant alpha of 255 leaves the blending to the alpha of each pixel, which GdiAlphaBlend
// expects to be premultiplied into the colours.
void View::Impl::drawHeaderIcon(HDC dc, const RECT& cell, int iconId) {
  const int size = scale(14);
  HBITMAP glyph = glyphBitmap(iconId, size, palette[pal::secondaryText]);
  if (!glyph) return;
  MemoryDc memory(CreateCompatibleDC(dc));
  // Declared after memory and therefore destroyed before it, so the selection ends while the
  // device context still exists.
  SelectedObject selected(memory.get(), glyph);
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  GdiAlphaBlend(dc, (cell.left + cell.right - size) / 2, (cell.top + cell.bottom - size) / 2, size, size, memory.get(), 0,
                0, size, size, blend);
}

// In light mode the control draws its items itself and only the text colour is set; in dark mode
// each item is painted here and the default drawing is skipped. The post-paint is requested in
// both modes, because the flag icon is needed in both.
LRESULT View::Impl::onHeaderCustomDraw(NMCUSTOMDRAW* draw) {
  switch (draw->dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT;
    case CDDS_ITEMPREPAINT: {
      SetTextColor(draw->hdc, palette[pal::secondaryText]);
      if (!dark) return 0;
      RECT r = draw->rc;
      // A column dragged shut has no area; it is skipped before the insets below could turn its
      // rectangles inside out.
      if (r.right <= r.left || r.bottom <= r.top) return CDRF_SKIPDEFAULT;
      HDC dc = draw->hdc;
      // CDIS_SELECTED marks the header item being pressed, which gets the stronger fill.
      FillRect(dc, &r, brushFor((draw->uItemState & CDIS_SELECTED) ? palette[pal::hairline] : palette[pal::surface]));
      RECT divider{r.right - 1, r.top + scale(4), r.right, r.bottom - scale(4)};
      FillRect(dc, &divider, brushFor(palette[pal::hairline]));
      RECT line{r.left, r.bottom - 1, r.right, r.bottom};
      FillRect(dc, &line, brushFor(palette[pal::hairline]));
      // Zeroed, so that a failed query draws an empty title. Titles are cut at 127 characters plus
      // the terminator.
      wchar_t text[128] = {};
      HDITEMW item{};
      item.mask = HDI_TEXT | HDI_FORMAT;
      item.pszText = text;
      item.cchTextMax = 128;
      SendMessageW(draw->hdr.hwndFrom, HDM_GETITEMW, draw->dwItemSpec, reinterpret_cast<LPARAM>(&item));
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(draw->hdr.hwndFrom, WM_GETFONT, 0, 0)));
      SetBkMode(dc, TRANSPARENT);
      UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
      // Left alignment has no bit of its own, so it is what remains when neither flag is set.
      if (item.fmt & HDF_CENTER) {
        format |= DT_CENTER;
      } else if (item.fmt & HDF_RIGHT) {
        format |= DT_RIGHT;
      }
      RECT textRect{r.left + scale(6), r.top, r.right - scale(6), r.bottom};
      DrawTextW(dc, text, -1, &textRect, format);
      SelectObject(dc, old);
      return CDRF_SKIPDEFAULT;
    }
    case CDDS_POSTPAINT: {
      HWND header = draw->hdr.hwndFrom;
      // Over the drawn items (the header of Wine sends no post-paint of a single item).
      RECT flag{};
      if (hasFlagColumn(header) && Header_GetItemRect(header, kFlagColumn, &flag) && flag.right > flag.left) {
        drawHeaderIcon(draw->hdc, flag, kFlagIcon);
      }
      if (!dark) return 0;
      const int count = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
      // Columns can be reordered by dragging, so the last index need not be the rightmost item.
      // Right edges of 80, 200 and 150 give 200.
      int right = 0;
      for (int i = 0; i < count; ++i) {
        RECT item{};
        SendMessageW(header, HDM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&item));
        right = std::max<int>(right, item.right);
      }
      RECT client{};
      GetClientRect(header, &client);
      // The strip behind the last column belongs to no item and would keep the light background in
      // dark mode. When the columns fill the header or run past it, there is no strip to paint.
      if (right < client.right) {
        RECT rest{right, client.top, client.right, client.bottom};
        FillRect(draw->hdc, &rest, brushFor(palette[pal::surface]));
        RECT line{right, client.bottom - 1, client.right, client.bottom};
        FillRect(draw->hdc, &line, brushFor(palette[pal::hairline]));
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace corvantis
