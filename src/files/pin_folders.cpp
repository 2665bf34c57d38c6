/*
 * Keeps the content of a freshly written file reachable after its writer deletes it, by a hard
 * link on the same volume, and later copies it through that link into the archive. A queued
 * request carries a ticket; the worker makes the link with the lock released and files the result
 * under it for the settle side to take. From then on the taker must release the link, restore it
 * or pass it on. Links that resist deletion wait in a retry list. Prepared volumes sit in one
 * table under a mutex of its own.
 */
#include "files/pin_folders.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/guarded_loop.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/workers.h"
#include "engine/archive_look.h"
#include "engine/archive_space.h"

namespace corvantis {

namespace {

// Full access for SYSTEM and Administrators only, inherited by what the folder holds.
constexpr wchar_t kPinFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Counts the dot, so it matches the 15 characters isPinLinkName accepts after the dot; change both
// together.
constexpr std::size_t kLongestExtension = 16;
constexpr std::uint64_t kLargestCopy = 104857600;  // 100 MiB
// FileDispositionInfoEx; the cross toolchain's headers hide it behind a newer target version.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Lower-cased volume root -> its pin folder (empty: the volume takes none).
std::mutex& volumeMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<std::wstring, std::wstring>& volumePinFolders() {
  static std::unordered_map<std::wstring, std::wstring> folders;
  return folders;
}

// The extension of the file name part with its dot; empty when the name has none.
std::wstring extensionOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::size_t dot = path.rfind(L'.');
  // In "C:\a.b\file" the last dot (4) lies before the last slash (6), so it belongs to a folder
  // and the name has no extension.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool isLocalDrive(const std::wstring& root) {
  const UINT type = GetDriveTypeW(root.c_str());
  return type == DRIVE_REMOVABLE || type == DRIVE_FIXED;
}

bool createPinFolder(const std::wstring& folder) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPinFolderSddl, SDDL_REVISION_1, &raw, nullptr)) {
    attributes.lpSecurityDescriptor = raw;
  }
  // The attributes only point at the descriptor, so it has to outlive the CreateDirectoryW call
  // below.
  LocalMemory descriptor(raw);
  // A name that already exists counts as success whatever holds it; the caller's
  // openSecuredPinFolder decides whether it can be used.
  return CreateDirectoryW(folder.c_str(), raw ? &attributes : nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::uint64_t systemClock() { return nowFileTime(); }

// The archive's stamp of a FILETIME kept as one number.
std::wstring stampOf(std::uint64_t time) {
  // Low 32 bits first, then the high ones: 0x0000000200000001 becomes low 1, high 2.
  const FILETIME value{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  return fileTimeStamp(value);
}

}  // namespace

const std::wstring& pinFolderName() {
  static const std::wstring name = [] {
    // Defined with an empty value counts as defined: only a missing variable means the real folder.
    wchar_t value[2];
    // An empty value also returns 0, so the error is cleared first, or a stale
    // ERROR_ENVVAR_NOT_FOUND could pass for this call's. A value too long for the buffer returns
    // the needed length, which is not 0 either, so two characters are enough.
    SetLastError(ERROR_SUCCESS);
    const bool defined = GetEnvironmentVariableW(L"CORVANTIS_DATA_DIR", value, 2) != 0 ||
                         GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return std::wstring(defined ? L"$Corvantis.PinTest" : L"$Corvantis.Pin");
  }();
  return name;
}

// Ticket 42 for "D:\Work\Setup.EXE" gives "42.exe". An extension that is too long is dropped
// whole, since emptyPinFolder would pass over a link whose name isPinLinkName rejects.
std::wstring pinLinkName(std::uint64_t ticket, const std::wstring& path) {
  std::wstring extension = extensionOf(toLower(path));
  if (extension.size() > kLongestExtension) extension.clear();
  return std::to_wstring(ticket) + extension;
}

bool isPinLinkName(const std::wstring& name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= L'0' && name[digits] <= L'9') ++digits;
  // The largest 64-bit ticket, 18446744073709551615, has 20 digits.
  if (digits == 0 || digits > 20) return false;
  if (digits == name.size()) return true;
  if (name[digits] != L'.') return false;
  const std::wstring rest = name.substr(digits + 1);
  // "17.exe" passes, "17.tar.gz" does not because of its second dot. The test is narrow because
  // emptyPinFolder deletes what it accepts.
  return !rest.empty() && rest.size() <= 15 && rest.find_first_of(L".\\/:") == std::wstring::npos;
}

