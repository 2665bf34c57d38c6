// The monitor thread and its scheduler: when each kind is scanned, one kind's scan, and the
// operations the engine calls.
#include <objbase.h>

#include <algorithm>
#include <chrono>

#include "autostart/autostart_monitor.h"
#include "autostart/data_files.h"
#include "autostart/scan_step.h"
#include "autostart/userenv/user_env.h"
#include "core/give_way.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// A changed kind is scanned once it has been quiet for kQuietMs, but no later than kLongestWaitMs
// after its first change becomes due. With a change every 200 ms the quiet time is not reached,
// and the scan falls due at 3000 ms.
constexpr std::uint64_t kQuietMs = 300;
constexpr std::uint64_t kLongestWaitMs = 3000;
constexpr std::uint64_t kUsersSettleMs = 1000;
constexpr std::uint64_t kFullRescanDelayMs = 15000;
constexpr std::uint64_t kOwnChangeMs = 60000;
constexpr std::uint64_t kIdleWaitMs = 60000;
// Bits 0, 3 and 4: 1 + 8 + 16 = 0x19. The bit positions are the values of Kind, as in bitOf.
constexpr std::uint32_t kSignInKinds = 0x19;  // login items, context menu, hijacks

std::uint32_t bitOf(unsigned kind) { return 1u << kind; }

}  // namespace

AutostartMonitor::AutostartMonitor(std::wstring baselinePath, Callbacks callbacks, Clocks clocks)
    : baselinePath_(std::move(baselinePath)), callbacks_(std::move(callbacks)), clocks_(std::move(clocks)) {}

AutostartMonitor::~AutostartMonitor() {
  try {
    disable();
  } catch (...) {
  }
  // disable leaves thread_ joinable when the thread had ended by itself or when it was called on
  // the monitor thread, and destroying a joinable std::thread ends the process. It is moved out
  // under the lock but joined without it, because the ending thread needs the lock itself.
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();
  std::lock_guard<std::mutex> watchLock(watchLock_);
  stopWatches();
}

std::uint64_t AutostartMonitor::tick() const { return clocks_.tickMs ? clocks_.tickMs() : GetTickCount64(); }

std::uint64_t AutostartMonitor::fileTime() const { return clocks_.fileTime ? clocks_.fileTime() : nowFileTime(); }

std::uint64_t AutostartMonitor::periodMs() const {
  int seconds = 60;
  if (callbacks_.scanSeconds) {
    try {
      // The engine's value is held between 15 seconds and an hour, so 5 gives 15000 ms; without a
      // callback, or when it throws, 60 seconds apply.
      seconds = callbacks_.scanSeconds();
    } catch (...) {
      seconds = 60;
    }
  }
  return static_cast<std::uint64_t>(std::clamp(seconds, 15, 3600)) * 1000;
}

// Keeps the public calls from waiting for or joining their own thread when a callback makes them.
// The callers that decide by it hold lock_, under which threadId_ is set and cleared.
bool AutostartMonitor::onMonitorThread() const { return threadId_ == std::this_thread::get_id(); }

void AutostartMonitor::startThread() {
  // A thread that ended by itself has passed its last use of the lock: joining it here is safe.
  if (thread_.joinable()) thread_.join();
  // The caller holds lock_, so the new thread cannot pass its first use of that lock before
  // threadId_ is set. If the thread cannot be created the flag is taken back, and a later call
  // tries again.
  started_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    started_ = false;
    throw;
  }
  threadId_ = thread_.get_id();
}

void AutostartMonitor::enable() {
  std::unique_lock<std::mutex> lock(lock_);
  // A stop in progress is waited out, except on the monitor thread, which that stop may be waiting
  // to join.
  if (stopping.load() && !onMonitorThread()) scanDone_.wait(lock, [this] { return !stopping.load(); });
  if (active_) return;
  active_ = true;
  // The thread may already run for a request made while inactive; the wake then lets schedule
  // begin its first pass.
  if (!started_) startThread();
  wake_.notify_all();
}

