// frozen.journal: its lines, its reader, its atomic rewrite, and the releases that resume what it
// lists, on real suspended child processes, also after the program that wrote it was killed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::ChildProcess;
using test::CountingChild;
using test::ScopedDataDir;
using test::TempFolder;

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::size_t logLinesContaining(const std::wstring& text) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot())
    if (line.text.find(text) != std::wstring::npos) ++count;
  return count;
}

TEST(FrozenJournalFormatTest, LinesAndRendering) {
  EXPECT_EQ(journalHoldLine(1234, 133485408000000000ull), "1234\t133485408000000000\r\n");
  EXPECT_EQ(journalReleaseLine(1234, 5678), "1234\t5678\treleased\r\n");
  EXPECT_EQ(freezeJournalPath(L"C:\\data"), L"C:\\data\\frozen.journal");
  EXPECT_EQ(freezeJournalPath(L"C:\\data\\"), L"C:\\data\\frozen.journal");

  EXPECT_EQ(renderFreezeJournal({}), "");
  EXPECT_EQ(renderFreezeJournal({{300, 2}, {20, 9}, {300, 1}, {20, 9}}),
            "20\t9\r\n300\t1\r\n300\t2\r\n");

  // A hold followed by its release lists nothing.
  EXPECT_TRUE(parseFreezeJournal(journalHoldLine(1234, 5678) + journalReleaseLine(1234, 5678)).empty());
}

