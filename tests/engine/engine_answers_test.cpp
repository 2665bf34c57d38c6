// The answers on held rows with real processes: each answer's effect on the row, the rule store,
// the held set, frozen.journal and the process itself (a counting child shows whether it runs);
// the composite answers, the refusal of the processes Windows and Corvantis need, the block list,
// and the activity list's trimming.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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

using test::CountingChild;
using test::EngineAnswerTest;
using test::waitUntil;

// Pids no process has (ids are multiples of 4 and far below): rows of them touch nothing real.
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;

// What the counting child must be doing once the answer is carried out. The test ties each value
// to the engine's own records: suspended goes with a frozen row, an entry in the held set and a
// line in the journal; ended goes with a row marked exited; runs goes with none of these.
enum class Process { runs, suspended, ended };

// One answer and everything it must leave behind. The test reads every field for every case,
// except that reason, keptByUser and the row's flags are compared only while the row is still
// listed.
struct AnswerCase {
  const char* name;
  // Cast to a plain 32-bit number before it is dispatched, so a case also covers the mapping from
  // that number to the engine's method.
  AnswerCode code;
  bool held;                            // the row is held when the answer comes
  std::optional<ProcessStatus> status;  // none: the row left the list
  // Compared in full, not as a part of the text. The two cases whose row leaves the list carry an
  // empty string here, which nothing reads.
  const wchar_t* reason;
  Process process;
  // A blocked program is expected on the Suspend list too, so this field alone cannot tell block
  // from addToSuspendList; the test looks at the rule's kill flag for that.
  std::optional<ListKind> list;  // the list the program is on afterwards
  bool sessionAllowed;
  // True just for the answers by which the user asks for the suspension; a row held by the check
  // and then answered any other way must not carry it.
  bool keptByUser;
};

// SuspendRunning is the one case that starts from a row that is not held. Terminate and
// TerminateHeldCopies expect the reason "Unknown program", the one holdRow gives, because ending a
// process changes the status and leaves the reason; Block replaces it with its own.
// AllowForSession expects "Allowed once" on the row, since the session allowance is kept in the
// rule store and not in the row's text.
const AnswerCase kAnswerCases[] = {
    {"SuspendRunning", AnswerCode::suspend, false, ProcessStatus::Suspended, L"Suspended by you", Process::suspended,
     std::nullopt, false, true},
    {"SuspendHeld", AnswerCode::suspend, true, ProcessStatus::Suspended, L"Suspended by you", Process::suspended,
     std::nullopt, false, true},
    {"AllowOnce", AnswerCode::allowOnce, true, ProcessStatus::Allowed, L"Allowed once", Process::runs, std::nullopt,
     false, false},
    {"Terminate", AnswerCode::terminate, true, ProcessStatus::Terminated, L"Unknown program", Process::ended,
     std::nullopt, false, false},
    {"TerminateHeldCopies", AnswerCode::terminateHeldCopies, true, ProcessStatus::Terminated, L"Unknown program",
     Process::ended, std::nullopt, false, false},
    {"Trust", AnswerCode::trust, true, ProcessStatus::Trusted, L"Trusted by you", Process::runs, ListKind::Trust, false,
     false},
    {"TrustAndReleaseCopies", AnswerCode::trustAndReleaseCopies, true, ProcessStatus::Trusted, L"Trusted by you",
     Process::runs, ListKind::Trust, false, false},
    {"TrustTree", AnswerCode::trustTree, true, ProcessStatus::Trusted, L"Trusted by you, with its whole tree",
     Process::runs, ListKind::Trust, false, false},
    {"AddToSuspendList", AnswerCode::addToSuspendList, true, ProcessStatus::Suspended, L"Suspended by you",
     Process::suspended, ListKind::Suspend, false, true},
    {"Neutral", AnswerCode::neutral, true, ProcessStatus::Flagged, L"Neutral", Process::runs, std::nullopt, false,
     false},
    {"AllowForSession", AnswerCode::allowForSession, true, ProcessStatus::Allowed, L"Allowed once", Process::runs,
     std::nullopt, true, false},
    {"IgnoreForSession", AnswerCode::ignoreForSession, true, std::nullopt, L"", Process::runs, std::nullopt, true,
     false},
    {"IgnorePermanently", AnswerCode::ignorePermanently, true, std::nullopt, L"", Process::runs, ListKind::Ignore,
     false, false},
    {"Block", AnswerCode::block, true, ProcessStatus::Terminated, L"Block list", Process::ended, ListKind::Suspend,
     false, false},
};

// SetUp runs for each case, so every answer meets a new engine, an empty rule store and a log mark
// of its own.
class AnswerEffectTest : public EngineAnswerTest, public ::testing::WithParamInterface<AnswerCase> {};

// Lists a counting child, holds it if the case asks for it, sends the answer through
// dispatchAnswer and then compares five places that must agree: the row, the held set, the
// journal, the process and the rule store. An answer that updates only some of them fails here.
TEST_P(AnswerEffectTest, ChangesRowRulesHeldSetAndProcess) {
  const AnswerCase& c = GetParam();
  // The case name is widened character by character, which is right for plain ASCII names only.
  // Since copyProgram appends the file name to the image, a name per case also gives a hash per
  // case.
  const std::wstring program = copyProgram(L"count_probe.exe", L"answer_" + std::wstring(c.name, c.name + std::strlen(c.name)) + L".exe");
  CountingChild child;
  // The parent is only text on the row: addRow takes the file name from it and hashes nothing but
  // the program, so the launcher need not exist.
  const std::uint64_t id = listedChild(child, program, L"C:\\Launcher\\launcher.exe");
  // Copied before the answer because the two ignore answers remove the row, and the rule store is
  // asked about this hash afterwards.
  const std::wstring sha256 = row(id)->sha256;
  ASSERT_FALSE(sha256.empty());
  if (c.held) {
    ASSERT_TRUE(holdRow(id));
    // Proves that the hold really stopped the child. Without it, a child that runs after the
    // answer could be one that was never stopped.
    ASSERT_TRUE(child.standsStillFor(200));
  }
  // Read after the hold, so that a change signalled by the hold cannot pass for one signalled by
  // the answer.
  const std::uint64_t revision = engine->revision();

  ASSERT_TRUE(dispatchAnswer(*engine, static_cast<std::int32_t>(c.code), id, false, false));

  std::optional<ProcessRow> after = row(id);
  // An assertion and not an expectation: if a row stayed that should have gone, the lines below
  // would read a status from an empty optional.
  ASSERT_EQ(after.has_value(), c.status.has_value());
  if (after) {
    EXPECT_EQ(after->status, *c.status);
    EXPECT_EQ(after->reason, c.reason);
    EXPECT_EQ(after->keptByUser, c.keptByUser);
    EXPECT_EQ(after->frozen, c.process == Process::suspended);
    // The row must be marked as soon as the answer returns, while the process itself is given up
    // to five seconds further down to be gone.
    EXPECT_EQ(after->exited, c.process == Process::ended);
  }
  // Held set and journal are both looked up by pid and creation time together, so an entry for an
  // earlier process with the same pid would not count. A released or ended process that stayed in
  // either one would still be taken for held.
  EXPECT_EQ(inHeldSet(child.pid(), child.createTime()), c.process == Process::suspended);
  EXPECT_EQ(journalLists(child.pid(), child.createTime()), c.process == Process::suspended);
  // The records above could be right while the process is not, so the child itself is watched. The
  // 3000 and 5000 are upper limits, generous for a busy machine; the 300 is a span over which the
  // counter must not move.
  switch (c.process) {
    case Process::runs:
      EXPECT_TRUE(child.advancesWithin(3000));
      break;
    case Process::suspended:
      EXPECT_TRUE(child.standsStillFor(300));
      break;
    case Process::ended:
      EXPECT_TRUE(child.process().waitForExit(5000));
      break;
  }
  // Both sides are optionals, so a case without a list demands that the hash is on no list at all,
  // not merely that it is missing from one of them.
  EXPECT_EQ(rules->find(sha256), c.list);
  EXPECT_EQ(rules->isAllowedForSession(sha256), c.sessionAllowed);
  // The kill flag is what makes a Suspend rule a block. It is looked up by path, as the rule
  // store's find returns only the kind of list and not the rule.
  if (c.code == AnswerCode::block) {
    std::optional<Rule> rule = ruleFor(ListKind::Suspend, program);
    ASSERT_TRUE(rule.has_value());
    EXPECT_TRUE(rule->kill);
  }
  // Trust and TrustTree end on the same list; the tree flag on the rule is the only lasting
  // difference between them.
  if (c.code == AnswerCode::trustTree) {
    std::optional<Rule> rule = ruleFor(ListKind::Trust, program);
    ASSERT_TRUE(rule.has_value());
    EXPECT_TRUE(rule->tree);
  }
  // Only an increase is asked for, not a number of steps, so an answer may signal more than one
  // change.
  EXPECT_GT(engine->revision(), revision);
}

