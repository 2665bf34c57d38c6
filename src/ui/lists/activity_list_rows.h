// The Activity list's rows: the window's copy of the engine's process rows, kept up to date by the
// rows that changed, and which of them the list shows in which order (newest first; the time range,
// the filter buttons, the search). A change costs what it changes: the changed rows are taken (lent
// by an engine in this process, else copied) and counted again, the order of the shown rows is a list of slots into the copy. Reads like a vector
// of the shown rows. No window calls: the page refresh hands it the engine's changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/indexed_iterator.h"
#include "engine/process_row.h"
#include "engine/row_changes.h"

namespace corvantis {

// The text of a row's Process cell: the program's name, with what let it go when that was not the user.
std::wstring processNameText(const ProcessRow& row);

// Which rows the list shows.
struct ActivityFilter {
  int button = 0;              // 0 All, 1 Held, 2 Running, 3 Flagged, 4 Trusted, 5 Unique
  std::wstring search;         // lower case; empty for none
  std::uint64_t cutOff = 0;    // rows caught before this FILETIME are out of the time range; 0 for none
  // Whether the trust list holds the hash (asked once per hash until the filter changes).
  std::function<bool(const std::wstring& sha256)> trustedHash;
};

class ActivityListRows {
 public:
  // The filter buttons' counts: All, Held, Running, Flagged, Trusted (rows in the time range).
  using Counts = std::array<std::uint64_t, 5>;

  using const_iterator = IndexedIterator<ActivityListRows, ProcessRow>;

  // The shown rows, as a vector reads.
  std::size_t size() const { return shown_.size(); }
  bool empty() const { return shown_.empty(); }
  const ProcessRow& operator[](std::size_t index) const { return *rows_[shown_[index]]; }
  const ProcessRow& front() const { return *rows_[shown_.front()]; }
  const ProcessRow& back() const { return *rows_[shown_.back()]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, shown_.size()); }
  std::vector<ProcessRow> copy() const { return std::vector<ProcessRow>(begin(), end()); }
  // Shows the kept row with the row's id once more at the end (nothing when none is kept).
  void push_back(const ProcessRow& row);
  // Where the row with the id stands among the shown rows; -1 when it is not shown.
  int positionOf(std::uint64_t id) const;
  // A shown row's place in the engine's order (a larger number is a newer row; kept while the row
  // is) and a number that moves whenever its row is stored again, so a reader can tell what changed.
  std::uint64_t orderAt(std::size_t index) const { return facts_[shown_[index]].order; }
  std::uint64_t stampAt(std::size_t index) const { return facts_[shown_[index]].stamp; }

