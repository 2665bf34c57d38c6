// The list pages' rows as a person sees them: the Activity filters, search, Unique view, time range
// and selection kept across refreshes; the Rules rows with their file states read off the UI thread;
// the Autoruns rows from the fake engine with counts, filters, order and selection by identity.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/shell.h"
#include "core/text.h"
#include "support/view_harness.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Drives one real window, fed by a fake engine, and checks what its lists, captions, menus and
// dialogs show. A test edits the engine's rows, raises rev so that the window sees a change, then
// calls refreshPage or showPage and reads the result back through cell texts, captions and
// selected ids. Menus and dialogs are answered by functions set on impl().chooser, so nothing
// waits for a user. The window, its settings and its rule store outlive a single test, so a test
// must reset what it changed unless SetUp does. The tick count below is the window's clock and
// moves only when a test adds to it.
std::uint64_t gTick = 5'000'000;

// Keeps one harness for a whole suite in a static pointer, because gtest builds a new fixture
// object per test. AutorunMenus inherits the same pointer and the same suite set-up; gtest
// finishes one suite before it starts the next, so the pointer is null again by then.
class ViewLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness = new test::ViewHarness(); }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  // Brings the shared window back to a known start: no rows, no search, the All button, the widest
  // time range. It ends on the overview page, so a test that then shows the Activity page makes a
  // real page switch and loads its own rows.
  void SetUp() override {
    impl().tickClock = [] { return gTick; };
    // A menu function left by an earlier test captures that test's locals by reference, so it must
    // be gone before any menu opens again.
    impl().chooser.menu = {};
    engine().rows.clear();
    engine().autoruns.clear();
    // Clearing the vectors is not enough by itself: rev is what tells the window that the engine's
    // rows are different.
    ++engine().rev;
    impl().activitySearch.clear();
    // The range is an index, one less than its menu id: 8 is the item with id 9, All time. A
    // narrower range would hide rows that a test dates in the past.
    impl().activityTimeRange = 8;
    impl().selectInGroup(301, 0);
    impl().showPage(page::overview);
  }
  static test::FakeEngine& engine() { return harness->engine; }
  static View::Impl& impl() { return harness->impl(); }
  static std::wstring caption(int id) { return windowText(impl().controlWindow(id)); }
  static std::vector<std::uint64_t> selectedIds() { return impl().selectedRowIds(310); }
  // The ids in list order, top row first, so a comparison checks the order as well as the content.
  static std::vector<std::uint64_t> shownIds() {
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& r : impl().processRowsShown) ids.push_back(r.id);
    return ids;
  }
  static test::ViewHarness* harness;
};
test::ViewHarness* ViewLists::harness = nullptr;

// Builds a process row caught now, so that it lies inside a time range ending at the present. The
// hash stays empty unless given; a test that wants the Unique view to fold two rows gives both the
// same one.
ProcessRow row(std::uint64_t id, const std::wstring& name, ProcessStatus status, const std::wstring& sha = L"") {
  ProcessRow r = test::FakeEngine::processRow(id, name, status);
  r.sha256 = sha;
  r.caught = nowFileTime();
  return r;
}

TEST_F(ViewLists, ActivityFiltersCountBeforeSearchAndShowNewestFirst) {
  ProcessRow exited = row(3, L"gone.exe", ProcessStatus::Exited);
  exited.exited = true;
  engine().rows = {row(1, L"held.exe", ProcessStatus::Suspended), row(2, L"ok.exe", ProcessStatus::Trusted), exited,
                   row(4, L"copy.exe", ProcessStatus::Allowed, std::wstring(64, L'a')),
                   row(5, L"copy.exe", ProcessStatus::Allowed, std::wstring(64, L'a'))};
  ++engine().rev;
  impl().showPage(page::activity);
  struct Case {
    int filter;
    std::vector<std::uint64_t> ids;
  };
  // Ids expected per button, newest first. Held leaves only row 1; Running drops the exited row 3;
  // Flagged drops just the trusted row 2, so allowed rows count there too; Unique folds row 4 into
  // row 5, which has the same hash, while rows 1 to 3 have no hash and stay apart.
  const Case cases[] = {{0, {5, 4, 3, 2, 1}}, {1, {1}}, {2, {5, 4, 2, 1}}, {3, {5, 4, 3, 1}}, {4, {2}}, {5, {5, 3, 2, 1}}};
  for (const Case& c : cases) {
    impl().selectInGroup(301, c.filter);
    // Choosing a button does not change the engine's rev, so the rebuild has to be forced with
    // true.
    impl().refreshPage(true);
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& r : impl().processRowsShown) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << "filter " << c.filter;
  }
  EXPECT_EQ(caption(302), L"All  5");
  EXPECT_EQ(caption(303), L"Held  1");
  EXPECT_EQ(caption(304), L"Running  4");
  EXPECT_EQ(caption(305), L"Flagged  4");
  EXPECT_EQ(caption(306), L"Trusted  1");
  EXPECT_EQ(caption(307), L"Unique  4");
  // Unique: the newest copy stands for both.
  EXPECT_EQ(impl().cellText(310, 0, 4), std::to_wstring(1005) + L" (+1)");
  // The search changes the rows, not the counts.
  impl().selectInGroup(301, 0);
  // None of the file names contains this word. Row 1 is found by its status, which shows that the
  // search looks at more than the name.
  impl().activitySearch = L"suspended";
  impl().refreshPage(true);
  ASSERT_EQ(impl().processRowsShown.size(), 1u);
  EXPECT_EQ(impl().processRowsShown[0].id, 1u);
  EXPECT_EQ(caption(302), L"All  5");
  const test::Screenshot shot = harness->screenshot(L"activity-filtered");
  // More than one percent of the list card must differ from its background colour, so an empty
  // card fails even though the row data is right.
  EXPECT_GT(shot.shareNotColour(impl().activityListCard, impl().palette[pal::surface]), 0.01);
}

