/*
 * Rebuilds the environment of a given user from the registry and uses it to expand %NAME% texts,
 * find shell folders and name accounts. cachedEnvironment calls environmentOf when its entry is
 * missing or too old; environmentOf starts from the system's variables and lays the user's own
 * over them. Environments and account names are kept in two process-wide caches, keyed by
 * lower-cased SID. Registry and account access goes through analysisPlatform().
 */
#include "autostart/userenv/user_env.h"

#include <mutex>

#include "autostart/analysis_platform.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::userenv {

namespace {

using autostart::analysisPlatform;
using autostart::CacheStamp;

// Environments are built again after 5 seconds, so changes in the registry show up soon. Fallback
// account names are kept for 5 minutes.
constexpr std::uint64_t kEnvironmentAgeMs = 5000;
constexpr std::uint64_t kFallbackNameAgeMs = 300000;
// The largest 64-bit value, used as the age limit for names the system has confirmed.
constexpr std::uint64_t kForever = ~std::uint64_t{0};
const wchar_t kUserShellFolders[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wchar_t kShellFolders[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Taken from the program's own environment over the registry's values: Windows sets them per
// machine at start-up and the registry does not hold them all.
const wchar_t* const kOwnVariables[] = {
    L"SystemRoot",  L"windir",       L"SystemDrive", L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432",
    L"CommonProgramFiles", L"CommonProgramFiles(x86)", L"CommonProgramW6432", L"ProgramData", L"ALLUSERSPROFILE",
    L"PUBLIC", L"ComSpec", L"PATHEXT", L"OS", L"PROCESSOR_ARCHITECTURE", L"NUMBER_OF_PROCESSORS", L"COMPUTERNAME",
    L"DriverData"};

struct EnvironmentEntry {
  std::shared_ptr<const Environment> environment;
  CacheStamp stamp;
};

struct AccountEntry {
  std::wstring name;
  bool resolved = false;  // the system named the account; fallback names are looked up again
  CacheStamp stamp;
};

// Two caches, each with its own mutex, held only to look up and to store and never together.
struct Caches {
  std::mutex environmentMutex;
  std::map<std::wstring, EnvironmentEntry> environments;  // guarded by environmentMutex
  std::mutex accountMutex;
  std::map<std::wstring, AccountEntry> accounts;  // guarded by accountMutex
};

// The static is initialised once even when several threads arrive together, so both mutexes exist
// before anyone locks them.
Caches& caches() {
  static Caches instance;
  return instance;
}

// Rejects names with an embedded NUL, which no %NAME% reference could normally spell.
bool usableName(const std::wstring& name) { return !name.empty() && name.find(L'\0') == std::wstring::npos; }

// Reads a text value of HKEY_USERS\<subkey> (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ joined by "|").
bool readUserString(const std::wstring& subkey, const std::wstring& name, std::wstring& out) {
  return analysisPlatform().readString(HKEY_USERS, subkey, 0, name, out);
}

}  // namespace

std::wstring expandOwn(const std::wstring& text) {
  if (text.find(L'%') == std::wstring::npos) return text;
  return analysisPlatform().expandOwn(text);
}

// Replaces each %NAME% in a single pass; inserted values are not expanded again, so a variable
// that refers to itself cannot loop. Keys in the environment must be lower case, since the name is
// lowered before the lookup.
std::wstring expandWith(const std::wstring& text, const Environment& environment) {
  std::wstring result;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find(L'%', position);
    // A percent sign at the very end has no partner, so "50%" leaves the loop and is copied whole
    // below.
    if (open == std::wstring::npos || open + 1 >= text.size()) break;
    const std::size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    result.append(text, position, open - position);
    const std::wstring name = toLower(text.substr(open + 1, close - open - 1));
    // "%%" gives an empty name, which counts as not found, so both signs are kept. An unknown
    // variable likewise stays as written, percent signs included.
    const auto found = name.empty() ? environment.end() : environment.find(name);
    if (found != environment.end()) {
      result += found->second;
    } else {
      result.append(text, open, close - open + 1);
    }
    position = close + 1;
  }
  if (position < text.size()) result.append(text, position, std::wstring::npos);
  return result;
}

std::wstring expandFor(const std::wstring& text, const std::wstring& userSid) {
  if (text.empty() || text.find(L'%') == std::wstring::npos) return text;
  if (userSid.empty()) return expandOwn(text);
  // The temporary shared pointer lasts until the call returns, so the environment stays alive even
  // if its cache entry is replaced meanwhile.
  return expandWith(text, *cachedEnvironment(userSid));
}

// Returns a shared, read-only environment. Callers keep the one they hold when a newer one
// replaces it in the cache.
std::shared_ptr<const Environment> cachedEnvironment(const std::wstring& userSid) {
  const std::wstring key = toLower(userSid);
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> lock(c.environmentMutex);
    const auto found = c.environments.find(key);
    if (found != c.environments.end() && found->second.stamp.freshFor(kEnvironmentAgeMs)) {
      return found->second.environment;
    }
  }
  // Built without the lock, because environmentOf reads the registry and takes accountMutex
  // through accountName. Two threads may build the same environment at once; the later store then
  // replaces the earlier one.
  std::shared_ptr<const Environment> built = environmentOf(userSid);
  // Taken after the build, so the time spent building does not shorten the entry's life.
  const CacheStamp stamp = CacheStamp::now();
  std::lock_guard<std::mutex> lock(c.environmentMutex);
  c.environments[key] = EnvironmentEntry{built, stamp};
  return built;
}

