// The autostart monitor end to end, as the service and a standalone window run it: the host's
// engine starts the monitor, a new Run value of a real unsigned program becomes a new-entry row, an
// autorun card at the host and a HostEvent, the baseline records it, Disable, Enable, Delete and
// Restore change the real registry, and the program's first run is held for real. A small kind
// over a scratch Run key stands in for the login items; the other kinds are left out.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "autostart/autorun_rules.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine_test_support.h"
#include "host/host.h"
#include "host/owner_thread.h"
#include "support/run_key_kind.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using autostart::Kind;
using test::OwnerThread;
using test::RunKeyKind;
using F = AutorunRowFlag;

constexpr unsigned kCardMs = 3000;    // the monitor's longest wait after a change
constexpr unsigned kSlackMs = 3000;   // building the row, the host's queue, a loaded machine

bool isCardFor(const HostEvent& event, const std::wstring& name) {
  return event.kind == HostEventKind::autorunRow && event.autorun.name == name;
}

class AutostartEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                     "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                     "[Monitoring]\r\nInstantFreeze=on\r\n[Autoruns]\r\nAlerts=on\r\nHoldNew=on\r\n"
                                     "Quarantine=off\r\n"));
    ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), probe.c_str(), FALSE));
  }

  // The live row of the entry (none when it is not listed).
  static std::optional<AutorunRow> rowNamed(Host& host, const std::wstring& name, bool deleted = false) {
    for (const AutorunRow& row : host.engine->autorunRows()) {
      if (row.name == name && row.deleted == deleted) return row;
    }
    return std::nullopt;
  }

  test::ScopedDataDir data;
  RunKeyKind kind{L"autostart-e2e"};
  test::TempFolder programs;
  const std::wstring probe = programs.child(L"startup_probe.exe");
  const std::wstring probeKey = pathKey(probe);
};

