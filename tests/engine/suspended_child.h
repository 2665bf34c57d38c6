// A program its parent created suspended (CREATE_SUSPENDED), as a browser, an installer or a
// debugger starts a child, sets it up and then resumes it: the tests' stand-in is count_probe.exe
// (or a copy of it), started by suspended_parent.exe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"
#include "engine/child_process.h"
#include "engine/process_control.h"

namespace corvantis::test {

// What the parent does after its resume: ends (and tells how many suspensions the child's thread
// counted then), or runs on until the test lets it end, the handle to the child's thread closed
// as a shell closes it, or kept open.
enum class ParentStays { no, closedThread, keptThread };

// A counting program its parent (suspended_parent.exe) created suspended and resumes when the
// test says so, as a browser starts a sandboxed child. It counts once it runs, so a count of 0 says
// it never ran.
class SuspendedChild {
 public:
  SuspendedChild() {
    static LONG serial = 0;
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(InterlockedIncrement(&serial));
    createName_ = L"Local\\cvt-create-" + tag;
    resumeName_ = L"Local\\cvt-resume-" + tag;
    resumedName_ = L"Local\\cvt-resumed-" + tag;
    endName_ = L"Local\\cvt-end-" + tag;
    create_.reset(CreateEventW(nullptr, TRUE, FALSE, createName_.c_str()));
    resume_.reset(CreateEventW(nullptr, TRUE, FALSE, resumeName_.c_str()));
    resumed_.reset(CreateEventW(nullptr, TRUE, FALSE, resumedName_.c_str()));
    end_.reset(CreateEventW(nullptr, TRUE, FALSE, endName_.c_str()));
    if (!create_ || !resume_ || !resumed_ || !end_) reportSetupFailure("the parent's events", createName_);
  }

  // Starts the parent, which creates `program` (a copy of count_probe.exe) suspended: at once, or
  // with `onSignal` once letParentCreate is called; after its resume it ends or stays (`stays`).
  bool start(const std::wstring& program, bool onSignal = false, ParentStays stays = ParentStays::no) {
    const std::wstring staying = stays == ParentStays::no ? std::wstring()
                                 : L"--stay \"" + resumedName_ + L"\" \"" + endName_ + L"\" " +
                                       (stays == ParentStays::keptThread ? L"--keep-thread " : L"");
    return create_ && resume_ &&
           counting_.startThrough(testBinaryFolder() + L"\\suspended_parent.exe",
                                  staying + L"\"" + (onSignal ? createName_ : std::wstring(L"-")) + L"\" \"" +
                                      resumeName_ + L"\"",
                                  program);
  }
  // The name of the event a staying parent sets once it resumed the child (and closed the handle to
  // its thread, unless it keeps it), for another process to wait on.
  const std::wstring& resumedEventName() const { return resumedName_; }
  // Lets a staying parent end.
  void letParentEnd() { SetEvent(end_.get()); }
  void letParentCreate() { SetEvent(create_.get()); }
  // The name of the event that lets the parent create the child, for another process to set.
  const std::wstring& createEventName() const { return createName_; }
  // The name of the event that lets the parent resume the child, for another process to set.
  const std::wstring& resumeEventName() const { return resumeName_; }

  // Waits until the parent's child exists with its real creation time; false when it did not.
  bool findChild(DWORD ms = 30000) {
    const std::uint32_t parent = counting_.pid();
    for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(10)) {
      std::vector<ProcessSnapshot::Entry> snapshot;
      if (!ProcessSnapshot::take(snapshot)) continue;
      for (const ProcessSnapshot::Entry& entry : snapshot) {
        if (entry.parentPid != parent || entry.pid == parent || entry.createTime < counting_.createTime()) continue;
        pid_ = entry.pid;
        createTime_ = entry.createTime;
        return true;
      }
    }
    reportSetupFailure("finding the suspended child", createName_);
    return false;
  }

  // Lets the parent (one that does not stay) resume the child and waits for its end: what
  // ResumeThread said, the suspensions the child's thread counted before (1 when only the parent's
  // own was left); -1 when the parent did not end in time.
  int resumeByParent(DWORD ms = 30000) {
    SetEvent(resume_.get());
    if (!counting_.process().waitForExit(ms)) return -1;
    return static_cast<int>(counting_.process().exitCode());
  }

  std::uint32_t pid() const { return pid_; }
  std::uint64_t createTime() const { return createTime_; }
  LONG64 count() const { return counting_.count(); }
  bool advancesWithin(DWORD ms) const { return counting_.advancesWithin(ms); }
  bool standsStillFor(DWORD ms) const { return counting_.standsStillFor(ms); }

  // Once whatever held it let it go: empty when the child has not run `ms` later, still counts its
  // parent's suspension, and runs once its parent resumes it (whose ResumeThread finds that
  // suspension); else what went wrong.
  std::string waitsForItsParent(DWORD ms = 2000) {
    Sleep(ms);
    std::string wrong;
    if (count() != 0) wrong += "it ran before its parent resumed it; ";
    const int left = lowestThreadSuspendCount(pid_);
    if (left != 1) wrong += "it counts " + std::to_string(left) + " suspensions, not its parent's one; ";
    const int found = resumeByParent();
    if (found != 1) wrong += "the parent's resume found " + std::to_string(found) + " suspensions; ";
    if (!advancesWithin(5000)) wrong += "it does not run after its parent resumed it";
    return wrong;
  }

 private:
  std::wstring createName_;
  std::wstring resumeName_;
  std::wstring resumedName_;
  std::wstring endName_;
  Handle create_;
  Handle resume_;
  Handle resumed_;
  Handle end_;
  CountingChild counting_;
  std::uint32_t pid_ = 0;
  std::uint64_t createTime_ = 0;
};

}  // namespace corvantis::test
