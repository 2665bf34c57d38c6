/*
 * Tests how the last writer of a program file is remembered, when that memory may be relied on,
 * and how a writing process is traced up to the ancestor that stands for its session. Changes are
 * fed in under the shared lock, while process facts are resolved with the lock free and only
 * looked up under it. Most tests use a made-up process table and a clock moved by hand. The
 * writerOf tests add real files, because file write times decide the answer there, and the last
 * two tests ask the real system.
 */
#include "files/writers.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "core/handle.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Times are in FILETIME units of 100 ns: 10,000,000 to the second, and 60 times that to the
// minute.
constexpr std::uint64_t kMinute = 600000000ull;
constexpr std::uint64_t kSecond = 10000000ull;

// A made-up process table, since a real chain of processes with chosen creation times cannot be
// built on demand.
struct FakeProcesses {
  struct Entry {
    std::wstring path;
    std::uint32_t parent = 0;
    std::uint64_t created = 0;
  };
  std::map<std::uint32_t, Entry> entries;

  // The functions refer to this table rather than copy it, so it must outlive them, and later
  // edits show in the next lookup. An unknown pid gives an empty path and zeros; checking count
  // first keeps operator[] from adding an entry.
  ProcessFactSource source() {
    return {[this](std::uint32_t pid) { return entries.count(pid) ? entries[pid].path : std::wstring(); },
            [this](std::uint32_t pid) { return entries.count(pid) ? entries[pid].parent : 0u; },
            [this](std::uint32_t pid) { return entries.count(pid) ? entries[pid].created : 0ull; }};
  }
};

class WriterRecordsTest : public ::testing::Test {
 protected:
  // The lock, the table and the clock value are declared before records_, so they exist when they
  // are handed over. The clock is read through the function on each call, so adding to now_ makes
  // time pass without waiting.
  WriterRecordsTest() : records_(lock_, processes_.source(), [this] { return now_; }) {}

  // The key is the path in lower case; lookups may use any case. noteLiveChange expects the caller
  // to hold the lock.
  void write(const std::wstring& key, std::uint32_t pid, bool certain = true) {
    std::lock_guard<std::mutex> hold(lock_);
    records_.noteLiveChange({key, L"", pid, certain, false});
  }
  void change(const WriterChange& change) {
    std::lock_guard<std::mutex> hold(lock_);
    records_.noteLiveChange(change);
  }
  // Called with the lock free, unlike the two helpers above. Zero stands for no recorded writer.
  std::uint32_t writerPid(const std::wstring& path) {
    WriterInfo info;
    return records_.recentChangeOf(path, WriterRecords::kOneDay, info) ? info.pid : 0;
  }
  // As the file monitor does: the facts are read without the lock (by its settle worker), then used.
  SessionInfo session(std::uint32_t pid) {
    records_.resolveProcessChain(pid);
    std::lock_guard<std::mutex> hold(lock_);
    return records_.assignSession(pid);
  }

  test::ScopedDataDir data_;
  std::mutex lock_;
  FakeProcesses processes_;
  std::uint64_t now_ = 133000000000000000ull;
  WriterRecords records_;
};

