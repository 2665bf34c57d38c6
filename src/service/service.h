// The program's Windows service: the entry that hands the process to the Service Control Manager,
// the service object that runs the engine host on its job loop, answers the windows' pipe requests,
// broadcasts the host's events, keeps the watchdog and reports its state to the manager.
//
// Threads: the manager's dispatcher thread runs `control`, which only changes the status and posts
// jobs; the service's main thread runs `run` and the loop (every host job, the host tick and the
// watchdog tick); a stop reporter reports STOP_PENDING every second while the service stops; the
// pipe server's threads call the `ServiceHost` operations; the signed-in follower's thread reads the
// signed-in users' own folders and posts what changed to the loop. The locks (status, stop reporter, loop
// queue, approvals, password guard) are never held while another is taken.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/handle.h"
#include "core/log.h"
#include "service/approvals.h"
#include "service/host_port.h"
#include "service/job_loop.h"
#include "service/password_lockout.h"
#include "service/pipe_server.h"
#include "service/request_checks.h"
#include "service/service_folder.h"
#include "service/service_host.h"
#include "service/unplanned_end.h"
#include "service/user_folders.h"
#include "service/watchdog.h"

namespace corvantis {

class Host;

inline constexpr wchar_t kServicePipeName[] = L"\\\\.\\pipe\\Corvantis.Service";

// What a service run is made of. The defaults are the real service; tests run the same service
// under another name, pipe and folder, and replace what Wine cannot do.
struct ServiceSetup {
  std::wstring serviceName = L"Corvantis";
  std::wstring pipeName = kServicePipeName;
  std::wstring dataFolder;  // empty: %ProgramData%\Corvantis
  std::function<std::unique_ptr<HostPort>()> makeHost;  // empty: the real host, given to adjustHost
  std::function<void(Host& host)> adjustHost;           // seams of the real host, before prepare
  service::DataFolderOps folderOps;                     // empty members: the real calls
  pipe::IdentityReader identityReader;                  // empty: the real reader
  service::OwnFolderReader ownFolders;                  // a client user's own folders; empty: the real reader
  // The user signed in to a session and its own folders, read at its sign-in and every few seconds
  // while it stays, on a thread of their own (Wine sends no sign-in events and has one user: tests
  // call `control` with them); empty: the real reader.
  service::SessionFolderReader sessionFolders;
  pipe::Server::Timeouts pipeTimeouts;                  // tests shorten them
  std::function<bool(bool watchdogOn)> protectProcess;  // empty: service::protectProcess
  // Last word on the watchdog's hooks (sessions, window starts) before the service uses them.
  std::function<void(service::Watchdog::Hooks& hooks)> adjustWatchdog;
  std::uint32_t folderAttempts = 10;  // tries to secure the data folder
  // A stop still under way this long after it began ends the process without the rest of it
  // (service::endWithoutStop): whatever part of it hangs, nothing held stays suspended.
  std::uint64_t stopDeadlineMs = 20000;
  std::function<void(UINT exitCode)> endProcess;  // empty: TerminateProcess of this process
  // Tests: makes the event that marks a stop's end (empty: CreateEventW); a null handle stands for
  // the failure the platform gives no way to provoke.
  std::function<HANDLE()> makeStopEvent;
  // Tells the manager the state, under the status lock; empty: SetServiceStatus (tests: a manager
  // that takes its time to answer).
  std::function<void(const SERVICE_STATUS& status)> tellManager;
  // Tests: runs on the service's thread when its stop begins, before anything held is released.
  std::function<void()> stopBegun;
};

// The process entry for --service: hands the process to the manager and returns 0 when the service
// has stopped, else the dispatcher's error (not started by the manager).
int runService();
int runService(ServiceSetup setup);

// The real host in service mode, wrapped for the service; `adjust` may set its seams.
std::unique_ptr<HostPort> makeServiceHostPort(const std::function<void(Host& host)>& adjust = {});

class Service : public ServiceHost {
 public:
  explicit Service(ServiceSetup setup);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service main function's part: register the handler (not in tests: reports are then
  // skipped), report START_PENDING, run, stop the reporter and report STOPPED with the exit codes.
  void serve(bool registerHandler);
  // The service body, on the thread of `main`.
  void run();
  // The manager's HandlerEx.
  DWORD control(DWORD code, DWORD eventType, void* eventData);
  void beginStop(std::uint64_t budgetMs);

