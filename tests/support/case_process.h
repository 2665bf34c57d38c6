// Test support: a case that runs in a process of its own. The test executable, started again with
// the case's number in an environment variable, runs the case as it starts, before the tests, and
// ends with the case's result as its exit code.
#pragma once

#include <windows.h>

#include <optional>

namespace corvantis::test {

// The case this process was started for: the number in `variable`, none when it is not set.
std::optional<int> caseOfThisProcess(const wchar_t* variable);

// Starts this executable again for the case and waits up to `waitMs` for its exit code: -1 when it
// could not start, -2 when it had not ended by then (it is ended).
DWORD exitCodeOfCase(const wchar_t* variable, int caseNumber, DWORD waitMs);

}  // namespace corvantis::test
