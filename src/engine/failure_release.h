// The freeze journal's release when the process fails (an exception no code caught, a fault).
#pragma once

#include <cstdint>
#include <string>

namespace corvantis {

// The release of a process that fails (an exception no code caught, a fault): resumes every listed
// process with a creation time, on the calling thread, and returns how many were resumed. It takes
// no lock of the program's and writes no log line, since the failing thread may hold their locks;
// the file is read twice, a moment apart, for a hold that another thread wrote meanwhile.
std::uint32_t releaseJournalAtFailure(const std::wstring& folder);

}  // namespace corvantis
