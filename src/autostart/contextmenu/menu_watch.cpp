// The keys whose changes call for a new context-menu scan.
#include "autostart/contextmenu/menu_watch.h"

#include "autostart/contextmenu/key_tree.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/contextmenu/menu_scan.h"

namespace corvantis::autostart {

void addKeyWatch(WatchList& list, HKEY root, const std::wstring& path, std::uint32_t view, bool subtree) {
  if (list.keys.size() >= kMaxContextMenuWatches) return;
  RegKey key;
  // The key is opened only to learn that it exists and grants notify access; the list stores root,
  // path and view, not this handle.
  if (openRegKey(key, root, path, KEY_NOTIFY | view, 0) != ERROR_SUCCESS) return;
  list.keys.push_back(KeyWatch{root, path, view, subtree, Kind::ContextMenu});
}

void addClassesHiveWatches(WatchList& list, const ClassesHive& hive) {
  for (const std::wstring& menuClass : menuClasses()) {
    const std::wstring classPath = hive.classesPath + L"\\" + menuClass;
    addKeyWatch(list, hive.root, classPath + L"\\shellex\\ContextMenuHandlers", 0, true);
    addKeyWatch(list, hive.root, classPath + L"\\shell", 0, true);
  }
}

WatchList contextMenuWatchList() {
  const auto places = menuRegistryPlaces();
  WatchList list;
  // The order matters because of the cap: with every key present the machine takes 9 * 2 + 2 = 20
  // watches and the first user 19, which leaves one for the next user.
  addClassesHiveWatches(list, ClassesHive());
  const std::wstring machineList = blockedListPath(places->machineSoftware);
  // The block list is watched in both registry views. Its entries are values of the key itself, so
  // the subtree is not needed.
  addKeyWatch(list, places->machineRoot, machineList, KEY_WOW64_64KEY, false);
  addKeyWatch(list, places->machineRoot, machineList, KEY_WOW64_32KEY, false);
  for (const userenv::UserHive& user : places->users()) {
    if (!user.hasClasses) continue;
    const ClassesHive hive(user);
    addClassesHiveWatches(list, hive);
    addKeyWatch(list, hive.root, blockedListPath(hive.userKey + L"\\Software"), 0, false);
  }
  return list;
}

}  // namespace corvantis::autostart
