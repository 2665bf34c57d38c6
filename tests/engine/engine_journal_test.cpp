// The engine's frozen.journal against the end of the program at the worst moment: a start the
// capture freezes is listed before it is suspended, so a holder killed between any two steps of
// the freeze, or right after it while its triage is busy and its journal writer waits, leaves
// nothing suspended that a release from the journal does not resume.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/control_gate.h"
#include "engine/ended_first_thread.h"
#include "engine/engine.h"
#include "engine/failure_release.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "engine/suspended_child.h"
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

ProcessEvent traceStart(std::uint32_t pid, std::uint64_t createTime) {
  ProcessEvent event = pollStart(pid, createTime);
  event.image = test::testBinaryFolder() + L"\\count_probe.exe";  // the trace knows the path
  event.source = CaptureSource::kernelTrace;
  return event;
}

// What an engine of these tests runs on: the folder's settings, with the instant freeze on, and
// rules, and the VirusTotal cache there; the test adds its own seams.
struct EngineBase {
  explicit EngineBase(const std::wstring& folder) : config(folder + L"\\settings.ini"), rules(folder) {
    config.settings.instantFreeze = true;
    config.publish();
    rules.load();
    seams.virusTotalCachePath = folder + L"\\vt_cache.tsv";
  }
  Config config;
  RuleStore rules;
  EngineSeams seams;
};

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
  EngineBase base(folder);
  EngineSeams& seams = base.seams;
  seams.eventFilter = [busyPid, pid](const ProcessEvent& event) {
    if (event.pid != busyPid && event.pid != pid) return false;
    // The triage's look (the full path known by then) at the first start takes its time.
    if (event.pid == busyPid && event.image.find(L'\\') != std::wstring::npos) Sleep(60000);
    return true;
  };
  seams.journalWriterPause = [] { Sleep(60000); };
  Engine engine(base.config, base.rules, std::move(seams));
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

// A stop that comes after the listing spares the starts not suspended yet: their intents are given
// up without a resume and never read as suspensions, so a suspension that is not the engine's stays
// as it was, and the next rewrite drops them.
TEST(EngineJournalTest, AStopBetweenTheListingAndTheSuspensionTakesTheListingBack) {
  test::ScopedDataDir data;
  CountingChild running, suspendedElsewhere;
  ASSERT_TRUE(running.start());
  ASSERT_TRUE(suspendedElsewhere.start());
  // Another program's suspension, there before the engine sees the start.
  ASSERT_TRUE(suspendProcess(suspendedElsewhere.pid(), suspendedElsewhere.createTime()));

  EngineBase base(data.path());
  EngineSeams& seams = base.seams;
  const std::vector<std::uint32_t> pids{running.pid(), suspendedElsewhere.pid()};
  const std::wstring journalPath = freezeJournalPath(data.path());
  Engine* engineOf = nullptr;
  JournalListing listedAtTheStop;
  std::vector<int> countsAtTheStop;
  // The look (the full path known) lets them be: only the capture step acts.
  seams.eventFilter = [pids](const ProcessEvent& event) {
    return std::find(pids.begin(), pids.end(), event.pid) != pids.end() &&
           event.image.find(L'\\') == std::wstring::npos;
  };
  seams.freezeStep = [&](FreezeStep step) {
    if (step != FreezeStep::listed) return;
    listedAtTheStop = readJournalListing(journalPath);
    for (std::uint32_t pid : pids) countsAtTheStop.push_back(lowestThreadSuspendCount(pid));
    engineOf->stopping.store(true);  // the stop comes now
  };
  Engine engine(base.config, base.rules, std::move(seams));
  engineOf = &engine;

  std::vector<ProcessEvent> round{pollStart(running.pid(), running.createTime()),
                                  pollStart(suspendedElsewhere.pid(), suspendedElsewhere.createTime())};
  engine.deliverRound(round);

  auto byPid = [](std::vector<JournalEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const JournalEntry& a, const JournalEntry& b) { return a.pid < b.pid; });
    return entries;
  };
  std::vector<JournalEntry> unconfirmed;
  for (const ProbedEntry& intent : listedAtTheStop.unconfirmed) unconfirmed.push_back(intent.entry);
  EXPECT_TRUE(listedAtTheStop.held.empty());
  EXPECT_EQ(byPid(unconfirmed), byPid({{running.pid(), running.createTime()},
                                       {suspendedElsewhere.pid(), suspendedElsewhere.createTime()}}));
  EXPECT_EQ(countsAtTheStop, (std::vector<int>{0, 1})) << "suspended before the journal listed them";
  EXPECT_TRUE(readFreezeJournal(journalPath).empty());
  EXPECT_TRUE(engine.startFrozen.empty());
  EXPECT_TRUE(engine.journal.rewriteDue()) << "the intents given up stay in the file";
  engine.writeFreezeJournal();
  EXPECT_EQ(GetFileAttributesW(journalPath.c_str()), INVALID_FILE_ATTRIBUTES) << "the rewrite left the intents";
  EXPECT_EQ(lowestThreadSuspendCount(running.pid()), 0);
  EXPECT_TRUE(running.advancesWithin(2000));
  EXPECT_EQ(lowestThreadSuspendCount(suspendedElsewhere.pid()), 1);
}

// ---- A journal that cannot be written ----

// A row of a running count_probe as the check makes it, not held; its id.
std::uint64_t addProbeRow(Engine& engine, std::uint32_t pid, std::uint64_t createTime) {
  ProcessRow row;
  row.pid = pid;
  row.started = createTime;
  row.path = test::testBinaryFolder() + L"\\count_probe.exe";
  row.name = L"count_probe.exe";
  row.status = ProcessStatus::Flagged;
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  row.id = engine.nextRowId++;
  engine.addRow(row);
  return row.id;
}

// The journal file held open by another program that shares nothing: no append or replacement
// gets through while it lives.
class LockedJournal {
 public:
  explicit LockedJournal(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) test::writeFileBytes(path, "");
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  bool locked() const { return static_cast<bool>(file_); }
  void unlock() { file_.reset(); }

 private:
  Handle file_;
};

// A freeze whose hold line the journal could not write is not made, whichever way the start comes:
// a poll round, a start of the kernel trace, or the hold of a row the check decided. The start is
// treated as one that could not be frozen.
TEST(EngineJournalTest, NothingIsSuspendedWhoseLineTheJournalCouldNotWrite) {
  enum class Way { pollRound, oneStart, rowHold };
  struct Case {
    const char* name;
    Way way;
  } cases[] = {{"a poll round", Way::pollRound}, {"one start", Way::oneStart}, {"a row's hold", Way::rowHold}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDataDir data;
    CountingChild child;
    ASSERT_TRUE(child.start());
    EngineBase base(data.path());
    // The look (the full path known) lets it be: only the freeze of the capture, or of the hold, acts.
    base.seams.eventFilter = [pid = child.pid()](const ProcessEvent& event) {
      return event.pid == pid && event.image.find(L'\\') == std::wstring::npos;
    };
    std::vector<FreezeStep> steps;
    int countAfterTheFreeze = -1;  // the child's suspensions right after the capture's freeze
    base.seams.freezeStep = [&, pid = child.pid()](FreezeStep step) {
      steps.push_back(step);
      if (step == FreezeStep::suspended) countAfterTheFreeze = lowestThreadSuspendCount(pid);
    };
    Engine engine(base.config, base.rules, std::move(base.seams));
    LockedJournal journal(freezeJournalPath(data.path()));
    ASSERT_TRUE(journal.locked());

    switch (c.way) {
      case Way::pollRound: {
        std::vector<ProcessEvent> round{pollStart(child.pid(), child.createTime())};
        engine.deliverRound(round);
        break;
      }
      case Way::oneStart:
        engine.handleEvent(traceStart(child.pid(), child.createTime()), false);
        break;
      case Way::rowHold: {
        const std::uint64_t id = addProbeRow(engine, child.pid(), child.createTime());
        engine.changeRows([&](RowWork& work) {
          if (ActivityRows::Edit edit = engine.rows.edit(id)) engine.hold(*edit, L"Unknown program", work);
        });
        const std::vector<ProcessRow> rows = engine.processRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows.front().frozen);
        EXPECT_NE(rows.front().reason.find(L"Could not be suspended (error 32)"), std::wstring::npos)
            << toUtf8(rows.front().reason);
        break;
      }
    }
    if (c.way != Way::rowHold) {
      EXPECT_EQ(countAfterTheFreeze, 0) << "the capture suspended it without a line in the journal";
      EXPECT_NE(std::find(steps.begin(), steps.end(), FreezeStep::takenBack), steps.end())
          << "its claim was not taken back";
    }
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0) << "suspended without a line in the journal";
    EXPECT_TRUE(engine.startFrozen.empty());
    journal.unlock();
    EXPECT_TRUE(readFreezeJournal(freezeJournalPath(data.path())).empty());
  }
}

