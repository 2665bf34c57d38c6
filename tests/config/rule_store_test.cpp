// Loading and saving rules.tsv: encodings, kept lines, damaged and unreadable files.
#include "config/rule_store.h"

#include <gtest/gtest.h>

#include "config/rule_fixture.h"
#include "core/handle.h"

namespace corvantis {
namespace {

using test::LogWatch;
using test::readFileBytes;
using test::writeFileBytes;

// These tests put raw bytes in rules.tsv, call the store, and compare four things: the rules in
// memory, the bytes on disk, the log lines, and the fixture's count of announced changes. A load
// replaces the rules in memory when the file can be read. It leaves the file alone unless lines
// hold NUL bytes or the file was cut short. Changes go to memory and then to the file. A failed
// read blocks further changes, while a failed write stays owed, and both stay pending until a
// retry, a change attempt or a load settles them. Several tests hold an open handle in an inner
// block to force such failures.
class RuleLoadTest : public test::RuleStoreFixture {};

// A rule's hash is 64 hex digits in lower case, so one repeated letter makes a valid hash that is
// easy to tell apart.
const std::wstring kHashA(64, L'a');
const std::wstring kHashB(64, L'b');
const std::wstring kHashC(64, L'c');

TEST_F(RuleLoadTest, MissingFileLoadsEmptyAndTheFirstChangeWritesIt) {
  LogWatch log;
  EXPECT_TRUE(store.load());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(store.countOfKind(ListKind::Trust), 0u);
  // Loading must not create the file, because a missing file simply means no rules.
  EXPECT_FALSE(fileExists(rulesPath()));

  const std::wstring program = makeProgram(L"a.exe");
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L"note"));
  EXPECT_EQ(rulesBytes(), rulesFile(ruleLine("trust", sha256Of(program), program, "note")));
}

TEST_F(RuleLoadTest, KeptLinesStayInTheFileAndAreReportedOnce) {
  // Capital digits are legal input, but the store keeps and writes the hash in lower case, as
  // kHashA below shows.
  const std::wstring upper(64, L'A');
  const std::string content = ruleLine("trust", upper, L"C:\\a.exe", "", "kill") +  // line 1
                              "Trust\t" + narrow(kHashB) + "\t\tC:\\b.exe\t\r\n" +   // 2: capital word
                              "\r\n" +                                               // 3: empty
                              "suspend\t" + narrow(kHashB) + "\t\r\n" +              // 4: three fields
                              ruleLine("ignore", kHashC, L"") +                      // 5: no path
                              ruleLine("ignore", kHashC.substr(1), L"C:\\c.exe") +   // 6: 63 digits
                              ruleLine("suspend", L"", L"C:\\d.exe", "n", "tree");   // 7
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  LogWatch log;
  ASSERT_TRUE(store.load());
  const std::wstring notice =
      L"rules.tsv: 4 lines not understood (the first is line 2): kept in the file, not used as rules";
  EXPECT_TRUE(log.has(notice));
  EXPECT_EQ(store.find(kHashA), ListKind::Trust);  // upper-case hash read in lower case
  EXPECT_EQ(store.find(kHashB), std::nullopt);     // kept lines are no rules
  EXPECT_EQ(store.find(kHashC), std::nullopt);
  // Only a suspend rule marked "kill" counts as a block. The "kill" here sits on a trust rule, and
  // the one suspend rule is marked "tree", so there is no path to block.
  EXPECT_FALSE(store.hasBlockPaths());
  EXPECT_EQ(readFileBytes(rulesPath()), content);  // nothing rewritten by a load

  ASSERT_TRUE(store.load());
  EXPECT_EQ(log.count(L"rules.tsv: 4 lines"), 1);  // not repeated at each reload

  EXPECT_TRUE(store.remove(L"C:\\d.exe", ListKind::Suspend));  // a change writes the file
  // The rewrite normalises what it understood and copies the rest byte for byte. The hash turns to
  // lower case, the trust rule loses its meaningless "kill", the empty line goes, and the four
  // kept lines hold their places in the order.
  const std::string expected = ruleLine("trust", kHashA, L"C:\\a.exe") +
                               "Trust\t" + narrow(kHashB) + "\t\tC:\\b.exe\t\r\n" + "suspend\t" + narrow(kHashB) +
                               "\t\r\n" + ruleLine("ignore", kHashC, L"") +
                               ruleLine("ignore", kHashC.substr(1), L"C:\\c.exe");
  EXPECT_EQ(rulesBytes(), rulesFile(expected));
}

