// The host's backup operations: they run the backup units with the host's configuration, notifier,
// engine, file monitor and events.
#include "core/paths.h"
#include "core/text.h"
#include "host/backup_files.h"
#include "host/host.h"
#include "host/restore.h"

namespace corvantis {

// Success leaves the text written by the free function in message and sends backupsChanged. A
// false return sends no event.
bool Host::backupNow(std::wstring& message) {
  // The namespace qualifier is required: inside the member the plain name finds Host::backupNow,
  // which hides the free function.
  if (!corvantis::backupNow(config, serviceMode, dataDir(), message)) return false;
  notify(HostEventKind::backupsChanged);
  return true;
}

void Host::autoBackup(bool ok, const std::wstring& text) {
  backupReport_.report(
      ok, text, config.settings, [this](const Notice& notice, bool force) { return notifier.post(notice, force); },
      [this] { notify(HostEventKind::backupsChanged); });
}

std::int32_t Host::pruneBackups() {
  return corvantis::pruneBackups(BackupPolicy::fromSettings(config.settings), backupTimer, nowFileTime());
}

std::wstring Host::backupsFolder() const { return backupsDir(BackupPolicy::fromSettings(config.settings)); }

// Differs from backupsFolder only in its source: config.current() here, config.settings there.
std::wstring Host::backupsFolderInUse() const { return backupsDir(BackupPolicy::fromSettings(*config.current())); }

// writeNote answers with an error text, and an empty one means success. So message is empty when
// this returns true.
bool Host::setBackupNote(const std::wstring& name, const std::wstring& note, std::wstring& message) {
  message = Backups::writeNote(backupsFolder(), name, note);
  if (!message.empty()) return false;
  notify(HostEventKind::backupsChanged);
  return true;
}

// Can succeed in part: the event goes out as soon as one backup was deleted, even if errors
// received entries for others.
std::vector<std::wstring> Host::deleteBackups(const std::vector<std::wstring>& names,
                                              std::vector<std::wstring>& errors) {
  std::vector<std::wstring> deleted = Backups::deleteBackups(backupsFolder(), names, errors);
  if (!deleted.empty()) notify(HostEventKind::backupsChanged);
  return deleted;
}

// Unlike setBackupNote it takes the folder from the caller, reads no settings and posts the event
// as a job. The event is therefore still built on the host thread when the caller runs on another
// one.
bool Host::setBackupNoteIn(const std::wstring& folder, const std::wstring& name, const std::wstring& note,
                           std::wstring& message) {
  message = Backups::writeNote(folder, name, note);
  if (!message.empty()) return false;
  postBackupsChanged();
  return true;
}

std::vector<std::wstring> Host::deleteBackupsIn(const std::wstring& folder, const std::vector<std::wstring>& names,
                                                std::vector<std::wstring>& errors) {
  std::vector<std::wstring> deleted = Backups::deleteBackups(folder, names, errors);
  if (!deleted.empty()) postBackupsChanged();
  return deleted;
}

// message first carries the error text of backUp, then, on success, the path of the new backup,
// built from the name that backUp filled in.
bool Host::backupNowIn(const std::wstring& folder, std::wstring& message) {
  std::wstring name;
  message = Backups::backUp(dataDir(), folder, name);
  if (!message.empty()) return false;
  message = L"Backup saved: " + childPath(folder, name);
  postBackupsChanged();
  return true;
}

// Merges bursts into one event: if three deletions finish before the job runs, the first sets the
// flag and posts, and the other two find it set and return.
void Host::postBackupsChanged() {
  if (backupsChangePending_.exchange(true)) return;
  postJob([this] {
    // Cleared before notify, so a change made while the event is being delivered posts a job of
    // its own. Cleared afterwards, that change would go unreported.
    backupsChangePending_.store(false);
    notify(HostEventKind::backupsChanged);
  });
}

bool Host::restore(const std::wstring& name, std::wstring& message) {
  return restoreFromBackup(config, rules, restoreTarget(), restoreHooks(), name, message);
}

// First half of a restore in two steps: it works on config.current() and fills step, which
// finishRestoreOf then applies with config itself.
bool Host::restoreFilesIn(const std::wstring& name, RestoreStep& step) {
  return restoreFiles(*config.current(), rules, restoreTarget(), restoreHooks(), name, step);
}

bool Host::finishRestoreOf(const RestoreStep& step, std::wstring& message) {
  return finishRestore(config, restoreHooks(), step, message);
}

RestoreTarget Host::restoreTarget() const {
  RestoreTarget target;
  target.dataFolder = dataDir();
  target.inService = serviceMode;
  target.ownerTest = seams.backupOwnerTest;
  return target;
}

// Each hook captures this, so the returned hooks must not be called after the Host is gone.
RestoreHooks Host::restoreHooks() {
  RestoreHooks hooks;
  hooks.enforceWatchdogTraining = [this] { enforceWatchdogTraining(); };
  hooks.postNotice = [this](const Notice& notice, bool force) { return notifier.post(notice, force); };
  hooks.waitNotifierIdle = [this](std::uint32_t milliseconds) { return notifier.waitIdle(milliseconds); };
  hooks.refreshVirusTotalQuota = [this] { takeUpVirusTotalKey(); };
  // The engine is tested when the hook runs, not when it is built, so without an engine the hook
  // does nothing.
  hooks.reapplyRules = [this] {
    if (engine) engine->reapplyRules();
  };
  hooks.applyFileOptions = [this](const Settings& settings) {
    if (files) files->setOptions(FileMonitor::optionsFromSettings(settings));
  };
  hooks.configureNotifier = [this](const Settings& settings) { configureNotifier(settings); };
  hooks.pruneBackups = [this] { pruneBackups(); };
  hooks.applyUpdateChecks = [this] { applyUpdateChecks(); };
  hooks.settingsChanged = [this] { notify(HostEventKind::settingsChanged); };
  hooks.rulesChanged = [this] { notify(HostEventKind::rulesChanged); };
  hooks.backupsChanged = [this] { notify(HostEventKind::backupsChanged); };
  return hooks;
}

}  // namespace corvantis
