/*
 * Runs the Watchdog one tick at a time in a made-up surrounding. The fixture's hooks read their
 * answers from its fields and write down what the watchdog asks for; a test sets the fields, calls
 * tick() and compares the recorded calls, events and log lines. Time moves only when a test
 * changes now, so each waiting period can be checked to the millisecond. The tests at the end call
 * the free functions for windows, service controls and ages directly.
 */
#include "service/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "service/restart_marker.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

// The service around the watchdog: switches, sessions, windows and clock it can set, and a record of
// what the watchdog did. Launches are recorded, never made.
class WatchdogTest : public ::testing::Test {
 protected:
  // The log is one instance for the whole process; without clearing it, logCount would also find
  // lines of earlier tests.
  void SetUp() override { Log::instance().clear(); }

  // The hooks capture the fixture, so a field changed after make() counts from the next tick on,
  // and the Watchdog must not outlive the test. The initial protection is what the first tick
  // compares the switches with.
  Watchdog make(proto::Protection initial = {}) {
    Watchdog::Hooks h;
    h.watchdogOn = [this] { return on; };
    h.readProtectFlags = [this] { return flags; };
    h.protectProcess = [this](bool value) {
      protectCalls.push_back(value);
      return true;
    };
    h.applyControls = [this](bool value) { controlCalls.push_back(value); };
    h.saveTrainingAccepted = [this] { ++trainingSaves; };
    h.broadcast = [this](const proto::Bytes& event) { events.push_back(event); };
    h.pipeRunning = [this] { return pipeUp; };
    h.ensurePipe = [this] { ++ensureCalls; };
    h.userSessions = [this] { return sessions; };
    h.clients = [this] { return streams; };
    h.instances = [this] { return instances; };
    // Session 4 belongs to "S-1-5-21-4"; a stream has to carry that text to count as its user's.
    h.userSid = [](std::uint32_t session) { return L"S-1-5-21-" + std::to_wstring(session); };
    h.launchWindow = [this](std::uint32_t session, std::wstring& error) {
      // Recorded before the outcome is decided, so launches counts attempts, failed ones included.
      launches.push_back(session);
      if (failLaunch) error = L"The user token could not be read.";
      return !failLaunch;
    };
    h.tickNow = [this] { return now; };
    h.markerPath = marker;
    return Watchdog(std::move(h), initial);
  }

  // Counts lines that contain the part, so a test can name just the piece of the message it cares
  // about.
  int logCount(const std::wstring& part) const {
    int count = 0;
    for (const LogLine& line : Log::instance().snapshot())
      if (line.text.find(part) != std::wstring::npos) ++count;
    return count;
  }

  test::ScopedDataDir dataDir;
  // Built from dataDir, which therefore has to stay declared before it: members are initialised in
  // the order of their declaration.
  std::wstring marker = dataDir.path() + L"\\restart-window";
  bool on = true;
  ProtectFlags flags;
  bool pipeUp = true;
  std::vector<std::uint32_t> sessions;
  std::vector<pipe::ClientInfo> streams;
  std::vector<InstanceAge> instances;
  // Milliseconds, as the waits of 10000 and of 300000 ("every 5 minutes") below show.
  std::uint64_t now = 100000;
  bool failLaunch = false;

  std::vector<bool> protectCalls;
  std::vector<bool> controlCalls;
  int trainingSaves = 0;
  int ensureCalls = 0;
  std::vector<proto::Bytes> events;
  std::vector<std::uint32_t> launches;
};

// The watchdog switch comes first, then the three values in the order of ProtectFlags.
const proto::Protection kAllOn{true, true, true, true};

TEST_F(WatchdogTest, SwitchChangeIsAppliedAnnouncedOnceAndEmptiesQuitSessions) {
  Watchdog dog = make(kAllOn);
  // Gives the switch change a quit session to forget; quitSessions() has to be empty after the
  // tick.
  dog.windowQuit(3);
  on = false;
  flags = {true, true, true};  // the password switches count for nothing while the watchdog is off
  dog.tick();
  EXPECT_EQ(protectCalls, std::vector<bool>{false});
  EXPECT_EQ(controlCalls, std::vector<bool>{false});
  EXPECT_EQ(trainingSaves, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], proto::protectionEvent({}));
  EXPECT_EQ(logCount(L"Watchdog off: the service accepts stops and the window can be quit."), 1);
  EXPECT_EQ(logCount(L"Watchdog password removed."), 1);
  EXPECT_EQ(logCount(L"Watchdog: the menu password is off."), 1);
  EXPECT_EQ(logCount(L"Watchdog: the window password is off."), 1);
  EXPECT_TRUE(dog.quitSessions().empty());
  EXPECT_FALSE(dog.cache().watchdogOn);

  dog.tick();  // unchanged: nothing again
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(protectCalls.size(), 1u);

  on = true;
  flags = {true, false, true};
  dog.tick();
  EXPECT_EQ(protectCalls, (std::vector<bool>{false, true}));
  // Saved when the watchdog comes on, not when it goes off: the count was still 0 after the first
  // change.
  EXPECT_EQ(trainingSaves, 1);
  ASSERT_EQ(events.size(), 2u);
  // With the watchdog on the flags count again: {true, false, true} follows the switch unchanged.
  EXPECT_EQ(events[1], proto::protectionEvent({true, true, false, true}));
  EXPECT_EQ(logCount(L"Watchdog on: the service cannot be stopped"), 1);
  EXPECT_EQ(logCount(L"Watchdog: the window asks for the password when it opens."), 1);
  EXPECT_EQ(logCount(L"Watchdog: stop, pause"), 0);
}

