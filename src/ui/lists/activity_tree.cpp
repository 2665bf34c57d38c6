// The trees of the list pages: the same rows as the page's list, grouped under the folders of their
// paths (file rows optionally first under the program that wrote them) or, for autostart entries,
// under their group and account. A refill keeps collapsed groups collapsed and the selection, by key.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <functional>

#include "core/handle.h"
#include "core/text.h"
#include "ui/lists/tree_model.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Bounds how many folder levels a path may add, because each level becomes a nested TreeNode and
// one more recursive insertTreeNode call.
constexpr std::size_t kTreeDepthLimit = 64;

}  // namespace

// Adds the drive and folder pictures to rowImages, builds the state images from its first four
// pictures, hands both lists to the four trees and makes the next rebuildTree refill them. An
// index that stays -1 equals I_IMAGECALLBACK, so a tree item given it asks for its picture when
// drawn.
void View::Impl::loadFolderIcons() {
  driveIconIndex = -1;
  folderIconIndex = -1;
  if (rowImages) {
    SHFILEINFOW info{};
    if (SHGetFileInfoW(L"C:\\", 0, &info, sizeof(info), SHGFI_ICON | SHGFI_SMALLICON) && info.hIcon) {
      // The icon from SHGetFileInfoW is the caller's to destroy, and ImageList_AddIcon takes a
      // copy, so the handle is needed no longer than this block.
      IconHandle icon(info.hIcon);
      driveIconIndex = ImageList_AddIcon(rowImages, icon.get());
    }
    info = SHFILEINFOW{};
    // SHGFI_USEFILEATTRIBUTES makes the shell answer from the attributes alone: no folder of this
    // name has to exist.
    if (SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof(info),
                       SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES) &&
        info.hIcon) {
      IconHandle icon(info.hIcon);
      folderIconIndex = ImageList_AddIcon(rowImages, icon.get());
    }
  }
  // State images: the row tone's answer icon with a small gap before the item's own icon. Index 0
  // is never shown (state 0 means none).
  treeStateImages.reset();
  int width = 0, height = 0;
  if (rowImages && ImageList_GetIconSize(rowImages, &width, &height)) {
    // Five pixels at 96 dpi, scaled and rounded: 8 at 144 dpi, 10 at 192.
    const int gap = MulDiv(5, dpi, 96);
    treeStateImages.reset(ImageList_Create(width + gap, height, ILC_COLOR32, 5, 0));
    HDC screen = GetDC(nullptr);
    const MemoryDc memory(CreateCompatibleDC(screen));
    HDC dc = memory.get();
    // The position in this list is the state number, the value is the picture in rowImages: state
    // 1 draws picture 0 and state 4 draws picture 3. rebuildTree gives a leaf the state rowTone +
    // 1, so tone 2 shows picture 2. The first entry only fills index 0.
    for (int source : {0, 0, 1, 2, 3}) {
      BITMAPINFO bitmapInfo{};
      // The negative height makes the bitmap top-down. The picture is drawn at its left edge,
      // which leaves the gap on the right.
      bitmapInfo.bmiHeader = {sizeof(BITMAPINFOHEADER), width + gap, -height, 1, 32, BI_RGB};
      void* bits = nullptr;
      GdiBitmap bitmap(CreateDIBSection(dc, &bitmapInfo, DIB_RGB_COLORS, &bits, nullptr, 0));
      if (!bitmap.get() || !treeStateImages) continue;
      HGDIOBJ old = SelectObject(dc, bitmap.get());
      ImageList_Draw(rowImages, source, dc, 0, 0, ILD_TRANSPARENT);
      // The bitmap has to leave the device context before ImageList_Add reads it.
      SelectObject(dc, old);
      ImageList_Add(treeStateImages.get(), bitmap.get(), nullptr);
    }
    ReleaseDC(nullptr, screen);
  }
  for (int treeId : {907, 908, 909, 963}) {
    if (HWND tree = controlWindow(treeId)) {
      TreeView_SetImageList(tree, rowImages, TVSIL_NORMAL);
      TreeView_SetImageList(tree, treeStateImages.get(), TVSIL_STATE);
    }
  }
  // Items store their image indexes, so unchanged rows still need a refill after this. Without an
  // entry here rebuildTree can't take its early returns.
  treeContentKeys.clear();
}

