// The placeholder an empty edit field shows (its cue banner). The edit control draws it itself, in
// its own font from the left of its formatting rectangle, and cuts off what does not fit; a field
// therefore gets the longest of its placeholder's forms that fits, and a narrow one a shorter form.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace corvantis {

// The placeholder the edit shows now.
std::wstring shownCue(HWND edit);
// Sets as the edit's placeholder (shown also while it has the focus) the first of `forms`, longest
// first, that the edit's formatting rectangle holds in the edit's font, or none when none fits;
// redraws the edit when that changed. Returns what it shows.
std::wstring fitCueBanner(HWND edit, const std::vector<std::wstring>& forms);

}  // namespace corvantis
