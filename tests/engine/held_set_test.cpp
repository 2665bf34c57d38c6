// The held set's journal lines around a suspension: the intent line comes with the claim, so it can
// be written before the suspension, and the hold line with the suspension that worked; a release
// takes the hold back.
#include "engine/held_set.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

std::vector<JournalEntry> identitiesOf(const std::vector<ProbedEntry>& probed) {
  std::vector<JournalEntry> entries;
  for (const ProbedEntry& one : probed) entries.push_back(one.entry);
  return entries;
}

constexpr JournalEntry kProcess{4321, 133500000000000000ull};

std::string textOf(const QueuedLines& lines) {
  std::string text;
  for (const QueuedLine& line : lines) text += line.text;
  return text;
}

// One call on the set, in the order a freeze or a release (or a test of them) makes them.
enum class Call {
  reserve,   // the claim of a suspension
  confirm,   // the suspension worked
  cancel,    // the suspension failed or was given up
  add,       // a suspension the caller made itself
  release,   // a release claims it and resumes it
  stuck,     // a release claims it, and the resume fails while it runs
  write,     // the journal writer takes the queued lines
};

struct LinesCase {
  const char* name;
  std::vector<Call> calls;
  std::string written;                 // every line the writes took, and the lines left queued
  std::vector<JournalEntry> rewritten;  // what a rewrite of the journal lists afterwards as held
  std::vector<JournalEntry> intents;    // and as being suspended
  std::vector<JournalEntry> held;       // what the set holds afterwards
};

const std::string kIntent = journalIntentLine(kProcess.pid, kProcess.createTime);
const std::string kHold = journalHoldLine(kProcess.pid, kProcess.createTime);
const std::string kRelease = journalReleaseLine(kProcess.pid, kProcess.createTime);

const LinesCase kLinesCases[] = {
    {"ClaimIsListedBeforeTheSuspension", {Call::reserve}, kIntent, {}, {kProcess}, {}},
    {"ClaimListedAndWrittenBeforeTheSuspension", {Call::reserve, Call::write}, kIntent, {}, {kProcess}, {}},
    {"SuspensionThatWorkedWritesItsHoldLine", {Call::reserve, Call::write, Call::confirm}, kIntent + kHold,
     {kProcess}, {}, {kProcess}},
    {"ClaimGivenUpBeforeItsLineWasWrittenLeavesNoLine", {Call::reserve, Call::cancel}, "", {}, {}, {}},
    // An intent counts for nothing by itself: no line takes it back.
    {"ClaimGivenUpAfterItsLineWasWrittenLeavesTheIntentAlone", {Call::reserve, Call::write, Call::cancel}, kIntent,
     {}, {}, {}},
    {"SuspensionOfTheCallersOwnIsHeldOnce", {Call::add, Call::write}, kIntent + kHold, {kProcess}, {}, {kProcess}},
    {"ClaimAfterAGivenUpOneIsListedAgain",
     {Call::reserve, Call::write, Call::cancel, Call::reserve, Call::write, Call::confirm}, kIntent + kIntent + kHold,
     {kProcess}, {}, {kProcess}},
    {"ReleaseBeforeTheHoldLineWasWrittenNeedsNeitherLine",
     {Call::reserve, Call::write, Call::confirm, Call::release}, kIntent, {}, {}, {}},
    {"ReleaseAfterTheHoldLineWasWrittenTakesItBack",
     {Call::reserve, Call::write, Call::confirm, Call::write, Call::release}, kIntent + kHold + kRelease, {}, {}, {}},
    {"ResumeThatFailedKeepsItHeld", {Call::reserve, Call::write, Call::confirm, Call::write, Call::stuck},
     kIntent + kHold, {kProcess}, {}, {kProcess}},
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
      case Call::release:
      case Call::stuck:
        ASSERT_EQ(set.claim(kProcess), HeldSet::Claim::claimed);
        set.settle(kProcess, call == Call::release ? JournalResume::resumed : JournalResume::stillSuspended);
        break;
      case Call::write:
        written += textOf(set.takeLines());
        break;
    }
  }
  written += textOf(set.takeLines());
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(set.entries(), c.held);
  const JournalSnapshot snapshot = set.takeForRewrite();
  EXPECT_EQ(snapshot.entries, c.rewritten);
  EXPECT_EQ(identitiesOf(snapshot.intents), c.intents);
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldSetLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

