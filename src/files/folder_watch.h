// The folder watch: when the kernel file trace cannot run, one thread per fixed drive reads the
// drive's change notifications for the whole tree and passes them on as file changes. These
// changes carry no process.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"

namespace corvantis {

// The kind of a watched change; the numbers are those of the file monitor's change kinds.
enum class WatchChange : std::int32_t { Created = 0, Written = 1, Renamed = 2, Deleted = 3 };

// Receives every change of every watched drive, on the drive's own thread (pid 0, certain, no
// event time). oldPath is set only for a Renamed, and may be empty there.
using WatchSink = std::function<void(WatchChange kind, const std::wstring& path, const std::wstring& oldPath)>;

// The drive roots to watch: fixed drives only. The drive list and the type query are passed in
// so the choice can be tested; the defaults are GetLogicalDriveStringsW and GetDriveTypeW.
using DriveTypeQuery = std::function<UINT(const std::wstring& root)>;
std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const DriveTypeQuery& driveType);
std::vector<std::wstring> logicalDriveRoots();

// Passes on the notification records of one read of `size` bytes: each name goes behind the root
// (which ends in a backslash); added and modified folders are skipped; a rename's old name is kept
// in oldName until its new name arrives.
void passNotifyRecords(const unsigned char* buffer, DWORD size, const std::wstring& root, std::wstring& oldName,
                       const WatchSink& sink);

class FolderWatch {
 public:
  explicit FolderWatch(WatchSink sink);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching every fixed drive; returns how many roots could be opened.
  std::size_t watchDrives();
  // Starts watching one folder tree (a drive root in the program; a test folder in tests). False
  // when it cannot be opened or its thread cannot start.
  bool watchFolder(const std::wstring& root);
  // Ends every watch: clears the running flag, cancels each pending read, joins each thread,
  // closes each handle. Later watch calls start afresh.
  void stop();
  std::size_t watchCount() const;

 private:
  // What one watch thread receives.
  struct DriveWatch {
    FolderWatch* monitor = nullptr;
    HANDLE handle = nullptr;  // owned by the handle list
    std::wstring root;        // with its final backslash
  };
  static void watchDriveLoop(DriveWatch watch);

  WatchSink sink_;
  std::atomic<bool> running_{false};
  std::atomic<int> liveThreads_{0};  // watch threads not yet ended
  mutable std::mutex mutex_;  // guards the two lists
  std::vector<Handle> handles_;
  std::vector<std::thread> threads_;
};

}  // namespace corvantis
