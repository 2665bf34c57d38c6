/*
 * Runs the VirusTotal client against a local HTTP server and checks both what it sends and what it
 * makes of the answers. A typical test queues a canned reply, makes a static call with a key and a
 * hash, then compares the result, the optional Reply and the requests the server recorded. The
 * server address and the wait time are shared state outside any client object, so the fixture sets
 * the address before a test and resets both afterwards. The last two tests need no server: they
 * pass text straight to the field readers and check the display texts.
 */
#include "net/virustotal.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::HttpReply;
using test::HttpServer;

// A key is 64 hexadecimal digits of either case; the second sixteen here are upper case, so a
// check that took lower case alone would reject it. It must stay above kKeyBytes, which is
// converted from it at start-up.
const std::wstring kKey = L"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string kKeyBytes = toUtf8(kKey);
const std::wstring kHash = L"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// A report as the service sends it, cut down to what the client reads plus some noise around it.
std::string reportBody(const std::string& stats) {
  // Two distractions come before the statistics: a closing brace inside a file name, and the word
  // malicious as a value instead of a field name. A reader that counted braces inside strings, or
  // took the first match of the word, could go wrong here.
  return R"({"data":{"attributes":{"type_description":"Win32 EXE","names":["a}b.exe"],)"
         R"("last_analysis_results":{"X":{"category":"malicious"}},)"
         R"("last_analysis_stats": )" +
         stats + R"(,"reputation":-4}}})";
}

// The categories add up to 3 + 1 + 0 + 60 + 2 + 4 + 1 = 71. Engines that failed, timed out or do
// not support the type are part of the total, so leaving out any non-zero category changes it.
const std::string kStats71 =
    R"({"malicious": 3, "suspicious": 1, "harmless": 0, "undetected": 60, "failure": 2,)"
    R"( "type-unsupported": 4, "timeout": 1})";

// The code is spliced in without escaping, so it must hold no quotes or backslashes.
std::string errorBody(const std::string& code) {
  return R"({"error": {"message": "x", "code": ")" + code + R"("}})";
}

// Measured on the steady clock, so a change of the system time during a test cannot upset the time
// limits.
double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

class VirusTotalTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test goes on to ask for reports when the local
  // server could not start. The port is taken from the running server, which the fixture
  // constructs before this runs.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    endpoints::test_seams::setVirusTotal({L"127.0.0.1", server.port(), false});
  }
  // Both settings outlive the fixture. Without the reset, the next test could inherit the address
  // of a server that is gone, or the short wait time set by NoUsableAnswerGivesError.
  void TearDown() override {
    endpoints::test_seams::reset();
    VirusTotal::setWaitTimeout(0);
  }

  test::ScopedDataDir dataDir;
  HttpServer server;
};

