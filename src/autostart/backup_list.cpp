// Listing the backups (with a process-wide cache of what the records held), keeping each owner's
// backups within their bounds, and discarding one backup.
#include <algorithm>
#include <mutex>

#include "autostart/autorun_rules.h"
#include "autostart/backup_store.h"
#include "autostart/backup_store_internal.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Holds what one record was judged to be. The judgement stands while the file's size and last
// write time still equal the two kept here; a record that was rewritten is judged again.
struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  AutorunBackupStore::ReadStatus status = AutorunBackupStore::ReadStatus::unreadable;
  bool trusted = false;
  AutorunBackup backup;
};

std::mutex gListingMutex;
// Keyed by backup id. list() stores only entries with trusted set, so a record that fails the
// trust test or cannot be read is judged afresh at the next listing.
std::map<std::wstring, CacheEntry> gCache;  // under gListingMutex

std::uint64_t fileTimeNumber(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Older than a day before now; a time that is not in the past never counts.
bool olderThanADay(std::uint64_t lastWrite, std::uint64_t now) {
  // The first test guards the unsigned subtraction: a lastWrite one unit ahead of now would wrap
  // to a huge age and count as old. An age of exactly one day does not count yet.
  return lastWrite < now && now - lastWrite > AutorunBackupStore::kDamagedAge;
}

struct Listed {
  AutorunBackup backup;
  std::uint64_t bytes = 0;
};

}  // namespace

// Sorts the folder's files into two maps keyed by id, so that a record and its copy can be matched
// by lookup. When the folder cannot be searched, both maps stay empty.
void AutorunBackupStore::scanFolder(const std::wstring& folder, std::map<std::wstring, FileFacts>& records,
                                    std::map<std::wstring, FileFacts>& copies) {
  records.clear();
  copies.clear();
  WIN32_FIND_DATAW found{};
  FindHandle find(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (!find) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring name = found.cFileName;
    FileFacts facts;
    facts.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    facts.lastWrite = fileTimeNumber(found.ftLastWriteTime);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) continue;
    const std::wstring stem = name.substr(0, dot);
    const std::wstring extension = name.substr(dot);
    // list() deletes files by the ids collected here, so a file whose name is not an id must not
    // get into the maps.
    if (!isValidId(stem)) continue;
    if (extension == L".json") {
      records[stem] = facts;
    } else if (extension == L".bin") {
      copies[stem] = facts;
    }
  } while (FindNextFileW(find.get(), &found));
}

// The record goes first: if the second delete does not happen, what remains is a copy without a
// record, which list() removes once it is older than a day. Most types of backup have no copy, so
// a failing delete is normal.
void AutorunBackupStore::removeFiles(const std::wstring& folder, const std::wstring& id) {
  DeleteFileW((folder + L"\\" + id + L".json").c_str());
  DeleteFileW((folder + L"\\" + id + L".bin").c_str());
}

