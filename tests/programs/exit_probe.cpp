// Test helper: sleeps for argv[2] milliseconds (default 0), then exits with the code argv[1]
// (default 0).
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  unsigned long code = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 0;
  unsigned long sleepMs = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 0;
  if (sleepMs > 0) Sleep(sleepMs);
  return static_cast<int>(code);
}
