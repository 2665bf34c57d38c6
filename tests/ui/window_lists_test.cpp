// The owner-data lists of the main window: counts, cell texts on demand, row colours, keys and the
// custom draw; and the row image list with its caches and the menu pictures.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <map>
#include <vector>

#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Fixture with one window and a fake engine for the suite. Tests fill engine().rows, raise rev and
// then show a page, which makes its list take up the new rows. SetUp empties the rows and goes
// back to the Overview, so showing the Activity page is a real change of page. It does not reset
// the settings, so a test that changes one must put it back itself.
class Lists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new test::ViewHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    engine().rows.clear();
    ++engine().rev;
    impl().showPage(page::overview);
  }
  static test::FakeEngine& engine() { return harness_->engine; }
  static View::Impl& impl() { return harness_->impl(); }
  // Reads a cell through the list control. An owner-data list stores no texts and asks its parent
  // for them, so this tests the window's answer. Texts are cut at 259 characters, and a cell
  // without an answer gives an empty string.
  static std::wstring itemText(HWND list, int row, int column) {
    wchar_t buffer[260] = {};
    ListView_GetItemText(list, row, column, buffer, 260);
    return buffer;
  }
  static test::ViewHarness* harness_;
};
test::ViewHarness* Lists::harness_ = nullptr;

TEST_F(Lists, FiftyThousandRowsAreAskedForOnDemand) {
  engine().rows.reserve(50000);
  for (int i = 0; i < 50000; ++i) {
    engine().rows.push_back(test::FakeEngine::processRow(i + 1, L"program" + std::to_wstring(i) + L".exe",
                                                         i % 7 == 0 ? ProcessStatus::Suspended : ProcessStatus::Allowed));
  }
  // Raised after the rows are complete, so the new revision stands for the full set.
  ++engine().rev;
  impl().showPage(page::activity);
  HWND list = impl().controlWindow(310);
  ASSERT_EQ(ListView_GetItemCount(list), 50000);
  // Newest first: the row the engine added last is the top row.
  EXPECT_EQ(itemText(list, 0, 8), L"C:\\Programs\\program49999.exe");
  // The top row is i = 49999 with id 50000; the fake engine gives it process id 1000 + 50000 =
  // 51000.
  EXPECT_EQ(itemText(list, 0, 4), std::to_wstring(1000 + 50000));
  EXPECT_EQ(itemText(list, 49999, 8), L"C:\\Programs\\program0.exe");
  // The window paints the icon columns itself; the list gets no text for them.
  EXPECT_EQ(itemText(list, 0, 3), L"");
  EXPECT_EQ(impl().cellText(310, 0, 3), L"program49999.exe");
  EXPECT_EQ(itemText(list, 60000, 4), L"") << "a row past the end gives nothing";
  const test::Screenshot shot = harness_->screenshot(L"activity-50000");
  // More than 2% of the card must differ from its background, so the rows were really painted and
  // not just counted.
  EXPECT_GT(shot.shareNotColour(impl().activityListCard, impl().palette[pal::surface]), 0.02);
  engine().rows.clear();
}

