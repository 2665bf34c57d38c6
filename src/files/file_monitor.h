// The file monitor: records which process created, wrote, renamed or deleted which file and keeps
// those changes as a bounded, ordered list of file events. Changes come from the kernel file trace
// (or, when it cannot run, a folder watch on every fixed drive) and from the change-journal reader;
// written programs, and every written file while files are archived, are settled, hashed,
// signature-checked and, as archive candidates, pinned and copied. The window reads the list
// through FilesApi; the engine asks, through the host, which program wrote a program file.
//
// One mutex, the monitor lock, guards the options, the list, its indexes, the attribution maps and
// the worker queues; no file-system call and no process query is made under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "core/signature.h"
#include "engine/program_writer.h"
#include "files/change_journal.h"
#include "files/deferred_deletions.h"
#include "files/file_trace.h"
#include "files/folder_watch.h"
#include "files/pin_folders.h"
#include "files/settle_workers.h"
#include "files/writers.h"

namespace corvantis {

enum class FileChangeKind : std::int32_t { Created = 0, Written = 1, Renamed = 2, Deleted = 3 };

// "Created", "Written", "Renamed", "Deleted"; empty for any other value.
std::wstring changeKindName(std::int32_t kind);
inline std::wstring changeKindName(FileChangeKind kind) { return changeKindName(static_cast<std::int32_t>(kind)); }

// live: kernel trace or folder watch; closedTime: made while the program was closed (change-journal
// catch-up); recovered: found by the journal poll after the live capture missed it.
enum class FileEventSource : std::int32_t { live = 0, closedTime = 1, recovered = 2 };

// "live", "while closed", "recovered" (the list export); empty for any other value.
std::wstring eventSourceName(std::int32_t source);

// One change, or a run of merged changes, to one path.
struct FileEvent {
  std::uint64_t id = 0;
  std::uint64_t time = 0;  // FILETIME of the latest change merged in
  std::uint64_t made = 0;  // FILETIME the event was made; auto-clean ages by it
  FileChangeKind kind = FileChangeKind::Created;
  std::wstring path;
  std::wstring oldPath;  // a Renamed's previous path
  std::uint32_t pid = 0;  // 0 when unknown (folder watch, change journal)
  std::wstring process;      // image file name; "System" for pid 4; "pid <n>" when unknown
  std::wstring processPath;  // empty for pids 0 and 4 and when unknown
  std::uint64_t writes = 0;      // certain live Written changes in the event
  std::uint32_t overwrites = 0;  // Created changes merged in after it was made
  std::uint64_t size = 0;
  std::uint64_t sizeTime = 0;
  FileEventSource source = FileEventSource::live;
  std::uint64_t eventTime = 0;  // kernel timestamp of the latest creation (kernel trace only)
  bool program = false;         // a program path, not a Deleted
  bool checked = false;         // hashed and signature-checked, or given up
  SignatureInfo signature;
  bool fromInternet = false;
  std::wstring sha256;
  std::wstring md5;
  std::uint32_t sessionPid = 0;
  std::wstring session;
  std::wstring sessionPath;
  std::wstring archivedCopy;
  bool notChecked = false;  // given up without a check
  std::uint64_t sequence = 0;  // change sequence of the last change to this event
};

// The answer of changesSince.
struct FileChanges {
  std::uint64_t sequence = 0;  // the sequence the caller has now seen
  std::uint64_t firstId = 0;   // the oldest kept id, or the next id when the list is empty
  bool reset = false;          // drop what you hold: these events are the whole list
  bool more = false;           // the limit cut the answer; ask again
  std::vector<FileEvent> events;  // in id order
};

struct FileStatus {
  std::uint64_t eventCount = 0;
  std::uint64_t unsignedPrograms = 0;  // checked programs, not deleted, neither unknown nor signed
  std::uint64_t archived = 0;          // of those, the ones with an archived copy
  std::vector<FileEvent> latest;       // the newest of those, newest first, at most 8
  // What the kernel trace lost: events it dropped and real-time buffers lost before delivery,
  // added over the sessions of this run (a restarted session counts from zero again).
  std::uint64_t eventsLost = 0;
  std::uint64_t buffersLost = 0;
};

// How the window reads the file monitor, here or through the service.
class FilesApi {
 public:
  virtual ~FilesApi() = default;
  // The kernel file trace delivers events; false means folder watch or nothing (no processes).
  virtual bool kernelTracingActive() = 0;
  // Every kept event, oldest first.
  virtual std::vector<FileEvent> events() = 0;
  virtual std::uint64_t sequence() = 0;
  // Empties the recorded events; false when they were not cleared (a service that refused).
  virtual bool clear() = 0;
  virtual FileStatus status() = 0;
  // The events changed since the caller's sequence; limit 0 means no limit.
  virtual FileChanges changesSince(std::uint64_t since, std::uint64_t limit) = 0;
};

struct FileMonitorOptions {
  bool recording = true;
  bool allExtensions = false;
  std::set<std::wstring> extensions;         // lower case with a leading "."
  std::vector<std::wstring> excludedFolders;  // lower case with a final "\"
  bool created = true;
  bool written = true;
  bool renamed = true;
  bool deleted = true;
  std::uint64_t autoCleanAge = 0;   // FILETIME units; 0 off
  std::uint64_t autoCleanRows = 0;  // 0 off
  std::wstring archiveFolder;       // not empty: archiving files is on
  std::vector<std::wstring> neverArchived;
  std::vector<std::wstring> componentFolders;
};

// Trimmed, lower-cased, with a final backslash; empty texts are skipped.
void addExcludedFolder(std::vector<std::wstring>& folders, const std::wstring& folder);

// What tests replace; every empty member means the real thing.
struct FileMonitorSeams {
  std::function<std::uint64_t()> clock;  // FILETIME now
  ProcessFactSource processFacts;        // empty members: the system's process queries
  // The roots the folder watch covers; empty: every fixed drive. (A subtree watch under Wine sees
  // only folders made after it began, so tests watch a folder of their own.)
  std::vector<std::wstring> watchRoots;
  // The volumes of the change-journal reader; null: the system's.
  std::function<std::unique_ptr<JournalDevice>()> journalDevice;
  // Whether pin folders are pruned at start and stop; empty: isElevated.
  std::function<bool()> elevated;
  // Opens (and reopens) the kernel trace session; empty: TraceSession::open. Under Wine no trace
  // opens, so a test that needs the trace's life cycle (the restart watchdog) says it opened.
  std::function<bool(std::wstring& reason)> openTrace;
};

class FileMonitor : public FilesApi, public JournalMonitor, private SettleHost, private PinHost {
 public:
  static constexpr std::uint64_t kFirstId = 1099511627776ull;  // 2^40
  static constexpr std::uint64_t kMaxRows = 50000;
  static constexpr std::size_t kMaxRecentChanges = 200000;
  static constexpr std::size_t kMaxRecentDeletes = 4096;
  static constexpr std::size_t kMaxClosedChecks = 2000;
  static constexpr std::uint64_t kMergeWindow = 300000000;    // 30 s
  static constexpr std::uint64_t kSizeReadAge = 10000000;     // 1 s
  static constexpr std::uint64_t kFreshWrite = 50000000;      // 5 s
  static constexpr std::uint64_t kLiveSuppress = 6000000000;  // 10 minutes
  static constexpr std::uint64_t kRecoveredSuppress = 600000000;  // 1 minute
  static constexpr std::uint64_t kDropperAge = 6000000000;    // the host's 10 minutes

