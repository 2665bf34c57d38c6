// Restoring a backup: exactly what was saved goes back, nothing present is written over, and the
// backup is used up once the entry is back. Text backups go to the kind that wrote them.
#include "autostart/backup_store.h"
#include "autostart/backup_store_internal.h"
#include "autostart/cmdline/locations.h"
#include "autostart/userenv/user_files.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

using namespace backup_internal;

constexpr wchar_t kLeadsElsewhere[] = L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.";
constexpr DWORD kKeptAttributes = 0x2027;  // read-only, hidden, system, archive, not content indexed

// openTargetKey() reports a refused link with a status of its own, which gets its own sentence;
// other statuses go through refusedText().
std::wstring registryRefusal(LONG status) {
  return status == kRegistryLinkRefused ? std::wstring(kLinkRefusal) : refusedText(static_cast<std::uint32_t>(status));
}

// How a value is named in a sentence.
std::wstring shownValueName(const std::wstring& name) { return name.empty() ? L"(Default)" : name; }

// The key of a registry backup: a known root, a subkey and a view of 0, 256 or 512.
struct RegistryPlace {
  HKEY root = nullptr;
  std::wstring subkey;
  // Combined with the access rights at each open: 256 is KEY_WOW64_64KEY, 512 is KEY_WOW64_32KEY
  // and 0 is the process's default view.
  REGSAM view = 0;
};

// Fills the place even when it returns false, so callers may use it only after true. A root name
// that is not known gives a null root and fails the last test.
bool readRegistryPlace(const json::Value& data, RegistryPlace& place) {
  place.root = AutorunBackupStore::rootFromName(AutorunBackupStore::jsonWide(data.member("root")));
  place.subkey = AutorunBackupStore::readTextField(data, "subkey");
  const json::Value& view = data.member("view");
  // A view that is missing or not a number counts as 0. The test at the end looks at this wide
  // number and not at the narrowed place.view, so 4294967552, which would narrow to 256, is
  // refused.
  const std::int64_t number = view.kind == json::Value::Number ? wholeNumberOf(view) : 0;
  place.view = static_cast<REGSAM>(number);
  return place.root != nullptr && !place.subkey.empty() && (number == 0 || number == 256 || number == 512);
}

// A value without bytes is legal in the registry and is written as a null pointer with size 0. The
// error is set only on failure.
bool setValue(HKEY key, const std::wstring& name, const RegValue& value, std::wstring& error) {
  const LONG status = RegSetValueExW(key, name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                                     static_cast<DWORD>(value.data.size()));
  if (status == ERROR_SUCCESS) return true;
  error = refusedText(static_cast<std::uint32_t>(status));
  return false;
}

// Removes a key tree the failed restore created (it did not exist before).
void removeCreatedKey(const RegistryPlace& place) {
  RegKey key;
  if (openTargetKey(place.root, place.subkey, place.view | DELETE | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS,
                    false, key) != ERROR_SUCCESS) {
    return;
  }
  if (RegDeleteTreeW(key.get(), nullptr) != ERROR_SUCCESS) return;
  // Closed before the key is deleted, since a deleted key lingers until its last handle is closed.
  key.reset();
  const std::size_t slash = place.subkey.rfind(L'\\');
  if (slash == std::wstring::npos) {
    RegDeleteKeyExW(place.root, place.subkey.c_str(), place.view, 0);
    return;
  }
  RegKey parent;
  if (openTargetKey(place.root, place.subkey.substr(0, slash), place.view | KEY_QUERY_VALUE, false, parent) ==
      ERROR_SUCCESS) {
    RegDeleteKeyExW(parent.get(), place.subkey.substr(slash + 1).c_str(), place.view, 0);
  }
}

}  // namespace

bool AutorunBackupStore::userHiveLoaded(HKEY root, const std::wstring& subkey, std::wstring& error) {
  if (root != HKEY_USERS) return true;
  // Without a backslash find() gives npos and the whole subkey is taken as the user's part.
  const std::wstring user = subkey.substr(0, subkey.find(L'\\'));
  RegKey key;
  const LONG status = RegOpenKeyExW(HKEY_USERS, user.c_str(), 0, KEY_QUERY_VALUE, key.put());
  if (status == ERROR_SUCCESS) return true;
  error = status == ERROR_FILE_NOT_FOUND ? L"That user's registry is not loaded: restore it while they are signed in."
                                         : refusedText(static_cast<std::uint32_t>(status));
  return false;
}

