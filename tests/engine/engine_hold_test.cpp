// Holding, resuming and releasing rows on real child processes (count_probe.exe counts while it
// runs, so "suspended" and "resumed" are seen in its counter), the held set and frozen.journal
// kept in step, protected processes never suspended, and the notes and durations of the decision.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::CountingChild;
using test::FailingResume;
using test::LogWatch;

// The engine is built but not started in these tests, so rows, items and rule re-checks are driven
// directly from the test body and the outcome is read from three places: the row, the engine's
// held set and the journal file. The child's counter then shows what really happened to the
// process.
class EngineHoldTest : public ::testing::Test {
 protected:
  // Settings are published before the engine is built on them. The seams then replace whatever
  // would vary from one machine to the next: events, clock, cache file and file verdicts.
  void SetUp() override {
    config.publish();
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };  // never act on other programs
    // The clock stands still at 1000 ms, so no duration taken from it depends on how loaded the
    // machine is.
    seams.steadyMs = [] { return 1000.0; };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    // Verdicts come from the facts table instead of the disk. A path no test has entered gets a
    // default FileVerdict, and the call is counted even then, which lets a test prove that a file
    // was not judged a second time.
    seams.classify = [this](const std::wstring&, const std::wstring& key) {
      std::lock_guard<std::mutex> lock(factsMutex);
      ++classified[key];
      auto found = facts.find(key);
      return found != facts.end() ? found->second : FileVerdict{};
    };
    engine = std::make_unique<Engine>(config, rules, std::move(seams));
    engine->onAlert = [this](const Alert& alert) { alerts.push_back(alert); };
  }
  // The engine must go first. Members are destroyed in reverse order of declaration, so without
  // this reset the alerts, facts and mutex would be gone while the engine, whose callbacks capture
  // this fixture, still existed.
  void TearDown() override { engine.reset(); }

  // Identity is the pair of process id and creation time, both read from the live process, so the
  // child must have been started. The row is not in the engine's list and its id is left unset; a
  // test that needs an id assigns one.
  static ProcessRow rowOf(CountingChild& child, ProcessStatus status = ProcessStatus::Analyzing) {
    ProcessRow row;
    row.pid = child.pid();
    row.started = child.createTime();
    row.path = processImagePath(child.pid());
    row.name = fileNameOf(row.path);
    row.status = status;
    return row;
  }

  // The row operations on a row of the test's own, with their process calls done (they follow the
  // rows lock); true when the row ends up held.
  bool hold(ProcessRow& row, const std::wstring& reason) {
    // The first callable makes the change and collects the process calls in the RowWork, the
    // second tells changeRows which row a given id means. The row here lives in the test and not
    // in the engine's list, so any id is answered with it. The frozen flag is final only once
    // changeRows has returned.
    engine->changeRows([&](RowWork& work) { engine->hold(row, reason, work); }, [&row](std::uint64_t) { return &row; });
    return row.frozen;
  }
  // Freezes without deciding anything: the status stays as it was, unlike after hold, which sets
  // Suspended and raises the alert.
  bool suspendRow(ProcessRow& row, const std::wstring& reason) {
    engine->changeRows([&](RowWork& work) { engine->suspendRow(row, reason, work); },
                       [&row](std::uint64_t) { return &row; });
    return row.frozen;
  }
  void resumeRow(ProcessRow& row) {
    engine->changeRows([&](RowWork& work) { engine->resumeRow(row, work); }, [&row](std::uint64_t) { return &row; });
  }
  // Resumes and drops every row, so the next case starts from an empty list.
  void resumeAndClearRows() {
    // No lookup is passed here because these rows are in the engine's own list. The predicate
    // accepts every row; resumeRow on one that is not frozen only clears its marks.
    engine->changeRows([&](RowWork& work) {
      engine->rows.changeWhere([](const ProcessRow&) { return true; },
                               [&](ProcessRow& r) { engine->resumeRow(r, work); });
    });
    // The list is emptied only after the resumes are done. Clearing it first would lose the rows
    // through which the suspended children are let go.
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->rows.clear();
  }
  // Takes rowsMutex itself, so it must not be called by a test that already holds that lock, as
  // std::mutex is not recursive. Such tests call engine->isFrozen directly.
  bool isFrozen(std::uint32_t pid, std::uint64_t createTime) {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    return engine->isFrozen(pid, createTime);
  }
  // Returns a copy made under the lock, so the caller can examine it after the lock is gone.
  std::vector<JournalEntry> unreleasable() {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    return engine->unreleasable;
  }
  std::string journalText() { return test::readFileBytes(engine->journal.path()); }
  // For process 1234 created at 5 this gives "1234", a tab, "5" and a line end. Because the line
  // end follows the time directly, searching for this text cannot match the release line of the
  // same process.
  static std::string holdLine(std::uint32_t pid, std::uint64_t createTime) {
    return std::to_string(pid) + "\t" + std::to_string(createTime) + "\r\n";
  }
  // The same identity with a third field, "released". The journal can therefore contain both lines
  // for one process, the hold first and its release later.
  static std::string releaseLine(std::uint32_t pid, std::uint64_t createTime) {
    return std::to_string(pid) + "\t" + std::to_string(createTime) + "\treleased\r\n";
  }
  // Only describes the child as frozen; it suspends nothing. The caller has to freeze the process,
  // or enter it in the held set, to make the description true.
  static CheckItem frozenItem(CountingChild& child) {
    CheckItem item;
    item.started = true;
    item.pid = child.pid();
    item.createTime = child.createTime();
    item.image = processImagePath(child.pid());
    item.frozen = true;
    return item;
  }

  // Declared first because config and rules build their paths from it, and members are constructed
  // in order of declaration. For the same reason the folder outlives both.
  test::ScopedDataDir data;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::unique_ptr<Engine> engine;
  std::vector<Alert> alerts;
  // Guards facts and classified, which the classify seam reads and writes; tests take it as well
  // when they change a verdict or read a count.
  std::mutex factsMutex;
  std::map<std::wstring, FileVerdict> facts;  // what classifying a file gives, by path key
  std::map<std::wstring, int> classified;      // how often each was classified
};

