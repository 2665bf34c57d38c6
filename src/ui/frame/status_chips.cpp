// The six status chips at the bottom of the main window: service and monitoring, held programs,
// new startup entries, VirusTotal, process capture and (only while it fails) Telegram.
#include <windows.h>

#include <algorithm>

#include "config/settings.h"
#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Chip i has the id kFirstChip + i, so the six run from 1108 to 1113. layoutStatusChips subtracts
// to get the index back, so the ids must stay consecutive and in the order the chips are drawn.
constexpr int kFirstChip = 1108;
// A FILETIME counts steps of 100 ns, 864,000,000,000 to a day. One step less, together with the <=
// below, means that an entry exactly 24 hours old is no longer new.
constexpr std::uint64_t kDayInFileTime = 863999999999ull;

std::uint64_t systemFileTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // The two 32-bit halves are joined by a shift; the high half is widened first, or the shift
  // would lose it.
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace

// total may exceed the names given, and the difference becomes the last line: five names and a
// total of 7 end in "and 2 more". No such line appears when the names cover the total.
std::wstring View::Impl::chipListText(const std::vector<std::wstring>& names, std::int64_t total) {
  std::wstring text;
  for (const auto& name : names) text += L"\n  \u2022 " + name;
  const auto listed = static_cast<std::int64_t>(names.size());
  if (total > listed) text += L"\n  \u2026and " + std::to_wstring(total - listed) + L" more";
  return text;
}

bool View::Impl::countHeldRows() {
  // The rows the window shows held, not the service's counters: those count the rows of every
  // user (a standard user's window is given only its own) and come apart from the rows, and the
  // chip, the tile and its names must tell one story. The revision is read before the rows, so
  // rows that arrive meanwhile are counted at the next one.
  const std::uint64_t revision = engine->revision();
  // The same revision means the same rows, so the walk over them is skipped. The result tells the
  // caller whether the counts were rebuilt.
  if (revision == heldRevision) return false;
  heldRevision = revision;
  heldCount = 0;
  heldNames.clear();
  currentProcessRows().forEachKept([&](const ProcessRow& row) {
    // A row can still read Suspended after its process has exited; such a program no longer waits
    // for a decision.
    if (row.status != ProcessStatus::Suspended || row.exited) return;
    ++heldCount;
    // The count takes every held row, the list only different names and at most five. Three held
    // copies of a.exe give a count of 3 and one name, and chipListText adds "and 2 more".
    if (heldNames.size() < 5 && std::find(heldNames.begin(), heldNames.end(), row.name) == heldNames.end()) {
      heldNames.push_back(row.name);
    }
  });
  return true;
}

void View::Impl::createStatusChips() {
  const int icons[6] = {7, 52, 34, 8, 41, 70};
  for (int i = 0; i < 6; ++i) {
    // The chips start without text; updateStatusChips fills them through setChip.
    Control& chip = createButton(kFirstChip + i, -1, L"", icons[i], kLookChip, 6);
    // controlProc erases an owner-drawn button with this colour, so the area around the chip's
    // shape blends into the window.
    chip.background = palette[pal::windowBackground];
  }
}

// Changes the record only: nothing is repainted and the child window's own text stays as it was.
// updateStatusChips decides afterwards whether a repaint is needed.
void View::Impl::setChip(int id, const std::wstring& text, const std::wstring& shortText, int tone,
                         const std::wstring& detail) {
  Control* chip = findControl(id);
  if (!chip) return;
  chip->text = text;
  chip->shortText = shortText;
  chip->tone = tone;
  chip->detail = detail;
}

