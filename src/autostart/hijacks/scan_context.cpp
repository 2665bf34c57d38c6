#include "autostart/hijacks/scan_context.h"

#include <algorithm>
#include <utility>

#include "autostart/hijacks/hijack_registry.h"
#include "autostart/registry.h"

namespace corvantis::autostart {

namespace {

// The context of the hijack scan running on this thread; null at all other times.
thread_local Ctx* currentScanCtx = nullptr;

constexpr std::size_t kErrorBound = 2000;

}  // namespace

EntryScope machineScope(bool view32) { return {std::wstring(), view32 ? L"Machine (32-bit)" : L"Machine"}; }

EntryScope userScope(const userenv::UserHive& user) {
  return {user.sid, user.account.empty() ? user.sid : user.account};
}

std::wstring windowsFolder() {
  wchar_t buffer[260] = {};
  const UINT length = GetWindowsDirectoryW(buffer, 260);
  if (length == 0 || length > 259) return L"C:\\Windows";
  return std::wstring(buffer, length);
}

Ctx::Ctx() {
  windowsDir = windowsFolder();
  system32Dir = windowsDir + L"\\System32";
  sysWow64Dir = windowsDir + L"\\SysWOW64";
  users = userenv::userHives();
}

void Ctx::add(Entry&& entry) { entries.push_back(std::move(entry)); }

void Ctx::addProblem(const std::wstring& location, const std::wstring& text) {
  complete = false;
  const std::wstring line = location + L": " + text;
  if (error.size() < kErrorBound && error.find(line) == std::wstring::npos) {
    if (!error.empty()) error += L' ';
    error += line;
  }
  const std::vector<std::wstring> whole{L"4|"};
  const std::vector<std::wstring>& prefixes = currentLocations.empty() ? whole : currentLocations;
  for (const std::wstring& prefix : prefixes) {
    if (std::find(unread.begin(), unread.end(), prefix) == unread.end()) unread.push_back(prefix);
  }
}

bool Ctx::openKeyOrReport(RegKey& key, HKEY root, const std::wstring& subkey, REGSAM view) {
  const LONG status = openKey(key, root, subkey, KEY_READ, view, 0);
  if (status == ERROR_SUCCESS) return true;
  if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    addProblem(regPathText(root, subkey), windowsRefusedText(static_cast<std::uint32_t>(status)));
  }
  return false;
}

std::vector<std::wstring> Ctx::subkeyNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath) {
  bool completeListing = true;
  std::vector<std::wstring> names = listSubkeyNames(key, completeListing);
  if (!completeListing) addProblem(regPathText(root, keyPath), L"could not be read to the end.");
  return names;
}

std::vector<std::wstring> Ctx::valueNamesOrReport(HKEY key, HKEY root, const std::wstring& keyPath) {
  bool completeListing = true;
  std::vector<std::wstring> names = listValueNames(key, completeListing);
  if (!completeListing) addProblem(regPathText(root, keyPath), L"could not be read to the end.");
  return names;
}

Ctx::LocationScope::LocationScope(Ctx& ctx, std::vector<std::wstring> prefixes)
    : ctx_(ctx), saved_(std::exchange(ctx.currentLocations, std::move(prefixes))) {}

Ctx::LocationScope::~LocationScope() { ctx_.currentLocations = std::move(saved_); }

CurrentScan::CurrentScan(Ctx& ctx) { currentScanCtx = &ctx; }

CurrentScan::~CurrentScan() { resetScanThreadState(); }

void reportReadError(const std::wstring& location, std::uint32_t code) {
  if (currentScanCtx == nullptr) return;
  if (code == 0 || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
  currentScanCtx->addProblem(location, windowsRefusedText(code));
}

void resetScanThreadState() { currentScanCtx = nullptr; }

}  // namespace corvantis::autostart