// Checks that one hold shows up everywhere at once: row, counter, held set, journal, status
// numbers, log and alert. The second hold then has to leave all the counts at one.
TEST_F(EngineHoldTest, HoldSuspendsCountsLogsAndAlertsOnce) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  LogWatch log;

  ASSERT_TRUE(hold(row, L"Unsigned program"));
  EXPECT_TRUE(row.frozen);
  EXPECT_EQ(row.status, ProcessStatus::Suspended);
  EXPECT_EQ(row.reason, L"Unsigned program");
  EXPECT_TRUE(child.standsStillFor(300));
  EXPECT_TRUE(isFrozen(child.pid(), child.createTime()));
  EXPECT_NE(journalText().find(holdLine(child.pid(), child.createTime())), std::string::npos);
  EXPECT_EQ(engine->status().holds, 1u);
  EXPECT_EQ(engine->status().heldNow, 1u);
  // Log lines name the process as file name and id in brackets, for example
  // [count_probe.exe:1234].
  const std::wstring tag = L"[" + row.name + L":" + std::to_wstring(row.pid) + L"]";
  EXPECT_EQ(log.count(tag + L" suspended: Unsigned program", Level::Action), 1u);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].pid, child.pid());
  EXPECT_EQ(alerts[0].status, ProcessStatus::Suspended);

  // A second hold only replaces the reason.
  ASSERT_TRUE(hold(row, L"Suspend list"));
  EXPECT_EQ(row.reason, L"Suspend list");
  EXPECT_EQ(engine->status().holds, 1u);
  EXPECT_EQ(alerts.size(), 1u);
  // The shorter text would match a suspension logged with either reason, so a count of one also
  // rules out a second line for "Suspend list".
  EXPECT_EQ(log.count(L" suspended: "), 1u);
}

// Windows counts suspensions per thread, and a thread runs again only when each one has been
// undone. If hold suspended a process that the start path had already frozen, a single resume
// would leave it standing still.
TEST_F(EngineHoldTest, HoldingAProcessFrozenAtStartDoesNotSuspendItAgain) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  ASSERT_TRUE(suspendRow(row, L"frozen at start"));  // as the start path leaves it: frozen, Analyzing
  ASSERT_EQ(row.status, ProcessStatus::Analyzing);

  // The status changes and the hold is counted and alerted here, since the earlier freeze was no
  // decision.
  ASSERT_TRUE(hold(row, L"Unknown program"));
  EXPECT_EQ(row.status, ProcessStatus::Suspended);
  EXPECT_EQ(engine->status().holds, 1u);
  EXPECT_EQ(alerts.size(), 1u);

  // One resume is enough: the hold did not add a second suspension.
  resumeRow(row);
  EXPECT_FALSE(row.frozen);
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST_F(EngineHoldTest, ExitedRowIsNeverHeld) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child, ProcessStatus::Flagged);
  // The child is in fact still running, so its counter going on shows that the row's flag alone
  // stops the hold.
  row.exited = true;

  EXPECT_FALSE(hold(row, L"Unknown program"));
  EXPECT_FALSE(row.frozen);
  EXPECT_EQ(row.status, ProcessStatus::Flagged);
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST_F(EngineHoldTest, ProcessThatEndedBeforeTheHoldBecomesExited) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child, ProcessStatus::Flagged);
  // The process the row stood for ended and its id now names another one (Wine keeps an ended
  // process suspendable while its object lives, so a reused id is how "gone" is reached here).
  row.started = child.createTime() - 1;
  LogWatch log;

  // The process id matches but the creation time is one unit off, so the hold finds a different
  // process than the row describes. It must end as an exited row with its own reason and a
  // warning, and not as a held stranger.
  EXPECT_FALSE(hold(row, L"Unknown program"));
  EXPECT_TRUE(row.exited);
  EXPECT_FALSE(row.frozen);
  EXPECT_EQ(row.status, ProcessStatus::Exited);
  EXPECT_EQ(row.reason, L"Ran before it could be held");
  EXPECT_EQ(log.count(L" ran and ended before it could be held (Unknown program)", Level::Warning), 1u);
  EXPECT_FALSE(isFrozen(row.pid, row.started));
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(child.advancesWithin(2000));  // the other process is left alone
}