// Creates the keys in the order of the record and stops at the first failure, then takes back the
// tree it began, so that a later attempt is not refused because half a key is present.
bool AutorunBackupStore::restoreRegistryKey(const json::Value& data, std::wstring& error) {
  RegistryPlace place;
  const json::Value& keys = data.member("keys");
  if (!readRegistryPlace(data, place) || keys.kind != json::Value::Array || keys.array.empty()) {
    error = kDamaged;
    return false;
  }
  // Must come before the test for an existing key: with the hive not loaded, that test would find
  // nothing and take the key for deleted.
  if (!userHiveLoaded(place.root, place.subkey, error)) return false;
  {
    RegKey present;
    const LONG status = openTargetKey(place.root, place.subkey, place.view | KEY_QUERY_VALUE, false, present);
    if (status == ERROR_SUCCESS) {
      error = regPathText(place.root, place.subkey) + L" already exists: restoring would overwrite it.";
      return false;
    }
    // Only "not found" shows that the key is absent. After any other status it might exist, and
    // removeCreatedKey() could then delete a key that was there before.
    if (status != ERROR_FILE_NOT_FOUND) {
      error = registryRefusal(status);
      return false;
    }
  }
  bool created = false;
  bool ok = true;
  for (const json::Value& object : keys.array) {
    if (!ok) break;
    const std::wstring path = object.kind == json::Value::Object ? readTextField(object, "path") : std::wstring();
    // The path is relative to the saved key and empty for the key itself: with the subkey
    // "Software\A", "B\C" opens "Software\A\B\C". A backslash at either end counts as damage.
    if (object.kind != json::Value::Object || (!path.empty() && (path.front() == L'\\' || path.back() == L'\\'))) {
      error = kDamaged;
      ok = false;
      break;
    }
    RegKey key;
    const LONG status = openTargetKey(place.root, path.empty() ? place.subkey : place.subkey + L"\\" + path,
                                      place.view | KEY_SET_VALUE, true, key);
    if (status != ERROR_SUCCESS) {
      error = registryRefusal(status);
      ok = false;
      break;
    }
    // Set only after a key was opened for creation, so a refusal at the very first key removes
    // nothing.
    created = true;
    const json::Value& values = object.member("values");
    if (values.kind == json::Value::Array) {
      for (const json::Value& item : values.array) {
        std::wstring name;
        RegValue value;
        if (!valueFromJson(item, name, value)) {
          error = kDamaged;
          ok = false;
        } else {
          ok = setValue(key.get(), name, value, error);
        }
        if (!ok) break;
      }
    }
    // Asks Windows to write the key to disk now, because restore() deletes the backup soon after.
    if (ok) RegFlushKey(key.get());
  }
  if (!ok && created) removeCreatedKey(place);
  return ok;
}

