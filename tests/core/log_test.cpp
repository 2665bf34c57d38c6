/*
 * Runs Log against real files in temporary folders and checks both places a line goes to: the ring
 * in memory, read with snapshot and linesSince, and the file, read back as bytes. With remote
 * hooks set, write and clear go to the hooks and leave both alone. Lines written under a user's
 * cause go to a second file in the users folder and draw on an hourly amount, while records go to
 * the service's own file and fold their repeats. Those tests move the clock by hand. The last ones
 * prune folders of files whose ages were set.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::writeFileBytes;

// 86,400 seconds of 10,000,000 units each, the unit of FILETIME, so it can be taken from
// nowFileTime() directly.
constexpr std::uint64_t kDay = 864000000000ull;  // 100-ns units

// True for folders too, which the tests of open and of pruning use. A path whose attributes cannot
// be read counts as missing, whatever the reason.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Splits at CR LF only, so a bare LF inside a text does not begin a new line. The last CR LF adds
// no empty line: "a\r\nb\r\n" gives two.
std::vector<std::string> fileLines(const std::wstring& path) {
  std::string bytes = readFileBytes(path);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(pos));  // a line without CR LF: the test will notice
      break;
    }
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Takes the last four characters off, so the path must end in ".log": "x.log" becomes "x.1.log".
std::wstring rotatedOf(const std::wstring& path) { return path.substr(0, path.size() - 4) + L".1.log"; }

// A line in the file: 14 digits, a blank, the mark, a blank, the text, CR LF.
std::size_t fileLineLength(const std::string& utf8Text) { return 14 + 1 + 1 + 1 + utf8Text.size() + 2; }

// Gives a file the age a pruning test needs. A failed open or a failed SetFileTime returns false,
// so callers can assert on it.
bool setLastWrite(const std::wstring& path, std::uint64_t time) {
  Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // FILETIME holds the 64-bit time as two halves, the low 32 bits first; the first cast cuts the
  // high ones off on purpose.
  FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  return file && SetFileTime(file.get(), nullptr, nullptr, &ft);
}

TEST(LogTest, LinesBeforeOpenStayInTheRing) {
  TempFolder folder;
  Log log;
  log.write(Level::Info, L"early");
  EXPECT_TRUE(log.path().empty());
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(log.snapshot()[0].text, L"early");

  log.open(folder.child(L"logs\\nested"));
  // The folder is made at once; the file only with the first line.
  EXPECT_TRUE(exists(folder.child(L"logs\\nested")));
  // path() already names the file although nothing is on disk yet, so a run that writes no line
  // leaves no empty file behind.
  EXPECT_FALSE(exists(log.path()));
  log.write(Level::Info, L"later");
  // One line, not two: "early" stays in the ring and is not written to the file afterwards.
  EXPECT_EQ(fileLines(log.path()).size(), 1u);
}

TEST(LogTest, FileLinesCarryStampMarkAndUtf8Text) {
  TempFolder folder;
  Log log;
  log.open(folder.path());
  // The + 1 skips the backslash after the folder. What is left is 14 digits and ".log", 18
  // characters.
  const std::wstring name = log.path().substr(folder.path().size() + 1);
  ASSERT_EQ(name.size(), 18u) << name;
  EXPECT_EQ(name.substr(14), L".log");

  struct Case {
    Level level;
    std::wstring text;
    const char* mark;
  };
  // A level outside the enumeration must still give a line, with the mark of Info. The LF in
  // "two\nlines" goes to the file as it is; only the end of the line is CR LF.
  const Case cases[] = {
      {Level::Info, L"info", "-"},
      {Level::Success, L"[app.exe:42] good \u00e4\u20ac", "+"},
      {Level::Warning, L"two\nlines", "!"},
      {Level::Action, L"[tool.exe] added", "#"},
      {static_cast<Level>(7), L"odd level", "-"},
  };
  for (const Case& c : cases) log.write(c.level, c.text);

  const std::string bytes = readFileBytes(log.path());
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
  // Walks the bytes instead of using fileLines, so that stray bytes between two lines would show.
  // After the last case pos must be the size of the file, which rules out anything behind it.
  std::size_t pos = 0;
  for (const Case& c : cases) {
    const std::string expectedTail = std::string(" ") + c.mark + " " + toUtf8(c.text) + "\r\n";
    ASSERT_LE(pos + 14 + expectedTail.size(), bytes.size());
    // The cast matters: isdigit is undefined for a negative value other than EOF, and a char above
    // 0x7F can be negative.
    for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(bytes[pos + i])));
    EXPECT_EQ(bytes.substr(pos + 14, expectedTail.size()), expectedTail);
    pos += 14 + expectedTail.size();
  }
  EXPECT_EQ(pos, bytes.size());

  // The ring keeps the caller's text unchanged and a local time of day with milliseconds.
  std::vector<LogLine> ring = log.snapshot();
  ASSERT_EQ(ring.size(), std::size(cases));
  EXPECT_EQ(ring[2].text, L"two\nlines");
  EXPECT_EQ(ring[2].level, Level::Warning);
  // Two digits each for hours, minutes and seconds, three for milliseconds and three separators
  // make 12 characters, with the colon at 2 and the point at 8.
  ASSERT_EQ(ring[0].time.size(), 12u);
  EXPECT_EQ(ring[0].time[2], L':');
  EXPECT_EQ(ring[0].time[8], L'.');
}

TEST(LogTest, RotatesWhenTheNextLineWouldPassMaxSize) {
  TempFolder folder;
  Log log;
  const std::string text(31, 'x');
  // 14 + 3 + 31 + 2 is 50 bytes, so maxSize is 150 and three lines fill the file exactly.
  const std::size_t line = fileLineLength(text);
  log.maxSize = 3 * line;
  log.open(folder.path());
  const std::wstring current = log.path();
  const std::wstring rotated = rotatedOf(current);

  for (int i = 0; i < 3; ++i) log.write(Level::Info, fromUtf8(text));
  // Exactly maxSize bytes: the file keeps them.
  EXPECT_EQ(readFileBytes(current).size(), 3 * line);
  EXPECT_FALSE(exists(rotated));

  // This line is 57 bytes long, and 150 + 57 is over 150, so the full file is moved aside before
  // the line is written. The next 50 bytes bring the new file to 107; "sixth", with 56, would make
  // 163 and rotates again.
  log.write(Level::Info, L"fourth " + fromUtf8(text));
  EXPECT_EQ(fileLines(rotated).size(), 3u);
  ASSERT_EQ(fileLines(current).size(), 1u);
  EXPECT_NE(fileLines(current)[0].find("fourth"), std::string::npos);

  // A second rotation in the same run replaces the first ".1.log".
  log.write(Level::Info, fromUtf8(text));
  log.write(Level::Info, L"sixth " + fromUtf8(text));
  std::vector<std::string> second = fileLines(rotated);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find("fourth"), std::string::npos);
  ASSERT_EQ(fileLines(current).size(), 1u);
  EXPECT_NE(fileLines(current)[0].find("sixth"), std::string::npos);
}

TEST(LogTest, FirstLineAfterSetPathNeverRotates) {
  TempFolder folder;
  Log log;
  log.maxSize = 500;
  const std::wstring path = folder.child(L"20250131080512.log");
  ASSERT_TRUE(writeFileBytes(path, std::string(2000, 'o')));
  // The file behind this path is already four times maxSize. Setting the path must not move it,
  // and neither may the first line, as the test checks below.
  log.setPath(path);
  EXPECT_EQ(log.path(), path);

  log.write(Level::Info, L"first");  // the size is still unknown: it is learned here
  EXPECT_FALSE(exists(folder.child(L"20250131080512.1.log")));
  EXPECT_EQ(readFileBytes(path).size(), 2000 + fileLineLength("first"));

  // The size is known by now, 2000 + 24 bytes, so this line rotates. The old content moves whole,
  // the first line with it, and the new file holds this one alone.
  log.write(Level::Info, L"second");
  EXPECT_EQ(readFileBytes(folder.child(L"20250131080512.1.log")).size(), 2000 + fileLineLength("first"));
  EXPECT_EQ(fileLines(path).size(), 1u);

  // An empty path turns the file off while the ring goes on taking lines.
  log.setPath(L"");
  log.write(Level::Info, L"ring only");
  EXPECT_EQ(fileLines(path).size(), 1u);
  EXPECT_EQ(log.snapshot().back().text, L"ring only");
}

TEST(LogTest, MaxSizeZeroTurnsRotationOff) {
  TempFolder folder;
  Log log;
  // Zero has to be treated as no limit. Taken as a size, each of the 20 lines would pass it and
  // rotate the file.
  log.maxSize = 0;
  log.open(folder.path());
  for (int i = 0; i < 20; ++i) log.write(Level::Info, L"line");
  EXPECT_EQ(fileLines(log.path()).size(), 20u);
  EXPECT_FALSE(exists(rotatedOf(log.path())));
}

TEST(LogTest, LinesAreWrittenEvenWhenTheFileWasDeletedMeanwhile) {
  TempFolder folder;
  Log log;
  log.open(folder.path());
  log.write(Level::Info, L"one");
  // The file is never held open, so another program may delete it between lines.
  ASSERT_TRUE(DeleteFileW(log.path().c_str()));
  // This write has to create the file again; the line is neither lost nor put off until the next
  // open.
  log.write(Level::Info, L"two");
  ASSERT_EQ(fileLines(log.path()).size(), 1u);
  EXPECT_NE(fileLines(log.path())[0].find("two"), std::string::npos);
}

TEST(LogTest, RingKeepsTheLast5000LinesWithTheirNumbers) {
  Log log;
  // Only the difference is checked, so the test does not depend on where the counter starts.
  const std::uint64_t changesBefore = log.changes;
  for (int i = 1; i <= 5001; ++i) log.write(Level::Info, L"line " + std::to_wstring(i));
  EXPECT_EQ(log.changes - changesBefore, 5001u);

  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::vector<LogLine> all = log.linesSince(0, first, next);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(next, 5002u);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().text, L"line 2");
  EXPECT_EQ(all.back().text, L"line 5001");
  EXPECT_EQ(log.snapshot().size(), 5000u);

  // maxLines defaults to no limit. A null firstText or lastText leaves that check out, which the
  // cases with no lines need, since front and back must not be called on an empty vector.
  struct Case {
    std::uint64_t after;
    std::size_t count;
    const wchar_t* firstText;
    std::size_t maxLines = SIZE_MAX;
    const wchar_t* lastText = nullptr;
  };
  const Case cases[] = {
      {0, 5000, L"line 2"},     {1, 5000, L"line 2"},      {2, 5000, L"line 2"},
      {5000, 2, L"line 5000"},  {5001, 1, L"line 5001"},   {5002, 0, nullptr},
      {999999, 0, nullptr},     {0, 1000, L"line 2", 1000, L"line 1001"},
      {3000, 10, L"line 3000", 10, L"line 3009"},          {5000, 2, L"line 5000", 10, L"line 5001"},
      {100, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::vector<LogLine> got = log.linesSince(c.after, first, next, c.maxLines);
    ASSERT_EQ(got.size(), c.count) << c.after;
    if (c.firstText) {
      EXPECT_EQ(got.front().text, c.firstText) << c.after;
    }
    if (c.lastText) {
      EXPECT_EQ(got.back().text, c.lastText) << c.after;
    }
    // These are the bounds of the ring, not of the lines returned. A reader that took 10 lines
    // from 3000 has to go on at 3010; going on at next, 5002, would skip the rest.
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(next, 5002u);
  }
}

TEST(LogTest, ClearKeepsCounting) {
  Log log;
  for (int i = 0; i < 3; ++i) log.write(Level::Info, L"x");
  const std::uint64_t changesBefore = log.changes;
  log.clear();
  // Clearing counts as one change though it adds no line, so a reader that watches the counter
  // learns of it.
  EXPECT_EQ(log.changes, changesBefore + 1);
  EXPECT_TRUE(log.snapshot().empty());
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  EXPECT_TRUE(log.linesSince(0, first, next).empty());
  // With the ring empty, first equals next. The numbers go on at 4 instead of starting over, so a
  // reader that had read up to 4 gets exactly the line written afterwards.
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(next, 4u);
  log.write(Level::Info, L"after clear");
  std::vector<LogLine> got = log.linesSince(4, first, next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, L"after clear");
  EXPECT_EQ(next, 5u);
}

TEST(LogTest, RemoteHooksForwardAndLeaveRingAndFileAlone) {
  TempFolder folder;
  Log log;
  log.open(folder.path());
  log.write(Level::Info, L"local");
  const std::uint64_t changesBefore = log.changes;

  std::vector<std::pair<Level, std::wstring>> forwarded;
  int clears = 0;
  // The first hook takes the place of write, the second that of clear. Level and text arrive as
  // the caller gave them, without stamp or mark.
  log.setRemote([&](Level level, const std::wstring& text) { forwarded.emplace_back(level, text); },
                [&] { ++clears; });
  log.write(Level::Action, L"[a.exe:7] held");
  log.clear();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].first, Level::Action);
  EXPECT_EQ(forwarded[0].second, L"[a.exe:7] held");
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(log.snapshot().size(), 1u);  // neither the write nor the clear reached the ring
  EXPECT_EQ(fileLines(log.path()).size(), 1u);
  // The counter follows the ring, so a forwarded line does not count as a change here.
  EXPECT_EQ(log.changes, changesBefore);

  // The hook runs outside the lock, so it may call into the log without a dead-lock.
  log.setRemote([&](Level, const std::wstring& text) { forwarded.emplace_back(Level::Info, log.path()); }, {});
  log.write(Level::Info, L"x");
  EXPECT_EQ(forwarded.size(), 2u);

  // Empty hooks bring back the local way: the next line goes to the ring and the file again, which
  // then hold "local" and "local again".
  log.setRemote({}, {});
  log.write(Level::Info, L"local again");
  EXPECT_EQ(log.snapshot().size(), 2u);
  EXPECT_EQ(fileLines(log.path()).size(), 2u);
}

// A line as it would come from the service. Time and level are fixed, since the tests that use it
// look only at texts and numbers.
LogLine lineOf(const std::wstring& text) { return LogLine{L"00:00:00.000", Level::Info, text}; }

TEST(LogTest, AppendRemoteMergesOrReplaces) {
  Log log;
  const std::uint64_t changes0 = log.changes;
  // The arguments are the sender's first and next, the lines, and whether to replace what is held.
  // The lines end just before next, so a, b and c are 10, 11 and 12. The whole call counts as one
  // change, not three.
  log.appendRemote(10, 13, {lineOf(L"a"), lineOf(L"b"), lineOf(L"c")}, true);
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::vector<LogLine> got = log.linesSince(0, first, next);
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(next, 13u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(log.changes, changes0 + 1);

  // The service has dropped its lines below 12 meanwhile: the window drops them too.
  log.appendRemote(12, 15, {lineOf(L"d"), lineOf(L"e")}, false);
  // d and e end before 15, so they are 13 and 14. First is now 12, which drops a (10) and b (11)
  // and leaves c, d and e.
  got = log.linesSince(0, first, next);
  EXPECT_EQ(first, 12u);
  EXPECT_EQ(next, 15u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, L"c");
  EXPECT_EQ(got[2].text, L"e");
  got = log.linesSince(14, first, next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, L"e");

  // Replacing after a service restart: the numbers follow the service.
  log.appendRemote(1, 2, {lineOf(L"restart")}, true);
  // The numbers went back from 15 to 2, which only works because the call replaced the ring
  // instead of adding to it.
  got = log.linesSince(0, first, next);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(next, 2u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, L"restart");
}

TEST(LogTest, AppendRemoteKeepsTheRingBounded) {
  Log log;
  std::vector<LogLine> many;
  for (int i = 0; i < 4000; ++i) many.push_back(lineOf(L"l" + std::to_wstring(i)));
  log.appendRemote(1, 4001, many, true);
  // Together 8000 lines, numbered 1 to 8000. The ring keeps the last 5000, so first becomes 3001
  // even though the sender still has its lines from 1.
  log.appendRemote(1, 8001, many, false);
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::vector<LogLine> got = log.linesSince(0, first, next);
  EXPECT_EQ(got.size(), 5000u);
  EXPECT_EQ(first, 3001u);
  EXPECT_EQ(next, 8001u);
  EXPECT_EQ(got.back().text, L"l3999");
}

TEST(LogTest, ConcurrentWritersKeepLinesWholeAndNumbered) {
  TempFolder folder;
  Log log;
  log.open(folder.path());
  // Four threads with 150 lines each make 600. The file can match the ring line by line only if a
  // line enters both as one step; otherwise two threads could swap places in one of them.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 150; ++i) log.write(Level::Info, L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines = fileLines(log.path());
  ASSERT_EQ(lines.size(), 600u);
  std::vector<LogLine> ring = log.snapshot();
  ASSERT_EQ(ring.size(), 600u);
  // The file and the ring show the lines in the same order.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(17), toUtf8(ring[i].text));
  // Thread and line number make each text unique, so 600 distinct texts mean that no line was lost
  // and another written twice.
  std::set<std::wstring> distinct;
  for (const LogLine& line : ring) distinct.insert(line.text);
  EXPECT_EQ(distinct.size(), 600u);
}

TEST(LogTest, WrappersWriteTheirLevelsToTheProcessLog) {
  Log& log = Log::instance();
  EXPECT_EQ(&log, &Log::instance());
  logInfo(L"w info");
  logGood(L"w good");
  logError(L"w error");
  logAtLevel3(L"w action");
  std::vector<LogLine> ring = log.snapshot();
  ASSERT_GE(ring.size(), 4u);
  // Other tests in the same process may have written to this log too, so only its last four lines
  // are compared.
  const Level expected[] = {Level::Info, Level::Success, Level::Warning, Level::Action};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ring[ring.size() - 4 + i].level, expected[i]);
  EXPECT_EQ(ring.back().text, L"w action");
}

// The lines users cause: kept apart from the service's own, and held to an amount an hour each.
class LogCauseTest : public ::testing::Test {
 protected:
  // The clock is set before open, so the log runs on the test's time from the start. The body runs
  // after the members are set up, so now is already 1000 when the log first asks.
  LogCauseTest() {
    log.setClock([this] { return now; });
    log.open(folder.path());
  }
  // Builds the path by itself instead of asking usersPath(), so that the two can be compared.
  std::wstring usersFile() const { return folder.child(L"users\\" + fileNameOf(log.path())); }
  // The lines of a file that contain the text.
  static std::size_t linesWith(const std::wstring& path, const std::string& text) {
    // A line counts once, however often the text occurs in it.
    std::size_t found = 0;
    for (const std::string& line : fileLines(path)) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  // Writes `count` lines of the text as the cause; how many were written.
  std::size_t writeAs(const std::wstring& cause, const std::wstring& text, std::size_t count) {
    // The cause belongs to the current thread until tag goes out of scope. The loop goes on after
    // a refusal, so lines over the amount are counted as left out.
    ScopedLogCause tag(cause);
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) written += log.write(Level::Action, text) ? 1 : 0;
    return written;
  }

  // Declared before the log, so it is destroyed after it.
  TempFolder folder;
  Log log;
  std::uint64_t now = 1000;
};

TEST_F(LogCauseTest, LinesAUserCausesGoToTheUsersFileOfTheSameName) {
  EXPECT_EQ(userLogCause(L"S-1-5-21-1-2-3-1001"), L"user S-1-5-21-1-2-3-1001");
  EXPECT_EQ(userLogCause(L""), L"");
  EXPECT_EQ(log.usersPath(), usersFile());
  log.write(Level::Info, L"service started");
  {
    ScopedLogCause user(userLogCause(L"S-1-5-21-1-2-3-1001"));
    log.write(Level::Action, L"CHANGED autostart entry");
    {
      // An empty cause overrides the user's within this block. When it ends the outer cause must
      // come back, not an empty one, as the check after the block shows.
      ScopedLogCause own(L"");  // the service's own line within
      EXPECT_EQ(ScopedLogCause::current(), L"");
      log.write(Level::Action, L"[a.exe:7] suspended");
    }
    EXPECT_EQ(ScopedLogCause::current(), L"user S-1-5-21-1-2-3-1001");
  }
  log.write(Level::Info, L"after");

  const std::vector<std::string> own = fileLines(log.path());
  ASSERT_EQ(own.size(), 3u);
  EXPECT_NE(own[0].find(" - service started"), std::string::npos);
  EXPECT_NE(own[1].find(" # [a.exe:7] suspended"), std::string::npos);
  const std::vector<std::string> users = fileLines(usersFile());
  ASSERT_EQ(users.size(), 1u);
  // fileLines has taken the CR LF off, and fileLineLength counts it, hence the + 2.
  EXPECT_EQ(users[0].size() + 2, fileLineLength("CHANGED autostart entry")) << "the same line format";
  EXPECT_NE(users[0].find(" # CHANGED autostart entry"), std::string::npos);
  // The ring shows every line in order, as before.
  std::vector<std::wstring> ring;
  for (const LogLine& line : log.snapshot()) ring.push_back(line.text);
  EXPECT_EQ(ring, (std::vector<std::wstring>{L"service started", L"CHANGED autostart entry", L"[a.exe:7] suspended",
                                              L"after"}));

  // The users file follows the path: a users folder beside the file, with the same name in it.
  // Without a path there is no users file either.
  log.setPath(folder.child(L"20250131080512.log"));
  EXPECT_EQ(log.usersPath(), folder.child(L"users\\20250131080512.log"));
  log.setPath(L"");
  EXPECT_EQ(log.usersPath(), L"");
}

TEST_F(LogCauseTest, EachCauseWritesItsAmountAnHourAndWhatWasLeftOutIsCounted) {
  const std::wstring text(4000, L'c');
  const std::size_t perHour = static_cast<std::size_t>(Log::kCauseUnitsPerHour / (text.size() + 19));
  EXPECT_EQ(writeAs(L"user A", text, perHour + 70), perHour);
  EXPECT_EQ(writeAs(L"user B", text, perHour + 1), perHour) << "A's flood costs B nothing";
  EXPECT_EQ(linesWith(usersFile(), "ccc"), 2 * perHour);
  // One line of the service's says so at the first line left out, none for the others.
  EXPECT_EQ(linesWith(log.path(), "Log: user A has caused 524,288 characters of lines within an hour"), 1u);
  EXPECT_EQ(linesWith(log.path(), "Log: user B has caused"), 1u);
  EXPECT_EQ(fileLines(log.path()).size(), 2u);

  // Both hours began at 1000, so this is one millisecond short of their end. One more reaches the
  // full hour, which already counts as over.
  now += HourlyBudget::kHourMs - 1;
  log.settleBudgets();
  EXPECT_EQ(fileLines(log.path()).size(), 2u) << "the hour is not over yet";
  now += 1;
  log.write(Level::Info, L"next");  // any line tells first what the ended hours left out
  const std::vector<std::string> own = fileLines(log.path());
  // The two notices from before, one report for each user and "next". The reports come first, so
  // "next" is the last line.
  ASSERT_EQ(own.size(), 5u);
  EXPECT_EQ(linesWith(log.path(), "! Log: 70 lines caused by user A were left out in its last hour, over its 524,288 "
                                  "characters an hour."),
            1u);
  EXPECT_EQ(linesWith(log.path(), "! Log: 1 line caused by user B was left out in its last hour"), 1u);
  EXPECT_NE(own[4].find("next"), std::string::npos);
  log.settleBudgets();
  EXPECT_EQ(fileLines(log.path()).size(), 5u) << "each hour is reported once";
  EXPECT_EQ(writeAs(L"user A", text, 1), 1u) << "a new hour";
}

// Records of what users did to what the service holds: always in the service's own file, the
// repeats of one kind by one user folded into one line a minute.
TEST_F(LogCauseTest, RecordsSurviveASpentHourAndRepeatsFoldIntoOneLineAMinute) {
  const std::wstring alice = userLogCause(L"S-1-5-21-1-2-3-1001");
  const std::wstring bob = userLogCause(L"S-1-5-21-1-2-3-1002");
  // Alice has spent her hour of lines.
  const std::wstring text(4000, L'c');
  // 524,288 / 4000 + 1 is 132 lines, two more than the 130 that fit with their 19 extra units, so
  // the hour is surely spent.
  writeAs(alice, text, Log::kCauseUnitsPerHour / text.size() + 1);
  ASSERT_EQ(linesWith(log.path(), "has caused"), 1u);
  {
    ScopedLogCause tag(alice);  // the thread's cause does not matter
    // The second argument is the kind, by which repeats are recognised; the third is the line
    // itself, written only when the record is not folded. The result tells which of the two
    // happened.
    EXPECT_TRUE(log.record(alice, L"The activity list was cleared",
                           L"The activity list was cleared at the request of pid 7."));
  }
  EXPECT_EQ(linesWith(log.path(), "- The activity list was cleared at the request of pid 7."), 1u);

  struct Step {
    const std::wstring* user;
    const wchar_t* kind;
    std::uint64_t after;  // ms after the step before
    bool written;         // a line of its own
  };
  // A minute is kept for each pair of user and kind. Alice's repeats fold into her first record,
  // while her other kind and Bob's first record begin minutes of their own.
  const Step steps[] = {
      {&alice, L"The activity list was cleared", 1000, false},  // a repeat within the minute
      {&alice, L"The activity list was cleared", 1000, false},
      {&alice, L"The log was cleared", 0, true},                // another kind
      {&bob, L"The activity list was cleared", 0, true},        // another user
      {&bob, L"The activity list was cleared", 0, false},
  };
  for (const Step& step : steps) {
    now += step.after;
    EXPECT_EQ(log.record(*step.user, step.kind, std::wstring(step.kind) + L" at the request of pid 8."), step.written)
        << step.kind;
  }
  EXPECT_EQ(linesWith(log.path(), "cleared at the request of pid 8."), 2u);
  EXPECT_EQ(linesWith(log.path(), "more time"), 0u) << "the minutes are not over";

  // Alice's first minute ends: its two repeats are told in one line, as soon as the log settles.
  now += ActionRecord::kMinuteMs - 2000;
  // The clock now stands exactly one minute after Alice's first record, at 1000. Bob's began at
  // 3000, so his single repeat is still held back.
  log.settleBudgets();
  EXPECT_EQ(linesWith(log.path(), "- The activity list was cleared at the request of user S-1-5-21-1-2-3-1001: 2 more "
                                  "times in the last minute."),
            1u);
  EXPECT_EQ(linesWith(log.path(), "more time"), 1u) << "bob's minute began two seconds later";
  now += 2000;
  EXPECT_TRUE(log.record(alice, L"The activity list was cleared", L"The activity list was cleared again."))
      << "a new minute begins with a line of its own";
  EXPECT_EQ(linesWith(log.path(), "The activity list was cleared at the request of user S-1-5-21-1-2-3-1002: 1 more "
                                  "time in the last minute."),
            1u)
      << "the next record tells the minutes that are over first";
  EXPECT_EQ(linesWith(log.path(), "cleared again."), 1u);
  EXPECT_EQ(linesWith(log.path(), "The log was cleared at the request of user"), 0u) << "no repeats, no line";
  // Records never landed in the users file, not even the one made while the thread carried Alice's
  // cause.
  EXPECT_EQ(linesWith(usersFile(), "cleared"), 0u);
}

// A flood of records from one user adds two lines a minute to the service's own file.
TEST_F(LogCauseTest, AFloodOfRecordsStaysSmall) {
  const std::wstring user = userLogCause(L"S-1-5-21-1-2-3-1001");
  std::size_t written = 0;
  for (int minute = 0; minute < 3; ++minute) {
    // 10,000 records 5 ms apart take 50 seconds, and the step after the loop fills the minute up.
    // So the first record of a round begins a new minute and 9,999 fold into it.
    for (int i = 0; i < 10000; ++i) {
      written += log.record(user, L"The file records were cleared", L"The file records were cleared.") ? 1 : 0;
      now += 5;
    }
    now += ActionRecord::kMinuteMs - 50000;
  }
  // Rounds one and two are told by the first record of the round after them; the third has none
  // after it and needs this call. Three lines and three folded ones make six.
  log.settleBudgets();
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(fileLines(log.path()).size(), 6u);
  EXPECT_EQ(linesWith(log.path(), ": 9,999 more times in the last minute."), 3u);
}

// The line a minute's repeats fold into names what each was done to, as many as fit a line, and
// then how many more there were: a flood stays one short line, and no name is lost without a count.
TEST_F(LogCauseTest, AFoldedLineNamesWhatTheRepeatsWereDoneTo) {
  const std::wstring user = userLogCause(L"S-1-5-21-1-2-3-1001");
  // User, kind and line stay the same, so only time decides what folds; the names are what the
  // record was done to.
  const auto deleted = [&](std::initializer_list<std::wstring> names) {
    return log.record(user, L"Backups were deleted", L"Backups were deleted.", names);
  };
  EXPECT_TRUE(deleted({L"first.json"}));
  EXPECT_FALSE(deleted({L"a.json", L"b.json"}));
  EXPECT_FALSE(deleted({L"c.json"}));
  now += ActionRecord::kMinuteMs;
  log.settleBudgets();
  // The count is of records, the list of names: two repeats bring three names. first.json is
  // missing from the list because its record had a line of its own.
  EXPECT_EQ(linesWith(log.path(), "- Backups were deleted at the request of user S-1-5-21-1-2-3-1001: 2 more times in "
                                  "the last minute (a.json, b.json, c.json)."),
            1u);

  // A flood: the names that fit, then a count of the rest.
  const std::wstring name(40, L'n');
  EXPECT_TRUE(deleted({L"first.json"}));
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(deleted({name}));
  now += ActionRecord::kMinuteMs;
  log.settleBudgets();
  const std::vector<std::string> lines = fileLines(log.path());
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_NE(last.find(": 10,000 more times in the last minute (" + std::string(40, 'n') + ", "), std::string::npos);
  // Only the characters of the names count towards the limit, not the ", " between them; the bound
  // on the length below allows 2 * named for those. Equal names are not merged, so the rest is
  // 10,000 - named.
  const std::size_t named = ActionRecord::kFoldedNameChars / name.size();
  EXPECT_NE(last.find(" and " + toUtf8(formatCount(10000 - named)) + " more)."), std::string::npos) << last;
  EXPECT_LT(last.size(), ActionRecord::kFoldedNameChars + 2 * named + 300);
}

TEST_F(LogCauseTest, LinesUsersCauseNeverRotateTheServicesOwnLinesOff) {
  // Each user writes 40 lines of 319 bytes, 12,760 in all and well within the hourly amount. The
  // 50 users together write 638,000 bytes, enough to rotate one shared file of 8192 bytes many
  // times over.
  log.maxSize = 8192;
  log.write(Level::Info, L"Corvantis service started");
  for (int user = 0; user < 50; ++user) {
    EXPECT_EQ(writeAs(userLogCause(L"S-1-5-21-9-" + std::to_wstring(user)), std::wstring(300, L'u'), 40), 40u);
    if (user == 25) log.write(Level::Action, L"[probe.exe:42] suspended");
  }
  const std::vector<std::string> own = fileLines(log.path());
  ASSERT_EQ(own.size(), 2u);
  EXPECT_NE(own[0].find("Corvantis service started"), std::string::npos);
  EXPECT_FALSE(exists(rotatedOf(log.path())));
  // The users' file rotated by itself, within the same size.
  EXPECT_TRUE(exists(rotatedOf(usersFile())));
  EXPECT_LE(readFileBytes(usersFile()).size(), 8192u);
}

TEST_F(LogCauseTest, OpenPrunesTheUsersFolderByTheSameRules) {
  const std::wstring users = folder.child(L"users");
  // Succeeds only because the open in the constructor did not make the users folder. The second
  // open below then finds the two old files and removes the one with a name of 14 digits.
  ASSERT_TRUE(CreateDirectoryW(users.c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(users + L"\\20240101000000.log", "x"));
  ASSERT_TRUE(setLastWrite(users + L"\\20240101000000.log", nowFileTime() - 31 * kDay));
  ASSERT_TRUE(writeFileBytes(users + L"\\notes.log", "x"));
  ASSERT_TRUE(setLastWrite(users + L"\\notes.log", nowFileTime() - 31 * kDay));
  log.open(folder.path());
  EXPECT_FALSE(exists(users + L"\\20240101000000.log"));
  EXPECT_TRUE(exists(users + L"\\notes.log"));
}

// Fills a folder with files of chosen ages and prunes it. One moment, now_, serves both for the
// ages and for the call, so the time a test takes cannot shift a file over a limit.
class LogPruneTest : public ::testing::Test {
 protected:
  std::wstring make(const std::wstring& name, std::uint64_t lastWrite) {
    std::wstring path = folder_.child(name);
    EXPECT_TRUE(writeFileBytes(path, "x"));
    // Has to come after the content, since writing sets the time to the present.
    EXPECT_TRUE(setLastWrite(path, lastWrite));
    return path;
  }
  bool has(const std::wstring& name) const { return exists(folder_.child(name)); }
  // stampName(100, L".log") gives "00000000000100.log". That is no real date, which does no harm:
  // the age comes from the last write, and the name only has to have 14 digits.
  static std::wstring stampName(int n, const wchar_t* suffix) {
    wchar_t digits[16];
    swprintf(digits, 16, L"%014d", n);
    return std::wstring(digits) + suffix;
  }

  TempFolder folder_;
  const std::uint64_t now_ = nowFileTime();
};

TEST_F(LogPruneTest, KeepsTheTwentyNewestOfAtMostThirtyDays) {
  // 22 files an hour apart, the newest first: names and ".1.log" both count.
  for (int i = 0; i < 22; ++i) make(stampName(100 + i, i % 3 == 0 ? L".1.log" : L".log"), now_ - (i + 1) * 36000000000ull);
  make(stampName(200, L".log"), now_ - 31 * kDay);
  make(stampName(201, L".log"), now_ + kDay);  // in the future: kept, and counts as the newest
  pruneLogFolder(folder_.path(), now_);

  EXPECT_TRUE(has(stampName(201, L".log")));
  for (int i = 0; i < 22; ++i) {
    // The file from the future takes one of the 20 places, so 19 of these 22 stay, i from 0 to 18.
    // The other three go although they are less than a day old.
    EXPECT_EQ(has(stampName(100 + i, i % 3 == 0 ? L".1.log" : L".log")), i < 19) << i;
  }
  EXPECT_FALSE(has(stampName(200, L".log")));
}

TEST_F(LogPruneTest, OldFilesGoEvenWhenFew) {
  make(L"20250101000000.log", now_ - 31 * kDay);
  make(L"20250102000000.1.log", now_ - 31 * kDay);
  make(L"20250103000000.log", now_ - 29 * kDay);
  // With three files the limit of twenty plays no part; age alone removes the two of 31 days and
  // leaves the one of 29.
  pruneLogFolder(folder_.path(), now_);
  EXPECT_FALSE(has(L"20250101000000.log"));
  EXPECT_FALSE(has(L"20250102000000.1.log"));
  EXPECT_TRUE(has(L"20250103000000.log"));
}

TEST_F(LogPruneTest, OtherFilesAreNeverTouched) {
  // Far past the thirty days, so a file that stays does so because of its name.
  const std::uint64_t old = now_ - 100 * kDay;
  const wchar_t* foreign[] = {
      L"2025010100000.log",     // 13 digits
      L"202501010000000.log",   // 15 digits
      L"20250101000000.LOG",    // upper-case suffix
      L"20250101000000.2.log",  // not ours
      L"2025010100000a.log",
      L"notes.log",
      L"20250101000000.log.txt",
  };
  for (const wchar_t* name : foreign) make(name, old);
  ASSERT_TRUE(CreateDirectoryW(folder_.child(L"20250102000000.log").c_str(), nullptr));
  pruneLogFolder(folder_.path(), now_);
  for (const wchar_t* name : foreign) EXPECT_TRUE(has(name)) << name;
  EXPECT_TRUE(has(L"20250102000000.log"));
}

TEST_F(LogPruneTest, EqualTimesKeepTheLaterName) {
  const std::uint64_t same = now_ - kDay;
  // 21 files, one too many, with nothing but the name to choose by. A fixed rule for ties keeps
  // the result from depending on the order in which the folder is listed.
  for (int i = 0; i < 21; ++i) make(stampName(300 + i, L".log"), same);
  pruneLogFolder(folder_.path(), now_);
  EXPECT_FALSE(has(stampName(300, L".log")));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(has(stampName(300 + i, L".log"))) << i;
}

TEST_F(LogPruneTest, OpenPrunesBeforeItsOwnFileExists) {
  // The + i sets the times 100 ns apart. File 399, a day older, is the 21st and the one to go.
  for (int i = 0; i < 20; ++i) make(stampName(400 + i, L".log"), now_ - kDay + i);
  make(stampName(399, L".log"), now_ - 2 * kDay);
  Log log;
  log.open(folder_.path());
  EXPECT_FALSE(has(stampName(399, L".log")));
  log.write(Level::Info, L"new run");
  EXPECT_TRUE(exists(log.path()));
  // The new file makes 21, yet none of the 20 is removed: the limit is applied when the log is
  // opened, not with its first line.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(has(stampName(400 + i, L".log"))) << i;
}

}  // namespace
}  // namespace corvantis
