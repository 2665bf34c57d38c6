// Whose processes an answer, or the re-check that follows a rule change, may end, block-kill or
// release. A standard user's window acts on the processes of its own session only; an
// administrator's window and the engine's own work act on every session.
#pragma once

#include <cstdint>

namespace corvantis {

struct ActingSession {
  bool everySession = true;
  std::uint32_t session = 0;  // the one session, when not everySession
};

// The acting session of the calling thread: every session unless a ScopedActingSession says else.
ActingSession currentActingSession();

// Sets the calling thread's acting session while it lives; the previous one comes back after.
class ScopedActingSession {
 public:
  explicit ScopedActingSession(ActingSession who);
  ~ScopedActingSession();
  ScopedActingSession(const ScopedActingSession&) = delete;
  ScopedActingSession& operator=(const ScopedActingSession&) = delete;

 private:
  ActingSession previous_;
};

}  // namespace corvantis
