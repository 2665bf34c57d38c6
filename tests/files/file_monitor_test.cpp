#include "files/file_monitor.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/archive_store.h"
#include "fake_journal_device.h"
#include "file_monitor_waits.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = 10000000ull;
constexpr std::uint64_t kMinute = 600000000ull;
constexpr std::uint64_t kStart = 133000000000000000ull;

// ---------------------------------------------------------------------------------------------
// Names and options

TEST(FileMonitorNames, KindsSourcesAndExtensions) {
  const std::pair<std::int32_t, const wchar_t*> kinds[] = {
      {0, L"Created"}, {1, L"Written"}, {2, L"Renamed"}, {3, L"Deleted"}, {4, L""}, {-1, L""}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(changeKindName(kind), name) << kind;
  EXPECT_EQ(changeKindName(FileChangeKind::Renamed), L"Renamed");

  const std::pair<std::int32_t, const wchar_t*> sources[] = {
      {0, L"live"}, {1, L"while closed"}, {2, L"recovered"}, {3, L""}};
  for (const auto& [source, name] : sources) EXPECT_EQ(eventSourceName(source), name) << source;

  const std::pair<const wchar_t*, const wchar_t*> extensions[] = {
      {L"c:\\downloads\\setup.exe", L".exe"},
      {L"c:\\my.folder\\readme", L""},  // the last dot lies in a folder name
      {L"c:\\a\\archive.tar.GZ", L".GZ"},  // the case is left as it comes
      {L"c:\\a\\noext", L""},
      {L"c:\\a\\trailing.", L"."},
  };
  for (const auto& [path, extension] : extensions) EXPECT_EQ(FileMonitor::extensionOf(path), extension) << path;
}

TEST(FileMonitorOptionsTest, BuiltFromSettings) {
  test::ScopedDataDir data;
  Settings settings;
  settings.extensions = {L" EXE ", L"dll", L".Js", L"  "};
  settings.excluded = {L"  D:\\Temp ", L"e:\\cache\\", L""};
  settings.archiveDirectory = L"F:\\Archive";
  settings.archiveFiles = false;
  settings.filesAutoCleanMinutes = 3;
  settings.filesAutoCleanRows = -5;
  settings.recordRenamed = false;

  FileMonitorOptions options = FileMonitor::optionsFromSettings(settings);
  EXPECT_EQ(options.extensions, (std::set<std::wstring>{L".exe", L".dll", L".js"}));
  ASSERT_EQ(options.excludedFolders.size(), 4u);
  EXPECT_EQ(options.excludedFolders[0], L"d:\\temp\\");
  EXPECT_EQ(options.excludedFolders[1], L"e:\\cache\\");
  std::wstring dataFolder = toLower(dataDir());
  if (dataFolder.back() != L'\\') dataFolder += L'\\';
  EXPECT_EQ(options.excludedFolders[2], dataFolder);
  EXPECT_EQ(options.excludedFolders[3], L"f:\\archive\\");
  EXPECT_EQ(options.autoCleanAge, 3 * kMinute);
  EXPECT_EQ(options.autoCleanRows, 0u);
  EXPECT_FALSE(options.renamed);
  EXPECT_TRUE(options.created);
  EXPECT_TRUE(options.archiveFolder.empty()) << "archiving files is off";

  settings.archiveFiles = true;
  EXPECT_EQ(FileMonitor::optionsFromSettings(settings).archiveFolder, L"F:\\Archive");
  settings.archiveDirectory.clear();
  EXPECT_TRUE(FileMonitor::optionsFromSettings(settings).archiveFolder.empty());
}

// ---------------------------------------------------------------------------------------------
// A monitor driven through its entry points, with a clock the test moves and made-up processes.

class FileMonitorTest : public ::testing::Test {
 protected:
  FileMonitorTest() : monitor_(false, seams()) {
    options_.extensions = {L".exe", L".txt", L".dll"};
    options_.excludedFolders = {L"c:\\excluded\\"};
    monitor_.setOptions(options_);
  }

  FileMonitorSeams seams() {
    FileMonitorSeams seams;
    seams.clock = [this] { return now_.load(); };
    seams.processFacts.imagePath = [](std::uint32_t pid) {
      return pid >= 100 ? L"C:\\Programs\\tool" + std::to_wstring(pid) + L".exe" : std::wstring();
    };
    seams.processFacts.parentPid = [](std::uint32_t) { return 0u; };
    seams.processFacts.createTime = [](std::uint32_t pid) { return kStart - 1000 + pid; };
    return seams;
  }

  void setOptions(const std::function<void(FileMonitorOptions&)>& change) {
    FileMonitorOptions options = options_;
    change(options);
    monitor_.setOptions(std::move(options));
  }
  // The monitor is not started: the test runs the settle worker's step for the process facts.
  void record(FileChangeKind kind, const std::wstring& path, std::uint32_t pid, const std::wstring& oldPath = L"") {
    monitor_.recordChange(kind, path, oldPath, pid, false, 0);
    monitor_.resolveProcessFacts();
  }
  void advance(std::uint64_t units) { now_ += units; }
  std::vector<FileEvent> events() { return monitor_.events(); }

  test::ScopedDataDir data_;
  std::atomic<std::uint64_t> now_{kStart};
  FileMonitorOptions options_;
  FileMonitor monitor_;
};

// Reading a process's facts can take long (an open, a query of its memory); the trace's thread
// that records a change must not hold the monitor lock meanwhile, or every reader of the list
// (the window, the engine's dropper question) waits with it. Each fact read here asks, from
// another thread, for something that takes the monitor lock.
TEST(FileMonitorLockTest, ProcessFactsAreReadWithoutTheMonitorLock) {
  test::ScopedDataDir data;
  std::atomic<int> reads{0};
  std::atomic<int> readsUnderTheLock{0};
  FileMonitor* monitor = nullptr;
  std::vector<std::thread> askers;  // each ends once the lock is free
  auto probe = [&] {
    ++reads;
    std::packaged_task<std::uint64_t()> ask([&] { return monitor->eventCount(); });
    std::future<std::uint64_t> answer = ask.get_future();
    askers.emplace_back(std::move(ask));
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++readsUnderTheLock;
  };
  FileMonitorSeams seams;
  seams.clock = [] { return kStart; };
  seams.processFacts.imagePath = [&](std::uint32_t pid) {
    probe();
    return pid == 300 ? std::wstring(L"C:\\Windows\\explorer.exe") : L"C:\\Programs\\tool" + std::to_wstring(pid) + L".exe";
  };
  seams.processFacts.parentPid = [](std::uint32_t pid) { return pid == 100 ? 200u : pid == 200 ? 300u : 0u; };
  seams.processFacts.createTime = [](std::uint32_t pid) { return kStart - 100000 + pid; };
  auto owned = std::make_unique<FileMonitor>(false, seams);
  monitor = owned.get();
  FileMonitorOptions options;
  options.extensions = {L".exe"};
  monitor->setOptions(options);

  monitor->recordChange(FileChangeKind::Created, L"C:\\drop\\new.exe", L"", 100, false, 0);
  monitor->recordChange(FileChangeKind::Written, L"C:\\drop\\other.exe", L"", 200, false, 0);
  EXPECT_EQ(reads.load(), 0) << "the recording thread queries no process";
  monitor->resolveProcessFacts();  // the settle worker's step

  EXPECT_EQ(reads.load(), 3);  // the writer, its parent and the session's end, each read once
  EXPECT_EQ(readsUnderTheLock.load(), 0);
  const std::vector<FileEvent> events = monitor->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].process, L"tool100.exe");
  EXPECT_EQ(events[1].process, L"tool200.exe");
  for (std::thread& asker : askers) asker.join();
}