// googletest builds the test's name from this text, so the case names must be unique and made of
// letters, digits and underscores; a space or a hyphen would be refused.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerEffectTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- Processes Windows and Corvantis need are never suspended, ended or blocked ----

struct ProtectedCase {
  const char* name;
  AnswerCode code;
  // Part of the expected log line, without the program's name in brackets before it. Suspend and
  // AddToSuspendList share one sentence because the refusal is about the suspension, not about the
  // list.
  const wchar_t* refusal;
};

// These four answers would stop or end the process. Each runs through both tests below, once on
// rows of Windows programs and once on the row of the test's own process.
const ProtectedCase kProtectedCases[] = {
    {"Suspend", AnswerCode::suspend, L"cannot be suspended: Windows or Corvantis needs it"},
    {"AddToSuspendList", AnswerCode::addToSuspendList, L"cannot be suspended: Windows or Corvantis needs it"},
    {"Terminate", AnswerCode::terminate, L"cannot be terminated: Windows or Corvantis needs it"},
    {"Block", AnswerCode::block, L"cannot be blocked: Windows or Corvantis needs it"},
};

class ProtectedAnswerTest : public EngineAnswerTest, public ::testing::WithParamInterface<ProtectedCase> {};

// GetSystemDirectoryW returns the length without the closing null, so the string is cut to that
// length instead of taking the whole MAX_PATH buffer with its zeros. The folder it gives has no
// backslash at its end, which is why one is added.
std::wstring systemProgram(const wchar_t* name) {
  std::array<wchar_t, MAX_PATH> folder{};
  UINT length = GetSystemDirectoryW(folder.data(), MAX_PATH);
  return std::wstring(folder.data(), length) + L"\\" + name;
}

// A row that names a core Windows program: whatever process it carries is left alone.
TEST_P(ProtectedAnswerTest, RowOfACoreWindowsProgramIsLeftRunning) {
  // The row pairs the path of a Windows program with the pid of a counting child. The engine has
  // to refuse by the path, and if it failed to, only the child would be stopped and not the real
  // system process.
  for (const wchar_t* name : {L"csrss.exe", L"lsass.exe", L"winlogon.exe"}) {
    SCOPED_TRACE(std::string(GetParam().name));
    CountingChild child;
    ASSERT_TRUE(child.start());
    const std::uint64_t id = addRow(child.pid(), child.createTime(), systemProgram(name), L"", false);
    // One engine and one log mark serve all three names, so the lines of the earlier rounds still
    // count. The check below therefore asks for exactly one more line and not for one in total.
    const int before = logged(GetParam().refusal, Level::Warning);

    // The result is true even though the answer is refused: it tells that the code was handled,
    // not that the process was touched.
    ASSERT_TRUE(dispatchAnswer(*engine, static_cast<std::int32_t>(GetParam().code), id, false, false));

    EXPECT_TRUE(child.advancesWithin(3000));
    EXPECT_FALSE(inHeldSet(child.pid(), child.createTime()));
    EXPECT_EQ(row(id)->status, ProcessStatus::Flagged);
    EXPECT_FALSE(row(id)->exited);
    EXPECT_EQ(logged(GetParam().refusal, Level::Warning), before + 1);
    // Fails only on a rule that kills. The two lookups are joined so that the rule is read only if
    // there is one; a Suspend rule without the kill flag would pass this line.
    EXPECT_FALSE(ruleFor(ListKind::Suspend, systemProgram(name)).has_value() &&
                 ruleFor(ListKind::Suspend, systemProgram(name))->kill);
  }
}

// The engine's own process: answered as any row would be, it would stop or end Corvantis itself.
TEST_P(ProtectedAnswerTest, RowOfTheOwnProcessIsRefused) {
  // A null module asks for the running executable, which here is the test program: the engine runs
  // inside it, so this is the engine's own process.
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Pid and creation time are the real ones, so the row truly stands for this process. If an
  // answer got through, the test run itself would stop or end, which no later check could report.
  const std::uint64_t id = addRow(GetCurrentProcessId(), test::creationTimeOf(GetCurrentProcess()), self, L"", false);

  ASSERT_TRUE(dispatchAnswer(*engine, static_cast<std::int32_t>(GetParam().code), id, false, false));

  EXPECT_EQ(row(id)->status, ProcessStatus::Flagged);
  EXPECT_FALSE(row(id)->frozen);
  EXPECT_GE(logged(GetParam().refusal, Level::Warning), 1);
  EXPECT_FALSE(ruleFor(ListKind::Suspend, self).has_value() && ruleFor(ListKind::Suspend, self)->kill);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProtectedAnswerTest, ::testing::ValuesIn(kProtectedCases),
                         [](const ::testing::TestParamInfo<ProtectedCase>& info) { return std::string(info.param.name); });

// ---- The three row actions on rows that are no longer held ----

TEST_F(EngineAnswerTest, AllowOnceOnAnExitedRowKeepsItsStatus) {
  // The child ends while its row is held, and the engine is told afterwards. The test follows the
  // difference between the exited flag, which records that the process is gone, and the status,
  // which keeps the last decision taken while it lived.
  const std::wstring program = copyProgram(L"count_probe.exe", L"allow_exited.exe");
  CountingChild child;
  const std::uint64_t id = listedChild(child, program);
  ASSERT_TRUE(holdRow(id));
  // Ended through the test's own handle and not through the engine, so the row still says that the
  // process is held when terminate is called.
  child.process().end();
  engine->terminate(id);  // the process ended a moment before: marked exited, no line
  EXPECT_EQ(logged(L"terminated by user", Level::Action), 0);
  ASSERT_TRUE(row(id)->exited);
  EXPECT_EQ(row(id)->status, ProcessStatus::Suspended);
  // A process that is gone must leave the held set even though its status still reads Suspended;
  // otherwise the engine would go on counting it as held.
  EXPECT_FALSE(inHeldSet(child.pid(), child.createTime()));

  // The answer is still noted in the reason and in the log, but the status must not turn to
  // Allowed for a process that can no longer run.
  engine->allowOnce(id);
  EXPECT_EQ(row(id)->status, ProcessStatus::Suspended);
  EXPECT_EQ(row(id)->reason, L"Allowed once");
  EXPECT_EQ(logged(L"allowed by user", Level::Info), 1);
}

