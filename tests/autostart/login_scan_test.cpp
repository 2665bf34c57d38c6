// The login-items scan over real registry keys, folders and shell links that the test creates: a
// scratch machine key, a fixture user under HKEY_USERS and temp Startup folders.
#include <shlobj.h>

#include <algorithm>

#include "autostart/login/login_items.h"
#include "autostart/login/login_readers.h"
#include "core/text.h"
#include "entry_lookup.h"
#include "login_fixture.h"
#include "support/scratch_registry_roots.h"

namespace corvantis::autostart {
namespace {

using corvantis::test::setRegBytes;
using corvantis::test::setRegDword;
using corvantis::test::setRegText;
using corvantis::test::writeFileBytes;

class LoginScanTest : public test::LoginPlacesTest {
 protected:
  // Builds a 12-byte StartupApproved value with the state in its first byte and zeros after it.
  // The parity of the state decides: approval(3) is 03 followed by eleven zero bytes and switches
  // an entry off, approval(6) leaves it on.
  static std::vector<unsigned char> approval(unsigned char state) {
    std::vector<unsigned char> bytes(12, 0);
    bytes[0] = state;
    return bytes;
  }
};

// Needs COM initialised on the calling thread, which the fixture's com_ provides. The link is
// filled in memory and reaches the disk through IPersistFile. A failure to create the object, to
// get that interface or to save gives false, so the test stops before it scans a folder without
// the link.
bool createShellLink(const std::wstring& path, const std::wstring& target, const std::wstring& arguments) {
  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid()))) {
    return false;
  }
  link->SetPath(target.c_str());
  link->SetArguments(arguments.c_str());
  ComPtr<IPersistFile> file;
  return SUCCEEDED(link.queryInto(IID_IPersistFile, file)) && SUCCEEDED(file->Save(path.c_str(), TRUE));
}

