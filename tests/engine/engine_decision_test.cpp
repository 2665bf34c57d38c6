// The decision on one checked process, on real child processes: the file facts, the signatures and
// the clock come from the test, the suspending and resuming is real.
#include <windows.h>

#include <knownfolders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check_bench.h"
#include "child_process.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "engine/engine.h"
#include "engine/folder_policy.h"
#include "engine/never_hold.h"
#include "engine/process_capture.h"
#include "engine/process_control.h"
#include "support/redirect_targets.h"

namespace corvantis {
namespace {

using test::CheckBench;
using test::CountingChild;
using test::readableVerdict;
using test::shaOf;

const std::wstring kSha = shaOf(L'a');
const std::wstring kParentSha = shaOf(L'b');

// The folder of the helper programs, as a folder rule text.
std::wstring helperFolder() { return test::testBinaryFolder(); }

// One row of the decision table: the program's facts, the settings and lists, how it was caught,
// and what the decision must make of it.
struct DecisionCase {
  const char* name;
  SignatureStatus signature = SignatureStatus::Unsigned;
  std::uint64_t size = 4096;
  std::function<void(Settings&)> settings;
  std::function<void(RuleStore&, const std::wstring& path)> lists;
  bool frozen = true;
  CaptureSource source = CaptureSource::kernelTrace;
  std::wstring droppedBy;  // what the host's dropper lookup answers
  std::uint64_t droppedMs = 0;
  // Expected:
  bool row = true;
  ProcessStatus status = ProcessStatus::Flagged;
  std::wstring reason;  // "{folder}" stands for the program's folder
  bool runs = true;
  std::int32_t virusTotal = VirusTotalResult::none;
  std::wstring logLine;
};

std::wstring withFolder(std::wstring text, const std::wstring& folder) {
  const std::size_t at = text.find(L"{folder}");
  if (at != std::wstring::npos) text.replace(at, 8, folder);
  return text;
}


std::vector<DecisionCase> decisionCases() {
  return {
      {.name = "signed, on no list: released without a row, learned as known good",
       .signature = SignatureStatus::Signed,
       .row = false},
      {.name = "unsigned but known good: released without a row",
       .lists = [](RuleStore& rules, const std::wstring&) { rules.addKnownGood(kSha); },
       .row = false},
      {.name = "signed on the suspend list: held",
       .signature = SignatureStatus::Signed,
       .lists =
           [](RuleStore& rules, const std::wstring& path) {
             FileHashes hashes{kSha, std::wstring(32, L'5'), 4096, true};
             rules.add(ListKind::Suspend, path, &hashes, L"");
           },
       .status = ProcessStatus::Suspended,
       .reason = L"Suspend list",
       .runs = false},
      {.name = "on the ignore list: released without a row, one line",
       .lists =
           [](RuleStore& rules, const std::wstring& path) {
             FileHashes hashes{kSha, std::wstring(32, L'5'), 4096, true};
             rules.add(ListKind::Ignore, path, &hashes, L"");
           },
       .row = false,
       .logLine = L"[count_probe.exe] ignored by list"},
      {.name = "allowed for the session: released without a row, one line",
       .lists = [](RuleStore& rules, const std::wstring&) { rules.allowForSession(kSha); },
       .row = false,
       .logLine = L"[count_probe.exe] allowed for this session (Allow on its card; Neutral or a restart ends it)"},
      {.name = "on the trust list: trusted and resumed",
       .lists =
           [](RuleStore& rules, const std::wstring& path) {
             FileHashes hashes{kSha, std::wstring(32, L'5'), 4096, true};
             rules.add(ListKind::Trust, path, &hashes, L"");
           },
       .status = ProcessStatus::Trusted,
       .reason = L"Trust list",
       .logLine = L"[count_probe.exe] is in the trust list"},
      {.name = "any unsigned image: held",
       .settings = [](Settings& s) { s.any = true; },
       .status = ProcessStatus::Suspended,
       .reason = L"Any unsigned image",
       .runs = false,
       .logLine = L"suspended: Any unsigned image"},
      {.name = "any unsigned image in a never-hold folder: flagged with the note, resumed",
       .settings =
           [](Settings& s) {
             s.any = true;
             s.holdExcludedOn = true;
             s.holdExcluded = {helperFolder()};
           },
       .reason = L"Unsigned" + test::kMiddleDot + L"in a never-hold folder"},
      {.name = "risky folder: held",
       .settings =
           [](Settings& s) {
             s.location = true;
             s.riskyExtra = {helperFolder()};
           },
       .status = ProcessStatus::Suspended,
       .reason = L"Runs from {folder}",
       .runs = false},
      {.name = "risky folder, 6 MB over a 5 MB limit for every reason: flagged with the size note, resumed",
       .size = 6 * test::kMegabyte,
       .settings =
           [](Settings& s) {
             s.location = true;
             s.riskyExtra = {helperFolder()};
             s.sizeLimit = true;
             s.sizeLimitValue = 5;
             s.sizeLimitMb = true;
             s.sizeLimitRules = 15;
           },
       .reason = L"Unsigned" + test::kMiddleDot + L"5 MB or bigger, not held"},
      {.name = "written by another program 3.2 s before it ran: held for it, with the warning line",
       .settings = [](Settings& s) { s.dropped = true; },
       .droppedBy = L"dropper.exe",
       .droppedMs = 3200,
       .status = ProcessStatus::Suspended,
       .reason = L"Dropped by dropper.exe",
       .runs = false,
       .logLine = L"[count_probe.exe] was written by dropper.exe 3.2 s before it ran"},
      {.name = "written by another program, Dropped off: flagged, the dropper in the reason",
       .droppedBy = L"dropper.exe",
       .droppedMs = 42000,
       .reason = L"Unsigned" + test::kMiddleDot + L"dropped by dropper.exe",
       .logLine = L"[count_probe.exe] was written by dropper.exe 42 s before it ran"},
      {.name = "training mode: trusted",
       .settings = [](Settings& s) { s.trainingMode = true; },
       .status = ProcessStatus::Trusted,
       .reason = L"Training mode",
       .logLine = L"[count_probe.exe] added to the trust list by training mode"},
      {.name = "already running at the first snapshot round: flagged, never held",
       .settings = [](Settings& s) { s.any = true; },
       .frozen = false,
       .source = CaptureSource::alreadyRunning,
       .droppedBy = L"dropper.exe",
       .reason = L"Already running"},
      {.name = "no VirusTotal key and nothing holds it: resumed at once",
       .reason = L"Unsigned",
       .logLine = L"] newly discovered (Unsigned)"},
      {.name = "a key, detections could hold it: stays frozen while the lookup waits",
       .settings =
           [](Settings& s) {
             s.virusTotalKey = test::kTestKey;
             s.detections = 6;
             s.unknown = false;
           },
       .reason = L"Unsigned",
       .runs = false,
       .virusTotal = VirusTotalResult::pending},
      {.name = "a key, neither detections nor unknown hold: resumed though the lookup waits",
       .settings =
           [](Settings& s) {
             s.virusTotalKey = test::kTestKey;
             s.detections = 0;
             s.unknown = false;
           },
       .reason = L"Unsigned",
       .virusTotal = VirusTotalResult::pending},
      {.name = "a key, detections not held at this size: resumed though the lookup waits",
       .size = 6 * test::kMegabyte,
       .settings =
           [](Settings& s) {
             s.virusTotalKey = test::kTestKey;
             s.detections = 6;
             s.unknown = false;
             s.sizeLimitRules = 16;
           },
       .reason = L"Unsigned",
       .virusTotal = VirusTotalResult::pending},
  };
}

TEST(DecisionTest, TableOfOutcomes) {
  test::TrustedFolders trustedFolders;
  for (const DecisionCase& c : decisionCases()) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    if (c.settings) c.settings(bench.config.settings);
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    int hookCalls = 0;
    engine.onRowPrepared = [&](ProcessRow& row) {
      ++hookCalls;
      row.droppedBy = c.droppedBy;
      row.dropperPath = c.droppedBy.empty() ? L"" : L"C:\\tools\\" + c.droppedBy;
      row.droppedMsBeforeRun = c.droppedMs;
    };
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    item.source = c.source;
    const std::wstring image = item.image;
    bench.setFacts(image, readableVerdict(kSha, c.signature, c.size));
    bench.setFacts(item.parentPath, readableVerdict(kParentSha, SignatureStatus::Unsigned));
    if (c.lists) c.lists(bench.rules, image);
    if (c.frozen) {
      ASSERT_TRUE(bench.freeze(item));
    }
    const bool knownGoodBefore = bench.rules.isKnownGood(kSha);

    engine.decide(item);

    const EngineStatus status = engine.status();
    EXPECT_EQ(status.checks, 1u);
    EXPECT_EQ(status.startsHandled, 1u);
    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    if (!c.row) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(status.learnedKnownGood, c.signature == SignatureStatus::Signed ? 1u : 0u);
      EXPECT_EQ(bench.rules.isKnownGood(kSha), c.signature == SignatureStatus::Signed || knownGoodBefore);
    } else {
      ASSERT_EQ(rows.size(), 1u);
      const ProcessRow& row = rows[0];
      EXPECT_EQ(static_cast<int>(row.status), static_cast<int>(c.status));
      EXPECT_EQ(row.reason, withFolder(c.reason, folderOf(image)));
      EXPECT_EQ(row.frozen, !c.runs);
      EXPECT_EQ(row.virusTotal.kind, c.virusTotal);
      EXPECT_EQ(row.sha256, kSha);
      EXPECT_EQ(row.size, c.size);
      EXPECT_EQ(row.path, image);
      EXPECT_EQ(row.name, L"count_probe.exe");
      EXPECT_EQ(row.parentPath, item.parentPath);
      EXPECT_EQ(row.parentName, fileNameOf(item.parentPath));
      EXPECT_EQ(row.alreadyRunning, c.source == CaptureSource::alreadyRunning);
      EXPECT_EQ(row.seenAtMs, item.seenAt);
      EXPECT_FALSE(row.timeText.empty());
      EXPECT_EQ(status.holds, c.status == ProcessStatus::Suspended ? 1u : 0u);
      // Only a start that was not already running asks the host for its dropper.
      EXPECT_EQ(hookCalls, c.source == CaptureSource::alreadyRunning ? 0 : 1);
      EXPECT_FALSE(bench.rules.isKnownGood(kSha));
    }
    EXPECT_EQ(bench.held(child.pid(), child.createTime()), !c.runs);
    EXPECT_TRUE(test::runsAsExpected(child, c.runs));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(bench.logged(c.logLine)) << toUtf8(c.logLine);
    }
    // A program whose status the lookup can change is looked up; others are not.
    EXPECT_EQ(engine.virusTotalStatus().queued, c.virusTotal == VirusTotalResult::pending ? 1 : 0);
  }
}

