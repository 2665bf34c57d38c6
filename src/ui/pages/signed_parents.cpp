// The Protection page's list of signed parents.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the signed parents list.
void View::Impl::removeSignedParents() {}

}  // namespace corvantis
