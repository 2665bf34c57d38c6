// The engine host: the one place where the engine runs, for the Windows service or for a standalone
// window. It owns the configuration, the rule store, the process engine, the file monitor, the
// Telegram notifier, the automatic backups and the state of the update steps, and connects them
// with function objects.
//
// Threads: every operation runs on the owner's thread, the host thread (the service's job loop, or
// the window's UI thread). Engine threads, the notifier's sender, the backup timer and the update
// worker reach the host only through the owner's `post` function; the hooks they call touch nothing
// but an atomic flag and the two alert queues. Exceptions: `telegramState` and `watchdogOn` may be
// called from any thread.
//
// Life cycle: construct, set `post`, `eventSink` and `serviceMode`, then `prepare`, `launch`, `tick`
// once a second, and `shutdown` (or just the destructor). A job the host posted that its owner runs
// after the host is destroyed (on the host thread) does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/notice.h"
#include "core/protected_files.h"
#include "engine/engine.h"
#include "files/file_monitor.h"
#include "host/auto_backup.h"
#include "host/host_event.h"
#include "host/restore.h"
#include "host/update_state.h"
#include "net/telegram_notifier.h"
#include "net/update_check.h"
#include "net/update_install.h"

namespace corvantis {

class Host {
 public:
  using Job = std::function<void()>;
  // Must accept a job from any thread and run each job later, once, on the host thread, in order.
  using PostFunction = std::function<void(Job job)>;
  using EventSink = std::function<void(const HostEvent& event)>;

  // One result of the update worker, carried to the host thread.
  struct UpdateMessage {
    std::int32_t kind = 0;  // 0 check result, 1 download progress, 2 install result
    update::CheckResult result;
    bool manual = false;      // kind 0: the user asked for the check
    bool offer = false;       // kind 0: a found release may be offered
    bool handedOver = false;  // kind 2: the installer was started and took over
    std::int32_t percent = 0; // kind 1
    std::wstring text;        // kind 2
  };

  // The service's machine-wide switches (registry values under HKLM\SOFTWARE\Corvantis). Consulted
  // only in service mode; the service fills them before prepare with service::watchdogOn,
  // service::readProtectFlags (password set and menu switch on), service::trainingAccepted and
  // service::setTrainingAccepted. A missing member reads as off (trainingAccepted: the given value)
  // and stores nothing.
  struct MachineSwitches {
    std::function<bool()> watchdogOn;
    std::function<bool()> menuPasswordOn;
    std::function<bool(bool fallback)> trainingAccepted;
    std::function<void(bool on)> setTrainingAccepted;
  };

  // What tests replace because Wine or a test run cannot give the real thing. Set before prepare.
  struct Seams {
    // Milliseconds of the system's monotonic tick count; empty: GetTickCount64.
    std::function<std::uint64_t()> tickMs;
    // The update client's install; empty: update::install (which refuses outside Program Files).
    std::function<update::Result(const update::Release& release, std::function<void(int)> progress,
                                 std::function<void(const std::wstring&)> log, std::function<bool()> ready,
                                 const std::atomic<bool>* cancel)>
        install;
    // The owner test of backups read in the service; empty: SYSTEM or Administrators.
    OwnerTest backupOwnerTest;
    // The test of a folder the service is to write into, on its pinned handle: empty: owned by
    // SYSTEM or Administrators and writable by nobody else. And how such a folder is pinned.
    OwnerTest serviceFolderTest;
    PinnedFolderSeam serviceFolderSeam;
    // Handed to the engine and the file monitor when prepare builds them.
    EngineSeams engine;
    FileMonitorSeams files;
  };

  // Automatic update checks come this often while the server answers (12 hours).
  static constexpr std::uint64_t kAutoCheckPeriodMs = 43200000;

  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- Set by the owner before prepare ---
  PostFunction post;
  EventSink eventSink;  // may stay empty: no events then
  bool serviceMode = false;
  MachineSwitches machine;  // service mode only
  Seams seams;

  // --- Read by the owners directly (host thread) ---
  Config config;                  // settings.ini of the data folder
  RuleStore rules;                // rules.tsv and knowngood.txt of the data folder
  std::unique_ptr<Engine> engine; // made by prepare, gone after shutdown; fixed in between
  std::unique_ptr<FileMonitor> files;  // made by prepare (not started), kept to the end
  telegram::Notifier notifier;
  BackupTimer backupTimer;
  UpdateState updateState;        // read at once when an updateState event arrives