TEST_F(WriterRecordsTest, ProcessFactsAreCachedAndReplacedByAStart) {
  processes_.entries[77] = {L"C:\\Tools\\First.exe", 10, 1000};
  {
    // Under the lock nothing is read: a pid not resolved yet is unknown, and stays uncached.
    std::lock_guard<std::mutex> hold(lock_);
    EXPECT_EQ(records_.processInfo(77).name, L"pid 77");
    EXPECT_FALSE(records_.factsKnownLocked(77));
  }
  records_.resolveProcessChain(77);
  // Pid 78 isn't in the table. Resolving it still works and leaves a made-up name and creation
  // time 0.
  records_.resolveProcessChain(78);
  std::lock_guard<std::mutex> hold(lock_);
  EXPECT_TRUE(records_.factsKnownLocked(77));
  EXPECT_EQ(records_.processInfo(77).name, L"First.exe");
  EXPECT_EQ(records_.processInfo(78).name, L"pid 78");
  EXPECT_EQ(records_.processInfo(78).createTime, 0u);
  processes_.entries[77].path = L"C:\\Tools\\Other.exe";
  EXPECT_EQ(records_.processInfo(77).name, L"First.exe");  // cached

  std::wstring name = L"keep", path = L"keep";
  // Pid 0 leaves both strings as they were, and pid 4 sets just the name, so callers can pass in
  // their own defaults.
  records_.fillProcessNames(0, name, path);
  EXPECT_EQ(name, L"keep");
  records_.fillProcessNames(4, name, path);
  EXPECT_EQ(name, L"System");
  EXPECT_EQ(path, L"keep");
  // noteProcessStart is called with the lock free, though hold still counts as its owner. The lock
  // must be taken again before hold goes out of scope and releases it.
  lock_.unlock();
  // The number 77 now belongs to a new process, so the cached facts of the old one have to be
  // replaced.
  records_.noteProcessStart(77, 10, L"C:\\New\\Reused.exe", 2000);
  lock_.lock();
  records_.fillProcessNames(77, name, path);
  EXPECT_EQ(name, L"Reused.exe");
  EXPECT_EQ(path, L"C:\\New\\Reused.exe");
}

TEST_F(WriterRecordsTest, TheLastSureWriterOfAProgramIsKept) {
  processes_.entries[100] = {L"C:\\A\\a.exe", 1, 5};
  processes_.entries[200] = {L"C:\\B\\b.exe", 1, 6};
  const std::wstring key = L"c:\\drop\\tool.exe";

  write(key, 100);
  write(key, 200);
  EXPECT_EQ(writerPid(L"C:\\Drop\\TOOL.exe"), 200u);

  write(L"c:\\drop\\notes.txt", 100);  // not a program: no record
  EXPECT_EQ(writerPid(L"c:\\drop\\notes.txt"), 0u);

  // A deletion removes the record no matter which process did it: here 100 deletes what 200 wrote.
  change({key, L"", 100, true, true});  // deleted
  EXPECT_EQ(writerPid(key), 0u);
  write(key, 200);
  EXPECT_EQ(writerPid(key), 200u);

  // Renames: the old name loses its record; the new one has one only with a sure pid.
  change({L"c:\\drop\\new.exe", key, 200, true, false});
  EXPECT_EQ(writerPid(key), 0u);
  EXPECT_EQ(writerPid(L"c:\\drop\\new.exe"), 200u);
  change({L"c:\\drop\\other.exe", L"c:\\drop\\new.exe", 0, false, false});
  EXPECT_EQ(writerPid(L"c:\\drop\\new.exe"), 0u);
  EXPECT_EQ(writerPid(L"c:\\drop\\other.exe"), 0u);

  // The dropped-by question honours its age limit.
  write(key, 100);
  // Eleven minutes lie beyond the ten-minute limit but within the twelve-minute one, so the same
  // record gives both answers.
  now_ += 11 * kMinute;
  WriterInfo info;
  EXPECT_FALSE(records_.recentChangeOf(key, WriterRecords::kTenMinutes, info));
  EXPECT_TRUE(records_.recentChangeOf(key, 12 * kMinute, info));
  EXPECT_EQ(info.processName, L"a.exe");
  EXPECT_EQ(info.processCreateTime, 5u);
}

TEST_F(WriterRecordsTest, ChangesWithoutASureProcessMakeTheWriterUncertain) {
  processes_.entries[100] = {L"C:\\A\\a.exe", 1, 5};
  const std::wstring key = L"c:\\drop\\tool.exe";
  // Doubt doesn't erase the record: each call also checks that pid 100 is still named as the
  // writer.
  auto uncertain = [&] {
    WriterInfo info;
    EXPECT_TRUE(records_.recentChangeOf(key, WriterRecords::kOneDay, info));
    EXPECT_EQ(info.pid, 100u);  // the dropped-by answer still names the writer
    return info.uncertain;
  };

  write(key, 100);
  write(key, 0, false);  // an unsure change soon after the write is taken as the same write
  EXPECT_FALSE(uncertain());
  // The same kind of unsure change no longer passes as part of the write once six minutes have
  // gone by.
  now_ += 6 * kMinute;
  write(key, 0, false);
  EXPECT_TRUE(uncertain());

  write(key, 100);
  // In contrast to the unsure change above, this one casts doubt at once, without any grace time.
  write(key, 0, true);  // folder watch: sure, but no process
  EXPECT_TRUE(uncertain());

  write(key, 100);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // With false the journal change only casts doubt on the writer; with true, further down, the
    // record is dropped.
    records_.noteJournalChange(key, false);
  }
  EXPECT_TRUE(uncertain());
  {
    std::lock_guard<std::mutex> hold(lock_);
    records_.noteJournalChange(key, true);
  }
  EXPECT_EQ(writerPid(key), 0u);
}

