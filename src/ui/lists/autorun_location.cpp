// Autostart entry identity and location texts: the key that says two rows are one entry, the
// entry's full place, and the short place the list and the cards show.
#include <windows.h>
#include <sddl.h>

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

// The root's full name when the path starts with a full or short root name, and the rest after it.
bool splitRoot(const std::wstring& path, std::wstring& root, std::wstring& rest) {
  for (const RootName& r : kRoots) {
    for (const wchar_t* name : {r.full, r.shortName}) {
      const std::wstring n = name;
      if (path.size() >= n.size() && equalsNoCase(path.substr(0, n.size()), n) &&
          (path.size() == n.size() || path[n.size()] == L'\\')) {
        root = r.full;
        rest = path.substr(n.size());
        return true;
      }
    }
  }
  return false;
}

// The user's own branches under HKEY_USERS read as HKEY_CURRENT_USER (its classes hive as
// HKEY_CURRENT_USER\Software\Classes).
void foldOwnBranch(const std::wstring& sid, std::wstring& root, std::wstring& rest) {
  if (root != L"HKEY_USERS" || sid.empty()) return;
  const auto startsWith = [&](const std::wstring& branch) {
    return rest.size() >= branch.size() && equalsNoCase(rest.substr(0, branch.size()), branch) &&
           (rest.size() == branch.size() || rest[branch.size()] == L'\\');
  };
  const std::wstring classes = L"\\" + sid + L"_Classes";
  const std::wstring own = L"\\" + sid;
  if (startsWith(classes)) {
    root = L"HKEY_CURRENT_USER";
    rest = L"\\Software\\Classes" + rest.substr(classes.size());
  } else if (startsWith(own)) {
    root = L"HKEY_CURRENT_USER";
    rest = rest.substr(own.size());
  }
}

std::wstring shortRoot(const std::wstring& full) {
  for (const RootName& r : kRoots) {
    if (full == r.full) return r.shortName;
  }
  return full;
}

}  // namespace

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
  std::wstring root, rest;
  if (splitRoot(row.location, root, rest)) {
    foldOwnBranch(sid, root, rest);
    return root + rest;
  }
  return row.location;
}

std::wstring autorunLocationText(const AutorunRow& row, const std::wstring& sid) {
  if (row.kind == autostart::Kind::ScheduledTasks) return autorunEntryPath(row, sid);
  std::wstring text = row.location;
  std::wstring root, rest;
  if (splitRoot(text, root, rest)) {
    foldOwnBranch(sid, root, rest);
    text = shortRoot(root) + rest;
  }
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
