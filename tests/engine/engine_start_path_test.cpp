// The start path, fed kernel-style process events for real child processes (count_probe.exe counts
// while it runs, so a freeze is seen in its counter): which starts are frozen, ended or let go by
// the rules and the cached file facts, the parent rules, trusted trees and signed parents (never
// through a parent id that names a process younger than the child), the end of a process, and the
// guard that releases a frozen process when the path is left by an exception.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/file_identity.h"
#include "core/hashing.h"
#include "core/signature.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "engine/child_process.h"
#include "engine/folder_policy.h"
#include "engine/never_hold.h"
#include "engine/frozen_journal.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::ChildProcess;
using test::CountingChild;

std::wstring shaOf(wchar_t digit) { return std::wstring(64, digit); }

std::wstring ownExecutable() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length < buffer.size() ? length : 0);
  return buffer;
}

std::wstring helperPath(const std::wstring& name) { return test::testBinaryFolder() + L"\\" + name; }
std::wstring countProbe() { return helperPath(L"count_probe.exe"); }

std::uint64_t ownCreationTime() { return test::creationTimeOf(GetCurrentProcess()); }

std::wstring systemProgram(const std::wstring& name) {
  wchar_t folder[MAX_PATH] = {};
  GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder) + L"\\" + name;
}

// One engine over a scratch data folder with its own rules and settings; it never sees a capture
// event of another program (the filter drops them), only the events a test hands it.
struct Bench {
  Bench() {
    rules.load();
    config.settings.virusTotalKey.clear();
  }
  ~Bench() { engine.reset(); }

  Engine& build(const std::function<void(EngineSeams&)>& adjust = nullptr) {
    config.publish();
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.steadyMs = [] { return 5000.0; };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    if (adjust) adjust(seams);
    engine = std::make_unique<Engine>(config, rules, std::move(seams));
    return *engine;
  }

  // The file facts the check would have cached for the program.
  void cacheFacts(const std::wstring& path, const std::wstring& sha256,
                  SignatureStatus signature = SignatureStatus::Unsigned) {
    FileVerdict verdict;
    verdict.hashes.sha256 = sha256;
    verdict.hashes.md5 = std::wstring(32, L'5');
    verdict.hashes.valid = true;
    verdict.signature.status = signature;
    verdict.fileId = fileIdAtPath(path);
    verdict.lastWrite = verdict.fileId.lastWrite;
    rules.cacheVerdict(pathKey(path), verdict);
  }
  // Puts the program (with the hash its facts carry) on a list.
  void list(ListKind kind, const std::wstring& path, const std::wstring& sha256) {
    FileHashes hashes;
    hashes.sha256 = sha256;
    hashes.md5 = std::wstring(32, L'5');
    hashes.valid = true;
    ASSERT_TRUE(rules.add(kind, path, &hashes, L""));
  }

  // Puts the program on the trust list with its whole tree.
  void trustTree(const std::wstring& path, const std::wstring& sha256) {
    cacheFacts(path, sha256);
    list(ListKind::Trust, path, sha256);
    ASSERT_TRUE(rules.setTree(path, true));
  }

  // Hands the event to the start path and returns the check it queued for the process.
  std::optional<CheckItem> deliver(const ProcessEvent& event) {
    engine->onProcessEvent(event);
    return queued(event.pid);
  }
  std::optional<CheckItem> queued(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(engine->queueMutex);
    for (const CheckItem& item : engine->checkQueue) {
      if (item.pid == pid) return item;
    }
    return std::nullopt;
  }
  std::size_t queueSize() {
    std::lock_guard<std::mutex> lock(engine->queueMutex);
    return engine->checkQueue.size();
  }
  bool held(std::uint32_t pid, std::uint64_t createTime) {
    std::lock_guard<std::mutex> lock(engine->rowsMutex);
    return engine->isFrozen(pid, createTime);
  }

  test::ScopedDataDir data;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::unique_ptr<Engine> engine;
};

ProcessEvent startOf(std::uint32_t pid, std::uint64_t createTime, const std::wstring& image, std::uint32_t parentPid,
                     CaptureSource source = CaptureSource::kernelTrace) {
  ProcessEvent event;
  event.started = true;
  event.pid = pid;
  event.parentPid = parentPid;
  event.createTime = createTime;
  event.image = image;
  event.source = source;
  event.seenAt = 4990.0;
  event.latencyMs = 3.5;
  return event;
}

// With the session, as both captures report it.
ProcessEvent startOf(CountingChild& child, std::uint32_t parentPid = GetCurrentProcessId(),
                     CaptureSource source = CaptureSource::kernelTrace) {
  ProcessEvent event = startOf(child.pid(), child.createTime(), countProbe(), parentPid, source);
  DWORD session = 0;
  if (ProcessIdToSessionId(child.pid(), &session)) event.session = session;
  return event;
}

// One case of a table: a fresh bench set up by the case, a new child, and the check its start
// (by default a kernel-trace start whose parent is this test) queued.
struct CaseRun {
  explicit CaseRun(const std::function<void(Bench&)>& setUp,
                   const std::function<ProcessEvent(CountingChild&)>& event = nullptr) {
    setUp(bench);
    bench.build();
    if (child.start()) item = bench.deliver(event ? event(child) : startOf(child));
  }
  Bench bench;
  CountingChild child;
  std::optional<CheckItem> item;
};

class EngineStartPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every file sits on a volume with a change journal (Wine has none), so cached verdicts hold.
    previousIds_ = setFileIdSource([](HANDLE file) {
      FileId id;
      LARGE_INTEGER size{};
      GetFileSizeEx(file, &size);
      id.size = size.QuadPart;
      id.basicValid = id.idValid = id.usnValid = true;
      id.usn = 7;
      id.journalId = 1;
      id.volumeSerial = 1;
      return id;
    });
    // No other account can write the test folders.
    previousProbe_ = test_seams::setFolderWriteProbe([](const std::wstring&) { return 0; });
    test_seams::clearFolderCaches();
  }
  void TearDown() override {
    setFileIdSource(previousIds_);
    test_seams::setFolderWriteProbe(previousProbe_);
    test_seams::clearFolderCaches();
  }

 private:
  FileIdSource previousIds_;
  test_seams::FolderWriteProbe previousProbe_;
};

// ---- Which starts are frozen ----

