/*
 * Opens registry keys, reads and decodes their values, lists names and applies the text rules for
 * quotes and switched-off names. The typed readers all get their bytes from readRawValue, which
 * also reports failures, so they merely return false when it fails. A value of an unsuitable type
 * gives false without a report. Text is decoded from the raw bytes and cut at NUL characters here,
 * because registry data need not be properly terminated.
 */
#include "autostart/hijacks/hijack_registry.h"

#include "autostart/hijacks/scan_context.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "core/paths.h"
#include "core/privilege.h"
#include "core/seam.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr DWORD kMaxNames = 100000;
constexpr DWORD kMaxValueBytes = 16777216;

Seam<LONG(HKEY, const std::wstring&, REGSAM, HKEY*)>& backupReopenSeam() {
  static Seam<LONG(HKEY, const std::wstring&, REGSAM, HKEY*)> seam;
  return seam;
}

LONG reopenInBackupMode(HKEY root, const std::wstring& subkey, REGSAM accessAndView, HKEY* out) {
  if (auto replacement = backupReopenSeam().current()) return (*replacement)(root, subkey, accessAndView, out);
  return RegOpenKeyExW(root, subkey.c_str(), REG_OPTION_BACKUP_RESTORE, accessAndView, out);
}

// Without a NUL, find gives npos and the whole text is kept, which covers values stored without a
// terminator.
std::wstring upToNul(const std::wstring& chars) { return chars.substr(0, chars.find(L'\0')); }

// Empty runs are skipped rather than taken as the end of the list, so an item after a double NUL
// is still found.
std::vector<std::wstring> nonEmptyRuns(const std::wstring& chars) {
  std::vector<std::wstring> runs;
  for (const std::wstring& run : split(chars, L'\0')) {
    if (!run.empty()) runs.push_back(run);
  }
  return runs;
}

// The final test rejects digits beyond the base: a is 10, valid in base 16 but -1 in base 10.
int digitValue(wchar_t c, int base) {
  int value = -1;
  if (c >= L'0' && c <= L'9') value = c - L'0';
  if (c >= L'a' && c <= L'f') value = c - L'a' + 10;
  if (c >= L'A' && c <= L'F') value = c - L'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

LONG openKey(RegKey& slot, HKEY root, const std::wstring& subkey, REGSAM access, REGSAM view, DWORD options) {
  slot.reset();
  // True only when every requested bit lies within KEY_READ; one write bit, or an access of 0,
  // rules out the backup-mode retry.
  const bool readOnly = access != 0 && (access & ~static_cast<REGSAM>(KEY_READ)) == 0;
  // A user's hive is taken as it is: a key the user made a registry link is not followed
  // (kRegistryLinkRefused).
  if (isPerUserRoot(root) && options == 0 && !subkey.empty()) {
    // The status is returned directly, so the backup-mode retry below does not apply to keys of a
    // user's hive.
    return readOnly ? openUserKeyForReading(root, subkey, access | view, slot)
                    : openKeyWithoutLinks(root, subkey, access | view, false, slot);
  }
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExW(root, subkey.c_str(), options, access | view, &opened);
  if (status == ERROR_SUCCESS) {
    slot.reset(opened);
    return ERROR_SUCCESS;
  }
  if (status == ERROR_ACCESS_DENIED && readOnly && options == 0) {
    // Only this thread and only this call see the privilege.
    ScopedThreadPrivilege privilege(L"SeBackupPrivilege");
    if (privilege.enabled()) {
      opened = nullptr;
      if (reopenInBackupMode(root, subkey, access | view, &opened) == ERROR_SUCCESS) {
        slot.reset(opened);
        return ERROR_SUCCESS;
      }
    }
  }
  // When the retry fails as well, the caller gets the status of the first open, not that of the
  // retry.
  return status;
}

std::wstring utf16Characters(const std::vector<unsigned char>& bytes) {
  std::wstring chars(bytes.size() / 2, L'\0');
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // The low byte comes first: AC 20 becomes 0x20AC. Halving the size above drops an odd last
    // byte, so the index 2 * i + 1 stays in range.
    chars[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return chars;
}

// Adds no terminator; a caller that needs one must have the NUL in the characters.
std::vector<unsigned char> utf16Bytes(const std::wstring& characters) {
  std::vector<unsigned char> bytes;
  bytes.reserve(characters.size() * 2);
  for (wchar_t c : characters) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  return bytes;
}

BackupReopen setBackupReopen(BackupReopen reopen) { return backupReopenSeam().replace(std::move(reopen)); }

// Asks for the size first, then reads, and starts over when the value grew in between. On failure
// the bytes stay untouched, though the type may already have been overwritten.
bool readRawValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<unsigned char>& bytes) {
  LONG status = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) break;
    if (size > kMaxValueBytes) {
      status = ERROR_FILE_TOO_LARGE;
      break;
    }
    // The four spare bytes keep the buffer non-empty for a value of size 0 and absorb a little
    // growth; the resize after the read removes what was not filled.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 4, 0);
    DWORD read = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &read);
    if (status == ERROR_MORE_DATA) continue;  // the value grew meanwhile
    if (status != ERROR_SUCCESS) break;
    buffer.resize(read);
    bytes = std::move(buffer);
    return true;
  }
  // After four attempts that each found the value grown, the status is still ERROR_MORE_DATA and
  // is reported like other failures.
  return valueReadFailed(name, static_cast<std::uint32_t>(status));
}

