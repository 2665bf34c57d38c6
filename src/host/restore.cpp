/*
 * Carries out a restore in two halves that pass a RestoreStep between them. The files' half reads
 * the chosen backup, makes a safety backup of the present state, replaces the data files and lets
 * the rule store follow; the settings' half reloads the settings and runs the host's hooks on
 * them. Settings in memory and on disk are brought into agreement first, because the safety backup
 * is made from the data folder. A failed write does not skip the second half: it still reloads,
 * and only then reports the error.
 */
#include "host/restore.h"

#include <vector>

#include "config/atomic_file.h"
#include "core/log.h"
#include "host/notice_catalogue.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

// The order matters: Backups::restore writes in this order and undoes in reverse, using the
// position in this list.
constexpr const wchar_t* kRestoredFiles[] = {L"settings.ini", L"rules.tsv"};
constexpr std::uint32_t kNotifierWaitMs = 4000;

// A missing folder counts like a missing file. Both are a state to be put back later, not a read
// failure.
bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The pointer leads into contents.files, so inserting into that vector can invalidate it. Null
// when no file has exactly this name.
std::string* fileOf(BackupContents& contents, const wchar_t* name) {
  for (auto& file : contents.files) {
    if (file.first == name) return &file.second;
  }
  return nullptr;
}

// The hook's result is dropped, so a notice that is not posted or a wait that runs out does not
// stop the restore.
template <typename Hook, typename... Args>
void call(const Hook& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

// Step 1 of a restore: the settings in memory and in settings.ini agree before anything is read.
bool settleSettings(Config& config, const RestoreTarget& target, const RestoreHooks& hooks, std::wstring& message) {
  if (target.inService) {
    // The window that asks saved its settings file before sending the request.
    config.load(true);
    // Must follow the load, which may have brought training mode back from the file.
    call(hooks.enforceWatchdogTraining);
    return true;
  }
  if (config.save()) return true;
  message = L"Nothing was restored: the current settings could not be saved first. " + config.lastError;
  return false;
}

// Rules after the files were written (or not): the store follows what rules.tsv now holds.
void reloadRules(RuleStore& rules, bool written, const BackupContents& contents) {
  // The files on disk decide here, whatever the backup contained.
  if (!written) {
    rules.load();
    return;
  }
  // Stays empty when the backup has no rules.tsv, which matches the empty file that
  // Backups::restore wrote.
  std::string text;
  for (const auto& file : contents.files) {
    if (file.first == L"rules.tsv") text = file.second;
  }
  // When the store refuses the text, the file is loaded instead, but not while the store has
  // pending work.
  if (!rules.replaceFromText(text) && !rules.hasPendingWork()) rules.load();
}

}  // namespace

namespace Backups {

std::wstring restore(const std::wstring& dataFolder, const BackupContents& contents) {
  struct Present {
    std::wstring name;
    std::wstring path;
    std::string bytes;
    bool missing = false;
  };
  std::vector<Present> present;
  // Both files are read before the first write, so a read error leaves the data folder as it was.
  for (const wchar_t* name : kRestoredFiles) {
    Present file{name, childPath(dataFolder, name), {}, false};
    DWORD error = readWholeFile(file.path, file.bytes);
    if (error != 0 && !isMissing(error)) {
      return L"Nothing was restored: " + file.path + L" could not be read first (" + windowsErrorText(error) + L").";
    }
    // Kept apart from the bytes, since a missing file and an empty one both have none, yet one is
    // deleted and the other rewritten.
    file.missing = error != 0;
    present.push_back(std::move(file));
  }

  std::size_t replaced = 0;
  std::wstring writeError;
  // After a break, `replaced` is the number of files written and also the index of the one that
  // failed.
  for (; replaced < present.size(); ++replaced) {
    std::string bytes;
    for (const auto& file : contents.files) {
      if (file.first == present[replaced].name) bytes = file.second;
    }
    writeError = writeFileSafely(present[replaced].path, bytes);
    if (!writeError.empty()) break;
  }
  if (writeError.empty()) return {};

  std::wstring notPutBack;
  // Starts at the last file that was replaced, not at the one that failed. If rules.tsv fails,
  // `replaced` is 1 and only index 0, settings.ini, is put back; if settings.ini fails, it is 0
  // and the loop does not run.
  while (replaced-- > 0) {
    const Present& file = present[replaced];
    bool back = file.missing ? (DeleteFileW(file.path.c_str()) || isMissing(GetLastError()))
                             : writeFileSafely(file.path, file.bytes).empty();
    if (!back) notPutBack += (notPutBack.empty() ? L"" : L", ") + file.name;
  }
  if (notPutBack.empty()) return L"Nothing was restored. " + writeError;
  return L"The restore stopped half way. " + writeError + L" Already replaced, and not put back: " + notPutBack + L".";
}

}  // namespace Backups

