// Test support for the engine tests: helper programs started as real child processes, and the
// counter that count_probe.exe advances in shared memory so a test can see whether it runs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "core/handle.h"
#include "engine/process_control.h"
#include "support/program_start.h"
#include "support/temp_folder.h"

namespace corvantis::test {

// A platform call a test's set-up needed failed: said on the test's output with the error, so that a
// failure names the cause and not only the assertion that followed.
inline void reportSetupFailure(const char* what, const std::wstring& name) {
  const DWORD error = GetLastError();
  std::fprintf(stderr, "%s failed for %ls: error %lu\n", what, name.c_str(), static_cast<unsigned long>(error));
  std::fflush(stderr);
  SetLastError(error);
}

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
    PROCESS_INFORMATION info{};
    if (!startTestProgram(program, L"\"" + program + L"\" " + arguments, CREATE_SUSPENDED, info)) return false;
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
    if (counter_ == nullptr) reportSetupFailure("the counter's shared memory", name_);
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
    // One that ended before it counted died in its set-up: started again, as a refused start is.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (!(program.empty() ? child_.startHelper(L"count_probe.exe", name_) : child_.start(program, name_)))
        return false;
      for (int i = 0; i < 500 && !child_.waitForExit(0); ++i) {
        if (count() > 0) return true;
        Sleep(10);
      }
      if (count() > 0) return true;
      const bool ended = child_.waitForExit(0);
      const std::string how = ended ? ": it ended with " + std::to_string(child_.exitCode()) : " within 5 s";
      std::fprintf(stderr, "count_probe (pid %u) did not count%s\n", child_.pid(), how.c_str());
      if (!ended) return false;
    }
    return false;
  }

  // Starts the launcher with its own arguments (when given), then count_probe.exe (or a copy of it
  // at `program`) and the counter's name, and returns at once: the counting process is the
  // launcher's child, created by another process than the test, and may not have counted yet.
  bool startThrough(const std::wstring& launcher, const std::wstring& launcherArguments = L"",
                    const std::wstring& program = L"") {
    const std::wstring counting = program.empty() ? testBinaryFolder() + L"\\count_probe.exe" : program;
    return counter_ != nullptr &&
           child_.start(launcher, launcherArguments + (launcherArguments.empty() ? L"\"" : L" \"") + counting +
                                      L"\" " + name_);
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

// This test program run again as a helper that a test kills at a moment of its choosing: the run
// finds its job in a variable and does the helper's work from a static initializer, before any
// test (and never reaches the tests), reports that it is ready and waits to be killed.
class HelperRun {
 public:
  static constexpr const wchar_t* kReadyVariable = L"CORVANTIS_TEST_HELPER_READY";

  // Starts the run with `variable` set to the job and waits up to `ms` for its report.
  bool start(const wchar_t* variable, const std::wstring& job, DWORD ms = 30000) {
    return run(variable, job, ms) == Outcome::ready;
  }

  // How a run that may end itself before its report went: it reported, it ended first, or neither
  // happened in time (or it did not start).
  enum class Outcome { ready, ended, neither };

  // Starts the run with `variable` set to the job and waits up to `ms` for its report or its end.
  Outcome run(const wchar_t* variable, const std::wstring& job, DWORD ms = 30000) {
    static LONG serial = 0;
    const std::wstring eventName = L"Local\\cvt-helper-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(InterlockedIncrement(&serial));
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    if (!ready) {
      reportSetupFailure("CreateEventW", eventName);
      return Outcome::neither;
    }
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(kReadyVariable, eventName.c_str());
    SetEnvironmentVariableW(variable, job.c_str());
    const bool started = child_.start(self, L"");
    SetEnvironmentVariableW(variable, nullptr);
    SetEnvironmentVariableW(kReadyVariable, nullptr);
    if (!started) return Outcome::neither;
    // The report first: a run that reported and then ended counts as ready.
    const HANDLE waits[] = {ready.get(), child_.handle()};
    switch (WaitForMultipleObjects(2, waits, FALSE, ms)) {
      case WAIT_OBJECT_0:
        return Outcome::ready;
      case WAIT_OBJECT_0 + 1:
        return WaitForSingleObject(ready.get(), 0) == WAIT_OBJECT_0 ? Outcome::ready : Outcome::ended;
      case WAIT_TIMEOUT:
        std::fprintf(stderr, "the helper run (pid %u) neither reported nor ended within %lu ms\n", child_.pid(),
                     static_cast<unsigned long>(ms));
        return Outcome::neither;
      default:
        reportSetupFailure("waiting for the helper run", eventName);
        return Outcome::neither;
    }
  }

  // Ends the run the hard way, as a crash or a kill would, and waits for its end.
  bool kill() { return TerminateProcess(child_.handle(), 9) && child_.waitForExit(5000); }
  // Whether the run ended by itself within the time.
  bool endsWithin(DWORD ms) const { return child_.waitForExit(ms); }

  // At the start of every run of the test program (a static initializer): in the helper run of
  // `variable`, does its work with the job and never returns; elsewhere returns false.
  static bool serveIfAsked(const wchar_t* variable, void (*work)(const std::wstring& job)) {
    const wchar_t* job = _wgetenv(variable);
    if (job == nullptr) return false;
    work(job);
    reportReadyAndWait();
  }

  // In the helper run, its work done: tells the test and waits for the kill; never returns.
  [[noreturn]] static void reportReadyAndWait() {
    const wchar_t* eventName = _wgetenv(kReadyVariable);
    Handle ready(eventName != nullptr ? OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName) : nullptr);
    if (!ready) ExitProcess(4);
    SetEvent(ready.get());
    Sleep(60000);  // killed long before
    ExitProcess(5);
  }

 private:
  ChildProcess child_;
};

// Starts a program again and again from a thread of its own, as a busy machine does, until
// stopped; every process it started ends with the object (a job that ends them).
class StartStream {
 public:
  // `limit`: how many to start in all (0: no end until `stop`).
  StartStream(std::wstring program, std::wstring arguments, DWORD everyMs, std::size_t limit = 0)
      : program_(std::move(program)), arguments_(std::move(arguments)), everyMs_(everyMs), limit_(limit) {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    thread_ = std::thread([this] { run(); });
  }
  ~StartStream() {
    stop();
    if (job_) TerminateJobObject(job_.get(), 0);
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The processes started so far.
  std::vector<std::uint32_t> pids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pids_;
  }

 private:
  void run() {
    for (std::size_t started = 0; !stop_.load() && (limit_ == 0 || started < limit_); ++started) {
      std::wstring command = L"\"" + program_ + L"\" " + arguments_;
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      if (CreateProcessW(program_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &info)) {
        if (job_) AssignProcessToJobObject(job_.get(), info.hProcess);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        std::lock_guard<std::mutex> lock(mutex_);
        pids_.push_back(info.dwProcessId);
      }
      Sleep(everyMs_);
    }
  }

  std::wstring program_;
  std::wstring arguments_;
  DWORD everyMs_;
  std::size_t limit_;
  Handle job_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::uint32_t> pids_;
  std::thread thread_;
};

}  // namespace corvantis::test
