// The activity tree and the trees of the other list pages.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include "core/handle.h"
#include "ui/view_impl.h"

namespace corvantis {

void View::Impl::loadFolderIcons() {
  driveIconIndex = -1;
  folderIconIndex = -1;
  if (!rowImages) return;
  SHFILEINFOW info{};
  if (SHGetFileInfoW(L"C:\\", 0, &info, sizeof(info), SHGFI_ICON | SHGFI_SMALLICON) && info.hIcon) {
    IconHandle icon(info.hIcon);
    driveIconIndex = ImageList_AddIcon(rowImages, icon.get());
  }
  info = SHFILEINFOW{};
  if (SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof(info),
                     SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES) &&
      info.hIcon) {
    IconHandle icon(info.hIcon);
    folderIconIndex = ImageList_AddIcon(rowImages, icon.get());
  }
}

// Builds a tree from the page's rows; issue 15 (the tree views) fills it in.
void View::Impl::rebuildTree(int) {}

}  // namespace corvantis
