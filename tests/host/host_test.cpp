/*
 * Drives a whole Host on the test thread, from construction through prepare, launch, ticks and
 * settings changes to shutdown, with a local HTTP server in place of the update, Telegram and
 * VirusTotal servers. Work the host posts from its threads lands in the queue of the HostOwner and
 * runs when a test pumps it, so a test chooses what happens before and after a job. Events, log
 * lines, files on disk and requests at the server are what the tests compare. The host's time
 * comes from a clock the tests move by hand, while waits for worker threads run in real time. A
 * second fixture adds the real download and verification of an update, with the installer's start
 * recorded.
 */
#include "host/host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/acting_session.h"
#include "host/backup_files.h"
#include "host/host_owner.h"
#include "net/endpoints.h"
#include "net/update_install.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::HostOwner;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// 64 hex digits, the length of a SHA-256. It does not match kInstallerBytes, so a test that really
// downloads and verifies the installer has to offer the line HostInstallTest builds from the true
// hash.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A release line reads version, required flag, hash and installer name, parted by colons. The flag
// is 0 here and 1 in kRequiredLine, which the host installs without being asked.
const std::string kOfferLine = "2.2.0:0:" + kHash + ":Setup-2.2.0.exe";
const std::string kRequiredLine = "2.2.0:1:" + kHash + ":Setup-2.2.0.exe";
// Carries the version the host itself logs at its start, so a check that reads it finds nothing
// newer. It has to move along with the program's own version, or the tests that expect upToDate
// see an offer.
const std::string kUpToDateLine = "2.1.128:0:" + kHash + ":Setup-2.1.128.exe";
const std::string kInstallerBytes = "MZ installer of the test, never started";
// settings.ini of a test: its own lines first (the first of two equal keys counts), then monitoring
// off at launch, update checks "ask" and no start notice.
std::string settingsText(const std::string& lines = "") {
  // With "[Updates]\r\nCheck=on\r\n" passed in, the text holds Check=on and later Check=ask, and
  // the earlier one wins. Appending the caller's lines at the end instead would leave the defaults
  // in force.
  return lines + "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=ask\r\n[Telegram]\r\nApp=off\r\n";
}
// Ends inside the [Telegram] section, so a test can append bare keys such as "App=on\r\n" and they
// still belong to it. As the text goes in front of the defaults, that App=on also beats the
// App=off there.
const std::string kTelegram =
    "[Telegram]\r\nEnabled=on\r\nBotToken=123456:ABCdefGHI\r\nChatId=42\r\nCooldownSeconds=1\r\n";
// The ten minutes are 600000 ms of the tests' clock, which the hand-over test steps to exactly.
const wchar_t kTimeoutMessage[] = L"Update failed: Setup was started but did not take over within 10 minutes.";

// Counts lines that contain the text, so a message with more words after it counts too. The log is
// shared by the whole process: a test that loops over cases has to clear it between them or the
// counts add up.
std::size_t logCount(const std::wstring& text) {
  std::size_t n = 0;
  for (const LogLine& line : Log::instance().snapshot())
    if (line.text.find(text) != std::wstring::npos) ++n;
  return n;
}

// Writes a file and dates its last write `ageMs` before now (negative: in the future).
void writeAged(const std::wstring& path, long long ageMs) {
  // The content goes in before the date is set, because a later write would move the last write
  // time to now. A failed ASSERT leaves this helper but not the calling test, which goes on with
  // its own checks.
  ASSERT_TRUE(test::writeFileBytes(path, "x"));
  Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  // FILETIME counts steps of 100 ns, 10000 to a millisecond. An age of -120000 becomes a huge
  // unsigned number, and subtracting it wraps round to now plus 120 seconds, which is how a date
  // in the future is made.
  const std::uint64_t when = nowFileTime() - static_cast<std::uint64_t>(ageMs * 10000);
  FILETIME time{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
  ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &time));
}

// True for folders as well as files, which the folder row of the leftovers test relies on. A query
// that fails for another reason, such as denied access, also reads as absent.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Base of the host tests: owns the data folder, the server, the owner's queue and at most one host
// at rest. A test writes settings.ini first, then takes a host from make (built, its seams still
// open to change) or launch (prepared, launched and its first jobs run). Tests that go through
// several hosts call endHost between them, so that no job, request stop or half-ended host reaches
// the next case.
class HostTest : public ::testing::Test {
 protected:
  // The endpoints and the stop of HTTP requests are process-wide, so they are set before a host
  // exists and put back in the destructor. A host made earlier would reach for the real servers.
  HostTest() {
    update::test_seams::clearHttpStop();
    endpoints::test_seams::setDownloadsBaseUrl(server_.baseUrlW() + L"/updates/");
    endpoints::test_seams::setTelegram({L"127.0.0.1", server_.port(), false});
    server_.setHandler([this](const HttpRequest& request) { return reply(request); });
    Log::instance().clear();
  }

  ~HostTest() override {
    // The host goes first, while the endpoints still point at the local server: its end may send a
    // closing notice or wait for a check that is under way.
    host_.reset();
    endpoints::test_seams::reset();
    update::test_seams::clearHttpStop();
  }

  HttpReply reply(const HttpRequest& request) {
    std::lock_guard lock(replyMutex_);
    if (request.path == "/updates/Corvantis.txt") {
      // Counted when the request arrives, before the delayed answer goes out. A check that is
      // cancelled while it waits therefore still counts as one.
      ++checks_;
      // Line, status and delay are copied under the lock when the request comes in. A setRelease
      // during the delay changes the next answer and leaves the one under way as it was.
      HttpReply answer = HttpReply::text(releaseStatus_, releaseLine_);
      answer.delayMs = releaseDelayMs_;
      return answer;
    }
    if (request.path == "/updates/Setup-2.2.0.exe") return HttpReply::text(200, kInstallerBytes, "application/octet-stream");
    if (request.path.find("/sendMessage") != std::string::npos)
      return HttpReply::json(200, R"({"ok":true,"result":{"message_id":1}})");
    // Other paths, among them the VirusTotal quota queries, get a 404. The server still records
    // those requests, and that record is what the quota test counts.
    return HttpReply::text(404, "");
  }

  void setRelease(const std::string& line, int status = 200, unsigned delayMs = 0) {
    std::lock_guard lock(replyMutex_);
    releaseLine_ = line;
    releaseStatus_ = status;
    releaseDelayMs_ = delayMs;
  }
  int checks() {
    std::lock_guard lock(replyMutex_);
    return checks_;
  }
  std::vector<std::string> telegramBodies() {
    std::vector<std::string> bodies;
    for (const HttpRequest& request : server_.requests())
      if (request.path.find("/sendMessage") != std::string::npos) bodies.push_back(request.body);
    return bodies;
  }

  std::wstring dataFile(const std::wstring& name) const { return childPath(data_.path(), name); }

  void writeSettings(const std::string& text) {
    ASSERT_TRUE(test::writeFileBytes(dataFile(L"settings.ini"), text));
  }

  Host& make(bool service = false) {
    // The assignment builds the new host before it destroys an old one, so two would exist for a
    // moment. Loops avoid this by calling endHost at the end of each case.
    host_ = std::make_unique<Host>();
    owner_.attach(*host_);
    host_->serviceMode = service;
    host_->machine.watchdogOn = [this] { return watchdog_.load(); };
    host_->machine.menuPasswordOn = [this] { return menuPassword_.load(); };
    // Training acceptance is kept in the fixture instead of the machine-wide store, so a test can
    // preset it and read back what the host wrote.
    host_->machine.trainingAccepted = [this](bool fallback) { return accepted(fallback); };
    host_->machine.setTrainingAccepted = [this](bool on) { storedTraining_ = on ? 1 : 0; };
    // Backoff and time-out follow this clock, which stands still until a test moves it. The waits
    // in HostOwner use the system's tick count, so pumping jobs for seconds does not bring a
    // tick's deadline nearer.
    host_->seams.tickMs = [this] { return clock_.load(); };
    // The engine must never act on the other processes of this machine.
    host_->seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
    host_->seams.files.watchRoots = {data_.path()};
    host_->seams.files.elevated = [] { return false; };
    return *host_;
  }

  // The host ends, and so do the jobs it left queued; the next host may use the network again.
  void endHost() {
    // The order matters: the host posts its last jobs while it is destroyed, so emptying the queue
    // first would leave those jobs for the next host's run.
    host_.reset();
    owner_.dropPending();
    update::test_seams::clearHttpStop();
  }

