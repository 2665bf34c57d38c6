// The service's view of signed-in users and of the other running copies of this executable: which
// sessions have an active user, start the window in one of them, list the other instances, and
// close their windows and end them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis::service {

struct Instance {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
};

// Sessions with a signed-in, active user, in the system's order; never session 0.
std::vector<std::uint32_t> userSessions();
// Sessions with a signed-in user, active or disconnected (a disconnected session's user is still
// signed in, and its programs still run), in the system's order; never session 0.
std::vector<std::uint32_t> signedInSessions();
// The SID text of the user signed in to the session; empty when it cannot be learned.
std::wstring sessionUserSid(std::uint32_t session);
// The token of the user signed in to the session (WTSQueryUserToken); false when there is none.
bool sessionUserToken(std::uint32_t session, Handle& token);
// Starts "executable" arguments in the session as its user, on its interactive desktop. On failure
// the error text says which step failed.
bool launchInUserSession(std::uint32_t session, const std::wstring& executable, const std::wstring& arguments,
                         std::wstring& error);
// The path of this process's executable; empty when it cannot be read.
std::wstring ownExecutable();
// Other running processes of this very executable (same file name "Corvantis.exe", same path).
std::vector<Instance> otherInstances();

// What to do with an instance that did not close when asked. Asked first whether the journal of what
// it holds is known: when it is not, the instance is left running, so that nothing it holds stays
// suspended without it. Else the instance is ended, and once its end is seen (it suspends nothing
// more and appends nothing more to its journal) `release` frees what that journal lists and gives
// how many programs.
struct HeldRelease {
  std::function<bool(const Instance& instance)> journalKnown;
  std::function<std::uint32_t(const Instance& instance)> release;
};
// What closing the instances came to.
struct CloseReport {
  std::uint32_t closed = 0;  // processes that are gone: closed when asked, or ended
  std::vector<Instance> leftRunning;
  std::vector<std::wstring> lines;  // one warning line per forced end and per instance left running
};
// Asks the other instances' windows to close, as Windows does before it replaces a program, and
// waits for each to end; one that does not is ended only when `release` knows its journal, and what
// it holds is freed once it has ended.
CloseReport closeRunningWindow(bool includeSession0, const HeldRelease& release);

// The pieces the operations above are made of, for callers and tests that name another executable.
// One entry of a session enumeration.
struct SessionEntry {
  std::uint32_t id = 0;
  bool active = false;
  bool disconnected = false;
};
// The listed sessions: active (or, with `disconnectedToo`, disconnected), neither 0 nor all bits
// set, and with a user token.
std::vector<std::uint32_t> selectUserSessions(const std::vector<SessionEntry>& sessions,
                                              bool (*hasUserToken)(std::uint32_t session),
                                              bool disconnectedToo = false);
// Other running processes whose snapshot name is `fileName` (ignoring case) and whose image path
// has the same path key as `executable`.
std::vector<Instance> instancesOf(const std::wstring& executable, const std::wstring& fileName);
// How long an instance has to end after it was asked to close.
inline constexpr std::uint32_t kCloseWaitMs = 10000;
// closeRunningWindow for the listed instances (skipping session 0 unless asked).
CloseReport closeInstances(const std::vector<Instance>& instances, bool includeSession0, const HeldRelease& release,
                           std::uint32_t closeWaitMs = kCloseWaitMs);
// The command line of a started program: the quoted executable, a blank, the arguments.
std::wstring launchCommandLine(const std::wstring& executable, const std::wstring& arguments);

namespace test_seams {
// Tests only: replaces WTSQueryUserToken (which under some systems answers for any session). The
// replacement fills the token (or leaves it empty) and returns whether it gave one, with the last
// error set on failure. An empty function restores the real call; returns the previous one.
using UserTokenQuery = std::function<bool(std::uint32_t session, HANDLE& token)>;
UserTokenQuery setUserTokenQuery(UserTokenQuery query);
// Tests only: replaces WTSEnumerateSessionsW (which lists no session under Wine). An empty function
// restores the real call; returns the previous one.
using SessionList = std::function<std::vector<SessionEntry>()>;
SessionList setSessionList(SessionList list);
}  // namespace test_seams

}  // namespace corvantis::service
