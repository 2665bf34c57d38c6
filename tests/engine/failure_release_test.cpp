// The freeze journal's release when the process ends without its stop, on real suspended child
// processes: which lines of the file count, each process checked by its identity and resumed until it
// runs, and the bound on its time. (That it needs neither the heap nor the loader is shown by the
// service's last resort, tests/service/unplanned_end_test.cpp.)
#include "engine/failure_release.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/child_process.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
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
  std::array<bool, kPrograms> runsAfter;
  std::uint32_t resumed;
  std::size_t tableLines = FailureRelease::kTableLines;
  int suspensions = 1;  // of each program
};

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

const ReleaseCase kCases[] = {
    {"every hold", {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::hold, 2}}, {true, true, true}, 3},
    {"a release takes its hold back",
     {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 1}},
     {true, false, false},
     1},
    {"a hold after its release holds again",
     {{Piece::hold, 0}, {Piece::release, 0}, {Piece::hold, 0}},
     {true, false, false},
     1},
    {"one process held twice is resumed once", {{Piece::hold, 0}, {Piece::hold, 0}}, {true, false, false}, 1},
    {"a NUL byte ends the text",
     {{Piece::hold, 0}, {Piece::padding}, {Piece::hold, 1}},
     {true, false, false},
     1},
    {"a last line cut short names nothing", {{Piece::hold, 0}, {Piece::holdCutShort, 1}}, {true, false, false}, 1},
    {"another creation time is another process", {{Piece::holdOfAnotherTime, 0}}, {false, false, false}, 0},
    {"a line without a creation time is never resumed", {{Piece::holdWithoutTime, 0}}, {false, false, false}, 0},
    {"lines past the table are resumed as they come",
     {{Piece::hold, 0}, {Piece::hold, 1}, {Piece::release, 1}, {Piece::hold, 2}},
     {true, true, true},
     3,
     1},
    {"a process suspended twice runs", {{Piece::hold, 0}}, {true, false, false}, 1, FailureRelease::kTableLines, 2},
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
    EXPECT_EQ(release.run(kBudgetMs), row.resumed);
    for (std::size_t i = 0; i < kPrograms; ++i) {
      SCOPED_TRACE("program " + std::to_string(i));
      if (row.runsAfter[i]) {
        EXPECT_TRUE(test::resumedWithin(programs[i].pid()));
        EXPECT_TRUE(programs[i].advancesWithin(5000));
      } else {
        EXPECT_TRUE(test::isSuspended(programs[i].pid()));
      }
    }
  }
}

TEST(FailureReleaseTest, NoResumeBeginsPastItsBudget) {
  test::TempFolder folder(L"cvfr");
  CountingChild program;
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(suspendProcess(program.pid(), program.createTime()));
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder.path()), journalHoldLine(program.pid(), program.createTime())));
  FailureRelease release(folder.path());
  EXPECT_EQ(release.run(0), 0u);
  EXPECT_TRUE(test::isSuspended(program.pid()));
  // The same release, given its time, resumes it: nothing was used up.
  EXPECT_EQ(release.run(kBudgetMs), 1u);
  EXPECT_TRUE(test::resumedWithin(program.pid()));
}

TEST(FailureReleaseTest, AMissingJournalResumesNothing) {
  test::TempFolder folder(L"cvfr");
  FailureRelease release(folder.path());
  EXPECT_EQ(release.run(kBudgetMs), 0u);
}

}  // namespace
}  // namespace corvantis
