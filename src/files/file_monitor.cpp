/*
 * Merges file changes from the kernel trace, the folder watch and the change journal into one
 * bounded list of events, and serves that list to pollers by sequence number. A change passes the
 * filter, is merged into a recent event or becomes a new one, and is queued for the settle worker,
 * whose results come back by event id. lock_ guards the list, its indexes and the options, and is
 * released around file and process queries. Whatever alters an event must finish with stampLocked,
 * which moves it to a new sequence and recounts it. start and stop bring the workers, trace,
 * journal reader and folder watch up and down in a fixed order.
 */
#include "files/file_monitor.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/guarded_loop.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/workers.h"
#include "engine/archive.h"
#include "engine/archive_store.h"

namespace corvantis {

namespace {

// FILETIME counts 100 ns units, 10,000,000 to the second, so 60 seconds make 600,000,000.
constexpr std::uint64_t kMinuteUnits = 600000000ull;

// The process queries of the system where the seams leave a member empty.
ProcessFactSource factsOr(ProcessFactSource facts) {
  const ProcessFactSource system = ProcessFactSource::system();
  if (!facts.imagePath) facts.imagePath = system.imagePath;
  if (!facts.parentPid) facts.parentPid = system.parentPid;
  if (!facts.createTime) facts.createTime = system.createTime;
  return facts;
}

// Time from `then` to `now`; 0 when `then` lies ahead (another thread recorded after our entry).
std::uint64_t ageOf(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Created and Written share a suffix, so a live creation of a path also suppresses the journal's
// record of writing it. Renames and deletions are tracked apart.
const wchar_t* recentSuffix(FileChangeKind kind) {
  switch (kind) {
    case FileChangeKind::Renamed:
      return L"|r";
    case FileChangeKind::Deleted:
      return L"|d";
    default:
      return L"|w";
  }
}

// Closes the check without a verdict; a signature from an earlier check is wiped, as it no longer
// describes the file.
void markNotChecked(FileEvent& event) {
  event.checked = true;
  event.notChecked = true;
  event.signature = SignatureInfo();
}

std::uint64_t sizeOf(const FileStat& stat) { return stat.exists ? stat.size : 0; }

}  // namespace

std::wstring changeKindName(std::int32_t kind) {
  static const wchar_t* const names[] = {L"Created", L"Written", L"Renamed", L"Deleted"};
  return kind >= 0 && kind < 4 ? names[kind] : L"";
}

std::wstring eventSourceName(std::int32_t source) {
  static const wchar_t* const names[] = {L"live", L"while closed", L"recovered"};
  return source >= 0 && source < 3 ? names[source] : L"";
}

void addExcludedFolder(std::vector<std::wstring>& folders, const std::wstring& folder) {
  std::wstring text = toLower(trim(folder));
  if (text.empty()) return;
  // " C:\Temp " ends up as "c:\temp\". The closing backslash marks the end of the folder's name,
  // so that "c:\temporary" does not begin with it.
  if (text.back() != L'\\') text += L'\\';
  folders.push_back(std::move(text));
}

// The last dot must lie in the last path component: "c:\v1.2\readme" has no extension, and
// "c:\a\b.tar.gz" has ".gz". The case is kept, so callers that compare with the options pass a
// lower-cased key.
std::wstring FileMonitor::extensionOf(const std::wstring& path) {
  const std::size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || path.find(L'\\', dot) != std::wstring::npos) return {};
  return path.substr(dot);
}

FileMonitor::FileMonitor(bool serviceMode, FileMonitorSeams seams)
    : seams_(std::move(seams)),
      serviceMode_(serviceMode),
      writers_(lock_, factsOr(seams_.processFacts), seams_.clock),
      deletions_(lock_,
                 DeletionHooks{
                     [this](const std::wstring& path, std::uint32_t pid) {
                       // recordChange takes lock_ itself, so this hook must run with the lock
                       // free, while the next two expect it held.
                       recordChange(FileChangeKind::Deleted, path, std::wstring(), pid, false, 0);
                     },
                     [this](const std::wstring& key, std::uint64_t& createdId, std::uint64_t& eventTime) {
                       return newestCreatedLocked(key, createdId, eventTime);
                     },
                     [this](const std::wstring& key, std::uint64_t createdId) {
                       moveDeletedBeforeLocked(key, createdId);
                     },
                     [this] { pins_.retryUnpins(); },
                     seams_.clock,
                 }),
      settle_(lock_, static_cast<SettleHost&>(*this), seams_.clock),
      pins_(lock_, static_cast<PinHost&>(*this), seams_.clock, seams_.elevated),
      folderWatch_([this](WatchChange kind, const std::wstring& path, const std::wstring& oldPath) {
        // The folder watch knows no process, so the pid is 0. The cast relies on both enums giving
        // the same numbers to the same changes.
        recordChange(static_cast<FileChangeKind>(kind), path, oldPath, 0, false, 0);
      }) {
  // The lock is not needed yet: the worker threads are started later, by start().
  pushWorkerOptionsLocked();
}

FileMonitor::~FileMonitor() { stop(); }

std::uint64_t FileMonitor::now() const { return seams_.clock ? seams_.clock() : nowFileTime(); }

// ---------------------------------------------------------------------------------------------
// Options and the filter

FileMonitorOptions FileMonitor::optionsFromSettings(const Settings& settings) {
  FileMonitorOptions options;
  options.recording = settings.recording;
  options.allExtensions = settings.allExtensions;
  for (const std::wstring& entry : settings.extensions) {
    std::wstring extension = toLower(trim(entry));
    if (extension.empty()) continue;
    // Entries may be typed with or without the dot; " EXE" and ".exe" both end up as ".exe", the
    // form extensionOf gives for a lower-cased key.
    if (extension.front() != L'.') extension.insert(extension.begin(), L'.');
    options.extensions.insert(std::move(extension));
  }
  for (const std::wstring& folder : settings.excluded) addExcludedFolder(options.excludedFolders, folder);
  // The program's own files are left out, or its saving of journals and caches would fill the list
  // with its own changes.
  addExcludedFolder(options.excludedFolders, dataDir());
  // The archive folder is excluded even while archiving is switched off, as copies from before may
  // still lie there.
  if (!settings.archiveDirectory.empty()) addExcludedFolder(options.excludedFolders, settings.archiveDirectory);
  options.created = settings.recordCreated;
  options.written = settings.recordWritten;
  options.renamed = settings.recordRenamed;
  options.deleted = settings.recordDeleted;
  if (settings.filesAutoCleanMinutes > 0) {
    // Thirty minutes become 18,000,000,000 units. A setting of zero or less is not taken over, and
    // the cast to unsigned therefore sees positive numbers.
    options.autoCleanAge = static_cast<std::uint64_t>(settings.filesAutoCleanMinutes) * kMinuteUnits;
  }
  if (settings.filesAutoCleanRows > 0) options.autoCleanRows = static_cast<std::uint64_t>(settings.filesAutoCleanRows);
  // An empty archiveFolder is how the rest of the monitor knows that archiving is off.
  if (settings.archiveFiles && !settings.archiveDirectory.empty()) options.archiveFolder = settings.archiveDirectory;
  options.neverArchived = Archive::excludedFolders(settings);
  options.componentFolders = Archive::normaliseFolders(windowsComponentFolders());
  return options;
}

void FileMonitor::setOptions(FileMonitorOptions options) {
  std::lock_guard<std::mutex> lock(lock_);
  // Applies to changes from now on. Events already listed are not filtered again, and a lower row
  // limit takes hold at the next append or autoClean.
  options_ = std::move(options);
  pushWorkerOptionsLocked();
}

void FileMonitor::setServiceMode(bool serviceMode) {
  std::lock_guard<std::mutex> lock(lock_);
  serviceMode_ = serviceMode;
  pushWorkerOptionsLocked();
}

// The workers are given their own option sets, so this must follow each change to options_,
// filteredTrace_ or serviceMode_, under the same hold of the lock.
void FileMonitor::pushWorkerOptionsLocked() {
  settle_.setOptionsLocked(
      SettleOptions{options_.archiveFolder, options_.neverArchived, options_.componentFolders, filteredTrace_});
  pins_.setOptionsLocked(PinArchiveOptions{options_.archiveFolder, options_.neverArchived, filteredTrace_, serviceMode_});
}

bool FileMonitor::accepts(FileChangeKind kind, const std::wstring& pathKey) const {
  if (!options_.recording) return false;
  switch (kind) {
    case FileChangeKind::Created:
      if (!options_.created) return false;
      break;
    case FileChangeKind::Written:
      if (!options_.written) return false;
      break;
    case FileChangeKind::Renamed:
      if (!options_.renamed) return false;
      break;
    case FileChangeKind::Deleted:
      if (!options_.deleted) return false;
      break;
  }
  if (Archive::isExcluded(options_.excludedFolders, pathKey)) return false;
  // The pin folders (the test name included) hold links to files already recorded.
  if (pathKey.size() > 14 && pathKey.find(L"\\$corvantis.pin") != std::wstring::npos) return false;
  if (options_.allExtensions) return true;
  // The key is already lower case, like the stored extensions. The folder tests above come first,
  // so an excluded folder stays excluded even with all extensions on.
  return options_.extensions.count(extensionOf(pathKey)) != 0;
}

// With just ".exe" watched, renaming a.exe to a.bak is kept because of the old name, and renaming
// a.bak to a.exe because of the new one.
bool FileMonitor::acceptsChangeLocked(FileChangeKind kind, const std::wstring& key, const std::wstring& oldKey) const {
  if (accepts(kind, key)) return true;
  // A file renamed out of view is still news about the watched name it had.
  return kind == FileChangeKind::Renamed && !oldKey.empty() && accepts(kind, oldKey);
}

std::uint64_t FileMonitor::rowLimitLocked() const {
  // 0 means no limit was set; that and anything above kMaxRows fall back to kMaxRows, so the list
  // is bounded in each case.
  return options_.autoCleanRows >= 1 && options_.autoCleanRows <= kMaxRows ? options_.autoCleanRows : kMaxRows;
}

// ---------------------------------------------------------------------------------------------
// The event list

void FileMonitor::noteRecentLocked(const std::wstring& key, FileChangeKind kind, std::uint64_t at, bool live) {
  // Past the cap the whole map is dropped. The cost is that a journal record may no longer be
  // recognised as a repeat here, which leaves addJournalChange its comparison with the newest live
  // event.
  if (recentChanges_.size() > kMaxRecentChanges) recentChanges_.clear();
  recentChanges_[key + recentSuffix(kind)] = Recent{at, live};
}

// The index holds ids and not pointers, because events leave the list; the result can be null and
// is valid only while the lock is held.
FileEvent* FileMonitor::newestEventLocked(const std::wstring& key) {
  auto found = pathIndex_.find(key);
  return found == pathIndex_.end() ? nullptr : eventByIdLocked(found->second);
}

// The event needs its id and program mark, and any entry in factsWaiting_, before this call: the
// subject copies them, and its last field says that the process names are still to come.
void FileMonitor::queueEventLocked(const std::wstring& key, FileEvent& event) {
  SettleSubject subject{event.path,    event.id,          event.kind == FileChangeKind::Deleted,
                        event.program, event.pid,         event.process,
                        event.processPath, event.made,    factsWaiting_.count(event.pid) != 0};
  if (settle_.queueForSettling(key, subject) == SettleQueued::NotChecked) markNotChecked(event);
}

void FileMonitor::noteDeleteLocked(const std::wstring& key, std::uint64_t at) {
  if (recentDeletes_.size() > kMaxRecentDeletes) recentDeletes_.clear();
  recentDeletes_[key] = at;
}

FileEvent FileMonitor::newEventLocked(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                                      std::uint64_t time) {
  FileEvent event;
  event.id = nextId_++;
  event.time = time;
  // Merges later move `time` forward while `made` stays, and autoClean goes by `made`; a file
  // written to without pause still ages out.
  event.made = time;
  event.kind = kind;
  event.path = path;
  event.oldPath = oldPath;
  return event;
}

void FileMonitor::indexEventLocked(FileEvent& event, const std::wstring& key, const std::wstring& oldKey) {
  if (event.kind == FileChangeKind::Deleted) {
    // With the path gone from the index, a creation that follows cannot be merged into an event
    // from before the deletion.
    pathIndex_.erase(key);
    event.program = false;
    return;
  }
  pathIndex_[key] = event.id;
  // After a rename the old name belongs to no file, so a new file of that name starts its own
  // event.
  if (!oldKey.empty() && oldKey != key) pathIndex_.erase(oldKey);
  event.program = isProgramPath(key);
}

// An event has one place in bySequence_. If it was filed under 7 and changes at 12, entry 7 goes
// and 12 is added, so a poller that has seen up to 10 gets it again. Sequence 0 means not filed
// yet.
void FileMonitor::stampLocked(FileEvent& event) {
  if (event.sequence != 0) bySequence_.erase(event.sequence);
  event.sequence = nextSequence();
  bySequence_[event.sequence] = event.id;
  countLocked(event);
}

// A pending check counts neither way, and a program that was checked without a verdict counts
// unless its status says signed.
bool FileMonitor::countsAsUnsigned(const FileEvent& event) {
  return event.program && event.checked && event.kind != FileChangeKind::Deleted &&
         event.signature.status != SignatureStatus::Pending && event.signature.status != SignatureStatus::Signed;
}

// Called on every stamp, so each set both gains and loses ids as an event changes. archivedIds_ is
// a subset of unsignedIds_: an archived copy of a signed program is not counted.
void FileMonitor::countLocked(const FileEvent& event) {
  const bool isUnsigned = countsAsUnsigned(event);
  if (isUnsigned) {
    unsignedIds_.insert(event.id);
  } else {
    unsignedIds_.erase(event.id);
  }
  if (isUnsigned && !event.archivedCopy.empty()) {
    archivedIds_.insert(event.id);
  } else {
    archivedIds_.erase(event.id);
  }
}

void FileMonitor::appendEventLocked(FileEvent event) {
  stampLocked(event);
  events_.push_back(std::move(event));
  trimToRowsLocked();
}

// Needs a non-empty list. Removing from the front keeps the ids in the list in rising order, and
// each index must give up the event here, before it is freed.
void FileMonitor::popFrontLocked() {
  const FileEvent& front = events_.front();
  if (front.source == FileEventSource::closedTime && closedCount_.load() > 0) --closedCount_;
  auto indexed = pathIndex_.find(toLower(front.path));
  // The path may have a newer event by now; its index entry must survive the removal of this older
  // one.
  if (indexed != pathIndex_.end() && indexed->second == front.id) pathIndex_.erase(indexed);
  bySequence_.erase(front.sequence);
  unsignedIds_.erase(front.id);
  archivedIds_.erase(front.id);
  events_.pop_front();
}

void FileMonitor::trimToRowsLocked() {
  const std::uint64_t limit = rowLimitLocked();
  while (events_.size() > limit) popFrontLocked();
}

// The way in for live changes from the trace, the folder watch and confirmed deletions. It notes
// the writer, filters, looks for an event to merge with, reads the size at most once and then
// updates that event or appends a new one.
void FileMonitor::recordChange(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                               std::uint32_t pid, bool uncertain, std::uint64_t eventTime) {
  const std::uint64_t at = now();
  const std::wstring key = toLower(path);
  const std::wstring oldKey = kind == FileChangeKind::Renamed ? toLower(oldPath) : std::wstring();
  const bool deleted = kind == FileChangeKind::Deleted;
  // No process is queried here (the trace's thread records): what the process starts left in the
  // cache is used, and the settle worker reads what is missing.
  std::unique_lock<std::mutex> lock(lock_);

  // Attribution sees every change, filtered or not.
  writers_.noteLiveChange(WriterChange{key, oldKey, pid, !uncertain, deleted});
  if (writers_.writersPendingLocked()) settle_.wakeSettler();
  // Comes before the filter, so that a deletion which is not recorded still ends the settle
  // worker's record of the path.
  if (deleted) settle_.forgetRecord(key);

  bool sizeRead = false;
  FileStat stat;
  FileEvent* existing = nullptr;
  // Runs at most twice. The second round follows the size read and repeats the filter and the
  // search, since options and events may have changed while the lock was released.
  for (;;) {
    if (!acceptsChangeLocked(kind, key, oldKey)) return;
    // A pointer from the first round may refer to an event that has since been removed, so it is
    // looked up anew.
    existing = nullptr;
    if (kind == FileChangeKind::Created || kind == FileChangeKind::Written) {
      FileEvent* newest = newestEventLocked(key);
      // Merges changes by the same process to the same path within the window. An uncertain write
      // joins whatever process's event is there, because its own pid proves nothing.
      if (newest != nullptr && (newest->pid == pid || (uncertain && kind == FileChangeKind::Written)) &&
          newest->kind != FileChangeKind::Deleted && ageOf(at, newest->time) < kMergeWindow) {
        existing = newest;
      }
    }
    if (sizeRead || deleted || (existing != nullptr && ageOf(at, existing->sizeTime) < kSizeReadAge)) break;
    // The one read of this call, outside the lock; the list may change meanwhile, so decide again.
    lock.unlock();
    stat = FileProbes::statFile(path);
    lock.lock();
    sizeRead = true;
  }

  // A last-write time ahead of `at` passes as fresh; the age is computed just when the time lies
  // behind, as the unsigned subtraction would wrap otherwise.
  if (uncertain && kind == FileChangeKind::Written && existing == nullptr) {
    // A paging write names no sure process: only a fresh write of a real file is worth an event.
    if (!stat.exists || stat.isDirectory || (stat.lastWrite < at && at - stat.lastWrite >= kFreshWrite)) return;
    writers_.markWriterUncertain(key, false);
  }

  // Marked as live, so that addJournalChange drops the journal's later record of this same change.
  noteRecentLocked(key, kind, at, true);
  const bool archiving = !options_.archiveFolder.empty();

  if (existing != nullptr) {
    if (kind == FileChangeKind::Created) {
      ++existing->overwrites;
      existing->time = at;
      if (eventTime != 0) existing->eventTime = eventTime;
    } else if (!uncertain) {
      // An uncertain write reaches neither branch: it leaves both the counters and the time of the
      // event alone.
      ++existing->writes;
      existing->time = at;
    }
    if (!uncertain && (existing->program || archiving)) {
      // The contents have changed, so an earlier signature verdict no longer holds and the program
      // goes back to the queue as unchecked.
      if (existing->program) {
        existing->checked = false;
        existing->notChecked = false;
      }
      queueEventLocked(key, *existing);
    }
    // Tested again because another thread may have stored a fresher size while this one was
    // reading the disk.
    if (sizeRead && ageOf(at, existing->sizeTime) >= kSizeReadAge) {
      existing->size = sizeOf(stat);
      existing->sizeTime = at;
    }
    stampLocked(*existing);
    return;
  }

  if (deleted) {
    auto last = recentDeletes_.find(key);
    // The same deletion can be reported more than once, and the repeat within the merge window is
    // dropped.
    if (last != recentDeletes_.end() && ageOf(at, last->second) < kMergeWindow) return;
    noteDeleteLocked(key, at);
  } else if (kind == FileChangeKind::Created) {
    // Ends that suppression, so delete, create, delete in quick succession gives three events and
    // not two.
    recentDeletes_.erase(key);
  }

  FileEvent event = newEventLocked(kind, path, oldPath, at);
  event.pid = pid;
  event.eventTime = eventTime;
  event.writes = kind == FileChangeKind::Written ? 1 : 0;
  if (!deleted) {
    // `stat` is filled here: without an event to merge with, the loop above ends for a
    // non-deletion only after the read. A file that is already gone gets size 0.
    event.size = sizeOf(stat);
    event.sizeTime = at;
  }
  writers_.fillProcessNames(pid, event.process, event.processPath);
  // Pids below 5 skip the wait; 0 stands for no known process and 4 is the Windows System process.
  // At the cap, pids already waiting may still add events, while a new pid takes what is known
  // now.
  if (pid >= 5 && !writers_.factsKnownLocked(pid) &&
      (factsWaiting_.size() < kMaxFactsWaiting || factsWaiting_.count(pid) != 0)) {
    // Shown with the name the start left (or "pid <n>") until the settle worker fills it in.
    factsWaiting_[pid].push_back(event.id);
    settle_.wakeSettler();
  } else {
    const SessionInfo session = writers_.assignSession(pid);
    event.sessionPid = session.pid;
    event.session = session.name;
    event.sessionPath = session.path;
  }

  // Must precede the queueing, because it sets the program mark that decides whether and how the
  // file is queued.
  indexEventLocked(event, key, oldKey);
  if (!deleted && (event.program || archiving)) {
    // Carries the record of the old name over first, so that the queueing below finds it under the
    // new name.
    if (kind == FileChangeKind::Renamed && !oldKey.empty()) settle_.renameRecord(oldKey, key);
    queueEventLocked(key, event);
    if (kind == FileChangeKind::Renamed) settle_.settleNowLocked(key);
  }
  // Queued before it is in the list, which works because the lock is held throughout: no worker
  // can write back to the id before the event is there.
  appendEventLocked(std::move(event));
}

// Puts a batch, oldest first, in front of everything listed. The path index is left alone, so live
// changes are not merged into these events.
std::uint64_t FileMonitor::addClosedChanges(std::vector<FileEvent> batch) {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<FileEvent> kept;
  kept.reserve(batch.size());
  for (FileEvent& event : batch) {
    const std::wstring oldKey = event.kind == FileChangeKind::Renamed ? toLower(event.oldPath) : std::wstring();
    if (acceptsChangeLocked(event.kind, toLower(event.path), oldKey)) kept.push_back(std::move(event));
  }
  const std::uint64_t limit = rowLimitLocked();
  const std::uint64_t room = events_.size() >= limit ? 0 : limit - events_.size();
  // Drops the oldest of the batch and not events already shown. With a limit of 50,000, 49,000
  // listed and 5,000 in the batch, the newest 1,000 are kept.
  if (kept.size() > room) kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - room));

  std::size_t queued = 0;
  // Goes from newest to oldest because each event is pushed to the front. It also means that the
  // limited number of signature checks goes to the newest programs.
  for (std::size_t i = kept.size(); i-- > 0;) {
    FileEvent& event = kept[i];
    const std::wstring key = toLower(event.path);
    // Counts down from the front, so ids keep rising along the list: before a front id of 100
    // three events get 99, 98 and 97. An empty list starts just below the next live id.
    event.id = (events_.empty() ? nextId_ : events_.front().id) - 1;
    // Age is measured from the change itself, so autoClean can remove an old one soon after it is
    // added.
    event.made = event.time;
    event.source = FileEventSource::closedTime;
    event.program = false;
    if (event.kind != FileChangeKind::Deleted && isProgramPath(key)) {
      event.program = true;
      if (settle_.hasRecordLocked(key)) {
        event.checked = true;  // a live event of the path is being checked already
      } else if (queued < kMaxClosedChecks) {
        ++queued;
        queueEventLocked(key, event);
      } else {
        markNotChecked(event);
      }
    }
    stampLocked(event);
    events_.push_front(std::move(event));
  }
  closedCount_ += kept.size();
  nextSequence();
  return kept.size();
}

