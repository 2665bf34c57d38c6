// The list menus in the real window: the process menu's answers reach the engine for the selected
// rows, the shared Open and Copy submenus, the file menu's rules and folder settings, and the
// VirusTotal page opened only for a real SHA-256 (hashed from the file on a worker otherwise).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <map>
#include <mutex>

#include "core/hashing.h"
#include "core/shell.h"
#include "core/text.h"
#include "net/virustotal.h"
#include "support/window_suite.h"
#include "ui/menus/menu_targets.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Every item of a menu and its submenus: text and whether it can be chosen, by command id;
// submenus by their text.
struct MenuItems {
  // Commands are keyed by id, so if an id occurs twice the last one read stays. Submenu headings
  // go in the other map, keyed by text.
  std::map<UINT, std::pair<std::wstring, bool>> commands;
  std::map<std::wstring, bool> submenus;

  // Walks the menu by position and calls itself for each submenu, so items at any depth land in
  // the same two maps.
  void read(HMENU menu) {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[256] = {};
      GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
      const bool enabled = (GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) == 0;
      if (HMENU sub = GetSubMenu(menu, i)) {
        submenus[text] = enabled;
        read(sub);
      } else if (text[0]) {
        // Separators have no text and never get here; without that test they would add entries of
        // their own.
        commands[GetMenuItemID(menu, i)] = {text, enabled};
      }
    }
  }
  // A missing id gives a readable marker, so a failed comparison prints it instead of at()
  // throwing.
  std::wstring text(UINT id) const { return commands.count(id) ? commands.at(id).first : L"(missing)"; }
  // An absent id reads as not enabled. To tell a greyed item from an absent one, check text() or
  // commands.count() as well.
  bool enabled(UINT id) const { return commands.count(id) && commands.at(id).second; }
};

