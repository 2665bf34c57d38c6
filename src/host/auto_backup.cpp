/*
 * Makes a backup when one is due, deletes those beyond the limits, and reports the outcome.
 * BackupTimer repeats this on its worker: configure puts the policy into state shared under a
 * mutex, and each round copies it and hands it to makeDueBackup, which scans the folder, renders
 * and writes the backup, then prunes. The outcome goes to the sink given to start. backupNow makes
 * one on request, whatever the schedule says. Times are in FILETIME units of 100 ns.
 */
#include "host/auto_backup.h"

#include <set>

#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "core/workers.h"

namespace corvantis {

namespace {

constexpr std::uint64_t kHour = 36000000000ull;
constexpr std::uint64_t kDay = 864000000000ull;
constexpr std::uint64_t kAheadTolerance = 600000000ull;  // 60 s: a clock a little behind the file's
constexpr std::uint64_t kMebibyte = 1048576ull;

std::wstring oldBackupsText(int count) {
  return std::to_wstring(count) + (count == 1 ? L" old backup" : L" old backups");
}

// Future-dated backups already warned about in this process (lower-cased full paths).
struct FutureWarnings {
  std::mutex mutex;
  std::set<std::wstring> paths;  // guarded by mutex
};

FutureWarnings& futureWarnings() {
  static FutureWarnings instance;
  return instance;
}

void warnFutureDated(const std::wstring& folder, const std::wstring& name) {
  FutureWarnings& warnings = futureWarnings();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(warnings.mutex);
    // The insert tells whether the path is new, so a file is warned about once although later
    // prunes meet it again.
    first = warnings.paths.insert(toLower(childPath(folder, name))).second;
  }
  if (first) {
    logError(L"Backups: " + name +
             L" is dated in the future; it is kept and not counted until the clock passes its date.");
  }
}

}  // namespace

std::uint64_t backupPeriod(std::int32_t schedule) {
  switch (schedule) {
    case 0:
      return kHour;
    case 2:
      return 7 * kDay;
    case 3:
      return 30 * kDay;
    // 1 and numbers not listed here count as daily.
    default:
      return kDay;
  }
}

bool backupDue(const std::vector<BackupEntry>& rows, std::int32_t schedule, std::uint64_t now) {
  bool found = false;
  std::uint64_t newest = 0;
  for (const BackupEntry& row : rows) {
    // A backup dated ahead by more than 60 seconds would otherwise hold off new ones until its
    // date had passed.
    if (row.modified > now + kAheadTolerance) continue;
    if (!found || row.modified > newest) newest = row.modified;
    found = true;
  }
  if (!found) return true;
  // newest may still be up to 60 seconds ahead of now; testing that first stops the subtraction
  // from wrapping. Hourly, with the newest at 10:00, gives no at 10:59 and yes at 11:00.
  return newest < now && now - newest >= backupPeriod(schedule);
}

// The return value says whether a backup was tried, ok whether it worked: false with an empty text
// means switched off or not due.
bool makeDueBackup(const BackupPolicy& policy, const BackupTextSource& textSource, std::uint64_t now, bool& ok,
                   std::wstring& text) {
  ok = false;
  text.clear();
  if (!policy.enabled) return false;
  const std::wstring folder = backupsDir(policy);
  if (!backupDue(Backups::scan(folder), policy.schedule, now)) return false;

  std::string backup;
  std::wstring error = textSource ? textSource(backup) : L"No backup was made: nothing renders it.";
  std::wstring name;
  if (error.empty()) error = Backups::createAt(folder, backup, now, name);
  if (!error.empty()) {
    text = error;
    return true;
  }
  // Reached just after a success, so a failed backup costs no old one.
  int deleted = Backups::prune(folder, policy, nowFileTime());
  ok = true;
  text = L"Automatic backup saved: " + name;
  if (deleted > 0) text += L" (" + oldBackupsText(deleted) + L" deleted)";
  return true;
}

