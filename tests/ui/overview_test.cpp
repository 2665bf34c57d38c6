// The Overview page as a person sees it: the summary, chips, tiles, "Needs you" items with their
// buttons and more menu, the "Recent" events and where the links lead, in the real window.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <map>
#include <tuple>

#include "config/program_groups.h"
#include "config/settings.h"
#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

constexpr std::uint64_t kMinute = 600000000ull;
constexpr std::uint64_t kNow = 133500000000000000ull;

// A FILETIME of a local wall-clock time, so the texts are the same in any time zone.
std::uint64_t localFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME local{year, month, 0, day, hour, minute, 0, 0};
  SYSTEMTIME utc{};
  TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc);
  FILETIME ft{};
  SystemTimeToFileTime(&utc, &ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(OverviewTexts, FormatAgo) {
  const struct {
    std::uint64_t minutesAgo;
    const wchar_t* text;
  } cases[] = {{0, L"just now"}, {1, L"1 min ago"}, {59, L"59 min ago"}, {60, L"1 h ago"},
               {2879, L"47 h ago"}, {2880, L"2 days ago"}, {30000, L"20 days ago"}};
  for (const auto& c : cases) EXPECT_EQ(formatAgo(kNow - c.minutesAgo * kMinute, kNow), c.text) << c.minutesAgo;
  EXPECT_EQ(formatAgo(kNow + kMinute, kNow), L"just now");
}

TEST(OverviewTexts, EventTimeTextNamesTheDayOnlyWhenItDiffers) {
  const std::uint64_t now = localFileTime(2026, 3, 5, 9, 30);
  EXPECT_EQ(eventTimeText(localFileTime(2026, 3, 4, 23, 59), now), L"Mar 4 23:59");
  EXPECT_EQ(eventTimeText(localFileTime(2026, 3, 5, 0, 1), now), L"00:01");
  EXPECT_EQ(eventTimeText(localFileTime(2025, 12, 31, 8, 5), now), L"Dec 31 08:05");
  EXPECT_EQ(eventTimeText(0, now), L"");
}

TEST(OverviewTexts, UnskippedSignedProgramsLeaveOutTheShellAndCoveredNames) {
  EXPECT_TRUE(unskippedSignedPrograms(defaultSignedSkip()).empty());
  std::vector<std::wstring> skip = defaultSignedSkip();
  const std::wstring dropped = skip.front();
  skip.erase(skip.begin());
  EXPECT_EQ(unskippedSignedPrograms(skip), std::vector<std::wstring>{dropped});
  // Case is ignored for bare names.
  std::vector<std::wstring> upper;
  for (std::wstring name : defaultSignedSkip()) {
    for (wchar_t& ch : name) ch = static_cast<wchar_t>(towupper(ch));
    upper.push_back(name);
  }
  EXPECT_TRUE(unskippedSignedPrograms(upper).empty());
  const std::vector<std::wstring> all = unskippedSignedPrograms({});
  EXPECT_EQ(std::count(all.begin(), all.end(), L"explorer.exe"), 0);
  EXPECT_FALSE(all.empty());
}

class OverviewWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    options.callbacks.telegramStatus = [] { return telegram::Notifier::Status(); };
    harness_ = new test::ViewHarness(std::move(options));
    harness_->impl().fileTimeClock = [] { return kNow; };
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    engine().rows.clear();
    engine().autoruns.clear();
    engine().running = false;
    engine().engineStatus = EngineStatus();
    engine().vtStatus = VirusTotalStatus();
    harness_->files.fileStatus = FileStatus();
    harness_->config().settings = Settings();
    impl().autorunRows.clear();
    impl().backupRows.clear();
    impl().neverHoldRows.clear();
    impl().keptAutorunEntries.clear();
    impl().serviceMode = false;
    impl().chooser = {};
    impl().showPage(page::overview);
    refresh();
  }
  static void refresh() {
    ++engine().rev;
    ++harness_->files.seq;
    impl().autorunRows = engine().autoruns;
    impl().refreshFromEngine(true);
    impl().layout();
    harness_->settle();
  }
  static test::FakeEngine& engine() { return harness_->engine; }
  static View::Impl& impl() { return harness_->impl(); }
  static std::vector<std::wstring> titles() {
    std::vector<std::wstring> out;
    for (const OverviewItem& item : impl().needsYou) out.push_back(item.title);
    return out;
  }
  static AutorunRow newEntry(std::uint64_t id, const std::wstring& name, autostart::Kind kind, std::uint64_t seen) {
    AutorunRow row;
    row.id = id;
    row.name = name;
    row.kind = kind;
    row.source = L"src";
    row.key = name;
    row.image = L"C:\\Tools\\" + name + L".exe";  // an entry that names no program is not listed
    row.flags = AutorunRowFlag::newEntry;
    row.firstSeen = seen;
    return row;
  }
  static void click(int id) {
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  }

  static test::ViewHarness* harness_;
};
test::ViewHarness* OverviewWindow::harness_ = nullptr;

TEST_F(OverviewWindow, NothingNeedsYouOnAQuietMachine) {
  harness_->config().settings.unknown = false;
  harness_->config().settings.detections = 0;
  refresh();
  EXPECT_TRUE(impl().needsYou.empty());
  EXPECT_TRUE(impl().recentEvents.empty());
  EXPECT_EQ(impl().overviewChips[2].value, L"no key");
  EXPECT_EQ(impl().overviewChips[2].colour, impl().palette[pal::warning]);
  EXPECT_EQ(impl().overviewChips[0].value, L"off");
  EXPECT_EQ(impl().overviewChips[1].value, L"\u2014");
  EXPECT_EQ(impl().overviewSummary,
            L"Custom settings \u00B7 Holds unsigned programs from risky folders and dropped ones \u00B7 no VirusTotal key");
  for (int id = 1081; id <= 1086; ++id) EXPECT_FALSE(IsWindowVisible(impl().controlWindow(id))) << id;
  EXPECT_FALSE(IsWindowVisible(impl().controlWindow(1115)));
  const test::Screenshot shot = harness_->screenshot(L"overview-quiet");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // The check mark of "Nothing needs you" is drawn in green in the panel.
  EXPECT_GT(shot.shareNotColour(impl().needsPanel, impl().palette[pal::surface]), 0.01);
}

