/*
 * Checks the rules that autostart entries share across kinds: which actions an entry offers, how
 * its identity key is built and matched by prefixes, and how calls are refused or routed to a
 * kind's module. Entries are built in memory with just the fields a rule needs. Two tests swap in
 * a substitute module through ScopedKindModule; the swap lasts as long as that object, so calls
 * that need the substitute must come while it is alive.
 */
#include "autostart/entry.h"

#include <gtest/gtest.h>

namespace corvantis::autostart {
namespace {

Entry makeEntry(Kind kind, std::uint32_t flags) {
  Entry entry;
  entry.kind = kind;
  entry.flags = flags;
  return entry;
}

// The expected value is a bit mask. The rows below fix the bits: Disable 0x1, Enable 0x2, Delete
// 0x4, Run 0x10, Stop 0x20 and the service start types 0x1C0.
struct AllowedCase {
  Kind kind;
  std::uint32_t flags;
  std::uint32_t expected;
};

TEST(AutostartEntryTest, AllowedActionsFollowFlagsAndKind) {
  using F = EntryFlag;
  // An idle service gives 0x1 + 0x10 + 0x1C0 = 0x1D1; running trades 0x10 for 0x20 and gives
  // 0x1E1. With fixedState and undeletable nothing is left, not even Stop for a running service.
  // The backup rows give the same 0x208 with and without those two flags.
  const AllowedCase cases[] = {
      {Kind::LoginItems, 0, 0x5},                                    // Disable, Delete
      {Kind::LoginItems, F::disabled, 0x6},                          // Enable, Delete
      {Kind::ScheduledTasks, F::disabled | F::running, 0x26},        // Enable, Delete, Stop; no Run
      {Kind::ScheduledTasks, 0, 0x15},                               // Disable, Delete, Run
      {Kind::Services, 0, 0x1D1},                                    // never Delete
      {Kind::Services, F::running, 0x1E1},                           // Stop instead of Run
      {Kind::Services, F::disabled, 0x1D2},                          // Enable, Run, start types
      {Kind::Hijacks, F::fixedState | F::undeletable, 0},
      {Kind::Services, F::fixedState | F::undeletable | F::running, 0},
      {Kind::ContextMenu, F::fixedState | F::undeletable | F::backup, 0x208},
      {Kind::LoginItems, F::backup, 0x208},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedActions(makeEntry(c.kind, c.flags)), c.expected)
        << "kind " << static_cast<int>(c.kind) << " flags " << c.flags;
  }
}

TEST(AutostartEntryTest, IdentityKeyIgnoresDisplayFieldsAndCase) {
  Entry a;
  a.kind = Kind::LoginItems;
  a.source = L"HKLM_Run";
  a.key = L"Updater";
  a.name = L"Updater";
  a.command = L"C:\\a.exe";
  Entry b = a;
  b.key = L"UPDATER";
  b.name = L"Other";
  b.command = L"C:\\b.exe";
  // Kind number, source, sid and key are joined by bars in lower case; the empty sid leaves two
  // bars in a row.
  EXPECT_EQ(identityKey(a), L"0|hklm_run||updater");
  EXPECT_EQ(identityKey(a), identityKey(b));
  b.sid = L"S-1-5-21-1-2-3-1001";
  EXPECT_NE(identityKey(a), identityKey(b));
  EXPECT_FALSE(a == b);
}

// A prefix covers a key when it equals it or ends at a separator, a bar or a backslash. Without
// that rule the entry "x" would also cover "xy"; an empty prefix covers nothing.
TEST(AutostartEntryTest, PrefixCoverage) {
  EXPECT_TRUE(keyCoveredBy(L"0|hklm_run||x", L"0|hklm_run|"));
  EXPECT_TRUE(keyCoveredBy(L"0|hklm_run||x", L"0|hklm_run||x"));
  EXPECT_TRUE(keyCoveredBy(L"4|ifeo||software\\a\\b", L"4|ifeo||software\\a\\"));
  EXPECT_FALSE(keyCoveredBy(L"0|hklm_run||xy", L"0|hklm_run||x"));
  EXPECT_FALSE(keyCoveredBy(L"0|hklm_run||x", L""));
}

TEST(AutostartEntryTest, RefusalsAndUnknownKinds) {
  std::wstring message;
  Entry entry = makeEntry(Kind::LoginItems, 0);
  EXPECT_FALSE(performAction(entry, Action::Restore, message));
  EXPECT_EQ(message, L"Restore works on a deleted entry's backup.");
  EXPECT_FALSE(performAction(entry, Action::Enable, message));
  EXPECT_EQ(message, L"Enable is not possible for this entry.");

  const Entry corrupt = makeEntry(static_cast<Kind>(7), 0);
  EXPECT_STREQ(tabName(corrupt.kind), L"");
  EXPECT_FALSE(performAction(corrupt, Action::Disable, message));
  EXPECT_EQ(message, L"Unknown entry kind.");
  const ScanResult scan = scanKindEntries(corrupt.kind);
  // A kind without a module scans as complete and empty, not as a failed scan.
  EXPECT_TRUE(scan.complete);
  EXPECT_TRUE(scan.entries.empty());
  EXPECT_TRUE(watchListOf(corrupt.kind).keys.empty());
  EXPECT_STREQ(actionName(static_cast<Action>(12)), L"");
  EXPECT_STREQ(actionName(Action::StartDisabled), L"Start disabled");
}

// A hijack catalogue of three locations for the flag lookups.
bool fakeLocationFlags(const std::wstring& tag, std::uint32_t& flags) {
  // The cases below show the meaning of the bits: 0x8 marks a location with a 32-bit twin, 0x10
  // one that always warns.
  if (tag == L"IFEO_Debugger") {
    flags = 0x18;
  } else if (tag == L"NetSh") {
    flags = 0x8;
  } else if (tag == L"TS_Run") {
    flags = 0x10;
  } else {
    return false;
  }
  return true;
}

TEST(AutostartEntryTest, HijackLocationFlagsFollowTheTwinRule) {
  KindModule hijacks;
  hijacks.locationFlags = fakeLocationFlags;
  test_seams::ScopedKindModule scoped(Kind::Hijacks, hijacks);
  struct Case {
    const wchar_t* source;
    std::uint32_t flags;
    bool warns;
  };
  // For "NetSh32" the suffix is taken off and NetSh has 0x8, so its flags apply, but without 0x10
  // there is no warning. TS_Run has only 0x10, so "TS_Run32" counts as unknown and gets 0.
  const Case cases[] = {
      {L"IFEO_Debugger", 0x18, true},
      {L"IFEO_Debugger32", 0x18, true},  // the 32-bit twin of a location that has one
      {L"NetSh32", 0x8, false},
      {L"TS_Run32", 0, false},           // TS_Run has no 32-bit twin
      {L"32", 0, false},
      {L"Unknown", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hijackLocationFlags(c.source), c.flags) << std::string(c.source, c.source + wcslen(c.source));
    EXPECT_EQ(hijackLocationAlwaysWarns(c.source), c.warns);
  }
}

ScanResult oneEntryScan() {
  ScanResult result;
  result.entries.push_back(makeEntry(Kind::Services, 0));
  return result;
}

bool refuseEverything(const Entry&, Action, std::wstring& message) {
  message = L"refused by the test kind";
  return false;
}

TEST(AutostartEntryTest, ScopedKindModuleStandsInAndRestores) {
  const auto builtInScan = kindModule(Kind::Services).scan;
  const auto builtInAction = kindModule(Kind::Services).action;
  {
    KindModule module;
    module.scan = oneEntryScan;
    module.action = refuseEverything;
    test_seams::ScopedKindModule scoped(Kind::Services, module);
    EXPECT_EQ(scanKindEntries(Kind::Services).entries.size(), 1u);
    std::wstring message;
    // Run is among the actions of an idle service, so the call reaches the module and the message
    // is the module's own.
    EXPECT_FALSE(performAction(makeEntry(Kind::Services, 0), Action::Run, message));
    EXPECT_EQ(message, L"refused by the test kind");
  }
  // The inner block has ended, so the destructor must have put the built-in functions back.
  EXPECT_EQ(kindModule(Kind::Services).scan, builtInScan);
  EXPECT_EQ(kindModule(Kind::Services).action, builtInAction);
}

}  // namespace
}  // namespace corvantis::autostart
