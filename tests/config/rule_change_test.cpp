// Rule changes: moves within a family, markers, notes, and the forwarding hooks of a window
// connected to the service.
#include "config/rule_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "config/rule_fixture.h"
#include "core/paths.h"

namespace corvantis {
namespace {

using test::LogWatch;
using test::writeFileBytes;

// Loads the store before each test while no rules.tsv exists yet. Loading succeeds, creates no
// file and leaves the change counter at 0, so tests can compare `changes` and the file's existence
// against that start. No hooks are set here, so changes are made and written by the store itself.
class RuleChangeTest : public test::RuleStoreFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(store.load()); }
};

// A hash can hold one rule in each of two families: the program lists (Trust, Suspend, Ignore) and
// the parent lists (IgnoreChildren, IgnoreTree). Adding within a family replaces that family's
// rule and leaves the other family alone.
TEST_F(RuleChangeTest, AddingMovesAProgramWithinItsFamily) {
  const std::wstring program = makeProgram(L"tool.exe");
  const std::wstring sha = sha256Of(program);

  ASSERT_TRUE(store.add(ListKind::Suspend, program, nullptr, L"from explorer"));
  ASSERT_TRUE(store.setKill(program, true));
  ASSERT_TRUE(store.add(ListKind::IgnoreChildren, program, nullptr, L"parent"));
  // This rule is added after the Suspend rule and before the move, so the file's line order can
  // show whether the moved rule keeps its old place or goes to the end.
  const std::wstring other = makeProgram(L"other.exe");
  ASSERT_TRUE(store.add(ListKind::Ignore, other, nullptr, L""));
  // With an empty path key the answer can come from the hash alone.
  EXPECT_TRUE(store.isBlocked(sha, L""));

  // Suspend (blocked) to Trust: the old rule goes, the note is carried over, the marker is dropped.
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  EXPECT_EQ(store.find(sha), ListKind::Trust);
  // Here both the hash and the path key are passed, so the block must be gone from both lookups. A
  // leftover path entry would go on blocking a program that is now trusted.
  EXPECT_FALSE(store.isBlocked(sha, pathKey(program)));
  EXPECT_FALSE(store.hasBlockPaths());
  EXPECT_EQ(store.countOfKind(ListKind::Suspend), 0u);
  EXPECT_EQ(store.ignoreScope(sha), 1);  // the other family keeps its rule
  // The Suspend line was first in the file. Its Trust successor comes last, behind the rule for
  // the other program, with the carried-over note and no marker field.
  EXPECT_EQ(rulesBytes(), rulesFile(ruleLine("ignorechildren", sha, program, "parent") +
                                    ruleLine("ignore", sha256Of(other), other) +
                                    ruleLine("trust", sha, program, "from explorer")));
}

// Adding to the list a program is already on updates its rule in place of making a second one. A
// non-empty note replaces the old one, and markers stay because the kind did not change.
TEST_F(RuleChangeTest, AddingAgainKeepsOneRuleWithTheNewNoteAndTheOldMarkers) {
  const std::wstring program = makeProgram(L"tool.exe");
  ASSERT_TRUE(store.add(ListKind::Suspend, program, nullptr, L"old"));
  ASSERT_TRUE(store.setKill(program, true));
  ASSERT_TRUE(store.add(ListKind::Suspend, program, nullptr, L"new"));
  std::vector<Rule> rules = store.listOfKind(ListKind::Suspend);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].note, L"new");
  EXPECT_TRUE(rules[0].kill);

  // The move to Trust takes the note "new" along from the Suspend rule, since the note given here
  // is empty. The second Trust add also gives an empty note, which keeps the existing note and the
  // tree marker rather than clearing them.
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  ASSERT_TRUE(store.setTree(program, true));
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  EXPECT_TRUE(store.isTrustedTree(sha256Of(program)));
  EXPECT_EQ(store.listOfKind(ListKind::Trust)[0].note, L"new");
}

