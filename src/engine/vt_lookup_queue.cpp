/*
 * Looks up file hashes at VirusTotal one at a time on a worker thread, caches the definite answers
 * in memory and on disk, and passes results to the owner. A second, short-lived thread fetches the
 * quota of the key. One mutex guards the queue, the cache and the counters, and it is not held
 * during requests to the service, the saving of the cache file or the owner's callbacks. A reset
 * of the quota raises a generation number, by which answers to an earlier key are told apart.
 * After shutdown neither thread can be started again.
 */
#include "engine/vt_lookup_queue.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr const char* kQuotaExceededCode = "QuotaExceededError";

bool isKeyRefusal(std::uint32_t status) { return status == 401 || status == 403; }

// The six quota numbers of the status; a default Quota gives the unknown -1 of each.
void storeQuota(VirusTotalStatus& status, const VirusTotal::Quota& quota) {
  status.hourlyUsed = quota.hourly.used;
  status.hourlyAllowed = quota.hourly.allowed;
  status.dailyUsed = quota.daily.used;
  status.dailyAllowed = quota.daily.allowed;
  status.monthlyUsed = quota.monthly.used;
  status.monthlyAllowed = quota.monthly.allowed;
}

// Milliseconds from `then` to `now`; 0 when the clock reads earlier than `then`.
std::uint64_t elapsedSince(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

}  // namespace

VtLookupQueue::VtLookupQueue(Owner owner, std::wstring cachePath, Service service)
    : owner_(std::move(owner)), service_(std::move(service)), cachePath_(std::move(cachePath)) {
  // Only the functions the caller left empty are filled in. Lookups and quota queries use separate
  // clients, so requestStop can close the one without touching the other.
  if (!service_.fileReport) {
    service_.fileReport = [this](const std::wstring& key, const std::wstring& sha256, VirusTotal::Reply& reply) {
      return VirusTotal::fileReport(key, sha256, &reply, &lookupClient_);
    };
  }
  if (!service_.quota) {
    service_.quota = [this](const std::wstring& key, VirusTotal::Quota& quota, VirusTotal::Reply& reply) {
      return VirusTotal::quota(key, quota, &reply, &quotaClient_);
    };
  }
  if (!service_.steadyMs) service_.steadyMs = [] { return steadyMilliseconds(); };
  if (!service_.tickMs) service_.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  if (!service_.fileTime) service_.fileTime = [] { return nowFileTime(); };
  if (!cachePath_.empty()) cache_ = VirusTotal::loadCache(cachePath_, service_.fileTime());
}

VtLookupQueue::~VtLookupQueue() { shutdown(); }

std::wstring VtLookupQueue::defaultCachePath() { return dataDir() + L"\\vt_cache.tsv"; }

void VtLookupQueue::start() {
  if (started_.load()) {
    if (!stopping_.load()) return;
    join();  // a stop was asked and not waited for
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    stopping_ = false;
  }
  VirusTotal::reopen(&lookupClient_);
  started_ = true;
  worker_ = std::thread([this] { lookupThread(); });
}

void VtLookupQueue::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  VirusTotal::close(&lookupClient_);
  wakeup_.notify_all();
}

void VtLookupQueue::join() {
  if (worker_.joinable()) worker_.join();
  started_ = false;
}

void VtLookupQueue::shutdown() {
  {
    // The flag is set before the joins: start and refreshQuota test it under the same mutex, so a
    // later call launches no new thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  stop();
  VirusTotal::close(&quotaClient_);
  std::lock_guard<std::mutex> threadLock(quotaThreadMutex_);
  if (quotaThread_.joinable()) quotaThread_.join();
}

// The empty lock waits out a worker that has tested its condition but is not asleep yet, which
// would otherwise miss the notification.
void VtLookupQueue::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  wakeup_.notify_all();
}

void VtLookupQueue::queueLookup(const std::wstring& sha256) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto cached = cache_.find(sha256);
    if (cached != cache_.end() && cached->second.isFresh(service_.fileTime())) {
      ++counters_.cacheHits;
      return;
    }
    // queued_ keeps a hash until it is popped, also while its request is under way, so a repeated
    // call adds nothing. A stale cache entry does not stop a new lookup.
    if (!queued_.insert(sha256).second) return;
    queue_.push_back(sha256);
  }
  wakeup_.notify_one();
}