TEST(DecisionTest, NewlyDiscoveredProgramsAreCountedAndTrainingModeTrustsThem) {
  CheckBench bench;
  bench.config.settings.trainingMode = true;
  CountingChild child;
  ASSERT_TRUE(child.start());
  Engine& engine = bench.makeEngine();
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  bench.setFacts(item.image, readableVerdict(kSha, SignatureStatus::Unsigned));
  engine.decide(item);
  ASSERT_EQ(bench.rules.find(kSha), ListKind::Trust);
  std::vector<Rule> trusted = bench.rules.listOfKind(ListKind::Trust);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].note, item.parentPath);  // the parent's path is the note
  EXPECT_EQ(engine.status().unsignedFlagged, 0u);

  // Without training mode an unknown unsigned program counts as newly flagged.
  CountingChild second;
  ASSERT_TRUE(second.start());
  bench.config.settings.trainingMode = false;
  bench.config.publish();
  CheckItem other = bench.itemFor(second.pid(), second.createTime());
  bench.setFacts(other.image, readableVerdict(shaOf(L'c'), SignatureStatus::Unsigned));
  engine.decide(other);
  EXPECT_EQ(engine.status().unsignedFlagged, 1u);
}

TEST(DecisionTest, TheProgramItselfIsReleasedWithoutARow) {
  CheckBench bench;
  bench.config.settings.any = true;
  CountingChild child;
  ASSERT_TRUE(child.start());
  Engine& engine = bench.makeEngine();
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  // The child stands in for a process of this program's own executable. Its facts carry no file
  // identity, so the differing image of the real child is not taken for a rename.
  item.image = test::ownExecutablePath();
  item.pathKey = pathKey(item.image);
  FileVerdict own = readableVerdict(kSha, SignatureStatus::Unsigned);
  own.fileId.idValid = false;
  bench.setFacts(item.image, own);
  ASSERT_TRUE(bench.freeze(item));
  engine.decide(item);
  EXPECT_TRUE(bench.rowsOf(child.pid()).empty());
  EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
}

// --- Parents found by their id ---

enum class ParentRule { signedParent, treeRootRule, treeMember, ignoreChildren };

struct ParentCase {
  const char* name;
  ParentRule rule;
  bool parentStartedFirst;
};