TEST_F(RuleLoadTest, HandEditsLoadAndOnlyAFileCutShortIsSetAside) {
  const std::string a = ruleLine("trust", kHashA, L"C:\\a.exe");
  const std::string b = ruleLine("ignore", kHashB, L"C:\\b.exe");
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each character gives little-endian UTF-16, which is right only because the
  // text is plain ASCII.
  for (char ch : rulesFile(a + b)) utf16 += std::string{ch, '\0'};
  // A file counts as cut short only when it has the opening line but no closing line. Text without
  // the opening line is taken as written by hand, and rules after the closing line still count.
  // The last case drops 7 bytes, exactly the length of "# end\r\n", so both of its rule lines are
  // intact.
  const struct {
    const char* what;
    std::string content;
    bool whole;
  } cases[] = {
      {"a rule added after the closing line", rulesFile(a) + b, true},
      {"the opening line taken out", a + b + "# end\r\n", true},
      {"saved by an editor as UTF-16", utf16, true},
      {"the closing line lost", rulesFile(a + b).substr(0, rulesFile(a + b).size() - 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileBytes(rulesPath(), c.content));
    // Clears a file set aside by another case, so the check of its content below does not depend
    // on the order of the cases.
    DeleteFileW((rulesPath() + L".incomplete").c_str());
    LogWatch log;
    ASSERT_TRUE(store.load());
    // The store is shared by all cases, so both rules are still in memory when the cut file is
    // loaded. Finding neither shows that a cut file empties the rules instead of leaving the old
    // ones or using the lines that survived.
    EXPECT_EQ(store.find(kHashA), c.whole ? std::optional(ListKind::Trust) : std::nullopt);
    EXPECT_EQ(store.find(kHashB), c.whole ? std::optional(ListKind::Ignore) : std::nullopt);
    EXPECT_FALSE(store.rulesFileUnreadable());
    // A cut file is moved, not copied: rules.tsv is gone and its exact bytes are under the
    // .incomplete name.
    EXPECT_EQ(fileExists(rulesPath()), c.whole);
    EXPECT_EQ(readFileBytes(rulesPath() + L".incomplete"), c.whole ? std::string() : c.content);
    EXPECT_EQ(log.count(L"rules.tsv is incomplete: "), c.whole ? 0 : 1);
  }
}

TEST_F(RuleLoadTest, Utf16FileIsReadAndWrittenBackAsUtf8AtTheNextChange) {
  const std::string utf8 = ruleLine("trust", kHashA, L"C:\\a.exe", "x") + ruleLine("ignoretree", kHashB, L"C:\\p.exe");
  std::string utf16;  // little-endian, no byte-order mark: found by measuring
  for (char c : utf8) utf16 += std::string{c, '\0'};
  ASSERT_TRUE(writeFileBytes(rulesPath(), utf16));

  LogWatch log;
  ASSERT_TRUE(store.load());
  // The second load finds the same UTF-16 file, and the notice must not be logged again.
  ASSERT_TRUE(store.load());
  EXPECT_EQ(log.count(L"rules.tsv is UTF-16 text: read as such; the next rule change writes it as UTF-8"), 1);
  EXPECT_EQ(store.find(kHashA), ListKind::Trust);
  EXPECT_EQ(store.ignoreScope(kHashB), 2);
  EXPECT_EQ(rulesBytes(), utf16);  // not rewritten by the load

  // There is no suspend rule to clear, yet the call still writes the file, and that is what turns
  // it into UTF-8.
  store.clear(ListKind::Suspend);
  EXPECT_EQ(rulesBytes(), rulesFile(utf8));
}

TEST_F(RuleLoadTest, DamagedLinesAreSetAsideAndTheFileRewrittenWithoutThem) {
  std::string content;
  std::string expected;
  // Ten lines with numbers 3 and 7 damaged leave 8 rules, the two figures the log line must give.
  for (int i = 0; i < 10; ++i) {
    std::wstring hash(64, static_cast<wchar_t>(L'0' + i));
    if (i == 3 || i == 7) {
      // The length is given because a string built from the bare literal would stop at the first
      // NUL: 4 letters, 4 NULs, 3 letters and the line end make 13 bytes.
      content += std::string("susp\0\0\0\0end\r\n", 13);
      continue;
    }
    std::string line = ruleLine("trust", hash, L"C:\\p" + std::to_wstring(i) + L".exe");
    content += line;
    expected += line;
  }
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  LogWatch log;
  ASSERT_TRUE(store.load());
  EXPECT_TRUE(log.has(L"rules.tsv is damaged: 2 lines hold NUL bytes (as a power loss can leave). Those lines are "
                      L"left out and the other 8 rule(s) are used; the damaged file is kept as rules.tsv.damaged"));
  EXPECT_EQ(store.countOfKind(ListKind::Trust), 8u);
  // The copy holds the damaged bytes as they were, so nothing is lost when rules.tsv is rewritten
  // with the good lines.
  EXPECT_EQ(readFileBytes(data.path() + L"\\rules.tsv.damaged"), content);
  EXPECT_EQ(rulesBytes(), rulesFile(expected));

  // The same damage again reuses the copy; other damage gets the next name.
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(fileExists(data.path() + L"\\rules.tsv.damaged-2"));
  // The good rules are the same as before, but the damaged line differs, so the first copy does
  // not match and a second one is needed.
  const std::string other = expected + std::string("\0\r\n", 3);
  ASSERT_TRUE(writeFileBytes(rulesPath(), other));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(readFileBytes(data.path() + L"\\rules.tsv.damaged-2"), other);
  EXPECT_EQ(rulesBytes(), rulesFile(expected));
}

TEST_F(RuleLoadTest, DamagedFileIsNotRewrittenWhenItCannotBeCopiedAside) {
  const std::string content = ruleLine("trust", kHashA, L"C:\\a.exe") + std::string("x\0\r\n", 4);
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  // Every copy name is taken by other content.
  ASSERT_TRUE(writeFileBytes(data.path() + L"\\rules.tsv.damaged", "other"));
  // The plain name and the suffixes 2 to 100 are the 100 names the store may try. With all of them
  // taken by other content, the copy fails with Windows error 80, file exists.
  for (int i = 2; i <= 100; ++i)
    ASSERT_TRUE(writeFileBytes(data.path() + L"\\rules.tsv.damaged-" + std::to_wstring(i), "other"));
  LogWatch log;
  ASSERT_TRUE(store.load());
  // The failed copy does not stop the load: the one good rule is used all the same.
  EXPECT_EQ(store.find(kHashA), ListKind::Trust);
  EXPECT_EQ(log.count(L"rules.tsv is damaged: 1 line holds NUL bytes"), 1);
  EXPECT_EQ(log.count(L"rules.tsv is damaged: 1 line holds NUL bytes (as a power loss can leave). Those lines are left "
                      L"out and the other 1 rule(s) are used; the damaged file could not be copied aside (error 80)"),
            1);
  // With no copy aside, rules.tsv is the only place that still holds the damaged bytes, so the
  // load must not rewrite it.
  EXPECT_EQ(rulesBytes(), content);
}

TEST_F(RuleLoadTest, UnreadableContentKeepsTheRulesInMemoryAndRefusesChanges) {
  const std::wstring program = makeProgram(L"a.exe");
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  // Taken after the add, so that any later difference comes from the failed loads or the refused
  // changes.
  const std::uint64_t revision = store.revision;
  const int changesBefore = changes;

  // The first text is a byte-order mark and three bytes, one and a half characters. Its literal is
  // split because the letter a would otherwise be read as part of the hex escape. The second has a
  // NUL in both lines, so no good line is left; unlike a partly damaged file, it is refused
  // instead of being trimmed to nothing.
  const struct {
    std::string bytes;
    std::wstring reason;
  } cases[] = {
      {std::string("\xFF\xFE" "a\0b", 5),
       L"rules.tsv is UTF-16 text that ends in half a character (the file was cut short)"},
      {std::string("a\0\r\nb\0\r\n", 8),
       L"rules.tsv holds no line that can be read (2 lines hold NUL bytes: damaged, or text in an encoding Corvantis "
       L"does not read); the file is left as it is for you to repair or restore"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileBytes(rulesPath(), c.bytes));
    LogWatch log;
    EXPECT_FALSE(store.load());
    // Loading twice shows that the same reason is logged once. The second case begins while the
    // store is still blocked by the first, and its different reason is logged anew.
    EXPECT_FALSE(store.load());
    EXPECT_EQ(log.count(c.reason + L": the rules in memory stay as they are, and no rule change is taken or saved "
                                   L"until it can be read"),
              1);
    EXPECT_TRUE(store.rulesFileUnreadable());
    EXPECT_TRUE(store.hasPendingWork());
    EXPECT_EQ(store.find(sha256Of(program)), ListKind::Trust);

    // The add tries the file again, fails, and is refused before it touches memory, so the program
    // stays trusted and is not moved to suspend.
    EXPECT_FALSE(store.add(ListKind::Suspend, program, nullptr, L""));
    EXPECT_TRUE(log.has(L"Rule change not taken: " + c.reason));
    EXPECT_EQ(store.find(sha256Of(program)), ListKind::Trust);
    EXPECT_EQ(rulesBytes(), c.bytes);
    // No copy is made here, because the file itself is left in place.
    EXPECT_FALSE(fileExists(data.path() + L"\\rules.tsv.damaged"));
    EXPECT_EQ(store.revision, revision);
    EXPECT_EQ(changes, changesBefore);
  }

  // Repaired by hand: the next second's retry reads it and announces the change.
  ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("ignore", kHashC, L"C:\\c.exe")));
  LogWatch log;
  store.retryPending();
  EXPECT_TRUE(log.has(L"rules.tsv was read again"));
  EXPECT_EQ(changes, changesBefore + 1);
  EXPECT_FALSE(store.rulesFileUnreadable());
  EXPECT_FALSE(store.hasPendingWork());
  // The rules read from the repaired file replace those held through the failure; they are not
  // merged.
  EXPECT_EQ(store.find(sha256Of(program)), std::nullopt);
  EXPECT_EQ(store.find(kHashC), ListKind::Ignore);
}

