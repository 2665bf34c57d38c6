// Test support for the engine tests: helper programs started as real child processes, and the
// counter that count_probe.exe advances in shared memory so a test can see whether it runs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/handle.h"
#include "engine/process_control.h"
#include "support/temp_folder.h"

namespace corvantis::test {

inline std::uint64_t creationTimeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A child process the test owns, with everything it starts; ended when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { end(); }

  // Starts the program (a full path) with the arguments; false when it did not start. The child
  // runs in a job of its own that its children join: ending the child ends what it started too
  // (a launcher's child, frozen or not), and should the test itself die, closing the job ends them.
  bool start(const std::wstring& program, const std::wstring& arguments) {
    end();
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (job_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info))
      return false;
    Handle thread(info.hThread);
    process_.reset(info.hProcess);
    pid_ = info.dwProcessId;
    // In the job before its first instruction, so nothing it starts can escape it.
    if (job_ && !AssignProcessToJobObject(job_.get(), process_.get())) job_.reset();
    ResumeThread(thread.get());
    // Wine may show a process still being made with a placeholder creation time, which names no
    // process; the identity the tests compare is the real one, read once it is there.
    createTime_ = creationTimeOf(process_.get());
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (createTime_ == kPlaceholderCreateTime && GetTickCount64() < deadline) {
      Sleep(1);
      createTime_ = creationTimeOf(process_.get());
    }
    // Wine writes a new process's parameters from inside it as it starts, so one made suspended has
    // no command line to read until it ran a little; tests read it as they would a running program's.
    while (processCommandLine(pid_).empty() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT &&
           GetTickCount64() < deadline) {
      Sleep(1);
    }
    return true;
  }

  // Starts one of the helper programs built beside the tests.
  bool startHelper(const std::wstring& name, const std::wstring& arguments) {
    return start(testBinaryFolder() + L"\\" + name, arguments);
  }

  // Ends the child when it still runs (a suspended one too), and whatever it started.
  void end() {
    if (job_) TerminateJobObject(job_.get(), 99);
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
    job_.reset();
  }

  bool waitForExit(DWORD ms) const { return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  std::uint32_t pid() const { return pid_; }
  std::uint64_t createTime() const { return createTime_; }
  HANDLE handle() const { return process_.get(); }

 private:
  Handle job_;
  Handle process_;
  std::uint32_t pid_ = 0;
  std::uint64_t createTime_ = 0;
};

// count_probe.exe with the shared memory it counts in.
class CountingChild {
 public:
  CountingChild() {
    static LONG serial = 0;
    name_ = L"Local\\cvt-count-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(InterlockedIncrement(&serial));
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG64), name_.c_str()));
    if (mapping_) counter_ = static_cast<LONG64*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, 0));
  }
  ~CountingChild() {
    child_.end();
    if (counter_ != nullptr) UnmapViewOfFile(counter_);
  }
  CountingChild(const CountingChild&) = delete;
  CountingChild& operator=(const CountingChild&) = delete;

  // Starts count_probe.exe (or a copy of it at `program`) and waits until it has counted.
  bool start(const std::wstring& program = L"") {
    if (counter_ == nullptr) return false;
    if (!(program.empty() ? child_.startHelper(L"count_probe.exe", name_) : child_.start(program, name_))) return false;
    for (int i = 0; i < 500; ++i) {
      if (count() > 0) return true;
      Sleep(10);
    }
    return false;
  }

  // Starts the launcher with count_probe.exe and the counter's name as its arguments and returns
  // at once: the counting process is the launcher's child, created by another process than the
  // test, and may not have counted yet.
  bool startThrough(const std::wstring& launcher) {
    return counter_ != nullptr &&
           child_.start(launcher, L"\"" + testBinaryFolder() + L"\\count_probe.exe\" " + name_);
  }

  LONG64 count() const { return InterlockedCompareExchange64(counter_, 0, 0); }

  // Whether the counter moves within the time.
  bool advancesWithin(DWORD ms) const {
    LONG64 before = count();
    for (DWORD waited = 0; waited < ms; waited += 10) {
      Sleep(10);
      if (count() != before) return true;
    }
    return false;
  }

  // The counter stays still for the whole time (a suspension is given a moment to settle first).
  bool standsStillFor(DWORD ms) const {
    Sleep(50);
    LONG64 before = count();
    Sleep(ms);
    return count() == before;
  }

  ChildProcess& process() { return child_; }
  std::uint32_t pid() const { return child_.pid(); }
  std::uint64_t createTime() const { return child_.createTime(); }

 private:
  std::wstring name_;
  Handle mapping_;
  LONG64* counter_ = nullptr;
  ChildProcess child_;
};

}  // namespace corvantis::test
