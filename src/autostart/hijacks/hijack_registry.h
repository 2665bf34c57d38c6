// Registry reading and the small text rules the hijack scanners and actions share: opening a key
// (with a backup-mode retry for a refused read), reading values within fixed limits, listing names,
// the switched-off names this program leaves behind, and unquoting.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis::autostart {

// The switched-off forms: a value or subkey renamed with the prefix, values moved into the subkey,
// a file renamed with the suffix.
inline constexpr wchar_t kDisabledPrefix[] = L"Corvantis.Disabled.";
inline constexpr wchar_t kDisabledSubkey[] = L"Corvantis.Disabled";
inline constexpr wchar_t kDisabledFileSuffix[] = L".Corvantis-disabled";

// Opens root\subkey with access | view into the slot (closing what it held). A read-only open
// refused with error 5 is tried once more in backup mode, with SeBackupPrivilege enabled on this
// thread only for that one call. Below HKEY_USERS and HKEY_CURRENT_USER (options 0) no registry
// link is followed: one on the way gives kRegistryLinkRefused.
LONG openKey(RegKey& slot, HKEY root, const std::wstring& subkey, REGSAM access, REGSAM view, DWORD options);

// Tests: replaces the backup-mode reopen (the real one is RegOpenKeyExW with
// REG_OPTION_BACKUP_RESTORE). Returns the previous replacement.
using BackupReopen = std::function<LONG(HKEY root, const std::wstring& subkey, REGSAM accessAndView, HKEY* out)>;
BackupReopen setBackupReopen(BackupReopen reopen);

// Registry text data: the characters of UTF-16LE bytes (an odd last byte dropped), and back.
std::wstring utf16Characters(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> utf16Bytes(const std::wstring& characters);

// One value's type and bytes: at most 4 attempts, at most 16 MiB. A failure other than a missing
// value is reported to the running scan.
bool readRawValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<unsigned char>& bytes);
bool valueReadFailed(const std::wstring& name, std::uint32_t code);
// REG_SZ and REG_EXPAND_SZ up to the first NUL; REG_MULTI_SZ items joined by one blank.
bool readTextValue(HKEY key, const std::wstring& name, std::wstring& text);
// REG_DWORD, or a text read by parseRegNumber.
bool readNumberValue(HKEY key, const std::wstring& name, std::uint32_t& number);
// "0x" hexadecimal or decimal, leading number only, sign allowed; anything unreadable gives 0.
std::uint32_t parseRegNumber(const std::wstring& text);
bool readMultiStringItems(HKEY key, const std::wstring& name, std::vector<std::wstring>& items);
// A multi-string list (separator 0) or one text split at the separator.
std::vector<std::wstring> readListItems(HKEY key, const std::wstring& name, wchar_t separator);
std::vector<std::wstring> splitListText(const std::wstring& text, wchar_t separator);
// The value, or its "Corvantis.Disabled." copy when the value itself is not readable text.
bool readValueOrSwitchedOff(HKEY key, const std::wstring& name, std::wstring& text, bool& switchedOff);

// At most 100000 names; complete is false when the listing stopped early.
std::vector<std::wstring> listSubkeyNames(HKEY key, bool& complete);
std::vector<std::wstring> listValueNames(HKEY key, bool& complete);
// The first `cap` names at most; a listing cut by the cap counts as complete.
std::vector<std::wstring> listValueNames(HKEY key, bool& complete, std::size_t cap);

// Trims and removes one (Once) or every (All) pair of enclosing double quotes.
std::wstring unquoteOnce(const std::wstring& text);
std::wstring unquoteAll(const std::wstring& text);
// The unquoted text equals one of the names, ignoring case.
bool inNameList(const std::wstring& text, const std::vector<std::wstring>& names);
// A bare name, or a file directly in folder A (or B), whose name is one of the names.
bool isWindowsProviderDll(const std::wstring& dll, const std::vector<std::wstring>& names, const std::wstring& folderA,
                          const std::wstring& folderB);

bool isSwitchedOffValueName(const std::wstring& name);
bool isSwitchedOffFileName(const std::wstring& name);
std::wstring switchedOnFileName(const std::wstring& name);

}  // namespace corvantis::autostart