TEST_F(VirusTotalTest, FileReportSendsOneGetWithTheKeyHeaderAndCountsEveryEngineAsked) {
  server.enqueue(HttpReply::json(200, reportBody(kStats71)));
  VirusTotal::Reply reply;
  VirusTotal client;
  // The last argument is the record through which close() can stop the request. One that was not
  // closed leaves the answer as it would be with a null pointer.
  VirusTotalResult result = VirusTotal::fileReport(kKey, kHash, &reply, &client);

  EXPECT_EQ(result.kind, VirusTotalResult::found);
  // The one suspicious verdict is not added to the malicious count: the result is 3 and not 4,
  // although that engine is among the 71.
  EXPECT_EQ(result.malicious, 3);
  EXPECT_EQ(result.engines, 71);
  EXPECT_EQ(result.text(), L"3/71");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.errorCode, "");

  auto requests = server.requests();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v3/files/" + toUtf8(kHash));
  EXPECT_EQ(requests[0].header("x-apikey"), kKeyBytes);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Corvantis/2.1.128");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(VirusTotalTest, EachAnswerMapsToItsKindAndTheReplyCarriesStatusAndErrorCode) {
  struct Case {
    const char* name;
    HttpReply answer;
    std::int32_t kind;
    std::uint32_t status;
    std::string errorCode;
    std::wstring text;
  };
  const Case cases[] = {
      {"not found", HttpReply::json(404, errorBody("NotFoundError")), VirusTotalResult::notFound, 404,
       "NotFoundError", L"not found"},
      {"rate limit", HttpReply::json(429, errorBody("QuotaExceededError")), VirusTotalResult::queued, 429,
       "QuotaExceededError", L"queued"},
      {"key rejected", HttpReply::json(401, errorBody("WrongCredentialsError")), VirusTotalResult::error, 401,
       "WrongCredentialsError", L"error"},
      {"forbidden", HttpReply::json(403, errorBody("ForbiddenError")), VirusTotalResult::error, 403,
       "ForbiddenError", L"error"},
      {"server error without a body", HttpReply::text(503, ""), VirusTotalResult::error, 503, "", L"error"},
      {"report without statistics", HttpReply::json(200, R"({"data":{"attributes":{}}})"), VirusTotalResult::error,
       200, "", L"error"},
      {"200 ignores an error object", HttpReply::json(200, errorBody("X") + reportBody(kStats71)),
       VirusTotalResult::found, 200, "", L"3/71"},
  };
  // All cases share one server, so each reply is queued just before the call that takes it. The
  // null record shows that a request needs none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    VirusTotal::Reply reply;
    VirusTotalResult result = VirusTotal::fileReport(kKey, kHash, &reply, nullptr);
    EXPECT_EQ(result.kind, c.kind);
    // Counts belong to a found report; with another outcome both must stay 0, so that no caller
    // shows numbers that were not reported.
    if (c.kind != VirusTotalResult::found) {
      EXPECT_EQ(result.malicious, 0);
      EXPECT_EQ(result.engines, 0);
    }
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.errorCode, c.errorCode);
    EXPECT_EQ(result.text(), c.text);
  }
  // One request for each case means that no failure, not even the 429 or the 503, is retried
  // within the call.
  EXPECT_EQ(server.requestCount(), std::size(cases));
}

TEST_F(VirusTotalTest, AnEmptyKeyAsksNothingAndLeavesTheReplyAlone) {
  // The odd starting values show that the reply is not even cleared: an empty key means no lookup
  // was wanted, so the kind is none and not error.
  VirusTotal::Reply reply{777, "kept"};
  EXPECT_EQ(VirusTotal::fileReport(L"", kHash, &reply, nullptr).kind, VirusTotalResult::none);
  EXPECT_EQ(reply.status, 777u);
  EXPECT_EQ(reply.errorCode, "kept");
  VirusTotal::Quota quota;
  EXPECT_FALSE(VirusTotal::quota(L"", quota, &reply, nullptr));
  EXPECT_EQ(reply.status, 777u);
  // -1 stands for an unknown count and is what a new Quota holds, so it tells "not asked" from a
  // real count of 0.
  EXPECT_EQ(quota.daily.used, -1);
  EXPECT_EQ(server.requestCount(), 0u);
}

// A key goes into a header line and into the quota's path; one that is not the service's form
// could add headers or point the request elsewhere, so it is never sent.
TEST_F(VirusTotalTest, AKeyThatIsNotSixtyFourHexDigitsIsNeverSentAndReadsAsRefused) {
  const std::wstring hex63 = kKey.substr(0, 63);
  // Five of these keys are exactly 64 characters long, for example 40 + 13 + 11 for the one with
  // the path in it, so checking the length alone would let them through. The others are too short
  // or too long, two of them by a line break and what follows.
  const std::wstring keys[] = {
      hex63 + L"\r\nX-Injected: 1",
      hex63.substr(0, 40) + L"/../../files/" + hex63.substr(0, 11),
      hex63.substr(0, 32) + L"?x=1" + hex63.substr(0, 28),
      hex63 + L"#",
      hex63,
      kKey + L"0",
      hex63 + L"g",
      L" " + hex63,
      kKey + L"\n",
  };
  // If a bad key did get through, it would be answered with a good report, and the checks below
  // would fail on the kind as well as on the request count.
  server.setDefaultReply(HttpReply::json(200, reportBody(kStats71)));
  for (const std::wstring& key : keys) {
    SCOPED_TRACE(toUtf8(key));
    EXPECT_FALSE(VirusTotal::isValidKey(key));
    VirusTotal::Reply reply;
    EXPECT_EQ(VirusTotal::fileReport(key, kHash, &reply, nullptr).kind, VirusTotalResult::error);
    // No server was asked, so the client fills in this 401 itself. Callers can then handle a
    // malformed key like one the service refused, and tell the two apart by the error code.
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.errorCode, VirusTotal::kKeyNotValidCode);

    VirusTotal::Quota quota;
    // Recognisable counts, to show that a refused key leaves the caller's earlier quota as it was.
    quota.daily = {5, 9};
    VirusTotal::Reply quotaReply;
    EXPECT_FALSE(VirusTotal::quota(key, quota, &quotaReply, nullptr));
    EXPECT_EQ(quotaReply.status, 401u);
    EXPECT_EQ(quotaReply.errorCode, VirusTotal::kKeyNotValidCode);
    EXPECT_EQ(quota.daily.used, 5);

    std::string body;
    // The lower-level call must refuse the key too, so the check does not depend on going through
    // fileReport or quota.
    EXPECT_FALSE(VirusTotal::get(key, L"/files/" + kHash, body, nullptr, nullptr));
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(VirusTotal::isValidKey(kKey));
}

