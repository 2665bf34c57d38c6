// Remote and user-writable locations on the described sample machine, with the folder caches.
#include "autostart/cmdline/locations.h"

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace corvantis::cmdline {
namespace {

using test::FakeMachine;
using test::kAlice;

class LocationsTest : public test::SampleMachineTest {};

TEST_F(LocationsTest, RemotePaths) {
  // Makes e: a local removable drive, so the e: row below expects false while Q: and Z: expect
  // true.
  machine_.drives[L'e'] = DRIVE_REMOVABLE;
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"  \"https://host/a b.exe\"  ", true},
      {L"HTTP://HOST/x", true},
      {L"ftp://host/x", true},
      {L"file:///C:/Tools/a.exe", false},
      {L"file:///", true},
      {L"file://server/share/a.exe", true},
      {L"//server/share/a.exe", true},
      {L"\\\\server\\share\\a.exe", true},
      {L"\\Device\\Mup\\server\\share", true},
      {L"\\device\\lanmanredirector\\;Z:0\\server", true},
      {L"\\\\?\\C:\\Windows\\x.exe", false},
      {L"\\\\?\\Z:\\x.exe", true},
      {L"\\\\?\\Volume{1234}\\x.exe", false},
      {L"\\\\?\\UNC\\server\\share\\a.exe", true},
      {L"\\\\.\\pipe\\name", true},
      {L"\\\\.\\C:\\a\\..\\b", true},
      {L"\\\\?\\C:\\a\\..\\b", false},
      {L"\\??\\C:\\x", false},
      {L"Q:\\x.exe", true},
      {L"Z:\\x.exe", true},
      {L"e:\\x.exe", false},
      {L"C:", false},
      {L"a.exe", false},
      {L"\\", false},
      {L"", false},
      {L"\\x\\a.exe", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(isRemotePath(path), expected) << path;
}

TEST_F(LocationsTest, InsideFolder) {
  // Inside means strictly below: the folder itself does not count, nor does a sibling such as
  // programdata2 that merely begins with the same letters. Case and a closing backslash on the
  // folder make no difference, and a drive root or an empty folder contains nothing.
  EXPECT_TRUE(isInsideFolder(L"c:\\programdata\\x", L"C:\\ProgramData\\"));
  EXPECT_FALSE(isInsideFolder(L"c:\\programdata2\\x", L"c:\\programdata"));
  EXPECT_FALSE(isInsideFolder(L"c:\\programdata", L"c:\\programdata"));
  EXPECT_FALSE(isInsideFolder(L"c:\\x", L"c:\\"));
  EXPECT_FALSE(isInsideFolder(L"c:\\x", L""));
}

TEST_F(LocationsTest, MachineFolders) {
  const MachineFolders folders = machineWritableFolders();
  EXPECT_EQ(folders.searchPath,
            L"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\wbem;"
            L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0;C:\\Python311;C:\\Program Files\\nodejs;"
            L"C:\\Program Files\\Java\\bin;C:\\Perl\\bin;C:\\PHP;C:\\Program Files\\dotnet");
  // The list is not freed of duplicates: the Windows temp folder appears twice here, so callers
  // must not take its size as a count of distinct folders.
  EXPECT_EQ(folders.writableFolders,
            (std::vector<std::wstring>{L"c:\\users\\public", L"c:\\programdata", L"c:\\windows\\temp",
                                       L"c:\\windows\\temp"}));
  EXPECT_EQ(folders.profilesFolder, L"c:\\users");
}

TEST_F(LocationsTest, MachineFolderDefaultsAndAge) {
  machine_.removeKey(test::kProfileList);
  machine_.removeKey(test::kEnvironmentKey);
  machine_.windows = L"D:\\Win";
  // The platform is set up again after the edits, so the expectations below apply to the machine
  // without its two keys and with Windows on D:.
  autostart::ScopedAnalysisPlatform again(machine_.platform());
  MachineFolders folders = machineWritableFolders();
  EXPECT_EQ(folders.writableFolders,
            (std::vector<std::wstring>{L"d:\\users\\public", L"d:\\programdata", L"d:\\win\\temp"}));
  EXPECT_EQ(folders.profilesFolder, L"d:\\users");
  EXPECT_EQ(folders.searchPath, L"");

  // Kept for a minute, then read again.
  machine_.setValue(test::kEnvironmentKey, L"Path", REG_SZ, L"D:\\bin\\");
  // The tick is moved by hand in milliseconds, so the limit is tested exactly: at 59999 the old
  // empty path still stands, at 60000 the new one is read.
  machine_.tick += 59999;
  // This read must not renew the cached copy's age, or one more millisecond would not be enough to
  // expire it.
  EXPECT_EQ(machineWritableFolders().searchPath, L"");
  machine_.tick += 1;
  EXPECT_EQ(machineWritableFolders().searchPath, L"D:\\bin");
}

TEST_F(LocationsTest, UserFolders) {
  // The order is part of the expectation: roaming, local, two temp entries that happen to be
  // equal, then Downloads.
  EXPECT_EQ(writableFoldersOfUser(kAlice),
            (std::vector<std::wstring>{L"c:\\users\\alice\\appdata\\roaming", L"c:\\users\\alice\\appdata\\local",
                                       L"c:\\users\\alice\\appdata\\local\\temp",
                                       L"c:\\users\\alice\\appdata\\local\\temp", L"c:\\users\\alice\\downloads"}));
  // A user without profile or shell folders: only what expands completely is listed (the machine's
  // TEMP; TMP and USERPROFILE stay unexpanded).
  EXPECT_EQ(writableFoldersOfUser(L"S-1-5-21-9-9-9-500"),
            (std::vector<std::wstring>{L"c:\\windows\\temp"}));
}

TEST_F(LocationsTest, UserFoldersAreCachedForThirtySeconds) {
  const std::wstring bob = L"S-1-5-21-1-2-3-1002";
  machine_.setValue(std::wstring(test::kProfileList) + L"\\" + bob, L"ProfileImagePath", REG_SZ, L"D:\\Home\\bob");
  // No shell folders registered: AppData is not listed, Downloads comes from the profile.
  EXPECT_EQ(writableFoldersOfUser(bob),
            (std::vector<std::wstring>{L"c:\\windows\\temp", L"d:\\home\\bob\\downloads"}));
  // Changing TMP does not clear the cached list, so the size stays 2 until the list has aged.
  machine_.setValue(L"HKU\\" + bob + L"\\Environment", L"TMP", REG_SZ, L"D:\\T");
  machine_.tick += 29999;
  EXPECT_EQ(writableFoldersOfUser(bob).size(), 2u);
  machine_.tick += 5001;  // the environment (5 s) and the list (30 s) are both stale now
  EXPECT_EQ(writableFoldersOfUser(bob),
            (std::vector<std::wstring>{L"c:\\windows\\temp", L"d:\\t", L"d:\\home\\bob\\downloads"}));
}

TEST_F(LocationsTest, UserWritablePaths) {
  struct Case {
    const wchar_t* path;
    const wchar_t* sid;
    bool writable;
  };
  // The profile rule covers AppData and Downloads below a profile, whoever owns it, but not
  // Documents. In C:\Users\AppData\x.exe the word AppData stands where the profile name belongs,
  // so the rule does not apply. Quotes and forward slashes are accepted, while a share or a bare
  // file name is not counted as user-writable.
  const Case cases[] = {
      {L"C:\\Users\\someone\\AppData\\Roaming\\x.exe", L"", true},
      {L"c:\\users\\someone\\appdata\\roaming\\x.exe", kAlice, true},
      {L"C:\\Users\\someone\\Downloads\\x.exe", L"", true},
      {L"C:\\Users\\someone\\Documents\\x.exe", L"", false},
      {L"C:\\Users\\AppData\\x.exe", L"", false},
      {L"C:\\Users\\x.exe", L"", false},
      {L"C:\\Users\\Public\\x.exe", L"", true},
      {L"C:\\ProgramData\\x", L"", true},
      {L"C:\\ProgramData", L"", false},
      {L"C:\\ProgramData2\\x", L"", false},
      {L"C:\\Windows\\Temp\\x.exe", L"", true},
      {L"\"C:/Windows/TEMP/x.exe\"", L"", true},
      {L"C:\\Windows\\System32\\x.exe", L"", false},
      {L"C:\\Program Files\\x.exe", L"", false},
      {L"\\\\server\\share\\x.exe", L"", false},
      {L"x.exe", L"", false},
      // Alice's own folders outside the profile rule count for her entries only.
      {L"D:\\Temp\\alice\\x.exe", kAlice, true},
      {L"D:\\Temp\\alice\\x.exe", L"", false},
  };
  // Set before this test's first query, because a user's folder list is kept for thirty seconds
  // and a later change would go unnoticed.
  machine_.setValue(std::wstring(L"HKU\\") + kAlice + L"\\Environment", L"TMP", REG_SZ, L"D:\\Temp\\alice");
  for (const Case& c : cases) EXPECT_EQ(isUserWritable(c.path, c.sid), c.writable) << c.path << L" " << c.sid;
}

TEST_F(LocationsTest, MissingPublicValueFallsBackToTheSystemDrive) {
  // The value is present but empty, and that is treated like a missing one.
  machine_.setValue(test::kProfileList, L"Public", REG_SZ, L"");
  EXPECT_EQ(machineWritableFolders().writableFolders.front(), L"c:\\users\\public");
  // The reader hands back the stored text as it is, empty or with %SystemDrive% unexpanded.
  // Fallback and expansion happen later, in machineWritableFolders.
  EXPECT_EQ(readMachineString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"Public"), L"");
  EXPECT_EQ(readMachineString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"ProgramData"),
            L"%SystemDrive%\\ProgramData");
}

}  // namespace
}  // namespace corvantis::cmdline
