// The list pages' trees in the real window: rows grouped under drives, shares and folders (and files
// under the program that wrote them), leaf texts at each Detail level, and collapsed groups and the
// selection kept by key when the engine's rows change.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <functional>

#include "core/shell.h"
#include "core/text.h"
#include "support/window_suite.h"
#include "ui/lists/tree_model.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Checks how groupFilesByFolder splits a path into a root, shown as the top group, and the parts
// below it. Both slash directions are accepted, and a drive letter is upper-cased in the root
// while folder and file names keep the casing they came with.
TEST(TreeModel, PathsAreCutIntoRootAndFolders) {
  struct Case {
    std::wstring path;
    std::wstring root;
    std::vector<std::wstring> parts;
  };
  // A network root needs both server and share. `\\server\a.exe` has just two segments, so a.exe
  // is read as the share and no parts remain, while a bare `\\server` goes under "Network paths".
  // An empty path and one without a drive or server get fixed root names, so every row has a group
  // to go in.
  const Case cases[] = {
      {L"C:/Windows/notepad.exe", L"C:", {L"Windows", L"notepad.exe"}},
      {L"c:\\windows\\Notepad.exe", L"C:", {L"windows", L"Notepad.exe"}},
      {L"C:", L"C:", {}},
      {L"\\\\server\\share\\tools\\a.exe", L"\\\\server\\share", {L"tools", L"a.exe"}},
      {L"\\\\server\\a.exe", L"\\\\server\\a.exe", {}},
      {L"\\\\server", L"Network paths", {L"server"}},
      {L"", L"Unknown paths", {}},
      {L"notepad.exe", L"Other paths", {L"notepad.exe"}},
      {L"\\Device\\HarddiskVolume3\\x.exe", L"Other paths", {L"Device", L"HarddiskVolume3", L"x.exe"}},
  };
  for (const Case& c : cases) {
    std::wstring root;
    std::vector<std::wstring> parts;
    groupFilesByFolder(c.path, root, parts);
    EXPECT_EQ(root, c.root) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(parts, c.parts) << std::string(c.path.begin(), c.path.end());
  }
  // The cap merges surplus levels instead of dropping them: of 70 parts the first 63 (f0 to f62)
  // stay, and the last seven are joined with backslashes into the 64th.
  std::vector<std::wstring> deep;
  for (int i = 0; i < 70; ++i) deep.push_back(L"f" + std::to_wstring(i));
  capTreeDepth(deep, 64);
  ASSERT_EQ(deep.size(), 64u);
  EXPECT_EQ(deep[62], L"f62");
  EXPECT_EQ(deep[63], L"f63\\f64\\f65\\f66\\f67\\f68\\f69");
}

TEST(TreeModel, ProgramGroupLabelsCountWithTheRightNoun) {
  ProgramGroup one;
  one.label = L"setup.exe";
  // A single process is left out of the label; a count appears from two on, as in `many` below.
  // That copy also covers the singular "1 file" and the optional counts of programs, unsigned
  // programs and internet files.
  one.processIds = {12};
  one.files = 3;
  EXPECT_EQ(programGroupLabel(one), L"setup.exe     3 files");
  ProgramGroup many = one;
  many.processIds = {12, 14};
  many.files = 1;
  many.programs = 2;
  many.unsignedPrograms = 1;
  many.fromInternet = 1;
  EXPECT_EQ(programGroupLabel(many),
            L"setup.exe     2 processes  \u00B7  1 file  \u00B7  2 programs, 1 unsigned  \u00B7  1 from the internet");
  // An empty value is written as an em dash, so the label still shows that the value is absent.
  EXPECT_EQ(joinLabeledValues({{L"A", L"x"}, {L"B", L""}}), L"A: x  \u00B7  B: \u2014");
}

// One item of a tree as the test reads it back.
struct Item {
  HTREEITEM handle = nullptr;
  std::wstring text;
  // Negative for a group and positive for a leaf, where it is the row's index plus one: the first
  // row has 1. Zero is not used for either, which the first window test checks on its items.
  LPARAM param = 0;
  bool expanded = false;
  int depth = 0;
};

