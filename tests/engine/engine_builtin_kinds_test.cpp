// The kinds built into the autostart kind table, through the engine's own monitor: real hijack
// entries (on scratch machine and user roots) and context-menu entries (on a scratch Classes
// layout) become rows, a new one written after the baseline is seen by the monitor's watches and
// raises a card, and the engine's actions change the real registry; and the test prefix itself,
// as Wine made it, raises no alert, also when a second engine reads the baseline the first one wrote.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "autostart/autorun_rules.h"
#include "autostart/contextmenu/context_menu.h"
#include "autostart/menu_registry.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "support/scratch_registry_roots.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using autostart::Kind;
using test::LogWatch;
using test::ScratchRegistryRoots;
using F = AutorunRowFlag;

constexpr DWORD kCardMs = 3000 + 5000;  // the monitor's longest wait after a change, and a loaded machine
const std::wstring kIfeo = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";

class BuiltInKinds : public ::testing::Test {
 protected:
  BuiltInKinds() {
    config.settings.alertRemoved = true;
    config.settings.holdNew = false;
    config.publish();
  }
  ~BuiltInKinds() override { stopEngine(); }

  // An engine whose monitor scans the kinds as built in (`only`: that kind alone).
  Engine& make(std::optional<Kind> only) {
    EngineSeams seams;
    seams.eventFilter = [](const ProcessEvent&) { return false; };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    if (only) {
      seams.autostartScan = [only](Kind kind) {
        return kind == *only ? autostart::scanKindEntries(kind) : autostart::ScanResult();
      };
      seams.autostartWatchList = [only](Kind kind) {
        return kind == *only ? autostart::watchListOf(kind) : autostart::WatchList();
      };
    }
    engine = std::make_unique<Engine>(config, rules, seams);
    engine->onAutorunRow = [this](const AutorunRow& row) {
      std::lock_guard<std::mutex> lock(cardMutex);
      cards.push_back(row);
    };
    // Acting needs monitoring to run; capture and workers play no part here, only the monitor.
    engine->running.store(true);
    engine->autostartMonitor->enable();
    return *engine;
  }
  void stopEngine() {
    if (!engine) return;
    engine->autostartMonitor->disable();
    engine->running.store(false);
    engine.reset();
  }

  std::vector<AutorunRow> takeCards() {
    std::lock_guard<std::mutex> lock(cardMutex);
    return std::exchange(cards, {});
  }
  std::optional<AutorunRow> rowOf(const std::wstring& source, const std::wstring& key, bool deleted = false) {
    for (const AutorunRow& row : engine->autorunRows()) {
      if (row.source == source && row.key == key && row.deleted == deleted) return row;
    }
    return std::nullopt;
  }
  // Waits for the card of the entry; the other cards are kept out of the answer.
  std::optional<AutorunRow> waitForCard(const std::wstring& key, DWORD ms) {
    std::optional<AutorunRow> found;
    test::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(cardMutex);
          for (const AutorunRow& row : cards) {
            if (row.key == key) found = row;
          }
          return found.has_value();
        },
        ms);
    return found;
  }
  // Every kind that has a scanner in the table has recorded its baseline in this engine's run.
  static std::vector<Kind> builtInKinds() {
    std::vector<Kind> kinds;
    for (unsigned k = 0; k < 5; ++k) {
      if (autostart::kindModule(static_cast<Kind>(k)).scan != nullptr) kinds.push_back(static_cast<Kind>(k));
    }
    return kinds;
  }

  test::ScopedDataDir data;
  test::TempFolder programs;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::unique_ptr<Engine> engine;
  std::mutex cardMutex;
  std::vector<AutorunRow> cards;
};

