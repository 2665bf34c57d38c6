// The scripted test server itself, spoken to over a raw socket so the exact bytes are seen.
#include "support/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvantis::test {
namespace {

// A blocking client that holds one connection from construction to destruction. Received bytes
// pile up in one buffer across calls, so a later read still sees the earlier replies.
class RawClient {
 public:
  // Winsock must be started before the socket is made. Nothing is asserted here, since a
  // constructor cannot carry a fatal gtest assertion; the outcome is kept for connected().
  explicit RawClient(unsigned short port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    ::closesocket(socket_);
    // Balances this object's WSAStartup. Winsock counts the two per process, so the server's own
    // use of it is unaffected.
    WSACleanup();
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  // Reads until the text holds `until` (or the peer closes); returns everything read so far.
  std::string readUntil(const std::string& until) {
    // The search covers the whole buffer, so text that came with an earlier reply ends the wait at
    // once. Each wait therefore needs a marker that has not been seen yet.
    char chunk[4096];
    while (buffer_.find(until) == std::string::npos) {
      int got = ::recv(socket_, chunk, sizeof chunk, 0);
      // Zero means the peer closed and a negative value means an error. Both end the loop, and the
      // caller gets what had arrived.
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return buffer_;
  }
  // The marker begins with a NUL, which these text replies do not contain, so only the close ends
  // the loop.
  std::string readToClose() { return readUntil(std::string(1, '\0') + "never"); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  std::string buffer_;
};

TEST(HttpServerTest, RecordsRequestsAndAnswersInOrderOnOneConnection) {
  HttpServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  // The body is 7 bytes long, which the Content-Length check below relies on.
  HttpReply first = HttpReply::json(201, "{\"a\":1}");
  first.headers.emplace_back("X-Test", "yes");
  server.enqueue(first);
  // The queued reply answers the first request; with the queue empty, the handler answers the
  // second.
  server.setHandler([](const HttpRequest& request) { return HttpReply::text(200, "echo " + request.body); });

  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("POST /bot1/send?x=1&y=two HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello");
  std::string reply = client.readUntil("{\"a\":1}");
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Content-Length: 7\r\n"), std::string::npos);

  // Pieces of 3 and 2 bytes, ended by a zero size, must be joined to "abcde".
  client.send("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(client.readUntil("echo abcde").find("echo abcde"), std::string::npos);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/bot1/send");
  EXPECT_EQ(requests[0].query, "x=1&y=two");
  EXPECT_EQ(requests[0].queryValue("y"), "two");
  EXPECT_EQ(requests[0].queryValue("z"), "");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[1].body, "abcde");
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HttpServerTest, DefaultReplyEarlyCloseAndDelay) {
  HttpServer server;
  ASSERT_TRUE(server.ok());
  {
    RawClient client(server.port());
    // Neither a queued reply nor a handler exists, so the server falls back to 404.
    client.send("GET /none HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readUntil("\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  }
  {
    HttpReply cut = HttpReply::text(200, "0123456789");
    // The header still announces 10 bytes, but only "0123" is sent before the close.
    cut.closeAfterBodyBytes = 4;
    server.enqueue(cut);
    RawClient client(server.port());
    client.send("GET /cut HTTP/1.1\r\n\r\n");
    std::string reply = client.readToClose();
    EXPECT_NE(reply.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "0123");
  }
  {
    HttpReply nothing;
    nothing.closeBeforeHeaders = true;
    nothing.delayMs = 200;
    server.enqueue(nothing);
    RawClient client(server.port());
    auto begin = std::chrono::steady_clock::now();
    client.send("GET /nothing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readToClose(), "");
    // The limit is 10 ms under the delay, to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(190));
  }
  EXPECT_TRUE(server.waitForRequests(3, 1000));
  EXPECT_EQ(server.lastRequest().path, "/nothing");
}

TEST(HttpServerTest, StoppingCutsALongDelayShort) {
  auto begin = std::chrono::steady_clock::now();
  {
    // The inner scope puts the server's destruction inside the measured time.
    HttpServer server;
    ASSERT_TRUE(server.ok());
    HttpReply slow = HttpReply::text(200, "late");
    slow.delayMs = 60000;
    server.enqueue(slow);
    RawClient client(server.port());
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    // Without this wait the server could stop before the delay had begun, and the test would prove
    // nothing.
    ASSERT_TRUE(server.waitForRequests(1, 5000));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace corvantis::test
