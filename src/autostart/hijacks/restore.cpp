// Putting a hijack text backup back: a deleted list item into its list, a deleted group of values
// into its key, anything else to the WMI subscription restore. Never over what is there now.
#include <new>

#include "autostart/backup_store.h"
#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/hijacks.h"
#include "autostart/hijacks/link_safe.h"
#include "autostart/hijacks/list_items.h"
#include "autostart/hijacks/source.h"
#include "autostart/hijacks/wmi.h"
#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t kMismatch[] = L"The entry does not match its source: nothing was changed.";

// The backup's entry must still resolve to a source of the type its text is for.
bool resolveFor(const Entry& entry, HijackSourceType type, HijackSource& source, std::wstring& message) {
  // The kind is tested first, so an entry of another kind is never resolved. The generic sentence
  // is used only if message is still empty, which is why message must come in empty;
  // restoreHijackBackup clears it.
  if (entry.kind != Kind::Hijacks || !resolveHijackSource(entry, source, message)) {
    if (message.empty()) message = kMismatch;
    return false;
  }
  // The backup text selects the restore function, while the entry selects the source. Both must
  // agree, or data of one form would be written to a place of another.
  if (source.type != type) {
    message = kMismatch;
    return false;
  }
  return true;
}

}  // namespace

bool restoreHijackListItem(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message) {
  HijackSource source;
  if (!resolveFor(backup.entry, HijackSourceType::ListItem, source, message)) return false;
  std::wstring item;
  if (!parseHijackListItemText(text, item)) {
    message = L"The backup is damaged: the list item cannot be read.";
    return false;
  }
  // The item must be the one this entry stands for, as the values restore checks its names.
  if (!equalsNoCase(trim(item), trim(backup.entry.key))) {
    message = L"The backup names an item that does not belong to this entry.";
    return false;
  }
  // The item returns to the side it was on when backed up: a disabled entry goes to the companion
  // list, so restoring it does not switch it on.
  const ListEdit mode = (backup.entry.flags & EntryFlag::disabled) ? ListEdit::RestoreOff : ListEdit::RestoreLive;
  return editListItem(source, item, mode, message);
}

bool restoreHijackValues(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message) {
  HijackSource source;
  if (!resolveFor(backup.entry, HijackSourceType::ValueGroup, source, message)) return false;
  std::vector<SavedValue> values;
  if (!parseHijackValuesText(text, values)) {
    message = L"The backup is damaged: the values cannot be read.";
    return false;
  }
  // All names are checked before the key is opened. The disabled prefix is stripped for the
  // comparison, so a value saved in its switched-off form still matches its item.
  for (const SavedValue& value : values) {
    bool belongs = false;
    for (const std::wstring& item : source.items) belongs = belongs || equalsNoCase(stripDisabledPrefix(value.name), item);
    if (!belongs) {
      message = L"The backup names a value that does not belong to this entry.";
      return false;
    }
  }
  RegKey key;
  bool isLink = false;
  // Used instead of openKeyForChange so that a missing key gets its own sentence. The key is not
  // created again.
  const LONG status = openKeyNoLinks(source.root, source.keyPath, KEY_SET_VALUE, source.view, key, isLink);
  if (isLink) {
    message = L"The key is a registry link: Corvantis does not follow it.";
    return false;
  }
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    message = L"The key these values were in is gone.";
    return false;
  }
  if (status != ERROR_SUCCESS) {
    message = windowsRefusedText(static_cast<std::uint32_t>(status));
    return false;
  }
  // A separate pass ahead of the writes: a conflict on the last value must not leave the earlier
  // ones restored.
  for (const SavedValue& value : values) {
    if (valueExists(key.get(), value.name)) {
      message = L"\"" + value.name + L"\" is set again: restoring would overwrite it.";
      return false;
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (writeValueChecked(key.get(), values[i].name, values[i].type, values[i].bytes, message)) continue;
    // Includes the value that failed (j <= i), because it may have been stored and only its
    // read-back differed. With i = 2, values 0, 1 and 2 are deleted. Deleting is the right undo,
    // since the pass above found none of them present.
    for (std::size_t j = 0; j <= i; ++j) RegDeleteValueW(key.get(), values[j].name.c_str());
    return false;
  }
  RegFlushKey(key.get());
  return true;
}

bool restoreHijackBackup(const AutorunBackupFile& backup, const std::wstring& text, std::wstring& message) {
  message.clear();
  // Exceptions thrown by the restores end here as a sentence and false, so the caller has one kind
  // of failure to handle.
  try {
    if (isHijackListItemText(text)) return restoreHijackListItem(backup, text, message);
    if (isHijackValuesText(text)) return restoreHijackValues(backup, text, message);
    return restoreWmiSubscription(backup.entry, text, message);
  } catch (const std::bad_alloc&) {
    message = L"The restore ran out of memory.";
  } catch (...) {
    message = L"The restore stopped with an unexpected error: nothing more was done.";
  }
  return false;
}

}  // namespace corvantis::autostart
