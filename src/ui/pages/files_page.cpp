// The Files page's commands.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the Files page commands.
void View::Impl::filesPageCommand(int, int) {}

}  // namespace corvantis
