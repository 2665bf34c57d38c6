// Test support: the host's owner on a thread of its own, the way the service and a standalone
// window run it: it builds the host, runs every posted job in order and ticks once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"

namespace corvantis::test {

// The owner: its own thread builds the host, runs every posted job in order and ticks once a second.
class OwnerThread {
 public:
  using Configure = std::function<void(Host& host)>;

  explicit OwnerThread(Configure configure) {
    thread_ = std::thread([this, configure] { run(configure); });
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return ready_; });
  }
  ~OwnerThread() { stop(); }

  // Runs the call on the owner thread and waits for it.
  void call(const std::function<void(Host& host)>& body) {
    std::promise<void> done;
    post([this, &body, &done] {
      body(*host_);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits until an event satisfies the test; returns a copy of it.
  bool waitForEvent(const std::function<bool(const HostEvent&)>& wanted, unsigned ms, HostEvent& found) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const HostEvent& event : events_) {
        if (wanted(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
  }

  // Shuts the host down and destroys it on the owner thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      quit_ = true;
      wake_.notify_all();
    }
    thread_.join();
  }

  // A copy of every event so far.
  std::vector<HostEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
  }

 private:
  void post(Host::Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

  void run(const Configure& configure) {
    {
      Host host;
      host.post = [this](Host::Job job) { post(std::move(job)); };
      host.eventSink = [this](const HostEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        wake_.notify_all();
      };
      configure(host);
      host.prepare();
      host.launch();
      host_ = &host;
      {
        std::lock_guard lock(mutex_);
        ready_ = true;
        wake_.notify_all();
      }
      auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (;;) {
        Host::Job job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait_until(lock, nextTick, [this] { return quit_ || !jobs_.empty(); });
          if (quit_) break;
          if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
        }
        if (job) job();
        if (std::chrono::steady_clock::now() >= nextTick) {
          host.tick();
          nextTick += std::chrono::seconds(1);
          std::lock_guard lock(mutex_);
          ++ticks_;
        }
      }
      host.shutdown();
      host_ = nullptr;
    }
    // Jobs posted while the host ended must not run: it is gone.
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Host::Job> jobs_;
  std::vector<HostEvent> events_;
  bool ready_ = false;
  bool quit_ = false;
  std::size_t ticks_ = 0;
  Host* host_ = nullptr;
  std::thread thread_;
};

}  // namespace corvantis::test
