// Key trees copied, compared and deleted without following links, within their limits, on real
// keys below a scratch key of the test's own, links included.
#include <gtest/gtest.h>

#include "autostart/contextmenu/key_tree.h"
#include "autostart/registry.h"
#include "menu_registry.h"

namespace corvantis::autostart {
namespace {

using test::MenuRegistry;

// Runs the key tree functions against real registry keys: opening, creating, copying, comparing,
// deleting, limit checks and permission tests. A test builds its keys through MenuRegistry, opens
// them with open() and hands the raw handles to the function under test. Calls that walk a tree
// get a KeyTreeWalk of their own, whose key count can be read afterwards, and report a refusal
// through a message that is compared with the shared text constants. Tests that make links check
// that the target stays untouched and remove the link themselves before the fixture clears its
// base key.
class KeyTreeTest : public ::testing::Test {
 protected:
  // Gives a path below HKEY_LOCAL_MACHINE: at(L"wide\\0") is
  // Software\CorvantisTests\keytree-<pid>\wide\0.
  std::wstring at(const std::wstring& relative) const { return registry_.software() + L"\\" + relative; }
  // Opens a link key itself instead of its target. DELETE is part of the default access because
  // deleteKeyTree also removes the key whose handle it is given. The returned RegKey owns the
  // handle, so open(...).get() as an argument stays valid until the full call has ended. A failed
  // open is recorded but does not end the test.
  RegKey open(const std::wstring& relative, REGSAM access = KEY_READ | DELETE) const {
    RegKey key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, at(relative).c_str(), REG_OPTION_OPEN_LINK, access, key.put()),
              ERROR_SUCCESS)
        << relative;
    return key;
  }
  // A root key with `children` subkeys, each with `grandchildren` subkeys of its own.
  void makeWideTree(const std::wstring& relative, int children, int grandchildren) {
    RegKey root;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, at(relative).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              root.put(), nullptr),
              ERROR_SUCCESS);
    // Subkeys are named by their index, so 2001 children are "0" to "2000". The start key counts
    // too: 2 children with 3 grandchildren each make 1 + 2 + 6 = 9 keys.
    for (int c = 0; c < children; ++c) {
      RegKey child;
      ASSERT_EQ(RegCreateKeyExW(root.get(), std::to_wstring(c).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                child.put(), nullptr),
                ERROR_SUCCESS);
      for (int g = 0; g < grandchildren; ++g) {
        RegKey grandchild;
        ASSERT_EQ(RegCreateKeyExW(child.get(), std::to_wstring(g).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  grandchild.put(), nullptr),
                  ERROR_SUCCESS);
      }
    }
  }
  // Makes one key per level below the start key: two levels give relative\L1\L2. One createKey
  // call is enough because RegCreateKeyExW also creates the missing keys on the way.
  void makeChain(const std::wstring& relative, int levels) {
    std::wstring path = relative;
    for (int level = 0; level < levels; ++level) path += L"\\L" + std::to_wstring(level + 1);
    MenuRegistry::createKey(at(path));
  }

  MenuRegistry registry_{L"keytree"};
};

