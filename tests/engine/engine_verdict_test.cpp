// File verdicts, programs whose file cannot be read, and the VirusTotal stage: answers applied to
// rows of real child processes, a VirusTotal server of the test's own on 127.0.0.1, and the
// 20-second time-out on the engine's injected clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check_bench.h"
#include "child_process.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/never_hold.h"
#include "engine/process_control.h"
#include "net/endpoints.h"
#include "support/http_server.h"

namespace corvantis {
namespace {

using test::CheckBench;
using test::CountingChild;
using test::readableVerdict;
using test::shaOf;

// Drives an engine that CheckBench makes, mostly by calling its steps directly from the test
// thread, and compares the resulting row with the log and with whether the child really runs. File
// facts are planted instead of read, so a path without planted facts stands for an unreadable
// file. Settings are put in place before the engine is made, and a child is frozen before its item
// is decided. Rows and answers meet through the program's hash, which is why one shared hash
// serves both. The VirusTotal tests go from answers applied by hand, through the clock, to a
// lookup made by the queue.
const std::wstring kSha = shaOf(L'a');
// Two cases expect this same text: the frozen program, which ends Suspended, and the one that was
// not frozen, which ends Flagged. The reason alone therefore does not tell whether a program is
// held.
const std::wstring kUnreadableHeld =
    L"The program file could not be read (Allow once or Terminate; Trust needs a readable file)";

// The counts default to 0 for kinds that carry none, such as notFound. Fields not set here keep
// their own defaults, which matters because a row's stored answer is later compared with this
// value as a whole.
VirusTotalResult answerOf(std::int32_t kind, std::int32_t malicious = 0, std::int32_t engines = 0) {
  VirusTotalResult result;
  result.kind = kind;
  result.malicious = malicious;
  result.engines = engines;
  return result;
}

// The process id ties a log line to one child, so two children of the same program cannot be
// mistaken for each other: process 1234 gives "[count_probe.exe:1234]". The text appended to the
// tag brings its own leading space.
std::wstring tagOf(const CountingChild& child) { return L"[count_probe.exe:" + std::to_wstring(child.pid()) + L"]"; }

// --- File verdicts ---

TEST(FileVerdictTest, TheVolumeRootOfAPathKey) {
  // The root keeps its closing separator when the key has one at that place: "c:\tools\a.exe"
  // gives "c:\", and a share path is cut after the separator that follows the share. A key that
  // ends earlier comes back unchanged instead of failing or turning empty.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"c:\\tools\\a.exe", L"c:\\"},
      {L"c:", L"c:"},
      {L"\\\\server\\share\\dir\\a.exe", L"\\\\server\\share\\"},
      {L"\\\\server\\share", L"\\\\server\\share"},  // no "\" after the share: the whole key
      {L"\\\\server", L"\\\\server"},
      {L"\\\\", L"\\\\"},
  };
  for (const auto& [key, root] : cases) EXPECT_EQ(Engine::volumeRootOf(key), root) << toUtf8(key);
}

// The note belongs to the volume, not to the file. The process id in the server name keeps this
// volume's name apart from that of another test process running at the same time.
TEST(FileVerdictTest, AVolumeWithoutChangeJournalIsNotedOnce) {
  CheckBench bench;
  const std::wstring server = L"\\\\vt" + std::to_wstring(GetCurrentProcessId()) + L"\\apps";
  Engine& engine = bench.makeEngine();
  FileVerdict noJournal = readableVerdict(kSha, SignatureStatus::Unsigned);
  // This flag is the one difference between the two programs that lead to the note and c.exe,
  // which must not, so it alone stands for a volume without a journal.
  noJournal.fileId.usnValid = false;
  bench.setFacts(server + L"\\a.exe", noJournal);
  bench.setFacts(server + L"\\tools\\b.exe", noJournal);
  // The "x" lengthens the share name, so this file lies on the share "appsx". Its path begins with
  // the same characters as the first share, yet its volume root is another one.
  bench.setFacts(server + L"x\\c.exe", readableVerdict(kSha, SignatureStatus::Unsigned));  // has a journal

  // A volume without a journal costs the caller nothing but the caching: the verdict still comes
  // back with the program's hash.
  const FileVerdict first = engine.fileVerdictOf(server + L"\\a.exe", pathKey(server + L"\\a.exe"));
  EXPECT_EQ(first.hashes.sha256, kSha);
  engine.fileVerdictOf(server + L"\\tools\\b.exe", pathKey(server + L"\\tools\\b.exe"));
  engine.fileVerdictOf(server + L"x\\c.exe", pathKey(server + L"x\\c.exe"));
  engine.fileVerdictOf(server + L"\\missing.exe", pathKey(server + L"\\missing.exe"));  // not read: no note
  const std::wstring note = L"Programs on " + pathKey(server) + L"\\ are checked in full at every start: the volume "
                            L"keeps no change journal the cache could rely on";
  // a.exe and b.exe lie in different folders but have the same volume root, so the second must not
  // add another note. The text is built from the path key, the form in which the root is kept.
  EXPECT_EQ(bench.log.count(note), 1);
  EXPECT_EQ(bench.log.count(L"Programs on " + pathKey(server) + L"x\\"), 0);
}

// --- Programs whose file cannot be read ---

struct UnreadableCase {
  const char* name;
  // An empty function leaves the bench's settings as they are. The test checks for that before
  // calling, since calling an empty std::function throws.
  std::function<void(Settings&)> settings;
  // Takes the image path because a rule is entered for the program of the child just started,
  // which is known only once its item has been built.
  std::function<void(RuleStore&, const std::wstring& image)> lists;
  // False skips the freeze before the decision, and the row is then expected as Flagged even where
  // its reason is the one a held program gets.
  bool frozen = true;
  CaptureSource source = CaptureSource::kernelTrace;
  // Chooses the signature planted for the parent's file. The parent is this test's own executable,
  // as the expected reason shows.
  bool signedParent = false;
  // Expected:
  ProcessStatus status = ProcessStatus::Flagged;
  std::wstring reason;
  bool runs = true;
};

// Every case gets a bench, an engine and a child of its own, so the counters can be compared with
// fixed numbers and no rule of one case reaches the next.
TEST(UnreadableFileTest, DecisionsWithoutTheFilesContent) {
  test::TrustedFolders trustedFolders;
  const std::vector<UnreadableCase> cases = {
      {.name = "frozen at start: held for the user",
       .status = ProcessStatus::Suspended,
       .reason = kUnreadableHeld,
       .runs = false},
      {.name = "frozen at start in a never-hold folder: flagged, resumed",
       .settings =
           [](Settings& s) {
             // The switch and the folder list are separate settings, so both are set. The child's
             // program lies in the test binary folder, which brings it under the exclusion.
             s.holdExcludedOn = true;
             s.holdExcluded = {test::testBinaryFolder()};
           },
       .reason = L"The program file could not be read" + test::kMiddleDot + L"in a never-hold folder"},
      {.name = "not frozen: flagged",
       .frozen = false,
       .reason = kUnreadableHeld},
      {.name = "already running: flagged, never held",
       .frozen = false,
       .source = CaptureSource::alreadyRunning,
       .reason = L"Already running" + test::kMiddleDot + L"the program file could not be read"},
      {.name = "training mode: allowed, not trusted",
       .settings = [](Settings& s) { s.trainingMode = true; },
       .status = ProcessStatus::Allowed,
       .reason = L"Training mode (not added to the trust list: the file could not be read)"},
      {.name = "on the suspend list by its path: held",
       .lists =
           [](RuleStore& rules, const std::wstring& image) {
             // The program has no readable hash to compare with this one, so the image path is all
             // that can lead to a match. The case would fail if the suspend list were looked up by
             // content alone.
             FileHashes hashes{shaOf(L'c'), std::wstring(32, L'5'), 10, true};
             rules.add(ListKind::Suspend, image, &hashes, L"");
           },
       .status = ProcessStatus::Suspended,
       .reason = L"Suspend list",
       .runs = false},
      {.name = "a signed parent lets it go",
       .signedParent = true,
       .status = ProcessStatus::Allowed,
       .reason = L"Allowed by " + fileNameOf(test::ownExecutablePath()) + L" (signed parent)"},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    if (c.settings) c.settings(bench.config.settings);
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.itemFor(child.pid(), child.createTime());
    item.source = c.source;
    if (c.lists) c.lists(bench.rules, item.image);
    // The parent's facts are planted in every case, signed or not, so the child's image is the one
    // file that cannot be read and a release can come only from the parent's signature.
    bench.setFacts(item.parentPath, readableVerdict(shaOf(L'b'), c.signedParent ? SignatureStatus::Signed
                                                                                  : SignatureStatus::Unsigned));
    if (c.frozen) {
      ASSERT_TRUE(bench.freeze(item));
    }

    engine.decide(item);  // no facts for the image: it cannot be read

    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    const ProcessRow& row = rows[0];
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.reason, c.reason);
    // An unreadable file gets the status Error and not Unsigned, which would claim that its
    // signature had been looked at. The hash stays empty and, as a VirusTotal lookup asks by hash,
    // no lookup is begun and the kind stays none.
    EXPECT_EQ(row.signature.status, SignatureStatus::Error);
    EXPECT_TRUE(row.sha256.empty());
    EXPECT_EQ(row.size, 0u);
    EXPECT_EQ(row.virusTotal.kind, VirusTotalResult::none);
    // The expected value of runs is checked three times: in the row, in the record of held
    // processes, and at the end on the child itself. A row that says "resumed" while the child
    // stands still would be caught.
    EXPECT_EQ(row.frozen, !c.runs);
    EXPECT_EQ(bench.held(child.pid(), child.createTime()), !c.runs);
    EXPECT_EQ(engine.status().startsHandled, 1u);
    // Nothing reaches the lists without the file's content.
    EXPECT_EQ(bench.rules.countOfKind(ListKind::Trust), 0u);
    EXPECT_EQ(bench.rules.knownGoodCount(), 0u);
    const std::wstring tag = L"[" + item.image + L"] could not be read";
    // For a held program the test asks only for the opening of the warning. For one that goes on,
    // the reason must follow in the same line, as in "could not be read: Already running...".
    EXPECT_TRUE(bench.logged(row.status == ProcessStatus::Suspended ? tag : tag + L": " + c.reason, Level::Warning));
    EXPECT_TRUE(test::runsAsExpected(child, c.runs));
  }
}

