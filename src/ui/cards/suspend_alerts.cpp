// Suspend alerts in the view: one card per held program.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the suspend alerts.
void View::Impl::raiseSuspendAlert(const ProcessRow&) {}

// Not built yet.
void View::Impl::syncSuspendCards() {}

}  // namespace corvantis
