// The files settings dialog in the real window, opened from the Files page and driven with
// messages while its own loop runs: what reaches settings.ini, the log, the monitor's callback, the
// folder list and the saved extension sets.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include <deque>
#include <functional>
#include <memory>

#include "config/config.h"
#include "core/log.h"
#include "core/shell.h"
#include "core/text.h"
#include "support/dialog_answers.h"
#include "support/view_harness.h"
#include "ui/frame/control_theme.h"
#include "ui/pages/files_settings.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Steps that run from the dialog's own loop, after the keys posted before them were handled there.
std::deque<std::function<void()>> pendingSteps;

// Timer callback that runs one step from the front of the queue. The timer is killed first because
// it would otherwise repeat, and the step is taken off the queue before it runs, so a step may
// itself call then() without disturbing the entry being executed.
void CALLBACK runNextStep(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (pendingSteps.empty()) return;
  std::function<void()> step = std::move(pendingSteps.front());
  pendingSteps.pop_front();
  step();
}

// Each call makes a new thread timer, so there is one timer for each queued step and the steps run
// in the order they were added. Windows produces timer messages only when no posted message is
// waiting, which lets keys posted earlier reach their control first.
void then(std::function<void()> step) {
  pendingSteps.push_back(std::move(step));
  SetTimer(nullptr, 0, 10, &runNextStep);
}

// A step that waits, from the dialog's loop, until what it checks has happened (or the time is up):
// on a loaded machine an edit's end and reopening can take more than one round of the loop.
struct WaitingStep {
  std::function<bool()> ready;
  std::function<void()> step;
  ULONGLONG deadline = 0;
};

// Checks once and, if it is too early, queues itself again, so the dialog's loop keeps handling
// messages between two checks. At the deadline the step runs anyway: its expectations then report
// what is missing, and it can still close the dialog. The shared pointer keeps both functions
// alive from one round to the next.
void pollWaitingStep(const std::shared_ptr<WaitingStep>& waiting) {
  if (waiting->ready() || GetTickCount64() >= waiting->deadline) {
    waiting->step();
    return;
  }
  then([waiting] { pollWaitingStep(waiting); });
}

void thenWhen(std::function<bool()> ready, std::function<void()> step, DWORD timeoutMs = 5000) {
  auto waiting = std::make_shared<WaitingStep>(WaitingStep{std::move(ready), std::move(step), GetTickCount64() + timeoutMs});
  then([waiting] { pollWaitingStep(waiting); });
}

// A drop of these paths as Explorer hands it over: DROPFILES and the wide names, ending with two NULs.
HGLOBAL dropOf(const std::vector<std::wstring>& paths) {
  std::wstring names;
  for (const std::wstring& path : paths) names += path + L'\0';
  names += L'\0';
  // GHND gives movable, zeroed memory, so the fields not set below are zero. The size covers the
  // header and the names with both closing NULs.
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  // An offset in bytes from the start of the structure, not a pointer: the names follow directly
  // after it.
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), names.data(), names.size() * sizeof(wchar_t));
  GlobalUnlock(memory);
  return memory;
}