// Adds a change from the polled journal unless the live capture or an earlier journal record
// already covers it. The tests run again after the size read, because the live record may have
// arrived in the meantime.
void FileMonitor::addJournalChange(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                                   std::uint64_t journalTime) {
  const std::uint64_t at = now();
  const std::wstring key = toLower(path);
  const std::wstring oldKey = kind == FileChangeKind::Renamed ? toLower(oldPath) : std::wstring();
  const bool deleted = kind == FileChangeKind::Deleted;
  std::unique_lock<std::mutex> lock(lock_);
  bool sizeRead = false;
  FileStat stat;
  for (;;) {
    if (!acceptsChangeLocked(kind, key, oldKey)) return;
    auto recent = recentChanges_.find(key + recentSuffix(kind));
    if (recent != recentChanges_.end() &&
        ageOf(at, recent->second.time) < (recent->second.live ? kLiveSuppress : kRecoveredSuppress)) {
      return;
    }
    const FileEvent* newest = newestEventLocked(key);
    // A live event later than this journal record means the list already shows a newer state of
    // the path, so the older record is not appended behind it.
    if (newest != nullptr && newest->source == FileEventSource::live && newest->time > journalTime) return;
    if (deleted || sizeRead) break;
    lock.unlock();
    stat = FileProbes::statFile(path);
    lock.lock();
    sizeRead = true;
  }

  // Marked as not live: further journal records of the same change are measured against the window
  // for recovered ones.
  noteRecentLocked(key, kind, at, false);
  if (deleted) noteDeleteLocked(key, at);
  writers_.noteJournalChange(key, deleted);
  // The journal names no process, so whoever was known to have written the old name can no longer
  // be relied on.
  if (!oldKey.empty() && oldKey != key) writers_.markWriterUncertain(oldKey, true);

  // Carries the journal's time and not the present one, and no pid, as the journal gives none.
  FileEvent event = newEventLocked(kind, path, oldPath, journalTime);
  event.source = FileEventSource::recovered;
  if (!deleted) {
    event.size = sizeOf(stat);
    event.sizeTime = at;
  }
  indexEventLocked(event, key, oldKey);
  // A deletion is offered too while archiving; the settle queue takes none.
  if (event.program || !options_.archiveFolder.empty()) queueEventLocked(key, event);
  appendEventLocked(std::move(event));
}

