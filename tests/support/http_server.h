// Test support: a small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, running on its own
// threads inside the test process. It records every request and answers with scripted replies, so
// network clients are tested against exactly the exchanges a test lays out. Plain HTTP only: clients
// under test take a full URL ("http://127.0.0.1:<port>/...") in place of their HTTPS service address.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // the request target as sent: path plus query, "/a/b?x=1"
  std::string path;     // target up to "?"
  std::string query;    // target after "?", without it; empty when there is none
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;  // in the order sent, names as sent
  std::string body;     // decoded from Content-Length or chunked transfer

  // Value of the first header with this name (ASCII case ignored); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // Value of one query parameter, as sent (not percent-decoded); empty when absent.
  std::string queryValue(const std::string& name) const;
};

// One scripted reply.
struct HttpReply {
  int status = 200;
  std::string reason;    // empty: a standard phrase for the status
  HttpHeaders headers;   // sent as given; Content-Length is added unless noContentLength or present
  std::string body;
  unsigned delayMs = 0;  // wait this long after the request was read, before sending anything
  // Close the connection early: after the status line and headers plus this many bytes of the body
  // (0: right after the headers). -1 sends the whole reply. With closeBeforeHeaders nothing at all
  // is sent and the connection is closed once the delay has passed.
  long long closeAfterBodyBytes = -1;
  bool closeBeforeHeaders = false;
  // Leave out Content-Length and end the body by closing the connection.
  bool noContentLength = false;
  // Send the body in pieces of this many bytes with a pause of chunkDelayMs between them (0: at once).
  std::size_t chunkBytes = 0;
  unsigned chunkDelayMs = 0;

  static HttpReply text(int status, std::string body, std::string contentType = "text/plain");
  static HttpReply json(int status, std::string body);
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Binds 127.0.0.1 on a port the system picks and starts accepting at once. Check ok().
  HttpServer();
  // Stops accepting, closes every connection (ending any delay at once) and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const;
  unsigned short port() const;
  // "http://127.0.0.1:<port>" without a final slash.
  std::string baseUrl() const;
  std::wstring baseUrlW() const;
  // baseUrl() + path (path starts with "/").
  std::wstring url(const std::string& path) const;

  // Replies are taken in order, one per request; when the queue is empty the handler answers, and
  // without a handler the default reply (404 with an empty body unless set).
  void enqueue(HttpReply reply);
  void setHandler(Handler handler);
  void setDefaultReply(HttpReply reply);

  // Copies of the requests received so far, in order of arrival (recorded before the reply is sent).
  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  // The last request; an empty record when none came.
  HttpRequest lastRequest() const;
  // Waits until at least count requests arrived; false on time-out.
  bool waitForRequests(std::size_t count, unsigned timeoutMs) const;
  // Connections accepted so far (to check re-use or separate connections).
  std::size_t connectionCount() const;
  void clearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvantis::test
