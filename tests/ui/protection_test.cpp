// The Protection page as a person uses it: the rules with their questions, the collapsible parts,
// the size field's save debounce, the protection modes and the signed parents list, checked
// through the window's controls, settings.ini and the log.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <knownfolders.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "config/program_groups.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/folder_policy.h"
#include "engine/never_hold.h"
#include "support/dialog_answers.h"
#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/card_headers.h"
#include "ui/view_impl.h"
#include "ui/switch_rows.h"

namespace corvantis {
namespace {

TEST(ProtectionTexts, SignedSkipCoversNamesPathsAndExplorer) {
  const std::vector<std::wstring> skip = {L"cmd.exe", L"C:\\Tools\\Run.exe"};
  const struct {
    const wchar_t* program;
    bool covered;
  } cases[] = {{L"CMD.EXE", true},           {L"powershell.exe", false}, {L"c:\\tools\\run.exe", true},
               {L"C:\\Other\\run.exe", false}, {L"run.exe", false},        {L"Explorer.exe", true}};
  for (const auto& c : cases) EXPECT_EQ(signedSkipCovers(skip, c.program), c.covered) << c.program;
}

TEST(ProtectionTexts, SplitOpenFileNames) {
  EXPECT_TRUE(splitOpenFileNames(L"\0").empty());
  EXPECT_EQ(splitOpenFileNames(L"C:\\a\\one.exe\0\0"), std::vector<std::wstring>{L"C:\\a\\one.exe"});
  EXPECT_EQ(splitOpenFileNames(L"C:\\a\0x.exe\0y.exe\0\0"),
            (std::vector<std::wstring>{L"C:\\a\\x.exe", L"C:\\a\\y.exe"}));
  EXPECT_EQ(splitOpenFileNames(L"C:\\\0x.exe\0y.exe\0\0"), (std::vector<std::wstring>{L"C:\\x.exe", L"C:\\y.exe"}));
}

TEST(ProtectionTexts, ModeSwitchTextCountsAddedLaunchers) {
  Settings s;
  s.signedSkip.clear();
  const std::wstring text = modeSwitchText(s, ProtectionMode::Normal);
  const std::size_t n = defaultSignedSkip().size();
  EXPECT_NE(text.find(L" " + std::to_wstring(n) + L" launchers are added"), std::wstring::npos) << text;
  EXPECT_EQ(text.find(Settings::modeDescription(ProtectionMode::Normal) + L"\n\nIt sets every option on this page."), 0u);
  Settings full;
  full.signedSkip = defaultSignedSkip();
  EXPECT_NE(modeSwitchText(full, ProtectionMode::Silent)
                .find(L"Your folder lists, the signed programs that don't get the pass and the archive folder stay"),
            std::wstring::npos);
}

class ProtectionPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ViewHarness::Options options;
    options.callbacks.setTraining = [this](bool on) {
      // What settings.ini holds when training is switched tells the order of the two steps.
      trainingCalls.push_back({on, saved().trainingMode, Settings::matchingMode(saved())});
      if (!trainingAnswer) return false;
      // What the host does: switch training and store it.
      settings().trainingMode = on;
      harness->config().save();
      return true;
    };
    harness = std::make_unique<test::ViewHarness>(std::move(options));
    answers.attach(impl());
    impl().showPage(page::protection);
    harness->settle();
  }
  View::Impl& impl() { return harness->impl(); }
  Settings& settings() { return harness->config().settings; }
  void click(int id) {
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  }
  Settings saved() { return harness->savedSettings(); }
  bool shown(int id) { return IsWindowVisible(impl().controlWindow(id)) != FALSE; }
  bool enabled(int id) { return IsWindowEnabled(impl().controlWindow(id)) != FALSE; }
  bool logged(const std::wstring& text) { return test::logHas(text, true); }
  // The theme, and the cards that fold open or closed; the page is then longer than its window.
  void arrange(bool open, bool dark) {
    settings().theme = dark ? 2 : 1;
    impl().applyTheme();
    for (int toggle : {1063, 1067, 1068, 1070, 1087}) {
      if (impl().toggleExpanded(toggle) != open) click(toggle);
    }
    harness->settle();
    ASSERT_GT(impl().protectionScrollMax, 0);
  }
  static std::wstring endName(bool open, bool dark) {
    return std::wstring(L"protection-end-") + (open ? L"open-" : L"") + (dark ? L"dark" : L"light");
  }
  // The band just above the page's top edge belongs to the header: only the window background.
  void expectHeaderClear(const test::Screenshot& shot, const std::wstring& name) {
    const RECT& content = impl().contentRect;
    const RECT headerBand{content.left, content.top - impl().scale(12), content.right, content.top - impl().scale(7)};
    EXPECT_LT(shot.shareNotColour(headerBand, impl().palette[pal::windowBackground]), 0.01)
        << name << ": drawn over the page header";
  }
  // The last line of the size limit row's description where the page shows it whole.
  std::optional<RECT> sizeLimitRowInView() {
    const RECT line = switch_rows::lastLine(impl(), 1026, false);
    if (line.top < impl().contentRect.top || line.bottom > impl().protectionVisibleBottom) return std::nullopt;
    return line;
  }

