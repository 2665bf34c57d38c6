// The Task Scheduler 2.0 interfaces behind TaskSchedulerApi.
#include <algorithm>

#include "autostart/tasks/task_scheduler.h"
#include "autostart/win_compat.h"
#include "core/com_ptr.h"

namespace corvantis::autostart {

namespace {

// With a collection of 70 triggers, readTriggers takes items 1 to 64 and leaves out the last six.
// The action limit works the same way.
constexpr long kMaxTriggers = 64;
constexpr long kMaxActions = 32;

// A VARIANT owner: empty, a 1-based index or a text.
class Variant {
 public:
  // VariantInit sets the type to VT_EMPTY, so the destructor finds a valid value to clear whatever
  // happens later. The other two constructors delegate here for that reason.
  Variant() { VariantInit(&value_); }
  explicit Variant(long index) : Variant() {
    value_.vt = VT_I4;
    value_.lVal = index;
  }
  explicit Variant(const std::wstring& text) : Variant() {
    // The VT_BSTR tag is what makes VariantClear free the string in the destructor.
    value_.vt = VT_BSTR;
    value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~Variant() { VariantClear(&value_); }
  // A copy would hold the same BSTR and free it a second time.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

// Calls a BSTR getter through a member pointer. A null object, a failed call and an empty text all
// give an empty string, so callers may pass a pointer they have not checked, but they cannot tell
// these cases apart.
template <typename Object, typename Getter>
std::wstring textOf(Object* object, Getter getter) {
  Bstr text;
  if (!object || FAILED((object->*getter)(text.put()))) return std::wstring();
  return text.text();
}

// A successful call that hands back nothing counts as a failure.
template <typename T>
HRESULT nonNull(HRESULT result, const ComPtr<T>& object) {
  // A failure code passes through unchanged, while S_OK with a null object becomes E_FAIL. After a
  // SUCCEEDED result the caller can therefore use the object without another null check. It comes
  // by reference, so it is read here after the call that fills it.
  return SUCCEEDED(result) && !object ? E_FAIL : result;
}

// Reads what it can: an unreadable collection gives an empty list and an unreadable item is
// skipped, so the result can be shorter than the collection and its positions need not match the
// item numbers.
std::vector<TaskTrigger> readTriggers(ITaskDefinition* definition) {
  std::vector<TaskTrigger> triggers;
  ComPtr<ITriggerCollection> collection;
  long count = 0;
  if (FAILED(definition->get_Triggers(collection.put())) || !collection || FAILED(collection->get_Count(&count))) {
    return triggers;
  }
  // Item numbers start at 1 in these collections, so the last index equals the count.
  for (long index = 1; index <= std::min(count, kMaxTriggers); ++index) {
    ComPtr<ITrigger> trigger;
    if (FAILED(collection->get_Item(index, trigger.put())) || !trigger) continue;
    TaskTrigger record;
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
    // The local is copied only on success. After a failed call the record keeps its own default,
    // not the starting value of the local.
    if (SUCCEEDED(trigger->get_Type(&type))) record.type = type;
    record.startBoundary = textOf(trigger.get(), &ITrigger::get_StartBoundary);
    ComPtr<IRepetitionPattern> repetition;
    if (SUCCEEDED(trigger->get_Repetition(repetition.put())) && repetition) {
      record.repetitionInterval = textOf(repetition.get(), &IRepetitionPattern::get_Interval);
    }
    VARIANT_BOOL enabled = VARIANT_TRUE;
    if (SUCCEEDED(trigger->get_Enabled(&enabled))) record.enabled = enabled != VARIANT_FALSE;
    if (record.type == TASK_TRIGGER_LOGON) {
      ComPtr<compat::ILogonTrigger> logon;
      // The user belongs to the derived logon interface, not to ITrigger. If the query fails,
      // logonUserId stays empty, which triggerText words as a log on of any user.
      if (SUCCEEDED(trigger.queryInto(compat::IID_ILogonTrigger, logon))) {
        record.logonUserId = textOf(logon.get(), &compat::ILogonTrigger::get_UserId);
      }
    } else if (record.type == TASK_TRIGGER_SESSION_STATE_CHANGE) {
      ComPtr<compat::ISessionStateChangeTrigger> session;
      long change = 0;
      if (SUCCEEDED(trigger.queryInto(compat::IID_ISessionStateChangeTrigger, session)) &&
          SUCCEEDED(session->get_StateChange(&change))) {
        record.stateChange = change;
      }
    }
    triggers.push_back(std::move(record));
  }
  return triggers;
}

// Fills the actions of info in place. An early return leaves actionsRead untouched, which lets a
// caller tell a task without actions from one whose actions could not be read.
void readActions(ITaskDefinition* definition, TaskDefinitionInfo& info) {
  ComPtr<IActionCollection> collection;
  long count = 0;
  if (FAILED(definition->get_Actions(collection.put())) || !collection || FAILED(collection->get_Count(&count))) {
    return;
  }
  info.actionsRead = true;
  for (long index = 1; index <= std::min(count, kMaxActions); ++index) {
    ComPtr<IAction> action;
    if (FAILED(collection->get_Item(index, action.put())) || !action) continue;
    TaskActionDefinition record;
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    // Without a type there is no way to choose the interface below, so the action is dropped,
    // although actionsRead is already set.
    if (FAILED(action->get_Type(&type))) continue;
    record.type = type;
    if (type == TASK_ACTION_EXEC) {
      ComPtr<IExecAction> exec;
      // If the query fails, exec stays null and textOf turns the three fields below into empty
      // strings. The readable flag tells that case from an action whose fields really are empty.
      record.readable = SUCCEEDED(action.queryInto(IID_IExecAction, exec));
      record.path = textOf(exec.get(), &IExecAction::get_Path);
      record.arguments = textOf(exec.get(), &IExecAction::get_Arguments);
      record.workingDirectory = textOf(exec.get(), &IExecAction::get_WorkingDirectory);
    } else if (type == TASK_ACTION_COM_HANDLER) {
      ComPtr<compat::IComHandlerAction> handler;
      record.readable = SUCCEEDED(action.queryInto(compat::IID_IComHandlerAction, handler));
      record.classId = textOf(handler.get(), &compat::IComHandlerAction::get_ClassId);
    }
    // An action of another type is kept too, with its type alone, so the list still shows that it
    // exists.
    info.actions.push_back(std::move(record));
  }
}

// Collects the data in layers: path, name and state come from the task itself, the rest from its
// definition. A failed step costs only its own fields. The task must not be null, since its
// methods are called directly.
RegisteredTaskInfo readTask(IRegisteredTask* task) {
  RegisteredTaskInfo info;
  info.path = textOf(task, &IRegisteredTask::get_Path);
  info.name = textOf(task, &IRegisteredTask::get_Name);
  TASK_STATE state = TASK_STATE_UNKNOWN;
  info.running = SUCCEEDED(task->get_State(&state)) && state == TASK_STATE_RUNNING;
  VARIANT_BOOL enabled = VARIANT_TRUE;
  if (SUCCEEDED(task->get_Enabled(&enabled))) info.enabled = enabled != VARIANT_FALSE;
  ComPtr<ITaskDefinition> definition;
  // The path, name and state read so far are still returned. Only past this point is
  // definitionRead set.
  if (FAILED(task->get_Definition(definition.put())) || !definition) return info;
  info.definitionRead = true;
  ComPtr<IPrincipal> principal;
  if (SUCCEEDED(definition->get_Principal(principal.put())) && principal) {
    info.definition.userId = textOf(principal.get(), &IPrincipal::get_UserId);
    info.definition.groupId = textOf(principal.get(), &IPrincipal::get_GroupId);
  }
  info.definition.triggers = readTriggers(definition.get());
  ComPtr<ITaskSettings> settings;
  VARIANT_BOOL hidden = VARIANT_FALSE;
  if (SUCCEEDED(definition->get_Settings(settings.put())) && settings && SUCCEEDED(settings->get_Hidden(&hidden))) {
    info.definition.hidden = hidden == VARIANT_TRUE;
  }
  readActions(definition.get(), info.definition);
  return info;
}

// Reaches the service through one ITaskService pointer, which connect() must set up before any
// other method is called. No folder or task is kept between calls: each method looks its path up
// again through folderAt or taskAt and returns the HRESULT of the step that failed. COM must
// already be initialised on the calling thread.
class ComTaskScheduler : public TaskSchedulerApi {
 public:
  HRESULT connect() override {
    HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                      service_.putVoid());
    if (FAILED(result)) return result;
    // Four empty values mean the local computer and the identity of the caller.
    Variant none;
    return service_->Connect(none.get(), none.get(), none.get(), none.get());
  }

  // Only tests whether the folder can be opened; the folder object is released on return.
  HRESULT openFolder(const std::wstring& path) override {
    ComPtr<ITaskFolder> folder;
    return folderAt(path, folder);
  }

  TaskFolderListing listFolder(const std::wstring& path, bool withSubfolders) override {
    TaskFolderListing listing;
    ComPtr<ITaskFolder> folder;
    const HRESULT opened = folderAt(path, folder);
    if (FAILED(opened)) {
      // Neither list could be read, so both results carry the same error and a caller checking
      // just one of them still sees it.
      listing.tasksResult = listing.foldersResult = opened;
      return listing;
    }
    listTasks(folder.get(), listing);
    if (withSubfolders) listSubfolders(folder.get(), listing);
    return listing;
  }

  HRESULT setEnabled(const std::wstring& taskPath, bool enabled) override {
    ComPtr<IRegisteredTask> task;
    const HRESULT result = taskAt(taskPath, task);
    return FAILED(result) ? result : task->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
  }

  HRESULT run(const std::wstring& taskPath) override {
    ComPtr<IRegisteredTask> task;
    const HRESULT result = taskAt(taskPath, task);
    if (FAILED(result)) return result;
    Variant none;
    ComPtr<IRunningTask> running;
    // The pointer to the running instance is released on return. That does not end the task;
    // stop() does.
    return task->Run(none.get(), running.put());
  }

  HRESULT stop(const std::wstring& taskPath) override {
    ComPtr<IRegisteredTask> task;
    const HRESULT result = taskAt(taskPath, task);
    return FAILED(result) ? result : task->Stop(0);
  }

  HRESULT taskXml(const std::wstring& taskPath, std::wstring& xml) override {
    // Cleared before the lookup, so a task that is not found does not leave the caller with the
    // previous text.
    xml.clear();
    ComPtr<IRegisteredTask> task;
    HRESULT result = taskAt(taskPath, task);
    if (FAILED(result)) return result;
    Bstr text;
    result = task->get_Xml(text.put());
    xml = text.text();
    return result;
  }

  HRESULT deleteTask(const std::wstring& folderPath, const std::wstring& name) override {
    ComPtr<ITaskFolder> folder;
    const HRESULT result = folderAt(folderPath, folder);
    // The temporary Bstr lives until the end of the full expression, so the string stays valid
    // during the call.
    return FAILED(result) ? result : folder->DeleteTask(Bstr(name).get(), 0);
  }

  HRESULT createFolder(const std::wstring& parentPath, const std::wstring& name) override {
    ComPtr<ITaskFolder> parent;
    const HRESULT result = folderAt(parentPath, parent);
    if (FAILED(result)) return result;
    Variant none;
    ComPtr<ITaskFolder> created;
    return parent->CreateFolder(Bstr(name).get(), none.get(), created.put());
  }

  HRESULT registerTask(const std::wstring& folderPath, const std::wstring& name, const std::wstring& xml,
                       const std::wstring& account, long logonType) override {
    ComPtr<ITaskFolder> folder;
    const HRESULT result = folderAt(folderPath, folder);
    if (FAILED(result)) return result;
    Variant none;
    // Variant cannot be copied, but both branches are temporaries, so the chosen one is built
    // directly in user. An empty account becomes an empty VARIANT, not an empty string.
    const Variant user = account.empty() ? Variant() : Variant(account);
    ComPtr<IRegisteredTask> registered;
    // TASK_CREATE makes the call fail if the folder already has a task of this name, so nothing is
    // overwritten. The two empty values stand for the password and the security descriptor.
    return folder->RegisterTask(Bstr(name).get(), Bstr(xml).get(), TASK_CREATE, user.get(), none.get(),
                                static_cast<TASK_LOGON_TYPE>(logonType), none.get(), registered.put());
  }

 private:
  // An empty path means the root folder. E_POINTER is the answer when connect() has not created
  // the service object.
  HRESULT folderAt(const std::wstring& path, ComPtr<ITaskFolder>& folder) {
    if (!service_) return E_POINTER;
    return nonNull(service_->GetFolder(Bstr(path.empty() ? L"\\" : path).get(), folder.put()), folder);
  }

  // The lookup starts at the root, so the path must name the folders as well as the task, as in
  // "\Folder\Task". deleteTask and registerTask take the folder and the name separately instead.
  HRESULT taskAt(const std::wstring& path, ComPtr<IRegisteredTask>& task) {
    ComPtr<ITaskFolder> root;
    const HRESULT result = folderAt(L"\\", root);
    if (FAILED(result)) return result;
    return nonNull(root->GetTask(Bstr(path).get(), task.put()), task);
  }

  static void listTasks(ITaskFolder* folder, TaskFolderListing& listing) {
    ComPtr<IRegisteredTaskCollection> tasks;
    long count = 0;
    // Without TASK_ENUM_HIDDEN, hidden tasks would be missing from the listing.
    listing.tasksResult = nonNull(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.put()), tasks);
    if (SUCCEEDED(listing.tasksResult)) listing.tasksResult = tasks->get_Count(&count);
    if (FAILED(listing.tasksResult)) return;
    for (long index = 1; index <= count; ++index) {
      ComPtr<IRegisteredTask> task;
      // This collection takes its index as a VARIANT, unlike the trigger and action collections,
      // which take a plain long.
      const Variant item(index);
      const HRESULT fetched = nonNull(tasks->get_Item(item.get(), task.put()), task);
      RegisteredTaskInfo info;
      if (SUCCEEDED(fetched)) info = readTask(task.get());
      // Must follow readTask, whose result replaces the whole record. A task that cannot be
      // fetched still gets an entry with its error, so the list has as many entries as the count.
      info.fetched = fetched;
      listing.tasks.push_back(std::move(info));
    }
  }