// Reads the tree depth first, a parent before its children, which is the order on screen. Children
// of collapsed groups are read too, because the walk follows the item links and not what is
// visible. The handles hold only as long as the control keeps those items.
std::vector<Item> readTree(HWND tree) {
  std::vector<Item> items;
  // A std::function, because the lambda has to call itself by name to go down into the children.
  std::function<void(HTREEITEM, int)> walk = [&](HTREEITEM item, int depth) {
    for (; item; item = TreeView_GetNextSibling(tree, item)) {
      wchar_t text[512] = {};
      TVITEMW data{};
      data.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE | TVIF_HANDLE;
      data.hItem = item;
      data.pszText = text;
      data.cchTextMax = 512;
      data.stateMask = TVIS_EXPANDED;
      TreeView_GetItem(tree, &data);
      items.push_back({item, text, data.lParam, (data.state & TVIS_EXPANDED) != 0, depth});
      walk(TreeView_GetChild(tree, item), depth + 1);
    }
  };
  walk(TreeView_GetRoot(tree), 0);
  return items;
}

// Returns the first exact match in reading order, or null. The pointer goes into `items`, so it is
// lost once that vector is assigned again; the tests look items up anew after each new readTree.
const Item* findItem(const std::vector<Item>& items, const std::wstring& text) {
  for (const Item& item : items) {
    if (item.text == text) return &item;
  }
  return nullptr;
}

class ViewTrees : public test::WindowSuite {
 protected:
  void SetUp() override {
    // The right-click test stores a lambda here that refers to its own local counter, so it must
    // be gone before another test can open a menu.
    impl().chooser.menu = {};
    engine().rows.clear();
    harness->files.fileEvents.clear();
    // Goes up together with a change to the engine's rows, here as in setRows. A refresh without
    // it leaves an unchanged tree alone, as the end of the collapse test shows.
    ++engine().rev;
    Settings& s = harness->config().settings;
    s.viewTree = {true, true, true, true};
    // At level 2 a process leaf shows its name alone, which lets findItem look for plain file
    // names. Level 0 is the full text. Slot 0 belongs to the Activity tree and slot 1 to the
    // rules.
    s.viewDetail = {2, 2, 2, 2};
    s.groupByProgram = false;
    // The three key sets carry tree state from one fill to the next. Left over, they could start a
    // test with a collapsed group or a selection it did not make.
    impl().treeContentKeys.clear();
    impl().collapsedTreeKeys.clear();
    impl().selectedTreeKeys.clear();
    impl().showPage(page::activity);
  }
  static HWND tree(int id) { return impl().controlWindow(id); }
  // Replaces all rows at once, so a row missing from `rows` counts as pruned. The refresh acts on
  // the page being shown, which SetUp makes the Activity page.
  static void setRows(std::vector<ProcessRow> rows) {
    engine().rows = std::move(rows);
    ++engine().rev;
    impl().refreshPage(false);
  }
};

ProcessRow process(std::uint64_t id, const std::wstring& path) {
  // The name is what follows the last slash of either kind. With no slash, find_last_of gives
  // npos, and adding one wraps to 0, so the whole string is the name; an empty path therefore
  // gives an empty name.
  ProcessRow r = test::FakeEngine::processRow(id, path.substr(path.find_last_of(L"\\/") + 1), ProcessStatus::Allowed);
  r.path = path;
  return r;
}