TEST_F(EngineStartPathTest, FreezeFollowsTheRulesAndTheCachedFacts) {
  const std::wstring sha = shaOf(L'a');
  const std::wstring key64 = std::wstring(64, L'f');
  struct Case {
    const char* what;
    std::function<void(Bench&)> setUp;
    bool frozen;
    std::wstring image = countProbe();
    CaptureSource source = CaptureSource::kernelTrace;
  };
  // The program's facts cached and the program put on the list.
  auto listed = [&sha](ListKind kind) {
    return [&sha, kind](Bench& b) {
      b.cacheFacts(countProbe(), sha);
      b.list(kind, countProbe(), sha);
    };
  };
  // Every hold reason spares a program of 1 KB or more; count_probe.exe is bigger.
  auto smallSizeLimit = [](Settings& s) {
    s.sizeLimitValue = 1;
    s.sizeLimitMb = false;
    s.sizeLimitRules = 31;
  };
  auto neverHoldFolder = [](Settings& s) { s.holdExcluded = {test::testBinaryFolder()}; };
  const Case cases[] = {
      {"unknown program, nothing cached", [](Bench&) {}, true},
      {"unreadable program file", [](Bench&) {}, true, test::testBinaryFolder() + L"\\no such program.exe"},
      {"instant freeze off", [](Bench& b) { b.config.settings.instantFreeze = false; }, false},
      {"trust list", listed(ListKind::Trust), false},
      {"ignore list", listed(ListKind::Ignore), false},
      {"suspend list", listed(ListKind::Suspend), true},
      {"known good",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), sha);
         b.rules.addKnownGood(sha);
       },
       false},
      {"allowed for this session",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), sha);
         b.rules.allowForSession(sha);
       },
       false},
      {"above the size limit",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), sha);
         smallSizeLimit(b.config.settings);
       },
       false},
      {"suspend list by path, above the size limit, nothing cached",
       [&](Bench& b) {
         b.list(ListKind::Suspend, countProbe(), sha);
         smallSizeLimit(b.config.settings);
       },
       true},
      {"never-hold folder without a VirusTotal key", [&](Bench& b) { neverHoldFolder(b.config.settings); }, false},
      {"never-hold folder, VirusTotal detections could still hold it",
       [&](Bench& b) {
         neverHoldFolder(b.config.settings);
         b.config.settings.virusTotalKey = key64;
         b.config.settings.detections = 6;
         b.config.settings.sizeLimitRules = 15;
       },
       true},
      {"never-hold folder, detections off",
       [&](Bench& b) {
         neverHoldFolder(b.config.settings);
         b.config.settings.virusTotalKey = key64;
         b.config.settings.detections = 0;
       },
       false},
      {"never-hold folder, suspend list",
       [&](Bench& b) {
         neverHoldFolder(b.config.settings);
         listed(ListKind::Suspend)(b);
       },
       true},
      {"this program itself", [](Bench&) {}, false, ownExecutable()},
      {"protected Windows program", [](Bench&) {}, false, systemProgram(L"svchost.exe")},
      {"already running at the first round", [](Bench&) {}, false, countProbe(), CaptureSource::alreadyRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaseRun run(c.setUp, [&c](CountingChild& child) {
      return startOf(child.pid(), child.createTime(), c.image, GetCurrentProcessId(), c.source);
    });
    Bench& bench = run.bench;
    Engine& engine = *bench.engine;
    CountingChild& child = run.child;
    const std::optional<CheckItem>& item = run.item;
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->frozen, c.frozen);
    EXPECT_EQ(item->pathKey, pathKey(c.image));
    EXPECT_EQ(bench.held(child.pid(), child.createTime()), c.frozen);
    // A start the capture froze is journaled at once; one the rules let go has its release line too.
    const std::vector<JournalEntry> listed = readFreezeJournal(engine.journal.path());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), JournalEntry{child.pid(), child.createTime()}) != listed.end(),
              c.frozen);
    if (c.frozen) {
      EXPECT_DOUBLE_EQ(item->freezeMs, 10.0);  // steady clock 5000 minus seenAt 4990
      EXPECT_TRUE(child.standsStillFor(200));
    } else {
      EXPECT_EQ(item->freezeMs, -1);
      EXPECT_TRUE(child.advancesWithin(2000));
    }
  }
}

// The facts cached for a path speak for a process only when it was created from the file that lies
// there now. A dropper moves a trusted program aside, puts its own at the path, starts it and puts
// the trusted one back before the start is looked at: the cached facts are not its, and it stays
// frozen for the check.
TEST_F(EngineStartPathTest, CachedFactsOfTheFileAtThePathDoNotLetAnotherProgramGo) {
  const std::wstring trustedSha = shaOf(L'6');
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "created from another file" : "created from the trusted file");
    Bench bench;
    const std::wstring program = bench.data.path() + L"\\a.exe";
    const std::wstring aside = bench.data.path() + L"\\aside.exe";
    const std::wstring trusted = helperPath(replaced ? L"exit_probe.exe" : L"count_probe.exe");
    ASSERT_TRUE(CopyFileW(trusted.c_str(), program.c_str(), FALSE));
    bench.cacheFacts(program, trustedSha);
    bench.list(ListKind::Trust, program, trustedSha);
    bench.build();

    CountingChild child;
    if (replaced) {
      ASSERT_TRUE(MoveFileW(program.c_str(), aside.c_str()));
      ASSERT_TRUE(CopyFileW(countProbe().c_str(), program.c_str(), FALSE));
      ASSERT_TRUE(child.start(program));
      ASSERT_TRUE(MoveFileW(program.c_str(), (bench.data.path() + L"\\dropped.moved").c_str()));
      ASSERT_TRUE(MoveFileW(aside.c_str(), program.c_str()));
    } else {
      ASSERT_TRUE(child.start(program));
    }

    const std::optional<CheckItem> item = bench.deliver(startOf(child.pid(), child.createTime(), program,
                                                                GetCurrentProcessId()));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->frozen, replaced);
    EXPECT_EQ(child.standsStillFor(200), replaced);
  }
}

// What the start path asks of the files: identities (through the identity source the fixture put
// in place) and signatures, counted while the object lives; the file reads for the header
// comparison are the engine's own count.
class FileWork {
 public:
  FileWork() {
    previousIds_ = setFileIdSource(nullptr);
    setFileIdSource([this](HANDLE file) {
      ++identities;
      if (onIdentity) onIdentity(file);
      return previousIds_(file);
    });
    previousSignatures_ = setSignatureReader([this](const std::wstring& path, HANDLE file) {
      signed_.push_back(pathKey(path));
      return checkSignature(systemSignatureCalls(), path, file);
    });
  }
  ~FileWork() {
    setFileIdSource(previousIds_);
    setSignatureReader(previousSignatures_);
  }
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // Signatures read of the file at the path.
  long signaturesOf(const std::wstring& path) const { return std::count(signed_.begin(), signed_.end(), pathKey(path)); }

  int identities = 0;
  std::function<void(HANDLE file)> onIdentity;  // on the thread that reads the identity

 private:
  std::vector<std::wstring> signed_;
  FileIdSource previousIds_;
  SignatureReader previousSignatures_;
};

