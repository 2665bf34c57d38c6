// Never-hold folders: a folder rule that tells the engine not to hold a program for where it runs
// from. A rule is honoured only while no account other than the system, services and
// administrators can write to the folders between the rule's folder and the program; a program in
// a part that others can write to is held like any other. The decision itself is
// Settings::isNeverHoldPath (declared with the settings, defined here).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace corvantis {

// Write rights that count on a folder: create files, create sub-folders, change permissions,
// take ownership (after mapping generic rights with the file mapping).
inline constexpr DWORD kFolderWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER;

// The rule (a folder rule text) covers the program (its path key) and is honoured.
bool neverHoldCheck(const std::wstring& pathKey, const std::wstring& ruleText);
// Another account than the trusted ones may write the folder; `whenUnreadable` when its access
// list cannot be read.
bool othersCanWrite(const std::wstring& folder, bool whenUnreadable);
// The DACL walk behind othersCanWrite: a null DACL lets everybody write; deny entries count only
// against allow entries that come after them.
bool daclLetsOthersWrite(const ACL* dacl);
// SYSTEM, LocalService, NetworkService, Administrators, creator owner/group, application packages,
// service and virtual accounts, domain and enterprise admins.
bool isTrustedWriter(PSID sid);
// For a folder text ending in "\": false when the folder does not exist, else othersCanWrite
// (unreadable counts as writable).
bool existingFolderOthersCanWrite(const std::wstring& folder);
// The rule is a per-user pattern, or its folder (or nearest existing parent) is writable by others.
bool folderWarning(const std::wstring& ruleText);
// A folder from the program's folder up to the rule's folder (drive root excluded) is writable by
// others.
bool subfolderOthersCanWrite(const std::wstring& canonicalRule, const std::wstring& pathKey);

namespace test_seams {
// Tests only: replaces the reading of a folder's access list. The function answers 1 (others can
// write), 0 (they cannot) or -1 (the list cannot be read). An empty function restores the real call.
using FolderWriteProbe = std::function<int(const std::wstring& folder)>;
FolderWriteProbe setFolderWriteProbe(FolderWriteProbe probe);
// Tests only: forgets which network rules were already reported.
void clearNetworkNotes();
}  // namespace test_seams

}  // namespace corvantis