bool restoreFiles(const Settings& before, RuleStore& rules, const RestoreTarget& target, const RestoreHooks& hooks,
                  const std::wstring& name, RestoreStep& step) {
  step = RestoreStep();
  step.name = name;
  const std::wstring folder = backupsDir(BackupPolicy::fromSettings(before));
  BackupOwnerCheck ownerCheck{target.inService, target.ownerTest};
  std::wstring error = Backups::read(folder, name, step.contents, ownerCheck);
  if (!error.empty()) {
    step.message = error;
    return false;
  }
  step.fresh = step.contents.factory;

  std::wstring safetyName;
  // Comes after the backup was read and before the first write, so a failure of either step leaves
  // the data files untouched.
  error = Backups::backUp(target.dataFolder, folder, safetyName);
  if (!error.empty()) {
    step.message = L"Nothing was restored: the current settings could not be backed up first. " + error;
    return false;
  }
  step.safetyName = safetyName;
  step.safetyPath = childPath(folder, safetyName);
  Backups::setNote(folder, safetyName, step.fresh ? L"Before the fresh start" : L"Before restoring " + name);

  std::string* settingsText = fileOf(step.contents, L"settings.ini");
  if (!settingsText) {
    step.contents.files.insert(step.contents.files.begin(), {L"settings.ini", std::string()});
    // Fetched again because the insert may have moved the elements.
    settingsText = &step.contents.files.front().second;
  }
  *settingsText = Config::backupSection(*settingsText, before);

  step.writeError = Backups::restore(target.dataFolder, step.contents);
  step.written = step.writeError.empty();

  // Told only once the reset really happened, and while the notifier still runs with the settings
  // before it: the reload that follows may switch it off, which drops whatever is still queued.
  if (step.fresh && step.written) {
    // Depends on the switch as it was before the reset, and is forced. The wait below happens even
    // without this notice, for others that may still be queued.
    if (before.notifyBackups) call(hooks.postNotice, notices::factoryReset(safetyName), true);
    call(hooks.waitNotifierIdle, kNotifierWaitMs);
  }
  reloadRules(rules, step.written, step.contents);
  return true;
}

bool finishRestore(Config& config, const RestoreHooks& hooks, const RestoreStep& step, std::wstring& message) {
  // Also needed after a failed write, so that memory follows what settings.ini holds now.
  config.load(true);
  if (step.fresh && step.written && !config.save()) {
    logError(L"Fresh start: the default settings could not be written out (" + config.lastError +
             L"); they are in use all the same.");
  }
  call(hooks.enforceWatchdogTraining);

  // Taken after the load and the watchdog hook, so the hooks below receive the settings that are
  // now in force.
  const Settings& after = config.settings;
  call(hooks.refreshVirusTotalQuota);
  call(hooks.reapplyRules);
  call(hooks.applyFileOptions, after);
  call(hooks.configureNotifier, after);
  call(hooks.pruneBackups);
  call(hooks.applyUpdateChecks);
  call(hooks.settingsChanged);
  call(hooks.rulesChanged);
  call(hooks.backupsChanged);

  if (!step.written) {
    message = step.writeError;
    logError(L"Restore of " + step.name + L" failed. " + step.writeError);
    return false;
  }
  if (step.fresh) {
    message = L"Fresh start: every rule deleted and every setting reset (the previous ones are in " + step.safetyPath +
              L")";
    // No notice here: restoreFiles posted the one for a fresh start.
    return true;
  }
  message = L"Restored settings and rules from " + step.name + L" (the previous ones are in " + step.safetyPath + L")";
  // Here the restored settings decide, and configureNotifier has already been given them.
  if (config.settings.notifyBackups) {
    call(hooks.postNotice, notices::restoredFromBackup(step.name, step.contents.createdUtc, step.safetyName), false);
  }
  return true;
}

bool restoreFromBackup(Config& config, RuleStore& rules, const RestoreTarget& target, const RestoreHooks& hooks,
                       const std::wstring& name, std::wstring& message) {
  message.clear();
  if (!settleSettings(config, target, hooks, message)) return false;
  RestoreStep step;
  // `before` is a reference to config.settings. It keeps the old values through this call because
  // the reload waits for finishRestore.
  if (!restoreFiles(config.settings, rules, target, hooks, name, step)) {
    message = step.message;
    return false;
  }
  return finishRestore(config, hooks, step, message);
}

}  // namespace corvantis