// Rules are matched by content hash, so two files with the same bytes are one program to the
// store. The later add decides both the list and the path that is shown, even across the lists of
// a family.
TEST_F(RuleChangeTest, SameContentUnderAnotherPathReplacesTheRule) {
  const std::wstring first = makeProgram(L"a.exe", "same bytes");
  const std::wstring copy = makeProgram(L"b.exe", "same bytes");
  ASSERT_TRUE(store.add(ListKind::Ignore, first, nullptr, L""));
  ASSERT_TRUE(store.add(ListKind::Suspend, copy, nullptr, L""));
  std::vector<Rule> suspended = store.listOfKind(ListKind::Suspend);
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].path, copy);
  EXPECT_EQ(store.countOfKind(ListKind::Ignore), 0u);
}

TEST_F(RuleChangeTest, InvalidInputIsRefusedWithoutAWrite) {
  const std::wstring program = makeProgram(L"a.exe");
  // A default FileHashes is not marked valid. The next one is marked valid but has one digit too
  // few, so the store has to check the digest itself and not just the flag.
  FileHashes invalid;
  FileHashes shortHash{std::wstring(63, L'a'), L"", 1, true};
  FileHashes upper{std::wstring(64, L'A'), L"", 1, true};
  // Each row should fail for its own reason. The TAB row brings valid hashes, so its refusal can't
  // come from a file that could not be read. TAB and line breaks separate fields and lines in
  // rules.tsv, so one inside a path or note would break the saved rule apart.
  const struct {
    const wchar_t* name;
    std::wstring path;
    const FileHashes* hashes;
    std::wstring note;
  } cases[] = {
      {L"empty path", L"", nullptr, L""},
      {L"TAB in path", L"C:\\a\tb.exe", &upper, L""},
      {L"line break in note", program, nullptr, L"one\r\ntwo"},
      {L"missing file", programs() + L"\\missing.exe", nullptr, L""},
      {L"hashes not valid", program, &invalid, L""},
      {L"63 digits", program, &shortHash, L""},
  };
  LogWatch log;
  for (const auto& c : cases) EXPECT_FALSE(store.add(ListKind::Trust, c.path, c.hashes, c.note)) << c.name;
  // A refused add leaves no trace: no file, no announcement and no log line. The caller has the
  // false return value and nothing else to go by.
  EXPECT_FALSE(fileExists(rulesPath()));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(log.lines().empty());

  // Given hashes in upper case are taken in lower case, without hashing the file.
  ASSERT_TRUE(store.add(ListKind::Trust, L"C:\\not\\there.exe", &upper, L""));
  // The path given does not exist, so the add can succeed only by using the hashes it was handed.
  // The lookup with 64 small letters shows the form in which they were stored.
  EXPECT_EQ(store.find(std::wstring(64, L'a')), ListKind::Trust);
}