// Each test gives open() the text of settings.ini and a function that drives the dialog. The click
// that opens the dialog returns only after it has closed, so live controls are checked inside that
// function, and saved settings, the log and the callback count after open() returns.
class FilesSettings : public ::testing::Test {
 protected:
  // One window for the suite: making it is the slow part of a test.
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    // The counter is static because the window is made before a test object exists; the callback
    // therefore captures nothing.
    options.callbacks.filesSettingsChanged = [] { ++filesSettingsChanged; };
    harness = new test::ViewHarness(std::move(options));
  }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  // The window is shared by the suite, so the counter and the chooser hooks of the previous test
  // are cleared first. The file must be written and loaded before the dialog opens, since the
  // dialog is to start from these values.
  void open(const std::string& settingsText, std::function<void(HWND)> drive) {
    filesSettingsChanged = 0;
    impl().chooser.folders = nullptr;
    impl().chooser.menu = nullptr;
    ASSERT_TRUE(test::writeFileBytes(harness->dataFolder() + L"\\settings.ini", settingsText));
    ASSERT_TRUE(harness->config().load(false));
    answers.attach(impl());
    // Called with the dialog's window once it exists. It keeps the handle and the object behind it
    // for the helpers below; self may be used only while the dialog is open.
    impl().chooser.modalWindow = [this, drive](HWND dialog) {
      this->dialog = dialog;
      self = reinterpret_cast<ConfigDialog*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
      drive(dialog);
    };
    impl().showPage(page::files);
    harness->settle();
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(960, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(960)));
  }
  View::Impl& impl() { return harness->impl(); }
  HWND control(int id) { return GetDlgItem(dialog, id); }
  void command(int id) { SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  // Selects the old text so that the first character replaces it, then sends the characters one at
  // a time as typing would. An empty text would leave the old contents, merely selected.
  void type(int id, const std::wstring& text) {
    SetFocus(control(id));
    SendMessageW(control(id), EM_SETSEL, 0, -1);
    for (wchar_t c : text) SendMessageW(control(id), WM_CHAR, c, 0);
  }
  // A key as the loop receives it from the keyboard: posted to the focused control.
  void postKey(int id, WPARAM key) { PostMessageW(control(id), WM_KEYDOWN, key, 0); }
  Settings saved() { return harness->savedSettings(); }
  bool logged(const std::wstring& text) { return test::logHas(text); }
  void photograph(const std::wstring& name) {
    // Everything is repainted and waiting messages are handled before the capture, so the picture
    // shows the current state.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    test::pumpMessages();
    const test::Screenshot shot = test::captureWindow(dialog);
    test::savePng(shot, test::screenshotFolder() + L"\\" + name + L"-" + test::ViewHarness::backEnd() + L".png");
    EXPECT_GT(shot.distinctColours(), 20u) << "the dialog is drawn";
  }

  static test::ViewHarness* harness;
  static int filesSettingsChanged;
  test::DialogAnswers answers;
  HWND dialog = nullptr;
  ConfigDialog* self = nullptr;
};
test::ViewHarness* FilesSettings::harness = nullptr;
int FilesSettings::filesSettingsChanged = 0;

TEST_F(FilesSettings, EnterInTheExtensionBoxSavesEverythingTheUserChanged) {
  test::TempFolder folders;
  const std::wstring tools = folders.child(L"Tools");
  const std::wstring build = folders.child(L"Build");
  CreateDirectoryW(tools.c_str(), nullptr);
  CreateDirectoryW(build.c_str(), nullptr);
  ASSERT_TRUE(test::writeFileBytes(folders.child(L"notes.txt"), "x"));
  std::size_t rowsAfterAdd = 0;
  open("[Files]\r\nAllExtensions=1\r\nAutoCleanMinutes=45\r\nAutoCleanRows=300\r\n", [&](HWND) {
    EXPECT_EQ(windowText(GetParent(control(10))), L"Files settings");
    EXPECT_FALSE(IsWindowEnabled(control(13))) << "\"All\" keeps the box off";
    EXPECT_FALSE(IsWindowEnabled(impl().window)) << "modal over the main window";
    command(12);  // Only these
    // Four entries with mixed separators, case and wildcards: they end as .exe, .dll and .js in
    // the order typed, the second exe being dropped as a duplicate.
    type(13, L"EXE, *.Dll;js .exe");
    command(22);  // Written off
    impl().chooser.folders = [&](const std::wstring& title) {
      EXPECT_EQ(title, L"Folders not to record");
      // The same folder with and without its final backslash. Stored paths end with one, so both
      // become a single row.
      return std::vector<std::wstring>{tools, tools + L"\\"};
    };
    command(18);
    // Dropped items: folders are added, files are not.
    PostMessageW(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf({build, folders.child(L"notes.txt")})), 0);
    test::pumpMessages();
    rowsAfterAdd = static_cast<std::size_t>(ListView_GetItemCount(control(17)));
    photograph(L"files-settings");
    // Posted rather than sent, because Enter has to pass through the dialog's own loop, which goes
    // on only after this function returns.
    postKey(13, VK_RETURN);
  });
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_TRUE(IsWindowEnabled(impl().window));
  const Settings s = saved();
  EXPECT_FALSE(s.allExtensions);
  EXPECT_EQ(s.extensions, (std::vector<std::wstring>{L".exe", L".dll", L".js"}));
  EXPECT_FALSE(s.recordWritten);
  EXPECT_TRUE(s.recordCreated);
  EXPECT_EQ(s.filesAutoCleanMinutes, 60) << "45 shows as 1 hour and is written so";
  EXPECT_EQ(s.filesAutoCleanRows, 500);
  EXPECT_EQ(s.excluded, (std::vector<std::wstring>{tools + L"\\", build + L"\\"})) << "one row for the same folder";
  EXPECT_GE(rowsAfterAdd, 5u) << "the user rows and the built-in rows";
  EXPECT_EQ(filesSettingsChanged, 1);
  EXPECT_TRUE(logged(L"Files settings saved"));
}

