/*
 * Edits one item of a registry list by reading the live value and its companion into memory,
 * changing those copies and writing back only what changed. readListValue and writeListValue
 * translate between the stored characters and a vector of items, for multi-strings as well as for
 * text joined by a separator. editListItem does the whole job: it reads both lists under one key
 * handle, applies the mode, then writes in an order that depends on the direction of the move. If
 * the second write fails, the first is undone from a snapshot.
 */
#include "autostart/hijacks/list_items.h"

#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/link_safe.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t kNoLongerThere[] = L"The entry is no longer there.";

// The companion list is written while it holds items and deleted when it is empty.
bool writeCompanion(HKEY key, const std::wstring& name, const ListValue& list, std::wstring& message) {
  // Separator 0, because the companion is a multi-string by default even when the live value is
  // separated text.
  if (!list.items.empty()) return writeListValue(key, name, list, 0, message);
  const LONG status = RegDeleteValueW(key, name.c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return true;
  message = windowsRefusedText(static_cast<std::uint32_t>(status));
  return false;
}

// A single-text value without a separator holds one program only.
bool addToLive(const HijackSource& source, ListValue& live, const std::wstring& text, std::wstring& message) {
  if (live.type != REG_MULTI_SZ && source.separator == 0 && !live.items.empty()) {
    message = L"\"" + source.valueName + L"\" holds one program only, and another one is set now: nothing was changed.";
    return false;
  }
  live.items.push_back(text);
  return true;
}

}  // namespace

bool listContains(const std::vector<std::wstring>& items, const std::wstring& item) {
  const std::wstring wanted = trim(item);
  for (const std::wstring& stored : items) {
    if (equalsNoCase(trim(stored), wanted)) return true;
  }
  return false;
}

// Takes out duplicates too, so an item listed twice does not stay active after one Disable. The
// rest keep their order, and `removed` is left untouched when nothing matches.
bool removeListItem(std::vector<std::wstring>& items, const std::wstring& item, std::wstring& removed) {
  const std::wstring wanted = trim(item);
  std::vector<std::wstring> kept;
  bool any = false;
  for (const std::wstring& stored : items) {
    if (equalsNoCase(trim(stored), wanted)) {
      if (!any) removed = stored;
      any = true;
    } else {
      kept.push_back(stored);
    }
  }
  items = std::move(kept);
  return any;
}

// {"a", "b"} becomes a, null, b, null, null. Empty items are skipped because an empty string marks
// the end of a multi-string.
std::wstring joinMultiString(const std::vector<std::wstring>& items) {
  std::wstring joined;
  for (const std::wstring& item : items) {
    if (item.empty()) continue;
    joined += item;
    joined += L'\0';
  }
  // An empty list still gets two nulls.
  if (joined.empty()) joined += L'\0';
  joined += L'\0';
  return joined;
}

// A value that does not exist is an empty list and a success. One that exists but cannot be read
// is a failure; taken as empty, it would be overwritten by the next write.
bool readListValue(HKEY key, const std::wstring& valueName, wchar_t separator, ListValue& list, std::wstring& message) {
  list = ListValue();
  // Only the type for a value that does not exist yet. The stored type replaces it below, so a
  // REG_EXPAND_SZ value is written back as REG_EXPAND_SZ.
  list.type = separator != 0 ? REG_SZ : REG_MULTI_SZ;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRawValue(key, valueName, type, bytes)) {
    if (valueExists(key, valueName)) {
      message = L"\"" + valueName + L"\" cannot be read.";
      return false;
    }
    return true;
  }
  list.type = type;
  const std::wstring chars = utf16Characters(bytes);
  if (type == REG_MULTI_SZ) {
    for (const std::wstring& piece : split(chars, L'\0')) {
      if (!piece.empty()) list.items.push_back(piece);
    }
    return true;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Cuts at the first null; without one, find gives npos and the whole text is kept.
    const std::wstring text = chars.substr(0, chars.find(L'\0'));
    if (separator != 0) {
      for (const std::wstring& piece : split(text, separator)) {
        // Blank pieces are dropped but the others keep their spaces: with a comma as separator,
        // "a, ,b" gives "a" and "b" and would be written back as "a,b".
        if (!trim(piece).empty()) list.items.push_back(piece);
      }
    } else if (!text.empty()) {
      list.items.push_back(text);
    }
    return true;
  }
  message = L"\"" + valueName + L"\" is not a list of text: Corvantis leaves it alone.";
  return false;
}