// The path of an open file's name, as the system gives it.
std::wstring fileNameOfHandle(HANDLE file) {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
  buffer.resize(length < buffer.size() ? length : 0);
  return fileNameOf(buffer);
}

// What the start path learned of an unchanged program answers its next start: one look at the
// file's identity in the triage, and no read of its contents or its signature; the check after it
// takes what the triage found without a look at the file. A file changed since is read and
// checked again.
TEST_F(EngineStartPathTest, AKnownUnchangedProgramIsToldByItsIdentityAlone) {
  const std::wstring sha = shaOf(L'7');
  Bench bench;
  const std::wstring program = bench.data.path() + L"\\known.exe";
  ASSERT_TRUE(CopyFileW(countProbe().c_str(), program.c_str(), FALSE));
  bench.cacheFacts(program, sha);
  bench.list(ListKind::Trust, program, sha);
  Engine& engine = bench.build();
  FileWork work;

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    CountingChild child;
    ASSERT_TRUE(child.start(program));
    work.identities = 0;
    const std::optional<CheckItem> item =
        bench.deliver(startOf(child.pid(), child.createTime(), program, GetCurrentProcessId()));
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->frozen);
    EXPECT_TRUE(child.advancesWithin(2000));
    EXPECT_EQ(work.identities, 1) << "the triage";
    // Only the first look at the program reads its first bytes.
    EXPECT_EQ(engine.programFiles.reads(), 1u);

    work.identities = 0;
    CheckItem checked = *item;
    engine.checkOne(checked);
    EXPECT_EQ(work.identities, 0) << "the check";
    EXPECT_EQ(engine.programFiles.reads(), 1u);
    EXPECT_EQ(work.signaturesOf(program), 0);
  }

  // Changed (its identity with it): the cached facts no longer speak for it.
  const std::string more(64, 'x');
  Handle file(CreateFileW(program.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), more.data(), static_cast<DWORD>(more.size()), &written, nullptr));
  file.reset();
  CountingChild changed;
  ASSERT_TRUE(changed.start(program));
  const std::optional<CheckItem> item =
      bench.deliver(startOf(changed.pid(), changed.createTime(), program, GetCurrentProcessId()));
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->frozen);
  EXPECT_TRUE(changed.standsStillFor(200));
  EXPECT_EQ(engine.programFiles.reads(), 2u);
  CheckItem checked = *item;
  engine.checkOne(checked);
  EXPECT_EQ(work.signaturesOf(program), 1) << "checked in full";
}

// A start its own facts let go runs on before its parent is looked at (the parent's rules can
// only let more go).
TEST_F(EngineStartPathTest, AStartItsOwnFactsLetGoRunsBeforeItsParentIsLookedAt) {
  const std::wstring sha = shaOf(L'8');
  Bench bench;
  bench.cacheFacts(countProbe(), sha);
  bench.list(ListKind::Trust, countProbe(), sha);
  // The parent's facts are cached and an ignore rule exists: its identity is read for the rule.
  bench.cacheFacts(ownExecutable(), shaOf(L'9'));
  bench.list(ListKind::IgnoreChildren, helperPath(L"exit_probe.exe"), shaOf(L'e'));
  bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());
  FileWork work;
  std::vector<bool> heldWhenParentLooked;
  work.onIdentity = [&](HANDLE file) {
    if (equalsNoCase(fileNameOfHandle(file), fileNameOf(ownExecutable())))
      heldWhenParentLooked.push_back(bench.held(child.pid(), child.createTime()));
  };
  const std::optional<CheckItem> item = bench.deliver(startOf(child));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->frozen);
  EXPECT_EQ(item->parentPath, ownExecutable());
  EXPECT_EQ(heldWhenParentLooked, std::vector<bool>{false});
}

// The triage lets a start go by undoing the capture's freeze, and only that: a suspension another
// program made (a debugger, a creator that set it up suspended) stays.
TEST_F(EngineStartPathTest, ALetGoStartKeepsASuspensionOfAnotherProgram) {
  const std::wstring sha = shaOf(L'4');
  Bench bench;
  bench.cacheFacts(countProbe(), sha);
  bench.list(ListKind::Trust, countProbe(), sha);
  bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());
  ASSERT_TRUE(suspendProcess(child.pid(), child.createTime()));  // the other program's
  const std::optional<CheckItem> item = bench.deliver(startOf(child));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->frozen);
  EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
  EXPECT_TRUE(child.standsStillFor(200));
  ASSERT_TRUE(resumeProcess(child.pid(), child.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST_F(EngineStartPathTest, EachStartIsHandledOnceWhicheverCaptureDeliversIt) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());

  engine.onProcessEvent(startOf(child));
  engine.onProcessEvent(startOf(child, GetCurrentProcessId(), CaptureSource::poll));
  EXPECT_EQ(bench.queueSize(), 1u);
  EXPECT_EQ(engine.startsThisSecond.load(), 1u);
  EXPECT_EQ(bench.queued(child.pid())->source, CaptureSource::kernelTrace);
}

// A start keeps the session and the user it was captured with: the session as the capture reported
// it or read from the process, the user read off the process the start path holds (through the seam,
// or its real token: under Wine every process runs as this test's user).
TEST_F(EngineStartPathTest, AStartKeepsTheSessionAndUserItWasCapturedWith) {
  const std::wstring ownUser = processUserSidOf(GetCurrentProcessId());
  ASSERT_FALSE(ownUser.empty());
  struct Case {
    const char* name;
    std::uint32_t captured;  // what the capture reported
    bool readable;           // whether the process's session and user can be read
    bool seam;               // read through the seams (else the real calls)
    std::uint32_t expected;
    std::wstring expectedUser;
  };
  const Case cases[] = {
      {"reported by the capture", 4, true, true, 4, L"S-1-5-21-9-9-9-1001"},
      {"read from the process", kUnknownSession, true, true, 6, L"S-1-5-21-9-9-9-1001"},
      {"unknown", kUnknownSession, false, true, kUnknownSession, L""},
      {"the process's own token", 4, true, false, 4, ownUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.build([&](EngineSeams& seams) {
      if (!c.seam) return;
      seams.processSession = [&](std::uint32_t, std::uint32_t& session) {
        session = 6;
        return c.readable;
      };
      seams.processUser = [&](std::uint32_t, std::wstring& user) {
        user = L"S-1-5-21-9-9-9-1001";
        return c.readable;
      };
    });
    CountingChild child;
    ASSERT_TRUE(child.start());
    ProcessEvent event = startOf(child);
    event.session = c.captured;
    const std::optional<CheckItem> item = bench.deliver(event);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->session, c.expected);
    EXPECT_EQ(item->userSid, c.expectedUser);
    const ProcessRow row = bench.engine->rowOfItem(*item);
    EXPECT_EQ(row.session, c.expected);
    EXPECT_EQ(row.userSid, c.expectedUser);
  }
}