int View::Impl::treeViewOf(int listId) {
  switch (listId) {
    case 310: return 907;
    case 509: return 908;
    case 962: return 963;
    default: return 909;
  }
}

// The key that carries a leaf's selection over a refill. It must equal the key rebuildTree puts in
// TreeLeaf for the same row. Outside the autostart list it is the lower-case path, so rows with
// one path share a key.
std::wstring View::Impl::treeLeafKey(int listId, int row) {
  if (listId == 404) {
    return row >= 0 && static_cast<std::size_t>(row) < autorunRowsShown.size() ? autorunRowKey(autorunRowsShown[row])
                                                                                : std::wstring();
  }
  return toLower(rowPath(listId, row));
}

// Tells an item's kind from its param: 1 and up is a leaf, a negative one is a group whose index
// in treeItemKeys is its complement (-1 is 0, -3 is 2), and 0 has no key.
std::wstring View::Impl::treeItemKey(int listId, int treeId, LPARAM param) {
  if (param >= 1) return treeLeafKey(listId, treeLeafRow(listId, param));
  if (param < 0) {
    const auto index = static_cast<std::size_t>(~param);
    const std::vector<std::wstring>& keys = treeItemKeys[treeId];
    return index < keys.size() ? keys[index] : std::wstring();
  }
  return {};
}

int View::Impl::rowIconIndex(int listId, int row) {
  if (listId == 404) {
    return row >= 0 && static_cast<std::size_t>(row) < autorunRowsShown.size() ? autorunIconIndex(autorunRowsShown[row])
                                                                                : iconIndexFor(L"");
  }
  if (listId == 962) return fileIconIndex(rowPath(listId, row));
  return iconIndexFor(rowPath(listId, row));
}

