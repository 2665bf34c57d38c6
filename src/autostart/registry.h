// Registry readers, registry location texts and Windows error sentences shared by the autostart
// kinds, the command analysis and the autostart backup store.
//
// The readers work on a key the caller opened (and later closes), pass Windows' status codes
// through (0 = success) and never throw, log or write to the registry. The listings end with
// ERROR_OPERATION_ABORTED when the autostart scan running on this thread is asked to stop.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis {

// The content of one registry value: its type code and exactly the bytes Windows reported.
struct RegValue {
  std::uint32_t type = 0;
  std::vector<unsigned char> data;

  // REG_SZ and REG_EXPAND_SZ: the characters before the first NUL (not expanded); REG_MULTI_SZ:
  // its items up to the first empty one, joined by "|". Any other type gives false and "".
  bool asText(std::wstring& text) const;
};

// One element of a key's value list; the name keeps exactly the characters Windows reported
// (a NUL inside the name stays). The default value has the empty name.
struct NamedRegValue {
  std::wstring name;
  RegValue value;
};

// The Windows folder, or "C:\Windows" when the system cannot tell it.
std::wstring systemWindowsDirectory();

// Windows' message for the code as a sentence ending in "."; "Error <signed code>." without one.
std::wstring systemErrorText(std::uint32_t code);
// "Windows refused: " followed by systemErrorText(code).
std::wstring refusedText(std::uint32_t code);

// An ordinary user account's SID: begins with "S-1-5-21-" or "S-1-12-1-" (case matters), at most
// 120 characters, only digits and "-" from the third character on, not ending in "-".
bool isUserSid(const std::wstring& text);

// The names of the key's subkeys in Windows' order (at most 100000). The list is cleared first and
// keeps what was read when an error stops the listing.
LONG regSubkeyNames(HKEY key, std::vector<std::wstring>& names);
// One value (empty name = the default value). `value` changes only on success; a value that keeps
// growing between size query and read gives ERROR_MORE_DATA after four attempts.
LONG regQueryValue(HKEY key, const std::wstring& name, RegValue& value);
// All values of the key in Windows' order (at most 100000); cleared first, partial on failure.
LONG regValues(HKEY key, std::vector<NamedRegValue>& values);
// The same, the first `cap` values at most.
LONG regValues(HKEY key, std::vector<NamedRegValue>& values, std::size_t cap);

// Opens root\subkey (an empty subkey reads the root itself) with KEY_QUERY_VALUE plus the view
// flags and reads one value as text (RegValue::asText). False when the key or value cannot be
// read or the value is not text; `out` is cleared first.
bool readRegString(HKEY root, const std::wstring& subkey, REGSAM viewFlags, const std::wstring& valueName,
                   std::wstring& out);

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
// "HKEY_CURRENT_CONFIG"; empty for any other key.
std::wstring regRootName(HKEY root);
// The root's name, then "\" and the subkey when there is one (the subkey is used unchanged).
std::wstring regPathText(HKEY root, const std::wstring& subkey);

// A braced GUID: 38 characters, "{" and "}" at the ends, "-" at 9, 14, 19 and 24, hexadecimal
// digits of either case elsewhere. No trimming.
bool isGuidString(const std::wstring& text);
// Can be one registry key name: 1 to 255 characters, no "\" and no NUL.
bool isValidKeyName(const std::wstring& text);
// The key's subkey names in Windows' order, at most `cap`: a key with more gives its first `cap`
// names and ERROR_MORE_DATA. Other errors end the listing and keep what was read.
LONG enumSubkeyNames(HKEY key, std::vector<std::wstring>& names, std::size_t cap);
// How the context-menu and hijack kinds word a Win32 failure: "Windows refused: access denied."
// for 5, else "Windows refused: " and the system's message (trimmed), or "error <signed code>.".
std::wstring windowsRefusedText(std::uint32_t code);

// The error the no-link openers give for a key that is a registry link.
inline constexpr LONG kRegistryLinkRefused = ERROR_CANT_ACCESS_FILE;

// Whether the key is a registry link: it holds "SymbolicLinkValue" of type REG_LINK. Needs a key
// opened with REG_OPTION_OPEN_LINK and KEY_QUERY_VALUE.
bool isRegistryLink(HKEY key);

// Opens root\subkey one component at a time with REG_OPTION_OPEN_LINK and refuses a component that
// is a registry link (kRegistryLinkRefused), so that a link a user planted in a hive never leads a
// privileged writer elsewhere. `access` (with its view bits) is what the last component is opened
// with; KEY_QUERY_VALUE is added to every component. With `create`, missing components are created.
// 0 with the key in `out`, else Windows' error (`out` empty).
LONG openKeyWithoutLinks(HKEY root, const std::wstring& subkey, REGSAM access, bool create, RegKey& out);
// openKeyWithoutLinks for reading a user's key (never creating): a component that refuses to open
// is tried once more in backup mode, with SeBackupPrivilege enabled on this thread for that open.
LONG openUserKeyForReading(HKEY root, const std::wstring& subkey, REGSAM access, RegKey& out);
// Keys users can write to and plant links in: anything below HKEY_USERS or HKEY_CURRENT_USER.
bool isPerUserRoot(HKEY root);
// openKeyWithoutLinks for a per-user root, else RegOpenKeyExW / RegCreateKeyExW as usual.
LONG openTargetKey(HKEY root, const std::wstring& subkey, REGSAM access, bool create, RegKey& out);

namespace autostart {
// The service kind's error text: Windows' message as it is (no "." added), else
// "Windows error <unsigned code>.".
std::wstring scmErrorText(std::uint32_t code);
// The context-menu kind's problem text for a code: Windows' message (trimmed, as it is), else
// "error <signed code>.".
std::wstring systemMessageText(std::uint32_t code);
}  // namespace autostart

}  // namespace corvantis
