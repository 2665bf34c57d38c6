// The hijack scanners of Explorer objects, per-user COM shadows, file associations, start files,
// Group Policy scripts and accessibility programs, on scratch registry keys and temp folders.
#include "autostart/hijacks/scanners.h"

#include <gtest/gtest.h>

#include "autostart/hijacks/hijack_registry.h"
#include "core/paths.h"
#include "hijack_fixture.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::HijackRegistryTest;
using test::kUserSid;
using test::ScratchRegistryRoots;
using corvantis::test::TempFolder;
using corvantis::test::writeFileBytes;

// Plants registry values and files, runs a hijack scanner over one shared context, and checks the
// entries that come back. Keys, access rights and users are set up first, because ctx() builds the
// context on its first call and keeps it, so a user added later would be missing from it. Entries
// are then looked up by source and key, and their texts and masked flag bits compared, along with
// the error text and the unread list where reading was refused. Helpers near the end build a
// version resource by hand, so that a copied program can claim a chosen original file name.
const HKEY M = HKEY_LOCAL_MACHINE;
const HKEY U = HKEY_USERS;
const wchar_t kCv[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const wchar_t kClsidA[] = L"{AAAAAAAA-1111-2222-3333-444444444444}";
const wchar_t kClsidB[] = L"{BBBBBBBB-1111-2222-3333-444444444444}";

// Adds to the scratch roots the machine half of a COM registration, from which the scanners take
// an object's description and server file.
class HijackObjectsTest : public HijackRegistryTest {
 protected:
  // A machine class whose server is the given DLL.
  static void registerClass(const std::wstring& classes, const std::wstring& clsid, const std::wstring& dll,
                            const std::wstring& description = L"") {
    // ASSERT_TRUE leaves just this helper, so after a failed write the test is marked failed but
    // the calling test body runs on.
    ASSERT_TRUE(ScratchRegistryRoots::setString(M, classes + L"\\CLSID\\" + clsid, L"", description));
    // An empty dll leaves out the InprocServer32 key, giving a class with a description and no
    // server.
    if (!dll.empty()) ASSERT_TRUE(ScratchRegistryRoots::setString(M, classes + L"\\CLSID\\" + clsid + L"\\InprocServer32", L"", dll));
  }
};

// The two value lists are read in opposite ways. In ShellServiceObjectDelayLoad the value name is
// a label and the data holds the CLSID; in SharedTaskScheduler the value name is itself the CLSID.
TEST_F(HijackObjectsTest, ExplorerValueListsAndWindowsOwnObjects) {
  const std::wstring ssodl = std::wstring(kCv) + L"\\ShellServiceObjectDelayLoad";
  const std::wstring webCheck = L"{E6FB5E20-DE35-11CF-9C87-00AA005127ED}";
  // No class is registered for this CLSID until just before the second scan, so the first scan
  // finds WebCheck without a server.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, ssodl, L"WebCheck", webCheck));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, ssodl, L"Loader", kClsidA));
  registerClass(L"SOFTWARE\\Classes", kClsidA, L"C:\\x\\loader.dll", L"Loader object");
  const std::wstring sts = std::wstring(kCv) + L"\\Explorer\\SharedTaskScheduler";
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, sts, kClsidB, L""));
  // A value name that is not a CLSID must be dropped. If it were kept, the size check on this
  // source would see 2 instead of 1.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, sts, L"NotAGuid", L"x"));
  scanExplorer(ctx());
  const Entry* web = find(L"Explorer_SSODL", L"WebCheck");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->flags & 0x11c, 0x1cu);  // Windows' own without a server, and not "missing"
  const Entry* loader = find(L"Explorer_SSODL", L"Loader");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->command, kClsidA);
  EXPECT_EQ(loader->image, L"C:\\x\\loader.dll");
  EXPECT_EQ(loader->detail, L"Explorer loads loader.dll at every start");
  EXPECT_EQ(loader->flags & 0x1c, 0u);
  const Entry* task = find(L"Explorer_SharedTaskScheduler", kClsidB);
  ASSERT_NE(task, nullptr);
  // kClsidB has no class key and so no description: the name falls back to the CLSID itself, and
  // the entry counts as missing its file.
  EXPECT_EQ(task->name, kClsidB);
  EXPECT_EQ(task->flags & EntryFlag::missingFile, EntryFlag::missingFile);
  EXPECT_EQ(all(L"Explorer_SharedTaskScheduler").size(), 1u);

  // With a server registered WebCheck is an ordinary entry.
  ctx_.reset();
  current_.reset();
  registerClass(L"SOFTWARE\\Classes", webCheck, L"C:\\x\\webcheck.dll");
  // With ctx_ emptied, ctx() builds a new context, so find() cannot return entries of the first
  // scan. The pointers web, loader and task pointed into the old context and must not be used from
  // here on.
  scanExplorer(ctx());
  EXPECT_EQ(find(L"Explorer_SSODL", L"WebCheck")->flags & 0x10, 0u);
}

