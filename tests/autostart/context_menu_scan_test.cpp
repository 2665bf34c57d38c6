// The context-menu scan on real Classes keys the test writes below its own scratch key (machine
// and signed-in users), and the scan of the test prefix itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "autostart/contextmenu/context_menu.h"
#include "autostart/registry.h"
#include "core/signature.h"
#include "core/text.h"
#include "menu_registry.h"

namespace corvantis::autostart {
namespace {

using test::MenuRegistry;

// A key with this owner is treated as protected by Windows. The protection test gives it to one
// handler to bring that out.
const wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// The mask covers the six bits from 0x20 to 0x400. The last test expects none of them on the
// entries of an untouched prefix.
constexpr std::uint32_t kWarningBits = 0x7E0;

// Files in the Windows folder count as signed by Microsoft, as on Windows.
class MicrosoftSignsWindowsFiles {
 public:
  // The setter returns the reader that was active, and the destructor puts it back. What is
  // remembered about Windows' files is dropped on both sides, so that a verdict from one reader is
  // not used with the other. A test has to create this object before it scans and keep it until
  // the scan is done.
  MicrosoftSignsWindowsFiles()
      : previous_(setSignatureReader([](const std::wstring& path, HANDLE) {
          SignatureInfo info;
          // Searching backwards from position 0 can match only at the start of the text, so this
          // asks whether the path begins with the folder. Lower case makes C:\Windows match too,
          // and the closing backslash keeps a folder such as C:\WindowsOld out.
          const bool windows = toLower(path).rfind(L"c:\\windows\\", 0) == 0;
          info.status = windows ? SignatureStatus::Signed : SignatureStatus::Unsigned;
          if (windows) info.signer = L"Microsoft Windows";
          return info;
        })) {
    forgetWindowsOwnFiles();
  }
  ~MicrosoftSignsWindowsFiles() {
    setSignatureReader(previous_);
    forgetWindowsOwnFiles();
  }

 private:
  SignatureReader previous_;
};

// A test registers classes with server(), puts handlers that name them below a menu class with
// handler(), scans once and picks single entries out of the result with only(). There are no users
// at the start; a test that needs one adds it. Since the entries are compared field by field, a
// changed text in the scan shows up here.
class ContextMenuScanTest : public ::testing::Test {
 protected:
  std::wstring machine(const std::wstring& relative) const { return registry_.classes() + L"\\" + relative; }
  std::wstring user(const std::wstring& sid, const std::wstring& relative) const {
    return registry_.userClasses(sid) + L"\\" + relative;
  }
  // The name may itself hold a backslash. AutorunsDisabled\Parked, for example, gives a handler
  // inside that container, without a parameter of its own for it.
  static std::wstring handlerPath(const std::wstring& classes, const std::wstring& menuClass, const std::wstring& name,
                                  const wchar_t* place = L"ContextMenuHandlers") {
    return classes + L"\\" + menuClass + L"\\shellex\\" + place + L"\\" + name;
  }
  void handler(const std::wstring& classes, const std::wstring& menuClass, const std::wstring& name,
               const std::wstring& value, const wchar_t* place = L"ContextMenuHandlers") {
    MenuRegistry::setText(handlerPath(classes, menuClass, name, place), L"", value);
  }
  // The classes path decides for whom the class is registered. The same class can thus get one
  // file for the machine and another for a user. The name is the class's display text and is left
  // out when empty.
  void server(const std::wstring& classes, const std::wstring& clsid, const std::wstring& file,
              const std::wstring& name = L"") {
    MenuRegistry::setText(classes + L"\\CLSID\\" + clsid + L"\\InprocServer32", L"", file);
    if (!name.empty()) MenuRegistry::setText(classes + L"\\CLSID\\" + clsid, L"", name);
  }
  // The SID is part of the match, so a user's entry never passes for the machine's entry with the
  // same key.
  static std::vector<Entry> withKey(const ScanResult& result, const std::wstring& key, const std::wstring& sid = L"") {
    std::vector<Entry> found;
    for (const Entry& entry : result.entries) {
      if (equalsNoCase(entry.key, key) && entry.sid == sid) found.push_back(entry);
    }
    return found;
  }
  // A duplicate fails here just as a missing entry does. The check is not fatal, so an empty entry
  // goes back and the test runs on.
  static Entry only(const ScanResult& result, const std::wstring& key, const std::wstring& sid = L"") {
    const std::vector<Entry> found = withKey(result, key, sid);
    EXPECT_EQ(found.size(), 1u) << key;
    return found.empty() ? Entry{} : found.front();
  }

