// A thread for what must run when the process is failing: it is handed over only once it is through
// its start. A thread's start takes the loader lock and the heap, which a failing thread may hold
// for ever; a thread already waiting for its work needs neither.
#pragma once

#include <windows.h>

#include "core/handle.h"

namespace corvantis {

// Long enough for a start on a busy machine; a thread not through by then is stuck in it.
inline constexpr DWORD kThreadStartBoundMs = 10000;

// Starts `main(parameter)` on a new thread and returns its handle once the thread is through its
// start, or an empty handle when it could not be started or was not through within `boundMs`; then
// `main` never runs.
Handle startThreadThroughItsStart(LPTHREAD_START_ROUTINE main, void* parameter, DWORD boundMs);

}  // namespace corvantis
