// Test support for the context-menu kind: a registry layout of the test's own below
// HKLM\Software\CorvantisTests\<tag>-<pid> (the machine's SOFTWARE key, and "Users" standing for
// HKEY_USERS), installed as the kind's places for the fixture's life and removed afterwards, in
// both registry views. Real keys, so the scan and the actions run as they do on a machine.
#pragma once

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <vector>

#include "autostart/contextmenu/menu_places.h"
#include "core/handle.h"
#include "registry_link.h"

namespace corvantis::autostart {

// Signed-in users and classes the context-menu tests make up.
inline constexpr wchar_t kAnnaSid[] = L"S-1-5-21-7-7-7-1001";
inline constexpr wchar_t kBertSid[] = L"S-1-5-21-7-7-7-1002";
inline constexpr wchar_t kCarlSid[] = L"S-1-5-21-7-7-7-1003";
inline constexpr wchar_t kDoraSid[] = L"S-1-5-21-7-7-7-1004";
inline constexpr wchar_t kMenuClsid[] = L"{1111AAAA-2222-3333-4444-5555BBBB5555}";
inline constexpr wchar_t kOtherClsid[] = L"{66666666-2222-3333-4444-555555555555}";
inline constexpr wchar_t kShell32[] = L"C:\\windows\\system32\\shell32.dll";

}  // namespace corvantis::autostart

namespace corvantis::test {

class MenuRegistry {
 public:
  explicit MenuRegistry(const std::wstring& tag)
      : base_(L"Software\\CorvantisTests\\" + tag + L"-" + std::to_wstring(GetCurrentProcessId())) {
    clear();
    createKey(classes());
    createKey(base_ + L"\\Users");
    autostart::MenuRegistryPlaces places;
    places.machineRoot = HKEY_LOCAL_MACHINE;
    places.machineSoftware = base_;
    places.usersRoot = HKEY_LOCAL_MACHINE;
    places.usersPrefix = base_ + L"\\Users\\";
    places.signedInUsers = [this] { return users_; };
    scope_ = std::make_unique<autostart::ScopedMenuRegistryPlaces>(std::move(places));
  }
  ~MenuRegistry() {
    scope_.reset();
    clear();
  }
  MenuRegistry(const MenuRegistry&) = delete;
  MenuRegistry& operator=(const MenuRegistry&) = delete;

  // Paths below HKEY_LOCAL_MACHINE.
  const std::wstring& software() const { return base_; }
  std::wstring classes() const { return base_ + L"\\Classes"; }
  std::wstring userKey(const std::wstring& sid) const { return base_ + L"\\Users\\" + sid; }
  std::wstring userClasses(const std::wstring& sid) const { return userKey(sid) + L"_Classes"; }
  std::wstring blockList() const { return base_ + L"\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked"; }
  std::wstring userBlockList(const std::wstring& sid) const {
    return userKey(sid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked";
  }
  // The text regPathText gives for a path below HKEY_LOCAL_MACHINE.
  static std::wstring shown(const std::wstring& path) { return L"HKEY_LOCAL_MACHINE\\" + path; }

  // A signed-in user with their hive (and Classes hive unless told otherwise).
  void addUser(const std::wstring& sid, const std::wstring& account, bool withClasses = true) {
    createKey(userKey(sid) + L"\\Software");
    if (withClasses) createKey(userClasses(sid));
    users_.push_back({sid, account, L"", withClasses});
  }
  // The user's hive is there, but the signed-in list does not know them.
  void addUnlistedUser(const std::wstring& sid) { createKey(userKey(sid)); }

  static void createKey(const std::wstring& path, REGSAM view = 0) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS)
        << path;
  }
  static void setText(const std::wstring& path, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ,
                      REGSAM view = 0) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS)
        << path;
    ASSERT_EQ(RegSetValueExW(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void setDword(const std::wstring& path, const std::wstring& name, DWORD value, REGSAM view = 0) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
        ERROR_SUCCESS);
  }
  // A value whose name holds a NUL ("ab", NUL, "cd"), which only the native call can write.
  static void setValueNamedWithNul(const std::wstring& path) {
    using NtSetValueKeyFunction = LONG(NTAPI*)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG);
    const auto setValue =
        reinterpret_cast<NtSetValueKeyFunction>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey"));
    wchar_t name[] = L"ab\0cd";
    UNICODE_STRING text{10, 12, name};
    DWORD data = 5;
    RegKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.get(), &text, 0, REG_DWORD, &data, sizeof(data)), 0);
  }
  static void removeTree(const std::wstring& path) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); }
  static bool exists(const std::wstring& path, REGSAM view = 0) {
    RegKey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS;
  }
  static bool hasValue(const std::wstring& path, const std::wstring& name, REGSAM view = 0) {
    RegKey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS &&
           RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }
  static std::wstring text(const std::wstring& path, const std::wstring& name) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.empty() ? nullptr : name.c_str(), RRF_RT_REG_SZ, nullptr,
                 buffer, &size);
    return buffer;
  }
  // A registry link at `path` that leads to `target` (both below HKEY_LOCAL_MACHINE).
  static void createLink(const std::wstring& path, const std::wstring& target) {
    RegKey parent;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, path.rfind(L'\\')).c_str(), 0, KEY_ALL_ACCESS, parent.put()),
        ERROR_SUCCESS);
    ASSERT_TRUE(makeRegistryLink(parent.get(), path.substr(path.rfind(L'\\') + 1), L"\\Registry\\Machine\\" + target));
  }
  static void removeLink(const std::wstring& path) {
    RegKey parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, path.rfind(L'\\')).c_str(), 0, KEY_ALL_ACCESS, parent.put()) ==
        ERROR_SUCCESS) {
      deleteRegistryLink(parent.get(), path.substr(path.rfind(L'\\') + 1));
    }
  }
  // Gives the key the DACL in SDDL form.
  static void setDacl(const std::wstring& path, const wchar_t* sddl) {
    RegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), REG_OPTION_OPEN_LINK, WRITE_DAC, key.put()),
              ERROR_SUCCESS)
        << path;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    LocalMemory owner(descriptor);
    ASSERT_EQ(RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  }
  // What Windows gives keys made below a tree: only entries inherited from the parent. Wine gives
  // every new key explicit entries instead, which the move's permission test rightly refuses.
  static void inheritLikeWindows(const std::wstring& path) {
    setDacl(path, L"D:AI(A;CIID;KA;;;BA)(A;CIID;KR;;;BU)");
    RegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD length = 256;
      if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      inheritLikeWindows(path + L"\\" + name);
    }
  }

 private:
  void clear() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str());
    RegKey wow;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\CorvantisTests", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      wow.put()) == ERROR_SUCCESS) {
      const std::wstring leaf = base_.substr(base_.rfind(L'\\') + 1);
      RegDeleteTreeW(wow.get(), leaf.c_str());
    }
  }

  std::wstring base_;
  std::vector<userenv::UserHive> users_;
  std::unique_ptr<autostart::ScopedMenuRegistryPlaces> scope_;
};

}  // namespace corvantis::test
