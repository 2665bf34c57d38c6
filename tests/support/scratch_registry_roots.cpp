/*
 * Redirects HKEY_LOCAL_MACHINE and HKEY_USERS of this process to two scratch keys under
 * HKEY_CURRENT_USER, which itself stays as it is. While that holds, the helpers take the ordinary
 * root handles and paths and land in the scratch keys, opening and closing a key on each call.
 * They build and read raw value bytes, links and access lists. The real trust providers must be
 * loaded before the redirection, and the redirection undone before the scratch tree is deleted.
 */
#include "support/scratch_registry_roots.h"

#include <sddl.h>

#include "core/signature.h"

namespace corvantis::test {

namespace {

// Asks for the 64-bit view of the machine root, so a 32-bit process is not sent to the WOW6432Node
// keys. Other roots get no view flag.
REGSAM viewOf(HKEY root) { return root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0; }

std::wstring currentUserSid() {
  Handle token;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  token.reset(raw);
  // Large enough for each SID: a SID takes at most 68 bytes, and TOKEN_USER adds 16 in a 64-bit
  // process.
  unsigned char buffer[256];
  DWORD length = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &length)) return std::wstring();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return std::wstring();
  std::wstring sid = text;
  // The text was allocated by the conversion and is released once it has been copied.
  LocalFree(text);
  return sid;
}

// Replaces the key's access list alone; its owner stays. The key must have been opened with
// WRITE_DAC.
bool setDacl(HKEY key, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  const LONG status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return status == ERROR_SUCCESS;
}

// The signature check finds its trust providers under HKEY_LOCAL_MACHINE once per process; Wine
// keeps what it found then, and with the machine root pointed at an empty scratch key every file
// of the process would from then on read as signed. One real check first loads them from the real root.
void loadTrustProviders() {
  // A static initializer runs once per process, also with several threads, and a failed attempt is
  // not repeated.
  static const bool loaded = [] {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
    Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    // The verdict does not matter here; the call is made for the providers it loads.
    checkSignature(systemSignatureCalls(), path, file.get());
    return true;
  }();
  (void)loaded;
}

using NtDeleteKeyFunction = LONG(NTAPI*)(HANDLE);

// Removes a key and everything below it without following links, opening locked keys up first.
void removeTree(HKEY parent, const std::wstring& name) {
  {
    // Access is checked when a key is opened, so the list is opened up through a handle of its
    // own, and the key is opened again below with full rights.
    RegKey unlock;
    if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, WRITE_DAC, unlock.put()) == ERROR_SUCCESS) {
      // Allows everyone (WD) full key access (KA).
      setDacl(unlock.get(), L"D:(A;;KA;;;WD)");
    }
  }
  RegKey key;
  if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) return;
  DWORD type = 0;
  // The key was opened as the link itself, so its own SymbolicLinkValue can be seen. The children
  // of a link would be those of its target, which must not be deleted, so the loop is left out for
  // links.
  const bool link =
      RegQueryValueExW(key.get(), L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
      type == REG_LINK;
  if (!link) {
    for (;;) {
      wchar_t child[256];
      DWORD length = 256;
      // Index 0 each time: once a child is deleted the others move up, and a rising index would
      // skip some.
      if (RegEnumKeyExW(key.get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      const DWORD before = length;
      removeTree(key.get(), std::wstring(child, before));
      // Stop rather than loop when a child would not go.
      RegKey check;
      if (RegOpenKeyExW(key.get(), std::wstring(child, before).c_str(), REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE,
                        check.put()) == ERROR_SUCCESS) {
        break;
      }
    }
  }
  static const auto ntDeleteKey =
      reinterpret_cast<NtDeleteKeyFunction>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey"));
  // Deletes the key behind the handle, which for a link is the link and not its target. The
  // children have to be gone first, as a key with subkeys cannot be deleted this way.
  if (ntDeleteKey != nullptr) ntDeleteKey(key.get());
}

}  // namespace

// Gives UTF-16 little-endian bytes with a terminator, as the registry stores text: "AB" becomes 41
// 00 42 00 00 00.
std::vector<unsigned char> textBytes(const std::wstring& text) {
  std::vector<unsigned char> bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

ScratchRegistryRoots::ScratchRegistryRoots(const std::wstring& tag) {
  base_ = L"Software\\CorvantisTests\\" + tag + L"-" + std::to_wstring(GetCurrentProcessId());
  userSid_ = currentUserSid();
  // Removes what an earlier process with the same id may have left behind.
  removeTree(HKEY_CURRENT_USER, base_);
  loadTrustProviders();
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\HKLM").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      machine_.put(), nullptr) != ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\HKU").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      users_.put(), nullptr) != ERROR_SUCCESS) {
    // Leaves before either root is redirected.
    return;
  }
  // The second root is redirected only when the first was, and ready_ is true only when both were.
  ready_ = RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.get()) == ERROR_SUCCESS &&
           RegOverridePredefKey(HKEY_USERS, users_.get()) == ERROR_SUCCESS;
}

