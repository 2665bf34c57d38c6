// The Autoruns page's rows: the row predicates the frame reads, the selected kind and filter, the
// tab counts and a row's risk text.
#include <windows.h>

#include <algorithm>

#include "ui/view_impl.h"

namespace corvantis {

namespace autorun_row {

bool hasLocalFile(const AutorunRow& row) {
  return (row.flags & 0x400) == 0 && isLocalDrivePath(row.programFile());
}

// Signed and plain (no code in the command). The launcher test and the hijack catalogue test of
// the autostart monitor are left to its issue, which owns the predicate.
bool isQuiet(const AutorunRow& row) { return (row.flags & AutorunRowFlag::signedWithCode) == AutorunRowFlag::signedFile; }

bool isDeletedOrBackup(const AutorunRow& row) { return row.deleted || (row.flags & AutorunRowFlag::backup) != 0; }

// Whether the row is listed; issue 15 (the Autoruns rows) fills in the quiet Windows defaults
// that are left out. Every row is listed here.
bool isShown(const AutorunRow&) { return true; }

// Whether the row can raise an alert; issue 15 fills it in.
bool canAlert(const AutorunRow&) { return false; }

// What "Open location" opens; issue 15 fills it in (registry, Task Scheduler, Services, Explorer).
std::int32_t openKind(const AutorunRow& row) { return hasLocalFile(row) ? 4 : 0; }

}  // namespace autorun_row

int View::Impl::autorunKind() { return std::clamp(config->settings.autorunsTab, 0, 4); }

int View::Impl::autorunFilter() { return std::clamp(config->settings.autorunsShow, 0, 4); }

// The counts on the kind tabs and filters; issue 15 fills it in.
std::wstring View::Impl::autorunTabsKey() { return {}; }

// The info tip of an autostart row; issue 15 fills it in.
std::wstring View::Impl::autorunRiskText(int) { return {}; }

}  // namespace corvantis
