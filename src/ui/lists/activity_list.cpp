// The Activity process list: its row colours and its two menus.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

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

// The time-range menu of button 308; issue 15 (the Activity list) fills it in.
void View::Impl::timeRangeMenu() {}

// The auto-clean menu of button 969; issue 15 fills it in.
void View::Impl::processRetentionMenu() {}

}  // namespace corvantis