// Stops the monitor and returns when its thread has ended, or waits for a stop another caller has
// begun. On the monitor thread nothing is joined: the call only clears the requests and leaves the
// monitor inactive.
void AutostartMonitor::disable() {
  std::unique_lock<std::mutex> lock(lock_);
  active_ = false;
  if (stopping.load()) {
    if (!onMonitorThread()) scanDone_.wait(lock, [this] { return !stopping.load(); });
    return;
  }
  if (!started_) return;
  stopping.store(true);
  std::thread monitor;
  // Taking the thread out under the lock leaves exactly one caller to join it. The lock must be
  // released before the join, since run takes it on its way out.
  if (!onMonitorThread()) monitor = std::move(thread_);
  lock.unlock();
  wake_.notify_all();
  scanDone_.notify_all();
  if (monitor.joinable()) monitor.join();
  lock.lock();
  stopping.store(false);
  // Requests and due times from before the stop are dropped; a later enable starts with a full
  // first pass anyway.
  pendingKinds_ = 0;
  immediateKinds_ = 0;
  usersChanged_ = false;
  fullRescanAt_ = 0;
  scanDone_.notify_all();
}

// The caller holds lock_. The immediate bit skips the quiet time, and the thread is started even
// while the monitor is inactive, so a request works without enable.
void AutostartMonitor::queueScansLocked(std::uint32_t kindMask) {
  pendingKinds_ |= kindMask;
  immediateKinds_ |= kindMask;
  if (!started_) startThread();
  wake_.notify_all();
}

void AutostartMonitor::requestScan(std::uint32_t kindMask, std::uint32_t waitMs) {
  kindMask &= autostart::allKindsMask;
  if (kindMask == 0) return;
  std::unique_lock<std::mutex> lock(lock_);
  if (stopping.load()) return;
  std::array<std::uint64_t, 5> target{};
  // A scan already under way may have read its places before this request, so only the next one
  // counts: with 4 scans started, the wait is for number 5.
  for (unsigned k = 0; k < 5; ++k) target[k] = scansStarted_[k] + 1;
  queueScansLocked(kindMask);
  // The monitor thread must not wait here, as it is the one that would run the scan.
  if (waitMs == 0 || onMonitorThread()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Returns without a result when the scans are done, the monitor stops or the time is up;
  // scansDoneOf lets a caller tell these apart by the count.
  scanDone_.wait_until(lock, deadline, [&] {
    if (!started_ || stopping.load()) return true;
    for (unsigned k = 0; k < 5; ++k) {
      if ((kindMask & bitOf(k)) != 0 && scansDone_[k] < target[k]) return false;
    }
    return true;
  });
}

// Answers false when a rescan is still open or one finished less than kRescanJoinMs ago, so
// repeated requests share one. Nobody waits here: the targets are kept in the object and kindDone
// closes the rescan when all kinds have reached them.
bool AutostartMonitor::requestRescan() {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping.load() || rescanOpen_) return false;
  if (rescanEnded_ && tick() - rescanEndedAt_ < kRescanJoinMs) return false;
  for (unsigned k = 0; k < 5; ++k) rescanTarget_[k] = scansStarted_[k] + 1;
  rescanOpen_ = true;
  queueScansLocked(autostart::allKindsMask);
  return true;
}

void AutostartMonitor::endRescanLocked(bool done) {
  if (!rescanOpen_) return;
  rescanOpen_ = false;
  // Only a finished rescan starts the time in which new requests are turned away; a broken one can
  // be asked for again at once.
  rescanEnded_ = done;
  rescanEndedAt_ = tick();
}

// Puts off everything the watches would report to one full pass 15 seconds later; each further
// call moves that time back again. The watches stay down meanwhile, because schedule does not
// check them while fullRescanAt_ is set. lock_ is taken inside watchLock_, so code that holds
// lock_ must not ask for watchLock_.
void AutostartMonitor::scheduleFullRescan() {
  std::lock_guard<std::mutex> watchLock(watchLock_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!active_) return;
    // 0 stands for "no rescan planned", so the time is kept at 1 or more.
    fullRescanAt_ = std::max<std::uint64_t>(tick() + kFullRescanDelayMs, 1);
    usersChanged_ = false;
  }
  stopWatches();
  wake_.notify_all();
}

