// The overview's model: the summary line, the six status chips, the tiles, the "Needs you" items
// and the "Recent" events, rebuilt from the window's copies of the back end's state.
#include <windows.h>

#include <algorithm>

#include "config/program_groups.h"
#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Rebuilds what the overview shows from the settings, the engine's status and the window's row
// lists. buildOverview does it in one pass: it first refreshes its cached process and file events,
// then fills the summary, chips, tiles, needsYou and recentEvents, and returns a string of the
// shown texts to compare with an earlier one. The functions before it judge quotas, pick startup
// rows and format times. The sorted list of new startup rows and the Telegram state are worked out
// once and used by several later steps, so those steps must stay below them. Each item carries a
// link code, which overviewItemLink hands out by position and openOverviewLink acts on.
constexpr std::uint64_t kMinute = 600000000ull;  // FILETIME units

// A negative use or an allowance of zero or less means the figure is not known; 0 of 500 is known,
// -1 of 500 is not.
bool quotaKnown(std::int64_t used, std::int64_t allowed) { return used >= 0 && allowed > 0; }

// Reaching the allowance is enough: 500 of 500 is used up, 499 of 500 is not. Unknown figures do
// not count as used up.
bool quotaUsedUp(std::int64_t used, std::int64_t allowed) { return quotaKnown(used, allowed) && used >= allowed; }

// One spent period is enough, and the flag decides alone when neither pair of figures is known.
bool virusTotalQuotaOut(const VirusTotalStatus& v) {
  return quotaUsedUp(v.dailyUsed, v.dailyAllowed) || quotaUsedUp(v.monthlyUsed, v.monthlyAllowed) || v.quotaExhausted;
}

