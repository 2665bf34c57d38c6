// Test helper: moves its own parameters block again and again, as a new process under Wine moves
// its own once as it starts. Each move publishes a filled copy of the block in the PEB, then writes
// 'X's over the command line text of the block it left, as other data takes the place of a released
// block. Usage: moving_parameters <done event> <moves> [anything]
// After <moves> moves, about one every 100 microseconds, it names its first block again, sets the
// named event and waits to be ended (two minutes at most). Exit codes: 2 bad arguments, 3 the event
// could not be opened, 4 no memory, 5 its PEB could not be found.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const unsigned long moves = std::wcstoul(argv[2], nullptr, 10);
  if (moves == 0) return 2;
  HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (done == nullptr) return 3;

  using QueryProcess = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryProcess>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
  PROCESS_BASIC_INFORMATION basic{};
  if (query == nullptr || query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return 5;
  }
  PEB* peb = basic.PebBaseAddress;
  RTL_USER_PROCESS_PARAMETERS* const first = peb->ProcessParameters;
  // The block's second field is its size with its strings: the copy keeps every field it has.
  const ULONG size = std::clamp<ULONG>(reinterpret_cast<const ULONG*>(first)[1],
                                       sizeof(RTL_USER_PROCESS_PARAMETERS), 65536);
  const USHORT textBytes = first->CommandLine.Length;
  const SIZE_T textOffset = (size + 7) & ~SIZE_T{7};
  const SIZE_T slot = (textOffset + textBytes + 15) & ~SIZE_T{15};
  // A place once left is never used again: it keeps its 'X's.
  auto* pool = static_cast<char*>(VirtualAlloc(nullptr, slot * moves, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (pool == nullptr) return 4;

  LARGE_INTEGER frequency{}, now{};
  QueryPerformanceFrequency(&frequency);
  const LONGLONG period = std::max<LONGLONG>(frequency.QuadPart / 10000, 1);
  RTL_USER_PROCESS_PARAMETERS* current = first;
  for (unsigned long i = 0; i < moves; ++i) {
    char* place = pool + i * slot;
    std::memcpy(place, first, size);
    auto* moved = reinterpret_cast<RTL_USER_PROCESS_PARAMETERS*>(place);
    moved->CommandLine.Buffer = reinterpret_cast<wchar_t*>(place + textOffset);
    std::memcpy(moved->CommandLine.Buffer, first->CommandLine.Buffer, textBytes);
    // Filled before it is named, and named before the block left is overwritten.
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&peb->ProcessParameters), moved);
    if (current != first) {
      volatile wchar_t* left = current->CommandLine.Buffer;
      for (USHORT k = 0; k < textBytes / sizeof(wchar_t); ++k) left[k] = L'X';
    }
    current = moved;
    QueryPerformanceCounter(&now);
    const LONGLONG until = now.QuadPart + period;
    while (now.QuadPart < until) QueryPerformanceCounter(&now);
  }
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&peb->ProcessParameters), first);
  SetEvent(done);
  Sleep(120000);
  return 0;
}
