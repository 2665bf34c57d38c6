/*
 * Turns folder rule texts and concrete paths into canonical lower-case forms, tests paths against
 * folder patterns, and builds the default list of risky folders. Rule texts go through
 * canonicalFolder, which replaces %NAME% references from environmentFolders and leaves the
 * clean-up to normalisePath. Concrete paths take the stricter canonicalPathKey, which answers with
 * an empty text for whatever it cannot bring to a full path. riskyFolderDefaults builds its list
 * from such keys and can hand back the profile write times it read, which profilesChanged later
 * compares with the disk. Two process-wide caches, each behind its own lock, keep long names and
 * folder test answers.
 */
#include "engine/folder_policy.h"

#include <knownfolders.h>
#include <userenv.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "config/settings.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Milliseconds, compared with GetTickCount64 differences: 300000 is five minutes.
constexpr std::uint64_t kCacheMs = 300000;
constexpr size_t kLongPathCacheLimit = 1024;
constexpr size_t kFolderTestCacheLimit = 4096;

// A map whose entries count only while younger than kCacheMs. Lookup and store take the lock
// separately, so two threads that miss the same key may both compute it; the later store then
// replaces the earlier one.
template <typename Value>
struct TimedCache {
  struct Entry {
    Value value{};
    std::uint64_t takenAt = 0;
  };
  std::mutex mutex;
  std::map<std::wstring, Entry> entries;

  bool find(const std::wstring& key, Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    // A stale entry is reported as missing but stays in the map until a store overwrites it or the
    // map is emptied.
    if (it == entries.end() || GetTickCount64() - it->second.takenAt >= kCacheMs) return false;
    value = it->second.value;
    return true;
  }
  void store(const std::wstring& key, const Value& value, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex);
    // The bound is kept by emptying the whole map, not by picking out old entries. With a limit of
    // 1024, a store that finds 1025 entries drops them all and leaves just the new one.
    if (entries.size() > limit) entries.clear();
    entries[key] = Entry{value, GetTickCount64()};
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
  }
};

// Built on the first call; the language makes that initialisation safe when several threads arrive
// at once.
TimedCache<std::wstring>& longPathCache() {
  static TimedCache<std::wstring> cache;
  return cache;
}

TimedCache<bool>& folderTestCache() {
  static TimedCache<bool> cache;
  return cache;
}

// The folder's last-write time; 0 when it is no folder that can be read. One attribute read, and
// for a link (a profile moved elsewhere may be one) an open of where it leads: the link's own time
// does not move when something is made in its folder.
std::uint64_t lastWriteOf(const std::wstring& folder) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data) ||
      !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return 0;
  }
  FILETIME written = data.ftLastWriteTime;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the handle is that of the link's target.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and the full
    // sharing keeps the look from blocking other users of the folder.
    Handle opened(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!opened || !GetFileInformationByHandle(opened.get(), &info)) return 0;
    written = info.ftLastWriteTime;
  }
  // The two 32-bit halves become one number, so callers can compare times with a plain == and use
  // 0 for "not read".
  return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

bool isLetterColonSlash(const std::wstring& text) {
  // The "\" is required: "c:name" is relative to the current folder of that drive and so names no
  // fixed place.
  return text.size() >= 3 && iswalpha(text[0]) && text[1] == L':' && text[2] == L'\\';
}

// One component against one pattern component: "*" is any run, everything else exact.
bool componentMatches(const wchar_t* pattern, size_t pLen, const wchar_t* text, size_t tLen) {
  // starP and starT remember the last "*" and where its run now ends in the text. On a mismatch
  // only that star grows by one character; earlier stars need no second try. With "a*c" against
  // "abcc" the star first takes "b", then the pattern ends too early, so it grows to "bc" and the
  // last "c" matches.
  size_t p = 0, t = 0, starP = std::wstring::npos, starT = 0;
  while (t < tLen) {
    if (p < pLen && pattern[p] == L'*') {
      starP = p++;
      starT = t;
    } else if (p < pLen && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::wstring::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pLen && pattern[p] == L'*') ++p;
  // The text is used up here, so the pattern must be too, apart from trailing stars, which may
  // stand for nothing.
  return p == pLen;
}

}  // namespace

std::wstring profilesFolder() {
  wchar_t buffer[260] = {};
  DWORD size = 260;
  // A profiles path that does not fit in 260 characters makes the call fail and so gives the empty
  // text as well.
  if (!GetProfilesDirectoryW(buffer, &size)) return std::wstring();
  return std::wstring(buffer);
}