TEST_F(OverviewWindow, SummaryLine) {
  EXPECT_EQ(impl().overviewSummary,
            L"Normal mode \u00B7 Holds unsigned programs from risky folders and dropped ones \u00B7 no VirusTotal key");
  Settings& s = harness_->config().settings;
  s.virusTotalKey = L"k";
  s.any = true;
  engine().engineStatus.meanDetectionMs = 4.25;
  refresh();
  EXPECT_EQ(impl().overviewSummary.substr(impl().overviewSummary.find(L"\u00B7")),
            L"\u00B7 Every unsigned program is held \u00B7 VirusTotal " + std::to_wstring(s.detections) +
                L"+ \u00B7 caught in 4.25 ms");
  s.instantFreeze = false;
  s.trainingMode = true;
  refresh();
  EXPECT_NE(impl().overviewSummary.find(L"Training: new unsigned programs are trusted"), std::wstring::npos);
  EXPECT_NE(impl().overviewSummary.find(L"instant freeze off"), std::wstring::npos);
}

TEST_F(OverviewWindow, HeldCopiesAreNamedOnceAndExitedRowsAreNotCalledFlagged) {
  engine().rows.push_back(test::FakeEngine::processRow(1, L"a.exe", ProcessStatus::Suspended));
  engine().rows.push_back(test::FakeEngine::processRow(2, L"a.exe", ProcessStatus::Suspended));
  auto exited = test::FakeEngine::processRow(3, L"gone.exe", ProcessStatus::Exited);
  exited.exited = true;
  exited.caught = kNow - kMinute;
  engine().rows.push_back(exited);
  auto flagged = test::FakeEngine::processRow(4, L"odd.exe", ProcessStatus::Flagged);
  flagged.caught = kNow;
  engine().rows.push_back(flagged);
  engine().engineStatus.holds = 2;
  refresh();
  ASSERT_FALSE(impl().needsYou.empty());
  EXPECT_EQ(impl().needsYou[0].title, L"2 programs wait for your decision");
  EXPECT_EQ(impl().needsYou[0].detail, L"a.exe");
  EXPECT_EQ(impl().findControl(1077)->shortText, L"2");
  EXPECT_EQ(impl().findControl(1077)->detail, L"2 this session");
  std::map<std::wstring, COLORREF> recent;
  for (const OverviewItem& e : impl().recentEvents) recent[e.title] = e.colour;
  EXPECT_EQ(recent.count(L"gone.exe exited"), 1u);
  EXPECT_EQ(recent[L"gone.exe exited"], impl().palette[pal::mutedText]);
  EXPECT_EQ(recent.count(L"gone.exe flagged"), 0u);
  EXPECT_EQ(recent[L"odd.exe flagged"], impl().palette[pal::warning]);
  // Newest first.
  EXPECT_EQ(impl().recentEvents[0].title, L"odd.exe flagged");
  // The rows are copied again only when the engine's revision moves.
  const int copies = engine().processRowsCalls;
  impl().refreshFromEngine(false);
  EXPECT_EQ(engine().processRowsCalls, copies);
  // The item's button opens Activity with the held filter.
  click(1081);
  EXPECT_EQ(impl().page, page::activity);
  EXPECT_EQ(impl().comboSelection(301), 1);
  impl().selectInGroup(301, 0);
}

TEST_F(OverviewWindow, NewStartupEntriesHijacksAndKeptEntries) {
  engine().autoruns = {newEntry(1, L"h1", autostart::Kind::Hijacks, kNow - 3 * kMinute),
                       newEntry(2, L"h2", autostart::Kind::Hijacks, kNow - 2 * kMinute),
                       newEntry(3, L"h3", autostart::Kind::Hijacks, kNow - 1 * kMinute),
                       newEntry(4, L"task", autostart::Kind::ScheduledTasks, kNow - 10 * kMinute),
                       newEntry(5, L"kept", autostart::Kind::Services, kNow - 20 * kMinute)};
  impl().keptAutorunEntries.insert(L"2|src||kept");
  impl().keptAutorunEntries.insert(L"0|src||no longer new");
  refresh();
  const std::vector<std::wstring> t = titles();
  EXPECT_EQ(std::count(t.begin(), t.end(), L"Hijack: h3"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), L"Hijack: h2"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), L"Hijack: h1"), 0);
  EXPECT_EQ(std::count(t.begin(), t.end(), L"1 new startup entry"), 1);
  EXPECT_EQ(impl().findControl(1079)->shortText, L"5 new");
  EXPECT_EQ(impl().findControl(1079)->detail, L"3 hijacks");
  // The kept key stays while its row is new; the other one is pruned.
  EXPECT_EQ(impl().keptAutorunEntries.count(L"2|src||kept"), 1u);
  EXPECT_EQ(impl().keptAutorunEntries.count(L"0|src||no longer new"), 0u);
  // The kept entry is still a recent event.
  bool keptShown = false;
  for (const OverviewItem& e : impl().recentEvents) keptShown |= e.title == L"New startup entry: kept";
  EXPECT_TRUE(keptShown);
  EXPECT_EQ(impl().newEntryKind, 1);
  // The tile opens that kind with the filter "New".
  click(1079);
  EXPECT_EQ(impl().page, page::autoruns);
  EXPECT_EQ(impl().autorunKind(), 1);
  EXPECT_EQ(impl().autorunFilter(), 1);
}

TEST_F(OverviewWindow, VirusTotalChipAndItems) {
  struct Case {
    const wchar_t* key;
    std::int64_t used, allowed;
    bool rejected;
    const wchar_t* value;
    int colour;
    const wchar_t* item;  // expected "Needs you" title, or empty for none
  } cases[] = {
      {L"", -1, -1, false, L"no key", pal::warning, L"VirusTotal rules are off"},
      {L"k", 500, 500, false, L"quota out", pal::warning, L"VirusTotal quota used up"},
      {L"k", 12, 500, false, L"12/500", pal::success, L""},
      {L"k", 1200, 5000, false, L"1,200/5,000", pal::success, L""},
      {L"k", -1, -1, false, L"key saved", pal::success, L""},
      {L"k", 1, 500, true, L"refused", pal::danger, L"VirusTotal refused the key"},
  };
  for (const Case& c : cases) {
    harness_->config().settings.virusTotalKey = c.key;
    engine().vtStatus.dailyUsed = c.used;
    engine().vtStatus.dailyAllowed = c.allowed;
    engine().vtStatus.keyRejected = c.rejected;
    refresh();
    EXPECT_EQ(impl().overviewChips[2].value, c.value) << c.value;
    EXPECT_EQ(impl().overviewChips[2].colour, impl().palette[c.colour]) << c.value;
    const std::vector<std::wstring> t = titles();
    for (const wchar_t* vt : {L"VirusTotal rules are off", L"VirusTotal quota used up", L"VirusTotal refused the key"}) {
      EXPECT_EQ(std::count(t.begin(), t.end(), vt), std::wstring(c.item) == vt ? 1 : 0) << c.value << " " << vt;
    }
  }
  // No key, Unknown off and Detections 0: no item.
  harness_->config().settings.virusTotalKey.clear();
  harness_->config().settings.unknown = false;
  harness_->config().settings.detections = 0;
  refresh();
  EXPECT_TRUE(titles().empty());
}

