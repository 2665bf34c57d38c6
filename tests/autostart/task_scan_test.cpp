// The scheduled-tasks scan through an in-memory Task Scheduler (Wine's lists no tasks), held
// against a TaskCache tree and task files the test lays out in a scratch key and a temp folder.
#include <gtest/gtest.h>

#include "autostart/registry.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "autostart/win_compat.h"
#include "core/text.h"
#include "entry_lookup.h"
#include "fake_task_scheduler.h"
#include "support/registry_fixtures.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

using test::FakeTaskSchedulerState;

// Starts from a task whose definition and actions were both read, so a test has to set just what
// differs. Clearing definitionRead afterwards makes it one whose details the scheduler withheld.
RegisteredTaskInfo listedTask(const std::wstring& path, const std::wstring& name) {
  RegisteredTaskInfo task;
  task.path = path;
  task.name = name;
  task.definitionRead = true;
  task.definition.actionsRead = true;
  return task;
}

TaskActionDefinition execAction(const std::wstring& path, const std::wstring& arguments = L"",
                                const std::wstring& folder = L"") {
  TaskActionDefinition action;
  action.type = TASK_ACTION_EXEC;
  action.path = path;
  action.arguments = arguments;
  action.workingDirectory = folder;
  return action;
}

// An Actions value of one exec record.
std::vector<unsigned char> execRecord(const std::wstring& path) {
  // Version 1, then the tag 0x6666, both low byte first. Four counted strings must follow in this
  // order: id, path, arguments, folder.
  std::vector<unsigned char> bytes{1, 0, 0x66, 0x66};
  auto text = [&](const std::wstring& value) {
    const std::uint32_t length = static_cast<std::uint32_t>(value.size() * 2);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>((length >> (8 * i)) & 0xFF));
    for (wchar_t c : value) {
      bytes.push_back(static_cast<unsigned char>(c & 0xFF));
      bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
  };
  text(L"id");
  text(path);
  text(L"");
  text(L"");
  return bytes;
}

// Keeps three sources a test can fill separately: the fake scheduler's state, the registry cache
// and the task files. A task can so be listed, cached or on disk in any combination.
class TaskScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeTaskSchedulerState>();
    // The state is shared with the fake scheduler, so a test can change it between two scans. The
    // places need the state and both paths, so they are made after them.
    places_ = std::make_unique<ScopedTaskSchedulerPlaces>(test::fakeSchedulerPlaces(state_, cache_.path(), files_.path()));
    // An empty tree must exist, or the scan would report that the tree could not be read instead
    // of finding no hidden tasks.
    ASSERT_TRUE(corvantis::test::createRegKey(HKEY_LOCAL_MACHINE, cache_.path() + L"\\Tree", KEY_WOW64_64KEY));
  }
  // Drops the replaced places while the state, key and folder they refer to still exist. A test
  // without this fixture, such as TheRealPlaces, relies on them no longer being in force.
  void TearDown() override { places_.reset(); }

  // Without an action no Actions value is written, and the scan then shows the command as
  // "(unknown)". As in other void helpers, a failed ASSERT does not stop the calling test.
  void treeTask(const std::wstring& path, const std::wstring& id, bool withSd, const std::wstring& action = L"") {
    const std::wstring key = cache_.path() + L"\\Tree" + path;
    ASSERT_TRUE(corvantis::test::setRegText(HKEY_LOCAL_MACHINE, key, L"Id", id, REG_SZ, KEY_WOW64_64KEY));
    if (withSd) {
      ASSERT_TRUE(corvantis::test::setRegBytes(HKEY_LOCAL_MACHINE, key, L"SD", REG_BINARY, {1}, KEY_WOW64_64KEY));
    }
    if (!action.empty()) {
      ASSERT_TRUE(corvantis::test::setRegBytes(HKEY_LOCAL_MACHINE, cache_.path() + L"\\Tasks\\" + id, L"Actions",
                                               REG_BINARY, execRecord(action), KEY_WOW64_64KEY));
    }
  }

  std::shared_ptr<FakeTaskSchedulerState> state_;
  corvantis::test::ScratchMachineKey cache_{L"tasks"};
  corvantis::test::TempFolder files_{L"cvt-taskfiles"};
  // Declared after the state, the key and the folder, so it is also destroyed before them.
  std::unique_ptr<ScopedTaskSchedulerPlaces> places_;
  // A program that exists on the machine, so that the image found from a command can be compared
  // with a real path.
  const std::wstring notepad_ = systemWindowsDirectory() + L"\\notepad.exe";
};

