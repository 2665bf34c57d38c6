// The process context menu and the menu pieces shared by the lists.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Copies the selected rows as tab-separated lines; issue 15 (the shared menu pieces) fills it in.
void View::Impl::copySelectedRows(int) {}

// The process list's context menu; issue 15 fills it in.
void View::Impl::processMenu(POINT) {}

}  // namespace corvantis
