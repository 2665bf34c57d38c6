// TEMPORARY until the autostart backup store is merged: replaced by calls into it.
#include "autostart/contextmenu/menu_actions.h"

namespace corvantis::autostart {

std::wstring backupMenuKey(HKEY, const std::wstring&, const Entry&, std::wstring& message) {
  message = L"The backup store is not part of this build.";
  return std::wstring();
}

void discardMenuBackup(const std::wstring&) {}

}  // namespace corvantis::autostart
