// Settle and hash workers of the file monitor. A written program (or any written file while files
// are archived) is examined only after its writer stopped writing: one settle record per path
// waits out the settle delay, then a worker hashes the file, reads its zone mark and signature
// outside the monitor lock and writes the results back into the file event by id. Programs over
// 100 MiB are hashed by a second, background-mode worker.
//
// Every table here is guarded by the monitor's lock, which the owner passes in; operations whose
// name ends in "Locked", and those documented "locked", expect the caller to hold it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/hashing.h"
#include "core/signature.h"

namespace corvantis {

// One written file waiting for its writes to settle.
struct SettleRecord {
  std::wstring path;               // as the event shows it
  std::uint64_t eventId = 0;       // the file event this record fills
  std::uint64_t lastWrite = 0;     // FILETIME of the last recorded change; 0 = settle now
  bool isProgram = false;
  bool archiveCandidate = false;   // to be pinned and archived
  std::uint64_t pinTicket = 0;     // 0 = none
  std::uint32_t pid = 0;           // the writer
  std::wstring writer;             // the writer's process name
  std::uint64_t made = 0;          // the event's made time; names the archive's run folder
  bool longWait = false;           // a program over 100 MiB given its second wait
  bool writerPending = false;      // the writer's facts are not known yet: not due until they are
};

// A record taken for work, with what the workers found.
struct SettledFile : SettleRecord {
  std::wstring pinPath;   // the file's pin link; empty when none
  std::wstring readPath;  // pinPath when not empty, else path: every read goes through it
  bool missing = false;
  bool signatureRead = false;
  bool tooLarge = false;  // over 100 MiB
  FileHashes hashes;
  SignatureInfo signature;
};

// What the recorder knows of the event it hands over.
struct SettleSubject {
  std::wstring path;
  std::uint64_t id = 0;
  bool deleted = false;      // a Deleted event
  bool program = false;      // the event's program flag
  std::uint32_t pid = 0;
  std::wstring process;      // the writer's name
  std::wstring processPath;  // the writer's image path
  std::uint64_t made = 0;
  bool factsPending = false;  // the writer's facts are still to be read by the settle worker
};

// The options the workers read; installed with the monitor's options.
struct SettleOptions {
  std::wstring archiveFolder;                 // not empty: archiving files is on
  std::vector<std::wstring> neverArchived;    // lower case, final "\"
  std::vector<std::wstring> componentFolders; // lower case, final "\"
  bool filteredTrace = false;                 // the kernel file trace runs with its event-id filter
};

// A write-back into one file event. The owner applies the parts that are set and then gives the
// event a new change sequence.
struct SettleResult {
  bool setZone = false;
  bool fromInternet = false;
  bool setHashes = false;  // sha256 and md5 from hashes (only valid hashes are ever set)
  FileHashes hashes;
  bool setSignature = false;  // signature, and checked := true
  SignatureInfo signature;
  bool notChecked = false;    // checked and notChecked := true, signature cleared
};

// What the workers need of their owner, the file monitor. Operations ending in "Locked" run with
// the monitor lock held and must make no file-system call. The pin operations have do-nothing
// defaults so the workers run before pin folders exist.
class SettleHost {
 public:
  virtual ~SettleHost() = default;
  // Applies the result to the kept event with the id and gives it a new change sequence; false
  // when the event is no longer kept.
  virtual bool writeResultLocked(std::uint64_t eventId, const SettleResult& result) = 0;

  // Pins an archive candidate; nothing when the record already holds a ticket.
  virtual void queuePinLocked(SettleRecord& record) { (void)record; }
  // No ticket, or the pin worker is done with it.
  virtual bool pinReadyLocked(const SettleRecord& record) const { (void)record; return true; }
  // The link path recorded for the ticket; its entry is removed.
  virtual std::wstring takePinPathLocked(std::uint64_t ticket) { (void)ticket; return {}; }
  // Records the link path of a ticket again (a large program waits once more).
  virtual void restorePinPathLocked(std::uint64_t ticket, const std::wstring& pinPath) {
    (void)ticket;
    (void)pinPath;
  }
  // The record is dropped: the ticket's link joins the unpin retry list, its entry goes.
  virtual void dropPinLocked(std::uint64_t ticket) { (void)ticket; }
  // Without the lock: removes a pin link.
  virtual void releasePin(const std::wstring& pinPath) { (void)pinPath; }
  // Without the lock: archives a worked item (also releases its pin).
  virtual void archiveFile(const SettledFile& item) { (void)item; }

