// The kinds built into the autostart kind table, through the engine's own monitor: real hijack
// entries (on scratch machine and user roots), login items, scheduled tasks and services, and
// context-menu entries (on a scratch Classes layout) become rows, a new one written after the
// baseline is seen by the monitor's watches and raises a card, and the engine's actions change the
// real registry; and the test prefix itself, as Wine made it, raises no alert, also when a second
// engine reads the baseline the first one wrote.
#include <gtest/gtest.h>
#include <taskschd.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <optional>

#include "autostart/autorun_rules.h"
#include "autostart/contextmenu/context_menu.h"
#include "autostart/fake_service_manager.h"
#include "autostart/fake_task_scheduler.h"
#include "autostart/login/login_sources.h"
#include "autostart/menu_registry.h"
#include "autostart/scan_step.h"
#include "autostart/services/services.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "service/service_install.h"
#include "support/registry_fixtures.h"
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
const std::wstring kRun = L"Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring kApprovedRun = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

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
    seams.classify = classify;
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
  // File verdicts in place of the platform's, when set.
  std::function<FileVerdict(const std::wstring& path, const std::wstring& pathKey)> classify;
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
  }, kCardMs)) << test::readFileBytes(data.path() + L"\\autoruns_seen.tsv")
     << (log.count(L"the baseline could not be saved") > 0 ? "(the save failed)" : "");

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
    // Wine's task collections cannot count themselves: that scan is never complete here, so the
    // kind is scanned but records nothing (and so can raise nothing).
    if (kind == Kind::ScheduledTasks) {
      EXPECT_TRUE(test::waitUntil([&] { return engine->autostartMonitor->scansDoneOf(kind) > 0; }, 30000));
      continue;
    }
    EXPECT_TRUE(log.waitFor(std::wstring(L" ") + autostart::tabName(kind) + L" entries recorded", 30000))
        << toUtf8(autostart::tabName(kind));
  }
  EXPECT_TRUE(takeCards().empty()) << "recording the baseline never alerts";
  const std::vector<AutorunRow> rows = engine->autorunRows();
  EXPECT_FALSE(rows.empty()) << "Windows' own entries are listed";
  // Tests running beside this one may add entries of their own (services they install), and the
  // real-service tests install, change and remove this product's own service meanwhile, under its
  // name or one that begins with it (CorvantisE2E-<pid>, ...): only an entry listed at the start,
  // other than those services, must stay quiet and unchanged.
  std::map<std::wstring, AutorunRow> listed;
  const std::wstring& ownService = service::serviceName();
  for (const AutorunRow& row : rows) {
    if (row.kind == Kind::Services && _wcsnicmp(row.name.c_str(), ownService.c_str(), ownService.size()) == 0) continue;
    listed.emplace(autostart::rowIdentityKey(row), row);
  }
  const auto expectNothingNew = [&](bool sameEngine) {
    engine->autostartMonitor->requestScan(autostart::allKindsMask, 30000);
    for (const AutorunRow& card : takeCards()) {
      if (listed.count(autostart::rowIdentityKey(card)) == 0 || (card.flags & F::removed) != 0) continue;
      ADD_FAILURE() << "card: " << toUtf8(AutorunRow::describe(card)) << ": " << toUtf8(card.command);
    }
    for (const AutorunRow& row : engine->autorunRows()) {
      const auto before = listed.find(autostart::rowIdentityKey(row));
      if (before == listed.end()) continue;
      EXPECT_EQ(row.flags & F::newEntry, 0u) << toUtf8(AutorunRow::describe(row));
      if (sameEngine) {
        EXPECT_TRUE(AutorunRow::sameAs(row, before->second)) << toUtf8(AutorunRow::describe(row));
      }
    }
  };
  // A second look at the same places finds nothing new or changed.
  expectNothingNew(true);
  stopEngine();

  // A new engine reads the baseline the first one wrote: what Windows has is still no news.
  make(std::nullopt);
  for (const Kind kind : builtInKinds()) {
    EXPECT_TRUE(test::waitUntil([&] { return engine->autostartMonitor->scansDoneOf(kind) > 0; }, 30000));
  }
  expectNothingNew(false);
  for (unsigned k = 0; k < 5; ++k) {
    const std::wstring tab = autostart::tabName(static_cast<Kind>(k));
    const std::size_t times = static_cast<Kind>(k) == Kind::ScheduledTasks ? 0u : 1u;  // see above
    EXPECT_EQ(log.count(L" " + tab + L" entries recorded"), times) << toUtf8(tab) << ": recorded by the first engine only";
  }
}

