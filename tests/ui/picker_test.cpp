// The running-program picker: one row per program file with its count and rule state, signatures
// checked on a worker that posts in batches of six and stops once the picker has closed, and the
// real picker window answered as a person would (filter, select, add).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <map>

#include "core/paths.h"
#include "core/signature.h"
#include "core/text.h"
#include "support/window_suite.h"
#include "ui/frame/control_theme.h"
#include "ui/picker/picker.h"

namespace corvantis {
namespace {

// Gives each rule its own valid hash without a file being read: 64 times the same character, the
// length of a SHA-256 in hex.
FileHashes fakeHashes(wchar_t digit) {
  FileHashes h;
  h.sha256 = std::wstring(64, digit);
  h.valid = true;
  return h;
}

// Feeds the store rules of each kind, then checks that the rows come back sorted by name without
// case. A.exe and a.exe tie there and are told apart by their paths.
TEST(PickerRows, OneRowPerProgramWithItsCountAndRuleState) {
  test::ScopedDataDir data;
  RuleStore store(data.path());
  store.load();
  const FileHashes a = fakeHashes(L'a'), b = fakeHashes(L'b'), c = fakeHashes(L'c');
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\x\\A.exe", &a, L""));
  ASSERT_TRUE(store.setTree(L"C:\\x\\A.exe", true));
  // The stored path starts with C: and the running one with c:, so this rule reaches its row only
  // if paths are matched without case.
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\y\\a.exe", &b, L""));
  ASSERT_TRUE(store.add(ListKind::Ignore, L"C:\\y\\a.exe", &b, L""));
  ASSERT_TRUE(store.add(ListKind::Suspend, L"C:\\A\\b.exe", &c, L""));
  // Five processes fold into four rows: the two casings of b.exe make one row with a count of 2,
  // while the two a.exe files stay apart because their folders differ. The share has no rule and
  // keeps an empty state.
  const std::vector<PickerRow> rows = fillPickerRows(
      {L"C:\\A\\b.exe", L"C:\\x\\A.exe", L"c:\\y\\a.exe", L"C:\\A\\B.EXE", L"\\\\server\\share\\n.exe"}, store);
  struct Expected {
    std::wstring name, path;
    int count;
    std::wstring state;
  };
  const Expected expected[] = {
      {L"A.exe", L"C:\\x\\A.exe", 1, L"trusted \u00B7 tree"},
      {L"a.exe", L"c:\\y\\a.exe", 1, L"ignored"},  // ignore wins over trust
      {L"b.exe", L"C:\\A\\b.exe", 2, L"suspend list"},  // the first casing stays
      {L"n.exe", L"\\\\server\\share\\n.exe", 1, L""},
  };
  // Has to stop the test on a mismatch, because the loop below uses the index of a row to read the
  // four expected entries.
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name) << i;
    EXPECT_EQ(rows[i].path, expected[i].path) << i;
    EXPECT_EQ(rows[i].count, expected[i].count) << i;
    EXPECT_EQ(rows[i].ruleState, expected[i].state) << i;
    EXPECT_FALSE(rows[i].checked);
  }
}

