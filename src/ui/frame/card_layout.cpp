// Layout of the card pages: Settings and its sibling pages Backup, Notifications and Connectors: a
// row of tabs, then cards in two columns or full width, scrolled as a whole when they do not fit.
#include <windows.h>

#include <algorithm>
#include <array>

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
  // Two columns of cards, or one across the page where a column would squeeze the switch rows' texts.
  const int half = (R - g - scale(16)) / 2;
  const bool twoColumns =
      switchRowsReadWell({805, 1037, 804, 808, 806, 1036, 1025, 1007, 1018, 1019, 1020, 1021, 1022, 1023},
                         half - scale(24)) &&
      switchRowsReadWell({1040, 1041}, half - scale(42));
  const int C = twoColumns ? half : R - g;
  const int Cx = twoColumns ? g + C + scale(16) : g;
  const int gap = scale(4);  // between switch rows

  layoutProtectionPage();
  // The section tabs, each as wide as its icon and label (selected, in the bold font) and an even
  // share of the room left, down to a small margin where the page is narrow.
  {
    Canvas& canvas = Canvas::instance();
    const int tabs[] = {970, 1075, 972, 971};
    int content[4]{};
    int total = 0;
    for (int k = 0; k < 4; ++k) {
      const Control* tab = findControl(tabs[k]);
      content[k] = scale(16 + 8) + (tab ? canvas.measureText(underlineTabLabel(*tab), 4) : 0);
      // A count beside the label (the Backup tab's) in its pill.
      if (tab && !tab->detail.empty()) content[k] += scale(8 + 14 + 8) + canvas.measureText(tab->detail, 2);
      total += content[k];
    }
    const int gapBetween = scale(4);
    const int pad = std::clamp((R - g - 3 * gapBetween - total) / 8, scale(6), scale(24));
    int x = g;
    for (int k = 0; k < 4; ++k) {
      placeControl(tabs[k], x, T, content[k] + 2 * pad, scale(40));
      x += content[k] + 2 * pad + gapBetween;
    }
  }
  settingsClipTop = T + scale(48);
  layoutVirusTotalCard();

  const bool scrolled = page == page::settings || page == page::backup || page == page::notifications;
  const int f = scrolled ? settingsScroll : 0;
  const int top = T + scale(56) - f;
  // Switch rows one below the other, each as high as its texts; returns the y below the last.
  auto rows = [&](std::initializer_list<int> ids, int x, int y, int width) {
    for (int id : ids) y += placeSwitchRow(id, x, y, width) + gap;
    return y;
  };
  auto cardBackground = [this](std::initializer_list<int> ids) {
    for (int id : ids) {
      if (Control* control = findControl(id)) control->background = palette[pal::surface];
    }
  };
  // A card whose height its content sets afterwards (setBottom).
  auto openCard = [&](int cardPage, int x, int y, const wchar_t* title, int icon, int tone, const wchar_t* subtitle) {
    return addCard(cardPage, RECT{x, y, x + C, y}, title, icon, tone, subtitle);
  };
  auto setBottom = [&](int bottom) {
    cards.back().rect.bottom = bottom;
    return bottom;
  };

  // Settings, left column.
  RECT look{g, top, g + C, top + scale(112)};
  int content = addCard(page::settings, look, L"How does it look?", 50, 1, L"");
  placeSegments(page::settings, 801, 3, g + scale(20), content, C - scale(40), true);
  content = openCard(page::settings, g, look.bottom + scale(16), L"When does it run?", 1, 7, L"");
  const int runBottom = setBottom(rows({805, 1037, 804, 808}, g + scale(12), content, C - scale(24)) + scale(8));

  // Settings, right column (below the left one when there is one column).
  const bool runAsShown = !isElevated() && !serviceMode;
  const int half2 = (C - scale(50)) / 2;
  content = openCard(page::settings, Cx, twoColumns ? top : runBottom + scale(16), L"With what rights?", 35, 4, L"");
  // 806 stands alone, 1036 in the service's place; one of them shows.
  const int adminHeight = placeSwitchRow(806, Cx + scale(12), content, C - scale(24));
  const int watchdogHeight = placeSwitchRow(1036, Cx + scale(12), content, C - scale(24));
  int y = content + (serviceMode ? watchdogHeight : adminHeight) + gap;
  y = serviceMode ? rows({1040, 1041}, Cx + scale(30), y, C - scale(42)) : y;
  placeControl(811, Cx + scale(20), y, half2, scale(40));
  const RECT rights{Cx, cards.back().rect.top, Cx + C, setBottom(runAsShown ? y + scale(58) : y + scale(8))};
  content = openCard(page::settings, Cx, rights.bottom + scale(16), L"Updates and data", 42, 6, L"");
  y = rows({1025}, Cx + scale(12), content, C - scale(24));
  placeControl(809, Cx + scale(20), y, half2, scale(40));
  placeControl(810, Cx + scale(30) + half2, y, half2, scale(40));
  setBottom(y + scale(58));
  cardBackground({809, 810, 811});

  // Backup, "Automatic backup": its switch and the choices under their captions, two to a line or
  // one where the switch rows take the whole width.
  {
    const int inner = R - g - scale(40);
    const int M = twoColumns ? (inner - scale(16)) / 2 : inner;
    const int P = g + scale(20);
    const int Q = twoColumns ? P + M + scale(16) : P;
    const int L = addCard(page::backup, RECT{g, top, R, top}, L"Automatic backup", 42, 5, L"settings and rules");
    const int switchHeight = placeSwitchRow(973, g + scale(12), L, M + scale(8));
    auto caption = [&](int x, int captionTop, const wchar_t* text) {
      settingsCaptions.push_back({RECT{x, captionTop, x + M, captionTop + scale(20)}, text});
    };
    // The cells in reading order; each is a caption with its choices below it (62 high).
    const int cellHeight = scale(62);
    const int pitch = cellHeight + scale(12);
    const int firstRow = twoColumns ? L : L + switchHeight + scale(12);
    struct Cell {
      int x;
      int y;
    };
    std::array<Cell, 5> cells{};
    for (int k = 0; k < 5; ++k) {
      // Two columns: "How often" beside the switch, then two to a line below them.
      const int slot = twoColumns ? k + 1 : k;
      const int column = twoColumns ? slot % 2 : 0;
      const int line = twoColumns ? slot / 2 : k;
      const int lineTop = (twoColumns && line > 0) ? L + std::max(switchHeight, cellHeight) + scale(12) + (line - 1) * pitch
                                                   : firstRow + line * pitch;
      cells[static_cast<std::size_t>(k)] = {column == 0 ? P : Q, lineTop};
    }
    caption(cells[0].x, cells[0].y, L"How often");
    placeSegments(page::backup, 975, 4, cells[0].x, cells[0].y + scale(24), M, true);
    caption(cells[1].x, cells[1].y, L"Keep at most this many backups");
    placeSegments(page::backup, 980, 6, cells[1].x, cells[1].y + scale(24), M, true);
    caption(cells[2].x, cells[2].y, L"Delete backups older than");
    placeSegments(page::backup, 987, 5, cells[2].x, cells[2].y + scale(24), M, true);
    caption(cells[3].x, cells[3].y, L"All backups together at most");
    placeSegments(page::backup, 993, 6, cells[3].x, cells[3].y + scale(24), M, true);
    caption(cells[4].x, cells[4].y, L"Backup folder");
    placeButtonRow({{999, 140}, {1000, 100}, {1005, 124}}, cells[4].x, cells[4].x + M, cells[4].y + scale(24), false);
    const int automaticBottom = setBottom(cells[4].y + cellHeight + scale(16));

    // Backup, "Backups": the list keeps room for a few rows and the hint under it wraps; where the
    // window has no room for them the page scrolls.
    const int S = automaticBottom + scale(16);
    const int listTop = S + scale(56);
    const int hintHeight =
        std::max(scale(22), Canvas::instance().textHeight(kBackupHint, 1, R - scale(12) - g - scale(20)));
    const int listRoom = scale(30) + kBackupListRows * scale(26);
    const int V = std::max(B, listTop + listRoom + hintHeight + scale(12));
    addCard(page::backup, RECT{g, S, R, V}, L"Backups", 57, 6, backupSummaryText());
    placeButtonRow({{1004, 98}, {1003, 132}, {1002, 106}, {1001, 140}}, g + scale(260), R - scale(16), S + scale(9),
                   true);
    placeControl(1006, g + scale(1), listTop, R - g - scale(2), V - hintHeight - scale(12) - listTop);
    backupStatusRect = {g + scale(20), V - hintHeight - scale(8), R - scale(12), V - scale(8)};
    cardBackground({999, 1000, 1001, 1002, 1003, 1004, 1005});
  }

  // Notifications.
  {
    const int x = g + scale(20);
    const int F = C - scale(40);
    const int helpHeight = std::max(scale(36), 2 + Canvas::instance().textHeight(kTelegramHelp, 1, F));
    const int y0 = openCard(page::notifications, g, top, L"Telegram bot", 70, 10, L"your own bot");
    // The fields follow the switch row, as high as its texts.
    const int z = y0 + placeSwitchRow(1007, g + scale(12), y0, C - scale(24)) - scale(52);
    settingsCaptions.push_back({RECT{x, z + scale(56), x + F, z + scale(76)}, L"Bot token"});
    placeText(1008, x, z + scale(80), F, scale(38));
    settingsCaptions.push_back({RECT{x, z + scale(130), x + F, z + scale(150)}, L"Chat ID"});
    placeText(1009, x, z + scale(154), F, scale(38));
    placeControl(1010, x, z + scale(204), scale(100), scale(38));
    placeControl(1011, x + scale(110), z + scale(204), scale(130), scale(38));
    cardBackground({1010, 1011});
    telegramStatusRect = {x, z + scale(254), x + F, z + scale(274)};
    telegramHelpRect = {x, z + scale(278), x + F, z + scale(278) + helpHeight};
    settingsCaptions.push_back({RECT{x, z + scale(282) + helpHeight, x + F, z + scale(302) + helpHeight},
                                L"Send the same event at most once every"});
    placeSegments(page::notifications, 1013, 5, x, z + scale(306) + helpHeight, F, true);
    const int botBottom = setBottom(z + scale(364) + helpHeight);
    content = openCard(page::notifications, Cx, twoColumns ? top : botBottom + scale(16), L"What to send", 47, 4,
                       L"events");
    const int sendBottom =
        setBottom(rows({1018, 1019, 1020, 1021, 1022, 1023}, Cx + scale(12), content, C - scale(24)) + scale(8));
    settingsCardArea = {g, top, Cx + C, std::max(botBottom, sendBottom)};
  }

  // Scroll limit of the current page.
  int limit = 0;
  if (page == page::settings || page == page::backup || page == page::notifications) {
    int bottom = page == page::backup ? backupStatusRect.bottom : 0;
    // The cards reach below their last controls: scrolled to the end, a card shows whole.
    for (const Card& card : cards) {
      if (card.page == page) bottom = std::max(bottom, static_cast<int>(card.rect.bottom));
    }
    for (auto& [id, control] : controls) {
      if (control.page != page || control.type == kNeverShown || isSettingsTab(id)) continue;
      // The rights card's controls that do not show here.
      if ((id == 1036 || id == 1040 || id == 1041) && !serviceMode) continue;
      if ((id == 806 && serviceMode) || (id == 811 && (isElevated() || serviceMode))) continue;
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