void FileMonitor::autoClean() {
  std::lock_guard<std::mutex> lock(lock_);
  const std::uint64_t at = now();
  bool removed = false;
  // The comparison with `at` keeps the subtraction below from wrapping when the age is larger than
  // the clock value.
  if (options_.autoCleanAge != 0 && at > options_.autoCleanAge) {
    const std::uint64_t cutoff = at - options_.autoCleanAge;
    // Stops at the first event that is young enough; an older one behind it waits until it reaches
    // the front.
    while (!events_.empty() && events_.front().made < cutoff) {
      popFrontLocked();
      removed = true;
    }
  }
  const std::uint64_t limit = rowLimitLocked();
  while (events_.size() > limit) {
    popFrontLocked();
    removed = true;
  }
  // Removal stamps no event, so the sequence is moved by hand. Without this, eventStatus would go
  // on serving its cached counts.
  if (removed) nextSequence();
}

// ---------------------------------------------------------------------------------------------
// FilesApi

std::vector<FileEvent> FileMonitor::events() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::vector<FileEvent>(events_.begin(), events_.end());
}

std::uint64_t FileMonitor::eventCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return events_.size();
}

bool FileMonitor::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  events_.clear();
  pathIndex_.clear();
  bySequence_.clear();
  unsignedIds_.clear();
  archivedIds_.clear();
  closedCount_ = 0;
  // A poller whose sequence lies before this point is told to start over. Ids are not restarted,
  // and the recent changes are kept so that the journal does not bring back what was just cleared.
  clearPoint_ = nextSequence();
  return true;
}

