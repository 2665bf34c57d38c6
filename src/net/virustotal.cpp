/*
 * Asks the VirusTotal REST API for a file's report or a user's quota and picks the few numbers
 * needed out of the JSON answer by text search. fileReport and quota check the key, hand a path to
 * get, which runs the whole WinHTTP exchange on the calling thread, and then read the body through
 * findValue and the helpers around it. A record passed as client shares its request handle with
 * close under the record's mutex, and whichever side takes the handle out of the record first is
 * the one that closes it.
 */
#include "net/virustotal.h"

#include <algorithm>

#include <windows.h>
#include <winhttp.h>

#include <atomic>

#include "core/handle.h"
#include "net/update_check.h"

namespace corvantis {

namespace {

constexpr int kResolveTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 5000;

constexpr std::uint32_t kWaitTimeoutMs = 8000;
// Process-wide and loaded once in get, so a change reaches only requests that have not yet got
// that far.
std::atomic<std::uint32_t> waitTimeoutMs{kWaitTimeoutMs};

// WinHTTP reports a failed open with a null handle, not with INVALID_HANDLE_VALUE, so null is the
// invalid value here.
struct WinHttpTraits {
  using Type = HINTERNET;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::WinHttpCloseHandle(h); }
};
using WinHttpHandle = UniqueHandle<WinHttpTraits>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

bool VirusTotal::isValidKey(const std::wstring& key) {
  if (key.size() != 64) return false;
  for (wchar_t c : key) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

VirusTotal::Endpoint VirusTotal::endpoint() { return endpoints::virusTotal(); }

void VirusTotal::setWaitTimeout(std::uint32_t ms) { waitTimeoutMs = ms == 0 ? kWaitTimeoutMs : ms; }

bool VirusTotal::get(const std::wstring& key, const std::wstring& path, std::string& body, Reply* reply,
                     VirusTotal* client) {
  // The key goes into a header line (and, for the quota, into the path): only the service's own
  // form may, so no key can add a header or change the request.
  if (!isValidKey(key)) return false;
  const Endpoint target = endpoint();

  const std::wstring agent = L"Corvantis/" + update::versionText(update::ownVersion());
  // The system's proxy settings apply only to an HTTPS target; a plain HTTP one is reached
  // directly.
  WinHttpHandle session(WinHttpOpen(agent.c_str(),
                                    target.secure ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return false;
  const int waitMs = static_cast<int>(waitTimeoutMs.load());
  WinHttpSetTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs, waitMs, waitMs);

  // Declared after session, so it is destroyed first and the child handle closes before its
  // parent.
  WinHttpHandle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) return false;
  const std::wstring object = L"/api/v3" + path;
  // A bare handle rather than a WinHttpHandle: once it is registered below, either release or
  // close closes it, and an owner here would close it a second time.
  HINTERNET request = WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return false;
  // The wait for the response headers has a time-out of its own (90 s unless set); it gets the
  // same as every other receive.
  DWORD headerWaitMs = static_cast<DWORD>(waitMs);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWaitMs, sizeof(headerWaitMs));

  // The request handle is owned by the client record while it is registered there: close may
  // take it away (and close it) from another thread at any moment.
  if (client) {
    std::lock_guard<std::mutex> lock(client->mutex_);
    // A close that ran before this point found no request to abort, so the flag has to stop this
    // one.
    if (client->closed_) {
      WinHttpCloseHandle(request);
      return false;
    }
    client->request_ = request;
  }
  // False when close() took the request away meanwhile (and closed it): a closed record's request
  // gives no answer, even when the platform let the blocked call finish.
  auto release = [&] {
    if (client) {
      std::lock_guard<std::mutex> lock(client->mutex_);
      if (client->request_ != request) return false;
      client->request_ = nullptr;
    }
    WinHttpCloseHandle(request);
    return true;
  };

  const std::wstring headers = L"x-apikey: " + key + L"\r\naccept: application/json\r\n";
  // A length of -1 lets WinHTTP measure the null-terminated header text itself.
  bool ok = WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
            WinHttpReceiveResponse(request, nullptr);
  // Stays 0 when the status cannot be read, which makes the whole call fail at the end.
  DWORD status = 0;
  if (ok) {
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  }
  std::string chunk;
  while (ok) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      ok = false;
      break;
    }
    if (available == 0) break;
    chunk.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(request, chunk.data(), available, &read)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    body.append(chunk.data(), read);
    // Passing the limit leaves ok true: the caller gets the part read so far and searches that.
    if (body.size() > kBodyLimit) break;
  }
  // release comes first in the condition so that the handle is unregistered and closed even when
  // the exchange failed. On every false return `reply` is left as it was.
  if (!release() || !ok || status == 0) return false;

  if (reply) {
    reply->status = status;
    reply->errorCode = status == 200 ? std::string() : stringValue(objectText(body, "error"), "code");
  }
  return true;
}

