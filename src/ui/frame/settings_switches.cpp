// The switches and choice groups of the card pages that change the settings, the service's own
// switches (watchdog, the two passwords, the service itself), saving the VirusTotal key and
// restoring the default settings. Every settings change is written through saveSettings.
#include <windows.h>

#include "core/log.h"
#include "core/shell.h"
#include "core/text.h"
#include "service/service_install.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// The settings field a plain switch writes; null for a switch with steps of its own.
bool* switchField(Settings& s, int id) {
  // Ids 1036, 1037, 1040 and 1041 are left out because onSwitchClick finishes them itself, and
  // 1025 is left out because it stores a number rather than a bool. The pointer leads into the
  // settings object passed in, so it is valid only as long as that object.
  switch (id) {
    case 700:
      return &s.instantFreeze;
    case 704:
      return &s.trainingMode;
    case 705:
      return &s.archiveEnabled;
    case 722:
      return &s.archiveFiles;
    case 804:
      return &s.startMonitoringOnLaunch;
    case 805:
      return &s.launchAtStartup;
    case 806:
      return &s.runElevated;
    case 807:
      return &s.popupAlerts;
    case 808:
      return &s.minimizeToTray;
    case 973:
      return &s.backupEnabled;
    case 1007:
      return &s.telegramEnabled;
    case 1018:
      return &s.notifyHeld;
    case 1019:
      return &s.notifyProtection;
    case 1020:
      return &s.notifyApp;
    case 1021:
      return &s.notifyUpdates;
    case 1022:
      return &s.notifyBackups;
    case 1023:
      return &s.notifyAutoruns;
    default:
      return nullptr;
  }
}

// The entries stand in the order of the choice group's indexes, because onSettingsGroupClick turns
// the clicked index straight into a value: index 3 of kKeepCounts stores 25. Reordering a table
// changes what each choice saves.
constexpr std::int32_t kKeepCounts[] = {0, 5, 10, 25, 50, 100};
constexpr std::int32_t kMaxAgeDays[] = {0, 7, 30, 90, 365};
constexpr std::int32_t kMaxSizeMb[] = {0, 10, 50, 100, 500, 1024};
constexpr std::int32_t kCooldowns[] = {0, 60, 300, 900, 3600};

// Clamps the index at both ends, so a bad one still gives a table entry: in kCooldowns -1 reads
// entry 0 (0) and 9 reads entry 4 (3600). N is deduced from the array, so tables of different
// lengths share the function.
template <std::size_t N>
std::int32_t valueAt(const std::int32_t (&table)[N], int index) {
  if (index < 0) index = 0;
  if (static_cast<std::size_t>(index) >= N) index = static_cast<int>(N) - 1;
  return table[index];
}

}  // namespace

