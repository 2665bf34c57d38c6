// Items of the Winlogon and Windows program lists: switching one off moves it into the twin value
// "Corvantis.Disabled.<name>", deleting it removes it from both behind a text backup. Every change
// of both values goes through one editor, which writes back only what changed and puts everything
// back when a write fails.
#include <cwchar>

#include "autostart/backup_store.h"
#include "autostart/hijacks/list_items.h"
#include "autostart/login/login_actions.h"
#include "autostart/login/login_readers.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Moves, removes and restores single items of a list value by reading the live value and its twin
// into two lists, changing the lists in memory and writing back the ones that differ.
// programListAction takes a request on a listed entry and, for a delete, saves the item and its
// value type before it calls editProgramList. editProgramList reads, applies the operation, checks
// the result and then writes, in that order, so a refusal before the write loop leaves both values
// untouched. The helpers at the end build and parse the backup text and the raw bytes of a text
// value.
constexpr wchar_t kBackupHeader[] = L"Corvantis list item 1\n";
// Counts the 21 visible characters and the line feed, without the terminating NUL. The parser
// compares and cuts at this length, so it must change together with the header.
constexpr std::size_t kBackupHeaderLength = 22;

// One of the two values during an edit. The operation changes list, while asRead keeps the split
// result for comparison and old keeps the raw type and bytes for putBack. For a missing value
// existed stays false and both lists stay empty.
struct ProgramListValue {
  std::wstring name;
  bool existed = false;
  RegValue old;
  std::wstring text;  // as read
  std::vector<std::wstring> list;
  std::vector<std::wstring> asRead;
  bool trailingComma = false;
  DWORD type = REG_SZ;
};

// REG_MULTI_SZ is left out because an edit writes back one joined string, which cannot carry the
// separate strings of such a value.
bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Reads one of the two values. A value that holds no text is refused: writing it back as a list
// would lose its data.
LONG readProgramListValue(HKEY key, ProgramListValue& value, int listMode, std::wstring& message) {
  const LONG status = regQueryValue(key, value.name, value.old);
  // A missing value counts as an empty list, so the first switch-off can create the twin.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) {
    message = refusedText(static_cast<DWORD>(status));
    return status;
  }
  value.existed = true;
  if (!isText(value.old.type)) {
    message = L"The value " + value.name + L" holds no text (registry type " + std::to_wstring(value.old.type) +
              L"): Corvantis leaves it as it is.";
    return ERROR_INVALID_DATA;
  }
  value.old.asText(value.text);
  value.list = splitProgramList(value.text, listMode);
  value.asRead = value.list;
  return ERROR_SUCCESS;
}