TEST(UnreadableFileTest, AnEndedProcessGetsNoRow) {
  CheckBench bench;
  Engine& engine = bench.makeEngine();
  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"0 0"));
  // Waiting for the exit first makes the outcome certain: when the item is decided the process has
  // ended, and the result does not depend on which of the two is faster.
  ASSERT_TRUE(child.waitForExit(5000));
  CheckItem item;
  item.pid = child.pid();
  item.createTime = child.createTime();
  item.parentPid = GetCurrentProcessId();
  item.image = test::testBinaryFolder() + L"\\exit_probe.exe";
  item.pathKey = pathKey(item.image);
  {
    // startFrozen is changed under rowsMutex, and the block ends before the decision so that the
    // mutex is free again when the engine runs.
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    engine.startFrozen.add({item.pid, item.createTime});
  }
  item.frozen = true;
  engine.decide(item);
  EXPECT_TRUE(bench.rowsOf(child.pid()).empty());
  // The entry planted in startFrozen must not outlive the decision, or a process that has ended
  // would go on counting as held. The start itself still counts as handled.
  EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
  EXPECT_EQ(engine.status().startsHandled, 1u);
  EXPECT_TRUE(bench.logged(L"[" + item.image + L"] could not be read (the process has ended)", Level::Warning));
}