bool VtLookupQueue::cachedResult(const std::wstring& sha256, VirusTotalResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto cached = cache_.find(sha256);
  if (cached == cache_.end() || !cached->second.isFresh(service_.fileTime())) return false;
  result = cached->second.result;
  return true;
}

VirusTotalStatus VtLookupQueue::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  VirusTotalStatus copy = counters_;
  copy.queued = static_cast<std::int64_t>(queue_.size());
  return copy;
}

std::wstring VtLookupQueue::currentKey() const {
  std::shared_ptr<const Settings> settings = owner_.settings ? owner_.settings() : nullptr;
  return settings ? settings->virusTotalKey : std::wstring();
}

void VtLookupQueue::popFrontLocked() {
  queued_.erase(queue_.front());
  queue_.pop_front();
}

// Restarts the loop one second after an exception, unless a stop ends the pause. When A is in
// front at one failure and again at the next, the second drops it and B moves up.
void VtLookupQueue::lookupThread() {
  std::wstring remembered;
  for (;;) {
    try {
      runLookups();
      return;
    } catch (const std::exception& e) {
      logError(L"VirusTotal lookup failed: " + fromUtf8(e.what()));
    } catch (...) {
      logError(L"VirusTotal lookup failed: unknown error");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A hash that is first in the queue at two failures in a row would stop every lookup behind it.
    if (!queue_.empty() && queue_.front() == remembered) {
      popFrontLocked();
    } else if (!queue_.empty()) {
      remembered = queue_.front();
    }
    if (wakeup_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); })) return;
  }
}

// Called with the mutex held, which the wait releases while it sleeps. The loop measures again
// after each wake-up, as queueLookup notifies the same condition. The extra millisecond makes up
// for the truncation: with 0.4 ms left the cast gives 0, which would spin instead of sleep.
bool VtLookupQueue::waitForClock(std::unique_lock<std::mutex>& lock, double deadline) {
  for (;;) {
    if (stopping_) return false;
    double now = service_.steadyMs();
    if (now >= deadline) return true;
    wakeup_.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(deadline - now) + 1));
  }
}

void VtLookupQueue::runLookups() {
  std::vector<double> window;  // steady times of the recent requests, oldest first
  for (;;) {
    std::wstring sha256;
    std::uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeup_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      if (stopping_) return;
      sha256 = queue_.front();  // stays queued until a definite answer

      double now = service_.steadyMs();
      window.erase(std::remove_if(window.begin(), window.end(), [now](double t) { return now - t > kWindowMs; }),
                   window.end());
      // A full window waits on its oldest request and then starts the turn over, because the lock
      // was given up meanwhile and the old times have to be weeded out again.
      if (window.size() >= kWindowRequests) {
        if (!waitForClock(lock, window.front() + kWindowWaitMs)) return;
        continue;
      }
      window.push_back(now);
      generation = generation_;
    }

    VirusTotal::Reply reply;
    VirusTotalResult result = service_.fileReport(currentKey(), sha256, reply);
    // An answer that arrives after a stop is dropped uncounted; its hash stays in the queue for a
    // later start.
    if (stopping_) return;

    VirusTotal::Cache cacheCopy;
    bool save = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.requests;
      lastLookup_ = service_.tickMs();
      switch (result.kind) {
        case VirusTotalResult::found:
          ++counters_.found;
          if (result.malicious > 0) ++counters_.flagged;
          break;
        case VirusTotalResult::notFound:
          ++counters_.notFound;
          break;
        case VirusTotalResult::queued:
          ++counters_.rateLimited;
          break;
        default:
          ++counters_.errors;
          break;
      }
      // An answer to the key used before a reset says nothing about the new key.
      if (reply.status != 0 && generation == generation_) {
        // Reached only with a status other than 0, so an attempt that got none keeps the earlier
        // verdict on the key.
        counters_.keyRejected = isKeyRefusal(reply.status);
        counters_.quotaExhausted = reply.errorCode == kQuotaExceededCode;
      }
      if (result.kind == VirusTotalResult::queued) {
        // The service wants a pause: the same hash is asked again after a full window.
        double now = service_.steadyMs();
        // Filling the window with the present time makes the next turn wait kWindowWaitMs, and the
        // hash, not popped, is then still first.
        window.assign(kWindowRequests, now);
        continue;
      }
      if (!queue_.empty() && queue_.front() == sha256) popFrontLocked();
      if (result.kind == VirusTotalResult::found || result.kind == VirusTotalResult::notFound) {
        cache_[sha256] = VirusTotal::CacheEntry{result, service_.fileTime()};
        cacheCopy = cache_;
        save = true;
      } else {
        VirusTotal::cacheLookup(cache_, sha256, result);  // an older answer beats none
      }
    }
    if (save && !cachePath_.empty()) VirusTotal::saveCache(cachePath_, cacheCopy, service_.fileTime());
    applyResult(sha256, result);
  }
}

