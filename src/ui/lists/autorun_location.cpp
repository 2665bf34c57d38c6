// Autostart entry identity and location texts: the key that says two rows are one entry, the
// entry's full place, and the short place the list and the cards show.
#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "core/handle.h"

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr std::uint32_t kFileEntry = 0x2;

struct RootName {
  const wchar_t* full;
  const wchar_t* shortName;
};
constexpr RootName kRoots[] = {{L"HKEY_LOCAL_MACHINE", L"HKLM"},
                               {L"HKEY_CURRENT_USER", L"HKCU"},
                               {L"HKEY_USERS", L"HKU"},
                               {L"HKEY_CLASSES_ROOT", L"HKCR"},
                               {L"HKEY_CURRENT_CONFIG", L"HKCC"}};

bool endsWithBackslash(const std::wstring& text) { return !text.empty() && text.back() == L'\\'; }

// The text starts with the name, ignoring case, and ends there or goes on with "\".
bool startsWithKey(const std::wstring& text, const std::wstring& name) {
  return startsWithNoCase(text, name) && (text.size() == name.size() || text[name.size()] == L'\\');
}

// The first root in table order whose long (or, with `shortForm`, short) name starts the path.
const RootName* rootOf(const std::wstring& path, bool shortForm) {
  for (const RootName& root : kRoots) {
    if (startsWithKey(path, shortForm ? root.shortName : root.full)) return &root;
  }
  return nullptr;
}

}  // namespace

bool isRegistryPath(const std::wstring& path) { return rootOf(path, false) || rootOf(path, true); }

std::wstring registryLocationText(const std::wstring& path, const std::wstring& sid) {
  std::wstring text = path;
  if (const RootName* root = rootOf(path, true)) text = root->full + path.substr(std::wcslen(root->shortName));
  if (sid.empty()) return text;
  // The user's own branches under HKEY_USERS read as HKEY_CURRENT_USER (its classes hive as
  // HKEY_CURRENT_USER\Software\Classes).
  const std::wstring classes = L"HKEY_USERS\\" + sid + L"_Classes";
  const std::wstring own = L"HKEY_USERS\\" + sid;
  if (startsWithKey(text, classes)) return L"HKEY_CURRENT_USER\\Software\\Classes" + text.substr(classes.size());
  if (startsWithKey(text, own)) return L"HKEY_CURRENT_USER" + text.substr(own.size());
  return text;
}

std::wstring shortRegistryLocation(const std::wstring& path, const std::wstring& sid) {
  const std::wstring text = registryLocationText(path, sid);
  if (const RootName* root = rootOf(text, false)) return root->shortName + text.substr(std::wcslen(root->full));
  return text;
}

std::wstring currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

std::wstring cachedCurrentUserSid() {
  static const std::wstring sid = currentUserSid();
  return sid;
}

std::wstring autorunRowKey(const AutorunRow& row) {
  std::wstring key = toLower(std::to_wstring(static_cast<int>(row.kind)) + L"|" + row.source + L"|" + row.sid + L"|" +
                             row.key);
  if (autorun_row::isDeletedOrBackup(row)) key += L"|deleted|" + row.backupId;
  return key;
}

std::wstring autorunEntryPath(const AutorunRow& row, const std::wstring& sid) {
  if (row.kind == autostart::Kind::ScheduledTasks) {
    if (!row.key.empty() && row.key.front() == L'\\') return row.key;
    if (row.key.empty()) return row.location;
    // The separator only when it is missing: a location ending in "\" must not give "\\".
    return row.location + (row.location.empty() || endsWithBackslash(row.location) ? L"" : L"\\") + row.key;
  }
  if (row.flags & kFileEntry) {
    if (row.key.empty()) return row.location;
    return row.location + (endsWithBackslash(row.location) ? L"" : L"\\") + row.key;
  }
  return isRegistryPath(row.location) ? registryLocationText(row.location, sid) : row.location;
}

std::wstring autorunLocationText(const AutorunRow& row, const std::wstring& sid) {
  if (row.kind == autostart::Kind::ScheduledTasks) return autorunEntryPath(row, sid);
  std::wstring text = isRegistryPath(row.location) ? shortRegistryLocation(row.location, sid) : row.location;
  if (row.flags & kFileEntry) {
    if (!row.key.empty()) text += (text.empty() || endsWithBackslash(text) ? L"" : L"\\") + row.key;
  } else if (!row.key.empty() && !equalsNoCase(row.key, row.name)) {
    const std::wstring lowerText = toLower(text);
    const std::wstring lowerKey = toLower(row.key);
    const bool endsWithKey = lowerText.size() >= lowerKey.size() &&
                             lowerText.compare(lowerText.size() - lowerKey.size(), lowerKey.size(), lowerKey) == 0;
    if (!endsWithKey) text += L"  \u203A  " + row.key;
  }
  return row.group.empty() ? text : row.group + L"  \u00B7  " + text;
}

}  // namespace corvantis
