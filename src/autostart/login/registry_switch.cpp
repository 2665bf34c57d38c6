// Switching registry login items off and on: Windows' StartupApproved records, the set-aside forms
// of Corvantis, and deleting a value behind a backup. Keys below HKEY_USERS are opened without
// following registry links, so a link a user planted never turns a write somewhere else.
#include <cstring>

#include "autostart/backup_store.h"
#include "autostart/login/login_actions.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Switches registry values by writing a StartupApproved record or by moving the value to a
// set-aside place, and deletes them after a backup. The writers go through openTargetKey and
// setValue, and sameValue checks on read-back that new data was really kept. setAsideRunValue
// builds on moveRegistryValue, which copies before it deletes, and then tidies up with
// deleteKeyIfEmpty. Functions that return false leave the reason in the message, except
// approvalValueExists, which only answers a question.
bool sameValue(const RegValue& a, const RegValue& b) { return a.type == b.type && a.data == b.data; }

LONG setValue(HKEY key, const std::wstring& name, const RegValue& value) {
  return RegSetValueExW(key, name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                        static_cast<DWORD>(value.data.size()));
}

}  // namespace

bool writeApprovalState(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name, bool on,
                        std::wstring& message) {
  // The registry functions used here take names that end at the first NUL, so such a name would
  // address a different value.
  if (holdsNul(name)) {
    message = kNulInName;
    return false;
  }
  RegKey key;
  LONG status = openTargetKey(root, subkey, view | KEY_QUERY_VALUE | KEY_SET_VALUE, true, key);
  if (status != ERROR_SUCCESS) {
    message = refusedText(static_cast<DWORD>(status));
    return false;
  }
  // The record has 12 bytes: byte 0 is 2 for on and 3 for off, bytes 1 to 3 stay zero, and bytes 4
  // to 11 hold the time of switching off. For on the time stays zero.
  RegValue record{REG_BINARY, std::vector<unsigned char>(12, 0)};
  record.data[0] = on ? 2 : 3;
  if (!on) {
    const std::uint64_t now = nowFileTime();
    std::memcpy(record.data.data() + 4, &now, 8);
  }
  status = setValue(key.get(), name, record);
  if (status != ERROR_SUCCESS) {
    message = refusedText(static_cast<DWORD>(status));
    return false;
  }
  RegValue written;
  if (regQueryValue(key.get(), name, written) != ERROR_SUCCESS || !sameValue(written, record)) {
    message = L"Windows did not keep the change.";
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

bool approvalValueExists(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name) {
  RegKey key;
  if (openTargetKey(root, subkey, view | KEY_QUERY_VALUE, false, key) != ERROR_SUCCESS) return false;
  // With no buffers this asks only whether the value exists. Any failure, including a refused open
  // above, counts as no.
  return RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void remarkSwitchedOff(const Entry& entry, bool forEachUser, const std::wstring& listName) {
  // The SID must fit the kind of place: a real user SID for a user's list, none for the machine's.
  // Otherwise the record would go to the wrong list.
  if (forEachUser ? !isUserSid(entry.sid) : !entry.sid.empty()) return;
  const RegPlace place = approvedPlace(forEachUser, listName, entry.sid);
  // Best effort: the caller learns nothing of a failure.
  std::wstring ignored;
  writeApprovalState(place.root, place.subkey, place.view, entry.key, false, ignored);
}

// Moves a value to another key or name as copy, check, delete, so the original stays until the
// copy is known to be good. With keepExisting a value already at the target wins and the source is
// still removed. Within one key the two names must differ, ignoring case, as the final delete
// would otherwise remove the moved value.
bool moveRegistryValue(HKEY root, const std::wstring& from, const std::wstring& to, REGSAM view,
                       const std::wstring& fromName, const std::wstring& toName, bool keepExisting,
                       std::wstring& message) {
  if (holdsNul(fromName) || holdsNul(toName)) {
    message = kNulInName;
    return false;
  }
  RegKey source;
  LONG status = openTargetKey(root, from, view | KEY_QUERY_VALUE | KEY_SET_VALUE, false, source);
  RegValue value;
  if (status == ERROR_SUCCESS) status = regQueryValue(source.get(), fromName, value);
  if (status != ERROR_SUCCESS) {
    message = status == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(status));
    return false;
  }
  // Key paths ignore case in the registry. For a rename inside one key the open handle is used for
  // both sides.
  const bool sameKey = equalsNoCase(from, to);
  RegKey otherKey;
  if (!sameKey) {
    status = openTargetKey(root, to, view | KEY_QUERY_VALUE | KEY_SET_VALUE, true, otherKey);
    if (status != ERROR_SUCCESS) {
      message = refusedText(static_cast<DWORD>(status));
      return false;
    }
  }
  const HKEY target = sameKey ? source.get() : otherKey.get();
  // Kept so that a copy that fails its check can be replaced by what stood there before.
  RegValue previous;
  const bool existed = regQueryValue(target, toName, previous) == ERROR_SUCCESS;
  if (!(keepExisting && existed)) {
    status = setValue(target, toName, value);
    if (status != ERROR_SUCCESS) {
      message = refusedText(static_cast<DWORD>(status));
      return false;
    }
    RegValue copy;
    if (regQueryValue(target, toName, copy) != ERROR_SUCCESS || !sameValue(copy, value)) {
      if (existed) {
        setValue(target, toName, previous);
      } else {
        RegDeleteValueW(target, toName.c_str());
      }
      message = L"Windows did not keep the moved value: nothing was changed.";
      return false;
    }
  }
  status = RegDeleteValueW(source.get(), fromName.c_str());
  // A source value that vanished in the meantime is fine, since the move wanted it gone.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    message = refusedText(static_cast<DWORD>(status));
    return false;
  }
  RegFlushKey(target);
  if (!sameKey) RegFlushKey(source.get());
  return true;
}

bool setAsideRunValue(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name, bool on,
                      std::wstring& message) {
  const std::wstring setAside = subkey + L"\\" + kDisabledSubkey;
  // Switching off overwrites an older set-aside copy, as the live value is the current one.
  // Switching on keeps a live value that has appeared since and drops the set-aside copy.
  if (!on) return moveRegistryValue(root, subkey, setAside, view, name, name, false, message);
  if (!moveRegistryValue(root, setAside, subkey, view, name, name, true, message)) return false;
  deleteKeyIfEmpty(root, setAside, view);
  return true;
}

// Removes the key only when it has neither values nor subkeys; a failure is silently ignored. A
// path without a parent is left alone, because the delete needs the parent's handle and the last
// part of the path.
void deleteKeyIfEmpty(HKEY root, const std::wstring& subkey, REGSAM view) {
  const std::wstring parentPath = folderOf(subkey);
  RegKey parent;
  RegKey key;
  if (parentPath.empty() || openTargetKey(root, parentPath, view | KEY_QUERY_VALUE, false, parent) != ERROR_SUCCESS ||
      openTargetKey(root, subkey, view | KEY_QUERY_VALUE, false, key) != ERROR_SUCCESS) {
    return;
  }
  DWORD subkeys = 0;
  DWORD values = 0;
  // The value count matters most here: RegDeleteKeyExW refuses a key with subkeys but deletes one
  // that still has values.
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    return;
  }
  // Closed first, because Windows removes a deleted key only after its last handle is closed.
  key.reset();
  RegDeleteKeyExW(parent.get(), fileNameOf(subkey).c_str(), view, 0);
}

bool deleteValueWithBackup(const Entry& entry, HKEY root, const std::wstring& subkey, REGSAM view,
                           const std::wstring& name, std::wstring& message) {
  RegKey key;
  // Opened for writing before the backup is made, so a missing key or refused access leaves no
  // needless backup.
  LONG status = openTargetKey(root, subkey, view | KEY_SET_VALUE, false, key);
  if (status != ERROR_SUCCESS) {
    message = status == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(status));
    return false;
  }
  const std::wstring backupId = AutorunBackupStore::saveRegistryValue(entry, root, subkey, view, name, message);
  if (backupId.empty()) return false;
  status = RegDeleteValueW(key.get(), name.c_str());
  if (status != ERROR_SUCCESS) {
    // Nothing was deleted by this call, so its backup is dropped again.
    AutorunBackupStore::discard(backupId);
    message = status == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(status));
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

}  // namespace corvantis::autostart
