/*
 * Checks the helpers that open folders, the registry editor, links and programs, and those that
 * read the session and fill the clipboard. Most shell tests put a ShellRecorder in place first,
 * call one helper, then compare the recorded requests with the expected verb, file and parameters,
 * so no window opens. The recorder works by replacing process-wide hooks, which is why it has to
 * exist before the call and give the hooks back afterwards. The wait and clipboard tests go
 * through to the real system instead: they start a small probe program and read the clipboard
 * back.
 */
#include "core/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/handle.h"
#include "core/shell_open.h"
#include "support/scratch_current_user.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Records what the helpers hand to the shell instead of opening anything.
class ShellRecorder {
 public:
  // The selectable flag is the answer given when a helper asks to show an item selected; accept is
  // the answer to a start request. Both hooks capture this, so the recorder must stay at one
  // address while it is installed.
  explicit ShellRecorder(bool selectable = false, bool accept = true) {
    previousStarter_ = setShellStarter([this, accept](const ShellRequest& request) {
      requests.push_back(request);
      return accept;
    });
    previousSelector_ = setFolderItemSelector([this, selectable](const std::wstring& path) {
      selected.push_back(path);
      return selectable;
    });
  }
  // Puts back what was there before, not a fixed default, so nested recorders unwind properly when
  // they are destroyed in reverse order.
  ~ShellRecorder() {
    setShellStarter(previousStarter_);
    setFolderItemSelector(previousSelector_);
  }
  std::vector<ShellRequest> requests;
  std::vector<std::wstring> selected;

 private:
  ShellStarter previousStarter_;
  FolderItemSelector previousSelector_;
};

class ShellTest : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir_;
  test::TempFolder folder_;
};

TEST_F(ShellTest, OpenFolderAndSelectOpensOnlyAFolder) {
  std::wstring program = folder_.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(program, "MZ"));
  struct Case {
    const char* name;
    std::wstring path;
    bool selectable;
    // Folders expected to open when selecting fails. An empty list means that nothing may be
    // started.
    std::vector<std::wstring> opened;
  };
  const Case cases[] = {
      {"file shown selected", program, true, {}},
      {"deleted file: its folder opens", folder_.child(L"gone.exe"), false, {folder_.path()}},
      // The text before the last separator is a program: opening it would run it.
      {"path below a file", program + L"\\gone.txt", false, {}},
      {"folder gone too", folder_.child(L"nowhere\\gone.exe"), false, {}},
      {"no folder at all", L"gone.exe", false, {}},
  };
  for (const Case& c : cases) {
    ShellRecorder shell(c.selectable);
    openFolderAndSelect(c.path);
    // The selector is asked exactly once, with the unchanged path, even when the file or its
    // folder is gone. The folder is the fallback, used only after the selector has said no.
    ASSERT_EQ(shell.selected.size(), 1u) << c.name;
    EXPECT_EQ(shell.selected[0], c.path) << c.name;
    // Has to stop the test on a mismatch, because the loop below indexes the requests by the
    // expected count.
    ASSERT_EQ(shell.requests.size(), c.opened.size()) << c.name;
    for (std::size_t i = 0; i < c.opened.size(); ++i) {
      // "explore" only shows a folder; "open" would run a program that took the folder's name.
      EXPECT_EQ(shell.requests[i].verb, L"explore") << c.name;
      // Compared without case, since Windows paths that differ only in case name the same folder.
      EXPECT_TRUE(_wcsicmp(shell.requests[i].file.c_str(), c.opened[i].c_str()) == 0) << c.name;
      EXPECT_EQ(shell.requests[i].show, SW_SHOWNORMAL) << c.name;
    }
  }
}

