// Test helper: a program that holds argv[3] connections (default 4) to the named pipe argv[1] for as
// long as it can, each opened again at once whenever the server ends it, until the event argv[4] is
// set or argv[5] milliseconds (default 60000) pass. What each connection does, argv[2]:
//   idle     sends nothing;
//   trickle  sends a frame one byte every argv[7] milliseconds (default 1000), for ever;
//   trickle-large  sends the length of a large request (argv[9] bytes, default the largest, 8 MiB),
//            the kind argv[6] and the first argv[11] bytes of its body (default none) at once, then
//            the rest of the frame argv[10] bytes (default 1) every argv[7] milliseconds;
//   once     sends one request of the kind argv[6] (default 1), reads its reply, then nothing.
// With a file argv[8], it writes there how many connections it opened and how many of them the
// server ended. The exit code is the number opened.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "probe_pipe_io.h"

namespace {

std::atomic<bool> running{true};

void putLittle(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Blocks until the server ends the connection (or this program stops).
void waitForTheEnd(HANDLE pipe) {
  char byte = 0;
  DWORD moved = 0;
  while (running.load() && ReadFile(pipe, &byte, 1, &moved, nullptr)) {
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 0;
  const wchar_t* name = argv[1];
  const std::wstring mode = argv[2];
  const unsigned connections = argc > 3 ? static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) : 4;
  HANDLE stop = argc > 4 ? OpenEventW(SYNCHRONIZE, FALSE, argv[4]) : nullptr;
  const DWORD lifeMs = argc > 5 ? std::wcstoul(argv[5], nullptr, 10) : 60000;
  const std::uint32_t kind = argc > 6 ? std::wcstoul(argv[6], nullptr, 10) : 1;
  const DWORD tickMs = argc > 7 ? std::wcstoul(argv[7], nullptr, 10) : 1000;
  const wchar_t* reportPath = argc > 8 && argv[8][0] != L'\0' ? argv[8] : nullptr;
  const std::uint32_t largeLength = argc > 9 ? std::wcstoul(argv[9], nullptr, 10) : 8388608;
  const std::uint32_t bytesPerTick = argc > 10 ? std::max<std::uint32_t>(1, std::wcstoul(argv[10], nullptr, 10)) : 1;
  const std::uint32_t burstBytes = argc > 11 ? std::wcstoul(argv[11], nullptr, 10) : 0;

  // A request of the kind with a body long enough to trickle for a while.
  std::string request;
  putLittle(request, 4);
  putLittle(request, kind);
  std::string trickled;
  putLittle(trickled, 100000);
  trickled.append(100000, 't');
  std::string largeHead;
  putLittle(largeHead, largeLength);
  putLittle(largeHead, kind);
  largeHead.append(std::min<std::uint32_t>(burstBytes, largeLength > 4 ? largeLength - 4 : 0), 't');
  std::string piece(bytesPerTick, 't');

  std::atomic<int> opened{0};
  std::atomic<int> ended{0};
  // Every open the pipe refuses or the server cuts at once is tried again after a moment.
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      while (running.load()) {
        HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
          if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name, 100);
          Sleep(20);
          continue;
        }
        ++opened;
        if (mode == L"trickle-large") {
          bool sent = moveAll(pipe, true, largeHead.data(), static_cast<DWORD>(largeHead.size()));
          for (std::uint32_t at = static_cast<std::uint32_t>(largeHead.size()) - 4;
               sent && running.load() && at < largeLength; at += bytesPerTick) {
            Sleep(tickMs);
            sent = moveAll(pipe, true, piece.data(), std::min<DWORD>(bytesPerTick, largeLength - at));
          }
        } else if (mode == L"trickle") {
          for (std::size_t at = 0; running.load() && at < trickled.size(); ++at) {
            if (!moveAll(pipe, true, trickled.data() + at, 1)) break;
            Sleep(tickMs);
          }
        } else if (mode == L"once") {
          char length[4];
          if (moveAll(pipe, true, request.data(), static_cast<DWORD>(request.size())) && moveAll(pipe, false, length, 4)) {
            const std::uint32_t size = static_cast<std::uint8_t>(length[0]) |
                                       (static_cast<std::uint8_t>(length[1]) << 8) |
                                       (static_cast<std::uint8_t>(length[2]) << 16) |
                                       (static_cast<std::uint32_t>(static_cast<std::uint8_t>(length[3])) << 24);
            std::string reply(size, '\0');
            if (size == 0 || moveAll(pipe, false, reply.data(), size)) waitForTheEnd(pipe);
          }
        } else {
          waitForTheEnd(pipe);
        }
        if (running.load()) ++ended;
        CloseHandle(pipe);
        if (running.load()) Sleep(20);
      }
    });
  }
  if (stop != nullptr) {
    WaitForSingleObject(stop, lifeMs);
  } else {
    Sleep(lifeMs);
  }
  running = false;
  if (reportPath != nullptr) {
    FILE* report = _wfopen(reportPath, L"w");
    if (report != nullptr) {
      std::fprintf(report, "%d %d\n", opened.load(), ended.load());
      std::fclose(report);
    }
  }
  // The threads, blocked in their reads and writes, end with the process.
  ExitProcess(static_cast<UINT>(opened.load()));
}