TEST_F(VirusTotalTest, StatisticsAreReadOnlyInsideTheirObjectAndWithoutSigns) {
  struct Case {
    std::string stats;
    std::int32_t malicious;
    std::int32_t engines;
  };
  // In the first case the 9 follows the closing brace of the statistics, so malicious stays 0 and
  // the engines are 5 + 2 = 7. A signed or non-numeric count reads as 0 while its neighbours still
  // count: -3 and 10 give a total of 10.
  const Case cases[] = {
      {R"({"harmless": 5, "undetected": 2}, "malicious": 9)", 0, 7},
      {R"({"malicious": -3, "undetected": 10})", 0, 10},
      {R"({"malicious":4,"undetected":"x"})", 4, 4},
      {"{\r\n\t\"malicious\" :\r\n 12,\"timeout\": 1}", 12, 13},
      {R"({})", 0, 0},
      // Counts at the largest an i32 holds add up to no negative total.
      {R"({"malicious": 99999999999, "suspicious": 2147483647, "harmless": 2147483647, "undetected": 2147483647,
          "failure": 2147483647, "type-unsupported": 2147483647, "timeout": 2147483647})",
       2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stats);
    server.enqueue(HttpReply::json(200, reportBody(c.stats)));
    VirusTotalResult result = VirusTotal::fileReport(kKey, kHash, nullptr, nullptr);
    // Even the empty object gives found with 0 of 0 engines. It is a missing statistics object
    // that makes a 200 an error, as the test of the answer kinds shows.
    EXPECT_EQ(result.kind, VirusTotalResult::found);
    EXPECT_EQ(result.malicious, c.malicious);
    EXPECT_EQ(result.engines, c.engines);
  }
}

TEST_F(VirusTotalTest, QuotaAsksForTheUsersOverallQuotasAndPrefersTheUserCounts) {
  // The daily object lists the group before the user, so taking the first "used" would give 900
  // instead of 12. The monthly object has no user part, and its counts are then read from the
  // object itself.
  server.enqueue(HttpReply::json(200, R"({"data": {
      "api_requests_hourly": {"user": {"used": 1, "allowed": 240}},
      "api_requests_daily": {"group": {"used": 900, "allowed": 1000}, "user": {"used": 12, "allowed": 500}},
      "api_requests_monthly": {"used": 77, "allowed": 15500}}})"));
  VirusTotal::Quota quota;
  VirusTotal::Reply reply;
  EXPECT_TRUE(VirusTotal::quota(kKey, quota, &reply, nullptr));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(quota.hourly.used, 1);
  EXPECT_EQ(quota.hourly.allowed, 240);
  EXPECT_EQ(quota.daily.used, 12);
  EXPECT_EQ(quota.daily.allowed, 500);
  EXPECT_EQ(quota.monthly.used, 77);
  EXPECT_EQ(quota.monthly.allowed, 15500);

  auto request = server.lastRequest();
  EXPECT_EQ(request.method, "GET");
  // The key serves as the user id in the path as well as being sent in the header, so its form
  // matters in both places.
  EXPECT_EQ(request.target, "/api/v3/users/" + kKeyBytes + "/overall_quotas");
  EXPECT_EQ(request.header("x-apikey"), kKeyBytes);
}

