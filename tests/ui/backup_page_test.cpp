// The Backup page and the one save path of every page, in the real window with both back ends.
#include <gtest/gtest.h>

#include "host/backup_files.h"
#include "support/screen_capture.h"
#include "ui/pages_fixture.h"

namespace corvantis {
namespace pages_test {
namespace {

// ---- Saves -----------------------------------------------------------------------------------------

TEST_P(Pages, EverySaveGoesThroughOnePathAndAConnectedWindowNeverWritesTheFile) {
  impl().showPage(page::backup);
  harness->settle();
  click(973);  // automatic backups on
  EXPECT_TRUE(stored().backupEnabled);
  EXPECT_EQ(settingsChangedCalls, 1);
  click(983);  // keep at most 25
  EXPECT_EQ(stored().backupKeepCount, 25);
  // A view choice is stored quietly: never a question.
  impl().showPage(page::files);
  impl().showPage(page::activity);
  if (connected()) {
    EXPECT_FALSE(exists(settingsPath())) << "the service's file is the service's to write";
    ASSERT_GE(stores.size(), 3u);
    EXPECT_TRUE(stores[0].mayAsk);
    EXPECT_FALSE(stores.back().mayAsk) << "a tab switch asks nothing";
    EXPECT_TRUE(stores.back().files) << "and goes as the lighter request";
    // A save the service does not take is reported and the page shows what is in force.
    storeAnswer = false;
    impl().showPage(page::backup);
    click(980);  // keep: off
    EXPECT_EQ(asked.back(), L"Settings not saved");
    EXPECT_NE(texts.back().find(L"Wrong password."), std::wstring::npos);
    EXPECT_EQ(settings().backupKeepCount, 10) << "the stored settings are read back";
  } else {
    EXPECT_TRUE(stores.empty());
    EXPECT_EQ(saved().activityTab, 0);
  }
}

TEST_P(Pages, TheSizeFieldAsksForThePasswordOnlyWhenItLosesTheFocus) {
  if (!connected()) GTEST_SKIP() << "standalone saves never ask";
  harness->view().setSignInStart(true, true, false, true);
  impl().showPage(page::protection);
  click(1067);
  HWND field = impl().controlWindow(1027);
  SetFocus(field);
  SetWindowTextW(field, L"42");
  SendMessageW(impl().window, WM_TIMER, 0x3D01, 0);
  EXPECT_TRUE(stores.empty()) << "no question from a timer";
  SetFocus(impl().controlWindow(1107));
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_TRUE(stores[0].mayAsk);
  EXPECT_EQ(stores[0].settings.sizeLimitValue, 42);
}

// ---- Backup page -----------------------------------------------------------------------------------

TEST_P(Pages, BackupListNotesCopiesAndDeletes) {
  if (!connected()) {
    impl().showPage(page::backup);
    EXPECT_TRUE(exists(backupDir() + L"\\corvantis-backup-factory.json")) << "the store lays down the baseline";
  } else {
    ASSERT_TRUE(CreateDirectoryW(backupDir().c_str(), nullptr));
    ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-factory.json", "{}"));
  }
  ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-2026-01-02_0304.json", "{\"one\":1}"));
  ASSERT_TRUE(writeBytes(backupDir() + L"\\backup-notes.tsv", "corvantis-backup-2026-01-02_0304.json\tfirst\r\n"));
  impl().showPage(page::backup);
  harness->settle();
  ASSERT_EQ(impl().backupRows.size(), 2u);
  EXPECT_EQ(cell(0, 0), L"Fresh start");
  EXPECT_EQ(cell(0, 3), L"Pinned \u00B7 resets every setting and deletes every rule");
  EXPECT_EQ(cell(1, 1), L"corvantis-backup-2026-01-02_0304.json");
  EXPECT_EQ(cell(1, 2), L"9 B");
  EXPECT_EQ(cell(1, 3), L"first");
  EXPECT_EQ(impl().backupSummaryText(), L"1 backup \u00B7 9 B");
  EXPECT_EQ(impl().findControl(971)->detail, L"1");

