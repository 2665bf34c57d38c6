// Automatic backups: when one is due, pruning by the three limits, the timer thread driven by an
// injected clock, and the host steps for a backup on request and the report of results.
#include "host/auto_backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "host/backup_support.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::setModified;
using test::writeFileBytes;

// Plants backup files of chosen ages and sizes in a scratch folder, runs the backup code against a
// time passed in, and compares the names, notes, log lines and results it leaves. AutoBackupTest
// holds the folder, the time and the policy builder. BackupTimerTest adds a settable clock and a
// result list that the timer's thread fills under a mutex, so a test moves the time and wakes the
// timer instead of waiting. Times are FILETIME counts of 100 ns, hence ten million to a second.
constexpr std::uint64_t kSecond = 10000000ull;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

BackupEntry row(std::uint64_t modified) {
  BackupEntry entry;
  entry.name = L"corvantis-backup-x.json";
  entry.modified = modified;
  return entry;
}

// Counts over the whole shared log, which may still hold lines of earlier tests, so callers
// compare the count before and after a step and not against a fixed number.
std::size_t logLinesWith(const std::wstring& text) {
  std::size_t count = 0;
  for (const LogLine& line : Log::instance().snapshot()) count += line.text.find(text) != std::wstring::npos;
  return count;
}

class AutoBackupTest : public ::testing::Test {
 protected:
  // Must stay above `folder`: members are initialized in order of declaration, and the folder path
  // is built from this one.
  test::ScopedDataDir data;
  std::wstring folder = data.path() + L"\\backups";
  // Taken once, so planted ages and prune calls share one instant. It starts at the real time
  // because a backup the code writes itself gets its date from the file system.
  std::uint64_t now = nowFileTime();

  void SetUp() override { CreateDirectoryW(folder.c_str(), nullptr); }

  // A backup of `size` bytes dated `age` before now (negative: in the future).
  void plant(const std::wstring& tag, std::int64_t age, std::size_t size = 10) {
    std::wstring path = folder + L"\\corvantis-backup-" + tag + L".json";
    ASSERT_TRUE(writeFileBytes(path, std::string(size, 'x')));
    // The subtraction is done signed so that a negative age moves the date forward: an age of -2 h
    // gives now + 2 h.
    setModified(path, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - age));
  }

  std::vector<std::wstring> names() const {
    std::vector<std::wstring> result;
    // Strips the 17 characters of "corvantis-backup-" and the 5 of ".json", leaving the tag given
    // to plant: a name of 23 characters gives 23 - 22 = 1 character, such as "a". The order is
    // that of scan, newest first.
    for (const BackupEntry& entry : Backups::scan(folder)) result.push_back(entry.name.substr(17, entry.name.size() - 22));
    return result;
  }

  // A limit of 0 is off, so a test sets just the one it looks at. The schedule keeps its default,
  // which the timer tests rely on being daily.
  BackupPolicy policy(std::int32_t keep, std::int32_t days, std::int32_t mb) const {
    BackupPolicy p;
    p.enabled = true;
    p.folder = folder;
    p.keepCount = keep;
    p.maxAgeDays = days;
    p.maxSizeMb = mb;
    return p;
  }
};

