// The add-folder search in the real window: the worker's walk, the question or message shown for
// its result, the log, and that only the newest search reports.
#include <gtest/gtest.h>

#include <windows.h>

#include "support/dialog_answers.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

class AddFolderSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = std::make_unique<test::ViewHarness>();
    answers.attach(impl());
    answers.primary = false;
  }
  View::Impl& impl() { return harness->impl(); }
  // Runs the window's messages until a dialog was shown or the worker had long enough.
  void waitForAnswer(std::size_t dialogs = 1) {
    for (int i = 0; i < 1000 && answers.asked.size() < dialogs; ++i) {
      test::pumpMessages();
      Sleep(5);
    }
  }
  void write(const std::wstring& path) { ASSERT_TRUE(test::writeFileBytes(path, "MZ")); }

  std::unique_ptr<test::ViewHarness> harness;
  test::DialogAnswers answers;
  test::TempFolder folder;
};

TEST_F(AddFolderSearch, AsksBeforeAddingWhatItFound) {
  CreateDirectoryW(folder.child(L"sub").c_str(), nullptr);
  write(folder.child(L"sub\\SETUP.EXE"));
  write(folder.child(L"setup.exe.txt"));
  impl().startFolderSearch(ListKind::Trust, folder.path());
  EXPECT_TRUE(test::logHas(L"Add folder: looking for programs in " + folder.path()));
  waitForAnswer();
  ASSERT_EQ(answers.asked, std::vector<std::wstring>{L"Add 1 program to the trust list?"});
  EXPECT_EQ(answers.texts[0], L"Every program (.exe) in " + folder.path() +
                                  L" and in the folders inside it goes on the trust list. A trusted program is never "
                                  L"held again.");
  EXPECT_TRUE(test::logHas(L"Add folder: nothing was added"));
  // For the suspend list the sentence about trust is absent; a repeated message does nothing.
  const std::uint64_t first = impl().folderWalk->generation;
  impl().startFolderSearch(ListKind::Suspend, folder.path());
  waitForAnswer(2);
  ASSERT_EQ(answers.asked.size(), 2u);
  EXPECT_EQ(answers.asked[1], L"Add 1 program to the suspend list?");
  EXPECT_EQ(answers.texts[1].find(L"trusted"), std::wstring::npos);
  SendMessageW(impl().window, WM_APP + 62, 0, static_cast<LPARAM>(first + 1));
  SendMessageW(impl().window, WM_APP + 62, 0, static_cast<LPARAM>(first));
  EXPECT_EQ(answers.asked.size(), 2u);
}

TEST_F(AddFolderSearch, NothingFoundAndAMissingFolderAreSaid) {
  impl().startFolderSearch(ListKind::Suspend, folder.path());
  waitForAnswer();
  ASSERT_EQ(answers.asked, std::vector<std::wstring>{L"No programs found"});
  EXPECT_EQ(answers.texts[0], folder.path() + L" holds no program (.exe).");
  const std::wstring missing = folder.child(L"gone");
  impl().startFolderSearch(ListKind::Suspend, missing);
  waitForAnswer(2);
  ASSERT_EQ(answers.asked.size(), 2u);
  EXPECT_EQ(answers.texts[1].rfind(L"The search of " + missing + L" stopped early and found no program (.exe) before "
                                   L"that.\n\n" + missing + L": ", 0),
            0u);
  EXPECT_TRUE(test::logHas(L"Add folder: the search of " + missing + L" stopped early (", true));
}

TEST_F(AddFolderSearch, OnlyTheNewestSearchReports) {
  for (int i = 0; i < 30; ++i) write(folder.child(L"p" + std::to_wstring(i) + L".exe"));
  test::TempFolder other;
  write(other.child(L"one.exe"));
  impl().startFolderSearch(ListKind::Trust, folder.path());
  impl().startFolderSearch(ListKind::Ignore, other.path());
  waitForAnswer();
  // Give a late message of the first search its chance to arrive.
  for (int i = 0; i < 20; ++i) {
    test::pumpMessages();
    Sleep(5);
  }
  EXPECT_EQ(answers.asked, std::vector<std::wstring>{L"Add 1 program to the ignore list?"});
}

}  // namespace
}  // namespace corvantis
