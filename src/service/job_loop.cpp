/*
 * Runs jobs from other threads one at a time on the thread that called `run`, with a periodic tick
 * between batches. `post` queues a job and returns at once, while `call` queues one and waits for
 * its outcome. The queue has its own mutex, which is not held while jobs run, so a job may post
 * further jobs. `stop` ends the loop after the current batch, and `run` then drains once what is
 * still queued.
 */
#include "service/job_loop.h"

#include <windows.h>

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace corvantis {

void Loop::post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::size_t Loop::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void Loop::stop() {
  // Under the mutex, so a waiting `run` cannot miss the wake between its test and its wait.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
}

void Loop::runGuarded(const Job& job, const wchar_t* what, bool* failed) {
  // A job that throws must neither end the loop nor leave a caller of `call` waiting.
  std::wstring reason;
  try {
    job();
    return;
  } catch (const std::exception& e) {
    reason = fromUtf8(e.what());
  } catch (...) {
    reason = L"unknown exception";
  }
  if (failed != nullptr) *failed = true;
  const std::wstring line = std::wstring(what) + L" on the service's loop failed: " + reason;
  if (report_) {
    report_(line);
  } else {
    logError(line);
  }
}

void Loop::run(const std::function<void()>& tick) {
  std::uint64_t next = GetTickCount64() + kTickMs;
  while (!stopping_.load()) {
    std::deque<Job> jobs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::uint64_t now = GetTickCount64();
      // Tested again under the mutex, since a job or a stop may have come in since the loop's
      // test. An early wake is harmless: the pass finds no job and no tick due.
      if (queue_.empty() && now < next && !stopping_.load()) {
        wake_.wait_for(lock, std::chrono::milliseconds(next - now));
      }
      jobs.swap(queue_);
    }
    for (const Job& job : jobs) runGuarded(job, L"A job", nullptr);
    const std::uint64_t now = GetTickCount64();
    const bool ticks = now >= next && !stopping_.load();
    if (ticks) {
      // Counted from now, so after a long job the missed ticks are not made up in a burst.
      next = now + kTickMs;
      if (tick) runGuarded(tick, L"The tick", nullptr);
    }
    if (afterJobs_ && (ticks || !jobs.empty())) runGuarded(afterJobs_, L"The work after the jobs", nullptr);
  }
  std::deque<Job> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest.swap(queue_);
  }
  for (const Job& job : rest) runGuarded(job, L"A job", nullptr);
}

// Must not be called from the loop's own thread: the job could not start while the loop waits
// here, so the call would end in its time-out.
bool Loop::call(Job job, std::uint32_t timeoutMs) {
  if (stopping_.load()) return false;
  auto pending = std::make_shared<Pending>();
  pending->job = std::move(job);
  // The queued job shares ownership of `pending`, so it stays valid when the caller has given up.
  post([this, pending] {
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->cancelled) return;
      pending->started = true;
    }
    bool failed = false;
    runGuarded(pending->job, L"A request's job", &failed);
    // Runs before `done` is set, so the caller returns only after this work too; its failure does
    // not change the result of the call.
    if (afterJobs_) runGuarded(afterJobs_, L"The work after the jobs", nullptr);
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->failed = failed;
      pending->done = true;
    }
    pending->finished.notify_all();
  });

  const std::uint64_t deadline = GetTickCount64() + timeoutMs;
  std::unique_lock<std::mutex> lock(pending->mutex);
  for (;;) {
    // Waits in slices because `stop` does not notify this condition variable.
    if (pending->finished.wait_for(lock, std::chrono::milliseconds(kCallSliceMs), [&] { return pending->done; }))
      return !pending->failed;
    if (!stopping_.load() && GetTickCount64() < deadline) continue;
    if (!pending->started) {
      // Set under the same mutex as `started`, so a job reported as not run cannot run later.
      pending->cancelled = true;
      return false;
    }
    // Started: waited for beyond the time-out.
    pending->finished.wait(lock, [&] { return pending->done; });
    return !pending->failed;
  }
}

}  // namespace corvantis