// --- The VirusTotal stage on rows ---

// A row as the decision leaves it, before an answer is applied.
struct RowState {
  ProcessStatus status = ProcessStatus::Flagged;
  std::wstring reason = L"Unsigned";
  // Does more than fill the row's field: addRow also freezes the child through the bench, so a
  // later release has a real suspension to undo.
  bool frozen = true;
  // Marks a hold that a later answer may still lift. The cases expect it after an unknown program
  // or a missing answer, and expect it off after a hold for detections or for a rule.
  bool awaiting = false;
  // Outranks awaiting: the case that sets both gets a clean 0/70 answer, and the row still stays
  // held with its old reason.
  bool keptByUser = false;
  bool alreadyRunning = false;
  std::int32_t vtKind = VirusTotalResult::pending;
  std::uint64_t size = 4096;
};

// The cases are written by position, so the order of these fields must match the lists in
// stageCases. An inserted or moved field means changing every case there.
struct StageCase {
  const char* name;
  std::function<void(Settings&)> settings;
  std::function<void(RuleStore&, const std::wstring& image)> lists;
  RowState before;
  VirusTotalResult answer;
  // Expected:
  ProcessStatus status;
  std::wstring reason;
  bool awaiting;
  bool runs;
  // Empty means that the log is not checked for this case, not that nothing may be logged.
  std::wstring logLine;  // after the process tag
};