// Hands a result to the rows and acts on what they report back. The autostart rescan needs a
// flagged hash, a non-zero mask from applyToRows, a running queue and the disableFlagged setting;
// the mask goes to the rescan unchanged.
void VtLookupQueue::applyResult(const std::wstring& sha256, const VirusTotalResult& result) {
  if (stopping_) return;
  bool final = result.kind == VirusTotalResult::found || result.kind == VirusTotalResult::notFound;
  std::uint32_t kindMask = owner_.applyToRows ? owner_.applyToRows(sha256, result, final) : 0;
  bool flagged = result.kind == VirusTotalResult::found && result.malicious > 0;
  if (flagged && kindMask != 0 && running() && owner_.rescanAutostart) {
    std::shared_ptr<const Settings> settings = owner_.settings ? owner_.settings() : nullptr;
    if (settings && settings->disableFlagged) owner_.rescanAutostart(kindMask);
  }
  if (flagged) {
    logAtLevel3(L"VirusTotal: " + sha256.substr(0, 16) + L"\u2026 flagged by " + result.text());
  }
  if (owner_.rowsChanged) owner_.rowsChanged();
}

// Starts a quota query when one is due, after clearing the old key's numbers if asked to. Setting
// lastQuotaRequest_ to 0 makes the query due at once, but a query still under way or an empty key
// ends the call before that, with the numbers left unknown.
void VtLookupQueue::refreshQuota(bool reset) {
  std::wstring key = currentKey();
  std::uint64_t now = service_.tickMs();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reset) {
      ++generation_;
      storeQuota(counters_, VirusTotal::Quota());
      counters_.quotaTime = 0;
      counters_.quotaFailed = false;
      counters_.keyRejected = false;
      counters_.quotaExhausted = false;
      lastQuotaRequest_ = 0;
    }
    if (shutDown_ || key.empty() || quotaBusy_) return;
    std::uint64_t since = elapsedSince(lastQuotaRequest_, now);
    bool due = lastQuotaRequest_ == 0 || since >= kQuotaPeriodMs ||
               (lastLookup_ > lastQuotaRequest_ && since >= kQuotaAfterLookupMs);
    if (!due) return;
    lastQuotaRequest_ = now;
    generation = generation_;
    quotaBusy_ = true;
  }
  std::lock_guard<std::mutex> threadLock(quotaThreadMutex_);
  // The earlier thread has cleared quotaBusy_ but may still be in its last steps; it has to be
  // joined before the object can take a new thread.
  if (quotaThread_.joinable()) quotaThread_.join();
  {
    // shutdown may have joined the last quota thread while this call waited for the thread lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) {
      quotaBusy_ = false;
      return;
    }
  }
  quotaThread_ = std::thread([this, key = std::move(key), generation] { quotaThread(key, generation); });
}

// With a query started at generation 3 and a reset to 4 meanwhile, the answer is discarded and the
// reset values stand. The catch keeps an exception from ending the program and frees quotaBusy_,
// without which no further query would start.
void VtLookupQueue::quotaThread(std::wstring key, std::uint64_t generation) {
  try {
    VirusTotal::Quota quota;
    VirusTotal::Reply reply;
    bool ok = service_.quota(key, quota, reply);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A query started before a reset answered for the old key.
      if (generation == generation_) {
        if (ok) {
          storeQuota(counters_, quota);
          counters_.quotaTime = service_.fileTime();
        }
        counters_.quotaFailed = !ok;
        if (reply.status != 0) counters_.keyRejected = isKeyRefusal(reply.status);
      }
    }
    quotaBusy_ = false;
    if (owner_.changed) owner_.changed();
  } catch (...) {
    quotaBusy_ = false;
  }
}

}  // namespace corvantis
