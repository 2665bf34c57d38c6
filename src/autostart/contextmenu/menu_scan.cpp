/*
 * Reads the context-menu handlers and verbs of the machine's Classes key and of the signed-in
 * users' hives, and turns them into entries with flags and a detail text. scanContextMenu goes
 * hive by hive; scanClassesHive loads the block lists and approval policy first, then
 * scanMenuClass walks one class key at a time and passes handlers to readMenuHandler and verbs to
 * readMenuVerb. One ContextMenuScan travels through all of it with the problems, link rows, server
 * cache and the current hive's policy, so hives must be scanned one after another. A failed read
 * usually adds a problem and clears "complete" while the rest of the scan goes on.
 */
#include "autostart/contextmenu/menu_scan.h"

#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "autostart/cmdline/locations.h"
#include "autostart/contextmenu/key_tree.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "core/signature.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr std::size_t kMaxMenuSubkeys = 20000;
constexpr DWORD kMaxListValues = 100000;
// Counted per class key within one hive; handlers without a class id beyond this number are left
// out of the list.
constexpr int kMaxHandlersWithoutClsid = 200;
constexpr std::size_t kWindowsFileCacheSize = 4096;
constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The publisher of a signature is Microsoft itself, not a maker Microsoft signed for.
bool signedByMicrosoft(const std::wstring& signer) {
  // "Microsoft Corporation" passes. The space in the prefix keeps out a name such as "Microsofty
  // Ltd", and "Microsoft Windows Hardware Compatibility Publisher" fails on the list below.
  const std::wstring text = toLower(trim(signer));
  if (text != L"microsoft" && text.rfind(L"microsoft ", 0) != 0) return false;
  for (const wchar_t* thirdParty : {L"hardware compatibility", L"third party", L"3rd party"}) {
    if (text.find(thirdParty) != std::wstring::npos) return false;
  }
  return true;
}

// An answer counts as long as the file's write time and size are unchanged. The cache outlives a
// scan, so later scans can skip the signature check until forgetWindowsOwnFiles empties it.
struct WindowsFileCache {
  std::mutex mutex;
  // lower-case path -> (write time, size, answer); guarded by mutex
  std::unordered_map<std::wstring, std::tuple<std::uint64_t, std::uint64_t, bool>> answers;
};

WindowsFileCache& windowsFileCache() {
  static WindowsFileCache cache;
  return cache;
}

// The lower-case Windows folder followed by "\", taken once.
const std::wstring& windowsFolderPrefix() {
  // The closing backslash makes the prefix end at a folder boundary; without it
  // c:\windowsold\x.dll would count as lying in c:\windows.
  static const std::wstring prefix = toLower(systemWindowsDirectory()) + L"\\";
  return prefix;
}

}  // namespace

// Recording a problem also marks the scan incomplete, so the two cannot drift apart. Texts are
// joined by a space, so each should be a full sentence.
void ContextMenuScan::addProblem(const std::wstring& text) {
  complete = false;
  if (!error.empty()) error += L' ';
  error += text;
}

Entry makeMenuEntry(const ClassesHive& hive, const std::wstring& menuClass, bool isHandler, const std::wstring& keyName,
                    const std::wstring& relativePath) {
  Entry entry;
  entry.kind = Kind::ContextMenu;
  entry.source = isHandler ? kMenuHandlerSource : kMenuVerbSource;
  entry.sid = hive.sid;
  entry.user = hive.user;
  // Built from the live place even for a handler that was set aside, so the key stays the same
  // whether the entry is on or off. Handler X of Directory has the key
  // Directory\shellex\ContextMenuHandlers\X, while its location may show it under
  // -ContextMenuHandlers.
  entry.key = menuClass + (isHandler ? L"\\shellex\\ContextMenuHandlers\\" : L"\\shell\\") + keyName;
  entry.name = keyName;
  entry.location = regPathText(hive.root, hive.classesPath + L"\\" + relativePath);
  entry.group = menuClass;
  if (!hive.sid.empty()) entry.flags |= EntryFlag::perUser;
  return entry;
}

void reportMenuReadProblem(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& relativePath,
                           LONG error) {
  const std::wstring reason =
      error == ERROR_MORE_DATA ? L"it has too many subkeys." : systemMessageText(static_cast<std::uint32_t>(error));
  scan.addProblem(L"Cannot read " + regPathText(hive.root, hive.classesPath + L"\\" + relativePath) + L": " + reason);
}

