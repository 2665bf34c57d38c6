/*
 * Turns the mode chosen from the command line into one call whose result is the exit code.
 * runProgram first installs the data folder move, then branches; the window mode alone leaves the
 * switch and reaches the callback. The release path asks for the service's state before it touches
 * the journal, so a running service keeps what it holds frozen.
 */
#include "app/process_entry.h"

#include "app/admin_commands.h"
#include "app/command_line.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "engine/frozen_journal.h"
#include "host/migrate.h"
#include "service/process_protection.h"
#include "service/service.h"
#include "service/service_install.h"

namespace corvantis {

int releaseCommand(const std::wstring& commandLine) {
  const service::State state = service::state();
  if (state == service::State::StartPending || state == service::State::Running) {
    if (!hasOption(commandLine, L"--quiet")) {
      showBox(L"The Corvantis service is running and looks after the programs it holds: allow them in the Corvantis "
              L"window.\n\n--release is for a copy of Corvantis that ended and left programs frozen. Nothing was "
              L"released.",
              MB_OK | MB_ICONINFORMATION);
    }
    return -1;
  }
  return static_cast<int>(releaseFromJournal(dataDir()));
}

namespace {

// The service's data folder may belong to the account the service runs as: SYSTEM on Windows, and
// the user under Wine, where every file is the user's.
ServiceSetup serviceSetup() {
  ServiceSetup setup;
  const std::wstring account = service::processUserSid();
  // Both checks hold their own copy of the account, because they are called after this function
  // has returned.
  setup.folderOps.ownerAccepted = [account](HANDLE folder) { return ownerIsSystemAdminsOr(folder, account); };
  setup.folderOps.aclProtected = [account](HANDLE folder) { return aclIsProtectedFor(folder, account); };
  return setup;
}

}  // namespace

int runProgram(const std::wstring& commandLine, const std::function<int()>& runWindow) {
  // Choosing the roaming folder brings the previous product's data along first.
  setDataFolderMove(&migrate::moveDataFolderAtStart);
  switch (chooseMode(commandLine, currentSessionId())) {
    case ProgramMode::Service:
      // The override has to be in place before runService, so that the service works in the
      // program data folder from its start.
      setDataDirOverride(programDataDir());
      return runService(serviceSetup());
    case ProgramMode::InstallService:
    case ProgramMode::UninstallService:
    case ProgramMode::StartServiceCommand:
    case ProgramMode::StopServiceCommand:
    case ProgramMode::WatchdogCommand:
      // The five modes share one call that gets the whole command line, so the chosen mode itself
      // is not passed on.
      return runServiceCommand(commandLine);
    case ProgramMode::Release:
      return releaseCommand(commandLine);
    case ProgramMode::ApproveAutoruns:
      return approveAutoruns(optionArgument(commandLine, L"--approve-autoruns"));
    case ProgramMode::Session0:
      return 0;
    case ProgramMode::Window:
      break;
  }
  // An empty callback counts as a window that ended normally.
  return runWindow ? runWindow() : 0;
}

}  // namespace corvantis
