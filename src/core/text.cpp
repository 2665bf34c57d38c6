/*
 * Converts text, numbers, error codes and clock readings into the forms the program compares, logs
 * and shows. Most functions stand alone; the trims share one loop helper, and logExcerpt combines
 * escapeControls with formatCount. Sizes and times are formatted by formatShort into a
 * 48-character stack buffer, and fromBuffer turns the result into a string, or into an empty one
 * when formatting failed. The only value computed at run time and kept between calls is the
 * counter frequency in steadyMilliseconds.
 */
#include "core/text.h"

#include <cstdarg>
#include <cstdio>
#include <cwctype>

namespace corvantis {

namespace {

bool isTrimmed(wchar_t c, bool nulToo) { return std::iswspace(c) || (nulToo && c == L'\0'); }

// Both loops stop where the ends meet, so a text of nothing but trimmed characters gives an empty
// result. For " a " the range shrinks from 0..3 to 1..2.
std::wstring trimWith(const std::wstring& text, bool nulToo) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isTrimmed(text[first], nulToo)) ++first;
  while (last > first && isTrimmed(text[last - 1], nulToo)) --last;
  return text.substr(first, last - first);
}

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Takes the length from formatShort rather than from a terminator; its -1 becomes an empty text.
std::wstring fromBuffer(const wchar_t* buffer, int written) {
  return written < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(written));
}

}  // namespace

