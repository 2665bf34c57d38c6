// Trusted trees and ignored parents with real process trees. The test process itself serves as
// the parent whose tree is trusted or ignored: every child a test starts is its descendant, and no
// process of anyone else runs this executable. tree_probe copies give chains of descendants.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_answer_fixture.h"
#include "engine/process_control.h"

namespace corvantis {
namespace {

using test::Chain;
using test::ChainEnder;
using test::ChildProcess;
using test::CountingChild;
using test::EngineAnswerTest;
using test::findChain;

// The running test executable's full path, which the tests use as the parent path of rows and as
// the file to trust or ignore. If GetModuleFileNameW fails, the buffer stays zeroed and the result
// is an empty string.
std::wstring ownPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

// Gives the tests two views of membership. member() goes through the engine's own lookup with 0 as
// start time, so a stale entry may be dropped by the very act of asking. ignoredMember() reads the
// map directly under the engine's mutex and changes nothing.
class TreeTest : public EngineAnswerTest {
 protected:
  std::optional<TreeMember> member(std::uint32_t pid) { return engine->trustedTreeEntry(pid, 0); }
  bool ignoredMember(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(engine->treeMutex);
    return engine->ignoreTreeMembers.contains(pid);
  }
  const std::wstring self = ownPath();
};

// ---- Trusted trees ----

TEST_F(TreeTest, TrustParentLetsTheRunningTreeGoButNotWhatTheUserKept) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"tree_child.exe");
  const std::wstring trusted = copyProgram(L"count_probe.exe", L"tree_trusted_child.exe");
  CountingChild plain, kept, listed;
  const std::uint64_t a = listedChild(plain, program, self);
  const std::uint64_t b = listedChild(kept, program, self);
  const std::uint64_t c = listedChild(listed, trusted, self);
  ASSERT_TRUE(holdRow(a));
  engine->suspend(b);  // the user keeps this one
  ASSERT_TRUE(holdRow(c));
  // The rule goes straight into the rule list and the engine is not told, so row c is still held
  // when trustParent runs.
  ASSERT_TRUE(rules->add(ListKind::Trust, trusted, nullptr, L""));

  // Only row a is named, but the rule is made for its parent, the test process. All three children
  // are therefore in the new tree, and the checks below tell apart who is released.
  engine->trustParent(a);

  const std::wstring rootName = fileNameOf(self);
  ProcessRow let = *row(a);
  EXPECT_EQ(let.status, ProcessStatus::Allowed);
  EXPECT_TRUE(equalsNoCase(let.allowedBy, rootName)) << let.allowedBy;
  // Built from allowedBy and not from rootName, because the name itself is only compared without
  // regard to case.
  EXPECT_EQ(let.reason, L"Allowed by " + let.allowedBy + L" (trusted tree)");
  EXPECT_FALSE(let.frozen);
  // The row's flags are only the engine's record. This checks that the process itself runs again.
  EXPECT_TRUE(plain.advancesWithin(3000));

  EXPECT_EQ(row(b)->status, ProcessStatus::Suspended);
  EXPECT_TRUE(row(b)->keptByUser);
  EXPECT_TRUE(kept.standsStillFor(300));
  EXPECT_EQ(row(c)->status, ProcessStatus::Suspended);  // on the Trust list itself: its row is its own
  EXPECT_TRUE(row(c)->allowedBy.empty());

