// Page refresh: rebuilds the rows of the list pages from their sources when their source moved,
// hands the owner-data lists their item counts and carries the selection and focus over by row
// identity. The scroll position is never moved.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/text.h"
#include "files/file_monitor.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Index 0-3 of a list page's view settings; -1 for other pages.
int viewOfPage(int p) { return p >= page::activity && p <= page::files ? p - 1 : -1; }

// The ids match those that cellText and selectedRows take; 0 stands for a page without one of
// these four lists.
int listOfPage(int p) {
  switch (p) {
    case page::activity: return 310;
    case page::rules: return 509;
    case page::autoruns: return 404;
    case page::files: return 962;
    default: return 0;
  }
}

// The engine's process rows changed since `since`, lent where the engine runs in this process (its
// rows are not copied); an engine behind the pipe copies them as it decodes them.
RowChanges processRowsSince(EngineApi& engine, std::uint64_t since) {
  RowShare lent;
  lent.lend = true;
  return engine.processRowChangesFor(since, lent);
}

}  // namespace

// Each source has its own last-seen number, so an idle call rebuilds little. Process rows come
// first because the rule rows look up caught processes in them, and the trees come after all the
// row vectors they are built over.
void View::Impl::refreshPage(bool force) {
  const std::uint64_t now = tickClock ? tickClock() : GetTickCount64();
  const std::uint64_t revision = engine->revision();
  // Process rows.
  constexpr int kRangeMinutes[9] = {10, 30, 60, 180, 720, 1440, 4320, 10080, 0};
  // The clamp keeps a bad saved index inside the table. Index 2 means 60 minutes; the last entry,
  // 0, means no time limit.
  const int minutes = kRangeMinutes[std::clamp(activityTimeRange, 0, 8)];
  // With a time limit, rows grow too old without any engine change, so the list is also rebuilt
  // once 60,000 ms have passed.
  const bool processDue =
      force || revision != lastEngineRevision || (minutes != 0 && now - lastTimedRefresh >= 60000);
  if (processDue) {
    lastEngineRevision = revision;
    lastTimedRefresh = now;
    refreshProcessRows(force);
    refreshAutoruns(page == page::autoruns || force, force);
  }
  // Rule rows.
  const std::uint64_t storeRevision = rules->revision.load();
  // While its page is open, the rules list is also rebuilt on an engine change or after a second,
  // since its pids and parents come from running processes. On other pages only a store change or
  // force rebuilds it.
  const bool rulesDue = storeRevision != lastRulesRevision || force ||
                        (page == page::rules && (revision != rulesEngineRevision || now - lastRulesRefresh >= 1000));
  if (rulesDue) {
    rulesEngineRevision = revision;
    lastRulesRefresh = now;
    ++rowsGeneration[509];
    // Keys are gathered before buildRuleRows, which empties ruleRows; row numbers alone would
    // point at different rules afterwards.
    std::set<std::wstring> keys;
    for (int row : selectedRows(509)) {
      if (static_cast<std::size_t>(row) < ruleRows.size()) keys.insert(ruleRowKey(ruleRows[row]));
    }
    const int focusIndex = focusedRow(509);
    const std::wstring focusKey = focusIndex >= 0 && static_cast<std::size_t>(focusIndex) < ruleRows.size()
                                      ? ruleRowKey(ruleRows[focusIndex])
                                      : std::wstring();
    // These are the rows selected in the control before the new count is set; applySelection
    // compares them with the wanted ones.
    const std::vector<int> current = selectedRows(509);
    buildRuleRows();
    setListCount(509, ruleRows.size());
    std::vector<int> wanted;
    int focus = -1;
    if (!keys.empty() || !focusKey.empty()) {
      for (std::size_t i = 0; i < ruleRows.size(); ++i) {
        const std::wstring key = ruleRowKey(ruleRows[i]);
        if (keys.count(key)) wanted.push_back(static_cast<int>(i));
        // An empty focus key matches no row, because ruleRowKey puts a "|" into each key.
        if (key == focusKey) focus = static_cast<int>(i);
      }
    }
    applySelection(509, current, wanted, focus);
    // A rebuild caused only by time or the engine does not repaint the other two lists. The
    // revision stored is the one read before the rebuild, so a store change made during it is
    // picked up by the next call.
    if (storeRevision != lastRulesRevision || force) {
      lastRulesRevision = storeRevision;
      InvalidateRect(controlWindow(310), nullptr, FALSE);
      InvalidateRect(controlWindow(404), nullptr, FALSE);
    }
  }
  // File events.
  const std::uint64_t sequence = files->sequence();
  if (force || sequence != lastFilesSequence) {
    // Stored before the events are read: one arriving in between moves the sequence again and
    // brings another rebuild, rather than being missed.
    lastFilesSequence = sequence;
    const int filter = comboSelection(951);
    const int fileMinutes = kRangeMinutes[std::clamp(filesTimeRange, 0, 8)];
    // File times count 100 ns units, 600,000,000 to the minute, so a 60-minute range reaches back
    // 36,000,000,000 units. A cut-off of 0 switches the time test off.
    const std::uint64_t cutOff =
        fileMinutes ? nowFileTime() - static_cast<std::uint64_t>(fileMinutes) * 600000000ull : 0;
    std::map<std::wstring, std::uint64_t> perExtension;
    // Chosen extensions start at zero so that they stay in the list, and can be deselected, even
    // when no event in the range has them.
    for (const std::wstring& extension : selectedExtensions) perExtension[extension] = 0;
    // A stale list still holds the row numbers of its last fill, while fileEventsShown has been
    // rebuilt since. Reading the selection then would match old positions to new events, so the
    // ids saved earlier are kept.
    if (!fileListStale) {
      savedFileSelection.clear();
      for (int row : selectedRows(962)) {
        if (static_cast<std::size_t>(row) < fileEventsShown.size()) savedFileSelection.push_back(fileEventsShown[row].id);
      }
      // Sorted for the binary search that finds these ids again below.
      std::sort(savedFileSelection.begin(), savedFileSelection.end());
      const int focus = focusedRow(962);
      savedFileFocus =
          focus >= 0 && static_cast<std::size_t>(focus) < fileEventsShown.size() ? fileEventsShown[focus].id : 0;
    }
    fileEventsShown.clear();
    std::uint64_t counters[6] = {};  // total, four kinds, unsigned
    for (FileEvent& event : files->events()) {
      if (cutOff && event.time < cutOff) continue;
      const std::wstring extension = FileMonitor::extensionOf(toLower(event.path));
      // Counted ahead of the extension filter, so the other extensions keep their numbers while
      // one is selected.
      ++perExtension[extension];
      if (!selectedExtensions.empty() && !selectedExtensions.count(extension)) continue;
      ++counters[0];
      const int kind = static_cast<int>(event.kind);
      // The type counters follow the time and extension filters but ignore the type filter and the
      // search, so picking "Deleted" does not bring the other buttons to zero.
      if (kind >= 0 && kind <= 3) ++counters[1 + kind];
      // Only finished checks count, and a status of Error counts as unsigned here, being neither
      // Pending nor Signed.
      const bool unsignedProgram = event.program && event.checked &&
                                   event.signature.status != SignatureStatus::Pending &&
                                   event.signature.status != SignatureStatus::Signed;
      if (unsignedProgram) ++counters[5];
      // The filter is one above the kind: 3 takes kind 2, 5 takes unsigned programs, and 0, a
      // negative or a larger value takes everything.
      const bool taken = filter <= 0 || filter > 5 ? true : filter == 5 ? unsignedProgram : kind == filter - 1;
      if (!taken) continue;
      // The event text is lower-cased but filesSearch is not, so it has to be stored in lower case
      // to match.
      if (!filesSearch.empty() &&
          toLower(event.path + L" " + event.oldPath + L" " + event.process).find(filesSearch) == std::wstring::npos) {
        continue;
      }
      // The event is moved from here, so nothing later in the loop body may read it.
      fileEventsShown.push_back(std::move(event));
    }
    setControlCount(966, page == page::files ? counters[0] : files->status().eventCount);
    extensionCounts.assign(perExtension.begin(), perExtension.end());
    // Named extensions come before the empty one, then larger counts first. The stable sort leaves
    // equal counts in the map's alphabetical order.
    std::stable_sort(extensionCounts.begin(), extensionCounts.end(), [](const auto& a, const auto& b) {
      if (a.first.empty() != b.first.empty()) return !a.first.empty();
      return a.second > b.second;
    });
    std::reverse(fileEventsShown.begin(), fileEventsShown.end());
    static const wchar_t* kTypeWords[6] = {L"All", L"Created", L"Written", L"Renamed", L"Deleted", L"Unsigned"};
    for (int i = 0; i < 6; ++i) {
      const std::wstring caption = std::wstring(kTypeWords[i]) + L"  " + formatCount(counters[i]);
      HWND button = controlWindow(952 + i);
      if (button && windowText(button) != caption) SetWindowTextW(button, caption.c_str());
      if (Control* control = findControl(952 + i)) control->text = caption;
    }
    invalidateGroup(951);
    syncDropdownLabel(1039);
    ++rowsGeneration[962];
    // Off the page only the rows and counts are renewed; the control keeps its old fill, and the
    // stale flag protects the saved ids until the next refill.
    const bool refill = page == page::files || force;
    fileListStale = !refill;
    if (refill) {
      const std::vector<int> current = selectedRows(962);
      if (HWND list = controlWindow(962)) {
        ListView_SetItemCountEx(list, static_cast<int>(fileEventsShown.size()), LVSICF_NOSCROLL);
        fitNumberColumn(962, fileEventsShown.size());
        InvalidateRect(list, nullptr, FALSE);
      }
      std::vector<int> wanted;
      int focus = -1;
      if (!savedFileSelection.empty() || savedFileFocus != 0) {
        for (std::size_t i = 0; i < fileEventsShown.size(); ++i) {
          const std::uint64_t id = fileEventsShown[i].id;
          if (std::binary_search(savedFileSelection.begin(), savedFileSelection.end(), id)) {
            wanted.push_back(static_cast<int>(i));
          }
          if (id == savedFileFocus) focus = static_cast<int>(i);
        }
      }
      applySelection(962, current, wanted, focus);
    }
  }
  if (page == page::files) refreshFilesNote();
  // The Autoruns note.
  if (page == page::autoruns) {
    const int kind = autorunKind();
    std::wstring note;
    // A negative kind becomes a huge index in the cast and fails the size test, leaving the note
    // empty.
    if (static_cast<std::size_t>(kind) < engineStatus.scanProblems.size() && !engineStatus.scanProblems[kind].empty()) {
      std::wstring text = engineStatus.scanProblems[kind];
      std::replace_if(text.begin(), text.end(), [](wchar_t c) { return c == L'\r' || c == L'\n' || c == L'\t'; }, L' ');
      note = L"Not everything here could be read, so an entry may be missing: " + text;
    }
    if (note != autorunsNote) {
      // The layout changes only when the note appears or vanishes; a new wording needs just a
      // repaint.
      const bool roomChanged = note.empty() != autorunsNote.empty();
      autorunsNote = note;
      if (roomChanged && !cards.empty()) layout();
      InvalidateRect(window, &autorunsNoteRect, FALSE);
    }
  }
  // Trees.
  const int view = viewOfPage(page);
  if (view >= 0 && config->settings.viewTree[view]) {
    const int listId = listOfPage(page);
    const std::size_t rowCount = listId == 310   ? processRowsShown.size()
                                 : listId == 509 ? ruleRows.size()
                                 : listId == 404 ? autorunRowsShown.size()
                                                 : fileEventsShown.size();
    rebuildTree(listId, rowCount, false);
  }
  // Log lines.
  const std::uint64_t changes = Log::instance().changes.load();
  if (force || changes != lastLogChanges) {
    lastLogChanges = changes;
    std::uint64_t first = 0, next = 0;
    // The lines are read from number 0 on at each change and then turned round, so the last line
    // read becomes row 0.
    logRowsShown = Log::instance().linesSince(0, first, next);
    std::reverse(logRowsShown.begin(), logRowsShown.end());
    if (page == page::logs || force) {
      if (HWND list = controlWindow(603)) {
        ListView_SetItemCountEx(list, static_cast<int>(logRowsShown.size()), LVSICF_NOSCROLL);
        InvalidateRect(list, nullptr, FALSE);
      }
    }
  }
}