TEST_F(OverviewWindow, BackupAndServiceChips) {
  harness_->config().settings.backupEnabled = true;
  impl().backupRows = {BackupRow{L"settings-factory.zip", L"", kNow - 100 * kMinute, 1, L"", true}};
  refresh();
  EXPECT_EQ(impl().overviewChips[3].value, L"none yet");
  EXPECT_EQ(impl().overviewChips[3].colour, impl().palette[pal::warning]);
  impl().backupRows.push_back(BackupRow{L"b1.zip", L"", kNow - 90 * kMinute, 1, L"", false});
  refresh();
  EXPECT_EQ(impl().overviewChips[3].value, L"1 h ago");
  impl().serviceMode = true;
  impl().watchdogOn = false;
  refresh();
  EXPECT_EQ(impl().overviewChips[0].value, L"on");
  EXPECT_EQ(impl().overviewChips[1].value, L"off");
  EXPECT_EQ(impl().overviewChips[1].colour, impl().palette[pal::warning]);
  const std::vector<std::wstring> t = titles();
  EXPECT_EQ(std::count(t.begin(), t.end(), L"Watchdog is off"), 1);
  impl().serviceUnreachable = true;
  refresh();
  EXPECT_EQ(impl().overviewChips[0].colour, impl().palette[pal::danger]);
  impl().serviceUnreachable = false;
}

// While monitoring runs without kernel tracing, "Needs you" says why and what the user can do, as
// the window knows it: on its own without administrator rights, on its own with them, connected to
// a service that has them (as under Wine, where opening the trace fails) or not. It never asks to
// install the service the window is connected to; the capture chip's tooltip says the same. A
// service that does not answer, or a running trace, gives no item.
TEST_F(OverviewWindow, SnapshotCaptureItemSaysWhyAndWhatToDo) {
  const std::wstring open = L"Only snapshot capture: install the service or run as administrator";
  const std::wstring retry = L"Only snapshot capture: restart monitoring (OpenTrace failed (5))";
  struct Case {
    bool connected;
    bool elevated;
    bool unreachable;
    bool tracing;
    const wchar_t* title;  // empty: no item
    std::wstring detail;
    const wchar_t* action;
    int page;  // where the button leads
  } cases[] = {
      {false, false, false, false, L"Kernel tracing is off", open, L"Open", page::settings},
      {false, true, false, false, L"Kernel tracing could not start", retry, L"Log", page::logs},
      {true, true, false, false, L"Kernel tracing failed in the service", retry, L"Log", page::logs},
      {true, false, false, false, L"Service lacks administrator rights",
       L"Only snapshot capture: run it as Local System (OpenTrace failed (5))", L"Log", page::logs},
      {true, true, true, false, L"", L"", L"", 0},
      {true, true, false, true, L"", L"", L"", 0},
  };
  harness_->config().settings.unknown = false;
  harness_->config().settings.detections = 0;
  impl().watchdogOn = true;
  for (const Case& c : cases) {
    engine().running = true;
    engine().engineStatus.elevated = c.elevated;
    engine().engineStatus.kernelTracing = c.tracing;
    engine().engineStatus.traceProblem = c.tracing ? L"" : L"OpenTrace failed (5)";
    impl().serviceMode = c.connected;
    impl().serviceUnreachable = c.unreachable;
    refresh();
    const std::string name = std::to_string(c.connected) + std::to_string(c.elevated) + std::to_string(c.unreachable);
    const auto item = std::find_if(impl().needsYou.begin(), impl().needsYou.end(),
                                   [](const OverviewItem& i) { return i.icon == 65; });
    if (std::wstring(c.title).empty()) {
      EXPECT_EQ(item, impl().needsYou.end()) << name;
      continue;
    }
    ASSERT_NE(item, impl().needsYou.end()) << name;
    EXPECT_EQ(item->title, c.title) << name;
    EXPECT_EQ(item->detail, c.detail) << name;
    EXPECT_EQ(item->action, c.action) << name;
    const std::wstring tip = impl().findControl(1112)->detail;
    EXPECT_NE(tip.find(std::wstring(c.title) + L". " + c.detail), std::wstring::npos) << name;
    if (c.connected) {
      EXPECT_EQ(item->detail.find(L"install the service"), std::wstring::npos) << name;
      EXPECT_EQ(tip.find(L"install the service"), std::wstring::npos) << name;
    }
    // Its button (the only item here) leads where the user can act.
    ASSERT_EQ(impl().needsYou.size(), 1u) << name;
    EXPECT_EQ(windowText(impl().controlWindow(1081)), c.action) << name;
    click(1081);
    EXPECT_EQ(impl().page, c.page) << name;
    impl().showPage(page::overview);
  }
  impl().serviceUnreachable = false;
}

TEST_F(OverviewWindow, ItemsAreRankedAndTheMoreMenuHoldsTheRest) {
  engine().running = true;  // kernel tracing is off: an amber item
  engine().rows.push_back(test::FakeEngine::processRow(1, L"held.exe", ProcessStatus::Suspended));
  AutorunRow disabled = newEntry(9, L"off", autostart::Kind::LoginItems, 0);
  disabled.flags = 0x1 | AutorunRowFlag::flaggedDisabled;
  engine().autoruns = {newEntry(1, L"h1", autostart::Kind::Hijacks, kNow - kMinute),
                       newEntry(2, L"run", autostart::Kind::LoginItems, kNow - 2 * kMinute), disabled};
  harness_->config().settings.trainingMode = true;
  impl().updatePhase = 2;
  impl().updateVersion = L"9.9";
  impl().neverHoldRows = {NeverHoldRow{L"C:\\Tools", true}};
  refresh();
  const std::vector<std::wstring> t = titles();
  const std::vector<std::wstring> expected = {L"1 program waits for your decision",
                                              L"Hijack: h1",
                                              L"A startup entry disabled by Corvantis",
                                              L"1 new startup entry",
                                              L"Kernel tracing is off",
                                              L"VirusTotal rules are off",
                                              L"A never-hold folder users can write to",
                                              L"Training mode is on",
                                              L"Corvantis 9.9 is ready"};
  EXPECT_EQ(t, expected);
  const int items = static_cast<int>(t.size());
  const int shown = std::min(impl().overviewSlots, items);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(IsWindowVisible(impl().controlWindow(1081 + i)) != FALSE, i < shown) << i;
    if (i < shown) EXPECT_EQ(windowText(impl().controlWindow(1081 + i)), impl().needsYou[i].action);
  }
  const std::wstring more = windowText(impl().controlWindow(1115));
  EXPECT_EQ(more, (shown > 0 ? L"+" + std::to_wstring(items - shown) + L" more" : L"Show " + std::to_wstring(items)) +
                      L"  \u25BE");
  harness_->screenshot(L"overview-busy");
  // The menu lists the items without a row; choosing the last one opens the About page.
  std::vector<std::wstring> entries;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[200]{};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 200, MF_BYPOSITION);
      entries.push_back(text);
    }
    return static_cast<UINT>(entries.size());
  };
  impl().overviewMoreMenu();
  ASSERT_EQ(static_cast<int>(entries.size()), items - shown);
  EXPECT_EQ(entries.back(), L"Corvantis 9.9 is ready\tUpdate");
  EXPECT_EQ(impl().page, page::about);
  impl().updatePhase = 0;
}

