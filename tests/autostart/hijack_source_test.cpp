// From a hijack entry back to its exact place, and the watch list of the hijack kind.
#include "autostart/hijacks/source.h"

#include <gtest/gtest.h>

#include "autostart/hijacks/hijacks.h"
#include "autostart/hijacks/scan_context.h"
#include "hijack_fixture.h"

namespace corvantis::autostart {
namespace {

using test::entryOf;
using test::HijackRegistryTest;
using test::kUserSid;
using test::ScratchRegistryRoots;

// Checks how a stored entry (source name, key, account SID) is traced back to the registry place,
// folder or WMI namespace it came from, and how entries that fit no source are refused. Resolving
// either fills a HijackSource and returns true, or returns false with a message for the user.
// Neighbouring tests cover the comparison with Windows' default values, file name checks and the
// list of registry keys to watch. Tests that depend on particular user accounts run on the
// HijackRegistryTest fixture and add those accounts first; the others resolve from the entry
// alone.
const wchar_t kMismatch[] = L"The entry does not match its source: nothing was changed.";

TEST(HijackSource, RegistrySources) {
  // An empty sid marks a machine-wide entry, a filled one an entry in that user's hive. The view
  // is KEY_WOW64_64KEY for HKEY_LOCAL_MACHINE and 0 for HKEY_USERS, even in the 32-bit rows: those
  // reach their place through WOW6432Node in the path, not through a 32-bit view.
  struct Case {
    const wchar_t* source;
    const wchar_t* key;
    const wchar_t* sid;
    HijackSourceType type;
    HKEY root;
    const wchar_t* keyPath;
    REGSAM view;
    const wchar_t* valueName;
    bool canToggle;
    bool is32Bit;
  };
  const std::wstring user = kUserSid;
  // The rows show how the entry key is split. "0001\step" becomes a path ending in RunOnceEx\0001
  // plus the value "step", while "0001\" keeps the same path and an empty name, the key's default
  // value. For type Key, keyPath is the parent and valueName holds the last subkey, so "0\1" gives
  // ...\Logon\0 and "1". For ListItem, valueName is the value holding the whole list, and the
  // entry key is one item in it.
  const Case cases[] = {
      {L"IFEO_Debugger", L"notepad.exe", L"", HijackSourceType::OneValue, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe", KEY_WOW64_64KEY,
       L"Debugger", true, false},
      {L"IFEO_Debugger32", L"notepad.exe", L"", HijackSourceType::OneValue, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\notepad.exe",
       KEY_WOW64_64KEY, L"Debugger", true, true},
      {L"IFEO_FilterDebugger", L"app.exe\\f1", L"", HijackSourceType::OneValue, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\app.exe\\f1", KEY_WOW64_64KEY,
       L"Debugger", true, false},
      {L"TS_RunOnceEx", L"0001\\step", L"", HijackSourceType::ValueInKey, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
       L"CurrentVersion\\RunOnceEx\\0001",
       KEY_WOW64_64KEY, L"step", true, false},
      {L"TS_RunOnceEx", L"0001\\", L"", HijackSourceType::ValueInKey, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
       L"CurrentVersion\\RunOnceEx\\0001",
       KEY_WOW64_64KEY, L"", true, false},
      {L"COM_UserShadow32", L"{11111111-2222-3333-4444-555555555555}", kUserSid, HijackSourceType::Key, HKEY_USERS,
       L"S-1-5-21-7-7-7-1001_Classes\\Wow6432Node\\CLSID", 0, L"{11111111-2222-3333-4444-555555555555}", false, true},
      {L"Assoc_User", L"htafile", kUserSid, HijackSourceType::Key, HKEY_USERS,
       L"S-1-5-21-7-7-7-1001_Classes\\htafile\\shell\\open", 0, L"command", true, false},
      {L"Assoc_Machine", L"exefile", L"", HijackSourceType::OneValue, HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\Classes\\exefile\\shell\\open\\command", KEY_WOW64_64KEY, L"", false, false},
      {L"ClrProfiler", L"CORECLR_PROFILER", kUserSid, HijackSourceType::ValueGroup, HKEY_USERS,
       L"S-1-5-21-7-7-7-1001\\Environment", 0, L"", true, false},
      {L"GP_Logon", L"0\\1", kUserSid, HijackSourceType::Key, HKEY_USERS,
       L"S-1-5-21-7-7-7-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Logon\\0", 0, L"1",
       false, false},
      {L"BootExecute", L"x.exe", L"", HijackSourceType::ListItem, HKEY_LOCAL_MACHINE,
       L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", KEY_WOW64_64KEY, L"BootExecute", true, false},
  };
  for (const Case& c : cases) {
    // A new source for each row, so a field left unset by the resolver cannot pass on the previous
    // row's value.
    HijackSource source;
    std::wstring message;
    ASSERT_TRUE(resolveHijackSource(entryOf(c.source, c.key, 0, c.sid), source, message)) << c.source << L" " << message;
    EXPECT_EQ(source.type, c.type) << c.source;
    EXPECT_EQ(source.root, c.root) << c.source;
    EXPECT_EQ(source.keyPath, c.keyPath) << c.source;
    EXPECT_EQ(source.view, c.view) << c.source;
    EXPECT_EQ(source.valueName, c.valueName) << c.source;
    EXPECT_EQ(source.canToggle, c.canToggle) << c.source;
    EXPECT_EQ(source.is32Bit, c.is32Bit) << c.source;
  }
}

TEST(HijackSource, SourceDetails) {
  // One object serves all the calls below, so each resolve must also overwrite what the one before
  // left behind.
  HijackSource source;
  std::wstring message;
  // Without a SID the group lies in the machine's Environment key, not in the user's. The
  // lower-case key still selects the COR_ group, and the item names come back in upper case.
  ASSERT_TRUE(resolveHijackSource(entryOf(L"ClrProfiler", L"cor_profiler"), source, message));
  EXPECT_EQ(source.keyPath, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  ASSERT_EQ(source.items.size(), 5u);
  EXPECT_EQ(source.items[0], L"COR_ENABLE_PROFILING");
  EXPECT_EQ(source.items[4], L"COR_PROFILER_PATH_64");
  ASSERT_TRUE(resolveHijackSource(entryOf(L"TS_StartupPrograms", L"x.exe"), source, message));
  EXPECT_EQ(source.separator, L',');
  ASSERT_TRUE(resolveHijackSource(entryOf(L"PrintMonitor", L"Mine"), source, message));
  EXPECT_EQ(source.itemValue, L"Driver");
  // Stops the test before the null pointer would be dereferenced on the next line.
  ASSERT_NE(source.windowsOwnItems, nullptr);
  EXPECT_EQ(source.windowsOwnItems->size(), 8u);
  EXPECT_FALSE(source.canToggle);
  // Independent of canToggle, which is false for this same source.
  EXPECT_TRUE(source.switchedOffInsideKey);
  ASSERT_TRUE(resolveHijackSource(entryOf(L"Explorer_BHO", L"{11111111-2222-3333-4444-555555555555}"), source, message));
  // The print monitor just set this flag to true, so a resolver that failed to reset it would be
  // caught here.
  EXPECT_FALSE(source.switchedOffInsideKey);
  // The key must name a WMI class the source knows: the same form with "Other.Name" is refused in
  // the test below.
  ASSERT_TRUE(resolveHijackSource(entryOf(L"WMI", L"__FilterToConsumerBinding.Consumer=\"x\""), source, message));
  EXPECT_EQ(source.type, HijackSourceType::WmiSubscription);
  EXPECT_EQ(source.wmiNamespace, L"root\\subscription");
  EXPECT_FALSE(source.canToggle);
  ASSERT_TRUE(resolveHijackSource(entryOf(L"PS_Profile32", L"profile.ps1"), source, message));
  // The 32-bit profile lives under SysWOW64, so a file source expresses bitness in its folder, as
  // registry sources do in their path.
  EXPECT_EQ(source.folder, windowsFolder() + L"\\SysWOW64\\WindowsPowerShell\\v1.0");
  ASSERT_TRUE(resolveHijackSource(entryOf(L"Winlogon_VMApplet", L"VMApplet"), source, message));
  ASSERT_NE(source.windowsDefault, nullptr);
  EXPECT_FALSE(source.canToggle);
}

TEST(HijackSource, Refusals) {
  struct Case {
    const wchar_t* source;
    // A std::wstring, unlike the other fields, because one row has a null character inside its
    // key: built with length 3 it stays "a\0b", where a plain pointer would end at "a".
    std::wstring key;
    const wchar_t* sid;
    const wchar_t* message;
  };
  // Most rows break one condition: too many or too few key parts, a SID on a machine source, no
  // SID on a user source, or a name reserved for switched-off items. "htafile" resolves for
  // Assoc_User but "txtfile" does not, so the class must be one the source covers. The last three
  // sources are refused with advice of their own, since such entries are to be repaired by other
  // means.
  const Case cases[] = {
      {L"IFEO_Debugger", L"a\\b", L"", kMismatch},
      {L"IFEO_FilterDebugger", L"app.exe", L"", kMismatch},
      {L"TS_RunOnceEx", L"corvantis.disabled\\x", L"", kMismatch},
      {L"IFEO_Debugger", L"notepad.exe", L"S-1-5-18", kMismatch},
      {L"IFEO_Debugger", L"notepad.exe", kUserSid, kMismatch},
      {L"GP_Logon", L"0\\1", L"", kMismatch},
      {L"CmdAutoRun32", L"AutoRun", kUserSid, kMismatch},
      {L"Assoc_User", L"txtfile", kUserSid, kMismatch},
      {L"PS_Profile", L"profile.ps1.Corvantis-disabled", L"", kMismatch},
      {L"PS_Profile", L"other.ps1", L"", kMismatch},
      {L"Office_WordStartup", L"DESKTOP.INI", kUserSid, kMismatch},
      {L"WMI", L"Other.Name=\"x\"", L"", kMismatch},
      {L"Unknown", L"x", L"", kMismatch},
      {L"IFEO_Debugger", std::wstring(L"a\0b", 3), L"", kMismatch},
      {L"Accessibility", L"sethc.exe", L"",
       L"Windows protects its accessibility tools: put Windows' own file back with sfc /scannow."},
      {L"Winsock_Protocol", L"0001", L"", L"A Winsock provider goes with its program's uninstall, or with netsh winsock reset."},
      {L"Winsock_NameSpace32", L"0001", L"",
       L"A Winsock provider goes with its program's uninstall, or with netsh winsock reset."},
  };
  for (const Case& c : cases) {
    HijackSource source;
    std::wstring message;
    EXPECT_FALSE(resolveHijackSource(entryOf(c.source, c.key, 0, c.sid), source, message)) << c.source << L" " << c.key;
    EXPECT_EQ(message, c.message) << c.source;
  }
}

TEST_F(HijackRegistryTest, UserFileFoldersComeFromTheUsersShellFolders) {
  // The documents folder is deliberately not named "Documents": the expected path can only come
  // from the folder registered for this user, not from a guess based on the profile path.
  ScratchRegistryRoots::addUser(kUserSid, false, L"C:\\users\\fixture", L"C:\\users\\fixture\\Docs");
  HijackSource source;
  std::wstring message;
  ASSERT_TRUE(resolveHijackSource(entryOf(L"PS_ProfileUser", L"profile.ps1", 0, kUserSid), source, message)) << message;
  EXPECT_EQ(source.folder, L"C:\\users\\fixture\\Docs\\WindowsPowerShell");
  // The entry itself is acceptable here, but no startup folder can be worked out for this user, so
  // the message differs from the mismatch one.
  EXPECT_FALSE(resolveHijackSource(entryOf(L"Office_WordStartup", L"a.dotm", 0, kUserSid), source, message));
  EXPECT_EQ(message, L"The folder of this file cannot be found.");
}

TEST(HijackSource, WindowsDefaults) {
  // Surrounding spaces and letter case are ignored when a value is compared with the default.
  EXPECT_TRUE(holdsHijackDefault(entryOf(L"Winlogon_VMApplet", L"VMApplet"), L"  systempropertiesperformance.exe /PAGEFILE "));
  EXPECT_FALSE(holdsHijackDefault(entryOf(L"Winlogon_VMApplet", L"VMApplet"), L"evil.exe"));
  // A blank value counts as the default only where the source says so: it does for SetupCmdLine,
  // but not for Taskman on the next line.
  EXPECT_TRUE(holdsHijackDefault(entryOf(L"SetupCmdLine", L"CmdLine"), L"  "));
  EXPECT_FALSE(holdsHijackDefault(entryOf(L"Winlogon_Taskman", L"Taskman"), L""));
  Entry other = entryOf(L"Winlogon_VMApplet", L"VMApplet");
  // Source and key stay the same and the text is the default, so the false result comes from the
  // kind alone.
  other.kind = Kind::LoginItems;
  EXPECT_FALSE(holdsHijackDefault(other, L"SystemPropertiesPerformance.exe /pagefile"));
  struct Case {
    const wchar_t* name;
    bool valid;
  };
  const Case names[] = {{L"a.txt", true}, {L".", false}, {L"..", false}, {L"", false},
                        {L"a:b", false},  {L"a\x1f", false}, {L"a|b", false}};
  for (const Case& c : names) EXPECT_EQ(isValidFileName(c.name), c.valid) << c.name;
  // One character beyond the 255 that NTFS allows in a file name.
  EXPECT_FALSE(isValidFileName(std::wstring(256, L'a')));
}

TEST_F(HijackRegistryTest, WatchListFromTheCatalogue) {
  WatchList none = hijacksWatchList();
  // With no user added yet, only machine keys are listed. The exact size also guards the fixed
  // indexes below, up to 31, which pin the order of the list.
  ASSERT_EQ(none.keys.size(), 32u);
  EXPECT_TRUE(none.folders.empty());
  EXPECT_EQ(none.keys[0].subkey, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options");
  // Image File Execution Options keeps its entries in subkeys, so changes below the key must be
  // seen; Winlogon, at index 4, is watched without its subtree.
  EXPECT_TRUE(none.keys[0].subtree);
  EXPECT_EQ(none.keys[1].subkey,
            L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options");
  EXPECT_EQ(none.keys[4].subkey, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
  EXPECT_FALSE(none.keys[4].subtree);
  EXPECT_EQ(none.keys[21].subkey, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  EXPECT_EQ(none.keys[31].subkey,
            L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects");
  for (const KeyWatch& watch : none.keys) {
    EXPECT_EQ(watch.root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(watch.view, static_cast<std::uint32_t>(KEY_WOW64_64KEY));
    EXPECT_EQ(watch.kind, Kind::Hijacks);
  }
  ScratchRegistryRoots::addUser(kUserSid, true);
  ScratchRegistryRoots::addUser(L"S-1-5-21-7-7-7-1002", false);
  WatchList users = hijacksWatchList();
  // The first user adds four keys and the second three: the CLSID key under _Classes appears only
  // for the user added with true. That makes 32 + 4 + 3 = 39.
  ASSERT_EQ(users.keys.size(), 32u + 4u + 3u);
  std::vector<std::wstring> userKeys;
  for (const KeyWatch& watch : users.keys) {
    if (watch.root != HKEY_USERS) continue;
    EXPECT_EQ(watch.view, 0u);
    EXPECT_FALSE(watch.subtree);
    userKeys.push_back(watch.subkey);
  }
  // The order goes by location first and by user within it, so both users' Policies\System keys
  // come before either Command Processor key.
  EXPECT_EQ(userKeys, (std::vector<std::wstring>{
                          std::wstring(kUserSid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                          L"S-1-5-21-7-7-7-1002\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                          std::wstring(kUserSid) + L"\\Software\\Microsoft\\Command Processor",
                          L"S-1-5-21-7-7-7-1002\\Software\\Microsoft\\Command Processor",
                          std::wstring(kUserSid) + L"\\Environment", L"S-1-5-21-7-7-7-1002\\Environment",
                          std::wstring(kUserSid) + L"_Classes\\CLSID"}));
  // An equal watch asking for the subtree widens the one already there, keeping its view.
  WatchList list;
  // Paths are compared without regard to case, and the view plays no part in equality: "A\B" with
  // 0 and "a\b" with 0x100 end up as one watch.
  addHijackWatch(list, HKEY_USERS, L"A\\B", 0, false);
  addHijackWatch(list, HKEY_USERS, L"a\\b", 0x100, true);
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_TRUE(list.keys[0].subtree);
  EXPECT_EQ(list.keys[0].view, 0u);
}

}  // namespace
}  // namespace corvantis::autostart
