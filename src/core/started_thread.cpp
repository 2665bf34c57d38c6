#include "core/started_thread.h"

#include <atomic>
#include <memory>

namespace corvantis {

namespace {

// Freed by the starter once the thread signalled `through`; after that the thread no longer reads it,
// so nothing on the thread frees memory (the heap may be what fails next).
struct Start {
  enum State : int { starting, running, abandoned };
  LPTHREAD_START_ROUTINE main = nullptr;
  void* parameter = nullptr;
  Handle through{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> state{starting};
};

DWORD WINAPI trampoline(void* parameter) {
  Start& start = *static_cast<Start*>(parameter);
  const LPTHREAD_START_ROUTINE main = start.main;
  void* const argument = start.parameter;
  int expected = Start::starting;
  const bool run = start.state.compare_exchange_strong(expected, Start::running);
  SetEvent(start.through.get());
  return run ? main(argument) : 0;
}

}  // namespace

Handle startThreadThroughItsStart(LPTHREAD_START_ROUTINE main, void* parameter, DWORD boundMs) {
  auto start = std::make_unique<Start>();
  start->main = main;
  start->parameter = parameter;
  if (!start->through) return Handle();
  Handle thread(CreateThread(nullptr, 0, &trampoline, start.get(), 0, nullptr));
  if (!thread) return Handle();
  if (WaitForSingleObject(start->through.get(), boundMs) != WAIT_OBJECT_0) {
    int expected = Start::starting;
    if (start->state.compare_exchange_strong(expected, Start::abandoned)) {
      // Still starting: it must not run `main` now that the caller gives up on it, and it reads its
      // start when it gets there.
      start.release();
      return Handle();
    }
    // It got through just now and signals at once.
    WaitForSingleObject(start->through.get(), INFINITE);
  }
  return thread;
}

}  // namespace corvantis