TEST_F(ViewTrees, ProcessesGroupUnderDrivesSharesAndFolders) {
  setRows({process(1, L"C:/Windows/notepad.exe"), process(2, L"c:\\windows\\Notepad.exe"),
           process(3, L"\\\\server\\share\\tools\\a.exe"), process(4, L"")});
  // 907 is the tree control on the Activity page. 310 is the id of the list it belongs to, used
  // below wherever row ids, cell texts or details are asked for.
  const std::vector<Item> items = readTree(tree(907));
  std::vector<std::wstring> shape;
  // Two spaces per level turn the nesting into plain text that compares in one step. The last
  // expected entry, two spaces alone, is the row without a path: a leaf at depth 1 with an empty
  // name.
  for (const Item& item : items) shape.push_back(std::wstring(static_cast<std::size_t>(item.depth) * 2, L' ') + item.text);
  // Roots in key order; newest rows first, so row 2's casing names the shared folder.
  const std::vector<std::wstring> expected = {
      L"\\\\server\\share", L"  tools", L"    a.exe", L"C:", L"  windows", L"    Notepad.exe", L"    notepad.exe",
      L"Unknown paths", L"  "};
  EXPECT_EQ(shape, expected);
  for (const Item& item : items) {
    EXPECT_TRUE(item.param != 0);
    if (item.param < 0) EXPECT_TRUE(item.expanded) << "groups start expanded";
  }
  const test::Screenshot shot = harness->screenshot(L"activity-tree");
  RECT area{};
  GetWindowRect(tree(907), &area);
  // GetWindowRect gives screen coordinates, while the area is measured within the main window.
  // Passing the rectangle as two points converts both corners in one call.
  MapWindowPoints(nullptr, harness->window(), reinterpret_cast<POINT*>(&area), 2);
  // Asks only that something was drawn over the background. Text covers little of a tree, so the
  // bar is low: in an area of 500 by 400 pixels, 800 of them must differ.
  EXPECT_GT(shot.shareNotColour(area, impl().palette[pal::surface]), 0.004);
}

TEST_F(ViewTrees, CollapsedGroupsAndSelectionSurviveNewRows) {
  setRows({process(1, L"C:\\Tools\\one.exe"), process(2, L"D:\\Apps\\two.exe")});
  HWND t = tree(907);
  std::vector<Item> items = readTree(t);
  // The user collapses "C:" with the keyboard.
  const Item* drive = findItem(items, L"C:");
  ASSERT_NE(drive, nullptr);
  TreeView_SelectItem(t, drive->handle);
  // A key press goes through the control's own handling and sends the expand notifications, which
  // a TVM_EXPAND message would not. SendMessageW returns after it was handled, so the key can be
  // checked right away. The key is lower case although the group reads "C:".
  SendMessageW(t, WM_KEYDOWN, VK_LEFT, 0);
  EXPECT_TRUE(impl().collapsedTreeKeys.count(L"c:"));
  EXPECT_TRUE(impl().selectedRowIds(310).empty()) << "a group item leaves the list without a selection";
  // New rows arrive: the tree is refilled with C: still collapsed and selected, a new group expanded.
  setRows({process(1, L"C:\\Tools\\one.exe"), process(2, L"D:\\Apps\\two.exe"), process(3, L"E:\\new.exe")});
  items = readTree(t);
  ASSERT_NE(findItem(items, L"E:"), nullptr);
  EXPECT_TRUE(findItem(items, L"E:")->expanded);
  EXPECT_FALSE(findItem(items, L"C:")->expanded);
  EXPECT_EQ(TreeView_GetSelection(t), findItem(items, L"C:")->handle);
  EXPECT_TRUE(impl().selectedRowIds(310).empty());
  // Expanding it again forgets the key.
  SendMessageW(t, WM_KEYDOWN, VK_RIGHT, 0);
  EXPECT_FALSE(impl().collapsedTreeKeys.count(L"c:"));

  // A leaf selected by the user selects its row; after the rows move, the same row stays selected.
  items = readTree(t);
  const Item* leaf = findItem(items, L"two.exe");
  ASSERT_NE(leaf, nullptr);
  TreeView_SelectItem(t, leaf->handle);
  EXPECT_EQ(impl().selectedRowIds(310), (std::vector<std::uint64_t>{2}));
  // With the newest rows first, row 2 moves from second to third place. The selection must follow
  // its id, not its position.
  setRows({process(1, L"C:\\Tools\\one.exe"), process(2, L"D:\\Apps\\two.exe"), process(3, L"E:\\new.exe"),
           process(4, L"F:\\newer.exe")});
  items = readTree(t);
  EXPECT_EQ(TreeView_GetSelection(t), findItem(items, L"two.exe")->handle);
  EXPECT_EQ(impl().selectedRowIds(310), (std::vector<std::uint64_t>{2}));
  // Nothing changed: the tree is not refilled (its items keep their handles).
  const HTREEITEM before = TreeView_GetRoot(t);
  impl().refreshPage(false);
  EXPECT_EQ(TreeView_GetRoot(t), before);
}