bool openSecuredPinFolder(PinnedFolder& pinned, const std::wstring& folder, bool elevated, bool listAccess,
                          std::wstring& reason) {
  // The rights must be asked for when opening: listing serves emptyPinFolder, the two write rights
  // serve protectHandle below.
  const DWORD extra = (listAccess ? FILE_LIST_DIRECTORY : 0) | (elevated ? (WRITE_DAC | WRITE_OWNER) : 0);
  const FolderProblem problem = pinned.open(folder, extra);
  if (problem != FolderProblem::none) {
    reason = folderProblemText(problem, pinned.lastError);
    return false;
  }
  if (!elevated) return true;
  // An owner can rewrite a folder's access list at will, so the list alone would prove nothing
  // about who controls the folder.
  if (!pinned.handle.valid() || !ownerIsSystemOrAdmins(pinned.handle.get())) {
    reason = L"was not made by Corvantis (its owner is neither SYSTEM nor Administrators)";
    pinned.close();
    return false;
  }
  // A folder made before, or by an older version, gets the protected list again; pinning goes on
  // when that fails, as the owner check already passed.
  protectHandle(pinned.handle.get());
  return true;
}

// The mutex is held throughout, so two threads cannot prepare the same volume at once. A path
// whose volume cannot be found returns before the table is touched and is looked up again next
// time.
std::wstring prepareDriveFolder(const std::wstring& path) {
  wchar_t buffer[MAX_PATH] = {};
  // Yields the mount point, which may be a folder rather than a drive letter. Hard links cannot
  // cross volumes, so the pin folder must lie on the file's own one.
  if (!GetVolumePathNameW(path.c_str(), buffer, MAX_PATH)) return {};
  const std::wstring root = buffer;
  std::lock_guard<std::mutex> lock(volumeMutex());
  auto& folders = volumePinFolders();
  const std::wstring key = toLower(root);
  auto found = folders.find(key);
  if (found != folders.end()) return found->second;
  // Enters the volume with an empty folder before the checks. Each failure below just returns, and
  // the empty entry then keeps this process from trying the volume again.
  std::wstring& entry = folders[key];
  DWORD flags = 0;
  if (!isLocalDrive(root) ||
      !GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & FILE_SUPPORTS_HARD_LINKS) == 0) {
    return {};
  }
  const std::wstring folder = root + pinFolderName();
  if (!createPinFolder(folder)) return {};
  PinnedFolder pinned;
  std::wstring reason;
  if (!openSecuredPinFolder(pinned, folder, isElevated(), false, reason)) {
    Log::instance().write(Level::Warning,
                          L"Archive: " + folder + L" " + reason + L"; files on this drive are not pinned");
    return {};
  }
  pinned.close();
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  entry = folder;
  return folder;
}

// A hard link is a second name for the same data, so the content outlives the deletion of path. It
// needs both names on one volume, which pinFile ensures by deriving folder from path.
std::wstring makePinLink(const std::wstring& folder, const std::wstring& path, std::uint64_t ticket) {
  const std::wstring link = folder + L"\\" + pinLinkName(ticket, path);
  if (CreateHardLinkW(link.c_str(), path.c_str(), nullptr)) return link;
  // A link of that name left from an earlier run: remove it and try once more.
  if (GetLastError() == ERROR_ALREADY_EXISTS && deleteLink(link) && CreateHardLinkW(link.c_str(), path.c_str(), nullptr)) {
    return link;
  }
  return {};
}

std::wstring pinFile(const std::wstring& path, std::uint64_t ticket) {
  const std::wstring folder = prepareDriveFolder(path);
  if (folder.empty()) return {};
  return makePinLink(folder, path, ticket);
}

bool deleteLink(const std::wstring& path) {
  // Opens a reparse point itself instead of its target, and shares everything so that this handle
  // does not get in the way of others using the file.
  Handle file(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    // A link that is already gone counts as deleted, otherwise it would go round the retry list
    // for good.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  FILE_DISPOSITION_INFO_EX extended{};
  extended.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                   FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  // With POSIX semantics the name disappears once this handle closes, even while others hold the
  // file open. Ignoring the read-only attribute avoids clearing it, which would show on the file's
  // other names as well.
  if (SetFileInformationByHandle(file.get(), kDispositionInfoEx, &extended, sizeof extended)) return true;
  // Fallback where the extended class is refused. The deletion takes effect when the last handle
  // closes, and a read-only file makes it fail.
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.get(), FileDispositionInfo, &plain, sizeof plain) != FALSE;
}

