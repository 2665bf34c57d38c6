// The visual style of the standard controls the windows hold (lists, trees, edits) in the light
// and the dark theme. The platform draws their scroll bars from that style, so it is what makes
// the bars of a list or of the licence box dark.
#pragma once

#include <windows.h>

namespace corvantis {

// Gives the control the dark ("DarkMode_Explorer") or the light ("Explorer") visual style, lets
// Windows draw it dark where the process may use dark mode, and draws its frame again: the scroll
// bars lie in it, and a bar that does not move (a list's horizontal one) would keep the old look.
void applyControlTheme(HWND control, bool dark);
// The style applyControlTheme gave the control last: "DarkMode_Explorer", "Explorer", or null
// when it gave it none (the platform keeps the name but does not tell it back).
const wchar_t* appliedControlTheme(HWND control);

// The uxtheme entry points of Windows 10 1809 and later that let a window, and the process, use
// dark mode: exported by ordinal only (133, 135), and not at all by Wine or older Windows.
struct DarkModeSwitches {
  void (*allowForWindow)(HWND window, bool allow) = nullptr;
  void (*allowForApp)() = nullptr;
};

namespace test_seams {
// Puts other switches in place of the platform's (a null one is not called); returns the previous.
DarkModeSwitches setDarkModeSwitches(DarkModeSwitches switches);
}  // namespace test_seams

}  // namespace corvantis
