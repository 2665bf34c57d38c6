// Test support: the start of a helper program a test needs for its set-up.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace corvantis::test {

// CreateProcessW for a test's own helper program. Wine now and then refuses a start outright in a
// busy run (the new process dies in its own set-up); the start is tried again, twice, 200 ms
// apart, and each refusal is said on the output with its error, so that a test fails on what it
// checks and not on its set-up. False when every attempt was refused.
inline bool startTestProgram(const std::wstring& program, const std::wstring& commandLine, DWORD flags,
                             PROCESS_INFORMATION& info, SECURITY_ATTRIBUTES* processAttributes = nullptr) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::wstring command = commandLine;  // CreateProcessW may write into it
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    info = PROCESS_INFORMATION{};
    if (CreateProcessW(program.c_str(), command.data(), processAttributes, nullptr, FALSE, flags, nullptr, nullptr,
                       &startup, &info))
      return true;
    const DWORD error = GetLastError();
    std::fprintf(stderr, "CreateProcessW refused %ls (attempt %d of %d): error %lu\n", program.c_str(), attempt,
                 kAttempts, static_cast<unsigned long>(error));
    std::fflush(stderr);
    if (attempt == kAttempts) {
      SetLastError(error);
      return false;
    }
    Sleep(200);
  }
}

}  // namespace corvantis::test
