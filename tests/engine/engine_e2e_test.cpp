// The engine with real processes: monitoring runs with instant freeze, the snapshot poller catches
// the helper programs this test starts (the kernel trace cannot run here), the start path freezes
// them, the check holds them for the user (unsigned programs are held with "Any unsigned image"),
// and the answers and the engine's end let them go. The engine's event filter keeps it away from
// every other program of this machine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/rules_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::ChildProcess;
using test::CountingChild;

constexpr DWORD kCatchMs = 30000;  // a start is caught, frozen, checked and held well within this, even on a loaded machine

class EngineEndToEnd : public ::testing::Test {
 protected:
  EngineEndToEnd() {
    config.settings.instantFreeze = true;
    config.settings.pollIntervalMs = 10;
    config.settings.catchMode = 1;
    config.settings.any = true;  // every unsigned program waits for the user
    config.publish();
  }

  std::unique_ptr<Engine> makeEngine(std::function<void()> monitoringBegins = {}) {
    const std::wstring countProbe = pathKey(test::testBinaryFolder() + L"\\count_probe.exe");
    const std::wstring exitProbe = pathKey(test::testBinaryFolder() + L"\\exit_probe.exe");
    EngineSeams seams;
    seams.eventFilter = [countProbe, exitProbe](const ProcessEvent& event) {
      if (event.image.empty()) return false;
      // Other tests start the same probes: act only on this process's own children.
      if (event.started && event.parentPid != GetCurrentProcessId()) return false;
      const std::wstring key = pathKey(event.image);
      return key == countProbe || key == exitProbe;
    };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    seams.monitoringBegins = std::move(monitoringBegins);
    auto engine = std::make_unique<Engine>(config, rules, seams);
    engine->onAlert = [this](const Alert& alert) {
      std::lock_guard<std::mutex> lock(alertMutex);
      alerts.push_back(alert);
    };
    return engine;
  }

  // The row of the process once it has the status; a default row (id 0) when it never gets it.
  ProcessRow waitForRow(Engine& engine, std::uint32_t pid, ProcessStatus status, DWORD ms = kCatchMs) {
    for (DWORD waited = 0;; waited += 20) {
      for (const ProcessRow& row : engine.processRows()) {
        if (row.pid == pid && row.status == status) return row;
      }
      if (waited >= ms) break;
      Sleep(20);
    }
    ADD_FAILURE() << "pid " << pid << " never reached status " << static_cast<int>(status);
    return {};
  }

  // Starts count_probe.exe and waits until the engine holds it; its row (id 0 when it never was).
  // The program may be frozen before it counts once, so the start's own wait for the first count
  // is not required to succeed.
  ProcessRow startHeld(Engine& engine, CountingChild& child) {
    child.start();
    EXPECT_NE(child.pid(), 0u);
    return waitForRow(engine, child.pid(), ProcessStatus::Suspended);
  }

  bool alerted(std::uint64_t rowId) {
    std::lock_guard<std::mutex> lock(alertMutex);
    for (const Alert& alert : alerts) {
      if (alert.id == rowId) return true;
    }
    return false;
  }

  std::string journalText() const { return test::readFileBytes(data.path() + L"\\frozen.journal"); }
  bool journalLists(std::uint32_t pid) const {
    return journalText().find(std::to_string(pid) + "\t") != std::string::npos;
  }

  test::ScopedDataDir data;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::mutex alertMutex;
  std::vector<Alert> alerts;
};

TEST_F(EngineEndToEnd, UnsignedProgramIsCaughtFrozenCheckedAndHeld) {
  auto engine = makeEngine();
  test::LogWatch log;
  engine->start();
  EXPECT_EQ(log.count(L"Kernel tracing unavailable: OpenTrace failed (5). Using fast snapshot capture only.",
                      Level::Warning),
            1u);
  EngineStatus status = engine->status();
  ASSERT_TRUE(status.running);
  EXPECT_FALSE(status.kernelTracing);
  EXPECT_NE(status.traceProblem.find(L"(5)"), std::wstring::npos) << std::string(status.traceProblem.begin(), status.traceProblem.end());

  CountingChild child;
  ProcessRow row = startHeld(*engine, child);
  ASSERT_NE(row.id, 0u);
  EXPECT_TRUE(row.frozen);
  EXPECT_EQ(row.capturedBy, CaptureSource::poll);
  EXPECT_GE(row.freezeMs, 0) << "frozen at its start, before the check";
  EXPECT_EQ(row.started, child.createTime());
  EXPECT_EQ(row.reason, L"Any unsigned image");
  EXPECT_EQ(row.sha256.size(), 64u);
  EXPECT_TRUE(alerted(row.id));
  EXPECT_TRUE(child.standsStillFor(300));
  EXPECT_TRUE(journalLists(child.pid()));
  EXPECT_EQ(engine->status().heldNow, 1u);
}