TEST_F(EngineStartPathTest, ANewStartKeepsTheCheckWorkersAsideOnlyUntilItIsFrozen) {
  struct Case {
    CaptureSource source;
    bool aside;  // while the capture has it in hand
  };
  const Case cases[] = {
      {CaptureSource::kernelTrace, true},
      {CaptureSource::poll, true},
      {CaptureSource::alreadyRunning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    for (bool wholeRound : {false, true}) {
      SCOPED_TRACE(wholeRound ? "a poll round" : "one event");
      Bench bench;
      Engine* engine = nullptr;
      // The filter is asked twice: by the capture, before the freeze, and by the look after it.
      std::vector<bool> gateShut;
      bench.build([&](EngineSeams& seams) {
        seams.eventFilter = [&](const ProcessEvent&) {
          gateShut.push_back(engine->startGate.busy());
          return false;
        };
      });
      engine = bench.engine.get();
      CountingChild child;
      ASSERT_TRUE(child.start());
      std::vector<ProcessEvent> round{startOf(child, GetCurrentProcessId(), c.source)};
      if (wholeRound) {
        engine->deliverRound(round);
      } else {
        engine->captureStart(round.front(), true);
      }
      EXPECT_EQ(gateShut, (std::vector<bool>{c.aside, false}));
      EXPECT_FALSE(engine->startGate.busy());
    }
  }
}

TEST_F(EngineStartPathTest, EmptyImagesAndPausedStartsAreCountedButNeitherFrozenNorQueued) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());

  engine.onProcessEvent(startOf(child.pid(), child.createTime(), L"", GetCurrentProcessId()));
  EXPECT_EQ(engine.startsThisSecond.load(), 1u);

  CountingChild second;
  ASSERT_TRUE(second.start());
  engine.paused = true;
  engine.onProcessEvent(startOf(second));
  EXPECT_EQ(engine.startsThisSecond.load(), 2u);
  engine.paused = false;
  engine.onProcessEvent(startOf(second));  // already seen while paused

  EXPECT_EQ(bench.queueSize(), 0u);
  EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
  EXPECT_FALSE(bench.held(second.pid(), second.createTime()));
  EXPECT_TRUE(child.advancesWithin(2000));
  EXPECT_TRUE(second.advancesWithin(2000));

  // First-round starts are not counted as starts of this second.
  CountingChild third;
  ASSERT_TRUE(third.start());
  engine.onProcessEvent(startOf(third, GetCurrentProcessId(), CaptureSource::alreadyRunning));
  EXPECT_EQ(engine.startsThisSecond.load(), 2u);
  EXPECT_EQ(bench.queueSize(), 1u);
}

TEST_F(EngineStartPathTest, NothingHappensWhileStopping) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());
  engine.stopping = true;
  engine.onProcessEvent(startOf(child));
  engine.stopping = false;
  EXPECT_EQ(engine.startsThisSecond.load(), 0u);
  EXPECT_EQ(bench.queueSize(), 0u);
  // The start was not remembered: a later delivery is handled.
  engine.onProcessEvent(startOf(child));
  EXPECT_EQ(bench.queueSize(), 1u);
}

TEST_F(EngineStartPathTest, BlockedPathIsEndedAtStartEvenWhenAlreadyRunning) {
  for (CaptureSource source : {CaptureSource::kernelTrace, CaptureSource::alreadyRunning}) {
    SCOPED_TRACE(static_cast<int>(source));
    Bench bench;
    bench.list(ListKind::Suspend, countProbe(), shaOf(L'b'));
    ASSERT_TRUE(bench.rules.setKill(countProbe(), true));
    Engine& engine = bench.build();
    CountingChild child;
    ASSERT_TRUE(child.start());

    engine.onProcessEvent(startOf(child, GetCurrentProcessId(), source));
    EXPECT_TRUE(child.process().waitForExit(5000));
    EXPECT_EQ(child.process().exitCode(), 1u);
    std::optional<CheckItem> item = bench.queued(child.pid());
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->killed);
    EXPECT_FALSE(item->frozen);
    EXPECT_FALSE(bench.held(child.pid(), child.createTime()));
  }
}

TEST_F(EngineStartPathTest, ProtectedProcessIsNeitherEndedNorFrozenByABlockRule) {
  const std::wstring image = systemProgram(L"svchost.exe");
  Bench bench;
  bench.list(ListKind::Suspend, image, shaOf(L'c'));
  ASSERT_TRUE(bench.rules.setKill(image, true));
  bench.build();
  CountingChild child;  // the pid of a real process, reported under the protected program's path
  ASSERT_TRUE(child.start());

  std::optional<CheckItem> item = bench.deliver(startOf(child.pid(), child.createTime(), image, GetCurrentProcessId()));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->killed);
  EXPECT_FALSE(item->frozen);
  EXPECT_TRUE(child.advancesWithin(2000));
}

TEST_F(EngineStartPathTest, LatencyAndFreezeTimesFeedTheStatus) {
  Bench bench;
  Engine& engine = bench.build();
  EXPECT_EQ(engine.status().lastDetectionMs, -1);

  CountingChild first;  // already running: its latency is not a detection latency
  ASSERT_TRUE(first.start());
  engine.onProcessEvent(startOf(first, GetCurrentProcessId(), CaptureSource::alreadyRunning));
  EXPECT_EQ(engine.status().lastDetectionMs, -1);

  CountingChild child;
  ASSERT_TRUE(child.start());
  engine.onProcessEvent(startOf(child));
  const EngineStatus status = engine.status();
  EXPECT_EQ(status.lastDetectionMs, 3.5);
  EXPECT_EQ(status.meanDetectionMs, 3.5);
  EXPECT_EQ(status.meanFreezeMs, 10.0);
  EXPECT_EQ(status.heldNow, 1u);
}

// ---- The parent ----