// The chain is 300, 200, 100, 50, each started shortly after its parent. The .dat files leave no
// writer record but do mark their process as one that has written. Once 100 has written, the climb
// passes over the silent 200 and ends at 100. An unknown pid gives session 0.
TEST_F(WriterRecordsTest, SessionIsTheOutermostAncestorThatWroteItself) {
  const std::uint64_t t0 = now_ - 30 * kMinute;
  processes_.entries[50] = {L"C:\\Windows\\explorer.exe", 4, t0 - kMinute};
  processes_.entries[100] = {L"C:\\Dl\\setup.exe", 50, t0};
  processes_.entries[200] = {L"C:\\Tmp\\unpack.exe", 100, t0 + 20 * kSecond};
  processes_.entries[300] = {L"C:\\Tmp\\writer.exe", 200, t0 + 40 * kSecond};

  write(L"c:\\tmp\\x.dat", 300);
  EXPECT_EQ(session(300).pid, 300u);  // only the writer has written
  write(L"c:\\tmp\\y.dat", 100);
  SessionInfo s = session(300);
  EXPECT_EQ(s.pid, 100u);
  EXPECT_EQ(s.name, L"setup.exe");
  EXPECT_EQ(s.path, L"C:\\Dl\\setup.exe");
  EXPECT_EQ(session(3).pid, 0u);
}

TEST_F(WriterRecordsTest, ClimbStopsAtShellsAndReusedPids) {
  const std::uint64_t t0 = now_ - 30 * kMinute;
  processes_.entries[50] = {L"C:\\Windows\\Explorer.EXE", 4, t0 - kMinute};
  processes_.entries[60] = {L"C:\\Apps\\launcher.exe", 4, t0 + 5 * kMinute};   // created after its "child"
  processes_.entries[70] = {L"C:\\Apps\\old.exe", 4, t0 - 25 * kMinute};       // started long before
  processes_.entries[301] = {L"C:\\Tmp\\w1.exe", 50, t0};
  processes_.entries[302] = {L"C:\\Tmp\\w2.exe", 60, t0};
  processes_.entries[303] = {L"C:\\Tmp\\w3.exe", 70, t0};
  // The parents write as well, so that each climb is ended by the rule under test and not by a
  // parent that never wrote.
  for (std::uint32_t pid : {50u, 60u, 70u, 301u, 302u, 303u}) write(L"c:\\tmp\\f" + std::to_wstring(pid), pid);

  EXPECT_EQ(session(301).pid, 301u);  // the shell ends the climb
  EXPECT_EQ(session(302).pid, 302u);  // a reused parent pid ends it
  EXPECT_EQ(session(303).pid, 303u);  // a far older parent never seen in a chain ends it
}

class WriterOfTest : public WriterRecordsTest {
 protected:
  void SetUp() override {
    image_ = folder_.child(L"writer.exe");
    target_ = folder_.child(L"drop.exe");
    ASSERT_TRUE(test::writeFileBytes(image_, "MZ writer"));
    ASSERT_TRUE(test::writeFileBytes(target_, "MZ dropped"));
    // Real files carry real write times, so the hand-moved clock has to start from the present
    // here.
    now_ = nowFileTime() + 2 * kSecond;  // after both files were written
    processes_.entries[400] = {image_, 1, 7};
  }
  static void setLastWrite(const std::wstring& path, std::uint64_t time) {
    // Access to the attributes is enough to set a time, and the contents stay untouched. The
    // creation and access times are passed as null and so keep their values.
    Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &ft));
  }
  // The largest possible age is allowed, so a refusal comes from the limits inside writerOf.
  bool writerOf(const std::wstring& path) {
    WriterInfo info;
    return records_.writerOf(path, ~0ull, info) && info.pid == 400;
  }

  test::TempFolder folder_;
  std::wstring image_;
  std::wstring target_;
};

