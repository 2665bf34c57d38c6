// The engine's activity rows: the list itself, read freely, changed only through `edit`, `add`,
// `removeIf` and `clear`, so that every change of a row is seen. A reader in the same process may be
// lent the rows themselves (RowShare::lend): a lent row is never changed, an edit changes a copy.
// From what it sees the list keeps, without visiting the other rows:
// - the fingerprint of what the rows show (the sum of one hash per row, with the count), which
//   the once-a-second tick compares to tell whether anything shown changed;
// - the ids of the rows a time-out can act on (frozen and running but not held for an answer, or
//   flagged while VirusTotal is asked), so the tick looks at those only;
// - how many rows are not frozen, and the earliest time a row that is not frozen was caught, so
//   the auto-clean works through the list only when it will drop something;
// - a change number for every row added or changed and every row removed, so `changesSince`
//   answers a reader with what changed after the number it saw, without visiting the other rows.
// The owner guards it with its own lock; the list takes none.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/indexed_iterator.h"
#include "engine/process_row.h"
#include "engine/row_changes.h"

namespace corvantis {

// The hash of what one row shows in the activity list (its id included).
std::uint64_t rowShownHash(const ProcessRow& row);

// The fingerprint of a whole list, computed from scratch; ActivityRows keeps the same value as
// rows change.
std::uint64_t rowsFingerprint(const std::vector<ProcessRow>& rows);

// Whether the tick's time-outs may act on the row: frozen, running and not held for an answer, or
// flagged while its VirusTotal answer is pending.
bool rowMayTimeOut(const ProcessRow& row);

// Who reads the changes: a standard user's window is given only the rows its owner owns and the
// ids of removed rows it owned; `allowRows` (when set) is asked, once, before any row is copied,
// with how many rows the answer would carry and how many the reader may see; when it says no the
// answer is withheld. An old change number is answered with every row changed since, so what an
// answer costs is what it carries, whatever number it was asked with.
// `lend`: the reader is in the list's process and takes the list's own rows (RowChanges::shared), one
// reference each instead of a copy of every text; a change the list makes later leaves them as they
// were.
struct RowShare {
  const RowOwner* owner = nullptr;  // null: every row
  std::function<bool(std::size_t rows, std::size_t seen)> allowRows;
  bool lend = false;
};

class ActivityRows {
 public:
  // Changing access to one row. When the edit ends the list reads the row again; the row must not
  // be kept by reference beyond it. Empty when no row had the id.
  class Edit {
   public:
    Edit() = default;
    Edit(Edit&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), index_(other.index_), id_(other.id_) {}
    Edit& operator=(Edit&& other) noexcept {
      if (this != &other) {
        finish();
        list_ = std::exchange(other.list_, nullptr);
        index_ = other.index_;
        id_ = other.id_;
      }
      return *this;
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    ~Edit() { finish(); }

    explicit operator bool() const { return list_ != nullptr; }
    ProcessRow* operator->() const { return &list_->rowAt(index_, id_); }
    // Only of a named edit: a reference taken off a temporary would outlive the edit.
    ProcessRow& operator*() const& { return list_->rowAt(index_, id_); }
    ProcessRow& operator*() const&& = delete;
    std::uint64_t id() const { return id_; }

   private:
    friend class ActivityRows;
    Edit(ActivityRows& list, std::size_t index, std::uint64_t id) : list_(&list), index_(index), id_(id) {}
    void finish() {
      if (list_ != nullptr) std::exchange(list_, nullptr)->reread(index_, id_);
    }
    ActivityRows* list_ = nullptr;
    mutable std::size_t index_ = 0;  // where the row stood; found again by id when it moved
    std::uint64_t id_ = 0;
  };

  using const_iterator = IndexedIterator<ActivityRows, ProcessRow>;

  ActivityRows();
  explicit ActivityRows(std::vector<ProcessRow> rows);
  ActivityRows(const ActivityRows&) = delete;
  ActivityRows& operator=(const ActivityRows&) = delete;