TEST_F(ViewLists, SelectionFollowsRowsAcrossRebuildsAndPageSwitches) {
  for (std::uint64_t i = 1; i <= 6; ++i) engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe", ProcessStatus::Allowed));
  ++engine().rev;
  impl().showPage(page::activity);
  HWND list = impl().controlWindow(310);
  // Newest first: index 1 is row 5, index 3 is row 3.
  ListView_SetItemState(list, 1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  // Only the selected bit is in the mask, so the focus stays on row 5. The two states are then
  // followed separately through the rebuild.
  ListView_SetItemState(list, 3, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(selectedIds(), (std::vector<std::uint64_t>{5, 3}));
  // New rows arrive while another page is shown.
  impl().showPage(page::rules);
  // With rows 7 and 8 on top the order becomes 8, 7, 6, 5, 4, 3, so row 5 moves from index 1 to 3
  // and row 3 from index 3 to 5. A selection kept by index would land on rows 7 and 5.
  engine().rows.push_back(row(7, L"p7.exe", ProcessStatus::Allowed));
  engine().rows.push_back(row(8, L"p8.exe", ProcessStatus::Allowed));
  ++engine().rev;
  impl().refreshPage(false);
  impl().showPage(page::activity);
  EXPECT_EQ(selectedIds(), (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_FOCUSED), 3) << "row 5 moved from index 1 to 3";
  // A row that is gone drops out of the selection.
  std::erase_if(engine().rows, [](const ProcessRow& r) { return r.id == 3; });
  ++engine().rev;
  impl().refreshPage(false);
  EXPECT_EQ(selectedIds(), (std::vector<std::uint64_t>{5}));
}

TEST_F(ViewLists, TimeRangeMenuRelabelsAndAgesRowsOut) {
  ProcessRow old = row(1, L"old.exe", ProcessStatus::Allowed);
  // File times count in units of 100 nanoseconds, so two hours are 2 x 3600 x 10,000,000 units.
  // That puts the row outside the one-hour range picked below but inside All time.
  old.caught = nowFileTime() - 2ull * 3600 * 10000000;
  engine().rows = {old, row(2, L"new.exe", ProcessStatus::Allowed)};
  ++engine().rev;
  impl().showPage(page::activity);
  EXPECT_EQ(impl().processRowsShown.size(), 2u);
  std::vector<std::wstring> labels;
  // Takes the place of the popup: it sees the finished menu, and the id it returns counts as the
  // chosen item. Item ids start at 1, so id 3 is the label at index 2.
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
      labels.push_back(text);
    }
    EXPECT_TRUE(GetMenuState(menu, 9, MF_BYCOMMAND) & MF_CHECKED) << "All time is checked";
    return 3;  // "1 hour"
  };
  impl().timeRangeMenu();
  ASSERT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels[2], L"1 hour");
  EXPECT_EQ(caption(308), L"1 hour  \u25BE");
  ASSERT_EQ(impl().processRowsShown.size(), 1u);
  EXPECT_EQ(impl().processRowsShown[0].id, 2u);
  // Without an engine change the rows are rebuilt once a minute has passed.
  const int reads = engine().processRowsCalls;
  // A row can age out of a relative time range while the engine reports no change, hence the timed
  // rebuild. The last one ran at the menu choice: 30,000 ms later nothing is read, and at exactly
  // 60,000 ms the rows are read once more.
  gTick += 30000;
  impl().refreshPage(false);
  EXPECT_EQ(engine().processRowsCalls, reads);
  gTick += 30000;
  impl().refreshPage(false);
  EXPECT_EQ(engine().processRowsCalls, reads + 1);
}

// The Activity list's ids, newest first, as a full read of the engine's rows shows them with the
// All (0) or Held (1) button.
std::vector<std::uint64_t> expectedIds(const std::vector<ProcessRow>& rows, int button) {
  std::vector<std::uint64_t> ids;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // A suspended row whose program has ended no longer counts as held; the case "a held row ends"
    // depends on this second condition.
    if (button == 0 || (it->status == ProcessStatus::Suspended && !it->exited)) ids.push_back(it->id);
  }
  return ids;
}

