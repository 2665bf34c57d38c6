// Whether a program a test started is held. A counter that stands still cannot tell: a program
// resumed early in its start-up may need seconds on a busy machine before it counts, while one left
// frozen never does. The threads' suspend counts tell, whatever the machine's speed.
#pragma once

#include <windows.h>

#include <cstdint>

#include "engine/process_control.h"

namespace corvantis::test {

// Every thread of the process counts a suspension. False for a process that runs, has ended or
// cannot be read.
inline bool isSuspended(std::uint32_t pid) { return lowestThreadSuspendCount(pid) > 0; }

// The process is not suspended, read again until `ms` have passed: once, under Wine at a load
// above 100, a read just after another process resumed it still found it suspended. A program left
// suspended never gets there.
inline bool resumedWithin(std::uint32_t pid, DWORD ms = 5000) {
  for (const ULONGLONG until = GetTickCount64() + ms; isSuspended(pid); Sleep(20)) {
    if (GetTickCount64() >= until) return false;
  }
  return true;
}

}  // namespace corvantis::test
