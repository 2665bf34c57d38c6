// The scheduled-tasks scan: every task the Task Scheduler lists, folder by folder, held against
// the scheduler's registry copy, which also shows the tasks the interface hides.
#include <map>
#include <new>

#include "autostart/registry.h"
#include "autostart/scan_step.h"
#include "autostart/tasks/scheduled_tasks.h"
#include "autostart/tasks/task_cache.h"
#include "autostart/win_compat.h"
#include "core/com_ptr.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr int kMaxFolderDepth = 32;
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr wchar_t kTreeUnreadable[] = L"The TaskCache tree (hidden tasks) could not be read.";

// State shared by all levels of the folder walk. Once set, `failed` is never cleared, and it makes
// the listing incomplete, which also limits which registry tasks may be called hidden.
struct TaskWalk {
  TaskSchedulerApi& scheduler;
  ScanResult& result;
  PrincipalCache& cache;
  bool failed = false;

  // A refused access changes nothing: such tasks come back from the registry as hidden ones.
  void record(HRESULT outcome) {
    if (FAILED(outcome) && outcome != kAccessDenied) failed = true;
  }
};

void taskActionsOf(const TaskDefinitionInfo& definition, Entry& entry) {
  // Leaves the entry without a command, unlike a definition that was read and has no usable
  // action, which still goes through applyTaskActions.
  if (!definition.actionsRead) return;
  std::vector<TaskAction> actions;
  for (const TaskActionDefinition& action : definition.actions) {
    if (!action.readable) continue;
    if (action.type == TASK_ACTION_EXEC) {
      const std::wstring path = trimAndUnquote(action.path);
      if (path.empty()) continue;
      actions.push_back(execTaskAction(path, trim(action.arguments), trim(action.workingDirectory), entry.sid));
    } else if (action.type == TASK_ACTION_COM_HANDLER) {
      actions.push_back(comHandlerTaskAction(action.classId, entry.sid, false));
    }
  }
  applyTaskActions(entry, actions);
}

// Adds a folder's tasks before going into its subfolders. The root is passed as an empty path, so
// that joining a subfolder's name gives "\Name" and not "\\Name".
void walkTaskFolder(TaskWalk& walk, const std::wstring& folderPath, int depth) {
  // At depth 32 only the tasks are asked for, which ends the recursion.
  const bool withSubfolders = depth < kMaxFolderDepth;
  const TaskFolderListing listing = walk.scheduler.listFolder(folderPath.empty() ? L"\\" : folderPath, withSubfolders);
  walk.record(listing.tasksResult);
  for (const RegisteredTaskInfo& task : listing.tasks) {
    // A stopped scan counts as failed, so that tasks not yet reached are not mistaken for hidden
    // ones later.
    if (scanStopped()) {
      walk.failed = true;
      return;
    }
    walk.record(task.fetched);
    if (FAILED(task.fetched)) continue;
    Entry entry = taskEntry(task, folderPath, walk.cache);
    // Without a path the task cannot be matched with the registry copy or acted on, so it is left
    // out and the listing counts as incomplete.
    if (entry.key.empty()) {
      walk.failed = true;
      continue;
    }
    walk.result.entries.push_back(std::move(entry));
  }
  if (!withSubfolders) return;
  walk.record(listing.foldersResult);
  for (const TaskSubfolderInfo& folder : listing.folders) {
    walk.record(folder.fetched);
    if (FAILED(folder.fetched)) continue;
    walkTaskFolder(walk, folder.path.empty() ? folderPath + L"\\" + folder.name : folder.path, depth + 1);
  }
}

