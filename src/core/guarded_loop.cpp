#include "core/guarded_loop.h"

#include <windows.h>

#include "core/workers.h"

namespace corvantis {

namespace {

// Pause after a failed round, so a loop that fails at once every time does not spin.
constexpr DWORD kPauseAfterFailureMs = 100;

}  // namespace

void runLoopGuarded(const wchar_t* what, const std::function<void()>& loop, const std::function<bool()>& keepGoing) {
  for (;;) {
    if (runGuarded(what, loop)) return;
    if (!keepGoing()) return;
    Sleep(kPauseAfterFailureMs);
    if (!keepGoing()) return;
  }
}

}  // namespace corvantis