// Only the root of a chain of three processes has a row. Its child and grandchild are unknown to
// the activity list, so they can end only because terminate walks down from the root's process.
TEST_F(EngineAnswerTest, TerminateEndsTheHeldProcessWithItsDescendants) {
  const std::wstring probe = copyProgram(L"tree_probe.exe", L"terminated_tree.exe");
  test::ChildProcess root;
  ASSERT_TRUE(root.start(probe, L"2 60000"));
  test::Chain chain;
  // Set up before the chain is looked for, so it also runs when an assertion below leaves the test
  // early. It refers to the chain and is declared after it, so it is destroyed first, while the
  // chain is still there to read.
  test::ChainEnder ender{chain};
  // The pids and creation times are collected while all three run; once the processes have ended
  // they could no longer be found this way.
  ASSERT_TRUE(test::findChain(root.pid(), root.createTime(), chain));
  const std::uint64_t id = addRow(root.pid(), root.createTime(), probe);
  ASSERT_TRUE(holdRow(id));

  engine->terminate(id);

  EXPECT_TRUE(root.waitForExit(5000));
  // The test has no handle to the descendants, so it polls by pid and creation time. The creation
  // time keeps a new process that got the same pid from being taken for the old one.
  EXPECT_TRUE(waitUntil([&] { return processEnded(chain.child.pid, chain.child.createTime); }, 5000));
  EXPECT_TRUE(waitUntil([&] { return processEnded(chain.grandchild.pid, chain.grandchild.createTime); }, 5000));
  EXPECT_EQ(row(id)->status, ProcessStatus::Terminated);
  EXPECT_EQ(logged(L"[terminated_tree.exe:" + std::to_wstring(root.pid()) + L"] terminated by user", Level::Action), 1);
  EXPECT_FALSE(journalLists(root.pid(), root.createTime()));
}

TEST_F(EngineAnswerTest, SuspendOnAnEndedProcessSaysItRanOut) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"suspend_ended.exe");
  // The row id and the pid are kept outside the block because the child object is gone when they
  // are used.
  std::uint64_t id = 0;
  std::uint32_t pid = 0;
  {
    // Going out of scope ends the child and gives up its handle. As long as a handle is open, the
    // process object and its pid live on after the end.
    CountingChild child;
    id = listedChild(child, program);
    pid = child.pid();
  }
  // Wine suspends a process that ended as long as its object lives on: wait until it is gone.
  ASSERT_TRUE(waitUntil([pid] { return !Handle(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid)); }, 5000));

  // There is nothing left to suspend, so the answer must not leave a row that claims to be held.
  // The status becomes Exited, keptByUser stays false, and the reason the user's answer would have
  // given appears only in the log, in brackets.
  engine->suspend(id);

  EXPECT_EQ(row(id)->status, ProcessStatus::Exited);
  EXPECT_EQ(row(id)->reason, L"Ran before it could be held");
  EXPECT_FALSE(row(id)->keptByUser);
  EXPECT_EQ(logged(L"ran and ended before it could be held (Suspended by you)", Level::Warning), 1);
}

TEST_F(EngineAnswerTest, AnswersOnAnUnknownRowDoNothing) {
  // The list is empty from the start, so 12345 cannot name a row, and any change of this number
  // comes from one of the answers below.
  const std::uint64_t revision = engine->revision();
  for (std::int32_t code = 0; code <= 15; ++code) {
    if (code == static_cast<std::int32_t>(AnswerCode::trustParent) ||
        code == static_cast<std::int32_t>(AnswerCode::blockParent) ||
        code == static_cast<std::int32_t>(AnswerCode::ignoreParent) ||
        code == static_cast<std::int32_t>(AnswerCode::terminateHeldCopies))
      continue;  // these say that the parent or copy is unknown
    // The result is left unread, as the codes are only sent to see that nothing changes; the
    // checks that follow cover all of them together.
    dispatchAnswer(*engine, code, 12345, false, false);
  }
  EXPECT_TRUE(engine->processRows().empty());
  EXPECT_EQ(rules->countOfKind(ListKind::Trust) + rules->countOfKind(ListKind::Suspend), 0u);
  // No answer signals a change for a row that is not there.
  EXPECT_EQ(engine->revision(), revision);
}

// ---- Copies of one program ----

TEST_F(EngineAnswerTest, TerminateHeldCopiesEndsOnlyTheHeldOnes) {
  // All three children run the same file and so share one hash, by which the engine knows them as
  // copies. Two are held and the third is allowed, so the answer has to tell them apart by their
  // state.
  const std::wstring program = copyProgram(L"count_probe.exe", L"copies.exe");
  CountingChild first, second, third;
  const std::uint64_t a = listedChild(first, program);
  const std::uint64_t b = listedChild(second, program);
  const std::uint64_t c = listedChild(third, program);
  ASSERT_TRUE(holdRow(a));
  ASSERT_TRUE(holdRow(b));
  engine->allowOnce(c);

  // Sent with the second row's id, yet the first copy must end as well: the row only names the
  // program.
  engine->terminateHeldCopies(b);

  EXPECT_TRUE(first.process().waitForExit(5000));
  EXPECT_TRUE(second.process().waitForExit(5000));
  EXPECT_TRUE(third.advancesWithin(3000));
  EXPECT_EQ(row(a)->status, ProcessStatus::Terminated);
  EXPECT_EQ(row(b)->status, ProcessStatus::Terminated);
  EXPECT_EQ(row(c)->status, ProcessStatus::Allowed);
  // One line for each process ended. A third would mean that the allowed copy was counted too.
  EXPECT_EQ(logged(L"terminated by user", Level::Action), 2);
}

TEST_F(EngineAnswerTest, TerminateHeldCopiesWhenNoneIsHeldEndsNothing) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"released_copy.exe");
  CountingChild child;
  const std::uint64_t id = listedChild(child, program);
  ASSERT_TRUE(holdRow(id));
  engine->allowOnce(id);  // from another window
  // Taken after the release, which is a change of its own, so that only the two calls below are
  // measured.
  const std::uint64_t revision = engine->revision();

  // The first call names a row that is still listed, so its line carries the file name. The second
  // names none, and the line falls back to the row number. Neither may signal a change, as nothing
  // was ended.
  engine->terminateHeldCopies(id);
  engine->terminateHeldCopies(987654321);

  EXPECT_TRUE(child.advancesWithin(3000));
  EXPECT_EQ(logged(L"[released_copy.exe] Terminate: no copy of this program is held any more", Level::Info), 1);
  EXPECT_EQ(logged(L"[row 987654321] Terminate: no copy of this program is held any more", Level::Info), 1);
  EXPECT_EQ(engine->revision(), revision);
}

