// frozen.journal's rewrite when memory runs out at any of its allocations: it ends as a failed
// rewrite does (due again at the next tick), the file still says what the journal had, and the next
// rewrite lists what is held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frozen_journal.h"
#include "support/counted_allocations.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

TEST(FrozenJournalMemoryTest, ARewriteThatRunsOutOfMemoryAnywhereStaysDueAndLosesNothing) {
  std::size_t sweeps = 0;
  for (std::size_t allowed = 0;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    test::TempFolder folder;
    FrozenJournal journal(folder.path());
    journal.appendHold(10, 1);
    std::vector<JournalEntry> held{{10, 1}, {20, 2}};
    const auto collect = [&] { return held; };

    bool escaped = false;
    const bool refused = test::refusingAllocationsAfter(allowed, [&] {
      try {
        journal.rewrite(collect);
      } catch (...) {
        escaped = true;
      }
    });
    if (!refused) break;  // the rewrite needs no more than this: every allocation was refused once
    ++sweeps;
    EXPECT_FALSE(escaped) << "the rewrite's failure left it";
    const std::string text = test::readFileBytes(journal.path());
    const bool before = text == "10\t1\r\n";
    const bool after = text == "10\t1\r\n20\t2\r\n";
    EXPECT_TRUE(before || after) << text;
    if (before) EXPECT_TRUE(journal.rewriteDue()) << "the next tick must try again";

    // What comes next works as if nothing had happened.
    journal.appendHold(30, 3);
    held.push_back({30, 3});
    journal.rewrite(collect);
    EXPECT_FALSE(journal.rewriteDue());
    EXPECT_EQ(test::readFileBytes(journal.path()), "10\t1\r\n20\t2\r\n30\t3\r\n");
    if (HasFailure()) break;
  }
  EXPECT_GT(sweeps, 0u);
}

}  // namespace
}  // namespace corvantis
