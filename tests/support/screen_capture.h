// Test support: the X screen as the display shows it. Under Wine a window draws into memory of its
// own, which Wine then copies to the X server; a copy of the window made inside the process (what
// captureWindow does) can therefore look right while the screen shows something else. The root
// window of the X display is what a person sees; xwd (x11-apps) grabs it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "support/screenshot.h"

namespace corvantis::test {

// The root window of the X display this process draws on; empty when it cannot be grabbed (xwd
// missing, no display, not running under Wine, or xwd failing again and again; its reason then
// goes to stderr). X and screen coordinates are the same.
Screenshot captureScreen();
// An xwd dump of a true-colour window (ZPixmap, 24 or 32 bits a pixel) as a picture; empty for
// anything else or a short file.
Screenshot readXwd(const std::string& bytes);
// The part of the picture inside the rectangle (clipped to the picture).
Screenshot cropped(const Screenshot& shot, const RECT& area);
// Grabs the screen until the rectangle looks drawn (see checkDrawn) and two grabs in a row agree
// (for at most 5 seconds, running the thread's messages meanwhile), saves the last grab of it as
// "<name>-root-<back end>.png" in the screenshot folder and returns it (empty when the screen could
// not be grabbed). All tests share one display: a test that reads it must not run beside others
// that show windows.
Screenshot screenshotOfScreen(const RECT& area, const std::wstring& name, const std::wstring& backEnd);

// Whether an area of the screen looks drawn: more than a few colours, and not mostly black (a
// window whose picture never reached the display shows as a black box).
struct DrawnCheck {
  std::size_t colours = 0;
  double blackShare = 0;  // 0..1
  bool drawn() const { return colours > 8 && blackShare < 0.5; }
};
DrawnCheck checkDrawn(const Screenshot& area);

// Runs `step` once, on this thread, when the window has been shown for `delayMs` (a timer message
// comes after the window's paint), from whichever message loop runs then (a modal dialog's too).
void afterShown(HWND window, unsigned delayMs, std::function<void()> step);

}  // namespace corvantis::test
