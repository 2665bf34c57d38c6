// The Rules page's context menu.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the Rules page menu.
void View::Impl::rulesMenu(POINT) {}

}  // namespace corvantis
