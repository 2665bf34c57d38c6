// Suspend alerts in the view: one card per held program.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 15 (the suspend alerts) fills it in.
void View::Impl::raiseSuspendAlert(const ProcessRow&) {}

// Issue 15 fills it in.
void View::Impl::syncSuspendCards() {}

}  // namespace corvantis
