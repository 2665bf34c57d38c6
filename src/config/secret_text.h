// Secrets kept in settings.ini (the VirusTotal key, the Telegram bot token) are stored protected
// with DPAPI in the machine's scope: the service and every user's window read the same file, and a
// copy of the file taken to another computer reveals nothing. A protected value is written as the
// marker "dpapi:" followed by the protected bytes in Base64; any other value is a plain secret
// from an older file, still read as it is.
#pragma once

#include <string>

namespace corvantis {

inline constexpr wchar_t kProtectedSecretMarker[] = L"dpapi:";
// What settings.ini holds for a secret the service keeps in its own file (secrets.ini, readable by
// SYSTEM and Administrators only): that one is set, never the secret itself.
inline constexpr wchar_t kSecretHeldMark[] = L"set (kept by the service)";

// The text carries the marker (whether or not it can be unprotected here).
bool isProtectedSecret(const std::wstring& stored);

// The marked, protected form of `plain` (a new one each call: DPAPI salts every result). In the
// machine's scope, or with `machineScope` false in the scope of the account that runs this process
// (the service's: nobody else can unprotect it).
bool protectSecret(const std::wstring& plain, std::wstring& stored, std::wstring& reason, bool machineScope = true);
// The plain text of a marked value. False for an unmarked, damaged or foreign value.
bool unprotectSecret(const std::wstring& stored, std::wstring& plain, std::wstring& reason);

// settings.ini side. The stored form of a secret: empty for empty; the form last read or made for
// this plain text in this process, so that an unchanged secret renders the same text every time
// and the file is not rewritten; otherwise a new protected form. False when DPAPI fails (logged
// without the secret): the caller then writes nothing for it.
bool storedSecretOf(const std::wstring& plain, std::wstring& stored);
// The plain text of a value read from settings.ini: an unmarked value as it is, a marked one
// unprotected (and remembered for storedSecretOf). False when a marked value cannot be unprotected.
bool readStoredSecret(const std::wstring& stored, std::wstring& plain, std::wstring& reason);

}  // namespace corvantis