// The starting states are built by copying one another and changing a few fields, so the order of
// the statements counts: a change made after a copy does not reach it.
std::vector<StageCase> stageCases() {
  RowState heldForAnswer;
  heldForAnswer.status = ProcessStatus::Suspended;
  heldForAnswer.reason = L"No VirusTotal answer yet";
  heldForAnswer.awaiting = true;
  heldForAnswer.vtKind = VirusTotalResult::error;
  // Copied from the finished heldForAnswer and then closed by turning awaiting off. That
  // difference is what the case with the later 0/70 answer rests on: the hold for detections must
  // survive it.
  RowState heldForDetections = heldForAnswer;
  heldForDetections.reason = L"6 antivirus detections";
  heldForDetections.awaiting = false;
  heldForDetections.vtKind = VirusTotalResult::found;
  RowState keptByUser = heldForAnswer;
  keptByUser.keptByUser = true;
  RowState waiting;  // Flagged and frozen while the lookup is pending
  RowState big = waiting;
  big.size = 6 * test::kMegabyte;
  RowState alreadyRunning = waiting;
  alreadyRunning.frozen = false;
  alreadyRunning.alreadyRunning = true;
  alreadyRunning.reason = L"Already running";

  return {
      {"held for a missing answer, then unknown to VirusTotal: stays held for the new reason", nullptr, nullptr,
       heldForAnswer, answerOf(VirusTotalResult::notFound), ProcessStatus::Suspended, L"Unknown to VirusTotal", true,
       false, L" stays suspended: Unknown to VirusTotal"},
      {"held for a missing answer, then 2 detections below 6: released", nullptr, nullptr, heldForAnswer,
       answerOf(VirusTotalResult::found, 2, 70), ProcessStatus::Flagged, L"Unsigned", false, true,
       L" released: VirusTotal answered (2/70)"},
      {"held for a missing answer, then 6 detections of 6: held for good", nullptr, nullptr, heldForAnswer,
       answerOf(VirusTotalResult::found, 6, 70), ProcessStatus::Suspended, L"6 antivirus detections", false, false,
       L" stays suspended: 6 antivirus detections"},
      {"held for detections: a later clean answer does not release it", nullptr, nullptr, heldForDetections,
       answerOf(VirusTotalResult::found, 0, 70), ProcessStatus::Suspended, L"6 antivirus detections", false, false,
       L""},
      {"held by the user: never released by an answer", nullptr, nullptr, keptByUser,
       answerOf(VirusTotalResult::found, 0, 70), ProcessStatus::Suspended, L"No VirusTotal answer yet", true, false,
       L""},
      {"held for a missing answer, now on the suspend list: held for the rule", nullptr,
       [](RuleStore& rules, const std::wstring& image) {
         // Carries the hash and size of the row itself, unlike the rule in the unreadable-file
         // test, so here the rule fits the program by its content as well as by its path.
         FileHashes hashes{kSha, std::wstring(32, L'5'), 4096, true};
         rules.add(ListKind::Suspend, image, &hashes, L"");
       },
       heldForAnswer, answerOf(VirusTotalResult::found, 0, 70), ProcessStatus::Suspended, L"Suspend list", false,
       false, L""},
      {"waiting frozen, 7 detections: held", nullptr, nullptr, waiting, answerOf(VirusTotalResult::found, 7, 70),
       ProcessStatus::Suspended, L"7 antivirus detections", false, false, L" suspended: 7 antivirus detections"},
      {"waiting frozen, unknown to VirusTotal: held and open to a later answer", nullptr, nullptr, waiting,
       answerOf(VirusTotalResult::notFound), ProcessStatus::Suspended, L"Unknown to VirusTotal", true, false, L""},
      {"waiting frozen, no usable answer: held until one comes", nullptr, nullptr, waiting,
       answerOf(VirusTotalResult::error), ProcessStatus::Suspended, L"No VirusTotal answer yet", true, false, L""},
      {"waiting frozen, clean: resumed and still flagged", nullptr, nullptr, waiting,
       answerOf(VirusTotalResult::found, 0, 70), ProcessStatus::Flagged, L"Unsigned", false, true, L""},
      {"no key: resumed whatever the answer", [](Settings& s) { s.virusTotalKey.clear(); }, nullptr, waiting,
       answerOf(VirusTotalResult::none), ProcessStatus::Flagged, L"Unsigned", false, true, L""},
      {"unknown, in a never-hold folder: not held for it",
       [](Settings& s) {
         // With unknown programs held, notFound would suspend this row. The folder lifts that, and
         // its note is added behind the row's own reason instead of replacing it.
         s.holdExcludedOn = true;
         s.holdExcluded = {test::testBinaryFolder()};
       },
       nullptr, waiting, answerOf(VirusTotalResult::notFound), ProcessStatus::Flagged,
       L"Unsigned" + test::kMiddleDot + L"in a never-hold folder", false, true, L""},
      {"7 detections at 6 MB with the size limit covering detections: resumed with the note",
       [](Settings& s) {
         // The row's 6 MB reach the limit of 5 MB, so 7 detections do not hold the program
         // although 6 would be enough for a smaller one. The note names the limit, not the
         // program's size.
         s.sizeLimit = true;
         s.sizeLimitValue = 5;
         s.sizeLimitMb = true;
         s.sizeLimitRules = 16;
       },
       nullptr, big, answerOf(VirusTotalResult::found, 7, 70), ProcessStatus::Flagged,
       L"Unsigned" + test::kMiddleDot + L"5 MB or bigger, not held", false, true, L""},
      {"a row of a program that ran before monitoring: left alone", nullptr, nullptr, alreadyRunning,
       answerOf(VirusTotalResult::found, 9, 70), ProcessStatus::Flagged, L"Already running", false, true, L""},
  };
}

