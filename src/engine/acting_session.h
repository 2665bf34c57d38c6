// Whose processes an answer, the re-check that follows a rule change, or a clear of the list may
// end, block-kill, release or drop. A standard user's window acts on the rows of its own session and
// user only (as they were captured); an administrator's window and the engine's own work act on
// every session.
#pragma once

#include <cstdint>
#include <string>

#include "engine/process_row.h"

namespace corvantis {

struct ActingSession {
  bool everySession = true;
  std::uint32_t session = 0;  // the one session, when not everySession
  std::wstring userSid;       // and its user
  // Whether a row is within reach: every row, or the rows of the one session and user.
  bool reaches(const ProcessRow& row) const { return everySession || rowOwnedBy(row, {session, userSid}); }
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
  ActingSession who_;
  const ActingSession* previous_;  // the enclosing scope's; null for none
};

}  // namespace corvantis