// A caller that has already fetched the changes passes them in, and they are moved from; with null
// they are fetched here.
void View::Impl::refreshProcessRows(bool force, RowChanges* taken) {
  // The selection is kept by row identity; a list not refilled since keeps what was saved then.
  std::vector<int> current;
  if (!processListStale) {
    current = selectedRows(310);
    savedProcessSelection.clear();
    for (int row : current) {
      if (static_cast<std::size_t>(row) < processRowsShown.size()) savedProcessSelection.push_back(processRowsShown[row].id);
    }
    const int focus = focusedRow(310);
    savedProcessFocus =
        focus >= 0 && static_cast<std::size_t>(focus) < processRowsShown.size() ? processRowsShown[focus].id : 0;
  }
  buildProcessRows(taken ? std::move(*taken) : processRowsSince(*engine, processRowsShown.changeNumber()));
  ++rowsGeneration[310];
  const bool refill = page == page::activity || force;
  // Returning early leaves the control with its old rows, so the saved ids remain the record of
  // the selection until a later call refills the list.
  if (!refill) {
    processListStale = true;
    return;
  }
  // Skipped above for a stale list, but applySelection still needs what the control has selected
  // now in order to clear it.
  if (processListStale) current = selectedRows(310);
  processListStale = false;
  setListCount(310, processRowsShown.size());
  std::vector<int> wanted;
  for (std::uint64_t id : savedProcessSelection) {
    // A negative position means that the row is no longer shown, and it drops out of the
    // selection.
    if (const int at = processRowsShown.positionOf(id); at >= 0) wanted.push_back(at);
  }
  // Positions follow the order of the saved ids, not of the rows. They are put in ascending order
  // without doubles, as selectedRows returns them, so that applySelection can see when nothing
  // changed.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const int focus = savedProcessFocus != 0 ? processRowsShown.positionOf(savedProcessFocus) : -1;
  applySelection(310, current, wanted, focus);
}

