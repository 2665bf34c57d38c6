// The engine's VirusTotal lookups: one queue of SHA-256 texts worked by one thread that sends at
// most 4 requests in any 60 seconds, answers repeated hashes from the cache (vt_cache.tsv), counts
// what the answers gave, tracks the account's quota on a short-lived thread of its own, and hands
// every final or fallback answer to the owner's rows.
//
// The owner (the engine) reaches its rows, settings and autostart monitor only through `Owner`;
// the queue never calls it with its own lock held. Tests replace the service calls and the clocks
// through `Service`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "engine/engine_status.h"
#include "net/virustotal.h"

namespace corvantis {

class VtLookupQueue {
 public:
  // What the queue asks of its owner. Every member may be empty; each is called without the
  // queue's lock.
  struct Owner {
    // The current settings snapshot (VirusTotalKey, DisableFlagged).
    std::function<std::shared_ptr<const Settings>()> settings;
    // Puts the result into every process row and autorun row of this SHA-256 (exact text) that
    // takes it: all of them when `final`, else only those still pending or queued. Runs the
    // VirusTotal stage on each process row and bumps the autorun revision when autorun rows
    // changed. Returns the kind mask (1 << kind) of the autorun rows that took it, backup rows
    // left out.
    std::function<std::uint32_t(const std::wstring& sha256, const VirusTotalResult& result, bool final)>
        applyToRows;
    // Asks the autostart monitor to scan these kinds now, without waiting.
    std::function<void(std::uint32_t kindMask)> rescanAutostart;
    // Rows took a result: rewrite frozen.journal and signal a change.
    std::function<void()> rowsChanged;
    // The quota record changed: signal a change.
    std::function<void()> changed;
  };

  // The service calls and clocks; empty members take the real ones (the lookup and quota client
  // records of this queue, GetTickCount64, steadyMilliseconds, nowFileTime).
  struct Service {
    std::function<VirusTotalResult(const std::wstring& key, const std::wstring& sha256, VirusTotal::Reply& reply)>
        fileReport;
    std::function<bool(const std::wstring& key, VirusTotal::Quota& quota, VirusTotal::Reply& reply)> quota;
    std::function<double()> steadyMs;          // the request window
    std::function<std::uint64_t()> tickMs;     // quota pacing
    std::function<std::uint64_t()> fileTime;   // cache freshness and quota time
  };

  static constexpr std::size_t kWindowRequests = 4;
  static constexpr double kWindowMs = 60000;        // a request counts this long
  static constexpr double kWindowWaitMs = 61000;    // a full window waits this long after its oldest
  static constexpr std::uint64_t kQuotaPeriodMs = 60000;
  static constexpr std::uint64_t kQuotaAfterLookupMs = 10000;

  // Loads the fresh entries of the cache file (vt_cache.tsv in the data folder for the engine).
  VtLookupQueue(Owner owner, std::wstring cachePath, Service service = {});
  // Runs shutdown().
  ~VtLookupQueue();
  VtLookupQueue(const VtLookupQueue&) = delete;
  VtLookupQueue& operator=(const VtLookupQueue&) = delete;

  // "<data folder>\vt_cache.tsv".
  static std::wstring defaultCachePath();

  // Reopens the lookup client and starts the worker; nothing while it runs. Hashes queued while
  // it was stopped are asked then.
  void start();
  // Closes the lookup client (a request in flight ends at once) and wakes the worker, which ends
  // without counting an unfinished lookup; the hash stays queued.
  void requestStop();
  // Waits for the worker to end. Not from the worker (or an Owner call made on it).
  void join();
  void stop() {
    requestStop();
    join();
  }
  bool running() const { return started_.load() && !stopping_.load(); }
  // Stops the worker, closes the quota client and joins the quota thread; later calls do nothing
  // more. Call before the owner's members that the Owner functions use are gone.
  void shutdown();

  // Queues a lookup unless the cache holds a fresh answer (counted as a cache hit) or the text is
  // already queued. Any thread.
  void queueLookup(const std::wstring& sha256);
  // True with the cached result when the cache holds a fresh answer.
  bool cachedResult(const std::wstring& sha256, VirusTotalResult& result);
  // The counters and quota record, `queued` filled in.
  VirusTotalStatus status();
  // May start a quota query (not without a key, not while one runs, not within 60 s of the last
  // unless a lookup answered since and 10 s passed); with reset, first forgets the quota record so
  // that an answer to an earlier query is dropped.
  void refreshQuota(bool reset);
  // Makes the worker look at its queue and clock again (tests that move the clock).
  void wake();

 private:
  void lookupThread();
  void runLookups();
  // Waits until the clock reaches `deadline` (steady ms) or stop; false on stop. Lock held.
  bool waitForClock(std::unique_lock<std::mutex>& lock, double deadline);
  void applyResult(const std::wstring& sha256, const VirusTotalResult& result);
  void quotaThread(std::wstring key, std::uint64_t generation);
  void popFrontLocked();
  std::wstring currentKey() const;

  Owner owner_;
  Service service_;
  const std::wstring cachePath_;
  VirusTotal lookupClient_;  // used by the worker only; closed at every stop
  VirusTotal quotaClient_;   // used by the quota thread only; closed at shutdown

  // Lock order: quotaThreadMutex_, then mutex_. mutex_ is never held during a request, a file
  // write, an Owner call or a join; quotaThreadMutex_ guards only quotaThread_ and is held while
  // joining it (the quota thread never takes it).
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::wstring> queue_;          // oldest first, no text twice
  std::unordered_set<std::wstring> queued_; // the texts of queue_
  VirusTotal::Cache cache_;
  VirusTotalStatus counters_;               // `queued` is filled in by status()
  std::uint64_t generation_ = 0;            // bumped by a quota reset
  std::uint64_t lastQuotaRequest_ = 0;      // tick ms; 0 when none
  std::uint64_t lastLookup_ = 0;            // tick ms of the last lookup answer
  std::atomic<bool> stopping_{false};       // set under mutex_ so a waiter cannot miss it
  std::atomic<bool> quotaBusy_{false};
  std::atomic<bool> started_{false};        // a worker was started and not yet joined
  bool shutDown_ = false;

  std::mutex quotaThreadMutex_;
  std::thread quotaThread_;
  std::thread worker_;  // started and joined on the owner's thread
};

}  // namespace corvantis
