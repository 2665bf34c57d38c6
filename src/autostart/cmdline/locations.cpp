/*
 * Decides where a path leads, from its text, the type of its drive and cached folder lists. The
 * remote test works through the text forms first and asks Windows only once a drive letter is
 * left. The writable test normalises the path, then compares it with the machine folders, the
 * user's folders and the layout of the profiles folder. Drive types and the two folder lists are
 * cached, each under its own mutex. The machine list is built while its mutex is held, and that
 * build takes the drive cache's mutex, so a drive lookup must not call back into the machine
 * folders.
 */
#include "autostart/cmdline/locations.h"

#include <cwctype>
#include <map>
#include <mutex>

#include "autostart/analysis_platform.h"
#include "autostart/cmdline/resolution.h"
#include "autostart/userenv/user_env.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::cmdline {

namespace {

using autostart::analysisPlatform;
using autostart::CacheStamp;
using autostart::kProfileListKey;
using autostart::kSessionEnvironmentKey;

constexpr std::uint64_t kMachineFoldersAgeMs = 60000;
constexpr std::uint64_t kUserFoldersAgeMs = 30000;
// Asking for a drive's type takes milliseconds (Windows asks the mount manager); drives come and go
// rarely, so the answer serves a while.
constexpr std::uint64_t kDriveTypeAgeMs = 10000;
// Handed to shellFolder as the folder's name, in the place where AppData goes by a plain word.
const wchar_t kDownloadsFolderId[] = L"{374DE290-123F-4565-9164-39C4925E467B}";

struct MachineCache {
  std::mutex mutex;
  MachineFolders folders;  // guarded by mutex
  CacheStamp stamp;        // guarded by mutex
};

struct UserCache {
  std::mutex mutex;  // never held together with the machine cache's
  std::map<std::wstring, std::pair<CacheStamp, std::vector<std::wstring>>> entries;  // guarded by mutex
};

MachineCache& machineCache() {
  static MachineCache cache;
  return cache;
}

UserCache& userCache() {
  static UserCache cache;
  return cache;
}

struct DriveCache {
  std::mutex mutex;
  std::map<wchar_t, std::pair<CacheStamp, UINT>> types;  // by lower-case letter; guarded by mutex
};

// The lock is released while Windows is asked, so one slow drive does not hold up lookups of other
// letters. Two threads may then ask about the same letter at once; both store their answer and the
// later one stays.
UINT driveTypeOf(wchar_t letter) {
  static DriveCache cache;
  const wchar_t lower = static_cast<wchar_t>(std::towlower(letter));
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.types.find(lower);
    if (found != cache.types.end() && found->second.first.freshFor(kDriveTypeAgeMs)) return found->second.second;
  }
  const UINT type = analysisPlatform().driveType(std::wstring{letter, L':', L'\\'});
  const CacheStamp stamp = CacheStamp::now();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.types[lower] = {stamp, type};
  return type;
}

std::wstring expandedMachineFolder(const std::wstring& subkey, const std::wstring& name) {
  return stripTrailingSlashes(userenv::expandFor(readMachineString(subkey, name), std::wstring()));
}

MachineFolders buildMachineFolders() {
  MachineFolders result;
  // Expanded before the split, so a variable that itself holds several folders joined by ";" still
  // yields single entries.
  const std::wstring path = userenv::expandFor(readMachineString(kSessionEnvironmentKey, L"Path"), std::wstring());
  for (const std::wstring& part : split(path, L';')) {
    const std::wstring folder = stripTrailingSlashes(trimAndUnquote(part));
    // Relative and network entries are dropped here, so a later search over the joined list stays
    // on local drives.
    if (!isDrivePath(folder) || isRemotePath(folder)) continue;
    if (!result.searchPath.empty()) result.searchPath += L';';
    result.searchPath += folder;
  }

  const std::wstring windows = windowsFolder();
  // "C:\Windows" gives "C:", the base of the three fallbacks used when a registry value is absent
  // or is not a drive path.
  const std::wstring systemDrive = windows.substr(0, 2);
  std::wstring publicFolder = expandedMachineFolder(kProfileListKey, L"Public");
  std::wstring programData = expandedMachineFolder(kProfileListKey, L"ProgramData");
  std::wstring profiles = expandedMachineFolder(kProfileListKey, L"ProfilesDirectory");
  if (!isDrivePath(publicFolder)) publicFolder = systemDrive + L"\\Users\\Public";
  if (!isDrivePath(programData)) programData = systemDrive + L"\\ProgramData";
  if (!isDrivePath(profiles)) profiles = systemDrive + L"\\Users";
  const std::wstring temp = expandedMachineFolder(kSessionEnvironmentKey, L"TEMP");

  // A missing TEMP value arrives here as empty text and is dropped by the drive path test.
  for (const std::wstring& folder : {publicFolder, programData, windows + L"\\Temp", temp}) {
    if (isDrivePath(folder)) result.writableFolders.push_back(toLower(folder));
  }
  result.profilesFolder = toLower(profiles);
  return result;
}

void offerUserFolder(std::vector<std::wstring>& list, const std::wstring& candidate) {
  const std::wstring folder = stripTrailingSlashes(trimSpaceAndNul(candidate));
  // A "%" left in the text means that a variable could not be expanded, so the folder is not known
  // and is skipped. Duplicates, such as equal TEMP and TMP, may stay because the list is only
  // searched for a first match.
  if (isDrivePath(folder) && folder.find(L'%') == std::wstring::npos) list.push_back(toLower(folder));
}

