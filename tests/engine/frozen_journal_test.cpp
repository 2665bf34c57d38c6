// frozen.journal: its lines, its reader, its atomic rewrite, and the releases that resume what it
// lists, on real suspended child processes, also after the program that wrote it was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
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
  EXPECT_EQ(journalIntentLine(1234, 5678), "1234\t5678\tfreezing\r\n");
  EXPECT_EQ(freezeJournalPath(L"C:\\data"), L"C:\\data\\frozen.journal");
  EXPECT_EQ(freezeJournalPath(L"C:\\data\\"), L"C:\\data\\frozen.journal");

  EXPECT_EQ(renderFreezeJournal({}), "");
  // One line per suspension: a process held twice is listed twice.
  EXPECT_EQ(renderFreezeJournal({{300, 2}, {20, 9}, {300, 1}, {20, 9}}),
            "20\t9\r\n20\t9\r\n300\t1\r\n300\t2\r\n");

  // The suspensions under way follow every hold, as intents.
  EXPECT_EQ(renderFreezeJournal({{300, 1}, {20, 9}}, {{300, 1}, {7, 7}}),
            "20\t9\r\n300\t1\r\n7\t7\tfreezing\r\n300\t1\tfreezing\r\n");

  // A hold followed by its release lists nothing.
  EXPECT_TRUE(parseFreezeJournal(journalHoldLine(1234, 5678) + journalReleaseLine(1234, 5678)).empty());
}

// An intent counts for nothing: only the hold line that follows it says a suspension was made. One
// no hold line followed is unconfirmed, unless the file holds its process anyway.
TEST(FrozenJournalFormatTest, IntentsCountForNothingUntilTheirHoldLine) {
  struct Case {
    std::string text;
    std::vector<JournalEntry> held;
    std::vector<ProbedEntry> unconfirmed;
  } cases[] = {
      {"9\t1\tfreezing\r\n", {}, {{9, 1}}},
      // What the intent read of a thread comes with it; the last intent's is the one that counts.
      {"9\t1\tfreezing\t77\t0\r\n", {}, {{{9, 1}, {77, 0}}}},
      {"9\t1\tfreezing\t77\t0\r\n9\t1\tfreezing\t78\t1\r\n", {}, {{{9, 1}, {78, 1}}}},
      {"9\t1\tfreezing\t77\t1\r\n9\t1\r\n", {{9, 1}}, {}},
      {"9\t1\tfreezing\t77\r\n", {}, {}},
      {"9\t1\tfreezing\t0\t1\r\n", {}, {}},
      {"9\t1\tfreezing\t77\t1\t2\r\n", {}, {}},
      {"9\t1\tfreezing\t77\t4294967296\r\n", {}, {}},
      {"9\t1\tfreezing\r\n9\t1\r\n", {{9, 1}}, {}},
      {"9\t1\tfreezing\r\n9\t1\r\n9\t1\treleased\r\n", {}, {}},
      {"9\t1\tfreezing\r\n9\t1\tfreezing\r\n9\t1\r\n", {{9, 1}}, {}},  // held: resumed for its hold
      {"9\t1\tfreezing\r\n8\t2\tfreezing\r\n8\t2\r\n", {{8, 2}}, {{9, 1}}},
      {"9\t1\tfreezing\r\n9\t1\tfreezing\r\n", {}, {{9, 1}}},
      {"9\t1\treleased\r\n9\t1\tfreezing\r\n", {}, {{9, 1}}},  // a release takes back no intent
      {"9\t1\tfreezing", {}, {}},                                  // cut short: nothing
      {"9\t1\tfreezingx\r\n", {}, {}},
      {"9\t1\tfreezing released\r\n", {}, {}},
      {"9\t1\tfreezing \t\r\n", {}, {{9, 1}}},
  };
  for (const Case& c : cases) {
    const JournalListing listing = parseJournalListing(c.text);
    EXPECT_EQ(listing.held, c.held) << c.text;
    EXPECT_EQ(listing.unconfirmed, c.unconfirmed) << c.text;
    EXPECT_EQ(parseFreezeJournal(c.text), c.held) << c.text;
  }
}