TEST_F(ShellTest, OpenFolderSafelyShowsOnlyARealFolder) {
  const std::wstring program = folder_.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(program, "MZ"));
  // Wine makes no junctions: the attribute query reports one.
  PinnedFolderSeam link;
  // Replaces just the attribute query. The junction case below uses the same real folder as the
  // first case, so the reported mount point tag is the only thing that can turn the result from
  // true to false.
  link.attributeTag = [](HANDLE, FILE_ATTRIBUTE_TAG_INFO& info) {
    info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    info.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    return true;
  };
  struct Case {
    const char* name;
    std::wstring path;
    PinnedFolderSeam seam;
    bool opened;
  };
  const Case cases[] = {
      {"a folder", folder_.path(), {}, true},
      {"a program is never run", program, {}, false},
      {"a missing folder", folder_.child(L"nowhere"), {}, false},
      {"a junction is not followed", folder_.path(), link, false},
      {"nothing", L"", {}, false},
  };
  for (const Case& c : cases) {
    ShellRecorder shell;
    // The return value and the number of requests have to agree: true goes with exactly one
    // request, false with none.
    EXPECT_EQ(openFolderSafely(c.path, c.seam), c.opened) << c.name;
    ASSERT_EQ(shell.requests.size(), c.opened ? 1u : 0u) << c.name;
    if (!c.opened) continue;
    EXPECT_EQ(shell.requests[0].verb, L"explore") << c.name;
    EXPECT_TRUE(_wcsicmp(shell.requests[0].file.c_str(), c.path.c_str()) == 0) << c.name;
  }
}

TEST(RegistryEditorTest, KeyTextGetsTheTreeRoot) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x", L"Computer\\HKEY_LOCAL_MACHINE\\SOFTWARE\\x"},
      {L"hkey_current_user\\Software", L"Computer\\hkey_current_user\\Software"},
      {L"HKLM\\SOFTWARE\\x", L"HKLM\\SOFTWARE\\x"},
      {L"Computer\\HKEY_USERS", L"Computer\\HKEY_USERS"},
      {L"", L""},
  };
  // The "Computer\" root is added only in front of a text that starts with a full HKEY_ name, in
  // either case. The short form HKLM, a text that already has the root, and an empty text come
  // back unchanged, so applying the function twice does no harm.
  for (const Case& c : cases) EXPECT_EQ(registryEditorKeyText(c.in), c.out) << c.in;
}