// Adds a row for the child in the given state (frozen by the engine when asked) and returns its id.
std::uint64_t addRow(CheckBench& bench, CountingChild& child, const RowState& state) {
  Engine& engine = *bench.engine;
  CheckItem item = bench.itemFor(child.pid(), child.createTime());
  // The freeze comes before rowsMutex is taken below. A std::mutex cannot be taken twice by one
  // thread, so calls into the engine that may lock it themselves have to stay outside.
  if (state.frozen) {
    EXPECT_TRUE(bench.freeze(item));
  }
  // Held from taking the row's id until the row is in the list, so no other thread can take the
  // same id or see half of the change.
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  ProcessRow row = engine.rowOfItem(item);
  // The verdict supplies the hash by which an answer finds the row. It is filled in first so that
  // the state's own values, set below, have the last word.
  Engine::fillVerdict(row, readableVerdict(kSha, SignatureStatus::Unsigned, state.size));
  row.id = engine.nextRowId++;
  row.status = state.status;
  row.reason = state.reason;
  row.frozen = state.frozen;
  row.awaitingVirusTotal = state.awaiting;
  row.keptByUser = state.keptByUser;
  row.alreadyRunning = state.alreadyRunning;
  row.virusTotal.kind = state.vtKind;
  engine.addRow(row);
  return row.id;
}

// Returns a copy, which does not follow later changes: call it again after each answer. An id that
// is not there fails the test but returns an empty row, so the caller's remaining checks still
// run.
ProcessRow rowById(Engine& engine, std::uint64_t id) {
  for (const ProcessRow& row : engine.processRows()) {
    if (row.id == id) return row;
  }
  ADD_FAILURE() << "no row " << id;
  return {};
}

