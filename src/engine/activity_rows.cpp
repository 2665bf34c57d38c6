#include "engine/activity_rows.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/text.h"

namespace corvantis {

namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFileTimeMinute = 600000000;  // one minute in 100-nanosecond units

void mix(std::uint64_t& hash, std::uint64_t value) {
  hash ^= value;
  hash *= kFnvPrime;
}

std::uint64_t textHash(const std::wstring& text) {
  std::uint64_t hash = kFnvOffset;
  for (wchar_t c : text) {
    const auto unit = static_cast<std::uint16_t>(c);
    mix(hash, unit & 0xFF);
    mix(hash, unit >> 8);
  }
  return hash;
}

std::uint64_t scaled(double ms) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(ms * 100)); }

// The per-row hashes are summed, so each must spread over all 64 bits.
std::uint64_t finalMix(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ULL;
  hash ^= hash >> 33;
  return hash;
}

// Removals remembered beyond the rows kept: a reader further behind gets the whole list.
constexpr std::size_t kRemovalsKept = 4096;

// Where a list's change numbers start: microseconds of the clock, far above any number an earlier
// list reached unless it changed more than a million times a second.
std::uint64_t firstChangeNumber() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::uint64_t combine(std::size_t count, std::uint64_t hashSum) {
  std::uint64_t hash = kFnvOffset;
  mix(hash, count);
  mix(hash, hashSum);
  return hash;
}