  // The reply to one request frame of a connection (the pipe server's request handler).
  proto::Bytes handleRequest(const pipe::ClientInfo& client, const proto::Bytes& request);
  void logConnection(const pipe::ClientInfo& client, bool listening);
  // The host's event sink: one event message to every window that may see it.
  void broadcastEvent(const ServiceEvent& event);

  // What the manager was last told (tests and the stop reporter).
  SERVICE_STATUS status();
  DWORD serviceSpecificExitCode() const { return exitCode_; }
  bool ready() const { return ready_.load(); }
  Loop& loop() { return loop_; }
  // What the requests share: their limits and the counts of refusals (tests and benchmarks).
  RequestContext& requestContext() { return context_; }
  pipe::Server& pipeServer() { return pipe_; }

  // ServiceHost.
  EngineApi& engine() override;
  std::uint64_t autorunRevision() override;
  bool autostartLocationQuery(std::uint64_t rowId, std::wstring& ownerSid) override;
  std::wstring addUserFolders(const pipe::ClientInfo& client, const std::vector<std::wstring>& folders) override;
  RuleStore& rules() override;
  void fileChanges(std::uint64_t since, bool wanted, proto::FilesReply& reply) override;
  void clearFiles() override;
  Log& log() override;
  telegram::Notifier::Status telegramState() override;
  bool watchdogOn() override;
  service::ProtectFlags secureSwitches() override;
  bool passwordSet() override;
  bool verifyPassword(const std::wstring& password) override;
  bool setSecureSwitch(std::int32_t which, bool on) override;
  std::uint64_t tickCount() override;
  void lockedOut(const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) override;
  bool isOwnWindow(const pipe::ClientInfo& client) override;
  bool processSession(std::uint32_t pid, std::uint32_t& session) override;
  bool runOnLoop(std::function<void()> job) override;
  bool postToLoop(std::function<void()> job) override;
  void welcomeFacts(const pipe::ClientInfo& client, proto::Welcome& welcome) override;
  void welcomeState(proto::Welcome& welcome) override;
  bool readStatus(proto::Status& status) override;
  void startMonitoring() override;
  void stopMonitoring() override;
  void setPaused(bool paused) override;
  void setTraining(bool on) override;
  void windowQuit(std::uint32_t session) override;
  void protectionChanged() override;
  bool prepareSettings(const std::wstring& settingsText, PreparedSettings& prepared) override;
  void applySettings(const PreparedSettings& prepared, bool files, bool holdingAllowed, bool& written,
                     std::wstring& reason) override;
  void reloadAll() override;
  bool backupNow(std::wstring& message) override;
  bool restoreFiles(const std::wstring& backup, RestoreStep& step) override;
  bool finishRestore(const RestoreStep& step, std::wstring& message) override;
  bool setBackupNote(const std::wstring& backup, const std::wstring& note, std::wstring& message) override;
  void deleteBackups(const std::vector<std::wstring>& backups, std::vector<std::wstring>& deleted,
                     std::vector<std::wstring>& errors) override;
  bool telegramTest() override;
  void checkForUpdate(bool userAsked, bool announce) override;
  void installUpdate() override;
  void reloadWatchdog() override;

  static constexpr std::uint32_t kCallTimeoutMs = 60000;
  static constexpr std::uint64_t kStopBudgetMs = 60000;
  static constexpr std::uint64_t kShutdownBudgetMs = 20000;

