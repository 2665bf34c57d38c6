// An in-memory Task Scheduler for the scheduled-tasks tests: folders, registered tasks with their
// definitions and XML, and results a test forces on single calls. It stands in for what Wine's
// scheduler cannot do (list tasks, keep triggers and actions, run and stop).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "autostart/tasks/task_scheduler.h"
#include "core/text.h"

namespace corvantis::autostart::test {

// Backs the scheduled-tasks tests with maps of folders and tasks and an API implementation that
// reads and edits them. Lower-cased paths serve as keys, which makes lookups ignore case, while
// the values keep the spelling they were given. Operations on an existing task share one find step
// that logs the call, applies a forced failure and looks the task up, leaving the reason for a
// miss in a member. Folder calls and registration do their own logging and checks. The state is
// shared by pointer, so a test sees the effects after the code under test has dropped its
// scheduler.
struct FakeTaskSchedulerState {
  struct Task {
    RegisteredTaskInfo info;
    std::wstring xml;
  };
  // Holds the arguments of one successful registerTask call. Refused registrations leave no record
  // here, only in the call log.
  struct Registration {
    std::wstring folder, name, xml, account;
    long logonType = 0;
  };

  HRESULT connectResult = S_OK;
  // The root is present from the start, so it can be opened and registered into without setup.
  std::map<std::wstring, std::wstring> folders{{L"\\", L"\\"}};  // lower-cased -> as created
  std::map<std::wstring, Task> tasks;                // lower-cased full path
  std::map<std::wstring, TaskFolderListing> forcedListings;  // lower-cased folder path
  // The scheduler tests these codes with FAILED, so a forced success code such as S_FALSE has no
  // effect.
  std::map<std::wstring, HRESULT> forcedResults;     // "<call>|<lower-cased path>"
  std::vector<std::wstring> calls;                   // "<call> <path>"
  std::vector<Registration> registrations;

  // Records the given folder but not its parents: adding to "\A\B" does not make "\A" appear when
  // the root is listed. The listing places the task by info.path, so that path must lie in the
  // given folder.
  void addTask(const std::wstring& folder, RegisteredTaskInfo info, const std::wstring& xml = L"<Task/>") {
    folders[toLower(folder)] = folder;
    // The key is taken before info is moved from on the next line.
    const std::wstring key = toLower(info.path);
    tasks[key] = Task{std::move(info), xml};
  }
  HRESULT forced(const std::wstring& call, const std::wstring& path) const {
    const auto found = forcedResults.find(call + L"|" + toLower(path));
    return found == forcedResults.end() ? S_OK : found->second;
  }
};

class FakeTaskScheduler : public TaskSchedulerApi {
 public:
  explicit FakeTaskScheduler(std::shared_ptr<FakeTaskSchedulerState> state) : state_(std::move(state)) {}

  HRESULT connect() override { return state_->connectResult; }

