// Test support: plays the host's owner (the service's job loop or the window's UI thread). Jobs the
// host posts from any thread are queued; the test thread runs them, so the test thread is the host
// thread. Events are recorded in order.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "host/host.h"

namespace corvantis::test {

class HostOwner {
 public:
  // Declare the owner before the host: the host's last jobs are posted while it is destroyed.
  void attach(Host& host) {
    host.post = [this](Host::Job job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      posted_.notify_all();
    };
    host.eventSink = [this](const HostEvent& event) { events.push_back(event); };
  }

  // Runs every job queued now and every job those post; returns how many ran.
  std::size_t runPending() {
    std::size_t ran = 0;
    while (runOne(0)) ++ran;
    return ran;
  }

  // Runs jobs as they arrive until `done` holds (checked after each job and every 10 ms).
  bool runUntil(const std::function<bool()>& done, unsigned timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!done()) {
      if (GetTickCount64() >= end) return false;
      runOne(10);
    }
    return true;
  }

  // Runs jobs for a while (to see that nothing more happens).
  void runFor(unsigned ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) runOne(10);
  }

  // An owner drops what is still queued once the host is gone.
  void dropPending() {
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }

  std::size_t pendingJobs() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  std::size_t count(HostEventKind kind) const {
    std::size_t n = 0;
    for (const HostEvent& event : events)
      if (event.kind == kind) ++n;
    return n;
  }

  std::vector<HostEvent> events;

 private:
  bool runOne(unsigned waitMs) {
    Host::Job job;
    {
      std::unique_lock lock(mutex_);
      if (jobs_.empty() && waitMs != 0)
        posted_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Host::Job> jobs_;
};

}  // namespace corvantis::test
