/*
 * Decides whether one more copy may be stored and keeps the running byte counts behind that
 * decision. claimArchiveSpace measures a folder it has no measurement for, then lets tryClaim test
 * the drive, the owner's share and the total and book the bytes in one go; a refusal that rests on
 * an old measurement leads to one new walk and a second try. A claim whose copy is not made must
 * go back through returnArchiveSpace with the same folder, size and owner. The state sits in one
 * process-wide object behind one mutex, which is not held while folders are walked or the drive is
 * asked.
 */
#include "engine/archive_space.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "core/token_user.h"

namespace corvantis {

namespace {

constexpr int kMaxDepth = 8;  // the store's folders are two or three levels deep

// One owner's part of an account.
struct Share {
  std::uint64_t bytes = 0;    // claimed for the owner's programs since the account was made
  std::uint64_t skipped = 0;  // the owner's copies skipped since the last one that was made
};

// A new account starts unmeasured, which makes the first claim walk the folder before it counts
// against the limits.
struct Account {
  bool measured = false;
  std::uint64_t used = 0;        // bytes of the copies, as measured and claimed since
  std::uint64_t measuredAt = 0;  // GetTickCount64 of the last measurement
  std::map<std::wstring, Share> shares;  // by owner (archiveOwnerOf)
};

// The mutex is not recursive: remeasure and tryClaim take it themselves and must be called without
// it.
struct Space {
  std::mutex mutex;
  ArchiveSpaceLimits limits;                  // guarded by mutex
  test_seams::DriveSpaceReader driveReader;   // guarded by mutex
  test_seams::ArchiveOwnerReader ownerReader;  // guarded by mutex
  std::map<std::wstring, Account> accounts;   // guarded by mutex; by lower-cased archive folder
};

// Built on first use; the language makes that safe when several threads arrive together.
Space& space() {
  static Space instance;
  return instance;
}

// Different spellings of one folder must share an account: "C:\A\" and "c:\a" give the same key.
std::wstring keyOf(const std::wstring& folder) { return toLower(stripTrailingSlashes(folder)); }

std::uint64_t sizeOfTree(const std::wstring& folder, int depth) {
  std::uint64_t total = 0;
  WIN32_FIND_DATAW data{};
  FindHandle find(FindFirstFileExW(childPath(folder, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH));
  // A folder that cannot be listed counts as empty; that covers a store folder that does not exist
  // yet.
  if (!find) return 0;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // What a link points at is not the archive's.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (depth < kMaxDepth) total += sizeOfTree(childPath(folder, name), depth + 1);
      continue;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296 bytes.
    total += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  } while (FindNextFileW(find.get(), &data));
  return total;
}

// What the store's folders of the archive hold now.
std::uint64_t measure(const std::wstring& archiveFolder) {
  return sizeOfTree(childPath(archiveFolder, L"processes"), 0) + sizeOfTree(childPath(archiveFolder, L"files"), 0);
}

bool readDriveSpace(const test_seams::DriveSpaceReader& reader, const std::wstring& folder, std::uint64_t& freeBytes,
                    std::uint64_t& totalBytes) {
  // A test's reader replaces the Windows call completely, including its failure result.
  if (reader) return reader(folder, freeBytes, totalBytes);
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free)) return false;
  // The drive's whole free space is taken, not `available`, which a disk quota of the calling user
  // can make smaller.
  freeBytes = free.QuadPart;
  totalBytes = total.QuadPart;
  return true;
}

void remeasure(const std::wstring& key, const std::wstring& archiveFolder) {
  // The walk can be slow, so it comes before the lock is taken.
  const std::uint64_t used = measure(archiveFolder);
  Space& s = space();
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[key];
  account.measured = true;
  account.used = used;
  account.measuredAt = GetTickCount64();
  // Copies were removed, and nobody can tell whose: every share makes room in proportion.
  std::uint64_t shared = 0;
  for (const auto& [owner, share] : account.shares) shared += share.bytes;
  // Shares may add up to less than the folder holds, because copies from before the account belong
  // to no share. Past this line `shared` is above zero, so the division below is sound.
  if (shared <= used) return;
  // Shares of 300 MB and 100 MB with 200 MB measured become 150 MB and 50 MB. The product is
  // formed in floating point because two counts of 5 GB each would already overflow 64 bits.
  for (auto& [owner, share] : account.shares) {
    share.bytes = static_cast<std::uint64_t>(static_cast<long double>(share.bytes) * used / shared);
  }
}

std::wstring ownerText(const std::wstring& owner) {
  return owner.empty() ? std::wstring(L"programs whose user is not known") : L"user " + owner;
}

