// The places of the login-items tests: the machine's software key is a scratch key, the common
// Startup folder a temp folder, and the one signed-in user a fixture user with its own hive,
// classes hive, profile and Startup folder. Real registry keys and files throughout.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "autostart/login/login_sources.h"
#include "core/com_ptr.h"
#include "support/registry_fixtures.h"
#include "support/temp_folder.h"

namespace corvantis::autostart::test {

class LoginPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoginPlaces places;
    places.machineSoftware = machine_.path();
    places.commonStartup = common_.path();
    // Reads users_ at call time, so a test can clear or refill the list after SetUp and the next
    // scan or watch list sees the change.
    places.users = [this] { return users_; };
    places.usersChanged = [this](const std::vector<userenv::UserHive>&) { return usersChangedCode_; };
    users_ = {userenv::UserHive{user_.sid(), L"tester", user_.profile(), true}};
    scope_ = std::make_unique<ScopedLoginPlaces>(std::move(places));
  }
  // The installed callbacks capture this and read its members, so the places are withdrawn here,
  // while those members are still alive.
  void TearDown() override { scope_.reset(); }

  // Paths of the machine's places (below HKEY_LOCAL_MACHINE, 64-bit view) and of the user's
  // (below HKEY_USERS).
  std::wstring machineKey(const std::wstring& path) const { return machine_.path() + L"\\" + path; }
  // Spells out the 32-bit branch as WOW6432Node, so it has to be opened in the 64-bit view like
  // the other machine paths.
  std::wstring machineKey32(const std::wstring& path) const { return machine_.path() + L"\\WOW6432Node\\" + path; }
  std::wstring userKey(const std::wstring& path) const { return user_.software() + L"\\" + path; }
  // The classes hive is a key beside the user's own under HKEY_USERS, named by the SID with
  // _Classes appended, so the path does not go through userKey.
  std::wstring classesKey(const std::wstring& path) const { return user_.sid() + L"_Classes\\" + path; }

  bool setMachine(const std::wstring& path, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
    return corvantis::test::setRegText(HKEY_LOCAL_MACHINE, machineKey(path), name, text, type, KEY_WOW64_64KEY);
  }
  bool setUser(const std::wstring& path, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
    return corvantis::test::setRegText(HKEY_USERS, userKey(path), name, text, type);
  }

  // Copies the matching entries in scan order, which is why tests may index the result as well as
  // search it.
  static std::vector<Entry> ofSource(const ScanResult& result, const std::wstring& source) {
    std::vector<Entry> found;
    for (const Entry& entry : result.entries) {
      if (entry.source == source) found.push_back(entry);
    }
    return found;
  }

  // Declared first and so destroyed last: COM stays initialised on the test's thread while the
  // other members live, and the shell links a test creates need it.
  ScopedComInit com_{COINIT_MULTITHREADED};
  corvantis::test::ScratchMachineKey machine_{L"login"};
  corvantis::test::FixtureUser user_{true};
  corvantis::test::TempFolder common_{L"cvt-common-startup"};
  std::vector<userenv::UserHive> users_;
  LONG usersChangedCode_ = 0;
  std::unique_ptr<ScopedLoginPlaces> scope_;
};

// These paths start below a Software key, so one constant serves machineKey, machineKey32 and
// userKey alike.
inline constexpr wchar_t kRun[] = L"Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunOnce[] = L"Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr wchar_t kPolicyRun[] = L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run";
inline constexpr wchar_t kRunServices[] = L"Microsoft\\Windows\\CurrentVersion\\RunServices";
inline constexpr wchar_t kWinlogon[] = L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr wchar_t kWindows[] = L"Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr wchar_t kApprovedRun[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr wchar_t kApprovedRun32[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run32";
inline constexpr wchar_t kApprovedFolder[] =
    L"Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

}  // namespace corvantis::autostart::test
