// The questions the engine asks on every process start, the answers kept for this run, and the
// per-file verdict cache. Every question is a hash look-up under the shared lock.
#include "config/rule_store.h"

#include "core/give_way.h"
#include "core/handle.h"

namespace corvantis {

namespace {

// The check comes before the insert and uses "more than", so the cache can reach 20001 entries;
// the next store empties it and leaves one.
constexpr size_t kVerdictCacheLimit = 20000;

// Without a valid USN, findVerdict would refuse the entry anyway. A signature check that ended in
// an error is not kept, so the next look tries it again.
bool cacheable(const FileVerdict& verdict) {
  return verdict.hashes.valid && verdict.fileId.usnValid && verdict.signature.status != SignatureStatus::Error;
}

}  // namespace

// ruleByHash_ covers Trust, Suspend and Ignore rules. A hash that is just in a parent list gives
// nullopt here; ignoreScope answers for those.
std::optional<ListKind> RuleStore::find(const std::wstring& sha256) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  auto it = ruleByHash_.find(sha256);
  if (it == ruleByHash_.end()) return std::nullopt;
  return rules_[it->second].rule.kind;
}

// Copies the rules in list order, so the caller can go through them without the lock.
std::vector<Rule> RuleStore::listOfKind(ListKind kind) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  std::vector<Rule> out;
  for (const Entry& entry : rules_)
    if (entry.rule.kind == kind) out.push_back(entry.rule);
  return out;
}

size_t RuleStore::countOfKind(ListKind kind) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  size_t count = 0;
  for (const Entry& entry : rules_)
    if (entry.rule.kind == kind) ++count;
  return count;
}

// Each Suspend rule with the kill flag puts its path in this set, with or without a hash, so an
// empty set means that no block rule exists.
bool RuleStore::hasBlockPaths() const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return !blockedPaths_.empty();
}

bool RuleStore::hasIgnoreRules() const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return !ignoreChildren_.empty() || !sessionIgnoreChildren_.empty() || !ignoreTree_.empty() ||
         !sessionIgnoreTree_.empty();
}

bool RuleStore::hasTrustedTrees() const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return !trustedTrees_.empty();
}

// Either match is enough: a blocked program is found by hash after a move and by path after its
// content changed. An empty hash or key is skipped, so an unknown value matches nothing. The key
// must be in the form pathKey makes.
bool RuleStore::isBlocked(const std::wstring& sha256, const std::wstring& key) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return (!sha256.empty() && blockedHashes_.count(sha256) > 0) || (!key.empty() && blockedPaths_.count(key) > 0);
}

bool RuleStore::isTrustedTree(const std::wstring& sha256) const {
  if (sha256.empty()) return false;
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return trustedTrees_.count(sha256) > 0;
}

// The copy can be searched without the lock but does not follow later rule changes.
std::unordered_set<std::wstring> RuleStore::trustedTreeSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return trustedTrees_;
}

// Saved and session entries count alike. A hash in both a tree set and a children set gives 2,
// since the tree sets are asked first.
int RuleStore::ignoreScope(const std::wstring& sha256) const {
  if (sha256.empty()) return 0;
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  if (ignoreTree_.count(sha256) > 0 || sessionIgnoreTree_.count(sha256) > 0) return 2;
  if (ignoreChildren_.count(sha256) > 0 || sessionIgnoreChildren_.count(sha256) > 0) return 1;
  return 0;
}

bool RuleStore::isAllowedForSession(const std::wstring& sha256) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return sessionAllowed_.count(sha256) > 0;
}

// The answer lives in memory and is not written to rules.tsv.
void RuleStore::allowForSession(const std::wstring& sha256) {
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    sessionAllowed_.insert(sha256);
    ++revision;
  }
  // Called after the lock is released: a handler that asks the store a question would otherwise
  // wait on a lock its own thread holds.
  notifyChanged();
}

void RuleStore::ignoreParentForSession(const std::wstring& sha256, bool tree) {
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    (tree ? sessionIgnoreTree_ : sessionIgnoreChildren_).insert(sha256);
    ++revision;
  }
  notifyChanged();
}

// Takes back allowForSession, not the session ignores. An unknown hash changes neither the
// revision nor the listeners' state.
void RuleStore::forgetSession(const std::wstring& sha256) {
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    if (sessionAllowed_.erase(sha256) == 0) return;
    ++revision;
  }
  notifyChanged();
}

// Identity, hash and signature are read through one handle, so they describe the same file even if
// the path is replaced meanwhile. A file that cannot be opened gives an empty verdict, and a hash
// that is not valid skips both signature and cache.
FileVerdict RuleStore::classifyFile(const std::wstring& path, const std::wstring& key,
                                    const std::atomic<bool>* keepGoing) {
  FileVerdict verdict;
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) return verdict;
  // Read before hashing: taken afterwards, a write during the hash would be stored under the new
  // identity with the old content's verdict.
  verdict.fileId = fileIdOf(file.get());
  verdict.lastWrite = verdict.fileId.lastWrite;

  if (std::optional<FileVerdict> cached = findVerdict(key, verdict.fileId)) return *cached;

  verdict.hashes = hashFile(file.get(), keepGoing);
  if (verdict.hashes.valid) {
    giveWay();  // the signature check is the longest step after the hash
    verdict.signature = readSignatureFromHandle(path, file.get());
    cacheVerdict(key, verdict);
  }
  return verdict;
}

std::optional<FileVerdict> RuleStore::cachedVerdict(const std::wstring& key) const {
  // Saves opening a file that has no entry. The entry may vanish before the second lookup, which
  // therefore searches again.
  if (!hasCachedVerdict(key)) return std::nullopt;
  // The identity is read with no lock held; the path key itself opens the file.
  return findVerdict(key, fileIdAtPath(key));
}

bool RuleStore::hasCachedVerdict(const std::wstring& key) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return verdictCache_.count(key) != 0;
}

// An entry counts while the identity is unchanged; without a valid USN a change could go unseen,
// so nothing is returned.
std::optional<FileVerdict> RuleStore::findVerdict(const std::wstring& key, const FileId& id) const {
  if (!id.usnValid) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  auto it = verdictCache_.find(key);
  if (it == verdictCache_.end() || !it->second.hashes.valid || !FileId::unchanged(it->second.fileId, id))
    return std::nullopt;
  return it->second;
}

void RuleStore::cacheVerdict(const std::wstring& key, const FileVerdict& verdict) {
  if (!cacheable(verdict)) return;
  std::unique_lock<std::shared_mutex> lock(rulesLock_);
  // Emptied whole rather than pruned: memory stays flat, at the price of hashing again.
  if (verdictCache_.size() > kVerdictCacheLimit) verdictCache_.clear();
  // One verdict per path key: a newer one replaces the older.
  verdictCache_[key] = verdict;
}

}  // namespace corvantis