// Compares each partial refresh with a list worked out from scratch by expectedIds, and also
// counts the rows the engine handed out. A refresh that gave the right list by reading all 400
// rows again would still fail.
TEST_F(ViewLists, ARefreshCopiesOnlyTheRowsThatChanged) {
  for (std::uint64_t i = 1; i <= 400; ++i) {
    engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe",
                                i % 5 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed));
  }
  ++engine().rev;
  impl().showPage(page::activity);
  HWND list = impl().controlWindow(310);
  // Looks a row up by id because the cases below prune rows from the front, which shifts the
  // indexes. The id must exist, since the result is dereferenced without a check.
  auto at = [](std::uint64_t id) -> ProcessRow& {
    return *std::find_if(engine().rows.begin(), engine().rows.end(), [&](const ProcessRow& r) { return r.id == id; });
  };
  struct Case {
    const char* name;
    int button;
    std::function<void()> change;
    std::uint64_t copied;  // rows the refresh reads from the engine
  };
  // The cases run in order on the same rows, so each starts from what the one before left. The
  // first prune removes row 1 and the next one row 2. A pruned row costs no read, as the window
  // only has to drop it.
  const Case cases[] = {
      {"a row changed", 0, [&] { at(12).status = ProcessStatus::Flagged; }, 1},
      {"a row added", 0, [] { engine().rows.push_back(row(401, L"new.exe", ProcessStatus::Analyzing)); }, 1},
      {"the oldest row pruned", 0, [] { engine().rows.erase(engine().rows.begin()); }, 0},
      {"a row added and one pruned", 0, [] {
         engine().rows.erase(engine().rows.begin());
         engine().rows.push_back(row(402, L"later.exe", ProcessStatus::Suspended));
       },
       1},
      {"a filter hides a changed row", 1, [&] { at(200).status = ProcessStatus::Allowed; }, 1},
      {"a filter shows a changed row", 1, [&] { at(201).status = ProcessStatus::Suspended; }, 1},
      {"a held row ends", 1, [&] { at(205).exited = true; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl().selectInGroup(301, c.button);
    // Brings the list fully up to date under the case's button before the counter is read, so that
    // the difference taken below belongs to the change alone.
    impl().refreshPage(true);
    const std::uint64_t before = engine().rowsHandedOut;
    c.change();
    ++engine().rev;
    impl().refreshPage(false);
    EXPECT_EQ(engine().rowsHandedOut - before, c.copied);
    const std::vector<std::uint64_t> expected = expectedIds(engine().rows, c.button);
    EXPECT_EQ(shownIds(), expected);
    EXPECT_EQ(ListView_GetItemCount(list), static_cast<int>(expected.size()));
    EXPECT_EQ(caption(302), L"All  " + std::to_wstring(engine().rows.size()));
    // The Held caption covers all rows whatever button is down. It starts at 80, the multiples of
    // 5 up to 400; row 402 makes it 81, then row 200 being allowed gives 80, row 201 being held
    // 81, and row 205 ending 80.
    EXPECT_EQ(caption(303), L"Held  " + std::to_wstring(expectedIds(engine().rows, 1).size()));
    EXPECT_EQ(impl().cellText(310, 0, 3), impl().processRowsShown[0].name);
  }
}

// An engine in the window's process lends its rows: a whole refresh holds the engine's own rows, one
// reference each, and a change brings the changed row alone.
TEST_F(ViewLists, ARefreshHoldsTheEnginesOwnRowsWithoutCopyingThem) {
  for (std::uint64_t i = 1; i <= 400; ++i) engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe",
                                                                        ProcessStatus::Allowed, L"H" + std::to_wstring(i)));
  impl().showPage(page::activity);
  const ActivityListRows& shown = impl().processRowsShown;
  // Compares addresses, not contents: equal pointers mean that the list holds the very object the
  // engine keeps. The ASSERT inside leaves only this lambda, so the test goes on after a size
  // mismatch.
  auto expectEnginesOwnRows = [&] {
    ASSERT_EQ(shown.size(), engine().rows.size());
    for (const ProcessRow& r : shown) EXPECT_EQ(&r, engine().kept.find(r.id)) << r.id;
  };
  // Drops what showPage has just loaded, so that the forced refresh below is a load from nothing
  // and the copy counter measures a whole list.
  impl().processRowsShown.reset();
  ++engine().rev;
  const std::uint64_t copied = shown.rowsCopied();
  impl().refreshPage(true);
  EXPECT_EQ(shown.rowsCopied() - copied, 0u);
  expectEnginesOwnRows();

  // Index 11 holds the row with id 12. The old address is taken before the change and afterwards
  // only compared, not followed. The engine has to put the changed row in a new object, or a row
  // already lent would change under the list that shows it.
  const ProcessRow* lent = shown.find(12);
  engine().rows[11].status = ProcessStatus::Suspended;
  ++engine().rev;
  impl().refreshPage(false);
  EXPECT_EQ(shown.rowsCopied() - copied, 0u);
  expectEnginesOwnRows();
  EXPECT_EQ(shown.find(12)->status, ProcessStatus::Suspended);
  EXPECT_NE(shown.find(12), lent) << "the engine changed a copy of the row it had lent";
  EXPECT_EQ(caption(303), L"Held  1");
}

// Counts the messages this thread sends to a window and its children while it lives.
class SentMessages {
 public:
  // The hook is set for this thread only and sees messages that are sent, not those that are
  // posted. Starting the count at zero here limits the result to this object's lifetime.
  explicit SentMessages(HWND window) {
    target_ = window;
    count_ = 0;
    hook_ = SetWindowsHookExW(WH_CALLWNDPROC, &SentMessages::proc, nullptr, GetCurrentThreadId());
  }
  ~SentMessages() {
    if (hook_) UnhookWindowsHookEx(hook_);
  }
  // A copy would remove the same hook a second time when it is destroyed.
  SentMessages(const SentMessages&) = delete;
  SentMessages& operator=(const SentMessages&) = delete;
  std::size_t count() const { return count_; }

 private:
  // Windows calls this before a sent message reaches its window. It must pass the call on whatever
  // the code, so that other hooks on the thread still run; the first argument of CallNextHookEx is
  // ignored.
  static LRESULT CALLBACK proc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && (sent->hwnd == target_ || IsChild(target_, sent->hwnd))) ++count_;
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
  // A hook procedure gets no pointer to an object, so target and count are static. Two counters
  // alive at once would therefore overwrite each other's numbers.
  static inline HWND target_ = nullptr;
  static inline std::size_t count_ = 0;
  HHOOK hook_ = nullptr;
};

