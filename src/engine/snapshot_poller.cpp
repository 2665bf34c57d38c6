/*
 * Compares successive process snapshots on a thread of its own and reports the differences as
 * starts and ends. Each turn of the thread's loop takes a snapshot, checks it against the
 * identities kept from the last delivered one, hands the events to the owner's callback and sleeps
 * for what is left of the interval. The kept set moves forward only after the hand-over, so a
 * round that throws is repeated by the next. The loop runs until stop clears the running flag and
 * signals the event it waits on.
 */
#include "engine/snapshot_poller.h"

#include <optional>

#include "core/text.h"
#include "engine/process_capture.h"

namespace corvantis {

namespace {

// The first failed round is worth one line; the next round reports what it missed.
std::atomic<bool> roundExceptionLogged{false};

}  // namespace

// The shift puts the pid's low bits into the upper bytes, so processes created at the same moment
// hash apart. Bits of a pid lost off the top cost at most a collision, since the set compares both
// fields.
std::size_t ProcessIdentityHash::operator()(const ProcessIdentity& identity) const noexcept {
  std::uint64_t mixed = identity.createTime ^ (static_cast<std::uint64_t>(identity.pid) << 40);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) {
    hash ^= (mixed >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash);
}

void pollRound(PollState& state, const std::vector<ProcessSnapshot::Entry>& snapshot, bool reportFirstPass,
               double seenAt, std::uint64_t nowFileTime, const std::function<std::wstring(std::uint32_t)>& imagePath,
               const std::function<void(std::vector<ProcessEvent>&)>& deliverRound) {
  // Cleared at the start because the set may still hold the identities of a round that threw or,
  // after the swap, those of the round before last.
  state.current.clear();
  std::vector<ProcessEvent> events;
  bool reportStarts = !state.firstPass || reportFirstPass;
  for (const ProcessSnapshot::Entry& entry : snapshot) {
    if (entry.pid == 0) continue;  // the idle process
    ProcessIdentity identity{entry.pid, entry.createTime};
    state.current.insert(identity);
    // The first round finds what started since monitoring began as well: those are new.
    const bool startedSince = state.firstPass && entry.createTime >= state.newFrom;
    // With newFrom 1000 on a first round without reportFirstPass, a process created at 1200 is
    // reported, while one created at 900 is only recorded.
    if ((!reportStarts && !startedSince) || state.previous.count(identity) != 0) continue;
    ProcessEvent event;
    event.started = true;
    event.pid = entry.pid;
    event.parentPid = entry.parentPid;
    event.createTime = entry.createTime;
    event.session = entry.session;
    if (imagePath) event.image = imagePath(entry.pid);
    if (event.image.empty()) event.image = entry.name;
    const bool running = state.firstPass && !startedSince;
    event.source = running ? CaptureSource::alreadyRunning : CaptureSource::poll;
    event.seenAt = seenAt;
    // FILETIME counts in 100 ns units, so a difference of 50,000 gives 5 ms. The comparison also
    // keeps the unsigned subtraction from wrapping when the creation time is the later one.
    if (!running && entry.createTime < nowFileTime)
      event.latencyMs = static_cast<double>(nowFileTime - entry.createTime) / 10000.0;
    events.push_back(std::move(event));
  }
  // A pid reused between two snapshots has a new creation time, so the old identity ends here in
  // the same round in which the new one started.
  for (const ProcessIdentity& identity : state.previous) {
    if (state.current.count(identity) != 0) continue;
    ProcessEvent event;
    event.started = false;
    event.pid = identity.pid;
    event.createTime = identity.createTime;
    event.source = CaptureSource::poll;
    event.seenAt = seenAt;
    events.push_back(std::move(event));
  }
  if (!events.empty()) deliverRound(events);
  state.previous.swap(state.current);
  state.firstPass = false;
}

// For an interval of 10, a snapshot at 1000 and a hand-over done at 1003.4, 6.6 ms are left, which
// rounds to 7.
int waitAfterRound(int intervalMs, double snapshotAt, double nowMs) {
  double wait = intervalMs;
  if (snapshotAt >= 0 && nowMs > snapshotAt) wait -= nowMs - snapshotAt;
  return wait > 0 ? static_cast<int>(wait + 0.5) : 0;
}

void pollPass(PollState& state, const std::vector<ProcessSnapshot::Entry>& snapshot, bool reportFirstPass,
              double seenAt, std::uint64_t nowFileTime, const std::function<std::wstring(std::uint32_t)>& imagePath,
              const std::function<void(const ProcessEvent&)>& deliver) {
  pollRound(state, snapshot, reportFirstPass, seenAt, nowFileTime, imagePath, [&deliver](std::vector<ProcessEvent>& events) {
    for (const ProcessEvent& event : events) deliver(event);
  });
}

ProcessPoller::ProcessPoller(EventFunction onEvent, ImagePathFunction imagePath)
    : onEvent_(std::move(onEvent)), imagePath_(std::move(imagePath)) {}

ProcessPoller::~ProcessPoller() { stop(); }

void ProcessPoller::start(int interval, bool reportFirstPass, std::uint64_t newFrom) {
  if (running_.load()) return;
  intervalMs.store(interval);
  stopEvent_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Set before the thread exists, because run leaves its loop as soon as it reads false.
  running_.store(true);
  try {
    thread_ = std::thread(&ProcessPoller::run, this, reportFirstPass, newFrom);
  } catch (...) {
    running_.store(false);
    stopEvent_.reset();
    throw;
  }
}

void ProcessPoller::stop() {
  if (!running_.exchange(false)) return;
  if (stopEvent_) SetEvent(stopEvent_.get());
  if (thread_.joinable()) thread_.join();
  stopEvent_.reset();
}

void ProcessPoller::run(bool reportFirstPass, std::uint64_t newFrom) {
  threadId_.store(GetCurrentThreadId());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  Handle timer = createPeriodTimer(true);
  PollState state;
  state.newFrom = newFrom;
  std::vector<ProcessSnapshot::Entry> snapshot;
  while (running_.load()) {
    double snapshotAt = -1;  // steady ms when this round's snapshot was in hand
    try {
      // Lives to the end of the try block, so the gate opens again before the wait, also when the
      // round throws.
      std::optional<StartGate::Looking> looking;
      if (gate != nullptr) looking.emplace(*gate);
      if (ProcessSnapshot::take(snapshot)) {
        snapshotAt = steadyMilliseconds();
        if (onRound) {
          pollRound(state, snapshot, reportFirstPass, snapshotAt, nowFileTime(), imagePath_, onRound);
        } else {
          pollPass(state, snapshot, reportFirstPass, snapshotAt, nowFileTime(), imagePath_, onEvent_);
        }
      }
    } catch (...) {
      logFirstFailure(roundExceptionLogged,
                      L"A process snapshot round failed (an exception in the capture thread); the next round "
                      L"reports what it missed.");
    }
    const int wait = waitAfterRound(intervalMs.load(), snapshotAt, steadyMilliseconds());
    if (!stopEvent_) {
      Sleep(static_cast<DWORD>(wait));  // no event to wake on: stop waits for this period to end
    } else if (armPeriodTimer(timer.get(), wait)) {
      HANDLE handles[2] = {stopEvent_.get(), timer.get()};
      WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    } else {
      WaitForSingleObject(stopEvent_.get(), static_cast<DWORD>(wait));
    }
  }
}

}  // namespace corvantis