VirusTotalResult VirusTotal::fileReport(const std::wstring& key, const std::wstring& sha256, Reply* reply,
                                        VirusTotal* client) {
  VirusTotalResult result;
  if (key.empty()) return result;
  // Error is the starting point: a failed get, an unexpected status and a 200 answer without
  // statistics all keep it.
  result.kind = VirusTotalResult::error;
  Reply answer;
  std::string body;
  if (!isValidKey(key)) {
    answer.status = kKeyRefusedStatus;
    answer.errorCode = kKeyNotValidCode;
  } else if (get(key, L"/files/" + sha256, body, &answer, client)) {
    if (answer.status == 404) {
      result.kind = VirusTotalResult::notFound;
    } else if (answer.status == 429) {
      result.kind = VirusTotalResult::queued;
    } else if (answer.status == 200) {
      const std::size_t stats = body.find(quoted("last_analysis_stats"));
      if (stats != std::string::npos) {
        result.kind = VirusTotalResult::found;
        result.malicious = countAfter(body, stats, "malicious");
        // Every engine that was asked counts, also those that failed, timed out or could not
        // handle the file type. Each count may be as large as an i32 holds, so the sum is taken
        // in 64 bits and clamped.
        std::int64_t engines = 0;
        // The flagging engines are part of the total. With 3 malicious, 60 undetected, 2 failure,
        // 5 type-unsupported and 1 timeout the sum is 71, shown as "3/71"; a verdict absent from
        // the answer adds 0.
        for (const char* verdict : {"malicious", "suspicious", "harmless", "undetected", "failure",
                                    "type-unsupported", "timeout"}) {
          engines += countAfter(body, stats, verdict);
        }
        result.engines = static_cast<std::int32_t>(std::min<std::int64_t>(engines, INT32_MAX));
      }
    }
  }
  // After a failed get the status is still 0, which tells "no answer" from an error the service
  // reported.
  if (reply) *reply = answer;
  return result;
}

bool VirusTotal::quota(const std::wstring& key, Quota& quota, Reply* reply, VirusTotal* client) {
  if (key.empty()) return false;
  Reply answer;
  std::string body;
  bool ok = false;
  if (!isValidKey(key)) {
    answer.status = kKeyRefusedStatus;
    answer.errorCode = kKeyNotValidCode;
  } else if (get(key, L"/users/" + key + L"/overall_quotas", body, &answer, client) && answer.status == 200) {
    quota.hourly = quotaCounts(body, "api_requests_hourly");
    quota.daily = quotaCounts(body, "api_requests_daily");
    quota.monthly = quotaCounts(body, "api_requests_monthly");
    // Only the daily counts decide; the hourly and monthly ones may still be -1 when this is true.
    ok = quota.daily.used >= 0 && quota.daily.allowed > 0;
  }
  if (reply) *reply = answer;
  return ok;
}

void VirusTotal::close(VirusTotal* client) {
  if (!client) return;
  std::lock_guard<std::mutex> lock(client->mutex_);
  client->closed_ = true;
  // Closing the handle makes the blocked WinHTTP call of the request fail at once.
  if (client->request_) WinHttpCloseHandle(static_cast<HINTERNET>(client->request_));
  // Null tells release in get that the handle is already closed.
  client->request_ = nullptr;
}

