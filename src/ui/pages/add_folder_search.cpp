// The add-folder search's result.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the add-folder search.
void View::Impl::onFolderSearchDone(LPARAM) {}

}  // namespace corvantis