TEST_F(TaskScanTest, ListedTasksBecomeEntries) {
  RegisteredTaskInfo updater = listedTask(L"\\Updater", L"Updater");
  updater.definition.userId = L"NT AUTHORITY\\SYSTEM";
  TaskTrigger daily{TASK_TRIGGER_DAILY, L"2024-05-01T03:00:00"};
  updater.definition.triggers = {daily};
  // The extra spaces and the quotes already around the path must not survive: the command is
  // expected with one pair of quotes and one space before /x, and the folder without its blanks.
  updater.definition.actions = {execAction(L" \"" + notepad_ + L"\" ", L" /x ", L" C:\\Work ")};
  state_->addTask(L"\\", updater);

  RegisteredTaskInfo vendor = listedTask(L"\\Vendor\\Helper", L"Helper");
  vendor.enabled = false;
  vendor.running = true;
  vendor.definition.hidden = true;
  TaskActionDefinition handler;
  handler.type = TASK_ACTION_COM_HANDLER;
  handler.classId = L"{00000000-0000-0000-0000-0000000000C0}";
  TaskActionDefinition email;
  email.type = 6;
  // Three actions on one task still make one entry, and its command comes from the first of them,
  // the COM handler. The exec action has nothing but blanks for a path.
  vendor.definition.actions = {handler, email, execAction(L"  ")};
  state_->addTask(L"\\Vendor", vendor);

  const ScanResult result = scanScheduledTasks();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_EQ(result.error, L"");
  EXPECT_TRUE(result.unread.empty());
  ASSERT_EQ(result.entries.size(), 2u);

  const Entry* first = test::findEntry(result, L"\\Updater");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, Kind::ScheduledTasks);
  EXPECT_EQ(first->source, L"Task");
  EXPECT_EQ(first->name, L"Updater");
  EXPECT_EQ(first->location, L"\\Updater");
  EXPECT_EQ(first->group, L"\\");
  // The account is shortened to its display name, and a built-in account leaves the SID empty.
  EXPECT_EQ(first->user, L"SYSTEM");
  EXPECT_EQ(first->sid, L"");
  EXPECT_EQ(first->command, L"\"" + notepad_ + L"\" /x");
  EXPECT_TRUE(equalsNoCase(first->image, notepad_)) << first->image;
  // The trigger text comes first and the working directory follows after a semicolon.
  EXPECT_EQ(first->detail, L"Daily 03:00; in C:\\Work");
  // Compares the low twelve bits alone: an enabled, idle and visible task sets none of them.
  EXPECT_EQ(first->flags & 0xFFF, 0u);

  const Entry* second = test::findEntry(result, L"\\Vendor\\Helper");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->group, L"\\Vendor");
  EXPECT_EQ(second->flags & (EntryFlag::disabled | EntryFlag::running), EntryFlag::disabled | EntryFlag::running);
  // A task without triggers reads "On demand only"; the hidden setting of its definition adds to
  // that text and does not replace it.
  EXPECT_EQ(second->detail, L"On demand only, hidden");
  EXPECT_EQ(second->command, L"COM handler {00000000-0000-0000-0000-0000000000C0}");
}

TEST_F(TaskScanTest, HiddenDetailsComeFromTheRegistryCopy) {
  RegisteredTaskInfo secret = listedTask(L"\\Secret", L"Secret");
  // The scheduler lists this task but gives no definition, so its command can come only from the
  // Actions value stored under {S}.
  secret.definitionRead = false;
  state_->addTask(L"\\", secret);
  // This one is listed in full, while its tree key below has no SD value. It therefore keeps its
  // trigger text and gets the note about the descriptor after it.
  state_->addTask(L"\\", listedTask(L"\\Stripped", L"Stripped"));
  treeTask(L"\\Secret", L"{S}", true, notepad_);
  treeTask(L"\\stripped", L"{T}", false);

  const ScanResult result = scanScheduledTasks();
  EXPECT_TRUE(result.complete) << result.error;
  const Entry* hidden = test::findEntry(result, L"\\Secret");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->detail, L"Details hidden by Windows");
  // Compares with the whole mask, since a test for nonzero would also pass with just one of the
  // two bits set.
  EXPECT_EQ(hidden->flags & 0xC, 0xCu);
  EXPECT_EQ(hidden->command, L"\"" + notepad_ + L"\"");
  const Entry* stripped = test::findEntry(result, L"\\Stripped");  // paths match without regard to case
  ASSERT_NE(stripped, nullptr);
  EXPECT_EQ(stripped->detail, L"On demand only; hidden: its security descriptor was removed");
}

