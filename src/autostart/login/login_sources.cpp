/*
 * Defines the tables of login item sources and the helpers that turn a row and a SID into a
 * registry place, open it and collect what is found. A reader takes a row, gets its key from
 * loginPlace and reads it through LoginScan, which opens it with openScanKey. Failures end in
 * addProblemText, which marks as unread the sources named in currentPrefixes. A SourceScope must
 * therefore be alive while a source is read; otherwise the failure counts as outside any source
 * and scanLoginItems drops the whole unread list.
 */
#include "autostart/login/login_sources.h"

#include <algorithm>

#include "autostart/cmdline/command_analysis.h"
#include "autostart/scan_step.h"
#include "core/privilege.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr wchar_t kRunOnceDetail[] = L"Runs once at the next sign-in";
constexpr wchar_t kPolicyDetail[] = L"Set by Group Policy (Run these programs at user logon)";
constexpr wchar_t kRunServicesDetail[] = L"Windows 9x key: has no effect on this Windows";
// These paths start below the Software key; loginPlace puts the user's SID or the machine's
// software key, and WOW6432Node where needed, in front of them.
constexpr wchar_t kRunPath[] = L"Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunOncePath[] = L"Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr wchar_t kPolicyRunPath[] = L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run";
constexpr wchar_t kRunServicesPath[] = L"Microsoft\\Windows\\CurrentVersion\\RunServices";
constexpr wchar_t kRunServicesOncePath[] = L"Microsoft\\Windows\\CurrentVersion\\RunServicesOnce";
constexpr wchar_t kWinlogonPath[] = L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr wchar_t kWindowsPath[] = L"Microsoft\\Windows NT\\CurrentVersion\\Windows";


}  // namespace

// Only the three plain Run rows name a StartupApproved list; null means the source has none.
// HKLM_Run32 has the same path as HKLM_Run: its view32 leads loginPlace to the 32-bit branch, and
// its list is Run32. The RunServices rows carry fixedState, the flag on which loginItemsAction
// refuses Disable and Enable. The tags are compared as text in dispatch and repeated in
// kPerUserTags, so a renamed or added row has to be followed there.
const std::vector<RunKeySource>& runKeySources() {
  static const std::vector<RunKeySource> rows = {
      {L"HKLM_Run", false, kRunPath, false, L"Run", L"Run", nullptr, 0},
      {L"HKLM_RunOnce", false, kRunOncePath, false, nullptr, L"RunOnce", kRunOnceDetail, 0},
      {L"HKLM_Run32", false, kRunPath, true, L"Run32", L"Run", nullptr, 0},
      {L"HKLM_RunOnce32", false, kRunOncePath, true, nullptr, L"RunOnce", kRunOnceDetail, 0},
      {L"HKLM_PolicyRun", false, kPolicyRunPath, false, nullptr, L"Policies Run", kPolicyDetail, 0},
      {L"HKLM_RunServices", false, kRunServicesPath, false, nullptr, L"Legacy RunServices", kRunServicesDetail,
       EntryFlag::fixedState},
      {L"HKLM_RunServicesOnce", false, kRunServicesOncePath, false, nullptr, L"Legacy RunServices",
       kRunServicesDetail, EntryFlag::fixedState},
      {L"HKU_Run", true, kRunPath, false, L"Run", L"Run", nullptr, 0},
      {L"HKU_RunOnce", true, kRunOncePath, false, nullptr, L"RunOnce", kRunOnceDetail, 0},
      {L"HKU_PolicyRun", true, kPolicyRunPath, false, nullptr, L"Policies Run", kPolicyDetail, 0},
      {L"HKU_RunServices", true, kRunServicesPath, false, nullptr, L"Legacy RunServices", kRunServicesDetail,
       EntryFlag::fixedState},
      {L"HKU_RunServicesOnce", true, kRunServicesOncePath, false, nullptr, L"Legacy RunServices",
       kRunServicesDetail, EntryFlag::fixedState},
  };
  return rows;
}

// The rows hold no path, since all of them use kRunOnceExPath and differ only in scope and view.
const std::vector<RunOnceExSource>& runOnceExSources() {
  static const std::vector<RunOnceExSource> rows = {
      {L"HKLM_RunOnceEx", false, false},
      {L"HKLM_RunOnceEx32", false, true},
      {L"HKU_RunOnceEx", true, false},
  };
  return rows;
}

// A key alone does not identify a row here: Userinit and Shell are two values of one Winlogon key,
// Load and Run two values of one Windows key. The per-user shell row has the same path and value
// name as the machine's, but loginPlace puts it below the user's SID.
const std::vector<ProgramListSource>& programListSources() {
  static const std::vector<ProgramListSource> rows = {
      {L"Winlogon_Userinit", false, kWinlogonPath, L"Userinit", 0, 1, L"Winlogon",
       L"Started by Winlogon at every sign-in (Userinit)"},
      {L"Winlogon_Shell", false, kWinlogonPath, L"Shell", 0, 2, L"Winlogon", L"The shell Winlogon starts at every sign-in"},
      {L"HKU_WinlogonShell", true, kWinlogonPath, L"Shell", 0, 2, L"Winlogon",
       L"This user's own shell, started instead of the machine's"},
      {L"HKU_WinLoad", true, kWindowsPath, L"Load", 1, 0, L"Load/Run", L"Legacy Load value: started at sign-in"},
      {L"HKU_WinRun", true, kWindowsPath, L"Run", 1, 0, L"Load/Run", L"Legacy Run value: started at sign-in"},
  };
  return rows;
}

