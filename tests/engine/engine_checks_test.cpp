// How long a check worker steps aside for the capture: never for a frozen start (its program waits
// for the check), at most the budget in all for any other, whatever the stream of starts, and no
// longer once a frozen start waits in the queue.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/give_way.h"
#include "engine/check_bench.h"
#include "engine/child_process.h"

namespace corvantis {
namespace {

using test::CheckBench;
using test::CountingChild;

// The gate's clock: it moves only when the gate sleeps, and counts what it slept; `onSleep` runs
// after each slice (on the worker).
struct GateClock {
  std::mutex mutex;
  double now = 0;
  double slept = 0;
  std::function<void()> onSleep;
  StartGate::Clock clock() {
    return StartGate::Clock{[this] {
                              std::lock_guard<std::mutex> lock(mutex);
                              return now;
                            },
                            [this](int ms) {
                              {
                                std::lock_guard<std::mutex> lock(mutex);
                                now += ms;
                                slept += ms;
                              }
                              if (onSleep) onSleep();
                            }};
  }
  double sleptMs() {
    std::lock_guard<std::mutex> lock(mutex);
    return slept;
  }
};

std::uint64_t startsHandled(Engine& engine) {
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  return engine.statusRecord.startsHandled;
}

// Runs one worker until the queue is empty and `decided` holds, then stops it.
void runWorkerUntil(Engine& engine, const std::function<bool()>& decided) {
  std::thread worker([&engine] { engine.workerLoop(); });
  EXPECT_TRUE(test::eventually([&] { return engine.queuedChecks() == 0 && decided(); }));
  {
    std::lock_guard<std::mutex> lock(engine.queueMutex);
    engine.stopping.store(true);
  }
  engine.queueCondition.notify_all();
  worker.join();
  engine.stopping.store(false);
}

TEST(EngineChecksTest, AWorkerStepsAsideOnlyForChecksOfStartsNotFrozenAndWithinTheBudget) {
  struct Case {
    const char* name;
    bool frozen;
    SignatureStatus signature;
    bool trusted;  // on the trust list
    double expectSleptMs;
  };
  const Case cases[] = {
      {"a frozen signed program", true, SignatureStatus::Signed, false, 0},
      {"a frozen trusted program", true, SignatureStatus::Unsigned, true, 0},
      {"a frozen unknown program", true, SignatureStatus::Unsigned, false, 0},
      {"a running program", false, SignatureStatus::Unsigned, false, StartGate::kCheckBudgetMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateClock gate;
    CheckBench bench;
    Engine& engine = bench.makeEngine([&gate](EngineSeams& seams) { seams.startGateClock = gate.clock(); });
    // The capture keeps a start in hand all along, as under a dense stream of starts.
    StartGate::InHand stream(engine.startGate, 1);
    // A check steps aside at each of its steps: as many as a hash pass over a big file has.
    bench.classifyHook = [&bench](const std::wstring& path, const std::wstring& key, int) {
      for (int block = 0; block < 20; ++block) giveWay();
      std::lock_guard<std::mutex> lock(bench.mutex);
      return bench.facts[key];
    };
    CountingChild child;
    ASSERT_TRUE(child.start());
    const FileVerdict verdict = test::readableVerdict(test::shaOf(L'a'), c.signature);
    if (c.trusted) bench.rules.add(ListKind::Trust, processImagePath(child.pid()), &verdict.hashes, L"test");
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    bench.setFacts(item.image, verdict);
    if (c.frozen) {
      ASSERT_TRUE(bench.freeze(item));
    }
    engine.enqueueCheck(item);

    runWorkerUntil(engine, [&] { return startsHandled(engine) == 1; });
    EXPECT_DOUBLE_EQ(gate.sleptMs(), c.expectSleptMs);
    EXPECT_TRUE(child.advancesWithin(2000));
  }
}

TEST(EngineChecksTest, AFrozenStartInTheQueueEndsTheWaitOfTheCheckBeforeIt) {
  GateClock gate;
  CheckBench bench;
  Engine& engine = bench.makeEngine([&gate](EngineSeams& seams) { seams.startGateClock = gate.clock(); });
  StartGate::InHand stream(engine.startGate, 1);
  CountingChild running;
  CountingChild frozen;
  ASSERT_TRUE(running.start());
  ASSERT_TRUE(frozen.start());
  CheckItem runningItem = bench.itemFor(running.pid(), running.createTime());
  bench.setFacts(runningItem.image, test::readableVerdict(test::shaOf(L'b'), SignatureStatus::Unsigned));
  CheckItem frozenItem = bench.frozenItem(frozen, test::readableVerdict(test::shaOf(L'c'), SignatureStatus::Signed));
  constexpr int kSlicesBefore = 10;
  std::atomic<int> slices{0};
  // The frozen start comes while the worker steps aside for the running one's check.
  gate.onSleep = [&] {
    if (++slices == kSlicesBefore) engine.enqueueCheck(frozenItem);
  };
  engine.enqueueCheck(runningItem);

  runWorkerUntil(engine, [&] { return startsHandled(engine) == 2; });
  EXPECT_DOUBLE_EQ(gate.sleptMs(), kSlicesBefore * StartGate::kSliceMs);
  EXPECT_TRUE(frozen.advancesWithin(2000));
}

}  // namespace
}  // namespace corvantis