// A rewrite's snapshot lists a claim as an intent and covers its queued line; the hold line that
// confirms it comes after the snapshot, so the rewritten file needs it. A hold the next snapshot
// listed needs its release line when it is released.
TEST(HeldSetTest, ARewriteCoversTheQueuedLinesBeforeItsSnapshot) {
  HeldSet set;
  ASSERT_TRUE(set.reserve(kProcess));
  const JournalSnapshot claimed = set.takeForRewrite();
  EXPECT_TRUE(claimed.entries.empty());
  EXPECT_EQ(identitiesOf(claimed.intents), std::vector<JournalEntry>{kProcess});
  set.confirm(kProcess);
  const JournalSnapshot held = set.takeForRewrite();
  EXPECT_EQ(held.entries, std::vector<JournalEntry>{kProcess});
  EXPECT_TRUE(held.intents.empty());
  ASSERT_EQ(set.claim(kProcess), HeldSet::Claim::claimed);
  set.settle(kProcess, JournalResume::resumed);

  const QueuedLines lines = set.takeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, kIntent);
  EXPECT_LE(lines[0].number, claimed.coveredLines);  // in the first rewritten file already
  EXPECT_EQ(lines[1].text, kHold);
  EXPECT_GT(lines[1].number, claimed.coveredLines);  // the first rewritten file needs it
  EXPECT_LE(lines[1].number, held.coveredLines);
  EXPECT_EQ(lines[2].text, kRelease);
  EXPECT_GT(lines[2].number, held.coveredLines);  // the second one lists the hold: it needs the release
}

// Only a claim whose own intent line the journal took may be suspended, and only a hold whose own
// hold line it took is confirmed: a line taken but not written, or the line of an earlier claim of
// the same process, lists nothing.
TEST(HeldSetTest, AClaimIsListedAndAHoldConfirmedOnceTheJournalTookTheirOwnLines) {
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
  EXPECT_FALSE(set.confirmed(kProcess));
  set.confirm(kProcess);
  EXPECT_FALSE(set.confirmed(kProcess)) << "confirmed before its hold line was written";
  const QueuedLines hold = set.takeLines();
  ASSERT_EQ(hold.size(), 1u);
  set.markListed(first);
  EXPECT_FALSE(set.confirmed(kProcess)) << "an intent's line confirmed the hold";
  set.markListed(hold);
  EXPECT_TRUE(set.confirmed(kProcess));
}

// A release owns the entry from its claim to its settle: it takes the suspension's record with it,
// gives back what is left when the resume failed, and nobody else forgets, holds or claims the
// entry meanwhile.
TEST(HeldSetTest, AReleaseOwnsItsEntryUntilItSettles) {
  HeldSet set;
  ASSERT_TRUE(set.add(kProcess));
  Suspension taken;
  ASSERT_EQ(set.claim(kProcess, &taken), HeldSet::Claim::claimed);
  EXPECT_FALSE(set.contains(kProcess)) << "an entry being released counted as held";
  EXPECT_EQ(set.claim(kProcess), HeldSet::Claim::busy);
  EXPECT_FALSE(set.forget(kProcess)) << "another thread's release was forgotten";
  EXPECT_FALSE(set.reserve(kProcess)) << "claimed for a suspension while being released";
  EXPECT_EQ(set.entries(), std::vector<JournalEntry>{kProcess});
  EXPECT_FALSE(set.waitWhileReleased(kProcess, 50));

  set.settle(kProcess, JournalResume::stillSuspended);
  EXPECT_TRUE(set.contains(kProcess));
  EXPECT_TRUE(set.waitWhileReleased(kProcess, 0));

  // Dropped on request: the caller keeps it on record itself.
  ASSERT_EQ(set.claim(kProcess), HeldSet::Claim::claimed);
  set.settle(kProcess, JournalResume::stillSuspended, Suspension(), true);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.claim(kProcess), HeldSet::Claim::absent);
}

// A hold waits for another thread's release of the same process, then may claim it anew.
TEST(HeldSetTest, AHoldWaitsForAReleaseUnderWay) {
  HeldSet set;
  ASSERT_TRUE(set.add(kProcess));
  ASSERT_EQ(set.claim(kProcess), HeldSet::Claim::claimed);
  std::thread releaser([&set] {
    Sleep(100);
    set.settle(kProcess, JournalResume::resumed);
  });
  EXPECT_TRUE(set.waitWhileReleased(kProcess, 10000));
  releaser.join();
  EXPECT_TRUE(set.reserve(kProcess));
}

}  // namespace
}  // namespace corvantis