TEST_F(AutostartEndToEnd, ANewRunValueIsAlertedActedOnAndHeldAtItsFirstRun) {
  test::LogWatch log;
  const std::wstring key = probeKey;
  OwnerThread owner([key](Host& host) {
    host.seams.engine.eventFilter = [key](const ProcessEvent& event) {
      return !event.started || pathKey(event.image) == key;
    };
    // Only the stand-in kind: the other kinds would scan this whole machine.
    host.seams.engine.autostartScan = [](Kind k) {
      return k == Kind::LoginItems ? autostart::scanKindEntries(k) : autostart::ScanResult();
    };
    host.seams.engine.autostartWatchList = [](Kind k) {
      return k == Kind::LoginItems ? autostart::watchListOf(k) : autostart::WatchList();
    };
    host.seams.files.watchRoots = {key.substr(0, key.rfind(L'\\'))};
    host.seams.files.elevated = [] { return false; };
  });
  owner.call([](Host& host) { host.startMonitoring(); });
  ASSERT_TRUE(log.waitFor(L"Autostart baseline: 0 Login items entries recorded", 20000));

  // A new Run value of an unsigned program.
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(kind.setValue(L"Updater", L"\"" + probe + L"\" /background"));
  HostEvent card;
  ASSERT_TRUE(owner.waitForEvent([](const HostEvent& e) { return isCardFor(e, L"Updater"); }, kCardMs + kSlackMs, card));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written).count();
  EXPECT_LT(elapsed, kCardMs + kSlackMs);
  EXPECT_NE(card.autorun.flags & F::newEntry, 0u);
  EXPECT_NE(card.autorun.flags & F::watched, 0u) << "HoldNew puts the program under watch";
  EXPECT_EQ(card.autorun.sha256.size(), 64u);
  EXPECT_EQ(card.autorun.signature.status, SignatureStatus::Unsigned);
  EXPECT_EQ(log.count(L"NEW autostart entry [Login items] HKEY_CURRENT_USER\\" + kind.subkey() + L"\\Updater: \"" +
                          probe + L"\" /background",
                      Level::Action),
            1u);
  // The baseline is saved once the report that raised the card was accepted.
  EXPECT_TRUE(test::waitUntil([&] {
    return test::readFileBytes(childPath(data.path(), L"autoruns_seen.tsv")).find("0|test_run||updater\t") !=
           std::string::npos;
  }));
  EXPECT_NE(test::readFileBytes(childPath(data.path(), L"autorun_marks.tsv")).find("watch\t0\t"), std::string::npos);

  std::optional<AutorunRow> row;
  owner.call([&](Host& host) {
    row = rowNamed(host, L"Updater");
    EXPECT_EQ(host.engine->status().newStartupEntries, 1u);
  });
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, card.autorun.id);
  EXPECT_EQ(row->allowed, 0x5u);

  // Its first run is held, then allowed: the watch ends.
  test::CountingChild child;
  child.start(probe);
  ASSERT_NE(child.pid(), 0u);
  HostEvent held;
  ASSERT_TRUE(owner.waitForEvent(
      [&](const HostEvent& e) { return e.kind == HostEventKind::alert && e.alert.pid == child.pid(); }, 30000, held));
  EXPECT_EQ(held.alert.reason, L"First run of a new startup entry: Updater (Login items)");
  EXPECT_TRUE(child.standsStillFor(300));
  owner.call([&](Host& host) { host.engine->allowOnce(held.alert.id); });
  EXPECT_TRUE(child.advancesWithin(3000));
  EXPECT_EQ(log.count(L"Autostart: the watch on 0|test_run||updater ended (allowed or trusted at its first run)"), 1u);

  // Disable and Enable move the real value; the rows follow without a card.
  const std::size_t cardsBefore = owner.events().size();
  std::wstring message;
  bool done = false;
  owner.call([&](Host& host) { done = host.engine->changeAutostart(row->id, 0, message); });
  EXPECT_TRUE(done) << toUtf8(message);
  EXPECT_EQ(message, L"Disabled Updater.");
  EXPECT_TRUE(kind.valueOf(L"Updater", false).empty());
  EXPECT_FALSE(kind.valueOf(L"Updater", true).empty());
  owner.call([&](Host& host) { row = rowNamed(host, L"Updater"); });
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->flags & autostart::EntryFlag::disabled, 0u) << "the row shows the entry switched off at once";
  EXPECT_EQ(row->allowed, 0x6u);
  owner.call([&](Host& host) { done = host.engine->changeAutostart(row->id, 1, message); });
  EXPECT_TRUE(done) << toUtf8(message);
  EXPECT_FALSE(kind.valueOf(L"Updater", false).empty());

  // Delete keeps a backup, which a row of its own stands for; Restore puts the value back.
  owner.call([&](Host& host) {
    row = rowNamed(host, L"Updater");
    done = row && host.engine->changeAutostart(row->id, 2, message);
  });
  EXPECT_TRUE(done) << toUtf8(message);
  EXPECT_EQ(message, L"Deleted Updater. A backup keeps it: Restore puts it back.");
  EXPECT_TRUE(kind.valueOf(L"Updater", false).empty());
  std::optional<AutorunRow> backup;
  owner.call([&](Host& host) {
    EXPECT_FALSE(rowNamed(host, L"Updater").has_value());
    backup = rowNamed(host, L"Updater", true);
  });
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->allowed, 0x208u);
  EXPECT_NE(backup->flags & F::backup, 0u);
  owner.call([&](Host& host) { done = host.engine->changeAutostart(backup->id, 3, message); });
  EXPECT_TRUE(done) << toUtf8(message);
  EXPECT_EQ(kind.valueOf(L"Updater", false), L"\"" + probe + L"\" /background");
  owner.call([&](Host& host) {
    EXPECT_TRUE(rowNamed(host, L"Updater").has_value());
    EXPECT_FALSE(rowNamed(host, L"Updater", true).has_value());
  });
  owner.call([](Host&) {});  // the host's queue has run
  std::size_t cards = 0;
  const std::vector<HostEvent> events = owner.events();
  for (std::size_t i = cardsBefore; i < events.size(); ++i) {
    if (events[i].kind == HostEventKind::autorunRow) ++cards;
  }
  EXPECT_EQ(cards, 0u) << "the program's own changes raise no card";
  owner.stop();
  EXPECT_TRUE(child.advancesWithin(3000));
}

}  // namespace
}  // namespace corvantis
