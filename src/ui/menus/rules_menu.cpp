// The Rules page's context menu.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 15 (the Rules page menu) fills it in.
void View::Impl::rulesMenu(POINT) {}

}  // namespace corvantis
