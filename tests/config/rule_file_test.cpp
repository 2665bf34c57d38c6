/*
 * Checks the way rule text takes between the bytes of rules.tsv and Rule values, without a store.
 * Bytes first go through decodeUtf16, which yields UTF-8 text without the damaged lines, and then
 * through parseRulesText, which splits it into rules and lines kept word for word. formatRulesFile
 * goes the other way, and the round trips show that saving what was loaded loses no line that
 * could not be understood. The last test covers the copies of damaged content, which need a real
 * folder.
 */
#include "config/rules_file.h"

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The same digest twice: narrow for the bytes of a file, wide for the fields of a Rule.
const std::string kHash(64, 'a');
const std::wstring kWideHash(64, L'a');

// The UTF-16 bytes of an ASCII text, little- or big-endian.
std::string utf16Of(const std::string& ascii, bool littleEndian) {
  // Works for ASCII because the high byte of each code unit is then zero. The letter a becomes 61
  // 00 in little-endian and 00 61 in big-endian order.
  std::string out;
  for (char c : ascii) {
    if (littleEndian) {
      out.push_back(c);
      out.push_back('\0');
    } else {
      out.push_back('\0');
      out.push_back(c);
    }
  }
  return out;
}

// "Measured" rows have no mark, so the byte order must be found from the side on which the zero
// bytes fall.
TEST(DecodeUtf16Test, RecognisesTheEncodings) {
  const std::string text = "trust\t" + kHash + "\t\tC:\\a.exe\t\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool utf16;
  } cases[] = {
      {"UTF-8 as is", text, false},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"little-endian with mark", "\xFF\xFE" + utf16Of(text, true), true},
      {"big-endian with mark", "\xFE\xFF" + utf16Of(text, false), true},
      {"little-endian measured", utf16Of(text, true), true},
      {"big-endian measured", utf16Of(text, false), true},
  };
  for (const auto& c : cases) {
    DecodedRules decoded = decodeUtf16(c.bytes);
    EXPECT_TRUE(decoded.error.empty()) << c.name;
    EXPECT_EQ(decoded.utf16, c.utf16) << c.name;
    EXPECT_EQ(decoded.damagedLines, 0) << c.name;
    // The UTF-8 mark stays in the text, as the decoder passes UTF-8 through untouched, while the
    // UTF-16 marks are taken off.
    const std::string expected = std::string(c.name) == "UTF-8 with byte-order mark" ? "\xEF\xBB\xBF" + text : text;
    EXPECT_EQ(decoded.text, expected) << c.name;
  }
}

TEST(DecodeUtf16Test, NonAsciiUtf16BecomesUtf8) {
  // "é" (U+00E9) and "€" (U+20AC) in little-endian UTF-16 with a mark.
  const std::string bytes("\xFF\xFE\xE9\x00\xAC\x20\n\x00", 8);
  // After the mark come the units E9 00, AC 20 and 0A 00. They turn into two, three and one bytes
  // of UTF-8. The length 8 is given because the text contains NUL bytes.
  DecodedRules decoded = decodeUtf16(bytes);
  EXPECT_TRUE(decoded.utf16);
  EXPECT_EQ(decoded.text, "\xC3\xA9\xE2\x82\xAC\n");
}

TEST(DecodeUtf16Test, HalfACharacterIsAnError) {
  // The literal is in two pieces because the a would otherwise be read as part of the hex escape
  // before it. Text made from a literal ends at its first NUL, so the decoder gets the mark and a
  // single byte, half a code unit.
  DecodedRules decoded = decodeUtf16("\xFF\xFE" "a\0b");
  EXPECT_TRUE(decoded.utf16);
  EXPECT_EQ(decoded.error, L"rules.tsv is UTF-16 text that ends in half a character (the file was cut short)");
  EXPECT_TRUE(decoded.text.empty());
}

