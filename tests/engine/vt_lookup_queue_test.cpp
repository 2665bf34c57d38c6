#include "engine/vt_lookup_queue.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

const std::wstring kKey = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A FILETIME unit is 100 ns, so a day is 86,400 s times 10,000,000 units.
constexpr std::uint64_t kDay = 864'000'000'000ULL;  // FILETIME units
constexpr std::uint64_t kStartFileTime = 133'500'000'000'000'000ULL;

std::wstring hashOf(int n) {
  // Pads on the left to the 64 digits of a SHA-256: hashOf(7) is 63 times 'a' and then 7.
  // Different non-negative numbers give different hashes, and small ones share their leading
  // characters.
  std::wstring text = std::to_wstring(n);
  return std::wstring(64 - text.size(), L'a') + text;
}

VirusTotalResult resultOf(std::int32_t kind, std::int32_t malicious = 0, std::int32_t engines = 0) {
  VirusTotalResult result;
  result.kind = kind;
  result.malicious = malicious;
  result.engines = engines;
  return result;
}

// Polls until the condition holds; false after two seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check after the last sleep, so a condition that came true during that sleep still
  // counts.
  return condition();
}

// Gives the worker time to do what it should not.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Matches any part of a line, so callers can leave out whatever the log puts around the text.
bool logHas(const std::wstring& text) {
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text.find(text) != std::wstring::npos) return true;
  }
  return false;
}

// A queue with a scripted service, clocks the test moves, and an owner that records what it is
// handed.
class VtLookupQueueTest : public ::testing::Test {
 protected:
  struct Applied {
    std::wstring sha256;
    VirusTotalResult result;
    // True for a report or a not-found answer, including an older one used as a fallback; false
    // when the lookup ended in an error or without a key.
    bool final = false;
  };
  using Answer = std::function<VirusTotalResult(const std::wstring& sha256, VirusTotal::Reply& reply)>;

  VtLookupQueueTest() {
    auto initial = std::make_shared<Settings>();
    initial->virusTotalKey = kKey;
    initial->disableFlagged = true;
    settings = initial;
  }
  void TearDown() override {
    // Ends the worker while the fixture is still whole, because the callbacks made in make() hold
    // a bare this pointer.
    if (queue) queue->shutdown();
  }

  // Builds the queue but does not start it, so a test can fill it first. Recorded calls and
  // counters are not cleared here; tests that call this once per case must reset them.
  void make() {
    VtLookupQueue::Owner owner;
    owner.settings = [this] {
      // Settings are read at the time of the call, so a test can swap them after make() and the
      // queue sees the new ones the next time it asks.
      std::lock_guard<std::mutex> lock(mutex);
      return std::shared_ptr<const Settings>(settings);
    };
    owner.applyToRows = [this](const std::wstring& sha256, const VirusTotalResult& result, bool final) {
      std::lock_guard<std::mutex> lock(mutex);
      applied.push_back({sha256, result, final});
      // The returned mask tells the queue which autorun rows the hash touched; the rescan test
      // expects the same value back in rescanAutostart.
      return autorunMask;
    };
    owner.rescanAutostart = [this](std::uint32_t mask) {
      std::lock_guard<std::mutex> lock(mutex);
      rescans.push_back(mask);
    };
    owner.rowsChanged = [this] { ++rowsChanged; };
    owner.changed = [this] { ++changed; };

    VtLookupQueue::Service service;
    service.fileReport = [this](const std::wstring& key, const std::wstring& sha256, VirusTotal::Reply& reply) {
      // The answer is copied under the lock and called after it is released. A scripted answer may
      // block on a gate, and with the mutex held askedCount() and setAnswer() would then block as
      // well. The request is recorded first, so a test can see it while it is still in flight.
      Answer current;
      {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(sha256);
        askedAt.push_back(steady.load());
        keysSent.push_back(key);
        current = answer;
      }
      return current(sha256, reply);
    };
    service.quota = [this](const std::wstring& key, VirusTotal::Quota& quota, VirusTotal::Reply& reply) {
      // Same pattern as fileReport: record under the lock, answer outside it, so a blocked quota
      // query leaves the fixture usable.
      std::function<bool(VirusTotal::Quota&, VirusTotal::Reply&)> current;
      {
        std::lock_guard<std::mutex> lock(mutex);
        quotaKeys.push_back(key);
        current = quotaAnswer;
      }
      return current(quota, reply);
    };
    // Each clock drives a different rule: steady the window between lookups, tick the pacing of
    // quota queries, and fileTime the age of cached answers and the time stamped on the quota.
    service.steadyMs = [this] { return steady.load(); };
    service.tickMs = [this] { return tick.load(); };
    service.fileTime = [this] { return fileTime.load(); };
    queue = std::make_unique<VtLookupQueue>(std::move(owner), cachePath(), std::move(service));
  }