// A running monitor: the thread that records a change (the trace's, here the test's) takes what the
// process starts left in the cache and queries no process; the settle worker reads what is missing
// and fills the event in. A process that ended before it was read keeps what can still be known.
TEST(FileMonitorProcessFacts, MissingFactsAreFilledInByTheSettleWorker) {
  test::ScopedDataDir data;
  test::TempFolder quiet(L"fmf");  // the folder watch looks there, so only the test's changes count
  struct Process {
    std::wstring path;
    std::uint32_t parent;
    bool ended;  // gone before anyone read it
  };
  const std::map<std::uint32_t, Process> table = {
      {100, {L"C:\\Programs\\tool100.exe", 200, false}},
      {200, {L"C:\\Programs\\launcher.exe", 300, false}},
      {300, {L"C:\\Windows\\explorer.exe", 0, false}},
      {110, {L"C:\\Programs\\started110.exe", 200, false}},
      {120, {L"C:\\Programs\\brief120.exe", 200, true}},
      {130, {L"C:\\Programs\\short130.exe", 999, true}},
  };
  std::mutex readsMutex;
  std::vector<std::pair<std::uint32_t, std::thread::id>> reads;
  const auto live = [&](std::uint32_t pid) -> const Process* {
    std::lock_guard<std::mutex> hold(readsMutex);
    reads.emplace_back(pid, std::this_thread::get_id());
    auto found = table.find(pid);
    return found == table.end() || found->second.ended ? nullptr : &found->second;
  };
  FileMonitorSeams seams;
  seams.watchRoots = {quiet.path()};
  seams.processFacts.imagePath = [&](std::uint32_t pid) {
    const Process* process = live(pid);
    return process ? process->path : std::wstring();
  };
  seams.processFacts.parentPid = [&](std::uint32_t pid) {
    const Process* process = live(pid);
    return process ? process->parent : 0u;
  };
  seams.processFacts.createTime = [&](std::uint32_t pid) {
    return live(pid) ? kStart - 100000 + pid : 0ull;
  };
  FileMonitor monitor(false, seams);
  FileMonitorOptions options;
  options.extensions = {L".txt"};
  monitor.setOptions(options);
  // Starts the trace saw: 110 (its parent unknown) and 130, which ended since.
  monitor.noteProcessStart(110, 200, table.at(110).path, kStart - 5000);
  monitor.noteProcessStart(130, 999, table.at(130).path, kStart - 4000);
  monitor.start();
  ASSERT_TRUE(monitor.running());

  const struct Case {
    std::uint32_t pid;
    const wchar_t* shownAtOnce;  // before the settle worker came by
    const wchar_t* process;
    std::wstring processPath;
    std::uint32_t sessionPid;
  } cases[] = {
      {100, L"pid 100", L"tool100.exe", L"C:\\Programs\\tool100.exe", 100},
      {110, L"started110.exe", L"started110.exe", L"C:\\Programs\\started110.exe", 110},
      {120, L"pid 120", L"pid 120", L"", 120},
      {130, L"short130.exe", L"short130.exe", L"C:\\Programs\\short130.exe", 130},
  };
  const std::thread::id recorder = std::this_thread::get_id();
  for (const Case& c : cases) {
    const std::wstring path = L"C:\\w\\by" + std::to_wstring(c.pid) + L".txt";
    monitor.recordChange(FileChangeKind::Written, path, L"", c.pid, false, 0);
    for (const FileEvent& event : monitor.events()) {
      // The name shown at once is the start's, or the unknown marker until the worker fills it in.
      if (event.path == path && event.sessionPid == 0) EXPECT_EQ(event.process, c.shownAtOnce) << c.pid;
    }
  }
  for (const Case& c : cases) {
    const std::wstring path = L"C:\\w\\by" + std::to_wstring(c.pid) + L".txt";
    const auto settled = test::waitForEvent(monitor, [&](const FileEvent& e) { return e.path == path && e.sessionPid != 0; });
    ASSERT_TRUE(settled.has_value()) << "the settle worker never filled in pid " << c.pid;
    EXPECT_EQ(settled->process, c.process) << c.pid;
    EXPECT_EQ(settled->processPath, c.processPath) << c.pid;
    EXPECT_EQ(settled->sessionPid, c.sessionPid) << c.pid;
  }
  monitor.stop();

  std::lock_guard<std::mutex> hold(readsMutex);
  std::set<std::uint32_t> readPids;
  for (const auto& [pid, thread] : reads) {
    EXPECT_NE(thread, recorder) << "pid " << pid << " was queried on the recording thread";
    readPids.insert(pid);
  }
  // 100 and its parents were read; the starts' own facts were not read again.
  EXPECT_EQ(readPids, (std::set<std::uint32_t>{100, 120, 200, 300, 999}));
}

// The engine's dropper question comes as the written program starts, perhaps before the settle
// worker came by: the writer's facts are read for the answer, on the asker's thread.
TEST(FileMonitorProcessFacts, TheDropperQuestionReadsAWriterNotResolvedYet) {
  test::ScopedDataDir data;
  std::atomic<int> reads{0};
  FileMonitorSeams seams;
  seams.clock = [] { return kStart; };
  seams.processFacts.imagePath = [&](std::uint32_t pid) {
    ++reads;
    return L"C:\\Programs\\dropper" + std::to_wstring(pid) + L".exe";
  };
  seams.processFacts.parentPid = [](std::uint32_t) { return 0u; };
  seams.processFacts.createTime = [](std::uint32_t pid) { return kStart - 1000 + pid; };
  FileMonitor monitor(false, seams);
  FileMonitorOptions options;
  options.extensions = {L".exe"};
  monitor.setOptions(options);
  monitor.recordChange(FileChangeKind::Created, L"C:\\drop\\payload.exe", L"", 700, false, 0);
  EXPECT_EQ(reads.load(), 0);
  WriterInfo writer;
  ASSERT_TRUE(monitor.recentChangeOf(L"C:\\drop\\payload.exe", FileMonitor::kDropperAge, writer));
  EXPECT_EQ(writer.processName, L"dropper700.exe");
  EXPECT_EQ(writer.processPath, L"C:\\Programs\\dropper700.exe");
  EXPECT_EQ(writer.processCreateTime, kStart - 1000 + 700);
  EXPECT_FALSE(writer.factsPending);
  // The event is left to the settle worker's step, which finds the facts cached now.
  const int before = reads.load();
  monitor.resolveProcessFacts();
  EXPECT_EQ(monitor.events().at(0).process, L"dropper700.exe");
  EXPECT_EQ(monitor.events().at(0).sessionPid, 700u);
  EXPECT_EQ(reads.load(), before);
}

