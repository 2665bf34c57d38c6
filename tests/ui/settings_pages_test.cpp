// The Notifications and Connectors pages, the About panel and the update offer in the real window
// with both back ends, and what the About panel shows for each update state.
#include <gtest/gtest.h>

#include "support/screen_capture.h"
#include "ui/card_headers.h"
#include "ui/pages_fixture.h"
#include "ui/switch_rows.h"

namespace corvantis {
namespace pages_test {
namespace {

// ---- Telegram ----------------------------------------------------------------------------------------

TEST_P(Pages, TelegramTokenIsTypedCheckedAndNeverShown) {
  impl().showPage(page::notifications);
  harness->settle();
  // A refused token saves nothing, not even the chat.
  type(1008, L"12345:bad token");
  type(1009, L"777");
  click(1010);
  EXPECT_EQ(asked.back(), L"Check the bot token");
  EXPECT_TRUE(stored().chatId.empty());
  // First setup: the switch turns on by itself.
  SetFocus(impl().controlWindow(1008));
  SendMessageW(impl().controlWindow(1008), EM_SETSEL, 0, -1);
  SendMessageW(impl().controlWindow(1008), WM_CHAR, VK_BACK, 0);
  type(1008, L"  123456:AAbb-_9  ");
  click(1010);
  EXPECT_EQ(stored().botToken, L"123456:AAbb-_9");
  EXPECT_EQ(stored().chatId, L"777");
  EXPECT_TRUE(stored().telegramEnabled);
  EXPECT_EQ(logged(L"Telegram settings saved"), 1);
  EXPECT_GE(settingsChangedCalls, 1);
  // The field shows only the mask.
  EXPECT_EQ(windowText(impl().controlWindow(1008)), std::wstring(12, L'\uE000'));
  if (!connected()) {
    EXPECT_EQ(readBytes(settingsPath()).find("123456:AAbb"), std::string::npos) << "stored protected";
  }
  // Send test.
  click(1011);
  EXPECT_EQ(logged(L"Telegram test message queued"), 1);
  telegramQueued = false;
  click(1011);
  EXPECT_EQ(asked.back(), L"Telegram is not set up");
  const test::Screenshot shot = harness->screenshot(L"notifications_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Emptied and saved: the bot is removed, the switch stays.
  backspaceAtEnd(1008);
  EXPECT_TRUE(windowText(impl().controlWindow(1008)).empty());
  click(1010);
  EXPECT_TRUE(stored().botToken.empty());
  EXPECT_TRUE(stored().telegramEnabled);
  EXPECT_EQ(logged(L"Telegram bot removed"), 1);
  EXPECT_EQ(impl().telegramStatusText().first, L"Not set up: save a bot token and a chat ID.");
}

TEST_P(Pages, AConnectedWindowsTokenMarkIsKeptAndNeverChecked) {
  if (!connected()) GTEST_SKIP() << "a standalone window holds the token itself";
  settings().botToken = kSecretHeldMark;
  settings().chatId = L"1";
  impl().syncSettingsControls();
  impl().showPage(page::notifications);
  click(1010);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), L"Check the bot token") == asked.end());
  ASSERT_FALSE(stores.empty());
  EXPECT_EQ(stores.back().settings.botToken, kSecretHeldMark) << "the service keeps its own";
}

// ---- VirusTotal key -------------------------------------------------------------------------------------

TEST_P(Pages, VirusTotalKeyTravelsOnlyAsTyped) {
  impl().showPage(page::connectors);
  harness->settle();
  click(720);
  EXPECT_EQ(logged(L"VirusTotal key"), 0) << "nothing typed, nothing saved";
  type(719, L"  abc123  ");
  click(720);
  EXPECT_EQ(stored().virusTotalKey, L"abc123");
  EXPECT_EQ(logged(L"VirusTotal key saved"), 1);
  EXPECT_EQ(windowText(impl().controlWindow(719)), std::wstring(12, L'\uE000'));
  // The first key typed replaces the whole mask.
  type(719, L"x");
  EXPECT_EQ(windowText(impl().controlWindow(719)), L"x");
  // Leaving the page discards the typing.
  SetFocus(impl().controlWindow(100));
  click(100);
  impl().showPage(page::connectors);
  EXPECT_EQ(windowText(impl().controlWindow(719)), std::wstring(12, L'\uE000'));
  const test::Screenshot shot = harness->screenshot(L"connectors_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Backspace in the mask and save: removed.
  backspaceAtEnd(719);
  click(720);
  EXPECT_TRUE(stored().virusTotalKey.empty());
  EXPECT_EQ(logged(L"VirusTotal key removed"), 1);
}

// ---- About and the update offer -------------------------------------------------------------------------

TEST_P(Pages, AboutPanelShowsTheStateAndAsksTheWindow) {
  impl().showPage(page::about);
  harness->settle();
  AboutPanel& panel = *impl().aboutPanel;
  ASSERT_NE(panel.window, nullptr);
  EXPECT_TRUE(IsWindowVisible(panel.window));
  HWND button = panel.children[300];
  EXPECT_EQ(windowText(button), L"Turn on in Settings") << "checks are off until asked";
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_EQ(impl().page, page::settings);
  settings().updateCheck = 1;
  impl().syncSettingsControls();
  impl().showPage(page::about);
  EXPECT_EQ(windowText(button), L"Check for updates");
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_EQ(checks, std::vector<bool>{false});
  // Found, not installed under Program Files: the setup is downloaded from the download page only.
  impl().setUpdateProgress(2, L"2.2.0", 0);
  UpdateInfo info;
  info.link = L"https://evil.example/setup.exe";
  harness->view().setUpdateInfo(info);
  EXPECT_EQ(windowText(button), L"Download setup");
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  EXPECT_TRUE(started.empty());
  info.link = std::wstring(kDownloadPage) + L"2.2.0";
  harness->view().setUpdateInfo(info);
  SendMessageW(panel.window, WM_COMMAND, MAKEWPARAM(300, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].file, info.link);
  // Downloading: the bar and a disabled button.
  impl().setUpdateProgress(3, L"", 150);
  EXPECT_EQ(impl().updateVersion, L"2.2.0") << "a step without a version keeps it";
  EXPECT_EQ(windowText(button), L"Downloading\u2026");
  EXPECT_FALSE(IsWindowEnabled(button));
  // The licence text is the program's resource.
  const std::wstring licence = windowText(panel.licenceBox);
  EXPECT_NE(licence.find(L"Permission is hereby granted"), std::wstring::npos);
  harness->settle();
  const test::Screenshot shot = harness->screenshot(L"about_page" + suffix());
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
}

// The line under the program's name at 100 % and 150 % in a 1000x740 window: laid out whole
// (wrapped, the links and the cards below moving down for it) and its last line drawn on the X screen.
TEST_P(Pages, AboutDescriptionShowsWholeAtBothScales) {
  Canvas& canvas = Canvas::instance();
  atBothScales([&](int dpi, const std::string& at) {
    impl().showPage(page::about);
    harness->settle();
    AboutPanel& panel = *impl().aboutPanel;
    RECT text = panel.parts[8];
    const int width = text.right - text.left;
    const int needed = canvas.textHeight(kAboutDescription, 1, width);
    if (dpi == 144) EXPECT_GT(canvas.measureText(kAboutDescription, 1), width) << at << ": one line is too short";
    EXPECT_LE(needed, text.bottom - text.top) << at;
    EXPECT_LE(text.bottom, panel.parts[0].bottom) << at << ": inside its card";
    RECT link{};
    GetWindowRect(panel.children[301], &link);
    MapWindowPoints(HWND_DESKTOP, panel.window, reinterpret_cast<POINT*>(&link), 2);
    EXPECT_GE(link.top, text.bottom) << at << ": the links stay below it";
    EXPECT_GE(panel.parts[3].top, panel.parts[0].bottom) << at << ": the updates card stays below its card";

    const test::Screenshot screen =
        harness->screenshotOfScreen(std::wstring(L"about-description-") + (dpi == 96 ? L"100" : L"150") + suffix());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    MapWindowPoints(panel.window, impl().window, reinterpret_cast<POINT*>(&text), 2);
    const int line = canvas.textHeight(L"Ag", 1, width);
    // Its start: the last line may hold one short word.
    const RECT last{text.left, text.top + needed - line, text.left + impl().scale(40), text.top + needed};
    EXPECT_GT(screen.shareNotColour(last, impl().palette[pal::surface]), 0.02) << at << ": its last line";
  });
}

// The VirusTotal card at 100 % and 150 % in a 1000x740 window: each tile's label, value and caption
// and the two lines below the tiles are laid out whole inside the card, and scrolled to the page's
// end with the mouse wheel, the card's bottom and the start of its last line are drawn on the X screen.
TEST_P(Pages, VirusTotalCardShowsWholeAtBothScales) {
  Canvas& canvas = Canvas::instance();
  View::Impl& view = impl();
  struct Text {
    std::string what;
    RECT rect;
    int font;
    std::wstring words;
    RECT box;  // the tile or card that holds it
  };
  atBothScales([&](int dpi, const std::string& at) {
    view.showPage(page::connectors);
    harness->settle();
    const bool keySaved = !view.config->settings.virusTotalKey.empty();
    const std::array<View::Impl::VirusTotalTile, 3> tiles = view.virusTotalTiles(keySaved);
    auto card = [&] {
      for (const auto& c : view.cards) {
        if (c.page == page::connectors && c.title == L"VirusTotal") return c.rect;
      }
      return RECT{};
    };
    std::vector<Text> texts;
    for (int i = 0; i < 3; ++i) {
      const View::Impl::VirusTotalTileParts& t = view.vtTileParts[i];
      const std::string tile = "tile " + std::to_string(i) + " ";
      const RECT& box = view.vtTiles[i];
      texts.push_back({tile + "label", t.label, 0, tiles[i].label, box});
      texts.push_back({tile + "value", t.value, t.valueFont, tiles[i].value, box});
      if (!tiles[i].caption.empty()) texts.push_back({tile + "caption", t.below, 1, tiles[i].caption, box});
    }
    texts.push_back({"run line", view.vtRunLine, 1, view.virusTotalRunLine(keySaved).text, card()});
    texts.push_back({"usage line", view.vtUsageLine, 1, view.virusTotalUsageLine(keySaved), card()});
    if (dpi == 144) {
      EXPECT_GT(canvas.measureText(texts.back().words, 1), texts.back().rect.right - texts.back().rect.left)
          << at << ": one line is too short for the usage line";
    }
    for (const Text& text : texts) {
      const int width = text.rect.right - text.rect.left;
      EXPECT_LE(canvas.textHeight(text.words, text.font, width), text.rect.bottom - text.rect.top)
          << at << ": " << text.what;
      RECT inside{};
      EXPECT_TRUE(IntersectRect(&inside, &text.rect, &text.box) && EqualRect(&inside, &text.rect))
          << at << ": " << text.what << " inside its tile or card";
    }
    for (int i = 0; i < 3; ++i) EXPECT_LE(view.vtTiles[i].bottom, view.vtRunLine.top) << at << ": tile " << i;

    // Scrolled to the page's end, as the mouse wheel does.
    harness->turnWheel(20);
    const RECT bottomCard = card();
    const RECT usage = view.vtUsageLine;
    EXPECT_LE(bottomCard.bottom, view.contentRect.bottom + view.scale(10)) << at << ": the card's end shows";
    const test::Screenshot screen =
        harness->screenshotOfScreen(std::wstring(L"virustotal-card-") + (dpi == 96 ? L"100" : L"150") + suffix());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    const int width = usage.right - usage.left;
    const int needed = canvas.textHeight(texts.back().words, 1, width);
    const int line = canvas.textHeight(L"Ag", 1, width);
    const int top = usage.top + (usage.bottom - usage.top - needed) / 2;  // drawn centred
    const RECT last{usage.left, top + needed - line, usage.left + view.scale(40), top + needed};
    EXPECT_GT(screen.shareNotColour(last, view.palette[pal::surface]), 0.02) << at << ": the usage line's last line";
    const RECT edge{bottomCard.left + view.scale(20), bottomCard.bottom - view.scale(3), bottomCard.right - view.scale(20),
                    bottomCard.bottom + view.scale(3)};
    EXPECT_GT(screen.shareNotColour(edge, view.palette[pal::surface]), 0.1) << at << ": the card's bottom edge";
  });
  view.showPage(page::connectors);
}

// A card's bottom as the X screen shows it: its edge is drawn, and just above it the card's own
// surface (not the footer or the window background laid over it).
void expectCardEndOnTheScreen(View::Impl& view, const test::Screenshot& screen, const RECT& card, const std::string& what) {
  const int left = card.left + view.scale(20);
  const int right = card.right - view.scale(20);
  const RECT edge{left, card.bottom - view.scale(3), right, card.bottom + view.scale(3)};
  EXPECT_GT(screen.shareNotColour(edge, view.palette[pal::surface]), 0.1) << what << ": the card's bottom edge";
  const RECT above{left, card.bottom - view.scale(12), right, card.bottom - view.scale(6)};
  EXPECT_LT(screen.shareNotColour(above, view.palette[pal::surface]), 0.05) << what << ": the card above its edge";
}

// The About page at 100 % and 150 % in a 1000x740 window, scrolled to its end with the mouse wheel:
// the licence card shows whole above the footer with its text box, which shows the licence text on
// the X screen. At 150 % the cards do not fit: the wheel scrolls the page under its header, its
// scroll bar beside it; at 100 % they fit, and nothing moves.
TEST_P(Pages, AboutPageScrollsToItsLicenceAtBothScales) {
  View::Impl& view = impl();
  atBothScales([&](int dpi, const std::string& at) {
    view.showPage(page::about);
    harness->turnWheel(-20);
    AboutPanel& panel = *view.aboutPanel;
    const int topBefore = panel.parts[0].top;
    harness->turnWheel(20);
    const bool scrolls = dpi == 144;
    if (scrolls) {
      EXPECT_LT(panel.parts[0].top, topBefore) << at << ": the wheel scrolls the page";
    } else {
      EXPECT_EQ(panel.parts[0].top, topBefore) << at << ": the page fits";
    }
    auto inWindow = [&](RECT r) {
      MapWindowPoints(panel.window, view.window, reinterpret_cast<POINT*>(&r), 2);
      return r;
    };
    RECT client{};
    GetClientRect(view.window, &client);
    RECT shown{};
    GetClientRect(panel.window, &shown);
    shown = inWindow(shown);
    const RECT card = inWindow(panel.parts[6]);
    EXPECT_LE(card.bottom, shown.bottom) << at << ": the licence card ends inside the page";
    EXPECT_LE(shown.bottom, client.bottom - view.scale(34)) << at << ": the page ends above the footer";
    EXPECT_GE(panel.parts[3].top, panel.parts[0].bottom) << at;
    EXPECT_GE(panel.parts[6].top, panel.parts[3].bottom) << at;
    ASSERT_TRUE(IsWindowVisible(panel.licenceBox)) << at;
    RECT box{};
    GetWindowRect(panel.licenceBox, &box);
    MapWindowPoints(HWND_DESKTOP, view.window, reinterpret_cast<POINT*>(&box), 2);
    RECT inside{};
    EXPECT_TRUE(IntersectRect(&inside, &box, &card) && EqualRect(&inside, &box)) << at << ": the box inside its card";
    EXPECT_GE(box.bottom - box.top, view.scale(60)) << at << ": the box shows a few lines";

    const test::Screenshot screen =
        harness->screenshotOfScreen(std::wstring(L"about-licence-") + (dpi == 96 ? L"100" : L"150") + suffix());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    RECT text{};  // the box without its scroll bar
    GetClientRect(panel.licenceBox, &text);
    MapWindowPoints(panel.licenceBox, view.window, reinterpret_cast<POINT*>(&text), 2);
    EXPECT_GT(screen.shareNotColour(text, view.palette[pal::field]), 0.02) << at << ": the licence text";
    expectCardEndOnTheScreen(view, screen, card, at + ", the licence card");
    const int barLeft = view.contentRect.right + view.scale(9);
    const RECT bar{barLeft, view.contentRect.top, barLeft + view.scale(5), view.contentRect.bottom};
    const double barShare = screen.shareNotColour(bar, view.palette[pal::windowBackground]);
    if (scrolls) {
      EXPECT_GT(barShare, 0.8) << at << ": the scroll bar";
    } else {
      EXPECT_LT(barShare, 0.01) << at << ": no scroll bar";
    }
  });
}

// Settings > General at 100 % and 150 % in a 1000x740 window, scrolled to its end with the mouse
// wheel: each card ends above the page's bottom edge, and the X screen shows the last card's end.
TEST_P(Pages, GeneralSettingsScrolledToTheEndShowTheirLastCardWhole) {
  View::Impl& view = impl();
  atBothScales([&](int dpi, const std::string& at) {
    view.showPage(page::settings);
    harness->turnWheel(30);
    EXPECT_EQ(view.settingsScroll, view.settingsScrollMax) << at;
    RECT last{};
    for (const View::Impl::Card& card : view.cards) {
      if (card.page != page::settings) continue;
      EXPECT_LE(card.rect.bottom, view.contentRect.bottom + view.scale(10))
          << at << ": card " << switch_rows::narrow(card.title);
      if (card.rect.bottom > last.bottom) last = card.rect;
    }
    const test::Screenshot screen =
        harness->screenshotOfScreen(std::wstring(L"general-end-") + (dpi == 96 ? L"100" : L"150") + suffix());
    ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
    expectCardEndOnTheScreen(view, screen, last, at + ", the last card");
  });
}

// The card headers of the Connectors, Backup and Notifications pages at 100 % and 150 % in a
// 1000x740 window, from the top of each page to its end: each subtitle shows whole, beside its title
// or wrapped below it, nothing covers it, and the X screen shows its end (card_headers.h).
TEST_P(Pages, CardSubtitlesShowWholeAtBothScales) {
  View::Impl& view = impl();
  atBothScales([&](int dpi, const std::string& at) {
    const std::wstring scale = dpi == 96 ? L"100" : L"150";
    view.showPage(page::connectors);
    const std::set<std::wstring> connectors = card_headers::expectWholeFromTopToEnd(
        *harness, page::connectors, view.connectorsScroll, view.connectorsScrollMax,
        [&] {
          return std::pair{static_cast<int>(view.tabUnderline.bottom) + view.scale(6),
                           static_cast<int>(view.contentRect.bottom) + view.scale(10)};
        },
        L"card-subtitles-connectors-" + scale + suffix());
    EXPECT_EQ(connectors.count(L"VirusTotal"), 1u) << at;
    for (const int cardPage : {page::backup, page::notifications}) {
      view.showPage(cardPage);
      const std::set<std::wstring> checked = card_headers::expectWholeFromTopToEnd(
          *harness, cardPage, view.settingsScroll, view.settingsScrollMax,
          [&] { return std::pair{view.settingsClipTop, static_cast<int>(view.contentRect.bottom) + view.scale(10)}; },
          std::wstring(L"card-subtitles-") + (cardPage == page::backup ? L"backup-" : L"notifications-") + scale +
              suffix());
      EXPECT_EQ(checked.size(), 2u) << at << ", page " << cardPage;
    }
  });
  view.showPage(page::overview);
}

TEST_P(Pages, UpdateOfferWaitsForAnOpenDialogAndSkipsWhenAsked) {
  settings().updateCheck = 1;
  update::Release release;
  release.version = "2.3.0";
  // Escape with the switch on skips the version.
  answers = {Answer{0, true}};
  impl().offerUpdate(release);
  EXPECT_EQ(asked.back(), L"Update available");
  EXPECT_EQ(skipped, std::vector<std::wstring>{L"2.3.0"});
  EXPECT_EQ(installs, 0);
  // "Update now" with the switch on installs and does not skip.
  answers = {Answer{1, true}};
  impl().offerUpdate(release);
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(skipped.size(), 1u);
  // While another dialog is open the offer waits; two offers show one question, for the later one.
  asked.clear();
  impl().chooser.dialog = [this, release](HWND dialog, const DialogDesign& design) {
    asked.push_back(design.title);
    if (design.title == L"Outer") {
      update::Release later = release;
      impl().offerUpdate(release);
      later.version = "2.4.0";
      impl().offerUpdate(later);
      SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);  // still open: nothing
    }
    PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
  };
  impl().showMessage(L"Outer", L"text", L"Close", L"", false, 14);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Outer"});
  EXPECT_EQ(impl().pendingOffer, "2.4.0");
  SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"Outer", L"Update available"}));
  EXPECT_TRUE(impl().pendingOffer.empty());
  // Checks switched off meanwhile: a waiting offer is dropped.
  impl().pendingOffer = "2.5.0";
  settings().updateCheck = 2;
  SendMessageW(impl().window, WM_TIMER, 0x3D02, 0);
  EXPECT_EQ(asked.size(), 2u);
}

