// The local process engine: catches every process start (kernel trace and snapshot poller), may
// freeze it on the capture thread before it runs, checks it on worker threads, holds what needs the
// user's answer and releases it on that answer, keeps frozen.journal so nothing stays suspended
// when the program ends abnormally, and reports rows and status through EngineApi.
//
// The host builds it with its Config and RuleStore, installs the callbacks below, then calls
// start/stop/setPaused and tick (once a second) on its own thread. Destroying the engine stops
// monitoring and resumes every process it still holds.
//
// Locks (all plain mutexes), outermost first: treeRefreshMutex; rowCallsMutex; the journal lock
// (inside FrozenJournal); rowsMutex; treeMutex; the held set's own lock (inside HeldSet). rowsMutex
// guards memory only: process calls, log lines and journal writes that a change of rows decides
// run after it is released (changeRows). startKeyMutex, queueMutex, triageMutex, timerMutex,
// unsignedParentsMutex and the lock inside ProgramFiles are never held together with another lock;
// the capture step takes none
// but the held set's.
// The VirusTotal queue has its own lock and never calls back into the engine while holding it.
//
// The definitions are spread over several files, one per section below; each section names its file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autostart/autorun_row.h"
#include "autostart/autostart_monitor.h"
#include "autostart/marks.h"
#include "config/config.h"
#include "config/rule_store.h"
#include "config/settings.h"
#include "core/handle.h"
#include "engine/acting_session.h"
#include "engine/activity_rows.h"
#include "engine/archive_store.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/frozen_journal.h"
#include "engine/held_set.h"
#include "engine/process_capture.h"
#include "engine/process_row.h"
#include "engine/program_files.h"
#include "engine/program_writer.h"
#include "engine/row_work.h"
#include "engine/snapshot_poller.h"
#include "engine/start_gate.h"
#include "engine/vt_lookup_queue.h"

namespace corvantis {

struct ProfilesSeen;

// The steps of the capture's freeze of new starts, one round (or one start) at a time.
enum class FreezeStep {
  opened,      // the starts are opened, and those that may be frozen are claimed in the held set
  listed,      // frozen.journal lists the claimed ones as intents
  made,        // one more of them is suspended, its hold line not written yet
  suspended,   // one more of them is suspended with its hold line written, or its suspension failed,
               // was given up or taken back
  takenBack,   // what was given up is let go: its intents, still in the file, count for nothing
  handedOver,  // the triage has them
};

// What the engine takes from its surroundings that tests and tools must be able to replace. Every
// member may be empty: the engine then uses the real call (noted per member).
struct EngineSeams {
  // Steady-clock milliseconds (steadyMilliseconds): seenAt of starts, the 20-second time-outs.
  std::function<double()> steadyMs;
  // GetTickCount64: start-key ages, the prune period, the drop report period.
  std::function<std::uint64_t()> tickMs;
  // nowFileTime (UTC FILETIME): caught times, the activity auto-clean.
  std::function<std::uint64_t()> fileTime;
  // Decides whether a delivered capture event reaches the start path at all. For tests and tools
  // on a shared machine: the engine must act only on the processes they started themselves, never
  // on unrelated programs. A start is asked about twice: as the capture delivered it (the poller
  // knows only the process name), before anything is frozen, and again once the program's full
  // path is read; a filter that refuses the name alone gets the start frozen only after that.
  // Empty: every event reaches it.
  std::function<bool(const ProcessEvent& event)> eventFilter;
  // Replaces RuleStore::classifyFile in fileVerdictOf (file facts a test cannot produce on disk).
  std::function<FileVerdict(const std::wstring& path, const std::wstring& pathKey)> classify;
  // The VirusTotal calls and clocks of the lookup queue (servers that answer as the test says).
  VtLookupQueue::Service virusTotal;
  // The VirusTotal cache file; empty: vt_cache.tsv in the data folder.
  std::wstring virusTotalCachePath;
  // The autostart monitor's scans, watch lists and clocks (AutostartMonitor::Callbacks and
  // Clocks); empty: the kinds' own and the real clocks.
  std::function<autostart::ScanResult(autostart::Kind kind)> autostartScan;
  std::function<autostart::WatchList(autostart::Kind kind)> autostartWatchList;
  AutostartMonitor::Clocks autostartClocks;
  // The Windows session of a running process (ProcessIdToSessionId); false when it cannot be read.
  std::function<bool(std::uint32_t pid, std::uint32_t& session)> processSession;
  // The user of a running process, as SID text (its token's user; Wine runs everything as one
  // user); false when it cannot be read.
  std::function<bool(std::uint32_t pid, std::wstring& userSid)> processUser;
  // The clock and sleep of the gate the check workers step aside at (empty: the steady clock, Sleep).
  StartGate::Clock startGateClock;
  // Runs on the journal writer's thread before each of its passes (a writer that a busy machine
  // leaves waiting).
  std::function<void()> journalWriterPause;
  // Runs on the capture thread after each step of the freeze of new starts, with the step just
  // done: an end of the program at that moment (a test ends its own process there).
  std::function<void(FreezeStep step)> freezeStep;
  // Runs in start once the moment monitoring began is taken, before either capture starts (programs
  // a test starts then are new, though the first snapshot is what finds them).
  std::function<void()> monitoringBegins;
  // Runs when the root of a tree the "end" answer ends is held, before its descendants end: an end
  // of the program at that moment (a test ends its own process there).
  std::function<void()> treeRootHeld;
};

// One running process inside a trusted tree.
struct TreeMember {
  std::uint64_t started = 0;  // creation time of the member's process; 0 when unknown
  std::wstring rootSha256;    // SHA-256 of the tree's Trust rule (the root program's hash)
  std::wstring rootName;      // process name of the tree's root instance
};

// What the decision needs of the watch mark a starting program answers to (the program of a new
// startup entry, held at its first run).
struct AutostartFirstRun {
  std::uint8_t kind = 0;   // autostart::Kind
  std::wstring entryKey;   // the mark's entry key
  std::wstring shownText;  // shown after "First run of a new startup entry: "
};

class Engine;

// One start between the two halves of the capture step: the freeze, on the capture thread, and the
// look, on the triage thread. A freeze it still answers for when it goes is undone
// (Engine::releaseCapture), so nothing stays suspended that nobody checks; a listing it still
// answers for is taken back.
struct CapturedStart {
  CapturedStart() = default;
  CapturedStart(CapturedStart&& other) noexcept
      : engine(other.engine),
        event(std::move(other.event)),
        process(std::move(other.process)),
        canSuspend(other.canSuspend),
        canRead(other.canRead),
        listed(std::exchange(other.listed, false)),
        frozen(std::exchange(other.frozen, false)),
        frozenAt(other.frozenAt),
        filtered(other.filtered),
        firstThread(std::move(other.firstThread)) {}
  CapturedStart& operator=(CapturedStart&&) = delete;
  ~CapturedStart();
  Engine* engine = nullptr;
  ProcessEvent event;
  Handle process;         // suspend and query rights, and the right to read its memory (less when refused)
  bool canSuspend = false;
  bool canRead = false;   // the handle may read the program's headers in its memory
  bool listed = false;    // claimed in the held set and listed, its suspension still to come
  bool frozen = false;
  double frozenAt = 0;    // steady ms
  bool filtered = false;  // delivered by a capture: the seam's filter applies
  Handle firstThread;     // the thread its intent read, kept open for its suspension
};

// A start the capture step froze (or let be), or an end, on its way to the triage thread.
struct TriageWork {
  bool end = false;
  ProcessEvent event;     // the end
  CapturedStart captured;  // the start
};

// The start key of a process: pid shifted left by 44, XOR its creation time.
inline std::uint64_t startKeyOf(std::uint32_t pid, std::uint64_t createTime) {
  return (static_cast<std::uint64_t>(pid) << 44) ^ createTime;
}

// Check workers for the number of hardware threads: half of them, clamped to 2..6 (2 when unknown).
unsigned checkWorkerCount(unsigned hardwareThreads);

// Priority of a queued item: 0 frozen, 2 already running, else 1 (smaller is more urgent).
int checkPriority(const CheckItem& item);

// Erases every start key first seen at least minAgeMs before nowMs (and not after it) whose key is
// not among the running ones; returns how many went. The caller holds the start-key lock.
std::size_t pruneSeenStarts(std::unordered_map<std::uint64_t, std::uint64_t>& seenStarts, std::uint64_t nowMs,
                            std::uint64_t minAgeMs, const std::unordered_set<std::uint64_t>& running);

// The activity auto-clean: drops rows caught more than `minutes` ago and, beyond `limit` rows that
// are not frozen, the oldest ones; frozen rows are never dropped; 0 switches a rule off. True when
// rows went. Defined in engine_answers.cpp.
bool pruneRows(std::vector<ProcessRow>& rows, std::int32_t minutes, std::int32_t limit, std::uint64_t now);

class Engine final : public EngineApi {
 public:
  // Limits of the check queue and the time-outs of frozen rows.
  static constexpr std::size_t kQueueLimit = 8192;
  static constexpr double kFrozenTimeoutMs = 20000;
  static constexpr std::uint64_t kDropReportPeriodMs = 60000;
  static constexpr std::uint64_t kPrunePeriodMs = 60000;
  static constexpr std::uint64_t kStartKeyMinAgeMs = 30000;