void FileMonitor::noteLostEvents(std::uint64_t eventsLost, std::uint64_t buffersLost) {
  std::lock_guard<std::mutex> lock(lostMutex_);
  // The session reports running totals, so they replace the last figures and are not added to
  // them.
  eventsLostNow_ = eventsLost;
  buffersLostNow_ = buffersLost;
}

// Must run before a new session reports. If the first one lost 30 and this moves them to the
// earlier total, a later report of 5 gives 35 in status().
void FileMonitor::foldLostEvents() {
  std::lock_guard<std::mutex> lock(lostMutex_);
  eventsLostBefore_ += eventsLostNow_;
  buffersLostBefore_ += buffersLostNow_;
  eventsLostNow_ = 0;
  buffersLostNow_ = 0;
}

FileStatus FileMonitor::status() {
  FileStatus result = eventStatus();
  // Taken after eventStatus has released lock_, so the two locks are not held together.
  std::lock_guard<std::mutex> lock(lostMutex_);
  result.eventsLost = eventsLostBefore_ + eventsLostNow_;
  result.buffersLost = buffersLostBefore_ + buffersLostNow_;
  return result;
}

FileStatus FileMonitor::eventStatus() {
  std::lock_guard<std::mutex> lock(lock_);
  const std::uint64_t current = sequence_.load();
  // The sequence stands for the state of the list, so whatever alters the counts must also move
  // it.
  if (statusValid_ && statusSequence_ == current) return statusCache_;
  FileStatus result;
  result.eventCount = events_.size();
  result.unsignedPrograms = unsignedIds_.size();
  result.archived = archivedIds_.size();
  // Goes from the highest id down, which gives up to eight unsigned programs with the latest in
  // the list first.
  for (auto id = unsignedIds_.rbegin(); id != unsignedIds_.rend() && result.latest.size() < 8; ++id) {
    if (const FileEvent* event = eventByIdLocked(*id)) result.latest.push_back(*event);
  }
  statusCache_ = result;
  statusSequence_ = current;
  statusValid_ = true;
  return result;
}

