// The autostart monitor the engine owns: one thread that loads the baseline (autoruns_seen.tsv),
// watches the registry keys and folders of the five kinds for changes, scans a kind when one of
// its places changed (after 300 ms of quiet, or 3 s after the first change), on request, on a
// period and after users sign in or out, compares each scan with the baseline and hands the
// engine a report through its callbacks. It also remembers the changes the program itself is
// about to make, so that they are not reported as someone else's.
//
// A kind whose scanner reads per user (autostart/scan_step.h) is scanned in steps: the machine's
// places first, compared and reported on their own, then each signed-in user's places as a step
// of its own, queued behind any machine step that becomes due, so that no user's places delay the
// machine's or another user's. Every step looks at the stop between items.
//
// Threads: the monitor thread (scheduler, scans, diff, baseline, every callback), one thread per
// group of at most 63 watches, and the callers of the public operations.
// Locks: watchLock_ before lock_; failedLock_ alone. None is held while a kind is scanned, a
// callback runs or a watch thread is joined. The baseline, the last items, the problem texts, the
// failure counters and the save state belong to the monitor thread and need no lock.
#pragma once

#include <windows.h>

#include <array>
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

#include "autostart/entry.h"
#include "autostart/kind_report.h"
#include "core/handle.h"

namespace corvantis {

class AutostartMonitor {
 public:
  // Handed in by the engine; every member may be empty.
  struct Callbacks {
    // Once per scanned kind, on the monitor thread; true accepts the report (empty: accepted).
    std::function<bool(const autoruns::KindReport& report)> report;
    // After every full pass of all five kinds (first pass, period, forced rescan).
    std::function<void()> fullPassDone;
    // The period of the full rescan in seconds, read whenever one is planned (empty: 60); clamped
    // to 15..3600.
    std::function<int()> scanSeconds;
    // The baseline file was set aside as untrusted when the first thread loaded it.
    std::function<void(const std::wstring& fileName)> unreadableFile;
    // Before each step of a scan, on the monitor thread: the engine's wait while process starts come in.
    std::function<void()> beforeScan;
    // Between any two items of a scan step (and the blocks of a hash it makes), on the monitor
    // thread: the same wait, within what the engine allows per step.
    std::function<void()> betweenItems;
    // Instead of the kind's scanner and watch list (tests; sign-in events Wine does not send).
    std::function<autostart::ScanResult(autostart::Kind kind)> scanOverride;
    std::function<autostart::WatchList(autostart::Kind kind)> watchListOverride;
  };

  // The clocks of the rules: milliseconds like GetTickCount64 (quiet time, the 3 s limit, the
  // period, own-change expiry) and the UTC FILETIME of first-seen times. Empty: the real clocks.
  // A test that moves its tick clock calls clockChanged() so the scheduler looks again.
  struct Clocks {
    std::function<std::uint64_t()> tickMs;
    std::function<std::uint64_t()> fileTime;
  };

  // ---- Baseline (defined in baseline.cpp) ----
  struct BaselineEntry {
    std::wstring text;            // entryText of the entry
    std::uint64_t firstSeen = 0;  // FILETIME of the scan that reported it new; 0 when recorded quietly
  };
  struct Baseline {
    std::uint32_t kinds = 0;  // kinds recorded at least once
    std::unordered_map<std::wstring, BaselineEntry> entries;  // by identity key
    std::set<std::wstring> unread;                             // sources unread when recorded
    std::uint32_t parser2 = autostart::allKindsMask;           // kinds recorded by the current rules

    // Reads the file's text; false (and an empty baseline) when the header line is wrong.
    static bool parse(const std::string& bytes, Baseline& out);
    static std::string serialize(const Baseline& baseline);
  };

  // ---- Watches (defined in watches.cpp) ----
  // One place to watch after merging the kinds' lists.
  struct WatchPlace {
    HKEY root = nullptr;        // none for a folder
    std::wstring path;          // subkey (empty: the root itself) or folder path
    std::uint32_t view = 0;     // 0x100, 0x200 or 0; 0 for a folder
    bool subtree = false;
    bool isFolder = false;
    bool namesOnly = false;     // only subkeys appearing or vanishing count (the own HKEY_USERS watch)
    std::uint32_t kinds = 0;    // kinds to rescan when it fires
  };
  struct ArmedWatch {
    WatchPlace place;
    RegKey key;                      // a registry watch's key
    Handle event;                    // a registry watch's notification event
    ChangeNotification change;       // a folder watch's change handle
    HANDLE waitable() const { return place.isFolder ? change.get() : event.get(); }
  };
  struct WatchGroup {
    Handle stop;                      // manual-reset
    std::vector<ArmedWatch> watches;  // at most 63; belongs to the thread while it runs
    std::size_t armedAtBuild = 0;     // how many it started with
    std::thread thread;
  };