TEST_F(EngineAnswerTest, AllowForSessionAndTrustAndReleaseCopiesLetEveryCopyGo) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"session_copies.exe");
  CountingChild first, second, third;
  const std::uint64_t a = listedChild(first, program);
  const std::uint64_t b = listedChild(second, program);
  const std::uint64_t c = listedChild(third, program);
  ASSERT_TRUE(holdRow(a));
  ASSERT_TRUE(holdRow(b));
  ASSERT_TRUE(holdRow(c));

  // Answered on the middle copy, to show that neither the first row nor the newest has a special
  // part. Each of the three is released with a line of its own, and one more line tells of the
  // allowance.
  engine->allowForSession(b);

  for (CountingChild* child : {&first, &second, &third}) EXPECT_TRUE(child->advancesWithin(3000));
  for (std::uint64_t id : {a, b, c}) {
    EXPECT_EQ(row(id)->status, ProcessStatus::Allowed);
    EXPECT_EQ(row(id)->reason, L"Allowed once");
  }
  EXPECT_EQ(logged(L"allowed by user", Level::Info), 3);
  EXPECT_EQ(logged(L"[session_copies.exe] allowed for this session", Level::Info), 1);

  // Held again; trusting one with its copies: the answered row trusted, every other copy allowed once.
  ASSERT_TRUE(holdRow(a));
  // Only two copies are held again, although the program is still allowed for the session: holdRow
  // calls the engine's hold directly and does not ask the rules first. The second copy runs on
  // with the status it got from the answer above.
  ASSERT_TRUE(holdRow(c));
  engine->trustAndReleaseCopies(a);
  EXPECT_EQ(row(a)->status, ProcessStatus::Trusted);
  EXPECT_EQ(row(b)->status, ProcessStatus::Allowed);
  EXPECT_EQ(row(c)->status, ProcessStatus::Allowed);
  EXPECT_EQ(row(c)->reason, L"Allowed once");
  EXPECT_TRUE(third.advancesWithin(3000));
}

// A standard user's window (acting for one session and user) and what its answers and the
// re-check after its rule change reach: the copy it owns, never a held copy of another session, of
// another user of its session number (one signed in before it), or of a user that could not be read.
// Rows are judged by the session and user they were captured with; running processes that no row
// stands for (a block's running copies) by what they run as now.
TEST_F(EngineAnswerTest, AStandardUsersAnswersReachOnlyItsOwnRows) {
  // The rows carry this SID in capitals, while the acting session further down spells it in small
  // letters. Both must be taken for the same user.
  const std::wstring ownUser = L"S-1-5-21-5-5-5-1001";
  struct Owner {
    std::uint32_t session;
    std::wstring user;
  };
  // Tells the two seams below who owns each child, by pid. The test fills it while the engine
  // exists, so both sides take the mutex before they touch it.
  std::map<std::uint32_t, Owner> owners;
  std::mutex ownersMutex;
  seams.processSession = [&](std::uint32_t pid, std::uint32_t& session) {
    std::lock_guard<std::mutex> lock(ownersMutex);
    auto found = owners.find(pid);
    if (found == owners.end()) return false;
    session = found->second.session;
    return true;
  };
  // An empty name in the map stands for a user that could not be read and is reported as a
  // failure, not as a user without a name. The session of such a process is still known.
  seams.processUser = [&](std::uint32_t pid, std::wstring& user) {
    std::lock_guard<std::mutex> lock(ownersMutex);
    auto found = owners.find(pid);
    if (found == owners.end() || found->second.user.empty()) return false;
    user = found->second.user;
    return true;
  };
  // SetUp built an engine before these seams were set, so a new one is made with them. It has to
  // happen before any row is listed, because rows belong to the engine that is replaced.
  makeEngine();
  struct Case {
    const char* name;
    std::function<void(Engine& engine, std::uint64_t ownRow, const std::wstring& program)> answer;
    bool ownEnds;  // the own copy ends (else it is released)
  };
  // Two answers that end copies and two that release them, so the other copy is checked against
  // both. The last case leaves the answers out: it puts a rule into the store directly and has the
  // engine go over its rows again for the acting session, which is why it must run while that
  // session is set.
  const Case cases[] = {
      {"end held copies", [](Engine& e, std::uint64_t own, const std::wstring&) { e.terminateHeldCopies(own); }, true},
      {"block", [](Engine& e, std::uint64_t own, const std::wstring&) { e.block(own); }, true},
      {"trust and release copies",
       [](Engine& e, std::uint64_t own, const std::wstring&) { e.trustAndReleaseCopies(own); }, false},
      {"trust rule by path, then the re-check",
       [this](Engine& e, std::uint64_t, const std::wstring& program) {
         // A failure here leaves only this lambda; the test goes on and reports the own copy as
         // not released.
         ASSERT_TRUE(rules->add(ListKind::Trust, program, nullptr, L""));
         e.reapplyRules(currentActingSession());
       },
       false},
  };
  const struct Other {
    const char* name;
    Owner owner;
  } others[] = {
      {"another session", {3, ownUser}},
      {"the earlier user of the session number", {2, L"S-1-5-21-5-5-5-1000"}},
      {"a user that could not be read", {2, L""}},
  };
  // Numbers the programs through both loops, 3 owners times 4 answers, so owners1.exe to
  // owners12.exe. A rule left by one round then matches nothing in the next, as each copy has its
  // own path and hash.
  int serial = 0;
  for (const Other& other : others) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + other.name);
      const std::wstring program = copyProgram(L"count_probe.exe", L"owners" + std::to_wstring(++serial) + L".exe");
      // From here to the end of the body the name others means the second child and hides the
      // array; the outer loop is not affected, as it already holds the array.
      CountingChild own, others;
      const std::uint64_t ownRow = listedChild(own, program);
      const std::uint64_t otherRow = listedChild(others, program);
      {
        // Needed besides the owners on the rows: a block also looks at running processes that have
        // no row, and for those it asks the seams.
        std::lock_guard<std::mutex> lock(ownersMutex);
        owners[own.pid()] = {2, ownUser};
        owners[others.pid()] = other.owner;
      }
      {
        std::lock_guard<std::mutex> lock(engine->rowsMutex);
        // addRow leaves session and user unset, so they are written in by hand, under the rows
        // lock that every edit needs. Both rows were just listed, so the edit is used without a
        // check.
        for (const auto& [id, owner] : {std::pair{ownRow, Owner{2, ownUser}}, std::pair{otherRow, other.owner}}) {
          ActivityRows::Edit row = engine->rows.edit(id);
          row->session = owner.session;
          row->userSid = owner.user;
        }
      }
      // Both are held before the acting session is set, so the hold reaches the other owner's row
      // as well.
      ASSERT_TRUE(holdRow(ownRow));
      ASSERT_TRUE(holdRow(otherRow));
      {
        // Covers just the answer. When the block closes, the restriction ends with it, and the
        // call at the end of the round can reach the other copy.
        ScopedActingSession acting({false, 2, L"s-1-5-21-5-5-5-1001"});
        c.answer(*engine, ownRow, program);
      }
      if (c.ownEnds) {
        EXPECT_TRUE(own.process().waitForExit(5000));
      } else {
        EXPECT_TRUE(own.advancesWithin(3000));
      }
      // The time runs out in full when all is well, so it is kept short. The exit check after it
      // waits for nothing: it only asks whether the process has ended by now.
      EXPECT_FALSE(others.advancesWithin(300)) << "the other copy stays held";
      EXPECT_FALSE(others.process().waitForExit(0)) << "and is not ended";
      EXPECT_EQ(row(otherRow)->status, ProcessStatus::Suspended);
      EXPECT_TRUE(inHeldSet(others.pid(), others.createTime()));

      // An administrator's answer reaches every row.
      engine->terminateHeldCopies(otherRow);
      // Shows that the copy was spared because of who asked, not because the engine could not end
      // it. It also keeps held processes from piling up over the twelve rounds.
      EXPECT_TRUE(others.process().waitForExit(5000));
    }
  }
}

