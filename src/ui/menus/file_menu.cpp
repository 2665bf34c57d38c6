// The Files page's context menu.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the file context menu.
void View::Impl::fileMenu(POINT) {}

}  // namespace corvantis
