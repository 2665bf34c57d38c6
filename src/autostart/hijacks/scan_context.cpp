/*
 * Collects what one hijack scan finds and sorts the registry failures it meets on the way. A
 * missing key counts as an empty place, a refused registry link in a user's hive becomes an entry,
 * and another error becomes a line of text plus the identity-key prefixes left unread. Those
 * prefixes come from currentLocations, so a scanner puts a LocationScope in force before it reads.
 * Code that reports through reportReadError reaches the context by a thread-local pointer, which
 * CurrentScan sets and clears.
 */
#include "autostart/hijacks/scan_context.h"

#include <algorithm>
#include <utility>

#include "autostart/hijacks/hijack_registry.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// The context of the hijack scan running on this thread; null at all other times.
thread_local Ctx* currentScanCtx = nullptr;

// The length is tested before a line is added, so the text can pass the bound by one line: at 1990
// characters a line of 80 still goes in and gives 2071 with the blank.
constexpr std::size_t kErrorBound = 2000;

}  // namespace

EntryScope machineScope(bool view32) { return {std::wstring(), view32 ? L"Machine (32-bit)" : L"Machine"}; }

EntryScope userScope(const userenv::UserHive& user) {
  return {user.sid, user.account.empty() ? user.sid : user.account};
}

std::wstring windowsFolder() {
  wchar_t buffer[260] = {};
  const UINT length = GetWindowsDirectoryW(buffer, 260);
  // When the buffer is too short the call returns the size it needs instead of a length, so a
  // value above 259 means that the buffer holds no usable path.
  if (length == 0 || length > 259) return L"C:\\Windows";
  return std::wstring(buffer, length);
}

Ctx::Ctx() {
  windowsDir = windowsFolder();
  system32Dir = windowsDir + L"\\System32";
  sysWow64Dir = windowsDir + L"\\SysWOW64";
  users = userenv::userHives();
}

void Ctx::add(Entry&& entry) {
  // A step of the scan keeps only the entries of the owner it reads.
  if (entry.sid.empty() ? !scanWantsMachine() : !scanWantsUser(entry.sid)) return;
  entries.push_back(std::move(entry));
}

// True means that the failure is dealt with, also for a link listed before, and the caller stops
// there without a problem. A refused link outside the per-user roots gives false and takes the
// caller's ordinary error path.
bool Ctx::linkMet(HKEY root, const std::wstring& subkey, LONG status) {
  if (status != kRegistryLinkRefused || !isPerUserRoot(root)) return false;
  const std::wstring location = regPathText(root, subkey);
  // Registry names ignore case, so the set holds lower-cased paths and a link met twice gives one
  // entry.
  if (!linksReported.insert(toLower(location)).second) return true;
  // The hive's SID names the owner; a Classes hive is the same user's.
  std::wstring sid = subkey.substr(0, subkey.find(L'\\'));
  const std::wstring classes = L"_Classes";
  // From S-1-5-21-7_Classes the last eight characters are cut and S-1-5-21-7 remains.
  if (sid.size() > classes.size() && equalsNoCase(sid.substr(sid.size() - classes.size()), classes)) {
    sid.resize(sid.size() - classes.size());
  }
  std::wstring user = sid;
  for (const userenv::UserHive& hive : users) {
    if (equalsNoCase(hive.sid, sid)) user = userScope(hive).user;
  }
  add(registryLinkEntry(Kind::Hijacks, sid, user, location));
  return true;
}

// The prefixes are recorded even when the text is a repeat or the bound is reached, so unread
// stays exact while error may leave lines out.
void Ctx::addProblem(const std::wstring& location, const std::wstring& text) {
  complete = false;
  const std::wstring line = location + L": " + text;
  if (error.size() < kErrorBound && error.find(line) == std::wstring::npos) {
    if (!error.empty()) error += L' ';
    error += line;
  }
  const std::vector<std::wstring> whole{L"4|"};
  // With no location in force the fixed prefix is recorded instead, so a problem never passes
  // without an unread mark.
  const std::vector<std::wstring>& prefixes = currentLocations.empty() ? whole : currentLocations;
  for (const std::wstring& prefix : prefixes) {
    if (std::find(unread.begin(), unread.end(), prefix) == unread.end()) unread.push_back(prefix);
  }
}

bool Ctx::openKeyOrReport(RegKey& key, HKEY root, const std::wstring& subkey, REGSAM view) {
  // A stop ends the scan at its next key: every place after it reads as empty.
  if (scanStopped()) {
    complete = false;
    return false;
  }
  const LONG status = openKey(key, root, subkey, KEY_READ, view, 0);
  if (status == ERROR_SUCCESS) return true;
  // Links are sorted out before the error test, because a link is shown as an entry and must not
  // count as a problem too.
  if (linkMet(root, subkey, status)) return false;
  if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    addProblem(regPathText(root, subkey), windowsRefusedText(static_cast<std::uint32_t>(status)));
  }
  return false;
}

std::vector<std::wstring> Ctx::subkeyNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath) {
  bool completeListing = true;
  // SIZE_MAX stands for no limit; the plain listing further down is then used.
  const std::size_t allowed = isPerUserRoot(root) ? userSubkeyAllowance(key, regPathText(root, keyPath)) : SIZE_MAX;
  if (allowed != SIZE_MAX) {
    // A user's key within the limits of the scan step; the rest was counted as not checked.
    std::vector<std::wstring> names;
    const LONG status = enumSubkeyNames(key, names, allowed);
    // Under a limit ERROR_MORE_DATA is no read problem, so the names that fit are returned as they
    // are.
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
      addProblem(regPathText(root, keyPath), L"could not be read to the end.");
    }
    return names;
  }
  std::vector<std::wstring> names = listSubkeyNames(key, completeListing);
  if (!completeListing) addProblem(regPathText(root, keyPath), L"could not be read to the end.");
  return names;
}

std::vector<std::wstring> Ctx::valueNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath) {
  bool completeListing = true;
  const std::size_t allowed = isPerUserRoot(root) ? userValueAllowance(key, regPathText(root, keyPath)) : SIZE_MAX;
  std::vector<std::wstring> names =
      allowed == SIZE_MAX ? listValueNames(key, completeListing) : listValueNames(key, completeListing, allowed);
  if (!completeListing) addProblem(regPathText(root, keyPath), L"could not be read to the end.");
  return names;
}

// The old list moves to saved_ as the new one goes in, so scopes nest: one for a single item
// inside one for a whole location gives the location's prefixes back when the item ends.
Ctx::LocationScope::LocationScope(Ctx& ctx, std::vector<std::wstring> prefixes)
    : ctx_(ctx), saved_(std::exchange(ctx.currentLocations, std::move(prefixes))) {}

Ctx::LocationScope::~LocationScope() { ctx_.currentLocations = std::move(saved_); }

// Only the address is kept, so the context must outlive this object and the scanners must run on
// the same thread.
CurrentScan::CurrentScan(Ctx& ctx) { currentScanCtx = &ctx; }

// The pointer goes to null, not back to an earlier scan, so two scans cannot be nested on one
// thread.
CurrentScan::~CurrentScan() { resetScanThreadState(); }

void reportReadError(const std::wstring& location, std::uint32_t code) {
  if (currentScanCtx == nullptr) return;
  if (code == 0 || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
  currentScanCtx->addProblem(location, windowsRefusedText(code));
}

void resetScanThreadState() { currentScanCtx = nullptr; }

}  // namespace corvantis::autostart
