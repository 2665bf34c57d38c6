#include <windows.h>

#include <string>

#include "config/config.h"
#include "config/rule_store.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"
#include "host/migrate.h"

namespace {

using namespace corvantis;

// Writes what every log file should begin with: which build runs and which data folder it uses.
void writeStartupNotes(const std::wstring& folder) {
  logInfo(std::wstring(L"Corvantis ") + programVersion() + L" started (process " +
          std::to_wstring(GetCurrentProcessId()) + L")");
  logInfo(L"Data folder: " + folder + (hasDataDirOverride() ? L" (from CORVANTIS_DATA_DIR)" : L""));
}

// Reads the settings and rules the way every start does, so a damaged file shows in the log at once.
void loadUserChoices(const std::wstring& folder) {
  Config config(folder + L"\\settings.ini");
  if (!config.load(false)) {
    logError(L"settings.ini could not be read: " + config.lastError);
  } else if (config.secretsInClear && !config.save()) {
    logError(L"settings.ini could not be written: " + config.lastError);
  }
  RuleStore rules(folder);
  if (rules.load()) {
    logInfo(L"Rules: " + std::to_wstring(rules.countOfKind(ListKind::Trust)) + L" trusted, " +
            std::to_wstring(rules.countOfKind(ListKind::Suspend)) + L" on the suspend list.");
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Choosing the roaming folder brings the previous product's data along first.
  setDataFolderMove(&migrate::moveDataFolderAtStart);
  const std::wstring folder = dataDir();
  Log::instance().open(folder + L"\\logs");
  writeStartupNotes(folder);
  for (const auto& note : StartupNotes::list()) logInfo(note);
  loadUserChoices(folder);
  return 0;
}