  std::wstring cachePath() const { return dataDir.path() + L"\\vt_cache.tsv"; }
  void setAnswer(Answer next) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(next);
  }
  void setKey(const std::wstring& key) {
    // Copies the settings and swaps the pointer instead of editing in place, because the worker
    // may still hold the old snapshot. Only the test thread replaces the pointer, so this read
    // needs no lock.
    auto next = std::make_shared<Settings>(*settings);
    next->virusTotalKey = key;
    std::lock_guard<std::mutex> lock(mutex);
    settings = next;
  }
  std::size_t askedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked.size();
  }
  std::size_t appliedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return applied.size();
  }
  std::size_t quotaCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return quotaKeys.size();
  }
  void advance(double ms) {
    // The clock moves before the wake, so the woken worker reads the new time. Without the wake it
    // could sleep on, since it cannot notice that a scripted clock has jumped.
    steady = steady.load() + ms;
    queue->wake();
  }

  test::ScopedDataDir dataDir;
  std::atomic<double> steady{1000.0};
  std::atomic<std::uint64_t> tick{500000};
  std::atomic<std::uint64_t> fileTime{kStartFileTime};

  std::mutex mutex;  // guards everything below that the worker touches
  std::shared_ptr<Settings> settings;
  Answer answer = [](const std::wstring&, VirusTotal::Reply& reply) {
    reply.status = 200;
    return resultOf(VirusTotalResult::found, 0, 70);
  };
  std::function<bool(VirusTotal::Quota&, VirusTotal::Reply&)> quotaAnswer =
      [](VirusTotal::Quota& quota, VirusTotal::Reply& reply) {
        reply.status = 200;
        quota.hourly = {1, 240};
        quota.daily = {12, 500};
        quota.monthly = {40, 15500};
        return true;
      };
  std::vector<std::wstring> asked;
  std::vector<double> askedAt;
  std::vector<std::wstring> keysSent;
  std::vector<std::wstring> quotaKeys;
  std::vector<Applied> applied;
  std::vector<std::uint32_t> rescans;
  // Zero means that no autorun row carries the hash.
  std::uint32_t autorunMask = 0;
  std::atomic<int> rowsChanged{0};
  std::atomic<int> changed{0};

  // Declared last and so destroyed first, while the mutex, clocks and vectors its callbacks use
  // still exist.
  std::unique_ptr<VtLookupQueue> queue;
};

