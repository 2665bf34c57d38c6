// Restore and fresh start: put the settings.ini and rules.tsv of a chosen backup back into the data
// folder (the factory name: no rules and default settings), after saving the present state as a
// safety backup, and then reload everything that depends on them. Backups::restore is the file
// step, which puts back what it replaced when a write fails; restoreFromBackup is the host's
// whole operation, given the parts of the host it touches through RestoreHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/notice.h"
#include "host/backup_files.h"

namespace corvantis {

namespace Backups {
// Replaces settings.ini, then rules.tsv, of the data folder with the contents' files (a file the
// contents lack is written empty). When a write fails, the files already replaced are put back
// (a file that was missing is deleted again). Returns the error text, empty on success.
std::wstring restore(const std::wstring& dataFolder, const BackupContents& contents);
}  // namespace Backups

// What a restore reaches in the host besides its settings and rules. The host fills every member
// with its engine, file monitor, notifier, timers and events; an empty member is skipped.
struct RestoreHooks {
  // Keeps training mode off when the watchdog demands it.
  std::function<void()> enforceWatchdogTraining;
  // The Telegram notifier: post (notice, force) and wait until its queue is empty.
  std::function<bool(const Notice& notice, bool force)> postNotice;
  std::function<bool(std::uint32_t milliseconds)> waitNotifierIdle;
  // The reload after the files changed, called in this order with the new settings.
  std::function<void()> refreshVirusTotalQuota;  // a restored key's quota and marks start again
  std::function<void()> reapplyRules;            // judge held processes again
  std::function<void(const Settings&)> applyFileOptions;
  std::function<void(const Settings&)> configureNotifier;
  std::function<void()> pruneBackups;
  std::function<void()> applyUpdateChecks;
  // The host events, raised in this order last.
  std::function<void()> settingsChanged;
  std::function<void()> rulesChanged;
  std::function<void()> backupsChanged;
};

// Where a restore works.
struct RestoreTarget {
  std::wstring dataFolder;
  // The host runs in the service: settings are re-read instead of saved, and only backups that
  // SYSTEM or Administrators wrote are read.
  bool inService = false;
  OwnerTest ownerTest;  // empty: ownerIsSystemOrAdmins
};

// Host::restore: restores the named backup of the backups folder ("corvantis-backup-factory.json",
// any case: a fresh start). True when the data files were replaced; `message` is for the user.
bool restoreFromBackup(Config& config, RuleStore& rules, const RestoreTarget& target, const RestoreHooks& hooks,
                       const std::wstring& name, std::wstring& message);

// The two halves of restoreFromBackup, for an owner whose thread must not wait on the files: the
// files' half on any thread, with the settings in use as `before` (reads the backup, keeps a safety
// backup, writes the data files and reads the rules again; the rule store takes that from any
// thread), then the settings' half on the owner's thread.
struct RestoreStep {
  std::wstring name;
  BackupContents contents;
  bool fresh = false;         // the factory name: a fresh start
  bool written = false;       // the data files were replaced
  std::wstring writeError;    // why they were not
  std::wstring safetyName;    // the safety backup, and its path
  std::wstring safetyPath;
  std::wstring message;       // why nothing was done, when restoreFiles says so
};
// False when nothing was done: no backup read, or no safety backup made (step.message says why).
bool restoreFiles(const Settings& before, RuleStore& rules, const RestoreTarget& target, const RestoreHooks& hooks,
                  const std::wstring& name, RestoreStep& step);
bool finishRestore(Config& config, const RestoreHooks& hooks, const RestoreStep& step, std::wstring& message);

}  // namespace corvantis