// A screen saver of a signed-in user whose Classes hive is not loaded (Wine never loads one; Windows
// loads it a moment after the user's own hive): the place has no watch, so a scan of the kind finds
// it. Planted, taken away (by another program, or by the engine's Delete) and planted again, it
// raises a card each time it appears: the user's own hive is read as ever, whatever the Classes hive.
TEST_F(BuiltInKinds, AUsersScreenSaverPlantedAgainRaisesItsCardAgain) {
  ScratchRegistryRoots roots(L"engine-saver");
  ASSERT_TRUE(roots.ready());
  const std::wstring sid = L"S-1-5-21-77-88-99-1001";
  ScratchRegistryRoots::addUser(sid, false);
  const std::wstring saver = programs.child(L"saver.scr");
  ASSERT_TRUE(test::writeFileBytes(saver, "MZ saver"));
  const std::wstring desktop = sid + L"\\Control Panel\\Desktop";
  ASSERT_TRUE(ScratchRegistryRoots::createKey(HKEY_USERS, desktop));
  LogWatch log;
  make(Kind::Hijacks);
  ASSERT_TRUE(log.waitFor(L"Hijacks entries recorded (what was there already never alerts)", 20000));
  const auto scanNow = [&] { engine->autostartMonitor->requestScan(1u << static_cast<unsigned>(Kind::Hijacks), 30000); };
  const auto plantedCards = [&] {
    int count = 0;
    for (const AutorunRow& card : takeCards()) {
      count += card.key == L"SCRNSAVE.EXE" && (card.flags & F::newEntry) != 0 ? 1 : 0;
    }
    return count;
  };

  for (const bool byEngine : {false, true}) {
    SCOPED_TRACE(byEngine ? "taken away by the engine's Delete" : "taken away by another program");
    ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_USERS, desktop, L"SCRNSAVE.EXE", saver));
    scanNow();
    EXPECT_EQ(plantedCards(), 1);
    const std::optional<AutorunRow> row = rowOf(L"Screensaver", L"SCRNSAVE.EXE");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(AutorunRow::reasons(*row).front(), L"A hijack: it changes what Windows itself starts");
    if (byEngine) {
      std::wstring message;
      ASSERT_TRUE(engine->changeAutostart(row->id, 2, message)) << toUtf8(message);
    } else {
      RegKey key;
      ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, desktop.c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
      ASSERT_EQ(RegDeleteValueW(key.get(), L"SCRNSAVE.EXE"), ERROR_SUCCESS);
    }
    scanNow();
    EXPECT_FALSE(rowOf(L"Screensaver", L"SCRNSAVE.EXE").has_value()) << "a value gone from the user's hive is gone";
    ASSERT_TRUE(ScratchRegistryRoots::setString(HKEY_USERS, desktop, L"SCRNSAVE.EXE", saver));
    scanNow();
    EXPECT_EQ(plantedCards(), 1) << "planted again, it is news again";
    RegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, desktop.c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
    RegDeleteValueW(key.get(), L"SCRNSAVE.EXE");
    scanNow();
  }
  stopEngine();
}