TEST_F(HijackObjectsTest, ExplorerSubkeyListsInBothViews) {
  const std::wstring bluetooth = L"{F08C5AC2-E722-4116-ADB7-CE41B527994B}";
  const std::wstring sso = std::wstring(kCv) + L"\\Explorer\\ShellServiceObjects";
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, sso + L"\\" + bluetooth));
  registerClass(L"SOFTWARE\\Classes", bluetooth, windowsFolder() + L"\\System32\\bthprops.cpl", L"Bluetooth");
  const std::wstring bho = std::wstring(kCv) + L"\\Explorer\\Browser Helper Objects";
  // A is present both live and switched off, B just switched off. Prefixed keys are listed under
  // their bare CLSID, so these three subkeys give two entries.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, bho + L"\\" + kClsidA));
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, bho + L"\\Corvantis.Disabled." + kClsidA));
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, bho + L"\\Corvantis.Disabled." + kClsidB));
  // The 32-bit view is reached by spelling out WOW6432Node, for the list and for the class below.
  // That class names its server without a folder, and the scan is expected to complete it with
  // SysWOW64, not System32.
  const std::wstring sso32 = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellServiceObjects";
  ASSERT_TRUE(ScratchRegistryRoots::createKey(M, sso32 + L"\\" + bluetooth));
  registerClass(L"SOFTWARE\\WOW6432Node\\Classes", bluetooth, L"bthprops.cpl");
  scanExplorer(ctx());
  const Entry* own = find(L"Explorer_SSO", bluetooth);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name, L"Bluetooth");
  EXPECT_EQ(own->flags & 0x1c, 0x1cu);
  const Entry* own32 = find(L"Explorer_SSO32", bluetooth);
  ASSERT_NE(own32, nullptr);
  EXPECT_EQ(own32->image, windowsFolder() + L"\\SysWOW64\\bthprops.cpl");
  EXPECT_EQ(own32->flags & 0x1c, 0x1cu);
  EXPECT_EQ(all(L"Explorer_BHO").size(), 2u);
  const Entry* live = find(L"Explorer_BHO", kClsidA);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->flags & 0x1f, 0x4u);  // the live key wins over its switched-off copy
  const Entry* off = find(L"Explorer_BHO", kClsidB);
  ASSERT_NE(off, nullptr);
  // 0x5 is the 0x4 of the live entry plus 0x1, the bit expected on switched-off entries throughout
  // these tests.
  EXPECT_EQ(off->flags & 0x1f, 0x5u);
  // The key is the bare CLSID, but the location keeps the real key name with its prefix, so the
  // entry still points at what is in the registry.
  EXPECT_EQ(off->location, L"HKEY_LOCAL_MACHINE\\" + bho + L"\\Corvantis.Disabled." + kClsidB);
  // The known CLSID and file name are not enough to pass as Windows' own: the DLL lies in
  // C:\Other, which is neither of the two system folders passed in.
  EXPECT_FALSE(isWindowsExplorerObject(L"Explorer_SSO", bluetooth, bluetooth, L"C:\\Other\\bthprops.cpl", false,
                                       L"C:\\W\\System32", L"C:\\W\\SysWOW64"));
}

