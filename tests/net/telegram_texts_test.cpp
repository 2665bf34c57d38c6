/*
 * Checks how a notice becomes the HTML text of a Telegram message, and how that text is kept
 * within kMessageLimit. Most tests build a notice, pass it through format() with a fixed product,
 * computer and time, and compare the whole text or search it for lines. The size tests follow the
 * order in which content is given up: detail fields first, then the end of the main text, and last
 * a plain cut of the finished HTML. The smaller steps (cleanText, escapeHtml, shorten, cutHtml and
 * composeMessage) are also tested directly, with limits at and around the edges.
 */
#include "net/telegram_texts.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvantis::telegram {
namespace {

const std::wstring kTime = L"2025-01-31 08:05:12";
const std::wstring kOffset = L"UTC+02:00";
const std::wstring kShield = L"\U0001F6E1\uFE0F";
// The leading newline is the blank line above the foot, so a match on text plus kFoot also proves
// that nothing stands between them. "None" is what an empty hint produces.
const std::wstring kFoot = L"\n\u2705 Action needed: None\n\U0001F552 Time: 2025-01-31 08:05:12 (UTC+02:00)";

// The hint is empty by default, which gives the "Action needed: None" line.
Notice notice(std::int32_t level, const std::wstring& topic, const std::wstring& text, const std::wstring& hint = L"") {
  return Notice(topic.c_str(), level, text, hint, L"key");
}

// Computer name, time and offset are passed in rather than read from the system, so the expected
// texts can be exact.
std::wstring format(const Notice& n) { return formatMessage(n, L"Corvantis", L"DESK-7", kTime, kOffset); }

std::string utf8(const std::wstring& text) { return toUtf8(text); }

// Every "&" starts a whole entity and every "<" a whole tag; bold parts are closed.
bool isWellFormedHtml(const std::wstring& html) {
  for (std::size_t at = html.find(L'&'); at != std::wstring::npos; at = html.find(L'&', at + 1)) {
    const std::wstring rest = html.substr(at);
    // Only these four entities are accepted, the ones escapeHtml produces, so a bare "&" or a half
    // such as "&am" fails.
    if (rest.rfind(L"&amp;", 0) != 0 && rest.rfind(L"&lt;", 0) != 0 && rest.rfind(L"&gt;", 0) != 0 &&
        rest.rfind(L"&quot;", 0) != 0) {
      return false;
    }
  }
  // Goes up at "<b>" and down at "</b>"; a result other than 0 means that a cut separated a pair.
  // Another tag, or part of one, fails at once.
  int bold = 0;
  for (std::size_t at = html.find(L'<'); at != std::wstring::npos; at = html.find(L'<', at + 1)) {
    if (html.compare(at, 3, L"<b>") == 0) ++bold;
    else if (html.compare(at, 4, L"</b>") == 0) --bold;
    else return false;
  }
  if (bold != 0) return false;
  // A last unit in D800 to DBFF is the first half of a surrogate pair whose second half was cut
  // off. The empty check comes first because back() must not be called on an empty string.
  return html.empty() || !(html.back() >= 0xD800 && html.back() <= 0xDBFF);
}

TEST(TelegramTexts, APlainWarningHasItsNineLines) {
  const std::wstring expected = L"<b>" + kShield + L" Corvantis</b>\n"
                                L"\U0001F7E8 <b>WARNING</b>\n"
                                L"\n"
                                L"\U0001F5A5\uFE0F PC: DESK-7\n"
                                L"\U0001F9E9 Section: Backup\n"
                                L"\U0001F7E1 Message: The backup could not be written.\n"
                                L"\n"
                                L"\u2705 Action needed: None\n"
                                L"\U0001F552 Time: 2025-01-31 08:05:12 (UTC+02:00)";
  EXPECT_EQ(utf8(format(notice(1, L"Backup", L"The backup could not be written."))), utf8(expected));
}

TEST(TelegramTexts, LevelsHaveTheirSquareWordAndCircle) {
  struct Case {
    std::int32_t level;
    std::wstring square, word, circle;
  };
  // Only 1 and 2 have a look of their own; values outside the range, here 3 and -1, fall back to
  // OK.
  const Case cases[] = {
      {2, L"\U0001F7E5", L"CRITICAL", L"\U0001F534"}, {1, L"\U0001F7E8", L"WARNING", L"\U0001F7E1"},
      {0, L"\U0001F7E9", L"OK", L"\U0001F7E2"},       {3, L"\U0001F7E9", L"OK", L"\U0001F7E2"},
      {-1, L"\U0001F7E9", L"OK", L"\U0001F7E2"},
  };
  for (const Case& c : cases) {
    const std::wstring message = format(notice(c.level, L"System", L"x"));
    EXPECT_NE(message.find(L"</b>\n" + c.square + L" <b>" + c.word + L"</b>\n\n"), std::wstring::npos) << c.level;
    EXPECT_NE(message.find(L"\n" + c.circle + L" Message: x\n"), std::wstring::npos) << c.level;
  }
}

TEST(TelegramTexts, DetailsHintAndEscapes) {
  // Each of \r, \n and \t becomes one space, hence the three spaces before "new" in the result.
  // The apostrophe stays unescaped, and the hint loses its outer blanks.
  Notice n = notice(2, L"Processes", L"Held <evil> & \"friends\" it's\r\n\tnew", L"  Answer the card.\n ");
  n.addField(L"Program", L"a<b>.exe");
  // Nothing is left of this value after cleaning, so the expected text has no bullet for it.
  n.addField(L"Empty", L" \r\n\t\x01 ");
  n.addField(L"Path", L"C:\\x\\a.exe");
  const std::wstring message = formatMessage(n, L"Cor&vantis", L"PC<1>", L"t\"1", L"o&2");
  EXPECT_EQ(utf8(message),
            utf8(L"<b>" + kShield + L" Cor&amp;vantis</b>\n\U0001F7E5 <b>CRITICAL</b>\n\n"
                 L"\U0001F5A5\uFE0F PC: PC&lt;1&gt;\n\U0001F9E9 Section: Processes\n"
                 L"\U0001F534 Message: Held &lt;evil&gt; &amp; &quot;friends&quot; it's   new\n"
                 L"\n\U0001F4CB Details:\n"
                 L"\u2022 Program: a&lt;b&gt;.exe\n"
                 L"\u2022 Path: C:\\x\\a.exe\n"
                 L"\n\U0001F6E0\uFE0F Action needed: Answer the card.\n\U0001F552 Time: t&quot;1 (o&amp;2)"));
}

TEST(TelegramTexts, CleanEscapeAndShorten) {
  // Line breaks and tabs turn into spaces, other characters below the space are dropped, and 0x7F
  // is kept. Trimming comes after that, so a text of only such characters ends up empty.
  const std::pair<std::wstring, std::wstring> cleaned[] = {
      {L"a\r\nb\tc", L"a  b c"}, {L"  lead and trail \t", L"lead and trail"}, {L"\x01x\x1f\x7f\u00e9", L"x\x7f\u00e9"},
      {L"\x02\x03 \n", L""},     {L"", L""},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(utf8(cleanText(in)), utf8(out));

  EXPECT_EQ(utf8(escapeHtml(L"<a href=\"x\">&'</a>")), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");

  const std::wstring label61(61, L'l');
  // The ellipsis counts towards the limit: 59 letters plus the ellipsis make 60.
  EXPECT_EQ(shorten(label61, 60), std::wstring(59, L'l') + L"\u2026");
  EXPECT_EQ(shorten(label61.substr(1), 60), label61.substr(1));
  // A plain cut would keep 299 units and end on the first half of the pair, so shorten() gives up
  // that half too and returns 299 units instead of 300.
  std::wstring value = std::wstring(298, L'v') + L"\U0001F600" + L"tail";  // the pair at 299 and 300
  EXPECT_EQ(shorten(value, 300), std::wstring(298, L'v') + L"\u2026");
  // Even a limit of 0 returns the ellipsis, so here the result is longer than the limit.
  EXPECT_EQ(shorten(L"abc", 0), L"\u2026");
  EXPECT_EQ(shorten(L"abc", 1), L"\u2026");
  EXPECT_EQ(shorten(L"abc", 3), L"abc");

  // formatMessage shortens field names to 60 units and values to 300; a value of exactly 300 stays
  // whole.
  Notice n = notice(0, L"Startup", L"x");
  n.addField(label61.c_str(), L"value");
  n.addField(L"Exact", std::wstring(300, L'w'));
  n.addField(L"Long", std::wstring(301, L'w'));
  const std::wstring message = format(n);
  EXPECT_NE(message.find(L"\u2022 " + std::wstring(59, L'l') + L"\u2026: value\n"), std::wstring::npos);
  EXPECT_NE(message.find(L"\u2022 Exact: " + std::wstring(300, L'w') + L"\n"), std::wstring::npos);
  EXPECT_NE(message.find(L"\u2022 Long: " + std::wstring(299, L'w') + L"\u2026\n"), std::wstring::npos);
}

TEST(TelegramTexts, FieldsThatDoNotFitAreCountedInAMoreLine) {
  Notice n = notice(1, L"Auto-Run", L"Many changes.");
  // Each line takes at least 292 units, so forty of them need over 11,000, far more than one
  // message holds. The number in front makes the order visible.
  for (int i = 0; i < 40; ++i) n.addField(L"Entry", std::to_wstring(i) + L" " + std::wstring(280, L'e'));
  // Blank after cleaning, so it must not be counted: the "more" line below is computed from 40
  // fields, not 41.
  n.addField(L"Blank", L"   ");
  const std::wstring message = format(n);
  EXPECT_LE(message.size(), kMessageLimit);

  std::size_t shown = 0;
  for (std::size_t at = message.find(L"\u2022 Entry: "); at != std::wstring::npos;
       at = message.find(L"\u2022 Entry: ", at + 1)) {
    ++shown;
  }
  // At least one field must be shown, or shown - 1 below would wrap around; fewer than 40, or
  // there would be no "more" line to find.
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, 40u);
  // The first fields stay, in order; the last details line names how many were left out.
  EXPECT_NE(message.find(L"\u2022 Entry: 0 "), std::wstring::npos);
  EXPECT_NE(message.find(L"\u2022 Entry: " + std::to_wstring(shown - 1) + L" "), std::wstring::npos);
  const std::wstring more = L"\u2022 \u2026 " + std::to_wstring(40 - shown) + L" more\n";
  EXPECT_NE(message.find(more + kFoot), std::wstring::npos);
  // One field more would not have fitted (its line is at least 293 code units, the "more" line
  // shrinks by at most one).
  EXPECT_GT(message.size() + 292, kMessageLimit);
  EXPECT_TRUE(isWellFormedHtml(message));
}

TEST(TelegramTexts, AMainTextTooLongWithoutFieldsIsShortenedUntilItFits) {
  // The topic is not shortened on its own, so its 3500 units leave little room. Both fields go,
  // even the tiny second one, before the main text is cut.
  Notice n = notice(0, std::wstring(3500, L'T'), std::wstring(1000, L'm'));
  n.addField(L"F", std::wstring(300, L'&'));
  n.addField(L"G", L"g");
  const std::wstring message = format(n);
  // The topic takes 3500 units and the other fixed parts 163, which leaves 425 for the main text
  // with its ellipsis.
  EXPECT_EQ(message.size(), 4088u);
  EXPECT_NE(message.find(L"mm\u2026\n\n\U0001F4CB Details:\n\u2022 \u2026 2 more\n" + kFoot), std::wstring::npos);
  EXPECT_TRUE(isWellFormedHtml(message));

  // Escaping makes the cut overshoot; the message still fits and stays whole.
  Notice quotes = notice(0, L"System", std::wstring(1500, L'"'));
  // Each quote grows from one unit to the six of "&quot;", 9000 in all, so the length before
  // escaping says little about the room needed.
  const std::wstring shorter = format(quotes);
  EXPECT_LE(shorter.size(), kMessageLimit);
  EXPECT_NE(shorter.find(L"\u2026\n" + kFoot), std::wstring::npos);
  EXPECT_TRUE(isWellFormedHtml(shorter));
}

// Only parts without a limit of their own (topic, computer name) can take the message past the
// limit; the last cut must not leave a half entity or tag, which the Bot API refuses for good.
TEST(TelegramTexts, TheLastCutNeverSplitsAnEntityTagOrCharacter) {
  const std::wstring topics[] = {
      std::wstring(5000, L'&'),
      L"x" + std::wstring(5000, L'"'),
      std::wstring(3000, L'<') + std::wstring(3000, L'>'),
      L"\U0001F600" + [] {
        // Built in a loop because the fill constructor repeats a single wchar_t, and on Windows
        // this character takes two.
        std::wstring s;
        for (int i = 0; i < 3000; ++i) s += L"\U0001F600";
        return s;
      }(),
  };
  for (const std::wstring& topic : topics) {
    // Each pad moves the text by one unit, so the cut falls on every position within the longest
    // entity, the six units of "&quot;".
    for (std::size_t pad = 0; pad < 6; ++pad) {
      const std::wstring message = format(notice(1, std::wstring(pad, L'p') + topic, L"text"));
      SCOPED_TRACE(pad);
      EXPECT_LE(message.size(), kMessageLimit);
      // At most five units may be lost, the most that an unfinished "&quot;" can take up.
      EXPECT_GT(message.size(), kMessageLimit - 6);
      EXPECT_TRUE(isWellFormedHtml(message));
    }
  }
}

TEST(TelegramTexts, CutHtmlStopsBeforeAnUnfinishedPiece) {
  struct Case {
    std::wstring html;
    std::size_t limit;
    std::wstring kept;
  };
  // With limit 8, "x<b>y</b>z" would end inside the closing tag; since the bold part cannot be
  // closed, it goes entirely and "x" remains. With 9 the closing tag just fits.
  const Case cases[] = {
      {L"ab&amp;cd", 9, L"ab&amp;cd"},  {L"ab&amp;cd", 8, L"ab&amp;c"}, {L"ab&amp;cd", 7, L"ab&amp;"},
      {L"ab&amp;cd", 6, L"ab"},         {L"ab&amp;cd", 3, L"ab"},      {L"x<b>y</b>z", 8, L"x"},
      {L"x<b>y</b>z", 9, L"x<b>y</b>"}, {L"x<b>y", 4, L"x"},           {L"ab\U0001F600", 3, L"ab"},
      {L"ab\U0001F600", 4, L"ab\U0001F600"}, {L"&lt;&gt;", 5, L"&lt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(cutHtml(c.html, c.limit)), utf8(c.kept)) << utf8(c.html) << " " << c.limit;
}

TEST(TelegramTexts, ComposeShowsTheDetailsHeadingEvenWithNoFieldShown) {
  const std::vector<PreparedField> fields = {{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}};
  const Notice n = notice(0, L"T", L"m");
  // One of three fields is shown, so the last details line counts 3 - 1 = 2 more.
  EXPECT_EQ(utf8(composeMessage(L"H\n", n, fields, L"F", 1, L"m")),
            utf8(L"H\n\U0001F7E2 Message: m\n\n\U0001F4CB Details:\n\u2022 A: 1\n\u2022 \u2026 2 more\nF"));
  EXPECT_EQ(utf8(composeMessage(L"H\n", n, fields, L"F", 0, L"m")),
            utf8(L"H\n\U0001F7E2 Message: m\n\n\U0001F4CB Details:\n\u2022 \u2026 3 more\nF"));
  // With no fields at all, the heading and the "more" line both disappear.
  EXPECT_EQ(utf8(composeMessage(L"H\n", n, {}, L"F", 0, L"m")), utf8(L"H\n\U0001F7E2 Message: m\nF"));
}

}  // namespace
}  // namespace corvantis::telegram