TEST_F(EngineStartPathTest, ParentIgnoreRulesLetTheChildGo) {
  const std::wstring parentSha = shaOf(L'd');
  struct Case {
    const char* what;
    std::function<void(Bench&)> setUp;
    bool letGo;
    bool tree;
  };
  const Case cases[] = {
      {"parent ignores its children",
       [&](Bench& b) {
         b.cacheFacts(ownExecutable(), parentSha);
         b.list(ListKind::IgnoreChildren, ownExecutable(), parentSha);
       },
       true, false},
      {"parent ignores its tree",
       [&](Bench& b) {
         b.cacheFacts(ownExecutable(), parentSha);
         b.list(ListKind::IgnoreTree, ownExecutable(), parentSha);
       },
       true, true},
      {"parent ignored for this session, whole tree",
       [&](Bench& b) {
         b.cacheFacts(ownExecutable(), parentSha);
         b.rules.ignoreParentForSession(parentSha, true);
       },
       true, true},
      {"ignore rule but the parent's facts are not cached",
       [&](Bench& b) { b.list(ListKind::IgnoreTree, ownExecutable(), parentSha); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaseRun run(c.setUp);
    const std::optional<CheckItem>& item = run.item;
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->frozen, !c.letGo);
    EXPECT_EQ(item->ignoredByParent, c.letGo);
    EXPECT_EQ(item->ignoredTree, c.tree);
    EXPECT_EQ(item->parentPath, ownExecutable());
    std::lock_guard<std::mutex> lock(run.bench.engine->treeMutex);
    EXPECT_EQ(run.bench.engine->ignoreTreeMembers.count(run.child.pid()), c.tree ? 1u : 0u);
  }
}

TEST_F(EngineStartPathTest, IgnoredTreeReachesDescendantsButNotAReusedParentId) {
  Bench bench;
  Engine& engine = bench.build();
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.ignoreTreeMembers[GetCurrentProcessId()] = ownCreationTime();
  }
  CountingChild child;
  ASSERT_TRUE(child.start());
  std::optional<CheckItem> item = bench.deliver(startOf(child));
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->ignoredTree);
  EXPECT_FALSE(item->frozen);

  // The child's own child is ignored through the child's membership.
  CountingChild grandchild;
  ASSERT_TRUE(grandchild.start());
  item = bench.deliver(startOf(grandchild, child.pid()));
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->ignoredTree);
  EXPECT_FALSE(item->frozen);

  // A member recorded for another process that had the grandchild's id is dropped, not followed.
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.ignoreTreeMembers[grandchild.pid()] = grandchild.createTime() - 1;
  }
  CountingChild stranger;
  ASSERT_TRUE(stranger.start());
  item = bench.deliver(startOf(stranger, grandchild.pid()));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->ignoredByParent);
  EXPECT_TRUE(item->frozen);
  std::lock_guard<std::mutex> lock(engine.treeMutex);
  EXPECT_EQ(engine.ignoreTreeMembers.count(grandchild.pid()), 0u);
}

TEST_F(EngineStartPathTest, TrustedTreeRootLetsItsChildrenAndTheirChildrenGo) {
  const std::wstring rootSha = shaOf(L'e');
  Bench bench;
  bench.trustTree(ownExecutable(), rootSha);
  Engine& engine = bench.build();

  CountingChild child;
  ASSERT_TRUE(child.start());
  std::optional<CheckItem> item = bench.deliver(startOf(child));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->frozen);
  EXPECT_EQ(item->treeRootName, fileNameOf(ownExecutable()));
  EXPECT_EQ(item->treeRootSha256, rootSha);
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    ASSERT_EQ(engine.trustedTreeMembers.count(child.pid()), 1u);
    EXPECT_EQ(engine.trustedTreeMembers[child.pid()].started, child.createTime());
  }

  CountingChild grandchild;
  ASSERT_TRUE(grandchild.start());
  item = bench.deliver(startOf(grandchild, child.pid()));
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->frozen);
  EXPECT_EQ(item->treeRootSha256, rootSha);
}

TEST_F(EngineStartPathTest, ATreeRootItselfIsRecordedButNotLetGo) {
  const std::wstring rootSha = shaOf(L'9');
  Bench bench;
  bench.trustTree(countProbe(), rootSha);
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());

  std::optional<CheckItem> item = bench.deliver(startOf(child));
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->treeRootName.empty());  // it descends from no tree
  std::lock_guard<std::mutex> lock(engine.treeMutex);
  ASSERT_EQ(engine.trustedTreeMembers.count(child.pid()), 1u);
  EXPECT_EQ(engine.trustedTreeMembers[child.pid()].rootSha256, rootSha);
  EXPECT_EQ(engine.trustedTreeMembers[child.pid()].rootName, L"count_probe.exe");
}

TEST_F(EngineStartPathTest, SignedParentLetsItsChildGo) {
  const std::wstring childSha = shaOf(L'1');
  struct Case {
    const char* what;
    std::function<void(Bench&)> setUp;
    bool letGo;
  };
  auto signedParent = [](Bench& b) { b.cacheFacts(ownExecutable(), shaOf(L'2'), SignatureStatus::Signed); };
  const Case cases[] = {
      {"signed parent", signedParent, true},
      {"signed parents not trusted with their children",
       [&](Bench& b) {
         signedParent(b);
         b.config.settings.signedChildren = false;
       },
       false},
      {"parent listed among the signed programs whose children get no pass",
       [&](Bench& b) {
         signedParent(b);
         b.config.settings.signedSkip = {fileNameOf(ownExecutable())};
       },
       false},
      {"child on the suspend list",
       [&](Bench& b) {
         signedParent(b);
         b.cacheFacts(countProbe(), childSha);
         b.list(ListKind::Suspend, countProbe(), childSha);
       },
       false},
      {"unsigned parent", [](Bench& b) { b.cacheFacts(ownExecutable(), shaOf(L'2')); }, false},
      {"parent's facts not cached", [](Bench&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaseRun run(c.setUp);
    const std::optional<CheckItem>& item = run.item;
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->frozen, !c.letGo);
    EXPECT_EQ(item->signedParentName, c.letGo ? fileNameOf(ownExecutable()) : L"");
    EXPECT_EQ(item->parentPath, ownExecutable());
  }
}

// A parent id is believed only while it names a process created no later than the child: a
// younger process with that id (the real parent ended, its id was reused) lends the child nothing.
TEST_F(EngineStartPathTest, ParentIdNamingAYoungerProcessLendsTheChildNothing) {
  const std::wstring parentProgram = helperPath(L"exit_probe.exe");
  const std::wstring parentSha = shaOf(L'3');
  struct Case {
    const char* what;
    std::function<void(Bench&)> setUp;
  };
  const Case cases[] = {
      {"signed parent", [&](Bench& b) { b.cacheFacts(parentProgram, parentSha, SignatureStatus::Signed); }},
      {"trusted-tree root", [&](Bench& b) { b.trustTree(parentProgram, parentSha); }},
      {"parent ignoring its children",
       [&](Bench& b) {
         b.cacheFacts(parentProgram, parentSha);
         b.list(ListKind::IgnoreChildren, parentProgram, parentSha);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    c.setUp(bench);
    bench.build();

    CountingChild older;  // started before the process that now has the parent id
    ASSERT_TRUE(older.start());
    Sleep(20);
    ChildProcess parent;
    ASSERT_TRUE(parent.start(parentProgram, L"0 60000"));
    Sleep(20);
    CountingChild younger;
    ASSERT_TRUE(younger.start());
    ASSERT_LT(older.createTime(), parent.createTime());
    ASSERT_LT(parent.createTime(), younger.createTime());

    std::optional<CheckItem> item = bench.deliver(startOf(older, parent.pid()));
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->frozen);
    EXPECT_TRUE(item->parentPath.empty());
    EXPECT_TRUE(item->signedParentName.empty());
    EXPECT_TRUE(item->treeRootName.empty());
    EXPECT_FALSE(item->ignoredByParent);
    EXPECT_TRUE(older.standsStillFor(200));

    // The same parent for a child it may really have started.
    item = bench.deliver(startOf(younger, parent.pid()));
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->frozen);
    EXPECT_EQ(item->parentPath, parentProgram);
    EXPECT_TRUE(younger.advancesWithin(2000));
  }
}

TEST_F(EngineStartPathTest, ChildWithoutCreationTimeGetsNoPassFromItsParent) {
  Bench bench;
  bench.cacheFacts(ownExecutable(), shaOf(L'4'), SignatureStatus::Signed);
  bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());

  std::optional<CheckItem> item = bench.deliver(startOf(child.pid(), 0, countProbe(), GetCurrentProcessId()));
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->frozen);
  EXPECT_TRUE(item->signedParentName.empty());
  EXPECT_TRUE(item->parentPath.empty());
}