// Eight values go into the machine's Run key and two into its Corvantis.Disabled subkey, and six
// entries come back: Updater, Both, the unnamed value, Expand, the name with a NUL, and Aside.
// Blank holds only spaces, Multi and Number have types that are not accepted as a command, and the
// set-aside BOTH gives way to the live Both.
TEST_F(LoginScanTest, RunKeysWithTheirSwitchedOffForms) {
  const std::wstring notepad = systemWindowsDirectory() + L"\\system32\\notepad.exe";
  ASSERT_TRUE(setMachine(test::kRun, L"Updater", L"C:\\Tools\\updater.exe /bg"));
  ASSERT_TRUE(setMachine(test::kRun, L"Both", L"C:\\Tools\\both.exe"));
  ASSERT_TRUE(setMachine(test::kRun + std::wstring(L"\\Corvantis.Disabled"), L"BOTH", L"C:\\Tools\\old.exe"));
  ASSERT_TRUE(setMachine(test::kRun + std::wstring(L"\\Corvantis.Disabled"), L"Aside", L"C:\\Tools\\aside.exe"));
  ASSERT_TRUE(setMachine(test::kRun, L"", L"C:\\Tools\\default.exe"));
  ASSERT_TRUE(setMachine(test::kRun, L"Expand", L"%SystemRoot%\\system32\\notepad.exe", REG_EXPAND_SZ));
  ASSERT_TRUE(setMachine(test::kRun, L"Blank", L"   "));
  ASSERT_TRUE(setMachine(test::kRun, L"Multi", std::wstring(L"a.exe\0", 6), REG_MULTI_SZ));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, machineKey(test::kRun), L"Number", 1, KEY_WOW64_64KEY));
  const std::wstring hiddenCommand = L"C:\\Tools\\hidden.exe";
  const auto* hiddenBytes = reinterpret_cast<const unsigned char*>(hiddenCommand.c_str());
  // A name with a NUL inside has to be written with its length, 7 characters here, because a
  // NUL-terminated name would end at hid. The data goes in as raw bytes with its terminator: 19
  // characters plus one, times 2, make 40 bytes.
  ASSERT_TRUE(corvantis::test::setRegValueCountedName(
      HKEY_LOCAL_MACHINE, machineKey(test::kRun), std::wstring(L"hid\0den", 7), REG_SZ,
      std::vector<unsigned char>(hiddenBytes, hiddenBytes + (hiddenCommand.size() + 1) * 2), KEY_WOW64_64KEY));
  // Windows' own switch: an odd first byte is off, an even one on; names compare ignoring case.
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun), L"UPDATER", REG_BINARY, approval(3),
                          KEY_WOW64_64KEY));
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun), L"Expand", REG_BINARY, approval(6),
                          KEY_WOW64_64KEY));
  // An odd state under the name of a RunOnce value. If the scan applied the Run list to RunOnce as
  // well, Once would come back disabled, and the check further down would fail.
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun), L"Once", REG_BINARY, approval(7),
                          KEY_WOW64_64KEY));
  ASSERT_TRUE(setMachine(test::kRunOnce, L"Once", L"C:\\Tools\\once.exe"));
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(test::kRun), L"Wow", L"C:\\Tools\\wow.exe", REG_SZ,
                         KEY_WOW64_64KEY));
  // The switch for the 32-bit Run key sits in Run32 under the 64-bit StartupApproved key, not
  // under WOW6432Node. State 1 is odd, so Wow is expected off although the switch spells its name
  // in lower case.
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedRun32), L"wow", REG_BINARY, approval(1),
                          KEY_WOW64_64KEY));
  ASSERT_TRUE(setMachine(test::kRunServices, L"Legacy", L"C:\\Tools\\legacy.exe"));
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\Tools\\mine.exe"));
  ASSERT_TRUE(setUser(test::kPolicyRun, L"Policy", L"C:\\Tools\\policy.exe"));

  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete) << result.error;
  const auto run = ofSource(result, L"HKLM_Run");
  ASSERT_EQ(run.size(), 6u);
  const std::wstring runKey = L"HKEY_LOCAL_MACHINE\\" + machineKey(test::kRun);

  const Entry* updater = test::findEntry(run, L"Updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(updater->command, L"C:\\Tools\\updater.exe /bg");
  EXPECT_EQ(updater->location, runKey);
  EXPECT_EQ(updater->user, L"Machine");
  EXPECT_EQ(updater->group, L"Run");
  EXPECT_EQ(updater->sid, L"");
  EXPECT_EQ(updater->flags & EntryFlag::perUser, 0u);

  const Entry* both = test::findEntry(run, L"Both");  // live wins over the set-aside copy of the same name
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->command, L"C:\\Tools\\both.exe");
  EXPECT_EQ(both->flags & EntryFlag::disabled, 0u);

  const Entry* aside = test::findEntry(run, L"Aside");
  ASSERT_NE(aside, nullptr);
  EXPECT_EQ(aside->flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(aside->location, runKey + L"\\Corvantis.Disabled");

  // The lookup goes by the entry's key, which stays the empty value name; only the displayed name
  // becomes (Default).
  const Entry* unnamed = test::findEntry(run, L"");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->name, L"(Default)");

  const Entry* expand = test::findEntry(run, L"Expand");
  ASSERT_NE(expand, nullptr);
  // The command keeps the stored text with %SystemRoot% in it, and only the image is expanded. The
  // image is compared ignoring case because the variable and systemWindowsDirectory() may spell
  // the folder differently.
  EXPECT_EQ(expand->command, L"%SystemRoot%\\system32\\notepad.exe");
  EXPECT_TRUE(equalsNoCase(expand->image, notepad)) << expand->image;
  EXPECT_EQ(expand->flags & EntryFlag::disabled, 0u);

  const Entry* hidden = test::findEntry(run, std::wstring(L"hid\0den", 7));
  ASSERT_NE(hidden, nullptr);
  // The key keeps the real NUL, while the name shows it as a backslash and a zero, so seven
  // characters become eight and nothing is cut off at hid.
  EXPECT_EQ(hidden->name, L"hid\\0den");
  EXPECT_EQ(hidden->flags & 0xC, 0xCu);
  EXPECT_EQ(hidden->detail,
            L"Hidden value: its name holds a NUL character, which Regedit and Windows' registry functions cannot handle");

  const auto once = ofSource(result, L"HKLM_RunOnce");  // no StartupApproved list of its own
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].flags & EntryFlag::disabled, 0u);
  EXPECT_EQ(once[0].detail, L"Runs once at the next sign-in");

  const auto wow = ofSource(result, L"HKLM_Run32");
  ASSERT_EQ(wow.size(), 1u);
  EXPECT_EQ(wow[0].user, L"Machine (32-bit)");
  EXPECT_EQ(wow[0].location, L"HKEY_LOCAL_MACHINE\\" + machineKey32(test::kRun));
  EXPECT_EQ(wow[0].flags & EntryFlag::disabled, EntryFlag::disabled);

  const auto legacy = ofSource(result, L"HKLM_RunServices");
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].flags & EntryFlag::fixedState, EntryFlag::fixedState);
  EXPECT_EQ(legacy[0].group, L"Legacy RunServices");

  for (const wchar_t* source : {L"HKU_Run", L"HKU_PolicyRun"}) {
    const auto mine = ofSource(result, source);
    ASSERT_EQ(mine.size(), 1u) << source;
    EXPECT_EQ(mine[0].sid, user_.sid());
    EXPECT_EQ(mine[0].user, L"tester");
    EXPECT_EQ(mine[0].flags & EntryFlag::perUser, EntryFlag::perUser);
  }
  EXPECT_EQ(ofSource(result, L"HKU_PolicyRun")[0].group, L"Policies Run");
}