// Programs started in the moment monitoring starts (after it began, before the first snapshot finds
// them; the kernel trace cannot run here) are new: every one is frozen and held, in either catch
// mode, not taken for a program that ran before.
TEST_F(EngineEndToEnd, ProgramsStartedAsMonitoringStartsAreAllFrozen) {
  for (const int catchMode : {1, 0}) {
    SCOPED_TRACE(catchMode);
    config.settings.catchMode = catchMode;
    config.publish();
    std::vector<std::unique_ptr<CountingChild>> children;
    auto engine = makeEngine([&children] {
      for (int i = 0; i < 4; ++i) {
        children.push_back(std::make_unique<CountingChild>());
        children.back()->start();
      }
    });
    engine->start();
    ASSERT_EQ(children.size(), 4u);
    for (const auto& child : children) {
      ASSERT_NE(child->pid(), 0u);
      const ProcessRow row = waitForRow(*engine, child->pid(), ProcessStatus::Suspended, 10000);
      EXPECT_TRUE(row.frozen) << child->pid();
      EXPECT_FALSE(row.alreadyRunning) << child->pid();
      EXPECT_EQ(row.capturedBy, CaptureSource::poll) << child->pid();
      EXPECT_TRUE(child->standsStillFor(300)) << child->pid();
    }
    EXPECT_EQ(engine->status().heldNow, children.size());
    engine.reset();  // releases them
    children.clear();
  }
}

TEST_F(EngineEndToEnd, AllowOnceLetsTheProgramRunToItsEnd) {
  auto engine = makeEngine();
  engine->start();
  ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"7 300"));
  ProcessRow row = waitForRow(*engine, child.pid(), ProcessStatus::Suspended);
  ASSERT_NE(row.id, 0u);
  EXPECT_FALSE(child.waitForExit(1000)) << "a held program must not end by itself";

  engine->allowOnce(row.id);
  ASSERT_TRUE(child.waitForExit(10000));
  EXPECT_EQ(child.exitCode(), 7u);
  EXPECT_FALSE(journalLists(child.pid()));
  EXPECT_EQ(engine->status().heldNow, 0u);
}

TEST_F(EngineEndToEnd, TerminateEndsTheHeldProgram) {
  auto engine = makeEngine();
  engine->start();
  CountingChild child;
  ProcessRow row = startHeld(*engine, child);
  ASSERT_NE(row.id, 0u);

  engine->terminate(row.id);
  EXPECT_TRUE(child.process().waitForExit(5000));
  waitForRow(*engine, child.pid(), ProcessStatus::Terminated, 2000);
  EXPECT_FALSE(journalLists(child.pid()));
}

TEST_F(EngineEndToEnd, TrustAddsTheRuleAndReleasesTheProgram) {
  auto engine = makeEngine();
  engine->start();
  CountingChild child;
  ProcessRow row = startHeld(*engine, child);
  ASSERT_NE(row.id, 0u);

  engine->trust(row.id);
  EXPECT_TRUE(child.advancesWithin(3000));
  EXPECT_EQ(rules.find(row.sha256), std::optional<ListKind>(ListKind::Trust));
  ProcessRow trusted = waitForRow(*engine, child.pid(), ProcessStatus::Trusted, 2000);
  EXPECT_FALSE(trusted.frozen);

  // The next start of the trusted program is neither frozen for long nor held.
  CountingChild again;
  again.start();
  EXPECT_TRUE(again.advancesWithin(3000));
}

TEST_F(EngineEndToEnd, StopKeepsHeldProgramsAndTheEngineEndResumesThemAll) {
  CountingChild first, second;
  {
    auto engine = makeEngine();
    engine->start();
    ASSERT_NE(startHeld(*engine, first).id, 0u);
    ASSERT_NE(startHeld(*engine, second).id, 0u);

    engine->stop();
    EXPECT_TRUE(first.standsStillFor(300));
    EXPECT_TRUE(journalLists(first.pid()));
    EXPECT_TRUE(journalLists(second.pid()));
  }
  EXPECT_TRUE(first.advancesWithin(3000));
  EXPECT_TRUE(second.advancesWithin(3000));
  EXPECT_TRUE(journalText().empty());
}

}  // namespace
}  // namespace corvantis
