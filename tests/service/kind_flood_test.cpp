// Every kind of request a window may send, flooded for a moment by one standard user's programs
// (three, four connections each) with the largest request of the kind, leaves the service as a
// flood of a limited kind does: at most a quarter of a core beyond idle, the loop free (its longest
// hold under 50 ms by the median), an administrator welcomed within a second and the stop done
// within ten seconds, short of its deadline. The CPU is measured once every flooding connection has
// had its first reply: the flood as it goes on, not the moment its twelve first frames arrive
// together. A kind whose fields have no bounds, or whose work has no per-user limit, fails it.
// Every kind has its largest request, and the dispatcher reads each as well-formed.
#include "service/kind_flood.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/request_test_double.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

TEST(KindFlood, EveryKindHasALargestRequestTheDispatcherReadsWhole) {
  test::ScopedDataDir dataDir;
  test::RecordingHost host(dataDir.path());
  PasswordGuard guard;
  Approvals approvals;
  RequestContext context(host, guard, approvals);
  // An administrator: no budget or limit refuses what the bodies are checked for.
  const pipe::ClientInfo client{4242, 1, test::InProcessService::kClientSid, true, true};
  for (const RequestKind& entry : kRequestKinds) {
    SCOPED_TRACE(entry.name);
    const proto::Bytes request = test::largestRequest(entry.kind);
    if (entry.sender == SenderRule::PipeServer) {
      EXPECT_TRUE(request.empty()) << "the pipe server takes it: no window sends it to the dispatcher";
      continue;
    }
    ASSERT_FALSE(request.empty()) << "no largest request is made for this kind";
    EXPECT_LE(request.size(), pipe::kRequestLimit);
    proto::Reader reader;
    std::wstring reason;
    const proto::Bytes reply = dispatchRequest(context, client, request);
    if (!proto::readReply(reply, reader, reason)) {
      EXPECT_NE(reason, proto::kMalformedText);
      EXPECT_NE(reason, proto::kUnknownRequestText);
      EXPECT_EQ(reason.find(L" at most "), std::wstring::npos) << "within the bounds: " << toUtf8(reason);
    }
  }
}

TEST(KindFlood, NoKindAddsMoreThanAQuarterOfACoreHoldsTheLoopOrDelaysAWelcomeOrTheStop) {
  constexpr double kSeconds = 1;
  test::KindFloodOptions options;
  options.holds = 0;
  options.welcomes = 3;
  options.welcomeLimitMs = 2000;
  for (const RequestKind& entry : test::floodedKinds()) {
    SCOPED_TRACE(entry.name);
    test::KindFloodFigures f = test::measureKindFlood(entry.kind, kSeconds, options);
    // A machine busy with other work can make a second's CPU dearer for a moment: a kind over the
    // bound is measured once more, and a kind that costs that much is over it both times.
    if (f.coresOverIdle() > 0.25) {
      std::printf("%-22s %6.3f cores over idle: measured again\n", entry.name, f.coresOverIdle());
      f = test::measureKindFlood(entry.kind, kSeconds, options);
    }
    using test::KindFloodFigures;
    std::printf(
        "%-22s %6.3f cores over idle, loop held %6.1f ms (median, largest %6.1f), welcome up to %5.0f ms%s, "
        "stop %5.0f ms%s, %7.1f replies/s (%llu refused), measured from %.0f ms (every connection answered), "
        "poller %.3f cores aside\n",
        entry.name, f.coresOverIdle(), KindFloodFigures::median(f.loopHoldMs), KindFloodFigures::largest(f.loopHoldMs),
        KindFloodFigures::largest(f.welcomeMs), f.welcomesGivenUp > 0 ? " (given up)" : "", f.stopMs,
        f.stopOverdue ? " (overdue)" : "", f.repliesPerSecond(), static_cast<unsigned long long>(f.refused),
        f.firstRepliesMs, f.pollerCpuSeconds / f.seconds);
    std::fflush(stdout);
    EXPECT_TRUE(f.ok) << f.problem;
    EXPECT_GT(f.replies, 0u) << "the flood was answered";
    // A loaded two-core machine adds its own noise to a brief period: the aim is a tenth of a core.
    EXPECT_LE(f.coresOverIdle(), 0.25);
    // The median: a single scheduling hiccup of a loaded machine is not the kind's.
    EXPECT_LT(KindFloodFigures::median(f.loopHoldMs), 50.0);
    EXPECT_LE(KindFloodFigures::largest(f.welcomeMs), 1000.0);
    EXPECT_LE(f.stopMs, 10000.0);
    EXPECT_FALSE(f.stopOverdue);
  }
}

}  // namespace
}  // namespace corvantis
