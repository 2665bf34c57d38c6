// The service's job loop: one thread runs every job that touches the engine host, in posting order,
// and a tick once a second. Other threads hand it work with `post` (not waited for) or `call`
// (waited for, with a time-out after which a job that has not started is cancelled and never runs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>


namespace corvantis {

class Loop {
 public:
  using Job = std::function<void()>;

  // The state of one `call`, shared by the waiting caller and the queued job. No kernel object:
  // a call costs the caller no system calls beyond the wake of the loop.
  struct Pending {
    Job job;
    std::mutex mutex;  // guards the flags below
    std::condition_variable finished;
    bool started = false;
    bool cancelled = false;
    bool done = false;
    bool failed = false;  // the job threw
  };

  static constexpr std::uint64_t kTickMs = 1000;
  static constexpr std::uint32_t kCallSliceMs = 250;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues the job. Jobs posted after the loop has stopped are never run.
  void post(Job job);
  // Runs jobs and the tick (once a second) until `stop`; then runs what is still queued and returns.
  void run(const std::function<void()>& tick);
  // Runs the job on the loop and waits for it. True when it ran to its end. False when the loop is
  // stopping, the job had not started within the time-out (it is then cancelled), or it threw.
  // A job that has started is waited for beyond the time-out.
  bool call(Job job, std::uint32_t timeoutMs);
  // Makes `run` return after the jobs already queued; never undone.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // The jobs waiting to run now (not the batch being run).
  std::size_t queued();

  // Where a job or tick that throws is reported (default: the log). Set before `run`.
  void setFailureReport(std::function<void(const std::wstring& what)> report) { report_ = std::move(report); }
  // Runs on the loop after every batch of jobs and every tick, and after a `call`'s job before its
  // caller wakes (so the caller sees what the hook keeps up to date). Set before `run`.
  void setAfterJobs(Job hook) { afterJobs_ = std::move(hook); }

 private:
  void runGuarded(const Job& job, const wchar_t* what, bool* failed);

  std::mutex mutex_;  // guards queue_ only; jobs run outside it
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::atomic<bool> stopping_{false};
  std::function<void(const std::wstring& what)> report_;
  Job afterJobs_;
};

}  // namespace corvantis