Environment systemEnvironment() {
  Environment environment;
  std::vector<NamedRegValue> values;
  // The result is not checked: if the read fails, the program's own variables below still fill the
  // environment. The flag selects the 64-bit registry view for a 32-bit process too.
  analysisPlatform().readValues(HKEY_LOCAL_MACHINE, autostart::kSessionEnvironmentKey, KEY_WOW64_64KEY, values);
  for (const NamedRegValue& value : values) {
    if (!usableName(value.name)) continue;
    if (value.value.type != REG_SZ && value.value.type != REG_EXPAND_SZ) continue;
    std::wstring text;
    value.value.asText(text);
    if (value.value.type == REG_EXPAND_SZ) text = expandOwn(text);
    environment[toLower(value.name)] = text;
  }
  for (const wchar_t* name : kOwnVariables) {
    const std::wstring text = analysisPlatform().ownVariable(name);
    // An empty own variable does not wipe out a value found in the registry.
    if (!text.empty()) environment[toLower(name)] = text;
  }
  return environment;
}

// Lays the values of one key over the environment. A later call wins over an earlier one, except
// for path, which grows.
void userEnvironmentValues(const std::wstring& usersSubkey, Environment& environment) {
  std::vector<NamedRegValue> values;
  // A read that failed part way is still used for the values it did return.
  if (analysisPlatform().readValues(HKEY_USERS, usersSubkey, 0, values) != ERROR_SUCCESS && values.empty()) return;
  // REG_SZ values first, so REG_EXPAND_SZ values of the same key may refer to them.
  for (const DWORD pass : {static_cast<DWORD>(REG_SZ), static_cast<DWORD>(REG_EXPAND_SZ)}) {
    for (const NamedRegValue& value : values) {
      if (value.value.type != pass || !usableName(value.name)) continue;
      std::wstring text;
      value.value.asText(text);
      if (pass == REG_EXPAND_SZ) text = expandWith(text, environment);
      const std::wstring name = toLower(value.name);
      auto found = environment.find(name);
      if (name == L"path" && found != environment.end() && !found->second.empty()) {
        // The user's path follows the system's instead of replacing it: "C:\Windows" and
        // "D:\Tools" give "C:\Windows;D:\Tools".
        found->second += L";" + text;
      } else {
        environment[name] = text;
      }
    }
  }
}

