// Suspend cards as a person meets them: a real top-most card window per held program, found by its
// class, answered with real clicks (button messages at the drawn rectangles), stacked as a deck, and
// asking again after an answer that did not take. Clocks are injected.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>

#include "core/log.h"
#include "core/shell.h"
#include "core/signature.h"
#include "support/view_harness.h"
#include "ui/card_checks.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

// Raises suspend cards from rows in a fake engine and checks which engine calls come out when the
// cards are answered. A test fills the engine with hold, lets raiseSuspendAlert or
// showPendingCards open the cards, takes their windows from cards() and clicks at rectangles read
// from the card itself; the result is read from engine().answers. One harness serves the whole
// suite, so SetUp has to put back the state that the tests share. Time is gNow, read by the cards
// and by the view alike: it moves only when click or a test moves it, and it runs on from one test
// to the next.
std::uint64_t gNow = 1'000'000;

// The start time differs with the id, so id 7 starts at 130000000000000007 and no two ids share
// one. Without a hash given, sha256 stays empty, which keeps the row from being grouped with
// copies of its program.
ProcessRow heldRow(std::uint64_t id, const std::wstring& name, const std::wstring& sha = L"") {
  ProcessRow row = test::FakeEngine::processRow(id, name, ProcessStatus::Suspended);
  row.started = 130'000'000'000'000'000ull + id;
  row.frozen = true;
  row.sha256 = sha;
  return row;
}

// 64 characters, the length of a SHA-256 in hex, so L'a' gives 64 times "a". The file menu test
// relies on this length to get a hash that is accepted.
std::wstring sha(wchar_t digit) { return std::wstring(64, digit); }

POINT centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// A left click as the mouse gives it; the click guard's time is past.
void click(HWND card, const RECT& where) {
  // 1000 ms is twice the 500 ms for which a card new at the front ignores clicks. As each click
  // moves the clock, a test that measures time from an answer has to read gNow after the click.
  gNow += 1000;
  const POINT p = centre(where);
  // SendMessageW returns only once the card has handled the message, so the effects of the click
  // can be checked directly afterwards.
  SendMessageW(card, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
  SendMessageW(card, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
}

// One window for the suite (making it is the slow part); each test starts with no card, no answers
// and a fresh engine.
class SuspendCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ViewHarness::Options options;
    // Takes the place of the password prompt: it counts the request and runs the job at once, or
    // drops it when runAuthorized is false, as if no password had been given. The lambda captures
    // nothing, which works because both members are static.
    options.callbacks.authorize = [](std::function<void()> job) {
      ++authorizeCalls;
      if (runAuthorized) job();
    };
    harness = new test::ViewHarness(options);
  }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  // Runs before each test and clears what the last one left in the shared harness: rows, answers,
  // counters, dismissed cards and reachability. State newly added to the fake engine or the view
  // needs its reset here too, or tests begin to depend on their order.
  void SetUp() override {
    // The cards and the view each hold a clock of their own. Both must read gNow, or the click
    // guard and the delay before asking again would run on different times.
    AlertWindow::setTickClock([] { return gNow; });
    impl().tickClock = [] { return gNow; };
    authorizeCalls = 0;
    runAuthorized = true;
    engine().rows.clear();
    engine().answers.clear();
    engine().engineStatus = EngineStatus();
    engine().processRowsCalls = 0;
    // A key left here would keep a later test's card closed if its row had the same key.
    impl().closedCardKeys.clear();
    impl().alertAnswers->clear();
    // A count the engine will not report, so the first refresh of a test cannot pass for one where
    // nothing changed and skip reading the rows.
    impl().lastHoldCount = ~0ull;
    harness->view().setServiceReachable(true);
    // Decides by path alone, so no real file's signature matters: a path containing "explorer" is
    // signed by Microsoft Windows, any other, such as cmd.exe, is unsigned. The reader in use
    // before is kept for TearDown.
    previousReader = setSignatureReader([](const std::wstring& path, HANDLE) {
      SignatureInfo info;
      info.status = path.find(L"explorer") != std::wstring::npos ? SignatureStatus::Signed : SignatureStatus::Unsigned;
      if (info.status == SignatureStatus::Signed) info.signer = L"Microsoft Windows";
      return info;
    });
  }
  // Cards a test left open are destroyed first, while the injected clock and signature reader are
  // still in place.
  void TearDown() override {
    for (HWND card : AlertWindow::suspendCards()) DestroyWindow(card);
    setSignatureReader(previousReader);
    AlertWindow::setTickClock({});
  }
  test::FakeEngine& engine() { return harness->engine; }
  View::Impl& impl() { return harness->impl(); }
  // Settles the harness before reading the list, so cards that are just opening or closing are
  // counted rightly. The first entry is the front card of the deck.
  std::vector<HWND> cards() {
    harness->settle();
    return AlertWindow::suspendCards();
  }
  // Dereferences the lookup unchecked: pass only a window that is still an open suspend card, and
  // don't use the reference once an answer has closed it.
  SuspendCard& card(HWND window) { return *AlertWindow::suspendCardOf(window); }
  // Replaces the rows but adds to holds, as that count is a running total. Holding the same row
  // again therefore raises the count once more, and a refresh sees a new hold instead of a quiet
  // engine.
  void hold(const std::vector<ProcessRow>& rows) {
    engine().rows = rows;
    engine().engineStatus.holds += rows.size();
    engine().engineStatus.heldNow = rows.size();
  }

  static test::ViewHarness* harness;
  static int authorizeCalls;
  static bool runAuthorized;
  // Not static: it belongs to one test and carries the replaced reader from SetUp to TearDown.
  SignatureReader previousReader;
};
test::ViewHarness* SuspendCards::harness = nullptr;
int SuspendCards::authorizeCalls = 0;
bool SuspendCards::runAuthorized = true;

