// The engine's questions, the answers for this run, and the file classification with its cache.
#include "config/rule_store.h"

#include <gtest/gtest.h>

#include "config/rule_fixture.h"
#include "core/file_identity.h"
#include "core/paths.h"
#include "core/signature.h"

namespace corvantis {
namespace {

using test::writeFileBytes;

// Loading is left to each test, because some must first write a rules.tsv and the cache tests work
// without loaded rules.
class RuleLookupTest : public test::RuleStoreFixture {};

// Made-up digests, one digit repeated for each list, so a wrong answer shows at once which rule it
// came from. No file needs to have them, as the rule lookups work on the text of the hash.
const std::wstring kTrust(64, L'1');
const std::wstring kTree(64, L'2');
const std::wstring kBlock(64, L'3');
const std::wstring kChildren(64, L'4');
const std::wstring kIgnoreTree(64, L'5');
const std::wstring kIgnore(64, L'6');

TEST_F(RuleLookupTest, QuestionsAnswerFromTheIndexes) {
  // One rule for each case the indexes must tell apart, including a block rule and a parent rule
  // without a hash.
  ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("trust", kTrust, L"C:\\t.exe") +
                                              ruleLine("trust", kTree, L"C:\\tree.exe", "", "tree") +
                                              ruleLine("suspend", kBlock, L"C:\\Block.exe", "", "kill") +
                                              ruleLine("suspend", L"", L"C:\\NoHash.exe", "", "kill") +
                                              ruleLine("ignorechildren", kChildren, L"C:\\p.exe") +
                                              ruleLine("ignoretree", kIgnoreTree, L"C:\\q.exe") +
                                              ruleLine("ignoretree", L"", L"C:\\nohash-parent.exe") +
                                              ruleLine("ignore", kIgnore, L"C:\\i.exe")));
  ASSERT_TRUE(store.load());

  EXPECT_EQ(store.find(kTrust), ListKind::Trust);
  EXPECT_EQ(store.find(kBlock), ListKind::Suspend);
  EXPECT_EQ(store.find(kIgnore), ListKind::Ignore);
  EXPECT_EQ(store.find(kChildren), std::nullopt);  // parent lists never answer here
  // An empty hash stands for a program that could not be hashed. It must not match the rules that
  // were saved without one.
  EXPECT_EQ(store.find(L""), std::nullopt);

  // A block holds if either the hash or the path key matches. The second row has no hash and is
  // still blocked by path, although its rule has a hash, so a program that can't be read doesn't
  // slip past. Keys are in lower case while the file says "Block.exe".
  const struct {
    std::wstring sha;
    std::wstring key;
    bool blocked;
  } blocks[] = {
      {kBlock, L"c:\\other.exe", true},
      {L"", L"c:\\block.exe", true},
      {L"", L"c:\\nohash.exe", true},  // a block rule without a hash blocks by path
      {kTrust, L"c:\\t.exe", false},
      {L"", L"", false},
  };
  for (const auto& b : blocks) EXPECT_EQ(store.isBlocked(b.sha, b.key), b.blocked) << b.key;

  // The scope is 0 for no rule, 1 for the direct children and 2 for the whole tree.
  EXPECT_EQ(store.ignoreScope(kChildren), 1);
  EXPECT_EQ(store.ignoreScope(kIgnoreTree), 2);
  EXPECT_EQ(store.ignoreScope(kTrust), 0);
  // There is an IgnoreTree rule without a hash in the file, and it must not make every unhashed
  // parent an ignored one.
  EXPECT_EQ(store.ignoreScope(L""), 0);
  EXPECT_TRUE(store.isTrustedTree(kTree));
  EXPECT_FALSE(store.isTrustedTree(kTrust));
  EXPECT_FALSE(store.isTrustedTree(L""));
  EXPECT_EQ(store.trustedTreeSnapshot(), std::unordered_set<std::wstring>{kTree});
  EXPECT_TRUE(store.hasBlockPaths());
  EXPECT_TRUE(store.hasIgnoreRules());
  EXPECT_TRUE(store.hasTrustedTrees());
  // Counts and lists include the rules without a hash, even though the hash lookups can't find
  // them.
  EXPECT_EQ(store.countOfKind(ListKind::Suspend), 2u);
  EXPECT_EQ(store.listOfKind(ListKind::IgnoreTree).size(), 2u);
}