// A standard user's clear drops only the rows its window is given (not frozen ones, as for
// everyone); an administrator's clears every row that is not frozen.
TEST_F(EngineAnswerTest, AStandardUsersClearDropsOnlyItsOwnRows) {
  const std::wstring ownUser = L"S-1-5-21-5-5-5-1001";
  // One row for each way to match or miss the acting user: the same user, the same in small
  // letters, the same but frozen, another session, another user of the session, an unread user and
  // an unknown session. Only the first two may go in the standard user's clear.
  const struct {
    std::uint32_t session;
    std::wstring user;
    bool frozen;
    bool standardClears;
  } kinds[] = {
      {2, ownUser, false, true},  {2, L"s-1-5-21-5-5-5-1001", false, true}, {2, ownUser, true, false},
      {3, ownUser, false, false}, {2, L"S-1-5-21-5-5-5-1000", false, false}, {2, L"", false, false},
      {kUnknownSession, ownUser, false, false},
  };
  std::vector<std::uint64_t> ids;
  {
    // Held over the whole loop, as engine->addRow and nextRowId are used directly here. The
    // fixture's addRow takes the same lock itself and must not be called inside this block.
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    for (const auto& kind : kinds) {
      ProcessRow made;
      made.id = engine->nextRowId++;
      // The number of rows made so far is added, so the seven pids differ. They lie far above real
      // process ids, so no row stands for a running process.
      made.pid = 0xFFFFFF00u + static_cast<std::uint32_t>(ids.size());
      made.session = kind.session;
      made.userSid = kind.user;
      made.frozen = kind.frozen;
      made.caught = nowFileTime();
      engine->addRow(made);
      ids.push_back(made.id);
    }
  }
  // Gives one flag per row in the order they were made, so a failed comparison shows at once which
  // kinds were wrongly kept or dropped.
  const auto present = [&] {
    std::vector<bool> there;
    for (const std::uint64_t id : ids) there.push_back(row(id).has_value());
    return there;
  };
  {
    ScopedActingSession acting({false, 2, ownUser});
    engine->clearActivity();
  }
  // For the seven kinds this is gone, gone, then five times present: the frozen row stays although
  // it is the user's own, the others because they are not its own.
  std::vector<bool> expected;
  for (const auto& kind : kinds) expected.push_back(!kind.standardClears);
  EXPECT_EQ(present(), expected);
  engine->clearActivity();
  // Without an acting session the clear is an administrator's. Only the third row, the frozen one,
  // is left, so the list of flags is true at that place alone.
  expected.clear();
  for (const auto& kind : kinds) expected.push_back(kind.frozen);
  EXPECT_EQ(present(), expected);
  // Rows added directly are not held: the frozen one leaves the list by hand.
  std::lock_guard<std::mutex> lock(engine->rowsMutex);
  engine->rows.removeIf([](const ProcessRow&) { return true; });
}

// sameProgramRows needs no engine, so plain rows will do. Rows 1, 3 and 4 share a hash and 3 has
// exited; asking with 3 still finds 1 and 4, as the row asked with only names the program. Rows 5
// and 6 have no hash, and two missing hashes must not count as equal: 6 finds nothing, not row 5.
TEST(SameProgramRowsTest, RowsOfOneProgram) {
  auto make = [](std::uint64_t id, const wchar_t* sha256, bool exited) {
    ProcessRow row;
    row.id = id;
    row.sha256 = sha256;
    row.exited = exited;
    return row;
  };
  const std::vector<ProcessRow> rows = {make(1, L"aa", false), make(2, L"bb", false), make(3, L"aa", true),
                                        make(4, L"aa", false), make(5, L"", false),   make(6, L"", true)};
  struct Case {
    std::uint64_t id;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {1, {1, 4}}, {4, {1, 4}}, {3, {1, 4}}, {2, {2}},  // by hash, exited copies left out
      {5, {5}},                                         // no hash: the only copy
      {6, {}},                                          // no hash and exited
      {99, {}},                                         // no such row
  };
  for (const Case& c : cases) EXPECT_EQ(Engine::sameProgramRows(rows, c.id), c.ids) << c.id;
}

// ---- The rule answers' own outcomes ----

TEST_F(EngineAnswerTest, TrustRefusesAFileChangedSinceTheCheck) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"changing.exe");
  // The row names this plain file while the process runs the program, because Windows does not let
  // the image of a running process be overwritten.
  const std::wstring file = dataDir.path() + L"\\changing_file.bin";
  ASSERT_TRUE(test::writeFileBytes(file, "checked version"));
  CountingChild child;
  ASSERT_TRUE(child.start(program));
  // The file is hashed here, at its first version; that hash is what the trust answer compares
  // with.
  const std::uint64_t id = addRow(child.pid(), child.createTime(), file);
  ASSERT_TRUE(holdRow(id));
  ASSERT_TRUE(test::writeFileBytes(file, "replaced version"));

  // Trusting by path now would put content on the list that the user never saw judged. The program
  // is still let go, as the user wanted it to run, but no rule is made.
  engine->trust(id);

  EXPECT_EQ(row(id)->status, ProcessStatus::Allowed);
  EXPECT_EQ(row(id)->reason, L"Allowed once: not trusted, its file has changed since it was checked");
  EXPECT_TRUE(child.advancesWithin(3000));
  EXPECT_EQ(rules->countOfKind(ListKind::Trust), 0u);
  EXPECT_EQ(logged(L"[changing_file.bin] was not trusted: the file at " + file + L" has changed", Level::Warning), 1);
}