// Checks the outcome and its cost together: selection, focus and scroll position must survive a
// refresh, and the list must get fewer than 1,500 messages for 3,000 rows. Clearing and setting
// the selection row by row would go over that limit.
TEST_F(ViewLists, ARefreshCarriesSelectionFocusAndScrollOverTouchingOnlyRowsWhoseSelectionMoves) {
  constexpr std::uint64_t kRows = 3000;
  for (std::uint64_t i = 1; i <= kRows; ++i) engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe", ProcessStatus::Allowed));
  ++engine().rev;
  impl().showPage(page::activity);
  HWND list = impl().controlWindow(310);
  std::uint64_t nextId = kRows + 1;
  auto erase = [](std::uint64_t id) { std::erase_if(engine().rows, [&](const ProcessRow& r) { return r.id == id; }); };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> select;    // the first one has the focus
    std::function<void()> change;
    std::vector<std::uint64_t> selected;  // after the refresh, newest first as the list shows them
    std::uint64_t focus;                  // 0: no row has the focus
  };
  // All cases share one row set. Index 2499 is still id 2500 in the second case, because pruning
  // starts only in the third, which removes ids 1 to 5. Where the focused row itself goes, the
  // other selected row stays selected but does not inherit the focus.
  const Case cases[] = {
      {"rows added", {2500, 2900},
       [&] { for (int i = 0; i < 3; ++i) engine().rows.push_back(row(nextId++, L"new.exe", ProcessStatus::Analyzing)); },
       {2900, 2500}, 2500},
      {"a selected row changed", {2500, 2900}, [] { engine().rows[2499].status = ProcessStatus::Flagged; }, {2900, 2500}, 2500},
      {"the oldest rows pruned", {2500, 2900}, [] { engine().rows.erase(engine().rows.begin(), engine().rows.begin() + 5); },
       {2900, 2500}, 2500},
      {"a selected row pruned", {2400, 2800}, [&] { erase(2800); }, {2400}, 2400},
      {"the focused row pruned", {2300, 2700}, [&] { erase(2300); }, {2700}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl().refreshPage(true);
    // Index -1 addresses all items, which clears what the case before left selected. This happens
    // before the message counter exists, so its cost is not measured.
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    for (std::uint64_t id : c.select) ListView_SetItemState(list, impl().processRowsShown.positionOf(id), LVIS_SELECTED, LVIS_SELECTED);
    ListView_SetItemState(list, impl().processRowsShown.positionOf(c.select.front()), LVIS_FOCUSED, LVIS_FOCUSED);
    // Scrolled down to the selected rows.
    RECT item{};
    ListView_GetItemRect(list, 0, &item, LVIR_BOUNDS);
    // In a report view the list scrolls by pixels, so the number of rows to move is multiplied by
    // the height of one row. With 3,000 rows, ids 2900 and 2500 sit at indexes 100 and 500, and
    // index 400 lies between them.
    ListView_Scroll(list, 0, (400 - ListView_GetTopIndex(list)) * (item.bottom - item.top));
    // The index actually reached is read back instead of being taken as 400. It has to be above
    // zero, or a refresh that jumps to the top would go unnoticed.
    const int top = ListView_GetTopIndex(list);
    ASSERT_GT(top, 0);
    c.change();
    ++engine().rev;
    // The counter starts after the change and before the refresh. It also counts the few messages
    // the checks below send to read the list, which is one reason the limit is loose and not an
    // exact number.
    const SentMessages sent(list);
    impl().refreshPage(false);
    EXPECT_EQ(selectedIds(), c.selected);
    EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_FOCUSED), c.focus ? impl().processRowsShown.positionOf(c.focus) : -1);
    EXPECT_EQ(ListView_GetTopIndex(list), top) << "the scroll position is never moved";
    // Clearing and setting every row's selection makes the list visit each of them.
    EXPECT_LT(sent.count(), kRows / 2) << "the rows whose selection stays are left alone";
  }
}

TEST_F(ViewLists, TheHeldChipTheCardsAndTheOverviewReadTheWindowsCopyOfTheRows) {
  for (std::uint64_t i = 1; i <= 300; ++i) {
    engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe",
                                i % 10 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed));
  }
  // The fake engine's status is set by hand and has to agree with the rows: 30 of the 300 ids are
  // multiples of 10. The captions and the overview draw on these figures as well as on the rows.
  engine().engineStatus.heldNow = 30;
  engine().engineStatus.holds = 30;
  ++engine().rev;
  impl().showPage(page::activity);
  // The cards look through the held rows once before the counter is read, so their first pass is
  // not charged to the refresh measured below.
  harness->view().showPendingCards();
  // One held row changes and one more is held.
  const std::uint64_t before = engine().rowsHandedOut;
  // Index 9 is id 10, one of the held rows. Together with the new row 301 that makes two changed
  // rows, and three readers after one refresh must not raise the number handed out above two.
  engine().rows[9].reason = L"Waiting";
  ProcessRow held = row(301, L"late.exe", ProcessStatus::Suspended);
  held.frozen = true;
  engine().rows.push_back(held);
  engine().engineStatus.heldNow = 31;
  engine().engineStatus.holds = 31;
  ++engine().rev;
  impl().refreshFromEngine(false);
  harness->view().showPendingCards();
  harness->view().raiseSuspendAlert(held);
  impl().showPage(page::overview);
  EXPECT_EQ(engine().rowsHandedOut - before, 2u) << "the changed row and the new one, once";
  EXPECT_EQ(impl().findControl(1109)->text, L"31 programs held");
  EXPECT_EQ(impl().heldCount, 31);
  const std::vector<HWND> cards = AlertWindow::suspendCards();
  // Row 301 is offered twice, by showPendingCards and by raiseSuspendAlert, and must still end up
  // with a single card.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(AlertWindow::suspendCardOf(cards[0])->row.id, 301u);
  // Cards are windows of their own and would outlive the test, so a later test that counts them
  // would find this one. SetUp does not reset the engine status either, hence the line after the
  // loop.
  for (HWND card : cards) DestroyWindow(card);
  engine().engineStatus = EngineStatus();
}