// Items sit one level deeper than in Run: values of a section key count, and those of its Depend
// subkey, but not those of RunOnceEx itself. Of six machine values three are listed, Setup\1,
// Setup\2 and Setup\Depend\1. Top has no section, the unnamed value is the section's title, and 3
// is a DWORD.
TEST_F(LoginScanTest, RunOnceExSections) {
  const std::wstring base = L"Microsoft\\Windows\\CurrentVersion\\RunOnceEx";
  ASSERT_TRUE(setMachine(base, L"Top", L"C:\\ignored.exe"));
  ASSERT_TRUE(setMachine(base + L"\\Setup", L"", L"Title of the section"));
  ASSERT_TRUE(setMachine(base + L"\\Setup", L"1", L"||C:\\Tools\\setup.exe /quiet"));
  ASSERT_TRUE(setMachine(base + L"\\Setup", L"2", L"C:\\Lib\\init.dll|Install|fast"));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, machineKey(base + L"\\Setup"), L"3", 7, KEY_WOW64_64KEY));
  ASSERT_TRUE(setMachine(base + L"\\Setup\\Depend", L"1", L"C:\\Lib\\pre.dll"));
  ASSERT_TRUE(setUser(base + L"\\Mine", L"a", L"C:\\Tools\\a.exe"));

  const ScanResult result = scanLoginItems();
  const auto machine = ofSource(result, L"HKLM_RunOnceEx");
  ASSERT_EQ(machine.size(), 3u);
  const Entry* first = test::findEntry(machine, L"Setup\\1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->command, L"C:\\Tools\\setup.exe /quiet");
  EXPECT_EQ(first->detail, L"Runs once at the next sign-in");
  EXPECT_EQ(first->flags & EntryFlag::fixedState, EntryFlag::fixedState);
  EXPECT_EQ(first->flags & EntryFlag::disabled, 0u);
  EXPECT_EQ(first->group, L"RunOnceEx");

  const Entry* second = test::findEntry(machine, L"Setup\\2");
  ASSERT_NE(second, nullptr);
  // The stored text splits at the bars: C:\Lib\init.dll becomes the image and Install the function
  // named in the detail. The command is still the whole text, so the argument fast is not lost. In
  // Setup\1 nothing stands before the two bars, and there the command is only what follows them.
  EXPECT_EQ(second->command, L"C:\\Lib\\init.dll|Install|fast");
  EXPECT_EQ(second->detail, L"Runs once at the next sign-in: calls Install in the DLL");
  EXPECT_EQ(second->image, L"C:\\Lib\\init.dll");

  const Entry* depend = test::findEntry(machine, L"Setup\\Depend\\1");
  ASSERT_NE(depend, nullptr);
  EXPECT_EQ(depend->detail, L"Runs once at the next sign-in: a DLL loaded before the section runs");
  EXPECT_EQ(depend->location, L"HKEY_LOCAL_MACHINE\\" + machineKey(base + L"\\Setup\\Depend"));

  const auto mine = ofSource(result, L"HKU_RunOnceEx");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].key, L"Mine\\a");
  EXPECT_EQ(mine[0].user, L"tester");
}