TEST_F(BuiltInKinds, RealHijackEntriesBecomeRowsAndANewOneIsAlertedAndActedOn) {
  ScratchRegistryRoots roots(L"engine-kinds");
  ASSERT_TRUE(roots.ready());
  const std::wstring debugger = programs.child(L"dbg.exe");
  ASSERT_TRUE(test::writeFileBytes(debugger, "MZ debugger"));
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kIfeo + L"\\notepad.exe", L"Debugger",
                                              L"\"" + debugger + L"\" -x"));
  LogWatch log;
  make(Kind::Hijacks);
  ASSERT_TRUE(log.waitFor(L"Hijacks entries recorded (what was there already never alerts)", 20000));
  const std::optional<AutorunRow> there = rowOf(L"IFEO_Debugger", L"notepad.exe");
  ASSERT_TRUE(there.has_value()) << "the entry present at the start is a row";
  EXPECT_EQ(there->kind, Kind::Hijacks);
  EXPECT_EQ(there->image, debugger);
  EXPECT_EQ(there->sha256, hashFileAtPath(debugger).sha256);
  EXPECT_EQ(there->firstSeen, 0u);
  EXPECT_TRUE(takeCards().empty()) << "what was there already never alerts";

  // A new debugger written now: the monitor's watch sees it, and a hijack of an unsigned program alerts.
  const std::uint64_t revision = engine->autorunRevision.load();
  ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_LOCAL_MACHINE, kIfeo + L"\\calc.exe", L"Debugger",
                                              L"\"" + debugger + L"\""));
  const std::optional<AutorunRow> card = waitForCard(L"calc.exe", kCardMs);
  ASSERT_TRUE(card.has_value()) << "no card within the monitor's wait";
  EXPECT_EQ(card->source, L"IFEO_Debugger");
  EXPECT_NE(card->flags & F::newEntry, 0u);
  EXPECT_NE(card->id, 0u);
  EXPECT_EQ(AutorunRow::reasons(*card).front(), L"A hijack: it changes what Windows itself starts");
  EXPECT_GT(engine->autorunRevision.load(), revision);
  EXPECT_EQ(engine->status().newStartupEntries, 1u);
  EXPECT_EQ(log.count(L"NEW autostart entry [Hijacks] ", Level::Action), 1u);
  EXPECT_TRUE(test::waitUntil([&] {
    return test::readFileBytes(data.path() + L"\\autoruns_seen.tsv").find("4|ifeo_debugger||calc.exe\t") !=
           std::string::npos;
  }));

  // Disable through the engine moves the real value aside; the row follows; the own change raises no card.
  std::wstring message;
  ASSERT_TRUE(engine->changeAutostart(card->id, 0, message)) << toUtf8(message);
  EXPECT_FALSE(ScratchRegistryRoots::valueExists(HKEY_LOCAL_MACHINE, kIfeo + L"\\calc.exe", L"Debugger"));
  EXPECT_TRUE(test::waitUntil([&] {
    const std::optional<AutorunRow> row = rowOf(L"IFEO_Debugger", L"calc.exe");
    return row && (row->flags & autostart::EntryFlag::disabled) != 0;
  }));
  ASSERT_TRUE(engine->changeAutostart(card->id, 1, message)) << toUtf8(message);
  EXPECT_EQ(ScratchRegistryRoots::readString(HKEY_LOCAL_MACHINE, kIfeo + L"\\calc.exe", L"Debugger"),
            L"\"" + debugger + L"\"");

  // Delete keeps a backup row; Restore puts the value back and the live row returns.
  const std::optional<AutorunRow> live = rowOf(L"IFEO_Debugger", L"calc.exe");
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(engine->changeAutostart(live->id, 2, message)) << toUtf8(message);
  EXPECT_FALSE(ScratchRegistryRoots::valueExists(HKEY_LOCAL_MACHINE, kIfeo + L"\\calc.exe", L"Debugger"));
  std::optional<AutorunRow> backup;
  ASSERT_TRUE(test::waitUntil([&] { return (backup = rowOf(L"IFEO_Debugger", L"calc.exe", true)).has_value(); }));
  EXPECT_NE(backup->flags & F::backup, 0u);
  ASSERT_TRUE(engine->changeAutostart(backup->id, 3, message)) << toUtf8(message);
  EXPECT_EQ(ScratchRegistryRoots::readString(HKEY_LOCAL_MACHINE, kIfeo + L"\\calc.exe", L"Debugger"),
            L"\"" + debugger + L"\"");
  EXPECT_TRUE(test::waitUntil([&] { return rowOf(L"IFEO_Debugger", L"calc.exe").has_value(); }));
  engine->autostartMonitor->requestScan(1u << static_cast<unsigned>(Kind::Hijacks), 30000);
  for (const AutorunRow& other : takeCards()) {
    EXPECT_EQ(other.key, L"calc.exe") << "only the new entry raised a card";
    EXPECT_NE(other.flags & F::newEntry, 0u) << "the program's own changes raise no card";
  }
  stopEngine();
}