  // Selection decides what is offered.
  selectRows({0, 1});
  EXPECT_FALSE(enabled(1004)) << "the baseline cannot be deleted";
  EXPECT_FALSE(enabled(1002));
  selectRows({1});
  EXPECT_TRUE(enabled(1002));
  EXPECT_TRUE(enabled(1004)) << "a connected window deletes through the service";
  EXPECT_EQ(impl().tooltipText(*impl().findControl(1004)), L"");

  // Save a copy: through the atomic writer, over what was there.
  const std::wstring copy = harness->dataFolder() + L"\\copy.json";
  ASSERT_TRUE(writeBytes(copy, "old"));
  impl().chooser.saveFile = [&](const std::wstring& name) {
    EXPECT_EQ(name, L"corvantis-backup-2026-01-02_0304.json");
    return copy;
  };
  click(1003);
  EXPECT_EQ(readBytes(copy), "{\"one\":1}");
  EXPECT_EQ(logged(L"Backup corvantis-backup-2026-01-02_0304.json copied to " + copy), 1);

  // Open folder shows the folder in Explorer, never "open" on a path.
  click(1005);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].verb, L"explore");
  EXPECT_TRUE(equalsNoCase(started[0].file, backupDir()) || started[0].file.find(L"backups") != std::wstring::npos)
      << toUtf8(started[0].file);

  const test::Screenshot shot = harness->screenshot(L"backup_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);

  // The menu offers the note and the delete in both arrangements.
  const std::vector<std::pair<std::wstring, bool>> items = menuItems();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[2], std::make_pair(std::wstring(L"Edit note\tF2"), true));
  EXPECT_EQ(items[3], std::make_pair(std::wstring(L"Delete\tDel"), true));