// The order matters, because each step may refer to variables set before it. This must not call
// cachedEnvironment, expandFor or shellFolder, which lead back here for the same user; it expands
// with the environment built so far instead.
std::shared_ptr<const Environment> environmentOf(const std::wstring& userSid) {
  Environment environment = systemEnvironment();
  const std::wstring profile = profileFolder(userSid);
  if (!profile.empty()) {
    environment[L"userprofile"] = profile;
    // "C:\Users\Bob" is split into "C:" and "\Users\Bob". A profile on a network path has no drive
    // letter, so these two are not set from it.
    if (profile.size() >= 3 && profile[1] == L':') {
      environment[L"homedrive"] = profile.substr(0, 2);
      environment[L"homepath"] = profile.substr(2);
    }
  } else {
    // A value from the system's variables would not be this user's folder, so none is given.
    environment.erase(L"userprofile");
  }
  environment[L"username"] = accountName(userSid);

  const std::pair<const wchar_t*, const wchar_t*> folders[] = {{L"appdata", L"AppData"},
                                                               {L"localappdata", L"Local AppData"}};
  // Both tables are read with the same index, so their rows must stay in the same order.
  const std::pair<const wchar_t*, const wchar_t*> fallbacks[] = {{L"appdata", L"\\AppData\\Roaming"},
                                                                 {L"localappdata", L"\\AppData\\Local"}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::wstring text;
    readUserString(userSid + kUserShellFolders, folders[i].second, text);
    text = trim(text);
    if (!text.empty()) {
      // The registry text usually starts with %USERPROFILE%, which is why that variable is set
      // first.
      environment[folders[i].first] = trim(expandWith(text, environment));
    } else if (!profile.empty()) {
      environment[fallbacks[i].first] = profile + fallbacks[i].second;
    }
  }
  userEnvironmentValues(userSid + L"\\Environment", environment);
  // Read last, so values of the current session win over the stored ones and over the folders
  // worked out above.
  userEnvironmentValues(userSid + L"\\Volatile Environment", environment);
  return std::make_shared<const Environment>(std::move(environment));
}

std::wstring profileFolder(const std::wstring& userSid) {
  std::wstring text;
  if (!analysisPlatform().readString(HKEY_LOCAL_MACHINE, std::wstring(autostart::kProfileListKey) + L"\\" + userSid,
                                     KEY_WOW64_64KEY,
                                     L"ProfileImagePath", text)) {
    return std::wstring();
  }
  // The stored path can hold a variable such as %SystemDrive%. It is expanded with the program's
  // own environment, since the user's one is built from this result.
  return trim(expandOwn(text));
}

// Tries the system's account name, then the last part of the profile folder, then the SID itself,
// so a SID that is not empty always gives a name.
std::wstring accountName(const std::wstring& userSid) {
  if (userSid.empty()) return std::wstring();
  const std::wstring key = toLower(userSid);
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> lock(c.accountMutex);
    const auto found = c.accounts.find(key);
    if (found != c.accounts.end() &&
        found->second.stamp.freshFor(found->second.resolved ? kForever : kFallbackNameAgeMs)) {
      return found->second.name;
    }
  }
  std::wstring name = analysisPlatform().lookupAccountName(userSid);
  const bool resolved = !name.empty();
  if (name.empty()) name = fileNameOf(profileFolder(userSid));
  if (name.empty()) name = userSid;
  const CacheStamp stamp = CacheStamp::now();
  std::lock_guard<std::mutex> lock(c.accountMutex);
  c.accounts[key] = AccountEntry{name, resolved, stamp};
  return name;
}

// Prefers User Shell Folders, whose values may hold variables, and turns to Shell Folders when
// that value is missing, empty or cannot be fully expanded.
std::wstring shellFolder(const std::wstring& userSid, const std::wstring& valueName) {
  if (userSid.empty() || valueName.empty()) return std::wstring();
  std::wstring text;
  if (readUserString(userSid + kUserShellFolders, valueName, text)) {
    if (text.find(L'%') != std::wstring::npos) text = expandWith(text, *cachedEnvironment(userSid));
    text = trim(text);
    const std::size_t percent = text.find(L'%');
    // It takes two percent signs to form a reference, so a folder such as "C:\100% done" is
    // accepted, while "C:\%UNKNOWN%\Data" is not.
    const bool unexpanded = percent != std::wstring::npos && text.find(L'%', percent + 1) != std::wstring::npos;
    if (!text.empty() && !unexpanded) return text;
  }
  std::wstring fixed;
  if (readUserString(userSid + kShellFolders, valueName, fixed)) {
    fixed = trim(fixed);
    if (!fixed.empty()) return fixed;
  }
  // The last resort is the first value with its unknown variable still in it, or an empty text if
  // there was none.
  return text;
}

}  // namespace corvantis::userenv