bool isCloudFolderName(const std::wstring& name) {
  const std::wstring business = L"OneDrive - ";
  if (equalsNoCase(name, L"OneDrive")) return true;
  // Something other than dots and blanks must follow the prefix: "OneDrive - Work" passes, while
  // "OneDrive - " and "OneDrive - ." do not.
  return name.size() > business.size() && startsWithNoCase(name, business) &&
         name.find_first_not_of(L". ", business.size()) != std::wstring::npos;
}

bool profilesChanged(const ProfilesSeen& seen) {
  // Without a profiles folder nothing was read of the profiles, so there is nothing that could
  // have changed.
  if (seen.folder.empty()) return false;
  // A folder that can no longer be read gives 0, which differs from any real time recorded before
  // and so counts as a change. The profile loop below stops at the first difference.
  if (lastWriteOf(seen.folder) != seen.folderStamp) return true;
  for (const ProfilesSeen::Profile& profile : seen.profiles) {
    if (lastWriteOf(profile.folder) != profile.stamp) return true;
  }
  return false;
}

std::wstring environmentValue(const std::wstring& name) {
  const std::wstring reference = L"%" + name + L"%";
  // With no buffer the call returns the size it needs in characters, the final null included.
  DWORD needed = ExpandEnvironmentStringsW(reference.c_str(), nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring buffer(needed, L'\0');
  DWORD written = ExpandEnvironmentStringsW(reference.c_str(), buffer.data(), needed);
  // A result larger than the buffer means the value grew between the two calls; the buffer is then
  // not usable.
  if (written == 0 || written > needed) return std::wstring();
  buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
  // ExpandEnvironmentStringsW leaves an unknown %NAME% as it stands, so getting the reference back
  // means that the variable is not set.
  if (buffer == reference) return std::wstring();
  return buffer;
}

const std::vector<EnvironmentFolder>& environmentFolders() {
  // The lambda runs once, so a later change to the process's environment or to the profiles folder
  // does not reach the table.
  static const std::vector<EnvironmentFolder> table = [] {
    std::vector<EnvironmentFolder> rows;
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"ProgramData",
                                L"AllUsersProfile", L"SystemRoot", L"WinDir", L"SystemDrive", L"Public"}) {
      rows.push_back({name, environmentValue(name), false});
    }
    const std::wstring profiles = profilesFolder();
    // With profiles in C:\Users the AppData row becomes "C:\Users\*\AppData\Roaming". When the
    // profiles folder is unknown, the per-user rows stay in the table with an empty folder, which
    // canonicalFolder treats as not replaceable.
    const std::wstring pattern = profiles.empty() ? std::wstring() : profiles + L"\\*";
    auto perUser = [&](const wchar_t* name, const wchar_t* tail) {
      rows.push_back({name, pattern.empty() ? std::wstring() : pattern + tail, true});
    };
    perUser(L"UserProfile", L"");
    perUser(L"AppData", L"\\AppData\\Roaming");
    perUser(L"LocalAppData", L"\\AppData\\Local");
    perUser(L"Temp", L"\\AppData\\Local\\Temp");
    perUser(L"Tmp", L"\\AppData\\Local\\Temp");
    perUser(L"OneDrive", L"\\OneDrive*");
    return rows;
  }();
  return table;
}

std::wstring canonicalFolder(const std::wstring& text, bool* perUser) {
  std::wstring value = trim(text);
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    // Blanks are trimmed again because they may also stand inside the quotes.
    value = trim(value.substr(1, value.size() - 2));
  }
  if (value.empty()) return std::wstring();
  for (wchar_t& c : value) {
    if (c == L'/') c = L'\\';
  }
  const auto& table = environmentFolders();
  std::wstring replaced;
  replaced.reserve(value.size() + 32);
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == L'%' && i + 1 < value.size()) {
      size_t close = value.find(L'%', i + 1);
      if (close != std::wstring::npos) {
        const std::wstring name = value.substr(i + 1, close - i - 1);
        const EnvironmentFolder* row = nullptr;
        for (const auto& candidate : table) {
          if (!name.empty() && equalsNoCase(candidate.name, name)) {
            row = &candidate;
            break;
          }
        }
        if (row) {
          // Set even when the row's folder is empty: the text still refers to something per user,
          // although the reference then stays in it.
          if (row->perUser && perUser) *perUser = true;
          if (!row->folder.empty()) {
            // The replacement goes straight to the output and is not scanned again, so a "%"
            // inside a variable's value starts no further reference.
            replaced += row->folder;
            i = close + 1;
            continue;
          }
        }
      }
    }
    // A "%" that starts no replaceable reference is copied alone and the scan moves on by one, so
    // the closing sign may open the next reference. In "%foo%AppData%" with foo not in the table,
    // "%foo" is kept and "%AppData%" is still replaced.
    replaced += value[i];
    ++i;
  }
  std::wstring result = toLower(normalisePath(replaced));
  // Normalising takes off the final "\", so it is put back here. A text such as "." normalises to
  // nothing and comes out as "\", not as empty.
  if (result.empty() || result.back() != L'\\') result += L'\\';
  return result;
}