TEST_F(VirusTotalTest, QuotaIsUsableOnlyWithDailyCountsAndA200) {
  struct Case {
    const char* name;
    HttpReply answer;
    bool usable;
    std::int64_t dailyUsed;
    std::int64_t dailyAllowed;
  };
  // A 200 overwrites the daily counts even when the quota is not usable: a missing or null
  // allowance turns 50 into -1. The 401 leaves 40 and 50 in place. An allowance of 0 is read but
  // does not make a usable quota.
  const Case cases[] = {
      {"allowed 0", HttpReply::json(200, R"({"api_requests_daily":{"user":{"used":0,"allowed":0}}})"), false, 0, 0},
      {"allowed missing", HttpReply::json(200, R"({"api_requests_daily":{"user":{"used":3}}})"), false, 3, -1},
      {"no daily object", HttpReply::json(200, R"({"data":{}})"), false, -1, -1},
      {"allowed not a number", HttpReply::json(200, R"({"api_requests_daily":{"used":3,"allowed":null}})"), false, 3,
       -1},
      {"key rejected", HttpReply::json(401, errorBody("WrongCredentialsError")), false, 40, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    VirusTotal::Quota quota;
    quota.daily = {40, 50};
    VirusTotal::Reply reply;
    EXPECT_EQ(VirusTotal::quota(kKey, quota, &reply, nullptr), c.usable);
    EXPECT_EQ(quota.daily.used, c.dailyUsed);
    EXPECT_EQ(quota.daily.allowed, c.dailyAllowed);
    EXPECT_EQ(reply.status, static_cast<std::uint32_t>(c.answer.status));
  }
}

TEST_F(VirusTotalTest, NoUsableAnswerGivesError) {
  VirusTotal::setWaitTimeout(400);
  struct Case {
    const char* name;
    HttpReply answer;
    bool noResponse;  // the reply's status stays 0
  };
  // The reply comes after 3000 ms, well past the 400 ms wait, and the limit of 2500 ms below lies
  // between the two. A call that sat out the whole delay would therefore fail the test.
  HttpReply slow = HttpReply::json(200, reportBody(kStats71));
  slow.delayMs = 3000;
  HttpReply dropped;
  dropped.closeBeforeHeaders = true;
  // A body that ends early: the read fails, or what came is read as usual (without statistics).
  HttpReply cutBody = HttpReply::json(200, reportBody(kStats71));
  // Ten bytes end inside the name that follows the data field, long before the statistics.
  cutBody.closeAfterBodyBytes = 10;
  const Case cases[] = {{"time-out", slow, true}, {"closed before answering", dropped, true},
                        {"body cut short", cutBody, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    // Stale values, to show that a request that was attempted resets the reply, unlike one with an
    // empty key.
    VirusTotal::Reply reply{5, "old"};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, &reply, nullptr).kind, VirusTotalResult::error);
    EXPECT_LT(elapsedMs(start), 2500.0);
    if (c.noResponse) {
      EXPECT_EQ(reply.status, 0u);
    }
    EXPECT_EQ(reply.errorCode, "");
    VirusTotal::Quota quota;
    // The first call used up the queued reply, so the quota request needs its own copy.
    server.enqueue(c.answer);
    EXPECT_FALSE(VirusTotal::quota(kKey, quota, nullptr, nullptr));
  }
  // Nothing listens any more on a port that was closed.
  unsigned short port = 0;
  {
    // Constructed just to get a port number that was free; leaving the block shuts the server down
    // before the port is used.
    HttpServer gone;
    port = gone.port();
  }
  endpoints::test_seams::setVirusTotal({L"127.0.0.1", port, false});
  VirusTotal::Reply reply;
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, &reply, nullptr).kind, VirusTotalResult::error);
  EXPECT_EQ(reply.status, 0u);
}