TEST_F(RuleLookupTest, EmptyStoreHasNothingToAsk) {
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.hasBlockPaths());
  EXPECT_FALSE(store.hasIgnoreRules());
  EXPECT_FALSE(store.hasTrustedTrees());
}

TEST_F(RuleLookupTest, SessionAnswersCountAsChanges) {
  ASSERT_TRUE(store.load());
  const std::uint64_t start = store.revision;
  store.allowForSession(kTrust);
  // Allowing the same hash again still raises the revision and announces a change. Forgetting
  // differs: it does so just when there was something to forget.
  store.allowForSession(kTrust);
  EXPECT_EQ(store.revision, start + 2);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(store.isAllowedForSession(kTrust));

  store.forgetSession(kBlock);  // not there: nothing happens
  EXPECT_EQ(store.revision, start + 2);
  EXPECT_EQ(changes, 2);
  store.forgetSession(kTrust);
  EXPECT_FALSE(store.isAllowedForSession(kTrust));
  EXPECT_EQ(changes, 3);

  EXPECT_FALSE(store.hasIgnoreRules());
  store.ignoreParentForSession(kChildren, false);
  EXPECT_TRUE(store.hasIgnoreRules());
  EXPECT_EQ(store.ignoreScope(kChildren), 1);
  // On both a saved children list and the session tree set, the tree wins.
  ASSERT_TRUE(writeFileBytes(rulesPath(), ruleLine("ignorechildren", kIgnoreTree, L"C:\\q.exe")));
  ASSERT_TRUE(store.load());
  store.ignoreParentForSession(kIgnoreTree, true);
  EXPECT_EQ(store.ignoreScope(kIgnoreTree), 2);
  // Two allows, one forget that found its hash and two ignored parents make 5. The load in between
  // adds nothing to the count.
  EXPECT_EQ(changes, 5);
  EXPECT_FALSE(fileExists(knownGoodPath()));
  EXPECT_EQ(rulesBytes(), ruleLine("ignorechildren", kIgnoreTree, L"C:\\q.exe"));  // nothing saved
}

TEST_F(RuleLookupTest, ClassifyFileGivesHashesSignatureAndIdentity) {
  // The content is 3,000,000 bytes long, so the size can be checked exactly in both the hashes and
  // the file identity.
  const std::wstring program = makeProgram(L"a.exe", std::string(3000000, 'x'));
  FileVerdict verdict = store.classifyFile(program, pathKey(program));
  FileHashes expected = hashFileAtPath(program);
  EXPECT_TRUE(verdict.hashes.valid);
  EXPECT_EQ(verdict.hashes.sha256, expected.sha256);
  EXPECT_EQ(verdict.hashes.md5, expected.md5);
  EXPECT_EQ(verdict.hashes.size, 3000000u);
  EXPECT_EQ(verdict.signature.status, SignatureStatus::Unsigned);
  EXPECT_TRUE(verdict.fileId.basicValid);
  EXPECT_EQ(verdict.fileId.size, 3000000);
  // The verdict repeats the write time of its identity, so the two must agree.
  EXPECT_EQ(verdict.lastWrite, verdict.fileId.lastWrite);
  EXPECT_NE(verdict.lastWrite, 0u);

  FileVerdict missing = store.classifyFile(programs() + L"\\missing.exe", L"missing");
  EXPECT_FALSE(missing.hashes.valid);
  // Pending shows that no signature result was obtained. A missing file is not reported as
  // Unsigned, which would be a statement about its content.
  EXPECT_EQ(missing.signature.status, SignatureStatus::Pending);
  EXPECT_FALSE(missing.fileId.basicValid);
}

// Identities as a volume with a change journal would give them (Wine has none).
FileId journalId(std::int64_t usn, std::int64_t size = 10) {
  // All but the journal number and the size is fixed, so two identities made with the same
  // arguments are equal and tests can vary one value at a time.
  FileId id;
  id.size = size;
  id.lastWrite = 132000000000000000ull;
  id.usn = usn;
  id.journalId = 77;
  id.volumeSerial = 0x1234;
  id.fileId[0] = 9;
  // The flags say which parts of the identity can be relied on. Without usnValid the cache neither
  // stores nor finds a verdict, whatever the numbers say.
  id.basicValid = id.idValid = id.usnValid = true;
  return id;
}