TEST(BackupScheduleTest, PeriodsAndDueTimes) {
  EXPECT_EQ(backupPeriod(0), kHour);
  EXPECT_EQ(backupPeriod(1), kDay);
  EXPECT_EQ(backupPeriod(2), 7 * kDay);
  EXPECT_EQ(backupPeriod(3), 30 * kDay);
  // A number outside 0 to 3 falls back to a day, on either side of the range.
  EXPECT_EQ(backupPeriod(7), kDay);
  EXPECT_EQ(backupPeriod(-1), kDay);

  // A fixed instant keeps the cases independent of the machine's clock, and it is large enough
  // that taking 29 days off the unsigned value cannot wrap.
  const std::uint64_t now = 140000000000000000ull;
  struct Case {
    const char* what;
    std::vector<BackupEntry> rows;
    std::int32_t schedule;
    bool due;
  };
  // The period's end is inclusive: exactly one day old is due, one minute less is not. A date
  // slightly ahead still counts as a fresh backup, but one two hours ahead is passed over, so the
  // two-day-old row beside it decides and a backup is due.
  const Case cases[] = {
      {"no backup", {}, 1, true},
      {"23:59 old, daily", {row(now - kDay + kMinute)}, 1, false},
      {"exactly a day, daily", {row(now - kDay)}, 1, true},
      {"a day old, weekly", {row(now - kDay)}, 2, false},
      {"an hour old, hourly", {row(now - kHour)}, 0, true},
      {"29 days, monthly", {row(now - 29 * kDay)}, 3, false},
      {"newest counts", {row(now - 3 * kDay), row(now - kHour)}, 1, false},
      {"dated now", {row(now)}, 0, false},
      {"30 s ahead", {row(now + 30 * kSecond)}, 0, false},
      {"60 s ahead still counts", {row(now + kMinute)}, 0, false},
      {"2 h ahead is ignored", {row(now + 2 * kHour)}, 1, true},
      {"2 h ahead beside an old one", {row(now + 2 * kHour), row(now - 2 * kDay)}, 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(backupDue(c.rows, c.schedule, now), c.due) << c.what;
}

TEST_F(AutoBackupTest, PruneKeepsTheNewestCount) {
  for (int i = 1; i <= 5; ++i) plant(std::to_wstring(i), i * kHour);
  // One note sits on a backup that goes and one on a backup that stays, to show that pruning drops
  // the first and keeps the second.
  Backups::setNote(folder, L"corvantis-backup-5.json", L"old one");
  Backups::setNote(folder, L"corvantis-backup-1.json", L"new one");
  EXPECT_EQ(Backups::prune(folder, policy(3, 0, 0), now), 2);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"1", L"2", L"3"}));
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"),
            framedFileText(Backups::kNotesFileEnds, "corvantis-backup-1.json\tnew one\r\n"));
}

TEST_F(AutoBackupTest, PruneWorksThroughThePinnedFolderAndNeverThroughALink) {
  for (int i = 1; i <= 5; ++i) plant(std::to_wstring(i), i * kHour);
  // Backup 4 is the one the second prune deletes, so its note shows whether notes follow the
  // files.
  Backups::setNote(folder, L"corvantis-backup-4.json", L"planted");
  {
    // The folder swapped for a link after it was checked: nothing in it is deleted.
    test::LinkedItems link({L"backups"});
    EXPECT_EQ(Backups::prune(folder, policy(3, 0, 0), now), 0);
  }
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"1", L"2", L"3", L"4", L"5"}));
  {
    // A backup that is a link is not deleted through it; the others go, with their notes.
    test::LinkedItems link({L"corvantis-backup-5.json"});
    // Keeping three puts 4 and 5 over the limit. The link at 5 stays and is not counted, so the
    // result is 1.
    EXPECT_EQ(Backups::prune(folder, policy(3, 0, 0), now), 1);
  }
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"1", L"2", L"3", L"5"}));
  // The last note is gone, yet the notes file remains with its frame and no lines.
  EXPECT_EQ(readFileBytes(folder + L"\\backup-notes.tsv"), framedFileText(Backups::kNotesFileEnds, ""));
}

TEST_F(AutoBackupTest, PruneByAgeAlwaysKeepsTheNewest) {
  plant(L"lastyear", 365 * kDay);
  // A year is far over the one-day limit, but this is the sole backup and so the newest one. Once
  // a younger one exists below, both old ones go.
  EXPECT_EQ(Backups::prune(folder, policy(0, 1, 0), now), 0);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"lastyear"}));
  plant(L"older", 400 * kDay);
  plant(L"young", kHour);
  EXPECT_EQ(Backups::prune(folder, policy(0, 1, 0), now), 2);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"young"}));
}

TEST_F(AutoBackupTest, PruneBySizeGoesRowByRow) {
  plant(L"a", kHour, 600 * 1024);
  plant(L"b", 2 * kHour, 600 * 1024);
  plant(L"c", 3 * kHour, 100 * 1024);
  // The limit is 1024 KB. a brings the sum to 600; b would make it 1200 and is deleted without
  // being added; c then makes 700 and stays. Had b still counted, c would have gone as well.
  EXPECT_EQ(Backups::prune(folder, policy(0, 0, 1), now), 1);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"a", L"c"}));
}

