/*
 * Checks the decision which sessions get their window started again, and the marker whose presence
 * asks for such a start. The decision is exercised on hand-built records against a fixed clock, so
 * waits are tested to the millisecond without sleeping. The marker cases work on real paths in a
 * temporary folder and show that presence alone counts: a created marker is empty, and a folder at
 * its path counts too.
 */
#include "service/restart_marker.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

constexpr std::uint64_t kNow = 1000000000;

// A sinceStart of 0 stands for a session with no start yet, so lastStart stays 0 instead of
// becoming kNow. Other values must stay below kNow, or the subtraction would wrap.
SessionRecord record(std::uint32_t id, bool connected, bool quit, std::uint64_t sinceStart, std::int32_t inARow) {
  SessionRecord r;
  r.sessionId = id;
  r.windowConnected = connected;
  r.windowQuit = quit;
  r.lastStart = sinceStart == 0 ? 0 : kNow - sinceStart;
  r.startsInARow = inARow;
  return r;
}

TEST(DueSessions, DecidesEachRecord) {
  struct Case {
    const char* name;
    SessionRecord record;
    bool watchdogOn;
    bool marker;
    bool due;
  };
  // Each row changes few inputs from its neighbours. A quit window comes back for the marker but
  // not for the watchdog. The wait since the last start is inclusive at its end: after two starts
  // 9999 ms is too early and 10000 ms is due, while a third start raises the wait to 300000 ms.
  const Case cases[] = {
      {"watchdog off, no marker", record(1, false, false, 0, 0), false, false, false},
      {"watchdog on, never started", record(1, false, false, 0, 0), true, false, true},
      {"marker alone", record(1, false, false, 0, 0), false, true, true},
      {"connected", record(1, true, false, 0, 0), true, true, false},
      {"quit, watchdog on", record(1, false, true, 0, 0), true, false, false},
      {"quit, marker", record(1, false, true, 0, 0), true, true, true},
      {"quit, marker, watchdog off", record(1, false, true, 0, 0), false, true, true},
      {"9999 ms after the second start", record(1, false, false, 9999, 2), true, false, false},
      {"10000 ms after the second start", record(1, false, false, 10000, 2), true, false, true},
      {"10000 ms after the third start", record(1, false, false, 10000, 3), true, false, false},
      {"299999 ms after the third start", record(1, false, false, 299999, 3), true, false, false},
      {"300000 ms after the third start", record(1, false, false, 300000, 3), true, false, true},
      {"back-off holds with the marker too", record(1, false, true, 5000, 0), true, true, false},
  };
  for (const Case& c : cases) {
    const auto due = dueSessions({c.record}, c.watchdogOn, c.marker, kNow);
    EXPECT_EQ(due.size(), c.due ? 1u : 0u) << c.name;
    // EXPECT does not stop the test, so the empty check keeps due[0] from being read after a
    // missing result.
    if (c.due && !due.empty()) {
      EXPECT_EQ(due[0], 1u) << c.name;
    }
  }
}

TEST(DueSessions, KeepsRecordOrderAndTakesTheDifferenceUnsigned) {
  std::vector<SessionRecord> records = {record(7, false, false, 0, 0), record(3, true, false, 0, 0),
                                        record(5, false, false, 20000, 1), record(2, false, false, 0, 0)};
  // Session 3 is dropped as connected and 5 is past its wait at 20000 ms. The rest keep their
  // input order, not sorted by id.
  EXPECT_EQ(dueSessions(records, true, false, kNow), (std::vector<std::uint32_t>{7, 5, 2}));

  // A last start "after" now (a clock that went back) gives a huge unsigned difference: due.
  SessionRecord wrapped;
  wrapped.sessionId = 9;
  // With now at 100 the difference is 100 - 2^63, which wraps to 2^63 + 100, far beyond the long
  // wait that five starts in a row bring.
  wrapped.lastStart = 1ull << 63;
  wrapped.startsInARow = 5;
  EXPECT_EQ(dueSessions({wrapped}, true, false, 100), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(dueSessions({}, true, true, kNow).empty());
}

TEST(RestartMarker, CreateSeeAndRemove) {
  test::TempFolder folder;
  const std::wstring marker = folder.child(L"restart-window");
  EXPECT_FALSE(restartMarkerPresent(marker));
  ASSERT_TRUE(createRestartMarker(marker));
  EXPECT_TRUE(restartMarkerPresent(marker));
  EXPECT_TRUE(test::readFileBytes(marker).empty());
  // Creating again replaces the file, even one that has content.
  ASSERT_TRUE(test::writeFileBytes(marker, "old"));
  ASSERT_TRUE(createRestartMarker(marker));
  EXPECT_TRUE(test::readFileBytes(marker).empty());
  EXPECT_TRUE(removeRestartMarker(marker));
  EXPECT_FALSE(restartMarkerPresent(marker));
  EXPECT_TRUE(removeRestartMarker(marker)) << "an absent marker counts as removed";
}

TEST(RestartMarker, AFolderCountsAsPresentAndIsNotRemovable) {
  test::TempFolder folder;
  const std::wstring marker = folder.child(L"restart-window");
  ASSERT_TRUE(CreateDirectoryW(marker.c_str(), nullptr));
  EXPECT_TRUE(restartMarkerPresent(marker));
  // Removing and creating both work on a file, so a folder at the path makes each fail, though it
  // is reported as present.
  EXPECT_FALSE(removeRestartMarker(marker));
  EXPECT_FALSE(createRestartMarker(marker));
  EXPECT_FALSE(restartMarkerPresent(folder.child(L"missing\\restart-window")));
}

TEST(RestartMarker, LiesInTheMachineFolder) {
  const std::wstring machine = programDataDir();
  // Stops here when the machine folder is unknown, since the comparison below would then say
  // nothing about where the marker lies.
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(restartWindowMarker(), machine + L"\\restart-window");
}

}  // namespace
}  // namespace corvantis::service
