#include "config/known_good.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "config/rule_fixture.h"
#include "core/handle.h"

namespace corvantis {
namespace {

using test::LogWatch;
using test::readFileBytes;
using test::writeFileBytes;

// A distinct hash for every number.
std::string hashNumber(size_t n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064zx", n);
  return text;
}
std::wstring wideHashNumber(size_t n) {
  std::string narrow = hashNumber(n);
  return std::wstring(narrow.begin(), narrow.end());
}
// The lines of the hashes of numbers [from, to).
std::string hashLines(size_t from, size_t to) {
  std::string out;
  for (size_t n = from; n < to; ++n) out += hashNumber(n) + "\r\n";
  return out;
}
// knowngood.txt as the store writes it whole, holding those lines.
std::string framed(const std::string& lines) { return framedFileText(kKnownGoodFileEnds, lines); }
std::string knownGoodFile(size_t from, size_t to) { return framed(hashLines(from, to)); }

TEST(ParseKnownGoodLineTest, AcceptsHashesAndAsksForARewriteOtherwise) {
  const std::string lower(64, 'a');
  const struct {
    std::string line;
    bool taken;
    bool rewrite;
  } cases[] = {
      {lower, true, false},
      {std::string(64, 'F'), true, false},  // upper case alone does not ask for a rewrite
      {lower.substr(1), false, true},
      {lower + "a", false, true},
      {std::string(63, 'a') + "g", false, true},
      {std::string(63, 'a') + " ", false, true},
      {"# end", false, false},  // the lines that frame the file are no hashes, and no reason to rewrite
      {std::string(kKnownGoodFileEnds.opening.substr(0, kKnownGoodFileEnds.opening.size() - 2)), false, false},
  };
  for (const auto& c : cases) {
    KnownGoodParse parse;
    parseKnownGoodLine(c.line, 1, parse);
    EXPECT_EQ(parse.order.size(), c.taken ? 1u : 0u) << c.line;
    EXPECT_EQ(parse.rewrite, c.rewrite) << c.line;
  }
  KnownGoodParse parse;
  parseKnownGoodLine(std::string(64, 'B'), 1, parse);
  parseKnownGoodLine(std::string(64, 'b'), 2, parse);
  EXPECT_EQ(parse.order, std::vector<std::wstring>{std::wstring(64, L'b')});
  EXPECT_TRUE(parse.rewrite);  // a duplicate
  EXPECT_EQ(formatKnownGoodFile(parse.order), framed(std::string(64, 'b') + "\r\n"));
}

class KnownGoodTest : public test::RuleStoreFixture {};

TEST_F(KnownGoodTest, FirstAddCreatesTheFileWithOneLine) {
  LogWatch log;
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.knownGoodCount(), 0u);
  store.addKnownGood(wideHashNumber(1));
  store.addKnownGood(wideHashNumber(1));
  store.addKnownGood(L"short");
  EXPECT_EQ(readFileBytes(knownGoodPath()), hashNumber(1) + "\r\n");
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(1)));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KnownGoodTest, LoadDropsBadAndDuplicateLinesAndRewritesAtOnce) {
  std::string upper = hashNumber(0xABC);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), hashNumber(1) + "\r\n" + hashNumber(2).substr(1) + "\r\n" +
                                                  hashNumber(1) + "\r\n" + upper + "\n"));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(readFileBytes(knownGoodPath()), framed(hashNumber(1) + "\r\n" + hashNumber(0xABC) + "\r\n"));
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(0xABC)));

  // Upper case alone is read, not rewritten.
  const std::string onlyUpper = "\xEF\xBB\xBF" + upper + "\r\n";
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), onlyUpper));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(readFileBytes(knownGoodPath()), onlyUpper);
  EXPECT_EQ(store.knownGoodCount(), 1u);
}