// ---- Switch rows ---------------------------------------------------------------------------------------

// The switch rows of the General, Backup and Notifications pages in the test window at 100 % and at
// 150 % (the rights card as the window has it: run as administrator alone, or the service's watchdog
// and passwords): each shows its whole title and description and the rows of a column stand apart;
// on the X screen the last lines of the first row are drawn.
TEST_P(Pages, SwitchRowsShowTheirWholeTexts) {
  const auto counted = [&](int id) {
    if (id == 806) return !impl().serviceMode;
    if (id == 1036 || id == 1040 || id == 1041) return impl().serviceMode;
    return true;
  };
  const struct {
    int page;
    int first;  // the row checked on the screen
    const wchar_t* name;
  } pages[] = {{page::settings, 805, L"settings"}, {page::backup, 973, L"backup"}, {page::notifications, 1007, L"notifications"}};
  // The other instance's window lies at the same place: over a window of its own process Wine
  // shows this one black on the X screen, so the other one hides meanwhile.
  const std::unique_ptr<test::ViewHarness>& other = windows[connected() ? 0 : 1];
  if (other) ShowWindow(other->impl().window, SW_HIDE);
  for (const int dpi : {96, 144}) {
    SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    harness->resize(1000, 740);
    for (const auto& p : pages) {
      impl().showPage(p.page);
      harness->settle();
      const std::string at = switch_rows::narrow(p.name) + " at " + std::to_string(dpi) + " dpi" +
                             switch_rows::narrow(suffix());
      EXPECT_GE(switch_rows::expectWhole(impl(), p.page, counted, at), 1u) << at;
      const std::wstring name = std::wstring(L"switch-rows-") + p.name + (dpi == 96 ? L"-100" : L"-150") + suffix();
      const test::Screenshot screen = harness->screenshotOfScreen(name);
      ASSERT_FALSE(screen.empty()) << "the screen could be grabbed";
      const test::DrawnCheck shown = test::checkDrawn(screen);
      EXPECT_TRUE(shown.drawn()) << at << ": " << shown.colours << " colours, " << shown.blackShare * 100 << "% black";
      for (const bool title : {true, false}) {
        const RECT line = switch_rows::lastLine(impl(), p.first, title);
        EXPECT_GT(screen.shareNotColour(line, impl().palette[pal::surface]), 0.02)
            << at << ": the last line of row " << p.first << (title ? "'s title" : "'s description");
      }
    }
  }
  SendMessageW(impl().window, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  harness->resize(1000, 740);
  if (other) ShowWindow(other->impl().window, SW_SHOWNOACTIVATE);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Pages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Connected") : std::string("Standalone");
                         });

