// Autostart cards as a person meets them: a real top-most card window per entry, found by its
// class, with the title, buttons and sentences of the entry's state, answered with real clicks that
// reach the engine through the view; the missed-card scan with injected clocks; the small dialogs
// and the Rules page's Add file / Add folder through the chooser seam.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>

#include "autostart/entry.h"
#include "core/log.h"
#include "core/text.h"
#include "support/screen_capture.h"
#include "support/view_harness.h"
#include "ui/card_checks.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

using EF = autostart::EntryFlag;
using RF = AutorunRowFlag;

// Bit 1 is Disable, bit 2 Enable and bit 4 Delete. So 0x5 in the table of states below greys out
// Enable only, and 0x4 leaves Delete as the one action the entry accepts.
constexpr std::uint32_t kAllActions = 0x7;  // Disable, Enable, Delete
// A FILETIME counts steps of 100 ns, so ten million make a second. Ages and marks in the scan
// tests are written as kT0 plus or minus whole seconds, and kT0 is large enough that going back an
// hour stays above zero.
constexpr std::uint64_t kSecond = 10'000'000;  // FILETIME units
constexpr std::uint64_t kT0 = 133'000'000'000'000'000ull;

// Both injected clocks stand still until a test or click() moves them, and SetUp does not rewind
// them. A test that depends on gFileTime therefore sets it first. gTick starts far above zero, so
// with lastMissedCardScan at 0 the first scan of a test is not held back by the five-second limit.
std::uint64_t gTick = 9'000'000;
std::uint64_t gFileTime = kT0;

// The name feeds the key, the image path and the command, so two rows with different names are
// different entries, while copies of one row stay the same entry even when their id changes. Tests
// alter single fields of the result to reach a particular state.
AutorunRow entry(std::uint64_t id, const std::wstring& name, std::uint32_t flags, std::uint32_t allowed = kAllActions) {
  AutorunRow row;
  row.id = id;
  row.kind = autostart::Kind::LoginItems;
  row.source = L"HKCU_Run";
  row.sid = L"S-1-5-21-1";
  row.key = name;
  row.name = name;
  row.user = L"tester";
  row.location = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  row.image = L"C:\\Tools\\" + name + L".exe";
  row.command = L"\"" + row.image + L"\" /background";
  row.flags = flags;
  row.allowed = allowed;
  return row;
}

POINT centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Sends the press and the release synchronously, so whatever the answer did has happened when this
// returns. It moves gTick on by a second, twice the 500 ms in which a card that has just come to
// the front ignores clicks; a test of that guard has to send the messages itself.
void click(HWND card, const RECT& where) {
  gTick += 1000;  // past the click guard
  // The point is worked out before the first message: the rectangle usually belongs to the card,
  // and the click may close that card.
  const POINT p = centre(where);
  SendMessageW(card, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
  SendMessageW(card, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
}

// One view with its fake engine serves the whole suite, and SetUp puts the shared state back
// before each test. Tests that loop over cases call SetUp again for each case. It does not close
// open cards, so such a loop has to close its own, by answering or destroying them, if a leftover
// would disturb the next case.
class AutorunCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    // Runs the job at once instead of asking for permission, so a test can look at the engine
    // right after the click. The count shows whether a change was authorized, and that a batch
    // asked only once.
    options.callbacks.authorize = [](std::function<void()> job) {
      ++authorizeCalls;
      job();
    };
    // storedMark stands in for the saved "seen up to" time: the view reads it through the first
    // callback and writes it through the second, so tests can both preset it and see how far a
    // scan moved it.
    options.callbacks.autorunCardsSeen = [] { return storedMark; };
    options.callbacks.setAutorunCardsSeen = [](std::uint64_t mark) { storedMark = mark; };
    options.callbacks.filesSettingsChanged = [] { ++filesSettingsCalls; };
    harness = new test::ViewHarness(options);
    // Records what the dialog says, then closes it with Escape. The key is posted, not sent, so it
    // waits in the queue until the dialog handles messages; without it the dialog would wait for a
    // person.
    impl().chooser.dialog = [](HWND dialog, const DialogDesign& design) {
      asked.push_back(design.title + L"\n" + design.text);
      PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    };
  }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  void SetUp() override {
    // The cards and the view each have their own tick clock. Both read gTick, so the click guard
    // and the limit on scans move together when a test advances time.
    AlertWindow::setTickClock([] { return gTick; });
    impl().tickClock = [] { return gTick; };
    impl().fileTimeClock = [] { return gFileTime; };
    impl().config->settings.autorunAlerts = true;
    impl().serviceUnreachable = false;
    // Raised and kept entries are remembered by the view beyond the life of a card, so they are
    // forgotten here or a later test with the same entry would get no card. Clearing
    // autorunCardsSeenLoaded makes the next scan fetch storedMark again, which is why a test may
    // set the mark after SetUp.
    impl().raisedAutorunCards.clear();
    impl().keptAutorunEntries.clear();
    impl().autorunCardsSeenLoaded = false;
    impl().lastMissedCardScan = 0;
    storedMark = 0;
    authorizeCalls = 0;
    filesSettingsCalls = 0;
    asked.clear();
    engine().autoruns.clear();
    engine().autostartChanges.clear();
    engine().autorunBatches.clear();
  }
  void TearDown() override {
    for (HWND card : AlertWindow::autorunCards()) DestroyWindow(card);
    // An empty function takes the injected clock out again; the next SetUp puts it back.
    AlertWindow::setTickClock({});
    // The tests' answers capture their locals: none may outlive its test, also one an assertion ended.
    impl().chooser.menu = {};
    // chooser.dialog is not cleared with these: it is set once for the suite and touches only
    // static members, so it can outlive a test.
    impl().chooser.files = {};
    impl().chooser.folders = {};
  }
  static test::FakeEngine& engine() { return harness->engine; }
  static View::Impl& impl() { return harness->impl(); }
  // Lets the view handle its waiting messages first, so cards raised or closed a moment ago are
  // counted. The list runs from the front card backwards: the first one has stack depth 0.
  static std::vector<HWND> cards() {
    harness->settle();
    return AlertWindow::autorunCards();
  }
  // The window must be an open autostart card, and the reference ends with that window. In
  // targetRects, 0 to 3 are the buttons from the left, 4 is the close cross, 5 the path box, 7 the
  // menu button, 8 the entry's name and 9 the subtitle.
  static AutorunCard& card(HWND window) { return *AlertWindow::autorunCardOf(window); }
  static std::wstring caption(HWND window) {
    wchar_t text[128] = {};
    GetWindowTextW(window, text, 128);
    return text;
  }
  // Raises the row through the view and returns its card.
  static HWND raise(const AutorunRow& row) {
    // The card is looked up by its entry, not by being the newest, so raising an entry whose card
    // is already open returns that same card.
    harness->view().raiseAutorunAlert(row);
    for (HWND window : cards()) {
      if (AlertWindow::sameAutorunEntry(card(window).row, row)) return window;
    }
    // No card stands for the entry, as when alerts are off. Callers check for null before they use
    // the window.
    return nullptr;
  }

  // Static because the callbacks are installed before the first test object exists and are used by
  // all tests of the suite.
  static test::ViewHarness* harness;
  static std::uint64_t storedMark;
  static int authorizeCalls;
  static int filesSettingsCalls;
  static std::vector<std::wstring> asked;
};
test::ViewHarness* AutorunCards::harness = nullptr;
std::uint64_t AutorunCards::storedMark = 0;
int AutorunCards::authorizeCalls = 0;
int AutorunCards::filesSettingsCalls = 0;
std::vector<std::wstring> AutorunCards::asked;

