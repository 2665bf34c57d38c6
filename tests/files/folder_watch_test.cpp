/*
 * Tests the watching of folders in three layers: choosing the fixed drives, turning raw
 * notification records into changes, and a live FolderWatch on a temporary folder. NotifyBuffer
 * builds records by hand, so the middle layer runs without a real watch. Both record and live
 * tests hand their changes to a Collector, whose sink stores them under a lock. Live changes
 * arrive with a delay, so those tests poll with waitFor instead of looking once.
 */
#include "files/folder_watch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace corvantis {
namespace {

// One change as the sink received it. oldPath matters for renames and is empty when no old name
// came before the new one.
struct Seen {
  WatchChange kind;
  std::wstring path;
  std::wstring oldPath;
};

// Stores changes in order of arrival. The mutex is needed because a live watch can call the sink
// while the test thread is reading.
class Collector {
 public:
  // The returned function holds a pointer to this collector, so the collector must outlive the
  // watch that uses it. The tests declare it before the FolderWatch, which is therefore destroyed
  // first.
  WatchSink sink() {
    return [this](WatchChange kind, const std::wstring& path, const std::wstring& oldPath) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({kind, path, oldPath});
    };
  }
  // Returns a copy, so callers can loop over it without holding the lock and blocking the sink.
  std::vector<Seen> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits up to 5 s for a change of the kind and path.
  bool waitFor(WatchChange kind, const std::wstring& path, std::wstring* oldPath = nullptr) const {
    // 250 rounds with a pause of 20 ms make up the 5 s. A change that is already stored is found
    // in the first round, without waiting.
    for (int round = 0; round < 250; ++round) {
      for (const Seen& change : snapshot()) {
        if (change.kind == kind && _wcsicmp(change.path.c_str(), path.c_str()) == 0) {
          // Written only on a match; after a timeout the caller's string keeps its former value.
          if (oldPath) *oldPath = change.oldPath;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool sawPath(const std::wstring& path) const {
    for (const Seen& change : snapshot()) {
      if (_wcsicmp(change.path.c_str(), path.c_str()) == 0) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Builds a notification buffer as ReadDirectoryChangesW fills it.
class NotifyBuffer {
 public:
  // Appends one record and links the one before it to it. Positions are kept as offsets, not
  // pointers, because the resize may move the bytes.
  void add(DWORD action, const std::wstring& name) {
    std::size_t start = bytes_.size();
    // Counts from the start of FileName, because the structure declares it as a one-element array
    // and its sizeof would include that element and padding. For "sub" this is 12 + 6 = 18 bytes.
    std::size_t length = offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(wchar_t);
    // Rounds up to a multiple of four, since each record must start on a DWORD boundary: 18
    // becomes 20.
    std::size_t padded = (length + 3) & ~static_cast<std::size_t>(3);
    bytes_.resize(start + padded, 0);
    // The initial -1 means that there is no earlier record to link. NextEntryOffset counts from
    // the start of its own record, and 0 marks the last one.
    if (last_ != static_cast<std::size_t>(-1)) {
      reinterpret_cast<FILE_NOTIFY_INFORMATION*>(bytes_.data() + last_)->NextEntryOffset =
          static_cast<DWORD>(start - last_);
    }
    auto* record = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(bytes_.data() + start);
    record->NextEntryOffset = 0;
    record->Action = action;
    // The length is in bytes, not characters, and the name has no closing null.
    record->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(record->FileName, name.data(), name.size() * sizeof(wchar_t));
    last_ = start;
  }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  DWORD size() const { return static_cast<DWORD>(bytes_.size()); }

 private:
  std::vector<char> bytes_;
  std::size_t last_ = static_cast<std::size_t>(-1);
};

TEST(FixedDriveRoots, OnlyFixedDrivesAreWatched) {
  std::vector<std::wstring> roots = {L"C:\\", L"D:\\", L"E:\\", L"F:\\", L"G:\\", L"H:\\"};
  // Stands in for the system's drive query, so the result does not depend on the machine. H: falls
  // to the default and is fixed, which gives two matches and shows that their order is kept.
  auto type = [](const std::wstring& root) -> UINT {
    switch (root[0]) {
      case L'C': return DRIVE_FIXED;
      case L'D': return DRIVE_REMOVABLE;
      case L'E': return DRIVE_REMOTE;
      case L'F': return DRIVE_CDROM;
      case L'G': return DRIVE_RAMDISK;
      default: return DRIVE_FIXED;
    }
  };
  EXPECT_EQ(fixedDriveRoots(roots, type), (std::vector<std::wstring>{L"C:\\", L"H:\\"}));
}

// Reads the real drives, so it needs a machine that has a C: drive.
TEST(FixedDriveRoots, SystemListHoldsTheSystemDrive) {
  std::vector<std::wstring> roots = logicalDriveRoots();
  bool hasC = false;
  for (const std::wstring& root : roots) {
    EXPECT_EQ(root.back(), L'\\');
    hasC = hasC || _wcsicmp(root.c_str(), L"C:\\") == 0;
  }
  EXPECT_TRUE(hasC);
}

TEST(NotifyRecords, ActionsBecomeChanges) {
  test::TempFolder folder(L"cvtfw");
  std::wstring root = folder.path() + L"\\";
  // The folder must really exist, because its added and modified records are to be recognised as a
  // folder's. The other names are not on disk and still pass as files.
  CreateDirectoryW((root + L"sub").c_str(), nullptr);
  NotifyBuffer buffer;
  buffer.add(FILE_ACTION_ADDED, L"sub");           // a folder: skipped
  buffer.add(FILE_ACTION_MODIFIED, L"sub");        // a folder: skipped
  buffer.add(FILE_ACTION_ADDED, L"sub\\a.tmp");
  buffer.add(FILE_ACTION_MODIFIED, L"sub\\a.tmp");
  buffer.add(FILE_ACTION_RENAMED_OLD_NAME, L"sub\\a.tmp");
  buffer.add(FILE_ACTION_RENAMED_NEW_NAME, L"sub\\a.exe");
  buffer.add(FILE_ACTION_RENAMED_NEW_NAME, L"b.exe");  // no old name before it
  buffer.add(FILE_ACTION_REMOVED, L"sub");         // a removed folder is still passed on
  // An unknown action, which must be dropped without disturbing the rest.
  buffer.add(99, L"odd");

  Collector collector;
  std::wstring oldName;
  passNotifyRecords(buffer.data(), buffer.size(), root, oldName, collector.sink());
  std::vector<Seen> seen = collector.snapshot();
  // Nine records give five changes: two for the folder are skipped, the old name is only held for
  // the next record, and the unknown action is dropped.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].kind, WatchChange::Created);
  EXPECT_EQ(seen[0].path, root + L"sub\\a.tmp");
  EXPECT_EQ(seen[1].kind, WatchChange::Written);
  EXPECT_EQ(seen[2].kind, WatchChange::Renamed);
  EXPECT_EQ(seen[2].path, root + L"sub\\a.exe");
  EXPECT_EQ(seen[2].oldPath, root + L"sub\\a.tmp");
  EXPECT_EQ(seen[3].kind, WatchChange::Renamed);
  EXPECT_EQ(seen[3].path, root + L"b.exe");
  // The rename to a.exe has used up the held name, so it must not be attached to this one as well.
  EXPECT_TRUE(seen[3].oldPath.empty());
  EXPECT_EQ(seen[4].kind, WatchChange::Deleted);
  EXPECT_EQ(seen[4].path, root + L"sub");
  EXPECT_TRUE(oldName.empty());
}

// The two halves of a rename can fall into separate reads. The caller owns oldName and passes the
// same string to both calls, which carries the first half over.
TEST(NotifyRecords, OldNameLastsAcrossReads) {
  Collector collector;
  std::wstring oldName;
  NotifyBuffer first;
  first.add(FILE_ACTION_RENAMED_OLD_NAME, L"x.tmp");
  passNotifyRecords(first.data(), first.size(), L"C:\\w\\", oldName, collector.sink());
  EXPECT_TRUE(collector.snapshot().empty());
  NotifyBuffer second;
  second.add(FILE_ACTION_RENAMED_NEW_NAME, L"x.dll");
  passNotifyRecords(second.data(), second.size(), L"C:\\w\\", oldName, collector.sink());
  std::vector<Seen> seen = collector.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].oldPath, L"C:\\w\\x.tmp");
}

TEST(NotifyRecords, TruncatedRecordIsNotRead) {
  NotifyBuffer buffer;
  buffer.add(FILE_ACTION_ADDED, L"a-long-file-name.txt");
  Collector collector;
  std::wstring oldName;
  // The name takes 40 bytes and the record 52, but only 44 are declared. FileNameLength then
  // points past the end, and the record must be dropped whole rather than passed on with a
  // shortened name.
  passNotifyRecords(buffer.data(), buffer.size() - 8, L"C:\\", oldName, collector.sink());
  EXPECT_TRUE(collector.snapshot().empty());
}

bool writeText(const std::wstring& path, const char* text) { return test::writeFileBytes(path, text); }

TEST(FolderWatch, ReportsChangesInAWatchedTree) {
  test::ScopedDataDir data;
  test::TempFolder folder(L"cvtfw");
  Collector collector;
  FolderWatch watch(collector.sink());
  ASSERT_TRUE(watch.watchFolder(folder.path()));
  EXPECT_EQ(watch.watchCount(), 1u);
  // Gives the watch time to start its first read before anything changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // A folder made after the watch began (Wine misses older sub-folders).
  std::wstring sub = folder.child(L"new");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  std::wstring file = sub + L"\\a.tmp";
  std::wstring renamed = sub + L"\\a.exe";
  std::wstring top = folder.child(L"top.txt");
  // Lets the watch take in the new folder before a file is made inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(writeText(file, "first"));
  EXPECT_TRUE(collector.waitFor(WatchChange::Created, file));
  ASSERT_TRUE(writeText(top, "top"));
  EXPECT_TRUE(collector.waitFor(WatchChange::Created, top));

  ASSERT_TRUE(MoveFileW(file.c_str(), renamed.c_str()));
  std::wstring oldPath;
  EXPECT_TRUE(collector.waitFor(WatchChange::Renamed, renamed, &oldPath));
  // Compared without case, as in waitFor, because Windows paths ignore it.
  EXPECT_EQ(_wcsicmp(oldPath.c_str(), file.c_str()), 0);
  ASSERT_TRUE(DeleteFileW(renamed.c_str()));
  EXPECT_TRUE(collector.waitFor(WatchChange::Deleted, renamed));
  // The folder itself never appeared as created or written.
  for (const Seen& change : collector.snapshot()) {
    if (_wcsicmp(change.path.c_str(), sub.c_str()) == 0) EXPECT_EQ(change.kind, WatchChange::Deleted);
  }

  // Stop returns although the thread is blocked in its read.
  auto begun = std::chrono::steady_clock::now();
  watch.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_EQ(watch.watchCount(), 0u);

  // Nothing arrives after stop.
  std::size_t before = collector.snapshot().size();
  // The count was taken after stop, so changes from the earlier steps cannot upset the comparison.
  ASSERT_TRUE(writeText(folder.child(L"after.txt"), "x"));
  // Time for a late change to arrive; without the pause the checks below would pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(collector.snapshot().size(), before);
  EXPECT_FALSE(collector.sawPath(folder.child(L"after.txt")));
}

TEST(FolderWatch, MissingRootIsNotWatched) {
  test::TempFolder folder(L"cvtfw");
  Collector collector;
  FolderWatch watch(collector.sink());
  EXPECT_FALSE(watch.watchFolder(folder.child(L"absent")));
  EXPECT_EQ(watch.watchCount(), 0u);
  // Stopping must also work when no folder is being watched.
  watch.stop();
}

}  // namespace
}  // namespace corvantis
