// The Protection page: its controls, layout, painting, commands, modes and folder checks.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the Protection page.
void View::Impl::createProtectionPage() {}
void View::Impl::layoutProtectionPage() {}
void View::Impl::syncProtectionControls() {}
void View::Impl::enableProtectionControls() {}
bool View::Impl::protectionControlShown(int, bool shownSoFar) { return shownSoFar; }
bool View::Impl::onProtectionCommand(int, int) { return false; }
void View::Impl::paintProtectionPage(Canvas&) {}
void View::Impl::recheckFoldersIfDue() {}
void View::Impl::onFolderChecksDone(LPARAM) {}
COLORREF View::Impl::folderRowColor(int, int) { return palette[pal::text]; }
void View::Impl::switchProtectionMode(ProtectionMode) {}

}  // namespace corvantis
