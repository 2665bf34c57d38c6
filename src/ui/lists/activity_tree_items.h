// The Activity tree's items as the window filled them, each with what it was made from, so a
// refresh changes only the items of the rows that changed instead of filling the tree again.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvantis {

struct ActivityTreeLeaf;

// One folder (or root) item.
struct ActivityTreeGroup {
  HTREEITEM item = nullptr;
  std::wstring key;
  std::wstring label;
  std::size_t depth = 0;  // 0 for a root
  ActivityTreeGroup* parent = nullptr;
  std::map<std::wstring, std::unique_ptr<ActivityTreeGroup>> children;  // by lower-case text
  std::map<std::uint64_t, ActivityTreeLeaf*, std::greater<>> leaves;     // by row order, newest first
  std::size_t rows = 0;                     // leaves here and below
  const ActivityTreeLeaf* newest = nullptr;  // the newest of them: its path names the group
};

// One row item.
struct ActivityTreeLeaf {
  HTREEITEM item = nullptr;
  LPARAM param = 0;  // the item's lParam
  std::uint64_t id = 0;
  std::uint64_t order = 0;  // ActivityListRows::orderAt
  std::uint64_t stamp = 0;  // ActivityListRows::stampAt when the text was made
  std::wstring path;
  std::wstring text;
  int stateImage = 0;
  ActivityTreeGroup* group = nullptr;
  std::uint64_t seen = 0;
};

// The texts of the groups a row's path goes under: its root, then its folders (at most 64).
std::vector<std::wstring> treeGroupLabels(const std::wstring& path);

struct ActivityTreeItems {
  bool valid = false;
  std::wstring inputs;  // what every leaf text was made with: the detail level and the filter
  std::map<std::wstring, std::unique_ptr<ActivityTreeGroup>> roots;  // by lower-case text
  std::unordered_map<std::wstring, ActivityTreeGroup*> groupsByKey;
  std::unordered_map<std::uint64_t, std::unique_ptr<ActivityTreeLeaf>> leaves;  // by row id
  std::vector<std::uint64_t> leafIds;  // a leaf item's lParam - 1 -> its row id (0 once gone)
  std::uint64_t pass = 0;

  void clear() {
    valid = false;
    roots.clear();
    groupsByKey.clear();
    leaves.clear();
    leafIds.clear();
  }
};

}  // namespace corvantis