// A releasing line says a resume of the last hold of its process is about to be made, with what it
// read of a thread; the release line that follows takes the hold back and ends it. Only a hold
// listed has one under way.
TEST(FrozenJournalFormatTest, ReleasingLinesSpeakOfTheLastHoldUntilItsReleaseLine) {
  struct Case {
    std::string text;
    std::vector<JournalEntry> held;
    std::vector<ProbedEntry> releasing;
  } cases[] = {
      {"9\t1\r\n9\t1\treleasing\t77\t2\r\n", {{9, 1}}, {{{9, 1}, {77, 2}}}},
      {"9\t1\r\n9\t1\treleasing\t77\t2\r\n9\t1\treleased\r\n", {}, {}},
      {"9\t1\r\n9\t1\r\n9\t1\treleasing\t77\t2\r\n9\t1\treleased\r\n", {{9, 1}}, {}},
      // One per resume announced: whether each was made is told from the thread.
      {"9\t1\r\n9\t1\treleasing\t77\t2\r\n9\t1\treleasing\t77\t1\r\n", {{9, 1}}, {{{9, 1}, {77, 2}}, {{9, 1}, {77, 1}}}},
      {"9\t1\r\n8\t2\r\n8\t2\treleasing\t5\t1\r\n", {{9, 1}, {8, 2}}, {{{8, 2}, {5, 1}}}},
      {"9\t1\treleasing\t77\t2\r\n", {}, {}},  // nothing held
      {"9\t1\r\n9\t1\treleasing\r\n", {{9, 1}}, {}},
      {"9\t1\r\n9\t1\treleasing\t77\t2\t3\r\n", {{9, 1}}, {}},
      {"9\t1\r\n9\t1\treleasing\t77\t2", {{9, 1}}, {}},  // cut short
      {"9\t1\r\n9\t1\treleased\t77\t2\r\n", {{9, 1}}, {}},
  };
  for (const Case& c : cases) {
    const JournalListing listing = parseJournalListing(c.text);
    EXPECT_EQ(listing.held, c.held) << c.text;
    EXPECT_EQ(listing.releasing, c.releasing) << c.text;
  }
  EXPECT_EQ(journalReleasingLine(9, 1, {77, 2}), "9\t1\treleasing\t77\t2\r\n");
  EXPECT_EQ(journalReleasingLine(9, 1, {}), "");
  EXPECT_EQ(journalIntentLine(9, 1, {77, 0}), "9\t1\tfreezing\t77\t0\r\n");
  EXPECT_EQ(renderFreezeJournal({{9, 1}}, {{{8, 2}, {5, 0}}}, {{{9, 1}, {77, 2}}}),
            "9\t1\r\n8\t2\tfreezing\t5\t0\r\n9\t1\treleasing\t77\t2\r\n");
}

