// Export of listed rows as JSON or CSV.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 16 (the export of listed rows) fills it in.
void View::Impl::exportRows(int) {}

}  // namespace corvantis
