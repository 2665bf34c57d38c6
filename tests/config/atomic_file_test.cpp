/*
 * Checks how files are replaced as a whole, read back, split into lines and judged complete, using
 * real files in a new temporary folder for each test. A replacement goes in two steps: the content
 * is written to a new file beside the target, which is then moved over it, so a failure at any
 * point must leave the old content and no extra file. The tests therefore look at the returned
 * error, the content and the folder listing together. Files held open by a second handle stand in
 * for other programs. The log is the one piece of state shared by the whole process, so it is
 * compared with its size before the call.
 */
#include "config/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/protected_files.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::folderEntries;
using test::writeFileBytes;

TEST(WriteFileReplacingTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const std::wstring target = folder.child(L"rules.tsv");
  // The old content is longer than the new, so a write into the existing file that did not shorten
  // it would leave a tail behind.
  ASSERT_TRUE(writeFileBytes(target, "old content that is longer"));

  EXPECT_EQ(writeFileReplacing(target, "new", 5), 0u);
  EXPECT_EQ(readFileBytes(target), "new");
  // The listing must hold the target and nothing else; a temporary file that was left would show
  // up here whatever its name.
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"rules.tsv"});
}

TEST(WriteFileReplacingTest, EmptyContentGivesAnEmptyFile) {
  TempFolder folder;
  const std::wstring target = folder.child(L"knowngood.txt");
  ASSERT_TRUE(writeFileBytes(target, "something"));
  EXPECT_EQ(writeFileReplacing(target, std::string(), 1), 0u);
  // The size is asked of the file system, which also proves that the file is still there and was
  // not simply removed for empty content.
  WIN32_FILE_ATTRIBUTE_DATA info{};
  ASSERT_TRUE(GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.nFileSizeLow, 0u);
  EXPECT_EQ(folderEntries(folder.path()).size(), 1u);
}

TEST(WriteFileReplacingTest, MissingFolderReportsPathNotFoundAndLeavesNothing) {
  TempFolder folder;
  const std::wstring target = folder.child(L"missing\\rules.tsv");
  // The missing folder is not created on the way: the error comes back and the parent stays empty.
  EXPECT_EQ(writeFileReplacing(target, "x", 0), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(folderEntries(folder.path()).empty());
}

TEST(WriteFileReplacingTest, TargetHeldWithoutDeleteSharingKeepsItsContent) {
  TempFolder folder;
  const std::wstring target = folder.child(L"settings.ini");
  ASSERT_TRUE(writeFileBytes(target, "old"));
  // Shares reading only. Moving another file over the target needs the right to delete it, which
  // this handle withholds until it is closed.
  Handle holder(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());

  auto start = std::chrono::steady_clock::now();
  // The last argument counts the repeats after the first attempt, so 2 means three attempts in
  // all.
  DWORD error = writeFileReplacing(target, "new", 2);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // Which of the two codes a refused move gives depends on the system, so both are accepted.
  EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
  EXPECT_GE(elapsed.count(), 90);  // two waits of 50 ms between three attempts
  holder.reset();
  EXPECT_EQ(readFileBytes(target), "old");
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"settings.ini"});
}

TEST(WriteFileReplacingTest, ThreadsNeverShareATemporaryFile) {
  // Two writers with one temporary name would collide on the exclusive create; every write must
  // succeed and the target must end as one whole content.
  TempFolder folder;
  const std::wstring target = folder.child(L"shared.txt");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // may be captured by reference, as the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      // Each writer has its own letter and length, from 1000 times a to 1003 times d, so a mixture
      // of two writers can be seen in the result.
      const std::string content(1000 + t, static_cast<char>('a' + t));
      // The 20 repeats are for the moves: four threads replace the same target, and one may find
      // it busy for a moment.
      for (int i = 0; i < 10; ++i)
        if (writeFileReplacing(target, content, 20) != 0) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = readFileBytes(target);
  ASSERT_GE(last.size(), 1000u);
  // Any of the four writers may have come last, so the content is compared with its own first
  // letter repeated.
  EXPECT_EQ(last, std::string(last.size(), last[0]));
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"shared.txt"});
}

