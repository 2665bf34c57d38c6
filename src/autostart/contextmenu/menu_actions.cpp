/*
 * Carries out Disable, Enable and Delete for one right-click menu entry by editing its registry
 * key. contextMenuAction turns the entry's texts into a MenuEntryTarget, checks the entry's flags,
 * takes the process-wide mutex and calls one of three action functions. Those rely on
 * readMenuKeyState, which works out from the registry where the key stands and whether it is on,
 * so no state is kept between calls. Verbs are switched with marker values; handlers with a mark
 * in the default value or by moving the key, and Enable also clears block lists. Explorer is told
 * only after an action succeeds, while the mutex is still held.
 */
#include "autostart/contextmenu/menu_actions.h"

#include <shlobj.h>

#include <mutex>

#include "autostart/backup_store.h"
#include "autostart/contextmenu/handler_server.h"
#include "autostart/contextmenu/key_tree.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/contextmenu/menu_scan.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/seam.h"
#include "core/shell.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Bounds the loop in removeFromBlockList, where each step either passes one value or deletes one,
// so it ends even if another process keeps adding values.
constexpr DWORD kMaxBlockListSteps = 100000;
constexpr wchar_t kNotKeptText[] = L"Windows did not keep the change.";
// Both pieces are in lower case because parseMenuKey looks for them in lower-cased text. The
// closing backslash of kShellPiece keeps it from matching the start of "\shellex\".
constexpr wchar_t kHandlersPiece[] = L"\\shellex\\contextmenuhandlers\\";
constexpr wchar_t kShellPiece[] = L"\\shell\\";

// No two context-menu actions of the process change the registry at once.
std::mutex& actionMutex() {
  // Not recursive: code that runs under this lock, a replacement notice included, must not call
  // contextMenuAction or contextMenuAfterRestore on the same thread.
  static std::mutex mutex;
  return mutex;
}

Seam<void()>& noticeSeam() {
  static Seam<void()> seam;
  return seam;
}

