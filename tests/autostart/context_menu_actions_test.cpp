// Disable, Enable and Delete of context-menu entries found by the scan, on real Classes keys the
// test writes below its own scratch key, with the forms other tools leave behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "autostart/backup_store.h"
#include "autostart/contextmenu/context_menu.h"
#include "autostart/contextmenu/key_tree.h"
#include "core/text.h"
#include "menu_registry.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::MenuRegistry;

// The backup store's refusal of a key that has a value it cannot write back.
const wchar_t kNulNameBackupText[] =
    L"The value's name holds a NUL character, which Windows' registry functions cannot handle.";

// Each test writes keys below a scratch key, takes the entry from a fresh scan, hands it to act()
// and then reads the registry back. Three results count: the return value, the text in message_
// and the number of change notices. The entry is a snapshot, so a test may change the registry
// between the scan and the action to see whether the action goes by what is there now.
class ContextMenuActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter hands back the notice that was set before, and TearDown puts it back. The lambda
    // holds this fixture's pointer, so leaving it set would let a later change count into an
    // object that is gone.
    previousNotice_ = setMenuChangeNotice([this] { ++notices_; });
    registry_.addUser(kAnnaSid, L"anna");
    registry_.addUser(kBertSid, L"bert");
    // The handlers in these tests name this class, and the server file gives them a program. It is
    // registered in the machine's classes only, and the users' handlers rely on it too.
    MenuRegistry::setText(registry_.classes() + L"\\CLSID\\" + kMenuClsid + L"\\InprocServer32", L"", kShell32);
  }
  void TearDown() override { setMenuChangeNotice(previousNotice_); }

  // An empty SID stands for the machine throughout the helpers. That is why their sid parameter
  // defaults to empty text.
  std::wstring classes(const std::wstring& sid) const {
    return sid.empty() ? registry_.classes() : registry_.userClasses(sid);
  }
  // The place picks one of two sibling keys below shellex. With L"Folder" the default gives
  // Folder\shellex\ContextMenuHandlers, where live handlers stand, and L"-ContextMenuHandlers"
  // gives the key that holds the ones set aside.
  std::wstring handlers(const std::wstring& menuClass, const std::wstring& sid = L"",
                        const wchar_t* place = L"ContextMenuHandlers") const {
    return classes(sid) + L"\\" + menuClass + L"\\shellex\\" + place;
  }
  // This is the full path for writing. The scan names the same verb relative to its hive, so
  // verbPath(L"*", L"tool") belongs to the entry key *\shell\tool.
  std::wstring verbPath(const std::wstring& menuClass, const std::wstring& name, const std::wstring& sid = L"") const {
    return classes(sid) + L"\\" + menuClass + L"\\shell\\" + name;
  }
  // The entry as the scan lists it now.
  Entry scanned(const std::wstring& key, const std::wstring& sid = L"") const {
    // Every call runs a whole scan, so the entry shows the registry at this moment. Tests that
    // need an outdated entry keep the one they got earlier.
    const ScanResult result = scanContextMenu();
    for (const Entry& entry : result.entries) {
      // Keys compare without regard to case, as registry names do. The SID has to match as well,
      // because the machine and a user can have an entry under the same key.
      if (equalsNoCase(entry.key, key) && entry.sid == sid) return entry;
    }
    // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
    // recorded and an empty entry goes back. The caller runs on, and its own checks may then fail
    // as a consequence.
    ADD_FAILURE() << L"not listed: " << key;
    return Entry{};
  }
  // Unlike scanned(), this records no failure when the entry is missing, so a test can use it to
  // expect that an entry is gone.
  bool listed(const std::wstring& key, const std::wstring& sid = L"") const {
    const ScanResult result = scanContextMenu();
    return std::any_of(result.entries.begin(), result.entries.end(),
                       [&](const Entry& entry) { return equalsNoCase(entry.key, key) && entry.sid == sid; });
  }
  bool act(const Entry& entry, Action action) {
    // Clearing first keeps the text of an earlier refusal from passing for the answer to this
    // action.
    message_.clear();
    return contextMenuAction(entry, action, message_);
  }

  // The backup tests expect exactly one backup, or none, so they depend on a store that starts
  // empty for each test.
  test::ScopedDataDir data_;
  MenuRegistry registry_{L"ctxact"};
  std::wstring message_;
  // Refused actions are expected to leave this at 0, while a change that went through adds one.
  // Tests that mix both, such as a refusal followed by a success, can therefore check the total.
  int notices_ = 0;
  MenuChangeNotice previousNotice_;
};