TEST(WriteFileReplacingTest, ContentLargerThanOneWriteArrivesWhole) {
  // Written in pieces of 1 MiB: the joins between pieces must not lose or repeat a byte.
  TempFolder folder;
  const std::wstring target = folder.child(L"export.json");
  // 3 MiB and 12345 bytes make 3158073: three full pieces and a shorter fourth, so both kinds of
  // piece are covered.
  std::string content((3u << 20) + 12345, '\0');
  // Neighbouring bytes differ (0, 16, 32, 49 and so on), so a byte lost or doubled at a join
  // shifts all that follows and the comparison fails.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  ASSERT_EQ(writeFileReplacing(target, content, 0), 0u);
  EXPECT_EQ(readFileBytes(target), content);
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"export.json"});
}

TEST(WriteFileReplacingTest, AProtectedReplacementGetsTheProtectedDacl) {
  TempFolder folder;
  const std::wstring target = folder.child(L"secrets.ini");
  ASSERT_TRUE(writeFileBytes(target, "old"));
  ASSERT_EQ(writeFileReplacing(target, "new", 0, true), 0u);
  EXPECT_EQ(readFileBytes(target), "new");
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"secrets.ini"});
  // Skipping leaves the test here, so the checks that hold on every platform come before it.
  if (!test::platformKeepsFileDacls()) GTEST_SKIP() << "this platform does not keep file DACLs";
  // READ_CONTROL is the right needed to read the security descriptor; the content is not opened
  // for reading.
  Handle check(CreateFileW(target.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(check);
  EXPECT_TRUE(aclIsProtected(check.get()));
}

// A reader that shares deletion (a scanner, a backup tool) holds the file at the moment of the move:
// the write waits for it instead of failing.
TEST(WriteFileReplacingTest, AReaderHoldingTheTargetOnlyDelaysTheReplacement) {
  TempFolder folder;
  const std::wstring target = folder.child(L"autoruns_seen.tsv");
  ASSERT_TRUE(writeFileBytes(target, "old"));
  Handle reader(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid());
  // Do not put an ASSERT between here and the join: it would return early, and destroying a thread
  // that is not joined ends the whole program.
  std::thread release([&reader] {
    Sleep(120);
    reader.reset();
  });
  // Ten repeats with waits of 50 ms give about 500 ms, well beyond the 120 ms for which the reader
  // holds the file.
  const DWORD error = writeFileReplacing(target, "new", 10);
  release.join();
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(readFileBytes(target), "new");
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"autoruns_seen.tsv"});
}

// A move the target's holder refuses keeps the new file for another attempt, and bytes added to it
// meanwhile go with it; a replacement dropped without a move leaves nothing behind.
TEST(FileReplacementTest, ARefusedMoveKeepsTheNewFileForTheNextAttempt) {
  TempFolder folder;
  const std::wstring target = folder.child(L"frozen.journal");
  ASSERT_TRUE(writeFileBytes(target, "old"));
  FileReplacement replacement;
  // Only the new file is written here. The target keeps its old content until moveOver succeeds.
  ASSERT_EQ(replacement.write(target, "new"), 0u);
  {
    Handle holder(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid());
    const DWORD refused = replacement.moveOver();
    // transient separates errors worth another attempt, such as a target in use, from those that
    // would only come again.
    EXPECT_TRUE(FileReplacement::transient(refused)) << refused;
    EXPECT_TRUE(replacement.pending());
    EXPECT_EQ(readFileBytes(target), "old");
  }
  // Goes to the end of the waiting new file, not to the target. This works only while the
  // replacement is pending, that is, before a successful move.
  EXPECT_EQ(replacement.append(" and more"), 0u);
  EXPECT_EQ(replacement.moveOver(), 0u);
  EXPECT_FALSE(replacement.pending());
  EXPECT_EQ(readFileBytes(target), "new and more");
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"frozen.journal"});

  {
    // The inner block ends the object's life before the checks: its destructor has to remove the
    // file that was written but never moved.
    FileReplacement dropped;
    ASSERT_EQ(dropped.write(target, "never moved"), 0u);
  }
  EXPECT_EQ(readFileBytes(target), "new and more");
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"frozen.journal"});
}

TEST(WriteFileReplacingTest, ATargetThatIsAFolderIsRefusedAndNothingIsLeft) {
  TempFolder folder;
  const std::wstring target = folder.child(L"taken");
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  // Just the failure is tested, not its code. What matters is that the folder stays and the new
  // file does not.
  EXPECT_NE(writeFileReplacing(target, "x", 0), 0u);
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::wstring>{L"taken"});
}

