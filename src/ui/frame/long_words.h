#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvantis {

// Where a text renderer cannot break a word wider than its line (Wine's DirectWrite lays it out past
// the line), the text is given to it with such words already broken: each word wider than `width`
// starts a line of its own and is cut into the longest pieces that fit, one line each; every other
// word is left whole for the renderer's own wrapping. `widthOf` measures a piece on one line.
std::wstring breakLongWords(const std::wstring& text, float width,
                            const std::function<float(std::wstring_view)>& widthOf);

}  // namespace corvantis
