// Test helper: a program that opens the named pipe argv[1] and closes it again, as fast as it can,
// on argv[2] threads (default 8), and holds up to argv[3] connections (default 0) open without
// sending anything. Ends when the event argv[4] is set or after argv[5] milliseconds (default
// 60000), so none is left behind.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <thread>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* name = argv[1];
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10)) : 8;
  const unsigned held = argc > 3 ? static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) : 0;
  HANDLE stop = argc > 4 ? OpenEventW(SYNCHRONIZE, FALSE, argv[4]) : nullptr;
  const DWORD lifeMs = argc > 5 ? std::wcstoul(argv[5], nullptr, 10) : 60000;

  std::vector<HANDLE> holding;
  for (unsigned i = 0; i < held; ++i) {
    HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) holding.push_back(pipe);
  }
  std::atomic<bool> running{true};
  std::vector<std::thread> churners;
  for (unsigned i = 0; i < threads; ++i) {
    churners.emplace_back([&] {
      while (running.load()) {
        HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
      }
    });
  }
  if (stop != nullptr) {
    WaitForSingleObject(stop, lifeMs);
  } else {
    Sleep(lifeMs);
  }
  running = false;
  for (auto& churner : churners) churner.join();
  for (HANDLE pipe : holding) CloseHandle(pipe);
  return 0;
}