TEST_F(EngineStartPathTest, VerifiedParentImageTable) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  const std::uint64_t own = ownCreationTime();
  const struct {
    const char* what;
    std::uint32_t parentPid;
    std::uint64_t childCreateTime;
    bool found;
  } cases[] = {
      {"parent older than the child", GetCurrentProcessId(), child.createTime(), true},
      {"parent created at the same moment", GetCurrentProcessId(), own, true},
      {"parent younger than the child", GetCurrentProcessId(), own - 1, false},
      {"child creation time unknown", GetCurrentProcessId(), 0, false},
      {"system process", 4, child.createTime(), false},
      {"no such process", 0x7FFFFFF0, child.createTime(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::verifiedParentImage(c.parentPid, c.childCreateTime), c.found ? ownExecutable() : L"") << c.what;
  }
}

// ---- Frozen first, let go by the triage ----

// What a start leaves behind once its check is done.
struct Recorded {
  CheckItem queued;
  std::vector<ProcessRow> rows;  // id, time text and time caught blanked: they differ per engine
  std::uint64_t startsHandled = 0;
  std::uint64_t holds = 0;
  std::uint64_t heldNow = 0;
  std::uint64_t unsignedFlagged = 0;
  std::vector<JournalEntry> journal;
};

// Every start the cached facts let go is frozen by the capture step and resumed by the triage at
// once. What the user sees of it (the check's item, the row, the counters, the journal) must be
// what a start that was never frozen leaves: the freeze is invisible.
TEST_F(EngineStartPathTest, AStartFrozenAndLetGoByTheTriageIsRecordedAsIfNeverFrozen) {
  const std::wstring probeSha = hashFileAtPath(countProbe()).sha256;
  ASSERT_FALSE(probeSha.empty());
  const std::wstring parentSha = shaOf(L'd');
  struct Case {
    const char* what;
    std::function<void(Bench&)> setUp;
  };
  const Case cases[] = {
      {"trust list",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), probeSha);
         b.list(ListKind::Trust, countProbe(), probeSha);
       }},
      {"ignore list",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), probeSha);
         b.list(ListKind::Ignore, countProbe(), probeSha);
       }},
      {"known good",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), probeSha);
         b.rules.addKnownGood(probeSha);
       }},
      {"allowed for this session",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), probeSha);
         b.rules.allowForSession(probeSha);
       }},
      {"above the size limit",
       [&](Bench& b) {
         b.cacheFacts(countProbe(), probeSha);
         b.config.settings.sizeLimitValue = 1;
         b.config.settings.sizeLimitMb = false;
         b.config.settings.sizeLimitRules = 31;
       }},
      {"parent ignores its children",
       [&](Bench& b) {
         b.cacheFacts(ownExecutable(), parentSha);
         b.list(ListKind::IgnoreChildren, ownExecutable(), parentSha);
       }},
      {"signed parent", [&](Bench& b) { b.cacheFacts(ownExecutable(), parentSha, SignatureStatus::Signed); }},
      {"trusted-tree parent", [&](Bench& b) { b.trustTree(ownExecutable(), parentSha); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingChild child;
    ASSERT_TRUE(child.start());
    auto record = [&](bool frozenFirst) {
      Recorded recorded;
      Bench bench;
      c.setUp(bench);
      Engine& engine = bench.build();
      const ProcessEvent event = startOf(child);
      std::optional<CheckItem> item;
      if (frozenFirst) {
        item = engine.captureStart(event, false);
        EXPECT_TRUE(item && item->frozen);
        EXPECT_TRUE(child.standsStillFor(150));
      } else {
        item = CheckItem::fromEvent(event);  // a start nothing froze
        // The look reads the user of every start it can open, frozen or not.
        item->userSid = processUserSidOf(child.pid());
      }
      if (!item) return recorded;
      engine.triageStart(*item);
      EXPECT_TRUE(child.advancesWithin(2000));
      const std::optional<CheckItem> queued = bench.queued(child.pid());
      EXPECT_TRUE(queued.has_value());
      if (!queued) return recorded;
      recorded.queued = *queued;
      CheckItem checked = *queued;
      engine.checkOne(checked);
      EXPECT_TRUE(child.advancesWithin(2000));
      for (ProcessRow row : engine.processRows()) {
        row.id = 0;
        row.timeText.clear();
        row.caught = 0;
        recorded.rows.push_back(row);
      }
      const EngineStatus status = engine.status();
      recorded.startsHandled = status.startsHandled;
      recorded.holds = status.holds;
      recorded.heldNow = status.heldNow;
      recorded.unsignedFlagged = status.unsignedFlagged;
      recorded.journal = readFreezeJournal(engine.journal.path());
      return recorded;
    };
    const Recorded never = record(false);
    const Recorded frozen = record(true);
    EXPECT_FALSE(frozen.queued.frozen);
    EXPECT_EQ(frozen.queued.freezeMs, -1);
    EXPECT_TRUE(frozen.queued == never.queued);
    ASSERT_EQ(frozen.rows.size(), never.rows.size());
    for (std::size_t i = 0; i < frozen.rows.size(); ++i) {
      EXPECT_TRUE(frozen.rows[i] == never.rows[i]) << "row " << i;
      EXPECT_FALSE(frozen.rows[i].frozen);
      EXPECT_EQ(frozen.rows[i].freezeMs, -1);
    }
    EXPECT_EQ(frozen.startsHandled, never.startsHandled);
    EXPECT_EQ(frozen.startsHandled, 1u);
    EXPECT_EQ(frozen.holds, 0u);
    EXPECT_EQ(frozen.heldNow, 0u);
    EXPECT_EQ(frozen.unsignedFlagged, never.unsignedFlagged);
    EXPECT_TRUE(frozen.journal.empty());
    EXPECT_TRUE(never.journal.empty());
  }
}