// The clock starts at 1000, so four requests go out at 1000. At 61,999 the oldest is 60,999 ms old
// and still blocks the fifth; at 62,000 it is 61,000 ms old and makes room.
TEST_F(VtLookupQueueTest, FourRequestsGoOutAtOnceAndTheFifthSixtyOneSecondsAfterTheFirst) {
  make();
  for (int i = 1; i <= 5; ++i) queue->queueLookup(hashOf(i));
  queue->start();

  ASSERT_TRUE(eventually([&] { return askedCount() == 4; }));
  settle();
  EXPECT_EQ(askedCount(), 4u);
  EXPECT_EQ(queue->status().queued, 1);

  advance(60999);  // the oldest request is still within its window
  settle();
  EXPECT_EQ(askedCount(), 4u);

  advance(1);
  ASSERT_TRUE(eventually([&] { return askedCount() == 5; }));
  // The lock is released when the test body ends, before TearDown shuts the queue down; holding it
  // any longer could block a worker that is inside a callback.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked[4], hashOf(5));
  EXPECT_DOUBLE_EQ(askedAt[4], askedAt[0] + 61000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(keysSent[i], kKey);
}

TEST_F(VtLookupQueueTest, DuplicatesAreFoldedAndAFreshAnswerIsACacheHitUntilItAges) {
  make();
  setAnswer([](const std::wstring& sha256, VirusTotal::Reply& reply) {
    reply.status = sha256 == hashOf(1) ? 200 : 404;
    return sha256 == hashOf(1) ? resultOf(VirusTotalResult::found, 2, 70) : resultOf(VirusTotalResult::notFound);
  });
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  // Three calls but two different hashes. The worker is not running yet, so nothing can have left
  // the queue before this check.
  EXPECT_EQ(queue->status().queued, 2);

  queue->start();
  ASSERT_TRUE(eventually([&] { return appliedCount() == 2; }));
  VirusTotalStatus status = queue->status();
  EXPECT_EQ(status.requests, 2);
  EXPECT_EQ(status.found, 1);
  EXPECT_EQ(status.flagged, 1);
  EXPECT_EQ(status.notFound, 1);
  EXPECT_EQ(status.queued, 0);

  // Both answers are saved, and a queue built later (the next run) knows them.
  VirusTotal::Cache saved = VirusTotal::loadCache(cachePath(), fileTime.load());
  // The file is read with no further wait after the second hand-over, so the queue must save an
  // answer before it calls applyToRows.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[hashOf(1)].result, resultOf(VirusTotalResult::found, 2, 70));
  EXPECT_EQ(saved[hashOf(2)].result.kind, VirusTotalResult::notFound);

  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  EXPECT_EQ(queue->status().cacheHits, 2);
  VirusTotalResult cached;
  ASSERT_TRUE(queue->cachedResult(hashOf(1), cached));
  EXPECT_EQ(cached, resultOf(VirusTotalResult::found, 2, 70));

  // A day later the not-found answer is stale and asked again; the report is not.
  fileTime = kStartFileTime + kDay;
  // The answer is exactly one day old here, so the limit itself already counts as stale.
  EXPECT_FALSE(queue->cachedResult(hashOf(2), cached));
  EXPECT_TRUE(queue->cachedResult(hashOf(1), cached));
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  // Two hits from before plus one for the report. The cachedResult() calls in between found
  // answers too but do not count as hits.
  EXPECT_EQ(queue->status().cacheHits, 3);
  ASSERT_TRUE(eventually([&] { return askedCount() == 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked[2], hashOf(2));
}

TEST_F(VtLookupQueueTest, RateLimitKeepsTheHashFirstReachesNoRowAndPausesEveryLookup) {
  make();
  std::atomic<int> calls{0};
  setAnswer([&](const std::wstring&, VirusTotal::Reply& reply) {
    if (calls++ == 0) {
      reply.status = 429;
      reply.errorCode = "QuotaExceededError";
      return resultOf(VirusTotalResult::queued);
    }
    reply.status = 200;
    return resultOf(VirusTotalResult::found, 0, 70);
  });
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  queue->start();

  // Waits on the counter because a 429 is never handed to the rows, so appliedCount() would not
  // move.
  ASSERT_TRUE(eventually([&] { return queue->status().rateLimited == 1; }));
  settle();
  EXPECT_EQ(askedCount(), 1u);
  EXPECT_EQ(appliedCount(), 0u);
  VirusTotalStatus status = queue->status();
  // The hash that was refused is back in the queue next to the one never asked.
  EXPECT_EQ(status.queued, 2);
  EXPECT_TRUE(status.quotaExhausted);

  // Only one request has gone out, so the window of four still has room; what holds the worker is
  // the pause set by the 429, which also lasts 61,000 ms.
  advance(60999);
  settle();
  EXPECT_EQ(askedCount(), 1u);
  advance(1);
  ASSERT_TRUE(eventually([&] { return appliedCount() == 2; }));
  std::lock_guard<std::mutex> lock(mutex);
  // The first hash is asked twice, once for the 429 and once after the pause, and the second hash
  // only after that.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], hashOf(1));
  EXPECT_EQ(asked[2], hashOf(2));
  EXPECT_EQ(applied[0].sha256, hashOf(1));
}

TEST_F(VtLookupQueueTest, EachAnswerCountsOnceAndSetsTheKeyAndQuotaFlags) {
  // One row per kind of answer: what the service returns, then the counters, flags and final value
  // expected from a queue that has seen just that answer.
  struct Case {
    const char* name;
    VirusTotalResult result;
    std::uint32_t status;
    std::string errorCode;
    std::int64_t found, notFound, flagged, errors;
    bool keyRejected, quotaExhausted, final;
  };
  // Status 401 and 403 both mark the key as rejected. A 400 marks the quota as used up through its
  // error code, while status 0, with no answer at all, sets neither flag.
  const Case cases[] = {
      {"flagged report", resultOf(VirusTotalResult::found, 3, 71), 200, "", 1, 0, 1, 0, false, false, true},
      {"clean report", resultOf(VirusTotalResult::found, 0, 71), 200, "", 1, 0, 0, 0, false, false, true},
      {"not found", resultOf(VirusTotalResult::notFound), 404, "NotFoundError", 0, 1, 0, 0, false, false, true},
      {"key refused", resultOf(VirusTotalResult::error), 401, "WrongCredentialsError", 0, 0, 0, 1, true, false, false},
      {"forbidden", resultOf(VirusTotalResult::error), 403, "ForbiddenError", 0, 0, 0, 1, true, false, false},
      {"quota used up", resultOf(VirusTotalResult::error), 400, "QuotaExceededError", 0, 0, 0, 1, false, true, false},
      {"no answer", resultOf(VirusTotalResult::error), 0, "", 0, 0, 0, 1, false, false, false},
      {"no key", resultOf(VirusTotalResult::none), 0, "", 0, 0, 0, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    setAnswer([&c](const std::wstring&, VirusTotal::Reply& reply) {
      reply.status = c.status;
      reply.errorCode = c.errorCode;
      return c.result;
    });
    queue->queueLookup(hashOf(1));
    queue->start();
    ASSERT_TRUE(eventually([&] { return appliedCount() == 1; }));
    // appliedCount() turns 1 inside applyToRows, when the worker may not have reached rowsChanged
    // yet. The stop lets it finish, so the counters below are settled.
    queue->stop();
    VirusTotalStatus status = queue->status();
    EXPECT_EQ(status.requests, 1);
    EXPECT_EQ(status.found, c.found);
    EXPECT_EQ(status.notFound, c.notFound);
    EXPECT_EQ(status.flagged, c.flagged);
    EXPECT_EQ(status.errors, c.errors);
    EXPECT_EQ(status.rateLimited, 0);
    EXPECT_EQ(status.queued, 0);  // every answer but 429 takes the hash off the queue
    EXPECT_EQ(status.keyRejected, c.keyRejected);
    EXPECT_EQ(status.quotaExhausted, c.quotaExhausted);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(applied[0].result, c.result);
      EXPECT_EQ(applied[0].final, c.final);
      applied.clear();
    }
    EXPECT_EQ(rowsChanged.load(), 1);
    rowsChanged = 0;
    // The queue goes first so that nothing writes the cache file after it is deleted. The file has
    // to go because each case asks for the same hash, and a saved report would turn the next
    // lookup into a cache hit.
    queue.reset();
    DeleteFileW(cachePath().c_str());
  }
}

TEST_F(VtLookupQueueTest, AFailedLookupFallsBackOnAnOlderAnswerOfAnyAge) {
  make();
  queue->queueLookup(hashOf(1));
  queue->start();
  ASSERT_TRUE(eventually([&] { return appliedCount() == 1; }));

  setAnswer([](const std::wstring&, VirusTotal::Reply& reply) {
    reply.status = 503;
    return resultOf(VirusTotalResult::error);
  });
  // A report one day old is still fresh, as the cache test shows; at eight days it is asked again,
  // and only the 503 brings the old answer back.
  fileTime = kStartFileTime + 8 * kDay;  // the report is stale now
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  ASSERT_TRUE(eventually([&] { return appliedCount() == 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  // The first hash gets its old report, marked final although the request failed. The second has
  // no earlier answer, so its rows get the error, not final.
  EXPECT_EQ(applied[1].result, resultOf(VirusTotalResult::found, 0, 70));
  EXPECT_TRUE(applied[1].final);
  EXPECT_EQ(applied[2].result.kind, VirusTotalResult::error);
  EXPECT_FALSE(applied[2].final);
}

TEST_F(VtLookupQueueTest, OnlyAFlaggedReportLogsAndOnlyWithDisableFlaggedAndAutorunRowsRescans) {
  struct Case {
    const char* name;
    std::int32_t malicious;
    std::uint32_t mask;
    bool disableFlagged;
    bool rescan, logged;
  };
  const Case cases[] = {
      {"flagged autorun", 3, (1u << 2) | (1u << 4), true, true, true},
      {"clean report", 0, 1u << 2, true, false, false},
      {"no autorun row", 3, 0, true, false, true},
      {"switch off", 3, 1u << 2, false, false, true},
  };
  // Each case takes a new hash, 11 to 14, because the cache file stays in place between cases and
  // a repeated hash would be answered from it.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    make();
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto next = std::make_shared<Settings>(*settings);
      next->disableFlagged = c.disableFlagged;
      settings = next;
      autorunMask = c.mask;
      rescans.clear();
    }
    setAnswer([&c](const std::wstring&, VirusTotal::Reply& reply) {
      reply.status = 200;
      return resultOf(VirusTotalResult::found, c.malicious, 70);
    });
    queue->queueLookup(hashOf(n));
    queue->start();
    // Waits for rowsChanged rather than applyToRows, since the rescan and the log line are checked
    // right after and must have happened by then.
    ASSERT_TRUE(eventually([&] { return rowsChanged.load() == 1; }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (c.rescan) {
        ASSERT_EQ(rescans.size(), 1u);
        EXPECT_EQ(rescans[0], c.mask);
      } else {
        EXPECT_TRUE(rescans.empty());
      }
    }
    // The log shortens the hash to its first 16 characters and adds an ellipsis. For n = 11 that
    // is sixteen times 'a', followed by "flagged by 3/70".
    std::wstring line = L"VirusTotal: " + hashOf(n).substr(0, 16) + L"\u2026 flagged by " +
                        std::to_wstring(c.malicious) + L"/70";
    EXPECT_EQ(logHas(line), c.logged);
    rowsChanged = 0;
    queue.reset();
  }
}

TEST_F(VtLookupQueueTest, QuotaQueriesArePacedAndNeedAKey) {
  setKey(L"");
  make();
  // Quota queries do not need the worker: start() is called only further down, for the lookup.
  queue->refreshQuota(false);
  settle();
  EXPECT_EQ(quotaCount(), 0u);

  setKey(kKey);
  // The tick has not moved since the refused attempt, so an attempt without a key does not begin
  // the 60 s wait.
  queue->refreshQuota(false);
  ASSERT_TRUE(eventually([&] { return changed.load() == 1; }));
  VirusTotalStatus status = queue->status();
  EXPECT_EQ(status.hourlyUsed, 1);
  EXPECT_EQ(status.hourlyAllowed, 240);
  EXPECT_EQ(status.dailyUsed, 12);
  EXPECT_EQ(status.dailyAllowed, 500);
  EXPECT_EQ(status.monthlyUsed, 40);
  EXPECT_EQ(status.monthlyAllowed, 15500);
  EXPECT_EQ(status.quotaTime, kStartFileTime);
  EXPECT_FALSE(status.quotaFailed);

  // Refreshes `ms` - 1 ms later start nothing; one at `ms` starts the next query.
  auto expectNextQueryAfter = [&](std::uint64_t ms) {
    std::size_t before = quotaCount();
    int answers = changed.load();
    // One tick short of the limit must start nothing, and the single tick added below must start
    // exactly one query, which pins the limit from both sides.
    tick = tick.load() + ms - 1;
    queue->refreshQuota(false);
    settle();
    EXPECT_EQ(quotaCount(), before);
    tick = tick.load() + 1;
    queue->refreshQuota(false);
    ASSERT_TRUE(eventually([&] { return changed.load() == answers + 1; }));
    EXPECT_EQ(quotaCount(), before + 1);
  };
  expectNextQueryAfter(60000);

  // A lookup answer lets the next query come after 10 s instead of 60 s.
  tick = tick.load() + 5000;
  queue->queueLookup(hashOf(1));
  queue->start();
  ASSERT_TRUE(eventually([&] { return appliedCount() == 1; }));
  // 5,000 ms have passed since the last query. The helper checks at 9,999 ms, where nothing
  // starts, and at 10,000 ms, where the query does.
  expectNextQueryAfter(5000);

  // A failed query keeps the numbers it had and says it failed.
  {
    std::lock_guard<std::mutex> lock(mutex);
    quotaAnswer = [](VirusTotal::Quota&, VirusTotal::Reply& reply) {
      reply.status = 401;
      return false;
    };
  }
  tick = tick.load() + 60000;
  queue->refreshQuota(false);
  // The first query, the two paced ones and this failure make four. A failed query reports a
  // change too, while the lookup in between did not.
  ASSERT_TRUE(eventually([&] { return changed.load() == 4; }));
  status = queue->status();
  EXPECT_TRUE(status.quotaFailed);
  EXPECT_TRUE(status.keyRejected);
  EXPECT_EQ(status.dailyUsed, 12);
}

TEST_F(VtLookupQueueTest, AResetForgetsTheQuotaAtOnceAndDropsTheAnswerOfAnEarlierQuery) {
  make();
  std::mutex gateMutex;
  std::condition_variable gate;
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    quotaAnswer = [&](VirusTotal::Quota& quota, VirusTotal::Reply& reply) {
      std::unique_lock<std::mutex> gateLock(gateMutex);
      gate.wait(gateLock, [&] { return open; });
      // A refused key together with a daily number makes a wrongly accepted answer visible in both
      // keyRejected and dailyUsed.
      reply.status = 403;
      quota.daily = {5, 500};
      return true;
    };
  }
  // The rejected lookup sets keyRejected, so the reset has a flag to clear.
  setAnswer([](const std::wstring&, VirusTotal::Reply& reply) {
    reply.status = 401;
    return resultOf(VirusTotalResult::error);
  });
  queue->queueLookup(hashOf(1));
  queue->start();
  ASSERT_TRUE(eventually([&] { return queue->status().keyRejected; }));

  queue->refreshQuota(false);  // blocked in the service until the gate opens
  // The query is counted before its answer runs, so a count of one means it is in flight and
  // waiting at the gate.
  ASSERT_TRUE(eventually([&] { return quotaCount() == 1; }));
  queue->refreshQuota(true);   // the key changed: forget at once
  VirusTotalStatus status = queue->status();
  EXPECT_FALSE(status.keyRejected);
  // An unknown number reads -1, which keeps it apart from a quota of which nothing is used.
  EXPECT_EQ(status.dailyUsed, -1);

  {
    std::lock_guard<std::mutex> gateLock(gateMutex);
    open = true;
  }
  gate.notify_all();
  // The late answer is dropped, yet changed still fires for it, which gives the test something to
  // wait for before it checks that nothing was taken over.
  ASSERT_TRUE(eventually([&] { return changed.load() == 1; }));
  status = queue->status();
  EXPECT_FALSE(status.keyRejected);
  EXPECT_EQ(status.dailyUsed, -1);
  EXPECT_EQ(status.quotaTime, 0u);
  EXPECT_FALSE(status.quotaFailed);

  // After the reset the next query may start at once.
  queue->refreshQuota(false);
  // The tick has not moved since the blocked query, so the usual 60 s wait would have held this
  // one back; the reset lifted it.
  ASSERT_TRUE(eventually([&] { return changed.load() == 2; }));
  EXPECT_EQ(queue->status().dailyUsed, 5);
}

TEST_F(VtLookupQueueTest, AHashThatFailsTwiceInARowLeavesTheQueue) {
  make();
  setAnswer([](const std::wstring& sha256, VirusTotal::Reply& reply) -> VirusTotalResult {
    if (sha256 == hashOf(1)) throw std::runtime_error("broken answer");
    reply.status = 200;
    return resultOf(VirusTotalResult::found, 0, 70);
  });
  queue->queueLookup(hashOf(1));
  queue->queueLookup(hashOf(2));
  queue->start();
  // One second after each failure the worker starts over; the second failure drops the hash.
  for (int i = 0; i < 100 && appliedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop allows 5 s, 100 times 50 ms, because the two pauses of one second alone would use up
  // the limit of eventually().
  ASSERT_EQ(appliedCount(), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  // The failing hash keeps its place after the first failure and is asked again before the second
  // hash. Once dropped, it is never handed to the rows.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], hashOf(1));
  EXPECT_EQ(asked[1], hashOf(1));
  EXPECT_EQ(asked[2], hashOf(2));
  EXPECT_EQ(applied[0].sha256, hashOf(2));
  EXPECT_TRUE(logHas(L"VirusTotal lookup failed: broken answer"));
}

TEST_F(VtLookupQueueTest, StopEndsAWaitAndALookupInFlightWithoutCountingIt) {
  make();
  std::mutex gateMutex;
  std::condition_variable gate;
  bool open = false;
  setAnswer([&](const std::wstring&, VirusTotal::Reply& reply) {
    std::unique_lock<std::mutex> gateLock(gateMutex);
    gate.wait(gateLock, [&] { return open; });
    reply.status = 200;
    return resultOf(VirusTotalResult::found, 0, 70);
  });
  queue->queueLookup(hashOf(1));
  queue->start();
  ASSERT_TRUE(eventually([&] { return askedCount() == 1; }));
  // Stop and join are separate here because the scripted answer holds the worker until this thread
  // opens the gate. Joining before that would never return.
  queue->requestStop();
  {
    // The flag changes under the gate's mutex, so the worker cannot miss the notification between
    // its check and its wait.
    std::lock_guard<std::mutex> gateLock(gateMutex);
    open = true;
  }
  gate.notify_all();
  queue->join();
  VirusTotalStatus status = queue->status();
  // The answer came in after the stop, so it is thrown away: not counted, not applied, and its
  // hash stays queued.
  EXPECT_EQ(status.requests, 0);
  EXPECT_EQ(status.queued, 1);
  EXPECT_EQ(appliedCount(), 0u);

  // The next start asks again; a full window then holds the worker until a stop ends the wait.
  for (int i = 2; i <= 5; ++i) queue->queueLookup(hashOf(i));
  queue->start();
  // One request from before the stop plus four new ones, for hashes 1 to 4. The request that was
  // cut off takes no place in the new window, and hash 5 is left waiting.
  ASSERT_TRUE(eventually([&] { return askedCount() == 5; }));
  EXPECT_TRUE(queue->running());
  auto before = std::chrono::steady_clock::now();
  queue->stop();
  // No one advances the scripted clock here, so the window would never open by itself and only the
  // stop can end the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(queue->running());
  EXPECT_EQ(queue->status().queued, 1);
}

// The real client against a server of the test's own.
class VtLookupQueueServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    endpoints::test_seams::setVirusTotal({L"127.0.0.1", server.port(), false});
  }
  void TearDown() override {
    // The worker has to end before the endpoints are reset, or a late request could go to the real
    // service.
    if (queue) queue->shutdown();
    endpoints::test_seams::reset();
  }

  void make(const std::wstring& key) {
    auto snapshot = std::make_shared<Settings>();
    snapshot->virusTotalKey = key;
    VtLookupQueue::Owner owner;
    // Only the two callbacks that these tests need are set; the others stay empty.
    owner.settings = [snapshot] { return std::shared_ptr<const Settings>(snapshot); };
    owner.applyToRows = [this](const std::wstring& sha256, const VirusTotalResult& result, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      applied.emplace_back(sha256, result);
      return 0u;
    };
    // No service is passed, so the queue uses the real client and the real clocks. The default
    // path lies in the scoped data folder, where the test reads the file back.
    queue = std::make_unique<VtLookupQueue>(std::move(owner), VtLookupQueue::defaultCachePath());
  }
  std::size_t appliedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return applied.size();
  }

  test::ScopedDataDir dataDir;
  test::HttpServer server;
  std::mutex mutex;
  std::vector<std::pair<std::wstring, VirusTotalResult>> applied;
  std::unique_ptr<VtLookupQueue> queue;
};

TEST_F(VtLookupQueueServerTest, AsksTheServiceSavesTheAnswerAndHandsItToTheRows) {
  server.enqueue(test::HttpReply::json(
      200, R"({"data":{"attributes":{"last_analysis_stats":{"malicious": 3, "suspicious": 1, "harmless": 0,)"
           R"( "undetected": 67, "failure": 0, "type-unsupported": 0, "timeout": 0}}}})"));
  make(kKey);
  queue->queueLookup(hashOf(7));
  queue->start();
  ASSERT_TRUE(eventually([&] { return appliedCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // 71 engines is the sum 3 + 1 + 0 + 67, the other counts being zero. The suspicious verdict
    // adds to the engines but not to the malicious count.
    EXPECT_EQ(applied[0].second, resultOf(VirusTotalResult::found, 3, 71));
  }
  EXPECT_EQ(server.lastRequest().target, "/api/v3/files/" + toUtf8(hashOf(7)));
  VirusTotal::Cache saved = VirusTotal::loadCache(dataDir.path() + L"\\vt_cache.tsv", nowFileTime());
  ASSERT_EQ(saved.count(hashOf(7)), 1u);
  EXPECT_EQ(saved[hashOf(7)].result.malicious, 3);

  // A stop closes the client: a slow request gives no answer (at once on Windows; Wine lets the
  // blocked call run to its end) and the hash waits for the next start.
  test::HttpReply slow = test::HttpReply::json(404, "{}");
  slow.delayMs = 1500;
  server.enqueue(slow);
  queue->queueLookup(hashOf(8));
  ASSERT_TRUE(server.waitForRequests(2, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client is waiting for the answer
  auto before = std::chrono::steady_clock::now();
  queue->stop();
  // The limit lies well above the 1,500 ms delay, so it also holds where the blocked call runs to
  // its end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
  VirusTotalStatus status = queue->status();
  // Only the first lookup counts. The 404 that was cut off adds neither a request nor a not-found
  // answer.
  EXPECT_EQ(status.requests, 1);
  EXPECT_EQ(status.notFound, 0);
  EXPECT_EQ(status.queued, 1);
}

TEST_F(VtLookupQueueServerTest, WithoutAKeyNothingIsSentAndTheHashLeavesTheQueue) {
  make(L"");
  queue->queueLookup(hashOf(9));
  queue->start();
  ASSERT_TRUE(eventually([&] { return appliedCount() == 1; }));
  queue->refreshQuota(false);
  settle();
  VirusTotalStatus status = queue->status();
  // A lookup without a key counts as an error and leaves the queue, so it is not tried over and
  // over, but the key is not marked as rejected because no service refused it.
  EXPECT_EQ(status.errors, 1);
  EXPECT_EQ(status.queued, 0);
  EXPECT_FALSE(status.keyRejected);
  // Covers the lookup and the quota refresh alike; the settle above gives a stray request time to
  // arrive.
  EXPECT_EQ(server.requestCount(), 0u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(applied[0].second.kind, VirusTotalResult::none);
}

}  // namespace
}  // namespace corvantis
