/*
 * Checks, copies, compares and deletes whole registry subtrees by recursion over open key handles.
 * Subkeys are opened as themselves, and a registry link stops the operation, so the recursion does
 * not wander into another part of the registry. One walk object passes through all levels and
 * refuses a tree that goes beyond its limits. The operations that change something report failure
 * through a message and do not undo what they have done, so the caller must use the created flag
 * or the deleted count to see how far they got. Permissions are compared separately, as lists of
 * access entries detached from the system's buffers.
 */
#include "autostart/contextmenu/key_tree.h"

#include <cwchar>
#include <set>
#include <tuple>

#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// NTSTATUS codes as NtDeleteKey returns them, not Win32 error codes, which is why
// keyDeleteStatusText handles them instead of windowsRefusedText.
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);

using NtDeleteKeyFunction = LONG(NTAPI*)(HANDLE);

NtDeleteKeyFunction ntDeleteKey() {
  // Looked up once, on first use, and kept. A null result is kept too, and deleteKeyTree tests for
  // it.
  static const NtDeleteKeyFunction function = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtDeleteKeyFunction>(GetProcAddress(ntdll, "NtDeleteKey")) : nullptr;
  }();
  return function;
}

bool withinLimits(KeyTreeWalk& walk, int depth, std::wstring& message) {
  if (walk.enter(depth)) return true;
  message = kKeyTooLargeText;
  return false;
}

// The subkey listing of the tree operations: too many names is "too large", any other failure
// means the key changed under us.
bool listSubkeys(HKEY key, std::vector<std::wstring>& names, std::wstring& message) {
  // All names are collected before the caller acts on them. Deleting keys during an enumeration by
  // index would shift the later ones and skip some.
  const LONG status = enumSubkeyNames(key, names, kKeyTreeMaxSubkeys);
  if (status == ERROR_SUCCESS) return true;
  message = status == ERROR_MORE_DATA ? kKeyTooLargeText : kKeyChangedText;
  return false;
}

// Opens a listed subkey itself, never a link's target. A subkey that vanished since the listing
// is skipped (true with no key) or, when it was needed, the changed text.
bool openTreeSubkey(HKEY parent, const std::wstring& name, REGSAM access, bool vanishedIsChange, RegKey& subkey,
                    std::wstring& message) {
  const LONG status = RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, access, subkey.put());
  // With vanishedIsChange false, a missing subkey returns true and leaves the key empty, so such
  // callers must test the key before using it. With it true, success means that the key is open.
  if (status == ERROR_FILE_NOT_FOUND || (vanishedIsChange && status == ERROR_PATH_NOT_FOUND)) {
    if (!vanishedIsChange) return true;
    message = kKeyChangedText;
    return false;
  }
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  if (isRegistryLink(subkey.get())) {
    message = kKeyLinkText;
    return false;
  }
  return true;
}

// One value at a time from RegEnumValueW, into buffers sized once from the key's longest name and data.
struct ValueCursor {
  std::vector<wchar_t> name;
  std::vector<BYTE> data;
  DWORD nameLength = 0;
  DWORD dataLength = 0;
  DWORD type = 0;

  LONG size(HKEY key) {
    DWORD longestName = 0;
    DWORD longestData = 0;
    const LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &longestName, &longestData, nullptr, nullptr);
    // The reported name length leaves out the terminating NUL, which RegEnumValueW needs room for.
    // The extra bytes also keep the data buffer from being empty when no value holds data.
    name.assign(static_cast<std::size_t>(longestName) + 2, L'\0');
    data.assign(static_cast<std::size_t>(longestData) + 2, 0);
    return status;
  }
  LONG read(HKEY key, DWORD index) {
    // Both lengths are in-out: the call takes the buffer sizes and leaves the actual lengths. They
    // must be set again before each read, or a short value would shrink the room for the next one.
    nameLength = static_cast<DWORD>(name.size());
    dataLength = static_cast<DWORD>(data.size());
    return RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
  }
  std::wstring valueName() const { return std::wstring(name.data(), nameLength); }
};

std::tuple<BYTE, ACCESS_MASK, std::vector<BYTE>> aceIdentity(const DaclAce& ace) {
  return {ace.type, ace.mask, ace.sid};
}