TEST_F(Lists, RowColoursFollowTheirState) {
  struct Case {
    ProcessStatus status;
    bool exited;
    int colour;
  };
  // The last case has the same status as the fourth but has exited: the muted colour must win over
  // the danger colour.
  const Case cases[] = {{ProcessStatus::Analyzing, false, pal::info},   {ProcessStatus::Flagged, false, pal::text},
                        {ProcessStatus::Trusted, false, pal::success},  {ProcessStatus::Suspended, false, pal::danger},
                        {ProcessStatus::Allowed, false, pal::success},  {ProcessStatus::Terminated, false, pal::mutedText},
                        {ProcessStatus::Suspended, true, pal::mutedText}};
  engine().rows.clear();
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    ProcessRow row = test::FakeEngine::processRow(id++, L"p.exe", c.status);
    row.exited = c.exited;
    engine().rows.push_back(row);
  }
  ++engine().rev;
  impl().showPage(page::activity);
  // Newest first: case i is shown at row n - 1 - i.
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(impl().rowTextColor(310, n - 1 - i), impl().palette[cases[i].colour]) << i;
  }
  // Row 99 does not exist; the colour falls back to that of plain text.
  EXPECT_EQ(impl().rowTextColor(310, 99), impl().palette[pal::text]);
  // The list's custom draw hands these colours to the list.
  NMLVCUSTOMDRAW draw{};
  draw.nmcd.hdr.hwndFrom = impl().controlWindow(310);
  draw.nmcd.hdr.idFrom = 310;
  draw.nmcd.hdr.code = NM_CUSTOMDRAW;
  draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
  // With seven cases, row 3 shows case 7 - 1 - 3 = 3, the suspended program, so the danger colour
  // is expected.
  draw.nmcd.dwItemSpec = 3;
  const LRESULT answer = SendMessageW(impl().window, WM_NOTIFY, 310, reinterpret_cast<LPARAM>(&draw));
  EXPECT_EQ(answer, CDRF_NEWFONT | CDRF_NOTIFYSUBITEMDRAW);
  EXPECT_EQ(draw.clrText, impl().palette[pal::danger]);
  EXPECT_EQ(draw.clrTextBk, impl().palette[pal::surface]);
  draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
  // Column 3 holds icon and name, which the window paints itself, so it asks to be called again
  // after the cell is painted. Column 8 is plain text and needs no such call.
  draw.iSubItem = 3;
  EXPECT_EQ(SendMessageW(impl().window, WM_NOTIFY, 310, reinterpret_cast<LPARAM>(&draw)),
            CDRF_NEWFONT | CDRF_NOTIFYPOSTPAINT);
  draw.iSubItem = 8;
  EXPECT_EQ(SendMessageW(impl().window, WM_NOTIFY, 310, reinterpret_cast<LPARAM>(&draw)), CDRF_NEWFONT);
  harness_->screenshot(L"activity-states");
  // Ctrl+A selects every row through the list's key notification (a small list: Wine reports a
  // select-all of an owner-data list one row at a time).
  NMLVKEYDOWN key{};
  key.hdr.hwndFrom = impl().controlWindow(310);
  key.hdr.idFrom = 310;
  key.hdr.code = LVN_KEYDOWN;
  key.wVKey = 'A';
  BYTE state[256] = {};
  GetKeyboardState(state);
  // The high bit marks a key as down. SetKeyboardState changes the table of this thread, which
  // also runs the handler during SendMessageW, so the handler sees Ctrl held.
  state[VK_CONTROL] = 0x80;
  SetKeyboardState(state);
  SendMessageW(impl().window, WM_NOTIFY, 310, reinterpret_cast<LPARAM>(&key));
  // Released again, or the tests that follow would run with Ctrl held down.
  state[VK_CONTROL] = 0;
  SetKeyboardState(state);
  harness_->settle();
  EXPECT_EQ(ListView_GetSelectedCount(impl().controlWindow(310)), 7u);
  EXPECT_FALSE(impl().toolbarSyncPosted) << "the toolbar followed the selection once";
  engine().rows.clear();
}

TEST_F(Lists, LogLinesNewestFirstInTheirLevelColour) {
  Log::instance().write(Level::Info, L"first line");
  Log::instance().write(Level::Action, L"held program");
  impl().showPage(page::logs);
  HWND list = impl().controlWindow(603);
  // At least two, not exactly two: the log is shared, so lines from elsewhere may be in the list
  // as well.
  ASSERT_GE(ListView_GetItemCount(list), 2);
  EXPECT_EQ(itemText(list, 0, 2), L"held program");
  EXPECT_EQ(impl().rowTextColor(603, 0), impl().palette[pal::danger]);
  EXPECT_EQ(impl().rowTextColor(603, 1), impl().palette[pal::secondaryText]);
  harness_->screenshot(L"logs");
}

TEST_F(Lists, NotificationsOfOtherControlsAreNotHandled) {
  NMHDR header{};
  header.hwndFrom = impl().controlWindow(907);
  header.idFrom = 907;
  header.code = NM_CLICK;
  // onListViewNotify returns whether it handled the notification; the message's answer goes
  // through result. False leaves the notification to others.
  LRESULT result = 0;
  EXPECT_FALSE(impl().onListViewNotify(&header, result));
  header.idFrom = 310;
  header.code = NM_CLICK;
  EXPECT_FALSE(impl().onListViewNotify(&header, result)) << "a code the lists do not answer";
}