// True means the key is open. False covers a stop, a link, a missing key and a failed read; what
// needs telling has been recorded by then, so callers simply skip the key.
bool openMenuKeyOrReport(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& relativePath,
                         RegKey& key) {
  // A stop ends the scan at its next key.
  if (scanStopped()) {
    // Marked incomplete without an error text, because a stop is not a read failure.
    scan.complete = false;
    return false;
  }
  const std::wstring path = hive.classesPath + L"\\" + relativePath;
  // A user's Classes hive is taken as it is: a key made a registry link is listed, not followed.
  const bool userHive = isPerUserRoot(hive.root);
  const LONG status =
      userHive ? openUserKeyForReading(hive.root, path, KEY_READ, key) : openRegKey(key, hive.root, path, KEY_READ, 0);
  if (status == ERROR_SUCCESS) return true;
  if (userHive && status == kRegistryLinkRefused) {
    const std::wstring location = regPathText(hive.root, path);
    // The insert succeeds only the first time a location is met, so a link reached by several
    // paths of the scan gives one row.
    if (scan.linksReported.insert(toLower(location)).second) {
      scan.linkRows.push_back(registryLinkEntry(Kind::ContextMenu, hive.sid, hive.user, location));
    }
    return false;
  }
  // A missing key is normal, since a class need not have handlers or verbs, and is not reported.
  if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    reportMenuReadProblem(scan, hive, relativePath, status);
  }
  return false;
}

// Returns the names in lower case, so look-ups must convert their class id the same way. A missing
// key gives an empty set without a failure. readFailed is set but never cleared, which lets one
// flag gather several calls, and names read before a failure are still returned.
std::set<std::wstring> readGuidValueNames(HKEY root, const std::wstring& path, REGSAM view, bool& readFailed) {
  std::set<std::wstring> names;
  RegKey key;
  const bool userHive = isPerUserRoot(root);
  const LONG status = userHive ? openUserKeyForReading(root, path, KEY_QUERY_VALUE | view, key)
                               : openRegKey(key, root, path, KEY_QUERY_VALUE | view, 0);
  if (status != ERROR_SUCCESS) {
    if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) readFailed = true;
    return names;
  }
  const std::size_t allowed = userHive ? userValueAllowance(key.get(), regPathText(root, path)) : SIZE_MAX;
  const DWORD limit = static_cast<DWORD>(std::min<std::size_t>(allowed, kMaxListValues));
  for (DWORD index = 0; index < limit; ++index) {
    if (scanStopped()) {
      readFailed = true;
      break;
    }
    wchar_t name[256];
    // Passes the buffer size in and receives the name's length back, so it must start at 256 again
    // for each value.
    DWORD length = 256;
    const LONG result = RegEnumValueW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) continue;  // a name too long to be a GUID
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) {
      readFailed = true;
      break;
    }
    const std::wstring text(name, length);
    if (isGuidString(text)) names.insert(toLower(text));
  }
  return names;
}

std::wstring blockedListPath(const std::wstring& softwareKey) {
  return softwareKey + L"\\" + kShellExtensionsKey + L"\\Blocked";
}

BlockedLists readBlockedLists(const ClassesHive& hive) {
  const auto places = menuRegistryPlaces();
  BlockedLists lists;
  const std::wstring machinePath = blockedListPath(places->machineSoftware);
  // The two registry views are kept apart because a handler is checked against the view in which
  // its server was found.
  lists.machine64 = readGuidValueNames(places->machineRoot, machinePath, KEY_WOW64_64KEY, lists.readFailed);
  lists.machine32 = readGuidValueNames(places->machineRoot, machinePath, KEY_WOW64_32KEY, lists.readFailed);
  if (!hive.isMachine()) {
    // This list lies in the user's own hive, not in the Classes hive. For the machine it stays
    // empty, so machine entries are judged by the machine's lists alone.
    lists.user = readGuidValueNames(hive.root, blockedListPath(hive.userKey + L"\\Software"), 0, lists.readFailed);
  }
  return lists;
}