  // What one comparison judges. A whole scan judges every owner; a step of a kind read per user
  // judges the machine (with the users that have no step of their own) or one user, and leaves
  // the rest of the last report and of the baseline as they are.
  struct DiffScope {
    // Lower-case SIDs ("" for the machine): with `onlyThese` the owners judged, else those not judged.
    std::set<std::wstring> sids;
    bool onlyThese = false;
    // The step's limits left some of its places unread: nothing of its owners counts as gone.
    bool keepUnmet = false;
    // The last step of the kind's pass: a kind not yet known is recorded by this comparison.
    bool recordsKind = true;

    bool covers(const std::wstring& lowerSid) const { return (sids.count(lowerSid) != 0) == onlyThese; }
    // An identity key (or a prefix of one) whose user part is judged; a prefix without a user part
    // belongs to the machine's side.
    bool coversKey(const std::wstring& key) const;
  };

  // Outcome of compareWithBaseline.
  struct CompareOutcome {
    bool accepted = false;
    bool baselineChanged = false;
    bool saved = true;
  };

  // Starts inactive, without a thread, with an empty baseline in memory; the file is read by the
  // first monitor thread.
  AutostartMonitor(std::wstring baselinePath, Callbacks callbacks, Clocks clocks = {});
  // Disables the monitor and joins every thread.
  ~AutostartMonitor();
  AutostartMonitor(const AutostartMonitor&) = delete;
  AutostartMonitor& operator=(const AutostartMonitor&) = delete;

  // ---- Called by the engine (defined in monitor.cpp) ----
  // Starts monitoring: the first pass scans every kind and builds the watches. Throws a system
  // error when the thread cannot be made.
  void enable();
  // Stops monitoring; a scan in progress stops at its next item, further kinds and steps of its
  // pass are skipped, and what it read is not compared.
  void disable();
  // Scans the kinds (mask of 1 << kind) at once, also while inactive; with waitMs not 0 waits up
  // to that long for those scans (never on the monitor thread itself).
  void requestScan(std::uint32_t kindMask, std::uint32_t waitMs);
  // A rescan of every kind that a user asked for (the Autoruns page's Refresh), without waiting.
  // One runs at a time: asked for while one is queued or runs, or within kRescanJoinMs after it
  // ended, it joins that one and nothing more is scanned. True when a rescan was asked for.
  bool requestRescan();
  static constexpr std::uint64_t kRescanJoinMs = 10000;
  // A full rescan with rebuilt watches 15 s from now (a user signed off); nothing while inactive.
  void scheduleFullRescan();
  // The program is about to change the entry of this identity key itself; the expectation lasts
  // 60 s unless confirmed (the change succeeded) or forgotten (it failed).
  void expectOwnChange(const std::wstring& key);
  void confirmOwnChange(const std::wstring& key);
  void forgetOwnChange(const std::wstring& key);
  // A stop is under way: a report handler gives up its report.
  std::atomic<bool> stopping{false};

  // ---- Called by the watch threads ----
  void markChanged(std::uint32_t kindMask, bool usersChanged);

  // ---- Tests ----
  // Wakes the scheduler to read its clock again.
  void clockChanged();
  // Scans of the kind finished so far.
  std::uint64_t scansDoneOf(autostart::Kind kind);
  // The number of watches each group was armed with (the own HKEY_USERS watch included).
  std::vector<std::size_t> watchGroupSizes();
  // The number of watches waiting to be armed again.
  std::size_t failedWatchCount();

  // ---- Pure parts, public for their tests ----
  // command|image|payload|0 or 1: the four facts whose change is a change of the entry.
  static std::wstring entryText(const autostart::Entry& entry);
  // Reads autoruns_seen.tsv (owner-checked where data files need protection). False when missing,
  // unreadable, set aside (setAside true) or not parsable.
  static bool loadBaseline(const std::wstring& path, Baseline& baseline, bool& setAside);
  static bool saveBaseline(const std::wstring& path, const Baseline& baseline);
  // Runs the diff on copies, hands the report over, and on acceptance moves the copies into the
  // monitor's state and saves a changed baseline (defined in diff.cpp).
  static CompareOutcome compareWithBaseline(autostart::Kind kind, const autostart::ScanResult& scan,
                                            Baseline& baseline, std::vector<autoruns::KindReportItem>& lastItems,
                                            const std::set<std::wstring>& loadedHives,
                                            std::set<std::wstring>& expectedKeys, std::uint64_t now,
                                            const std::function<bool(const autoruns::KindReport&)>& report,
                                            const std::wstring& baselinePath, const DiffScope& scope);
  static void diffReport(autoruns::KindReport& report, autostart::Kind kind,
                         const std::vector<autoruns::KindReportItem>& lastItems, const autostart::ScanResult& scan,
                         Baseline& baseline, const std::set<std::wstring>& loadedHives,
                         std::set<std::wstring>& expectedKeys, std::uint64_t now, const DiffScope& scope);
  // The same for a whole scan: every owner is judged.
  static void diffReport(autoruns::KindReport& report, autostart::Kind kind,
                         const std::vector<autoruns::KindReportItem>& lastItems, const autostart::ScanResult& scan,
                         Baseline& baseline, const std::set<std::wstring>& loadedHives,
                         std::set<std::wstring>& expectedKeys, std::uint64_t now);
  // The merged watch list: the own HKEY_USERS watch, then each kind's watches (duplicates merged,
  // remote and empty folders dropped) in the order they first appear.
  static std::vector<WatchPlace> collectWatchPlaces(const std::function<autostart::WatchList(autostart::Kind)>& listOf);
  static bool armWatch(ArmedWatch& watch);
  // The subkeys of HKEY_USERS, lower-cased.
  static std::set<std::wstring> loadedUserHives();