// A refused hold leaves status, held set and alerts alone and only rewrites the reason and logs a
// warning.
TEST_F(EngineHoldTest, ProtectedProcessesAreNeverSuspended) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  // The real system folder is asked for because Windows need not be installed on drive C, and the
  // protected case needs a path that truly lies in it.
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);

  struct Case {
    const char* what;
    std::uint32_t pid;
    std::uint64_t started;
    std::wstring path;
  };
  // In the first case only the path can protect the row, since its process is an ordinary child
  // that could be suspended. In the second the path is no Windows program, so it is the process id
  // that counts; suspending it would stop this test itself.
  const Case cases[] = {
      // A core Windows program by name in the system folder (the pid is a real, suspendable child).
      {"csrss in the system folder", child.pid(), child.createTime(), std::wstring(system) + L"\\csrss.exe"},
      // This program itself.
      {"own process", GetCurrentProcessId(), 0, L"C:\\Program Files\\Corvantis\\Corvantis.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRow row;
    row.pid = c.pid;
    row.started = c.started;
    row.path = c.path;
    row.name = fileNameOf(c.path);
    row.status = ProcessStatus::Flagged;
    LogWatch log;

    EXPECT_FALSE(hold(row, L"Suspend list"));
    // The same refusal again: the reason must not be wrapped a second time, and the log must not
    // grow.
    EXPECT_FALSE(hold(row, L"Suspend list"));
    EXPECT_FALSE(row.frozen);
    EXPECT_EQ(row.status, ProcessStatus::Flagged);
    // The requested reason is kept after the explanation, so the user still sees which rule asked
    // for the hold.
    EXPECT_EQ(row.reason, L"Not suspended (protected Windows process): Suspend list");
    EXPECT_EQ(log.count(L"is a protected Windows process and is not suspended (Suspend list): it runs", Level::Warning),
              1u);  // a repeat of the same refusal is logged once
    EXPECT_FALSE(isFrozen(c.pid, c.started));
  }
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST_F(EngineHoldTest, ResumeRowRestartsTheProcessAndJournalsTheRelease) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  ASSERT_TRUE(hold(row, L"Unknown program"));
  ASSERT_TRUE(child.standsStillFor(200));
  // Both marks are set by hand so that the checks below show resumeRow clearing them, and not that
  // they were never set.
  row.keptByUser = true;
  row.awaitingVirusTotal = true;

  resumeRow(row);
  EXPECT_FALSE(row.frozen);
  EXPECT_FALSE(row.keptByUser);
  EXPECT_FALSE(row.awaitingVirusTotal);
  EXPECT_FALSE(isFrozen(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_NE(journalText().find(releaseLine(child.pid(), child.createTime())), std::string::npos);
  EXPECT_EQ(engine->status().heldNow, 0u);

  // A row that is not frozen only loses its marks.
  row.keptByUser = true;
  // Nothing is suspended any more, so there is no process call to make. The row must not be taken
  // for an ended process just because there was nothing to resume.
  resumeRow(row);
  EXPECT_FALSE(row.keptByUser);
  EXPECT_FALSE(row.exited);
}

TEST_F(EngineHoldTest, ResumeOfAnEndedProcessMarksTheRowExitedWithoutWarning) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  // Held once, then ended; its id now names another process.
  row.started = child.createTime() - 1;
  row.frozen = true;
  row.status = ProcessStatus::Suspended;
  {
    // Nothing was really suspended under this identity, so the held set is filled by hand to agree
    // with the row's frozen flag.
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({row.pid, row.started});
  }
  LogWatch log;

  resumeRow(row);
  EXPECT_TRUE(row.exited);
  EXPECT_FALSE(row.frozen);
  EXPECT_EQ(row.status, ProcessStatus::Exited);
  EXPECT_FALSE(isFrozen(row.pid, row.started));
  // An ended process is a normal outcome and not a failed resume: the row becomes Exited and no
  // warning is written.
  EXPECT_EQ(log.count(L"could not be resumed"), 0u);
  EXPECT_TRUE(child.advancesWithin(2000));
}

// An exit turns Analyzing, Flagged and Allowed into Exited, while Trusted, Suspended, Ignored and
// Terminated stay, so the list still tells how the program was decided. The flags and the held set
// are cleared in either case.
TEST_F(EngineHoldTest, MarkExitedKeepsFinalStatuses) {
  const struct {
    ProcessStatus before;
    ProcessStatus after;
  } cases[] = {
      {ProcessStatus::Analyzing, ProcessStatus::Exited},      {ProcessStatus::Flagged, ProcessStatus::Exited},
      {ProcessStatus::Trusted, ProcessStatus::Trusted},       {ProcessStatus::Suspended, ProcessStatus::Suspended},
      {ProcessStatus::Allowed, ProcessStatus::Exited},        {ProcessStatus::Ignored, ProcessStatus::Ignored},
      {ProcessStatus::Terminated, ProcessStatus::Terminated}, {ProcessStatus::Exited, ProcessStatus::Exited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    ProcessRow row;
    // An invented identity is enough, as the test looks only at the row and the held set and needs
    // no child.
    row.pid = 9000;
    row.started = 77;
    row.status = c.before;
    row.frozen = true;
    row.keptByUser = true;
    row.awaitingVirusTotal = true;
    // Held until the end of each pass, because markExited and the held set are used directly here.
    // That is why the last check asks engine->isFrozen and not the fixture's helper, which would
    // lock the same mutex again.
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({9000, 77});
    engine->markExited(row);
    EXPECT_EQ(row.status, c.after);
    EXPECT_TRUE(row.exited);
    EXPECT_FALSE(row.frozen);
    EXPECT_FALSE(row.keptByUser);
    EXPECT_FALSE(row.awaitingVirusTotal);
    EXPECT_FALSE(engine->isFrozen(9000, 77));
  }
}

// Both halves of the identity must match: the same id with another time and the same time with
// another id are each a different process. Otherwise an exit reported for an earlier owner of an
// id could drop the entry of the one held now.
TEST_F(EngineHoldTest, HeldSetIsKeyedByIdentity) {
  std::lock_guard<std::mutex> lock(engine->rowsMutex);
  engine->startFrozen.add({9000, 5});
  EXPECT_TRUE(engine->isFrozen(9000, 5));
  EXPECT_FALSE(engine->isFrozen(9000, 6));
  EXPECT_FALSE(engine->isFrozen(9004, 5));
  engine->forgetFrozen(9000, 6);  // another process that had the same id
  EXPECT_TRUE(engine->isFrozen(9000, 5));
  engine->forgetFrozen(9000, 5);
  EXPECT_TRUE(engine->startFrozen.empty());
}

TEST_F(EngineHoldTest, ReleaseItemResumesAndForgetsAFrozenItem) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  CheckItem item = frozenItem(child);
  {
    // The row is gone after this block while the process stays frozen, so the release below has
    // only the item to work from.
    ProcessRow row = rowOf(child);
    ASSERT_TRUE(suspendRow(row, L"frozen at start"));
  }
  ASSERT_TRUE(child.standsStillFor(200));

  // An item that was not frozen is none of its business.
  CheckItem unfrozen = item;
  unfrozen.frozen = false;
  // Same process id and creation time, but the item does not claim the freeze, so the process has
  // to stay suspended and listed.
  engine->releaseItem(unfrozen);
  EXPECT_TRUE(isFrozen(child.pid(), child.createTime()));
  EXPECT_TRUE(child.standsStillFor(200));

  engine->releaseItem(item);
  EXPECT_FALSE(isFrozen(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_NE(journalText().find(releaseLine(child.pid(), child.createTime())), std::string::npos);
  EXPECT_TRUE(unreleasable().empty());
}

TEST_F(EngineHoldTest, ReleaseItemOfAnEndedProcessOnlyForgetsIt) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  // Frozen once, then ended; its id now names another process.
  CheckItem item = frozenItem(child);
  // One unit off the real creation time, so the item's identity no longer names a living process
  // although its id does.
  item.createTime = child.createTime() - 1;
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->startFrozen.add({item.pid, item.createTime});
  }
  LogWatch log;

  engine->releaseItem(item);
  EXPECT_FALSE(isFrozen(item.pid, item.createTime));
  EXPECT_TRUE(unreleasable().empty());
  // No release is written because nothing was resumed under this identity; forgetting the entry is
  // all that happens. It must not land among the unreleasable ones either, or a later restore
  // would keep trying it.
  EXPECT_EQ(journalText().find(releaseLine(item.pid, item.createTime)), std::string::npos);
  EXPECT_EQ(log.count(L"could not be resumed"), 0u);
  EXPECT_TRUE(child.advancesWithin(2000));
}

// A failed resume must not forget a process that stays suspended: it stays listed in the journal
// and a later restore (the next start of monitoring) resumes it.
TEST_F(EngineHoldTest, ReleaseItemKeepsAProcessWhoseResumeFailedListed) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  CheckItem item = frozenItem(child);
  {
    ProcessRow row = rowOf(child);
    ASSERT_TRUE(suspendRow(row, L"frozen at start"));
  }
  {
    // Resumes of this child fail only while this object lives. The end of the block lifts that, so
    // the restore further down can succeed.
    FailingResume failing({child.pid()});
    LogWatch log;
    engine->releaseItem(item);
    EXPECT_TRUE(child.standsStillFor(200));
    // The process moves from the held set to the unreleasable list. The journal must take in both,
    // or the rewrite below would drop a process that is still suspended.
    EXPECT_FALSE(isFrozen(child.pid(), child.createTime()));
    const std::vector<JournalEntry> kept = unreleasable();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], (JournalEntry{child.pid(), child.createTime()}));
    EXPECT_EQ(log.count(L"could not be resumed: it stays listed in frozen.journal", Level::Warning), 1u);
    engine->writeFreezeJournal();
    // Compared as a whole and not searched: after the rewrite this hold line is the entire
    // journal.
    EXPECT_EQ(journalText(), holdLine(child.pid(), child.createTime()));
    EXPECT_EQ(journalText().find("released"), std::string::npos);
  }

  // Works from what is still listed, resumes it, and empties the unreleasable list. With nothing
  // left to remember the journal file itself is removed, which the attribute check confirms.
  engine->restoreHeldAfterRestart();
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_TRUE(unreleasable().empty());
  EXPECT_EQ(GetFileAttributesW(engine->journal.path().c_str()), INVALID_FILE_ATTRIBUTES);
}