TEST_F(FileMonitorTest, FilterRules) {
  struct Case {
    const wchar_t* what;
    std::function<void(FileMonitorOptions&)> options;
    FileChangeKind kind;
    const wchar_t* path;
    bool accepted;
  };
  const auto same = [](FileMonitorOptions&) {};
  const Case cases[] = {
      {L"watched extension", same, FileChangeKind::Written, L"c:\\a\\b.exe", true},
      {L"other extension", same, FileChangeKind::Written, L"c:\\a\\b.png", false},
      {L"recording off", [](FileMonitorOptions& o) { o.recording = false; }, FileChangeKind::Written,
       L"c:\\a\\b.exe", false},
      {L"created off", [](FileMonitorOptions& o) { o.created = false; }, FileChangeKind::Created, L"c:\\a\\b.exe",
       false},
      {L"written off leaves created", [](FileMonitorOptions& o) { o.written = false; }, FileChangeKind::Created,
       L"c:\\a\\b.exe", true},
      {L"deleted off", [](FileMonitorOptions& o) { o.deleted = false; }, FileChangeKind::Deleted, L"c:\\a\\b.exe",
       false},
      {L"kind outside 0 to 3 passes the switches", [](FileMonitorOptions& o) { o.created = o.written = false; },
       static_cast<FileChangeKind>(7), L"c:\\a\\b.exe", true},
      {L"excluded folder", same, FileChangeKind::Written, L"c:\\excluded\\b.exe", false},
      {L"pin folder", [](FileMonitorOptions& o) { o.allExtensions = true; }, FileChangeKind::Created,
       L"c:\\$corvantis.pin\\12.exe", false},
      {L"test pin folder", same, FileChangeKind::Created, L"d:\\$corvantis.pintest\\1.exe", false},
      {L"all extensions", [](FileMonitorOptions& o) { o.allExtensions = true; }, FileChangeKind::Written,
       L"c:\\a\\noextension", true},
  };
  for (const Case& c : cases) {
    setOptions(c.options);
    EXPECT_EQ(monitor_.accepts(c.kind, c.path), c.accepted) << toUtf8(c.what);
  }
}

TEST_F(FileMonitorTest, RenamesAcrossTheFilter) {
  record(FileChangeKind::Renamed, L"C:\\data\\report.exe", 200, L"C:\\Excluded\\report.tmp");
  record(FileChangeKind::Renamed, L"C:\\Excluded\\moved.exe", 200, L"C:\\data\\moved.exe");
  record(FileChangeKind::Renamed, L"C:\\Excluded\\b.exe", 200, L"C:\\Excluded\\a.exe");
  record(FileChangeKind::Renamed, L"C:\\data\\x.png", 200, L"C:\\data\\x.exe");
  auto kept = events();
  ASSERT_EQ(kept.size(), 3u) << "both paths excluded: not recorded";
  EXPECT_EQ(kept[0].oldPath, L"C:\\Excluded\\report.tmp");
  EXPECT_EQ(kept[1].path, L"C:\\Excluded\\moved.exe");
  EXPECT_EQ(kept[2].path, L"C:\\data\\x.png");
  EXPECT_FALSE(kept[2].program);
}

TEST_F(FileMonitorTest, MergeRules) {
  // Created twice by one process within 30 s: one event.
  record(FileChangeKind::Created, L"C:\\w\\a.txt", 200);
  advance(10 * kSecond);
  monitor_.recordChange(FileChangeKind::Created, L"C:\\w\\a.txt", L"", 200, false, 777);
  // Written by A, then by B: two events.
  record(FileChangeKind::Written, L"C:\\w\\b.txt", 200);
  record(FileChangeKind::Written, L"C:\\w\\b.txt", 300);
  // Written by A 40 s apart: two events.
  record(FileChangeKind::Written, L"C:\\w\\c.txt", 200);
  advance(40 * kSecond);
  record(FileChangeKind::Written, L"C:\\w\\c.txt", 200);
  // A Written after a Deleted: never merged into the Deleted.
  record(FileChangeKind::Deleted, L"C:\\w\\d.txt", 200);
  record(FileChangeKind::Written, L"C:\\w\\d.txt", 200);

  auto kept = events();
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept[0].overwrites, 1u);
  EXPECT_EQ(kept[0].eventTime, 777u);
  EXPECT_EQ(kept[0].time, kStart + 10 * kSecond);
  EXPECT_EQ(kept[0].made, kStart);
  EXPECT_EQ(kept[1].pid, 200u);
  EXPECT_EQ(kept[2].pid, 300u);
  EXPECT_EQ(kept[3].writes, 1u);
  EXPECT_EQ(kept[4].writes, 1u);
  EXPECT_EQ(kept[5].kind, FileChangeKind::Deleted);
  EXPECT_EQ(kept[6].kind, FileChangeKind::Written);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].id, kept[i - 1].id + 1) << "ids are consecutive";
    EXPECT_GT(kept[i].sequence, kept[i - 1].sequence);
  }
  EXPECT_EQ(kept[0].id, FileMonitor::kFirstId);

  // Process facts and the session come from the process queries.
  EXPECT_EQ(kept[1].process, L"tool200.exe");
  EXPECT_EQ(kept[1].processPath, L"C:\\Programs\\tool200.exe");
  EXPECT_EQ(kept[1].sessionPid, 200u);

  // An uncertain write merges into the newest event of the path, whoever made it, and counts nothing.
  const std::uint64_t writesBefore = kept[4].writes;
  monitor_.recordChange(FileChangeKind::Written, L"C:\\w\\c.txt", L"", 999, true, 0);
  kept = events();
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept[4].writes, writesBefore);
}

TEST_F(FileMonitorTest, SystemAndUnknownProcesses) {
  record(FileChangeKind::Created, L"C:\\w\\sys.txt", 4);
  record(FileChangeKind::Created, L"C:\\w\\unknown.txt", 42);
  record(FileChangeKind::Created, L"C:\\w\\none.txt", 0);
  auto kept = events();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].process, L"System");
  EXPECT_TRUE(kept[0].processPath.empty());
  EXPECT_EQ(kept[1].process, L"pid 42");
  EXPECT_TRUE(kept[1].processPath.empty());
  EXPECT_TRUE(kept[2].process.empty());
  EXPECT_EQ(kept[2].sessionPid, 0u);
}

