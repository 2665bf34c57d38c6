// Changing scheduled tasks: disable, enable, run, stop, delete behind a backup of the task's XML,
// and registering a deleted task again from that backup.
#include <new>

#include "autostart/backup_store.h"
#include "autostart/win_compat.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "core/com_ptr.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// SCHED_E_TASK_NOT_RUNNING, which Stop turns into success.
constexpr HRESULT kNotRunning = static_cast<HRESULT>(0x8004130B);
// The HRESULT form of ERROR_ALREADY_EXISTS: 0xB7 is Win32 error 183.
constexpr HRESULT kNameExists = static_cast<HRESULT>(0x800700B7);

// The scheduler names its root folder "\", so an empty parent, as for a task directly below the
// root, becomes that.
std::wstring folderOfTask(const std::wstring& key) {
  const std::wstring folder = folderOf(key);
  return folder.empty() ? L"\\" : folder;
}

// The order protects the task: its XML is read, checked for a stored password and saved before
// anything is deleted, and each failure up to then leaves the task in place.
bool deleteTaskWithBackup(TaskSchedulerApi& scheduler, const Entry& entry, std::wstring& message) {
  std::wstring xml;
  HRESULT result = scheduler.taskXml(entry.key, xml);
  if (FAILED(result) || xml.empty()) {
    message = L"The task's definition could not be saved, so it was not deleted. " +
              taskErrorText(FAILED(result) ? result : E_FAIL);
    return false;
  }
  if (hasStoredPassword(xml)) {
    message = L"This task runs with a stored password, which Windows does not give back: once deleted it could "
              L"never be restored. Disable it instead, or delete it in Task Scheduler.";
    return false;
  }
  const std::wstring backupId = AutorunBackupStore::saveText(entry, L"task-xml", xml, message);
  // The store may have set its own message; the general one is used only when it did not.
  if (backupId.empty()) {
    if (message.empty()) message = L"The backup failed, so the task was not deleted.";
    return false;
  }
  result = scheduler.deleteTask(folderOfTask(entry.key), fileNameOf(entry.key));
  if (FAILED(result)) {
    // The task still exists, so its backup is dropped; otherwise it would offer to restore a task
    // that was never deleted.
    AutorunBackupStore::discard(backupId);
    message = taskErrorText(result);
    return false;
  }
  return true;
}

bool actOnTask(const Entry& entry, Action action, std::wstring& message) {
  // Declared before the scheduler so that it is destroyed after it: COM interfaces must be
  // released while COM is still initialised on this thread.
  ScopedComInit com(COINIT_MULTITHREADED);
  const std::unique_ptr<TaskSchedulerApi> scheduler = openTaskScheduler();
  HRESULT result = scheduler->connect();
  if (SUCCEEDED(result)) result = scheduler->openFolder(L"\\");
  if (SUCCEEDED(result)) {
    switch (action) {
      case Action::Disable:
        result = scheduler->setEnabled(entry.key, false);
        break;
      case Action::Enable:
        result = scheduler->setEnabled(entry.key, true);
        break;
      case Action::Run:
        result = scheduler->run(entry.key);
        break;
      case Action::Stop:
        result = scheduler->stop(entry.key);
        // The task is already in the state that was asked for, so stopping an idle task succeeds.
        if (result == kNotRunning) result = S_OK;
        break;
      case Action::Delete:
        // Returns directly because the deletion writes its own messages; the shared error text
        // below would replace them.
        return deleteTaskWithBackup(*scheduler, entry, message);
      default:
        message = L"This action does not apply to a scheduled task.";
        return false;
    }
  }
  if (FAILED(result)) {
    message = taskErrorText(result);
    return false;
  }
  return true;
}

bool registerBackup(const Entry& entry, const std::wstring& xml, const std::wstring& account, long logonType,
                    std::wstring& message) {
  ScopedComInit com(COINIT_MULTITHREADED);
  const std::unique_ptr<TaskSchedulerApi> scheduler = openTaskScheduler();
  const std::wstring folder = folderOfTask(entry.key);
  HRESULT result = scheduler->connect();
  // The task's folder may have gone since the backup was made, so it is created again where needed
  // before the task is registered in it.
  if (SUCCEEDED(result)) result = openOrCreateTaskFolder(*scheduler, folder);
  if (FAILED(result)) {
    message = taskErrorText(result);
    return false;
  }
  result = scheduler->registerTask(folder, fileNameOf(entry.key), xml, account, logonType);
  // Registration never replaces a task, so a name in use comes back as this error and gets a
  // message saying what to do.
  if (result == kNameExists) {
    message = L"A task with this name exists again. Delete or rename it first.";
    return false;
  }
  if (FAILED(result)) {
    message = taskErrorText(result);
    return false;
  }
  return true;
}

}  // namespace

