// How settings reach the running parts, and the rule that keeps training mode off while the service's
// watchdog and its menu password are on (it then goes on only through setTraining, which the service
// guards with the watchdog password).
#include <utility>

#include "core/log.h"
#include "core/pinned_folder.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "host/host.h"

namespace corvantis {

void Host::applySettings() {
  // A secret read from settings.ini (a restored backup, a hand edit) goes where it belongs.
  if (config.secretsInClear) config.save();
  config.publish();
  enforceWatchdogTraining();
  if (engine) engine->reapplyRules();
  configureNotifier(config.settings);
  pruneBackups();
  applyFileOptions();
  applyUpdateChecks();
  notify(HostEventKind::engineChanged);
}

void Host::settingsChanged() {
  config.load(true);
  applySettings();
  takeUpVirusTotalKey();
  notify(HostEventKind::settingsChanged);
}

void Host::takeUpVirusTotalKey() {
  // The quota and the exhausted and rejected marks are the key's: they start again with a new key
  // only, however often the settings are read.
  if (!engine || config.settings.virusTotalKey == virusTotalKeyTaken_) return;
  wipeString(virusTotalKeyTaken_);
  virusTotalKeyTaken_ = config.settings.virusTotalKey;
  engine->refreshVirusTotalQuota(true);
}

void Host::filesSettingsChanged() {
  config.publish();
  enforceWatchdogTraining();
  applyFileOptions();
  if (serviceMode) notify(HostEventKind::settingsChanged);
}

void Host::reloadAll(bool rulesRead) {
  config.load(true);
  if (!rulesRead) rules.load();
  takeUpVirusTotalKey();
  // The rules are checked again once, by applySettings, under the settings just read.
  applySettings();
  notify(HostEventKind::rulesChanged);
  notify(HostEventKind::backupsChanged);
}

bool Host::watchdogKeepsTrainingOff(bool trainingMode) const {
  if (!trainingMode || training_ || !watchdogOn()) return false;
  return machine.menuPasswordOn && machine.menuPasswordOn();
}

bool Host::storedTrainingAccepted(bool fallback) const {
  return machine.trainingAccepted ? machine.trainingAccepted(fallback) : fallback;
}

void Host::storeTrainingAccepted(bool on) {
  if (machine.setTrainingAccepted) machine.setTrainingAccepted(on);
}

void Host::trainingGuard(Settings& loaded) {
  if (!watchdogKeepsTrainingOff(loaded.trainingMode)) return;
  loaded.trainingMode = false;
  trainingClearedByWatchdog_ = true;
}

void Host::enforceWatchdogTraining() {
  if (!serviceMode) return;
  if (trainingClearedByWatchdog_ || watchdogKeepsTrainingOff(config.settings.trainingMode)) {
    trainingClearedByWatchdog_ = false;
    config.settings.trainingMode = false;
    if (!config.save()) {
      logError(L"Watchdog: training mode is off here, but settings.ini could not be changed back (" +
               config.lastError + L").");
    }
    logError(L"Watchdog: training mode stays off. With the menu password on it goes on only with the watchdog "
             L"password.");
    notify(HostEventKind::settingsChanged);
    return;
  }
  if (config.settings.trainingMode != training_) {
    training_ = config.settings.trainingMode;
    storeTrainingAccepted(training_);
  }
}

void Host::setTraining(bool value) {
  // The mode already in force: nothing to write, check again or tell the windows.
  if (value == training_ && value == config.settings.trainingMode && !trainingClearedByWatchdog_) return;
  config.load(true);
  trainingClearedByWatchdog_ = false;
  config.settings.trainingMode = value;
  if (!config.save()) {
    logError(L"Training mode could not be saved (" + config.lastError + L"): it is " + (value ? L"on" : L"off") +
             L" until the settings are read again.");
  }
  training_ = value;
  if (serviceMode) storeTrainingAccepted(value);
  logInfo(value ? L"Training mode enabled" : L"Training mode disabled");
  applySettings();
  notify(HostEventKind::settingsChanged);
}

bool Host::serviceWritableFolder(const std::wstring& folder, std::wstring& problem) const {
  PinnedFolder pinned;
  pinned.seam = seams.serviceFolderSeam;
  const FolderProblem opened = pinned.open(folder, 0);
  if (opened != FolderProblem::none) {
    problem = L"it " + folderProblemText(opened, pinned.lastError);
    return false;
  }
  const HANDLE handle = pinned.handle.get();
  const bool onlyAdmins = seams.serviceFolderTest ? seams.serviceFolderTest(handle)
                                                  : ownerIsSystemOrAdmins(handle) && aclIsProtected(handle);
  if (!onlyAdmins) problem = L"users other than SYSTEM and Administrators own it or may change it";
  return onlyAdmins;
}

void Host::guardServiceFolders(Settings& settings) {
  if (!serviceMode) return;
  for (auto [folder, what] : {std::pair{&settings.backupFolder, L"backup folder"},
                              std::pair{&settings.archiveDirectory, L"archive folder"}}) {
    std::wstring problem;
    if (folder->empty() || serviceWritableFolder(*folder, problem)) continue;
    config.reportOnce(L"The " + std::wstring(what) + L" " + *folder + L" of the settings is not used: " + problem +
               L". The default folder is used instead.");
    folder->clear();
  }
}

void Host::saveTrainingAccepted() {
  if (serviceMode) storeTrainingAccepted(training_);
}

}  // namespace corvantis