TEST_F(SuspendCards, HeldProgramShowsATopmostCardThatAllowReaches) {
  ProcessRow row = heldRow(7, L"setup.exe");
  row.parentPath = L"C:\\Windows\\explorer.exe";
  hold({row});
  harness->view().raiseSuspendAlert(row);
  HWND found = test::ownTopWindow(L"Corvantis.SuspendAlert");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(cards(), std::vector<HWND>{found});
  EXPECT_TRUE(GetWindowLongW(found, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(IsWindowVisible(found));
  wchar_t title[64] = {};
  GetWindowTextW(found, title, 64);
  EXPECT_STREQ(title, L"Process suspended");
  // Bottom-right corner of the work area, 12 DIP in, at the card's own size.
  RECT work{}, placed{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(found, &placed);
  // The card's own scale is used, so the expected numbers hold on any screen: the 12 margin stays
  // 12 at 96 dpi and becomes 18 at 144, the 440 width becomes 660.
  const int dpi = static_cast<int>(card(found).header.dpi);
  EXPECT_EQ(placed.right, work.right - MulDiv(12, dpi, 96));
  EXPECT_EQ(placed.bottom, work.bottom - MulDiv(12, dpi, 96));
  EXPECT_EQ(placed.right - placed.left, MulDiv(440, dpi, 96));
  EXPECT_EQ(card(found).header.stackDepth, 0);
  // The parent's signature arrives from its thread: explorer.exe "signed by Microsoft".
  for (int i = 0; i < 200 && !card(found).parentSignatureKnown; ++i) {
    // At most 200 turns with 5 ms of sleep each, about a second plus the settling. The loop ends
    // quietly either way; the check after it reports a signature that never came.
    harness->settle();
    Sleep(5);
  }
  EXPECT_TRUE(card(found).parentSignatureKnown);
  EXPECT_FALSE(card(found).choiceAllowed(true, RuleChoice::Block)) << "a Microsoft-signed parent is never blocked";
  // RDW_UPDATENOW paints before the call returns, so the capture holds the current state and not
  // an older picture.
  RedrawWindow(found, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  const test::Screenshot shot = test::captureWindow(found);
  test::savePng(shot, test::screenshotFolder() + L"\\suspend-card.png");
  // A blank or single-coloured window would have far fewer colours than a card with text and
  // buttons.
  EXPECT_GT(shot.distinctColours(), 20u);
  EXPECT_EQ(shot.at(shot.width / 2, MulDiv(10, dpi, 96)), card(found).palette[pal::success]) << "green band";

  click(found, card(found).allowButton);
  // Shows that the answer went through the authorize callback, once, and did not reach the engine
  // around it.
  EXPECT_EQ(authorizeCalls, 1);
  ASSERT_EQ(engine().answers.size(), 1u);
  EXPECT_EQ(engine().answers[0], std::make_pair(std::wstring(L"allowForSession"), std::uint64_t{7}));
  EXPECT_TRUE(cards().empty());
  EXPECT_FALSE(IsWindow(found));
}

// The names on the card are whole at both scales, short or long: their lines joined are the name,
// each line fits the name's rectangle, which holds the lines' height and meets none of the chips,
// buttons or texts beside and below it; the X screen shows the card's whole picture, also after its
// scale changed (up, or up and back down) while it was open.
TEST_F(SuspendCards, LongNamesShowWholeOnTheScreen) {
  struct Case {
    std::wstring name;
    std::wstring parent;
    int dpi;
    int via;  // a scale the card has first, 0 none
  };
  const std::wstring longName = L"Contoso_Installer_Bootstrapper_x64_build_20240517_final2.exe";
  const std::wstring longParent = L"Contoso_Update_Orchestrator_Service_Host_x64_v12_release.exe";
  // The length 60 is what marks a long name further down, where it selects the line-break check
  // and the screenshot's name. A name of another length would skip that check silently, so it is
  // pinned here.
  ASSERT_EQ(longName.size(), 60u);
  ASSERT_EQ(longParent.size(), 60u);
  const Case cases[] = {
      {L"acc_held_probe.exe", L"acc_parent_probe.exe", 96, 0},
      {L"acc_held_probe.exe", L"acc_parent_probe.exe", 144, 0},
      {longName, longParent, 96, 0},
      {longName, longParent, 144, 0},
      {longName, longParent, 96, 144},
  };
  std::uint64_t id = 300;
  for (const Case& c : cases) {
    const std::string label = card_checks::scaleLabel(c.name.size(), c.dpi, c.via);
    ProcessRow row = heldRow(++id, c.name);
    row.path = L"C:\\Users\\tester\\Downloads\\" + c.name;
    row.parentName = c.parent;
    row.parentPath = L"C:\\Program Files\\Contoso\\" + c.parent;
    hold({row});
    harness->view().raiseSuspendAlert(row);
    const std::vector<HWND> open = cards();
    ASSERT_EQ(open.size(), 1u) << label;
    HWND window = open[0];
    SuspendCard& k = card(window);
    // The signature pill is among the rectangles compared below, so the signature should be in
    // before anything is measured.
    for (int i = 0; i < 200 && !k.parentSignatureKnown; ++i) {
      harness->settle();
      Sleep(5);
    }
    card_checks::changeScales(window, k.header, c.via, c.dpi, label);
    // An ASSERT inside a helper leaves only that helper, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    Canvas& canvas = Canvas::instance();
    // The Canvas is one shared object, and text measured at another scale would not match the
    // card's rectangles. This object must therefore live until the last measurement of the turn.
    AlertWindow::CanvasDpi scope(canvas, c.dpi);
    const struct {
      const char* what;
      const NameBlock& block;
      const RECT& rect;
      const std::wstring& name;
    } names[] = {{"program", k.programText, k.programName, c.name}, {"parent", k.parentText, k.parentName, c.parent}};
    for (const auto& n : names) card_checks::expectShownWhole(canvas, n.block, n.rect, n.name, label + ": " + n.what);
    // One line break means two lines, the least a 60 character name may take here.
    if (c.name.size() == 60) {
      EXPECT_GE(std::count(k.programText.text.begin(), k.programText.text.end(), L'\n'), 1)
          << label << ": a long name takes more than one line";
    }
    // What lies beside and below the names stays clear of them and of each other.
    const RECT& pill = k.parentDetail;  // the signature pill and signer
    // chips[0] belongs to the program and chips[1] to the parent. A name that takes more lines
    // must push down what follows it, so each pair sets neighbours against each other.
    const struct {
      const char* what;
      RECT a;
      RECT b;
    } apart[] = {
        {"program name / its chips", k.programName, k.chips[0][0]},
        {"program name / its menu", k.programName, k.programMenuButton},
        {"program name / folder box", k.programName, k.folderBox},
        {"folder box / info line", k.folderBox, k.infoLine},
        {"info line / separator", k.infoLine, k.separator},
        {"separator / parent name", k.separator, k.parentName},
        {"parent name / its chips", k.parentName, k.chips[1][0]},
        {"parent name / its menu", k.parentName, k.parentMenuButton},
        {"parent name / signature", k.parentName, pill},
        {"parent chips / signature", k.chips[1][0], pill},
        {"signature / summary", pill, k.messageArea},
        {"summary / Allow", k.messageArea, k.allowButton},
        {"summary / Kill", k.messageArea, k.killButton},
    };
    for (const auto& pair : apart) EXPECT_FALSE(card_checks::overlap(pair.a, pair.b)) << label << ": " << pair.what;
    for (const RECT& inside : {k.programName, k.parentName, k.chips[0][2], k.chips[1][2], k.killButton}) {
      EXPECT_LE(inside.right, k.header.width) << label;
      EXPECT_LE(inside.bottom, k.header.height) << label;
    }
    // Every summary the chips can make (the names are in it) fits above the buttons.
    const int programRule = k.programRule, parentRule = k.parentRule;
    // The rules are written straight into the card, which covers all nine pairs, including ones
    // that mix trusting one side with blocking the other, without a click for each.
    for (int program = 0; program < 3; ++program) {
      for (int parent = 0; parent < 3; ++parent) {
        k.programRule = program;
        k.parentRule = parent;
        const RECT& m = k.messageArea;
        // The text is wrapped at the width of the message area, so its height counts the lines it
        // really takes there.
        EXPECT_LE(canvas.textHeight(AlertWindow::suspendSummaryText(k), 1, m.right - m.left), m.bottom - m.top)
            << label << ": rules " << program << "/" << parent;
      }
    }
    // Put back before the screen is grabbed; otherwise the card would keep the last pair tried,
    // 2/2.
    k.programRule = programRule;
    k.parentRule = parentRule;
    harness->settle();
    const std::wstring shot =
        card_checks::scaleShot(c.name.size() == 60 ? L"suspend-card-long-names" : L"suspend-card-short-names", c.via);
    card_checks::expectCardOnScreen(window, k.header, shot, label);
    // This card was never answered, so it is closed by hand: the next case expects exactly one
    // open card.
    DestroyWindow(window);
  }
}

// Names longer than any real program's (255 characters) end in "…" after some lines, and the
// card, with its names, summary and buttons, stays inside the screen.
TEST_F(SuspendCards, OverlongNamesKeepTheCardOnTheScreen) {
  // 251 letters and the 4 of ".exe" make 255 characters.
  const std::wstring name = std::wstring(251, L'x') + L".exe";
  const std::wstring parent = std::wstring(251, L'p') + L".exe";
  ProcessRow row = heldRow(400, name);
  row.parentName = parent;
  row.parentPath = L"C:\\Tools\\" + parent;
  hold({row});
  harness->view().raiseSuspendAlert(row);
  HWND window = cards().at(0);
  const SuspendCard& k = card(window);
  Canvas& canvas = Canvas::instance();
  AlertWindow::CanvasDpi scope(canvas, static_cast<int>(k.header.dpi));
  card_checks::expectShownWhole(canvas, k.programText, k.programName, name, "program", false);
  card_checks::expectShownWhole(canvas, k.parentText, k.parentName, parent, "parent", false);
  // Summary, then Allow, then the card's lower edge: the space has to be saved on the names, not
  // on the buttons.
  EXPECT_LE(k.messageArea.bottom, k.allowButton.top);
  EXPECT_LE(k.allowButton.bottom, k.header.height);
  card_checks::expectInsideWorkArea(window, "the card");
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  test::savePng(test::captureWindow(window),
                test::screenshotFolder() + L"\\suspend-card-overlong-names-" + test::ViewHarness::backEnd() + L".png");
}

// Each case picks chips, presses Allow or Kill and compares the engine calls, in their order. The
// parent matters even for the program's own call: Allow alone gives allowForSession, but with
// Trust on the parent it gives trustParent and then allowOnce.
TEST_F(SuspendCards, RuleChipsDecideTheEngineCalls) {
  struct Case {
    int programChip;  // -1 none
    int parentChip;
    bool kill;
    std::vector<std::wstring> calls;
  };
  const Case cases[] = {
      {-1, -1, false, {L"allowForSession"}},
      {1, -1, false, {L"trustAndReleaseCopies"}},
      {-1, 1, false, {L"trustParent", L"allowOnce"}},
      {1, 1, false, {L"trustParent", L"trustAndReleaseCopies"}},
      {-1, -1, true, {L"terminateHeldCopies"}},
      {2, -1, true, {L"block"}},
      {2, 2, true, {L"block", L"blockParent"}},
      {-1, 2, true, {L"terminateHeldCopies", L"blockParent"}},
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    ProcessRow row = heldRow(++id, L"tool.exe");
    row.parentName = L"cmd.exe";
    row.parentPath = L"C:\\Windows\\System32\\cmd.exe";  // unsigned by the test's reader
    hold({row});
    // Answers add up over the cases, so they are emptied to leave only this case's calls.
    engine().answers.clear();
    harness->view().raiseSuspendAlert(row);
    HWND window = cards().at(0);
    // Whether the parent may be blocked depends on its signature, so the chips are clicked only
    // after waiting for it.
    for (int i = 0; i < 200 && !card(window).parentSignatureKnown; ++i) {
      harness->settle();
      Sleep(5);
    }
    // Chips come before the button, since the button closes the card. The -1 of "no chip" must not
    // reach the array index.
    if (c.programChip >= 0) click(window, card(window).chips[0][c.programChip]);
    if (c.parentChip >= 0) click(window, card(window).chips[1][c.parentChip]);
    click(window, c.kill ? card(window).killButton : card(window).allowButton);
    std::vector<std::wstring> calls;
    for (const auto& [name, rowId] : engine().answers) {
      // Calls about the parent carry the held row's id too, not an id of the parent.
      EXPECT_EQ(rowId, id);
      calls.push_back(name);
    }
    EXPECT_EQ(calls, c.calls) << "case " << id;
    EXPECT_TRUE(cards().empty());
  }
}

TEST_F(SuspendCards, TrustDisablesKillAndBlockDisablesAllow) {
  ProcessRow row = heldRow(3, L"notepad.exe");
  hold({row});
  harness->view().raiseSuspendAlert(row);
  HWND window = cards().at(0);
  SuspendCard& c = card(window);
  click(window, c.chips[0][1]);
  EXPECT_EQ(AlertWindow::allowLabel(c), L"Allow and trust");
  EXPECT_EQ(AlertWindow::suspendSummaryText(c), L"Trust notepad.exe.");
  // The click is sent even though the button is disabled, to prove that the card itself refuses
  // it. It also stays open, which keeps the reference c usable.
  click(window, c.killButton);
  EXPECT_TRUE(engine().answers.empty()) << "Kill is disabled while a rule is Trust";
  // Block replaces the Trust chosen before; the two do not add up on one program.
  click(window, c.chips[0][2]);
  // With Block chosen, Allow shrinks to a third of the room left after the 10 gap. If both buttons
  // span 310 at 96 dpi, Allow gets (310 - 10) / 3 = 100.
  const int third = (c.killButton.right - c.allowButton.left - MulDiv(10, c.header.dpi, 96)) / 3;
  EXPECT_EQ(c.allowButton.right - c.allowButton.left, third);
  EXPECT_EQ(AlertWindow::killLabel(c), L"Kill and block");
  click(window, c.allowButton);
  EXPECT_TRUE(engine().answers.empty()) << "Allow is disabled while a rule is Block";
  // The fake row's parent has a name but no path: Trust and Block on it are not offered.
  EXPECT_FALSE(c.choiceAllowed(true, RuleChoice::Trust));
  // The click on the parent's Trust chip is refused, so its rule stays at 0, none chosen.
  click(window, c.chips[1][1]);
  EXPECT_EQ(c.parentRule, 0);
}

TEST_F(SuspendCards, CopiesOfOneProgramShareACardAndKillEndsThem) {
  const ProcessRow a = heldRow(1, L"dropper.exe", sha(L'a'));
  const ProcessRow b = heldRow(2, L"dropper.exe", sha(L'a'));
  const ProcessRow other = heldRow(3, L"unhashed.exe");
  hold({a, b, other});
  harness->view().showPendingCards();
  std::vector<HWND> open = cards();
  // Three held rows give two cards: the rows with equal hashes share one, while the row without a
  // hash has its own.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(card(open[0]).heldCount, 2);
  EXPECT_EQ(AlertWindow::killLabel(card(open[0])), L"Kill 2");
  click(open[0], card(open[0]).killButton);
  // One call ends both copies; the card does not answer once for each row.
  ASSERT_EQ(engine().answers.size(), 1u);
  EXPECT_EQ(engine().answers[0].first, L"terminateHeldCopies");
  EXPECT_EQ(cards().size(), 1u);
}

TEST_F(SuspendCards, AllowWithoutPasswordAsksAgainAfterTheDelay) {
  runAuthorized = false;
  const ProcessRow row = heldRow(9, L"held.exe", sha(L'b'));
  hold({row});
  harness->view().raiseSuspendAlert(row);
  HWND window = cards().at(0);
  click(window, card(window).allowButton);
  EXPECT_TRUE(cards().empty()) << "the card closes with the answer";
  EXPECT_TRUE(engine().answers.empty());
  // Read after the click, which itself moved the clock by 1000, so this is the time of the answer.
  const std::uint64_t ended = gNow;
  // 1000 ms is inside the 1500 ms pause and the 1600 ms used below is just past it, so the two
  // refreshes stand on either side of the limit.
  gNow = ended + 1000;
  harness->view().showPendingCards();
  EXPECT_TRUE(cards().empty()) << "within 1.5 s of the answer no card comes back";
  // Taken before the refresh, so the rise checked below can only come from asking again.
  const std::uint64_t changes = Log::instance().changes.load();
  gNow = ended + 1600;
  harness->view().showPendingCards();
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(card(cards()[0]).message, L"Allow was not applied: it is still held. Answer again.");
  EXPECT_GT(Log::instance().changes.load(), changes);
  // Answered elsewhere: the next refresh closes the card.
  engine().rows[0].allowedBy = L"the process list";
  // The hold count is the same as before, yet the refresh must notice the changed row: with a card
  // open it cannot stop at an unchanged count.
  harness->view().showPendingCards();
  EXPECT_TRUE(cards().empty());
}

TEST_F(SuspendCards, DismissedCardStaysClosedUntilTheProcessIsGone) {
  const ProcessRow row = heldRow(4, L"quiet.exe");
  hold({row});
  harness->view().showPendingCards();
  HWND window = cards().at(0);
  click(window, card(window).closeCross);
  EXPECT_TRUE(cards().empty());
  EXPECT_TRUE(engine().answers.empty()) << "a dismissal keeps the process held";
  harness->view().showPendingCards();
  EXPECT_TRUE(cards().empty());
  // Only the rows go; the hold count and heldNow stay as they were. The dismissal has to be
  // forgotten because the process is missing from the rows.
  engine().rows.clear();
  harness->view().showPendingCards();
  EXPECT_TRUE(impl().closedCardKeys.empty());
  // The very same row, id and start time included, so only the forgotten dismissal lets its card
  // come back.
  hold({row});
  harness->view().showPendingCards();
  EXPECT_EQ(cards().size(), 1u) << "held again, it raises a card again";
}

TEST_F(SuspendCards, UnreachableServiceKeepsTheCardWithItsMessage) {
  const ProcessRow row = heldRow(5, L"wait.exe");
  hold({row});
  harness->view().raiseSuspendAlert(row);
  // Cut off after the card is open, so the failure meets the answer and not the raising of the
  // card. SetUp makes the service reachable again for the next test.
  harness->view().setServiceReachable(false);
  HWND window = cards().at(0);
  click(window, card(window).allowButton);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(card(window).message,
            L"The Corvantis service cannot be reached: nothing was done. Answer again when it is back.");
  EXPECT_TRUE(engine().answers.empty());
}

// The first refresh may read the rows, as the count of 5 is new; the second sees 5 again and must
// not. Only the difference is compared, so the number of reads in the first does not matter.
TEST_F(SuspendCards, QuietRefreshDoesNotReadRows) {
  engine().engineStatus.holds = 5;
  harness->view().showPendingCards();
  const int reads = engine().processRowsCalls;
  harness->view().showPendingCards();
  EXPECT_EQ(engine().processRowsCalls, reads);
}

TEST_F(SuspendCards, DeckStacksFiveCardsAndTheGuardIgnoresEarlyClicks) {
  std::vector<ProcessRow> rows;
  for (std::uint64_t i = 1; i <= 5; ++i) rows.push_back(heldRow(20 + i, L"p" + std::to_wstring(i) + L".exe"));
  hold(rows);
  harness->view().showPendingCards();
  const std::vector<HWND> open = cards();
  ASSERT_EQ(open.size(), 5u);
  std::vector<int> depths;
  for (HWND w : open) depths.push_back(card(w).header.stackDepth);
  // The depth stops at 3, so the fourth and fifth card share one rectangle.
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3, 3}));
  RECT fourth{}, fifth{}, front{}, behind{};
  GetWindowRect(open[3], &fourth);
  GetWindowRect(open[4], &fifth);
  GetWindowRect(open[0], &front);
  GetWindowRect(open[1], &behind);
  EXPECT_TRUE(EqualRect(&fourth, &fifth));
  // Each depth lifts a card by 10 and narrows it by 10 on both sides: at 96 dpi the front card is
  // 440 wide and the one behind it 420.
  const int step = MulDiv(10, card(open[0]).header.dpi, 96);
  EXPECT_EQ(behind.top, front.top - step);
  EXPECT_EQ(behind.right - behind.left, front.right - front.left - 2 * step);
  // A click on a card behind brings it to the front, where it ignores clicks for 500 ms.
  SendMessageW(open[2], WM_LBUTTONUP, 0, MAKELPARAM(20, 5));
  EXPECT_EQ(AlertWindow::suspendCards().front(), open[2]);
  const POINT p = centre(card(open[2]).allowButton);
  // Sent by hand because click would move the clock by 1000 and so pass the guard. Here no time
  // has gone by since the card came forward.
  SendMessageW(open[2], WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
  SendMessageW(open[2], WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  EXPECT_TRUE(engine().answers.empty());
  click(open[2], card(open[2]).allowButton);
  EXPECT_EQ(engine().answers.size(), 1u);
}

TEST_F(SuspendCards, PathLinesBreakOnlyAfterBackslashes) {
  Canvas& canvas = Canvas::instance();
  const std::wstring fits = L"C:\\Tools";
  EXPECT_EQ(AlertWindow::splitPathLines(canvas, fits, 10000), std::vector<std::wstring>{fits});
  const std::wstring longName(60, L'x');
  // Room for "C:\" and 20 letters, so the 60 letter name cannot share a line with the drive.
  const int width = canvas.measureText(L"C:\\" + std::wstring(20, L'x'), 12);
  const auto two = AlertWindow::splitPathLines(canvas, L"C:\\" + longName, width);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], L"C:\\");
  // The name stays in one piece although it is wider than the line: without a backslash there is
  // no place to break. The ellipsis stands for the folders on the line above.
  EXPECT_EQ(two[1], L"\u2026\\" + longName);
  const auto noSlash = AlertWindow::splitPathLines(canvas, longName, width);
  // With no backslash at all the result still has two entries, the second empty.
  EXPECT_EQ(noSlash, (std::vector<std::wstring>{longName, L""}));
  EXPECT_EQ(AlertWindow::folderText(L"C:\\a\\b.exe"), L"C:\\a");
  // With nothing before the only backslash there is no folder to show, so the whole path comes
  // back.
  EXPECT_EQ(AlertWindow::folderText(L"\\b.exe"), L"\\b.exe");
  EXPECT_EQ(AlertWindow::lastPathPart(L"C:\\a/b\\c.exe"), L"c.exe");
}

TEST_F(SuspendCards, FileMenuOpensVirusTotalOnlyForARealHash) {
  std::vector<ShellRequest> started;
  // Records each request instead of starting anything, and returns true so that the caller takes
  // it as started.
  ShellStarter previous = setShellStarter([&](const ShellRequest& r) {
    started.push_back(r);
    return true;
  });
  struct Case {
    std::wstring hash;
    bool opens;
  };
  // The last hash has the right length, 63 + 1 = 64, but ends in a character that is not hex, so
  // checking the length alone would let it through.
  const Case cases[] = {{sha(L'c'), true}, {L"", false}, {L"abc", false}, {std::wstring(63, L'a') + L"/", false}};
  for (const Case& c : cases) {
    started.clear();
    bool greyed = false;
    // The callback stands where the menu would pop up: it gets the finished menu and returns the
    // command picked. It returns 6 even when that item is greyed, so fileMenu itself has to refuse
    // a bad hash.
    AlertWindow::fileMenu(harness->window(), RECT{0, 0, 10, 10}, L"C:\\x.exe", c.hash, true, true,
                          [&](HMENU menu, POINT) -> UINT {
                            // GetMenuState gives -1, with all bits set, for an item that does not
                            // exist. The good hash must read as not greyed, which also proves that
                            // item 6 is in the menu.
                            greyed = (GetMenuState(menu, 6, MF_BYCOMMAND) & MF_GRAYED) != 0;
                            return 6;
                          });
    EXPECT_EQ(greyed, !c.opens) << std::string(c.hash.begin(), c.hash.end());
    ASSERT_EQ(started.size(), c.opens ? 1u : 0u);
    if (c.opens) EXPECT_NE(started[0].file.find(L"/gui/file/" + c.hash), std::wstring::npos);
  }
  started.clear();
  // Command 2 needs no hash: the file's properties open with the hash left empty, and the request
  // names the file itself.
  AlertWindow::fileMenu(harness->window(), RECT{0, 0, 10, 10}, L"C:\\x.exe", L"", false, true,
                        [](HMENU, POINT) -> UINT { return 2; });
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].verb, L"properties");
  EXPECT_EQ(started[0].file, L"C:\\x.exe");
  // The recorder refers to the local vector, so the former starter goes back before that vector
  // ends.
  setShellStarter(previous);
}

}  // namespace
}  // namespace corvantis
