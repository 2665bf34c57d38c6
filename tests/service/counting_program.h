// A copy of the counting probe (count_probe.exe, beside the executable) in a folder a service
// watches: an unsigned program of the caller's own that counts in shared memory while it runs, so
// a held start shows as a counter that stands still. No test framework: tools use it too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/handle.h"
#include "core/paths.h"
#include "support/suspension.h"
#include "support/program_start.h"

namespace corvantis::test {

class CountingProgram {
 public:
  CountingProgram(const std::wstring& folder, const std::wstring& name) {
    path_ = folder + L"\\" + name;
    CopyFileW((moduleFolder() + L"\\count_probe.exe").c_str(), path_.c_str(), FALSE);
    mappingName_ = L"Local\\CorvantisTestRun." + name + L"." + std::to_wstring(GetCurrentProcessId());
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG64),
                                      mappingName_.c_str()));
    if (mapping_) counter_ = static_cast<volatile LONG64*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, 0));
  }
  ~CountingProgram() {
    // Ended before its folder is removed: a running program's file cannot be deleted.
    if (process_ && TerminateProcess(process_.get(), 0)) WaitForSingleObject(process_.get(), 5000);
    if (counter_ != nullptr) UnmapViewOfFile(const_cast<LONG64*>(counter_));
  }
  bool start() {
    PROCESS_INFORMATION info{};
    if (!test::startTestProgram(path_, L"\"" + path_ + L"\" " + mappingName_ + L" 60000", 0, info)) return false;
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    pid_ = info.dwProcessId;
    return true;
  }
  // Held: its threads are suspended (see isSuspended).
  bool suspended() const { return isSuspended(pid_); }
  // Runs within `ms`: its threads are not suspended and it counts. Waits only as long as it takes,
  // so the bound is for a machine at any load; a program left frozen never gets there.
  bool runs(DWORD ms = kRunsWithinMs) const {
    const LONG64 before = *counter_;
    for (const std::uint64_t until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(20)) {
      if (*counter_ != before && !suspended()) return true;
    }
    return false;
  }
  static constexpr DWORD kRunsWithinMs = 30000;
  bool ended() { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  std::uint32_t pid() const { return pid_; }

 private:
  std::wstring path_;
  std::wstring mappingName_;
  Handle mapping_;
  volatile LONG64* counter_ = nullptr;
  Handle process_;
  std::uint32_t pid_ = 0;
};

}  // namespace corvantis::test
