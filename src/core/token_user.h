// Whose a token or a process is: its user as SID text ("S-1-5-21-..."). The service reads it of
// the windows that reach it, of its own process and of the programs whose copies it keeps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace corvantis {

// A token's user as SID text; empty when it cannot be read.
std::wstring tokenUserSid(HANDLE token);

// The user of an open process (a handle with PROCESS_QUERY_LIMITED_INFORMATION): one token open
// and one read, for the start path, which holds the process meanwhile; empty when it cannot be read.
std::wstring openProcessUserSid(HANDLE process);

// The user of the running process with that id; empty when it cannot be opened (it ended, or is
// a protected one) or its token cannot be read.
std::wstring processUserSidOf(std::uint32_t pid);

}  // namespace corvantis