  struct TrainingCall {
    bool on;
    bool savedTraining;
    std::int32_t savedMode;
  };
  std::unique_ptr<test::ViewHarness> harness;
  test::DialogAnswers answers;
  std::vector<std::wstring>& asked = answers.asked;
  bool& answerPrimary = answers.primary;
  bool trainingAnswer = true;
  std::vector<TrainingCall> trainingCalls;
};

TEST_F(ProtectionPage, ShowsTheModeAndItsCards) {
  EXPECT_EQ(windowText(impl().controlWindow(1107)), L"Normal  \u25BE");
  for (int id : {1107, 701, 1076, 703, 721, 702, 1062}) EXPECT_TRUE(shown(id)) << id;
  for (int id : {1064, 727, 1071, 1027, 1088, 708, 716}) EXPECT_FALSE(shown(id)) << id;
  // Without a key the VirusTotal rows are off.
  for (int id : {702, 1062, 1097, 709}) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(windowText(impl().controlWindow(1074)), L"Add it in Settings \u203A Connectors");
  const test::Screenshot shot = harness->screenshot(L"protection");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Opening the parts shows their controls.
  for (int toggle : {1063, 1067, 1068, 1070, 1087}) click(toggle);
  harness->settle();
  for (int id : {1064, 727, 1071, 1027, 1088, 1114}) EXPECT_TRUE(impl().protectionControlShown(id, true)) << id;
  EXPECT_EQ(windowText(impl().controlWindow(1068)), L"Hide programs");
  EXPECT_GT(impl().protectionScrollMax, 0);
  harness->screenshot(L"protection-open");
}