  // Every one of them is a member all the same, with the test process as its root.
  for (std::uint32_t pid : {plain.pid(), kept.pid(), listed.pid()}) {
    // Membership and release are separate: the kept and the listed child are members although both
    // stay suspended.
    std::optional<TreeMember> found = member(pid);
    ASSERT_TRUE(found.has_value()) << pid;
    EXPECT_TRUE(equalsNoCase(found->rootName, rootName));
    EXPECT_EQ(found->rootSha256, hashFileAtPath(self).sha256);
  }
  ASSERT_TRUE(member(GetCurrentProcessId()).has_value());  // the root
  // One summary line for the whole pass, not one for each child that joined.
  EXPECT_EQ(logged(L" running process(es) joined a trusted tree", Level::Info), 1);
  EXPECT_EQ(logged(L" added to the trust list with its whole tree", Level::Success), 1);
  std::optional<Rule> rule = ruleFor(ListKind::Trust, self);
  ASSERT_TRUE(rule.has_value());
  EXPECT_TRUE(rule->tree);
  // The journal has to follow the real state: the released process leaves it, while the one the
  // user kept is still frozen and must stay listed.
  EXPECT_FALSE(journalLists(plain.pid(), plain.createTime()));
  EXPECT_TRUE(journalLists(kept.pid(), kept.createTime()));
}

TEST_F(TreeTest, WalkReachesEveryDescendantOnceAndIsNotRepeatedUntilReset) {
  const std::wstring probe = copyProgram(L"tree_probe.exe", L"tree_chain.exe");
  ChildProcess root;
  ASSERT_TRUE(root.start(probe, L"2 60000"));
  Chain chain;
  // Made before findChain is asked, because a failed ASSERT returns from the test at once and only
  // objects that already exist get their destructors run. Declared after chain, it is also
  // destroyed before it.
  ChainEnder ender{chain};
  ASSERT_TRUE(findChain(root.pid(), root.createTime(), chain));
  // Only the grandchild gets a row. Root and child have none, so the walk must pass through
  // processes that are not listed to reach it.
  const std::uint64_t id = addRow(chain.grandchild.pid, chain.grandchild.createTime, probe, probe);
  ASSERT_TRUE(holdRow(id));
  // The rule and its tree marker are set behind the engine's back, which leaves the refresh below
  // as the step that finds the tree and releases the held grandchild.
  ASSERT_TRUE(rules->add(ListKind::Trust, self, nullptr, L""));
  ASSERT_TRUE(rules->setTree(self, true));

  engine->refreshTrustedTrees(false);

  for (std::uint32_t pid : {root.pid(), chain.child.pid, chain.grandchild.pid}) EXPECT_TRUE(member(pid).has_value());
  EXPECT_EQ(row(id)->status, ProcessStatus::Allowed);

  // A process that starts later joins through the start path, not through a second walk.
  CountingChild later;
  ASSERT_TRUE(later.start(copyProgram(L"count_probe.exe", L"tree_later.exe")));
  // With false, a tree that was already walked is not walked again, so the new child stays
  // unknown. Passing true on the next call forces a fresh walk, which finds it.
  engine->refreshTrustedTrees(false);
  EXPECT_FALSE(member(later.pid()).has_value());
  engine->refreshTrustedTrees(true);
  EXPECT_TRUE(member(later.pid()).has_value());

  // Without the tree marker the members go.
  ASSERT_TRUE(rules->setTree(self, false));
  // Dropping members needs no forced walk: false is enough once the marker is gone.
  engine->refreshTrustedTrees(false);
  for (std::uint32_t pid : {root.pid(), chain.child.pid, later.pid()}) EXPECT_FALSE(member(pid).has_value());
}

// Unlike trustParent, trustTree takes the row's own file as the root. The row becomes Trusted
// instead of Allowed, and the recorded start time is the child's own. The root does not count as
// having joined, so no such line is logged.
TEST_F(TreeTest, TrustTreeMakesTheHeldProcessItsOwnRoot) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"tree_root.exe");
  CountingChild child;
  const std::uint64_t id = listedChild(child, program, self);
  ASSERT_TRUE(holdRow(id));

  engine->trustTree(id);

  EXPECT_EQ(row(id)->status, ProcessStatus::Trusted);
  EXPECT_EQ(row(id)->reason, L"Trusted by you, with its whole tree");
  EXPECT_TRUE(child.advancesWithin(3000));
  std::optional<TreeMember> root = member(child.pid());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(equalsNoCase(root->rootName, L"tree_root.exe"));
  EXPECT_EQ(root->started, child.createTime());
  EXPECT_EQ(logged(L"joined a trusted tree", Level::Info), 0);
  EXPECT_EQ(logged(L"[tree_root.exe] added to the trust list with its whole tree", Level::Success), 1);
}