// Returns the member itself, not a copy, so a later refresh changes what the caller's reference
// shows.
const ActivityListRows& View::Impl::currentProcessRows() {
  // Asking costs little when nothing changed; the list is refilled only when something did.
  RowChanges changes = processRowsSince(*engine, processRowsShown.changeNumber());
  if (changes.whole || !changes.rows.empty() || !changes.shared.empty() || !changes.removed.empty()) {
    refreshProcessRows(false, &changes);
  }
  return processRowsShown;
}

std::vector<int> View::Impl::selectedRows(int listId) {
  std::vector<int> rows;
  HWND list = controlWindow(listId);
  if (!list) return rows;
  // The search for the next selected row runs to the end of the list when there is none: stop at
  // the last one instead (tens of thousands of rows after it on a long list).
  const int count = ListView_GetSelectedCount(list);
  // Starting at -1 makes the search include row 0. The rows come out in ascending order, which the
  // comparison in applySelection relies on.
  for (int i = -1; static_cast<int>(rows.size()) < count;) {
    i = ListView_GetNextItem(list, i, LVNI_SELECTED);
    if (i < 0) break;
    rows.push_back(i);
  }
  return rows;
}

// Only the process and autoruns lists yield ids; for other lists the result is empty. Rows out of
// range are skipped, so there can be fewer ids than selected rows.
std::vector<std::uint64_t> View::Impl::selectedRowIds(int listId) {
  std::vector<std::uint64_t> ids;
  for (int row : selectedRows(listId)) {
    const auto index = static_cast<std::size_t>(row);
    if (listId == 310 && index < processRowsShown.size()) ids.push_back(processRowsShown[index].id);
    if (listId == 404 && index < autorunRowsShown.size()) ids.push_back(autorunRowsShown[index].id);
  }
  return ids;
}