  // ======== Construction, destruction, release on stop; in engine.cpp ========
  // Loads the VirusTotal cache, takes the row-id base, enables the debug privilege and resumes
  // whatever a previous run left suspended. Does not start monitoring.
  Engine(Config& config, RuleStore& rules, EngineSeams seams = {});
  // Stops monitoring, then resumes every process still held ("Released when Corvantis closed").
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Host callbacks: set once, before monitoring starts; each may be empty.
  std::function<void()> onChanged;                      // rows or state changed (any engine thread)
  std::function<void(const Alert&)> onAlert;            // a row was held; runs under the rows lock: only queue it
  std::function<void(ProcessRow&)> onRowPrepared;       // fill the dropper fields of a new row
  // Which program wrote the file; false when nobody is known.
  std::function<bool(const std::wstring& path, ProgramWriter& writer)> whoWrote;
  std::function<void(const AutorunRow&)> onAutorunRow;  // an autostart row to show as a card

  // The archive copies get the protected access list (the service sets it before monitoring starts).
  bool protectArchiveFolders = false;

  // Takes every queued item out (resuming the frozen ones) and resumes every frozen row that is not
  // held for the user's answer ("Released when monitoring stopped").
  void releaseOnStop();
  // Marks exited every row whose process ended while monitoring was off.
  void markEndedRows();

  // ======== Start, stop and pause; in engine_run.cpp ========
  void start();
  // Ends monitoring; processes held for the user's answer stay held (releaseOnStop).
  void stop();
  // Ends monitoring for good (the program ends): every held process is resumed as soon as nothing
  // new can be frozen, before the waits for the check workers and the autostart scan, and again
  // after them for what a check held meanwhile.
  void stopAndRelease();
  // Both stops; false when monitoring was not running.
  bool stopMonitoring(bool releaseHeld);
  void setPaused(bool paused);
  bool isPaused() const { return paused.load(); }
  // Resumes every process still held (the destructor); returns how many were resumed.
  std::uint32_t releaseAllHeld();
  // Once a minute while running: forgets start keys of ended processes.
  void prune();
  // The kernel trace session ended from outside: snapshots only, and a restart when allowed.
  void watchTraceSession(bool restartAllowed);

