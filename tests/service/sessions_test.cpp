/*
 * Checks how user sessions are chosen, how a program is launched into one, and how running copies
 * of an executable are found and closed. The selection tests feed in plain tables, while the tests
 * on running copies start real processes from a temporary folder and judge the outcome through
 * their process handles. Those follow one path: copy a probe, run it, look it up with
 * `instancesOf`, then pass the result to `closeInstances` with callbacks that decide whether a
 * copy may be ended and release what it held. The fixture ends whatever it started that is still
 * running.
 */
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

// Takes the token out of the question, so that a table row using it is decided by the session's id
// and flags alone.
bool everyTokenReadable(std::uint32_t) { return true; }
// A copy whose journal is known and lists nothing: it may be ended.
const HeldRelease releasedNone{[](const Instance&) { return true; }, [](const Instance&) { return 0u; }};
bool onlySessionTwoHasAUser(std::uint32_t session) { return session == 2; }

// Pins the filter as a table: id 0 and the all-bits id are dropped whatever their flags, a session
// needs a user token, and disconnected ones count only when asked for. The order of the input is
// kept.
TEST(Sessions, OnlyActiveSessionsWithAUserAreListed) {
  struct Case {
    const char* what;
    std::vector<SessionEntry> sessions;
    bool (*hasToken)(std::uint32_t);
    std::vector<std::uint32_t> expected;
    // The default lets the rows about active sessions leave the flag out.
    bool disconnectedToo = false;  // the sessions whose users are signed in, not only the active ones
  };
  // An entry reads as id, active, disconnected. In the sixth row session 0 is dropped by its id
  // and session 3 because it is neither active nor disconnected, which leaves {1, 2}. In the last
  // row both sessions are disconnected, but only 2 has a user.
  const Case cases[] = {
      {"session 0 and the all-bits id never", {{0, true}, {0xFFFFFFFFu, true}, {1, true}}, everyTokenReadable, {1}},
      {"disconnected sessions are left out", {{1, false, true}, {2, true}, {3, false}}, everyTokenReadable, {2}},
      {"a console without a signed-in user is left out", {{1, true}, {2, true}}, onlySessionTwoHasAUser, {2}},
      {"the system's order is kept", {{5, true}, {3, true}, {4, true}}, everyTokenReadable, {5, 3, 4}},
      {"an empty enumeration", {}, everyTokenReadable, {}},
      {"a disconnected session's user is signed in still",
       {{0, false, true}, {1, false, true}, {2, true}, {3, false}}, everyTokenReadable, {1, 2}, true},
      {"a disconnected session without a user is left out", {{1, false, true}, {2, false, true}},
       onlySessionTwoHasAUser, {2}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectUserSessions(c.sessions, c.hasToken, c.disconnectedToo), c.expected) << c.what;
  }
}

// A session without a signed-in user gives no token.
struct NoUserTokens {
  // The initialiser installs the failing query and keeps the one it replaces, so declaring the
  // object is enough. It sets the last error itself because the message under test reports that
  // code.
  test_seams::UserTokenQuery previous = test_seams::setUserTokenQuery([](std::uint32_t, HANDLE& token) {
    token = nullptr;
    SetLastError(ERROR_NO_TOKEN);
    return false;
  });
  // Restoring in the destructor covers a test that leaves early; otherwise later tests in the
  // process would go on finding no user.
  ~NoUserTokens() { test_seams::setUserTokenQuery(previous); }
};

TEST(Sessions, LaunchWithoutAUserTokenSaysSo) {
  NoUserTokens noTokens;
  std::wstring error;
  EXPECT_FALSE(launchInUserSession(4242, testBinaryFolder() + L"\\exit_probe.exe", L"0", error));
  // `rfind` from position 0 can match only at the very start, so this is a prefix test. The text
  // after the prefix is left open, apart from the code 1008, the value of ERROR_NO_TOKEN.
  EXPECT_EQ(error.rfind(L"No user token for session 4242: ", 0), 0u) << std::string(error.begin(), error.end());
  EXPECT_NE(error.find(L"(1008)"), std::wstring::npos) << "the error code is named";
}

// The path has a space in it; without the quotes Windows could split the command line at
// "C:\Program".
TEST(Sessions, LaunchCommandLineQuotesTheExecutable) {
  EXPECT_EQ(launchCommandLine(L"C:\\Program Files\\Corvantis\\Corvantis.exe", L"--tray"),
            L"\"C:\\Program Files\\Corvantis\\Corvantis.exe\" --tray");
}

// Copies of a small program that sleeps, started from a folder of the test's own.
class RunningCopies : public ::testing::Test {
 protected:
  // `TearDown` runs before the fixture's members are destroyed, so the copies have ended by the
  // time their folder goes. Windows does not delete the image of a running program.
  TempFolder folder_{L"cvtsess"};
  std::vector<PROCESS_INFORMATION> started_;

