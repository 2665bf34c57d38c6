// Every user-facing event the program reports as a Telegram message has one builder here. A
// builder takes the facts of the event, picks the wording and returns a complete Notice; it keeps
// no state, reads nothing else and fails only by running out of memory.
//
// Groups (the [Telegram] switch the host checks before posting): held programs
// (programSuspended); protection changes (protection, paused, trainingMode, virusTotalKeyRejected,
// watchdogLockout, pipeNameTaken, dataFilesSetAside); start and close (started, closing,
// sessionEnding); updates (updateAvailable, updateFailed); backups (backupFailed, backupsWorkAgain,
// restoredFromBackup, factoryReset); new autostart entries (autostartEntry). telegramTest is sent
// whatever the switches say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "core/notice.h"
#include "engine/process_row.h"

namespace corvantis::notices {

// A held program; the key names the program file (its SHA-256, else its path) so repeats of one
// program are suppressed and different programs never suppress each other.
Notice programSuspended(const ProcessRow& row);
// A new, changed, switched-off, flagged or removed autostart entry.
Notice autostartEntry(const AutorunRow& row);
// The autostart monitor's data files (names without folder) refused at start.
Notice dataFilesSetAside(const std::vector<std::wstring>& names);
Notice protection(bool on, bool kernelTracing);
Notice paused(bool on);
Notice trainingMode(bool on);
Notice virusTotalKeyRejected();
Notice watchdogLockout(std::uint32_t pid, std::uint32_t sessionId, const std::wstring& imagePath,
                       std::uint64_t seconds, bool allPrograms);
// pid 0 when the holder of the pipe name is unknown.
Notice pipeNameTaken(std::uint32_t pid, const std::wstring& program);
Notice started(const std::wstring& version, bool administrator, bool monitoring);
// An empty version for an ordinary close.
Notice closing(const std::wstring& version);
// true when Windows signs out, false when it shuts down.
Notice sessionEnding(bool signingOut);
Notice updateAvailable(const std::wstring& newVersion, const std::wstring& thisVersion, bool required);
Notice updateFailed(const std::wstring& reason);
Notice backupFailed(const std::wstring& error, const std::wstring& folder);
Notice backupsWorkAgain();
Notice restoredFromBackup(const std::wstring& backupName, const std::wstring& savedTime,
                          const std::wstring& safetyBackupName);
Notice factoryReset(const std::wstring& safetyBackupName);

// What the test message reports of the [Telegram] settings.
struct TelegramSwitches {
  bool held = false;
  bool protection = false;
  bool app = false;
  bool updates = false;
  bool backups = false;
  bool autoruns = false;
  std::int32_t cooldownSeconds = 0;
};
Notice telegramTest(const TelegramSwitches& switches);

// The test message from the settings record (anything with the [Telegram] fields of Settings).
template <typename SettingsRecord>
Notice telegramTest(const SettingsRecord& settings) {
  TelegramSwitches switches;
  switches.held = settings.notifyHeld;
  switches.protection = settings.notifyProtection;
  switches.app = settings.notifyApp;
  switches.updates = settings.notifyUpdates;
  switches.backups = settings.notifyBackups;
  switches.autoruns = settings.notifyAutoruns;
  switches.cooldownSeconds = settings.cooldownSeconds;
  return telegramTest(switches);
}

}  // namespace corvantis::notices
