// Test helper: copies the file argv[1] to the path argv[2] with its own writes (so this process is
// the writer), signals the named event argv[3] when the copy is closed, then stays alive for
// argv[4] milliseconds (default 30000) so its process can still be asked about. Exit code 0 on
// success, 2 when the copy failed, 1 on bad arguments.
#include <windows.h>

#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 1;
  const unsigned long waitMs = argc > 4 ? std::wcstoul(argv[4], nullptr, 10) : 30000;
  HANDLE source = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) return 2;
  HANDLE target = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    CloseHandle(source);
    return 2;
  }
  std::vector<char> buffer(65536);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(target, buffer.data(), got, &written, nullptr) || written != got) {
      ok = false;
      break;
    }
  }
  CloseHandle(target);
  CloseHandle(source);
  if (!ok) return 2;
  HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (done != nullptr) {
    SetEvent(done);
    CloseHandle(done);
  }
  Sleep(waitMs);
  return 0;
}
