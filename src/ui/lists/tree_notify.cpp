// Notifications of the Activity tree and the other trees.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// The trees' own notifications; issue 15 (the tree views) fills it in. Nothing is handled yet, so
// every notification goes on to the list handler.
bool View::Impl::onActivityNotify(NMHDR*, LRESULT&) { return false; }

}  // namespace corvantis
