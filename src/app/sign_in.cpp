/*
 * Switches the start at sign-in on or off, through either a registry Run value or an elevated Task
 * Scheduler task. The entry point is apply, which picks the way, falls back from the task to the
 * Run value and builds the log text from the results. Each task operation first asks taskCalls for
 * a replacement and otherwise goes to a real... function that opens its own TaskRoot. The places
 * and the replacements are shared state behind one mutex; callers work on copies, so the lock is
 * not held during registry or COM calls.
 */
#include "app/sign_in.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/admin_commands.h"
#include "app/task_scheduler_compat.h"
#include "core/com_ptr.h"
#include "core/handle.h"
#include "core/text.h"
#include "net/update_install.h"

namespace corvantis::signin {

namespace {

std::mutex placesMutex;
Places currentPlaces;                 // guarded by placesMutex
test_seams::TaskCalls replacements;  // guarded by placesMutex

// Returns a copy, so the caller runs a replacement after the lock is released; a replacement may
// itself call setTaskCalls or places without a deadlock on this non-recursive mutex.
test_seams::TaskCalls taskCalls() {
  std::lock_guard<std::mutex> lock(placesMutex);
  return replacements;
}

// The root folder of the Task Scheduler, with COM initialised for as long as it lives.
class TaskRoot {
 public:
  TaskRoot() {
    // A thread whose COM runs in another mode goes on in that mode.
    result_ = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               service_.putVoid());
    if (FAILED(result_)) return;
    VARIANT empty;
    VariantInit(&empty);
    // Four empty variants mean the local computer and the token of the calling process.
    result_ = service_->Connect(empty, empty, empty, empty);
    if (FAILED(result_)) return;
    Bstr root(L"\\");
    result_ = service_->GetFolder(root.get(), folder_.put());
  }
  ~TaskRoot() {
    // Both interfaces are released here, in the destructor's body, before the member com_ undoes
    // the COM initialisation; com_ is also declared first, so that it is set up before the
    // constructor's body creates the service.
    folder_.reset();
    service_.reset();
  }
  TaskRoot(const TaskRoot&) = delete;
  TaskRoot& operator=(const TaskRoot&) = delete;

  HRESULT result() const { return result_; }
  ITaskService* service() const { return service_.get(); }
  ITaskFolder* folder() const { return folder_.get(); }

 private:
  ScopedComInit com_{COINIT_APARTMENTTHREADED};
  HRESULT result_ = E_FAIL;
  ComPtr<ITaskService> service_;
  ComPtr<ITaskFolder> folder_;
};


// 32767 characters is the longest value Windows allows. On a buffer that is too small the call
// returns the size needed, so only a length below the buffer's size is a real value; an unset and
// an empty variable both give an empty string.
std::wstring environmentValue(const wchar_t* name) {
  std::vector<wchar_t> buffer(32767);
  const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  return length > 0 && length < buffer.size() ? std::wstring(buffer.data(), length) : std::wstring();
}

// DOMAIN\user of the signed-in user; empty without USERDOMAIN.
std::wstring logonUser() {
  const std::wstring domain = environmentValue(L"USERDOMAIN");
  if (domain.empty()) return {};
  wchar_t user[257] = {};
  DWORD length = 257;
  if (!GetUserNameW(user, &length)) return {};
  return domain + L"\\" + user;
}

// Builds the definition in memory and registers it in the last step, so an early return leaves an
// existing task as it was. Failing to get the principal, trigger or action ends the attempt; the
// description and the settings object are optional.
HRESULT realRegister(const std::wstring& name) {
  TaskRoot root;
  if (FAILED(root.result())) return root.result();
  ComPtr<ITaskDefinition> task;
  HRESULT result = root.service()->NewTask(0, task.put());
  if (FAILED(result)) return result;

  ComPtr<IRegistrationInfo> info;
  if (SUCCEEDED(task->get_RegistrationInfo(info.put()))) {
    info->put_Author(Bstr(L"Corvantis").get());
    info->put_Description(Bstr(L"Starts Corvantis elevated at sign-in.").get());
  }
  ComPtr<IPrincipal> principal;
  result = task->get_Principal(principal.put());
  if (FAILED(result)) return result;
  principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
  principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);