// Each case gives an entry's flags, its allowed actions and whether it has a file, and then the
// card expected from them. `band` is an index into the card's palette, so the check holds in
// either theme.
TEST_F(AutorunCards, TitleButtonsAndSentencesFollowTheEntryState) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint32_t allowed;
    bool noFile;
    std::wstring caption;
    std::vector<std::wstring> labels;
    std::vector<bool> enabled;
    int band;
    std::wstring firstSentence;
    std::wstring signature;
  };
  // The first button turns from "Keep" into "Keep off" when the entry is switched off, and the
  // second from "Disable" into "Enable". The removed entry offers only OK although all actions are
  // allowed, and the entry without a file keeps its "Trust file" button but greyed out.
  const Case cases[] = {
      {"own entry removed", RF::removed | RF::own, kAllActions, false, L"Autostart entry removed", {L"OK"}, {true},
       pal::danger, L"Corvantis's own entry was removed by another program.", L"Not signed"},
      {"new, unsigned, switched off by the program", RF::newEntry | EF::disabled | RF::quarantined, 0x5, false,
       L"Autostart entry disabled", {L"Keep off", L"Enable", L"Delete", L"Trust file"}, {true, false, true, true},
       pal::warning, L"Corvantis disabled it until you allow it: it is new and its file is not signed.", L"Not signed"},
      {"new and signed, nothing odd", RF::newEntry | RF::signedFile, kAllActions, false, L"New autostart entry",
       {L"Keep", L"Disable", L"Delete", L"Trust file"}, {true, true, true, true}, pal::success,
       L"No warning signs. Keep it if you expected it.", L"Signed"},
      {"changed, runs a command only", EF::codeInCommand, 0x4, true, L"Autostart entry changed",
       {L"Keep", L"Disable", L"Delete", L"Trust file"}, {true, false, true, false}, pal::danger,
       L"It carries a script or a web address instead of starting a file.", L"No file: it runs a command"},
  };
  // A fresh id and name for each case make every row an entry of its own, so no case meets the
  // view's memory of an earlier one.
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    AutorunRow row = entry(id, L"entry" + std::to_wstring(id), c.flags, c.allowed);
    ++id;
    if (c.noFile) row.image.clear();
    HWND window = raise(row);
    ASSERT_NE(window, nullptr) << c.what;
    EXPECT_EQ(test::ownTopWindow(L"Corvantis.AutorunAlert", caption(window).c_str()) != nullptr, true) << c.what;
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
    const AutorunCard& k = card(window);
    EXPECT_EQ(caption(window), c.caption) << c.what;
    EXPECT_EQ(k.title, c.caption + L"  \u00B7  Login items") << c.what;
    ASSERT_EQ(k.buttonCount, static_cast<int>(c.labels.size())) << c.what;
    for (int i = 0; i < k.buttonCount; ++i) {
      EXPECT_EQ(k.buttonLabels[i], c.labels[i]) << c.what;
      EXPECT_EQ(k.buttonEnabled[i], c.enabled[i]) << c.what << " button " << i;
    }
    EXPECT_EQ(k.bandColor, k.palette[c.band]) << c.what;
    ASSERT_FALSE(k.reasonLines.empty());
    // rfind with position 0 tests for a beginning: the line may go on after the sentence, but has
    // to start with it. The two checks of this form further down work the same way.
    EXPECT_EQ(k.reasonLines[0].text.rfind(c.firstSentence, 0), 0u) << c.what;
    EXPECT_EQ(AlertWindow::signatureText(k).first, c.signature) << c.what;
    // Without a file the path box has no height, so its bottom equals its top and there is nothing
    // to click.
    EXPECT_EQ(k.targetRects[5].bottom > k.targetRects[5].top, !c.noFile) << c.what << ": the path box";
    // Row 1 holds the location. Its long hive name is shortened, HKEY_CURRENT_USER to HKCU, also
    // in the text that a click copies.
    EXPECT_EQ(k.detailRows.at(1).copy, L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run") << c.what;
    DestroyWindow(window);
  }
}

