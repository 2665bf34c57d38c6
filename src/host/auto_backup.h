// Automatic backups: the backup timer that looks once a minute whether the newest backup is older
// than the schedule and then makes, stores and prunes one; pruning by the three limits of the
// backup settings; and the host's two backup steps that are not restores (a backup on request, and
// the report of an automatic backup's result). The host owns one BackupTimer and one
// AutoBackupReport and calls these steps on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/notice.h"
#include "core/workers.h"
#include "host/backup_files.h"

namespace corvantis {

// A schedule's period in FILETIME units: 0 an hour, 2 a week, 3 thirty days, anything else a day.
std::uint64_t backupPeriod(std::int32_t schedule);

// A new backup is due: no backup dated up to 60 s after `now`, or the newest of those lies before
// now by at least the period. Later-dated rows are ignored; a newest backup dated now or up to
// 60 s ahead makes nothing due.
bool backupDue(const std::vector<BackupEntry>& rows, std::int32_t schedule, std::uint64_t now);

// Renders a backup into the text; returns an error text, empty on success.
using BackupTextSource = std::function<std::wstring(std::string& text)>;

// One look of the timer: when a backup of the policy's folder is due, renders it, stores it under
// a name of `now` and prunes. False when nothing was due (or automatic backups are off); otherwise
// true with the result and the text for the host ("Automatic backup saved: ..." or the error).
bool makeDueBackup(const BackupPolicy& policy, const BackupTextSource& textSource, std::uint64_t now, bool& ok,
                   std::wstring& text);

namespace Backups {
// Applies the keep, age and size limits (newest first; the newest backup not dated in the future
// always stays; a backup dated more than 60 s ahead stays uncounted and is warned about once per
// process). Returns how many were deleted; their notes go too.
int prune(const std::wstring& folder, const BackupPolicy& policy, std::uint64_t now);
}  // namespace Backups

// The worker that makes automatic backups. Its thread owns, by capture, everything it touches, so
// a result callback may destroy the timer (and the host that owns it) from the timer's own thread.
class BackupTimer {
 public:
  using ResultSink = std::function<void(bool ok, const std::wstring& text)>;
  using Clock = std::function<std::uint64_t()>;  // UTC FILETIME

  // Without a clock the timer uses nowFileTime.
  explicit BackupTimer(Clock clock = {});
  BackupTimer(const BackupTimer&) = delete;
  BackupTimer& operator=(const BackupTimer&) = delete;
  ~BackupTimer();

  // Starts the thread: it looks after `firstWaitMs`, then `periodMs` after each look and at once
  // after wake. Nothing when it already runs.
  void start(BackupTextSource textSource, ResultSink onResult, std::uint32_t firstWaitMs, std::uint32_t periodMs);
  // The policy of the next look.
  void configure(const BackupPolicy& policy);
  // Makes the thread look again at once (after its first wait); nothing before start.
  void wake();
  // Ends the thread and waits for it; nothing when none runs.
  void stop();
  bool running() const { return worker_.running(); }

 private:
  struct Shared {
    std::mutex mutex;
    BackupPolicy policy;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_;
  Clock clock_;
  EventWorker worker_;
};

// Host::pruneBackups: hands the policy to the timer and wakes it, then, only with automatic
// backups on, prunes and logs what went. Returns the number deleted.
int pruneBackups(const BackupPolicy& policy, BackupTimer& timer, std::uint64_t now);

// Host::backupNow. A standalone window (not `inService`) saves its settings first. On true the
// caller raises backupsChanged; `message` is for the user either way.
bool backupNow(Config& config, bool inService, const std::wstring& dataFolder, std::wstring& message);

// Host::autoBackup: how automatic backup results reach the log, Telegram and the window. One
// failure report covers a whole run of failures. Lives on the host's thread.
class AutoBackupReport {
 public:
  using PostNotice = std::function<bool(const Notice& notice, bool force)>;

  // `settings` are the host's current settings; `post` goes to the Telegram notifier and is called
  // only when [Telegram] Backups is on; `backupsChanged` raises the host event.
  void report(bool ok, const std::wstring& text, const Settings& settings, const PostNotice& post,
              const std::function<void()>& backupsChanged);
  bool failing() const { return backupFailing_; }

 private:
  bool backupFailing_ = false;
};

}  // namespace corvantis