TEST_F(BuiltInKinds, RealContextMenuEntriesBecomeRowsAndANewOneIsAlertedAndActedOn) {
  test::MenuRegistry menus(L"engine-menus");
  // Counts what Explorer would be told, for the life of the test.
  struct ExplorerNotices {
    int count = 0;
    autostart::MenuChangeNotice previous = autostart::setMenuChangeNotice([this] { ++count; });
    ~ExplorerNotices() { autostart::setMenuChangeNotice(previous); }
  } explorer;
  const std::wstring tool = programs.child(L"tool.exe");
  const std::wstring packer = programs.child(L"packer.dll");
  ASSERT_TRUE(test::writeFileBytes(tool, "MZ tool"));
  ASSERT_TRUE(test::writeFileBytes(packer, "MZ packer"));
  const std::wstring classes = menus.classes();
  test::MenuRegistry::setText(classes + L"\\*\\shell\\tool\\command", L"", L"\"" + tool + L"\" \"%1\"");
  test::MenuRegistry::setText(classes + L"\\*\\shellex\\ContextMenuHandlers\\Packer", L"", autostart::kMenuClsid);
  test::MenuRegistry::setText(classes + L"\\CLSID\\" + autostart::kMenuClsid + L"\\InprocServer32", L"", packer);
  // The folder verbs' key exists before the watches are made, as on every Windows.
  test::MenuRegistry::createKey(classes + L"\\Directory\\shell");

  LogWatch log;
  make(Kind::ContextMenu);
  ASSERT_TRUE(log.waitFor(L"Context menu entries recorded (what was there already never alerts)", 20000));
  const std::optional<AutorunRow> verb = rowOf(L"Menu_Verb", L"*\\shell\\tool");
  ASSERT_TRUE(verb.has_value()) << "the verb present at the start is a row";
  EXPECT_EQ(verb->kind, Kind::ContextMenu);
  EXPECT_EQ(verb->image, tool);
  EXPECT_EQ(verb->sha256, hashFileAtPath(tool).sha256);
  const std::optional<AutorunRow> handler = rowOf(L"Menu_Handler", L"*\\shellex\\ContextMenuHandlers\\Packer");
  ASSERT_TRUE(handler.has_value()) << "the handler present at the start is a row";
  EXPECT_EQ(handler->image, packer);
  EXPECT_TRUE(takeCards().empty()) << "what was there already never alerts";

  // A new verb on folders: the monitor's watch sees it, and an unsigned program raises a card.
  const std::wstring evilKey = L"Directory\\shell\\evil";
  const std::wstring evil = classes + L"\\" + evilKey;
  const std::wstring evilCommand = L"\"" + tool + L"\" /x \"%1\"";
  test::MenuRegistry::setText(evil + L"\\command", L"", evilCommand);
  const std::optional<AutorunRow> card = waitForCard(evilKey, kCardMs);
  ASSERT_TRUE(card.has_value()) << "no card within the monitor's wait";
  EXPECT_EQ(card->kind, Kind::ContextMenu);
  EXPECT_EQ(card->source, L"Menu_Verb");
  EXPECT_NE(card->flags & F::newEntry, 0u);
  EXPECT_EQ(log.count(L"NEW autostart entry [Context menu] ", Level::Action), 1u);

  // Disable and Enable through the engine change the real verb key; Explorer is told each time.
  std::wstring message;
  ASSERT_TRUE(engine->changeAutostart(card->id, 0, message)) << toUtf8(message);
  EXPECT_TRUE(test::MenuRegistry::hasValue(evil, L"LegacyDisable"));
  EXPECT_TRUE(test::waitUntil([&] {
    const std::optional<AutorunRow> row = rowOf(L"Menu_Verb", evilKey);
    return row && (row->flags & autostart::EntryFlag::disabled) != 0;
  }));
  ASSERT_TRUE(engine->changeAutostart(card->id, 1, message)) << toUtf8(message);
  EXPECT_FALSE(test::MenuRegistry::hasValue(evil, L"LegacyDisable"));
  EXPECT_EQ(explorer.count, 2);

  // Delete keeps the whole key in a backup row; Restore puts it back and the live row returns.
  const std::optional<AutorunRow> live = rowOf(L"Menu_Verb", evilKey);
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(engine->changeAutostart(live->id, 2, message)) << toUtf8(message);
  EXPECT_FALSE(test::MenuRegistry::exists(evil));
  std::optional<AutorunRow> backup;
  ASSERT_TRUE(test::waitUntil([&] { return (backup = rowOf(L"Menu_Verb", evilKey, true)).has_value(); }));
  EXPECT_NE(backup->flags & F::backup, 0u);
  ASSERT_TRUE(engine->changeAutostart(backup->id, 3, message)) << toUtf8(message);
  EXPECT_EQ(test::MenuRegistry::text(evil + L"\\command", L""), evilCommand);
  EXPECT_TRUE(test::waitUntil([&] { return rowOf(L"Menu_Verb", evilKey).has_value(); }));
  EXPECT_EQ(explorer.count, 4);
  engine->autostartMonitor->requestScan(1u << static_cast<unsigned>(Kind::ContextMenu), 30000);
  for (const AutorunRow& other : takeCards()) {
    EXPECT_EQ(other.key, evilKey) << "only the new entry raised a card";
    EXPECT_NE(other.flags & F::newEntry, 0u) << "the program's own changes raise no card";
  }
  stopEngine();
}

