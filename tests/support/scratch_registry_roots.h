// Test support: HKEY_LOCAL_MACHINE and HKEY_USERS pointed at scratch keys of the test's own
// (under HKCU\Software\CorvantisTests) for its lifetime, so scanners and actions that work on fixed
// machine and user locations run for real on fixtures the test writes, never on the prefix's own
// keys. The scratch keys are removed at the end, registry links and locked keys included.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis::test {

class ScratchRegistryRoots {
 public:
  // `tag` names the scratch key (<tag>-<pid>) so parallel tests do not meet.
  explicit ScratchRegistryRoots(const std::wstring& tag);
  ~ScratchRegistryRoots();
  ScratchRegistryRoots(const ScratchRegistryRoots&) = delete;
  ScratchRegistryRoots& operator=(const ScratchRegistryRoots&) = delete;

  // Both overrides are in place; a test that gets false must stop.
  bool ready() const { return ready_; }

  // Writers through the (overridden) root; keys are created as needed. The 64-bit view is used for
  // HKEY_LOCAL_MACHINE as the program does.
  static bool createKey(HKEY root, const std::wstring& path);
  static bool setValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
                       const std::vector<unsigned char>& bytes);
  static bool setString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text,
                        DWORD type = REG_SZ);
  static bool setMultiString(HKEY root, const std::wstring& path, const std::wstring& name,
                             const std::vector<std::wstring>& items);
  static bool setNumber(HKEY root, const std::wstring& path, const std::wstring& name, std::uint32_t number);
  // Readers: false when the key or value is missing.
  static bool valueExists(HKEY root, const std::wstring& path, const std::wstring& name);
  static bool keyExists(HKEY root, const std::wstring& path);
  static bool readValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD& type,
                        std::vector<unsigned char>& bytes);
  static std::wstring readString(HKEY root, const std::wstring& path, const std::wstring& name);
  static std::vector<std::wstring> readMultiString(HKEY root, const std::wstring& path, const std::wstring& name);
  static std::vector<std::wstring> valueNames(HKEY root, const std::wstring& path);

  // Makes root\path a registry link to targetRoot\targetPath (both under the scratch roots).
  bool createLink(HKEY root, const std::wstring& path, HKEY targetRoot, const std::wstring& targetPath) const;
  // Gives root\path a DACL that denies everyone everything; undone at the end.
  static bool denyAccess(HKEY root, const std::wstring& path);
  static bool allowAccess(HKEY root, const std::wstring& path);
  // A signed-in user: HKU\<sid> (and <sid>_Classes), with its profile registered in ProfileList
  // and its Personal and AppData shell folders when given.
  static void addUser(const std::wstring& sid, bool withClasses, const std::wstring& profile = std::wstring(),
                      const std::wstring& documents = std::wstring(), const std::wstring& appData = std::wstring());

  // The NT path of a key under the scratch roots (what a link's SymbolicLinkValue names).
  std::wstring ntPathOf(HKEY root, const std::wstring& path) const;

 private:
  std::wstring base_;       // below HKCU
  std::wstring userSid_;    // of the real current user, for NT paths
  RegKey machine_;
  RegKey users_;
  bool ready_ = false;
};

// Bytes of a text as stored: UTF-16LE with one terminating NUL.
std::vector<unsigned char> textBytes(const std::wstring& text);

}  // namespace corvantis::test