std::wstring normalisePath(const std::wstring& path) {
  std::wstring text = path;
  // Must come before the plain "\\?\" case, which would otherwise leave "UNC\server\share" behind
  // as a relative path.
  if (text.size() >= 8 && text.compare(0, 4, L"\\\\?\\") == 0 && equalsNoCase(text.substr(4, 4), L"UNC\\")) {
    text = L"\\\\" + text.substr(8);
  } else if (text.compare(0, 4, L"\\\\?\\") == 0) {
    text = text.substr(4);
  }
  std::wstring root;
  if (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') {
    root = L"\\\\";
  } else if (!text.empty() && text[0] == L'\\') {
    root = L"\\";
  }
  // How many leading components ".." may not remove: server and share for a UNC path, the drive
  // for a drive path, none otherwise. "c:\a\..\..\b" gives "c:\b", because the second ".." finds
  // only "c:" left.
  size_t protectedCount = root == L"\\\\" ? 2 : 0;
  std::vector<std::wstring> output;
  for (const std::wstring& piece : split(text.substr(root.size()), L'\\')) {
    if (root.empty() && output.empty() && piece.size() == 2 && piece[1] == L':') protectedCount = 1;
    if (piece.empty() || piece == L".") continue;
    if (piece == L"..") {
      if (output.size() > protectedCount) output.pop_back();
      continue;
    }
    size_t keep = piece.find_last_not_of(L". ");
    std::wstring stripped = keep == std::wstring::npos ? std::wstring() : piece.substr(0, keep + 1);
    // Server and share names are kept exactly as written. So is a component made only of dots and
    // blanks, such as "...", since cutting it would leave nothing; canonicalPathKey refuses such
    // names afterwards.
    if (!stripped.empty() && output.size() >= protectedCount) {
      output.push_back(stripped);
    } else {
      output.push_back(piece);
    }
  }
  std::wstring result = root;
  for (size_t n = 0; n < output.size(); ++n) {
    if (n) result += L'\\';
    result += output[n];
  }
  // Only a "~" can point to a short name, so other paths cost no disk access here. A path with "*"
  // is a pattern and cannot be looked up.
  if (protectedCount == 1 && output.size() > 1 && result.find(L'~') != std::wstring::npos &&
      result.find(L'*') == std::wstring::npos) {
    result = cachedLongPath(result);
  }
  return result;
}

