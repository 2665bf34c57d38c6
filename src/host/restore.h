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
  std::function<void()> refreshVirusTotalQuota;  // reset and query again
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

}  // namespace corvantis
