// The Backup page: its list, note editor, menu and commands, and the captions of pages 9 and 10.
#include <windows.h>

#include "ui/view_impl.h"

namespace corvantis {

// Not built yet: the Backup page.
void View::Impl::createBackupControls() {}
void View::Impl::refreshBackups() {}
std::wstring View::Impl::backupSummaryText() { return {}; }
void View::Impl::editBackupNote(bool) {}
void View::Impl::beginNoteEdit(int) {}
void View::Impl::backupMenu(POINT) {}
void View::Impl::onBackupCommand(int) {}
void View::Impl::paintBackupSettings(Canvas&) {}

// The 400 ms save debounce of the settings pages.
void View::Impl::onSaveTimer() {
  KillTimer(window, 0x3D01);
  saveSettings(true);
}

}  // namespace corvantis