  std::wstring copyProbe(const std::wstring& fileName, const wchar_t* probe = L"exit_probe.exe") {
    const std::wstring target = folder_.child(fileName);
    EXPECT_TRUE(CopyFileW((testBinaryFolder() + L"\\" + probe).c_str(), target.c_str(), FALSE));
    return target;
  }
  DWORD run(const std::wstring& executable, const std::wstring& arguments = L"0 60000") {
    // The command line is built in a local, writable string because CreateProcessW may modify the
    // buffer it is given. With the default arguments the exit probe stays alive for a minute, long
    // enough to be found and closed.
    std::wstring commandLine = L"\"" + executable + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      // A failed start is reported but does not stop the test, and nothing is added to `started_`.
      // The indexes of later copies then shift, so check the pid or the size before indexing.
      ADD_FAILURE() << "cannot start the probe: " << GetLastError();
      return 0;
    }
    // Keeping the process handle open lets a test ask about the process after it has ended, and
    // keeps Windows from giving its pid to another process meanwhile.
    started_.push_back(process);
    return process.dwProcessId;
  }
  // Waits until the process shows a main window of Corvantis's class.
  static bool windowShown(DWORD pid) {
    // 250 attempts 20 ms apart give the window about five seconds to appear.
    for (int attempt = 0; attempt < 250; ++attempt) {
      // Several processes can have a window of this class at once, so the search goes on from the
      // last one found until the owner's pid matches.
      for (HWND window = FindWindowExW(nullptr, nullptr, L"Corvantis.Main", nullptr); window != nullptr;
           window = FindWindowExW(nullptr, window, L"Corvantis.Main", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid) return true;
      }
      Sleep(20);
    }
    return false;
  }
  static bool stillRunning(const PROCESS_INFORMATION& process) {
    // A wait of zero only polls: a process handle is signalled once the process has ended, so a
    // timeout means it still runs.
    return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  }
  void TearDown() override {
    for (auto& process : started_) {
      // The two wrappers take over the raw handles and close them at the end of each round, which
      // is why the termination and the wait stand inside the same scope.
      Handle processHandle(process.hProcess);
      Handle threadHandle(process.hThread);
      if (stillRunning(process)) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the process is gone; the wait lets it finish, up to five
        // seconds.
        WaitForSingleObject(process.hProcess, 5000);
      }
    }
  }
  // Sorted, so that comparisons do not depend on the order in which the processes were enumerated.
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

  // The order of the starts fixes the indexes used below: 0 and 1 are the copies looked for, 2 is
  // the renamed one, 3 the one in the other folder.
  std::vector<std::uint32_t> expected = {run(mine), run(mine)};
  run(renamed);
  run(otherFolder);
  std::sort(expected.begin(), expected.end());

  // The name is given in lower case on purpose: the match must ignore case.
  EXPECT_EQ(pidsOf(instancesOf(mine, L"probe copy.exe")), expected)
      << "a renamed copy or one in another folder is not an instance";
  // The right path with another file name finds nothing, so both have to fit.
  EXPECT_TRUE(instancesOf(mine, L"Other.exe").empty());

  EXPECT_EQ(closeInstances(instancesOf(mine, L"Probe Copy.exe"), true, releasedNone).closed, 2u);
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
  // Starts out filled so that the check below proves a successful launch clears it.
  std::wstring error = L"stale";
  ASSERT_TRUE(launchInUserSession(session, mine, L"0 60000", error)) << std::string(error.begin(), error.end());
  EXPECT_TRUE(error.empty());
  std::vector<Instance> found;
  // The new process may not be listed at once, so the lookup is repeated for up to about two
  // seconds.
  for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
    found = instancesOf(mine, L"Launched Copy.exe");
    if (found.empty()) Sleep(20);
  }
  ASSERT_EQ(found.size(), 1u);
  // This copy was not started through `run`, so `TearDown` does not know of it; closing it here is
  // also the clean-up.
  EXPECT_EQ(closeInstances(found, true, releasedNone).closed, 1u);
}

TEST_F(RunningCopies, SessionZeroIsSkippedUnlessAsked) {
  const std::wstring mine = copyProbe(L"Service Copy.exe");
  const DWORD pid = run(mine);
  ASSERT_NE(pid, 0u);
  // The entry is made by hand: the process runs in the test's own session but is labelled session
  // 0. This shows that `closeInstances` goes by the session in the entry, and no service process
  // is needed.
  const std::vector<Instance> asService = {{pid, 0}};
  EXPECT_EQ(closeInstances(asService, false, releasedNone).closed, 0u);
  EXPECT_TRUE(stillRunning(started_[0]));
  EXPECT_EQ(closeInstances(asService, true, releasedNone).closed, 1u);
  EXPECT_FALSE(stillRunning(started_[0]));
}