TEST_F(OverviewWindow, LinksLeadToTheirPages) {
  const struct {
    int link;
    int page;
  } cases[] = {{2, page::activity}, {5, page::files}, {6, page::protection}, {7, page::protection},
               {9, page::connectors}, {11, page::settings}, {12, page::notifications}, {13, page::about},
               {14, page::autoruns}, {15, page::logs}};
  for (const auto& c : cases) {
    impl().showPage(page::overview);
    impl().openOverviewLink(c.link);
    EXPECT_EQ(impl().page, c.page) << c.link;
  }
  EXPECT_EQ(impl().autorunFilter(), 3);
  // Link 3 without new entries keeps the kind and filter; an unknown link does nothing.
  harness_->config().settings.autorunsTab = 2;
  harness_->config().settings.autorunsShow = 0;
  impl().newEntryKind = -1;
  impl().openOverviewLink(3);
  EXPECT_EQ(impl().autorunKind(), 2);
  EXPECT_EQ(impl().autorunFilter(), 0);
  impl().showPage(page::overview);
  impl().openOverviewLink(99);
  EXPECT_EQ(impl().page, page::overview);
  // Link 10 focuses the key field.
  impl().openOverviewLink(10);
  EXPECT_EQ(GetFocus(), impl().controlWindow(719));
}