TEST_F(AutorunCards, CardPaintsItsBandAndDetailsAtTheCorner) {
  AutorunRow row = entry(40, L"painted", RF::newEntry | EF::userWritable);
  row.user.clear();
  HWND window = raise(row);
  ASSERT_NE(window, nullptr);
  const AutorunCard& k = card(window);
  // The dash is only for display. The copied text stays empty, which lets the click at the end of
  // this test be told apart from one on a real value.
  EXPECT_EQ(k.detailRows.at(0).display, L"\u2014") << "an empty user shows a dash";
  EXPECT_EQ(k.detailRows.at(0).copy, L"");
  RECT work{}, placed{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &placed);
  const int dpi = static_cast<int>(k.header.dpi);
  // Sizes are given for 96 dpi and scaled by the card's own dpi: the margin of 12 becomes 18 at
  // 144 dpi, and the width of 440 becomes 660.
  EXPECT_EQ(placed.right, work.right - MulDiv(12, dpi, 96));
  EXPECT_EQ(placed.bottom, work.bottom - MulDiv(12, dpi, 96));
  EXPECT_EQ(placed.right - placed.left, MulDiv(440, dpi, 96));
  // RDW_UPDATENOW paints before the call returns, so the capture that follows does not show an
  // earlier or unpainted state.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  const test::Screenshot shot = test::captureWindow(window);
  test::savePng(shot, test::screenshotFolder() + L"\\autorun-card-" + test::ViewHarness::backEnd() + L".png");
  // A card that drew only its background and band would have a handful of colours; smoothed text
  // alone brings many more than twenty.
  EXPECT_GT(shot.distinctColours(), 20u);
  EXPECT_EQ(shot.at(shot.width - MulDiv(40, dpi, 96), MulDiv(12, dpi, 96)), k.bandColor) << "the band, right of its title";
  // Clicking the empty user line copies nothing and shows no mark.
  harness->settle();
  click(window, card(window).detailRows.at(0).valueRect);
  // -1 means that no target carries the "copied" mark.
  EXPECT_EQ(card(window).copiedTarget, -1);
}