  ComPtr<ITaskSettings> settings;
  if (SUCCEEDED(task->get_Settings(settings.put()))) {
    settings->put_StartWhenAvailable(VARIANT_TRUE);
    // By default the Task Scheduler does not start a task on battery power, stops it when the
    // power goes, and ends it after three days. These lines lift those limits for a program meant
    // to stay open; PT0S is a duration of zero, which means no time limit.
    settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
    settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
    settings->put_ExecutionTimeLimit(Bstr(L"PT0S").get());
    settings->put_MultipleInstances(TASK_INSTANCES_IGNORE_NEW);
  }

  ComPtr<ITriggerCollection> triggers;
  result = task->get_Triggers(triggers.put());
  if (FAILED(result)) return result;
  ComPtr<ITrigger> trigger;
  result = triggers->Create(TASK_TRIGGER_LOGON, trigger.put());
  if (FAILED(result)) return result;
  // The user id limits the trigger to this user's logon. If the name or the interface cannot be
  // had, the trigger stays without one and fires at the logon of any user.
  const std::wstring user = logonUser();
  ComPtr<LogonTrigger> logon;
  if (!user.empty() && SUCCEEDED(trigger->QueryInterface(kIidLogonTrigger, logon.putVoid()))) {
    logon->put_UserId(Bstr(user).get());
  }

  ComPtr<IActionCollection> actions;
  result = task->get_Actions(actions.put());
  if (FAILED(result)) return result;
  ComPtr<IAction> action;
  result = actions->Create(TASK_ACTION_EXEC, action.put());
  if (FAILED(result)) return result;
  ComPtr<IExecAction> exec;
  result = action->QueryInterface(IID_IExecAction, exec.putVoid());
  if (FAILED(result)) return result;
  exec->put_Path(Bstr(modulePath()).get());
  // Both options are read by runWindow: --tray keeps the window hidden, and --elevated keeps the
  // started copy from relaunching itself to gain elevation.
  exec->put_Arguments(Bstr(L"--tray --elevated").get());

  VARIANT empty;
  VariantInit(&empty);
  VARIANT noDescriptor;
  VariantInit(&noDescriptor);
  noDescriptor.vt = VT_BSTR;
  noDescriptor.bstrVal = SysAllocString(L"");
  ComPtr<IRegisteredTask> registered;
  // TASK_CREATE_OR_UPDATE replaces a task of the same name, so registering again is no error and
  // picks up a changed program path.
  result = root.folder()->RegisterTaskDefinition(Bstr(name).get(), task.get(), TASK_CREATE_OR_UPDATE, empty, empty,
                                                 TASK_LOGON_INTERACTIVE_TOKEN, noDescriptor, registered.put());
  // The variant owns the string allocated above; it is freed only after the call that reads it.
  VariantClear(&noDescriptor);
  return result;
}

HRESULT realDelete(const std::wstring& name) {
  TaskRoot root;
  if (FAILED(root.result())) return root.result();
  const HRESULT result = root.folder()->DeleteTask(Bstr(name).get(), 0);
  // apply deletes without asking first whether the task exists, so a missing task has to count as
  // success or switching off would report a failure.
  return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : result;
}

// A Task Scheduler that cannot be reached also gives false, so the answer false does not prove
// that there is no task.
bool realExists(const std::wstring& name) {
  TaskRoot root;
  if (FAILED(root.result())) return false;
  ComPtr<IRegisteredTask> task;
  return SUCCEEDED(root.folder()->GetTask(Bstr(name).get(), task.put()));
}

bool installedCopy() {
  const auto calls = taskCalls();
  return calls.installedCopy ? calls.installedCopy() : update::isInstalledCopy();
}

const wchar_t kStillRegistered[] =
    L"; the elevated sign-in task \"Corvantis\" is still registered (only an administrator can remove it)";

}  // namespace

std::wstring hresultText(HRESULT result) {
  wchar_t buffer[48];
  // The cast matches %lX, which takes an unsigned value, while HRESULT is signed. Access denied,
  // for example, comes out as 0x80070005.
  formatShort(buffer, L"0x%08lX", static_cast<unsigned long>(result));
  return buffer;
}

