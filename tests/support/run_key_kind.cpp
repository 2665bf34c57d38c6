/*
 * Stands in for an autostart kind by registering plain scan, watch and action functions that work
 * on a scratch Run key under HKEY_CURRENT_USER. Those functions get no object, so the constructor
 * publishes the key's path in a mutex-guarded global that they copy on each call. Whether an entry
 * is enabled depends on which of two keys holds its value, so switching it moves the value. The
 * path must be published before the module is put in place, and the module taken out before the
 * path is cleared and the keys deleted.
 */
#include "support/run_key_kind.h"

#include <windows.h>

#include <mutex>

#include "autostart/backup_store.h"
#include "autostart/registry.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::test {

namespace {

std::mutex gMutex;
// Empty while no kind is in place, which scan() and watchList() take as nothing to report.
std::wstring gSubkey;  // the Run key of the kind in place

// Returns a copy, so the registry work that follows runs without the lock.
std::wstring currentSubkey() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSubkey;
}

std::wstring placeOf(const std::wstring& subkey, bool disabled) {
  return disabled ? subkey + L"\\" + RunKeyKind::kDisabledKey : subkey;
}

// The program a command starts: its first argument, quotes removed.
std::wstring imageOf(const std::wstring& command) {
  const std::wstring text = trim(command);
  if (!text.empty() && text.front() == L'"') return trimAndUnquote(text);
  // Without a space, find() gives npos and the whole text is the image; "a.exe /x" gives "a.exe".
  return text.substr(0, text.find(L' '));
}

void readPlace(const std::wstring& subkey, bool disabled, autostart::ScanResult& result) {
  RegKey key;
  // A key that cannot be opened adds no entries. That is the usual case for the switched-off
  // subkey, which first comes into being when a value is moved there.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, placeOf(subkey, disabled).c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
    return;
  }
  std::vector<NamedRegValue> values;
  regValues(key.get(), values);
  for (const NamedRegValue& value : values) {
    std::wstring command;
    // Values that cannot be read as text are passed over.
    if (!value.value.asText(command)) continue;
    autostart::Entry entry;
    entry.kind = autostart::Kind::LoginItems;
    entry.source = RunKeyKind::kSource;
    entry.user = L"Machine";
    // The value name serves as the key, by which act() finds the value again.
    entry.key = value.name;
    entry.name = value.name;
    // The location names the Run key for switched-off entries as well; the flag alone tells the
    // two places apart.
    entry.location = L"HKEY_CURRENT_USER\\" + subkey;
    entry.command = command;
    entry.image = imageOf(command);
    entry.flags = disabled ? autostart::EntryFlag::disabled : 0;
    result.entries.push_back(std::move(entry));
  }
}

// Copies the value to the target first and deletes the source last, so a failure to read or write
// leaves the source as it was. Each step runs only while `status` is still a success.
bool moveValue(const std::wstring& from, const std::wstring& to, const std::wstring& name, std::wstring& message) {
  RegKey source;
  RegKey target;
  RegValue value;
  LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, from.c_str(), 0, KEY_READ | KEY_SET_VALUE, source.put());
  if (status == ERROR_SUCCESS) status = regQueryValue(source.get(), name, value);
  // Tested before the target is touched, so this code can only mean that the source key or value
  // is missing.
  if (status == ERROR_FILE_NOT_FOUND) {
    message = L"The entry is no longer there: it was changed or removed in the meantime.";
    return false;
  }
  if (status == ERROR_SUCCESS) {
    // Creates the target when it is missing, or opens the one that is there.
    status = RegCreateKeyExW(HKEY_CURRENT_USER, to.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, target.put(), nullptr);
  }
  if (status == ERROR_SUCCESS) {
    // The type and the raw bytes are carried over as read, so a REG_EXPAND_SZ stays one.
    status = RegSetValueExW(target.get(), name.c_str(), 0, value.type, value.data.data(),
                            static_cast<DWORD>(value.data.size()));
  }
  if (status == ERROR_SUCCESS) status = RegDeleteValueW(source.get(), name.c_str());
  if (status != ERROR_SUCCESS) message = refusedText(static_cast<std::uint32_t>(status));
  return status == ERROR_SUCCESS;
}