TEST(VirusTotalStageTest, AnswersAppliedToRows) {
  test::TrustedFolders trustedFolders;
  for (const StageCase& c : stageCases()) {
    SCOPED_TRACE(c.name);
    CheckBench bench;
    bench.config.settings.virusTotalKey = test::kTestKey;
    // The threshold is inclusive: with 6 set here, an answer of 2/70 releases a held program while
    // 6/70 keeps it held.
    bench.config.settings.detections = 6;
    bench.config.settings.unknown = true;
    if (c.settings) c.settings(bench.config.settings);
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    const std::uint64_t id = addRow(bench, child, c.before);
    // The rule is added after the row exists, so applying the answer has to look at the lists
    // again. A decision resting on what they held earlier would miss it.
    if (c.lists) c.lists(bench.rules, processImagePath(child.pid()));
    int alerts = 0;
    engine.onAlert = [&](const Alert&) { ++alerts; };
    // Found and notFound are answers from the service about the file; error and none say nothing
    // about it and are passed as not final, so they must not replace an answer a row already has.
    const bool final = c.answer.kind == VirusTotalResult::found || c.answer.kind == VirusTotalResult::notFound;

    engine.applyVtResult(kSha, c.answer, final);

    const ProcessRow row = rowById(engine, id);
    // The answer is stored even where it changes nothing else, as in the row held by the user and
    // the one that ran before monitoring.
    EXPECT_EQ(row.virusTotal, c.answer);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.reason, c.reason);
    EXPECT_EQ(row.awaitingVirusTotal, c.awaiting);
    EXPECT_EQ(row.frozen, !c.runs);
    // Only a row that was not held before raises a card.
    EXPECT_EQ(alerts, c.before.status != ProcessStatus::Suspended && c.status == ProcessStatus::Suspended ? 1 : 0);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(bench.logged(tagOf(child) + c.logLine)) << toUtf8(c.logLine);
    }
    EXPECT_TRUE(test::runsAsExpected(child, c.runs));
  }
}

TEST(VirusTotalStageTest, AnErrorReachesOnlyRowsStillWaiting) {
  CheckBench bench;
  bench.config.settings.virusTotalKey = test::kTestKey;
  bench.config.settings.unknown = false;
  CountingChild child;
  ASSERT_TRUE(child.start());
  Engine& engine = bench.makeEngine();
  // Both rows have the same hash and neither is frozen, so the kind already stored is all that
  // tells them apart: one has its answer, the other is still queued.
  RowState answered;
  answered.frozen = false;
  answered.vtKind = VirusTotalResult::found;
  RowState queued = answered;
  queued.vtKind = VirusTotalResult::queued;
  const std::uint64_t first = addRow(bench, child, answered);
  const std::uint64_t second = addRow(bench, child, queued);
  // The result is 0 although the queued row takes the error, so the return value cannot be used to
  // tell whether a row was changed.
  EXPECT_EQ(engine.applyVtResult(kSha, answerOf(VirusTotalResult::error), false), 0u);
  EXPECT_EQ(rowById(engine, first).virusTotal.kind, VirusTotalResult::found);
  EXPECT_EQ(rowById(engine, second).virusTotal.kind, VirusTotalResult::error);
  // A final answer reaches both; another hash reaches neither.
  engine.applyVtResult(kSha, answerOf(VirusTotalResult::notFound), true);
  EXPECT_EQ(rowById(engine, first).virusTotal.kind, VirusTotalResult::notFound);
  EXPECT_EQ(rowById(engine, second).virusTotal.kind, VirusTotalResult::notFound);
  engine.applyVtResult(shaOf(L'f'), answerOf(VirusTotalResult::found, 1, 2), true);
  EXPECT_EQ(rowById(engine, first).virusTotal.kind, VirusTotalResult::notFound);
}

