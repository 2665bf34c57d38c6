// The keys the context-menu kind asks the monitor to watch, on Classes hives the test writes.
#include <gtest/gtest.h>

#include "autostart/contextmenu/context_menu.h"
#include "menu_registry.h"

namespace corvantis::autostart {
namespace {

using test::MenuRegistry;

// Builds Classes hives and block lists through the registry helper, asks for the watch list and
// checks its contents and order. The machine's class keys come first, then its block list or the
// users' keys, up to a fixed limit. Keys must exist before the list is requested, because absent
// ones are left out.
class ContextMenuWatchTest : public ::testing::Test {
 protected:
  // Both menu keys of every class in the hive.
  static void fillClasses(const std::wstring& classes) {
    // Nine classes with two keys each make 18 keys per hive, the figure the counts below rest on.
    for (const std::wstring& menuClass : menuClasses()) {
      MenuRegistry::createKey(classes + L"\\" + menuClass + L"\\shellex\\ContextMenuHandlers");
      MenuRegistry::createKey(classes + L"\\" + menuClass + L"\\shell");
    }
  }
  static std::size_t countUnder(const WatchList& list, const std::wstring& prefix) {
    std::size_t count = 0;
    // rfind with position 0 matches only at the start. Callers end the prefix with a backslash so
    // that a longer sibling name is not counted.
    for (const KeyWatch& watch : list.keys) count += watch.subkey.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  MenuRegistry registry_{L"ctxwatch"};
};

TEST_F(ContextMenuWatchTest, TheMachinesKeysThatExist) {
  fillClasses(registry_.classes());
  // Leaves 17 of the 18 class keys.
  MenuRegistry::removeTree(registry_.classes() + L"\\Drive\\shell");
  // The 64-bit and 32-bit registry views are created separately, and each needs its own watch.
  MenuRegistry::createKey(registry_.blockList(), KEY_WOW64_64KEY);
  MenuRegistry::createKey(registry_.blockList(), KEY_WOW64_32KEY);
  const WatchList list = contextMenuWatchList();
  EXPECT_TRUE(list.folders.empty());
  ASSERT_EQ(list.keys.size(), 17u + 2u);
  const KeyWatch& first = list.keys[0];
  EXPECT_EQ(first.root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(first.subkey, registry_.classes() + L"\\*\\shellex\\ContextMenuHandlers");
  EXPECT_EQ(list.keys[1].subkey, registry_.classes() + L"\\*\\shell");
  // Entries are subkeys of these keys, so the whole subtree is watched, unlike the block lists
  // below.
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_TRUE(list.keys[i].subtree);
    EXPECT_EQ(list.keys[i].view, 0u);
    EXPECT_EQ(list.keys[i].kind, Kind::ContextMenu);
    EXPECT_NE(list.keys[i].subkey, registry_.classes() + L"\\Drive\\shell");
  }
  // 0x100 is KEY_WOW64_64KEY and 0x200 is KEY_WOW64_32KEY, in that order.
  for (const auto& [watch, view] : {std::pair{list.keys[17], 0x100u}, {list.keys[18], 0x200u}}) {
    EXPECT_EQ(watch.subkey, registry_.blockList());
    EXPECT_EQ(watch.view, view);
    EXPECT_FALSE(watch.subtree);
  }
}

TEST_F(ContextMenuWatchTest, UsersShareTheFortyWatches) {
  fillClasses(registry_.classes());
  registry_.addUser(kAnnaSid, L"anna");
  registry_.addUser(kBertSid, L"bert");
  registry_.addUser(kCarlSid, L"carl", false);
  fillClasses(registry_.userClasses(kAnnaSid));
  fillClasses(registry_.userClasses(kBertSid));
  MenuRegistry::createKey(registry_.userBlockList(kAnnaSid));
  MenuRegistry::createKey(registry_.userBlockList(kCarlSid));

  const WatchList list = contextMenuWatchList();
  // Without the limit there would be 55: 18 for the machine, 18 and a block list for anna, 18 for
  // bert.
  ASSERT_EQ(list.keys.size(), kMaxContextMenuWatches);
  EXPECT_EQ(countUnder(list, registry_.classes() + L"\\"), 18u);
  EXPECT_EQ(countUnder(list, registry_.userClasses(kAnnaSid) + L"\\"), 18u);
  // Index 36 follows 18 machine and 18 user keys, so a user's block list comes before the next
  // user's classes.
  EXPECT_EQ(list.keys[36].subkey, registry_.userBlockList(kAnnaSid));
  EXPECT_EQ(list.keys[36].view, 0u);
  EXPECT_EQ(countUnder(list, registry_.userClasses(kBertSid) + L"\\"), 3u);  // cut off at the fortieth
  EXPECT_EQ(countUnder(list, registry_.userKey(kCarlSid)), 0u);              // no Classes hive: nothing of theirs
}

}  // namespace
}  // namespace corvantis::autostart