  // ======== Check queue, change notification, tick and timer; in engine_queue.cpp ========
  // Workers wait on queueCondition under queueMutex until `stopping` is set or an item waits, and
  // take the front item; stop() wakes them all after setting `stopping`.
  void enqueueCheck(CheckItem item);
  // Adds 1 to the revision and calls onChanged.
  void notifyChanged();
  // Once a second, from the host.
  void tick();
  void timerLoop();
  void onTraceStopped();
  // Waiting items (tests, status).
  std::size_t queuedChecks();

  // ======== Journal as the engine uses it; in engine_journal_ops.cpp ========
  void journalAppendHold(std::uint32_t pid, std::uint64_t createTime);
  void journalAppendRelease(std::uint32_t pid, std::uint64_t createTime);
  // Rewrites frozen.journal from the held set and `unreleasable`.
  void writeFreezeJournal();
  // Rewrites now when an append missed the file, else at the next tick.
  void requestJournalWrite();
  // Keeps what this engine holds, resumes what a previous run left suspended. A journal that cannot
  // be read is read again at each tick until it can be (logged once until then), `whileRunning`:
  // every suspension of this engine's own then stands.
  void restoreHeldAfterRestart(bool whileRunning = false);
  std::atomic<bool> journalUnreadLogged{false};

  // ======== EngineApi reads and the autostart slots; in engine_slots.cpp ========
  bool isRunning() override;
  std::uint64_t revision() override;
  std::vector<ProcessRow> processRows() override;
  RowChanges processRowChanges(std::uint64_t since) override;
  RowChanges processRowChangesFor(std::uint64_t since, const RowShare& share) override;
  std::optional<ProcessRow> processRow(std::uint64_t rowId) override { return rowCopy(rowId); }
  std::vector<AutorunRow> autorunRows() override;
  EngineStatus status() override;
  VirusTotalStatus virusTotalStatus() override;
  void refreshVirusTotalQuota(bool reset) override;
  bool changeAutostart(std::uint64_t rowId, std::uint8_t action, std::wstring& message) override;
  void prepareAutorunBatch(const std::vector<std::uint64_t>& rowIds, std::uint8_t action) override;
  void rescanAutoruns() override;
  // Names of data files that could not be read (a copy).
  std::vector<std::wstring> unreadableFiles();

  // ======== Autostart side ========
  // The engine owns the AutostartMonitor (made by the constructor, enabled by start, disabled by
  // stop) and keeps the autostart rows, the marks and the watched programs.
  // Locks: marksFileLock before marksLock; neither together with rowsMutex. companyMutex,
  // factsMutex and allowedLock are held only around their maps.

  // Watched programs and marks; in engine_autorun_marks.cpp.
  // One atomic read while no watch mark exists.
  bool autorunSetContains(const std::wstring& pathKey);
  // The start path's question: freeze this start at once because its program is a watched startup
  // program? Never for a host program (cmd, powershell, rundll32 ...): that would freeze every start
  // of it machine-wide; the decision holds the starts whose command line names the watched file.
  bool freezesWatchedStartupProgram(const std::wstring& pathKey);
  std::optional<AutostartFirstRun> noteAutostartProgramStart(const std::wstring& pathKey, const std::wstring& sha256,
                                                             std::uint32_t pid);
  void trustWatchedPrograms();
  // Takes the rows lock itself.
  void releaseWatchedProgram(std::uint64_t rowId);
  void addAutorunMark(autostart::Mark mark);
  bool hasAutorunMark(autostart::MarkType type, const std::wstring& key, const std::wstring& sha256);
  // Removes the key's marks of the types in the mask (bit 1 << type).
  void updateAutorunMarks(const std::wstring& key, std::uint32_t typeMask);
  void loadOrSaveAutorunMarks();
  // Rebuilds watchedPrograms and watchMarkCount from autorunMarks (marksLock held).
  void rebuildWatchedPrograms();
  static std::wstring autorunMarksPath();

  // Lookups for rows; in engine_autorun_lookups.cpp.
  FileVerdict fileFacts(const std::wstring& path);
  std::wstring allowedByText(const std::wstring& pathKey, const std::wstring& sha256);
  void rememberAllowedProgram(const std::wstring& path, const std::wstring& sha256, const std::wstring& allower,
                              const std::wstring& allowerSha256);
  std::uint32_t markBitsFor(const std::wstring& key, const std::wstring& sha256, bool includeSwitchedOff);
  std::wstring fileCompanyName(const std::wstring& path);

  // Rows; in engine_autorun_rows.cpp.
  AutorunRow makeAutorunRow(const autostart::Entry& entry, std::uint64_t firstSeen, const AutorunRow* previous,
                            bool& skip);
  std::wstring autorunOriginText(const AutorunRow& row);
  // Rows lock held.
  std::uint64_t rowIdFor(const std::wstring& key);
  // Forgets the ids of the identities no row of autorunRowList has any more, so that entries that
  // come and go (renamed values) do not pile up; an entry that comes back gets a new id. Rows lock
  // held.
  void forgetGoneRowIds();

  // Report handling; in engine_autoruns.cpp.
  // The monitor's report callback, on the monitor thread; called without the rows lock (it takes
  // it itself). False when the monitor is stopping before all rows were built.
  bool onKindReport(const autoruns::KindReport& report);
  bool disableAutostartRow(const AutorunRow& row, std::wstring& reason);

  // Entry actions and the row list; in engine_autorun_actions.cpp.
  void rebuildAutorunRows();
  void rescanAutorunsAfterSessionChange();
  // The SID of the user whose own entry the row is (empty for the machine's); false for an
  // unknown row id.
  bool autorunRowOwnerSid(std::uint64_t rowId, std::wstring& sid);

