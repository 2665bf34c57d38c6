// Test helper: a program that floods the service pipe argv[1] with snapshot requests asking with
// the row change number argv[5] (default 0: a whole activity list each), back to back on argv[2]
// connections (default 4), until the event argv[3] is set or argv[4] milliseconds (default 60000)
// pass, so none is left behind. Its exit code is the number of replies it read; with a file argv[7],
// it writes there the replies, how many of them were longer than argv[6] bytes (whole lists) and how
// many were refusals (status byte 0). With a file argv[8], the request sent is the body that file
// holds instead. With a process id argv[9], it stops as well when that process ends (its flood
// outlives no measure that failed). With an event name argv[10], it sets that event once each of
// its connections has read its first reply (or given up): from then on the flood runs as it goes on,
// its first frames dealt with.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

bool transfer(HANDLE pipe, bool write, char* data, DWORD size) {
  while (size > 0) {
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(pipe, data, size, &done, nullptr) : ReadFile(pipe, data, size, &done, nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return false;
    if (done == 0 && !ok) return false;
    data += done;
    size -= done;
  }
  return true;
}

void putLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 0;
  const wchar_t* name = argv[1];
  const unsigned connections = argc > 2 ? static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10)) : 4;
  HANDLE stop = argc > 3 ? OpenEventW(SYNCHRONIZE, FALSE, argv[3]) : nullptr;
  const DWORD lifeMs = argc > 4 ? std::wcstoul(argv[4], nullptr, 10) : 60000;
  const std::uint64_t changeNumber = argc > 5 ? std::wcstoull(argv[5], nullptr, 10) : 0;
  const std::uint32_t wholeBytes = argc > 6 ? std::wcstoul(argv[6], nullptr, 10) : 0;
  const wchar_t* reportPath = argc > 7 && argv[7][0] != L'\0' ? argv[7] : nullptr;

  // Request 4 (snapshot): process revision 0, autostart revision 0, the row change number.
  std::string body;
  putLittle(body, 4, 4);
  putLittle(body, 0, 8);
  putLittle(body, 0, 8);
  putLittle(body, changeNumber, 8);
  if (argc > 8) {
    HANDLE file = CreateFileW(argv[8], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    body.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    const bool read = transfer(file, false, body.data(), static_cast<DWORD>(body.size()));
    CloseHandle(file);
    if (!read) return 0;
  }
  std::string frame;
  putLittle(frame, body.size(), 4);
  frame += body;

  std::atomic<bool> running{true};
  std::atomic<int> replies{0};
  std::atomic<int> whole{0};
  std::atomic<int> refused{0};
  HANDLE answered = argc > 10 ? OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[10]) : nullptr;
  std::atomic<unsigned> firstDone{0};
  const auto firstOver = [&] {
    if (++firstDone == connections && answered != nullptr) SetEvent(answered);
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      HANDLE pipe = INVALID_HANDLE_VALUE;
      for (int tries = 0; tries < 100 && pipe == INVALID_HANDLE_VALUE && running.load(); ++tries) {
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(50);
      }
      if (pipe == INVALID_HANDLE_VALUE) {
        firstOver();
        return;
      }
      std::string request = frame;
      std::string reply;
      bool first = true;
      while (running.load()) {
        char length[4];
        if (!transfer(pipe, true, request.data(), static_cast<DWORD>(request.size())) ||
            !transfer(pipe, false, length, 4)) {
          break;
        }
        const std::uint32_t size = static_cast<std::uint8_t>(length[0]) | (static_cast<std::uint8_t>(length[1]) << 8) |
                                   (static_cast<std::uint8_t>(length[2]) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint8_t>(length[3])) << 24);
        reply.resize(size);
        if (size > 0 && !transfer(pipe, false, reply.data(), size)) break;
        if (first) {
          first = false;
          firstOver();
        }
        ++replies;
        if (wholeBytes != 0 && size > wholeBytes) ++whole;
        if (size > 0 && reply[0] == 0) ++refused;
      }
      if (first) firstOver();
      CloseHandle(pipe);
    });
  }
  HANDLE owner = argc > 9 ? OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(argv[9], nullptr, 10)) : nullptr;
  HANDLE waits[2];
  DWORD waitCount = 0;
  if (stop != nullptr) waits[waitCount++] = stop;
  if (owner != nullptr) waits[waitCount++] = owner;
  if (waitCount > 0) {
    WaitForMultipleObjects(waitCount, waits, FALSE, lifeMs);
  } else {
    Sleep(lifeMs);
  }
  running = false;
  for (auto& thread : threads) thread.join();
  if (reportPath != nullptr) {
    FILE* report = _wfopen(reportPath, L"w");
    if (report != nullptr) {
      std::fprintf(report, "%d %d %d\n", replies.load(), whole.load(), refused.load());
      std::fclose(report);
    }
  }
  if (answered != nullptr) CloseHandle(answered);
  return replies.load();
}