TEST(DecisionTest, AParentFoundByItsIdCountsOnlyWhenItStartedBeforeTheChild) {
  const std::vector<ParentCase> cases = {
      {"signed parent, started before the child", ParentRule::signedParent, true},
      {"signed process under the parent's id, started after the child", ParentRule::signedParent, false},
      {"trusted-tree root, started before the child", ParentRule::treeRootRule, true},
      {"trusted-tree root under the parent's id, started after the child", ParentRule::treeRootRule, false},
      {"trusted-tree member, started before the child", ParentRule::treeMember, true},
      {"trusted-tree member under the parent's id, started after the child", ParentRule::treeMember, false},
      {"parent whose children are ignored, started before the child", ParentRule::ignoreChildren, true},
      {"ignored parent under the parent's id, started after the child", ParentRule::ignoreChildren, false},
  };
  for (const ParentCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    test::ChildProcess parent;
    CountingChild child;
    // exit_probe stands for the parent: it only sleeps.
    if (c.parentStartedFirst) {
      ASSERT_TRUE(parent.startHelper(L"exit_probe.exe", L"0 60000"));
      Sleep(20);  // creation times are distinct
      ASSERT_TRUE(child.start());
    } else {
      ASSERT_TRUE(child.start());
      Sleep(20);
      ASSERT_TRUE(parent.startHelper(L"exit_probe.exe", L"0 60000"));
    }
    ASSERT_LT(c.parentStartedFirst ? parent.createTime() : child.createTime(),
              c.parentStartedFirst ? child.createTime() : parent.createTime());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    item.parentPid = parent.pid();
    const std::wstring parentImage = processImagePath(parent.pid());
    ASSERT_FALSE(parentImage.empty());
    // The signed parent and the tree member are looked up by the check itself; for the rules of
    // the parent's program the check relies on the path the start path verified.
    const bool lookedUpByTheCheck = c.rule == ParentRule::signedParent || c.rule == ParentRule::treeMember;
    item.parentPath = lookedUpByTheCheck ? L"" : Engine::verifiedParentImage(parent.pid(), child.createTime());
    EXPECT_EQ(item.parentPath.empty(), lookedUpByTheCheck || !c.parentStartedFirst);
    bench.setFacts(item.image, readableVerdict(kSha, SignatureStatus::Unsigned));
    bench.setFacts(parentImage, readableVerdict(kParentSha, c.rule == ParentRule::signedParent
                                                                ? SignatureStatus::Signed
                                                                : SignatureStatus::Unsigned));
    FileHashes parentHashes{kParentSha, std::wstring(32, L'5'), 4096, true};
    std::wstring expectedAllowedBy = L"exit_probe.exe";
    switch (c.rule) {
      case ParentRule::signedParent:
        break;
      case ParentRule::treeRootRule:
        ASSERT_TRUE(bench.rules.add(ListKind::Trust, parentImage, &parentHashes, L""));
        ASSERT_TRUE(bench.rules.setTree(parentImage, true));
        break;
      case ParentRule::treeMember: {
        std::lock_guard<std::mutex> lock(engine.treeMutex);
        engine.trustedTreeMembers[parent.pid()] = TreeMember{parent.createTime(), shaOf(L'e'), L"root.exe"};
        expectedAllowedBy = L"root.exe";
        break;
      }
      case ParentRule::ignoreChildren:
        ASSERT_TRUE(bench.rules.add(ListKind::IgnoreChildren, parentImage, &parentHashes, L""));
        break;
    }
    ASSERT_TRUE(bench.freeze(item));

    engine.decide(item);

    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    if (c.rule == ParentRule::ignoreChildren) {
      EXPECT_EQ(rows.empty(), c.parentStartedFirst);
    } else {
      ASSERT_EQ(rows.size(), 1u);
      if (c.parentStartedFirst) {
        EXPECT_EQ(rows[0].status, ProcessStatus::Allowed);
        EXPECT_EQ(rows[0].allowedBy, expectedAllowedBy);
        const bool tree = c.rule != ParentRule::signedParent;
        EXPECT_EQ(rows[0].reason, L"Allowed by " + expectedAllowedBy + (tree ? L" (trusted tree)" : L" (signed parent)"));
      } else {
        EXPECT_EQ(rows[0].status, ProcessStatus::Flagged);
        EXPECT_TRUE(rows[0].allowedBy.empty());
        // The later process is not shown as the parent either: the parent answers act on this path.
        EXPECT_TRUE(rows[0].parentPath.empty());
        EXPECT_EQ(rows[0].parentName, L"exited");
      }
    }
    // Nothing else holds it (no key, no reasons on), so it runs either way.
    EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
    // A child let go by a tree joins the tree.
    if (c.rule == ParentRule::treeRootRule || c.rule == ParentRule::treeMember) {
      std::lock_guard<std::mutex> lock(engine.treeMutex);
      EXPECT_EQ(engine.trustedTreeMembers.count(child.pid()), c.parentStartedFirst ? 1u : 0u);
    }
  }
}

// A dropper starts its program, renames the file away and puts a signed program at the path before
// the check reads it. The check judges the file the process was created from: the signed file that
// now lies at the path is not it, so the start counts as one whose file cannot be read, and is held.
TEST(DecisionTest, AReplacedProgramFileIsNotTheOneJudged) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "renamed away and replaced" : "the file it runs");
    CheckBench bench;
    const std::wstring program = bench.dataDir.path() + L"\\a.exe";
    ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), program.c_str(), FALSE));
    CountingChild child;
    ASSERT_TRUE(child.start(program));
    if (replaced) {
      ASSERT_TRUE(MoveFileW(program.c_str(), (bench.dataDir.path() + L"\\a.moved").c_str()));
      ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\exit_probe.exe").c_str(), program.c_str(), FALSE));
    }
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    item.image = program;
    item.pathKey = pathKey(program);
    bench.setFacts(program, readableVerdict(kSha, SignatureStatus::Signed));  // what lies at the path
    ASSERT_TRUE(bench.freeze(item));

    engine.decide(item);

    const std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    if (!replaced) {
      EXPECT_TRUE(rows.empty());  // a signed program runs unlisted
      EXPECT_TRUE(bench.rules.isKnownGood(kSha));
      EXPECT_TRUE(child.advancesWithin(2000));
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ProcessStatus::Suspended);
    EXPECT_TRUE(rows[0].frozen);
    EXPECT_NE(rows[0].reason.find(L"could not be read"), std::wstring::npos) << rows[0].reason;
    EXPECT_FALSE(bench.rules.isKnownGood(kSha));
    EXPECT_TRUE(bench.logged(L"[a.exe] is not the file process", Level::Warning));
    EXPECT_TRUE(child.standsStillFor(200));
  }
}