TEST_F(ViewLists, ActivityRowsChangedWhileAnotherPageShowsAreThereWhenItIsShown) {
  for (std::uint64_t i = 1; i <= 300; ++i) engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe", ProcessStatus::Allowed));
  ++engine().rev;
  impl().showPage(page::activity);
  HWND list = impl().controlWindow(310);
  // With 300 rows, newest first, row 100 is at index 200. The five rows added while the Rules page
  // shows push it to 205, where the focus is expected at the end.
  const int index = impl().processRowsShown.positionOf(100);
  ListView_SetItemState(list, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  impl().showPage(page::rules);
  const std::uint64_t before = engine().rowsHandedOut;
  for (std::uint64_t i = 301; i <= 305; ++i) {
    engine().rows.push_back(row(i, L"p" + std::to_wstring(i) + L".exe", ProcessStatus::Analyzing));
    // Index 99 is row 100, the selected one, so each of the five rounds changes a row the list
    // already has and adds one it has not: 5 x 2 makes the 10 rows expected below.
    engine().rows[99].reason = L"Changed " + std::to_wstring(i);
    ++engine().rev;
    impl().refreshPage(false);
  }
  EXPECT_EQ(engine().rowsHandedOut - before, 10u) << "each refresh reads the new row and the changed one";
  impl().showPage(page::activity);
  EXPECT_EQ(ListView_GetItemCount(list), 305);
  EXPECT_EQ(impl().cellText(310, 0, 3), L"p305.exe");
  EXPECT_EQ(impl().processRowsShown[impl().processRowsShown.positionOf(100)].reason, L"Changed 305");
  EXPECT_EQ(selectedIds(), (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_FOCUSED), index + 5);
  EXPECT_EQ(caption(302), L"All  305");
}

TEST_F(ViewLists, AutoCleanMenuSnapsToItsRowsAndSaves) {
  // 45 minutes is not one of the menu's rows. The menu checks the nearest one offered, one hour,
  // and after a choice the setting is saved as 60 although only the row limit was picked.
  harness->config().settings.activityAutoCleanMinutes = 45;
  harness->config().settings.activityAutoCleanRows = 0;
  bool hourChecked = false;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    hourChecked = (GetMenuState(menu, 4, MF_BYCOMMAND) & MF_CHECKED) != 0;
    return 104;  // "1,000 rows"
  };
  impl().processRetentionMenu();
  EXPECT_TRUE(hourChecked);
  EXPECT_EQ(harness->config().settings.activityAutoCleanMinutes, 60);
  EXPECT_EQ(harness->config().settings.activityAutoCleanRows, 1000);
}

TEST_F(ViewLists, RuleRowsReadFilesOffTheUiThreadWhenNotLocal) {
  RuleStore& store = harness->rules();
  // The rule store belongs to the shared harness and SetUp leaves it alone, so rules from earlier
  // tests would change the row count checked below.
  store.clear(ListKind::Trust);
  store.clear(ListKind::Ignore);
  auto hashes = [](wchar_t digit) {
    FileHashes h;
    h.sha256 = std::wstring(64, digit);
    h.valid = true;
    return h;
  };
  const FileHashes b = hashes(L'b'), c = hashes(L'c'), d = hashes(L'd');
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\nowhere\\missing.exe", &b, L""));
  ASSERT_TRUE(store.add(ListKind::Trust, L"\\\\127.0.0.1\\noshare\\remote.exe", &c, L""));
  ASSERT_TRUE(store.add(ListKind::Ignore, L"C:\\nowhere\\quiet.exe", &d, L"nosuchparent.exe"));
  impl().showPage(page::rules);
  ASSERT_EQ(impl().ruleRows.size(), 3u);
  EXPECT_EQ(impl().cellText(509, 0, 5), L"missing");
  EXPECT_EQ(impl().cellText(509, 1, 5), L"checking\u2026") << "a share is not read on the UI thread";
  EXPECT_EQ(impl().cellText(509, 0, 10), L"No");
  EXPECT_EQ(impl().cellText(509, 2, 10), L"\u2014");
  EXPECT_EQ(impl().cellText(509, 2, 6), L"nosuchparent.exe");
  EXPECT_TRUE(impl().unresolvedProgramNames.count(L"nosuchparent.exe")) << "a failed look-up is remembered";
  // The file-state job answers with WM_APP+42 and the row turns "missing".
  for (int i = 0; i < 400 && impl().cellText(509, 1, 5) != L"missing"; ++i) {
    // The answer comes as a window message to this thread, so it is handled only while settle
    // runs; sleeping alone would leave the cell at "checking". The loop ends as soon as the text
    // changes and gives up after 400 rounds, at least four seconds.
    harness->settle();
    Sleep(10);
  }
  EXPECT_EQ(impl().cellText(509, 1, 5), L"missing");
  // The Ignore filter lists the ignore kinds only.
  impl().selectInGroup(500, 3);
  impl().refreshPage(true);
  ASSERT_EQ(impl().ruleRows.size(), 1u);
  EXPECT_EQ(impl().ruleRows[0].kind, ListKind::Ignore);
  // SetUp resets the Activity buttons but not this group, so the filter is put back here for the
  // tests that follow.
  impl().selectInGroup(500, 0);
}

