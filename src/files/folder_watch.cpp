/*
 * Turns directory change notifications into sink calls, with one thread and one open folder handle
 * per watch. watchFolder opens the handle and starts a thread that blocks in ReadDirectoryChangesW
 * and hands the filled buffer to passNotifyRecords, which calls the sink on that same thread. The
 * mutex covers the handle and thread lists; the running flag and the live-thread count are
 * atomics, so the loops never take the lock.
 */
#include "files/folder_watch.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "core/workers.h"

namespace corvantis {

namespace {

constexpr DWORD notifyBufferSize = 262144;  // 256 KiB keeps overflows rare on busy drives
constexpr DWORD watchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

struct alignas(32) NotifyBlock {
  unsigned char bytes[32];
};

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::vector<std::wstring> logicalDriveRoots() {
  wchar_t buffer[256] = {};
  std::vector<std::wstring> roots;
  DWORD length = GetLogicalDriveStringsW(255, buffer);
  if (length == 0 || length > 255) return roots;
  // The buffer holds NUL-ended roots closed by an empty one, so "C:\" moves the pointer on by 3 +
  // 1 = 4 characters.
  for (const wchar_t* root = buffer; *root != L'\0'; root += wcslen(root) + 1) roots.emplace_back(root);
  return roots;
}

std::vector<std::wstring> fixedDriveRoots(const std::vector<std::wstring>& roots, const DriveTypeQuery& driveType) {
  std::vector<std::wstring> fixed;
  for (const std::wstring& root : roots) {
    UINT type = driveType ? driveType(root) : GetDriveTypeW(root.c_str());
    if (type == DRIVE_FIXED) fixed.push_back(root);
  }
  return fixed;
}

FolderWatch::FolderWatch(WatchSink sink) : sink_(std::move(sink)) {}

FolderWatch::~FolderWatch() { stop(); }

std::size_t FolderWatch::watchDrives() {
  std::size_t opened = 0;
  for (const std::wstring& root : fixedDriveRoots(logicalDriveRoots(), nullptr)) {
    if (watchFolder(root)) ++opened;
  }
  return opened;
}

bool FolderWatch::watchFolder(const std::wstring& root) {
  std::wstring folder = root;
  if (folder.empty()) return false;
  if (folder.back() != L'\\') folder += L'\\';
  Handle handle(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  DriveWatch watch{this, handle.get(), folder};
  // Counted before the thread exists, so the thread's own decrement cannot come first; the catch
  // block takes it back when no thread started.
  liveThreads_.fetch_add(1);
  try {
    threads_.emplace_back(&FolderWatch::watchDriveLoop, std::move(watch));
  } catch (...) {
    liveThreads_.fetch_sub(1);
    return false;
  }
  handles_.push_back(std::move(handle));
  return true;
}

// Takes both lists out under the lock, then waits without it. The handles stay in a local until
// after the joins, since the threads hold only raw copies. Must not run on a watch thread, so not
// from the sink: the live count would never reach zero.
void FolderWatch::stop() {
  std::vector<Handle> handles;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    handles.swap(handles_);
    threads.swap(threads_);
  }
  // A thread may be between two reads when the first cancel comes; it then sees the cleared flag,
  // or its next read is cancelled by a later round.
  bool anyLeft = !threads.empty();
  while (anyLeft) {
    for (Handle& handle : handles) CancelIoEx(handle.get(), nullptr);
    anyLeft = liveThreads_.load() > 0;
    if (anyLeft) Sleep(20);
  }
  for (std::thread& thread : threads) thread.join();
}

std::size_t FolderWatch::watchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void FolderWatch::watchDriveLoop(DriveWatch watch) {
  FolderWatch& self = *watch.monitor;
  std::unique_ptr<NotifyBlock[]> buffer(new NotifyBlock[notifyBufferSize / sizeof(NotifyBlock)]());
  // Declared outside the loop because the two halves of a rename can arrive in separate reads.
  std::wstring oldName;  // the old name of a rename, until its new name arrives
  while (self.running_.load()) {
    DWORD returned = 0;
    // Blocks until something changes; a cancel from stop, or another failure, makes it return
    // false and ends this watch.
    if (!ReadDirectoryChangesW(watch.handle, buffer.get(), notifyBufferSize, TRUE, watchFilter, &returned, nullptr,
                               nullptr)) {
      break;
    }
    if (returned == 0) continue;  // overflow: the changes of this read are lost
    runGuarded(L"The folder watch",
               [&] { passNotifyRecords(buffer[0].bytes, returned, watch.root, oldName, self.sink_); });
  }
  self.liveThreads_.fetch_sub(1);
}

void passNotifyRecords(const unsigned char* buffer, DWORD size, const std::wstring& root, std::wstring& oldName,
                       const WatchSink& sink) {
  DWORD offset = 0;
  for (;;) {
    if (offset + sizeof(FILE_NOTIFY_INFORMATION) > size) return;
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
    // The name has no final NUL and its length is in bytes: "a.txt" takes 10, so at offset 0 the
    // record needs 12 + 10 = 22 bytes within size.
    if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) + record->FileNameLength > size) return;
    std::wstring path = root + std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t));
    DWORD action = record->Action;
    // Removed and renamed folders are passed on; only added and modified paths are looked up on
    // disk. One that is already gone again does not count as a folder, so it is still reported.
    bool skip = (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED) && isDirectory(path);
    if (!skip) {
      switch (action) {
        case FILE_ACTION_ADDED:
          sink(WatchChange::Created, path, std::wstring());
          break;
        case FILE_ACTION_REMOVED:
          sink(WatchChange::Deleted, path, std::wstring());
          break;
        case FILE_ACTION_MODIFIED:
          sink(WatchChange::Written, path, std::wstring());
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          oldName = std::move(path);
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          sink(WatchChange::Renamed, path, oldName);
          // Cleared so that a later new name without its old one is not paired with this rename.
          oldName.clear();
          break;
        default:
          break;
      }
    }
    if (record->NextEntryOffset == 0) return;
    offset += record->NextEntryOffset;
  }
}

}  // namespace corvantis