TEST(DecodeUtf16Test, LinesWithNulBytesAreLeftOutAndCounted) {
  const std::string good1 = "trust\t" + kHash + "\t\tC:\\a.exe\t\r\n";
  const std::string good2 = "ignore\t" + kHash + "\t\tC:\\b.exe\t\r\n";
  // Four letters, three NULs, three letters and the line break make 12 bytes, passed as the length
  // so the NULs are kept.
  const std::string bad = std::string("susp\0\0\0end\r\n", 12);
  DecodedRules decoded = decodeUtf16(good1 + bad + good2 + std::string("\0\0", 2));
  // The second damaged line is the pair of NULs at the end, which counts although no line break
  // follows it.
  EXPECT_EQ(decoded.damagedLines, 2);
  EXPECT_EQ(decoded.text, good1 + good2);
  EXPECT_FALSE(decoded.utf16);

  // NUL code units in UTF-16 are damage too.
  decoded = decodeUtf16("\xFF\xFE" + utf16Of("a\n", true) + std::string("\0\0x\0\n\0", 6) + utf16Of("b\n", true));
  // The damaged line consists of the units NUL, x and line feed. One NUL unit is enough to drop
  // the whole line, including its readable x.
  EXPECT_EQ(decoded.damagedLines, 1);
  EXPECT_EQ(decoded.text, "a\nb\n");
}

TEST(DecodeUtf16Test, MostlyNulBytesIsNotMistakenForUtf16) {
  // Zeros on both sides: neither measure holds, so the bytes count as UTF-8 with damaged lines.
  DecodedRules decoded = decodeUtf16(std::string(16, '\0'));
  EXPECT_FALSE(decoded.utf16);
  // Sixteen zero bytes without a line break are one line, so the count is 1 and not 16.
  EXPECT_EQ(decoded.damagedLines, 1);
  EXPECT_TRUE(decoded.text.empty());
}

// Fields are separated by TABs: list word, hash, a third field that is not used, path, note,
// marker. A marker that does not fit its list is ignored, a missing hash is allowed and extra
// fields do no harm. A word in the wrong case, an empty or missing path or a malformed hash makes
// the line a kept one, so that its text is not lost.
TEST(ParseRuleLineTest, RulesAndKeptLines) {
  const std::string upper(64, 'A');
  const struct {
    std::string line;
    bool rule;
    Rule expected;
  } cases[] = {
      {"trust\t" + kHash + "\t\tC:\\a.exe\tnote\ttree", true, {ListKind::Trust, L"C:\\a.exe", kWideHash, L"note", true, false}},
      {"suspend\t" + kHash + "\t\tC:\\a.exe\t\tkill", true, {ListKind::Suspend, L"C:\\a.exe", kWideHash, L"", false, true}},
      {"trust\t" + kHash + "\t\tC:\\a.exe\t\tkill", true, {ListKind::Trust, L"C:\\a.exe", kWideHash, L"", false, false}},
      {"suspend\t" + kHash + "\t\tC:\\a.exe\t\ttree", true, {ListKind::Suspend, L"C:\\a.exe", kWideHash, L"", false, false}},
      {"ignore\t" + upper + "\tx\tC:\\a.exe", true, {ListKind::Ignore, L"C:\\a.exe", kWideHash, L"", false, false}},
      {"ignorechildren\t\t\tC:\\p.exe\tparent", true, {ListKind::IgnoreChildren, L"C:\\p.exe", L"", L"parent", false, false}},
      {"ignoretree\t" + kHash + "\t\tC:\\p.exe\t\t\textra", true, {ListKind::IgnoreTree, L"C:\\p.exe", kWideHash, L"", false, false}},
      {"suspend\t\t\tC:\\\xC3\xA9.exe\t\tkill", true, {ListKind::Suspend, L"C:\\\u00e9.exe", L"", L"", false, true}},
      {"Trust\t" + kHash + "\t\tC:\\a.exe\t", false, {}},
      {"trust\t" + kHash + "\t", false, {}},
      {"trust\t" + kHash + "\t\t\tnote", false, {}},
      {"trust\t" + kHash.substr(1) + "\t\tC:\\a.exe", false, {}},
      {"trust\t" + kHash.substr(1) + "g\t\tC:\\a.exe", false, {}},
      {"# comment", false, {}},
  };
  for (const auto& c : cases) {
    ParsedRules parsed;
    // The 7 is the line number handed in. It comes back as firstKeptLine when the line is kept.
    parseRuleLine(c.line, 7, parsed);
    if (!c.rule) {
      EXPECT_TRUE(parsed.rules.empty()) << c.line;
      ASSERT_EQ(parsed.keptLines.size(), 1u) << c.line;
      EXPECT_EQ(parsed.keptLines[0], c.line);
      EXPECT_EQ(parsed.firstKeptLine, 7);
      continue;
    }
    ASSERT_EQ(parsed.rules.size(), 1u) << c.line;
    const Rule& r = parsed.rules[0];
    EXPECT_EQ(r.kind, c.expected.kind) << c.line;
    EXPECT_EQ(r.path, c.expected.path) << c.line;
    EXPECT_EQ(r.sha256, c.expected.sha256) << c.line;
    EXPECT_EQ(r.note, c.expected.note) << c.line;
    EXPECT_EQ(r.tree, c.expected.tree) << c.line;
    EXPECT_EQ(r.kill, c.expected.kill) << c.line;
  }
}