// Makes the row the list's one selected row. Index -1 in the first call addresses every item, so a
// negative row just clears the selection.
void View::Impl::selectListRow(int listId, int row) {
  HWND list = controlWindow(listId);
  if (!list) return;
  ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
  if (row >= 0) ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

// Brings a list's tree up to date by the cheapest way that fits: nothing when the inputs are the
// same, following changed Activity rows in place, nothing when the newly built content equals the
// last, else a full refill. `force` skips the first three.
void View::Impl::rebuildTree(int listId, std::uint64_t rowCount, bool force) {
  const int treeId = treeViewOf(listId);
  HWND tree = controlWindow(treeId);
  if (!tree) return;
  // Tree kinds count from 1 and viewDetail from 0. The kind must be at least 1, as 0 would wrap to
  // a huge index.
  const std::size_t kindIndex = static_cast<std::size_t>(listTreeKind(listId) - 1);
  const int detail = config->settings.viewDetail[kindIndex];
  const bool groupSetting = config->settings.groupByProgram;
  // Compared before any row text is made. Whatever can change the tree's content has to move one
  // of these parts, or an unforced call leaves the old items standing.
  const std::wstring inputKey = std::to_wstring(rowsGeneration[listId]) + L"|" + std::to_wstring(rowCount) + L"|" +
                                std::to_wstring(detail) + L"|" + std::to_wstring(groupSetting ? 1 : 0) + L"|" +
                                std::to_wstring(rules->revision.load());
  if (!force && treeContentKeys.count(treeId) && treeInputKeys[treeId] == inputKey) return;
  // The Activity tree follows the rows that changed while what its texts are made with stays (with
  // Unique, a row's copies change other rows' texts: those refills stay).
  const bool activity = listId == 310;
  // Leaves out the generation and the row count: those move with the very row changes that
  // following is meant to absorb.
  const std::wstring activityInputs = std::to_wstring(detail) + L"|" + processFilterKey;
  if (activity && !force && treeContentKeys.count(treeId) && comboSelection(301) != 5 &&
      followActivityRows(tree, activityInputs)) {
    treeInputKeys[treeId] = inputKey;
    // Can't equal a built content key, since those begin with the detail number and a bar.
    treeContentKeys[treeId] = L"followed";  // a later refill compares against no earlier content
    return;
  }
  treeInputKeys[treeId] = inputKey;
  signedPathCache.clear();

  std::wstring contentKey = std::to_wstring(detail) + L"|";
  const bool byProgram = listId == 962 && groupSetting;
  // Std::map sorts the groups by lower-case key and never moves its elements, so the node pointers
  // below stay good while later rows add siblings.
  std::map<std::wstring, TreeNode> roots;
  std::vector<std::wstring> groupOrder;
  std::map<std::wstring, ProgramGroup> groups;
  const auto lineOf = [](const TreeLeaf& leaf) {
    return leaf.key + L"|" + leaf.text + L"|" + std::to_wstring(leaf.stateImage) + L"\n";
  };

  for (std::uint64_t i = 0; i < rowCount; ++i) {
    const int row = static_cast<int>(i);
    if (listId == 404) {
      if (i >= autorunRowsShown.size()) continue;
      const AutorunRow& entry = autorunRowsShown[i];
      const std::wstring group = autorunGroupLabel(entry);
      TreeNode* node = &roots[toLower(group)];
      if (node->label.empty()) {
        node->label = group;
        node->key = L"autoruns:" + toLower(group);
      }
      if (!entry.sid.empty()) {
        const std::wstring parentKey = node->key;
        node = &node->children[toLower(entry.sid)];
        if (node->label.empty()) {
          node->label = entry.user.empty() ? entry.sid : entry.user;
          // Accounts are told apart by sid, not by name. A group labelled Logon with sid S-1-5-18
          // gives autoruns:logon|s-1-5-18.
          node->key = parentKey + L"|" + toLower(entry.sid);
        }
      }
      TreeLeaf leaf{fillDetails(listId, row), treeLeafKey(listId, row), rowTone(listId, row) + 1, row};
      // The group's key goes in as well, because an autostart leaf can change group while its own
      // line stays the same.
      contentKey += node->key + L"|" + lineOf(leaf);
      node->leaves.push_back(std::move(leaf));
      continue;
    }
    const std::wstring path = rowPath(listId, row);
    std::wstring rootText;
    std::vector<std::wstring> parts;
    groupFilesByFolder(path, rootText, parts);
    // The last part is the item's own name, which the leaf shows; the rest become folders.
    if (!parts.empty()) parts.pop_back();
    capTreeDepth(parts, kTreeDepthLimit);
    TreeLeaf leaf{fillDetails(listId, row), toLower(path), rowTone(listId, row) + 1, row};
    // The Activity leaves name their row by id: the same texts of other rows are other items.
    if (activity) contentKey += std::to_wstring(processRowsShown[i].id) + L"|";
    contentKey += lineOf(leaf);
    std::wstring prefix;
    std::map<std::wstring, TreeNode>* start = &roots;
    if (byProgram && i < fileEventsShown.size()) {
      const FileEvent& event = fileEventsShown[i];
      const std::wstring label = event.source == FileEventSource::closedTime ? L"While closed"
                                 : event.source == FileEventSource::recovered ? L"Recovered (no process)"
                                 : !event.session.empty()                     ? event.session
                                 : !event.process.empty()                     ? event.process
                                                                              : L"Unknown program";
      // The pid keeps two runs of one program apart: setup.exe with session pid 4120 becomes
      // session:setup.exe#4120.
      const std::wstring groupKey = L"session:" + toLower(label) + L"#" + std::to_wstring(event.sessionPid);
      TreeNode& groupNode = roots[groupKey];
      if (groupNode.key.empty()) {
        groupNode.key = groupKey;
        groupNode.iconPath = event.sessionPath;
        groupOrder.push_back(groupKey);
      }
      ProgramGroup& counts = groups[groupKey];
      counts.label = label;
      if (event.pid != 0) counts.processIds.insert(event.pid);
      ++counts.files;
      if (event.program && event.kind != FileChangeKind::Deleted) {
        ++counts.programs;
        // A program whose signature has not been checked yet is not counted as unsigned.
        if (event.checked && event.signature.status != SignatureStatus::Signed) ++counts.unsignedPrograms;
        if (event.fromInternet) ++counts.fromInternet;
      }
      // With the group in front, the same folder under two programs has two keys, so each
      // collapses and is selected on its own.
      prefix = groupKey + L"|";
      start = &groupNode.children;
    }
    TreeNode* node = &(*start)[toLower(rootText)];
    if (node->label.empty()) {
      node->label = rootText;
      node->key = prefix + toLower(rootText);
      node->isRoot = true;
    }
    for (const std::wstring& part : parts) {
      const std::wstring parentKey = node->key;
      node = &node->children[toLower(part)];
      if (node->label.empty()) {
        node->label = part;
        // The separator must stay one character: the Activity fill cuts the parent's key and one
        // more character off to get a child's name within its level.
        node->key = parentKey + L"\\" + toLower(part);
      }
    }
    node->leaves.push_back(std::move(leaf));
  }
  if (byProgram) {
    for (const std::wstring& key : groupOrder) {
      // Labels wait until here because they are made from the finished tallies. They join the
      // content key since a tally can change while the leaves' lines don't.
      roots[key].label = programGroupLabel(groups[key]);
      contentKey += roots[key].label + L"\n";
    }
  }
  auto known = treeContentKeys.find(treeId);
  if (!force && known != treeContentKeys.end() && known->second == contentKey) {
    if (activity && activityTreeItems.valid) {
      activityTreeItems.inputs = activityInputs;
      renumberActivityLeaves();
    }
    return;
  }

  // Refill.
  treeContentKeys[treeId] = contentKey;
  // A copy, taken before the deletion, which can make the control report selection changes.
  const std::wstring keyToSelect = selectedTreeKeys[treeId];
  treeRebuilding = true;
  // Drawing stays off until the end of the method, so a return added in between would leave the
  // tree frozen.
  SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
  TreeView_DeleteAllItems(tree);
  treeItemKeys[treeId].clear();
  treeItemPaths[treeId].clear();
  // The Activity tree keeps what it filled, to follow the rows that change from here.
  ActivityTreeItems& kept = activityTreeItems;
  if (activity) {
    kept.clear();
    kept.inputs = activityInputs;
  }
  std::vector<HTREEITEM> toExpand;
  HTREEITEM toSelect = nullptr;
  int selectedRow = -1;
  std::function<void(const TreeNode&, HTREEITEM, ActivityTreeGroup*)> insertTreeNode =
      [&](const TreeNode& node, HTREEITEM parent, ActivityTreeGroup* parentGroup) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
    const int image = !node.iconPath.empty() ? I_IMAGECALLBACK : node.isRoot ? driveIconIndex : folderIconIndex;
    insert.item.iImage = insert.item.iSelectedImage = image;
    insert.item.stateMask = TVIS_STATEIMAGEMASK;
    insert.item.state = 0;
    insert.item.lParam = newTreeGroupParam(treeId, node.key, node.iconPath);
    // The control wants a writable buffer and copies the text during the insert, so a local string
    // is enough.
    std::wstring label = node.label;
    insert.item.pszText = label.data();
    HTREEITEM item = TreeView_InsertItem(tree, &insert);
    if (!item) return;
    ActivityTreeGroup* group = nullptr;
    if (activity) {
      auto made = std::make_unique<ActivityTreeGroup>();
      group = made.get();
      group->item = item;
      group->key = node.key;
      group->label = node.label;
      group->depth = parentGroup ? parentGroup->depth + 1 : 0;
      group->parent = parentGroup;
      kept.groupsByKey[node.key] = group;
      auto& level = parentGroup ? parentGroup->children : kept.roots;
      // The level owns the group; groupsByKey and the leaves only point to it. Under a parent with
      // key c:\tools, the key c:\tools\bin is filed as bin.
      level.emplace(node.key.substr(parentGroup ? parentGroup->key.size() + 1 : 0), std::move(made));
    }
    if (!keyToSelect.empty() && node.key == keyToSelect) {
      toSelect = item;
      selectedRow = -1;
    }
    for (const auto& child : node.children) insertTreeNode(child.second, item, group);
    for (const TreeLeaf& leaf : node.leaves) {
      TVINSERTSTRUCTW leafInsert{};
      leafInsert.hParent = item;
      leafInsert.hInsertAfter = TVI_LAST;
      leafInsert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
      leafInsert.item.iImage = leafInsert.item.iSelectedImage = I_IMAGECALLBACK;
      leafInsert.item.stateMask = TVIS_STATEIMAGEMASK;
      leafInsert.item.state = INDEXTOSTATEIMAGEMASK(static_cast<UINT>(leaf.stateImage));
      leafInsert.item.lParam = static_cast<LPARAM>(leaf.row) + 1;
      std::unique_ptr<ActivityTreeLeaf> record;
      if (activity) {
        const auto index = static_cast<std::size_t>(leaf.row);
        record = std::make_unique<ActivityTreeLeaf>();
        record->id = processRowsShown[index].id;
        record->order = processRowsShown.orderAt(index);
        record->stamp = processRowsShown.stampAt(index);
        record->path = processRowsShown[index].path;
        record->text = leaf.text;
        record->stateImage = leaf.stateImage;
        record->group = group;
        kept.leafIds.push_back(record->id);
        // Numbered from 1 in leafIds instead of by row, so the param still names the same process
        // when newer rows shift the list.
        leafInsert.item.lParam = record->param = static_cast<LPARAM>(kept.leafIds.size());
      }
      std::wstring text = leaf.text;
      leafInsert.item.pszText = text.data();
      HTREEITEM leafItem = TreeView_InsertItem(tree, &leafInsert);
      if (record && leafItem) {
        record->item = leafItem;
        group->leaves.emplace(record->order, record.get());
        // A row counts for its folder and for every folder above it, and each remembers its newest
        // row by the engine's order.
        for (ActivityTreeGroup* up = group; up; up = up->parent) {
          ++up->rows;
          if (!up->newest || record->order > up->newest->order) up->newest = record.get();
        }
        // Moved last, after the raw pointers were taken; the record itself keeps its address.
        kept.leaves[record->id] = std::move(record);
      }
      // Two rows of one key (two copies of a program): the first leaf wins.
      if (leafItem && !toSelect && !keyToSelect.empty() && leaf.key == keyToSelect) {
        toSelect = leafItem;
        selectedRow = leaf.row;
      }
    }
    // Collected now and expanded after the fill, as an item without children can't expand. A key
    // not known as collapsed opens, new folders included.
    if (!collapsedTreeKeys.count(node.key)) toExpand.push_back(item);
  };
  if (byProgram) {
    for (const std::wstring& key : groupOrder) insertTreeNode(roots[key], TVI_ROOT, nullptr);
  } else {
    for (const auto& root : roots) insertTreeNode(root.second, TVI_ROOT, nullptr);
  }
  if (activity) kept.valid = true;
  for (HTREEITEM item : toExpand) TreeView_Expand(tree, item, TVE_EXPAND);
  if (toSelect) TreeView_SelectItem(tree, toSelect);
  treeRebuilding = false;

  // The list follows the tree.
  selectionSyncing = true;
  if (HWND list = controlWindow(listId)) {
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    // With a group or nothing selected in the tree, the list is left without a selection.
    if (toSelect && selectedRow >= 0) {
      ListView_SetItemState(list, selectedRow, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
  }
  selectionSyncing = false;
  syncToolbar();
  SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(tree, nullptr, TRUE);
}

}  // namespace corvantis