// A refresh after rows came, changed and left changes only their items: the tree then reads as a
// refill would make it, every other item keeps its handle, and the collapsed folder, the selected
// row and the first visible item stay.
TEST_F(ViewTrees, RowChangesTouchOnlyTheirItems) {
  // Returns a fresh copy on each call, so a case edits its own rows and the next one starts from
  // the same base. The forty filler rows make the tree long enough to scroll.
  auto base = [] {
    std::vector<ProcessRow> rows = {process(1, L"C:\\Tools\\one.exe"), process(2, L"C:\\Tools\\two.exe"),
                                    process(3, L"D:\\Apps\\three.exe"), process(4, L"D:\\Apps\\Sub\\four.exe"),
                                    process(5, L"E:\\solo.exe")};
    for (std::uint64_t id = 10; id < 50; ++id) rows.push_back(process(id, L"C:\\Many\\fill" + std::to_wstring(id) + L".exe"));
    return rows;
  };
  // The id must be in `rows`, as the result is dereferenced directly. The reference is good only
  // until the vector next grows or shrinks, so the cases append first and finish with a held row
  // before dropping another.
  auto find = [](std::vector<ProcessRow>& rows, std::uint64_t id) -> ProcessRow& {
    return *std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.id == id; });
  };
  auto drop = [](std::vector<ProcessRow>& rows, std::uint64_t id) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.id == id; }), rows.end());
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<ProcessRow>&)> change;
    int newItems;         // items a refill makes that were not there before (new, renamed or moved)
    bool selectionStays;  // the selected row is still there
  };
  const Case cases[] = {
      {"a start beside rows of its folder, a row held and renamed, one pruned",
       [&](std::vector<ProcessRow>& rows) {
         // Two new items: new.exe and the renamed three-held.exe. The pruned two.exe takes an item
         // away and adds nothing to the count.
         rows.push_back(process(100, L"C:\\Tools\\new.exe"));
         ProcessRow& held = find(rows, 3);
         held.status = ProcessStatus::Suspended;
         held.name = L"three-held.exe";
         drop(rows, 2);
       },
       2, true},
      {"a start on a new drive above the view, the last row of a drive pruned",
       [&](std::vector<ProcessRow>& rows) {
         // Four new items: the A: drive, its New folder, fresh.exe and the renamed
         // one-renamed.exe. A: sorts above C:, so items are inserted above the scrolled view,
         // which must not shift. Dropping row 5 takes the whole E: group with it.
         rows.push_back(process(100, L"A:\\New\\fresh.exe"));
         find(rows, 1).name = L"one-renamed.exe";
         drop(rows, 5);
       },
       4, true},
      {"a newer row names its folder, a row moves out of a folder it leaves empty",
       [&](std::vector<ProcessRow>& rows) {
         // Three new items: the folder now spelled "tools" after its newest row, NEW.exe, and
         // four.exe, which moved up from Sub. The drive still reads "C:", because its letter is
         // upper-cased.
         rows.push_back(process(100, L"c:\\tools\\NEW.exe"));
         find(rows, 4).path = L"D:\\Apps\\four.exe";
         drop(rows, 3);
       },
       3, true},
      {"the selected row is pruned", [&](std::vector<ProcessRow>& rows) { drop(rows, 1); }, 0, false},
  };
  HWND t = tree(907);
  // What must be equal between a tree that was followed and one that was refilled. Handles are
  // left out, since a refill makes new ones; the key identifies the item instead.
  struct Shape {
    int depth;
    std::wstring text, key;
    bool expanded;
    UINT state;
    bool operator==(const Shape&) const = default;
  };
  auto shapeOf = [&](const std::vector<Item>& items) {
    std::vector<Shape> shape;
    for (const Item& item : items) {
      const UINT state = TreeView_GetItemState(t, item.handle, TVIS_STATEIMAGEMASK);
      shape.push_back({item.depth, item.text, impl().treeItemKey(310, 907, item.param), item.expanded, state});
    }
    return shape;
  };
  // The key of an item (none for no item).
  auto keyOf = [&](HTREEITEM item) {
    TVITEMW data{};
    data.mask = TVIF_PARAM | TVIF_HANDLE;
    data.hItem = item;
    return item && TreeView_GetItem(t, &data) ? impl().treeItemKey(310, 907, data.lParam) : std::wstring(L"(none)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a full refill with nothing remembered. If Apps were still collapsed
    // from the case before, the Left key would move the selection to its parent instead of
    // collapsing it.
    impl().collapsedTreeKeys.clear();
    impl().selectedTreeKeys.clear();
    setRows(base());
    impl().treeContentKeys.clear();
    impl().refreshPage(true);
    std::vector<Item> before = readTree(t);
    // The user collapses D:\Apps and selects one.exe; the view is scrolled down to a row of C:\Many.
    const Item* apps = findItem(before, L"Apps");
    ASSERT_NE(apps, nullptr);
    TreeView_SelectItem(t, apps->handle);
    SendMessageW(t, WM_KEYDOWN, VK_LEFT, 0);
    ASSERT_TRUE(impl().collapsedTreeKeys.count(L"d:\\apps"));
    TreeView_SelectItem(t, findItem(before, L"one.exe")->handle);
    ASSERT_EQ(impl().selectedRowIds(310), (std::vector<std::uint64_t>{1}));
    TreeView_Select(t, findItem(before, L"fill30.exe")->handle, TVGN_FIRSTVISIBLE);
    // Read back instead of assumed to be fill30.exe, because the control puts an item at the top
    // only where the scroll range allows it.
    const HTREEITEM firstVisible = TreeView_GetFirstVisible(t);
    const HTREEITEM selected = TreeView_GetSelection(t);
    before = readTree(t);

    std::vector<ProcessRow> rows = base();
    c.change(rows);
    setRows(rows);
    const std::vector<Item> after = readTree(t);
    int newItems = 0;
    for (const Item& item : after) {
      const std::wstring key = impl().treeItemKey(310, 907, item.param);
      // An item counts as the same only if both text and key match. A renamed row is thus counted
      // as new whatever its handle, and the handle check applies to the items that should have
      // been left untouched.
      auto same = std::find_if(before.begin(), before.end(), [&](const Item& was) {
        return was.text == item.text && impl().treeItemKey(310, 907, was.param) == key;
      });
      if (same == before.end()) {
        ++newItems;
      } else {
        EXPECT_EQ(item.handle, same->handle) << "rebuilt: " << toUtf8(item.text);
      }
    }
    EXPECT_EQ(newItems, c.newItems);
    // Compares addresses to pick out the second case, which works because `c` refers to the array
    // element itself.
    if (&c == &cases[1]) {
      // What the followed tree draws, still scrolled to the rows of C:\\Many.
      const test::Screenshot shot = harness->screenshot(L"activity-tree-followed");
      RECT area{};
      GetWindowRect(t, &area);
      MapWindowPoints(nullptr, harness->window(), reinterpret_cast<POINT*>(&area), 2);
      EXPECT_GT(shot.shareNotColour(area, impl().palette[pal::surface]), 0.004);
    }
    // Apps outlasts every case, even the third, where row 3 goes and row 4 moves directly into it.
    EXPECT_FALSE(findItem(after, L"Apps")->expanded) << "the collapsed folder stays collapsed";
    EXPECT_EQ(TreeView_GetFirstVisible(t), firstVisible) << "the view stays where it was";
    if (c.selectionStays) {
      EXPECT_EQ(TreeView_GetSelection(t), selected);
      EXPECT_EQ(impl().selectedRowIds(310), (std::vector<std::uint64_t>{1}));
    }
    // Taken before the refill below, because shapeOf asks the control for the state of the handles
    // in `after`, and those items are gone once the tree is filled again.
    const std::vector<Shape> followed = shapeOf(after);
    const std::wstring followedSelection = keyOf(TreeView_GetSelection(t));
    const std::vector<std::uint64_t> followedRows = impl().selectedRowIds(310);

    // A refill of the same rows makes the same tree, with the same item and rows selected.
    impl().treeContentKeys.clear();
    impl().refreshPage(true);
    EXPECT_EQ(shapeOf(readTree(t)), followed);
    EXPECT_EQ(keyOf(TreeView_GetSelection(t)), followedSelection);
    EXPECT_EQ(impl().selectedRowIds(310), followedRows);
  }
}

