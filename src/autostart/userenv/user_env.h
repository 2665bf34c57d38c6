// The environment, shell folders, profile folder and account name of any user, read from the
// registry as that user's programs would see them: the program's own environment belongs to its
// own account, not to the user an autostart entry belongs to.
//
// SID texts travel as wide strings; an empty SID means the program itself (machine-wide entries).
// Nothing here reports an error: unreadable values count as absent and unknown references stay as
// written.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace corvantis::userenv {

// Variable name in lower case -> value. Built once per user and never changed afterwards.
using Environment = std::map<std::wstring, std::wstring>;

// %NAME% references expanded for the user; with an empty SID, for the program itself.
std::wstring expandFor(const std::wstring& text, const std::wstring& userSid);
// Expanded with the program's own environment (ExpandEnvironmentStringsW); unchanged on failure.
std::wstring expandOwn(const std::wstring& text);
// One pass left to right; unknown names and a lone "%" stay as written, values are not rescanned.
std::wstring expandWith(const std::wstring& text, const Environment& environment);

// The user's environment, rebuilt when older than 5 seconds.
std::shared_ptr<const Environment> cachedEnvironment(const std::wstring& userSid);
// Builds it now: machine variables, profile, account name, AppData folders, then the user's
// Environment and Volatile Environment keys.
std::shared_ptr<const Environment> environmentOf(const std::wstring& userSid);
// The machine part: Session Manager\Environment, then 19 variables of the program's own environment.
Environment systemEnvironment();
// Adds the REG_SZ, then the REG_EXPAND_SZ values of HKEY_USERS\<subkey>; "path" is appended to.
void userEnvironmentValues(const std::wstring& usersSubkey, Environment& environment);

// The profile folder registered for the SID (expanded, trimmed); empty when none is registered.
std::wstring profileFolder(const std::wstring& userSid);
// The account name alone, without the domain; else the profile folder's name; else the SID text.
// Never empty for a non-empty SID. Resolved names are kept for the process, fallbacks for 5 minutes.
std::wstring accountName(const std::wstring& userSid);
// A folder of the user's User Shell Folders (expanded for the user), else of Shell Folders.
std::wstring shellFolder(const std::wstring& userSid, const std::wstring& valueName);

}  // namespace corvantis::userenv
