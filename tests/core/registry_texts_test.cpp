/*
 * Pins the registry path constants, the factory backup text and the starting state of two maps.
 * Each path is compared with a second copy written out here, so changing a constant fails until
 * its copy is changed too. The backup text is checked as raw characters and then as parsed JSON,
 * which holds both its layout and its meaning. The map checks read shared objects, so they pass
 * only while nothing earlier in the same process has filled them.
 */
#include "core/registry_texts.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace corvantis {
namespace {

TEST(RegistryTextsTest, KeyPathsHaveTheirExactValues) {
  struct Case {
    const std::wstring& value;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {controlKey, L"SYSTEM\\CurrentControlSet\\Control"},
      {currentVersionKey32, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion"},
      {currentVersionKey, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion"},
      {ntCurrentVersionKey32, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion"},
      {ntCurrentVersionKey, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
      {sessionManagerKey, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager"},
      {terminalServerInstallKey,
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\"
       L"CurrentVersion"},
      {userCurrentVersionKey, L"Software\\Microsoft\\Windows\\CurrentVersion"},
      {shellExtensionsApprovedSubkey, L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"},
      {shellExtensionsBlockedKey, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked"},
      {commandStoreShellKey, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CommandStore\\shell"},
      {explorerPoliciesSubkey, L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer"},
      {classesKey, L"SOFTWARE\\Classes"},
      {userShellExtensionsBlockedSuffix, L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked"},
      {commandProcessorSuffix, L"\\Microsoft\\Command Processor"},
      {imageFileExecutionOptionsSuffix, L"\\Image File Execution Options"},
      {lsaKey, L"SYSTEM\\CurrentControlSet\\Control\\Lsa"},
      {classesKey32, L"SOFTWARE\\WOW6432Node\\Classes"},
      {machineClassesKey, L"SOFTWARE\\Classes"},
      {officeTestSuffix, L"\\Microsoft\\Office test\\Special\\Perf"},
      {printMonitorsKey, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors"},
      {printProcessorsKey, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Print Processors"},
      {rdpTcpKey, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp"},
      {rdpwdKey, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd"},
      {silentProcessExitSuffix, L"\\SilentProcessExit"},
      {timeProvidersKey, L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders"},
      {winlogonKey, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"},
      {winsockParametersKey, L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters"},
  };
  // The left side is a std::wstring, so this compares characters and not pointers; case and each
  // backslash count.
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected);
}

TEST(RegistryTextsTest, FactoryBackupIsTheBaselineDocument) {
  // The 62 characters include the final line feed. Together with the check for '\r', this catches
  // a copy whose line ends were converted, which JSON parsing would accept without complaint.
  EXPECT_EQ(factoryBackupText.size(), 62u);
  EXPECT_EQ(factoryBackupText.find('\r'), std::string::npos);
  EXPECT_EQ(factoryBackupText.back(), '\n');
  json::Value doc;
  ASSERT_TRUE(json::parse(factoryBackupText, doc));
  EXPECT_EQ(doc.member("corvantis_backup").number, 1);
  EXPECT_TRUE(doc.member("factory").boolean);
  // The kind is checked as well as the emptiness, because an empty member list alone would not
  // prove that "files" is an object.
  EXPECT_EQ(doc.member("files").kind, json::Value::Object);
  EXPECT_TRUE(doc.member("files").object.empty());
}

TEST(RegistryTextsTest, MapsStartEmpty) {
  EXPECT_TRUE(pinFolderByDrive.empty());
  // A minimum, because the library may round a requested bucket count up. With a load factor of
  // 1.0, eight buckets take eight entries before a rehash.
  EXPECT_GE(pinFolderByDrive.bucket_count(), 8u);
  EXPECT_FLOAT_EQ(pinFolderByDrive.max_load_factor(), 1.0f);
  EXPECT_TRUE(autorunBackupIndex.empty());
}

}  // namespace
}  // namespace corvantis