TEST_F(RuleChangeTest, AddManyTakesTheReadablePathsWithOneWrite) {
  const std::wstring readable = makeProgram(L"ok.exe");
  const std::vector<std::wstring> paths = {L"", programs() + L"\\missing.exe", readable};
  // The result vector starts with one stale true. The store has to replace its contents with one
  // entry for each path, in the order of the input, and not append to it.
  std::vector<bool> added = {true};
  const std::uint64_t revision = store.revision;
  // The empty and the missing path are skipped without failing the batch. The return value counts
  // the paths taken, here 1 of 3, and the revision and the announcement each move by one for the
  // whole call.
  EXPECT_EQ(store.addMany(ListKind::Trust, paths, true, &added), 1);
  EXPECT_EQ(added, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(store.revision, revision + 1);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(store.isTrustedTree(sha256Of(readable)));

  // An empty batch still empties the result vector, so flags from the previous call can't be read
  // as answers to this one.
  EXPECT_EQ(store.addMany(ListKind::Trust, {}, false, &added), 0);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(store.addMany(ListKind::Ignore, {L"", L"C:\\no\\such.exe"}, false, &added), 0);
  EXPECT_EQ(added, (std::vector<bool>{false, false}));
  // Neither batch above added a rule, so the count stays where the first batch left it.
  EXPECT_EQ(changes, 1);

  // The tree marker is for Trust rules only.
  EXPECT_EQ(store.addMany(ListKind::Suspend, {readable}, true, nullptr), 1);
  // The program had a Trust rule with the tree marker. Moving it to Suspend takes that rule away,
  // and the requested marker is not put on the new one, so no trusted tree remains.
  EXPECT_FALSE(store.listOfKind(ListKind::Suspend)[0].tree);
  EXPECT_FALSE(store.hasTrustedTrees());
}

// The return value of setTree and setKill tells whether a fitting rule was found, not whether
// something changed. Writes and announcements happen just when the marker really differs.
TEST_F(RuleChangeTest, MarkersReportWhetherTheProgramHasARuleAndWriteOnlyChanges) {
  const std::wstring program = makeProgram(L"a.exe");
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  const int changesBefore = changes;
  const std::uint64_t revision = store.revision;

  EXPECT_TRUE(store.setTree(program, false));  // found, unchanged: no write, no announcement
  EXPECT_EQ(changes, changesBefore);
  EXPECT_EQ(store.revision, revision);
  EXPECT_FALSE(store.setKill(program, true));  // no Suspend rule
  EXPECT_FALSE(store.setTree(programs() + L"\\other.exe", true));
  EXPECT_EQ(changes, changesBefore);

  // The path key matches whatever the case and separators.
  std::wstring shouted = program;
  // Upper-casing the whole path gives a spelling that differs from the saved one but leads to the
  // same path key.
  for (wchar_t& c : shouted) c = static_cast<wchar_t>(towupper(c));
  EXPECT_TRUE(store.setTree(shouted, true));
  EXPECT_EQ(changes, changesBefore + 1);
  EXPECT_TRUE(store.isTrustedTree(sha256Of(program)));
  // The file still has the path as it was first added. The spelling used to find a rule does not
  // overwrite the saved one.
  EXPECT_EQ(rulesBytes(), rulesFile(ruleLine("trust", sha256Of(program), program, "", "tree")));
}

TEST_F(RuleChangeTest, RemoveAndClear) {
  // The same program goes on one list of each family, so that a removal from one can be seen to
  // spare the other.
  const std::wstring program = makeProgram(L"a.exe");
  ASSERT_TRUE(store.add(ListKind::Ignore, program, nullptr, L""));
  ASSERT_TRUE(store.add(ListKind::IgnoreTree, program, nullptr, L""));

  // Off the program lists only.
  EXPECT_TRUE(store.remove(program));
  EXPECT_EQ(store.find(sha256Of(program)), std::nullopt);
  // Scope 2 is the answer for IgnoreTree. Removing without a kind has left that rule in place, and
  // naming the kind is what takes it off.
  EXPECT_EQ(store.ignoreScope(sha256Of(program)), 2);
  EXPECT_TRUE(store.remove(program, ListKind::IgnoreTree));
  EXPECT_EQ(store.ignoreScope(sha256Of(program)), 0);

  // A path on no list changes nothing: nothing is written or announced.
  DeleteFileW(rulesPath().c_str());
  const int changesBefore = changes;
  EXPECT_FALSE(store.remove(L"C:\\nowhere.exe"));
  EXPECT_FALSE(store.remove(program, ListKind::Trust));
  EXPECT_EQ(changes, changesBefore);
  // The file was deleted before the two failed removals, so a needless save would have brought it
  // back.
  EXPECT_FALSE(fileExists(rulesPath()));

  ASSERT_TRUE(store.add(ListKind::Suspend, program, nullptr, L""));
  ASSERT_TRUE(store.add(ListKind::IgnoreChildren, program, nullptr, L""));
  // Clearing works on one list, not on a family and not on a program: the rule for the same
  // program on a parent list stays.
  store.clear(ListKind::Suspend);
  EXPECT_EQ(store.countOfKind(ListKind::Suspend), 0u);
  EXPECT_EQ(store.countOfKind(ListKind::IgnoreChildren), 1u);
}

// Notes are matched by path and not by hash, and a pair reaches every rule with that path, in both
// families.
TEST_F(RuleChangeTest, SetParentsRewritesNotesByPathIgnoringCase) {
  const std::wstring a = makeProgram(L"a.exe");
  const std::wstring b = makeProgram(L"b.exe");
  ASSERT_TRUE(store.add(ListKind::Trust, a, nullptr, L"old"));
  ASSERT_TRUE(store.add(ListKind::IgnoreChildren, a, nullptr, L"old"));
  ASSERT_TRUE(store.add(ListKind::Suspend, b, nullptr, L"keep"));
  const int changesBefore = changes;

  std::wstring upperA = a;
  for (wchar_t& c : upperA) c = static_cast<wchar_t>(towupper(c));
  // The second pair has a TAB in its note and is passed over, while the first still takes effect.
  // Three rules are looked at and two change, yet there is one announcement for the call.
  store.setParents({{upperA, L"explorer.exe"}, {b, L"bad\tnote"}});
  EXPECT_EQ(changes, changesBefore + 1);
  EXPECT_EQ(store.listOfKind(ListKind::Trust)[0].note, L"explorer.exe");
  EXPECT_EQ(store.listOfKind(ListKind::IgnoreChildren)[0].note, L"explorer.exe");
  EXPECT_EQ(store.listOfKind(ListKind::Suspend)[0].note, L"keep");

  store.setParents({{a, L"explorer.exe"}});  // nothing differs: no write
  EXPECT_EQ(changes, changesBefore + 1);
}

// Notes for many rules at once (a window sends one pair for every rule it shows) are matched in one
// pass over the rules, under the lock every program start's lookup waits for: not every pair
// against every rule. Each rule takes its last pair's note.
TEST_F(RuleChangeTest, ParentNotesForThousandsOfRulesAreSetInOnePass) {
  // All these rules share one hash and differ in their paths. The count checked after the restore
  // shows that replaceFromText keeps them apart and does not merge them by hash.
  constexpr int kRules = 5000;
  std::vector<Rule> rules;
  for (int i = 0; i < kRules; ++i) {
    rules.push_back(Rule{ListKind::Trust, L"C:\\Programs\\Tool " + std::to_wstring(i) + L"\\tool.exe",
                         std::wstring(64, L'a'), L"", false, false});
  }
  ASSERT_TRUE(store.replaceFromText(formatRulesFile(rules, {})));
  ASSERT_EQ(store.countOfKind(ListKind::Trust), static_cast<std::size_t>(kRules));
  RuleStore::NotePairs pairs;
  for (int i = 0; i < 4096; ++i) {
    // The pairs are spelled in another case than the rules, so the quick match has to work on
    // folded keys and not on the raw text.
    pairs.emplace_back(L"c:\\programs\\tool " + std::to_wstring(i) + L"\\TOOL.EXE", L"first.exe");
  }
  // Tool 7 now has two pairs, "first.exe" from the loop and "last.exe" here. With 4097 pairs and
  // 5000 rules, comparing each with each would take about 20 million path comparisons.
  pairs.emplace_back(L"C:\\Programs\\Tool 7\\tool.exe", L"last.exe");
  const auto began = std::chrono::steady_clock::now();
  store.setParents(pairs);
  const auto took = std::chrono::steady_clock::now() - began;
  // Every pair against every rule took seconds; one pass takes milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  std::map<std::wstring, std::wstring> notes;
  // Indexed by path, because the hash is the same for all the rules and could not tell them apart.
  for (const Rule& rule : store.listOfKind(ListKind::Trust)) notes[rule.path] = rule.note;
  EXPECT_EQ(notes[L"C:\\Programs\\Tool 0\\tool.exe"], L"first.exe");
  EXPECT_EQ(notes[L"C:\\Programs\\Tool 7\\tool.exe"], L"last.exe");
  EXPECT_EQ(notes[L"C:\\Programs\\Tool 4095\\tool.exe"], L"first.exe");
  EXPECT_EQ(notes[L"C:\\Programs\\Tool 4096\\tool.exe"], L"") << "no pair names it";
}

// Reloading replaces the rules with those in the file. Answers given for this run are not in that
// file, so load must leave them standing, or a reload after an outside change would ask the user
// again.
TEST_F(RuleChangeTest, SessionAnswersAndKnownGoodSurviveAReload) {
  const std::wstring program = makeProgram(L"a.exe");
  const std::wstring sha = sha256Of(program);
  store.allowForSession(sha);
  store.addKnownGood(std::wstring(64, L'e'));
  ASSERT_TRUE(store.add(ListKind::Trust, program, nullptr, L""));
  ASSERT_TRUE(store.load());
  EXPECT_TRUE(store.isAllowedForSession(sha));
  EXPECT_TRUE(store.isKnownGood(std::wstring(64, L'e')));
}

TEST_F(RuleChangeTest, LookupsRunBesideChangesWithoutBlockingOrTearing) {
  // Changes, known-good appends and lookups from several threads: a lock taken in the wrong order
  // hangs here, and a lookup must only ever see a whole list.
  const std::wstring program = makeProgram(L"a.exe");
  const std::wstring sha = sha256Of(program);
  std::atomic<bool> running{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      // Each reader has its own hash, ending in a or b, and adds it over and over. The final count
      // of 2 therefore also shows that duplicates are not counted.
      const std::wstring known = std::wstring(63, L'0') + static_cast<wchar_t>(L'a' + t);
      while (running) {
        std::optional<ListKind> kind = store.find(sha);
        // No rule at all is a valid answer, since the writer removes the program now and then. A
        // kind that was never added, or two Suspend rules for the one program, would mean that a
        // half-made change was seen.
        if (kind && *kind != ListKind::Trust && *kind != ListKind::Suspend) ++torn;
        if (store.listOfKind(ListKind::Suspend).size() > 1) ++torn;
        store.isKnownGood(sha);
        store.addKnownGood(known);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Even rounds add to Trust and odd ones to Suspend. The removal hits rounds 0, 10, 20 and 30,
    // so the last round, 39, leaves a Suspend rule, which is what is expected after the threads
    // have ended.
    ASSERT_TRUE(store.add(i % 2 ? ListKind::Suspend : ListKind::Trust, program, nullptr, L""));
    if (i % 10 == 0) store.remove(program);
    store.retryPending();
  }
  running = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.find(sha), ListKind::Suspend);
  EXPECT_EQ(store.knownGoodCount(), 2u);
}

// A window connected to the service: each change goes through its hook, then the store reads the
// service's rules.tsv (here written by the hook) and announces the change.
class ForwardedRuleTest : public test::RuleStoreFixture {
 protected:
  // Sets the hooks without loading the store, so the first rules it knows come from the file the
  // add hook writes. Each hook records its arguments as text, with kinds as numbers, so one
  // comparison can check order and content together.
  void SetUp() override {
    store.addHook = [this](ListKind kind, const std::wstring& path, const FileHashes* hashes, const std::wstring& note) {
      calls.push_back(L"add " + std::to_wstring(static_cast<int>(kind)) + L" " + path + L" " +
                      (hashes ? hashes->sha256 : L"null") + L" " + note);
      // The file must be written before the hook returns, because the store reads it right after.
      serviceWrites();
      return true;
    };
    store.addManyHook = [this](ListKind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>* added) {
      calls.push_back(L"addMany " + std::to_wstring(paths.size()) + (tree ? L" tree" : L""));
      // Tells three cases apart: -2 means the hook did not run, -1 that no vector was passed, and
      // anything else is the size on entry. The write to index 1 below relies on that size being
      // at least 2.
      addedSizeSeen = added ? static_cast<int>(added->size()) : -1;
      if (added) (*added)[1] = true;
      serviceWrites();
      return 1;
    };
    store.removeHook = [this](const std::wstring& path, std::optional<ListKind> kind) {
      calls.push_back(L"remove " + path + (kind ? L" " + std::to_wstring(static_cast<int>(*kind)) : L""));
      serviceWrites();
    };
    store.clearHook = [this](ListKind kind) { calls.push_back(L"clear " + std::to_wstring(static_cast<int>(kind))); };
    store.setParentsHook = [this](const RuleStore::NotePairs& pairs) {
      calls.push_back(L"setParents " + std::to_wstring(pairs.size()));
    };
    store.setTreeHook = [this](const std::wstring& path, bool on) {
      calls.push_back(L"setTree " + path + (on ? L" on" : L" off"));
      // False stands for a refusal by the service. The store passes it on to the caller.
      return false;
    };
  }
  // Writes one bare rule line without the opening and closing lines, which the store also accepts.
  // Its hash belongs to none of the programs in the tests, so finding it proves that the rule came
  // from this file.
  void serviceWrites() { ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("trust", kServiceHash, L"C:\\svc.exe"))); }

  const std::wstring kServiceHash = std::wstring(64, L'5');
  std::vector<std::wstring> calls;
  int addedSizeSeen = -2;
};