namespace Backups {

// Relies on scan giving the newest first. A limit below 1 is off. The first counted row survives
// whatever the limits: age and size need kept > 0, and a count limit of at least 1 isn't reached
// at 0.
int prune(const std::wstring& folder, const BackupPolicy& policy, std::uint64_t now) {
  if (policy.keepCount < 1 && policy.maxAgeDays < 1 && policy.maxSizeMb < 1) return 0;
  int kept = 0;
  std::uint64_t keptBytes = 0;
  std::vector<std::wstring> doomed;
  for (const BackupEntry& row : scan(folder)) {
    if (row.modified > now + kAheadTolerance) {
      warnFutureDated(folder, row.name);
      continue;
    }
    bool tooOld = policy.maxAgeDays > 0 && kept > 0 && row.modified < now &&
                  now - row.modified > static_cast<std::uint64_t>(policy.maxAgeDays) * kDay;
    bool tooMany = policy.keepCount > 0 && kept >= policy.keepCount;
    // A doomed row adds no bytes, so a smaller, older one may still fit: with 10 MB and rows of 6,
    // 5 and 3 MB, the 5 goes (11 in all) and the 3 stays (9).
    bool tooLarge = policy.maxSizeMb > 0 && kept > 0 &&
                    keptBytes + row.size > static_cast<std::uint64_t>(policy.maxSizeMb) * kMebibyte;
    if (tooOld || tooMany || tooLarge) {
      doomed.push_back(row.name);
    } else {
      ++kept;
      keptBytes += row.size;
    }
  }
  // A backup that could not be deleted is neither kept nor deleted; the next prune tries again.
  return static_cast<int>(deleteBackups(folder, doomed).size());
}

}  // namespace Backups

BackupTimer::BackupTimer(Clock clock) : shared_(std::make_shared<Shared>()), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return nowFileTime(); };
}

BackupTimer::~BackupTimer() { stop(); }

void BackupTimer::start(BackupTextSource textSource, ResultSink onResult, std::uint32_t firstWaitMs,
                        std::uint32_t periodMs) {
  if (worker_.running()) return;
  // Captured by value: the body may outlive this timer (see the header).
  worker_.start([shared = shared_, clock = clock_, textSource = std::move(textSource), onResult = std::move(onResult),
                 firstWaitMs, periodMs](const EventWorker::Signals& signals) {
    // A wake during the first wait does not shorten it; the change stays set for the next wait.
    if (signals.wait(firstWaitMs, false) == EventWorker::Signals::Wake::Stop) return;
    for (;;) {
      BackupPolicy policy;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // The copy lets configure go through while a slow backup runs; a change counts from the
        // next round.
        policy = shared->policy;
      }
      bool ok = false;
      std::wstring text;
      // A round that fails (a damaged notes file, a vanished folder) is logged; the timer goes on.
      runGuarded(L"The automatic backup", [&] {
        if (makeDueBackup(policy, textSource, clock(), ok, text) && onResult) onResult(ok, text);
      });
      if (signals.wait(periodMs) == EventWorker::Signals::Wake::Stop) return;
    }
  });
}

void BackupTimer::configure(const BackupPolicy& policy) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->policy = policy;
}

void BackupTimer::wake() { worker_.wake(); }

void BackupTimer::stop() { worker_.stop(); }

int pruneBackups(const BackupPolicy& policy, BackupTimer& timer, std::uint64_t now) {
  // Set before the wake, or the woken round could still read the old policy. Both happen even when
  // backups are off, so the timer learns of that too.
  timer.configure(policy);
  timer.wake();
  if (!policy.enabled) return 0;
  int deleted = Backups::prune(backupsDir(policy), policy, now);
  if (deleted > 0) logInfo(L"Backups: " + oldBackupsText(deleted) + L" deleted (the limits in Settings, Backup).");
  return deleted;
}

bool backupNow(Config& config, bool inService, const std::wstring& dataFolder, std::wstring& message) {
  message.clear();
  // The service is not asked to save: the window that asks saved its settings file before.
  if (!inService && !config.save()) {
    message = L"No backup was made: the current settings could not be saved first. " + config.lastError;
    return false;
  }
  const std::wstring folder = backupsDir(BackupPolicy::fromSettings(config.settings));
  std::wstring name;
  std::wstring error = Backups::backUp(dataFolder, folder, name);
  if (!error.empty()) {
    message = error;
    return false;
  }
  message = L"Backup saved: " + childPath(folder, name);
  return true;
}

// backupFailing_ remembers a run of failures, so fail, fail, success, success logs one error and
// posts one failure notice and one that backups work again. With notifyBackups off the notices are
// held back, but the log and the flag go on.
void AutoBackupReport::report(bool ok, const std::wstring& text, const Settings& settings, const PostNotice& post,
                              const std::function<void()>& backupsChanged) {
  auto tell = [&](const Notice& notice) {
    if (settings.notifyBackups && post) post(notice, false);
  };
  if (ok) {
    logInfo(text);
    if (backupFailing_) tell(notices::backupsWorkAgain());
    backupFailing_ = false;
    if (backupsChanged) backupsChanged();
    return;
  }
  if (backupFailing_) return;
  backupFailing_ = true;
  logError(L"Automatic backup failed: " + text);
  tell(notices::backupFailed(text, backupsDir(BackupPolicy::fromSettings(settings))));
}

}  // namespace corvantis
