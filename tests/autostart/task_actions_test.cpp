// Task actions and the restore of a deleted task through an in-memory Task Scheduler, and the
// parts Wine's own scheduler does for real: folders, registration, XML, deletion.
#include <gtest/gtest.h>

#include "autostart/backup_store.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "autostart/win_compat.h"
#include "core/com_ptr.h"
#include "fake_task_scheduler.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::FakeTaskSchedulerState;

// Switches, runs, deletes and restores scheduled tasks, first through an in-memory scheduler and
// then through Wine's own. TaskActionsTest starts out with the one task \Vendor\Updater; a test
// changes state_ or forces a result, then looks at the calls, tasks and registrations the fake
// recorded. Entries built here identify a task by its path in key, which has to begin with a
// backslash. Deleting writes a backup into the test's own data folder, and AutorunBackupStore
// hands it back to restoreScheduledTask, so the XML of a task must survive the round trip
// unchanged.
Entry taskEntryFor(const std::wstring& path, std::uint32_t flags = 0) {
  Entry entry;
  entry.kind = Kind::ScheduledTasks;
  entry.source = L"Task";
  entry.key = path;
  entry.flags = flags;
  return entry;
}

// The principal is inserted as it is, so each test decides on the account and logon type; the
// single Exec action is the same throughout.
std::wstring taskXmlWith(const std::wstring& principal) {
  return L"<?xml version=\"1.0\"?><Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         L"<Principals><Principal id=\"Author\">" +
         principal +
         L"</Principal></Principals><Actions Context=\"Author\"><Exec><Command>C:\\Tools\\t.exe</Command></Exec>"
         L"</Actions></Task>";
}

class TaskActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeTaskSchedulerState>();
    places_ = std::make_unique<ScopedTaskSchedulerPlaces>(test::fakeSchedulerPlaces(state_, L"SOFTWARE\\none", L""));
    RegisteredTaskInfo task;
    task.path = L"\\Vendor\\Updater";
    task.name = L"Updater";
    state_->addTask(L"\\Vendor", task, taskXmlWith(L"<UserId>S-1-5-18</UserId>"));
  }
  void TearDown() override { places_.reset(); }

  corvantis::test::ScopedDataDir data_;
  std::shared_ptr<FakeTaskSchedulerState> state_;
  std::unique_ptr<ScopedTaskSchedulerPlaces> places_;
};

// The table also fixes the order of the checks: kind and path first, then the entry's flags, then
// whether the action applies at all. A fixed task asked to restore therefore gets the message
// about change, not the one about the action.
TEST_F(TaskActionsTest, RefusalsComeBeforeAnyCall) {
  struct Case {
    Entry entry;
    Action action;
    const wchar_t* message;
  };
  Entry otherKind = taskEntryFor(L"\\Vendor\\Updater");
  otherKind.kind = Kind::Services;
  const Case cases[] = {
      {otherKind, Action::Disable, L"This is not a scheduled task."},
      {taskEntryFor(L"Vendor\\Updater"), Action::Disable, L"This is not a scheduled task."},
      {taskEntryFor(L""), Action::Run, L"This is not a scheduled task."},
      {taskEntryFor(L"\\Vendor\\Updater", EntryFlag::undeletable), Action::Delete,
       L"Windows does not let anyone delete this task."},
      {taskEntryFor(L"\\Vendor\\Updater", EntryFlag::fixedState), Action::Disable,
       L"Windows does not let anyone change this task."},
      {taskEntryFor(L"\\Vendor\\Updater", EntryFlag::fixedState), Action::Restore,
       L"Windows does not let anyone change this task."},
      {taskEntryFor(L"\\Vendor\\Updater"), Action::Restore, L"This action does not apply to a scheduled task."},
      {taskEntryFor(L"\\Vendor\\Updater"), Action::ManualStart, L"This action does not apply to a scheduled task."},
  };
  for (const Case& c : cases) {
    // The old text must be replaced, so a message left over from an earlier action cannot be
    // shown.
    std::wstring message = L"stale";
    EXPECT_FALSE(scheduledTaskAction(c.entry, c.action, message)) << c.message;
    EXPECT_EQ(message, c.message);
  }
  // No refusal may have reached the scheduler.
  EXPECT_TRUE(state_->calls.empty());
}