ScratchRegistryRoots::~ScratchRegistryRoots() {
  // A null key restores the real root. This runs even when the constructor stopped early, where it
  // changes nothing.
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegOverridePredefKey(HKEY_USERS, nullptr);
  machine_.reset();
  users_.reset();
  removeTree(HKEY_CURRENT_USER, base_);
}

// Missing parent keys are created too, and a key that already exists counts as a success.
bool ScratchRegistryRoots::createKey(HKEY root, const std::wstring& path) {
  RegKey key;
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | viewOf(root), nullptr, key.put(),
                         nullptr) == ERROR_SUCCESS;
}

// Creates the key when it is missing, so a test need not call createKey() first. Empty bytes store
// a value of length zero.
bool ScratchRegistryRoots::setValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
                                    const std::vector<unsigned char>& bytes) {
  RegKey key;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | viewOf(root), nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExW(key.get(), name.c_str(), 0, type, bytes.empty() ? nullptr : bytes.data(),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool ScratchRegistryRoots::setString(HKEY root, const std::wstring& path, const std::wstring& name,
                                     const std::wstring& text, DWORD type) {
  return setValue(root, path, name, type, textBytes(text));
}

// Each string keeps its own terminator and one more ends the list: {"a", "b"} becomes 61 00 00 00
// 62 00 00 00 00 00. An empty list is the final terminator alone.
bool ScratchRegistryRoots::setMultiString(HKEY root, const std::wstring& path, const std::wstring& name,
                                          const std::vector<std::wstring>& items) {
  std::vector<unsigned char> bytes;
  for (const std::wstring& item : items) {
    const std::vector<unsigned char> one = textBytes(item);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return setValue(root, path, name, REG_MULTI_SZ, bytes);
}

bool ScratchRegistryRoots::setNumber(HKEY root, const std::wstring& path, const std::wstring& name,
                                     std::uint32_t number) {
  std::vector<unsigned char> bytes(4);
  // Lowest byte first, as REG_DWORD is stored: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(number >> (8 * i));
  return setValue(root, path, name, REG_DWORD, bytes);
}

// Opens a link itself instead of following it, so a link whose target is missing still counts as
// there. A key that refuses access gives false.
bool ScratchRegistryRoots::keyExists(HKEY root, const std::wstring& path) {
  RegKey key;
  return RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE | viewOf(root), key.put()) ==
         ERROR_SUCCESS;
}

bool ScratchRegistryRoots::valueExists(HKEY root, const std::wstring& path, const std::wstring& name) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  return readValue(root, path, name, type, bytes);
}

// Asks for the size first and then for the data. A link in the path is followed here, unlike in
// keyExists(), and a value of length zero is read as empty bytes with success.
bool ScratchRegistryRoots::readValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD& type,
                                     std::vector<unsigned char>& bytes) {
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | viewOf(root), key.put()) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  bytes.assign(size, 0);
  return RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, bytes.empty() ? nullptr : bytes.data(), &size) ==
         ERROR_SUCCESS;
}