// Fills all six records first, then compares them with the last result and lays out at most once.
// For each chip the first matching branch wins, so the order of the tests is part of the meaning.
// Each gets a long text, a short one for the compact row, a tone and a tooltip.
void View::Impl::updateStatusChips() {
  const Settings& settings = config->settings;
  const EngineStatus& status = engineStatus;
  std::wstring serviceLine;
  if (serviceMode && watchdogOn) {
    serviceLine = L"\nService on \u00B7 watchdog on";
  } else if (serviceMode) {
    serviceLine = L"\nService on \u00B7 watchdog off: Corvantis can be stopped";
  } else {
    serviceLine = L"\nNo service: this window runs the engine";
  }

  // 1108: service and monitoring.
  if (serviceUnreachable && serviceRefused) {
    // Both unreachable cases are tested before the engine's status, because without a connection
    // that status is not current and could still say running.
    setChip(1108, L"Service cannot start", L"No service", 9,
            L"Corvantis's service cannot start: its data folder is not safe (see the Application log). Nothing is "
            L"watched until it runs.\nTo fix it, an administrator removes or renames the folder " +
                programDataDir() +
                L" and runs Corvantis Setup again (or Corvantis.exe --install-service as administrator).\nClick: the "
                L"Overview.");
  } else if (serviceUnreachable) {
    setChip(1108, L"Service not reachable", L"No service", 9,
            L"The Corvantis service does not answer: nothing this window shows is current, and nothing done here "
            L"reaches it. Corvantis keeps trying to connect again.\nClick: the Overview.");
  } else if (status.running && status.paused) {
    setChip(1108, L"Paused", L"Paused", 8,
            L"Monitoring is paused: new programs run without checks." + serviceLine +
                L"\nClick: the Overview, to resume it.");
  } else if (status.running && settings.trainingMode) {
    setChip(1108, L"Training mode", L"Training", 8,
            L"Training mode trusts every new unsigned program: use it on a clean PC only." + serviceLine +
                L"\nClick: the Protection page.");
  } else if (status.running) {
    const std::int32_t mode = Settings::matchingMode(settings);
    const std::wstring name = Settings::modeName(mode);
    // Modes 0 to 4 are the named ones. Outside that range the tooltip puts a plain colon after the
    // name instead of "mode:".
    const bool custom = mode < 0 || mode > 4;
    // With the service on and its watchdog off the chip takes tone 8 instead of 7, matching the
    // service line, which then says that Corvantis can be stopped.
    setChip(1108, L"Protected \u00B7 " + name, name, (serviceMode && !watchdogOn) ? 8 : 7,
            name + (custom ? L": " : L" mode: ") + Settings::modeDescription(mode) + serviceLine +
                L"\nClick: the Protection page.");
  } else {
    setChip(1108, L"Not monitoring", L"Off", 9,
            L"Monitoring is off: new programs run without checks." + serviceLine + L"\nClick: the Overview, to start it.");
  }

  // 1109: held programs.
  countHeldRows();
  if (heldCount > 0) {
    const std::wstring n = formatCount(static_cast<std::uint64_t>(heldCount));
    setChip(1109, n + (heldCount == 1 ? L" program held" : L" programs held"), n + L" held", 9,
            L"Waiting for your decision:" + chipListText(heldNames, heldCount) + L"\nClick: the held programs in Activity.");
  } else {
    setChip(1109, L"Nothing held", L"0 held", 6, L"No program waits for your decision.\nClick: Activity.");
  }

  // 1110: startup entries.
  const std::uint64_t tick = tickClock ? tickClock() : GetTickCount64();
  // The autorun rows are walked again after 15 seconds, at once when the engine's count changes,
  // and whenever startupKey holds the ~0 mark. The timed pass is needed because an entry grows
  // older than a day without the count changing.
  if (tick - startupCheckedAt >= 15000 || status.newStartupEntries != startupKey || startupKey == ~0ull) {
    startupCheckedAt = tick;
    startupKey = status.newStartupEntries;
    startupCount = startupHijacks = startupDisabled = 0;
    startupKind = -1;
    startupNames.clear();
    const std::uint64_t now = fileTimeClock ? fileTimeClock() : systemFileTime();
    for (const AutorunRow& row : engine->autorunRows()) {
      if (row.deleted) continue;
      const bool switchedOff = (row.flags & 0x1) && (row.flags & AutorunRowFlag::switchedOffByUs);
      // Fresh means new, first seen within the last day, not trusted and not quiet. A firstSeen of
      // 0 carries no time and is left out, and now >= firstSeen keeps the unsigned subtraction
      // from wrapping when the clock was set back.
      const bool fresh = (row.flags & AutorunRowFlag::newEntry) && row.firstSeen != 0 && now >= row.firstSeen &&
                         now - row.firstSeen <= kDayInFileTime && !(row.flags & AutorunRowFlag::trusted) &&
                         !autorun_row::isQuiet(row);
      // An entry that Corvantis switched off counts whatever its age; the others must be fresh.
      if (!switchedOff && !fresh) continue;
      ++startupCount;
      if (switchedOff) ++startupDisabled;
      const int kind = static_cast<int>(row.kind);
      if (kind == 4) ++startupHijacks;
      // Keeps the first kind counted, but kind 4 replaces it and then stays. Rows of kinds 2, 4
      // and 1 leave 2, then 4, then still 4. onChipClick uses it to choose the kind shown on the
      // Autoruns page.
      if (startupKind == -1 || kind == 4) startupKind = kind;
      if (startupNames.size() < 5) startupNames.push_back(row.name + (switchedOff ? L"  (disabled by Corvantis)" : L""));
    }
  }
  if (startupCount > 0) {
    const std::wstring n = formatCount(static_cast<std::uint64_t>(startupCount));
    setChip(1110, n + (startupCount == 1 ? L" new startup entry" : L" new startup entries"), n + L" startup",
            (startupHijacks > 0 || startupDisabled > 0) ? 9 : 8,
            L"Unsigned or hijacks, last 24 hours:" + chipListText(startupNames, startupCount) +
                L"\nClick: review them on Autoruns.");
  } else {
    setChip(1110, L"No new startup entries", L"Startup ok", 6,
            L"No unsigned program set itself to start in the last 24 hours, and Corvantis switched none off.\nClick: "
            L"Autoruns.");
  }

  // 1111: VirusTotal.
  const VirusTotalStatus v = engine->virusTotalStatus();
  // Raised to 0 before the cast, since a negative number would become a huge unsigned one.
  const std::wstring sent = formatCount(static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.requests)));
  if (settings.virusTotalKey.empty()) {
    // A missing key takes the warning tone only when a setting relies on VirusTotal's answers;
    // otherwise the chip stays neutral.
    const bool ruleOn = settings.unknown || settings.detections > 0 || settings.disableFlagged;
    setChip(1111, L"VirusTotal: no key", L"No VT key", ruleOn ? 8 : 6,
            L"Without an API key the VirusTotal rules hold nothing.\nClick: add a free key in Settings \u203A "
            L"Connectors.");
  } else if (v.keyRejected) {
    setChip(1111, L"VirusTotal refused the key", L"VT refused", 9,
            L"VirusTotal answers 401/403 to the key.\nClick: copy it again in Settings \u203A Connectors.");
  } else if ((v.dailyUsed >= 0 && v.dailyAllowed > 0 && v.dailyUsed >= v.dailyAllowed) ||
             (v.monthlyUsed >= 0 && v.monthlyAllowed > 0 && v.monthlyUsed >= v.monthlyAllowed) || v.quotaExhausted) {
    // Reached when the day's or the month's count has met its limit, or when the status itself
    // says the quota is exhausted. A negative count or a limit of 0 is unknown and does not count
    // as used up.
    setChip(1111, L"VirusTotal quota used up", L"VT quota out", 8,
            L"Lookups wait for the quota to reset.\nClick: Settings \u203A Connectors.");
  } else if (v.dailyUsed < 0 || v.dailyAllowed < 1) {
    // Without usable daily numbers there is no quota to show, so the tooltip gives the lookups of
    // this run.
    setChip(1111, L"VirusTotal ready", L"VT ready", 7,
            sent + L" lookups sent since Corvantis started.\nClick: Settings \u203A Connectors.");
  } else {
    const std::wstring used = formatCount(static_cast<std::uint64_t>(v.dailyUsed));
    const std::wstring allowed = formatCount(static_cast<std::uint64_t>(v.dailyAllowed));
    setChip(1111, L"VirusTotal " + used + L" / " + allowed + L" today", L"VT " + used + L"/" + allowed, 7,
            L"Lookups today as VirusTotal counts them (every tool using the key adds to them); " + sent +
                L" sent by Corvantis since it started.\nClick: Settings \u203A Connectors.");
  }

  // 1112: process capture.
  const std::wstring latency = status.meanDetectionMs >= 0 ? formatMilliseconds(status.meanDetectionMs) : L"";
  const std::wstring checked =
      L"; " + std::to_wstring(status.checks) + L" programs checked since monitoring started.";
  if (status.running && status.kernelTracing) {
    setChip(1112, latency.empty() ? L"Kernel tracing" : L"Kernel \u00B7 " + latency, latency.empty() ? L"Kernel" : latency, 7,
            L"Kernel tracing catches every new program" + (latency.empty() ? L"" : L" in " + latency + L" on average") + checked +
                L"\nClick: Activity.");
  } else if (status.running) {
    // The reason for having no kernel tracing depends on whether a service runs the engine, so
    // serviceMode goes along with the status.
    const SnapshotOnlyText why = snapshotOnlyText(status, serviceMode);
    setChip(1112, latency.empty() ? L"Snapshots only" : L"Snapshots \u00B7 " + latency, L"Snapshots", 8,
            why.title + L". " + why.detail + checked + L"\nClick: Activity.");
  } else {
    setChip(1112, L"Not catching", L"\u2014", 6, L"Monitoring is off: no new program is caught.\nClick: Activity.");
  }

  // 1113: Telegram.
  const auto [telegramText, telegramColour] = telegramStatusText();
  // The danger colour that telegramStatusText returns doubles as the failure signal. Giving
  // failures another colour there would keep this chip from appearing.
  telegramChipWanted = settings.telegramEnabled && telegramColour == palette[pal::danger];
  setChip(1113, L"Telegram failing", L"Telegram", 9, telegramText + L"\nClick: Settings \u203A Notifications.");

  // Re-lay out and repaint only when a label, a tone or the Telegram chip's presence changed.
  std::wstring chipsNow = telegramChipWanted ? L"1" : L"0";
  // The key joins the Telegram flag with each chip's text and tone, as in "0|Paused|8|Nothing
  // held|6". The tooltip text is not part of it: a change there alone is stored without a repaint.
  for (int id = 1108; id <= 1113; ++id) {
    if (const Control* chip = findControl(id)) chipsNow += L"|" + chip->text + L"|" + std::to_wstring(chip->tone);
  }
  if (chipsNow == chipsKey) return;
  chipsKey = chipsNow;
  layoutStatusChips();
  for (int id = 1108; id <= 1113; ++id) invalidateControl(id);
}