TEST_F(FileMonitorTest, RepeatedDeletions) {
  record(FileChangeKind::Deleted, L"C:\\w\\a.txt", 200);
  advance(10 * kSecond);
  record(FileChangeKind::Deleted, L"C:\\w\\a.txt", 200);
  EXPECT_EQ(events().size(), 1u) << "10 s apart: one event";
  advance(30 * kSecond);
  record(FileChangeKind::Deleted, L"C:\\w\\a.txt", 200);
  EXPECT_EQ(events().size(), 2u) << "40 s apart: two";
  advance(kSecond);
  record(FileChangeKind::Created, L"C:\\w\\a.txt", 200);
  record(FileChangeKind::Deleted, L"C:\\w\\a.txt", 200);
  EXPECT_EQ(events().size(), 4u) << "a Created in between lets the Deleted through";
}

TEST_F(FileMonitorTest, RenameNeverMergesAndMovesTheIndex) {
  record(FileChangeKind::Written, L"C:\\w\\old.txt", 200);
  record(FileChangeKind::Renamed, L"C:\\w\\new.txt", 200, L"C:\\w\\old.txt");
  record(FileChangeKind::Renamed, L"C:\\w\\new.txt", 200, L"C:\\w\\old.txt");
  // The old name's index entry is gone: a write to it makes a new event.
  record(FileChangeKind::Written, L"C:\\w\\old.txt", 200);
  auto kept = events();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1].kind, FileChangeKind::Renamed);
  EXPECT_EQ(kept[1].oldPath, L"C:\\w\\old.txt");
  EXPECT_EQ(kept[2].kind, FileChangeKind::Renamed);
  EXPECT_EQ(kept[3].kind, FileChangeKind::Written);
  EXPECT_EQ(kept[3].path, L"C:\\w\\old.txt");
}

TEST_F(FileMonitorTest, RowLimit) {
  setOptions([](FileMonitorOptions& o) { o.autoCleanRows = 100; });
  for (int i = 0; i < 130; ++i) record(FileChangeKind::Created, L"C:\\w\\f" + std::to_wstring(i) + L".txt", 200);
  auto kept = events();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().path, L"C:\\w\\f30.txt") << "the oldest go first";
  EXPECT_EQ(monitor_.eventCount(), 100u);

  // 0 and anything above 50000 mean 50000; shown with a catch-up batch, which keeps the newest.
  for (std::uint64_t rows : {std::uint64_t{0}, std::uint64_t{70000}}) {
    monitor_.clear();
    setOptions([rows](FileMonitorOptions& o) { o.autoCleanRows = rows; });
    std::vector<FileEvent> batch(60000);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].kind = FileChangeKind::Written;
      batch[i].path = L"C:\\w\\c" + std::to_wstring(i) + L".txt";
      batch[i].time = kStart - 1000000 + i;
    }
    EXPECT_EQ(monitor_.addClosedChanges(std::move(batch)), 50000u);
    kept = events();
    ASSERT_EQ(kept.size(), 50000u);
    EXPECT_EQ(kept.front().path, L"C:\\w\\c10000.txt");
    EXPECT_EQ(kept.back().path, L"C:\\w\\c59999.txt");
    EXPECT_EQ(monitor_.closedCount(), 50000u);
  }
}

TEST_F(FileMonitorTest, CatchUpBatch) {
  record(FileChangeKind::Written, L"C:\\w\\live.txt", 200);
  const std::uint64_t liveId = events().front().id;
  std::vector<FileEvent> batch(4);
  const wchar_t* paths[] = {L"C:\\w\\one.txt", L"C:\\w\\skip.png", L"C:\\w\\gone.exe", L"C:\\w\\tool.exe"};
  for (int i = 0; i < 4; ++i) {
    batch[i].kind = i == 2 ? FileChangeKind::Deleted : FileChangeKind::Created;
    batch[i].path = paths[i];
    batch[i].time = kStart - 100 + i;
    batch[i].size = 10 + i;
  }
  const std::uint64_t before = monitor_.sequence();
  EXPECT_EQ(monitor_.addClosedChanges(std::move(batch)), 3u);
  auto kept = events();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].path, L"C:\\w\\one.txt");
  EXPECT_EQ(kept[0].id, liveId - 3);
  EXPECT_EQ(kept[2].id, liveId - 1);
  EXPECT_EQ(kept[3].id, liveId);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kept[i].source, FileEventSource::closedTime);
    EXPECT_EQ(kept[i].made, kept[i].time);
  }
  EXPECT_FALSE(kept[1].program) << "a Deleted is no program";
  EXPECT_TRUE(kept[2].program);
  EXPECT_EQ(kept[0].size, 10u);
  EXPECT_EQ(monitor_.closedCount(), 3u);
  EXPECT_EQ(monitor_.sequence(), before + 4) << "one per event and one for the batch";

  // Removing catch-up events from the front counts them down.
  setOptions([](FileMonitorOptions& o) { o.autoCleanRows = 2; });
  monitor_.autoClean();
  EXPECT_EQ(monitor_.eventCount(), 2u);
  EXPECT_EQ(monitor_.closedCount(), 1u);
}

TEST_F(FileMonitorTest, CatchUpChecksAtMost2000Programs) {
  std::vector<FileEvent> batch(2005);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].kind = FileChangeKind::Written;
    batch[i].path = L"C:\\w\\p" + std::to_wstring(i) + L".exe";
    batch[i].time = kStart - 10000 + i;
  }
  monitor_.addClosedChanges(std::move(batch));
  auto kept = events();
  ASSERT_EQ(kept.size(), 2005u);
  // The newest 2000 wait for the settle worker; the oldest five are given up.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(kept[i].notChecked) << i;
    EXPECT_TRUE(kept[i].checked) << i;
  }
  EXPECT_FALSE(kept[5].notChecked);
  EXPECT_FALSE(kept[5].checked);
}