// A rebuild of the Rules rows reads the window's copy of the process rows only for what its rules
// ask: none with no rule, else one pass for the rules' hashes and one for the parents known by name
// only, however many rules there are. What it learns is as before: a caught copy of a rule's hash
// gives its process id, and a parent known by name takes a rule's own path of that name before a
// process row's.
TEST_F(ViewLists, RuleRowsReadTheProcessRowsOnlyForWhatTheRulesAsk) {
  RuleStore& store = harness->rules();
  for (int kind = 0; kind <= 4; ++kind) store.clear(static_cast<ListKind>(kind));
  auto hashes = [](wchar_t digit) {
    FileHashes h;
    h.sha256 = std::wstring(64, digit);
    h.valid = true;
    return h;
  };
  constexpr std::size_t kRows = 300;
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    engine().rows.push_back(row(id, L"p" + std::to_wstring(id % 30) + L".exe", ProcessStatus::Allowed));
  }
  // Three rows are set up on purpose: id 11 carries the hash of a rule, id 12 is a parent known
  // only from its process row, and id 13 shares the name caught.exe but has another path, to tempt
  // the look-up by name.
  engine().rows[10] = row(11, L"caught.exe", ProcessStatus::Allowed, std::wstring(64, L'a'));
  engine().rows[11] = row(12, L"helper.exe", ProcessStatus::Allowed);
  engine().rows[11].path = L"D:\\apps\\helper.exe";
  engine().rows[12] = row(13, L"caught.exe", ProcessStatus::Allowed);
  engine().rows[12].path = L"E:\\elsewhere\\caught.exe";
  ++engine().rev;
  impl().refreshPage(true);
  ASSERT_EQ(impl().processRowsShown.size(), kRows);
  std::uint64_t visited = impl().processRowsShown.rowsVisited();
  // Called directly and not through the page, so that the visit counter sees the work of this one
  // function and nothing from painting or refreshing.
  impl().buildRuleRows();
  EXPECT_TRUE(impl().ruleRows.empty());
  EXPECT_EQ(impl().processRowsShown.rowsVisited() - visited, 0u) << "no rule, no row read";

  const FileHashes a = hashes(L'a'), e = hashes(L'e'), f = hashes(L'f');
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\nowhere\\caught.exe", &a, L""));
  ASSERT_TRUE(store.add(ListKind::Ignore, L"C:\\nowhere\\child.exe", &e, L"helper.exe"));
  ASSERT_TRUE(store.add(ListKind::Ignore, L"C:\\nowhere\\second.exe", &f, L"caught.exe"));
  visited = impl().processRowsShown.rowsVisited();
  impl().buildRuleRows();
  // Three rules over 300 rows may visit 600 at most, one pass for the hashes and one for the
  // parent names. A search per rule and question could go beyond that.
  EXPECT_LE(impl().processRowsShown.rowsVisited() - visited, 2 * kRows);
  auto ruleRow = [](const std::wstring& path) -> const RuleRow& {
    const auto& rows = impl().ruleRows;
    auto found = std::find_if(rows.begin(), rows.end(), [&](const RuleRow& r) { return r.path == path; });
    EXPECT_NE(found, rows.end()) << toUtf8(path);
    return *found;
  };
  ASSERT_EQ(impl().ruleRows.size(), 3u);
  EXPECT_EQ(ruleRow(L"C:\\nowhere\\caught.exe").pidText, std::to_wstring(engine().rows[10].pid));
  EXPECT_EQ(ruleRow(L"C:\\nowhere\\child.exe").parentPath, L"D:\\apps\\helper.exe");
  // Two sources know caught.exe: the trust rule under C:\nowhere and process row 13 under
  // E:\elsewhere. The rule's path has to win.
  EXPECT_EQ(ruleRow(L"C:\\nowhere\\second.exe").parentPath, L"C:\\nowhere\\caught.exe");
  for (int kind = 0; kind <= 4; ++kind) store.clear(static_cast<ListKind>(kind));
}

