/*
 * Holds parse and quote to what callers rely on: parse takes a text only when the whole of it is
 * one JSON value, says so with true or false, and fills the Value passed in. The tests then look
 * at the value's kind and at the field that goes with it, often through member, which answers a
 * failed lookup with a null value instead of an error. The limit on depth is tried from both
 * sides. The quote tests compare the exact text first and then send quoted texts back through
 * parse.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace corvantis::json {
namespace {

TEST(JsonParseTest, AcceptsAndRejectsWholeTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"null", true},
      {" true \r\n\t", true},
      {"false x", false},
      {"1 2", false},
      {"{}", true},
      {"[]", true},
      {"[ ]", true},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"\"abc", false},
      {"\"a\tb\"", false},        // a raw tab
      {"\"a\\tb\"", true},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\ud83d\"", false},      // a high surrogate alone
      {"\"\\ud83dx\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\\udc00\"", true},       // a low surrogate alone is taken as it is
      {"tru", false},
      {"nul", false},
      {"+1", false},
      {".5", false},
      {"-", false},
      {"-1.5e3", true},
      {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", true},
  };
  for (const Case& c : cases) {
    Value value;
    EXPECT_EQ(parse(c.text, value), c.ok) << c.text;
  }
}

TEST(JsonParseTest, ReadsEveryKindOfValue) {
  Value doc;
  ASSERT_TRUE(parse(R"({"n": -12.5, "t": true, "f": false, "z": null, "s": "a\"b\\c\/d\b\f\n\r\t",
                       "list": [1, "two", [3]], "obj": {"k": "v"}})",
                    doc));
  EXPECT_EQ(doc.kind, Value::Object);
  EXPECT_EQ(doc.member("n").kind, Value::Number);
  EXPECT_DOUBLE_EQ(doc.member("n").number, -12.5);
  EXPECT_EQ(doc.member("t").kind, Value::Boolean);
  EXPECT_TRUE(doc.member("t").boolean);
  EXPECT_EQ(doc.member("f").kind, Value::Boolean);
  EXPECT_FALSE(doc.member("f").boolean);
  EXPECT_EQ(doc.member("z").kind, Value::Null);
  EXPECT_EQ(doc.member("s").string, "a\"b\\c/d\b\f\n\r\t");
  const Value& list = doc.member("list");
  ASSERT_EQ(list.kind, Value::Array);
  ASSERT_EQ(list.array.size(), 3u);
  EXPECT_DOUBLE_EQ(list.array[0].number, 1);
  EXPECT_EQ(list.array[1].string, "two");
  EXPECT_EQ(list.array[2].array[0].number, 3);
  EXPECT_EQ(doc.member("obj").member("k").string, "v");
}

TEST(JsonParseTest, MissingMembersAndNonObjectsGiveNull) {
  Value doc;
  ASSERT_TRUE(parse(R"({"a": [1], "s": "x"})", doc));
  EXPECT_EQ(doc.member("missing").kind, Value::Null);
  EXPECT_EQ(doc.member("a").member("0").kind, Value::Null);
  EXPECT_EQ(doc.member("s").member("x").kind, Value::Null);
  // Comparing addresses shows that member returns a reference to a value that lasts, not to a
  // temporary, so lookups can be chained without a check in between. The name "0" above did not
  // index into the array either.
  EXPECT_EQ(&doc.member("missing"), &doc.member("s").member("x")) << "one shared null value";
}

TEST(JsonParseTest, RepeatedNameKeepsTheLastValue) {
  Value doc;
  ASSERT_TRUE(parse(R"({"a": 1, "b": 2, "a": "second"})", doc));
  EXPECT_EQ(doc.object.size(), 2u);
  EXPECT_EQ(doc.member("a").string, "second");
}

TEST(JsonParseTest, NestingDepthLimitIs64) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  Value value;
  EXPECT_TRUE(parse(nested(64), value));
  EXPECT_FALSE(parse(nested(65), value));
  // Every value counts, the innermost number included.
  std::string objects;
  // 63 objects and the number inside them make 64 levels, which still fits. With [1] in its place
  // the array is level 64 and its number level 65, one too deep.
  for (int i = 0; i < 63; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(63, '}'), value));
  EXPECT_FALSE(parse(objects + "[1]" + std::string(63, '}'), value));
  // Deep input far beyond the limit fails without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '['), value));
}

TEST(JsonParseTest, UnicodeEscapesBecomeUtf8) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {R"("\u0041")", "A"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udc00")", "\xED\xB0\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},  // raw UTF-8 passes unchanged
  };
  for (const Case& c : cases) {
    Value value;
    ASSERT_TRUE(parse(c.text, value)) << c.text;
    EXPECT_EQ(value.kind, Value::String);
    EXPECT_EQ(value.string, c.bytes) << c.text;
  }
}

TEST(JsonParseTest, NumbersAreReadLikeStrtod) {
  struct Case {
    std::string text;
    double number;
  };
  // Leading zeros are taken, unlike in the JSON grammar. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold; it lies halfway between two neighbours and goes to the even one, 2^53.
  const Case cases[] = {{"0", 0}, {"-0.25", -0.25}, {"1e3", 1000}, {"007", 7}, {"9007199254740993", 9007199254740992.0}};
  for (const Case& c : cases) {
    Value value;
    ASSERT_TRUE(parse(c.text, value)) << c.text;
    EXPECT_EQ(value.kind, Value::Number);
    EXPECT_DOUBLE_EQ(value.number, c.number) << c.text;
  }
}

TEST(JsonParseTest, AnOverlongNumberIsRefusedQuickly) {
  // 80,000 digits: refused before any conversion, well within the time a reply may take.
  const std::string digits(80000, '7');
  const ULONGLONG start = GetTickCount64();
  // The digits come bare, in an array, behind a minus sign and behind a decimal point, so the
  // limit has to cover the whole number and not just its integer part.
  for (const std::string& text : {digits, "[" + digits + "]", "{\"n\": -" + digits + "}", "0." + digits}) {
    Value value;
    EXPECT_FALSE(parse(text, value)) << text.size();
  }
  EXPECT_LT(GetTickCount64() - start, 500u);
  Value value;
  ASSERT_TRUE(parse("[" + std::string(60, '1') + "]", value)) << "a long but sane number still reads";
  EXPECT_EQ(value.array.at(0).kind, Value::Number);
}

TEST(JsonParseTest, ParseResetsTheValue) {
  Value value;
  ASSERT_TRUE(parse(R"({"a": 1})", value));
  ASSERT_TRUE(parse("[2]", value));
  EXPECT_EQ(value.kind, Value::Array);
  EXPECT_TRUE(value.object.empty());
}

TEST(JsonQuoteTest, EscapesOnlyWhatItMust) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x", "\"C:\\\\x\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

TEST(JsonQuoteTest, QuotedTextsParseBackUnchanged) {
  std::string every;
  // Covers the 32 control bytes, the null among them, and the quote and the backslash; the
  // comparison goes by size, so a text cut off at the null would fail.
  for (int byte = 0; byte < 128; ++byte) every.push_back(static_cast<char>(byte));
  every += "\xC3\xA9\xF0\x9F\x98\x80";
  const std::string texts[] = {"", "abc", every, "line\r\nnext", "\\\"\\"};
  for (const std::string& text : texts) {
    Value value;
    ASSERT_TRUE(parse(quote(text), value));
    EXPECT_EQ(value.string, text);
  }
  // A whole document written by hand with quote reads back member by member.
  std::string doc = "{\n  " + quote("name") + ": " + quote("tab\there") + ",\n  " + quote("list") + ": [" +
                    quote("x") + ", 2]\n}\n";
  Value value;
  ASSERT_TRUE(parse(doc, value));
  EXPECT_EQ(value.member("name").string, "tab\there");
  EXPECT_EQ(value.member("list").array[0].string, "x");
}

}  // namespace
}  // namespace corvantis::json