// Rows resumed together (an answer for a tree, a stop) each report the error of their own resume.
TEST_F(EngineHoldTest, ResumesOfManyRowsLogTheirOwnWindowsError) {
  CountingChild denied, released;
  ASSERT_TRUE(denied.start());
  ASSERT_TRUE(released.start());
  ProcessRow rows[] = {rowOf(denied), rowOf(released)};
  // Two rows share one changeRows call here, so they need distinct ids for the lookup to lead each
  // result back to its own row. The fixture's helpers, which answer any id with one row, would not
  // do.
  rows[0].id = 1;
  rows[1].id = 2;
  const auto rowOfId = [&rows](std::uint64_t id) { return id == 1 ? &rows[0] : id == 2 ? &rows[1] : nullptr; };
  for (ProcessRow& row : rows) {
    engine->changeRows([&](RowWork& work) { engine->suspendRow(row, L"frozen at start", work); }, rowOfId);
    ASSERT_TRUE(row.frozen);
  }
  FailingResume failing({denied.pid()});
  LogWatch log;
  // Both resumes are collected in one RowWork and carried out together. The error of the first
  // must be kept with its row, as the successful second call could otherwise hide it or be blamed
  // for it.
  engine->changeRows([&](RowWork& work) {
    for (ProcessRow& row : rows) engine->resumeRow(row, work);
  }, rowOfId);
  // A failed resume leaves the row frozen, which is true to the process and lets the resume be
  // tried again.
  EXPECT_TRUE(rows[0].frozen);
  EXPECT_FALSE(rows[1].frozen);
  EXPECT_TRUE(released.advancesWithin(2000));
  EXPECT_EQ(log.count(L"could not be resumed, Windows error " + std::to_wstring(ERROR_ACCESS_DENIED), Level::Warning),
            1u);
  // The line above counts warnings with the right error code, this one counts all failed resumes.
  // Both being one means the released row logged nothing.
  EXPECT_EQ(log.count(L"could not be resumed", Level::Warning), 1u);
}

