/*
 * Serves HTTP/1.1 on a loopback port, so that a test can script the replies and look at what a
 * client sent. One thread accepts connections and starts a thread for each, which parses a
 * request, records it, picks a reply and sends it, until the connection has to close. These
 * threads and the test's own calls meet in one State under a mutex, whose condition variable
 * announces new requests and the stop. Destruction closes the sockets to unblock the threads and
 * then joins them.
 */
#include "support/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvantis::test {

namespace {

// Folds ASCII letters only, whatever the locale. The size check comes first, so `b[i]` stays in
// range.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trimmed(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// The first match wins. An absent header and an empty one both give an empty string; hasHeader
// tells them apart.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return {};
}

bool HttpRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers)
    if (equalsIgnoreCase(entry.first, name)) return true;
  return false;
}

// Returns the first match as sent, without percent-decoding: in "a=1&b=2", "b" gives "2". A name
// without "=" gives an empty string, as does a missing one. After the last pair `pos` becomes size
// + 1, which ends the loop.
std::string HttpRequest::queryValue(const std::string& name) const {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    pos = end + 1;
  }
  return {};
}

HttpReply HttpReply::text(int status, std::string body, std::string contentType) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(contentType));
  return reply;
}

HttpReply HttpReply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// What the server's threads share. `openSockets` holds the connections not yet closed: whoever
// takes a socket out closes it under the same lock, so none is closed twice, even when a
// connection ends while the server stops.
struct HttpServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool started = false;
  bool wsaReady = false;
  SOCKET listener = INVALID_SOCKET;
  unsigned short port = 0;
  std::deque<HttpReply> queue;
  Handler handler;
  HttpReply defaultReply;
  std::vector<HttpRequest> requests;
  std::size_t connections = 0;
  std::vector<SOCKET> openSockets;
  std::vector<std::thread> threads;
  std::thread acceptThread;

  // Until a test sets something else, an unscripted request gets a 404 with an empty body.
  State() { defaultReply.status = 404; }

  // Waits up to ms unless the server stops first; false when it stops.
  bool pause(unsigned ms) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so running out the time with `stopping` still false
    // gives true.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  bool sendAll(SOCKET s, const char* data, std::size_t size) {
    while (size > 0) {
      // At most 1 MiB is offered at a time, which fits send's int length; send may take less, so
      // the loop advances by what it took.
      int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      int sent = ::send(s, data, chunk, 0);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Reads until the buffer holds at least `need` bytes; false when the peer closed or failed.
  static bool fill(SOCKET s, std::string& buffer, std::size_t need) {
    char chunk[8192];
    while (buffer.size() < need) {
      int got = ::recv(s, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Searches the buffer before receiving, so lines that arrived together are handed out without
  // blocking. The CR LF is dropped, and what follows it stays in the buffer for the next read.
  static bool readLine(SOCKET s, std::string& buffer, std::string& line) {
    char chunk[8192];
    for (;;) {
      std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      int got = ::recv(s, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Parses one request from the connection; false when the connection ended or the request is bad.
  static bool readRequest(SOCKET s, std::string& buffer, HttpRequest& request) {
    std::string line;
    do {
      if (!readLine(s, buffer, line)) return false;
    } while (line.empty());  // tolerate stray CR LF between requests
    // The first and last spaces split the line: "GET /a?x=1 HTTP/1.1" gives GET, "/a?x=1" and
    // "HTTP/1.1". With a single space both searches find the same one, and the request is refused.
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    for (;;) {
      if (!readLine(s, buffer, line)) return false;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    // A chunked body takes precedence over Content-Length, which is not read in that case.
    if (equalsIgnoreCase(request.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!readLine(s, buffer, line)) return false;
        // Parsing stops at the first character that is not a hex digit, so an extension is
        // ignored: "1a;x" gives 26.
        std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailers end with an empty line.
          do {
            if (!readLine(s, buffer, line)) return false;
          } while (!line.empty());
          break;
        }
        // The two extra bytes are the CR LF after the chunk's data; they are erased with it but
        // not added to the body.
        if (!fill(s, buffer, size + 2)) return false;
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    } else {
      std::string length = request.header("Content-Length");
      std::size_t size = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
      // Without Content-Length the size is 0 and nothing is received. Bytes read past the body
      // stay in the buffer as the start of the next request.
      if (!fill(s, buffer, size)) return false;
      request.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    return true;
  }

  // Picks the reply: the queue first, each entry answering one request, then the handler, then the
  // default. The request is recorded before that, so a waiting test can wake before the reply is
  // sent, even while it is delayed.
  HttpReply replyFor(const HttpRequest& request) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
      if (!queue.empty()) {
        HttpReply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      if (!handler) return defaultReply;
      current = handler;
    }
    // Called on a copy and outside the lock, so a handler may call the server's own methods
    // without deadlock, and a slow one does not hold up other connections.
    return current(request);
  }

  // Sends one reply; false when the connection must close afterwards.
  bool sendReply(SOCKET s, const HttpReply& reply, bool clientWantsClose) {
    if (reply.delayMs > 0 && !pause(reply.delayMs)) return false;
    if (reply.closeBeforeHeaders) return false;
    bool hasLength = false;
    // Without a length the client can find the body's end only by the close, and after a cut body
    // the connection cannot carry another reply.
    bool closeAfter = clientWantsClose || reply.noContentLength || reply.closeAfterBodyBytes >= 0;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? std::string(reasonFor(reply.status)) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      if (equalsIgnoreCase(name, "Content-Length")) hasLength = true;
      head += name + ": " + value + "\r\n";
    }
    // Announces the whole body even when it will be cut: with 100 bytes and a cut at 40, the
    // client is promised 100 and sees the connection end early. A Content-Length among the reply's
    // own headers is sent as given instead.
    if (!hasLength && !reply.noContentLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(s, head.data(), head.size())) return false;
    std::size_t total = reply.body.size();
    if (reply.closeAfterBodyBytes >= 0)
      total = std::min<std::size_t>(total, static_cast<std::size_t>(reply.closeAfterBodyBytes));
    // With 10 bytes and `chunkBytes` 4 the pieces are 4, 4 and 2, with a pause before the second
    // and third. An empty body gives a step of 0, but the loop is then not entered.
    std::size_t step = reply.chunkBytes == 0 ? total : reply.chunkBytes;
    for (std::size_t offset = 0; offset < total; offset += step) {
      if (offset > 0 && reply.chunkDelayMs > 0 && !pause(reply.chunkDelayMs)) return false;
      std::size_t n = std::min(step, total - offset);
      if (!sendAll(s, reply.body.data() + offset, n)) return false;
    }
    return !closeAfter;
  }

  void serve(SOCKET s) {
    // Lives as long as the connection, since one receive can bring the start of the next request
    // too.
    std::string buffer;
    for (;;) {
      HttpRequest request;
      if (!readRequest(s, buffer, request)) break;
      bool wantsClose = equalsIgnoreCase(request.header("Connection"), "close") || request.version == "HTTP/1.0";
      HttpReply reply = replyFor(request);
      if (!sendReply(s, reply, wantsClose)) break;
    }
    ::shutdown(s, SD_SEND);
    forget(s);
  }

  // Closes a connection socket unless the destructor already did.
  void forget(SOCKET s) {
    std::lock_guard lock(mutex);
    auto it = std::find(openSockets.begin(), openSockets.end(), s);
    if (it != openSockets.end()) {
      openSockets.erase(it);
      ::closesocket(s);
    }
  }

  void acceptLoop() {
    for (;;) {
      // Blocks until a client connects; the destructor closes the listener to make it fail and end
      // the loop.
      SOCKET s = ::accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::lock_guard lock(mutex);
      // Covers a connection accepted just as the server stops: it gets no thread and is not
      // counted.
      if (stopping) {
        ::closesocket(s);
        return;
      }
      ++connections;
      openSockets.push_back(s);
      threads.emplace_back([this, s] { serve(s); });
    }
  }
};

// Any failure returns early with `started` false, which ok() reports. The accept thread starts
// last, when the listener and port are in place.
HttpServer::HttpServer() : state_(std::make_shared<State>()) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  state_->wsaReady = true;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads back which one.
  address.sin_port = 0;
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(s);
    return;
  }
  state_->listener = s;
  state_->port = ntohs(address.sin_port);
  state_->started = true;
  state_->acceptThread = std::thread([state = state_.get()] { state->acceptLoop(); });
}

// The order matters. The flag ends pauses and the closed listener ends accepting; once the accept
// thread is joined, no connection can be added. Closing the remaining sockets then ends blocked
// receives and sends, so their threads can be joined. A handler still running is waited for.
HttpServer::~HttpServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    if (state_->listener != INVALID_SOCKET) ::closesocket(state_->listener);
    state_->listener = INVALID_SOCKET;
  }
  if (state_->acceptThread.joinable()) state_->acceptThread.join();
  {
    std::lock_guard lock(state_->mutex);
    for (SOCKET s : state_->openSockets) {
      ::shutdown(s, SD_BOTH);
      ::closesocket(s);
    }
    state_->openSockets.clear();
    threads.swap(state_->threads);
  }
  // Joined without the lock, because each connection thread takes it in forget() before it ends;
  // holding it here would deadlock.
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (state_->wsaReady) ::WSACleanup();
}

bool HttpServer::ok() const { return state_->started; }
unsigned short HttpServer::port() const { return state_->port; }

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::wstring HttpServer::baseUrlW() const { return L"http://127.0.0.1:" + std::to_wstring(state_->port); }

// The base has no trailing slash, so `path` brings its own. Bytes are widened one by one, which
// suits ASCII paths.
std::wstring HttpServer::url(const std::string& path) const {
  return baseUrlW() + std::wstring(path.begin(), path.end());
}

void HttpServer::enqueue(HttpReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void HttpServer::setDefaultReply(HttpReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaultReply = std::move(reply);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpServer::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// Gives an empty request when none has been recorded.
HttpRequest HttpServer::lastRequest() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.empty() ? HttpRequest{} : state_->requests.back();
}

// `count` is the total since the start or the last clearRequests(), not the number still to come;
// if it is already reached, this returns true at once. A timeout gives false.
bool HttpServer::waitForRequests(std::size_t count, unsigned timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this, count] { return state_->requests.size() >= count; });
}

// Set against requestCount(), this shows reuse: two requests over one connection mean the client
// kept it open.
std::size_t HttpServer::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Leaves the connection count, the queued replies and the handler as they are.
void HttpServer::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace corvantis::test
