/*
 * Keeps the rule lists in memory and in rules.tsv, and takes changes to them. rules_ is the
 * source, and the hash and path sets that lookups use are rebuilt from it. A local change goes
 * through commit, which re-reads an unreadable file first, runs the change under rulesLock_,
 * saves, and notifies after the locks are released. Where a hook is set, the change is handed to
 * it and the file is loaded again. Locks are taken in the order fileMutex_, knownGoodMutex_,
 * rulesLock_; taking them in another order can deadlock.
 */
#include "config/rule_store.h"

#include <unordered_map>

#include "config/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Used where a caller may wait; the periodic style of call with retry off passes 0 instead.
constexpr int kSaveRetries = 5;

const wchar_t kUnreadableTail[] =
    L": the rules in memory stay as they are, and no rule change is taken or saved until it can be read";

// The words bring their own leading blank: 1 gives "1 line", 3 gives "3 lines", and 0 takes the
// plural too.
std::wstring countedLines(int count, const wchar_t* one, const wchar_t* many) {
  return std::to_wstring(count) + (count == 1 ? one : many);
}

// These three lists exclude one another for a program, and ruleByHash_ indexes them. The parent
// lists are a separate family.
bool isProgramList(ListKind kind) {
  return kind == ListKind::Trust || kind == ListKind::Suspend || kind == ListKind::Ignore;
}

// The SHA-256 of valid hashes in lower case; false when the hashes are not usable for a rule.
bool ruleHashOf(const FileHashes& hashes, std::wstring& sha256) {
  return hashes.valid && normalizeSha256(hashes.sha256, sha256);
}

}  // namespace

// Reads nothing from disk; the lists stay empty until load is called.
RuleStore::RuleStore(std::wstring dataFolder) : dataFolder_(std::move(dataFolder)) {}

const wchar_t* RuleStore::listName(ListKind kind) {
  switch (kind) {
    case ListKind::Suspend:
      return L"Suspend list";
    case ListKind::Ignore:
      return L"Ignore list";
    case ListKind::IgnoreChildren:
      return L"Ignore-children list";
    case ListKind::IgnoreTree:
      return L"Ignore-tree list";
    case ListKind::Trust:
    // An unknown kind is named as the Trust list, so the result is not null.
    default:
      return L"Trust list";
  }
}

std::vector<RuleStore::Entry> RuleStore::withKeys(std::vector<Rule> rules) {
  std::vector<Entry> entries;
  entries.reserve(rules.size());
  for (Rule& rule : rules) {
    // The key has to be made before the rule is moved from on the next line.
    std::wstring key = pathKey(rule.path);
    entries.push_back(Entry{std::move(rule), std::move(key)});
  }
  return entries;
}

// Called with none of the store's locks held, so a handler may use the store.
void RuleStore::notifyChanged() const {
  if (onChanged) onChanged();
}