  // Reading.
  // A copy of every row.
  std::vector<ProcessRow> all() const { return std::vector<ProcessRow>(begin(), end()); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const ProcessRow& operator[](std::size_t index) const { return *rows_[index]; }
  const ProcessRow& back() const { return *rows_.back(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, rows_.size()); }
  // The row with the id, or null: a binary search while the ids rise, else a scan.
  const ProcessRow* find(std::uint64_t id) const;

  // What the list keeps as rows change.
  std::uint64_t fingerprint() const;
  // Ids of the rows a time-out may act on, rising.
  const std::set<std::uint64_t>& mayTimeOut() const { return timed_; }
  std::size_t unfrozenCount() const { return unfrozen_; }
  // The number of the latest change. Numbers start from the clock, so a number one list gave
  // means nothing to another list made later.
  std::uint64_t changeNumber() const { return changeNumber_; }
  // The rows added or changed and the ids of rows removed after change number `since`; the whole
  // list when the list cannot tell (0, a number from another list, changes forgotten, a clear).
  // Only the reader's share is copied (RowShare), found through the owner's own change numbers
  // without visiting other rows; whether it is large is known before anything is copied.
  RowChanges changesSince(std::uint64_t since, const RowShare& share = {}) const;
  // How many rows the owner may see (rowOwnedBy).
  std::size_t ownedCount(const RowOwner& owner) const;
  // Entries of the change indexes the answers read so far (what answers cost under the owner's lock).
  std::uint64_t indexEntriesRead() const { return indexEntriesRead_.load(std::memory_order_relaxed); }

  // Changing.
  void add(ProcessRow row);
  Edit edit(std::uint64_t id);
  Edit editAt(std::size_t index) { return Edit(*this, index, rows_[index]->id); }
  // Changes each row `want` answers true for (asked once per row, front to back); `change` must
  // not add or remove rows.
  template <typename Want, typename Change>
  void changeWhere(Want want, Change change) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!want(static_cast<const ProcessRow&>(*rows_[i]))) continue;
      Edit row = editAt(i);
      change(*row);
    }
  }
  // Drops the rows `drop` answers true for, asked once per row front to back; the others keep
  // their order. Returns how many went.
  template <typename Drop>
  std::size_t removeIf(Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (drop(static_cast<const ProcessRow&>(*rows_[i]))) {
        forget(i);
        noteRemoved(i);
        continue;
      }
      if (kept != i) {
        rows_[kept] = std::move(rows_[i]);
        shown_[kept] = shown_[i];
      }
      ++kept;
    }
    const std::size_t removed = rows_.size() - kept;
    rows_.resize(kept);
    shown_.resize(kept);
    return removed;
  }
  void clear();
  // The auto-clean: drops the rows caught more than `minutes` ago and, beyond `limit` rows that
  // are not frozen, the oldest ones; frozen rows are never dropped; 0 switches a rule off. Works
  // through the list only when a rule will drop something. True when rows went.
  bool prune(std::int32_t minutes, std::int32_t limit, std::uint64_t now);
  // The rows, taken out (the list is left empty).
  std::vector<ProcessRow> take();

 private:
  // What the list last read of a row.
  struct Shown {
    std::uint64_t hash = 0;
    std::uint64_t changed = 0;  // change number of the row's last change
    bool frozen = false;
    // The owner its change number is filed under (byOwner_): user 0 when it has none.
    std::uint32_t session = kUnknownSession;
    std::uint32_t user = 0;  // index in users_
  };
  // Change number -> id of the row it last changed, one entry per row.
  using ChangeIndex = std::map<std::uint64_t, std::uint64_t>;
  using OwnerKey = std::pair<std::uint32_t, std::uint32_t>;  // session, index in users_
  // The row to change: a row lent to a reader is copied first, so the reader's stays as it was.
  ProcessRow& rowAt(std::size_t& index, std::uint64_t id);
  std::size_t indexOf(std::uint64_t id) const;  // size() when none
  // Reads the row again after an edit (it may have moved or gone meanwhile).
  void reread(std::size_t index, std::uint64_t id);
  // Counts a row that joins or leaves.
  void count(std::size_t index);
  void forget(std::size_t index);
  // Gives the row the next change number.
  void stamp(std::size_t index);
  // Files the row's change number under its owner, or takes it out.
  void fileOwned(Shown& shown, const ProcessRow& row);
  void unfileOwned(Shown& shown);
  // The owner's change numbers; null when it owns no row.
  const ChangeIndex* ownedChanges(const RowOwner& owner) const;
  // Remembers that the row left (before it goes).
  void noteRemoved(std::size_t index);
  // Forgets every change before now: a reader that saw less gets the whole list.
  void forgetChanges();

  // In the order they were made; a row whose count is more than one is lent and is not changed.
  std::vector<std::shared_ptr<ProcessRow>> rows_;
  std::vector<Shown> shown_;  // beside rows_
  bool inIdOrder_ = true;     // false once a row came in out of id order
  std::uint64_t hashSum_ = 0;
  std::set<std::uint64_t> timed_;
  std::size_t unfrozen_ = 0;
  // No row that is not frozen was caught before this (a lower bound, exact after a prune).
  std::uint64_t earliestUnfrozen_ = UINT64_MAX;
  std::uint64_t changeNumber_ = 0;
  // A reader that saw less than this gets the whole list.
  std::uint64_t wholeBelow_ = 0;
  ChangeIndex byChange_;
  // The same for the rows each owner may see (a row with no session or no user is nobody's).
  std::map<OwnerKey, ChangeIndex> byOwner_;
  // Rows removed, oldest first; bounded, the oldest forgotten first.
  struct Removal {
    std::uint64_t number = 0;  // its change number
    std::uint64_t id = 0;
    std::uint32_t session = kUnknownSession;
    std::uint32_t user = 0;  // index in users_
  };
  std::deque<Removal> removals_;
  // The users of rows, each once (a machine has few): users_[0] is the unknown one.
  std::vector<std::wstring> users_{std::wstring()};
  mutable std::atomic<std::uint64_t> indexEntriesRead_{0};
  std::uint32_t userIndex(const std::wstring& userSid) const;  // users_.size() when not there
};

std::uint64_t rowsFingerprint(const ActivityRows& rows);

}  // namespace corvantis
