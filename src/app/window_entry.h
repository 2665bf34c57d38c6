// The window mode of the executable: the choice between running the engine in this process and
// connecting to the service, one window per data folder and session, the arrangement, the main
// window, the message loop and the tear-down in a fixed order, with a fresh copy started when asked.
#pragma once

#include <windows.h>

#include <string>

#include "config/settings.h"

namespace corvantis {

// Runs the window until it closes; the process's exit code.
int runWindow(const std::wstring& commandLine, int show);

// "Local\Corvantis.SingleInstance." and 12 hexadecimal digits of the SHA-256 of the data folder's
// path key (no trailing separator), so a folder spelled in another case or with a final "\" is
// the same folder.
std::wstring instanceMutexName(const std::wstring& dataFolder);

// Where a new main window goes: the saved position when it lies well on a monitor, else the
// primary monitor's work area.
struct WindowPlace {
  bool restore = false;
  MONITORINFO monitor{};
};
WindowPlace chooseWindowPlace(const Settings& settings, UINT systemDpi);
// The saved rectangle is usable on a monitor whose work area and whole area are given.
bool savedPlaceFits(const Settings& settings, UINT systemDpi, const RECT& monitorArea, const RECT& workArea);
// The placement of a new main window (restored, or centred on the work area).
void placeWindow(HWND window, const Settings& settings, bool restore, const MONITORINFO& monitor);
// The normal rectangle placeWindow gives, for a dpi and a work area.
RECT windowRectangle(const Settings& settings, bool restore, UINT dpi, const RECT& workArea);

}  // namespace corvantis
