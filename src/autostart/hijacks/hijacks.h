// The hijack kind (autostart kind 4): the places where Windows itself can be made to start foreign
// code. What the autostart monitor and its backup store call.
#pragma once

#include <string>

#include "autostart/entry.h"

namespace corvantis {
struct AutorunBackupFile;
}

namespace corvantis::autostart {

// Every entry of every hijack location, with the places that could not be read.
ScanResult scanHijacks();
// The registry keys whose changes call for a new hijack scan.
WatchList hijacksWatchList();
// Disable, Enable and Delete; false with a sentence in message when refused or failed.
bool hijackAction(const Entry& entry, Action action, std::wstring& message);

// Puts back a text backup of format "wmi": a list item, a group of values or a WMI subscription.
bool restoreHijackBackup(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message);
bool restoreHijackListItem(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message);
bool restoreHijackValues(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message);
// Adds one key watch of the hijack kind, or widens an equal one (root and subkey, case ignored)
// to its subtree.
void addHijackWatch(WatchList& list, HKEY root, const std::wstring& subkey, std::uint32_t view, bool subtree);

// The text is the Windows default of the entry's value (the backup store's value restore may
// then overwrite it).
bool holdsHijackDefault(const Entry& entry, const std::wstring& text);
// "(Default)" for the empty name, else the name.
std::wstring valueDisplayName(const std::wstring& name);

}  // namespace corvantis::autostart