// A rewrite that fails (another program has the file open) is tried again at the next tick, which
// writes the file once it can, without a change to ask for it.
TEST(EngineJournalTest, ARewriteThatFailedIsWrittenAtTheNextTick) {
  test::ScopedDataDir data;
  EngineBase base(data.path());
  Engine engine(base.config, base.rules, std::move(base.seams));
  const std::wstring path = freezeJournalPath(data.path());
  LockedJournal journal(path);
  ASSERT_TRUE(journal.locked());
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    engine.startFrozen.add({4321, 99});
  }
  engine.writeFreezeJournal();
  journal.unlock();
  EXPECT_TRUE(readFreezeJournal(path).empty()) << "written although the file was held open";
  engine.tick();
  EXPECT_EQ(readFreezeJournal(path), (std::vector<JournalEntry>{{4321, 99}}));
}

// The "end" answer holds the root of the tree while its descendants end: held through the journal,
// so an end of the program at that moment leaves it listed, and the release lets it run.
constexpr const wchar_t* kTreeEnderVariable = L"CORVANTIS_TEST_TREE_ENDER";

void runTreeEnder(const std::wstring& job) {
  // "<pid> <creation time> <folder>"
  wchar_t* next = nullptr;
  const auto pid = static_cast<std::uint32_t>(std::wcstoul(job.c_str(), &next, 10));
  const std::uint64_t created = std::wcstoull(next, &next, 10);
  if (*next != L' ') ExitProcess(2);
  const std::wstring folder = next + 1;
  setDataDirOverride(folder);
  EngineBase base(folder);
  base.seams.treeRootHeld = [] { TerminateProcess(GetCurrentProcess(), 9); };
  Engine engine(base.config, base.rules, std::move(base.seams));
  engine.terminate(addProbeRow(engine, pid, created));
  ExitProcess(5);  // the seam ends the run before
}

[[maybe_unused]] const bool treeEnderMode = test::HelperRun::serveIfAsked(kTreeEnderVariable, runTreeEnder);

TEST(EngineJournalTest, AnEndWhileATreesRootIsHeldLeavesNothingSuspendedAfterTheRelease) {
  test::ScopedDataDir data;
  CountingChild root;
  ASSERT_TRUE(root.start());
  test::HelperRun ender;
  ASSERT_EQ(ender.run(kTreeEnderVariable, std::to_wstring(root.pid()) + L" " + std::to_wstring(root.createTime()) +
                                              L" " + data.path()),
            test::HelperRun::Outcome::ended);
  EXPECT_EQ(lowestThreadSuspendCount(root.pid()), 1) << "the ender did not hold the root";
  EXPECT_EQ(readFreezeJournal(freezeJournalPath(data.path())),
            (std::vector<JournalEntry>{{root.pid(), root.createTime()}}));
  EXPECT_EQ(releaseFromJournal(data.path()), 1u);
  EXPECT_EQ(lowestThreadSuspendCount(root.pid()), 0);
  EXPECT_TRUE(root.advancesWithin(2000));
}

// ---- An end of the program between any two steps of the freeze ----

// How the starts reach the engine: in one poll round, or one at a time as the kernel trace hands
// them over.
enum class CatchMode { pollRound = 0, oneAtATime = 1 };
// What resumes them afterwards: the --release command (the service's start runs it too), the
// next engine over the folder, or the next run's last resort (it failed before its start read the
// journal).
enum class NextRelease { command = 0, nextEngine = 1, lastResort = 2 };
// How the program ends: killed, or as a failure ends it, through the last resort's release first.
enum class EndKind { kill = 0, lastResort = 1 };

// The walker, a helper run of this test program: it builds an engine over the folder as monitoring
// runs it, its triage and journal writer on threads of their own, hands it the starts of real
// programs and ends its own process, as a kill would or (EndKind::lastResort) as a failure does
// with the last resort's release first, after the given step of the freeze (it writes the step's
// name to "ended-at" in the folder first). Its triage waits at its
// look at the first start and its journal writer waits too, as a busy machine may leave them: what
// the capture step itself wrote is all the journal has.
constexpr const wchar_t* kWalkerVariable = L"CORVANTIS_TEST_FREEZE_WALKER";
constexpr const wchar_t* kEndedAtName = L"ended-at";

const char* freezeStepName(FreezeStep step) {
  switch (step) {
    case FreezeStep::opened:
      return "opened";
    case FreezeStep::listed:
      return "listed";
    case FreezeStep::made:
      return "made";
    case FreezeStep::suspended:
      return "suspended";
    case FreezeStep::takenBack:
      return "taken back";
    case FreezeStep::handedOver:
      return "handed over";
  }
  return "?";
}


// The "<count> <pid> <creation time> ..." of a helper run's job, from `next` on.
std::vector<JournalEntry> readIdentities(wchar_t*& next) {
  const std::size_t count = std::wcstoul(next, &next, 10);
  std::vector<JournalEntry> identities;
  for (std::size_t i = 0; i < count; ++i) {
    const auto pid = static_cast<std::uint32_t>(std::wcstoul(next, &next, 10));
    identities.push_back({pid, std::wcstoull(next, &next, 10)});
  }
  return identities;
}

// Notes each child that counts other than its parent's one suspension after the release that
// followed an end, and brings it back to that one where it can, for the next step.
void noteAllButTheParentsSuspension(const std::vector<std::unique_ptr<test::SuspendedChild>>& children, int step,
                                    const std::string& endedAt, std::vector<std::string>& wrong) {
  for (const auto& child : children) {
    const int count = lowestThreadSuspendCount(child->pid());
    if (count == 1) continue;
    wrong.push_back("after step " + std::to_string(step) + " (" + endedAt + "): pid " + std::to_string(child->pid()) +
                    " counts " + std::to_string(count) + " suspensions");
    if (count > 1) resumeProcess(child->pid(), child->createTime());
    if (count == 0) suspendProcess(child->pid(), child->createTime());  // it ran: the rest goes on as if not
  }
}