TEST_F(RuleLoadTest, FileThatCannotBeOpenedIsNeverWrittenOver) {
  const std::string content = ruleLine("trust", kHashA, L"C:\\a.exe");
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  const std::wstring program = makeProgram(L"b.exe");
  {
    // A share mode of 0 makes every other open fail with error 32, a sharing violation, for as
    // long as the block holds the handle.
    Handle holder(CreateFileW(rulesPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    ASSERT_TRUE(holder.valid());
    LogWatch log;
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(log.has(L"rules.tsv cannot be read (error 32): the rules in memory stay as they are, and no rule "
                        L"change is taken or saved until it can be read"));
    EXPECT_FALSE(store.add(ListKind::Trust, program, nullptr, L""));
    // The file is still locked, so this retry fails too and must not announce a change.
    store.retryPending();
    EXPECT_EQ(changes, 0);
  }
  EXPECT_EQ(rulesBytes(), content);
  // A change attempt reads the file first and is taken once it can be read.
  EXPECT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  // The rule from the file comes first and the new one after it, which proves the add read the
  // file before writing. Without that read, the file's rule would be lost.
  EXPECT_EQ(rulesBytes(), rulesFile(content + ruleLine("trust", sha256Of(program), program)));
}

TEST_F(RuleLoadTest, ChangeAttemptThatRereadsTheFileAnnouncesTheNewRules) {
  ASSERT_TRUE(writeFileBytes(rulesPath(), std::string("\xFF\xFE" "a\0b", 5)));
  EXPECT_FALSE(store.load());
  // The file is repaired without a load or a retry, so setTree is the first call to read it.
  ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("trust", kHashA, L"C:\\a.exe", "", "tree")));
  // The marker is already set, so the change itself changes nothing; the rules it read do.
  EXPECT_TRUE(store.setTree(L"C:\\a.exe", true));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(store.isTrustedTree(kHashA));
}

