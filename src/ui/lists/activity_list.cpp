// The Activity process list: which rows it shows and in which order (time range, filter buttons
// with their counts, search, the Unique view), its two toolbar menus, and the row colours.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/text.h"
#include "engine/row_grouping.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The same pair serves ages and row limits: in kCleanCounts the field called minutes holds a
// number of rows.
struct RangeEntry {
  const wchar_t* label;
  int minutes;
};
// An entry's index is what activityTimeRange stores and what the menu ids are built from, so
// reordering the table changes the meaning of a selection already held. The 0 of the last entry
// means no cut-off.
constexpr RangeEntry kTimeRanges[9] = {{L"10 minutes", 10}, {L"30 minutes", 30}, {L"1 hour", 60},
                                       {L"3 hours", 180},   {L"12 hours", 720},  {L"1 day", 1440},
                                       {L"3 days", 4320},   {L"1 week", 10080},  {L"All time", 0}};
// Values rise from Off at 0, as firstNotBelow needs; the same holds for kCleanCounts.
constexpr RangeEntry kCleanAges[9] = {{L"Off", 0},      {L"10 minutes", 10}, {L"30 minutes", 30},
                                      {L"1 hour", 60},  {L"3 hours", 180},   {L"12 hours", 720},
                                      {L"1 day", 1440}, {L"3 days", 4320},   {L"1 week", 10080}};
constexpr RangeEntry kCleanCounts[10] = {{L"Off", 0},           {L"100 rows", 100},     {L"250 rows", 250},
                                         {L"500 rows", 500},    {L"1,000 rows", 1000},  {L"2,500 rows", 2500},
                                         {L"5,000 rows", 5000}, {L"10,000 rows", 10000}, {L"25,000 rows", 25000},
                                         {L"50,000 rows", 50000}};

// Finds the menu entry to tick for a stored number, rounding up to the next entry. With
// kCleanAges, 0 gives index 0 (Off), 45 gives index 3 (1 hour), and a value above 10080 falls back
// to the last entry. The table must be in ascending order.
template <std::size_t N>
int firstNotBelow(const RangeEntry (&table)[N], int value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].minutes >= value) return static_cast<int>(i);
  }
  return static_cast<int>(N) - 1;
}

// The point is in screen coordinates, where a popup opens directly under the button. The rectangle
// starts zeroed, so a failed call gives 0,0 and not stray values.
POINT bottomLeftOf(HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  return POINT{r.left, r.bottom};
}

}  // namespace

ActivityFilter View::Impl::activityFilter() {
  ActivityFilter filter;
  // The selection's index is the button's meaning throughout: 0 All, 1 Held, 2 Running, 3 Flagged,
  // 4 Trusted, 5 Unique, in the order of kWords below.
  filter.button = comboSelection(301);
  filter.search = activitySearch;
  const int minutes = kTimeRanges[std::clamp(activityTimeRange, 0, 8)].minutes;
  // File times count 100-nanosecond steps, 600,000,000 to the minute, so 10 minutes reach back
  // 6,000,000,000 steps. A cut-off of 0 lets rows of every age through.
  filter.cutOff = minutes ? nowFileTime() - static_cast<std::uint64_t>(minutes) * 600000000ull : 0;
  // The lambda holds this, so the filter must not outlive the view. It answers from the rules as
  // they are when it is called.
  filter.trustedHash = [this](const std::wstring& sha256) {
    const auto kind = rules->find(sha256);
    return kind && *kind == ListKind::Trust;
  };
  return filter;
}

// Brings the rows up to date with the changes and the filter, then refreshes the button texts, the
// total and the copy counts from the result.
void View::Impl::buildProcessRows(RowChanges changes) {
  const ActivityFilter filter = activityFilter();
  // The rows are filtered and counted again only when what decides it changed; the time range's
  // moving edge ages rows out as the changes come in.
  const int minutes = kTimeRanges[std::clamp(activityTimeRange, 0, 8)].minutes;
  // The key holds the range's minutes and not the cut-off, which moves with the clock and would
  // force a refilter on each call. The rules' revision is in it because a changed rule can turn a
  // row trusted or flagged. The search goes last, so a bar typed into it can't be mistaken for a
  // separator.
  const std::wstring filterKey = std::to_wstring(filter.button) + L"|" + std::to_wstring(minutes) + L"|" +
                                 std::to_wstring(rules->revision.load()) + L"|" + filter.search;
  // Read before the changes are moved away. A whole answer is already filtered afresh inside
  // apply, so refiltering it below would do the work twice.
  const bool whole = changes.whole;
  processRowsShown.apply(std::move(changes), filter);
  if (filterKey != processFilterKey) {
    processFilterKey = filterKey;
    if (!whole) processRowsShown.refilter(filter);
  }
  const ActivityListRows::Counts& counts = processRowsShown.counts();
  static const wchar_t* kWords[6] = {L"All", L"Held", L"Running", L"Flagged", L"Trusted", L"Unique"};
  for (int i = 0; i < 6; ++i) {
    // The Unique number comes from running tallies, so it is right even while another button is
    // chosen and no programs are grouped.
    const std::uint64_t n = i < 5 ? counts[i] : processRowsShown.uniquePrograms();
    // Only a button whose count moved is drawn again.
    setControlText(302 + i, std::wstring(kWords[i]) + L"  " + std::to_wstring(n));
  }
  syncDropdownLabel(1038);
  setControlCount(965, counts[0]);
  processCopyCounts = processRowsShown.copyCounts();
}

