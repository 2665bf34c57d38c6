// Disable, Enable and Delete on a hijack entry: refusals first, then the entry resolved to its
// exact place and the change made there by the place's type. Delete always keeps a backup first.
#include <new>

#include "autostart/backup_store.h"
#include "autostart/cmdline/locations.h"
#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/hijack_actions.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/hijacks.h"
#include "autostart/hijacks/link_safe.h"
#include "autostart/hijacks/list_items.h"
#include "autostart/hijacks/scan_context.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/hijacks/source.h"
#include "autostart/hijacks/wmi.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "autostart/userenv/user_files.h"
#include "core/paths.h"
#include "core/pinned_folder.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t kMismatch[] = L"The entry does not match its source: nothing was changed.";
const wchar_t kNoLongerThere[] = L"The entry is no longer there.";
const wchar_t kLinkKey[] = L"The key is a registry link: Corvantis does not follow it.";
const wchar_t kKeyHoldsLink[] = L"The key holds a registry link: Corvantis does not follow it.";

std::wstring quoted(const std::wstring& name) { return L"\"" + name + L"\""; }

std::wstring setAgain(const std::wstring& name) {
  return quoted(valueDisplayName(name)) + L" is set again: delete one of the two first.";
}

std::wstring thereToo(const std::wstring& name) {
  return quoted(valueDisplayName(name)) + L" is there too: delete one of the two first.";
}

// A delete that found nothing or was refused: the backup goes again.
bool deleteValueOrDiscard(HKEY key, const std::wstring& name, const std::wstring& backupId, std::wstring& message) {
  const LONG status = RegDeleteValueW(key, name.c_str());
  if (status == ERROR_SUCCESS) {
    // Has the change written to disk before success is reported.
    RegFlushKey(key);
    return true;
  }
  AutorunBackupStore::discard(backupId);
  message = status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND
                ? std::wstring(kNoLongerThere)
                : windowsRefusedText(static_cast<std::uint32_t>(status));
  return false;
}

// Switching off renames the value within its key by putting kDisabledPrefix before the name.
// Asking for a state that already holds succeeds without a write, finding both names refuses, and
// finding neither reports that the entry is gone. Delete takes the copy that the entry's disabled
// flag points to, whatever the other one is.
bool hijackValueAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  RegKey key;
  if (!openKeyForChange(source.root, source.keyPath, source.view, KEY_SET_VALUE, key, message)) return false;
  const std::wstring offName = kDisabledPrefix + source.valueName;
  const bool live = valueExists(key.get(), source.valueName);
  const bool off = valueExists(key.get(), offName);
  if (action == Action::Disable) {
    if (!live) {
      if (off) return true;
      message = kNoLongerThere;
      return false;
    }
    // An earlier switched-off copy has no backup: never overwrite it.
    if (off) {
      message = thereToo(offName);
      return false;
    }
    return moveValue(key.get(), source.valueName, key.get(), offName, message);
  }
  if (action == Action::Enable) {
    if (!off) {
      if (live) return true;
      message = kNoLongerThere;
      return false;
    }
    if (live) {
      message = setAgain(source.valueName);
      return false;
    }
    return moveValue(key.get(), offName, key.get(), source.valueName, message);
  }
  const std::wstring current = (entry.flags & EntryFlag::disabled) ? offName : source.valueName;
  if (!valueExists(key.get(), current)) {
    message = kNoLongerThere;
    return false;
  }
  const std::wstring id =
      AutorunBackupStore::saveRegistryValue(entry, source.root, source.keyPath, source.view, current, message);
  if (id.empty()) return false;
  // A live value with a known Windows default is set back to that default and not removed. A
  // switched-off copy has no such role and is simply deleted below.
  if (source.windowsDefault != nullptr && current == source.valueName) {
    const PriorValue old = readPriorValue(key.get(), current);
    // An expandable string stays expandable, and any other type becomes REG_SZ. The null is
    // appended by hand because registry strings are stored with their terminator.
    if (writeValueChecked(key.get(), current, old.type == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ,
                          utf16Bytes(std::wstring(source.windowsDefault) + L'\0'), message)) {
      RegFlushKey(key.get());
      return true;
    }
    // The old content goes back first and the backup is dropped after it, so the backup still
    // exists while the value is being repaired.
    putPriorValue(key.get(), current, old);
    AutorunBackupStore::discard(id);
    return false;
  }
  return deleteValueOrDiscard(key.get(), current, id, message);
}