// The separator matters only for text types: {"a", "b"} with a comma is stored as "a,b" and a
// null. With separator 0 a text list may hold one item at most, as a second would land behind an
// embedded null.
bool writeListValue(HKEY key, const std::wstring& valueName, const ListValue& list, wchar_t separator,
                    std::wstring& message) {
  std::wstring chars;
  if (list.type == REG_MULTI_SZ) {
    chars = joinMultiString(list.items);
  } else {
    for (std::size_t i = 0; i < list.items.size(); ++i) {
      if (i > 0) chars += separator;
      chars += list.items[i];
    }
    chars += L'\0';
  }
  return writeValueChecked(key, valueName, list.type, utf16Bytes(chars), message);
}

// Disable and Enable may be repeated: an item already on the wanted side returns true without a
// write. The restore and delete modes fail instead when the lists are not as they expect.
bool editListItem(const HijackSource& source, const std::wstring& item, ListEdit mode, std::wstring& message) {
  if (isWindowsBootItem(source.valueName, item)) {
    message = L"This is one of Windows' own items: Corvantis leaves it alone.";
    return false;
  }
  RegKey key;
  if (!openKeyForChange(source.root, source.keyPath, source.view, KEY_SET_VALUE, key, message)) return false;
  const std::wstring offName = kDisabledPrefix + source.valueName;
  ListValue live;
  ListValue off;
  // Both lists must be readable before anything is decided, so a failure here leaves the key as it
  // was.
  if (!readListValue(key.get(), source.valueName, source.separator, live, message) ||
      !readListValue(key.get(), offName, 0, off, message)) {
    return false;
  }
  bool liveChanged = false;
  bool offChanged = false;
  std::wstring removed;
  switch (mode) {
    case ListEdit::Disable:
      if (!removeListItem(live.items, item, removed)) {
        if (listContains(off.items, item)) return true;
        message = kNoLongerThere;
        return false;
      }
      // In separated text the blanks around an item belong to the joined line, so they are trimmed
      // off; a multi-string item is kept exactly as stored.
      if (!listContains(off.items, item)) off.items.push_back(source.separator != 0 ? trim(removed) : removed);
      liveChanged = offChanged = true;
      break;
    case ListEdit::Enable:
      if (!removeListItem(off.items, item, removed)) {
        if (listContains(live.items, item)) return true;
        message = kNoLongerThere;
        return false;
      }
      // When the item is already live again, only its companion copy is removed and the live value
      // is not rewritten.
      if (!listContains(live.items, item)) {
        if (!addToLive(source, live, removed, message)) return false;
        liveChanged = true;
      }
      offChanged = true;
      break;
    case ListEdit::RestoreLive:
    case ListEdit::RestoreOff:
      // Looks in both lists whichever one is being restored, so that an item cannot end up
      // switched on and off at once.
      if (listContains(live.items, item) || listContains(off.items, item)) {
        message = L"\"" + trim(item) + L"\" is in the list again: restoring would add it twice.";
        return false;
      }
      if (mode == ListEdit::RestoreOff) {
        off.items.push_back(item);
        offChanged = true;
      } else {
        if (!addToLive(source, live, item, message)) return false;
        liveChanged = true;
      }
      break;
    case ListEdit::DeleteLive:
    case ListEdit::DeleteOff: {
      ListValue& list = mode == ListEdit::DeleteLive ? live : off;
      if (!removeListItem(list.items, item, removed)) {
        message = kNoLongerThere;
        return false;
      }
      (mode == ListEdit::DeleteLive ? liveChanged : offChanged) = true;
      break;
    }
  }
  // Both snapshots are taken before the first write, while the registry still holds the old
  // values.
  const PriorValue liveBefore = readPriorValue(key.get(), source.valueName);
  const PriorValue offBefore = readPriorValue(key.get(), offName);
  // The item never gets lost: the list it enters is written first, the other is put back when
  // the second write fails.
  const bool liveFirst = mode == ListEdit::Enable || mode == ListEdit::RestoreLive;
  // An unchanged list counts as written, so the delete modes touch one value only and their order
  // does not matter.
  auto writeLive = [&] { return !liveChanged || writeListValue(key.get(), source.valueName, live, source.separator, message); };
  auto writeOff = [&] { return !offChanged || writeCompanion(key.get(), offName, off, message); };
  if (liveFirst) {
    if (!writeLive()) return false;
    if (!writeOff()) {
      if (liveChanged) putPriorValue(key.get(), source.valueName, liveBefore);
      return false;
    }
  } else {
    if (!writeOff()) return false;
    if (!writeLive()) {
      // Disabling "b" in {a, b} with no companion first writes the companion {b}, then the live
      // list {a}. If the live write fails, the snapshot says no companion existed, so it is
      // deleted again.
      if (offChanged) putPriorValue(key.get(), offName, offBefore);
      return false;
    }
  }
  RegFlushKey(key.get());
  return true;
}

}  // namespace corvantis::autostart
