// Login items, scheduled tasks and services reached through the per-kind tables the monitor and
// the engine use: scan, watch list, action, and the backup store's hooks.
#include "autostart/backup_store.h"
#include "autostart/login/login_items.h"
#include "autostart/services/services.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "fake_service_manager.h"
#include "fake_task_scheduler.h"
#include "login_fixture.h"

namespace corvantis::autostart {
namespace {

// Puts a fake Task Scheduler and a fake service manager on top of the login fixture. Each holds
// one entry named Updater, because the tables take only a kind and so the places they read have to
// be swapped underneath them.
class KindModulesTest : public test::LoginPlacesTest {
 protected:
  void SetUp() override {
    LoginPlacesTest::SetUp();
    tasks_ = std::make_shared<test::FakeTaskSchedulerState>();
    RegisteredTaskInfo task;
    task.path = L"\\Updater";
    task.name = L"Updater";
    task.definitionRead = true;
    tasks_->addTask(L"\\", task);
    taskPlaces_ = std::make_unique<ScopedTaskSchedulerPlaces>(
        test::fakeSchedulerPlaces(tasks_, machine_.path() + L"\\TaskCache", common_.path()));
    services_ = std::make_shared<test::FakeServiceManagerState>();
    // The automatic start type matters: ManualStart has to turn it into demand start, which a
    // service already on demand could not show.
    services_->add(L"Updater", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_STOPPED);
    ServicePlaces places;
    // Each call builds a new manager over the same shared state, so what an action changes through
    // one manager is still there for later scans and for the test's own checks.
    places.manager = [state = services_] { return std::make_unique<test::FakeServiceManager>(state); };
    places.servicesKey = machine_.path() + L"\\Services";
    places.savedStartTypesKey = machine_.path() + L"\\DisabledServices";
    servicePlaces_ = std::make_unique<ScopedServicePlaces>(std::move(places));
  }
  void TearDown() override {
    // The replacements are undone in the reverse of the order SetUp installed them, and before the
    // base fixture takes down the login places beneath them.
    servicePlaces_.reset();
    taskPlaces_.reset();
    LoginPlacesTest::TearDown();
  }

  corvantis::test::ScopedDataDir data_;
  std::shared_ptr<test::FakeTaskSchedulerState> tasks_;
  std::shared_ptr<test::FakeServiceManagerState> services_;
  std::unique_ptr<ScopedTaskSchedulerPlaces> taskPlaces_;
  std::unique_ptr<ScopedServicePlaces> servicePlaces_;
};

TEST_F(KindModulesTest, EachKindIsReachedThroughTheTables) {
  ASSERT_TRUE(setMachine(test::kRun, L"Updater", L"C:\\Tools\\updater.exe"));
  struct Case {
    Kind kind;
    const wchar_t* source;
    Action action;
  };
  const Case cases[] = {{Kind::LoginItems, L"HKLM_Run", Action::Disable},
                        {Kind::ScheduledTasks, L"Task", Action::Disable},
                        {Kind::Services, L"Service", Action::ManualStart}};
  for (const Case& c : cases) {
    const ScanResult result = scanKindEntries(c.kind);
    // A fatal check, because the next line takes entry 0 without looking.
    ASSERT_EQ(result.entries.size(), 1u) << tabName(c.kind);
    const Entry& entry = result.entries[0];
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.source, c.source);
    EXPECT_FALSE(watchListOf(c.kind).keys.empty()) << tabName(c.kind);
    std::wstring message;
    EXPECT_TRUE(performAction(entry, c.action, message)) << message;
  }
  // The effects are read where each kind keeps them: a fresh login scan, the fake task's enabled
  // flag (stored under the lower-case path) and the fake service's start type, which went from 2
  // to 3.
  EXPECT_EQ(scanKindEntries(Kind::LoginItems).entries[0].flags & EntryFlag::disabled, EntryFlag::disabled);
  EXPECT_FALSE(tasks_->tasks.at(L"\\updater").info.enabled);
  EXPECT_EQ(services_->find(L"Updater")->config.startType, static_cast<std::uint32_t>(SERVICE_DEMAND_START));
}

TEST_F(KindModulesTest, TheBackupStoreFindsEachKindsRestore) {
  EXPECT_STREQ(kindModule(Kind::LoginItems).textBackupFormat, L"list-item");
  EXPECT_STREQ(kindModule(Kind::ScheduledTasks).textBackupFormat, L"task-xml");
  // Services have no text format, so this is a null pointer and is compared as a pointer, not as a
  // string.
  EXPECT_EQ(kindModule(Kind::Services).textBackupFormat, nullptr);

  // A program-list item taken out through the table comes back through the store.
  ASSERT_TRUE(setUser(test::kWindows, L"Load", L"a.exe b.exe"));
  Entry item;
  for (const Entry& entry : scanKindEntries(Kind::LoginItems).entries) {
    // Load yields one entry for each program, so the item is picked by source and program text
    // together.
    if (entry.source == L"HKU_WinLoad" && entry.key == L"b.exe") item = entry;
  }
  std::wstring message;
  ASSERT_TRUE(performAction(item, Action::Delete, message)) << message;
  EXPECT_EQ(corvantis::test::readRegText(HKEY_USERS, userKey(test::kWindows), L"Load"), L"a.exe");
  const auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message)) << message;
  EXPECT_EQ(corvantis::test::readRegText(HKEY_USERS, userKey(test::kWindows), L"Load"), L"a.exe b.exe");
}

}  // namespace
}  // namespace corvantis::autostart