// A grouped registry place and a command of three lines: every detail row shows its whole value in
// lines that fit the card, and no row runs into the next; in either theme, on the X screen too.
TEST_F(AutorunCards, DetailRowsShowWholeValuesWithoutOverlap) {
  // The configuration belongs to the whole suite, so the theme is put back at the end for the
  // tests that follow. 2 is the dark theme and 1 the light one.
  const int theme = impl().config->settings.theme;
  for (const bool dark : {true, false}) {
    impl().config->settings.theme = dark ? 2 : 1;
    impl().applyTheme();
    AutorunRow row = entry(dark ? 70 : 71, L"VendorUpdater", RF::newEntry | EF::userWritable);
    // The group goes in front of the location, separated by a middle dot, which makes this value
    // longer than the plain registry path.
    row.group = L"Run";
    row.user = L"DESKTOP-7QK\\tester";
    row.command = L"\"C:\\Users\\tester\\AppData\\Local\\Vendor Tools\\Updater\\updater.exe\" --background "
                  L"--channel stable --log \"C:\\ProgramData\\Vendor\\logs\\updater.log\" --retry 5";
    HWND window = raise(row);
    ASSERT_NE(window, nullptr);
    const AutorunCard& k = card(window);
    ASSERT_EQ(k.detailRows.size(), 5u);
    EXPECT_EQ(k.detailRows[1].copy, L"Run  \u00B7  HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    Canvas& canvas = Canvas::instance();
    // The canvas is shared and measures at whatever scale it was last given. This scope sets it to
    // the card's dpi, so the widths and heights below can be compared with the card's rectangles.
    AlertWindow::CanvasDpi scope(canvas, static_cast<int>(k.header.dpi));
    for (std::size_t i = 0; i < k.detailRows.size(); ++i) {
      const CardDetailRow& r = k.detailRows[i];
      const int width = r.valueRect.right - r.valueRect.left;
      // The lines shown, joined, are the value: nothing is left out.
      std::wstring joined = r.display;
      // Wrapping may add line breaks but may not drop a character, not even the space at a break;
      // taking the breaks out has to give back exactly the text that would be copied.
      std::erase(joined, L'\n');
      EXPECT_EQ(joined, r.copy.empty() ? L"\u2014" : r.copy) << r.label;
      // Each line fits the card's width, and the lines fit the row's height.
      std::size_t start = 0;
      // Walks the lines, the last one included, which has no break after it: find then gives npos
      // and min turns it into the length. For "ab\ncd" the lines are 0 to 2 and 3 to 5, then start
      // becomes 6, beyond the length of 5, and the loop ends.
      while (start <= r.display.size()) {
        const std::size_t end = std::min(r.display.find(L'\n', start), r.display.size());
        EXPECT_LE(canvas.measureText(r.display.substr(start, end - start), r.font), width) << r.label;
        start = end + 1;
      }
      EXPECT_LE(canvas.textHeight(r.display, r.font, width), r.valueRect.bottom - r.valueRect.top) << r.label;
      EXPECT_LE(r.labelRect.bottom, r.valueRect.bottom) << r.label;
      // The last row has no next one; it is compared with the separator after the loop instead.
      if (i + 1 < k.detailRows.size()) {
        EXPECT_LE(r.valueRect.bottom, k.detailRows[i + 1].valueRect.top) << r.label << " runs into the next row";
        EXPECT_LE(r.labelRect.bottom, k.detailRows[i + 1].labelRect.top) << r.label;
      }
    }
    EXPECT_LE(k.detailRows.back().valueRect.bottom, k.separatorRect.top);
    // Two line breaks make three lines. If the command fitted on fewer, the checks above would
    // pass without having tried a tall row.
    EXPECT_GE(std::count(k.detailRows[2].display.begin(), k.detailRows[2].display.end(), L'\n'), 2)
        << "the command takes three lines";
    // The card as it draws itself and as the screen shows it.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    harness->settle();
    const std::wstring name = std::wstring(L"autorun-card-details-") + (dark ? L"dark" : L"light");
    const test::Screenshot shot = test::captureWindow(window);
    test::savePng(shot, test::screenshotFolder() + L"\\" + name + L"-" + test::ViewHarness::backEnd() + L".png");
    RECT placed{};
    GetWindowRect(window, &placed);
    // The capture before this one asks the window for its picture; this one takes the same
    // rectangle from the screen, so a card that draws itself but does not arrive on the screen is
    // noticed here.
    const test::Screenshot screen = test::screenshotOfScreen(placed, name, test::ViewHarness::backEnd());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const test::DrawnCheck shown = test::checkDrawn(screen);
    EXPECT_TRUE(shown.drawn()) << name << ": " << shown.colours << " colours, " << shown.blackShare * 100
                               << "% black";
    DestroyWindow(window);
  }
  impl().config->settings.theme = theme;
  impl().applyTheme();
}

// The entry's name, short or long, is whole at both scales, and the subtitle, menu button and
// details stay clear of it; the X screen shows the card's whole picture, also after its scale
// changed (up, or up and back down) while it was open.
TEST_F(AutorunCards, LongEntryNamesShowWholeOnTheScreen) {
  const std::wstring longName = L"Contoso Cloud Sync Background Helper (per-user) startup task";
  // The length is fixed because the screenshot's file name further down is chosen by size() == 60;
  // another length would save the long card's picture under the short card's name.
  ASSERT_EQ(longName.size(), 60u);
  struct Case {
    std::wstring name;
    int dpi;
    int via;  // a scale the card has first, 0 none
  };
  // The short name at 96 dpi is the plain case. The long one is tried at 96, at 144, and at 96
  // after having been at 144, where a size or font left over from the larger scale would show.
  const Case cases[] = {{L"VendorUpdater", 96, 0}, {longName, 96, 0}, {longName, 144, 0}, {longName, 96, 144}};
  std::uint64_t id = 80;
  for (const Case& c : cases) {
    const std::string label = card_checks::scaleLabel(c.name.size(), c.dpi, c.via);
    AutorunRow row = entry(++id, c.name, RF::newEntry);
    row.detail = L"Run";
    HWND window = raise(row);
    ASSERT_NE(window, nullptr) << label;
    AutorunCard& k = card(window);
    card_checks::changeScales(window, k.header, c.via, c.dpi, label);
    // A failed ASSERT inside the helper leaves only the helper, so the test has to stop here by
    // itself; otherwise it would measure a card that has the wrong scale.
    if (HasFatalFailure()) return;
    Canvas& canvas = Canvas::instance();
    AlertWindow::CanvasDpi scope(canvas, c.dpi);
    // The rectangles are read after the scale change, because the layout is done anew for the new
    // dpi.
    const RECT& name = k.targetRects[8];
    card_checks::expectShownWhole(canvas, k.nameText, name, c.name, label);
    // Font 7 is the usual one for the name. The limit of 20 merely separates the two names used
    // here, 13 and 60 characters long.
    EXPECT_EQ(k.nameText.font == 7, c.name.size() < 20) << label << ": only a long name is made smaller";
    const struct {
      const char* what;
      RECT other;
    } apart[] = {{"menu button", k.targetRects[7]},
                 {"subtitle", k.targetRects[9]},
                 {"path box", k.targetRects[5]},
                 {"first detail", k.detailRows.at(0).valueRect}};
    for (const auto& a : apart) EXPECT_FALSE(card_checks::overlap(name, a.other)) << label << ": " << a.what;
    // From top to bottom: the subtitle ends inside the header, the path box starts below it, and
    // the buttons end inside the card. A name that takes more lines has to push all of these down.
    EXPECT_LE(k.targetRects[9].bottom, k.headerHeight) << label;
    EXPECT_LE(k.headerHeight, k.targetRects[5].top) << label;
    EXPECT_LE(k.targetRects[0].bottom, k.header.height) << label;
    harness->settle();
    const std::wstring shot =
        card_checks::scaleShot(c.name.size() == 60 ? L"autorun-card-long-name" : L"autorun-card-short-name", c.via);
    card_checks::expectCardOnScreen(window, k.header, shot, label);
    DestroyWindow(window);
  }
}

// An entry name longer than any real one ends in "…" after some lines, and the card stays inside
// the screen.
TEST_F(AutorunCards, OverlongEntryNameKeepsTheCardOnTheScreen) {
  // One word of 255 letters has no space to break at, so the lines have to be broken inside the
  // word.
  const std::wstring name(255, L'n');
  HWND window = raise(entry(90, name, RF::newEntry));
  ASSERT_NE(window, nullptr);
  const AutorunCard& k = card(window);
  Canvas& canvas = Canvas::instance();
  AlertWindow::CanvasDpi scope(canvas, static_cast<int>(k.header.dpi));
  card_checks::expectShownWhole(canvas, k.nameText, k.targetRects[8], name, "entry name", false);
  EXPECT_LE(k.targetRects[8].bottom, k.targetRects[9].top);
  card_checks::expectInsideWorkArea(window, "the card");
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  test::savePng(test::captureWindow(window),
                test::screenshotFolder() + L"\\autorun-card-overlong-name-" + test::ViewHarness::backEnd() + L".png");
}

TEST_F(AutorunCards, SameStateOpensNothingAndAnotherStateTakesItsPlace) {
  const AutorunRow a = entry(1, L"alpha", RF::newEntry);
  const AutorunRow b = entry(2, L"beta", RF::newEntry);
  HWND first = raise(a);
  HWND second = raise(b);
  EXPECT_EQ(cards(), (std::vector<HWND>{first, second}));
  AutorunRow sameState = a;
  // The command is not part of the state that decides about a new card, so this row changes
  // nothing on the screen.
  sameState.command = L"changed but same state";
  raise(sameState);
  EXPECT_EQ(cards(), (std::vector<HWND>{first, second})) << "the open card stays";
  AutorunRow switchedOff = a;
  // These flags turn "new" into "disabled", which needs another title and other buttons. The open
  // card is closed and a new one opened, at the front where the old one was, not behind the second
  // card.
  switchedOff.flags |= EF::disabled | RF::quarantined;
  HWND replaced = raise(switchedOff);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(cards(), (std::vector<HWND>{replaced, second})) << "the new card takes the old one's place";
  EXPECT_EQ(caption(replaced), L"Autostart entry disabled");
  // Still directly behind the front card: the replacement neither left a gap nor moved the second
  // card.
  EXPECT_EQ(card(second).header.stackDepth, 1);
}

// In the expected changes 0 is Disable and 2 is Delete, each paired with the entry's id. Keeping
// sends nothing to the engine and only notes the entry as kept; the close cross counts as the same
// answer.
TEST_F(AutorunCards, ButtonsReachTheEngineThroughOneAnnouncedBatch) {
  struct Case {
    int button;  // -1 the close cross
    std::vector<std::pair<std::uint64_t, std::uint8_t>> changes;
    bool kept;
  };
  const Case cases[] = {{1, {{5, 0}}, false}, {2, {{5, 2}}, false}, {0, {}, true}, {-1, {}, true}};
  for (const Case& c : cases) {
    SetUp();
    const AutorunRow row = entry(5, L"gamma", RF::newEntry);
    // An answer is applied only if the engine still lists the entry unchanged, so the row has to
    // be there as well as on the card.
    engine().autoruns = {row};
    HWND window = raise(row);
    ASSERT_NE(window, nullptr);
    click(window, c.button < 0 ? card(window).targetRects[4] : card(window).targetRects[c.button]);
    EXPECT_FALSE(IsWindow(window)) << "button " << c.button;
    EXPECT_EQ(engine().autostartChanges, c.changes) << "button " << c.button;
    EXPECT_EQ(impl().keptAutorunEntries.count(autorunRowKey(row)) == 1, c.kept) << "button " << c.button;
    // The batch carries all ids and one action and is announced once, beside the single change
    // recorded for the entry. Keep and the cross skip these checks because they change nothing.
    if (!c.changes.empty()) {
      ASSERT_EQ(engine().autorunBatches.size(), 1u);
      EXPECT_EQ(engine().autorunBatches[0].first, std::vector<std::uint64_t>{5});
      EXPECT_EQ(engine().autorunBatches[0].second, c.changes[0].second);
      EXPECT_EQ(authorizeCalls, 1);
    }
  }
}

// Before it applies an answer, the view looks the entry up again in the engine's current list. The
// three cases are an entry that now starts another file, one that is missing from the list, and
// one missing because the service cannot be reached, each with its own sentence.
TEST_F(AutorunCards, AnswerOnAnEntryThatChangedOrWentAppliesNothing) {
  struct Case {
    bool listed;
    bool changed;
    bool unreachable;
    std::wstring text;
  };
  const Case cases[] = {
      {true, true, false, L"delta has changed since this card was shown: look at it on the Autoruns page."},
      {false, false, false,
       L"delta is no longer listed among the startup entries: it was removed, or the list is being read again."},
      {false, false, true, L"delta is not listed: the Corvantis service cannot be reached."},
  };
  for (const Case& c : cases) {
    SetUp();
    const AutorunRow row = entry(6, L"delta", RF::newEntry);
    if (c.listed) {
      AutorunRow live = row;
      // Id, name and key stay the same and only the file differs. That is enough to refuse the
      // answer, since the person decided about another program.
      if (c.changed) live.image = L"C:\\Other\\delta.exe";
      engine().autoruns = {live};
    }
    // Set after SetUp, which resets it to false.
    impl().serviceUnreachable = c.unreachable;
    HWND window = raise(row);
    click(window, card(window).targetRects[1]);
    EXPECT_TRUE(engine().autostartChanges.empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], L"Nothing was changed\n" + c.text);
  }
}

