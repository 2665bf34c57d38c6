// Pieces of the hijack actions that the list items and the restores share. Internal.
#pragma once

#include <string>

#include "autostart/entry.h"
#include "autostart/hijacks/source.h"

namespace corvantis::autostart {

// The source's current DLL is one of Windows' own items of its location.
bool isWindowsOwnComponent(const HijackSource& source);
// Disable, Enable and Delete of one item of a list value (Delete keeps a text backup).
bool hijackListItemAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message);

}  // namespace corvantis::autostart