  HRESULT openFolder(const std::wstring& path) override {
    note(L"openFolder", path);
    const HRESULT forced = state_->forced(L"openFolder", path);
    if (FAILED(forced)) return forced;
    return state_->folders.count(toLower(path)) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  TaskFolderListing listFolder(const std::wstring& path, bool withSubfolders) override {
    note(L"listFolder", path);
    const auto forced = state_->forcedListings.find(toLower(path));
    // A forced listing replaces the whole answer, whatever withSubfolders asks for.
    if (forced != state_->forcedListings.end()) return forced->second;
    TaskFolderListing listing;
    const std::wstring folder = toLower(path);
    for (const auto& [key, task] : state_->tasks) {
      // Only direct children match: "\a\b\task" has the parent "\a\b" and is left out of a listing
      // of "\a".
      if (parentOf(key) == folder) listing.tasks.push_back(task.info);
    }
    if (withSubfolders) {
      for (const auto& [key, candidate] : state_->folders) {
        // The root counts as its own parent in parentOf, so without the first test it would be
        // listed as a subfolder of itself.
        if (key != L"\\" && parentOf(key) == folder) {
          // The leaf name is what follows the last backslash: "\Vendor\Updates" gives "Updates".
          listing.folders.push_back(TaskSubfolderInfo{S_OK, candidate, candidate.substr(candidate.rfind(L'\\') + 1)});
        }
      }
    }
    return listing;
  }

  HRESULT setEnabled(const std::wstring& taskPath, bool enabled) override {
    Task* task = find(enabled ? L"enable" : L"disable", taskPath);
    if (!task) return lastResult_;
    task->info.enabled = enabled;
    return S_OK;
  }
  // Running and stopping only check that the task exists. Their sole trace is the call log,
  // because the task's info stays unchanged.
  HRESULT run(const std::wstring& taskPath) override { return find(L"run", taskPath) ? S_OK : lastResult_; }
  HRESULT stop(const std::wstring& taskPath) override { return find(L"stop", taskPath) ? S_OK : lastResult_; }

  HRESULT taskXml(const std::wstring& taskPath, std::wstring& xml) override {
    // Cleared first, so a failed call leaves no text from an earlier one.
    xml.clear();
    Task* task = find(L"taskXml", taskPath);
    if (!task) return lastResult_;
    xml = task->xml;
    return S_OK;
  }

  HRESULT deleteTask(const std::wstring& folderPath, const std::wstring& name) override {
    // The root is replaced by an empty prefix, which gives "\Name" rather than "\\Name".
    const std::wstring path = (folderPath == L"\\" ? L"" : folderPath) + L"\\" + name;
    if (!find(L"deleteTask", path)) return lastResult_;
    state_->tasks.erase(toLower(path));
    return S_OK;
  }

  HRESULT createFolder(const std::wstring& parentPath, const std::wstring& name) override {
    const std::wstring path = (parentPath == L"\\" ? L"" : parentPath) + L"\\" + name;
    note(L"createFolder", path);
    const HRESULT forced = state_->forced(L"createFolder", path);
    if (FAILED(forced)) return forced;
    // emplace leaves an existing entry alone, so a folder differing only in case is refused and
    // the first spelling is kept.
    if (!state_->folders.emplace(toLower(path), path).second) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return S_OK;
  }

  HRESULT registerTask(const std::wstring& folderPath, const std::wstring& name, const std::wstring& xml,
                       const std::wstring& account, long logonType) override {
    const std::wstring path = (folderPath == L"\\" ? L"" : folderPath) + L"\\" + name;
    note(L"registerTask", path);
    const HRESULT forced = state_->forced(L"registerTask", path);
    if (FAILED(forced)) return forced;
    // Checks run in a fixed order: forced failure, missing folder, existing task. An existing task
    // is never replaced, and nothing is stored until all three have passed.
    if (!state_->folders.count(toLower(folderPath))) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    if (state_->tasks.count(toLower(path))) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    state_->registrations.push_back({folderPath, name, xml, account, logonType});
    // Only path and name are filled in. The XML is stored unparsed, so the other info fields keep
    // their defaults whatever the definition says.
    RegisteredTaskInfo info;
    info.path = path;
    info.name = name;
    state_->tasks[toLower(path)] = FakeTaskSchedulerState::Task{info, xml};
    return S_OK;
  }

 private:
  using Task = FakeTaskSchedulerState::Task;

  // "\a\task" gives "\a". A path whose only backslash is the first character, or one with none,
  // gives the root.
  static std::wstring parentOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == 0 || slash == std::wstring::npos ? L"\\" : path.substr(0, slash);
  }
  void note(const std::wstring& call, const std::wstring& path) { state_->calls.push_back(call + L" " + path); }
  // On null, lastResult_ holds the forced failure or the not-found code. Callers return it at
  // once, since the next find overwrites it.
  Task* find(const std::wstring& call, const std::wstring& path) {
    note(call, path);
    lastResult_ = state_->forced(call, path);
    if (FAILED(lastResult_)) return nullptr;
    const auto found = state_->tasks.find(toLower(path));
    if (found == state_->tasks.end()) {
      lastResult_ = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return &found->second;
  }

  std::shared_ptr<FakeTaskSchedulerState> state_;
  HRESULT lastResult_ = S_OK;
};

// Installs the fake scheduler, with the registry copy and the task files at the given places.
inline TaskSchedulerPlaces fakeSchedulerPlaces(const std::shared_ptr<FakeTaskSchedulerState>& state,
                                               const std::wstring& cacheKey, const std::wstring& tasksFolder) {
  TaskSchedulerPlaces places;
  // Each call builds a new scheduler over the same state, so tasks and logs carry over while
  // lastResult_ starts afresh.
  places.scheduler = [state] { return std::make_unique<FakeTaskScheduler>(state); };
  places.cacheRoot = HKEY_LOCAL_MACHINE;
  places.cacheKey = cacheKey;
  places.tasksFolder = tasksFolder;
  return places;
}

}  // namespace corvantis::autostart::test
