// Autostart alerts in the view.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 15 (the autostart alerts) fills it in.
void View::Impl::raiseAutorunAlert(const AutorunRow&) {}

// Issue 15 fills it in.
void View::Impl::showMissedAutorunCards(bool) {}

}  // namespace corvantis
