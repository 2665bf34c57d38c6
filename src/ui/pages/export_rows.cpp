// Export of listed rows as JSON or CSV.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the export of listed rows.
void View::Impl::exportRows(int) {}

}  // namespace corvantis
