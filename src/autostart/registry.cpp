/*
 * Lists and reads registry keys and values, turns Windows error codes into sentences, and opens
 * keys without passing through registry links. The listings and the single-value read work on a
 * handle that is already open and hand back status codes; readRegString opens the key itself, then
 * joins the raw read to the conversion into text. Both listings ask before each entry whether the
 * scan was stopped, so a stop takes effect between entries. Openers choose their route by root:
 * per-user roots are walked component by component with a link check at each, other roots go
 * straight to the Windows calls.
 */
#include "autostart/registry.h"

#include "autostart/scan_step.h"
#include "core/handle.h"
#include "core/privilege.h"
#include "core/text.h"

#include <algorithm>

namespace corvantis {

namespace {

constexpr DWORD kMaxListed = 100000;

// Windows' own message for a code, trimmed; empty when it has none.
std::wstring systemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER Windows allocates the text and stores its address through the cast
  // pointer. IGNORE_INSERTS leaves marks such as %1 in place, since no arguments are passed for
  // them.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  LocalMemory owner(buffer);
  if (length == 0 || buffer == nullptr) return std::wstring();
  return trim(std::wstring(buffer, length));
}

}  // namespace

bool RegValue::asText(std::wstring& text) const {
  text.clear();
  // Pairs bytes low byte first, so 41 00 becomes "A". An odd last byte is dropped: 5 bytes give 2
  // characters.
  const std::size_t count = data.size() / 2;
  std::wstring chars(count, L'\0');
  for (std::size_t i = 0; i < count; ++i) {
    chars[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    const std::size_t nul = chars.find(L'\0');
    // Registry strings may be stored without a closing NUL; then all characters count.
    text = nul == std::wstring::npos ? chars : chars.substr(0, nul);
    return true;
  }
  if (type == REG_MULTI_SZ) {
    std::size_t position = 0;
    bool first = true;
    // For "a", NUL, "b", NUL, NUL: the item ends at 1, position moves to 2, the next ends at 3,
    // position moves to 4, where a NUL stands at once and ends the list. The result is "a|b". A
    // last item without its NUL runs to the end of the data.
    while (position < chars.size()) {
      std::size_t nul = chars.find(L'\0', position);
      if (nul == std::wstring::npos) nul = chars.size();
      if (nul == position) break;  // the list's closing empty item
      if (!first) text += L'|';
      text.append(chars, position, nul - position);
      first = false;
      position = nul + 1;
    }
    return true;
  }
  return false;
}

std::wstring systemWindowsDirectory() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, not a copied length, so a
  // result of MAX_PATH or more means the buffer must not be used.
  if (length == 0 || length >= MAX_PATH) return L"C:\\Windows";
  return std::wstring(buffer, length);
}

std::wstring systemErrorText(std::uint32_t code) {
  std::wstring text = systemMessage(code);
  // The cast shows codes with the top bit set as negative: 0xE0000001 becomes -536870911, where
  // scmErrorText would print 3758096385.
  if (text.empty()) return L"Error " + std::to_wstring(static_cast<std::int32_t>(code)) + L".";
  if (text.back() != L'.') text += L'.';
  return text;
}

std::wstring refusedText(std::uint32_t code) { return L"Windows refused: " + systemErrorText(code); }

bool isUserSid(const std::wstring& text) {
  // This test also guarantees at least nine characters, which the loop's start at 2 and the final
  // back() rely on. System accounts such as S-1-5-18 fail here.
  if (text.rfind(L"S-1-5-21-", 0) != 0 && text.rfind(L"S-1-12-1-", 0) != 0) return false;
  if (text.size() > 120) return false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!((text[i] >= L'0' && text[i] <= L'9') || text[i] == L'-')) return false;
  }
  return text.back() != L'-';
}

LONG regSubkeyNames(HKEY key, std::vector<std::wstring>& names) {
  const LONG status = enumSubkeyNames(key, names, kMaxListed);
  return status == ERROR_MORE_DATA ? ERROR_SUCCESS : status;  // the first kMaxListed names are the list
}

bool isGuidString(const std::wstring& text) {
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const wchar_t c = text[i];
    // The groups are 8-4-4-4-12 digits after the opening brace, which puts the dashes at 9, 14, 19
    // and 24.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != L'-') return false;
    } else if (!iswxdigit(c) || c > 0x7F) {
      // The 0x7F limit keeps out characters beyond ASCII that iswxdigit may accept in some
      // locales.
      return false;
    }
  }
  return true;
}

bool isValidKeyName(const std::wstring& text) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the set
  // would end before it and hold only the backslash.
  return !text.empty() && text.size() <= 255 && text.find_first_of(std::wstring(L"\\\0", 2)) == std::wstring::npos;
}