// A process may be given any older process of the session as its parent. Where the kernel trace
// names the process that really created it, a signed parent vouches only for children it made.
TEST(DecisionTest, ASignedParentVouchesOnlyForTheChildrenItCreated) {
  struct Case {
    const char* name;
    bool creatorIsParent;
    bool letGo;
  };
  for (const Case& c : {Case{"created by the signed parent", true, true},
                        Case{"created by another process that named the signed parent", false, false}}) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    test::ChildProcess parent;
    CountingChild child;
    ASSERT_TRUE(parent.startHelper(L"exit_probe.exe", L"0 60000"));
    Sleep(20);  // creation times are distinct
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();

    // The start as the kernel trace delivers it: the header names the creator.
    KernelProcessFields fields;
    fields.kernelProcess = true;
    fields.eventId = 1;
    fields.userDataLength = 64;
    fields.pid = child.pid();
    fields.createTimeRead = true;
    fields.createTime = child.createTime();
    fields.parentPid = parent.pid();
    fields.creatorPid = c.creatorIsParent ? parent.pid() : GetCurrentProcessId();
    const std::optional<ProcessEvent> event = processEventFromKernel(fields, 0, child.createTime() + 10000);
    ASSERT_TRUE(event.has_value());
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    item.parentPid = event->parentPid;
    item.creatorPid = event->creatorPid;
    item.parentPath = L"";  // the check looks the parent up by its id
    const std::wstring parentImage = processImagePath(parent.pid());
    ASSERT_FALSE(parentImage.empty());
    bench.setFacts(item.image, readableVerdict(kSha, SignatureStatus::Unsigned));
    bench.setFacts(parentImage, readableVerdict(kParentSha, SignatureStatus::Signed));
    ASSERT_TRUE(bench.freeze(item));

    engine.decide(item);

    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.letGo ? ProcessStatus::Allowed : ProcessStatus::Flagged);
    EXPECT_EQ(rows[0].allowedBy, c.letGo ? L"exit_probe.exe" : L"");
  }
}

// The check reads the parent's file only when a signed parent can decide: a program on the trust
// or the suspend list is decided by the list, and its start waits for no hash of its parent.
TEST(DecisionTest, TheParentsFileIsReadOnlyWhenASignedParentCanDecide) {
  struct Case {
    const char* name;
    std::optional<ListKind> list;
    int parentReads;
    ProcessStatus status;
  };
  const Case cases[] = {
      {"on the trust list", ListKind::Trust, 0, ProcessStatus::Trusted},
      {"on the suspend list", ListKind::Suspend, 0, ProcessStatus::Suspended},
      {"on no list", std::nullopt, 1, ProcessStatus::Allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    Engine& engine = bench.makeEngine();
    CountingChild child;
    ASSERT_TRUE(child.start());
    const FileVerdict verdict = readableVerdict(kSha, SignatureStatus::Unsigned);
    CheckItem item = bench.frozenItem(child, verdict);
    bench.setFacts(item.parentPath, readableVerdict(kParentSha, SignatureStatus::Signed));
    if (c.list) bench.rules.add(*c.list, item.image, &verdict.hashes, L"test");

    engine.decide(item);

    EXPECT_EQ(bench.classifyCount(item.parentPath), c.parentReads);
    const std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.status);
  }
}

TEST(DecisionTest, TrustedTreeEntryDropsAReusedIdAndAnswersOnlyForLaterChildren) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  test::ChildProcess member;
  ASSERT_TRUE(member.startHelper(L"exit_probe.exe", L"0 60000"));
  const std::uint64_t started = member.createTime();
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.trustedTreeMembers[member.pid()] = TreeMember{started, shaOf(L'e'), L"root.exe"};
  }
  std::optional<TreeMember> entry = engine.trustedTreeEntry(member.pid(), 0);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->rootName, L"root.exe");
  EXPECT_TRUE(engine.trustedTreeEntry(member.pid(), started + 1).has_value());
  EXPECT_TRUE(engine.trustedTreeEntry(member.pid(), started).has_value());
  EXPECT_FALSE(engine.trustedTreeEntry(member.pid(), started - 1).has_value());  // a child older than it
  {
    // A member recorded without its creation time is no parent for anybody.
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.trustedTreeMembers[member.pid()].started = 0;
  }
  EXPECT_FALSE(engine.trustedTreeEntry(member.pid(), started + 1).has_value());
  EXPECT_TRUE(engine.trustedTreeEntry(member.pid(), 0).has_value());
  {
    // The id now names another process: the entry goes.
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.trustedTreeMembers[member.pid()].started = started - 10;
  }
  EXPECT_FALSE(engine.trustedTreeEntry(member.pid(), 0).has_value());
  std::lock_guard<std::mutex> lock(engine.treeMutex);
  EXPECT_EQ(engine.trustedTreeMembers.count(member.pid()), 0u);
}

// --- Block list ---

TEST(DecisionTest, ABlockedProgramIsEndedAndGetsATerminatedRow) {
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "ended by the start path" : "ended by the check");
    CheckBench bench;
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    bench.setFacts(item.image, readableVerdict(kSha, SignatureStatus::Signed));
    if (atStart) {
      ASSERT_TRUE(terminateProcess(child.pid(), false, child.createTime()));
      item.killed = true;
    } else {
      FileHashes hashes{kSha, std::wstring(32, L'5'), 4096, true};
      ASSERT_TRUE(bench.rules.add(ListKind::Suspend, item.image, &hashes, L""));
      ASSERT_TRUE(bench.rules.setKill(item.image, true));
      ASSERT_TRUE(bench.freeze(item));
    }
    engine.decide(item);
    EXPECT_TRUE(child.process().waitForExit(5000));
    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ProcessStatus::Terminated);
    EXPECT_TRUE(rows[0].exited);
    EXPECT_FALSE(rows[0].frozen);
    EXPECT_EQ(rows[0].reason, L"Block list");
    EXPECT_EQ(rows[0].detectionMs, -1);
    EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
    EXPECT_TRUE(bench.logged(L"[count_probe.exe:" + std::to_wstring(child.pid()) + L"] killed: on the block list",
                       Level::Action));
    EXPECT_EQ(engine.status().startsHandled, 1u);
  }
}

// --- Which file the process runs ---