// Scrolled from the top to the end, with the parts closed and then open, each control of the page
// that stands at least partly between the page header and the bottom edge is shown (a row cut by
// the header shows its visible part, like its chevron does) and what lies outside stays hidden;
// nothing is drawn over the page header. In either theme.
TEST_F(ProtectionPage, ScrolledRowsShowTheirVisiblePart) {
  struct Case {
    bool open;
    bool dark;
    bool everyStep;  // check each position on the way, not only the end
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, true}, Case{false, false, false}, Case{true, false, false}}) {
    arrange(c.open, c.dark);
    impl().scrollProtectionPage(c.everyStep ? -impl().protectionScroll : impl().protectionScrollMax);
    for (int step = 0; step < 100; ++step) {
      // Placing and showing the controls is done when the scroll returns; painting is not checked here.
      const int top = impl().contentRect.top;
      const int bottom = impl().protectionVisibleBottom;
      for (const auto& [id, control] : impl().controls) {
        if (control.page != page::protection || !control.window || !impl().protectionControlShown(id, true)) continue;
        if (control.type == kNeverShown || control.type == kEditField) continue;
        RECT r{};
        GetWindowRect(control.window, &r);
        MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&r), 2);
        const bool inBand = r.bottom > top && r.top < bottom;
        EXPECT_EQ(shown(id), inBand) << "control " << id << " at " << r.top << ".." << r.bottom << ", band " << top
                                     << ".." << bottom << ", scrolled " << impl().protectionScroll;
      }
      if (impl().protectionScroll >= impl().protectionScrollMax) break;
      impl().scrollProtectionPage(impl().scale(60));
    }
    ASSERT_EQ(impl().protectionScroll, impl().protectionScrollMax);
    harness->settle();
    const std::wstring name = endName(c.open, c.dark);
    const test::Screenshot shot = harness->screenshot(name);
    expectHeaderClear(shot, name);
    if (const auto row = sizeLimitRowInView()) {
      EXPECT_GT(shot.shareNotColour(*row, impl().palette[pal::surface]), 0.02) << name << ": the size limit row";
    }
  }
}

// The page scrolled to its end as the X display shows it, in either theme, with the cards folded and
// open; the page header stays clear there too.
TEST_F(ProtectionPage, ScrolledToTheEndShowsOnTheScreen) {
  for (const bool open : {false, true}) {
    for (const bool dark : {true, false}) {
      arrange(open, dark);
      impl().scrollProtectionPage(impl().protectionScrollMax);
      harness->settle();
      ASSERT_EQ(impl().protectionScroll, impl().protectionScrollMax);
      const std::wstring name = endName(open, dark);
      const test::Screenshot screen = harness->screenshotOfScreen(name);
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      const test::DrawnCheck shown = test::checkDrawn(screen);
      EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100
                                 << "% black";
      expectHeaderClear(screen, name + L" on the screen");
      if (const auto row = sizeLimitRowInView()) {
        EXPECT_GT(screen.shareNotColour(*row, impl().palette[pal::surface]), 0.02) << name << ": the size limit row";
      }
    }
  }
}

// Each switch row of the page, with its parts open, at 100 % and at 150 %: its title and description
// fit the room the row draws them in (every line whole, inside the row; a title in at most two
// lines), and no two rows of a column overlap.
TEST_F(ProtectionPage, SwitchRowsShowTheirWholeTitlesAndDescriptions) {
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness->resize(1000, 740);
    arrange(true, false);
    ASSERT_EQ(impl().dpi, dpi);
    const std::size_t rows = switch_rows::expectWhole(
        impl(), page::protection, [&](int id) { return impl().protectionControlShown(id, true); },
        std::to_string(dpi) + " dpi");
    EXPECT_GE(rows, 15u) << dpi;
  }
}

// The page's top as the X display shows it, at 100 % and at 150 %: the last lines of a row's title
// and description are drawn.
TEST_F(ProtectionPage, DescriptionsShowOnTheScreenAtBothScales) {
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness->resize(1000, 740);
    impl().scrollProtectionPage(-impl().protectionScroll);
    harness->settle();
    const std::wstring name = dpi == 96 ? L"protection-100" : L"protection-150";
    const test::Screenshot screen = harness->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const test::DrawnCheck shown = test::checkDrawn(screen);
    EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100 << "% black";
    for (const int id : {701, 1026}) {
      for (const bool title : {true, false}) {
        const RECT line = switch_rows::lastLine(impl(), id, title);
        if (line.top < impl().contentRect.top || line.bottom > impl().protectionVisibleBottom) continue;
        EXPECT_GT(screen.shareNotColour(line, impl().palette[pal::surface]), 0.02)
            << switch_rows::narrow(name) << ": the last line of row " << id << (title ? "'s title" : "'s description");
      }
    }
  }
}

