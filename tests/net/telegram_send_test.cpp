/*
 * Runs the notifier against a local HTTP server and checks both sides of the exchange: the request
 * that goes out and the result that the answer is turned into. The fixture points the Telegram
 * endpoint at its own server before a test and resets it afterwards, so this shared override has
 * to be in place before the first send. Some tests call send() directly and read its SendResult;
 * others go through configure(), post() and then waitIdle() or stop(), and read the counters and
 * the last error from status(). Replies are queued or set as the default before the call that
 * needs them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/telegram_notifier.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis::telegram {
namespace {

using test::HttpReply;
using test::HttpServer;

// The part after the colon contains "-" and "_", so the path check also shows that these
// characters are sent unescaped.
const std::wstring kToken = L"123456789:AAH-secret_partXYZ";
const std::string kTokenBytes = toUtf8(kToken);
const std::wstring kChat = L"-100200300";

// The Bot API is the local test server for the whole of this file.
class TelegramSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test sends to a server that
    // did not start.
    ASSERT_TRUE(server.ok());
    endpoints::test_seams::setTelegram({L"127.0.0.1", server.port(), false});
  }
  // The override lives outside the fixture. googletest runs TearDown after a failed assertion too,
  // so a later test does not inherit the port of a server that is gone.
  void TearDown() override { endpoints::test_seams::reset(); }

  // Declared before the server, so it is created first and destroyed last.
  test::ScopedDataDir dataDir;
  HttpServer server;
};

TEST_F(TelegramSendTest, SendPostsOneJsonMessageToTheBotsPath) {
  server.enqueue(HttpReply::json(200, R"({"ok":true,"result":{"message_id":5}})"));
  Notifier notifier;
  SendResult result = notifier.send(kToken, kChat, L"<b>Hi</b> \"x\"\n\u00e9");
  EXPECT_EQ(result.error, L"");
  EXPECT_FALSE(result.permanent);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/bot" + kTokenBytes + "/sendMessage");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The chat ID travels as a string, also when it is a number.
  EXPECT_EQ(requests[0].body, "{\"chat_id\":\"-100200300\",\"text\":\"<b>Hi</b> \\\"x\\\"\\n\xc3\xa9\","
                              "\"parse_mode\":\"HTML\",\"disable_web_page_preview\":true}");
  // The comparison above fixes the key order and the escapes; parsing shows that a JSON reader
  // gets the original text back, with quotes, newline and the two-byte letter intact.
  json::Value body;
  ASSERT_TRUE(json::parse(requests[0].body, body));
  EXPECT_EQ(body.member("text").string, toUtf8(L"<b>Hi</b> \"x\"\n\u00e9"));
}

// 400, 401, 403 and 404 are permanent; 429, 502 and a 200 without a boolean "ok":true are not. A
// wait is expected only for a 429 with a JSON body: 5 becomes 5000 ms, 0.2 becomes 1000 rather
// than 200, and a missing retry_after also gives 1000. A 429 that is not JSON gives 0.
TEST_F(TelegramSendTest, EachAnswerGivesItsResult) {
  struct Case {
    const char* name;
    HttpReply answer;
    std::wstring error;
    bool permanent;
    std::uint32_t retryAfterMs;
  };
  // A description in the answer is placed before the HTTP status; without one, the status follows
  // "refused the message" directly.
  const Case cases[] = {
      {"delivered", HttpReply::json(200, R"({"ok":true})"), L"", false, 0},
      {"bad request", HttpReply::json(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"),
       L"Telegram refused the message: Bad Request: chat not found (HTTP 400).", true, 0},
      {"unauthorized", HttpReply::json(401, R"({"ok":false,"description":"Unauthorized"})"),
       L"Telegram refused the message: Unauthorized (HTTP 401).", true, 0},
      {"forbidden", HttpReply::json(403, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"),
       L"Telegram refused the message: Forbidden: bot was blocked by the user (HTTP 403).", true, 0},
      {"not found", HttpReply::json(404, R"({"ok":false,"description":"Not Found"})"),
       L"Telegram refused the message: Not Found (HTTP 404).", true, 0},
      {"server error", HttpReply::text(502, "<html>bad gateway</html>"), L"Telegram refused the message (HTTP 502).",
       false, 0},
      {"200 not JSON", HttpReply::text(200, "hello"), L"Telegram refused the message (HTTP 200).", false, 0},
      {"200 not ok", HttpReply::json(200, R"({"ok":false})"), L"Telegram refused the message (HTTP 200).", false, 0},
      {"200 ok not a boolean", HttpReply::json(200, R"({"ok":"true"})"), L"Telegram refused the message (HTTP 200).",
       false, 0},
      {"429 wait 5", HttpReply::json(429, R"({"ok":false,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})"),
       L"Telegram refused the message: Too Many Requests: retry after 5 (HTTP 429).", false, 5000},
      {"429 wait 90", HttpReply::json(429, R"({"ok":false,"parameters":{"retry_after":90}})"),
       L"Telegram refused the message (HTTP 429).", false, 90000},
      {"429 wait 0.2", HttpReply::json(429, R"({"ok":false,"parameters":{"retry_after":0.2}})"),
       L"Telegram refused the message (HTTP 429).", false, 1000},
      {"429 no wait named", HttpReply::json(429, R"({"ok":false})"), L"Telegram refused the message (HTTP 429).", false,
       1000},
      {"429 not JSON", HttpReply::text(429, "slow down"), L"Telegram refused the message (HTTP 429).", false, 0},
  };
  Notifier notifier;
  // One notifier serves all cases, so a permanent refusal or a 90 second wait in one answer must
  // not hold back the next send().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    SendResult result = notifier.send(kToken, kChat, L"text");
    EXPECT_EQ(toUtf8(result.error), toUtf8(c.error));
    EXPECT_EQ(result.permanent, c.permanent);
    EXPECT_EQ(result.retryAfterMs, c.retryAfterMs);
  }
  // One request per case: send() reports a refusal or a wait to its caller and does not retry by
  // itself.
  EXPECT_EQ(server.requestCount(), std::size(cases));
}

TEST_F(TelegramSendTest, ATokenOrChatIdOfTheWrongFormIsRefusedWithoutARequest) {
  Notifier notifier;
  // The token becomes part of the request path, where "../" could lead to another path and "?"
  // could start a query. "abc:def" has the colon but no number before it.
  for (const std::wstring& token : {std::wstring(L"123:abc/../../x"), std::wstring(L"123:abc?x=1"),
                                    std::wstring(L"abc:def"), std::wstring(L"")}) {
    SendResult result = notifier.send(token, kChat, L"text");
    EXPECT_EQ(result.error, L"The bot token is not valid (it looks like 123456789:ABC\u2026).");
    EXPECT_TRUE(result.permanent);
  }
  for (const std::wstring& chat : {std::wstring(L"1 2"), std::wstring(L"1/2"), std::wstring(L"1&text=x"),
                                   std::wstring(L"#1"), std::wstring(L"1?"), std::wstring(L"")}) {
    SendResult result = notifier.send(kToken, chat, L"text");
    EXPECT_EQ(result.error, L"The chat ID is not valid.");
    EXPECT_TRUE(result.permanent);
  }
  // Covers both loops: ten refused calls, and none of them reached the server.
  EXPECT_EQ(server.requestCount(), 0u);
  server.setDefaultReply(HttpReply::json(200, R"({"ok":true})"));
  EXPECT_EQ(notifier.send(kToken, L"@my_channel", L"x").error, L"");
  // rfind with start position 0 can match only at the beginning, which makes it a starts-with
  // test.
  EXPECT_EQ(server.lastRequest().body.rfind("{\"chat_id\":\"@my_channel\",", 0), 0u);
}

TEST_F(TelegramSendTest, AnUnreachableBotApiIsAPassingFailure) {
  unsigned short port = 0;
  {
    // Lives just long enough to yield a port number; once it is destroyed, a connection to that
    // port is expected to fail.
    HttpServer gone;
    port = gone.port();
  }
  endpoints::test_seams::setTelegram({L"127.0.0.1", port, false});
  Notifier notifier;
  SendResult result = notifier.send(kToken, kChat, L"text");
  EXPECT_EQ(result.error.rfind(L"Telegram could not be reached: ", 0), 0u) << toUtf8(result.error);
  // The prefix is 31 characters long, so a greater size means that a reason follows it.
  EXPECT_GT(result.error.size(), 31u);
  EXPECT_FALSE(result.permanent);
  EXPECT_EQ(result.retryAfterMs, 0u);
}

TEST_F(TelegramSendTest, APostedNoticeReachesTheBotApi) {
  server.enqueue(HttpReply::json(200, R"({"ok":true})"));
  Notifier notifier;
  notifier.configure(true, kToken, kChat, 0);
  ASSERT_TRUE(notifier.post(Notice(L"Notifications", 0, L"Test message.", L"", L""), true));
  // The counters and the request are read only once the notifier is idle, since post() returns
  // before delivery is certain.
  ASSERT_TRUE(notifier.waitIdle(10000));
  EXPECT_EQ(notifier.status().sent, 1u);
  auto request = server.lastRequest();
  EXPECT_EQ(request.target, "/bot" + kTokenBytes + "/sendMessage");
  json::Value body;
  ASSERT_TRUE(json::parse(request.body, body));
  EXPECT_EQ(body.member("chat_id").string, "-100200300");
  // Looks for one line only, because the whole text also names the computer and the current time.
  EXPECT_NE(body.member("text").string.find("Message: Test message.\n"), std::string::npos);
}

// A refusal that quotes the token must not carry it into the status or the log.
TEST_F(TelegramSendTest, ARefusalQuotingTheTokenIsNotRepeated) {
  // The raw string is split around the token, so the description reads "bot", the full token, then
  // " cannot post". The expected error has an ellipsis in the token's place.
  server.setDefaultReply(HttpReply::json(400, R"({"ok":false,"description":"Bad Request: bot)" + kTokenBytes +
                                                  R"( cannot post"})"));
  Notifier notifier;
  notifier.configure(true, kToken, kChat, 0);
  ASSERT_TRUE(notifier.post(Notice(L"Notifications", 0, L"x", L"", L""), false));
  ASSERT_TRUE(notifier.waitIdle(10000));
  const Notifier::Status status = notifier.status();
  EXPECT_EQ(status.failed, 1u);
  EXPECT_EQ(status.lastError, L"Telegram refused the message: Bad Request: bot\u2026 cannot post (HTTP 400).");
  // Searches for a middle piece of the token, so a line that lost only the digits or the last
  // letters would still be caught.
  for (const LogLine& line : Log::instance().snapshot()) {
    EXPECT_EQ(line.text.find(L"AAH-secret_part"), std::wstring::npos) << toUtf8(line.text);
  }
}

// Closing the session ends the blocked POST at once on Windows; Wine lets the exchange finish
// first, so only the outcome is checked: the answer that arrives after stop is not taken.
TEST_F(TelegramSendTest, StopCutsAPostInFlight) {
  HttpReply slow = HttpReply::json(200, R"({"ok":true})");
  // Holds the answer back so that stop() can run while the POST is still open.
  slow.delayMs = 1500;
  server.setDefaultReply(slow);
  Notifier notifier;
  notifier.configure(true, kToken, kChat, 0);
  ASSERT_TRUE(notifier.post(Notice(L"Notifications", 0, L"x", L"", L""), false));
  // Without this wait, stop() could come before the POST has left, and nothing would be in flight
  // to cut.
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  notifier.stop();
  const Notifier::Status status = notifier.status();
  EXPECT_EQ(status.sent, 0u);
  // The interrupted notice counts as failed, although the delayed answer says "ok":true.
  EXPECT_EQ(status.failed, 1u);
  EXPECT_EQ(status.lastError.rfind(L"Telegram could not be reached: ", 0), 0u) << toUtf8(status.lastError);
  EXPECT_EQ(server.requestCount(), 1u);
  // The group stays cancelled: no later POST of this notifier starts.
  EXPECT_EQ(notifier.send(kToken, kChat, L"x").error.rfind(L"Telegram could not be reached: ", 0), 0u);
  // Still the one request from before stop(): the send() above failed without reaching the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace corvantis::telegram
