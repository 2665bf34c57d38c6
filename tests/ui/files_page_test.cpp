// The Files page's commands and the export of listed rows, in the real window: the questions asked,
// settings.ini, the log, and the bytes of the exported file.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/log.h"
#include "core/text.h"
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

TEST_F(FilesPage, AClearThatWasRefusedIsNotLoggedAsDone) {
  FileEvent fourth = harness->files.fileEvents.front();
  fourth.id = 4;
  fourth.path = L"C:\\Users\\u\\Downloads\\f4.exe";
  harness->files.fileEvents.push_back(fourth);
  ++harness->files.seq;
  impl().refreshPage(true);
  ASSERT_EQ(impl().fileEventsShown.size(), 4u);
  harness->files.clearRefused = true;
  answerPrimary = true;
  click(961);
  EXPECT_EQ(harness->files.clearCalls, 1);
  EXPECT_FALSE(logged(L"Files: cleared 4 recorded file change(s)"));
  harness->settle();
  EXPECT_EQ(impl().fileEventsShown.size(), 4u) << "the list still holds what was not cleared";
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

TEST(FileLossNoteTest, SaysWhatTheTraceLost) {
  const struct {
    std::uint64_t events;
    std::uint64_t buffers;
    const wchar_t* note;
  } cases[] = {
      {0, 0, L""},
      {12, 0, L"12 file events lost (the system's trace was too busy)"},
      {1, 0, L"1 file event lost (the system's trace was too busy)"},
      {0, 1, L"1 trace buffer of file events lost (the system's trace was too busy)"},
      {0, 3, L"3 trace buffers of file events lost (the system's trace was too busy)"},
      {4, 2, L"4 file events and 2 trace buffers lost (the system's trace was too busy)"},
  };
  for (const auto& c : cases) {
    FileStatus status;
    status.eventsLost = c.events;
    status.buffersLost = c.buffers;
    EXPECT_EQ(fileLossNote(status), c.note) << c.events << " " << c.buffers;
  }
  FileStatus many;
  many.eventsLost = 12345;
  EXPECT_EQ(fileLossNote(many).rfind(formatCount(12345) + L" file events lost", 0), 0u);
}

// The note of lost trace events stands under the list, in its own line, only while there is a loss.
TEST_F(FilesPage, LostTraceEventsAreNotedUnderTheList) {
  HWND list = impl().controlWindow(962);
  const auto listBottom = [&] {
    RECT r{};
    GetWindowRect(list, &r);
    MapWindowPoints(nullptr, impl().window, reinterpret_cast<POINT*>(&r), 2);
    return r.bottom;
  };
  // Pixels of the note's warm warning colour (the list's grey scroll bar may take the line when no note is there).
  const auto warmPixels = [](const test::Screenshot& picture, const RECT& area) {
    int count = 0;
    for (LONG y = area.top; y < area.bottom; ++y) {
      for (LONG x = area.left; x < area.right; ++x) {
        const COLORREF colour = picture.at(x, y);
        if (GetRValue(colour) > GetBValue(colour) + 60) ++count;
      }
    }
    return count;
  };
  const LONG fullBottom = listBottom();
  EXPECT_TRUE(impl().filesNote.empty());
  EXPECT_TRUE(IsRectEmpty(&impl().filesNoteRect));

  harness->files.fileStatus.eventsLost = 12;
  impl().refreshPage(false);
  harness->settle();
  EXPECT_EQ(impl().filesNote, L"12 file events lost (the system's trace was too busy)");
  const RECT note = impl().filesNoteRect;
  ASSERT_FALSE(IsRectEmpty(&note));
  EXPECT_LE(listBottom(), note.top) << "the list makes room for the note";
  EXPECT_LT(listBottom(), fullBottom);
  EXPECT_GE(note.bottom, note.top + 16);
  const test::Screenshot shot = harness->screenshot(L"files_page-lost-events");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(shot.distinctColours(), 12u);
  // Text is drawn in the note's line.
  EXPECT_GT(warmPixels(shot, note), 50);

  // The count grows: the text follows without another layout.
  harness->files.fileStatus.eventsLost = 40;
  harness->files.fileStatus.buffersLost = 2;
  impl().refreshPage(false);
  harness->settle();
  EXPECT_EQ(impl().filesNote, L"40 file events and 2 trace buffers lost (the system's trace was too busy)");

  // Another page never shows it; back on the Files page it is there again.
  impl().showPage(page::activity);
  harness->settle();
  const test::Screenshot activity = harness->capture();
  EXPECT_EQ(warmPixels(activity, note), 0) << "no note on Activity";
  impl().showPage(page::files);
  harness->settle();

  // A connected window whose service started again reads no loss: the line goes.
  harness->files.fileStatus = FileStatus();
  impl().refreshPage(false);
  harness->settle();
  EXPECT_TRUE(impl().filesNote.empty());
  EXPECT_TRUE(IsRectEmpty(&impl().filesNoteRect));
  EXPECT_EQ(listBottom(), fullBottom);
  const test::Screenshot clean = harness->screenshot(L"files_page-no-loss");
  EXPECT_EQ(warmPixels(clean, note), 0) << "no text where the note stood";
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