// Built on first use, so code that runs during static initialisation can reach it as well. It
// returns a reference, because the slot itself is what callers read or change.
PlacesInForce<LoginPlaces>& loginPlacesSlot() {
  static PlacesInForce<LoginPlaces> slot;
  return slot;
}

std::shared_ptr<const LoginPlaces> loginPlaces() { return loginPlacesSlot().get(); }

std::vector<userenv::UserHive> loginUsers() {
  // The local shared pointer keeps this set of places alive during the call, even if another one
  // is put in force meanwhile.
  const auto places = loginPlaces();
  return places->users ? places->users() : userenv::userHives();
}

// Best effort: the caller learns nothing of a failure. The name is passed as a C string, so one
// holding a NUL would be cut there and could hit a different value. The flush puts the deletion on
// disk at once instead of leaving it to Windows' delayed write.
void RegPlace::deleteValue(const std::wstring& name) const {
  RegKey key;
  if (openTargetKey(root, subkey, view | KEY_SET_VALUE, false, key) != ERROR_SUCCESS) return;
  if (RegDeleteValueW(key.get(), name.c_str()) == ERROR_SUCCESS) RegFlushKey(key.get());
}

// For a user, view32 is ignored and the path goes below the SID. For the machine, a
// machineSoftware of "SOFTWARE" with view32 and kRunPath gives
// SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Run. Since the 32-bit branch is named in
// the path, the key is opened in the 64-bit view either way.
RegPlace loginPlace(bool forEachUser, bool view32, const std::wstring& path, const std::wstring& sid) {
  if (forEachUser) return RegPlace{HKEY_USERS, sid + L"\\Software\\" + path, 0};
  const std::wstring software = loginPlaces()->machineSoftware;
  return RegPlace{HKEY_LOCAL_MACHINE, software + (view32 ? L"\\WOW6432Node\\" : L"\\") + path, KEY_WOW64_64KEY};
}

std::wstring loginUserLabel(bool forEachUser, bool view32, const std::wstring& account) {
  if (forEachUser) return account;
  return view32 ? L"Machine (32-bit)" : L"Machine";
}

// An empty SID means a machine entry; any other SID sets perUser. Later steps should add to the
// flags, not assign them, or that mark is lost.
Entry makeEntry(const std::wstring& tag, const std::wstring& sid, const std::wstring& user, const std::wstring& group) {
  Entry entry;
  entry.kind = Kind::LoginItems;
  entry.source = tag;
  entry.sid = sid;
  entry.user = user;
  entry.group = group;
  entry.flags = sid.empty() ? 0 : EntryFlag::perUser;
  return entry;
}

void applyCommandAnalysis(Entry& entry, const std::wstring& command, const std::wstring& sid) {
  const cmdline::CommandAnalysis analysis = cmdline::analyse(command, sid);
  entry.image = analysis.program;
  entry.payload = analysis.payload;
  // Added with |= so that perUser and flags set earlier survive the analysis.
  entry.flags |= analysis.flags;
}

// The view is never the 32-bit one: the list for 32-bit Run values is a sibling named Run32, not a
// copy below WOW6432Node.
RegPlace approvedPlace(bool forEachUser, const std::wstring& listName, const std::wstring& sid) {
  return loginPlace(forEachUser, false, std::wstring(kStartupApprovedPath) + L"\\" + listName, sid);
}

std::wstring classesHiveName(const std::wstring& sid) { return sid + L"_Classes"; }

// Per-user keys go through openUserKeyForReading and get no second try. Other keys are opened
// plainly first, and only a denied access is tried again with the backup privilege.
LONG openScanKey(HKEY root, const std::wstring& subkey, REGSAM access, RegKey& key) {
  // A user may turn a key of their own hive into a link to any other key: it is never followed.
  if (isPerUserRoot(root) && !subkey.empty()) return openUserKeyForReading(root, subkey, access, key);
  const wchar_t* name = subkey.empty() ? nullptr : subkey.c_str();
  LONG status = RegOpenKeyExW(root, name, 0, access, key.put());
  if (status != ERROR_ACCESS_DENIED) return status;
  // Only this one open needs the privilege, and only on this thread.
  ScopedThreadPrivilege backup(SE_BACKUP_NAME);
  if (!backup.enabled()) return status;
  const LONG retry = RegOpenKeyExW(root, name, REG_OPTION_BACKUP_RESTORE, access, key.put());
  // If the second try fails too, the first status is returned, so the caller reports the denied
  // access and not a side effect of the retry.
  return retry == ERROR_SUCCESS ? retry : status;
}

