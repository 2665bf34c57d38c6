// The Activity tree follows the rows that changed: a new row's item goes under its folder (made
// when missing) in the place a refill would give it, a changed row's item takes its new text and
// state image, a gone row's item leaves with the folders it leaves empty. Every other item, the
// expanded groups, the selection and the scroll position stay as they are.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <iterator>

#include "core/text.h"
#include "ui/lists/tree_model.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr int kActivityTree = 907;
constexpr std::size_t kTreeDepthLimit = 64;

// More changes than this share of the rows: a refill costs less than changing item by item.
bool tooManyChanges(std::size_t changes, std::size_t rows) { return changes > 256 && changes * 4 > rows; }

const ActivityTreeLeaf* newer(const ActivityTreeLeaf* a, const ActivityTreeLeaf* b) {
  if (!a) return b;
  if (!b) return a;
  return a->order >= b->order ? a : b;
}

}  // namespace

std::vector<std::wstring> treeGroupLabels(const std::wstring& path) {
  std::wstring root;
  std::vector<std::wstring> parts;
  groupFilesByFolder(path, root, parts);
  if (!parts.empty()) parts.pop_back();
  capTreeDepth(parts, kTreeDepthLimit);
  parts.insert(parts.begin(), root);
  return parts;
}

int View::Impl::treeLeafRow(int listId, LPARAM param) {
  if (param < 1) return -1;
  if (listId != 310) return static_cast<int>(param - 1);
  const auto index = static_cast<std::size_t>(param - 1);
  const std::vector<std::uint64_t>& ids = activityTreeItems.leafIds;
  return index < ids.size() && ids[index] != 0 ? processRowsShown.positionOf(ids[index]) : -1;
}

LPARAM View::Impl::newTreeGroupParam(int treeId, const std::wstring& key, const std::wstring& iconPath) {
  std::vector<std::wstring>& keys = treeItemKeys[treeId];
  keys.push_back(key);
  treeItemPaths[treeId].push_back(iconPath);
  return ~static_cast<LPARAM>(keys.size() - 1);
}

void View::Impl::nameActivityGroup(HWND tree, ActivityTreeGroup& group) {
  if (!group.newest) return;
  const std::vector<std::wstring> labels = treeGroupLabels(group.newest->path);
  if (group.depth >= labels.size() || labels[group.depth] == group.label) return;
  group.label = labels[group.depth];
  TVITEMW item{};
  item.mask = TVIF_TEXT | TVIF_HANDLE;
  item.hItem = group.item;
  item.pszText = group.label.data();
  TreeView_SetItem(tree, &item);
}

ActivityTreeGroup* View::Impl::addActivityLeaf(HWND tree, std::size_t index,
                                               std::vector<ActivityTreeGroup*>& created) {
  ActivityTreeItems& items = activityTreeItems;
  const ProcessRow& row = processRowsShown[index];
  const std::vector<std::wstring> labels = treeGroupLabels(row.path);
  std::map<std::wstring, std::unique_ptr<ActivityTreeGroup>>* level = &items.roots;
  ActivityTreeGroup* group = nullptr;
  for (std::size_t depth = 0; depth < labels.size(); ++depth) {
    const std::wstring lower = toLower(labels[depth]);
    auto at = level->lower_bound(lower);
    if (at == level->end() || at->first != lower) {
      auto made = std::make_unique<ActivityTreeGroup>();
      made->key = group ? group->key + L"\\" + lower : lower;
      made->label = labels[depth];
      made->depth = depth;
      made->parent = group;
      TVINSERTSTRUCTW insert{};
      insert.hParent = group ? group->item : TVI_ROOT;
      insert.hInsertAfter = at == level->begin() ? TVI_FIRST : std::prev(at)->second->item;
      insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
      insert.item.iImage = insert.item.iSelectedImage = depth == 0 ? driveIconIndex : folderIconIndex;
      insert.item.stateMask = TVIS_STATEIMAGEMASK;
      insert.item.lParam = newTreeGroupParam(kActivityTree, made->key, L"");
      insert.item.pszText = made->label.data();
      made->item = TreeView_InsertItem(tree, &insert);
      if (!made->item) return nullptr;
      items.groupsByKey[made->key] = made.get();
      created.push_back(made.get());
      at = level->emplace_hint(at, lower, std::move(made));
    }
    group = at->second.get();
    level = &group->children;
  }
  if (!group) return nullptr;

  auto leaf = std::make_unique<ActivityTreeLeaf>();
  leaf->id = row.id;
  leaf->order = processRowsShown.orderAt(index);
  leaf->stamp = processRowsShown.stampAt(index);
  leaf->path = row.path;
  leaf->text = fillDetails(310, static_cast<int>(index));
  leaf->stateImage = rowTone(310, static_cast<int>(index)) + 1;
  leaf->group = group;
  leaf->seen = items.pass;
  // After the newer leaf before it, else after the group's folders (they come first), else first.
  auto next = group->leaves.lower_bound(leaf->order);
  TVINSERTSTRUCTW insert{};
  insert.hParent = group->item;
  insert.hInsertAfter = next != group->leaves.begin() ? std::prev(next)->second->item
                        : !group->children.empty()    ? group->children.rbegin()->second->item
                                                      : TVI_FIRST;
  insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
  insert.item.iImage = insert.item.iSelectedImage = I_IMAGECALLBACK;
  insert.item.stateMask = TVIS_STATEIMAGEMASK;
  insert.item.state = INDEXTOSTATEIMAGEMASK(static_cast<UINT>(leaf->stateImage));
  items.leafIds.push_back(leaf->id);
  insert.item.lParam = leaf->param = static_cast<LPARAM>(items.leafIds.size());
  insert.item.pszText = leaf->text.data();
  leaf->item = TreeView_InsertItem(tree, &insert);
  if (!leaf->item) {
    items.leafIds.back() = 0;
    return nullptr;
  }
  group->leaves.emplace(leaf->order, leaf.get());
  for (ActivityTreeGroup* up = group; up; up = up->parent) {
    ++up->rows;
    if (newer(up->newest, leaf.get()) == leaf.get()) {
      up->newest = leaf.get();
      nameActivityGroup(tree, *up);
    }
  }
  items.leaves[leaf->id] = std::move(leaf);
  return group;
}

