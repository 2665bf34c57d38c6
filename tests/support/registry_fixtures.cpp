/*
 * Registry helpers for tests, and two fixtures built on them that own keys for their lifetime. The
 * helpers open or create the key on each call and report failure as false or empty text, and the
 * text and DWORD writers both end in setRegBytes. The view argument is added to the access rights,
 * so a value must be read with the view it was written with wherever the registry keeps separate
 * 32-bit and 64-bit views. The fixtures name their keys by process id and a shared counter, which
 * keeps parallel test processes apart, and delete them in their destructors.
 */
#include "support/registry_fixtures.h"

#include <winternl.h>

#include <atomic>

#include "core/handle.h"

namespace corvantis::test {

namespace {

// Shared by both fixture types and atomic, so fixtures made on different threads of one process
// still get different numbers.
std::atomic<unsigned> fixtureCounter{0};

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr wchar_t kUserShellFolders[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

}  // namespace

bool createRegKey(HKEY root, const std::wstring& subkey, REGSAM view) {
  RegKey key;
  return RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr) ==
         ERROR_SUCCESS;
}

bool setRegBytes(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD type,
                 const std::vector<unsigned char>& bytes, REGSAM view) {
  RegKey key;
  if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExW(key.get(), name.c_str(), 0, type, bytes.empty() ? nullptr : bytes.data(),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool setRegValueCountedName(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD type,
                            const std::vector<unsigned char>& bytes, REGSAM view) {
  using SetValue = LONG(NTAPI*)(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*, ULONG);
  // Looked up at run time; if ntdll lacks the export, the function returns false before it opens
  // anything.
  const auto setValue = reinterpret_cast<SetValue>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey"));
  RegKey key;
  if (!setValue || RegOpenKeyExW(root, subkey.c_str(), 0, KEY_SET_VALUE | view, key.put()) != ERROR_SUCCESS) {
    return false;
  }
  UNICODE_STRING counted{};
  counted.Buffer = const_cast<wchar_t*>(name.data());
  // Length counts bytes and no terminator, so a name of three characters with a NUL in the middle
  // gives 6 and is stored whole.
  counted.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  // The native call takes a non-const pointer, so it gets a copy and the caller's bytes stay
  // const.
  std::vector<unsigned char> data = bytes;
  return setValue(key.get(), &counted, 0, type, data.empty() ? nullptr : data.data(),
                  static_cast<ULONG>(data.size())) == 0;
}

bool setRegText(HKEY root, const std::wstring& subkey, const std::wstring& name, const std::wstring& text, DWORD type,
                REGSAM view) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.c_str());
  // Two bytes per character plus the closing NUL that c_str() guarantees: "ab" is stored as 6
  // bytes.
  return setRegBytes(root, subkey, name, type, std::vector<unsigned char>(begin, begin + (text.size() + 1) * 2), view);
}

bool setRegDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD value, REGSAM view) {
  const auto* begin = reinterpret_cast<const unsigned char*>(&value);
  return setRegBytes(root, subkey, name, REG_DWORD, std::vector<unsigned char>(begin, begin + 4), view);
}

bool readRegBytes(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD& type,
                  std::vector<unsigned char>& bytes, REGSAM view) {
  RegKey key;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size. If the value grows before the
  // second query, that one fails and the result is false.
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  bytes.assign(size, 0);
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, bytes.empty() ? nullptr : bytes.data(), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The second query sets size to the bytes it really wrote, which may be fewer if the value
  // shrank in between.
  bytes.resize(size);
  return true;
}

std::wstring readRegText(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM view) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRegBytes(root, subkey, name, type, bytes, view) || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::wstring();
  }
  // Registry text need not end in a NUL, so the length comes from the byte count; an odd last byte
  // is dropped. Without a NUL, find returns npos and substr keeps the whole text.
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  return text.substr(0, text.find(L'\0'));
}

bool regKeyExists(HKEY root, const std::wstring& subkey, REGSAM view) {
  RegKey key;
  // False also when the key exists but may not be opened for reading values.
  return RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS;
}

bool regValueExists(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM view) {
  RegKey key;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return false;
  return RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The shared parent key stays: deleting it while another test process creates a key below it fails that creation.
ScratchMachineKey::ScratchMachineKey(const std::wstring& tag)
    : path_(L"SOFTWARE\\CorvantisTest\\" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(fixtureCounter++)) {
  createRegKey(HKEY_LOCAL_MACHINE, path_, KEY_WOW64_64KEY);
}

ScratchMachineKey::~ScratchMachineKey() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
  // Names the 64-bit view the key was created in. RegDeleteKeyExW refuses a key that still has
  // subkeys, so the tree is deleted first.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_64KEY, 0);
}

// Process 812 with counter 3 gives the SID S-1-5-21-4242-812-3-1001. The profile_ member is
// constructed before the body runs, so its path is ready for the profile list entry and the
// Startup folder.
FixtureUser::FixtureUser(bool withClasses)
    : sid_(L"S-1-5-21-4242-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(fixtureCounter++) +
           L"-1001"),
      withClasses_(withClasses) {
  // Creating the Software key also creates the <sid> key above it, which stands for the user's
  // hive.
  createRegKey(HKEY_USERS, software());
  if (withClasses_) createRegKey(HKEY_USERS, sid_ + L"_Classes");
  setRegText(HKEY_LOCAL_MACHINE, kProfileList + sid_, L"ProfileImagePath", profile_.path(), REG_EXPAND_SZ,
             KEY_WOW64_64KEY);
  CreateDirectoryW(startupFolder().c_str(), nullptr);
  setRegText(HKEY_USERS, sid_ + kUserShellFolders, L"Startup", startupFolder(), REG_EXPAND_SZ);
}

FixtureUser::~FixtureUser() {
  // The registry entries go first; profile_ is destroyed after this body, so no entry is left
  // naming a removed folder. The classes key is deleted without asking withClasses_, since
  // deleting a missing key merely returns an error.
  RegDeleteTreeW(HKEY_USERS, sid_.c_str());
  RegDeleteTreeW(HKEY_USERS, (sid_ + L"_Classes").c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProfileList + sid_).c_str());
}

}  // namespace corvantis::test
