/*
 * Exercises the rules that decide whether a newer release exists. Pure functions come first,
 * called with literal input: field grammar, version order, parsing of the release line, the state
 * and message built from a reply, and the schedule predicates. Two fixtures then cover what
 * depends on outside state: one points the skipped version at a registry key of its own, the other
 * points the downloads address at a local HTTP server and runs a whole check. Both overrides and
 * the HTTP stop flags outlive a test, so the fixtures undo them in TearDown.
 */
#include "net/update_check.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/handle.h"
#include "net/endpoints.h"
#include "net/http.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis::update {
namespace {

using test::HttpReply;
using test::HttpServer;

// Sixteen hex digits four times over give the 64 of a SHA-256. They are lower case, the form the
// parser hands back, so a parsed hash compares equal directly.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The fields are version, required flag (0 or 1), hash and file name, separated by colons.
const std::string kLine = "2.2.0:0:" + kHash + ":Setup-2.2.0.exe";

// Changes ASCII letters only, so the digits of a hash stay as they are whatever the locale.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The length limit covers the whole text: 28 ones plus ".0.0" make 32 characters and pass, one
// more digit fails. Leading zeros are allowed, surrounding blanks are not.
TEST(UpdateVersion, Grammar) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2.1.128", true},  {"02.1.0", true},   {"0.0.0", true},     {"2.1", false},     {"2.1.", false},
      {".2.1.0", false},  {"2..1", false},    {"2.1.1.0", false},  {"x2.1.0", false},  {"", false},
      {"2.1.0 ", false},  {"1.2.-3", false},  {"1111111111111111111111111111.0.0", true},  // 32 characters
      {"11111111111111111111111111111.0.0", false},  // 33 characters
  };
  for (const Case& c : cases) EXPECT_EQ(isVersionText(c.text), c.valid) << c.text;
}

