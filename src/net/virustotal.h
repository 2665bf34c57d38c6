// The VirusTotal client: two questions of the service's REST API (version 3) over WinHTTP, asked
// synchronously on the caller's thread. What does the service know of a file (by its SHA-256), and
// how much of the user's request quota is used. The caller (the engine's lookup worker) limits the
// rate and keeps the answers in the cache of net/vt_cache.h.
//
// A `VirusTotal` record lets another thread cancel the request in flight: `close` aborts it and
// makes every later request on the record fail at once, until `reopen`. Requests without a record
// cannot be cancelled. Nothing here throws for network trouble or writes to the log; the API key
// in particular never leaves this file except in the request to the service.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "net/endpoints.h"
#include "net/virustotal_result.h"
#include "net/vt_cache.h"

namespace corvantis {

class VirusTotal : public VirusTotalCacheFile {
 public:
  // Where the API is (net/endpoints.h): the VirusTotal API host, port 443, HTTPS.
  using Endpoint = endpoints::Endpoint;

  // What the service answered; optional output of the requests.
  struct Reply {
    std::uint32_t status = 0;  // HTTP status; 0 when no response arrived
    std::string errorCode;     // for any status but 200: the "code" of the body's "error" object
  };

  // -1 when unknown.
  struct QuotaCounts {
    std::int64_t used = -1;
    std::int64_t allowed = -1;
  };
  struct Quota {
    QuotaCounts hourly;
    QuotaCounts daily;
    QuotaCounts monthly;
  };

  // A key whose form is wrong is never sent. Instead the reply reads as the service's own answer
  // to a wrong key (status 401), with this error code so the two can be told apart.
  static constexpr std::uint32_t kKeyRefusedStatus = 401;
  static constexpr const char* kKeyNotValidCode = "KeyNotValid";
  // Cap on a response body: reading stops with the chunk that passes it.
  static constexpr std::size_t kBodyLimit = 4'194'304;

  VirusTotal() = default;
  VirusTotal(const VirusTotal&) = delete;
  VirusTotal& operator=(const VirusTotal&) = delete;

  // An API key has the service's form: exactly 64 hexadecimal characters. Anything else could
  // change the request it is put into (header lines, path), so it is refused before sending.
  static bool isValidKey(const std::wstring& key);

  // One GET of "/api/v3" + path. True when a response with a non-zero status arrived and its body
  // was read (appended to `body`); `reply` then holds the status and, unless 200, the error code.
  // The key must be valid (isValidKey); callers check it first.
  static bool get(const std::wstring& key, const std::wstring& path, std::string& body, Reply* reply,
                  VirusTotal* client);
  // The report for a file. Empty key: kind none and no request (`reply` untouched). A key of the
  // wrong form: kind error, no request, `reply` as described at kKeyNotValidCode. Otherwise found
  // with its counts, notFound (404), queued (429) or error.
  static VirusTotalResult fileReport(const std::wstring& key, const std::wstring& sha256, Reply* reply,
                                     VirusTotal* client);
  // The user's quota. True only for a 200 answer whose daily counts are usable (used >= 0,
  // allowed > 0); `quota` is changed only by a 200 answer.
  static bool quota(const std::wstring& key, Quota& quota, Reply* reply, VirusTotal* client);

  // Marks the record closed and aborts its request in flight; any thread may call it.
  static void close(VirusTotal* client);
  static void reopen(VirusTotal* client);

  // The process-wide endpoint, read at the start of every request.
  static Endpoint endpoint();
  // Send and receive time-out of one request, 8 s (resolve and connect take 5 s each); tests
  // shorten it. 0 restores the 8 s.
  static void setWaitTimeout(std::uint32_t ms);

  // Plain text search in UTF-8 JSON answers (not a parser: the answers are large and only a few
  // numbers are needed). A missing field gives npos, an empty text, 0 or -1.
  static std::size_t findValue(const std::string& text, const std::string& name);
  static std::string objectText(const std::string& text, const std::string& name);
  static std::string stringValue(const std::string& text, const std::string& name);
  static std::int32_t countAfter(const std::string& text, std::size_t position, const std::string& name);
  static QuotaCounts quotaCounts(const std::string& text, const std::string& name);

 private:
  // Guards the two fields below; held only for moments, never across the network wait.
  std::mutex mutex_;
  void* request_ = nullptr;  // the WinHTTP request in flight on this record
  bool closed_ = false;
};

// The service's web page for a file.
std::wstring virusTotalFileLink(const std::wstring& sha256);

}  // namespace corvantis