// Writes the list as one string, or deletes the value when no item is left, so that an emptied
// twin does not stay behind as an empty string. A value that is already gone counts as deleted.
LONG writeProgramListValue(HKEY key, const std::wstring& separator, const ProgramListValue& value) {
  if (value.list.empty()) {
    const LONG status = RegDeleteValueW(key, value.name.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  }
  const RegValue data = textValueData(joinProgramList(value.list, separator, value.trailingComma), value.type);
  LONG status = RegSetValueExW(key, value.name.c_str(), 0, data.type, data.data.data(),
                               static_cast<DWORD>(data.data.size()));
  if (status != ERROR_SUCCESS) return status;
  RegValue written;
  // Reads the value back and compares type and bytes, so a write that reported success but was not
  // kept becomes an error and the caller rolls back.
  if (regQueryValue(key, value.name, written) != ERROR_SUCCESS || written.type != data.type ||
      written.data != data.data) {
    return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

// Puts a value back as it was before this edit; false when that failed.
bool putBack(HKEY key, const ProgramListValue& value) {
  RegValue now;
  const LONG status = regQueryValue(key, value.name, now);
  if (value.existed) {
    // A value that still holds its old type and bytes needs no write, so a refused write does not
    // make the rollback fail on the same refusal.
    if (status == ERROR_SUCCESS && now.type == value.old.type && now.data == value.old.data) return true;
    return RegSetValueExW(key, value.name.c_str(), 0, value.old.type,
                          value.old.data.empty() ? nullptr : value.old.data.data(),
                          static_cast<DWORD>(value.old.data.size())) == ERROR_SUCCESS;
  }
  // The value did not exist before this edit, so the old state is reached by deleting it, or
  // already holds when it is not found.
  if (status == ERROR_FILE_NOT_FOUND) return true;
  return RegDeleteValueW(key, value.name.c_str()) == ERROR_SUCCESS;
}

// An existing value keeps its own type, a new one takes the type of its twin, and the hint counts
// only when neither exists. With a REG_EXPAND_SZ live value, a new twin becomes REG_EXPAND_SZ too,
// so %windir% in a moved item stays expandable. A hint of 0 gives REG_SZ.
DWORD typeFor(const ProgramListValue& value, const ProgramListValue& other, DWORD hint) {
  if (value.existed) return value.old.type == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
  if (other.existed) return other.old.type == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
  return hint == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
}

// Applies the operation to the two lists; false with the message when it cannot.
bool applyOperation(ProgramListOp op, ProgramListValue& live, ProgramListValue& aside, const std::wstring& item,
                    const std::wstring& valueName, std::wstring& message) {
  // Both memberships are taken before either list changes, because the cases below still need them
  // after listRemove has run.
  const bool inLive = listContains(live.list, item);
  const bool inAside = listContains(aside.list, item);
  const std::wstring trimmed = trim(item);
  switch (op) {
    case ProgramListOp::switchOff:
      if (!inLive) {
        // The item is already switched off: this succeeds with both lists unchanged, and the
        // caller then writes nothing.
        if (inAside) return true;
        message = kEntryGone;
        return false;
      }
      // Every copy of the item leaves the live list, but at most one is added to the twin:
      // "a.exe,A.EXE,b.exe" becomes "b.exe" with one a.exe set aside.
      listRemove(live.list, item);
      if (!inAside) aside.list.push_back(trimmed);
      return true;
    case ProgramListOp::switchOn:
      if (!inAside) {
        if (inLive) return true;
        message = kEntryGone;
        return false;
      }
      listRemove(aside.list, item);
      if (!inLive) live.list.push_back(trimmed);
      return true;
    case ProgramListOp::remove:
      if (!inLive && !inAside) {
        message = kEntryGone;
        return false;
      }
      listRemove(live.list, item);
      listRemove(aside.list, item);
      return true;
    case ProgramListOp::restoreLive:
    case ProgramListOp::restoreSetAside:
      // Either list is enough to refuse, since an item restored to one list while it stands in the
      // other would be switched on and off at once.
      if (inLive || inAside) {
        message = L"\"" + trimmed + L"\" is in " + valueName + L" again: restoring would add it twice.";
        return false;
      }
      (op == ProgramListOp::restoreLive ? live : aside).list.push_back(trimmed);
      return true;
  }
  return false;
}

}  // namespace

// Performs one operation on the live value and its twin; false leaves the reason in message. The
// typeHint matters for a restore when both values are gone, where no existing type can be copied.
bool editProgramList(const ProgramListSource& row, const Entry& entry, const std::wstring& item, ProgramListOp op,
                     std::wstring& message, DWORD typeHint) {
  if (row.windowsOwnTest != 0 && isWindowsSignInProgram(item, row.windowsOwnTest == 2, cachedWindowsDirectory())) {
    message = kWindowsOwnSignIn;
    return false;
  }
  const bool restoring = op == ProgramListOp::restoreLive || op == ProgramListOp::restoreSetAside;
  const RegPlace place = loginPlace(row.forEachUser, false, row.path, entry.sid);
  RegKey key;
  const LONG opened = openTargetKey(place.root, place.subkey, place.view | KEY_QUERY_VALUE | KEY_SET_VALUE, restoring, key);
  if (opened != ERROR_SUCCESS) {
    message = opened == ERROR_FILE_NOT_FOUND ? kEntryGone : refusedText(static_cast<DWORD>(opened));
    return false;
  }
  ProgramListValue live;
  live.name = row.valueName;
  ProgramListValue aside;
  aside.name = std::wstring(kDisabledPrefix) + row.valueName;
  if (readProgramListValue(key.get(), live, row.listMode, message) != ERROR_SUCCESS ||
      readProgramListValue(key.get(), aside, row.listMode, message) != ERROR_SUCCESS) {
    return false;
  }
  if (!applyOperation(op, live, aside, item, row.valueName, message)) return false;
  // Checked on the planned list before anything is written, and for machine sources only; a user's
  // own list may become empty, which deletes the value.
  if (!row.forEachUser && live.list.empty()) {
    message = std::wstring(row.valueName) +
              L" would be empty and nobody could sign in: Corvantis leaves its last program in place.";
    return false;
  }

  // In mode 1 the separator already used in the live value is kept: a comma anywhere in its text
  // selects commas, otherwise a blank is used. Mode 0 must use commas, as a blank does not
  // separate items there.
  const std::wstring separator =
      row.listMode == 0 || live.text.find(L',') != std::wstring::npos ? std::wstring(L",") : std::wstring(L" ");
  const std::wstring liveTrimmed = trim(live.text);
  // Splitting drops the empty item after a final comma, so its presence is remembered here.
  // "userinit.exe,tool.exe," without tool.exe is then written as "userinit.exe,". The twin gets no
  // such comma.
  live.trailingComma = row.listMode == 0 && !liveTrimmed.empty() && liveTrimmed.back() == L',';
  live.type = typeFor(live, aside, typeHint);
  aside.type = typeFor(aside, live, typeHint);

  // The value that gains the item is written first when switching off or on, so an interruption
  // between the two writes leaves the item in both values rather than in neither.
  std::vector<const ProgramListValue*> order = op == ProgramListOp::switchOff
                                            ? std::vector<const ProgramListValue*>{&aside, &live}
                                            : std::vector<const ProgramListValue*>{&live, &aside};
  std::vector<const ProgramListValue*> written;
  for (const ProgramListValue* value : order) {
    // Lists are compared, not texts, so a value whose items did not change keeps its exact spacing
    // and separators.
    if (value->list == value->asRead) continue;
    // Recorded before the write, because a write that failed its read-back check may still have
    // changed the value and must be put back too.
    written.push_back(value);
    const LONG status = writeProgramListValue(key.get(), separator, *value);
    if (status == ERROR_SUCCESS) continue;
    bool restored = true;
    // putBack stands on the left of && so that it runs for every recorded value even after one of
    // them could not be restored.
    for (const ProgramListValue* done : written) restored = putBack(key.get(), *done) && restored;
    RegFlushKey(key.get());
    message = refusedText(static_cast<DWORD>(status));
    if (!restored) {
      message += L" " + std::wstring(row.valueName) + L" could not be put back as it was: check it in Registry Editor.";
    }
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

// Disable selects switchOff, Delete takes the backup path below, and every other action is treated
// as switchOn.
bool programListAction(const Entry& entry, const ProgramListSource& row, Action action, std::wstring& message) {
  const std::wstring item = trim(entry.key);
  if (item.empty()) {
    message = kNameDoesNotFit;
    return false;
  }
  if (action != Action::Delete) {
    return editProgramList(row, entry, entry.key,
                           action == Action::Disable ? ProgramListOp::switchOff : ProgramListOp::switchOn, message, 0);
  }
  // editProgramList makes the same test, but here it runs before the backup is saved, so a refused
  // delete creates no backup.
  if (row.windowsOwnTest != 0 &&
      isWindowsSignInProgram(entry.key, row.windowsOwnTest == 2, cachedWindowsDirectory())) {
    message = kWindowsOwnSignIn;
    return false;
  }
  const RegPlace place = loginPlace(row.forEachUser, false, row.path, entry.sid);
  const std::wstring asideName = std::wstring(kDisabledPrefix) + row.valueName;
  Entry copy = entry;
  DWORD type = 0;
  // The saved copy is marked by where the item is now, not by the state the scan saw, which may be
  // out of date. An item in both values counts as switched on, and type is taken from the value
  // that holds it.
  if (programListHolds(place, row, entry, row.valueName, &type)) {
    copy.flags &= ~EntryFlag::disabled;
  } else {
    copy.flags |= EntryFlag::disabled;
    programListHolds(place, row, entry, asideName, &type);
  }
  const std::wstring backupId =
      AutorunBackupStore::saveText(copy, L"list-item", listItemBackupText(item, type), message);
  // Without a stored backup nothing is deleted.
  if (backupId.empty()) return false;
  if (editProgramList(row, entry, entry.key, ProgramListOp::remove, message, 0)) return true;
  // After a failed edit the backup is dropped only if the item can still be found in one of the
  // values. Otherwise it may be the last copy and is kept.
  if (programListHolds(place, row, entry, row.valueName, nullptr) ||
      programListHolds(place, row, entry, asideName, nullptr)) {
    AutorunBackupStore::discard(backupId);
  } else {
    message += L" The program is no longer in " + std::wstring(row.valueName) +
               L"; its backup is kept: Restore puts it back.";
  }
  return false;
}

// Tells whether the value holds entry.key right now, and gives the registry type through type
// unless that is null. A key or value that cannot be read counts as not holding the item, and type
// is then left unchanged.
bool programListHolds(const RegPlace& place, const ProgramListSource& row, const Entry& entry,
                      const std::wstring& valueName, DWORD* type) {
  RegKey key;
  RegValue value;
  if (openTargetKey(place.root, place.subkey, place.view | KEY_QUERY_VALUE, false, key) != ERROR_SUCCESS ||
      regQueryValue(key.get(), valueName, value) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring text;
  if ((!isText(value.type) && value.type != REG_MULTI_SZ) || !value.asText(text)) return false;
  if (!listContains(splitProgramList(text, row.listMode), entry.key)) return false;
  if (type) *type = value.type;
  return true;
}

// Joins {"a","b"} with "," and a trailing comma to "a,b,". An empty list gives an empty text,
// without a lone comma.
std::wstring joinProgramList(const std::vector<std::wstring>& list, const std::wstring& separator, bool trailingComma) {
  std::wstring text;
  for (const std::wstring& item : list) {
    if (!text.empty()) text += separator;
    text += item;
  }
  if (trailingComma && !text.empty()) text += L',';
  return text;
}

// Removes every element equal to the trimmed item, ignoring case, and tells whether there was one.
bool listRemove(std::vector<std::wstring>& list, const std::wstring& item) {
  const std::wstring wanted = trim(item);
  const auto before = list.size();
  std::erase_if(list, [&](const std::wstring& element) { return equalsNoCase(element, wanted); });
  return list.size() != before;
}

// Header, decimal type and item stand on separate lines: type 2 and tool.exe give the header line,
// "2" and "tool.exe".
std::wstring listItemBackupText(const std::wstring& item, DWORD type) {
  return kBackupHeader + std::to_wstring(type) + L"\n" + trim(item);
}

// Reverses listItemBackupText. Text without the header or without a second line feed is returned
// whole as the item with type 0, which typeFor later turns into REG_SZ when no value exists.
void parseListItemBackup(const std::wstring& text, std::wstring& item, DWORD& type) {
  item = text;
  type = 0;
  if (text.size() <= kBackupHeaderLength || text.compare(0, kBackupHeaderLength, kBackupHeader) != 0) return;
  // The search starts behind the header. With "2" as the type the line feed is at index 23, so the
  // type is the one character at 22 and the item starts at 24.
  const std::size_t second = text.find(L'\n', kBackupHeaderLength);
  if (second == std::wstring::npos) return;
  type = static_cast<DWORD>(std::wcstol(text.substr(kBackupHeaderLength, second - kBackupHeaderLength).c_str(),
                                        nullptr, 10));
  item = text.substr(second + 1);
}

// The terminating NUL is part of the data, as registry strings require: "ab" becomes 3 wide
// characters, 6 bytes on Windows.
RegValue textValueData(const std::wstring& text, DWORD type) {
  RegValue value;
  value.type = type;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
  value.data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
  return value;
}

}  // namespace corvantis::autostart