TEST_F(HijackObjectsTest, PerUserComShadows) {
  // The user has to exist before the first ctx() call, which takes the users as they stand at that
  // moment.
  ScratchRegistryRoots::addUser(kUserSid, true);
  const std::wstring user = std::wstring(kUserSid) + L"_Classes\\CLSID\\";
  const std::wstring clsids[] = {L"{10000000-0000-0000-0000-000000000001}", L"{10000000-0000-0000-0000-000000000002}",
                                 L"{10000000-0000-0000-0000-000000000003}", L"{10000000-0000-0000-0000-000000000004}",
                                 L"{10000000-0000-0000-0000-000000000005}", L"{10000000-0000-0000-0000-000000000006}",
                                 L"{10000000-0000-0000-0000-000000000007}"};
  // All seven CLSIDs get the same machine class, so each has something to shadow and the
  // differences in the results come from the user side alone. kClsidA is left out on purpose and
  // gets a user key only.
  for (const std::wstring& clsid : clsids) registerClass(L"SOFTWARE\\Classes", clsid, L"C:\\m\\machine.dll", L"Thing");
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + clsids[0] + L"\\InprocServer32", L"", L"C:\\u\\mine.dll"));
  // The same path as the machine's, C:\m\machine.dll, in other letter case. It must compare equal,
  // or a harmless repeat would be listed as a replacement.
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + clsids[1] + L"\\InprocServer32", L"", L"c:\\M\\MACHINE.dll"));
  // The spaces around the CLSID must be trimmed: the expected command is "TreatAs " followed by
  // the bare CLSID. There is no server file in this case, so the image stays empty.
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + clsids[2] + L"\\TreatAs", L"", L" " + std::wstring(kClsidB) + L" "));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + clsids[3] + L"\\ScriptletURL", L"", L"http://x/y.sct"));
  // A subkey that names no server, TreatAs or scriptlet replaces nothing, so this class must not
  // give an entry.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(U, user + clsids[4] + L"\\Other"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + L"Corvantis.Disabled." + clsids[5] + L"\\LocalServer32", L"",
                                              L"C:\\u\\server.exe -x"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + clsids[6] + L"\\InprocServer32", L"", L"x.dll"));
  // Access is denied after the value is written, since the write needs the key open.
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(U, user + clsids[6]));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, user + kClsidA + L"\\InprocServer32", L"", L"C:\\u\\only.dll"));
  scanComUserShadow(ctx());
  // Access is given back straight after the scan, before an ASSERT can end the test early and
  // leave the key locked.
  ScratchRegistryRoots::allowAccess(U, user + clsids[6]);
  const Entry* mine = find(L"COM_UserShadow", clsids[0]);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->name, L"Thing");
  EXPECT_EQ(mine->detail, L"Replaces Thing for " + std::wstring(kUserSid) + L": loads mine.dll instead of machine.dll");
  // In the mask 0x100f, the result 0x1004 means that 0x1 is clear, so the entry is live, and that
  // 0x1000 is set, as on the other per-user entries checked in this file.
  EXPECT_EQ(mine->flags & 0x100f, 0x1004u);
  EXPECT_EQ(find(L"COM_UserShadow", clsids[1]), nullptr);  // only repeats the machine's registration
  const Entry* treatAs = find(L"COM_UserShadow", clsids[2]);
  ASSERT_NE(treatAs, nullptr);
  EXPECT_EQ(treatAs->command, L"TreatAs " + std::wstring(kClsidB));
  EXPECT_EQ(treatAs->image, L"");
  EXPECT_EQ(treatAs->flags & 0x540, 0u);
  const Entry* scriptlet = find(L"COM_UserShadow", clsids[3]);
  ASSERT_NE(scriptlet, nullptr);
  EXPECT_EQ(scriptlet->flags & 0x20, 0x20u);
  EXPECT_EQ(find(L"COM_UserShadow", clsids[4]), nullptr);
  const Entry* off = find(L"COM_UserShadow", clsids[5]);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->flags & 0x1, 0x1u);
  EXPECT_EQ(off->image, L"C:\\u\\server.exe");
  const Entry* locked = find(L"COM_UserShadow", clsids[6]);
  ASSERT_NE(locked, nullptr);
  // A key that refuses to be read still becomes an entry with a placeholder command, and the error
  // text names its location. Dropping it would hide a shadow that may well be there.
  EXPECT_EQ(locked->command, L"(cannot be read)");
  EXPECT_NE(ctx().error.find(locked->location + L": Windows refused: access denied."), std::wstring::npos);
  EXPECT_EQ(find(L"COM_UserShadow", kClsidA), nullptr);  // not registered by the machine: no shadow
}

