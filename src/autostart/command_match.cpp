/*
 * Compares paths and command lines purely as text to decide whether a command line runs a
 * particular file. Both sides are lower-cased, then searched for the full path. If that finds
 * nothing, the occurrences of the bare file name are examined one by one, each with the word
 * around it. A word that holds an absolute path is brought to one canonical spelling before the
 * comparison, so a different slash, a doubled backslash or a long-path prefix does not hide a
 * match.
 */
#include "autostart/command_match.h"

#include <algorithm>
#include <cwctype>

#include "core/text.h"

namespace corvantis {

std::wstring canonicalPath(const std::wstring& path) {
  std::wstring text = toLower(path);
  std::erase(text, L'"');
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.rfind(L"\\\\?\\unc\\", 0) == 0) {
    text.replace(0, 8, L"\\\\");
  } else if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\??\\", 0) == 0) {
    text.erase(0, 4);
  }
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // The leading "\\" of a network path stays whole.
    if (c == L'\\' && !out.empty() && out.back() == L'\\' && out.size() >= 2) continue;
    out += c;
  }
  return out;
}

namespace autostart {

namespace {

// wcschr also matches the terminating NUL of its list, so a NUL character needs the second test to
// be refused.
bool isDelimiter(wchar_t c) { return wcschr(L" \t\"'\\/,;=:", c) != nullptr && c != L'\0'; }

}  // namespace

std::optional<std::size_t> findPathStart(const std::wstring& text, std::size_t count) {
  count = std::min(count, text.size());
  for (std::size_t i = 0; i < count; ++i) {
    const bool wordStart = i == 0 || !std::iswalnum(text[i - 1]);
    if (!wordStart) continue;
    // In "/i:c:\tools\x.dll" the "i" fails here because no slash follows its colon, and the result
    // is 3, the "c" after that colon.
    if (std::iswalpha(text[i]) && i + 2 < count && text[i + 1] == L':' && (text[i + 2] == L'\\' || text[i + 2] == L'/')) {
      return i;
    }
    if (i + 1 < count && text[i] == text[i + 1] && (text[i] == L'\\' || text[i] == L'/')) return i;
  }
  return std::nullopt;
}

int commandNamesProgram(const std::wstring& commandLine, const std::wstring& programPath) {
  if (commandLine.empty() || programPath.empty()) return 0;
  const std::wstring line = toLower(commandLine);
  const std::wstring program = toLower(programPath);
  if (line.find(program) != std::wstring::npos) return 2;
  const std::size_t slash = program.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? program : program.substr(slash + 1);
  if (name.empty()) return 0;
  const std::wstring canonical = canonicalPath(program);

  int best = 0;
  for (std::size_t at = line.find(name); at != std::wstring::npos; at = line.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at > 0 && !isDelimiter(line[at - 1])) || (end < line.size() && !isDelimiter(line[end]))) continue;
    if (at == 0 || (line[at - 1] != L'\\' && line[at - 1] != L'/')) {
      best = std::max(best, 1);
      continue;
    }
    // The word that holds it: back to a double quote, or, outside quotes, to a blank.
    const bool insideQuotes = std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at), L'"') % 2 != 0;
    std::size_t start = at;
    while (start > 0) {
      const wchar_t c = line[start - 1];
      if (c == L'"' || (!insideQuotes && (c == L' ' || c == L'\t'))) break;
      --start;
    }
    const std::wstring word = line.substr(start, end - start);
    const std::optional<std::size_t> pathStart = findPathStart(word, at - start);
    if (!pathStart) {
      best = std::max(best, 1);
      continue;
    }
    // With program "c:\tools\x.dll", the line "rundll32 c:/tools/x.dll,Run" misses the plain
    // search but matches here. A different folder leaves the best result as it was, since that is
    // another file of the same name.
    if (canonicalPath(word.substr(*pathStart)) == canonical) return 2;
  }
  return best;
}

}  // namespace autostart

}  // namespace corvantis
