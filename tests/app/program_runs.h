// Starting the real Corvantis.exe as a user or a deployment tool would, and answering the message
// boxes it shows as a person would: find the box of that process, read its text, press a button.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/handle.h"
#include "support/temp_folder.h"
#include "support/program_start.h"

namespace corvantis::test {

// The program under test, built beside the tests.
inline std::wstring corvantisExe() { return testBinaryFolder() + L"\\Corvantis.exe"; }

// One started copy of a program.
class ProgramRun {
 public:
  ProgramRun() = default;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
  }

  bool start(const std::wstring& program, const std::wstring& arguments) {
    PROCESS_INFORMATION info{};
    if (!test::startTestProgram(program, L"\"" + program + L"\" " + arguments, 0, info)) return false;
    Handle thread(info.hThread);
    process_.reset(info.hProcess);
    pid_ = info.dwProcessId;
    return true;
  }
  // The exit code, or -2 when it did not end within the time.
  long long waitForExit(DWORD ms) const {
    if (WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return -2;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }
  bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  DWORD pid() const { return pid_; }

 private:
  Handle process_;
  DWORD pid_ = 0;
};

// Runs the program to its end; the exit code, or -2 when it ran longer than the time.
inline long long runToEnd(const std::wstring& program, const std::wstring& arguments, DWORD ms = 120000) {
  ProgramRun run;
  if (!run.start(program, arguments)) return -3;
  return run.waitForExit(ms);
}

// The first top-level window of the process that matches the class (and is visible when asked).
inline HWND windowOf(DWORD pid, const wchar_t* className, bool visibleOnly) {
  struct Search {
    DWORD pid;
    const wchar_t* className;
    bool visibleOnly;
    HWND found;
  } search{pid, className, visibleOnly, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner != s.pid || std::wcscmp(name, s.className) != 0) return TRUE;
        if (s.visibleOnly && !IsWindowVisible(window)) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits up to `ms` for a message box of the process (or a dialog, whose text is the item `textId`);
// its text, and the button pressed.
inline bool answerMessageBox(DWORD pid, int button, std::wstring& text, DWORD ms = 30000, int textId = 0xFFFF) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    HWND box = windowOf(pid, L"#32770", true);
    if (box != nullptr) {
      // The box belongs to another process: only the message reads its control's text.
      HWND item = GetDlgItem(box, textId);
      text.assign(static_cast<std::size_t>(SendMessageW(item, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
      text.resize(static_cast<std::size_t>(
          SendMessageW(item, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
      return true;
    }
    Sleep(50);
  }
  return false;
}

}  // namespace corvantis::test
