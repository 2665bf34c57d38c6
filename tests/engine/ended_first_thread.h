// A program whose first thread has ended while a second one runs on, and whose first thread's
// handle its parent keeps from the creation (as CreateProcess gives it): so the ended thread stays
// listed, first, among the process's threads.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/handle.h"
#include "engine/child_process.h"
#include "engine/process_control.h"
#include "engine/suspended_child.h"

namespace corvantis::test {

// The first thread the process lists (ended or not) and whether it has ended; 0 when none could be
// read.
inline std::uint32_t firstListedThread(std::uint32_t pid, bool& ended) {
  using GetNextThread = LONG(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
  static const auto next =
      reinterpret_cast<GetNextThread>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread"));
  ended = false;
  const Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  HANDLE first = nullptr;
  if (!process || next == nullptr || next(process.get(), nullptr, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &first) < 0)
    return 0;
  const Handle thread(first);
  DWORD code = 0;
  ended = GetExitCodeThread(thread.get(), &code) && code != STILL_ACTIVE;
  return GetThreadId(thread.get());
}

// ended_first_thread_probe.exe, created suspended by suspended_parent.exe, which keeps its first
// thread's handle (it waits for the resume event that this test never sets) while the test lets
// the child run: its first thread ends once its second one counts.
class EndedFirstThreadChild {
 public:
  // Started, running, its first thread ended and listed first; false (said on the output) when not.
  bool start() {
    if (!child_.start(testBinaryFolder() + L"\\ended_first_thread_probe.exe") || !child_.findChild()) return false;
    if (!resumeProcess(child_.pid(), child_.createTime())) return false;
    for (const ULONGLONG until = GetTickCount64() + 30000; GetTickCount64() < until; Sleep(5)) {
      bool ended = false;
      endedThread_ = child_.count() > 0 ? firstListedThread(child_.pid(), ended) : 0;
      if (endedThread_ != 0 && ended) return true;
    }
    reportSetupFailure("waiting for the first thread's end", L"ended_first_thread_probe.exe");
    return false;
  }

  std::uint32_t pid() const { return child_.pid(); }
  std::uint64_t createTime() const { return child_.createTime(); }
  // The id of its first thread, which has ended.
  std::uint32_t endedThread() const { return endedThread_; }
  bool advancesWithin(DWORD ms) const { return child_.advancesWithin(ms); }
  bool standsStillFor(DWORD ms) const { return child_.standsStillFor(ms); }

 private:
  SuspendedChild child_;
  std::uint32_t endedThread_ = 0;
};

}  // namespace corvantis::test
