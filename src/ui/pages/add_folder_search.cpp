// The add-folder search's result.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 16 (the add-folder search) fills it in.
void View::Impl::onFolderSearchDone(LPARAM) {}

}  // namespace corvantis