TEST_F(FileMonitorTest, RecoveredChanges) {
  record(FileChangeKind::Written, L"C:\\w\\live.txt", 200);
  // The live capture saw it: the journal's copy is dropped for 10 minutes.
  monitor_.addJournalChange(FileChangeKind::Written, L"C:\\w\\live.txt", L"", kStart - kSecond);
  advance(5 * kMinute);
  monitor_.addJournalChange(FileChangeKind::Created, L"C:\\w\\live.txt", L"", kStart);
  EXPECT_EQ(events().size(), 1u);

  // A change the live capture missed becomes a recovered event without a process.
  monitor_.addJournalChange(FileChangeKind::Written, L"C:\\w\\missed.txt", L"", kStart + 123);
  auto kept = events();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].source, FileEventSource::recovered);
  EXPECT_EQ(kept[1].pid, 0u);
  EXPECT_EQ(kept[1].time, kStart + 123);
  EXPECT_EQ(kept[1].made, kStart + 123);
  EXPECT_EQ(kept[1].writes, 0u);
  EXPECT_TRUE(kept[1].process.empty());
  EXPECT_EQ(kept[1].id, kept[0].id + 1);

  // Recovered repeats are dropped for a minute, then recorded again.
  monitor_.addJournalChange(FileChangeKind::Written, L"C:\\w\\missed.txt", L"", kStart + 200);
  EXPECT_EQ(events().size(), 2u);
  advance(2 * kMinute);
  monitor_.addJournalChange(FileChangeKind::Written, L"C:\\w\\missed.txt", L"", kStart + 300);
  EXPECT_EQ(events().size(), 3u);

  // A live event newer than the journal's record wins.
  advance(20 * kMinute);
  record(FileChangeKind::Written, L"C:\\w\\later.txt", 200);
  monitor_.addJournalChange(FileChangeKind::Deleted, L"C:\\w\\later.txt", L"", kStart);
  EXPECT_EQ(events().size(), 4u);
  // The journal's record of a file that was outside the filter: nothing.
  monitor_.addJournalChange(FileChangeKind::Written, L"C:\\excluded\\a.txt", L"", now_.load());
  EXPECT_EQ(events().size(), 4u);
}

// The statistics thread reads the session's loss counters (Wine has no kernel trace, so the test
// hands readings to the sink as that thread would). Each reading is the session's running total:
// it replaces the one before, and the status shows it even when no file change moved the sequence.
TEST_F(FileMonitorTest, StatusReportsTheTraceLosses) {
  record(FileChangeKind::Created, L"C:\\w\\a.txt", 200);
  FileStatus status = monitor_.status();
  EXPECT_EQ(status.eventsLost, 0u);
  EXPECT_EQ(status.buffersLost, 0u);

  const FileTraceSink sink = monitor_.traceSink();
  ASSERT_TRUE(sink.lostEvents);
  const struct {
    std::uint64_t events, buffers;
  } readings[] = {{5, 1}, {12, 1}, {12, 3}};
  for (const auto& reading : readings) {
    const std::uint64_t sequence = monitor_.sequence();
    sink.lostEvents(reading.events, reading.buffers);
    status = monitor_.status();
    EXPECT_EQ(status.eventsLost, reading.events);
    EXPECT_EQ(status.buffersLost, reading.buffers);
    EXPECT_EQ(status.eventCount, 1u);
    EXPECT_EQ(monitor_.sequence(), sequence) << "a loss is no file change";
  }
}

TEST_F(FileMonitorTest, ChangesSince) {
  auto all = monitor_.changesSince(0, 0);
  EXPECT_FALSE(all.reset) << "nothing changed since the caller's 0";
  EXPECT_TRUE(all.events.empty());
  EXPECT_EQ(all.firstId, FileMonitor::kFirstId) << "the next id when the list is empty";

  for (int i = 0; i < 25; ++i) record(FileChangeKind::Created, L"C:\\w\\f" + std::to_wstring(i) + L".txt", 200);
  // The first five change again, so the lowest sequences are no longer the lowest ids.
  for (int i = 0; i < 5; ++i) record(FileChangeKind::Created, L"C:\\w\\f" + std::to_wstring(i) + L".txt", 200);
  const std::uint64_t current = monitor_.sequence();

  all = monitor_.changesSince(0, 0);
  EXPECT_TRUE(all.reset);
  EXPECT_FALSE(all.more);
  EXPECT_EQ(all.events.size(), 25u);
  EXPECT_EQ(all.sequence, current);
  EXPECT_EQ(all.firstId, FileMonitor::kFirstId);

  auto none = monitor_.changesSince(current, 0);
  EXPECT_FALSE(none.reset);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.sequence, current);

  EXPECT_TRUE(monitor_.changesSince(current + 5, 0).reset) << "a sequence from the future";

  // Paged by 10: the lowest sequences first, each page in id order.
  std::uint64_t seen = 0;
  std::vector<std::uint64_t> ids;
  for (int page = 0; page < 3; ++page) {
    auto part = monitor_.changesSince(seen, 10);
    for (std::size_t i = 1; i < part.events.size(); ++i) EXPECT_LT(part.events[i - 1].id, part.events[i].id);
    for (const FileEvent& event : part.events) {
      EXPECT_GT(event.sequence, seen);
      EXPECT_LE(event.sequence, part.sequence);
      ids.push_back(event.id);
    }
    EXPECT_EQ(part.more, page < 2) << page;
    EXPECT_EQ(part.events.size(), page < 2 ? 10u : 5u) << page;
    seen = part.sequence;
  }
  EXPECT_EQ(seen, current);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every event once";
  EXPECT_EQ(ids.size(), 25u);
  EXPECT_EQ(monitor_.changesSince(seen, 10).events.size(), 0u);

  // After clear, a reader below the clear point starts over.
  monitor_.clear();
  EXPECT_EQ(monitor_.eventCount(), 0u);
  auto afterClear = monitor_.changesSince(current, 0);
  EXPECT_TRUE(afterClear.reset);
  EXPECT_TRUE(afterClear.events.empty());
  record(FileChangeKind::Created, L"C:\\w\\new.txt", 200);
  afterClear = monitor_.changesSince(current, 0);
  EXPECT_TRUE(afterClear.reset);
  ASSERT_EQ(afterClear.events.size(), 1u);
  EXPECT_FALSE(monitor_.changesSince(afterClear.sequence - 1, 0).reset);
}

