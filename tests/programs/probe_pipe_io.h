// What the pipe test programs share: moving a whole buffer through a pipe opened for blocking I/O.
#pragma once

#include <windows.h>

// Writes or reads exactly `size` bytes; false when the pipe fails or ends first.
inline bool moveAll(HANDLE pipe, bool write, char* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(pipe, data + done, size - done, &moved, nullptr)
                          : ReadFile(pipe, data + done, size - done, &moved, nullptr);
    if (!ok || moved == 0) return false;
    done += moved;
  }
  return true;
}
