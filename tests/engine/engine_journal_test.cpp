// The engine's frozen.journal against the end of the program at the worst moment: a start the
// capture froze is listed before anything else is done with it, so a holder killed right after
// the freeze, while its triage is busy and its journal writer waits, leaves nothing suspended that
// a release from the journal does not resume.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingChild;

// The holder of the kill test, a helper run of this test program (test::HelperRun). It builds an
// engine over the folder whose triage is busy with the first start (its filter keeps the triage
// thread there) and whose journal writer waits, and hands it one poll round with both starts, as
// the poller does.
constexpr const wchar_t* kHolderVariable = L"CORVANTIS_TEST_ENGINE_HOLDER";

ProcessEvent pollStart(std::uint32_t pid, std::uint64_t createTime) {
  ProcessEvent event;
  event.started = true;
  event.pid = pid;
  event.createTime = createTime;
  event.parentPid = GetCurrentProcessId();
  event.image = L"count_probe.exe";  // the poller knows the name only
  event.source = CaptureSource::poll;
  event.seenAt = steadyMilliseconds();
  return event;
}

void runHolder(const std::wstring& job) {
  // "<busy pid> <busy creation time> <pid> <creation time> <folder>"
  wchar_t* next = nullptr;
  const auto busyPid = static_cast<std::uint32_t>(std::wcstoul(job.c_str(), &next, 10));
  const std::uint64_t busyCreated = std::wcstoull(next, &next, 10);
  const auto pid = static_cast<std::uint32_t>(std::wcstoul(next, &next, 10));
  const std::uint64_t created = std::wcstoull(next, &next, 10);
  if (*next != L' ') ExitProcess(2);
  const std::wstring folder = next + 1;

  setDataDirOverride(folder);
  Config config(folder + L"\\settings.ini");
  config.settings.instantFreeze = true;
  config.publish();
  RuleStore rules(folder);
  rules.load();
  EngineSeams seams;
  seams.eventFilter = [busyPid, pid](const ProcessEvent& event) {
    if (event.pid != busyPid && event.pid != pid) return false;
    // The triage's look (the full path known by then) at the first start takes its time.
    if (event.pid == busyPid && event.image.find(L'\\') != std::wstring::npos) Sleep(60000);
    return true;
  };
  seams.journalWriterPause = [] { Sleep(60000); };
  seams.virusTotalCachePath = folder + L"\\vt_cache.tsv";
  Engine engine(config, rules, std::move(seams));
  engine.startJournalWriter();
  engine.startTriage();

  std::vector<ProcessEvent> round{pollStart(busyPid, busyCreated), pollStart(pid, created)};
  engine.deliverRound(round);
  // Killed with the engine as it is: its destructor never runs.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool holderMode = test::HelperRun::serveIfAsked(kHolderVariable, runHolder);

TEST(EngineJournalTest, AStartFrozenByTheCaptureIsListedBeforeItIsHandedOn) {
  test::ScopedDataDir data;
  CountingChild busy, started;
  ASSERT_TRUE(busy.start());
  ASSERT_TRUE(started.start());

  test::HelperRun holder;
  ASSERT_TRUE(holder.start(kHolderVariable, std::to_wstring(busy.pid()) + L" " + std::to_wstring(busy.createTime()) +
                                                L" " + std::to_wstring(started.pid()) + L" " +
                                                std::to_wstring(started.createTime()) + L" " + data.path()));
  EXPECT_TRUE(started.standsStillFor(200)) << "the holder did not freeze it";

  // Killed in the window: the round is handed over, its triage busy, its writer waiting.
  ASSERT_TRUE(holder.kill());

  std::vector<JournalEntry> listed = readFreezeJournal(freezeJournalPath(data.path()));
  std::sort(listed.begin(), listed.end(), [](const JournalEntry& a, const JournalEntry& b) { return a.pid < b.pid; });
  std::vector<JournalEntry> frozen{{busy.pid(), busy.createTime()}, {started.pid(), started.createTime()}};
  std::sort(frozen.begin(), frozen.end(), [](const JournalEntry& a, const JournalEntry& b) { return a.pid < b.pid; });
  EXPECT_EQ(listed, frozen);

  EXPECT_EQ(releaseFromJournal(data.path()), 2u);
  for (CountingChild* child : {&busy, &started}) {
    EXPECT_EQ(lowestThreadSuspendCount(child->pid()), 0);
    EXPECT_TRUE(child->advancesWithin(2000));
  }
}

}  // namespace
}  // namespace corvantis