// Treats several values of one key as one entry. Each name can be live or switched off on its own,
// so both lists are built first and the action works on one of them: for names A and B with B
// already off, Disable moves only A and succeeds.
bool hijackValuesAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  RegKey key;
  if (!openKeyForChange(source.root, source.keyPath, source.view, KEY_SET_VALUE, key, message)) return false;
  std::vector<std::wstring> live;
  std::vector<std::wstring> off;
  for (const std::wstring& name : source.items) {
    if (valueExists(key.get(), name)) live.push_back(name);
    if (valueExists(key.get(), kDisabledPrefix + name)) off.push_back(kDisabledPrefix + name);
  }
  if (action == Action::Delete) {
    const std::vector<std::wstring>& names = (entry.flags & EntryFlag::disabled) ? off : live;
    std::vector<SavedValue> values;
    for (const std::wstring& name : names) {
      SavedValue value;
      value.name = name;
      DWORD type = 0;
      // Every value is read before the backup is made or anything is deleted, so one unreadable
      // value stops the delete with nothing changed.
      if (!readRawValue(key.get(), name, type, value.bytes)) {
        message = quoted(name) + L" cannot be read.";
        return false;
      }
      value.type = type;
      values.push_back(std::move(value));
    }
    if (values.empty()) {
      message = kNoLongerThere;
      return false;
    }
    const std::wstring id = AutorunBackupStore::saveText(entry, kHijackTextFormat, hijackValuesText(values), message);
    if (id.empty()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const LONG status = RegDeleteValueW(key.get(), values[i].name.c_str());
      // A value that vanished since it was read counts as deleted. On any other error the values
      // before it are written back from memory: if the third of three is refused, i is 2 and
      // values 0 and 1 are set again.
      if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) continue;
      for (std::size_t j = 0; j < i; ++j) {
        RegSetValueExW(key.get(), values[j].name.c_str(), 0, values[j].type,
                       values[j].bytes.empty() ? nullptr : values[j].bytes.data(),
                       static_cast<DWORD>(values[j].bytes.size()));
      }
      AutorunBackupStore::discard(id);
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    RegFlushKey(key.get());
    return true;
  }
  const bool disable = action == Action::Disable;
  const std::vector<std::wstring>& moving = disable ? live : off;
  if (moving.empty()) {
    if (!(disable ? off : live).empty()) return true;
    message = kNoLongerThere;
    return false;
  }
  // All names are checked for a copy at their target before the first move, so this refusal cannot
  // leave the group half switched.
  for (const std::wstring& name : moving) {
    const std::wstring plain = stripDisabledPrefix(name);
    if (disable && valueExists(key.get(), kDisabledPrefix + plain)) {
      message = thereToo(kDisabledPrefix + plain);
      return false;
    }
    if (!disable && valueExists(key.get(), plain)) {
      message = setAgain(plain);
      return false;
    }
  }
  std::vector<std::wstring> moved;
  for (const std::wstring& name : moving) {
    const std::wstring plain = stripDisabledPrefix(name);
    const std::wstring from = disable ? plain : kDisabledPrefix + plain;
    const std::wstring to = disable ? kDisabledPrefix + plain : plain;
    if (!moveValue(key.get(), from, key.get(), to, message)) {
      // The moves already made are run backwards. Their errors go to a separate string so that
      // message keeps the reason of the first failure.
      std::wstring ignored;
      for (const std::wstring& done : moved) {
        moveValue(key.get(), disable ? kDisabledPrefix + done : done, key.get(), disable ? done : kDisabledPrefix + done,
                  ignored);
      }
      return false;
    }
    moved.push_back(plain);
  }
  return true;
}

