// One-time import of the folder filters of Brel, another file-monitoring tool: the folders its INI
// file lists under [FILTERS] DIRECTORIES become the file monitor's excluded folders.
#pragma once

#include "config/settings.h"

namespace corvantis {

// Appends Brel's filter folders to settings.excluded once per settings file. True when the record
// changed (the caller saves it and hands the file settings on); false when nothing was done. A
// missing INI file leaves the import pending for the next start.
bool importForeignConfig(Settings& settings);

}  // namespace corvantis