std::vector<std::wstring> buildUserFolders(const std::wstring& sid) {
  std::vector<std::wstring> list;
  offerUserFolder(list, userenv::shellFolder(sid, L"AppData"));
  offerUserFolder(list, userenv::shellFolder(sid, L"Local AppData"));
  offerUserFolder(list, userenv::expandFor(L"%TEMP%", sid));
  offerUserFolder(list, userenv::expandFor(L"%TMP%", sid));
  const std::wstring downloads = userenv::shellFolder(sid, kDownloadsFolderId);
  // Without a usable stored location, Downloads is taken to lie directly under the profile; if the
  // profile is unknown too, the list simply lacks it.
  if (isDrivePath(downloads)) {
    offerUserFolder(list, downloads);
  } else {
    const std::wstring profile = userenv::expandFor(L"%USERPROFILE%", sid);
    if (isDrivePath(profile)) offerUserFolder(list, stripTrailingSlashes(profile) + L"\\Downloads");
  }
  return list;
}

bool insideAny(const std::wstring& path, const std::vector<std::wstring>& folders) {
  for (const std::wstring& folder : folders) {
    if (isInsideFolder(path, folder)) return true;
  }
  return false;
}

}  // namespace

// The order of the tests matters: URL schemes are matched before slashes are turned, device
// prefixes before the general test for two leading backslashes, which would otherwise call
// \\?\C:\x remote.
bool isRemotePath(const std::wstring& path) {
  std::wstring text = trimAndUnquote(path);
  if (text.empty()) return false;
  for (const wchar_t* scheme : {L"http://", L"https://", L"ftp://", L"file://"}) {
    if (!startsWithFolded(text, scheme)) continue;
    return !(startsWithFolded(text, L"file:///") && isDrivePath(text.substr(8)));
  }
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  for (const wchar_t* redirector :
       {L"\\Device\\Mup", L"\\Device\\LanmanRedirector", L"\\Device\\WebDavRedirector", L"\\Device\\RdpDr"}) {
    if (startsWithFolded(text, redirector)) return true;
  }
  const bool dotForm = startsWithFolded(text, L"\\\\.\\");
  if (dotForm || startsWithFolded(text, L"\\\\?\\") || startsWithFolded(text, L"\\??\\")) {
    const std::wstring rest = text.substr(4);
    if (dotForm && rest.size() >= 2 && rest.find(L"..") != std::wstring::npos) return true;
    if (startsWithFolded(rest, L"Volume{")) return false;
    // What follows the prefix is neither a volume nor a drive, for instance UNC\server\share.
    if (!isDrivePath(rest)) return true;
    // The prefix is removed so that the drive type test below sees the letter of \\?\Z:\x as well.
    text = rest;
  } else {
    if (text.size() < 2) return false;
    if (text[0] == L'\\' && text[1] == L'\\') return true;
  }
  if (text.size() >= 2 && std::iswalpha(text[0]) && text[1] == L':') {
    const UINT type = driveTypeOf(text[0]);
    return type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR;
  }
  return false;
}

// A remote path normalises to empty text and gives false, so this answer alone does not tell a
// local protected path from a remote one; isRemotePath has to be asked for that.
bool isUserWritable(const std::wstring& path, const std::wstring& userSid) {
  const std::wstring normal = normalisedPath(path);
  if (normal.empty()) return false;
  const MachineFolders machine = machineWritableFolders();
  if (insideAny(normal, machine.writableFolders)) return true;
  if (!userSid.empty() && insideAny(normal, writableFoldersOfUser(userSid))) return true;
  // The AppData and Downloads folders of every profile, whoever the entry belongs to.
  if (!isInsideFolder(normal, machine.profilesFolder)) return false;
  const std::size_t nameStart = stripTrailingSlashes(machine.profilesFolder).size() + 1;
  const std::size_t nameEnd = normal.find(L'\\', nameStart);
  if (nameEnd == std::wstring::npos || nameEnd == nameStart) return false;
  const std::wstring rest = normal.substr(nameEnd);
  return startsWithFolded(rest, L"\\appdata\\") || startsWithFolded(rest, L"\\downloads\\");
}

MachineFolders machineWritableFolders() {
  MachineCache& cache = machineCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.stamp.freshFor(kMachineFoldersAgeMs)) {
    // Other callers wait here during a rebuild instead of repeating it. The mutex is not
    // recursive, so nothing called by the build may come back to machineWritableFolders, as
    // findOnSearchPath does.
    cache.folders = buildMachineFolders();
    cache.stamp = CacheStamp::now();
  }
  return cache.folders;
}

std::vector<std::wstring> writableFoldersOfUser(const std::wstring& userSid) {
  UserCache& cache = userCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.entries.find(userSid);
    if (found != cache.entries.end() && found->second.first.freshFor(kUserFoldersAgeMs)) {
      return found->second.second;
    }
  }
  // Built without the lock, so callers asking for other users are not held up; two threads may
  // build the same list, and the later one replaces the earlier.
  std::vector<std::wstring> list = buildUserFolders(userSid);
  const CacheStamp stamp = CacheStamp::now();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries[userSid] = {stamp, list};
  return list;
}

// Only the folder is lowered here, so a path with capitals would not match. The length test turns
// away an empty folder and a root such as c:\, and the final backslash test keeps c:\temporary out
// of c:\temp.
bool isInsideFolder(const std::wstring& path, const std::wstring& folder) {
  const std::wstring lowered = toLower(stripTrailingSlashes(folder));
  if (lowered.size() <= 3) return false;
  return path.size() > lowered.size() && path.compare(0, lowered.size(), lowered) == 0 &&
         path[lowered.size()] == L'\\';
}

std::wstring readMachineString(const std::wstring& subkey, const std::wstring& valueName) {
  return analysisPlatform().machineString(subkey, valueName);
}

}  // namespace corvantis::cmdline