LONG enumSubkeyNames(HKEY key, std::vector<std::wstring>& names, std::size_t cap) {
  names.clear();
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // Reset on each turn because the call overwrites it with the length of the name just read. Key
    // names have at most 255 characters, so 256 leaves room for the NUL.
    DWORD length = 256;
    // A key of many subkeys takes long to list: a stop of the scan running on this thread ends it.
    if (autostart::scanStopped()) return ERROR_OPERATION_ABORTED;
    const LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    // Tested only after another name was found, so a key with exactly `cap` subkeys still ends in
    // success. With a cap of 2, the third name gives ERROR_MORE_DATA.
    if (names.size() >= cap) return ERROR_MORE_DATA;
    names.emplace_back(name, length);
  }
}

std::wstring windowsRefusedText(std::uint32_t code) {
  if (code == ERROR_ACCESS_DENIED) return L"Windows refused: access denied.";
  return L"Windows refused: " + autostart::systemMessageText(code);
}

LONG regQueryValue(HKEY key, const std::wstring& name, RegValue& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    std::vector<unsigned char> bytes(size, 0);
    DWORD read = size;
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.empty() ? nullptr : bytes.data(), &read);
    if (status == ERROR_MORE_DATA) continue;  // the value grew between the two calls
    if (status != ERROR_SUCCESS) return status;
    // The value may have shrunk since its size was asked, so the surplus bytes are cut off.
    bytes.resize(read, 0);
    value.type = type;
    value.data = std::move(bytes);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

LONG regValues(HKEY key, std::vector<NamedRegValue>& values) { return regValues(key, values, kMaxListed); }

LONG regValues(HKEY key, std::vector<NamedRegValue>& values, std::size_t cap) {
  values.clear();
  // Unlike enumSubkeyNames, reaching the cap here is plain success, so the caller is not told that
  // values were left out.
  cap = std::min<std::size_t>(cap, kMaxListed);
  DWORD longestName = 0;
  DWORD longestData = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                                 &longestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The reported longest name does not count its closing NUL, which RegEnumValueW also needs room
  // for.
  std::vector<wchar_t> name(static_cast<std::size_t>(longestName) + 2, L'\0');
  std::vector<unsigned char> data(static_cast<std::size_t>(longestData) + 8, 0);
  int retries = 0;
  for (DWORD index = 0; index < cap;) {
    if (autostart::scanStopped()) return ERROR_OPERATION_ABORTED;
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    // A value added or enlarged since the sizes were asked may not fit. The buffers at least
    // double and the same index is read again; the fourth failure in a row on one index gives up.
    if (status == ERROR_MORE_DATA) {
      if (retries == 3) return ERROR_MORE_DATA;
      ++retries;
      if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                           &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
        return ERROR_MORE_DATA;
      }
      name.resize(std::max<std::size_t>(name.size() * 2, static_cast<std::size_t>(longestName) + 2), L'\0');
      data.resize(std::max<std::size_t>(data.size() * 2, static_cast<std::size_t>(longestData) + 8), 0);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    NamedRegValue entry;
    // Copying by length, not up to a NUL, keeps names that contain one whole.
    entry.name.assign(name.data(), nameLength);
    entry.value.type = type;
    entry.value.data.assign(data.begin(), data.begin() + dataLength);
    values.push_back(std::move(entry));
    // The allowance is per value, so growth at one index does not use up the retries of later
    // ones.
    retries = 0;
    ++index;
  }
  return ERROR_SUCCESS;
}