// The path's pieces joined again without empty ones; empty when it has none.
std::wstring cleanPath(const std::wstring& path) {
  // "\A\\B\" becomes "A\B", and a path made only of backslashes becomes empty, which the callers
  // refuse.
  std::wstring joined;
  for (const std::wstring& piece : split(path, L'\\')) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += L'\\';
    joined += piece;
  }
  return joined;
}

}  // namespace

// An empty path opens a second handle to the root itself. The key lets go of its old handle first,
// so the root must not be the handle that this same key object holds.
LONG openRegKey(RegKey& key, HKEY root, const std::wstring& path, REGSAM access, DWORD options) {
  key.reset();
  return RegOpenKeyExW(root, path.empty() ? nullptr : path.c_str(), options, access, key.put());
}

LONG openKeyNoLinks(HKEY root, const std::wstring& path, REGSAM access, RegKey& key, bool& isLink) {
  isLink = false;
  key.reset();
  const std::wstring pieces = cleanPath(path);
  if (pieces.empty()) return ERROR_INVALID_PARAMETER;
  const LONG status = openKeyWithoutLinks(root, pieces, access, false, key);
  // The link marker is a status of the helper, not one for callers. It is turned into an ordinary
  // access-denied code, and isLink carries the real reason.
  if (status != kRegistryLinkRefused) return status;
  isLink = true;
  return ERROR_ACCESS_DENIED;
}

bool openMenuKeyChecked(HKEY root, const std::wstring& path, REGSAM access, RegKey& key, std::wstring& message) {
  bool isLink = false;
  const LONG status = openKeyNoLinks(root, path, access, key, isLink);
  if (status == ERROR_SUCCESS) return true;
  // Tested before the status, because a refused link arrives as access denied and would otherwise
  // get the general refusal text.
  if (isLink) {
    message = kKeyLinkText;
  } else if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    message = kMenuEntryGoneText;
  } else {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
  }
  return false;
}

bool openOrCreateKeyPath(HKEY root, const std::wstring& path, RegKey& key, std::wstring& message) {
  // Query, create subkeys, list subkeys: what a parent of a copy needs.
  constexpr REGSAM kAccess = KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;
  key.reset();
  const std::wstring pieces = cleanPath(path);
  if (pieces.empty()) {
    message = kMenuEntryGoneText;
    return false;
  }
  const LONG status = openKeyWithoutLinks(root, pieces, kAccess, true, key);
  if (status == ERROR_SUCCESS) return true;
  message = status == kRegistryLinkRefused ? kKeyLinkText : windowsRefusedText(static_cast<std::uint32_t>(status));
  return false;
}