// Clears away the subkey for switched-off values once it holds neither values nor subkeys. Callers
// get no result, because a subkey left behind does not change the outcome of their action.
void removeEmptyDisabledSubkey(HKEY key, REGSAM view) {
  RegKey subkey;
  // REG_OPTION_OPEN_LINK opens a link key itself and not its target, so isRegistryLink can
  // recognise it and the deletion below does not land in another key.
  if (openKey(subkey, key, kDisabledSubkey, DELETE | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, view,
              REG_OPTION_OPEN_LINK) != ERROR_SUCCESS ||
      isRegistryLink(subkey.get())) {
    return;
  }
  DWORD subkeys = 0;
  DWORD values = 0;
  if (RegQueryInfoKeyW(subkey.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) == ERROR_SUCCESS &&
      subkeys == 0 && values == 0) {
    bool isLink = false;
    if (deleteKeyTreeNoLinks(subkey.get(), view, 0, isLink) == ERROR_SUCCESS) ntDeleteKey(subkey.get());
  }
  RegFlushKey(key);
}

// Here a switched-off value keeps its name and moves into the subkey kDisabledSubkey. Disable
// creates that subkey when needed; Enable, and Delete of a switched-off value, remove it once it
// is empty. Both places are looked at before anything changes, and a toggle is refused when both
// hold the value, since the move would meet the other copy.
bool hijackSubkeyValueAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  RegKey key;
  if (!openKeyForChange(source.root, source.keyPath, source.view,
                        KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS, key, message)) {
    return false;
  }
  RegKey off;
  const LONG status =
      openKey(off, key.get(), kDisabledSubkey, KEY_QUERY_VALUE | KEY_SET_VALUE, source.view, REG_OPTION_OPEN_LINK);
  if (status == ERROR_SUCCESS && isRegistryLink(off.get())) {
    message = kLinkKey;
    return false;
  }
  // A missing subkey only means that nothing is switched off yet. Any other error stops here,
  // because taking it for a missing subkey could hide a switched-off copy.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  const bool inKey = valueExists(key.get(), source.valueName);
  const bool inOff = off.valid() && valueExists(off.get(), source.valueName);
  if (action == Action::Enable) {
    if (inOff && !inKey) {
      if (!moveValue(off.get(), source.valueName, key.get(), source.valueName, message)) return false;
      // The handle is closed first, because a deleted registry key stays until its last handle is
      // closed.
      off.reset();
      removeEmptyDisabledSubkey(key.get(), source.view);
      return true;
    }
    if (inOff) {
      message = setAgain(source.valueName);
      return false;
    }
    if (inKey) return true;
    message = kNoLongerThere;
    return false;
  }
  if (action == Action::Disable) {
    if (!inKey) {
      if (inOff) return true;
      message = kNoLongerThere;
      return false;
    }
    if (inOff) {
      message = thereToo(source.valueName);
      return false;
    }
    if (!off.valid()) {
      const LONG created = RegCreateKeyExW(key.get(), kDisabledSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE | source.view, nullptr, off.put(), nullptr);
      if (created != ERROR_SUCCESS) {
        message = windowsRefusedText(static_cast<std::uint32_t>(created));
        return false;
      }
    }
    if (moveValue(key.get(), source.valueName, off.get(), source.valueName, message)) return true;
    // The subkey may have been created just above for this move, so it goes again if it holds
    // nothing.
    off.reset();
    removeEmptyDisabledSubkey(key.get(), source.view);
    return false;
  }
  const bool fromOff = (entry.flags & EntryFlag::disabled) != 0;
  if (fromOff ? !inOff : !inKey) {
    message = kNoLongerThere;
    return false;
  }
  // The backup has to name the place where the value really lies, which for a switched-off value
  // is the subkey.
  const std::wstring path = fromOff ? source.keyPath + L"\\" + kDisabledSubkey : source.keyPath;
  const std::wstring id =
      AutorunBackupStore::saveRegistryValue(entry, source.root, path, source.view, source.valueName, message);
  if (id.empty()) return false;
  if (!deleteValueOrDiscard(fromOff ? off.get() : key.get(), source.valueName, id, message)) return false;
  if (fromOff) {
    off.reset();
    removeEmptyDisabledSubkey(key.get(), source.view);
  }
  return true;
}