  // A note typed in place: Enter saves it, tabs become spaces; connected, the service writes it.
  impl().beginNoteEdit(1);
  HWND editor = impl().backupNoteEditor;
  ASSERT_NE(editor, nullptr);
  SetWindowTextW(editor, L"  before\tthe update  ");
  SendMessageW(editor, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(impl().backupNoteEditor, nullptr);
  EXPECT_EQ(readBytes(backupDir() + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-2026-01-02_0304.json\tbefore the update\r\n"));
  EXPECT_EQ(cell(1, 3), L"before the update");
  EXPECT_EQ(notedBackups.size(), connected() ? 1u : 0u);
  // Escape leaves the file alone.
  impl().beginNoteEdit(1);
  SetWindowTextW(impl().backupNoteEditor, L"discarded");
  SendMessageW(impl().backupNoteEditor, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(cell(1, 3), L"before the update");

  // Delete asks, deletes, logs and drops the note.
  selectRows({1});
  answers = {Answer{1}};
  click(1004);
  EXPECT_EQ(asked.back(), L"Delete this backup?");
  EXPECT_EQ(texts.back(), L"corvantis-backup-2026-01-02_0304.json will be deleted from the backup folder.");
  EXPECT_FALSE(exists(backupDir() + L"\\corvantis-backup-2026-01-02_0304.json"));
  EXPECT_EQ(logged(L"Deleted 1 backup"), 1);
  ASSERT_EQ(impl().backupRows.size(), 1u);
  EXPECT_EQ(impl().backupSummaryText(), L"0 backups");
  EXPECT_EQ(readBytes(backupDir() + L"\\backup-notes.tsv").find("corvantis-backup-2026-01-02_0304.json"),
            std::string::npos)
      << "the note went with its backup";
  if (connected()) {
    ASSERT_EQ(deleteRequests.size(), 1u);
    EXPECT_EQ(deleteRequests[0], std::vector<std::wstring>{L"corvantis-backup-2026-01-02_0304.json"});
  }
}

// A connected window whose notes and deletes the service would refuse (the restore's checks) keeps
// them off, and the Delete button's tooltip says why; once the service would take them they are on.
TEST_P(Pages, BackupChangesTheServiceWouldRefuseStayOffAndSayWhy) {
  if (!connected()) GTEST_SKIP() << "standalone the page writes its own folder";
  ASSERT_TRUE(CreateDirectoryW(backupDir().c_str(), nullptr));
  ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-factory.json", "{}"));
  const std::wstring backup = backupDir() + L"\\corvantis-backup-2026-01-02_0304.json";
  ASSERT_TRUE(writeBytes(backup, "{\"one\":1}"));
  backupRefusal = L"The watchdog password protects the backups: open the window with it to write notes or delete "
                  L"backups.";
  impl().showPage(page::backup);
  harness->settle();
  selectRows({1});
  EXPECT_TRUE(enabled(1002)) << "restore is the service's to refuse";
  EXPECT_FALSE(enabled(1004));
  EXPECT_EQ(impl().tooltipText(*impl().findControl(1004)), backupRefusal);
  // The mouse over the disabled button reaches the window, whose tooltip tool takes the button's place.
  RECT button{};
  GetWindowRect(impl().controlWindow(1004), &button);
  MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&button), 2);
  SendMessageW(impl().window, WM_MOUSEMOVE, 0,
               MAKELPARAM((button.left + button.right) / 2, (button.top + button.bottom) / 2));
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = impl().window;
  tool.uId = View::Impl::kDisabledTipId;
  ASSERT_TRUE(SendMessageW(impl().tooltips, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)));
  EXPECT_TRUE(EqualRect(&tool.rect, &button));
  wchar_t tip[512] = {};
  tool.lpszText = tip;
  SendMessageW(impl().tooltips, TTM_GETTEXTW, 512, reinterpret_cast<LPARAM>(&tool));
  EXPECT_EQ(std::wstring(tip), backupRefusal);
  const std::vector<std::pair<std::wstring, bool>> items = menuItems();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_FALSE(items[2].second) << "Edit note";
  EXPECT_FALSE(items[3].second) << "Delete";
  impl().beginNoteEdit(1);
  EXPECT_EQ(impl().backupNoteEditor, nullptr);
  impl().onBackupCommand(1004);
  EXPECT_TRUE(asked.empty()) << "nothing is asked";
  EXPECT_TRUE(deleteRequests.empty());
  EXPECT_TRUE(exists(backup));

  backupRefusal.clear();
  impl().syncToolbar();
  EXPECT_TRUE(enabled(1004));
  EXPECT_EQ(impl().tooltipText(*impl().findControl(1004)), L"");
  selectRows({0});
  EXPECT_FALSE(enabled(1004)) << "the fresh-start row cannot be deleted";
  EXPECT_EQ(impl().tooltipText(*impl().findControl(1004)), L"") << "and that needs no tooltip";
}

TEST_P(Pages, BackUpNowAndRestoreGoToTheShell) {
  impl().showPage(page::backup);
  harness->settle();
  click(1001);
  EXPECT_EQ(logged(L"Backup saved: corvantis-backup-"), 1);
  ASSERT_EQ(impl().backupRows.size(), connected() ? 1u : 2u);
  const int row = connected() ? 0 : 1;
  selectRows({row});
  answers = {Answer{2}};
  click(1002);
  EXPECT_EQ(asked.back(), L"Restore this backup?");
  EXPECT_TRUE(restored.empty()) << "refused";
  answers = {Answer{1}};
  click(1002);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0], impl().backupRows[row].file);
  if (!connected()) {
    selectRows({0});
    answers = {Answer{1}};
    click(1002);
    EXPECT_EQ(asked.back(), L"Fresh start?");
    EXPECT_EQ(restored.back(), L"corvantis-backup-factory.json");
  }
}