TEST_F(VirusTotalTest, ABodyOverFourMebibytesIsCutAndStillRead) {
  std::string body = reportBody(kStats71);
  // The padding goes after the report, so cutting the body loses nothing but spaces and the
  // statistics can still be found.
  body += std::string(5 * 1024 * 1024, ' ');
  server.enqueue(HttpReply::json(200, body));
  std::string read;
  VirusTotal::Reply reply;
  ASSERT_TRUE(VirusTotal::get(kKey, L"/files/" + kHash, read, &reply, nullptr));
  EXPECT_EQ(reply.status, 200u);
  // The limit is not an exact length: what is read may run past it, but must stop before the full
  // five mebibytes and more.
  EXPECT_GT(read.size(), VirusTotal::kBodyLimit);
  EXPECT_LT(read.size(), body.size());
  EXPECT_EQ(read.compare(0, 40, body, 0, 40), 0);

  server.enqueue(HttpReply::json(200, body));
  VirusTotalResult result = VirusTotal::fileReport(kKey, kHash, nullptr, nullptr);
  EXPECT_EQ(result.kind, VirusTotalResult::found);
  EXPECT_EQ(result.engines, 71);
}

TEST_F(VirusTotalTest, CloseAbortsTheRequestInFlightAndBlocksTheRecordUntilReopen) {
  // Closing the handle ends the blocked call at once on Windows; Wine lets it run to its end. Either
  // way the request gives no answer.
  HttpReply slow = HttpReply::json(200, reportBody(kStats71));
  slow.delayMs = 1500;
  server.enqueue(slow);
  VirusTotal client;
  VirusTotal::Reply reply;
  VirusTotalResult result;
  auto start = std::chrono::steady_clock::now();
  std::thread lookup([&] { result = VirusTotal::fileReport(kKey, kHash, &reply, &client); });
  // Closing before the request has reached the server would test the refusal of a closed record
  // instead of the abort. The short sleep after this gives the client time to start waiting for
  // the answer.
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  VirusTotal::close(&client);
  // The lookup thread writes result and reply through references, so they may be read only after
  // the join.
  lookup.join();
  EXPECT_LT(elapsedMs(start), 4000.0);
  EXPECT_EQ(result.kind, VirusTotalResult::error);
  EXPECT_EQ(reply.status, 0u);

  // Closed: nothing is sent.
  server.setDefaultReply(HttpReply::json(200, reportBody(kStats71)));
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, nullptr, &client).kind, VirusTotalResult::error);
  VirusTotal::Quota quota;
  EXPECT_FALSE(VirusTotal::quota(kKey, quota, nullptr, &client));
  // Still the one request from the aborted lookup: the two calls on the closed record sent
  // nothing, though the server was ready to answer.
  EXPECT_EQ(server.requestCount(), 1u);
  // Another record, and requests without one, are not affected.
  VirusTotal other;
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, nullptr, &other).kind, VirusTotalResult::found);
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, nullptr, nullptr).kind, VirusTotalResult::found);

  VirusTotal::reopen(&client);
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, nullptr, &client).kind, VirusTotalResult::found);
  // A record that finished a request can close with nothing in flight.
  VirusTotal::close(&client);
  // A second close must do no harm, and the record stays blocked as after the first.
  VirusTotal::close(&client);
  EXPECT_EQ(VirusTotal::fileReport(kKey, kHash, nullptr, &client).kind, VirusTotalResult::error);
}

TEST_F(VirusTotalTest, TheKeyNeverReachesTheLog) {
  server.enqueue(HttpReply::json(401, errorBody("WrongCredentialsError")));
  server.enqueue(HttpReply::json(200, reportBody(kStats71)));
  server.enqueue(HttpReply::json(500, "{}"));
  VirusTotal::fileReport(kKey, kHash, nullptr, nullptr);
  VirusTotal::fileReport(kKey, kHash, nullptr, nullptr);
  VirusTotal::Quota quota;
  VirusTotal::quota(kKey, quota, nullptr, nullptr);
  // The refusal of a malformed key is covered as well, since it takes a path of its own that sends
  // no request.
  VirusTotal::fileReport(kKey + L"\r\n", kHash, nullptr, nullptr);
  for (const LogLine& line : Log::instance().snapshot()) {
    // Searching for the first 16 characters also catches a key that was logged in shortened form.
    EXPECT_EQ(line.text.find(kKey.substr(0, 16)), std::wstring::npos) << toUtf8(line.text);
  }
}

