/*
 * Checks the pipe's event messages in both directions: the exact bytes of the short ones, and what
 * readEvent makes of those that carry a record. A message is a four-byte kind followed by its
 * payload, and readEvent puts the payload into the part of EventMessage that belongs to that kind.
 * It accepts a payload that is cut short and a kind it does not know, but refuses a message too
 * short to hold a kind. The last test ties the host's event numbers to the message kinds.
 */
#include "service/proto_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvantis::proto {
namespace {

// Takes ints so that the tables can mix numbers and characters without a cast at each value.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProtoEvents, FixedEventsHaveTheirExactBytes) {
  struct Case {
    const char* name;
    Bytes event;
    Bytes expected;
  };
  // The last row reads as kind 9, restart flag 1, text length 2 in four bytes, then o and k in two
  // bytes each. Numbers go low byte first, and the length counts UTF-16 units, not bytes.
  const Case cases[] = {
      {"engine changed", eventMessage(Event::Changed), bytesOf({1, 0, 0, 0})},
      {"rules changed", eventMessage(Event::RulesChanged), bytesOf({3, 0, 0, 0})},
      {"service stopping", eventMessage(Event::ServiceStopping), bytesOf({11, 0, 0, 0})},
      {"protection", protectionEvent({true, false, true, false}),
       bytesOf({10, 0, 0, 0, 1, 0, 1, 0})},
      {"protection, window password only", protectionEvent({false, false, false, true}),
       bytesOf({10, 0, 0, 0, 0, 0, 0, 1})},
      {"hand-over without restart or message", updateHandoverEvent(false, L""),
       bytesOf({9, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"hand-over with restart", updateHandoverEvent(true, L"ok"),
       bytesOf({9, 0, 0, 0, 1, 2, 0, 0, 0, 'o', 0, 'k', 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event, c.expected) << c.name;
}

TEST(ProtoEvents, PayloadEventsRoundTrip) {
  ProcessRow row;
  row.id = 31;
  row.name = L"held.exe";
  row.status = ProcessStatus::Suspended;
  EventMessage event;
  ASSERT_TRUE(readEvent(heldAlertEvent(row), event));
  EXPECT_EQ(event.kind, 2u);
  EXPECT_TRUE(event.known);
  EXPECT_EQ(event.row.id, 31u);
  EXPECT_EQ(event.row.name, L"held.exe");
  EXPECT_EQ(event.row.status, ProcessStatus::Suspended);

  AutorunRow autorun;
  autorun.id = 8;
  autorun.name = L"Entry";
  autorun.kind = autostart::Kind::ScheduledTasks;
  ASSERT_TRUE(readEvent(autorunAlertEvent(autorun), event));
  EXPECT_EQ(event.kind, 12u);
  EXPECT_EQ(event.autorun.name, L"Entry");
  EXPECT_EQ(event.autorun.kind, autostart::Kind::ScheduledTasks);
  EXPECT_EQ(event.row.id, 0u);  // nothing of an earlier event is left over

  UpdateState state;
  state.state = 3;
  state.percent = 42;
  state.link = L"https://example.invalid/s.exe";
  ASSERT_TRUE(readEvent(updateStateEvent(state), event));
  EXPECT_EQ(event.kind, 7u);
  EXPECT_EQ(event.update.state, 3);
  EXPECT_EQ(event.update.percent, 42);
  EXPECT_EQ(event.update.link, state.link);

  UpdateOffer offer;
  offer.kind = 2;
  offer.version = "2.2.0";
  offer.announce = true;
  ASSERT_TRUE(readEvent(updateOfferEvent(offer), event));
  EXPECT_EQ(event.kind, 8u);
  EXPECT_EQ(event.offer.version, "2.2.0");
  EXPECT_TRUE(event.offer.announce);

  ASSERT_TRUE(readEvent(updateHandoverEvent(true, L"Setup started."), event));
  EXPECT_TRUE(event.restartWindow);
  EXPECT_EQ(event.message, L"Setup started.");

  // The flags stand for watchdog, password, menu password and window password in that order;
  // alternating values show a swap of neighbours.
  ASSERT_TRUE(readEvent(protectionEvent({false, true, false, true}), event));
  EXPECT_FALSE(event.protection.watchdogOn);
  EXPECT_TRUE(event.protection.passwordSet);
  EXPECT_FALSE(event.protection.menuPassword);
  EXPECT_TRUE(event.protection.windowPassword);
}

TEST(ProtoEvents, CutAndUnknownEventsYieldDefaults) {
  ProcessRow row;
  row.id = 0xABCDEF;
  row.name = L"gone.exe";
  row.frozen = true;
  Bytes cut = heldAlertEvent(row).substr(0, 4 + 8);  // the kind and the row id only
  EventMessage event;
  // Twelve bytes are left: the id arrives whole, while the name and the frozen flag read as
  // defaults although the row was written with both set. A timing that did not arrive reads as -1,
  // not as 0.
  ASSERT_TRUE(readEvent(cut, event));
  EXPECT_EQ(event.row.id, 0xABCDEFu);
  EXPECT_TRUE(event.row.name.empty());
  EXPECT_FALSE(event.row.frozen);
  EXPECT_EQ(event.row.detectionMs, -1.0);

  // Kinds 13 and 0 lie just outside the range 1 to 12. Reading them still succeeds, with `known`
  // false, whereas the three bytes below cannot hold a kind and are an error.
  ASSERT_TRUE(readEvent(message(13), event));
  EXPECT_FALSE(event.known);
  ASSERT_TRUE(readEvent(message(0), event));
  EXPECT_FALSE(event.known);
  EXPECT_FALSE(readEvent(bytesOf({1, 0, 0}), event));

  // A protection event cut after two flags reads the others as false.
  ASSERT_TRUE(readEvent(bytesOf({10, 0, 0, 0, 1, 1}), event));
  EXPECT_TRUE(event.protection.watchdogOn && event.protection.passwordSet);
  EXPECT_FALSE(event.protection.menuPassword || event.protection.windowPassword);
}

TEST(ProtoEvents, EveryHostEventMapsToOneEvent) {
  // The index is the host's event number and the value is the message kind. Numbers 0 to 8 give
  // kinds 1 to 9, but 9 gives 12, because 10 and 11 are the protection and stopping messages. 0
  // stands for no event.
  const std::uint32_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
  for (int kind = 0; kind < 10; ++kind) EXPECT_EQ(eventForHostEvent(kind), expected[kind]) << kind;
  EXPECT_EQ(eventForHostEvent(-1), 0u);
  EXPECT_EQ(eventForHostEvent(10), 0u);
}

}  // namespace
}  // namespace corvantis::proto