TEST_F(TreeTest, TrustAnswersOnUnknownOrUnreadableFilesKeepTheProcessHeld) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"tree_unreadable.exe");
  const std::wstring missing = dataDir.path() + L"\\missing_parent.exe";
  CountingChild child;
  ASSERT_TRUE(child.start(program));
  // Two rows for one process, both with a program file that does not exist. They differ in the
  // parent: empty in the first, a missing file in the second.
  const std::uint64_t unknownParent = addRow(child.pid(), child.createTime(), missing, L"", false);
  const std::uint64_t missingParent = addRow(child.pid(), child.createTime(), missing, missing, false);
  ASSERT_TRUE(holdRow(unknownParent));

  engine->trustTree(unknownParent);
  engine->trustParent(unknownParent);
  engine->trustParent(missingParent);

  EXPECT_EQ(row(unknownParent)->status, ProcessStatus::Suspended);
  EXPECT_TRUE(child.standsStillFor(300));
  // Two lines come from two different calls: trustTree on the first row fails on the program file,
  // and trustParent on the second fails on the parent file. trustParent on the first row gives the
  // other warning, as it has no path to try.
  EXPECT_EQ(logged(L"[missing_parent.exe] cannot be trusted: the file cannot be read", Level::Warning), 2);
  EXPECT_EQ(logged(L"The parent cannot be trusted: its file is not known", Level::Warning), 1);
  EXPECT_EQ(rules->countOfKind(ListKind::Trust), 0u);
}

// ---- Members as the start path and the check ask them ----

TEST_F(TreeTest, MembersFollowTheirProcessIdentity) {
  CountingChild child;
  ASSERT_TRUE(child.start(copyProgram(L"count_probe.exe", L"tree_member.exe")));
  const std::uint32_t pid = child.pid();
  const std::uint64_t started = child.createTime();

  engine->addTreeMember(pid, started, L"aa", L"first.exe");
  engine->addTreeMember(pid, started, L"bb", L"second.exe");  // the first record stays
  ASSERT_TRUE(member(pid).has_value());
  EXPECT_EQ(member(pid)->rootName, L"first.exe");
  EXPECT_TRUE(engine->trustedTreeEntry(pid, started).has_value());
  // The second argument is the start time of the process that names this pid as its parent. With a
  // member started at T, a child from T or T + 10 belongs to it, and one from T - 10 does not.
  EXPECT_TRUE(engine->trustedTreeEntry(pid, started + 10).has_value());
  EXPECT_FALSE(engine->trustedTreeEntry(pid, started - 10).has_value());  // a child older than its parent

  {
    // The block releases the lock before ignoredMember() below takes it again; a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(engine->treeMutex);
    engine->ignoreTreeMembers[pid] = started;
  }
  EXPECT_TRUE(engine->inIgnoreTree(pid, 0));
  EXPECT_TRUE(engine->inIgnoreTree(pid, started + 10));
  EXPECT_FALSE(engine->inIgnoreTree(pid, started - 10));

  // An entry goes only when the process has ended and the start time matches. The three calls try
  // running with the right time, ended with the wrong time, then both conditions met, and only the
  // last removes anything.
  engine->forgetEndedTreeMember(pid, started);  // still runs: kept
  EXPECT_TRUE(member(pid).has_value());
  EXPECT_TRUE(ignoredMember(pid));

  child.process().end();
  engine->forgetEndedTreeMember(pid, started + 1);  // another process's identity: kept
  EXPECT_TRUE(ignoredMember(pid));
  engine->forgetEndedTreeMember(pid, started);
  EXPECT_FALSE(member(pid).has_value());
  EXPECT_FALSE(ignoredMember(pid));
}