FileVerdict verdictWith(const FileId& id, const std::wstring& sha = kTrust,
                        SignatureStatus status = SignatureStatus::Signed) {
  // By default a verdict the cache accepts: valid hashes, a finished signature check and an
  // identity with a journal number. Tests spoil one of these to see it refused.
  FileVerdict verdict;
  verdict.hashes = FileHashes{sha, std::wstring(32, L'0'), 10, true};
  verdict.signature.status = status;
  verdict.signature.signer = L"Maker";
  verdict.fileId = id;
  verdict.lastWrite = id.lastWrite;
  return verdict;
}

TEST_F(RuleLookupTest, VerdictCacheHitsOnlyForTheSameUnchangedFile) {
  store.cacheVerdict(L"c:\\a.exe", verdictWith(journalId(100)));
  std::optional<FileVerdict> hit = store.findVerdict(L"c:\\a.exe", journalId(100));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->signature.signer, L"Maker");
  EXPECT_EQ(hit->hashes.sha256, kTrust);

  FileId noJournal = journalId(100);
  noJournal.usnValid = false;
  FileId otherJournal = journalId(100);
  otherJournal.journalId = 78;
  // Each row differs from the stored entry in one respect. A journal number means something only
  // within its own journal, so the same number 100 under another journal id must miss as well.
  const struct {
    const char* name;
    std::wstring key;
    FileId id;
  } misses[] = {
      {"changed since", L"c:\\a.exe", journalId(101)},
      {"other size", L"c:\\a.exe", journalId(100, 11)},
      {"no change journal", L"c:\\a.exe", noJournal},
      {"journal recreated", L"c:\\a.exe", otherJournal},
      {"other key", L"c:\\b.exe", journalId(100)},
  };
  for (const auto& m : misses) EXPECT_FALSE(store.findVerdict(m.key, m.id).has_value()) << m.name;

  // Not stored: no journal number, hashes not valid, a failed signature check.
  FileVerdict unhashed = verdictWith(journalId(5));
  unhashed.hashes = FileHashes{};
  const struct {
    const wchar_t* key;
    FileVerdict verdict;
  } refused[] = {
      {L"c:\\nojournal.exe", verdictWith(noJournal)},
      {L"c:\\unhashed.exe", unhashed},
      {L"c:\\error.exe", verdictWith(journalId(5), kTrust, SignatureStatus::Error)},
  };
  for (const auto& r : refused) {
    FileId id = r.verdict.fileId;
    // Makes the identity fit for a lookup again. Otherwise the row without a journal number would
    // miss because of the question asked and would not show that nothing was stored.
    id.usnValid = true;
    store.cacheVerdict(r.key, r.verdict);
    EXPECT_FALSE(store.findVerdict(r.key, id).has_value()) << r.key;
  }

  // A newer verdict for the same key replaces the old one.
  store.cacheVerdict(L"c:\\a.exe", verdictWith(journalId(101), kBlock));
  EXPECT_FALSE(store.findVerdict(L"c:\\a.exe", journalId(100)).has_value());
  EXPECT_EQ(store.findVerdict(L"c:\\a.exe", journalId(101))->hashes.sha256, kBlock);
}

TEST_F(RuleLookupTest, CachePastTwentyThousandEntriesStartsAgain) {
  const FileVerdict verdict = verdictWith(journalId(1));
  // Runs from 0 to 20000 and so stores 20001 entries. The size is checked before an entry is put
  // in, so the store that follows finds more than 20000, empties the cache and keeps just its own
  // entry.
  for (int i = 0; i <= 20000; ++i) store.cacheVerdict(L"k" + std::to_wstring(i), verdict);
  EXPECT_TRUE(store.findVerdict(L"k0", journalId(1)).has_value());  // 20001 entries, all there
  store.cacheVerdict(L"new", verdict);
  EXPECT_TRUE(store.findVerdict(L"new", journalId(1)).has_value());
  EXPECT_FALSE(store.findVerdict(L"k0", journalId(1)).has_value());
  EXPECT_FALSE(store.findVerdict(L"k20000", journalId(1)).has_value());
}