void runWalker(const std::wstring& job) {
  // "<catch mode> <end after step> <end kind> <count> <pid> <creation time> ... <folder>"
  wchar_t* next = nullptr;
  const auto mode = static_cast<CatchMode>(std::wcstoul(job.c_str(), &next, 10));
  const int endAfter = static_cast<int>(std::wcstoul(next, &next, 10));
  const auto endKind = static_cast<EndKind>(std::wcstoul(next, &next, 10));
  std::vector<ProcessEvent> starts;
  for (const auto& [pid, created] : readIdentities(next)) {
    starts.push_back(mode == CatchMode::pollRound ? pollStart(pid, created) : traceStart(pid, created));
  }
  if (*next != L' ') ExitProcess(2);
  const std::wstring folder = next + 1;

  setDataDirOverride(folder);
  EngineBase base(folder);
  EngineSeams& seams = base.seams;
  const DWORD captureThread = GetCurrentThreadId();
  seams.eventFilter = [starts, captureThread](const ProcessEvent& event) {
    if (std::none_of(starts.begin(), starts.end(), [&](const ProcessEvent& own) { return own.pid == event.pid; }))
      return false;
    if (GetCurrentThreadId() != captureThread) Sleep(60000);  // the triage's look takes its time
    return true;
  };
  seams.journalWriterPause = [] { Sleep(60000); };
  // Made beforehand, as the guard makes it: the end runs it on the failing thread.
  std::unique_ptr<FailureRelease> lastResort;
  if (endKind == EndKind::lastResort) lastResort = std::make_unique<FailureRelease>(folder);
  seams.freezeStep = [endAfter, folder, steps = 0, lastResort = lastResort.get()](FreezeStep step) mutable {
    if (++steps != endAfter) return;
    test::writeFileBytes(folder + L"\\" + kEndedAtName, freezeStepName(step));
    if (lastResort != nullptr) lastResort->run(5000);
    TerminateProcess(GetCurrentProcess(), 9);
  };
  Engine engine(base.config, base.rules, std::move(seams));
  engine.startJournalWriter();
  engine.startTriage();

  if (mode == CatchMode::pollRound) {
    engine.deliverRound(starts);
  } else {
    for (const ProcessEvent& start : starts) engine.handleEvent(start, true);
  }
  // Past the last step: killed with the engine as it is.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool walkerMode = test::HelperRun::serveIfAsked(kWalkerVariable, runWalker);

// An engine made over the folder, as the next start makes it: its construction takes back what the
// journal there says was suspended.
void releaseByTheNextEngine(const std::wstring& folder) {
  wchar_t previous[32768] = L"";
  const DWORD length = GetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", previous, 32768);
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", folder.c_str());
  test_seams::resetDataDir();
  {
    EngineBase base(folder);
    base.seams.eventFilter = [](const ProcessEvent&) { return false; };
    Engine next(base.config, base.rules, std::move(base.seams));
  }
  SetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", length > 0 && length < 32768 ? previous : nullptr);
  test_seams::resetDataDir();
}

// One run of the walker over the starts, ended after the step: the step's name, or "past the last"
// (the walker then killed) once it got past every step; nullopt when it neither ended nor got there.
std::optional<std::string> walkOneStep(CatchMode mode, int step, EndKind end, const std::wstring& starts,
                                       const std::wstring& folder, bool& pastTheLastStep) {
  test::HelperRun walker;
  const test::HelperRun::Outcome outcome =
      walker.run(kWalkerVariable, std::to_wstring(static_cast<int>(mode)) + L" " + std::to_wstring(step) + L" " +
                                      std::to_wstring(static_cast<int>(end)) + L" " + starts + L" " + folder);
  if (outcome == test::HelperRun::Outcome::neither) return std::nullopt;
  if (outcome == test::HelperRun::Outcome::ended) return test::readFileBytes(folder + L"\\" + kEndedAtName);
  pastTheLastStep = true;
  if (!walker.kill()) return std::nullopt;
  return std::string("past the last");
}

class FreezeEndTest : public ::testing::TestWithParam<std::tuple<CatchMode, NextRelease>> {};

TEST_P(FreezeEndTest, AnEndAfterAnyStepLeavesNothingSuspendedAfterTheRelease) {
  constexpr int kPrograms = 3;
  constexpr int kStepLimit = 60;  // far more steps than the freeze of three starts takes
  const auto [mode, release] = GetParam();
  test::ScopedDataDir data;
  std::vector<std::unique_ptr<CountingChild>> programs;
  std::wstring starts = std::to_wstring(kPrograms);
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(std::make_unique<CountingChild>());
    ASSERT_TRUE(programs.back()->start());
    starts += L" " + std::to_wstring(programs.back()->pid()) + L" " + std::to_wstring(programs.back()->createTime());
  }

  std::vector<std::string> leftSuspended;  // "after step k (its name): pid"
  int endsWhileFrozen = 0;
  bool pastTheLastStep = false;
  int step = 1;
  for (; step <= kStepLimit && !pastTheLastStep; ++step) {
    const std::wstring folder = data.path() + L"\\end-after-" + std::to_wstring(step);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::optional<std::string> walked = walkOneStep(mode, step, EndKind::kill, starts, folder, pastTheLastStep);
    ASSERT_TRUE(walked) << "the walker neither ended nor got past step " << step;
    const std::string& endedAt = *walked;

    if (std::any_of(programs.begin(), programs.end(),
                    [](const auto& program) { return lowestThreadSuspendCount(program->pid()) > 0; }))
      ++endsWhileFrozen;
    if (release == NextRelease::command) {
      releaseFromJournal(folder);
    } else {
      releaseByTheNextEngine(folder);
    }
    for (const auto& program : programs) {
      if (lowestThreadSuspendCount(program->pid()) == 0) continue;
      leftSuspended.push_back("after step " + std::to_string(step) + " (" + endedAt +
                              "): pid " + std::to_string(program->pid()));
      // The next step begins with every program running.
      resumeProcess(program->pid(), program->createTime());
    }
  }

  EXPECT_TRUE(pastTheLastStep) << "the freeze took more than " << kStepLimit << " steps";
  EXPECT_GT(endsWhileFrozen, 0) << "no end came while a program was frozen";
  std::string list;
  for (const std::string& left : leftSuspended) list += "\n  " + left;
  EXPECT_EQ(leftSuspended.size(), 0u) << "left suspended after the release:" << list;
  for (const auto& program : programs) EXPECT_TRUE(program->advancesWithin(5000)) << "pid " << program->pid();
}

INSTANTIATE_TEST_SUITE_P(
    CatchModes, FreezeEndTest,
    ::testing::Combine(::testing::Values(CatchMode::pollRound, CatchMode::oneAtATime),
                       ::testing::Values(NextRelease::command, NextRelease::nextEngine)),
    [](const ::testing::TestParamInfo<std::tuple<CatchMode, NextRelease>>& info) {
      return std::string(std::get<0>(info.param) == CatchMode::pollRound ? "PollRound" : "OneAtATime") +
             (std::get<1>(info.param) == NextRelease::command ? "ReleaseCommand" : "NextEngine");
    });

// Each program is one its parent created suspended, as a browser starts a sandboxed child: after an
// end at any step of the freeze, hard or through the last resort, and the release that follows,
// it keeps exactly its parent's suspension. So what the journal says was suspended was, and each
// suspension of the engine's is taken back once: the last resort writes down what it took back,
// and an intent that no hold line followed is resumed by nobody.
class SuspendedFreezeEndTest : public ::testing::TestWithParam<std::tuple<CatchMode, EndKind, NextRelease>> {};