  std::unique_ptr<AutostartMonitor> autostartMonitor;
  std::atomic<std::uint64_t> autorunRevision{0};
  std::unordered_map<std::wstring, std::uint64_t> autorunRowIds;  // rows lock; only of listed rows
  std::unordered_set<std::wstring> virusTotalAsked;               // rows lock
  std::unordered_set<std::wstring> flaggedSeen;                   // monitor thread only
  std::mutex marksFileLock;
  std::mutex marksLock;
  std::vector<autostart::Mark> autorunMarks;                 // marksLock; oldest first, at most 512
  std::unordered_set<std::wstring> watchedPrograms;          // marksLock; path keys
  std::unordered_set<std::wstring> watchedHostPrograms;      // marksLock; those of them that are hosts
  std::atomic<std::int64_t> watchMarkCount{0};
  struct Allower {
    std::wstring allower;
    std::wstring allowerSha256;
  };
  std::mutex allowedLock;
  std::unordered_map<std::wstring, Allower> allowedPrograms;  // "p:" + path key, "s:" + SHA-256
  struct CompanyRecord {
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    std::wstring company;
  };
  std::mutex companyMutex;
  std::unordered_map<std::wstring, CompanyRecord> companyCache;  // by path key
  // File facts of row programs by path key, valid while size and last-write time are unchanged
  // (the rule store's cache keeps only verdicts with a change-journal identity).
  struct FactsRecord {
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    FileVerdict verdict;
  };
  std::mutex factsMutex;
  std::unordered_map<std::wstring, FactsRecord> factsCache;

  // ======== Capture step, triage queue and journal writer; in engine_capture.cpp ========
  // Every start and end a capture delivers (after the seam's filter) and every one a test hands
  // over (without it): the capture step on the calling thread, then the triage.
  void onProcessEvent(const ProcessEvent& event);
  void handleEvent(const ProcessEvent& event, bool filtered);
  // A whole poll round: every new process frozen first, then handed over with the ends.
  void deliverRound(std::vector<ProcessEvent>& events);
  // The capture step of one start, both halves at once: the item for the triage; none when the
  // event is no start (yet), was handled already, or needs nothing (paused, no program).
  std::optional<CheckItem> captureStart(const ProcessEvent& event, bool filtered);
  // The freeze's first half: adds the start to `captured` (unless it names no process yet) with
  // its handle and, when its name, the filter and the gate allow a freeze, claims it in the held
  // set, which queues its intent line (`listed`). True when it did.
  bool openStart(const ProcessEvent& event, bool filtered, std::vector<CapturedStart>& captured);
  // The freeze's second half: writes the intent lines of the listed starts in one go, then
  // suspends them, each with its hold line; one whose suspension fails, or that a stop spares, is
  // given up. Each listed start counts as done in `inHand` once it is suspended or given up.
  void freezeOpened(std::vector<CapturedStart>& captured, StartGate::InHand& inHand);
  // Calls the seam's freezeStep, when there is one.
  void freezeStepDone(FreezeStep step) const;
  // The look: identity and program off the handle, the filter, the start key, the freeze of a
  // start the name held back; undoes what must not stay frozen.
  std::optional<CheckItem> lookAtStart(CapturedStart& captured);
  // Resumes a start the freeze suspended, through the held set.
  void releaseCapture(CapturedStart& captured);
  // To the triage thread while it runs, else triaged on the calling thread.
  void handOver(TriageWork work);
  void runTriage(TriageWork& work);
  void triageLoop();
  void startTriage();
  // Joins the triage thread after it emptied its queue.
  void stopTriage();
  // Writes the held set's other journal lines as they come, the file kept open (while monitoring
  // runs).
  void journalWriterLoop();
  void startJournalWriter();
  void stopJournalWriter();

  // ======== Triage and the end of a process; in engine_start_path.cpp ========
  // With the capture's start when there is one: its handle reads the program's headers and
  // releases the process.
  void triageStart(CheckItem item, const CapturedStart* captured = nullptr);
  // The headers the item's process maps: through the capture's handle when it may read them.
  static std::string mappedHeadersOf(const CheckItem& item, const CapturedStart* captured);
  void handleEnd(const ProcessEvent& event);
  bool onSuspendList(const std::wstring& pathKey, const std::optional<FileVerdict>& cached);
  std::wstring cachedSha256(const std::wstring& path);
  bool inIgnoreTree(std::uint32_t pid, std::uint64_t notAfter);
  void addTreeMember(std::uint32_t pid, std::uint64_t createTime, const std::wstring& rootSha256,
                     const std::wstring& rootName);
  void forgetEndedTreeMember(std::uint32_t pid, std::uint64_t createTime);
  // The parent's program path, only while the pid still names the process that can have started
  // the child: its creation time is known and not later than the child's (a known, non-zero
  // childCreateTime). Empty otherwise, so a reused pid never lends its program to the child.
  static std::wstring verifiedParentImage(std::uint32_t parentPid, std::uint64_t childCreateTime);
  // Once armed, releases the item's frozen process (releaseItem) when the scope is left before
  // disarm: an exception between the freeze and the hand-over to the queue leaves nothing suspended.
  class ReleaseGuard {
   public:
    ReleaseGuard(Engine& engine, const CheckItem& item) : engine_(engine), item_(item) {}
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    ~ReleaseGuard();
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

   private:
    Engine& engine_;
    const CheckItem& item_;  // its pid, creation time and frozen mark survive a move of the item
    bool armed_ = false;
  };

