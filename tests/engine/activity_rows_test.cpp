// The activity row list: what it keeps as rows change (the fingerprint, the rows a time-out may act
// on, the rows that are not frozen) must always equal what a full pass over the rows finds.
#include "engine/activity_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"
#include "support/counted_allocations.h"

namespace corvantis {
namespace {

using test::expectKeptRowFiguresMatch;

constexpr std::uint64_t kMinute = 600000000;
constexpr std::uint64_t kNow = 1000000 * kMinute;

ProcessRow rowOf(std::uint64_t id, bool frozen, std::uint64_t minutesAgo) {
  ProcessRow row;
  row.id = id;
  row.pid = static_cast<std::uint32_t>(4000 + 4 * id);
  row.name = L"p" + std::to_wstring(id) + L".exe";
  row.status = frozen ? ProcessStatus::Analyzing : ProcessStatus::Allowed;
  row.frozen = frozen;
  row.caught = kNow - minutesAgo * kMinute;
  return row;
}

std::vector<std::uint64_t> idsOf(const ActivityRows& rows) {
  std::vector<std::uint64_t> ids;
  for (const ProcessRow& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(ActivityRowsTest, KeptFiguresFollowEveryKindOfChange) {
  ActivityRows rows;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool shown;  // the change alters what the list shows
  };
  const Step steps[] = {
      {"add quiet rows",
       [&] {
         for (std::uint64_t id = 1; id <= 6; ++id) rows.add(rowOf(id, false, 20 - id));
       },
       true},
      {"add a frozen row", [&] { rows.add(rowOf(7, true, 30)); }, true},
      {"status", [&] { rows.edit(2)->status = ProcessStatus::Flagged; }, true},
      {"VirusTotal asked", [&] { rows.edit(2)->virusTotal.kind = VirusTotalResult::pending; }, true},
      {"VirusTotal answer",
       [&] {
         ActivityRows::Edit row = rows.edit(2);
         row->virusTotal.kind = VirusTotalResult::found;
         row->virusTotal.malicious = 2;
         row->virusTotal.engines = 70;
       },
       true},
      {"held for an answer",
       [&] {
         ActivityRows::Edit row = rows.edit(7);
         row->status = ProcessStatus::Suspended;
         row->reason = L"Unknown program";
       },
       true},
      {"freeze", [&] { rows.edit(3)->frozen = true; }, true},
      {"exit",
       [&] {
         ActivityRows::Edit row = rows.edit(3);
         row->frozen = false;
         row->exited = true;
         row->status = ProcessStatus::Exited;
       },
       true},
      {"a field the list does not show", [&] { rows.edit(4)->seenAtMs = 123456; }, false},
      {"an edit that changes nothing", [&] { ActivityRows::Edit row = rows.edit(5); }, false},
      {"each row of a kind",
       [&] {
         rows.changeWhere([](const ProcessRow& row) { return row.status == ProcessStatus::Allowed; },
                          [](ProcessRow& row) { row.allowedBy = L"parent.exe"; });
       },
       true},
      {"an edit outlives the removal of a row before it",
       [&] {
         ActivityRows::Edit row = rows.edit(6);
         rows.removeIf([](const ProcessRow& other) { return other.id == 1; });
         row->reason = L"Trust list";
       },
       true},
      {"an old frozen row let go", [&] { rows.edit(7)->frozen = false; }, true},
      {"auto-clean by age", [&] { EXPECT_TRUE(rows.prune(18, 0, kNow)); }, true},
      {"auto-clean by count", [&] { EXPECT_TRUE(rows.prune(0, 2, kNow)); }, true},
      {"auto-clean with nothing to drop", [&] { EXPECT_FALSE(rows.prune(60, 2, kNow)); }, false},
      {"add out of id order", [&] { rows.add(rowOf(1, true, 1)); }, true},
      {"edit of a row added out of order", [&] { rows.edit(1)->status = ProcessStatus::Suspended; }, true},
      {"clear", [&] { rows.clear(); }, true},
  };
  std::uint64_t before = rows.fingerprint();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expectKeptRowFiguresMatch(rows);
    if (step.shown) {
      EXPECT_NE(rows.fingerprint(), before);
    } else {
      EXPECT_EQ(rows.fingerprint(), before);
    }
    before = rows.fingerprint();
  }
}

TEST(ActivityRowsTest, AgeRuleDropsARowCaughtLongAgoOnceItIsNoLongerFrozen) {
  struct Case {
    const char* name;
    std::function<void(ActivityRows&)> between;  // after a first auto-clean kept the frozen row
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {"still frozen", [](ActivityRows&) {}, {1, 2}},
      {"let go", [](ActivityRows& rows) { rows.edit(1)->frozen = false; }, {2}},
      {"let go among many",
       [](ActivityRows& rows) { rows.changeWhere([](const ProcessRow&) { return true; }, [](ProcessRow& row) { row.frozen = false; }); },
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRows rows;
    rows.add(rowOf(1, true, 90));
    rows.add(rowOf(2, false, 5));
    EXPECT_FALSE(rows.prune(60, 0, kNow));
    c.between(rows);
    rows.prune(60, 0, kNow);
    EXPECT_EQ(idsOf(rows), c.kept);
    expectKeptRowFiguresMatch(rows);
  }
}

TEST(ActivityRowsTest, RowsAreFoundByIdAndTakenOutWhole) {
  ActivityRows rows;
  for (std::uint64_t id : {10, 20, 30}) rows.add(rowOf(id, false, 1));
  struct Case {
    std::uint64_t id;
    bool found;
  };
  for (const Case& c : {Case{10, true}, Case{20, true}, Case{30, true}, Case{15, false}, Case{40, false}}) {
    SCOPED_TRACE(c.id);
    const ProcessRow* row = rows.find(c.id);
    EXPECT_EQ(row != nullptr, c.found);
    if (row != nullptr) EXPECT_EQ(row->id, c.id);
    EXPECT_EQ(static_cast<bool>(rows.edit(c.id)), c.found);
  }
  const std::uint64_t whole = rows.fingerprint();
  std::vector<ProcessRow> taken = rows.take();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(rowsFingerprint(taken), whole);
  EXPECT_TRUE(rows.empty());
  expectKeptRowFiguresMatch(rows);
}

// A reader that keeps a copy of the rows and brings it up to date with the list's changes.
struct RowReader {
  std::vector<ProcessRow> copy;
  std::uint64_t seen = 0;
  RowChanges last;

  void catchUp(const ActivityRows& rows) {
    last = rows.changesSince(seen);
    seen = last.through;
    if (last.whole) {
      copy = last.rows;
      return;
    }
    std::erase_if(copy, [&](const ProcessRow& row) {
      return std::find(last.removed.begin(), last.removed.end(), row.id) != last.removed.end();
    });
    for (const ProcessRow& row : last.rows) {
      auto kept = std::find_if(copy.begin(), copy.end(), [&](const ProcessRow& r) { return r.id == row.id; });
      if (kept != copy.end()) {
        *kept = row;
      } else {
        copy.push_back(row);
      }
    }
  }
};

std::vector<std::uint64_t> idsIn(const std::vector<ProcessRow>& list) {
  std::vector<std::uint64_t> ids;
  for (const ProcessRow& row : list) ids.push_back(row.id);
  return ids;
}

TEST(ActivityRowsTest, ChangesSinceANumberHoldOnlyWhatChanged) {
  ActivityRows rows;
  RowReader reader;
  reader.catchUp(rows);
  EXPECT_TRUE(reader.last.whole) << "a reader that saw nothing gets the whole (empty) list";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::uint64_t> changed;  // ids of the rows the answer carries, in list order
    std::vector<std::uint64_t> removed;
    bool whole;
  };
  const Step steps[] = {
      {"rows added", [&] { for (std::uint64_t id = 1; id <= 4; ++id) rows.add(rowOf(id, false, 10 - id)); },
       {1, 2, 3, 4}, {}, false},
      {"one row changed", [&] { rows.edit(2)->status = ProcessStatus::Flagged; }, {2}, {}, false},
      {"a field the list does not show", [&] { rows.edit(3)->seenAtMs = 5; }, {3}, {}, false},
      {"an older row changed after a new one came", [&] {
         rows.add(rowOf(5, true, 1));
         rows.edit(1)->reason = L"Trust list";
       },
       {1, 5}, {}, false},
      {"a row removed", [&] { rows.removeIf([](const ProcessRow& row) { return row.id == 2; }); }, {}, {2}, false},
      {"a row changed, then removed", [&] {
         rows.edit(3)->status = ProcessStatus::Exited;
         rows.removeIf([](const ProcessRow& row) { return row.id == 3; });
       },
       {}, {3}, false},
      {"auto-clean by count", [&] { EXPECT_TRUE(rows.prune(0, 1, kNow)); }, {}, {1}, false},
      {"nothing", [] {}, {}, {}, false},
      {"cleared, then a row added", [&] {
         rows.clear();
         rows.add(rowOf(6, false, 1));
       },
       {6}, {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    reader.catchUp(rows);
    EXPECT_EQ(idsIn(reader.last.rows), step.changed);
    EXPECT_EQ(reader.last.removed, step.removed);
    EXPECT_EQ(reader.last.whole, step.whole);
    EXPECT_EQ(reader.copy, rows.all());
    EXPECT_EQ(reader.seen, rows.changeNumber());
  }
}

TEST(ActivityRowsTest, AReaderTheListCannotAnswerByChangesGetsEveryRow) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(ActivityRows&)> seen;  // the number the reader sends, after the list's changes
  };
  const Case cases[] = {
      {"none seen", [](ActivityRows&) { return std::uint64_t{0}; }},
      {"a number of a list made later", [](ActivityRows& rows) { return rows.changeNumber() + 1000; }},
      {"a number from before the list was made", [](ActivityRows& rows) {
         return ActivityRows().changeNumber() - 1000000000;
       }},
      {"more rows removed since than the list remembers", [](ActivityRows& rows) {
         const std::uint64_t seen = rows.changeNumber();
         for (std::uint64_t first : {100, 10000}) {
           for (std::uint64_t id = first; id < first + 5000; ++id) rows.add(rowOf(id, false, 1));
           rows.removeIf([](const ProcessRow& row) { return row.id >= 100; });
         }
         return seen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRows rows;
    rows.add(rowOf(1, false, 2));
    rows.add(rowOf(2, false, 1));
    const std::uint64_t seen = c.seen(rows);
    const RowChanges changes = rows.changesSince(seen);
    EXPECT_TRUE(changes.whole);
    EXPECT_EQ(changes.rows, rows.all());
    EXPECT_TRUE(changes.removed.empty());
  }
  // Removals within what the list remembers still come as changes.
  ActivityRows rows;
  rows.add(rowOf(1, false, 2));
  const std::uint64_t seen = rows.changeNumber();
  for (std::uint64_t id = 100; id < 1100; ++id) rows.add(rowOf(id, false, 1));
  rows.removeIf([](const ProcessRow& row) { return row.id >= 100; });
  const RowChanges changes = rows.changesSince(seen);
  EXPECT_FALSE(changes.whole);
  EXPECT_TRUE(changes.rows.empty());
  EXPECT_EQ(changes.removed.size(), 1000u);
}

// An owner's share whose asks are counted, kept and answered with `allow`.
struct AskingShare {
  explicit AskingShare(const RowOwner& owner) {
    share.owner = &owner;
    share.allowRows = [this](std::size_t rows, std::size_t seen) {
      ++asked;
      lastRows = rows;
      lastSeen = seen;
      return allow;
    };
  }
  AskingShare(const AskingShare&) = delete;
  AskingShare& operator=(const AskingShare&) = delete;
  RowShare share;
  int asked = 0;
  std::size_t lastRows = 0;
  std::size_t lastSeen = 0;
  bool allow = true;
};

// A standard user's share of the changes: only the rows of its session and user are copied, only
// the removed rows it owned are named, and every answer that carries rows is asked for through
// allowRows, once, with what it carries; refused, the answer is withheld and leaves the number as
// it was.
TEST(ActivityRowsTest, AnOwnersShareHoldsOnlyItsRowsAndTheRemovalsOfThem) {
  const RowOwner owner{2, L"S-1-5-21-1-1-1-1001"};
  const struct {
    std::uint32_t session;
    const wchar_t* user;
    bool owned;
  } kinds[] = {
      {2, L"S-1-5-21-1-1-1-1001", true},  {2, L"s-1-5-21-1-1-1-1001", true}, {3, L"S-1-5-21-1-1-1-1001", false},
      {2, L"S-1-5-21-1-1-1-1000", false}, {2, L"", false},                    {kUnknownSession, L"S-1-5-21-1-1-1-1001", false},
  };
  ActivityRows rows;
  std::vector<std::uint64_t> owned;
  std::uint64_t id = 0;
  for (const auto& kind : kinds) {
    ProcessRow row = rowOf(++id, false, 1);
    row.session = kind.session;
    row.userSid = kind.user;
    rows.add(row);
    if (kind.owned) owned.push_back(id);
  }
  AskingShare asking(owner);
  RowShare& share = asking.share;
  int& asked = asking.asked;
  bool& allow = asking.allow;
  const RowChanges whole = rows.changesSince(0, share);
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(idsIn(whole.rows), owned);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(asking.lastRows, owned.size());
  EXPECT_EQ(asking.lastSeen, owned.size());

  // Every row changes, then every row leaves: only the owner's are named.
  const std::uint64_t seen = whole.through;
  for (std::uint64_t each = 1; each <= id; ++each) rows.edit(each)->reason = L"changed";
  const RowChanges changed = rows.changesSince(seen, share);
  EXPECT_FALSE(changed.whole);
  EXPECT_EQ(idsIn(changed.rows), owned);
  rows.removeIf([](const ProcessRow&) { return true; });
  const RowChanges removed = rows.changesSince(changed.through, share);
  EXPECT_TRUE(removed.rows.empty());
  EXPECT_EQ(removed.removed, owned);
  EXPECT_EQ(rows.changesSince(changed.through).removed.size(), id) << "a reader of every row is told of every one";
  EXPECT_EQ(asked, 2) << "an answer of removals alone carries no row to count";

  // An empty list costs nothing to give; one row of the owner's does.
  EXPECT_TRUE(rows.changesSince(0, share).whole);
  EXPECT_EQ(asked, 2);
  ProcessRow again = rowOf(++id, false, 1);
  again.session = owner.session;
  again.userSid = owner.userSid;
  rows.add(again);
  allow = false;
  const RowChanges withheld = rows.changesSince(0, share);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(withheld.withheld);
  EXPECT_FALSE(withheld.whole);
  EXPECT_TRUE(withheld.rows.empty());
  EXPECT_EQ(withheld.through, 0u);
}

// An answer is counted by the rows of the owner it carries, out of the rows the owner may see,
// before any is copied, whatever number it was asked with: an old number is answered with every
// row of the owner changed since. Decided by the owner's rows alone: another user's changes,
// however many, do not count.
TEST(ActivityRowsTest, AnAnswerIsCountedByTheOwnersRowsItCarries) {
  const RowOwner owner{1, L"S-1-5-21-1-1-1-1001"};
  const struct {
    const char* name;
    std::size_t owned;    // rows of the owner, first of all
    std::size_t changed;  // of them, changed after the reader's number (the first ones)
  } cases[] = {
      {"a few of a few", 10, 10},
      {"64 of many", 1000, 64},
      {"an eighth", 1000, 125},
      {"more than an eighth", 1000, 126},
      {"every row (an old number)", 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityRows rows;
    const std::uint64_t old = rows.changeNumber();
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < c.owned; ++i) {
      ProcessRow row = rowOf(++id, false, 1);
      row.session = owner.session;
      row.userSid = owner.userSid;
      rows.add(row);
    }
    // Another user's rows of the session, and an old number's worth of their changes.
    for (int i = 0; i < 2000; ++i) {
      ProcessRow row = rowOf(++id, false, 1);
      row.session = owner.session;
      row.userSid = L"S-1-5-21-1-1-1-1002";
      rows.add(row);
    }
    EXPECT_EQ(rows.ownedCount(owner), c.owned);
    const std::uint64_t seen = c.changed == c.owned ? old : rows.changeNumber();
    if (c.changed != c.owned) {
      for (std::uint64_t each = 1; each <= c.changed; ++each) rows.edit(each)->reason = L"changed";
      for (std::uint64_t each = c.owned + 1; each <= id; ++each) rows.edit(each)->reason = L"changed";
    }
    AskingShare asking(owner);
    const RowShare& share = asking.share;
    const RowChanges given = rows.changesSince(seen, share);
    EXPECT_EQ(asking.asked, 1);
    EXPECT_EQ(asking.lastRows, c.changed);
    EXPECT_EQ(asking.lastSeen, c.owned);
    EXPECT_FALSE(given.whole) << "the changes, counted by what they carry";
    EXPECT_EQ(given.rows.size(), c.changed);
    EXPECT_EQ(given.through, rows.changeNumber());
    asking.allow = false;
    const RowChanges refused = rows.changesSince(seen, share);
    EXPECT_TRUE(refused.withheld);
    EXPECT_TRUE(refused.rows.empty());
    EXPECT_EQ(refused.through, seen);
    // A reader of every row is not limited and is never asked about.
    EXPECT_EQ(rows.changesSince(seen).rows.size(), seen == old ? id : c.changed + (id - c.owned));
    expectKeptRowFiguresMatch(rows);
  }
  EXPECT_EQ(ActivityRows().ownedCount(owner), 0u);
}

// A whole answer is counted without reading the change index: refused, it reads none of its
// entries, given, each of the owner's once, to copy the owner's rows; a reader of every row is
// copied the list itself. Changes read what they carry (counted, then copied), not the other rows.
TEST(ActivityRowsTest, AWholeAnswerIsCountedWithoutReadingTheChangeIndex) {
  const RowOwner owner{1, L"S-1-5-21-1-1-1-1001"};
  constexpr std::size_t kOwned = 1000, kOthers = 3000, kChanged = 10;
  ActivityRows rows;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < kOwned + kOthers; ++i) {
    ProcessRow row = rowOf(++id, false, 1);
    row.session = owner.session;
    row.userSid = i < kOwned ? owner.userSid : L"S-1-5-21-1-1-1-1002";
    rows.add(row);
  }
  const std::uint64_t since = rows.changeNumber();
  for (std::uint64_t each = 1; each <= kChanged; ++each) rows.edit(each)->reason = L"changed";
  for (std::uint64_t each = kOwned + 1; each <= id; ++each) rows.edit(each)->reason = L"changed";
  const struct {
    const char* name;
    const RowOwner* owner;
    std::uint64_t since;
    bool allow;
    std::size_t read;    // entries of the index read
    std::size_t copied;  // rows given
  } cases[] = {
      {"a standard user's whole list, refused", &owner, 0, false, 0, 0},
      {"a standard user's whole list, given", &owner, 0, true, kOwned, kOwned},
      {"a limited reader of every row, refused", nullptr, 0, false, 0, 0},
      {"a limited reader of every row, given", nullptr, 0, true, 0, kOwned + kOthers},
      {"a standard user's changes, refused", &owner, since, false, kChanged, 0},
      {"a standard user's changes, given", &owner, since, true, 2 * kChanged, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowShare share;
    share.owner = c.owner;
    std::size_t carried = 0;
    share.allowRows = [&](std::size_t rowsCarried, std::size_t) {
      carried = rowsCarried;
      return c.allow;
    };
    const std::uint64_t before = rows.indexEntriesRead();
    const RowChanges answer = rows.changesSince(c.since, share);
    EXPECT_EQ(rows.indexEntriesRead() - before, c.read);
    EXPECT_EQ(answer.withheld, !c.allow);
    EXPECT_EQ(answer.rows.size(), c.copied);
    EXPECT_EQ(carried, c.since == 0 ? (c.owner ? kOwned : kOwned + kOthers) : kChanged) << "what the limit was told";
  }
}

// A reader in the list's process is lent the rows: an answer costs one reference per row, not a
// copy of its texts, and what the list changes later leaves the lent rows as they were.
TEST(ActivityRowsTest, ALentAnswerCopiesNoRowAndLaterChangesLeaveItsRowsAlone) {
  constexpr std::size_t kRows = 2000, kChanged = 20;
  ActivityRows rows;
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    ProcessRow row = rowOf(id, false, 1);
    row.path = L"C:\\Programs\\Tool" + std::to_wstring(id) + L"\\" + row.name;
    row.parentName = L"explorer.exe";
    row.reason = L"allowed by the user's rule for this program";
    rows.add(row);
  }
  const std::uint64_t since = rows.changeNumber();
  for (std::uint64_t id = 1; id <= kChanged; ++id) rows.edit(id)->reason = L"changed once";
  RowShare lent;
  lent.lend = true;
  const struct {
    const char* name;
    std::uint64_t since;
    std::size_t carried;
  } cases[] = {
      {"the whole list", 0, kRows},
      {"the rows changed", since, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowChanges answer;
    const std::size_t allocated = test::allocatedBy([&] { answer = rows.changesSince(c.since, lent); }).count;
    EXPECT_LT(allocated, c.carried / 2) << "an allocation per row carried or more";
    EXPECT_TRUE(answer.rows.empty());
    ASSERT_EQ(answer.shared.size(), c.carried);
    for (const SharedRow& row : answer.shared) EXPECT_EQ(row.get(), rows.find(row->id)) << "the list's own row";
    EXPECT_EQ(rows.changesSince(c.since).rows.size(), c.carried) << "a reader that did not ask is given copies";
  }

  // A lent row is changed as a copy: the reader's stays as it was, the list and its next answer
  // have the change, and the rows not changed are still the ones lent.
  const RowChanges before = rows.changesSince(0, lent);
  const std::uint64_t seen = rows.changeNumber();
  rows.edit(7)->reason = L"changed again";
  rows.changeWhere([](const ProcessRow& row) { return row.id == 8; }, [](ProcessRow& row) { row.frozen = true; });
  EXPECT_EQ(before.shared[6]->reason, L"changed once");
  EXPECT_FALSE(before.shared[7]->frozen);
  EXPECT_EQ(rows.find(7)->reason, L"changed again");
  EXPECT_TRUE(rows.find(8)->frozen);
  EXPECT_EQ(rows.find(9), before.shared[8].get());
  RowChanges after = rows.changesSince(seen, lent);
  ASSERT_EQ(after.shared.size(), 2u);
  EXPECT_EQ(after.shared[0]->reason, L"changed again");
  EXPECT_TRUE(after.shared[1]->frozen);
  expectKeptRowFiguresMatch(rows);

  // A row no reader holds any more is changed in place, without a copy.
  after = RowChanges();
  rows.changesSince(0, lent);  // lent and let go at once
  const ProcessRow* kept = rows.find(7);
  const std::size_t copies = test::allocatedBy([&] { rows.edit(7)->pid = 1; }).count;
  EXPECT_EQ(rows.find(7), kept);
  EXPECT_LE(copies, 1u) << "the change index's entry alone";

  // Rows taken out or removed leave what a reader holds alone.
  rows.removeIf([](const ProcessRow& row) { return row.id % 2 == 0; });
  const std::vector<ProcessRow> taken = rows.take();
  EXPECT_EQ(taken.size(), kRows / 2);
  EXPECT_EQ(taken.front().name, before.shared.front()->name);
  EXPECT_EQ(before.shared[1]->id, 2u);
  EXPECT_EQ(before.shared.back()->name, rowOf(kRows, false, 1).name);
}

}  // namespace
}  // namespace corvantis
