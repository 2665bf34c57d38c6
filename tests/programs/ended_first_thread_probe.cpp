// Test helper: count_probe.exe whose counting runs on a second thread, its first thread ending once
// that thread has counted: a program whose first thread has ended while another runs on. Counts in
// the first 64-bit slot of the named shared memory argv[1] (created by the test) about once a
// millisecond, and ends by itself after argv[2] milliseconds (default 120000) of its own running
// time.
#include <windows.h>

#include <cwchar>

namespace {

volatile LONG64* counter = nullptr;
ULONGLONG end = 0;

DWORD WINAPI count(void*) {
  while (GetTickCount64() < end) {
    InterlockedIncrement64(counter);
    Sleep(1);
  }
  return 0;  // the last thread: the process ends with it
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, argv[1]);
  if (mapping == nullptr) return 3;
  counter = static_cast<volatile LONG64*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG64)));
  if (counter == nullptr) return 4;
  end = GetTickCount64() + (argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 120000);
  HANDLE worker = CreateThread(nullptr, 0, count, nullptr, 0, nullptr);
  if (worker == nullptr) return 5;
  CloseHandle(worker);
  while (InterlockedCompareExchange64(counter, 0, 0) == 0) Sleep(1);
  ExitThread(0);  // not a return from wmain, which would end the process
}