// What the file cannot say is told from the processes: of the releases under way of a process, as
// many were made as its thread counts less than they read; an intent's suspension when its thread
// counts more, or as much once nobody can resume it by the handle to its first thread that a
// parent that created it suspended holds (here the test is that parent).
TEST(JournalReleaseTest, WhatTheFileCannotSayIsToldFromTheThreads) {
  struct Case {
    const char* name;
    int lines;          // releasing lines (each of a hold listed), or 0 for an intent
    int suspendBefore;  // suspensions the process counts when the lines read its thread
    int change;         // then made (+1 a suspension, -1 and -2 resumes) or not (0)
    int heldAfter;      // the holds left listed
    bool momentary = false;  // the change was another program's, taken back while the count is told
    // Of a process created suspended: its parent then resumed it and closed its thread's handle.
    bool parentLetGo = false;
  } cases[] = {
      {"a resume made", 1, 1, -1, 0},
      {"a resume not made", 1, 1, 0, 1},
      {"a resume made of a process another also suspended", 1, 2, -1, 0},
      {"a resume not made of a process another also suspended", 1, 2, 0, 1},
      {"two resumes announced, both made", 2, 3, -2, 0},
      {"two resumes announced, one made", 2, 3, -1, 1},
      {"two resumes announced, none made", 2, 3, 0, 2},
      {"a suspension made", 0, 0, +1, 1},
      {"a suspension not made", 0, 0, 0, 0},
      {"a suspension made of a process created suspended", 0, 1, +1, 1},
      {"a suspension not made of a process created suspended", 0, 1, 0, 0},
      {"a suspension not made, another program's of a moment", 0, 0, +1, 0, true},
      {"a suspension not made of a process created suspended, another program's of a moment", 0, 1, +1, 0, true},
      {"a suspension made of a process created suspended, its parent's resume come since", 0, 1, +1, 1, false, true},
  };
  for (const Case& c : cases) {
    CountingChild child;
    ASSERT_TRUE(child.start()) << c.name;
    const JournalEntry entry{child.pid(), child.createTime()};
    for (int i = 0; i < c.suspendBefore; ++i) ASSERT_TRUE(suspendProcess(entry.pid, entry.createTime)) << c.name;
    const Handle process = openProcessChecked(entry.pid, PROCESS_QUERY_INFORMATION, entry.createTime);
    // A parent that created it suspended holds its first thread's handle until it resumed it.
    Handle parentsHandle;
    const bool createdSuspended = c.lines == 0 && c.suspendBefore > 0;
    const ThreadProbe probe = probeFirstThread(process.get(), createdSuspended ? &parentsHandle : nullptr);
    ASSERT_TRUE(probe.known()) << c.name;
    EXPECT_EQ(probe.count, static_cast<std::uint32_t>(c.suspendBefore)) << c.name;
    for (int i = 0; i < c.change; ++i) ASSERT_TRUE(suspendProcess(entry.pid, entry.createTime)) << c.name;
    for (int i = 0; i < -c.change; ++i) ASSERT_TRUE(resumeProcess(entry.pid, entry.createTime)) << c.name;
    if (c.parentLetGo) {
      ASSERT_NE(ResumeThread(parentsHandle.get()), static_cast<DWORD>(-1)) << c.name;
      parentsHandle.reset();
    }
    JournalListing listing;
    if (c.lines > 0) {
      listing.held.assign(static_cast<std::size_t>(c.lines), entry);
      listing.releasing.assign(static_cast<std::size_t>(c.lines), ProbedEntry{entry, probe});
    } else {
      listing.unconfirmed = {{entry, probe}};
    }
    std::thread other;
    if (c.momentary) {
      other = std::thread([entry] {
        Sleep(300);
        resumeProcess(entry.pid, entry.createTime);
      });
    }
    tellFromProcesses(listing);
    if (other.joinable()) other.join();
    EXPECT_EQ(listing.held, std::vector<JournalEntry>(static_cast<std::size_t>(c.heldAfter), entry)) << c.name;
    EXPECT_TRUE(listing.releasing.empty()) << c.name;
    EXPECT_EQ(listing.unconfirmed.size(), c.lines == 0 && c.heldAfter == 0 ? 1u : 0u) << c.name;
    while (lowestThreadSuspendCount(entry.pid) > 0) ASSERT_TRUE(resumeProcess(entry.pid, entry.createTime));
  }

  // A release under way of a process that ended was made as far as anyone can tell: nothing is
  // left to resume; an intent of one says nothing.
  JournalListing ended;
  ended.held = {{4242, 1}};
  ended.releasing = {{{4242, 1}, {77, 1}}};
  ended.unconfirmed = {{{4243, 1}, {78, 0}}};
  tellFromProcesses(ended);
  EXPECT_TRUE(ended.held.empty());
  EXPECT_EQ(ended.unconfirmed.size(), 1u);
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
      // Only whole lines count: what follows the last line feed was cut short.
      {"1234\t5678", {}},
      {"1234\t5678\r", {}},
      {"9\t1\r\n8\t2", {{9, 1}}},
      {"9\t1\r\n9\t1\treleased", {{9, 1}}},
      {"9\t1\r\n8\t2\ttorn\r\n", {{9, 1}}},  // a cut line that a later append closed
      {std::string("9\t1\r\n8\t2\0\0\r\n", 12), {{9, 1}}},  // a line the disk never got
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
      // Each hold line is one suspension; a release takes one back.
      {"9\t1\r\n8\t2\r\n9\t1\r\n", {{9, 1}, {8, 2}, {9, 1}}},
      {"9\t1\r\n9\t1\r\n9\t1\treleased\r\n", {{9, 1}}},
      {"9\t1\treleased\r\n9\t1\r\n", {{9, 1}}},  // a release before its hold takes nothing back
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

  // The whole file is read, a piece at a time: a line past the first MiB counts, one that two
  // pieces share as well, and a release there takes back its hold at the file's start.
  std::string big = "55\t1\r\n" + std::string(1048576 - 15, '#') + "\n";
  big += "66\t1\r\n";
  big += "77\t123456\r\n";  // the first MiB ends inside it
  big += std::string(70000, '#') + "\n";
  big += "55\t1\treleased\r\n88\t1\r\n";
  ASSERT_TRUE(test::writeFileBytes(path, big));
  const std::size_t cutLines = logLinesContaining(L"cut short");
  auto entries = readFreezeJournal(path, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(entries, (std::vector<JournalEntry>{{66, 1}, {77, 123456}, {88, 1}}));
  EXPECT_EQ(logLinesContaining(L"cut short"), cutLines);
  // Only the file's own last line is cut short.
  ASSERT_TRUE(test::writeFileBytes(path, big + "99\t1"));
  EXPECT_EQ(readFreezeJournal(path, &error), (std::vector<JournalEntry>{{66, 1}, {77, 123456}, {88, 1}}));
  EXPECT_EQ(logLinesContaining(L"cut short"), cutLines + 1);

  // A journal that exists but cannot be read says so.
  ASSERT_TRUE(test::writeFileBytes(path, "77\t1\r\n"));
  Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked);
  EXPECT_TRUE(readFreezeJournal(path, &error).empty());
  EXPECT_NE(error, 0u);
}

