// Test support: registry places a test owns for its lifetime. A scratch key below
// HKEY_LOCAL_MACHINE\SOFTWARE\CorvantisTest that stands in for the machine's software key, and a
// second signed-in user whose hive, classes hive and profile the test creates under HKEY_USERS,
// the profile list and the temp folder. Everything is removed again at the end; the prefix's real
// user and its keys are never touched.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvantis::test {

// Writes one value, creating its key. The text forms add the closing NUL.
bool setRegText(HKEY root, const std::wstring& subkey, const std::wstring& name, const std::wstring& text,
                DWORD type = REG_SZ, REGSAM view = 0);
bool setRegDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD value, REGSAM view = 0);
bool setRegBytes(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD type,
                 const std::vector<unsigned char>& bytes, REGSAM view = 0);
// Writes a value whose name may hold NUL characters (through the native call, which takes a counted
// name); the key must exist.
bool setRegValueCountedName(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD type,
                            const std::vector<unsigned char>& bytes, REGSAM view = 0);
// Creates the key (and its parents).
bool createRegKey(HKEY root, const std::wstring& subkey, REGSAM view = 0);
// The value's type and bytes; false when it cannot be read.
bool readRegBytes(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD& type,
                  std::vector<unsigned char>& bytes, REGSAM view = 0);
// REG_SZ or REG_EXPAND_SZ text up to the first NUL; empty when missing.
std::wstring readRegText(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM view = 0);
bool regKeyExists(HKEY root, const std::wstring& subkey, REGSAM view = 0);
bool regValueExists(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM view = 0);

// HKEY_LOCAL_MACHINE\SOFTWARE\CorvantisTest\<tag>-<pid>-<n>, removed with everything below it.
class ScratchMachineKey {
 public:
  explicit ScratchMachineKey(const std::wstring& tag);
  ~ScratchMachineKey();
  ScratchMachineKey(const ScratchMachineKey&) = delete;
  ScratchMachineKey& operator=(const ScratchMachineKey&) = delete;

  // The key's path below HKEY_LOCAL_MACHINE.
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A second user as if signed in: HKEY_USERS\<sid> (and <sid>_Classes when asked), a profile folder
// registered in the profile list, and a Startup folder inside the profile named by the user's
// User Shell Folders.
class FixtureUser {
 public:
  explicit FixtureUser(bool withClasses = false);
  ~FixtureUser();
  FixtureUser(const FixtureUser&) = delete;
  FixtureUser& operator=(const FixtureUser&) = delete;

  const std::wstring& sid() const { return sid_; }
  const std::wstring& profile() const { return profile_.path(); }
  std::wstring startupFolder() const { return profile_.path() + L"\\Startup"; }
  // HKEY_USERS-relative path of the user's Software key: <sid>\Software.
  std::wstring software() const { return sid_ + L"\\Software"; }
  bool withClasses() const { return withClasses_; }

 private:
  std::wstring sid_;
  TempFolder profile_{L"cvt-profile"};
  bool withClasses_;
};

}  // namespace corvantis::test