  // serviceMode: the archive's store folders get the protected SYSTEM and Administrators list
  // (users' files land there). setServiceMode changes it later, for an owner that learns its
  // arrangement after construction.
  explicit FileMonitor(bool serviceMode = false, FileMonitorSeams seams = {});
  ~FileMonitor() override;
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Kernel trace first; when it cannot open, the folder watch. A thread that cannot be created
  // throws std::system_error. Both do nothing when already in that state.
  void start();
  void stop();
  bool running() const { return running_.load(); }

  static FileMonitorOptions optionsFromSettings(const Settings& settings);
  void setOptions(FileMonitorOptions options);
  void setServiceMode(bool serviceMode);

  // One live change (kernel trace, folder watch, deferred deletions), on the caller's thread.
  void recordChange(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath, std::uint32_t pid,
                    bool uncertain, std::uint64_t eventTime);
  // The change-journal catch-up, oldest first (kind, path, oldPath, time and size filled). Returns
  // how many events it added.
  std::uint64_t addClosedChanges(std::vector<FileEvent> batch);
  // One change from the journal poll; kept when the live capture missed it.
  void addJournalChange(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                        std::uint64_t journalTime);
  // The host's one-second tick.
  void autoClean();

  // FilesApi.
  bool kernelTracingActive() override { return kernelTracing_.load(); }
  std::vector<FileEvent> events() override;
  std::uint64_t sequence() override { return sequence_.load(); }
  bool clear() override;
  FileStatus status() override;
  FileChanges changesSince(std::uint64_t since, std::uint64_t limit) override;
  std::uint64_t eventCount();
  std::uint64_t closedCount() const { return closedCount_.load(); }

