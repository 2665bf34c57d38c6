// The analysis with the real Win32 answers: the Wine prefix's registry, its user hive
// S-1-5-21-0-0-0-1000 with its profile, its system folders and drives.
#include <gtest/gtest.h>

#include "autostart/cmdline/command_analysis.h"
#include "autostart/cmdline/locations.h"
#include "autostart/cmdline/resolution.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "autostart/userenv/user_files.h"
#include "autostart/userenv/user_hives.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The one user hive a Wine prefix has.
std::wstring signedInUser() {
  // The first hive wins and an empty string means there was none, so tests that use the result
  // assert that it is not empty before going on.
  for (const userenv::UserHive& hive : userenv::userHives()) return hive.sid;
  return std::wstring();
}

// Reads the profile path straight from the machine's profile list, as a second source to hold
// against the profile that userHives() reports. KEY_WOW64_64KEY picks the 64-bit view, whatever
// the bitness of the test program.
std::wstring registeredProfile(const std::wstring& sid) {
  std::wstring text;
  readRegString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid,
                KEY_WOW64_64KEY, L"ProfileImagePath", text);
  return text;
}

TEST(RealPlatform, SignedInUsersComeFromHkeyUsers) {
  const std::vector<userenv::UserHive> hives = userenv::userHives();
  ASSERT_FALSE(hives.empty());
  for (const userenv::UserHive& hive : hives) {
    EXPECT_TRUE(isUserSid(hive.sid)) << hive.sid;
    EXPECT_FALSE(hive.account.empty());
    EXPECT_EQ(hive.account.find(L'\\'), std::wstring::npos) << L"the account name comes without its domain";
    EXPECT_EQ(hive.profile, registeredProfile(hive.sid));
  }
  // The list just read counts as unchanged. An empty list differs from the hives asserted above,
  // and that difference is reported as ERROR_MORE_DATA.
  EXPECT_EQ(userenv::signedInUsersChanged(hives), ERROR_SUCCESS);
  EXPECT_EQ(userenv::signedInUsersChanged({}), ERROR_MORE_DATA);
}

TEST(RealPlatform, TheUsersEnvironmentAndFolders) {
  const std::wstring sid = signedInUser();
  ASSERT_FALSE(sid.empty());
  const std::wstring profile = userenv::profileFolder(sid);
  ASSERT_TRUE(isDrivePath(profile)) << profile;
  EXPECT_EQ(userenv::expandFor(L"%USERPROFILE%\\x.exe", sid), profile + L"\\x.exe");
  EXPECT_EQ(userenv::expandFor(L"%USERNAME%", sid), userenv::accountName(sid));
  EXPECT_TRUE(pathIsWithin(userenv::shellFolder(sid, L"AppData"), profile)) << userenv::shellFolder(sid, L"AppData");
  const std::wstring appData = userenv::expandFor(L"%APPDATA%\\x.exe", sid);
  EXPECT_TRUE(cmdline::isUserWritable(appData, sid)) << appData;
  // The same path must also count as user writable when no user is named.
  EXPECT_TRUE(cmdline::isUserWritable(appData, L""));
  EXPECT_FALSE(cmdline::isUserWritable(cmdline::windowsFolder() + L"\\System32\\cmd.exe", sid));

  const cmdline::MachineFolders machine = cmdline::machineWritableFolders();
  EXPECT_EQ(machine.profilesFolder, toLower(folderOf(profile)));
  EXPECT_FALSE(machine.searchPath.empty());
}

TEST(RealPlatform, DrivesAndSystemFolders) {
  EXPECT_FALSE(cmdline::isRemotePath(cmdline::windowsFolder()));
  EXPECT_FALSE(cmdline::isRemotePath(L"Z:\\"));  // Wine maps the Linux root as a fixed drive
  wchar_t unused = 0;
  const DWORD drives = GetLogicalDrives();
  // Bit 0 of the mask is A, so the search runs from Y (bit 24) down to E (bit 4) and takes the
  // first letter with a clear bit. Z is left out because it is mapped. If every letter is taken,
  // unused stays 0 and the assertion below ends the test.
  for (wchar_t letter = L'Y'; letter > L'D'; --letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) {
      unused = letter;
      break;
    }
  }
  ASSERT_NE(unused, 0);
  // A letter with no drive behind it is treated as remote.
  EXPECT_TRUE(cmdline::isRemotePath(std::wstring{unused, L':', L'\\', L'a'}));
  EXPECT_EQ(cmdline::system32Folder(), cmdline::windowsFolder() + L"\\system32");
}

TEST(RealPlatform, AnalysesRealCommands) {
  const std::wstring system32 = cmdline::system32Folder();
  // The host becomes the program and what follows /c becomes the payload, both resolved from bare
  // names to full paths. Comparing the whole flags value means that no flag besides hostAnalysed
  // may be set.
  const cmdline::CommandAnalysis nested = cmdline::analyse(L"cmd.exe /c notepad.exe", L"");
  EXPECT_TRUE(equalsNoCase(nested.program, system32 + L"\\cmd.exe")) << nested.program;
  EXPECT_TRUE(equalsNoCase(nested.payload, system32 + L"\\notepad.exe")) << nested.payload;
  EXPECT_EQ(nested.flags, static_cast<std::uint32_t>(cmdline::hostAnalysed));

  // A name without an extension must still resolve to the .exe file.
  const cmdline::CommandAnalysis inFolder = cmdline::analyseInFolder(L"notepad", L"", L"");
  EXPECT_TRUE(equalsNoCase(inFolder.program, system32 + L"\\notepad.exe")) << inFolder.program;

  const cmdline::CommandAnalysis viaVariable = cmdline::analyse(L"%SystemRoot%\\system32\\cmd.exe /k", L"");
  EXPECT_TRUE(equalsNoCase(viaVariable.program, system32 + L"\\cmd.exe")) << viaVariable.program;

  // The quotes keep the spaces inside the path, and missingFile must be the only flag.
  const cmdline::CommandAnalysis missing = cmdline::analyse(L"\"C:\\no such folder\\x.exe\" -y", L"");
  EXPECT_EQ(missing.flags, static_cast<std::uint32_t>(cmdline::missingFile));
}

TEST(RealPlatform, UserFileChecksOnTheUsersOwnTempFolder) {
  const std::wstring sid = signedInUser();
  ASSERT_FALSE(sid.empty());
  test::TempFolder folder(L"cvt-realcheck");
  // Declared after folder, so it is destroyed before the temp folder object.
  PinnedFolder pinned;
  std::wstring message;
  // The temp folder lies in the Wine user's profile (C:\users\<name>\Temp).
  EXPECT_TRUE(userenv::checkUserFileFolder(sid, folder.path(), 0, pinned, message)) << message;
  EXPECT_EQ(userenv::classifyUserFile(sid, folder.path()), userenv::FolderVerdict::own);
  EXPECT_EQ(userenv::classifyUserFile(L"", folder.path()), userenv::FolderVerdict::own);
  EXPECT_FALSE(userenv::openProfileFolder(sid).empty());
}

}  // namespace
}  // namespace corvantis