void AutostartMonitor::expectOwnChange(const std::wstring& key) {
  std::lock_guard<std::mutex> lock(lock_);
  // Announcing a key again replaces the earlier announcement: the time starts anew, the
  // confirmation is gone, and the new sequence number keeps a scan that began with the old one
  // from removing it.
  ownChanges_[key] = OwnChange{tick() + kOwnChangeMs, ++ownChangeSequence_, false};
}

void AutostartMonitor::confirmOwnChange(const std::wstring& key) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto found = ownChanges_.find(key);
  if (found != ownChanges_.end()) found->second.confirmed = true;
}

void AutostartMonitor::forgetOwnChange(const std::wstring& key) {
  std::lock_guard<std::mutex> lock(lock_);
  ownChanges_.erase(key);
}

void AutostartMonitor::markChanged(std::uint32_t kindMask, bool usersChanged) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t now = tick();
    if (usersChanged) {
      usersChanged_ = true;
      usersChangedAt_ = now;
    }
    for (unsigned k = 0; k < 5; ++k) {
      if ((kindMask & bitOf(k)) == 0) continue;
      // Only the first change since the kind was last taken up sets this time. Were it moved with
      // each change, kLongestWaitMs would not limit the wait.
      if ((pendingKinds_ & bitOf(k)) == 0) firstChangeAt_[k] = now;
      pendingKinds_ |= bitOf(k);
      lastChangeAt_[k] = now;
    }
  }
  wake_.notify_all();
}

// Taking and releasing the lock makes sure the monitor thread is either already waiting or has yet
// to read the clock. Without it the wake could fall between the two and be lost.
void AutostartMonitor::clockChanged() {
  { std::lock_guard<std::mutex> lock(lock_); }
  wake_.notify_all();
}

std::uint64_t AutostartMonitor::scansDoneOf(autostart::Kind kind) {
  const auto k = static_cast<unsigned>(kind);
  std::lock_guard<std::mutex> lock(lock_);
  return k < 5 ? scansDone_[k] : 0;
}

// The life of the monitor thread: it loads the baseline the first time, then calls schedule until
// a stop comes or nothing is left to do. Each return from schedule, by an error too, takes down
// the watches and the queued user steps, so a new round starts from a clean state. No callback's
// exception may leave this function, as that would end the process.
void AutostartMonitor::run() {
  // Background work like the checks: new processes and their freeze come first.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  // Between the items of a scan (and the blocks of a hash it makes) the engine may ask it to wait.
  ScopedGiveWay betweenItems(
      [](void* context) {
        auto* monitor = static_cast<AutostartMonitor*>(context);
        if (!monitor->callbacks_.betweenItems) return;
        try {
          monitor->callbacks_.betweenItems();
        } catch (...) {
        }
      },
      this);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool loadNow = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The baseline is loaded by the first thread only. A thread started later goes on with the one
    // in memory, which may be newer than the file if a save failed.
    loadNow = !baselineLoaded_;
    baselineLoaded_ = true;
  }
  if (loadNow) {
    Baseline loaded;
    bool setAside = false;
    if (loadBaseline(baselinePath_, loaded, setAside)) {
      baseline_ = std::move(loaded);
      if (ownerCheckRequired(baselinePath_)) {
        // Written once more so that the file gets the protected descriptor.
        saveFailed_ = !saveBaseline(baselinePath_, baseline_);
        if (saveFailed_) logError(L"Autostart: the baseline could not be saved to " + baselinePath_);
      }
    } else {
      baseline_ = Baseline();
      if (setAside && callbacks_.unreadableFile) {
        try {
          callbacks_.unreadableFile(fileNameOf(baselinePath_));
        } catch (...) {
        }
      }
      logInfo(L"Autostart: no baseline yet; what starts automatically now is recorded without alerts");
    }
  }
  for (;;) {
    bool failed = false;
    try {
      schedule();
    } catch (const std::exception& error) {
      logError(L"Autostart: the monitor stopped a pass (" + fromUtf8(error.what()) + L")");
      failed = true;
    }
    {
      std::lock_guard<std::mutex> watchLock(watchLock_);
      stopWatches();
    }
    userSteps_.clear();
    std::unique_lock<std::mutex> lock(lock_);
    // A stop or a failed pass leaves the asked-for rescan unfinished: the next request asks again.
    if (failed || stopping.load()) endRescanLocked(false);
    // An enable or a request came in meanwhile: go on (an active monitor starts with a first pass).
    if (!stopping.load() && (active_ || pendingKinds_ != 0)) continue;
    // Cleared under the same lock as the check above, so a request sees either a thread that will
    // still take it up or the need to start a new one.
    started_ = false;
    threadId_ = std::thread::id();
    lock.unlock();
    scanDone_.notify_all();
    break;
  }
  // Only a successful CoInitializeEx may be balanced, and that includes S_FALSE for a thread
  // already initialized.
  if (SUCCEEDED(com)) CoUninitialize();
}