TEST_F(Lists, ColumnsAndTheirAlignment) {
  HWND processes = impl().controlWindow(310);
  HWND rules = impl().controlWindow(509);
  LVCOLUMNW column{};
  column.mask = LVCF_FMT;
  struct Case {
    int index;
    int format;
  };
  for (const Case c : {Case{8, LVCFMT_LEFT}, Case{4, LVCFMT_CENTER}, Case{5, LVCFMT_CENTER}, Case{3, LVCFMT_LEFT}}) {
    ASSERT_TRUE(ListView_GetColumn(processes, c.index, &column));
    // The format also carries flags other than the alignment, so these are masked off before
    // comparing.
    EXPECT_EQ(column.fmt & LVCFMT_JUSTIFYMASK, c.format) << c.index;
  }
  int order[11] = {};
  ASSERT_TRUE(ListView_GetColumnOrderArray(rules, 11, order));
  // The array's index is the place on screen and its value is the column: column 10, the last one
  // made, is shown in fifth place.
  EXPECT_EQ(order[4], 10) << "the Tree column shows after Process";
  EXPECT_EQ(Header_GetItemCount(ListView_GetHeader(processes)), 10);
  EXPECT_EQ(ListView_GetColumnWidth(processes, 0), 0);
  // The placeholder column refuses to be dragged; the Logs list's first column does not.
  NMHEADERW track{};
  track.hdr.hwndFrom = ListView_GetHeader(processes);
  track.hdr.code = HDN_BEGINTRACKW;
  track.iItem = 0;
  // A header notifies its parent, which is the list, so the message goes to the list and not to
  // the main window. TRUE stops the drag before it begins.
  EXPECT_EQ(SendMessageW(processes, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&track)), TRUE);
  HWND logs = impl().controlWindow(603);
  track.hdr.hwndFrom = ListView_GetHeader(logs);
  EXPECT_EQ(SendMessageW(logs, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&track)), FALSE);
}

