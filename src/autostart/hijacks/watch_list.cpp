// The registry keys whose changes call for a new hijack scan, from the catalogue's watch keys.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijacks.h"
#include "autostart/userenv/user_hives.h"
#include "core/text.h"

namespace corvantis::autostart {

// Builds one list of registry keys to watch from the catalogue, for the machine and for each user
// hive. hijacksWatchList expands the key templates and passes them here, where a key already
// listed under the same root, case ignored, is merged instead of added twice. A merge can only
// widen a watch to its subtree.
void addHijackWatch(WatchList& list, HKEY root, const std::wstring& subkey, std::uint32_t view, bool subtree) {
  for (KeyWatch& watch : list.keys) {
    if (watch.root == root && equalsNoCase(watch.subkey, subkey)) {
      watch.subtree = watch.subtree || subtree;
      return;
    }
  }
  list.keys.push_back(KeyWatch{root, subkey, view, subtree, Kind::Hijacks});
}

WatchList hijacksWatchList() {
  WatchList list;
  const std::vector<userenv::UserHive> users = userenv::userHives();
  for (const HijackLocation& row : locationCatalogue()) {
    const bool subtree = (row.flags & HijackLocationFlag::WatchSubtree) != 0;
    const bool classes = (row.flags & HijackLocationFlag::UserClassesHive) != 0;
    if (row.machineWatchKey != nullptr) {
      addHijackWatch(list, HKEY_LOCAL_MACHINE, expandLocationTemplate(row.machineWatchKey, false, L"", L"", L""),
                     KEY_WOW64_64KEY, subtree);
      // Both twins are listed with the 64-bit view and differ only in the expanded path, so a
      // template without the placeholder has no second key to add.
      if ((row.flags & HijackLocationFlag::Has32BitTwin) && templateHasViewPlaceholder(row.machineWatchKey)) {
        addHijackWatch(list, HKEY_LOCAL_MACHINE, expandLocationTemplate(row.machineWatchKey, true, L"", L"", L""),
                       KEY_WOW64_64KEY, subtree);
      }
    }
    if (row.userWatchKey == nullptr) continue;
    for (const userenv::UserHive& user : users) {
      if (classes && !user.hasClasses) continue;
      // Keys of a classes hive sit under the SID with _Classes appended and are watched without
      // their subtree, even when the row asks for it.
      addHijackWatch(list, HKEY_USERS,
                     user.sid + (classes ? L"_Classes\\" : L"\\") +
                         expandLocationTemplate(row.userWatchKey, false, L"", L"", L""),
                     0, subtree && !classes);
    }
  }
  return list;
}

}  // namespace corvantis::autostart
