#include "engine/archive_space.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr int kMaxDepth = 8;  // the store's folders are two or three levels deep

struct Account {
  bool measured = false;
  std::uint64_t used = 0;        // bytes of the copies, as measured and claimed since
  std::uint64_t measuredAt = 0;  // GetTickCount64 of the last measurement
  std::uint64_t skipped = 0;     // copies skipped since the last one that was made
};

struct Space {
  std::mutex mutex;
  ArchiveSpaceLimits limits;                  // guarded by mutex
  test_seams::DriveSpaceReader driveReader;   // guarded by mutex
  std::map<std::wstring, Account> accounts;   // guarded by mutex; by lower-cased archive folder
};

Space& space() {
  static Space instance;
  return instance;
}

std::wstring keyOf(const std::wstring& folder) { return toLower(stripTrailingSlashes(folder)); }

std::uint64_t sizeOfTree(const std::wstring& folder, int depth) {
  std::uint64_t total = 0;
  WIN32_FIND_DATAW data{};
  FindHandle find(FindFirstFileExW(childPath(folder, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH));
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
  if (reader) return reader(folder, freeBytes, totalBytes);
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free)) return false;
  freeBytes = free.QuadPart;
  totalBytes = total.QuadPart;
  return true;
}

void remeasure(const std::wstring& key, const std::wstring& archiveFolder) {
  const std::uint64_t used = measure(archiveFolder);
  Space& s = space();
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[key];
  account.measured = true;
  account.used = used;
  account.measuredAt = GetTickCount64();
}

// Empty when the copy fits (and is then counted), else why it does not.
std::wstring tryClaim(const std::wstring& key, const std::wstring& archiveFolder, std::uint64_t size) {
  Space& s = space();
  test_seams::DriveSpaceReader reader;
  ArchiveSpaceLimits limits;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    reader = s.driveReader;
    limits = s.limits;
  }
  std::uint64_t freeBytes = 0, totalBytes = 0;
  if (readDriveSpace(reader, archiveFolder, freeBytes, totalBytes)) {
    const std::uint64_t keepFree = totalBytes / 100 * limits.minFreePercent;
    if (freeBytes < size || freeBytes - size < keepFree) {
      return L"its drive would have less than " + std::to_wstring(limits.minFreePercent) + L"% free";
    }
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[key];
  if (account.used + size > limits.totalBytes) {
    return L"the archive holds " + formatSize(account.used) + L" and keeps at most " + formatSize(limits.totalBytes);
  }
  account.used += size;
  return {};
}

}  // namespace

bool claimArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size, const std::wstring& what) {
  if (archiveFolder.empty()) return true;  // no archive folder, nothing of it to count
  Space& s = space();
  const std::wstring key = keyOf(archiveFolder);
  bool measured = false;
  std::uint64_t remeasureMs = 0, measuredAt = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const Account& account = s.accounts[key];
    measured = account.measured;
    measuredAt = account.measuredAt;
    remeasureMs = s.limits.remeasureMs;
  }
  // The folders are walked without the lock: other copies go on meanwhile.
  if (!measured) remeasure(key, archiveFolder);
  std::wstring refusal = tryClaim(key, archiveFolder, size);
  if (!refusal.empty() && measured && GetTickCount64() - measuredAt >= remeasureMs) {
    remeasure(key, archiveFolder);
    refusal = tryClaim(key, archiveFolder, size);
  }
  std::uint64_t skippedBefore = 0;
  bool firstSkip = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Account& account = s.accounts[key];
    if (refusal.empty()) {
      skippedBefore = account.skipped;
      account.skipped = 0;
    } else {
      firstSkip = ++account.skipped == 1;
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

void returnArchiveSpace(const std::wstring& archiveFolder, std::uint64_t size) {
  Space& s = space();
  std::lock_guard<std::mutex> lock(s.mutex);
  Account& account = s.accounts[keyOf(archiveFolder)];
  account.used = account.used > size ? account.used - size : 0;
}

std::uint64_t archiveSourceSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace test_seams {

ArchiveSpaceLimits setArchiveSpaceLimits(ArchiveSpaceLimits limits) {
  std::lock_guard<std::mutex> lock(space().mutex);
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
  space().accounts.clear();
}

}  // namespace test_seams

}  // namespace corvantis