// changesSince reads an index by sequence; whatever the list went through (changes again, renames,
// deletions, the oldest trimmed away), its answer for every caller's sequence is what a look at
// every kept event gives.
TEST_F(FileMonitorTest, ChangesSinceMatchesEveryKeptEvent) {
  setOptions([](FileMonitorOptions& o) { o.autoCleanRows = 12; });
  for (int i = 0; i < 16; ++i) {
    record(FileChangeKind::Created, L"C:\\w\\g" + std::to_wstring(i) + L".txt", 200 + i % 3);
    if (i % 4 == 1) record(FileChangeKind::Written, L"C:\\w\\g" + std::to_wstring(i - 1) + L".txt", 200 + (i - 1) % 3);
    if (i % 5 == 2) record(FileChangeKind::Renamed, L"C:\\w\\r" + std::to_wstring(i) + L".txt", 201,
                           L"C:\\w\\g" + std::to_wstring(i) + L".txt");
    if (i % 6 == 3) record(FileChangeKind::Deleted, L"C:\\w\\g" + std::to_wstring(i) + L".txt", 202);
    advance(kSecond);
  }
  monitor_.autoClean();
  const std::vector<FileEvent> kept = events();
  const std::uint64_t current = monitor_.sequence();
  ASSERT_LE(kept.size(), 12u);
  for (std::uint64_t since = 1; since <= current; ++since) {
    for (const std::uint64_t limit : {0ull, 1ull, 3ull}) {
      std::vector<const FileEvent*> changed;
      for (const FileEvent& event : kept) {
        if (event.sequence > since) changed.push_back(&event);
      }
      std::sort(changed.begin(), changed.end(),
                [](const FileEvent* a, const FileEvent* b) { return a->sequence < b->sequence; });
      const bool cut = limit != 0 && changed.size() > limit;
      if (cut) changed.resize(limit);
      std::vector<std::uint64_t> expected;
      for (const FileEvent* event : changed) expected.push_back(event->id);
      std::sort(expected.begin(), expected.end());

      const FileChanges answer = monitor_.changesSince(since, limit);
      std::vector<std::uint64_t> got;
      for (const FileEvent& event : answer.events) got.push_back(event.id);
      EXPECT_EQ(got, expected) << "since " << since << ", limit " << limit;
      EXPECT_EQ(answer.more, cut);
      EXPECT_EQ(answer.sequence, cut ? changed.back()->sequence : current);
    }
  }
}

TEST_F(FileMonitorTest, AutoCleanByAge) {
  setOptions([](FileMonitorOptions& o) { o.autoCleanAge = 2 * kMinute; });
  record(FileChangeKind::Created, L"C:\\w\\old.txt", 200);
  advance(90 * kSecond);
  record(FileChangeKind::Created, L"C:\\w\\newer.txt", 200);
  const std::uint64_t before = monitor_.sequence();
  monitor_.autoClean();
  EXPECT_EQ(monitor_.eventCount(), 2u);
  EXPECT_EQ(monitor_.sequence(), before) << "nothing removed, nothing announced";
  advance(60 * kSecond);
  monitor_.autoClean();
  auto kept = events();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, L"C:\\w\\newer.txt");
  EXPECT_EQ(monitor_.sequence(), before + 1);
  // The path of the removed event has no index entry any more: a new Created makes a new event.
  record(FileChangeKind::Created, L"C:\\w\\old.txt", 200);
  EXPECT_EQ(monitor_.eventCount(), 2u);
}

TEST_F(FileMonitorTest, WriterRecordsFromLiveChanges) {
  record(FileChangeKind::Written, L"C:\\w\\setup.exe", 200);
  WriterInfo writer;
  ASSERT_TRUE(monitor_.recentChangeOf(L"c:\\W\\SETUP.EXE", FileMonitor::kDropperAge, writer));
  EXPECT_EQ(writer.pid, 200u);
  EXPECT_EQ(writer.processName, L"tool200.exe");
  EXPECT_FALSE(writer.uncertain);

  // A later change without a process makes the writer uncertain; the dropper question still answers.
  record(FileChangeKind::Written, L"C:\\w\\setup.exe", 0);
  ASSERT_TRUE(monitor_.recentChangeOf(L"C:\\w\\setup.exe", FileMonitor::kDropperAge, writer));
  EXPECT_TRUE(writer.uncertain);
  ProgramWriter answer;
  EXPECT_FALSE(monitor_.whoWrote(L"C:\\w\\setup.exe", answer));
  EXPECT_TRUE(answer.path.empty());

  // Beyond the age asked: no answer.
  advance(11 * kMinute);
  EXPECT_FALSE(monitor_.recentChangeOf(L"C:\\w\\setup.exe", FileMonitor::kDropperAge, writer));

  // Filtered-out changes still count for attribution; a process start replaces cached facts.
  setOptions([](FileMonitorOptions& o) { o.recording = false; });
  monitor_.noteProcessStart(500, 1, L"C:\\Fresh\\fresh.exe", kStart);
  record(FileChangeKind::Written, L"C:\\w\\other.exe", 500);
  EXPECT_TRUE(events().size() == 2u);
  ASSERT_TRUE(monitor_.recentChangeOf(L"C:\\w\\other.exe", FileMonitor::kDropperAge, writer));
  EXPECT_EQ(writer.processPath, L"C:\\Fresh\\fresh.exe");
  // A deletion erases the record.
  record(FileChangeKind::Deleted, L"C:\\w\\other.exe", 500);
  EXPECT_FALSE(monitor_.recentChangeOf(L"C:\\w\\other.exe", FileMonitor::kDropperAge, writer));
}


// The change-journal reader feeding the monitor: what changed while the program was closed comes
// in as one batch at the front, what the live capture missed while it runs comes in as recovered.
TEST_F(FileMonitorTest, ChangeJournalReaderFeedsTheList) {
  test::TempFolder work(L"fmj");
  test::writeFileBytes(work.child(L"setup.exe"), std::string(321, 'x'));
  record(FileChangeKind::Created, L"C:\\w\\live.txt", 200);

  auto owned = std::make_unique<test::FakeJournalDevice>();
  test::FakeJournalDevice& device = *owned;
  device.volume(L'C', 0x1234ABCD).finalPaths[20] = work.path();
  auto add = [&](std::uint64_t ref, DWORD reason, const std::wstring& name, std::int64_t time) {
    device.append(L'C', test::RecordFields{ref, 20, reason, name, time});
  };
  add(100, test::kCreate | test::kClose, L"setup.exe", 7000);
  add(101, test::kCreate | test::kClose, L"readme.txt", 6000);
  add(102, test::kCreate | test::kClose, L"picture.png", 6500);  // not watched by the monitor
  const std::wstring section = L"1234ABCD";
  WritePrivateProfileStringW(section.c_str(), L"Journal", L"77", JournalReader::iniPath().c_str());
  WritePrivateProfileStringW(section.c_str(), L"Usn", L"8", JournalReader::iniPath().c_str());

  Log::instance().clear();
  JournalReaderOptions options;
  options.now = [this] { return now_.load(); };
  JournalReader reader(monitor_, std::move(owned), options);
  ASSERT_EQ(reader.loadVolumes(), 1u);
  ASSERT_TRUE(reader.catchUp());

  auto kept = events();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].path, work.child(L"readme.txt"));
  EXPECT_EQ(kept[1].path, work.child(L"setup.exe"));
  EXPECT_EQ(kept[1].source, FileEventSource::closedTime);
  EXPECT_EQ(kept[1].time, 7000u);
  EXPECT_EQ(kept[1].size, 321u);
  EXPECT_TRUE(kept[1].program);
  EXPECT_EQ(kept[2].source, FileEventSource::live);
  EXPECT_EQ(kept[0].id + 2, kept[2].id);
  EXPECT_EQ(monitor_.closedCount(), 2u);
  bool logged = false;
  for (const LogLine& line : Log::instance().snapshot()) {
    logged |= line.text.find(L"Files: 2 change(s) found from while Corvantis was closed") != std::wstring::npos;
  }
  EXPECT_TRUE(logged) << "the count names what the monitor kept";

  // While running: a change the live capture missed is recovered; one it saw is not repeated.
  record(FileChangeKind::Written, work.child(L"seen.exe"), 200);
  add(103, test::kExtend | test::kClose, L"missed.exe", 8000);
  add(104, test::kExtend | test::kClose, L"seen.exe", 8000);
  reader.pollPass(1);
  kept = events();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[4].path, work.child(L"missed.exe"));
  EXPECT_EQ(kept[4].source, FileEventSource::recovered);
  EXPECT_EQ(kept[4].kind, FileChangeKind::Written);
  EXPECT_EQ(kept[4].pid, 0u);
  reader.stop();
}