// ---- A process seen under two identities ----

// The pid of the process's first child, looked for up to `ms`; 0 when none appeared. A process
// older than the parent names an earlier holder of the parent's id, not this parent.
std::uint32_t childOf(const ChildProcess& parent, DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  do {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot ? Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ParentProcessID != parent.pid() || entry.th32ProcessID == parent.pid()) continue;
      const std::uint64_t created = processCreateTime(entry.th32ProcessID);
      if (created != kPlaceholderCreateTime && created < parent.createTime()) continue;
      return entry.th32ProcessID;
    }
  } while (GetTickCount64() < deadline);
  return 0;
}

// The creation time the process reports, waited for until it is a real one (up to five seconds).
std::uint64_t realCreationTime(std::uint32_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t created = processCreateTime(pid);
    if (created != 0 && created != kPlaceholderCreateTime) return created;
    Sleep(10);
  }
  return 0;
}

// Wine first shows a process that another process is creating with a placeholder creation time,
// to everybody but its creator, and its real one a little later; the snapshot poller may deliver a
// start under each. They are one start: the process is suspended once, and each way of releasing
// what the engine held lets it run again.
TEST_F(EngineStartPathTest, APlaceholderIdentityIsNoSecondStart) {
  enum class Release { engineEnd, releaseCommand, nextEngine };
  const std::wstring launcher = helperPath(L"launch_probe.exe");
  for (Release release : {Release::engineEnd, Release::releaseCommand, Release::nextEngine}) {
    SCOPED_TRACE(static_cast<int>(release));
    Bench bench;
    Engine& engine = bench.build();

    // A child whose first sight shows the placeholder; the platform shows it most of the time. A
    // launcher given up on is ended with the child it started (their job).
    std::unique_ptr<CountingChild> child;
    std::uint32_t pid = 0;
    bool placeholderSeen = false;
    for (int attempt = 0; attempt < 10 && !placeholderSeen; ++attempt) {
      child = std::make_unique<CountingChild>();
      ASSERT_TRUE(child->startThrough(launcher));
      pid = childOf(child->process(), 10000);
      ASSERT_NE(pid, 0u);
      placeholderSeen = processCreateTime(pid) == kPlaceholderCreateTime;
      if (placeholderSeen) {
        engine.onProcessEvent(startOf(pid, kPlaceholderCreateTime, countProbe(), child->pid(), CaptureSource::poll));
      }
    }
    const std::uint64_t created = realCreationTime(pid);
    ASSERT_NE(created, 0u) << "pid " << pid
                           << (processCreateTime(pid) == 0 ? " is gone" : " still shows the placeholder")
                           << "; the launcher " << (child->process().waitForExit(0) ? "ended with " : "runs, ")
                           << child->process().exitCode();
    if (!placeholderSeen) {
      // Not caught in time: the placeholder start is handed over now, as a late poll round would.
      engine.onProcessEvent(startOf(pid, kPlaceholderCreateTime, countProbe(), child->pid(), CaptureSource::poll));
    }
    // Wine's creator may still hold the new thread suspended for a moment after the real creation
    // time shows; the count compared below is the engine's alone.
    for (int i = 0; i < 500 && lowestThreadSuspendCount(pid) > 0; ++i) Sleep(10);
    ASSERT_EQ(lowestThreadSuspendCount(pid), 0) << "the launcher's creation of pid " << pid << " did not end";
    engine.onProcessEvent(startOf(pid, created, countProbe(), child->pid(), CaptureSource::poll));

    EXPECT_EQ(lowestThreadSuspendCount(pid), 1);
    EXPECT_TRUE(bench.held(pid, created));
    EXPECT_FALSE(bench.held(pid, kPlaceholderCreateTime));
    const std::vector<JournalEntry> listed = readFreezeJournal(engine.journal.path());
    EXPECT_EQ(listed, (std::vector<JournalEntry>{{pid, created}}));

    switch (release) {
      case Release::engineEnd:
        bench.engine.reset();
        break;
      case Release::releaseCommand:
        EXPECT_EQ(releaseFromJournal(bench.data.path()), 1u);
        break;
      case Release::nextEngine: {
        EngineSeams seams;
        seams.eventFilter = [](const ProcessEvent&) { return false; };
        seams.virusTotalCachePath = bench.data.path() + L"\\vt_cache.tsv";
        Engine next(bench.config, bench.rules, std::move(seams));
        break;
      }
    }
    EXPECT_EQ(lowestThreadSuspendCount(pid), 0);
    EXPECT_TRUE(child->advancesWithin(5000));
    terminateProcess(pid, false, created);
  }
}

// ---- The end of a process ----

TEST_F(EngineStartPathTest, EndOfAProcessMarksItsRowsExitedAndForgetsIt) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild running;  // another process that keeps its id
  ASSERT_TRUE(running.start());
  const std::uint32_t pid = 9000;
  const std::uint64_t started = 123456789;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    ProcessRow row;
    row.id = engine.nextRowId++;
    row.pid = pid;
    row.started = started;
    row.status = ProcessStatus::Suspended;
    row.frozen = true;
    engine.addRow(row);
    row.id = engine.nextRowId++;
    row.started = started + 1;  // another process that had the same id
    row.status = ProcessStatus::Flagged;
    row.frozen = false;
    engine.addRow(row);
    engine.startFrozen.add({pid, started});
    ProcessRow live;
    live.id = engine.nextRowId++;
    live.pid = running.pid();
    live.started = running.createTime();
    live.status = ProcessStatus::Flagged;
    engine.addRow(live);
  }
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.ignoreTreeMembers[pid] = started;
    engine.trustedTreeMembers[pid] = TreeMember{started, shaOf(L'5'), L"root.exe"};
  }
  const std::uint64_t revision = engine.revision();

  ProcessEvent end;
  end.pid = pid;
  end.createTime = started;
  engine.onProcessEvent(end);

  const std::vector<ProcessRow> rows = engine.processRows();
  EXPECT_TRUE(rows[0].exited);
  EXPECT_FALSE(rows[0].frozen);
  EXPECT_EQ(rows[0].status, ProcessStatus::Suspended);  // a held row keeps its status
  EXPECT_FALSE(rows[1].exited);                         // another creation time: another process
  EXPECT_FALSE(rows[2].exited);
  EXPECT_FALSE(bench.held(pid, started));
  EXPECT_EQ(engine.revision(), revision + 1);
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    EXPECT_EQ(engine.ignoreTreeMembers.count(pid), 0u);
    EXPECT_EQ(engine.trustedTreeMembers.count(pid), 0u);
  }

  // An end without a creation time ends only the recorded processes that really ended: the row
  // of the earlier process with that id (its id now names no such process), not the running one.
  ProcessEvent vague;
  vague.pid = pid;
  engine.onProcessEvent(vague);
  vague.pid = running.pid();
  engine.onProcessEvent(vague);
  const std::vector<ProcessRow> after = engine.processRows();
  EXPECT_TRUE(after[1].exited);
  EXPECT_EQ(after[1].status, ProcessStatus::Exited);
  EXPECT_FALSE(after[2].exited);
}

