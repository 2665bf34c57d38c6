/*
 * Checks the text helpers: case folding, trimming, escaping for the log, splitting, UTF-8, number
 * and time formats, and wiping. Most tests are tables that pair an input with its exact result,
 * with rows chosen at the edges, such as empty texts, unclosed quotes, embedded nulls and the
 * largest 64-bit number. Two folding families are kept apart on purpose, one that follows Windows
 * for all letters and one that changes A to Z alone. The time tests compare with the system clock
 * and leave wide margins, since a sleep may run long.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace corvantis {
namespace {

TEST(TextTest, WindowsFoldingCoversUnicode) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  };
  const Case cases[] = {
      {L"\u00c4BC", L"\u00e4bc", true},
      {L"C:\\Windows", L"c:\\WINDOWS", true},
      {L"abc", L"abcd", false},
      {L"", L"", true},
      {L"a", L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << L" / " << c.b;
  std::wstring original = L"\u00c4BC Path";
  EXPECT_EQ(toLower(original), L"\u00e4bc path");
  EXPECT_EQ(original, L"\u00c4BC Path");  // taken by value: the caller's text stays
  EXPECT_EQ(toLower(L""), L"");
}

TEST(TextTest, StartsWithNoCase) {
  struct Case {
    const wchar_t* text;
    const wchar_t* prefix;
    bool expected;
  };
  const Case cases[] = {
      {L"C:\\Windows\\System32", L"c:\\windows", true},
      {L"C:", L"C:\\", false},
      {L"\u00c4rger", L"\u00e4r", true},
      {L"abc", L"", true},
      {L"abc", L"abd", false},
  };
  // A prefix longer than the text, "C:\" against "C:", is a plain false. An empty prefix matches.
  for (const Case& c : cases) EXPECT_EQ(startsWithNoCase(c.text, c.prefix), c.expected) << c.text << L" / " << c.prefix;
}

TEST(TextTest, AsciiFoldingLeavesOtherLettersAlone) {
  EXPECT_EQ(lowerCasedCopy(L"\u00c4BC"), L"\u00c4bc");
  EXPECT_EQ(lowerCasedCopy(L"HTTPS://X"), L"https://x");
  struct Case {
    const wchar_t* text;
    const wchar_t* prefix;
    bool expected;
  };
  const Case cases[] = {
      {L"RunDLL32.exe x", L"rundll32", true},
      {L"\u00c4bc", L"\u00e4b", false},  // only A to Z fold on this side
      {L"ab", L"abc", false},
      {L"", L"", true},
      {L"x", L"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(startsWithFolded(c.text, c.prefix), c.expected) << c.text << L" / " << c.prefix;
}

// The three functions build on each other. trim takes off spaces, tabs and line ends,
// trimSpaceAndNul takes off nulls too, and trimAndUnquote then returns the text between a leading
// quote and the next one. What follows the closing quote is lost, so the -x goes; an unclosed
// quote runs to the end, and a quote further inside is left alone.
TEST(TextTest, TrimmingAndUnquoting) {
  struct Case {
    std::wstring input;
    std::wstring trimmed;
    std::wstring trimmedNul;
    std::wstring unquoted;
  };
  // Built by count, because a string made from the literal L"\0" would stop at the null and be
  // empty.
  const std::wstring nul(1, L'\0');
  const Case cases[] = {
      {L"  a b \t", L"a b", L"a b", L"a b"},
      {L" \t\r\n ", L"", L"", L""},
      {L"", L"", L"", L""},
      {nul + L" x " + nul, nul + L" x " + nul, L"x", L"x"},
      {L"\"C:\\Program Files\\a.exe\" -x", L"\"C:\\Program Files\\a.exe\" -x", L"\"C:\\Program Files\\a.exe\" -x",
       L"C:\\Program Files\\a.exe"},
      {L" \"quoted\" ", L"\"quoted\"", L"\"quoted\"", L"quoted"},
      {L"\"", L"\"", L"\"", L""},
      {L"\"unclosed path", L"\"unclosed path", L"\"unclosed path", L"unclosed path"},
      {L"\"\"", L"\"\"", L"\"\"", L""},
      {L"plain \"x\"", L"plain \"x\"", L"plain \"x\"", L"plain \"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(trimSpaceAndNul(c.input), c.trimmedNul) << c.input;
    EXPECT_EQ(trimAndUnquote(c.input), c.unquoted) << c.input;
  }
}

TEST(TextTest, EscapedControlsForgeNoLines) {
  struct Case {
    std::wstring input;
    std::wstring shown;
  };
  const Case cases[] = {
      {L"Updater", L"Updater"},
      {L"C:\\Tools\\a.exe \"x\"", L"C:\\Tools\\a.exe \"x\""},
      {L"a\r\n20250131080512 ! Autostart entry removed", L"a\\r\\n20250131080512 ! Autostart entry removed"},
      {L"tab\there", L"tab\\there"},
      {L"\x1b[31mred", L"\\x1b[31mred"},
      {std::wstring(L"nul") + L'\0' + L"end", L"nul\\x00end"},
      {L"del\x7f c1\x85 \x9f", L"del\\x7f c1\\x85 \\x9f"},
      {L"line\u2028para\u2029", L"line\\u2028para\\u2029"},
      {L"caf\u00e9 \u2014 \U0001F600", L"caf\u00e9 \u2014 \U0001F600"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    const std::wstring shown = escapeControls(c.input);
    EXPECT_EQ(shown, c.shown);
    // Holds because the output contains no control characters and its backslashes are left alone.
    // Doubling backslashes would break it, and text that passes through two logging layers would
    // change.
    EXPECT_EQ(escapeControls(shown), shown) << "escaping twice changes nothing";
  }
}


// The limit and the length shown both count UTF-16 units of the original text. A text as long as
// the limit is not cut. "a\r\nb" with limit 3 keeps a, CR and LF, which escaping then widens to
// five characters. In "ab", emoji, "c" the pair fills units 2 and 3, so limit 3 would split it and
// backs off to "ab", while limit 4 keeps it whole.
TEST(TextTest, LogExcerptsCutLongTextsAndShowTheirLength) {
  struct Case {
    std::wstring input;
    std::size_t limit;
    std::wstring shown;
  };
  const std::wstring smile = L"\U0001F600";  // a surrogate pair
  const Case cases[] = {
      {L"short", 5, L"short"},
      {L"longer", 5, L"longe\u2026(6 characters)"},
      {std::wstring(4000, L'x'), 3, L"xxx\u2026(4,000 characters)"},
      {L"a\r\nb", 3, L"a\\r\\n\u2026(4 characters)"},  // cut first, then escaped
      {L"ab" + smile + L"c", 3, L"ab\u2026(5 characters)"},  // a pair is never split
      {L"ab" + smile + L"c", 4, L"ab" + smile + L"\u2026(5 characters)"},
      {L"", 0, L""},
  };
  // The input is shortened to eight units to keep a failure message small, since one row is 4,000
  // characters long.
  for (const Case& c : cases) EXPECT_EQ(logExcerpt(c.input, c.limit), c.shown) << toUtf8(c.input.substr(0, 8));
}
// The number of fields is the number of separators plus one, so an empty text gives one empty
// field and not an empty list.
TEST(TextTest, SplitKeepsEmptyFields) {
  struct Case {
    std::wstring text;
    wchar_t separator;
    std::vector<std::wstring> fields;
  };
  const Case cases[] = {
      {L"a,,b", L',', {L"a", L"", L"b"}},
      {L"a,", L',', {L"a", L""}},
      {L"", L',', {L""}},
      {L"a\tb\t", L'\t', {L"a", L"b", L""}},
      {L",", L',', {L"", L""}},
      {L"no separator", L',', {L"no separator"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.separator), c.fields) << c.text;
}

TEST(TextTest, SplitArguments) {
  struct Expected {
    std::wstring text;
    std::uint64_t begin;
    std::uint64_t end;
    bool quoted;
  };
  struct Case {
    std::wstring line;
    std::vector<Expected> arguments;
  };
  const Case cases[] = {
      {L"  \"C:\\Program Files\\a.exe\" -x \"two words\"",
       {{L"C:\\Program Files\\a.exe", 2, 26, true}, {L"-x", 27, 29, false}, {L"two words", 30, 41, true}}},
      {L" \t  ", {}},
      {L"", {}},
      {L"a\"b\"c", {{L"abc", 0, 5, false}}},
      {L"x \"\"\"\" y", {{L"x", 0, 1, false}, {L"", 2, 6, true}, {L"y", 7, 8, false}}},
      {L"\"unclosed quote runs on", {{L"unclosed quote runs on", 0, 23, true}}},
      {L"C:\\dir\\\"a b\"\\", {{L"C:\\dir\\a b\\", 0, 13, false}}},
      {L"a\tb", {{L"a", 0, 1, false}, {L"b", 2, 3, false}}},
  };
  for (const Case& c : cases) {
    std::vector<Argument> got = splitArguments(c.line);
    // Stops the test on a different count, because the loop indexes both lists.
    ASSERT_EQ(got.size(), c.arguments.size()) << c.line;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.arguments[i].text) << c.line << L" #" << i;
      EXPECT_EQ(got[i].begin, c.arguments[i].begin) << c.line << L" #" << i;
      EXPECT_EQ(got[i].end, c.arguments[i].end) << c.line << L" #" << i;
      EXPECT_EQ(got[i].quoted, c.arguments[i].quoted) << c.line << L" #" << i;
    }
  }
}

TEST(TextTest, UrlsScriptsAndDrivePaths) {
  struct Case {
    const wchar_t* text;
    bool url;
    bool drive;
  };
  const Case cases[] = {
      {L"  HTTPS://example.org/x", true, false},
      {L"file://c:/x", false, false},
      {L"javascript:alert(1)", true, false},
      {L"VBScript:x", true, false},
      {L"about:blank", true, false},
      {L"ftp://host", true, false},
      {L"http:/not", false, false},
      {L"C:", false, false},
      {L"C:/", false, true},
      {L"c:\\x", false, true},
      {L"1:\\x", false, false},
      {L"C|\\x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isUrlOrScript(c.text), c.url) << c.text;
    EXPECT_EQ(isDrivePath(c.text), c.drive) << c.text;
  }
}

TEST(TextTest, Utf8RoundTripAndReplacement) {
  const std::wstring samples[] = {L"", L"plain", L"\u00e4\u00f6\u00fc \u20ac", L"\U0001F600 emoji", L"line\r\nbreak"};
  for (const std::wstring& s : samples) EXPECT_EQ(fromUtf8(toUtf8(s)), s);
  EXPECT_EQ(toUtf8(L"\u20ac"), "\xE2\x82\xAC");
  // Never rejected: ill-formed input becomes U+FFFD.
  EXPECT_EQ(fromUtf8("a\xFF" "b"), L"a\uFFFD" L"b");
  // A lone half of a surrogate pair has no UTF-8 form and becomes the three bytes of U+FFFD. The
  // literal is split before "b" because b is a hex digit and would otherwise be read as part of
  // the \xBD escape.
  EXPECT_EQ(toUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
}

TEST(TextTest, CountsAndSizes) {
  struct CountCase {
    std::uint64_t value;
    const wchar_t* text;
  };
  const CountCase counts[] = {{0, L"0"},        {999, L"999"},           {1000, L"1,000"},
                              {1234567, L"1,234,567"}, {1000000, L"1,000,000"},
                              {18446744073709551615ull, L"18,446,744,073,709,551,615"}};
  for (const CountCase& c : counts) EXPECT_EQ(formatCount(c.value), c.text) << c.value;

  struct SizeCase {
    std::uint64_t bytes;
    const wchar_t* text;
  };
  // Below 1024 the size is a whole number of bytes; from there on each unit is 1024 times the last
  // and has two decimals. TB is the largest unit, so bigger sizes just grow in front: 2 to the
  // power of 64 divided by 2 to the power of 40 is 16777216.
  const SizeCase sizes[] = {
      {0, L"0 B"},
      {1023, L"1023 B"},
      {1024, L"1.00 KB"},
      {1536, L"1.50 KB"},
      {1048576, L"1.00 MB"},
      {1073741824ull, L"1.00 GB"},
      {1099511627776ull, L"1.00 TB"},
      {2048ull * 1099511627776ull, L"2048.00 TB"},
      {18446744073709551615ull, L"16777216.00 TB"},
  };
  for (const SizeCase& c : sizes) EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

TEST(TextTest, WindowsErrorText) {
  // A code that Windows has no message for falls back to its decimal value: 0x2345FEDC is
  // 591789788.
  EXPECT_EQ(windowsErrorText(0x2345FEDCu), L"error 591789788");
  std::wstring known = windowsErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(known.find(L"error "), std::wstring::npos) << known;
  // System messages end in a line break, which has to be removed so that the text can stand inside
  // a sentence or a log line.
  wchar_t last = known.back();
  EXPECT_TRUE(last != L'\r' && last != L'\n' && last != L' ') << known;
}

TEST(TextTest, TimeTexts) {
  std::wstring stamp = timestampText();
  // Four digits for the year and two each for month, day, hour, minute and second, without
  // separators, so such stamps sort by time as plain text.
  ASSERT_EQ(stamp.size(), 14u);
  for (wchar_t c : stamp) EXPECT_TRUE(c >= L'0' && c <= L'9') << stamp;
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_EQ(stamp.substr(0, 4), std::to_wstring(local.wYear));

  // A known UTC moment comes out as the local time of day that the system gives for it.
  SYSTEMTIME utc{2024, 3, 0, 15, 10, 20, 30, 456};
  FILETIME ft;
  // The 0 in the third field is the day of the week, which this conversion ignores.
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
  SYSTEMTIME expectedLocal;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &expectedLocal));
  wchar_t expected[32];
  swprintf(expected, 32, L"%02u:%02u:%02u.%03u", unsigned(expectedLocal.wHour), unsigned(expectedLocal.wMinute),
           unsigned(expectedLocal.wSecond), unsigned(expectedLocal.wMilliseconds));
  EXPECT_EQ(timeOfDayText(ft), expected);
  // Position 8 follows "hh:mm:ss". The milliseconds do not depend on the time zone, so this part
  // can be a fixed text.
  EXPECT_EQ(timeOfDayText(ft).substr(8), L".456");

  // With the top bit set, Windows refuses to convert the value. The function has to give a zero
  // time then, and not what happens to be in an unfilled structure.
  FILETIME invalid{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(timeOfDayText(invalid), L"00:00:00.000");
  EXPECT_EQ(nowTimeOfDayText().size(), 12u);

  std::uint64_t before = nowFileTime();
  Sleep(20);
  std::uint64_t after = nowFileTime();
  // The 20 ms sleep is 200,000 units. Half of that is accepted because the clock moves in steps of
  // several milliseconds; the upper limit is 10 seconds.
  EXPECT_GE(after - before, 100000u);  // at least 10 ms in 100-ns units
  EXPECT_LT(after - before, 100000000u);
}

TEST(TextTest, SteadyMillisecondsMeasureAWait) {
  double start = steadyMilliseconds();
  Sleep(50);
  double elapsed = steadyMilliseconds() - start;
  // The lower limit is 10 ms under the sleep to allow for timer steps, and the upper one leaves
  // room for a busy machine.
  EXPECT_GE(elapsed, 40.0);
  EXPECT_LT(elapsed, 5000.0);
}

TEST(TextTest, FormatShort) {
  // The size is not passed to formatShort, which takes it from the array, so a plain pointer would
  // not do. There is room for 47 characters and the terminator.
  wchar_t buffer[48];
  // The result is the number of characters without the terminator: 8 + 1 + 6 + 1 + 4 = 20.
  EXPECT_EQ(formatShort(buffer, L"%04u%02u%02u-%02u%02u%02u-%04u", 2025u, 1u, 31u, 8u, 5u, 12u, 7u), 20);
  EXPECT_STREQ(buffer, L"20250131-080512-0007");
  EXPECT_EQ(formatShort(buffer, L"%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02lld:%02lld", 2025u, 1u, 31u, 8u, 5u, 12u,
                        34u, L'+', 1ll, 30ll),
            29);
  EXPECT_STREQ(buffer, L"2025-01-31T08:05:12.034+01:30");
  // In a wide format %s takes wide text here, as Microsoft's functions do; standard C would read
  // it as narrow text.
  EXPECT_EQ(formatShort(buffer, L"%s", L"wide"), 4);
  EXPECT_STREQ(buffer, L"wide");
  const std::wstring fits(47, L'x');
  EXPECT_EQ(formatShort(buffer, L"%ls", fits.c_str()), 47);
  const std::wstring tooLong(48, L'x');
  // One character too many gives -1, not a shortened length. The buffer's contents are not checked
  // after that, so callers should not rely on them.
  EXPECT_EQ(formatShort(buffer, L"%ls", tooLong.c_str()), -1);
}

TEST(WipeString, ZerosTheWholeCapacity) {
  // 200 characters are too many for the string's internal short buffer, so the text lies in
  // allocated memory.
  std::wstring text(200, L'k');
  text.resize(3);  // the characters beyond the length stay in the buffer
  const std::size_t capacity = text.capacity();
  const wchar_t* buffer = text.data();
  // The pointer taken above is read again afterwards, so wipeString has to clear the text in place
  // and keep its allocation. Releasing or replacing the buffer would leave the loop reading freed
  // memory.
  wipeString(text);
  EXPECT_TRUE(text.empty());
  // Runs up to the old capacity and not the length of 3, since the other 197 characters of the
  // original text lie beyond that length.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], L'\0') << "at " << i;
}

}  // namespace
}  // namespace corvantis