// The cards' headers at 100 % and 150 % in a 1000x740 window, with the parts closed, from the page's
// top to its end: each subtitle shows whole, beside its title or wrapped below it, no control covers
// it, and the X screen shows its end (card_headers.h).
TEST_F(ProtectionPage, CardSubtitlesShowWholeAtBothScales) {
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness->resize(1000, 740);
    const std::set<std::wstring> checked = card_headers::expectWholeFromTopToEnd(
        *harness, page::protection, impl().protectionScroll, impl().protectionScrollMax,
        [&] { return std::pair{static_cast<int>(impl().contentRect.top), impl().protectionVisibleBottom}; },
        std::wstring(L"protection-subtitles-") + (dpi == 96 ? L"100" : L"150"));
    EXPECT_EQ(checked.size(), 7u) << dpi;
  }
}

TEST_F(ProtectionPage, EveryUnsignedProgramAsksAndFoldsTheRulesItCovers) {
  answerPrimary = false;
  click(701);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Suspend every unsigned program?"});
  EXPECT_FALSE(settings().any);
  EXPECT_FALSE(saved().any);
  answerPrimary = true;
  click(1067);
  click(701);
  EXPECT_TRUE(saved().any);
  EXPECT_TRUE(impl().findControl(703)->checked);
  EXPECT_FALSE(enabled(703));
  EXPECT_EQ(windowText(impl().controlWindow(1076)), L"Show the rules it covers");
  EXPECT_FALSE(shown(1032));
  EXPECT_TRUE(shown(1031));
  // Turning it off asks nothing and opens the part again.
  asked.clear();
  click(701);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(saved().any);
  EXPECT_EQ(windowText(impl().controlWindow(1076)), L"Hide the rules it covers");
  EXPECT_TRUE(shown(703));
}

TEST_F(ProtectionPage, SizeFieldSavesOnceAfterTypingOrWhenLeft) {
  click(1067);
  HWND field = impl().controlWindow(1027);
  SetFocus(field);
  const std::int32_t before = saved().sizeLimitValue;
  for (const wchar_t* text : {L"12", L"120"}) {
    SetWindowTextW(field, text);  // EN_CHANGE as a keystroke gives it
  }
  EXPECT_EQ(settings().sizeLimitValue, 120);
  EXPECT_EQ(saved().sizeLimitValue, before);  // not yet: the 400 ms timer runs
  EXPECT_NE(impl().findControl(1026)->detail.find(L"120"), std::wstring::npos);
  SendMessageW(impl().window, WM_TIMER, 0x3D01, 0);
  EXPECT_EQ(saved().sizeLimitValue, 120);
  // Leaving the field saves at once; a value out of range is put back.
  SetWindowTextW(field, L"7");
  SetFocus(impl().controlWindow(1107));
  EXPECT_EQ(saved().sizeLimitValue, 7);
  SetFocus(field);
  SetWindowTextW(field, L"0");
  SetFocus(impl().controlWindow(1107));
  EXPECT_EQ(windowText(field), L"7");
  EXPECT_EQ(saved().sizeLimitValue, 7);
  EXPECT_EQ(SendMessageW(field, EM_GETLIMITTEXT, 0, 0), 6);
}

TEST_F(ProtectionPage, DetectionsRowKeepsItsLevel) {
  settings().virusTotalKey = L"k";
  impl().syncToolbar();
  EXPECT_TRUE(enabled(1062));
  settings().detectionsLevel = 7;
  settings().detections = 7;
  click(1062);  // off
  EXPECT_EQ(saved().detections, 0);
  EXPECT_EQ(saved().detectionsLevel, 10);
  click(713);  // "20+" while off changes only the level
  EXPECT_EQ(saved().detections, 0);
  EXPECT_EQ(saved().detectionsLevel, 20);
  click(1062);  // on again
  EXPECT_EQ(saved().detections, 20);
}

