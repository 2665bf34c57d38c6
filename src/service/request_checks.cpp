/*
 * Decides whether a window's request needs a password, what its client may see or act on, and how
 * the client appears in the log. The password checks pair the context's shared guard with
 * callbacks built from the host for each call. Visibility rests on the client's session and user
 * SID, and administrators pass at once. The log limiter keeps its state under its own mutex: it
 * tests the session's text budget, then the user's line bucket, and charges them only when both
 * allow the line.
 */
#include "service/request_checks.h"

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

PasswordChecks passwordChecksFor(ServiceHost& host) {
  PasswordChecks checks;
  // The callbacks hold the host by reference, so the host must outlive the returned checks.
  checks.watchdogOn = [&host] { return host.watchdogOn(); };
  checks.secureSwitches = [&host] { return host.secureSwitches(); };
  checks.verifyPassword = [&host](const std::wstring& password) { return host.verifyPassword(password); };
  checks.tickCount = [&host] { return host.tickCount(); };
  checks.lockedOut = [&host](const pipe::ClientInfo& client, std::uint64_t ms, bool everyone) {
    host.lockedOut(client, ms, everyone);
  };
  return checks;
}

std::wstring requirePassword(RequestContext& context, const pipe::ClientInfo& client, std::wstring& password,
                             const std::wstring& words, PasswordRule rule) {
  return corvantis::requirePassword(context.guard, passwordChecksFor(context.host), client, password, words, rule);
}

std::wstring checkPassword(RequestContext& context, const pipe::ClientInfo& client, std::wstring& password,
                           const std::wstring& words) {
  return corvantis::checkPassword(context.guard, passwordChecksFor(context.host), client, password, words);
}

bool answerNeedsPassword(std::uint8_t code) {
  // Bit n of the mask set means answer n is free: bit 3 of 0xC889 is set, so answer 3 passes,
  // while bit 1 is clear, so answer 1 needs the password. Testing the range first also keeps the
  // shift below the mask's width.
  return code > 15 || ((kPasswordFreeAnswers >> code) & 1u) == 0;
}

bool removeNeedsPassword(const RuleStore& rules, const std::wstring& path, bool oneList, ListKind list) {
  if (oneList) return list == ListKind::Suspend;
  const std::wstring key = pathKey(path);
  for (const Rule& rule : rules.listOfKind(ListKind::Suspend)) {
    if (pathKey(rule.path) == key) return true;
  }
  return false;
}

const wchar_t* unlockWords(std::uint8_t unlock) {
  switch (unlock) {
    case 0: return L"open the window";
    case 1: return L"let a held program run";
    case 2: return L"quit the window";
    default: return L"turn the watchdog off";
  }
}

PasswordRule unlockRule(std::uint8_t unlock) {
  switch (unlock) {
    case 2: return PasswordRule::Menu;
    case 3: return PasswordRule::Either;
    default: return PasswordRule::Window;
  }
}

RowOwner rowOwnerOf(const pipe::ClientInfo& client) { return RowOwner{client.session, client.userSid}; }

bool mayActOnRow(const pipe::ClientInfo& client, const ProcessRow& row) {
  return client.isAdmin || rowOwnedBy(row, rowOwnerOf(client));
}

bool clientMaySee(const pipe::ClientInfo& client, std::uint32_t session, const std::wstring& userSid) {
  if (client.isAdmin) return true;
  if (session == kLogAdminsOnly) return false;
  if (session != kLogMachineWide && session != client.session) return false;
  // A client whose SID is unknown is refused whatever names a user, even in its own session.
  if (!userSid.empty() && (client.userSid.empty() || !equalsNoCase(userSid, client.userSid))) return false;
  return true;
}

std::uint32_t concernedSession(ServiceHost& host, std::uint32_t pid) {
  std::uint32_t session = 0;
  // Without a session to compare, the result falls to the strictest audience rather than to the
  // machine-wide one.
  if (pid == 0 || !host.processSession(pid, session)) return kLogAdminsOnly;
  return session;
}

std::wstring requestLogCause(const pipe::ClientInfo& client, bool evenAdmins) {
  if (client.isAdmin && !evenAdmins) return std::wstring();
  return client.userSid.empty() ? L"session " + std::to_wstring(client.session) : userLogCause(client.userSid);
}

std::wstring requesterText(const pipe::ClientInfo& client) {
  return L"pid " + std::to_wstring(client.pid) + L" (session " + std::to_wstring(client.session) + L", user " +
         (client.userSid.empty() ? std::wstring(L"unknown") : client.userSid) + L")";
}

bool WindowLogLimiter::allow(const pipe::ClientInfo& client, std::size_t units, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock that went back also triggers the sweep; otherwise the unsigned difference would wrap.
  if (now < lastSweep_ || now - lastSweep_ >= kHourMs) {
    lastSweep_ = now;
    sessions_.closeEnded(now);
    // Buckets that refilled completely are the same as new ones.
    std::erase_if(buckets_, [&](const auto& entry) {
      return now < entry.second.last || now - entry.second.last >= static_cast<std::uint64_t>(kBurstLines) * kLineEveryMs;
    });
  }
  const std::wstring session = std::to_wstring(client.session);
  // Only a test: the text is charged at the end, so a line the bucket refuses costs the session
  // nothing.
  if (!sessions_.fits(session, units, now)) return false;
  auto [it, made] = buckets_.try_emplace({toLower(client.userSid), client.session});
  Bucket& bucket = it->second;
  if (!made && now > bucket.last) {
    // Fractions are kept: 2 lines left and 1500 ms gone give 3.5, and the cap stops a long silence
    // from saving up more than one burst.
    bucket.lines = std::min(kBurstLines, bucket.lines + static_cast<double>(now - bucket.last) / kLineEveryMs);
  }
  bucket.last = std::max(bucket.last, now);
  if (bucket.lines < 1) return false;
  bucket.lines -= 1;
  sessions_.spend(session, units, now);
  return true;
}

namespace {

bool breaksLine(wchar_t unit) {
  // Covers the control ranges on both sides of printable ASCII and the Unicode line and paragraph
  // separators.
  return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
}

}  // namespace

std::wstring windowLogLine(const pipe::ClientInfo& client, const std::wstring& text) {
  std::wstring line = L"Window pid " + std::to_wstring(client.pid) + L", session " +
                      std::to_wstring(client.session) + L": ";
  // A text of exactly 4000 units stays whole; one of 4001 keeps 4000 and gains the ellipsis, for
  // which the reserve adds one.
  const std::size_t kept = text.size() > kLogTextLimit ? kLogTextLimit : text.size();
  line.reserve(line.size() + kept + 1);
  for (std::size_t i = 0; i < kept; ++i) line.push_back(breaksLine(text[i]) ? L' ' : text[i]);
  if (text.size() > kLogTextLimit) line.push_back(L'\u2026');
  return line;
}

}  // namespace corvantis