// Answers a poller that passes back the sequence of its last answer. With events at 5, 8 and 9, a
// limit of 2 and `since` 4, it gets 5 and 8 with `more` set and sequence 8; the next call then
// brings 9.
FileChanges FileMonitor::changesSince(std::uint64_t since, std::uint64_t limit) {
  std::lock_guard<std::mutex> lock(lock_);
  FileChanges answer;
  const std::uint64_t current = sequence_.load();
  answer.sequence = current;
  // Tells the poller which of its rows have been trimmed: those with lower ids are gone from the
  // list.
  answer.firstId = events_.empty() ? nextId_ : events_.front().id;
  if (since == current) return answer;
  // The poller must discard its rows when it is new, when it last asked before a clear, or when
  // its number is ahead of ours and so comes from another run.
  answer.reset = since == 0 || since < clearPoint_ || since > current;
  const std::uint64_t floor = answer.reset ? 0 : since;
  // The events changed after the floor, lowest sequence first: as many as the limit allows.
  std::vector<const FileEvent*> candidates;
  for (auto it = bySequence_.upper_bound(floor); it != bySequence_.end(); ++it) {
    const FileEvent* event = eventByIdLocked(it->second);
    if (event == nullptr || event->sequence != it->first) continue;
    if (limit != 0 && candidates.size() == limit) {
      // Hands out the last sequence delivered instead of the current one, or the events beyond the
      // limit would be skipped. The limit is not 0 here, so there is a last candidate.
      answer.sequence = candidates.back()->sequence;
      answer.more = true;
      break;
    }
    candidates.push_back(event);
  }
  // Picked by sequence so that the cut-off holds, but returned in id order, the order of the list.
  std::sort(candidates.begin(), candidates.end(), [](const FileEvent* a, const FileEvent* b) { return a->id < b->id; });
  answer.events.reserve(candidates.size());
  for (const FileEvent* event : candidates) answer.events.push_back(*event);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Attribution

bool FileMonitor::recentChangeOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& writer) {
  return writers_.recentChangeOf(path, maxAge, writer);
}

