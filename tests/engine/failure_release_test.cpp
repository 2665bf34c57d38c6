// The freeze journal's release when the process ends without its stop, on real suspended child
// processes: which lines of the file count, each process checked by its identity and resumed once
// for each suspension the file lists, what it takes back written down at the file's real end, the
// spare run that goes on where the first stopped, the gate it shuts first, and the bounds on its
// time. (That it needs neither the heap nor the loader is shown by the service's last resort,
// tests/service/unplanned_end_test.cpp.)
#include "engine/failure_release.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/control_gate.h"
#include "support/loader_lock.h"
#include "support/suspension.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingChild;

constexpr std::size_t kPrograms = 3;
constexpr DWORD kBudgetMs = 5000;

// What a journal written for a test holds, piece by piece: a line about one of the programs (an
// intent is written before a suspension is tried, and lists none), the NUL bytes of a file made
// longer ahead of its lines, or lines that name nothing up to past the pages the file is read
// through, or up to just before their end (the next line then spans two pieces of the read).
enum class Piece {
  hold,
  release,
  holdOfAnotherTime,
  holdWithoutTime,
  holdCutShort,
  intent,
  padding,
  pastThePages,
  toThePagesEnd
};

struct Written {
  Piece piece;
  std::size_t program = 0;
};

struct ReleaseCase {
  const char* name;
  std::vector<Written> journal;
  std::array<int, kPrograms> left;  // suspensions each program counts after the release (0: it runs)
  std::uint32_t resumed;
  std::size_t tableLines = FailureRelease::kTableLines;
  int suspensions = 1;  // of each program, listed or not
};

// Runs the release, then opens the gate it shut again: the test process suspends more programs.
std::uint32_t runRelease(FailureRelease& release, DWORD budgetMs) {
  const std::uint32_t resumed = release.run(budgetMs);
  test_seams::reopenControlGate();
  return resumed;
}

std::vector<JournalEntry> sorted(std::vector<JournalEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const JournalEntry& a, const JournalEntry& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  });
  return entries;
}

std::string intentLine(std::uint32_t pid, std::uint64_t createTime) {
  std::string line = journalHoldLine(pid, createTime);
  return line.insert(line.size() - 2, "\tfreezing");
}

std::string fillerLines(std::size_t bytes);

std::string journalText(const std::vector<Written>& journal, const std::array<CountingChild, kPrograms>& programs) {
  std::string text;
  for (const Written& written : journal) {
    const CountingChild& program = programs[written.program];
    switch (written.piece) {
      case Piece::hold:
        text += journalHoldLine(program.pid(), program.createTime());
        break;
      case Piece::release:
        text += journalReleaseLine(program.pid(), program.createTime());
        break;
      case Piece::holdOfAnotherTime:
        text += journalHoldLine(program.pid(), program.createTime() + 1);
        break;
      case Piece::holdWithoutTime:
        text += journalHoldLine(program.pid(), 0);
        break;
      case Piece::holdCutShort: {
        const std::string line = journalHoldLine(program.pid(), program.createTime());
        text += line.substr(0, line.size() - 2);
        break;
      }
      case Piece::intent:
        text += intentLine(program.pid(), program.createTime());
        break;
      case Piece::padding:
        text += std::string(4096, '\0');
        break;
      case Piece::pastThePages:
        text += fillerLines(FailureRelease::kReadPages + 100 - text.size());
        break;
      case Piece::toThePagesEnd:
        text += fillerLines(FailureRelease::kReadPages - 10 - text.size());
        break;
    }
  }
  return text;
}

constexpr std::size_t kTable = FailureRelease::kTableLines;