// Adds up the chips marked as shown, with a gap between neighbours but none after the last. At 96
// dpi two texts 60 and 80 wide give 101 + 121 + 8 = 230. The 41 and the 8 must match
// layoutStatusChips, or chips that were found to fit would run past the free space.
int View::Impl::chipsWidth(bool compact, const std::array<bool, 6>& shown) {
  Canvas& canvas = Canvas::instance();
  int total = 0;
  int count = 0;
  for (int i = 0; i < 6; ++i) {
    if (!shown[i]) continue;
    const Control* chip = findControl(kFirstChip + i);
    if (!chip) continue;
    total += scale(41) + canvas.measureText(compact ? chip->shortText : chip->text, 2);
    ++count;
  }
  if (count > 1) total += (count - 1) * scale(8);
  return total;
}

void View::Impl::layoutStatusChips() {
  RECT client{};
  GetClientRect(window, &client);
  Canvas& canvas = Canvas::instance();
  const int x0 = scale(navWidth) + scale(16);
  const int available = versionRect.left - scale(18) - x0;
  // The chips are 24 high in the 34 high strip at the bottom, which leaves 5 above and 5 below at
  // 96 dpi.
  const int y = client.bottom - scale(34) + scale(5);
  std::array<bool, 6> wanted{true, true, true, true, true, telegramChipWanted};
  // All chips switch to their short texts together as soon as the long ones do not fit; the two
  // forms are not mixed.
  chipsCompact = chipsWidth(false, wanted) > available;
  // If even the short texts are too wide, chips go one at a time until the rest fits: process
  // capture, then VirusTotal, then startup entries. The service, held and Telegram chips are not
  // dropped, however narrow the window. While the long texts fit, the test fails each time and
  // nothing goes.
  for (int id : {1112, 1111, 1110}) {
    if (chipsWidth(chipsCompact, wanted) > available) wanted[id - kFirstChip] = false;
  }
  const bool changed = wanted != chipShown;
  chipShown = wanted;
  int x = x0;
  for (int i = 0; i < 6; ++i) {
    if (!chipShown[i]) continue;
    const Control* chip = findControl(kFirstChip + i);
    if (!chip) continue;
    const int width = scale(41) + canvas.measureText(chipsCompact ? chip->shortText : chip->text, 2);
    placeControl(kFirstChip + i, x, y, width, scale(24));
    x += width + scale(8);
  }
  // The toolbar is synced only when the set of shown chips changed, and not before the first
  // layout is done.
  if (changed && laidOutOnce) syncToolbar();
}

void View::Impl::onChipClick(int id) {
  switch (id) {
    case 1108:
      // Leads to where the state can be changed: the Overview to start or resume, otherwise the
      // Protection page, which also covers training mode.
      showPage((serviceUnreachable || !engineStatus.running || engineStatus.paused) ? page::overview
                                                                                     : page::protection);
      break;
    case 1109:
      // Uses the count the chip was drawn from, so the click agrees with its label.
      openOverviewLink(heldCount > 0 ? 1 : 2);
      break;
    case 1110:
      showPage(page::autoruns);
      // startupKind is -1 when the last walk counted no entry; the page then keeps the kind it
      // has.
      if (startupKind >= 0) setAutorunKind(startupKind);
      break;
    case 1111:
      focusVirusTotalKey(config->settings.virusTotalKey.empty());
      break;
    case 1112:
      openOverviewLink(2);
      break;
    case 1113:
      showPage(page::notifications);
      break;
    default:
      break;
  }
}

}  // namespace corvantis
