// Autostart alerts in the view.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the autostart alerts.
void View::Impl::raiseAutorunAlert(const AutorunRow&) {}

// Not built yet.
void View::Impl::showMissedAutorunCards(bool) {}

}  // namespace corvantis
