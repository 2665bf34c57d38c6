// Long background work (a check worker's hash pass, say) gives way to urgent work elsewhere in
// the program: a thread may set a function that its long work calls between steps, and which
// returns once the urgent work has had its moment. Under Wine every system call of every thread
// goes through one server process, so work that merely runs below normal priority still slows
// the urgent thread's calls; only stepping aside helps there.
#pragma once

namespace corvantis {

using GiveWayFunction = void (*)(void* context);

// Sets the calling thread's function for its lifetime (the previous one comes back after it).
class ScopedGiveWay {
 public:
  ScopedGiveWay(GiveWayFunction function, void* context);
  ~ScopedGiveWay();
  ScopedGiveWay(const ScopedGiveWay&) = delete;
  ScopedGiveWay& operator=(const ScopedGiveWay&) = delete;

 private:
  GiveWayFunction previousFunction_;
  void* previousContext_;
};

// Called by long work between its steps: runs the calling thread's function, if it set one.
void giveWay();

}  // namespace corvantis
