// Start at sign-in: the per-user Run value starts the window in the tray as the user; a Task
// Scheduler task starts it elevated at logon without a prompt. Only an elevated standalone window
// of the copy installed under Program Files registers the task (a task that runs elevated must not
// start a file that users could replace); every other window uses the Run value. Applying the
// setting removes the other way and says in one line what was done and what failed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace corvantis::signin {

// Where the Run value lives and what the value and the task are called; tests move them.
struct Places {
  HKEY root = HKEY_CURRENT_USER;
  std::wstring runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::wstring name = L"Corvantis";
};
Places places();

// An HRESULT as "0x" and eight upper-case hexadecimal digits.
std::wstring hresultText(HRESULT result);
// The Run value's data: the quoted program path and " --tray".
std::wstring runValueData();
// Applies the setting; returns the text that follows "Run at sign-in: " in the log.
std::wstring apply(bool on, bool elevated);
// Writes (on) or deletes (off; a missing value is fine) the Run value; the Win32 error, 0 on success.
DWORD setRunValue(bool on);
// Deletes the Run value of that name (failures ignored) and, when asked, the task of the same name,
// whose result it returns; else 0.
HRESULT removeRunValue(const std::wstring& valueName, bool alsoTask);
// The elevated logon task of that name for this program.
HRESULT registerElevatedTask(const std::wstring& name);
// Deletes the task of that name; a missing task is success (0).
HRESULT deleteElevatedTask(const std::wstring& name);
bool elevatedTaskExists(const std::wstring& name);

namespace test_seams {
// Tests only: other places; returns the previous ones.
Places setPlaces(Places places);
// Tests only: the three task operations and the test whether this is the installed copy. Empty
// members mean the real calls; returns the previous replacements.
struct TaskCalls {
  std::function<HRESULT(const std::wstring& name)> registerTask;
  std::function<HRESULT(const std::wstring& name)> deleteTask;
  std::function<bool(const std::wstring& name)> taskExists;
  std::function<bool()> installedCopy;
};
TaskCalls setTaskCalls(TaskCalls calls);
}  // namespace test_seams

}  // namespace corvantis::signin