  // Running the queue once does not wait for worker threads. With update checks on, the check may
  // still be under way on return, so those tests go on with waitIdle.
  Host& launch(bool service = false) {
    Host& host = make(service);
    host.prepare();
    host.launch();
    owner_.runPending();
    return host;
  }

  // Launches with checks on while the server holds its answer back: the check is under way.
  Host& launchChecking(unsigned delayMs) {
    setRelease(kOfferLine, 200, delayMs);
    writeSettings(settingsText("[Updates]\r\nCheck=on\r\n"));
    Host& host = launch();
    EXPECT_TRUE(host.isUpdateBusy());
    // Waits until the request has reached the server. From here on a test that cancels, shuts down
    // or destroys the host does so with a request in flight and not with a worker that has yet to
    // begin.
    EXPECT_TRUE(server_.waitForRequests(1, 5000));
    return host;
  }

  // The worker hands its result over as a posted job, so the host stays busy until that job runs.
  // Sleeping instead of pumping the queue would wait for nothing.
  bool waitIdle(Host& host, unsigned ms = 20000) {
    return owner_.runUntil([&host] { return !host.isUpdateBusy(); }, ms);
  }

  // The service's machine-wide switches as the host sees them.
  void setWatchdogRules(bool watchdog, bool password, bool menu) {
    watchdog_ = watchdog;
    // The password counts when the menu is covered by it as well: (true, true, false) leaves the
    // watchdog on but the menu password off, and then training may be switched on by hand.
    menuPassword_ = password && menu;
  }
  // With nothing stored the fallback comes back. A test that passes the opposite of what it
  // expects thus proves that a value was stored: accepted(false) is true only when storedTraining_
  // is 1.
  bool accepted(bool fallback) const {
    const int stored = storedTraining_.load();
    return stored < 0 ? fallback : stored != 0;
  }

  // Reads the file afresh through a Config of its own, so it shows what was saved to disk and not
  // what the host holds in memory.
  bool fileTrainingMode() {
    Config file(dataFile(L"settings.ini"));
    file.load(false);
    return file.settings.trainingMode;
  }

  test::ScopedDataDir data_;
  HttpServer server_;
  HostOwner owner_;
  // Declared after the folder, the server and the owner, so that it is destroyed before them: its
  // end still posts jobs and may still use the network.
  std::unique_ptr<Host> host_;
  std::atomic<std::uint64_t> clock_{1000000};
  std::atomic<bool> watchdog_{false};
  std::atomic<bool> menuPassword_{false};
  std::atomic<int> storedTraining_{-1};  // TrainingAccepted: -1 none, 0 off, 1 on

  // Guards the four fields below, which the test thread sets or reads while the server answers
  // requests.
  std::mutex replyMutex_;
  std::string releaseLine_ = kUpToDateLine;
  int releaseStatus_ = 200;
  unsigned releaseDelayMs_ = 0;
  int checks_ = 0;
};

// --- Construction and life cycle ---

TEST_F(HostTest, RemovesOnlyOldLeftoversOfTheReplacingWriter) {
  test::TempFolder folder;
  // A leftover is a file name, a dot, digits, a dash, digits and .tmp, in either case. The rows
  // break one condition at a time: too young, no number pair, no name in front, a missing half of
  // the pair, a folder, a date in the future. The row of 61000 ms sits just past the limit of
  // 60000 and can only grow older while the test runs.
  struct Case {
    const wchar_t* name;
    long long ageMs;
    bool directory;
    bool removed;
  } cases[] = {
      {L"settings.ini.4120-3.tmp", 120000, false, true}, {L"RULES.TSV.1-22.TMP", 61000, false, true},
      {L"rules.tsv.88-1.tmp", 10000, false, false},      {L"notes.tmp", 120000, false, false},
      {L"rules.tsv.tmp", 120000, false, false},          {L"4120-3.tmp", 120000, false, false},
      {L".1-2.tmp", 120000, false, false},               {L"x.4120.tmp", 120000, false, false},
      {L"x.4120-.tmp", 120000, false, false},            {L"a.1-2.tmp", 120000, true, false},
      {L"future.ini.5-5.tmp", -120000, false, false},
  };
  for (const Case& c : cases) {
    if (c.directory) {
      ASSERT_TRUE(CreateDirectoryW(folder.child(c.name).c_str(), nullptr));
    } else {
      writeAged(folder.child(c.name), c.ageMs);
    }
  }
  // Two is the number of rows marked as removed. The pattern passed in matches the other rows too,
  // so the stricter name check inside decides, not the wildcard.
  EXPECT_EQ(Host::removeLeftoverTemp(folder.path(), L"*.tmp", 60000), 2);
  for (const Case& c : cases) EXPECT_EQ(exists(folder.child(c.name)), !c.removed) << c.name;
  // A folder that does not exist gives 0 and no failure.
  EXPECT_EQ(Host::removeLeftoverTemp(folder.child(L"missing"), L"*.tmp", 60000), 0);
}

// Leftovers are cleared in the data folder and in its backups folder. In the latter, the names of
// the notes file and of a backup qualify, while other.txt.12-3.tmp stays although it has the same
// ending and age.
TEST_F(HostTest, PrepareRemovesLeftoversAndBuildsTheParts) {
  writeSettings(settingsText());
  writeAged(dataFile(L"settings.ini.4120-3.tmp"), 120000);
  writeAged(dataFile(L"rules.tsv.88-1.tmp"), 10000);
  ASSERT_TRUE(CreateDirectoryW(dataFile(L"backups").c_str(), nullptr));
  const std::wstring backups = dataFile(L"backups");
  writeAged(childPath(backups, L"backup-notes.tsv.12-1.tmp"), 120000);
  writeAged(childPath(backups, L"corvantis-backup-20250101-0000.json.12-2.tmp"), 120000);
  writeAged(childPath(backups, L"other.txt.12-3.tmp"), 120000);
  Host& host = make();
  // The engine does not exist until prepare. A seam that has to be in place when the engine is
  // built must be set between make and prepare.
  EXPECT_FALSE(host.engine);
  host.prepare();
  EXPECT_FALSE(exists(dataFile(L"settings.ini.4120-3.tmp")));
  EXPECT_TRUE(exists(dataFile(L"rules.tsv.88-1.tmp")));
  EXPECT_FALSE(exists(childPath(backups, L"backup-notes.tsv.12-1.tmp")));
  EXPECT_FALSE(exists(childPath(backups, L"corvantis-backup-20250101-0000.json.12-2.tmp")));
  EXPECT_TRUE(exists(childPath(backups, L"other.txt.12-3.tmp")));
  // The message counts the data folder by itself: one file there, although two more went from the
  // backups folder.
  EXPECT_EQ(logCount(L"Removed 1 leftover temporary file(s) of the data files in " + data_.path() + L"."), 1u);
  ASSERT_TRUE(host.engine);
  ASSERT_TRUE(host.files);
  EXPECT_FALSE(host.config.settings.startMonitoringOnLaunch);
  EXPECT_FALSE(host.engine->isRunning());
}

TEST_F(HostTest, LifeCycleStartsStopsAndShutsDownOnce) {
  writeSettings(settingsText());
  Host& host = launch();
  EXPECT_EQ(logCount(L"Corvantis 2.1.128 started as "), 1u);
  EXPECT_FALSE(host.engine->isRunning());
  EXPECT_TRUE(host.files->running());

  owner_.events.clear();
  // The counts of engineChanged below add up without pumping the queue, since these calls tell the
  // owner directly: start 1, pause 2, resume 3, stop 4, start 5. The quiet stop that follows
  // leaves the count at 5.
  host.startMonitoring();
  EXPECT_TRUE(host.engine->isRunning());
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 1u);
  host.setPaused(true);
  EXPECT_TRUE(host.engine->status().paused);
  host.setPaused(false);
  EXPECT_FALSE(host.engine->status().paused);
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 3u);
  host.tick();
  host.stopMonitoring();
  EXPECT_FALSE(host.engine->isRunning());
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 4u);
  host.startMonitoring();
  host.stopEngineQuietly();
  EXPECT_FALSE(host.engine->isRunning());
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 5u);

  host.shutdown();
  EXPECT_TRUE(host.hasShutDown());
  // Shutdown destroys the engine but keeps the file monitor as a stopped object, so code that runs
  // later has to test the engine pointer.
  EXPECT_FALSE(host.engine);
  EXPECT_FALSE(host.files->running());
  // A timer or a second closing path may still call in after the end. A tick and a repeated
  // shutdown must both pass without touching the engine, which is gone.
  host.tick();
  host.shutdown();
  owner_.runPending();
}