TEST_F(HijackObjectsTest, UserAndMachineAssociations) {
  ScratchRegistryRoots::addUser(kUserSid, true);
  const std::wstring classes = std::wstring(kUserSid) + L"_Classes\\";
  // This command key has no default value. DelegateExecute by itself must be enough for an entry,
  // and the command shows its name.
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, classes + L"ms-settings\\shell\\open\\command", L"DelegateExecute", L""));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, classes + L"exefile\\shell\\open\\command", L"", L"C:\\e\\wrap.exe \"%1\""));
  // exefile has a live command and a switched-off one, and the live one must be reported. batfile
  // below has just the switched-off key, so that one is reported, with 0x1 set.
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, classes + L"exefile\\shell\\open\\Corvantis.Disabled.command", L"",
                                              L"C:\\e\\old.exe"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, classes + L"batfile\\shell\\open\\Corvantis.Disabled.command", L"",
                                              L"C:\\e\\bat.exe"));
  // A command key without any value replaces nothing and must not be listed.
  ASSERT_TRUE(ScratchRegistryRoots::createKey(U, classes + L"cmdfile\\shell\\open\\command"));
  ASSERT_TRUE(ScratchRegistryRoots::createKey(U, classes + L"Folder\\shell\\open\\command"));
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(U, classes + L"Folder\\shell\\open\\command"));
  // Once trimmed, this is "%1" %*, the handler taken as Windows' own, so exefile gives no machine
  // entry. The comfile command below lacks the %* and therefore counts as changed.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE\\Classes\\exefile\\shell\\open\\command", L"",
                                              L" \"%1\" %* "));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, L"SOFTWARE\\Classes\\comfile\\shell\\open\\command", L"", L"\"%1\""));
  scanAssociations(ctx());
  ScratchRegistryRoots::allowAccess(U, classes + L"Folder\\shell\\open\\command");
  const Entry* settings = find(L"Assoc_User", L"ms-settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->command, L"DelegateExecute ");
  const Entry* exe = find(L"Assoc_User", L"exefile");
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe->flags & 0x1, 0u);
  EXPECT_EQ(exe->detail, L"Opening a program (.exe) runs wrap.exe for " + std::wstring(kUserSid) +
                             L" instead of Windows' own handler");
  const Entry* bat = find(L"Assoc_User", L"batfile");
  ASSERT_NE(bat, nullptr);
  EXPECT_EQ(bat->flags & 0x1, 0x1u);
  EXPECT_EQ(bat->location, L"HKEY_USERS\\" + classes + L"batfile\\shell\\open\\Corvantis.Disabled.command");
  EXPECT_EQ(find(L"Assoc_User", L"cmdfile"), nullptr);
  const Entry* folder = find(L"Assoc_User", L"Folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->command, L"(cannot be read)");
  EXPECT_EQ(folder->detail, L"Opening a folder (also sdclt.exe, elevated) runs something else for " +
                                std::wstring(kUserSid) + L": the key refuses to be read");
  EXPECT_EQ(find(L"Assoc_Machine", L"exefile"), nullptr);
  const Entry* com = find(L"Assoc_Machine", L"comfile");
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(com->flags & 0x4, 0x4u);
  EXPECT_EQ(associationClassText(L"batfile"), L"a .bat file");
  // "batfile" gives the extension .bat, while a name without the "file" ending is used whole, so
  // "abc" gives .abc.
  EXPECT_EQ(associationClassText(L"abc"), L"a .abc file");
}

