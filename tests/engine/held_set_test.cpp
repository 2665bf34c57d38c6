// The held set's journal lines around a suspension: the hold line comes with the claim, so it can
// be written before the suspension, and a claim that is given up takes it back.
#include "engine/held_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis {
namespace {

constexpr JournalEntry kProcess{4321, 133500000000000000ull};

std::string textOf(const QueuedLines& lines) {
  std::string text;
  for (const QueuedLine& line : lines) text += line.text;
  return text;
}

// One call on the set, in the order a freeze (or a test of it) makes them.
enum class Call {
  reserve,  // the claim of a suspension
  confirm,  // the suspension worked
  cancel,   // the suspension failed or was given up
  add,      // a suspension the caller made itself
  write,    // the journal writer takes the queued lines
};

struct LinesCase {
  const char* name;
  std::vector<Call> calls;
  std::string written;                 // every line the writes took, and the lines left queued
  std::vector<JournalEntry> rewritten;  // what a rewrite of the journal lists afterwards
  std::vector<JournalEntry> held;       // what the set holds afterwards
};

const std::string kHold = journalHoldLine(kProcess.pid, kProcess.createTime);
const std::string kRelease = journalReleaseLine(kProcess.pid, kProcess.createTime);

const LinesCase kLinesCases[] = {
    {"ClaimIsListedBeforeTheSuspension", {Call::reserve}, kHold, {kProcess}, {}},
    {"ClaimListedAndWrittenBeforeTheSuspension", {Call::reserve, Call::write}, kHold, {kProcess}, {}},
    {"SuspensionThatWorkedAddsNoSecondLine", {Call::reserve, Call::write, Call::confirm}, kHold, {kProcess},
     {kProcess}},
    {"ClaimGivenUpBeforeItsLineWasWrittenLeavesNoLine", {Call::reserve, Call::cancel}, "", {}, {}},
    {"ClaimGivenUpAfterItsLineWasWrittenIsTakenBack", {Call::reserve, Call::write, Call::cancel}, kHold + kRelease, {},
     {}},
    {"SuspensionOfTheCallersOwnIsListedOnce", {Call::add, Call::write}, kHold, {kProcess}, {kProcess}},
    {"ClaimAfterATakenBackOneIsListedAgain",
     {Call::reserve, Call::write, Call::cancel, Call::reserve, Call::write, Call::confirm}, kHold + kRelease + kHold,
     {kProcess}, {kProcess}},
};

class HeldSetLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(HeldSetLinesTest, QueuesTheLinesTheJournalMustHave) {
  const LinesCase& c = GetParam();
  HeldSet set;
  std::string written;
  for (Call call : c.calls) {
    switch (call) {
      case Call::reserve:
        ASSERT_TRUE(set.reserve(kProcess));
        break;
      case Call::confirm:
        set.confirm(kProcess);
        break;
      case Call::cancel:
        set.cancel(kProcess);
        break;
      case Call::add:
        ASSERT_TRUE(set.add(kProcess));
        break;
      case Call::write:
        written += textOf(set.takeLines());
        break;
    }
  }
  written += textOf(set.takeLines());
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(set.entries(), c.held);
  EXPECT_EQ(set.takeForRewrite().entries, c.rewritten);
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldSetLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

// A rewrite's snapshot lists a claim whose line is still queued and covers that line: the journal
// leaves it out of the file it wrote, so a claim given up afterwards needs its release line.
TEST(HeldSetTest, ARewriteCoversTheQueuedLinesOfAClaim) {
  HeldSet set;
  ASSERT_TRUE(set.reserve(kProcess));
  const JournalSnapshot snapshot = set.takeForRewrite();
  EXPECT_EQ(snapshot.entries, std::vector<JournalEntry>{kProcess});
  set.cancel(kProcess);
  const QueuedLines lines = set.takeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, kHold);
  EXPECT_LE(lines[0].number, snapshot.coveredLines);  // in the rewritten file already
  EXPECT_EQ(lines[1].text, kRelease);
  EXPECT_GT(lines[1].number, snapshot.coveredLines);  // the rewritten file needs it
}

// Only a claim whose own hold line the journal took may be suspended: a line taken but not
// written, or the line of an earlier claim of the same process, lists nothing.
TEST(HeldSetTest, AClaimIsListedOnceTheJournalTookItsOwnLine) {
  HeldSet set;
  ASSERT_TRUE(set.reserve(kProcess));
  EXPECT_FALSE(set.listed(kProcess));
  const QueuedLines first = set.takeLines();  // a write that then failed
  EXPECT_FALSE(set.listed(kProcess));
  set.cancel(kProcess);

  ASSERT_TRUE(set.reserve(kProcess));
  set.markListed(first);
  EXPECT_FALSE(set.listed(kProcess)) << "the earlier claim's line listed the new one";
  set.markListed(set.takeLines());
  EXPECT_TRUE(set.listed(kProcess));
  set.confirm(kProcess);
  EXPECT_TRUE(set.listed(kProcess));
}

}  // namespace
}  // namespace corvantis