// Result codes of the scheduler are turned into sentences for the user, except where the wish is
// already fulfilled.
TEST_F(TaskActionsTest, SwitchRunAndStop) {
  std::wstring message;
  EXPECT_TRUE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Disable, message)) << message;
  EXPECT_FALSE(state_->tasks.at(L"\\vendor\\updater").info.enabled);
  EXPECT_TRUE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Enable, message)) << message;
  EXPECT_TRUE(state_->tasks.at(L"\\vendor\\updater").info.enabled);
  EXPECT_TRUE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Run, message)) << message;

  // Stopping a task that is no longer running reached its goal, so it counts as success and leaves
  // no message.
  state_->forcedResults[L"stop|\\vendor\\updater"] = static_cast<HRESULT>(0x8004130B);  // it has just ended
  EXPECT_TRUE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Stop, message)) << message;
  EXPECT_EQ(message, L"");

  state_->forcedResults[L"run|\\vendor\\updater"] = static_cast<HRESULT>(0x80041326);
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Run, message));
  EXPECT_EQ(message, L"The task is disabled. Enable it first.");
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Gone"), Action::Disable, message));
  EXPECT_EQ(message, L"The task no longer exists.");
  // Comes last because from here on no action gets past the connection.
  state_->connectResult = static_cast<HRESULT>(0x80041315);
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Enable, message));
  EXPECT_EQ(message, L"Task Scheduler is not running.");
}

TEST_F(TaskActionsTest, DeleteKeepsTheXmlFirstAndRestoreBringsItBack) {
  // Copied before the deletion, because the record that holds it is gone afterwards.
  const std::wstring xml = state_->tasks.at(L"\\vendor\\updater").xml;
  const Entry entry = taskEntryFor(L"\\Vendor\\Updater");
  std::wstring message;
  EXPECT_TRUE(scheduledTaskAction(entry, Action::Delete, message)) << message;
  EXPECT_EQ(state_->tasks.count(L"\\vendor\\updater"), 0u);
  // Deleting is the last thing asked of the scheduler, so the definition has been read by then.
  EXPECT_EQ(state_->calls.back(), L"deleteTask \\Vendor\\Updater");
  const auto backups = AutorunBackupStore::list();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].entry, entry);

  // The backup store hands the task's XML back to this kind, which registers it again.
  ASSERT_TRUE(AutorunBackupStore::restore(backups[0].id, message)) << message;
  ASSERT_EQ(state_->registrations.size(), 1u);
  EXPECT_EQ(state_->registrations[0].xml, xml);
  EXPECT_EQ(state_->registrations[0].folder, L"\\Vendor");
  // The XML names S-1-5-18 and no logon type; the account alone must lead to the service logon.
  EXPECT_EQ(state_->registrations[0].logonType, TASK_LOGON_SERVICE_ACCOUNT);
  // A backup that was restored is used up and leaves the list.
  EXPECT_TRUE(AutorunBackupStore::list().empty());
}

TEST_F(TaskActionsTest, DeleteWithoutAUsableBackupStoreDeletesNothing) {
  // A plain file sits where the store needs its folder, so no backup can be written. The task must
  // then stay.
  ASSERT_TRUE(corvantis::test::writeFileBytes(data_.path() + L"\\AutorunBackup", "not a folder"));
  std::wstring message;
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Delete, message));
  EXPECT_EQ(message.rfind(L"The backup", 0), 0u) << message;
  EXPECT_EQ(state_->tasks.count(L"\\vendor\\updater"), 1u);
}

// Three obstacles in the order in which a deletion meets them: a stored password, a definition
// that cannot be read, and a scheduler that refuses. The task is still there after each.
TEST_F(TaskActionsTest, DeleteRefusals) {
  std::wstring message;
  state_->tasks.at(L"\\vendor\\updater").xml = taskXmlWith(L"<UserId>bob</UserId><LogonType>Password</LogonType>");
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Delete, message));
  EXPECT_EQ(message,
            L"This task runs with a stored password, which Windows does not give back: once deleted it could never be "
            L"restored. Disable it instead, or delete it in Task Scheduler.");
  EXPECT_EQ(state_->tasks.count(L"\\vendor\\updater"), 1u);

  // An empty definition makes reading the XML fail, so there is nothing to back up.
  state_->tasks.at(L"\\vendor\\updater").xml = L"";
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Delete, message));
  EXPECT_EQ(message.rfind(L"The task's definition could not be saved, so it was not deleted. Windows refused: ", 0), 0u)
      << message;

  // With a usable definition the backup works again, so the failure now comes from the deletion
  // itself.
  state_->tasks.at(L"\\vendor\\updater").xml = taskXmlWith(L"<UserId>S-1-5-18</UserId>");
  state_->forcedResults[L"deleteTask|\\vendor\\updater"] = static_cast<HRESULT>(0x80070005);
  EXPECT_FALSE(scheduledTaskAction(taskEntryFor(L"\\Vendor\\Updater"), Action::Delete, message));
  EXPECT_EQ(message, L"Windows protects this task.");
  EXPECT_EQ(state_->tasks.count(L"\\vendor\\updater"), 1u);
  // The backup is written before the deletion, so it has to be taken back when that fails.
  EXPECT_TRUE(AutorunBackupStore::list().empty());  // no backup of a task that is still there
}