// Jobs posted before shutdown (a change, an alert, a rules change) may run after it: the owner hears
// nothing from them.
TEST_F(HostTest, NoEventReachesTheOwnerAfterShutdown) {
  writeSettings(settingsText());
  Host& host = launch();
  owner_.runPending();
  host.startMonitoring();
  ASSERT_TRUE(host.engine->onAlert);
  host.engine->onAlert(Alert{});
  host.rules.onChanged();
  host.shutdown();  // stopping the engine posts its change as well
  EXPECT_GE(owner_.pendingJobs(), 2u);
  // Drops what was recorded up to here, so that the check after it sees the effect of the queued
  // jobs alone.
  owner_.events.clear();
  owner_.runPending();
  EXPECT_TRUE(owner_.events.empty()) << owner_.events.size();
}

// In all cases settings.ini has monitoring at launch off. The service starts it regardless when
// the watchdog is on, while a standalone host ignores the watchdog altogether and reports it as
// off.
TEST_F(HostTest, MonitoringAtLaunchInTheServiceFollowsTheWatchdog) {
  struct Case {
    bool service;
    bool watchdog;
    bool running;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  writeSettings(settingsText());
  for (const Case& c : cases) {
    watchdog_ = c.watchdog;
    Host& host = launch(c.service);
    EXPECT_EQ(host.engine->isRunning(), c.running) << c.service << c.watchdog;
    EXPECT_EQ(host.watchdogOn(), c.service && c.watchdog);
    endHost();
  }
}

TEST_F(HostTest, SessionEndKeepsTheClosingNoticeBack) {
  struct Case {
    bool sessionEnd;
    bool cancelled;
    std::size_t closingNotices;
  } cases[] = {{false, false, 1}, {true, false, 0}, {true, true, 1}};
  writeSettings(settingsText(kTelegram + "App=on\r\n"));
  for (const Case& c : cases) {
    Host& host = launch();
    ASSERT_TRUE(server_.waitForRequests(1, 5000));  // the started notice
    ASSERT_TRUE(host.notifier.waitIdle(5000));
    server_.clearRequests();
    if (c.sessionEnd) host.sessionEnding(true);
    if (c.cancelled) host.sessionEndCancelled();
    // Read without a wait, so the session notice has to be delivered before sessionEnding returns.
    // The closing notice is then the difference: with the end cancelled, 2 messages in all less 1
    // gives 1; without the cancel, 1 less 1 gives 0.
    const std::size_t sessionNotices = telegramBodies().size();
    EXPECT_EQ(sessionNotices, c.sessionEnd ? 1u : 0u);
    host.shutdown();
    // The second call adds no closing notice, since the count below covers both calls.
    host.shutdown();
    EXPECT_EQ(telegramBodies().size() - sessionNotices, c.closingNotices) << c.sessionEnd << c.cancelled;
    EXPECT_EQ(logCount(L"The sign-out or shutdown was cancelled"), c.cancelled ? 1u : 0u);
    endHost();
    Log::instance().clear();
  }
}

TEST_F(HostTest, TelegramTestNeedsARunningNotifier) {
  writeSettings(settingsText());
  Host& host = launch();
  EXPECT_FALSE(host.telegramTest());
  host.postNotice(1, notices::paused(true));
  EXPECT_EQ(host.telegramState().sent, 0u);

  // Changes the settings in memory and lets applySettings start the notifier. The test message
  // needs a running notifier but ignores the notice switches, so of the two calls below one
  // message arrives.
  host.config.settings.telegramEnabled = true;
  host.config.settings.botToken = L"123456:ABCdefGHI";
  host.config.settings.chatId = L"42";
  host.config.settings.notifyProtection = false;
  host.applySettings();
  host.postNotice(1, notices::paused(true));  // its switch is off
  EXPECT_TRUE(host.telegramTest());
  ASSERT_TRUE(server_.waitForRequests(1, 5000));
  ASSERT_TRUE(host.notifier.waitIdle(5000));
  EXPECT_EQ(telegramBodies().size(), 1u);
  // The sender tells of its delivery after it went idle.
  EXPECT_TRUE(owner_.runUntil([this] { return owner_.count(HostEventKind::telegramChanged) >= 1; }, 5000));
}

// --- Events and hooks ---

TEST_F(HostTest, EngineChangesBetweenTwoRunsGiveOneEvent) {
  writeSettings(settingsText());
  Host& host = launch();
  owner_.events.clear();
  // The first call posts a job and the other 999 find it still waiting. Once it has run, the next
  // change has to post again, or the owner would miss every later one.
  for (int i = 0; i < 1000; ++i) host.engine->onChanged();
  EXPECT_EQ(owner_.pendingJobs(), 1u);
  owner_.runPending();
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 1u);
  host.engine->onChanged();
  owner_.runPending();
  EXPECT_EQ(owner_.count(HostEventKind::engineChanged), 2u);
}

TEST_F(HostTest, AlertsAreDrainedInOrderByTheFirstJob) {
  for (bool popups : {true, false}) {
    // Held=on continues the [Telegram] section that kTelegram ends in, and a new [General]
    // follows. The popup switch governs the events for the owner alone: with it off no alert event
    // comes, yet three Telegram messages still go out.
    writeSettings(settingsText(kTelegram + "Held=on\r\n[General]\r\nPopupAlerts=" + (popups ? "on" : "off") + "\r\n"));
    Host& host = launch();
    owner_.events.clear();
    server_.clearRequests();
    for (std::uint64_t id = 1; id <= 3; ++id) {
      Alert alert;
      alert.id = id;
      alert.name = L"held" + std::to_wstring(id) + L".exe";
      alert.path = L"C:\\Test\\" + alert.name;
      host.engine->onAlert(alert);
    }
    // Unlike engine changes, alerts are not merged: three alerts leave three jobs, and the ids
    // must come out as 1, 2, 3.
    EXPECT_EQ(owner_.pendingJobs(), 3u);
    owner_.runPending();
    std::vector<std::uint64_t> ids;
    for (const HostEvent& event : owner_.events)
      if (event.kind == HostEventKind::alert) ids.push_back(event.alert.id);
    EXPECT_EQ(ids, popups ? std::vector<std::uint64_t>({1, 2, 3}) : std::vector<std::uint64_t>()) << popups;
    EXPECT_TRUE(server_.waitForRequests(3, 10000)) << popups;
    EXPECT_TRUE(host.notifier.waitIdle(5000));
    EXPECT_EQ(telegramBodies().size(), 3u);
    endHost();
  }
}

TEST_F(HostTest, AutostartRowsFollowTheirSwitches) {
  for (bool alerts : {true, false}) {
    writeSettings(settingsText(std::string("[Autoruns]\r\nAlerts=") + (alerts ? "on" : "off") + "\r\n"));
    Host& host = launch();
    owner_.events.clear();
    AutorunRow row;
    row.id = 7;
    row.name = L"Updater";
    host.engine->onAutorunRow(row);
    // The same row twice gives two events, so rows are passed on one by one and not dropped as
    // repeats of an id.
    host.engine->onAutorunRow(row);
    owner_.runPending();
    EXPECT_EQ(owner_.count(HostEventKind::autorunRow), alerts ? 2u : 0u);
    if (alerts) { EXPECT_EQ(owner_.events.front().autorun.name, L"Updater"); }
    endHost();
  }
}

TEST_F(HostTest, RuleChangesReachTheOwner) {
  writeSettings(settingsText());
  Host& host = launch();
  owner_.events.clear();
  ASSERT_TRUE(host.rules.onChanged);
  host.rules.onChanged();
  owner_.runPending();
  EXPECT_EQ(owner_.count(HostEventKind::rulesChanged), 1u);
  // Reports straight from the call, which is why the counts rise with no run of the queue in
  // between. A change told by the rules themselves goes through a posted job.
  host.reloadAll();
  EXPECT_EQ(owner_.count(HostEventKind::rulesChanged), 2u);
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 1u);
}