  // ======== Suspending and resuming held processes; in engine_hold.cpp (no lock needed) ========
  // Every suspension and resume of a held process goes through the held set, so a process is
  // never suspended twice and never resumed by two threads, and each passes the gate
  // (engine/control_gate.h) with its journal lines, so nothing is changed once the last resort has
  // begun.
  enum class Freeze { frozen, held, failed };
  // Suspends the process (its identity checked) unless the held set has it already (held): its
  // intent line written before the suspension, its hold line once it worked (so never with the
  // rows lock held). A line the journal could not write means no suspension (failed, with the
  // journal's error); one being released by another thread is suspended anew once that release is
  // through. A failure leaves the Windows error as the thread's last error.
  Freeze freezeProcess(std::uint32_t pid, std::uint64_t createTime);
  // The same on a handle the caller opened with suspend rights (and PROCESS_QUERY_INFORMATION, to
  // list its threads) after reading the identity off it.
  Freeze freezeOpenProcess(HANDLE process, const JournalEntry& identity);
  // Holds a claimed identity whose suspension worked and writes its hold line; when the file does
  // not take the line, the suspension is taken back at once (false).
  bool confirmFreeze(const JournalEntry& identity, Suspension suspension);
  // Resumes a held process and settles its held-set entry: resumed, gone (it ended) or still
  // suspended (it stays held, or with `dropWhenStillSuspended` leaves the set for the caller to
  // keep on record); its release line is written before it returns. Exactly the one suspension of
  // ours is taken back: the threads it suspended, so a suspension its parent or anyone else made,
  // before or after, stays. One the held set does not have, or that another thread releases, counts
  // as resumed and is not touched: its suspension is another path's to take back.
  JournalResume releaseProcess(std::uint32_t pid, std::uint64_t createTime, bool dropWhenStillSuspended = false);
  // releaseProcess for many at once: their resumes run side by side, and their release lines are
  // written in one go with them. The outcomes in the order of the identities; the last error is the
  // first one's, and `errors` (when given) gets each one's.
  std::vector<JournalResume> releaseProcesses(const std::vector<JournalEntry>& identities,
                                              bool dropWhenStillSuspended = false,
                                              std::vector<DWORD>* errors = nullptr);
  // Takes back one suspension the journal lists outside the held set (a previous run's, one that
  // could not be resumed before) and writes its release line: a rewrite that fails leaves the file
  // as it was, and a later release must not take the suspension back a second time.
  JournalResume resumeListedOutsideHeldSet(const JournalEntry& entry);
  std::vector<JournalResume> resumeListedOutsideHeldSet(const std::vector<JournalEntry>& entries);
  // What a releasing line records of a held process: its suspension's first thread, or the
  // process's own first thread where the suspension has no record of its threads.
  static ThreadProbe probeBeforeRelease(const JournalEntry& identity, const Suspension& suspension);
  // Writes the journal lines the held set queued and marks the claims and holds whose lines the
  // file now has (HeldSet::listed, HeldSet::confirmed); false when the write failed. The journal lock it waits for is
  // never held across a flush of the file.
  bool flushJournal();
  // Why a hold line is not in the journal: the error of the write that failed.
  DWORD journalErrorOrFault() const;

  // ======== Changes of rows and the work they leave; in engine_hold.cpp ========
  using RowLookup = std::function<ProcessRow*(std::uint64_t rowId)>;
  // Runs `change` under the rows lock with a RowWork it fills, then, the lock released, the work:
  // the process calls, under the rows lock again the rows whose call failed set right, the log
  // lines, the journal lines. rowCallsMutex keeps the calls in the order the changes were decided.
  // `rowOf` finds a call's row (empty: findRow); a test's row outside the list passes its own.
  template <typename Change>
  void changeRows(Change&& change, const RowLookup& rowOf = nullptr) {
    std::lock_guard<std::mutex> order(rowCallsMutex);
    RowWork work;
    {
      std::lock_guard<std::mutex> lock(rowsMutex);
      change(work);
    }
    runRowWork(work, rowOf);
  }
  // The work of a change; rowCallsMutex held, rowsMutex not.
  void runRowWork(RowWork& work, const RowLookup& rowOf);

  // ======== Hold, resume and release of rows; in engine_hold.cpp (rows lock held unless noted) ========
  // These decide and queue the process call in `work`; the row shows the outcome at once and is
  // set right when the call fails. Never suspends a protected Windows process or this program:
  // false, and the reason says so.
  bool suspendRow(ProcessRow& row, const std::wstring& reason, RowWork& work);
  bool hold(ProcessRow& row, const std::wstring& reason, RowWork& work);
  void resumeRow(ProcessRow& row, RowWork& work);
  void markExited(ProcessRow& row);
  bool isFrozen(std::uint32_t pid, std::uint64_t createTime);
  void forgetFrozen(std::uint32_t pid, std::uint64_t createTime);
  // Takes the rows lock itself. A process whose resume fails while it still runs moves from the
  // held set to `unreleasable`, so the journal keeps it for a later start or --release.
  void releaseItem(const CheckItem& item);
  // releaseItem for many at once (releaseProcesses).
  void releaseItems(const std::vector<CheckItem>& items);
  // Notes the decision appends when a setting spared a program (each added once; no shared state).
  static void addNeverHoldNote(ProcessRow& row);
  static void addSizeLimitNote(ProcessRow& row, const Settings& settings);
  // "9.9 s" below 10 s, "42 s" below 2 min, else "5 min" (truncated).
  static std::wstring formatDuration(std::uint64_t ms);