TEST_F(KeyTreeTest, OpensRefuseLinksAnywhereOnThePath) {
  MenuRegistry::setText(at(L"target\\inner"), L"v", L"x");
  MenuRegistry::createLink(at(L"link"), at(L"target"));
  RegKey key;
  bool isLink = false;
  // Followed, the link would lead to the existing target\inner. The refusal shares its code with a
  // real lack of rights, so isLink is what tells the two apart.
  EXPECT_EQ(openKeyNoLinks(HKEY_LOCAL_MACHINE, at(L"link\\inner"), KEY_READ, key, isLink), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(isLink);
  EXPECT_FALSE(key);
  // The same key by its real path opens, and isLink goes back to false although the same variable
  // held true.
  EXPECT_EQ(openKeyNoLinks(HKEY_LOCAL_MACHINE, at(L"target\\inner"), KEY_READ, key, isLink), ERROR_SUCCESS);
  EXPECT_FALSE(isLink);
  EXPECT_TRUE(key);
  // Separators alone leave no key name to open, which is an invalid path and not a missing key.
  EXPECT_EQ(openKeyNoLinks(HKEY_LOCAL_MACHINE, L"\\\\", KEY_READ, key, isLink), ERROR_INVALID_PARAMETER);

  struct Case {
    std::wstring path;
    bool ok;
    std::wstring message;
  };
  // Doubled and trailing backslashes are accepted. A link as the last part is refused just as one
  // in the middle is, and a missing key gives the same text whether its parent exists or not.
  const Case cases[] = {
      {at(L"target\\\\inner\\"), true, L""},
      {at(L"link"), false, kKeyLinkText},
      {at(L"missing\\deeper"), false, kMenuEntryGoneText},
      {at(L"target\\missing"), false, kMenuEntryGoneText},
      {L"", false, windowsRefusedText(ERROR_INVALID_PARAMETER)},
  };
  for (const Case& c : cases) {
    // A new message for each case, so the expected empty text on success cannot be confused with
    // one left by the case before.
    std::wstring message;
    EXPECT_EQ(openMenuKeyChecked(HKEY_LOCAL_MACHINE, c.path, KEY_READ, key, message), c.ok) << c.path;
    EXPECT_EQ(message, c.message) << c.path;
  }

  std::wstring message;
  ASSERT_TRUE(openOrCreateKeyPath(HKEY_LOCAL_MACHINE, at(L"made\\on\\the\\way"), key, message)) << message;
  EXPECT_TRUE(MenuRegistry::exists(at(L"made\\on\\the\\way")));
  EXPECT_FALSE(openOrCreateKeyPath(HKEY_LOCAL_MACHINE, at(L"link\\new"), key, message));
  EXPECT_EQ(message, kKeyLinkText);
  // The refusal must come before anything is created, or the new key would have landed in the
  // link's target.
  EXPECT_FALSE(MenuRegistry::exists(at(L"target\\new")));
  // An empty path gives the "gone" text here, while openMenuKeyChecked above gives the Windows
  // text for an invalid parameter.
  EXPECT_FALSE(openOrCreateKeyPath(HKEY_LOCAL_MACHINE, L"", key, message));
  EXPECT_EQ(message, kMenuEntryGoneText);
  MenuRegistry::removeLink(at(L"link"));
}

TEST_F(KeyTreeTest, ParentPaths) {
  EXPECT_EQ(parentKeyPath(L"a\\b\\c"), L"a\\b");
  // A path without a separator is its own parent, so code that climbs upwards must stop when the
  // path no longer changes, not wait for an empty one.
  EXPECT_EQ(parentKeyPath(L"a"), L"a");
  EXPECT_EQ(parentKeyPath(L"a\\"), L"a");
}

TEST_F(KeyTreeTest, KeyLimits) {
  makeWideTree(L"wide", 2001, 0);
  std::wstring message;
  // 2001 subkeys of one key: refused while listing, before anything is deleted.
  KeyTreeWalk listing;
  int deleted = 0;
  EXPECT_FALSE(deleteKeyTree(open(L"wide").get(), 0, listing, deleted, message));
  EXPECT_EQ(message, kKeyTooLargeText);
  EXPECT_EQ(deleted, 0);
  EXPECT_TRUE(MenuRegistry::exists(at(L"wide\\0")));

  // Exactly 2000 keys in all, the start key included.
  MenuRegistry::removeTree(at(L"wide\\2000"));
  // Children 0 to 1998 remain, which is 1999 subkeys and, with the start key, 2000 keys.
  MenuRegistry::removeTree(at(L"wide\\1999"));
  KeyTreeWalk justFits;
  EXPECT_TRUE(checkKeyTree(open(L"wide").get(), true, false, 0, justFits, message)) << message;
  EXPECT_EQ(justFits.keys, 2000);

  // One more, one level down.
  MenuRegistry::createKey(at(L"wide\\0\\extra"));
  KeyTreeWalk tooMany;
  // The start key still has only 1999 direct subkeys, so this refusal shows that the limit counts
  // keys across all levels: 1999 + 1 + 1 = 2001.
  EXPECT_FALSE(checkKeyTree(open(L"wide").get(), true, false, 0, tooMany, message));
  EXPECT_EQ(message, kKeyTooLargeText);
}

TEST_F(KeyTreeTest, DepthLimit) {
  // The start key is level 0, so its sixteenth descendant is the deepest one accepted. With 17 and
  // 18 keys, both chains are far below the limit of 2000, so only the depth can cause the refusal.
  makeChain(L"deep16", 16);
  makeChain(L"deep17", 17);
  std::wstring message;
  KeyTreeWalk sixteen;
  EXPECT_TRUE(checkKeyTree(open(L"deep16").get(), false, false, 0, sixteen, message)) << message;
  EXPECT_EQ(sixteen.keys, 17);
  KeyTreeWalk seventeen;
  EXPECT_FALSE(checkKeyTree(open(L"deep17").get(), false, false, 0, seventeen, message));
  EXPECT_EQ(message, kKeyTooLargeText);
}

TEST_F(KeyTreeTest, CopyIsFaithfulAndCompares) {
  // The leading zero and the 0xFF would not survive if the data were handled as text.
  const BYTE binary[] = {0, 1, 2, 0xFF};
  {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, at(L"source\\sub\\deeper").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), L"Bytes", 0, REG_BINARY, binary, sizeof(binary)), ERROR_SUCCESS);
    // A value without data must still be copied, type included.
    ASSERT_EQ(RegSetValueExW(key.get(), L"Empty", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
  }
  MenuRegistry::setText(at(L"source"), L"", L"{DEFAULT}");
  // The copy must keep the variable unexpanded and the type REG_EXPAND_SZ.
  MenuRegistry::setText(at(L"source\\sub"), L"Path", L"%SystemRoot%\\x.dll", REG_EXPAND_SZ);
  MenuRegistry::createKey(at(L"parent"));

  std::wstring message;
  KeyTreeWalk walk;
  bool created = false;
  // The parent is opened with full access because the copy creates its start key below it. The
  // source needs only the default read access.
  ASSERT_TRUE(
      copyKeyTree(open(L"source").get(), open(L"parent", KEY_ALL_ACCESS).get(), L"copy", 0, walk, created, message))
      << message;
  EXPECT_TRUE(created);
  // Counts source, sub and deeper.
  EXPECT_EQ(walk.keys, 3);
  KeyTreeWalk compare;
  EXPECT_TRUE(sameKeyTree(open(L"source").get(), open(L"parent\\copy").get(), 0, compare));
  EXPECT_EQ(MenuRegistry::text(at(L"parent\\copy"), L""), L"{DEFAULT}");

  // A copy never lands on a key that is there already.
  KeyTreeWalk again;
  // Reset because the first copy left it true. It must stay false here: a caller removes a partial
  // copy when created is set, and would otherwise delete a key that was there before.
  created = false;
  EXPECT_FALSE(
      copyKeyTree(open(L"source").get(), open(L"parent", KEY_ALL_ACCESS).get(), L"copy", 0, again, created, message));
  EXPECT_FALSE(created);
  EXPECT_EQ(message, kKeyChangedText);

  // Any difference in data, type or subkeys is a different tree; the case of a value name is not.
  struct Change {
    const wchar_t* what;
    std::function<void()> apply;
    bool same;
  };
  const std::wstring copyPath = at(L"parent\\copy");
  // The changes pile up on the same copy and are not undone, so the cases that expect an equal
  // tree have to come before the first one that alters it.
  const Change changes[] = {
      {L"same", [] {}, true},
      {L"name case",
       [&] {
         RegKey key = open(L"parent\\copy\\sub", KEY_ALL_ACCESS);
         // Value names ignore case, so writing PATH while Path exists would reach the existing
         // value. Deleting it first gives the new value the new spelling.
         RegDeleteValueW(key.get(), L"Path");
         MenuRegistry::setText(copyPath + L"\\sub", L"PATH", L"%SystemRoot%\\x.dll", REG_EXPAND_SZ);
       },
       true},
      {L"data", [&] { MenuRegistry::setText(copyPath, L"", L"{OTHER}"); }, false},
      {L"type", [&] { MenuRegistry::setText(copyPath + L"\\sub", L"PATH", L"%SystemRoot%\\x.dll"); }, false},
      {L"subkey", [&] { MenuRegistry::createKey(copyPath + L"\\sub\\extra"); }, false},
  };
  for (const Change& change : changes) {
    change.apply();
    KeyTreeWalk walkSame;
    EXPECT_EQ(sameKeyTree(open(L"source").get(), open(L"parent\\copy").get(), 0, walkSame), change.same) << change.what;
  }
}

