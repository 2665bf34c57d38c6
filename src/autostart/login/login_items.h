// The login-items kind (kind 0) as the monitor, the engine and the backup store reach it: its
// scanner, its watch list, its action, and the two restore steps that need this kind's knowledge.
#pragma once

#include <string>

#include "autostart/entry.h"

namespace corvantis::autostart {

// Every login item of the machine and of each signed-in user, running or switched off.
ScanResult scanLoginItems();
// The keys and folders whose changes call for a new scan of login items.
WatchList loginItemsWatchList();
// Disable, Enable or Delete of one login item.
bool loginItemsAction(const Entry& entry, Action action, std::wstring& message);

// Puts a deleted item of a Winlogon or Windows program list back (a "list-item" text backup).
bool restoreListItem(const Entry& entry, const std::wstring& text, std::wstring& message);
// The backup store's entry to restoreListItem.
bool restoreListItemBackup(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& error);
// After a login item came back from its backup: writes its switched-off state again when Windows'
// StartupApproved list held it. Never fails visibly.
void reapplySwitchedOff(const Entry& entry);

}  // namespace corvantis::autostart
