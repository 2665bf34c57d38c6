// A program its parent created suspended (CREATE_SUSPENDED, as a browser, an installer or a debugger
// starts a child, sets it up and then resumes it), with the engine catching starts: the engine
// freezes it too, and whatever lets it go (a rule, its check, an answer, the release after the
// engine that froze it was killed) takes back the engine's one suspension only. The program then
// has not run two seconds later, and runs once its parent resumes it; the parent's ResumeThread
// finds its own suspension still there.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/catching_engine.h"
#include "engine/suspended_child.h"
#include "engine/engine.h"
#include "engine/failure_release.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/control_gate.h"
#include "engine/held_set.h"
#include "engine/other_programs_thread.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingChild;
using test::childCopy;
using test::Monitoring;
using test::SuspendedChild;
using test::kCatchMs;
using test::uniqueName;

constexpr DWORD kNotBeforeMs = 2000;  // the child must not run this long after it was let go

enum class LetGo { rule, check, answer };

TEST(SuspendedStart, LetGoByTheEngineTheChildWaitsForItsParent) {
  struct Case {
    const char* name;
    LetGo how;
  } cases[] = {
      {"a rule lets it go", LetGo::rule},
      {"its check lets it go", LetGo::check},
      {"an answer lets it go", LetGo::answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CatchingFolder caught(L"sandboxed", c.how == LetGo::answer);
    const std::wstring& program = caught.program;
    Monitoring& monitoring = caught.monitoring;
    if (c.how == LetGo::rule) {
      const FileHashes hashes = hashFileAtPath(program);
      ASSERT_TRUE(monitoring.rules.add(ListKind::Trust, program, &hashes, L"test"));
    }
    monitoring.start();

    SuspendedChild child;
    ASSERT_TRUE(child.start(program));
    ASSERT_TRUE(child.findChild());
    std::optional<ProcessRow> row = monitoring.rowOnce(child.pid(), [&](const ProcessRow& r) {
      return c.how == LetGo::answer ? r.status == ProcessStatus::Suspended : !r.frozen && r.status != ProcessStatus::Analyzing;
    });
    ASSERT_TRUE(row) << "the engine never decided on the child";
    EXPECT_GE(row->freezeMs, 0) << "the capture did not freeze it";
    if (c.how == LetGo::rule) EXPECT_EQ(row->status, ProcessStatus::Trusted);
    if (c.how == LetGo::check) EXPECT_EQ(row->status, ProcessStatus::Flagged);
    if (c.how == LetGo::answer) {
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 2) << "held: its parent's suspension and the engine's";
      monitoring.engine->allowOnce(row->id);
      ASSERT_TRUE(monitoring.rowOnce(child.pid(), [](const ProcessRow& r) { return !r.frozen; }));
    }
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

// ---- The release after the engine that froze the child was killed ----

// The holder, a helper run of this test program (test::HelperRun): an engine monitoring the folder
// that holds every unsigned program; it lets the parent create its child and waits until the
// engine holds it, then is killed with the engine as it is.
constexpr const wchar_t* kHolderVariable = L"CORVANTIS_TEST_SUSPENDED_START_HOLDER";

void runHolder(const std::wstring& job) {
  const std::unique_ptr<Monitoring> held = test::holdTheChild(job);
  // Killed with the engine as it is: its destructor never runs.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool holderMode = test::HelperRun::serveIfAsked(kHolderVariable, runHolder);

enum class Release { command, nextEngine, lastResort };

TEST(SuspendedStart, ReleasedAfterTheKillOfItsHolderTheChildWaitsForItsParent) {
  struct Case {
    const char* name;
    Release release;
  } cases[] = {
      {"--release (the service's start runs it too)", Release::command},
      {"the next engine", Release::nextEngine},
      {"a last resort over the journal", Release::lastResort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDataDir data;
    const std::wstring name = uniqueName(L"held_child");
    const std::wstring program = childCopy(data.path(), name);
    SuspendedChild child;
    ASSERT_TRUE(child.start(program, true));

    test::HelperRun holder;
    ASSERT_TRUE(holder.start(kHolderVariable, test::holdJob(name, child.createEventName(), data.path())));
    ASSERT_TRUE(child.findChild());
    ASSERT_TRUE(holder.kill());
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 2) << "frozen by the holder on top of its parent's suspension";
    const std::vector<JournalEntry> listed{{child.pid(), child.createTime()}};
    EXPECT_EQ(readFreezeJournal(freezeJournalPath(data.path())), listed);

    switch (c.release) {
      case Release::command:
        EXPECT_EQ(releaseFromJournal(data.path()), 1u);
        break;
      case Release::nextEngine: {
        Monitoring next(data.path(), name, true);
        next.engine = std::make_unique<Engine>(next.config, next.rules, next.seams);
        break;
      }
      case Release::lastResort: {
        FailureRelease release(data.path());
        EXPECT_EQ(release.run(5000), 1u);
        test_seams::reopenControlGate();
        break;
      }
    }
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

// A previous run's suspension taken back while the journal cannot be rewritten (a reader has it
// open without letting it be replaced), by the next engine or by --release: the file says it was
// taken back, so the last resort after it leaves the parent's suspension.
TEST(SuspendedStart, APreviousRunsSuspensionTakenBackIsNotTakenBackAgainWhenTheRewriteFails) {
  enum class TakenBackBy { nextEngine, release };
  for (const TakenBackBy by : {TakenBackBy::nextEngine, TakenBackBy::release}) {
    SCOPED_TRACE(by == TakenBackBy::nextEngine ? "the next engine" : "--release");
    test::ScopedDataDir data;
    const std::wstring name = uniqueName(L"restored_child");
    const std::wstring program = childCopy(data.path(), name);
    SuspendedChild child;
    ASSERT_TRUE(child.start(program));
    ASSERT_TRUE(child.findChild());
    ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
    {
      FrozenJournal journal(data.path());
      journal.appendHold(child.pid(), child.createTime());
    }
    ASSERT_EQ(lowestThreadSuspendCount(child.pid()), 2);
    {
      Handle reader(CreateFileW(freezeJournalPath(data.path()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
      ASSERT_TRUE(reader);
      std::unique_ptr<Monitoring> next;
      if (by == TakenBackBy::nextEngine) {
        next = std::make_unique<Monitoring>(data.path(), name, true);
        next->engine = std::make_unique<Engine>(next->config, next->rules, next->seams);
      } else {
        EXPECT_EQ(releaseFromJournal(data.path()), 1u);
      }
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the previous run's suspension was not taken back";
      const std::vector<JournalEntry> stillListed = readFreezeJournal(freezeJournalPath(data.path()));
      EXPECT_TRUE(stillListed.empty()) << "the journal still lists the suspension taken back: " << stillListed.size();
      FailureRelease release(data.path());
      release.run(5000);
      test_seams::reopenControlGate();
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the last resort took back the parent's suspension";
    }
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

// ---- Two release paths that meet ----

// A held child: its parent created it suspended, and the engine holds it for the user's answer on
// top of that (two suspensions). Its row, once held; nullopt when the engine never held it.
std::optional<ProcessRow> holdChild(Monitoring& monitoring, SuspendedChild& child, const std::wstring& program) {
  if (!child.start(program) || !child.findChild()) return std::nullopt;
  return monitoring.rowOnce(child.pid(), [](const ProcessRow& r) { return r.status == ProcessStatus::Suspended; });
}

// What takes the engine's suspension back in the tests below: an answer on the row, the stop's
// release or the engine's end.
enum class After { answer, stopAndRelease, engineEnd };

struct AfterCase {
  const char* name;
  After after;
};
constexpr AfterCase kAfterCases[] = {
    {"the row answered", After::answer},
    {"the stop and release", After::stopAndRelease},
    {"the engine's end", After::engineEnd},
};

void takeBack(After after, Monitoring& monitoring, std::uint64_t rowId) {
  switch (after) {
    case After::answer:
      monitoring.engine->allowOnce(rowId);
      break;
    case After::stopAndRelease:
      monitoring.engine->stopAndRelease();
      break;
    case After::engineEnd:
      monitoring.engine.reset();
      break;
  }
}

// Once the last resort has begun (its gate shut, the journal read and what it lists taken back),
// no other path of the process takes a suspension back: an answer, the stop's release and the
// engine's end leave the parent's suspension.
TEST(SuspendedStart, NothingIsTakenBackOnceTheLastResortHasBegun) {
  for (const AfterCase& c : kAfterCases) {
    SCOPED_TRACE(c.name);
    test::CatchingFolder caught(L"last_resort_child", true);
    const test::ScopedDataDir& data = caught.data;
    const std::wstring& program = caught.program;
    Monitoring& monitoring = caught.monitoring;
    monitoring.start();
    SuspendedChild child;
    const std::optional<ProcessRow> row = holdChild(monitoring, child, program);
    ASSERT_TRUE(row) << "the engine never held the child";
    ASSERT_EQ(lowestThreadSuspendCount(child.pid()), 2);

    FailureRelease release(data.path());
    EXPECT_EQ(release.run(5000), 1u);
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the last resort did not take back the engine's";
    takeBack(c.after, monitoring, row->id);
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "taken back again after the last resort";
    monitoring.engine.reset();
    test_seams::reopenControlGate();
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

// A stop while the child's check is under way: the stop's release takes back the engine's
// suspension, and the check, cut short by the stop, does not take it back a second time.
TEST(SuspendedStart, AStopDuringItsCheckTakesItBackOnce) {
  test::CatchingFolder caught(L"checked_child", true);
  const std::wstring& program = caught.program;
  Monitoring& monitoring = caught.monitoring;
  Handle checking(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> releasedDuringTheCheck{false};
  // The check waits in the classifier until the stop has released what the engine held, then ends
  // as a hash the stop cut short.
  monitoring.seams.classify = [&](const std::wstring&, const std::wstring&) {
    SetEvent(checking.get());
    for (const ULONGLONG until = GetTickCount64() + kCatchMs; GetTickCount64() < until; Sleep(5)) {
      if (monitoring.engine->startFrozen.empty()) {
        releasedDuringTheCheck.store(true);
        break;
      }
    }
    return FileVerdict();
  };
  monitoring.start();
  SuspendedChild child;
  ASSERT_TRUE(child.start(program));
  ASSERT_TRUE(child.findChild());
  ASSERT_EQ(WaitForSingleObject(checking.get(), kCatchMs), WAIT_OBJECT_0) << "the child's check never began";
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 2) << "frozen at its start on top of its parent's suspension";
  monitoring.engine->stopAndRelease();
  EXPECT_TRUE(releasedDuringTheCheck.load());
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1);
  monitoring.engine.reset();
  EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
}

// A thread another program creates suspended in the held process (a debugger's, an injector's, a
// launcher's CreateRemoteThread with CREATE_SUSPENDED) keeps its suspension whatever takes the
// engine's back: only the threads the freeze suspended are resumed. (The held program's parent made
// it suspended and let it go while it was held, so the engine's suspension is its only one.)
TEST(SuspendedStart, AThreadAnotherMadeSuspendedInAHeldProcessStaysSuspended) {
  for (const AfterCase& c : kAfterCases) {
    SCOPED_TRACE(c.name);
    test::CatchingFolder caught(L"injected", true);
    const std::wstring& program = caught.program;
    Monitoring& monitoring = caught.monitoring;
    monitoring.start();
    SuspendedChild held;
    const std::optional<ProcessRow> row = holdChild(monitoring, held, program);
    ASSERT_TRUE(row) << "the engine never held it";
    // Its parent lets it go: the engine's suspension is all that holds it.
    EXPECT_EQ(held.resumeByParent(), 2) << "its parent's suspension and the engine's";
    EXPECT_TRUE(held.standsStillFor(300));

    test::OtherProgramsThread injected(held.pid());
    ASSERT_TRUE(injected) << injected.error();

    takeBack(c.after, monitoring, row->id);
    EXPECT_TRUE(held.advancesWithin(5000)) << "it does not run again";
    injected.expectItKeptItsSuspensionAndRunsWhenLetGo();
  }
}

// Another thread's release of a held program has claimed it and not resumed it yet, as an answer
// or a time-out does while the tests below meet it.
class ReleaseUnderWay : public ::testing::Test {
 protected:
  void SetUp() override {
    monitoring.engine = std::make_unique<Engine>(monitoring.config, monitoring.rules, monitoring.seams);
    ASSERT_TRUE(child.start(caught.program));
    identity = JournalEntry{child.pid(), child.createTime()};
    ASSERT_EQ(engine().freezeProcess(identity.pid, identity.createTime), Engine::Freeze::frozen);
    EXPECT_TRUE(engine().isFrozen(identity.pid, identity.createTime));
    ASSERT_EQ(engine().startFrozen.claim(identity, &taken), HeldSet::Claim::claimed);
  }
  Engine& engine() { return *monitoring.engine; }

  test::CatchingFolder caught{L"release_under_way", false};
  Monitoring& monitoring = caught.monitoring;
  CountingChild child;
  JournalEntry identity;
  Suspension taken;  // what the other thread's release took with its claim
};

// A hold decided meanwhile waits for that release and suspends the process anew: the row never
// says Suspended while the program runs.
TEST_F(ReleaseUnderWay, AHoldMeanwhileSuspendsItAnewOnceTheReleaseIsThrough) {
  EXPECT_FALSE(engine().isFrozen(identity.pid, identity.createTime)) << "one being released counted as held";
  std::thread releaser([&] {
    Sleep(200);
    const JournalResume outcome = taken.resume() ? JournalResume::resumed : JournalResume::stillSuspended;
    engine().startFrozen.settle(identity, outcome);
  });
  const Engine::Freeze freeze = engine().freezeProcess(identity.pid, identity.createTime);
  releaser.join();
  EXPECT_EQ(freeze, Engine::Freeze::frozen);
  EXPECT_TRUE(engine().isFrozen(identity.pid, identity.createTime));
  EXPECT_TRUE(child.standsStillFor(300)) << "the hold made while it was released was never made";
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1);
  EXPECT_EQ(engine().releaseProcess(identity.pid, identity.createTime), JournalResume::resumed);
  EXPECT_TRUE(child.advancesWithin(2000));
}

// The release of everything held meets it, and the other thread's resume then fails: the entry
// stays the other thread's, so it stays held and listed, and is not left suspended with nothing
// naming it.
TEST_F(ReleaseUnderWay, AReleaseOfAllLeavesTheEntryToTheReleaseUnderWay) {
  const std::wstring journal = freezeJournalPath(caught.data.path());
  engine().releaseAllHeld();
  EXPECT_TRUE(child.standsStillFor(200)) << "the release of all took back the other thread's";
  // The other thread's resume failed while the process runs: it keeps its suspension on record.
  engine().startFrozen.settle(identity, JournalResume::stillSuspended, std::move(taken));
  EXPECT_TRUE(engine().isFrozen(identity.pid, identity.createTime)) << "the entry was dropped while it was released";
  engine().writeFreezeJournal();
  EXPECT_EQ(readFreezeJournal(journal), std::vector<JournalEntry>{identity});
  EXPECT_EQ(engine().releaseAllHeld(), 1u);
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_TRUE(readFreezeJournal(journal).empty());
}

}  // namespace
}  // namespace corvantis