TEST_P(SuspendedFreezeEndTest, AnEndAfterAnyStepTakesBackTheEnginesSuspensionOnly) {
  constexpr int kPrograms = 2;
  constexpr int kStepLimit = 60;
  const auto [mode, endKind, release] = GetParam();
  test::ScopedDataDir data;
  std::vector<std::unique_ptr<test::SuspendedChild>> children;
  std::wstring starts = std::to_wstring(kPrograms);
  for (int i = 0; i < kPrograms; ++i) {
    children.push_back(std::make_unique<test::SuspendedChild>());
    ASSERT_TRUE(children.back()->start(test::testBinaryFolder() + L"\\count_probe.exe"));
    ASSERT_TRUE(children.back()->findChild());
    starts += L" " + std::to_wstring(children.back()->pid()) + L" " + std::to_wstring(children.back()->createTime());
  }

  std::vector<std::string> wrong;  // "after step k (its name): pid ..."
  int endsWhileFrozen = 0;
  bool pastTheLastStep = false;
  for (int step = 1; step <= kStepLimit && !pastTheLastStep; ++step) {
    const std::wstring folder = data.path() + L"\\end-after-" + std::to_wstring(step);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::optional<std::string> walked = walkOneStep(mode, step, endKind, starts, folder, pastTheLastStep);
    ASSERT_TRUE(walked) << "the walker neither ended nor got past step " << step;
    const std::string& endedAt = *walked;
    // Frozen at the end: still, or until the last resort took it back.
    const bool stillFrozen = std::any_of(children.begin(), children.end(), [](const auto& child) {
      return lowestThreadSuspendCount(child->pid()) > 1;
    });
    if (endedAt == "made" || endedAt == "suspended" || stillFrozen)
      ++endsWhileFrozen;
    if (release == NextRelease::command) {
      releaseFromJournal(folder);
    } else {
      releaseByTheNextEngine(folder);
    }
    noteAllButTheParentsSuspension(children, step, endedAt, wrong);
  }

  EXPECT_TRUE(pastTheLastStep) << "the freeze took more than " << kStepLimit << " steps";
  EXPECT_GT(endsWhileFrozen, 0) << "no end came while a program was frozen";
  std::string list;
  for (const std::string& line : wrong) list += "\n  " + line;
  EXPECT_EQ(wrong.size(), 0u) << "not the parent's suspension alone after the release:" << list;
  for (const auto& child : children) EXPECT_EQ(child->waitsForItsParent(0), "") << "pid " << child->pid();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SuspendedFreezeEndTest,
    ::testing::Values(std::make_tuple(CatchMode::pollRound, EndKind::kill, NextRelease::nextEngine),
                      std::make_tuple(CatchMode::oneAtATime, EndKind::kill, NextRelease::command),
                      std::make_tuple(CatchMode::pollRound, EndKind::lastResort, NextRelease::nextEngine),
                      std::make_tuple(CatchMode::oneAtATime, EndKind::lastResort, NextRelease::command)),
    [](const ::testing::TestParamInfo<std::tuple<CatchMode, EndKind, NextRelease>>& info) {
      return std::string(std::get<0>(info.param) == CatchMode::pollRound ? "PollRound" : "OneAtATime") +
             (std::get<1>(info.param) == EndKind::kill ? "Killed" : "LastResort") +
             (std::get<2>(info.param) == NextRelease::command      ? "ThenReleaseCommand"
              : std::get<2>(info.param) == NextRelease::nextEngine ? "ThenNextEngine"
                                                                   : "ThenTheNextLastResort");
    });

// ---- Another party moves the count the freeze is told from ----

// Who else moves the start's first thread's count around the engine's freeze.
enum class Meddler {
  parentBefore = 0,  // its parent resumes it between the intent line and the suspension
  parentAfter = 1,   // its parent resumes it after the suspension, before the hold line
  otherBetween = 2,  // another program suspends it between the intent line and the suspension
};

// The meddling walker, a helper run of this test program: an engine freezes one start, and at the
// step where the meddler comes in the walker does what it does (lets the parent resume its child and
// waits for the parent's end, or for a parent that stays to say it resumed it; or suspends the start
// as another program would, a suspension no journal lists); then it ends its own process, after the
// suspension (parent) or before it (other), hard or through the last resort first.
constexpr const wchar_t* kMeddlingWalkerVariable = L"CORVANTIS_TEST_MEDDLING_WALKER";

void meddle(Meddler meddler, std::uint32_t pid, std::uint64_t created, const std::wstring& resumeEvent,
            const std::wstring& resumedEvent) {
  if (meddler == Meddler::otherBetween) {
    if (!suspendProcess(pid, created)) ExitProcess(6);
    return;
  }
  // A parent that stays says when it resumed its child; one that does not ends then.
  const Handle parent(resumedEvent == L"-" ? OpenProcess(SYNCHRONIZE, FALSE, parentProcessId(pid))
                                           : OpenEventW(SYNCHRONIZE, FALSE, resumedEvent.c_str()));
  const Handle resume(OpenEventW(EVENT_MODIFY_STATE, FALSE, resumeEvent.c_str()));
  if (!parent || !resume || !SetEvent(resume.get())) ExitProcess(7);
  if (WaitForSingleObject(parent.get(), 30000) != WAIT_OBJECT_0) ExitProcess(8);
}

// The next word of a helper run's job after `next` (which points at its space), `next` moved past it.
std::wstring nextWord(wchar_t*& next) {
  wchar_t* space = *next == L' ' ? std::wcschr(next + 1, L' ') : nullptr;
  if (space == nullptr) ExitProcess(2);
  std::wstring word(next + 1, space);
  next = space;
  return word;
}

void runMeddlingWalker(const std::wstring& job) {
  // "<meddler> <end kind> <pid> <creation time> <parent's resume event> <its resumed event> <folder>"
  wchar_t* next = nullptr;
  const auto meddler = static_cast<Meddler>(std::wcstoul(job.c_str(), &next, 10));
  const auto endKind = static_cast<EndKind>(std::wcstoul(next, &next, 10));
  const auto pid = static_cast<std::uint32_t>(std::wcstoul(next, &next, 10));
  const std::uint64_t created = std::wcstoull(next, &next, 10);
  const std::wstring resumeEvent = nextWord(next);
  const std::wstring resumedEvent = nextWord(next);
  const std::wstring folder = next + 1;

  setDataDirOverride(folder);
  EngineBase base(folder);
  const DWORD captureThread = GetCurrentThreadId();
  base.seams.eventFilter = [pid, captureThread](const ProcessEvent& event) {
    if (event.pid != pid) return false;
    if (GetCurrentThreadId() != captureThread) Sleep(60000);  // the triage's look takes its time
    return true;
  };
  base.seams.journalWriterPause = [] { Sleep(60000); };
  std::unique_ptr<FailureRelease> lastResort;
  if (endKind == EndKind::lastResort) lastResort = std::make_unique<FailureRelease>(folder);
  const FreezeStep meddleAt = meddler == Meddler::parentAfter ? FreezeStep::made : FreezeStep::listed;
  const FreezeStep endAt = meddler == Meddler::otherBetween ? FreezeStep::listed : FreezeStep::made;
  base.seams.freezeStep = [=, lastResort = lastResort.get()](FreezeStep step) {
    if (step == meddleAt) meddle(meddler, pid, created, resumeEvent, resumedEvent);
    if (step != endAt) return;
    if (lastResort != nullptr) lastResort->run(5000);
    TerminateProcess(GetCurrentProcess(), 9);
  };
  Engine engine(base.config, base.rules, std::move(base.seams));
  engine.startJournalWriter();
  engine.startTriage();
  engine.handleEvent(traceStart(pid, created), true);
  // Past the end step: the test counts that as a failure.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool meddlingWalkerMode =
    test::HelperRun::serveIfAsked(kMeddlingWalkerVariable, runMeddlingWalker);

// A start frozen while its parent resumes it, or while another program suspends it, and the engine
// ended before the freeze's hold line: after the release that follows (or the last resort's own),
// the engine's suspension is gone and nobody else's is taken back. A child whose parent resumed it
// runs, whether the parent ended or runs on; one whose parent has not yet keeps its parent's
// suspension and runs once its parent lets it; a start another program suspended for a moment
// stays suspended until that program resumes it. A parent that resumed it and runs on with the
// handle to its thread still open might resume it again: that cannot be told, so the child is left
// as it is, and the log names it.
struct MeddlingCase {
  const char* name;
  Meddler meddler;
  bool createdSuspended;  // by its parent, else a normal start
  EndKind end;
  // After an end through the last resort: the last resort's own release is the one looked at, or
  // (nextEngine) the next engine's after it, where the last resort may leave what it did not tell.
  NextRelease release;
  test::ParentStays stays = test::ParentStays::no;
  // The test holds a handle to the child's first thread too, as the system does on Windows.
  bool threadHeldElsewhere = false;
};

// The log's lines that say a freeze was left untold and name the process with the one suspension
// it still counts.
std::size_t untoldLinesNaming(std::uint32_t pid) {
  const std::wstring named = L":" + std::to_wstring(pid) + L" suspended 1 time(s)";
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text.find(L"whether by Corvantis cannot be told") != std::wstring::npos &&
        line.text.find(named) != std::wstring::npos)
      ++count;
  }
  return count;
}