TEST(DecisionTest, ARenamedImageIsCheckedUnderItsNewPathUnlessItIsTheSameFile) {
  for (bool sameFile : {false, true}) {
    SCOPED_TRACE(sameFile ? "same file under another path" : "another file");
    CheckBench bench;
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    const std::wstring realImage = item.image;
    item.image = bench.dataDir.path() + L"\\setup-1234.tmp";
    item.pathKey = pathKey(item.image);
    FileVerdict reported = readableVerdict(shaOf(L'd'), SignatureStatus::Unsigned);
    FileId realId = fileIdAtPath(realImage);
    ASSERT_TRUE(realId.idValid);
    reported.fileId = realId;
    reported.fileId.usnValid = true;
    if (!sameFile) reported.fileId.fileId[0] ^= 0x5a;
    bench.setFacts(item.image, reported);
    bench.setFacts(realImage, readableVerdict(kSha, SignatureStatus::Unsigned));

    engine.decide(item);

    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    const std::wstring renamedLine = L"[" + bench.dataDir.path() + L"\\setup-1234.tmp] is not the file process " +
                                     std::to_wstring(child.pid()) + L" runs (renamed while starting): checking " +
                                     realImage;
    if (sameFile) {
      EXPECT_EQ(rows[0].path, bench.dataDir.path() + L"\\setup-1234.tmp");
      EXPECT_EQ(rows[0].sha256, shaOf(L'd'));
      EXPECT_EQ(bench.classifyCount(realImage), 0);
      EXPECT_FALSE(bench.logged(L"renamed while starting"));
    } else {
      EXPECT_EQ(rows[0].path, realImage);
      EXPECT_EQ(rows[0].sha256, kSha);
      EXPECT_EQ(item.image, realImage);
      EXPECT_TRUE(bench.logged(renamedLine, Level::Warning));
    }
  }
}

TEST(DecisionTest, AnUnreadableFileIsWaitedForThreeTimes) {
  CheckBench bench;
  CountingChild child;
  ASSERT_TRUE(child.start());
  Engine& engine = bench.makeEngine();
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  // The file opens at the third look.
  bench.classifyHook = [&](const std::wstring&, const std::wstring& key, int call) {
    return key == item.pathKey && call >= 3 ? readableVerdict(kSha, SignatureStatus::Unsigned) : FileVerdict();
  };
  engine.decide(item);
  EXPECT_EQ(bench.classifyCount(item.image), 3);
  std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sha256, kSha);

  // Still unreadable after the three waits: the unreadable-file decision, after four looks in all.
  CountingChild second;
  ASSERT_TRUE(second.start());
  CheckItem other = bench.itemFor(second.pid(), second.createTime());
  bench.classifyHook = nullptr;
  const auto before = GetTickCount64();
  engine.decide(other);
  EXPECT_GE(GetTickCount64() - before, 120u);
  EXPECT_EQ(bench.classifyCount(other.image), 3 + 4);  // same file as the first child
  rows = bench.rowsOf(second.pid());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].signature.status, SignatureStatus::Error);
  EXPECT_TRUE(rows[0].sha256.empty());
}

// --- Risky folders and startup-entry rows ---

constexpr const wchar_t* kFolderUser = L"S-1-5-21-7-7-7-1001";
constexpr const wchar_t* kOtherFolderUser = L"S-1-5-21-7-7-7-1002";

TEST(DecisionTest, RiskyFoldersAddedByTheServiceCountOnceInLowerCase) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  EXPECT_FALSE(engine.runsFromRiskyFolder(L"q:\\shared\\drop\\tool.exe", kFolderUser));
  engine.addRiskyFolders(kFolderUser, {L"  Q:\\Shared\\Drop  ", L"q:\\shared\\drop\\", L""});
  {
    std::lock_guard<std::mutex> lock(engine.riskyFolderMutex);
    EXPECT_GT(engine.riskyFolders.size(), 1u);  // the defaults came first
    EXPECT_EQ(engine.userRiskyFolders[kFolderUser], std::vector<std::wstring>{L"q:\\shared\\drop\\"});
  }
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\shared\\drop\\tool.exe", kFolderUser));
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\shared\\drop\\sub\\tool.exe", kFolderUser));
  EXPECT_FALSE(engine.runsFromRiskyFolder(L"q:\\shared\\dropper\\tool.exe", kFolderUser));
  // The user's own risky folders of the settings count too, for every user's programs.
  bench.config.settings.riskyExtra = {L"q:\\mine"};
  bench.config.publish();
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\mine\\x\\tool.exe", kFolderUser));
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\mine\\x\\tool.exe", L"S-1-5-18"));
}

TEST(DecisionTest, EachUserHasAShareOfTheRiskyFoldersThatNoOtherCrowdsOut) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  const auto shareOf = [&engine](const wchar_t* user) {
    std::lock_guard<std::mutex> lock(engine.riskyFolderMutex);
    const auto found = engine.userRiskyFolders.find(user);
    return found == engine.userRiskyFolders.end() ? std::vector<std::wstring>() : found->second;
  };
  std::vector<std::wstring> many;
  for (int i = 0; i < 40000; ++i) many.push_back(L"Q:\\Many\\Folder" + std::to_wstring(i));
  const ULONGLONG start = GetTickCount64();
  engine.addRiskyFolders(kFolderUser, many);
  engine.addRiskyFolders(kFolderUser, many);
  EXPECT_LT(GetTickCount64() - start, 3000u);
  // The newest share's worth stays, oldest first.
  std::vector<std::wstring> share = shareOf(kFolderUser);
  ASSERT_EQ(share.size(), Engine::kRiskyFoldersPerUser);
  EXPECT_EQ(share.front(), L"q:\\many\\folder" + std::to_wstring(40000 - Engine::kRiskyFoldersPerUser) + L"\\");
  EXPECT_EQ(share.back(), L"q:\\many\\folder39999\\");
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\many\\folder39999\\tool.exe", kFolderUser));
  EXPECT_FALSE(engine.runsFromRiskyFolder(L"q:\\many\\folder0\\tool.exe", kFolderUser));

  // Another user's folder, sent after the first user's share is full, counts for that user's programs.
  engine.addRiskyFolders(kOtherFolderUser, {L"Q:\\Redirected\\Downloads"});
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\redirected\\downloads\\tool.exe", kOtherFolderUser));
  engine.addRiskyFolders(kFolderUser, {L"Q:\\Later\\One", L"Q:\\Later\\Two"});
  EXPECT_TRUE(engine.runsFromRiskyFolder(L"q:\\redirected\\downloads\\tool.exe", kOtherFolderUser))
      << "not crowded out";
  EXPECT_EQ(shareOf(kOtherFolderUser), std::vector<std::wstring>{L"q:\\redirected\\downloads\\"});

  // The full share gave way at its oldest end; a folder sent again moves to the newest end.
  share = shareOf(kFolderUser);
  ASSERT_EQ(share.size(), Engine::kRiskyFoldersPerUser);
  EXPECT_EQ(share.back(), L"q:\\later\\two\\");
  EXPECT_FALSE(engine.runsFromRiskyFolder(L"q:\\many\\folder" + std::to_wstring(40000 - Engine::kRiskyFoldersPerUser) +
                                              L"\\tool.exe",
                                          kFolderUser));
  engine.addRiskyFolders(kFolderUser, {L"Q:\\Later\\One"});
  EXPECT_EQ(shareOf(kFolderUser).back(), L"q:\\later\\one\\");
  EXPECT_EQ(shareOf(kFolderUser).size(), Engine::kRiskyFoldersPerUser);

  // A default counts already: it takes no place in a share.
  std::wstring aDefault;
  {
    std::lock_guard<std::mutex> lock(engine.riskyFolderMutex);
    aDefault = engine.riskyFolders.front();
  }
  engine.addRiskyFolders(kOtherFolderUser, {aDefault});
  EXPECT_EQ(shareOf(kOtherFolderUser).size(), 1u);
}