TEST_F(ForwardedRuleTest, EveryChangeGoesToTheServiceAndTheStoreFollowsItsFile) {
  const std::wstring program = makeProgram(L"a.exe");
  EXPECT_TRUE(store.add(ListKind::Suspend, program, nullptr, L"n"));
  EXPECT_EQ(store.find(kServiceHash), ListKind::Trust);  // read from the service's file
  EXPECT_EQ(changes, 1);

  std::vector<bool> added;
  // "x" and "y" are not files. Connected, the store hands the paths on as they are and leaves it
  // to the service to judge them.
  EXPECT_EQ(store.addMany(ListKind::Trust, {L"x", L"y"}, true, &added), 1);
  EXPECT_EQ(addedSizeSeen, 2);  // sized before the hook fills it
  EXPECT_EQ(added, (std::vector<bool>{false, true}));
  store.remove(L"C:\\a.exe");
  store.remove(L"C:\\b.exe", ListKind::IgnoreTree);
  store.clear(ListKind::Ignore);
  store.setParents({{L"C:\\a.exe", L"p"}});
  EXPECT_FALSE(store.setTree(L"C:\\t.exe", true));
  // One add, one addMany, two removes, one clear, one setParents and one setTree make 7. The
  // refused setTree counts too, as do the calls whose hooks wrote nothing.
  EXPECT_EQ(changes, 7);
  const std::vector<std::wstring> expected = {
      L"add 1 " + program + L" null n", L"addMany 2 tree", L"remove C:\\a.exe", L"remove C:\\b.exe 4",
      L"clear 2", L"setParents 1", L"setTree C:\\t.exe on"};
  EXPECT_EQ(calls, expected);

  // Nothing is written locally: a restore only reloads.
  const std::string serviceFile = rulesBytes();
  // The call reports success although the given text is dropped: the rules are those in the
  // service's file before and after.
  EXPECT_TRUE(store.replaceFromText(ruleLine("ignore", std::wstring(64, L'9'), L"C:\\r.exe")));
  EXPECT_EQ(rulesBytes(), serviceFile);
  EXPECT_EQ(store.find(std::wstring(64, L'9')), std::nullopt);
}

