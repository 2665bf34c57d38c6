#include "core/give_way.h"

namespace corvantis {

namespace {

// Plain pointers only: this toolchain's thread-exit destructors of thread_local objects may run
// after the thread's storage is gone.
thread_local GiveWayFunction currentFunction = nullptr;
thread_local void* currentContext = nullptr;

}  // namespace

ScopedGiveWay::ScopedGiveWay(GiveWayFunction function, void* context)
    : previousFunction_(currentFunction), previousContext_(currentContext) {
  currentFunction = function;
  currentContext = context;
}

ScopedGiveWay::~ScopedGiveWay() {
  currentFunction = previousFunction_;
  currentContext = previousContext_;
}

void giveWay() {
  if (currentFunction != nullptr) currentFunction(currentContext);
}

}  // namespace corvantis
