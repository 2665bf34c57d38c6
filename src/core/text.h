// Text, number and time helpers shared by every part of the program.
//
// Two families of case folding live side by side and must not be merged: equalsNoCase,
// startsWithNoCase and toLower use the Windows functions and fold all of Unicode; lowerCasedCopy,
// startsWithFolded and isUrlOrScript (the command-line analysis of autostart entries) fold with the
// C library's towlower in its default locale, which changes only the ASCII letters A to Z.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

// One argument of a command line split by splitArguments.
struct Argument {
  std::wstring text;       // the argument with its double quotes removed
  std::uint64_t begin = 0;  // index of its first character (the opening quote when quoted)
  std::uint64_t end = 0;    // index just after it: the blank or tab that ended it, or the length
  bool quoted = false;     // its first character is a double quote
};

// Case-insensitive ordinal comparison (CompareStringOrdinal) of the whole texts.
bool equalsNoCase(const std::wstring& a, const std::wstring& b);
// The text begins with the prefix, case ignored (CompareStringOrdinal).
bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix);
// The text lower-cased with CharLowerBuffW; the caller's variable is unchanged.
std::wstring toLower(std::wstring text);

// ASCII-only folding (towlower in the C locale), for the command-line analysis.
std::wstring lowerCasedCopy(std::wstring text);
bool startsWithFolded(const std::wstring& text, const std::wstring& prefix);

// Removes leading and trailing white space (iswspace).
std::wstring trim(const std::wstring& text);
// As trim, and NUL characters at both ends as well.
std::wstring trimSpaceAndNul(const std::wstring& text);
// Trims, then removes one pair of enclosing double quotes, or takes what follows an opening quote
// up to the next quote.
std::wstring trimAndUnquote(const std::wstring& text);

// Control characters (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph separators
// (U+2028, U+2029) shown as escapes: \t, \n, \r, else \x1b or \u2028. Nothing else changes (a
// backslash neither), so an escaped text comes back unchanged. For names from the registry, files,
// tasks or WMI on their way into a log line, a notice or a message, where a line break would forge
// a line of its own.
std::wstring escapeControls(const std::wstring& text);

// How much of a name (a value, file or task name, a location) and of a command a log line shows.
inline constexpr std::size_t kLogNameChars = 260;
inline constexpr std::size_t kLogCommandChars = 520;
// escapeControls of the text's first `limit` units; a longer text is cut there (never inside a
// surrogate pair) and ends in "…(4,000 characters)" with its whole length. A user can write names
// and commands as long as the registry allows, and every log line that shows one costs the log.
std::wstring logExcerpt(const std::wstring& text, std::size_t limit);

// Splits at every separator; empty fields stay (the empty text gives one empty field).
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator);
// Splits a command line at blanks and tabs outside double quotes; quotes are removed, backslashes
// have no special meaning.
std::vector<Argument> splitArguments(const std::wstring& commandLine);

// Begins (after trimSpaceAndNul, ASCII-folded) with http://, https://, ftp://, javascript:,
// vbscript: or about:.
bool isUrlOrScript(const std::wstring& text);
// A letter, ":" and "\" or "/" (C: alone is not a drive path).
bool isDrivePath(const std::wstring& text);

// Overwrites the text's whole buffer (its capacity, not only its length) with zeros, then empties
// it: for passwords, keys and tokens once they are used.
void wipeString(std::wstring& text);

// UTF-8 only in files and on the wire; ill-formed input becomes U+FFFD, never rejected.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& bytes);

// 1234567 gives 1,234,567.
std::wstring formatCount(std::uint64_t value);
// 1023 gives "1023 B", 1536 gives "1.50 KB"; TB is the largest unit.
std::wstring formatSize(std::uint64_t bytes);
// The system's message for a Windows error code without trailing line breaks, or "error <code>".
std::wstring windowsErrorText(DWORD code);

// The local time now as fourteen digits, year to second (20250131080512).
std::wstring timestampText();
// A UTC FILETIME as local "hh:mm:ss.mmm"; zeros when it cannot be converted.
std::wstring timeOfDayText(const FILETIME& utc);
// timeOfDayText of the present moment.
std::wstring nowTimeOfDayText();
// The present UTC time in 100-ns units since 1601-01-01.
std::uint64_t nowFileTime();
// A monotonic clock in milliseconds for short measurements; only differences mean anything.
double steadyMilliseconds();

// Formats with the secure wide printf family (Microsoft conventions: %s is a wide text) into a
// buffer of exactly 48 characters. Returns the number of characters written, or -1 on error
// (including a result that does not fit in 47 characters).
int formatShort(wchar_t (&buffer)[48], const wchar_t* format, ...);

}  // namespace corvantis