// Login items on real keys, folders and a fixture user; scheduled tasks and services through the
// in-memory scheduler and service manager (Wine's list no tasks and lack what the services scan reads).
class LoginTaskServiceKinds : public BuiltInKinds {
 protected:
  LoginTaskServiceKinds() {
    autostart::LoginPlaces login;
    login.machineSoftware = machine.path();
    login.commonStartup = commonStartup.path();
    login.users = [this] { return std::vector<userenv::UserHive>{{user.sid(), L"tester", user.profile(), true}}; };
    login.usersChanged = [](const std::vector<userenv::UserHive>&) { return LONG{0}; };
    loginPlaces = std::make_unique<autostart::ScopedLoginPlaces>(std::move(login));

    scheduler = std::make_shared<autostart::test::FakeTaskSchedulerState>();
    taskPlaces = std::make_unique<autostart::ScopedTaskSchedulerPlaces>(
        autostart::test::fakeSchedulerPlaces(scheduler, scratch.path() + L"\\TaskCache", taskFiles.path()));

    services = std::make_shared<autostart::test::FakeServiceManagerState>();
    autostart::ServicePlaces serviceSetup;
    serviceSetup.manager = [state = services] { return std::make_unique<autostart::test::FakeServiceManager>(state); };
    serviceSetup.servicesKey = scratch.path() + L"\\Services";
    serviceSetup.savedStartTypesKey = scratch.path() + L"\\DisabledServices";
    servicePlaces = std::make_unique<autostart::ScopedServicePlaces>(std::move(serviceSetup));

    // The test's programs are unsigned whatever Wine's signature check answers after other tests.
    classify = [](const std::wstring& path, const std::wstring&) {
      FileVerdict verdict;
      verdict.hashes = hashFileAtPath(path);
      verdict.signature.status = SignatureStatus::Unsigned;
      return verdict;
    };
  }
  // The monitor stops before the places go.
  ~LoginTaskServiceKinds() override { stopEngine(); }

  bool setMachineRun(const std::wstring& name, const std::wstring& command) {
    return test::setRegText(HKEY_LOCAL_MACHINE, machine.path() + L"\\" + kRun, name, command, REG_SZ, KEY_WOW64_64KEY);
  }

  test::TempFolder commonStartup{L"cvt-common-startup"};
  test::TempFolder taskFiles{L"cvt-taskfiles"};
  test::ScratchMachineKey machine{L"engine-login"};
  test::ScratchMachineKey scratch{L"engine-tasks-services"};
  test::FixtureUser user{true};
  std::shared_ptr<autostart::test::FakeTaskSchedulerState> scheduler;
  std::shared_ptr<autostart::test::FakeServiceManagerState> services;
  std::unique_ptr<autostart::ScopedLoginPlaces> loginPlaces;
  std::unique_ptr<autostart::ScopedTaskSchedulerPlaces> taskPlaces;
  std::unique_ptr<autostart::ScopedServicePlaces> servicePlaces;
};