TEST_F(TreeTest, AReusedPidDoesNotInheritMembership) {
  CountingChild child;
  ASSERT_TRUE(child.start(copyProgram(L"count_probe.exe", L"tree_reused.exe")));
  // Entries recorded for an earlier process that had this pid.
  engine->addTreeMember(child.pid(), child.createTime() - 1000, L"aa", L"root.exe");
  {
    std::lock_guard<std::mutex> lock(engine->treeMutex);
    engine->ignoreTreeMembers[child.pid()] = child.createTime() - 1000;
  }
  // Passing 0 gives the lookup no start time to compare with, so it must notice by itself that the
  // running process is not the one recorded 1000 units earlier.
  EXPECT_FALSE(engine->trustedTreeEntry(child.pid(), 0).has_value());
  EXPECT_FALSE(engine->inIgnoreTree(child.pid(), 0));
  // Both stale entries are gone.
  std::lock_guard<std::mutex> lock(engine->treeMutex);
  // Looks into the maps themselves, since an empty answer from the lookup would not show whether
  // the entry was removed or merely refused.
  EXPECT_FALSE(engine->trustedTreeMembers.contains(child.pid()));
  EXPECT_FALSE(engine->ignoreTreeMembers.contains(child.pid()));
}

TEST(DescendantWalkTest, ReachesDescendantsByParentAndCreationTime) {
  using Entry = ProcessSnapshot::Entry;
  // pid, parent, creation time
  const std::vector<Entry> snapshot = {
      {100, 1, 50, L"root.exe"},      // 0: root
      {200, 100, 60, L"child.exe"},   // 1
      {300, 200, 70, L"grand.exe"},   // 2
      {400, 100, 40, L"older.exe"},   // 3: names 100 as parent but is older: another process had that pid
      {500, 400, 80, L"under.exe"},   // 4: below the older one, so not reached either
      {600, 600, 90, L"self.exe"},    // 5: its own parent
      {700, 1, 55, L"second.exe"},    // 6: a second root
      {800, 700, 55, L"same.exe"},    // 7: created in the same tick as its parent
  };
  // Roots go in as indexes into the snapshot, not as pids, and each result slot holds the index of
  // the root that reached that entry. Index 2 (pid 300) gets 0 by way of pid 200, and index 7 gets
  // 6 because an equal creation time still counts as a descendant.
  const std::vector<std::size_t> origin = Engine::descendantWalk(snapshot, {0, 6});
  const std::size_t none = Engine::kNotReached;
  EXPECT_EQ(origin, (std::vector<std::size_t>{0, 0, 0, none, none, none, 6, 6}));
  // Without roots the result still has one slot for each entry, all unreached.
  EXPECT_EQ(Engine::descendantWalk(snapshot, {}), std::vector<std::size_t>(snapshot.size(), none));
}

// ---- Ignored parents ----

TEST_F(TreeTest, IgnoreParentTreePermanentlyUnlistsTheWholeRunningTree) {
  const std::wstring probe = copyProgram(L"tree_probe.exe", L"ignored_chain.exe");
  const std::wstring other = copyProgram(L"count_probe.exe", L"not_below.exe");
  // Every process this test starts descends from it; a row outside the tree names no such process.
  constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;
  ChildProcess root;
  ASSERT_TRUE(root.start(probe, L"2 60000"));
  Chain chain;
  ChainEnder ender{chain};
  ASSERT_TRUE(findChain(root.pid(), root.createTime(), chain));
  const std::uint64_t answered = addRow(root.pid(), root.createTime(), probe, self);
  const std::uint64_t grandchild = addRow(chain.grandchild.pid, chain.grandchild.createTime, probe, probe);
  const std::uint64_t unrelated = addRow(kNoSuchPid, 0, other, other);
  ASSERT_TRUE(holdRow(answered));
  ASSERT_TRUE(holdRow(grandchild));

  // Both flags are set here, for the whole tree and for good; the session test below clears both.
  engine->ignoreParent(answered, true, true);

  EXPECT_FALSE(row(answered).has_value());
  EXPECT_FALSE(row(grandchild).has_value());
  EXPECT_TRUE(row(unrelated).has_value());
  for (std::uint32_t pid : {root.pid(), chain.child.pid, chain.grandchild.pid}) EXPECT_TRUE(ignoredMember(pid));
  EXPECT_TRUE(engine->inIgnoreTree(chain.grandchild.pid, 0));
  EXPECT_FALSE(ignoredMember(GetCurrentProcessId()));  // the parent itself is not its own descendant
  // Scope 2 covers the whole tree; the session test below gets 1, for what the program started
  // itself.
  EXPECT_EQ(rules->ignoreScope(hashFileAtPath(self).sha256), 2);
  EXPECT_TRUE(ruleFor(ListKind::IgnoreTree, self).has_value());
  // Losing the row is not enough: the process must also leave the held set.
  EXPECT_FALSE(inHeldSet(chain.grandchild.pid, chain.grandchild.createTime));
  EXPECT_EQ(logged(L"Programs descending from [" + fileNameOf(self) + L"] are ignored permanently", Level::Info), 1);
}

