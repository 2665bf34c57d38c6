/*
 * Reaches other sessions through their user tokens and shuts down other processes running from the
 * same image. Session questions filter the enumerated list by state and then by whether a token
 * can be had; the launcher turns such a token into a process on that user's desktop. Closing works
 * on a list of pid and session pairs taken earlier, going from a polite request to a forced end,
 * and what an ended process held is released last. Two replaceable hooks stand before the WTS
 * calls and are the only state shared between calls.
 */
#include "service/sessions.h"

#include <userenv.h>
#include <wtsapi32.h>

#include "core/handle.h"
#include "core/paths.h"
#include "core/seam.h"
#include "core/text.h"
#include "engine/process_control.h"
#include "service/process_protection.h"
#include "service/service_install.h"

namespace corvantis::service {

namespace {

constexpr wchar_t kMainWindowClass[] = L"Corvantis.Main";
constexpr wchar_t kExecutableName[] = L"Corvantis.exe";
constexpr UINT kSendTimeoutMs = 10000;
// Bounds the wait after TerminateProcess, which only starts the end of a process; the wait after a
// polite request has its own limit, closeWaitMs.
constexpr DWORD kEndWaitMs = 15000;

Seam<bool(std::uint32_t, HANDLE&)> userTokenSeam;
Seam<std::vector<SessionEntry>()> sessionListSeam;

// A replacement must both report success and leave a valid handle to count as having a token. On
// failure the last error is left for launchInUserSession, which puts it in its message.
bool queryUserToken(std::uint32_t session, Handle& token) {
  if (auto replacement = userTokenSeam.current()) {
    HANDLE raw = nullptr;
    const bool ok = (*replacement)(session, raw);
    token.reset(raw);
    return ok && token.valid();
  }
  return WTSQueryUserToken(session, token.put()) != FALSE;
}

bool sessionHasUserToken(std::uint32_t session) {
  Handle token;
  return queryUserToken(session, token);
}

std::vector<SessionEntry> listedSessions() {
  if (auto replacement = sessionListSeam.current()) return (*replacement)();
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  // A failed enumeration gives an empty list, so callers cannot tell it from a machine without
  // sessions.
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return {};
  std::vector<SessionEntry> entries;
  for (DWORD i = 0; i < count; ++i) {
    entries.push_back({info[i].SessionId, info[i].State == WTSActive, info[i].State == WTSDisconnected});
  }
  WTSFreeMemory(info);
  return entries;
}

struct WindowSearch {
  DWORD pid = 0;
  std::vector<HWND> windows;
};

}  // namespace

std::wstring ownExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW returns 0 on failure and the full buffer size when it cut the path short;
  // both become an empty string, so a truncated path is never used.
  path.resize(length < path.size() ? length : 0);
  return path;
}

bool sessionUserToken(std::uint32_t session, Handle& token) { return queryUserToken(session, token); }

std::wstring sessionUserSid(std::uint32_t session) {
  Handle token;
  if (!queryUserToken(session, token)) return {};
  return tokenUserSid(token.get());
}

// The token is asked for last, only for sessions that passed the other tests. With 0 active, 1
// active and 2 disconnected, all having tokens, the result is {1}, or {1, 2} with disconnectedToo.
std::vector<std::uint32_t> selectUserSessions(const std::vector<SessionEntry>& sessions,
                                              bool (*hasUserToken)(std::uint32_t session), bool disconnectedToo) {
  std::vector<std::uint32_t> ids;
  for (const auto& entry : sessions) {
    if (entry.id == 0 || entry.id == 0xFFFFFFFFu) continue;
    if (!entry.active && !(disconnectedToo && entry.disconnected)) continue;
    if (hasUserToken(entry.id)) ids.push_back(entry.id);
  }
  return ids;
}

std::vector<std::uint32_t> userSessions() { return selectUserSessions(listedSessions(), &sessionHasUserToken); }

std::vector<std::uint32_t> signedInSessions() {
  return selectUserSessions(listedSessions(), &sessionHasUserToken, true);
}

// The quotes keep a path with blanks, such as one under Program Files, together as the first
// argument.
std::wstring launchCommandLine(const std::wstring& executable, const std::wstring& arguments) {
  return L"\"" + executable + L"\" " + arguments;
}

bool launchInUserSession(std::uint32_t session, const std::wstring& executable, const std::wstring& arguments,
                         std::wstring& error) {
  error.clear();
  Handle userToken;
  if (!queryUserToken(session, userToken)) {
    error = L"No user token for session " + std::to_wstring(session) + L": " + errorText(GetLastError());
    return false;
  }
  Handle primary;
  const BOOL duplicated = DuplicateTokenEx(userToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                                           TokenPrimary, primary.put());
  // Saved before userToken is reset, because closing a handle may change the last error.
  const DWORD duplicateError = GetLastError();
  userToken.reset();
  if (!duplicated) {
    error = L"Cannot duplicate the user token: " + errorText(duplicateError);
    return false;
  }
  void* environment = nullptr;
  // Not fatal: with a null block the new process gets the caller's environment instead of the
  // user's.
  if (!CreateEnvironmentBlock(&environment, primary.get(), FALSE)) environment = nullptr;
  // A local, writable string, because CreateProcessAsUserW may modify the command line buffer it
  // is given.
  std::wstring commandLine = launchCommandLine(executable, arguments);
  std::wstring folder = folderOf(executable);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessAsUserW(primary.get(), executable.c_str(), commandLine.data(), nullptr, nullptr,
                                            FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                            environment, folder.empty() ? nullptr : folder.c_str(), &startup,
                                            &process);
  const DWORD createError = GetLastError();
  if (created) {
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
  } else {
    error = L"CreateProcessAsUser failed: " + errorText(createError);
  }
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  return created != FALSE;
}

