/*
 * Tests a ServiceLink against a fake service on a pipe of its own: connecting with retries and
 * refusals, announcements, the loss of the service, and requests with their replies. A test starts
 * the service where it needs one and then connects. Before it broadcasts or ends the connection it
 * waits for one subscriber, because a successful connect() does not yet show that the service will
 * deliver announcements to this link. What arrives is gathered under a mutex or in an atomic, as
 * the callbacks may run beside the test's thread. `reason` keeps the latest failure's text.
 */
#include "app/service_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/fake_service.h"
#include "service/pipe_test_support.h"
#include "service/service_install.h"

namespace corvantis {
namespace {

using pipe::testing_support::eventually;
using pipe::testing_support::testPipeName;

// A link on the fake service's pipe that counts its announcements.
struct LinkFixture : ::testing::Test {
  // The callbacks are in place before the first connect, so no early announcement is missed.
  // Starting the service is left to the tests, as one of them needs the pipe to be absent.
  LinkFixture() : service(testPipeName()) {
    link.pipeName = service.pipeName();
    link.onEvent = [this](std::uint32_t kind, proto::Bytes payload) {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(kind, std::move(payload));
    };
    link.onLost = [this] { ++losses; };
  }

  // Drops the welcome; a test that wants to see it calls link.connect itself.
  bool connect(std::uint32_t timeoutMs = 5000) {
    proto::Welcome welcome;
    return link.connect(timeoutMs, proto::Hello{L"2.1.128", proto::protocolVersion, {}}, welcome, reason);
  }
  // Returns a copy, so the caller can go through it without the lock while more events come in.
  std::vector<std::pair<std::uint32_t, proto::Bytes>> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  test::FakeService service;
  ServiceLink link;
  std::wstring reason;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, proto::Bytes>> events;
  std::atomic<int> losses{0};
};

TEST_F(LinkFixture, WithoutAServerTheConnectGivesUpAfterItsTimeOut) {
  const std::uint64_t started = GetTickCount64();
  EXPECT_FALSE(connect(1500));
  const std::uint64_t took = GetTickCount64() - started;
  EXPECT_EQ(reason, L"The Corvantis service did not answer.");
  // The lower bound sits 100 ms under the time-out because GetTickCount64 moves in steps of
  // several milliseconds.
  EXPECT_GE(took, 1400u);
  EXPECT_LT(took, 4000u);
  EXPECT_FALSE(link.connected());
}

TEST_F(LinkFixture, APipeServedByAnotherProgramIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(service.start());
  // The real test: no service of this name exists, so this process is not the service.
  test_seams::setServerCheck({});
  const std::wstring previousName = service::test_seams::setServiceName(L"CorvantisNoSuchService");
  EXPECT_FALSE(connect());
  // Put back before the checks, so that the made-up name cannot reach the tests that follow.
  service::test_seams::setServiceName(previousName);
  EXPECT_EQ(reason, L"Another program holds the Corvantis service pipe (pid " + std::to_wstring(GetCurrentProcessId()) +
                        L").");
  // Not even the hello was recorded, so the server is checked before the first write.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(link.connected());
}

TEST_F(LinkFixture, AStartingServiceIsAskedAgainUntilTheDeadline) {
  ASSERT_TRUE(service.start());
  const std::uint64_t readyAt = GetTickCount64() + 700;
  // For 700 ms the service says it is starting, the error that connect() answers by asking again.
  // The 300 ms try runs out in that time and hands on the text as its reason; the 30 second one
  // lasts until the welcome.
  service.welcome([readyAt](std::uint32_t, proto::Reader&) {
    if (GetTickCount64() < readyAt) return proto::errorReply(proto::kStartingText);
    proto::Welcome welcome;
    welcome.version = L"7.0.1";
    proto::Bytes payload;
    proto::writeWelcome(payload, welcome);
    return proto::success(payload);
  });
  EXPECT_FALSE(connect(300));
  EXPECT_EQ(reason, L"The service is starting.");
  proto::Welcome welcome;
  ASSERT_TRUE(link.connect(30000, proto::Hello{L"2.1.128", proto::protocolVersion, {}}, welcome, reason));
  EXPECT_EQ(welcome.version, L"7.0.1");
  // One hello from the short try, then at least one turned away and one accepted in the long one.
  EXPECT_GE(service.kinds().size(), 3u) << "several hellos";
}

TEST_F(LinkFixture, ARefusedHelloEndsTheConnectWithTheServicesReason) {
  ASSERT_TRUE(service.start());
  service.welcome([](std::uint32_t, proto::Reader&) { return proto::errorReply(L"Protocol 99 is not mine."); });
  EXPECT_FALSE(connect());
  EXPECT_EQ(reason, L"Protocol 99 is not mine.");
  // This error is not the starting text, so there is no second hello although most of the 5
  // seconds are left.
  EXPECT_EQ(service.kinds().size(), 1u);
}

TEST_F(LinkFixture, EventsReachTheCallbackAndShortFramesAreSkipped) {
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(connect()) << std::string(reason.begin(), reason.end());
  ASSERT_TRUE(eventually([&] { return service.subscribers() == 1; }));
  // Three bytes are too few for the 32-bit kind. The frame must be dropped without ending the
  // reading, which the two good frames after it show.
  service.broadcast(std::string("\x01\x02\x03", 3));
  service.broadcast(proto::message(4));
  proto::Bytes withPayload = proto::begin(12);
  proto::writeU32(withPayload, 77);
  service.broadcast(withPayload);
  ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
  const auto got = received();
  EXPECT_EQ(got[0].first, 4u);
  EXPECT_TRUE(got[0].second.empty());
  EXPECT_EQ(got[1].first, 12u);
  // The kind has been taken off already, so the payload begins with the 77.
  proto::Reader payload(got[1].second);
  EXPECT_EQ(payload.readU32(), 77u);
}

TEST_F(LinkFixture, ALostServiceIsAnnouncedOnceAndLaterRequestsFailAtOnce) {
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] { return service.subscribers() == 1; }));
  service.stop();
  ASSERT_TRUE(eventually([&] { return losses.load() == 1; }));
  EXPECT_FALSE(link.request(proto::message(3), reason));
  EXPECT_EQ(reason, L"The Corvantis service is not reachable.");
  EXPECT_FALSE(link.request(proto::message(3), reason));
  // Gives a second announcement time to arrive; without the pause the count could be read too
  // early to notice one.
  Sleep(100);
  EXPECT_EQ(losses.load(), 1);
}