// A new program's freeze needs the journal only for its own lines: while a release of other held
// programs is in its resumes (the system slow to answer), the new one is frozen at once.
TEST_F(EngineHoldTest, AFreezeWaitsForNoResumeOfAnotherProgram) {
  CountingChild held, fresh;
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(fresh.start());
  ASSERT_EQ(engine->freezeProcess(held.pid(), held.createTime()), Engine::Freeze::frozen);
  // Manual-reset events, initially not signaled: inResume reports that the release has reached its
  // resume, goOn lets it continue.
  const Handle inResume(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const Handle goOn(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Stands in for the resume inside the release and stops there until goOn is set, then does the
  // real one. The limit of 10 seconds keeps a failing test from hanging.
  test_seams::replaceJournalResume([&](std::uint32_t pid, std::uint64_t createTime) {
    SetEvent(inResume.get());
    WaitForSingleObject(goOn.get(), 10000);
    return resumeProcess(pid, createTime);
  });
  // On its own thread because the call blocks in the replaced resume while this thread tries the
  // freeze.
  std::thread release([&] { engine->releaseProcesses({{held.pid(), held.createTime()}}); });
  const bool resuming = WaitForSingleObject(inResume.get(), 10000) == WAIT_OBJECT_0;
  const ULONGLONG before = GetTickCount64();
  // If the release never got as far as its resume, the freeze would prove nothing, so it is
  // skipped and counts as failed. The assertion on that waits until after the join: returning
  // early with a joinable std::thread would end the whole test program.
  const Engine::Freeze freeze =
      resuming ? engine->freezeProcess(fresh.pid(), fresh.createTime()) : Engine::Freeze::failed;
  const ULONGLONG waited = GetTickCount64() - before;
  SetEvent(goOn.get());
  release.join();
  // The real resume comes back only after the join, when the release thread can no longer be using
  // the replacement, and before the last release below needs it.
  test_seams::replaceJournalResume(nullptr);

  ASSERT_TRUE(resuming);
  EXPECT_EQ(freeze, Engine::Freeze::frozen);
  // goOn is set only after the freeze returns, so a freeze that depended on the release would sit
  // out the full 10000 ms wait. The limit of 2000 tells the two apart even on a slow machine.
  EXPECT_LT(waited, 2000u) << "the freeze waited " << waited << " ms for the resume of another program";
  EXPECT_TRUE(fresh.standsStillFor(300));
  EXPECT_TRUE(held.advancesWithin(2000));
  EXPECT_EQ(engine->releaseProcess(fresh.pid(), fresh.createTime()), JournalResume::resumed);
  EXPECT_TRUE(fresh.advancesWithin(2000));
}

// ---- Re-evaluation after a rule or settings change ----

FileHashes hashesOf(const std::wstring& sha256) {
  // Only the SHA-256 differs between callers; the MD5 is the same filler for all, so it cannot
  // tell two files apart.
  FileHashes hashes;
  hashes.sha256 = sha256;
  hashes.md5 = std::wstring(32, L'5');
  hashes.valid = true;
  return hashes;
}

// One row per case, for a real child: the rule change, the row as the check left it, and what the
// re-evaluation must make of it.
TEST_F(EngineHoldTest, ReapplyRulesFollowsTheLists) {
  // Each case puts one row into the engine's list, changes the rules, runs reapplyRules once and
  // compares row and process with the table.
  const std::wstring probe = test::testBinaryFolder() + L"\\count_probe.exe";
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring svchost = std::wstring(system) + L"\\svchost.exe";
  enum class Change { none, trust, suspend, ignore, block };
  struct Case {
    const char* what;
    // Repeated 64 times to form the hash. Each case has its own digit because the rules added by
    // earlier cases stay in the store, and a shared hash would let them decide later rows.
    wchar_t shaDigit;
    Change change;
    ProcessStatus status;
    bool frozen;
    std::wstring reason;
    std::wstring allowedBy;
    bool keptByUser;
    bool treeMember;
    bool exited;
    std::wstring path;
    ProcessStatus expectedStatus;
    std::wstring expectedReason;
    bool runs;  // the process runs afterwards
  };
  // Some pairs differ in one point. Ignore lets a held program go as Allowed but leaves a running
  // one Flagged, as there is nothing to release. A Trusted row falls back to Flagged only when its
  // reason was the trust list, not when the user trusted it. A hold kept by the user outranks a
  // new trust rule, and a protected Windows program is not ended by a block.
  const Case cases[] = {
      {"held, now trusted", L'a', Change::trust, ProcessStatus::Suspended, true, L"Unsigned program", L"", false, false,
       false, probe, ProcessStatus::Trusted, L"Trust list", true},
      {"running, now trusted", L'b', Change::trust, ProcessStatus::Flagged, false, L"Unsigned program", L"", false,
       false, false, probe, ProcessStatus::Trusted, L"Trust list", true},
      {"allowed, now trusted", L'c', Change::trust, ProcessStatus::Allowed, false, L"Allowed by you", L"", false, false,
       false, probe, ProcessStatus::Trusted, L"Trust list", true},
      {"held, now ignored", L'd', Change::ignore, ProcessStatus::Suspended, true, L"Unsigned program", L"", false,
       false, false, probe, ProcessStatus::Allowed, L"Ignore list", true},
      {"running, now ignored", L'e', Change::ignore, ProcessStatus::Flagged, false, L"Unsigned program", L"", false,
       false, false, probe, ProcessStatus::Flagged, L"Unsigned program", true},
      {"running, now on the suspend list", L'f', Change::suspend, ProcessStatus::Flagged, false, L"Unsigned program",
       L"", false, false, false, probe, ProcessStatus::Suspended, L"Suspend list", false},
      {"allowed by a trusted tree it still belongs to", L'1', Change::suspend, ProcessStatus::Allowed, false,
       L"Allowed by root.exe (trusted tree)", L"root.exe", false, true, false, probe, ProcessStatus::Allowed,
       L"Allowed by root.exe (trusted tree)", true},
      {"allowed by a tree it no longer belongs to", L'2', Change::suspend, ProcessStatus::Allowed, false,
       L"Allowed by root.exe (trusted tree)", L"root.exe", false, false, false, probe, ProcessStatus::Suspended,
       L"Suspend list", false},
      {"taken off the trust list", L'3', Change::none, ProcessStatus::Trusted, false, L"Trust list", L"", false, false,
       false, probe, ProcessStatus::Flagged, L"Neutral", true},
      {"trusted for another reason", L'4', Change::none, ProcessStatus::Trusted, false, L"Trusted by you", L"", false,
       false, false, probe, ProcessStatus::Trusted, L"Trusted by you", true},
      {"kept suspended by the user", L'5', Change::trust, ProcessStatus::Suspended, true, L"Suspended by you", L"",
       true, false, false, probe, ProcessStatus::Suspended, L"Suspended by you", false},
      {"exited row", L'6', Change::trust, ProcessStatus::Flagged, false, L"Unsigned program", L"", false, false, true,
       probe, ProcessStatus::Flagged, L"Unsigned program", true},
      {"running, now blocked", L'7', Change::block, ProcessStatus::Flagged, false, L"Unsigned program", L"", false,
       false, false, probe, ProcessStatus::Terminated, L"Block list", false},
      {"protected Windows program, blocked", L'8', Change::block, ProcessStatus::Flagged, false, L"Unsigned program",
       L"", false, false, false, svchost, ProcessStatus::Flagged, L"Unsigned program", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring sha = std::wstring(64, c.shaDigit);
    CountingChild child;
    ASSERT_TRUE(child.start());
    // The process is always a real child, but path and name come from the case, so the svchost row
    // pairs a protected path with a process that could be ended.
    ProcessRow row = rowOf(child, c.status);
    row.path = c.path;
    row.name = fileNameOf(c.path);
    row.sha256 = sha;
    row.reason = c.reason;
    row.allowedBy = c.allowedBy;
    row.exited = c.exited;
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      row.id = engine->nextRowId++;
    }
    if (c.frozen) {
      // Suspended for real and not just flagged, so that the counter can show whether the re-check
      // let the process go.
      ASSERT_TRUE(suspendRow(row, L"held"));
    }
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      // The row is completed before it enters the engine's list; from then on the result is read
      // back by its id.
      row.keptByUser = c.keptByUser;
      engine->addRow(row);
    }
    if (c.treeMember) {
      // A member of the tree of a Trust rule with the tree marker.
      const FileHashes rootHashes = hashesOf(std::wstring(64, L'0'));
      ASSERT_TRUE(rules.add(ListKind::Trust, L"C:\\Tools\\root.exe", &rootHashes, L""));
      ASSERT_TRUE(rules.setTree(L"C:\\Tools\\root.exe", true));
      // Membership is recorded by process id and creation time along with the root's hash. The
      // next case has the same reason text but no membership, and there the suspend rule wins.
      engine->addTreeMember(child.pid(), child.createTime(), rootHashes.sha256, L"root.exe");
    }
    const FileHashes hashes = hashesOf(sha);
    switch (c.change) {
      case Change::none:
        break;
      case Change::trust:
        ASSERT_TRUE(rules.add(ListKind::Trust, c.path, &hashes, L""));
        break;
      case Change::suspend:
        ASSERT_TRUE(rules.add(ListKind::Suspend, c.path, &hashes, L""));
        break;
      case Change::ignore:
        ASSERT_TRUE(rules.add(ListKind::Ignore, c.path, &hashes, L""));
        break;
      case Change::block:
        // A block is a Suspend rule with the kill mark, so the rule must exist before the mark can
        // be set on its path.
        ASSERT_TRUE(rules.add(ListKind::Suspend, c.path, &hashes, L""));
        ASSERT_TRUE(rules.setKill(c.path, true));
        break;
    }

    engine->reapplyRules();

    ProcessRow after;
    for (const ProcessRow& r : engine->processRows()) {
      if (r.id == row.id) after = r;
    }
    EXPECT_EQ(after.status, c.expectedStatus);
    EXPECT_EQ(after.reason, c.expectedReason);
    // A process that does not run afterwards is frozen unless it was ended. The suspend case
    // expects frozen (not running, Suspended), the block case does not (not running, Terminated).
    EXPECT_EQ(after.frozen, !c.runs && c.expectedStatus != ProcessStatus::Terminated);
    if (c.expectedStatus == ProcessStatus::Terminated) {
      EXPECT_TRUE(after.exited);
      EXPECT_TRUE(child.process().waitForExit(5000));
    } else if (c.runs) {
      EXPECT_TRUE(child.advancesWithin(2000));
    } else {
      EXPECT_TRUE(child.standsStillFor(200));
    }

    // The next case starts from an empty list.
    resumeAndClearRows();
    // The root rule stays in the store, so clearing the members is what makes the following case
    // one that no longer belongs to the tree.
    std::lock_guard<std::mutex> lock(engine->treeMutex);
    engine->trustedTreeMembers.clear();
  }
}

// A held child goes free when its parent is signed, unless something speaks against it: doubt
// about who the parent is, the user's own hold, a suspend rule, an earlier allowance or the
// settings. The first case is the plain pass; the others each change one thing.
TEST_F(EngineHoldTest, ReapplyRulesLetsHeldChildrenOfSignedParentsGo) {
  const std::wstring parent = L"C:\\Tools\\launcher.exe";
  const std::wstring suspended = std::wstring(64, L'9');
  const FileHashes suspendedHashes = hashesOf(suspended);
  ASSERT_TRUE(rules.add(ListKind::Suspend, L"C:\\Tools\\held.exe", &suspendedHashes, L""));
  struct Case {
    const char* what;
    std::function<void(ProcessRow&)> adjustRow;
    std::function<void(Settings&)> adjustSettings;
    SignatureStatus parentSignature;
    bool letGo;
  };
  // Declared outside the loop so that it is still running when the re-check looks up its process
  // id.
  test::ChildProcess younger;  // started after the held child, under the parent id of one case
  const Case cases[] = {
      {"signed parent", nullptr, nullptr, SignatureStatus::Signed, true},
      {"signed parent whose id names an older process", [](ProcessRow& r) { r.parentPid = GetCurrentProcessId(); },
       nullptr, SignatureStatus::Signed, true},
      {"parent id now naming a process younger than the child",
       [&](ProcessRow& r) {
         // The pause makes the new process clearly younger than the held child. A parent cannot be
         // younger than its child, so this id must have been reused and the signature of the
         // recorded parent path no longer counts.
         Sleep(20);
         ASSERT_TRUE(younger.startHelper(L"exit_probe.exe", L"0 60000"));
         r.parentPid = younger.pid();
       },
       nullptr, SignatureStatus::Signed, false},
      {"unsigned parent", nullptr, nullptr, SignatureStatus::Unsigned, false},
      {"signed parent named by another creator", [](ProcessRow& r) { r.creatorPid = r.parentPid + 4; }, nullptr,
       SignatureStatus::Signed, false},
      {"kept suspended by the user", [](ProcessRow& r) { r.keptByUser = true; }, nullptr, SignatureStatus::Signed,
       false},
      {"on the suspend list", [&](ProcessRow& r) { r.sha256 = suspended; }, nullptr, SignatureStatus::Signed, false},
      {"already allowed by something", [](ProcessRow& r) { r.allowedBy = L"root.exe"; }, nullptr,
       SignatureStatus::Signed, false},
      {"parent listed as giving no pass", nullptr, [](Settings& s) { s.signedSkip = {L"launcher.exe"}; },
       SignatureStatus::Signed, false},
      {"signed parents switched off", nullptr, [](Settings& s) { s.signedChildren = false; }, SignatureStatus::Signed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh defaults for each case, so a skip list or switch set by one does not carry over. The
    // engine sees the change only after publish.
    config.settings = Settings();
    if (c.adjustSettings) c.adjustSettings(config.settings);
    config.publish();
    {
      std::lock_guard<std::mutex> lock(factsMutex);
      FileVerdict verdict;
      verdict.hashes = hashesOf(std::wstring(64, L'0'));
      verdict.signature.status = c.parentSignature;
      // Entered under the path key, the form in which the classify seam is asked. The all-zero
      // hash matches no rule of this test, so only the signature differs between cases.
      facts[pathKey(parent)] = verdict;
    }
    CountingChild child;
    ASSERT_TRUE(child.start());
    ProcessRow row = rowOf(child);
    row.sha256 = std::wstring(64, L'8');
    row.parentPath = parent;
    // Applied after the defaults so that a case can replace the hash or the parent data set just
    // above.
    if (c.adjustRow) c.adjustRow(row);
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      row.id = engine->nextRowId++;
    }
    const bool kept = row.keptByUser;
    ASSERT_TRUE(hold(row, L"Unsigned program"));
    // Put back after the hold, so the case does not depend on what holding does to the mark.
    row.keptByUser = kept;
    {
      std::lock_guard<std::mutex> lock(engine->rowsMutex);
      engine->addRow(row);
    }
    LogWatch log;

    engine->reapplyRules();

    // The list was emptied after the previous case, so the last row is this case's own.
    const ProcessRow after = engine->processRows().back();
    if (c.letGo) {
      EXPECT_EQ(after.status, ProcessStatus::Allowed);
      EXPECT_EQ(after.allowedBy, L"launcher.exe");
      EXPECT_EQ(after.reason, L"Allowed by launcher.exe (signed parent)");
      EXPECT_FALSE(after.frozen);
      EXPECT_EQ(log.count(L" allowed by launcher.exe (signed parent)", Level::Info), 1u);
      EXPECT_TRUE(child.advancesWithin(2000));
    } else {
      EXPECT_EQ(after.status, ProcessStatus::Suspended);
      EXPECT_TRUE(after.frozen);
      EXPECT_TRUE(child.standsStillFor(200));
    }

    resumeAndClearRows();
  }
}

// A parent that gave its held child no pass is not hashed again at every re-check while its file
// stays the same; once the file changes it is judged again, and a signed one then lets the child go.
TEST_F(EngineHoldTest, ReapplyRulesJudgesAnUnchangedUnsignedParentOnce) {
  const std::wstring parent = data.path() + L"\\launcher.exe";
  // A real file this time, because the engine has to be able to see whether it changed between two
  // re-checks.
  ASSERT_TRUE(test::writeFileBytes(parent, std::string(4096, 'p')));
  const std::wstring parentKey = pathKey(parent);
  // Changes only what the next classification would answer. The engine is not told, so it learns
  // of a new verdict only if it decides to judge the file again.
  const auto judge = [&](SignatureStatus status) {
    std::lock_guard<std::mutex> lock(factsMutex);
    FileVerdict verdict;
    verdict.hashes = hashesOf(std::wstring(64, L'0'));
    verdict.signature.status = status;
    facts[parentKey] = verdict;
  };
  const auto timesClassified = [&] {
    std::lock_guard<std::mutex> lock(factsMutex);
    return classified[parentKey];
  };
  judge(SignatureStatus::Unsigned);
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  row.sha256 = std::wstring(64, L'8');
  row.parentPath = parent;
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    row.id = engine->nextRowId++;
  }
  ASSERT_TRUE(hold(row, L"Unsigned program"));
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->addRow(row);
  }

  // Five re-checks, one classification: the refusal is remembered as long as the file is the same,
  // which spares hashing a large parent each time.
  for (int i = 0; i < 5; ++i) engine->reapplyRules();
  EXPECT_EQ(timesClassified(), 1);
  EXPECT_EQ(engine->processRows().back().status, ProcessStatus::Suspended);

  // The parent's file changes: judged again, now signed.
  judge(SignatureStatus::Signed);
  // The size goes from 4096 to 8192 bytes along with the content, so the change shows even if the
  // two writes fall on nearly the same time. The next re-check then classifies once more, two in
  // all.
  ASSERT_TRUE(test::writeFileBytes(parent, std::string(8192, 'q')));
  engine->reapplyRules();
  EXPECT_EQ(timesClassified(), 2);
  EXPECT_EQ(engine->processRows().back().status, ProcessStatus::Allowed);
  EXPECT_TRUE(child.advancesWithin(2000));
  resumeAndClearRows();
}

