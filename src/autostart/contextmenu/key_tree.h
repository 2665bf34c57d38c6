// Registry key trees copied, compared and deleted without ever following a registry link, within
// fixed limits (16 levels below the start key, 2000 keys per operation, 2000 subkeys per key), and
// the link-refusing opens they are built on. Every open of a tree operation uses
// REG_OPTION_OPEN_LINK, so a link key is opened itself and then refused.
//
// The operations that can fail return false with one sentence for the user in `message`. They
// take no lock: callers serialise their own changes; other processes may change the registry at
// any moment, which the "changed" sentence covers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/handle.h"

namespace corvantis::autostart {

// Limits of one tree operation.
inline constexpr int kKeyTreeMaxDepth = 16;
inline constexpr int kKeyTreeMaxKeys = 2000;
inline constexpr std::size_t kKeyTreeMaxSubkeys = 2000;
inline constexpr std::size_t kKeyTreeMaxValues = 100000;

// Texts of the tree operations.
inline constexpr wchar_t kKeyTooLargeText[] = L"The menu key is too large or too deep to change safely.";
inline constexpr wchar_t kKeyChangedText[] = L"The menu key changed while it was being changed: try again.";
inline constexpr wchar_t kKeyValueNameText[] = L"The menu key has a value name Corvantis cannot copy faithfully.";
inline constexpr wchar_t kKeyLinkText[] = L"The menu key holds a registry link: Corvantis does not follow it.";
inline constexpr wchar_t kKeyOwnPermissionsText[] =
    L"The menu key has permissions of its own: Corvantis does not move it (the copy would lose them).";
inline constexpr wchar_t kMenuEntryGoneText[] = L"The right-click menu entry is no longer there.";

// Counts the keys one operation has visited; each operation starts its own at 0.
struct KeyTreeWalk {
  int keys = 0;
  // One more key at `depth`; false once a limit is passed.
  bool enter(int depth) { return depth <= kKeyTreeMaxDepth && ++keys <= kKeyTreeMaxKeys; }
};

// Closes what `key` held, then RegOpenKeyExW with the given access and options.
LONG openRegKey(RegKey& key, HKEY root, const std::wstring& path, REGSAM access, DWORD options);
// Opens the path piece by piece without following links (empty pieces are passed over):
// KEY_QUERY_VALUE for every piece, plus `access` (with its view bits) for the last. A link anywhere sets isLink and
// gives ERROR_ACCESS_DENIED; a path without pieces gives ERROR_INVALID_PARAMETER.
LONG openKeyNoLinks(HKEY root, const std::wstring& path, REGSAM access, RegKey& key, bool& isLink);
// openKeyNoLinks with the menu texts: a link, a missing key (2, 3) or Windows' refusal.
bool openMenuKeyChecked(HKEY root, const std::wstring& path, REGSAM access, RegKey& key, std::wstring& message);
// Opens the path piece by piece, creating missing pieces, without following links.
bool openOrCreateKeyPath(HKEY root, const std::wstring& path, RegKey& key, std::wstring& message);
// The path before its last backslash; the whole path when it has none.
std::wstring parentKeyPath(const std::wstring& path);

// Walks the tree below `key` (not testing `key` itself for being a link): limits, links, subkeys
// that cannot be opened (with DELETE as well when asked) and, when asked, subkeys with
// permissions of their own.
bool checkKeyTree(HKEY key, bool withDelete, bool testPermissions, int depth, KeyTreeWalk& walk, std::wstring& message);
// Creates `name` below `destinationParent` (it must not exist yet) and copies the source's values
// and subkeys into it. `created` tells whether the new key was made; a failed copy leaves what it
// made for the caller to remove.
bool copyKeyTree(HKEY source, HKEY destinationParent, const std::wstring& name, int depth, KeyTreeWalk& walk,
                 bool& created, std::wstring& message);
// Deletes the subkeys, then the key itself through its handle (NtDeleteKey); `deleted` counts the
// keys already gone, so a caller knows whether a failure left the tree partly deleted.
bool deleteKeyTree(HKEY key, int depth, KeyTreeWalk& walk, int& deleted, std::wstring& message);
// The sentence for an NtDeleteKey status other than success.
std::wstring keyDeleteStatusText(LONG status);

// Value name in lower case (NUL characters kept) -> type and data.
using KeyValueMap = std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>>;
// Reads every value (fewer than 100000) of the key into the map.
bool readKeyValues(HKEY key, KeyValueMap& values);
// Both trees hold the same values and subkeys (names compared ignoring case), no links, within the limits.
bool sameKeyTree(HKEY a, HKEY b, int depth, KeyTreeWalk& walk);

// One entry of a key's DACL.
struct DaclAce {
  BYTE type = 0;  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::vector<BYTE> sid;
};
// The DACL's entries and its protected bit; false when it cannot be read, is absent or null, or
// holds an entry of another type.
bool readDaclAces(HKEY key, std::vector<DaclAce>& aces, bool& isProtected);
// The key carries permissions that a copy made below `parent`'s tree would not get: a protected
// or unreadable DACL, or an entry of its own that the parent does not pass on to subkeys.
bool keyHasOwnPermissions(HKEY key, HKEY parent);

}  // namespace corvantis::autostart