// Parts compare as numbers, so 2.10.0 is above 2.9.9 although its text sorts lower. Text that is
// no version counts as 0.0.0: "x" equals it and "2.1" is below 0.0.1. Huge parts are capped
// instead of wrapping, which makes 99999999999 equal to 1000000000.
TEST(UpdateVersion, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"2.10.0", "2.9.9", 1},  {"2.9.9", "2.10.0", -1},  {"2.1.128", "2.1.128", 0}, {"02.1.0", "2.1.0", 0},
      {"x", "0.0.0", 0},       {"2.1", "0.0.1", -1},     {"99999999999.0.0", "1000000000.0.0", 0},
      {"1.0.0", "0.999.999", 1}, {"2.1.129", "2.1.128", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(UpdateFields, Sha256AndFileNameRules) {
  EXPECT_TRUE(isSha256Text(kHash));
  EXPECT_TRUE(isSha256Text(upper(kHash)));
  EXPECT_FALSE(isSha256Text(kHash.substr(1)));
  // The length is right again at 64, so only the letter g can cause the refusal.
  EXPECT_FALSE(isSha256Text(kHash.substr(1) + "g"));
  for (const char* good : {"Setup-2.2.0.exe", "a", "A_b-c.d"}) EXPECT_TRUE(isFileNameText(good)) << good;
  // Two dots in a row are refused even inside a name, as in "a..b.exe", along with separators,
  // drive colons, blanks and bytes outside ASCII.
  for (const char* bad : {"", "..\\setup.exe", "a..b.exe", "a b.exe", "a/b.exe", "a\\b.exe", "c:x.exe", "\xC3\xA9.exe"})
    EXPECT_FALSE(isFileNameText(bad)) << bad;
  EXPECT_TRUE(isFileNameText(std::string(160, 'a')));
  EXPECT_FALSE(isFileNameText(std::string(161, 'a')));
}

// Only the first line counts, and it may end with LF, CR LF, a lone CR or the end of the text. A
// UTF-8 byte order mark before it is skipped.
TEST(UpdateParse, AcceptsTheLineWithBomAndFurtherLines) {
  for (const std::string& body : {kLine, kLine + "\n", "\xEF\xBB\xBF" + kLine + "\r\nnext line", kLine + "\rrest"}) {
    Release release;
    ASSERT_TRUE(parseReleaseInfo(body, release)) << body;
    EXPECT_EQ(release.version, "2.2.0");
    EXPECT_FALSE(release.required);
    EXPECT_EQ(release.sha256, kHash);
    EXPECT_EQ(release.file, "Setup-2.2.0.exe");
  }
  Release required;
  // An upper-case hash is accepted but stored in lower case; later comparisons with a computed
  // hash rely on one spelling.
  ASSERT_TRUE(parseReleaseInfo("2.2.0:1:" + upper(kHash) + ":S.exe", required));
  EXPECT_TRUE(required.required);
  EXPECT_EQ(required.sha256, kHash);
}

// Blanks are not trimmed, the flag takes no value but 0 or 1, and a fifth field or a 65th hash
// digit spoils the line.
TEST(UpdateParse, RejectsEveryBrokenFieldAndLeavesTheReleaseAlone) {
  const std::string bad[] = {
      "2.2.0: 0:" + kHash + ":Setup.exe",  "2.2.0:0: " + kHash + ":Setup.exe", "2.2.0:0:" + kHash + ": Setup.exe",
      " 2.2.0:0:" + kHash + ":Setup.exe",  "2.2.0:2:" + kHash + ":Setup.exe",  "2.2.0:0:" + kHash + ":..\\setup.exe",
      "2.2.0:0:" + kHash + ":a..b.exe",    "2.1:0:" + kHash + ":Setup.exe",    "2.2.0:0:" + kHash + ":Setup.exe:x",
      "2.2.0:0:" + kHash + ":",            "2.2.0:0:" + kHash,                   "2.2.0:0:" + kHash + "0:Setup.exe",
      "2.2.0\t:0:" + kHash + ":Setup.exe", "",                                   "\xEF\xBB\xBF",
  };
  for (const std::string& body : bad) {
    // The release starts with recognisable values, so a parser that filled in the first fields
    // before finding a bad one would show up here.
    Release release{"1.0.0", "x", "y", true};
    EXPECT_FALSE(parseReleaseInfo(body, release)) << body;
    EXPECT_EQ(release.version, "1.0.0");
    EXPECT_EQ(release.file, "y");
  }
}

// The inputs are judged in order: a transport error first, then the status, then the body. That is
// why 404 and 503 end in state 0 even with a good line as body. State 2 means newer, state 1 the
// same or older; 2.1.99 is older than 2.1.128 because 99 is less than 128. The expected messages
// contain the program's own version and change with it.
TEST(UpdateCheckResult, StatesAndMessages) {
  struct Case {
    std::wstring error;
    std::int32_t status;
    std::string body;
    std::int32_t state;
    std::wstring message;
  } cases[] = {
      {L"Cancelled.", 0, "", 0, L"Could not reach the update server: Cancelled."},
      {L"", 404, kLine, 0, L"No release is published on the update server yet."},
      {L"", 503, kLine, 0, L"The update server answered HTTP 503."},
      {L"", 200, "garbage", 0, L"The update information on the server is not valid."},
      {L"", 200, kLine, 2, L"Version 2.2.0 is available (you have 2.1.128)."},
      {L"", 200, "2.1.128:0:" + kHash + ":S.exe", 1, L"You have the latest version (2.1.128)."},
      {L"", 200, "2.1.99:0:" + kHash + ":S.exe", 1, L"You have the latest version (2.1.128)."},
  };
  for (const Case& c : cases) {
    CheckResult result = checkResult(c.error, c.status, c.body);
    EXPECT_EQ(result.state, c.state) << c.status;
    EXPECT_EQ(result.message, c.message);
    if (c.state == 0) {
      // A result without usable information must carry an empty release, not remains of the body.
      EXPECT_TRUE(sameRelease(true, result.release, Release{}));
    }
  }
}

TEST(UpdateRelease, SameReleaseNeedsKnownAndEveryField) {
  Release a{"2.2.0", kHash, "S.exe", false};
  EXPECT_TRUE(sameRelease(true, a, a));
  EXPECT_FALSE(sameRelease(false, a, a));
  for (int field = 0; field < 4; ++field) {
    Release b = a;
    if (field == 0) b.version = "2.2.1";
    // The hash begins with 0, so this really changes it.
    if (field == 1) b.sha256[0] = 'f';
    if (field == 2) b.file = "T.exe";
    if (field == 3) b.required = true;
    EXPECT_FALSE(sameRelease(true, a, b)) << field;
  }
}

TEST(UpdateSchedule, PeriodsAndPredicates) {
  // One, five and thirty minutes, then twelve hours; the unknown choice 0 also gets twelve hours.
  EXPECT_EQ(checkPeriodMs(1), 60000u);
  EXPECT_EQ(checkPeriodMs(2), 300000u);
  EXPECT_EQ(checkPeriodMs(3), 1800000u);
  EXPECT_EQ(checkPeriodMs(4), 43200000u);
  EXPECT_EQ(checkPeriodMs(0), 43200000u);
  // The last two arguments are the current time and the due time: 100 against 100 is due, 99 is
  // not yet.
  EXPECT_TRUE(autoCheckDue(true, 0, false, 100, 100));
  EXPECT_TRUE(autoCheckDue(true, 2, false, 101, 100));
  EXPECT_FALSE(autoCheckDue(true, 0, false, 99, 100));
  EXPECT_FALSE(autoCheckDue(false, 0, false, 100, 100));
  EXPECT_FALSE(autoCheckDue(true, 0, true, 100, 100));
  // These states block an automatic check however long it has been due.
  for (int state : {1, 3, 4}) EXPECT_FALSE(autoCheckDue(true, state, false, 1000000000, 1)) << state;
  // A start of 0 means that nothing has been timed yet, so it never counts as passed.
  EXPECT_FALSE(tenMinutesPassed(0, 1000000));
  EXPECT_FALSE(tenMinutesPassed(1000, 600999));
  // 601000 - 1000 is exactly 600000 ms, and the limit itself counts as passed.
  EXPECT_TRUE(tenMinutesPassed(1000, 601000));
  // The start lies after the current time; a plain unsigned subtraction would wrap to a huge span
  // and answer true.
  EXPECT_FALSE(tenMinutesPassed(601000, 1000));
}

class SkippedVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time from sharing a key.
    key = L"Software\\CorvantisTest\\skipped-" + std::to_wstring(GetCurrentProcessId());
    test_seams::setSkippedVersionKey(key);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    test_seams::setSkippedVersionKey(L"");
  }
  // Writes past setSkippedVersion to plant values it would not produce. The size is in bytes and
  // includes the terminating null: "2.2.0" takes 12.
  void writeRaw(const std::wstring& text, DWORD type = REG_SZ) {
    RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k.get(), L"SkippedVersion", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring key;
};