void VirusTotal::reopen(VirusTotal* client) {
  if (!client) return;
  std::lock_guard<std::mutex> lock(client->mutex_);
  client->closed_ = false;
}

// Finds the first occurrence of the quoted name at any depth and returns the position of the first
// non-blank character after its colon. In {"used": 12} the name starts at 1, the search for the
// colon starts at 1 + 4 + 2 = 7 (the 2 covers the quotes) and the result is 9. A result other than
// npos is a valid index, which the callers rely on.
std::size_t VirusTotal::findValue(const std::string& text, const std::string& name) {
  std::size_t at = text.find(quoted(name));
  if (at == std::string::npos) return std::string::npos;
  std::size_t colon = text.find(':', at + name.size() + 2);
  if (colon == std::string::npos) return std::string::npos;
  std::size_t value = text.find_first_not_of(" \t\r\n", colon + 1);
  return value;
}

// Returns the object with both its braces, found by counting depth. Braces inside strings are
// skipped, so a "}" in a text value does not end the object early. A value that is no object, or
// one whose closing brace is missing, gives an empty text.
std::string VirusTotal::objectText(const std::string& text, const std::string& name) {
  const std::size_t start = findValue(text, name);
  if (start == std::string::npos || text[start] != '{') return {};
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return {};
}

// A value that does not start with a quote, such as a number or null, gives an empty text.
std::string VirusTotal::stringValue(const std::string& text, const std::string& name) {
  const std::size_t start = findValue(text, name);
  if (start == std::string::npos || text[start] != '"') return {};
  const std::size_t end = text.find('"', start + 1);
  if (end == std::string::npos) return {};
  return text.substr(start + 1, end - start - 1);
}

// The first "}" after `position` bounds the search, so a name missing from this object is not
// picked up from a later one: in "stats": {"malicious": 3}, "x": {"timeout": 9} the timeout counts
// as 0. This needs an object without nested objects before the wanted field.
std::int32_t VirusTotal::countAfter(const std::string& text, std::size_t position, const std::string& name) {
  const std::size_t brace = text.find('}', position);
  const std::size_t at = text.find(quoted(name), position);
  if (at == std::string::npos || (brace != std::string::npos && at > brace)) return 0;
  const std::size_t colon = text.find(':', at + name.size() + 2);
  if (colon == std::string::npos) return 0;
  // May be npos; the loop then does not run and the count is 0, as it is for a value that is not a
  // number.
  std::size_t i = text.find_first_not_of(" \n\r\t", colon + 1);
  std::int64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value never exceeds 2147483647 * 10 + 9 and cannot overflow 64
    // bits.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(value);
}

// Narrows the search to the named object, and further to its "user" object when there is one,
// because "used" and "allowed" recur under every quota. A missing object leaves an empty scope,
// and both counts become -1.
VirusTotal::QuotaCounts VirusTotal::quotaCounts(const std::string& text, const std::string& name) {
  QuotaCounts counts;
  std::string scope = objectText(text, name);
  const std::string user = objectText(scope, "user");
  if (!user.empty()) scope = user;
  auto number = [&](const char* field) -> std::int64_t {
    const std::size_t at = findValue(scope, field);
    if (at == std::string::npos || !isDigit(scope[at])) return -1;
    std::int64_t value = 0;
    for (std::size_t i = at; i < scope.size() && isDigit(scope[i]); ++i) {
      // Stops before a digit that could overflow, keeping the digits read so far.
      if (value > (INT64_MAX - 9) / 10) break;
      value = value * 10 + (scope[i] - '0');
    }
    return value;
  };
  counts.used = number("used");
  counts.allowed = number("allowed");
  return counts;
}

std::wstring virusTotalFileLink(const std::wstring& sha256) {
  return L"https://" + VirusTotal::endpoint().host + L"/gui/file/" + sha256;
}

}  // namespace corvantis
