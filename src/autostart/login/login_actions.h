// The actions on login items: the dispatch by source, the handlers of each source family and the
// registry steps they share (Windows' StartupApproved records, the set-aside forms, deletion behind
// a backup). Every function fills its message only when it answers false, unless it says otherwise.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "autostart/login/login_sources.h"

namespace corvantis::autostart {

inline constexpr wchar_t kEntryGone[] = L"The entry is no longer there: it was changed or removed in the meantime.";
inline constexpr wchar_t kNameDoesNotFit[] = L"The entry's name does not fit its source.";
inline constexpr wchar_t kNulInName[] =
    L"The value's name holds a NUL character, which Windows' registry functions cannot handle.";
inline constexpr wchar_t kWindowsOwnSignIn[] = L"This is Windows' own sign-in program: Corvantis leaves it alone.";

// The entry's SID fits a machine (empty) or per-user (a user SID) source.
bool checkEntryScope(const Entry& entry, bool forEachUser, std::wstring& message);

// Handlers of the source families.
bool runKeyValueAction(const Entry& entry, const RunKeySource& row, Action action, std::wstring& message);
bool runOnceExAction(const Entry& entry, const RunOnceExSource& row, Action action, std::wstring& message);
bool programListAction(const Entry& entry, const ProgramListSource& row, Action action, std::wstring& message);
bool activeSetupAction(const Entry& entry, bool view32, Action action, std::wstring& message);
bool startupTaskAction(const Entry& entry, Action action, std::wstring& message);
bool startupFolderAction(const Entry& entry, bool forEachUser, Action action, std::wstring& message);
bool startupFileAction(const Entry& entry, const std::wstring& folder, bool forEachUser, Action action,
                       std::wstring& message);
// "Family\TaskId" of a packaged app's startup task.
bool splitStartupTaskKey(const std::wstring& key, std::wstring& family, std::wstring& taskId);

// Registry steps.
// Writes the 12-byte StartupApproved record of `name`: state 2 (on) or 3 (off, with the time).
bool writeApprovalState(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name, bool on,
                        std::wstring& message);
bool approvalValueExists(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name);
// Writes the off record again for a restored entry whose scope fits; best effort.
void remarkSwitchedOff(const Entry& entry, bool forEachUser, const std::wstring& listName);
// Moves a value to another name or key; the source goes only after the copy reads back intact.
bool moveRegistryValue(HKEY root, const std::wstring& from, const std::wstring& to, REGSAM view,
                       const std::wstring& fromName, const std::wstring& toName, bool keepExisting,
                       std::wstring& message);
// Moves a Run-type value into (off) or out of (on) the key's "Corvantis.Disabled" subkey.
bool setAsideRunValue(HKEY root, const std::wstring& subkey, REGSAM view, const std::wstring& name, bool on,
                      std::wstring& message);
void deleteKeyIfEmpty(HKEY root, const std::wstring& subkey, REGSAM view);
// Deletes a value after a registry-value backup; the backup is dropped again when the delete fails.
bool deleteValueWithBackup(const Entry& entry, HKEY root, const std::wstring& subkey, REGSAM view,
                           const std::wstring& name, std::wstring& message);

// Program lists.
enum class ProgramListOp { switchOff = 0, switchOn = 1, remove = 2, restoreLive = 3, restoreSetAside = 4 };

bool editProgramList(const ProgramListSource& row, const Entry& entry, const std::wstring& item, ProgramListOp op,
                     std::wstring& message, DWORD typeHint);
// The text value at the place holds the entry's item; its type goes to `type` when given.
bool programListHolds(const RegPlace& place, const ProgramListSource& row, const Entry& entry,
                      const std::wstring& valueName, DWORD* type);
std::wstring joinProgramList(const std::vector<std::wstring>& list, const std::wstring& separator, bool trailingComma);
// Removes every item equal to the trimmed item, ignoring case (listContains of the list items finds them).
bool listRemove(std::vector<std::wstring>& list, const std::wstring& item);
// "Corvantis list item 1", LF, the value's registry type, LF, the trimmed item.
std::wstring listItemBackupText(const std::wstring& item, DWORD type);
void parseListItemBackup(const std::wstring& text, std::wstring& item, DWORD& type);
// The text's UTF-16 code units and one closing NUL.
RegValue textValueData(const std::wstring& text, DWORD type);

}  // namespace corvantis::autostart
