// One standard user's programs send the largest request the pipe reads (8 MiB of rules' parent
// notes) back to back on every connection the user's programs may hold, which the user's request
// budget refuses after its longest pause. Meanwhile an administrator's and another user's 1 MiB rule requests are
// answered within a second, and a stop of the service during the flood takes no longer than one
// without it. A few users' programs that send the length of a large request and then its bytes
// slowly, or half of it at once and the rest slowly, keep no other user's large requests waiting
// either, and a frame's room in the frame budget stays within a step of what was sent of it. The
// service runs in this process over a recording host (pipe_test_service.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "programs/probe_pipe_io.h"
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

// A status request with padding behind it to make `bytes`: read through the frame budget like any
// large request, and answered at once whoever asks how often.
proto::Bytes paddedStatus(std::size_t bytes) {
  const proto::Bytes kind = kindOnly(proto::Request::Status);
  return kind + proto::Bytes(bytes - std::min(bytes, kind.size()), 'p');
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

const wchar_t* const kFloodingUsers[] = {kFloodingUser, kSecondFloodingUser, kThirdFloodingUser};

// How a flooding user's programs send large rule requests: the length, the kind and the first
// `burstBytes` of the body at once, then `bytesPerTick` every `tickMs`.
struct SlowFrames {
  std::uint32_t frameBytes;
  std::uint32_t bytesPerTick;
  std::uint32_t tickMs;
  std::uint32_t burstBytes = 0;
};

// The first `users` flooding users' other programs, each user's with every connection they may
// hold, sending frames so and connecting again whenever the service ends a connection.
void startSlowFrames(TestService& service, std::size_t users, const SlowFrames& frames,
                     std::vector<std::unique_ptr<Programs>>& flooding) {
  ASSERT_LE(users, std::size(kFloodingUsers));
  const std::wstring arguments =
      L"trickle-large " + std::to_wstring(pipe::Server::maxPerProcess) + L" {stop} 600000 " +
      std::to_wstring(static_cast<std::uint32_t>(proto::Request::RulesSetParents)) + L" " +
      std::to_wstring(frames.tickMs) + L" \"\" " + std::to_wstring(frames.frameBytes) + L" " +
      std::to_wstring(frames.bytesPerTick) + L" " + std::to_wstring(frames.burstBytes);
  const std::size_t programCount =
      (pipe::Places::perUser - pipe::Places::keptForOwnWindow) / pipe::Server::maxPerProcess;
  for (std::size_t user = 0; user < users; ++user) {
    flooding.push_back(std::make_unique<Programs>(L"slow-frames-" + std::to_wstring(user), kFloodingUsers[user]));
    for (std::size_t i = 0; i < programCount; ++i) {
      ASSERT_TRUE(flooding.back()->start(L"pipe_hold_probe.exe", arguments, service.pipeName()));
    }
  }
}

// What the first `users` flooding users hold of the frame budget, looked at every 50 ms while it
// lives: whether each held room, the most the budget held, and how often they held so much of the
// standard pool that another user's 1 MiB request would not fit beside them.
class HeldSampler {
 public:
  HeldSampler(const pipe::Server& server, std::size_t users) : held_(users) {
    thread_ = std::thread([this, &server, users] {
      while (sampling_.load()) {
        std::size_t flooders = 0;
        for (std::size_t user = 0; user < users; ++user) {
          const std::size_t bytes = server.frameBudget().heldBy(pipe::placeKey(userOf(kFloodingUsers[user])));
          if (bytes > 0) held_[user] = true;
          flooders += bytes;
        }
        most_ = std::max(most_.load(), server.frameBudget().inUse());
        ++samples_;
        if (flooders + 1048576 > pipe::Server::kStandardFrameBytes) ++full_;
        Sleep(50);
      }
    });
  }
  ~HeldSampler() { stop(); }
  HeldSampler(const HeldSampler&) = delete;
  HeldSampler& operator=(const HeldSampler&) = delete;
  void stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
  }
  bool held(std::size_t user) const { return held_[user].load(); }
  std::size_t most() const { return most_.load(); }
  double fullShare() const {
    return samples_.load() == 0 ? 0 : static_cast<double>(full_.load()) / static_cast<double>(samples_.load());
  }

 private:
  std::atomic<bool> sampling_{true};
  std::vector<std::atomic<bool>> held_;
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> samples_{0};
  std::atomic<std::size_t> full_{0};
  std::thread thread_;
};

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

