// The user's rule lists (rules.tsv), the known-good list (knowngood.txt), the answers that hold for
// this run only, and the per-file verdict cache.
//
// The engine asks its questions on every process start, so each is a hash look-up under the shared
// side of `rulesLock_`. No file is read or written under that lock: loads and saves hold
// `fileMutex_`, known-good file work holds `knownGoodMutex_`, and `rulesLock_` is taken only to swap
// in or copy out the lists. `onChanged` runs after every lock of the store is released, so it may
// call back into the store.
//
// In a window connected to the service the six hooks are set: every change is forwarded to the
// service, which owns the files, and the store then reads the service's rules.tsv again. Such a
// store never writes rules.tsv and never reads knowngood.txt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/known_good.h"
#include "config/rules_file.h"
#include "core/file_identity.h"
#include "core/hashing.h"
#include "core/signature.h"

namespace corvantis {

// The facts about one version of a program file. `signature.status` is 0 when the file was not
// hashed (no check made).
struct FileVerdict {
  FileHashes hashes;
  SignatureInfo signature;
  std::uint64_t lastWrite = 0;  // FILETIME, from fileId
  FileId fileId;
};

class RuleStore {
 public:
  using NotePairs = std::vector<std::pair<std::wstring, std::wstring>>;  // (path, note)

  // Reads nothing; the owner calls load().
  explicit RuleStore(std::wstring dataFolder);
  RuleStore(const RuleStore&) = delete;
  RuleStore& operator=(const RuleStore&) = delete;

  // Called after every accepted change, after each forwarded change and after a retry made
  // rules.tsv readable again; on the changing thread, with no lock of the store held.
  std::function<void()> onChanged;

  // Forwarding hooks: empty in a local store, set by the window's link to the service.
  std::function<bool(ListKind, const std::wstring& path, const FileHashes* hashes, const std::wstring& note)> addHook;
  std::function<int(ListKind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>* added)>
      addManyHook;
  std::function<void(const std::wstring& path, std::optional<ListKind> kind)> removeHook;  // no kind: program lists
  std::function<void(ListKind)> clearHook;
  std::function<void(const NotePairs& pairs)> setParentsHook;
  std::function<bool(const std::wstring& path, bool on)> setTreeHook;

  // Moves after every accepted change, successful load and change of a session set; the window
  // compares it with the value it saw last.
  std::atomic<std::uint64_t> revision{0};

  const std::wstring& dataFolder() const { return dataFolder_; }
  // "Trust list", "Suspend list", ... ("Trust list" for a value outside the enumeration).
  static const wchar_t* listName(ListKind kind);

  // --- Loading and saving ---
  // Reads rules.tsv (and, in a local store, knowngood.txt). False when the file cannot be read: the
  // rules in memory stay in use and retryPending reads it again.
  bool load();
  // The once-a-second retry of a failed read or write; cheap when nothing is pending.
  void retryPending();
  // A read or write of rules.tsv or knowngood.txt waits to be retried.
  bool hasPendingWork() const;
  // The last load of rules.tsv failed.
  bool rulesFileUnreadable() const { return rulesUnreadable_.load(); }

  // --- Changes ---
  // Puts a program on a list, moving it out of the other list of its family. Null hashes: the file
  // is hashed now. False for an empty path, control characters, an unreadable file or an
  // unreadable rules.tsv.
  bool add(ListKind kind, const std::wstring& path, const FileHashes* hashes, const std::wstring& note);
  // Puts many programs on one list with one write; `added`, when given, gets one entry per path.
  int addMany(ListKind kind, const std::vector<std::wstring>& paths, bool tree, std::vector<bool>* added);
  // Takes the program (by path key) off the Trust, Suspend and Ignore lists; true when it was on
  // one (a store that forwards its changes cannot tell: true). Nothing taken off writes nothing.
  bool remove(const std::wstring& path);
  // Takes the program (by path key) off one list; the same.
  bool remove(const std::wstring& path, ListKind kind);
  void clear(ListKind kind);
  // Sets or clears the block-list marker of the program's Suspend rules; true when it has one.
  // Never forwarded: only the process that owns the engine blocks.
  bool setKill(const std::wstring& path, bool on);
  // Sets or clears the trusted-tree marker of the program's Trust rules; true when it has one.
  bool setTree(const std::wstring& path, bool on);
  // Rewrites the notes of every rule whose path equals the pair's path, case ignored.
  void setParents(const NotePairs& pairs);
  // Replaces every rule with those of a rules.tsv content (restore from a backup). False without a
  // change when the text holds damaged lines, cannot be decoded or was cut short; else whether the
  // save worked.
  bool replaceFromText(const std::string& bytes);

  // --- Questions (shared lock, constant time) ---
  std::optional<ListKind> find(const std::wstring& sha256) const;
  std::vector<Rule> listOfKind(ListKind kind) const;
  size_t countOfKind(ListKind kind) const;
  bool hasBlockPaths() const;
  bool hasIgnoreRules() const;
  bool hasTrustedTrees() const;
  bool isBlocked(const std::wstring& sha256, const std::wstring& pathKey) const;
  bool isTrustedTree(const std::wstring& sha256) const;
  std::unordered_set<std::wstring> trustedTreeSnapshot() const;
  // 2: the parent's whole tree is ignored; 1: its children; 0: neither.
  int ignoreScope(const std::wstring& sha256) const;
  bool isAllowedForSession(const std::wstring& sha256) const;

