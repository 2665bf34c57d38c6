// Test support: a registry link (a key whose SymbolicLinkValue points elsewhere) made under a key
// the test owns, and removed again without following it.
#pragma once

#include <windows.h>

#include <string>

#include "core/handle.h"

namespace corvantis::test {

// Makes parent\name a link to the key with the NT path `target` (e.g. "\Registry\Machine\Software").
inline bool makeRegistryLink(HKEY parent, const std::wstring& name, const std::wstring& target) {
  RegKey link;
  if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE,
                      KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, link.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExW(link.get(), L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(target.data()),
                        static_cast<DWORD>(target.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Deletes the link itself (RegDeleteKey would follow it).
inline void deleteRegistryLink(HKEY parent, const std::wstring& name) {
  using NtDeleteKeyFunction = LONG(NTAPI*)(HANDLE);
  static const auto ntDeleteKey =
      reinterpret_cast<NtDeleteKeyFunction>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey"));
  RegKey link;
  if (ntDeleteKey != nullptr &&
      RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, DELETE | KEY_QUERY_VALUE, link.put()) == ERROR_SUCCESS) {
    ntDeleteKey(link.get());
  }
}

}  // namespace corvantis::test