TEST(FrozenJournalFormatTest, ReadingLines) {
  struct Case {
    std::string text;
    std::vector<JournalEntry> entries;
  } cases[] = {
      {"1234 5678\r\n", {{1234, 5678}}},
      {"1234\t5678\r\n", {{1234, 5678}}},
      {"1234\t \t5678 \t\r\n", {{1234, 5678}}},
      {"1234\t5678\n", {{1234, 5678}}},
      {"1234\t5678", {{1234, 5678}}},
      {"1234\t5678\r\n1234\t5678\treleased  \r\n", {}},
      {"1234\t5678\treleased\r\n", {}},  // a release of nothing listed
      {"1234\t5678\tx\r\n", {}},
      {"1234\t5678\treleasedx\r\n", {}},
      {" 1234\t5678\r\n", {}},
      {"4\t5678\r\n", {}},
      {"0\t5678\r\n", {}},
      {"5\t5678\r\n", {{5, 5678}}},
      {"1234\r\n", {}},
      {"1234\t\r\n", {}},
      {"1234x5678\r\n", {}},
      {"4294967295\t1\r\n", {{4294967295u, 1}}},
      {"4294967296\t1\r\n", {}},
      {"7\t18446744073709551615\r\n", {{7, 18446744073709551615ull}}},
      {"7\t18446744073709551616\r\n", {}},
      {"9\t1\r\n8\t2\r\n9\t1\r\n", {{9, 1}, {8, 2}}},
      {"9\t1\r\n8\t2\r\n9\t1\treleased\r\n10\t3\r\n", {{8, 2}, {10, 3}}},
      {"9\t0\r\n", {{9, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFreezeJournal(c.text), c.entries) << c.text;
}

TEST(FrozenJournalFileTest, ReadingAFile) {
  TempFolder folder;
  const std::wstring path = freezeJournalPath(folder.path());
  DWORD error = 99;
  EXPECT_TRUE(readFreezeJournal(path, &error).empty());
  EXPECT_EQ(error, 0u);  // a missing journal is no error

  // Only the first MiB is read: a line beyond it is not seen, a line cut by it is read as far as
  // it goes.
  std::string big(kFreezeJournalReadLimit - 9, '#');
  big += "\n";
  big += "77\t12345";  // cut after the limit: "77\t12345" fits exactly, the rest does not
  big += "6\r\n88\t1\r\n";
  ASSERT_TRUE(test::writeFileBytes(path, big));
  auto entries = readFreezeJournal(path, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(entries, (std::vector<JournalEntry>{{77, 12345}}));

  // A journal that exists but cannot be read says so.
  ASSERT_TRUE(test::writeFileBytes(path, "77\t1\r\n"));
  Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked);
  EXPECT_TRUE(readFreezeJournal(path, &error).empty());
  EXPECT_NE(error, 0u);
}

TEST(FrozenJournalFileTest, WritingAndDeletingTheFile) {
  TempFolder folder;
  const std::wstring path = freezeJournalPath(folder.path());
  ASSERT_TRUE(writeJournalFile(path, "5\t1\r\n"));
  EXPECT_EQ(test::readFileBytes(path), "5\t1\r\n");
  ASSERT_TRUE(writeJournalFile(path, "6\t2\r\n"));
  EXPECT_EQ(test::readFileBytes(path), "6\t2\r\n");

  ASSERT_TRUE(test::writeFileBytes(path + L".tmp", "left over"));
  ASSERT_TRUE(writeJournalFile(path, ""));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(fileExists(path + L".tmp"));
  EXPECT_TRUE(writeJournalFile(path, ""));  // nothing to delete is fine

  // A folder where the journal should be: neither a write nor a delete can succeed.
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  SetLastError(0);
  EXPECT_FALSE(writeJournalFile(path, "5\t1\r\n"));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_FALSE(writeJournalFile(path, ""));
  RemoveDirectoryW(path.c_str());
}

TEST(FrozenJournalTest, AppendsAndRewrites) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  std::vector<JournalEntry> held;
  auto collect = [&] { return held; };

  journal.appendHold(1234, 5678);
  EXPECT_EQ(test::readFileBytes(journal.path()), "1234\t5678\r\n");
  journal.appendRelease(1234, 5678);
  EXPECT_EQ(test::readFileBytes(journal.path()), "1234\t5678\r\n1234\t5678\treleased\r\n");
  EXPECT_TRUE(readFreezeJournal(journal.path()).empty());

  held = {{900, 2}, {100, 7}};
  journal.rewrite(collect);
  EXPECT_EQ(test::readFileBytes(journal.path()), "100\t7\r\n900\t2\r\n");

  // An append after a rewrite keeps the known text in step, so a rewrite to the same text is
  // skipped: the file keeps what another hand put there.
  journal.appendHold(950, 1);
  held.push_back({950, 1});
  ASSERT_TRUE(test::writeFileBytes(journal.path(), "changed elsewhere"));
  journal.rewrite(collect);
  EXPECT_EQ(test::readFileBytes(journal.path()), "changed elsewhere");

  // After the restore read the next rewrite writes the file in full.
  EXPECT_TRUE(journal.readForRestore().empty());
  journal.rewrite(collect);
  EXPECT_EQ(test::readFileBytes(journal.path()), "100\t7\r\n900\t2\r\n950\t1\r\n");

  // An append out of order makes the rewrite write the sorted file.
  journal.appendHold(50, 1);
  held.push_back({50, 1});
  journal.rewrite(collect);
  EXPECT_EQ(test::readFileBytes(journal.path()), "50\t1\r\n100\t7\r\n900\t2\r\n950\t1\r\n");

  // With nothing held the file and its temporary file go.
  ASSERT_TRUE(test::writeFileBytes(journal.path() + L".tmp", "x"));
  held.clear();
  journal.rewrite(collect);
  EXPECT_FALSE(fileExists(journal.path()));
  EXPECT_FALSE(fileExists(journal.path() + L".tmp"));
}

TEST(FrozenJournalTest, AnAppendThatMissesTheLockMakesTheRewriteRepeat) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  std::vector<JournalEntry> held{{10, 1}};
  int passes = 0;
  journal.rewrite([&] {
    if (++passes == 1) {
      // The start path freezes a process while the rewrite holds the journal lock.
      held.push_back({20, 2});
      std::thread append([&] { journal.appendHold(20, 2); });
      append.join();
    }
    return held;
  });
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n20\t2\r\n");
  EXPECT_FALSE(journal.rewriteDue());
}

TEST(FrozenJournalTest, AnAppendThatCannotWriteMakesTheNextRewriteWriteInFull) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  std::vector<JournalEntry> held{{10, 1}};
  auto collect = [&] { return held; };
  journal.rewrite(collect);
  ASSERT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n");
  {
    Handle locked(CreateFileW(journal.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    journal.appendHold(20, 2);  // cannot open the file
  }
  ASSERT_TRUE(test::writeFileBytes(journal.path(), "damaged"));
  journal.rewrite(collect);  // the same list as before, but the file is no longer known
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n");
}

TEST(FrozenJournalTest, RequestedRewrites) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  std::vector<JournalEntry> held{{10, 1}};
  auto collect = [&] { return held; };

  // Without a missed append the rewrite waits for the tick.
  EXPECT_FALSE(journal.rewriteDue());
  journal.requestWrite(collect);
  EXPECT_TRUE(journal.rewriteDue());
  EXPECT_FALSE(fileExists(journal.path()));
  journal.rewrite(collect);
  EXPECT_FALSE(journal.rewriteDue());
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n");
}

TEST(FrozenJournalTest, AFailedRewriteIsLoggedOnceAndRetried) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  std::vector<JournalEntry> held{{10, 1}};
  auto collect = [&] { return held; };
  const std::wstring message = L"The freeze journal could not be written, Windows error ";
  const std::size_t before = logLinesContaining(message);

  ASSERT_TRUE(CreateDirectoryW(journal.path().c_str(), nullptr));
  journal.rewrite(collect);
  journal.rewrite(collect);
  EXPECT_EQ(logLinesContaining(message), before + 1);

  ASSERT_TRUE(RemoveDirectoryW(journal.path().c_str()));
  journal.rewrite(collect);
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n");

  // A later failure is reported again.
  ASSERT_TRUE(DeleteFileW(journal.path().c_str()));
  ASSERT_TRUE(CreateDirectoryW(journal.path().c_str(), nullptr));
  held.push_back({20, 2});
  journal.rewrite(collect);
  EXPECT_EQ(logLinesContaining(message), before + 2);
  RemoveDirectoryW(journal.path().c_str());
}