// ---- What the About panel shows -------------------------------------------------------------------------

TEST(AboutTexts, ButtonAndStatusFollowTheState) {
  struct Case {
    int state;
    bool installed, elevated, checksOff, failed, upToDate;
    const wchar_t* link;
    const wchar_t* checkTime;
    const wchar_t* label;
    bool enabled;
    const wchar_t* status;
  };
  const Case cases[] = {
      {1, false, false, false, false, false, L"", L"", L"Checking\u2026", false,
       L"Checking olmarix.com for a newer version\u2026"},
      {2, true, true, false, false, false, L"", L"", L"Update now", true, L"Version 3.0.0 is available (you have 2.1.128)."},
      {2, true, false, false, false, false, L"", L"", L"Update now", false,
       L"Version 3.0.0 is available. Run Corvantis as administrator to install it."},
      {2, false, true, false, false, false, L"", L"", L"Download setup", false,
       L"Version 3.0.0 is available. Install Corvantis with its setup to get updates."},
      {4, true, true, false, false, false, L"", L"", L"Installing\u2026", false,
       L"Installing version 3.0.0. Corvantis closes and starts again by itself."},
      {0, false, false, true, true, false, L"", L"", L"Turn on in Settings", true,
       L"Update checks are off: Corvantis never contacts the update server. Turn them on in Settings \u203A General."},
      {0, false, false, false, true, false, L"", L"", L"Try again", true, L"msg"},
      {0, false, false, false, false, true, L"", L"2026-01-02 03:04", L"Check for updates", true, L"msg"},
      {0, false, false, false, false, false, L"", L"", L"Check for updates", true, L"Not checked yet."},
  };
  for (const Case& c : cases) {
    PanelUpdateState s;
    s.update.state = c.state;
    s.update.version = L"3.0.0";
    s.update.message = L"msg";
    s.update.failed = c.failed;
    s.update.upToDate = c.upToDate;
    s.update.link = c.link;
    s.update.checkTime = c.checkTime;
    s.installedInProgramFiles = c.installed;
    s.elevated = c.elevated;
    s.checksOff = c.checksOff;
    SCOPED_TRACE(toUtf8(c.label));
    EXPECT_EQ(updateButtonText(s).label, c.label);
    EXPECT_EQ(updateButtonText(s).enabled, c.enabled);
    EXPECT_EQ(updateStatusText(s, L"2.1.128").text, c.status);
  }
  PanelUpdateState downloading;
  downloading.update.state = 3;
  downloading.update.version = L"3.0.0";
  downloading.update.percent = -3;
  EXPECT_EQ(updateStatusText(downloading, L"").text, L"Downloading version 3.0.0\u2026  0%");
}