TEST(RulesFileTest, FormatThenParseGivesTheSameRulesAndKeptLines) {
  // The last rule has a kind outside the list, to show what is written for it.
  std::vector<Rule> rules = {
      {ListKind::Trust, L"C:\\Program Files\\A\\a.exe", kWideHash, L"from \u00e9", true, false},
      {ListKind::Suspend, L"C:\\b.exe", std::wstring(64, L'b'), L"", false, true},
      {ListKind::Ignore, L"C:\\c.exe", std::wstring(64, L'c'), L"n", false, false},
      {ListKind::IgnoreTree, L"C:\\d.exe", L"", L"", false, false},
      {static_cast<ListKind>(9), L"C:\\e.exe", L"", L"", false, false},
  };
  std::vector<std::string> kept = {"Trust\tsomething", "not a rule"};
  const std::string bytes = formatRulesFile(rules, kept);
  ASSERT_EQ(bytes.substr(0, kRulesFileEnds.opening.size()), kRulesFileEnds.opening);
  const std::string body = bytes.substr(kRulesFileEnds.opening.size());
  EXPECT_EQ(body.substr(0, body.find("\r\n")),
            "trust\t" + kHash + "\t\tC:\\Program Files\\A\\a.exe\tfrom \xC3\xA9\ttree");
  EXPECT_NE(bytes.find("\r\nsuspend\t" + std::string(64, 'b') + "\t\tC:\\b.exe\t\tkill\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\r\ntrust\t\t\tC:\\e.exe\t\r\n"), std::string::npos);  // unknown kind written as trust
  EXPECT_EQ(bytes.substr(bytes.size() - 36), "Trust\tsomething\r\nnot a rule\r\n# end\r\n");

  ParsedRules parsed = parseRulesText(bytes);
  ASSERT_EQ(parsed.rules.size(), rules.size());
  // Leaves out the last rule, because its unknown kind comes back as Trust and so can't equal the
  // original.
  for (size_t i = 0; i + 1 < rules.size(); ++i) {
    EXPECT_EQ(parsed.rules[i].kind, rules[i].kind);
    EXPECT_EQ(parsed.rules[i].path, rules[i].path);
    EXPECT_EQ(parsed.rules[i].note, rules[i].note);
    EXPECT_EQ(parsed.rules[i].tree, rules[i].tree);
    EXPECT_EQ(parsed.rules[i].kill, rules[i].kill);
  }
  EXPECT_EQ(parsed.keptLines, kept);
  // One opening line and five rules come first, so the first kept line is number 7.
  EXPECT_EQ(parsed.firstKeptLine, 7);  // the opening line counts
  EXPECT_EQ(formatRulesFile({}, {}), std::string(kRulesFileEnds.opening) + "# end\r\n");
}

