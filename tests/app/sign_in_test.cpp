/*
 * Checks apply(), which arranges the start at sign-in through an elevated scheduled task or
 * through the Run value in the registry. Its two flags say whether the start is wanted and whether
 * the window is elevated, and it returns a sentence on the outcome. The tests compare that
 * sentence, then look at the Run value and at the recorded task calls. The fixture swaps in
 * scratch places and calls for its lifetime and puts the former ones back, so the user's own Run
 * value is left alone.
 */
#include "app/sign_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/admin_commands.h"
#include "core/handle.h"

namespace corvantis::signin {
namespace {

// The Run value in a scratch key of the user's, a task name of the test's own, and the task calls
// recorded (unless a test wants the real Task Scheduler).
struct SignIn : ::testing::Test {
  // The process id in both names keeps two runs at the same time apart.
  SignIn() {
    Places scratch;
    scratch.runKey = L"Software\\CorvantisTest\\run-" + std::to_wstring(GetCurrentProcessId());
    scratch.name = L"CorvantisTest-" + std::to_wstring(GetCurrentProcessId());
    previousPlaces = test_seams::setPlaces(scratch);
    previousCalls = test_seams::setTaskCalls(recorded());
  }
  ~SignIn() override {
    test_seams::setTaskCalls(previousCalls);
    // setPlaces returns the places it replaces, which gives back the scratch key's name for the
    // deletion.
    const Places scratch = test_seams::setPlaces(previousPlaces);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch.runKey.c_str());
  }

  // The lambdas read the fixture's fields when they are called, so a test can change a result or
  // `installed` after the constructor has run.
  test_seams::TaskCalls recorded() {
    test_seams::TaskCalls calls;
    calls.registerTask = [this](const std::wstring& name) {
      registered.push_back(name);
      // A failed registration counts as no task, whereas a failed deletion leaves `taskThere` as
      // it was.
      taskThere = SUCCEEDED(registerResult);
      return registerResult;
    };
    calls.deleteTask = [this](const std::wstring& name) {
      deleted.push_back(name);
      if (SUCCEEDED(deleteResult)) taskThere = false;
      return deleteResult;
    };
    calls.taskExists = [this](const std::wstring&) { return taskThere; };
    calls.installedCopy = [this] { return installed; };
    return calls;
  }

  // The Run value's data, or nothing when it is missing.
  std::optional<std::wstring> runValue() {
    const Places where = places();
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    // RRF_RT_ANY lets a value of any type through, so that a wrong type fails the check below
    // instead of passing for a missing value.
    if (RegGetValueW(where.root, where.runKey.c_str(), where.name.c_str(), RRF_RT_ANY, &type, data, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, (std::wcslen(data) + 1) * sizeof(wchar_t)) << "the stored size holds the terminating zero";
    return std::wstring(data);
  }

  Places previousPlaces;
  test_seams::TaskCalls previousCalls;
  std::vector<std::wstring> registered;
  std::vector<std::wstring> deleted;
  HRESULT registerResult = S_OK;
  HRESULT deleteResult = S_OK;
  bool taskThere = false;
  bool installed = true;
};

TEST_F(SignIn, AnElevatedInstalledCopyRegistersTheTaskInPlaceOfTheRunValue) {
  // Written first, so that its absence at the end shows apply() removed it; with both in place the
  // program would be started twice.
  ASSERT_EQ(setRunValue(true), 0u);
  // The quotes keep a path with spaces in one piece, and the switch stands outside them.
  EXPECT_EQ(runValue(), L"\"" + modulePath() + L"\" --tray");
  EXPECT_EQ(apply(true, true), L"Task Scheduler (elevated, no UAC prompt)");
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_EQ(runValue(), std::nullopt);
}

TEST_F(SignIn, ACopyOutsideProgramFilesGetsNoElevatedTask) {
  installed = false;
  const std::wstring text = apply(true, true);
  EXPECT_TRUE(registered.empty());
  EXPECT_EQ(text,
            L"Run key (current user); the elevated sign-in task is made only for the copy installed under Program "
            L"Files, so this copy starts through the Run value");
  EXPECT_TRUE(runValue().has_value());
}

TEST_F(SignIn, TheRunValueStandsInForATaskThatCouldNotBeRegistered) {
  // E_NOTIMPL; the sentence must show the code in hexadecimal.
  registerResult = static_cast<HRESULT>(0x80004001);
  EXPECT_EQ(apply(true, true),
            L"Run key (current user); the elevated sign-in task could not be registered (0x80004001)");
  EXPECT_TRUE(runValue().has_value());
}

TEST_F(SignIn, AnUnelevatedWindowSaysWhenAnElevatedTaskIsStillThere) {
  taskThere = true;
  EXPECT_EQ(apply(true, false),
            L"Run key (current user); the elevated sign-in task \"Corvantis\" is still registered (only an "
            L"administrator can remove it)");
  EXPECT_EQ(apply(false, false),
            L"disabled; the elevated sign-in task \"Corvantis\" is still registered (only an administrator can remove "
            L"it)");
  EXPECT_TRUE(deleted.empty()) << "only an elevated window removes the task";
  // The first call wrote the Run value and the second removed it, although the task could not be
  // touched.
  EXPECT_EQ(runValue(), std::nullopt);
}

TEST_F(SignIn, TurningOffRemovesBothWaysAndNamesWhatFailed) {
  EXPECT_EQ(apply(false, false), L"disabled");
  // E_ACCESSDENIED as an HRESULT. Nothing is said of the Run value, as only the task's removal
  // failed.
  deleteResult = static_cast<HRESULT>(0x80070005);
  taskThere = true;
  EXPECT_EQ(apply(false, true), L"disabled; the sign-in task could not be removed (0x80070005)");
}

TEST_F(SignIn, TheRealTaskSchedulerOfThisSystem) {
  // The calls left empty go to the real Task Scheduler. Only the check for an installed copy is
  // replaced, since a test program outside Program Files would get no task at all.
  test_seams::TaskCalls onlyInstalled;
  onlyInstalled.installedCopy = [] { return true; };
  test_seams::setTaskCalls(onlyInstalled);
  const std::wstring text = apply(true, true);
  // Either outcome passes, so the report has to say which one this system gave.
  RecordProperty("outcome", std::string(text.begin(), text.end()));
  if (text == L"Task Scheduler (elevated, no UAC prompt)") {
    // A system that takes the logon trigger.
    EXPECT_TRUE(elevatedTaskExists(places().name));
    EXPECT_EQ(deleteElevatedTask(places().name), S_OK);
  } else {
    // Wine refuses the logon trigger's settings: the Run value stands in.
    EXPECT_EQ(text.rfind(L"Run key (current user); the elevated sign-in task could not be registered (0x", 0), 0u);
    EXPECT_TRUE(runValue().has_value());
  }
  // True on both ways: the task was deleted above or was not made.
  EXPECT_FALSE(elevatedTaskExists(places().name));
  EXPECT_EQ(deleteElevatedTask(places().name), S_OK) << "a missing task is no failure";
}

}  // namespace
}  // namespace corvantis::signin