// A header title is drawn only in a font that holds each of its characters (else it shows empty
// boxes); the flag column, whose sign the list's font may lack, shows the flag icon, in either theme.
TEST_F(Lists, HeaderTitlesUseOnlyCharactersTheirFontHolds) {
  // Kept to be put back at the end, as SetUp leaves the settings alone.
  const int theme = harness_->config().settings.theme;
  struct Case {
    int listId;
    int page;
  };
  for (const bool dark : {true, false}) {
    harness_->config().settings.theme = dark ? 2 : 1;
    impl().applyTheme();
    for (const Case c : {Case{310, page::activity}, Case{509, page::rules}, Case{404, page::autoruns}}) {
      impl().showPage(c.page);
      harness_->settle();
      HWND header = ListView_GetHeader(impl().controlWindow(c.listId));
      ASSERT_NE(header, nullptr);
      HDC dc = GetDC(header);
      // Character support depends on the font, so the header's own font is selected before asking
      // for glyphs.
      const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
      for (int i = 0; i < Header_GetItemCount(header); ++i) {
        wchar_t text[128] = {};
        HDITEMW item{};
        item.mask = HDI_TEXT;
        item.pszText = text;
        item.cchTextMax = 128;
        ASSERT_TRUE(Header_GetItem(header, i, &item));
        const int length = lstrlenW(text);
        // One spare element keeps the array from being empty for a column without a title.
        std::vector<WORD> glyphs(static_cast<std::size_t>(length) + 1);
        // With this flag a character the font lacks is given as 0xFFFF; without it, it would get
        // the font's default glyph and go unnoticed.
        ASSERT_NE(GetGlyphIndicesW(dc, text, length, glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS), GDI_ERROR);
        for (int k = 0; k < length; ++k) {
          EXPECT_NE(glyphs[k], 0xFFFF) << "list " << c.listId << " column " << i << " character " << k;
        }
      }
      // The old font goes back before the DC is released, so the header's font is not left
      // selected in it.
      SelectObject(dc, old);
      ReleaseDC(header, dc);
      // Something is drawn in the flag column's title: more than its background and divider.
      RedrawWindow(header, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
      const test::Screenshot shot = test::captureWindow(header);
      RECT cell{};
      ASSERT_TRUE(Header_GetItemRect(header, 2, &cell));
      std::map<COLORREF, int> colours;
      // The margins leave out the divider and the edges of the cell, and the bounds keep the reads
      // inside the captured picture.
      for (int y = cell.top + 2; y < cell.bottom - 2 && y < shot.height; ++y) {
        for (int x = cell.left + 3; x < cell.right - 3 && x < shot.width; ++x) ++colours[shot.at(x, y)];
      }
      int most = 0, all = 0;
      for (const auto& [colour, count] : colours) {
        // The most frequent colour is taken as the background, so the check needs no fixed colour
        // and works in both themes. With 400 pixels of which 370 share one colour, 30 are left,
        // more than the 12 allowed for noise.
        most = std::max(most, count);
        all += count;
      }
      EXPECT_GT(all - most, 12) << "list " << c.listId << (dark ? " dark" : " light") << ": pixels apart from the ground";
    }
  }
  harness_->config().settings.theme = theme;
  impl().applyTheme();
}

TEST_F(Lists, NumberColumnFitsTheCount) {
  impl().fitNumberColumn(310, 9);
  const int oneDigit = ListView_GetColumnWidth(impl().controlWindow(310), 1);
  // A count of 0 is still written with one digit, so it needs the same width as 9.
  impl().fitNumberColumn(310, 0);
  EXPECT_EQ(ListView_GetColumnWidth(impl().controlWindow(310), 1), oneDigit);
  impl().fitNumberColumn(310, 1000);
  EXPECT_GT(ListView_GetColumnWidth(impl().controlWindow(310), 1), oneDigit);
}

// A suite of its own. gtest runs the inherited SetUpTestSuite for it too, so these tests get a new
// window, and image lists changed here do not reach the Lists tests.
class ImageLists : public Lists {};

TEST_F(ImageLists, RebuildMakesTheAnswerIconsAndFolderIcons) {
  impl().rebuildImageLists();
  ASSERT_NE(impl().rowImages, nullptr);
  const int count = ImageList_GetImageCount(impl().rowImages);
  EXPECT_GE(count, 4);
  for (const GdiBitmap& bitmap : impl().answerBitmaps) EXPECT_NE(bitmap.get(), nullptr);
  // -1 means not made yet: the old index would point into the replaced list, so the generic icon
  // is added again when it is next needed.
  EXPECT_EQ(impl().genericIconIndex, -1);
  EXPECT_LT(impl().folderIconIndex, count);
  // The list control must hold the new handle, or it would go on drawing from the image list that
  // was replaced.
  EXPECT_EQ(reinterpret_cast<HIMAGELIST>(SendMessageW(impl().controlWindow(310), LVM_GETIMAGELIST, LVSIL_SMALL, 0)),
            impl().rowImages);
}

TEST_F(ImageLists, PathCacheIsBoundedAndReusesSlots) {
  impl().rebuildImageLists();
  HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
  // The oldest of 2000 paths owns a slot; the others share the generic icon's.
  const std::wstring oldest = L"c:\\apps\\0.exe";
  const int oldestSlot = impl().addRowIcon(icon);
  ASSERT_GE(oldestSlot, 0);
  // The map finds a path's slot and the order tells which path is oldest. Both must get the same
  // key, or trimming would remove the wrong entry.
  impl().pathIcons[oldest] = oldestSlot;
  impl().pathOrder.push_back(oldest);
  const int shared = impl().defaultProgramIcon();
  for (int i = 1; i < 2000; ++i) {
    const std::wstring key = L"c:\\apps\\" + std::to_wstring(i) + L".exe";
    // Trimming comes before each insertion, as it makes room for one entry. Below the limit of
    // 2000 it removes nothing, so all the paths are still there after the loop.
    impl().trimIconCache();
    impl().pathIcons[key] = shared;
    impl().pathOrder.push_back(key);
  }
  ASSERT_EQ(impl().pathIcons.size(), 2000u);
  // A menu shows the oldest path's icon.
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 1, L"Open");
  impl().setMenuRowIcon(menu, 1, false, oldestSlot);
  int size = 0, height = 0;
  ImageList_GetIconSize(impl().rowImages, &size, &height);
  // The picture is cached by slot and size, not by path. Once a slot gets another icon, the
  // picture under this key would be the wrong one.
  const std::wstring menuKey = L"list#" + std::to_wstring(oldestSlot) + L"@" + std::to_wstring(size);
  ASSERT_NE(impl().menuBitmaps[menuKey].get(), nullptr);
  const int images = ImageList_GetImageCount(impl().rowImages);
  // The 2001st path removes the oldest first and takes its slot.
  impl().trimIconCache();
  EXPECT_EQ(impl().pathIcons.count(oldest), 0u);
  EXPECT_EQ(impl().pathIcons.size(), 1999u);
  // The freed slot is handed out again before the image list grows, which keeps the list bounded
  // along with the paths.
  const int reused = impl().addRowIcon(icon);
  EXPECT_EQ(reused, oldestSlot);
  EXPECT_EQ(ImageList_GetImageCount(impl().rowImages), images) << "no new slot";
  // A shared index is never freed: trimming the next entries frees no slot.
  impl().pathIcons[L"c:\\apps\\new.exe"] = reused;
  impl().pathOrder.push_back(L"c:\\apps\\new.exe");
  impl().trimIconCache();
  EXPECT_TRUE(impl().freeIcons.empty());
  // The menu bitmap of the old icon was retired, then deleted as no menu is open.
  EXPECT_EQ(impl().menuBitmaps.count(menuKey), 0u);
  for (const auto& [key, bitmap] : impl().menuBitmaps) EXPECT_NE(key.rfind(L"retired#", 0), 0u) << "purged";
  DestroyMenu(menu);
}