// Two rows whose files changed in opposite ways. One has a hash but no file any more, and the rule
// is made from the hash; the other has a file but no hash, and the file is read at the answer. The
// two log lines differ, so the user can tell which of the two was trusted.
TEST_F(EngineAnswerTest, TrustUsesTheCheckedHashesOrTheFileAsItIsNow) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"trusted.exe");
  const std::wstring gone = dataDir.path() + L"\\gone.bin";
  const std::wstring unhashed = dataDir.path() + L"\\unhashed.bin";
  ASSERT_TRUE(test::writeFileBytes(gone, "hashed at the check, deleted since"));
  ASSERT_TRUE(test::writeFileBytes(unhashed, "unreadable at the check, readable now"));
  CountingChild first, second;
  ASSERT_TRUE(first.start(program));
  ASSERT_TRUE(second.start(program));
  const std::uint64_t a = addRow(first.pid(), first.createTime(), gone);
  const std::uint64_t b = addRow(second.pid(), second.createTime(), unhashed, L"", false);
  // Has to come after addRow, which reads the file for its hash, and before the answer, which then
  // finds no file to compare with.
  ASSERT_TRUE(DeleteFileW(gone.c_str()));

  engine->trust(a);
  engine->trust(b);

  EXPECT_EQ(row(a)->status, ProcessStatus::Trusted);
  EXPECT_EQ(row(b)->status, ProcessStatus::Trusted);
  EXPECT_EQ(rules->find(row(a)->sha256), ListKind::Trust);
  // This row was listed without a hash, so its rule is looked up by the path.
  EXPECT_TRUE(ruleFor(ListKind::Trust, unhashed).has_value());
  EXPECT_EQ(logged(L"[gone.bin] added to the trust list", Level::Success), 1);
  EXPECT_EQ(logged(L"[unhashed.bin] added to the trust list as its file is now", Level::Success), 1);
}

TEST_F(EngineAnswerTest, UnreadableFilesKeepTheirAnswerHonest) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"unreadable.exe");
  // Never created, so no answer can hash it. The processes run a real program and only their rows
  // name this path.
  const std::wstring missing = dataDir.path() + L"\\missing.bin";
  CountingChild first, second, third;
  ASSERT_TRUE(first.start(program));
  ASSERT_TRUE(second.start(program));
  ASSERT_TRUE(third.start(program));
  const std::uint64_t a = addRow(first.pid(), first.createTime(), missing, L"", false);
  const std::uint64_t b = addRow(second.pid(), second.createTime(), missing, L"", false);
  const std::uint64_t c = addRow(third.pid(), third.createTime(), missing, L"", false);
  for (std::uint64_t id : {a, b, c}) ASSERT_TRUE(holdRow(id));

  engine->trust(a);             // cannot be trusted: runs this time only
  engine->addToSuspendList(b);  // no rule, still held
  engine->ignorePermanently(c); // no rule: said so, and the process stays held and listed

  // A failed trust still releases the process, but the reason says that it holds for this run
  // only, so the row does not look like a trusted one.
  EXPECT_EQ(row(a)->status, ProcessStatus::Allowed);
  EXPECT_EQ(row(a)->reason, L"Allowed once: could not be added to the trust list");
  EXPECT_EQ(logged(L"[missing.bin] could not be trusted: its file cannot be read", Level::Warning), 1);
  EXPECT_TRUE(first.advancesWithin(3000));

  EXPECT_EQ(row(b)->status, ProcessStatus::Suspended);
  EXPECT_EQ(row(b)->reason, L"Suspended by you");
  // The row keeps its hold and the user's reason, but no line may claim a rule that was not made.
  EXPECT_EQ(logged(L"added to the suspend list", Level::Action), 0);
  EXPECT_TRUE(second.standsStillFor(300));

  ASSERT_TRUE(row(c).has_value());
  EXPECT_EQ(logged(L"ignored permanently", Level::Info), 0);
  EXPECT_EQ(logged(L"[missing.bin] could not be put on the ignore list", Level::Warning), 1);
  EXPECT_TRUE(row(c)->frozen);
  EXPECT_EQ(row(c)->status, ProcessStatus::Suspended);
  EXPECT_TRUE(third.standsStillFor(300)) << "a refused ignore rule lets nothing run";
  // All three lists are counted together, so a rule that landed on the wrong one would show as
  // well.
  EXPECT_EQ(rules->countOfKind(ListKind::Trust) + rules->countOfKind(ListKind::Suspend) +
                rules->countOfKind(ListKind::Ignore),
            0u);
}

// While rules.tsv cannot be read no rule is taken; no answer may then say that one was.
TEST_F(EngineAnswerTest, ARefusedRuleIsNeverAnnouncedAsTaken) {
  const std::wstring launcher = copyProgram(L"count_probe.exe", L"refused_parent.exe");
  const std::wstring program = copyProgram(L"count_probe.exe", L"refused.exe");
  CountingChild first, second;
  const std::uint64_t a = listedChild(first, program, launcher);
  const std::uint64_t b = listedChild(second, program);
  ASSERT_TRUE(holdRow(a));
  ASSERT_TRUE(holdRow(b));
  const std::wstring rulesFile = dataDir.path() + L"\\rules.tsv";
  // The file must exist for the open below, which does not create it.
  ASSERT_TRUE(test::writeFileBytes(rulesFile, ""));
  // Sharing mode 0 makes every other open of the file fail while this handle lives, in this
  // process too. The handle goes out of scope at the end of the test.
  Handle lock(CreateFileW(rulesFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock);
  // The failed load is a step of the test and not just a check: it is how the store learns that
  // its file cannot be read, after which it takes no rule.
  ASSERT_FALSE(rules->load());

  // The two answers fall back differently when the rule is refused. The ignore answer leaves the
  // program held and listed; the trust answer lets it run once and says so in the reason.
  engine->ignoreParent(a, true, false);
  engine->trust(b);

  ASSERT_TRUE(row(a).has_value());  // still held and listed, to be answered again
  EXPECT_TRUE(row(a)->frozen);
  EXPECT_TRUE(first.standsStillFor(300));
  EXPECT_EQ(logged(L"are ignored permanently", Level::Info), 0);
  EXPECT_EQ(logged(L"[refused_parent.exe] could not be put on the ignore list", Level::Warning), 1);

  EXPECT_EQ(row(b)->status, ProcessStatus::Allowed);
  EXPECT_EQ(row(b)->reason, L"Allowed once: could not be added to the trust list");
  EXPECT_EQ(logged(L"[refused.exe] could not be trusted: rules.tsv cannot be changed", Level::Warning), 1);
  EXPECT_TRUE(second.advancesWithin(3000));
}

// The program is put under two kinds of permission, one that lasts for the session and one in the
// rules. Neutral has to take back both, or the program would still be let through by the one that
// was left.
TEST_F(EngineAnswerTest, NeutralEndsASessionAllowanceAndEveryList) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"neutral.exe");
  CountingChild child;
  const std::uint64_t id = listedChild(child, program);
  const std::wstring sha256 = row(id)->sha256;
  engine->allowForSession(id);
  ASSERT_TRUE(rules->isAllowedForSession(sha256));
  engine->trust(id);
  ASSERT_EQ(rules->find(sha256), ListKind::Trust);

  engine->neutral(id);

  EXPECT_FALSE(rules->isAllowedForSession(sha256));
  EXPECT_FALSE(rules->find(sha256).has_value());
  EXPECT_EQ(row(id)->status, ProcessStatus::Flagged);
  EXPECT_EQ(logged(L"[neutral.exe] removed from every list", Level::Info), 1);
}