// The hook changed the rules elsewhere, so this copy is read again from the file. Listeners are
// told whatever the load returned.
void RuleStore::afterForwarded() {
  load();
  notifyChanged();
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

bool RuleStore::load() {
  // Held for the whole load, so that no save or change can slip between reading the file and
  // replacing the rules.
  std::lock_guard<std::mutex> file(fileMutex_);
  return loadLocked(true);
}

// The flag blocks save and makes retryPending read again. As those reads repeat, the log gets a
// line only when the reason differs from the last one. The caller holds fileMutex_.
void RuleStore::markUnreadable(const std::wstring& reason) {
  rulesUnreadable_ = true;
  if (reason == unreadableReason_) return;
  unreadableReason_ = reason;
  logError(reason + kUnreadableTail);
}

// The caller must hold fileMutex_. The stages are read, decode, completeness check and parse; a
// false return at any of them leaves the rules in memory as they were. Only after them does
// replaceFromLines swap the lists.
bool RuleStore::loadLocked(bool retry) {
  std::string bytes;
  DWORD error = readFile(dataFolder_ + L"\\rules.tsv", bytes, retry);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    bytes.clear();  // no file yet: no rules
  } else if (error != 0) {
    markUnreadable(L"rules.tsv cannot be read (" + errorCodeText(error) + L")");
    return false;
  }

  DecodedRules decoded = decodeUtf16(bytes);
  if (!decoded.error.empty()) {
    markUnreadable(decoded.error);
    return false;
  }
  if (completenessOf(decoded.text, kRulesFileEnds) == FileCompleteness::cutShort) {
    // A window reads the service's file and leaves it to the service.
    if (!isLocal()) {
      markUnreadable(std::wstring(L"rules.tsv is incomplete (") + kIncompleteFileReason + L")");
      return false;
    }
    // The cut-short file is put aside, and both the bytes and the decoded text are emptied, so the
    // steps below see an empty file and no damaged lines.
    setIncompleteFileAside(dataFolder_ + L"\\rules.tsv", L"the rule lists start empty, as without the file.");
    bytes.clear();
    decoded = DecodedRules();
  }
  ParsedRules parsed = parseRulesText(decoded.text);
  const int damaged = decoded.damagedLines;
  // Damage with nothing readable left is treated as an unreadable file, not as an empty list;
  // otherwise a later save would replace the file with no rules.
  if (damaged > 0 && parsed.rules.empty() && parsed.keptLines.empty()) {
    markUnreadable(L"rules.tsv holds no line that can be read (" + countedLines(damaged, L" line holds", L" lines hold") +
                   L" NUL bytes: damaged, or text in an encoding Corvantis does not read); the file is left as it is "
                   L"for you to repair or restore");
    return false;
  }

  std::wstring keptNotice;
  if (!parsed.keptLines.empty()) {
    keptNotice = L"rules.tsv: " +
                 countedLines(static_cast<int>(parsed.keptLines.size()), L" line", L" lines") +
                 L" not understood (the first is line " + std::to_wstring(parsed.firstKeptLine) +
                 L"): kept in the file, not used as rules";
  }
  // Logged when the text changes, so repeated loads of the same file stay quiet. Once the lines
  // are gone the notice becomes empty, and a later return is logged again.
  if (keptNotice != lastKeptNotice_) {
    lastKeptNotice_ = keptNotice;
    if (!keptNotice.empty()) logError(keptNotice);
  }
  // Changes that were not written are given up here, because the file's rules replace the list
  // whole. The known-good list, in contrast, merges its unwritten hashes.
  if (rulesWritePending_) logError(L"rules.tsv was read again before a failed write could be repeated: the file's rules count");

  // Counted now for the damage message: the next line moves the rules away.
  const size_t ruleCount = parsed.rules.size();
  replaceFromLines(std::move(parsed));

  if (!unreadableReason_.empty()) {
    unreadableReason_.clear();
    logGood(L"rules.tsv was read again");
  }
  // Must be false before the save further down, which refuses to write while it is set.
  rulesUnreadable_ = false;
  rulesWritePending_ = false;
  rulesWriteFailureLogged_ = false;

  if (isLocal() && damaged > 0) {
    std::wstring copyName;
    DWORD copyError = setDamagedAside(dataFolder_, bytes, retry ? kSaveRetries : 0, copyName);
    std::wstring message = L"rules.tsv is damaged: " + countedLines(damaged, L" line holds", L" lines hold") +
                           L" NUL bytes (as a power loss can leave). Those lines are left out and the other " +
                           std::to_wstring(ruleCount) + L" rule(s) are used";
    if (copyError == 0)
      message += L"; the damaged file is kept as " + copyName;
    else
      message += L"; the damaged file could not be copied aside (" + errorCodeText(copyError) + L")";
    logError(message);
    // Only once the damaged bytes are safe beside it may the file lose them.
    if (copyError == 0) save(retry);
  } else if (decoded.utf16 && bytes.size() != utf16NoticeSize_) {
    // Remembering the size keeps repeated loads of the same file from logging this again; a file
    // of another size is reported anew.
    utf16NoticeSize_ = bytes.size();
    logInfo(L"rules.tsv is UTF-16 text: read as such; the next rule change writes it as UTF-8");
  }
  // Comes after the rules are in place, because hashes held by a Suspend or Ignore rule are
  // dropped from the known-good list. Its result does not affect this one: the rules count as
  // loaded even if knowngood.txt cannot be read.
  if (isLocal()) loadKnownGood(retry);
  return true;
}

