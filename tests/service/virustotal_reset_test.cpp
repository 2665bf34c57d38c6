// A standard user's resets of the VirusTotal quota, against a local server standing in for
// VirusTotal, through the real service over the real engine host (InProcessService): a flood of
// them asks the quota at most once in its period and leaves the key's exhausted and rejected marks
// as they were; a new key saved in the settings starts the quota and the marks again.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "core/text.h"
#include "engine/engine.h"
#include "net/endpoints.h"
#include "service/in_process_service.h"
#include "service/pipe_test_support.h"
#include "support/http_server.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;

constexpr auto kWait = std::chrono::seconds(10);

const std::wstring kSpentKey = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::wstring kNewKey = L"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

bool isQuotaQuery(const test::HttpRequest& request) { return request.path.ends_with("/overall_quotas"); }

std::size_t quotaQueries(const test::HttpServer& server) {
  std::size_t count = 0;
  for (const test::HttpRequest& request : server.requests()) count += isQuotaQuery(request) ? 1 : 0;
  return count;
}

proto::Bytes quotaRequest(bool reset) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::RefreshVirusTotalQuota));
  proto::writeBool(out, reset);
  return out;
}

// A window's settings text that saves the key.
proto::Bytes keySaved(const std::wstring& key) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(proto::Request::SettingsChanged));
  proto::writeText(out, L"[General]\r\nStartMonitoringOnLaunch=on\r\n[Reputation]\r\nVirusTotalKey=" + key + L"\r\n");
  proto::writeText(out, L"");
  return out;
}

TEST(VirusTotalReset, AStandardUsersFloodOfResetsKeepsTheKeysMarksAndQueriesOnceAPeriodANewKeyResetsThem) {
  test::HttpServer server;
  ASSERT_TRUE(server.ok());
  // The spent key: its lookups find the quota exceeded, its quota query is refused. The new key's
  // quota answers.
  server.setHandler([](const test::HttpRequest& request) {
    if (request.header("x-apikey") == toUtf8(kNewKey)) {
      return test::HttpReply::json(200, R"({"api_requests_daily":{"user":{"used":3,"allowed":500}}})");
    }
    if (isQuotaQuery(request)) return test::HttpReply::json(401, R"({"error":{"code":"WrongCredentialsError"}})");
    return test::HttpReply::json(429, R"({"error":{"code":"QuotaExceededError"}})");
  });
  endpoints::test_seams::setVirusTotal({L"127.0.0.1", server.port(), false});
  {
    test::InProcessService service(L"vt-reset", "[General]\r\nStartMonitoringOnLaunch=on\r\n", [](Host& made) {
      made.seams.engine.eventFilter = [](const ProcessEvent&) { return false; };
      made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
      made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
      made.seams.files.watchRoots = {};
    });
    ASSERT_TRUE(service.ready());
    ASSERT_NE(service.host(), nullptr);
    Engine& engine = *service.host()->engine;
    pipe::Client user;  // a standard user's (InProcessService's clients are)
    ASSERT_TRUE(user.connect(service.pipeName(), 5000));
    // Paced as a program that sends one whenever the last query is done would; the mark is read
    // after each reply. The number of replies after which it was found cleared.
    const auto flood = [&](int resets, bool VirusTotalStatus::*mark) {
      int answered = 0;
      int cleared = 0;
      for (int i = 0; i < resets; ++i) {
        answered += test::requestError(user, quotaRequest(true)).empty() ? 1 : 0;
        cleared += engine.virusTotalStatus().*mark ? 0 : 1;
        Sleep(20);
      }
      EXPECT_EQ(answered, resets);
      Sleep(500);  // a query started late would be in by now
      return cleared + (engine.virusTotalStatus().*mark ? 0 : 1);
    };

    // The user saves the key; the service asks its quota at once and the key is refused.
    ASSERT_EQ(test::requestError(user, keySaved(kSpentKey)), L"");
    ASSERT_TRUE(eventually([&] { return engine.virusTotalStatus().keyRejected; }, kWait));
    const std::size_t before = quotaQueries(server);
    EXPECT_EQ(before, 1u);

    EXPECT_EQ(flood(60, &VirusTotalStatus::keyRejected), 0);
    // A lookup finds the quota exceeded.
    engine.vtQueue->queueLookup(std::wstring(64, L'a'));
    ASSERT_TRUE(eventually([&] { return engine.virusTotalStatus().quotaExhausted; }, kWait));
    EXPECT_EQ(flood(60, &VirusTotalStatus::quotaExhausted), 0);
    EXPECT_LE(quotaQueries(server) - before, 1u) << "at most one in the period";

    // The user saves a new key: the service starts its quota and marks again and asks at once.
    ASSERT_EQ(test::requestError(user, keySaved(kNewKey)), L"");
    ASSERT_TRUE(eventually([&] { return engine.virusTotalStatus().dailyAllowed == 500; }, kWait));
    const VirusTotalStatus fresh = engine.virusTotalStatus();
    EXPECT_FALSE(fresh.quotaExhausted);
    EXPECT_FALSE(fresh.keyRejected);
    EXPECT_EQ(server.lastRequest().header("x-apikey"), toUtf8(kNewKey));
    user.close();
  }
  endpoints::test_seams::reset();
}

}  // namespace
}  // namespace corvantis
