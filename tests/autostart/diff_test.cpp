// The comparison of one kind's scan with the baseline and the last report.
#include <gtest/gtest.h>

#include "autostart/autostart_monitor.h"
#include "core/text.h"

namespace corvantis {
namespace {

using autostart::Entry;
using autostart::Kind;
using autoruns::KindReport;
using autoruns::KindReportItem;
using Baseline = AutostartMonitor::Baseline;

constexpr std::uint64_t kNow = 133000000000000000ull;
const std::wstring kUser = L"S-1-5-21-1-2-3-1001";

Entry entry(Kind kind, const std::wstring& source, const std::wstring& key, const std::wstring& command,
            const std::wstring& sid = L"") {
  Entry e;
  e.kind = kind;
  e.source = source;
  e.sid = sid;
  e.key = key;
  e.name = key;
  e.command = command;
  return e;
}

autostart::ScanResult scanOf(std::vector<Entry> entries) {
  autostart::ScanResult scan;
  scan.entries = std::move(entries);
  return scan;
}

struct Diff {
  Baseline baseline;
  std::vector<KindReportItem> last;
  std::set<std::wstring> hives{L"s-1-5-21-1-2-3-1001", L"s-1-5-21-1-2-3-1001_classes"};
  std::set<std::wstring> expected;

  KindReport run(Kind kind, const autostart::ScanResult& scan,
                 const AutostartMonitor::DiffScope& scope = AutostartMonitor::DiffScope()) {
    KindReport report;
    AutostartMonitor::diffReport(report, kind, last, scan, baseline, hives, expected, kNow, scope);
    last = report.items;
    return report;
  }
};

AutostartMonitor::DiffScope machineStep(const std::vector<std::wstring>& usersLeft) {
  AutostartMonitor::DiffScope scope;
  for (const std::wstring& sid : usersLeft) scope.sids.insert(toLower(sid));
  scope.recordsKind = usersLeft.empty();
  return scope;
}

AutostartMonitor::DiffScope userStep(const std::wstring& sid, bool last, bool cutShort = false) {
  AutostartMonitor::DiffScope scope;
  scope.onlyThese = true;
  scope.sids.insert(toLower(sid));
  scope.recordsKind = last;
  scope.keepUnmet = cutShort;
  return scope;
}

std::vector<std::wstring> keysOf(const KindReport& report) {
  std::vector<std::wstring> out;
  for (const KindReportItem& item : report.items) out.push_back(item.entry.key);
  return out;
}

std::vector<std::uint8_t> statuses(const KindReport& report) {
  std::vector<std::uint8_t> out;
  for (const KindReportItem& item : report.items) out.push_back(item.status);
  return out;
}

TEST(DiffTest, FirstRecordingThenNewChangedAndSwitchedOff) {
  Diff diff;
  const Entry a = entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe");
  KindReport report = diff.run(Kind::LoginItems, scanOf({a, a}));
  EXPECT_TRUE(report.baselineRecorded);
  EXPECT_EQ(report.items.size(), 1u) << "the first entry of a key wins";
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0}));
  EXPECT_EQ(report.items[0].firstSeen, 0u);

  const Entry b = entry(Kind::LoginItems, L"HKLM_Run", L"b", L"b.exe");
  report = diff.run(Kind::LoginItems, scanOf({a, b}));
  EXPECT_FALSE(report.baselineRecorded);
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 1}));
  EXPECT_EQ(report.items[1].firstSeen, kNow);
  EXPECT_TRUE(report.rowsChanged);

  Entry bOff = b;
  bOff.flags = autostart::EntryFlag::disabled;
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({a, bOff}))), std::vector<std::uint8_t>({0, 3}));
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({a, b}))), std::vector<std::uint8_t>({0, 2}));
  Entry bMoved = b;
  bMoved.command = L"c.exe";
  report = diff.run(Kind::LoginItems, scanOf({a, bMoved}));
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 2}));
  EXPECT_EQ(report.items[1].firstSeen, kNow) << "a change keeps the first-seen time";
  report = diff.run(Kind::LoginItems, scanOf({a, bMoved}));
  EXPECT_FALSE(report.rowsChanged);
  EXPECT_FALSE(report.baselineChanged);

  report = diff.run(Kind::LoginItems, scanOf({a}));
  ASSERT_EQ(report.removed.size(), 1u);
  EXPECT_EQ(report.removed[0].key, L"b");
  EXPECT_EQ(diff.baseline.entries.count(L"0|hklm_run||b"), 0u);
}

