// Test helper: sends one frame of argv[3] bytes (a 4-byte little-endian length and that many bytes)
// on each of argv[2] connections to the named pipe argv[1] at once. Every connection holds back the
// frame's last byte for argv[4] milliseconds after the rest was taken, then sends it and reads the
// reply frame. The exit code is the number of replies received.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "probe_pipe_io.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return -1;
  const wchar_t* name = argv[1];
  const unsigned connections = static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10));
  const DWORD length = std::wcstoul(argv[3], nullptr, 10);
  const DWORD pauseMs = std::wcstoul(argv[4], nullptr, 10);
  // One buffer for every connection: the frames cost this program nothing more.
  std::string frame(4 + static_cast<std::size_t>(length), 'f');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::atomic<int> replies{0};
  std::vector<std::thread> senders;
  for (unsigned i = 0; i < connections; ++i) {
    senders.emplace_back([&] {
      HANDLE pipe = INVALID_HANDLE_VALUE;
      for (int attempt = 0; attempt < 200 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(50);
      }
      if (pipe == INVALID_HANDLE_VALUE) return;
      const DWORD all = static_cast<DWORD>(frame.size());
      if (moveAll(pipe, true, frame.data(), all - 1)) {
        Sleep(pauseMs);
        char header[4];
        if (moveAll(pipe, true, frame.data() + all - 1, 1) && moveAll(pipe, false, header, 4)) {
          const DWORD size = static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8 |
                             static_cast<unsigned char>(header[2]) << 16 | static_cast<unsigned char>(header[3]) << 24;
          std::string reply(size, '\0');
          if (size < 65536 && moveAll(pipe, false, reply.data(), size)) ++replies;
        }
      }
      CloseHandle(pipe);
    });
  }
  for (auto& sender : senders) sender.join();
  return replies.load();
}
