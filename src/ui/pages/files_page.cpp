// The Files page's commands.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 16 (the Files page commands) fills it in.
void View::Impl::filesPageCommand(int, int) {}

}  // namespace corvantis