TEST_F(EngineHoldTest, ReapplyRulesWritesTheJournalAndNotifiesOnlyOnAChange) {
  int notified = 0;
  engine->onChanged = [&notified] { ++notified; };
  CountingChild child;
  ASSERT_TRUE(child.start());
  ProcessRow row = rowOf(child);
  row.sha256 = std::wstring(64, L'a');
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    row.id = engine->nextRowId++;
  }
  ASSERT_TRUE(hold(row, L"Unsigned program"));
  {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    engine->addRow(row);
  }
  // Taken after the hold and the new row, which may have raised the revision themselves, so only
  // the re-checks are measured.
  const std::uint64_t revision = engine->revision();

  // No rule covers the file, so the re-check confirms the hold. Raising the revision or notifying
  // here would make listeners refresh for nothing.
  engine->reapplyRules();
  EXPECT_EQ(engine->revision(), revision);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(child.standsStillFor(200));

  const FileHashes hashes = hashesOf(row.sha256);
  ASSERT_TRUE(rules.add(ListKind::Trust, processImagePath(child.pid()), &hashes, L""));
  engine->reapplyRules();
  // One pass that changes something raises the revision by exactly one and notifies once.
  EXPECT_EQ(engine->revision(), revision + 1);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_EQ(GetFileAttributesW(engine->journal.path().c_str()), INVALID_FILE_ATTRIBUTES);  // nothing held
}

