/*
 * Checks how VirusTotal answers are kept between runs: when an entry counts as fresh, which lines
 * of the tab-separated file are accepted, and what is written back. Times are passed in as plain
 * numbers relative to a fixed now, so nothing depends on the clock. Loading and saving both drop
 * entries that are not fresh, while a lookup in a cache already in memory ignores age and asks
 * just whether the answer is definite.
 */
#include "net/vt_cache.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "net/virustotal.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Times are in 100-nanosecond units, as in a Windows FILETIME: 3600 seconds times 10,000,000 gives
// 36,000,000,000.
constexpr std::uint64_t kHour = 36'000'000'000ULL;
constexpr std::uint64_t kDay = 24 * kHour;
// A fixed "now": 2025-01-01 00:00 UTC.
constexpr std::uint64_t kNow = 133'801'632'000'000'000ULL;

// Repeating one character gives hashes that are easy to tell apart. The result is a valid hash for
// digits and the letters a to f; L'g' is used on purpose to get an invalid one.
std::wstring hashOf(wchar_t c) { return std::wstring(64, c); }

VirusTotal::CacheEntry entry(std::int32_t kind, std::int32_t malicious, std::int32_t engines, std::uint64_t time) {
  VirusTotal::CacheEntry e;
  e.result.kind = kind;
  e.result.malicious = malicious;
  e.result.engines = engines;
  e.time = time;
  return e;
}

// Builds a line in the form that saveCache writes. The counts are passed as text, so a caller is
// not limited to well-formed numbers.
std::string line(const std::wstring& hash, const std::string& word, const std::string& malicious,
                 const std::string& engines, std::uint64_t time) {
  return toUtf8(hash) + "\t" + word + "\t" + malicious + "\t" + engines + "\t" + std::to_string(time) + "\r\n";
}

class VirusTotalCacheTest : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir;
  // Initialised from dataDir, which must therefore be declared first. The file does not exist
  // until a test writes it.
  std::wstring path = dataDir.path() + L"\\vt_cache.tsv";
};

TEST(VirusTotalCacheFreshness, FoundForSevenDaysNotFoundForOneAndNothingElse) {
  struct Case {
    std::int32_t kind;
    // Unsigned, so the direction is held in the separate future flag.
    std::uint64_t age;
    bool future;
    bool fresh;
  };
  // The limits are exclusive: one unit short of seven days is fresh, exactly seven days is not. An
  // entry even one unit ahead of now is stale; subtracting unsigned times without checking their
  // order would wrap to a huge age.
  const Case cases[] = {
      {VirusTotalResult::found, 0, false, true},
      {VirusTotalResult::found, 6 * kDay, false, true},
      {VirusTotalResult::found, 7 * kDay - 1, false, true},
      {VirusTotalResult::found, 7 * kDay, false, false},
      {VirusTotalResult::notFound, 23 * kHour, false, true},
      {VirusTotalResult::notFound, kDay, false, false},
      {VirusTotalResult::notFound, 25 * kHour, false, false},
      {VirusTotalResult::found, 1, true, false},
      {VirusTotalResult::notFound, kHour, true, false},
      {VirusTotalResult::error, 0, false, false},
      {VirusTotalResult::queued, 0, false, false},
      {VirusTotalResult::pending, 0, false, false},
      {VirusTotalResult::none, 0, false, false},
  };
  for (const Case& c : cases) {
    VirusTotal::CacheEntry e = entry(c.kind, 0, 0, c.future ? kNow + c.age : kNow - c.age);
    EXPECT_EQ(e.isFresh(kNow), c.fresh) << "kind " << c.kind << " age " << c.age << (c.future ? " ahead" : "");
  }
}