TEST_F(HijackObjectsTest, StartFileNamesAndOfficeOwnerFiles) {
  struct Case {
    const wchar_t* name;
    bool profile;
  };
  // Matching ignores case and covers the whole name, so a further extension such as .bak fails. A
  // host name must stand before _profile.ps1: the bare _profile.ps1 is refused.
  const Case cases[] = {{L"profile.ps1", true},   {L"PROFILE.PS1", true},       {L"Microsoft.PowerShell_profile.ps1", true},
                        {L"_profile.ps1", false}, {L"profile.ps1.bak", false}, {L"other.ps1", false}};
  for (const Case& c : cases) EXPECT_EQ(isPowerShellProfileName(c.name, 0), c.profile) << c.name;
  TempFolder folder(L"office");
  // Writes a file of the given size whose first byte is chosen and whose other bytes are 'x'. The
  // size must be at least 1, because bytes[0] is set without a check.
  const auto owner = [&](const wchar_t* name, std::size_t size, unsigned char first) {
    std::string bytes(size, 'x');
    bytes[0] = static_cast<char>(first);
    ASSERT_TRUE(writeFileBytes(folder.child(name), bytes));
  };
  owner(L"~$book.xlsx", 165, 5);
  owner(L"~$big.xlsx", 166, 5);
  owner(L"~$zero.xlsx", 165, 0);
  owner(L"~$high.xlsx", 162, 55);
  // True means the file is listed as an entry. ~$book and ~$zero have the same size and differ in
  // their first byte alone, so the filter must open the file in the folder given here; ~$big
  // differs from ~$book by one byte of size.
  const FileFilter filter = officeStartupFilter(folder.path());
  EXPECT_FALSE(filter(L"desktop.ini", 10));
  EXPECT_FALSE(filter(L"~$book.xlsx", 165));
  EXPECT_TRUE(filter(L"~$big.xlsx", 166));
  EXPECT_TRUE(filter(L"~$zero.xlsx", 165));
  EXPECT_TRUE(filter(L"~$high.xlsx", 162));
  EXPECT_TRUE(filter(L"~$gone.xlsx", 165));  // cannot be opened: an entry
}

