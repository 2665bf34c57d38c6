// What comes after the end without its stop of a process that held a program its parent created
// suspended (as a browser starts a sandboxed child): the last resort takes back the engine's
// suspension and writes that down, so the release after it (the restarted service's engine, or
// --release) takes back nothing more. The program has not run two seconds later, and runs once its
// parent resumes it; the parent's ResumeThread finds its own suspension still there.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "engine/catching_engine.h"
#include "engine/child_process.h"
#include "engine/control_gate.h"
#include "engine/engine.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/suspended_child.h"
#include "service/unplanned_end.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::SuspendedChild;

constexpr DWORD kNotBeforeMs = 2000;  // the child must not run this long after it was let go
// The holder's engine catches the child, then its end runs its parts: well within this.
constexpr DWORD kHeldAndEndedMs = 90000;

// The holder, a helper run of this test program (test::HelperRun): an engine over the folder holds
// the child, the real guard is put in place over its journal, and the run ends through
// std::terminate, as a service whose exception no code caught.
constexpr const wchar_t* kHolderVariable = L"CORVANTIS_TEST_UNPLANNED_END_HOLDER";

void runHolder(const std::wstring& job) {
  const std::unique_ptr<test::Monitoring> held = test::holdTheChild(job);
  service::UnplannedEndGuard guard(service::UnplannedEnd{dataDir(), {}, {}, L"The holder"});
  std::terminate();
}

[[maybe_unused]] const bool holderMode = test::HelperRun::serveIfAsked(kHolderVariable, runHolder);

enum class Next { engine, release };

TEST(UnplannedEndRestart, WhatTheLastResortTookBackIsNotTakenBackAgain) {
  const struct {
    const char* name;
    Next next;
  } cases[] = {
      {"the next engine", Next::engine},
      {"--release", Next::release},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDataDir data;
    const std::wstring name = test::uniqueName(L"ended_holders_child");
    const std::wstring program = test::childCopy(data.path(), name);
    SuspendedChild child;
    ASSERT_TRUE(child.start(program, true));

    test::HelperRun holder;
    ASSERT_EQ(holder.run(kHolderVariable, test::holdJob(name, child.createEventName(), data.path()), kHeldAndEndedMs),
              test::HelperRun::Outcome::ended);
    ASSERT_TRUE(child.findChild());
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the last resort took back the engine's suspension";
    const std::string journal = test::readFileBytes(freezeJournalPath(data.path()));
    EXPECT_NE(journal.find(journalHoldLine(child.pid(), child.createTime())), std::string::npos) << journal;
    EXPECT_NE(journal.find(journalReleaseLine(child.pid(), child.createTime())), std::string::npos) << journal;

    switch (c.next) {
      case Next::engine: {
        test::Monitoring next(data.path(), name, true);
        next.engine = std::make_unique<Engine>(next.config, next.rules, next.seams);
        break;
      }
      case Next::release:
        EXPECT_EQ(releaseFromJournal(data.path()), 0u);
        break;
    }
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

// The real guard's end in the process that holds the child, while the process goes on meanwhile
// (a stop past its deadline is still running by definition): a stream of answers on the held row,
// or the stop's release, arriving once the end has begun takes nothing back; the last resort alone
// takes back the engine's suspension, once, and writes it down.
TEST(UnplannedEndRestart, NothingElseTakesItBackOnceTheEndHasBegun) {
  enum class During { answers, stopAndRelease };
  const struct {
    const char* name;
    During during;
  } cases[] = {
      {"answers on its row", During::answers},
      {"the stop and its release", During::stopAndRelease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CatchingFolder caught(L"held_at_the_end", true);
    const test::ScopedDataDir& data = caught.data;
    test::Monitoring& monitoring = caught.monitoring;
    monitoring.start();
    SuspendedChild child;
    ASSERT_TRUE(child.start(caught.program));
    ASSERT_TRUE(child.findChild());
    const std::optional<ProcessRow> row =
        monitoring.rowOnce(child.pid(), [](const ProcessRow& r) { return r.status == ProcessStatus::Suspended; });
    ASSERT_TRUE(row) << "the engine never held the child";
    ASSERT_EQ(lowestThreadSuspendCount(child.pid()), 2);

    // Whatever the process does while it ends begins once the end has shut the gate.
    std::atomic<bool> endDone{false};
    std::thread meanwhile([&] {
      while (!controlGateClosed() && !endDone.load()) Sleep(1);
      if (c.during == During::stopAndRelease) {
        monitoring.engine->stopAndRelease();
        return;
      }
      for (const ULONGLONG until = GetTickCount64() + 1000; GetTickCount64() < until;) monitoring.engine->allowOnce(row->id);
    });
    {
      service::UnplannedEnd end{data.path(), {}, [](UINT) {}, L"The holder"};
      service::UnplannedEndGuard guard(std::move(end));
      service::EndCause overdue{service::EndCause::Kind::stopOverdue};
      overdue.deadlineMs = 25000;
      service::endWithoutStop(overdue);
      endDone.store(true);
      meanwhile.join();
    }
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "taken back again while the end went on";
    monitoring.engine.reset();
    test_seams::reopenControlGate();
    EXPECT_EQ(releaseFromJournal(data.path()), 0u) << "the journal does not say what the end took back";
    EXPECT_EQ(child.waitsForItsParent(kNotBeforeMs), "");
  }
}

}  // namespace
}  // namespace corvantis