  // --- Answers for this run only ---
  void allowForSession(const std::wstring& sha256);
  void ignoreParentForSession(const std::wstring& sha256, bool tree);
  void forgetSession(const std::wstring& sha256);

  // --- Known-good list ---
  // In the list and not held by a Suspend or Ignore rule.
  bool isKnownGood(const std::wstring& sha256) const;
  // Adds a hash and appends it to knowngood.txt; past 55000 hashes the file is rewritten with the
  // newest 50000.
  void addKnownGood(const std::wstring& sha256);
  size_t knownGoodCount() const;

  // --- File classification ---
  // Hashes the file and reads its signature, or returns the cached verdict while the file's
  // change-journal identity is unchanged. No lock is held during the file work. A hash that
  // `keepGoing` (when given) stops as it turns false gives no verdict (hashes not valid).
  FileVerdict classifyFile(const std::wstring& path, const std::wstring& key,
                           const std::atomic<bool>* keepGoing = nullptr);
  // The cached verdict for the path key when the file at it is unchanged; never hashes, and does
  // not touch the file when nothing is cached for the key.
  std::optional<FileVerdict> cachedVerdict(const std::wstring& key) const;
  // The cached verdict when it matches this identity (which needs a change-journal number).
  std::optional<FileVerdict> findVerdict(const std::wstring& key, const FileId& id) const;
  // Whether a verdict is cached for the path key at all (the file is not looked at).
  bool hasCachedVerdict(const std::wstring& key) const;
  // Stores a verdict computed elsewhere: only with valid hashes, a change-journal number and a
  // signature status other than Error. Past 20000 entries the cache is emptied first.
  void cacheVerdict(const std::wstring& key, const FileVerdict& verdict);

 private:
  using Change = std::function<bool()>;  // runs under the locks; true when it changed the lists

  bool isLocal() const { return !addHook; }
  void notifyChanged() const;

  // rules.tsv (rule_store.cpp); the caller holds fileMutex_.
  bool loadLocked(bool retry);
  bool save(bool retry);
  void markUnreadable(const std::wstring& reason);
  // Puts parsed rules and kept lines in place of the old ones and moves the revision.
  void replaceFromLines(ParsedRules parsed);
  // Under rulesLock_ exclusively.
  void rebuildIndexes();
  // Runs a change job under both locks, saves and announces it.
  bool commit(const Change& job);
  // Inside a job: puts one program on a list; true when the known-good list lost the hash.
  // `key` is the path key of `path`, computed before the locks.
  bool upsert(ListKind kind, const std::wstring& path, const std::wstring& key, const std::wstring& sha256,
              const std::wstring& note, bool tree);
  // setKill and setTree: sets a marker on the rules of one kind; returns whether the program has one.
  bool setMarker(ListKind kind, const std::wstring& path, bool on);
  // After a forwarded change: read the service's file and announce it.
  void afterForwarded();

  // knowngood.txt (known_good.cpp).
  bool loadKnownGood(bool retry);
  bool saveKnownGood();  // the caller holds knownGoodMutex_
  bool writeKnownGood();
  void noteKnownGoodWriteFailure(DWORD error);
  // Under rulesLock_: a Suspend or Ignore rule holds the hash.
  bool heldBySuspendOrIgnore(const std::wstring& sha256) const;

  const std::wstring dataFolder_;

  // Lock order: fileMutex_, knownGoodMutex_, rulesLock_. rulesLock_ is never held while waiting for
  // a mutex, and nothing is logged or read from disk under it.
  std::mutex fileMutex_;       // rules.tsv reads and writes, and every change
  std::mutex knownGoodMutex_;  // knowngood.txt reads and writes
  mutable std::shared_mutex rulesLock_;

  std::atomic<bool> rulesUnreadable_{false};
  std::atomic<bool> rulesWritePending_{false};
  std::atomic<bool> rulesWriteFailureLogged_{false};
  std::atomic<bool> knownGoodWritePending_{false};
  std::atomic<bool> knownGoodUnreadable_{false};
  std::atomic<bool> knownGoodWriteFailureLogged_{false};

  // Under fileMutex_.
  std::wstring unreadableReason_;
  std::wstring lastKeptNotice_;
  std::uint64_t utf16NoticeSize_ = 0;

  // A rule with the path key of its path. Keys are computed before rulesLock_ is taken, since
  // pathKey may ask the file system (long names, device paths).
  struct Entry {
    Rule rule;
    std::wstring key;
  };
  static std::vector<Entry> withKeys(std::vector<Rule> rules);

  // Under rulesLock_. The indexes are derived from rules_ by rebuildIndexes only.
  std::vector<Entry> rules_;
  std::vector<std::string> keptLines_;
  std::unordered_map<std::wstring, size_t> ruleByHash_;
  std::unordered_set<std::wstring> ignoreChildren_;
  std::unordered_set<std::wstring> ignoreTree_;
  std::unordered_set<std::wstring> trustedTrees_;
  std::unordered_set<std::wstring> blockedHashes_;
  std::unordered_set<std::wstring> blockedPaths_;
  // Not derived from rules_; they survive every reload.
  std::unordered_set<std::wstring> sessionAllowed_;
  std::unordered_set<std::wstring> sessionIgnoreChildren_;
  std::unordered_set<std::wstring> sessionIgnoreTree_;
  std::unordered_set<std::wstring> knownGood_;
  std::vector<std::wstring> knownGoodOrder_;
  std::unordered_map<std::wstring, FileVerdict> verdictCache_;
};

}  // namespace corvantis