bool equalsNoCase(const std::wstring& a, const std::wstring& b) {
  // The explicit lengths let NUL characters inside the texts take part. A failed comparison
  // returns 0, which is not CSTR_EQUAL, so it counts as different.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  // Must come first: the comparison reads prefix.size() units from the text.
  if (text.size() < prefix.size()) return false;
  return CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

std::wstring toLower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::wstring lowerCasedCopy(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool startsWithFolded(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  }
  return true;
}

std::wstring trim(const std::wstring& text) { return trimWith(text, false); }

std::wstring trimSpaceAndNul(const std::wstring& text) { return trimWith(text, true); }

std::wstring trimAndUnquote(const std::wstring& text) {
  std::wstring t = trimSpaceAndNul(text);
  // A lone quote is both front and back; the size test keeps it out, as size() - 2 would wrap
  // around. It ends up below as an empty text.
  if (t.size() > 1 && t.front() == L'"' && t.back() == L'"') return t.substr(1, t.size() - 2);
  if (t.empty() || t.front() != L'"') return t;
  // For "C:\a b.exe" /x the closing quote is at index 11, so the ten characters between the quotes
  // remain and the switch is dropped.
  std::size_t close = t.find(L'"', 1);
  return close == std::wstring::npos ? t.substr(1) : t.substr(1, close - 1);
}

std::wstring escapeControls(const std::wstring& text) {
  const auto escaped = [](wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };
  std::size_t first = 0;
  while (first < text.size() && !escaped(text[first])) ++first;
  // A text with nothing to escape returns here, before any rebuilding.
  if (first == text.size()) return text;
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out = text.substr(0, first);
  for (std::size_t i = first; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (!escaped(c)) {
      out += c;
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c < 0x100) {
      // Two digits are enough below 0x100: 0x85 splits into 8 and 5.
      out += L"\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += L"\\u";
      // Takes four bits at a time from the top: 0x2028 gives 2, 0, 2, 8 at shifts 12, 8, 4 and 0.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
  }
  return out;
}

std::wstring logExcerpt(const std::wstring& text, std::size_t limit) {
  if (text.size() <= limit) return escapeControls(text);
  std::size_t kept = limit;
  // A high surrogate in last place would lose its partner, so the cut moves back by one: with a
  // limit of 260 and such a unit at index 259, 259 units stay.
  if (kept > 0 && text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF) --kept;
  // Escaping follows the cut, so the limit counts original units and the shown text can be longer.
  return escapeControls(text.substr(0, kept)) + L"\u2026(" + formatCount(text.size()) + L" characters)";
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> fields;
  std::size_t pos = 0;
  // "a,,b" gives "a", "" and "b". After a trailing separator pos equals the length, where find
  // fails and substr yields the last, empty field.
  for (;;) {
    std::size_t next = text.find(separator, pos);
    if (next == std::wstring::npos) {
      fields.push_back(text.substr(pos));
      return fields;
    }
    fields.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// Quotes toggle a state instead of delimiting an argument: "a b"c d gives the text a bc with begin
// 0 and end 6, then d at 7. An unclosed quote runs to the end of the line, and a bare pair of
// quotes gives an argument with empty text.
std::vector<Argument> splitArguments(const std::wstring& commandLine) {
  std::vector<Argument> arguments;
  const std::size_t length = commandLine.size();
  std::size_t pos = 0;
  for (;;) {
    while (pos < length && isBlank(commandLine[pos])) ++pos;
    if (pos >= length) return arguments;
    Argument argument;
    argument.begin = pos;
    argument.quoted = commandLine[pos] == L'"';
    bool inQuotes = false;
    for (; pos < length; ++pos) {
      wchar_t c = commandLine[pos];
      if (c == L'"') {
        inQuotes = !inQuotes;
      } else if (isBlank(c) && !inQuotes) {
        break;
      } else {
        argument.text.push_back(c);
      }
    }
    argument.end = pos;
    arguments.push_back(std::move(argument));
  }
}

bool isUrlOrScript(const std::wstring& text) {
  static const wchar_t* const kPrefixes[] = {L"http://", L"https://", L"ftp://",
                                             L"javascript:", L"vbscript:", L"about:"};
  const std::wstring t = trimSpaceAndNul(text);
  for (const wchar_t* prefix : kPrefixes) {
    if (startsWithFolded(t, prefix)) return true;
  }
  return false;
}

bool isDrivePath(const std::wstring& text) {
  return text.size() > 2 && std::iswalpha(text[0]) && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
}

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  // This call only measures. With an explicit length no terminator is counted and inner NULs are
  // converted like other characters.
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                    needed, nullptr, nullptr);
  if (written <= 0) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::wstring fromUtf8(const std::string& bytes) {
  if (bytes.empty()) return {};
  int needed = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  int written = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                    needed);
  if (written <= 0) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::wstring formatCount(std::uint64_t value) {
  std::wstring digits = std::to_wstring(value);
  std::wstring out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in 1234567 before index 1 (six
    // left) and index 4 (three left). The test for 0 keeps 123456 from starting with one.
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(L',');
    out.push_back(digits[i]);
  }
  return out;
}

std::wstring formatSize(std::uint64_t bytes) {
  static const wchar_t* const kUnits[] = {L"B", L"KB", L"MB", L"GB", L"TB"};
  wchar_t buffer[48];
  if (bytes < 1024) return fromBuffer(buffer, formatShort(buffer, L"%llu B", static_cast<unsigned long long>(bytes)));
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The bound on unit keeps the index inside kUnits, so 2048 TB stays "2048.00 TB".
  while (unit < 4 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  return fromBuffer(buffer, formatShort(buffer, L"%.2f %ls", value, kUnits[unit]));
}

std::wstring windowsErrorText(DWORD code) {
  wchar_t* message = nullptr;
  // The system allocates the message and stores its address through the cast pointer, hence
  // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such as
  // %1.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text;
  if (length != 0 && message != nullptr) text.assign(message, length);
  if (message != nullptr) LocalFree(message);
  if (text.empty()) text = L"error " + std::to_wstring(static_cast<unsigned long>(code));
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

std::wstring timestampText() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t buffer[48];
  return fromBuffer(buffer, formatShort(buffer, L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay,
                                        t.wHour, t.wMinute, t.wSecond));
}

std::wstring timeOfDayText(const FILETIME& utc) {
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  // The second conversion runs only if the first succeeded; the null zone means the currently
  // active one.
  if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    local = SYSTEMTIME{};
  }
  wchar_t buffer[48];
  return fromBuffer(buffer, formatShort(buffer, L"%02u:%02u:%02u.%03u", local.wHour, local.wMinute,
                                        local.wSecond, local.wMilliseconds));
}

std::wstring nowTimeOfDayText() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return timeOfDayText(now);
}

std::uint64_t nowFileTime() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

double steadyMilliseconds() {
  // The frequency is fixed while the system runs, so it is queried once, on first use.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // At 10,000,000 ticks a second, 25,000 ticks make 2.5 ms.
  return static_cast<double>(counter.QuadPart) * 1000.0 / frequency;
}

int formatShort(wchar_t (&buffer)[48], const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // _TRUNCATE makes an overlong result return -1 instead of calling the invalid-parameter handler.
  // The cut text left in the buffer is emptied below, so it cannot pass for a complete one.
  int written = _vsnwprintf_s(buffer, 48, _TRUNCATE, format, args);
  va_end(args);
  if (written < 0) buffer[0] = L'\0';
  return written;
}

void wipeString(std::wstring& text) {
  // The buffer holds capacity() characters plus the terminator; a shorter text may have left
  // older characters beyond its length.
  SecureZeroMemory(text.data(), (text.capacity() + 1) * sizeof(wchar_t));
  // Comes after the wipe, since clear() resets the length without erasing the characters.
  text.clear();
}

}  // namespace corvantis
