// A small synchronous HTTP layer over WinINet: `get` reads a response into memory, `download`
// writes one to a file, `postJson` sends one POST and reads the answer. Each call blocks its
// caller and returns an error text, empty on success, "Cancelled." when a cancel stopped it.
//
// Cancelling closes handles from another thread: every request registers its WinINet session in a
// CancelGroup, and cancelAll closes them all, so the blocked WinINet call returns at once.
//
// This header does not include <wininet.h> (which cannot share a file with <winhttp.h>); WinINet
// handles appear here as void*.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvantis::http {

// The sessions of the running requests of one owner. The process-wide one (cancelGroup) serves
// get and download; the Telegram notifier keeps its own for postJson.
struct CancelGroup {
  std::mutex mutex;
  std::vector<void*> handles;  // sessions of running requests, in order of registration
  bool cancelled = false;      // sticky until resetCancel
};

// The handles of one request; closeHandle releases them (the destructor does it on every exit).
struct SessionHandles {
  CancelGroup* group = nullptr;  // null: no registration, no cancellation
  void* session = nullptr;
  void* connection = nullptr;    // postJson only
  void* request = nullptr;

  SessionHandles() = default;
  explicit SessionHandles(CancelGroup* g) : group(g) {}
  ~SessionHandles();
  SessionHandles(const SessionHandles&) = delete;
  SessionHandles& operator=(const SessionHandles&) = delete;
};

using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// InternetOpenW with the user agent "Corvantis/<version>", the system's proxy settings and the
// time-outs (connect 5 s, receive 15 s, 3 connect retries). Null on failure.
void* openSession();
// Opens the session and registers it in the record's group. False when the session cannot be
// opened, or (last error 12017) when the group is cancelled.
bool registerHandle(SessionHandles& handles);
// Releases the record: removes the session from its group and closes request, connection and
// session; closes nothing when cancelAll already closed the session.
void closeHandle(SessionHandles& handles);
void cancelAll(CancelGroup& group);
void resetCancel(CancelGroup& group);
CancelGroup& cancelGroup();
// The update stop flag, the process-wide group or the caller's flag is set.
bool isCancelled(const std::atomic<bool>* flag);
// HTTP_QUERY_STATUS_CODE of a request handle, 0 when the query fails.
std::int32_t statusCode(void* request);
// The text of a WinINet or Windows error code, with its code and a hint for name and certificate
// failures.
std::wstring errorText(std::uint32_t code);

// Reads the response of a GET into body. A status other than 200 returns an empty text with the
// body empty: the caller reads the status. A body longer than limit fails.
std::wstring get(const std::wstring& url, std::uint64_t limit, std::string& body, std::int32_t& status,
                 const std::atomic<bool>* cancel);
// Writes the response of a GET to path (created anew, shared with nobody). Any failure deletes
// the file; a file left behind is complete.
std::wstring download(const std::wstring& url, const std::wstring& path, const Progress& progress,
                      std::uint64_t limit, const std::atomic<bool>* cancel);
// One POST of body to host:port path with "Content-Type: <contentType>", over HTTPS. The answer is
// read whatever the status. `secure` false (plain HTTP) exists for tests against a local server
// only; the program always passes true.
std::wstring postJson(const std::wstring& host, const std::wstring& path, const std::string& body,
                      const std::wstring& contentType, std::uint64_t limit, std::string& answer,
                      std::uint32_t& status, CancelGroup* group, std::uint16_t port, bool secure = true);

}  // namespace corvantis::http
