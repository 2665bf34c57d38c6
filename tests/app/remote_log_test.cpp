/*
 * Checks how the window's log follows the log of the service. sync() fetches lines by number and
 * either continues the local ring or replaces it, while after attach() written lines and clears
 * travel the other way as requests. Written lines are sent apart from the thread that logs, so
 * several checks wait with eventually(). A clear has to keep its place behind the lines written
 * before it, and a slow service must not hold up logging.
 */
#include "app/remote_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/fake_service.h"
#include "core/handle.h"
#include "service/pipe_test_support.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;
using pipe::testing_support::testPipeName;
using proto::Request;

LogLine line(const std::wstring& text) { return LogLine{L"10:00:00.000", Level::Info, text}; }

// Uses a Log of its own instead of the shared instance, so the ring holds nothing from other
// tests. remote is built on link and log and therefore declared after both.
struct LogFixture : ::testing::Test {
  LogFixture() : service(testPipeName()), remote(link, log) {
    EXPECT_TRUE(service.startAndConnect(link));
    service.answer([this](std::uint32_t kind, proto::Reader&) {
      if (kind == static_cast<std::uint32_t>(Request::LogClear)) {
        if (!clearRefusal.empty()) return proto::errorReply(clearRefusal);
        // A clear drops the lines but not the numbering: with the next number 3 the log becomes
        // first 3, next 3 and no lines, so a later line does not reuse an old number.
        serviceLines = {serviceLines.nextSeq, serviceLines.nextSeq, {}};
      }
      if (kind != static_cast<std::uint32_t>(Request::LogLines)) return proto::success();
      proto::Bytes payload;
      proto::writeLogLines(payload, serviceLines);
      return proto::success(payload);
    });
  }
  std::vector<std::wstring> ring() {
    std::vector<std::wstring> texts;
    for (const LogLine& l : log.snapshot()) texts.push_back(l.text);
    return texts;
  }

  test::FakeService service;
  ServiceLink link;
  Log log;
  RemoteLog remote;
  proto::LogLines serviceLines;
  std::wstring clearRefusal;  // the service's answer to request 15; empty: cleared
};

// The next number is one past the last line: s10 and s11 end at 12, which is what the second
// request asks from. The window's own line disappears on the first sync, because the ring then
// shows the service's log.
TEST_F(LogFixture, TheFirstSyncReplacesTheRingAndLaterOnesContinueIt) {
  log.write(Level::Info, L"the window's own line");
  serviceLines = {10, 12, {line(L"s10"), line(L"s11")}};
  ASSERT_TRUE(remote.sync());
  EXPECT_EQ(ring(), (std::vector<std::wstring>{L"s10", L"s11"}));
  EXPECT_EQ(remote.nextSeq, 12u);

  serviceLines = {10, 13, {line(L"s12")}};
  ASSERT_TRUE(remote.sync());
  EXPECT_EQ(ring(), (std::vector<std::wstring>{L"s10", L"s11", L"s12"}));

  // Nothing new: the ring is not touched at all.
  serviceLines = {10, 13, {}};
  const std::uint64_t changes = log.changes.load();
  ASSERT_TRUE(remote.sync());
  EXPECT_EQ(log.changes.load(), changes);

  // The service started again and numbers from the beginning: the ring is replaced.
  serviceLines = {1, 3, {line(L"r1"), line(L"r2")}};
  // The window asked from 13 and the service's next number is 3, which cannot continue the ring.
  // Appending here would mix the lines of two runs.
  ASSERT_TRUE(remote.sync());
  EXPECT_EQ(ring(), (std::vector<std::wstring>{L"r1", L"r2"}));
  EXPECT_EQ(remote.firstSeq, 1u);

  // The window asked from the number it had.
  std::vector<std::uint64_t> asked;
  for (const proto::Bytes& payload : service.payloadsOf(Request::LogLines)) {
    proto::Reader reader(payload);
    asked.push_back(reader.readU64());
  }
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 12, 13, 13}));
}

