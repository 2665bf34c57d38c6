/*
 * Turns text into tab-separated fields and back, cuts a file's text into lines, and saves a file
 * by replacing it. Escaping leaves no tab, CR or LF in a field, so a reader must split at line
 * ends and tabs first and unescape each field afterwards; the other way round, restored characters
 * would act as separators. The functions share no state.
 */
#include "autostart/data_files.h"

#include <windows.h>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/protected_files.h"

namespace corvantis {

namespace {
constexpr int kReplaceRetries = 10;
}  // namespace

std::wstring escapeTsvField(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'\t':
        out += L"\\t";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      default:
        if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
          wchar_t escaped[8];
          swprintf_s(escaped, L"\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::wstring unescapeTsvField(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c != L'\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const wchar_t next = text[++i];
    if (next == L't') {
      out += L'\t';
    } else if (next == L'n') {
      out += L'\n';
    } else if (next == L'r') {
      out += L'\r';
    } else if (next == L'u' && i + 4 < text.size()) {
      // Four characters belong to the escape; they are read as hex up to the first that is not.
      unsigned value = 0;
      for (std::size_t d = 1; d <= 4; ++d) {
        const wchar_t h = text[i + d];
        int digit = -1;
        if (h >= L'0' && h <= L'9') digit = h - L'0';
        else if (h >= L'a' && h <= L'f') digit = h - L'a' + 10;
        else if (h >= L'A' && h <= L'F') digit = h - L'A' + 10;
        if (digit < 0) break;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      out += static_cast<wchar_t>(value);
      i += 4;
    } else {
      out += next;
    }
  }
  return out;
}

std::vector<std::string> splitDataFileLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps past the LF. After a last line without one, start becomes size + 1 and the loop ends.
    // Blank lines in between stay as empty strings.
    start = end + 1;
  }
  return lines;
}

bool ownerCheckRequired(const std::wstring& path) { return dataFilesNeedProtection(path); }

// A result of 0 from writeFileReplacing means success; any other value becomes false.
bool writeDataFileAtomically(const std::wstring& path, const std::string& bytes, bool protect) {
  // Retried for a while: a reader that has the file open (a backup tool, a scanner) refuses the move.
  return writeFileReplacing(path, bytes, kReplaceRetries, protect) == 0;
}

}  // namespace corvantis