// A flood of rule changes (a user clearing a list a thousand times a second) leaves one job on the
// host thread, which re-checks once for each acting session the changes came from; a change after
// that job took them posts again.
TEST_F(HostTest, RuleChangesBetweenTwoRunsLeaveOneJob) {
  struct Flood {
    const char* name;
    std::vector<ActingSession> from;  // taken by turn
  };
  const ActingSession every;
  const ActingSession one{false, 1, L"S-1-5-21-1-1-1-1001"};
  const ActingSession other{false, 2, L"S-1-5-21-1-1-1-1002"};
  const Flood floods[] = {
      {"one user", {one}},
      {"two users", {one, other}},
      {"a user and an administrator", {one, every}},
  };
  writeSettings(settingsText());
  Host& host = launch();
  ASSERT_TRUE(host.rules.onChanged);
  for (const Flood& flood : floods) {
    owner_.events.clear();
    for (std::size_t i = 0; i < 1000; ++i) {
      // The acting session holds for one pass of the loop and is taken by i modulo the number of
      // sessions. With two users, even passes belong to the first and odd ones to the second, 500
      // changes each, and still one job may wait.
      ScopedActingSession acting(flood.from[i % flood.from.size()]);
      host.rules.onChanged();
    }
    EXPECT_EQ(owner_.pendingJobs(), 1u) << flood.name;
    owner_.runPending();
    EXPECT_EQ(owner_.count(HostEventKind::rulesChanged), 1u) << flood.name;
    // Shows that the job took the collected changes with it: a change that finds the old mark
    // still set would post nothing and be lost.
    host.rules.onChanged();
    EXPECT_EQ(owner_.pendingJobs(), 1u) << flood.name;
    owner_.runPending();
    EXPECT_EQ(owner_.count(HostEventKind::rulesChanged), 2u) << flood.name;
  }
}

// A notice comes from comparing the state at a tick with the state at the tick before. Five ticks
// give three messages: the first has nothing to compare with, the second sees no difference, then
// stopped, started and resumed follow. A pause that lies in the same interval as a start is
// covered by the start.
TEST_F(HostTest, StateNoticesSkipTheFirstTickAndAPauseBetweenTicks) {
  writeSettings(settingsText(kTelegram + "Protection=on\r\n"));
  Host& host = launch();
  host.startMonitoring();
  host.tick();  // records only
  host.setPaused(true);
  host.setPaused(false);
  host.tick();  // paused and resumed between two ticks: nothing
  host.stopMonitoring();
  host.tick();  // one protection notice
  host.startMonitoring();
  host.setPaused(true);
  host.tick();  // started (the pause is not told by itself)
  host.setPaused(false);
  host.tick();  // resumed
  ASSERT_TRUE(server_.waitForRequests(3, 10000));
  ASSERT_TRUE(host.notifier.waitIdle(5000));
  const std::vector<std::string> bodies = telegramBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("Monitoring stopped"), std::string::npos);
  EXPECT_NE(bodies[1].find("Monitoring started"), std::string::npos);
  EXPECT_NE(bodies[2].find("Monitoring resumed"), std::string::npos);
}

TEST_F(HostTest, TickTakesTheSettingsBackOnceTheFileIsReadableAgain) {
  writeSettings(settingsText());
  Host& host = launch();
  {
    // A share mode of 0 makes other opens of the file fail while this handle lives. The block
    // closes it, and the next tick can read the settings again.
    Handle locked(CreateFileW(dataFile(L"settings.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    host.settingsChanged();
    EXPECT_TRUE(host.config.readFailed);
    host.tick();  // still locked
    EXPECT_TRUE(host.config.readFailed);
  }
  owner_.events.clear();
  host.tick();
  EXPECT_FALSE(host.config.readFailed);
  EXPECT_EQ(logCount(L"settings.ini could be read again: its settings are in use."), 1u);
  EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), 1u);
  // With the failed read made good, a further tick has nothing to take back and sends no second
  // event.
  host.tick();
  EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), 1u);
}

TEST_F(HostTest, DropperIsAnotherProcessThatWroteWithinTenMinutes) {
  writeSettings(settingsText());
  test::TempFolder programs;
  const std::wstring dropper = programs.child(L"dropper.exe");
  const std::wstring program = programs.child(L"dropped.exe");
  const std::wstring nameless = programs.child(L"nameless.exe");
  for (const std::wstring& file : {dropper, program, nameless}) ASSERT_TRUE(test::writeFileBytes(file, "MZ"));
  // Two seconds ahead in steps of 100 ns, so that the recorded changes are not earlier than the
  // real write times of the files made above.
  const std::uint64_t written = nowFileTime() + 20000000;  // after every file above was written
  std::atomic<std::uint64_t> fileClock{written};
  Host& host = make();
  host.seams.files.clock = [&fileClock] { return fileClock.load(); };
  // Pid 4120 alone has an image path. The writer with pid 5150 can therefore be named by its
  // number only, as the last case expects.
  host.seams.files.processFacts.imagePath = [dropper](std::uint32_t pid) -> std::wstring {
    return pid == 4120 ? dropper : L"";
  };
  // The creation time is ten times the pid, so 4120 began at 41200. A row with that pid and that
  // time is the writer itself; with 99 the pid belongs to a later process, and with 0 nothing
  // proves them the same, so the writer is named in both.
  host.seams.files.processFacts.createTime = [](std::uint32_t pid) -> std::uint64_t { return pid * 10ull; };
  host.seams.files.processFacts.parentPid = [](std::uint32_t) -> std::uint32_t { return 0; };
  host.prepare();
  // Needed by hand because this test prepares the host without launching it.
  host.files->setOptions(FileMonitor::optionsFromSettings(host.config.settings));
  host.files->recordChange(FileChangeKind::Created, program, L"", 4120, false, 0);
  host.files->recordChange(FileChangeKind::Created, nameless, L"", 5150, false, 0);

  struct Case {
    std::wstring path;
    std::uint32_t pid;
    std::uint64_t started;
    std::uint64_t minutesLater;
    std::wstring dropper;
  } cases[] = {
      {program, 777, 7770, 9, L"dropper.exe"},
      {program, 777, 7770, 11, L""},
      {program, 4120, 41200, 1, L""},          // the program's own process
      {program, 4120, 99, 1, L"dropper.exe"},  // the pid was used again
      {program, 4120, 0, 1, L"dropper.exe"},   // a creation time unknown
      {nameless, 777, 7770, 1, L"pid 5150"},
  };
  for (const Case& c : cases) {
    // One minute is 600000000 steps of 100 ns. Nine minutes after the write the dropper is named
    // and droppedMsBeforeRun is 540000; eleven minutes after, the row stays blank.
    fileClock = written + c.minutesLater * 600000000ull;
    ProcessRow row;
    row.path = c.path;
    row.pid = c.pid;
    row.started = c.started;
    host.noteDropper(row);
    EXPECT_EQ(row.droppedBy, c.dropper) << c.path << " " << c.pid << " " << c.minutesLater;
    if (!c.dropper.empty()) { EXPECT_EQ(row.droppedMsBeforeRun, c.minutesLater * 60000); }
    if (c.dropper == L"dropper.exe") { EXPECT_EQ(row.dropperPath, dropper); }
  }

  // The engine's writer question goes through the host.
  fileClock = written + 600000000ull;
  ProgramWriter writer;
  ASSERT_TRUE(host.engine->whoWrote);
  EXPECT_TRUE(host.engine->whoWrote(program, writer));
  EXPECT_EQ(writer.path, dropper);
  EXPECT_EQ(writer.name, L"dropper.exe");
  std::wstring writerPath = L"untouched";
  std::wstring writerName = L"untouched";
  // When no writer is known, the two output strings keep what the caller had in them.
  EXPECT_FALSE(host.whoWrote(programs.child(L"never-written.exe"), writerPath, writerName));
  EXPECT_EQ(writerPath, L"untouched");
  EXPECT_EQ(writerName, L"untouched");
}

// --- Settings, training and the watchdog ---

TEST_F(HostTest, WatchdogWithMenuPasswordKeepsTrainingOff) {
  struct Case {
    bool menu;
    bool training;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    writeSettings(settingsText("[Monitoring]\r\nTrainingMode=off\r\n"));
    setWatchdogRules(true, true, c.menu);
    storedTraining_ = 0;
    Host& host = launch(true);
    owner_.events.clear();
    Log::instance().clear();
    // Plays a hand edit of settings.ini while the service runs. Under the watchdog with the menu
    // password, the host does not just ignore the edit: it writes training off back to the file.
    writeSettings(settingsText("[Monitoring]\r\nTrainingMode=on\r\n"));
    host.settingsChanged();
    EXPECT_EQ(host.config.settings.trainingMode, c.training) << c.menu;
    EXPECT_EQ(host.isTraining(), c.training);
    EXPECT_EQ(fileTrainingMode(), c.training);
    // The fallback is the opposite of the expected answer, so a pass means a stored value: still 0
    // when the change was refused, now 1 when it was taken.
    EXPECT_EQ(accepted(!c.training), c.training);
    EXPECT_EQ(logCount(L"Watchdog: training mode stays off."), c.training ? 0u : 1u);
    EXPECT_GE(owner_.count(HostEventKind::settingsChanged), 1u);
    endHost();
  }
}