// The service (session 0) has no Explorer to tell.
void tellExplorerOutsideTheService() {
  // Tested before the replacement is looked up, so in session 0 an installed recorder is not
  // called either.
  if (currentSessionId() == 0) return;
  if (auto replacement = noticeSeam().current()) {
    (*replacement)();
    return;
  }
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

// The counterpart of parentKeyPath: for "a\b\c" this gives "c", and a path without a backslash
// comes back whole.
std::wstring lastPathPiece(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Autoruns parks switched-off handlers below a key of this name inside ContextMenuHandlers, so the
// key looks like a handler but can hold other entries.
bool isAutorunsContainer(const MenuEntryTarget& target) {
  return target.isHandler && equalsNoCase(target.name, L"AutorunsDisabled");
}

// Takes the "[CC]" mark off a handler's default value when it carries one.
bool stripMarkIfPresent(const MenuEntryTarget& target, const std::wstring& keyPath, std::wstring& message) {
  std::wstring value;
  readRegString(target.root, keyPath, 0, L"", value);
  // A value without the mark is not written at all, so its spacing stays as it was and no write
  // access is needed.
  if (!startsWithNoCase(trim(value), L"[CC]")) return true;
  return setMenuValue(target.root, keyPath, L"", stripCcMark(value), message);
}

}  // namespace

std::wstring classKeyPath(const MenuEntryTarget& target) { return target.classesPath + L"\\" + target.menuClass; }
std::wstring verbKeyPath(const MenuEntryTarget& target) { return classKeyPath(target) + L"\\shell\\" + target.name; }
std::wstring handlerKeyPath(const MenuEntryTarget& target) {
  return classKeyPath(target) + L"\\shellex\\ContextMenuHandlers\\" + target.name;
}
std::wstring autorunsDisabledKeyPath(const MenuEntryTarget& target) {
  return classKeyPath(target) + L"\\shellex\\ContextMenuHandlers\\AutorunsDisabled\\" + target.name;
}
// The leading "-" makes this a sibling of ContextMenuHandlers, so a key moved here is no longer
// among the handlers Explorer reads, yet stays under the same class.
std::wstring setAsideKeyPath(const MenuEntryTarget& target) {
  return classKeyPath(target) + L"\\shellex\\-ContextMenuHandlers\\" + target.name;
}

// Searches the lower-cased text but cuts the original at the positions found, which relies on
// toLower keeping the length. For "Directory\shell\Foo" the piece is found at 9 and is 7 long, so
// the class is "Directory" and the name starts at 16: "Foo". The handler form is tried first.
bool parseMenuKey(const std::wstring& keyText, std::wstring& menuClass, bool& isHandler, std::wstring& name) {
  menuClass.clear();
  name.clear();
  const std::wstring lower = toLower(keyText);
  std::size_t position = lower.find(kHandlersPiece);
  std::size_t nameStart = 0;
  if (position != std::wstring::npos) {
    isHandler = true;
    nameStart = position + std::char_traits<wchar_t>::length(kHandlersPiece);
  } else {
    position = lower.find(kShellPiece);
    isHandler = false;
    nameStart = position + std::char_traits<wchar_t>::length(kShellPiece);
  }
  // When neither piece was found, nameStart has wrapped round and means nothing, so this must come
  // before it is used. Position 0 would mean an empty class.
  if (position == std::wstring::npos || position == 0) return false;
  const std::wstring written = keyText.substr(0, position);
  // The class takes the spelling of the list, not that of the entry, and stays empty when it is
  // not listed, which makes the parse fail below.
  for (const std::wstring& listed : menuClasses()) {
    if (equalsNoCase(listed, written)) menuClass = listed;
  }
  name = keyText.substr(nameStart);
  return !menuClass.empty() && isValidKeyName(name);
}

// Refuses by kind, source, key form and Windows' own verbs before the registry is opened. The
// target is written only once those checks have passed, so callers must not use it after false.
bool resolveContextMenuEntry(const Entry& entry, MenuEntryTarget& target, std::wstring& message) {
  if (entry.kind != Kind::ContextMenu) {
    message = L"This is not a context menu entry.";
    return false;
  }
  bool sourceIsHandler = false;
  if (entry.source == kMenuHandlerSource) {
    sourceIsHandler = true;
  } else if (entry.source != kMenuVerbSource) {
    message = L"Unknown context menu source: " + entry.source + L".";
    return false;
  }
  std::wstring menuClass;
  std::wstring name;
  bool isHandler = false;
  // The key's form must agree with the source: a verb entry whose key text names a handler is
  // refused, and the other way round.
  if (!parseMenuKey(entry.key, menuClass, isHandler, name) || isHandler != sourceIsHandler) {
    message = L"The entry names no right-click menu key.";
    return false;
  }
  if (!isHandler && isWindowsMenuVerb(menuClass, name)) {
    message = L"Windows needs this menu command (double-click, Run as administrator, Win+E): it cannot be changed.";
    return false;
  }
  // No SID means the machine-wide classes. The cast assigns only the ClassesHive part of the
  // target; the class, name and handler flag are filled in at the end.
  if (entry.sid.empty()) {
    static_cast<ClassesHive&>(target) = ClassesHive();
  } else {
    if (!isUserSid(entry.sid)) {
      message = L"The entry names no signed-in user.";
      return false;
    }
    const auto places = menuRegistryPlaces();
    RegKey classes;
    // The open only proves that the user's classes key can be reached now; the handle is not used
    // further.
    if (openRegKey(classes, places->usersRoot, places->userClasses(entry.sid), KEY_QUERY_VALUE, 0) != ERROR_SUCCESS) {
      message = L"That user is not signed in: their right-click menu cannot be changed now.";
      return false;
    }
    userenv::UserHive user;
    user.sid = entry.sid;
    user.account = userenv::accountName(entry.sid);
    static_cast<ClassesHive&>(target) = ClassesHive(user);
  }
  target.menuClass = menuClass;
  target.name = name;
  target.isHandler = isHandler;
  return true;
}

// Reports what the registry holds at this moment, so the actions call it once to decide and again
// after the change to confirm. When no key can be opened the place stays notFound and `on` stays
// false.
MenuKeyState readMenuKeyState(const MenuEntryTarget& target) {
  MenuKeyState state;
  RegKey key;
  if (!target.isHandler) {
    if (openRegKey(key, target.root, verbKeyPath(target), KEY_READ, 0) != ERROR_SUCCESS) return state;
    state.place = MenuKeyState::normal;
    state.keyPath = verbKeyPath(target);
    const bool legacyDisable = hasRegValue(key.get(), L"LegacyDisable");
    const bool programmaticOnly = hasRegValue(key.get(), L"ProgrammaticAccessOnly");
    state.velocityHidden = verbVelocityHidden(key.get());
    // LegacyDisable decides first. With it the verb is off but still counts as shown, so it can be
    // enabled. Without it, either of the other two marks makes it a verb that Windows hides. All
    // three together set hiddenThreeWays, which tells Enable to remove all three.
    if (legacyDisable) {
      state.hiddenThreeWays = programmaticOnly && state.velocityHidden;
    } else if (!programmaticOnly && !state.velocityHidden) {
      state.on = true;
    } else {
      state.shown = false;
    }
    return state;
  }

  // The order is the priority: if the same handler exists both in the normal place and set aside,
  // the normal key is the one reported and acted on.
  const std::pair<std::uint8_t, std::wstring> places[] = {
      {MenuKeyState::normal, handlerKeyPath(target)},
      {MenuKeyState::autorunsDisabled, autorunsDisabledKeyPath(target)},
      {MenuKeyState::setAside, setAsideKeyPath(target)},
  };
  for (const auto& [place, path] : places) {
    // For the container itself this path would be AutorunsDisabled\AutorunsDisabled, a different
    // key from the one the entry names.
    if (place == MenuKeyState::autorunsDisabled && isAutorunsContainer(target)) continue;
    if (openRegKey(key, target.root, path, KEY_READ, 0) == ERROR_SUCCESS) {
      state.place = place;
      state.keyPath = path;
      break;
    }
  }
  // Past this point `key` is still open on the place that was found, and the default value is read
  // through it.
  if (state.place == MenuKeyState::notFound) return state;
  std::wstring value;
  readRegText(key.get(), L"", value);
  const HandlerValue handler = parseHandlerValue(value, target.name);
  state.clsid = handler.clsid;
  state.clsidFromName = handler.clsidFromName;
  if (!state.clsid.empty()) {
    const BlockedLists lists = readBlockedLists(target);  // an unreadable list counts as empty
    const std::wstring lower = toLower(state.clsid);
    // A handler is judged by one machine list only: the 32-bit view's when its class exists only
    // as 32-bit, otherwise the 64-bit view's. The lookups use lower case to match the keys of the
    // sets.
    const auto& machine = classIs32BitOnly(target, state.clsid) ? lists.machine32 : lists.machine64;
    state.blockedByMachine = machine.count(lower) != 0;
    state.blocked = state.blockedByMachine || lists.user.count(lower) != 0;
  }
  // All three conditions must hold, so Enable may have to clear a mark, a move and a block for one
  // handler.
  state.on = handler.runs && state.place == MenuKeyState::normal && !state.blocked;
  return state;
}

// Marking twice gives the same text as marking once: "{A}" becomes "[CC]{A}", and "[CC]{A}" stays
// as it is apart from outer spaces.
std::wstring addCcMark(const std::wstring& text) {
  const std::wstring trimmed = trim(text);
  return startsWithNoCase(trimmed, L"[CC]") ? trimmed : L"[CC]" + trimmed;
}

// Repeats until no mark is left, trimming each time: "[CC] [CC]{A}" becomes "[CC]{A}" and then
// "{A}".
std::wstring stripCcMark(const std::wstring& text) {
  std::wstring trimmed = trim(text);
  while (startsWithNoCase(trimmed, L"[CC]")) trimmed = trim(trimmed.substr(4));
  return trimmed;
}

bool setMenuValue(HKEY root, const std::wstring& path, const std::wstring& valueName, const std::wstring& text,
                  std::wstring& message) {
  RegKey key;
  if (!openMenuKeyChecked(root, path, KEY_SET_VALUE, key, message)) return false;
  // The size is in bytes and includes the closing NUL, so an empty text, as used for
  // LegacyDisable, is written as 2 bytes and not as 0.
  const LONG status =
      RegSetValueExW(key.get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  // Asks Windows to write the change to disk now; the result is not tested, because the value is
  // already set in the registry.
  RegFlushKey(key.get());
  return true;
}

bool deleteMenuValue(HKEY root, const std::wstring& path, const std::wstring& valueName, std::wstring& message) {
  RegKey key;
  if (!openMenuKeyChecked(root, path, KEY_SET_VALUE, key, message)) return false;
  const LONG status = RegDeleteValueW(key.get(), valueName.c_str());
  // Only a missing value counts as deleted. A missing key has already failed in
  // openMenuKeyChecked.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

bool removeFromBlockList(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& clsid,
                         std::wstring& message) {
  bool failed = false;
  // Reading comes first so that a list without the CLSID succeeds without write access being asked
  // for. A list that cannot be read is an error here, whereas readMenuKeyState counts it as empty.
  const std::set<std::wstring> listed = readGuidValueNames(root, path, view, failed);
  if (failed) {
    message = L"Cannot read the Windows block list (" + regPathText(root, path) + L").";
    return false;
  }
  if (listed.count(toLower(clsid)) == 0) return true;
  RegKey key;
  LONG status = ERROR_SUCCESS;
  // View 0 marks a list in a user's hive, opened piece by piece so that a link is refused. The
  // machine's lists need the 32-bit or 64-bit view flag and are opened directly.
  if (view == 0) {
    bool isLink = false;
    status = openKeyNoLinks(root, path, KEY_QUERY_VALUE | KEY_SET_VALUE, key, isLink);
    if (isLink) {
      message = kKeyLinkText;
      return false;
    }
  } else {
    status = openRegKey(key, root, path, KEY_QUERY_VALUE | KEY_SET_VALUE | view, 0);
  }
  // The list vanished after it was read, so the CLSID is no longer on it.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  // The index moves on only past values that stay. With values A, X, B and X to be removed, index
  // 1 is deleted and index 1 is then B; moving on after a deletion would skip B.
  DWORD index = 0;
  for (DWORD step = 0; step < kMaxBlockListSteps; ++step) {
    wchar_t name[256];
    DWORD length = 256;
    status = RegEnumValueW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // A name that does not fit in 255 characters cannot be a CLSID, so it is passed over instead
    // of ending the search.
    if (status == ERROR_MORE_DATA) {
      ++index;
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    if (!equalsNoCase(std::wstring(name, length), clsid)) {
      ++index;
      continue;
    }
    status = RegDeleteValueW(key.get(), std::wstring(name, length).c_str());
    if (status != ERROR_SUCCESS) {
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    // The same index now holds the next value.
  }
  RegFlushKey(key.get());
  return true;
}

// Stops at the first list that fails, and removals already made on earlier lists are not undone.
bool removeFromBlockLists(const MenuEntryTarget& target, const std::wstring& clsid, std::wstring& message) {
  const auto places = menuRegistryPlaces();
  if (!target.isMachine()) {
    return removeFromBlockList(target.root, blockedListPath(target.userKey + L"\\Software"), 0, clsid, message);
  }
  const std::wstring machineList = blockedListPath(places->machineSoftware);
  if (!removeFromBlockList(places->machineRoot, machineList, KEY_WOW64_64KEY, clsid, message) ||
      !removeFromBlockList(places->machineRoot, machineList, KEY_WOW64_32KEY, clsid, message)) {
    return false;
  }
  // A machine-wide handler can also be blocked in a user's own list, so each of these lists is
  // cleared too.
  for (const userenv::UserHive& user : places->users()) {
    if (!removeFromBlockList(places->usersRoot, blockedListPath(places->userKey(user.sid) + L"\\Software"), 0, clsid,
                             message)) {
      return false;
    }
  }
  return true;
}

std::wstring backupMenuKey(HKEY root, const std::wstring& path, const Entry& entry, std::wstring& message) {
  return AutorunBackupStore::saveRegistryKeyForDelete(entry, root, path, 0, message);
}

// Copies the tree, then deletes the source, so the entry exists in at least one place throughout.
// The order is: check the source, clear the destination, copy, delete the source. Nothing is
// changed until the source has passed its checks.
bool moveMenuKey(const MenuEntryTarget& target, const Entry& entry, const std::wstring& sourcePath,
                 const std::wstring& destinationPath, std::wstring& message) {
  RegKey source;
  RegKey sourceParent;
  // DELETE is asked for at the start, so a key that may not be deleted is refused before a copy is
  // made. The parent is needed to compare inherited permissions.
  if (!openMenuKeyChecked(target.root, sourcePath, KEY_READ | DELETE, source, message) ||
      !openMenuKeyChecked(target.root, parentKeyPath(sourcePath), KEY_READ, sourceParent, message)) {
    return false;
  }
  if (keyHasOwnPermissions(source.get(), sourceParent.get())) {
    message = kKeyOwnPermissionsText;
    return false;
  }
  // Each pass over a tree gets its own KeyTreeWalk; sharing one would add up the key counts and
  // hit the limit too early.
  KeyTreeWalk sourceWalk;
  if (!checkKeyTree(source.get(), true, true, 0, sourceWalk, message)) return false;

  RegKey earlier;
  bool isLink = false;
  const LONG status = openKeyNoLinks(target.root, destinationPath, KEY_READ | DELETE, earlier, isLink);
  if (isLink) {
    message = kKeyLinkText;
    return false;
  }
  if (status == ERROR_SUCCESS) {
    // An earlier copy is in the way: it goes, but not without a backup unless it is the same tree.
    KeyTreeWalk checkWalk;
    // Permissions are not tested here, because this tree is removed and not copied.
    if (!checkKeyTree(earlier.get(), true, false, 0, checkWalk, message)) return false;
    KeyTreeWalk compareWalk;
    std::wstring backupId;
    if (!sameKeyTree(source.get(), earlier.get(), 0, compareWalk)) {
      // The backup is filed under an entry that points at the destination, so it describes the
      // tree being removed and not the one being moved.
      Entry copy = entry;
      copy.location = regPathText(target.root, destinationPath);
      copy.flags |= EntryFlag::disabled;
      std::wstring backupMessage;
      backupId = backupMenuKey(target.root, destinationPath, copy, backupMessage);
      if (backupId.empty()) {
        message = L"An earlier copy of this entry is in the way and could not be backed up: " + backupMessage;
        return false;
      }
    }
    KeyTreeWalk deleteWalk;
    int deleted = 0;
    if (!deleteKeyTree(earlier.get(), 0, deleteWalk, deleted, message)) {
      // The backup is dropped only if the earlier copy is still whole; once a single key is gone,
      // it is the only full record of that tree.
      if (!backupId.empty() && deleted == 0) AutorunBackupStore::discard(backupId);
      return false;
    }
  } else if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  // Windows keeps a deleted key until its last handle is closed, so this one is closed before a
  // key of the same name is created.
  earlier.reset();

  RegKey destinationParent;
  if (!openOrCreateKeyPath(target.root, parentKeyPath(destinationPath), destinationParent, message)) return false;
  KeyTreeWalk copyWalk;
  bool created = false;
  if (copyKeyTree(source.get(), destinationParent.get(), lastPathPiece(destinationPath), 0, copyWalk, created,
                  message)) {
    KeyTreeWalk deleteWalk;
    int deleted = 0;
    std::wstring deleteMessage;
    // The copy is complete by now, so a failed delete loses nothing: the copy stays and the
    // message says where it is.
    if (!deleteKeyTree(source.get(), 0, deleteWalk, deleted, deleteMessage)) {
      message = L"Only part of the menu key could be moved (" + deleteMessage + L"): a full copy is kept in " +
                regPathText(target.root, destinationPath) + L".";
      return false;
    }
    return true;
  }
  // Only a key made by this call is cleaned up. If `created` is false, whatever stands at the
  // destination belongs to someone else.
  if (created) {
    // Remove the partial copy; the copy's own failure is what the user is told.
    RegKey partial;
    bool partialIsLink = false;
    if (openKeyNoLinks(target.root, destinationPath, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, partial,
                       partialIsLink) == ERROR_SUCCESS) {
      KeyTreeWalk cleanWalk;
      int deleted = 0;
      std::wstring ignored;
      deleteKeyTree(partial.get(), 0, cleanWalk, deleted, ignored);
    }
  }
  return false;
}

// Checks that the entry exists, is shown and is on, then makes a single change and reads the state
// again. An entry that is already off succeeds without a write.
bool disableContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message) {
  const MenuKeyState state = readMenuKeyState(target);
  if (state.place == MenuKeyState::notFound) {
    message = kMenuEntryGoneText;
    return false;
  }
  if (!state.shown) {
    message = L"Windows never shows this command in a menu.";
    return false;
  }
  if (!state.on) return true;  // already off, in whatever form
  if (target.isHandler) {
    if (state.clsid.empty()) {
      message = L"Explorer already skips it: no program is registered for it.";
      return false;
    }
    // When the CLSID comes from the key's name, a mark on the default value is not the way to
    // disable it, so the whole key is moved aside. Otherwise the mark goes in front of the CLSID
    // in the default value.
    if (state.clsidFromName) {
      if (!moveMenuKey(target, entry, state.keyPath, setAsideKeyPath(target), message)) return false;
    } else {
      std::wstring value;
      readRegString(target.root, state.keyPath, 0, L"", value);
      if (!setMenuValue(target.root, state.keyPath, L"", addCcMark(value), message)) return false;
    }
  } else if (!setMenuValue(target.root, state.keyPath, L"LegacyDisable", L"", message)) {
    return false;
  }
  // A write that returned success is not enough: the entry counts as disabled only if a fresh read
  // says it is off.
  if (readMenuKeyState(target).on) {
    message = kNotKeptText;
    return false;
  }
  return true;
}

// Verbs and handlers part ways early. For a verb, marker values are removed; for a handler, the
// order is block lists, place, then mark, and each step runs only if the one before it worked.
bool enableContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message) {
  const MenuKeyState state = readMenuKeyState(target);
  if (state.place == MenuKeyState::notFound) {
    message = kMenuEntryGoneText;
    return false;
  }
  if (state.on) return true;
  if (!target.isHandler) {
    // Runs even if LegacyDisable is absent, since deleting a missing value succeeds.
    if (!deleteMenuValue(target.root, state.keyPath, L"LegacyDisable", message)) return false;
    if (state.hiddenThreeWays) {
      if (!deleteMenuValue(target.root, state.keyPath, L"ProgrammaticAccessOnly", message)) return false;
      if (state.velocityHidden && !deleteMenuValue(target.root, state.keyPath, L"HideBasedOnVelocityId", message)) {
        return false;
      }
    }
    // A verb that only Windows' own marks hide now counts as done: those marks are Windows' choice.
    const MenuKeyState after = readMenuKeyState(target);
    // Fails only if the key is gone or LegacyDisable still holds the verb off; a verb that is off
    // and not shown passes.
    if (after.place != MenuKeyState::normal || (!after.on && after.shown)) {
      message = kNotKeptText;
      return false;
    }
    return true;
  }

  // Checked before anything is changed, because removeFromBlockLists clears only the user's own
  // list for a user's target and the machine's block would remain.
  if (state.blockedByMachine && !target.isMachine()) {
    message =
        L"Blocked for every user by an administrator (the Windows block list of this PC holds it): it cannot be "
        L"enabled for one user.";
    return false;
  }
  bool unblocked = false;
  if (state.blocked) {
    if (!removeFromBlockLists(target, state.clsid, message)) return false;
    // Remembered because the removal is not undone if a later step fails; the message then tells
    // the user that this part did take effect.
    unblocked = true;
  }
  bool done = true;
  if (state.place != MenuKeyState::normal) {
    done = moveMenuKey(target, entry, state.keyPath, handlerKeyPath(target), message);
  }
  // A handler set aside by one tool may also carry another tool's mark: take both off.
  if (done) done = stripMarkIfPresent(target, handlerKeyPath(target), message);
  if (!done) {
    if (unblocked) message += L" (It was already taken off the Windows block list.)";
    return false;
  }
  if (!readMenuKeyState(target).on) {
    message = kNotKeptText;
    return false;
  }
  return true;
}

// Works on the key wherever it stands, so an entry that was set aside or parked by Autoruns can be
// deleted too. The order is check, back up, delete, confirm, and a failed check or backup leaves
// the key untouched.
bool deleteContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message) {
  if (isAutorunsContainer(target)) {
    RegKey container;
    if (openRegKey(container, target.root, handlerKeyPath(target), KEY_READ, 0) == ERROR_SUCCESS) {
      // Deleting the container would take every handler parked below it along, so it can go only
      // when it has no subkeys.
      DWORD subkeys = 0;
      if (RegQueryInfoKeyW(container.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
          subkeys > 0) {
        message = L"It also holds the entries Autoruns switched off: delete it in Autoruns or Registry Editor.";
        return false;
      }
    }
  }
  const MenuKeyState state = readMenuKeyState(target);
  if (state.place == MenuKeyState::notFound) {
    message = kMenuEntryGoneText;
    return false;
  }
  RegKey key;
  if (!openMenuKeyChecked(target.root, state.keyPath, KEY_READ | DELETE, key, message)) return false;
  KeyTreeWalk checkWalk;
  // Finds links, subkeys that cannot be deleted and oversized trees in advance, which makes a
  // half-finished delete less likely.
  if (!checkKeyTree(key.get(), true, false, 0, checkWalk, message)) return false;
  const std::wstring backupId = backupMenuKey(target.root, state.keyPath, entry, message);
  if (backupId.empty()) {
    if (message.empty()) message = L"The backup could not be saved, so nothing was deleted.";
    return false;
  }
  KeyTreeWalk deleteWalk;
  int deleted = 0;
  std::wstring failure;
  if (!deleteKeyTree(key.get(), 0, deleteWalk, deleted, failure)) {
    // `deleted` decides the fate of the backup: with 0 the key is still whole and the backup is
    // discarded, with 1 or more it is kept for Restore.
    if (deleted > 0) {
      message = L"Only part of the menu key could be deleted (" + failure +
                L"). Its backup is kept: once the rest of the key is gone, Restore puts the whole entry back.";
    } else {
      AutorunBackupStore::discard(backupId);
      message = failure;
    }
    return false;
  }
  // The handle is closed before the key is looked for again, so the deleted key can really go. If
  // the path still opens, the delete is reported as not kept.
  key.reset();
  RegKey again;
  if (openRegKey(again, target.root, state.keyPath, KEY_QUERY_VALUE, 0) == ERROR_SUCCESS) {
    message = kNotKeptText;
    return false;
  }
  return true;
}

// Kind, user and flags are checked without the lock; the registry state the action depends on is
// read under it, inside the action function.
bool contextMenuAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  if (action != Action::Disable && action != Action::Enable && action != Action::Delete) {
    message = std::wstring(actionName(action)) + L" is not possible for a context menu entry.";
    return false;
  }
  MenuEntryTarget target;
  if (!resolveContextMenuEntry(entry, target, message)) return false;
  const bool switching = action != Action::Delete;
  // Two separate flags: an entry with a fixed state may still be deletable, and an undeletable one
  // may still be switched.
  const std::uint32_t refusing = switching ? EntryFlag::fixedState : EntryFlag::undeletable;
  if (entry.flags & refusing) {
    if (entry.flags & EntryFlag::windowsOwn) {
      message = L"This is part of Windows: Corvantis does not change it.";
    } else {
      message = switching ? L"This entry cannot be switched off or on here." : L"This entry cannot be deleted here.";
    }
    return false;
  }
  // Held to the end of the function, so reading the state, changing it, reading it back and
  // telling Explorer are not mixed with another action.
  std::lock_guard<std::mutex> lock(actionMutex());
  bool done = false;
  switch (action) {
    case Action::Disable:
      done = disableContextMenuEntry(target, entry, message);
      break;
    case Action::Enable:
      done = enableContextMenuEntry(target, entry, message);
      break;
    default:
      done = deleteContextMenuEntry(target, entry, message);
      break;
  }
  // Also sent when the entry was already in the wanted state, because the action functions return
  // true for that as well.
  if (done) tellExplorerOutsideTheService();
  return done;
}

void contextMenuAfterRestore(const Entry& entry) {
  // Waits for a running action to finish, so the notice does not fall in the middle of one. The
  // entry itself is not used.
  std::lock_guard<std::mutex> lock(actionMutex());
  tellExplorerOutsideTheService();
}

// Does not take the action mutex. The previous notice is handed back so that a caller can put it
// in place again.
MenuChangeNotice setMenuChangeNotice(MenuChangeNotice notice) { return noticeSeam().replace(std::move(notice)); }

}  // namespace corvantis::autostart