// ---------------------------------------------------------------------------------------------
// The running monitor: workers, the folder watch and the deferred deletions.

using test::waitForEvent;

bool writeFile(const std::wstring& path, const std::string& bytes) { return test::writeFileBytes(path, bytes); }

// Every file reads as unsigned while it lives.
struct UnsignedFiles {
  UnsignedFiles()
      : previous(setSignatureReader([](const std::wstring&, HANDLE) {
          SignatureInfo info;
          info.status = SignatureStatus::Unsigned;
          return info;
        })) {}
  ~UnsignedFiles() { setSignatureReader(previous); }
  SignatureReader previous;
};

TEST(FileMonitorRunning, StatusCountsCheckedUnsignedPrograms) {
  test::ScopedDataDir data;
  test::TempFolder folder(L"fms");
  test::TempFolder quiet(L"fmq");  // the folder watch looks elsewhere, so only these changes count
  FileMonitorSeams seams;
  seams.watchRoots = {quiet.path()};
  FileMonitor monitor(false, seams);
  monitor.setOptions(FileMonitor::optionsFromSettings(Settings()));
  monitor.start();
  ASSERT_TRUE(monitor.running());
  monitor.start();  // a second start changes nothing
  ASSERT_TRUE(monitor.running());

  // Nine unsigned program files written by this process.
  UnsignedFiles unsignedFiles;
  for (int i = 0; i < 9; ++i) {
    const std::wstring path = folder.child(L"p" + std::to_wstring(i) + L".exe");
    ASSERT_TRUE(writeFile(path, "MZ program " + std::to_string(i)));
    monitor.recordChange(FileChangeKind::Created, path, L"", GetCurrentProcessId(), false, 0);
  }
  const std::wstring text = folder.child(L"script.bat");
  ASSERT_TRUE(writeFile(text, "echo"));
  monitor.recordChange(FileChangeKind::Created, text, L"", GetCurrentProcessId(), false, 0);

  auto allChecked = [&] {
    int checked = 0;
    for (const FileEvent& event : monitor.events()) checked += event.program && event.checked && !event.sha256.empty();
    return checked >= 9;
  };
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!allChecked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(allChecked()) << "the settle worker hashed the programs";

  for (const FileEvent& event : monitor.events()) {
    if (event.program) {
      EXPECT_EQ(event.signature.status, SignatureStatus::Unsigned);
    } else {
      EXPECT_TRUE(event.sha256.empty()) << "a script is no program: not hashed while archiving is off";
    }
  }
  FileStatus status = monitor.status();
  EXPECT_GE(status.eventCount, 10u);
  EXPECT_EQ(status.unsignedPrograms, 9u);
  ASSERT_EQ(status.latest.size(), 8u);
  for (std::size_t i = 1; i < status.latest.size(); ++i) EXPECT_GT(status.latest[i - 1].id, status.latest[i].id);
  EXPECT_EQ(status.archived, 0u);
  // Cached per sequence: the same answer again.
  FileStatus again = monitor.status();
  EXPECT_EQ(again.unsignedPrograms, status.unsignedPrograms);
  EXPECT_EQ(again.latest.size(), status.latest.size());

  monitor.stop();
  monitor.stop();
  EXPECT_FALSE(monitor.running());
  EXPECT_GE(monitor.events().size(), 10u) << "events survive stop";
}

// The status keeps its counts as events change; a count over the whole list must agree with
// them after adds, deletions, rewrites, trims and a clear.
TEST(FileMonitorRunning, StatusCountsAgreeWithAFullCount) {
  test::ScopedDataDir data;
  test::TempFolder folder(L"fmc");
  test::TempFolder quiet(L"fmk");
  FileMonitorSeams seams;
  seams.watchRoots = {quiet.path()};
  FileMonitor monitor(false, seams);
  FileMonitorOptions options = FileMonitor::optionsFromSettings(Settings());
  monitor.setOptions(options);
  UnsignedFiles unsignedFiles;
  monitor.start();

  auto fullCount = [&] {
    FileStatus status;
    const std::vector<FileEvent> all = monitor.events();
    status.eventCount = all.size();
    for (auto event = all.rbegin(); event != all.rend(); ++event) {
      if (!event->program || !event->checked || event->kind == FileChangeKind::Deleted ||
          event->signature.status == SignatureStatus::Pending ||
          event->signature.status == SignatureStatus::Signed) {
        continue;
      }
      ++status.unsignedPrograms;
      if (!event->archivedCopy.empty()) ++status.archived;
      if (status.latest.size() < 8) status.latest.push_back(*event);
    }
    return status;
  };
  auto settled = [&] {
    for (const FileEvent& event : monitor.events()) {
      if (event.program && event.kind != FileChangeKind::Deleted && !event.checked) return false;
    }
    return true;
  };
  auto expectAgreement = [&](const char* step) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(settled()) << step;
    const FileStatus expected = fullCount();
    const FileStatus status = monitor.status();
    EXPECT_EQ(status.eventCount, expected.eventCount) << step;
    EXPECT_EQ(status.unsignedPrograms, expected.unsignedPrograms) << step;
    EXPECT_EQ(status.archived, expected.archived) << step;
    ASSERT_EQ(status.latest.size(), expected.latest.size()) << step;
    for (std::size_t i = 0; i < expected.latest.size(); ++i) EXPECT_EQ(status.latest[i].id, expected.latest[i].id) << step;
  };

  std::vector<std::wstring> programs;
  for (int i = 0; i < 12; ++i) {
    programs.push_back(folder.child(L"c" + std::to_wstring(i) + L".exe"));
    ASSERT_TRUE(writeFile(programs.back(), "MZ program " + std::to_string(i)));
    monitor.recordChange(FileChangeKind::Created, programs.back(), L"", GetCurrentProcessId(), false, 0);
  }
  expectAgreement("after adds");
  EXPECT_EQ(monitor.status().unsignedPrograms, 12u);

  for (int i = 0; i < 3; ++i) {
    DeleteFileW(programs[static_cast<std::size_t>(i)].c_str());
    monitor.recordChange(FileChangeKind::Deleted, programs[static_cast<std::size_t>(i)], L"", GetCurrentProcessId(),
                         false, 0);
  }
  ASSERT_TRUE(writeFile(programs[5], "MZ rewritten"));
  monitor.recordChange(FileChangeKind::Written, programs[5], L"", GetCurrentProcessId(), false, 0);
  expectAgreement("after deletions and a rewrite");

  options.autoCleanRows = 6;
  monitor.setOptions(options);
  monitor.autoClean();
  expectAgreement("after a trim");
  EXPECT_LE(monitor.status().eventCount, 6u);

  monitor.clear();
  expectAgreement("after a clear");
  EXPECT_EQ(monitor.status().unsignedPrograms, 0u);
  monitor.stop();
}

