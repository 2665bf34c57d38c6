// Login items that are single values: the Run-type keys and the RunOnceEx sections.
#include "autostart/login/login_actions.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Opens the key with the caller's registry view plus query rights. A key that cannot be opened,
// whether absent or refused, counts as not holding the value, and both actions below then report
// the entry as gone.
bool valueExists(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name) {
  RegKey key;
  if (openTargetKey(root, subkey, view | KEY_QUERY_VALUE, false, key) != ERROR_SUCCESS) return false;
  // With null type, data and size pointers the call tests for the name alone and copies nothing.
  return RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Deletes the value from the key and from its set-aside subkey, each behind a backup of its own.
bool deleteRunValue(const Entry& entry, const RunKeySource& row, const RegPlace& place, const std::wstring& setAside,
                    bool live, bool asideToo, std::wstring& message) {
  // The live copy goes first. If it cannot be deleted, the set-aside copy and the approval record
  // stay as they are.
  if (live && !deleteValueWithBackup(entry, place.root, place.subkey, place.view, entry.key, message)) return false;
  if (asideToo) {
    // The switched-off copy is an entry of its own in the backup store, so Restore brings it back
    // switched off.
    Entry aside = entry;
    aside.flags |= EntryFlag::disabled;
    aside.location = regPathText(place.root, setAside);
    std::wstring failure;
    if (!deleteValueWithBackup(aside, place.root, setAside, place.view, entry.key, failure)) {
      // When live is true the live value is already deleted here, so the message must say that
      // half of the work is done.
      message = live ? L"The entry was deleted, but its switched-off copy in " + std::wstring(kDisabledSubkey) +
                           L" remains: " + failure
                     : failure;
      return false;
    }
    deleteKeyIfEmpty(place.root, setAside, place.view);
  }
  // Runs after the deletes have succeeded. A leftover "off" record would make scanRunKey show a
  // later value of the same name as disabled.
  if (row.approvedList) approvedPlace(row.forEachUser, row.approvedList, entry.sid).deleteValue(entry.key);
  return true;
}

}  // namespace

// Looks the value up again in both places, because it may have moved or gone since the scan that
// produced the entry.
bool runKeyValueAction(const Entry& entry, const RunKeySource& row, Action action, std::wstring& message) {
  const RegPlace place = loginPlace(row.forEachUser, row.view32, row.path, entry.sid);
  const std::wstring setAside = place.subkey + L"\\" + kDisabledSubkey;
  const bool live = valueExists(place.root, place.subkey, place.view, entry.key);
  const bool aside = valueExists(place.root, setAside, place.view, entry.key);
  if (!live && !aside) {
    message = kEntryGone;
    return false;
  }
  if (action == Action::Delete) return deleteRunValue(entry, row, place, setAside, live, aside, message);

  const bool on = action == Action::Enable;
  if (row.approvedList) {
    // The approval record is matched with live values, so a set-aside value has to be back in the
    // key before the record is touched. If that fails, the record stays unchanged.
    if (on && aside && !setAsideRunValue(place.root, place.subkey, place.view, entry.key, true, message)) return false;
    const RegPlace approved = approvedPlace(row.forEachUser, row.approvedList, entry.sid);
    // A value without a record counts as on, as in addRunValueEntry, so enabling it needs no
    // write.
    if (on && !approvalValueExists(approved.root, approved.subkey, approved.view, entry.key)) return true;
    return writeApprovalState(approved.root, approved.subkey, approved.view, entry.key, on, message);
  }
  // Without an approval list the place of the value is its state. Disable with no live copy, or
  // Enable with no set-aside copy, is therefore already done and succeeds.
  if ((!on && !live) || (on && !aside)) return true;
  return setAsideRunValue(place.root, place.subkey, place.view, entry.key, on, message);
}

bool runOnceExAction(const Entry& entry, const RunOnceExSource& row, Action action, std::wstring& message) {
  if (action != Action::Delete) {
    message = L"A RunOnceEx entry cannot be switched off: Delete keeps a backup that Restore puts back.";
    return false;
  }
  const RegPlace place = loginPlace(row.forEachUser, row.view32, kRunOnceExPath, entry.sid);
  const std::size_t slash = entry.key.find(L'\\');
  // The key has the form section, backslash, value name. "0001" has no value part, "\1" has no
  // section and "0001\" has an empty name, so these three are refused.
  if (slash == std::wstring::npos || slash == 0 || slash + 1 >= entry.key.size()) {
    message = kNameDoesNotFit;
    return false;
  }
  std::wstring sectionKey = place.subkey + L"\\" + entry.key.substr(0, slash);
  std::wstring valueName = entry.key.substr(slash + 1);
  // A value name may itself contain a backslash, so "Depend\1" is first tried as a name in the
  // section. If it is not there, the prefix is read as the subkey: the seven characters of
  // "Depend\" are cut and "1" is looked up in section\Depend.
  if (!valueExists(place.root, sectionKey, place.view, valueName) && startsWithNoCase(valueName, L"Depend\\")) {
    sectionKey += L"\\Depend";
    valueName = valueName.substr(7);
  }
  if (!valueExists(place.root, sectionKey, place.view, valueName)) {
    message = kEntryGone;
    return false;
  }
  return deleteValueWithBackup(entry, place.root, sectionKey, place.view, valueName, message);
}

}  // namespace corvantis::autostart