// One value can name several programs here, so entries are keyed by the program's text and not by
// the value's name. Userinit is split at commas, Load at spaces outside quotes. Checking by index
// also fixes the order: live programs first, as stored, then those found only in the set-aside
// value.
TEST_F(LoginScanTest, ProgramListItems) {
  const std::wstring windows = systemWindowsDirectory();
  // The trailing comma leaves an empty last part that must not become an entry. The live value
  // gives two programs and the set-aside one adds only off.exe, which makes the 3 expected below.
  ASSERT_TRUE(setMachine(test::kWinlogon, L"Userinit", windows + L"\\system32\\userinit.exe,C:\\Tools\\extra.exe,"));
  ASSERT_TRUE(setMachine(test::kWinlogon, L"Corvantis.Disabled.Userinit",
                         L"C:\\Tools\\extra.exe,C:\\Tools\\off.exe"));
  ASSERT_TRUE(setMachine(test::kWinlogon, L"Shell", L"explorer.exe"));
  ASSERT_TRUE(setUser(test::kWindows, L"Load", L"\"C:\\Program Files\\A\\a.exe\" b.exe"));
  ASSERT_TRUE(setRegDword(HKEY_USERS, userKey(test::kWindows), L"Run", 1));

  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete) << result.error;
  const auto userinit = ofSource(result, L"Winlogon_Userinit");
  ASSERT_EQ(userinit.size(), 3u);
  // Masking and comparing with the same number requires all three bits of 0x1C at once and ignores
  // the other flags; a test for non-zero would pass with one bit.
  EXPECT_EQ(userinit[0].flags & 0x1C, 0x1Cu);
  EXPECT_EQ(userinit[0].detail, L"Windows' own sign-in program");
  EXPECT_TRUE(equalsNoCase(userinit[0].name, L"userinit.exe")) << userinit[0].name;
  EXPECT_EQ(userinit[1].key, L"C:\\Tools\\extra.exe");  // both live and set aside: listed once, live
  EXPECT_EQ(userinit[1].flags & EntryFlag::disabled, 0u);
  EXPECT_EQ(userinit[1].name, L"extra.exe");
  EXPECT_EQ(userinit[1].detail, L"Started by Winlogon at every sign-in (Userinit)");
  EXPECT_EQ(userinit[2].key, L"C:\\Tools\\off.exe");
  EXPECT_EQ(userinit[2].flags & EntryFlag::disabled, EntryFlag::disabled);

  const auto shell = ofSource(result, L"Winlogon_Shell");
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].flags & EntryFlag::windowsOwn, EntryFlag::windowsOwn);

  const auto load = ofSource(result, L"HKU_WinLoad");
  ASSERT_EQ(load.size(), 2u);
  EXPECT_EQ(load[0].key, L"\"C:\\Program Files\\A\\a.exe\"");
  EXPECT_EQ(load[1].key, L"b.exe");
  EXPECT_EQ(load[1].group, L"Load/Run");
  EXPECT_TRUE(ofSource(result, L"HKU_WinRun").empty());  // a DWORD Run value lists nothing
}

// Each component is a subkey, listed when it has a StubPath, live or set aside. Of the seven
// 64-bit components five are listed: {Off} drops out because IsInstalled is 0, {None} because it
// has no StubPath. {Aside}, {Both}, {Option} and {Word} carry no IsInstalled, so a missing value
// does not keep a component out.
TEST_F(LoginScanTest, ActiveSetupComponents) {
  const std::wstring base = L"Microsoft\\Active Setup\\Installed Components\\";
  ASSERT_TRUE(setMachine(base + L"{A}", L"", L"Component A"));
  ASSERT_TRUE(setMachine(base + L"{A}", L"StubPath", L"C:\\Tools\\a.exe /user"));
  ASSERT_TRUE(setMachine(base + L"{A}", L"Version", L"1,0,0,5"));
  // Text with spaces around the digit, where {Off} uses a DWORD. {A} must be listed all the same.
  ASSERT_TRUE(setMachine(base + L"{A}", L"IsInstalled", L" 1 "));
  ASSERT_TRUE(setMachine(base + L"{Off}", L"StubPath", L"C:\\Tools\\off.exe"));
  ASSERT_TRUE(setRegDword(HKEY_LOCAL_MACHINE, machineKey(base + L"{Off}"), L"IsInstalled", 0, KEY_WOW64_64KEY));
  ASSERT_TRUE(setMachine(base + L"{Aside}", L"Corvantis.Disabled.StubPath", L"C:\\Tools\\aside.exe"));
  ASSERT_TRUE(setMachine(base + L"{Both}", L"StubPath", L"C:\\Tools\\live.exe"));
  ASSERT_TRUE(setMachine(base + L"{Both}", L"Corvantis.Disabled.StubPath", L"C:\\Tools\\aside.exe"));
  // An option without a program, and below it a bare word. Both components are listed, but with an
  // empty image and without missingFile, since no path was found that could be missing.
  ASSERT_TRUE(setMachine(base + L"{Option}", L"StubPath", L"/UserInstall"));
  ASSERT_TRUE(setMachine(base + L"{Word}", L"StubPath", L"setupword"));
  ASSERT_TRUE(setMachine(base + L"{None}", L"Version", L"1"));
  // The same subkey name as the 64-bit {A}. It comes back under a source of its own,
  // ActiveSetup32, so neither entry replaces the other.
  ASSERT_TRUE(setRegText(HKEY_LOCAL_MACHINE, machineKey32(base + L"{A}"), L"StubPath", L"C:\\Tools\\a32.exe", REG_SZ,
                         KEY_WOW64_64KEY));

  const ScanResult result = scanLoginItems();
  const auto components = ofSource(result, L"ActiveSetup");
  ASSERT_EQ(components.size(), 5u);
  const Entry* a = test::findEntry(components, L"{A}");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, L"Component A");
  EXPECT_EQ(a->detail, L"Runs once for each user at sign-in (the first time, and after an update), version 1,0,0,5");
  EXPECT_EQ(a->user, L"Machine");
  EXPECT_EQ(test::findEntry(components, L"{Off}"), nullptr);
  EXPECT_EQ(test::findEntry(components, L"{None}"), nullptr);
  const Entry* aside = test::findEntry(components, L"{Aside}");
  ASSERT_NE(aside, nullptr);
  EXPECT_EQ(aside->flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_EQ(aside->command, L"C:\\Tools\\aside.exe");
  EXPECT_EQ(aside->name, L"{Aside}");
  const Entry* both = test::findEntry(components, L"{Both}");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->command, L"C:\\Tools\\live.exe");
  EXPECT_EQ(both->flags & EntryFlag::disabled, 0u);
  for (const wchar_t* key : {L"{Option}", L"{Word}"}) {
    const Entry* noProgram = test::findEntry(components, key);
    ASSERT_NE(noProgram, nullptr) << key;
    EXPECT_EQ(noProgram->image, L"") << key;
    EXPECT_EQ(noProgram->flags & EntryFlag::missingFile, 0u) << key;
  }
  const auto wow = ofSource(result, L"ActiveSetup32");
  ASSERT_EQ(wow.size(), 1u);
  EXPECT_EQ(wow[0].key, L"{A}");
  EXPECT_EQ(wow[0].user, L"Machine (32-bit)");
}