bool FileMonitor::writerOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& writer) {
  return writers_.writerOf(path, maxAge, writer);
}

bool FileMonitor::whoWrote(const std::wstring& path, ProgramWriter& writer) {
  WriterInfo info;
  // The largest age accepts a writer however long ago it wrote.
  if (!writerOf(path, std::numeric_limits<std::uint64_t>::max(), info)) return false;
  writer.path = info.processPath;
  writer.name = info.processName.empty() ? fileNameOf(info.processPath) : info.processName;
  return true;
}

void FileMonitor::noteProcessStart(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                                   std::uint64_t createTime) {
  writers_.noteProcessStart(pid, parentPid, imagePath, createTime);
}

// Works in three steps: collect the waiting pids under the lock, query the processes without it,
// and apply the answers under it again. A pid that starts waiting during the queries is left for
// the next call.
void FileMonitor::resolveProcessFacts() {
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard<std::mutex> lock(lock_);
    pids = writers_.pendingWriterPidsLocked();
    for (const auto& entry : factsWaiting_) {
      if (std::find(pids.begin(), pids.end(), entry.first) == pids.end()) pids.push_back(entry.first);
    }
  }
  if (pids.empty()) return;
  for (std::uint32_t pid : pids) writers_.resolveProcessChain(pid);

  std::lock_guard<std::mutex> lock(lock_);
  std::unordered_map<std::uint32_t, SettleWorkers::WriterFacts> known;
  for (std::uint32_t pid : pids) {
    writers_.applyWriterFactsLocked(pid);
    // Takes the pid's whole waiting list out, whatever the query found, so each event waits for
    // one attempt and then keeps its result.
    auto node = factsWaiting_.extract(pid);
    if (node.empty()) continue;
    // A process gone before it was read keeps the unknown marker, as a change recorded after its end would.
    SettleWorkers::WriterFacts facts;
    writers_.fillProcessNames(pid, facts.name, facts.path);
    const SessionInfo session = writers_.assignSession(pid);
    for (std::uint64_t id : node.mapped()) {
      FileEvent* event = eventByIdLocked(id);
      // The event may have been trimmed meanwhile, and the pid test guards against an id that now
      // stands for another process's event.
      if (event == nullptr || event->pid != pid) continue;
      event->process = facts.name;
      event->processPath = facts.path;
      event->sessionPid = session.pid;
      event->session = session.name;
      event->sessionPath = session.path;
      stampLocked(*event);
    }
    known.emplace(pid, std::move(facts));
  }
  // Passes the names on to the settle queue, whose subjects were copied before they were known.
  settle_.writerFactsKnownLocked(known);
}