// A window that only counts the check thread's posts.
struct PostCounter {
  // A message-only window of the built-in STATIC class needs no class registration and never
  // shows, yet has a handle that messages can be posted to.
  PostCounter() {
    window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~PostCounter() { DestroyWindow(window); }
  // Takes the posts out of the queue while counting, so a second call counts only what came since
  // the first. It must run on the thread that made the window, since PeekMessageW sees only that
  // thread's messages.
  int posts() {
    int count = 0;
    MSG message{};
    while (PeekMessageW(&message, window, kPickerChecksMessage, kPickerChecksMessage, PM_REMOVE)) ++count;
    return count;
  }
  HWND window = nullptr;
};

// Calls the check directly instead of on a worker, so every post is already queued when they are
// counted. 11 files, a missing one and a share make 13 paths: two full batches of six and a last
// one of a single result.
TEST(PickerChecks, SignaturesArePostedInBatchesOfSixAndSharesAreNotOpened) {
  test::TempFolder folder;
  std::vector<std::wstring> paths;
  for (int i = 0; i < 11; ++i) {
    paths.push_back(folder.child(L"p" + std::to_wstring(i) + L".exe"));
    HANDLE file = CreateFileW(paths.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The file was opened without sharing, so a handle left open here would keep the check from
    // opening it.
    CloseHandle(file);
  }
  paths.push_back(folder.child(L"missing.exe"));
  paths.push_back(L"\\\\127.0.0.1\\noshare\\remote.exe");
  std::atomic<int> reads{0};
  const std::wstring signedPath = paths[1];
  // Stands in for the real signature reader and calls only paths[1] signed. It refers to locals of
  // this test, so it may not stay installed after the test ends.
  SignatureReader previous = setSignatureReader([&](const std::wstring& path, HANDLE) {
    ++reads;
    SignatureInfo info;
    info.status = path == signedPath ? SignatureStatus::Signed : SignatureStatus::Unsigned;
    if (path == signedPath) info.signer = L"Example Signer";
    return info;
  });
  PostCounter counter;
  auto results = std::make_shared<CheckResults>();
  results->target = counter.window;
  std::stop_source stop;
  checkPickerSignatures(stop.get_token(), results, paths);
  setSignatureReader(previous);
  EXPECT_EQ(counter.posts(), 3) << "after the 6th, the 12th and the 13th";
  // Results stand in the order of the paths, so pending[i] answers paths[i]. The size is asserted
  // first because indexes up to 12 are read below.
  ASSERT_EQ(results->pending.size(), 13u);
  EXPECT_EQ(results->pending[0].text, L"Unsigned");
  EXPECT_TRUE(results->pending[1].isSigned);
  EXPECT_EQ(results->pending[1].text, L"Example Signer");
  EXPECT_EQ(results->pending[11].text, L"Error") << "a file that does not open";
  EXPECT_EQ(results->pending[12].text, L"Not checked (network)");
  EXPECT_FALSE(results->pending[12].isSigned);
  EXPECT_LE(reads.load(), 12) << "the share is never read";

  // A closed picker: the thread stops at once and posts nothing.
  auto closed = std::make_shared<CheckResults>();
  checkPickerSignatures(stop.get_token(), closed, paths);
  EXPECT_TRUE(closed->pending.empty());
  EXPECT_EQ(counter.posts(), 0);
}

class PickerWindow : public test::WindowSuite {};

// Calls applyCheckResults on a picker that was never opened, with two rows filled in by hand. Row
// 7 does not exist: its result has to be dropped without touching the others, and the pending list
// still ends up empty.
TEST_F(PickerWindow, CheckResultsReachTheirRowsOnly) {
  Picker picker(impl());
  picker.rows.resize(2);
  picker.results = std::make_shared<CheckResults>();
  picker.results->pending = {{1, true, L"Signer"}, {7, false, L"Unsigned"}};
  picker.applyCheckResults();
  EXPECT_FALSE(picker.rows[0].checked);
  EXPECT_TRUE(picker.rows[1].checked);
  EXPECT_TRUE(picker.rows[1].isSigned);
  EXPECT_EQ(picker.rows[1].checkText, L"Signer");
  EXPECT_TRUE(picker.results->pending.empty());
}

// A null module handle means the program of this process, here the test itself, which is thus sure
// to be among the running programs.
std::wstring ownPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Runs the UI thread's messages until the condition holds or a few seconds passed.
template <typename Condition>
bool pumpUntil(Condition condition) {
  // At most 1000 passes of about 10 ms each bound the wait. The condition is asked once more after
  // the loop, so a result that arrives in the last pass still counts.
  for (int i = 0; i < 1000 && !condition(); ++i) {
    MSG message{};
    // Messages for every window of this thread are dispatched, because check results reach the
    // picker as messages and a plain wait would never see them applied.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }
  return condition();
}

// pickRunningPrograms returns only when the picker has closed, so the driver acts while it is open
// and stores what it sees in locals, most of which are checked afterwards.
TEST_F(PickerWindow, FilterSelectAndTrustARunningProgram) {
  RuleStore& store = harness->rules();
  store.clear(ListKind::Trust);
  const std::wstring self = ownPath();
  const std::wstring selfName = fileNameOf(self);
  std::size_t rowCount = 0;
  std::wstring countBefore, countFiltered, selfCheck;
  bool buttonsOffAtFirst = false, trustOnWithSelection = false;
  // This is the command id the menu returns, while menuTexts is filled by position from 0, so the
  // same entry is menuTexts[1].
  UINT menuChoice = 2;  // "Trust (add to trust list)"
  std::vector<std::wstring> menuTexts;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[128] = {};
      GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
      menuTexts.push_back(text);
    }
    return menuChoice;
  };
  impl().pickerDriver = [&](Picker& picker) {
    EXPECT_FALSE(IsWindowEnabled(harness->window())) << "the main window waits";
    rowCount = picker.rows.size();
    countBefore = picker.countText();
    // Button 13 needs a selected row and button 16 does not, so with nothing selected only the
    // second is on.
    buttonsOffAtFirst = !IsWindowEnabled(GetDlgItem(picker.window, 13)) && IsWindowEnabled(GetDlgItem(picker.window, 16));
    // Every check arrives (Wine says unsigned), then the picker is shown as the user sees it.
    EXPECT_TRUE(pumpUntil([&] {
      return std::all_of(picker.rows.begin(), picker.rows.end(), [](const PickerRow& r) { return r.checked; });
    }));
    // Paints at once, since no messages are pumped between here and the capture.
    RedrawWindow(picker.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    const test::Screenshot shot = test::captureWindow(picker.window);
    test::savePng(shot, test::screenshotFolder() + L"\\picker-" + test::ViewHarness::backEnd() + L".png");
    EXPECT_GT(shot.distinctColours(), 20u);
    // Typing in the filter keeps only this test program.
    SetWindowTextW(picker.filterEdit, toLower(selfName).c_str());
    // Setting the text makes the edit control notify its parent before the call returns, so the
    // filter has already been applied here.
    countFiltered = picker.countText();
    ASSERT_EQ(picker.shown.size(), 1u);
    // shown holds indexes into rows, so list position 0 is rows[shown[0]], not rows[0].
    selfCheck = picker.rows[picker.shown[0]].checkText;
    ListView_SetItemState(picker.list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    trustOnWithSelection = IsWindowEnabled(GetDlgItem(picker.window, 13)) != FALSE;
    // Enter opens the list menu under the selected row.
    SendMessageW(picker.window, WM_COMMAND, IDOK, 0);
  };
  impl().pickRunningPrograms();
  // Both lambdas refer to locals of this test and are removed before those go out of scope.
  impl().pickerDriver = {};
  impl().chooser.menu = {};
  EXPECT_TRUE(IsWindowEnabled(harness->window()));
  EXPECT_GE(rowCount, 2u);
  EXPECT_EQ(countBefore, std::to_wstring(rowCount) + L" programs");
  EXPECT_EQ(countFiltered, L"1 of " + std::to_wstring(rowCount) + L" programs");
  EXPECT_EQ(selfCheck, L"Unsigned");
  EXPECT_TRUE(buttonsOffAtFirst);
  EXPECT_TRUE(trustOnWithSelection);
  ASSERT_EQ(menuTexts.size(), 4u);
  EXPECT_EQ(menuTexts[1], L"Trust (add to trust list)");
  // The rule is added by a background job.
  EXPECT_TRUE(pumpUntil([&] { return store.listOfKind(ListKind::Trust).size() == 1; }));
  const auto trusted = store.listOfKind(ListKind::Trust);
  ASSERT_EQ(trusted.size(), 1u);
  // Compared as keys, because the two paths may spell the same file with different casing.
  EXPECT_EQ(pathKey(trusted[0].path), pathKey(self));
  EXPECT_FALSE(trusted[0].tree);
}

TEST_F(PickerWindow, FilterMeetsCheckResultsAndKeepsTheSelection) {
  // Each start value differs from the one expected at the end, so a driver that never ran fails
  // the test.
  std::size_t byPublisherBefore = 99, byPublisherAfter = 0, keptSelection = 0, afterTyping = 99;
  impl().pickerDriver = [&](Picker& picker) {
    // Wait for the real checks, so none lands after the fake one below.
    pumpUntil([&] {
      return std::all_of(picker.rows.begin(), picker.rows.end(), [](const PickerRow& r) { return r.checked; });
    });
    SetWindowTextW(picker.filterEdit, L"example signer");
    byPublisherBefore = picker.shown.size();
    auto deliver = [&](std::uint64_t row, const std::wstring& text) {
      {
        // Adds the result as the check thread does, under the lock. The inner block frees the lock
        // before the message is sent, because the handler runs on this same thread and empties the
        // same list.
        std::lock_guard lock(picker.results->mutex);
        picker.results->pending.push_back({row, true, text});
      }
      // Sent, not posted, so the rows and the filter are up to date when deliver returns.
      SendMessageW(picker.window, kPickerChecksMessage, 0, 0);
    };
    // A program is found by its publisher once its check names it.
    deliver(0, L"Example Signer Ltd");
    byPublisherAfter = picker.shown.size();
    // With a filter set, later results keep the selection.
    ListView_SetItemState(picker.list, 0, LVIS_SELECTED, LVIS_SELECTED);
    // This name does not match the filter, so the list still shows one row, and its selection has
    // to survive the update.
    deliver(1, L"Other Signer");
    keptSelection = picker.selectedRows().size();
    // Typing clears it, so rows the filter hides are never taken.
    SetWindowTextW(picker.filterEdit, L"example");
    afterTyping = picker.selectedRows().size();
    // Posted, so the picker closes from its own message loop after the driver has returned.
    PostMessageW(picker.window, WM_COMMAND, IDCANCEL, 0);
  };
  impl().pickRunningPrograms();
  impl().pickerDriver = {};
  EXPECT_EQ(byPublisherBefore, 0u);
  EXPECT_EQ(byPublisherAfter, 1u);
  EXPECT_EQ(keptSelection, 1u);
  EXPECT_EQ(afterTyping, 0u);
}

TEST_F(PickerWindow, DownFromTheFilterSelectsTheFirstRow) {
  bool taken = false, takenWhenEmpty = true;
  std::vector<int> selected;
  impl().pickerDriver = [&](Picker& picker) {
    // The key message is built by hand and given to pickerLoopKey, which returns true when it has
    // used the key and false when the key should go on to the window.
    MSG down{picker.filterEdit, WM_KEYDOWN, VK_DOWN, 0};
    taken = pickerLoopKey(picker, down);
    selected = picker.selectedRows();
    // Ctrl+A in the list selects every shown row.
    NMLVKEYDOWN key{{picker.list, 11, LVN_KEYDOWN}, 'A', 0};
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    // The notification names only the key A, so Ctrl has to be read from the thread's keyboard
    // state. 0x80 is the bit for a key held down; the other keys keep their state.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    SendMessageW(picker.window, WM_NOTIFY, 11, reinterpret_cast<LPARAM>(&key));
    // Released again, or later keys on this thread would be taken as Ctrl combinations.
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    EXPECT_EQ(picker.selectedRows().size(), picker.shown.size());
    SetWindowTextW(picker.filterEdit, L"no program is called this");
    takenWhenEmpty = pickerLoopKey(picker, down);
    PostMessageW(picker.window, WM_CLOSE, 0, 0);
  };
  impl().pickRunningPrograms();
  impl().pickerDriver = {};
  EXPECT_TRUE(taken);
  EXPECT_EQ(selected, (std::vector<int>{0}));
  EXPECT_FALSE(takenWhenEmpty) << "with no rows shown the key goes on";
}

// In the dark theme the picker's list (its scroll bars with it) and its filter box take the dark
// visual style and may be drawn dark; in the light theme the light style.
TEST_F(PickerWindow, ListAndFilterTakeTheThemesVisualStyle) {
  std::map<HWND, bool> allowed;
  // The recording lambda captures nothing and reaches the map through this static pointer, which
  // is set anew on each run.
  static std::map<HWND, bool>* record = nullptr;
  record = &allowed;
  DarkModeSwitches recording;
  recording.allowForWindow = [](HWND window, bool allow) { (*record)[window] = allow; };
  const DarkModeSwitches platform = test_seams::setDarkModeSwitches(recording);
  for (const bool dark : {true, false}) {
    harness->click(dark ? 803 : 802);  // the theme choice: Dark, Light
    ASSERT_EQ(impl().dark, dark);
    // Emptied for each theme, so a window handle that Windows uses again cannot bring along the
    // answer of the previous picker.
    allowed.clear();
    std::wstring list, filter;
    // Starts as the opposite of what the theme should give, so the checks fail if the driver does
    // not run.
    bool listAllowed = !dark, filterAllowed = !dark;
    impl().pickerDriver = [&](Picker& picker) {
      // A control without an applied style gives null, which must not be put into a std::wstring,
      // hence the "(none)".
      const wchar_t* style = appliedControlTheme(picker.list);
      list = style ? style : L"(none)";
      style = appliedControlTheme(picker.filterEdit);
      filter = style ? style : L"(none)";
      // A window that was never asked about counts as not allowed, which is enough in the light
      // theme but fails in the dark one.
      listAllowed = allowed.count(picker.list) ? allowed[picker.list] : false;
      filterAllowed = allowed.count(picker.filterEdit) ? allowed[picker.filterEdit] : false;
      PostMessageW(picker.window, WM_COMMAND, 16, 0);
    };
    impl().pickRunningPrograms();
    impl().pickerDriver = {};
    impl().stopWorkers();
    const std::wstring wanted = dark ? L"DarkMode_Explorer" : L"Explorer";
    EXPECT_EQ(list, wanted);
    EXPECT_EQ(filter, wanted);
    EXPECT_EQ(listAllowed, dark);
    EXPECT_EQ(filterAllowed, dark);
  }
  // The real switches come back before the theme changes, so that System is applied through them
  // and not through the recording.
  test_seams::setDarkModeSwitches(platform);
  harness->click(801);  // System, as the other tests find it
}

TEST_F(PickerWindow, CancelAddsNothing) {
  RuleStore& store = harness->rules();
  store.clear(ListKind::Trust);
  impl().pickerDriver = [&](Picker& picker) {
    // Index -1 selects every row, so an empty trust list at the end is due to the cancelling and
    // not to a missing selection.
    ListView_SetItemState(picker.list, -1, LVIS_SELECTED, LVIS_SELECTED);
    PostMessageW(picker.window, WM_COMMAND, 16, 0);
  };
  impl().pickRunningPrograms();
  impl().pickerDriver = {};
  // Rules are added by a background job, so the workers are stopped before the store is read; a
  // rule added by mistake could otherwise arrive after the check.
  impl().stopWorkers();
  EXPECT_TRUE(store.listOfKind(ListKind::Trust).empty());
}

}  // namespace
}  // namespace corvantis