ApprovalPolicy readApprovalPolicy(const ClassesHive& hive) {
  const auto places = menuRegistryPlaces();
  ApprovalPolicy policy;
  policy.enforced = readExtensionSecurityPolicy(
      places->machineRoot, places->machineSoftware + L"\\" + kExplorerPoliciesKey, KEY_WOW64_64KEY);
  // The user's setting is asked for only when the machine's does not already enforce approval.
  if (!policy.enforced && !hive.isMachine()) {
    policy.enforced = readExtensionSecurityPolicy(hive.root, hive.userKey + L"\\Software\\" + kExplorerPoliciesKey, 0);
  }
  // Without enforcement the lists are not read, because isApprovedClsid then accepts every class
  // id.
  if (!policy.enforced) return policy;
  bool failed = false;
  const std::wstring approved = std::wstring(L"\\") + kShellExtensionsKey + L"\\Approved";
  policy.approved64 =
      readGuidValueNames(places->machineRoot, places->machineSoftware + approved, KEY_WOW64_64KEY, failed);
  policy.approved32 =
      readGuidValueNames(places->machineRoot, places->machineSoftware + approved, KEY_WOW64_32KEY, failed);
  if (!hive.isMachine()) {
    policy.approvedUser = readGuidValueNames(hive.root, hive.userKey + L"\\Software" + approved, 0, failed);
  }
  // An unreadable approval list never marks handlers as not approved.
  if (failed) policy = ApprovalPolicy{};
  return policy;
}

// The machine list is chosen by bitness, while the user's list counts for both. A handler without
// a class id cannot be blocked.
bool isBlockedClsid(const BlockedLists& lists, const std::wstring& clsid, bool only32Bit) {
  if (clsid.empty()) return false;
  const std::wstring key = toLower(clsid);
  return (only32Bit ? lists.machine32 : lists.machine64).count(key) != 0 || lists.user.count(key) != 0;
}

// Approval in either the matching machine list or the user's list is enough.
bool isApprovedClsid(const ApprovalPolicy& policy, const std::wstring& clsid, bool only32Bit) {
  if (!policy.enforced) return true;
  const std::wstring key = toLower(clsid);
  return (only32Bit ? policy.approved32 : policy.approved64).count(key) != 0 || policy.approvedUser.count(key) != 0;
}

bool keyOwnedByWindows(HKEY key) {
  static const std::vector<BYTE> trustedInstaller = [] {
    PSID sid = nullptr;
    std::vector<BYTE> bytes;
    if (ConvertStringSidToSidW(kTrustedInstallerSid, &sid)) {
      LocalMemory owner(sid);
      const auto* begin = static_cast<const BYTE*>(sid);
      // The SID from ConvertStringSidToSidW must be released with LocalFree, so its bytes are
      // copied into a vector that lasts for the run. If the conversion fails the vector stays
      // empty and no key counts as owned by Windows.
      bytes.assign(begin, begin + GetLengthSid(sid));
    }
    return bytes;
  }();
  if (trustedInstaller.empty()) return false;
  DWORD size = 0;
  // This first call passes no buffer and is expected to fail with the needed size. Any other
  // outcome is taken as "not owned by Windows".
  if (RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION, nullptr, &size) != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return false;
  }
  std::vector<BYTE> descriptor(size);
  if (RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION, descriptor.data(), &size) != ERROR_SUCCESS) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) || owner == nullptr) return false;
  // The owner pointer leads into the descriptor buffer, which must therefore still be alive here.
  return EqualSid(owner, const_cast<BYTE*>(trustedInstaller.data())) != FALSE;
}

// Runs from cheap to costly: text tests, one attribute query, the cache, then the signature. Any
// doubt along the way gives false, which leaves the file without Windows protection.
bool isWindowsOwnFile(const std::wstring& path) {
  if (path.empty() || cmdline::isRemotePath(path)) return false;
  std::wstring lower = toLower(path);
  // With the slashes made alike, C:/Windows/x.dll passes the prefix test too. The disk calls below
  // use the path as it was given.
  std::replace(lower.begin(), lower.end(), L'/', L'\\');
  const std::wstring& prefix = windowsFolderPrefix();
  // A ".." step is refused because C:\Windows\..\x.dll starts with the prefix but lies outside the
  // folder.
  if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0 ||
      lower.find(L"\\..") != std::wstring::npos) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  // Joins two 32-bit halves: a high part of 1 and a low part of 5 give 4294967301.
  const std::uint64_t time =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  WindowsFileCache& cache = windowsFileCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.answers.find(lower);
    if (found != cache.answers.end() && std::get<0>(found->second) == time && std::get<1>(found->second) == size) {
      return std::get<2>(found->second);
    }
  }
  // The signature check runs outside the lock.
  const SignatureInfo signature = readSignature(path);
  const bool answer = signature.status == SignatureStatus::Signed && signedByMicrosoft(signature.signer);
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Tested before the insert, so the map can reach 4097 answers. It is then emptied as a whole,
  // which costs repeated signature checks but needs no record of use.
  if (cache.answers.size() > kWindowsFileCacheSize) cache.answers.clear();
  cache.answers[lower] = {time, size, answer};
  return answer;
}