// In the test window (1000 x 740) at 100 % and at 150 %, and in a smaller one at 150 %, with the
// longest captions the tiles have on a quiet machine: every tile title is whole, so is every
// caption (at 100 % in its full form) and value; the tiles' parts (the chevron shown under the
// pointer too) do not overlap, and the tiles stand apart, inside the page and above the panels.
TEST_F(OverviewWindow, TileTitlesAndCaptionsAreWholeAtBothScales) {
  const std::map<int, std::pair<std::wstring, std::wstring>> tiles = {
      {1077, {L"HELD NOW", L"none this session"}},
      {1078, {L"CHECKED", L"0 unsigned"}},
      {1079, {L"STARTUP", L"since the first scan"}},
      {1080, {L"FILES", L"unsigned programs written"}}};
  struct Size {
    int dpi;
    int width;
    int height;
  };
  // The last one: too narrow for four tiles in a row.
  for (const Size size : {Size{96, 1000, 740}, Size{144, 1000, 740}, Size{144, 760, 560}}) {
    const int dpi = size.dpi;
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(size.width, size.height);
    refresh();
    ASSERT_EQ(impl().dpi, dpi);
    Canvas& canvas = Canvas::instance();
    std::vector<RECT> placed;
    for (const auto& [id, texts] : tiles) {
      const auto* tile = impl().findControl(id);
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(tile->text, texts.first);
      if (dpi == 96) EXPECT_EQ(tile->detail, texts.second) << id;
      if (size.width == 760) EXPECT_EQ(impl().tileColumns, 2);
      EXPECT_FALSE(tile->detail.empty()) << id;
      RECT client{};
      GetClientRect(tile->window, &client);
      const View::Impl::TileText parts = impl().tileText(client, impl().tilesStacked);
      const std::string at = " tile " + std::to_string(id) + " at " + std::to_string(dpi) + " in " +
                             std::to_string(size.width);
      EXPECT_LE(canvas.measureText(tile->text, 0), parts.title.right - parts.title.left) << at;
      EXPECT_LE(canvas.measureText(tile->detail, 1), parts.caption.right - parts.caption.left) << at;
      EXPECT_LE(canvas.measureText(tile->shortText, 8), parts.value.right - parts.value.left) << at;
      const RECT all[] = {parts.badge, parts.title, parts.caption, parts.value, parts.chevron};
      for (std::size_t a = 0; a < std::size(all); ++a) {
        EXPECT_TRUE(all[a].left >= client.left && all[a].top >= client.top && all[a].right <= client.right &&
                    all[a].bottom <= client.bottom)
            << at << " part " << a;
        for (std::size_t b = a + 1; b < std::size(all); ++b) {
          RECT overlap{};
          EXPECT_FALSE(IntersectRect(&overlap, &all[a], &all[b])) << at << " parts " << a << " and " << b;
        }
      }
      RECT r{};
      GetWindowRect(tile->window, &r);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&r), 2);
      // The tile paints 6 inside its window.
      const int inset = impl().scale(6);
      EXPECT_GE(r.left + inset, impl().contentRect.left) << id;
      EXPECT_LE(r.right - inset, impl().contentRect.right) << id;
      EXPECT_LE(r.bottom - inset, impl().needsPanel.top) << id;
      placed.push_back(RECT{r.left + inset, r.top + inset, r.right - inset, r.bottom - inset});
    }
    if (size.width == 760) harness_->screenshot(L"overview-tiles-two-rows");
    if (size.width == 1000 && dpi == 144) {
      // A value too wide for four tiles in a row, from the engine alone (no layout of the window):
      // the tiles take two rows and the panels move below them.
      const int panelTop = impl().needsPanel.top;
      const auto newFiles = [](std::uint64_t count) {
        harness_->files.fileStatus.unsignedPrograms = count;
        ++harness_->files.seq;
        impl().refreshFromEngine(true);
        harness_->settle();
      };
      newFiles(1234567);
      EXPECT_EQ(impl().tileColumns, 2);
      RECT last{};
      GetWindowRect(impl().controlWindow(1080), &last);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&last), 2);
      EXPECT_GT(impl().needsPanel.top, panelTop);
      EXPECT_LE(last.bottom - impl().scale(6), impl().needsPanel.top);
      newFiles(0);
      EXPECT_EQ(impl().tileColumns, 4);
      EXPECT_EQ(impl().needsPanel.top, panelTop);
    }
    for (std::size_t a = 0; a < placed.size(); ++a) {
      for (std::size_t b = a + 1; b < placed.size(); ++b) {
        RECT overlap{};
        EXPECT_FALSE(IntersectRect(&overlap, &placed[a], &placed[b])) << a << " and " << b << " at " << dpi << " in "
                                                                      << size.width;
      }
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// The page as the X display shows it at 100 % and at 150 %, connected to a service whose kernel
// trace cannot be opened: every tile's title and caption are drawn, and at 100 % the snapshot
// capture item's text too.
TEST_F(OverviewWindow, TilesAndTheSnapshotItemShowOnTheScreenAtBothScales) {
  harness_->config().settings.unknown = false;
  harness_->config().settings.detections = 0;
  impl().serviceMode = true;
  impl().watchdogOn = true;
  engine().running = true;
  engine().engineStatus.elevated = true;
  engine().engineStatus.traceProblem = L"OpenTrace failed (5)";
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(1000, 740);
    refresh();
    ASSERT_EQ(impl().needsYou.size(), 1u);
    const std::wstring name = dpi == 96 ? L"overview-100" : L"overview-150";
    const test::Screenshot screen = harness_->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const test::DrawnCheck shown = test::checkDrawn(screen);
    EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100 << "% black";
    const COLORREF surface = impl().palette[pal::surface];
    for (int id = 1077; id <= 1080; ++id) {
      const auto* tile = impl().findControl(id);
      RECT placed{};
      GetWindowRect(tile->window, &placed);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&placed), 2);
      const View::Impl::TileText parts =
          impl().tileText(RECT{0, 0, placed.right - placed.left, placed.bottom - placed.top}, impl().tilesStacked);
      for (const auto& [part, font, text] : {std::tuple{parts.title, 0, tile->text}, std::tuple{parts.caption, 1, tile->detail}}) {
        // The text's last quarter: a cut text ends in "..." before it.
        const int w = Canvas::instance().measureText(text, font);
        const RECT end{placed.left + part.left + w * 3 / 4, placed.top + part.top, placed.left + part.left + w,
                       placed.top + part.bottom};
        EXPECT_GT(screen.shareNotColour(end, surface), 0.03) << name << " tile " << id << ": the end of " << std::string(text.begin(), text.end());
      }
    }
    if (dpi == 96) {
      EXPECT_GT(screen.shareNotColour(impl().needsPanel, surface), 0.03) << name << ": the snapshot capture item";
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// "Needs you" with a held program and the snapshot capture item (the service's words and the
// standalone window's), at 100 % and 150 % in a 1000x740 window and in a small one: at least the
// first row shows (the page scrolls to it where it must), each shown row holds its title and
// detail whole inside the panel's visible part, and the X screen shows their last lines.
TEST_F(OverviewWindow, NeedsYouRowsShowWholeOnTheScreenAtBothScales) {
  struct Case {
    int dpi;
    int width;
    int height;
    bool connected;
  };
  harness_->config().settings.unknown = false;
  harness_->config().settings.detections = 0;
  impl().watchdogOn = true;
  Canvas& canvas = Canvas::instance();
  for (const Case c : {Case{96, 1000, 740, false}, Case{96, 1000, 740, true}, Case{144, 1000, 740, true},
                       Case{144, 1000, 740, false}, Case{96, 760, 560, true}}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi), 0);
    harness_->resize(c.width, c.height);
    engine().rows = {test::FakeEngine::processRow(1, L"held_program_with_a_long_name.exe", ProcessStatus::Suspended)};
    engine().running = true;
    engine().engineStatus.elevated = c.connected;
    engine().engineStatus.traceProblem = L"OpenTrace failed (5)";
    impl().serviceMode = c.connected;
    impl().showPage(page::overview);
    refresh();
    const std::string at = std::to_string(c.dpi) + " dpi, " + std::to_string(c.width) + "x" +
                           std::to_string(c.height) + (c.connected ? ", connected" : ", standalone");
    ASSERT_EQ(impl().needsYou.size(), 2u) << at;
    ASSERT_GE(impl().overviewSlots, 1) << at << ": no row shows";
    // The snapshot capture item's detail is longer than its column: it must wrap, not end in "...".
    const OverviewItem& snapshot = impl().needsYou[1];
    const RECT column = impl().needsRowText(snapshot, impl().needsRows[0]).detail;
    if (c.width == 1000) EXPECT_GT(canvas.measureText(snapshot.detail, 1), column.right - column.left) << at;

    // Scrolled to the page's end, as the mouse wheel does.
    for (int turn = 0; turn < 20 && impl().overviewScroll < impl().overviewScrollMax; ++turn) {
      SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    }
    harness_->settle();
    EXPECT_EQ(impl().overviewScroll, impl().overviewScrollMax) << at;
    const RECT& content = impl().contentRect;
    const std::wstring name = L"overview-needs-" + std::to_wstring(c.dpi) + L"-" + std::to_wstring(c.width) +
                              (c.connected ? L"-connected" : L"-standalone");
    const test::Screenshot screen = harness_->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    for (int i = 0; i < impl().overviewSlots; ++i) {
      const OverviewItem& item = impl().needsYou[static_cast<std::size_t>(i)];
      const RECT row = impl().needsRows[static_cast<std::size_t>(i)];
      const View::Impl::NeedsRowText text = impl().needsRowText(item, row);
      const std::string which = at + ", row " + std::to_string(i);
      EXPECT_GE(row.top, content.top) << which;
      EXPECT_LE(row.bottom, impl().needsPanel.bottom) << which;
      EXPECT_LE(impl().needsPanel.bottom, content.bottom + impl().scale(10)) << which << ": the panel's end shows";
      EXPECT_GE(text.title.top, row.top) << which;
      EXPECT_LE(text.detail.bottom, row.bottom) << which;
      for (const auto& [part, font, words] :
           {std::tuple{text.title, 4, item.title}, std::tuple{text.detail, 1, item.detail}}) {
        const int width = part.right - part.left;
        ASSERT_LE(canvas.textHeight(words, font, width), part.bottom - part.top) << which;
        const int line = canvas.textHeight(L"Ag", font, width);
        // The last line's start: a long name broken inside may leave only a few letters there.
        const RECT last{part.left, part.bottom - line, part.left + impl().scale(40), part.bottom};
        EXPECT_GT(screen.shareNotColour(last, impl().palette[pal::surface]), 0.02)
            << which << ": the last line of " << std::string(words.begin(), words.end());
      }
      // Its button stands beside it, shown.
      EXPECT_TRUE(IsWindowVisible(impl().controlWindow(1081 + i))) << which;
    }
  }
  engine().rows.clear();
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// The status card's summary, the "Recent" panel's hint and a long event's title and detail, at
// 100 % and 150 % in a 1000x740 window: each is laid out whole (wrapped where its room is short,
// the card and the header growing for it, the page scrolling to the panel's first row where it
// must) and the X screen shows the last line of each.
TEST_F(OverviewWindow, SummaryAndRecentTextsShowWholeOnTheScreenAtBothScales) {
  harness_->config().settings.instantFreeze = false;
  FileEvent written;
  written.time = kNow - 60ull * 10000000ull;
  written.path = L"C:\\Users\\Ann\\Downloads\\quarterly_report_generator_setup_helper_tool.exe";
  written.process = L"downloader_with_a_rather_long_name.exe";
  written.archivedCopy = L"archived";
  Canvas& canvas = Canvas::instance();
  struct Text {
    const char* what;
    RECT rect;
    int font;
    std::wstring words;
  };
  // Each text's rectangle holds it whole, and its last line is drawn on the screen.
  auto expectWhole = [&](const std::string& at, const std::wstring& name, const std::vector<Text>& texts) {
    const test::Screenshot screen = harness_->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    for (const Text& text : texts) {
      const int width = text.rect.right - text.rect.left;
      const int needed = canvas.textHeight(text.words, text.font, width);
      EXPECT_LE(needed, text.rect.bottom - text.rect.top) << at << ": " << text.what;
      EXPECT_GE(text.rect.top, impl().contentRect.top) << at << ": " << text.what << " is below the header";
      const int lineHeight = canvas.textHeight(L"Ag", text.font, width);
      const RECT last{text.rect.left, text.rect.top + needed - lineHeight, text.rect.right, text.rect.top + needed};
      EXPECT_GT(screen.shareNotColour(last, impl().palette[pal::surface]), 0.02)
          << at << ": the last line of the " << text.what;
    }
  };
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(1000, 740);
    engine().running = true;
    harness_->files.fileStatus.latest = {written};
    impl().showPage(page::overview);
    refresh();
    const std::string at = std::to_string(dpi) + " dpi";
    ASSERT_EQ(impl().overviewScroll, 0) << at;
    const std::wstring summary = impl().statusLineText();
    ASSERT_EQ(summary, impl().overviewSummary) << at;
    const RECT line = impl().statusLine;
    // Too long for one line at 150 %: it must wrap, not end in "...".
    if (dpi == 144) EXPECT_GT(canvas.measureText(summary, 3), line.right - line.left) << at;
    RECT button{};
    GetWindowRect(impl().controlWindow(200), &button);
    MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&button), 2);
    EXPECT_LE(line.bottom, button.top) << at << ": the summary stays above the buttons";
    EXPECT_LE(line.bottom, impl().statusCard.bottom) << at;
    expectWhole(at, L"overview-summary-" + std::to_wstring(dpi), {{"summary", line, 3, summary}});

    // Scrolled to the page's end, as the mouse wheel does.
    for (int turn = 0; turn < 20 && impl().overviewScroll < impl().overviewScrollMax; ++turn) {
      SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    }
    harness_->settle();
    EXPECT_EQ(impl().overviewScroll, impl().overviewScrollMax) << at;
    ASSERT_EQ(impl().recentEvents.size(), 1u) << at;
    ASSERT_EQ(impl().recentRows, 1) << at << ": the event's row shows";
    const RECT recent = impl().recentPanel;
    const OverviewItem& event = impl().recentEvents[0];
    const View::Impl::RecentRowText row = impl().recentRowText(event, recent.top + impl().recentHeader);
    const std::wstring hintText = L"processes, startup, files";
    const int hintBelow = impl().panelHintBelow(recent, L"Recent", hintText);
    if (dpi == 144) {
      EXPECT_GT(canvas.measureText(event.title, 4), row.title.right - row.title.left) << at;
      EXPECT_GT(hintBelow, 0) << at << ": no room beside the title";
    }
    EXPECT_EQ(impl().recentHeader, impl().panelHeader + hintBelow) << at;
    EXPECT_LE(row.detail.bottom, recent.bottom) << at;
    EXPECT_LE(recent.bottom, impl().contentRect.bottom + impl().scale(10)) << at << ": the panel's end shows";
    std::vector<Text> texts{{"event title", row.title, 4, row.shownTitle},
                            {"event detail", row.detail, 1, event.detail}};
    if (hintBelow > 0) {
      const int hintBottom = recent.top + impl().recentHeader - impl().scale(4);
      texts.push_back({"hint",
                       RECT{recent.left + impl().scale(20 + 30 + 12), hintBottom - (hintBelow - impl().scale(4)),
                            recent.right - impl().scale(20), hintBottom},
                       1, hintText});
    }
    expectWhole(at, L"overview-recent-" + std::to_wstring(dpi), texts);
  }
  harness_->files.fileStatus = FileStatus();
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// A new startup entry with a long name, first seen the day before (its time names the day), at 100 %
// and 150 % in a 1000x740 window: its title takes the row's width, the time on a line of its own
// below it, in two lines that end in "..." where the name does not fit; the row's tooltip holds the
// title whole, and the X screen shows both lines and the time. A title that fits in one line beside
// the time stays there.
TEST_F(OverviewWindow, LongRecentTitlesTakeTheRowsWidthInTwoLinesAtBothScales) {
  const std::wstring name = L"UpdaterHelperWithAVeryLongNameThatKeepsGoingBecauseItsVendorLikesLongNames"
                            L"ForEveryBackgroundService.exe";
  Canvas& canvas = Canvas::instance();
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(1000, 740);
    engine().autoruns = {newEntry(1, name, autostart::Kind::LoginItems, kNow - 26 * 60 * kMinute)};
    impl().showPage(page::overview);
    refresh();
    const std::string at = std::to_string(dpi) + " dpi";
    for (int turn = 0; turn < 20 && impl().overviewScroll < impl().overviewScrollMax; ++turn) {
      SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    }
    harness_->settle();
    ASSERT_EQ(impl().recentEvents.size(), 1u) << at;
    ASSERT_EQ(impl().recentRows, 1) << at << ": the event's row shows";
    const OverviewItem& event = impl().recentEvents[0];
    ASSERT_EQ(event.title, L"New startup entry: " + name) << at;
    ASSERT_GT(event.action.size(), 5u) << at << ": the time names the day";
    const RECT panel = impl().recentPanel;
    const int top = panel.top + impl().recentHeader;
    const View::Impl::RecentRowText row = impl().recentRowText(event, top);
    EXPECT_EQ(row.title.left, panel.left + impl().scale(18 + 28 + 10)) << at;
    EXPECT_EQ(row.title.right, panel.right - impl().scale(18)) << at << ": the title takes the card's width";
    EXPECT_FALSE(row.timeBeside) << at;
    EXPECT_GE(row.time.top, row.detail.bottom) << at << ": the time has a line of its own";
    const int width = row.title.right - row.title.left;
    const int height = row.title.bottom - row.title.top;
    EXPECT_EQ(height, canvas.textHeight(row.shownTitle, 4, width)) << at;
    EXPECT_GT(height, canvas.textHeight(L"A", 4, width)) << at;
    EXPECT_LE(height, canvas.textHeight(L"A\nA", 4, width)) << at << ": two lines at most";
    ASSERT_FALSE(row.shownTitle.empty());
    EXPECT_EQ(row.shownTitle.back(), L'\u2026') << at;
    EXPECT_EQ(event.title.rfind(row.shownTitle.substr(0, row.shownTitle.size() - 1), 0), 0u) << at;
    EXPECT_GT(row.shownTitle.size(), 30u) << at << ": the lines are full";
    EXPECT_LE(top + row.height, panel.bottom) << at;

    // The screen before the mouse comes: the tooltip would cover the lines below the title.
    const test::Screenshot screen = harness_->screenshotOfScreen(L"overview-recent-long-" + std::to_wstring(dpi));
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const int line = height / 2;
    const COLORREF card = impl().palette[pal::surface];
    const RECT first{row.title.left, row.title.top, row.title.right, row.title.top + line};
    const RECT second{row.title.left, row.title.top + line, row.title.right, row.title.bottom};
    const RECT time{row.time.left, row.time.top, row.time.left + canvas.measureText(event.action, 1), row.time.bottom};
    EXPECT_GT(screen.shareNotColour(first, card), 0.04) << at << ": the title's first line";
    EXPECT_GT(screen.shareNotColour(second, card), 0.04) << at << ": the title's second line";
    EXPECT_GT(screen.shareNotColour(time, card), 0.04) << at << ": the time";

    // The mouse over the row: the window's tool for it takes the row's place and holds the whole title.
    const POINT middle{(row.title.left + row.title.right) / 2, (row.title.top + row.title.bottom) / 2};
    SendMessageW(impl().window, WM_MOUSEMOVE, 0, MAKELPARAM(middle.x, middle.y));
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = impl().window;
    tool.uId = View::Impl::kRecentTipId;
    ASSERT_TRUE(SendMessageW(impl().tooltips, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool))) << at;
    const RECT rowRect{panel.left, top, panel.right, top + row.height};
    EXPECT_TRUE(EqualRect(&tool.rect, &rowRect)) << at;
    wchar_t tip[512] = {};
    tool.lpszText = tip;
    SendMessageW(impl().tooltips, TTM_GETTEXTW, 512, reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(std::wstring(tip), event.title) << at;
    SendMessageW(impl().tooltips, TTM_POP, 0, 0);

    // A short title stays beside a time of the same day, whole.
    OverviewItem brief = event;
    brief.title = L"tool ended";
    brief.action = L"10:00";
    const View::Impl::RecentRowText beside = impl().recentRowText(brief, top);
    EXPECT_TRUE(beside.timeBeside) << at;
    EXPECT_EQ(beside.shownTitle, brief.title) << at;
    EXPECT_LE(beside.title.right, beside.time.left) << at;
    EXPECT_EQ(beside.time.top, beside.title.top) << at;
  }
  engine().autoruns.clear();
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// Four items (a held program, the VirusTotal rules without a key, kernel tracing that failed in the
// service and training mode), at 100 % and 150 % in a 1000x740 window, scrolled to the page's end
// as the mouse wheel does: each item has its row or is in the menu of the More button, which then
// shows inside the panel, clear of its title and rows, with its label drawn on the X screen.
TEST_F(OverviewWindow, EveryNeedsYouItemIsReachableAtBothScales) {
  Canvas& canvas = Canvas::instance();
  impl().watchdogOn = true;
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness_->resize(1000, 740);
    engine().rows = {test::FakeEngine::processRow(1, L"held.exe", ProcessStatus::Suspended)};
    engine().running = true;
    engine().engineStatus.elevated = true;
    engine().engineStatus.traceProblem = L"OpenTrace failed (5)";
    impl().serviceMode = true;
    harness_->config().settings.trainingMode = true;
    impl().showPage(page::overview);
    refresh();
    const std::string at = std::to_string(dpi) + " dpi";
    const std::vector<std::wstring> all = titles();
    ASSERT_EQ(all.size(), 4u) << at;
    EXPECT_NE(std::find(all.begin(), all.end(), L"Kernel tracing failed in the service"), all.end()) << at;
    for (int turn = 0; turn < 20 && impl().overviewScroll < impl().overviewScrollMax; ++turn) {
      SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    }
    harness_->settle();
    const int slots = std::min(impl().overviewSlots, 4);
    ASSERT_GE(slots, 1) << at;
    std::vector<std::wstring> reached;
    for (int i = 0; i < slots; ++i) {
      EXPECT_TRUE(IsWindowVisible(impl().controlWindow(1081 + i))) << at << ", row " << i;
      reached.push_back(all[static_cast<std::size_t>(i)]);
    }
    const std::wstring name = L"overview-reach-" + std::to_wstring(dpi);
    const test::Screenshot screen = harness_->screenshotOfScreen(name);
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    if (slots < 4) {
      HWND more = impl().controlWindow(1115);
      ASSERT_TRUE(IsWindowVisible(more)) << at << ": " << slots << " of 4 rows show and no More button";
      RECT button{};
      GetWindowRect(more, &button);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&button), 2);
      const RECT& panel = impl().needsPanel;
      EXPECT_TRUE(button.left >= panel.left && button.right <= panel.right && button.top >= panel.top &&
                  button.bottom <= panel.bottom)
          << at << ": the button stands in the panel";
      EXPECT_GE(button.top, impl().contentRect.top) << at;
      EXPECT_LE(button.bottom, impl().contentRect.bottom) << at;
      // The title with its badge, and the rows.
      const int titleLeft = panel.left + impl().scale(20);
      const int header = impl().panelHeader;
      const int titleTop = header == impl().scale(56) ? panel.top + impl().scale(14)
                                                      : panel.top + 1 + (header - impl().scale(30)) / 2;
      const RECT title{titleLeft, titleTop, titleLeft + impl().scale(30 + 12) + canvas.measureText(L"Needs you", 5),
                       titleTop + impl().scale(30)};
      RECT overlap{};
      EXPECT_FALSE(IntersectRect(&overlap, &button, &title)) << at << ": the button covers the title";
      for (int i = 0; i < slots; ++i) {
        EXPECT_FALSE(IntersectRect(&overlap, &button, &impl().needsRows[static_cast<std::size_t>(i)]))
            << at << ": the button covers row " << i;
      }
      // Its label's end, on the screen.
      const std::wstring label = windowText(more);
      EXPECT_EQ(label, L"+" + std::to_wstring(4 - slots) + L" more  \u25BE") << at;
      const int w = canvas.measureText(label, 4);
      const int middle = (button.left + button.right) / 2;
      const RECT end{middle + w / 4, button.top + impl().scale(6), middle + w / 2, button.bottom - impl().scale(6)};
      EXPECT_GT(screen.shareNotColour(end, impl().palette[pal::raised]), 0.03) << at << ": the label's end";
      // Its menu holds the items without a row.
      impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
          wchar_t text[200]{};
          GetMenuStringW(menu, static_cast<UINT>(i), text, 200, MF_BYPOSITION);
          const std::wstring entry = text;
          reached.push_back(entry.substr(0, entry.find(L'\t')));
        }
        return 0;
      };
      SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(1115, BN_CLICKED), reinterpret_cast<LPARAM>(more));
      impl().chooser = {};
    }
    EXPECT_EQ(reached, all) << at;
  }
  engine().rows.clear();
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