// Each round works out under the lock which kinds are due, then does one of three things: scans
// them, runs a single queued user step, or sleeps until the next due time. It returns on a stop,
// or when the monitor is inactive with no request and no user step left. Callbacks and scans run
// without the lock.
void AutostartMonitor::schedule() {
  bool firstPassDue = true;
  std::uint64_t nextPeriodic = 0;
  for (;;) {
    // Read outside the lock: it is the engine's callback.
    const std::uint64_t period = periodMs();
    std::unique_lock<std::mutex> lock(lock_);
    if (stopping.load()) return;
    const std::uint64_t now = tick();
    std::uint32_t mask = 0;
    bool rebuild = false;
    bool fullPass = false;
    bool checkWatches = false;
    if (active_) {
      if (firstPassDue) {
        firstPassDue = false;
        mask = autostart::allKindsMask;
        rebuild = true;
        fullPass = true;
        nextPeriodic = now + period;
      } else {
        // Changes to the users wait until they have been quiet for a second, and are left out
        // while a full rescan is planned, since that one rebuilds the watches and scans those
        // kinds as well.
        if (fullRescanAt_ == 0 && usersChanged_ && now - usersChangedAt_ >= kUsersSettleMs) {
          usersChanged_ = false;
          mask |= kSignInKinds;
          rebuild = true;
        } else if (fullRescanAt_ != 0 && now >= fullRescanAt_) {
          fullRescanAt_ = 0;
          usersChanged_ = false;
          mask = autostart::allKindsMask;
          rebuild = true;
          fullPass = true;
          nextPeriodic = now + period;
        }
        if (now >= nextPeriodic) {
          mask = autostart::allKindsMask;
          fullPass = true;
          nextPeriodic = now + period;
          // A periodic pass looks after the watches only if this round does not rebuild them
          // anyway and no full rescan is holding them down.
          checkWatches = fullRescanAt_ == 0 && !rebuild;
        }
      }
    } else {
      // Being inactive re-arms the first pass, so a monitor enabled again while its thread still
      // runs scans everything and builds its watches anew.
      firstPassDue = true;
    }
    for (unsigned k = 0; k < 5; ++k) {
      if ((pendingKinds_ & bitOf(k)) == 0) continue;
      if ((immediateKinds_ & bitOf(k)) != 0 || now - lastChangeAt_[k] >= kQuietMs ||
          now - firstChangeAt_[k] >= kLongestWaitMs) {
        mask |= bitOf(k);
      }
    }

    if (mask == 0 && !rebuild && !userSteps_.empty()) {
      // Users' steps run one at a time, each after whatever machine step became due meanwhile.
      lock.unlock();
      runUserStep();
      continue;
    }
    if (mask == 0 && !rebuild) {
      if (!active_ && pendingKinds_ == 0) return;
      std::uint64_t wakeAt = active_ ? nextPeriodic : now + kIdleWaitMs;
      if (fullRescanAt_ != 0) wakeAt = std::min(wakeAt, fullRescanAt_);
      if (usersChanged_ && fullRescanAt_ == 0) wakeAt = std::min(wakeAt, usersChangedAt_ + kUsersSettleMs);
      for (unsigned k = 0; k < 5; ++k) {
        if ((pendingKinds_ & bitOf(k)) == 0) continue;
        wakeAt = std::min({wakeAt, lastChangeAt_[k] + kQuietMs, firstChangeAt_[k] + kLongestWaitMs});
      }
      // At least 1 ms, so a time already reached does not give an empty wait. An early wake does
      // no harm: the loop works everything out again from the clock.
      const std::uint64_t wait = wakeAt > now ? wakeAt - now : 1;
      wake_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }

    // Cleared before the scan, not after it: a change that arrives while the scan runs sets the
    // bit again and leads to another scan. The started count rises under the same lock, so a
    // request made from here on waits for the following scan.
    pendingKinds_ &= ~mask;
    immediateKinds_ &= ~mask;
    for (unsigned k = 0; k < 5; ++k) {
      if ((mask & bitOf(k)) != 0) ++scansStarted_[k];
    }
    lock.unlock();

    try {
      if (rebuild) {
        buildWatches();
      } else if (checkWatches && (failedWatchArmable() || loadedUserHives() != hivesAtWatchBuild_)) {
        buildWatches();
      }
    } catch (const std::exception& error) {
      logError(L"Autostart: the change watches could not be started (" + fromUtf8(error.what()) + L")");
    }

    for (unsigned k = 0; k < 5; ++k) {
      if ((mask & bitOf(k)) == 0) continue;
      if (stopping.load()) break;
      if (callbacks_.beforeScan) {
        try {
          callbacks_.beforeScan();
        } catch (...) {
        }
      }
      scanKind(static_cast<autostart::Kind>(k));
      // A kind with user steps still waiting is not done yet; runUserStep reports it after the
      // last of them.
      if (!userStepsQueued(static_cast<autostart::Kind>(k))) kindDone(static_cast<autostart::Kind>(k));
    }
    // Tells that the machine steps of all kinds are through; users' steps they queued may still be
    // waiting.
    if (fullPass && !stopping.load() && callbacks_.fullPassDone) {
      try {
        callbacks_.fullPassDone();
      } catch (...) {
      }
    }
  }
}

