/*
 * Copies the text word by word, keeping its spaces, tabs and line breaks, and cuts a word that
 * measures too wide into pieces found by binary search.
 */
#include "ui/frame/long_words.h"

#include <windows.h>

namespace corvantis {

std::wstring breakLongWords(const std::wstring& text, float width,
                            const std::function<float(std::wstring_view)>& widthOf) {
  constexpr float kSlack = 0.5f;  // rounding of measured widths
  auto fits = [&](std::wstring_view piece) { return widthOf(piece) <= width + kSlack; };
  std::wstring broken;
  broken.reserve(text.size() + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of(L" \t\r\n", at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring_view word(text.data() + at, end - at);
    if (word.empty() || fits(word)) {
      broken.append(word);
    } else {
      // No break is added at the very start or right after a newline, which would leave an empty
      // line.
      if (!broken.empty() && broken.back() != L'\n') broken += L'\n';
      std::size_t from = 0;
      while (from < word.size()) {
        // The longest piece that fits, one character at least; a surrogate pair stays together.
        std::size_t low = 1, high = word.size() - from;
        // Rounding middle up keeps the search moving when high is low + 1. With 5 characters left
        // it tries 3, then 4 if that fits or 2 if not.
        while (low < high) {
          const std::size_t middle = (low + high + 1) / 2;
          if (fits(word.substr(from, middle))) {
            low = middle;
          } else {
            high = middle - 1;
          }
        }
        if (from + low < word.size() && IS_HIGH_SURROGATE(word[from + low - 1])) ++low;
        broken.append(word.substr(from, low));
        from += low;
        if (from < word.size()) broken += L'\n';
      }
    }
    if (end < text.size()) broken += text[end];
    at = end + 1;
  }
  return broken;
}

}  // namespace corvantis
