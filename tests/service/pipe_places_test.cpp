// One standard user's programs take every connection of the service pipe they can: idle ones,
// ones that send a frame a byte at a time and ones that sent one request and went silent, each
// opened again at once whenever the service ends it. Meanwhile an administrator's window and
// another user's window of the same session are welcomed within a second, early in the flood,
// after the frame time-out has ended the trickling ones and after the first-frame and idle time-outs
// have ended the others; and the user's own window still gets its two connections. The service
// runs in this process over a recording host (pipe_test_service.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "service/log_files.h"
#include "service/pipe_test_service.h"
#include "service/pipe_test_support.h"

namespace corvantis {
namespace {

using namespace test::pipe_service;
using pipe::testing_support::eventually;

constexpr DWORD kWelcomeLimitMs = 1000;

// Three programs of each way of holding, four connections each: far more than the user's share.
void startHolders(Programs& programs, const std::wstring& pipeName, DWORD trickleMs) {
  const std::wstring status = std::to_wstring(static_cast<std::uint32_t>(proto::Request::Status));
  for (const wchar_t* mode : {L"idle", L"trickle", L"once"}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(programs.start(L"pipe_hold_probe.exe",
                                 std::wstring(mode) + L" " + std::to_wstring(pipe::Server::maxPerProcess) +
                                     L" {stop} 600000 " + status + L" " + std::to_wstring(trickleMs),
                                 pipeName));
    }
  }
}

// The flood holds the places its user may have; then at each moment (from the flood's start) an
// administrator's window and another user's are opened and must be welcomed in time. The windows'
// times are printed.
void windowsAreWelcomedThroughTheFlood(TestService& service, const std::vector<DWORD>& momentsMs, DWORD trickleMs) {
  ASSERT_TRUE(service.ready());
  Programs holders(L"places");
  const double began = steadyMilliseconds();
  startHolders(holders, service.pipeName(), trickleMs);
  pipe::Server& server = service.service().pipeServer();
  const std::size_t share = pipe::Places::perUser - pipe::Places::keptForOwnWindow;
  ASSERT_TRUE(eventually([&] { return server.connectionCount() >= share; }, std::chrono::seconds(30)))
      << "the flood holds " << server.connectionCount();
  for (const DWORD at : momentsMs) {
    const double now = steadyMilliseconds() - began;
    if (now < at) Sleep(static_cast<DWORD>(at - now));
    const std::size_t held = server.connectionCount();
    const std::uint64_t refused = server.refusedCount();
    for (const Who& who : {kAdministratorWindow, kOtherUsersWindow}) {
      service.connectAs(who);
      Window window;
      const bool welcomed = window.open(service.pipeName(), kWelcomeLimitMs);
      std::printf("at %5.0f ms: %-22ls %s in %6.1f ms (the flood held %zu, %llu refused)\n",
                  steadyMilliseconds() - began, who.sid, welcomed ? "welcomed" : "REFUSED", window.ms, held,
                  static_cast<unsigned long long>(refused));
      EXPECT_TRUE(welcomed) << "at " << at << " ms: " << toUtf8(who.sid);
      window.close();
    }
  }
  EXPECT_TRUE(holders.allRunning()) << "the flood lasted the whole test";
  EXPECT_GT(server.refusedCount(), 0u) << "the user's programs beyond its share were refused";

  // The user's own window, while its other programs hold the rest of the user's share.
  ASSERT_TRUE(eventually([&] { return server.connectionCount() >= share; }, std::chrono::seconds(10)));
  service.connectAs(kFloodingUsersOwnWindow);
  Window own;
  EXPECT_TRUE(own.open(service.pipeName(), kWelcomeLimitMs)) << "the user's own window";
  std::printf("the flooding user's own window %s in %.1f ms\n", own.ms >= 0 ? "welcomed" : "REFUSED", own.ms);
  own.close();
  holders.end();

  // Refused again and again, the user's connections were logged once.
  service.stop();
  const std::string log = test::folderText(service.folder() + L"\\logs");
  const std::string user = toUtf8(kFloodingUser);
  std::size_t lines = 0;
  for (std::size_t at = log.find("Service pipe: refused"); at != std::string::npos;
       at = log.find("Service pipe: refused", at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(user) != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << "lines on the flooding user's refusals";
}

TEST(PipePlaces, OneUsersProgramsLeaveOtherUsersAndTheirOwnWindowTheirPlaces) {
  // The time-outs shortened so that their ends come within seconds: the moments stand for 1 s,
  // 10 s and 60 s of the real time-outs (past the frame time-out; past the first-frame and idle
  // time-outs), each of which ends some of the flood's connections, which it opens again at once.
  pipe::Server::Timeouts timeouts;
  timeouts.frameMs = 500;
  timeouts.firstFrameMs = 1500;
  timeouts.idleMs = 2500;
  TestService service(L"places", timeouts);
  windowsAreWelcomedThroughTheFlood(service, {1000, 2500, 6000}, 100);
}

TEST(PipePlaces, ThePlacesHoldWithTheRealTimeouts) {
  // Once in real time: at a second, and past the real frame time-out, which ends the trickling
  // connections (a byte a second) that the flood opens again.
  TestService service(L"places-real");
  ASSERT_GE(service.service().pipeServer().timeouts().frameMs, 10000);
  windowsAreWelcomedThroughTheFlood(service, {1000, 11000}, 1000);
}

}  // namespace
}  // namespace corvantis