TEST_F(HostTest, SetTrainingGoesOnAgainstTheWatchdog) {
  writeSettings(settingsText());
  setWatchdogRules(true, true, true);
  storedTraining_ = 0;
  Host& host = launch(true);
  owner_.events.clear();
  // The host's own switch also stores the acceptance, which an edit of the file does not have.
  // That is why the settings read again below keep training on under the same watchdog rules.
  host.setTraining(true);
  EXPECT_TRUE(host.isTraining());
  EXPECT_TRUE(fileTrainingMode());
  EXPECT_TRUE(accepted(false));
  EXPECT_EQ(logCount(L"Training mode enabled"), 1u);
  EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), 1u);
  host.settingsChanged();
  EXPECT_TRUE(host.config.settings.trainingMode);
  host.setTraining(false);
  EXPECT_FALSE(host.isTraining());
  EXPECT_FALSE(accepted(true));
  host.saveTrainingAccepted();
  EXPECT_FALSE(accepted(true));
}

// Asking for the mode already in force writes nothing and tells no window: a window may ask for it
// again and again.
TEST_F(HostTest, SetTrainingToTheModeInForceChangesNothing) {
  for (bool on : {false, true}) {
    const std::string settings = settingsText(on ? "[Monitoring]\r\nTrainingMode=on\r\n" : "");
    writeSettings(settings);
    storedTraining_ = on ? 1 : 0;
    Host& host = launch(true);
    ASSERT_EQ(host.isTraining(), on);
    owner_.events.clear();
    Log::instance().clear();
    // A line added on disk meanwhile stays: the settings are not written again.
    const std::string onDisk = settings + "; a line of the user's own\r\n";
    writeSettings(onDisk);
    host.setTraining(on);
    EXPECT_EQ(host.isTraining(), on);
    EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), 0u) << on;
    EXPECT_EQ(logCount(on ? L"Training mode enabled" : L"Training mode disabled"), 0u);
    EXPECT_EQ(test::readFileBytes(dataFile(L"settings.ini")), onDisk);
    host.setTraining(!on);
    EXPECT_EQ(host.isTraining(), !on);
    EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), 1u) << "a change is told";
    endHost();
  }
}

// The service meets a training mode that was never accepted and clears it in memory and on disk
// already in prepare. A standalone host with the same machine switches keeps both.
TEST_F(HostTest, PrepareAppliesTheWatchdogRuleOnlyInTheService) {
  for (bool service : {true, false}) {
    writeSettings(settingsText("[Monitoring]\r\nTrainingMode=on\r\n"));
    setWatchdogRules(true, true, true);
    storedTraining_ = 0;
    Host& host = make(service);
    host.prepare();
    EXPECT_EQ(host.config.settings.trainingMode, !service) << service;
    EXPECT_EQ(host.isTraining(), !service);
    EXPECT_EQ(fileTrainingMode(), !service);
    endHost();
  }
}

TEST_F(HostTest, FilesSettingsTellTheServiceWindows) {
  for (bool service : {true, false}) {
    writeSettings(settingsText());
    Host& host = launch(service);
    owner_.events.clear();
    host.filesSettingsChanged();
    EXPECT_EQ(owner_.count(HostEventKind::settingsChanged), service ? 1u : 0u);
    endHost();
  }
}

// However the settings are read again, only a new key starts the quota and its marks again: a
// read that keeps the key (a window's settings, a reload a window may ask for) queries nothing.
TEST_F(HostTest, OnlyANewVirusTotalKeyResetsTheQuota) {
  // Has to be set before the launch, since a key in the settings leads to a quota query by itself.
  endpoints::test_seams::setVirusTotal({L"127.0.0.1", server_.port(), false});
  // The key is part of the request path, so queries can be told apart by key and those for an
  // older key do not count for a newer one.
  auto quotaQueries = [this](const std::string& key) {
    std::size_t n = 0;
    for (const HttpRequest& request : server_.requests())
      if (request.path.find(key + "/overall_quotas") != std::string::npos) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(Host&)> readAgain;
  };
  const Case cases[] = {
      {"settings changed", [](Host& host) { host.settingsChanged(); }},
      {"everything read again", [](Host& host) { host.reloadAll(); }},
      {"read again with the rules read", [](Host& host) { host.reloadAll(true); }},
  };
  std::string key(64, 'a');
  writeSettings(settingsText("[Reputation]\r\nVirusTotalKey=" + key + "\r\n"));
  Host& host = launch();
  // Real time for the launch's own query to arrive, so that it is not taken for one caused by the
  // first case.
  owner_.runFor(700);
  char next = 'b';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = quotaQueries(key);
    c.readAgain(host);
    owner_.runFor(700);
    EXPECT_EQ(quotaQueries(key), before);
    // The keys run through 64 times b, c and d. No query can have used the new key before, so one
    // request with it proves the reset.
    key.assign(64, next++);
    writeSettings(settingsText("[Reputation]\r\nVirusTotalKey=" + key + "\r\n"));
    c.readAgain(host);
    EXPECT_TRUE(owner_.runUntil([&] { return quotaQueries(key) > 0; }, 10000));
  }
}

// --- Update checks ---

TEST_F(HostTest, ChecksOffOrAskNeverCheck) {
  setRelease(kOfferLine);
  for (const char* check : {"ask", "off"}) {
    writeSettings(settingsText(std::string("[Updates]\r\nCheck=") + check + "\r\n"));
    Host& host = launch();
    host.checkForUpdate(true, true);
    EXPECT_FALSE(host.isUpdateBusy());
    // A whole day on the clock, twice the longest period between automatic checks, so a tick that
    // wanted to check would do so.
    clock_ += 86400000;
    host.tick();
    EXPECT_FALSE(host.isUpdateBusy());
    EXPECT_EQ(host.updateState.state, 0);
    endHost();
  }
  EXPECT_EQ(checks(), 0);
}

TEST_F(HostTest, FailedAutomaticChecksBackOff) {
  setRelease("", 500);
  writeSettings(settingsText("[Updates]\r\nCheck=on\r\n"));
  Host& host = launch();  // checks at once
  // The wait after a failed check grows from 1 minute to 5, to 30 and then to 12 hours. The clock
  // stands at 1000000 when the launch's check fails, so the next is due at 1060000, and after that
  // one fails at 1360000.
  const std::uint64_t periods[] = {60000, 300000, 1800000, 43200000};
  for (std::uint64_t period : periods) {
    if (period != periods[0]) {
      // One millisecond early must start nothing, and the exact time must start the check. As the
      // clock stands still during a check, the period measured afterwards is exact.
      clock_ = host.nextAutoCheckAt() - 1;
      host.tick();
      EXPECT_FALSE(host.isUpdateBusy());
      clock_ = host.nextAutoCheckAt();
      host.tick();
      EXPECT_TRUE(host.isUpdateBusy());
    }
    ASSERT_TRUE(waitIdle(host));
    EXPECT_EQ(host.nextAutoCheckAt() - clock_, period);
    EXPECT_EQ(host.updateState.state, 0);
    EXPECT_TRUE(host.updateState.failed);
  }
  EXPECT_EQ(host.autoCheckFailureCount(), 4);
  // Four failures in a row leave a single log line. The success below ends the run, sets the count
  // to 0 and is logged once as well. The five requests are these four and that one.
  EXPECT_EQ(logCount(L"The automatic update check failed."), 1u);

  setRelease(kUpToDateLine);
  host.checkForUpdate(false, true);
  ASSERT_TRUE(waitIdle(host));
  EXPECT_EQ(host.autoCheckFailureCount(), 0);
  EXPECT_EQ(host.nextAutoCheckAt() - clock_, 43200000u);
  EXPECT_EQ(logCount(L"The update server answers again."), 1u);
  EXPECT_TRUE(host.updateState.upToDate);
  EXPECT_EQ(checks(), 5);
}