// The account comes from UserId or GroupId, and the logon type is read without regard to case, as
// s4u shows. A user without a type gets the interactive token, a group the group logon, a system
// account the service logon, and an empty principal none.
TEST_F(TaskActionsTest, RestoreChoosesTheLogonType) {
  struct Case {
    const wchar_t* path;
    const wchar_t* principal;
    const wchar_t* account;
    long logonType;
  };
  const Case cases[] = {
      {L"\\A\\System", L"<UserId>NT AUTHORITY\\SYSTEM</UserId>", L"NT AUTHORITY\\SYSTEM", TASK_LOGON_SERVICE_ACCOUNT},
      {L"\\A\\Service", L"<UserId>bob</UserId><LogonType>ServiceAccount</LogonType>", L"bob",
       TASK_LOGON_SERVICE_ACCOUNT},
      {L"\\A\\S4U", L"<UserId>bob</UserId><LogonType>s4u</LogonType>", L"bob", TASK_LOGON_S4U},
      {L"\\A\\Token", L"<UserId>bob</UserId><LogonType>InteractiveToken</LogonType>", L"bob",
       TASK_LOGON_INTERACTIVE_TOKEN},
      {L"\\A\\NoType", L"<UserId>bob</UserId>", L"bob", TASK_LOGON_INTERACTIVE_TOKEN},
      {L"\\A\\Group", L"<GroupId>S-1-5-32-545</GroupId>", L"S-1-5-32-545", TASK_LOGON_GROUP},
      {L"\\Nobody", L"", L"", TASK_LOGON_NONE},
  };
  for (const Case& c : cases) {
    std::wstring message;
    ASSERT_TRUE(restoreScheduledTask(taskEntryFor(c.path), taskXmlWith(c.principal), message)) << message;
    const auto& registration = state_->registrations.back();
    EXPECT_EQ(registration.account, c.account) << c.path;
    EXPECT_EQ(registration.logonType, c.logonType) << c.path;
  }
  // The folder \A does not exist at first; the first restore creates it and the five after it find
  // it there. The last task, \Nobody, sits directly in the root.
  EXPECT_EQ(state_->registrations.front().folder, L"\\A");  // created, then used by the next ones
  EXPECT_EQ(state_->registrations.back().folder, L"\\");
}

TEST_F(TaskActionsTest, RestoreRefusals) {
  std::wstring message;
  // The path of the root folder contains no task name, so there is nothing to register.
  EXPECT_FALSE(restoreScheduledTask(taskEntryFor(L"\\"), taskXmlWith(L""), message));
  EXPECT_EQ(message, L"The backup holds no task to restore.");
  EXPECT_FALSE(restoreScheduledTask(taskEntryFor(L"\\T"), L"", message));
  EXPECT_EQ(message, L"The backup holds no task to restore.");
  // The type is in capitals here and still has to be recognised as a stored password.
  EXPECT_FALSE(restoreScheduledTask(taskEntryFor(L"\\T"), taskXmlWith(L"<LogonType>PASSWORD</LogonType>"), message));
  EXPECT_EQ(message, L"This task ran with a stored password, which Windows does not give back. Create it again in "
                     L"Task Scheduler.");
  // Checked before the last case, since that one has to ask the scheduler whether the name is
  // taken.
  EXPECT_TRUE(state_->calls.empty());
  EXPECT_FALSE(restoreScheduledTask(taskEntryFor(L"\\Vendor\\Updater"), taskXmlWith(L""), message));
  EXPECT_EQ(message, L"A task with this name exists again. Delete or rename it first.");
}