TEST_F(VirusTotalCacheTest, LoadKeepsOnlyWellFormedFreshLines) {
  const std::wstring good = hashOf(L'a');
  const std::wstring fresh404 = hashOf(L'b');
  std::wstring upper = hashOf(L'c');
  // A single upper-case letter is enough to have the line dropped, because hashes are accepted in
  // lower case only.
  upper[10] = L'C';
  std::string text;
  text += line(good, "found", "3", "71", kNow - 6 * kDay);
  text += line(fresh404, "notfound", "0", "0", kNow - 23 * kHour);
  text += line(upper, "found", "1", "2", kNow);                          // upper-case hash
  text += line(hashOf(L'd').substr(1), "found", "1", "2", kNow);         // 63 characters
  text += line(hashOf(L'e') + L"0", "found", "1", "2", kNow);            // 65 characters
  text += toUtf8(hashOf(L'f')) + "\tfound\t1\t2\r\n";                     // four fields
  text += line(hashOf(L'1'), "Found", "1", "2", kNow);                   // not the exact word
  text += line(hashOf(L'2'), "error", "0", "0", kNow);                   // kind 5 is never fresh
  text += line(hashOf(L'3'), "found", "1", "2", kNow - 7 * kDay);        // stale
  text += line(hashOf(L'4'), "notfound", "0", "0", kNow - 25 * kHour);   // stale
  text += line(hashOf(L'5'), "found", "1", "2", kNow + kHour);           // dated in the future
  text += line(hashOf(L'g'), "found", "1", "2", kNow);                   // not hexadecimal
  text += "\r\n\n garbage\r\n";
  // Reading is lenient beyond the hash and the word: " 4" gives 4, "+9x" gives 9 because reading
  // stops at the x, and fields after the fifth are ignored.
  text += toUtf8(hashOf(L'6')) + "\tfound\t 4\t+9x\t" + std::to_string(kNow) + "\textra\tfields\n";  // LF only
  text += line(hashOf(L'7'), "found", "1", "2", kNow - kDay);
  text += line(hashOf(L'7'), "found", "5", "60", kNow - kHour);  // a later line replaces an earlier one
  ASSERT_TRUE(test::writeFileBytes(path, text));

  VirusTotal::Cache cache = VirusTotal::loadCache(path, kNow);
  // The four are a, b, 6 and 7. The size is checked first because indexing the cache below would
  // add an empty entry for a missing hash.
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache[good].result, (VirusTotalResult{VirusTotalResult::found, 3, 71}));
  EXPECT_EQ(cache[good].time, kNow - 6 * kDay);
  EXPECT_EQ(cache[fresh404].result, (VirusTotalResult{VirusTotalResult::notFound, 0, 0}));
  EXPECT_EQ(cache[hashOf(L'6')].result, (VirusTotalResult{VirusTotalResult::found, 4, 9}));
  EXPECT_EQ(cache[hashOf(L'7')].result, (VirusTotalResult{VirusTotalResult::found, 5, 60}));
}

TEST_F(VirusTotalCacheTest, AMissingFileGivesAnEmptyCache) {
  EXPECT_TRUE(VirusTotal::loadCache(path, kNow).empty());
  // A folder in place of the file cannot be read as one, and must give an empty cache too.
  EXPECT_TRUE(VirusTotal::loadCache(dataDir.path(), kNow).empty());
}