TEST_F(HostTest, OfferStaysWhenAManualCheckFails) {
  setRelease(kOfferLine);
  writeSettings(settingsText("[Updates]\r\nCheck=on\r\n"));
  Host& host = launch();
  ASSERT_TRUE(waitIdle(host));
  EXPECT_EQ(host.updateState.state, 2);
  EXPECT_EQ(host.updateState.version, L"2.2.0");
  EXPECT_EQ(host.updateState.link, server_.baseUrlW() + L"/updates/Setup-2.2.0.exe");
  ASSERT_EQ(owner_.count(HostEventKind::updateOffer), 1u);

  setRelease("", 503);
  host.checkForUpdate(true, false);
  // The state turns to 1 within the call itself, before the worker has answered. After the failure
  // it goes back to 2, because the earlier offer still stands, with failed set beside it.
  EXPECT_EQ(host.updateState.state, 1);
  ASSERT_TRUE(waitIdle(host));
  EXPECT_EQ(host.updateState.state, 2);
  EXPECT_TRUE(host.updateState.failed);
  EXPECT_FALSE(host.updateState.message.empty());
  ASSERT_TRUE(host.offeredRelease());
  EXPECT_EQ(host.offeredRelease()->version, "2.2.0");
  EXPECT_EQ(host.autoCheckFailureCount(), 0);  // a manual failure does not count
  const HostEvent& last = owner_.events.back();
  EXPECT_EQ(last.kind, HostEventKind::updateOffer);
  EXPECT_TRUE(last.manual);
  EXPECT_FALSE(last.offer);
  // The event carries the result of this one check, which found nothing, while updateState carries
  // what the host still has to offer.
  EXPECT_EQ(last.check.state, 0);
}

TEST_F(HostTest, TheSameReleaseIsAnnouncedOnce) {
  setRelease(kOfferLine);
  writeSettings(settingsText("[Updates]\r\nCheck=on\r\n" + kTelegram + "Updates=on\r\n"));
  Host& host = launch();
  ASSERT_TRUE(waitIdle(host));
  ASSERT_TRUE(server_.waitForRequests(2, 5000));  // the check and the notice
  const std::wstring message = host.updateState.message;
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(logCount(message), 1u);

  // The second check finds the same release. The event still goes to the owner with a check state
  // of 2, but offer is false, and neither the log nor Telegram hears of it again.
  host.checkForUpdate(false, true);
  ASSERT_TRUE(waitIdle(host));
  ASSERT_TRUE(host.notifier.waitIdle(5000));
  EXPECT_EQ(logCount(message), 1u);
  EXPECT_EQ(telegramBodies().size(), 1u);
  const HostEvent& last = owner_.events.back();
  EXPECT_EQ(last.kind, HostEventKind::updateOffer);
  EXPECT_FALSE(last.offer);
  EXPECT_EQ(last.check.state, 2);
}

TEST_F(HostTest, SwitchingChecksOffStopsTheRunningCheck) {
  Host& host = launchChecking(1500);
  host.config.settings.updateCheck = 2;
  host.applySettings();
  ASSERT_TRUE(waitIdle(host));
  // Time for a late result or an unwanted second check to show up. The one request counted is the
  // check that was cancelled.
  owner_.runFor(300);
  EXPECT_EQ(host.updateState.state, 0);
  EXPECT_FALSE(host.offeredRelease());
  EXPECT_EQ(checks(), 1);
}

TEST_F(HostTest, ACancelledCheckStartsAgainWhileChecksStayOn) {
  Host& host = launchChecking(1500);
  host.config.settings.updateCheck = 2;
  host.applySettings();
  host.config.settings.updateCheck = 1;
  host.applySettings();  // busy: no second worker now
  // Also takes the delay away for the next check; the one in flight keeps its 1500 ms. The new
  // check does not begin with applySettings but once the cancelled one has ended, so the wait asks
  // for a second request as well as for an idle host.
  setRelease(kOfferLine);
  ASSERT_TRUE(owner_.runUntil([&] { return checks() >= 2 && !host.isUpdateBusy(); }, 20000));
  EXPECT_EQ(host.updateState.state, 2);
}

// A cancelled check used to start itself again after shutdown: that thread was never joined and the
// host's destruction ended the process.
TEST_F(HostTest, NoCheckOrInstallStartsOnceShutDownBegan) {
  Host& host = launchChecking(1500);
  host.shutdown();  // cancels and joins the worker; its result is still queued
  owner_.runPending();
  EXPECT_FALSE(host.isUpdateBusy());
  host.checkForUpdate(true, true);
  host.installUpdate();
  EXPECT_FALSE(host.isUpdateBusy());
  EXPECT_FALSE(host.isInstalling());
  owner_.runFor(300);
  EXPECT_EQ(checks(), 1);
  host_.reset();
}

TEST_F(HostTest, DestructionJoinsARunningCheck) {
  launchChecking(1000);
  host_.reset();
  EXPECT_EQ(checks(), 1);
}

TEST_F(HostTest, JobsRunAfterTheHostsEndDoNothing) {
  writeSettings(settingsText());
  Host& host = launch();
  host.engine->onChanged();
  Alert alert;
  alert.id = 1;
  host.engine->onAlert(alert);
  ASSERT_GE(owner_.pendingJobs(), 2u);
  owner_.events.clear();
  // The queue is left as it is on purpose, unlike in endHost. The jobs run when the host no longer
  // exists, so they have to notice its end by something that outlives it.
  host_.reset();
  owner_.runPending();
  EXPECT_TRUE(owner_.events.empty());
}

TEST_F(HostTest, RequiredReleaseInstallsAtOnceUnlessItsSetupFailedTwice) {
  const std::wstring attemptPath = update::attemptFile();
  const std::wstring updateFolder = update::updateFolder();
  for (bool blocked : {false, true}) {
    // The record of attempts lies where the update client keeps it, so one left by an earlier case
    // would block the case that expects an install.
    DeleteFileW(attemptPath.c_str());
    if (blocked) {
      ASSERT_TRUE(createFolders(updateFolder));
      update::Attempt attempt;
      attempt.version = "2.2.0";
      // Version and hash equal those of the offered release, and a count of 2 is what keeps it
      // from installing by itself.
      attempt.sha256 = kHash;
      attempt.time = nowFileTime();
      attempt.count = 2;
      ASSERT_TRUE(update::writeAttempt(attemptPath, attempt));
    }
    setRelease(kRequiredLine);
    writeSettings(settingsText("[Updates]\r\nCheck=on\r\n"));
    int installs = 0;
    Host& host = make();
    // Set before prepare and launch, because the check at launch leads straight to the install
    // when the release is required.
    host.seams.install = [&installs](const update::Release&, std::function<void(int)>,
                                     std::function<void(const std::wstring&)>, std::function<bool()>,
                                     const std::atomic<bool>*) {
      ++installs;
      return update::Result{false, L"Refused by the test."};
    };
    host.prepare();
    host.launch();
    ASSERT_TRUE(owner_.runUntil([&] { return !host.isUpdateBusy() && !host.isInstalling(); }, 20000));
    EXPECT_EQ(installs, blocked ? 0 : 1) << blocked;
    EXPECT_EQ(host.updateState.state, 2);
    EXPECT_TRUE(host.updateState.failed);
    if (blocked) {
      update::Attempt attempt;
      ASSERT_TRUE(update::readAttempt(attemptPath, attempt));
      EXPECT_EQ(host.updateState.message, update::attemptMessage(attempt, update::ownVersion()));
      EXPECT_EQ(logCount(host.updateState.message), 1u);
      HostEvent offer;
      for (const HostEvent& event : owner_.events)
        if (event.kind == HostEventKind::updateOffer) offer = event;
      // The last offer told to the owner has the required flag taken off when the install is
      // blocked, although the server's line still has it set.
      EXPECT_FALSE(offer.check.release.required);
      host.checkForUpdate(false, true);  // told once per version
      ASSERT_TRUE(waitIdle(host));
      EXPECT_EQ(logCount(host.updateState.message), 1u);
    } else {
      EXPECT_EQ(host.updateState.message, L"Update failed: Refused by the test.");
      EXPECT_EQ(logCount(L"This update is required and installs now."), 1u);
      // The hand-over event comes for a refused install as well, so a listener has to read its
      // handedOver flag.
      EXPECT_EQ(owner_.count(HostEventKind::updateHandover), 1u);
    }
    endHost();
    owner_.events.clear();
    Log::instance().clear();
  }
  DeleteFileW(attemptPath.c_str());
  // Removes the folder only if it is empty, so other content in it survives.
  RemoveDirectoryW(updateFolder.c_str());
}

// --- Install and hand-over ---

class HostInstallTest : public HostTest {
 protected:
  HostInstallTest() {
    // The true hash of the bytes the server sends, so that the download passes the real
    // verification.
    installerHash_ = hashBuffer(kInstallerBytes);
    offerLine_ = "2.2.0:0:" + toUtf8(installerHash_) + ":Setup-2.2.0.exe";
    // A manual-reset event that begins signalled: the recorded installer start goes through at
    // once until a test resets it to hold the worker there.
    proceed_.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  }