class MeddledFreezeEndTest : public ::testing::TestWithParam<MeddlingCase> {};

TEST_P(MeddledFreezeEndTest, TheEnginesSuspensionAloneIsTakenBack) {
  const MeddlingCase& c = GetParam();
  test::ScopedDataDir data;
  test::SuspendedChild suspended;
  CountingChild normal;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  if (c.createdSuspended) {
    ASSERT_TRUE(suspended.start(test::testBinaryFolder() + L"\\count_probe.exe", false, c.stays));
    ASSERT_TRUE(suspended.findChild());
    pid = suspended.pid();
    created = suspended.createTime();
  } else {
    ASSERT_TRUE(normal.start());
    pid = normal.pid();
    created = normal.createTime();
  }
  Handle heldThread;
  if (c.threadHeldElsewhere) {
    const Handle process = openProcessChecked(pid, PROCESS_QUERY_INFORMATION, created);
    ASSERT_TRUE(process && probeFirstThread(process.get(), &heldThread).known()) << "its thread not opened";
  }
  const int parentHolds = c.createdSuspended ? 1 : 0;
  const std::wstring folder = data.path();

  const std::wstring job = std::to_wstring(static_cast<int>(c.meddler)) + L" " +
                          std::to_wstring(static_cast<int>(c.end)) + L" " + std::to_wstring(pid) + L" " +
                          std::to_wstring(created) + L" " +
                          (c.createdSuspended ? suspended.resumeEventName() : std::wstring(L"-")) + L" " +
                          (c.stays != test::ParentStays::no ? suspended.resumedEventName() : std::wstring(L"-")) +
                          L" " + folder;
  test::HelperRun walker;
  const test::HelperRun::Outcome outcome = walker.run(kMeddlingWalkerVariable, job);
  ASSERT_EQ(outcome, test::HelperRun::Outcome::ended) << "the walker did not end at its step";
  const auto releaseNext = [&] {
    if (c.release == NextRelease::command) {
      releaseFromJournal(folder);
    } else {
      releaseByTheNextEngine(folder);
    }
  };

  if (c.meddler == Meddler::otherBetween) {
    // The other program holds its suspension a moment longer while the release looks, then resumes
    // the start: until then the start does not run.
    const int before = lowestThreadSuspendCount(pid);
    EXPECT_EQ(before, parentHolds + 1) << "the other program's suspension alone";
    const LONG64 counted = c.createdSuspended ? suspended.count() : normal.count();
    std::thread release(releaseNext);
    Sleep(700);
    const LONG64 countedSince = c.createdSuspended ? suspended.count() : normal.count();
    EXPECT_EQ(countedSince, counted) << "it ran while the other program held it suspended";
    EXPECT_TRUE(resumeProcess(pid, created));
    release.join();
    EXPECT_EQ(lowestThreadSuspendCount(pid), parentHolds) << "not its parent's suspensions alone";
    if (c.createdSuspended) {
      EXPECT_EQ(suspended.waitsForItsParent(0), "");
    } else {
      EXPECT_TRUE(normal.advancesWithin(5000)) << "it does not run";
    }
    return;
  }

  const std::size_t untoldBefore = untoldLinesNaming(pid);
  if (c.end != EndKind::lastResort || c.release == NextRelease::nextEngine) releaseNext();
  if (c.stays == test::ParentStays::keptThread) {
    // Ours is left, the program frozen, and the log names it with the suspension it still counts.
    EXPECT_EQ(lowestThreadSuspendCount(pid), 1) << "not left as it was";
    EXPECT_EQ(suspended.count(), 0) << "it ran";
    EXPECT_EQ(untoldLinesNaming(pid), untoldBefore + 1) << "the log does not name it as left untold";
    return;
  }
  // Its parent let it go before the release: nothing holds it now.
  EXPECT_EQ(lowestThreadSuspendCount(pid), 0) << "still suspended after its parent resumed it";
  EXPECT_TRUE(suspended.advancesWithin(5000)) << "it does not run after its parent resumed it";
}

INSTANTIATE_TEST_SUITE_P(
    Meddlers, MeddledFreezeEndTest,
    ::testing::Values(
        MeddlingCase{"ParentResumesBeforeOurSuspensionThenReleaseCommand", Meddler::parentBefore, true, EndKind::kill,
                     NextRelease::command},
        MeddlingCase{"ParentResumesBeforeOurSuspensionThenNextEngine", Meddler::parentBefore, true, EndKind::kill,
                     NextRelease::nextEngine},
        MeddlingCase{"ParentResumesBeforeOurSuspensionThenLastResort", Meddler::parentBefore, true,
                     EndKind::lastResort, NextRelease::lastResort},
        MeddlingCase{"ParentResumesAfterOurSuspensionThenReleaseCommand", Meddler::parentAfter, true, EndKind::kill,
                     NextRelease::command},
        MeddlingCase{"ParentResumesAfterOurSuspensionThenNextEngine", Meddler::parentAfter, true, EndKind::kill,
                     NextRelease::nextEngine},
        MeddlingCase{"ParentResumesAfterOurSuspensionThenLastResort", Meddler::parentAfter, true,
                     EndKind::lastResort, NextRelease::lastResort},
        MeddlingCase{"ParentResumesBeforeOurSuspensionAndStaysThenReleaseCommand", Meddler::parentBefore, true,
                     EndKind::kill, NextRelease::command, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesBeforeOurSuspensionAndStaysThenNextEngine", Meddler::parentBefore, true,
                     EndKind::kill, NextRelease::nextEngine, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesBeforeOurSuspensionAndStaysThenLastResortThenNextEngine", Meddler::parentBefore,
                     true, EndKind::lastResort, NextRelease::nextEngine, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysThenReleaseCommand", Meddler::parentAfter, true,
                     EndKind::kill, NextRelease::command, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysThenNextEngine", Meddler::parentAfter, true,
                     EndKind::kill, NextRelease::nextEngine, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysThenLastResortThenNextEngine", Meddler::parentAfter,
                     true, EndKind::lastResort, NextRelease::nextEngine, test::ParentStays::closedThread},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysWhileAnotherHoldsTheThreadThenReleaseCommand",
                     Meddler::parentAfter, true, EndKind::kill, NextRelease::command, test::ParentStays::closedThread,
                     true},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysHoldingTheThreadThenReleaseCommand",
                     Meddler::parentAfter, true, EndKind::kill, NextRelease::command, test::ParentStays::keptThread},
        MeddlingCase{"ParentResumesAfterOurSuspensionAndStaysHoldingTheThreadThenNextEngine", Meddler::parentAfter,
                     true, EndKind::kill, NextRelease::nextEngine, test::ParentStays::keptThread},
        MeddlingCase{"OtherSuspendsAChildCreatedSuspendedThenReleaseCommand", Meddler::otherBetween, true,
                     EndKind::kill, NextRelease::command},
        MeddlingCase{"OtherSuspendsAChildCreatedSuspendedThenNextEngine", Meddler::otherBetween, true, EndKind::kill,
                     NextRelease::nextEngine},
        MeddlingCase{"OtherSuspendsANormalStartThenReleaseCommand", Meddler::otherBetween, false, EndKind::kill,
                     NextRelease::command},
        MeddlingCase{"OtherSuspendsANormalStartThenNextEngine", Meddler::otherBetween, false, EndKind::kill,
                     NextRelease::nextEngine}),
    [](const ::testing::TestParamInfo<MeddlingCase>& info) { return std::string(info.param.name); });

