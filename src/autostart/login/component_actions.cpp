// Active Setup components and the startup tasks of packaged apps.
#include <cstring>

#include "autostart/backup_store.h"
#include "autostart/login/login_actions.h"

namespace corvantis::autostart {

namespace {

// Carries out the actions on Active Setup components and on packaged apps' startup tasks. A
// component is switched off by moving its StubPath to a prefixed name in the same key and on by
// moving it back; its delete saves the key first. A startup task has no delete here and is
// switched by rewriting its State number. Entry keys become parts of registry paths, so both
// actions check the key's form before they open anything.
constexpr wchar_t kStubPath[] = L"StubPath";

// The null buffers ask only whether the value exists. A key that cannot be opened counts as not
// having it.
bool componentHas(HKEY root, const std::wstring& component, REGSAM view, const std::wstring& name) {
  RegKey key;
  if (RegOpenKeyExW(root, component.c_str(), 0, view | KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  return RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool deleteComponent(const Entry& entry, const RegPlace& place, const std::wstring& component, std::wstring& message) {
  RegKey probe;
  // Tries the rights a delete needs before any backup is made, so a refusal or a missing key
  // leaves no backup behind.
  LONG status = RegOpenKeyExW(place.root, component.c_str(), 0, place.view | DELETE | KEY_SET_VALUE, probe.put());
  if (status != ERROR_SUCCESS) {
    message = status == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(status));
    return false;
  }
  probe.reset();
  const std::wstring backupId =
      AutorunBackupStore::saveRegistryKeyForDelete(entry, place.root, component, place.view, message);
  if (backupId.empty()) return false;
  RegKey key;
  status = RegOpenKeyExW(place.root, component.c_str(), 0,
                         place.view | DELETE | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, key.put());
  if (status != ERROR_SUCCESS) {
    // Nothing was touched: no backup of an entry that is still whole.
    AutorunBackupStore::discard(backupId);
    message = refusedText(static_cast<DWORD>(status));
    return false;
  }
  // With a null subkey this empties the key but leaves the key itself, which RegDeleteKeyExW then
  // removes; that call does not accept a key that still has subkeys.
  status = RegDeleteTreeW(key.get(), nullptr);
  key.reset();
  if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(place.root, component.c_str(), place.view, 0);
  if (status == ERROR_SUCCESS) return true;
  // The tree delete may have taken parts of the component that only the backup still holds, so the
  // backup stays.
  message = refusedText(static_cast<DWORD>(status));
  return false;
}

}  // namespace

bool activeSetupAction(const Entry& entry, bool view32, Action action, std::wstring& message) {
  // The name is appended to the Active Setup path, so a separator would lead to a deeper key. 255
  // characters is the registry's limit for a key name.
  if (entry.key.empty() || entry.key.size() > 255 || entry.key.find_first_of(L"\\/") != std::wstring::npos ||
      entry.key == L"..") {
    message = kNameDoesNotFit;
    return false;
  }
  const RegPlace place = loginPlace(false, view32, kActiveSetupPath, L"");
  const std::wstring component = place.subkey + L"\\" + entry.key;
  if (action == Action::Delete) return deleteComponent(entry, place, component, message);

  const std::wstring setAsideName = std::wstring(kDisabledPrefix) + kStubPath;
  const bool live = componentHas(place.root, component, place.view, kStubPath);
  const bool aside = componentHas(place.root, component, place.view, setAsideName);
  if (!live && !aside) {
    message = kEntryGone;
    return false;
  }
  if (action == Action::Disable) {
    // Only the set-aside value exists, so the component is already off.
    if (!live) return true;
    return moveRegistryValue(place.root, component, component, place.view, kStubPath, setAsideName, false, message);
  }
  if (live) {
    // Both values exist, so the component already runs and the set-aside copy is a leftover.
    // Failing to remove it does not fail the action.
    if (aside) {
      RegKey key;
      if (RegOpenKeyExW(place.root, component.c_str(), 0, place.view | KEY_SET_VALUE, key.put()) == ERROR_SUCCESS &&
          RegDeleteValueW(key.get(), setAsideName.c_str()) == ERROR_SUCCESS) {
        RegFlushKey(key.get());
      }
    }
    return true;
  }
  return moveRegistryValue(place.root, component, component, place.view, setAsideName, kStubPath, false, message);
}

// Accepts exactly one backslash with text on both sides and an underscore in the first part:
// `App_1x\Start` gives `App_1x` and `Start`, while `App\Start` is refused. The outputs are set
// only on success.
bool splitStartupTaskKey(const std::wstring& key, std::wstring& family, std::wstring& taskId) {
  const std::size_t slash = key.find(L'\\');
  if (key.empty() || slash == std::wstring::npos || slash == 0 || slash + 1 == key.size()) return false;
  if (key.find(L'\\', slash + 1) != std::wstring::npos || key.find(L'/') != std::wstring::npos ||
      key.find(L"..") != std::wstring::npos) {
    return false;
  }
  if (key.size() > 512) return false;
  if (key.substr(0, slash).find(L'_') == std::wstring::npos) return false;
  family = key.substr(0, slash);
  taskId = key.substr(slash + 1);
  return true;
}

bool startupTaskAction(const Entry& entry, Action action, std::wstring& message) {
  if (action == Action::Delete) {
    message = L"A Store app's startup task goes away when the app is uninstalled.";
    return false;
  }
  std::wstring family, taskId;
  if (!splitStartupTaskKey(entry.key, family, taskId)) {
    message = kNameDoesNotFit;
    return false;
  }
  // Goes through HKEY_USERS with the entry's SID, so the task changes for the user it was listed
  // for, whoever runs the program.
  const std::wstring taskKey =
      classesHiveName(entry.sid) + L"\\" + kAppModelPath + L"\\SystemAppData\\" + family + L"\\" + taskId;
  RegKey key;
  LONG status = openTargetKey(HKEY_USERS, taskKey, KEY_QUERY_VALUE | KEY_SET_VALUE, false, key);
  RegValue state;
  if (status == ERROR_SUCCESS) status = regQueryValue(key.get(), L"State", state);
  if (status != ERROR_SUCCESS) {
    message = status == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(status));
    return false;
  }
  // The copy below reads four bytes, so any other type or size is turned away first.
  if (state.type != REG_DWORD || state.data.size() != 4) {
    message = kEntryGone;
    return false;
  }
  DWORD current = 0;
  std::memcpy(&current, state.data.data(), 4);
  // Tested before the wanted state is compared or written, so Enable and Disable are both refused.
  if (current == 3 || current == 4) {
    message = L"Group Policy controls this startup task.";
    return false;
  }
  // Enable writes 2 and Disable writes 1. A task at 0 is therefore rewritten to 1 by Disable, and
  // one already at the wanted number is left untouched.
  const DWORD wanted = action == Action::Enable ? 2 : 1;
  if (current == wanted) return true;
  status = RegSetValueExW(key.get(), L"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted), sizeof(wanted));
  if (status != ERROR_SUCCESS) {
    message = refusedText(static_cast<DWORD>(status));
    return false;
  }
  if (action == Action::Enable) {
    const DWORD once = 1;
    // The result is ignored because State, which decides the outcome, is already written.
    RegSetValueExW(key.get(), L"UserEnabledStartupOnce", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&once),
                   sizeof(once));
  }
  RegFlushKey(key.get());
  return true;
}

}  // namespace corvantis::autostart
