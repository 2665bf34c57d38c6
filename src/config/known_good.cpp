/*
 * Maintains RuleStore's list of known-good SHA-256 hashes, in memory and in knowngood.txt. Loading
 * parses the file, adds hashes still waiting to be written, drops those a Suspend or Ignore rule
 * holds, and swaps the result in. Adding a hash appends one line; the whole file is rewritten when
 * it needs cleaning, when a write failed or when the list has grown too long. knownGoodMutex_ puts
 * loads, saves and additions in sequence and is taken before rulesLock_, which guards the set and
 * the order vector. Both containers hold the same hashes and must change together.
 */
#include "config/known_good.h"

#include "config/atomic_file.h"
#include "config/rule_store.h"
#include "core/handle.h"
#include "core/log.h"

namespace corvantis {

namespace {

constexpr int kKnownGoodRetries = 1;

bool isHexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::wstring writeFailureMessage(DWORD error) {
  return L"knowngood.txt could not be written (" + errorCodeText(error) + L"): the write is tried again";
}

}  // namespace

// A bad line does not fail the load: it is left out and sets rewrite, which makes loadKnownGood
// write the file again without it.
void parseKnownGoodLine(std::string_view line, int /*lineNumber*/, KnownGoodParse& into) {
  if (line.size() != 64) {
    if (!isFileEndsLine(line, kKnownGoodFileEnds)) into.rewrite = true;
    return;
  }
  std::wstring hash(64, L'0');
  for (size_t i = 0; i < 64; ++i) {
    char c = line[i];
    if (!isHexByte(c)) {
      into.rewrite = true;
      return;
    }
    // The set compares exact strings, so the same hash in upper and in lower case counts as a
    // duplicate only after this step.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    hash[i] = static_cast<wchar_t>(c);
  }
  if (!into.set.insert(hash).second) {
    into.rewrite = true;
    return;
  }
  into.order.push_back(std::move(hash));
}

std::string formatKnownGoodFile(const std::vector<std::wstring>& order) {
  std::string out;
  // 64 digits plus CR LF make 66 bytes a line, so two hashes reserve 132.
  out.reserve(order.size() * 66);
  for (const std::wstring& hash : order) {
    for (wchar_t c : hash) out.push_back(static_cast<char>(c));
    out += "\r\n";
  }
  return framedFileText(kKnownGoodFileEnds, out);
}

// Takes no lock itself: the caller must hold rulesLock_, shared or exclusive, because the index
// and the rule it points at have to belong together.
bool RuleStore::heldBySuspendOrIgnore(const std::wstring& sha256) const {
  auto it = ruleByHash_.find(sha256);
  if (it == ruleByHash_.end()) return false;
  ListKind kind = rules_[it->second].rule.kind;
  return kind == ListKind::Suspend || kind == ListKind::Ignore;
}

bool RuleStore::isKnownGood(const std::wstring& sha256) const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return knownGood_.count(sha256) > 0 && !heldBySuspendOrIgnore(sha256);
}

size_t RuleStore::knownGoodCount() const {
  std::shared_lock<std::shared_mutex> lock(rulesLock_);
  return knownGoodOrder_.size();
}

// The pending flag makes retryPending try again. The exchange logs the first failure of a series;
// a successful save resets it.
void RuleStore::noteKnownGoodWriteFailure(DWORD error) {
  knownGoodWritePending_ = true;
  if (!knownGoodWriteFailureLogged_.exchange(true)) logError(writeFailureMessage(error));
}