// The folder's handle stays open until the return, because the links are deleted by full path and
// the folder is looked up again for each. A link that cannot be deleted is left out of the count;
// it does not turn the result into -1.
int emptyPinFolder(const std::wstring& folder, bool elevated, std::wstring& reason) {
  PinnedFolder pinned;
  if (!openSecuredPinFolder(pinned, folder, elevated, true, reason)) return -1;
  std::vector<FolderEntry> entries;
  if (!listFolderByHandle(pinned.handle.get(), entries)) {
    reason = L"cannot be listed (error " + std::to_wstring(GetLastError()) + L")";
    return -1;
  }
  int removed = 0;
  for (const FolderEntry& entry : entries) {
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !isPinLinkName(entry.name)) continue;
    if (deleteLink(folder + L"\\" + entry.name)) ++removed;
  }
  return removed;
}

// Passes elevated as true to emptyPinFolder, so it is meant for an elevated process; resetPins
// asks first.
void prunePinFolders() {
  std::vector<std::wstring> candidates;
  const DWORD drives = GetLogicalDrives();
  for (int letter = 0; letter < 26; ++letter) {
    // Bit 0 stands for A: a mask of 0xC has bits 2 and 3 set and means C and D.
    if ((drives & (1u << letter)) == 0) continue;
    const std::wstring root = std::wstring(1, static_cast<wchar_t>(L'A' + letter)) + L":\\";
    if (isLocalDrive(root)) candidates.push_back(root + pinFolderName());
  }
  {
    // Adds prepared volumes that the letters miss, such as one mounted in a folder. Empty entries
    // are volumes that take no pins.
    std::lock_guard<std::mutex> lock(volumeMutex());
    for (const auto& [root, folder] : volumePinFolders()) {
      if (!folder.empty()) candidates.push_back(folder);
    }
  }
  // std::unique drops only neighbouring duplicates, hence the sort; a drive that was also prepared
  // would otherwise be listed twice.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  DWORD oldMode = 0;
  // Keeps an empty card reader or similar drive from raising a system dialog. The mode is set for
  // this thread alone and put back at the end.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &oldMode);
  for (const std::wstring& folder : candidates) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::wstring reason;
    if (emptyPinFolder(folder, true, reason) < 0) {
      Log::instance().write(Level::Warning, L"Archive: " + folder + L" " + reason + L"; nothing in it was removed");
    }
  }
  SetThreadErrorMode(oldMode, nullptr);
}

PinFolders::PinFolders(std::mutex& monitorLock, PinHost& host, std::function<std::uint64_t()> clock,
                       std::function<bool()> elevated)
    : lock_(monitorLock),
      host_(host),
      clock_(clock ? std::move(clock) : std::function<std::uint64_t()>(systemClock)),
      elevated_(elevated ? std::move(elevated) : std::function<bool()>([] { return isElevated(); })) {}

PinFolders::~PinFolders() { stop(); }

bool PinFolders::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (running_) return false;
  running_ = true;
  thread_ = std::thread([this] {
    // The check takes lock_ because running_ is a plain bool guarded by it. This works since
    // pinLoop's own lock is released whenever that function is left, by return or by exception.
    runLoopGuarded(L"The folder pin worker", [this] { pinLoop(); }, [this] {
      std::lock_guard<std::mutex> running(lock_);
      return running_;
    });
  });
  return true;
}

// The lock is let go before the join: pinLoop needs it to see running_ cleared, so joining under
// it would wait forever.
void PinFolders::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PinFolders::setOptionsLocked(PinArchiveOptions options) { options_ = std::move(options); }

void PinFolders::queuePinLocked(SettleRecord& record) {
  // A record that already has a ticket keeps it. One turned away here, say with 5000 requests
  // waiting, stays at ticket 0, which pinReadyLocked treats as ready, so it is read from its own
  // path instead.
  if (record.pinTicket != 0 || !host_.kernelTracingActiveLocked() || queue_.size() >= maxQueue) return;
  record.pinTicket = nextTicket_++;
  queue_.push_back(PinRequest{record.pinTicket, record.path});
  wake_.notify_all();
}