std::wstring cachedLongPath(const std::wstring& path) {
  std::wstring result;
  if (longPathCache().find(path, result)) return result;
  // The fallback is the text itself. It is cached like a real answer, so a folder created just
  // afterwards may keep its short spelling until the entry expires.
  result = path;
  if (path.size() >= 4) {
    std::wstring prefix = path;
    std::wstring tail;
    std::vector<wchar_t> buffer(32768);
    while (true) {
      DWORD length = GetLongPathNameW(prefix.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
      // On success the length leaves out the final null. A length at or above the buffer size is
      // the size needed, not a result, and is handled like a failure.
      if (length > 0 && length < buffer.size()) {
        result = std::wstring(buffer.data(), length) + tail;
        break;
      }
      size_t slash = prefix.rfind(L'\\');
      // Stops before the two leading "\" of a UNC path are taken for a separator.
      if (slash == std::wstring::npos || slash <= 1) break;
      // The last component moves from the prefix to the tail and the shorter prefix is tried. If
      // "c:\progra~1\new\x.exe" does not exist but "c:\progra~1" does, the long name of that
      // folder is joined with "\new\x.exe".
      tail = prefix.substr(slash) + tail;
      prefix.resize(slash);
      if (prefix.size() < 4) break;
    }
  }
  longPathCache().store(path, result, kLongPathCacheLimit);
  return result;
}

UINT driveTypeOf(const std::wstring& path) { return GetDriveTypeW(path.substr(0, 3).c_str()); }

std::vector<std::wstring> splitComponents(const std::wstring& text) {
  std::vector<std::wstring> pieces = split(text, L'\\');
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

bool folderPatternMatches(const std::wstring& pattern, const std::wstring& path) {
  const std::vector<std::wstring> wanted = splitComponents(pattern);
  if (wanted.empty()) return false;
  std::vector<std::wstring> have = splitComponents(path);
  // Without a final "\" the last component is a file name, and only the folder that holds it is
  // matched.
  if (!path.empty() && path.back() != L'\\' && !have.empty()) have.pop_back();
  const size_t count = have.size();
  // reachable[i] means that the pattern components handled so far can match exactly the first i
  // path components. It starts with index 0 alone, the empty match.
  std::vector<bool> reachable(count + 1, false);
  reachable[0] = true;
  for (const std::wstring& component : wanted) {
    std::vector<bool> next(count + 1, false);
    bool any = false;
    if (component == L"**") {
      size_t lowest = 0;
      while (lowest <= count && !reachable[lowest]) ++lowest;
      // "**" may take no component or any number, so each position from the lowest reachable one
      // onwards becomes reachable.
      for (size_t i = lowest; i <= count; ++i) next[i] = any = true;
    } else {
      for (size_t i = 0; i < count; ++i) {
        if (reachable[i] && componentMatches(component.data(), component.size(), have[i].data(), have[i].size())) {
          next[i + 1] = any = true;
        }
      }
    }
    if (!any) return false;
    reachable.swap(next);
  }
  return true;
}

bool isNetworkFolder(const std::wstring& ruleText) {
  const std::wstring canonical = canonicalFolder(ruleText);
  if (canonical.size() >= 2 && canonical[0] == L'\\' && canonical[1] == L'\\') return true;
  // The drive type is asked only for a real drive path; a text that still begins with an
  // unreplaced %NAME% is not taken for a network folder.
  return isLetterColonSlash(canonical) && driveTypeOf(canonical) == DRIVE_REMOTE;
}

bool startsWithEnvironmentVariable(const std::wstring& ruleText) {
  const std::wstring canonical = canonicalFolder(ruleText);
  return canonical.size() >= 3 && canonical[0] == L'%' && canonical.find(L'%', 1) != std::wstring::npos;
}

bool cachedFolderTest(wchar_t kind, const std::wstring& folder, const std::function<bool(const std::wstring&)>& test) {
  // The kind letter goes in front of the folder, so different tests of the same folder do not
  // share an answer. Spelling counts too: texts that differ only in case are separate entries.
  const std::wstring key = std::wstring(1, kind) + folder;
  bool result = false;
  if (folderTestCache().find(key, result)) return result;
  result = test(folder);
  // Both true and false are kept. If the test throws, nothing is stored and the next call runs it
  // again.
  folderTestCache().store(key, result, kFolderTestCacheLimit);
  return result;
}

std::vector<std::wstring> riskyExtraFolders(const Settings& settings) {
  std::vector<std::wstring> folders;
  for (const std::wstring& text : settings.riskyExtra) {
    std::wstring canonical = canonicalFolder(text);
    // Only a text that is blank, or holds nothing but quotes and blanks, gives an empty form.
    // Duplicates are not removed here.
    if (!canonical.empty()) folders.push_back(std::move(canonical));
  }
  return folders;
}

std::wstring riskyFolderKey(const std::wstring& folder) {
  std::wstring key = pathKey(folder);
  if (!key.empty() && key.back() != L'\\') key += L'\\';
  return key;
}

std::wstring canonicalPathKey(const std::wstring& path) {
  std::wstring text = trim(path);
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = trim(text.substr(1, text.size() - 2));
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.size() >= 4 && text[0] == L'\\' && text[3] == L'\\' &&
      (text.compare(1, 2, L"\\?") == 0 || text.compare(1, 2, L"??") == 0 || text.compare(1, 2, L"\\.") == 0)) {
    // The prefixes that pass a path on as it is: only those of a drive's or a share's path name a folder.
    text.erase(0, 4);
    if (text.size() >= 4 && equalsNoCase(text.substr(0, 4), L"UNC\\")) {
      text = L"\\\\" + text.substr(4);
    } else if (!isLetterColonSlash(text)) {
      return std::wstring();
    }
  } else if (!text.empty() && text[0] == L'\\' && (text.size() < 2 || text[1] != L'\\')) {
    text = ntPathToDosPath(text);  // \Device\HarddiskVolumeN\..., \SystemRoot\...
  }
  const bool share = text.size() > 2 && text[0] == L'\\' && text[1] == L'\\';
  if (!share && !isLetterColonSlash(text)) return std::wstring();
  for (std::size_t i = share ? 2 : 3; i < text.size(); ++i) {
    // The scan starts after "X:\", so the drive's own colon passes while a later one, which would
    // name a stream, is refused. Wildcards are refused too: this form names one path, never a
    // pattern.
    if (text[i] < 0x20 || std::wcschr(L"<>:\"|?*", text[i]) != nullptr) return std::wstring();
  }
  std::wstring result = normalisePath(text);
  const std::vector<std::wstring> pieces = splitComponents(share ? result.substr(2) : result);
  if (share && pieces.size() < 2) return std::wstring();  // a server alone is no folder
  // For a drive path piece 0 is "c:" and is skipped. For a share the server and share names are
  // checked as well, because normalisePath leaves their final dots and blanks in place.
  for (std::size_t i = share ? 0 : 1; i < pieces.size(); ++i) {
    // normalisePath cut the dots and blanks it could; a name of nothing else has no folder to name.
    if (pieces[i].empty() || pieces[i].back() == L'.' || pieces[i].back() == L' ') return std::wstring();
  }
  // normalisePath gives drive paths their long names; a share's are given here.
  if (share && result.find(L'~') != std::wstring::npos) result = cachedLongPath(result);
  return toLower(std::move(result));
}

std::wstring canonicalFolderKey(const std::wstring& folder) {
  std::wstring key = canonicalPathKey(folder);
  // A drive root comes back from canonicalPathKey as "c:" and becomes "c:\" here. The final "\"
  // also keeps "c:\data\" from being a text prefix of "c:\database\".
  if (!key.empty() && key.back() != L'\\') key += L'\\';
  return key;
}

void addRiskyFolder(std::vector<std::wstring>& list, const std::wstring& folder) {
  std::wstring key = canonicalFolderKey(folder);
  if (key.empty()) return;
  for (const std::wstring& present : list) {
    // Only an equal key counts as present; a folder that lies inside one already listed is still
    // added.
    if (present == key) return;
  }
  list.push_back(std::move(key));
}

namespace {

// The defaults a profile gives: its AppData and its known folders by their fixed names, and the
// same names inside each of its cloud folders, where the cloud client's backup moves them.
std::vector<std::wstring> profileDefaults(const std::wstring& profile) {
  static constexpr const wchar_t* kKnownNames[] = {L"Downloads", L"Desktop", L"Documents", L"Pictures", L"Music", L"Videos"};
  std::vector<std::wstring> keys;
  addRiskyFolder(keys, profile + L"\\AppData");
  // The keys are made from the names alone, with no check that the folders exist, so a folder
  // created later is already covered.
  for (const wchar_t* sub : kKnownNames) addRiskyFolder(keys, profile + L"\\" + sub);
  WIN32_FIND_DATAW cloud{};
  FindHandle clouds(FindFirstFileExW((profile + L"\\OneDrive*").c_str(), FindExInfoBasic, &cloud,
                                     FindExSearchLimitToDirectories, nullptr, 0));
  if (!clouds) return keys;
  do {
    // The directories-only search is just a hint that a file system may ignore, so the attribute
    // is tested again. The name test drops other matches of the search pattern, such as
    // "OneDriveTemp".
    if (!(cloud.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !isCloudFolderName(cloud.cFileName)) continue;
    for (const wchar_t* sub : kKnownNames) addRiskyFolder(keys, profile + L"\\" + cloud.cFileName + L"\\" + sub);
  } while (FindNextFileW(clouds.get(), &cloud));
  return keys;
}

}  // namespace

std::vector<std::wstring> riskyFolderDefaults(ProfilesSeen* seen, const ProfilesSeen* previous,
                                              const std::wstring& profilesRoot) {
  std::vector<std::wstring> list;
  std::unordered_set<std::wstring> present;
  // The set decides whether a key is new and the vector keeps the order of first appearance. Empty
  // keys, which canonicalFolderKey gives for a text it cannot use, are dropped here.
  const auto add = [&](std::wstring key) {
    if (!key.empty() && present.insert(key).second) list.push_back(std::move(key));
  };
  for (const KNOWNFOLDERID* id :
       {&FOLDERID_RoamingAppData, &FOLDERID_LocalAppData, &FOLDERID_ProgramData, &FOLDERID_Startup,
        &FOLDERID_CommonStartup, &FOLDERID_Documents, &FOLDERID_Downloads, &FOLDERID_Desktop, &FOLDERID_Pictures,
        &FOLDERID_Music, &FOLDERID_Videos, &FOLDERID_Public}) {
    add(canonicalFolderKey(knownFolder(*id)));
  }
  wchar_t buffer[261] = {};
  DWORD length = GetTempPathW(260, buffer);
  // A return value of 260 or more is the size needed, with no usable path in the buffer, so the
  // folder is left out.
  if (length > 0 && length < 260) add(canonicalFolderKey(std::wstring(buffer, length)));
  UINT windows = GetWindowsDirectoryW(buffer, 260);
  if (windows > 0 && windows < 260) add(canonicalFolderKey(std::wstring(buffer, windows) + L"\\Temp"));
  ProfilesSeen read{profilesRoot, 0, {}};
  if (!profilesRoot.empty()) {
    // Each time is read before what it covers, so that what is made while they are read moves a
    // time read already. A profile whose time is what the previous read saw holds what it held
    // then: its folders are taken as they were, with no look inside it.
    read.folderStamp = lastWriteOf(profilesRoot);
    std::unordered_map<std::wstring, const ProfilesSeen::Profile*> before;
    if (previous) {
      // Holds pointers into `previous`, so that object must stay unchanged during the loop below.
      // Folders are looked up by exact spelling; one spelled in another case is simply read anew.
      for (const ProfilesSeen::Profile& profile : previous->profiles) before.emplace(profile.folder, &profile);
    }
    WIN32_FIND_DATAW data{};
    FindHandle find(FindFirstFileExW((profilesRoot + L"\\*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchLimitToDirectories, nullptr, 0));
    if (find) {
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        ProfilesSeen::Profile profile{profilesRoot + L"\\" + name, 0, {}};
        profile.stamp = lastWriteOf(profile.folder);
        // The search can also return files, and lastWriteOf gives 0 for those as well as for
        // folders it cannot read.
        if (profile.stamp == 0) continue;
        const auto found = before.find(profile.folder);
        profile.keys = found != before.end() && found->second->stamp == profile.stamp ? found->second->keys
                                                                                      : profileDefaults(profile.folder);
        // Reused keys also pass through add, so the list comes out the same whether a profile was
        // read now or taken from `previous`.
        for (const std::wstring& key : profile.keys) add(key);
        read.profiles.push_back(std::move(profile));
      } while (FindNextFileW(find.get(), &data));
    }
  }
  add(canonicalFolderKey(L"c:\\$recycle.bin"));
  // Written only after the last use of `previous`, so a caller may pass the same object for both.
  if (seen) *seen = std::move(read);
  return list;
}

const std::vector<std::wstring>& userWritableFolders() {
  static const std::vector<std::wstring> folders = {
      L"%AppData%",
      L"%LocalAppData%",
      L"%ProgramData%",
      L"%AppData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
      L"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp",
      L"%UserProfile%\\Documents",
      L"%UserProfile%\\Downloads",
      L"%UserProfile%\\Desktop",
      L"%UserProfile%\\Pictures",
      L"%UserProfile%\\Music",
      L"%UserProfile%\\Videos",
      L"%Public%",
      L"%Temp%",
      L"%SystemRoot%\\Temp",
      L"%SystemDrive%\\$Recycle.Bin",
  };
  return folders;
}

const std::vector<std::wstring>& systemProgramFolders() {
  // Where one of these variables is not set, canonicalFolder leaves its reference in the text, and
  // startsWithEnvironmentVariable is then true for that row.
  static const std::vector<std::wstring> folders = {L"%ProgramFiles%", L"%ProgramFiles(x86)%", L"%SystemRoot%"};
  return folders;
}

namespace test_seams {

// The caches are emptied one after the other, each under its own lock. The environmentFolders
// table is not touched and keeps its first values.
void clearFolderCaches() {
  longPathCache().clear();
  folderTestCache().clear();
}

}  // namespace test_seams

}  // namespace corvantis
