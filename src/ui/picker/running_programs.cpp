// The running-program picker of the Rules page.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the running-program picker.
void View::Impl::pickRunningPrograms() {}

}  // namespace corvantis