// Builds an entry from the registry copy and the task's file alone. It is marked fixed and
// undeletable, so scheduledTaskAction turns down changes to it.
Entry hiddenTaskEntry(const TaskCacheItem& item, const TaskSchedulerPlaces& places, PrincipalCache& cache) {
  Entry entry;
  entry.kind = Kind::ScheduledTasks;
  entry.source = L"Task";
  entry.user = L"Machine";
  entry.key = item.path;
  entry.location = item.path;
  entry.name = fileNameOf(item.path);
  entry.group = folderOf(item.path).empty() ? L"\\" : folderOf(item.path);
  // Comes before the actions are read, because they are resolved with the SID found here; without
  // a user id the entry stays with "Machine" and an empty SID.
  const std::wstring userId = taskFileUserId(taskFilesFolder(), item.path);
  if (!userId.empty()) {
    const TaskPrincipal principal = resolveTaskPrincipal(userId, cache);
    entry.user = principal.displayName;
    entry.sid = principal.sid;
  }
  entry.detail = item.hasSd ? kDetailsHidden : kSecurityDescriptorRemoved;
  entry.flags = EntryFlag::fixedState | EntryFlag::undeletable;
  applyTaskActions(entry, taskCacheActions(places.cacheRoot, places.cacheKey, item.id, entry.sid));
  return entry;
}

void addProblem(ScanResult& result, const std::wstring& text) {
  if (!result.error.empty()) result.error += L' ';
  result.error += text;
}

// Lists through the scheduler first and then goes over the registry tree, which fills gaps in
// listed entries and adds tasks the listing lacks. The tree is read even when the scheduler cannot
// be reached.
void scanTasksInto(ScanResult& result) {
  const auto places = taskSchedulerPlaces();
  const std::unique_ptr<TaskSchedulerApi> scheduler = openTaskScheduler();
  PrincipalCache cache;
  HRESULT reached = scheduler->connect();
  if (SUCCEEDED(reached)) reached = scheduler->openFolder(L"\\");
  const bool schedulerReached = SUCCEEDED(reached);
  TaskWalk walk{*scheduler, result, cache};
  if (schedulerReached) {
    walkTaskFolder(walk, L"", 0);
  } else {
    result.error = L"Task Scheduler: " + taskErrorText(reached);
  }

  std::map<std::wstring, std::size_t> index;
  // Task paths are compared without regard to case, so both sides are lowered. Positions are
  // stored instead of pointers because entries added later can move the vector's contents.
  for (std::size_t i = 0; i < result.entries.size(); ++i) index[toLower(result.entries[i].key)] = i;

  std::vector<TaskCacheItem> items;
  const bool treeWhole = readTaskCacheTree(places->cacheRoot, places->cacheKey, items);
  for (const TaskCacheItem& item : items) {
    const auto found = index.find(toLower(item.path));
    if (found != index.end()) {
      Entry& entry = result.entries[found->second];
      // The scheduler listed this task but withheld its definition, so the command comes from the
      // registry. This must come before the line that extends `detail`, or the comparison would no
      // longer match.
      if (entry.detail == kDetailsHidden && entry.command.empty()) {
        applyTaskActions(entry, taskCacheActions(places->cacheRoot, places->cacheKey, item.id, entry.sid));
      }
      if (treeWhole && !item.hasSd) entry.detail += std::wstring(L"; ") + kSecurityDescriptorRemoved;
      continue;
    }
    // A tree that could not be read whole cannot tell which tasks are hidden.
    if (!treeWhole) continue;
    // A task with a descriptor should have been listed, so its absence means something only after
    // a complete listing. One without a descriptor is reported even if the listing failed, as the
    // missing descriptor itself hides it from the scheduler.
    if (item.hasSd && (!schedulerReached || walk.failed)) continue;
    // The size before the push is the new entry's position; recording it makes a later item with
    // the same path match this entry instead of adding a second one.
    index[toLower(item.path)] = result.entries.size();
    result.entries.push_back(hiddenTaskEntry(item, *places, cache));
  }

  // The listing itself decides whether the kind was read; an unreadable tree only costs the
  // detection of hidden tasks and says so.
  result.complete = schedulerReached && !walk.failed;
  // An unreachable scheduler has already set its own error, so this text is left for a listing
  // that began and did not finish.
  if (!result.complete && result.error.empty()) result.error = L"Task Scheduler stopped answering part-way.";
  if (!treeWhole) addProblem(result, kTreeUnreadable);
}

}  // namespace