  // ======== Re-evaluation of held rows; in engine_reevaluate.cpp ========
  // Ends, block-kills and releases only the rows of the acting session and user (after a standard
  // user's rule change); other rows wait for their own users or the next full re-check.
  void reapplyRules(ActingSession who = {});
  // Whether a running process (one no row stands for) is the acting session's: it runs in that
  // session as that user (always, for every session; never when either cannot be read). Rows are
  // judged by what they were captured with (ActingSession::reaches).
  bool actsOn(const ActingSession& who, std::uint32_t pid) const;
  // The session a process runs in (seams.processSession or ProcessIdToSessionId); kLogAdminsOnly
  // when it cannot be read. Log lines about the process are tagged with it.
  std::uint32_t sessionOfLines(std::uint32_t pid) const;
  // The session a process runs in now; kUnknownSession when it cannot be read.
  std::uint32_t sessionOfProcess(std::uint32_t pid) const;
  // The user of a process (seams.processUser, else its token's, through `process` when open);
  // empty when it cannot be read.
  std::wstring userOfProcess(std::uint32_t pid, HANDLE process = nullptr) const;

  // ======== Check workers and the check of one item; in engine_checks.cpp ========
  void workerLoop();
  void checkOne(CheckItem& item);
  // After a failed decision: releases the item's process when the held set still has it and no row
  // answers for it (releaseItem), then rewrites the journal and signals a change.
  void releaseAfterFailedCheck(const CheckItem& item);

  // ======== The decision; in engine_decision.cpp ========
  void decide(CheckItem& item);
  // Whether the program at the path key runs from a risky folder for its process's user (SID
  // text): the defaults and the settings' folders count for every process, a user's share only for
  // processes of that user (isUserSid; never an unknown user's, SYSTEM's or a service's). The path
  // is compared in the folders' form (canonicalPathKey).
  bool runsFromRiskyFolder(const std::wstring& pathKey, const std::wstring& userSid);
  // The member entry of a running process. With notAfter (the creation time of a child asking for
  // its parent) only an entry whose recorded creation time is known, matches the process the id
  // names now and is not later than notAfter: a pid reused after the child started is no parent.
  std::optional<TreeMember> trustedTreeEntry(std::uint32_t pid, std::uint64_t notAfter);
  void archive(const ProcessRow& row);
  // The service adds a user's own folders (checked by the service) to that user's share of the
  // risky folders: at most kRiskyFoldersPerUser, the oldest giving way to the newest, so that no
  // user's folders crowd out another's. A share counts only for its user's programs: the user
  // decides where its known folders point. A SID that is no user account's (isUserSid) has none.
  void addRiskyFolders(const std::wstring& userSid, const std::vector<std::wstring>& folders);
  // Reads the default risky folders again (every profile's among them), when a user signs in or the
  // profiles changed: a profile or a profile's cloud folder made after the first check counts from
  // then on.
  void refreshRiskyFolderDefaults();
  // The tick's part: the defaults read again when the profiles folder or a profile in it changed
  // since they were read (one look at their last-write times, outside every lock).
  void followNewProfiles();
  // The path key of this program's own executable (read once per process).
  static const std::wstring& ownProgramKey();
  // Helpers of the decision.
  void fillRiskyFolderDefaults();
  // Reads the defaults and takes them, with what was seen of the profiles; with onlyFirst only when
  // none were taken yet.
  void readRiskyFolderDefaults(bool onlyFirst);
  // Trusted trees and the parent's ignore rules: fills the tree root the child belongs to (empty
  // when none), records tree members, and answers whether an ignore rule lets the child go.
  bool followParentRules(const CheckItem& item, const FileVerdict& verdict, std::wstring& rootName,
                         std::wstring& rootSha);
  void followRenamedImage(CheckItem& item, FileVerdict& verdict);
  void recordBlockRow(const CheckItem& item, const FileVerdict& verdict, bool killed);
  // Tries the hold reasons of a newly discovered program (rows lock held); the warning line about
  // its dropper goes to the work's lines.
  void applyHoldReasons(ProcessRow& row, const CheckItem& item, const Settings& settings, bool neverHold,
                        bool riskyFolder, RowWork& work);
  // The row fields every check fills from its item, and those of the file verdict.
  ProcessRow rowOfItem(const CheckItem& item);
  static void fillVerdict(ProcessRow& row, const FileVerdict& verdict);
  // The parent's program: the item's (verified by the start path), else verifiedParentImage now.
  static std::wstring parentPathOf(const CheckItem& item);
  // The file name of that path; for a parent without a verified path only the fixed system ids
  // (0 to 4) give a name.
  static std::wstring parentNameOf(const CheckItem& item, const std::wstring& parentPath);
  // The signed parent that lets the program go: the start path's finding, else the parent's
  // verdict; empty when none or when [Suspend] SignedChildren is off or a tree root was found.
  std::wstring signedParentOf(const CheckItem& item, const std::wstring& parentPath, const std::wstring& rootName,
                              const Settings& settings);
  // "[name:pid]".
  static std::wstring processTag(const std::wstring& name, std::uint32_t pid);
  static std::wstring processTag(const ProcessRow& row);
  // The risky folders (canonicalFolderKey): the defaults, filled on first use, and the users'
  // shares by SID, oldest first. The shares are as many as the accounts whose windows reach the
  // service.
  std::mutex riskyFolderMutex;  // after rowsMutex when both are held
  std::vector<std::wstring> riskyFolders;
  std::unordered_set<std::wstring> riskyFolderKeys;  // the defaults' keys, for duplicates; riskyFolderMutex
  // What the read of the defaults saw of the profiles; riskyFolderMutex (only the pointer is copied
  // under it: the look at the profiles is made outside).
  std::shared_ptr<const ProfilesSeen> riskyProfilesSeen;
  std::map<std::wstring, std::vector<std::wstring>> userRiskyFolders;  // riskyFolderMutex
  static constexpr std::size_t kRiskyFoldersPerUser = 64;