// Whatever is not a plain string holding a valid version reads as nothing skipped. The
// REG_MULTI_SZ case has good text, so its type alone is refused.
TEST_F(SkippedVersionTest, RoundTripAndDamagedValues) {
  EXPECT_EQ(skippedVersion(), "");
  setSkippedVersion("2.2.0");
  EXPECT_EQ(skippedVersion(), "2.2.0");
  writeRaw(L"2.2");
  EXPECT_EQ(skippedVersion(), "");
  writeRaw(std::wstring(64, L'1'));
  EXPECT_EQ(skippedVersion(), "");
  writeRaw(L"2.2.0", REG_MULTI_SZ);
  EXPECT_EQ(skippedVersion(), "");
  writeRaw(L"2.\u00e9.0");
  EXPECT_EQ(skippedVersion(), "");
}

class UpdateCheckServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    endpoints::test_seams::setDownloadsBaseUrl(server.url("/downloads/"));
    resetHttp();
  }
  void TearDown() override {
    endpoints::test_seams::reset();
    // resetHttp does not lift a shutdown, so this has to clear it or later tests would see their
    // requests cancelled.
    test_seams::clearHttpStop();
    resetHttp();
  }
  test::ScopedDataDir dataDir;
  HttpServer server;
};

TEST_F(UpdateCheckServerTest, FetchesTheReleaseFileWithAFreshNocacheValue) {
  server.enqueue(HttpReply::text(200, kLine + "\r\n"));
  CheckResult result = check(nullptr);
  EXPECT_EQ(result.state, 2);
  EXPECT_EQ(result.release.file, "Setup-2.2.0.exe");
  auto request = server.lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/downloads/Corvantis.txt");
  std::string nocache = request.queryValue("nocache");
  // An assertion, because std::stoull below throws on empty text.
  ASSERT_FALSE(nocache.empty());
  EXPECT_EQ(nocache.find_first_not_of("0123456789"), std::string::npos) << nocache;
  EXPECT_GT(std::stoull(nocache), 130000000000000000ull);  // a FILETIME of this century
}

TEST_F(UpdateCheckServerTest, OversizedBodyAndStatusesEndInStateZero) {
  // The first line is valid by itself; the line breaks push the body past 65536 bytes, so its size
  // decides and not its content.
  server.enqueue(HttpReply::text(200, kLine + std::string(65536, '\n')));
  CheckResult big = check(nullptr);
  EXPECT_EQ(big.state, 0);
  EXPECT_EQ(big.message, L"Could not reach the update server: The response is larger than 65536 bytes.");
  server.enqueue(HttpReply::text(404, ""));
  EXPECT_EQ(check(nullptr).message, L"No release is published on the update server yet.");
  server.enqueue(HttpReply::text(503, ""));
  EXPECT_EQ(check(nullptr).message, L"The update server answered HTTP 503.");
}

TEST_F(UpdateCheckServerTest, AbortIsUndoneByResetButShutdownIsForGood) {
  abortHttp();
  EXPECT_EQ(check(nullptr).message, L"Could not reach the update server: Cancelled.");
  resetHttp();
  server.enqueue(HttpReply::text(200, kLine));
  EXPECT_EQ(check(nullptr).state, 2);

  shutdownHttp();
  EXPECT_TRUE(httpStopped());
  resetHttp();
  EXPECT_EQ(check(nullptr).message, L"Could not reach the update server: Cancelled.");
  // Only the check between reset and shutdown reached the server; the cancelled ones sent nothing.
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace corvantis::update