TEST(AboutTexts, DatesChecksLinksAndTheLicence) {
  EXPECT_EQ(formatBuildDate(L"2026-12-13"), L"13 Dec 2026");
  EXPECT_EQ(formatBuildDate(L"2026-01-05"), L"5 Jan 2026");
  for (const wchar_t* odd : {L"2026-13-01", L"2026-00-10", L"2026-1-1", L"2026-02-32", L"abcd-ef-gh"}) {
    EXPECT_EQ(formatBuildDate(odd), odd);
  }
  EXPECT_EQ(checkedText(L""), L"");
  EXPECT_EQ(checkedText(L"2026-01-02 03:04"), L"Checked 03:04");
  EXPECT_EQ(checkedText(L"yesterday"), L"Checked yesterday");
  EXPECT_TRUE(isAllowedLink(kMakerSite));
  EXPECT_TRUE(isAllowedLink(std::wstring(L"mailto:") + kSupportAddress));
  EXPECT_TRUE(isAllowedLink(std::wstring(kDownloadPage) + L"x.exe"));
  for (const wchar_t* refused : {L"https://olmarix.com/downloads/", L"https://olmarix.com.evil/", L"file:///C:/x.exe",
                                 L"C:\\Windows\\notepad.exe"}) {
    EXPECT_FALSE(isAllowedLink(refused)) << toUtf8(refused);
  }
  EXPECT_EQ(reflowLicence("Title\r\n\r\nA wrapped\nparagraph  \n\n\n\nNext\n"),
            L"Title\r\n\r\nA wrapped paragraph  \r\n\r\nNext\r\n\r\n");
  EXPECT_NE(licenceBoxText(L"2026").find(L"Corvantis \u00A9 2026 Olmarix."), std::wstring::npos);
  EXPECT_NE(licenceBoxText(L"2026").find(L"The MIT License"), std::wstring::npos) << "linked into this program";
}


}  // namespace
}  // namespace pages_test
}  // namespace corvantis