int View::Impl::focusedRow(int listId) {
  HWND list = controlWindow(listId);
  return list ? ListView_GetNextItem(list, -1, LVNI_FOCUSED) : -1;
}

void View::Impl::setListCount(int listId, std::size_t count) {
  HWND list = controlWindow(listId);
  if (!list) return;
  // The list takes tens of milliseconds to take a count of tens of thousands of rows, even the
  // count it has: it is told only a new one.
  if (ListView_GetItemCount(list) != static_cast<int>(count)) {
    ListView_SetItemCountEx(list, static_cast<int>(count), LVSICF_NOSCROLL);
  }
  if (listId != 603) {
    fitNumberColumn(listId, count);
    if (listId == 310) {
      fitProcessNameColumn();
    } else if (listId != 962) {
      fitIconColumn(listId, count);
    }
  }
  // Repainted even when the count is unchanged: the control holds no texts of its own, so new row
  // contents show only when it asks for them again.
  InvalidateRect(list, nullptr, FALSE);
}

void View::Impl::applySelection(int listId, const std::vector<int>& current, const std::vector<int>& wanted,
                                int focus) {
  HWND list = controlWindow(listId);
  if (!list) return;
  const int focused = focusedRow(listId);
  // Nothing to change also means no toolbar update.
  if (current == wanted && focus == focused) return;
  // The list sends its change notifications from inside these calls, so the flag stays up for the
  // whole batch and the toolbar is synced once at the end.
  selectionSyncing = true;
  // Row by row: clearing every row at once makes the list visit each of them (50,000 on a long list).
  std::vector<int> was = current, want = wanted;
  std::sort(was.begin(), was.end());
  std::sort(want.begin(), want.end());
  // Only the differences are touched: going from {2, 5} to {5, 7} clears 2, sets 7 and leaves 5
  // alone.
  for (int row : was) {
    if (!std::binary_search(want.begin(), want.end(), row)) ListView_SetItemState(list, row, 0, LVIS_SELECTED);
  }
  for (int row : want) {
    if (!std::binary_search(was.begin(), was.end(), row)) ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
  }
  if (focus >= 0 && focus != focused) {
    // Wine's list scrolls a row given the focus into view: the view stays where it was.
    const int top = ListView_GetTopIndex(list);
    const int left = GetScrollPos(list, SB_HORZ);
    ListView_SetItemState(list, focus, LVIS_FOCUSED, LVIS_FOCUSED);
    const int nowTop = ListView_GetTopIndex(list);
    RECT row{};
    if (nowTop != top && ListView_GetItemRect(list, nowTop, &row, LVIR_BOUNDS)) {
      // The scroll distance is in pixels: with 40 as the old top row, 35 as the new one and rows
      // 20 high, it scrolls 100 down.
      ListView_Scroll(list, 0, (top - nowTop) * (row.bottom - row.top));
    }
    if (const int nowLeft = GetScrollPos(list, SB_HORZ); nowLeft != left) ListView_Scroll(list, left - nowLeft, 0);
  } else if (focus < 0 && focused >= 0) {
    ListView_SetItemState(list, focused, 0, LVIS_FOCUSED);
  }
  selectionSyncing = false;
  syncToolbar();
}

void View::Impl::setControlCount(int id, std::uint64_t count) {
  Control* control = findControl(id);
  if (!control) return;
  const std::wstring badge = formatCount(count);
  // Compared as formatted text, so a count that formats the same causes no repaint.
  if (control->detail == badge) return;
  control->detail = badge;
  invalidateControl(id);
}

}  // namespace corvantis