  // The update client's real download and verification against the test's server; the installer's
  // start is recorded, never made.
  Host& makeInstalling(const std::string& settings) {
    setRelease(offerLine_);
    writeSettings(settingsText("[Updates]\r\nCheck=on\r\n" + settings));
    Host& host = make();
    host.seams.install = [this](const update::Release& release, std::function<void(int)> progress,
                                std::function<void(const std::wstring&)> log, std::function<bool()> ready,
                                const std::atomic<bool>* cancel) {
      update::InstallJob job;
      job.baseUrl = server_.baseUrlW() + L"/updates/";
      job.folder = downloads_.path() + L"\\";
      job.waitUnitMs = 1;
      job.progress = std::move(progress);
      job.log = std::move(log);
      // The worker calls this before the installer starts and waits in it for the host thread to
      // stop monitoring. A test therefore has to pump the queue during an install.
      job.stopMonitoring = std::move(ready);
      job.cancel = cancel;
      job.launchInstaller = [this](const std::wstring& installer, const std::wstring&, std::uint32_t&) {
        launched_.push_back(installer);
        // Lets a test stop the worker at the moment Setup starts. The limit of 20 seconds keeps a
        // failed test from hanging the host's end, which joins this thread.
        WaitForSingleObject(proceed_.get(), 20000);
        return true;
      };
      return update::runInstall(release, job);
    };
    host.prepare();
    host.launch();
    // The check at launch has to bring the offer first, since installUpdate does nothing without
    // one.
    EXPECT_TRUE(waitIdle(host));
    EXPECT_EQ(host.updateState.state, 2);
    return host;
  }

  std::wstring installerHash_;
  std::string offerLine_;
  test::TempFolder downloads_;
  Handle proceed_;
  std::vector<std::wstring> launched_;  // worker thread; read after it ended
};

TEST_F(HostInstallTest, HandOverThenTimeOutStartsMonitoringOnlyWhenTheUpdateStoppedIt) {
  for (bool monitoring : {true, false}) {
    Host& host = makeInstalling(monitoring ? "[General]\r\nStartMonitoringOnLaunch=on\r\n" : "");
    EXPECT_EQ(host.engine->isRunning(), monitoring);
    clock_ = 1;  // a hand-over right after the system started still counts
    host.installUpdate();
    EXPECT_EQ(host.updateState.state, 3);
    EXPECT_TRUE(host.isInstalling());
    ASSERT_TRUE(owner_.runUntil([&] { return !host.isUpdateBusy(); }, 30000));
    EXPECT_EQ(host.updateState.state, 4) << host.updateState.message;
    EXPECT_TRUE(host.isSetupPending());
    EXPECT_FALSE(host.engine->isRunning());
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0], downloads_.path() + L"\\Setup-2.2.0.exe");
    EXPECT_EQ(logCount(L"Monitoring stops for the update"), monitoring ? 1u : 0u);
    ASSERT_EQ(owner_.count(HostEventKind::updateHandover), 1u);
    for (const HostEvent& event : owner_.events)
      if (event.kind == HostEventKind::updateHandover) { EXPECT_TRUE(event.handedOver); }

    host.installUpdate();  // one install at a time
    EXPECT_EQ(host.updateState.state, 4);
    // The hand-over happened at 1, so 599999 ms later the host still waits, and 600000 ms later it
    // gives up and returns to the offer.
    clock_ = 1 + 599999;
    host.tick();
    EXPECT_TRUE(host.isInstalling());
    clock_ = 1 + 600000;
    host.tick();
    EXPECT_FALSE(host.isInstalling());
    EXPECT_FALSE(host.isSetupPending());
    EXPECT_EQ(host.updateState.state, 2);
    EXPECT_TRUE(host.updateState.failed);
    EXPECT_EQ(host.updateState.message, kTimeoutMessage);
    // Monitoring comes back if the update had stopped it. If it was off before the update, the
    // time-out leaves it off.
    EXPECT_EQ(host.engine->isRunning(), monitoring);
    EXPECT_EQ(logCount(std::wstring(kTimeoutMessage) + L" Monitoring starts again."), monitoring ? 1u : 0u);
    // One line in total, so the message with the added words about monitoring replaces the plain
    // one and does not follow it.
    EXPECT_EQ(logCount(kTimeoutMessage), 1u);
    endHost();
    owner_.events.clear();
    launched_.clear();
    Log::instance().clear();
    clock_ = 1000000;
  }
}

TEST_F(HostInstallTest, StartingMonitoringWhileSetupStartsIsRefusedThenEndsTheWait) {
  Host& host = makeInstalling("");
  // Holds the worker inside the installer's start: monitoring has been stopped, yet the hand-over
  // is not complete, so the state is still 3. Starting monitoring in this gap is refused.
  ResetEvent(proceed_.get());
  host.installUpdate();
  ASSERT_TRUE(owner_.runUntil([&] { return host.isSetupPending(); }, 30000));
  EXPECT_EQ(host.updateState.state, 3);
  host.startMonitoring();
  EXPECT_FALSE(host.engine->isRunning());
  EXPECT_EQ(logCount(L"Monitoring was not started: the update's Setup is about to start."), 1u);

  SetEvent(proceed_.get());
  ASSERT_TRUE(owner_.runUntil([&] { return !host.isUpdateBusy(); }, 30000));
  EXPECT_EQ(host.updateState.state, 4);
  // After the hand-over, at state 4, the same call is accepted. It ends the wait for Setup and
  // puts the release back on offer.
  host.startMonitoring();
  EXPECT_TRUE(host.engine->isRunning());
  EXPECT_EQ(logCount(L"Monitoring was started by hand before the update's Setup took over."), 1u);
  EXPECT_EQ(host.updateState.state, 2);
  EXPECT_FALSE(host.isInstalling());
  EXPECT_FALSE(host.isSetupPending());
}

TEST_F(HostInstallTest, ClosingNoticeNamesTheVersionBeingInstalled) {
  Host& host = makeInstalling(kTelegram + "App=on\r\nUpdates=off\r\n");
  ASSERT_TRUE(host.notifier.waitIdle(5000));
  host.installUpdate();
  ASSERT_TRUE(owner_.runUntil([&] { return !host.isUpdateBusy(); }, 30000));
  ASSERT_EQ(host.updateState.state, 4);
  const std::size_t before = telegramBodies().size();
  host.shutdown();
  const std::vector<std::string> bodies = telegramBodies();
  ASSERT_EQ(bodies.size(), before + 1);
  EXPECT_NE(bodies.back().find("2.2.0"), std::string::npos) << bodies.back();
}

TEST_F(HostInstallTest, ChecksSwitchedOffBeforeTheInstallerStartsStopTheUpdate) {
  Host& host = makeInstalling("");
  host.installUpdate();
  // Changed without applySettings, so nothing cancels the worker from outside. The job that should
  // stop monitoring reads the setting when it runs, and that is what ends the update.
  host.config.settings.updateCheck = 2;  // the stop job finds checks off
  ASSERT_TRUE(owner_.runUntil([&] { return !host.isUpdateBusy(); }, 30000));
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(host.updateState.state, 0);
  EXPECT_FALSE(host.offeredRelease());
  EXPECT_FALSE(host.isInstalling());
  EXPECT_EQ(logCount(L"The update was stopped. Nothing was installed."), 1u);
  owner_.runFor(300);
  EXPECT_EQ(checks(), 1);  // checks are off: no new check
}

TEST_F(HostInstallTest, InstallNeedsChecksOnAndAnOffer) {
  Host& host = makeInstalling("");
  host.config.settings.updateCheck = 0;
  host.installUpdate();
  EXPECT_FALSE(host.isInstalling());
  host.config.settings.updateCheck = 1;
  setRelease(kUpToDateLine);
  // This check answers with the running version, which withdraws the earlier offer. The two calls
  // of installUpdate that follow are refused for different reasons: first a busy check, then no
  // offer.
  host.checkForUpdate(true, true);
  host.installUpdate();  // a check runs
  EXPECT_FALSE(host.isInstalling());
  ASSERT_TRUE(waitIdle(host));
  EXPECT_FALSE(host.offeredRelease());
  host.installUpdate();  // nothing on offer
  EXPECT_FALSE(host.isInstalling());
  EXPECT_EQ(host.updateState.state, 0);
}

