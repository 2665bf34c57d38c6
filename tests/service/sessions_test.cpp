#include "service/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

using corvantis::test::TempFolder;
using corvantis::test::testBinaryFolder;

bool everyTokenReadable(std::uint32_t) { return true; }
bool onlySessionTwoHasAUser(std::uint32_t session) { return session == 2; }

TEST(Sessions, OnlyActiveSessionsWithAUserAreListed) {
  struct Case {
    const char* what;
    std::vector<SessionEntry> sessions;
    bool (*hasToken)(std::uint32_t);
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"session 0 and the all-bits id never", {{0, true}, {0xFFFFFFFFu, true}, {1, true}}, everyTokenReadable, {1}},
      {"disconnected sessions are left out", {{1, false}, {2, true}, {3, false}}, everyTokenReadable, {2}},
      {"a console without a signed-in user is left out", {{1, true}, {2, true}}, onlySessionTwoHasAUser, {2}},
      {"the system's order is kept", {{5, true}, {3, true}, {4, true}}, everyTokenReadable, {5, 3, 4}},
      {"an empty enumeration", {}, everyTokenReadable, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectUserSessions(c.sessions, c.hasToken), c.expected) << c.what;
}

// A session without a signed-in user gives no token.
struct NoUserTokens {
  test_seams::UserTokenQuery previous = test_seams::setUserTokenQuery([](std::uint32_t, HANDLE& token) {
    token = nullptr;
    SetLastError(ERROR_NO_TOKEN);
    return false;
  });
  ~NoUserTokens() { test_seams::setUserTokenQuery(previous); }
};

TEST(Sessions, LaunchWithoutAUserTokenSaysSo) {
  NoUserTokens noTokens;
  std::wstring error;
  EXPECT_FALSE(launchInUserSession(4242, testBinaryFolder() + L"\\exit_probe.exe", L"0", error));
  EXPECT_EQ(error.rfind(L"No user token for session 4242: ", 0), 0u) << std::string(error.begin(), error.end());
  EXPECT_NE(error.find(L"(1008)"), std::wstring::npos) << "the error code is named";
}

TEST(Sessions, LaunchCommandLineQuotesTheExecutable) {
  EXPECT_EQ(launchCommandLine(L"C:\\Program Files\\Corvantis\\Corvantis.exe", L"--tray"),
            L"\"C:\\Program Files\\Corvantis\\Corvantis.exe\" --tray");
}

// Copies of a small program that sleeps, started from a folder of the test's own.
class RunningCopies : public ::testing::Test {
 protected:
  TempFolder folder_{L"cvtsess"};
  std::vector<PROCESS_INFORMATION> started_;

  std::wstring copyProbe(const std::wstring& fileName) {
    const std::wstring target = folder_.child(fileName);
    EXPECT_TRUE(CopyFileW((testBinaryFolder() + L"\\exit_probe.exe").c_str(), target.c_str(), FALSE));
    return target;
  }
  DWORD run(const std::wstring& executable) {
    std::wstring commandLine = L"\"" + executable + L"\" 0 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      ADD_FAILURE() << "cannot start the probe: " << GetLastError();
      return 0;
    }
    started_.push_back(process);
    return process.dwProcessId;
  }
  static bool stillRunning(const PROCESS_INFORMATION& process) {
    return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  }
  void TearDown() override {
    for (auto& process : started_) {
      Handle processHandle(process.hProcess);
      Handle threadHandle(process.hThread);
      if (stillRunning(process)) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
      }
    }
  }
  static std::vector<std::uint32_t> pidsOf(const std::vector<Instance>& instances) {
    std::vector<std::uint32_t> pids;
    for (const auto& instance : instances) pids.push_back(instance.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
  }
};

TEST_F(RunningCopies, InstancesAreThisExecutableOnly) {
  const std::wstring mine = copyProbe(L"Probe Copy.exe");
  const std::wstring renamed = copyProbe(L"Renamed.exe");
  TempFolder elsewhere(L"cvtsess2");
  const std::wstring otherFolder = elsewhere.child(L"Probe Copy.exe");
  ASSERT_TRUE(CopyFileW(mine.c_str(), otherFolder.c_str(), FALSE));

  std::vector<std::uint32_t> expected = {run(mine), run(mine)};
  run(renamed);
  run(otherFolder);
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(pidsOf(instancesOf(mine, L"probe copy.exe")), expected)
      << "a renamed copy or one in another folder is not an instance";
  EXPECT_TRUE(instancesOf(mine, L"Other.exe").empty());

  EXPECT_EQ(closeInstances(instancesOf(mine, L"Probe Copy.exe"), true), 2u);
  ASSERT_EQ(started_.size(), 4u);
  EXPECT_FALSE(stillRunning(started_[0]));
  EXPECT_FALSE(stillRunning(started_[1]));
  EXPECT_TRUE(stillRunning(started_[2]));
  EXPECT_TRUE(stillRunning(started_[3]));
}

TEST_F(RunningCopies, LaunchStartsTheProgramWithItsArguments) {
  const std::wstring mine = copyProbe(L"Launched Copy.exe");
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::wstring error = L"stale";
  ASSERT_TRUE(launchInUserSession(session, mine, L"0 60000", error)) << std::string(error.begin(), error.end());
  EXPECT_TRUE(error.empty());
  std::vector<Instance> found;
  for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
    found = instancesOf(mine, L"Launched Copy.exe");
    if (found.empty()) Sleep(20);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(closeInstances(found, true), 1u);
}

TEST_F(RunningCopies, SessionZeroIsSkippedUnlessAsked) {
  const std::wstring mine = copyProbe(L"Service Copy.exe");
  const DWORD pid = run(mine);
  ASSERT_NE(pid, 0u);
  const std::vector<Instance> asService = {{pid, 0}};
  EXPECT_EQ(closeInstances(asService, false), 0u);
  EXPECT_TRUE(stillRunning(started_[0]));
  EXPECT_EQ(closeInstances(asService, true), 1u);
  EXPECT_FALSE(stillRunning(started_[0]));
}

TEST(Sessions, OwnProcessIsNeverAnInstance) {
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const std::wstring own = path;
  EXPECT_TRUE(instancesOf(own, own.substr(own.find_last_of(L'\\') + 1)).empty());
}

}  // namespace
}  // namespace corvantis::service