TEST(VirusTotalStageTest, AReleaseThatCannotResumeKeepsTheRowOpenToTheNextAnswer) {
  CheckBench bench;
  bench.config.settings.virusTotalKey = test::kTestKey;
  test::UnresumableChild child;
  ASSERT_TRUE(child.ok());
  // Makes sure of the premise: a resume of this child really fails. Otherwise the checks below
  // would say nothing about a failed release.
  ASSERT_FALSE(resumeProcess(child.pid(), child.createTime()));
  Engine& engine = bench.makeEngine();
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    // The child is suspended already, so it is entered as held by hand instead of being frozen
    // through the bench.
    engine.startFrozen.add({child.pid(), child.createTime()});
    ProcessRow row;
    row.id = id = engine.nextRowId++;
    row.pid = child.pid();
    row.started = child.createTime();
    row.name = L"exit_probe.exe";
    row.path = test::testBinaryFolder() + L"\\exit_probe.exe";
    row.sha256 = kSha;
    row.signature.status = SignatureStatus::Unsigned;
    row.status = ProcessStatus::Suspended;
    row.reason = L"No VirusTotal answer yet";
    row.frozen = true;
    row.awaitingVirusTotal = true;
    engine.addRow(row);
  }
  // 0 of 70 would normally release the program. As the resume fails, the row must keep its whole
  // held state; with awaiting cleared, the next clean answer would pass it by and the program
  // would stay suspended.
  engine.applyVtResult(kSha, answerOf(VirusTotalResult::found, 0, 70), true);
  const ProcessRow row = rowById(engine, id);
  EXPECT_TRUE(row.frozen);
  EXPECT_TRUE(row.awaitingVirusTotal);
  EXPECT_EQ(row.status, ProcessStatus::Suspended);
  EXPECT_TRUE(bench.held(child.pid(), child.createTime()));
  EXPECT_TRUE(child.stillSuspended());
}

// --- The 20-second time-out on the engine's clock ---

TEST(VirusTotalTimeOutTest, AnAnswerThatDoesNotComeIn20SecondsDecidesWithoutIt) {
  // Both rounds reach the same time-out and differ only in whether unknown programs are held,
  // which decides what a missing answer means.
  for (bool unknownHolds : {true, false}) {
    SCOPED_TRACE(unknownHolds ? "Unknown on: held until an answer" : "Unknown off: resumed");
    CheckBench bench;
    bench.config.settings.virusTotalKey = test::kTestKey;
    bench.config.settings.detections = 6;
    bench.config.settings.unknown = unknownHolds;
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.frozenItem(child, readableVerdict(kSha, SignatureStatus::Unsigned));
    engine.decide(item);  // the lookup is queued; no worker answers it
    std::vector<ProcessRow> rows = bench.rowsOf(child.pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].virusTotal.kind, VirusTotalResult::pending);
    EXPECT_TRUE(rows[0].frozen);

    engine.running.store(true);  // the time-out applies while monitoring runs
    bench.advanceClock(20000);
    engine.tick();
    EXPECT_EQ(bench.rowsOf(child.pid())[0].virusTotal.kind, VirusTotalResult::pending);  // exactly 20 s: not yet
    // The limit has to be exceeded, not just reached: 20000 ms leave the lookup pending, 20001 ms
    // turn it into an error. The clock is moved by hand, so the test waits no real 20 seconds.
    bench.advanceClock(1);
    engine.tick();
    engine.running.store(false);

    const ProcessRow row = bench.rowsOf(child.pid())[0];
    EXPECT_EQ(row.virusTotal.kind, VirusTotalResult::error);
    if (unknownHolds) {
      EXPECT_EQ(row.status, ProcessStatus::Suspended);
      EXPECT_EQ(row.reason, L"No VirusTotal answer yet");
      EXPECT_TRUE(row.awaitingVirusTotal);
      EXPECT_TRUE(child.standsStillFor(150));
      // The late answer still decides: clean, so it is released.
      engine.applyVtResult(kSha, answerOf(VirusTotalResult::found, 1, 70), true);
      const ProcessRow released = bench.rowsOf(child.pid())[0];
      EXPECT_EQ(released.status, ProcessStatus::Flagged);
      EXPECT_EQ(released.reason, L"Unsigned");
      EXPECT_TRUE(bench.logged(tagOf(child) + L" released: VirusTotal answered (1/70)", Level::Success));
    } else {
      EXPECT_EQ(row.status, ProcessStatus::Flagged);
      EXPECT_FALSE(row.frozen);
    }
    EXPECT_TRUE(child.advancesWithin(2000));
  }
}

// --- Against a VirusTotal server of the test's own ---