// The separator goes between parts only, so an empty list gives an empty text and a single part
// comes back bare.
std::wstring joinTexts(const std::vector<std::wstring>& parts, const std::wstring& separator) {
  std::wstring text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// Shown on the overview as new: new, with a first-seen time, not deleted, and listed.
bool isListedNewEntry(const AutorunRow& row) {
  return autorun_row::isNew(row) && !row.deleted && autorun_row::isShown(row);
}

// A new entry that still asks for a look: neither a backup row, nor disabled, trusted or quiet.
bool isNewWithWarnings(const AutorunRow& row) {
  // Narrower than isListedNewEntry: this test picks the entries for "Needs you", while the startup
  // tile and "Recent" take the wider set.
  return isListedNewEntry(row) && (row.flags & AutorunRowFlag::backup) == 0 &&
         (row.flags & (0x1u | AutorunRowFlag::trusted)) == 0 && !autorun_row::isQuiet(row);
}

// The row's entry across scans: "<kind>|<source>|<sid>|<key>", lower-cased.
std::wstring rowKey(const AutorunRow& row) {
  // The result is compared with the keys in keptAutorunEntries, so both must be built in the same
  // way. An empty field keeps its bar: kind 2, source A, no sid and key Run give "2|a||run".
  return toLower(std::to_wstring(static_cast<unsigned>(row.kind)) + L'|' + row.source + L'|' + row.sid + L'|' +
                 row.key);
}

// Indexed by month minus one; the names stay English whatever the system's language is.
const wchar_t* kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                              L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

// Splits the 64-bit time into the two halves that FILETIME wants, then converts from UTC; the
// nullptr selects the machine's current time zone. Use the result only when this returns true,
// since either conversion can fail.
bool localTime(std::uint64_t fileTime, SYSTEMTIME& local) {
  FILETIME ft{static_cast<DWORD>(fileTime & 0xFFFFFFFF), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME utc{};
  return FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

}  // namespace

// "just now", "<m> min ago", "<h> h ago" or "<d> days ago".
std::wstring formatAgo(std::uint64_t then, std::uint64_t now) {
  // Also catches a time ahead of now, as after the clock was set back, where the unsigned
  // subtraction below would wrap to a huge number.
  if (then >= now) return L"just now";
  // Whole minutes, rounded down: 119 seconds count as 1 minute, 59 seconds as 0.
  const std::uint64_t m = (now - then) / kMinute;
  if (m == 0) return L"just now";
  if (m < 60) return std::to_wstring(m) + L" min ago";
  // Hours run up to 48, so the days text starts at 2 and needs no singular: 2879 minutes give "47
  // h ago", 2880 give "2 days ago".
  if (m < 2880) return std::to_wstring(m / 60) + L" h ago";
  return std::to_wstring(m / 1440) + L" days ago";
}

// "hh:mm" on the same local day as now, else "Mon d hh:mm"; empty for time 0.
std::wstring eventTimeText(std::uint64_t time, std::uint64_t now) {
  if (time == 0) return {};
  SYSTEMTIME t{}, n{};
  // A time that cannot be converted gives an empty text, for which recentRowText reserves no
  // width.
  if (!localTime(time, t) || !localTime(now, n)) return {};
  wchar_t buffer[48];
  // Compares calendar days, not 24 hours: an event of 23:50 read at 00:10 already shows its date.
  if (t.wYear == n.wYear && t.wMonth == n.wMonth && t.wDay == n.wDay) {
    formatShort(buffer, L"%02u:%02u", t.wHour, t.wMinute);
  } else {
    // Keeps the index into kMonths between 0 and 11.
    const int month = std::clamp<int>(t.wMonth, 1, 12);
    formatShort(buffer, L"%s %u %02u:%02u", kMonths[month - 1], t.wDay, t.wHour, t.wMinute);
  }
  return buffer;
}

// The default signed-skip programs that no SignedSkip entry covers (the shell aside).
std::vector<std::wstring> unskippedSignedPrograms(const std::vector<std::wstring>& signedSkip) {
  std::vector<std::wstring> names;
  const auto& defaults = defaultSignedSkipGroups();
  for (const ProgramGroup& group : programGroups()) {
    // Wrapping the name in a wstring makes this compare the texts and not two pointers. The match
    // is exact, so the group names must agree in case too.
    const bool isDefault = std::any_of(defaults.begin(), defaults.end(),
                                       [&](const wchar_t* name) { return std::wstring(name) == group.name; });
    if (!isDefault) continue;
    for (const wchar_t* program : group.programs) {
      const std::wstring name = program;
      // A backslash decides how the program is matched: with one, pathKey is applied to both sides
      // and the results compared without case; without one, the bare name must equal the whole
      // entry, case aside.
      const bool isPath = name.find(L'\\') != std::wstring::npos;
      const std::wstring key = isPath ? toLower(pathKey(name)) : std::wstring();
      const bool skipped = std::any_of(signedSkip.begin(), signedSkip.end(), [&](const std::wstring& entry) {
        return isPath ? toLower(pathKey(entry)) == key : equalsNoCase(entry, name);
      });
      if (skipped || equalsNoCase(name, L"explorer.exe")) continue;
      // A program that stands in two default groups is listed once, at its first place. The order
      // matters, as the item made from this list shows only the first four.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Meant for an engine that runs without kernel tracing, which its caller checks first. The two
// flags give four texts: without rights the advice is to install the service or to change its
// account, with rights it is to restart monitoring. The last number is a link code: 11 opens the
// settings page, 15 the logs page.
SnapshotOnlyText snapshotOnlyText(const EngineStatus& status, bool connected) {
  if (!connected && !status.elevated) {
    // Tracing needs administrator rights, which the service or an elevated start gives.
    return {L"Kernel tracing is off", L"Only snapshot capture: install the service or run as administrator", L"Open",
            11};
  }
  // The engine had the rights and Windows still did not give it the trace (or the service runs
  // under an account without them). The title says why, the detail what the user can do and then
  // what failed (the log holds the whole line); short enough for the panel of a small window.
  const std::wstring failed = status.traceProblem.empty() ? std::wstring() : L" (" + status.traceProblem + L")";
  if (connected && !status.elevated) {
    return {L"Service lacks administrator rights", L"Only snapshot capture: run it as Local System" + failed, L"Log",
            15};
  }
  // Both cases without rights have returned by now, so only the place of the failure is left to
  // tell apart.
  return {connected ? L"Kernel tracing failed in the service" : L"Kernel tracing could not start",
          L"Only snapshot capture: restart monitoring" + failed, L"Log", 15};
}

// Replaces the chip whole and ignores an index outside the array. A chip that is not set keeps its
// old content, so each branch of buildOverview has to set its chip, also for the "off" states.
void View::Impl::setOverviewChip(int index, const std::wstring& label, const std::wstring& value, COLORREF colour) {
  if (index < 0 || index >= static_cast<int>(overviewChips.size())) return;
  overviewChips[index] = {label, value, colour};
}

// The action becomes the row's button label and the code its link. The time stays 0, as these
// items are ordered by colour and not by time.
void View::Impl::addOverviewItem(int icon, COLORREF colour, const std::wstring& title, const std::wstring& detail,
                                 const std::wstring& action, int code) {
  needsYou.push_back({icon, colour, title, detail, action, code, 0});
}

// The order of the steps counts: the held rows are counted before the tiles and the first item use
// the number, needsYou is sorted before its actions go to the numbered buttons, and the layout
// runs before the More button is labelled, since it finds how many rows fit.
std::wstring View::Impl::buildOverview() {
  const Settings& s = config->settings;
  const EngineStatus& e = engineStatus;
  const VirusTotalStatus& v = virusTotalStatus;
  const COLORREF red = palette[pal::danger];
  const COLORREF amber = palette[pal::warning];
  const COLORREF green = palette[pal::success];
  const COLORREF muted = palette[pal::mutedText];
  const COLORREF accent = palette[pal::accent];
  const bool keySaved = !s.virusTotalKey.empty();

  // The process rows and the file status are copied only when they moved.
  const std::uint64_t now = fileTimeClock ? fileTimeClock() : nowFileTime();
  // Read before the rows are copied: a change that lands in between leaves a newer revision
  // behind, and the next call copies again.
  const std::uint64_t revision = engine->revision();
  if (revision != overviewRowsRevision) {
    overviewRowsRevision = revision;
    // The window's copy of the rows, brought up to date.
    const ActivityListRows& rows = currentProcessRows();
    overviewProcessEvents.clear();
    // Returning true walks on to the next row and false ends the walk. Rows in other states are
    // passed over without using up a place, and the walk ends with the eighth event, as the merged
    // list below holds no more than eight.
    rows.forEachKeptNewestFirst([&](const ProcessRow& row) {
      std::wstring title;
      int icon = 0;
      switch (row.status) {
        case ProcessStatus::Suspended:
          title = row.name + L" held";
          icon = 52;
          break;
        case ProcessStatus::Terminated:
          title = row.name + L" ended";
          icon = 45;
          break;
        case ProcessStatus::Trusted:
          title = row.name + L" trusted";
          icon = 7;
          break;
        case ProcessStatus::Flagged:
          title = row.name + L" flagged";
          icon = 43;
          break;
        // Shares the icon of an ended program but not its wording.
        case ProcessStatus::Exited:
          // Ended by itself: it was let go earlier, so it is not called flagged.
          title = row.name + L" exited";
          icon = 45;
          break;
        default:
          return true;
      }
      // The action stays empty in this cache. The time text is put in later, on the copy in
      // recentEvents, so a cached event cannot show a clock text that has become outdated.
      overviewProcessEvents.push_back({icon, levelColor(row.status), title, row.reason, L"", 2, row.caught});
      return overviewProcessEvents.size() < 8;
    });
  }
  // The same scheme for the files: the sequence is read first and the status copied only when it
  // differs.
  const std::uint64_t sequence = files->sequence();
  if (sequence != overviewFilesSequence) {
    overviewFilesSequence = sequence;
    overviewFileStatus = files->status();
  }
  const FileStatus& fileStatus = overviewFileStatus;

  // Summary line.
  std::vector<std::wstring> parts;
  const std::int32_t mode = Settings::matchingMode(s);
  parts.push_back(mode == ProtectionMode::Custom ? std::wstring(L"Custom settings") : Settings::modeName(mode) + L" mode");
  // The first match wins, so the broader state hides the narrower ones: training speaks before any
  // hold rule, and holding every unsigned program makes the folder and dropped rules not worth
  // naming.
  if (s.trainingMode) {
    parts.push_back(L"Training: new unsigned programs are trusted");
  } else if (s.any) {
    parts.push_back(L"Every unsigned program is held");
  } else if (s.location && s.dropped) {
    parts.push_back(L"Holds unsigned programs from risky folders and dropped ones");
  } else if (s.location) {
    parts.push_back(L"Holds unsigned programs from risky folders");
  } else if (s.dropped) {
    parts.push_back(L"Holds dropped unsigned programs");
  } else {
    parts.push_back(L"Self-protect holds nothing");
  }
  // With a key saved but a threshold of 0 nothing is added; a threshold of 3 gives "VirusTotal
  // 3+".
  if (!keySaved) {
    parts.push_back(L"no VirusTotal key");
  } else if (s.detections > 0) {
    parts.push_back(L"VirusTotal " + std::to_wstring(s.detections) + L"+");
  }
  // A negative mean stands for no measurement, and the part is then left out.
  if (!s.instantFreeze) {
    parts.push_back(L"instant freeze off");
  } else if (e.meanDetectionMs >= 0) {
    parts.push_back(L"caught in " + formatMilliseconds(e.meanDetectionMs));
  }
  overviewSummary = joinTexts(parts, L" \u00B7 ");

  // Chips.
  const bool connected = serviceMode;
  // "off" has two meanings here, told apart by colour: red when the window relies on a service
  // that does not answer, muted when it works without one.
  if (connected && serviceUnreachable) {
    setOverviewChip(0, L"Service", L"off", red);
  } else if (connected) {
    setOverviewChip(0, L"Service", L"on", green);
  } else {
    setOverviewChip(0, L"Service", L"off", muted);
  }
  if (connected) {
    setOverviewChip(1, L"Watchdog", watchdogOn ? L"on" : L"off", watchdogOn ? green : amber);
  } else {
    setOverviewChip(1, L"Watchdog", L"\u2014", muted);
  }
  // The state that blocks lookups most is tested first, so a refused key reads "refused" even when
  // its quota is spent too. The figures show only when the daily pair is known.
  if (!keySaved) {
    setOverviewChip(2, L"VirusTotal", L"no key", amber);
  } else if (v.keyRejected) {
    setOverviewChip(2, L"VirusTotal", L"refused", red);
  } else if (virusTotalQuotaOut(v)) {
    setOverviewChip(2, L"VirusTotal", L"quota out", amber);
  } else if (quotaKnown(v.dailyUsed, v.dailyAllowed)) {
    setOverviewChip(2, L"VirusTotal",
                    formatCount(static_cast<std::uint64_t>(v.dailyUsed)) + L"/" +
                        formatCount(static_cast<std::uint64_t>(v.dailyAllowed)),
                    green);
  } else {
    setOverviewChip(2, L"VirusTotal", L"key saved", green);
  }
  if (!s.backupEnabled) {
    setOverviewChip(3, L"Backup", L"off", muted);
  } else {
    // 0 stands for no backup found. Rows marked freshStart do not count, so a list holding only
    // those still reads "none yet".
    std::uint64_t newest = 0;
    for (const BackupRow& row : backupRows) {
      if (!row.freshStart) newest = std::max(newest, row.time);
    }
    if (newest != 0) {
      setOverviewChip(3, L"Backup", formatAgo(newest, now), green);
    } else {
      setOverviewChip(3, L"Backup", L"none yet", amber);
    }
  }
  // Asked once and kept for both the chip and the later item. The returned colour serves as the
  // state, so telegramStatusText has to take its colours from the same palette entries as red and
  // amber here.
  std::pair<std::wstring, COLORREF> telegram;
  if (s.telegramEnabled) telegram = telegramStatusText();
  if (!s.telegramEnabled) {
    setOverviewChip(4, L"Telegram", L"off", muted);
  } else if (telegram.second == red) {
    setOverviewChip(4, L"Telegram", L"failing", red);
  } else if (telegram.second == amber) {
    setOverviewChip(4, L"Telegram", L"no bot", amber);
  } else {
    setOverviewChip(4, L"Telegram", L"on", green);
  }
  // An update under way or on offer takes the chip over from the setting, and the label changes
  // from "Updates" to "Update" with it.
  if (updatePhase == 3 || updatePhase == 4) {
    setOverviewChip(5, L"Update", L"installing", accent);
  } else if (updatePhase == 2) {
    setOverviewChip(5, L"Update", updateVersion, accent);
  } else if (s.updateCheck == 1) {
    setOverviewChip(5, L"Updates", L"on", green);
  } else {
    setOverviewChip(5, L"Updates", L"off", muted);
  }

  // New startup entries, newest first.
  std::vector<const AutorunRow*> fresh;
  // The pointers lead into autorunRows, so nothing may add to or remove from that list before the
  // recent events are built from them.
  for (const AutorunRow& row : autorunRows) {
    if (isListedNewEntry(row)) fresh.push_back(&row);
  }
  // Entries first seen at the same moment keep the order of the rows, which keeps the list steady
  // between rebuilds.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const AutorunRow* a, const AutorunRow* b) { return a->firstSeen > b->firstSeen; });
  // Counts the hijacks among all new rows, also trusted or quiet ones, so the tile can name more
  // than "Needs you" lists.
  std::uint64_t hijacks = 0;
  for (const AutorunRow* row : fresh) {
    if (row->kind == autostart::Kind::Hijacks) ++hijacks;
  }

  // Tiles, each caption with the short form a narrow tile shows. The held count is the status
  // chip's, taken at the same moment (a count taken here first is given to the chip too); the
  // programs held this session are at least those held now, whatever the service's counter says.
  if (countHeldRows()) updateStatusChips();
  const auto heldNow = static_cast<std::uint64_t>(heldCount);
  // For example, 2 holds reported while 3 programs are held gives 3.
  const std::uint64_t heldSoFar = std::max(e.holds, heldNow);
  setTileTexts(1077, formatCount(heldNow),
               heldSoFar > 0 ? formatCount(heldSoFar) + L" this session" : std::wstring(L"none this session"),
               heldSoFar > 0 ? formatCount(heldSoFar) + L" so far" : std::wstring(L"none so far"));
  const std::wstring unsignedCaption = formatCount(e.unsignedFlagged) + L" unsigned";
  setTileTexts(1078, formatCount(e.checks), unsignedCaption, unsignedCaption);
  const std::wstring hijackCaption = formatCount(hijacks) + (hijacks == 1 ? L" hijack" : L" hijacks");
  setTileTexts(1079, formatCount(fresh.size()) + L" new", hijacks > 0 ? hijackCaption : L"since the first scan",
               hijacks > 0 ? hijackCaption : L"since first scan");
  const std::wstring archivedCaption = formatCount(fileStatus.archived) + L" archived";
  setTileTexts(1080, formatCount(fileStatus.unsignedPrograms),
               fileStatus.archived > 0 ? archivedCaption : L"unsigned programs written",
               fileStatus.archived > 0 ? archivedCaption : L"unsigned ones");

  // "Needs you".
  needsYou.clear();
  if (heldNow > 0) {
    // The end is capped by the list's own length: with two names the range covers two and does not
    // run past the end.
    const std::vector<std::wstring> firstNames(heldNames.begin(),
                                               heldNames.begin() + std::min<std::size_t>(3, heldNames.size()));
    addOverviewItem(52, red,
                    heldNow == 1 ? std::wstring(L"1 program waits for your decision")
                                 : formatCount(heldNow) + L" programs wait for your decision",
                    joinTexts(firstNames, L", "), L"Review", 1);
  }
  // With no rows at all there is nothing to compare with, and pruning would drop every kept key.
  // Otherwise a key whose entry is no longer new is forgotten, so the entry asks again should it
  // come back as new.
  if (!autorunRows.empty()) {
    std::set<std::wstring> current;
    for (const AutorunRow* row : fresh) current.insert(rowKey(*row));
    for (auto it = keptAutorunEntries.begin(); it != keptAutorunEntries.end();) {
      // erase returns the next position, which keeps the iterator valid after a removal.
      it = current.count(*it) ? std::next(it) : keptAutorunEntries.erase(it);
    }
  }
  // The tab that link 3 opens: first the newest new entry's kind, later replaced by that of the
  // first entry counted in the item. -1 tells openOverviewLink to leave the tab as it is.
  newEntryKind = fresh.empty() ? -1 : static_cast<int>(fresh.front()->kind);
  std::uint64_t otherNew = 0;
  int hijackItems = 0;
  std::vector<std::wstring> otherNames;
  for (const AutorunRow* row : fresh) {
    // An entry whose key was kept no longer asks, though it still counts in the tile.
    if (!isNewWithWarnings(*row) || keptAutorunEntries.count(rowKey(*row))) continue;
    if (row->kind == autostart::Kind::Hijacks) {
      // At most two hijacks get an item of their own. Further ones are passed over and not added
      // to the count of other entries.
      if (hijackItems < 2) {
        ++hijackItems;
        addOverviewItem(34, red, L"Hijack: " + row->name,
                        row->group.empty() ? std::wstring(L"Startup \u203A Hijacks") : row->group, L"Review", 4);
      }
      continue;
    }
    // The count is still 0 only for the first entry, which is the newest, as the list is sorted.
    if (otherNew == 0) newEntryKind = static_cast<int>(row->kind);
    ++otherNew;
    if (otherNames.size() < 3) otherNames.push_back(row->name);
  }
  if (otherNew > 0) {
    addOverviewItem(34, amber,
                    formatCount(otherNew) + (otherNew == 1 ? L" new startup entry" : L" new startup entries"),
                    joinTexts(otherNames, L", "), L"Review", 3);
  }
  std::uint64_t disabledCount = 0;
  bool flaggedDisabled = false;
  std::vector<std::wstring> disabledNames;
  for (const AutorunRow& row : autorunRows) {
    // Both marks are needed: an entry that is disabled without the switchedOffByUs flag is not
    // reported.
    if (row.deleted || (row.flags & 0x1u) == 0 || (row.flags & AutorunRowFlag::switchedOffByUs) == 0) continue;
    // The first such row names the tab for link 14. That link exists only when at least one row
    // was found, so it does not meet an unset kind from this pass.
    if (disabledCount == 0) disabledEntryKind = static_cast<int>(row.kind);
    ++disabledCount;
    if (row.flags & AutorunRowFlag::flaggedDisabled) flaggedDisabled = true;
    if (disabledNames.size() < 3) disabledNames.push_back(row.name);
  }
  if (disabledCount > 0) {
    // One entry with the flaggedDisabled flag turns the whole item red, and with that moves it up
    // in the sort below.
    addOverviewItem(68, flaggedDisabled ? red : amber,
                    disabledCount == 1 ? std::wstring(L"A startup entry disabled by Corvantis")
                                       : formatCount(disabledCount) + L" startup entries disabled by Corvantis",
                    joinTexts(disabledNames, L", "), L"Review", 14);
  }
  // A service that does not answer has no trace state to tell.
  if (e.running && !e.kernelTracing && !(connected && serviceUnreachable)) {
    const SnapshotOnlyText text = snapshotOnlyText(e, connected);
    addOverviewItem(65, amber, text.title, text.detail, text.action, text.link);
  }
  if (keySaved && v.keyRejected) {
    addOverviewItem(66, red, L"VirusTotal refused the key", L"Copy it again in Settings \u203A Connectors", L"Fix", 10);
  }
  // A refused key has its own item above, so this one is left for a key that still works.
  if (keySaved && !v.keyRejected && virusTotalQuotaOut(v)) {
    addOverviewItem(8, amber, L"VirusTotal quota used up", L"Lookups wait for the reset", L"Open", 9);
  }
  // Without a key it matters only when a rule that depends on the lookups is set.
  if (!keySaved && (s.unknown || s.detections > 0)) {
    addOverviewItem(66, amber, L"VirusTotal rules are off", L"They need a free API key", L"Add key", 10);
  }
  if (s.signedChildren) {
    const std::vector<std::wstring> names = unskippedSignedPrograms(s.signedSkip);
    if (!names.empty()) {
      // Four names at most, then the rest as a number: six names end with "+2 more".
      std::vector<std::wstring> shown(names.begin(), names.begin() + std::min<std::size_t>(4, names.size()));
      if (names.size() > 4) shown.push_back(L"+" + std::to_wstring(names.size() - 4) + L" more");
      addOverviewItem(63, amber, L"Signed programs can start unsigned ones unheld",
                      L"Not skipped: " + joinTexts(shown, L", "), L"Fix", 7);
    }
  }
  if (s.holdExcludedOn) {
    std::uint64_t w = 0, n = 0;
    const NeverHoldRow* firstWritable = nullptr;
    const NeverHoldRow* firstOpen = nullptr;
    for (const NeverHoldRow& row : neverHoldRows) {
      // A row that users can write to counts in w only, whatever its other marks. n takes the rest
      // that are not built in, answered or pending.
      if (row.usersCanWrite) {
        ++w;
        if (!firstWritable) firstWritable = &row;
      } else if (!row.builtIn && !row.answered && !row.pending) {
        ++n;
        if (!firstOpen) firstOpen = &row;
      }
    }
    if (n > 0) {
      // A writable folder is named before an unanswered one. The pointers are set here: w above 0
      // means firstWritable was found, n above 0 that firstOpen was. With w 1 and n 2 the title
      // counts 3 folders.
      const std::wstring detail =
          w > 0 ? firstWritable->folder + L" \u00B7 users can write"
                : firstOpen->folder + L" \u00B7 " + (firstOpen->noMatch ? L"no match" : L"not checked");
      addOverviewItem(15, amber,
                      w + n == 1 ? std::wstring(L"A never-hold folder needs a look")
                                 : formatCount(w + n) + L" never-hold folders need a look",
                      detail, L"Review", 8);
    } else if (w > 0) {
      // Only writable folders are left here, so the title can name the reason and the detail is
      // the bare folder.
      addOverviewItem(15, amber,
                      w == 1 ? std::wstring(L"A never-hold folder users can write to")
                             : formatCount(w) + L" never-hold folders users can write to",
                      firstWritable->folder, L"Review", 8);
    }
  }
  if (connected && !watchdogOn) {
    addOverviewItem(7, amber, L"Watchdog is off", L"Corvantis can be stopped or ended", L"Open", 11);
  }
  if (s.trainingMode) {
    addOverviewItem(28, amber, L"Training mode is on", L"Every new unsigned program is trusted", L"Open", 6);
  }
  // The colour decides whether the item shows, and the text returned beside it becomes the detail.
  if (s.telegramEnabled && telegram.second == red) {
    addOverviewItem(70, red, L"Telegram messages fail", telegram.first, L"Open", 12);
  }
  if (updatePhase == 2) {
    addOverviewItem(58, accent, L"Corvantis " + updateVersion + L" is ready",
                    L"Downloads, checks and installs in the background", L"Update", 13);
  }

  // Red first, then amber, then the rest, each rank in the order above.
  const auto rank = [&](COLORREF c) { return c == red ? 0 : (c == amber ? 1 : 2); };
  // The sort is stable, which is what keeps the order above within a colour. From here on an
  // item's position is also the number of its button.
  std::stable_sort(needsYou.begin(), needsYou.end(),
                   [&](const OverviewItem& a, const OverviewItem& b) { return rank(a.colour) < rank(b.colour); });
  overviewItemCount = static_cast<int>(needsYou.size());

  // Recent events.
  recentEvents = overviewProcessEvents;
  // The list is already newest first, and entries past the eighth could not survive the cut below.
  for (std::size_t i = 0; i < fresh.size() && i < 8; ++i) {
    const AutorunRow& row = *fresh[i];
    std::wstring detail = autostart::tabName(row.kind);
    if (!row.group.empty()) detail += L" \u00B7 " + row.group;
    recentEvents.push_back({34, row.kind == autostart::Kind::Hijacks ? red : amber, L"New startup entry: " + row.name,
                            detail, L"", 3, row.firstSeen});
  }
  for (const FileEvent& event : fileStatus.latest) {
    recentEvents.push_back({55, palette[pal::info],
                            fileNameOf(event.path) + L" written by " +
                                (event.process.empty() ? std::wstring(L"a program") : event.process),
                            event.archivedCopy.empty() ? L"Unsigned program" : L"Unsigned program \u00B7 archived",
                            L"", 5, event.time});
  }
  // Compares times from three sources (caught, firstSeen and the file event's time), so all three
  // must be in the same unit.
  std::stable_sort(recentEvents.begin(), recentEvents.end(),
                   [](const OverviewItem& a, const OverviewItem& b) { return a.time > b.time; });
  // Shrinks only: without the test, a shorter list would be padded with blank events.
  if (recentEvents.size() > 8) recentEvents.resize(8);
  // For events the action field holds the time text and not a button label.
  for (OverviewItem& event : recentEvents) event.action = eventTimeText(event.time, now);

  // The rows are as high as their items' texts.
  if (laidOut()) layoutOverview();

  // Button labels.
  for (int i = 0; i < 6; ++i) {
    // The buttons have consecutive ids, so the third item labels 1083. Buttons past the last item
    // keep their old text.
    if (i < static_cast<int>(needsYou.size())) setControlText(1081 + i, needsYou[i].action);
  }
  updateMoreButton();

  // Change key.
  std::wstring key = overviewSummary;
  // The tiles are not part of the key because setTileTexts redraws a tile itself when its text
  // changes. The events' time texts are, so an event that gains its date after midnight changes
  // the key.
  for (const OverviewChip& chip : overviewChips) key += chip.label + L"|" + chip.value + std::to_wstring(chip.colour);
  for (const OverviewItem& item : needsYou) key += item.title + item.detail;
  for (const OverviewItem& event : recentEvents) key += event.title + event.action;
  return key;
}

// The position refers to the sorted list. 0 matches no case in openOverviewLink, so a position
// that no longer exists opens nothing.
int View::Impl::overviewItemLink(int item) {
  if (item < 0 || item >= static_cast<int>(needsYou.size())) return 0;
  return needsYou[item].code;
}

}  // namespace corvantis