bool act(const autostart::Entry& entry, autostart::Action action, std::wstring& message) {
  message.clear();
  const std::wstring subkey = currentSubkey();
  const bool disabled = (entry.flags & autostart::EntryFlag::disabled) != 0;
  switch (action) {
    // The direction comes from the action and not from the entry's flag. Disabling a value that
    // has already moved finds no source and reports it as gone.
    case autostart::Action::Disable:
      return moveValue(placeOf(subkey, false), placeOf(subkey, true), entry.key, message);
    case autostart::Action::Enable:
      return moveValue(placeOf(subkey, true), placeOf(subkey, false), entry.key, message);
    case autostart::Action::Delete: {
      const std::wstring place = placeOf(subkey, disabled);
      // The copy is made before the value is deleted; without a backup id nothing is deleted.
      const std::wstring id =
          AutorunBackupStore::saveRegistryValue(entry, HKEY_CURRENT_USER, place, 0, entry.key, message);
      if (id.empty()) return false;
      RegKey key;
      LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, place.c_str(), 0, KEY_SET_VALUE, key.put());
      if (status == ERROR_SUCCESS) status = RegDeleteValueW(key.get(), entry.key.c_str());
      if (status == ERROR_SUCCESS) return true;
      // The value is still in place, so its backup is dropped again.
      AutorunBackupStore::discard(id);
      message = refusedText(static_cast<std::uint32_t>(status));
      return false;
    }
    default:
      message = std::wstring(autostart::actionName(action)) + L" is not possible for this entry.";
      return false;
  }
}

}  // namespace

RunKeyKind::RunKeyKind(const std::wstring& tag) {
  root_ = L"Software\\CorvantisTests\\" + tag + L"-" + std::to_wstring(GetCurrentProcessId());
  subkey_ = root_ + L"\\Run";
  // Clears what an earlier process with the same id may have left, so the Run key starts empty.
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  RegKey key;
  RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gSubkey = subkey_;
  }
  autostart::KindModule module;
  module.scan = &RunKeyKind::scan;
  module.watchList = &RunKeyKind::watchList;
  module.action = act;
  module_ = std::make_unique<autostart::test_seams::ScopedKindModule>(autostart::Kind::LoginItems, module);
}

RunKeyKind::~RunKeyKind() {
  // Taken out first, so that the module is no longer in place while its path and keys go away.
  module_.reset();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gSubkey.clear();
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
}

bool RunKeyKind::setValue(const std::wstring& name, const std::wstring& command) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
  // The size is in bytes and takes in the terminator: "a.exe" is (5 + 1) * 2 = 12.
  return RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring RunKeyKind::valueOf(const std::wstring& name, bool disabled) const {
  std::wstring text;
  readRegString(HKEY_CURRENT_USER, placeOf(subkey_, disabled), 0, name, text);
  return text;
}

autostart::ScanResult RunKeyKind::scan() {
  autostart::ScanResult result;
  const std::wstring subkey = currentSubkey();
  // An empty path would open HKEY_CURRENT_USER itself and list its values.
  if (subkey.empty()) return result;
  readPlace(subkey, false, result);
  readPlace(subkey, true, result);
  return result;
}

autostart::WatchList RunKeyKind::watchList() {
  autostart::WatchList list;
  const std::wstring subkey = currentSubkey();
  // The switched-off subkey lies below the Run key, so one watch with its subtree covers both
  // places.
  if (!subkey.empty()) list.keys.push_back({HKEY_CURRENT_USER, subkey, 0, true, autostart::Kind::LoginItems});
  return list;
}

}  // namespace corvantis::test
