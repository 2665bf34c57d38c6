// One standard user's programs send the largest request the pipe reads (8 MiB of rules' parent
// notes) back to back on every connection the user's programs may hold, which the user's request
// budget refuses after its longest pause. Meanwhile an administrator's and another user's 1 MiB rule requests are
// answered within a second, and a stop of the service during the flood takes no longer than one
// without it. Two users' programs that send the length of the largest request and then trickle its
// bytes keep no third user's large requests waiting either. The service runs in this process over a
// recording host (pipe_test_service.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "service/kind_bodies.h"
#include "service/log_files.h"
#include "service/pipe_test_service.h"
#include "service/pipe_test_support.h"

namespace corvantis {
namespace {

using namespace test::pipe_service;
using pipe::testing_support::eventually;

constexpr DWORD kAnswerLimitMs = 1000;

// Parent notes of made-up rules, as many pairs as make `bytes` (at most); past the kind's bounds
// when that is more than they allow.
proto::Bytes parentNotes(std::size_t bytes) {
  using test::kind_bodies::fieldOf;
  using test::kind_bodies::itemChars;
  using test::kind_bodies::longPath;
  const std::size_t chars = itemChars(fieldOf(proto::Request::RulesSetParents, L"parent notes"), 2);
  proto::Bytes out = kindOnly(proto::Request::RulesSetParents);
  for (std::size_t i = 0;; ++i) {
    proto::Bytes pair;
    proto::writeText(pair, longPath(i, chars));
    proto::writeText(pair, longPath(i, chars, L"parent.exe"));
    if (out.size() + pair.size() > bytes) return out;
    out += pair;
  }
}

// A standard user's program as the pipe admits it.
pipe::ClientInfo userOf(const wchar_t* sid) {
  pipe::ClientInfo client;
  client.session = kSession;
  client.userSid = sid;
  return client;
}

// The user's other programs, with every connection they may hold, sending the request back to back.
void startFlood(Programs& programs, TestService& service, const proto::Bytes& request) {
  const std::wstring file = service.folder() + L"\\flood-request.bin";
  ASSERT_TRUE(test::writeAll(file, request));
  const std::size_t programCount =
      (pipe::Places::perUser - pipe::Places::keptForOwnWindow) / pipe::Server::maxPerProcess;
  for (std::size_t i = 0; i < programCount; ++i) {
    ASSERT_TRUE(programs.start(L"snapshot_flood_probe.exe",
                               std::to_wstring(pipe::Server::maxPerProcess) + L" {stop} 600000 0 0 \"\" \"" + file + L"\"",
                               service.pipeName()));
  }
}

TEST(PipeFrameFlood, OtherUsersLargeRequestsAreAnsweredDuringOneUsersFloodOfTheLargest) {
  constexpr DWORD kPeriodMs = 6000;
  TestService service(L"frames");
  ASSERT_TRUE(service.ready());
  const proto::Bytes largest = parentNotes(pipe::kRequestLimit);
  ASSERT_GT(largest.size(), pipe::kRequestLimit - 4096);
  const proto::Bytes oneMiB = parentNotes(1048576);
  ASSERT_LE(oneMiB.size(), test::largestRequest(proto::Request::RulesSetParents).size()) << "within the bounds";
  double cpu = test::processCpuSeconds();
  Sleep(kPeriodMs / 2);
  const double idleCores = (test::processCpuSeconds() - cpu) / (kPeriodMs / 2000.0);

  Programs flood(L"frames");
  startFlood(flood, service, largest);
  // Past the budget's wait: some frames have been answered busy, the others refused by the budget.
  Sleep(static_cast<DWORD>(service.service().pipeServer().timeouts().budgetWaitMs) + 2000);
  ASSERT_TRUE(flood.allRunning());
  cpu = test::processCpuSeconds();
  const double began = steadyMilliseconds();
  const pipe::Server& server = service.service().pipeServer();
  const std::uint64_t busyBefore = server.busyCount();
  const std::uint64_t refusedBefore =
      service.service().requestContext().refusals[requestKindIndex(proto::Request::RulesSetParents)].load();
  for (const Who& who : {kAdministratorWindow, kOtherUsersWindow}) {
    service.connectAs(who);
    std::vector<double> times;
    // Three: four would spend the other user's own request budget.
    for (int i = 0; i < 3; ++i) {
      std::wstring reason;
      times.push_back(timedRequest(service.pipeName(), oneMiB, kAnswerLimitMs, reason));
      EXPECT_GE(times.back(), 0) << toUtf8(who.sid) << ": not answered within the limit, or refused: "
                                 << toUtf8(reason);
      Sleep(300);
    }
    std::sort(times.begin(), times.end());
    std::printf("%ls's 1 MiB rule request during the flood: median %.1f ms, slowest %.1f ms (-1: none in %lu ms)\n",
                who.sid, times[times.size() / 2], times.back(), static_cast<unsigned long>(kAnswerLimitMs));
  }
  const double spent = steadyMilliseconds() - began;
  if (spent < kPeriodMs) Sleep(static_cast<DWORD>(kPeriodMs - spent));
  const double seconds = (steadyMilliseconds() - began) / 1000;
  const double floodCores = (test::processCpuSeconds() - cpu) / seconds;
  const std::uint64_t refused =
      service.service().requestContext().refusals[requestKindIndex(proto::Request::RulesSetParents)].load() -
      refusedBefore;
  const std::uint64_t busy = server.busyCount() - busyBefore;
  std::printf("the flood over %.1f s: %llu refusals of the budget and %llu busy answers, each of %.1f MiB read; "
              "%.3f cores over idle\n",
              seconds, static_cast<unsigned long long>(refused), static_cast<unsigned long long>(busy),
              static_cast<double>(largest.size()) / 1048576.0, floodCores - idleCores);
  EXPECT_GT(refused, 0u) << "the flood was refused by the user's budget";
  // The aim of every flood of one user's requests.
  EXPECT_LE(floodCores - idleCores, 0.25);
  flood.end();
}

TEST(PipeFrameFlood, AStopDuringAFloodOfRefusalsTakesItsUsualTime) {
  double usual = 0;
  {
    TestService quiet(L"frames-quiet");
    ASSERT_TRUE(quiet.ready());
    usual = quiet.stop();
  }
  TestService service(L"frames-stop");
  ASSERT_TRUE(service.ready());
  Programs flood(L"frames-stop");
  startFlood(flood, service, parentNotes(pipe::kRequestLimit));
  Sleep(3000);  // the refusals' pauses under way on every connection
  ASSERT_TRUE(flood.allRunning());
  const double during = service.stop();
  std::printf("stop: %.0f ms without a flood, %.0f ms during one\n", usual, during);
  // The refusals wait up to two seconds each; a stop ends every wait at once.
  EXPECT_LE(during, usual + 500);
  flood.end();
}

// Two standard users' programs, each user's with every connection its programs may hold, send the
// length of the largest request and then its bytes one every half second, and connect again
// whenever the service ends a connection: each user's share of the frame budget is as much as the
// two users' programs together may hold of the standard users' pool. Throughout, with the pipe's
// own times (past the granted frames' window and past the frame time-out), a third user's 1 MiB and
// 100 kB rule requests and an administrator's 1 MiB one are answered within a second.
TEST(PipeFrameFlood, OtherUsersLargeRequestsAreAnsweredWhileTwoUsersTrickleTheLargestFrames) {
  TestService service(L"trickle");
  ASSERT_TRUE(service.ready());
  const pipe::Server& server = service.service().pipeServer();
  ASSERT_GE(server.timeouts().frameMs, 10000) << "the pipe's own times";
  const proto::Bytes oneMiB = parentNotes(1048576);
  const proto::Bytes hundredKB = parentNotes(100000);
  const std::wstring arguments = L"trickle-large " + std::to_wstring(pipe::Server::maxPerProcess) + L" {stop} 600000 " +
                                 std::to_wstring(static_cast<std::uint32_t>(proto::Request::RulesSetParents)) + L" 500";
  const std::size_t programCount =
      (pipe::Places::perUser - pipe::Places::keptForOwnWindow) / pipe::Server::maxPerProcess;
  Programs first(L"trickle-first", kFloodingUser);
  Programs second(L"trickle-second", kSecondFloodingUser);
  for (Programs* programs : {&first, &second}) {
    for (std::size_t i = 0; i < programCount; ++i) {
      ASSERT_TRUE(programs->start(L"pipe_hold_probe.exe", arguments, service.pipeName()));
    }
  }
  // The flood holds a whole share: one user's trickling frame has its room.
  ASSERT_TRUE(eventually([&] { return server.frameBudget().inUse() >= pipe::Server::kFrameShareBytes; },
                         std::chrono::seconds(30)))
      << "the flood holds " << server.frameBudget().inUse() << " bytes";
  // Both users' frames are given room in turn.
  std::atomic<bool> sampling{true};
  std::atomic<bool> heldByFirst{false};
  std::atomic<bool> heldBySecond{false};
  std::thread sampler([&] {
    while (sampling.load()) {
      if (server.frameBudget().heldBy(pipe::placeKey(userOf(kFloodingUser))) > 0) heldByFirst = true;
      if (server.frameBudget().heldBy(pipe::placeKey(userOf(kSecondFloodingUser))) > 0) heldBySecond = true;
      Sleep(50);
    }
  });
  const double began = steadyMilliseconds();
  struct Asked {
    Who who;
    const proto::Bytes* request;
    const char* what;
  };
  const Asked asked[] = {{kOtherUsersWindow, &oneMiB, "1 MiB"},
                         {kOtherUsersWindow, &hundredKB, "100 kB"},
                         {kAdministratorWindow, &oneMiB, "1 MiB"}};
  std::size_t heldAtMoments = 0;
  const DWORD moments[] = {0, 3000, 6000, 12000};
  for (const DWORD at : moments) {
    const double now = steadyMilliseconds() - began;
    if (now < at) Sleep(static_cast<DWORD>(at - now));
    const std::size_t held = server.frameBudget().inUse();
    if (held >= pipe::Server::kFrameShareBytes) ++heldAtMoments;
    for (const Asked& ask : asked) {
      service.connectAs(ask.who);
      std::wstring reason;
      const double ms = timedRequest(service.pipeName(), *ask.request, kAnswerLimitMs, reason);
      std::printf("at %5.0f ms (the flood held %.1f MiB): %ls's %s rule request %s in %.1f ms %ls\n",
                  steadyMilliseconds() - began, static_cast<double>(held) / 1048576.0, ask.who.sid, ask.what,
                  ms >= 0 ? "answered" : "NOT ANSWERED", ms, reason.c_str());
      EXPECT_GE(ms, 0) << "at " << at << " ms: " << toUtf8(ask.who.sid) << "'s " << ask.what
                       << " request: not answered within the limit, or refused: " << toUtf8(reason);
    }
  }
  sampling = false;
  sampler.join();
  std::printf("the flood held a share's room at %zu of %zu moments; %llu busy answers\n", heldAtMoments,
              std::size(moments), static_cast<unsigned long long>(server.busyCount()));
  EXPECT_TRUE(heldByFirst.load() && heldBySecond.load()) << "each flooding user's frames had room in turn";
  EXPECT_TRUE(first.allRunning() && second.allRunning()) << "the flood lasted the whole test";
}

}  // namespace
}  // namespace corvantis