// The result is false in every case, so a reader can report and fail in one return statement. A
// missing value stays silent because it is the normal case for an optional setting.
bool valueReadFailed(const std::wstring& name, std::uint32_t code) {
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    reportReadError(L"the value \"" + (name.empty() ? std::wstring(L"(Default)") : name) + L"\"", code);
  }
  return false;
}

// An existing but empty text returns true, so callers that need content must test for blank
// themselves. After false the text is empty.
bool readTextValue(HKEY key, const std::wstring& name, std::wstring& text) {
  text.clear();
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRawValue(key, name, type, bytes)) return false;
  const std::wstring chars = utf16Characters(bytes);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    text = upToNul(chars);
    return true;
  }
  if (type == REG_MULTI_SZ) {
    for (const std::wstring& run : nonEmptyRuns(chars)) {
      if (!text.empty()) text += L' ';
      text += run;
    }
    return true;
  }
  return false;
}

bool readNumberValue(HKEY key, const std::wstring& name, std::uint32_t& number) {
  number = 0;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRawValue(key, name, type, bytes)) return false;
  if (type == REG_DWORD && bytes.size() >= 4) {
    // The top byte is cast before the shift, since as a plain int a value of 0x80 or more would
    // run into the sign bit. Bytes 78 56 34 12 give 0x12345678.
    number = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    return true;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Unreadable text also returns true with 0, so the caller cannot tell it from a stored 0.
    number = parseRegNumber(upToNul(utf16Characters(bytes)));
    return true;
  }
  return false;
}

