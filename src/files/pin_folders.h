// Pin folders and the file archive of the file monitor. An archive candidate may be deleted by its
// writer right after it was written, so it is pinned at once: a pin worker makes a hard link to it
// in a hidden, protected folder at the root of its volume. The settle worker later reads the file
// through that link, and archiveFile copies it into the archive folder's store for files and
// removes the link. Links that cannot be removed are retried; pin folders are emptied at every
// start and stop when the process is elevated.
//
// The tables here are guarded by the monitor's lock, which the owner passes in; operations whose
// name ends in "Locked" expect the caller to hold it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pinned_folder.h"
#include "engine/archive_store.h"
#include "files/settle_workers.h"

namespace corvantis {

// "$Corvantis.Pin", or "$Corvantis.PinTest" when CORVANTIS_DATA_DIR is defined (looked up once).
const std::wstring& pinFolderName();
// The link name of a ticket: the ticket in decimal and the file's lower-case extension (left off
// when longer than 16 characters).
std::wstring pinLinkName(std::uint64_t ticket, const std::wstring& path);
// 1 to 20 digits, then nothing or "." and 1 to 15 characters without ".", "\", "/" or ":".
bool isPinLinkName(const std::wstring& name);
// The volume's pin folder, prepared once per volume and process; empty when the volume takes none.
std::wstring prepareDriveFolder(const std::wstring& path);
// Links the file into its volume's pin folder; the link path, or empty.
std::wstring pinFile(const std::wstring& path, std::uint64_t ticket);
// Links the file as folder\<ticket><ext>; a stale link of that name is removed and the link made
// once more. The link path, or empty.
std::wstring makePinLink(const std::wstring& folder, const std::wstring& path, std::uint64_t ticket);
// Deletes a link (never through a reparse point); true also when it is gone already.
bool deleteLink(const std::wstring& path);
// Opens a pin folder; when elevated it must be owned by SYSTEM or Administrators and gets the
// protected access list. False with the reason (the text after the folder's name).
bool openSecuredPinFolder(PinnedFolder& pinned, const std::wstring& folder, bool elevated, bool listAccess,
                          std::wstring& reason);
// Removes the pin links in the folder; other entries stay. The count removed, or -1 with the reason.
int emptyPinFolder(const std::wstring& folder, bool elevated, std::wstring& reason);
// Empties the pin folder of every fixed or removable drive and of every prepared volume.
void prunePinFolders();

// What the pins need of their owner, the file monitor.
class PinHost {
 public:
  virtual ~PinHost() = default;
  // The kernel file trace delivers events; pins are made only then.
  virtual bool kernelTracingActiveLocked() const = 0;
  // After every pin attempt: wakes the settle worker.
  virtual void pinAttemptDone() = 0;
  // Clears the pin ticket of every settle record.
  virtual void clearPinTicketsLocked() = 0;
  // A settle record exists for the lower-cased path (a newer change arrived).
  virtual bool hasSettleRecordLocked(const std::wstring& key) const = 0;
  // Inserts a settle record again under the lower-cased path (an archive deferred while written).
  virtual void requeueSettleRecordLocked(const std::wstring& key, const SettleRecord& record) = 0;
  // Gives the kept event its archived copy and a new change sequence; false when no longer kept.
  virtual bool setArchivedCopyLocked(std::uint64_t eventId, const std::wstring& copy) = 0;
};

// What archiveFile reads of the monitor's options.
struct PinArchiveOptions {
  std::wstring archiveFolder;               // empty: files are not archived
  std::vector<std::wstring> neverArchived;  // lower case, final "\"
  bool filteredTrace = false;               // the kernel trace runs with its event-id filter
  bool protectFolders = false;              // the service: store folders get the protected access list
};

struct PinRequest {
  std::uint64_t ticket = 0;
  std::wstring path;
};

class PinFolders {
 public:
  static constexpr std::size_t maxQueue = 5000;
  static constexpr std::size_t maxRetries = 10000;
  static constexpr std::size_t maxRunFolders = 4096;
  static constexpr std::size_t maxSignedHashes = 20000;
  static constexpr std::uint64_t deferWindow = 300000000;  // 30 s in FILETIME units

  // clock gives the current FILETIME (empty: the system clock); elevated tells whether pin
  // folders are pruned (empty: isElevated).
  PinFolders(std::mutex& monitorLock, PinHost& host, std::function<std::uint64_t()> clock = {},
             std::function<bool()> elevated = {});
  ~PinFolders();
  PinFolders(const PinFolders&) = delete;
  PinFolders& operator=(const PinFolders&) = delete;

  // The pin worker; start takes the lock itself, stop is called without it.
  bool start();
  void stop();

  // --- With the monitor lock held ---
  void setOptionsLocked(PinArchiveOptions options);
  void queuePinLocked(SettleRecord& record);
  bool pinReadyLocked(const SettleRecord& record) const;
  std::wstring takePinPathLocked(std::uint64_t ticket);
  void restorePinPathLocked(std::uint64_t ticket, const std::wstring& pinPath);
  void dropPinLocked(std::uint64_t ticket);
  std::size_t queueLengthLocked() const { return queue_.size(); }
  std::size_t retryCountLocked() const { return retries_.size(); }

  // --- Without the lock ---
  void releasePin(const std::wstring& pinPath);
  void retryUnpins();
  // At start before the workers start, at stop after they were joined.
  void resetPins();
  void archiveFile(const SettledFile& item);

 private:
  void pinLoop();
  std::wstring runFolderOf(const std::wstring& folder, const SettledFile& item, const std::wstring& writer);

  std::mutex& lock_;
  PinHost& host_;
  std::function<std::uint64_t()> clock_;
  std::function<bool()> elevated_;
  bool running_ = false;
  std::thread thread_;
  PinArchiveOptions options_;
  std::deque<PinRequest> queue_;
  std::condition_variable wake_;
  std::uint64_t nextTicket_ = 1;
  std::unordered_map<std::uint64_t, std::wstring> pinned_;  // ticket -> link, empty when it failed
  std::vector<std::wstring> retries_;
  // Used by the settle worker only (archiveFile).
  Archive fileArchive_;
  std::unordered_map<std::wstring, std::wstring> runFolders_;
  std::unordered_set<std::wstring> signedHashes_;
  std::wstring dressedFolder_;
};

}  // namespace corvantis
