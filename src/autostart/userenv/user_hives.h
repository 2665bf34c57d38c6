// Who is signed in: the user hives loaded under HKEY_USERS, so that the autostart kinds can scan
// and watch every signed-in user besides the machine.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace corvantis::userenv {

struct UserHive {
  std::wstring sid;      // as the subkey of HKEY_USERS is named
  std::wstring account;  // accountName(sid); never empty
  std::wstring profile;  // profileFolder(sid); may be empty
  bool hasClasses = false;  // <sid>_Classes is loaded (or opening it failed for another reason)
};

// The users whose hives are loaded, in the order HKEY_USERS lists them (service accounts,
// .DEFAULT and the _Classes keys are left out).
std::vector<UserHive> userHives();
// 0 when every user hive now loaded is in `known` (SIDs compared ignoring case); ERROR_MORE_DATA
// when a new one appeared; the listing's error when HKEY_USERS cannot be listed. Users who signed
// out do not count.
LONG signedInUsersChanged(const std::vector<UserHive>& known);

}  // namespace corvantis::userenv
