// The Files page's context menu.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 15 (the file context menu) fills it in.
void View::Impl::fileMenu(POINT) {}

}  // namespace corvantis