TEST_F(WatchdogTest, PipeIsRestartedOnlyWhenDown) {
  // The initial protection equals the switches, so no change is applied and the ticks show the
  // pipe check alone.
  Watchdog dog = make(kAllOn);
  on = true;
  flags = {true, true, true};
  dog.tick();
  EXPECT_EQ(ensureCalls, 0);
  pipeUp = false;
  dog.tick();
  EXPECT_EQ(ensureCalls, 1);
}

TEST_F(WatchdogTest, EndedWindowIsStartedAgainOnlyInItsSession) {
  Watchdog dog = make({true, false, false, false});
  sessions = {1, 2};
  instances = {{100, 1, 60000}, {200, 2, 60000}};
  // The first SID is in lower case and still has to match its session's user, or the tick would
  // start a second window.
  streams = {{100, 1, L"s-1-5-21-1", false, true}, {200, 2, L"S-1-5-21-2", false, true}};
  dog.tick();
  EXPECT_TRUE(launches.empty());

  instances = {{200, 2, 60000}};  // the window of session 1 ended
  streams = {{200, 2, L"S-1-5-21-2", false, true}};
  dog.tick();
  EXPECT_EQ(launches, std::vector<std::uint32_t>{1});
  EXPECT_EQ(dog.windowStarts().at(1).lastStart, now);
  EXPECT_EQ(dog.windowStarts().at(1).startsInARow, 1);
  EXPECT_EQ(logCount(L"Watchdog: started the Corvantis window in session 1"), 1);
  EXPECT_EQ(logCount(L"after the update"), 0);
}

TEST_F(WatchdogTest, WindowThatNeverConnectsBacksOffAndWarnsOnce) {
  Watchdog dog = make({true, false, false, false});
  sessions = {4};
  const std::uint64_t t0 = now;
  dog.tick();
  ASSERT_EQ(launches.size(), 1u);

  // The first start was at 100000; at 120000 its window is 20000 old, under the 30000 up to which
  // an instance needs no stream.
  instances = {{400, 4, 20000}};  // started but young: counts as a window
  now = t0 + 20000;
  dog.tick();
  EXPECT_EQ(launches.size(), 1u);

  // Same moment, but an unknown age does not count as young. The 10000 since the first start are
  // over, so the second follows at once.
  instances = {{400, 4, kUnknownAge}};
  now = t0 + 20000;
  dog.tick();
  EXPECT_EQ(launches.size(), 2u);
  now += 9999;
  dog.tick();
  EXPECT_EQ(launches.size(), 2u);
  // The second start was at 120000, so the third comes at 130000 and not a millisecond earlier.
  now += 1;
  dog.tick();
  EXPECT_EQ(launches.size(), 3u);
  EXPECT_EQ(logCount(L"does not get as far as connecting (3 starts in a row)"), 1);
  EXPECT_EQ(logCount(L"started every 5 minutes"), 1);

  // After three starts in a row the wait grows to 300000: nothing at 429999, the fourth start at
  // 430000, and no second warning.
  const std::uint64_t third = now;
  now = third + 299999;
  dog.tick();
  EXPECT_EQ(launches.size(), 3u);
  now = third + 300000;
  dog.tick();
  EXPECT_EQ(launches.size(), 4u);
  EXPECT_EQ(logCount(L"does not get as far as connecting"), 1);

  // A tick that sees an event stream of the session resets the count to the short back-off.
  streams = {{999, 4, L"S-1-5-21-4", false, true}};
  // Process 999 is not among the instances, so its stream resets the count without standing for a
  // window. No start follows yet, as the fourth was made at this same time.
  dog.tick();
  EXPECT_EQ(dog.windowStarts().at(4).startsInARow, 0);
  streams.clear();
  // With the count at 0 the short wait applies again: 10000 after the fourth start, not 300000.
  now += 10000;
  dog.tick();
  EXPECT_EQ(launches.size(), 5u);
}

TEST_F(WatchdogTest, QuitWindowStaysQuitUntilForgotten) {
  Watchdog dog = make({true, false, false, false});
  sessions = {5};
  dog.windowQuit(5);
  dog.tick();
  EXPECT_TRUE(launches.empty());
  dog.forgetQuit(5);
  dog.tick();
  EXPECT_EQ(launches, std::vector<std::uint32_t>{5});
}

