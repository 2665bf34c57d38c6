// The 25 sources of login items (everything Windows starts at sign-in), where each lives in the
// registry, and the small operations every source reader of the login-items scan shares: the scan
// state with its problem and unread bookkeeping, the key opener with its backup-privilege retry,
// the entry constructor and the command analysis of an entry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "autostart/entry.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/places_in_force.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_hives.h"
#include "core/handle.h"

namespace corvantis::autostart {

// Where a source lives in the registry. `view` is ORed into every access mask used on the place.
struct RegPlace {
  HKEY root = nullptr;
  std::wstring subkey;
  REGSAM view = 0;

  // Deletes one value of the place, best effort: nothing happens when the key cannot be opened.
  void deleteValue(const std::wstring& name) const;
};

// One of the twelve Run-family sources.
struct RunKeySource {
  const wchar_t* tag;
  bool forEachUser;
  const wchar_t* path;          // below SOFTWARE (machine) or <SID>\Software (user)
  bool view32;                  // the SOFTWARE\WOW6432Node place
  const wchar_t* approvedList;  // Windows' StartupApproved list of the key, or null
  const wchar_t* group;
  const wchar_t* detail;        // or null
  std::uint32_t flags;          // given to every entry of the source
};

struct RunOnceExSource {
  const wchar_t* tag;
  bool forEachUser;
  bool view32;
};

// One of the five program-list sources: items of one list value.
struct ProgramListSource {
  const wchar_t* tag;
  bool forEachUser;
  const wchar_t* path;
  const wchar_t* valueName;
  int listMode;        // 0: items separated by commas; 1: by commas and by blanks or tabs outside quotes
  int windowsOwnTest;  // 0: none; 1: Windows' own userinit; 2: Windows' own explorer
  const wchar_t* group;
  const wchar_t* detail;
};

const std::vector<RunKeySource>& runKeySources();
const std::vector<RunOnceExSource>& runOnceExSources();
const std::vector<ProgramListSource>& programListSources();

inline constexpr wchar_t kRunOnceExPath[] = L"Microsoft\\Windows\\CurrentVersion\\RunOnceEx";
inline constexpr wchar_t kStartupApprovedPath[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";
inline constexpr wchar_t kActiveSetupPath[] = L"Microsoft\\Active Setup\\Installed Components";
inline constexpr wchar_t kAppModelPath[] = L"Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel";
// The set-aside forms of a switched-off entry, a subkey of its key or a name prefix in its key, are
// kDisabledSubkey and kDisabledPrefix of autostart/hijacks/hijack_registry.h.

// Where the login-items scanner, its watch list and its actions find the machine's places and the
// signed-in users. The program uses the real ones; tests point the machine places at a scratch key
// and name their own fixture users, so nothing of the prefix's real sign-in setup is touched.
struct LoginPlaces {
  // The machine's software key below HKEY_LOCAL_MACHINE ("SOFTWARE").
  std::wstring machineSoftware = L"SOFTWARE";
  // The common Startup folder; empty means the known folder of Windows.
  std::wstring commonStartup;
  // The signed-in users and the check of that list against HKEY_USERS; empty means the real ones.
  std::function<std::vector<userenv::UserHive>()> users;
  std::function<LONG(const std::vector<userenv::UserHive>&)> usersChanged;
};

// The places in force.
PlacesInForce<LoginPlaces>& loginPlacesSlot();
std::shared_ptr<const LoginPlaces> loginPlaces();

// Tests: installs places for its lifetime, then puts the previous ones back.
class ScopedLoginPlaces : public ScopedPlaces<LoginPlaces> {
 public:
  explicit ScopedLoginPlaces(LoginPlaces places) : ScopedPlaces(loginPlacesSlot(), std::move(places)) {}
};

// The users the scan and the watch list visit, through the places in force.
std::vector<userenv::UserHive> loginUsers();

// A user's place: HKEY_USERS\<sid>\Software\<path>, no view. The machine's: HKEY_LOCAL_MACHINE,
// SOFTWARE\<path> or SOFTWARE\WOW6432Node\<path> in the 64-bit view.
RegPlace loginPlace(bool forEachUser, bool view32, const std::wstring& path, const std::wstring& sid);
// The account name for a user; "Machine (32-bit)" or "Machine" for the machine.
std::wstring loginUserLabel(bool forEachUser, bool view32, const std::wstring& account);
// A kind-0 entry with these fields; perUser when the SID is not empty.
Entry makeEntry(const std::wstring& tag, const std::wstring& sid, const std::wstring& user, const std::wstring& group);
// The entry's image, payload and warning flags from the analysis of the command for the user.
void applyCommandAnalysis(Entry& entry, const std::wstring& command, const std::wstring& sid);
// The StartupApproved list ("Run", "Run32" or "StartupFolder") of the machine or of a user.
RegPlace approvedPlace(bool forEachUser, const std::wstring& listName, const std::wstring& sid);
// HKEY_USERS name of a user's classes hive: the SID followed by "_Classes".
std::wstring classesHiveName(const std::wstring& sid);

// Opens root\subkey (null name for an empty subkey) with the access. A refusal is tried once more
// in backup mode with SeBackupPrivilege enabled on this thread for that one open.
LONG openScanKey(HKEY root, const std::wstring& subkey, REGSAM access, RegKey& key);

// "(Default)" for the empty name; a NUL inside the name shows as "\0".
std::wstring valueNameText(const std::wstring& name);
// The trimmed text in double quotes, unless it is quoted already.
std::wstring quotedPath(const std::wstring& text);
// The text holds a NUL character.
bool holdsNul(const std::wstring& text);

inline constexpr wchar_t kHiddenValueDetail[] =
    L"Hidden value: its name holds a NUL character, which Regedit and Windows' registry functions cannot handle";

// The state of one login-items scan.
class LoginScan {
 public:
  ScanResult result;
  std::vector<std::wstring> currentPrefixes;  // identity-key prefixes of the source read now
  bool problemOutsideSource = false;
  std::wstring currentSid;                   // the user read now, and the account name
  std::wstring currentAccount;
  std::set<std::wstring> linksReported;      // lower-cased paths of the registry links listed

  // Makes one source and user current while it lives.
  class SourceScope {
   public:
    SourceScope(LoginScan& scan, const std::wstring& tag, const std::wstring& sid);
    ~SourceScope();
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;

   private:
    LoginScan& scan_;
    std::vector<std::wstring> saved_;
  };

  // "Cannot read <what>: <Windows' message>" joins the error text; the current source is unread.
  void addProblem(const std::wstring& what, DWORD code);
  // The same with a reason of the program's own in place of Windows' message.
  void addProblemText(const std::wstring& what, const std::wstring& reason);
  // A user's key that is a registry link is listed once as a problem row and read as missing.
  bool linkMet(HKEY root, const std::wstring& subkey, LONG status);
  // All values of root\subkey; false when the key does not exist (or is a link). A read problem
  // is recorded. A user's key is read within the limits of the scan step in force.
  bool readValues(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<NamedRegValue>& out);
  // The subkey names; true when there is at least one. A read problem is recorded.
  bool readSubkeys(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<std::wstring>& out);
};

}  // namespace corvantis::autostart