  // --- Life cycle and monitoring ---
  // Removes leftover temporary files, reads settings and rules, builds the engine, installs hooks.
  void prepare();
  // Starts the notifier, the automatic checks and backups, the file monitor and, when the settings
  // or the watchdog ask for it, monitoring. Throws std::system_error when a thread cannot start.
  void launch();
  // Stops everything once: monitoring ends and every held process runs again first, then the
  // rest stops; the engine is destroyed last.
  void shutdown();
  // Ends monitoring and resumes every held process at once (the first step of shutdown, and of the
  // service's stop before its own slower steps). The engine stays, stopped.
  void stopAndRelease();
  // Every call is the user's. While an update's setup is pending the update rules decide.
  void startMonitoring();
  // Held processes that wait for the user's answer stay held until the engine is destroyed.
  void stopMonitoring();
  void setPaused(bool paused);
  // Engine::stop without an event (Windows really ends the session).
  void stopEngineQuietly();
  // signOut: true for a sign-out, false for a shutdown of Windows (the service passes false).
  void sessionEnding(bool signOut);
  void sessionEndCancelled();
  // Any thread.
  telegram::Notifier::Status telegramState() const;
  bool telegramTest();
  // Posts when the [Telegram] switch of the index is on: 0 Held, 1 Protection, 2 App, 3 Updates,
  // 4 Backups, any other value Autoruns.
  void postNotice(std::int32_t switchIndex, const Notice& notice);
  // Service mode and the machine-wide Watchdog switch (read at each call). Any thread once prepared.
  bool watchdogOn() const;
  // Deletes "<name>.<digits>-<digits>.tmp" files matching the pattern that are at least minAgeMs
  // old (plain files only); returns how many went.
  static std::int32_t removeLeftoverTemp(const std::wstring& folder, const std::wstring& pattern,
                                         std::uint64_t minAgeMs);

  // --- Tick, events and engine hooks ---
  // Emits a payload-free event when a sink is set.
  void notify(HostEventKind kind);
  // Once a second on the host thread; nothing once shut down.
  void tick();
  // The drains of the alert queues, run as posted jobs: one event and one notice per entry.
  void onAlert();
  void onAutorunRow();
  // On a check worker: who wrote the row's program shortly (10 minutes) before it started.
  void noteDropper(ProcessRow& row);
  // Any thread: who wrote the file, as the file monitor knows it. Outputs untouched on false.
  bool whoWrote(const std::wstring& path, std::wstring& writerPath, std::wstring& writerName);

  // --- Settings, training and the watchdog ---
  void applySettings();
  void settingsChanged();
  void filesSettingsChanged();
  // Reads the settings and the rules again and applies them. `rulesRead`: the rules were read
  // already, on another thread (the rule store takes that from any thread).
  void reloadAll(bool rulesRead = false);
  void setTraining(bool value);
  void enforceWatchdogTraining();
  void saveTrainingAccepted();
  // Whether the service may take the folder for its own writes (backups, the archive): it can be
  // pinned without following a link, and nobody but SYSTEM and Administrators owns or may change
  // it. False with the problem in words.
  bool serviceWritableFolder(const std::wstring& folder, std::wstring& problem) const;
  // Service mode: a backup or archive folder of the settings that the service may not take (one
  // stored before folders were checked, or a hand edit) is not used: the default folder is.
  void guardServiceFolders(Settings& settings);

  // --- Updates ---
  // Throws std::system_error when the worker thread cannot start (nothing stays busy then).
  void checkForUpdate(bool manual, bool offer);
  void applyUpdateChecks();
  void installUpdate();

  // --- Backups ---
  bool backupNow(std::wstring& message);
  void autoBackup(bool ok, const std::wstring& text);
  std::int32_t pruneBackups();
  bool restore(const std::wstring& name, std::wstring& message);
  // The service's restore in its two halves (restoreFiles, finishRestore): the files' half from
  // any thread, against the settings snapshot in use; the rest on the host's thread.
  bool restoreFilesIn(const std::wstring& name, RestoreStep& step);
  bool finishRestoreOf(const RestoreStep& step, std::wstring& message);
  // The backup store's note and delete on the policy's folder: the factory file is never deleted,
  // and a deleted backup's note goes with it. False with the reason when the note was not stored.
  bool setBackupNote(const std::wstring& name, const std::wstring& note, std::wstring& message);
  // The names deleted; `errors` gets one reason for each of the others.
  std::vector<std::wstring> deleteBackups(const std::vector<std::wstring>& names, std::vector<std::wstring>& errors);
  // The backups folder of the settings in use; backupsFolderInUse reads the published snapshot, so
  // any thread may ask it.
  std::wstring backupsFolder() const;
  std::wstring backupsFolderInUse() const;
  // The note and the deletes on a folder backupsFolder gave, from any thread (a service's request
  // threads, so that they never hold its loop): they touch only that folder's files, ordered with
  // the backups made, restored and pruned by the backup files' lock, and tell the owner through
  // `post` (any number of changes before the owner's next job give one event).
  bool setBackupNoteIn(const std::wstring& folder, const std::wstring& name, const std::wstring& note,
                       std::wstring& message);
  std::vector<std::wstring> deleteBackupsIn(const std::wstring& folder, const std::vector<std::wstring>& names,
                                            std::vector<std::wstring>& errors);
  // The service's backup on demand, in the same way: the settings file is the service's own, so
  // nothing is saved first.
  bool backupNowIn(const std::wstring& folder, std::wstring& message);

