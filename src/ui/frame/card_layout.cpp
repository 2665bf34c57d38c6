// Layout of the card pages: Settings and its sibling pages Backup, Notifications and Connectors: a
// row of tabs, then cards in two columns or full width, scrolled as a whole when they do not fit.
#include <windows.h>

#include <algorithm>

#include "core/shell.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr wchar_t kTelegramHelp[] =
    L"Create a bot with @BotFather and paste its token. Send the bot one message, then get your chat ID from "
    L"@userinfobot.";

bool isSettingsTab(int id) { return id == 970 || id == 971 || id == 972 || id == 1075; }

}  // namespace

void View::Impl::layoutSettings() {
  const std::size_t firstCard = cards.size();
  const std::size_t firstFrame = segmentFrames.size();
  const std::size_t firstCaption = settingsCaptions.size();
  const RECT& c = contentRect;
  const int g = c.left;
  const int R = c.right;
  const int T = c.top;
  const int B = c.bottom;
  const int C = (R - g - scale(16)) / 2;
  const int Cx = g + C + scale(16);
  const int pitch = scale(56);

  layoutProtectionPage();
  placeControl(970, g, T, scale(140), scale(40));
  placeControl(1075, g + scale(144), T, scale(160), scale(40));
  placeControl(972, g + scale(308), T, scale(170), scale(40));
  placeControl(971, g + scale(482), T, scale(130), scale(40));
  layoutVirusTotalCard();
  settingsClipTop = T + scale(48);

  const bool scrolled = page == page::settings || page == page::backup || page == page::notifications;
  const int f = scrolled ? settingsScroll : 0;
  const int top = T + scale(56) - f;
  auto rows = [&](std::initializer_list<int> ids, int x, int y, int width) {
    for (int id : ids) {
      placeControl(id, x, y, width, scale(52));
      y += pitch;
    }
  };
  auto cardBackground = [this](std::initializer_list<int> ids) {
    for (int id : ids) {
      if (Control* control = findControl(id)) control->background = palette[pal::surface];
    }
  };

  // Settings, left column.
  RECT look{g, top, g + C, top + scale(112)};
  int content = addCard(page::settings, look, L"How does it look?", 50, 1, L"");
  placeSegments(page::settings, 801, 3, g + scale(20), content, C - scale(40), true);
  RECT run{g, look.bottom + scale(16), g + C, look.bottom + scale(16) + scale(8) + pitch + 4 * pitch};
  content = addCard(page::settings, run, L"When does it run?", 1, 7, L"");
  rows({805, 1037, 804, 808}, g + scale(12), content, C - scale(24));

  // Settings, right column.
  const bool runAsShown = !isElevated() && !serviceMode;
  const int rightsRows = serviceMode ? 3 : 1;
  RECT rights{Cx, top, Cx + C, top + scale(runAsShown ? 58 : 8) + pitch + rightsRows * pitch};
  content = addCard(page::settings, rights, L"With what rights?", 35, 4, L"");
  placeControl(806, Cx + scale(12), content, C - scale(24), scale(52));
  placeControl(1036, Cx + scale(12), content, C - scale(24), scale(52));
  placeControl(1040, Cx + scale(30), content + pitch, C - scale(42), scale(52));
  placeControl(1041, Cx + scale(30), content + 2 * pitch, C - scale(42), scale(52));
  const int half = (C - scale(50)) / 2;
  placeControl(811, Cx + scale(20), content + rightsRows * pitch, half, scale(40));
  RECT updates{Cx, rights.bottom + scale(16), Cx + C,
               rights.bottom + scale(16) + scale(40) + pitch + scale(18) + pitch};
  content = addCard(page::settings, updates, L"Updates and data", 42, 6, L"");
  placeControl(1025, Cx + scale(12), content, C - scale(24), scale(52));
  placeControl(809, Cx + scale(20), content + pitch, half, scale(40));
  placeControl(810, Cx + scale(30) + half, content + pitch, half, scale(40));
  cardBackground({809, 810, 811});

  // Backup, "Automatic backup".
  RECT automatic{g, top, R, top + scale(4) + pitch + 3 * scale(74)};
  const int L = addCard(page::backup, automatic, L"Automatic backup", 42, 5, L"settings and rules");
  const int M = (R - scale(24) - scale(16) - scale(16) - g) / 2;
  const int P = g + scale(20);
  const int Q = g + scale(20) + M + scale(16);
  placeControl(973, g + scale(12), L, M + scale(8), scale(52));
  auto caption = [&](int x, int y, const wchar_t* text) {
    settingsCaptions.push_back({RECT{x, y, x + M, y + scale(20)}, text});
  };
  caption(Q, L, L"How often");
  placeSegments(page::backup, 975, 4, Q, L + scale(24), M, true);
  caption(P, L + scale(74), L"Keep at most this many backups");
  placeSegments(page::backup, 980, 6, P, L + scale(98), M, true);
  caption(Q, L + scale(74), L"Delete backups older than");
  placeSegments(page::backup, 987, 5, Q, L + scale(98), M, true);
  caption(P, L + scale(148), L"All backups together at most");
  placeSegments(page::backup, 993, 6, P, L + scale(172), M, true);
  caption(Q, L + scale(148), L"Backup folder");
  placeButtonRow({{999, 140}, {1000, 100}, {1005, 124}}, Q, Q + M, L + scale(172), false);

  // Backup, "Backups".
  const int S = automatic.bottom + scale(16);
  const int V = std::max(B, S + scale(56) + scale(40) + scale(33));
  addCard(page::backup, RECT{g, S, R, V}, L"Backups", 57, 6, backupSummaryText());
  placeButtonRow({{1004, 98}, {1003, 132}, {1002, 106}, {1001, 140}}, g + scale(260), R - scale(16), S + scale(9),
                 true);
  placeControl(1006, g + scale(1), S + scale(56), R - g - scale(2), std::max(scale(40), V - scale(34) - S - scale(56)));
  backupStatusRect = {g + scale(20), V - scale(30), R - scale(12), V - scale(8)};
  cardBackground({999, 1000, 1001, 1002, 1003, 1004, 1005});

  // Notifications.
  {
    const int x = g + scale(20);
    const int F = C - scale(40);
    const int helpHeight = std::max(scale(36), 2 + Canvas::instance().textHeight(kTelegramHelp, 1, F));
    RECT bot{g, top, g + C, top + scale(420) + helpHeight};
    const int y0 = addCard(page::notifications, bot, L"Telegram bot", 70, 10, L"your own bot");
    placeControl(1007, g + scale(12), y0, C - scale(24), scale(52));
    settingsCaptions.push_back({RECT{x, y0 + scale(56), x + F, y0 + scale(76)}, L"Bot token"});
    placeText(1008, x, y0 + scale(80), F, scale(38));
    settingsCaptions.push_back({RECT{x, y0 + scale(130), x + F, y0 + scale(150)}, L"Chat ID"});
    placeText(1009, x, y0 + scale(154), F, scale(38));
    placeControl(1010, x, y0 + scale(204), scale(100), scale(38));
    placeControl(1011, x + scale(110), y0 + scale(204), scale(130), scale(38));
    cardBackground({1010, 1011});
    telegramStatusRect = {x, y0 + scale(254), x + F, y0 + scale(274)};
    telegramHelpRect = {x, y0 + scale(278), x + F, y0 + scale(278) + helpHeight};
    settingsCaptions.push_back({RECT{x, y0 + scale(282) + helpHeight, x + F, y0 + scale(302) + helpHeight},
                                L"Wait between repeated messages"});
    placeSegments(page::notifications, 1013, 5, x, y0 + scale(306) + helpHeight, F, true);
    RECT send{Cx, top, Cx + C, top + scale(8) + pitch + 6 * pitch};
    content = addCard(page::notifications, send, L"What to send", 47, 4, L"events");
    rows({1018, 1019, 1020, 1021, 1022, 1023}, Cx + scale(12), content, C - scale(24));
    settingsCardArea = {g, top, Cx + C, std::max(bot.bottom, send.bottom)};
  }

  // Scroll limit of the current page.
  int limit = 0;
  if (page == page::settings || page == page::backup || page == page::notifications) {
    int bottom = page == page::backup ? backupStatusRect.bottom : 0;
    for (auto& [id, control] : controls) {
      if (control.page != page || control.type == kNeverShown || isSettingsTab(id)) continue;
      if ((id == 1040 || id == 1041) && !serviceMode) continue;
      if (!control.window) continue;
      int controlBottom = 0;
      if (control.type == kEditField) {
        controlBottom = control.frame.bottom;
      } else {
        RECT r{};
        GetWindowRect(control.window, &r);
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
        controlBottom = r.bottom;
      }
      bottom = std::max(bottom, controlBottom);
    }
    limit = bottom + settingsScroll - B - scale(10);
    if (limit < scale(12)) limit = 0;
  }
  settingsScrollMax = limit;
  if (settingsScroll > limit) {
    settingsScroll = limit;
    cards.resize(firstCard);
    segmentFrames.resize(firstFrame);
    settingsCaptions.resize(firstCaption);
    layoutSettings();
  }
}

}  // namespace corvantis