// Which release of many the release walker ends in: the engine's release of held processes (an
// answer for many rows, the stop), the restore of what a previous run left listed (the next
// engine's start), the --release command, or the last resort's release of what the journal lists
// (a failure that a hard end cuts short: the system ends the failing program meanwhile).
enum class ReleasePath { engineBatch = 0, restore = 1, command = 2, lastResort = 3 };

// The release walker, a helper run of this test program: it releases the listed processes in one
// batch along the path given and ends its own process the hard way after the given step of that
// release (each resume is a step), as a kill or a fail-fast would (it writes the step's name to
// "ended-at" in the folder first), or (EndKind::lastResort, along the engine's path) as a failure
// ends it, through the last resort's release first. Along the engine's path it freezes the
// processes itself first; along the others the test has suspended and listed them.
constexpr const wchar_t* kReleaseWalkerVariable = L"CORVANTIS_TEST_RELEASE_WALKER";

const char* releaseStepName(ReleaseStep step) {
  switch (step) {
    case ReleaseStep::announced:
      return "announced";
    case ReleaseStep::resumed:
      return "resumed";
    case ReleaseStep::written:
      return "written";
  }
  return "?";
}

void runReleaseWalker(const std::wstring& job) {
  // "<path> <end kind> <end after step> <count> <pid> <creation time> ... <folder>"
  wchar_t* next = nullptr;
  const auto path = static_cast<ReleasePath>(std::wcstoul(job.c_str(), &next, 10));
  const auto endKind = static_cast<EndKind>(std::wcstoul(next, &next, 10));
  static int endAfter = 0;
  endAfter = static_cast<int>(std::wcstoul(next, &next, 10));
  const std::vector<JournalEntry> listed = readIdentities(next);
  if (*next != L' ') ExitProcess(2);
  static std::wstring folder;
  folder = next + 1;
  setDataDirOverride(folder);

  // Made beforehand, as the guard makes it: the end runs it on the releasing thread.
  static std::unique_ptr<FailureRelease> lastResort;
  if (endKind == EndKind::lastResort) lastResort = std::make_unique<FailureRelease>(folder);
  const auto endAtTheStep = [] {
    static std::atomic<int> steps{0};
    test_seams::replaceReleaseStep([](ReleaseStep step) {
      if (++steps != endAfter) return;
      test::writeFileBytes(folder + L"\\" + kEndedAtName, releaseStepName(step));
      if (lastResort != nullptr) lastResort->run(5000);
      TerminateProcess(GetCurrentProcess(), 9);
    });
  };
  if (path == ReleasePath::command) {
    endAtTheStep();
    releaseFromJournal(folder);
    return;
  }
  if (path == ReleasePath::lastResort) {
    static std::atomic<int> steps{0};
    FailureRelease::TestSeams seams;
    seams.step = [](ReleaseStep step) noexcept {
      if (++steps != endAfter) return;
      test::writeFileBytes(folder + L"\\" + kEndedAtName, releaseStepName(step));
      TerminateProcess(GetCurrentProcess(), 9);
    };
    FailureRelease release(folder, FailureRelease::kTableLines, seams);
    release.run(5000);
    test::HelperRun::reportReadyAndWait();
    return;
  }
  EngineBase base(folder);
  base.seams.eventFilter = [](const ProcessEvent&) { return false; };
  if (path == ReleasePath::restore) endAtTheStep();  // the engine's construction restores
  Engine engine(base.config, base.rules, std::move(base.seams));
  if (path == ReleasePath::restore) return;
  engine.startJournalWriter();
  for (const JournalEntry& entry : listed) {
    if (engine.freezeProcess(entry.pid, entry.createTime) != Engine::Freeze::frozen) ExitProcess(3);
  }
  endAtTheStep();
  engine.releaseProcesses(listed);
  // Past the last step: killed with the engine as it is.
  test::HelperRun::reportReadyAndWait();
}

[[maybe_unused]] const bool releaseWalkerMode = test::HelperRun::serveIfAsked(kReleaseWalkerVariable, runReleaseWalker);

// Each program is one its parent created suspended, held (or, along the restore, the command and
// the last resort, left listed as held by a previous run; along the last resort the first twice):
// after an end at any step of a release of all of them at once, and the release that follows, each
// keeps exactly its parent's suspension. What the batch resumed before the end is not resumed
// again, and what it did not resume is.
class ReleaseEndTest : public ::testing::TestWithParam<std::tuple<ReleasePath, EndKind, NextRelease>> {};

TEST_P(ReleaseEndTest, AnEndAfterAnyStepTakesEachSuspensionBackOnce) {
  constexpr int kPrograms = 3;
  constexpr int kStepLimit = 20;  // a release of three takes five steps
  const auto [path, endKind, release] = GetParam();
  // The first listed twice along the last resort, which takes back both at once.
  const int firstHeld = path == ReleasePath::lastResort ? 2 : 1;
  test::ScopedDataDir data;
  std::vector<std::unique_ptr<test::SuspendedChild>> children;
  std::wstring listed = std::to_wstring(kPrograms);
  std::vector<JournalEntry> entries;
  for (int i = 0; i < kPrograms; ++i) {
    children.push_back(std::make_unique<test::SuspendedChild>());
    ASSERT_TRUE(children.back()->start(test::testBinaryFolder() + L"\\count_probe.exe"));
    ASSERT_TRUE(children.back()->findChild());
    entries.push_back({children.back()->pid(), children.back()->createTime()});
    listed += L" " + std::to_wstring(entries.back().pid) + L" " + std::to_wstring(entries.back().createTime);
  }

  std::vector<std::string> wrong;  // "after step k (its name): pid ..."
  std::vector<std::string> endedAt;
  bool pastTheLastStep = false;
  for (int step = 1; step <= kStepLimit && !pastTheLastStep; ++step) {
    const std::wstring folder = data.path() + L"\\end-after-" + std::to_wstring(step);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    if (path != ReleasePath::engineBatch) {
      // Held by a previous run that ended: suspended once more by it, and listed.
      std::vector<JournalEntry> held = entries;
      for (int more = 1; more < firstHeld; ++more) held.push_back(entries.front());
      for (const JournalEntry& entry : held) ASSERT_TRUE(suspendProcess(entry.pid, entry.createTime));
      ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(folder), renderFreezeJournal(held)));
    }
    test::HelperRun walker;
    const test::HelperRun::Outcome outcome = walker.run(
        kReleaseWalkerVariable, std::to_wstring(static_cast<int>(path)) + L" " +
                                    std::to_wstring(static_cast<int>(endKind)) + L" " + std::to_wstring(step) + L" " +
                                    listed + L" " + folder);
    ASSERT_NE(outcome, test::HelperRun::Outcome::neither) << "the walker neither ended nor got past step " << step;
    if (outcome == test::HelperRun::Outcome::ready) {
      pastTheLastStep = true;
      ASSERT_TRUE(walker.kill());
      endedAt.push_back("past the last");
    } else {
      endedAt.push_back(test::readFileBytes(folder + L"\\" + kEndedAtName));
    }
    if (release == NextRelease::command) {
      releaseFromJournal(folder);
    } else if (release == NextRelease::nextEngine) {
      releaseByTheNextEngine(folder);
    } else {
      FailureRelease(folder).run(5000);
      test_seams::reopenControlGate();  // it shut this process's gate, as the failing program's
    }
    noteAllButTheParentsSuspension(children, step, endedAt.back(), wrong);
  }

  EXPECT_TRUE(pastTheLastStep) << "the release took more than " << kStepLimit << " steps";
  EXPECT_NE(std::find(endedAt.begin(), endedAt.end(), "resumed"), endedAt.end()) << "no end came between resumes";
  std::string list;
  for (const std::string& line : wrong) list += "\n  " + line;
  EXPECT_EQ(wrong.size(), 0u) << "not the parent's suspension alone after the release:" << list;
  for (const auto& child : children) EXPECT_EQ(child->waitsForItsParent(0), "") << "pid " << child->pid();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReleaseEndTest,
    ::testing::Values(std::make_tuple(ReleasePath::engineBatch, EndKind::kill, NextRelease::command),
                      std::make_tuple(ReleasePath::engineBatch, EndKind::kill, NextRelease::nextEngine),
                      std::make_tuple(ReleasePath::engineBatch, EndKind::lastResort, NextRelease::command),
                      std::make_tuple(ReleasePath::engineBatch, EndKind::lastResort, NextRelease::nextEngine),
                      std::make_tuple(ReleasePath::restore, EndKind::kill, NextRelease::command),
                      std::make_tuple(ReleasePath::restore, EndKind::kill, NextRelease::nextEngine),
                      std::make_tuple(ReleasePath::command, EndKind::kill, NextRelease::command),
                      std::make_tuple(ReleasePath::command, EndKind::kill, NextRelease::nextEngine),
                      std::make_tuple(ReleasePath::lastResort, EndKind::kill, NextRelease::command),
                      std::make_tuple(ReleasePath::lastResort, EndKind::kill, NextRelease::nextEngine),
                      std::make_tuple(ReleasePath::lastResort, EndKind::kill, NextRelease::lastResort)),
    [](const ::testing::TestParamInfo<std::tuple<ReleasePath, EndKind, NextRelease>>& info) {
      const ReleasePath path = std::get<0>(info.param);
      return std::string(path == ReleasePath::engineBatch ? "EngineBatch"
                         : path == ReleasePath::restore   ? "Restore"
                         : path == ReleasePath::command   ? "ReleaseCommand"
                                                          : "LastResortOfTheListed") +
             (std::get<1>(info.param) == EndKind::kill ? "Killed" : "LastResort") +
             (std::get<2>(info.param) == NextRelease::command      ? "ThenReleaseCommand"
              : std::get<2>(info.param) == NextRelease::nextEngine ? "ThenNextEngine"
                                                                   : "ThenTheNextLastResort");
    });