TEST_F(AutorunCards, TrustFileOnADisabledCardTrustsAndSwitchesItBackOn) {
  test::TempFolder folder;
  const std::wstring file = folder.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(file, "MZ not really a program"));
  for (bool disabledCard : {true, false}) {
    SetUp();
    // The rules are kept between the rounds, so the rule is removed first; otherwise the second
    // round would find the first round's rule and pass without its own click having done anything.
    impl().rules->remove(file);
    AutorunRow row = entry(7, L"tool", RF::newEntry | (disabledCard ? EF::disabled | RF::quarantined : 0u));
    row.image = file;
    engine().autoruns = {row};
    HWND window = raise(row);
    ASSERT_TRUE(card(window).buttonEnabled[3]);
    click(window, card(window).targetRects[3]);
    bool trusted = false;
    for (const Rule& rule : impl().rules->listOfKind(ListKind::Trust)) trusted |= equalsNoCase(rule.path, file);
    EXPECT_TRUE(trusted) << disabledCard;
    // Action 1 is Enable. It is expected only when the card was for an entry that had been
    // switched off; trusting the file of a running entry adds the rule and leaves the entry alone.
    const std::vector<std::pair<std::uint64_t, std::uint8_t>> enabled{{7, 1}};
    EXPECT_EQ(engine().autostartChanges, disabledCard ? enabled : decltype(enabled){});
  }
}