// The dialog's lists (their scroll bars with them) and edits take the theme's visual style.
TEST_F(FilesSettings, ListsAndEditsTakeTheThemesVisualStyle) {
  for (const bool dark : {true, false}) {
    harness->click(dark ? 803 : 802);  // the theme choice: Dark, Light
    ASSERT_EQ(impl().dark, dark);
    std::vector<std::wstring> styles;
    int lists = 0;
    open("", [&](HWND d) {
      std::vector<HWND> children;
      // The callback can't capture, so the vector travels through the LPARAM.
      EnumChildWindows(
          d, [](HWND child, LPARAM found) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&children));
      for (HWND child : children) {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        const bool list = std::wstring(name) == WC_LISTVIEWW;
        if (!list && _wcsicmp(name, L"Edit") != 0) continue;
        lists += list ? 1 : 0;
        const wchar_t* style = appliedControlTheme(child);
        // A control without an applied style is recorded as a word that matches neither theme, so
        // it fails the comparison below instead of being skipped.
        styles.push_back(style ? style : L"(none)");
      }
      postKey(13, VK_ESCAPE);
    });
    EXPECT_GE(lists, 1);
    const std::wstring wanted = dark ? L"DarkMode_Explorer" : L"Explorer";
    EXPECT_FALSE(styles.empty());
    for (const std::wstring& style : styles) EXPECT_EQ(style, wanted) << (dark ? "dark" : "light");
  }
  // The theme stays with the shared window, so it has to be put back here.
  harness->click(801);  // System, as the other tests find it
}

TEST_F(FilesSettings, OnlyTheseWithAnEmptyBoxAsksAndEscapeWritesNothing) {
  std::string before;
  open("", [&](HWND) {
    // Read only now, after open() has written and loaded the file, so the comparison at the end
    // covers just what the dialog did.
    before = test::readFileBytes(harness->dataFolder() + L"\\settings.ini");
    command(12);
    // Only wildcards, dots and separators: no extension remains, so saving asks instead of storing
    // an empty list.
    type(13, L" * ; . ");
    command(25);
    EXPECT_EQ(answers.asked, std::vector<std::wstring>{L"No extensions yet"});
    EXPECT_TRUE(IsWindow(dialog));
    postKey(13, VK_ESCAPE);
  });
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ(filesSettingsChanged, 0);
  EXPECT_EQ(test::readFileBytes(harness->dataFolder() + L"\\settings.ini"), before);
}

TEST_F(FilesSettings, SavedSetsAreWrittenAtOnceAndStayWhenTheDialogIsCancelled) {
  open("[ExtensionSets]\r\nCount=1\r\nName1=web\r\nExtensions1=.html|.js\r\n", [&](HWND) {
    EXPECT_EQ(self->selectedSet, -1);
    // The order differs from the stored .html|.js and the set is still recognised.
    type(13, L".js .html");
    EXPECT_EQ(self->selectedSet, 0) << "a box equal to a set chooses it";
    // Save the box under another case of the name: same extensions, so no question.
    command(30);
    EXPECT_TRUE(IsWindowVisible(control(31)));
    // Spaces and quotes around the name are removed, leaving WEB. It matches web regardless of
    // case, so the existing set is renamed rather than a second one added.
    type(31, L"  'WEB'  ");
    postKey(31, VK_RETURN);
    // The posted Enter is handled only when the loop runs again, so what follows it must wait in a
    // later step. The nesting keeps each check behind its own key.
    then([&] {
      EXPECT_EQ(self->nameMode, 0);
      // A new set from a preset, then the same name with other extensions: the Replace question.
      command(16);
      command(30);
      type(31, L"Docs");
      postKey(31, VK_RETURN);
      then([&] {
        command(14);
        answers.primary = false;
        command(30);
        type(31, L"docs");
        postKey(31, VK_RETURN);
        then([&] {
          EXPECT_EQ(self->nameMode, 1) << "refused: still naming";
          command(32);
          EXPECT_EQ(self->nameMode, 0);
          answers.primary = true;
          photograph(L"files-settings-sets");
          command(26);  // Cancel
        });
      });
    });
  });
  EXPECT_EQ(answers.asked, std::vector<std::wstring>{L"Replace \u201CDocs\u201D?"});
  const Settings s = saved();
  ASSERT_EQ(s.extensionSets.size(), 2u);
  EXPECT_EQ(s.extensionSets[0].name, L"WEB");
  EXPECT_EQ(s.extensionSets[1].name, L"Docs");
  // The preset's extensions are still there, so the declined replacement changed nothing.
  EXPECT_EQ(s.extensionSets[1].extensions.size(), 13u);
  EXPECT_TRUE(logged(L"Extension set saved: WEB"));
  EXPECT_TRUE(logged(L"Extension set saved: Docs"));
  EXPECT_EQ(filesSettingsChanged, 0) << "Cancel: the dialog's own values are not taken";
  const std::string ini = test::readFileBytes(harness->dataFolder() + L"\\settings.ini");
  EXPECT_NE(ini.find("Name2=Docs"), std::string::npos);
}

