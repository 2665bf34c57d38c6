// Watches the Corvantis main window from another process of the same Wine prefix and display, as
// CI does for the start command: the window must appear, stay visible to the end of the watch, and
// be drawn on the X screen (the root window, what the display really shows).
//
//   window_watch <appear and draw within, s> <watch until, Unix time in s> <picture name> [<stay drawn, s>]
//
// The window must appear, and then show drawn on the screen, within the seconds given after this
// program started: on a loaded machine its first paint can take many seconds, so the limit is
// generous, while a window that goes away fails the watch at once. The watch ends at the Unix time
// given (the caller's clock: this program may take a while to start), but never sooner than the
// seconds to stay drawn after the first drawn grab. The first grab of the screen that shows the
// window drawn is saved as screenshots\<name>-root.png beside this program, the last one as
// <name>-root-end.png. Prints what it saw; exits 0 when all of it held, 1 otherwise.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/app.h"
#include "support/screen_capture.h"
#include "support/screenshot.h"

namespace {

using namespace corvantis;
using namespace corvantis::test;

constexpr DWORD kPollMs = 250;
// A window just shown reaches the X screen a little after it drew itself.
constexpr ULONGLONG kFirstGrabMs = 2500;

struct Sight {
  bool visible = false;
  RECT rect{};
};

Sight look() {
  Sight sight;
  HWND window = FindWindowW(kMainWindowClass, nullptr);
  if (window == nullptr || !IsWindowVisible(window) || IsIconic(window)) return sight;
  sight.visible = GetWindowRect(window, &sight.rect) != FALSE;
  return sight;
}

// One grab of the screen, with the window's area on it judged.
struct Grab {
  Screenshot screen;
  bool drawn = false;
  std::string said;  // what the area looks like, or why there is no grab
};

Grab grabScreen(const RECT& rect) {
  Grab grab;
  grab.screen = captureScreen();
  if (grab.screen.empty()) {
    grab.said = "the X screen could not be grabbed";
    return grab;
  }
  const Screenshot area = cropped(grab.screen, rect);
  const DrawnCheck check = checkDrawn(area);
  char text[200];
  std::snprintf(text, sizeof(text), "%dx%d of the window's area on the screen, %zu colours, %.0f%% black",
                area.width, area.height, check.colours, check.blackShare * 100.0);
  grab.said = text;
  grab.drawn = !area.empty() && check.drawn();
  return grab;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

// Saves the grab (when there is one) and says what it showed and where it went.
std::string saved(const Grab& grab, const std::wstring& file) {
  const std::wstring path = screenshotFolder() + L"\\" + file + L".png";
  if (grab.screen.empty() || !savePng(grab.screen, path)) return grab.said;
  return grab.said + " (" + narrow(path) + ")";
}

double seconds(ULONGLONG ms) { return static_cast<double>(ms) / 1000.0; }

// Milliseconds since 1970 (the system time is the Unix one under Wine).
ULONGLONG unixTimeMs() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr ULONGLONG kFrom1601To1970 = 116444736000000000ULL;
  return (ticks - kFrom1601To1970) / 10000;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: window_watch <appear and draw within, s> <watch until, Unix time in s> <picture name> "
                 "[<stay drawn, s>]\n");
    return 2;
  }
  const ULONGLONG withinMs = static_cast<ULONGLONG>(std::wcstod(argv[1], nullptr) * 1000);
  ULONGLONG untilMs = static_cast<ULONGLONG>(std::wcstod(argv[2], nullptr) * 1000);
  const ULONGLONG stayDrawnMs = argc == 5 ? static_cast<ULONGLONG>(std::wcstod(argv[4], nullptr) * 1000) : 0;
  const std::wstring firstName = std::wstring(argv[3]) + L"-root";
  const std::wstring lastName = std::wstring(argv[3]) + L"-root-end";

  const ULONGLONG began = GetTickCount64();
  const auto elapsed = [&] { return GetTickCount64() - began; };
  const auto left = [&] {
    const ULONGLONG now = unixTimeMs();
    return untilMs > now ? untilMs - now : 0;
  };
  Sight sight = look();
  while (!sight.visible) {
    if (elapsed() >= withinMs) {
      std::printf("FAILED: no visible Corvantis window appeared within %.1f s.\n", seconds(withinMs));
      return 1;
    }
    Sleep(kPollMs);
    sight = look();
  }
  const ULONGLONG appeared = elapsed();
  const auto shown = [&] { return elapsed() - appeared; };
  std::printf("The window appeared after %.1f s at %ld,%ld-%ld,%ld.\n", seconds(appeared), sight.rect.left,
              sight.rect.top, sight.rect.right, sight.rect.bottom);
  std::fflush(stdout);

  bool drawn = false;
  std::string said = "it was never grabbed";
  // Until the first drawn grab the watch goes on past its end, up to the limit: how soon a window
  // paints says how loaded the machine is, not whether the window works.
  while (left() > 0 || !drawn) {
    if (!drawn && shown() >= kFirstGrabMs) {
      const Grab grab = grabScreen(sight.rect);
      drawn = grab.drawn;
      said = grab.said;
      if (drawn) {
        std::printf("The screen shows it drawn %.1f s after it appeared: %s.\n", seconds(shown()),
                    saved(grab, firstName).c_str());
        std::fflush(stdout);
        untilMs = (std::max)(untilMs, unixTimeMs() + stayDrawnMs);
      } else if (elapsed() >= withinMs) {
        std::printf("FAILED: %.1f s after it appeared the window is not drawn on the screen: %s.\n",
                    seconds(shown()), saved(grab, firstName).c_str());
        return 1;
      }
    }
    Sleep(kPollMs);
    sight = look();
    if (!sight.visible) {
      if (drawn) {
        std::printf("FAILED: the window was gone %.1f s after it appeared, %.1f s before the end of the watch.\n",
                    seconds(shown()), seconds(left()));
      } else {
        std::printf("FAILED: the window was gone %.1f s after it appeared, before it was seen drawn: %s.\n",
                    seconds(shown()), said.c_str());
      }
      return 1;
    }
  }
  const Grab last = grabScreen(sight.rect);
  std::printf("%s at the end of the watch, %.1f s after it appeared: %s.\n",
              last.drawn ? "The screen still shows the window drawn" : "FAILED: the window is not drawn on the screen",
              seconds(shown()), saved(last, lastName).c_str());
  return last.drawn ? 0 : 1;
}
