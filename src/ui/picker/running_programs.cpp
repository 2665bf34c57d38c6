// The running-program picker of the Rules page.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 15 (the running-program picker) fills it in.
void View::Impl::pickRunningPrograms() {}

}  // namespace corvantis
