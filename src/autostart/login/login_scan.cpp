// The login-items scan and its watch list: every source of the machine, then of each signed-in
// user, in a fixed order.
#include <set>

#include "autostart/cmdline/locations.h"
#include "autostart/login/login_items.h"
#include "autostart/login/login_readers.h"
#include "core/com_ptr.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Has to match the per-user rows of the source tables, plus the two sources without a row,
// Startup_User and AppStartup. A per-user tag left out here would not be reported as unread when
// the user list cannot be read.
constexpr const wchar_t* kPerUserTags[] = {L"HKU_Run",          L"HKU_RunOnce",         L"HKU_PolicyRun",
                                           L"HKU_RunServices",  L"HKU_RunServicesOnce", L"HKU_RunOnceEx",
                                           L"HKU_WinlogonShell", L"HKU_WinLoad",        L"HKU_WinRun",
                                           L"Startup_User",     L"AppStartup"};

LONG signedInUsersChangedFor(const std::vector<userenv::UserHive>& users) {
  const auto places = loginPlaces();
  return places->usersChanged ? places->usersChanged(users) : userenv::signedInUsersChanged(users);
}

// Covers the table-driven sources of one scope; the row order in each table sets the order in
// which they are scanned. Startup folders, Active Setup and startup tasks are added by
// scanLoginItems.
void scanScope(LoginScan& scan, bool forEachUser, const std::wstring& sid, const std::wstring& account) {
  for (const RunKeySource& row : runKeySources()) {
    if (row.forEachUser == forEachUser) scanRunKey(scan, row, sid, loginUserLabel(forEachUser, row.view32, account));
  }
  for (const RunOnceExSource& row : runOnceExSources()) {
    if (row.forEachUser == forEachUser) scanRunOnceEx(scan, row, sid, account);
  }
  for (const ProgramListSource& row : programListSources()) {
    if (row.forEachUser == forEachUser) scanProgramList(scan, row, sid, account);
  }
}

// Collects the watches while dropping repeated keys. Several sources share a key, such as the
// Userinit and Shell rows in Winlogon, and one watch serves them both.
class LoginWatchBuilder {
 public:
  WatchList list;

  void addKey(const RegPlace& place, bool subtree) {
    // Registry names ignore case, so the path is lower-cased; the view is part of the text because
    // the same path can mean another key in another view. The first call for a key decides its
    // subtree setting.
    const std::wstring text = toLower(regPathText(place.root, place.subkey)) + L"|" + std::to_wstring(place.view);
    if (!added_.insert(text).second) return;
    list.keys.push_back(KeyWatch{place.root, place.subkey, static_cast<std::uint32_t>(place.view), subtree,
                                 Kind::LoginItems});
  }

  void addFolder(const std::wstring& folder) {
    if (folder.empty() || cmdline::isRemotePath(folder)) return;
    list.folders.push_back(FolderWatch{folder, false, Kind::LoginItems});
  }

  void addSourceKeys(bool forEachUser, const std::wstring& sid) {
    for (const RunKeySource& row : runKeySources()) {
      if (row.forEachUser == forEachUser) addKey(loginPlace(forEachUser, row.view32, row.path, sid), true);
    }
    for (const RunOnceExSource& row : runOnceExSources()) {
      if (row.forEachUser == forEachUser) addKey(loginPlace(forEachUser, row.view32, kRunOnceExPath, sid), true);
    }
    for (const ProgramListSource& row : programListSources()) {
      if (row.forEachUser == forEachUser) addKey(loginPlace(forEachUser, false, row.path, sid), false);
    }
    // One watch with its subtree covers the Run, Run32 and StartupFolder lists below this key, so
    // a change in a switched-off state is noticed too.
    addKey(loginPlace(forEachUser, false, kStartupApprovedPath, sid), true);
  }

 private:
  std::set<std::wstring> added_;
};

}  // namespace

// Machine sources come first, then each user. A run can be limited to the machine or to certain
// users, and users can be handed back as separate steps, so a result need not cover every scope.
ScanResult scanLoginItems() {
  // The monitor thread lives in the multithreaded apartment; the shell link object works there.
  ScopedComInit com(COINIT_MULTITHREADED);
  LoginScan scan;

  const bool machine = scanWantsMachine();
  if (machine) {
    scanScope(scan, false, L"", L"");
    scanActiveSetup(scan, false);
    scanActiveSetup(scan, true);
    scanStartupFolder(scan, L"Startup_All", commonStartupFolder(), L"", L"All users",
                      approvedPlace(false, L"StartupFolder", L""));
  }

  const std::vector<userenv::UserHive> users = loginUsers();
  const LONG changed = machine ? signedInUsersChangedFor(users) : ERROR_SUCCESS;
  if (changed != ERROR_SUCCESS) {
    // The failure concerns every per-user source, whoever the user is, so the prefixes are swapped
    // for ones made without a SID while the problem is recorded. With no prefixes set,
    // addProblemText would count it as outside any source, and the whole unread list would be
    // dropped below.
    std::vector<std::wstring> saved = std::move(scan.currentPrefixes);
    scan.currentPrefixes.clear();
    for (const wchar_t* tag : kPerUserTags) scan.currentPrefixes.push_back(entryKeyPrefix(Kind::LoginItems, tag));
    scan.addProblem(L"the list of signed-in users (HKEY_USERS)", static_cast<DWORD>(changed));
    scan.currentPrefixes = std::move(saved);
  }
  for (const userenv::UserHive& user : users) {
    if (scanLeavesUsersToSteps()) {
      // Only the SID is noted here; nothing of this user is read in this pass.
      scan.result.userSteps.push_back(user.sid);
      continue;
    }
    if (!scanWantsUser(user.sid) || scanStopped()) continue;
    // linkMet labels the entries it adds with these two fields, so they must be set before any of
    // this user's keys are read.
    scan.currentSid = user.sid;
    scan.currentAccount = user.account;
    scanScope(scan, true, user.sid, user.account);
    scanStartupFolder(scan, L"Startup_User", userStartupFolder(user.sid), user.sid, user.account,
                      approvedPlace(true, L"StartupFolder", user.sid));
    scanStartupTasks(scan, user);
  }
  // A stopped scan may have missed any source. An empty unread list beside complete = false avoids
  // naming a few sources as if they were the only gaps.
  if (scanStopped()) {
    scan.result.complete = false;
    scan.result.unread.clear();
  }
  // A problem tied to no source makes the list of unread sources too narrow, so it is dropped;
  // addProblemText has already set complete to false.
  if (scan.problemOutsideSource) scan.result.unread.clear();
  // A member of a local object is not moved on return by itself, so without std::move the result
  // would be copied.
  return std::move(scan.result);
}

WatchList loginItemsWatchList() {
  LoginWatchBuilder builder;
  builder.addSourceKeys(false, L"");
  builder.addKey(loginPlace(false, false, kActiveSetupPath, L""), true);
  builder.addKey(loginPlace(false, true, kActiveSetupPath, L""), true);
  builder.addFolder(commonStartupFolder());
  for (const userenv::UserHive& user : loginUsers()) {
    builder.addSourceKeys(true, user.sid);
    // The key is in the user's separate classes hive, so it is watched only for users who have
    // one.
    if (user.hasClasses) {
      builder.addKey(RegPlace{HKEY_USERS, classesHiveName(user.sid) + L"\\" + kAppModelPath + L"\\SystemAppData", 0},
                     true);
    }
    builder.addFolder(userStartupFolder(user.sid));
  }
  return std::move(builder.list);
}

}  // namespace corvantis::autostart
