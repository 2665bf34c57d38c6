// Page refresh: rebuilds the rows of the current page's lists from their sources and hands the
// owner-data lists their item counts.
//
// Provisional form for the frame: rows are copied unfiltered, newest last (files and log lines
// newest first), without the searches, filters, time ranges and selection keeping of the views
// (issue 15 replaces this unit).
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

void setCount(HWND list, std::size_t count) {
  if (list) ListView_SetItemCountEx(list, static_cast<int>(count), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
}

}  // namespace

void View::Impl::refreshPage(bool force) {
  const std::uint64_t revision = engine->revision();
  const bool engineMoved = revision != lastEngineRevision;
  if (engineMoved || force) {
    lastEngineRevision = revision;
    autorunRows = engine->autorunRows();
  }
  switch (page) {
    case page::activity:
      if (engineMoved || force) {
        processRowsShown = engine->processRows();
        ++rowsGeneration[310];
        setCount(controlWindow(310), processRowsShown.size());
        InvalidateRect(controlWindow(310), nullptr, FALSE);
      }
      break;
    case page::autoruns:
      if (engineMoved || force) {
        autorunRowsShown.clear();
        for (const AutorunRow& row : autorunRows) {
          if (autorun_row::isShown(row) && static_cast<int>(row.kind) == autorunKind()) autorunRowsShown.push_back(row);
        }
        ++rowsGeneration[404];
        setCount(controlWindow(404), autorunRowsShown.size());
        InvalidateRect(controlWindow(404), nullptr, FALSE);
      }
      break;
    case page::rules:
      if (force || rulesEngineRevision != rules->revision.load()) {
        rulesEngineRevision = rules->revision.load();
        ruleRows.clear();
        for (ListKind kind : {ListKind::Trust, ListKind::Suspend, ListKind::Ignore, ListKind::IgnoreChildren,
                              ListKind::IgnoreTree}) {
          for (Rule& rule : rules->listOfKind(kind)) ruleRows.push_back(std::move(rule));
        }
        ++rowsGeneration[509];
        setCount(controlWindow(509), ruleRows.size());
        InvalidateRect(controlWindow(509), nullptr, FALSE);
      }
      break;
    case page::files: {
      const std::uint64_t sequence = files->sequence();
      if (force || sequence != lastFilesSequence) {
        lastFilesSequence = sequence;
        fileEventsShown = files->events();
        std::reverse(fileEventsShown.begin(), fileEventsShown.end());
        ++rowsGeneration[962];
        setCount(controlWindow(962), fileEventsShown.size());
        InvalidateRect(controlWindow(962), nullptr, FALSE);
      }
      break;
    }
    case page::logs: {
      const std::uint64_t changes = Log::instance().changes.load();
      if (force || changes != lastLogChanges) {
        lastLogChanges = changes;
        std::uint64_t first = 0, next = 0;
        logRowsShown = Log::instance().linesSince(0, first, next);
        std::reverse(logRowsShown.begin(), logRowsShown.end());
        setCount(controlWindow(603), logRowsShown.size());
        InvalidateRect(controlWindow(603), nullptr, FALSE);
      }
      break;
    }
    default:
      break;
  }
}

std::vector<int> View::Impl::selectedRows(int listId) {
  std::vector<int> rows;
  HWND list = controlWindow(listId);
  if (!list) return rows;
  for (int i = ListView_GetNextItem(list, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(list, i, LVNI_SELECTED)) {
    rows.push_back(i);
  }
  return rows;
}

void View::Impl::setControlCount(int id, std::uint64_t count) {
  Control* control = findControl(id);
  if (!control) return;
  const std::wstring badge = formatCount(count);
  if (control->detail == badge) return;
  control->detail = badge;
  invalidateControl(id);
}

}  // namespace corvantis