// Whether the list alone holds the row, so it may change it in place. Only the owner's lock lends
// rows, so a count of one stays one while the lock is held; the fence orders a reader's last reads
// of the row, before it let the row go, ahead of the change.
bool heldAlone(const std::shared_ptr<ProcessRow>& row) {
  if (row.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

template <typename Rows>
std::uint64_t fingerprintOf(const Rows& rows) {
  std::uint64_t sum = 0;
  for (const ProcessRow& row : rows) sum += rowShownHash(row);
  return combine(rows.size(), sum);
}

}  // namespace

std::uint64_t rowShownHash(const ProcessRow& row) {
  std::uint64_t hash = kFnvOffset;
  mix(hash, row.id);
  mix(hash, static_cast<std::uint64_t>(row.status) | (static_cast<std::uint64_t>(row.virusTotal.kind) << 8) |
                (static_cast<std::uint64_t>(row.signature.status) << 16) |
                (static_cast<std::uint64_t>(row.frozen) << 24) | (static_cast<std::uint64_t>(row.exited) << 25) |
                (static_cast<std::uint64_t>(row.keptByUser) << 26));
  mix(hash, static_cast<std::uint32_t>(row.virusTotal.malicious));
  mix(hash, static_cast<std::uint32_t>(row.virusTotal.engines));
  mix(hash, row.size);
  mix(hash, textHash(row.reason));
  mix(hash, textHash(row.allowedBy));
  for (const std::wstring* text : {&row.name, &row.path, &row.parentName, &row.parentPath, &row.md5,
                                   &row.signature.signer, &row.droppedBy, &row.sha256}) {
    mix(hash, text->size());
  }
  mix(hash, scaled(row.freezeMs));
  mix(hash, scaled(row.detectionMs));
  return finalMix(hash);
}

std::uint64_t rowsFingerprint(const std::vector<ProcessRow>& rows) { return fingerprintOf(rows); }

std::uint64_t rowsFingerprint(const ActivityRows& rows) { return fingerprintOf(rows); }

bool rowMayTimeOut(const ProcessRow& row) {
  if (row.frozen && !row.exited && row.status != ProcessStatus::Suspended) return true;
  return row.status == ProcessStatus::Flagged && row.virusTotal.kind == VirusTotalResult::pending;
}

ActivityRows::ActivityRows() : changeNumber_(firstChangeNumber()), wholeBelow_(changeNumber_) {}

ActivityRows::ActivityRows(std::vector<ProcessRow> rows) : ActivityRows() {
  rows_.reserve(rows.size());
  for (ProcessRow& row : rows) add(std::move(row));
}

const ProcessRow* ActivityRows::find(std::uint64_t id) const {
  const std::size_t index = indexOf(id);
  return index == rows_.size() ? nullptr : rows_[index].get();
}

std::size_t ActivityRows::indexOf(std::uint64_t id) const {
  // Rows are made with rising ids and removed in order, so a binary search finds one; a list a
  // test filled out of that order is searched in full.
  auto it = inIdOrder_ ? std::lower_bound(begin(), end(), id,
                                          [](const ProcessRow& row, std::uint64_t wanted) { return row.id < wanted; })
                       : std::find_if(begin(), end(), [id](const ProcessRow& row) { return row.id == id; });
  if (it == end() || it->id != id) return rows_.size();
  return static_cast<std::size_t>(it - begin());
}

std::uint64_t ActivityRows::fingerprint() const { return combine(rows_.size(), hashSum_); }

void ActivityRows::add(ProcessRow row) {
  if (!rows_.empty() && row.id <= rows_.back()->id) inIdOrder_ = false;
  rows_.push_back(std::make_shared<ProcessRow>(std::move(row)));
  shown_.emplace_back();
  count(rows_.size() - 1);
  stamp(rows_.size() - 1);
}

ActivityRows::Edit ActivityRows::edit(std::uint64_t id) {
  const std::size_t index = indexOf(id);
  if (index == rows_.size()) return Edit();
  return Edit(*this, index, id);
}

ProcessRow& ActivityRows::rowAt(std::size_t& index, std::uint64_t id) {
  if (index >= rows_.size() || rows_[index]->id != id) index = indexOf(id);
  std::shared_ptr<ProcessRow>& row = rows_[index];
  if (!heldAlone(row)) row = std::make_shared<ProcessRow>(*row);
  return *row;
}

void ActivityRows::reread(std::size_t index, std::uint64_t id) {
  if (index >= rows_.size() || rows_[index]->id != id) index = indexOf(id);
  if (index == rows_.size()) return;  // removed meanwhile
  forget(index);
  count(index);
  stamp(index);
}

void ActivityRows::stamp(std::size_t index) {
  Shown& shown = shown_[index];
  if (shown.changed != 0) {
    byChange_.erase(shown.changed);
    unfileOwned(shown);
  }
  shown.changed = ++changeNumber_;
  byChange_.emplace(shown.changed, rows_[index]->id);
  fileOwned(shown, *rows_[index]);
}

void ActivityRows::fileOwned(Shown& shown, const ProcessRow& row) {
  const std::uint32_t had = std::exchange(shown.user, 0);
  if (row.session == kUnknownSession || row.userSid.empty()) return;
  // A row keeps the user it was captured with: the index it had is tried before a search.
  std::uint32_t user = had != 0 && users_[had] == row.userSid ? had : userIndex(row.userSid);
  if (user == users_.size()) users_.push_back(row.userSid);
  shown.session = row.session;
  shown.user = user;
  byOwner_[OwnerKey{shown.session, shown.user}].emplace(shown.changed, row.id);
}

void ActivityRows::unfileOwned(Shown& shown) {
  if (shown.user == 0) return;
  auto owned = byOwner_.find(OwnerKey{shown.session, shown.user});
  if (owned != byOwner_.end()) owned->second.erase(shown.changed);
}

std::uint32_t ActivityRows::userIndex(const std::wstring& userSid) const {
  if (userSid.empty()) return 0;
  for (std::size_t i = 1; i < users_.size(); ++i) {
    if (equalsNoCase(users_[i], userSid)) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(users_.size());
}

const ActivityRows::ChangeIndex* ActivityRows::ownedChanges(const RowOwner& owner) const {
  if (owner.session == kUnknownSession) return nullptr;
  const std::uint32_t user = userIndex(owner.userSid);
  if (user == 0 || user == users_.size()) return nullptr;
  auto owned = byOwner_.find(OwnerKey{owner.session, user});
  return owned == byOwner_.end() ? nullptr : &owned->second;
}

std::size_t ActivityRows::ownedCount(const RowOwner& owner) const {
  const ChangeIndex* owned = ownedChanges(owner);
  return owned == nullptr ? 0 : owned->size();
}

void ActivityRows::noteRemoved(std::size_t index) {
  const ProcessRow& row = *rows_[index];
  Shown& shown = shown_[index];
  byChange_.erase(shown.changed);
  unfileOwned(shown);
  // Named later only to the owner it was filed under.
  removals_.push_back({++changeNumber_, row.id, shown.user == 0 ? kUnknownSession : shown.session, shown.user});
  if (removals_.size() > std::max(kRemovalsKept, rows_.size())) {
    wholeBelow_ = removals_.front().number;
    removals_.pop_front();
  }
}

void ActivityRows::forgetChanges() {
  byChange_.clear();
  byOwner_.clear();
  removals_.clear();
  wholeBelow_ = ++changeNumber_;
}

RowChanges ActivityRows::changesSince(std::uint64_t since, const RowShare& share) const {
  RowChanges answer;
  answer.through = changeNumber_;
  if (since == changeNumber_) return answer;
  const RowOwner* owner = share.owner;
  // The change numbers of the rows the reader may see: every row's, or the owner's alone.
  const ChangeIndex* seen = owner == nullptr ? &byChange_ : ownedChanges(*owner);
  const bool whole = since < wholeBelow_ || since > changeNumber_;
  auto first = seen == nullptr ? ChangeIndex::const_iterator() : whole ? seen->begin() : seen->upper_bound(since);
  // What the answer carries is counted before a row is copied; a whole answer carries every row the
  // reader may see, counted without reading the index.
  if (share.allowRows) {
    const std::size_t seenRows = seen == nullptr ? 0 : seen->size();
    std::size_t carried = whole ? seenRows : 0;
    if (!whole && seen != nullptr) {
      for (auto it = first; it != seen->end(); ++it) ++carried;
      indexEntriesRead_.fetch_add(carried, std::memory_order_relaxed);
    }
    if (carried != 0 && !share.allowRows(carried, seenRows)) {
      answer.withheld = true;
      answer.through = since;
      return answer;
    }
  }
  answer.whole = whole;
  // A lent row is the list's own (a copy when the row changes later); a copied one is the reader's.
  const auto carry = [&](std::size_t index) {
    if (share.lend) {
      answer.shared.push_back(rows_[index]);
    } else {
      answer.rows.push_back(*rows_[index]);
    }
  };
  if (whole && owner == nullptr) {
    if (share.lend) {
      answer.shared.assign(rows_.begin(), rows_.end());
    } else {
      answer.rows = all();
    }
    return answer;
  }
  std::vector<std::size_t> changed;
  if (seen != nullptr) {
    changed.reserve(whole ? seen->size() : 0);
    std::size_t read = 0;
    for (auto it = first; it != seen->end(); ++it, ++read) {
      const std::size_t index = indexOf(it->second);
      if (index != rows_.size()) changed.push_back(index);
    }
    indexEntriesRead_.fetch_add(read, std::memory_order_relaxed);
  }
  std::sort(changed.begin(), changed.end());
  if (share.lend) {
    answer.shared.reserve(changed.size());
  } else {
    answer.rows.reserve(changed.size());
  }
  for (std::size_t index : changed) carry(index);
  if (whole) return answer;
  auto removal = std::upper_bound(removals_.begin(), removals_.end(), since,
                                  [](std::uint64_t number, const Removal& removal) { return number < removal.number; });
  // A removed row is named to an owner only when it was the owner's (so was given to its window).
  const std::uint32_t ownerUser = owner == nullptr ? 0 : userIndex(owner->userSid);
  for (auto it = removal; it != removals_.end(); ++it) {
    if (owner != nullptr && (it->user == 0 || it->user != ownerUser || it->session == kUnknownSession ||
                             it->session != owner->session)) {
      continue;
    }
    answer.removed.push_back(it->id);
  }
  return answer;
}

void ActivityRows::count(std::size_t index) {
  const ProcessRow& row = *rows_[index];
  Shown& shown = shown_[index];
  shown.hash = rowShownHash(row);
  shown.frozen = row.frozen;
  hashSum_ += shown.hash;
  if (!row.frozen) {
    ++unfrozen_;
    earliestUnfrozen_ = std::min(earliestUnfrozen_, row.caught);
  }
  if (rowMayTimeOut(row)) {
    timed_.insert(row.id);
  } else {
    timed_.erase(row.id);
  }
}

void ActivityRows::forget(std::size_t index) {
  const Shown& shown = shown_[index];
  hashSum_ -= shown.hash;
  if (!shown.frozen) --unfrozen_;
  timed_.erase(rows_[index]->id);
}

void ActivityRows::clear() {
  forgetChanges();
  rows_.clear();
  shown_.clear();
  inIdOrder_ = true;
  hashSum_ = 0;
  timed_.clear();
  unfrozen_ = 0;
  earliestUnfrozen_ = UINT64_MAX;
}

bool ActivityRows::prune(std::int32_t minutes, std::int32_t limit, std::uint64_t now) {
  std::size_t removed = 0;
  if (minutes > 0) {
    const std::uint64_t span = static_cast<std::uint64_t>(minutes) * kFileTimeMinute;
    if (now > span && earliestUnfrozen_ < now - span) {
      const std::uint64_t oldestKept = now - span;
      std::uint64_t earliest = UINT64_MAX;
      removed += removeIf([&](const ProcessRow& row) {
        if (row.frozen) return false;
        if (row.caught < oldestKept) return true;
        earliest = std::min(earliest, row.caught);
        return false;
      });
      earliestUnfrozen_ = earliest;
    }
  }
  if (limit > 0 && unfrozen_ > static_cast<std::size_t>(limit)) {
    std::size_t surplus = unfrozen_ - static_cast<std::size_t>(limit);
    removed += removeIf([&](const ProcessRow& row) {
      if (row.frozen || surplus == 0) return false;
      --surplus;
      return true;
    });
  }
  return removed != 0;
}

std::vector<ProcessRow> ActivityRows::take() {
  std::vector<ProcessRow> taken;
  taken.reserve(rows_.size());
  // A row lent to a reader is copied; the others are moved out.
  for (std::shared_ptr<ProcessRow>& row : rows_) {
    if (heldAlone(row)) {
      taken.push_back(std::move(*row));
    } else {
      taken.push_back(*row);
    }
  }
  clear();
  return taken;
}

}  // namespace corvantis
