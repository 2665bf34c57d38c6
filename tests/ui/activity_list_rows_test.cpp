// The Activity list's copy of the engine's rows: the Unique button's programs follow the rows the
// filter takes change by change, and come out as a full grouping of the same rows would give them;
// the counts follow every change as a count of the rows from scratch gives them; a whole list is
// taken in without an allocation per row (counted on the test's thread by this program's operator
// new).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/activity_rows.h"
#include "engine/row_grouping.h"
#include "support/counted_allocations.h"
#include "ui/lists/activity_list_rows.h"

namespace corvantis {
namespace {

ProcessRow row(std::uint64_t id, const std::wstring& sha256, const std::wstring& path) {
  ProcessRow r;
  r.id = id;
  r.name = path.empty() ? L"x.exe" : path.substr(path.find_last_of(L'\\') + 1);
  r.sha256 = sha256;
  r.path = path;
  r.status = ProcessStatus::Allowed;
  return r;
}

// What the Unique button shows when every row the search takes is grouped at once: ids newest
// first, and for each how many rows of its program it stands for.
void expectFullGrouping(const ActivityRows& engineRows, const ActivityListRows& shown, const std::wstring& search) {
  std::vector<ProcessRow> taken;
  for (std::size_t i = engineRows.size(); i-- > 0;) {
    const ProcessRow& r = engineRows[i];
    if (search.empty() || toLower(r.name + L" " + r.path).find(search) != std::wstring::npos) taken.push_back(r);
  }
  const std::vector<std::int32_t> counts = collapseRowsByProgram(taken);
  std::vector<std::uint64_t> ids, shownIds;
  for (const ProcessRow& r : taken) ids.push_back(r.id);
  for (const ProcessRow& r : shown) shownIds.push_back(r.id);
  EXPECT_EQ(shownIds, ids);
  EXPECT_EQ(shown.copyCounts(), counts);
}

TEST(ActivityListRowsTest, UniqueProgramsFollowEachChangeAsAFullGroupingWould) {
  ActivityRows engineRows;
  ActivityListRows shown;
  ActivityFilter filter;
  filter.button = 5;
  std::uint64_t nextId = 1;
  auto add = [&](const std::wstring& sha, const std::wstring& path) { engineRows.add(row(nextId++, sha, path)); };
  auto edit = [&](std::uint64_t id, const std::function<void(ProcessRow&)>& change) {
    ActivityRows::Edit r = engineRows.edit(id);
    change(*r);
  };
  auto drop = [&](std::uint64_t id) { engineRows.removeIf([&](const ProcessRow& r) { return r.id == id; }); };
  // A first set: copies of one hashed program at two paths, unhashed rows of those paths, a path
  // with no hashed row, and rows with neither hash nor path.
  add(L"H1", L"C:\\a.exe");      // 1
  add(L"", L"C:\\A.EXE");        // 2: takes H1 from row 1
  add(L"H1", L"D:\\b.exe");      // 3
  add(L"", L"C:\\tools\\c.exe");  // 4: its path alone
  add(L"", L"");                 // 5
  add(L"", L"");                 // 6
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  expectFullGrouping(engineRows, shown, filter.search);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a newer hashed row of a path lends its own hash", [&] { add(L"H2", L"c:\\a.exe"); }},
      {"the lending row leaves: the older hashed row lends again", [&] { drop(7); }},
      {"the last hashed row of a path leaves: its unhashed rows stand alone", [&] { drop(1); }},
      {"an unhashed row gets its hash", [&] { edit(2, [](ProcessRow& r) { r.sha256 = L"H1"; }); }},
      {"a row moves to another path", [&] { edit(4, [](ProcessRow& r) { r.path = L"D:\\b.exe"; }); }},
      {"a row without anything gets a path", [&] { edit(5, [](ProcessRow& r) { r.path = L"C:\\tools\\c.exe"; }); }},
      {"a copy of a program arrives", [&] { add(L"H1", L"E:\\c.exe"); }},
      {"the newest copy of a program leaves", [&] { drop(nextId - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const std::uint64_t grouped = shown.rowsGrouped();
    shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
    expectFullGrouping(engineRows, shown, filter.search);
    EXPECT_LE(shown.rowsGrouped() - grouped, 1u) << "only the changed row is grouped again";
  }
  // The search takes rows out of the programs.
  filter.search = L"c.exe";
  shown.refilter(filter);
  expectFullGrouping(engineRows, shown, filter.search);
}

TEST(ActivityListRowsTest, UniqueProgramsSurviveTheRemovedRowsBeingPackedAway) {
  ActivityRows engineRows;
  ActivityListRows shown;
  ActivityFilter filter;
  filter.button = 5;
  // Enough rows that pruning most of them packs the copy's slots anew.
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    engineRows.add(row(id, id % 3 == 0 ? L"H" + std::to_wstring(id % 7) : L"", L"C:\\p" + std::to_wstring(id % 11) + L".exe"));
  }
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  expectFullGrouping(engineRows, shown, filter.search);
  engineRows.removeIf([](const ProcessRow& r) { return r.id <= 2500; });
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  expectFullGrouping(engineRows, shown, filter.search);
  // The packed slots go on being grouped change by change.
  engineRows.add(row(3001, L"H1", L"C:\\p1.exe"));
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  expectFullGrouping(engineRows, shown, filter.search);
  EXPECT_EQ(shown.positionOf(3001), 0);
}

// A reader that follows the shown rows (the tree) tells what changed by each row's numbers: only a
// row stored again gets a new stamp, and the order numbers stay, newest first, over a packing.
TEST(ActivityListRowsTest, OrderAndStampNameWhatChanged) {
  ActivityRows engineRows;
  ActivityListRows shown;
  const ActivityFilter filter;
  for (std::uint64_t id = 1; id <= 3000; ++id) engineRows.add(row(id, L"", L"C:\\p" + std::to_wstring(id % 11) + L".exe"));
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  auto numbers = [&] {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> byId;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      byId[shown[i].id] = {shown.orderAt(i), shown.stampAt(i)};
      if (i > 0) EXPECT_LT(shown.orderAt(i), shown.orderAt(i - 1)) << "newest first";
    }
    return byId;
  };
  const auto before = numbers();
  // Most rows pruned (their slots packed away), one edited, one added.
  engineRows.removeIf([](const ProcessRow& r) { return r.id <= 2500; });
  engineRows.edit(2800)->name = L"renamed.exe";
  engineRows.add(row(3001, L"", L"C:\\new.exe"));
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  const auto after = numbers();
  ASSERT_EQ(after.size(), 501u);
  for (const auto& [id, kept] : after) {
    if (id == 3001) {
      EXPECT_GT(kept.first, before.at(3000).first);
      continue;
    }
    EXPECT_EQ(kept.first, before.at(id).first) << id;
    EXPECT_EQ(kept.second != before.at(id).second, id == 2800) << id;
  }
}

// The counts, the Unique count, the order and the look-ups by id follow every change as they come
// out of the rows counted from scratch; the trust list is asked once per hash, however often the
// hash's rows leave and come back.
TEST(ActivityListRowsTest, CountsFollowEachChangeAsACountFromScratchWould) {
  const std::set<std::wstring> trustedHashes{L"T1"};
  std::map<std::wstring, int> asked;
  ActivityFilter filter;
  filter.trustedHash = [&](const std::wstring& sha256) {
    ++asked[sha256];
    return trustedHashes.count(sha256) != 0;
  };
  ActivityRows engineRows;
  ActivityListRows shown;
  auto add = [&](std::uint64_t id, const std::wstring& sha, const std::wstring& path) {
    engineRows.add(row(id, sha, path));
  };
  auto edit = [&](std::uint64_t id, const std::function<void(ProcessRow&)>& change) {
    ActivityRows::Edit r = engineRows.edit(id);
    change(*r);
  };
  auto drop = [&](std::uint64_t id) { engineRows.removeIf([&](const ProcessRow& r) { return r.id == id; }); };
  auto expectCountedFromScratch = [&] {
    ActivityListRows::Counts counts{};
    for (const ProcessRow& r : engineRows) {
      const bool trusted = r.status == ProcessStatus::Trusted || trustedHashes.count(r.sha256) != 0;
      ++counts[0];
      if (r.status == ProcessStatus::Suspended && !r.exited) ++counts[1];
      if (!r.exited) ++counts[2];
      if (!trusted && r.signature.status != SignatureStatus::Signed) ++counts[3];
      if (trusted) ++counts[4];
    }
    EXPECT_EQ(shown.counts(), counts);
    EXPECT_EQ(shown.uniquePrograms(), countDistinctPrograms(engineRows.all()));
    std::vector<std::uint64_t> newestFirst, shownIds;
    for (std::size_t i = engineRows.size(); i-- > 0;) newestFirst.push_back(engineRows[i].id);
    for (const ProcessRow& r : shown) shownIds.push_back(r.id);
    EXPECT_EQ(shownIds, newestFirst);
    for (std::size_t i = 0; i < newestFirst.size(); ++i) {
      const ProcessRow* kept = shown.find(newestFirst[i]);
      ASSERT_NE(kept, nullptr) << newestFirst[i];
      EXPECT_EQ(*kept, *engineRows.find(newestFirst[i]));
      EXPECT_EQ(shown.positionOf(newestFirst[i]), static_cast<int>(i));
    }
    std::map<std::wstring, std::uint32_t> names;
    for (const ProcessRow& r : engineRows) ++names[processNameText(r)];
    const std::map<std::wstring, std::uint32_t> kept(shown.nameTexts().begin(), shown.nameTexts().end());
    EXPECT_EQ(kept, names);
  };
  add(10, L"T1", L"C:\\Tools\\trusted.exe");
  add(20, L"H2", L"C:\\Tools\\other.exe");
  add(30, L"", L"c:\\tools\\OTHER.EXE");          // the same path as row 20's, told apart by case only
  add(40, L"", L"C:\\\u00C9t\u00E9\\\u00C4.exe");  // a path beyond ASCII
  add(50, L"", L"");
  shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
  expectCountedFromScratch();

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another copy of the trusted program", [&] { add(60, L"T1", L"D:\\copy\\trusted.exe"); }},
      {"every row of the trusted hash leaves", [&] { drop(10); drop(60); }},
      {"a row of the trusted hash comes back", [&] { add(70, L"T1", L"C:\\Tools\\trusted.exe"); }},
      {"a row is trusted by its status", [&] { edit(20, [](ProcessRow& r) { r.status = ProcessStatus::Trusted; }); }},
      {"a row is held", [&] { edit(30, [](ProcessRow& r) { r.status = ProcessStatus::Suspended; }); }},
      {"the held row ends", [&] { edit(30, [](ProcessRow& r) { r.exited = true; }); }},
      {"a row is signed", [&] { edit(50, [](ProcessRow& r) { r.signature.status = SignatureStatus::Signed; }); }},
      {"a row is let go by something else", [&] { edit(40, [](ProcessRow& r) { r.allowedBy = L"its parent"; }); }},
      {"a path beyond ASCII in another case", [&] { add(80, L"", L"c:\\\u00E9T\u00C9\\\u00E4.EXE"); }},
      {"a row out of id order", [&] { add(45, L"H4", L"C:\\late.exe"); }},
      {"a row after it", [&] { add(90, L"H4", L"C:\\late.exe"); }},
      {"rows of both ends leave", [&] { drop(20); drop(90); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    shown.apply(engineRows.changesSince(shown.changeNumber()), filter);
    expectCountedFromScratch();
  }
  for (const auto& [hash, times] : asked) EXPECT_EQ(times, 1) << "asked about " << toUtf8(hash);
  EXPECT_EQ(asked.count(L"T1"), 1u);
}

// Taking in a whole list allocates for what the rows share (a program's path, a name text, a hash),
// not for each row: with tens of thousands of rows an allocation per row costs as much as the
// engine's copy of them.
TEST(ActivityListRowsTest, AWholeListIsTakenInWithoutAnAllocationPerRow) {
  constexpr std::size_t kRows = 4000;
  ActivityRows engineRows;
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    ProcessRow r = row(id, id % 2 == 0 ? L"H" + std::to_wstring(id % 10) : L"",
                       L"C:\\Programs\\Tool" + std::to_wstring(id % 40) + L".exe");
    r.parentName = L"explorer.exe";
    r.status = id % 5 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed;
    engineRows.add(r);
  }
  ActivityFilter filter;
  filter.trustedHash = [](const std::wstring& sha256) { return sha256 == L"H2"; };
  for (const int button : {0, 3}) {
    SCOPED_TRACE(button);
    filter.button = button;
    RowChanges whole = engineRows.changesSince(0);  // the engine's copy, made before
    ASSERT_TRUE(whole.whole);
    ActivityListRows shown;
    const std::size_t allocated = test::allocatedBy([&] { shown.apply(std::move(whole), filter); }).count;
    EXPECT_EQ(shown.counts()[0], kRows);
    EXPECT_EQ(shown.uniquePrograms(), countDistinctPrograms(engineRows.all()));
    EXPECT_LT(allocated, kRows / 10) << "allocations for " << kRows << " rows";
  }
}

}  // namespace
}  // namespace corvantis