  // ======== File verdict, VirusTotal stage, lookup-queue owner; in engine_verdict.cpp ========
  FileVerdict fileVerdictOf(const std::wstring& path, const std::wstring& pathKey);
  void decideUnreadable(CheckItem& item, const std::wstring& rootName, const std::wstring& rootSha256);
  // Rows lock held.
  void awaitVirusTotal(ProcessRow& row, RowWork& work);
  void queueVtLookup(const std::wstring& sha256);
  bool cachedVtResult(const std::wstring& sha256, VirusTotalResult& result);
  // The VtLookupQueue::Owner bodies.
  std::uint32_t applyVtResult(const std::wstring& sha256, const VirusTotalResult& result, bool final);
  void vtRescanAutostart(std::uint32_t kindMask);
  void vtRowsChanged();
  void vtQuotaChanged();
  // The root a change-journal note is made for: "c:\", or "\\server\share\".
  static std::wstring volumeRootOf(const std::wstring& pathKey);
  // Logs once per root (at most 64 roots per process) that its programs are hashed at every start.
  static void noteVolumeWithoutJournal(const std::wstring& pathKey);
  // Remembers the startup entry that held the row (rows lock held); the map is emptied whole past
  // 4096 entries.
  void noteHeldFirstRun(std::uint64_t rowId, const std::wstring& entryKey);
  std::unordered_map<std::uint64_t, std::wstring> heldFirstRuns;  // row id -> entry key; rows lock

  // ======== Answers on held rows; in engine_answers.cpp ========
  void suspend(std::uint64_t rowId) override;
  void allowOnce(std::uint64_t rowId) override;
  void terminate(std::uint64_t rowId) override;
  void terminateHeldCopies(std::uint64_t rowId) override;
  void clearActivity() override;
  // Ends the process and its descendants, the process held meanwhile so it starts no more (its
  // suspension listed first, and taken back when the end fails); false with the Windows error of
  // the failed end as last error.
  bool endTree(std::uint32_t pid, std::uint64_t createTime);
  // Rows lock held.
  static std::vector<std::uint64_t> sameProgramRows(const std::vector<ProcessRow>& rows, std::uint64_t rowId);
  static std::vector<std::uint64_t> sameProgramRows(const ActivityRows& rows, std::uint64_t rowId);
  bool autoCleanActivity();
  // Shared by the answers. The row with the id, or null (rows lock held); a row is changed
  // through rows.edit.
  const ProcessRow* findRow(std::uint64_t rowId) const;
  // Appends a new row and indexes it by its pid (rows lock held). Every row joins the list here.
  void addRow(ProcessRow row);
  // The rows of the pid whose process has not ended, oldest first, open for change (rows lock
  // held); the index forgets what it no longer finds.
  std::vector<ActivityRows::Edit> liveRowsOf(std::uint32_t pid);
  // A copy of the row with the id, none when there is none (takes the rows lock).
  std::optional<ProcessRow> rowCopy(std::uint64_t rowId);
  // Resumes the row (resumeRow) and returns a copy of it afterwards (changeRows).
  std::optional<ProcessRow> resumeRowById(std::uint64_t rowId);
  // The row's parent path; empty, after the warning "The parent cannot be <what>: its file is not
  // known", when no row has the id or its parent's file is not known (takes the rows lock).
  std::wstring knownParentPath(std::uint64_t rowId, const wchar_t* what);
  // The note a rule gets from the row: its parent's path, else its parent's name.
  static std::wstring parentText(const ProcessRow& row);
  // "[file]": how a line about a program put on or taken off a list begins.
  static std::wstring fileTag(const std::wstring& path);
  // True, after a warning, when the row's process is one Windows or Corvantis needs
  // (isProtectedPid): no answer suspends, ends or blocks it. `what` ends "cannot be ...".
  static bool refuseProtected(const ProcessRow& row, const wchar_t* what);
  // The same with the warning kept in the work (rows lock held).
  static bool refuseProtected(const ProcessRow& row, const wchar_t* what, RowWork& work);
  // After an answer changed rows (no lock held): rewrite frozen.journal, then signal the change.
  void answerDone();
  // Ids of the rows whose path (or parent path) has the path key; the keys are computed after the
  // rows lock is released (pathKey may ask the file system).
  std::unordered_set<std::uint64_t> rowIdsWithPathKey(const std::wstring& key, bool parentPath);

  // ======== Rule-list and session answers; in engine_rule_answers.cpp ========
  void trust(std::uint64_t rowId) override;
  void trustAndReleaseCopies(std::uint64_t rowId) override;
  void addToSuspendList(std::uint64_t rowId) override;
  void neutral(std::uint64_t rowId) override;
  void allowForSession(std::uint64_t rowId) override;
  void ignoreForSession(std::uint64_t rowId) override;
  void ignorePermanently(std::uint64_t rowId) override;
  // Removes every row of the SHA-256 that is not frozen (rows lock held).
  void removeUnfrozenRowsOf(const std::wstring& sha256);

  // ======== Trusted trees and ignored parents; in engine_trees.cpp ========
  void trustTree(std::uint64_t rowId) override;
  void trustParent(std::uint64_t rowId) override;
  void ignoreParent(std::uint64_t rowId, bool permanent, bool tree) override;
  void refreshTrustedTrees(bool reset);
  // The descendant walk over one process snapshot: for each process the index of the root it was
  // reached from (a root gives itself), or kNotReached. A child counts only when it was created no
  // earlier than the process it names as parent (an older one had the parent's pid before).
  static constexpr std::size_t kNotReached = static_cast<std::size_t>(-1);
  static std::vector<std::size_t> descendantWalk(const std::vector<ProcessSnapshot::Entry>& snapshot,
                                                 const std::vector<std::size_t>& roots);