// The wanted state is the opposite of the recorded one, as an owner-drawn button keeps no check
// state itself. The service's switches go through callbacks and return without saving; the plain
// ones write the field from switchField and pass through saveSettings.
void View::Impl::onSwitchClick(Control& control) {
  const int id = control.id;
  const bool on = !control.checked;
  Settings& s = config->settings;
  switch (id) {
    case 1036:
      // watchdogOn changes only when the callback exists and reports success. The switch is then
      // drawn from watchdogOn, so a refused change leaves it where it was.
      if (callbacks.setWatchdog && callbacks.setWatchdog(on)) watchdogOn = on;
      setChecked(1036, watchdogOn);
      invalidateControl(1036);
      syncToolbar();
      return;
    case 1040:
    case 1041: {
      const bool windowLock = id == 1041;
      // The id picks which of the two password flags is meant. As with the watchdog, the flag
      // moves only after the callback returned true, and the switch follows the flag.
      if (callbacks.setProtection && callbacks.setProtection(windowLock, on)) {
        (windowLock ? windowPassword : trayPassword) = on;
      }
      setChecked(id, windowLock ? windowPassword : trayPassword);
      invalidateControl(id);
      return;
    }
    case 1037: {
      // The state is asked from the service and not taken from the switch. The switch shows what
      // is installed now, before the question, so Cancel leaves nothing to undo.
      const bool installed = service::isInstalled();
      setChecked(1037, installed);
      invalidateControl(1037);
      const bool confirmed =
          installed ? confirm(L"Uninstall the Corvantis service?",
                              L"The watchdog is turned off, the service is stopped and removed, and Corvantis opens "
                              L"again as one program that runs as administrator. Windows asks for administrator "
                              L"rights.",
                              L"Uninstall", true)
                    : confirm(L"Install the Corvantis service?",
                              L"Monitoring moves into a Windows service that starts with Windows and runs as SYSTEM. "
                              L"This window closes and opens again as a plain user program. Windows asks for "
                              L"administrator rights.",
                              L"Install", false);
      if (confirmed && callbacks.setServiceInstalled) callbacks.setServiceInstalled(!installed);
      return;
    }
    case 704:
      // With a callback, the switch is read back from the settings afterwards and shows whatever
      // the callback left there. Without one, the break leads to the plain path below, where
      // turning training mode on asks its own question.
      if (callbacks.setTraining) {
        callbacks.setTraining(on);
        setChecked(704, config->settings.trainingMode);
        syncToolbar();
        InvalidateRect(window, nullptr, FALSE);
        return;
      }
      break;
    default:
      break;
  }
  bool* field = switchField(s, id);
  // 1025 has no bool field but is handled below. Another id without a field is not a plain switch
  // and must not reach the write through the null pointer.
  if (!field && id != 1025) return;
  if (id == 704 && on &&
      !confirm(L"Enable training mode?",
               L"Every newly discovered unsigned program will be added to the trust list automatically. Use it only "
               L"on a system you know is clean.",
               L"Enable", true)) {
    return;
  }
  // Nothing was changed before this line, so the Cancel above needs no undo.
  setChecked(id, on);
  if (id == 1025) {
    // updateCheck is a number here: 1 for on and 2 for off.
    s.updateCheck = on ? 1 : 2;
    logInfo(on ? L"Update checks on: Corvantis looks for a new version at start-up and every 12 hours."
               : L"Update checks off: Corvantis never contacts the update server.");
  } else {
    *field = on;
  }
  // Either archive switch needs a folder. The choice opens only when a switch is turned on with
  // none set, and before the settings are written.
  if ((id == 705 || id == 722) && on && s.archiveDirectory.empty()) chooseArchiveFolder();
  if (!saveSettings(true)) return;
  if (id == 1025) syncAboutPanel();
  // The restart is offered after the save, so the new setting is already written when the program
  // restarts. The tests run from left to right: the question appears only when the switch went on
  // and the program is not elevated yet.
  if (id == 806 && on && !isElevated() &&
      confirm(L"Restart as administrator?",
              L"Kernel tracing and suspending elevated programs need administrator rights.", L"Restart", false) &&
      callbacks.restartElevated) {
    callbacks.restartElevated();
  }
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

// The selection is recorded first, then the field is written, and the flags gather the follow-up
// work so that it runs in one order for every group. An unknown group returns before anything is
// saved.
void View::Impl::onSettingsGroupClick(Control& control) {
  const int group = control.group;
  const int index = control.index;
  selectInGroup(group, index);
  Settings& s = config->settings;
  bool viewChange = false;
  bool theme = false;
  bool protection = false;
  switch (group) {
    case 716:
      s.catchMode = index == 1 ? 1 : 0;
      break;
    case 800:
      s.theme = index;
      theme = true;
      break;
    case 900:
      // Tree and detail choices are kept per page, at page - 1. The range test keeps pages outside
      // activity to files from writing into the arrays.
      if (page >= page::activity && page <= page::files) s.viewTree[page - 1] = index == 1;
      viewChange = true;
      break;
    case 903:
      if (page >= page::activity && page <= page::files) s.viewDetail[page - 1] = index;
      viewChange = true;
      break;
    case 974:
      s.backupSchedule = index;
      break;
    case 979:
      s.backupKeepCount = valueAt(kKeepCounts, index);
      break;
    case 986:
      s.backupMaxAgeDays = valueAt(kMaxAgeDays, index);
      break;
    case 992:
      s.backupMaxSizeMb = valueAt(kMaxSizeMb, index);
      break;
    case 1012:
      s.cooldownSeconds = valueAt(kCooldowns, index);
      break;
    case 1028:
      s.sizeLimitMb = index == 1;
      protection = true;
      break;
    default:
      return;
  }
  // This has to follow the switch, because applyTheme reads the theme from the settings.
  if (theme) applyTheme();
  if (viewChange) {
    treeContentKeys.clear();
    refreshPage(true);
    syncToolbar();
  }
  if (protection) syncProtectionControls();
  saveSettings(true);
  InvalidateRect(window, nullptr, FALSE);
}

void View::Impl::saveVirusTotalKey() {
  // Only what the user typed since the field was masked; every copy is wiped.
  std::optional<std::wstring> typed = editedSecretField(719);
  // An unedited field ends here and the saved key stays. A field that was edited and is now empty
  // goes on, and saving the empty key removes the old one.
  if (!typed) return;
  std::wstring key = trim(*typed);
  wipeString(*typed);
  config->settings.virusTotalKey = key;
  // Taken before the key is wiped, since the mask and the log line still need to know whether
  // there was one.
  const bool stored = !key.empty();
  wipeString(key);
  // Config stores the key protected in settings.ini.
  if (!saveSettings(true)) return;
  // Reached only after a successful save: the edited mark is cleared together with putting the
  // mask back.
  secretEdited[0] = false;
  maskSecretField(719, stored);
  logInfo(stored ? L"VirusTotal key saved" : L"VirusTotal key removed");
  engine->refreshVirusTotalQuota(true);
  refreshFromEngine(true);
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

void View::Impl::restoreDefaults() {
  if (!confirm(L"Restore default settings?",
               L"All settings return to their defaults, except Check for updates and your saved extension sets. "
               L"Rules and logs are kept.",
               L"Restore", true)) {
    return;
  }
  // Both are copied by value before the reset; a reference would show the values after it.
  const std::int32_t updateCheck = config->settings.updateCheck;
  const std::vector<ExtensionSet> sets = config->settings.extensionSets;
  config->resetToDefaults();
  config->settings.updateCheck = updateCheck;
  config->settings.extensionSets = sets;
  if (!saveSettings(true)) return;
  engine->refreshVirusTotalQuota(true);
  // The controls take the new values first; applyTheme then lays out and redraws the whole window.
  syncSettingsControls();
  applyTheme();
}

}  // namespace corvantis