TEST_F(AutoBackupTest, PruneWithoutLimitsDeletesNothing) {
  // Old and large enough to break a limit if 0 were read as a real limit of zero days, megabytes
  // or files.
  for (int i = 1; i <= 3; ++i) plant(std::to_wstring(i), i * 400 * kDay, 5 * 1024 * 1024);
  EXPECT_EQ(Backups::prune(folder, policy(0, 0, 0), now), 0);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(AutoBackupTest, FutureDatedBackupsStayUncountedAndAreWarnedAboutOnce) {
  plant(L"future", -2 * static_cast<std::int64_t>(kHour));
  plant(L"a", kHour);
  plant(L"b", 2 * kHour);
  const std::wstring warning = L"Backups: corvantis-backup-future.json is dated in the future";
  std::size_t before = logLinesWith(warning);
  // The future file does not use up the one place to keep: a takes it and b goes. If it counted as
  // the newest, a would be deleted too.
  EXPECT_EQ(Backups::prune(folder, policy(1, 0, 0), now), 1);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"future", L"a"}));
  // The second run has nothing to delete and meets the same future date again, which must not add
  // another warning.
  EXPECT_EQ(Backups::prune(folder, policy(1, 0, 0), now), 0);
  EXPECT_EQ(logLinesWith(warning), before + 1);
}

TEST_F(AutoBackupTest, DueBackupIsMadeNamedByTheClockAndPruned) {
  BackupPolicy p = policy(2, 0, 0);
  // Counts how often the text is asked for, to show that nothing is rendered when no backup is
  // made.
  int renders = 0;
  BackupTextSource source = [&renders](std::string& text) {
    ++renders;
    text = "backup";
    return std::wstring();
  };
  bool ok = true;
  std::wstring text;
  p.enabled = false;
  // False means that nothing was attempted. True means an attempt was made, and `ok` and `text`
  // then tell how it went.
  EXPECT_FALSE(makeDueBackup(p, source, now, ok, text));
  EXPECT_EQ(renders, 0);
  p.enabled = true;

  // The newest is two days old, so a daily backup is due. With two to keep, the new one and a stay
  // and b is the one deletion in the message.
  plant(L"a", 2 * kDay);
  plant(L"b", 3 * kDay);
  SYSTEMTIME utc{};
  // The name comes from the time passed in, as UTC to the minute, so the test converts the same
  // `now` to get the expected name.
  FILETIME ft{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
  FileTimeToSystemTime(&ft, &utc);
  wchar_t expected[64];
  swprintf(expected, 64, L"corvantis-backup-%04u-%02u-%02u_%02u-%02u.json", utc.wYear, utc.wMonth, utc.wDay,
           utc.wHour, utc.wMinute);
  ASSERT_TRUE(makeDueBackup(p, source, now, ok, text));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, std::wstring(L"Automatic backup saved: ") + expected + L" (1 old backup deleted)");
  EXPECT_EQ(readFileBytes(folder + L"\\" + expected), "backup");

  // Just made: nothing is due.
  EXPECT_FALSE(makeDueBackup(p, source, nowFileTime(), ok, text));
  EXPECT_EQ(renders, 1);

  // A render that fails stores and prunes nothing.
  BackupTextSource failing = [](std::string&) { return std::wstring(L"No backup was made: broken."); };
  // Two days ahead, the backup just made is overdue again, so the source really is called and its
  // failure is what ends the attempt.
  ASSERT_TRUE(makeDueBackup(p, failing, nowFileTime() + 2 * kDay, ok, text));
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, L"No backup was made: broken.");
  EXPECT_EQ(names().size(), 2u);
}

// The timer thread, driven through wake and an injected clock; nothing waits for a real minute.
class BackupTimerTest : public AutoBackupTest {
 protected:
  std::mutex mutex;
  std::condition_variable changed;
  // Atomic because the tests set it without taking the mutex while the timer's thread may be
  // reading it.
  std::atomic<std::uint64_t> clockValue{0};
  int looks = 0;  // guarded by mutex
  std::vector<std::pair<bool, std::wstring>> results;  // guarded by mutex

  // The count goes up before the time is returned, so a higher count says that a look has begun,
  // not that it is over. The lambda holds `this`, so the fixture must outlive the timer's thread.
  BackupTimer::Clock clock() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++looks;
      changed.notify_all();
      return clockValue.load();
    };
  }
  BackupTimer::ResultSink sink() {
    return [this](bool ok, const std::wstring& text) {
      std::lock_guard<std::mutex> lock(mutex);
      results.emplace_back(ok, text);
      changed.notify_all();
    };
  }
  static BackupTextSource source() {
    return [](std::string& text) {
      text = "backup";
      return std::wstring();
    };
  }
  // Waits until `done` holds (under the lock); false after 10 s.
  template <typename Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition runs with the mutex held: it may read `looks` and `results` but must not lock
    // the mutex again.
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  // Makes the timer look once more and waits until that look has finished: a look ends before the
  // next one reads the clock.
  bool lookAgain(BackupTimer& timer) {
    int target = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // With one look so far the target is 2: the first wake brings look 2, and look 3 after the
      // second wake proves that look 2 has ended.
      target = looks + 1;
    }
    timer.wake();
    if (!waitFor([&] { return looks >= target; })) return false;
    timer.wake();
    return waitFor([&] { return looks >= target + 1; });
  }
};

