// The last resort of a window that runs the engine in its own process (--standalone): the same
// guard the service installs (service/unplanned_end.h), so that a fault, an exception no code
// caught or an abort ends the window's process only after nothing is suspended any more and every
// program its freeze journal lists runs again.
#pragma once

#include <memory>
#include <string>

#include "service/unplanned_end.h"

namespace corvantis {

// The guard over the journal in `dataFolder`, in place until it goes; null (the failure logged)
// when what the end needs could not be reserved.
std::unique_ptr<service::UnplannedEndGuard> guardStandaloneEnd(const std::wstring& dataFolder);

}  // namespace corvantis
