// Showing a folder to the user without letting the path run anything: the shell's "open" on a path
// that names a program runs it, and the standalone window runs elevated.
#pragma once

#include <string>

#include "core/pinned_folder.h"

namespace corvantis {

// Shows the folder in Explorer (the shell's "explore" verb) only when the path names an existing
// folder that is not a link (a junction or directory link); false, with nothing started, otherwise.
// `seam` replaces the file-system calls where a test needs a link Wine cannot make.
bool openFolderSafely(const std::wstring& folder, const PinnedFolderSeam& seam = {});

}  // namespace corvantis
