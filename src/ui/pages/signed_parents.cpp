// The Protection page's list of signed parents.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Issue 16 (the signed parents list) fills it in.
void View::Impl::removeSignedParents() {}

}  // namespace corvantis