TEST_F(ImageLists, TypeIconsForMissingAndOddFiles) {
  impl().rebuildImageLists();
  // The file does not exist, so its icon is chosen by extension and kept in two caches: by
  // extension for other files of the type, and by lower-case path for this one.
  const int missing = impl().fileIconIndex(L"C:\\x\\setup.exe");
  EXPECT_EQ(impl().extensionIcons.count(L".exe"), 1u);
  EXPECT_EQ(missing, impl().extensionIcons[L".exe"]);
  ASSERT_EQ(impl().pathIcons.count(L"c:\\x\\setup.exe"), 1u) << "the next call stops at the path cache";
  EXPECT_EQ(impl().fileIconIndex(L"C:\\x\\setup.exe"), missing);
  // The extension is lower-cased for the cache, so .PDF and .pdf share one entry.
  impl().fileIconIndex(L"D:\\Reports\\report.PDF");
  EXPECT_EQ(impl().extensionIcons.count(L".pdf"), 1u);
  impl().fileIconIndex(L"C:\\dir.d\\README");
  EXPECT_EQ(impl().extensionIcons.count(L""), 1u) << "a dot before the last backslash is no extension";
  EXPECT_EQ(listTreeKind(1000), 3);
  EXPECT_EQ(listTreeKind(962), 4);
}

TEST_F(ImageLists, MenuGlyphsAreKeyedBySizeAndColour) {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 7, L"Pause");
  impl().setMenuGlyph(menu, 7, 64);
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(impl().dpi));
  // Size and menu text colour are part of the key, so a change of either makes a new picture
  // instead of showing one that no longer fits.
  const std::wstring key = L"glyph#64@" + std::to_wstring(size) + L"#" + std::to_wstring(GetSysColor(COLOR_MENUTEXT));
  ASSERT_EQ(impl().menuBitmaps.count(key), 1u);
  HBITMAP bitmap = impl().menuBitmaps[key].get();
  ASSERT_NE(bitmap, nullptr);
  MENUITEMINFOW info{sizeof(info), MIIM_BITMAP};
  GetMenuItemInfoW(menu, 7, FALSE, &info);
  EXPECT_EQ(info.hbmpItem, bitmap);
  // The glyph has opaque and transparent pixels (premultiplied alpha).
  BITMAP described{};
  GetObjectW(bitmap, sizeof(described), &described);
  // bmBits is set just for a DIB section, so this makes sure that the pixels can be read directly.
  ASSERT_NE(described.bmBits, nullptr);
  const auto* pixels = static_cast<const std::uint32_t*>(described.bmBits);
  int opaque = 0, clear = 0;
  for (int i = 0; i < size * size; ++i) {
    // Each pixel has 32 bits with alpha in the top byte, so a shift by 24 leaves a value from 0 to
    // 255.
    const std::uint32_t alpha = pixels[i] >> 24;
    opaque += alpha > 200;
    clear += alpha == 0;
  }
  EXPECT_GT(opaque, 0);
  // More clear pixels than one full row has, so the glyph does not fill its whole square.
  EXPECT_GT(clear, size);
  // A DPI change keeps glyphs (their key holds the size) and drops row-icon pictures.
  impl().setMenuRowIcon(menu, 7, false, 0);
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
  EXPECT_EQ(impl().menuBitmaps.count(key), 1u);
  for (const auto& [k, b] : impl().menuBitmaps) EXPECT_NE(k.rfind(L"list#", 0), 0u);
  // Back to 96 DPI, so tests that use this window later do not run at 150%.
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  DestroyMenu(menu);
}

}  // namespace
}  // namespace corvantis