void forgetWindowsOwnFiles() {
  WindowsFileCache& cache = windowsFileCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.answers.clear();
}

// Must run after the disabled flag is set and before the detail text is made, as it reads the one
// and adds a note to the other. An entry that is on gets fixedState and cannot be switched off;
// one already disabled goes without that flag here, so it can be switched on again.
void applyWindowsProtection(Entry& entry, MenuEntryState& state, bool windowsOwn, HKEY entryKey) {
  if (!entry.sid.empty()) return;  // entries of users' hives are theirs to change
  const bool disabled = (entry.flags & EntryFlag::disabled) != 0;
  if (windowsOwn) {
    entry.flags |= EntryFlag::undeletable | EntryFlag::windowsOwn;
    // The key's owner is asked for only when the file did not already settle the matter.
    if (!disabled) entry.flags |= EntryFlag::fixedState;
  } else if (keyOwnedByWindows(entryKey)) {
    entry.flags |= EntryFlag::undeletable;
    if (!disabled) entry.flags |= EntryFlag::fixedState;
    state.windowsProtectsKey = true;
  }
}

// Works out one handler in steps: class id from the default value or key name, server behind it,
// state, flags, detail. The state passed in says where the key was found. An entry is added unless
// the key cannot be opened or the limit for handlers without a class id is passed.
void readMenuHandler(ContextMenuScan& scan, const ClassesHive& hive, const BlockedLists& lists,
                     const std::wstring& menuClass, const std::wstring& keyName, const std::wstring& relativePath,
                     std::uint8_t state, int& noClsidCount, std::vector<Entry>& out) {
  RegKey key;
  if (!openMenuKeyOrReport(scan, hive, relativePath, key)) return;
  std::wstring defaultValue;
  readRegText(key.get(), L"", defaultValue);
  const HandlerValue handler = parseHandlerValue(defaultValue, keyName);
  // The counter rises only for handlers without a class id: the 200th is still listed and the
  // 201st is dropped.
  if (handler.clsid.empty() && ++noClsidCount > kMaxHandlersWithoutClsid) return;

  Entry entry = makeMenuEntry(hive, menuClass, true, keyName, relativePath);
  MenuEntryState record;
  record.state = state;
  // Where the key was found outranks the mark in its value, so a handler that was set aside keeps
  // that state.
  if (state == MenuEntryState::shown && handler.ccMark) record.state = MenuEntryState::ccMark;
  bool notApproved = false;
  bool windowsOwn = false;
  if (!handler.clsid.empty()) {
    const ServerInfo& info = resolveHandlerServer(scan.serverCache, hive, handler.clsid);
    entry.image = info.server.program;
    entry.payload = info.server.payload;
    entry.flags |= info.server.flags;
    record.only32Bit = info.in32BitView;
    record.noProgram = !info.found;
    record.blocked = isBlockedClsid(lists, handler.clsid, info.in32BitView);
    // The block list becomes the state only if nothing else switched the handler off. The blocked
    // mark stays set either way and adds the restart note to the detail.
    if (record.blocked && record.state == MenuEntryState::shown) record.state = MenuEntryState::blockList;
    // A key named by its class id says little to a user, so the registered name replaces it when
    // there is one.
    if (handler.clsidFromName && !trim(info.name).empty()) entry.name = stripAccelerators(info.name);
    const std::wstring& file = entry.payload.empty() ? entry.image : entry.payload;
    if (hive.isMachine()) {
      record.otherRegistrations = otherRegistrationsText(scan.userHives, handler.clsid, file);
      const std::uint32_t flags = info.server.flags;
      // The file's signature counts only if the file is really what gets loaded: the class was
      // found, no user registers it differently, the command holds no code, and a host program has
      // a known payload. Otherwise the host's signature would speak for something else. The file
      // check stands last because it may read the disk.
      windowsOwn = info.found && record.otherRegistrations.empty() && !(flags & cmdline::codeInCommand) &&
                   (!(flags & cmdline::hostAnalysed) || !entry.payload.empty()) && isWindowsOwnFile(file);
    }
    notApproved = info.found && !isApprovedClsid(scan.policy, handler.clsid, info.in32BitView);
    record.notApproved = notApproved;
    entry.command = handler.clsid;
  } else {
    record.noProgram = true;
    entry.command = trim(defaultValue);
  }
  // Explorer skips such a handler already, so there is nothing for a switch to change.
  if (handler.clsid.empty() || (record.state == MenuEntryState::shown && notApproved)) {
    entry.flags |= EntryFlag::fixedState;
  }
  // Any state but shown counts as disabled; applyWindowsProtection relies on this flag just below.
  if (record.state != MenuEntryState::shown) entry.flags |= EntryFlag::disabled;
  applyWindowsProtection(entry, record, windowsOwn, key.get());
  entry.detail = describeMenuEntryState(menuClass, record);
  out.push_back(std::move(entry));
}

