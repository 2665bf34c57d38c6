#include <windows.h>

#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "core/version.h"

namespace {

// Writes what every log file should begin with: which build runs and which data folder it uses.
void writeStartupNotes(const std::wstring& folder) {
  using namespace corvantis;
  logInfo(std::wstring(L"Corvantis ") + programVersion() + L" started (process " +
          std::to_wstring(GetCurrentProcessId()) + L")");
  logInfo(L"Data folder: " + folder + (hasDataDirOverride() ? L" (from CORVANTIS_DATA_DIR)" : L""));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring folder = corvantis::dataDir();
  corvantis::Log::instance().open(folder + L"\\logs");
  writeStartupNotes(folder);
  return 0;
}
