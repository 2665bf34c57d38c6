#include "core/workers.h"

#include <exception>

#include "core/log.h"
#include "core/text.h"

#include <utility>

namespace corvantis {

EventWorker::Signals::Wake EventWorker::Signals::wait(unsigned long milliseconds, bool orChange) const {
  HANDLE events[2] = {stop.get(), change.get()};
  DWORD result = WaitForMultipleObjects(orChange ? 2 : 1, events, FALSE, milliseconds);
  if (result == WAIT_OBJECT_0) return Wake::Stop;
  if (result == WAIT_OBJECT_0 + 1) {
    // Both may be set at once; ending beats looking again.
    return WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0 ? Wake::Stop : Wake::Change;
  }
  if (result == WAIT_TIMEOUT) return Wake::Timeout;
  return Wake::Stop;  // a failed wait cannot be slept on again
}

bool runGuarded(const wchar_t* what, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& failure) {
    try {
      logError(std::wstring(what) + L" failed: " + fromUtf8(failure.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      logError(std::wstring(what) + L" failed: unknown error");
    } catch (...) {
    }
  }
  return false;
}

namespace {

DWORD WINAPI runDetachedBody(void* parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

}  // namespace

bool startDetachedThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const Handle thread(CreateThread(nullptr, 0, runDetachedBody, owned.get(), 0, nullptr));
  if (!thread) return false;
  owned.release();  // the thread's now
  return true;
}

EventWorker::~EventWorker() { stop(); }

bool EventWorker::start(Body body) {
  if (thread_.joinable()) return false;
  auto signals = std::make_shared<Signals>();
  signals->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  signals->change.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!signals->stop || !signals->change) return false;
  signals_ = signals;
  thread_ = std::thread([signals, body = std::move(body)] { runGuarded(L"A worker thread", [&] { body(*signals); }); });
  return true;
}

void EventWorker::wake() {
  if (signals_) SetEvent(signals_->change.get());
}

void EventWorker::stop() {
  if (!thread_.joinable()) {
    signals_.reset();
    return;
  }
  SetEvent(signals_->stop.get());
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Joining itself would throw (and end the process from a destructor); the body sees the stop
    // event and ends, and its own share keeps the events open until then.
    thread_.detach();
  } else {
    thread_.join();
  }
  signals_.reset();
}

}  // namespace corvantis