// Reads the live handlers first, then those set aside, then the verbs. "seen" gives the first
// reading of a name precedence, so a leftover copy of a live handler is not listed twice.
void scanMenuClass(ContextMenuScan& scan, const ClassesHive& hive, const BlockedLists& lists,
                   const std::wstring& menuClass, std::vector<Entry>& out) {
  std::set<std::wstring> seen;  // lower-case handler names listed for this class
  int noClsidCount = 0;
  // The usable subkey names of a key; names read before a listing error still count.
  const auto namesUnder = [&](const std::wstring& path) {
    std::vector<std::wstring> names;
    RegKey key;
    if (!openMenuKeyOrReport(scan, hive, path, key)) return names;
    // A user's key is read within the limits of the scan step; the rest is counted as not checked.
    const std::size_t allowed =
        isPerUserRoot(hive.root) ? userSubkeyAllowance(key.get(), regPathText(hive.root, hive.classesPath + L"\\" + path))
                                 : SIZE_MAX;
    const LONG status = enumSubkeyNames(key.get(), names, std::min(allowed, kMaxMenuSubkeys));
    // Running into a user's smaller allowance is an expected cut and not a problem here: with an
    // allowance of 500, ERROR_MORE_DATA passes in silence. A machine key with more than 20000
    // subkeys is reported.
    if (status != ERROR_SUCCESS && !(status == ERROR_MORE_DATA && allowed < kMaxMenuSubkeys)) {
      reportMenuReadProblem(scan, hive, path, status);
    }
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::wstring& name) { return !isValidKeyName(name); }),
        names.end());
    return names;
  };
  const auto readHandler = [&](const std::wstring& name, const std::wstring& path, std::uint8_t state) {
    // Noted before the read, so a live handler that cannot be read still keeps its set-aside copy
    // off the list.
    seen.insert(toLower(name));
    readMenuHandler(scan, hive, lists, menuClass, name, path, state, noClsidCount, out);
  };

  const std::wstring handlersPath = menuClass + L"\\shellex\\ContextMenuHandlers";
  for (const std::wstring& name : namesUnder(handlersPath)) {
    const std::wstring path = handlersPath + L"\\" + name;
    if (!equalsNoCase(name, L"AutorunsDisabled")) {
      readHandler(name, path, MenuEntryState::shown);
      continue;
    }
    // Autoruns' container of switched-off handlers; it may be a handler itself.
    RegKey container;
    if (!openMenuKeyOrReport(scan, hive, path, container)) continue;
    std::wstring value;
    readRegText(container.get(), L"", value);
    if (!parseHandlerValue(value, name).clsid.empty()) readHandler(name, path, MenuEntryState::shown);
    for (const std::wstring& inner : namesUnder(path)) {
      if (equalsNoCase(inner, L"AutorunsDisabled") || seen.count(toLower(inner))) continue;
      RegKey live;
      const std::wstring livePath = hive.classesPath + L"\\" + handlersPath + L"\\" + inner;
      // The outer loop may not have reached a live handler of this name yet, so "seen" alone
      // cannot rule it out; the live key is tried directly. If it opens, the copy in the container
      // is skipped.
      if (openRegKey(live, hive.root, livePath, KEY_QUERY_VALUE, 0) == ERROR_SUCCESS) continue;
      readHandler(inner, path + L"\\" + inner, MenuEntryState::autorunsSetAside);
    }
  }

  const std::wstring setAsidePath = menuClass + L"\\shellex\\-ContextMenuHandlers";
  for (const std::wstring& name : namesUnder(setAsidePath)) {
    // The loop over the live handlers has finished by now, so "seen" is complete for them.
    if (!seen.count(toLower(name))) readHandler(name, setAsidePath + L"\\" + name, MenuEntryState::setAside);
  }

  const std::wstring shellPath = menuClass + L"\\shell";
  for (const std::wstring& name : namesUnder(shellPath)) {
    readMenuVerb(scan, hive, menuClass, name, shellPath + L"\\" + name, out);
  }
}