TEST(ReadWholeFileTest, ReadsMoreThanOneBlock) {
  TempFolder folder;
  const std::wstring path = folder.child(L"big.bin");
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFileBytes(path, content));
  // Filled beforehand to show that the read replaces the string instead of adding to it.
  std::string read = "stale";
  EXPECT_EQ(readWholeFile(path, read), 0u);
  EXPECT_EQ(read, content);
}

TEST(ReadFileTest, MissingFileIsReportedAtOnce) {
  TempFolder folder;
  std::string content = "stale";
  auto start = std::chrono::steady_clock::now();
  // Retries are allowed here, yet a file that does not exist is no passing state: the answer has
  // to come within 100 ms, less than the waits of a retried read take.
  EXPECT_EQ(readFile(folder.child(L"none.tsv"), content, true), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(elapsed.count(), 100);
  EXPECT_EQ(readFile(folder.child(L"no\\such.tsv"), content, true), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(ReadFileTest, FileHeldWithoutSharingIsTriedFourTimes) {
  TempFolder folder;
  const std::wstring path = folder.child(L"rules.tsv");
  ASSERT_TRUE(writeFileBytes(path, "x"));
  // With a share mode of 0 nobody else can open the file, not even for reading, for as long as
  // this handle lives.
  Handle holder(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  std::string content;

  auto start = std::chrono::steady_clock::now();
  // Without retries the same error has to come back at once, which gives the measure for the
  // second call.
  EXPECT_EQ(readFile(path, content, false), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  auto once = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(readFile(path, content, true), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  auto retried = std::chrono::steady_clock::now() - start;

  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(once).count(), 100);
  // Four attempts have three waits between them, which must add up to at least 140 ms.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(retried).count(), 140);
  EXPECT_TRUE(content.empty());
}

using Lines = std::vector<std::pair<std::string, int>>;

Lines linesOf(const std::string& text) {
  Lines lines;
  // The views point into the text, so each line is copied to let the result outlive it.
  forEachTextLine(text, [&lines](std::string_view line, int number) { lines.emplace_back(std::string(line), number); });
  return lines;
}

TEST(ForEachTextLineTest, SplitsAndNumbersLines) {
  // In the first case the byte-order mark is a literal of its own: written together, the a would
  // be read as another hex digit of \xBF. The mark is dropped, the empty second line is not
  // reported, and b keeps its number 3. The case with a zero byte gives its length, as the literal
  // would otherwise end at the zero.
  const struct {
    std::string text;
    Lines expected;
  } cases[] = {
      {"\xEF\xBB\xBF" "a\r\n\r\nb", {{"a", 1}, {"b", 3}}},
      {"a\nb\n", {{"a", 1}, {"b", 2}}},
      {"a\r\r\n", {{"a\r", 1}}},                  // only one CR is dropped
      {"\n\n\nx", {{"x", 4}}},                    // empty lines use up their numbers
      {"\r\n", {}},                               // a line of one CR is empty
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB", {{"\xEF\xBB", 1}}},            // half a byte-order mark is text
      {"one\ttwo", {{"one\ttwo", 1}}},            // no final line end
      {std::string("a\0b\n", 4), {{std::string("a\0b", 3), 1}}},  // bytes pass undecoded
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.expected) << c.text;
}

// The opening carries its own line end, while the end line has none: the third member supplies it
// when a text is framed.
constexpr FileEnds kEnds{"# opening\r\n", "# end", "\r\n"};

TEST(FileEndsTest, FramedTextIsWholeAndEveryShorterPieceOfItIsNot) {
  const std::string framed = framedFileText(kEnds, "a\r\nb\r\n");
  EXPECT_EQ(framed, "# opening\r\na\r\nb\r\n# end\r\n");
  EXPECT_EQ(completenessOf(framed, kEnds), FileCompleteness::whole);
  EXPECT_EQ(completenessOf(framedFileText(kEnds, ""), kEnds), FileCompleteness::whole);
  // The framed text has 24 bytes, 2 of them the last line end. Cuts at 22 and 23 still hold all of
  // "# end" and count as whole; those from 1 to 21 do not. The loop starts at 1 because an empty
  // text is unmarked, not cut short.
  for (std::size_t cut = 1; cut < framed.size(); ++cut) {
    // Cut after "# end" the content is all there; only the line end is missing.
    const FileCompleteness expected = cut >= framed.size() - 2 ? FileCompleteness::whole : FileCompleteness::cutShort;
    EXPECT_EQ(completenessOf(framed.substr(0, cut), kEnds), expected) << cut;
  }
}

TEST(FileEndsTest, FilesWithoutTheOpeningAndHandEditsAreJudgedSoundly) {
  // The opening is compared byte for byte, line end included, and decides first: a text that
  // neither starts with it nor is a piece of it is unmarked. With the opening there, the end line
  // is looked for as a line of its own. There a changed line end, trailing blanks or text after it
  // do no harm, but "# ending" or "a # end" does not count.
  const struct {
    std::string text;
    FileCompleteness expected;
  } cases[] = {
      {"", FileCompleteness::unmarked},                                 // no file content at all: as no file
      {"a\r\nb\r\n", FileCompleteness::unmarked},                       // an older version's file
      {"# openin", FileCompleteness::cutShort},                         // a piece of the opening
      {"# other\r\n", FileCompleteness::unmarked},
      {"\xEF\xBB\xBF# opening\r\na\r\n# end\r\n", FileCompleteness::whole},  // saved again with a mark
      {"\xEF\xBB\xBF# open", FileCompleteness::cutShort},
      {"# opening\r\na\r\n# end\r\nadded by hand\r\n", FileCompleteness::whole},
      {"# opening\r\na\r\n# end \t\r\n", FileCompleteness::whole},   // an editor's trailing blanks
      {"# opening\r\na\n# end\n", FileCompleteness::whole},           // line ends changed after the opening
      {"# opening\na\r\n", FileCompleteness::unmarked},                // line ends changed in the opening
      {"# opening\r\na\r\n# ending\r\n", FileCompleteness::cutShort},
      {"# opening\r\na # end\r\n", FileCompleteness::cutShort},        // only a whole line counts
      {"# opening\r\n", FileCompleteness::cutShort},
  };
  for (const auto& c : cases) EXPECT_EQ(completenessOf(c.text, kEnds), c.expected) << c.text;

  // Takes a line as a line reader hands it over, without its newline; a CR left at the end is
  // tolerated.
  EXPECT_TRUE(isFileEndsLine("# opening", kEnds));
  EXPECT_TRUE(isFileEndsLine("# end\r", kEnds));
  EXPECT_FALSE(isFileEndsLine("# end of it", kEnds));
  EXPECT_FALSE(isFileEndsLine("a", kEnds));
  // An opening may have several lines, and each of them counts. The empty rest after its last
  // newline does not, or every blank line would be taken for part of the frame.
  constexpr FileEnds twoLines{"# header 1\n# second\n", "# end", "\n"};
  EXPECT_TRUE(isFileEndsLine("# header 1", twoLines));
  EXPECT_TRUE(isFileEndsLine("# second", twoLines));
  EXPECT_FALSE(isFileEndsLine("", twoLines));
}

TEST(FileEndsTest, AFileCutShortIsMovedAsideUnderAFreeNameAndLogged) {
  TempFolder folder;
  const std::wstring target = folder.child(L"store.tsv");
  // Takes the first name that would be used, so the file has to go to -2 and the earlier one must
  // keep its content.
  ASSERT_TRUE(writeFileBytes(folder.child(L"store.tsv.incomplete"), "earlier"));
  ASSERT_TRUE(writeFileBytes(target, "# opening\r\nhalf"));
  // Earlier tests may have logged lines in the same process, so only the difference is checked.
  const std::size_t linesBefore = Log::instance().snapshot().size();
  EXPECT_EQ(setIncompleteFileAside(target, L"it starts empty."), 0u);
  EXPECT_EQ(readFileBytes(folder.child(L"store.tsv.incomplete")), "earlier");
  EXPECT_EQ(readFileBytes(folder.child(L"store.tsv.incomplete-2")), "# opening\r\nhalf");
  // The old name has to be free afterwards, so that the next read finds no file rather than half
  // of one.
  EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);
  const std::vector<LogLine> lines = Log::instance().snapshot();
  // Stops the test if no line was added; back() below would otherwise look at an older line, or at
  // none.
  ASSERT_EQ(lines.size(), linesBefore + 1);
  EXPECT_EQ(lines.back().level, Level::Warning);
  EXPECT_EQ(lines.back().text, L"store.tsv is incomplete: its end is missing, as a crash or a full disk while it was "
                               L"written leaves a file. It was set aside as store.tsv.incomplete-2 and is not used; "
                               L"it starts empty.");
  // Already gone (another reader set it aside first): nothing more to say.
  EXPECT_EQ(setIncompleteFileAside(target, L"it starts empty."), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Log::instance().snapshot().size(), linesBefore + 1);
}

}  // namespace
}  // namespace corvantis