  MenuRegistry registry_{L"ctxscan"};
};

TEST_F(ContextMenuScanTest, HandlerEntryFields) {
  // The blanks around the class must not reach the entry: its command is expected to be the bare
  // class.
  handler(registry_.classes(), L"*", L"Tool", L" " + std::wstring(kMenuClsid) + L" ");
  server(registry_.classes(), kMenuClsid, L"C:\\no such folder\\tool.dll", L"Tool &Menu");
  const ScanResult result = scanContextMenu();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_TRUE(result.unread.empty());
  // The whole entry is compared, so each field that is not set here is expected to be empty or
  // zero.
  Entry expected;
  expected.kind = Kind::ContextMenu;
  expected.source = L"Menu_Handler";
  expected.user = L"Machine";
  expected.key = L"*\\shellex\\ContextMenuHandlers\\Tool";
  expected.name = L"Tool";  // the key is not the CLSID, so its own name stays
  expected.location = MenuRegistry::shown(handlerPath(registry_.classes(), L"*", L"Tool"));
  expected.command = kMenuClsid;
  expected.image = L"C:\\no such folder\\tool.dll";
  expected.detail = L"Explorer right-click on any file";
  expected.group = L"*";
  // The folder does not exist, so the missing file is the only thing flagged. The handler stays
  // listed and can be switched.
  expected.flags = cmdline::missingFile;
  EXPECT_EQ(only(result, expected.key), expected);
}

TEST_F(ContextMenuScanTest, AClsidNamedHandlerShowsItsClassName) {
  // The key's name is already a class, so the text in the value plays no part, and neither does
  // the mark at its start.
  handler(registry_.classes(), L"Directory\\Background", kMenuClsid, L"[CC]ignored");
  server(registry_.classes(), kMenuClsid, kShell32, L"&Open && Print");
  const Entry entry =
      only(scanContextMenu(), std::wstring(L"Directory\\Background\\shellex\\ContextMenuHandlers\\") + kMenuClsid);
  // The class's text is written as a menu caption: a single ampersand marks the access key and is
  // dropped, and a doubled one stands for a real one. So "&Open && Print" is shown as "Open &
  // Print".
  EXPECT_EQ(entry.name, L"Open & Print");
  EXPECT_EQ(entry.flags & EntryFlag::disabled, 0u);  // the name decides; the mark in the value does not count
  EXPECT_EQ(entry.group, L"Directory\\Background");
}

TEST_F(ContextMenuScanTest, SwitchedOffAndSetAsideHandlers) {
  const std::wstring classes = registry_.classes();
  server(classes, kMenuClsid, kShell32);
  // Live and in Autoruns' container: once, live.
  handler(classes, L"Drive", L"Both", kMenuClsid);
  // The same name stands in two places here. Explorer loads the live one, so the entry must show
  // the live state and appear only once.
  handler(classes, L"Drive", L"AutorunsDisabled\\Both", kMenuClsid);
  // Only in Autoruns' container.
  handler(classes, L"Drive", L"AutorunsDisabled\\Parked", kMenuClsid);
  // Live and set aside: once, live; only set aside.
  handler(classes, L"Drive", L"Twice", kMenuClsid);
  handler(classes, L"Drive", L"Twice", kMenuClsid, L"-ContextMenuHandlers");
  handler(classes, L"Drive", L"Aside", kMenuClsid, L"-ContextMenuHandlers");
  // Marked the way CCleaner does.
  handler(classes, L"Drive", L"Marked", L"[CC] " + std::wstring(kMenuClsid));

  const ScanResult result = scanContextMenu();
  ASSERT_TRUE(result.complete) << result.error;
  const std::wstring prefix = L"Drive\\shellex\\ContextMenuHandlers\\";
  struct Case {
    const wchar_t* name;
    std::wstring location;
    const wchar_t* state;  // the detail after the class text
    bool disabled;
  };
  // All five are looked up under the live prefix, wherever they stand. Parked, for example, is
  // found as ContextMenuHandlers\Parked, while its location names the AutorunsDisabled key and its
  // detail says who set it aside.
  const Case cases[] = {
      {L"Both", handlerPath(classes, L"Drive", L"Both"), L"", false},
      {L"Parked", handlerPath(classes, L"Drive", L"AutorunsDisabled\\Parked"), L" \u00B7 set aside by Autoruns", true},
      {L"Twice", handlerPath(classes, L"Drive", L"Twice"), L"", false},
      {L"Aside", handlerPath(classes, L"Drive", L"Aside", L"-ContextMenuHandlers"),
       L" \u00B7 set aside under shellex\\-ContextMenuHandlers", true},
      {L"Marked", handlerPath(classes, L"Drive", L"Marked"), L" \u00B7 switched off the way CCleaner does", true},
  };
  for (const Case& c : cases) {
    const Entry entry = only(result, prefix + c.name);
    EXPECT_EQ(entry.location, MenuRegistry::shown(c.location)) << c.name;
    EXPECT_EQ(entry.detail, std::wstring(L"Explorer right-click on a drive") + c.state) << c.name;
    EXPECT_EQ((entry.flags & EntryFlag::disabled) != 0, c.disabled) << c.name;
    EXPECT_EQ(entry.command, kMenuClsid) << c.name;
  }
  EXPECT_TRUE(withKey(result, prefix + L"AutorunsDisabled").empty());  // a container, not a handler
}

TEST_F(ContextMenuScanTest, AnAutorunsContainerThatIsAHandlerItself) {
  server(registry_.classes(), kMenuClsid, kShell32);
  // A class in the container's own default value makes it a live handler. It is then listed like
  // one, while the key below it still counts as set aside.
  handler(registry_.classes(), L"Folder", L"AutorunsDisabled", kMenuClsid);
  handler(registry_.classes(), L"Folder", L"AutorunsDisabled\\Inner", kMenuClsid);
  const ScanResult result = scanContextMenu();
  EXPECT_EQ(only(result, L"Folder\\shellex\\ContextMenuHandlers\\AutorunsDisabled").flags & EntryFlag::disabled, 0u);
  EXPECT_NE(only(result, L"Folder\\shellex\\ContextMenuHandlers\\Inner").flags & EntryFlag::disabled, 0u);
}

TEST_F(ContextMenuScanTest, BlockListsAndTheirViews) {
  const std::wstring classes = registry_.classes();
  const std::wstring thirtyTwo = L"{77777777-2222-3333-4444-555555555555}";
  server(classes, kMenuClsid, kShell32);
  // This class has a server only in the 32-bit part of the machine's classes, so its handler gets
  // the note about 32-bit programs.
  MenuRegistry::setText(registry_.software() + L"\\WOW6432Node\\Classes\\CLSID\\" + thirtyTwo + L"\\InprocServer32",
                        L"", kShell32);
  handler(classes, L"*", L"Blocked64", kMenuClsid);
  handler(classes, L"*", L"Only32", thirtyTwo);
  handler(classes, L"*", L"AsideAndBlocked", kMenuClsid, L"-ContextMenuHandlers");
  MenuRegistry::setText(registry_.blockList(), kMenuClsid, L"", REG_SZ, KEY_WOW64_64KEY);
  // The 32-bit view of the machine's list is its own key (Wow6432Node) under WOW64 redirection.
  MenuRegistry::setText(registry_.blockList(), L"{77777777-2222-3333-4444-555555555555}", L"", REG_SZ, KEY_WOW64_32KEY);
  // This checks the test's own setup. The first 9 characters, "Software\", are cut off and the
  // rest is put below Wow6432Node, to make sure that the flag above really wrote to the separate
  // 32-bit key. Otherwise the class would be on the list that Blocked64 is meant for.
  ASSERT_TRUE(MenuRegistry::hasValue(L"Software\\Wow6432Node\\" + registry_.blockList().substr(9), thirtyTwo));

  const ScanResult result = scanContextMenu();
  ASSERT_TRUE(result.complete) << result.error;
  const Entry blocked = only(result, L"*\\shellex\\ContextMenuHandlers\\Blocked64");
  EXPECT_EQ(blocked.detail,
            L"Explorer right-click on any file \u00B7 on the Windows block list (hidden in every menu) "
            L"\u00B7 Explorer applies changes after a restart");
  EXPECT_EQ(blocked.flags & EntryFlag::disabled, EntryFlag::disabled);
  // The handler is blocked through the 32-bit list and loads only in 32-bit programs. The notes
  // come in a fixed order: the block list first, then the 32-bit note, and the restart note last.
  const Entry only32 = only(result, L"*\\shellex\\ContextMenuHandlers\\Only32");
  EXPECT_EQ(only32.detail,
            L"Explorer right-click on any file \u00B7 on the Windows block list (hidden in every menu) "
            L"\u00B7 32-bit programs only \u00B7 Explorer applies changes after a restart");
  // Set aside wins over the block list; the restart note stays.
  EXPECT_EQ(only(result, L"*\\shellex\\ContextMenuHandlers\\AsideAndBlocked").detail,
            L"Explorer right-click on any file \u00B7 set aside under shellex\\-ContextMenuHandlers \u00B7 Explorer "
            L"applies changes after a restart");
}

TEST_F(ContextMenuScanTest, UsersAndTheMachineAreApart) {
  registry_.addUser(kAnnaSid, L"anna");
  // This user is signed in but has no classes of their own, so the scan must give no entry for
  // them and must not call itself incomplete.
  registry_.addUser(kBertSid, L"bert", false);  // signed in, no Classes hive
  server(registry_.classes(), kMenuClsid, L"C:\\Machine\\tool.dll");
  // A user's own registration of a class comes before the machine's. The same class therefore
  // loads a different file for Anna, and this affects the machine's handler as well as hers.
  server(registry_.userClasses(kAnnaSid), kMenuClsid, L"C:\\Anna\\tool.dll");
  handler(registry_.classes(), L"exefile", L"Tool", kMenuClsid);
  handler(registry_.userClasses(kAnnaSid), L"exefile", L"Tool", kMenuClsid);
  MenuRegistry::setText(registry_.userBlockList(kAnnaSid), kOtherClsid, L"");
  server(registry_.classes(), kOtherClsid, kShell32);
  handler(registry_.userClasses(kAnnaSid), L"exefile", L"Other", kOtherClsid);

  const ScanResult result = scanContextMenu();
  ASSERT_TRUE(result.complete) << result.error;
  const Entry machineEntry = only(result, L"exefile\\shellex\\ContextMenuHandlers\\Tool");
  EXPECT_EQ(machineEntry.image, L"C:\\Machine\\tool.dll");
  // The machine's entry shows the machine's file and adds a note on who gets another one. Without
  // it, a foreign file loaded through a machine-wide handler would go unseen.
  EXPECT_EQ(machineEntry.detail,
            L"Explorer right-click on a program (.exe) \u00B7 loads another file for anna: "
            L"C:\\Anna\\tool.dll");
  const Entry annaEntry = only(result, L"exefile\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid);
  EXPECT_EQ(annaEntry.user, L"anna");
  EXPECT_EQ(annaEntry.image, L"C:\\Anna\\tool.dll");
  EXPECT_EQ(annaEntry.flags & EntryFlag::perUser, EntryFlag::perUser);
  // Anna's own entry already shows her file, so it needs no such note.
  EXPECT_EQ(annaEntry.detail, L"Explorer right-click on a program (.exe)");
  EXPECT_EQ(annaEntry.location, MenuRegistry::shown(handlerPath(registry_.userClasses(kAnnaSid), L"exefile", L"Tool")));
  // Anna's own block list holds the class for her only.
  EXPECT_NE(only(result, L"exefile\\shellex\\ContextMenuHandlers\\Other", kAnnaSid).flags & EntryFlag::disabled, 0u);
  // Bert has no classes hive, so nothing may be listed under his SID.
  EXPECT_TRUE(std::none_of(result.entries.begin(), result.entries.end(),
                           [](const Entry& entry) { return entry.sid == kBertSid; }));
}

TEST_F(ContextMenuScanTest, HandlersWithoutAClass) {
  handler(registry_.classes(), L"AllFilesystemObjects", L"Named", L"  plain text  ");
  const Entry entry = only(scanContextMenu(), L"AllFilesystemObjects\\shellex\\ContextMenuHandlers\\Named");
  // A value that is no class is still shown as the command, without its outer blanks, so the user
  // can see what the key holds.
  EXPECT_EQ(entry.command, L"plain text");
  EXPECT_EQ(entry.image, L"");
  // The comparison is exact. The entry cannot be switched, since Explorer skips it anyway, but it
  // is not marked as disabled and nothing else is flagged.
  EXPECT_EQ(entry.flags, EntryFlag::fixedState);
  EXPECT_EQ(entry.detail,
            L"Explorer right-click on any file or folder \u00B7 Explorer skips it: no program is registered for it");

  // The first 200 of a class key are listed; more give neither entries nor a problem.
  RegKey handlers;
  // The handlers are made through one open parent key, each by its short name. The parent stays
  // open during the loop, and the handles close themselves.
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, (registry_.classes() + L"\\Drive\\shellex\\ContextMenuHandlers").c_str(), 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, handlers.put(), nullptr),
      ERROR_SUCCESS);
  // The names run from h1000 to h1200, which makes 201, one more than the scan takes. The keys
  // have no value at all and still count towards the 200.
  for (int i = 0; i < 201; ++i) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(handlers.get(), (L"h" + std::to_wstring(1000 + i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
  }
  const ScanResult result = scanContextMenu();
  EXPECT_TRUE(result.complete) << result.error;
  // The group is the menu class, so this counts only the handlers made in the loop and not the one
  // under AllFilesystemObjects.
  EXPECT_EQ(
      std::count_if(result.entries.begin(), result.entries.end(), [](const Entry& e) { return e.group == L"Drive"; }),
      200);
}

TEST_F(ContextMenuScanTest, ShellExtensionPolicy) {
  server(registry_.classes(), kMenuClsid, kShell32);
  server(registry_.classes(), kOtherClsid, kShell32);
  handler(registry_.classes(), L"*", L"Approved", kMenuClsid);
  handler(registry_.classes(), L"*", L"NotApproved", kOtherClsid);
  // This handler is not approved either, but it is already switched off. It shows that the policy
  // must not lock an entry the user may want to switch on again.
  handler(registry_.classes(), L"*", L"Aside", kOtherClsid, L"-ContextMenuHandlers");
  const std::wstring policy = registry_.software() + L"\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
  const std::wstring approved =
      registry_.software() + L"\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  // With this value set to 1 Explorer loads only the extensions named in the Approved list. Until
  // the test writes that list, both handlers count as not approved.
  MenuRegistry::setDword(policy, L"EnforceShellExtensionSecurity", 1);

  const std::wstring note = L" \u00B7 Explorer skips it: not approved under the shell extension policy";
  {
    // No Approved list at all: nothing is approved.
    const ScanResult result = scanContextMenu();
    const Entry entry = only(result, L"*\\shellex\\ContextMenuHandlers\\Approved");
    EXPECT_EQ(entry.detail, L"Explorer right-click on any file" + note);
    EXPECT_EQ(entry.flags & EntryFlag::fixedState, EntryFlag::fixedState);
    // Switched off already: noted, but it may still be switched on.
    const Entry aside = only(result, L"*\\shellex\\ContextMenuHandlers\\Aside");
    EXPECT_EQ(aside.flags & EntryFlag::fixedState, 0u);
  }
  // The class is approved by a value that has the class as its name; the text of the value is
  // empty. Only the handler with this class loses the note.
  MenuRegistry::setText(approved, kMenuClsid, L"");
  {
    const ScanResult result = scanContextMenu();
    EXPECT_EQ(only(result, L"*\\shellex\\ContextMenuHandlers\\Approved").detail, L"Explorer right-click on any file");
    EXPECT_EQ(only(result, L"*\\shellex\\ContextMenuHandlers\\NotApproved").detail,
              L"Explorer right-click on any file" + note);
  }
  // An Approved list that cannot be read turns the policy off, silently.
  MenuRegistry::setDacl(approved, L"D:(D;;0x1;;;WD)(A;;KA;;;WD)");
  {
    const ScanResult result = scanContextMenu();
    EXPECT_TRUE(result.complete) << result.error;
    EXPECT_EQ(only(result, L"*\\shellex\\ContextMenuHandlers\\NotApproved").detail,
              L"Explorer right-click on any file");
  }
  // Full access comes back, so that nothing done with the key later runs into the denial.
  MenuRegistry::setDacl(approved, L"D:(A;;KA;;;WD)");
}

TEST_F(ContextMenuScanTest, ProblemsAreReportedAndTheScanGoesOn) {
  server(registry_.classes(), kMenuClsid, kShell32);
  handler(registry_.classes(), L"*", L"Tool", kMenuClsid);
  registry_.addUser(kAnnaSid, L"anna");
  // This user causes the first problem, a list of signed-in users that cannot be read in full.
  // Anna is still scanned.
  registry_.addUnlistedUser(kBertSid);
  handler(registry_.userClasses(kAnnaSid), L"*", L"Tool", kMenuClsid);
  MenuRegistry::setText(registry_.blockList(), kOtherClsid, L"");
  MenuRegistry::setDacl(registry_.blockList(), L"D:(D;;0x1;;;WD)(A;;KA;;;WD)");

  const ScanResult result = scanContextMenu();
  // Problems make the result incomplete, but the entries that could be read stay in it.
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.unread.empty());
  // The texts follow one another in the order of the scan, with a space between them. Only the
  // machine's list is locked, yet it gives two sentences: that list applies to Anna's handlers
  // too, so her state is uncertain as well.
  EXPECT_EQ(result.error, L"Cannot read the list of signed-in users (" +
                              MenuRegistry::shown(registry_.software() + L"\\Users") +
                              L"). Cannot read a Shell Extensions\\Blocked list for Machine. Cannot read a Shell "
                              L"Extensions\\Blocked list for anna.");
  EXPECT_EQ(withKey(result, L"*\\shellex\\ContextMenuHandlers\\Tool").size(), 1u);
  EXPECT_EQ(withKey(result, L"*\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid).size(), 1u);
  MenuRegistry::setDacl(registry_.blockList(), L"D:(A;;KA;;;WD)");

  // The reporting is called directly, because these errors are hard to bring about with real keys.
  // Both calls go to the same scan, and the second text is added after the first. ERROR_MORE_DATA
  // gets a text of its own about too many subkeys, and the other code gets the system's message.
  ContextMenuScan scan;
  reportMenuReadProblem(scan, ClassesHive(), L"*\\shellex\\ContextMenuHandlers", ERROR_MORE_DATA);
  reportMenuReadProblem(scan, ClassesHive(), L"Drive\\shell", ERROR_ACCESS_DENIED);
  EXPECT_EQ(scan.error, L"Cannot read " + MenuRegistry::shown(registry_.classes()) +
                            L"\\*\\shellex\\ContextMenuHandlers: it has too many subkeys. Cannot read " +
                            MenuRegistry::shown(registry_.classes()) + L"\\Drive\\shell: " +
                            systemMessageText(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(scan.complete);
}

TEST_F(ContextMenuScanTest, AUserWhoSignsOutLosesTheirEntries) {
  registry_.addUser(kAnnaSid, L"anna");
  server(registry_.classes(), kMenuClsid, kShell32);
  handler(registry_.userClasses(kAnnaSid), L"*", L"Tool", kMenuClsid);
  // The hive's own key cannot be queried any more, as after signing out; its keys still read.
  MenuRegistry::setDacl(registry_.userClasses(kAnnaSid), L"D:(D;;0x1;;;WD)(A;;KA;;;WD)");
  const ScanResult result = scanContextMenu();
  // Access is put back before the checks, so the key is usable again whatever they find.
  MenuRegistry::setDacl(registry_.userClasses(kAnnaSid), L"D:(A;;KA;;;WD)");
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"anna signed out during the scan.");
  // Entries from a hive that went away during the scan might be half read, so none of them is
  // kept.
  EXPECT_TRUE(withKey(result, L"*\\shellex\\ContextMenuHandlers\\Tool", kAnnaSid).empty());
}

TEST_F(ContextMenuScanTest, WindowsProtection) {
  // Without this reader the outcome would depend on the real signatures of the files in the
  // prefix. It must stay in place until the scan below is done.
  MicrosoftSignsWindowsFiles signatures;
  server(registry_.classes(), kMenuClsid, kShell32);
  server(registry_.classes(), kOtherClsid, L"C:\\Tools\\tool.dll");
  handler(registry_.classes(), L"*", L"Windows", kMenuClsid);
  handler(registry_.classes(), L"*", L"WindowsAside", kMenuClsid, L"-ContextMenuHandlers");
  handler(registry_.classes(), L"*", L"Protected", kOtherClsid);
  handler(registry_.classes(), L"*", L"Mine", kOtherClsid);
  registry_.addUser(kAnnaSid, L"anna");
  handler(registry_.userClasses(kAnnaSid), L"*", L"Windows", kMenuClsid);
  {
    // The inner block closes the key before the scan. WRITE_OWNER is the one right needed here,
    // since only the owner is changed.
    RegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, handlerPath(registry_.classes(), L"*", L"Protected").c_str(), 0,
                            WRITE_OWNER, key.put()),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW((std::wstring(L"O:") + kTrustedInstaller).c_str(),
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    // The conversion allocates the descriptor, so it is handed to an owner at once, before the
    // next check can leave the test.
    LocalMemory owner(descriptor);
    ASSERT_EQ(RegSetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  }
  const ScanResult result = scanContextMenu();
  const std::wstring prefix = L"*\\shellex\\ContextMenuHandlers\\";
  // 0x1c is 0x10 + 0x8 + 0x4: the entry is marked as Windows' own and can be neither deleted nor
  // switched.
  EXPECT_EQ(only(result, prefix + L"Windows").flags, 0x1cu);
  // 0x19 is 0x10 + 0x8 + 0x1. The entry is off, so bit 0x4 is left out and it can be switched on
  // again, but it still cannot be deleted.
  EXPECT_EQ(only(result, prefix + L"WindowsAside").flags, 0x19u);
  const Entry owned = only(result, prefix + L"Protected");
  // Of the three bits only 0x8 and 0x4 are set. The key's owner bars switching and deleting, while
  // the file comes from another folder, so the entry does not count as Windows' own. Mine has the
  // same file without that owner and gets none of the three.
  EXPECT_EQ(owned.flags & 0x1c, 0xcu);
  EXPECT_EQ(owned.detail, L"Explorer right-click on any file \u00B7 Windows protects its key");
  EXPECT_EQ(only(result, prefix + L"Mine").flags & 0x1c, 0u);
  // The class is the same one that is protected for the machine. In a user's hive the handler was
  // put there for that user, so it stays free to be changed.
  EXPECT_EQ(only(result, prefix + L"Windows", kAnnaSid).flags, EntryFlag::perUser);
}

// Verbs.

class MenuVerbTest : public ContextMenuScanTest {
 protected:
  std::wstring verbPath(const std::wstring& menuClass, const std::wstring& verb, const std::wstring& sid = L"") const {
    return (sid.empty() ? registry_.classes() : registry_.userClasses(sid)) + L"\\" + menuClass + L"\\shell\\" + verb;
  }
  // With an empty command only the verb's key is made, without a command key below it.
  void verb(const std::wstring& menuClass, const std::wstring& name, const std::wstring& command,
            const std::wstring& sid = L"") {
    if (command.empty()) {
      MenuRegistry::createKey(verbPath(menuClass, name, sid));
    } else {
      MenuRegistry::setText(verbPath(menuClass, name, sid) + L"\\command", L"", command);
    }
  }
};

TEST_F(MenuVerbTest, StatesOfVerbs) {
  const std::wstring notepad = L"\"C:\\windows\\notepad.exe\" \"%1\"";
  struct Case {
    const wchar_t* name;
    bool legacy, programmatic;
    DWORD velocity;  // 0: none
    bool listed;
    const wchar_t* state;
  };
  // A verb that is only hidden, by ProgrammaticAccessOnly or by the number 6527944, is left out of
  // the list. LegacyDisable brings it back as switched off, since that is a state the user can
  // undo. All three values together are recognised as the work of ContextMenuManager, and another
  // number such as 42 changes nothing.
  const Case cases[] = {
      {L"Plain", false, false, 0, true, L""},
      {L"Hidden", false, true, 0, false, L""},
      {L"HiddenByVelocity", false, false, 6527944, false, L""},
      {L"OtherVelocity", false, false, 42, true, L""},
      {L"Legacy", true, false, 0, true, L" \u00B7 switched off (LegacyDisable)"},
      {L"LegacyAndHidden", true, true, 0, true, L" \u00B7 switched off (LegacyDisable)"},
      {L"ThreeWays", true, true, 6527944, true, L" \u00B7 switched off by ContextMenuManager"},
  };
  for (const Case& c : cases) {
    verb(L"*", c.name, notepad);
    if (c.legacy) MenuRegistry::setText(verbPath(L"*", c.name), L"LegacyDisable", L"");
    if (c.programmatic) MenuRegistry::setText(verbPath(L"*", c.name), L"ProgrammaticAccessOnly", L"");
    if (c.velocity) MenuRegistry::setDword(verbPath(L"*", c.name), L"HideBasedOnVelocityId", c.velocity);
  }
  // The hide mark counts only as a REG_DWORD.
  verb(L"*", L"TextVelocity", notepad);
  // The digits are the same as in the hidden case above, but stored as text, so the verb stays
  // listed.
  MenuRegistry::setText(verbPath(L"*", L"TextVelocity"), L"HideBasedOnVelocityId", L"6527944");

  const ScanResult result = scanContextMenu();
  ASSERT_TRUE(result.complete) << result.error;
  for (const Case& c : cases) {
    const std::vector<Entry> found = withKey(result, std::wstring(L"*\\shell\\") + c.name);
    // This check is fatal because the lines below use the first element. An unlisted case ends
    // after it.
    ASSERT_EQ(found.size(), c.listed ? 1u : 0u) << c.name;
    if (!c.listed) continue;
    EXPECT_EQ(found[0].detail, std::wstring(L"Explorer right-click on any file") + c.state) << c.name;
    // The disabled flag follows LegacyDisable alone; the other two values never set it.
    EXPECT_EQ((found[0].flags & EntryFlag::disabled) != 0, c.legacy) << c.name;
    EXPECT_EQ(found[0].source, L"Menu_Verb");
    EXPECT_EQ(found[0].command, notepad);
    EXPECT_TRUE(equalsNoCase(found[0].image, L"C:\\windows\\notepad.exe")) << c.name << L" " << found[0].image;
  }
  EXPECT_EQ(withKey(result, L"*\\shell\\TextVelocity").size(), 1u);
}

TEST_F(MenuVerbTest, WindowsOwnVerbsAreNeverListed) {
  verb(L"Folder", L"open", L"explorer.exe");
  // The spelling RunAs checks that the verb's name is matched without regard to case.
  verb(L"exefile", L"RunAs", L"\"%1\"");
  verb(L"Directory", L"open", L"explorer.exe");
  const ScanResult result = scanContextMenu();
  EXPECT_TRUE(withKey(result, L"Folder\\shell\\open").empty());
  EXPECT_TRUE(withKey(result, L"exefile\\shell\\RunAs").empty());
  // The same verb name under Directory is listed, so it takes the menu class and the verb together
  // to leave an entry out.
  EXPECT_EQ(withKey(result, L"Directory\\shell\\open").size(), 1u);
}

TEST_F(MenuVerbTest, NamesNotesAndWhatRuns) {
  // The loader is replaced so that the names do not depend on the resources of real files. A
  // source with -1000 gives a caption, and any other gives empty text and reports failure. The
  // destructor puts the earlier loader back, even when a check ends the test early.
  class Loader {
   public:
    Loader()
        : previous_(setIndirectStringLoader([](const std::wstring& source, std::wstring& text) {
            text = source.find(L"-1000") != std::wstring::npos ? L"&Scan && Clean" : L"";
            return !text.empty();
          })) {}
    ~Loader() { setIndirectStringLoader(previous_); }

   private:
    IndirectStringLoader previous_;
  } loader;
  server(registry_.classes(), kMenuClsid, L"C:\\Tools\\handler.dll");
  // A name from MUIVerb through the loader; a shift-only verb run by a COM class.
  MenuRegistry::setText(verbPath(L"*", L"scan"), L"MUIVerb", L"@C:\\Tools\\res.dll,-1000");
  MenuRegistry::setText(verbPath(L"*", L"scan"), L"Extended", L"");
  // There is no command line here, only a class that runs the verb. The blank in front of it must
  // be dropped, so that the class is found and its file becomes the image.
  MenuRegistry::setText(verbPath(L"*", L"scan") + L"\\command", L"DelegateExecute", std::wstring(L" ") + kMenuClsid);
  // A name from the default value; no command, no class: the resource file is what loads.
  MenuRegistry::setText(verbPath(L"*", L"res"), L"", L"@%SystemRoot%\\system32\\shell32.dll,-2");
  // Neither text gives a name: the key's name stays.
  MenuRegistry::setText(verbPath(L"*", L"bare"), L"", L"  ");
  // A class through ExplorerCommandHandler, then through DropTarget.
  MenuRegistry::setText(verbPath(L"*", L"explorer"), L"ExplorerCommandHandler", kMenuClsid);
  MenuRegistry::setText(verbPath(L"*", L"drop") + L"\\DropTarget", L"CLSID", kMenuClsid);

  const ScanResult result = scanContextMenu();
  const Entry scan = only(result, L"*\\shell\\scan");
  EXPECT_EQ(scan.name, L"Scan & Clean");
  EXPECT_EQ(scan.command, kMenuClsid);
  EXPECT_EQ(scan.image, L"C:\\Tools\\handler.dll");
  EXPECT_EQ(scan.detail, L"Explorer right-click on any file \u00B7 Shift+right-click only");
  const Entry res = only(result, L"*\\shell\\res");
  EXPECT_EQ(res.name, L"res");
  // The replaced loader fails for this resource, so the key's name stays. The file named in the
  // resource text is still shown as the image, because it is the one file this verb leads to. The
  // command stays empty, as the verb has none.
  EXPECT_EQ(res.command, L"");
  EXPECT_TRUE(equalsNoCase(res.image, kShell32)) << res.image;
  EXPECT_EQ(res.payload, L"");
  EXPECT_EQ(only(result, L"*\\shell\\bare").name, L"bare");
  EXPECT_EQ(only(result, L"*\\shell\\explorer").image, L"C:\\Tools\\handler.dll");
  EXPECT_EQ(only(result, L"*\\shell\\drop").command, kMenuClsid);
}

TEST_F(MenuVerbTest, SubMenus) {
  registry_.addUser(kAnnaSid, L"anna");
  const std::wstring store =
      registry_.software() + L"\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CommandStore\\shell";
  MenuRegistry::setText(store + L"\\Tools.Second\\command", L"", L"C:\\windows\\notepad.exe");
  // This item exists in the store but has no command, so it must be passed over and must not end
  // the search.
  MenuRegistry::createKey(store + L"\\Tools.First");
  // The machine's SubCommands lead into the command store; the first item with a command wins.
  MenuRegistry::setText(verbPath(L"Directory", L"tools"), L"SubCommands", L"Tools.First; ..\\x ;Tools.Second");
  // A user's SubCommands lead nowhere.
  MenuRegistry::setText(verbPath(L"Directory", L"tools", kAnnaSid), L"SubCommands", L"Tools.Second");
  // ExtendedSubCommandsKey: a key of the hive, never above it.
  MenuRegistry::setText(verbPath(L"Drive", L"more"), L"ExtendedSubCommandsKey", L"Menus\\More");
  MenuRegistry::setText(registry_.classes() + L"\\Menus\\More\\shell\\one\\command", L"", L"C:\\windows\\regedit.exe");
  // With the dots followed, the path would leave the hive. The verb is still listed, but without a
  // program.
  MenuRegistry::setText(verbPath(L"Drive", L"up"), L"ExtendedSubCommandsKey", L"..\\Menus\\More");
  // An empty ExtendedSubCommandsKey: the verb's own shell key.
  MenuRegistry::setText(verbPath(L"Drive", L"own"), L"ExtendedSubCommandsKey", L"");
  // The command stands in a shell key below the verb itself, which is where an empty
  // ExtendedSubCommandsKey leads.
  MenuRegistry::setText(verbPath(L"Drive", L"own") + L"\\shell\\inner\\command", L"", L"C:\\windows\\hh.exe");

  const ScanResult result = scanContextMenu();
  const std::wstring note = L" \u00B7 opens a sub-menu";
  const Entry tools = only(result, L"Directory\\shell\\tools");
  EXPECT_TRUE(equalsNoCase(tools.image, L"C:\\windows\\notepad.exe")) << tools.image;
  EXPECT_EQ(tools.detail, L"Explorer right-click on a folder" + note);
  EXPECT_EQ(only(result, L"Directory\\shell\\tools", kAnnaSid).image, L"");
  EXPECT_TRUE(equalsNoCase(only(result, L"Drive\\shell\\more").image, L"C:\\windows\\regedit.exe"));
  EXPECT_EQ(only(result, L"Drive\\shell\\up").image, L"");
  EXPECT_TRUE(equalsNoCase(only(result, L"Drive\\shell\\own").image, L"C:\\windows\\hh.exe"));
}

// A verb counts as Windows' own only when its name comes from a Windows resource and its program
// is a Windows file too. The second verb lacks the resource and the third runs a program from
// another folder, so each misses one half and gets none of the three protection bits.
TEST_F(MenuVerbTest, WindowsOwnVerbsNeedWindowsFilesOnly) {
  MicrosoftSignsWindowsFiles signatures;
  const std::wstring resource = L"@%SystemRoot%\\system32\\shell32.dll,-1";
  MenuRegistry::setText(verbPath(L"*", L"own"), L"MUIVerb", resource);
  MenuRegistry::setText(verbPath(L"*", L"own") + L"\\command", L"", L"C:\\windows\\notepad.exe %1");
  MenuRegistry::setText(verbPath(L"*", L"noResource") + L"\\command", L"", L"C:\\windows\\notepad.exe %1");
  MenuRegistry::setText(verbPath(L"*", L"foreign"), L"MUIVerb", resource);
  MenuRegistry::setText(verbPath(L"*", L"foreign") + L"\\command", L"", L"C:\\Tools\\tool.exe %1");
  const ScanResult result = scanContextMenu();
  EXPECT_EQ(only(result, L"*\\shell\\own").flags & 0x1c, 0x1cu);
  EXPECT_EQ(only(result, L"*\\shell\\noResource").flags & 0x1c, 0u);
  EXPECT_EQ(only(result, L"*\\shell\\foreign").flags & 0x1c, 0u);
}

// The scan of the test prefix itself: what a fresh Windows-like machine holds raises nothing.
TEST(ContextMenuOfThePrefix, NoFalseAlarms) {
  // No scratch registry is set up here, so the scan reads the prefix's real keys. Only the
  // signatures are replaced, so that its own files count as Microsoft's.
  MicrosoftSignsWindowsFiles signatures;
  const ScanResult result = scanContextMenu();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_EQ(result.error, L"");
  for (const Entry& entry : result.entries) {
    EXPECT_EQ(entry.flags & (kWarningBits | EntryFlag::disabled), 0u) << entry.key;
    EXPECT_EQ(entry.flags & EntryFlag::windowsOwn, EntryFlag::windowsOwn) << entry.key << L" " << entry.image;
    // The notes in a detail text are joined to the class text by this dot. Its absence means that
    // the scan had nothing to remark about the entry.
    EXPECT_EQ(entry.detail.find(L'\u00B7'), std::wstring::npos) << entry.detail;
  }
}

}  // namespace
}  // namespace corvantis::autostart