TEST_F(HijackObjectsTest, StartFilesOfMachineAndUsers) {
  TempFolder profile(L"profile");
  const std::wstring documents = profile.child(L"Documents");
  const std::wstring appData = profile.child(L"AppData");
  ASSERT_TRUE(createFolders(documents + L"\\WindowsPowerShell"));
  ASSERT_TRUE(createFolders(appData + L"\\Microsoft\\Word\\STARTUP"));
  ASSERT_TRUE(writeFileBytes(documents + L"\\WindowsPowerShell\\profile.ps1", "x"));
  // This file exists just in its switched-off form, so it is listed with 0x1 set. Its key drops
  // the suffix, while its command keeps the real path with the suffix.
  ASSERT_TRUE(writeFileBytes(documents + L"\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1.Corvantis-disabled", "x"));
  ASSERT_TRUE(writeFileBytes(documents + L"\\WindowsPowerShell\\profile.ps1.Corvantis-disabled", "x"));
  ASSERT_TRUE(writeFileBytes(appData + L"\\Microsoft\\Word\\STARTUP\\macro.dotm", "x"));
  ASSERT_TRUE(writeFileBytes(appData + L"\\Microsoft\\Word\\STARTUP\\desktop.ini", "x"));
  ScratchRegistryRoots::addUser(kUserSid, false, profile.path(), documents, appData);
  const std::wstring otherSid = L"S-1-5-21-7-7-7-1002";
  TempFolder elsewhere(L"elsewhere");
  ASSERT_TRUE(createFolders(elsewhere.child(L"PowerShell")));
  ASSERT_TRUE(writeFileBytes(elsewhere.child(L"PowerShell\\profile.ps1"), "x"));
  // This user's documents lie outside the profile folder, which makes the entry view only, and no
  // AppData folder is passed, which leads to the error and the unread item checked at the end.
  ScratchRegistryRoots::addUser(otherSid, false, L"C:\\users\\nobody-here", elsewhere.path());
  TempFolder system(L"system");
  ASSERT_TRUE(createFolders(system.child(L"WindowsPowerShell\\v1.0")));
  ASSERT_TRUE(writeFileBytes(system.child(L"WindowsPowerShell\\v1.0\\profile.ps1"), "x"));
  Ctx& c = ctx();
  // Must be set before the scan, so that the machine profile is looked for in the temp folder and
  // not in the real System32.
  c.system32Dir = system.path();
  scanStartFiles(c);

  const Entry* machine = find(L"PS_Profile", L"profile.ps1");
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(machine->payload, system.child(L"WindowsPowerShell\\v1.0\\profile.ps1"));
  EXPECT_EQ(machine->flags & 0x1f, 0x2u);
  EXPECT_EQ(machine->detail, L"Windows PowerShell runs it at every start, for every user");
  const auto userProfiles = all(L"PS_ProfileUser");
  ASSERT_EQ(userProfiles.size(), 2u);
  const Entry* live = find(L"PS_ProfileUser", L"profile.ps1");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->sid, kUserSid);
  EXPECT_EQ(live->flags & 0x100f, 0x1002u);  // the live file wins over its switched-off copy
  const Entry* host = find(L"PS_ProfileUser", L"Microsoft.PowerShell_profile.ps1");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->flags & 0x1, 0x1u);
  EXPECT_EQ(host->command, documents + L"\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1.Corvantis-disabled");
  const auto word = all(L"Office_WordStartup");
  ASSERT_EQ(word.size(), 1u);
  EXPECT_EQ(word[0]->key, L"macro.dotm");
  const auto other = all(L"PS_ProfileUser7");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]->sid, otherSid);
  EXPECT_EQ(other[0]->flags & 0xc, 0xcu);
  // Without an account name the user is named after the profile folder.
  EXPECT_EQ(other[0]->user, L"nobody-here");
  EXPECT_EQ(other[0]->detail,
            L"PowerShell 7 runs it at every start for nobody-here (the folder is not this user's own: view only)");
  // The other user has no AppData shell folder: one problem for the Office rows.
  EXPECT_NE(ctx().error.find(L"nobody-here's AppData folder: its shell-folder value could not be read."),
            std::wstring::npos);
  // The item holds the source, the lower-case SID and then an empty key part, so it covers all
  // keys of this source for this user. unreadHas compares the whole item, not just its beginning.
  EXPECT_TRUE(unreadHas(L"4|office_wordstartup|" + toLower(otherSid) + L"|"));
}