// Runs the machine's part of a kind and queues one step for each user it names, so that a long
// list of users does not hold up other kinds that become due.
void AutostartMonitor::scanKind(autostart::Kind kind) {
  std::vector<std::wstring> users;
  scanStep(kind, std::wstring(), false, users);
  for (const std::wstring& sid : users) {
    // A user already waiting keeps its place in the queue: no user is starved by changes that keep coming.
    const bool queued = std::any_of(userSteps_.begin(), userSteps_.end(), [&](const UserStep& step) {
      return step.kind == kind && equalsNoCase(step.sid, sid);
    });
    if (!queued) userSteps_.push_back(UserStep{kind, sid});
  }
}

void AutostartMonitor::runUserStep() {
  const UserStep step = userSteps_.front();
  // Removed before the scan, so that userStepsQueued looks only at the others: scanStep and the
  // check below take this step for the kind's last when none remain.
  userSteps_.pop_front();
  if (callbacks_.beforeScan) {
    try {
      callbacks_.beforeScan();
    } catch (...) {
    }
  }
  if (stopping.load()) return;
  std::vector<std::wstring> none;
  scanStep(step.kind, step.sid, true, none);
  if (!userStepsQueued(step.kind)) kindDone(step.kind);
}

bool AutostartMonitor::userStepsQueued(autostart::Kind kind) const {
  return std::any_of(userSteps_.begin(), userSteps_.end(), [kind](const UserStep& step) { return step.kind == kind; });
}