TEST_F(WatchdogTest, MarkerBringsWindowsBackAfterUpdateAndIsDeletedWhenAllStarted) {
  on = false;
  Watchdog dog = make();
  sessions = {1, 2};
  // The marker outweighs the quit: session 2 gets its window back after the update all the same.
  dog.windowQuit(2);
  ASSERT_TRUE(createRestartMarker(marker));

  failLaunch = true;
  dog.tick();
  EXPECT_EQ(launches, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(restartMarkerPresent(marker));  // a failed start keeps it
  EXPECT_EQ(logCount(L"Watchdog: cannot start the window in session 1: The user token could not be read."), 1);

  failLaunch = false;
  // Failed starts wait the 10000 as well; then both sessions are tried again, which makes four
  // attempts.
  now += 10000;
  dog.tick();
  EXPECT_EQ(launches.size(), 4u);
  EXPECT_EQ(logCount(L"Watchdog: started the Corvantis window in session 2 after the update"), 1);
  EXPECT_FALSE(restartMarkerPresent(marker));

  now += 10000;
  dog.tick();  // watchdog off, marker gone: nothing more
  EXPECT_EQ(launches.size(), 4u);
}

TEST_F(WatchdogTest, NoSessionWhileWindowExpectedIsLoggedOnceAndKeepsMarker) {
  on = false;
  // The watchdog is off, so it is the marker alone that makes a window expected here.
  Watchdog dog = make();
  ASSERT_TRUE(createRestartMarker(marker));
  dog.tick();
  dog.tick();
  EXPECT_TRUE(restartMarkerPresent(marker));
  EXPECT_TRUE(launches.empty());
  const std::wstring line = L"Watchdog: no signed-in user session was found";
  EXPECT_EQ(logCount(line), 1);

  sessions = {7};  // a user signs in: started, marker gone
  dog.tick();
  EXPECT_EQ(launches, std::vector<std::uint32_t>{7});
  EXPECT_FALSE(restartMarkerPresent(marker));

  on = true;  // a new stretch without sessions is reported again
  sessions.clear();
  dog.tick();
  dog.tick();
  EXPECT_EQ(logCount(line), 2);
}

// With neither the watchdog on nor a marker present, an empty session list is nothing to report.
TEST_F(WatchdogTest, NothingIsLoggedWithoutSessionsWhenNoWindowIsExpected) {
  on = false;
  Watchdog dog = make();
  dog.tick();
  EXPECT_EQ(logCount(L"Watchdog: no signed-in user session"), 0);
}

TEST(WatchdogSessionHasWindow, Cases) {
  const std::wstring sid = L"S-1-5-21-9";
  struct Case {
    const char* name;
    std::vector<pipe::ClientInfo> streams;
    std::vector<InstanceAge> instances;
    std::wstring sid;
    bool expected;
  };
  // A session has a window if one of its instances is younger than 30000, or if a stream with its
  // identity read, from an instance of that session, carries the user's SID. The first way needs
  // no SID, the second fails without one.
  const std::vector<Case> cases = {
      {"stream of an old instance", {{10, 9, L"s-1-5-21-9", false, true}}, {{10, 9, 60000}}, sid, true},
      {"identity not read", {{10, 9, sid, false, false}}, {{10, 9, 60000}}, sid, false},
      {"other user", {{10, 9, L"S-1-5-21-8", false, true}}, {{10, 9, 60000}}, sid, false},
      {"sid unknown, old instance", {{10, 9, sid, false, true}}, {{10, 9, 60000}}, L"", false},
      {"sid unknown, young instance", {}, {{10, 9, 29999}}, L"", true},
      {"stream pid not an instance", {{11, 9, sid, false, true}}, {{10, 9, 60000}}, sid, false},
      {"instance in another session", {{10, 9, sid, false, true}}, {{10, 8, 60000}}, sid, false},
      {"young instance", {}, {{10, 9, 29999}}, sid, true},
      {"instance just old enough", {}, {{10, 9, 30000}}, sid, false},
      {"unknown age", {}, {{10, 9, kUnknownAge}}, sid, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionHasWindow(9, c.streams, c.instances, c.sid), c.expected) << c.name;
}

TEST(WatchdogHelpers, ControlsAndAges) {
  // The two values differ in the lowest bit, SERVICE_ACCEPT_STOP, which is left out while the
  // watchdog is on. In the pending states no control is accepted at all.
  EXPECT_EQ(watchdogControls(true, SERVICE_RUNNING), 0x184u);
  EXPECT_EQ(watchdogControls(false, SERVICE_RUNNING), 0x185u);
  EXPECT_EQ(watchdogControls(false, SERVICE_START_PENDING), 0u);
  EXPECT_EQ(watchdogControls(true, SERVICE_STOP_PENDING), 0u);

  // A start of zero or one later than the present has no age; subtracting would wrap in the second
  // case.
  EXPECT_EQ(instanceAgeMs(0, 1000000), kUnknownAge);
  EXPECT_EQ(instanceAgeMs(2000000, 1000000), kUnknownAge);
  // The times count in units of 100 ns, so 300000000 of them are 30000 ms.
  EXPECT_EQ(instanceAgeMs(1000000, 1000000 + 300000000), 30000u);
}

}  // namespace
}  // namespace corvantis::service
