// The autostart baseline file: its text, read and written, and the load at start.
#include <gtest/gtest.h>

#include "autostart/autostart_monitor.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using Baseline = AutostartMonitor::Baseline;

// The facts are command, image, payload and one digit from the flags, joined by "|". The name is
// filled in to show that it leaves the text alone, and an empty payload still keeps its place,
// hence "||0".
TEST(BaselineTest, EntryTextHoldsTheFourFacts) {
  autostart::Entry entry;
  entry.command = L"\"C:\\a.exe\" /x";
  entry.image = L"C:\\a.exe";
  entry.name = L"not part of it";
  EXPECT_EQ(AutostartMonitor::entryText(entry), L"\"C:\\a.exe\" /x|C:\\a.exe||0");
  // Two flags at once still give a single 1, so the last field is a yes-or-no digit and not the
  // flag value.
  entry.flags = autostart::EntryFlag::disabled | autostart::EntryFlag::running;
  entry.payload = L"p";
  EXPECT_EQ(AutostartMonitor::entryText(entry), L"\"C:\\a.exe\" /x|C:\\a.exe|p|1");
}

TEST(BaselineTest, ParsesLinesOneByOne) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t kinds;
    std::uint32_t parser2;
    std::size_t entries;
  };
  const std::string header = "# Corvantis autostart baseline 1\n";
  // A text whose opening announces the closing line is refused without it, while the older form
  // passes once a line follows the header. Bad numbers and malformed entry lines do not fail the
  // file: "4x" reads as 4, "x" as 0, and 255 is cut to its low five bits, 31.
  const Case cases[] = {
      {"# Corvantis autostart baseline 1\nkinds\t3\n", true, 3, 0, 0},  // an older version's file
      {header, false, 0, 0x1f, 0},  // all a cut left of the opening the program writes
      {header + "# whole when its last line is: # end\nkinds\t3\n", false, 0, 0x1f, 0},  // no closing line
      {header + "# whole when its last line is: # end\nkinds\t3\n# end\n", true, 3, 0, 0},
      {"# Corvantis autostart baseline 1\r\nkinds\t3\r\nparser2\t1\r\nk\t5\tt\r\n", true, 3, 1, 1},
      {header + "kinds\t255\n", true, 31, 0, 0},
      {header + "kinds\tx\nparser2\t4x\n", true, 0, 4, 0},
      {header + "a\t1\tt\textra\n\t1\tt\nk\t1\n", true, 0, 0, 0},  // four fields, empty key, two fields
      {"# Corvantis autostart baseline 2\nkinds\t3\n", false, 0, 0x1f, 0},
      {"\xEF\xBB\xBF" + header + "kinds\t3\n", false, 0, 0x1f, 0},
      {"", false, 0, 0x1f, 0},
  };
  for (const Case& c : cases) {
    Baseline baseline;
    // None of the rows expects 7, so a value left over from before the parse would show, even
    // where the text is refused.
    baseline.kinds = 7;
    EXPECT_EQ(Baseline::parse(c.text, baseline), c.ok) << c.text;
    EXPECT_EQ(baseline.kinds, c.kinds) << c.text;
    EXPECT_EQ(baseline.parser2, c.parser2) << c.text;
    EXPECT_EQ(baseline.entries.size(), c.entries) << c.text;
  }
  // A repeated key is replaced whole by its later line, time and text together.
  Baseline twice;
  ASSERT_TRUE(Baseline::parse(header + "k\t1\tfirst\nk\t2\tsecond\n", twice));
  EXPECT_EQ(twice.entries[L"k"].text, L"second");
  EXPECT_EQ(twice.entries[L"k"].firstSeen, 2u);
}

TEST(BaselineTest, OddTextsSurviveAndSavesAreStable) {
  Baseline baseline;
  baseline.kinds = 0x11;
  baseline.parser2 = 0x3;
  baseline.unread.insert(L"0|hkcu_run|s-1|");
  // Fields in the file are parted by tabs, so tabs, backslashes and control characters inside keys
  // and texts have to survive the round trip.
  baseline.entries[L"0|b|tab\there|"] = {L"cmd|img||0", 132000000000000000ull};
  baseline.entries[L"0|a|back\\slash\\"] = {L"ctl\x02|x|y|1", 0};
  baseline.entries[L"0|a|"] = {L"ends in tab\t", 1};
  test::TempFolder folder;
  const std::wstring path = folder.child(L"autoruns_seen.tsv");
  ASSERT_TRUE(AutostartMonitor::saveBaseline(path, baseline));
  const std::string first = test::readFileBytes(path);
  // rfind with position 0 can match at the very start alone. "0|a|" was added last but is written
  // first, so the order does not follow insertion.
  EXPECT_EQ(first.rfind("# Corvantis autostart baseline 1\n# whole when its last line is: # end\nkinds\t17\n"
                        "parser2\t3\nunread\t0|hkcu_run|s-1|\n0|a|\t",
                        0),
            0u)
      << first;
  EXPECT_EQ(first.substr(first.size() - 7), "\n# end\n");
  Baseline read;
  // Starts as true so that the load has to clear it for a whole file.
  bool setAside = true;
  ASSERT_TRUE(AutostartMonitor::loadBaseline(path, read, setAside));
  EXPECT_FALSE(setAside);
  EXPECT_EQ(read.kinds, baseline.kinds);
  EXPECT_EQ(read.parser2, baseline.parser2);
  EXPECT_EQ(read.unread, baseline.unread);
  ASSERT_EQ(read.entries.size(), 3u);
  for (const auto& [key, entry] : baseline.entries) {
    EXPECT_EQ(read.entries[key].text, entry.text) << toUtf8(key);
    EXPECT_EQ(read.entries[key].firstSeen, entry.firstSeen);
  }
  ASSERT_TRUE(AutostartMonitor::saveBaseline(path, read));
  EXPECT_EQ(test::readFileBytes(path), first);
  EXPECT_FALSE(AutostartMonitor::loadBaseline(folder.child(L"missing.tsv"), read, setAside));
}

}  // namespace
}  // namespace corvantis