  // ======== Block-list answers; in engine_block.cpp ========
  void block(std::uint64_t rowId) override;
  void blockParent(std::uint64_t rowId) override;
  void blockPath(const std::wstring& path, const std::wstring& note);
  std::int32_t killRunningCopies(const std::wstring& pathKey);

  // ======== Seams and clocks; in engine.cpp ========
  double steadyNow() const;
  std::uint64_t tickNow() const;
  std::uint64_t fileTimeNow() const;

  // ======== Members ========
  // Kept public for the engine's own files and its tests; the host uses only the operations above.

  // Configuration (not owned) and seams.
  Config& config;
  RuleStore& rules;
  const EngineSeams seams;

  // Monitoring flags (atomics).
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopping{false};
  // False while a stop waits for the check workers: a hash in progress ends without a verdict.
  std::atomic<bool> checksGoOn{true};
  std::atomic<std::uint64_t> revisionCount{0};
  std::uint64_t lastRowsFingerprint = 0;  // tick only

  // Journal: the file, its text and marks, and the journal lock live in FrozenJournal.
  FrozenJournal journal;
  // The held set, with its own lock: what the engine holds suspended.
  HeldSet startFrozen;

  // Rows, under rowsMutex; rowCallsMutex orders the process calls changes of rows decide.
  std::mutex rowCallsMutex;
  std::mutex rowsMutex;
  ActivityRows rows;                               // in the order they were made, ids rising
  // The ids of the rows made while their process ran, by pid, so the end of a process finds its
  // rows without a scan of the list. Ids of rows since removed or exited are dropped when met.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> rowIdsByPid;
  std::vector<AutorunRow> autorunRowList;
  std::uint64_t nextRowId = 0;
  // Processes a previous run left suspended that could not be resumed, and processes whose resume
  // failed while they still run: kept in the journal so a later start or --release resumes them.
  std::vector<JournalEntry> unreleasable;
  EngineStatus statusRecord;
  std::vector<double> latencySamples;            // at most kSampleWindow
  std::vector<double> freezeSamples;             // at most kSampleWindow
  std::deque<float> startsPerSecondSeries;       // kStartsPerSecondSeconds values
  std::vector<std::wstring> unreadableFileList;

  // Per-second start counter (capture threads add, the tick takes).
  std::atomic<std::uint32_t> startsThisSecond{0};

  // Start keys, under startKeyMutex.
  std::mutex startKeyMutex;
  std::unordered_map<std::uint64_t, std::uint64_t> seenStarts;  // start key -> tick when first seen
  std::uint64_t lastPrune = 0;

  // The first bytes of the program files the start path looked at (a lock of its own).
  ProgramFiles programFiles;

  // Parents of held children found giving no pass, by path key, with the file's identity then:
  // each re-check of the rules skips an unchanged one rather than hashing it again, which without
  // a change journal it would do every time. Only a refusal is kept, so a kept one never lets a
  // child go. Under unsignedParentsMutex.
  static constexpr std::size_t kKeptUnsignedParents = 256;
  std::mutex unsignedParentsMutex;
  std::unordered_map<std::wstring, FileId> unsignedParents;

  // Trees, under treeMutex; walkedTrees under treeRefreshMutex.
  std::mutex treeRefreshMutex;
  std::unordered_set<std::wstring> walkedTrees;
  std::mutex treeMutex;
  std::unordered_map<std::uint32_t, std::uint64_t> ignoreTreeMembers;
  std::unordered_map<std::uint32_t, TreeMember> trustedTreeMembers;

  // Check queue, under queueMutex.
  std::mutex queueMutex;
  std::condition_variable queueCondition;
  std::deque<CheckItem> checkQueue;
  std::uint64_t droppedStarts = 0;
  std::uint64_t lastDropReport = 0;
  std::vector<std::thread> workers;  // host thread only (start and stop)
  // Shut while a poll round looks for new processes and while the capture has new processes in
  // hand that it has not frozen yet; the workers and the autostart scans step aside at it.
  StartGate startGate{seams.startGateClock};
  // The autostart scan's pace at the gate (monitor thread only).
  StartGate::Pace scanPace{startGate, StartGate::kCheckBudgetMs};
  // A scan stops waiting at the gate when monitoring or the monitor stops.
  bool scanGivesUp() const { return stopping.load() || (autostartMonitor && autostartMonitor->stopping.load()); }

  // Timer, under timerMutex.
  std::mutex timerMutex;
  std::condition_variable timerCondition;
  std::thread timerThread;
  std::atomic<bool> traceStopped{false};

  // Triage queue, under triageMutex (never held with another lock); the thread runs while
  // monitoring runs, above the check workers.
  std::mutex triageMutex;
  std::condition_variable triageCondition;
  std::deque<TriageWork> triageQueue;
  bool triageRunning = false;
  std::thread triageThread;

  // The journal writer (while monitoring runs).
  std::thread journalWriter;
  std::atomic<bool> journalWriterStop{false};

  // Captures (made at monitoring start, kept until the next start or the engine's end).
  std::unique_ptr<ProcessCapture> capture;
  std::unique_ptr<ProcessPoller> poller;

  // Archive of program copies.
  std::wstring runStamp;
  Archive programArchive;

  // VirusTotal lookups: made by the constructor, started and stopped with monitoring; its Owner
  // calls the bodies in engine_verdict.cpp.
  std::unique_ptr<VtLookupQueue> vtQueue;

 private:
  // Capture callback: the seam's filter, then the start path.
  void deliverEvent(const ProcessEvent& event);
  // Journal's view of what must be listed: the held set and `unreleasable` (takes rowsMutex).
  JournalSnapshot journalEntries();
  // Records the kernel trace's state in the status (takes rowsMutex); the problem only when it failed.
  void setTraceState(bool tracing, bool msFlush, const std::wstring& problem);
};

}  // namespace corvantis