std::vector<Instance> instancesOf(const std::wstring& executable, const std::wstring& fileName) {
  std::vector<Instance> instances;
  // An empty key ends the search at once; otherwise processes whose path also gives an empty key
  // would count as matches.
  const std::wstring ownKey = pathKey(executable);
  std::vector<ProcessSnapshot::Entry> snapshot;
  if (ownKey.empty() || !ProcessSnapshot::take(snapshot)) return instances;
  const DWORD self = GetCurrentProcessId();
  for (const auto& entry : snapshot) {
    // The name is compared first, so image paths are looked up only for likely candidates.
    if (entry.pid == self || !equalsNoCase(entry.name, fileName)) continue;
    if (pathKey(processImagePath(entry.pid)) != ownKey) continue;
    DWORD session = 0;
    // An unknown session counts as session 0, so closeInstances leaves such a process alone unless
    // includeSession0 is set.
    if (!ProcessIdToSessionId(entry.pid, &session)) session = 0;
    instances.push_back({entry.pid, session});
  }
  return instances;
}

std::vector<Instance> otherInstances() { return instancesOf(ownExecutable(), kExecutableName); }

CloseReport closeInstances(const std::vector<Instance>& instances, bool includeSession0, const HeldRelease& release,
                           std::uint32_t closeWaitMs) {
  enableDebugPrivilege();
  CloseReport report;
  for (const auto& instance : instances) {
    if (instance.session == 0 && !includeSession0) continue;
    // Held open through the whole attempt, which also keeps Windows from giving the pid to another
    // process while windows are matched against it.
    Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, instance.pid));
    if (!process) continue;
    // Collect first: a window that closes while we walk would break FindWindowEx's order.
    std::vector<HWND> windows;
    for (HWND window = FindWindowExW(nullptr, nullptr, kMainWindowClass, nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, kMainWindowClass, nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      // The class name alone is not enough, as another instance may own a window of the same
      // class.
      if (owner == instance.pid) windows.push_back(window);
    }
    // The restart manager's close: a window that honours it shuts its engine down, which releases
    // every program it holds, and ends.
    for (HWND window : windows) {
      // The answer to the query is not read; WM_ENDSESSION follows either way. Each send is
      // bounded by 10 s, so one window can take up to 20 s before the wait for the process begins.
      DWORD_PTR result = 0;
      SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
      SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                          &result);
    }
    // Without a window nobody was asked, so there is no wait and the journal check comes next.
    if (!windows.empty() && WaitForSingleObject(process.get(), closeWaitMs) == WAIT_OBJECT_0) {
      ++report.closed;
      continue;
    }
    const std::wstring who = L"Corvantis (pid " + std::to_wstring(instance.pid) + L", session " +
                             std::to_wstring(instance.session) + L")";
    // Both callbacks must be set, since release is called unguarded further down. With an empty
    // HeldRelease no instance is ever ended by force.
    if (!release.journalKnown || !release.release || !release.journalKnown(instance)) {
      report.leftRunning.push_back(instance);
      report.lines.push_back(who + L" did not close when asked and was left running: the programs it may hold could "
                                   L"not be released after its end.");
      continue;
    }
    if (!TerminateProcess(process.get(), 0)) {
      report.leftRunning.push_back(instance);
      report.lines.push_back(who + L" did not close when asked and could not be ended: " + errorText(GetLastError()));
      continue;
    }
    // Released only once it has ended: until then it may still suspend a program and list it.
    if (WaitForSingleObject(process.get(), kEndWaitMs) != WAIT_OBJECT_0) {
      report.leftRunning.push_back(instance);
      report.lines.push_back(who + L" did not close when asked and was ended, but its end was not seen within " +
                             std::to_wstring(kEndWaitMs / 1000) +
                             L" s: the programs it held were not released. Run Corvantis.exe --release as "
                             L"administrator.");
      continue;
    }
    const std::uint32_t released = release.release(instance);
    // A forced end counts as closed too, but unlike a voluntary one it also adds a line.
    ++report.closed;
    report.lines.push_back(who + L" did not close when asked and was ended, and then " + std::to_wstring(released) +
                           L" program(s) it held were released.");
  }
  return report;
}

CloseReport closeRunningWindow(bool includeSession0, const HeldRelease& release) {
  return closeInstances(otherInstances(), includeSession0, release);
}

namespace test_seams {
// Reaches session selection, SID lookup and launching alike, as they all get their token through
// queryUserToken.
UserTokenQuery setUserTokenQuery(UserTokenQuery query) { return userTokenSeam.replace(std::move(query)); }
SessionList setSessionList(SessionList list) { return sessionListSeam.replace(std::move(list)); }
}  // namespace test_seams

}  // namespace corvantis::service