TEST_F(RuleLoadTest, FailedSaveIsLoggedOnceAndRepeatedByTheRetry) {
  ASSERT_TRUE(store.load());
  const std::wstring a = makeProgram(L"a.exe");
  const std::wstring b = makeProgram(L"b.exe");
  // The load found no file, and the handle below opens only an existing one.
  ASSERT_TRUE(writeFileBytes(rulesPath(), ""));
  LogWatch log;
  {
    // Readable, but cannot be replaced: no delete sharing.
    Handle holder(CreateFileW(rulesPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid());
    EXPECT_TRUE(store.add(ListKind::Trust, a, nullptr, L""));  // taken in memory, write owed
    EXPECT_TRUE(store.add(ListKind::Ignore, b, nullptr, L""));
    EXPECT_TRUE(store.hasPendingWork());
    // Two adds mean two failed writes but a single log line; the failed retry below adds none
    // either.
    EXPECT_EQ(log.count(L"rules.tsv could not be written (error "), 1);
    store.retryPending();
    EXPECT_EQ(log.count(L"rules.tsv could not be written (error "), 1);
  }
  // A failed write leaves the old content whole, here an empty file.
  EXPECT_EQ(rulesBytes(), "");
  EXPECT_EQ(store.find(sha256Of(b)), ListKind::Ignore);
  store.retryPending();
  EXPECT_TRUE(log.has(L"rules.tsv was written"));
  EXPECT_FALSE(store.hasPendingWork());
  EXPECT_EQ(rulesBytes(), rulesFile(ruleLine("trust", sha256Of(a), a) + ruleLine("ignore", sha256Of(b), b)));
  EXPECT_EQ(changes, 2);  // the repeated write is no new change
}

TEST_F(RuleLoadTest, ReloadWhileAWriteIsOwedLetsTheFileWin) {
  ASSERT_TRUE(store.load());
  const std::wstring a = makeProgram(L"a.exe");
  const std::string content = ruleLine("suspend", kHashC, L"C:\\c.exe", "", "kill");
  // Another hand writes the file after the store has loaded, so memory and disk now disagree.
  ASSERT_TRUE(writeFileBytes(rulesPath(), content));
  LogWatch log;
  {
    Handle holder(CreateFileW(rulesPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(store.add(ListKind::Trust, a, nullptr, L""));
    // The owed write would replace the suspend rule on disk with the trust rule in memory.
    ASSERT_TRUE(store.hasPendingWork());
  }
  // The load must cancel the owed write, or a later retry would overwrite the rules just read.
  EXPECT_TRUE(store.load());
  EXPECT_TRUE(log.has(L"rules.tsv was read again before a failed write could be repeated: the file's rules count"));
  EXPECT_FALSE(store.hasPendingWork());
  EXPECT_EQ(store.find(sha256Of(a)), std::nullopt);
  // A suspend rule marked "kill" blocks by hash alone or by path alone, and the path is matched
  // without regard to case.
  EXPECT_TRUE(store.isBlocked(kHashC, L""));
  EXPECT_TRUE(store.isBlocked(L"", L"c:\\c.exe"));
  EXPECT_EQ(rulesBytes(), content);
}

TEST_F(RuleLoadTest, ReplaceFromTextRestoresEvenOverAnUnreadableFile) {
  ASSERT_TRUE(writeFileBytes(rulesPath(), std::string("\xFF\xFE" "a\0b", 5)));
  EXPECT_FALSE(store.load());

  // Text with a damaged line is refused as a whole.
  const std::string damaged = ruleLine("trust", kHashA, L"C:\\a.exe") + std::string("x\0\r\n", 4);
  // A load would leave the damaged line out and use the rest, but replacing text is all or
  // nothing.
  EXPECT_FALSE(store.replaceFromText(damaged));
  EXPECT_FALSE(store.replaceFromText(std::string("\xFF\xFE" "a", 3)));
  // So is one that opens as the store writes it but lacks its closing line.
  const std::string whole = rulesFile(ruleLine("trust", kHashA, L"C:\\a.exe"));
  // Cutting 4 bytes from "# end\r\n" leaves "# e", a closing line that is started but not
  // finished.
  EXPECT_FALSE(store.replaceFromText(whole.substr(0, whole.size() - 4)));
  EXPECT_EQ(store.find(kHashA), std::nullopt);
  // None of the three refusals may announce a change.
  EXPECT_EQ(changes, 0);

  // The second line is no rule, yet it does not cause a refusal: it is kept, as in a load.
  const std::string restored = ruleLine("trust", kHashA, L"C:\\a.exe", "", "tree") + "kept line\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : restored) utf16 += std::string{c, '\0'};
  const std::uint64_t revision = store.revision;
  // Unlike add, this succeeds while rules.tsv is still unreadable, because the new text replaces
  // the file and need not be combined with it.
  EXPECT_TRUE(store.replaceFromText(utf16));
  EXPECT_EQ(changes, 1);
  EXPECT_GT(store.revision, revision);
  EXPECT_FALSE(store.rulesFileUnreadable());
  EXPECT_TRUE(store.isTrustedTree(kHashA));
  EXPECT_EQ(rulesBytes(), rulesFile(restored));  // written back as UTF-8
}

}  // namespace
}  // namespace corvantis