// Makes the resume of chosen pids fail as access denied while the seam is installed.
class FailingResume {
 public:
  explicit FailingResume(std::vector<std::uint32_t> pids) {
    test_seams::replaceJournalResume([pids](std::uint32_t pid, std::uint64_t createTime) {
      for (std::uint32_t failing : pids) {
        if (failing == pid) {
          SetLastError(ERROR_ACCESS_DENIED);
          return false;
        }
      }
      return resumeProcess(pid, createTime);
    });
  }
  ~FailingResume() { test_seams::replaceJournalResume(nullptr); }
};

TEST(JournalReleaseTest, ReleaseKeepsWhatStaysSuspendedAndNeverGuessesAnIdentity) {
  ScopedDataDir data;
  CountingChild denied, released, unidentified;
  ASSERT_TRUE(denied.start());
  ASSERT_TRUE(released.start());
  ASSERT_TRUE(unidentified.start());
  ChildProcess ended;
  ASSERT_TRUE(ended.startHelper(L"exit_probe.exe", L"0 0"));
  ASSERT_TRUE(ended.waitForExit(5000));

  for (CountingChild* child : {&denied, &released, &unidentified})
    ASSERT_TRUE(suspendProcess(child->pid(), child->createTime()));
  FrozenJournal journal(data.path());
  journal.appendHold(denied.pid(), denied.createTime());
  journal.appendHold(released.pid(), released.createTime());
  journal.appendHold(unidentified.pid(), 0);
  journal.appendHold(ended.pid(), ended.createTime());

  {
    FailingResume failing({denied.pid(), ended.pid()});
    EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  }
  EXPECT_TRUE(released.advancesWithin(2000));
  EXPECT_TRUE(denied.standsStillFor(200));
  EXPECT_TRUE(unidentified.standsStillFor(200));  // a pid alone may name another program by now
  // Only the process that could not be resumed and still runs stays listed.
  EXPECT_EQ(test::readFileBytes(journal.path()), journalHoldLine(denied.pid(), denied.createTime()));

  // A later run that may resume it releases it and removes the journal.
  EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  EXPECT_TRUE(denied.advancesWithin(2000));
  EXPECT_FALSE(fileExists(journal.path()));
  EXPECT_FALSE(fileExists(journal.path() + L".tmp"));
  EXPECT_EQ(releaseFromJournal(data.path()), 0u);

  ASSERT_TRUE(resumeProcess(unidentified.pid(), unidentified.createTime()));
}