// A journal another program has open without sharing it (a backup, a scanner) when the engine
// starts cannot be read: what it lists is not dropped by a rewrite meanwhile, and it is released at
// the first tick after the file can be read.
TEST(EngineJournalTest, AJournalThatCannotBeReadIsReleasedOnceItCanBeAndNotDroppedMeanwhile) {
  test::ScopedDataDir data;
  CountingChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));  // a previous run's
  const std::wstring path = freezeJournalPath(data.path());
  const std::string listed = journalHoldLine(child.pid(), child.createTime());
  ASSERT_TRUE(test::writeFileBytes(path, listed));
  Handle locked(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked);

  EngineBase base(data.path());
  base.seams.eventFilter = [](const ProcessEvent&) { return false; };
  Engine engine(base.config, base.rules, std::move(base.seams));
  EXPECT_TRUE(child.standsStillFor(300)) << "resumed although its line was not read";
  engine.writeFreezeJournal();
  engine.tick();
  locked.reset();
  EXPECT_EQ(test::readFileBytes(path), listed) << "a rewrite dropped what was not read";

  // A start this engine holds meanwhile, not in a row yet, keeps its suspension at the late read.
  CountingChild own;
  ASSERT_TRUE(own.start());
  ASSERT_EQ(engine.freezeProcess(own.pid(), own.createTime()), Engine::Freeze::frozen);
  engine.tick();
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0);
  EXPECT_TRUE(own.standsStillFor(300)) << "the engine's own hold was taken back";
  EXPECT_EQ(readFreezeJournal(path), (std::vector<JournalEntry>{{own.pid(), own.createTime()}}));
  EXPECT_EQ(engine.releaseProcess(own.pid(), own.createTime()), JournalResume::resumed);
  EXPECT_TRUE(own.advancesWithin(2000));
}

// A journal long past its first MiB, as one grows while another program keeps it from being
// replaced: a child its parent created suspended (its parent's suspension, 1) is held by a previous
// run (2) and listed past that MiB, or listed before it and taken back by the last resort, whose
// release line goes past it. The next engine and --release read the whole file: they take back the
// previous run's suspension once, never the parent's, and keep a hold they could not take back.
TEST(EngineJournalTest, EveryLineOfALongJournalCounts) {
  enum class Layout { holdPastTheFirstMiB, lastResortsReleasePastTheFirstMiB, holdPastTheFirstMiBNotResumed };
  const struct {
    const char* name;
    Layout layout;
    int count;  // the child's suspensions after the release
  } layouts[] = {
      {"a hold past the first MiB", Layout::holdPastTheFirstMiB, 1},
      {"the last resort's release line past the first MiB", Layout::lastResortsReleasePastTheFirstMiB, 1},
      {"a hold past the first MiB that cannot be taken back", Layout::holdPastTheFirstMiBNotResumed, 2},
  };
  // Lines that name nothing, past the first MiB.
  std::string filler;
  while (filler.size() <= 1048576) filler += std::string(1022, '#') + "\r\n";
  for (const auto& layout : layouts) {
    for (const NextRelease release : {NextRelease::nextEngine, NextRelease::command}) {
      SCOPED_TRACE(std::string(layout.name) + (release == NextRelease::command ? ", --release" : ", the next engine"));
      test::ScopedDataDir data;
      test::SuspendedChild child;
      ASSERT_TRUE(child.start(test::testBinaryFolder() + L"\\count_probe.exe"));
      ASSERT_TRUE(child.findChild());
      ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
      ASSERT_EQ(lowestThreadSuspendCount(child.pid()), 2);
      const std::string hold = journalHoldLine(child.pid(), child.createTime());
      const std::wstring path = freezeJournalPath(data.path());
      if (layout.layout == Layout::lastResortsReleasePastTheFirstMiB) {
        ASSERT_TRUE(test::writeFileBytes(path, hold + filler));
        {
          FailureRelease lastResort(data.path());
          EXPECT_EQ(lastResort.run(5000), 1u);
        }
        test_seams::reopenControlGate();
        ASSERT_EQ(lowestThreadSuspendCount(child.pid()), 1) << "the last resort took its suspension back";
      } else {
        ASSERT_TRUE(test::writeFileBytes(path, filler + hold));
      }
      const bool fails = layout.layout == Layout::holdPastTheFirstMiBNotResumed;
      const std::uint32_t pid = child.pid();
      if (fails) {
        test_seams::replaceJournalResume([pid](std::uint32_t resumed, std::uint64_t createTime) {
          if (resumed == pid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
          }
          return resumeProcess(resumed, createTime);
        });
      }
      if (release == NextRelease::command) {
        releaseFromJournal(data.path());
      } else {
        releaseByTheNextEngine(data.path());
      }
      if (fails) test_seams::replaceJournalResume(nullptr);
      EXPECT_EQ(lowestThreadSuspendCount(child.pid()), layout.count);
      const std::vector<JournalEntry> listed = readFreezeJournal(path);
      if (fails) {
        EXPECT_EQ(listed, (std::vector<JournalEntry>{{child.pid(), child.createTime()}})) << "the rewrite dropped it";
        ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));
      } else {
        EXPECT_TRUE(listed.empty());
      }
      EXPECT_EQ(child.waitsForItsParent(0), "");
    }
  }
}