// stop() takes the restart watchdog away while the trace's consumer and statistics threads may
// still report a stop from outside. The trace "opens" through the seam, so the watchdog lives as
// it does on Windows; a report reaches it and the session reopens; then reports race stop(),
// round after round, and a report after stop() finds no watchdog.
TEST(FileMonitorRunning, StopFromOutsideRacesStop) {
  test::ScopedDataDir data;
  test::TempFolder quiet(L"fmr");
  std::atomic<int> opens{0};
  FileMonitorSeams seams;
  seams.watchRoots = {quiet.path()};
  seams.journalDevice = [] { return std::make_unique<test::FakeJournalDevice>(); };
  seams.openTrace = [&](std::wstring&) {
    ++opens;
    return true;
  };
  FileMonitor monitor(false, seams);
  monitor.start();
  ASSERT_TRUE(monitor.kernelTracingActive());
  ASSERT_EQ(opens.load(), 1);
  monitor.traceSink().stoppedFromOutside();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (opens.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opens.load(), 2) << "the watchdog reopened the session";
  monitor.stop();

  for (int round = 0; round < 20; ++round) {
    monitor.start();
    const FileTraceSink sink = monitor.traceSink();
    std::atomic<bool> reporting{true};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
      while (reporting.load()) {
        sink.stoppedFromOutside();
        ++reports;
      }
    });
    while (reports.load() < 3) std::this_thread::yield();
    monitor.stop();
    reporting = false;
    reporter.join();
    EXPECT_FALSE(monitor.kernelTracingActive()) << round;
  }

  const int opened = opens.load();
  monitor.traceSink().stoppedFromOutside();
  std::this_thread::sleep_for(400ms);  // past the watchdog's first wait, were there one
  EXPECT_EQ(opens.load(), opened) << "nothing reopens after stop";
}

TEST(FileMonitorRunning, LateDeletionIsPutBeforeTheNewerCreation) {
  test::ScopedDataDir data;
  test::TempFolder folder(L"fmd");
  test::TempFolder quiet(L"fmq");
  FileMonitorSeams seams;
  seams.watchRoots = {quiet.path()};
  FileMonitor monitor(false, seams);
  monitor.setOptions(FileMonitor::optionsFromSettings(Settings()));
  monitor.start();

  // What the kernel trace reports for an editor's save by a plain create: the deletion at cleanup
  // (time T1), then a creation at T2 > T1 of the same name. The file exists all along.
  const std::wstring path = folder.child(L"saved.dll");
  ASSERT_TRUE(writeFile(path, "v2"));
  const FileTraceSink sink = monitor.traceSink();
  const std::uint32_t pid = GetCurrentProcessId() + 4;  // any process but ours
  const std::uint64_t t1 = nowFileTime();
  sink.noteDelete(path, pid, t1);
  monitor.recordChange(FileChangeKind::Created, path, L"", pid, false, t1 + 5);

  auto deleted = waitForEvent(monitor, [&](const FileEvent& e) { return e.kind == FileChangeKind::Deleted; });
  ASSERT_TRUE(deleted) << "the pending deletion was recorded";
  auto kept = monitor.events();
  std::vector<const FileEvent*> ofPath;
  for (const FileEvent& event : kept) {
    if (equalsNoCase(event.path, path)) ofPath.push_back(&event);
  }
  ASSERT_EQ(ofPath.size(), 2u);
  EXPECT_EQ(ofPath[0]->kind, FileChangeKind::Deleted);
  EXPECT_EQ(ofPath[1]->kind, FileChangeKind::Created);
  EXPECT_EQ(ofPath[1]->id, ofPath[0]->id + 1) << "each place keeps its id";
  // The path's index follows the Created: a write of the same process merges into it.
  monitor.recordChange(FileChangeKind::Written, path, L"", pid, false, 0);
  kept = monitor.events();
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.back().kind, FileChangeKind::Created);
  EXPECT_EQ(kept.back().writes, 1u);
  monitor.stop();
}


TEST(FileMonitorRunning, ArchiveStoreIsProtectedOnlyInTheService) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "window");
    test::ScopedDataDir data;
    test::TempFolder folder(L"fmp");
    test::TempFolder quiet(L"fmq");
    test::TempFolder archive(L"fmr");
    std::vector<std::wstring> protectedFolders;
    std::mutex protectedLock;
    test_seams::setArchiveFolderProtector([&](HANDLE handle) {
      std::lock_guard<std::mutex> guard(protectedLock);
      protectedFolders.push_back(toLower(finalPathOfHandle(handle)));
      return true;
    });
    FileMonitorSeams seams;
    seams.watchRoots = {quiet.path()};
    FileMonitor monitor(!service, seams);
    monitor.setServiceMode(service);  // the owner learns its arrangement after construction
    Settings settings;
    settings.archiveFiles = true;
    settings.archiveDirectory = archive.path();
    monitor.setOptions(FileMonitor::optionsFromSettings(settings));
    monitor.start();
    const std::wstring path = folder.child(L"payload.exe");
    ASSERT_TRUE(writeFile(path, service ? "service payload" : "window payload"));
    monitor.recordChange(FileChangeKind::Created, path, L"", GetCurrentProcessId(), false, 0);
    auto archived = waitForEvent(monitor, [&](const FileEvent& e) { return !e.archivedCopy.empty(); });
    monitor.stop();
    test_seams::setArchiveFolderProtector(nullptr);
    ASSERT_TRUE(archived) << "the written program was archived";
    std::lock_guard<std::mutex> guard(protectedLock);
    if (!service) {
      EXPECT_TRUE(protectedFolders.empty());
      continue;
    }
    ASSERT_EQ(protectedFolders.size(), 2u) << "the files folder and the run folder";
    EXPECT_NE(protectedFolders[0].find(toLower(Archive::filesFolder(fileNameOf(archive.path())))), std::wstring::npos)
        << protectedFolders[0];
  }
}

}  // namespace
}  // namespace corvantis