// Returns an empty string when the clipboard can't be opened or holds no Unicode text. The
// clipboard keeps ownership of the handle, so the text is copied out while it is locked and the
// handle is never freed here.
std::wstring clipboardText(HWND owner) {
  std::wstring text;
  if (!OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// Fixture that stands in for the three ways out of the window: the shell starter records instead
// of launching, the menu hook answers instead of a user, and the dialog hook presses a button.
class ViewMenus : public test::WindowSuite {
 protected:
  void SetUp() override {
    engine().rows.clear();
    engine().answers.clear();
    // The revision goes up with each change to the rows, here and in the tests below.
    ++engine().rev;
    harness->config().settings.viewTree = {};
    opened.clear();
    // Keeps only the file of each request and reports success, so nothing is really launched. The
    // lock is needed because a request may come from a worker thread.
    previousStarter = setShellStarter([this](const ShellRequest& request) {
      std::lock_guard lock(openedMutex);
      opened.push_back(request.file);
      return true;
    });
    asked.clear();
    // Notes the title and text of the question, then answers it with a click in the middle of the
    // OK or Cancel rectangle, as confirmAnswer says at that moment.
    impl().chooser.dialog = [this](HWND dialog, const DialogDesign& design) {
      asked.push_back(design.title + L"\n" + design.text);
      const DialogState& state = *reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
      const RECT& r = confirmAnswer ? state.okRect : state.cancelRect;
      // Posted rather than sent, so the click waits in the queue and is handled after this hook
      // has returned.
      PostMessageW(dialog, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    };
  }
  void TearDown() override {
    // Workers stop first: one still running could call the starter, which writes to members of
    // this fixture.
    impl().stopWorkers();
    setShellStarter(previousStarter);
    // The hooks capture the fixture and locals of the tests, so they must not outlive the test.
    impl().chooser = {};
  }
  // Opens a menu, reads it and chooses the command.
  template <typename Open>
  MenuItems choose(UINT command, Open open) {
    MenuItems items;
    // The hook receives the finished menu, records it and returns the command as the user's
    // choice; 0 stands for a menu closed without choosing. It returns the command even if that
    // item is greyed, so the tests also reach the handler behind a greyed item.
    impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
      items.read(menu);
      return command;
    };
    open();
    return items;
  }
  // What the shell was asked to open, waiting up to a few seconds for a worker.
  std::vector<std::wstring> openedAfterWorker(std::size_t count) {
    // At most 500 rounds of 10 ms, about five seconds. On timeout it returns what has arrived, so
    // the caller's comparison fails instead of hanging. A count of 0 is met at once and does not
    // wait.
    for (int i = 0; i < 500; ++i) {
      {
        // The lock ends with this inner block, before the sleep, so a worker can record its
        // request meanwhile.
        std::lock_guard lock(openedMutex);
        if (opened.size() >= count) break;
      }
      Sleep(10);
    }
    std::lock_guard lock(openedMutex);
    return opened;
  }
  std::mutex openedMutex;
  std::vector<std::wstring> opened;
  ShellStarter previousStarter;
  std::vector<std::wstring> asked;
  // Read when a dialog opens, so a test may change it between two choices.
  bool confirmAnswer = true;
};

// A suspended row with a known parent and no SHA-256 set here; tests that need a hash or an orphan
// change the result.
ProcessRow process(std::uint64_t id, const std::wstring& name) {
  ProcessRow r = test::FakeEngine::processRow(id, name, ProcessStatus::Suspended);
  r.path = L"C:\\Apps\\" + name;
  r.parentName = L"explorer.exe";
  r.parentPath = L"C:\\Windows\\explorer.exe";
  r.caught = nowFileTime();
  return r;
}

TEST_F(ViewMenus, ProcessMenuAnswersForTheSelectedRows) {
  // A braced list is evaluated left to right, so c.exe takes its caught time last.
  engine().rows = {process(1, L"a.exe"), process(2, L"b.exe"), process(3, L"c.exe")};
  ++engine().rev;
  impl().showPage(page::activity);
  // Item -1 applies the state to every row of the list.
  ListView_SetItemState(impl().controlWindow(310), -1, LVIS_SELECTED, LVIS_SELECTED);
  // Newest first: c.exe is the subject row.
  struct Case {
    // The command the menu returns, and the exact answers the engine must then hold, in order.
    UINT command;
    std::vector<std::pair<std::wstring, std::uint64_t>> answers;
  };
  const Case cases[] = {
      {2, {{L"suspend", 3}, {L"suspend", 2}, {L"suspend", 1}}},
      {14, {{L"trustTree", 3}, {L"trustTree", 2}, {L"trustTree", 1}}},
      {9, {{L"ignoreParent", 3}}},   // the subject row only
      {13, {{L"ignoreParent", 3}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    // Cleared each round so the comparison covers this command alone; the selection stays as it
    // is.
    engine().answers.clear();
    const MenuItems items = choose(c.command, [] { impl().processMenu(POINT{10, 10}); });
    EXPECT_EQ(engine().answers, c.answers) << c.command;
    EXPECT_EQ(items.text(8), L"This program (c.exe)");
    EXPECT_EQ(items.text(200), L"Process location (c.exe)");
    EXPECT_EQ(items.text(201), L"Parent location (explorer.exe)");
    EXPECT_TRUE(items.submenus.at(L"Launched by explorer.exe"));
  }
  // Terminate asks first and names the subject row alone.
  engine().answers.clear();
  confirmAnswer = false;
  choose(6, [] { impl().processMenu(POINT{10, 10}); });
  EXPECT_TRUE(engine().answers.empty()) << "declined";
  confirmAnswer = true;
  choose(6, [] { impl().processMenu(POINT{10, 10}); });
  EXPECT_EQ(engine().answers.size(), 3u);
  // The declined question counts too: asked[0] was refused, asked[1] accepted. Each entry is
  // title, line break, text.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], L"Terminate process?\nTerminate c.exe and its child processes? Unsaved work in them is lost.");
}

TEST_F(ViewMenus, ProcessWithoutParentOrHashGreysWhatItCannotDo) {
  ProcessRow orphan = process(1, L"orphan.exe");
  // Without a parent path the submenu heading falls back to "its parent (unknown)", while the
  // location item still shows the parent's name, "exited".
  orphan.parentPath.clear();
  orphan.parentName = L"exited";
  orphan.path = L"C:\\nowhere\\orphan.exe";
  orphan.virusTotal.kind = VirusTotalResult::pending;
  engine().rows = {orphan};
  ++engine().rev;
  impl().showPage(page::activity);
  ListView_SetItemState(impl().controlWindow(310), 0, LVIS_SELECTED, LVIS_SELECTED);
  // Command 7 is returned although the item is greyed, so this also checks that the handler itself
  // opens nothing.
  const MenuItems items = choose(7, [] { impl().processMenu(POINT{10, 10}); });
  EXPECT_FALSE(items.submenus.at(L"Launched by its parent (unknown)"));
  EXPECT_EQ(items.text(201), L"Parent location (exited)");
  EXPECT_FALSE(items.enabled(201));
  EXPECT_EQ(items.text(215), L"VT\t\u2026");
  EXPECT_FALSE(items.enabled(218)) << "no SHA-256 to copy";
  // No hash and no file to hash: the page is not offered, and nothing opens.
  EXPECT_FALSE(items.enabled(7));
  EXPECT_TRUE(openedAfterWorker(0).empty());

  // A real hash opens exactly its page.
  engine().rows[0].sha256 = std::wstring(64, L'f');
  ++engine().rev;
  impl().refreshPage(true);
  // The row is selected again after the refresh, because the menu works on the selected rows.
  ListView_SetItemState(impl().controlWindow(310), 0, LVIS_SELECTED, LVIS_SELECTED);
  choose(7, [] { impl().processMenu(POINT{10, 10}); });
  EXPECT_EQ(openedAfterWorker(1), (std::vector<std::wstring>{virusTotalFileLink(std::wstring(64, L'f'))}));
}

TEST_F(ViewMenus, CopyRowsAndAllDetails) {
  MenuTargets targets;
  targets.name = L"tool.exe";
  targets.path = L"C:\\" + std::wstring(100, L'x') + L"\\tool.exe";
  targets.pid = L"42";
  // The full text has 117 characters: 5 for "Path" and the tab, 3 for the drive, 100 for the
  // folder and 9 for the file name. The item keeps the first 87 and adds an ellipsis.
  EXPECT_EQ(copyItemText(6, targets), (L"Path\t" + targets.path).substr(0, 87) + L"\u2026");
  // A missing value is a long dash in the menu but a plain hyphen in the details text below.
  EXPECT_EQ(copyItemText(9, targets), L"MD5\t\u2014");
  const std::wstring details = allDetailsText(targets);
  EXPECT_EQ(details.substr(0, 24), L"Process: tool.exe\r\nPID: ");
  EXPECT_EQ(details.substr(details.size() - 8), L"MD5: -\r\n");
  // The labels replace the default wording: row 0 takes the subject label, row 3 the related
  // label, and row 4 the related label with " path" added.
  targets.subjectLabel = L"File";
  targets.relatedLabel = L"Process";
  EXPECT_EQ(copyRowLabel(0, targets), L"File");
  EXPECT_EQ(copyRowLabel(3, targets), L"Process");
  EXPECT_EQ(copyRowLabel(4, targets), L"Process path");
  // Choosing a cut item copies the whole value.
  ASSERT_TRUE(impl().runMenuCommand(216, targets));
  EXPECT_EQ(clipboardText(harness->window()), targets.path);
  // False means the shared commands do not include this one, so each menu has to handle it itself.
  EXPECT_FALSE(impl().runMenuCommand(7, targets));

  // Selected rows copy as tab-separated lines, column 0 empty.
  engine().rows = {process(1, L"a.exe"), process(2, L"b.exe")};
  ++engine().rev;
  impl().showPage(page::activity);
  ListView_SetItemState(impl().controlWindow(310), -1, LVIS_SELECTED, LVIS_SELECTED);
  impl().copySelectedRows(310);
  const std::vector<std::wstring> lines = split(clipboardText(harness->window()), L'\n');
  // Two rows give three pieces, because every line ends in CR LF: the split leaves the CR on each
  // line and an empty piece after the last LF.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 3), L"\t1\t");
  EXPECT_EQ(lines[1].substr(0, 3), L"\t2\t");
  EXPECT_EQ(lines[0].back(), L'\r');
  EXPECT_TRUE(lines[2].empty());
}

// Adds a real file on disk, so that hashing and trusting have something to read, and a one-row
// files page to open the menu on.
class FileMenus : public ViewMenus {
 protected:
  void SetUp() override {
    ViewMenus::SetUp();
    folder = harness->dataFolder() + L"\\Downloads";
    // The result is not checked: a folder that already exists serves as well, and the file in it
    // is written anew.
    CreateDirectoryW(folder.c_str(), nullptr);
    file = folder + L"\\setup.exe";
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(out, "MZ test program", 15, &written, nullptr);
    CloseHandle(out);
  }
  // Takes the event by value, fills in id, sequence and times, and makes it the only one. The row
  // can be selected only after the page is shown and refreshed, so keep that order.
  void show(FileEvent event) {
    event.id = 1;
    event.sequence = ++sequence;
    event.time = event.made = nowFileTime();
    harness->files.fileEvents = {event};
    harness->files.seq += 1;
    impl().showPage(page::files);
    impl().refreshPage(true);
    ListView_SetItemState(impl().controlWindow(962), 0, LVIS_SELECTED, LVIS_SELECTED);
  }
  std::wstring folder;
  std::wstring file;
  std::uint64_t sequence = 0;
};

TEST_F(FileMenus, DeletedProgramWithHashOffersItsPageButNoRules) {
  FileEvent gone;
  gone.kind = FileChangeKind::Deleted;
  gone.path = folder + L"\\gone.exe";
  gone.sha256 = std::wstring(64, L'c');
  gone.process = L"setup.exe";
  // Set before the menu opens, since the archive item depends on it.
  harness->config().settings.archiveFiles = false;
  show(gone);
  const MenuItems items = choose(1, [] { impl().fileMenu(POINT{10, 10}); });
  EXPECT_TRUE(items.enabled(1));
  EXPECT_FALSE(items.enabled(2));
  EXPECT_FALSE(items.enabled(3));
  // In the file menu the path row holds the containing folder, not the whole file path.
  EXPECT_EQ(items.text(216), L"Path\t" + folder);
  EXPECT_EQ(items.text(200), L"File location (gone.exe)");
  EXPECT_EQ(items.text(4), L"Don't record this folder (Downloads)");
  // The item is left out, not greyed, so its absence is checked by count; enabled() would be false
  // in both cases.
  EXPECT_EQ(items.commands.count(6), 0u) << "archiving is off";
  EXPECT_FALSE(items.enabled(211)) << "no process id";
  EXPECT_EQ(openedAfterWorker(1), (std::vector<std::wstring>{virusTotalFileLink(std::wstring(64, L'c'))}));
}

TEST_F(FileMenus, FileWithoutHashIsHashedOnAWorkerBeforeItsPageOpens) {
  FileEvent written;
  written.kind = FileChangeKind::Created;
  written.path = file;
  written.sha256 = L"not-a-hash";  // never put into an address
  show(written);
  choose(1, [] { impl().fileMenu(POINT{10, 10}); });
  const FileHashes expected = hashFileAtPath(file);
  // Without this check an unreadable file would leave no proper hash to compare the opened page
  // with.
  ASSERT_TRUE(expected.valid);
  EXPECT_EQ(openedAfterWorker(1), (std::vector<std::wstring>{virusTotalFileLink(expected.sha256)}));
}

TEST_F(FileMenus, TrustAndFolderSettings) {
  FileEvent written;
  written.kind = FileChangeKind::Created;
  written.path = file;
  written.processPath = L"C:\\Apps\\writer.exe";
  harness->config().settings.archiveFiles = true;
  // Both folder lists start empty because they are compared whole below.
  harness->config().settings.excluded.clear();
  harness->config().settings.notArchived.clear();
  show(written);
  harness->rules().clear(ListKind::Trust);
  // Trust without a known hash: the rule store hashes the file on a worker.
  const MenuItems items = choose(2, [] { impl().fileMenu(POINT{10, 10}); });
  EXPECT_EQ(items.text(6), L"Don't archive this folder (Downloads)");
  impl().stopWorkers();  // joins; a standalone add finishes regardless
  const auto trusted = harness->rules().listOfKind(ListKind::Trust);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_TRUE(equalsNoCase(trusted[0].path, file));
  choose(4, [] { impl().fileMenu(POINT{10, 10}); });
  // The folder is stored with a closing backslash, which the fixture's own folder string lacks.
  EXPECT_EQ(harness->config().settings.excluded, (std::vector<std::wstring>{folder + L"\\"}));
  choose(6, [] { impl().fileMenu(POINT{10, 10}); });
  EXPECT_EQ(harness->config().settings.notArchived, (std::vector<std::wstring>{folder + L"\\"}));
  harness->screenshot(L"files-menu-page");
}

TEST_F(ViewMenus, RulesMenuSharesOpenCopyAndTheHashedLookUp) {
  const std::wstring file = harness->dataFolder() + L"\\ruled.exe";
  HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(out, "rule me", 7, &written, nullptr);
  CloseHandle(out);
  RuleStore& store = harness->rules();
  store.clear(ListKind::Trust);
  store.clear(ListKind::Ignore);
  ASSERT_TRUE(store.add(ListKind::Trust, file, nullptr, L""));
  impl().showPage(page::rules);
  impl().refreshPage(true);
  // Must stop the test on failure, as the next lines use ruleRows[0].
  ASSERT_EQ(impl().ruleRows.size(), 1u);
  // A rule that lost its hash text: the file is hashed on a worker, never sent as it stands.
  impl().ruleRows[0].sha256.clear();
  ListView_SetItemState(impl().controlWindow(509), 0, LVIS_SELECTED, LVIS_SELECTED);
  const MenuItems items = choose(5, [] { impl().rulesMenu(POINT{10, 10}); });
  EXPECT_TRUE(items.enabled(5));
  EXPECT_EQ(items.text(200), L"Process location (ruled.exe)");
  EXPECT_FALSE(items.enabled(219)) << "rules keep no MD5";
  EXPECT_EQ(items.text(219), L"MD5\t\u2014");
  EXPECT_EQ(openedAfterWorker(1), (std::vector<std::wstring>{virusTotalFileLink(hashFileAtPath(file).sha256)}));
  // Gone and without a hash: greyed.
  impl().ruleRows[0].path = harness->dataFolder() + L"\\gone.exe";
  // The hash was already cleared above, so with the file gone too nothing is left to look up.
  // Answer 0 reads the menu without choosing anything.
  EXPECT_FALSE(choose(0, [] { impl().rulesMenu(POINT{10, 10}); }).enabled(5));
}

TEST_F(ViewMenus, ListChoicePopupAndRulesFilterPickTheList) {
  // The popup below a button: its three items, where it opens, and what each answer picks.
  const std::optional<ListKind> picks[4] = {std::nullopt, ListKind::Trust, ListKind::Suspend, ListKind::Ignore};
  RECT button{};
  GetWindowRect(impl().controlWindow(506), &button);
  for (UINT answer = 0; answer < 4; ++answer) {
    MenuItems items;
    POINT shownAt{-1, -1};
    // Sets the hook directly instead of using choose(), because the point where the popup opens is
    // checked too: the button's lower left corner in screen coordinates.
    impl().chooser.menu = [&](HMENU menu, POINT at) -> UINT {
      items.read(menu);
      shownAt = at;
      return answer;
    };
    EXPECT_EQ(impl().addToListMenu(506), picks[answer]) << "answer " << answer;
    EXPECT_EQ(items.text(1), L"Add to Trust list");
    EXPECT_EQ(items.text(2), L"Add to Suspend list");
    EXPECT_EQ(items.text(3), L"Add to Ignore list");
    EXPECT_EQ(shownAt.x, button.left);
    EXPECT_EQ(shownAt.y, button.bottom);
  }
  // The filter combobox: "All" picks none, the others their list; the Rules rows follow it.
  const std::wstring folder = harness->dataFolder() + L"\\";
  for (const wchar_t* name : {L"trusted.exe", L"held.exe", L"added.exe"}) {
    HANDLE out = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    // Eight bytes are four wide characters, "trus", "held" and "adde", so the three files differ
    // in content and in hash.
    WriteFile(out, name, 8, &written, nullptr);
    CloseHandle(out);
  }
  RuleStore& store = harness->rules();
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore}) store.clear(kind);
  ASSERT_TRUE(store.add(ListKind::Trust, folder + L"trusted.exe", nullptr, L""));
  ASSERT_TRUE(store.add(ListKind::Suspend, folder + L"held.exe", nullptr, L""));
  impl().showPage(page::rules);
  // One Trust and one Suspend rule exist: "All" shows 2 rows, Trust 1, Suspend 1 and Ignore 0.
  const std::size_t rowsShown[4] = {2, 1, 1, 0};
  for (int selection = 0; selection < 4; ++selection) {
    SendMessageW(impl().controlWindow(500), CB_SETCURSEL, selection, 0);
    EXPECT_EQ(impl().rulesListFilter(), picks[selection]) << "selection " << selection;
    // CB_SETCURSEL sends no selection-change notice to the parent, so the page is refreshed by
    // hand.
    impl().refreshPage(true);
    EXPECT_EQ(impl().ruleRows.size(), rowsShown[selection]) << "selection " << selection;
  }
  // With a list in the filter, "Add file" asks no list and adds to the filtered one.
  SendMessageW(impl().controlWindow(500), CB_SETCURSEL, 2, 0);
  bool menuShown = false;
  impl().chooser.menu = [&](HMENU, POINT) -> UINT {
    menuShown = true;
    // The answer 1 would pick Trust. If the popup did appear, the file would go to the wrong list
    // and the checks below would show it.
    return 1;
  };
  impl().chooser.files = [&] { return std::vector<std::wstring>{folder + L"added.exe"}; };
  impl().addFolderPrograms(false);
  // The add may finish later, so this waits up to about five seconds and handles window messages
  // meanwhile. It ends as soon as the second Suspend rule is there.
  for (int i = 0; i < 500 && store.listOfKind(ListKind::Suspend).size() < 2; ++i) {
    test::pumpMessages();
    Sleep(10);
  }
  EXPECT_FALSE(menuShown);
  EXPECT_EQ(store.listOfKind(ListKind::Suspend).size(), 2u);
  EXPECT_EQ(store.listOfKind(ListKind::Trust).size(), 1u);
  // Puts the filter back to "All" so that it does not stay on Suspend in this window.
  SendMessageW(impl().controlWindow(500), CB_SETCURSEL, 0, 0);
}

}  // namespace
}  // namespace corvantis