TEST_F(KnownGoodTest, TheRuleListsWinOverTheKnownGoodList) {
  const std::wstring suspended = makeProgram(L"s.exe");
  const std::wstring trusted = makeProgram(L"t.exe");
  const std::wstring ignored = makeProgram(L"i.exe");
  ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("suspend", sha256Of(suspended), suspended) +
                                              ruleLine("trust", sha256Of(trusted), trusted)));
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), narrow(sha256Of(suspended)) + "\r\n" + narrow(sha256Of(trusted)) +
                                                  "\r\n" + narrow(sha256Of(ignored)) + "\r\n"));
  ASSERT_TRUE(store.load());
  // Dropped at load and the file rewritten without it.
  EXPECT_FALSE(store.isKnownGood(sha256Of(suspended)));
  EXPECT_TRUE(store.isKnownGood(sha256Of(trusted)));  // a Trust rule does not matter
  EXPECT_EQ(readFileBytes(knownGoodPath()),
            framed(narrow(sha256Of(trusted)) + "\r\n" + narrow(sha256Of(ignored)) + "\r\n"));

  // Putting a known-good program on the Ignore list takes it off the file.
  ASSERT_TRUE(store.add(ListKind::Ignore, ignored, nullptr, L""));
  EXPECT_FALSE(store.isKnownGood(sha256Of(ignored)));
  EXPECT_EQ(readFileBytes(knownGoodPath()), framed(narrow(sha256Of(trusted)) + "\r\n"));
  EXPECT_EQ(store.knownGoodCount(), 1u);

  // A hash held by an Ignore rule is not added.
  store.addKnownGood(sha256Of(ignored));
  EXPECT_EQ(store.knownGoodCount(), 1u);
  EXPECT_EQ(readFileBytes(knownGoodPath()), framed(narrow(sha256Of(trusted)) + "\r\n"));
}

TEST_F(KnownGoodTest, ListIsTrimmedToTheNewestFiftyThousand) {
  // More than 50000 in the file: trimmed and rewritten at load.
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), hashLines(0, 55000)));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.knownGoodCount(), 50000u);
  EXPECT_FALSE(store.isKnownGood(wideHashNumber(4999)));
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(5000)));
  EXPECT_EQ(readFileBytes(knownGoodPath()), knownGoodFile(5000, 55000));

  // Appends run up to 55000 lines before a rewrite ...
  for (size_t n = 55000; n < 60000; ++n) store.addKnownGood(wideHashNumber(n));
  EXPECT_EQ(store.knownGoodCount(), 55000u);
  EXPECT_EQ(readFileBytes(knownGoodPath()), knownGoodFile(5000, 55000) + hashLines(55000, 60000));
  // ... and the 55001st trims the list back to the newest 50000.
  store.addKnownGood(wideHashNumber(60000));
  EXPECT_EQ(store.knownGoodCount(), 50000u);
  EXPECT_FALSE(store.isKnownGood(wideHashNumber(10000)));
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(10001)));
  EXPECT_EQ(readFileBytes(knownGoodPath()), knownGoodFile(10001, 60001));
}

TEST_F(KnownGoodTest, FailedAppendIsLoggedOnceAndTheRetryRewritesTheFile) {
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), hashNumber(1) + "\r\n"));
  ASSERT_TRUE(store.load());
  LogWatch log;
  {
    Handle holder(CreateFileW(knownGoodPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    ASSERT_TRUE(holder.valid());
    store.addKnownGood(wideHashNumber(2));
    store.addKnownGood(wideHashNumber(3));
    EXPECT_EQ(log.count(L"knowngood.txt could not be written (error 32): the write is tried again"), 1);
    EXPECT_TRUE(store.hasPendingWork());
    store.retryPending();  // still held: the rewrite fails too, silently
    EXPECT_EQ(log.count(L"knowngood.txt could not be written"), 1);
  }
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(3)));
  store.retryPending();
  EXPECT_FALSE(store.hasPendingWork());
  EXPECT_EQ(readFileBytes(knownGoodPath()), knownGoodFile(1, 4));
}

TEST_F(KnownGoodTest, UnreadableFileIsKeptAndReadAgainLater) {
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), hashNumber(1) + "\r\n" + "bad line\r\n"));
  LogWatch log;
  {
    Handle holder(CreateFileW(knownGoodPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    ASSERT_TRUE(store.load());  // the rules themselves are fine
    EXPECT_EQ(log.count(L"knowngood.txt cannot be read (error 32): it is left as it is and read again later"), 1);
    EXPECT_TRUE(store.hasPendingWork());
    store.retryPending();
    EXPECT_EQ(log.count(L"knowngood.txt cannot be read"), 1);
  }
  // Hashes added meanwhile are not lost when the file is read at last.
  store.addKnownGood(wideHashNumber(7));
  store.retryPending();
  EXPECT_FALSE(store.hasPendingWork());
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(1)));
  EXPECT_TRUE(store.isKnownGood(wideHashNumber(7)));
  EXPECT_EQ(readFileBytes(knownGoodPath()), framed(hashNumber(1) + "\r\n" + hashNumber(7) + "\r\n"));
}

}  // namespace
}  // namespace corvantis