// Eight names go into the common folder and six files come back; desktop.ini and the folder Sub
// are left out. An entry's key is the whole file name, while the displayed name of a link loses
// only its last extension: a.b.c.lnk shows as a.b.c. In .hidden the only dot comes first, so the
// name stays whole.
TEST_F(LoginScanTest, StartupFolderFiles) {
  const std::wstring notepad = systemWindowsDirectory() + L"\\notepad.exe";
  ASSERT_TRUE(writeFileBytes(common_.child(L"desktop.ini"), "[.ShellClassInfo]\r\n"));
  ASSERT_TRUE(CreateDirectoryW(common_.child(L"Sub").c_str(), nullptr));
  ASSERT_TRUE(createShellLink(common_.child(L"Tool.lnk"), notepad, L"/min"));
  ASSERT_TRUE(writeFileBytes(common_.child(L"Notes.url"), "[InternetShortcut]\r\nURL=https://example.com/x\r\n"));
  ASSERT_TRUE(writeFileBytes(common_.child(L"Local.url"), "[InternetShortcut]\r\nURL=file:///" +
                                                              toUtf8(notepad) + "\r\n"));
  ASSERT_TRUE(writeFileBytes(common_.child(L"Empty.url"), "[InternetShortcut]\r\n"));
  ASSERT_TRUE(writeFileBytes(common_.child(L".hidden"), "x"));
  ASSERT_TRUE(writeFileBytes(common_.child(L"a.b.c.lnk"), "not a link"));
  // Four bytes instead of the twelve of approval(): the first byte alone is enough to switch the
  // file off. The value is named by the full file name with its extension, again in different
  // case.
  ASSERT_TRUE(setRegBytes(HKEY_LOCAL_MACHINE, machineKey(test::kApprovedFolder), L"tool.LNK", REG_BINARY,
                          {3, 0, 0, 0}, KEY_WOW64_64KEY));
  ASSERT_TRUE(writeFileBytes(user_.startupFolder() + L"\\Mine.bat", "@echo off\r\n"));

  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete) << result.error;
  const auto files = ofSource(result, L"Startup_All");
  ASSERT_EQ(files.size(), 6u);
  const Entry* tool = test::findEntry(files, L"Tool.lnk");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->name, L"Tool");
  EXPECT_TRUE(equalsNoCase(tool->command, notepad + L" /min")) << tool->command;
  EXPECT_TRUE(equalsNoCase(tool->image, notepad)) << tool->image;
  EXPECT_EQ(tool->flags & (EntryFlag::startupFile | EntryFlag::disabled), EntryFlag::startupFile | EntryFlag::disabled);
  EXPECT_EQ(tool->user, L"All users");
  EXPECT_EQ(tool->location, common_.path());

  const Entry* notes = test::findEntry(files, L"Notes.url");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->command, L"https://example.com/x");
  EXPECT_EQ(notes->detail, L"Internet shortcut");
  EXPECT_EQ(notes->flags & EntryFlag::codeInCommand, EntryFlag::codeInCommand);
  EXPECT_EQ(notes->image, L"");

  const Entry* local = test::findEntry(files, L"Local.url");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(equalsNoCase(local->image, notepad)) << local->image;
  EXPECT_EQ(local->flags & EntryFlag::codeInCommand, 0u);

  const Entry* empty = test::findEntry(files, L"Empty.url");
  ASSERT_NE(empty, nullptr);
  // Without a URL line there is no target to show, so the command falls back to the path of the
  // file itself.
  EXPECT_EQ(empty->command, common_.child(L"Empty.url"));
  EXPECT_EQ(empty->image, L"");

  const Entry* dotted = test::findEntry(files, L".hidden");
  ASSERT_NE(dotted, nullptr);
  EXPECT_EQ(dotted->name, L".hidden");
  const Entry* broken = test::findEntry(files, L"a.b.c.lnk");  // a link that cannot be read is listed as a file
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->name, L"a.b.c");
  EXPECT_EQ(broken->command, common_.child(L"a.b.c.lnk"));

  const auto mine = ofSource(result, L"Startup_User");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].key, L"Mine.bat");
  // The mask includes undeletable so that the comparison also requires that bit to be clear.
  EXPECT_EQ(mine[0].flags & (EntryFlag::perUser | EntryFlag::undeletable), EntryFlag::perUser);
}