TEST_F(LinkFixture, ADisconnectEndsTheReaderWithoutAnnouncingALoss) {
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(eventually([&] { return service.subscribers() == 1; }));
  link.disconnect();
  // A second disconnect has nothing left to end and must do no harm.
  link.disconnect();
  EXPECT_FALSE(link.connected());
  Sleep(100);
  EXPECT_EQ(losses.load(), 0);
  // The link is reused by the next connection.
  ASSERT_TRUE(connect());
  EXPECT_TRUE(link.connected());
}

TEST_F(LinkFixture, RepliesAreReadAndRefusalsCarryTheServicesReason) {
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(connect());
  // Four shapes of reply: a success with a payload, an error with a text, no bytes at all, and a
  // lone zero byte. The last two bring no text, so the link puts in its own.
  service.answer([](std::uint32_t kind, proto::Reader&) {
    if (kind == 3) {
      proto::Bytes payload;
      proto::writeU32(payload, 5);
      return proto::success(payload);
    }
    if (kind == 7) return proto::errorReply(L"Not now.");
    if (kind == 8) return proto::Bytes();
    return proto::Bytes(1, '\0');
  });
  proto::Bytes reply;
  proto::Reader reader;
  ASSERT_TRUE(link.transact(proto::message(3), reply, reader, reason));
  // The reader already stands behind the reply's status, at the first byte of the payload.
  EXPECT_EQ(reader.readU32(), 5u);
  struct Case {
    std::uint32_t kind;
    const wchar_t* reason;
  };
  for (const Case& c : {Case{7, L"Not now."}, Case{8, L"No answer from the service."},
                        Case{9, L"The service refused the request."}}) {
    EXPECT_FALSE(link.sendWithError(c.kind, reason));
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_TRUE(link.connected()) << "a refusal is no transport failure";
  EXPECT_EQ(losses.load(), 0);
}

TEST_F(LinkFixture, TheReloadCarriesThePasswordAsItsLastText) {
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(connect());
  // Set only after the connect and still used, so the password is fetched when a request needs it
  // and not kept from the hello.
  link.passwordSource = [] { return std::wstring(L"s3cret"); };
  ASSERT_TRUE(link.reloadAll(reason));
  const auto payloads = service.payloadsOf(proto::Request::ReloadAll);
  ASSERT_EQ(payloads.size(), 1u);
  proto::Reader reader(payloads[0]);
  EXPECT_EQ(reader.readText(), L"s3cret");
  EXPECT_TRUE(reader.complete());
}

}  // namespace
}  // namespace corvantis