// Turns one listed task into an entry. The order matters in the second half: the account is
// resolved first, because the actions are analysed with the entry's SID.
Entry taskEntry(const RegisteredTaskInfo& task, const std::wstring& folderPath, PrincipalCache& cache) {
  Entry entry;
  entry.kind = Kind::ScheduledTasks;
  entry.source = L"Task";
  entry.key = task.path;
  entry.name = task.name;
  entry.location = task.path;
  entry.group = folderPath.empty() ? L"\\" : folderPath;
  entry.user = L"Machine";
  if (task.running) entry.flags |= EntryFlag::running;
  if (!task.enabled) entry.flags |= EntryFlag::disabled;
  if (!task.definitionRead) {
    // This exact text, together with an empty command, is what scanTasksInto looks for when it
    // fills in the command from the registry.
    entry.detail = kDetailsHidden;
    entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable;
    return entry;
  }
  const TaskDefinitionInfo& definition = task.definition;
  // The user id wins over the group id; when both are blank, the entry keeps "Machine" and no SID.
  const std::wstring account = definition.userId.empty() ? definition.groupId : definition.userId;
  if (!trim(account).empty()) {
    const TaskPrincipal principal = resolveTaskPrincipal(account, cache);
    entry.user = principal.displayName;
    entry.sid = principal.sid;
  }
  entry.detail = triggersText(definition.triggers, cache);
  if (definition.hidden) entry.detail += L", hidden";
  taskActionsOf(definition, entry);
  return entry;
}

ScanResult scanScheduledTasks() {
  // Lives in this outer function so that the scheduler, created and released inside scanTasksInto,
  // is gone before COM is shut down.
  ScopedComInit com(COINIT_MULTITHREADED);
  ScanResult result;
  try {
    scanTasksInto(result);
  } catch (const std::bad_alloc&) {
    // Entries gathered before memory ran out stay in the result, so it has to be marked
    // incomplete.
    result.complete = false;
    result.error = L"Scheduled tasks could not be read (out of memory).";
  }
  return result;
}

// Covers both sources the scan draws on, the task files and the registry tree. The key is watched
// in the 64-bit view, the same one the tree is read from.
WatchList scheduledTasksWatchList() {
  const auto places = taskSchedulerPlaces();
  WatchList list;
  list.folders.push_back(FolderWatch{taskFilesFolder(), true, Kind::ScheduledTasks});
  list.keys.push_back(KeyWatch{places->cacheRoot, places->cacheKey + L"\\Tree", KEY_WOW64_64KEY, true,
                               Kind::ScheduledTasks});
  return list;
}

std::wstring taskFilesFolder() {
  const auto places = taskSchedulerPlaces();
  // A folder set in the places in force replaces the system one, for the hidden tasks' user lookup
  // and for the watch list alike.
  return places->tasksFolder.empty() ? systemWindowsDirectory() + L"\\System32\\Tasks" : places->tasksFolder;
}

std::wstring taskErrorText(HRESULT result) {
  // HRESULT is signed and failure codes are negative, so the cast lets them match the unsigned
  // hexadecimal labels.
  switch (static_cast<std::uint32_t>(result)) {
    case 0x80070005:
      return L"Windows protects this task.";
    case 0x80070002:
    case 0x80070003:
      return L"The task no longer exists.";
    case 0x80041315:
      return L"Task Scheduler is not running.";
    case 0x80041326:
      return L"The task is disabled. Enable it first.";
    default:
      break;
  }
  wchar_t code[48];
  formatShort(code, L"0x%08lX", static_cast<unsigned long>(result));
  // FormatMessageW allocates this buffer itself, so it must be released with LocalFree. Inserts
  // are ignored because no arguments are passed for placeholders in the system's text.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(result), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length != 0 && buffer) message = trim(std::wstring(buffer, length));
  if (buffer) LocalFree(buffer);
  // A code the system has no text for still gives a usable message, for example "Windows refused:
  // error 0x8004130B."
  if (message.empty()) return std::wstring(L"Windows refused: error ") + code + L".";
  return L"Windows refused: " + message + L" (" + code + L")";
}

}  // namespace corvantis::autostart
