// Test helper: counts in the first 64-bit slot of the named shared memory argv[1] (created by the
// test), about once a millisecond, so a test can see whether it makes progress. Ends by itself
// after argv[2] milliseconds (default 120000) of its own running time, so none is left behind.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, argv[1]);
  if (mapping == nullptr) return 3;
  auto* counter = static_cast<volatile LONG64*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG64)));
  if (counter == nullptr) return 4;
  unsigned long lifeMs = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 120000;
  ULONGLONG end = GetTickCount64() + lifeMs;
  while (GetTickCount64() < end) {
    InterlockedIncrement64(counter);
    Sleep(1);
  }
  return 0;
}