void View::Impl::removeActivityLeaf(HWND tree, ActivityTreeLeaf* leaf) {
  ActivityTreeItems& items = activityTreeItems;
  TreeView_DeleteItem(tree, leaf->item);
  ActivityTreeGroup* group = leaf->group;
  if (auto at = group->leaves.find(leaf->order); at != group->leaves.end() && at->second == leaf) group->leaves.erase(at);
  for (ActivityTreeGroup* up = group; up;) {
    ActivityTreeGroup* parent = up->parent;
    --up->rows;
    if (up->rows == 0) {
      // Its last row left: the folder goes too (a refill would not make it).
      TreeView_DeleteItem(tree, up->item);
      items.groupsByKey.erase(up->key);
      auto& level = parent ? parent->children : items.roots;
      for (auto at = level.begin(); at != level.end(); ++at) {
        if (at->second.get() == up) {
          level.erase(at);
          break;
        }
      }
    } else if (up->newest == leaf) {
      const ActivityTreeLeaf* newest = up->leaves.empty() ? nullptr : up->leaves.begin()->second;
      for (const auto& child : up->children) newest = newer(newest, child.second->newest);
      up->newest = newest;
      nameActivityGroup(tree, *up);
    }
    up = parent;
  }
  if (leaf->param >= 1 && static_cast<std::size_t>(leaf->param) <= items.leafIds.size()) {
    items.leafIds[static_cast<std::size_t>(leaf->param - 1)] = 0;
  }
  // A moved row's new leaf has taken its id already.
  if (auto at = items.leaves.find(leaf->id); at != items.leaves.end() && at->second.get() == leaf) items.leaves.erase(at);
}

void View::Impl::renumberActivityLeaves() {
  // The same rows in the same order, stored again (a whole answer): the leaves take their new numbers.
  ActivityTreeItems& items = activityTreeItems;
  std::vector<ActivityTreeLeaf*> renumbered;
  for (std::size_t i = 0; i < processRowsShown.size(); ++i) {
    auto found = items.leaves.find(processRowsShown[i].id);
    if (found == items.leaves.end()) continue;
    ActivityTreeLeaf& leaf = *found->second;
    leaf.stamp = processRowsShown.stampAt(i);
    if (leaf.order == processRowsShown.orderAt(i)) continue;
    leaf.group->leaves.erase(leaf.order);
    leaf.order = processRowsShown.orderAt(i);
    renumbered.push_back(&leaf);
  }
  for (ActivityTreeLeaf* leaf : renumbered) leaf->group->leaves.emplace(leaf->order, leaf);
}