// The user's own hive can point the Startup folder anywhere, here to a temp folder outside the
// profile. Secret.lnk must not be listed, yet the folder must not be passed over in silence: the
// result is incomplete, the error names the user and the path, and the one source reported unread
// is this user's Startup_User.
TEST_F(LoginScanTest, AUsersStartupFolderOutsideTheProfileIsNotListed) {
  corvantis::test::TempFolder elsewhere(L"cvt-elsewhere");
  ASSERT_TRUE(writeFileBytes(elsewhere.child(L"Secret.lnk"), "x"));
  ASSERT_TRUE(setUser(L"Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", L"Startup",
                      elsewhere.path(), REG_EXPAND_SZ));
  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(ofSource(result, L"Startup_User").empty());
  EXPECT_FALSE(result.complete);
  EXPECT_NE(result.error.find(L"Cannot read the Startup folder of tester (" + elsewhere.path() + L")"),
            std::wstring::npos)
      << result.error;
  EXPECT_EQ(result.unread, std::vector<std::wstring>{entryKey(Kind::LoginItems, L"Startup_User", user_.sid())});
}

TEST_F(LoginScanTest, MissingStartupFoldersAreNoProblem) {
  // Copies the places in force, so the user callbacks stay, and changes just the common folder.
  // The local scope below ends with the test body, before TearDown resets the fixture's scope_, so
  // the two scopes end in reverse order.
  LoginPlaces places = *loginPlaces();
  places.commonStartup = common_.child(L"missing");
  ScopedLoginPlaces missing(places);
  // RemoveDirectoryW removes only an empty folder, so a file placed there earlier would leave it
  // standing.
  RemoveDirectoryW(user_.startupFolder().c_str());
  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_TRUE(ofSource(result, L"Startup_All").empty());
}