TEST_F(AutorunCards, MissedCardScanRaisesLateCardsOncePerEntry) {
  // First scan without a stored mark: nothing older than now raises a card.
  engine().autoruns = {entry(1, L"old", RF::newEntry)};
  // An hour before the present time of the scan. With no mark stored, the scan takes the present
  // as its mark, so this entry counts as already seen.
  engine().autoruns[0].firstSeen = kT0 - 3600 * kSecond;
  gFileTime = kT0;
  impl().showMissedAutorunCards(false);
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(storedMark, kT0);
  // A new entry 5 s old is not raised yet; a scan within 5 s of the last does nothing.
  AutorunRow fresh = entry(2, L"fresh", RF::newEntry);
  fresh.firstSeen = kT0 + kSecond;
  engine().autoruns.push_back(fresh);
  // The entry was first seen at second 1 and it is now second 6, so it is just 5 s old. The tick
  // clock moves by its own 5000 ms, so it is the entry's age and not the limit on scans that stops
  // this one.
  gFileTime = kT0 + 6 * kSecond;
  gTick += 5000;
  impl().showMissedAutorunCards(false);
  EXPECT_TRUE(cards().empty());
  gFileTime = kT0 + 30 * kSecond;
  // By file time the entry is 29 s old and due, but only 1000 ms have passed since the last scan.
  // The 5000 ms added next bring that to 6000, and the card appears.
  gTick += 1000;
  impl().showMissedAutorunCards(false);
  EXPECT_TRUE(cards().empty()) << "throttled";
  gTick += 5000;
  impl().showMissedAutorunCards(false);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(card(cards()[0]).row.name, L"fresh");
  // The mark moves to the time the entry was first seen, not to the time of the scan.
  EXPECT_EQ(storedMark, fresh.firstSeen);
  // Closed, it does not come back, even when the mark is forgotten.
  DestroyWindow(cards()[0]);
  // With the mark back at kT0 the entry counts as newer than it again, so only the view's memory
  // of cards already raised can keep it from returning.
  impl().autorunCardsSeenMark = kT0;
  gTick += 5000;
  impl().showMissedAutorunCards(false);
  EXPECT_TRUE(cards().empty());
}

// A new signed entry without warning signs, a new entry while alerts are off, and a program's own
// entry bring no late card. The mark still passes them, so they are not looked at again, for
// instance once alerts are turned on.
TEST_F(AutorunCards, QuietRowsAndAlertsOffRaiseNothingButMoveTheMark) {
  struct Case {
    std::uint32_t flags;
    bool alerts;
  };
  const Case cases[] = {{RF::newEntry | RF::signedFile, true}, {RF::newEntry, false}, {RF::newEntry | RF::own, true}};
  for (const Case& c : cases) {
    SetUp();
    // A mark other than 0 is needed here: with none, the scan would start from the present and
    // pass over the row for that reason alone.
    storedMark = kT0;
    impl().config->settings.autorunAlerts = c.alerts;
    AutorunRow row = entry(3, L"quiet", c.flags);
    row.firstSeen = kT0 + kSecond;
    engine().autoruns = {row};
    gFileTime = kT0 + 60 * kSecond;
    impl().showMissedAutorunCards(false);
    EXPECT_TRUE(cards().empty()) << c.flags;
    EXPECT_EQ(storedMark, row.firstSeen) << c.flags;
    // A direct report skips the choice that the scan makes, so the signed entry and the own entry
    // do open a card here; only the alerts setting still holds it back.
    impl().raiseAutorunAlert(row);
    EXPECT_EQ(cards().empty(), !c.alerts) << "a reported alert opens a card while alerts are on";
    // SetUp leaves open cards alone, so this round's card is closed before the next round expects
    // none.
    for (HWND card : AlertWindow::autorunCards()) DestroyWindow(card);
  }
}

TEST_F(AutorunCards, VirusTotalResultsReachOpenCards) {
  AutorunRow row = entry(8, L"scanned", RF::newEntry);
  row.sha256 = std::wstring(64, L'd');
  HWND window = raise(row);
  EXPECT_EQ(card(window).detailRows.at(4).display, L"VirusTotal not checked");
  AutorunRow live = row;
  // The list was read again and the entry has a new id. The open card finds its row by the entry
  // itself and takes over the id, so that a later answer reaches the right row.
  live.id = 88;
  live.virusTotal.kind = VirusTotalResult::found;
  live.virusTotal.malicious = 3;
  live.virusTotal.engines = 70;
  engine().autoruns = {live};
  impl().showMissedAutorunCards(true);
  const AutorunCard& k = card(window);
  EXPECT_EQ(k.row.id, 88u);
  EXPECT_EQ(k.detailRows.at(4).display, L"VirusTotal 3/70");
  EXPECT_EQ(k.detailRows.at(4).colour, k.palette[pal::danger]);
  // Three of 70 engines calling the file malicious turn the band to the danger colour along with
  // the result's own line.
  EXPECT_EQ(k.bandColor, k.palette[pal::danger]);
}

