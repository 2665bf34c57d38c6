// Benchmark helper: its very first code, a global constructor that runs before main, writes its
// pid and the performance counter into the next slot of the shared table named by the environment
// variable CORVANTIS_STAMP_TABLE (made by the caller: a 64-bit slot count, then pairs of 64-bit
// pid and counter). So whoever froze it can tell exactly whether that happened before it ran.
// Then it exits with code 0.
#include <windows.h>

namespace {

constexpr LONG64 kMaxSlots = 65536;

struct FirstCode {
  FirstCode() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    wchar_t name[256] = {};
    if (GetEnvironmentVariableW(L"CORVANTIS_STAMP_TABLE", name, 256) == 0) return;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    if (mapping == nullptr) return;
    auto* table = static_cast<LONG64*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (table != nullptr) {
      const LONG64 slot = InterlockedIncrement64(&table[0]);
      if (slot <= kMaxSlots) {
        table[2 * slot] = static_cast<LONG64>(GetCurrentProcessId());
        table[2 * slot + 1] = counter.QuadPart;
      }
      UnmapViewOfFile(table);
    }
    CloseHandle(mapping);
  }
} firstCode;

}  // namespace

int wmain() { return 0; }