TEST_F(BuiltInKinds, AFreshPrefixRaisesNoAlert) {
  LogWatch log;
  make(std::nullopt);
  for (const Kind kind : builtInKinds()) {
    EXPECT_TRUE(log.waitFor(std::wstring(L" ") + autostart::tabName(kind) + L" entries recorded", 30000))
        << toUtf8(autostart::tabName(kind));
  }
  // A second look at the same places finds nothing new, changed or removed.
  const std::uint64_t revision = engine->autorunRevision.load();
  engine->autostartMonitor->requestScan(autostart::allKindsMask, 30000);
  EXPECT_EQ(engine->autorunRevision.load(), revision) << "a rescan of an unchanged machine changes no row";
  const std::vector<AutorunRow> rows = engine->autorunRows();
  EXPECT_FALSE(rows.empty()) << "Windows' own entries are listed";
  stopEngine();

  // A new engine reads the baseline the first one wrote: what Windows has is still no news.
  make(std::nullopt);
  for (const Kind kind : builtInKinds()) {
    EXPECT_TRUE(test::waitUntil([&] { return engine->autostartMonitor->scansDoneOf(kind) > 0; }, 30000));
  }
  engine->autostartMonitor->requestScan(autostart::allKindsMask, 30000);
  EXPECT_EQ(engine->autorunRows().size(), rows.size());
  EXPECT_EQ(engine->status().newStartupEntries, 0u);
  for (const AutorunRow& card : takeCards()) {
    ADD_FAILURE() << "card: " << toUtf8(AutorunRow::describe(card)) << ": " << toUtf8(card.command);
  }
  EXPECT_EQ(log.count(L"NEW autostart entry"), 0u);
  EXPECT_EQ(log.count(L"CHANGED autostart entry"), 0u);
  EXPECT_EQ(log.count(L"REMOVED autostart entry"), 0u);
  EXPECT_EQ(log.count(L"Autostart entry removed"), 0u);
}

}  // namespace
}  // namespace corvantis