// A few standard users' programs, each user's with every connection its programs may hold, send
// the length of a large request and then its bytes slowly, and connect again whenever the service
// ends a connection: two users trickling the largest frames or 6 MiB ones a byte every half second
// (together as much as the standard users' pool), and three users sending 4 MiB frames at 160 KiB
// every 1.8 s, a little faster than a frame given room must come. Throughout, with the pipe's own
// times (past the granted frames' window and past the frame time-out), a fourth user's 1 MiB and
// 100 kB rule requests and an administrator's 1 MiB one are answered within a second, and so is an
// administrator's 6 MiB frame (refused for its size, past the kind's bounds): none of them busy.
TEST(PipeFrameFlood, OtherUsersLargeRequestsAreAnsweredWhileAFewUsersSendLargeFramesSlowly) {
  struct Case {
    const char* name;
    std::size_t users;
    SlowFrames frames;
  };
  const Case cases[] = {
      {"two users trickle the largest frames", 2, {pipe::kRequestLimit, 1, 500}},
      {"two users trickle 6 MiB frames", 2, {6291456, 1, 500}},
      {"three users send 4 MiB frames at 160 KiB every 1.8 s", 3, {4194304, 163840, 1800}},
  };
  const proto::Bytes oneMiB = parentNotes(1048576);
  const proto::Bytes hundredKB = parentNotes(100000);
  const proto::Bytes sixMiB = parentNotes(6291456);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("%s:\n", c.name);
    TestService service(L"slow-frames");
    ASSERT_TRUE(service.ready());
    const pipe::Server& server = service.service().pipeServer();
    ASSERT_GE(server.timeouts().frameMs, 10000) << "the pipe's own times";
    std::vector<std::unique_ptr<Programs>> flooding;
    startSlowFrames(service, c.users, c.frames, flooding);
    ASSERT_FALSE(HasFatalFailure());
    // Every flooding user's frames are given room in turn.
    HeldSampler sampler(server, c.users);
    ASSERT_TRUE(eventually([&] { return server.frameBudget().inUse() > 0; }, std::chrono::seconds(30)))
        << "the flood holds room";
    Sleep(2000);  // every connection's frame under way
    const double began = steadyMilliseconds();
    struct Asked {
      Who who;
      const proto::Bytes* request;
      const char* what;
    };
    const Asked asked[] = {{kOtherUsersWindow, &oneMiB, "1 MiB"},
                           {kOtherUsersWindow, &hundredKB, "100 kB"},
                           {kAdministratorWindow, &oneMiB, "1 MiB"},
                           {kAdministratorWindow, &sixMiB, "6 MiB"}};
    std::vector<double> times;
    std::size_t late = 0;
    std::size_t busy = 0;
    const DWORD moments[] = {0, 3000, 6000, 12000};
    for (const DWORD at : moments) {
      const double now = steadyMilliseconds() - began;
      if (now < at) Sleep(static_cast<DWORD>(at - now));
      const std::size_t held = server.frameBudget().inUse();
      for (const Asked& ask : asked) {
        service.connectAs(ask.who);
        std::wstring reason;
        // Timed past the limit, to tell how late a late answer is.
        const double ms =
            timedRequest(service.pipeName(), *ask.request, 4 * kAnswerLimitMs, reason, ask.request == &sixMiB);
        std::printf("  at %5.0f ms (the flood held %.1f MiB): %ls's %s rule request %s in %.1f ms %ls\n",
                    steadyMilliseconds() - began, static_cast<double>(held) / 1048576.0, ask.who.sid, ask.what,
                    ms >= 0 ? "answered" : "NOT ANSWERED", ms, reason.substr(0, 80).c_str());
        if (reason.find(pipe::kBusyText) != std::wstring::npos) ++busy;
        if (ms < 0 || ms > kAnswerLimitMs) ++late;
        if (ms >= 0) times.push_back(ms);
        EXPECT_TRUE(ms >= 0 && ms <= kAnswerLimitMs)
            << "at " << at << " ms: " << toUtf8(ask.who.sid) << "'s " << ask.what << " request: "
            << (ms >= 0 ? "answered after " + std::to_string(ms) + " ms" : "refused or not answered: " + toUtf8(reason));
      }
    }
    sampler.stop();
    std::sort(times.begin(), times.end());
    std::printf("  %zu of %zu answered late or not at all, %zu busy; answers: median %.1f ms, slowest %.1f ms; the "
                "budget held at most %.1f MiB; %llu busy answers in all\n",
                late, std::size(moments) * std::size(asked), busy, times.empty() ? -1.0 : times[times.size() / 2],
                times.empty() ? -1.0 : times.back(), static_cast<double>(sampler.most()) / 1048576.0,
                static_cast<unsigned long long>(server.busyCount()));
    for (std::size_t user = 0; user < c.users; ++user) {
      EXPECT_TRUE(sampler.held(user)) << toUtf8(kFloodingUsers[user]) << "'s frames had room in turn";
      EXPECT_TRUE(flooding[user]->allRunning()) << "the flood lasted the whole test";
    }
  }
}

