// Where the context-menu kind finds the machine's registry and the signed-in users' hives. The
// program always reads HKEY_LOCAL_MACHINE\SOFTWARE and HKEY_USERS; tests put the whole layout
// below a scratch key of their own for the life of a ScopedMenuRegistryPlaces, so the scan, the
// actions and the watch list work on real keys without touching the machine's menus.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autostart/userenv/user_hives.h"

namespace corvantis::autostart {

struct MenuRegistryPlaces {
  HKEY machineRoot = HKEY_LOCAL_MACHINE;
  // Holds "Classes" and "Microsoft\Windows\CurrentVersion\..." of the machine.
  std::wstring machineSoftware = L"SOFTWARE";
  HKEY usersRoot = HKEY_USERS;
  // Put in front of every SID below usersRoot: empty, or a path ending in "\".
  std::wstring usersPrefix;
  // The signed-in users; userenv::userHives when empty.
  std::function<std::vector<userenv::UserHive>()> signedInUsers;

  std::wstring machineClasses() const { return machineSoftware + L"\\Classes"; }
  // Paths below usersRoot: the folder that lists the users, a user's own hive, a user's Classes.
  std::wstring usersFolder() const;
  std::wstring userKey(const std::wstring& sid) const { return usersPrefix + sid; }
  std::wstring userClasses(const std::wstring& sid) const { return usersPrefix + sid + L"_Classes"; }
  std::vector<userenv::UserHive> users() const;
};

// The layout in force (the real one unless a test replaced it).
std::shared_ptr<const MenuRegistryPlaces> menuRegistryPlaces();

// Tests: installs a layout for its lifetime, then puts the previous one back.
class ScopedMenuRegistryPlaces {
 public:
  explicit ScopedMenuRegistryPlaces(MenuRegistryPlaces places);
  ~ScopedMenuRegistryPlaces();
  ScopedMenuRegistryPlaces(const ScopedMenuRegistryPlaces&) = delete;
  ScopedMenuRegistryPlaces& operator=(const ScopedMenuRegistryPlaces&) = delete;

 private:
  std::shared_ptr<const MenuRegistryPlaces> previous_;
};

}  // namespace corvantis::autostart