TEST(DiffTest, OwnChangesAreNotReported) {
  Diff diff;
  const Entry a = entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe");
  diff.run(Kind::LoginItems, scanOf({a}));
  Entry aOff = a;
  aOff.flags = autostart::EntryFlag::disabled;
  diff.expected = {L"0|hklm_run||a"};
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({aOff}))), std::vector<std::uint8_t>({0}));
  EXPECT_TRUE(diff.expected.empty()) << "the key was met";
  diff.expected = {L"0|hklm_run||a"};
  const KindReport report = diff.run(Kind::LoginItems, scanOf({}));
  EXPECT_TRUE(report.removed.empty()) << "removed by the program itself";
  EXPECT_TRUE(diff.expected.empty());
}

TEST(DiffTest, UnreadSourcesAndUnreliableScans) {
  Diff diff;
  autostart::ScanResult partial = scanOf({entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe")});
  partial.complete = false;
  partial.unread = {L"0|hkcu_run|" + toLower(kUser) + L"|", L"1|elsewhere|"};
  KindReport report = diff.run(Kind::LoginItems, partial);
  EXPECT_TRUE(report.baselineRecorded);
  EXPECT_EQ(diff.baseline.unread, std::set<std::wstring>({L"0|hkcu_run|" + toLower(kUser) + L"|"}));

  // The source is readable now: what it holds joins quietly, and it is never unread again.
  const Entry user = entry(Kind::LoginItems, L"HKCU_Run", L"u", L"u.exe", kUser);
  report = diff.run(Kind::LoginItems, scanOf({entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe"), user}));
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 0}));
  EXPECT_EQ(report.items[1].firstSeen, 0u);
  EXPECT_TRUE(diff.baseline.unread.empty());

  // An unreliable scan (no unread sources named) keeps every item and removes nothing.
  autostart::ScanResult broken;
  broken.complete = false;
  broken.error = L"broken";
  report = diff.run(Kind::LoginItems, broken);
  EXPECT_EQ(report.items.size(), 2u);
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(diff.baseline.entries.size(), 2u);

  // A scan naming the user's source unread keeps that user's items.
  autostart::ScanResult userUnread = scanOf({entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe")});
  userUnread.complete = false;
  userUnread.unread = {L"0|hkcu_run|"};
  report = diff.run(Kind::LoginItems, userUnread);
  EXPECT_EQ(report.items.size(), 2u);
  EXPECT_TRUE(report.removed.empty());
}

TEST(DiffTest, UsersWhoAreNotSignedIn) {
  Diff diff;
  const Entry machine = entry(Kind::LoginItems, L"HKLM_Run", L"a", L"a.exe");
  const Entry user = entry(Kind::LoginItems, L"HKCU_Run", L"u", L"u.exe", kUser);
  const Entry packaged = entry(Kind::LoginItems, L"AppStartup", L"family\\task", L"app.exe", kUser);
  diff.run(Kind::LoginItems, scanOf({machine}));
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({machine, user, packaged}))),
            std::vector<std::uint8_t>({0, 1, 1}));

  // Half loaded (no Classes hive): what lives in the Classes hive is kept as it was; the user's own
  // hive is read as ever, so a value gone from it is gone, and a new one there later is news.
  diff.hives = {toLower(kUser)};
  KindReport report = diff.run(Kind::LoginItems, scanOf({machine}));
  EXPECT_EQ(report.items.size(), 2u);
  ASSERT_EQ(report.removed.size(), 1u);
  EXPECT_EQ(report.removed[0].key, L"u");
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({machine, user}))), std::vector<std::uint8_t>({0, 1, 0}));
  // Signed out: gone from the list, not reported, kept in the baseline.
  diff.hives.clear();
  report = diff.run(Kind::LoginItems, scanOf({machine}));
  EXPECT_EQ(report.items.size(), 1u);
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(diff.baseline.entries.count(L"0|hkcu_run|" + toLower(kUser) + L"|u"), 1u);
  // Signed in again: back without an alert.
  diff.hives = {toLower(kUser), toLower(kUser) + L"_classes"};
  EXPECT_EQ(statuses(diff.run(Kind::LoginItems, scanOf({machine, user}))), std::vector<std::uint8_t>({0, 0}));

  // After a restart (no last report) an entry gone meanwhile leaves the baseline without a report.
  diff.last.clear();
  report = diff.run(Kind::LoginItems, scanOf({user}));
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(diff.baseline.entries.count(L"0|hklm_run||a"), 0u);
}