// Gives every file opened the identity of a journaled volume with the test's current number, and
// counts signature checks, so the cache can be seen to save the work.
class JournaledVolume {
 public:
  // The sources are set for the whole process, and both lambdas hold this object's address. It
  // must therefore stay where it is and live until the destructor has put the previous sources
  // back.
  JournaledVolume() {
    previousId_ = setFileIdSource([this](HANDLE file) {
      ++identityReads;
      LARGE_INTEGER size{};
      GetFileSizeEx(file, &size);
      // The size comes from the real file, so a change of length would also be noticed. A change
      // of content at equal length shows only if the test raises `usn`.
      FileId id = journalId(usn, size.QuadPart);
      return id;
    });
    previousSignature_ = setSignatureReader([this](const std::wstring&, HANDLE) {
      ++signatureReads;
      SignatureInfo info;
      info.status = signatureStatus;
      return info;
    });
  }
  ~JournaledVolume() {
    // Without this, later tests would get identities from an object that no longer exists.
    setFileIdSource(previousId_);
    setSignatureReader(previousSignature_);
  }

  std::int64_t usn = 1;
  SignatureStatus signatureStatus = SignatureStatus::Unsigned;
  int identityReads = 0;
  int signatureReads = 0;

 private:
  FileIdSource previousId_;
  SignatureReader previousSignature_;
};

TEST_F(RuleLookupTest, UnchangedFileIsNotHashedOrCheckedAgain) {
  JournaledVolume volume;
  const std::wstring program = makeProgram(L"a.exe", "first content");
  const std::wstring key = pathKey(program);
  const std::wstring firstSha = sha256Of(program);

  EXPECT_FALSE(store.cachedVerdict(key).has_value());
  // cachedVerdict looks for the key first and opens the file just when there is an entry to
  // compare.
  EXPECT_EQ(volume.identityReads, 0);  // nothing cached: the file is not touched

  EXPECT_EQ(store.classifyFile(program, key).hashes.sha256, firstSha);
  EXPECT_EQ(volume.signatureReads, 1);
  // Same size, new content, same journal number: only a cache hit can still give the old hash.
  ASSERT_TRUE(writeFileBytes(program, "other content"));
  // Both contents are 13 bytes long and the number is still 1, so the identity is equal and the
  // outdated hash is returned. The signature count staying at 1 confirms that the file was not
  // checked again.
  EXPECT_EQ(store.classifyFile(program, key).hashes.sha256, firstSha);
  EXPECT_EQ(volume.signatureReads, 1);
  ASSERT_TRUE(store.cachedVerdict(key).has_value());
  EXPECT_EQ(store.cachedVerdict(key)->hashes.sha256, firstSha);

  // With number 2 the entry no longer fits. The next classification hashes the new content and
  // makes the second signature check.
  volume.usn = 2;  // the journal saw the write
  EXPECT_FALSE(store.cachedVerdict(key).has_value());
  EXPECT_EQ(store.classifyFile(program, key).hashes.sha256, sha256Of(program));
  EXPECT_EQ(volume.signatureReads, 2);

  // A failed signature check is never kept: every classification checks again.
  const std::wstring failing = makeProgram(L"b.exe");
  volume.signatureStatus = SignatureStatus::Error;
  store.classifyFile(failing, pathKey(failing));
  store.classifyFile(failing, pathKey(failing));
  // Two checks for the first file and two for this one, as its failed result was not cached.
  EXPECT_EQ(volume.signatureReads, 4);
  EXPECT_FALSE(store.cachedVerdict(pathKey(failing)).has_value());
}

TEST_F(RuleLookupTest, WithoutAChangeJournalEveryClassificationHashes) {
  const std::wstring program = makeProgram(L"a.exe", "first content");
  const std::wstring key = pathKey(program);
  // No identity source is put in place, so the volume's own is used, which the test expects to
  // have no journal number. The rewrite keeps the length at 13 bytes, so size could not give it
  // away. Hashing each time is what brings the right answer.
  store.classifyFile(program, key);
  ASSERT_TRUE(writeFileBytes(program, "other content"));
  EXPECT_EQ(store.classifyFile(program, key).hashes.sha256, sha256Of(program));
  EXPECT_FALSE(store.cachedVerdict(key).has_value());
}

}  // namespace
}  // namespace corvantis