TEST_F(ProtectionPage, ModeMenuAndSwitch) {
  std::vector<std::wstring> items;
  UINT pick = 0;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    items.clear();
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[100]{};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 100, MF_BYPOSITION);
      const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      items.push_back(std::wstring(text) + ((state & MF_CHECKED) ? L" [x]" : L""));
    }
    return pick;
  };
  click(1107);
  EXPECT_EQ(items, (std::vector<std::wstring>{L"Training", L"Silent", L"Normal\trecommended [x]", L"Pro", L"Paranoid"}));
  // A single change makes it Custom.
  click(700);
  harness->settle();
  EXPECT_EQ(windowText(impl().controlWindow(1107)), L"Custom  \u25BE");
  click(1107);
  EXPECT_EQ(items.back(), L"Custom [x]");
  // Training from Custom: the question comes from the training callback; the mode is saved first
  // and training switched last.
  pick = 1;
  click(1107);
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(trainingCalls.size(), 1u);
  EXPECT_TRUE(trainingCalls[0].on);
  // settings.ini already held the mode's other options, training still off.
  EXPECT_FALSE(trainingCalls[0].savedTraining);
  EXPECT_EQ(saved().trainingMode, true);
  EXPECT_EQ(Settings::matchingMode(saved()), ProtectionMode::Training);
  EXPECT_TRUE(logged(L"Protection mode: Training. "));
  // Back to Normal: asked, then training switched off after the save.
  pick = 3;
  click(1107);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Switch to Normal mode?"});
  ASSERT_EQ(trainingCalls.size(), 2u);
  EXPECT_FALSE(trainingCalls[1].on);
  EXPECT_TRUE(trainingCalls[1].savedTraining);
  harness->settle();
  EXPECT_EQ(windowText(impl().controlWindow(1107)), L"Normal  \u25BE");
}

TEST_F(ProtectionPage, AFailedSaveLeavesTrainingAsItWas) {
  settings().instantFreeze = false;  // Custom
  ASSERT_TRUE(impl().saveSettings(false));
  const std::wstring path = harness->dataFolder() + L"\\settings.ini";
  // A folder in the file's place: the save cannot write it, and reading again keeps what is in force.
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  impl().saveFailureSink = [](const std::wstring&) {};
  settings().instantFreeze = false;
  impl().switchProtectionMode(ProtectionMode::Training);
  RemoveDirectoryW(path.c_str());
  // The save failed: the settings in force are the stored ones, and training was never switched.
  EXPECT_FALSE(settings().trainingMode);
  EXPECT_TRUE(trainingCalls.empty());
  impl().saveFailureSink = nullptr;
}

TEST_F(ProtectionPage, SignedParentsGroupsAndRemoval) {
  settings().signedSkip = {L"cmd.exe", L"C:\\Tools\\tool.exe"};
  impl().syncSettingsControls();
  click(1068);
  HWND list = impl().controlWindow(727);
  ASSERT_EQ(ListView_GetItemCount(list), 3);
  EXPECT_EQ(impl().cellText(727, 0, 0), L"explorer.exe");
  EXPECT_EQ(impl().cellText(727, 2, 0), L"tool.exe");
  EXPECT_EQ(impl().cellText(727, 2, 2), L"C:\\Tools\\tool.exe");
  EXPECT_EQ(impl().cellText(727, 1, 2), L"Any folder");
  // Removing the Explorer row does nothing; removing the path entry saves and logs after it.
  ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
  ListView_SetItemState(list, 2, LVIS_SELECTED, LVIS_SELECTED);
  click(726);
  EXPECT_EQ(saved().signedSkip, std::vector<std::wstring>{L"cmd.exe"});
  EXPECT_TRUE(logged(L"Signed parents: 1 program(s) get the pass again"));
  // A group from the menu adds the programs it lacks.
  const auto& groups = programGroups();
  impl().chooser.menu = [](HMENU, POINT) -> UINT { return 1; };
  click(724);
  const std::size_t expected = 1 + std::count_if(groups[0].programs.begin(), groups[0].programs.end(),
                                                 [](const wchar_t* p) { return !equalsNoCase(p, L"cmd.exe") &&
                                                                               !equalsNoCase(p, L"explorer.exe"); });
  EXPECT_EQ(saved().signedSkip.size(), expected);
  EXPECT_EQ(ListView_GetItemCount(list), static_cast<int>(expected + 1));
  // Adding files through the chooser.
  impl().chooser.files = [] { return std::vector<std::wstring>{L"C:\\New\\a.exe", L"cmd.exe"}; };
  click(725);
  EXPECT_EQ(saved().signedSkip.back(), L"C:\\New\\a.exe");
  EXPECT_TRUE(logged(L"Signed parents: added 1 program(s) that no longer get the pass"));
}