// Where the drop mark (U+25BE) ends a button's label (the More button of "Needs you", the Protection
// page's matching mode, and the Activity page's filter dropdown in a narrow window), at 100 % and
// 150 %: the X screen shows it as a small filled triangle pointing down, not as the box of a
// missing glyph.
TEST_F(OverviewWindow, DropMarksShowAsArrowsOnTheScreenAtBothScales) {
  struct Case {
    int page;
    int id;
    SIZE at100;
    SIZE at150;
    const wchar_t* name;
  };
  // The filter dropdown shows where the segments have no room: at 100 % in a narrow window.
  const Case cases[] = {{page::overview, 1115, {1000, 740}, {1000, 740}, L"more"},
                        {page::protection, 1107, {1000, 740}, {1000, 740}, L"mode"},
                        {page::activity, 1038, {640, 600}, {1000, 740}, L"filter"}};
  Canvas& canvas = Canvas::instance();
  impl().watchdogOn = false;
  impl().serviceMode = true;
  engine().running = true;
  engine().engineStatus.elevated = true;
  harness_->config().settings.trainingMode = true;
  impl().updatePhase = 2;
  impl().updateVersion = L"9.9";
  for (std::uint64_t id = 1; id <= 5; ++id) {
    engine().rows.push_back(test::FakeEngine::processRow(id, L"p" + std::to_wstring(id) + L".exe",
                                                         id == 1 ? ProcessStatus::Suspended : ProcessStatus::Allowed));
  }
  for (const int dpi : {96, 144}) {
    for (const Case& c : cases) {
      SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
      const SIZE size = dpi == 96 ? c.at100 : c.at150;
      harness_->resize(size.cx, size.cy);
      impl().showPage(c.page);
      refresh();
      // The Overview at its end, where "Needs you" shows whole; the Protection page at its top (an
      // earlier test may have opened a section further down).
      for (int turn = 0; turn < 20 && c.page == page::overview && impl().overviewScroll < impl().overviewScrollMax; ++turn) {
        SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
      }
      for (int turn = 0; turn < 40 && c.page == page::protection && impl().protectionScroll > 0; ++turn) {
        SendMessageW(impl().window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(WHEEL_DELTA)), 0);
      }
      harness_->settle();
      const std::string at = std::string(c.name, c.name + wcslen(c.name)) + " at " + std::to_string(dpi);
      const auto* button = impl().findControl(c.id);
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(IsWindowVisible(button->window)) << at;
      const std::wstring text = windowText(button->window);
      const std::size_t mark = text.find(L'\u25BE');
      ASSERT_NE(mark, std::wstring::npos) << at;
      if (c.id == 1038) EXPECT_EQ(text, L"All  5  \u25BE") << at;
      RECT b{};
      GetWindowRect(button->window, &b);
      MapWindowPoints(HWND_DESKTOP, impl().window, reinterpret_cast<POINT*>(&b), 2);
      const test::Screenshot screen =
          harness_->screenshotOfScreen(L"dropmark-" + std::wstring(c.name) + (dpi == 96 ? L"-100" : L"-150"));
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      // The label's place, as the button lays out its icon and text.
      const int iconSize = button->icon ? impl().scale(16) : 0;
      const int gap = button->icon ? impl().scale(8) : 0;
      const int full = canvas.measureText(text, 4);
      ASSERT_LE(full, b.right - b.left - impl().scale(12) - gap - iconSize) << at << ": the label is cut";
      const int textLeft = b.left + (b.right - b.left - iconSize - gap - full) / 2 + iconSize + gap;
      const int middle = (b.top + b.bottom) / 2;
      const int line = canvas.textHeight(L"Ag", 4, 1000);
      const RECT cell{textLeft + canvas.measureText(text.substr(0, mark), 4) - 1, middle - line / 2,
                      textLeft + canvas.measureText(text.substr(0, mark + 1), 4) + 1, middle + line / 2};
      const COLORREF fill = screen.at(b.left + impl().scale(6), middle);
      auto ink = [&](int x, int y) {
        const COLORREF p = screen.at(x, y);
        return std::abs(GetRValue(p) - GetRValue(fill)) + std::abs(GetGValue(p) - GetGValue(fill)) +
                   std::abs(GetBValue(p) - GetBValue(fill)) > 90;
      };
      RECT box{cell.right, cell.bottom, cell.left, cell.top};
      for (int y = cell.top; y < cell.bottom; ++y) {
        for (int x = cell.left; x < cell.right; ++x) {
          if (!ink(x, y)) continue;
          box = {std::min<LONG>(box.left, x), std::min<LONG>(box.top, y), std::max<LONG>(box.right, x),
                 std::max<LONG>(box.bottom, y)};
        }
      }
      ASSERT_TRUE(box.right - box.left >= 3 && box.bottom - box.top >= 1) << at << ": no mark drawn";
      auto rowInk = [&](int y) {
        int count = 0;
        for (int x = box.left; x <= box.right; ++x) count += ink(x, y) ? 1 : 0;
        return count;
      };
      // Widest at the top, narrowing to a point; filled, and its lower corners empty.
      EXPECT_GE(rowInk(box.top), rowInk(box.bottom) + 2) << at << ": the mark does not narrow downwards";
      EXPECT_TRUE(ink((box.left + box.right) / 2, (box.top + box.bottom) / 2)) << at << ": the mark is hollow";
      EXPECT_FALSE(ink(box.left, box.bottom) || ink(box.right, box.bottom)) << at << ": the mark has lower corners";
    }
  }
  engine().rows.clear();
  impl().updatePhase = 0;
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness_->resize(1000, 740);
}

TEST_F(OverviewWindow, NarrowAndShortWindowsKeepItemsReachable) {
  harness_->resize(760, 560);
  engine().rows.push_back(test::FakeEngine::processRow(1, L"held.exe", ProcessStatus::Suspended));
  harness_->config().settings.trainingMode = true;
  refresh();
  EXPECT_FALSE(impl().wideOverview);
  EXPECT_GE(impl().overviewSlots, 0);
  harness_->screenshot(L"overview-narrow");
  harness_->resize(1000, 740);
  EXPECT_TRUE(impl().statusCard.bottom > impl().statusCard.top);
}

}  // namespace
}  // namespace corvantis