// The notes are appended to the reason after a middle dot. Re-checks can reach the same row
// repeatedly, so a note already there must not be added again.
TEST(EngineHoldNotesTest, NotesAreAddedOnce) {
  ProcessRow row;
  row.reason = L"Unsigned program";
  Engine::addNeverHoldNote(row);
  Engine::addNeverHoldNote(row);
  EXPECT_EQ(row.reason, L"Unsigned program \u00B7 in a never-hold folder");

  Settings settings;
  settings.sizeLimitValue = 5;
  // The limit is a number plus a unit flag: 5 with the flag set reads "5 MB" in the note.
  settings.sizeLimitMb = true;
  row.reason = L"Unsigned program";
  Engine::addSizeLimitNote(row, settings);
  Engine::addSizeLimitNote(row, settings);
  EXPECT_EQ(row.reason, L"Unsigned program \u00B7 5 MB or bigger, not held");
}

// Below 10 seconds one decimal is shown and rounded, so 9999 ms reads "10.0 s" while 10000 ms
// already reads "10 s". From there seconds are cut, not rounded (119999 ms is "119 s"), and from
// 120000 ms whole minutes are cut the same way (179999 ms is "2 min"). There is no step to hours.
TEST(EngineHoldNotesTest, DurationText) {
  const struct {
    std::uint64_t ms;
    const wchar_t* text;
  } cases[] = {
      {0, L"0.0 s"},      {1234, L"1.2 s"},   {9999, L"10.0 s"},  {10000, L"10 s"},
      {119999, L"119 s"}, {120000, L"2 min"}, {179999, L"2 min"}, {7200000, L"120 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(Engine::formatDuration(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace corvantis