// One standard user's program sends the largest request, half of it at once and then the rest in
// pieces. The room its frame holds in the frame budget stays within a step of what it has sent.
// Sent fast enough to end well within the frame's time, it is read whole and answered; sent at
// 136 KiB every 1.9 s, with which it could never end in time, its room goes back long before the
// frame's time-out.
TEST(PipeFrameFlood, ALargeFramesRoomStaysWithinAStepOfWhatItSent) {
  constexpr std::size_t kBurst = 4194304;
  struct Case {
    const char* name;
    std::size_t piece;
    DWORD tickMs;
    bool answered;
  };
  const Case cases[] = {
      {"the rest at 512 KiB every half second", 524288, 500, true},
      {"the rest at 136 KiB every 1.9 s", 139264, 1900, false},
  };
  proto::Bytes frame;
  ASSERT_TRUE(pipe::buildFrame(paddedStatus(pipe::kRequestLimit), frame));
  const std::wstring key = pipe::placeKey(userOf(kFloodingUser));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service(L"frame-room");
    ASSERT_TRUE(service.ready());
    const pipe::Server& server = service.service().pipeServer();
    const long long frameMs = server.timeouts().frameMs;
    ASSERT_GE(frameMs, 10000) << "the pipe's own times";
    service.connectAs(Who{kFloodingUser, false, false});
    Handle pipe(CreateFileW(service.pipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr));
    ASSERT_TRUE(pipe.valid());
    std::atomic<std::size_t> sent{0};  // the write under way counted
    std::atomic<double> burstAt{-1};
    std::atomic<bool> done{false};
    std::atomic<bool> replied{false};
    std::wstring reason;
    const double began = steadyMilliseconds();
    std::thread writer([&] {
      bool ok = true;
      for (std::size_t at = 0; ok && at < frame.size();) {
        const std::size_t size = std::min(frame.size() - at, at == 0 ? pipe::kFrameHeaderBytes + kBurst : c.piece);
        if (at > 0) Sleep(c.tickMs);
        sent = at + size;
        ok = moveAll(pipe.get(), true, frame.data() + at, static_cast<DWORD>(size));
        at += size;
        if (burstAt.load() < 0) burstAt = steadyMilliseconds() - began;
      }
      char header[pipe::kFrameHeaderBytes];
      if (ok && moveAll(pipe.get(), false, header, sizeof(header))) {
        proto::Bytes reply(pipe::frameLength(reinterpret_cast<const unsigned char*>(header)), '\0');
        if (moveAll(pipe.get(), false, reply.data(), static_cast<DWORD>(reply.size()))) {
          proto::Reader reader;
          proto::readReply(reply, reader, reason);
          replied = true;
        }
      }
      done = true;
    });
    // The room held is looked at before what was sent: both only grow while the frame is read.
    long long worst = 0;
    std::size_t worstHeld = 0;
    std::size_t worstSent = 0;
    double roomBackMs = -1;
    bool heldAny = false;
    while (!done.load() && steadyMilliseconds() - began < frameMs + 10000) {
      const std::size_t held = server.frameBudget().heldBy(key);
      const std::size_t nowSent = sent.load();
      const long long ahead = static_cast<long long>(held) - static_cast<long long>(nowSent);
      if (ahead > worst) {
        worst = ahead;
        worstHeld = held;
        worstSent = nowSent;
      }
      heldAny = heldAny || held > 0;
      if (held == 0 && heldAny && roomBackMs < 0 && burstAt.load() >= 0) {
        roomBackMs = steadyMilliseconds() - began - burstAt.load();
      }
      Sleep(2);
    }
    if (!done.load()) CancelIoEx(pipe.get(), nullptr);
    writer.join();
    std::printf("%s: the room ran ahead of what was sent by %.0f KiB at most (%.2f MiB held, %.2f MiB sent); %s; "
                "the room went back %.0f ms after the half sent at once\n",
                c.name, static_cast<double>(worst) / 1024.0, static_cast<double>(worstHeld) / 1048576.0,
                static_cast<double>(worstSent) / 1048576.0, replied.load() ? "answered" : "not answered",
                roomBackMs);
    EXPECT_LE(worst, static_cast<long long>(pipe::Server::kFrameStepBytes))
        << "held " << worstHeld << " bytes of room with " << worstSent << " sent";
    EXPECT_TRUE(heldAny);
    if (c.answered) {
      EXPECT_TRUE(replied.load()) << "read whole within its time";
      EXPECT_EQ(reason.find(pipe::kBusyText), std::wstring::npos) << toUtf8(reason);
    } else {
      EXPECT_FALSE(replied.load());
      EXPECT_GE(roomBackMs, 0) << "its room went back";
      EXPECT_LE(roomBackMs, frameMs / 2 + 1000) << "long before the frame's time-out";
    }
  }
}