TEST_F(VirusTotalCacheTest, SaveWritesTheFreshEntriesAndLoadReadsThemBack) {
  VirusTotal::Cache cache;
  cache[hashOf(L'a')] = entry(VirusTotalResult::found, 3, 71, kNow - kDay);
  cache[hashOf(L'b')] = entry(VirusTotalResult::notFound, 0, 0, kNow - kHour);
  cache[hashOf(L'c')] = entry(VirusTotalResult::found, 1, 1, kNow - 8 * kDay);  // stale: not written
  cache[hashOf(L'd')] = entry(VirusTotalResult::error, 0, 0, kNow);             // never fresh
  VirusTotal::saveCache(path, cache, kNow);

  const std::string text = test::readFileBytes(path);
  EXPECT_NE(text.find(line(hashOf(L'a'), "found", "3", "71", kNow - kDay)), std::string::npos);
  EXPECT_NE(text.find(line(hashOf(L'b'), "notfound", "0", "0", kNow - kHour)), std::string::npos);
  // The two searches above would miss extra output. Comparing the size with an empty file plus the
  // two lines shows that neither the stale entry nor the error was written in some other form.
  EXPECT_EQ(text.size(), VirusTotal::cacheText({}, kNow).size() +
                             line(hashOf(L'a'), "found", "3", "71", kNow - kDay).size() +
                             line(hashOf(L'b'), "notfound", "0", "0", kNow - kHour).size());

  VirusTotal::Cache loaded = VirusTotal::loadCache(path, kNow);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[hashOf(L'a')].result, cache[hashOf(L'a')].result);
  EXPECT_EQ(loaded[hashOf(L'a')].time, cache[hashOf(L'a')].time);
  EXPECT_EQ(loaded[hashOf(L'b')].result, cache[hashOf(L'b')].result);
  // No temporary file stays behind.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((dataDir.path() + L"\\*.tmp").c_str(), &found);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  // Reached with a valid handle only when a leftover file was found; FindClose must not be given
  // the invalid value.
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST_F(VirusTotalCacheTest, SavingOnlyStaleEntriesLeavesAFileWithoutEntries) {
  // The file starts with a fresh entry for the same hash, which shows that saving replaces the
  // content and does not merge with it.
  ASSERT_TRUE(test::writeFileBytes(path, line(hashOf(L'a'), "found", "3", "71", kNow)));
  VirusTotal::Cache cache;
  cache[hashOf(L'a')] = entry(VirusTotalResult::found, 3, 71, kNow - 30 * kDay);
  VirusTotal::saveCache(path, cache, kNow);
  const std::string empty = VirusTotal::cacheText({}, kNow);
  // The opening and closing lines are present even without entries. Neither has the form of an
  // entry, so loading passes over them.
  EXPECT_EQ(empty, "# Corvantis VirusTotal answers\r\n# end\r\n");
  EXPECT_EQ(test::readFileBytes(path), empty);
  EXPECT_TRUE(VirusTotal::loadCache(path, kNow).empty());
  VirusTotal::saveCache(path, VirusTotal::Cache(), kNow);
  EXPECT_EQ(test::readFileBytes(path), empty);
}

TEST(VirusTotalCacheLookup, FindsDefiniteAnswersHoweverOld) {
  VirusTotal::Cache cache;
  cache[hashOf(L'a')] = entry(VirusTotalResult::found, 2, 70, kNow - 30 * kDay);
  cache[hashOf(L'b')] = entry(VirusTotalResult::notFound, 0, 0, kNow - 30 * kDay);
  cache[hashOf(L'c')] = entry(VirusTotalResult::error, 0, 0, kNow);
  VirusTotalResult result;
  // No time is passed, so the 30-day-old answer is returned although isFresh would reject it. A
  // caller that cares about age must check it separately.
  ASSERT_TRUE(VirusTotal::cacheLookup(cache, hashOf(L'a'), result));
  EXPECT_EQ(result, (VirusTotalResult{VirusTotalResult::found, 2, 70}));
  ASSERT_TRUE(VirusTotal::cacheLookup(cache, hashOf(L'b'), result));
  EXPECT_EQ(result.kind, VirusTotalResult::notFound);
  // Cleared so that the last check can show that a failed lookup leaves the caller's result alone,
  // both for a stored error and for an absent hash.
  result = VirusTotalResult{};
  EXPECT_FALSE(VirusTotal::cacheLookup(cache, hashOf(L'c'), result));
  EXPECT_FALSE(VirusTotal::cacheLookup(cache, hashOf(L'e'), result));
  EXPECT_EQ(result.kind, VirusTotalResult::none);
}

}  // namespace
}  // namespace corvantis