TEST_F(ViewTrees, LeafTextsFollowTheDetailLevel) {
  ProcessRow dropped = process(1, L"C:\\Downloads\\setup.exe");
  dropped.parentName = L"browser.exe";
  dropped.parentPath = L"";
  dropped.droppedBy = L"browser.exe";
  // Shown in seconds with one decimal: 4200 ms reads "4.2 s before".
  dropped.droppedMsBeforeRun = 4200;
  dropped.timeText = L"10:11:12.131";
  setRows({dropped});
  Settings& s = harness->config().settings;
  struct Case {
    int detail;
    std::wstring text;
  };
  // Built after setRows, because cellText reads row 0. Size, VT and Verification are taken from
  // the cells, so the test fixes their place in the text and not their wording. The PID comes from
  // the fake engine's row.
  const Case cases[] = {
      {2, L"setup.exe"},
      {1, L"setup.exe  |  " + impl().cellText(310, 0, 5) + L"  |  \u2014"},
      {0, L"setup.exe     Dropped by: browser.exe (4.2 s before)  \u00B7  Parent: browser.exe  \u00B7  Parent path: \u2014"
          L"  \u00B7  PID: 1001  \u00B7  Size: " + impl().cellText(310, 0, 5) + L"  \u00B7  VT: " +
          impl().cellText(310, 0, 7) + L"  \u00B7  Verification: " + impl().cellText(310, 0, 9) +
          L"  \u00B7  Caught: 10:11:12.131"},
      {7, L""},  // a hand-edited value reads as Full
  };
  std::wstring full;
  for (const Case& c : cases) {
    s.viewDetail[0] = c.detail;
    const std::wstring text = impl().fillDetails(310, 0);
    // Level 0 has to come before level 7 in the table, as its text is what level 7 is compared
    // with; the empty text of that entry is not used.
    if (c.detail == 0) full = text;
    EXPECT_EQ(text, c.detail == 7 ? full : c.text) << c.detail;
  }
  // A detail switch refills the tree although no row changed.
  s.viewDetail[0] = 2;
  impl().treeContentKeys.clear();
  impl().refreshPage(true);
  EXPECT_NE(findItem(readTree(tree(907)), L"setup.exe"), nullptr);

  // Rules: only trust rules say whether their tree is trusted.
  FileHashes h;
  h.sha256 = std::wstring(64, L'a');
  h.valid = true;
  // Both lists are emptied first, so that exactly the two rules added below are shown.
  harness->rules().clear(ListKind::Trust);
  harness->rules().clear(ListKind::Suspend);
  ASSERT_TRUE(harness->rules().add(ListKind::Trust, L"C:\\nowhere\\t.exe", &h, L""));
  FileHashes other = h;
  other.sha256 = std::wstring(64, L'b');
  ASSERT_TRUE(harness->rules().add(ListKind::Suspend, L"C:\\nowhere\\s.exe", &other, L""));
  impl().showPage(page::rules);
  impl().refreshPage(true);
  ASSERT_EQ(impl().ruleRows.size(), 2u);
  s.viewDetail[1] = 0;
  int trustTexts = 0;
  for (std::size_t i = 0; i < impl().ruleRows.size(); ++i) {
    const std::wstring text = impl().fillDetails(509, static_cast<int>(i));
    const bool trust = impl().ruleRows[i].kind == ListKind::Trust;
    EXPECT_EQ(text.find(L"  \u00B7  Tree: ") != std::wstring::npos, trust) << i;
    trustTexts += trust;
  }
  // The loop alone would also pass with no trust rule among the rows; the count makes sure that
  // one was there.
  EXPECT_EQ(trustTexts, 1);
}