const ReleaseCase kCases[] = {
    {"every hold", {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::hold, 2}}, {0, 0, 0}, 3},
    {"a release takes its hold back", {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 1}}, {0, 1, 1}, 1},
    {"a hold after its release holds again", {{Piece::hold, 0}, {Piece::release, 0}, {Piece::hold, 0}}, {0, 1, 1}, 1},
    {"a process listed twice is resumed twice", {{Piece::hold, 0}, {Piece::hold, 0}}, {0, 2, 2}, 1, kTable, 2},
    {"a release takes one of two holds back",
     {{Piece::hold, 0}, {Piece::hold, 0}, {Piece::release, 0}},
     {1, 2, 2},
     1,
     kTable,
     2},
    {"a release of nothing held takes no later hold back", {{Piece::release, 0}, {Piece::hold, 0}}, {0, 1, 1}, 1},
    // As a process its parent created suspended: the parent's suspension is not ours to take back.
    {"a suspension the journal does not list stays", {{Piece::hold, 0}}, {1, 2, 2}, 1, kTable, 2},
    {"a NUL byte ends the text", {{Piece::hold, 0}, {Piece::padding}, {Piece::hold, 1}}, {0, 1, 1}, 1},
    {"a last line cut short names nothing", {{Piece::hold, 0}, {Piece::holdCutShort, 1}}, {0, 1, 1}, 1},
    {"another creation time is another process", {{Piece::holdOfAnotherTime, 0}}, {1, 1, 1}, 0},
    {"a line without a creation time is never resumed", {{Piece::holdWithoutTime, 0}}, {1, 1, 1}, 0},
    {"an intent line takes nothing back", {{Piece::intent, 0}, {Piece::hold, 1}}, {1, 0, 1}, 1},
    {"lines past the first pages count",
     {{Piece::hold, 0}, {Piece::pastThePages}, {Piece::release, 0}, {Piece::hold, 1}},
     {1, 0, 1},
     1},
    {"a line two pieces of the read share counts",
     {{Piece::toThePagesEnd}, {Piece::hold, 0}, {Piece::hold, 1}},
     {0, 0, 1},
     2},
    {"a full table folds what came and went",
     {{Piece::hold, 0}, {Piece::release, 0}, {Piece::hold, 1}, {Piece::release, 1}, {Piece::hold, 2}},
     {1, 1, 0},
     1,
     2},
    // The table holds as many processes still held as it has room for: the lines of others are
    // passed over, and those stay listed for the next start.
    {"lines of processes past a full table stay listed",
     {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 1}, {Piece::hold, 2}},
     {0, 1, 1},
     1,
     1},
    {"a full table follows the lines of the processes in it",
     {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 0}, {Piece::hold, 2}},
     {1, 1, 1},
     0,
     1},
};

TEST(FailureReleaseTest, ResumesWhatTheWholeLinesHold) {
  for (const ReleaseCase& row : kCases) {
    SCOPED_TRACE(row.name);
    test::TempFolder folder(L"cvfr");
    std::array<CountingChild, kPrograms> programs;
    for (CountingChild& program : programs) {
      ASSERT_TRUE(program.start());
      for (int i = 0; i < row.suspensions; ++i) ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
    }
    const std::string text = journalText(row.journal, programs);
    ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()), text));
    FailureRelease release(folder.path(), row.tableLines);
    EXPECT_EQ(runRelease(release, kBudgetMs), row.resumed);
    // What it took back is written down; what it could not take back (another process's
    // identity, none) stays listed.
    std::vector<JournalEntry> stillListed = parseFreezeJournal(text);
    std::erase_if(stillListed, [&](const JournalEntry& entry) {
      for (std::size_t i = 0; i < kPrograms; ++i) {
        const bool tookBack = row.left[i] < row.suspensions;
        if (tookBack && entry == JournalEntry{programs[i].pid(), programs[i].createTime()}) return true;
      }
      return false;
    });
    EXPECT_EQ(sorted(readFreezeJournal(freezeJournalPath(folder.path()))), sorted(stillListed));
    for (std::size_t i = 0; i < kPrograms; ++i) {
      SCOPED_TRACE("program " + std::to_string(i));
      if (row.left[i] == 0) {
        EXPECT_TRUE(test::resumedWithin(programs[i].pid()));
        EXPECT_TRUE(programs[i].advancesWithin(5000));
      } else {
        EXPECT_EQ(lowestThreadSuspendCount(programs[i].pid()), row.left[i]);
      }
    }
  }
}

// A running program held once, as the journal in the folder lists it.
void holdListed(CountingChild& program, const std::wstring& folder) {
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder), journalHoldLine(program.pid(), program.createTime())));
}

// Running programs, each suspended `times` times and listed once in the folder's journal.
template <std::size_t N>
void holdEachListedOnce(std::array<CountingChild, N>& programs, int times, const std::wstring& folder) {
  std::string journal;
  for (CountingChild& program : programs) {
    ASSERT_TRUE(program.start());
    for (int i = 0; i < times; ++i) ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
    journal += journalHoldLine(program.pid(), program.createTime());
  }
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder), journal));
}