// The worker waits for the host thread only up to its limit, and never once shutdown set cancel.
TEST_F(HostInstallTest, TheStopForTheInstallerIsGivenUpWhenTheHostThreadIsBusy) {
  for (bool shutdown : {false, true}) {
    Host& host = makeInstalling("[General]\r\nStartMonitoringOnLaunch=on\r\n");
    std::atomic<int> readyAnswer{-1};
    std::atomic<std::uint64_t> waitedMs{0};
    host.seams.install = [&](const update::Release&, std::function<void(int)>, std::function<void(const std::wstring&)>,
                             std::function<bool()> ready, const std::atomic<bool>*) {
      const ULONGLONG start = GetTickCount64();
      // Blocks until the host thread has run the stop job, the limit has passed or the update is
      // cancelled. The -1 set above means that no answer has come yet.
      readyAnswer = ready() ? 1 : 0;
      waitedMs = GetTickCount64() - start;
      return update::Result{false, L"The installer was not started."};
    };
    host.installUpdate();
    const ULONGLONG start = GetTickCount64();
    if (shutdown) {
      // Gives the worker time to be waiting in ready when shutdown begins. Shutdown then has to
      // return well before the limit of about ten seconds, so it must wake the worker and not sit
      // the wait out.
      Sleep(300);
      host.shutdown();
      EXPECT_LT(GetTickCount64() - start, 3000u);
    } else {
      // The host thread runs nothing meanwhile.
      for (int i = 0; i < 200 && readyAnswer.load() < 0; ++i) Sleep(100);
    }
    EXPECT_EQ(readyAnswer.load(), 0);
    if (!shutdown) {
      EXPECT_GE(waitedMs.load(), 9900u);
      EXPECT_LT(waitedMs.load(), 13000u);
    }
    owner_.runPending();  // the cancelled stop job does nothing
    EXPECT_FALSE(host.isSetupPending());
    if (!shutdown) {
      EXPECT_TRUE(host.engine->isRunning());
      EXPECT_EQ(host.updateState.state, 2);
      EXPECT_EQ(host.updateState.message, L"Update failed: The installer was not started.");
    }
    // The install seam refers to variables of this pass of the loop, so the host and its worker
    // have to end before they go out of scope.
    endHost();
  }
}

// A stop job that throws on the host thread still ends the worker's wait; the worker would otherwise
// wait for good and the host's end would never join it.
TEST_F(HostInstallTest, AStopJobThatThrowsStillEndsTheWorkersWait) {
  Host& host = makeInstalling("[General]\r\nStartMonitoringOnLaunch=on\r\n");
  std::atomic<int> readyAnswer{-1};
  host.seams.install = [&](const update::Release&, std::function<void(int)>, std::function<void(const std::wstring&)>,
                           std::function<bool()> ready, const std::atomic<bool>*) {
    readyAnswer = ready() ? 1 : 0;
    return update::Result{false, L"The installer was not started."};
  };
  // Stopping the engine for the installer announces the change: that announcement throws.
  host.eventSink = [](const HostEvent& event) {
    if (event.kind == HostEventKind::engineChanged) throw std::runtime_error("the owner failed");
  };
  host.installUpdate();
  bool threw = false;
  // The queue takes a job out before running it, so the throwing job does not run twice and the
  // loop can go on pumping. The loop gives up after about ten seconds if the worker gets no
  // answer.
  for (int i = 0; i < 200 && readyAnswer.load() < 0; ++i) {
    try {
      owner_.runFor(50);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  // A stop that failed counts as a no, so the installer is not started while monitoring may still
  // be running.
  EXPECT_EQ(readyAnswer.load(), 0);
  // The host's end may announce changes too, and the throwing sink must not be there to receive
  // them.
  host.eventSink = nullptr;
  endHost();
}

// --- Backups through the host ---

TEST_F(HostTest, BackupsAreMadeRestoredAndPruned) {
  writeSettings(settingsText());
  Host& host = launch();
  const std::wstring folder = backupsDir(BackupPolicy::fromSettings(host.config.settings));
  owner_.events.clear();
  std::wstring message;
  ASSERT_TRUE(host.backupNow(message)) << message;
  EXPECT_EQ(message.rfind(L"Backup saved: " + folder + L"\\corvantis-backup-", 0), 0u) << message;
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 1u);
  std::vector<BackupEntry> rows = Backups::scan(folder);
  ASSERT_EQ(rows.size(), 1u);
  const std::wstring first = rows[0].name;

  // Changed after the backup was made, so the restore has something to undo and popupAlerts must
  // read true again.
  host.config.settings.popupAlerts = false;
  ASSERT_TRUE(host.config.save());
  owner_.events.clear();
  ASSERT_TRUE(host.restore(first, message)) << message;
  EXPECT_TRUE(host.config.settings.popupAlerts);
  std::vector<HostEventKind> kinds;
  // Engine and update events may fall anywhere in between and are left out. The order of the rest
  // is fixed: settings, then rules, then the list of backups.
  for (const HostEvent& event : owner_.events)
    if (event.kind != HostEventKind::engineChanged && event.kind != HostEventKind::updateState)
      kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<HostEventKind>{HostEventKind::settingsChanged, HostEventKind::rulesChanged,
                                                HostEventKind::backupsChanged}));
  EXPECT_EQ(Backups::scan(folder).size(), 2u);  // with the safety backup

  ASSERT_TRUE(host.restore(Backups::kFactoryName, message)) << message;
  EXPECT_EQ(message.rfind(L"Fresh start", 0), 0u) << message;
  EXPECT_TRUE(host.config.settings.startMonitoringOnLaunch);  // the defaults
  // A restore first saves the present state: one backup made by hand, one before the first restore
  // and one before the fresh start. Keeping 1 of these 3 explains the 2 deleted below.
  EXPECT_EQ(Backups::scan(folder).size(), 3u);

  host.config.settings.backupEnabled = true;
  host.config.settings.backupKeepCount = 1;
  host.applySettings();
  EXPECT_EQ(Backups::scan(folder).size(), 1u);
  EXPECT_EQ(logCount(L"Backups: 2 old backups deleted"), 1u);
}

// A service's request threads write notes and delete backups in the folder the host named, and the
// owner hears of it on its own thread, once for the changes made before it came to them.
TEST_F(HostTest, NotesAndDeletesFromRequestThreadsTellTheOwnerOnce) {
  writeSettings(settingsText());
  Host& host = launch();
  const std::wstring folder = host.backupsFolder();
  EXPECT_EQ(folder, backupsDir(BackupPolicy::fromSettings(host.config.settings)));
  std::wstring message;
  ASSERT_TRUE(host.backupNow(message)) << message;
  ASSERT_TRUE(host.backupNow(message)) << message;
  const std::vector<BackupEntry> rows = Backups::scan(folder);
  ASSERT_EQ(rows.size(), 2u);
  owner_.runPending();
  owner_.events.clear();

  bool noted = false;
  bool refused = false;
  std::wstring refusal;
  std::vector<std::wstring> deleted;
  std::vector<std::wstring> errors;
  // Stands for a request thread of the service. The join right after it makes the plain variables
  // readable here without a lock.
  std::thread([&] {
    std::wstring text;
    noted = host.setBackupNoteIn(folder, rows[0].name, L"mine", text);
    refused = !host.setBackupNoteIn(folder, L"corvantis-backup-none.json", L"never", refusal);
    // One name exists and the other does not. The missing one adds an error but does not stop the
    // other from being deleted.
    deleted = host.deleteBackupsIn(folder, {rows[1].name, L"corvantis-backup-none.json"}, errors);
  }).join();
  EXPECT_TRUE(noted);
  EXPECT_TRUE(refused);
  EXPECT_EQ(refusal, L"There is no backup corvantis-backup-none.json in the backup folder.");
  EXPECT_EQ(deleted, std::vector<std::wstring>{rows[1].name});
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(Backups::readNotes(folder), (std::map<std::wstring, std::wstring>{{rows[0].name, L"mine"}}));
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 0u) << "nothing reaches the owner off its thread";
  owner_.runPending();
  // The note and the delete were both made before the queue ran, so they share one event. The
  // delete after that run gets its own.
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 1u);
  host.deleteBackupsIn(folder, {rows[0].name}, errors);
  owner_.runPending();
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 2u);
}

TEST_F(HostTest, AutomaticBackupFailuresAreToldOncePerRun) {
  writeSettings(settingsText());
  Host& host = launch();
  owner_.events.clear();
  host.autoBackup(false, L"The disk is full.");
  // The repeated failure is silent, as the first was already told. A success in between ends the
  // run of failures, so the same message after it is logged again and the count reaches 2.
  host.autoBackup(false, L"The disk is full.");
  EXPECT_EQ(logCount(L"Automatic backup failed: The disk is full."), 1u);
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 0u);
  host.autoBackup(true, L"Automatic backup saved: corvantis-backup-x.json");
  EXPECT_EQ(owner_.count(HostEventKind::backupsChanged), 1u);
  host.autoBackup(false, L"The disk is full.");
  EXPECT_EQ(logCount(L"Automatic backup failed: The disk is full."), 2u);
}

}  // namespace
}  // namespace corvantis