// A path read from a process is kept by the start's item while it waits for its check: it holds
// no more memory than its text needs (not the buffer it was read into).
TEST_F(EngineStartPathTest, ProcessPathsHoldOnlyTheirText) {
  CountingChild child;
  ASSERT_TRUE(child.start());
  const std::wstring parent = Engine::verifiedParentImage(GetCurrentProcessId(), child.createTime());
  const std::wstring image = processImagePath(child.pid());
  ASSERT_FALSE(parent.empty());
  ASSERT_FALSE(image.empty());
  for (const std::wstring* path : {&parent, &image}) {
    SCOPED_TRACE(*path);
    EXPECT_LT(path->capacity(), 2 * path->size() + 64);
  }
}

// The end of a process finds its rows through the index by pid, not by a scan of the list: rows
// removed meanwhile (auto-clean, a cleared list) and rows already ended drop out of the index, and
// a row is found by its id whether or not the list is in id order.
TEST_F(EngineStartPathTest, RowsOfAProcessAreFoundByItsPid) {
  Bench bench;
  Engine& engine = bench.build();
  const std::uint32_t pid = 9100;
  const std::uint32_t other = 9104;
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    auto add = [&](std::uint32_t rowPid, std::uint64_t started, bool exited) {
      ProcessRow row;
      row.id = engine.nextRowId++;
      row.pid = rowPid;
      row.started = started;
      row.exited = exited;
      row.status = exited ? ProcessStatus::Exited : ProcessStatus::Flagged;
      engine.addRow(row);
      ids.push_back(row.id);
    };
    add(pid, 100, false);    // removed below, as the auto-clean would
    add(pid, 200, false);    // the process that ends
    add(other, 300, false);  // another process
    add(pid, 50, true);      // an earlier process with the id, ended long ago
    engine.rows.removeIf([&](const ProcessRow& row) { return row.id == ids[0]; });

    EXPECT_EQ(engine.findRow(ids[0]), nullptr);
    for (std::size_t i = 1; i < ids.size(); ++i) {
      ASSERT_NE(engine.findRow(ids[i]), nullptr);
      EXPECT_EQ(engine.findRow(ids[i])->id, ids[i]);
    }
    const std::vector<ActivityRows::Edit> live = engine.liveRowsOf(pid);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->id, ids[1]);
    EXPECT_EQ(engine.rowIdsByPid[pid], (std::vector<std::uint64_t>{ids[1]}));
  }

  ProcessEvent end;
  end.pid = pid;
  end.createTime = 200;
  engine.onProcessEvent(end);
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    EXPECT_TRUE(engine.findRow(ids[1])->exited);
    EXPECT_FALSE(engine.findRow(ids[2])->exited);
    // The end alone takes the pid out of the index: it does not wait for the pid's next look.
    EXPECT_EQ(engine.rowIdsByPid.count(pid), 0u);
    EXPECT_TRUE(engine.liveRowsOf(pid).empty());
    EXPECT_EQ(engine.liveRowsOf(other).size(), 1u);

    // A row put in out of id order is still found.
    ProcessRow early;
    early.id = ids[0];
    early.pid = other;
    early.started = 10;
    engine.addRow(early);
    ASSERT_NE(engine.findRow(ids[0]), nullptr);
    EXPECT_EQ(engine.findRow(ids[0])->started, 10u);
    EXPECT_EQ(engine.liveRowsOf(other).size(), 2u);
  }
}

TEST_F(EngineStartPathTest, ForgetEndedTreeMemberNeedsTheEndAndTheSameProcess) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());
  engine.addTreeMember(child.pid(), child.createTime(), shaOf(L'6'), L"root.exe");
  engine.addTreeMember(child.pid(), child.createTime(), shaOf(L'7'), L"other.exe");  // the first record stays
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    EXPECT_EQ(engine.trustedTreeMembers[child.pid()].rootName, L"root.exe");
    engine.ignoreTreeMembers[child.pid()] = child.createTime();
  }

  engine.forgetEndedTreeMember(child.pid(), child.createTime());  // still running
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    EXPECT_EQ(engine.trustedTreeMembers.count(child.pid()), 1u);
    EXPECT_EQ(engine.ignoreTreeMembers.count(child.pid()), 1u);
  }
  engine.forgetEndedTreeMember(child.pid(), child.createTime() - 1);  // "ended", but not this process
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    EXPECT_EQ(engine.trustedTreeMembers.count(child.pid()), 1u);
  }
  const std::uint32_t pid = child.pid();
  const std::uint64_t created = child.createTime();
  {
    std::lock_guard<std::mutex> lock(engine.treeMutex);
    engine.trustedTreeMembers[pid].started = created - 1;  // recorded for an earlier process
    engine.ignoreTreeMembers[pid] = created - 1;
  }
  engine.forgetEndedTreeMember(pid, created - 1);
  std::lock_guard<std::mutex> lock(engine.treeMutex);
  EXPECT_EQ(engine.trustedTreeMembers.count(pid), 0u);
  EXPECT_EQ(engine.ignoreTreeMembers.count(pid), 0u);
}

// ---- The release guard ----

TEST_F(EngineStartPathTest, GuardReleasesAFrozenProcessWhenTheScopeIsLeftByAnException) {
  Bench bench;
  Engine& engine = bench.build();
  CountingChild child;
  ASSERT_TRUE(child.start());
  CheckItem item;
  item.pid = child.pid();
  item.createTime = child.createTime();
  item.image = countProbe();
  ASSERT_TRUE(suspendProcess(item.pid, item.createTime));
  item.frozen = true;
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    engine.startFrozen.add({item.pid, item.createTime});
  }

  {
    Engine::ReleaseGuard disarmed(engine, item);
    disarmed.arm();
    disarmed.disarm();
  }
  EXPECT_TRUE(bench.held(item.pid, item.createTime));
  EXPECT_TRUE(child.standsStillFor(200));

  try {
    Engine::ReleaseGuard guard(engine, item);
    guard.arm();
    throw std::runtime_error("out of memory");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(bench.held(item.pid, item.createTime));
  EXPECT_TRUE(child.advancesWithin(2000));
}

}  // namespace
}  // namespace corvantis
