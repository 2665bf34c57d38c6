/*
 * Waits until written files come to rest, then reports their hashes, internet mark and signature
 * to the monitor and hands them on for archiving. Records wait under their lower-cased path, and
 * each new change restarts the wait. The settle worker takes due records out under the monitor's
 * lock and does the slow work without it. Large programs wait a second time and then go to the
 * hash worker, which runs at background priority. Records whose name is gone move to a separate
 * list and need only their writer's facts and a finished pin attempt.
 */
#include "files/settle_workers.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <utility>

#include "core/guarded_loop.h"
#include "core/file_identity.h"
#include "core/handle.h"
#include "core/text.h"
#include "core/workers.h"
#include "engine/archive_store.h"

namespace corvantis {

namespace {

// These delays count FILETIME steps of 100 ns: 15000000 steps are 1.5 s.
constexpr std::uint64_t longWaitDelay = 100000000;    // 10 s: a large program still being written
constexpr std::uint64_t filteredCopyDelay = 300000000; // 30 s: the filtered trace reports no closes
constexpr std::uint64_t settleDelay = 15000000;        // 1.5 s
// Nothing signals that a delay has run out, so the settle worker looks at least this often while
// idle.
constexpr auto settleTick = std::chrono::milliseconds(300);

// The attributes of a path; false when it cannot be queried.
bool querySize(const std::wstring& path, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  // A 5 GiB file has high part 1 and low part 1073741824; the low part alone would read as 1 GiB.
  size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

}  // namespace

// The key must be lower case already, as the comparison is exact.
bool isProgramPath(const std::wstring& key) {
  static const wchar_t* const programExtensions[] = {L".exe", L".dll", L".sys", L".msi", L".scr",
                                                     L".com", L".ocx", L".cpl", L".drv"};
  // Whichever comes last decides: in "c:\tools.exe\readme" it is the backslash, so the file has no
  // extension.
  std::size_t at = key.find_last_of(L".\\");
  if (at == std::wstring::npos || key[at] != L'.') return false;
  std::wstring extension = key.substr(at);
  for (const wchar_t* candidate : programExtensions) {
    if (extension == candidate) return true;
  }
  return false;
}

// The mark is a named stream of the file. Streams belong to the file and not to one of its names,
// so reading through a pin link finds it as well.
bool readZoneIdentifier(const std::wstring& path) {
  Handle stream(CreateFileW((path + L":Zone.Identifier").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!stream) return false;
  char buffer[1024] = {};
  DWORD got = 0;
  // One byte is held back so that the zeroed buffer stays terminated for strstr.
  if (!ReadFile(stream.get(), buffer, sizeof(buffer) - 1, &got, nullptr)) return false;
  // Narrow text only: a UTF-16 stream stops the search at its first zero byte.
  const char* found = std::strstr(buffer, "ZoneId=");
  // "ZoneId=" is 7 characters long, so index 7 is the zone's digit: 3 is the Internet zone, 4 the
  // restricted sites.
  return found != nullptr && (found[7] == '3' || found[7] == '4');
}

SettleWorkers::SettleWorkers(std::mutex& monitorLock, SettleHost& host, std::function<std::uint64_t()> clock)
    : lock_(monitorLock), host_(host), clock_(std::move(clock)) {}

SettleWorkers::~SettleWorkers() { stop(); }

std::uint64_t SettleWorkers::now() const { return clock_ ? clock_() : nowFileTime(); }

bool SettleWorkers::start() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Threads not yet joined also refuse a start, because assigning over a joinable std::thread
    // ends the program.
    if (running_.load() || settleThread_.joinable() || hashThread_.joinable()) return false;
    running_ = true;
  }
  try {
    const auto keepGoing = [this] { return running_.load(); };
    settleThread_ = std::thread([this, keepGoing] {
      runLoopGuarded(L"The file monitor's settle worker", [this] { settleLoop(); }, keepGoing);
    });
    hashThread_ = std::thread([this, keepGoing] {
      runLoopGuarded(L"The file monitor's hash worker", [this] { hashLoop(); }, keepGoing);
    });
  } catch (...) {
    // If the second thread cannot be created, the first is already running and has to be joined
    // before the exception goes on. stop takes the lock, which is why the block above has released
    // it.
    stop();
    throw;
  }
  return true;
}

void SettleWorkers::stop() {
  {
    // Cleared under the lock so a worker between its test and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
    hashQueue_.clear();
  }
  settleWake_.notify_all();
  hashWake_.notify_all();
  // Joined without the lock, since both workers need it to notice the stop.
  if (settleThread_.joinable()) settleThread_.join();
  if (hashThread_.joinable()) hashThread_.join();
}

void SettleWorkers::setOptionsLocked(SettleOptions options) { options_ = std::move(options); }

// Expects the monitor's lock to be held, though the name does not say so. NotChecked tells the
// caller that a program will get no result from here, Ignored that there was nothing to do.
SettleQueued SettleWorkers::queueForSettling(const std::wstring& key, const SettleSubject& event) {
  if (!isDrivePath(event.path)) return event.program ? SettleQueued::NotChecked : SettleQueued::Ignored;
  // A deleted file, an excluded path and a file written by a program from the component folders
  // are not archived. Programs are still checked in those cases.
  bool candidate = !options_.archiveFolder.empty() && !event.deleted &&
                   !Archive::isExcluded(options_.neverArchived, key) &&
                   !Archive::isExcluded(options_.componentFolders, toLower(event.processPath));
  if (!event.program && !candidate) return SettleQueued::Ignored;
  std::uint64_t current = now();

  auto found = records_.find(key);
  if (found != records_.end()) {
    SettleRecord& record = found->second;
    // A further write for the same event only restarts the wait below. Another event takes the
    // record over, along with its own writer and time.
    if (record.eventId != event.id) {
      // The older event of the path will never be checked now: close it as given up.
      if (record.isProgram) {
        SettleResult close;
        close.setSignature = true;
        host_.writeResultLocked(record.eventId, close);
      }
      record.pid = event.pid;
      record.writer = event.process;
      record.made = event.made;
      record.writerPending = event.factsPending;
    }
    record.path = event.path;
    record.eventId = event.id;
    record.lastWrite = current;
    record.isProgram = event.program;
    record.archiveCandidate = candidate;
    if (candidate) host_.queuePinLocked(record);
    return SettleQueued::Queued;
  }
  // When the table is full, only paths without a record are turned away; known ones are still
  // updated above.
  if (records_.size() < maxRecords) {
    SettleRecord record;
    record.path = event.path;
    record.eventId = event.id;
    record.lastWrite = current;
    record.isProgram = event.program;
    record.archiveCandidate = candidate;
    record.pid = event.pid;
    record.writer = event.process;
    record.made = event.made;
    record.writerPending = event.factsPending;
    // Must come before the move into the table, as it writes the ticket into this record.
    if (candidate) host_.queuePinLocked(record);
    records_.emplace(key, std::move(record));
    return SettleQueued::Queued;
  }
  return event.program ? SettleQueued::NotChecked : SettleQueued::Ignored;
}

// A lastWrite of 0 means no delay. The record still waits for its writer's facts and its pin
// attempt.
void SettleWorkers::settleNowLocked(const std::wstring& key) {
  auto found = records_.find(key);
  if (found == records_.end()) return;
  found->second.lastWrite = 0;
  settleWake_.notify_all();
}

void SettleWorkers::settleNow(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(lock_);
  settleNowLocked(toLower(path));
}

void SettleWorkers::renameRecord(const std::wstring& oldKey, const std::wstring& newKey) {
  if (oldKey == newKey) return;
  // Taking the node out keeps the record and its pin ticket intact while the entry under the new
  // name is dealt with.
  auto node = records_.extract(oldKey);
  if (node.empty()) return;
  forgetRecord(newKey);
  if (records_.count(newKey) != 0) {
    // A program record of the new name stays; this one is given up with its pin.
    if (node.mapped().pinTicket != 0) host_.dropPinLocked(node.mapped().pinTicket);
    return;
  }
  node.key() = newKey;
  records_.insert(std::move(node));
}

// A record that is not an archive candidate stays where it is: workBatch then finds the file
// missing and closes the event with an empty signature.
void SettleWorkers::forgetRecord(const std::wstring& key) {
  auto found = records_.find(key);
  if (found == records_.end() || !found->second.archiveCandidate) return;
  if (released_.size() >= maxReleased) {
    if (found->second.pinTicket != 0) host_.dropPinLocked(found->second.pinTicket);
    records_.erase(found);
    return;
  }
  // Archived from its pin link although its own name is gone.
  found->second.lastWrite = 0;
  // Records in released_ are taken without looking at lastWrite. The zero matters later: it keeps
  // archiveFile from deferring the file and queueForHashing from making it wait a second time.
  released_.push_back(std::move(found->second));
  records_.erase(found);
  settleWake_.notify_all();
}

void SettleWorkers::clearPinTicketsLocked() {
  for (auto& entry : records_) entry.second.pinTicket = 0;
  for (auto& record : released_) record.pinTicket = 0;
}

void SettleWorkers::requeueRecordLocked(const std::wstring& key, const SettleRecord& record) {
  // emplace leaves an existing entry alone, so a newer record under the same path wins.
  records_.emplace(key, record);
}

void SettleWorkers::retargetRecordLocked(const std::wstring& key, std::uint64_t fromId, std::uint64_t toId) {
  auto found = records_.find(key);
  // The id is compared because a later change may have given the record to another event.
  if (found != records_.end() && found->second.eventId == fromId) found->second.eventId = toId;
}

void SettleWorkers::writerFactsKnownLocked(const std::unordered_map<std::uint32_t, WriterFacts>& writers) {
  // False: the record has nothing left to do.
  const auto update = [&](SettleRecord& record) {
    if (!record.writerPending) return true;
    auto found = writers.find(record.pid);
    if (found == writers.end()) return true;
    record.writerPending = false;
    record.writer = found->second.name;
    // Tested again because the writer's path may not have been known when the record was queued.
    if (record.archiveCandidate && Archive::isExcluded(options_.componentFolders, toLower(found->second.path))) {
      record.archiveCandidate = false;
      if (record.pinTicket != 0) host_.dropPinLocked(record.pinTicket);
      // With its ticket at 0 a program counts as ready and is checked from its own path.
      record.pinTicket = 0;
    }
    return record.isProgram || record.archiveCandidate;
  };
  for (auto entry = records_.begin(); entry != records_.end();) {
    entry = update(entry->second) ? std::next(entry) : records_.erase(entry);
  }
  released_.erase(std::remove_if(released_.begin(), released_.end(), [&](SettleRecord& r) { return !update(r); }),
                  released_.end());
  settleWake_.notify_all();
}

std::uint64_t SettleWorkers::delayOf(const SettleRecord& record) const {
  // Tested first, so a large program waits 10 s after its last write whatever the trace reports.
  if (record.longWait) return longWaitDelay;
  if (!record.isProgram && record.archiveCandidate && options_.filteredTrace) return filteredCopyDelay;
  return settleDelay;
}

bool SettleWorkers::dueLocked(const SettleRecord& record, std::uint64_t current) const {
  if (record.writerPending) return false;
  // If the clock was set back, the unsigned difference would wrap to a huge number and make the
  // record due at once, so it waits instead.
  if (record.lastWrite != 0 && (current < record.lastWrite || current - record.lastWrite < delayOf(record))) {
    return false;
  }
  return host_.pinReadyLocked(record);
}

// Lets the settle worker wake early for records that need no delay. The conditions must not be
// looser than those in settleLoop: a record reported here but not taken there would end each wait
// immediately.
bool SettleWorkers::releasedReadyLocked() const {
  for (const SettleRecord& record : released_) {
    if (!record.writerPending && host_.pinReadyLocked(record)) return true;
  }
  for (const auto& entry : records_) {
    if (entry.second.lastWrite == 0 && !entry.second.writerPending && host_.pinReadyLocked(entry.second)) return true;
  }
  return false;
}

SettledFile SettleWorkers::takeLocked(SettleRecord record) {
  SettledFile item;
  static_cast<SettleRecord&>(item) = std::move(record);
  // Takes the link out of the pin table, so the item is now responsible for it. An empty path
  // means the attempt failed and the file is read under its own name.
  if (item.pinTicket != 0) item.pinPath = host_.takePinPathLocked(item.pinTicket);
  return item;
}

void SettleWorkers::settleLoop() {
  while (running_.load()) {
    // The writers' facts first: the recording thread leaves every process query to this worker.
    host_.resolveProcessFacts();
    std::vector<SettledFile> batch;
    {
      std::unique_lock<std::mutex> lock(lock_);
      settleWake_.wait_until(lock, std::chrono::steady_clock::now() + settleTick, [this] {
        // Waiting process facts also end the wait. The batch may then be empty, and the next round
        // resolves the facts before waiting again.
        return !running_.load() || releasedReadyLocked() || host_.processFactsWaitingLocked();
      });
      if (!running_.load()) return;
      std::uint64_t current = now();
      for (auto entry = records_.begin(); entry != records_.end();) {
        if (dueLocked(entry->second, current)) {
          batch.push_back(takeLocked(std::move(entry->second)));
          entry = records_.erase(entry);
        } else {
          ++entry;
        }
      }
      std::vector<SettleRecord> waiting;
      for (SettleRecord& record : released_) {
        if (!record.writerPending && host_.pinReadyLocked(record)) {
          batch.push_back(takeLocked(std::move(record)));
        } else {
          waiting.push_back(std::move(record));
        }
      }
      released_ = std::move(waiting);
    }
    workBatch(batch);
  }
}

// Goes through the batch three times, so that the hashes of all files are reported before the
// slower signatures, and archiving can use both. The lock is taken only to write a result.
void SettleWorkers::workBatch(std::vector<SettledFile>& batch) {
  // Hashes and zone mark; files over 100 MiB are left to the background worker or not hashed.
  for (SettledFile& item : batch) {
    if (!running_.load()) return;
    // The pin link is preferred because it still works after the file's own name has been deleted.
    item.readPath = item.pinPath.empty() ? item.path : item.pinPath;
    std::uint64_t size = 0;
    item.missing = !querySize(item.readPath, size);
    if (item.missing) continue;
    if (size > largeFileSize) {
      // Set before the item is copied into the queue; the later passes skip it, which is why its
      // pin is passed on or released here.
      item.tooLarge = true;
      if (item.isProgram) {
        queueForHashing(item);
      } else {
        host_.releasePin(item.pinPath);
      }
      continue;
    }
    item.hashes = hashFileAtPath(item.readPath);
    SettleResult result;
    result.setZone = true;
    result.fromInternet = readZoneIdentifier(item.readPath);
    result.setHashes = item.hashes.valid;
    result.hashes = item.hashes;
    std::lock_guard<std::mutex> lock(lock_);
    host_.writeResultLocked(item.eventId, result);
  }
  // Signatures of programs; a file gone meanwhile closes its event with no signature.
  for (SettledFile& item : batch) {
    if (!running_.load()) return;
    if (!item.isProgram || item.tooLarge) continue;
    // Looked up again, as an unpinned file may have vanished since its hash was taken.
    if (!item.missing && GetFileAttributesW(item.readPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
      item.signature = readSignature(item.readPath);
      // Tells archiveFile to use this signature instead of reading it again.
      item.signatureRead = true;
    } else {
      item.signature = SignatureInfo();
      item.signatureRead = false;
    }
    SettleResult result;
    result.setSignature = true;
    result.signature = item.signature;
    std::lock_guard<std::mutex> lock(lock_);
    host_.writeResultLocked(item.eventId, result);
  }
  for (SettledFile& item : batch) {
    if (!running_.load()) return;
    // Also called for files that are missing or no candidates, since archiveFile releases their
    // pins.
    if (!item.tooLarge) host_.archiveFile(item);
  }
}

// A 300 MiB program comes here twice. After 1.5 s of quiet it goes back into the table with
// longWait set; its lastWrite is unchanged, so it is due 10 s after the last write and then enters
// the hash queue.
void SettleWorkers::queueForHashing(SettledFile item) {
  // Held apart from the item so that the paths that pass the link on can return, and the others
  // reach the single release at the end.
  std::wstring pinPath = std::move(item.pinPath);
  item.pinPath.clear();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (item.lastWrite == 0 || item.longWait) {
      if (hashQueue_.size() < maxHashQueue) {
        item.pinPath = std::move(pinPath);
        hashQueue_.push_back(std::move(item));
        hashWake_.notify_one();
        return;
      }
      SettleResult result;
      result.notChecked = true;
      host_.writeResultLocked(item.eventId, result);
    } else {
      std::wstring key = toLower(item.path);
      if (records_.count(key) == 0) {
        // The writer may still hold it open: wait once more, longer, before the slow hash.
        SettleRecord record = static_cast<const SettleRecord&>(item);
        record.longWait = true;
        // The record waits with its ticket again, and without this entry it would not become
        // ready.
        if (record.pinTicket != 0) host_.restorePinPathLocked(record.pinTicket, pinPath);
        records_.emplace(std::move(key), std::move(record));
        return;
      }
    }
  }
  // Outside the block because releasePin may take the same lock.
  host_.releasePin(pinPath);
}

void SettleWorkers::hashLoop() {
  for (;;) {
    SettledFile item;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // There is no time limit here, so a stop or a new item has to notify hashWake_.
      hashWake_.wait(lock, [this] { return !running_.load() || !hashQueue_.empty(); });
      if (!running_.load()) return;
      item = std::move(hashQueue_.front());
      hashQueue_.pop_front();
    }
    hashLarge(item);
  }
}

void SettleWorkers::hashLarge(SettledFile& item) {
  Handle file(openForReading(item.readPath, GENERIC_READ));
  bool opened = file.valid();
  if (opened) {
    // Lowers the thread's processor and disk priority while it reads the large file. Background
    // mode is ended only if it was entered.
    bool background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != FALSE;
    // The hash is given running_ so that a stop need not wait for the whole file.
    item.hashes = hashFile(file.get(), &running_);
    if (background) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    file.reset();
  }
  // After a stop the hash may cover only part of the file, so nothing is reported.
  if (!running_.load()) return;
  SettleResult result;
  result.setZone = true;
  // Set even when the file could not be opened: an empty signature then closes the event.
  result.setSignature = true;
  if (opened) {
    result.fromInternet = readZoneIdentifier(item.readPath);
    item.signature = readSignature(item.readPath);
    item.signatureRead = true;
  }
  result.setHashes = item.hashes.valid;
  result.hashes = item.hashes;
  result.signature = item.signature;
  {
    std::lock_guard<std::mutex> lock(lock_);
    host_.writeResultLocked(item.eventId, result);
  }
  // Files this large are not archived, so the link has served its purpose.
  host_.releasePin(item.pinPath);
}

}  // namespace corvantis