// The caller must hold fileMutex_, so that two writes cannot cross. The text is made under the
// shared lock and written after it, so lookups go on during the disk work. Lines that were not
// understood are written back with the rules.
bool RuleStore::save(bool retry) {
  // A file that cannot be read is never overwritten.
  if (rulesUnreadable_) return false;
  std::string bytes;
  {
    std::shared_lock<std::shared_mutex> lock(rulesLock_);
    std::vector<Rule> rules;
    rules.reserve(rules_.size());
    for (const Entry& entry : rules_) rules.push_back(entry.rule);
    bytes = formatRulesFile(rules, keptLines_);
  }
  DWORD error = writeFileReplacing(dataFolder_ + L"\\rules.tsv", bytes, retry ? kSaveRetries : 0);
  if (error != 0) {
    // Leaves the work to retryPending; the rules in memory stay changed.
    rulesWritePending_ = true;
    if (!rulesWriteFailureLogged_.exchange(true)) {
      logError(L"rules.tsv could not be written (" + errorCodeText(error) +
               L"): the file is as it was, the rules stay in memory and the write is tried again");
    }
    return false;
  }
  rulesWritePending_ = false;
  // Reports success only after a failure was logged, so normal saves stay silent.
  if (rulesWriteFailureLogged_.exchange(false)) logGood(L"rules.tsv was written");
  return true;
}

void RuleStore::replaceFromLines(ParsedRules parsed) {
  // The path keys are made before the lock, which keeps the time that lookups wait short.
  std::vector<Entry> entries = withKeys(std::move(parsed.rules));
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    rules_ = std::move(entries);
    keptLines_ = std::move(parsed.keptLines);
    rebuildIndexes();
  }
  ++revision;
}

// The caller must hold rulesLock_ exclusively. The sets are rebuilt whole because ruleByHash_
// stores positions in rules_, and removing one entry shifts those behind it. Each change to a
// hash, kind, path or flag in rules_ needs this call before the lock is released. Session answers
// are kept in other sets and survive it.
void RuleStore::rebuildIndexes() {
  ruleByHash_.clear();
  ignoreChildren_.clear();
  ignoreTree_.clear();
  trustedTrees_.clear();
  blockedHashes_.clear();
  blockedPaths_.clear();
  for (size_t p = 0; p < rules_.size(); ++p) {
    const Rule& rule = rules_[p].rule;
    const bool hasHash = !rule.sha256.empty();
    switch (rule.kind) {
      case ListKind::Trust:
      case ListKind::Suspend:
      case ListKind::Ignore:
        // If two rules share a hash, the later one in the list is the one found.
        if (hasHash) ruleByHash_[rule.sha256] = p;
        if (rule.kind == ListKind::Trust && rule.tree && hasHash) trustedTrees_.insert(rule.sha256);
        if (rule.kind == ListKind::Suspend && rule.kill) {
          if (hasHash) blockedHashes_.insert(rule.sha256);
          // A block rule without a hash still blocks by path.
          blockedPaths_.insert(rules_[p].key);
        }
        break;
      case ListKind::IgnoreChildren:
        if (hasHash) ignoreChildren_.insert(rule.sha256);
        break;
      case ListKind::IgnoreTree:
        if (hasHash) ignoreTree_.insert(rule.sha256);
        break;
    }
  }
}

// Looks at four flags without taking a lock; retryPending checks the rule flags again under
// fileMutex_.
bool RuleStore::hasPendingWork() const {
  return rulesUnreadable_ || rulesWritePending_ || knownGoodWritePending_ || knownGoodUnreadable_;
}