TEST(JournalReleaseTest, AJournalThatCannotBeReadIsLeftAlone) {
  ScopedDataDir data;
  CountingChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  const std::wstring path = freezeJournalPath(data.path());
  ASSERT_TRUE(test::writeFileBytes(path, journalHoldLine(child.pid(), child.createTime())));
  {
    Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    EXPECT_EQ(releaseFromJournal(data.path()), 0u);
  }
  EXPECT_EQ(test::readFileBytes(path), journalHoldLine(child.pid(), child.createTime()));
  EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST(JournalReleaseTest, ServiceStartReleaseLeavesTheFile) {
  ScopedDataDir data;
  CountingChild listed, unidentified;
  ASSERT_TRUE(listed.start());
  ASSERT_TRUE(unidentified.start());
  ASSERT_TRUE(suspendProcess(listed.pid(), listed.createTime()));
  ASSERT_TRUE(suspendProcess(unidentified.pid(), unidentified.createTime()));
  const std::string text = journalHoldLine(listed.pid(), listed.createTime()) + journalHoldLine(unidentified.pid(), 0);
  const std::wstring path = freezeJournalPath(data.path());
  ASSERT_TRUE(test::writeFileBytes(path, text));

  EXPECT_EQ(releaseAtServiceStart(data.path()), 1u);
  EXPECT_TRUE(listed.advancesWithin(2000));
  EXPECT_TRUE(unidentified.standsStillFor(200));
  EXPECT_EQ(test::readFileBytes(path), text);

  // Again: resuming a running process succeeds and changes nothing.
  EXPECT_EQ(releaseAtServiceStart(data.path()), 1u);
  ASSERT_TRUE(resumeProcess(unidentified.pid(), unidentified.createTime()));
}

// The writer of the kill test below: this test program started again with the variable set. It
// suspends the named process the given number of times (a holder that took two sightings of one
// start for two starts froze it twice), journals it once as the start path does, reports that it is
// done and waits to be killed; it never reaches the tests.
constexpr const wchar_t* kWriterVariable = L"CORVANTIS_TEST_JOURNAL_WRITER";

void runJournalWriter(const std::wstring& job) {
  // "<pid> <creation time> <suspensions> <ready event> <folder>"
  wchar_t* next = nullptr;
  std::uint32_t pid = static_cast<std::uint32_t>(std::wcstoul(job.c_str(), &next, 10));
  std::uint64_t createTime = std::wcstoull(next, &next, 10);
  const unsigned long suspensions = std::wcstoul(next, &next, 10);
  std::wstring rest = next;
  std::size_t split = rest.find(L' ', 1);
  if (rest.size() < 2 || split == std::wstring::npos) ExitProcess(2);
  std::wstring eventName = rest.substr(1, split - 1);
  std::wstring folder = rest.substr(split + 1);

  FrozenJournal journal(folder);
  for (unsigned long i = 0; i < suspensions; ++i) {
    if (!suspendProcess(pid, createTime)) ExitProcess(3);
  }
  journal.appendHold(pid, createTime);
  Handle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName.c_str()));
  if (!ready) ExitProcess(4);
  SetEvent(ready.get());
  Sleep(60000);  // killed long before
  ExitProcess(5);
}

[[maybe_unused]] const bool journalWriterMode = [] {
  const wchar_t* job = _wgetenv(kWriterVariable);
  if (job != nullptr) runJournalWriter(job);
  return job != nullptr;
}();

// The holder is killed hard; every way of releasing what it left lets the process run, however
// often it was suspended, and the journal goes only once nothing is left suspended.
TEST(JournalReleaseTest, SurvivesTheKillOfItsWriter) {
  enum class Release { command, serviceStart };
  struct Case {
    unsigned suspensions;
    Release release;
  };
  for (const Case& c : {Case{1, Release::command}, Case{2, Release::command}, Case{2, Release::serviceStart}}) {
    SCOPED_TRACE(std::to_string(c.suspensions) + (c.release == Release::command ? " --release" : " service start"));
    ScopedDataDir data;
    CountingChild child;
    ASSERT_TRUE(child.start());

    const std::wstring eventName = L"Local\\cvt-journal-writer-" + std::to_wstring(GetCurrentProcessId());
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(ready);
    const std::wstring job = std::to_wstring(child.pid()) + L" " + std::to_wstring(child.createTime()) + L" " +
                             std::to_wstring(c.suspensions) + L" " + eventName + L" " + data.path();
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(kWriterVariable, job.c_str()));
    ChildProcess writer;
    bool started = writer.start(self, L"");
    SetEnvironmentVariableW(kWriterVariable, nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(ready.get(), 20000), WAIT_OBJECT_0);

    ASSERT_TRUE(TerminateProcess(writer.handle(), 9));
    ASSERT_TRUE(writer.waitForExit(5000));

    // The killed writer's journal names the child once; it stays suspended without it.
    const std::wstring path = freezeJournalPath(data.path());
    EXPECT_EQ(test::readFileBytes(path), journalHoldLine(child.pid(), child.createTime()));
    EXPECT_TRUE(child.standsStillFor(300));

    if (c.release == Release::command) {
      EXPECT_EQ(releaseFromJournal(data.path()), 1u);
      EXPECT_FALSE(fileExists(path));
    } else {
      EXPECT_EQ(releaseAtServiceStart(data.path()), 1u);
      EXPECT_TRUE(fileExists(path)) << "the engine built afterwards rewrites it";
    }
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0);
    EXPECT_TRUE(child.advancesWithin(2000));
  }
}

}  // namespace
}  // namespace corvantis
