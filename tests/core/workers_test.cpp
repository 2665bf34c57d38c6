#include "core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace corvantis {
namespace {

using Wake = EventWorker::Signals::Wake;

Handle newEvent() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

TEST(EventWorkerTest, WakeLooksAgainAndStopJoins) {
  auto looks = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto looked = std::make_shared<Handle>(newEvent());
  EventWorker worker;
  ASSERT_TRUE(worker.start([looks, ended, looked](const EventWorker::Signals& signals) {
    while (signals.wait(60000) == Wake::Change) {
      ++*looks;
      SetEvent(looked->get());
    }
    *ended = true;
  }));
  EXPECT_TRUE(worker.running());
  worker.wake();
  ASSERT_EQ(WaitForSingleObject(looked->get(), 5000), WAIT_OBJECT_0) << "a wake must not wait for the period";
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_TRUE(*ended) << "stop returns only after the body ended";
  EXPECT_EQ(*looks, 1);
  worker.stop();  // a second stop does nothing
  worker.wake();  // and a wake after it neither
}

TEST(EventWorkerTest, StartWhileRunningIsRefused) {
  EventWorker worker;
  ASSERT_TRUE(worker.start([](const EventWorker::Signals& signals) { signals.wait(60000, false); }));
  bool secondRan = false;
  EXPECT_FALSE(worker.start([&secondRan](const EventWorker::Signals&) { secondRan = true; }));
  worker.stop();
  EXPECT_FALSE(secondRan);
  // Once stopped it may run again.
  ASSERT_TRUE(worker.start([](const EventWorker::Signals&) {}));
}

TEST(EventWorkerTest, StopWinsOverChangeAndTimeoutsAreReported) {
  EventWorker worker;
  auto results = std::make_shared<std::vector<Wake>>();
  auto ready = std::make_shared<Handle>(newEvent());
  ASSERT_TRUE(worker.start([results, ready](const EventWorker::Signals& signals) {
    results->push_back(signals.wait(0));
    SetEvent(ready->get());
    // Wait for the stop alone, so the change set before it is still pending at the next look.
    while (signals.wait(10, false) != Wake::Stop) {
    }
    results->push_back(signals.wait(0));  // both set now
  }));
  ASSERT_EQ(WaitForSingleObject(ready->get(), 5000), WAIT_OBJECT_0);
  worker.wake();
  worker.stop();  // sets stop while change is still set
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], Wake::Timeout);
  EXPECT_EQ((*results)[1], Wake::Stop);
}

// The owner dropped from the worker's own thread (a result callback releasing the last reference)
// used to join the thread from itself, which throws inside the destructor and ends the process.
TEST(EventWorkerTest, DestroyedFromItsOwnThreadLetsTheThreadEnd) {
  auto owner = std::make_unique<EventWorker>();
  auto go = std::make_shared<Handle>(newEvent());
  auto finished = std::make_shared<Handle>(newEvent());
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> onResult = [&owner] { owner.reset(); };
  ASSERT_TRUE(owner->start([go, finished, sawStop, onResult](const EventWorker::Signals& signals) {
    WaitForSingleObject(go->get(), 5000);
    onResult();  // destroys the worker object on this thread
    *sawStop = signals.wait(5000) == Wake::Stop;
    SetEvent(finished->get());
  }));
  SetEvent(go->get());
  ASSERT_EQ(WaitForSingleObject(finished->get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(*sawStop) << "the teardown must tell the body to end";
  EXPECT_EQ(owner, nullptr);
}

TEST(EventWorkerTest, DestructorStopsARunningWorker) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    EventWorker worker;
    ASSERT_TRUE(worker.start([ended](const EventWorker::Signals& signals) {
      signals.wait(60000);
      *ended = true;
    }));
  }
  EXPECT_TRUE(*ended);
}

// The body runs once on a thread of its own, and what it captured is let go when it returns: the
// window tells a search's worker has ended by its share of the search's state.
TEST(StartDetachedThreadTest, RunsTheBodyOnItsOwnThreadAndLetsGoOfItsCapturesAtItsEnd) {
  auto captured = std::make_shared<std::atomic<int>>(0);
  auto ranOn = std::make_shared<std::atomic<DWORD>>(0);
  Handle go = newEvent();
  HANDLE goEvent = go.get();
  ASSERT_TRUE(startDetachedThread([captured, ranOn, goEvent] {
    WaitForSingleObject(goEvent, 30000);
    ++*captured;
    *ranOn = GetCurrentThreadId();
  }));
  EXPECT_EQ(captured.use_count(), 2) << "the running body keeps its captures";
  SetEvent(goEvent);
  for (const ULONGLONG until = GetTickCount64() + 30000; captured.use_count() > 1 && GetTickCount64() < until;) {
    Sleep(5);
  }
  EXPECT_EQ(captured.use_count(), 1) << "the body's captures outlived it";
  EXPECT_EQ(*captured, 1);
  EXPECT_NE(*ranOn, 0u);
  EXPECT_NE(*ranOn, GetCurrentThreadId());
}

}  // namespace
}  // namespace corvantis