TEST_F(FilesSettings, FolderRowsMoveBetweenKindsAreRemovedAndOpenOnlyAsFolders) {
  test::TempFolder folders;
  const std::wstring a = folders.child(L"a"), b = folders.child(L"b"), c = folders.child(L"c");
  for (const auto& f : {a, b, c}) CreateDirectoryW(f.c_str(), nullptr);
  std::vector<ShellRequest> launched;
  // Records each launch and reports success without starting anything. This hook lies outside the
  // window harness, so the test puts the previous one back itself.
  const ShellStarter previous = setShellStarter([&](const ShellRequest& r) {
    launched.push_back(r);
    return true;
  });
  std::wstring clipboard;
  // b stands in both lists. The rows become a and b with kind 0, then c with kind 1.
  open("[Files]\r\nExcluded=" + toUtf8(a) + "|" + toUtf8(b) + "\r\nNotArchived=" + toUtf8(b) + "|" + toUtf8(c) +
           "\r\n",
       [&](HWND) {
         ASSERT_EQ(self->folders.size(), 3u) << "a folder in both lists is one row, not recorded";
         EXPECT_EQ(self->folders[1].kind, 0);
         EXPECT_EQ(self->folders[2].kind, 1);
         HWND list = control(17);
         // Select row 0 and mark it "Recorded, not archived" from its menu.
         ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
         std::vector<std::wstring> menuTexts;
         // Stands in for the user's choice: it notes the entries offered and returns the command
         // to run, here 10, which changes the row's kind. The next hook returns 6, which opens the
         // folder.
         impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
           wchar_t text[128];
           for (int i = 0; i < GetMenuItemCount(menu); ++i) {
             if (GetMenuStringW(menu, i, text, 128, MF_BYPOSITION) > 0) menuTexts.push_back(text);
           }
           return 10;
         };
         // The position -1, -1 is what Windows sends when the menu is called from the keyboard, so
         // the selected row counts, not a point.
         SendMessageW(dialog, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(-1, -1));
         EXPECT_EQ(self->folders[0].kind, 1);
         EXPECT_NE(std::find(menuTexts.begin(), menuTexts.end(), L"Open in Explorer"), menuTexts.end());
         impl().chooser.menu = [](HMENU, POINT) -> UINT { return 6; };
         SendMessageW(dialog, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(-1, -1));
         // Remove rows 0 and 2: the row now at 0 is selected.
         ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
         ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
         ListView_SetItemState(list, 2, LVIS_SELECTED, LVIS_SELECTED);
         command(20);
         ASSERT_EQ(self->folders.size(), 1u);
         EXPECT_EQ(self->folders[0].path, b + L"\\");
         // After a and c are gone, b moves from index 1 to 0 and takes the selection.
         EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_SELECTED), 0);
         command(25);
       });
  setShellStarter(previous);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].verb, L"explore");
  EXPECT_EQ(launched[0].file, a);  // the folder's own final path, as the opener pinned it
  const Settings s = saved();
  EXPECT_EQ(s.excluded, std::vector<std::wstring>{b + L"\\"});
  EXPECT_TRUE(s.notArchived.empty());
}