// The first tick that can read a journal another program kept from the engine at its start comes
// while a freeze of the engine's own is under way: suspended, its hold line not written yet. The
// freeze is the engine's, as a hold is: the late read takes back what a previous run left and
// leaves the freeze as it is, so the engine's release later takes back its own suspension alone,
// for a child its parent created suspended (which then waits for its parent) as for a normal start.
TEST(EngineJournalTest, TheLateReadOfTheJournalLeavesAFreezeUnderWayToTheEngine) {
  const struct {
    const char* name;
    bool createdSuspended;
  } cases[] = {{"a child its parent created suspended", true}, {"a normal start", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDataDir data;
    CountingChild left;
    ASSERT_TRUE(left.start());
    ASSERT_TRUE(suspendProcess(left.pid(), left.createTime()));  // a previous run's
    const std::wstring path = freezeJournalPath(data.path());
    ASSERT_TRUE(test::writeFileBytes(path, journalHoldLine(left.pid(), left.createTime())));
    LockedJournal locked(path);
    ASSERT_TRUE(locked.locked());

    test::SuspendedChild suspended;
    CountingChild normal;
    if (c.createdSuspended) {
      ASSERT_TRUE(suspended.start(test::testBinaryFolder() + L"\\count_probe.exe"));
      ASSERT_TRUE(suspended.findChild());
    } else {
      ASSERT_TRUE(normal.start());
    }
    const JournalEntry started = c.createdSuspended ? JournalEntry{suspended.pid(), suspended.createTime()}
                                                    : JournalEntry{normal.pid(), normal.createTime()};
    const int before = c.createdSuspended ? 1 : 0;  // its parent's suspension
    ASSERT_EQ(lowestThreadSuspendCount(started.pid), before);
    {
      EngineBase base(data.path());
      // The look (the full path known) lets it be: only the capture's freeze acts.
      base.seams.eventFilter = [pid = started.pid](const ProcessEvent& event) {
        return event.pid == pid && event.image.find(L'\\') == std::wstring::npos;
      };
      Engine* engineOf = nullptr;
      int countAfterTheRead = -1;
      int countOnceHeld = -1;
      bool heldOnceConfirmed = false;
      std::vector<JournalEntry> listedOnceHeld;
      base.seams.freezeStep = [&](FreezeStep step) {
        if (step == FreezeStep::made && countAfterTheRead < 0) {
          engineOf->tick();  // the first tick that can read the journal comes now
          countAfterTheRead = lowestThreadSuspendCount(started.pid);
        } else if (step == FreezeStep::suspended && countOnceHeld < 0) {
          countOnceHeld = lowestThreadSuspendCount(started.pid);
          heldOnceConfirmed = engineOf->isFrozen(started.pid, started.createTime);
          listedOnceHeld = readFreezeJournal(path);
        }
      };
      Engine engine(base.config, base.rules, std::move(base.seams));
      engineOf = &engine;
      ASSERT_TRUE(engine.journal.unread());
      EXPECT_TRUE(left.standsStillFor(200)) << "resumed although its line was not read";
      locked.unlock();

      std::vector<ProcessEvent> round{pollStart(started.pid, started.createTime)};
      engine.deliverRound(round);
      ASSERT_GE(countAfterTheRead, 0) << "the start was not frozen";
      EXPECT_FALSE(engine.journal.unread());
      EXPECT_TRUE(left.advancesWithin(2000)) << "the previous run's hold was not taken back";
      EXPECT_EQ(lowestThreadSuspendCount(left.pid()), 0);
      EXPECT_EQ(countAfterTheRead, before + 1) << "the late read took back the freeze under way";
      EXPECT_TRUE(heldOnceConfirmed);
      EXPECT_EQ(countOnceHeld, before + 1) << "held with the engine's suspension gone";
      EXPECT_EQ(listedOnceHeld, (std::vector<JournalEntry>{started}));
    }
    // The look let it go, taking back the engine's own suspension.
    if (c.createdSuspended) {
      EXPECT_EQ(suspended.waitsForItsParent(500), "");
    } else {
      EXPECT_EQ(lowestThreadSuspendCount(normal.pid()), 0);
      EXPECT_TRUE(normal.advancesWithin(2000));
    }
  }
}

// A program whose first thread ended while another runs on, and whose parent keeps the ended
// thread's handle (so it stays listed, first): an end of the program after the line that announces a
// resume, or after the suspension that an intent announced, leaves it to the next --release, which
// tells from the running thread what was made. The lines name that thread, not the one that ended
// (whose end would read as "the process ran").
TEST(EngineJournalTest, AnEndAfterItsAnnounceLeavesAProgramWhoseFirstThreadEndedToTheNextRelease) {
  enum class Ended { releaseCommand, lastResort, enginesFreeze };
  const struct {
    const char* name;
    Ended ended;
    const char* step;  // the step the end came after
  } cases[] = {
      {"--release ended after its releasing line", Ended::releaseCommand, "announced"},
      {"the last resort ended after its releasing line", Ended::lastResort, "announced"},
      {"the engine's freeze ended after its suspension", Ended::enginesFreeze, "made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDataDir data;
    test::EndedFirstThreadChild child;
    ASSERT_TRUE(child.start());
    const std::wstring listed = L"1 " + std::to_wstring(child.pid()) + L" " + std::to_wstring(child.createTime());
    std::string endedAt;
    if (c.ended == Ended::enginesFreeze) {
      bool pastTheLastStep = false;
      // Opened, listed, made.
      const std::optional<std::string> walked =
          walkOneStep(CatchMode::pollRound, 3, EndKind::kill, listed, data.path(), pastTheLastStep);
      ASSERT_TRUE(walked);
      endedAt = *walked;
    } else {
      // Held once by a previous run, then released along the path, which ends after its announce.
      ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
      ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(data.path()), journalHoldLine(child.pid(), child.createTime())));
      const ReleasePath path = c.ended == Ended::releaseCommand ? ReleasePath::command : ReleasePath::lastResort;
      test::HelperRun walker;
      ASSERT_EQ(walker.run(kReleaseWalkerVariable, std::to_wstring(static_cast<int>(path)) + L" " +
                                                       std::to_wstring(static_cast<int>(EndKind::kill)) + L" 1 " +
                                                       listed + L" " + data.path()),
                test::HelperRun::Outcome::ended);
      endedAt = test::readFileBytes(data.path() + L"\\" + kEndedAtName);
    }
    ASSERT_EQ(endedAt, c.step);
    EXPECT_TRUE(child.standsStillFor(200)) << "not frozen at the end";
    JournalListing listing = readJournalListing(freezeJournalPath(data.path()));
    for (const auto& lines : {listing.unconfirmed, listing.releasing}) {
      for (const ProbedEntry& line : lines) EXPECT_NE(line.probe.thread, child.endedThread()) << "it names the thread that ended";
    }

    releaseFromJournal(data.path());
    EXPECT_EQ(lowestThreadSuspendCount(child.pid()), 0) << "frozen for good";
    EXPECT_TRUE(child.advancesWithin(2000));
  }
}

// A program that Corvantis was freezing when it ended, found suspended by the next --release: an
// intent that cannot be told (an older file's, which read no thread) is left as it is and the log
// names it, though its first thread has ended (it counts for nothing beside the one that runs on).
TEST(EngineJournalTest, AProgramLeftSuspendedIsNamedThoughItsFirstThreadEnded) {
  test::ScopedDataDir data;
  test::EndedFirstThreadChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));
  ASSERT_TRUE(test::writeFileBytes(freezeJournalPath(data.path()), journalIntentLine(child.pid(), child.createTime())));
  const auto naming = [&child] {
    const std::vector<LogLine> lines = Log::instance().snapshot();
    return std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
      return line.text.find(L"whether by Corvantis cannot be told") != std::wstring::npos &&
             line.text.find(L":" + std::to_wstring(child.pid())) != std::wstring::npos;
    });
  };
  const auto before = naming();
  EXPECT_EQ(releaseFromJournal(data.path()), 0u);
  EXPECT_EQ(naming(), before + 1) << "the program left suspended went unnamed";
  EXPECT_TRUE(child.standsStillFor(200)) << "a suspension that cannot be told was taken back";
  ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
}

}  // namespace
}  // namespace corvantis