// Opens a subkey for the key actions without following it; isLink when it is a link.
LONG openSubkeyNoLink(HKEY parent, const std::wstring& name, REGSAM access, REGSAM view, RegKey& out, bool& isLink) {
  isLink = false;
  const LONG status = openKey(out, parent, name, access, view, REG_OPTION_OPEN_LINK);
  if (status == ERROR_SUCCESS && isRegistryLink(out.get())) {
    isLink = true;
    out.reset();
    // The error makes a link fail for callers that look only at the status, and it differs from
    // the not-found codes, so a link is not mistaken for a free name.
    return ERROR_ACCESS_DENIED;
  }
  return status;
}

// Disable and Enable rename the subkey valueName below keyPath, while Delete saves its whole tree
// and then removes it through the handle that was checked. In the code below, current is the name
// the action starts from and other is the opposite form of it.
bool hijackKeyAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  RegKey parent;
  if (!openKeyForChange(source.root, source.keyPath, source.view, KEY_ENUMERATE_SUB_KEYS, parent, message)) return false;
  const std::wstring plain = source.valueName;
  const std::wstring offName = kDisabledPrefix + plain;
  // Providers and Group Policy scripts are switched off by a value inside their subkey: their
  // Delete always removes the subkey itself.
  const bool offIsRenamed = !source.switchedOffInsideKey;
  // For a subkey Foo, Disable starts from Foo and Enable from the prefixed name. Delete starts
  // from the prefixed name only when the entry is disabled and its source is switched off by
  // renaming.
  const bool currentIsOff =
      action == Action::Enable || (action == Action::Delete && (entry.flags & EntryFlag::disabled) && offIsRenamed);
  const std::wstring current = currentIsOff ? offName : plain;
  const std::wstring other = currentIsOff ? plain : offName;
  RegKey subkey;
  bool isLink = false;
  const REGSAM access =
      DELETE | READ_CONTROL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
  LONG status = openSubkeyNoLink(parent.get(), current, access, source.view, subkey, isLink);
  if (isLink) {
    message = kLinkKey;
    return false;
  }
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    // For a toggle, finding the other name means that the wanted state already holds. Delete gets
    // no such answer, since a copy under the other name is still present.
    if (action != Action::Delete) {
      RegKey done;
      bool doneIsLink = false;
      if (openSubkeyNoLink(parent.get(), other, KEY_QUERY_VALUE, source.view, done, doneIsLink) == ERROR_SUCCESS) {
        return true;
      }
    }
    message = kNoLongerThere;
    return false;
  }
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  if (action != Action::Delete) {
    RegKey target;
    bool targetIsLink = false;
    status = openSubkeyNoLink(parent.get(), other, KEY_QUERY_VALUE, source.view, target, targetIsLink);
    if (targetIsLink) {
      message = kLinkKey;
      return false;
    }
    if (status == ERROR_SUCCESS) {
      message = quoted(other) + L" is there too: delete one of the two first.";
      return false;
    }
    if (status != ERROR_FILE_NOT_FOUND) {
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    // The open above has shown that the key exists and is no link. RegRenameKey works from the
    // parent and the name, so this handle is not needed for it.
    subkey.reset();
    status = RegRenameKey(parent.get(), current.c_str(), other.c_str());
    if (status != ERROR_SUCCESS) {
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    RegFlushKey(parent.get());
    return true;
  }
  // Walks the tree below the opened subkey and refuses when it meets a link or cannot finish, as a
  // broken-off walk does not show that there is none.
  auto checkLinks = [&](std::wstring& text) {
    bool found = false;
    const LONG walked = findRegistryLink(subkey.get(), source.view, 0, found);
    if (found) {
      text = kKeyHoldsLink;
      return false;
    }
    if (walked != ERROR_SUCCESS) {
      text = windowsRefusedText(static_cast<std::uint32_t>(walked));
      return false;
    }
    return true;
  };
  if (!checkLinks(message)) return false;
  const std::wstring id = AutorunBackupStore::saveRegistryKey(entry, source.root, source.keyPath + L"\\" + current,
                                                              source.view, subkey.get(), message);
  if (id.empty()) return false;
  // Saving takes time in which a link can appear, so the tree is walked again before the delete.
  // Nothing is gone yet at this point, which is why the backup can still be discarded.
  if (!checkLinks(message)) {
    AutorunBackupStore::discard(id);
    return false;
  }
  bool linkMet = false;
  // The content goes first because a key that has subkeys cannot be deleted, then the key itself
  // goes by its handle. From here on a failure keeps the backup, unlike a refused delete of a
  // single value: part of the tree may already be gone.
  status = deleteKeyTreeNoLinks(subkey.get(), source.view, 0, linkMet);
  if (status == ERROR_SUCCESS) status = ntDeleteKey(subkey.get());
  if (linkMet) {
    message =
        L"A registry link appeared in the key while it was being deleted: Corvantis did not follow it. Part of the key "
        L"may be gone; its backup was kept.";
    return false;
  }
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status)) + L" Part of the key may be gone; its backup was kept.";
    return false;
  }
  RegFlushKey(parent.get());
  return true;
}

