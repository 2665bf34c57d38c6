/*
 * Gives each row a key for its program and groups rows with equal keys. Keys are worked out over
 * the whole list first, because a row without a hash may borrow one from a later row. Grouping
 * then keeps the first row of each key with a count beside it, and the distinct count uses the
 * same keys, so both agree on what one program is.
 */
#include "engine/row_grouping.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"

namespace corvantis {

std::vector<std::wstring> programKeys(const std::vector<ProcessRow>& rows) {
  std::vector<const ProcessRow*> pointers;
  pointers.reserve(rows.size());
  for (const ProcessRow& row : rows) pointers.push_back(&row);
  return programKeys(pointers);
}

std::vector<std::wstring> programKeys(const std::vector<const ProcessRow*>& rows) {
  std::vector<std::wstring> lowerPaths;
  lowerPaths.reserve(rows.size());
  for (const ProcessRow* row : rows) lowerPaths.push_back(row->path.empty() ? std::wstring() : toLower(row->path));

  // The first hashed row of a path lends its hash to unhashed rows of the same path.
  std::unordered_map<std::wstring, std::wstring> hashOfPath;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // emplace leaves an existing entry alone: for one path with the hashes none, H1, H2 in list
    // order, the keys become H1, H1, H2.
    if (!rows[i]->sha256.empty() && !lowerPaths[i].empty()) hashOfPath.emplace(lowerPaths[i], rows[i]->sha256);
  }

  std::vector<std::wstring> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessRow& row = *rows[i];
    if (!row.sha256.empty()) {
      keys.push_back(row.sha256);
    } else if (!lowerPaths[i].empty()) {
      auto found = hashOfPath.find(lowerPaths[i]);
      // The colon in the prefix keeps a path key from ever equaling a hex hash.
      keys.push_back(found != hashOfPath.end() ? found->second : L"path:" + lowerPaths[i]);
    } else {
      keys.push_back(L"row:" + std::to_wstring(row.id));
    }
  }
  return keys;
}

std::vector<std::int32_t> groupRowsByProgram(const std::vector<const ProcessRow*>& rows,
                                             std::vector<std::size_t>& firsts) {
  std::vector<std::wstring> keys = programKeys(rows);
  std::unordered_map<std::wstring, std::size_t> keptIndex;  // key -> index in firsts
  std::vector<std::int32_t> counts;
  firsts.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The index stored for a new key is the size of firsts before the push, so firsts and counts
    // stay parallel: keys A, B, A give firsts 0, 1 and counts 2, 1.
    auto [slot, isNew] = keptIndex.emplace(std::move(keys[i]), firsts.size());
    if (isNew) {
      firsts.push_back(i);
      counts.push_back(1);
    } else {
      ++counts[slot->second];
    }
  }
  return counts;
}

std::vector<std::int32_t> collapseRowsByProgram(std::vector<ProcessRow>& rows) {
  std::vector<const ProcessRow*> pointers;
  pointers.reserve(rows.size());
  for (const ProcessRow& row : rows) pointers.push_back(&row);
  std::vector<std::size_t> firsts;
  std::vector<std::int32_t> counts = groupRowsByProgram(pointers, firsts);
  std::vector<ProcessRow> kept;
  kept.reserve(firsts.size());
  // Moving guts the rows that pointers refers to, so it must follow the grouping; an index occurs
  // only once in firsts, so no row is moved twice.
  for (std::size_t index : firsts) kept.push_back(std::move(rows[index]));
  rows = std::move(kept);
  return counts;
}

std::uint64_t countDistinctPrograms(const std::vector<ProcessRow>& rows) {
  std::vector<std::wstring> keys = programKeys(rows);
  std::unordered_set<std::wstring> distinct(keys.begin(), keys.end());
  return distinct.size();
}

}  // namespace corvantis