 private:
  // Runs the job on the loop and waits for it (false: it did not run). The lines it writes have
  // the caller's cause: a request's work is the requesting user's doing.
  bool onLoop(std::function<void()> job) {
    return loop_.call(
        [job = std::move(job), cause = ScopedLogCause::current()] {
          ScopedLogCause caller(cause);
          job();
        },
        kCallTimeoutMs);
  }
  bool startupChecks();
  bool startPipe();
  void ensurePipe();
  void watchdogTick();
  proto::Status statusRecord();  // loop thread
  // Keeps statusCache_ up to date; the loop runs it after its jobs and ticks.
  void refreshStatus();
  std::wstring userSid(std::uint32_t session);
  // A user arrived in the session (a sign-in, unlock or connect, or signed in at the start): the
  // default folders are read again (its profile may be new) and its own folders followed from now on.
  void userArrived(std::uint32_t session);
  // The own folders of the user signed in to the session, as the follower read them, sorted as a
  // window's are; the loop adds those taken to the user's share. The follower's thread.
  void takeSignedInUser(std::uint32_t session, const std::wstring& sid, const service::OwnFolders& own);
  service::Watchdog::Hooks watchdogHooks();
  // Reports the state under the status lock; the check point is counted up when asked.
  void report(DWORD state, DWORD controls, DWORD waitHint, bool nextCheckPoint);
  void reportFinalStop();
  void tellManager(const SERVICE_STATUS& status);  // under the status lock
  // Reports the stop as pending every second until it ends.
  void stopReporter(std::uint64_t budgetMs, HANDLE event, std::uint64_t startTick);
  // Waits for the end of the stop up to its deadline, then ends the process without the rest of the
  // stop. A thread of its own: the reports wait for the status lock and the manager, which a hung
  // stop may be holding up.
  void stopDeadline(HANDLE event, std::uint64_t startTick);
  // The manager's report of an end without the stop (service::UnplannedEnd), on a thread of the
  // end's: it waits for the status lock only briefly, and tells the manager in any case.
  void reportEndWithoutStop(DWORD exitCode);
  // Marks the stop as finished (no reporter starts after it) and ends a running reporter.
  void endStopReporter();

  ServiceSetup setup_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  std::mutex statusMutex_;  // guards status_ and every SetServiceStatus
  SERVICE_STATUS status_{};
  std::atomic<bool> stopsAccepted_{false};
  Loop loop_;
  std::unique_ptr<HostPort> host_;  // made and destroyed by run
  pipe::Server pipe_;
  std::wstring executable_;

  std::unique_ptr<service::Watchdog> watchdog_;  // loop thread only, made by run
  std::atomic<bool> watchdogCacheOn_{false};     // the watchdog cache's first flag, for other threads

  std::mutex reporterMutex_;  // guards the six below
  std::thread reporter_;
  std::thread deadline_;
  Handle reporterEvent_;
  bool reporterDone_ = false;
  bool stopBegun_ = false;  // a stop begins once, with or without its threads
  DWORD exitCode_ = 0;  // service-specific exit code of a refused start
  bool failed_ = false;  // run() ended by an exception (set and read on the service's main thread)

  Approvals approvals_;
  service::UserFolderIntake folderIntake_;
  // Reads the signed-in users' own folders off the loop; made after and stopped before the loop's
  // last job, so what it hands on finds the loop and the host.
  service::SignedInFollower signedIn_;
  PasswordGuard guard_;
  RequestContext context_;
  std::atomic<bool> ready_{false};

  std::mutex statusCacheMutex_;  // guards statusCache_
  proto::Status statusCache_;    // what readStatus answers, written on the loop

  // Pipe re-creation (loop thread).
  std::uint64_t lastPipeAttempt_ = 0;
  bool holderReported_ = false;
  std::uint32_t reportedHolder_ = 0;

  bool folderOwnAgain_ = false;

  // From the data folder's check on: whatever ends the process without its stop resumes what the
  // journal lists first.
  std::unique_ptr<service::UnplannedEndGuard> lastResort_;
};

}  // namespace corvantis
