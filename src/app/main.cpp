#include <windows.h>

#include <string>

#include "app/command_line.h"
#include "app/process_entry.h"
#include "config/config.h"
#include "config/rule_store.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"
#include "host/migrate.h"

namespace {

using namespace corvantis;

// Until the window is built: read the settings and rules the way every start does, so a damaged
// file shows in the log at once.
int readChoicesAndExit() {
  const std::wstring folder = dataDir();
  Log::instance().open(folder + L"\\logs");
  logInfo(std::wstring(L"Corvantis ") + programVersion() + L" started (process " +
          std::to_wstring(GetCurrentProcessId()) + L")");
  logInfo(L"Data folder: " + folder + (hasDataDirOverride() ? L" (from CORVANTIS_DATA_DIR)" : L""));
  for (const auto& note : StartupNotes::list()) logInfo(note);
  Config config(folder + L"\\settings.ini");
  if (!config.load(false)) logError(L"settings.ini could not be read: " + config.lastError);
  RuleStore rules(folder);
  rules.load();
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return runProgram(processArguments(), readChoicesAndExit);
}
