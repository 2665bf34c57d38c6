/*
 * Holds reported deletions in a map under the monitor's own lock and decides their fate by looking
 * at the disk. noteDelete files a deletion, takePendingDelete can claim it back, and the loop
 * thread runs flushPendingDeletes, which records, keeps or drops what has waited long enough. File
 * system calls and the recordDeleted hook run with the lock released, since that hook takes the
 * same non-recursive mutex.
 */
#include "files/deferred_deletions.h"

#include <windows.h>

#include <chrono>
#include <utility>
#include <vector>

#include "core/text.h"
#include "files/writers.h"

namespace corvantis {
namespace {

enum class PathState { Gone, Present, Unknown };

// A name taken over by a directory counts as gone: the file itself was deleted.
PathState pathState(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathState::Gone : PathState::Present;
  }
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    // The file is already marked deleted and just waits for its last handle to close.
    case ERROR_DELETE_PENDING:
      return PathState::Gone;
    default:
      return PathState::Unknown;  // access denied and the like: drop rather than guess
  }
}

}  // namespace

DeferredDeletions::DeferredDeletions(std::mutex& monitorLock, DeletionHooks hooks)
    : lock_(monitorLock), hooks_(std::move(hooks)) {}

std::uint64_t DeferredDeletions::now() const { return hooks_.clock ? hooks_.clock() : nowFileTime(); }

void DeferredDeletions::noteDelete(const std::wstring& path, std::uint32_t pid, std::uint64_t eventTime) {
  if (!FileProbes::isDrivePath(path)) {
    if (hooks_.recordDeleted) hooks_.recordDeleted(path, pid);
    return;
  }
  std::wstring key = toLower(path);
  std::uint64_t noted = now();
  std::lock_guard<std::mutex> hold(lock_);
  // Bounds the memory in a burst of deletions: past the cap everything held is discarded
  // unrecorded and holding starts again with this one.
  if (pending_.size() > kMaxPending) pending_.clear();
  pending_.emplace(std::move(key), Pending{path, pid, noted, eventTime});
}

bool DeferredDeletions::takePendingDelete(const std::wstring& path, std::uint32_t& pid) {
  std::lock_guard<std::mutex> hold(lock_);
  auto range = pending_.equal_range(toLower(path));
  // range.second stands for "none found yet". Several deletions of one path can be held, and the
  // map keeps them in no order of time, so each is compared.
  auto oldest = range.second;
  for (auto it = range.first; it != range.second; ++it) {
    if (oldest == range.second || it->second.noted < oldest->second.noted) oldest = it;
  }
  if (oldest == range.second) return false;
  pid = oldest->second.pid;
  pending_.erase(oldest);
  return true;
}

void DeferredDeletions::flushPendingDeletes() {
  const std::uint64_t at = now();
  std::vector<std::pair<std::wstring, Pending>> due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The first test keeps the unsigned subtraction from wrapping when an entry was noted after
      // `at` was read or the clock went back. A deletion noted at 1000 ms is left alone at 1200
      // and due at 1250.
      if (at >= it->second.noted && at - it->second.noted >= kMinimumWait) {
        due.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (due.empty()) return;

  std::vector<std::pair<std::wstring, Pending>> kept;
  for (auto& [key, deletion] : due) {
    PathState state = pathState(deletion.path);
    if (state == PathState::Gone) {
      if (hooks_.recordDeleted) hooks_.recordDeleted(deletion.path, deletion.pid);
      continue;
    }
    if (state == PathState::Unknown) continue;

    std::uint64_t createdId = 0;
    std::uint64_t createdTime = 0;
    bool recreated = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The file exists, so the deletion counts as real just when the path's newest event is a
      // creation dated after it. A time of 0 means unknown and proves nothing.
      recreated = hooks_.newestCreated && hooks_.newestCreated(key, createdId, createdTime) && createdTime != 0 &&
                  deletion.eventTime != 0 && deletion.eventTime < createdTime;
    }
    if (recreated) {
      // Recorded first, then moved: moveDeletedBefore looks for a Deleted that is already in the
      // list behind the creation.
      if (hooks_.recordDeleted) hooks_.recordDeleted(deletion.path, deletion.pid);
      std::lock_guard<std::mutex> hold(lock_);
      if (hooks_.moveDeletedBefore) hooks_.moveDeletedBefore(key, createdId);
    } else if (at - deletion.noted < kGiveUpAfter) {
      kept.emplace_back(std::move(key), std::move(deletion));
    }
  }
  if (kept.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  // The original `noted` time goes back with the entry, so the 5 s count from the first report and
  // not from this pass.
  for (auto& [key, deletion] : kept) pending_.emplace(std::move(key), std::move(deletion));
}

void DeferredDeletions::pendingDeleteLoop(const std::atomic<bool>& running, std::condition_variable& wake) {
  std::uint64_t lastUnpin = 0;  // the first pass retries what an earlier run left
  while (running.load()) {
    flushPendingDeletes();
    std::uint64_t at = now();
    // True from exactly 5 s on. If the clock is set back, the subtraction wraps to a huge number
    // and the retry simply runs early.
    if (at - lastUnpin > kGiveUpAfter - 1) {
      if (hooks_.retryUnpins) hooks_.retryUnpins();
      lastUnpin = at;
    }
    std::unique_lock<std::mutex> hold(lock_);
    // Tested again under the lock: a stop that clears `running` under it cannot slip its
    // notification in between this test and the wait.
    if (!running.load()) break;
    wake.wait_for(hold, std::chrono::milliseconds(100));
  }
}

std::size_t DeferredDeletions::pendingCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size();
}

}  // namespace corvantis
