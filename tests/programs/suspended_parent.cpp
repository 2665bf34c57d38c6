// Test helper: a parent that starts its child suspended and resumes it itself, as a browser starts a
// sandboxed child (CREATE_SUSPENDED, then its set-up, then ResumeThread). Usage:
//   suspended_parent [--stay <resumed event> <end event> [--keep-thread]] <create event|-> <resume event>
//                    <program> [arguments...]
// Waits for the named event <create event> (unless "-"), starts <program> with the arguments (each
// quoted) suspended, waits for the named event <resume event>, resumes the child's first thread once
// and ends with what ResumeThread returned: the suspensions the thread counted before, so 1 when
// its parent's own was the only one left. With --stay it runs on after its resume, as a shell does:
// it closes the handle to the child's thread (with --keep-thread it keeps it open, as a parent that
// may resume it again does), sets <resumed event> and ends only once <end event> is set. Each wait
// ends after two minutes. Other exit codes: 200 bad arguments, 201 an event could not be opened,
// 202 the child could not be started, 203 a wait ran out, 204 ResumeThread failed.
#include <windows.h>

#include <string>

namespace {

constexpr DWORD kWaitMs = 120000;

// Waits for the named event; false when it cannot be opened or does not come in time.
bool waitForEvent(const wchar_t* name, int& failure) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) {
    failure = 201;
    return false;
  }
  const bool came = WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0;
  CloseHandle(event);
  if (!came) failure = 203;
  return came;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* resumedEvent = nullptr;
  const wchar_t* endEvent = nullptr;
  bool keepThread = false;
  if (argc > 3 && std::wstring(argv[1]) == L"--stay") {
    resumedEvent = argv[2];
    endEvent = argv[3];
    keepThread = argc > 4 && std::wstring(argv[4]) == L"--keep-thread";
    const int used = keepThread ? 4 : 3;
    argv += used;
    argc -= used;
  }
  if (argc < 4) return 200;
  int failure = 0;
  if (std::wstring(argv[1]) != L"-" && !waitForEvent(argv[1], failure)) return failure;
  std::wstring command = L"\"" + std::wstring(argv[3]) + L"\"";
  for (int i = 4; i < argc; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(argv[3], command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &info)) {
    return 202;
  }
  CloseHandle(info.hProcess);
  if (!waitForEvent(argv[2], failure)) {
    CloseHandle(info.hThread);
    return failure;
  }
  const DWORD before = ResumeThread(info.hThread);
  if (!keepThread) CloseHandle(info.hThread);
  const int ended = before == static_cast<DWORD>(-1) ? 204 : static_cast<int>(before);
  if (resumedEvent == nullptr) return ended;
  HANDLE resumed = OpenEventW(EVENT_MODIFY_STATE, FALSE, resumedEvent);
  if (resumed == nullptr) return 201;
  SetEvent(resumed);
  CloseHandle(resumed);
  if (!waitForEvent(endEvent, failure)) return failure;
  if (keepThread) CloseHandle(info.hThread);
  return ended;
}
