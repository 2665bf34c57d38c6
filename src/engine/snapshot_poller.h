// The engine's second source of process starts and stops: a thread that takes a process snapshot
// every few milliseconds, compares it with the one before by identity (pid, creation time) and
// reports each new identity as a start and each vanished one as an end. It runs alone when the
// kernel capture cannot, as a backstop behind it otherwise, and its first round is how the engine
// learns of the programs that ran before monitoring started.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/handle.h"
#include "engine/process_control.h"
#include "engine/process_row.h"
#include "engine/start_gate.h"

namespace corvantis {

// The identity of a process in the poller, hashed with 64-bit FNV-1a over the eight bytes (least
// significant first) of createTime XOR (pid << 40).
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t createTime = 0;
  bool operator==(const ProcessIdentity& other) const = default;
};

struct ProcessIdentityHash {
  std::size_t operator()(const ProcessIdentity& identity) const noexcept;
};

using ProcessIdentitySet = std::unordered_set<ProcessIdentity, ProcessIdentityHash>;

// What one round compares against, kept by the polling thread alone.
struct PollState {
  ProcessIdentitySet previous;
  ProcessIdentitySet current;
  bool firstPass = true;
  // A process created at or after this (UTC FILETIME) started after monitoring began: the first
  // round reports it as a new start, not as one already running.
  std::uint64_t newFrom = UINT64_MAX;
};

// One round over a snapshot taken at seenAt (steady ms) and nowFileTime: delivers a start for every
// new identity (on the first round only with reportFirstPass, as "already running", unless it was
// created from state.newFrom on), all of them before the end of every vanished one; imagePath names a new process's program (the snapshot's
// process name stands in when it gives nothing or is empty). When deliver throws, the state stays
// as it was, so the next round reports again what this one missed; the exception goes to the
// caller.
void pollPass(PollState& state, const std::vector<ProcessSnapshot::Entry>& snapshot, bool reportFirstPass,
              double seenAt, std::uint64_t nowFileTime, const std::function<std::wstring(std::uint32_t)>& imagePath,
              const std::function<void(const ProcessEvent&)>& deliver);

// The same round handed over whole: every start, then every end, in one list.
void pollRound(PollState& state, const std::vector<ProcessSnapshot::Entry>& snapshot, bool reportFirstPass,
               double seenAt, std::uint64_t nowFileTime, const std::function<std::wstring(std::uint32_t)>& imagePath,
               const std::function<void(std::vector<ProcessEvent>&)>& deliverRound);

// The wait before the next round, in whole ms: the interval counts from the moment the round's
// snapshot was in hand (snapshotAt; negative when the round took none), so the hand-over of what it
// found (the freeze, the journal) does not put the next snapshot off; none once the interval is over.
int waitAfterRound(int intervalMs, double snapshotAt, double nowMs);

class ProcessPoller {
 public:
  using EventFunction = std::function<void(const ProcessEvent&)>;

  using ImagePathFunction = std::function<std::wstring(std::uint32_t)>;

  // imagePath names the program of each new process (empty: the snapshot's process name only, for
  // an owner that reads the path itself).
  explicit ProcessPoller(EventFunction onEvent, ImagePathFunction imagePath = &processImagePath);
  // Stops the thread when the owner has not.
  ~ProcessPoller();
  ProcessPoller(const ProcessPoller&) = delete;
  ProcessPoller& operator=(const ProcessPoller&) = delete;

  // Starts the thread with a round every intervalMs; does nothing (not even to the interval) while
  // running. reportFirstPass: deliver the processes that run now, with the source "already running".
  // newFrom: the moment monitoring began (UTC FILETIME); the first round reports a process created
  // from then on as a new start.
  void start(int intervalMs, bool reportFirstPass, std::uint64_t newFrom = UINT64_MAX);
  // Wakes the thread at once and joins it; harmless when not running. Not from the event function.
  void stop();
  bool running() const { return running_.load(); }
  // The id of the thread taking the rounds, once it runs (0 before): a measure of the process's CPU
  // can tell the rounds' share, which grows with every thread on the machine, from the rest.
  DWORD threadId() const { return threadId_.load(); }

  // The time from one round's snapshot to the next in ms; the owner may change it at any time (the
  // thread reads it before every wait).
  std::atomic<int> intervalMs{10};

  // When set (before start), each round is handed over whole instead of event by event, so the
  // owner can act on all new processes of a round before it looks closer at any of them.
  std::function<void(std::vector<ProcessEvent>&)> onRound;

  // When set (before start), shut from each round's snapshot until the round is handed over: the
  // owner's work aside waits meanwhile.
  StartGate* gate = nullptr;

 private:
  void run(bool reportFirstPass, std::uint64_t newFrom);

  EventFunction onEvent_;
  ImagePathFunction imagePath_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<DWORD> threadId_{0};
  Handle stopEvent_;  // auto-reset; signalled by stop
};

}  // namespace corvantis
