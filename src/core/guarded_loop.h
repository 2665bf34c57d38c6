// Background loops that outlive a failing round. A thread whose loop lets an exception escape ends
// the whole process, and with it the programs the engine holds suspended would stay so until the
// next start: one bad round is logged and the loop goes on instead.
#pragma once

#include <functional>

namespace corvantis {

// Runs `loop` until it returns. When an exception escapes it, it is logged with `what` (the name of
// the loop, through runGuarded) and, after a short pause, the loop is entered again while
// `keepGoing` says so.
void runLoopGuarded(const wchar_t* what, const std::function<void()>& loop, const std::function<bool()>& keepGoing);

}  // namespace corvantis