TEST(FailureReleaseTest, NoResumeBeginsPastItsBudget) {
  test::TempFolder folder(L"cvfr");
  CountingChild program;
  ASSERT_NO_FATAL_FAILURE(holdListed(program, folder.path()));
  FailureRelease release(folder.path());
  EXPECT_EQ(runRelease(release, 0), 0u);
  EXPECT_TRUE(test::isSuspended(program.pid()));
  // The same release, given its time, resumes it: nothing was used up.
  EXPECT_EQ(runRelease(release, kBudgetMs), 1u);
  EXPECT_TRUE(test::resumedWithin(program.pid()));
}

TEST(FailureReleaseTest, AMissingJournalResumesNothing) {
  test::TempFolder folder(L"cvfr");
  FailureRelease release(folder.path());
  EXPECT_EQ(runRelease(release, kBudgetMs), 0u);
}

// A read that does not answer (a file system that hangs) costs the release no more than its
// budget: the process may end, and what the journal lists stays for the next start.
void readThatHangs() noexcept { Sleep(3000); }

TEST(FailureReleaseTest, AReadThatHangsEndsWithTheBudget) {
  test::TempFolder folder(L"cvfr");
  CountingChild program;
  ASSERT_NO_FATAL_FAILURE(holdListed(program, folder.path()));
  FailureRelease release(folder.path(), FailureRelease::kTableLines, {.beforeRead = readThatHangs});
  const ULONGLONG begin = GetTickCount64();
  EXPECT_EQ(runRelease(release, 500), 0u);
  EXPECT_LT(GetTickCount64() - begin, 2000u) << "the release waited for the read";
  EXPECT_TRUE(test::isSuspended(program.pid()));
  ASSERT_TRUE(resumeProcess(program.pid(), program.createTime()));
}

// A failure the moment the release is made: its reader is through its start already, so the loader
// lock held for ever does not keep it from reading.
TEST(FailureReleaseTest, AReleaseMadeJustBeforeTheLoaderLockIsTakenStillReads) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempFolder folder(L"cvfr");
    CountingChild program;
    ASSERT_NO_FATAL_FAILURE(holdListed(program, folder.path()));
    std::uint32_t resumed = 0;
    {
      FailureRelease release(folder.path());
      const test::LoaderLockHeld locked;
      ASSERT_TRUE(locked.held());
      resumed = runRelease(release, 2000);
    }
    EXPECT_EQ(resumed, 1u);
    EXPECT_TRUE(test::resumedWithin(program.pid()));
    if (resumed == 0) ASSERT_TRUE(resumeProcess(program.pid(), program.createTime()));
  }
}

// The system's suspension itself, as a suspension makes it once the gate let it pass.
void suspendPastTheGate(HANDLE process) {
  using Call = LONG(NTAPI*)(HANDLE);
  static const auto call = reinterpret_cast<Call>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess"));
  call(process);
}