bool View::Impl::followActivityRows(HWND tree, const std::wstring& inputs) {
  ActivityTreeItems& items = activityTreeItems;
  if (!items.valid || items.inputs != inputs) return false;
  const std::size_t count = processRowsShown.size();
  ++items.pass;
  std::vector<std::size_t> added, changed;
  for (std::size_t i = 0; i < count; ++i) {
    auto found = items.leaves.find(processRowsShown[i].id);
    if (found == items.leaves.end()) {
      added.push_back(i);
      continue;
    }
    ActivityTreeLeaf& leaf = *found->second;
    leaf.seen = items.pass;
    if (leaf.stamp != processRowsShown.stampAt(i) || leaf.order != processRowsShown.orderAt(i)) changed.push_back(i);
  }
  std::vector<ActivityTreeLeaf*> gone;
  for (auto& [id, leaf] : items.leaves) {
    if (leaf->seen != items.pass) gone.push_back(leaf.get());
  }
  if (tooManyChanges(added.size() + changed.size() + gone.size(), count)) return false;
  if (added.empty() && changed.empty() && gone.empty()) return true;

  const std::wstring keyToSelect = selectedTreeKeys[kActivityTree];
  HTREEITEM selected = TreeView_GetSelection(tree);
  bool selectionMoves = false;
  treeRebuilding = true;
  signedPathCache.clear();
  SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
  auto remove = [&](ActivityTreeLeaf* leaf) {
    if (selected) {
      // A selected item that goes (itself or with its folder) hands the selection on as a refill would.
      for (ActivityTreeGroup* up = leaf->group; up; up = up->parent) {
        if (up->rows == 1 && up->item == selected) selectionMoves = true;
      }
      if (leaf->item == selected) selectionMoves = true;
    }
    removeActivityLeaf(tree, leaf);
  };
  // Items that go leave after the new ones came, so a folder that keeps rows keeps its item.
  std::vector<std::unique_ptr<ActivityTreeLeaf>> moving;
  for (std::size_t i : changed) {
    ActivityTreeLeaf& leaf = *items.leaves[processRowsShown[i].id];
    if (leaf.path != processRowsShown[i].path || leaf.order != processRowsShown.orderAt(i)) {
      // Its folder or its place changed: the item moves.
      if (auto at = leaf.group->leaves.find(leaf.order); at != leaf.group->leaves.end() && at->second == &leaf) {
        leaf.group->leaves.erase(at);
      }
      moving.push_back(std::move(items.leaves.extract(leaf.id).mapped()));
      added.push_back(i);
      continue;
    }
    leaf.stamp = processRowsShown.stampAt(i);
    std::wstring text = fillDetails(310, static_cast<int>(i));
    const int stateImage = rowTone(310, static_cast<int>(i)) + 1;
    if (text == leaf.text && stateImage == leaf.stateImage) continue;
    leaf.text = std::move(text);
    leaf.stateImage = stateImage;
    TVITEMW item{};
    item.mask = TVIF_TEXT | TVIF_STATE | TVIF_HANDLE;
    item.hItem = leaf.item;
    item.stateMask = TVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(static_cast<UINT>(stateImage));
    item.pszText = leaf.text.data();
    TreeView_SetItem(tree, &item);
  }
  std::sort(added.begin(), added.end());
  std::vector<ActivityTreeGroup*> created;
  for (std::size_t i : added) {
    if (!addActivityLeaf(tree, i, created)) {
      treeRebuilding = false;
      SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
      items.valid = false;
      treeContentKeys.erase(kActivityTree);  // the refill must not take the tree as filled
      return false;
    }
    // A new row of the selected key comes before the selected one, and a refill would take it.
    if (!keyToSelect.empty() && toLower(processRowsShown[i].path) == keyToSelect) selectionMoves = true;
  }
  for (ActivityTreeLeaf* leaf : gone) remove(leaf);
  for (const auto& leaf : moving) remove(leaf.get());
  // Deeper folders first, as a refill expands them.
  for (auto at = created.rbegin(); at != created.rend(); ++at) {
    if (!collapsedTreeKeys.count((*at)->key)) TreeView_Expand(tree, (*at)->item, TVE_EXPAND);
    if ((*at)->key == keyToSelect) selectionMoves = true;
  }
  if (selectionMoves) {
    // The item a refill would select: the group of the key, else the newest row of the key.
    HTREEITEM target = nullptr;
    int row = -1;
    if (auto group = items.groupsByKey.find(keyToSelect); group != items.groupsByKey.end()) {
      target = group->second->item;
    } else if (!keyToSelect.empty()) {
      const std::vector<std::wstring> labels = treeGroupLabels(keyToSelect);
      std::wstring key;
      for (const std::wstring& label : labels) key += (key.empty() ? L"" : L"\\") + toLower(label);
      if (auto folder = items.groupsByKey.find(key); folder != items.groupsByKey.end()) {
        for (const auto& [order, leaf] : folder->second->leaves) {
          if (toLower(leaf->path) == keyToSelect) {
            target = leaf->item;
            row = processRowsShown.positionOf(leaf->id);
            break;
          }
        }
      }
    }
    TreeView_SelectItem(tree, target);
    const std::vector<int> current = selectedRows(310);
    selectionSyncing = true;
    applySelection(310, current, row >= 0 ? std::vector<int>{row} : std::vector<int>{}, row >= 0 ? row : focusedRow(310));
    selectionSyncing = false;
  }
  treeRebuilding = false;
  syncToolbar();
  SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(tree, nullptr, TRUE);
  return true;
}

}  // namespace corvantis