// Whose process the decision sees: the user the start path reads (the processUser seam), by pid.
class ProcessUsers {
 public:
  void adjust(EngineSeams& seams) {
    seams.processUser = [this](std::uint32_t pid, std::wstring& sid) {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = users_.find(pid);
      if (found == users_.end() || found->second.empty()) return false;
      sid = found->second;
      return true;
    };
  }
  void set(std::uint32_t pid, const std::wstring& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    users_[pid] = sid;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::wstring> users_;
};

// The child's program, new and unsigned, as the start path hands it over for the user: its item,
// frozen and decided.
CheckItem decideUnsignedAs(CheckBench& bench, ProcessUsers& users, const CountingChild& child, const std::wstring& user) {
  users.set(child.pid(), user);
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  item.userSid = bench.engine->userOfProcess(item.pid);  // as the start path reads it
  bench.setFacts(item.image, readableVerdict(kSha, SignatureStatus::Unsigned));
  bench.setFacts(item.parentPath, readableVerdict(kParentSha, SignatureStatus::Unsigned));
  EXPECT_TRUE(bench.freeze(item));
  bench.engine->decide(item);
  return item;
}

// NT SERVICE\TrustedInstaller: a service's own account.
constexpr const wchar_t* kServiceAccount = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A standard user points its known folders at a tools folder, a folder on another drive and one on a
// share, and its window sends them: they are that user's. A new unsigned program there is held for
// where it runs when it is that user's own, and not when it is another user's, SYSTEM's, a
// service's or an unknown user's: the user decides where its folders point, not where theirs do.
TEST(DecisionTest, AUsersRedirectedFoldersHoldOnlyThatUsersPrograms) {
  test::RedirectTargets targets(std::to_wstring(GetCurrentProcessId()) + L"-decision");
  ASSERT_EQ(targets.failure(), L"");
  struct Owner {
    const char* who;
    std::wstring sid;
    bool held;
  };
  const std::vector<Owner> owners = {
      {"the user who redirected it", kFolderUser, true},
      {"another user", kOtherFolderUser, false},
      {"SYSTEM", L"S-1-5-18", false},
      {"a service", kServiceAccount, false},
      {"an unknown user", L"", false},
  };
  for (const test::RedirectTarget& target : targets.folders()) {
    SCOPED_TRACE(target.kind);
    const std::wstring program = target.path + L"\\count_probe.exe";
    ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), program.c_str(), FALSE))
        << toUtf8(program);
    CheckBench bench;
    bench.config.settings.location = true;
    ProcessUsers users;
    Engine& engine = bench.makeEngine([&users](EngineSeams& seams) { users.adjust(seams); });
    engine.addRiskyFolders(kFolderUser, {target.path});
    for (const Owner& owner : owners) {
      SCOPED_TRACE(owner.who);
      CountingChild child;
      ASSERT_TRUE(child.start(program));
      const CheckItem item = decideUnsignedAs(bench, users, child, owner.sid);
      ASSERT_EQ(item.userSid, owner.sid);
      const std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].userSid, owner.sid);
      if (owner.held) {
        EXPECT_EQ(static_cast<int>(rows[0].status), static_cast<int>(ProcessStatus::Suspended));
        EXPECT_EQ(rows[0].reason, L"Runs from " + folderOf(item.image)) << toUtf8(item.image);
      } else {
        EXPECT_EQ(static_cast<int>(rows[0].status), static_cast<int>(ProcessStatus::Flagged));
        EXPECT_EQ(rows[0].reason, L"Unsigned") << toUtf8(item.image);
      }
      EXPECT_EQ(bench.held(child.pid(), child.createTime()), owner.held);
      EXPECT_TRUE(test::runsAsExpected(child, !owner.held));
    }
  }
}

// The folders the engine finds itself (every profile's Downloads, the temporary folder) count for
// every user's programs, as they always did; a SID that is no user's has no share of its own.
TEST(DecisionTest, TheDefaultFoldersCountForEveryUsersProgramsAndOnlyUsersHaveShares) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  const std::wstring downloads = knownFolder(FOLDERID_Downloads);
  ASSERT_FALSE(downloads.empty());
  const std::wstring own = processUserSidOf(GetCurrentProcessId());
  for (const std::wstring& user : {own, std::wstring(kOtherFolderUser), std::wstring(L"S-1-5-18"),
                                   std::wstring(kServiceAccount), std::wstring()}) {
    SCOPED_TRACE(toUtf8(user));
    EXPECT_TRUE(engine.runsFromRiskyFolder(pathKey(downloads + L"\\tool.exe"), user));
  }
  for (const wchar_t* account : {L"S-1-5-18", L"S-1-5-19", L"S-1-5-20", kServiceAccount, L""}) {
    SCOPED_TRACE(toUtf8(account));
    engine.addRiskyFolders(account, {L"Q:\\Service\\Drop"});
    EXPECT_FALSE(engine.runsFromRiskyFolder(L"q:\\service\\drop\\tool.exe", account));
    std::lock_guard<std::mutex> lock(engine.riskyFolderMutex);
    EXPECT_FALSE(engine.userRiskyFolders.contains(account));
  }
}