// Only a ticket still queued or being linked is not ready. A failed attempt is entered with an
// empty link and counts as ready too.
bool PinFolders::pinReadyLocked(const SettleRecord& record) const {
  return record.pinTicket == 0 || pinned_.count(record.pinTicket) != 0;
}

// Removes the entry, so the same ticket is no longer ready afterwards. A record that goes back to
// waiting needs restorePinPathLocked first.
std::wstring PinFolders::takePinPathLocked(std::uint64_t ticket) {
  auto found = pinned_.find(ticket);
  if (found == pinned_.end()) return {};
  std::wstring link = std::move(found->second);
  pinned_.erase(found);
  return link;
}

void PinFolders::restorePinPathLocked(std::uint64_t ticket, const std::wstring& pinPath) {
  if (ticket != 0) pinned_[ticket] = pinPath;
}

// The caller holds the monitor's lock, so no disk work is done here: the link goes to the retry
// list and retryUnpins deletes it later.
void PinFolders::dropPinLocked(std::uint64_t ticket) {
  auto found = pinned_.find(ticket);
  if (found == pinned_.end()) return;
  if (!found->second.empty() && retries_.size() < maxRetries) retries_.push_back(found->second);
  pinned_.erase(found);
}

void PinFolders::pinLoop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (running_) {
    wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !running_ || !queue_.empty(); });
    if (!running_) return;
    if (queue_.empty()) continue;
    PinRequest request = std::move(queue_.front());
    queue_.pop_front();
    // Linking may wait for the disk, and the monitor must not stand still meanwhile. The request
    // was moved out of the queue, so nothing shared is used here.
    lock.unlock();
    std::wstring link = pinFile(request.path, request.ticket);
    lock.lock();
    // Stored even when empty: without an entry for the ticket the record would wait for its pin
    // forever.
    pinned_[request.ticket] = std::move(link);
    lock.unlock();
    host_.pinAttemptDone();
    lock.lock();
  }
}

// Call without the lock, which is taken here when the deletion fails.
void PinFolders::releasePin(const std::wstring& pinPath) {
  if (pinPath.empty() || deleteLink(pinPath)) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (retries_.size() < maxRetries) retries_.push_back(pinPath);
}

void PinFolders::retryUnpins() {
  std::vector<std::wstring> paths;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Takes the whole list so that the deletions run without the lock; failures are later added
    // behind whatever arrived in between.
    paths.swap(retries_);
  }
  std::vector<std::wstring> failed;
  for (std::wstring& path : paths) {
    if (!deleteLink(path)) failed.push_back(std::move(path));
  }
  if (failed.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  retries_.insert(retries_.end(), failed.begin(), failed.end());
}

void PinFolders::resetPins() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    queue_.clear();
    pinned_.clear();
    retries_.clear();
    // The tickets must go together with pinned_: a record keeping a ticket whose entry was cleared
    // would not become ready again.
    host_.clearPinTicketsLocked();
  }
  if (elevated_()) prunePinFolders();
}

// Gathers the files of one writer in one folder, named after the time of the first. If process
// 4120 writes two files three seconds apart, both land in the folder stamped with the first one's
// time.
std::wstring PinFolders::runFolderOf(const std::wstring& folder, const SettledFile& item, const std::wstring& writer) {
  // Clearing loses no files; a known writer merely gets a folder with a new stamp for its next
  // one.
  if (runFolders_.size() > maxRunFolders) runFolders_.clear();
  const std::wstring key = toLower(folder) + L"|" + std::to_wstring(item.pid) + L"|" + toLower(writer);
  auto found = runFolders_.find(key);
  if (found != runFolders_.end()) return found->second;
  const std::wstring run = Archive::filesFolder(folder) + L"\\" + stampOf(item.made) + L"_" + safeFileName(writer);
  runFolders_.emplace(key, run);
  return run;
}