// The release shuts the gate before it reads: a suspension later refuses, and one under
// way when the gate shuts (its line in the journal already, as the engine writes it first) is
// given its moment to end before the read, so its resume comes after it.
TEST(FailureReleaseTest, NothingIsSuspendedAfterTheReadAndWhatWasUnderWayIsTakenBack) {
  test::TempFolder folder(L"cvfr");
  CountingChild underWay;
  CountingChild later;
  ASSERT_TRUE(underWay.start());
  ASSERT_TRUE(later.start());
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()),
                                   journalHoldLine(underWay.pid(), underWay.createTime())));
  Handle process(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, underWay.pid()));
  ASSERT_TRUE(process);

  Handle passed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread suspender([&] {
    const ControlPass pass;
    SetEvent(passed.get());
    // The gate shuts while this suspension is under way.
    while (!controlGateClosed()) Sleep(1);
    Sleep(50);
    suspendPastTheGate(process.get());
  });
  ASSERT_EQ(WaitForSingleObject(passed.get(), 10000), WAIT_OBJECT_0);
  FailureRelease release(folder.path());
  EXPECT_EQ(release.run(kBudgetMs), 1u);
  suspender.join();
  SetLastError(0);
  EXPECT_FALSE(suspendProcess(later.pid(), later.createTime()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  test_seams::reopenControlGate();

  EXPECT_EQ(lowestThreadSuspendCount(underWay.pid()), 0);
  EXPECT_TRUE(underWay.advancesWithin(5000));
  EXPECT_EQ(lowestThreadSuspendCount(later.pid()), 0);
}

// ---- What it took back, written down at the file's end ----

// A journal that lists one held program first and ends in a hold of a process that is not there,
// whole or cut short; between them lines that name nothing make it `size` bytes long (0: none).
struct FileEnd {
  const char* name;
  std::size_t size;
  bool cutShort;
  bool readEndsWhole;  // whether the first kReadPages bytes end in a line feed
};

const JournalEntry kAbsent{99999, 133000000000000000ull};

// Whole lines that name nothing, `bytes` of them in all (none for fewer than two).
std::string fillerLines(std::size_t bytes) {
  constexpr std::size_t kWidth = 1024;
  std::string text;
  const auto line = [&](std::size_t width) { text += std::string(width - 2, 'x') + "\r\n"; };
  while (bytes - text.size() > 2 * kWidth) line(kWidth);
  if (bytes - text.size() >= 2) line(bytes - text.size());
  return text;
}

std::string journalEnding(const std::string& hold, const FileEnd& end) {
  std::string last = journalHoldLine(kAbsent.pid, kAbsent.createTime);
  if (end.cutShort) last.resize(last.size() - 9);
  if (end.size == 0) return hold + last;
  return hold + fillerLines(end.size - hold.size() - last.size()) + last;
}

TEST(FailureReleaseTest, ItsReleaseLinesGoWholeAtTheFilesRealEnd) {
  constexpr std::size_t kLimit = FailureRelease::kReadPages;
  const FileEnd ends[] = {
      {"a short file that ends whole", 0, false, false},
      {"a short file whose last line was cut short", 0, true, false},
      {"a file past the first pages that ends whole", kLimit + 5000, false, false},
      {"a file past the first pages whose last line was cut short", kLimit + 5000, true, false},
      {"a file whose read ends whole and whose end is cut short", kLimit + 20, true, true},
  };
  for (const FileEnd& end : ends) {
    SCOPED_TRACE(end.name);
    test::TempFolder folder(L"cvfr");
    CountingChild program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
    const Handle opened = openProcessChecked(program.pid(), PROCESS_QUERY_INFORMATION, program.createTime());
    const ThreadProbe beforeTheResume = probeFirstThread(opened.get());
    ASSERT_EQ(beforeTheResume.count, 1u);
    const std::string hold = journalHoldLine(program.pid(), program.createTime());
    std::string text = journalEnding(hold, end);
    if (end.readEndsWhole) {
      text = hold + fillerLines(kLimit - hold.size());
      text += journalEnding("", FileEnd{"", 0, end.cutShort, false});
    }
    if (end.size > kLimit) ASSERT_EQ(text[kLimit - 1] == '\n', end.readEndsWhole);
    const std::wstring path = freezeJournalPath(folder.path());
    ASSERT_TRUE(test::writeFileBytes(path, text));
    {
      FailureRelease release(folder.path());
      EXPECT_EQ(runRelease(release, kBudgetMs), 1u);
    }
    EXPECT_TRUE(test::resumedWithin(program.pid()));
    // The resume announced, then written down.
    const std::string release = journalReleasingLine(program.pid(), program.createTime(), beforeTheResume) +
                                journalReleaseLine(program.pid(), program.createTime());
    const std::string expected = text + (end.cutShort ? std::string(kTornLineEnd) : "") + release;
    const std::string written = test::readFileBytes(path);
    EXPECT_EQ(written.size(), expected.size());
    const std::size_t shown = std::min<std::size_t>(written.size(), 80);
    EXPECT_TRUE(written == expected) << "ends with \"" << written.substr(written.size() - shown) << "\"";
    if (end.size == 0) {
      // The release line is read whole and the cut line is no entry; a whole last line of a
      // process that is not there stays listed.
      std::vector<JournalEntry> listed;
      if (!end.cutShort) listed.push_back(kAbsent);
      EXPECT_EQ(readFreezeJournal(path), listed);
    }
  }
}

// The file thread's first append hangs (a file system that does not answer): the resumes go on,
// and the run ends with its budget.
std::atomic<bool> appendHung{false};
void appendThatHangs() noexcept {
  if (!appendHung.exchange(true)) Sleep(3000);
}

TEST(FailureReleaseTest, AnAppendThatHangsKeepsNoResumeWaiting) {
  test::TempFolder folder(L"cvfr");
  std::array<CountingChild, kPrograms> programs;
  ASSERT_NO_FATAL_FAILURE(holdEachListedOnce(programs, 1, folder.path()));
  FailureRelease release(folder.path(), FailureRelease::kTableLines, {.beforeAppend = appendThatHangs});
  const ULONGLONG begin = GetTickCount64();
  EXPECT_EQ(runRelease(release, 1000), kPrograms);
  EXPECT_LT(GetTickCount64() - begin, 2500u) << "the release waited for the append";
  for (const CountingChild& program : programs) EXPECT_TRUE(test::resumedWithin(program.pid()));
}

// ---- The spare run, going on where the first stopped ----

// Where the first run stops: between two processes, with its file thread writing or stuck, or in
// its read. It is parked there until the test lets it go on.
enum class Stop { betweenProcesses, betweenProcessesFileThreadStuck, inItsRead };

struct Parking {
  static inline std::atomic<std::uint32_t> stopAfter{0};
  static inline HANDLE parked = nullptr;
  static inline HANDLE goOn = nullptr;
  static void park() noexcept {
    SetEvent(parked);
    WaitForSingleObject(goOn, INFINITE);
  }
  static void beforeProcess(std::uint32_t taken) noexcept {
    if (taken == stopAfter.load()) park();
  }
  static void stuck() noexcept { WaitForSingleObject(goOn, INFINITE); }
};

TEST(FailureReleaseTest, TheSpareRunGoesOnWhereTheFirstStoppedAndTakesNothingBackTwice) {
  constexpr std::size_t kHeld = 6;
  constexpr std::uint32_t kFirstTakesOn = 2;
  const struct {
    const char* name;
    Stop stop;
  } cases[] = {
      {"the first stops between processes", Stop::betweenProcesses},
      {"the first stops between processes, its file thread stuck", Stop::betweenProcessesFileThreadStuck},
      {"the first stops in its read", Stop::inItsRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder(L"cvfr");
    // Each held twice and listed once: one resume too many shows as a count of 0.
    std::array<CountingChild, kHeld> programs;
    ASSERT_NO_FATAL_FAILURE(holdEachListedOnce(programs, 2, folder.path()));
    const std::wstring path = freezeJournalPath(folder.path());

    Handle parked(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle goOn(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Parking::parked = parked.get();
    Parking::goOn = goOn.get();
    Parking::stopAfter.store(kFirstTakesOn);
    FailureRelease::TestSeams seams;
    if (c.stop == Stop::inItsRead) {
      seams.beforeRead = Parking::park;
    } else {
      seams.beforeProcess = Parking::beforeProcess;
    }
    if (c.stop == Stop::betweenProcessesFileThreadStuck) seams.beforeAppend = Parking::stuck;
    FailureRelease first(folder.path(), FailureRelease::kTableLines, seams);
    FailureRelease spare(folder.path());
    std::uint32_t firstResumed = 0;
    std::thread firstRun([&] { firstResumed = first.run(60000); });
    ASSERT_EQ(WaitForSingleObject(parked.get(), 30000), WAIT_OBJECT_0) << "the first run never stopped";

    const std::uint32_t spareResumed = spare.runAfter(first, kBudgetMs);
    const std::uint32_t firstBefore = c.stop == Stop::inItsRead ? 0 : kFirstTakesOn;
    EXPECT_EQ(spareResumed, kHeld - firstBefore);
    EXPECT_TRUE(readFreezeJournal(path).empty()) << "what both took back is written down";
    // The first goes on: what the spare took on, or its table given up, is not taken back again.
    SetEvent(goOn.get());
    firstRun.join();
    EXPECT_EQ(firstResumed, firstBefore);
    test_seams::reopenControlGate();
    for (std::size_t i = 0; i < kHeld; ++i) {
      EXPECT_EQ(lowestThreadSuspendCount(programs[i].pid()), 1) << "program " << i << " resumed once in all";
    }
    EXPECT_TRUE(readFreezeJournal(path).empty());
    for (CountingChild& program : programs) ASSERT_TRUE(resumeProcess(program.pid(), program.createTime()));
  }
}

}  // namespace
}  // namespace corvantis