// A task is pieced together from several places. The family's key under SystemAppData holds the
// states, its Schemas subkey gives the full package name, the key of that name under
// Repository\Packages gives the root folder, and AppxManifest.xml there gives program and display
// name. The state alone is enough to be listed: four of the five expected tasks are not in the
// manifest.
TEST_F(LoginScanTest, PackagedAppStartupTasks) {
  const std::wstring model = L"Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel";
  const std::wstring family = L"Vendor.Tray_abc123";
  const std::wstring fullName = L"Vendor.Tray_1.0.0.0_x64__abc123";
  const std::wstring appData = classesKey(model + L"\\SystemAppData\\" + family);
  const std::wstring root = user_.profile() + L"\\Packages\\Tray";
  ASSERT_TRUE(CreateDirectoryW((user_.profile() + L"\\Packages").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(root + L"\\AppxManifest.xml",
                             "<Package><Application Id=\"A\" Executable=\"App/App.exe\">"
                             "<Extension Category=\"windows.startupTask\">"
                             "<StartupTask TaskId=\"TrayTask\" DisplayName=\"Tray\"/></Extension>"
                             "</Application></Package>"));
  ASSERT_TRUE(setRegText(HKEY_USERS, appData + L"\\Schemas", L"PackageFullName", fullName));
  ASSERT_TRUE(setRegText(HKEY_USERS, classesKey(model + L"\\Repository\\Packages\\" + fullName), L"PackageRootFolder",
                         root));
  // A resource reference, not readable text, so it must not appear as a name. Tasks the manifest
  // does not declare show Vendor.Tray, the family name up to its underscore.
  ASSERT_TRUE(setRegText(HKEY_USERS, classesKey(model + L"\\Repository\\Packages\\" + fullName), L"DisplayName",
                         L"@{Vendor.Tray?ms-resource://x}"));
  const std::pair<const wchar_t*, DWORD> states[] = {
      {L"TrayTask", 2}, {L"Policy", 3}, {L"Forced", 4}, {L"Off", 1}, {L"Zero", 0}};
  for (const auto& [task, state] : states) ASSERT_TRUE(setRegDword(HKEY_USERS, appData + L"\\" + task, L"State", state));
  // Two states of the wrong shape: the text 2, and a REG_DWORD with eight bytes instead of four.
  // Neither task is listed and neither makes the result incomplete, so five of seven remain.
  ASSERT_TRUE(setRegText(HKEY_USERS, appData + L"\\Text", L"State", L"2"));
  ASSERT_TRUE(setRegBytes(HKEY_USERS, appData + L"\\Wide", L"State", REG_DWORD, std::vector<unsigned char>(8, 0)));

  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete) << result.error;
  const auto tasks = ofSource(result, L"AppStartup");
  ASSERT_EQ(tasks.size(), 5u);
  const Entry* tray = test::findEntry(tasks, family + L"\\TrayTask");
  ASSERT_NE(tray, nullptr);
  // The manifest's App/App.exe is relative to the package root, and its slash comes back as a
  // backslash.
  EXPECT_EQ(tray->command, root + L"\\App\\App.exe");
  EXPECT_EQ(tray->name, L"Tray");
  EXPECT_EQ(tray->flags & 0xF, EntryFlag::undeletable);
  EXPECT_EQ(tray->detail, L"Store app startup task of " + family);
  EXPECT_EQ(tray->group, L"Store app");

  struct Expected {
    const wchar_t* task;
    std::uint32_t flags;
    const wchar_t* suffix;
  };
  // States 3 and 4 both carry the policy suffix. Their flags 0xD and 0xC differ only in the lowest
  // bit, which the 0x9 of states 1 and 0 also has.
  const Expected expected[] = {{L"Policy", 0xD, L", set by Group Policy"},
                               {L"Forced", 0xC, L", set by Group Policy"},
                               {L"Off", 0x9, L""},
                               {L"Zero", 0x9, L""}};
  for (const Expected& e : expected) {
    const Entry* task = test::findEntry(tasks, family + L"\\" + e.task);
    ASSERT_NE(task, nullptr) << e.task;
    EXPECT_EQ(task->flags & 0xF, e.flags) << e.task;
    EXPECT_EQ(task->detail, L"Store app startup task of " + family + e.suffix) << e.task;
    // Not declared in the manifest: the program of its first startup task; the name from the family.
    EXPECT_EQ(task->command, root + L"\\App\\App.exe") << e.task;
    EXPECT_EQ(task->name, L"Vendor.Tray") << e.task;
  }
}

// The same chain of keys, but the root folder lies outside the profile. The task is still listed
// from its registry state, with family\T as command and the name taken from the family. The
// manifest does declare T, with x.exe and the name Secret, so reading it would show up in both
// checks. The skipped folder is reported and the result is incomplete.
TEST_F(LoginScanTest, APackageFolderOutsideTheUsersReachIsNotRead) {
  const std::wstring model = L"Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel";
  const std::wstring family = L"Vendor.Other_abc123";
  corvantis::test::TempFolder root(L"cvt-package");
  ASSERT_TRUE(writeFileBytes(root.child(L"AppxManifest.xml"),
                             "<Application Executable=\"x.exe\"><E Category=\"windows.startupTask\">"
                             "<S TaskId=\"T\" DisplayName=\"Secret\"/></E></Application>"));
  const std::wstring appData = classesKey(model + L"\\SystemAppData\\" + family);
  ASSERT_TRUE(setRegText(HKEY_USERS, appData + L"\\Schemas", L"PackageFullName", L"Full"));
  ASSERT_TRUE(setRegText(HKEY_USERS, classesKey(model + L"\\Repository\\Packages\\Full"), L"PackageRootFolder",
                         root.path()));
  ASSERT_TRUE(setRegDword(HKEY_USERS, appData + L"\\T", L"State", 2));

  const ScanResult result = scanLoginItems();
  const auto tasks = ofSource(result, L"AppStartup");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].command, family + L"\\T");  // the manifest was not read
  EXPECT_EQ(tasks[0].name, L"Vendor.Other");
  EXPECT_FALSE(result.complete);
  EXPECT_NE(result.error.find(L"Cannot read the package folder of " + family), std::wstring::npos) << result.error;
}