TEST_F(TaskActionsTest, FoldersAreCreatedLevelByLevel) {
  // Each openTaskScheduler works on the same state_, so the folders made here are there for the
  // calls below.
  ASSERT_EQ(openOrCreateTaskFolder(*openTaskScheduler(), L"\\One\\Two\\Three"), S_OK);
  EXPECT_EQ(state_->folders.count(L"\\one"), 1u);
  EXPECT_EQ(state_->folders.count(L"\\one\\two"), 1u);
  EXPECT_EQ(state_->folders.count(L"\\one\\two\\three"), 1u);
  state_->forcedResults[L"createFolder|\\one\\two\\four"] = static_cast<HRESULT>(0x80070005);
  // \One and \One\Two exist already and only the last level is missing. Its error code is returned
  // unchanged.
  EXPECT_EQ(openOrCreateTaskFolder(*openTaskScheduler(), L"\\One\\Two\\Four"), static_cast<HRESULT>(0x80070005));
  // The root is present in any scheduler, so there is no level to create.
  EXPECT_EQ(openOrCreateTaskFolder(*openTaskScheduler(), L"\\"), S_OK);
}

// Wine's own Task Scheduler: folders, registration, the XML of a task and its deletion work there.
class RealTaskScheduler : public ::testing::Test {
 protected:
  // Tasks go before their folders and the deeper folder before the outer one, because a folder can
  // only be deleted when it is empty. Results are ignored, as a test may have removed some of it
  // already.
  void TearDown() override {
    // COM has to be initialised on this thread for as long as the scheduler and the folder calls
    // below are in use.
    ScopedComInit com(COINIT_MULTITHREADED);
    const auto scheduler = comTaskScheduler();
    if (FAILED(scheduler->connect())) return;
    scheduler->deleteTask(folder_, L"Probe");
    scheduler->deleteTask(folder_ + L"\\Deeper", L"Probe");
    deleteFolder(folder_ + L"\\Deeper");
    deleteFolder(folder_);
  }
  // Speaks to the COM interface directly. The caller must have COM initialised; when a step fails
  // it returns without a word, as this is only tidying up.
  static void deleteFolder(const std::wstring& path) {
    ComPtr<ITaskService> service;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                service.putVoid()))) {
      return;
    }
    // Empty variants make Connect use the local computer and the current user.
    VARIANT none;
    VariantInit(&none);
    ComPtr<ITaskFolder> root;
    if (FAILED(service->Connect(none, none, none, none)) || FAILED(service->GetFolder(Bstr(L"\\").get(), root.put()))) {
      return;
    }
    root->DeleteFolder(Bstr(path).get(), 0);
  }

  corvantis::test::ScopedDataDir data_;
  // The process id keeps runs that share one scheduler out of each other's folders.
  const std::wstring folder_ = L"\\CorvantisTest-" + std::to_wstring(GetCurrentProcessId());
};

// The first restore has to create both folder levels. After the deletion the name is free, so the
// last restore succeeds where the second one was refused.
TEST_F(RealTaskScheduler, RestoreDeleteAndRestoreAgain) {
  const Entry entry = taskEntryFor(folder_ + L"\\Deeper\\Probe");
  const std::wstring xml = taskXmlWith(L"<UserId>S-1-5-18</UserId>");
  std::wstring message;
  ASSERT_TRUE(restoreScheduledTask(entry, xml, message)) << message;
  EXPECT_FALSE(restoreScheduledTask(entry, xml, message));  // registration of an existing name: 0x800700B7
  EXPECT_EQ(message, L"A task with this name exists again. Delete or rename it first.");

  ASSERT_TRUE(scheduledTaskAction(entry, Action::Delete, message)) << message;
  // Nothing is left to read, so the attempt already fails at saving the definition, and the
  // message gives both the consequence and the cause.
  EXPECT_FALSE(scheduledTaskAction(entry, Action::Delete, message));
  EXPECT_EQ(message,
            L"The task's definition could not be saved, so it was not deleted. The task no longer exists.");
  EXPECT_TRUE(restoreScheduledTask(entry, xml, message)) << message;
}

TEST_F(RealTaskScheduler, ScanOfWinesScheduler) {
  // Wine's task collections cannot count themselves (E_NOTIMPL) and it keeps no registry copy: the
  // scan names both problems and reports nothing as gone.
  const ScanResult result = scanScheduledTasks();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error,
            L"Task Scheduler stopped answering part-way. The TaskCache tree (hidden tasks) could not be read.");
  // What was read before the scheduler stopped is not passed off as a result: the list is empty
  // and complete is false.
  EXPECT_TRUE(result.entries.empty());
}

}  // namespace
}  // namespace corvantis::autostart