std::wstring ScratchRegistryRoots::readString(HKEY root, const std::wstring& path, const std::wstring& name) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readValue(root, path, name, type, bytes)) return std::wstring();
  // Halving the size drops an odd last byte, which keeps the index 2 * i + 1 within the bytes. The
  // text is then cut at the first null: 41 00 42 00 00 00 gives three characters, cut to "AB".
  std::wstring text(bytes.size() / 2, L'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text.substr(0, text.find(L'\0'));
}

// Splits the value at its nulls and leaves out empty strings, so the closing null adds no item.
// Reading goes on to the end of the bytes, past a double null. A missing value and an empty list
// both give no items.
std::vector<std::wstring> ScratchRegistryRoots::readMultiString(HKEY root, const std::wstring& path,
                                                                const std::wstring& name) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  std::vector<std::wstring> items;
  if (!readValue(root, path, name, type, bytes)) return items;
  std::wstring current;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto c = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c != L'\0') {
      current += c;
    } else if (!current.empty()) {
      items.push_back(current);
      current.clear();
    }
  }
  // Keeps a last string that was stored without its terminator.
  if (!current.empty()) items.push_back(current);
  return items;
}

std::vector<std::wstring> ScratchRegistryRoots::valueNames(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> names;
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | viewOf(root), key.put()) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    // A value name has at most 16383 characters, plus the terminator. `length` is set anew in each
    // round because the call overwrites it with the length of the name found.
    wchar_t name[16384];
    DWORD length = 16384;
    if (RegEnumValueW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Builds the kernel's path to a scratch key, which a link target needs: the kernel knows neither
// the HKEY names nor this process's redirection. For HKEY_LOCAL_MACHINE and "SOFTWARE\X" it is
// \Registry\User\, the user's SID, the scratch base, then \HKLM\SOFTWARE\X. Other roots are taken
// for HKEY_USERS.
std::wstring ScratchRegistryRoots::ntPathOf(HKEY root, const std::wstring& path) const {
  return L"\\Registry\\User\\" + userSid_ + L"\\" + base_ + (root == HKEY_LOCAL_MACHINE ? L"\\HKLM" : L"\\HKU") +
         (path.empty() ? L"" : L"\\" + path);
}

bool ScratchRegistryRoots::createLink(HKEY root, const std::wstring& path, HKEY targetRoot,
                                      const std::wstring& targetPath) const {
  RegKey link;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS | viewOf(root), nullptr,
                      link.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring target = ntPathOf(targetRoot, targetPath);
  // The data of a REG_LINK value is stored without a terminator, so the size is that of the
  // characters alone.
  return RegSetValueExW(link.get(), L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(target.data()),
                        static_cast<DWORD>(target.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool ScratchRegistryRoots::denyAccess(HKEY root, const std::wstring& path) {
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC | viewOf(root), key.put()) != ERROR_SUCCESS) return false;
  // Denies everyone full key access. The owner of a key may still change its access list, which is
  // how allowAccess() and removeTree() can open it up again.
  return setDacl(key.get(), L"D:(D;;KA;;;WD)");
}

bool ScratchRegistryRoots::allowAccess(HKEY root, const std::wstring& path) {
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC | viewOf(root), key.put()) != ERROR_SUCCESS) return false;
  return setDacl(key.get(), L"D:(A;;KA;;;WD)");
}

// Lays out the keys by which a user is found: the hive, on request the separate classes hive, the
// profile path under the machine root and the shell folders. An empty argument leaves its value
// out, so a test can build a user that lacks it. Results of the single writes are not reported.
void ScratchRegistryRoots::addUser(const std::wstring& sid, bool withClasses, const std::wstring& profile,
                                   const std::wstring& documents, const std::wstring& appData) {
  createKey(HKEY_USERS, sid);
  if (withClasses) createKey(HKEY_USERS, sid + L"_Classes");
  if (!profile.empty()) {
    setString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid,
              L"ProfileImagePath", profile);
  }
  const std::wstring shellFolders = sid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  if (!documents.empty()) setString(HKEY_USERS, shellFolders, L"Personal", documents);
  if (!appData.empty()) setString(HKEY_USERS, shellFolders, L"AppData", appData);
}

}  // namespace corvantis::test
