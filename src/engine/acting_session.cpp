#include "engine/acting_session.h"

namespace corvantis {

namespace {
thread_local ActingSession threadActing;
}  // namespace

ActingSession currentActingSession() { return threadActing; }

ScopedActingSession::ScopedActingSession(ActingSession who) : previous_(threadActing) { threadActing = who; }

ScopedActingSession::~ScopedActingSession() { threadActing = previous_; }

}  // namespace corvantis