// Switches a file off by adding kDisabledFileSuffix to its name in the same folder, where
// entry.key is the plain file name. As with values, a state that already holds succeeds and two
// copies refuse a toggle.
bool hijackFileAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  // Has to come before the attribute query below, which would already contact the other computer.
  if (cmdline::isRemotePath(source.folder)) {
    message = L"The folder is on another computer: Corvantis does not open it.";
    return false;
  }
  if (GetFileAttributesW(source.folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    message = kNoLongerThere;
    return false;
  }
  PinnedFolder pinned;  // held until the action ends
  if (!userenv::checkUserFileFolder(entry.sid, source.folder, 0, pinned, message)) return false;
  const std::wstring path = source.folder + L"\\" + entry.key;
  const std::wstring offPath = path + kDisabledFileSuffix;
  const bool live = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool off = GetFileAttributesW(offPath.c_str()) != INVALID_FILE_ATTRIBUTES;
  Handle file;
  if (action != Action::Delete) {
    const bool disable = action == Action::Disable;
    const std::wstring& from = disable ? path : offPath;
    const std::wstring& to = disable ? offPath : path;
    if (!(disable ? live : off)) {
      if (disable ? off : live) return true;
      message = kNoLongerThere;
      return false;
    }
    if (disable ? off : live) {
      message = quoted(fileNameOf(to)) + L" is there too: delete one of the two first.";
      return false;
    }
    // Renaming through a handle needs DELETE access. It acts on the very file opened here, even if
    // the path comes to name another one in between.
    if (!openFileNoLinks(from, DELETE, file, message)) return false;
    const LONG status = renameFileByHandle(file.get(), to);
    if (status != ERROR_SUCCESS) {
      message = windowsRefusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    return true;
  }
  const std::wstring current = (entry.flags & EntryFlag::disabled) ? offPath : path;
  // One handle serves both the backup and the deletion, so the file that is saved is the file that
  // is deleted.
  if (!openFileNoLinks(current, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, file, message)) return false;
  const std::wstring id = AutorunBackupStore::saveFile(entry, current, file.get(), message);
  if (id.empty()) return false;
  if (!markForDeletion(file.get())) {
    // Read at once, because discarding the backup can change the thread's last error.
    const DWORD error = GetLastError();
    AutorunBackupStore::discard(id);
    message = windowsRefusedText(error);
    return false;
  }
  return true;
}

bool dispatch(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  switch (source.type) {
    case HijackSourceType::OneValue:
      return hijackValueAction(entry, source, action, message);
    case HijackSourceType::ValueGroup:
      return hijackValuesAction(entry, source, action, message);
    case HijackSourceType::ValueInKey:
      return hijackSubkeyValueAction(entry, source, action, message);
    case HijackSourceType::Key:
      return hijackKeyAction(entry, source, action, message);
    case HijackSourceType::ListItem:
      return hijackListItemAction(entry, source, action, message);
    case HijackSourceType::File:
      return hijackFileAction(entry, source, action, message);
    case HijackSourceType::WmiSubscription:
      // This handler is not told which action was asked for, so a source of this type must come
      // with canToggle false, or Disable would run the same code as Delete.
      return wmiSubscriptionAction(entry, source, message);
    default:
      message = kMismatch;
      return false;
  }
}

// Checks that need only the entry come before resolveHijackSource. The tests on canToggle and on
// Windows' own components need the resolved source and follow it, and nothing is handed to
// dispatch until all of them have passed.
bool runAction(const Entry& entry, Action action, std::wstring& message) {
  // Only Disable, Enable and Delete, numbers 0 to 2, go on. The functions behind dispatch rely on
  // this: several treat whatever is neither Disable nor Enable as Delete.
  if (static_cast<unsigned>(action) > 2) {
    message = std::wstring(actionName(action)) + L" is not possible for this entry.";
    return false;
  }
  if (entry.kind != Kind::Hijacks) {
    message = kMismatch;
    return false;
  }
  // allowedActions does not look at this flag, so an entry that carries it can get past
  // performAction and has to be refused here.
  if (entry.flags & EntryFlag::windowsOwn) {
    message = L"This is Windows' own entry: Corvantis leaves it alone.";
    return false;
  }
  if (action == Action::Delete && (entry.flags & EntryFlag::undeletable)) {
    message = L"This entry cannot be deleted.";
    return false;
  }
  HijackSource source;
  if (!resolveHijackSource(entry, source, message)) return false;
  if (action != Action::Delete && (!source.canToggle || (entry.flags & EntryFlag::fixedState))) {
    message = L"This entry cannot be switched off and on: Delete removes it and keeps a backup.";
    return false;
  }
  if (isWindowsOwnComponent(source)) {
    message = L"This is one of Windows' own components: Corvantis leaves it alone.";
    return false;
  }
  return dispatch(entry, source, action, message);
}

}  // namespace

