/*
 * Writes hijack backups as line-based text and reads them back: a header line, then either one
 * escaped list item or one TAB-separated line per saved registry value. Free text is escaped on
 * writing, so a raw LF or TAB is only structure and the parsers can split on it before unescaping.
 * Both parsers clear their output first, check the header, and return false with the output left
 * empty when the text is malformed.
 */
#include "autostart/hijacks/backup_texts.h"

#include "autostart/hijacks/hijack_registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

bool hasHeader(const std::wstring& text, const std::wstring& header) {
  // The LF must follow the header directly, so a header ending in "item 1" does not match a text
  // starting with "item 10". The size test keeps the index in range.
  return text.size() > header.size() && text.compare(0, header.size(), header) == 0 && text[header.size()] == L'\n';
}

int hexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// An unsigned decimal number that fits 32 bits at the start (blanks and a sign allowed).
bool readType(const std::wstring& field, std::uint32_t& type) {
  std::size_t i = 0;
  while (i < field.size() && iswspace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == L'+' || field[i] == L'-')) negative = field[i++] == L'-';
  std::uint64_t value = 0;
  const std::size_t start = i;
  for (; i < field.size() && field[i] >= L'0' && field[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<unsigned>(field[i] - L'0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap, however long the field.
    if (value > 0xFFFFFFFFull) return false;
  }
  if (i == start) return false;
  // A minus sign wraps modulo 2^32: "-1" becomes 4294967295. Characters after the digits are
  // ignored.
  type = negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value)) : static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

std::wstring escapeText(const std::wstring& text) {
  std::wstring out;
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
        out += c;
    }
  }
  return out;
}

// Both characters of a pair are consumed together, so an escaped backslash followed by n gives a
// backslash and an n, not an LF. After a failure out holds what was decoded so far.
bool unescapeText(const std::wstring& text, std::wstring& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case L'\\':
        out += L'\\';
        break;
      case L't':
        out += L'\t';
        break;
      case L'n':
        out += L'\n';
        break;
      case L'r':
        out += L'\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::wstring hijackListItemText(const std::wstring& item) {
  return std::wstring(kListItemHeader) + L"\n" + escapeText(item) + L"\n";
}

std::wstring hijackValuesText(const std::vector<SavedValue>& values) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text = std::wstring(kValuesHeader) + L"\n";
  for (const SavedValue& value : values) {
    text += L"v\t" + escapeText(value.name) + L"\t" + std::to_wstring(value.type) + L"\t";
    for (unsigned char byte : value.bytes) {
      // High digit first: 0x4A is written as "4a" and read back as 4 * 16 + 10 = 74.
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
    text += L"\n";
  }
  return text;
}

bool isHijackListItemText(const std::wstring& text) { return hasHeader(text, kListItemHeader); }

bool isHijackValuesText(const std::wstring& text) { return hasHeader(text, kValuesHeader); }

bool parseHijackListItemText(const std::wstring& text, std::wstring& item) {
  item.clear();
  if (!isHijackListItemText(text)) return false;
  std::wstring body = text.substr(std::wstring(kListItemHeader).size() + 1);
  while (!body.empty() && (body.back() == L'\n' || body.back() == L'\r')) body.pop_back();
  // An LF inside the item was escaped on writing, so one found here means a second line.
  if (body.empty() || body.find(L'\n') != std::wstring::npos) return false;
  std::wstring unescaped;
  if (!unescapeText(body, unescaped) || trim(unescaped).empty()) return false;
  item = unescaped;
  return true;
}

bool parseHijackValuesText(const std::wstring& text, std::vector<SavedValue>& values) {
  values.clear();
  if (!isHijackValuesText(text)) return false;
  const std::vector<std::wstring> lines = split(text, L'\n');
  for (std::size_t l = 1; l < lines.size(); ++l) {
    std::wstring line = lines[l];
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::wstring> fields = split(line, L'\t');
    SavedValue value;
    // Zero-length data leaves the fourth field empty, but it must still count toward the four. The
    // even length keeps the i + 1 read below in range.
    if (fields.size() != 4 || fields[0] != L"v" || !unescapeText(fields[1], value.name) || fields[3].size() % 2 != 0 ||
        !readType(fields[2], value.type)) {
      values.clear();
      return false;
    }
    for (std::size_t i = 0; i < fields[3].size(); i += 2) {
      const int high = hexValue(fields[3][i]);
      const int low = hexValue(fields[3][i + 1]);
      if (high < 0 || low < 0) {
        values.clear();
        return false;
      }
      value.bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    values.push_back(std::move(value));
  }
  return !values.empty();
}

std::wstring stripDisabledPrefix(const std::wstring& name) {
  // 19 is the length of "Corvantis.Disabled." (9 + 1 + 8 + 1) and must change with that prefix.
  return isSwitchedOffValueName(name) ? name.substr(19) : name;
}

}  // namespace corvantis::autostart