bool RuleStore::loadKnownGood(bool retry) {
  std::lock_guard<std::mutex> guard(knownGoodMutex_);
  const std::wstring path = dataFolder_ + L"\\knowngood.txt";
  std::string bytes;
  DWORD error = readFile(path, bytes, retry);
  // A missing file is an empty list, not an error. Other errors leave the list in memory
  // untouched.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    bytes.clear();
  } else if (error != 0) {
    if (!knownGoodUnreadable_.exchange(true))
      logError(L"knowngood.txt cannot be read (" + errorCodeText(error) + L"): it is left as it is and read again later");
    return false;
  }

  if (completenessOf(bytes, kKnownGoodFileEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"the known-good list starts empty, as without the file.");
    bytes.clear();
  }

  KnownGoodParse fresh;
  forEachTextLine(bytes, [&fresh](std::string_view line, int number) { parseKnownGoodLine(line, number, fresh); });
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    // Hashes added since the last successful write are not in the file yet: keep them.
    if (knownGoodWritePending_) {
      for (const std::wstring& hash : knownGoodOrder_) {
        if (knownGood_.count(hash) > 0 && fresh.set.insert(hash).second) fresh.order.push_back(hash);
      }
    }
    // The rule lists win over the known-good list.
    const size_t before = fresh.order.size();
    // The set is corrected inside the predicate, so a hash dropped from the order leaves both
    // containers at once.
    std::erase_if(fresh.order, [&](const std::wstring& hash) {
      if (!heldBySuspendOrIgnore(hash)) return false;
      fresh.set.erase(hash);
      return true;
    });
    if (fresh.order.size() != before) fresh.rewrite = true;
    knownGood_ = std::move(fresh.set);
    knownGoodOrder_ = std::move(fresh.order);
    // A load trims from 50001 hashes on, while appends wait until the list is past 55000.
    if (knownGoodOrder_.size() > kKnownGoodKeep) fresh.rewrite = true;
  }
  // Must be cleared before the save below, which refuses to write while it is set.
  knownGoodUnreadable_ = false;
  if (fresh.rewrite) knownGoodWritePending_ = true;
  if (knownGoodWritePending_) saveKnownGood();
  return true;
}

bool RuleStore::saveKnownGood() {
  // A file that cannot be read is never overwritten.
  if (knownGoodUnreadable_) {
    knownGoodWritePending_ = true;
    return false;
  }
  std::string bytes;
  {
    // Exclusive because the list may be trimmed here. The text is built under the lock and written
    // after it, so lookups do not wait for the disk.
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    if (knownGoodOrder_.size() > kKnownGoodKeep) {
      // The oldest hashes stand at the front: with 55001 in the list, the first 5001 go and 50000
      // stay.
      const size_t drop = knownGoodOrder_.size() - kKnownGoodKeep;
      for (size_t i = 0; i < drop; ++i) knownGood_.erase(knownGoodOrder_[i]);
      knownGoodOrder_.erase(knownGoodOrder_.begin(), knownGoodOrder_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    bytes = formatKnownGoodFile(knownGoodOrder_);
  }
  DWORD error = writeFileReplacing(dataFolder_ + L"\\knowngood.txt", bytes, kKnownGoodRetries);
  if (error != 0) {
    noteKnownGoodWriteFailure(error);
    return false;
  }
  knownGoodWritePending_ = false;
  knownGoodWriteFailureLogged_ = false;
  return true;
}

bool RuleStore::writeKnownGood() {
  std::lock_guard<std::mutex> guard(knownGoodMutex_);
  return saveKnownGood();
}

void RuleStore::addKnownGood(const std::wstring& sha256) {
  if (sha256.size() != 64) return;
  {
    std::shared_lock<std::shared_mutex> lock(rulesLock_);
    if (knownGood_.count(sha256) > 0) return;  // the common case costs no mutex
  }
  std::lock_guard<std::mutex> guard(knownGoodMutex_);
  size_t length = 0;
  {
    std::unique_lock<std::shared_mutex> lock(rulesLock_);
    if (heldBySuspendOrIgnore(sha256)) return;
    // Another thread may have added it since the first look; then its line is written already.
    if (!knownGood_.insert(sha256).second) return;
    knownGoodOrder_.push_back(sha256);
    length = knownGoodOrder_.size();
  }

  std::string line;
  for (wchar_t c : sha256) line.push_back(static_cast<char>(c));
  line += "\r\n";
  // Append access puts the line at the end of the file, and OPEN_ALWAYS creates the file if it is
  // missing.
  Handle file(CreateFileW((dataFolder_ + L"\\knowngood.txt").c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD error = 0;
  if (!file) {
    error = GetLastError();
  } else {
    DWORD written = 0;
    if (!WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
      error = GetLastError();
    else if (written != line.size())
      error = ERROR_DISK_FULL;
  }
  // Closed before a possible rewrite: the handle does not share delete access, which could block
  // replacing the file.
  file.reset();
  // After a failed append the hash stays in memory, and the next whole write carries it to the
  // file.
  if (error != 0) noteKnownGoodWriteFailure(error);

  // The gap between the two limits means one whole rewrite for about 5000 appends.
  if (length > kKnownGoodRewriteAbove) saveKnownGood();
}

}  // namespace corvantis
