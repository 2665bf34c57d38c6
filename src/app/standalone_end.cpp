/*
 * Arms the standalone window's guard for an unexpected end and hands it to the caller; if building
 * it throws, the failure is logged and null returned, so the window can start without it.
 */
#include "app/standalone_end.h"

#include <exception>

#include "core/log.h"
#include "core/text.h"

namespace corvantis {

std::unique_ptr<service::UnplannedEndGuard> guardStandaloneEnd(const std::wstring& dataFolder) {
  service::UnplannedEnd end;
  end.journalFolder = dataFolder;
  end.who = L"Corvantis";
  try {
    return std::make_unique<service::UnplannedEndGuard>(std::move(end));
  } catch (const std::exception& e) {
    logError(L"Corvantis could not prepare the release of the programs it holds for an unexpected end (" +
             fromUtf8(e.what()) + L"): should it fail, run Corvantis.exe --release.");
  }
  return nullptr;
}

}  // namespace corvantis
