/*
 * Keeps the process rows in numbered slots and derives from them the shown order, the button
 * counts, the number of unique programs and the name texts. Changes enter through apply, which
 * takes a row out of the tallies with uncount before replacing or removing it and puts the new one
 * in with count. Each slot's facts remember how it was counted, so the subtraction matches the
 * addition. listShown then rebuilds the shown slots, newest first, or one per program for Unique.
 * Slots serve as keys in several indexes, so packing them must rebuild those indexes before the
 * list is shown again.
 */
#include "ui/lists/activity_list_rows.h"

#include <algorithm>

#include "core/text.h"

namespace corvantis {

namespace {

// Removed rows' slots are packed away once they are this many and a quarter of all slots.
constexpr std::size_t kPackAfter = 1024;

// The hash a path's newest hashed row lends to its unhashed rows; empty when it has none.
std::wstring lentHash(const std::map<std::uint32_t, std::wstring>& hashed) {
  // The map is keyed by slot, so its last entry is the newest hashed row.
  return hashed.empty() ? std::wstring() : hashed.rbegin()->second;
}

// The text in lower case as toLower gives it, into a buffer kept between calls: ASCII text (most
// paths) is lowered here, the rest by the system.
void lowerInto(std::wstring& lowered, const std::wstring& text) {
  lowered.assign(text);
  for (wchar_t& c : lowered) {
    if (c >= 0x80) {
      // One character outside ASCII hands the whole text over, partly lowered already.
      lowered = toLower(std::move(lowered));
      return;
    }
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
}

// The rows of an answer as rows kept: lent rows as they came, copied ones kept in one block of the
// answer's rows that each row keeps alive (one allocation for the answer, none per row; a block
// goes when its last row is replaced or removed).
std::vector<SharedRow> keptRows(RowChanges& changes) {
  if (changes.rows.empty()) return std::move(changes.shared);
  auto block = std::make_shared<std::vector<ProcessRow>>(std::move(changes.rows));
  std::vector<SharedRow> kept;
  kept.reserve(block->size());
  // Each pointer aims at its row but shares ownership of the block. The block must not grow or
  // shrink after this, or the pointers would dangle.
  for (const ProcessRow& row : *block) kept.emplace_back(block, &row);
  return kept;
}

// The fields are joined with spaces and lowered as one text, so a search can run from the name
// into the path, or match a process number. The search itself isn't lowered here and must arrive
// in lower case.
bool matchesSearch(const ProcessRow& row, const std::wstring& search) {
  if (search.empty()) return true;
  std::wstring text = row.name + L" " + row.path + L" " + std::to_wstring(row.pid) + L" " + processStatusName(row.status);
  if (!row.allowedBy.empty()) text += L" allowed by " + row.allowedBy;
  return toLower(text).find(search) != std::wstring::npos;
}

}  // namespace

std::wstring processNameText(const ProcessRow& row) {
  if (row.allowedBy.empty()) return row.name;
  // A reason that starts with "Allowed by " supplies the name after those 11 characters: "Allowed
  // by Backup" gives "Backup". Otherwise allowedBy is shown as it is.
  const std::wstring by = row.reason.rfind(L"Allowed by ", 0) == 0 ? row.reason.substr(11) : row.allowedBy;
  return row.name + L"  \u203A allowed by " + by;
}

std::uint32_t ActivityListRows::slotOf(std::uint64_t id) const {
  // The last entry of the id whose row is kept (a list given one id twice keeps the later row).
  auto at = std::upper_bound(byId_.begin(), byId_.end(), id,
                             [](std::uint64_t wanted, const auto& entry) { return wanted < entry.first; });
  while (at != byId_.begin() && (--at)->first == id) {
    // A removed row's entry stays in byId_ until the slots are packed, so dead slots have to be
    // passed over here.
    if (facts_[at->second].alive) return at->second;
  }
  return kNoSlot;
}

void ActivityListRows::fileSlot(std::uint64_t id, std::uint32_t slot) {
  // An id not below the last one is simply appended, which spares the search and the shifting of
  // entries.
  if (byId_.empty() || byId_.back().first <= id) {
    byId_.emplace_back(id, slot);
    return;
  }
  // Going in after equal ids keeps the later slot last, where slotOf looks first.
  auto at = std::upper_bound(byId_.begin(), byId_.end(), id,
                             [](std::uint64_t wanted, const auto& entry) { return wanted < entry.first; });
  byId_.insert(at, {id, slot});
}

void ActivityListRows::fileSlots() {
  byId_.clear();
  byId_.reserve(rows_.size());
  for (std::uint32_t slot = 0; slot < rows_.size(); ++slot) {
    if (facts_[slot].alive) byId_.emplace_back(rows_[slot]->id, slot);
  }
  // Rows a test made out of id order.
  const auto byIdOnly = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The sort must be stable: rows sharing an id stay in slot order, so the later one still wins.
  if (!std::is_sorted(byId_.begin(), byId_.end(), byIdOnly)) std::stable_sort(byId_.begin(), byId_.end(), byIdOnly);
}

// Adds a row to the shown list only, and ignores one whose id isn't kept. Calls must come in
// falling slot order for positionOf to work.
void ActivityListRows::push_back(const ProcessRow& row) {
  if (const std::uint32_t slot = slotOf(row.id); slot != kNoSlot) shown_.push_back(slot);
}

const ProcessRow* ActivityListRows::find(std::uint64_t id) const {
  const std::uint32_t slot = slotOf(id);
  return slot == kNoSlot ? nullptr : rows_[slot].get();
}

int ActivityListRows::positionOf(std::uint64_t id) const {
  const std::uint32_t slot = slotOf(id);
  if (slot == kNoSlot) return -1;
  // shown_ runs from the highest slot down, hence the reversed comparison. With 9, 7, 4 shown,
  // slot 7 gives position 1, while slot 5 lands on 4 and gives -1.
  auto at = std::lower_bound(shown_.begin(), shown_.end(), slot, std::greater<>());
  if (at == shown_.end() || *at != slot) return -1;
  return static_cast<int>(at - shown_.begin());
}

// lastOrder_ and lastStamp_ are left alone, so numbers given after a reset still rise above the
// earlier ones.
void ActivityListRows::reset() {
  rows_.clear();
  facts_.clear();
  byId_.clear();
  removed_ = 0;
  shown_.clear();
  copyCounts_.clear();
  through_ = 0;
  forgetCounts();
}

void ActivityListRows::forgetCounts() {
  counts_ = {};
  byCaught_.clear();
  hashRows_.clear();
  pathRows_.clear();
  pathOnlyPrograms_ = 0;
  keylessRows_ = 0;
  trustedHashes_.clear();
  nameTexts_.clear();
  // The version moves on even though the texts are gone, so whoever measured them knows to measure
  // again.
  ++nameTextsVersion_;
  forgetGroups();
}

void ActivityListRows::forgetGroups() {
  groupByHash_.clear();
  groupByPath_.clear();
  lentTo_.clear();
  keylessGroups_.clear();
  // The flags must fall together with the groups: ungroup looks its entries up without checking
  // that they exist.
  for (Facts& facts : facts_) facts.grouped = false;
}

// Takes either a whole new set of rows or the removals and arrivals since the last answer. The
// second way touches just the rows that changed, unless the time range is switched on or off.
void ActivityListRows::apply(RowChanges changes, const ActivityFilter& filter) {
  if (changes.whole) {
    reset();
    rowsCopied_ += changes.rows.size();
    rows_ = keptRows(changes);
    facts_.assign(rows_.size(), Facts());
    for (Facts& facts : facts_) {
      facts.alive = true;
      facts.order = ++lastOrder_;
      facts.stamp = ++lastStamp_;
    }
    fileSlots();
    through_ = changes.through;
    refilter(filter);
    return;
  }
  through_ = changes.through;
  // A time range switched on or off counts every row again.
  const bool refilterAll = (filter.cutOff == 0) != (cutOff_ == 0);
  // Checked before keptRows moves the rows out and leaves them empty.
  bool changed = !changes.removed.empty() || !changes.rows.empty();
  for (std::uint64_t id : changes.removed) {
    const std::uint32_t slot = slotOf(id);
    if (slot == kNoSlot) continue;
    // The tallies are reduced from the row's own hash, path and name, so this must come before the
    // row is let go.
    uncount(slot);
    facts_[slot].alive = false;
    rows_[slot].reset();
    ++removed_;
  }
  rowsCopied_ += changes.rows.size();
  std::vector<SharedRow> came = keptRows(changes);
  changed = changed || !came.empty();
  for (SharedRow& row : came) {
    const std::uint64_t id = row->id;
    std::uint32_t slot = slotOf(id);
    // A known id keeps its slot and order number, so an updated row stays at its place in the
    // list; just its stamp is new.
    if (slot != kNoSlot) {
      uncount(slot);
      rows_[slot] = std::move(row);
    } else {
      slot = static_cast<std::uint32_t>(rows_.size());
      fileSlot(id, slot);
      rows_.push_back(std::move(row));
      facts_.emplace_back();
      facts_.back().alive = true;
      facts_.back().order = ++lastOrder_;
    }
    facts_[slot].stamp = ++lastStamp_;
    if (!refilterAll) count(slot, filter);
  }
  // With 4,096 slots 1,024 removed rows are enough; with 5,000 it takes 1,250. Packing renumbers
  // the slots, so it has to precede the rebuilding of shown_.
  if (removed_ >= kPackAfter && removed_ * 4 >= rows_.size()) pack();
  if (refilterAll) {
    refilter(filter);
    return;
  }
  if (ageOut(filter)) changed = true;
  // Nothing came, changed, left or aged out: the rows shown stay as they are.
  if (changed) listShown(filter);
}

// Starts all tallies from nothing and counts each living row under the new filter. It is needed
// when the button, search or rules change, since apply counts only the rows that came.
void ActivityListRows::refilter(const ActivityFilter& filter) {
  forgetCounts();
  cutOff_ = filter.cutOff;
  for (std::uint32_t slot = 0; slot < rows_.size(); ++slot) {
    Facts& facts = facts_[slot];
    facts.inRange = false;
    facts.taken = false;
    if (facts.alive) count(slot, filter);
  }
  listShown(filter);
}

// A hash's answer is asked once and kept in two places: with its row count, where a negative value
// means not asked yet, and in trustedHashes_, which outlasts the hash's last row. Both hold until
// forgetCounts, so a changed rule shows only after a refilter.
bool ActivityListRows::trusted(const ProcessRow& row, const ActivityFilter& filter, HashCount* hash) {
  if (row.status == ProcessStatus::Trusted) return true;
  if (hash == nullptr || !filter.trustedHash) return false;
  if (hash->trusted < 0) {
    auto found = trustedHashes_.find(row.sha256);
    if (found == trustedHashes_.end()) found = trustedHashes_.emplace(row.sha256, filter.trustedHash(row.sha256)).first;
    hash->trusted = found->second ? 1 : 0;
  }
  return hash->trusted != 0;
}

// Adds one living row to the tallies it belongs to. The slot must not be counted at that moment,
// or it would be counted twice.
void ActivityListRows::count(std::uint32_t slot, const ActivityFilter& filter) {
  const ProcessRow& row = *rows_[slot];
  Facts& facts = facts_[slot];
  cutOff_ = filter.cutOff;
  facts.inRange = cutOff_ == 0 || row.caught >= cutOff_;
  facts.taken = false;
  if (!facts.inRange) return;
  // The row's hash is looked up once, for its trust and its program.
  HashCount* hash = row.sha256.empty() ? nullptr : &hashRows_[row.sha256];
  // The outcomes are stored and not worked out again later, so uncount takes off exactly what was
  // added here even if the rules have changed in between.
  facts.trusted = trusted(row, filter, hash);
  facts.held = row.status == ProcessStatus::Suspended && !row.exited;
  facts.running = !row.exited;
  facts.flagged = !facts.trusted && row.signature.status != SignatureStatus::Signed;
  ++counts_[0];
  if (facts.held) ++counts_[1];
  if (facts.running) ++counts_[2];
  if (facts.flagged) ++counts_[3];
  if (facts.trusted) ++counts_[4];
  tallyProgram(row, 1, hash);
  if (cutOff_ != 0) byCaught_.emplace(row.caught, slot);
  // Buttons 0 and 5 let each row in range through; Unique thins them out later by program.
  const bool byButton = filter.button == 1   ? facts.held
                        : filter.button == 2 ? facts.running
                        : filter.button == 3 ? facts.flagged
                        : filter.button == 4 ? facts.trusted
                                             : true;
  facts.taken = byButton && matchesSearch(row, filter.search);
  if (facts.taken) tallyName(row, 1);
  if (facts.taken && filter.button == 5) group(slot);
}

// Undoes count for one slot. Clearing inRange at the end turns a second call into a no-op.
void ActivityListRows::uncount(std::uint32_t slot) {
  Facts& facts = facts_[slot];
  if (!facts.alive || !facts.inRange) return;
  const ProcessRow& row = *rows_[slot];
  --counts_[0];
  if (facts.held) --counts_[1];
  if (facts.running) --counts_[2];
  if (facts.flagged) --counts_[3];
  if (facts.trusted) --counts_[4];
  tallyProgram(row, -1);
  if (facts.taken) tallyName(row, -1);
  if (facts.grouped) ungroup(slot);
  if (cutOff_ != 0) byCaught_.erase({row.caught, slot});
  facts.inRange = false;
  facts.taken = false;
}

// Keeps the number of distinct programs current. A program is a hash, or a path none of whose rows
// has a hash, or a single row with neither. When a hashed row joins a path with two unhashed ones,
// the path stops counting and the hash counts instead, so a new hash leaves the total as it was.
void ActivityListRows::tallyProgram(const ProcessRow& row, int delta, HashCount* hash) {
  const bool hashed = !row.sha256.empty();
  if (hashed) {
    HashCount& counted = hash != nullptr ? *hash : hashRows_[row.sha256];
    counted.rows += delta;
    // The reference, and the caller's pointer if given, are dead after this and must not be used
    // again.
    if (counted.rows == 0) hashRows_.erase(row.sha256);
  }
  if (row.path.empty()) {
    if (!hashed) keylessRows_ += delta;
    return;
  }
  // Lowered into a buffer the list keeps: a path already counted costs no copy of its own.
  lowerInto(lowered_, row.path);
  auto found = pathRows_.find(lowered_);
  if (found == pathRows_.end()) found = pathRows_.emplace(lowered_, PathCount{}).first;
  PathCount& counted = found->second;
  const bool pathOnlyBefore = counted.unhashed > 0 && counted.hashed == 0;
  (hashed ? counted.hashed : counted.unhashed) += delta;
  const bool pathOnlyAfter = counted.unhashed > 0 && counted.hashed == 0;
  // The difference is 1, 0 or -1: the path became a program of its own, stayed as it was, or
  // ceased to be one.
  pathOnlyPrograms_ += static_cast<int>(pathOnlyAfter) - static_cast<int>(pathOnlyBefore);
  if (counted.hashed == 0 && counted.unhashed == 0) pathRows_.erase(found);
}

void ActivityListRows::tallyName(const ProcessRow& row, int delta) {
  // Most rows' text is their name: looked up as it is, copied only when it joins.
  std::wstring built;
  if (!row.allowedBy.empty()) built = processNameText(row);
  const std::wstring& text = row.allowedBy.empty() ? row.name : built;
  // A new text starts at 0 and gets its first row from the next line. The version moves just when
  // a text joins or leaves, not when its row count changes.
  auto [entry, added] = nameTexts_.try_emplace(text, 0);
  entry->second += delta;
  if (entry->second == 0) {
    nameTexts_.erase(entry);
    ++nameTextsVersion_;
  } else if (added) {
    ++nameTextsVersion_;
  }
}

std::uint64_t ActivityListRows::uniquePrograms() const { return hashRows_.size() + pathOnlyPrograms_ + keylessRows_; }

bool ActivityListRows::ageOut(const ActivityFilter& filter) {
  cutOff_ = filter.cutOff;
  bool aged = false;
  // Entries are ordered by time, so the loop can stop at the first row still in range. uncount
  // erases the entry it was given, which is what moves the loop on. The rows stay in their slots.
  while (!byCaught_.empty() && byCaught_.begin()->first < cutOff_) {
    uncount(byCaught_.begin()->second);
    aged = true;
  }
  return aged;
}

// Files a row under its program for Unique. Unhashed rows of a path go with the path's newest
// hashed row: if slot 3 has hash A and slot 8 has hash B, they belong to B, and return to A when
// slot 8 leaves.
void ActivityListRows::group(std::uint32_t slot) {
  const ProcessRow& row = *rows_[slot];
  facts_[slot].grouped = true;
  ++rowsGrouped_;
  const bool hashed = !row.sha256.empty();
  if (hashed) groupByHash_[row.sha256].insert(slot);
  if (row.path.empty()) {
    if (!hashed) keylessGroups_.insert(slot);
    return;
  }
  const std::wstring path = toLower(row.path);
  PathGroup& paths = groupByPath_[path];
  const std::wstring before = lentHash(paths.hashed);
  if (hashed) {
    paths.hashed.emplace(slot, row.sha256);
  } else {
    paths.unhashed.insert(slot);
  }
  const std::wstring after = lentHash(paths.hashed);
  // Only a hashed row can change the lent hash, and after adding one it can't be empty.
  if (after != before) {
    if (!before.empty()) lentTo_[before].erase(path);
    lentTo_[after].insert(path);
  }
}

// Takes a row out of the groups that group filed it in. The lookups rely on that filing, so the
// row must still have the same hash and path.
void ActivityListRows::ungroup(std::uint32_t slot) {
  const ProcessRow& row = *rows_[slot];
  facts_[slot].grouped = false;
  const bool hashed = !row.sha256.empty();
  if (hashed) {
    auto found = groupByHash_.find(row.sha256);
    found->second.erase(slot);
    if (found->second.empty()) groupByHash_.erase(found);
  }
  if (row.path.empty()) {
    if (!hashed) keylessGroups_.erase(slot);
    return;
  }
  const std::wstring path = toLower(row.path);
  auto found = groupByPath_.find(path);
  PathGroup& paths = found->second;
  const std::wstring before = lentHash(paths.hashed);
  if (hashed) {
    paths.hashed.erase(slot);
  } else {
    paths.unhashed.erase(slot);
  }
  const std::wstring after = lentHash(paths.hashed);
  if (after != before) {
    // The lent hash changes here only if a hashed row left, so there was one before and its entry
    // exists.
    auto lent = lentTo_.find(before);
    lent->second.erase(path);
    if (lent->second.empty()) lentTo_.erase(lent);
    if (!after.empty()) lentTo_[after].insert(path);
  }
  if (paths.hashed.empty() && paths.unhashed.empty()) groupByPath_.erase(found);
}

// A hash's program takes in the unhashed rows of the paths it is lent to. With its own slots 2 and
// 5 and an unhashed slot 7, it is listed as slot 7 with 3 rows.
void ActivityListRows::listPrograms() {
  // (newest slot, rows) of each program.
  std::vector<std::pair<std::uint32_t, std::int32_t>> programs;
  programs.reserve(groupByHash_.size() + keylessGroups_.size());
  for (const auto& [hash, slots] : groupByHash_) {
    std::uint32_t newest = *slots.rbegin();
    std::size_t rows = slots.size();
    if (auto lent = lentTo_.find(hash); lent != lentTo_.end()) {
      for (const std::wstring& path : lent->second) {
        const std::set<std::uint32_t>& unhashed = groupByPath_.at(path).unhashed;
        if (unhashed.empty()) continue;
        newest = std::max(newest, *unhashed.rbegin());
        rows += unhashed.size();
      }
    }
    programs.emplace_back(newest, static_cast<std::int32_t>(rows));
  }
  for (const auto& [path, paths] : groupByPath_) {
    // Paths with a hashed row were covered above through the hash they lend.
    if (paths.hashed.empty() && !paths.unhashed.empty()) {
      programs.emplace_back(*paths.unhashed.rbegin(), static_cast<std::int32_t>(paths.unhashed.size()));
    }
  }
  for (std::uint32_t slot : keylessGroups_) programs.emplace_back(slot, 1);
  // Each slot belongs to one program, so this gives strictly falling slots, newest first, as
  // positionOf expects.
  std::sort(programs.begin(), programs.end(), std::greater<>());
  shown_.clear();
  copyCounts_.clear();
  shown_.reserve(programs.size());
  copyCounts_.reserve(programs.size());
  for (const auto& [slot, rows] : programs) {
    shown_.push_back(slot);
    // Counts stay in step with shown_: the same position means the same program.
    copyCounts_.push_back(rows);
  }
}

// Closes the gaps removed rows left. Living rows move down without changing their order, so a
// higher slot still means a later row.
void ActivityListRows::pack() {
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
    if (!facts_[slot].alive) continue;
    if (kept != slot) {
      rows_[kept] = std::move(rows_[slot]);
      facts_[kept] = facts_[slot];
    }
    ++kept;
  }
  rows_.resize(kept);
  facts_.resize(kept);
  removed_ = 0;
  fileSlots();
  // The programs name rows by slot: they are grouped again under the new slots.
  std::vector<std::uint32_t> grouped;
  for (std::uint32_t slot = 0; slot < rows_.size(); ++slot) {
    // Collected before forgetGroups, which clears these flags.
    if (facts_[slot].grouped) grouped.push_back(slot);
  }
  forgetGroups();
  for (std::uint32_t slot : grouped) group(slot);
  // Its entries carry the old slot numbers, so they are made anew from the rows still in range.
  byCaught_.clear();
  if (cutOff_ != 0) {
    for (std::uint32_t slot = 0; slot < rows_.size(); ++slot) {
      if (facts_[slot].inRange) byCaught_.emplace(rows_[slot]->caught, slot);
    }
  }
}

void ActivityListRows::listShown(const ActivityFilter& filter) {
  // Unique: the newest row of each program stands for all of them.
  if (filter.button == 5) {
    listPrograms();
    return;
  }
  shown_.clear();
  copyCounts_.clear();
  // The test comes before the decrement takes effect, so the unsigned slot runs down to 0
  // inclusive and stops. Removed slots aren't taken and drop out here.
  for (std::size_t slot = rows_.size(); slot-- > 0;) {
    if (facts_[slot].taken) shown_.push_back(static_cast<std::uint32_t>(slot));
  }
}

}  // namespace corvantis