TEST(VirusTotalReaders, FindTheFieldsByPlainTextSearch) {
  const std::string text = R"({"a" :
	 "x}y", "error": {"code": "Bad\"One", "n": {"s": "}{"}, "k": 1}, "after": 2})";
  // The position returned is that of the value's opening quote, past the line break and tabs that
  // follow the colon. A name without a colon, or with nothing after it, counts as not found.
  EXPECT_EQ(VirusTotal::findValue(text, "a"), text.find("\"x}y\""));
  EXPECT_EQ(VirusTotal::findValue(text, "missing"), std::string::npos);
  EXPECT_EQ(VirusTotal::findValue(R"({"a":)", "a"), std::string::npos);
  EXPECT_EQ(VirusTotal::findValue(R"({"a")", "a"), std::string::npos);

  // Braces inside strings do not count towards the nesting, and the escaped quote does not end its
  // string. Otherwise the "}{" would close the object too early.
  EXPECT_EQ(VirusTotal::objectText(text, "error"), R"({"code": "Bad\"One", "n": {"s": "}{"}, "k": 1})");
  EXPECT_EQ(VirusTotal::objectText(text, "a"), "");
  EXPECT_EQ(VirusTotal::objectText(R"({"o": {"x": 1)", "o"), "");

  // No escape handling: the value ends at the next double quote.
  EXPECT_EQ(VirusTotal::stringValue(text, "code"), "Bad\\");
  EXPECT_EQ(VirusTotal::stringValue(text, "a"), "x}y");
  EXPECT_EQ(VirusTotal::stringValue(text, "k"), "");
  EXPECT_EQ(VirusTotal::stringValue(R"({"s": "open)", "s"), "");

  const std::string stats = R"({"malicious": 7, "harmless": 2} "undetected": 5)";
  EXPECT_EQ(VirusTotal::countAfter(stats, 0, "malicious"), 7);
  EXPECT_EQ(VirusTotal::countAfter(stats, 0, "undetected"), 0);
  EXPECT_EQ(VirusTotal::countAfter(R"("undetected": 5)", 0, "undetected"), 5);
  // The search starts at offset 5, inside the name whose opening quote is at offset 1, so the
  // field is no longer seen. A missing count reads as 0 here, whereas quotaCounts gives -1.
  EXPECT_EQ(VirusTotal::countAfter(stats, 5, "malicious"), 0);

  VirusTotal::QuotaCounts counts = VirusTotal::quotaCounts(R"({"q": {"used": 3, "allowed": 4}})", "q");
  EXPECT_EQ(counts.used, 3);
  EXPECT_EQ(counts.allowed, 4);
  counts = VirusTotal::quotaCounts(R"({"other": {"used": 3}})", "q");
  EXPECT_EQ(counts.used, -1);
  EXPECT_EQ(counts.allowed, -1);
}

TEST(VirusTotalTexts, ResultTextsAndTheWebLink) {
  // Kinds outside the known range, 7 and -1, show the same dash as no result at all. A found
  // result is not listed because its text is built from its counts.
  const std::pair<std::int32_t, std::wstring> cases[] = {
      {0, L"\u2014"}, {1, L"\u2026"}, {3, L"not found"}, {4, L"queued"}, {5, L"error"}, {7, L"\u2014"}, {-1, L"\u2014"},
  };
  for (const auto& [kind, text] : cases) {
    VirusTotalResult result;
    result.kind = kind;
    EXPECT_EQ(result.text(), text) << kind;
  }
  // This test has no fixture, so it makes sure itself that the link is built from the default
  // addresses.
  endpoints::test_seams::reset();
  EXPECT_EQ(virusTotalFileLink(kHash), L"https://www.virustotal.com/gui/file/" + kHash);
}

}  // namespace
}  // namespace corvantis
