// Escaping of the autostart data files' fields and their atomic save.
#include "autostart/data_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

TEST(TsvFieldTest, EscapesAndReadsBack) {
  struct Case {
    std::wstring text;
    std::wstring escaped;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"C:\\x\\y.exe", L"C:\\\\x\\\\y.exe"},
      {L"a\tb\nc\rd", L"a\\tb\\nc\\rd"},
      {std::wstring(L"\x01", 1), L"\\u0001"},
      {L"name\t\U0001F600", L"name\\t\\ud83d\\ude00"},
      {L"ends in \\", L"ends in \\\\"},
      {L"ends in tab\t", L"ends in tab\\t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeTsvField(c.text), c.escaped) << toUtf8(c.text);
    EXPECT_EQ(unescapeTsvField(c.escaped), c.text) << toUtf8(c.escaped);
  }
  const Case reads[] = {
      {L"A", L"\\u0041"},       // an escaped letter
      {L"q", L"\\q"},           // a backslash before any other character is dropped
      {L"u12", L"\\u12"},       // fewer than four after "\u"
      {L"end\\", L"end\\"},     // a backslash at the very end stays
      {L"\ny", L"\\u00axy"},  // four characters taken, hex read up to the first non-hex one
  };
  for (const Case& c : reads) EXPECT_EQ(unescapeTsvField(c.escaped), c.text) << toUtf8(c.escaped);
}

TEST(DataFileWriteTest, ReplacesWholeOrLeavesTheOldFile) {
  test::TempFolder folder;
  const std::wstring path = folder.child(L"file.tsv");
  ASSERT_TRUE(writeDataFileAtomically(path, "first\n", false));
  ASSERT_TRUE(writeDataFileAtomically(path, "second\n", false));
  EXPECT_EQ(test::readFileBytes(path), "second\n");
  // A folder in the way of the move: the old file stays, the temporary one goes.
  const std::wstring blocked = folder.child(L"blocked");
  ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
  EXPECT_FALSE(writeDataFileAtomically(blocked, "x", false));
  std::vector<std::wstring> left = test::folderEntries(folder.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"blocked", L"file.tsv"})) << "no temporary file is left";
  EXPECT_FALSE(ownerCheckRequired(path)) << "a private data folder is never owner-checked";
}

}  // namespace
}  // namespace corvantis
