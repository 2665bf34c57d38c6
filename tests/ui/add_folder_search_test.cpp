// The add-folder search in the real window: the worker's walk, the question or message shown for
// its result, the log, and that only the newest search reports.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/log.h"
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
  // Runs the window's messages until every search's worker has ended (each holds the search's
  // state until it returns), then once more for what they posted: by then a search that reports
  // has shown its dialog, and one that does not never will, however slow the machine. The bound
  // only ends a test whose worker hangs.
  void finishSearches() {
    for (const ULONGLONG until = GetTickCount64() + 120000;
         impl().folderWalk.use_count() > 1 && GetTickCount64() < until;) {
      test::pumpMessages();
      Sleep(5);
    }
    EXPECT_FALSE(aSearchCouldNotStart()) << "a search's worker could not be started";
    ASSERT_EQ(impl().folderWalk.use_count(), 1) << "a search's worker still runs after two minutes";
    test::pumpMessages();
  }
  static bool aSearchCouldNotStart() {
    std::uint64_t first = 0, next = 0;
    for (const LogLine& line : Log::instance().linesSince(0, first, next)) {
      if (line.text.starts_with(L"Add folder: the search of ") && line.text.ends_with(L" could not start")) return true;
    }
    return false;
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
  ASSERT_NO_FATAL_FAILURE(finishSearches());
  ASSERT_EQ(answers.asked, std::vector<std::wstring>{L"Add 1 program to the trust list?"});
  EXPECT_EQ(answers.texts[0], L"Every program (.exe) in " + folder.path() +
                                  L" and in the folders inside it goes on the trust list. A trusted program is never "
                                  L"held again.");
  EXPECT_TRUE(test::logHas(L"Add folder: nothing was added"));
  // For the suspend list the sentence about trust is absent; a repeated message does nothing.
  const std::uint64_t first = impl().folderWalk->generation;
  impl().startFolderSearch(ListKind::Suspend, folder.path());
  ASSERT_NO_FATAL_FAILURE(finishSearches());
  ASSERT_EQ(answers.asked.size(), 2u);
  EXPECT_EQ(answers.asked[1], L"Add 1 program to the suspend list?");
  EXPECT_EQ(answers.texts[1].find(L"trusted"), std::wstring::npos);
  SendMessageW(impl().window, WM_APP + 62, 0, static_cast<LPARAM>(first + 1));
  SendMessageW(impl().window, WM_APP + 62, 0, static_cast<LPARAM>(first));
  EXPECT_EQ(answers.asked.size(), 2u);
}

TEST_F(AddFolderSearch, NothingFoundAndAMissingFolderAreSaid) {
  impl().startFolderSearch(ListKind::Suspend, folder.path());
  ASSERT_NO_FATAL_FAILURE(finishSearches());
  ASSERT_EQ(answers.asked, std::vector<std::wstring>{L"No programs found"});
  EXPECT_EQ(answers.texts[0], folder.path() + L" holds no program (.exe).");
  const std::wstring missing = folder.child(L"gone");
  impl().startFolderSearch(ListKind::Suspend, missing);
  ASSERT_NO_FATAL_FAILURE(finishSearches());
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
  // Both workers ended: a late message of the first search, if it posted one, was handled too.
  ASSERT_NO_FATAL_FAILURE(finishSearches());
  EXPECT_EQ(answers.asked, std::vector<std::wstring>{L"Add 1 program to the ignore list?"});
}

}  // namespace
}  // namespace corvantis