// A non-zero code from usersChanged means the user list may lack someone. The scan then reports
// one problem and marks the per-user sources unread as a whole, without a SID, because it cannot
// say whose entries are missing. The count, the first and the last key pin the set, so a new
// per-user source has to be added to these numbers.
TEST_F(LoginScanTest, AChangedUserListMarksEveryPerUserSourceUnread) {
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\Tools\\mine.exe"));
  usersChangedCode_ = ERROR_MORE_DATA;
  const ScanResult result = scanLoginItems();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"Cannot read the list of signed-in users (HKEY_USERS): " + systemErrorText(ERROR_MORE_DATA));
  ASSERT_EQ(result.unread.size(), 11u);
  EXPECT_EQ(result.unread.front(), L"0|hku_run|");
  EXPECT_EQ(result.unread.back(), L"0|appstartup|");
  EXPECT_EQ(ofSource(result, L"HKU_Run").size(), 1u);  // the users the list holds are still read
}

TEST_F(LoginScanTest, AKeyThatCannotBeOpenedIsOneProblemOfItsSource) {
  ASSERT_TRUE(setMachine(test::kRun, L"Locked", L"C:\\Tools\\locked.exe"));
  ASSERT_TRUE(setMachine(test::kRunOnce, L"Open", L"C:\\Tools\\open.exe"));
  ASSERT_TRUE(corvantis::test::ScratchRegistryRoots::denyAccess(HKEY_LOCAL_MACHINE, machineKey(test::kRun)));
  const ScanResult result = scanLoginItems();
  // Access is restored before the results are checked. A failed ASSERT leaves the test body at
  // once and would otherwise leave the key denied during the cleanup.
  ASSERT_TRUE(corvantis::test::ScratchRegistryRoots::allowAccess(HKEY_LOCAL_MACHINE, machineKey(test::kRun)));
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"Cannot read HKEY_LOCAL_MACHINE\\" + machineKey(test::kRun) + L": " +
                              systemErrorText(ERROR_ACCESS_DENIED));
  // Only the source whose key failed is unread; RunOnce, another key under the same scratch root,
  // still gives its entry.
  EXPECT_EQ(result.unread, std::vector<std::wstring>{L"0|hklm_run||"});
  EXPECT_TRUE(ofSource(result, L"HKLM_Run").empty());
  EXPECT_EQ(ofSource(result, L"HKLM_RunOnce").size(), 1u);
}

// The user's hive still exists and holds a Run value, so the single entry shows that the scan goes
// by the list of users and does not search HKEY_USERS itself. An empty list is a valid answer, not
// a problem: the result stays complete.
TEST_F(LoginScanTest, NoSignedInUserReadsTheMachineOnly) {
  users_.clear();
  ASSERT_TRUE(setUser(test::kRun, L"Mine", L"C:\\Tools\\mine.exe"));
  ASSERT_TRUE(setMachine(test::kRun, L"Ours", L"C:\\Tools\\ours.exe"));
  const ScanResult result = scanLoginItems();
  EXPECT_TRUE(result.complete);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].source, L"HKLM_Run");
}

// Counts the watches in three steps: machine only, with the fixture user, and with that user's
// classes hive gone. The callbacks read users_ at each call, so changing the vector is enough. A
// new place to scan changes these numbers.
TEST_F(LoginScanTest, WatchListCoversEveryPlace) {
  users_.clear();
  const WatchList machine = loginItemsWatchList();
  EXPECT_EQ(machine.keys.size(), 13u);
  ASSERT_EQ(machine.folders.size(), 1u);
  EXPECT_EQ(machine.folders[0].path, common_.path());
  EXPECT_FALSE(machine.folders[0].subtree);
  for (const KeyWatch& watch : machine.keys) {
    EXPECT_EQ(watch.root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(watch.view, static_cast<std::uint32_t>(KEY_WOW64_64KEY));
    EXPECT_EQ(watch.kind, Kind::LoginItems);
  }
  // Userinit and Shell are both read from the Winlogon key, so a list built per source could hold
  // it twice. Exactly one watch is expected.
  const auto winlogon = std::count_if(machine.keys.begin(), machine.keys.end(), [&](const KeyWatch& watch) {
    return watch.subkey == machineKey(test::kWinlogon);
  });
  EXPECT_EQ(winlogon, 1);

  users_ = {userenv::UserHive{user_.sid(), L"tester", user_.profile(), true}};
  const WatchList withUser = loginItemsWatchList();
  EXPECT_EQ(withUser.keys.size(), 13u + 10u);
  // The machine's folder comes first and the user's is appended, which the index 1 relies on.
  ASSERT_EQ(withUser.folders.size(), 2u);
  EXPECT_EQ(withUser.folders[1].path, user_.startupFolder());
  // Without a classes hive one of the user's ten keys drops out, leaving 13 + 9 = 22.
  users_[0].hasClasses = false;
  EXPECT_EQ(loginItemsWatchList().keys.size(), 13u + 9u);
}

}  // namespace
}  // namespace corvantis::autostart
