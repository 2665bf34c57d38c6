// Notifications of the list pages' trees: the hidden list follows the tree's selection, so the
// toolbar, menus and commands work unchanged in tree mode; collapsed groups and the selected item
// are remembered by key for the next refill; icons, colours and tips are given on demand.
#include <windows.h>
#include <commctrl.h>

#include "core/shell.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Maps a tree control to the id of the hidden list whose rows it shows. 0 means the control is not
// one of these trees, and onActivityNotify then declines the notification.
int listOfTree(int treeId) {
  switch (treeId) {
    case 907: return 310;
    case 908: return 509;
    case 909: return 404;
    case 963: return 962;
    default: return 0;
  }
}

// The sign of an item's lParam tells what it is: 1 or more is a leaf, below zero a group. A null
// item or a failed read gives 0, which is neither, so callers that test for 1 or more do nothing.
LPARAM itemParam(HWND tree, HTREEITEM item) {
  TVITEMW data{};
  data.mask = TVIF_PARAM | TVIF_HANDLE;
  data.hItem = item;
  return item && TreeView_GetItem(tree, &data) ? data.lParam : 0;
}

}  // namespace

// Returns true when the notification is dealt with and result holds the answer for the control;
// false leaves it to the caller.
bool View::Impl::onActivityNotify(NMHDR* header, LRESULT& result) {
  const int treeId = static_cast<int>(header->idFrom);
  const int listId = listOfTree(treeId);
  if (listId == 0 || header->hwndFrom != controlWindow(treeId)) return false;
  HWND tree = header->hwndFrom;
  result = 0;
  switch (header->code) {
    case TVN_SELCHANGEDW: {
      // Refilling the tree moves the selection too. Acting on that would overwrite the remembered
      // key that the refill relies on.
      if (treeRebuilding) return true;
      const LPARAM param = reinterpret_cast<NMTREEVIEWW*>(header)->itemNew.lParam;
      // The list's selection has to move before syncToolbar runs, because the toolbar follows the
      // list and not the tree.
      selectListRow(listId, treeLeafRow(listId, param));
      selectedTreeKeys[treeId] = treeItemKey(listId, treeId, param);
      syncToolbar();
      return true;
    }
    case TVN_ITEMEXPANDEDW: {
      if (treeRebuilding) return true;
      const auto* change = reinterpret_cast<NMTREEVIEWW*>(header);
      if (change->itemNew.lParam < 0) {
        const std::wstring key = treeItemKey(listId, treeId, change->itemNew.lParam);
        if (!key.empty()) {
          if (change->action & TVE_COLLAPSE) {
            // The set holds collapsed groups only, so expanding a group means removing its key.
            collapsedTreeKeys.insert(key);
          } else {
            collapsedTreeKeys.erase(key);
          }
        }
      }
      return true;
    }
    case TVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMTVDISPINFOW*>(header);
      // The control can also ask here for text or child counts; only requests for an image are
      // answered.
      if (!(info->item.mask & (TVIF_IMAGE | TVIF_SELECTEDIMAGE))) return true;
      const LPARAM param = info->item.lParam;
      // The folder icon stays for a group without a path and for an index outside treeItemPaths.
      int image = folderIconIndex;
      if (param >= 1) {
        image = rowIconIndex(listId, treeLeafRow(listId, param));
      } else if (param < 0) {
        const std::vector<std::wstring>& paths = treeItemPaths[treeId];
        // Groups count down from -1, so the complement gives the index: -1 is path 0, -2 is path
        // 1. This keeps 0 free for "no item".
        const auto index = static_cast<std::size_t>(~param);
        if (index < paths.size() && !paths[index].empty()) image = iconIndexFor(paths[index]);
      }
      info->item.iImage = info->item.iSelectedImage = image;
      return true;
    }
    case TVN_GETINFOTIPW: {
      if (treeId != 909) return false;
      auto* tip = reinterpret_cast<NMTVGETINFOTIPW*>(header);
      const LPARAM param = tip->lParam;
      // In this tree a leaf's lParam is its row plus one, so 1 stands for autorunRowsShown[0].
      if (param >= 1 && static_cast<std::size_t>(param - 1) < autorunRowsShown.size() && tip->pszText &&
          tip->cchTextMax >= 1) {
        const std::wstring text = autorunRiskText(static_cast<int>(param - 1));
        // With _TRUNCATE a long text is cut to fit the control's buffer, terminator included,
        // instead of raising a parameter error.
        wcsncpy_s(tip->pszText, static_cast<std::size_t>(tip->cchTextMax), text.c_str(), _TRUNCATE);
      }
      return true;
    }
    case NM_CUSTOMDRAW: {
      auto* draw = reinterpret_cast<NMTVCUSTOMDRAW*>(header);
      if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
        // Without this answer the control sends no paint notification for the single items.
        result = CDRF_NOTIFYITEMDRAW;
      } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT && !(draw->nmcd.uItemState & CDIS_SELECTED)) {
        // Selected items do not reach this branch and keep the control's own highlight colours.
        const LPARAM param = draw->nmcd.lItemlParam;
        COLORREF colour = param >= 1 ? palette[pal::text] : palette[pal::secondaryText];
        // A negative row becomes a huge number in this cast and so fails the bounds checks below.
        const auto row = static_cast<std::size_t>(treeLeafRow(listId, param));
        if (param >= 1 && listId == 310 && row < processRowsShown.size()) {
          const ProcessRow& process = processRowsShown[row];
          // An exited process is muted whatever its status; the status decides only for one still
          // running.
          colour = process.exited                            ? palette[pal::mutedText]
                   : process.status == ProcessStatus::Flagged ? palette[pal::text]
                                                              : levelColor(process.status);
        } else if (param >= 1 && listId == 404 && row < autorunRowsShown.size()) {
          const AutorunRow& entry = autorunRowsShown[row];
          colour = autorun_row::isDeletedOrBackup(entry) || (entry.flags & 0x1) ? palette[pal::mutedText] : palette[pal::text];
        }
        draw->clrText = colour;
      }
      return true;
    }
    case NM_RCLICK: {
      POINT at{};
      GetCursorPos(&at);
      // The hit test needs client coordinates, while the menus below need the screen position, so
      // the point is kept in both forms.
      TVHITTESTINFO hit{};
      hit.pt = at;
      ScreenToClient(tree, &hit.pt);
      HTREEITEM item = TreeView_HitTest(tree, &hit);
      // A right click does not move a tree's selection by itself; without this the menu would act
      // on the item selected before.
      if (item) TreeView_SelectItem(tree, item);
      const LPARAM param = itemParam(tree, item);
      if (param >= 1) {
        // Selecting an item that is already selected sends no TVN_SELCHANGEDW, so the list row is
        // set here as well.
        selectListRow(listId, treeLeafRow(listId, param));
        switch (listId) {
          case 310: processMenu(at); break;
          case 509: rulesMenu(at); break;
          case 962: fileMenu(at); break;
          default: autostartMenu(at); break;
        }
      }
      result = 1;  // the tree does not pass the click on
      return true;
    }
    case NM_DBLCLK: {
      const LPARAM param = itemParam(tree, TreeView_GetSelection(tree));
      // For a group result stays 0, which leaves the double click to the tree, so it expands or
      // collapses the group.
      if (param < 1) return true;
      if (listId == 404) {
        // 401 is the id that autorunToolbarCommand answers with openInTool.
        onCommand(401, 0);
      } else {
        const std::wstring path = rowPath(listId, treeLeafRow(listId, param));
        if (!path.empty()) openFolderAndSelect(path);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace corvantis