TEST_F(AutorunCards, SuspendAndAutostartCardsShareOneDeck) {
  std::vector<HWND> raised;
  for (std::uint64_t i = 1; i <= 4; ++i) raised.push_back(raise(entry(i, L"deck" + std::to_wstring(i), RF::newEntry)));
  ProcessRow held = test::FakeEngine::processRow(50, L"held.exe", ProcessStatus::Suspended);
  held.started = 1;
  engine().rows = {held};
  harness->view().raiseSuspendAlert(held);
  harness->settle();
  const std::vector<HWND> deck = AlertWindow::openCards();
  ASSERT_EQ(deck.size(), 5u);
  std::vector<int> depths;
  for (HWND w : deck) depths.push_back(AlertWindow::cardHeaderOf(w)->stackDepth);
  // The fifth card has depth 3 like the fourth: the depth stops there, so a long deck does not
  // keep growing across the screen.
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3, 3}));
  // Answering the front card makes the next one the front card, which ignores an early click.
  click(raised[0], card(raised[0]).targetRects[0]);
  EXPECT_EQ(AlertWindow::openCards().front(), raised[1]);
  // The messages are sent directly because click() would first move gTick past the guard. The
  // second card came to the front at the present tick, so no time at all has passed for it.
  const POINT p = centre(card(raised[1]).targetRects[1]);
  SendMessageW(raised[1], WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
  SendMessageW(raised[1], WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  EXPECT_TRUE(IsWindow(raised[1])) << "within 500 ms the click does not count";
  // TearDown closes only autostart cards, so the suspend card and its process row are removed
  // here.
  for (HWND window : AlertWindow::suspendCards()) DestroyWindow(window);
  engine().rows.clear();
}

TEST_F(AutorunCards, OwnRegistryBranchesReadAsTheCurrentUser) {
  struct Case {
    std::wstring location;
    std::wstring sid;
    std::wstring shown;
  };
  // A user's "_Classes" branch is shown as Software\\Classes below HKCU, but only if its SID is
  // the one passed in; another user's branch keeps its SID and just gets the short HKU. The third
  // case has the short hive name to begin with.
  const Case cases[] = {
      {L"HKEY_USERS\\S-1-5-21-7_Classes\\CLSID", L"S-1-5-21-7", L"HKCU\\Software\\Classes\\CLSID"},
      {L"HKEY_USERS\\S-1-5-21-7_Classes\\CLSID", L"S-1-5-21-8", L"HKU\\S-1-5-21-7_Classes\\CLSID"},
      {L"HKU\\S-1-5-21-7\\Software\\Run", L"S-1-5-21-7", L"HKCU\\Software\\Run"},
  };
  for (const Case& c : cases) {
    AutorunRow row = entry(1, L"x", 0);
    row.location = c.location;
    row.key = L"x";
    EXPECT_EQ(autorunLocationText(row, c.sid), c.shown);
  }
  EXPECT_EQ(cachedCurrentUserSid().rfind(L"S-1-5-", 0), 0u) << "the window's own user";
}

TEST_F(AutorunCards, CardsOfAViewThatEndsCloseWithIt) {
  HWND kept = raise(entry(60, L"kept", RF::newEntry));
  HWND gone = nullptr;
  {
    test::ViewHarness other;
    other.view().raiseAutorunAlert(entry(61, L"other", RF::newEntry));
    // The list of open cards is shared by all views of the process, so the second view's card is
    // picked out by its id.
    for (HWND window : AlertWindow::autorunCards()) {
      if (card(window).row.id == 61) gone = window;
    }
    ASSERT_NE(gone, nullptr);
  }
  EXPECT_FALSE(IsWindow(gone)) << "its answer would call into the ended view";
  EXPECT_TRUE(IsWindow(kept));
  // The view that ended closed its own card and left the other view's alone.
  EXPECT_EQ(AlertWindow::autorunCards(), std::vector<HWND>{kept});
}

// ---- The small dialogs and the Rules page's add buttons --------------------------------------------

TEST_F(AutorunCards, ArchiveFolderGoesInsideTheChosenFolder) {
  // An empty choice stays empty. A path that already ends in a slash of either kind gets no second
  // one, so the root "D:\\" works too. The name is added even to a folder that already bears it.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"", L""},
      {L"D:\\", L"D:\\Corvantis Archive"},
      {L"D:\\Data", L"D:\\Data\\Corvantis Archive"},
      {L"D:/Data/", L"D:/Data/Corvantis Archive"},
      {L"D:\\Corvantis Archive", L"D:\\Corvantis Archive\\Corvantis Archive"},
  };
  for (const auto& [folder, archive] : cases) EXPECT_EQ(archiveFolderIn(folder), archive);
  test::TempFolder folder;
  std::vector<std::wstring> titles;
  std::wstring answer = folder.path();
  // The lambda refers to `answer`, so changing that string later changes what the chooser returns;
  // an empty path stands for a cancelled choice.
  impl().chooser.folders = [&](const std::wstring& title) {
    titles.push_back(title);
    return std::vector<std::wstring>{answer};
  };
  const std::wstring settingsFile = harness->dataFolder() + L"\\settings.ini";
  impl().chooseArchiveFolder();
  EXPECT_EQ(titles, std::vector<std::wstring>{L"Folder for archived suspicious files"});
  EXPECT_EQ(impl().config->settings.archiveDirectory, folder.path() + L"\\Corvantis Archive");
  EXPECT_NE(test::readFileBytes(settingsFile).find("Corvantis Archive"), std::string::npos);
  EXPECT_NE(GetFileAttributesW((folder.path() + L"\\Corvantis Archive").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(filesSettingsCalls, 1);
  // Cancelled: nothing is written and nobody is told.
  answer.clear();
  // With the file deleted, a cancelled choice that saved the settings after all would create it
  // again and be noticed. Reading a file that is absent gives no bytes.
  DeleteFileW(settingsFile.c_str());
  impl().chooseArchiveFolder();
  EXPECT_TRUE(test::readFileBytes(settingsFile).empty());
  EXPECT_EQ(filesSettingsCalls, 1);
  // The settings outlive this test, and its temporary folder does not.
  impl().config->settings.archiveDirectory.clear();
}

TEST_F(AutorunCards, AddFileAndAddFolderFillTheChosenList) {
  test::TempFolder folder;
  CreateDirectoryW(folder.child(L"sub").c_str(), nullptr);
  // The two programs get different contents, "MZ 5" and "MZ 9", from the length of their names.
  // The upper-case extension has to be found and the text file left out.
  for (const wchar_t* name : {L"a.exe", L"sub\\b.EXE", L"notes.txt"}) {
    ASSERT_TRUE(test::writeFileBytes(folder.child(name), std::string("MZ ") + std::to_string(wcslen(name))));
  }
  // Looks at the flag each background job sets when it ends, and returns at once if there are
  // none. Running out of rounds is not reported here; the list checks after the call then fail.
  auto waitForJobs = [] {
    for (int i = 0; i < 20000; ++i) {
      if (std::all_of(impl().workerDone.begin(), impl().workerDone.end(), [](const auto& d) { return d->load(); })) {
        return;
      }
      Sleep(1);
    }
  };
  // Compares file names without their folders, and sorted, so the order in which the rules were
  // added does not matter.
  auto listed = [](ListKind kind) {
    std::vector<std::wstring> names;
    for (const Rule& rule : impl().rules->listOfKind(kind)) names.push_back(AlertWindow::lastPathPart(rule.path));
    std::sort(names.begin(), names.end());
    return names;
  };
  // The rules are shared by the suite and other tests add some, so the lists start empty here.
  for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore}) impl().rules->clear(kind);
  impl().showPage(page::rules);
  // Add file with "All" in the filter asks for the list under the button.
  std::vector<std::wstring> menuItems;
  impl().chooser.menu = [&](HMENU menu, POINT) -> UINT {
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
      menuItems.push_back(text);
    }
    return 3;  // Ignore
  };
  impl().chooser.files = [&] { return std::vector<std::wstring>{folder.child(L"a.exe")}; };
  // The message a real button sends to its parent. It is handled before SendMessage returns, so
  // the menu and the chooser have both been called by the next line.
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(505, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(505)));
  waitForJobs();
  EXPECT_EQ(menuItems, (std::vector<std::wstring>{L"Add to Trust list", L"Add to Suspend list", L"Add to Ignore list"}));
  EXPECT_EQ(listed(ListKind::Ignore), std::vector<std::wstring>{L"a.exe"});
  // Add folder searches the folder tree for programs off the UI thread.
  std::vector<std::wstring> titles;
  impl().chooser.folders = [&](const std::wstring& title) {
    titles.push_back(title);
    return std::vector<std::wstring>{folder.path()};
  };
  SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(506, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(506)));
  EXPECT_EQ(titles, std::vector<std::wstring>{L"Add every program in a folder"});
  ASSERT_NE(impl().folderWalk, nullptr);
  bool done = false;
  // Waits without handling window messages, so the result posted by the worker stays in the queue
  // while the test reads it. The lock is released before each sleep, or the worker could not
  // publish.
  for (int i = 0; i < 5000 && !done; ++i) {
    {
      std::lock_guard lock(impl().folderWalk->mutex);
      done = impl().folderWalk->done;
    }
    if (!done) Sleep(1);
  }
  ASSERT_TRUE(done);
  std::vector<std::wstring> found;
  {
    std::lock_guard lock(impl().folderWalk->mutex);
    found = impl().folderWalk->found;
    EXPECT_EQ(impl().folderWalk->message, L"");
    // The same menu answer as for the file, 3, chose this list.
    EXPECT_EQ(impl().folderWalk->kind, ListKind::Ignore);
    impl().folderWalk->done = false;  // taken here: the posted result asks nothing
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::wstring>{folder.child(L"a.exe"), folder.child(L"sub\\b.EXE")}));
  // The accepted result comes back as the second step and lands on the search's list.
  impl().folderSearchPaths = found;
  // A different list from the one the search was started for, which shows that the second step
  // goes by this field.
  impl().folderSearchKind = ListKind::Suspend;
  impl().addFolderPrograms(true);
  waitForJobs();
  // The paths are used up by the step, so they cannot be added a second time.
  EXPECT_TRUE(impl().folderSearchPaths.empty());
  EXPECT_EQ(listed(ListKind::Suspend), (std::vector<std::wstring>{L"a.exe", L"b.EXE"}));
}

TEST_F(AutorunCards, FolderWalkOfAMissingFolderSaysWhyAndAStaleWalkPublishesNothing) {
  auto walk = std::make_shared<FolderWalk>();
  walk->generation = 1;
  // Runs on the test's own thread and has ended when the call returns, so the fields are read
  // without the lock. The number passed has to match the walk's generation for the result to be
  // published.
  FolderWalk::run(walk, 1, L"C:\\no\\such\\folder", nullptr);
  // A search that fails still ends as done, with the folder and the reason in its message.
  EXPECT_TRUE(walk->done);
  EXPECT_EQ(walk->message.rfind(L"C:\\no\\such\\folder: ", 0), 0u) << std::string(walk->message.begin(), walk->message.end());
  walk->done = false;
  // The walk below still carries number 1 while the shared state is at 2, so it has to leave
  // `done` and the rest as they are for the newer search.
  walk->generation = 2;
  test::TempFolder folder;
  FolderWalk::run(walk, 1, folder.path(), nullptr);
  EXPECT_FALSE(walk->done) << "a newer search took over";
}

}  // namespace
}  // namespace corvantis