// ---------------------------------------------------------------------------------------------
// Write-backs of the settle and pin workers, and the deferred deletions' list work

bool FileMonitor::writeResultLocked(std::uint64_t eventId, const SettleResult& result) {
  FileEvent* event = eventByIdLocked(eventId);
  if (event == nullptr) return false;
  if (result.setZone) event->fromInternet = result.fromInternet;
  // Hashes that could not be computed leave the earlier ones in place.
  if (result.setHashes && result.hashes.valid) {
    event->sha256 = result.hashes.sha256;
    event->md5 = result.hashes.md5;
  }
  if (result.setSignature) {
    event->signature = result.signature;
    event->checked = true;
  }
  // Comes after the signature on purpose: if both are set, the result ends up as not checked.
  if (result.notChecked) markNotChecked(*event);
  stampLocked(*event);
  return true;
}

bool FileMonitor::setArchivedCopyLocked(std::uint64_t eventId, const std::wstring& copy) {
  FileEvent* event = eventByIdLocked(eventId);
  if (event == nullptr) return false;
  event->archivedCopy = copy;
  // The stamp also refiles the event in archivedIds_, which depends on the copy's path.
  stampLocked(*event);
  return true;
}

bool FileMonitor::newestCreatedLocked(const std::wstring& key, std::uint64_t& createdId, std::uint64_t& eventTime) {
  const FileEvent* newest = newestEventLocked(key);
  if (newest == nullptr || newest->kind != FileChangeKind::Created) return false;
  createdId = newest->id;
  // May be 0 when the creation came without an event time; the deferred deletions then do not
  // treat it as proof of a replacement.
  eventTime = newest->eventTime;
  return true;
}

void FileMonitor::moveDeletedBeforeLocked(const std::wstring& key, std::uint64_t createdId) {
  FileEvent* created = eventByIdLocked(createdId);
  if (created == nullptr || created->kind != FileChangeKind::Created) return;
  FileEvent* deleted = nullptr;
  // Searches from the newest event back to the creation, as the deletion was recorded a moment ago
  // and lies near the end.
  for (auto event = events_.rbegin(); event != events_.rend() && event->id > createdId; ++event) {
    if (event->kind == FileChangeKind::Deleted && toLower(event->path) == key) {
      deleted = &*event;
      break;
    }
  }
  if (deleted == nullptr) return;
  // The two exchange their contents and each place keeps its id, so the list reads Deleted, Created.
  const std::uint64_t laterId = deleted->id;
  std::swap(*created, *deleted);
  // With Created at id 10 and Deleted at 12, the swap leaves Deleted at 10 and Created at 12.
  // Swapping the ids back keeps them rising along the list.
  std::swap(created->id, deleted->id);
  // Recording the deletion removed the path from the index; it now points to the creation in its
  // later place.
  pathIndex_[key] = laterId;
  // Without this the settle worker would write its results for the file to the id that now holds
  // the deletion.
  settle_.retargetRecordLocked(key, createdId, laterId);
  for (auto& waiting : factsWaiting_) {
    // Events waiting for process names are listed by id as well, so both ids are exchanged to
    // follow their contents.
    for (std::uint64_t& id : waiting.second) {
      if (id == createdId) {
        id = laterId;
      } else if (id == laterId) {
        id = createdId;
      }
    }
  }
  // Each place now holds the other's contents: both are filed again under new sequences.
  bySequence_.erase(created->sequence);
  bySequence_.erase(deleted->sequence);
  created->sequence = 0;
  deleted->sequence = 0;
  stampLocked(*created);
  stampLocked(*deleted);
}

// ---------------------------------------------------------------------------------------------
// Journal reader hooks

bool FileMonitor::wantedExtension(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(lock_);
  return extensionWanted(options_.recording, options_.allExtensions, options_.extensions, name);
}

void FileMonitor::addJournalChange(JournalChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                                   std::uint64_t time) {
  addJournalChange(static_cast<FileChangeKind>(kind), path, oldPath, time);
}

// Converts the journal's changes and leaves the ids, source and checks to the overload that takes
// events.
std::uint64_t FileMonitor::addClosedChanges(std::vector<JournalChange> changes) {
  std::vector<FileEvent> batch;
  batch.reserve(changes.size());
  for (JournalChange& change : changes) {
    FileEvent event;
    event.time = change.time;
    event.kind = static_cast<FileChangeKind>(change.kind);
    event.path = std::move(change.path);
    event.oldPath = std::move(change.oldPath);
    event.size = change.size;
    event.sizeTime = change.sizeTime;
    batch.push_back(std::move(event));
  }
  return addClosedChanges(std::move(batch));
}

// ---------------------------------------------------------------------------------------------
// Life cycle