// Refuses what can be judged from the entry alone before COM is touched. The key must be a full
// task path, since folder and name are both cut from it.
bool scheduledTaskAction(const Entry& entry, Action action, std::wstring& message) {
  message.clear();
  if (entry.kind != Kind::ScheduledTasks || entry.key.empty() || entry.key.front() != L'\\') {
    message = L"This is not a scheduled task.";
    return false;
  }
  // Deleting depends on its own flag and every other action on fixedState, so an entry with only
  // fixedState set still passes this check for Delete.
  if (action == Action::Delete) {
    if (entry.flags & EntryFlag::undeletable) {
      message = L"Windows does not let anyone delete this task.";
      return false;
    }
  } else if (entry.flags & EntryFlag::fixedState) {
    message = L"Windows does not let anyone change this task.";
    return false;
  } else if (action == Action::Restore || action == Action::AutomaticStart || action == Action::ManualStart ||
             action == Action::StartDisabled) {
    message = L"This action does not apply to a scheduled task.";
    return false;
  }
  try {
    return actOnTask(entry, action, message);
  } catch (const std::bad_alloc&) {
    message = L"Out of memory.";
    return false;
  }
}

// Works from the backup's XML and the entry's key alone. The account and logon type are worked out
// again from the Principals section, because registration takes them as separate arguments.
bool restoreScheduledTask(const Entry& entry, const std::wstring& xml, std::wstring& message) {
  message.clear();
  // Two characters are the least a task path can have: "\" alone is the root folder and names no
  // task.
  if (entry.key.size() < 2 || entry.key.front() != L'\\' || xml.empty()) {
    message = L"The backup holds no task to restore.";
    return false;
  }
  try {
    const std::wstring principals = principalsSection(xml);
    const std::wstring userId = xmlElementText(principals, L"UserId");
    const std::wstring groupId = xmlElementText(principals, L"GroupId");
    const std::wstring logonType = xmlElementText(principals, L"LogonType");
    if (hasStoredPassword(xml)) {
      message = L"This task ran with a stored password, which Windows does not give back. Create it again in Task "
                L"Scheduler.";
      return false;
    }
    std::wstring account;
    // Stays in force, with an empty account, when the XML names neither a user nor a group.
    long logon = TASK_LOGON_NONE;
    if (!userId.empty()) {
      account = userId;
      PrincipalCache cache;
      // A built-in account is registered as a service account whatever LogonType says. For other
      // users the text decides, and any value besides ServiceAccount and S4U, a missing one
      // included, gives an interactive token.
      if (resolveTaskPrincipal(userId, cache).builtIn || equalsNoCase(logonType, L"ServiceAccount")) {
        logon = TASK_LOGON_SERVICE_ACCOUNT;
      } else if (equalsNoCase(logonType, L"S4U")) {
        logon = TASK_LOGON_S4U;
      } else {
        logon = TASK_LOGON_INTERACTIVE_TOKEN;
      }
    } else if (!groupId.empty()) {
      account = groupId;
      logon = TASK_LOGON_GROUP;
    }
    return registerBackup(entry, xml, account, logon, message);
  } catch (const std::bad_alloc&) {
    message = L"Out of memory.";
    return false;
  }
}

bool restoreScheduledTaskBackup(const AutorunBackupFile& backup, const std::wstring& xml, std::wstring& error) {
  return restoreScheduledTask(backup.entry, xml, error);
}

// On failure, folders created before the failing one stay in place. An existing folder is opened
// at once, without the walk.
HRESULT openOrCreateTaskFolder(TaskSchedulerApi& scheduler, const std::wstring& path) {
  if (SUCCEEDED(scheduler.openFolder(path))) return S_OK;
  HRESULT result = scheduler.openFolder(L"\\");
  if (FAILED(result)) return result;
  std::wstring current;
  // For "\A\B" the split gives an empty part, "A" and "B". "\A" is opened, or created below "\",
  // then "\A\B" is opened, or created below "\A"; each parent exists before its child is tried.
  for (const std::wstring& part : split(path, L'\\')) {
    if (part.empty()) continue;
    const std::wstring next = current + L"\\" + part;
    if (FAILED(scheduler.openFolder(next))) {
      result = scheduler.createFolder(current.empty() ? L"\\" : current, part);
      if (FAILED(result)) return result;
    }
    current = next;
  }
  return S_OK;
}

}  // namespace corvantis::autostart