// Two and three standard users' programs, each user's with every connection its programs may hold,
// send the largest requests half at once and the rest at a little more than a frame given room
// must bring (136 KiB every 1.9 s), connecting again whenever the service ends a connection.
// Meanwhile, for longer than the frame time-out, another user's 1 MiB and 100 kB requests and an
// administrator's 6 MiB ones are asked a round every 1.5 s: every one is answered, none busy, and
// nine in ten of each within a second (a loaded machine may hold one up now and then; frames that
// held the pool kept half of them or all waiting for seconds), and the flooding users seldom leave
// the standard pool too little for another user's 1 MiB request.
TEST(PipeFrameFlood, OtherUsersAreAnsweredWhileAFewUsersSendHalfOfEachLargeFrameAtOnceAndTheRestSlowly) {
  constexpr int kRounds = 10;
  constexpr DWORD kRoundMs = 1500;
  // Past the limit, to tell how late a late answer is, and rounds cut short past twice their time.
  constexpr DWORD kTimedMs = 12000;
  constexpr double kRoundsLimitMs = 2.0 * kRounds * kRoundMs;
  const SlowFrames frames{pipe::kRequestLimit, 139264, 1900, 4194304};
  struct Case {
    const char* name;
    std::size_t users;
  };
  const Case cases[] = {{"two users", 2}, {"three users", 3}};
  struct Asked {
    Who who;
    proto::Bytes request;
    const char* what;
  };
  const Asked asked[] = {{kOtherUsersWindow, paddedStatus(1048576), "1 MiB"},
                         {kOtherUsersWindow, paddedStatus(100000), "100 kB"},
                         {kAdministratorWindow, paddedStatus(6291456), "6 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::printf("%s send 8 MiB frames, 4 MiB at once and then 136 KiB every 1.9 s:\n", c.name);
    TestService service(L"burst-frames");
    ASSERT_TRUE(service.ready());
    const pipe::Server& server = service.service().pipeServer();
    ASSERT_GE(server.timeouts().frameMs, 10000) << "the pipe's own times";
    ASSERT_GT(static_cast<long long>(kRounds * kRoundMs), server.timeouts().frameMs) << "past the frame time-out";
    ASSERT_LT(server.timeouts().budgetWaitMs + server.timeouts().busyPauseMs, kTimedMs) << "a busy answer is seen";
    std::vector<std::unique_ptr<Programs>> flooding;
    startSlowFrames(service, c.users, frames, flooding);
    ASSERT_FALSE(HasFatalFailure());
    HeldSampler sampler(server, c.users);
    ASSERT_TRUE(eventually([&] { return server.frameBudget().inUse() > 0; }, std::chrono::seconds(30)))
        << "the flood holds room";
    Sleep(2000);  // every connection's frame under way
    std::vector<std::vector<double>> times(std::size(asked));
    std::vector<std::size_t> busy(std::size(asked), 0);
    const double cpu = test::processCpuSeconds();
    const double began = steadyMilliseconds();
    for (int round = 0; round < kRounds && steadyMilliseconds() - began < kRoundsLimitMs; ++round) {
      const double now = steadyMilliseconds() - began;
      if (now < round * kRoundMs) Sleep(static_cast<DWORD>(round * kRoundMs - now));
      for (std::size_t i = 0; i < std::size(asked); ++i) {
        service.connectAs(asked[i].who);
        std::wstring reason;
        times[i].push_back(timedRequest(service.pipeName(), asked[i].request, kTimedMs, reason, true));
        if (reason.find(pipe::kBusyText) != std::wstring::npos) ++busy[i];
      }
    }
    const double cores = (test::processCpuSeconds() - cpu) / ((steadyMilliseconds() - began) / 1000);
    sampler.stop();
    for (std::size_t i = 0; i < std::size(asked); ++i) {
      std::vector<double> sorted = times[i];
      for (double& ms : sorted) ms = ms < 0 ? kTimedMs : ms;
      std::sort(sorted.begin(), sorted.end());
      const auto within = static_cast<std::size_t>(
          std::count_if(times[i].begin(), times[i].end(), [](double ms) { return ms >= 0 && ms <= kAnswerLimitMs; }));
      const auto unanswered =
          static_cast<std::size_t>(std::count_if(times[i].begin(), times[i].end(), [](double ms) { return ms < 0; }));
      std::printf("  %ls's %s requests: %zu of %zu within a second, %zu not answered in %lu ms (%zu busy); median "
                  "%.1f ms, 9 in 10 within %.1f ms, slowest %.1f ms\n",
                  asked[i].who.sid, asked[i].what, within, times[i].size(), unanswered,
                  static_cast<unsigned long>(kTimedMs), busy[i], sorted[sorted.size() / 2],
                  sorted[std::max<std::size_t>(sorted.size() * 9 / 10, 1) - 1], sorted.back());
      EXPECT_EQ(busy[i], 0u) << toUtf8(asked[i].who.sid) << "'s " << asked[i].what << " requests answered busy";
      EXPECT_EQ(unanswered, 0u) << toUtf8(asked[i].who.sid) << "'s " << asked[i].what << " requests not answered";
      EXPECT_GE(within, static_cast<std::size_t>(kRounds * 9 / 10))
          << toUtf8(asked[i].who.sid) << "'s " << asked[i].what << " requests within a second";
    }
    std::printf("  the flooding users left less than 1 MiB of the standard pool %.0f%% of the time; the budget held "
                "at most %.1f MiB; %llu busy answers in all; the service and this test %.2f cores\n",
                100 * sampler.fullShare(), static_cast<double>(sampler.most()) / 1048576.0,
                static_cast<unsigned long long>(server.busyCount()), cores);
    EXPECT_LE(sampler.fullShare(), 0.25) << "the flooding users held the standard pool";
    for (std::size_t user = 0; user < c.users; ++user) {
      EXPECT_TRUE(sampler.held(user)) << toUtf8(kFloodingUsers[user]) << "'s frames had room in turn";
      EXPECT_TRUE(flooding[user]->allRunning()) << "the flood lasted the whole test";
    }
  }
}

// Every place standard users may hold together is a large frame that waits for room in the frame
// budget (waits and frames without a bound; the frames given room trickle and keep it). Meanwhile
// the service stays near idle, and an administrator's 100 kB requests, each given room and giving
// it back, are answered as often as with nobody waiting: a grant and a give-back wake only the
// frames they concern.
TEST(PipeFrameFlood, FramesWaitingForRoomCostNoCpuAndSlowNoAdministrator) {
  pipe::Server::Timeouts timeouts;
  timeouts.budgetWaitMs = 600000;
  timeouts.frameMs = 600000;
  timeouts.grantedWindowMs = -1;
  TestService service(L"waiting", timeouts);
  ASSERT_TRUE(service.ready());
  const pipe::Server& server = service.service().pipeServer();
  // A status request with 100 kB behind it: read through the budget and answered at once.
  const proto::Bytes request = paddedStatus(100004);
  constexpr double kSeconds = 5;
  // The requests answered on one administrator's connection in kSeconds, and the cores spent.
  const auto administratorsRate = [&](double& cores) {
    service.connectAs(kAdministratorWindow);
    pipe::Client client;
    if (!client.connect(service.pipeName(), 5000)) return std::size_t{0};
    const double cpu = test::processCpuSeconds();
    const double began = steadyMilliseconds();
    std::size_t answered = 0;
    proto::Bytes reply;
    while (steadyMilliseconds() - began < kSeconds * 1000 && client.transact(request, reply)) ++answered;
    cores = (test::processCpuSeconds() - cpu) / ((steadyMilliseconds() - began) / 1000);
    return answered;
  };
  const auto idleCores = [&] {
    const double cpu = test::processCpuSeconds();
    Sleep(3000);
    return (test::processCpuSeconds() - cpu) / 3;
  };
  const double quiet = idleCores();
  double quietCores = 0;
  const std::size_t quietRate = administratorsRate(quietCores);
  ASSERT_GT(quietRate, 0u);

  // Standard users with every place their other programs may hold, 224 in all.
  const std::size_t perUser = pipe::Places::perUser - pipe::Places::keptForOwnWindow;
  const std::size_t places = pipe::Places::inAll - pipe::Places::keptForAdministrators;
  std::vector<std::wstring> users;
  for (std::size_t held = 0; held < places; held += perUser) users.push_back(L"S-1-5-21-7-7-8-" + std::to_wstring(2000 + users.size()));
  std::vector<std::unique_ptr<Programs>> waiting;
  const std::wstring arguments = L"trickle-large " + std::to_wstring(pipe::Server::maxPerProcess) +
                                 L" {stop} 600000 " + std::to_wstring(static_cast<std::uint32_t>(proto::Request::Status)) +
                                 L" 1000";
  std::size_t started = 0;
  for (const std::wstring& user : users) {
    waiting.push_back(std::make_unique<Programs>(L"waiting-" + std::to_wstring(waiting.size()), user.c_str()));
    for (std::size_t i = 0; i < perUser / pipe::Server::maxPerProcess && started < places; ++i) {
      ASSERT_TRUE(waiting.back()->start(L"pipe_hold_probe.exe", arguments, service.pipeName()));
      started += pipe::Server::maxPerProcess;
    }
  }
  ASSERT_TRUE(eventually([&] { return server.connectionCount() >= places && server.frameBudget().waiting() >= places * 3 / 4; },
                         std::chrono::seconds(90)))
      << server.connectionCount() << " connections, " << server.frameBudget().waiting() << " frames waiting";
  Sleep(1000);
  const std::size_t waitingFrames = server.frameBudget().waiting();
  const double waitingIdle = idleCores();
  double waitingCores = 0;
  const std::size_t waitingRate = administratorsRate(waitingCores);
  std::printf("%zu connections, %zu frames waiting, %.1f MiB held: idle %.3f cores (%.3f with nobody waiting); an "
              "administrator's 100 kB requests %zu in %.0f s at %.3f cores (%zu at %.3f cores with nobody waiting)\n",
              server.connectionCount(), waitingFrames, static_cast<double>(server.frameBudget().inUse()) / 1048576.0,
              waitingIdle, quiet, waitingRate, kSeconds, waitingCores, quietRate, quietCores);
  EXPECT_LE(waitingIdle - quiet, 0.05) << "frames waiting for room cost the service nothing";
  // Wide bounds, for a loaded machine: waking every waiting frame on each grant cost 28 times the
  // processor time a request and answered a seventeenth as many.
  ASSERT_GT(waitingRate, 0u);
  EXPECT_GE(static_cast<double>(waitingRate), 0.5 * static_cast<double>(quietRate))
      << "the waiting frames slowed an administrator's requests";
  EXPECT_LE(waitingCores / static_cast<double>(waitingRate), 2 * quietCores / static_cast<double>(quietRate))
      << "each grant woke the waiting frames";
  for (auto& programs : waiting) EXPECT_TRUE(programs->allRunning());
}

}  // namespace
}  // namespace corvantis
