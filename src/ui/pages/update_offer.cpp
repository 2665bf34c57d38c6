// The update offer dialog.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// The "Update available" dialog; issue 16 (the update offer) fills it in. The offer is kept for the
// version button.
void View::Impl::offerUpdate(const update::Release& release) { offeredRelease = release; }

void View::Impl::onUpdateOfferTimer() { KillTimer(window, 0x3D02); }

}  // namespace corvantis