TEST_F(WriterOfTest, AnswersOnlyForATrustworthyRecord) {
  write(toLower(target_), 400);
  EXPECT_TRUE(writerOf(target_));

  // A write time slightly after the recorded change is tolerated: 4 seconds pass, 6 don't.
  setLastWrite(target_, now_ + 4 * kSecond);
  EXPECT_TRUE(writerOf(target_));
  setLastWrite(target_, now_ + 6 * kSecond);  // written again later
  EXPECT_FALSE(writerOf(target_));
  setLastWrite(target_, now_);

  // The target's time was put back first, so only the image can cause this refusal. One second is
  // already too late here; the slack given to the target doesn't apply.
  setLastWrite(image_, now_ + kSecond);  // the writer program was replaced since
  EXPECT_FALSE(writerOf(target_));
  setLastWrite(image_, now_ - kSecond);
  EXPECT_TRUE(writerOf(target_));

  now_ += WriterRecords::kOneDay + kSecond;  // too old, whatever the caller allows
  EXPECT_FALSE(writerOf(target_));
}

TEST_F(WriterOfTest, RefusesMissingFilesAndOtherPaths) {
  write(toLower(target_), 400);
  // Without the image its write time can't be compared, so no writer is named even though the
  // record exists.
  ASSERT_TRUE(DeleteFileW(image_.c_str()));
  EXPECT_FALSE(writerOf(target_));

  const std::wstring share = L"\\\\server\\share\\drop.exe";
  write(toLower(share), 400);
  EXPECT_FALSE(writerOf(share));
  EXPECT_FALSE(FileProbes::statFile(share).exists);
  EXPECT_FALSE(writerOf(folder_.child(L"never.exe")));
}

TEST(SystemProcessFactsTest, ReadsThisProcess) {
  std::mutex lock;
  WriterRecords records(lock, ProcessFactSource::system());
  records.resolveProcessChain(GetCurrentProcessId());
  std::lock_guard<std::mutex> hold(lock);
  const ProcessInfo& self = records.processInfo(GetCurrentProcessId());
  // This is the name of the test program itself, so renaming its build target breaks the check.
  EXPECT_TRUE(equalsNoCase(self.name, L"files_writers.exe")) << self.name;
  EXPECT_NE(self.createTime, 0u);
}

TEST(FileProbesTest, DrivePathsAndStat) {
  // A drive path needs a letter, a colon and a backslash, in that order. A forward slash, a bare
  // "C:" and the long-path prefix all fail.
  const struct {
    const wchar_t* path;
    bool drive;
  } cases[] = {{L"C:\\x", true}, {L"z:\\", true}, {L"C:", false}, {L"C:/x", false},
               {L"1:\\x", false}, {L"\\\\?\\C:\\x", false}, {L"\\\\srv\\s", false}};
  for (const auto& c : cases) EXPECT_EQ(FileProbes::isDrivePath(c.path), c.drive) << c.path;
  EXPECT_FALSE(FileProbes::isLocalDrivePath(L"\\\\srv\\s\\a.exe"));

  test::TempFolder folder;
  EXPECT_TRUE(FileProbes::isLocalDrivePath(folder.path()));
  ASSERT_TRUE(test::writeFileBytes(folder.child(L"a.bin"), "12345"));
  FileStat stat = FileProbes::statFile(folder.child(L"a.bin"));
  EXPECT_TRUE(stat.exists);
  EXPECT_FALSE(stat.isDirectory);
  EXPECT_EQ(stat.size, 5u);
  EXPECT_NE(FileProbes::fileLastWrite(folder.child(L"a.bin")), 0u);
  EXPECT_TRUE(FileProbes::statFile(folder.path()).isDirectory);
  // A folder exists for statFile but has no last write here: 0 means there is no file to take a
  // time from.
  EXPECT_EQ(FileProbes::fileLastWrite(folder.path()), 0u);
}

}  // namespace
}  // namespace corvantis