// Makes one quick attempt, without retries, at what failed earlier.
void RuleStore::retryPending() {
  if (!hasPendingWork()) return;
  bool reloaded = false;
  {
    std::lock_guard<std::mutex> file(fileMutex_);
    // Reading comes before writing. If the load works, it clears the pending write, as the file's
    // rules now count; if it fails, the flag is still set and nothing is written. So the save runs
    // only for a file that was readable all along.
    if (rulesUnreadable_) reloaded = loadLocked(false);
    if (!rulesUnreadable_ && rulesWritePending_) save(false);
  }
  if (isLocal()) {
    // An unreadable list is loaded first, and that load does any pending write itself.
    if (knownGoodUnreadable_)
      loadKnownGood(false);
    else if (knownGoodWritePending_)
      writeKnownGood();
  }
  // A repeated write changes nothing that lookups answer, so it needs no notice.
  if (reloaded) notifyChanged();
}

// ---------------------------------------------------------------------------------------------
// Changes

bool RuleStore::commit(const Change& job) {
  bool reloaded = false;
  bool changed = false;
  {
    std::lock_guard<std::mutex> file(fileMutex_);
    // A change on top of rules that were not read would later be saved over the file, so the file
    // must be read first or the change is refused.
    if (rulesUnreadable_) {
      if (!loadLocked(true)) {
        logError(L"Rule change not taken: " +
                 (unreadableReason_.empty() ? std::wstring(L"rules.tsv cannot be read") : unreadableReason_));
        return false;
      }
      reloaded = true;
    }
    {
      // The job runs under the exclusive lock: it must not call the store's lookups, which take
      // the same lock, and it must rebuild the indexes itself if it touches what they hold. It
      // returns whether something changed.
      std::unique_lock<std::shared_mutex> lock(rulesLock_);
      changed = job();
    }
    if (changed) {
      ++revision;
      // The result is not passed on: a change counts as taken once it is in memory, and a failed
      // write stays pending.
      save(true);
    }
  }
  // Rules that became readable again changed what the lookups answer, even when the job did not.
  if (changed || reloaded) notifyChanged();
  return changed;
}

// Leaves one rule for a program in each family, parent lists or program lists. Adding a Suspend
// rule to a trusted program replaces the Trust rule, while an IgnoreTree rule for it stays. The
// caller holds rulesLock_ exclusively and calls rebuildIndexes afterwards. True means that a
// known-good hash was removed and knowngood.txt has to be written.
bool RuleStore::upsert(ListKind kind, const std::wstring& path, const std::wstring& key, const std::wstring& sha256,
                       const std::wstring& note, bool tree) {
  const bool parentFamily = isParentList(kind);
  Rule fresh{kind, path, sha256, note, tree && kind == ListKind::Trust, false};
  std::vector<Entry> kept;
  kept.reserve(rules_.size() + 1);
  for (Entry& entry : rules_) {
    const Rule& old = entry.rule;
    // Same path or same hash is enough, so one call can replace two old rules: one for the path's
    // earlier content and one for the same file at another place.
    const bool matches = isParentList(old.kind) == parentFamily &&
                         (entry.key == key || (!sha256.empty() && old.sha256 == sha256));
    if (!matches) {
      kept.push_back(std::move(entry));
      continue;
    }
    // Without a new note, the first non-empty one among the replaced rules is kept.
    if (fresh.note.empty()) fresh.note = old.note;
    if (kind == ListKind::Trust && old.kind == ListKind::Trust && old.tree) fresh.tree = true;
    // Adding a blocked program to the Suspend list again keeps its block. Moving it to another
    // list drops the flag, because the new rule starts without it.
    if (kind == ListKind::Suspend && old.kind == ListKind::Suspend && old.kill) fresh.kill = true;
  }
  kept.push_back(Entry{std::move(fresh), key});
  rules_ = std::move(kept);

  // A hash may not be known good and held at the same time; set and order lose it together.
  if ((kind == ListKind::Suspend || kind == ListKind::Ignore) && knownGood_.erase(sha256) > 0) {
    std::erase(knownGoodOrder_, sha256);
    return true;
  }
  return false;
}