TEST_F(FilesSettings, ATypedPathBreakingTheWildcardRulesIsRefusedAndTheEditorReopens) {
  open("[Files]\r\nExcluded=C:\\Old\\\r\n", [&](HWND) {
    HWND list = control(17);
    SetFocus(list);
    HWND edit = ListView_EditLabel(list, 0);
    ASSERT_NE(edit, nullptr);
    SetWindowTextW(edit, L"*\\build\\");
    PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);  // Enter reaches the label editor through the loop
    // Waits for both signs, the error text and an open editor, because the step below reads each
    // of them.
    thenWhen([&] { return !self->statusError.empty() && ListView_GetEditControl(control(17)) != nullptr; }, [&] {
      EXPECT_NE(self->statusError.find(L"first would cover every folder"), std::wstring::npos);
      EXPECT_EQ(self->folders[0].path, L"C:\\Old\\") << "a refused path is never stored";
      HWND reopened = ListView_GetEditControl(control(17));
      ASSERT_NE(reopened, nullptr) << "the editor reopens with the typed text";
      EXPECT_EQ(windowText(reopened), L"*\\build\\");
      photograph(L"files-settings-refused");
      // Typed again into whichever editor is open until the path is taken: a focus change coming from
      // the display can end an editor (its refused text reopens it) between the typing and the Enter.
      auto typedInto = std::make_shared<HWND>(nullptr);
      auto typeIntoOpenEditor = [this, typedInto] {
        HWND editor = ListView_GetEditControl(control(17));
        // Remembers the editor already typed into, so repeated polling doesn't type and press
        // Enter twice in the same one; a reopened editor has another handle and gets the text
        // again.
        if (editor == nullptr || editor == *typedInto) return;
        *typedInto = editor;
        SetWindowTextW(editor, L"d:/dev/*/build");
        PostMessageW(editor, WM_KEYDOWN, VK_RETURN, 0);
      };
      typeIntoOpenEditor();
      // The typing function is captured by copy: the step that declares it has returned by the
      // time this check runs.
      thenWhen([&, typeIntoOpenEditor] {
        if (self->folders[0].path != L"C:\\Old\\") return true;
        typeIntoOpenEditor();
        return false;
      }, [&] {
        EXPECT_TRUE(self->statusError.empty());
        EXPECT_EQ(self->folders[0].path, L"d:\\dev\\*\\build\\");
        EXPECT_FALSE(self->listRows[0].missing) << "wildcard rows are never looked up on disk";
        command(25);
      });
    });
  });
  EXPECT_EQ(saved().excluded, std::vector<std::wstring>{L"d:\\dev\\*\\build\\"});
}

TEST(FilesSettingsText, FolderEntriesAndSetNames) {
  struct Case {
    const wchar_t* typed;
    const wchar_t* stored;
    bool taken;
  };
  // The stored text is checked even for refused entries, because normalising comes first: slashes
  // turn round, double quotes go and a final backslash is added. Single quotes stay, so that entry
  // no longer starts with a drive; a wildcard in place of the share name is refused too.
  const Case cases[] = {
      {L"d:/dev/*/build", L"d:\\dev\\*\\build\\", true},
      {L"\"C:\\Tools\"", L"C:\\Tools\\", true},
      {L"'C:\\Tools'", L"'C:\\Tools'\\", false},
      {L"\\\\server\\share", L"\\\\server\\share\\", true},
      {L"\\\\server\\*", L"\\\\server\\*\\", false},
      {L"build\\*", L"build\\*\\", false},
      {L"*\\build\\", L"*\\build\\", false},
  };
  for (const Case& c : cases) {
    const std::wstring stored = normaliseFolderText(c.typed);
    EXPECT_EQ(stored, c.stored) << c.typed;
    EXPECT_EQ(folderPatternProblem(stored).empty(), c.taken) << c.typed;
  }
  EXPECT_NE(folderPatternProblem(L"*\\build\\").find(L"\u201C*\u201D first would cover every folder"), std::wstring::npos);
  EXPECT_NE(folderPatternProblem(L"build\\").find(L"starts with a drive or a share"), std::wstring::npos);
  EXPECT_EQ(cleanSetName(L"  ' web '  "), L"web");
  EXPECT_EQ(cleanSetName(L"a\tb"), L"a b");
  // Names are cut at 60 characters, so 70 become 60.
  EXPECT_EQ(cleanSetName(std::wstring(70, L'x')).size(), 60u);
  // A single ampersand in a menu marks the next letter as its access key; doubling it shows the
  // character.
  EXPECT_EQ(escapeMenuText(L"R&D"), L"R&&D");
  // Empty parts are left out along with their separator, so the result has no leading space.
  EXPECT_EQ(joinWith({L"", L"a", L"b"}, L" "), L"a b");
}

}  // namespace
}  // namespace corvantis