TEST(RulesFileTest, AKeptLineThatLooksLikeAByteOrderMarkSurvivesTheNextLoad) {
  // These lines begin with the marks of both UTF-16 orders and of UTF-8. The opening line keeps
  // them away from the start of the file, where they would be taken for its encoding.
  for (const std::string& line : {std::string("\xFF\xFEx"), std::string("\xFE\xFF"), std::string("\xEF\xBB\xBFnote")}) {
    SCOPED_TRACE(line);
    const std::string bytes = formatRulesFile({}, {line});
    const DecodedRules decoded = decodeUtf16(bytes);
    EXPECT_TRUE(decoded.error.empty());
    EXPECT_FALSE(decoded.utf16);
    const ParsedRules parsed = parseRulesText(decoded.text);
    EXPECT_EQ(parsed.keptLines, std::vector<std::string>{line});
    // Saved again, the file stays as it is.
    EXPECT_EQ(formatRulesFile({}, parsed.keptLines), bytes);
  }
}

TEST(RulesFileTest, ListHelpers) {
  EXPECT_STREQ(ruleFileWord(ListKind::IgnoreChildren), L"ignorechildren");
  // A kind below the range falls back to the same word as one above it, so a bad value can't index
  // outside the words.
  EXPECT_STREQ(ruleFileWord(static_cast<ListKind>(-1)), L"trust");
  EXPECT_TRUE(isParentList(ListKind::IgnoreTree));
  EXPECT_FALSE(isParentList(ListKind::Ignore));
  EXPECT_EQ(errorCodeText(5), L"error 5");
  // The code is printed as an unsigned decimal. As a signed 32-bit number it would come out
  // negative.
  EXPECT_EQ(errorCodeText(0x80070005), L"error 2147942405");
  EXPECT_TRUE(hasControlCharacter(L"a\tb"));
  EXPECT_FALSE(hasControlCharacter(L"C:\\a b.exe"));
  std::wstring lowered;
  EXPECT_TRUE(normalizeSha256(std::wstring(64, L'F'), lowered));
  EXPECT_EQ(lowered, std::wstring(64, L'f'));
  EXPECT_FALSE(normalizeSha256(std::wstring(65, L'f'), lowered));
  // Has the right length of 64 but ends in x, which is not a hex digit.
  EXPECT_FALSE(normalizeSha256(std::wstring(63, L'f') + L'x', lowered));
}

// Repeated loads of the same damaged file must not pile up copies, so a name whose file already
// has the same content is used again. Other content gets the next number, beginning with 2.
TEST(SetDamagedAsideTest, ReusesTheSameContentAndNumbersOtherContent) {
  test::TempFolder folder;
  std::wstring name;
  EXPECT_EQ(setDamagedAside(folder.path(), "first", 0, name), 0u);
  EXPECT_EQ(name, L"rules.tsv.damaged");
  EXPECT_EQ(setDamagedAside(folder.path(), "first", 0, name), 0u);
  EXPECT_EQ(name, L"rules.tsv.damaged");
  EXPECT_EQ(setDamagedAside(folder.path(), "second", 0, name), 0u);
  EXPECT_EQ(name, L"rules.tsv.damaged-2");
  EXPECT_EQ(test::readFileBytes(folder.child(L"rules.tsv.damaged")), "first");
  EXPECT_EQ(test::readFileBytes(folder.child(L"rules.tsv.damaged-2")), "second");

  for (int i = 3; i <= 100; ++i)
    ASSERT_TRUE(test::writeFileBytes(folder.child(L"rules.tsv.damaged-" + std::to_wstring(i)), "other"));
  // The plain name and the numbers 2 to 100 are now taken by other content. With no name left, the
  // call fails rather than overwrite one of the earlier copies.
  EXPECT_EQ(setDamagedAside(folder.path(), "third", 0, name), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

}  // namespace
}  // namespace corvantis