  // Lists direct children only; to go deeper, a caller passes each returned path to listFolder
  // again. As with tasks, a subfolder that cannot be fetched keeps an entry with its error.
  static void listSubfolders(ITaskFolder* folder, TaskFolderListing& listing) {
    ComPtr<ITaskFolderCollection> folders;
    long count = 0;
    listing.foldersResult = nonNull(folder->GetFolders(0, folders.put()), folders);
    if (SUCCEEDED(listing.foldersResult)) listing.foldersResult = folders->get_Count(&count);
    if (FAILED(listing.foldersResult)) return;
    for (long index = 1; index <= count; ++index) {
      ComPtr<ITaskFolder> subfolder;
      const Variant item(index);
      TaskSubfolderInfo info;
      info.fetched = nonNull(folders->get_Item(item.get(), subfolder.put()), subfolder);
      if (SUCCEEDED(info.fetched)) {
        info.path = textOf(subfolder.get(), &ITaskFolder::get_Path);
        info.name = textOf(subfolder.get(), &ITaskFolder::get_Name);
      }
      listing.folders.push_back(std::move(info));
    }
  }

  ComPtr<ITaskService> service_;
};

}  // namespace

std::unique_ptr<TaskSchedulerApi> comTaskScheduler() { return std::make_unique<ComTaskScheduler>(); }

// A function-local static is built on first use, so the slot is ready even for code that runs
// during static initialisation.
PlacesInForce<TaskSchedulerPlaces>& taskSchedulerPlacesSlot() {
  static PlacesInForce<TaskSchedulerPlaces> slot;
  return slot;
}

std::shared_ptr<const TaskSchedulerPlaces> taskSchedulerPlaces() { return taskSchedulerPlacesSlot().get(); }

// Uses the factory set in the places in force, or else the COM implementation. The COM object
// comes back unconnected, so connect() has to be called next.
std::unique_ptr<TaskSchedulerApi> openTaskScheduler() {
  // The shared pointer keeps the places alive while the factory runs, even if the slot is given
  // new ones meanwhile.
  const auto places = taskSchedulerPlaces();
  return places->scheduler ? places->scheduler() : comTaskScheduler();
}

}  // namespace corvantis::autostart
