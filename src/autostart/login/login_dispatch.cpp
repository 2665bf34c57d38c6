// The action of the login-items kind: refusals every login item shares, then the handler of the
// entry's source family; and the two restore steps the backup store asks of this kind.
#include "autostart/backup_store.h"
#include "autostart/login/login_actions.h"
#include "autostart/login/login_items.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr wchar_t kMachineNamesUser[] = L"A machine-wide entry names a user.";
constexpr wchar_t kNoSignedInUser[] = L"The entry names no signed-in user.";

// The result points into a table that lives as long as the process, so callers may keep it; null
// means that this family has no such tag, and the caller goes on to the next one.
template <typename Row>
const Row* rowWithTag(const std::vector<Row>& rows, const std::wstring& tag) {
  for (const Row& row : rows) {
    if (tag == row.tag) return &row;
  }
  return nullptr;
}

// Looks the tag up in the three source tables first, then among the tags that have no table row.
// In the table branches the && stops before the handler when the scope is wrong: an entry tagged
// HKU_Run with an empty SID fails in checkEntryScope, and runKeyValueAction is not reached.
bool dispatch(const Entry& entry, Action action, std::wstring& message) {
  if (const RunKeySource* row = rowWithTag(runKeySources(), entry.source)) {
    return checkEntryScope(entry, row->forEachUser, message) && runKeyValueAction(entry, *row, action, message);
  }
  if (const RunOnceExSource* row = rowWithTag(runOnceExSources(), entry.source)) {
    return checkEntryScope(entry, row->forEachUser, message) && runOnceExAction(entry, *row, action, message);
  }
  if (const ProgramListSource* row = rowWithTag(programListSources(), entry.source)) {
    return checkEntryScope(entry, row->forEachUser, message) && programListAction(entry, *row, action, message);
  }
  const bool activeSetup = entry.source == L"ActiveSetup" || entry.source == L"ActiveSetup32";
  if (activeSetup || entry.source == L"Startup_All") {
    if (!entry.sid.empty()) {
      message = kMachineNamesUser;
      return false;
    }
    if (activeSetup) return activeSetupAction(entry, entry.source == L"ActiveSetup32", action, message);
    return startupFolderAction(entry, false, action, message);
  }
  if (entry.source == L"Startup_User" || entry.source == L"AppStartup") {
    if (!isUserSid(entry.sid)) {
      message = kNoSignedInUser;
      return false;
    }
    if (entry.source == L"AppStartup") return startupTaskAction(entry, action, message);
    return startupFolderAction(entry, true, action, message);
  }
  message = L"Unknown Login item source: " + entry.source + L".";
  return false;
}

// The StartupApproved list that held a source's switched-off state, if it has one.
bool approvedListOf(const std::wstring& source, bool& forEachUser, std::wstring& list) {
  if (const RunKeySource* row = rowWithTag(runKeySources(), source)) {
    // RunOnce, policy and RunServices rows have a null list, so there is no switched-off record to
    // write again.
    if (!row->approvedList) return false;
    forEachUser = row->forEachUser;
    list = row->approvedList;
    return true;
  }
  if (source == L"Startup_All" || source == L"Startup_User") {
    forEachUser = source == L"Startup_User";
    list = L"StartupFolder";
    return true;
  }
  return false;
}

}  // namespace

// The refusals run from general to specific, and the handlers are reached only after all of them
// have passed. The message is cleared first, so text left from an earlier call cannot pass for the
// result of this one.
bool loginItemsAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  if (entry.kind != Kind::LoginItems) {
    message = L"This is not a Login item.";
    return false;
  }
  if (action != Action::Disable && action != Action::Enable && action != Action::Delete) {
    message = std::wstring(actionName(action)) + L" is not possible for a Login item.";
    return false;
  }
  if (entry.flags & EntryFlag::windowsOwn) {
    message = kWindowsOwnSignIn;
    return false;
  }
  // This blocks only switching: an entry with fixedState can still be deleted unless it also has
  // undeletable.
  if (action != Action::Delete && (entry.flags & EntryFlag::fixedState)) {
    message = L"This entry cannot be switched off or on here.";
    return false;
  }
  if (action == Action::Delete && (entry.flags & EntryFlag::undeletable)) {
    message = L"This entry cannot be deleted here.";
    return false;
  }
  if (holdsNul(entry.key)) {
    message = kNulInName;
    return false;
  }
  return dispatch(entry, action, message);
}

bool checkEntryScope(const Entry& entry, bool forEachUser, std::wstring& message) {
  if (forEachUser && !isUserSid(entry.sid)) {
    message = kNoSignedInUser;
    return false;
  }
  if (!forEachUser && !entry.sid.empty()) {
    message = kMachineNamesUser;
    return false;
  }
  return true;
}

// The row comes from the entry's source, the item and its registry type from the backup text. Both
// have to be usable before editProgramList is called.
bool restoreListItem(const Entry& entry, const std::wstring& text, std::wstring& message) {
  message.clear();
  std::wstring item;
  DWORD type = 0;
  parseListItemBackup(text, item, type);
  const ProgramListSource* row = rowWithTag(programListSources(), entry.source);
  if (!row || trim(item).empty()) {
    message = L"This backup does not belong to a program list.";
    return false;
  }
  // A user's hive is under HKEY_USERS only while it is loaded. The test open lets a signed-out
  // user get a clear message before any edit is tried.
  if (row->forEachUser) {
    RegKey hive;
    if (!isUserSid(entry.sid) ||
        RegOpenKeyExW(HKEY_USERS, entry.sid.c_str(), 0, KEY_QUERY_VALUE, hive.put()) != ERROR_SUCCESS) {
      message = L"That user's registry is not loaded: restore it while they are signed in.";
      return false;
    }
  }
  // The entry's disabled flag picks the form the item returns to, so restoring a switched-off item
  // does not switch it on.
  const ProgramListOp op =
      (entry.flags & EntryFlag::disabled) ? ProgramListOp::restoreSetAside : ProgramListOp::restoreLive;
  return editProgramList(*row, entry, item, op, message, type);
}

bool restoreListItemBackup(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& error) {
  return restoreListItem(backup.entry, text, error);
}

// Leaves without a word when the entry does not apply: the item itself is already back, and only
// its off mark is at stake. An entry tagged HKLM_Run32 gets its mark in the machine's Run32 list,
// one tagged Startup_User in that user's StartupFolder list.
void reapplySwitchedOff(const Entry& entry) {
  if (entry.kind != Kind::LoginItems || !(entry.flags & EntryFlag::disabled) || holdsNul(entry.key)) return;
  bool forEachUser = false;
  std::wstring list;
  if (approvedListOf(entry.source, forEachUser, list)) remarkSwitchedOff(entry, forEachUser, list);
}

}  // namespace corvantis::autostart