TEST_F(BackupTimerTest, LooksOnScheduleOfTheInjectedClock) {
  clockValue = now;
  BackupTimer timer(clock());
  BackupPolicy p = policy(0, 0, 0);
  timer.configure(p);
  // The first look comes at once and the next after ten minutes, far beyond the 10 s limit of
  // waitFor, so the later looks here come from wake.
  timer.start(source(), sink(), 0, 600000);
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
  EXPECT_TRUE(results[0].first);
  EXPECT_EQ(results[0].second.rfind(L"Automatic backup saved: corvantis-backup-", 0), 0u);

  // 23 hours later nothing is due; a day after the backup's file date one is.
  std::uint64_t made = Backups::scan(folder).at(0).modified;
  // Counted from the file's own date and not from `now`, since the file was written a little later
  // and the period is measured from its date.
  clockValue = made + 23 * kHour;
  ASSERT_TRUE(lookAgain(timer));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(results.size(), 1u);
  }
  clockValue = made + kDay;
  timer.wake();
  ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
  EXPECT_TRUE(results[1].first);
  EXPECT_EQ(Backups::scan(folder).size(), 2u);

  // Switched off: it keeps looking but makes nothing.
  p.enabled = false;
  timer.configure(p);
  // Ten days on, a daily backup would be long overdue, so the switched-off policy is the one thing
  // that can hold it back.
  clockValue = made + 10 * kDay;
  ASSERT_TRUE(lookAgain(timer));
  timer.stop();
  EXPECT_FALSE(timer.running());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(BackupTimerTest, ARoundThatThrowsIsLoggedAndTheTimerGoesOn) {
  clockValue = now;
  BackupTimer timer(clock());
  timer.configure(policy(0, 0, 0));
  std::atomic<int> calls{0};
  timer.start(
      [&calls](std::string& text) -> std::wstring {
        // Thrown on the first call alone: look 1 fails without a result, look 2 gets the text and
        // saves it, and look 3 finds that backup and does nothing. That is why exactly one result
        // is expected.
        if (++calls == 1) throw std::runtime_error("the folder vanished");
        text = "backup";
        return std::wstring();
      },
      sink(), 0, 600000);
  ASSERT_TRUE(waitFor([&] { return looks >= 1; }));
  // The first round failed; the timer still runs and makes the backup on the next look.
  ASSERT_TRUE(lookAgain(timer));
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
  EXPECT_TRUE(results[0].first);
  EXPECT_TRUE(timer.running());
  timer.stop();
}

TEST_F(BackupTimerTest, WakeDuringTheFirstWaitLooksTwiceAfterIt) {
  clockValue = now;
  BackupTimer timer(clock());
  timer.configure(policy(0, 0, 0));
  auto started = std::chrono::steady_clock::now();
  timer.start(source(), sink(), 400, 600000);
  timer.wake();
  timer.start(source(), sink(), 0, 0);  // already running: ignored
  ASSERT_TRUE(waitFor([&] { return looks >= 2; }));
  // Waking does not shorten the first wait of 400 ms; it is remembered and brings a second look
  // afterwards. The bound of 350 leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(results.size(), 1u);  // the second look found the new backup
}

TEST_F(BackupTimerTest, StopsCleanlyAndMayBeDestroyedByItsOwnResult) {
  BackupTimer idle;
  idle.stop();  // never started
  idle.wake();

  clockValue = now;
  auto timer = std::make_unique<BackupTimer>(clock());
  timer->configure(policy(0, 0, 0));
  std::atomic<bool> destroyed{false};
  BackupTimer* raw = timer.get();
  raw->start(source(),
             [&](bool, const std::wstring&) {
               timer.reset();  // the owner goes away from the timer's own thread
               // Set after the reset, so the test thread looks at `timer` once the other thread is
               // done changing it.
               destroyed = true;
               // Taking the mutex before notifying keeps the signal from falling between the
               // waiter's check and its sleep, where it would be lost.
               std::lock_guard<std::mutex> lock(mutex);
               changed.notify_all();
             },
             0, 10);
  ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
  EXPECT_TRUE(timer == nullptr);
  Sleep(50);  // the detached body sees the stop event and ends without touching the timer
}

