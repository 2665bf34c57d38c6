// The Files page's commands and the export of listed rows, in the real window: the questions asked,
// settings.ini, the log, and the bytes of the exported file.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/log.h"
#include "support/dialog_answers.h"
#include "support/view_harness.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

class FilesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ViewHarness::Options options;
    options.callbacks.filesSettingsChanged = [this] { ++filesSettingsChanged; };
    harness = std::make_unique<test::ViewHarness>(std::move(options));
    answers.attach(impl());
    for (int i = 0; i < 3; ++i) {
      FileEvent e;
      e.id = i + 1;
      e.path = L"C:\\Users\\u\\Downloads\\f" + std::to_wstring(i) + L".exe";
      e.process = L"browser.exe";
      e.program = true;
      e.checked = true;
      e.signature.status = SignatureStatus::Unsigned;
      harness->files.fileEvents.push_back(e);
    }
    ++harness->files.seq;
    impl().showPage(page::files);
    harness->settle();
  }
  View::Impl& impl() { return harness->impl(); }
  void click(int id) {
    SendMessageW(impl().window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(impl().controlWindow(id)));
  }
  bool logged(const std::wstring& text) { return test::logHas(text, true); }
  // The export formats and writes on a worker; its outcome arrives as a window message.
  void finishExport() {
    for (int i = 0; i < 5000 && impl().exportJob; ++i) {
      test::pumpMessages();
      if (impl().exportJob) Sleep(2);
    }
    ASSERT_FALSE(impl().exportJob) << "the export did not finish";
  }

  std::unique_ptr<test::ViewHarness> harness;
  test::DialogAnswers answers;
  std::vector<std::wstring>& asked = answers.asked;
  std::vector<std::wstring>& texts = answers.texts;
  bool& answerPrimary = answers.primary;
  int filesSettingsChanged = 0;
};

TEST_F(FilesPage, ClearAsksWithTheCountAndLogs) {
  ASSERT_EQ(impl().fileEventsShown.size(), 3u);
  answerPrimary = false;
  click(961);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Clear the recorded file changes?"});
  EXPECT_NE(texts[0].find(L"All 3 recorded file changes"), std::wstring::npos);
  EXPECT_EQ(harness->files.clearCalls, 0);
  answerPrimary = true;
  click(961);
  EXPECT_EQ(harness->files.clearCalls, 1);
  EXPECT_TRUE(logged(L"Files: cleared 3 recorded file change(s)"));
  harness->settle();
  EXPECT_TRUE(impl().fileEventsShown.empty());
  // Nothing listed: nothing to export.
  asked.clear();
  click(968);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"Nothing to export"});
}

TEST_F(FilesPage, RecordingSwitchSavesAndTellsTheMonitor) {
  click(959);
  EXPECT_FALSE(harness->savedSettings().recording);
  EXPECT_EQ(filesSettingsChanged, 1);
  EXPECT_TRUE(logged(L"Files: recording paused"));
}

TEST_F(FilesPage, TimeRangeMenuLabelsTheButton) {
  impl().chooser.menu = [](HMENU, POINT) -> UINT { return 6; };
  click(958);
  EXPECT_EQ(impl().filesTimeRange, 5);
  EXPECT_EQ(windowText(impl().controlWindow(958)), L"1 day  \u25BE");
}

TEST_F(FilesPage, ExportWritesJsonAndCsvThroughTheSaveDialog) {
  const std::wstring folder = harness->dataFolder();
  std::wstring target = folder + L"\\out.json";
  std::wstring offered;
  int dialogs = 0;
  impl().chooser.saveFile = [&](const std::wstring& name) {
    ++dialogs;
    offered = name;
    return target;
  };
  answerPrimary = false;  // "Close" after the export
  click(968);
  // Until the worker reports, the button shows progress and takes no second export.
  EXPECT_FALSE(IsWindowEnabled(impl().controlWindow(968)));
  EXPECT_EQ(windowText(impl().controlWindow(968)).rfind(L"Exporting ", 0), 0u);
  click(968);
  finishExport();
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(IsWindowEnabled(impl().controlWindow(968)));
  EXPECT_EQ(windowText(impl().controlWindow(968)), L"Export");
  EXPECT_EQ(offered.rfind(L"Corvantis-files-", 0), 0u);
  EXPECT_EQ(offered.size(), std::wstring(L"Corvantis-files-20260305-070809").size());
  const std::string json = test::readFileBytes(target);
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.rfind("{\n  \"app\": \"Corvantis\",", 0), 0u);
  EXPECT_NE(json.find("\"filter\": \"All \xC2\xB7 All time\""), std::string::npos);
  EXPECT_NE(json.find("\"count\": 3,"), std::string::npos);
  EXPECT_NE(json.find("f2.exe"), std::string::npos);
  EXPECT_EQ(asked.back(), L"Exported 3 file events");
  EXPECT_TRUE(logged(L"Exported 3 file event(s) to " + target));
  // CSV by the name, with the byte order mark; no temporary file is left.
  target = folder + L"\\out.CSV";
  click(968);
  finishExport();
  const std::string csv = test::readFileBytes(target);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBFtime,action,path,", 0), 0u);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\*.tmp").c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  // A target that cannot be written is reported and keeps what it held.
  target = folder + L"\\missing\\out.json";
  click(968);
  finishExport();
  EXPECT_EQ(asked.back(), L"Export failed");
}

TEST_F(FilesPage, ProcessExportCopiesTheListedRowsWhenAsked) {
  for (int i = 0; i < 2; ++i) {
    ProcessRow row;
    row.id = i + 1;
    row.pid = 100 + i;
    row.name = L"tool" + std::to_wstring(i) + L".exe";
    row.path = L"C:\\Tools\\tool" + std::to_wstring(i) + L".exe";
    harness->engine.rows.push_back(row);
  }
  ++harness->engine.rev;
  impl().showPage(page::activity);
  harness->settle();
  ASSERT_EQ(impl().processRowsShown.size(), 2u);
  const std::wstring target = harness->dataFolder() + L"\\processes.json";
  impl().chooser.saveFile = [&](const std::wstring&) { return target; };
  answerPrimary = false;
  click(967);
  // A row that arrives after the click is not part of this export.
  impl().processRowsShown.push_back(impl().processRowsShown.front());
  finishExport();
  const std::string json = test::readFileBytes(target);
  EXPECT_NE(json.find("\"count\": 2,"), std::string::npos);
  EXPECT_NE(json.find("tool1.exe"), std::string::npos);
  EXPECT_EQ(asked.back(), L"Exported 2 processes");
  EXPECT_TRUE(logged(L"Exported 2 process(es) to " + target));
  EXPECT_EQ(windowText(impl().controlWindow(967)), L"Export");
}

TEST_F(FilesPage, ClosingTheWindowDuringAnExportAwaitsItQuietly) {
  for (int i = 0; i < 20000; ++i) {
    FileEvent e;
    e.id = 100 + i;
    e.path = L"C:\\Data\\many" + std::to_wstring(i) + L".txt";
    harness->files.fileEvents.push_back(e);
  }
  ++harness->files.seq;
  harness->settle();
  const std::wstring target = harness->dataFolder() + L"\\late.json";
  impl().chooser.saveFile = [&](const std::wstring&) { return target; };
  click(968);
  ASSERT_TRUE(impl().exportJob);
  const std::size_t before = asked.size();
  harness.reset();  // the window goes while the worker may still be formatting
  EXPECT_EQ(asked.size(), before);
}

}  // namespace
}  // namespace corvantis
