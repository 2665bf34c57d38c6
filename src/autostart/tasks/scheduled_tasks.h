// The scheduled-tasks kind (kind 1) as the monitor, the engine and the backup store reach it.
#pragma once

#include <windows.h>

#include <string>

#include "autostart/entry.h"
#include "autostart/tasks/task_scheduler.h"
#include "autostart/tasks/task_texts.h"

namespace corvantis::autostart {

inline constexpr wchar_t kDetailsHidden[] = L"Details hidden by Windows";
inline constexpr wchar_t kSecurityDescriptorRemoved[] = L"hidden: its security descriptor was removed";

// Every task the Task Scheduler lists, and the tasks only its registry copy shows.
ScanResult scanScheduledTasks();
// The task files' folder and the registry tree of tasks.
WatchList scheduledTasksWatchList();
// Disable, Enable, Run, Stop or Delete (with a backup of the task's XML) of one task.
bool scheduledTaskAction(const Entry& entry, Action action, std::wstring& message);
// Registers a deleted task again from its "task-xml" backup, never replacing an existing task.
bool restoreScheduledTask(const Entry& entry, const std::wstring& xml, std::wstring& message);
// The backup store's entry to restoreScheduledTask.
bool restoreScheduledTaskBackup(const AutorunBackupFile& backup, const std::wstring& xml, std::wstring& error);

// The entry of one listed task.
Entry taskEntry(const RegisteredTaskInfo& task, const std::wstring& folderPath, PrincipalCache& cache);
// The folder, created level by level when it is missing.
HRESULT openOrCreateTaskFolder(TaskSchedulerApi& scheduler, const std::wstring& path);
// A Task Scheduler result as a sentence for the user.
std::wstring taskErrorText(HRESULT result);

}  // namespace corvantis::autostart
