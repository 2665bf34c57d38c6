// The settings.ini document: decoding, lines, the editing operations, lists over continuation
// keys, writing back and escaping.
#include "config/settings_ini.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "config/config.h"
#include "config/settings_test_support.h"

namespace corvantis {
namespace {

using test::utf16le;

// Joins every entry's line with a bare newline, so a test can compare the whole document, order
// and untouched lines included, with a single literal. The separator is \n, while toBytes ends its
// lines with \r\n.
std::wstring textOf(const IniDocument& document) {
  std::wstring text;
  for (const IniEntry& e : document.entries) text += e.line + L"\n";
  return text;
}

IniDocument parseText(const std::string& ascii) { return Config::parseIni(ascii); }

// Without a mark, UTF-16LE is still recognised when the text is ASCII. An odd last byte cannot
// form a character: "ab" with its mark takes six bytes, and the seventh, c, is dropped. The
// literal with the mark in the middle is split because b is a hex digit and would otherwise join
// the \xBF escape.
TEST(SettingsIni, DecodesEveryEncoding) {
  struct Case {
    const char* what;
    // A std::string and not a char pointer: ASCII text in UTF-16LE has a zero in every second
    // byte, and a C string would end at the first one.
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"UTF-16LE with mark", utf16le(L"[General]\r\nA=\u00e4", true), L"[General]\r\nA=\u00e4"},
      {"UTF-16LE odd last byte dropped", utf16le(L"ab", true) + "c", L"ab"},
      {"UTF-16LE without mark, ASCII only", utf16le(L"[General]", false), L"[General]"},
      {"UTF-8 with mark", "\xEF\xBB\xBFJ\xC3\xB6rg", L"J\u00f6rg"},
      {"UTF-8 without mark", "C:\\Users\\J\xC3\xB6rg\\\xE6\x96\x87", L"C:\\Users\\J\u00f6rg\\\u6587"},
      {"mark in the middle removed", "a\xEF\xBB\xBF" "b", L"ab"},
      {"empty", "", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(Config::decodeText(c.bytes), c.text) << c.what;
}

TEST(SettingsIni, TextThatIsNotUtf8FallsBackToAnsi) {
  // 0xF6 alone is not UTF-8; it is a letter in the ANSI code page, never a replacement character.
  std::string bytes = "Folder=C:\\J\xF6rg";
  // The expected text is computed here because the ANSI code page differs between machines; a
  // fixed literal would hold only on some of them.
  wchar_t expected[32] = {};
  // With an explicit length no terminator is converted or counted, so n is exactly the number of
  // characters to compare.
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), expected, 32);
  std::wstring text = Config::decodeText(bytes);
  EXPECT_EQ(text, std::wstring(expected, n));
  EXPECT_EQ(text.find(L'\uFFFD'), std::wstring::npos);
  // FE FF is no mark this program knows: the bytes go through the ANSI code page.
  EXPECT_EQ(Config::decodeText("\xFE\xFF" "A").size(), 3u);
}

TEST(SettingsIni, LineTypes) {
  IniDocument d = parseText(
      "Orphan=1\r\n"
      "[General\r\n"
      " [ General ] trailing\r\n"
      "=value\r\n"
      ";Comment=1\r\n"
      "  Key  =  \"C:\\Temp\"  \r\n"
      "Single='x y'\r\n"
      "Quote=\"\r\n"
      "NoEquals\r\n");
  // An assertion that stops the test, since the checks below index entries up to 8.
  ASSERT_EQ(d.entries.size(), 9u);
  // A key line needs a section above it, so Orphan is no key, and the unclosed "[General" does not
  // open one. A header is accepted with blanks around its name and with text after the bracket.
  int expected[] = {kIniOther, kIniOther, kIniHeader, kIniOther, kIniOther, kIniKeyLine, kIniKeyLine, kIniKeyLine,
                    kIniOther};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(d.entries[i].type, expected[i]) << i;
  EXPECT_EQ(d.entries[0].section, L"");
  EXPECT_EQ(d.entries[2].section, L"General");
  EXPECT_EQ(d.entries[5].key, L"Key");
  EXPECT_EQ(d.entries[5].value, L"C:\\Temp");
  // raw keeps the quotes that value loses. Only a matching pair is stripped, so the lone quote of
  // entry 7 is itself the value.
  EXPECT_EQ(d.entries[5].raw, L"\"C:\\Temp\"");
  EXPECT_EQ(d.entries[6].value, L"x y");
  EXPECT_EQ(d.entries[7].value, L"\"");
  EXPECT_EQ(d.entries[0].line, L"Orphan=1");  // written back unchanged
}

// Only the run of blank lines at the end goes, including the one holding a blank and a tab. The
// empty line between the header and k=1 stays.
TEST(SettingsIni, TrailingBlankLinesDropped) {
  IniDocument d = parseText("[A]\r\n\r\nk=1\r\n\r\n \t\r\n\r\n");
  EXPECT_EQ(textOf(d), L"[A]\n\nk=1\n");
  EXPECT_EQ(d.toBytes(), "[A]\r\n\r\nk=1\r\n");
}

TEST(SettingsIni, FindTakesFirstAndSetRemovesDuplicates) {
  IniDocument d = parseText("[A]\r\nk=1\r\n[B]\r\nx=0\r\n[a]\r\nK=2\r\n");
  ASSERT_NE(d.find(L"a", L"K"), nullptr);
  EXPECT_EQ(d.find(L"a", L"K")->value, L"1");
  // Names match without regard to case, so [A] and [a] count as one section here, and both
  // spellings of the key are listed in document order.
  EXPECT_EQ(d.keysOf(L"A"), (std::vector<std::wstring>{L"k", L"K"}));
  // The first match is rewritten in the caller's spelling and the later one is deleted. The header
  // [a] stays although nothing is left under it.
  d.set(L"A", L"K", L"3");
  EXPECT_EQ(textOf(d), L"[A]\nK=3\n[B]\nx=0\n[a]\n");
}

// A new key goes after the last key of its section, which keeps trailing comments below it. A
// section without keys takes it directly under the header, and a missing section is added at the
// end.
TEST(SettingsIni, SetPlacesNewKeys) {
  struct Case {
    const char* what;
    const char* before;
    const wchar_t* section;
    const wchar_t* key;
    // Quotes are added only where reading would change the bare value: a leading blank would be
    // trimmed and 'v' would lose its pair. A lone quote reads back as it is, so it is written
    // bare.
    const wchar_t* value;
    const wchar_t* after;
  } cases[] = {
      {"after last key, before comment", "[general]\r\na=1\r\n; note\r\n\r\n[X]\r\n", L"General", L"b", L"2",
       L"[general]\na=1\nb=2\n; note\n\n[X]\n"},
      {"right after the header", "[general]\r\n; note\r\n", L"GENERAL", L"b", L"2", L"[general]\nb=2\n; note\n"},
      {"missing section appended", "[A]\r\nx=1\r\n", L"New", L"k", L"v", L"[A]\nx=1\n[New]\nk=v\n"},
      {"leading blank quoted", "", L"S", L"k", L" v", L"[S]\nk=\" v\"\n"},
      {"quoted value quoted again", "", L"S", L"k", L"'v'", L"[S]\nk=\"'v'\"\n"},
      {"one quote not quoted", "", L"S", L"k", L"\"", L"[S]\nk=\"\n"},
      {"replacement keeps the section's case", "[general]\r\nA=1\r\n", L"General", L"a", L"2",
       L"[general]\na=2\n"},
  };
  for (const Case& c : cases) {
    IniDocument d = parseText(c.before);
    d.set(c.section, c.key, c.value);
    EXPECT_EQ(textOf(d), c.after) << c.what;
    // Whatever set writes reads back as the same value.
    IniDocument again = Config::parseIni(d.toBytes());
    ASSERT_NE(again.find(c.section, c.key), nullptr) << c.what;
    EXPECT_EQ(again.find(c.section, c.key)->value, c.value) << c.what;
  }
}

TEST(SettingsIni, SetKeepsSectionCaseOfHeader) {
  IniDocument d = parseText("[general]\r\n");
  d.set(L"General", L"Theme", L"dark");
  // Entry 0 is the header and entry 1 the new key. It takes the section name as the header spells
  // it, not as the caller passed it.
  EXPECT_EQ(d.entries[1].section, L"general");
  EXPECT_EQ(textOf(d), L"[general]\nTheme=dark\n");
}

TEST(SettingsIni, RemoveKeyAndSection) {
  IniDocument d = parseText("[A]\r\n;c\r\nk=1\r\n[B]\r\nk=2\r\n[A]\r\nk=3\r\nj=4\r\n");
  // Both [A] sections lose k, while the k under [B] stays.
  d.removeKey(L"a", L"K");
  EXPECT_EQ(textOf(d), L"[A]\n;c\n[B]\nk=2\n[A]\nj=4\n");
  // Headers and keys of both [A] sections go but the comment survives, and now stands before the
  // first header.
  d.removeSection(L"A");
  EXPECT_EQ(textOf(d), L";c\n[B]\nk=2\n");
}

TEST(SettingsIni, ListsSpreadOverContinuationKeys) {
  // Two pieces joined by the separator make 4001 characters, over the 3800 limit, so each of the
  // three needs a key of its own.
  std::wstring a(2000, L'a'), b(2000, L'b'), c(2000, L'c');
  // The leftover signedskip.7, in another case, shows that put clears old continuation keys
  // whatever their number or spelling.
  IniDocument d = parseText("[Suspend]\r\nOther=1\r\nsignedskip.7=old\r\n");
  IniItem item{L"Suspend", L"SignedSkip", a + L"|" + b + L"|" + c, true};
  d.put(item);
  ASSERT_NE(d.find(L"Suspend", L"SignedSkip"), nullptr);
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip")->value, a);
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip.2")->value, b);
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip.3")->value, c);
  EXPECT_FALSE(d.hasKey(L"Suspend", L"SignedSkip.7"));
  Config::Reader reader{d, [](const std::wstring&) {}, true};
  EXPECT_EQ(reader.readList(L"Suspend", L"SignedSkip", false), (std::vector<std::wstring>{a, b, c}));

  // A shorter list must take .2 and .3 away, or a reader would append the old pieces to the new
  // ones.
  d.put(IniItem{L"Suspend", L"SignedSkip", L"x|y", true});
  EXPECT_EQ(d.keysOf(L"Suspend"), (std::vector<std::wstring>{L"Other", L"SignedSkip"}));
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip")->value, L"x|y");

  // An empty list still writes its key. A missing key would read as the default list instead of an
  // empty one.
  d.put(IniItem{L"Suspend", L"SignedSkip", L"", true});
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip")->line, L"SignedSkip=");

  // Small pieces share a chunk while it stays within 3800 characters.
  std::wstring big(3799, L'z');
  // big and a separator fill 3800 characters, so q would be the 3801st. It starts the second
  // chunk, where r joins it.
  d.put(IniItem{L"Suspend", L"SignedSkip", big + L"|q|r", true});
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip")->value, big);
  EXPECT_EQ(d.find(L"Suspend", L"SignedSkip.2")->value, L"q|r");
}

TEST(SettingsIni, WholeSectionItemRebuildsTheSection) {
  IniDocument d = parseText("[ExtensionSets]\r\nCount=5\r\n[Files]\r\nx=1\r\n");
  IniItem sets;
  sets.section = L"ExtensionSets";
  // The star only stands in for a key name; the lines written come from pairs.
  sets.key = L"*";
  sets.wholeSection = true;
  sets.pairs = {{L"Count", L"1"}, {L"Name1", L"A"}};
  // The old section is removed and the new one added at the end, which is why it now follows
  // [Files].
  d.put(sets);
  EXPECT_EQ(textOf(d), L"[Files]\nx=1\n[ExtensionSets]\nCount=1\nName1=A\n");
  // With no pairs the section disappears, header included.
  sets.pairs.clear();
  d.put(sets);
  EXPECT_EQ(textOf(d), L"[Files]\nx=1\n");
}

TEST(SettingsIni, OverlayKeepsWhatTheSentTextLacks) {
  struct Case {
    const char* what;
    std::string stored;
    std::string sent;
    std::wstring merged;
  };
  // L.3 has to go although the sent text never names it, since a reader would otherwise add c to
  // the new list. Name2 goes for a similar reason: ExtensionSets is replaced as a whole and not
  // key by key.
  const Case cases[] = {
      {"a sent key replaces, the others stay", "[General]\nA=1\nB=2\n[Telegram]\nBotToken=x\n", "[General]\nB=3\n",
       L"[General]\nA=1\nB=3\n[Telegram]\nBotToken=x\n"},
      {"a new key goes after its section's last key", "[General]\nA=1\n; note\n[Other]\nZ=0\n", "[General]\nC=5\n",
       L"[General]\nA=1\nC=5\n; note\n[Other]\nZ=0\n"},
      {"a new section comes last", "[General]\nA=1\n", "[Backup]\nFolder=D:\\b\n",
       L"[General]\nA=1\n[Backup]\nFolder=D:\\b\n"},
      {"a sent list takes its continuation keys with it", "[Suspend]\nL=a\nL.2=b\nL.3=c\nM=1\n",
       "[Suspend]\nL=x\nL.2=y\n", L"[Suspend]\nL=x\nL.2=y\nM=1\n"},
      {"later duplicates of a sent key go", "[General]\nA=1\n[General]\nA=2\n", "[General]\nA=9\n",
       L"[General]\nA=9\n[General]\n"},
      {"the whole-written section comes whole", "[ExtensionSets]\nCount=2\nName1=a\nName2=b\n",
       "[ExtensionSets]\nCount=1\nName1=c\n", L"[ExtensionSets]\nCount=1\nName1=c\n"},
      {"only the first of repeated sent keys counts", "[General]\nA=1\n", "[General]\nA=2\nA=3\n",
       L"[General]\nA=2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(overlaySettings(parseText(c.stored), parseText(c.sent))), c.merged) << c.what;
  }
}

// Hundreds of kilobytes of repeated sections read, edit and write back in time linear in their size.
TEST(SettingsIni, RepeatedSectionsCostNoMoreThanTheirSize) {
  // One block is 84 bytes and the text starts with 26, so the loop below adds 5071 blocks: that
  // many repeats of both [Telegram] and [Backup].
  std::string block = "[Telegram]\r\nEnabled=1\r\nBotToken=x\r\nChatId=1\r\n[Backup]\r\nFolder=C:\\b\r\n"
                      "Extensions.2=a\r\n";
  std::string text = "[General]\r\nTextEscaped=1\r\n";
  while (text.size() < 416 * 1024) text += block;
  const ULONGLONG start = GetTickCount64();
  IniDocument document = Config::parseIni(text);
  Settings settings;
  Config::Reader reader{document, [](const std::wstring&) {}, true};
  Config::parse(reader, settings);
  // Each rendered item is a separate edit of the large document, so a put that rescanned it once
  // per repeated section would show up in the time.
  for (const IniItem& item : Config::render(settings)) document.put(item);
  const IniDocument merged = overlaySettings(document, Config::parseIni(text));
  const std::string written = merged.toBytes();
  EXPECT_FALSE(written.empty());
  // About half a second here; a cost growing with the square of the sections takes far longer, and
  // the bound leaves room for a loaded machine.
  EXPECT_LT(GetTickCount64() - start, 10000u);
  // After the edits, writing and reading back must neither lose nor add a Telegram key. This runs
  // after the time was taken.
  EXPECT_EQ(document.keysOf(L"Telegram").size(), Config::parseIni(document.toBytes()).keysOf(L"Telegram").size());
}

// The first chunk carries the bare name, so numbering starts at 2 and .1 is no continuation. Index
// 0 means the name does not belong to the list; a number too large for the 32-bit index gives 0 as
// well.
TEST(SettingsIni, ContinuationNames) {
  EXPECT_EQ(continuationKey(L"SignedSkip", 1), L"SignedSkip");
  EXPECT_EQ(continuationKey(L"SignedSkip", 2), L"SignedSkip.2");
  struct Case {
    const wchar_t* name;
    std::int32_t index;
  } cases[] = {{L"SignedSkip.2", 2}, {L"signedskip.15", 15}, {L"SignedSkip.1", 0}, {L"SignedSkip.0", 0},
               {L"SignedSkip.", 0},  {L"SignedSkip.2a", 0},  {L"SignedSkip", 0},   {L"SignedSkipX.2", 0},
               {L"SignedSkip.100000", 100000}, {L"SignedSkip.99999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(continuationIndex(c.name, L"SignedSkip"), c.index) << c.name;
}

TEST(SettingsIni, BytesAsciiOrUtf16) {
  IniDocument d = parseText("[A]\r\nk=v\r\n");
  EXPECT_EQ(d.toBytes(), "[A]\r\nk=v\r\n");
  // One character outside ASCII turns the whole output into UTF-16LE with a mark; until then the
  // bytes are plain ASCII without one.
  d.set(L"A", L"n", L"\u00fc");
  EXPECT_EQ(d.toBytes(), utf16le(L"[A]\r\nk=v\r\nn=\u00fc\r\n", true));
  EXPECT_EQ(IniDocument().toBytes(), "");
}

TEST(SettingsIni, Escaping) {
  std::wstring text = L"C:\\x\t\u00e4\U0001F600~";
  std::wstring escaped = Config::escapeValue(text);
  EXPECT_EQ(escaped, L"C:\\\\x\\u0009\\u00E4\\uD83D\\uDE00~");
  EXPECT_EQ(Config::unescapeValue(escaped), text);
  EXPECT_EQ(Config::unescapeText(escaped), text);

  struct Case {
    const wchar_t* in;
    // The two readings differ on a leading double backslash. unescapeValue halves it like any
    // pair, while unescapeText keeps it when it is not itself doubled, so a network path typed by
    // hand survives.
    const wchar_t* value;  // unescapeValue
    const wchar_t* text;   // unescapeText
  } cases[] = {
      {L"\\\\server\\share", L"\\server\\share", L"\\\\server\\share"},
      {L"\\\\\\\\server", L"\\\\server", L"\\\\server"},
      {L"a\\u00e4b", L"a\u00e4b", L"a\u00e4b"},
      {L"\\u12", L"\\u12", L"\\u12"},
      {L"\\u12G4", L"\\u12G4", L"\\u12G4"},
      {L"lone\\", L"lone\\", L"lone\\"},
      {L"C:\\Temp", L"C:\\Temp", L"C:\\Temp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Config::unescapeValue(c.in), c.value) << c.in;
    EXPECT_EQ(Config::unescapeText(c.in), c.text) << c.in;
  }
}

// Only the value 1 counts, quoted or not; yes is refused here although ordinary switches accept
// it. The key must stand under [General], in any case.
TEST(SettingsIni, EscapedMarker) {
  EXPECT_TRUE(Config::isTextEscaped(parseText("[General]\r\nTextEscaped=1\r\n")));
  EXPECT_TRUE(Config::isTextEscaped(parseText("[general]\r\ntextescaped=\"1\"\r\n")));
  EXPECT_FALSE(Config::isTextEscaped(parseText("[General]\r\nTextEscaped=yes\r\n")));
  EXPECT_FALSE(Config::isTextEscaped(parseText("[Other]\r\nTextEscaped=1\r\n")));
}

}  // namespace
}  // namespace corvantis