 private:
  struct OwnChange {
    std::uint64_t expiry = 0;
    std::uint64_t sequence = 0;
    bool confirmed = false;
  };

  // monitor.cpp
  void startThread();  // lock_ held
  // Marks the kinds due at once and wakes (or starts) the thread. lock_ held.
  void queueScansLocked(std::uint32_t kindMask);
  // The asked-for rescan is over: done (requests join it for a while), or given up by a stop or a
  // failed pass (the next request asks again). lock_ held.
  void endRescanLocked(bool done);
  void run();
  void schedule();
  // The machine step of a kind (the whole scan of a kind not read per user); queues its users' steps.
  void scanKind(autostart::Kind kind);
  // The oldest queued user step.
  void runUserStep();
  // One step: scan, compare, report and the own-change bookkeeping. The users a machine step left
  // to steps of their own come back in `userSteps`.
  void scanStep(autostart::Kind kind, const std::wstring& sid, bool userStep, std::vector<std::wstring>& userSteps);
  // The kind's queued steps are done: requests waiting for it are answered.
  void kindDone(autostart::Kind kind);
  bool userStepsQueued(autostart::Kind kind) const;
  bool onMonitorThread() const;
  std::uint64_t tick() const;
  std::uint64_t fileTime() const;
  std::uint64_t periodMs() const;
  // watches.cpp
  void buildWatches();
  void stopWatches();  // watchLock_ held
  void watchLoop(WatchGroup* group);
  bool failedWatchArmable();

  const std::wstring baselinePath_;
  const Callbacks callbacks_;
  const Clocks clocks_;

  // Under lock_.
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable scanDone_;
  std::thread thread_;
  std::thread::id threadId_;
  bool started_ = false;
  bool active_ = false;
  std::uint32_t pendingKinds_ = 0;
  std::uint32_t immediateKinds_ = 0;
  std::array<std::uint64_t, 5> lastChangeAt_{};
  std::array<std::uint64_t, 5> firstChangeAt_{};
  bool usersChanged_ = false;
  std::uint64_t usersChangedAt_ = 0;
  std::uint64_t fullRescanAt_ = 0;
  std::array<std::uint64_t, 5> scansStarted_{};
  std::array<std::uint64_t, 5> scansDone_{};
  // The rescan a user asked for: the scans of each kind that finish it, and when the last ended.
  bool rescanOpen_ = false;
  std::array<std::uint64_t, 5> rescanTarget_{};
  bool rescanEnded_ = false;
  std::uint64_t rescanEndedAt_ = 0;
  std::map<std::wstring, OwnChange> ownChanges_;
  std::uint64_t ownChangeSequence_ = 0;
  bool baselineLoaded_ = false;

  // Monitor thread only.
  Baseline baseline_;
  std::array<std::vector<autoruns::KindReportItem>, 5> lastItems_;
  std::map<std::wstring, std::wstring> lastProblem_;  // by kind and step ("<kind>|<sid>")
  struct UserStep {
    autostart::Kind kind;
    std::wstring sid;
  };
  std::deque<UserStep> userSteps_;
  std::array<std::uint8_t, 5> reportFailures_{};
  bool saveFailed_ = false;
  bool watchCountLogged_ = false;
  std::set<std::wstring> hivesAtWatchBuild_;

  // Watches: watchLock_ over watchGroups_; failedLock_ over failedWatches_.
  std::mutex watchLock_;
  std::vector<std::unique_ptr<WatchGroup>> watchGroups_;
  std::mutex failedLock_;
  std::vector<WatchPlace> failedWatches_;
};

}  // namespace corvantis