  // --- State for owners and tests (host thread) ---
  bool isTraining() const { return training_; }
  bool isUpdateBusy() const { return busy_; }
  bool isInstalling() const { return installing_; }
  bool isSetupPending() const { return setupPending_; }
  bool hasShutDown() const { return shutDown_; }
  std::uint64_t nextAutoCheckAt() const { return nextAutoCheck_; }
  std::int32_t autoCheckFailureCount() const { return autoCheckFailures_; }
  const std::optional<update::Release>& offeredRelease() const { return offered_; }

 private:
  RestoreTarget restoreTarget() const;
  RestoreHooks restoreHooks();
  // Pending job of runOnHost, shared by the waiting worker and the posted job.
  struct Pending;

  std::uint64_t tickNow() const;
  void postJob(Job job);
  // Posts a backupsChanged event unless one is posted and not yet sent; any thread.
  void postBackupsChanged();
  void installHooks();
  // Re-checks the rows for the rule changes made since the last time, then tells the owner.
  void recheckRules();
  void configureNotifier(const Settings& settings);
  void startEngine();
  void stopEngine();
  void shutdownSteps();
  // The configuration's adjust hook: keeps training off when the watchdog demands it.
  void trainingGuard(Settings& loaded);
  bool watchdogKeepsTrainingOff(bool trainingMode) const;
  bool storedTrainingAccepted(bool fallback) const;
  void storeTrainingAccepted(bool on);
  void watchStateForNotices();
  bool postIf(bool topicOn, const Notice& notice, bool force = false);
  // Runs the job on the host thread and waits in 100 ms slices up to the limit (less once `cancel`
  // is set). False: it did not run and never will. Never call it on the host thread.
  bool runOnHost(Job job, std::uint32_t timeoutMs);

  void applyFileOptions();
  // Resets the engine's VirusTotal quota and marks when the key in use is not the one they are for.
  void takeUpVirusTotalKey();

  // Update steps.
  void startWorker(std::function<void()> body);
  void joinWorker();
  void postUpdate(std::unique_ptr<UpdateMessage> message);
  void handleUpdate(const UpdateMessage& message);
  void onCheckResult(const update::CheckResult& result, bool manual, bool offer);
  void forgetOffer();
  void showOfferOrIdle();
  void startInstallWorker(const update::Release& release);
  bool stopForInstaller();
  void onInstallResult(bool handedOver, const std::wstring& text);
  void setupTimeout();
  void endSetupWait();
  void startMonitoringDuringSetup();

  // Threads that launch starts and lets go; they touch only files and the log.
  static void cleanOldInstall();
  static void moveArchiveRuns(std::wstring folder, bool dress, bool protectFolders);

  bool installing_ = false;
  std::wstring setupVersion_;  // the version whose installer took over; named by the closing notice
  std::atomic<bool> changePending_{false};

  // Guards the queues and the re-check list only: held for a push or a swap.
  std::mutex queueMutex_;
  std::deque<Alert> alerts_;
  std::deque<AutorunRow> autorunAlerts_;
  std::vector<ActingSession> rechecks_;  // whose rule changes wait for their re-check, each once
  bool recheckPosted_ = false;           // the job that re-checks them is queued

  AutoBackupReport backupReport_;
  std::atomic<bool> backupsChangePending_{false};  // a backupsChanged event is posted and not yet sent
  bool noticesPrimed_ = false;
  bool lastRunning_ = false;
  bool lastPaused_ = false;
  bool lastTraining_ = false;
  bool lastKeyRejected_ = false;
  std::wstring virusTotalKeyTaken_;  // the key the engine's quota and marks are for
  std::uint64_t reportedUnreadable_ = 0;
  std::wstring lastOfferedVersion_;
  std::wstring lastBlockedVersion_;
  bool sessionEndSeen_ = false;
  bool shutDown_ = false;
  std::thread worker_;  // the update worker; at most one; joined before another starts and at shutdown
  bool busy_ = false;
  bool stoppedForSetup_ = false;
  std::atomic<bool> cancel_{false};
  bool setupPending_ = false;
  std::uint64_t setupStartedAt_ = 0;
  std::uint64_t nextAutoCheck_ = 0;
  std::int32_t autoCheckFailures_ = 0;
  bool training_ = false;
  bool trainingClearedByWatchdog_ = false;
  std::optional<update::Release> offered_;
  std::int32_t lastCheckSetting_ = 0;
  // Jobs hold a weak share: one that an owner runs after the host's end does nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace corvantis