TEST_F(EngineAnswerTest, SessionAndIgnoreAnswersOnARowWithoutHashChangeNothingElse) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"nohash.exe");
  CountingChild first, second;
  // Listed without hashes. A session allowance and the removal of rows both go by the hash, so
  // neither can be done here, while a rule can still be made from the path.
  const std::uint64_t a = listedChild(first, program, L"", false);
  const std::uint64_t b = listedChild(second, program, L"", false);
  ASSERT_TRUE(holdRow(a));
  ASSERT_TRUE(holdRow(b));

  engine->ignoreForSession(a);  // resumed, nothing else
  engine->ignorePermanently(b); // the rule by path (the store hashes the file); no row to remove by hash

  EXPECT_TRUE(first.advancesWithin(3000));
  EXPECT_TRUE(second.advancesWithin(3000));
  EXPECT_TRUE(row(a).has_value());
  EXPECT_TRUE(row(b).has_value());
  // The process was released, but with no hash to remember, nothing may say that the program is
  // ignored for the session.
  EXPECT_EQ(logged(L"ignored for this session", Level::Info), 0);
  EXPECT_TRUE(ruleFor(ListKind::Ignore, program).has_value());
  EXPECT_EQ(logged(L"[nohash.exe] ignored permanently", Level::Info), 1);
}

// ---- Block list ----

TEST_F(EngineAnswerTest, BlockEndsEveryRunningCopyAndCountsThem) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"blocked.exe");
  CountingChild first, second, third;
  // These two have no row. The block must find them among the running processes, not in the
  // activity list.
  ASSERT_TRUE(second.start(program));
  ASSERT_TRUE(third.start(program));
  const std::uint64_t id = listedChild(first, program);
  ASSERT_TRUE(holdRow(id));

  engine->block(id);

  for (CountingChild* child : {&first, &second, &third}) EXPECT_TRUE(child->process().waitForExit(5000));
  EXPECT_EQ(row(id)->status, ProcessStatus::Terminated);
  EXPECT_EQ(row(id)->reason, L"Block list");
  EXPECT_FALSE(journalLists(first.pid(), first.createTime()));
  // The count takes in the listed copy and the two without a row: 1 + 2 = 3.
  EXPECT_EQ(logged(L"[blocked.exe] blocked: killed now (3 copies) and whenever it starts", Level::Action), 1);
  ASSERT_TRUE(ruleFor(ListKind::Suspend, program).has_value());
  EXPECT_TRUE(ruleFor(ListKind::Suspend, program)->kill);
  // Asked with no hash, so the path alone must be enough to block the program.
  EXPECT_TRUE(rules->isBlocked(L"", pathKey(program)));
}

TEST_F(EngineAnswerTest, BlockOfTheOnlyCopyHasNoCount) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"single.exe");
  CountingChild child;
  // Not held, unlike in the test above: a block must end a copy that runs freely too. With one
  // copy ended the line leaves out the number.
  const std::uint64_t id = listedChild(child, program);

  engine->block(id);

  EXPECT_TRUE(child.process().waitForExit(5000));
  EXPECT_EQ(row(id)->status, ProcessStatus::Terminated);
  EXPECT_EQ(logged(L"[single.exe] blocked: killed now and whenever it starts", Level::Action), 1);
}

TEST_F(EngineAnswerTest, BlockRefusesWhatWindowsOrCorvantisNeedsAndUnreadableFiles) {
  const std::wstring microsoft = copyProgram(L"count_probe.exe", L"ms_signed.exe");
  const std::wstring missing = dataDir.path() + L"\\not_there.exe";
  // Stands in for the signature check, as a copied helper cannot carry a real Microsoft signature.
  // Every other path gets an empty verdict, so the refusals below do not come from this seam.
  seams.classify = [microsoft](const std::wstring& path, const std::wstring& key) {
    FileVerdict verdict;
    if (key == pathKey(microsoft)) {
      verdict.hashes = hashFileAtPath(path);
      verdict.signature.status = SignatureStatus::Signed;
      verdict.signature.signer = L"Microsoft Windows";
      verdict.signature.microsoftRoot = true;
    }
    return verdict;
  };
  makeEngine();
  CountingChild first, second;
  // Runs the same image as the first child, but its row names the missing file. Were the block let
  // through for either row, one of the two would stop counting.
  ASSERT_TRUE(second.start(microsoft));
  const std::uint64_t signedRow = listedChild(first, microsoft);
  const std::uint64_t unreadable = addRow(second.pid(), second.createTime(), missing, L"", false);

  engine->block(signedRow);
  engine->block(unreadable);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Blocked by path, with no row to answer on: the same refusal must hold there. For lsass.exe it
  // must come before anything is ended, as this is the path of the real process.
  engine->blockPath(self, L"");  // Corvantis itself
  engine->blockPath(systemProgram(L"lsass.exe"), L"");

  EXPECT_TRUE(first.advancesWithin(3000));
  EXPECT_TRUE(second.advancesWithin(3000));
  EXPECT_EQ(row(signedRow)->status, ProcessStatus::Flagged);
  EXPECT_EQ(row(unreadable)->status, ProcessStatus::Flagged);
  EXPECT_EQ(logged(L"[ms_signed.exe] cannot be blocked: Windows or Corvantis needs it", Level::Warning), 1);
  EXPECT_EQ(logged(L"[not_there.exe] cannot be blocked: the file cannot be read", Level::Warning), 1);
  EXPECT_EQ(logged(L"[" + fileNameOf(self) + L"] cannot be blocked: Windows or Corvantis needs it", Level::Warning), 1);
  EXPECT_EQ(logged(L"[lsass.exe] cannot be blocked: Windows or Corvantis needs it", Level::Warning), 1);
  // Stricter than the tests for protected rows, which look only for a killing rule: here no
  // Suspend rule of any kind may be left.
  EXPECT_EQ(rules->countOfKind(ListKind::Suspend), 0u);
}

// Whether a program is Microsoft's is the chain's word, not its signer's name: any publisher may
// put the word in its name, and its programs can be blocked all the same.
TEST_F(EngineAnswerTest, ASignerNamedMicrosoftWithoutTheirRootCanBeBlocked) {
  const std::wstring program = copyProgram(L"count_probe.exe", L"named_microsoft.exe");
  seams.classify = [program](const std::wstring& path, const std::wstring& key) {
    FileVerdict verdict;
    if (key == pathKey(program)) {
      verdict.hashes = hashFileAtPath(path);
      verdict.signature.status = SignatureStatus::Signed;
      verdict.signature.signer = L"Microsoft Helper Tools Ltd";
      // The field that matters: the signer's name holds the word Microsoft just as in the test
      // above, and only this flag differs in what it says about the origin.
      verdict.signature.microsoftRoot = false;
    }
    return verdict;
  };
  makeEngine();
  CountingChild child;
  const std::uint64_t id = listedChild(child, program);

  engine->block(id);

  EXPECT_TRUE(child.process().waitForExit(5000));
  // Any refusal counts here, whatever its reason, as the text is matched without the part after
  // it.
  EXPECT_EQ(logged(L"cannot be blocked", Level::Warning), 0);
  EXPECT_EQ(rules->countOfKind(ListKind::Suspend), 1u);
}