TEST_P(Pages, ChoosingTheBackupFolderSavesAndLogsOnlyWhenTaken) {
  impl().showPage(page::backup);
  const std::wstring folder = harness->dataFolder() + L"\\elsewhere";
  impl().chooser.folders = [&](const std::wstring& title) {
    EXPECT_EQ(title, L"Folder for Corvantis backups");
    return std::vector<std::wstring>{folder};
  };
  storeAnswer = false;
  if (connected()) {
    click(999);
    EXPECT_EQ(logged(L"Backups are saved in "), 0) << "not in force, not logged";
    storeAnswer = true;
  }
  click(999);
  EXPECT_EQ(stored().backupFolder, folder);
  EXPECT_EQ(logged(L"Backups are saved in " + folder), 1);
  EXPECT_TRUE(enabled(1000));
  click(1000);
  EXPECT_TRUE(stored().backupFolder.empty());
  EXPECT_EQ(logged(L"Backups are saved in the default folder again"), 1);
}

// The Backups card at 100 % and 150 % in a 1000x740 window: the hint under the list wraps whole
// inside its rectangle, the list keeps room for a few rows, and scrolled to the page's end with the
// mouse wheel, the hint's last line is drawn on the X screen below the list's rows.
TEST_P(Pages, BackupListAndHintShowWholeAtBothScales) {
  const std::unique_ptr<test::ViewHarness>& other = windows[connected() ? 0 : 1];
  if (other) ShowWindow(other->impl().window, SW_HIDE);
  // Standalone the page lays down the factory file itself; the service's folder has its own.
  ASSERT_TRUE(CreateDirectoryW(backupDir().c_str(), nullptr));
  if (connected()) ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-factory.json", "{}"));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(writeBytes(backupDir() + L"\\corvantis-backup-2026-01-0" + std::to_wstring(i) + L"_0304.json", "{}"));
  }
  Canvas& canvas = Canvas::instance();
  View::Impl& view = impl();
  for (const int dpi : {96, 144}) {
    SendMessageW(view.window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness->resize(1000, 740);
    view.showPage(page::backup);
    harness->settle();
    const std::string at = std::to_string(dpi) + " dpi" + toUtf8(suffix());
    HWND list = view.controlWindow(1006);
    EXPECT_GE(ListView_GetCountPerPage(list), 3) << at << ": the list has room for a few rows";
    RECT hint = view.backupStatusRect;
    const int width = hint.right - hint.left;
    const int needed = canvas.textHeight(kBackupHint, 1, width);
    if (dpi == 144) EXPECT_GT(canvas.measureText(kBackupHint, 1), width) << at << ": one line is too short";
    EXPECT_LE(needed, hint.bottom - hint.top) << at;
    RECT listRect{};
    GetWindowRect(list, &listRect);
    MapWindowPoints(HWND_DESKTOP, view.window, reinterpret_cast<POINT*>(&listRect), 2);
    EXPECT_LE(listRect.bottom, hint.top) << at << ": the hint stays below the list";

    // To the page's end: the hint is inside the visible part and drawn on the screen.
    for (int i = 0; i < 40 && view.settingsScroll < view.settingsScrollMax; ++i) {
      SendMessageW(view.window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    }
    harness->settle();
    hint = view.backupStatusRect;
    EXPECT_LE(hint.top + needed, view.contentRect.bottom + view.scale(10)) << at << ": the hint's end can be seen";
    EXPECT_TRUE(IsWindowVisible(list)) << at << ": the list shows, cut or whole";
    const test::Screenshot screen =
        harness->screenshotOfScreen(std::wstring(L"backup-hint-") + (dpi == 96 ? L"100" : L"150") + suffix());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const int line = canvas.textHeight(L"Ag", 1, width);
    const RECT last{hint.left, hint.top + needed - line, hint.left + view.scale(40), hint.top + needed};
    EXPECT_GT(screen.shareNotColour(last, view.palette[pal::surface]), 0.02) << at << ": the hint's last line";
    view.scrollSettingsPage(-view.settingsScrollMax);
  }
  SendMessageW(view.window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness->resize(1000, 740);
  if (other) ShowWindow(other->impl().window, SW_SHOWNOACTIVATE);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Pages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Connected") : std::string("Standalone");
                         });


}  // namespace
}  // namespace pages_test
}  // namespace corvantis