// For display only: a name of "a", NUL, "b" becomes the four characters a\0b, which no longer
// match the value in the registry.
std::wstring valueNameText(const std::wstring& name) {
  if (name.empty()) return L"(Default)";
  std::wstring text;
  text.reserve(name.size());
  for (wchar_t c : name) {
    if (c == L'\0') {
      text += L"\\0";
    } else {
      text += c;
    }
  }
  return text;
}

std::wstring quotedPath(const std::wstring& text) {
  const std::wstring trimmed = trim(text);
  // The size test matters for a lone quote, which is both first and last character and would
  // otherwise pass as a quoted text.
  if (trimmed.size() > 1 && trimmed.front() == L'"' && trimmed.back() == L'"') return trimmed;
  return L"\"" + trimmed + L"\"";
}

bool holdsNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

// The prefixes in force are moved aside and replaced by this one source; the destructor puts them
// back. Scopes may be nested as long as they end in reverse order, which block scope ensures.
LoginScan::SourceScope::SourceScope(LoginScan& scan, const std::wstring& tag, const std::wstring& sid)
    : scan_(scan), saved_(std::move(scan.currentPrefixes)) {
  scan_.currentPrefixes = {entryKey(Kind::LoginItems, tag, sid)};
}

LoginScan::SourceScope::~SourceScope() { scan_.currentPrefixes = std::move(saved_); }

void LoginScan::addProblem(const std::wstring& what, DWORD code) { addProblemText(what, systemErrorText(code)); }

// Texts of several problems are joined by spaces into one error. Each prefix in force enters
// unread once, however many of the source's keys fail.
void LoginScan::addProblemText(const std::wstring& what, const std::wstring& reason) {
  result.complete = false;
  if (!result.error.empty()) result.error += L' ';
  result.error += L"Cannot read " + what + L": " + reason;
  if (currentPrefixes.empty()) problemOutsideSource = true;
  for (const std::wstring& prefix : currentPrefixes) {
    if (std::find(result.unread.begin(), result.unread.end(), prefix) == result.unread.end()) {
      result.unread.push_back(prefix);
    }
  }
}

// True means the key was refused as a link and the caller should treat it as absent. No problem is
// recorded, so the scan can stay complete; the link appears as an entry instead. The same key may
// be met by several reads, so the lower-cased path lets it be listed only once.
bool LoginScan::linkMet(HKEY root, const std::wstring& subkey, LONG status) {
  if (status != kRegistryLinkRefused) return false;
  const std::wstring location = regPathText(root, subkey);
  if (linksReported.insert(toLower(location)).second) {
    result.entries.push_back(registryLinkEntry(Kind::LoginItems, currentSid, currentAccount, location));
  }
  return true;
}

// False means that the key is absent or a refused link. A failed read returns true with its
// problem recorded, so true does not promise that `out` holds anything.
bool LoginScan::readValues(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<NamedRegValue>& out) {
  out.clear();
  RegKey key;
  LONG status = openScanKey(root, subkey, KEY_QUERY_VALUE | view, key);
  if (status == ERROR_FILE_NOT_FOUND || linkMet(root, subkey, status)) return false;
  if (status == ERROR_SUCCESS) {
    // Only keys in a user's hive are limited in how many values are read; SIZE_MAX sets no bound
    // for machine keys.
    const std::size_t allowed = isPerUserRoot(root) ? userValueAllowance(key.get(), regPathText(root, subkey)) : SIZE_MAX;
    status = regValues(key.get(), out, allowed);
  }
  if (status != ERROR_SUCCESS) addProblem(regPathText(root, subkey), static_cast<DWORD>(status));
  return true;
}

// Unlike readValues, this answers whether there is anything to go through: a key without subkeys
// gives false, and so does a failure that yielded no names.
bool LoginScan::readSubkeys(HKEY root, const std::wstring& subkey, REGSAM view, std::vector<std::wstring>& out) {
  out.clear();
  RegKey key;
  LONG status = openScanKey(root, subkey, KEY_ENUMERATE_SUB_KEYS | view, key);
  if (status == ERROR_FILE_NOT_FOUND || linkMet(root, subkey, status)) return false;
  if (status == ERROR_SUCCESS) {
    const std::size_t allowed = isPerUserRoot(root) ? userSubkeyAllowance(key.get(), regPathText(root, subkey)) : SIZE_MAX;
    if (allowed == SIZE_MAX) {
      status = regSubkeyNames(key.get(), out);
    } else {
      status = enumSubkeyNames(key.get(), out, allowed);
      if (status == ERROR_MORE_DATA) status = ERROR_SUCCESS;  // the rest was counted as not checked
    }
  }
  if (status != ERROR_SUCCESS) addProblem(regPathText(root, subkey), static_cast<DWORD>(status));
  return !out.empty();
}

}  // namespace corvantis::autostart