TEST_F(KeyTreeTest, ValueNameWithNulStopsTheCopy) {
  MenuRegistry::setText(at(L"nul"), L"plain", L"x");
  MenuRegistry::setValueNamedWithNul(at(L"nul"));
  MenuRegistry::createKey(at(L"parent"));
  std::wstring message;
  KeyTreeWalk walk;
  bool created = false;
  // The Win32 calls take value names that end at the first NUL, so a copy made with them would be
  // named "ab". The copy has to stop instead.
  EXPECT_FALSE(
      copyKeyTree(open(L"nul").get(), open(L"parent", KEY_ALL_ACCESS).get(), L"copy", 0, walk, created, message));
  EXPECT_EQ(message, kKeyValueNameText);
  EXPECT_TRUE(created);  // the caller removes the partial copy
  KeyValueMap values;
  ASSERT_TRUE(readKeyValues(open(L"nul").get(), values));
  EXPECT_EQ(values.size(), 2u);
  // The length 5 is needed because a string built from the pointer alone would end at the NUL and
  // look for "ab".
  EXPECT_EQ(values.count(std::wstring(L"ab\0cd", 5)), 1u);
}

TEST_F(KeyTreeTest, DeleteRemovesTheTreeAndCounts) {
  makeWideTree(L"gone", 2, 3);
  std::wstring message;
  KeyTreeWalk walk;
  int deleted = 0;
  ASSERT_TRUE(deleteKeyTree(open(L"gone").get(), 0, walk, deleted, message)) << message;
  EXPECT_EQ(deleted, 9);
  EXPECT_FALSE(MenuRegistry::exists(at(L"gone")));
}

