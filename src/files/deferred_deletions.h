// Deletions that the kernel file trace reports at cleanup are held back until the path is really
// gone, or until a later creation of the same path shows the file was replaced; a deletion whose
// file is still there after 5 s (a failed or cancelled delete) is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvantis {

// What the held deletions need of the file monitor that owns them.
struct DeletionHooks {
  // Takes the monitor lock itself: records a Deleted of the path by pid (certain, no event time).
  std::function<void(const std::wstring& path, std::uint32_t pid)> recordDeleted;
  // Lock held: when the newest event of the path key is a Created, its id and event time.
  std::function<bool(const std::wstring& key, std::uint64_t& createdId, std::uint64_t& eventTime)> newestCreated;
  // Lock held: puts the Deleted just recorded for the key before the Created with that id.
  std::function<void(const std::wstring& key, std::uint64_t createdId)> moveDeletedBefore;
  // Takes what it needs itself: retries the pin-link removals that failed before.
  std::function<void()> retryUnpins;
  // The monitor's clock (FILETIME); empty: the system time.
  std::function<std::uint64_t()> clock;
};

class DeferredDeletions {
 public:
  static constexpr std::uint64_t kMinimumWait = 2500000;    // 250 ms
  static constexpr std::uint64_t kGiveUpAfter = 50000000;   // 5 s
  static constexpr std::size_t kMaxPending = 20000;

  DeferredDeletions(std::mutex& monitorLock, DeletionHooks hooks);

  // Takes the lock. Holds a deletion back; one that is not on a drive is recorded at once.
  void noteDelete(const std::wstring& path, std::uint32_t pid, std::uint64_t eventTime);
  // Takes the lock. Removes the oldest held deletion of the path and gives its pid.
  bool takePendingDelete(const std::wstring& path, std::uint32_t& pid);
  // One pass over the held deletions; reads the file system without the lock.
  void flushPendingDeletes();
  // The loop thread's procedure: a pass every 100 ms and the unpin retries every 5 s, while
  // running is set. A stop clears running and notifies wake (under the monitor lock).
  void pendingDeleteLoop(const std::atomic<bool>& running, std::condition_variable& wake);
  // Takes the lock.
  std::size_t pendingCount() const;

 private:
  struct Pending {
    std::wstring path;
    std::uint32_t pid = 0;
    std::uint64_t noted = 0;
    std::uint64_t eventTime = 0;
  };

  std::uint64_t now() const;

  std::mutex& lock_;
  DeletionHooks hooks_;
  std::unordered_multimap<std::wstring, Pending> pending_;  // guarded by lock_, keyed by lower-cased path
};

}  // namespace corvantis
