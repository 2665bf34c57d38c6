/*
 * Brings the host up in two stages and takes it down in one. prepare clears stale temporary files,
 * loads and corrects the settings, then builds the engine and the file monitor; launch relies on
 * those results and starts the notifier, monitoring, the backup timer and the file monitor. The
 * backup timer's results come back through postJob, so they are handled on the host thread.
 * shutDown_ lets shutdown and the destructor share shutdownSteps without running it twice.
 * sessionEndSeen_ links the session-end calls to shutdown, so that a farewell already given is not
 * followed by a second.
 */
#include "host/host.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/handle.h"
#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/version.h"
#include "core/workers.h"
#include "engine/archive.h"
#include "engine/archive_look.h"
#include "engine/archive_store.h"
#include "host/backup_files.h"
#include "host/migrate.h"

namespace corvantis {
namespace {

// The grace period keeps the cleanup away from a temporary file that another process may still be
// writing.
constexpr std::uint64_t kLeftoverAgeMs = 60000;
constexpr std::uint32_t kClosingWaitMs = 4000;
constexpr std::uint32_t kWindowSessionWaitMs = 2000;
constexpr std::uint32_t kBackupWaitMs = 60000;
constexpr int kOldInstallTries = 30;

bool isAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The temporary name of writeFileReplacing: "<target>.<pid>-<counter>.tmp" with a target name.
bool isLeftoverTempName(const std::wstring& name) {
  // Nine characters is the shortest possible match, as in "a.1-2.tmp". The name is then parsed
  // from its end: "rules.tsv.4120-7.tmp" gives counter "7", pid "4120", and passes because a dot
  // with a name before it remains.
  if (name.size() < 9 || !equalsNoCase(name.substr(name.size() - 4), L".tmp")) return false;
  const std::size_t counterEnd = name.size() - 4;
  std::size_t i = counterEnd;
  while (i > 0 && isAsciiDigit(name[i - 1])) --i;
  if (i == counterEnd || i == 0 || name[i - 1] != L'-') return false;
  const std::size_t pidEnd = i - 1;
  std::size_t j = pidEnd;
  while (j > 0 && isAsciiDigit(name[j - 1])) --j;
  // j < 2 refuses a name with nothing before the dot, such as ".41-7.tmp".
  if (j == pidEnd || j < 2 || name[j - 1] != L'.') return false;
  return true;
}

// Joins the two halves into one count of 100-nanosecond units, so that times can be compared and
// subtracted.
std::uint64_t fileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

Host::Host() : config(childPath(dataDir(), L"settings.ini")), rules(dataDir()) {}

Host::~Host() {
  if (!shutDown_) {
    shutDown_ = true;
    shutdownSteps();
  }
  // A worker started by a job that ran after shutdown would end the process unjoined.
  joinWorker();
}

std::uint64_t Host::tickNow() const { return seams.tickMs ? seams.tickMs() : GetTickCount64(); }

// The weak share is tested when the job runs, not when it is posted. Jobs and the host's
// destruction share the host thread, so the host cannot vanish between the test and the call.
// Without a post function the job is dropped.
void Host::postJob(Job job) {
  if (!post) return;
  post([alive = std::weak_ptr<const bool>(alive_), job = std::move(job)] {
    if (!alive.expired()) job();
  });
}

void Host::prepare() {
  const std::wstring data = dataDir();
  const std::int32_t removed = removeLeftoverTemp(data, L"*.tmp", kLeftoverAgeMs);
  if (removed != 0) {
    logInfo(L"Removed " + std::to_wstring(removed) + L" leftover temporary file(s) of the data files in " + data +
            L".");
  }

  // The service keeps the secrets in a file of its own that users cannot read.
  if (serviceMode) config.secretsPath = childPath(data, L"secrets.ini");
  config.load(true);
  // A secret found in the clear (an older file, a hand edit) is stored protected at once.
  if (config.secretsInClear) config.save();
  // Must come before the backups folder is worked out below, so that the cleanup there uses the
  // folder the service accepted.
  guardServiceFolders(config.settings);

  const std::wstring backups = backupsDir(BackupPolicy::fromSettings(config.settings));
  removeLeftoverTemp(backups, L"backup-notes.tsv.*.tmp", kLeftoverAgeMs);
  removeLeftoverTemp(backups, std::wstring(Backups::kPrefix) + L"*.json.*.tmp", kLeftoverAgeMs);

  // Later loads only: enforceWatchdogTraining below covers the load above.
  config.adjust = [this](Settings& loaded) {
    trainingGuard(loaded);
    guardServiceFolders(loaded);
  };

  if (!hasDataDirOverride()) {
    std::wstring note;
    const std::wstring folder = migrate::renameArchiveFolder(config.settings.archiveDirectory, note);
    // Saved only when the folder really changed; a note can come back without a change and is
    // still logged.
    if (folder != config.settings.archiveDirectory) {
      config.settings.archiveDirectory = folder;
      config.save();
    }
    if (!note.empty()) logInfo(note);
  }

  // In service mode the machine-wide value decides and the settings file only supplies the
  // fallback. It has to be set before the watchdog rule is enforced on it.
  training_ = serviceMode ? storedTrainingAccepted(config.settings.trainingMode) : config.settings.trainingMode;
  enforceWatchdogTraining();

  rules.load();

  // Ends an earlier engine before the next is built, so a repeated prepare never has two alive at
  // once. The file monitor, in contrast, is kept.
  engine.reset();
  engine = std::make_unique<Engine>(config, rules, seams.engine);
  virusTotalKeyTaken_ = config.settings.virusTotalKey;
  engine->protectArchiveFolders = serviceMode;
  if (!files) files = std::make_unique<FileMonitor>(serviceMode, seams.files);
  installHooks();
}

void Host::launch() {
  const Settings& settings = config.settings;
  configureNotifier(settings);

  const bool elevated = isElevated();
  logInfo(std::wstring(L"Corvantis ") + programVersion() + (serviceMode ? L" service started" : L" started") +
          L" as " + (elevated ? L"administrator" : L"standard user") + L", data in " + dataDir());

  if (update::isInstalledCopy() && elevated) {
    // Detached because the removal may take up to 30 tries. The work uses no member of the host
    // and so may outlive it.
    if (!startDetachedThread([] { runGuarded(L"Cleaning the old install", [] { cleanOldInstall(); }); })) {
      logError(L"Cleaning the old install could not start");
    }
  }

  lastCheckSetting_ = settings.updateCheck;
  nextAutoCheck_ = tickNow() + kAutoCheckPeriodMs;
  if (settings.updateCheck == 1) checkForUpdate(false, true);

  if (settings.startMonitoringOnLaunch || watchdogOn()) startEngine();

  // Sent after the monitoring decision above, so that the notice reports whether the engine is
  // really running.
  postIf(settings.notifyApp, notices::started(programVersion(), elevated, engine && engine->status().running));

  backupTimer.configure(BackupPolicy::fromSettings(settings));
  const std::wstring data = dataDir();
  // The writer holds its own copy of the data folder path and touches no host state; the result
  // goes through postJob to autoBackup.
  backupTimer.start([data](std::string& text) { return Backups::write(data, text); },
                    [this](bool ok, const std::wstring& text) { postJob([this, ok, text] { autoBackup(ok, text); }); },
                    kBackupWaitMs, kBackupWaitMs);

  if (!settings.archiveDirectory.empty())
    if (!startDetachedThread([folder = settings.archiveDirectory, enabled = settings.archiveEnabled,
                              inService = serviceMode] {
          runGuarded(L"Moving the archive", [&] { moveArchiveRuns(folder, enabled, inService); });
        })) {
      logError(L"Moving the archive could not start");
    }

  if (files) {
    applyFileOptions();
    files->start();
  }
}

void Host::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  shutdownSteps();
}

// The order matters: the closing notice needs a running notifier, so it is sent and waited for, 4
// seconds at most, before the notifier stops. The worker is joined before the engine it may use is
// destroyed.
void Host::shutdownSteps() {
  // Nothing held waits for the steps below, whatever they wait for.
  stopAndRelease();
  if (!sessionEndSeen_ && notifier.isRunning() && config.settings.notifyApp) {
    notifier.post(notices::closing(setupVersion_), false);
    notifier.waitIdle(kClosingWaitMs);
  }
  backupTimer.stop();
  if (files) files->stop();
  notifier.stop();
  // A worker waiting for the host thread gives up within one slice once cancel is set.
  cancel_.store(true);
  update::shutdownHttp();
  joinWorker();
  // Destroying the engine releases every process it still holds.
  engine.reset();
}

void Host::stopAndRelease() {
  if (engine) engine->stopAndRelease();
}

// Every window refreshes on an engine change: a start of a running engine, or a stop of a stopped
// one, changes nothing to tell.
void Host::startEngine() {
  if (!engine) return;
  // The event depends on the state before and after, so a start that fails sends none.
  const bool wasRunning = engine->isRunning();
  engine->start();
  if (engine->isRunning() != wasRunning) notify(HostEventKind::engineChanged);
}

void Host::stopEngine() {
  if (!engine) return;
  const bool wasRunning = engine->isRunning();
  engine->stop();
  if (engine->isRunning() != wasRunning) notify(HostEventKind::engineChanged);
}

void Host::startMonitoring() {
  if (setupPending_) {
    startMonitoringDuringSetup();
    return;
  }
  startEngine();
}

void Host::stopMonitoring() { stopEngine(); }

void Host::setPaused(bool paused) {
  if (!engine) return;
  const bool was = engine->paused.load();
  engine->setPaused(paused);
  if (engine->paused.load() != was) notify(HostEventKind::engineChanged);
}

void Host::stopEngineQuietly() {
  if (engine) engine->stop();
}

void Host::sessionEnding(bool signOut) {
  // A repeated call posts no second notice. The wait gives the message time to leave before
  // Windows ends the process.
  if (!sessionEndSeen_ && notifier.isRunning() && config.settings.notifyApp) {
    notifier.post(notices::sessionEnding(signOut), false);
    notifier.waitIdle(serviceMode ? kClosingWaitMs : kWindowSessionWaitMs);
  }
  // Set even when no notice was sent; shutdownSteps then skips its closing notice.
  // sessionEndCancelled clears it again.
  sessionEndSeen_ = true;
  // Windows ends with the service: what it holds runs again now, not after the rest of the stop.
  if (serviceMode) stopAndRelease();
}

void Host::sessionEndCancelled() {
  if (sessionEndSeen_) logInfo(L"The sign-out or shutdown was cancelled: Corvantis goes on as before.");
  sessionEndSeen_ = false;
}

telegram::Notifier::Status Host::telegramState() const { return notifier.status(); }

bool Host::telegramTest() {
  if (!notifier.isRunning()) return false;
  return notifier.post(notices::telegramTest(config.settings), true);
}

void Host::postNotice(std::int32_t switchIndex, const Notice& notice) {
  const Settings& settings = config.settings;
  // The starting value serves every index outside 0 to 4, for instance 5 or -1.
  bool on = settings.notifyAutoruns;
  switch (switchIndex) {
    case 0: on = settings.notifyHeld; break;
    case 1: on = settings.notifyProtection; break;
    case 2: on = settings.notifyApp; break;
    case 3: on = settings.notifyUpdates; break;
    case 4: on = settings.notifyBackups; break;
    default: break;
  }
  postIf(on, notice);
}

// False means either that the switch is off or that the notifier did not take the notice.
bool Host::postIf(bool topicOn, const Notice& notice, bool force) {
  return topicOn && notifier.post(notice, force);
}

bool Host::watchdogOn() const { return serviceMode && machine.watchdogOn && machine.watchdogOn(); }

void Host::configureNotifier(const Settings& settings) {
  // Seconds become 100-nanosecond units: 30 gives 300000000. A negative setting counts as 0, and
  // widening before the multiplication prevents overflow.
  const std::uint64_t cooldown = static_cast<std::uint64_t>(std::max(0, settings.cooldownSeconds)) * 10000000ull;
  notifier.configure(settings.telegramEnabled, settings.botToken, settings.chatId, cooldown);
}

void Host::applyFileOptions() {
  if (files) files->setOptions(FileMonitor::optionsFromSettings(config.settings));
}

std::int32_t Host::removeLeftoverTemp(const std::wstring& folder, const std::wstring& pattern,
                                      std::uint64_t minAgeMs) {
  WIN32_FIND_DATAW entry{};
  FindHandle find(FindFirstFileExW(childPath(folder, pattern).c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0));
  if (!find) return 0;
  const std::uint64_t now = nowFileTime();
  std::int32_t count = 0;
  do {
    // In this do-while loop, continue still runs FindNextFileW, so a skipped entry cannot stall
    // the search.
    if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::wstring name = entry.cFileName;
    if (!isLeftoverTempName(name)) continue;
    const std::uint64_t written = fileTimeValue(entry.ftLastWriteTime);
    // A file dated in the future is kept; without the first test the unsigned subtraction would
    // wrap to a huge age. Dividing by 10000 gives milliseconds, so a 60000 ms limit means
    // 600000000 units.
    if (written > now || (now - written) / 10000 < minAgeMs) continue;
    if (DeleteFileW(childPath(folder, name).c_str())) ++count;
  } while (FindNextFileW(find.get(), &entry));
  return count;
}

void Host::cleanOldInstall() {
  update::cleanFolder();
  update::clearAttempt(update::attemptFile(), update::ownVersion(), nullptr);
  const std::wstring note = migrate::removeOldInstall(migrate::oldInstallFolder(), kOldInstallTries);
  if (!note.empty()) logInfo(note);
}

// Takes the folder by value because it runs on a detached thread, where the settings may change or
// be gone meanwhile.
void Host::moveArchiveRuns(std::wstring folder, bool dress, bool protectFolders) {
  if (dress) dressArchiveFolder(folder);
  const unsigned moved = moveRunFolders(folder, protectFolders);
  if (moved != 0) {
    logInfo(L"Archive: moved " + std::to_wstring(moved) + L" run folder(s) of program copies into " +
            Archive::processesFolder(folder));
  }
}

}  // namespace corvantis