// Empty when the copy fits (and is then counted), else why it does not.
std::wstring tryClaim(const std::wstring& key, const std::wstring& archiveFolder, std::uint64_t size,
                      const std::wstring& owner) {
  Space& s = space();
  test_seams::DriveSpaceReader reader;
  ArchiveSpaceLimits limits;
  {
    // Copied out so that the drive is asked without holding the lock.
    std::lock_guard<std::mutex> lock(s.mutex);
    reader = s.driveReader;
    limits = s.limits;
  }
  std::uint64_t freeBytes = 0, totalBytes = 0;
  // When the drive cannot be read, this test is passed over and the two byte limits below decide
  // alone.
  if (readDriveSpace(reader, archiveFolder, freeBytes, totalBytes)) {
    // Dividing first keeps the product from overflowing. A drive of 100 GB at 5 percent keeps 5 GB
    // free, so with 6 GB free a copy of 2 GB is refused. The size is compared first because the
    // unsigned difference would wrap.
    const std::uint64_t keepFree = totalBytes / 100 * limits.minFreePercent;
    if (freeBytes < size || freeBytes - size < keepFree) {
      return L"its drive would have less than " + std::to_wstring(limits.minFreePercent) + L"% free";
    }
  }
  // Testing and adding happen under one lock, so two copies made at once cannot both take the last
  // room.
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[key];
  Share& share = account.shares[owner];
  // Reaching the limit exactly is allowed: with 500 MB used of 512 MB, a copy of 12 MB fits and
  // one of 13 MB does not.
  if (share.bytes + size > limits.userBytes) {
    return L"the copies made for " + ownerText(owner) + L" hold " + formatSize(share.bytes) +
           L" and one user's copies are kept to " + formatSize(limits.userBytes);
  }
  if (account.used + size > limits.totalBytes) {
    return L"the archive holds " + formatSize(account.used) + L" and keeps at most " + formatSize(limits.totalBytes);
  }
  // Both counts go up together, and just after both limits have passed; a refusal changes neither.
  account.used += size;
  share.bytes += size;
  return {};
}

}  // namespace

std::wstring archiveOwnerOf(std::uint32_t pid) {
  test_seams::ArchiveOwnerReader reader;
  {
    // The reader is copied so that it runs outside the lock.
    std::lock_guard<std::mutex> lock(space().mutex);
    reader = space().ownerReader;
  }
  return toLower(reader ? reader(pid) : processUserSidOf(pid));
}

bool claimArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& what,
                       const std::wstring& owner) {
  if (archiveFolder.empty()) return true;  // no archive folder, nothing of it to count
  Space& s = space();
  const std::wstring key = keyOf(archiveFolder);
  bool measured = false;
  std::uint64_t remeasureMs = 0, measuredAt = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The lookup creates the account when the folder is new, with `measured` false.
    const Account& account = s.accounts[key];
    measured = account.measured;
    measuredAt = account.measuredAt;
    remeasureMs = s.limits.remeasureMs;
  }
  // The folders are walked without the lock: other copies go on meanwhile.
  if (!measured) remeasure(key, archiveFolder);
  std::wstring refusal = tryClaim(key, archiveFolder, size, owner);
  // An account measured just above is not walked again. Otherwise the age decides: at 60000 ms, a
  // refusal 10 seconds after the measurement stands, and one after 61 seconds counts the folder
  // again.
  if (!refusal.empty() && measured && GetTickCount64() - measuredAt >= remeasureMs) {
    remeasure(key, archiveFolder);
    refusal = tryClaim(key, archiveFolder, size, owner);
  }
  std::uint64_t skippedBefore = 0;
  bool firstSkip = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Share& share = s.accounts[key].shares[owner];
    if (refusal.empty()) {
      skippedBefore = share.skipped;
      share.skipped = 0;
    } else {
      // True for the first refusal of a run. After three refusals one line has been logged, and
      // the next copy that fits reports three skipped and starts the count afresh.
      firstSkip = ++share.skipped == 1;
    }
  }
  if (refusal.empty()) {
    if (skippedBefore > 0) {
      logInfo(L"Archive: copies are made again; " + std::to_wstring(skippedBefore) +
              (skippedBefore == 1 ? L" was" : L" were") + L" skipped while there was no room.");
    }
    return true;
  }
  if (firstSkip) {
    logError(L"Archive: " + what + L" was not copied: " + refusal +
             L". Further copies are skipped, without a line each, until there is room.");
  }
  return false;
}

void returnArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& owner) {
  Space& s = space();
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[keyOf(archiveFolder)];
  // Stops at zero: a measurement since the claim may have lowered the count, and an unsigned value
  // below zero would wrap to a huge one and block later copies.
  account.used = account.used > size ? account.used - size : 0;
  Share& share = account.shares[owner];
  share.bytes = share.bytes > size ? share.bytes - size : 0;
}

std::uint64_t archiveSourceSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A result of 0 claims no bytes, though claimArchiveSpace still applies its limits to it.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace test_seams {

ArchiveSpaceLimits setArchiveSpaceLimits(ArchiveSpaceLimits limits) {
  std::lock_guard<std::mutex> lock(space().mutex);
  // The swap leaves the old limits in the parameter, which is then returned; the two setters below
  // work the same way.
  std::swap(space().limits, limits);
  return limits;
}

DriveSpaceReader setDriveSpaceReader(DriveSpaceReader reader) {
  std::lock_guard<std::mutex> lock(space().mutex);
  std::swap(space().driveReader, reader);
  return reader;
}

void forgetArchiveSpace() {
  std::lock_guard<std::mutex> lock(space().mutex);
  // The owners' shares and their counts of skipped copies go with the accounts.
  space().accounts.clear();
}

ArchiveOwnerReader setArchiveOwnerReader(ArchiveOwnerReader reader) {
  std::lock_guard<std::mutex> lock(space().mutex);
  std::swap(space().ownerReader, reader);
  return reader;
}

}  // namespace test_seams

}  // namespace corvantis