TEST_F(ViewTrees, FilesGroupUnderTheProgramThatWroteThem) {
  Settings& s = harness->config().settings;
  s.groupByProgram = true;
  auto event = [](std::uint64_t id, const std::wstring& path, const std::wstring& session, std::uint32_t pid) {
    FileEvent e;
    e.id = id;
    e.sequence = id;
    e.time = e.made = nowFileTime();
    e.kind = FileChangeKind::Created;
    e.path = path;
    e.pid = pid;
    e.sessionPid = pid;
    e.process = session;
    e.session = session;
    return e;
  };
  FileEvent closed = event(3, L"C:\\Temp\\c.txt", L"", 0);
  // This event has no session, so its source decides the group: it goes under "While closed"
  // instead of under a program.
  closed.source = FileEventSource::closedTime;
  harness->files.fileEvents = {event(1, L"C:\\Temp\\a.txt", L"setup.exe", 50), event(2, L"C:\\Temp\\b.exe", L"setup.exe", 50),
                           closed};
  // Raised by one for each of the three events, so the refresh takes them as new.
  harness->files.seq += 3;
  impl().showPage(page::files);
  impl().refreshPage(true);
  std::vector<std::wstring> roots;
  for (const Item& item : readTree(tree(963))) {
    if (item.depth == 0) roots.push_back(item.text);
  }
  // Sorted to keep the check free of the group order; upper-case W comes before lower-case s.
  // Events 1 and 2 share a session and a process id, so they make one group with no process count.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::wstring>{L"While closed     1 file", L"setup.exe     2 files"}));
  harness->screenshot(L"files-tree");
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

// A notification of the tree as the control would send it to the main window.
LRESULT notifyFromTree(HWND window, HWND tree, UINT code) {
  NMHDR header{tree, static_cast<UINT_PTR>(GetDlgCtrlID(tree)), code};
  // The call returns after the window has handled the notification, so the header can live on the
  // stack, and the handler's answer comes back as the result.
  return SendMessageW(window, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

TEST_F(ViewTrees, RightClickOpensTheRowMenuAndDoubleClickItsFolder) {
  setRows({process(1, L"C:\\Tools\\one.exe")});
  HWND t = tree(907);
  harness->settle();
  const std::vector<Item> items = readTree(t);
  const Item* leaf = findItem(items, L"one.exe");
  const Item* group = findItem(items, L"Tools");
  ASSERT_TRUE(leaf && group);
  int menus = 0;
  // Takes the place of the real menu, which would wait for input. It counts the calls and returns
  // 0, for nothing chosen, so no command runs.
  impl().chooser.menu = [&](HMENU, POINT) -> UINT {
    ++menus;
    return 0;
  };
  // NM_RCLICK carries no position, so the cursor itself is put on the middle of the item's text.
  // The rectangle comes in client coordinates and must be converted first: with left 40 and right
  // 100, x is 70 before ClientToScreen.
  auto rightClickOn = [&](HTREEITEM item) {
    RECT r{};
    TreeView_GetItemRect(t, item, &r, TRUE);
    POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(t, &at);
    SetCursorPos(at.x, at.y);
    return notifyFromTree(harness->window(), t, NM_RCLICK);
  };
  EXPECT_EQ(rightClickOn(group->handle), 1);
  EXPECT_EQ(menus, 0) << "a group has no menu";
  EXPECT_EQ(TreeView_GetSelection(t), group->handle);
  EXPECT_EQ(rightClickOn(leaf->handle), 1);
  EXPECT_EQ(menus, 1) << "the process menu";
  EXPECT_EQ(impl().selectedRowIds(310), (std::vector<std::uint64_t>{1}));
  // Double-click: Explorer shows the program selected.
  std::vector<std::wstring> shown;
  // Records the path instead of opening Explorer. The lambda refers to `shown`, so the previous
  // selector is put back before the test ends.
  FolderItemSelector previous = setFolderItemSelector([&](const std::wstring& path) {
    shown.push_back(path);
    return true;
  });
  // Relies on the right-click before it: both the selection and the cursor are still on one.exe.
  notifyFromTree(harness->window(), t, NM_DBLCLK);
  setFolderItemSelector(previous);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"C:\\Tools\\one.exe"}));
}

}  // namespace
}  // namespace corvantis