  // Changes wait for the facts of their writing process.
  virtual bool processFactsWaitingLocked() const { return false; }
  // Without the lock: reads the facts the waiting changes need and stores them into the changes.
  // The settle worker runs it before it settles anything.
  virtual void resolveProcessFacts() {}
};

// What queueForSettling did with an event; the recorder marks a NotChecked program itself, since
// the event may not be in the list yet.
enum class SettleQueued { Queued, Ignored, NotChecked };

class SettleWorkers {
 public:
  static constexpr std::size_t maxRecords = 50000;
  static constexpr std::size_t maxReleased = 10000;
  static constexpr std::size_t maxHashQueue = 64;
  static constexpr std::uint64_t largeFileSize = 104857600;  // 100 MiB

  // monitorLock guards everything here; host outlives the workers. clock gives the current
  // FILETIME (tests move it); empty means the system clock.
  SettleWorkers(std::mutex& monitorLock, SettleHost& host, std::function<std::uint64_t()> clock = {});
  ~SettleWorkers();
  SettleWorkers(const SettleWorkers&) = delete;
  SettleWorkers& operator=(const SettleWorkers&) = delete;

  // Starts the settle and the hash worker; false when they already run. Takes the lock itself.
  bool start();
  // Clears the running flag, empties the hash queue, wakes and joins both workers. Call without
  // the lock. Records stay for the next start.
  void stop();
  bool running() const { return running_.load(); }

  // --- With the monitor lock held ---
  void setOptionsLocked(SettleOptions options);
  SettleQueued queueForSettling(const std::wstring& key, const SettleSubject& event);
  void settleNowLocked(const std::wstring& key);
  void renameRecord(const std::wstring& oldKey, const std::wstring& newKey);
  void forgetRecord(const std::wstring& key);
  // The path has a record (a live event is being checked).
  bool hasRecordLocked(const std::wstring& key) const { return records_.count(key) != 0; }
  // Pin tickets do not survive a restart of monitoring (resetPins).
  void clearPinTicketsLocked();
  // An archive deferred while its file is still written: the record waits again under the key
  // (a record already there is kept).
  void requeueRecordLocked(const std::wstring& key, const SettleRecord& record);
  // Changes the event id a record fills (a late deletion moved in front of it).
  void retargetRecordLocked(const std::wstring& key, std::uint64_t fromId, std::uint64_t toId);
  // The writers whose facts were pending are known now (pid -> name and image path): their records
  // take the name and may settle; a writer in a Windows component folder makes no archive candidate.
  struct WriterFacts {
    std::wstring name;
    std::wstring path;
  };
  void writerFactsKnownLocked(const std::unordered_map<std::uint32_t, WriterFacts>& writers);
  std::size_t recordCountLocked() const { return records_.size(); }
  std::size_t releasedCountLocked() const { return released_.size(); }
  std::size_t hashQueueLengthLocked() const { return hashQueue_.size(); }
  // Wakes the settle worker (the pin worker after each pin attempt).
  void wakeSettler() { settleWake_.notify_all(); }

  // --- Taking the lock itself ---
  void settleNow(const std::wstring& path);

 private:
  std::uint64_t now() const;
  std::uint64_t delayOf(const SettleRecord& record) const;
  bool dueLocked(const SettleRecord& record, std::uint64_t now) const;
  bool releasedReadyLocked() const;
  SettledFile takeLocked(SettleRecord record);
  void settleLoop();
  void hashLoop();
  void workBatch(std::vector<SettledFile>& batch);
  void queueForHashing(SettledFile item);
  void hashLarge(SettledFile& item);

  std::mutex& lock_;
  SettleHost& host_;
  std::function<std::uint64_t()> clock_;
  std::atomic<bool> running_{false};
  SettleOptions options_;
  std::unordered_map<std::wstring, SettleRecord> records_;  // lower-cased path -> record
  std::vector<SettleRecord> released_;                      // candidates deleted or displaced
  std::deque<SettledFile> hashQueue_;
  std::condition_variable settleWake_;
  std::condition_variable hashWake_;
  std::thread settleThread_;
  std::thread hashThread_;
};

// Kept events carry consecutive ids, oldest first, so the event with an id stands at its id minus
// the oldest id; null when the list is empty or the id lies outside it. Works on any indexable list
// (a deque of events) whose elements have an `id`.
template <typename Events>
auto eventById(Events& events, std::uint64_t id) -> decltype(&events[0]) {
  if (events.empty() || id < events.front().id) return nullptr;
  std::uint64_t position = id - events.front().id;
  if (position >= events.size()) return nullptr;
  return &events[static_cast<std::size_t>(position)];
}

// The extension after the last "." of the file name is one of the program extensions; the key is
// already lower case.
bool isProgramPath(const std::wstring& key);
// The file's Zone.Identifier stream names the internet (3) or untrusted (4) zone.
bool readZoneIdentifier(const std::wstring& path);

}  // namespace corvantis
