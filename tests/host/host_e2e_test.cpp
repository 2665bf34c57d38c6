// The host run the way the service and a standalone window run it: built, prepared and launched on
// an owner thread that runs the posted jobs and the one-second tick, monitoring real processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/protected_files.h"
#include "engine/child_process.h"
#include "host/host.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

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

// The pids frozen.journal lists as held: a line "pid TAB creation time" holds, the same with
// TAB "released" appended lets go.
std::set<std::uint32_t> heldInJournal(const std::wstring& dataFolder) {
  const std::string journal = test::readFileBytes(childPath(dataFolder, L"frozen.journal"));
  std::set<std::uint32_t> held;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    if (end == std::string::npos) end = journal.size();
    const std::string line = journal.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "\r") continue;
    const std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    if (line.find("released") == std::string::npos) {
      held.insert(pid);
    } else {
      held.erase(pid);
    }
  }
  return held;
}

bool isAlertFor(const HostEvent& event, std::uint32_t pid) {
  return event.kind == HostEventKind::alert && event.alert.pid == pid;
}

TEST(HostEndToEnd, HoldsARealProgramAndLeavesNothingSuspended) {
  test::ScopedDataDir data;
  // Every unsigned program is held; the engine acts only on this test's own copy of the probe.
  ASSERT_TRUE(test::writeFileBytes(childPath(data.path(), L"settings.ini"),
                                   "[General]\r\nStartMonitoringOnLaunch=off\r\n[Updates]\r\nCheck=off\r\n"
                                   "[Suspend]\r\nAny=on\r\n"));
  test::TempFolder programs;
  const std::wstring probe = programs.child(L"e2e_probe.exe");
  ASSERT_TRUE(CopyFileW((test::testBinaryFolder() + L"\\count_probe.exe").c_str(), probe.c_str(), FALSE));
  const std::wstring probeKey = pathKey(probe);

  OwnerThread owner([&probeKey](Host& host) {
    host.seams.engine.eventFilter = [probeKey](const ProcessEvent& event) {
      return !event.started || pathKey(event.image) == probeKey;
    };
    host.seams.files.watchRoots = {probeKey.substr(0, probeKey.rfind(L'\\'))};
    host.seams.files.elevated = [] { return false; };
  });
  owner.call([](Host& host) {
    ASSERT_TRUE(host.engine);
    EXPECT_FALSE(host.engine->isRunning());
    host.startMonitoring();
    EXPECT_TRUE(host.engine->isRunning());
  });

  // The engine may freeze a probe before it counts once, so a start that "never counted" is fine.
  test::CountingChild answered;
  test::CountingChild leftHeld;
  answered.start(probe);
  leftHeld.start(probe);
  ASSERT_NE(answered.pid(), 0u);
  ASSERT_NE(leftHeld.pid(), 0u);

  HostEvent first;
  HostEvent second;
  ASSERT_TRUE(owner.waitForEvent([&](const HostEvent& e) { return isAlertFor(e, answered.pid()); }, 30000, first));
  ASSERT_TRUE(owner.waitForEvent([&](const HostEvent& e) { return isAlertFor(e, leftHeld.pid()); }, 30000, second));
  EXPECT_EQ(pathKey(first.alert.path), probeKey);
  EXPECT_EQ(first.alert.status, ProcessStatus::Suspended);
  EXPECT_TRUE(answered.standsStillFor(300));
  EXPECT_TRUE(leftHeld.standsStillFor(300));

  // The user's answer, as a window's card gives it.
  owner.call([&first](Host& host) { host.engine->allowOnce(first.alert.id); });
  EXPECT_TRUE(answered.advancesWithin(3000));
  EXPECT_TRUE(leftHeld.standsStillFor(300));
  EXPECT_GE(owner.ticks(), 1u);

  // Stopping monitoring keeps the program that waits for its answer held; the host's end releases it.
  owner.call([](Host& host) {
    host.stopMonitoring();
    EXPECT_FALSE(host.engine->isRunning());
  });
  EXPECT_TRUE(leftHeld.standsStillFor(300));
  EXPECT_EQ(heldInJournal(data.path()), std::set<std::uint32_t>{leftHeld.pid()});
  owner.stop();
  EXPECT_TRUE(leftHeld.advancesWithin(3000));
  EXPECT_TRUE(answered.advancesWithin(3000));

  EXPECT_TRUE(heldInJournal(data.path()).empty());
}

}  // namespace
}  // namespace corvantis