FileTraceSink FileMonitor::traceSink() {
  FileTraceSink sink;
  sink.recordChange = [this](WatchChange kind, const std::wstring& path, const std::wstring& oldPath,
                             std::uint32_t pid, bool uncertain, std::uint64_t eventTime) {
    recordChange(static_cast<FileChangeKind>(kind), path, oldPath, pid, uncertain, eventTime);
  };
  sink.noteProcessStart = [this](std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                                 std::uint64_t createTime) { noteProcessStart(pid, parentPid, imagePath, createTime); };
  sink.takePendingDelete = [this](const std::wstring& path, std::uint32_t& pid) {
    return deletions_.takePendingDelete(path, pid);
  };
  sink.noteDelete = [this](const std::wstring& path, std::uint32_t pid, std::uint64_t eventTime) {
    deletions_.noteDelete(path, pid, eventTime);
  };
  sink.settleNow = [this](const std::wstring& path) { settle_.settleNow(path); };
  sink.lostEvents = [this](std::uint64_t eventsLost, std::uint64_t buffersLost) {
    noteLostEvents(eventsLost, buffersLost);
  };
  sink.stoppedFromOutside = [this] {
    // Called by the consumer and statistics threads, which may still run while stop() takes the
    // restarter away.
    std::lock_guard<std::mutex> lock(restarterMutex_);
    // Null once takeRestarter has run; a report that comes that late is ignored.
    if (restarter_) restarter_->requestRestart();
  };
  return sink;
}

// The fallback without a kernel trace, used when the session cannot be opened or the restarter
// gives up. Its changes carry no process.
void FileMonitor::startFolderWatch() {
  if (seams_.watchRoots.empty()) {
    folderWatch_.watchDrives();
    return;
  }
  for (const std::wstring& root : seams_.watchRoots) folderWatch_.watchFolder(root);
}

void FileMonitor::pendingDeleteThread() {
  runLoopGuarded(L"The file monitor's deletion worker",
                 [this] { deletions_.pendingDeleteLoop(workersRunning_, deletionWake_); },
                 [this] { return workersRunning_.load(); });
}

void FileMonitor::start() {
  // A second call does nothing. The flag is set before the work begins, so that stop() in the
  // handler below does its full job after a failure halfway.
  if (running_.exchange(true)) return;
  try {
    // Set before the threads start, because their loops end as soon as they read false.
    workersRunning_ = true;
    pins_.resetPins();
    settle_.start();
    deletionThread_ = std::thread([this] { runGuarded(L"The pending deletion thread", [this] { pendingDeleteThread(); }); });
    pins_.start();

    // The watchdog exists before the session opens, so a stop from outside is never lost; its
    // thread runs only once the session delivers.
    TraceRestartSink restart;
    restart.restartBegins = [this] {
      kernelTracing_ = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        filteredTrace_ = false;
        pushWorkerOptionsLocked();
      }
      nextSequence();
    };
    restart.reopen = [this] {
      std::wstring reason;
      return openTrace(reason);
    };
    restart.reopened = [this] {
      foldLostEvents();  // the reopened session counts from zero
      {
        std::lock_guard<std::mutex> lock(lock_);
        filteredTrace_ = trace_->filtered();
        pushWorkerOptionsLocked();
      }
      kernelTracing_ = true;
    };
    restart.givenUp = [this] { startFolderWatch(); };
    restart.restartEnds = [this] { nextSequence(); };
    {
      std::lock_guard<std::mutex> lock(restarterMutex_);
      restarter_ = std::make_unique<TraceRestarter>(std::move(restart));
    }

    foldLostEvents();  // a new session counts from zero
    // The sink's functions hold a plain pointer to this monitor, so the session has to be closed
    // before the monitor goes away; the destructor's stop() sees to that.
    trace_ = std::make_unique<TraceSession>(traceSink());
    kernelTracing_ = true;
    std::wstring reason;
    if (!openTrace(reason)) {
      // The session goes before the restarter its sink may call. This path returns before the
      // journal reader is started, so the folder watch works alone.
      trace_.reset();
      takeRestarter().reset();
      kernelTracing_ = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        filteredTrace_ = false;
        pushWorkerOptionsLocked();
      }
      startFolderWatch();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Whether the trace is filtered is known only after it opened, so the workers get their
      // options a second time here.
      filteredTrace_ = trace_->filtered();
      pushWorkerOptionsLocked();
    }
    JournalReader::start(static_cast<JournalMonitor&>(*this), journal_,
                         seams_.journalDevice ? seams_.journalDevice() : nullptr);
    restarter_->start();
  } catch (...) {
    stop();
    throw;
  }
}

std::unique_ptr<TraceRestarter> FileMonitor::takeRestarter() {
  std::lock_guard<std::mutex> lock(restarterMutex_);
  // Moved out so that stop() can wait for the restarter without holding restarterMutex_, which the
  // trace's threads take to report a stop from outside.
  return std::move(restarter_);
}

void FileMonitor::stop() {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared under the lock so that the deletion thread cannot read the old value and then miss
    // the notification sent below.
    workersRunning_ = false;
  }
  settle_.stop();  // empties the background hash queue, joins the settle and hash workers
  deletionWake_.notify_all();
  if (deletionThread_.joinable()) deletionThread_.join();
  pins_.stop();
  // Ends before the trace is closed, as it could otherwise open the session again behind this
  // call.
  if (std::unique_ptr<TraceRestarter> restarter = takeRestarter()) restarter->stop();
  JournalReader::stopFor(journal_);
  if (trace_) {
    // Read beforehand because stopConsuming may change the answer; the session itself is stopped
    // just when it was delivering.
    const bool consuming = trace_->consuming();
    trace_->stopConsuming();
    if (consuming) trace_->stop();
    trace_->close();
    trace_.reset();
  }
  kernelTracing_ = false;
  folderWatch_.stop();
  pins_.resetPins();
}

}  // namespace corvantis