bool readRegString(HKEY root, const std::wstring& subkey, REGSAM viewFlags, const std::wstring& valueName,
                   std::wstring& out) {
  out.clear();
  RegKey key;
  if (RegOpenKeyExW(root, subkey.empty() ? nullptr : subkey.c_str(), 0, KEY_QUERY_VALUE | viewFlags, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegValue value;
  if (regQueryValue(key.get(), valueName, value) != ERROR_SUCCESS) return false;
  return value.asText(out);
}

std::wstring regRootName(HKEY root) {
  // Compares predefined handles only; a key opened from one of them has no name here.
  if (root == HKEY_CLASSES_ROOT) return L"HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return L"HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return L"HKEY_LOCAL_MACHINE";
  if (root == HKEY_USERS) return L"HKEY_USERS";
  if (root == HKEY_CURRENT_CONFIG) return L"HKEY_CURRENT_CONFIG";
  return std::wstring();
}

std::wstring regPathText(HKEY root, const std::wstring& subkey) {
  std::wstring text = regRootName(root);
  if (!subkey.empty()) text += L"\\" + subkey;
  return text;
}

namespace autostart {

std::wstring scmErrorText(std::uint32_t code) {
  std::wstring text = systemMessage(code);
  if (text.empty()) return L"Windows error " + std::to_wstring(code) + L".";
  return text;
}

std::wstring systemMessageText(std::uint32_t code) {
  std::wstring text = systemMessage(code);
  // Starts in lower case because windowsRefusedText puts it after "Windows refused: ".
  if (text.empty()) text = L"error " + std::to_wstring(static_cast<std::int32_t>(code)) + L".";
  return text;
}

}  // namespace autostart

}  // namespace corvantis

namespace corvantis {

bool isRegistryLink(HKEY key) {
  DWORD type = 0;
  const LONG status = RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr);
  // Only the type is asked for, so ERROR_MORE_DATA is as good an answer as success.
  return (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == REG_LINK;
}

// Recognises the predefined handles only, so openTargetKey needs the root itself and the full
// subkey, not a key already opened below it.
bool isPerUserRoot(HKEY root) { return root == HKEY_USERS || root == HKEY_CURRENT_USER; }

namespace {

// One component opened as itself (a link is not followed); a refusal is tried once more in backup
// mode when asked, with SeBackupPrivilege enabled on this thread for that one open.
LONG openComponent(HKEY parent, const std::wstring& name, REGSAM wanted, bool backupRetry, RegKey& out) {
  const LONG status = RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, wanted, out.put());
  if (status != ERROR_ACCESS_DENIED || !backupRetry) return status;
  ScopedThreadPrivilege backup(SE_BACKUP_NAME);
  if (!backup.enabled()) return status;
  const LONG retry =
      RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK | REG_OPTION_BACKUP_RESTORE, wanted, out.put());
  // When the retry fails too, the caller gets the first refusal, not the backup mode's error.
  return retry == ERROR_SUCCESS ? retry : status;
}

LONG openWithoutLinks(HKEY root, const std::wstring& subkey, REGSAM access, bool create, bool backupRetry,
                      RegKey& out) {
  out.reset();
  const REGSAM view = access & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  const std::vector<std::wstring> parts = split(subkey, L'\\');
  RegKey current;
  HKEY parent = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // An empty name would open the parent again, so a doubled, leading or trailing backslash is
    // refused.
    if (parts[i].empty()) return ERROR_INVALID_NAME;
    const bool last = i + 1 == parts.size();
    // Components on the way get just the view bits and the right to query, which isRegistryLink
    // needs. For "A\B" with KEY_SET_VALUE, only B is opened for writing.
    const REGSAM wanted = (last ? access : view) | KEY_QUERY_VALUE;
    RegKey next;
    LONG status = openComponent(parent, parts[i], wanted, backupRetry, next);
    if (status == ERROR_FILE_NOT_FOUND && create) {
      DWORD disposition = 0;
      // This call opens a key that already exists and follows a link there; the disposition tells
      // whether the key is new. Components created here stay even if a later one fails.
      status = RegCreateKeyExW(parent, parts[i].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, wanted, nullptr,
                               next.put(), &disposition);
      if (status == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY) {
        // Someone made it meanwhile: look at what is there without following it.
        status = RegOpenKeyExW(parent, parts[i].c_str(), REG_OPTION_OPEN_LINK, wanted, next.put());
      }
    }
    if (status != ERROR_SUCCESS) return status;
    // Checked before the key becomes a parent, so nothing is opened or created beneath a link.
    if (isRegistryLink(next.get())) return kRegistryLinkRefused;
    // `current` keeps the parent's handle open while its child is opened; `parent` must be taken
    // again after the move.
    current = std::move(next);
    parent = current.get();
  }
  out = std::move(current);
  return ERROR_SUCCESS;
}

}  // namespace

LONG openKeyWithoutLinks(HKEY root, const std::wstring& subkey, REGSAM access, bool create, RegKey& out) {
  // No backup retry here: this route may create and write, and a refusal stands.
  return openWithoutLinks(root, subkey, access, create, false, out);
}

LONG openUserKeyForReading(HKEY root, const std::wstring& subkey, REGSAM access, RegKey& out) {
  return openWithoutLinks(root, subkey, access, false, true, out);
}

LONG openTargetKey(HKEY root, const std::wstring& subkey, REGSAM access, bool create, RegKey& out) {
  if (isPerUserRoot(root)) return openKeyWithoutLinks(root, subkey, access, create, out);
  out.reset();
  // On this route links are followed and `access` is used as given, without KEY_QUERY_VALUE added.
  if (!create) return RegOpenKeyExW(root, subkey.c_str(), 0, access, out.put());
  return RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, out.put(),
                         nullptr);
}

}  // namespace corvantis