void View::Impl::fitProcessNameColumn() {
  HWND list = controlWindow(310);
  if (!list) return;
  const bool unique = comboSelection(301) == 5;
  auto font = reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0));
  // Measured again only when a text joined or left (with Unique, whenever the rows changed).
  const std::int64_t version =
      unique ? -rowsGeneration[310] - 1 : static_cast<std::int64_t>(processRowsShown.nameTextsVersion());
  if (font == processNameFitFont && processNameFit == version) return;
  // Cached widths hold for one font only, and the size limit keeps the cache from growing with
  // each new text.
  if (font != textWidthFont || textWidths.size() > 20000) textWidths.clear();
  textWidthFont = font;
  processNameFitFont = font;
  processNameFit = version;
  HDC dc = GetDC(list);
  int widest = 0;
  {
    // The inner block ends the selection's lifetime before the device context is released.
    SelectedObject selected(dc, font);
    // The header's own text is the minimum width, also for an empty list.
    widest = textWidth(list, dc, L"Process");
    if (unique) {
      for (const ProcessRow& row : processRowsShown) widest = std::max(widest, textWidth(list, dc, processNameText(row)));
    } else {
      for (const auto& [text, rows] : processRowsShown.nameTexts()) widest = std::max(widest, textWidth(list, dc, text));
    }
  }
  ReleaseDC(list, dc);
  setNameColumnWidth(list, widest);
}

COLORREF View::Impl::levelColor(ProcessStatus status) const {
  switch (status) {
    case ProcessStatus::Suspended:
      return palette[pal::danger];
    case ProcessStatus::Flagged:
      return palette[pal::warning];
    case ProcessStatus::Trusted:
    case ProcessStatus::Allowed:
      return palette[pal::success];
    case ProcessStatus::Analyzing:
      return palette[pal::info];
    default:
      return palette[pal::mutedText];
  }
}

// Gives a time of today as the first eight characters of its time of day, and another day as day,
// month, hour and minute, such as "5 Mar 14:07".
std::wstring View::Impl::formatDateTime(std::uint64_t fileTime) const {
  FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  FILETIME local{};
  SYSTEMTIME when{}, today{};
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &when);
  GetLocalTime(&today);
  // Both sides are local dates, so the switch from time to date comes at the user's midnight and
  // not at UTC midnight.
  if (when.wYear == today.wYear && when.wMonth == today.wMonth && when.wDay == today.wDay) {
    return timeOfDayText(utc).substr(0, 8);
  }
  static const wchar_t* kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                       L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  wchar_t text[48] = {};
  // The month is raised to at least 1 because a failed conversion leaves it 0, and 0 - 1 would
  // index before the table.
  formatShort(text, L"%u %ls %02u:%02u", when.wDay, kMonths[(std::max<WORD>(when.wMonth, 1) - 1) % 12], when.wHour,
              when.wMinute);
  return text;
}

void View::Impl::timeRangeMenu() {
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  for (int i = 0; i < 9; ++i) {
    // Ids are the index plus 1, which keeps 0 free for a menu closed without a choice.
    AppendMenuW(menu, MF_STRING | (i == activityTimeRange ? MF_CHECKED : 0), i + 1, kTimeRanges[i].label);
  }
  const UINT chosen = showMenu(menu, bottomLeftOf(controlWindow(308)));
  if (chosen < 1 || chosen > 9) return;
  activityTimeRange = static_cast<int>(chosen) - 1;
  // The new text is stored in the control as well as its window, since the control may have no
  // window at this moment.
  if (Control* button = findControl(308)) {
    button->text = std::wstring(kTimeRanges[activityTimeRange].label) + L"  \u25BE";
    if (button->window) SetWindowTextW(button->window, button->text.c_str());
    invalidateControl(308);
  }
  refreshPage(true);
}

// Offers both limits in one menu. One choice changes one limit, and the other keeps the entry
// ticked when the menu opened.
void View::Impl::processRetentionMenu() {
  Settings& settings = config->settings;
  int age = firstNotBelow(kCleanAges, settings.activityAutoCleanMinutes);
  int count = firstNotBelow(kCleanCounts, settings.activityAutoCleanRows);
  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"Remove rows older than");
  for (int i = 0; i < 9; ++i) AppendMenuW(menu, MF_STRING | (i == age ? MF_CHECKED : 0), i + 1, kCleanAges[i].label);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"Keep at most");
  for (int i = 0; i < 10; ++i) {
    // Row limits take ids 100 to 109 and ages 1 to 9, so the id alone tells which group was
    // chosen: 103 is kCleanCounts[3], 500 rows.
    AppendMenuW(menu, MF_STRING | (i == count ? MF_CHECKED : 0), 100 + i, kCleanCounts[i].label);
  }
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"Whichever comes first; held processes stay");
  const UINT chosen = showMenu(menu, bottomLeftOf(controlWindow(969)));
  if (chosen == 0) return;
  if (chosen < 100) {
    if (chosen > 9) return;
    age = static_cast<int>(chosen) - 1;
  } else {
    if (chosen > 109) return;
    count = static_cast<int>(chosen) - 100;
  }
  // Both limits are written back from their tables, so a stored value between two entries becomes
  // the rounded-up one even when the other limit was chosen: 45 minutes is saved as 60.
  settings.activityAutoCleanMinutes = kCleanAges[age].minutes;
  settings.activityAutoCleanRows = kCleanCounts[count].minutes;
  if (!saveSettings(true)) return;
  Log::instance().write(Level::Info, std::wstring(L"Processes auto-clean: ") + kCleanAges[age].label + L" \u00B7 " +
                                         kCleanCounts[count].label);
  syncToolbar();
}

}  // namespace corvantis