// Each way out releases the pin link, except the requeue, which puts it back into pinned_. Keep
// this when adding a return, or the link stays behind.
void PinFolders::archiveFile(const SettledFile& item) {
  if (!item.archiveCandidate) {
    releasePin(item.pinPath);
    return;
  }
  std::wstring folder;
  bool protect = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    folder = options_.archiveFolder;
    protect = options_.protectFolders;
    const std::wstring key = toLower(item.path);
    if (Archive::isExcluded(options_.neverArchived, key)) folder.clear();
    // A program checked 1.5 s after its last write (15000000 units) is inside the 300000000 window
    // and is deferred. A lastWrite of 0 marks a record that is not to wait any longer.
    if (!folder.empty() && !item.missing && item.lastWrite != 0 && options_.filteredTrace &&
        clock_() - item.lastWrite < deferWindow) {
      // Still being written: archive it once its writer closes it or stops writing.
      if (host_.hasSettleRecordLocked(key)) {
        // The newer record will bring its own archive attempt, so this one ends at the release
        // below.
        folder.clear();
      } else {
        SettleRecord record = item;
        // Hashes and signature were already reported, so the second round only archives; as a
        // non-program it also gets the 30 s delay of the filtered trace.
        record.isProgram = false;
        if (record.pinTicket != 0) pinned_[record.pinTicket] = item.pinPath;
        host_.requeueSettleRecordLocked(key, record);
        return;
      }
    }
  }
  if (folder.empty() || item.missing || !item.hashes.valid) {
    releasePin(item.pinPath);
    return;
  }
  const std::wstring filesFolder = Archive::filesFolder(folder);
  const std::wstring fileName = fileNameOf(item.path);
  // The store's folders stay pinned until the copy is made, so none can be swapped for a link
  // meanwhile; in the service they are limited to SYSTEM and Administrators, as users' files land
  // there.
  PinnedFolder root, index, run;
  std::wstring reason;
  if (!openStoreFolder(folder, false, root, reason) || !openStoreFolder(filesFolder, protect, index, reason)) {
    logError(L"Archive: " + fileName + L" was not copied. " + reason);
    releasePin(item.pinPath);
    return;
  }
  fileArchive_.loadIndex(filesFolder, {});
  const std::wstring& sha256 = item.hashes.sha256;
  // Content already in the store is not copied again, but its path is still given to the event at
  // the end.
  std::wstring copy = fileArchive_.copyOf(sha256);
  if (copy.empty() && item.hashes.size <= kLargestCopy && signedHashes_.count(sha256) == 0) {
    // Programs arrive with their signature read by workBatch; for other files it is read here.
    // Signed files are not copied, and their hash is remembered to spare the next reading.
    const SignatureInfo signature = item.signatureRead ? item.signature : readSignature(item.readPath);
    if (signature.status == SignatureStatus::Signed) {
      if (signedHashes_.size() > maxSignedHashes) signedHashes_.clear();
      signedHashes_.insert(sha256);
    } else if (fileArchive_.reserve(sha256)) {
      if (!equalsNoCase(dressedFolder_, folder)) {
        dressArchiveFolder(folder);
        dressedFolder_ = folder;
      }
      const std::wstring writer = item.writer.empty() ? std::wstring(L"unknown") : item.writer;
      const std::wstring runFolder = runFolderOf(folder, item, writer);
      DWORD error = 0;
      std::wstring target;
      if (!openStoreFolder(runFolder, protect, run, reason)) {
        // The reservation must be given back, as no storeCopy call follows to use it.
        fileArchive_.release(sha256);
        error = run.lastError ? run.lastError : ERROR_CANT_ACCESS_FILE;
      } else {
        target = uniqueFileName(runFolder, stampOf(item.made) + L"_" + safeFileName(fileName));
        copy = fileArchive_.storeCopy(sha256, item.readPath, target, archiveOwnerOf(item.pid));
        if (copy.empty()) error = GetLastError();
      }
      // storeCopy may name another path than the one asked for; only a copy made at target is
      // logged as new.
      if (!copy.empty() && copy == target) {
        Log::instance().write(Level::Info, L"Archived " + fileName + L" (written by " + writer + L") -> " + target);
      } else if (copy.empty() && error != 0) {
        logError(L"Could not archive " + fileName + L" (error " + std::to_wstring(error) + L")");
      }
    }
  }
  // Only now, as both the signature and the copy may have been read through this link.
  releasePin(item.pinPath);
  if (copy.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  host_.setArchivedCopyLocked(item.eventId, copy);
}

}  // namespace corvantis
