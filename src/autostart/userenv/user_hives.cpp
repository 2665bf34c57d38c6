/*
 * Finds the signed-in users by filtering the subkeys of HKEY_USERS through isUserSid. userHives
 * takes a snapshot with profile, account and classes state; signedInUsersChanged lists the keys
 * again and compares them with such a snapshot.
 */
#include "autostart/userenv/user_hives.h"

#include "autostart/analysis_platform.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/text.h"

namespace corvantis::userenv {

namespace {

using autostart::analysisPlatform;

bool classesHiveLoaded(const std::wstring& sid) {
  const LONG status = analysisPlatform().openKeyStatus(HKEY_USERS, sid + L"_Classes");
  // Only a hive that is plainly absent counts as not loaded; access denied means it is there.
  return status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::vector<UserHive> userHives() {
  std::vector<std::wstring> names;
  analysisPlatform().subkeyNames(HKEY_USERS, std::wstring(), names);  // a short list is still used
  std::vector<UserHive> hives;
  for (const std::wstring& name : names) {
    if (!isUserSid(name)) continue;
    UserHive hive;
    hive.sid = name;
    hive.profile = profileFolder(name);
    hive.account = accountName(name);
    hive.hasClasses = classesHiveLoaded(name);
    hives.push_back(std::move(hive));
  }
  return hives;
}

LONG signedInUsersChanged(const std::vector<UserHive>& known) {
  std::vector<std::wstring> names;
  const LONG status = analysisPlatform().subkeyNames(HKEY_USERS, std::wstring(), names);
  // Unlike userHives, this does not work with a partial list: a name left out could be the new
  // user, and the result would wrongly read as unchanged.
  if (status != ERROR_SUCCESS) return status;
  for (const std::wstring& name : names) {
    if (!isUserSid(name)) continue;
    bool listed = false;
    for (const UserHive& hive : known) {
      // One match is enough; a name from HKEY_USERS without a match ends the search below at once.
      if (equalsNoCase(hive.sid, name)) {
        listed = true;
        break;
      }
    }
    if (!listed) return ERROR_MORE_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace corvantis::userenv