std::wstring parentKeyPath(const std::wstring& path) {
  // "A\B\C" gives "A\B", but a path without a backslash comes back unchanged. A loop that climbs
  // with this must stop when the path no longer gets shorter.
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

// Changes nothing; it finds out beforehand whether a copy or a deletion would meet an obstacle.
// The key passed in is not itself tested for permissions or for being a link, only the keys below
// it.
bool checkKeyTree(HKEY key, bool withDelete, bool testPermissions, int depth, KeyTreeWalk& walk,
                  std::wstring& message) {
  if (!withinLimits(walk, depth, message)) return false;
  std::vector<std::wstring> names;
  if (!listSubkeys(key, names, message)) return false;
  for (const std::wstring& name : names) {
    RegKey subkey;
    // Asking for DELETE here makes a missing right show up as a failed open, before anything has
    // been removed.
    if (!openTreeSubkey(key, name, KEY_READ | (withDelete ? DELETE : 0), false, subkey, message)) return false;
    if (!subkey) continue;  // gone meanwhile: nothing to check
    if (testPermissions && keyHasOwnPermissions(subkey.get(), key)) {
      message = kKeyOwnPermissionsText;
      return false;
    }
    if (!checkKeyTree(subkey.get(), withDelete, testPermissions, depth + 1, walk, message)) return false;
  }
  return true;
}

// Creates the key, then its values, then its subkeys. Values are copied as raw bytes with their
// type, so expandable text stays unexpanded. The new keys get the permissions that Windows gives
// them by default; those of the source are not carried over.
bool copyKeyTree(HKEY source, HKEY destinationParent, const std::wstring& name, int depth, KeyTreeWalk& walk,
                 bool& created, std::wstring& message) {
  if (!withinLimits(walk, depth, message)) return false;
  RegKey copy;
  DWORD disposition = 0;
  LONG status = RegCreateKeyExW(destinationParent, name.c_str(), 0, nullptr, REG_OPTION_OPEN_LINK, KEY_READ | KEY_WRITE,
                                nullptr, copy.put(), &disposition);
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  if (disposition != REG_CREATED_NEW_KEY) {
    message = kKeyChangedText;  // it turned up after the check
    return false;
  }
  // Set only once this call has made the key itself. After a failure the caller can then tell a
  // half-finished copy from a key that somebody else put there.
  created = true;

  ValueCursor cursor;
  status = cursor.size(source);
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  std::size_t copied = 0;
  for (DWORD index = 0;; ++index) {
    status = cursor.read(source, index);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      message = kKeyChangedText;  // ERROR_MORE_DATA: a value grew while we copied
      return false;
    }
    if (cursor.nameLength != wcsnlen(cursor.name.data(), cursor.nameLength)) {
      message = kKeyValueNameText;  // a NUL inside the name: RegSetValueExW would cut it
      return false;
    }
    status =
        RegSetValueExW(copy.get(), cursor.valueName().c_str(), 0, cursor.type, cursor.data.data(), cursor.dataLength);
    if (status != ERROR_SUCCESS) {
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    if (++copied > kKeyTreeMaxValues) {
      message = kKeyTooLargeText;
      return false;
    }
  }

  std::vector<std::wstring> names;
  if (!listSubkeys(source, names, message)) return false;
  for (const std::wstring& subName : names) {
    RegKey subkey;
    if (!openTreeSubkey(source, subName, KEY_READ, true, subkey, message)) return false;
    // This level does not need the flag: a subkey lies inside the copy, whose own flag has already
    // been reported.
    bool subCreated = false;
    if (!copyKeyTree(subkey.get(), copy.get(), subName, depth + 1, walk, subCreated, message)) return false;
  }
  RegFlushKey(copy.get());
  return true;
}

std::wstring keyDeleteStatusText(LONG status) {
  if (status == kStatusAccessDenied) return L"Windows refused: access denied.";
  if (status == kStatusCannotDelete) return kKeyChangedText;
  // Eight hex digits keep the usual look of a status: 0xC0000034 ends up as "(status 0xC0000034)".
  wchar_t hex[48];
  formatShort(hex, L"%08lX", static_cast<unsigned long>(status));
  return std::wstring(L"Windows refused: the key cannot be deleted (status 0x") + hex + L").";
}

// Works from the leaves upwards, because NtDeleteKey refuses a key that still has subkeys. A
// failure halfway leaves the earlier deletions in place, and the deleted count includes them.
bool deleteKeyTree(HKEY key, int depth, KeyTreeWalk& walk, int& deleted, std::wstring& message) {
  if (!withinLimits(walk, depth, message)) return false;
  std::vector<std::wstring> names;
  if (!listSubkeys(key, names, message)) return false;
  for (const std::wstring& name : names) {
    RegKey subkey;
    if (!openTreeSubkey(key, name, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, false, subkey, message)) {
      return false;
    }
    if (!subkey) continue;
    if (!deleteKeyTree(subkey.get(), depth + 1, walk, deleted, message)) return false;
  }
  const NtDeleteKeyFunction remove = ntDeleteKey();
  if (remove == nullptr) {
    message = L"Windows refused: the key cannot be deleted.";
    return false;
  }
  // Deletes by handle, so it removes the very key that was opened and checked, even if its path
  // has come to mean something else. The handle needs DELETE access. A subkey created after the
  // listing makes this fail, which is reported as a changed key.
  const LONG status = remove(key);
  if (status != 0) {
    message = keyDeleteStatusText(status);
    return false;
  }
  ++deleted;
  return true;
}

bool readKeyValues(HKEY key, KeyValueMap& values) {
  values.clear();
  ValueCursor cursor;
  if (cursor.size(key) != ERROR_SUCCESS) return false;
  for (DWORD index = 0; index < kKeyTreeMaxValues; ++index) {
    const LONG status = cursor.read(key, index);
    if (status == ERROR_NO_MORE_ITEMS) return true;
    if (status != ERROR_SUCCESS) return false;
    // Value names ignore case in the registry, so lower-case names let two keys compare equal. The
    // data is cut to its actual length because the shared buffer may still hold bytes of an
    // earlier, longer value.
    values[toLower(cursor.valueName())] = {
        cursor.type, std::vector<BYTE>(cursor.data.begin(), cursor.data.begin() + cursor.dataLength)};
  }
  return false;  // 100000 values or more: never taken for the same
}

// True means proven equal: an unreadable key, a link or a tree beyond the limits counts as
// different. Values are compared by name, type and bytes; permissions are not compared.
bool sameKeyTree(HKEY a, HKEY b, int depth, KeyTreeWalk& walk) {
  if (!walk.enter(depth)) return false;
  KeyValueMap valuesA;
  KeyValueMap valuesB;
  if (!readKeyValues(a, valuesA) || !readKeyValues(b, valuesB) || valuesA != valuesB) return false;
  std::vector<std::wstring> namesA;
  std::vector<std::wstring> namesB;
  if (enumSubkeyNames(a, namesA, kKeyTreeMaxSubkeys) != ERROR_SUCCESS ||
      enumSubkeyNames(b, namesB, kKeyTreeMaxSubkeys) != ERROR_SUCCESS || namesA.size() != namesB.size()) {
    return false;
  }
  // Subkey names are unique within a key and both lists are equally long, so finding each name of
  // the first key in the second is enough to show that the sets match.
  for (const std::wstring& name : namesA) {
    RegKey subA;
    RegKey subB;
    if (RegOpenKeyExW(a, name.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, subA.put()) != ERROR_SUCCESS ||
        RegOpenKeyExW(b, name.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, subB.put()) != ERROR_SUCCESS) {
      return false;
    }
    if (isRegistryLink(subA.get()) || isRegistryLink(subB.get())) return false;
    if (!sameKeyTree(subA.get(), subB.get(), depth + 1, walk)) return false;
  }
  return true;
}

bool readDaclAces(HKEY key, std::vector<DaclAce>& aces, bool& isProtected) {
  aces.clear();
  isProtected = false;
  DWORD size = 0;
  LONG status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
  // The first call passes no buffer and is meant to fail with the size needed; any other outcome
  // means that the descriptor cannot be read.
  if (status != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::vector<BYTE> buffer(size);
  status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size);
  if (status != ERROR_SUCCESS) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(buffer.data(), &control, &revision)) return false;
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // A missing or null DACL has no entries to compare, so it is reported as a failure instead of an
  // empty list.
  if (!GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;
  }
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Other entry types, such as object entries, are laid out differently and cannot be read
    // through the structure below, so the whole list is given up. The entries gathered so far stay
    // in the vector, and the caller must not use them after a false result.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) return false;
    // Allowed and denied entries share one layout: header, mask, then the SID.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    const auto* sidBytes = static_cast<const BYTE*>(sid);
    DaclAce entry;
    entry.type = header->AceType;
    entry.flags = header->AceFlags;
    entry.mask = ace->Mask;
    // The SID points into the local buffer, so its bytes are copied to outlive this call.
    entry.sid.assign(sidBytes, sidBytes + GetLengthSid(sid));
    aces.push_back(std::move(entry));
  }
  return true;
}