void scanClassesHive(ContextMenuScan& scan, const ClassesHive& hive, std::vector<Entry>& out) {
  const BlockedLists lists = readBlockedLists(hive);
  if (lists.readFailed) scan.addProblem(L"Cannot read a Shell Extensions\\Blocked list for " + hive.user + L".");
  // Replaced for each hive, because readMenuHandler takes the policy from the scan and a user's
  // hive can add its own setting and approvals.
  scan.policy = readApprovalPolicy(hive);
  for (const std::wstring& menuClass : menuClasses()) scanMenuClass(scan, hive, lists, menuClass, out);
}

ScanResult scanContextMenu() {
  const auto places = menuRegistryPlaces();
  ContextMenuScan scan;
  const ClassesHive machine;
  const bool machineWanted = scanWantsMachine();
  if (machineWanted) {
    RegKey classes;
    // Without the machine's Classes key nothing else is read: the result holds no entries, is
    // marked incomplete and carries the error.
    if (openRegKey(classes, machine.root, machine.classesPath, KEY_QUERY_VALUE, 0) != ERROR_SUCCESS) {
      scan.addProblem(L"Cannot read " + regPathText(machine.root, machine.classesPath) + L".");
      return ScanResult{{}, false, scan.error, {}};
    }
  }

  const std::vector<userenv::UserHive> users = places->users();
  // The list of signed-in users is checked where the machine is read; a user's step reads one user.
  std::vector<std::wstring> names;
  // Stays at success with no names when the machine is not wanted, so the check below passes
  // without looking at HKEY_USERS.
  LONG status = ERROR_SUCCESS;
  if (machineWanted) {
    RegKey usersKey;
    status = openRegKey(usersKey, places->usersRoot, places->usersFolder(), KEY_ENUMERATE_SUB_KEYS, 0);
    if (status == ERROR_SUCCESS) status = enumSubkeyNames(usersKey.get(), names, kMaxMenuSubkeys);
  }
  bool usersKnown = status == ERROR_SUCCESS;
  // Each user SID found in the registry must also be in the list of users. One that is missing
  // means a hive would go unread, so the list counts as not fully known.
  for (const std::wstring& name : names) {
    if (!usersKnown || !isUserSid(name)) continue;
    usersKnown = std::any_of(users.begin(), users.end(),
                             [&](const userenv::UserHive& user) { return equalsNoCase(user.sid, name); });
  }
  if (!usersKnown) {
    scan.addProblem(L"Cannot read the list of signed-in users (" +
                    regPathText(places->usersRoot, places->usersFolder()) + L").");
  }

  // Collected before the machine is scanned, because machine handlers are compared with how these
  // users register the same class.
  for (const userenv::UserHive& user : users) {
    if (user.hasClasses) scan.userHives.emplace_back(user);
  }

  ScanResult result;
  if (machineWanted) scanClassesHive(scan, machine, scan.entries);
  for (const ClassesHive& hive : scan.userHives) {
    // In this mode just the SID is handed back, and the hive is read in a step of its own.
    if (scanLeavesUsersToSteps()) {
      result.userSteps.push_back(hive.sid);
      continue;
    }
    if (!scanWantsUser(hive.sid) || scanStopped()) continue;
    // Kept apart from the other entries until the hive is known to be still there; if the user
    // signed out midway, these partial rows are dropped as a whole.
    std::vector<Entry> userEntries;
    scanClassesHive(scan, hive, userEntries);
    RegKey stillThere;
    if (openRegKey(stillThere, hive.root, hive.classesPath, KEY_QUERY_VALUE, 0) != ERROR_SUCCESS) {
      scan.addProblem(hive.user + L" signed out during the scan.");
      continue;
    }
    scan.entries.insert(scan.entries.end(), std::make_move_iterator(userEntries.begin()),
                        std::make_move_iterator(userEntries.end()));
  }
  // Link rows gather during all hives, so they can be added only once the last one is done.
  scan.entries.insert(scan.entries.end(), std::make_move_iterator(scan.linkRows.begin()),
                      std::make_move_iterator(scan.linkRows.end()));
  result.entries = std::move(scan.entries);
  // The stop is asked for once more, since it may come after the last key was opened.
  result.complete = scan.complete && !scanStopped();
  result.error = std::move(scan.error);
  return result;
}

}  // namespace corvantis::autostart