void AutostartMonitor::kindDone(autostart::Kind kind) {
  const auto k = static_cast<unsigned>(kind);
  {
    std::lock_guard<std::mutex> done(lock_);
    // Every pass taken up so far is covered: the steps read the places as they are now.
    scansDone_[k] = scansStarted_[k];
    bool rescanDone = rescanOpen_;
    // The rescan is complete only when all five kinds have reached their targets, whichever scans
    // brought them there.
    for (unsigned i = 0; i < 5 && rescanDone; ++i) rescanDone = scansDone_[i] >= rescanTarget_[i];
    // A scan a stop cut short read nothing that counts.
    if (rescanDone) endRescanLocked(!stopping.load());
  }
  scanDone_.notify_all();
}

// One step of a scan: reads the machine's part or one user's, compares it with the baseline
// through the report callback, and then settles which announced own changes are used up. An empty
// sid means the machine step, which hands back in userSteps the users to be scanned separately. A
// stop during the reading leaves baseline and announcements untouched.
void AutostartMonitor::scanStep(autostart::Kind kind, const std::wstring& sid, bool userStep,
                                std::vector<std::wstring>& userSteps) {
  const auto k = static_cast<unsigned>(kind);
  const std::wstring tab = autostart::tabName(kind);
  const std::wstring kindPrefix = std::to_wstring(k) + L"|";

  // Taken before the reading. A change confirmed while the scan runs may have been made after its
  // place was read, so not finding it would prove nothing.
  std::map<std::wstring, std::uint64_t> confirmed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [key, change] : ownChanges_) {
      if (change.confirmed && key.rfind(kindPrefix, 0) == 0) confirmed.emplace(key, change.sequence);
    }
  }

  const std::set<std::wstring> before = loadedUserHives();
  autostart::ScanResult scan;
  std::uint64_t notChecked = 0;
  std::vector<std::wstring> cutPlaces;
  try {
    autostart::ScanStep step(userStep ? autostart::ScanPart::user : autostart::ScanPart::machine, sid, &stopping);
    scan = callbacks_.scanOverride ? callbacks_.scanOverride(kind) : autostart::scanKindEntries(kind);
    notChecked = step.notChecked();
    cutPlaces = step.cutPlaces();
  } catch (const std::exception& error) {
    // Whatever was read before the error is thrown away, and the empty result is marked incomplete
    // so that the missing entries do not pass for removed ones.
    scan = autostart::ScanResult();
    scan.complete = false;
    scan.error = fromUtf8(error.what());
  } catch (...) {
    scan = autostart::ScanResult();
    scan.complete = false;
    scan.error = L"the scan stopped with an error";
  }
  // A scan cut short by a stop is not compared: what it did not read would count as gone.
  if (stopping.load()) return;
  // Only hives loaded both before and after the reading count; one that came or went in between
  // may have been read in part or not at all.
  std::set<std::wstring> hives;
  for (const std::wstring& hive : loadedUserHives()) {
    if (before.count(hive) != 0) hives.insert(hive);
  }

  DiffScope scope;
  if (userStep) {
    // What one user's step hands on is bounded too: the engine judges every new entry it gets.
    std::vector<autostart::Entry> listed;
    std::size_t entries = 0;
    for (autostart::Entry& entry : scan.entries) {
      const bool counted = equalsNoCase(entry.sid, sid) && (entry.flags & autostart::EntryFlag::scanProblem) == 0;
      // Entries past kUserEntriesPerStep are counted instead of handed on, with the first one's
      // location as the place if the scan named none. Entries that report a scan problem, or
      // belong to another sid, take no room from the limit.
      if (counted && ++entries > autostart::kUserEntriesPerStep) {
        ++notChecked;
        if (cutPlaces.empty()) cutPlaces.push_back(entry.location);
        continue;
      }
      listed.push_back(std::move(entry));
    }
    scan.entries = std::move(listed);
    scope.onlyThese = true;
    scope.sids.insert(toLower(sid));
    scope.keepUnmet = notChecked != 0;
    scope.recordsKind = !userStepsQueued(kind);
    if (notChecked != 0) {
      std::wstring user = userenv::accountName(sid);
      // The name the scan gave the user's own entries is preferred to the one looked up for the
      // sid.
      for (const autostart::Entry& entry : scan.entries) {
        if (equalsNoCase(entry.sid, sid) && !entry.user.empty()) {
          user = entry.user;
          break;
        }
      }
      scan.entries.push_back(autostart::notCheckedEntry(kind, sid, user, notChecked, cutPlaces));
    }
  } else {
    // In a machine step the sids name the users left to their own steps, while in a user step they
    // hold the one user it covers. The kind is recorded by the machine step only if no user steps
    // follow.
    userSteps = scan.userSteps;
    for (const std::wstring& user : userSteps) scope.sids.insert(toLower(user));
    scope.recordsKind = userSteps.empty();
  }

  const std::wstring problemKey = kindPrefix + toLower(sid);
  if (scan.complete) {
    lastProblem_.erase(problemKey);
  } else if (scan.error != lastProblem_[problemKey]) {
    logError(L"Autostart: " + tab + L" could not be read completely (" + escapeControls(scan.error) +
             L"); what it missed stays listed");
    lastProblem_[problemKey] = scan.error;
  }

  std::map<std::wstring, std::uint64_t> expectations;
  std::set<std::wstring> expected;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint64_t now = tick();
    // Expired announcements go first, so a change found more than a minute after its announcement
    // is treated like any other.
    std::erase_if(ownChanges_, [now](const auto& item) { return item.second.expiry <= now; });
    for (const auto& [key, change] : ownChanges_) {
      expectations.emplace(key, change.sequence);
      expected.insert(key);
    }
  }

  bool threw = false;
  const auto report = [&](const autoruns::KindReport& built) {
    // Reset on each call, so that only the last report decides whether a failure is counted.
    threw = false;
    try {
      return callbacks_.report ? callbacks_.report(built) : true;
    } catch (...) {
      threw = true;
      // The fourth failing report in a row is taken, so the baseline moves on.
      return reportFailures_[k] > 2;
    }
  };
  const CompareOutcome outcome = compareWithBaseline(kind, scan, baseline_, lastItems_[k], hives, expected, fileTime(),
                                                     report, baselinePath_, scope);
  if (threw) {
    logError(L"Autostart: the rows of " + tab + L" could not be built" +
             (outcome.accepted ? L"" : L"; what changed is reported again at the next scan"));
    reportFailures_[k] = outcome.accepted ? 0 : static_cast<std::uint8_t>(reportFailures_[k] + 1);
  } else {
    reportFailures_[k] = 0;
  }

  if (outcome.accepted) {
    // Incomplete with no list of unread places means it is unknown what was missed, so no unmet
    // announcement may be dropped on the strength of this scan.
    const bool unreliable = !scan.complete && scan.unread.empty();
    std::lock_guard<std::mutex> lock(lock_);
    auto forget = [&](const std::wstring& key, std::uint64_t sequence) {
      const auto found = ownChanges_.find(key);
      // The number shows whether the announcement is still the one this scan began with. If 7 was
      // noted and the key has since been announced again as 8, the new one stays.
      if (found != ownChanges_.end() && found->second.sequence == sequence) ownChanges_.erase(found);
    };
    for (const auto& [key, sequence] : expectations) {
      if (expected.count(key) == 0) forget(key, sequence);  // the diff met it
    }
    // A change confirmed before the scan but not met by it made no difference to the baseline. Its
    // announcement is dropped, or it would cover a later change to the same key until it expires;
    // where the place was not fully read, it stays.
    for (const auto& [key, sequence] : confirmed) {
      if (!scope.coversKey(key)) continue;  // another step judges it
      const bool unread = std::any_of(scan.unread.begin(), scan.unread.end(),
                                      [&](const std::wstring& prefix) { return autostart::keyCoveredBy(key, prefix); });
      if (!unreliable && !unread && !scope.keepUnmet) forget(key, sequence);
    }
  }

  if (outcome.baselineChanged) {
    // Logged at the first failure only; a save that succeeds re-arms the message.
    if (!outcome.saved && !saveFailed_) logError(L"Autostart: the baseline could not be saved to " + baselinePath_);
    saveFailed_ = !outcome.saved;
  }
}

}  // namespace corvantis
