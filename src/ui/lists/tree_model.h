// The pieces of the list pages' trees that need no window: group and leaf records, how a path is cut
// into a root and folders, the label of a program group and the labelled values of a leaf text.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvantis {

// One row item of a tree.
struct TreeLeaf {
  std::wstring text;
  std::wstring key;
  int stateImage = 0;  // row tone + 1; 0 none
  int row = 0;
};

// One group item; built fresh by every rebuild.
struct TreeNode {
  std::wstring label;
  std::wstring key;  // identity across rebuilds, made of lower-case text
  bool isRoot = false;
  std::wstring iconPath;  // a program group's program; empty otherwise
  std::map<std::wstring, TreeNode> children;  // by lower-case text
  std::vector<TreeLeaf> leaves;
};

// Counts of the file rows of one writing program (Files tree grouped by program).
struct ProgramGroup {
  std::set<std::uint32_t> processIds;
  std::uint64_t files = 0;
  std::uint64_t programs = 0;
  std::uint64_t unsignedPrograms = 0;
  std::uint64_t fromInternet = 0;
  std::wstring label;
};

// Cuts a path into its root ("C:", "\\server\share", "Network paths", "Other paths", "Unknown
// paths") and its non-empty parts after the root.
void groupFilesByFolder(const std::wstring& path, std::wstring& root, std::vector<std::wstring>& parts);
// More parts than the limit: the last kept part takes the later ones, joined by "\".
void capTreeDepth(std::vector<std::wstring>& parts, std::size_t limit);
// The group item's text: label, five blanks, then the counts.
std::wstring programGroupLabel(const ProgramGroup& group);
// "label: value" pairs joined by "  ·  "; an empty value shows "—".
std::wstring joinLabeledValues(const std::vector<std::pair<std::wstring, std::wstring>>& pairs);

}  // namespace corvantis