TEST_F(TaskScanTest, TasksOnlyTheRegistryShows) {
  treeTask(L"\\Ghost", L"{G}", false, L"C:\\Tools\\ghost.exe");
  // Has a descriptor but no Actions value, so the command stays unknown. Its user can still be
  // found, because the task file written below names S-1-5-19.
  treeTask(L"\\Folder\\Locked", L"{L}", true);
  ASSERT_TRUE(CreateDirectoryW(files_.child(L"Folder").c_str(), nullptr));
  ASSERT_TRUE(corvantis::test::writeFileBytes(
      files_.child(L"Folder\\Locked"), "<Task><Principals><Principal><UserId>S-1-5-19</UserId></Principal></Principals>"));

  const ScanResult result = scanScheduledTasks();
  EXPECT_TRUE(result.complete) << result.error;
  ASSERT_EQ(result.entries.size(), 2u);
  const Entry* ghost = test::findEntry(result, L"\\Ghost");
  ASSERT_NE(ghost, nullptr);
  // Nothing but the tree knows this task, so there is no trigger text in front of the note.
  EXPECT_EQ(ghost->detail, L"hidden: its security descriptor was removed");
  // Group and name are split at the last backslash: \Folder\Locked gives \Folder and Locked, while
  // a task at the top gets "\" and not an empty group.
  EXPECT_EQ(ghost->group, L"\\");
  EXPECT_EQ(ghost->name, L"Ghost");
  // No task file names a user here, so the entry falls back to "Machine".
  EXPECT_EQ(ghost->user, L"Machine");
  EXPECT_EQ(ghost->flags & 0xC, 0xCu);
  EXPECT_EQ(ghost->command, L"\"C:\\Tools\\ghost.exe\"");
  const Entry* locked = test::findEntry(result, L"\\Folder\\Locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->detail, L"Details hidden by Windows");
  EXPECT_EQ(locked->group, L"\\Folder");
  EXPECT_EQ(locked->user, L"LOCAL SERVICE");
  EXPECT_EQ(locked->command, L"(unknown)");
}

TEST_F(TaskScanTest, AFailedWalkHidesNothingItCannotJudge) {
  treeTask(L"\\Ghost", L"{G}", false);
  treeTask(L"\\Locked", L"{L}", true);
  state_->addTask(L"\\Broken", listedTask(L"\\Broken\\Seen", L"Seen"));

  // The key is in lower case although the folder is \Broken. The forced listing takes the place of
  // the one with the task Seen in it.
  state_->forcedListings[L"\\broken"] = TaskFolderListing{E_FAIL, {}, S_OK, {}};
  ScanResult result = scanScheduledTasks();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"Task Scheduler stopped answering part-way.");
  EXPECT_NE(test::findEntry(result, L"\\Ghost"), nullptr);   // no security descriptor: hidden whatever the walk did
  EXPECT_EQ(test::findEntry(result, L"\\Locked"), nullptr);  // might only be unlisted because the walk failed

  // A refused access is no failure: such tasks show as hidden ones.
  state_->forcedListings[L"\\broken"] = TaskFolderListing{static_cast<HRESULT>(0x80070005), {}, S_OK, {}};
  result = scanScheduledTasks();
  EXPECT_TRUE(result.complete) << result.error;
  // The walk now counts as whole, so a task that is in the tree but not in the listing can be
  // called hidden.
  EXPECT_NE(test::findEntry(result, L"\\Locked"), nullptr);

  // A task that comes back without a path counts as a failure of the walk.
  state_->forcedListings.erase(L"\\broken");
  // The broken folder was put right first, so the empty path is the one thing left that can make
  // this scan incomplete.
  state_->addTask(L"\\", listedTask(L"", L"Nameless"));
  result = scanScheduledTasks();
  EXPECT_FALSE(result.complete);
}

TEST_F(TaskScanTest, AnUnreadableTreeOnlyCostsTheHiddenTasks) {
  // Removes the key that SetUp made, so the scan has no tree to open while the scheduler still
  // answers.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (cache_.path() + L"\\Tree").c_str());
  state_->addTask(L"\\", listedTask(L"\\Listed", L"Listed"));
  const ScanResult result = scanScheduledTasks();
  EXPECT_TRUE(result.complete);  // the listing is whole, so tasks that go away are still reported
  // A complete result can carry an error text, so completeness has to be read from its own flag
  // and not from an empty error.
  EXPECT_EQ(result.error, L"The TaskCache tree (hidden tasks) could not be read.");
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].detail, L"On demand only");
}