std::vector<AutorunBackup> AutorunBackupStore::list() {
  const std::wstring base = folder();
  if (base.empty()) return {};
  std::map<std::wstring, FileFacts> records;
  std::map<std::wstring, FileFacts> copies;
  scanFolder(base, records, copies);
  const std::uint64_t now = nowFileTime();

  // Held until the function returns, so that two listings cannot prune the same backups at once.
  std::lock_guard<std::mutex> lock(gListingMutex);
  // Neither discard() nor restore() touches the cache; the entries of the backups they deleted go
  // here.
  std::erase_if(gCache, [&](const auto& item) { return records.count(item.first) == 0; });

  std::vector<Listed> listed;
  for (const auto& [id, facts] : records) {
    CacheEntry judged;
    const auto cached = gCache.find(id);
    if (cached != gCache.end() && cached->second.size == facts.size && cached->second.lastWrite == facts.lastWrite) {
      judged = cached->second;
    } else {
      judged.size = facts.size;
      judged.lastWrite = facts.lastWrite;
      judged.trusted = isTrusted(id);
      // An empty file cannot hold JSON, so it is judged without being read. A record above
      // kRecordLimit or one that is not trusted is not read either: it is neither listed nor
      // removed.
      if (facts.size == 0) {
        judged.status = ReadStatus::notJson;
      } else if (facts.size <= kRecordLimit && judged.trusted) {
        BackupFile file;
        judged.status = readBackup(id, file);
        // A failed read may be passing. Clearing trusted keeps the result out of the cache, so the
        // next listing tries again.
        if (judged.status == ReadStatus::unreadable) judged.trusted = false;
        // The cast drops the saved data and the hash, so the cache does not keep the contents of
        // the records in memory.
        judged.backup = static_cast<const AutorunBackup&>(file);
      } else {
        judged.status = ReadStatus::unreadable;
      }
      if (judged.trusted) gCache[id] = judged;
    }
    if (judged.status == ReadStatus::ok) {
      const auto copy = copies.find(id);
      listed.push_back({judged.backup, facts.size + (copy != copies.end() ? copy->second.size : 0)});
    } else if (judged.status == ReadStatus::notJson && judged.trusted && olderThanADay(facts.lastWrite, now)) {
      removeFiles(base, id);
      gCache.erase(id);
    }
  }

  // write() copies the file before it writes the record, so a fresh copy without a record may
  // belong to a save still under way; hence the age test.
  for (const auto& [id, facts] : copies) {
    if (records.count(id) == 0 && olderThanADay(facts.lastWrite, now)) DeleteFileW((base + L"\\" + id + L".bin").c_str());
  }

  // The pruning below walks this order from the back, so it must stay newest first. Equal times
  // are ordered by id.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.backup.time != b.backup.time) return a.backup.time > b.backup.time;
    return a.backup.id > b.backup.id;
  });

  // The bounds hold per owner: the machine's entries apart from each user's, so that what one user
  // deletes of their own never pushes out the backups of another user or of the machine; a user's
  // own entries keep far fewer bytes than the machine's.
  struct Owner {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<std::wstring> owners;
  owners.reserve(listed.size());
  std::map<std::wstring, Owner> perOwner;
  for (const Listed& item : listed) {
    owners.push_back(toLower(autostart::entryOwnerSid(item.backup.entry)));
    Owner& owner = perOwner[owners.back()];
    ++owner.count;
    owner.bytes += item.bytes;
  }
  std::vector<bool> removed(listed.size(), false);
  for (std::size_t i = listed.size(); i-- > 0;) {  // oldest first
    Owner& owner = perOwner[owners[i]];
    const std::uint64_t keptBytes = owners[i].empty() ? kKeptBytes : kKeptUserBytes;
    // The newest backup of an owner stays even when it alone exceeds the bytes. A user with 200,
    // 100 and 100 MiB, newest first, has 400 and loses the oldest; 300 is still above 256, so the
    // next goes too, and the 200 stays.
    if (owner.count <= 1 || (owner.count <= kKeptBackups && owner.bytes <= keptBytes)) continue;
    const Listed& oldest = listed[i];
    logInfo(L"Autostart backups: the oldest one (" + oldest.backup.id + L", " +
            escapeControls(oldest.backup.entry.name) + L") was removed to keep " +
            (owners[i].empty() ? L"the store" : L"the backups of one user's own entries") + L" within " +
            std::to_wstring(kKeptBackups) + L" backups and " + std::to_wstring(keptBytes / 1048576) + L" MB.");
    --owner.count;
    owner.bytes -= oldest.bytes;
    removeFiles(base, oldest.backup.id);
    gCache.erase(oldest.backup.id);
    removed[i] = true;
  }

  std::vector<AutorunBackup> result;
  result.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!removed[i]) result.push_back(std::move(listed[i].backup));
  }
  return result;
}

// The id is checked before a path is made from it: digits and hyphens cannot lead out of the
// folder.
bool AutorunBackupStore::discard(const std::wstring& id) {
  if (!isValidId(id)) return false;
  const std::wstring record = jsonPath(id);
  if (record.empty()) return false;
  const bool existed = GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool deleted = DeleteFileW(record.c_str()) != FALSE;
  DeleteFileW(binPath(id).c_str());
  return existed && deleted;
}

}  // namespace corvantis
