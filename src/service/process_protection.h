// The access list of the calling process's own process object, set to match the watchdog switch:
// while the watchdog is on only SYSTEM gets full access and everybody else may only wait for the
// process and read its basic identity, so a user cannot end or suspend it; while it is off SYSTEM,
// Administrators and the process's own user get full access again.
#pragma once

#include <windows.h>

#include <string>

#include "core/token_user.h"

namespace corvantis::service {

// Replaces the DACL of the calling process; true when the new list was applied. Callers ignore the
// result: a process that cannot tighten its list keeps working, it is only easier to end.
bool protectProcess(bool watchdogOn);

// The descriptor text protectProcess applies: on, the narrow list; off, SYSTEM, Administrators and
// the user whose SID text is given (left out when empty).
std::wstring processProtectionSddl(bool watchdogOn, const std::wstring& userSid);

// The process token's user as SID text; empty when it cannot be read.
std::wstring processUserSid();

}  // namespace corvantis::service