// Puts one value back, creating its key when that is gone; other values in the key are left as
// they are. The saved value is written only when the name is free or, for one kind, holds the
// Windows default.
bool AutorunBackupStore::restoreRegistryValue(const json::Value& data, const autostart::Entry& entry,
                                              std::wstring& error) {
  RegistryPlace place;
  std::wstring name;
  RegValue saved;
  if (!readRegistryPlace(data, place) || !valueFromJson(data.member("value"), name, saved)) {
    error = kDamaged;
    return false;
  }
  if (!userHiveLoaded(place.root, place.subkey, error)) return false;
  RegKey key;
  LONG status = openTargetKey(place.root, place.subkey, place.view | KEY_QUERY_VALUE | KEY_SET_VALUE, true, key);
  if (status != ERROR_SUCCESS) {
    error = registryRefusal(status);
    return false;
  }
  RegValue present;
  status = regQueryValue(key.get(), name, present);
  if (status == ERROR_SUCCESS) {
    const autostart::KindModule& kind = autostart::kindModule(entry.kind);
    std::wstring text;
    // The one case in which a present value is replaced: for Hijacks, a text value that the kind
    // itself recognises as the Windows default. Values of another type, and entries of another
    // kind, count as present and stop the restore.
    const bool holdsDefault = entry.kind == autostart::Kind::Hijacks && kind.holdsWindowsDefault != nullptr &&
                              (present.type == REG_SZ || present.type == REG_EXPAND_SZ) && present.asText(text) &&
                              kind.holdsWindowsDefault(entry, text);
    if (!holdsDefault) {
      error = L"\"" + shownValueName(name) + L"\" already exists in " + regPathText(place.root, place.subkey) +
              L": restoring would overwrite it.";
      return false;
    }
  } else if (status != ERROR_FILE_NOT_FOUND) {
    // Here it is not known whether a value exists, so nothing is written.
    error = refusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  if (!setValue(key.get(), name, saved, error)) return false;
  // A reported success is not enough to use up the backup: type and bytes are read again and
  // compared. On a difference restore() keeps the backup.
  RegValue readBack;
  if (regQueryValue(key.get(), name, readBack) != ERROR_SUCCESS || readBack.type != saved.type ||
      readBack.data != saved.data) {
    error = L"Windows did not keep the restored value.";
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

// The copy is proven first, then the folder is checked and pinned, and only then is the target
// created. A failure before that point leaves nothing behind at the destination.
bool AutorunBackupStore::restoreFile(const std::wstring& id, const autostart::Entry& entry, const json::Value& data,
                                     const std::wstring& binSha256, std::wstring& error) {
  const std::wstring path = readTextField(data, "path");
  bool hasAttributes = false;
  DWORD attributes = integerOf(data.member("attributes"), hasAttributes);
  if (!hasAttributes) attributes = FILE_ATTRIBUTE_NORMAL;
  if (path.empty()) {
    error = kDamaged;
    return false;
  }
  if (cmdline::isRemotePath(path)) {
    error = L"The file was on another computer: Corvantis does not write there.";
    return false;
  }
  const std::wstring copyPath = binPath(id);
  // Sharing only reading keeps others from writing to the copy while it is open, so the bytes
  // proven below are the bytes restored. A link in its place is opened as itself and not followed.
  Handle copy(copyPath.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(copyPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!copy) {
    error = L"The backup's copy of the file is missing.";
    return false;
  }
  bool proven = false;
  if (!binSha256.empty()) {
    const FileHashes hashes = hashFile(copy.get());
    LARGE_INTEGER start{};
    // Hashing moves the read position of the handle, and copyFileData() later reads from the same
    // handle, so it is set back to the start.
    proven = hashes.valid && equalsNoCase(hashes.sha256, binSha256) &&
             SetFilePointerEx(copy.get(), start, nullptr, FILE_BEGIN);
  } else {
    // A record without a hash can be compared by size alone; one without a numeric size as well is
    // refused.
    const json::Value& size = data.member("size");
    LARGE_INTEGER copySize{};
    proven = size.kind == json::Value::Number && GetFileSizeEx(copy.get(), &copySize) &&
             wholeNumberOf(size) == copySize.QuadPart;
  }
  if (!proven) {
    error = L"The backup's copy of the file is damaged (it is not what was saved): nothing was restored.";
    return false;
  }
  const std::wstring folder = folderOf(path);
  const std::wstring name = fileNameOf(path);
  if (folder.empty() || name.empty()) {
    error = kDamaged;
    return false;
  }
  PinnedFolder pinned;
  if (!userenv::checkUserFileFolder(entry.sid, folder, 0, pinned, error)) return false;
  // For an entry without a user, the folder that was really opened must be the one the record
  // names. If a junction now leads elsewhere, the two paths differ.
  if (entry.sid.empty() && !pathsEqual(pinned.path, longPath(folder))) {
    error = kLeadsElsewhere;
    return false;
  }
  Handle target;
  // CREATE_NEW tests for an existing file and creates the new one in a single step, so no file can
  // slip in between. DELETE is asked for so that a failed copy can be removed through this handle.
  if (!pinned.openFile(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, target)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      error = L"\"" + path + L"\" already exists: restoring would overwrite it.";
    } else if (code == ERROR_CANT_RESOLVE_FILENAME) {
      error = kLeadsElsewhere;
    } else {
      error = L"The file cannot be put back: " + systemErrorText(code);
    }
    return false;
  }
  copyFileStreams(copyPath, childPath(pinned.path, name));
  if (!copyFileData(copy.get(), target.get(), kFileLimit)) {
    // Read before markForDeletion(), whose own calls may change the last error.
    const DWORD code = GetLastError();
    // Takes away the half-written file; otherwise the next attempt would be refused because the
    // file already exists.
    markForDeletion(target.get());
    error = L"The file cannot be put back: " + systemErrorText(code);
    return false;
  }
  // Times left at zero tell Windows to keep the current ones, so the saved times are not put back.
  FILE_BASIC_INFO basic{};
  // Zero would mean "leave unchanged", so FILE_ATTRIBUTE_NORMAL stands in when nothing is kept.
  // 0x821 (compressed, archive, read-only) becomes 0x21; 0x80 has no kept bit and stays 0x80.
  basic.FileAttributes = (attributes & kKeptAttributes) != 0 ? (attributes & kKeptAttributes) : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(target.get(), FileBasicInfo, &basic, sizeof basic);
  return true;
}

// Checks the record, hands its data to the restorer for its type and deletes the backup only after
// that one reports success. After a failure the backup stays for another attempt, and error holds
// a text.
bool AutorunBackupStore::restore(const std::wstring& id, std::wstring& error) {
  error.clear();
  const std::wstring record = isValidId(id) ? jsonPath(id) : std::wstring();
  if (record.empty() || GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error = L"This backup no longer exists.";
    return false;
  }
  // Asked before the record is read, because its contents decide which registry keys and files are
  // written.
  if (!isTrusted(id)) {
    error = L"This backup was not written by Corvantis: it is not restored.";
    return false;
  }
  BackupFile backup;
  if (readBackup(id, backup) != ReadStatus::ok) {
    error = kDamaged;
    return false;
  }
  const json::Value& type = backup.data.member("type");
  const std::string typeText = type.kind == json::Value::String ? type.string : std::string();
  bool done = false;
  if (typeText == "registry-value") {
    done = restoreRegistryValue(backup.data, backup.entry, error);
  } else if (typeText == "registry-key") {
    done = restoreRegistryKey(backup.data, error);
  } else if (typeText == "file") {
    done = restoreFile(id, backup.entry, backup.data, backup.binSha256, error);
  } else if (typeText == "text") {
    const std::wstring format = jsonWide(backup.data.member("format"));
    const std::wstring text = jsonWide(backup.data.member("text"));
    const autostart::KindModule* restorer = nullptr;
    // Asks the kinds numbered 0 to 4 in turn and takes the first whose format equals the record's.
    // A kind lacking either the format or the restorer is passed over, and an empty format matches
    // none.
    for (unsigned kind = 0; kind < 5 && restorer == nullptr; ++kind) {
      const autostart::KindModule& module = autostart::kindModule(static_cast<autostart::Kind>(kind));
      if (module.textBackupFormat != nullptr && module.restoreTextBackup != nullptr && !format.empty() &&
          format == module.textBackupFormat) {
        restorer = &module;
      }
    }
    if (restorer == nullptr) {
      error = L"This backup holds a kind of data this version cannot restore (" + format + L").";
      return false;
    }
    done = restorer->restoreTextBackup(backup, text, error);
  } else {
    error = kDamaged;
    return false;
  }
  if (!done) {
    // Makes sure the caller has a sentence to show even when a restorer failed without giving one.
    if (error.empty()) error = L"The entry could not be restored.";
    return false;
  }
  const autostart::KindModule& kind = autostart::kindModule(backup.entry.kind);
  // Runs once the entry is back and before the backup is deleted; a kind without this hook is
  // skipped.
  if (kind.afterRestore != nullptr) kind.afterRestore(backup.entry);
  // The results are not looked at: the entry is back, so the restore counts as done. For backups
  // without a copy the second delete finds nothing.
  DeleteFileW(record.c_str());
  DeleteFileW(binPath(id).c_str());
  return true;
}

}  // namespace corvantis