TEST_F(ForwardedRuleTest, ConnectedStoreNeverRepairsTheServiceFiles) {
  // A good line followed by one with a NUL byte. The length of 4 is passed because the literal
  // would otherwise end at that NUL.
  const std::string damaged = ruleLine("trust", kServiceHash, L"C:\\svc.exe") + std::string("x\0\r\n", 4);
  ASSERT_TRUE(writeFileBytes(rulesPath(), damaged));
  ASSERT_TRUE(writeFileBytes(knownGoodPath(), std::string(64, 'f') + "\r\nbad\r\n"));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.find(kServiceHash), ListKind::Trust);
  EXPECT_EQ(rulesBytes(), damaged);
  EXPECT_FALSE(fileExists(data.path() + L"\\rules.tsv.damaged"));
  // The first line of the file is a well-formed hash, yet the connected store does not take it as
  // known good, and it leaves the bad line in the file.
  EXPECT_FALSE(store.isKnownGood(std::wstring(64, L'f')));
  EXPECT_EQ(test::readFileBytes(knownGoodPath()), std::string(64, 'f') + "\r\nbad\r\n");

  // A file cut short is the service's to set aside: the window keeps the rules it has.
  const std::string whole = rulesFile(ruleLine("suspend", kServiceHash, L"C:\\svc.exe"));
  // Dropping three bytes turns the closing "# end" line into "# en" without a line break, which
  // marks the file as incomplete. The cut file says suspend where the loaded rules say trust, so
  // the lookup below shows which of the two the store goes by.
  const std::string cut = whole.substr(0, whole.size() - 3);
  ASSERT_TRUE(writeFileBytes(rulesPath(), cut));
  EXPECT_FALSE(store.load());
  EXPECT_EQ(store.find(kServiceHash), ListKind::Trust);
  EXPECT_EQ(rulesBytes(), cut);
  EXPECT_FALSE(fileExists(data.path() + L"\\rules.tsv.incomplete"));
}

}  // namespace
}  // namespace corvantis