TEST_F(LoginTaskServiceKinds, EntriesOfEachKindBecomeRowsAndANewRunValueIsAlertedAndActedOn) {
  const std::wstring tool = programs.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(tool, "MZ tool"));
  ASSERT_TRUE(setMachineRun(L"Tool", L"\"" + tool + L"\" /bg"));
  ASSERT_TRUE(test::setRegText(HKEY_USERS, user.software() + L"\\" + kRun, L"Mine", L"\"" + tool + L"\""));
  ASSERT_TRUE(test::writeFileBytes(user.startupFolder() + L"\\notes.cmd", "@echo off\r\n"));

  // Set up before the engine starts: the in-memory scheduler and manager are the monitor's alone then.
  autostart::RegisteredTaskInfo task;
  task.path = L"\\Vendor\\Refresh";
  task.name = L"Refresh";
  task.definitionRead = true;
  task.definition.actionsRead = true;
  task.definition.userId = L"NT AUTHORITY\\SYSTEM";
  autostart::TaskActionDefinition action;
  action.type = TASK_ACTION_EXEC;
  action.path = tool;
  action.arguments = L"/refresh";
  task.definition.actions = {action};
  scheduler->addTask(L"\\Vendor", task);
  services->add(L"ToolSvc", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_RUNNING, L"\"" + tool + L"\" -svc");

  LogWatch log;
  make(std::nullopt);
  for (const Kind kind : {Kind::LoginItems, Kind::ScheduledTasks, Kind::Services}) {
    ASSERT_TRUE(log.waitFor(std::wstring(L" ") + autostart::tabName(kind) + L" entries recorded", 30000))
        << toUtf8(autostart::tabName(kind));
  }

  struct Expected {
    Kind kind;
    const wchar_t* source;
    std::wstring key;
    std::wstring sid;
  };
  const Expected expected[] = {
      {Kind::LoginItems, L"HKLM_Run", L"Tool", L""},
      {Kind::LoginItems, L"HKU_Run", L"Mine", user.sid()},
      {Kind::LoginItems, L"Startup_User", L"notes.cmd", user.sid()},
      {Kind::ScheduledTasks, L"Task", L"\\Vendor\\Refresh", L""},
      {Kind::Services, L"Service", L"ToolSvc", L""},
  };
  const std::wstring toolHash = hashFileAtPath(tool).sha256;
  for (const Expected& e : expected) {
    SCOPED_TRACE(toUtf8(std::wstring(e.source) + L" " + e.key));
    const std::optional<AutorunRow> row = rowOf(e.source, e.key);
    ASSERT_TRUE(row.has_value()) << "the entry present at the start is a row";
    EXPECT_EQ(row->kind, e.kind);
    EXPECT_EQ(row->sid, e.sid);
    EXPECT_NE(row->id, 0u);
    EXPECT_EQ(row->firstSeen, 0u) << "what was there already is not new";
    if (e.kind != Kind::LoginItems || e.key != L"notes.cmd") {
      EXPECT_TRUE(equalsNoCase(row->image, tool)) << toUtf8(row->image);
      EXPECT_EQ(row->sha256, toolHash);
    }
  }
  EXPECT_NE(rowOf(L"Service", L"ToolSvc")->flags & autostart::EntryFlag::running, 0u);
  EXPECT_TRUE(takeCards().empty()) << "what was there already never alerts";

  // A Run value written now: the watch on the scratch machine key sees it and an unsigned program alerts.
  ASSERT_TRUE(setMachineRun(L"Fresh", L"\"" + tool + L"\" /fresh"));
  const std::optional<AutorunRow> card = waitForCard(L"Fresh", kCardMs);
  ASSERT_TRUE(card.has_value()) << "no card within the monitor's wait";
  EXPECT_EQ(card->source, L"HKLM_Run");
  EXPECT_NE(card->flags & F::newEntry, 0u);
  EXPECT_EQ(engine->status().newStartupEntries, 1u);

  // Disable through the engine writes Windows' own switch; Enable clears it; the row follows each time.
  const std::wstring approved = machine.path() + L"\\" + kApprovedRun;
  std::wstring message;
  ASSERT_TRUE(engine->changeAutostart(card->id, 0, message)) << toUtf8(message);
  std::vector<unsigned char> state;
  DWORD type = 0;
  ASSERT_TRUE(test::readRegBytes(HKEY_LOCAL_MACHINE, approved, L"Fresh", type, state, KEY_WOW64_64KEY));
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state[0] & 1, 1) << "an odd first byte is off";
  EXPECT_TRUE(test::waitUntil([&] {
    const std::optional<AutorunRow> row = rowOf(L"HKLM_Run", L"Fresh");
    return row && (row->flags & autostart::EntryFlag::disabled) != 0;
  }));
  ASSERT_TRUE(engine->changeAutostart(card->id, 1, message)) << toUtf8(message);
  EXPECT_TRUE(test::waitUntil([&] {
    const std::optional<AutorunRow> row = rowOf(L"HKLM_Run", L"Fresh");
    return row && (row->flags & autostart::EntryFlag::disabled) == 0;
  }));
  EXPECT_EQ(test::readRegText(HKEY_LOCAL_MACHINE, machine.path() + L"\\" + kRun, L"Fresh", KEY_WOW64_64KEY),
            L"\"" + tool + L"\" /fresh")
      << "switching through StartupApproved leaves the value itself alone";

  engine->autostartMonitor->requestScan(autostart::allKindsMask, 30000);
  for (const AutorunRow& other : takeCards()) {
    EXPECT_EQ(other.key, L"Fresh") << "only the new entry raised a card";
    EXPECT_NE(other.flags & F::newEntry, 0u) << "the program's own changes raise no card";
  }
  stopEngine();
}