namespace corvantis {
namespace {

TEST_F(ViewTrees, AutostartEntriesGroupUnderTheirGroupAndAccount) {
  auto entry = [](std::uint64_t id, const std::wstring& name, const std::wstring& group, const std::wstring& sid) {
    AutorunRow r;
    r.id = id;
    r.name = name;
    r.key = name;
    r.source = L"run";
    r.group = group;
    r.sid = sid;
    r.user = sid.empty() ? L"" : L"alice";
    r.image = L"C:\\Programs\\" + name + L".exe";
    r.location = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    return r;
  };
  // One entry for each nesting: with group and account the leaf is two levels deep, without an
  // account it sits right under Run, and without a group it goes under "Login items", named after
  // its source.
  engine().autoruns = {entry(1, L"updater", L"Run", L"S-1-5-21-1"), entry(2, L"agent", L"Run", L""),
                       entry(3, L"helper", L"", L"")};
  ++engine().rev;
  harness->config().settings.autorunsTab = 0;
  harness->config().settings.autorunsShow = 0;
  impl().showPage(page::autoruns);
  impl().refreshPage(true);
  ASSERT_EQ(impl().autorunRowsShown.size(), 3u);
  std::vector<std::wstring> shape;
  for (const Item& item : readTree(tree(909))) {
    shape.push_back(std::wstring(static_cast<std::size_t>(item.depth) * 2, L' ') + item.text);
  }
  // Makes the comparison independent of group order. Spaces sort before letters, so the deepest
  // items come first.
  std::sort(shape.begin(), shape.end());
  // Detail Off: name and state. The group falls back to the kind's name.
  EXPECT_EQ(shape, (std::vector<std::wstring>{L"    updater  \u00B7  On", L"  agent  \u00B7  On", L"  alice",
                                              L"  helper  \u00B7  On", L"Login items", L"Run"}));
  // Tips only in this tree, from the row's risk text.
  const std::vector<Item> items = readTree(tree(909));
  const Item* leaf = findItem(items, L"helper  \u00B7  On");
  ASSERT_NE(leaf, nullptr);
  // The tip request is filled in as the control would do it, with a buffer of the caller's for the
  // handler to write the text into.
  wchar_t buffer[512] = {};
  NMTVGETINFOTIPW tip{};
  tip.hdr = {tree(909), 909, TVN_GETINFOTIPW};
  tip.pszText = buffer;
  tip.cchTextMax = 512;
  tip.hItem = leaf->handle;
  tip.lParam = leaf->param;
  LRESULT result = 0;
  EXPECT_TRUE(impl().onActivityNotify(&tip.hdr, result));
  // The leaf's param is the row index plus one, hence the minus one.
  EXPECT_EQ(std::wstring(buffer), impl().autorunRiskText(static_cast<int>(leaf->param - 1)));
  // The same request under the other tree's id must be declined, which leaves the tip to the
  // control.
  tip.hdr = {tree(907), 907, TVN_GETINFOTIPW};
  EXPECT_FALSE(impl().onActivityNotify(&tip.hdr, result)) << "the Activity tree keeps its default tip";
}

}  // namespace
}  // namespace corvantis