TEST_F(HijackObjectsTest, GroupPolicyScripts) {
  ScratchRegistryRoots::addUser(kUserSid, false);
  const std::wstring startup = std::wstring(kCv) + L"\\Group Policy\\Scripts\\Startup";
  // FileSysPath belongs to the policy key "0" and completes relative script names below it:
  // logon.cmd becomes that path plus \Scripts\Startup\logon.cmd. The full paths in "0\1" and "0\2"
  // are left as they are.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0", L"FileSysPath", L"C:\\Windows\\System32\\GroupPolicy\\Machine"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0\\0", L"Script", L"logon.cmd"));
  // Spaces and quotes around the script are removed and fresh quotes put on, and the parameters
  // are trimmed, giving "C:\s\run it.cmd" /a /b.
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0\\1", L"Script", L"  \"C:\\s\\run it.cmd\"  "));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0\\1", L"Parameters", L"  /a /b  "));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0\\2", L"Corvantis.Disabled.Script", L"\\\\srv\\s\\x.cmd"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\0\\3", L"Script", L""));
  ASSERT_TRUE(ScratchRegistryRoots::setString(M, startup + L"\\1\\0", L"Script", L"y.cmd"));
  // The whole policy key "1" is locked, so its script "1\0" cannot be seen. That must show up as
  // an error and as the unread key prefix "1\", not as an empty result.
  ASSERT_TRUE(ScratchRegistryRoots::denyAccess(M, startup + L"\\1"));
  const std::wstring logon = std::wstring(kUserSid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Logon";
  ASSERT_TRUE(ScratchRegistryRoots::setString(U, logon + L"\\0\\0", L"Script", L"bare.cmd"));
  Ctx& c = ctx();
  // Each call covers one root and one script event. The second takes users.front(), which is valid
  // only because the user was added before ctx() was first called.
  scanPolicyScripts(c, M, kCv, L"Startup", machineScope(false));
  scanPolicyScripts(c, U, std::wstring(kUserSid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion", L"Logon",
                    userScope(c.users.front()));
  ScratchRegistryRoots::allowAccess(M, startup + L"\\1");

  const Entry* first = find(L"GP_Startup", L"0\\0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->command, L"\"C:\\Windows\\System32\\GroupPolicy\\Machine\\Scripts\\Startup\\logon.cmd\"");
  EXPECT_EQ(first->name, L"logon.cmd");
  EXPECT_EQ(first->detail, L"Group Policy runs logon.cmd at every startup");
  EXPECT_EQ(first->flags & 0x1f, 0x4u);
  const Entry* second = find(L"GP_Startup", L"0\\1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->command, L"\"C:\\s\\run it.cmd\" /a /b");
  const Entry* off = find(L"GP_Startup", L"0\\2");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->flags & 0x1f, 0x5u);
  EXPECT_EQ(off->command, L"\"\\\\srv\\s\\x.cmd\"");
  EXPECT_EQ(find(L"GP_Startup", L"0\\3"), nullptr);
  EXPECT_EQ(find(L"GP_Startup", L"1\\0"), nullptr);
  EXPECT_NE(ctx().error.find(L"HKEY_LOCAL_MACHINE\\" + startup + L"\\1: Windows refused: access denied."),
            std::wstring::npos);
  EXPECT_TRUE(unreadHas(L"4|gp_startup||1\\"));
  const Entry* user = find(L"GP_Logon", L"0\\0");
  ASSERT_NE(user, nullptr);
  // The user's policy has no FileSysPath, so the name cannot be completed and is merely quoted.
  EXPECT_EQ(user->command, L"\"bare.cmd\"");
  EXPECT_EQ(user->location, L"HKEY_USERS\\" + logon + L"\\0\\0");
  EXPECT_EQ(user->flags & 0x1000, 0x1000u);
  // The expected ending is 15 characters long. A detail shorter than that would make substr throw
  // instead of failing the comparison.
  EXPECT_EQ(user->detail.substr(user->detail.size() - 15), L" at every logon");
}

// A version resource with one OriginalFilename, written into a copy of a program.
std::vector<unsigned char> versionNode(const std::wstring& key, WORD type, const std::vector<unsigned char>& value,
                                       WORD valueLength, const std::vector<std::vector<unsigned char>>& children) {
  // A node starts with three 16-bit fields: total length, value length and type. They are filled
  // in at the end, when the size is known. The total must fit in 16 bits.
  std::vector<unsigned char> out(6, 0);
  // The key is stored as UTF-16 with the low byte first, including its terminating zero.
  for (wchar_t c : key + L'\0') {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>(c >> 8));
  }
  while (out.size() % 4) out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  // Children start on a 4-byte boundary counted from this node's start. That also holds inside a
  // parent, which aligns its own children the same way. For example, "Translation" takes 6 + 24 =
  // 30 bytes, is padded to 32, and with its 4-byte value has length 36.
  for (const auto& child : children) {
    while (out.size() % 4) out.push_back(0);
    out.insert(out.end(), child.begin(), child.end());
  }
  out[0] = static_cast<unsigned char>(out.size() & 0xFF);
  out[1] = static_cast<unsigned char>(out.size() >> 8);
  out[2] = static_cast<unsigned char>(valueLength & 0xFF);
  out[3] = static_cast<unsigned char>(valueLength >> 8);
  out[4] = static_cast<unsigned char>(type);
  return out;
}

