// The Task Scheduler as the scheduled-tasks kind needs it: a narrow interface whose real form speaks
// Task Scheduler 2.0 over COM and hands back plain records, so that the scan, the actions and the
// restore decide from data alone. Tests install another implementation where the platform's own
// scheduler cannot show what they need (tasks, triggers, running state).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autostart/places_in_force.h"

namespace corvantis::autostart {

// One trigger of a task definition.
struct TaskTrigger {
  long type = 0;                   // TASK_TRIGGER_TYPE2; 0 when the type could not be read
  std::wstring startBoundary;      // empty when it could not be read
  std::wstring repetitionInterval;  // ISO 8601 duration, empty without a repetition
  bool enabled = true;             // false only when the trigger says it is switched off
  std::wstring logonUserId;        // logon triggers: the account, empty for any user
  long stateChange = 0;            // session-state triggers; 0 when it could not be read
};

// One action of a task definition.
struct TaskActionDefinition {
  long type = 0;         // TASK_ACTION_TYPE: 0 exec, 5 COM handler, others not read
  bool readable = true;  // the action's own interface could be reached
  std::wstring path;     // exec
  std::wstring arguments;
  std::wstring workingDirectory;
  std::wstring classId;  // COM handler
};

struct TaskDefinitionInfo {
  std::wstring userId;   // the principal's user id, else its group id
  std::wstring groupId;
  std::vector<TaskTrigger> triggers;  // at most 64
  bool hidden = false;
  bool actionsRead = false;  // false: the entry keeps no command
  std::vector<TaskActionDefinition> actions;  // at most 32
};

// One registered task as a folder lists it.
struct RegisteredTaskInfo {
  HRESULT fetched = S_OK;  // the item could not be fetched (a null item counts as E_FAIL)
  std::wstring path;
  std::wstring name;
  bool running = false;
  bool enabled = true;     // true also when the state could not be read
  bool definitionRead = false;
  TaskDefinitionInfo definition;
};

struct TaskSubfolderInfo {
  HRESULT fetched = S_OK;
  std::wstring path;  // may be empty: the walker then forms it from the parent and the name
  std::wstring name;
};

struct TaskFolderListing {
  HRESULT tasksResult = S_OK;    // listing the tasks (or opening the folder) failed
  std::vector<RegisteredTaskInfo> tasks;
  HRESULT foldersResult = S_OK;  // listing the subfolders failed
  std::vector<TaskSubfolderInfo> folders;
};

// Every call returns the HRESULT of the Task Scheduler (S_OK on success). Folder and task paths
// are full paths beginning with a backslash; "\" is the root folder. The caller initialises COM.
class TaskSchedulerApi {
 public:
  virtual ~TaskSchedulerApi() = default;

  virtual HRESULT connect() = 0;
  // Opens a folder; a folder that comes back null counts as E_FAIL.
  virtual HRESULT openFolder(const std::wstring& path) = 0;
  // The folder's tasks (hidden ones included) and, when asked, its subfolders.
  virtual TaskFolderListing listFolder(const std::wstring& path, bool withSubfolders) = 0;

  virtual HRESULT setEnabled(const std::wstring& taskPath, bool enabled) = 0;
  virtual HRESULT run(const std::wstring& taskPath) = 0;
  virtual HRESULT stop(const std::wstring& taskPath) = 0;
  // The task's definition as XML.
  virtual HRESULT taskXml(const std::wstring& taskPath, std::wstring& xml) = 0;
  virtual HRESULT deleteTask(const std::wstring& folderPath, const std::wstring& name) = 0;
  virtual HRESULT createFolder(const std::wstring& parentPath, const std::wstring& name) = 0;
  // Registers a new task (never replacing one); an empty account registers without one.
  virtual HRESULT registerTask(const std::wstring& folderPath, const std::wstring& name, const std::wstring& xml,
                               const std::wstring& account, long logonType) = 0;
};

// The local Task Scheduler through its COM interfaces.
std::unique_ptr<TaskSchedulerApi> comTaskScheduler();

// Where the kind finds its scheduler and the scheduler's registry copy and task files.
struct TaskSchedulerPlaces {
  std::function<std::unique_ptr<TaskSchedulerApi>()> scheduler;  // empty: comTaskScheduler
  HKEY cacheRoot = HKEY_LOCAL_MACHINE;
  std::wstring cacheKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache";
  std::wstring tasksFolder;  // empty: the Windows folder's System32\Tasks
};

PlacesInForce<TaskSchedulerPlaces>& taskSchedulerPlacesSlot();
std::shared_ptr<const TaskSchedulerPlaces> taskSchedulerPlaces();
// A scheduler of the places in force; not yet connected.
std::unique_ptr<TaskSchedulerApi> openTaskScheduler();
// The folder of the task files (System32\Tasks of the Windows folder).
std::wstring taskFilesFolder();

class ScopedTaskSchedulerPlaces : public ScopedPlaces<TaskSchedulerPlaces> {
 public:
  explicit ScopedTaskSchedulerPlaces(TaskSchedulerPlaces places)
      : ScopedPlaces(taskSchedulerPlacesSlot(), std::move(places)) {}
};

}  // namespace corvantis::autostart