// The journal as a run appends it, cut at every byte: a crash or a power cut during an append
// leaves a prefix of it. Each load gives the entries of the whole lines before the cut, never one
// a cut line seems to name, and logs the cut line.
TEST(FrozenJournalFileTest, EveryCutGivesTheWholeLinesBeforeIt) {
  struct Step {
    JournalEntry entry;
    bool hold;
  };
  const std::vector<Step> steps = {
      {{1200, 133485408000000000ull}, true}, {{36, 5}, true},   {{1200, 133485408000000000ull}, false},
      {{4100, 133485408123456789ull}, true}, {{36, 5}, false},  {{1200, 133485408999999999ull}, true},
      {{9, 18446744073709551615ull}, true},
  };
  std::string text;
  std::vector<std::size_t> lineEnds;  // the size of the text once each step's line is in it
  for (const Step& step : steps) {
    text += step.hold ? journalHoldLine(step.entry.pid, step.entry.createTime)
                      : journalReleaseLine(step.entry.pid, step.entry.createTime);
    lineEnds.push_back(text.size());
  }

  TempFolder folder;
  const std::wstring path = freezeJournalPath(folder.path());
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<JournalEntry> expected;
    bool atLineEnd = cut == 0;
    for (std::size_t i = 0; i < steps.size() && lineEnds[i] <= cut; ++i) {
      atLineEnd = lineEnds[i] == cut;
      auto listed = std::find(expected.begin(), expected.end(), steps[i].entry);
      if (steps[i].hold && listed == expected.end()) expected.push_back(steps[i].entry);
      if (!steps[i].hold && listed != expected.end()) expected.erase(listed);
    }
    ASSERT_TRUE(test::writeFileBytes(path, text.substr(0, cut)));
    const std::size_t cutLines = logLinesContaining(L"cut short");
    DWORD error = 99;
    EXPECT_EQ(readFreezeJournal(path, &error), expected);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(logLinesContaining(L"cut short"), cutLines + (atLineEnd ? 0 : 1));
  }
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
  EXPECT_TRUE(journal.readForRestore().held.empty());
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

// An append to a journal whose last line was cut short (the run before ended while it wrote it)
// ends that line first: the new line neither joins it nor makes it whole.
TEST(FrozenJournalTest, AnAppendAfterACutLineEndsItFirst) {
  struct Case {
    std::string before;
    std::vector<JournalEntry> entries;
  } cases[] = {
      {"10\t1\r\n20\t2", {{10, 1}, {30, 3}}},             // a hold cut in its creation time
      {"10\t1\r\n10\t1\treleas", {{10, 1}, {30, 3}}},    // a release cut: its hold stays
      {"10\t1\r\n20\t", {{10, 1}, {30, 3}}},              // cut after the pid
      {"10\t1\r\n2", {{10, 1}, {30, 3}}},
      {"10\t1\r\n20\t2\r", {{10, 1}, {30, 3}}},           // only the line feed missing
      {"10\t1\r\n", {{10, 1}, {30, 3}}},                   // nothing cut: nothing to end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempFolder folder;
    FrozenJournal journal(folder.path());
    ASSERT_TRUE(test::writeFileBytes(journal.path(), c.before));
    journal.appendHold(30, 3);
    const std::string after = test::readFileBytes(journal.path());
    EXPECT_EQ(parseFreezeJournal(after), c.entries);
    EXPECT_EQ(after.substr(after.size() - journalHoldLine(30, 3).size()), journalHoldLine(30, 3));
    // Later appends go on as usual.
    journal.appendHold(40, 4);
    EXPECT_EQ(test::readFileBytes(journal.path()), after + journalHoldLine(40, 4));
  }
}