// In doubt the answer is true: a DACL that cannot be read or that is protected from inheritance
// counts as the key's own.
bool keyHasOwnPermissions(HKEY key, HKEY parent) {
  std::vector<DaclAce> aces;
  bool isProtected = false;
  if (!readDaclAces(key, aces, isProtected) || isProtected) return true;
  std::vector<DaclAce> parentAces;
  bool parentProtected = false;
  // Clearing drops a partly read list. With nothing known to be passed on, any entry set directly
  // on the key then counts as its own.
  if (!readDaclAces(parent, parentAces, parentProtected)) parentAces.clear();
  std::set<std::tuple<BYTE, ACCESS_MASK, std::vector<BYTE>>> passedOn;
  for (const DaclAce& ace : parentAces) {
    if (ace.flags & CONTAINER_INHERIT_ACE) passedOn.insert(aceIdentity(ace));
  }
  for (const DaclAce& ace : aces) {
    // An entry without the inherited flag is still accepted when the parent passes on the same
    // type, mask and SID. If the parent hands down read access for a group and the key holds the
    // same entry as an explicit one, that is not a permission of its own.
    if (!(ace.flags & INHERITED_ACE) && passedOn.count(aceIdentity(ace)) == 0) return true;
  }
  return false;
}

}  // namespace corvantis::autostart