// Decides from what the registry holds now and not from the entry: the stored DLL text is expanded
// and handed to isWindowsProviderDll with the source's list and the system folders. For a Key
// source the text is in itemValue inside the subkey, otherwise in valueName of the key itself. A
// source without a list, or a key or text that cannot be read, counts as not Windows' own, and the
// action goes on.
bool isWindowsOwnComponent(const HijackSource& source) {
  if (source.windowsOwnItems == nullptr) return false;
  const bool key = source.type == HijackSourceType::Key;
  RegKey opened;
  if (openKey(opened, source.root, key ? source.keyPath + L"\\" + source.valueName : source.keyPath, KEY_QUERY_VALUE,
              source.view, 0) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring text;
  if (!readTextValue(opened.get(), key ? source.itemValue : source.valueName, text)) return false;
  const std::wstring windows = windowsFolder();
  return isWindowsProviderDll(userenv::expandFor(text, std::wstring()), *source.windowsOwnItems, windows + L"\\System32",
                              source.is32Bit ? windows + L"\\SysWOW64" : std::wstring());
}

// Disable and Enable edit the list without a backup. Delete first saves the trimmed item, then
// takes it from the live or the switched-off side as the entry's flag says, and discards the
// backup again if that edit fails.
bool hijackListItemAction(const Entry& entry, const HijackSource& source, Action action, std::wstring& message) {
  if (action == Action::Disable) return editListItem(source, entry.key, ListEdit::Disable, message);
  if (action == Action::Enable) return editListItem(source, entry.key, ListEdit::Enable, message);
  if (isWindowsBootItem(source.valueName, entry.key)) {
    message = L"This is one of Windows' own items: Corvantis leaves it alone.";
    return false;
  }
  const std::wstring id =
      AutorunBackupStore::saveText(entry, kHijackTextFormat, hijackListItemText(trim(entry.key)), message);
  if (id.empty()) return false;
  const ListEdit mode = (entry.flags & EntryFlag::disabled) ? ListEdit::DeleteOff : ListEdit::DeleteLive;
  if (editListItem(source, entry.key, mode, message)) return true;
  AutorunBackupStore::discard(id);
  return false;
}

// The handler performAction reaches through the hijacks row of the module table. An exception from
// runAction ends here as false with a message. The catch blocks undo nothing, so a change or a
// backup made before the exception stays.
bool hijackAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  try {
    return runAction(entry, action, message);
  } catch (const std::bad_alloc&) {
    message = L"The change ran out of memory: nothing more was done.";
  } catch (...) {
    message = L"The change stopped with an unexpected error: nothing more was done.";
  }
  return false;
}

}  // namespace corvantis::autostart