// A standard user writes 20,000 values into their own Run key: the machine's Run value written
// right after is listed and carded as promptly as ever, the user's key is read up to its limit, and
// what was not checked is one problem row with a card of its own. A scan meets the key half written
// first: what the last scan lists takes the place of what that one listed.
TEST_F(LoginTaskServiceKinds, AUsersFloodOfRunValuesDelaysNoMachineEntry) {
  const std::wstring tool = programs.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(tool, "MZ tool"));
  // Both Run keys are there from the start, as on Windows, so the monitor watches them.
  ASSERT_TRUE(setMachineRun(L"Tool", L"\"" + tool + L"\" /bg"));
  ASSERT_TRUE(test::createRegKey(HKEY_USERS, user.software() + L"\\" + kRun));
  LogWatch log;
  make(Kind::LoginItems);
  ASSERT_TRUE(log.waitFor(L" Login items entries recorded", 30000));

  {
    RegKey run;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, (user.software() + L"\\" + kRun).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, run.put(), nullptr),
              ERROR_SUCCESS);
    // Names that sort in the order they are written: Wine enumerates a key's values by name, Windows
    // in the order they were made, so the first entries of the half are the first of the whole.
    const auto write = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        wchar_t name[16];
        swprintf(name, 16, L"Flood%05d", i);
        const std::wstring command = L"\"" + tool + L"\" /flood " + std::to_wstring(i);
        ASSERT_EQ(RegSetValueExW(run.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
      }
    };
    write(0, 10000);
    ASSERT_TRUE(waitForCard(L"not checked", 60000).has_value()) << "a scan met the half";
    write(10000, 20000);
  }
  ASSERT_TRUE(setMachineRun(L"Late", L"\"" + tool + L"\" /late"));
  const std::optional<AutorunRow> late = waitForCard(L"Late", kCardMs);
  ASSERT_TRUE(late.has_value()) << "the machine's new value waited for the user's";
  EXPECT_EQ(late->source, L"HKLM_Run");

  const std::optional<AutorunRow> problem = waitForCard(L"not checked", 60000);
  ASSERT_TRUE(problem.has_value()) << "what the limits left raises a card";
  EXPECT_EQ(problem->source, autostart::kScanProblemSource);
  EXPECT_EQ(problem->sid, user.sid());
  EXPECT_EQ(problem->allowed, 0u);
  EXPECT_EQ(AutorunRow::reasons(*problem).front(), problem->detail);
  // The card came with the first scan that met the flood; the row follows the count to the end.
  const std::wstring says = std::to_wstring(20000 - autostart::kUserEntriesPerStep) + L" entries of tester";
  EXPECT_TRUE(test::waitUntil([&] {
    const std::optional<AutorunRow> row = rowOf(autostart::kScanProblemSource, L"not checked");
    return row && row->detail.rfind(says, 0) == 0;
  }, 30000));
  EXPECT_LE(takeCards().size(), autostart::kUserEntriesPerStep + 2) << "a card for each entry listed, no more";
  std::size_t floodRows = 0;
  for (const AutorunRow& row : engine->autorunRows()) floodRows += row.source == L"HKU_Run" ? 1 : 0;
  EXPECT_EQ(floodRows, autostart::kUserEntriesPerStep);
  stopEngine();
}

}  // namespace
}  // namespace corvantis
