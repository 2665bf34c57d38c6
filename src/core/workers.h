// A worker thread that sleeps on two events: a stop event (manual reset, set once to end it) and a
// change event (auto reset, makes it look again at once). The engine host's automatic backups run
// on one.
//
// The owner may be destroyed from the worker's own thread (a result callback that drops the last
// reference to the host): the worker is then told to stop and let go instead of joined, which
// would deadlock. So the body must own, by capture, whatever it calls (callbacks, texts), and must
// look at the stop event before it touches its owner again after any call that may destroy it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/handle.h"

namespace corvantis {

// Runs one thread body, or one round of a thread's loop, and catches whatever escapes it: the error
// is logged as "<what> failed: <reason>" and the process goes on (an exception leaving a thread
// would end the whole process, and with it every program the service holds). True when the body
// returned normally.
bool runGuarded(const wchar_t* what, const std::function<void()>& body);

// Runs the body on a thread of its own that nobody waits for, and drops the body (and what it
// captured) when it returns. False, with the body dropped, when no thread can be made. A
// std::thread detached here could have returned already: this toolchain's thread library then
// hands its record back for reuse while the thread, still ending, writes to it, and two threads
// made later can share the record and run one body twice and the other never. So the thread is
// the system's own.
bool startDetachedThread(std::function<void()> body);

class EventWorker {
 public:
  // The two events, shared by the owner and the running body, so they stay open for the body
  // even after the owner is gone.
  struct Signals {
    Handle stop;    // manual reset
    Handle change;  // auto reset
    enum class Wake { Stop, Change, Timeout };
    // Waits up to `milliseconds` for the stop event, and for the change event when asked to.
    // A set stop event always wins.
    Wake wait(unsigned long milliseconds, bool orChange = true) const;
  };
  using Body = std::function<void(const Signals& signals)>;

  EventWorker() = default;
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;
  // Stops the worker as stop() does.
  ~EventWorker();

  // Starts the thread with the body. False, with the body dropped, when it already runs or the
  // events cannot be made.
  bool start(Body body);
  // Sets the change event; nothing before start.
  void wake();
  // Sets the stop event and waits for the thread to end, or, on the worker's own thread, lets it
  // go on to its end by itself. Nothing when no thread runs.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<Signals> signals_;
  std::thread thread_;
};

}  // namespace corvantis
