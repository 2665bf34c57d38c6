// The user's known folders a window names as its own in its Hello, and that the service reads for
// the window's user to check them: one list, so the two sides cannot drift apart. The temporary
// folder goes with them; each side finds it in its own way.
#pragma once

#include <windows.h>

#include <knownfolders.h>

namespace corvantis {

inline constexpr const KNOWNFOLDERID* kUserKnownFolders[] = {
    &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData, &FOLDERID_Startup, &FOLDERID_Documents, &FOLDERID_Downloads,
    &FOLDERID_Desktop,        &FOLDERID_Pictures,     &FOLDERID_Music,   &FOLDERID_Videos};

}  // namespace corvantis
