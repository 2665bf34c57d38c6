// Autostart marks: the file's text, removal stamps and their expiry, and a marks file that exists
// but cannot be read (held open without sharing by the test).
#include "autostart/marks.h"

#include <gtest/gtest.h>

#include "core/handle.h"
#include "core/text.h"
#include "engine/engine_test_support.h"
#include "support/temp_folder.h"

namespace corvantis::autostart {
namespace {

// Takes marks through their life: rendered as tab-separated text, parsed back, stamped when their
// entry is gone, expired, and finally stored in a real file. The first three tests work in memory,
// the fixture tests on disk. That a path is unreadable, and which changes are waiting for it, is
// remembered by Marks between calls. The last test therefore depends on its order: failed load,
// refused write, noted changes, retry, merge, write.
constexpr char kHeader[] = "# Corvantis autostart marks 1\n";

// Builds a mark with fixed values that the expected texts below rely on: time 5, the same program
// throughout, and the key repeated as the name.
Mark mark(MarkType type, const std::wstring& key, const std::wstring& sha256 = L"") {
  Mark m;
  m.type = type;
  m.kind = Kind::LoginItems;
  m.time = 5;
  m.key = key;
  m.sha256 = sha256;
  m.program = L"c:\\p\\a.exe";
  m.name = key;
  return m;
}

TEST(MarksTest, RenderedAndParsedBack) {
  Mark watch = mark(MarkType::watch, L"0|hkcu_run||a");
  watch.host = L"c:\\windows\\system32\\wscript.exe";
  watch.name = L"tab\there \U0001F600";
  Mark stamped = watch;
  stamped.key = L"0|hkcu_run||b";
  stamped.removedAt = 77;
  const std::vector<Mark> marks = {mark(MarkType::flagged, L"4|ifeo||x", L"ab"), watch, stamped};
  const std::string text = Marks::render(marks);
  // The fields are type, kind, time, key, hash, program, host and name. The empty host leaves two
  // tabs in a row, backslashes are doubled, and a mark without a stamp ends after its name.
  EXPECT_NE(text.find("flagged\t0\t5\t4|ifeo||x\tab\tc:\\\\p\\\\a.exe\t\t4|ifeo||x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tab\\there \\ud83d\\ude00\n"), std::string::npos);
  EXPECT_NE(text.find("\\ude00\t77\n"), std::string::npos);
  EXPECT_EQ(Marks::parse(text), marks);
  // The cut takes away the final line break. Nothing at all is returned then, not even the marks
  // whose lines are still whole.
  EXPECT_TRUE(Marks::parse(text.substr(0, text.size() - 3)).empty()) << "without its closing line it was cut short";
  std::string crlf;
  // Tabs and line breaks within values are escaped, so each newline here is a line end. A carriage
  // return left by the parser would stick to the last field and break the comparison.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Marks::parse(crlf), marks);
}

TEST(MarksTest, DamagedLinesAreSkipped) {
  struct Case {
    std::string line;
    bool taken;
  };
  const Case cases[] = {
      {"watch\t0\t1\tk\t\t\t\tn", true},
      {"trusted\tx\t1\tk\t\t\t\tn", true},              // a kind that is no number reads as 0
      {"flagged\t0\t1\tk\t\t\t\tn\t9", true},           // a ninth field on another type is ignored
      {"Watch\t0\t1\tk\t\t\t\tn", false},
      {"watch\t5\t1\tk\t\t\t\tn", false},
      {"watch\t-1\t1\tk\t\t\t\tn", false},
      {"watch\t0\t1\t\t\t\t\tn", false},
      {"watch\t0\t1\tk\t\t\t\tn\t1\t2", false},
      {"watch\t0\t1\tk", false},
  };
  for (const Case& c : cases) {
    // A line needs eight fields, and a tenth makes it invalid. The type must match in case, the
    // key must not be empty, and the kinds 5 and -1 are refused. A bad line costs itself and not
    // the file.
    EXPECT_EQ(Marks::parse(kHeader + c.line + "\n").size(), c.taken ? 1u : 0u) << c.line;
  }
  EXPECT_EQ(Marks::parse(kHeader + std::string("flagged\t0\t1\tk\t\t\t\tn\t9\n"))[0].removedAt, 0u);
  // The first line must match exactly: another format number, or a byte order mark in front of it,
  // makes the whole text count as empty.
  EXPECT_TRUE(Marks::parse("# Corvantis autostart marks 2\nwatch\t0\t1\tk\t\t\t\tn\n").empty());
  EXPECT_TRUE(Marks::parse("\xEF\xBB\xBF# Corvantis autostart marks 1\nwatch\t0\t1\tk\t\t\t\tn\n").empty());
  std::string many = kHeader;
  for (int i = 0; i < 600; ++i) many += "trusted\t0\t" + std::to_string(i) + "\tk" + std::to_string(i) + "\t\t\t\tn\n";
  const std::vector<Mark> last = Marks::parse(many);
  ASSERT_EQ(last.size(), 512u);
  // Of 600 lines the last 512 are kept, so the first 88, k0 to k87, fall away.
  EXPECT_EQ(last.front().key, L"k88");
}

TEST(MarksTest, StampsAndExpiry) {
  std::vector<Mark> marks = {mark(MarkType::watch, L"k"), mark(MarkType::quarantined, L"k"),
                             mark(MarkType::trusted, L"other")};
  const std::uint64_t stampTime = 1000000000000ull;
  // Stamping a key marks its watch as removed and deletes its quarantined mark. The mark with the
  // other key is untouched, so three become two. The result tells whether something changed.
  EXPECT_TRUE(AutorunMarks::stampKey(marks, L"k", stampTime));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].removedAt, stampTime);
  EXPECT_FALSE(AutorunMarks::stampKey(marks, L"k", stampTime + 5)) << "a stamped watch keeps its time";
  EXPECT_FALSE(AutorunMarks::dropExpired(marks, stampTime + 5990000000ull));
  // A stamp expires at an age of 6000000000; ten million earlier it was still kept. The trusted
  // mark has no stamp and therefore stays.
  EXPECT_TRUE(AutorunMarks::dropExpired(marks, stampTime + 6000000000ull));
  ASSERT_EQ(marks.size(), 1u);
  std::vector<Mark> future = {mark(MarkType::watch, L"f")};
  // A removedAt of 0 means "not stamped", so a stamp at time 0 has to be stored as another value.
  AutorunMarks::stampKey(future, L"f", 0);
  EXPECT_EQ(future[0].removedAt, 1u) << "time 0 stamps 1";
  future[0].removedAt = stampTime;
  EXPECT_TRUE(AutorunMarks::dropExpired(future, stampTime - 1)) << "a stamp in the future goes at once";
}