TEST_F(ViewLists, ParentNamesResolveOnlyInTheSystemFolders) {
  bool guessed = false;
  const std::wstring found = impl().resolveProgramPath(L"notepad.exe", guessed);
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(startsWithNoCase(found, windows));
  EXPECT_TRUE(guessed);
  // A program in the current folder is never taken.
  test::TempFolder folder;
  // An empty file is enough, as only its name matters. Its folder is made the current one, the
  // place a plain Windows path search would also look in.
  const std::wstring local = folder.path() + L"\\onlyhere.exe";
  CloseHandle(CreateFileW(local.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  SetCurrentDirectoryW(folder.path().c_str());
  EXPECT_EQ(impl().resolveProgramPath(L"onlyhere.exe", guessed), L"");
  // The current folder belongs to the whole process, so it is put back for other tests. Windows
  // also refuses to delete a folder while it is the current one, which would keep the temporary
  // folder from being removed.
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(impl().resolveProgramPath(L"..\\onlyhere.exe", guessed), L"");
}

// Builds a Run entry whose key equals its name, so the location text has nothing to add after the
// registry path. Tests that want the extra part change the key afterwards.
AutorunRow autorun(std::uint64_t id, autostart::Kind kind, const std::wstring& name, std::uint32_t flags) {
  AutorunRow r;
  r.id = id;
  r.kind = kind;
  r.name = name;
  r.key = name;
  r.source = L"run";
  r.image = L"C:\\Programs\\" + name + L".exe";
  r.location = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  r.flags = flags;
  return r;
}

TEST_F(ViewLists, AutorunsRowsCountFilterAndKeepSelection) {
  AutorunRow gone = autorun(4, autostart::Kind::LoginItems, L"old", 0);
  gone.deleted = true;
  AutorunRow fresh = autorun(5, autostart::Kind::LoginItems, L"fresh", AutorunRowFlag::newEntry);
  fresh.firstSeen = 1;
  engine().autoruns = {autorun(1, autostart::Kind::LoginItems, L"zeta", 0),
                       autorun(2, autostart::Kind::LoginItems, L"Alpha", 0x1),
                       autorun(3, autostart::Kind::Services, L"svc", 0),
                       autorun(6, autostart::Kind::LoginItems, L"signed", AutorunRowFlag::signedFile), gone, fresh};
  ++engine().rev;
  harness->config().settings.autorunsTab = 0;
  harness->config().settings.autorunsShow = 0;
  impl().showPage(page::autoruns);
  std::vector<std::wstring> names;
  for (const AutorunRow& r : impl().autorunRowsShown) names.push_back(r.name);
  // Three of the six entries are left out: the service belongs to another tab, the signed one is
  // hidden by default, and the deleted one counts only under Deleted. Alpha is disabled, through
  // flag 0x1, but still listed.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"fresh", L"zeta"})) << "sorted, signed-clean left out";
  EXPECT_EQ(impl().findControl(1042)->detail, L"3");
  EXPECT_EQ(impl().findControl(1044)->detail, L"1");
  EXPECT_EQ(caption(1049), L"All  3");
  EXPECT_EQ(caption(1050), L"New  1");
  EXPECT_EQ(caption(1052), L"Disabled  1");
  EXPECT_EQ(caption(1053), L"Deleted  1");
  HWND list = impl().controlWindow(404);
  ListView_SetItemState(list, 2, LVIS_SELECTED, LVIS_SELECTED);  // zeta
  // With Alpha gone, zeta moves from index 2 to 1. Checking both its id and its new index proves
  // that the selection followed the entry and not the position.
  engine().autoruns.erase(engine().autoruns.begin() + 1);        // Alpha goes
  ++engine().rev;
  impl().refreshPage(false);
  ASSERT_EQ(impl().selectedRowIds(404), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_SELECTED), 1);
  // Under "Deleted" only the backup row shows.
  harness->config().settings.autorunsShow = 4;
  impl().refreshPage(true);
  ASSERT_EQ(impl().autorunRowsShown.size(), 1u);
  EXPECT_EQ(impl().autorunRowsShown[0].name, L"old");
  harness->config().settings.autorunsShow = 0;
}

TEST_F(ViewLists, AutorunLocationTexts) {
  AutorunRow run = autorun(1, autostart::Kind::LoginItems, L"Tool", 0);
  run.group = L"Machine";
  // The group goes in front and the root key is shortened to HKLM. The entry's name is appended
  // only when the key differs from it, as with Other further down.
  EXPECT_EQ(autorunLocationText(run, L""), L"Machine  \u00B7  HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  run.key = L"Other";
  run.group.clear();
  EXPECT_EQ(autorunLocationText(run, L""), L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run  \u203A  Other");
  AutorunRow file = autorun(2, autostart::Kind::LoginItems, L"a.lnk", 0x2);
  file.location = L"C:\\Startup\\";
  EXPECT_EQ(autorunLocationText(file, L""), L"C:\\Startup\\a.lnk");
  EXPECT_EQ(autorunEntryPath(file, L""), L"C:\\Startup\\a.lnk") << "no doubled backslash";
  AutorunRow task = autorun(3, autostart::Kind::ScheduledTasks, L"t", 0);
  task.key = L"\\Vendor\\Update";
  EXPECT_EQ(autorunLocationText(task, L""), L"\\Vendor\\Update");
  AutorunRow user = autorun(4, autostart::Kind::LoginItems, L"u", 0);
  user.location = L"HKEY_USERS\\S-1-5-21-1\\Software\\Run";
  // A path below HKEY_USERS that starts with the given user's SID is rewritten to
  // HKEY_CURRENT_USER, because both lead to the same keys for that user.
  EXPECT_EQ(autorunEntryPath(user, L"S-1-5-21-1"), L"HKEY_CURRENT_USER\\Software\\Run");
  AutorunRow a = autorun(5, autostart::Kind::LoginItems, L"x", 0);
  AutorunRow b = a;
  b.source = L"RUN";
  // The row key ignores the case of the source, so "run" and "RUN" are one entry, while a deleted
  // entry gets a key of its own and is not confused with a live one of the same name.
  EXPECT_EQ(autorunRowKey(a), autorunRowKey(b));
  b.deleted = true;
  EXPECT_NE(autorunRowKey(a), autorunRowKey(b));
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

// Adds to ViewLists a dialog function that records what is asked and then presses OK by itself.
// Tests read the asked list to see which messages came up and in what order; an empty list means
// that no dialog opened.
class AutorunMenus : public ViewLists {
 protected:
  void SetUp() override {
    ViewLists::SetUp();
    engine().autostartChanges.clear();
    engine().autostartReply = {};
    asked.clear();
    impl().chooser.dialog = [this](HWND dialog, const DialogDesign& design) {
      // Title and text are joined by a line break, so a test can cut at the first one to get the
      // title alone.
      asked.push_back(design.title + L"\n" + design.text);
      const DialogState& state = *reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
      const RECT& r = state.okRect;
      // The click is posted, not sent, so it waits in the queue until this function has returned
      // and the dialog handles its messages. The target is the middle of the OK button as the
      // dialog has laid it out.
      PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    };
    harness->config().settings.autorunsTab = 0;
    harness->config().settings.autorunsShow = 0;
  }
  // The dialog function holds a pointer to this fixture, which is destroyed after each test while
  // the window lives on, so it has to be removed here.
  void TearDown() override {
    impl().chooser.dialog = {};
    engine().autostartReply = {};
  }
  void selectAll() {
    impl().showPage(page::autoruns);
    ListView_SetItemState(impl().controlWindow(404), -1, LVIS_SELECTED, LVIS_SELECTED);
  }
  std::vector<std::wstring> asked;
};

// Like autorun, but with the actions switched on that menu and toolbar need. The kind keeps its
// default value, which the delete dialog names as Login items.
AutorunRow actionable(std::uint64_t id, const std::wstring& name) {
  AutorunRow r;
  r.id = id;
  r.name = name;
  r.key = name;
  r.source = L"run";
  r.image = L"C:\\Programs\\" + name + L".exe";
  r.location = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  r.allowed = 0x7;  // disable, enable, delete
  return r;
}

TEST_F(AutorunMenus, MenuOffersWhatTheRowsAllowAndRunsIt) {
  engine().autoruns = {actionable(1, L"one"), actionable(2, L"two")};
  ++engine().rev;
  selectAll();
  std::map<UINT, std::pair<std::wstring, bool>> items;
  // Reads the whole menu while it exists, since it cannot be examined after the choice. Each id is
  // stored with its text and whether it is enabled; returning 1 then runs Disable on both selected
  // rows.
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      const UINT id = GetMenuItemID(menu, i);
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
      items[id] = {text, (GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) == 0};
    }
    return 1;
  };
  impl().autostartMenu(POINT{10, 10});
  EXPECT_EQ(items[1].first, L"Disable");
  EXPECT_TRUE(items[1].second);
  EXPECT_EQ(items[9].first, L"Open in Registry Editor");
  EXPECT_FALSE(items[13].second) << "no command to copy";
  // Uses count because operator[] would add the absent id to the map.
  EXPECT_EQ(items.count(3), 0u) << "Restore only for deleted rows";
  EXPECT_EQ(engine().autostartChanges,
            (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{1, 0}, {2, 0}}));
  EXPECT_TRUE(asked.empty()) << "success shows no message";
}

TEST_F(AutorunMenus, StoppedBatchSaysHowManyChanged) {
  engine().autoruns = {actionable(1, L"a"), actionable(2, L"b"), actionable(3, L"c")};
  ++engine().rev;
  selectAll();
  // Rows 1 and 2 succeed and row 3 reports a wrong password, so the single message must speak of
  // two changed entries. In the second round the first row already fails and the text turns to
  // "Nothing was changed."
  engine().autostartReply = [](std::uint64_t id, std::uint8_t, std::wstring& message) {
    if (id < 3) return true;
    message = L"Wrong password.";
    return false;
  };
  impl().autorunToolbarCommand(1056);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(L"Watchdog password needed"), std::wstring::npos);
  EXPECT_NE(asked[0].find(L"2 entries were changed before that"), std::wstring::npos) << std::string(asked[0].begin(), asked[0].end());
  EXPECT_EQ(asked[0].find(L"Nothing was changed"), std::wstring::npos);
  asked.clear();
  engine().autostartReply = [](std::uint64_t, std::uint8_t, std::wstring& message) {
    message = L"Wrong password.";
    return false;
  };
  impl().autorunToolbarCommand(1056);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(L"Nothing was changed."), std::wstring::npos);
}