  // Calls `visit` with every kept row, shown or not, in the engine's order.
  template <typename Visit>
  void forEachKept(Visit visit) const {
    for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
      if (!facts_[slot].alive) continue;
      ++rowsVisited_;
      visit(*rows_[slot]);
    }
  }
  // Calls `visit` with the kept rows, newest first, until it returns false.
  template <typename Visit>
  void forEachKeptNewestFirst(Visit visit) const {
    for (std::size_t slot = rows_.size(); slot-- > 0;) {
      if (!facts_[slot].alive) continue;
      ++rowsVisited_;
      if (!visit(*rows_[slot])) return;
    }
  }
  // The kept row with the id, shown or not; null when there is none.
  const ProcessRow* find(std::uint64_t id) const;

  // The engine's change number these rows are up to date with (0 before the first answer).
  std::uint64_t changeNumber() const { return through_; }
  // Takes in the engine's changes (the whole list when they say so) and shows the rows the filter
  // takes; rows changed here are filtered and counted again, the others keep what they had.
  void apply(RowChanges changes, const ActivityFilter& filter);
  // Filters and counts every kept row again (the filter, the trust list or the time changed).
  void refilter(const ActivityFilter& filter);
  // Drops every row (the next apply needs the whole list).
  void reset();

  const Counts& counts() const { return counts_; }
  // How many programs the rows in the time range are, as countDistinctPrograms counts them.
  std::uint64_t uniquePrograms() const;
  // With the Unique button: for each shown row, how many rows of its program it stands for.
  const std::vector<std::int32_t>& copyCounts() const { return copyCounts_; }
  // The Process cell texts of the rows the filter takes (before Unique keeps one per program),
  // each with its number of rows, and a number that moves whenever a text joins or leaves.
  const std::unordered_map<std::wstring, std::uint32_t>& nameTexts() const { return nameTexts_; }
  std::uint64_t nameTextsVersion() const { return nameTextsVersion_; }
  // Rows copied from the engine's answers so far (what a change cost; lent rows are not copies).
  std::uint64_t rowsCopied() const { return rowsCopied_; }
  // Rows put into the Unique button's programs so far (what a change cost that button).
  std::uint64_t rowsGrouped() const { return rowsGrouped_; }
  // Rows handed to the readers' passes (forEachKept, forEachKeptNewestFirst) so far.
  std::uint64_t rowsVisited() const { return rowsVisited_; }

 private:
  // What was counted of a kept row (so it can be taken out again).
  struct Facts {
    bool alive = false;    // false for a removed row's slot until the slots are packed
    bool inRange = false;  // counted: in the time range
    bool held = false;
    bool running = false;
    bool flagged = false;
    bool trusted = false;
    bool taken = false;    // shown by the filter button and the search
    bool grouped = false;  // in the Unique button's programs
    std::uint64_t order = 0;
    std::uint64_t stamp = 0;
  };
  struct PathCount {
    std::uint32_t hashed = 0;
    std::uint32_t unhashed = 0;
  };

  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  // The slot of the kept row with the id; kNoSlot when none.
  std::uint32_t slotOf(std::uint64_t id) const;
  void fileSlot(std::uint64_t id, std::uint32_t slot);
  // Files every kept row's slot again.
  void fileSlots();
  // Empties the counts, the tallies and the trust answers.
  void forgetCounts();
  void count(std::uint32_t slot, const ActivityFilter& filter);
  void uncount(std::uint32_t slot);
  // The rows in the time range with one hash, and whether the trust list holds it.
  struct HashCount {
    std::uint32_t rows = 0;
    signed char trusted = -1;  // -1 until asked (trustedHashes_ keeps the answer)
  };
  // `hash`: the row's entry in hashRows_ (null for a row with no hash).
  bool trusted(const ProcessRow& row, const ActivityFilter& filter, HashCount* hash);
  // `hash`: the row's entry in hashRows_ when the caller has it.
  void tallyProgram(const ProcessRow& row, int delta, HashCount* hash = nullptr);
  void tallyName(const ProcessRow& row, int delta);
  // Takes the rows caught before the time range's edge out; true when one left.
  bool ageOut(const ActivityFilter& filter);
  void pack();
  void listShown(const ActivityFilter& filter);
  // The Unique button's programs, kept as the rows the filter takes come and go.
  void group(std::uint32_t slot);
  void ungroup(std::uint32_t slot);
  void forgetGroups();
  void listPrograms();

  std::vector<SharedRow> rows_;  // in the engine's order, removed rows left empty until packed
  std::vector<Facts> facts_;      // beside rows_
  // (id, slot) of the kept rows by id; a removed row's entry stays until the slots are packed (its
  // slot is no longer alive). The engine makes rows with rising ids, so a new one goes at the end and
  // a whole list is filed in one pass, with no allocation per row.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byId_;
  std::size_t removed_ = 0;                                   // slots of removed rows
  std::vector<std::uint32_t> shown_;                          // slots, newest first
  std::vector<std::int32_t> copyCounts_;                      // beside shown_, Unique only
  std::uint64_t through_ = 0;
  std::uint64_t lastOrder_ = 0;  // never reset, so numbers are not given twice
  std::uint64_t lastStamp_ = 0;
  Counts counts_{};
  // Rows in the time range by their time, only while a time range applies.
  std::set<std::pair<std::uint64_t, std::uint32_t>> byCaught_;
  std::uint64_t cutOff_ = 0;
  // The program tally of the rows in the time range: rows per hash, hashed and unhashed rows per
  // lower-case path, paths with unhashed rows only, and rows with neither hash nor path.
  std::unordered_map<std::wstring, HashCount> hashRows_;
  std::unordered_map<std::wstring, PathCount> pathRows_;
  std::uint64_t pathOnlyPrograms_ = 0;
  std::uint64_t keylessRows_ = 0;
  std::unordered_map<std::wstring, bool> trustedHashes_;  // cleared by refilter
  std::wstring lowered_;  // a row's path in lower case, while it is counted
  // The programs of the rows the Unique button takes, by the key programKeys gives a row: its hash;
  // without one, the hash of the newest hashed row of its path (which lends it), else its path;
  // else the row alone. Slots per hash; per lower-case path its hashed slots (with their hash) and
  // its unhashed ones; the paths each hash is lent to; the rows with neither hash nor path.
  struct PathGroup {
    std::map<std::uint32_t, std::wstring> hashed;
    std::set<std::uint32_t> unhashed;
  };
  std::unordered_map<std::wstring, std::set<std::uint32_t>> groupByHash_;
  std::unordered_map<std::wstring, PathGroup> groupByPath_;
  std::unordered_map<std::wstring, std::set<std::wstring>> lentTo_;
  std::set<std::uint32_t> keylessGroups_;
  std::unordered_map<std::wstring, std::uint32_t> nameTexts_;
  std::uint64_t nameTextsVersion_ = 0;
  std::uint64_t rowsCopied_ = 0;
  std::uint64_t rowsGrouped_ = 0;
  mutable std::uint64_t rowsVisited_ = 0;
};

}  // namespace corvantis