bool writeProgramWithOriginalName(const std::wstring& path, const std::wstring& originalName) {
  // The copy must be a real executable, since resources can be written only into one. FALSE lets
  // it overwrite an existing file.
  if (!CopyFileW((corvantis::test::testBinaryFolder() + L"\\exit_probe.exe").c_str(), path.c_str(), FALSE)) return false;
  std::vector<unsigned char> text;
  for (wchar_t c : originalName + L'\0') {
    text.push_back(static_cast<unsigned char>(c & 0xFF));
    text.push_back(static_cast<unsigned char>(c >> 8));
  }
  // For text the value length counts characters with the terminator, not bytes: "cmd.exe" gives 8,
  // though it fills 16 bytes. The binary nodes below pass byte counts.
  const auto string = versionNode(L"OriginalFilename", 1, text, static_cast<WORD>(originalName.size() + 1), {});
  const auto table = versionNode(L"040904b0", 1, {}, 0, {string});
  const auto strings = versionNode(L"StringFileInfo", 1, {}, 0, {table});
  // The bytes are the words 0x0409 and 0x04b0, low byte first, and must match the table name
  // 040904b0: readers use this pair to find the string table.
  const auto translation = versionNode(L"Translation", 0, {0x09, 0x04, 0xb0, 0x04}, 4, {});
  const auto vars = versionNode(L"VarFileInfo", 1, {}, 0, {translation});
  VS_FIXEDFILEINFO fixed{};
  // Readers of version resources recognise the fixed block by this signature; the fields not set
  // here stay zero.
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwStrucVersion = 0x00010000;
  std::vector<unsigned char> fixedBytes(sizeof(fixed));
  memcpy(fixedBytes.data(), &fixed, sizeof(fixed));
  const auto root = versionNode(L"VS_VERSION_INFO", 0, fixedBytes, sizeof(fixed), {strings, vars});
  HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  if (update == nullptr) return false;
  const bool put = UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   const_cast<unsigned char*>(root.data()), static_cast<DWORD>(root.size()));
  // The update is always ended, which closes the handle, and !put discards the changes if writing
  // failed. EndUpdateResourceW stands first so that && cannot skip it.
  return EndUpdateResourceW(update, !put) && put;
}

TEST_F(HijackObjectsTest, AccessibilityPrograms) {
  TempFolder system(L"system");
  ASSERT_TRUE(writeProgramWithOriginalName(system.child(L"sethc.exe"), L"cmd.exe"));
  // Once the spaces and .mui are removed this is SR.exe, which is accepted for Narrator.exe, so no
  // entry is expected. The osk.exe name consists of .mui alone, is kept whole and does give an
  // entry.
  ASSERT_TRUE(writeProgramWithOriginalName(system.child(L"Narrator.exe"), L" SR.exe.mui "));
  ASSERT_TRUE(writeProgramWithOriginalName(system.child(L"osk.exe"), L".mui"));
  ASSERT_TRUE(writeFileBytes(system.child(L"utilman.exe"), "not a program"));
  // A folder with a program's name must be passed over without an entry and without marking the
  // scan incomplete.
  ASSERT_TRUE(createFolders(system.child(L"Magnify.exe")));
  std::wstring name;
  ASSERT_TRUE(readOriginalFilename(system.child(L"sethc.exe"), name));
  EXPECT_EQ(name, L"cmd.exe");
  EXPECT_FALSE(readOriginalFilename(system.child(L"utilman.exe"), name));
  EXPECT_EQ(cleanOriginalName(L" SR.exe.MUI "), L"SR.exe");
  EXPECT_EQ(cleanOriginalName(L".mui"), L".mui");
  Ctx& c = ctx();
  c.system32Dir = system.path();
  scanAccessibility(c);
  ASSERT_EQ(c.entries.size(), 3u);
  // The entries come in the scanner's own order, sethc, utilman, osk, which is neither
  // alphabetical nor the order in which the files were written.
  EXPECT_EQ(c.entries[0].key, L"sethc.exe");
  EXPECT_EQ(c.entries[0].detail, L"System file replaced by cmd.exe");
  EXPECT_EQ(c.entries[0].image, system.child(L"sethc.exe"));
  EXPECT_EQ(c.entries[0].location, system.path());
  EXPECT_EQ(c.entries[0].flags & 0x1f, 0xeu);
  EXPECT_EQ(c.entries[1].key, L"utilman.exe");
  EXPECT_EQ(c.entries[1].detail, L"System file replaced by a program without version information");
  EXPECT_EQ(c.entries[2].key, L"osk.exe");
  EXPECT_EQ(c.entries[2].detail, L"System file replaced by .mui");
  EXPECT_TRUE(c.complete);
}

}  // namespace
}  // namespace corvantis::autostart
