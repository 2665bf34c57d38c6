// Per-user environments, shell folders, profiles, account names and the list of signed-in users,
// read from a described registry.
#include "autostart/userenv/user_env.h"

#include <gtest/gtest.h>

#include "autostart/userenv/user_hives.h"
#include "fake_machine.h"

namespace corvantis::userenv {
namespace {

using test::FakeMachine;
using test::kAlice;

const std::wstring kAliceHive = std::wstring(L"HKU\\") + kAlice;

class UserEnvTest : public test::SampleMachineTest {};

TEST(ExpandWith, OnePassLeftToRight) {
  // Names are stored in lower case, and the name between the percent signs is matched without
  // regard to case: %A% finds a and %Path% finds path.
  const Environment environment = {{L"a", L"1"}, {L"b", L"%a%"}, {L"empty", L""}, {L"path", L"C:\\bin"}};
  // In %unknown%a% the percent sign that closes the unknown reference is used up with it. Could it
  // also open the next one, %a% would be found and the result would be %unknown1. A variable that
  // is set but empty is not an unknown one: %empty%x gives x, while x%unknown%y stays as written.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"%A%%b%", L"1%a%"},        // values are not scanned again
      {L"x%unknown%y", L"x%unknown%y"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"a%%b", L"a%%b"},
      {L"%empty%x", L"x"},
      {L"%Path%;%a%", L"C:\\bin;1"},
      {L"%a", L"%a"},
      {L"%unknown%a%", L"%unknown%a%"},  // the scan goes on after a reference it keeps
      {L"", L""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expandWith(text, environment), expected) << text;
}

TEST_F(UserEnvTest, ExpandForTheUserNotForTheProgram) {
  // The SID chooses the environment: the same text gives Alice's Roaming folder with her SID and
  // that of the LocalService profile with an empty one.
  EXPECT_EQ(expandFor(L"%APPDATA%\\x.exe", kAlice), L"C:\\Users\\alice\\AppData\\Roaming\\x.exe");
  EXPECT_EQ(expandFor(L"%APPDATA%\\x.exe", L""), L"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming\\x.exe");
  EXPECT_EQ(expandFor(L"%UserProfile%|%USERNAME%|%HOMEDRIVE%|%HOMEPATH%", kAlice),
            L"C:\\Users\\alice|alice|C:|\\Users\\alice");
  EXPECT_EQ(expandFor(L"%SystemRoot%\\x;%OS%", kAlice), L"C:\\Windows\\x;Windows_NT");
  EXPECT_EQ(expandFor(L"no references", kAlice), L"no references");
  EXPECT_EQ(expandFor(L"%NOBODY%", kAlice), L"%NOBODY%");
}

TEST_F(UserEnvTest, EnvironmentOfAUser) {
  // Path is joined, not replaced: the machine's value, a semicolon, then the user's value after
  // its own expansion, which gives C:\Windows;C:\Users\alice\bin.
  machine_.setValue(kAliceHive + L"\\Environment", L"Path", REG_EXPAND_SZ, L"%USERPROFILE%\\bin");
  machine_.setValue(test::kEnvironmentKey, L"Path", REG_SZ, L"C:\\Windows");
  // TOOLS refers to a value of its own key, so it can be expanded only once BASE is in. It ends as
  // D:\base\tools although Volatile Environment sets BASE to E:\base, because a value already
  // expanded is not worked out again.
  machine_.setValue(kAliceHive + L"\\Environment", L"TOOLS", REG_EXPAND_SZ, L"%BASE%\\tools");
  machine_.setValue(kAliceHive + L"\\Environment", L"BASE", REG_SZ, L"D:\\base");
  machine_.setValue(kAliceHive + L"\\Volatile Environment", L"LOGONSERVER", REG_SZ, L"\\\\DC");
  machine_.setValue(kAliceHive + L"\\Volatile Environment", L"BASE", REG_SZ, L"E:\\base");
  // A value that is not text must leave no entry at all, not an empty one; hence the test with
  // count below.
  machine_.setValue(kAliceHive + L"\\Environment", L"BIN", REG_BINARY, L"xx");
  const auto environment = environmentOf(kAlice);
  EXPECT_EQ(environment->at(L"path"), L"C:\\Windows;C:\\Users\\alice\\bin");
  EXPECT_EQ(environment->at(L"tools"), L"D:\\base\\tools");  // REG_SZ values of the key come first
  EXPECT_EQ(environment->at(L"base"), L"E:\\base");         // Volatile Environment comes last
  EXPECT_EQ(environment->at(L"logonserver"), L"\\\\DC");
  EXPECT_EQ(environment->count(L"bin"), 0u);
  EXPECT_EQ(environment->at(L"localappdata"), L"C:\\Users\\alice\\AppData\\Local");
  EXPECT_EQ(environment->at(L"systemdrive"), L"C:");
}

TEST_F(UserEnvTest, AppDataFallsBackToTheProfile) {
  // Her shell folders go with the hive, but her entry in the profile list stays, so both AppData
  // folders have to be built from C:\Users\alice.
  machine_.removeKey(kAliceHive);
  const auto environment = environmentOf(kAlice);
  EXPECT_EQ(environment->at(L"appdata"), L"C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(environment->at(L"localappdata"), L"C:\\Users\\alice\\AppData\\Local");

  // Without a profile: no userprofile, no fallbacks; the program's own values never leak in.
  const auto stranger = environmentOf(L"S-1-5-21-7-7-7-7");
  // The map's at() throws on a missing name, so absence is tested with count. The user name is
  // present even here: with neither account nor profile it is the SID itself.
  EXPECT_EQ(stranger->count(L"userprofile"), 0u);
  EXPECT_EQ(stranger->count(L"appdata"), 0u);
  EXPECT_EQ(stranger->at(L"username"), L"S-1-5-21-7-7-7-7");
}

TEST_F(UserEnvTest, SystemEnvironmentPrefersTheProgramsOwnMachineVariables) {
  // Competes with the windir of the program's own environment, which must win.
  machine_.setValue(test::kEnvironmentKey, L"windir", REG_SZ, L"X:\\Old");
  machine_.setValue(test::kEnvironmentKey, L"Multi", REG_MULTI_SZ, L"a");
  // The length 8 is given because a constructor that takes only the pointer would stop at the zero
  // and name the value "bad". The four data bytes are one UTF-16 x and its terminator, so only the
  // name can be the reason for leaving it out.
  machine_.setRawValue(test::kEnvironmentKey, std::wstring(L"bad\0name", 8), RegValue{REG_SZ, {'x', 0, 0, 0}});
  // The program's own value normally wins, but one of 4096 characters is passed over, and the
  // registry's HOST takes its place.
  machine_.ownEnvironment[L"computername"] = std::wstring(4096, L'n');  // too long: not taken
  machine_.setValue(test::kEnvironmentKey, L"COMPUTERNAME", REG_SZ, L"HOST");
  const Environment environment = systemEnvironment();
  EXPECT_EQ(environment.at(L"windir"), L"C:\\Windows");
  EXPECT_EQ(environment.at(L"temp"), L"C:\\Windows\\TEMP");
  EXPECT_EQ(environment.at(L"computername"), L"HOST");
  EXPECT_EQ(environment.count(L"multi"), 0u);
  EXPECT_EQ(environment.count(std::wstring(L"bad\0name", 8)), 0u);
  EXPECT_EQ(environment.count(L"appdata"), 0u);  // not one of the machine variables
}

TEST_F(UserEnvTest, EnvironmentCacheLivesFiveSeconds) {
  // Fills the cache while X does not exist. Writing X does not empty the cache, so the old answer
  // holds at an age of 4999 ms and is replaced at 5000. The use at 4999 does not prolong the
  // entry's life, or the last call would still miss X.
  EXPECT_EQ(expandFor(L"%X%", kAlice), L"%X%");
  machine_.setValue(kAliceHive + L"\\Environment", L"X", REG_SZ, L"1");
  machine_.tick += 4999;
  EXPECT_EQ(expandFor(L"%X%", kAlice), L"%X%");
  machine_.tick += 1;
  EXPECT_EQ(expandFor(L"%X%", kAlice), L"1");
  EXPECT_EQ(cachedEnvironment(L"s-1-5-21-1-2-3-1001"), cachedEnvironment(kAlice));  // keyed in lower case
}

TEST_F(UserEnvTest, ShellFolders) {
  EXPECT_EQ(shellFolder(kAlice, L"AppData"), L"C:\\Users\\alice\\AppData\\Roaming");
  // An empty name, an empty SID and a folder that is not recorded all give an empty string, not an
  // error.
  EXPECT_EQ(shellFolder(kAlice, L""), L"");
  EXPECT_EQ(shellFolder(L"", L"AppData"), L"");
  EXPECT_EQ(shellFolder(kAlice, L"Startup"), L"");

  // Unexpandable in User Shell Folders: Shell Folders answers, else the text as it came out.
  const std::wstring bob = L"S-1-5-21-1-2-3-1002";
  // %USERPROFILE% has no value for this user, so the reference survives expansion. The blanks
  // around the text are there to show that it is trimmed, in both registry keys.
  machine_.setValue(L"HKU\\" + bob + test::kUserShellFolders, L"Desktop", REG_EXPAND_SZ, L" %USERPROFILE%\\Desktop ");
  EXPECT_EQ(shellFolder(bob, L"Desktop"), L"%USERPROFILE%\\Desktop");
  machine_.setValue(L"HKU\\" + bob + test::kShellFolders, L"Desktop", REG_SZ, L" D:\\bob\\Desktop ");
  EXPECT_EQ(shellFolder(bob, L"Desktop"), L"D:\\bob\\Desktop");
  machine_.setValue(L"HKU\\" + bob + test::kShellFolders, L"Music", REG_SZ, L"%X%\\Music");
  EXPECT_EQ(shellFolder(bob, L"Music"), L"%X%\\Music");  // Shell Folders is taken as written
}

TEST_F(UserEnvTest, ProfilesAndAccountNames) {
  EXPECT_EQ(profileFolder(kAlice), L"C:\\Users\\alice");
  EXPECT_EQ(profileFolder(L"S-1-5-21-5-5-5-5"), L"");
  EXPECT_EQ(accountName(kAlice), L"alice");
  EXPECT_EQ(accountName(L""), L"");

  // This SID has no account at first, so its name comes from the last part of the profile path:
  // %SystemDrive%\Users\olduser, expanded and trimmed, gives olduser. A SID with no profile either
  // is its own name.
  const std::wstring gone = L"S-1-5-21-4-4-4-1004";
  machine_.setValue(std::wstring(test::kProfileList) + L"\\" + gone, L"ProfileImagePath", REG_EXPAND_SZ,
                    L"%SystemDrive%\\Users\\olduser ");
  EXPECT_EQ(profileFolder(gone), L"C:\\Users\\olduser");
  EXPECT_EQ(accountName(gone), L"olduser");
  EXPECT_EQ(accountName(L"S-1-5-21-4-4-4-1005"), L"S-1-5-21-4-4-4-1005");

  // A fallback name is looked up again after five minutes; a resolved one never.
  machine_.accounts[gone] = L"renamed";
  // Five minutes are 300000 ms, counted from the first lookup above: one millisecond earlier the
  // fallback still stands, although the account can be resolved by now.
  machine_.tick += 299999;
  EXPECT_EQ(accountName(gone), L"olduser");
  machine_.tick += 1;
  EXPECT_EQ(accountName(gone), L"renamed");
  machine_.accounts[gone] = L"again";
  machine_.tick += 10000000;
  EXPECT_EQ(accountName(gone), L"renamed");
  // Proves that both spellings of the SID share one entry: the account is called "again" by now,
  // so a fresh lookup could not answer "renamed".
  EXPECT_EQ(accountName(L"s-1-5-21-4-4-4-1004"), L"renamed");
}

TEST_F(UserEnvTest, SignedInUsers) {
  // Of these names only S-1-12-1-4-5-6-7 may come out as a user. The service SIDs, the _Classes
  // key, the bare prefix S-1-5-21- and the name with a small s must all be dropped; Alice is
  // already on the sample machine.
  for (const wchar_t* name : {L".DEFAULT", L"S-1-5-18", L"S-1-5-19", L"S-1-5-20", L"S-1-5-21-1-2-3-1001_Classes",
                              L"S-1-12-1-4-5-6-7", L"S-1-5-21-", L"s-1-5-21-1-2-3-9"}) {
    machine_.addKey(std::wstring(L"HKU\\") + name);
  }
  // The prefix has 9 characters and the digits 112. The form is right, so only the length can rule
  // this name out.
  machine_.addKey(L"HKU\\S-1-5-21-" + std::wstring(112, L'1'));  // 121 characters
  // The classes key itself is not created; just the error on opening it is set. A refusal must
  // count as present, unlike a key that is not found.
  machine_.keyOpenErrors[L"hku\\s-1-12-1-4-5-6-7_classes"] = ERROR_ACCESS_DENIED;
  std::vector<UserHive> hives = userHives();
  ASSERT_EQ(hives.size(), 2u);
  EXPECT_EQ(hives[0].sid, kAlice);
  EXPECT_EQ(hives[0].account, L"alice");
  EXPECT_EQ(hives[0].profile, L"C:\\Users\\alice");
  EXPECT_TRUE(hives[0].hasClasses);
  EXPECT_EQ(hives[1].sid, L"S-1-12-1-4-5-6-7");
  EXPECT_EQ(hives[1].account, L"S-1-12-1-4-5-6-7");
  EXPECT_EQ(hives[1].profile, L"");
  EXPECT_TRUE(hives[1].hasClasses);  // present but not readable

  // The answer is an error code: success means that nobody new has signed in, ERROR_MORE_DATA that
  // a user is missing from the list passed in. SIDs are compared without regard to case.
  EXPECT_EQ(signedInUsersChanged(hives), ERROR_SUCCESS);
  hives[0].sid = L"s-1-5-21-1-2-3-1001";
  EXPECT_EQ(signedInUsersChanged(hives), ERROR_SUCCESS);
  machine_.addKey(L"HKU\\S-1-5-21-1-2-3-1003");
  EXPECT_EQ(signedInUsersChanged(hives), ERROR_MORE_DATA);
  machine_.removeKey(L"HKU\\S-1-5-21-1-2-3-1003");
  machine_.removeKey(L"HKU\\S-1-12-1-4-5-6-7");
  EXPECT_EQ(signedInUsersChanged(hives), ERROR_SUCCESS);  // signing out does not count
  // A failure to open HKU is handed on, so a caller cannot take it for an unchanged list.
  machine_.keyOpenErrors[L"hku"] = ERROR_ACCESS_DENIED;
  EXPECT_EQ(signedInUsersChanged(hives), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace corvantis::userenv
