#include "core/guarded_loop.h"

#include <windows.h>

#include <exception>
#include <string>

#include "core/log.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Pause after a failed round, so a loop that fails at once every time does not spin.
constexpr DWORD kPauseAfterFailureMs = 100;

}  // namespace

bool runRoundGuarded(const wchar_t* what, const std::function<void()>& round) noexcept {
  std::wstring reason;
  try {
    round();
    return true;
  } catch (const std::exception& e) {
    try {
      reason = fromUtf8(e.what());
    } catch (...) {
    }
  } catch (...) {
    reason = L"unknown exception";
  }
  try {
    Log::instance().write(Level::Warning, std::wstring(what) + L" failed and goes on: " + reason);
  } catch (...) {
  }
  return false;
}

void runLoopGuarded(const wchar_t* what, const std::function<void()>& loop, const std::function<bool()>& keepGoing) {
  for (;;) {
    if (runRoundGuarded(what, loop)) return;
    if (!keepGoing()) return;
    Sleep(kPauseAfterFailureMs);
    if (!keepGoing()) return;
  }
}

}  // namespace corvantis