TEST_F(RunningCopies, AWindowThatHonoursTheCloseEndsByItself) {
  const std::wstring mine = copyProbe(L"Window Copy.exe", L"window_probe.exe");
  ASSERT_TRUE(windowShown(run(mine, L"close 60000")));
  const std::vector<Instance> found = instancesOf(mine, L"Window Copy.exe");
  ASSERT_EQ(found.size(), 1u);
  // Counts calls to either callback, so zero proves that neither the question nor the release took
  // place.
  int asked = 0;
  const CloseReport report = closeInstances(found, true,
                                            {[&](const Instance&) {
                                               ++asked;
                                               return true;
                                             },
                                             [&](const Instance&) {
                                               ++asked;
                                               return 0u;
                                             }});
  EXPECT_EQ(report.closed, 1u);
  EXPECT_EQ(asked, 0) << "nothing to release for a copy that ended by itself";
  EXPECT_TRUE(report.lines.empty());
  EXPECT_EQ(WaitForSingleObject(started_[0].hProcess, 5000), WAIT_OBJECT_0);
}

TEST_F(RunningCopies, ACopyThatDoesNotCloseIsEndedOnlyOnceItsProgramsAreReleased) {
  const std::wstring mine = copyProbe(L"Stubborn Copy.exe", L"window_probe.exe");
  const DWORD first = run(mine, L"stay 60000");
  const DWORD second = run(mine, L"stay 60000");
  ASSERT_TRUE(windowShown(first));
  ASSERT_TRUE(windowShown(second));
  const std::vector<Instance> found = instancesOf(mine, L"Stubborn Copy.exe");
  ASSERT_EQ(found.size(), 2u);
  // The first one's journal is known, the second one's is not.
  const HeldRelease release{[&](const Instance& instance) { return instance.pid == first; },
                            [&](const Instance&) { return 3u; }};
  // The first copy gets a yes, is ended and has 3 programs reported as released; the second gets a
  // no and must land in `leftRunning`. Each accounts for one of the two lines.
  const CloseReport report = closeInstances(found, true, release, 1000);
  EXPECT_EQ(report.closed, 1u);
  ASSERT_EQ(report.leftRunning.size(), 1u);
  EXPECT_EQ(report.leftRunning[0].pid, second);
  ASSERT_EQ(report.lines.size(), 2u);
  // Joined so that the checks do not depend on which copy is reported first.
  const std::wstring all = report.lines[0] + L"\n" + report.lines[1];
  EXPECT_NE(all.find(L"(pid " + std::to_wstring(first) + L", session "), std::wstring::npos);
  EXPECT_NE(all.find(L"was ended, and then 3 program(s) it held were released."), std::wstring::npos);
  EXPECT_NE(all.find(L"was left running"), std::wstring::npos);
  EXPECT_FALSE(stillRunning(started_[0]));
  EXPECT_TRUE(stillRunning(started_[1]));
}

// A copy that does not close may still suspend a program and list it in its journal: it is asked
// about while it runs, and its journal is released only once it has ended.
TEST_F(RunningCopies, ACopyThatDoesNotCloseIsReleasedOnlyOnceItHasEnded) {
  const std::wstring mine = copyProbe(L"Holding Copy.exe", L"window_probe.exe");
  ASSERT_TRUE(windowShown(run(mine, L"stay 60000")));
  const std::vector<Instance> found = instancesOf(mine, L"Holding Copy.exe");
  ASSERT_EQ(found.size(), 1u);
  std::vector<std::string> order;
  // Evaluated inside each callback, so it records whether the process was alive at that very
  // moment and not when the release was set up.
  const auto state = [&] { return stillRunning(started_[0]) ? "running" : "ended"; };
  const HeldRelease release{[&](const Instance&) {
                              order.push_back(std::string("asked while ") + state());
                              return true;
                            },
                            [&](const Instance&) {
                              order.push_back(std::string("released while ") + state());
                              return 2u;
                            }};
  const CloseReport report = closeInstances(found, true, release, 1000);
  // Comparing the whole list also proves that each callback ran exactly once.
  EXPECT_EQ(order, (std::vector<std::string>{"asked while running", "released while ended"}));
  EXPECT_EQ(report.closed, 1u);
  EXPECT_TRUE(report.leftRunning.empty());
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_NE(report.lines[0].find(L"was ended, and then 2 program(s) it held were released."), std::wstring::npos);
}

// The path and name are those of the running test program, so it would match by both; the empty
// result shows that the calling process is left out. The name is what follows the last backslash.
TEST(Sessions, OwnProcessIsNeverAnInstance) {
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const std::wstring own = path;
  EXPECT_TRUE(instancesOf(own, own.substr(own.find_last_of(L'\\') + 1)).empty());
}

}  // namespace
}  // namespace corvantis::service