Places places() {
  std::lock_guard<std::mutex> lock(placesMutex);
  return currentPlaces;
}

std::wstring runValueData() { return L"\"" + modulePath() + L"\" --tray"; }

DWORD setRunValue(bool on) {
  const Places where = places();
  RegKey key;
  // The key is created when absent, even for a deletion, so a later "not found" can only concern
  // the value.
  DWORD error = RegCreateKeyExW(where.root, where.runKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                nullptr);
  if (error != ERROR_SUCCESS) return error;
  if (!on) {
    error = RegDeleteValueW(key.get(), where.name.c_str());
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  const std::wstring data = runValueData();
  // REG_SZ data is counted in bytes and includes the terminating null: 30 characters give 31 * 2 =
  // 62 bytes.
  return RegSetValueExW(key.get(), where.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

HRESULT removeRunValue(const std::wstring& valueName, bool alsoTask) {
  // Only the root and the key come from the current places; the value's name is the caller's,
  // which lets runWindow clear an entry made under another name.
  const Places where = places();
  RegKey key;
  if (RegOpenKeyExW(where.root, where.runKey.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
    RegDeleteValueW(key.get(), valueName.c_str());
  }
  return alsoTask ? deleteElevatedTask(valueName) : S_OK;
}

HRESULT registerElevatedTask(const std::wstring& name) {
  const auto calls = taskCalls();
  return calls.registerTask ? calls.registerTask(name) : realRegister(name);
}

HRESULT deleteElevatedTask(const std::wstring& name) {
  const auto calls = taskCalls();
  return calls.deleteTask ? calls.deleteTask(name) : realDelete(name);
}

bool elevatedTaskExists(const std::wstring& name) {
  const auto calls = taskCalls();
  return calls.taskExists ? calls.taskExists(name) : realExists(name);
}

std::wstring apply(bool on, bool elevated) {
  const std::wstring name = places().name;
  // Asked only without elevation, where apply does not try to delete the task and can merely
  // mention it in the returned text.
  const bool stillRegistered = !elevated && elevatedTaskExists(name);
  std::wstring note;
  if (on && elevated) {
    if (!installedCopy()) {
      note = L"; the elevated sign-in task is made only for the copy installed under Program Files, so this copy "
             L"starts through the Run value";
    } else {
      const HRESULT registered = registerElevatedTask(name);
      if (SUCCEEDED(registered)) {
        // The Run value goes only after the task is registered. Both together would start the
        // program twice at sign-in, and removing it earlier would leave no start at all if the
        // registration failed.
        setRunValue(false);
        return L"Task Scheduler (elevated, no UAC prompt)";
      }
      note = L"; the elevated sign-in task could not be registered (" + hresultText(registered) + L")";
    }
  }
  // Also reached when the task was wanted but not made; note then carries the reason into the
  // text, whether or not the Run value can be written.
  if (on) {
    const DWORD error = setRunValue(true);
    if (error != ERROR_SUCCESS) {
      return L"could not be registered: the Run value was not written (error " + std::to_wstring(error) + L")" + note;
    }
    return L"Run key (current user)" + note + (stillRegistered ? kStillRegistered : L"");
  }
  // Switching off tries both ways and collects the failures, so an error with the Run value does
  // not keep the task from being deleted.
  std::wstring text = L"disabled";
  const DWORD runError = setRunValue(false);
  if (runError != ERROR_SUCCESS) text += L"; the Run value could not be removed (error " + std::to_wstring(runError) + L")";
  if (elevated) {
    const HRESULT deleted = deleteElevatedTask(name);
    if (FAILED(deleted)) text += L"; the sign-in task could not be removed (" + hresultText(deleted) + L")";
  }
  if (stillRegistered) text += kStillRegistered;
  return text;
}

namespace test_seams {

Places setPlaces(Places next) {
  std::lock_guard<std::mutex> lock(placesMutex);
  return std::exchange(currentPlaces, std::move(next));
}

TaskCalls setTaskCalls(TaskCalls calls) {
  std::lock_guard<std::mutex> lock(placesMutex);
  return std::exchange(replacements, std::move(calls));
}

}  // namespace test_seams

}  // namespace corvantis::signin