std::string reportBody(int malicious, int undetected) {
  // The other counters stay 0, so the two arguments make up the whole total: 7 malicious and 63
  // undetected describe 70 engines.
  return R"({"data":{"attributes":{"last_analysis_stats":{"malicious": )" + std::to_string(malicious) +
         R"(, "suspicious": 0, "harmless": 0, "undetected": )" + std::to_string(undetected) +
         R"(, "failure": 0, "type-unsupported": 0, "timeout": 0}}}})";
}

struct ServerCase {
  const char* name;
  test::HttpReply reply;
  ProcessStatus status;
  std::wstring reason;
  bool awaiting;
  bool runs;
  // The test waits for this kind to appear in the row, so it must differ from the pending one the
  // row starts with, or the wait would end before the answer came.
  std::int32_t kind;
};

TEST(VirusTotalServerTest, TheLookupsAnswerDecidesAFrozenProgram) {
  test::HttpServer server;
  ASSERT_TRUE(server.ok());
  // Points lookups at the local server over plain HTTP until the reset at the end. It has to come
  // before any queue starts, or a lookup could go to the real service.
  endpoints::test_seams::setVirusTotal({L"127.0.0.1", server.port(), false});
  const std::vector<ServerCase> cases = {
      {"7 detections", test::HttpReply::json(200, reportBody(7, 63)), ProcessStatus::Suspended,
       L"7 antivirus detections", false, false, VirusTotalResult::found},
      {"unknown to the service", test::HttpReply::json(404, R"({"error":{"code":"NotFoundError"}})"),
       ProcessStatus::Suspended, L"Unknown to VirusTotal", true, false, VirusTotalResult::notFound},
      {"clean", test::HttpReply::json(200, reportBody(0, 70)), ProcessStatus::Flagged, L"Unsigned", false, true,
       VirusTotalResult::found},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all cases, so its record is cleared first; the check for exactly one
    // request would otherwise count those of the case before.
    server.clearRequests();
    server.enqueue(c.reply);
    CheckBench bench;
    bench.config.settings.virusTotalKey = test::kTestKey;
    bench.config.settings.detections = 6;
    bench.config.settings.unknown = true;
    CountingChild child;
    ASSERT_TRUE(child.start());
    Engine& engine = bench.makeEngine();
    CheckItem item = bench.frozenItem(child, readableVerdict(kSha, SignatureStatus::Unsigned));
    const std::uint64_t revisionBefore = engine.revision();

    engine.decide(item);
    // The queue has not been started yet, so the row can be seen frozen and waiting without racing
    // the answer.
    ASSERT_EQ(bench.rowsOf(child.pid()).size(), 1u);
    EXPECT_TRUE(bench.rowsOf(child.pid())[0].frozen);
    engine.vtQueue->start();
    ASSERT_TRUE(test::eventually([&] { return bench.rowsOf(child.pid())[0].virusTotal.kind == c.kind; }));
    // The wait above watches the kind alone. The queue is stopped before status, reason and the
    // other fields are read and before the second start is decided.
    engine.vtQueue->stop();

    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().path, "/api/v3/files/" + toUtf8(kSha));
    const ProcessRow row = bench.rowsOf(child.pid())[0];
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.reason, c.reason);
    EXPECT_EQ(row.awaitingVirusTotal, c.awaiting);
    EXPECT_GT(engine.revision(), revisionBefore);
    EXPECT_TRUE(test::runsAsExpected(child, c.runs));

    // A second start of the same program takes the fresh cached answer at once: no new request.
    CountingChild again;
    ASSERT_TRUE(again.start());
    CheckItem second = bench.itemFor(again.pid(), again.createTime());
    ASSERT_TRUE(bench.freeze(second));
    // The queue is stopped by now, so this answer can come only from the cache. The row is
    // complete as soon as decide returns, with the same status and reason as the first start.
    engine.decide(second);
    const ProcessRow cached = bench.rowsOf(again.pid())[0];
    EXPECT_EQ(cached.virusTotal.kind, c.kind);
    EXPECT_EQ(cached.status, c.status);
    EXPECT_EQ(cached.reason, c.reason);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(engine.virusTotalStatus().cacheHits, 1);  // the new lookup was answered from the cache
  }
  endpoints::test_seams::reset();
}

}  // namespace
}  // namespace corvantis
