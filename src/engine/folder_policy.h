// Folder rules the user keeps in the settings (never-hold and risky folders), turned into canonical
// folder patterns, and the fixed folder tables the engine and the Protection page share.
//
// A rule names a folder and covers every program at any depth below it. A component may hold "*"
// (any run of characters in that one component); a component that is exactly "**" stands for any
// number of components. %NAME% references resolve through environmentFolders(); the per-user rows
// become patterns over every profile, so "%AppData%" means every user's roaming folder.
//
// The slow answers (long names, drive types, access lists) are cached per exact text for five
// minutes: the start path asks them on the capture thread before it freezes a program.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvantis {

struct Settings;

// One row of the environment-folder table.
struct EnvironmentFolder {
  std::wstring name;     // as written between the two "%" signs; compared ignoring case
  std::wstring folder;   // what replaces the reference; empty when the variable is not set
  bool perUser = false;  // the folder is a pattern over every user profile
};

// The table, built on first use and kept for the life of the process.
const std::vector<EnvironmentFolder>& environmentFolders();
// The variable's value in this process's environment; empty when it is not set.
std::wstring environmentValue(const std::wstring& name);

// The canonical form of a folder rule text: "\" separators, variables replaced, "\\?\" prefixes
// gone, "." and ".." resolved, lower case, ending in "\". Empty for an empty text. `perUser` (when
// given) is set, never cleared, when a per-user row was used.
std::wstring canonicalFolder(const std::wstring& text, bool* perUser = nullptr);
// "\\?\UNC\" made "\\", "\\?\" dropped, "." and ".." resolved (never above a drive, server or
// share), trailing dots and blanks cut from components; no final "\".
std::wstring normalisePath(const std::wstring& path);
// GetLongPathNameW on the longest prefix that exists, the rest appended; the text itself when no
// prefix resolves.
std::wstring cachedLongPath(const std::wstring& path);
// GetDriveTypeW of the text's first three characters.
UINT driveTypeOf(const std::wstring& path);
// The pieces between "\" signs; a final empty piece is dropped.
std::vector<std::wstring> splitComponents(const std::wstring& text);
// The folder of `path` (a path key, or a folder ending in "\") is the pattern's folder or lies
// below it. Both sides are lower case.
bool folderPatternMatches(const std::wstring& pattern, const std::wstring& path);
// A UNC folder, or a folder on a drive letter mapped to a share.
bool isNetworkFolder(const std::wstring& ruleText);
// The canonical form still begins with a %NAME% that no table row replaced.
bool startsWithEnvironmentVariable(const std::wstring& ruleText);
// The test's answer for the folder text, cached for five minutes under the key kind + text; the
// test itself runs without the cache's lock. Kinds: 'n' network, 'e' folderWarning,
// 'f' existingFolderOthersCanWrite.
bool cachedFolderTest(wchar_t kind, const std::wstring& folder, const std::function<bool(const std::wstring&)>& test);

// The canonical forms of [Suspend] RiskyExtra, in list order, empty ones dropped.
std::vector<std::wstring> riskyExtraFolders(const Settings& settings);
// The comparison form of a folder rule text (a pattern too): its lower-case path key with a final
// "\" (empty for an empty text).
std::wstring riskyFolderKey(const std::wstring& folder);
// The one form in which a risky folder is checked and kept and a program's path matched against it:
// a full path ("X:\..." or "\\server\share\..."), no "\\?\", "\??\" or "\\.\" prefix, "." and ".."
// resolved (never above a drive or share), no component ending in a dot or a blank, long names
// (GetLongPathNameW, cached) where a component is a short one, lower case, no final "\". Empty when
// the text cannot be brought to that form: relative, a device, a drive without "\", a wildcard or a
// stream, a component of dots or blanks alone. A spelling refused here is never taken as a folder.
std::wstring canonicalPathKey(const std::wstring& path);
// canonicalPathKey with a final "\": the key of a folder in a risky-folder list; empty likewise.
std::wstring canonicalFolderKey(const std::wstring& folder);
// Adds the folder to a risky-folder list as its canonicalFolderKey; texts that have none and keys
// already present are skipped.
void addRiskyFolder(std::vector<std::wstring>& list, const std::wstring& folder);
// The folder that holds the user profiles (GetProfilesDirectoryW); empty when it cannot be read.
std::wstring profilesFolder();
// What a read of the defaults saw of the profiles: the last-write times of the profiles folder and
// of each profile in it, each read before what it holds, and the folders each profile gave. A
// profile made in the folder moves the folder's time, a cloud folder made in a profile that
// profile's, so a look at these times tells whether the defaults are still what the profiles hold.
struct ProfilesSeen {
  struct Profile {
    std::wstring folder;
    std::uint64_t stamp = 0;         // its last-write time
    std::vector<std::wstring> keys;  // the default folders it gave, as canonicalFolderKey
  };
  std::wstring folder;
  std::uint64_t folderStamp = 0;  // 0 when it could not be read
  std::vector<Profile> profiles;
};
// A folder name Windows' cloud client gives a profile's cloud folder: "OneDrive", or
// "OneDrive - <organisation>" for a work or school account.
bool isCloudFolderName(const std::wstring& name);
// The built-in risky folders of this account and of every profile in `profilesRoot` (its known
// folders by their fixed names, also inside each of its cloud folders); built anew on each call.
// `seen` (when given) is filled with what was read of the profiles; a profile whose time is the
// one in `previous` (a read before) gives the folders it gave then, unread.
std::vector<std::wstring> riskyFolderDefaults(ProfilesSeen* seen = nullptr, const ProfilesSeen* previous = nullptr,
                                              const std::wstring& profilesRoot = profilesFolder());
// One look at the times `seen` holds (one file attribute read of the profiles folder and one of each
// profile): true when one of them is not what was read.
bool profilesChanged(const ProfilesSeen& seen);
// The 15 user-writable folder texts the window shows as built-in risky rows.
const std::vector<std::wstring>& userWritableFolders();
// "%ProgramFiles%", "%ProgramFiles(x86)%", "%SystemRoot%".
const std::vector<std::wstring>& systemProgramFolders();

namespace test_seams {
// Tests only: empties the long-path and folder-test caches.
void clearFolderCaches();
}  // namespace test_seams

}  // namespace corvantis