bool RuleStore::add(ListKind kind, const std::wstring& path, const FileHashes* hashes, const std::wstring& note) {
  if (addHook) {
    bool taken = addHook(kind, path, hashes, note);
    afterForwarded();
    return taken;
  }
  if (path.empty() || hasControlCharacter(path) || hasControlCharacter(note)) return false;
  // Hashing can take long, so it is done before any lock. A path whose file gives no valid hash is
  // refused.
  const FileHashes fileHashes = hashes ? *hashes : hashFileAtPath(path);
  std::wstring sha256;
  if (!ruleHashOf(fileHashes, sha256)) return false;
  const std::wstring key = pathKey(path);

  bool knownGoodChanged = false;
  bool taken = commit([&] {
    knownGoodChanged = upsert(kind, path, key, sha256, note, false);
    rebuildIndexes();
    return true;
  });
  // Waits until commit has released its locks, because the write takes knownGoodMutex_ and then
  // rulesLock_ again.
  if (taken && knownGoodChanged) writeKnownGood();
  return taken;
}

// Takes the paths that can be used and skips the others. With three paths of which the second
// cannot be hashed, the result is 2 and added reads true, false, true. A path given twice counts
// twice but leaves one rule.
int RuleStore::addMany(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>* added) {
  if (added) added->assign(paths.size(), false);
  if (paths.empty()) return 0;
  if (addManyHook) {
    int taken = addManyHook(kind, paths, tree, added);
    afterForwarded();
    return taken;
  }

  struct Accepted {
    size_t index;
    std::wstring key;
    std::wstring sha256;
  };
  // Every file is hashed before any lock is taken.
  std::vector<Accepted> accepted;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::wstring& path = paths[i];
    if (path.empty() || hasControlCharacter(path)) continue;
    std::wstring sha256;
    if (!ruleHashOf(hashFileAtPath(path), sha256)) continue;
    accepted.push_back(Accepted{i, pathKey(path), std::move(sha256)});
  }
  if (accepted.empty()) return 0;

  bool knownGoodChanged = false;
  bool taken = commit([&] {
    // The whole batch shares one lock, one index rebuild and one save. The |= runs upsert for each
    // path, even after one has already returned true.
    for (const Accepted& one : accepted)
      knownGoodChanged |= upsert(kind, paths[one.index], one.key, one.sha256, std::wstring(), tree);
    rebuildIndexes();
    return true;
  });
  if (!taken) return 0;
  if (knownGoodChanged) writeKnownGood();
  if (added)
    for (const Accepted& one : accepted) (*added)[one.index] = true;
  return static_cast<int>(accepted.size());
}

// Removes the path from the Trust, Suspend and Ignore lists; its parent-list rules stay. When
// nothing matches, the job reports no change, so nothing is saved. With the hook, true means the
// request was passed on.
bool RuleStore::remove(const std::wstring& path) {
  if (removeHook) {
    removeHook(path, std::nullopt);
    afterForwarded();
    return true;
  }
  const std::wstring key = pathKey(path);
  return commit([&] {
    if (std::erase_if(rules_, [&](const Entry& entry) { return isProgramList(entry.rule.kind) && entry.key == key; }) == 0) {
      return false;
    }
    rebuildIndexes();
    return true;
  });
}

// Touches the one list named, which may also be a parent list.
bool RuleStore::remove(const std::wstring& path, ListKind kind) {
  if (removeHook) {
    removeHook(path, kind);
    afterForwarded();
    return true;
  }
  const std::wstring key = pathKey(path);
  return commit([&] {
    if (std::erase_if(rules_, [&](const Entry& entry) { return entry.rule.kind == kind && entry.key == key; }) == 0) {
      return false;
    }
    rebuildIndexes();
    return true;
  });
}