TEST_F(ProtectionPage, NeverHoldListFollowsTheBuiltInChip) {
  settings().holdExcluded = {L"D:\\Games"};
  settings().holdSystemFolders = false;
  impl().syncSettingsControls();
  click(1070);
  HWND list = impl().controlWindow(1071);
  EXPECT_EQ(ListView_GetItemCount(list), 1);
  click(1114);
  EXPECT_TRUE(saved().holdSystemFolders);
  EXPECT_EQ(ListView_GetItemCount(list), 4);
  EXPECT_EQ(impl().cellText(1071, 3, 0), L"D:\\Games");
  // Built-in rows cannot be removed.
  ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
  impl().syncToolbar();
  EXPECT_FALSE(enabled(1073));
  ListView_SetItemState(list, 3, LVIS_SELECTED, LVIS_SELECTED);
  impl().syncToolbar();
  EXPECT_TRUE(enabled(1073));
  click(1073);
  EXPECT_TRUE(saved().holdExcluded.empty());
  EXPECT_EQ(ListView_GetItemCount(list), 3);
}

TEST_F(ProtectionPage, NeverHoldFoldersAreCheckedInTheBackground) {
  test::TempFolder temp;
  const std::wstring open = temp.child(L"open") + L"\\", closed = temp.child(L"closed") + L"\\";
  CreateDirectoryW(open.c_str(), nullptr);
  CreateDirectoryW(closed.c_str(), nullptr);
  // Wine keeps no access lists: the probe says which folders users can write to.
  std::vector<std::wstring> probed;
  std::mutex probedLock;
  const auto previous = test_seams::setFolderWriteProbe([&](const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(probedLock);
    probed.push_back(folder);
    return folder.find(L"\\open") != std::wstring::npos ? 1 : 0;
  });
  test_seams::clearFolderCaches();
  std::uint64_t now = 1000000;
  impl().tickClock = [&] { return now; };
  settings().holdSystemFolders = true;
  settings().holdExcluded = {open, closed, L"\\\\server\\share\\", L"%NoSuchName%\\x\\"};
  impl().refillFolderLists();
  ASSERT_EQ(impl().neverHoldRows.size(), 7u);
  EXPECT_EQ(impl().cellText(1071, 0, 1), L"Built in \u00B7 admins only");
  EXPECT_EQ(impl().cellText(1071, 3, 1), L"Checking\u2026");
  EXPECT_EQ(impl().cellText(1071, 5, 1), L"\u26A0 Not checked") << "a share is never sent to a check";
  EXPECT_EQ(impl().cellText(1071, 6, 1), L"\u26A0 No match");
  EXPECT_EQ(impl().folderRowColor(1071, 4), impl().palette[pal::mutedText]);
  const std::uint64_t first = impl().holdAnswers->generation;
  // Results arrive as the window's message; wait for the worker's answer.
  for (int i = 0; i < 500 && impl().neverHoldRows[3].pending; ++i) {
    test::pumpMessages();
    Sleep(10);
  }
  EXPECT_EQ(impl().cellText(1071, 3, 1), L"\u26A0 Users can write");
  EXPECT_EQ(impl().cellText(1071, 4, 1), L"Admins only");
  EXPECT_EQ(impl().folderRowColor(1071, 3), impl().themeColor(8));
  EXPECT_EQ(impl().folderRowColor(1071, 4), impl().palette[pal::text]);
  EXPECT_FALSE(impl().folderChecksRunning);
  // A rebuild keeps the answers; the built-in rows go with the chip.
  settings().holdSystemFolders = false;
  impl().refillFolderLists();
  EXPECT_EQ(impl().cellText(1071, 0, 1), L"\u26A0 Users can write");
  EXPECT_EQ(impl().holdAnswers->generation, first) << "nothing new to check";
  // A stale message changes nothing.
  SendMessageW(impl().window, WM_APP + 61, 0, static_cast<LPARAM>(first - 1));
  EXPECT_EQ(impl().cellText(1071, 1, 1), L"Admins only");
  // Every five minutes on this page and the overview, not on others.
  now += 299999;
  impl().recheckFoldersIfDue();
  EXPECT_EQ(impl().holdAnswers->generation, first);
  now += 1;
  impl().showPage(page::activity);
  impl().recheckFoldersIfDue();
  EXPECT_EQ(impl().holdAnswers->generation, first);
  impl().showPage(page::protection);
  impl().recheckFoldersIfDue();
  EXPECT_GT(impl().holdAnswers->generation, first);
  for (int i = 0; i < 500 && impl().folderChecksRunning; ++i) {
    test::pumpMessages();
    Sleep(10);
  }
  impl().openProtectionSection(1070);
  harness->settle();
  const test::Screenshot shot = harness->screenshot(L"protection-never-hold");
  EXPECT_GT(shot.distinctColours(), 20u);
  test_seams::setFolderWriteProbe(previous);
  test_seams::clearFolderCaches();
}

