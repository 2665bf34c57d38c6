// The freeze journal's release when the process ends without its stop, on real suspended child
// processes: which lines of the file count, each process checked by its identity and resumed once
// for each suspension the file lists, the gate it shuts first, and the bounds on its time. (That it
// needs neither the heap nor the loader is shown by the service's last resort,
// tests/service/unplanned_end_test.cpp.)
#include "engine/failure_release.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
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

// What a journal written for a test holds, piece by piece: a line about one of the programs, or the
// NUL bytes of a file made longer ahead of its lines.
enum class Piece { hold, release, holdOfAnotherTime, holdWithoutTime, holdCutShort, padding };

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
      case Piece::padding:
        text += std::string(4096, '\0');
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
    {"lines past the table are resumed as they come",
     {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 1}, {Piece::hold, 2}},
     {0, 0, 0},
     3,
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
    ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()), journalText(row.journal, programs)));

    FailureRelease release(folder.path(), row.tableLines);
    EXPECT_EQ(runRelease(release, kBudgetMs), row.resumed);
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
  FailureRelease release(folder.path(), FailureRelease::kTableLines, readThatHangs);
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

// The release shuts the suspension gate before it reads: a suspension later refuses, and one under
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

}  // namespace
}  // namespace corvantis