TEST_F(AutoBackupTest, HostPruneOnlyWithAutomaticBackupsOn) {
  for (int i = 1; i <= 4; ++i) plant(std::to_wstring(i), i * kHour);
  BackupTimer timer;
  BackupPolicy p = policy(1, 0, 0);
  p.enabled = false;
  // Automatic backups are off, so the limit of one is not applied and all four files stay.
  EXPECT_EQ(pruneBackups(p, timer, now), 0);
  EXPECT_EQ(names().size(), 4u);
  p.enabled = true;
  std::size_t before = logLinesWith(L"Backups: 3 old backups deleted (the limits in Settings, Backup).");
  EXPECT_EQ(pruneBackups(p, timer, now), 3);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"1"}));
  EXPECT_EQ(logLinesWith(L"Backups: 3 old backups deleted (the limits in Settings, Backup)."), before + 1);
}

TEST_F(AutoBackupTest, BackupOnRequest) {
  Config config(data.path() + L"\\settings.ini");
  config.load(true);
  config.settings.backupFolder = folder;
  // A recognizable value that exists in memory alone until the settings are saved, so finding it
  // in the backup proves the save came first.
  config.settings.chatId = L"777";

  // Standalone: the settings are saved first and then backed up, automatic backups off or not.
  std::wstring message;
  ASSERT_TRUE(backupNow(config, false, data.path(), message)) << message;
  std::vector<BackupEntry> rows = Backups::scan(folder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(message, L"Backup saved: " + folder + L"\\" + rows[0].name);
  BackupContents contents;
  ASSERT_EQ(Backups::read(folder, rows[0].name, contents), L"");
  EXPECT_NE(contents.files.at(0).second.find("ChatId=777"), std::string::npos);

  // In the service nothing is saved: the window saved the file before it asked.
  config.settings.chatId = L"888";
  ASSERT_TRUE(backupNow(config, true, data.path(), message)) << message;
  EXPECT_EQ(readFileBytes(data.path() + L"\\settings.ini").find("ChatId=888"), std::string::npos);

  // A settings file that cannot be written: no backup.
  Config broken(data.path());  // a folder is no file
  broken.settings.backupFolder = folder;
  EXPECT_FALSE(backupNow(broken, false, data.path(), message));
  EXPECT_FALSE(broken.lastError.empty());
  EXPECT_EQ(message, L"No backup was made: the current settings could not be saved first. " + broken.lastError);
  // The two successful calls made one backup apiece, and the failed one added none.
  EXPECT_EQ(Backups::scan(folder).size(), 2u);
}

TEST_F(AutoBackupTest, ResultReportCoversARunOfFailuresOnce) {
  Settings settings;
  settings.backupFolder = folder;
  std::vector<Notice> posted;
  AutoBackupReport::PostNotice post = [&posted](const Notice& notice, bool force) {
    EXPECT_FALSE(force);
    posted.push_back(notice);
    return true;
  };
  int changes = 0;
  auto changed = [&changes] { ++changes; };
  AutoBackupReport report;
  const std::wstring failure = L"Automatic backup failed: Cannot write X: disk full";
  std::size_t failuresBefore = logLinesWith(failure);
  // Three failures in a row give one log line and one notice; `changes` stays 0 because a failure
  // adds no backup to list.
  for (int i = 0; i < 3; ++i) report.report(false, L"Cannot write X: disk full", settings, post, changed);
  EXPECT_TRUE(report.failing());
  EXPECT_EQ(logLinesWith(failure), failuresBefore + 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key, L"backup:failed");
  EXPECT_EQ(changes, 0);

  const std::wstring saved = L"Automatic backup saved: corvantis-backup-z2.json";
  std::size_t savedBefore = logLinesWith(saved);
  report.report(true, L"Automatic backup saved: corvantis-backup-z1.json", settings, post, changed);
  report.report(true, saved, settings, post, changed);
  EXPECT_FALSE(report.failing());
  // The first success after a failure posts the all-clear and the second posts nothing, while both
  // of them log their text and call `changed`.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].key, L"backup:ok");
  EXPECT_EQ(posted[1].text, L"Automatic backups work again.");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(logLinesWith(saved), savedBefore + 1);

  // With [Telegram] Backups off nothing is posted, the rest stays.
  settings.notifyBackups = false;
  report.report(false, L"again", settings, post, changed);
  report.report(true, L"Automatic backup saved: corvantis-backup-z3.json", settings, post, changed);
  EXPECT_EQ(posted.size(), 2u);
  // The success adds one to the earlier two. The failure before it adds nothing, with notices on
  // or off.
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace corvantis
