// A thread another program makes suspended in a process after our freeze (a debugger's, an
// injector's, a launcher's CreateRemoteThread with CREATE_SUSPENDED): a resume of ours must leave it
// its own suspension. Started, it ends the process with kExitCode, so a run shows in the exit code.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "core/handle.h"

namespace corvantis::test {

class OtherProgramsThread {
 public:
  static constexpr DWORD kExitCode = 77;

  explicit OtherProgramsThread(std::uint32_t pid) : process_(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)) {
    const auto exitProcess =
        reinterpret_cast<LPTHREAD_START_ROUTINE>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitProcess"));
    if (process_) {
      thread_.reset(CreateRemoteThread(process_.get(), nullptr, 0, exitProcess,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(kExitCode)), CREATE_SUSPENDED,
                                       nullptr));
    }
    if (!thread_) error_ = GetLastError();
  }

  explicit operator bool() const { return static_cast<bool>(thread_); }
  DWORD error() const { return error_; }

  // After a resume of ours: the process runs on and the thread still counts its one suspension.
  // Then its own suspension is taken back, and it runs: the process ends with kExitCode.
  void expectItKeptItsSuspensionAndRunsWhenLetGo() {
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process_.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE) << "the other program's thread ran";
    EXPECT_EQ(SuspendThread(thread_.get()), 1u) << "the other program's suspension was taken back";
    ResumeThread(thread_.get());
    ResumeThread(thread_.get());
    ASSERT_EQ(WaitForSingleObject(process_.get(), 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process_.get(), &code));
    EXPECT_EQ(code, kExitCode);
  }

 private:
  Handle process_;
  Handle thread_;
  DWORD error_ = 0;
};

}  // namespace corvantis::test