TEST(DiffTest, OlderBaselinesAndTaskKeyMoves) {
  Diff diff;
  diff.baseline.kinds = 0x3;
  diff.baseline.parser2 = 0;
  diff.baseline.entries[L"0|hklm_run||a"] = {L"old.exe|||0", 0};
  diff.baseline.entries[L"1|task||\\t"] = {L"t.exe /x|t.exe||0", 42};
  // Older rules: a text change is taken over silently, a change of the disabled state is not.
  KindReport report = diff.run(Kind::LoginItems, scanOf({entry(Kind::LoginItems, L"HKLM_Run", L"a", L"new.exe")}));
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0}));
  EXPECT_EQ(diff.baseline.parser2, 0x1u);

  Entry task = entry(Kind::ScheduledTasks, L"Task", L"\\t", L"t.exe /x", L"S-1-5-18");
  report = diff.run(Kind::ScheduledTasks, scanOf({task}));
  ASSERT_EQ(report.keyMoves.size(), 1u);
  EXPECT_EQ(report.keyMoves[0].from, L"1|task||\\t");
  EXPECT_EQ(report.keyMoves[0].to, L"1|task|s-1-5-18|\\t");
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0}));
  EXPECT_EQ(report.items[0].firstSeen, 42u);
  EXPECT_EQ(diff.baseline.parser2, 0x3u);
}

// A kind read in steps: each step judges its own owners and leaves the others' items, their place
// in the list and their baseline entries alone; only the pass's last step records a new kind.
TEST(DiffTest, StepsJudgeTheirOwnOwnersOnly) {
  Diff diff;
  const Entry m = entry(Kind::LoginItems, L"HKLM_Run", L"m", L"m.exe");
  const Entry u = entry(Kind::LoginItems, L"HKU_Run", L"u", L"u.exe", kUser);

  // First pass: the machine's step does not record the kind; the user's, the last one, does.
  KindReport report = diff.run(Kind::LoginItems, scanOf({m}), machineStep({kUser}));
  EXPECT_FALSE(report.baselineRecorded);
  EXPECT_EQ(diff.baseline.kinds, 0u);
  report = diff.run(Kind::LoginItems, scanOf({u}), userStep(kUser, true));
  EXPECT_TRUE(report.baselineRecorded);
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 0})) << "nothing of the first pass is new";
  EXPECT_EQ(keysOf(report), std::vector<std::wstring>({L"m", L"u"}));

  // The machine's step sees a new value; the user's item stays where it was, untouched.
  const Entry m2 = entry(Kind::LoginItems, L"HKLM_Run", L"m2", L"m2.exe");
  report = diff.run(Kind::LoginItems, scanOf({m, m2, u}), machineStep({kUser}));
  EXPECT_EQ(keysOf(report), std::vector<std::wstring>({L"m", L"m2", L"u"})) << "the user's entry is not judged twice";
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 1, 0}));
  EXPECT_TRUE(report.removed.empty());

  // The user's step: the machine's items are kept as they are, the user's new one is new.
  const Entry u2 = entry(Kind::LoginItems, L"HKU_Run", L"u2", L"u2.exe", kUser);
  report = diff.run(Kind::LoginItems, scanOf({m2, u, u2}), userStep(kUser, true));
  EXPECT_EQ(keysOf(report), std::vector<std::wstring>({L"m", L"m2", L"u", L"u2"}));
  EXPECT_EQ(statuses(report), std::vector<std::uint8_t>({0, 0, 0, 1}));

  // A step cut short by its limits loses nothing it did not read; a whole step reports what left.
  report = diff.run(Kind::LoginItems, scanOf({u}), userStep(kUser, true, true));
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(keysOf(report), std::vector<std::wstring>({L"m", L"m2", L"u", L"u2"}));
  report = diff.run(Kind::LoginItems, scanOf({u}), userStep(kUser, true));
  ASSERT_EQ(report.removed.size(), 1u);
  EXPECT_EQ(report.removed[0].key, L"u2");
  EXPECT_EQ(diff.baseline.entries.count(L"0|hku_run|" + toLower(kUser) + L"|u2"), 0u);
  EXPECT_EQ(diff.baseline.entries.count(L"0|hklm_run||m2"), 1u) << "the user's step leaves the machine's baseline";

  // A user's step that is unreliable keeps the user's items and touches nothing of the machine.
  autostart::ScanResult failed;
  failed.complete = false;
  failed.error = L"Cannot read the user's keys";
  report = diff.run(Kind::LoginItems, failed, userStep(kUser, true));
  EXPECT_EQ(keysOf(report), std::vector<std::wstring>({L"m", L"m2", L"u"}));
  EXPECT_TRUE(report.removed.empty());
}

}  // namespace
}  // namespace corvantis
