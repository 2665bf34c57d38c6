// A program its parent created suspended (CREATE_SUSPENDED, as a browser, an installer or a debugger
// starts a child, sets it up and then resumes it), with the engine catching starts: the engine
// freezes it too, and whatever lets it go (a rule, its check, an answer, the release after the
// engine that froze it was killed) takes back the engine's one suspension only. The program then
// has not run two seconds later, and runs once its parent resumes it; the parent's ResumeThread
// finds its own suspension still there.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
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
#include "engine/suspension_gate.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::childCopy;
using test::Monitoring;
using test::SuspendedChild;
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
    test::ScopedDataDir data;
    const std::wstring name = uniqueName(L"sandboxed");
    const std::wstring program = childCopy(data.path(), name);
    Monitoring monitoring(data.path(), name, c.how == LetGo::answer);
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

enum class Release { command, serviceStart, nextEngine, lastResort };

TEST(SuspendedStart, ReleasedAfterTheKillOfItsHolderTheChildWaitsForItsParent) {
  struct Case {
    const char* name;
    Release release;
  } cases[] = {
      {"--release", Release::command},
      {"the service's start", Release::serviceStart},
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
      case Release::serviceStart:
        EXPECT_EQ(releaseAtServiceStart(data.path()), 1u);
        break;
      case Release::nextEngine: {
        Monitoring next(data.path(), name, true);
        next.engine = std::make_unique<Engine>(next.config, next.rules, next.seams);
        break;
      }
      case Release::lastResort: {
        FailureRelease release(data.path());
        EXPECT_EQ(release.run(5000), 1u);
        test_seams::reopenSuspensionGate();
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
      test_seams::reopenSuspensionGate();
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the last resort took back the parent's suspension";
    }
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

}  // namespace
}  // namespace corvantis