  // Attribution. recentChangeOf: who changed the program file within maxAge (the dropper);
  // writerOf: who surely wrote it (checked against the file system, at most a day back).
  bool recentChangeOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& writer);
  bool writerOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& writer);
  // The engine's question "which program wrote this file": writerOf without a limit of its own;
  // the name falls back to the file name of the writer's path. False leaves `writer` untouched.
  bool whoWrote(const std::wstring& path, ProgramWriter& writer);
  void noteProcessStart(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                        std::uint64_t createTime);
  // A change is recorded with the facts of its process that are cached (from the process starts);
  // the missing ones are read here, by the settle worker, and stored into the waiting events, the
  // writer records and the settle records. The owner of a monitor that is not started may run it.
  void resolveProcessFacts() override;

  // What the kernel trace hands to the monitor. Tests feed kernel-style events through it
  // (FileTraceState::handle) where no trace delivers any.
  FileTraceSink traceSink();

  // The change-journal reader's side (JournalMonitor): the extension test, and its changes in the
  // journal's own record form.
  bool wantedExtension(const std::wstring& name) override;
  void addJournalChange(JournalChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                        std::uint64_t time) override;
  std::uint64_t addClosedChanges(std::vector<JournalChange> changes) override;

  // The filter; the caller holds the monitor lock.
  bool accepts(FileChangeKind kind, const std::wstring& pathKey) const;
  // The text from the last dot to the end when no backslash follows the dot, else empty; the case
  // is left as it comes.
  static std::wstring extensionOf(const std::wstring& path);

 private:
  struct Recent {
    std::uint64_t time = 0;
    bool live = false;
  };

  std::uint64_t now() const;
  std::uint64_t rowLimitLocked() const;
  std::uint64_t nextSequence() { return ++sequence_; }
  // Gives the event the next sequence and files it under it for changesSince; every change to a
  // kept event ends here, so its status counts are brought up to date here too.
  void stampLocked(FileEvent& event);
  static bool countsAsUnsigned(const FileEvent& event);
  void countLocked(const FileEvent& event);
  bool acceptsChangeLocked(FileChangeKind kind, const std::wstring& key, const std::wstring& oldKey) const;
  void noteRecentLocked(const std::wstring& key, FileChangeKind kind, std::uint64_t at, bool live);
  FileEvent* newestEventLocked(const std::wstring& key);
  void queueEventLocked(const std::wstring& key, FileEvent& event);
  void noteDeleteLocked(const std::wstring& key, std::uint64_t at);
  FileEvent newEventLocked(FileChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                           std::uint64_t time);
  // Maps the path to the event (a deletion unmaps it, a rename unmaps the old name) and sets its
  // program flag.
  void indexEventLocked(FileEvent& event, const std::wstring& key, const std::wstring& oldKey);
  // The event takes the next sequence and goes to the back; the oldest go beyond the row limit.
  void appendEventLocked(FileEvent event);
  void popFrontLocked();
  void trimToRowsLocked();
  void pushWorkerOptionsLocked();
  void startFolderWatch();
  void pendingDeleteThread();
  bool newestCreatedLocked(const std::wstring& key, std::uint64_t& createdId, std::uint64_t& eventTime);
  void moveDeletedBeforeLocked(const std::wstring& key, std::uint64_t createdId);
  FileEvent* eventByIdLocked(std::uint64_t id) { return eventById(events_, id); }

  // SettleHost.
  bool writeResultLocked(std::uint64_t eventId, const SettleResult& result) override;
  void queuePinLocked(SettleRecord& record) override { pins_.queuePinLocked(record); }
  bool pinReadyLocked(const SettleRecord& record) const override { return pins_.pinReadyLocked(record); }
  std::wstring takePinPathLocked(std::uint64_t ticket) override { return pins_.takePinPathLocked(ticket); }
  void restorePinPathLocked(std::uint64_t ticket, const std::wstring& pinPath) override {
    pins_.restorePinPathLocked(ticket, pinPath);
  }
  void dropPinLocked(std::uint64_t ticket) override { pins_.dropPinLocked(ticket); }
  void releasePin(const std::wstring& pinPath) override { pins_.releasePin(pinPath); }
  void archiveFile(const SettledFile& item) override { pins_.archiveFile(item); }
  bool processFactsWaitingLocked() const override {
    return !factsWaiting_.empty() || writers_.writersPendingLocked();
  }

  // PinHost.
  bool kernelTracingActiveLocked() const override { return kernelTracing_.load(); }
  void pinAttemptDone() override { settle_.wakeSettler(); }
  void clearPinTicketsLocked() override { settle_.clearPinTicketsLocked(); }
  bool hasSettleRecordLocked(const std::wstring& key) const override { return settle_.hasRecordLocked(key); }
  void requeueSettleRecordLocked(const std::wstring& key, const SettleRecord& record) override {
    settle_.requeueRecordLocked(key, record);
  }
  bool setArchivedCopyLocked(std::uint64_t eventId, const std::wstring& copy) override;

  FileMonitorSeams seams_;
  mutable std::mutex lock_;  // the monitor lock
  bool serviceMode_;         // under the lock
  FileMonitorOptions options_;
  bool filteredTrace_ = false;  // under the lock; the trace runs with its event-id filter
  std::deque<FileEvent> events_;
  std::unordered_map<std::wstring, std::uint64_t> pathIndex_;
  // Sequence -> id of the event it last changed, one entry per kept event, so changesSince reads
  // only what changed after the caller's sequence.
  std::map<std::uint64_t, std::uint64_t> bySequence_;
  // The ids of the events the status counts (unsigned programs, and those of them archived), kept
  // as each event is stamped or dropped, so a status call reads counts instead of the whole list.
  std::set<std::uint64_t> unsignedIds_;
  std::set<std::uint64_t> archivedIds_;
  std::uint64_t nextId_ = kFirstId;
  std::atomic<std::uint64_t> sequence_{0};
  std::uint64_t clearPoint_ = 0;
  std::atomic<std::uint64_t> closedCount_{0};
  bool statusValid_ = false;
  std::uint64_t statusSequence_ = 0;
  FileStatus statusCache_;
  std::unordered_map<std::wstring, Recent> recentChanges_;
  // pid -> ids of the events recorded before its facts (or its parents') were known.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> factsWaiting_;
  static constexpr std::size_t kMaxFactsWaiting = 4096;
  std::unordered_map<std::wstring, std::uint64_t> recentDeletes_;

  std::atomic<bool> running_{false};
  std::atomic<bool> workersRunning_{false};
  std::atomic<bool> kernelTracing_{false};
  // Loss counters: those of the sessions before the current one, and the current one's last reading.
  std::mutex lostMutex_;
  std::uint64_t eventsLostBefore_ = 0;
  std::uint64_t buffersLostBefore_ = 0;
  std::uint64_t eventsLostNow_ = 0;
  std::uint64_t buffersLostNow_ = 0;
  void noteLostEvents(std::uint64_t eventsLost, std::uint64_t buffersLost);
  // The current session's counters join those before it (before a session opens or reopens).
  void foldLostEvents();
  // The status without the loss counters, cached per change sequence.
  FileStatus eventStatus();

  WriterRecords writers_;
  DeferredDeletions deletions_;
  SettleWorkers settle_;
  PinFolders pins_;
  std::condition_variable deletionWake_;
  std::thread deletionThread_;
  std::unique_ptr<TraceSession> trace_;
  std::mutex restarterMutex_;                // guards restarter_ against the trace's threads
  std::unique_ptr<TraceRestarter> restarter_;  // set by start, taken by stop
  // Takes the restarter away under its lock; the caller stops it with no lock held.
  std::unique_ptr<TraceRestarter> takeRestarter();
  bool openTrace(std::wstring& reason) { return seams_.openTrace ? seams_.openTrace(reason) : trace_->open(reason); }
  std::unique_ptr<JournalReader> journal_;
  FolderWatch folderWatch_;
};

}  // namespace corvantis