std::uint32_t parseRegNumber(const std::wstring& text) {
  std::wstring t = trim(text);
  if (t.empty()) return 0;
  int base = 10;
  if (t.size() >= 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X')) {
    base = 16;
    t = t.substr(2);
  }
  std::size_t i = 0;
  bool negative = false;
  // The sign is looked for after the 0x prefix has been removed. Reading then stops at the first
  // non-digit, so 12abc gives 12.
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (; i < t.size(); ++i) {
    const int digit = digitValue(t[i], base);
    if (digit < 0) break;
    anyDigit = true;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Checked after each digit, so the 64-bit value cannot wrap. 4294967295 is accepted and
    // 4294967296 gives 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  if (!anyDigit) return 0;
  const auto result = static_cast<std::uint32_t>(value);
  // Negative numbers wrap modulo 2^32: -1 becomes 0xFFFFFFFF.
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

bool readMultiStringItems(HKEY key, const std::wstring& name, std::vector<std::wstring>& items) {
  items.clear();
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!readRawValue(key, name, type, bytes)) return false;
  const std::wstring chars = utf16Characters(bytes);
  if (type == REG_MULTI_SZ) {
    items = nonEmptyRuns(chars);
    return true;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring text = upToNul(chars);
    if (!text.empty()) items.push_back(std::move(text));
    return true;
  }
  return false;
}

// Parts that are blank or only quotes are dropped; the others are trimmed but keep their quotes.
std::vector<std::wstring> splitListText(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> items;
  for (const std::wstring& part : split(text, separator)) {
    if (!unquoteAll(part).empty()) items.push_back(trim(part));
  }
  return items;
}

std::vector<std::wstring> readListItems(HKEY key, const std::wstring& name, wchar_t separator) {
  std::vector<std::wstring> items;
  if (separator == 0) {
    readMultiStringItems(key, name, items);
    return items;
  }
  std::wstring text;
  // A multi-string value arrives here joined by blanks, so its items a and b stay one item, "a b",
  // unless the separator is a blank.
  if (readTextValue(key, name, text)) items = splitListText(text, separator);
  return items;
}

// The switched-off copy is tried only when the live value is missing or not text. A live value
// with empty text wins and hides the copy.
bool readValueOrSwitchedOff(HKEY key, const std::wstring& name, std::wstring& text, bool& switchedOff) {
  switchedOff = false;
  if (readTextValue(key, name, text)) return true;
  if (readTextValue(key, kDisabledPrefix + name, text)) {
    switchedOff = true;
    return true;
  }
  return false;
}

std::vector<std::wstring> listSubkeyNames(HKEY key, bool& complete) {
  std::vector<std::wstring> names;
  // A listing that reached the limit counts as cut short, even when nothing was left.
  complete = enumSubkeyNames(key, names, kMaxNames) == ERROR_SUCCESS && names.size() < kMaxNames;
  return names;
}

std::vector<std::wstring> listValueNames(HKEY key, bool& complete) { return listValueNames(key, complete, kMaxNames); }

std::vector<std::wstring> listValueNames(HKEY key, bool& complete, std::size_t cap) {
  complete = true;
  std::vector<std::wstring> names;
  std::vector<wchar_t> name(16384);
  for (DWORD index = 0;; ++index) {
    if (index >= cap) {
      // With a cap of 10, stopping at index 10 counts as complete; with the full limit of 100000
      // it does not.
      complete = index < kMaxNames;  // a cap below the listing limit only takes the first names
      break;
    }
    if (scanStopped()) {
      complete = false;
      break;
    }
    // Set anew on each pass, because RegEnumValueW overwrites it with the length of the name it
    // returned.
    DWORD length = static_cast<DWORD>(name.size());
    const LONG status = RegEnumValueW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      complete = false;
      break;
    }
    names.emplace_back(name.data(), length);
  }
  return names;
}

// The size test keeps a lone quote from serving as both the opening and the closing one.
std::wstring unquoteOnce(const std::wstring& text) {
  std::wstring t = trim(text);
  if (t.size() > 1 && t.front() == L'"' && t.back() == L'"') t = trim(t.substr(1, t.size() - 2));
  return t;
}

std::wstring unquoteAll(const std::wstring& text) {
  std::wstring t = trim(text);
  while (t.size() > 1 && t.front() == L'"' && t.back() == L'"') t = trim(t.substr(1, t.size() - 2));
  return t;
}

bool inNameList(const std::wstring& text, const std::vector<std::wstring>& names) {
  const std::wstring t = unquoteAll(text);
  for (const std::wstring& name : names) {
    if (equalsNoCase(t, name)) return true;
  }
  return false;
}

// The folder must match exactly, so a file in a subfolder of folder A is refused even when its
// name is listed. Variables must be expanded by the caller.
bool isWindowsProviderDll(const std::wstring& dll, const std::vector<std::wstring>& names, const std::wstring& folderA,
                          const std::wstring& folderB) {
  std::wstring t = unquoteAll(dll);
  for (wchar_t& c : t) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring folder = folderOf(t);
  if (folder.empty() || equalsNoCase(folder, folderA) || (!folderB.empty() && equalsNoCase(folder, folderB))) {
    return inNameList(fileNameOf(t), names);
  }
  return false;
}

// The prefix ends in a dot, so the subkey name Corvantis.Disabled does not match, while the bare
// prefix, the switched-off form of a default value, does.
bool isSwitchedOffValueName(const std::wstring& name) { return startsWithNoCase(name, kDisabledPrefix); }

bool isSwitchedOffFileName(const std::wstring& name) {
  const std::size_t suffix = 19;
  // The suffix has 19 characters, and asking for 20 means at least one character of the real name
  // remains. The same 19 is cut off in switchedOnFileName, so both must change together with
  // kDisabledFileSuffix.
  return name.size() >= 20 && equalsNoCase(name.substr(name.size() - suffix), kDisabledFileSuffix);
}

std::wstring switchedOnFileName(const std::wstring& name) {
  return isSwitchedOffFileName(name) ? name.substr(0, name.size() - 19) : name;
}

}  // namespace corvantis::autostart