// GoogleTest builds a new fixture for each test, so each gets its own folder. The marks file does
// not exist until a test writes it.
class MarksFileTest : public ::testing::Test {
 protected:
  std::wstring path() const { return folder.child(L"autorun_marks.tsv"); }
  test::TempFolder folder;
};

TEST_F(MarksFileTest, MissingFileStartsEmptyAndIsWritten) {
  // Starts as true so that the check below proves that load really sets it to false.
  bool setAside = true;
  EXPECT_TRUE(Marks::load(path(), &setAside).empty());
  EXPECT_FALSE(setAside);
  // A missing file is not an unreadable one: there is nothing to lose, and the write below is
  // allowed.
  EXPECT_FALSE(Marks::isUnreadable(path()));
  const std::vector<Mark> marks = {mark(MarkType::watch, L"k")};
  ASSERT_TRUE(Marks::writeAtomically(path(), marks));
  std::vector<Mark> read;
  EXPECT_EQ(Marks::readFile(path(), read), Marks::readOk);
  EXPECT_EQ(read, marks);
  EXPECT_EQ(test::readFileBytes(path()).back(), '\n');
}

TEST_F(MarksFileTest, UnreadableFileIsNeverWrittenAndItsChangesAreReplayed) {
  ASSERT_TRUE(Marks::writeAtomically(path(), {mark(MarkType::quarantined, L"old"), mark(MarkType::watch, L"gone"),
                                              mark(MarkType::trusted, L"moved"), mark(MarkType::flagged, L"both")}));
  const std::string before = test::readFileBytes(path());
  {
    // Share mode 0 refuses other opens while this handle lives. It closes at the end of the block,
    // which makes the file readable again for the retry.
    Handle locked(CreateFileW(path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked.valid());
    test::LogWatch log;
    EXPECT_TRUE(Marks::load(path(), nullptr).empty());
    EXPECT_EQ(log.count(L"Autostart: autorun_marks.tsv is there but could not be read."), 1u);
    EXPECT_TRUE(Marks::isUnreadable(path()));
    // The marks in memory are empty because the load failed. Writing them would wipe out the four
    // marks in the file, so the write is refused.
    EXPECT_FALSE(Marks::writeAtomically(path(), {}));
    std::vector<Mark> read;
    EXPECT_FALSE(Marks::retryRead(path(), read));
    // The file cannot take changes now, so they are noted for later: drop the quarantined mark of
    // "old", stamp "gone" with 99, and rename "moved" to "new".
    Marks::notePendingChange(path(), {MarkChange::dropMarks, L"old", markTypeBit(MarkType::quarantined), 0, L""});
    Marks::notePendingChange(path(), {MarkChange::entryRemoved, L"gone", 0, 99, L""});
    Marks::notePendingChange(path(), {MarkChange::keyMoved, L"moved", 0, 0, L"new"});
  }
  EXPECT_EQ(test::readFileBytes(path()), before);

  std::vector<Mark> fileMarks;
  ASSERT_TRUE(Marks::retryRead(path(), fileMarks));
  EXPECT_FALSE(Marks::isUnreadable(path()));
  std::vector<Mark> engine = {mark(MarkType::flagged, L"both", L"engine's"), mark(MarkType::watch, L"fresh")};
  // The noted changes are applied to the file's marks before the two lists are joined. Of the
  // file's four, "old" goes, "gone" and "new" remain, and "both" yields to the engine's copy; with
  // "fresh" that makes four.
  Marks::mergeFromFile(path(), engine, fileMarks);
  ASSERT_EQ(engine.size(), 4u);
  EXPECT_EQ(engine[0].key, L"gone");
  EXPECT_EQ(engine[0].removedAt, 99u);
  EXPECT_EQ(engine[1].key, L"new");
  EXPECT_EQ(engine[2].sha256, L"engine's") << "the engine's mark of the same type and key wins";
  EXPECT_EQ(engine[3].key, L"fresh");
  ASSERT_TRUE(Marks::writeAtomically(path(), engine));
  // Once readable, changes are no longer remembered.
  Marks::notePendingChange(path(), {MarkChange::dropMarks, L"gone", 0xF, 0, L""});
  std::vector<Mark> again = engine;
  // The file list is empty, so a change would show in the engine's marks. "gone" survives, which
  // proves that the drop noted above was not kept.
  Marks::mergeFromFile(path(), again, {});
  EXPECT_EQ(again, engine);
}

}  // namespace
}  // namespace corvantis::autostart