// A profile's folders, made in the profiles folder for one test and removed with all they hold.
class ScratchProfiles {
 public:
  explicit ScratchProfiles(const std::wstring& tag) : prefix_(profilesFolder() + L"\\cloud-" + tag + L"-") {}
  ~ScratchProfiles() {
    for (const std::wstring& profile : made_) test::removeTree(profile);
  }
  ScratchProfiles(const ScratchProfiles&) = delete;
  ScratchProfiles& operator=(const ScratchProfiles&) = delete;
  // The profile's folder, made with the folder below it (an empty `sub` makes the profile alone).
  std::wstring make(const std::wstring& name, const std::wstring& sub) {
    const std::wstring profile = prefix_ + name;
    if (std::find(made_.begin(), made_.end(), profile) == made_.end()) made_.push_back(profile);
    return createFolders(sub.empty() ? profile : profile + L"\\" + sub) ? profile : std::wstring();
  }

 private:
  std::wstring prefix_;
  std::vector<std::wstring> made_;
};

// A user's Desktop and Documents backed up into its profile's cloud folder count like the profile's
// own, for every user's program: the user whose program runs there may be one whose sign-in the
// service never heard. A cloud folder made in a profile after the engine read its defaults counts
// from the next tick; a folder of another name never.
TEST(DecisionTest, AProgramInAProfilesCloudFolderIsHeldForItsFolderAlsoWhenTheFolderCameLater) {
  ASSERT_FALSE(profilesFolder().empty());
  ScratchProfiles profiles(std::to_wstring(GetCurrentProcessId()));
  const std::wstring early = profiles.make(L"early", L"");
  const std::wstring late = profiles.make(L"late", L"");
  ASSERT_FALSE(early.empty());
  ASSERT_FALSE(late.empty());
  for (const wchar_t* sub : {L"OneDrive\\Desktop", L"OneDrive - Contoso\\Documents", L"OneDriveStuff\\Desktop"}) {
    ASSERT_FALSE(profiles.make(L"early", sub).empty()) << toUtf8(sub);
  }
  CheckBench bench;
  bench.config.settings.location = true;
  ProcessUsers users;
  Engine& engine = bench.makeEngine([&users](EngineSeams& seams) { users.adjust(seams); });
  // What the engine makes of a new unsigned program in the folder, run by the user.
  const auto decideIn = [&](const std::wstring& folder, const std::wstring& user) {
    const std::wstring program = folder + L"\\count_probe.exe";
    EXPECT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), program.c_str(), FALSE))
        << toUtf8(program);
    CountingChild child;
    EXPECT_TRUE(child.start(program));
    decideUnsignedAs(bench, users, child, user);
    const std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    EXPECT_EQ(rows.size(), 1u);
    const bool held = bench.held(child.pid(), child.createTime());
    EXPECT_TRUE(test::runsAsExpected(child, !held));
    return rows.empty() ? std::wstring(L"no row") : rows[0].reason;
  };
  const std::wstring other = kOtherFolderUser;
  struct Place {
    std::wstring folder;
    std::wstring user;
    bool held;
  };
  const std::vector<Place> places = {
      {early + L"\\OneDrive\\Desktop", other, true},
      {early + L"\\OneDrive\\Desktop", L"S-1-5-18", true},
      {early + L"\\OneDrive - Contoso\\Documents", other, true},
      {early + L"\\OneDriveStuff\\Desktop", other, false},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(toUtf8(place.folder) + " " + toUtf8(place.user));
    const std::wstring reason = decideIn(place.folder, place.user);
    EXPECT_EQ(reason, place.held ? L"Runs from " + place.folder : std::wstring(L"Unsigned")) << toUtf8(reason);
  }

  // The profile's cloud folder, made after the read (a step of the file times later), in a profile
  // the read saw: the profiles folder's own time stays.
  Sleep(50);
  const std::wstring cloudDesktop = late + L"\\OneDrive\\Desktop";
  ASSERT_FALSE(profiles.make(L"late", L"OneDrive\\Desktop").empty());
  EXPECT_EQ(decideIn(cloudDesktop, other), L"Unsigned") << "not before the tick";
  engine.tick();
  EXPECT_EQ(decideIn(cloudDesktop, other), L"Runs from " + cloudDesktop);
}

// A folder is kept in one form and a program's path read in the same: a spelling of the folder or
// of the program's path names the folder it names, and a spelling with no such form is no folder.
TEST(DecisionTest, AUsersFolderMatchesTheProgramsPathInWhateverSpellingEitherCame) {
  test::RedirectTargets targets(std::to_wstring(GetCurrentProcessId()) + L"-spellings");
  ASSERT_EQ(targets.failure(), L"");
  const std::wstring tools = targets.folders()[0].path;  // C:\CorvantisTools-...
  const std::wstring share = targets.folders()[2].path;  // \\localhost\...
  wchar_t shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(tools.c_str(), shortName, MAX_PATH), 0u);
  ASSERT_NE(std::wstring(shortName).find(L'~'), std::wstring::npos) << toUtf8(shortName);
  struct Case {
    std::wstring sent;     // the folder as the window sends it
    std::wstring program;  // the program's path as the process reports it
    bool counts;
  };
  const std::wstring toolsTail = tools.substr(3);  // CorvantisTools-...
  const std::vector<Case> cases = {
      {L"\\\\?\\" + tools, tools + L"\\tool.exe", true},
      {L"\\??\\" + tools, tools + L"\\tool.exe", true},
      {tools + L". .", tools + L"\\tool.exe", true},
      {L"C:\\Windows\\..\\" + toolsTail + L"\\.", tools + L"\\tool.exe", true},
      {shortName, tools + L"\\tool.exe", true},
      {tools, std::wstring(shortName) + L"\\tool.exe", true},
      {tools, L"\\\\?\\" + tools + L"\\tool.exe", true},
      {tools, tools + L".\\tool.exe", true},
      {share, L"\\\\?\\UNC\\" + share.substr(2) + L"\\tool.exe", true},  // as Wine reports a share's program
      {L"\\\\?\\UNC\\" + share.substr(2), share + L"\\tool.exe", true},
      {tools, tools + L"-other\\tool.exe", false},
      {L"C:" + toolsTail, tools + L"\\tool.exe", false},  // relative to the drive's current folder
      {L"\\" + toolsTail, tools + L"\\tool.exe", false},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\" + toolsTail, tools + L"\\tool.exe", false},
      {tools + L"\\...", tools + L"\\...\\tool.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.sent) + " / " + toUtf8(c.program));
    CheckBench bench;
    Engine& engine = bench.makeEngine();
    engine.addRiskyFolders(kFolderUser, {c.sent});
    EXPECT_EQ(engine.runsFromRiskyFolder(pathKey(c.program), kFolderUser), c.counts);
    EXPECT_FALSE(engine.runsFromRiskyFolder(pathKey(c.program), kOtherFolderUser));
  }
}