void RuleStore::clear(ListKind kind) {
  if (clearHook) {
    clearHook(kind);
    afterForwarded();
    return;
  }
  commit([&] {
    std::erase_if(rules_, [&](const Entry& entry) { return entry.rule.kind == kind; });
    rebuildIndexes();
    // Counts as a change even if the list was empty, so the file is written and listeners are
    // told.
    return true;
  });
}

// The marker is kill for the Suspend list and tree for other kinds. The result says whether a rule
// was found, not whether it changed: setting a marker that is already on returns true without a
// save. If commit refuses the change, the result is false.
bool RuleStore::setMarker(ListKind kind, const std::wstring& path, bool on) {
  const std::wstring key = pathKey(path);
  bool found = false;
  commit([&] {
    bool changed = false;
    for (Entry& entry : rules_) {
      if (entry.rule.kind != kind || entry.key != key) continue;
      found = true;
      bool& marker = kind == ListKind::Suspend ? entry.rule.kill : entry.rule.tree;
      if (marker != on) {
        marker = on;
        changed = true;
      }
    }
    if (changed) rebuildIndexes();
    return changed;
  });
  return found;
}

bool RuleStore::setKill(const std::wstring& path, bool on) { return setMarker(ListKind::Suspend, path, on); }

bool RuleStore::setTree(const std::wstring& path, bool on) {
  if (setTreeHook) {
    bool found = setTreeHook(path, on);
    afterForwarded();
    return found;
  }
  return setMarker(ListKind::Trust, path, on);
}

void RuleStore::setParents(const NotePairs& pairs) {
  if (setParentsHook) {
    setParentsHook(pairs);
    afterForwarded();
    return;
  }
  // The pairs by their path lower-cased, made before the rules lock that every start's lookup
  // takes: under it, one pass over the rules finds each rule's last pair, confirmed as the rule's
  // own path compares (case ignored, ordinal).
  std::unordered_map<std::wstring, std::vector<std::size_t>> byPath;
  byPath.reserve(pairs.size());
  // Notes with control characters are skipped, as add refuses them too.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!hasControlCharacter(pairs[i].second)) byPath[toLower(pairs[i].first)].push_back(i);
  }
  if (byPath.empty()) return;
  commit([&] {
    bool changed = false;
    for (Entry& entry : rules_) {
      const auto found = byPath.find(toLower(entry.rule.path));
      if (found == byPath.end()) continue;
      // Goes backwards so that the last pair for a path wins: notes "a" and then "b" for one path
      // leave "b". The break also applies when the note is already the same, so an older pair
      // cannot overwrite it.
      for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        const auto& [path, note] = pairs[*it];
        if (!equalsNoCase(entry.rule.path, path)) continue;
        if (entry.rule.note != note) {
          entry.rule.note = note;
          changed = true;
        }
        break;
      }
    }
    return changed;  // notes are not indexed
  });
}

bool RuleStore::replaceFromText(const std::string& bytes) {
  // When the store is not local, the given bytes are not used; the file is read again instead.
  if (!isLocal()) return load();
  DecodedRules decoded = decodeUtf16(bytes);
  // Text with damage or without its closing line is refused before anything in memory changes.
  if (!decoded.error.empty() || decoded.damagedLines > 0) return false;
  if (completenessOf(decoded.text, kRulesFileEnds) == FileCompleteness::cutShort) return false;

  bool saved = false;
  {
    std::lock_guard<std::mutex> file(fileMutex_);
    replaceFromLines(parseRulesText(decoded.text));
    // The restored text replaces the file even when the file on disk could not be read.
    rulesUnreadable_ = false;
    unreadableReason_.clear();
    lastKeptNotice_.clear();
    saved = save(true);
    // Follows the new rules, so hashes that the restored lists hold leave the known-good list.
    loadKnownGood(true);
  }
  notifyChanged();
  // False here can also mean that the rules were replaced in memory but not yet written; the write
  // then stays pending.
  return saved;
}

}  // namespace corvantis
