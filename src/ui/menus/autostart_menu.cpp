// The autostart entry menu, the Autoruns toolbar commands and the confirmations of autostart
// actions.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the autostart entry menu.
void View::Impl::autostartMenu(POINT) {}

std::vector<AutorunRow> View::Impl::selectedAutorunRows() {
  std::vector<AutorunRow> rows;
  for (int row : selectedRows(404)) {
    if (row >= 0 && static_cast<std::size_t>(row) < autorunRowsShown.size()) rows.push_back(autorunRowsShown[row]);
  }
  return rows;
}

// Asks before deleting entries; issue 15 (the autostart actions) fills it in. Nothing is deleted.
void View::Impl::confirmDeleteEntries(const std::vector<AutorunRow>&) {}

// The Autoruns toolbar; issue 15 fills it in.
void View::Impl::autorunToolbarCommand(int) {}

}  // namespace corvantis