TEST_F(TaskScanTest, NoSchedulerStillShowsStrippedTasks) {
  // The connection itself fails, so there is no listing at all. The error is the text
  // taskErrorText gives for this code, with "Task Scheduler: " in front.
  state_->connectResult = static_cast<HRESULT>(0x80041315);
  treeTask(L"\\Ghost", L"{G}", false);
  treeTask(L"\\Locked", L"{L}", true);
  const ScanResult result = scanScheduledTasks();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.error, L"Task Scheduler: Task Scheduler is not running.");
  // Ghost is shown because its missing descriptor is proof by itself. Locked has one, and without
  // a listing nothing tells whether the scheduler would have shown it.
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].key, L"\\Ghost");
}

TEST_F(TaskScanTest, FolderPathsAndDepth) {
  // A subfolder that reports no path is named from its parent and its name.
  TaskFolderListing root;
  // Joining the parent "\" and the name must give \NoPath with a single backslash, or the task
  // added to that folder would not be found.
  root.folders = {TaskSubfolderInfo{S_OK, L"", L"NoPath"}};
  state_->forcedListings[L"\\"] = root;
  state_->addTask(L"\\NoPath", listedTask(L"\\NoPath\\T", L"T"));
  ScanResult result = scanScheduledTasks();
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].group, L"\\NoPath");

  // Folders below the 32nd level are not listed, and the scan is still complete.
  state_->forcedListings.clear();
  state_->tasks.clear();
  std::wstring path;
  // Builds one chain, \f1\f2 and so on, with a task at each level. The folder at level 33 is past
  // the limit, so 33 tasks give 32 entries.
  for (int level = 1; level <= 33; ++level) {
    path += L"\\f" + std::to_wstring(level);
    state_->addTask(path, listedTask(path + L"\\t", L"t"));
  }
  result = scanScheduledTasks();
  EXPECT_TRUE(result.complete) << result.error;
  EXPECT_EQ(result.entries.size(), 32u);
}

TEST_F(TaskScanTest, WatchList) {
  const WatchList list = scheduledTasksWatchList();
  ASSERT_EQ(list.folders.size(), 1u);
  EXPECT_EQ(list.folders[0].path, files_.path());
  EXPECT_TRUE(list.folders[0].subtree);
  EXPECT_EQ(list.folders[0].kind, Kind::ScheduledTasks);
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_EQ(list.keys[0].subkey, cache_.path() + L"\\Tree");
  // 0x100 is KEY_WOW64_64KEY, the same registry view the fixture writes its keys in.
  EXPECT_EQ(list.keys[0].view, 0x100u);
  EXPECT_TRUE(list.keys[0].subtree);
}

// Runs without the fixture, so no replaced places are in force and the paths are those of the
// Windows installation itself.
TEST(TaskScanPlaces, TheRealPlaces) {
  const WatchList list = scheduledTasksWatchList();
  ASSERT_EQ(list.folders.size(), 1u);
  EXPECT_EQ(list.folders[0].path, systemWindowsDirectory() + L"\\System32\\Tasks");
  ASSERT_EQ(list.keys.size(), 1u);
  EXPECT_EQ(list.keys[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(list.keys[0].subkey, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree");
}

TEST(TaskErrors, Texts) {
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0x80070005)), L"Windows protects this task.");
  // File not found and path not found get the same text: a task is gone whether it or its folder
  // was deleted.
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0x80070002)), L"The task no longer exists.");
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0x80070003)), L"The task no longer exists.");
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0x80041315)), L"Task Scheduler is not running.");
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0x80041326)), L"The task is disabled. Enable it first.");
  // Windows has no message for this code, so the number alone is shown, as eight hex digits.
  EXPECT_EQ(taskErrorText(static_cast<HRESULT>(0xA0001234)), L"Windows refused: error 0xA0001234.");
  // The middle of this text is the system's own message, which depends on the language of Windows.
  // Only the fixed start and the last 13 characters, from the space to the closing bracket, are
  // compared.
  const std::wstring known = taskErrorText(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(known.rfind(L"Windows refused: ", 0), 0u);
  EXPECT_EQ(known.substr(known.size() - 13), L" (0x80070057)");
}

}  // namespace
}  // namespace corvantis::autostart