TEST_F(KeyTreeTest, LinksInsideATreeAreNeverFollowed) {
  MenuRegistry::setText(at(L"elsewhere"), L"keep", L"me");
  MenuRegistry::createKey(at(L"tree\\a"));
  MenuRegistry::createLink(at(L"tree\\a\\jump"), at(L"elsewhere"));
  std::wstring message;
  KeyTreeWalk check;
  EXPECT_FALSE(checkKeyTree(open(L"tree").get(), true, false, 0, check, message));
  EXPECT_EQ(message, kKeyLinkText);
  KeyTreeWalk remove;
  int deleted = 0;
  // The link sits two levels down, yet nothing above or beside it is deleted: the whole tree is
  // looked through before the first deletion.
  EXPECT_FALSE(deleteKeyTree(open(L"tree").get(), 0, remove, deleted, message));
  EXPECT_EQ(message, kKeyLinkText);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(MenuRegistry::text(at(L"elsewhere"), L"keep"), L"me");
  EXPECT_TRUE(MenuRegistry::exists(at(L"tree\\a")));
  MenuRegistry::removeLink(at(L"tree\\a\\jump"));
}

TEST_F(KeyTreeTest, DeleteStatusTexts) {
  // Two statuses have texts of their own. The others fall back to a general text with the status
  // as eight hexadecimal digits.
  const std::pair<LONG, std::wstring> cases[] = {
      {static_cast<LONG>(0xC0000022), L"Windows refused: access denied."},
      {static_cast<LONG>(0xC0000121), kKeyChangedText},
      {static_cast<LONG>(0xC000000D), L"Windows refused: the key cannot be deleted (status 0xC000000D)."},
      {static_cast<LONG>(0x8000001A), L"Windows refused: the key cannot be deleted (status 0x8000001A)."},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(keyDeleteStatusText(status), text);
}

TEST_F(KeyTreeTest, OwnPermissions) {
  struct Case {
    const wchar_t* parent;
    const wchar_t* key;
    bool own;
  };
  // CI on a parent entry passes it on to subkeys, and IO keeps it from applying to the parent
  // itself. In the second row the key's entries lack the inherited mark ID but match what the
  // parent passes on, so they are not its own. In the fourth the texts are equal, but without CI
  // nothing is passed on.
  const Case cases[] = {
      {L"D:(A;CI;KA;;;BA)", L"D:AI(A;CIID;KA;;;BA)", false},                        // inherited only
      {L"D:(A;CI;KA;;;BA)(A;CIIO;KR;;;BU)", L"D:(A;;KA;;;BA)(A;;KR;;;BU)", false},  // equal to what is passed on
      {L"D:(A;CI;KA;;;BA)", L"D:(A;CIID;KA;;;BA)(A;;KR;;;WD)", true},               // an entry of its own
      {L"D:(A;;KA;;;BA)", L"D:(A;;KA;;;BA)", true},                                 // the parent passes nothing on
      {L"D:(A;CI;KA;;;BA)", L"D:(A;CIID;KA;;;BA)(D;;KA;;;BG)", true},               // a denial of its own
      {L"D:(A;CI;KA;;;BA)(D;CI;KA;;;BG)", L"D:(A;CIID;KA;;;BA)(D;;KA;;;BG)", false},
      {L"D:(A;CI;KA;;;BA)", L"D:P(A;CIID;KA;;;BA)", true},  // protected
  };
  MenuRegistry::createKey(at(L"perm\\key"));
  for (const Case& c : cases) {
    MenuRegistry::setDacl(at(L"perm"), c.parent);
    MenuRegistry::setDacl(at(L"perm\\key"), c.key);
    EXPECT_EQ(keyHasOwnPermissions(open(L"perm\\key", KEY_READ).get(), open(L"perm", KEY_READ).get()), c.own)
        << c.parent << L" / " << c.key;
  }
  std::vector<DaclAce> aces;
  bool isProtected = false;
  // Reads what the last row of the table left on the key, so the checks below depend on that row
  // staying last.
  ASSERT_TRUE(readDaclAces(open(L"perm\\key", KEY_READ).get(), aces, isProtected));
  EXPECT_TRUE(isProtected);
  ASSERT_EQ(aces.size(), 1u);
  EXPECT_EQ(aces[0].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(aces[0].mask, static_cast<ACCESS_MASK>(KEY_ALL_ACCESS));
  EXPECT_TRUE(aces[0].flags & INHERITED_ACE);

  // A tree whose subkey has an entry of its own is refused by the check that asks for it.
  MenuRegistry::setDacl(at(L"perm"), L"D:(A;CI;KA;;;BA)");
  MenuRegistry::setDacl(at(L"perm\\key"), L"D:(A;;KA;;;BA)(A;;KR;;;WD)");
  std::wstring message;
  KeyTreeWalk withTest;
  // The third argument switches the permission test on. With it off, the same tree passes below.
  EXPECT_FALSE(checkKeyTree(open(L"perm").get(), true, true, 0, withTest, message));
  EXPECT_EQ(message, kKeyOwnPermissionsText);
  KeyTreeWalk withoutTest;
  EXPECT_TRUE(checkKeyTree(open(L"perm").get(), true, false, 0, withoutTest, message));
}

}  // namespace
}  // namespace corvantis::autostart