TEST_F(TreeTest, IgnoreParentForTheSessionUnlistsWhatThatProgramStarted) {
  const std::wstring launcher = copyProgram(L"count_probe.exe", L"explorer_like.exe");
  const std::wstring program = copyProgram(L"count_probe.exe", L"started_by.exe");
  CountingChild first, second, third;
  // All three children are really started by the test process. The first two only name the
  // launcher as parent in their rows, so what gets unlisted here is decided by the recorded
  // parent.
  const std::uint64_t a = listedChild(first, program, launcher);
  const std::uint64_t b = listedChild(second, program, launcher);
  const std::uint64_t c = listedChild(third, program, self);
  for (std::uint64_t id : {a, b, c}) ASSERT_TRUE(holdRow(id));

  engine->ignoreParent(a, false, false);

  EXPECT_FALSE(row(a).has_value());
  EXPECT_FALSE(row(b).has_value());
  EXPECT_TRUE(row(c).has_value());
  EXPECT_TRUE(first.advancesWithin(3000));
  EXPECT_TRUE(second.advancesWithin(3000));
  EXPECT_TRUE(third.standsStillFor(300));
  // The scope is in force although no rule of that kind exists, so a session-only ignore must not
  // show up among the counted rules.
  EXPECT_EQ(rules->ignoreScope(hashFileAtPath(launcher).sha256), 1);
  EXPECT_EQ(rules->countOfKind(ListKind::IgnoreChildren), 0u);  // for this session only
  EXPECT_EQ(logged(L"Programs started by [explorer_like.exe] are ignored for this session", Level::Info), 1);
}

TEST_F(TreeTest, IgnoreParentNeedsAKnownReadableParent) {
  const std::wstring missing = dataDir.path() + L"\\gone_parent.exe";
  const std::uint64_t orphan = addRow(0x7FFFFFF0, 0, L"C:\\x\\orphan.exe", L"", false);
  const std::uint64_t unreadable = addRow(0x7FFFFFEC, 0, L"C:\\x\\child.exe", missing, false);

  engine->ignoreParent(orphan, true, true);
  engine->ignoreParent(unreadable, false, false);
  // An id that belongs to neither row ends in the same warning as the row with an empty parent
  // path, which makes the two lines expected below.
  engine->ignoreParent(4242424242ull, false, true);

  // A refused ignore leaves both rows in the list.
  EXPECT_EQ(engine->processRows().size(), 2u);
  EXPECT_EQ(logged(L"The parent of this process is unknown (it had already exited); nothing to ignore",
                   Level::Warning),
            2);
  EXPECT_EQ(logged(L"Cannot read the parent file " + missing, Level::Warning), 1);
  EXPECT_EQ(rules->countOfKind(ListKind::IgnoreTree) + rules->countOfKind(ListKind::IgnoreChildren), 0u);
}

}  // namespace
}  // namespace corvantis
