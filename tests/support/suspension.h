// Whether a program a test started is held. A counter that stands still cannot tell: a program
// resumed early in its start-up may need seconds on a busy machine before it counts, while one left
// frozen never does. The threads' suspend counts tell at once, on any machine.
#pragma once

#include <cstdint>

#include "engine/process_control.h"

namespace corvantis::test {

// Every thread of the process counts a suspension. False for a process that runs, has ended or
// cannot be read.
inline bool isSuspended(std::uint32_t pid) { return lowestThreadSuspendCount(pid) > 0; }

}  // namespace corvantis::test