TEST_F(ProtectionPage, AddedFoldersAreFoldedAndListedOnce) {
  const std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
  const std::wstring roaming = knownFolder(FOLDERID_RoamingAppData);
  std::wstring picked = programFiles + L"\\Tool";
  impl().chooser.folders = [&](const std::wstring& title) {
    asked.push_back(title);
    return std::vector<std::wstring>{picked};
  };
  click(1072);
  EXPECT_EQ(asked.back(), L"Never hold programs in this folder");
  EXPECT_EQ(saved().holdExcluded, std::vector<std::wstring>{L"%ProgramFiles%\\Tool\\"});
  EXPECT_TRUE(logged(L"Never hold: added %ProgramFiles%\\Tool\\"));
  picked = programFiles + L"\\TOOL\\";
  click(1072);
  EXPECT_EQ(saved().holdExcluded.size(), 1u);
  EXPECT_TRUE(logged(L"%ProgramFiles%\\TOOL\\ is listed already"));
  // The roaming folder is a built-in risky row already.
  picked = roaming;
  click(1065);
  EXPECT_EQ(asked.back(), L"Hold programs started from this folder");
  EXPECT_TRUE(saved().riskyExtra.empty());
  EXPECT_TRUE(logged(L"%AppData%\\ is listed already"));
  picked = L"C:\\Tools\\Portable";
  click(1065);
  EXPECT_EQ(saved().riskyExtra, std::vector<std::wstring>{L"C:\\Tools\\Portable\\"});
  const int builtIn = impl().builtInRisky;
  EXPECT_EQ(builtIn, 15);
  EXPECT_EQ(impl().cellText(1064, 0, 1), L"Built in");
  EXPECT_EQ(impl().cellText(1064, builtIn, 1), L"Added by you");
  // Removing a mix removes only the user rows.
  HWND list = impl().controlWindow(1064);
  ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
  ListView_SetItemState(list, builtIn, LVIS_SELECTED, LVIS_SELECTED);
  click(1066);
  EXPECT_TRUE(saved().riskyExtra.empty());
  EXPECT_TRUE(logged(L"Risky folders: removed 1 folder(s)"));
  EXPECT_EQ(ListView_GetItemCount(list), builtIn);
}

}  // namespace
}  // namespace corvantis