TEST_F(AutorunMenus, DeleteAsksFirstAndFailuresAreListed) {
  engine().autoruns = {actionable(1, L"a"), actionable(2, L"b")};
  ++engine().rev;
  selectAll();
  engine().autostartReply = [](std::uint64_t id, std::uint8_t, std::wstring& message) {
    if (id == 2) message = L"Access is denied.";
    return id == 1;
  };
  impl().autorunToolbarCommand(400);
  // The first dialog is the confirmation, which the fixture accepts, and the second lists the
  // failures. Unlike a wrong password, a denied entry is reported by name together with its own
  // reason.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].substr(0, asked[0].find(L'\n')), L"Delete 2 autostart entries?");
  EXPECT_NE(asked[0].find(L"\u2022  a  (Login items)"), std::wstring::npos);
  EXPECT_EQ(asked[1], L"Could not delete b\nb: Access is denied.");
}

TEST_F(AutorunMenus, OpenLocationOfAFileEntryUsesItsFullPath) {
  std::vector<std::wstring> selected;
  // Replaces the call that would open a folder window and records the path instead. The previous
  // function is put back before the checks, because this one refers to a local vector.
  FolderItemSelector previous = setFolderItemSelector([&](const std::wstring& path) {
    selected.push_back(path);
    return true;
  });
  AutorunRow file = actionable(1, L"tool.lnk");
  file.flags = 0x2;
  file.startupFile = true;
  file.group = L"Startup folder";
  file.location = L"C:\\Startup\\";
  file.image = L"C:\\Programs\\tool.exe";
  impl().openInTool(file);
  setFolderItemSelector(previous);
  ASSERT_EQ(selected.size(), 1u);
  // The startup entry itself is selected, not the program it starts. Folder and name are joined
  // without doubling the backslash that the folder already ends with.
  EXPECT_EQ(selected[0], L"C:\\Startup\\tool.lnk");
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

// The newest log line whose text contains the part; level -1 when none.
std::pair<int, std::wstring> lastLogLine(const std::wstring& part) {
  std::uint64_t first = 0, next = 0;
  const std::vector<LogLine> lines = Log::instance().linesSince(0, first, next);
  // Searches from the end because the log is shared by the process and may hold a similar line
  // from an earlier test.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find(part) != std::wstring::npos) return {static_cast<int>(it->level), it->text};
  }
  return {-1, L""};
}

TEST_F(ViewLists, BackgroundRuleJobWarnsWhenFewerWereAdded) {
  std::vector<std::wstring> paths;
  for (int i = 0; i < 120; ++i) paths.push_back(L"C:\\nowhere\\gone" + std::to_wstring(i) + L".exe");
  impl().addRulesInBackground(ListKind::Trust, paths, false, L"test");
  // Let the job run to its end: stopping the workers now would make it stop before its first batch.
  ASSERT_FALSE(impl().workerDone.empty());
  // Keeps a share in the flag, so it can still be read whatever happens to the window's own list
  // of workers. The wait ends when the job sets it, or after 20,000 rounds of one millisecond.
  const std::shared_ptr<std::atomic<bool>> done = impl().workerDone.back();
  for (int i = 0; i < 20000 && !done->load(); ++i) Sleep(1);
  ASSERT_TRUE(done->load()) << "the job did not end";
  impl().stopWorkers();
  const auto [level, text] = lastLogLine(L"file(s) to the trust list (test)");
  EXPECT_EQ(text, L"Added 0 of 120 file(s) to the trust list (test)");
  // None of the 120 files exists, so the job adds 0, and falling short of the number asked for
  // raises the line from a plain note to a warning.
  EXPECT_EQ(level, static_cast<int>(Level::Warning));
}

TEST_F(ViewLists, RuleMoveThatFailsLogsWhy) {
  RuleStore& store = harness->rules();
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                        ListKind::IgnoreTree}) {
    store.clear(kind);  // rules other tests left behind
  }
  FileHashes h;
  h.sha256 = std::wstring(64, L'e');
  h.valid = true;
  // The rule can be stored without the file, since its hash is handed over ready made. Moving it
  // to another list does need the file, and that is the failure this test is after.
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\nowhere\\moved.exe", &h, L""));
  impl().showPage(page::rules);
  ASSERT_EQ(impl().ruleRows.size(), 1u);
  ListView_SetItemState(impl().controlWindow(509), 0, LVIS_SELECTED, LVIS_SELECTED);
  bool treeChecked = false;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    treeChecked = (GetMenuState(menu, 7, MF_BYCOMMAND) & MF_CHECKED) != 0;
    return 2;  // Suspend
  };
  impl().rulesMenu(POINT{0, 0});
  EXPECT_TRUE(treeChecked) << "a trust rule without the tree flag shows Tree: No checked";
  // The move fails without a dialog being checked here, so the log line is the evidence: it must
  // name the file and say why it stayed where it was.
  EXPECT_EQ(lastLogLine(L"moved.exe] cannot be moved").second,
            L"[moved.exe] cannot be moved: the file no longer exists");
}

}  // namespace
}  // namespace corvantis