TEST_F(EngineAnswerTest, BlockParentEndsTheLauncherAndLeavesTheAnsweredRow) {
  const std::wstring launcher = copyProgram(L"count_probe.exe", L"launcher_blocked.exe");
  const std::wstring program = copyProgram(L"count_probe.exe", L"launched.exe");
  CountingChild parentA, parentB, child;
  // Started without a row, so the launcher has one listed copy and one that only the process list
  // knows. Both must end, which gives the 2 in the log line.
  ASSERT_TRUE(parentB.start(launcher));
  const std::uint64_t parentRow = listedChild(parentA, launcher);
  const std::uint64_t id = listedChild(child, program, launcher);
  ASSERT_TRUE(holdRow(id));
  // A second row for the same child, without a parent path. Its answer has nothing to block and
  // must say so instead of falling back to the program itself.
  const std::uint64_t orphan = addRow(child.pid(), child.createTime(), program, L"", false);

  engine->blockParent(id);
  engine->blockParent(orphan);

  EXPECT_TRUE(parentA.process().waitForExit(5000));
  EXPECT_TRUE(parentB.process().waitForExit(5000));
  EXPECT_EQ(row(parentRow)->status, ProcessStatus::Terminated);
  EXPECT_EQ(row(parentRow)->reason, L"Block list");
  // The answer is about the launcher, so the answered program stays held and still waits for a
  // decision of its own.
  EXPECT_EQ(row(id)->status, ProcessStatus::Suspended);
  EXPECT_TRUE(child.standsStillFor(300));
  EXPECT_EQ(logged(L"[launcher_blocked.exe] blocked: killed now (2 copies)", Level::Action), 1);
  EXPECT_EQ(logged(L"The parent cannot be blocked: its file is not known", Level::Warning), 1);
}

// ---- The activity list ----

TEST_F(EngineAnswerTest, ClearActivityKeepsTheHeldRowsInOrder) {
  std::vector<std::uint64_t> ids;
  // Each pid is 4 below the one before, so they are distinct and remain multiples of 4. The files
  // do not exist, so the rows are listed without hashes.
  for (int i = 0; i < 7; ++i) ids.push_back(addRow(kNoSuchPid - 4 * i, 0, L"C:\\x\\p" + std::to_wstring(i) + L".exe", L"", false));
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    // Marked by position and not by id. Only the flag is set, with no process behind it, which is
    // enough for the clear to keep the row.
    engine->rows.editAt(2)->frozen = true;
    engine->rows.editAt(5)->frozen = true;
  }
  const std::uint64_t revision = engine->revision();

  engine->clearActivity();

  std::vector<ProcessRow> rows = engine->processRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, ids[2]);
  EXPECT_EQ(rows[1].id, ids[5]);
  EXPECT_EQ(logged(L"Activity list cleared", Level::Info), 1);
  // Five rows go, but the clear is one change.
  EXPECT_EQ(engine->revision(), revision + 1);
}

// One minute in the 100-nanosecond units of a FILETIME, in which caught is kept: 60 times
// 10,000,000.
constexpr std::uint64_t kMinute = 600000000;

// Row ids start at 1 while the frozen list holds indexes from 0, so index 2 is the row with id 3.
// With 6 rows, id 1 was caught 6 minutes before now and id 6 one minute before.
std::vector<ProcessRow> agedRows(int count, std::uint64_t now, const std::vector<int>& frozen) {
  std::vector<ProcessRow> rows(count);
  for (int i = 0; i < count; ++i) {
    rows[i].id = i + 1;
    rows[i].caught = now - static_cast<std::uint64_t>(count - i) * kMinute;  // oldest first, one a minute
    rows[i].frozen = std::find(frozen.begin(), frozen.end(), i) != frozen.end();
  }
  return rows;
}

TEST(PruneRowsTest, AgeAndCountLimits) {
  const std::uint64_t now = 1000000 * kMinute;
  struct Case {
    const char* name;
    int rows;
    std::vector<int> frozen;  // indexes of frozen rows
    std::int32_t minutes;
    std::int32_t limit;
    std::uint64_t now;
    std::vector<std::uint64_t> kept;  // empty with `all`: every row stays
    bool all;
  };
  // A limit of 0 is off. In "count skips frozen", ids 1 and 3 are frozen and do not use up the
  // limit of 2, so 5 and 6 stay with them. In "both", id 2 is 7 minutes old and goes by age; of
  // the unfrozen 3 to 8 the newest three stay, with the frozen 1. The clock case has now at 4
  // minutes and an age of 5: the unsigned subtraction would wrap round to a huge time and drop
  // every row.
  const Case cases[] = {
      {"both off", 5, {}, 0, 0, now, {}, true},
      {"count", 6, {}, 0, 4, now, {3, 4, 5, 6}, false},
      {"count skips frozen", 6, {0, 2}, 0, 2, now, {1, 3, 5, 6}, false},
      {"count at the limit", 3, {}, 0, 3, now, {}, true},
      {"age", 6, {}, 3, 0, now, {4, 5, 6}, false},  // caught 3 minutes ago stays
      {"age keeps frozen", 6, {1}, 3, 0, now, {2, 4, 5, 6}, false},
      {"age before the clock can count back", 3, {}, 5, 0, 4 * kMinute, {}, true},
      {"both", 8, {0}, 6, 3, now, {1, 6, 7, 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProcessRow> rows = agedRows(c.rows, c.now, c.frozen);
    // The result has to match what happened to the rows, as it tells the caller whether anything
    // changed.
    const bool removed = pruneRows(rows, c.minutes, c.limit, c.now);
    std::vector<std::uint64_t> ids;
    for (const ProcessRow& row : rows) ids.push_back(row.id);
    if (c.all) {
      EXPECT_FALSE(removed);
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.rows));
    } else {
      EXPECT_TRUE(removed);
      EXPECT_EQ(ids, c.kept);
    }
  }
}

TEST(PruneRowsTest, HundredOfHundredTwentyKeepsFrozenWhereverTheyStand) {
  const std::uint64_t now = 1000000 * kMinute;
  // Frozen rows stand at both ends and in between, so a trim that simply cuts off the front of the
  // list would lose some of them.
  std::vector<ProcessRow> rows = agedRows(120, now, {0, 7, 30, 64, 119});
  ASSERT_TRUE(pruneRows(rows, 0, 100, now));
  // The limit counts the 115 unfrozen rows only: 100 of them stay, and the 5 frozen ones come on
  // top.
  EXPECT_EQ(rows.size(), 105u);
  std::vector<std::uint64_t> frozen;
  for (const ProcessRow& row : rows) {
    if (row.frozen) frozen.push_back(row.id);
  }
  EXPECT_EQ(frozen, (std::vector<std::uint64_t>{1, 8, 31, 65, 120}));
  // The 15 oldest unfrozen rows went: rows 2..7, 9..17.
  EXPECT_EQ(rows[2].id, 18u);
}

TEST_F(EngineAnswerTest, AutoCleanUsesTheCurrentSettings) {
  // Changed after the engine was made and then published, so the clean must read the settings when
  // it runs and not keep those from its start.
  config->settings.activityAutoCleanRows = 2;
  config->publish();
  for (int i = 0; i < 4; ++i) addRow(kNoSuchPid - 4 * i, 0, L"C:\\x\\q.exe", L"", false);
  // autoCleanActivity is called with the rows lock already held and so must not take it itself; a
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(engine->rowsMutex);
  EXPECT_TRUE(engine->autoCleanActivity());
  EXPECT_EQ(engine->rows.size(), 2u);
  // With two rows left and a limit of two there is nothing to remove, so the second call reports
  // no change.
  EXPECT_FALSE(engine->autoCleanActivity());
}

TEST_F(EngineAnswerTest, AutorunRowsAreEmptyWithoutTheAutostartSide) { EXPECT_TRUE(engine->autorunRows().empty()); }

}  // namespace
}  // namespace corvantis
