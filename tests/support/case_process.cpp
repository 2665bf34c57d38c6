/*
 * Hands a case number to a second process of the same executable through an environment variable
 * and gets the result back as that process's exit code. The variable is set only around the start,
 * so it must be in place before CreateProcessW copies the environment.
 */
#include "support/case_process.h"

#include <cstdlib>
#include <string>

#include "core/handle.h"

namespace corvantis::test {

std::optional<int> caseOfThisProcess(const wchar_t* variable) {
  wchar_t text[16] = {};
  const DWORD length = GetEnvironmentVariableW(variable, text, 16);
  // Zero covers an unset or empty variable, and 16 or more is the size needed when the text did
  // not fit.
  if (length == 0 || length >= 16) return std::nullopt;
  return static_cast<int>(std::wcstol(text, nullptr, 10));
}

DWORD exitCodeOfCase(const wchar_t* variable, int caseNumber, DWORD waitMs) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self, length) + L"\"";
  SetEnvironmentVariableW(variable, std::to_wstring(caseNumber).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
  // The child has its own copy by now; clearing ours keeps later children from taking up the case.
  SetEnvironmentVariableW(variable, nullptr);
  if (!started) return static_cast<DWORD>(-1);
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (WaitForSingleObject(process.get(), waitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 0);
    return static_cast<DWORD>(-2);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

}  // namespace corvantis::test