TEST_F(ContextMenuActionsTest, OnlyDisableEnableAndDelete) {
  // The verb is a good one that Disable would accept, so the refusals below can only come from the
  // action itself.
  MenuRegistry::setText(verbPath(L"*", L"tool") + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  const Entry entry = scanned(L"*\\shell\\tool");
  const std::pair<Action, const wchar_t*> cases[] = {
      {Action::Restore, L"Restore is not possible for a context menu entry."},
      {Action::Run, L"Run is not possible for a context menu entry."},
      {Action::DiscardBackup, L"Discard backup is not possible for a context menu entry."},
  };
  for (const auto& [action, text] : cases) {
    EXPECT_FALSE(act(entry, action));
    EXPECT_EQ(message_, text);
  }
  // A refusal must also leave the registry as it was. LegacyDisable is the value that Disable
  // would have written to this verb.
  EXPECT_FALSE(MenuRegistry::hasValue(verbPath(L"*", L"tool"), L"LegacyDisable"));
  EXPECT_EQ(notices_, 0);
}

TEST_F(ContextMenuActionsTest, EntriesThatNameNothingToChange) {
  MenuRegistry::setText(verbPath(L"*", L"tool") + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  const Entry good = scanned(L"*\\shell\\tool");
  // Each case spoils one field of a copy of the good entry, which ties the refusal to that field.
  // The what text only names the case in a failure message.
  struct Case {
    const wchar_t* what;
    std::function<void(Entry&)> change;
    const wchar_t* text;
  };
  // The source has to match exactly, so menu_verb is as unknown as Menu_Thing, and the key must
  // fit the source: a handler path is no key for a verb. S-1-5-18 is Windows' own system account
  // and gets a different text from the user SID that SetUp did not add, which counts as signed
  // out.
  const Case cases[] = {
      {L"kind", [](Entry& e) { e.kind = Kind::Services; }, L"This is not a context menu entry."},
      {L"source", [](Entry& e) { e.source = L"Menu_Thing"; }, L"Unknown context menu source: Menu_Thing."},
      {L"source case", [](Entry& e) { e.source = L"menu_verb"; }, L"Unknown context menu source: menu_verb."},
      {L"handler key for a verb", [](Entry& e) { e.key = L"*\\shellex\\ContextMenuHandlers\\tool"; },
       L"The entry names no right-click menu key."},
      {L"class", [](Entry& e) { e.key = L"txtfile\\shell\\tool"; }, L"The entry names no right-click menu key."},
      {L"Windows' verb", [](Entry& e) { e.key = L"Folder\\shell\\Explore"; },
       L"Windows needs this menu command (double-click, Run as administrator, Win+E): it cannot be changed."},
      {L"no user", [](Entry& e) { e.sid = L"S-1-5-18"; }, L"The entry names no signed-in user."},
      {L"signed out", [](Entry& e) { e.sid = kCarlSid; },
       L"That user is not signed in: their right-click menu cannot be changed now."},
  };
  for (const Case& c : cases) {
    for (Action action : {Action::Disable, Action::Delete}) {
      // The change edits the entry in place, so every action starts from a new copy of the good
      // one.
      Entry entry = good;
      c.change(entry);
      EXPECT_FALSE(act(entry, action)) << c.what;
      EXPECT_EQ(message_, c.text) << c.what;
    }
  }
  EXPECT_FALSE(MenuRegistry::hasValue(verbPath(L"*", L"tool"), L"LegacyDisable"));
}

TEST_F(ContextMenuActionsTest, FlagRefusals) {
  MenuRegistry::setText(verbPath(L"*", L"tool") + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  // The action goes by the flags in the entry it is given. Overwriting them here is enough to
  // bring out each refusal, although the key in the registry stays an ordinary verb.
  Entry entry = scanned(L"*\\shell\\tool");
  struct Case {
    std::uint32_t flags;
    Action action;
    const wchar_t* text;
  };
  // Bit 0x4 bars switching and bit 0x8 bars deleting. Bit 0x10 on top changes only the text: 0x14
  // is 0x10 + 0x4 and refuses Disable as part of Windows, while 0x4 alone says the entry cannot be
  // switched here. In the same way 0x18 is 0x10 + 0x8 for Delete.
  const Case cases[] = {
      {0x14, Action::Disable, L"This is part of Windows: Corvantis does not change it."},
      {0x4, Action::Enable, L"This entry cannot be switched off or on here."},
      {0x8, Action::Delete, L"This entry cannot be deleted here."},
      {0x18, Action::Delete, L"This is part of Windows: Corvantis does not change it."},
  };
  for (const Case& c : cases) {
    entry.flags = c.flags;
    EXPECT_FALSE(act(entry, c.action));
    EXPECT_EQ(message_, c.text);
  }
  // Windows' mark alone refuses nothing.
  entry.flags = EntryFlag::windowsOwn;
  EXPECT_TRUE(act(entry, Action::Disable)) << message_;
  EXPECT_TRUE(MenuRegistry::hasValue(verbPath(L"*", L"tool"), L"LegacyDisable"));
}

TEST_F(ContextMenuActionsTest, VerbsOnAndOff) {
  // The verb stands in Anna's own classes, so the value has to appear in her hive, and the entry
  // has to be looked up with her SID.
  const std::wstring path = verbPath(L"Directory", L"tool", kAnnaSid);
  MenuRegistry::setText(path + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  EXPECT_TRUE(act(scanned(L"Directory\\shell\\tool", kAnnaSid), Action::Disable)) << message_;
  EXPECT_EQ(notices_, 1);
  // A verb is switched off by a LegacyDisable value with empty text. The two checks together say
  // that the value is there and that it is empty.
  EXPECT_EQ(MenuRegistry::text(path, L"LegacyDisable"), L"");
  EXPECT_TRUE(MenuRegistry::hasValue(path, L"LegacyDisable"));
  const Entry off = scanned(L"Directory\\shell\\tool", kAnnaSid);
  EXPECT_EQ(off.flags & EntryFlag::disabled, EntryFlag::disabled);

  // Already off: nothing to write.
  MenuRegistry::setText(path, L"LegacyDisable", L"theirs");
  EXPECT_TRUE(act(off, Action::Disable)) << message_;
  EXPECT_EQ(MenuRegistry::text(path, L"LegacyDisable"), L"theirs");

  EXPECT_TRUE(act(off, Action::Enable)) << message_;
  EXPECT_FALSE(MenuRegistry::hasValue(path, L"LegacyDisable"));
  EXPECT_EQ(scanned(L"Directory\\shell\\tool", kAnnaSid).flags & EntryFlag::disabled, 0u);
  // The entry still carries the disabled flag from the earlier scan, but the value is gone by now.
  // Enable accepts that and has nothing to remove.
  EXPECT_TRUE(act(off, Action::Enable)) << message_;  // on already
}

TEST_F(ContextMenuActionsTest, VerbsOtherToolsHid) {
  // The last field covers two values, ProgrammaticAccessOnly and HideBasedOnVelocityId, which
  // either both go or both stay.
  struct Case {
    const wchar_t* name;
    DWORD velocity;
    bool programmaticStays;
  };
  // The number decides how much Enable takes away. With 6527944 next to the other two values all
  // three are removed; with 42 the number belongs to somebody else, so only LegacyDisable goes and
  // the action still reports success.
  const Case cases[] = {
      {L"threeWays", 6527944, false},  // ContextMenuManager's three values all go
      {L"otherNumber", 42, true},      // only LegacyDisable goes; Windows' own hiding stays
  };
  for (const Case& c : cases) {
    const std::wstring path = verbPath(L"*", c.name);
    MenuRegistry::setText(path + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
    MenuRegistry::setText(path, L"LegacyDisable", L"");
    MenuRegistry::setText(path, L"ProgrammaticAccessOnly", L"");
    MenuRegistry::setDword(path, L"HideBasedOnVelocityId", c.velocity);
    EXPECT_TRUE(act(scanned(std::wstring(L"*\\shell\\") + c.name), Action::Enable)) << c.name << L": " << message_;
    EXPECT_FALSE(MenuRegistry::hasValue(path, L"LegacyDisable")) << c.name;
    EXPECT_EQ(MenuRegistry::hasValue(path, L"ProgrammaticAccessOnly"), c.programmaticStays) << c.name;
    EXPECT_EQ(MenuRegistry::hasValue(path, L"HideBasedOnVelocityId"), c.programmaticStays) << c.name;
  }
  // A verb Windows hides cannot be switched off.
  const std::wstring hidden = verbPath(L"*", L"hidden");
  MenuRegistry::setText(hidden + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  // The scan has to come before the next line. A verb that has ProgrammaticAccessOnly without
  // LegacyDisable is not listed, so scanned() would find nothing afterwards.
  const Entry entry = scanned(L"*\\shell\\hidden");
  MenuRegistry::setText(hidden, L"ProgrammaticAccessOnly", L"");
  EXPECT_FALSE(act(entry, Action::Disable));
  EXPECT_EQ(message_, L"Windows never shows this command in a menu.");
  EXPECT_FALSE(MenuRegistry::hasValue(hidden, L"LegacyDisable"));
}

TEST_F(ContextMenuActionsTest, HandlersMarkedInTheirValue) {
  // The key has a name of its own, so the class in its default value is what counts. Such a
  // handler is switched off in place, by a mark in front of that value, and does not move.
  const std::wstring path = handlers(L"*") + L"\\Tool";
  // The leading space checks that the value is tidied when it is marked: " {class}" becomes
  // "[CC]{class}", and Enable then leaves the bare class.
  MenuRegistry::setText(path, L"", std::wstring(L" ") + kMenuClsid);
  EXPECT_TRUE(act(scanned(L"*\\shellex\\ContextMenuHandlers\\Tool"), Action::Disable)) << message_;
  EXPECT_EQ(MenuRegistry::text(path, L""), std::wstring(L"[CC]") + kMenuClsid);
  const Entry off = scanned(L"*\\shellex\\ContextMenuHandlers\\Tool");
  EXPECT_NE(off.detail.find(L"switched off the way CCleaner does"), std::wstring::npos);
  EXPECT_TRUE(act(off, Action::Enable)) << message_;
  EXPECT_EQ(MenuRegistry::text(path, L""), kMenuClsid);

  // Marks can pile up when several tools or runs add them. One Enable strips them all, whatever
  // their case and the spaces between them, so "[CC] [cc]{class}" ends as the class alone.
  MenuRegistry::setText(path, L"", std::wstring(L"[CC] [cc]") + kMenuClsid);
  EXPECT_TRUE(act(off, Action::Enable)) << message_;
  EXPECT_EQ(MenuRegistry::text(path, L""), kMenuClsid);
}

TEST_F(ContextMenuActionsTest, HandlersNamedByTheirClassMoveAside) {
  // Here the key's name is the class itself, and a mark in the value would not switch the handler
  // off. Disable therefore moves the whole key to the sibling place, and Enable moves it back.
  const std::wstring live = handlers(L"Folder") + L"\\" + kMenuClsid;
  const std::wstring aside = handlers(L"Folder", L"", L"-ContextMenuHandlers") + L"\\" + kMenuClsid;
  MenuRegistry::setText(live, L"Note", L"kept");
  // A value one level down shows that the move takes the whole tree with it and not just the
  // values of the top key.
  MenuRegistry::setText(live + L"\\Sub", L"Deep", L"also kept");
  // The move refuses keys that have permission entries of their own, so the test's keys must
  // inherit theirs first. The same is needed below for the place the handler was moved to, before
  // it can come back.
  MenuRegistry::inheritLikeWindows(handlers(L"Folder"));
  const std::wstring key = std::wstring(L"Folder\\shellex\\ContextMenuHandlers\\") + kMenuClsid;

  EXPECT_TRUE(act(scanned(key), Action::Disable)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(live));
  EXPECT_EQ(MenuRegistry::text(aside + L"\\Sub", L"Deep"), L"also kept");
  // The entry keeps its live key as its identity even while it is set aside. Only the location
  // tells where it really stands, which lets the same lookup find it in both states.
  const Entry off = scanned(key);
  EXPECT_EQ(off.location, MenuRegistry::shown(aside));
  EXPECT_EQ(off.flags & EntryFlag::disabled, EntryFlag::disabled);

  MenuRegistry::inheritLikeWindows(handlers(L"Folder", L"", L"-ContextMenuHandlers"));
  EXPECT_TRUE(act(off, Action::Enable)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(aside));
  EXPECT_EQ(MenuRegistry::text(live, L"Note"), L"kept");
  EXPECT_EQ(MenuRegistry::text(live + L"\\Sub", L"Deep"), L"also kept");
  EXPECT_EQ(scanned(key).location, MenuRegistry::shown(live));
  EXPECT_EQ(notices_, 2);
}

TEST_F(ContextMenuActionsTest, OneEnableUndoesAMoveAndAMark) {
  // Set aside by Autoruns and marked the way CCleaner does: both come off at once.
  const std::wstring parked = handlers(L"Drive") + L"\\AutorunsDisabled\\Tool";
  MenuRegistry::setText(parked, L"", std::wstring(L"[CC]") + kMenuClsid);
  MenuRegistry::inheritLikeWindows(handlers(L"Drive"));
  // The entry is asked for under its live key, without the AutorunsDisabled part, and its flags
  // cover both ways of being off. Enable has to undo both, or the handler would come back to its
  // live place still marked.
  EXPECT_TRUE(act(scanned(L"Drive\\shellex\\ContextMenuHandlers\\Tool"), Action::Enable)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(parked));
  EXPECT_EQ(MenuRegistry::text(handlers(L"Drive") + L"\\Tool", L""), kMenuClsid);
  EXPECT_EQ(scanned(L"Drive\\shellex\\ContextMenuHandlers\\Tool").flags & EntryFlag::disabled, 0u);
}

TEST_F(ContextMenuActionsTest, MovesRefuseWhatTheyCannotCopyFaithfully) {
  const std::wstring key = std::wstring(L"*\\shellex\\ContextMenuHandlers\\") + kMenuClsid;
  const std::wstring live = handlers(L"*") + L"\\" + kMenuClsid;
  const std::wstring aside = handlers(L"*", L"", L"-ContextMenuHandlers") + L"\\" + kMenuClsid;
  MenuRegistry::setText(live + L"\\Sub", L"v", L"x");
  // As Wine makes keys: entries of their own, which a copy would not keep.
  EXPECT_FALSE(act(scanned(key), Action::Disable));
  EXPECT_EQ(message_, kKeyOwnPermissionsText);
  EXPECT_TRUE(MenuRegistry::exists(live + L"\\Sub"));
  EXPECT_FALSE(MenuRegistry::exists(aside));

  MenuRegistry::inheritLikeWindows(handlers(L"*"));
  MenuRegistry::setText(registry_.software() + L"\\elsewhere", L"keep", L"me");
  // The link sits two levels below the handler, so a look at the top key alone would miss it.
  // Copying through it would pull in a tree that does not belong to the handler.
  MenuRegistry::createLink(live + L"\\Sub\\jump", registry_.software() + L"\\elsewhere");
  EXPECT_FALSE(act(scanned(key), Action::Disable));
  EXPECT_EQ(message_, kKeyLinkText);
  EXPECT_FALSE(MenuRegistry::exists(aside));
  MenuRegistry::removeLink(live + L"\\Sub\\jump");

  // An earlier copy that is the same tree is simply replaced.
  MenuRegistry::setText(aside + L"\\Sub", L"v", L"x");
  EXPECT_TRUE(act(scanned(key), Action::Disable)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(live));
  EXPECT_EQ(MenuRegistry::text(aside + L"\\Sub", L"v"), L"x");
  // Three Disable calls were made, and only the last one changed something.
  EXPECT_EQ(notices_, 1);
}

TEST_F(ContextMenuActionsTest, BlockLists) {
  const std::wstring key = L"lnkfile\\shellex\\ContextMenuHandlers\\Tool";
  MenuRegistry::setText(handlers(L"lnkfile") + L"\\Tool", L"", kMenuClsid);
  MenuRegistry::setText(handlers(L"lnkfile", kAnnaSid) + L"\\Tool", L"", kMenuClsid);
  // The same class is on both registry views of the machine's list, once in lower case. Enable
  // must find it in each view and without regard to case.
  MenuRegistry::setText(registry_.blockList(), toLower(kMenuClsid), L"", REG_SZ, KEY_WOW64_64KEY);
  MenuRegistry::setText(registry_.blockList(), kMenuClsid, L"", REG_SZ, KEY_WOW64_32KEY);
  MenuRegistry::setText(registry_.userBlockList(kAnnaSid), kMenuClsid, L"");
  MenuRegistry::setText(registry_.userBlockList(kBertSid), kMenuClsid, L"");
  // A second class on Bert's list is there to survive: taking one class off must not clear the
  // list.
  MenuRegistry::setText(registry_.userBlockList(kBertSid), L"{00000000-0000-0000-0000-00000000000B}", L"");

  // The machine's list holds it: one user cannot take it off.
  EXPECT_FALSE(act(scanned(key, kAnnaSid), Action::Enable));
  EXPECT_EQ(message_,
            L"Blocked for every user by an administrator (the Windows block list of this PC holds it): it cannot be "
            L"enabled for one user.");
  // The refusal comes before anything is written. Anna's own list still holds the class, although
  // taking it off there would have been possible.
  EXPECT_TRUE(MenuRegistry::hasValue(registry_.userBlockList(kAnnaSid), kMenuClsid));

  // For the machine's entry it comes off both views and every signed-in user's list.
  EXPECT_TRUE(act(scanned(key), Action::Enable)) << message_;
  EXPECT_FALSE(MenuRegistry::hasValue(registry_.blockList(), kMenuClsid, KEY_WOW64_64KEY));
  EXPECT_FALSE(MenuRegistry::hasValue(registry_.blockList(), kMenuClsid, KEY_WOW64_32KEY));
  EXPECT_FALSE(MenuRegistry::hasValue(registry_.userBlockList(kAnnaSid), kMenuClsid));
  EXPECT_FALSE(MenuRegistry::hasValue(registry_.userBlockList(kBertSid), kMenuClsid));
  EXPECT_TRUE(MenuRegistry::hasValue(registry_.userBlockList(kBertSid), L"{00000000-0000-0000-0000-00000000000B}"));
  EXPECT_EQ(scanned(key).flags & EntryFlag::disabled, 0u);
  EXPECT_EQ(scanned(key, kAnnaSid).flags & EntryFlag::disabled, 0u);

  // Taken off the list, then the move back fails: the message says the first change stays.
  MenuRegistry::setText(handlers(L"lnkfile", L"", L"-ContextMenuHandlers") + L"\\Parked", L"", kMenuClsid);
  MenuRegistry::setText(registry_.blockList(), kMenuClsid, L"", REG_SZ, KEY_WOW64_64KEY);
  EXPECT_FALSE(act(scanned(L"lnkfile\\shellex\\ContextMenuHandlers\\Parked"), Action::Enable));
  EXPECT_EQ(message_, std::wstring(kKeyOwnPermissionsText) + L" (It was already taken off the Windows block list.)");
  EXPECT_FALSE(MenuRegistry::hasValue(registry_.blockList(), kMenuClsid, KEY_WOW64_64KEY));
}

// A link a user plants in their own hive never leads a change elsewhere (into the machine's keys).
TEST_F(ContextMenuActionsTest, LinksInAUsersHiveAreRefused) {
  // The machine's verb is the one that would be hit if a change made for Anna followed her link.
  const std::wstring victim = verbPath(L"*", L"victim");
  MenuRegistry::setText(victim + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  MenuRegistry::createKey(classes(kAnnaSid) + L"\\*");
  // Only the shell key in the middle of the path is a link. The verb's own key is an ordinary one,
  // so checking just the last key would not notice it.
  MenuRegistry::createLink(classes(kAnnaSid) + L"\\*\\shell", registry_.classes() + L"\\*\\shell");
  const Entry planted = scanned(L"*\\shell\\victim", kAnnaSid);  // reading follows it; changing must not
  for (Action action : {Action::Disable, Action::Delete}) {
    EXPECT_FALSE(act(planted, action));
    EXPECT_EQ(message_, kKeyLinkText);
  }
  EXPECT_FALSE(MenuRegistry::hasValue(victim, L"LegacyDisable"));
  EXPECT_TRUE(MenuRegistry::exists(victim + L"\\command"));
  MenuRegistry::removeLink(classes(kAnnaSid) + L"\\*\\shell");

  // The same for a user's block list that leads to the machine's.
  MenuRegistry::setText(handlers(L"*", kAnnaSid) + L"\\Tool", L"", kMenuClsid);
  MenuRegistry::setText(registry_.blockList(), kMenuClsid, L"", REG_SZ, KEY_WOW64_64KEY);
  const std::wstring userList = registry_.userBlockList(kAnnaSid);
  // The key above the list has to exist before a link can be put into it, so the path is cut at
  // its last backslash.
  MenuRegistry::createKey(userList.substr(0, userList.rfind(L'\\')));
  MenuRegistry::createLink(userList, registry_.blockList());
  MenuEntryTarget target;
  std::wstring message;
  // The list helper is called directly. Enable for a single user is refused when the machine's
  // list holds the class, as it does here, so act() could end with that text and never show the
  // one about the link.
  ASSERT_TRUE(resolveContextMenuEntry(scanned(L"*\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid), target, message));
  EXPECT_FALSE(removeFromBlockLists(target, kMenuClsid, message));
  EXPECT_EQ(message, kKeyLinkText);
  EXPECT_TRUE(MenuRegistry::hasValue(registry_.blockList(), kMenuClsid, KEY_WOW64_64KEY));
  MenuRegistry::removeLink(userList);
}

TEST_F(ContextMenuActionsTest, EntriesThatAreGoneOrHaveNoProgram) {
  MenuRegistry::setText(handlers(L"*") + L"\\Plain", L"", L"no class here");
  MenuRegistry::setText(verbPath(L"*", L"tool") + L"\\command", L"", L"C:\\Tools\\tool.exe");
  const Entry plain = scanned(L"*\\shellex\\ContextMenuHandlers\\Plain");
  MenuEntryTarget target;
  std::wstring message;
  ASSERT_TRUE(resolveContextMenuEntry(plain, target, message)) << message;
  // Disable is called below act() on purpose. The scan gives a handler without a class the
  // fixedState flag, and the refusal for that flag could hide the text checked here.
  EXPECT_FALSE(disableContextMenuEntry(target, plain, message));
  EXPECT_EQ(message, L"Explorer already skips it: no program is registered for it.");

  const Entry verb = scanned(L"*\\shell\\tool");
  // The entry was scanned while the verb existed and now points at nothing. All three actions must
  // notice this and give the same text without recreating the key.
  MenuRegistry::removeTree(verbPath(L"*", L"tool"));
  for (Action action : {Action::Disable, Action::Enable, Action::Delete}) {
    EXPECT_FALSE(act(verb, action));
    EXPECT_EQ(message_, kMenuEntryGoneText);
  }
  EXPECT_EQ(notices_, 0);
}

TEST_F(ContextMenuActionsTest, AutorunsContainerWithEntriesIsNotDeleted) {
  // With a class in its own default value the container counts as a handler and is listed, so
  // Delete can be asked for it. Deleting the key would take the parked handler below it along.
  MenuRegistry::setText(handlers(L"*") + L"\\AutorunsDisabled", L"", kMenuClsid);
  MenuRegistry::setText(handlers(L"*") + L"\\AutorunsDisabled\\Parked", L"", kMenuClsid);
  EXPECT_FALSE(act(scanned(L"*\\shellex\\ContextMenuHandlers\\AutorunsDisabled"), Action::Delete));
  EXPECT_EQ(message_, L"It also holds the entries Autoruns switched off: delete it in Autoruns or Registry Editor.");
  EXPECT_TRUE(MenuRegistry::exists(handlers(L"*") + L"\\AutorunsDisabled\\Parked"));
}

TEST_F(ContextMenuActionsTest, DeleteKeepsABackupThatRestoreUses) {
  const std::wstring key = std::wstring(L"Directory\\shellex\\ContextMenuHandlers\\") + kMenuClsid;
  const std::wstring live = handlers(L"Directory") + L"\\" + kMenuClsid;
  MenuRegistry::setText(live, L"Note", L"kept");
  MenuRegistry::setText(live + L"\\Sub", L"Deep", L"also kept");
  // This snapshot is compared twice: with the entry kept in the backup and with the one scanned
  // after the restore. The keys were not made to inherit their permissions, and Delete accepts
  // that where a move would refuse.
  const Entry entry = scanned(key);
  EXPECT_TRUE(act(entry, Action::Delete)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(live));
  EXPECT_FALSE(listed(key));
  EXPECT_EQ(notices_, 1);

  const std::vector<AutorunBackupStore::Backup> backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].entry, entry);
  std::wstring error;
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, error)) << error;
  EXPECT_EQ(MenuRegistry::text(live, L"Note"), L"kept");
  EXPECT_EQ(MenuRegistry::text(live + L"\\Sub", L"Deep"), L"also kept");
  EXPECT_EQ(scanned(key), entry);
  EXPECT_EQ(notices_, 2);  // Explorer hears of the restored entry too
  // A restore that worked uses up its backup.
  EXPECT_TRUE(AutorunBackupStore::list().empty());
}

TEST_F(ContextMenuActionsTest, DeleteTakesTheKeyWhereItStandsNow) {
  const std::wstring aside = handlers(L"*", kAnnaSid, L"-ContextMenuHandlers") + L"\\Tool";
  MenuRegistry::setText(aside, L"", kMenuClsid);
  // The handler is set aside, so its listed key names the live place, where nothing stands. Delete
  // has to go by the real place, and the restore puts it back there, still switched off.
  const Entry entry = scanned(L"*\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid);
  EXPECT_TRUE(act(entry, Action::Delete)) << message_;
  EXPECT_FALSE(MenuRegistry::exists(aside));
  const std::vector<AutorunBackupStore::Backup> backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  std::wstring error;
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, error)) << error;
  EXPECT_EQ(MenuRegistry::text(aside, L""), kMenuClsid);
  EXPECT_EQ(scanned(L"*\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid).location, entry.location);
}

TEST_F(ContextMenuActionsTest, DeleteChangesNothingWithoutABackup) {
  const std::wstring path = verbPath(L"*", L"tool");
  MenuRegistry::setText(path + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  // Such a value makes the backup fail, and Delete depends on the backup. The key must therefore
  // still be there afterwards.
  MenuRegistry::setValueNamedWithNul(path + L"\\command");
  EXPECT_FALSE(act(scanned(L"*\\shell\\tool"), Action::Delete));
  EXPECT_EQ(message_, kNulNameBackupText);
  EXPECT_TRUE(MenuRegistry::exists(path + L"\\command"));

  // A link in the tree is refused before a backup is even tried.
  MenuRegistry::removeTree(path + L"\\command");
  MenuRegistry::createLink(path + L"\\jump", registry_.software());
  EXPECT_FALSE(act(scanned(L"*\\shell\\tool"), Action::Delete));
  EXPECT_EQ(message_, kKeyLinkText);
  MenuRegistry::removeLink(path + L"\\jump");
  EXPECT_TRUE(MenuRegistry::exists(path));
  // Neither attempt may leave a backup behind, since nothing was deleted that it could restore.
  EXPECT_TRUE(AutorunBackupStore::list().empty());
  EXPECT_EQ(notices_, 0);
}

// Disable moves a handler onto its set-aside place; an earlier, different copy there is backed up
// (as the switched-off entry it is) before it goes, and stays when it cannot be backed up.
TEST_F(ContextMenuActionsTest, AnEarlierCopyInTheWayIsBackedUpFirst) {
  const std::wstring key = std::wstring(L"*\\shellex\\ContextMenuHandlers\\") + kMenuClsid;
  const std::wstring live = handlers(L"*") + L"\\" + kMenuClsid;
  const std::wstring aside = handlers(L"*", L"", L"-ContextMenuHandlers") + L"\\" + kMenuClsid;
  // The live key holds version 2 and the one in the way will hold version 1, so the trees differ.
  // An equal tree would simply be replaced.
  MenuRegistry::setText(live, L"Version", L"2");
  MenuRegistry::inheritLikeWindows(handlers(L"*"));

  // The key in the way holds a value that cannot be backed up. Disable must stop there and leave
  // both keys alone, because moving on would lose the only copy.
  MenuRegistry::setValueNamedWithNul(aside);
  EXPECT_FALSE(act(scanned(key), Action::Disable));
  EXPECT_EQ(message_, std::wstring(L"An earlier copy of this entry is in the way and could not be backed up: ") +
                          kNulNameBackupText);
  EXPECT_EQ(MenuRegistry::text(live, L"Version"), L"2");
  EXPECT_TRUE(MenuRegistry::exists(aside));

  MenuRegistry::removeTree(aside);
  MenuRegistry::setText(aside, L"Version", L"1");
  const Entry entry = scanned(key);
  EXPECT_TRUE(act(entry, Action::Disable)) << message_;
  // The live version 2 has taken the place, and version 1 is now found only in the backup.
  EXPECT_EQ(MenuRegistry::text(aside, L"Version"), L"2");
  const std::vector<AutorunBackupStore::Backup> backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].entry.location, MenuRegistry::shown(aside));
  EXPECT_EQ(backups[0].entry.flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(backups[0].entry.key, entry.key);

  // Restoring it waits until the present copy is gone: nothing is overwritten.
  std::wstring error;
  // The place is taken by version 2, which Disable has just put there, so the restore is refused
  // and names that key.
  EXPECT_FALSE(AutorunBackupStore::restore(backups[0].id, error));
  EXPECT_EQ(error, MenuRegistry::shown(aside) + L" already exists: restoring would overwrite it.");
}

}  // namespace
}  // namespace corvantis::autostart