// A freeze appends its hold line while a rewrite is under way (the rewrite collects the held set
// under the rows lock, then writes and flushes its file): the append does not wait for it, and the
// rewritten file lists the line once, whether the rewrite's snapshot already had it or not.
TEST(FrozenJournalTest, AnAppendDoesNotWaitForARewriteUnderWay) {
  struct Case {
    const char* name;
    JournalSnapshot snapshot;  // what the rewrite lists, and the queued lines it covers
  } cases[] = {
      {"the snapshot came before the claim", JournalSnapshot({{10, 1}}, 0)},
      {"the snapshot lists the claim", JournalSnapshot({{10, 1}, {20, 2}}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    FrozenJournal journal(folder.path());
    Handle collecting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle goOn(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread rewriter([&] {
      journal.rewrite([&] {
        SetEvent(collecting.get());
        WaitForSingleObject(goOn.get(), 10000);
        return c.snapshot;
      });
    });
    ASSERT_EQ(WaitForSingleObject(collecting.get(), 10000), WAIT_OBJECT_0);
    const ULONGLONG begin = GetTickCount64();
    const bool appended = journal.appendTaken([] { return QueuedLines{{1, journalHoldLine(20, 2), {20, 2}}}; });
    const ULONGLONG took = GetTickCount64() - begin;
    SetEvent(goOn.get());
    rewriter.join();
    EXPECT_TRUE(appended);
    EXPECT_LT(took, 2000u) << "the append waited for the rewrite";
    EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n20\t2\r\n");
    EXPECT_FALSE(journal.rewriteDue());
  }
}

// A queued line that a rewrite's snapshot covered, taken only after the rewrite, is in the file
// already: it is not appended again, and its claim counts as listed.
TEST(FrozenJournalTest, ALineTheLastRewriteCoveredIsNotWrittenAgain) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  journal.rewrite([] { return JournalSnapshot({{20, 2}}, 1); });
  int listed = 0;
  EXPECT_TRUE(journal.appendTaken(
      [] {
        return QueuedLines{{1, journalHoldLine(20, 2), {20, 2}}, {2, journalHoldLine(30, 3), {30, 3}}};
      },
      [&](const QueuedLines& lines) { listed += static_cast<int>(lines.size()); }));
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(test::readFileBytes(journal.path()), "20\t2\r\n30\t3\r\n");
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
  EXPECT_TRUE(journal.rewriteDue()) << "the next tick must try again";
  journal.rewrite(collect);
  EXPECT_TRUE(journal.rewriteDue());
  EXPECT_EQ(logLinesContaining(message), before + 1);

  ASSERT_TRUE(RemoveDirectoryW(journal.path().c_str()));
  journal.rewrite(collect);
  EXPECT_FALSE(journal.rewriteDue());
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n");

  // A later failure is reported again.
  ASSERT_TRUE(DeleteFileW(journal.path().c_str()));
  ASSERT_TRUE(CreateDirectoryW(journal.path().c_str(), nullptr));
  held.push_back({20, 2});
  journal.rewrite(collect);
  EXPECT_EQ(logLinesContaining(message), before + 2);
  RemoveDirectoryW(journal.path().c_str());
}

// A reader that has the journal open without sharing its deletion (a backup, a virus scanner) for
// a moment delays the rewrite's replacement, which is tried again and then done.
TEST(FrozenJournalTest, AReplacementRefusedForAMomentIsTriedAgain) {
  TempFolder folder;
  FrozenJournal journal(folder.path());
  ASSERT_TRUE(test::writeFileBytes(journal.path(), "10\t1\r\n"));
  Handle reader(CreateFileW(journal.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  std::thread closer([&] {
    Sleep(120);
    reader.reset();
  });
  journal.rewrite([] { return JournalSnapshot({{10, 1}, {20, 2}}); });
  closer.join();
  EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n20\t2\r\n");
  EXPECT_FALSE(journal.rewriteDue());
}

// Another program keeps the journal open without sharing its deletion (but sharing its writes), so
// no rewrite can replace it while every start still appends its lines: the refused rewrite cuts
// the file in place to what it says. It stays small, and after each tick says what is held, also
// when the tick comes while a start is held.
TEST(FrozenJournalTest, AJournalWhoseReplacementStaysRefusedStaysSmall) {
  constexpr int kStarts = 20000;
  constexpr int kStartsPerTick = 1000;
  TempFolder folder;
  FrozenJournal journal(folder.path());
  journal.keepOpen(true);  // as the engine's journal writer appends
  const JournalEntry heldAllAlong{10, 1};
  journal.appendHold(heldAllAlong.pid, heldAllAlong.createTime);
  Handle reader(CreateFileW(journal.path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  std::vector<JournalEntry> held{heldAllAlong};
  std::vector<ProbedEntry> underWay;  // intents whose hold line is still to come
  const auto tick = [&] {
    JournalSnapshot snapshot(held);
    snapshot.intents = underWay;
    journal.rewrite([&] { return snapshot; });
    EXPECT_TRUE(journal.rewriteDue()) << "replaced although the file was held open";
    const JournalListing listing = readJournalListing(journal.path());
    EXPECT_TRUE(std::is_permutation(listing.held.begin(), listing.held.end(), held.begin(), held.end()))
        << listing.held.size() << " listed, " << held.size() << " held";
    EXPECT_EQ(listing.unconfirmed, underWay);
  };
  const auto appendLine = [&](const std::string& line) {
    journal.appendTaken([&] { return QueuedLines{{~0ull, line, {}}}; });
  };
  // As the engine writes them: what the freeze and the release read of the first thread.
  const ThreadProbe running{7, 0};
  const ThreadProbe frozen{7, 1};
  const auto appendIntent = [&](const JournalEntry& entry) {
    appendLine(journalIntentLine(entry.pid, entry.createTime, running));
  };
  const auto appendRelease = [&](const JournalEntry& entry) {
    appendLine(journalReleasingLine(entry.pid, entry.createTime, frozen));
    journal.appendRelease(entry.pid, entry.createTime);
  };
  const auto fileSize = [&] {
    LARGE_INTEGER size{};
    return GetFileSizeEx(reader.get(), &size) ? static_cast<std::size_t>(size.QuadPart) : 0;
  };
  std::size_t largest = 0;
  std::size_t largestAfterAQuietTick = 0;
  for (int start = 0; start < kStarts; ++start) {
    const JournalEntry entry{1000u + static_cast<std::uint32_t>(start), 133485408000000000ull + start};
    appendIntent(entry);
    journal.appendHold(entry.pid, entry.createTime);
    held.push_back(entry);
    if (start % kStartsPerTick == kStartsPerTick / 2) {
      // Another start is being frozen at the tick as well.
      const JournalEntry next{entry.pid + 500000, entry.createTime};
      appendIntent(next);
      underWay.push_back({next, running});
      tick();
      journal.appendHold(next.pid, next.createTime);
      appendRelease(next);
      underWay.clear();
    }
    appendRelease(entry);
    held.pop_back();
    largest = std::max(largest, fileSize());
    if (start % kStartsPerTick == kStartsPerTick - 1) {
      tick();
      largestAfterAQuietTick = std::max(largestAfterAQuietTick, fileSize());
    }
  }
  std::printf("[ figures  ] %d starts with the replacement refused: largest %zu bytes, %zu after a quiet tick, "
              "%zu at the end\n", kStarts, largest, largestAfterAQuietTick, fileSize());
  // At most the lines of the starts since the last tick that cut it, not those of the whole run.
  const JournalEntry sample{1000u + kStarts, 133485408000000000ull + kStarts};
  const std::size_t perStart = journalIntentLine(sample.pid, sample.createTime, running).size() +
                               journalHoldLine(sample.pid, sample.createTime).size() +
                               journalReleasingLine(sample.pid, sample.createTime, frozen).size() +
                               journalReleaseLine(sample.pid, sample.createTime).size();
  EXPECT_LT(largest, 2 * kStartsPerTick * perStart) << "the file grew with every start";
  EXPECT_LE(largestAfterAQuietTick, journalHoldLine(heldAllAlong.pid, heldAllAlong.createTime).size());
  reader.reset();
  journal.rewrite([&] { return JournalSnapshot(held); });
  EXPECT_FALSE(journal.rewriteDue());
  EXPECT_EQ(test::readFileBytes(journal.path()), journalHoldLine(heldAllAlong.pid, heldAllAlong.createTime));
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

// A journal whose last line was cut short: every whole entry is resumed, the cut one (which could
// name an unrelated process) is not, and the log says so.
TEST(JournalReleaseTest, ACutLastLineReleasesTheWholeEntriesAndIsLogged) {
  ScopedDataDir data;
  CountingChild whole, cut;
  ASSERT_TRUE(whole.start());
  ASSERT_TRUE(cut.start());
  ASSERT_TRUE(suspendProcess(whole.pid(), whole.createTime()));
  ASSERT_TRUE(suspendProcess(cut.pid(), cut.createTime()));
  const std::string cutLine = std::to_string(cut.pid()) + "\t" + std::to_string(cut.createTime()).substr(0, 1);
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(data.path()),
                                   journalHoldLine(whole.pid(), whole.createTime()) + cutLine));
  const std::wstring shown =
      L"\"" + std::to_wstring(cut.pid()) + L" " + std::to_wstring(cut.createTime()).substr(0, 1) + L"\"";
  const std::size_t before = logLinesContaining(L"cut short");
  const std::size_t showing = logLinesContaining(shown);

  EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  EXPECT_TRUE(whole.advancesWithin(2000));
  EXPECT_TRUE(cut.standsStillFor(200));
  EXPECT_EQ(logLinesContaining(L"cut short"), before + 1);
  EXPECT_EQ(logLinesContaining(shown), showing + 1);
  EXPECT_FALSE(fileExists(freezeJournalPath(data.path())));
  ASSERT_TRUE(resumeProcess(cut.pid(), cut.createTime()));
}

// Many listed processes are resumed at once, not one after the other: each resume waits on the
// system, so a release of many takes about as long as a few.
TEST(JournalReleaseTest, ManyEntriesAreResumedAtOnce) {
  ScopedDataDir data;
  std::vector<std::unique_ptr<CountingChild>> children;
  FrozenJournal journal(data.path());
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<CountingChild>());
    ASSERT_TRUE(children.back()->start());
    // Half of them suspended by another as well, as a parent that created them suspended: that
    // suspension is not listed, and stays.
    for (int times = 0; times < 1 + i % 2; ++times)
      ASSERT_TRUE(suspendProcess(children.back()->pid(), children.back()->createTime()));
    journal.appendHold(children.back()->pid(), children.back()->createTime());
  }
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  test_seams::replaceJournalResume([&](std::uint32_t pid, std::uint64_t createTime) {
    const int now = running.fetch_add(1) + 1;
    for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
    }
    Sleep(100);  // a resume that waits on a busy system
    const bool resumed = resumeProcess(pid, createTime);
    running.fetch_sub(1);
    return resumed;
  });
  const std::uint32_t resumed = releaseFromJournal(data.path());
  test_seams::replaceJournalResume(nullptr);

  EXPECT_EQ(resumed, 8u);
  EXPECT_GE(mostAtOnce.load(), 2);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lowestThreadSuspendCount(children[i]->pid()), i % 2);
    if (i % 2 == 0) EXPECT_TRUE(children[i]->advancesWithin(2000));
  }
  EXPECT_FALSE(fileExists(journal.path()));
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

// An intent that no hold line followed: the program ended between the two, and whether it
// suspended the process cannot be told. It is not resumed (a resume of a suspension it never made
// would take back its parent's); one that is found suspended is named in the log, one that runs is
// not, and the journal lists neither afterwards.
TEST(JournalReleaseTest, AnIntentWithoutItsHoldLineIsNotResumedAndASuspendedOneIsNamed) {
  ScopedDataDir data;
  CountingChild suspended, running, held;
  ASSERT_TRUE(suspended.start());
  ASSERT_TRUE(running.start());
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(suspendProcess(suspended.pid(), suspended.createTime()));  // another program's suspension
  ASSERT_TRUE(suspendProcess(held.pid(), held.createTime()));
  const std::string text = journalIntentLine(suspended.pid(), suspended.createTime()) +
                           journalIntentLine(running.pid(), running.createTime()) +
                           journalIntentLine(held.pid(), held.createTime()) +
                           journalHoldLine(held.pid(), held.createTime());
  const std::wstring path = freezeJournalPath(data.path());
  ASSERT_TRUE(test::writeFileBytes(path, text));
  const std::size_t named = logLinesContaining(L"whether by Corvantis cannot be told");

  EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_EQ(lowestThreadSuspendCount(suspended.pid()), 1) << "the suspension it never made was taken back";
  EXPECT_TRUE(running.advancesWithin(2000));
  ASSERT_EQ(logLinesContaining(L"whether by Corvantis cannot be told"), named + 1);
  std::wstring line;
  for (const LogLine& logged : Log::instance().snapshot())
    if (logged.text.find(L"whether by Corvantis cannot be told") != std::wstring::npos) line = logged.text;
  EXPECT_NE(line.find(std::to_wstring(suspended.pid())), std::wstring::npos) << toUtf8(line);
  EXPECT_EQ(line.find(std::to_wstring(running.pid())), std::wstring::npos) << toUtf8(line);
  EXPECT_FALSE(fileExists(path));
  ASSERT_TRUE(resumeProcess(suspended.pid(), suspended.createTime()));
}

// The writer of the kill test below, a helper run of this test program (test::HelperRun). It
// suspends the named process the given number of times and lists each suspension, as the engine
// does.
constexpr const wchar_t* kWriterVariable = L"CORVANTIS_TEST_JOURNAL_WRITER";

void runJournalWriter(const std::wstring& job) {
  // "<pid> <creation time> <suspensions> <folder>"
  wchar_t* next = nullptr;
  std::uint32_t pid = static_cast<std::uint32_t>(std::wcstoul(job.c_str(), &next, 10));
  std::uint64_t createTime = std::wcstoull(next, &next, 10);
  const unsigned long suspensions = std::wcstoul(next, &next, 10);
  if (*next != L' ') ExitProcess(2);
  const std::wstring folder = next + 1;

  FrozenJournal journal(folder);
  for (unsigned long i = 0; i < suspensions; ++i) {
    journal.appendHold(pid, createTime);
    if (!suspendProcess(pid, createTime)) ExitProcess(3);
  }
}

[[maybe_unused]] const bool journalWriterMode = test::HelperRun::serveIfAsked(kWriterVariable, runJournalWriter);

// The holder is killed hard; every way of releasing what it left takes back exactly its
// suspensions: the process runs when they were all there was, and keeps a suspension another made
// (its parent's, when it was created suspended), and the journal goes once nothing it lists is left.
TEST(JournalReleaseTest, SurvivesTheKillOfItsWriter) {
  struct Case {
    unsigned ours;    // suspensions the killed writer made and listed
    unsigned theirs;  // suspensions another made before
  };
  const Case cases[] = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ours) + " of ours, " + std::to_string(c.theirs) + " of another's");
    ScopedDataDir data;
    CountingChild child;
    ASSERT_TRUE(child.start());
    for (unsigned i = 0; i < c.theirs; ++i) ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));

    test::HelperRun writer;
    ASSERT_TRUE(writer.start(kWriterVariable, std::to_wstring(child.pid()) + L" " +
                                                  std::to_wstring(child.createTime()) + L" " +
                                                  std::to_wstring(c.ours) + L" " + data.path()));
    ASSERT_TRUE(writer.kill());

    // The killed writer's journal names each of its suspensions; the child stays suspended without it.
    const std::wstring path = freezeJournalPath(data.path());
    EXPECT_EQ(readFreezeJournal(path),
              std::vector<JournalEntry>(c.ours, JournalEntry{child.pid(), child.createTime()}));
    EXPECT_TRUE(child.standsStillFor(300));

    EXPECT_EQ(releaseFromJournal(data.path()), c.ours);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), static_cast<int>(c.theirs));
    // What was taken back is no longer listed: a second run takes nothing.
    EXPECT_EQ(releaseFromJournal(data.path()), 0u);
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), static_cast<int>(c.theirs));
    if (c.theirs == 0) EXPECT_TRUE(child.advancesWithin(2000));
  }
}

}  // namespace
}  // namespace corvantis