TEST_F(LogFixture, AttachedLinesGoToTheServiceAndDetachedOnesStayHere) {
  remote.attach();
  log.write(Level::Warning, L"sent along");
  log.clear();
  ASSERT_TRUE(eventually([&] { return service.payloadsOf(Request::LogClear).size() == 1; }));
  const auto written = service.payloadsOf(Request::LogWrite);
  ASSERT_EQ(written.size(), 1u);
  proto::Reader reader(written[0]);
  EXPECT_EQ(reader.readU8(), static_cast<std::uint8_t>(Level::Warning));
  EXPECT_EQ(reader.readText(), L"sent along");
  EXPECT_TRUE(ring().empty()) << "it comes back with the next sync";

  log.setPath(L"C:\\somewhere\\x.log");
  remote.detach();
  EXPECT_TRUE(log.path().empty());
  log.write(Level::Info, L"kept here");
  EXPECT_EQ(ring(), (std::vector<std::wstring>{L"kept here"}));
  // Still the one line from before detach(): the line written afterwards went into the ring and
  // not to the service.
  EXPECT_EQ(service.payloadsOf(Request::LogWrite).size(), 1u);
}

TEST_F(LogFixture, AClearComesAfterTheLinesBeforeItAndTheRingFollowsOnlyWhenTheServiceCleared) {
  remote.attach();
  serviceLines = {1, 3, {line(L"s1"), line(L"s2")}};
  ASSERT_TRUE(remote.sync());
  for (int i = 0; i < 20; ++i) log.write(Level::Info, L"line " + std::to_wstring(i));
  clearRefusal = L"Wrong password.";
  log.clear();
  // Read without waiting, so log.clear() must not return before the clear has reached the service,
  // and with it the 20 lines ahead of it.
  std::vector<std::uint32_t> kinds = service.kinds();
  const auto clearAt = std::find(kinds.begin(), kinds.end(), static_cast<std::uint32_t>(Request::LogClear));
  ASSERT_NE(clearAt, kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), clearAt, static_cast<std::uint32_t>(Request::LogWrite)), 20)
      << "every line written before the clear reached the service first";
  // The refusal is reported as a log line of its own, the 21st write. It is sent like other lines,
  // after clear() may have returned, so the test waits for it.
  ASSERT_TRUE(eventually([&] {
    const auto written = service.payloadsOf(Request::LogWrite);
    if (written.size() != 21) return false;
    proto::Reader reader(written.back());
    return reader.readU8() == static_cast<std::uint8_t>(Level::Warning) &&
           reader.readText() == L"Logs: the log was not cleared (Wrong password.).";
  }));
  EXPECT_EQ(ring(), (std::vector<std::wstring>{L"s1", L"s2"}));

  // Without a sender of the window's, the link's password goes along when there is one.
  link.passwordSource = [] { return std::wstring(L"secret"); };
  clearRefusal.clear();
  log.clear();
  const auto cleared = service.payloadsOf(Request::LogClear);
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_TRUE(cleared[0].empty()) << "no empty password field, which the service counts as a guess";
  proto::Reader reader(cleared[1]);
  EXPECT_EQ(reader.readText(), L"secret");
  EXPECT_TRUE(ring().empty());
}

TEST_F(LogFixture, AStalledServiceDoesNotStallTheThreadsThatLog) {
  // A manual-reset event, not set at first: once set it stays set, so the writes after the first
  // pass through the handler without waiting.
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> stalled{0};
  service.answer([&](std::uint32_t kind, proto::Reader&) {
    if (kind == static_cast<std::uint32_t>(Request::LogWrite)) {
      ++stalled;
      WaitForSingleObject(release.get(), 10000);
    }
    return proto::success();
  });
  remote.attach();
  log.write(Level::Info, L"first");
  // Waits until the handler really holds the first line; otherwise the writers could finish before
  // the service stalls and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return stalled.load() == 1; }));
  // The service holds the first line; other threads go on logging and reading the log.
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  const std::uint64_t started = GetTickCount64();
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      log.write(Level::Info, L"line " + std::to_wstring(i));
      log.snapshot();
      ++written;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(written.load(), 4);
  // The handler holds a line for up to 10000 ms, so a writer that waited for the service would go
  // far past this limit of 2000.
  EXPECT_LT(GetTickCount64() - started, 2000u);
  SetEvent(release.get());
  // After the release the first line and the four from the threads arrive, so none was dropped
  // during the stall.
  ASSERT_TRUE(eventually([&] { return service.payloadsOf(Request::LogWrite).size() == 5; }));
}

}  // namespace
}  // namespace corvantis
