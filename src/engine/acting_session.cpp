#include "engine/acting_session.h"

#include <utility>

namespace corvantis {

namespace {
// A plain pointer only: this toolchain frees a thread's thread_local storage before it runs the
// thread-exit destructors of the objects kept there, so a thread that ends must leave nothing to
// destroy. The acting session lives in its scope.
thread_local const ActingSession* threadActing = nullptr;
}  // namespace

ActingSession currentActingSession() { return threadActing != nullptr ? *threadActing : ActingSession{}; }

ScopedActingSession::ScopedActingSession(ActingSession who) : who_(std::move(who)), previous_(threadActing) {
  threadActing = &who_;
}

ScopedActingSession::~ScopedActingSession() { threadActing = previous_; }

}  // namespace corvantis