// Reads a text value below the scratch key that HKEY_CURRENT_USER stands for; "?" when missing.
std::wstring readScratchText(const test::ScratchCurrentUser& user, const wchar_t* subkey, const wchar_t* value) {
  wchar_t buffer[512] = {};
  // The size passed is one character less than the zeroed buffer, 1022 of 1024 bytes, so the last
  // character stays a terminator.
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  // The type filter makes a value of another type fail too, as does a text too long for the
  // buffer; both come back as "?" like a missing one.
  if (RegGetValueW(user.key(), subkey, value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) return L"?";
  return buffer;
}

TEST(RegistryEditorTest, StoresTheKeyAndStartsANewEditorWindow) {
  // Has to exist before the helper runs, so that the LastKey value lands below the scratch key and
  // not in the real user's registry.
  test::ScratchCurrentUser user(L"shell");
  ASSERT_TRUE(user.ready());
  ShellRecorder shell;
  openRegistryEditorAt(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x");
  // Regedit opens at the key named in LastKey, so the stored text needs the "Computer\" root in
  // front of the key that was passed in.
  EXPECT_EQ(readScratchText(user, L"Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", L"LastKey"),
            L"Computer\\HKEY_LOCAL_MACHINE\\SOFTWARE\\x");
  ASSERT_EQ(shell.requests.size(), 1u);
  EXPECT_EQ(shell.requests[0].verb, L"open");
  EXPECT_EQ(shell.requests[0].file, L"regedit.exe");
  // The -m switch lets a further Regedit window start while one is already open; without it the
  // running window would come forward and not read LastKey again.
  EXPECT_EQ(shell.requests[0].parameters, L"-m");
}

TEST(ShellOpenTest, HandsTheTargetToTheShell) {
  ShellRecorder shell;
  shellOpen(L"https://example.invalid/report");
  ASSERT_EQ(shell.requests.size(), 1u);
  EXPECT_EQ(shell.requests[0].verb, L"open");
  EXPECT_EQ(shell.requests[0].file, L"https://example.invalid/report");
  EXPECT_EQ(shell.requests[0].parameters, L"");
}

TEST(RelaunchSelfTest, StartsTheOwnExecutableWithTheRightVerb) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  struct Case {
    bool elevated;
    bool accepted;
    const wchar_t* verb;
  };
  // The third case has the shell refuse the start, as happens when the user declines the elevation
  // prompt. relaunchSelf has to return false then, although the request was made.
  const Case cases[] = {{true, true, L"runas"}, {false, true, L"open"}, {true, false, L"runas"}};
  for (const Case& c : cases) {
    ShellRecorder shell(false, c.accepted);
    EXPECT_EQ(relaunchSelf(c.elevated, L"--tray --elevated"), c.accepted);
    ASSERT_EQ(shell.requests.size(), 1u);
    EXPECT_EQ(shell.requests[0].verb, c.verb);
    // A length of -1 means that the text ends at its null, and TRUE ignores case.
    EXPECT_TRUE(CompareStringOrdinal(shell.requests[0].file.c_str(), -1, self, -1, TRUE) == CSTR_EQUAL)
        << shell.requests[0].file;
    EXPECT_EQ(shell.requests[0].parameters, L"--tray --elevated");
  }
}

std::wstring probePath() { return test::testBinaryFolder() + L"\\exit_probe.exe"; }

TEST(RunElevatedAndWaitTest, ExitCodesAndTimeouts) {
  struct Case {
    const char* name;
    std::wstring program;
    std::wstring arguments;
    bool elevated;
    DWORD timeoutMs;
    // False both when the time runs out and when the program cannot be started. The exit code is
    // 0xFFFFFFFF in both cases, so a caller cannot tell them apart from these two values.
    bool ended;
    DWORD exitCode;
  };
  const Case cases[] = {
      {"ends in time", probePath(), L"7", false, 30000, true, 7},
      {"ends in time, elevated", probePath(), L"0", true, 30000, true, 0},
      {"runs longer than the time-out", probePath(), L"3 3000", false, 200, false, 0xFFFFFFFF},
      {"no such program", probePath() + L".missing.exe", L"", false, 30000, false, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // A start value that no case expects, so a path that forgets to set the exit code shows up as
    // 12345.
    DWORD exitCode = 12345;
    EXPECT_EQ(runElevatedAndWait(c.program, c.arguments, c.elevated, c.timeoutMs, exitCode), c.ended) << c.name;
    EXPECT_EQ(exitCode, c.exitCode) << c.name;
  }
}

TEST(ClipboardTest, CopiesTextIncludingTheEmptyText) {
  for (const std::wstring& text : {std::wstring(L"C:\\Program Files\\x.exe"), std::wstring()}) {
    ASSERT_TRUE(copyToClipboard(nullptr, text));
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    std::wstring read;
    // Nothing between opening and closing the clipboard may leave the test early, or the clipboard
    // would stay open. That is why the null check is a plain if and the expectations come after
    // CloseClipboard.
    if (data != nullptr) {
      read = static_cast<const wchar_t*>(GlobalLock(data));
      GlobalUnlock(data);
    }
    CloseClipboard();
    // Tells an empty text that was really stored from a clipboard that holds no text; both would
    // leave the read string empty.
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(read, text);
  }
}

TEST(SessionTest, ComputerNameIsAShortName) {
  std::wstring name = computerName();
  EXPECT_FALSE(name.empty());
  // MAX_COMPUTERNAME_LENGTH is 15 and leaves out the terminator. A full DNS name could be longer
  // and fail here.
  EXPECT_LE(name.size(), static_cast<std::size_t>(MAX_COMPUTERNAME_LENGTH));
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(currentSessionId(), session);
}

}  // namespace
}  // namespace corvantis