TEST(DecisionTest, TheStartupEntryMapIsEmptiedPastItsLimit) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  for (std::uint64_t id = 1; id <= 4096; ++id) engine.noteHeldFirstRun(id, L"entry");
  EXPECT_EQ(engine.heldFirstRuns.size(), 4096u);
  engine.noteHeldFirstRun(5000, L"entry");
  EXPECT_TRUE(engine.heldFirstRuns.empty());
}

// --- The worker and its failure path ---

TEST(CheckWorkerTest, AFailedCheckReleasesAFrozenProcessThatHasNoRow) {
  struct Failure {
    const char* name;
    std::function<void()> thrower;
    std::wstring logged;
  };
  const std::vector<Failure> failures = {
      {"standard exception", [] { throw std::runtime_error("disk said \xc3\xa9"); }, L"could not be checked: disk said \u00e9"},
      {"anything else", [] { throw 42; }, L"could not be checked: unknown error"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    CheckBench bench;
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    bench.classifyHook = [&](const std::wstring&, const std::wstring&, int) -> FileVerdict {
      failure.thrower();
      return {};
    };
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    ASSERT_TRUE(bench.freeze(item));
    const std::wstring journalPath = bench.dataDir.path() + L"\\frozen.journal";
    ASSERT_NE(test::readFileBytes(journalPath).find(std::to_string(child.pid())), std::string::npos);
    engine.checkOne(item);
    EXPECT_TRUE(bench.logged(L"[" + item.image + L"] " + failure.logged, Level::Warning));
    EXPECT_TRUE(child.advancesWithin(2000));
    EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
    EXPECT_EQ(test::readFileBytes(journalPath).find(std::to_string(child.pid())), std::string::npos);
  }
}

TEST(CheckWorkerTest, AProcessThatCannotBeResumedStaysOnRecordWhileItRuns) {
  CheckBench bench;
  test::UnresumableChild child;
  ASSERT_TRUE(child.ok());
  Engine& engine = bench.makeEngine();
  bench.classifyHook = [](const std::wstring&, const std::wstring&, int) -> FileVerdict {
    throw std::runtime_error("broken");
  };
  CheckItem item;
  item.pid = child.pid();
  item.createTime = child.createTime();
  item.image = test::testBinaryFolder() + L"\\exit_probe.exe";
  item.pathKey = pathKey(item.image);
  item.frozen = true;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    engine.startFrozen.add({item.pid, item.createTime});
    engine.journalAppendHold(item.pid, item.createTime);
  }
  engine.checkOne(item);
  EXPECT_TRUE(child.stillSuspended());
  // Still on record as not resumed: frozen.journal lists it for a later release.
  const std::string journal = test::readFileBytes(bench.dataDir.path() + L"\\frozen.journal");
  EXPECT_NE(journal.find(std::to_string(child.pid()) + "\t" + std::to_string(child.createTime())),
            std::string::npos);
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    const bool recorded =
        engine.isFrozen(item.pid, item.createTime) ||
        std::find(engine.unreleasable.begin(), engine.unreleasable.end(), JournalEntry{item.pid, item.createTime}) !=
            engine.unreleasable.end();
    EXPECT_TRUE(recorded);
  }
  EXPECT_TRUE(bench.logged(L"[exit_probe.exe:" + std::to_wstring(child.pid()) + L"] could not be resumed", Level::Warning));
}

TEST(CheckWorkerTest, AFailedCheckLeavesAProcessThatHasARowAsItIs) {
  CheckBench bench;
  CountingChild child;
  ASSERT_TRUE(child.start());
  Engine& engine = bench.makeEngine();
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  ASSERT_TRUE(bench.freeze(item));
  {
    // A row already holds the process for the user.
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    ProcessRow row;
    row.id = engine.nextRowId++;
    row.pid = child.pid();
    row.started = child.createTime();
    row.status = ProcessStatus::Suspended;
    row.frozen = true;
    engine.addRow(row);
  }
  bench.classifyHook = [](const std::wstring&, const std::wstring&, int) -> FileVerdict { throw std::bad_alloc(); };
  engine.checkOne(item);
  EXPECT_TRUE(child.standsStillFor(150));
  EXPECT_TRUE(bench.held(child.pid(), child.createTime()));
}

TEST(CheckWorkerTest, WorkersTakeFrozenStartsFirstAndStopBetweenItems) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  std::mutex orderMutex;
  std::vector<std::wstring> order;
  std::atomic<bool> release{false};
  bench.classifyHook = [&](const std::wstring& path, const std::wstring&, int) {
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(path);
    }
    // The first check waits until the test lets it go, so the stop comes while items wait.
    while (!release.load()) Sleep(5);
    return FileVerdict();
  };
  auto itemNamed = [&](const wchar_t* name, bool frozen, CaptureSource source) {
    CheckItem item;
    item.pid = 0x7ffffff0;  // no such process: each check ends early
    item.createTime = 1;
    item.image = std::wstring(L"C:\\queue\\") + name;
    item.pathKey = pathKey(item.image);
    item.frozen = frozen;
    item.source = source;
    return item;
  };
  engine.enqueueCheck(itemNamed(L"running.exe", false, CaptureSource::alreadyRunning));
  engine.enqueueCheck(itemNamed(L"frozen1.exe", true, CaptureSource::kernelTrace));
  engine.enqueueCheck(itemNamed(L"frozen2.exe", true, CaptureSource::kernelTrace));
  std::thread worker([&] { engine.workerLoop(); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return !order.empty();
  }));
  // Stop while the first check runs: the worker ends after it, and the rest stay queued.
  engine.stopping.store(true);
  {
    std::lock_guard<std::mutex> lock(engine.queueMutex);
  }
  engine.queueCondition.notify_all();
  release.store(true);
  worker.join();
  engine.stopping.store(false);
  EXPECT_EQ(engine.queuedChecks(), 2u);

  // Started again, one worker takes the others in queue order.
  std::thread again([&] { engine.workerLoop(); });
  ASSERT_TRUE(test::eventually([&] { return engine.queuedChecks() == 0; }));
  engine.stopping.store(true);
  {
    std::lock_guard<std::mutex> lock(engine.queueMutex);
  }
  engine.queueCondition.notify_all();
  again.join();
  engine.stopping.store(false);
  std::lock_guard<std::mutex> lock(orderMutex);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(fileNameOf(order[0]), L"frozen1.exe");
  // A check looks at the file once when the process has ended; the second item comes next.
  std::vector<std::wstring> names;
  for (const std::wstring& path : order) {
    if (names.empty() || names.back() != fileNameOf(path)) names.push_back(fileNameOf(path));
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"frozen1.exe", L"frozen2.exe", L"running.exe"}));
}

}  // namespace
}  // namespace corvantis
