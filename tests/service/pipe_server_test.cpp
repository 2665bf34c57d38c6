#include "service/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "service/pipe_client.h"
#include "service/pipe_test_support.h"

namespace corvantis::pipe {
namespace {

constexpr std::uint32_t kSubscribe = 2;

using testing_support::eventually;
using testing_support::testPipeName;

proto::Bytes kindOnly(std::uint32_t kind) { return proto::message(kind); }

// Records every request the handler saw, and answers with the request itself.
struct EchoServer {
  std::mutex mutex;
  std::vector<proto::Bytes> requests;
  std::vector<ClientInfo> infos;
  std::vector<std::pair<ClientInfo, bool>> connections;
  Server server;  // last: stopped before what its handler and callback touch goes away

  bool start(const std::wstring& name) {
    return server.start(
        name, kSubscribe,
        [this](const ClientInfo& client, const proto::Bytes& request) {
          std::lock_guard<std::mutex> lock(mutex);
          requests.push_back(request);
          infos.push_back(client);
          return request;
        },
        [this](const ClientInfo& client, bool connected) {
          std::lock_guard<std::mutex> lock(mutex);
          connections.emplace_back(client, connected);
        });
  }
  std::size_t connectionCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
  }
  // Connects the client, turns it into an event stream and waits until the server reports it.
  bool subscribe(Client& client, const std::wstring& name) {
    const std::size_t before = connectionCalls();
    proto::Bytes reply = "x";
    return client.connect(name, 5000) && client.transact(kindOnly(kSubscribe), reply) && reply.empty() &&
           eventually([&] { return connectionCalls() == before + 1; });
  }
};

// A raw client end, so tests can send what a well-behaved client never would.
Handle openRaw(const std::wstring& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 200);
    else Sleep(20);
  }
  return Handle();
}

bool sendRaw(HANDLE pipe, const proto::Bytes& frameBytes) {
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = io.get();
  DWORD written = 0;
  if (!WriteFile(pipe, frameBytes.data(), static_cast<DWORD>(frameBytes.size()), nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &written, TRUE) && written == frameBytes.size();
}

TEST(PipeServer, AnswersRequestsAndReadsTheClientIdentity) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes request = proto::begin(7);
  proto::writeText(request, L"hello");
  proto::Bytes reply;
  ASSERT_TRUE(client.transact(request, reply));
  EXPECT_EQ(reply, request);
  ASSERT_TRUE(client.transact(kindOnly(9), reply));
  EXPECT_EQ(reply, kindOnly(9));

  std::lock_guard<std::mutex> lock(echo.mutex);
  ASSERT_EQ(echo.infos.size(), 2u);
  const ClientInfo& info = echo.infos[0];
  EXPECT_EQ(info.pid, GetCurrentProcessId());
  EXPECT_TRUE(info.identityRead);
  EXPECT_EQ(info.userSid.rfind(L"S-1-", 0), 0u) << "the client token's user as SID text";
  DWORD ownSession = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &ownSession);
  EXPECT_EQ(info.session, ownSession);
}

TEST(PipeServer, InjectedIdentityReachesTheHandlerForAnotherUser) {
  const std::wstring name = testPipeName();
  std::atomic<int> reads{0};
  EchoServer echo;
  echo.server.setIdentityReader([&](HANDLE, ClientInfo& info) {
    ++reads;
    info.session = 7;
    info.userSid = L"S-1-5-21-1-2-3-1001";
    info.isAdmin = false;
  });
  ASSERT_TRUE(echo.start(name));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes reply;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.transact(kindOnly(5), reply));
  EXPECT_EQ(reads.load(), 1) << "the identity is read once, on the first request";
  std::lock_guard<std::mutex> lock(echo.mutex);
  for (const auto& info : echo.infos) {
    EXPECT_EQ(info.session, 7u);
    EXPECT_EQ(info.userSid, L"S-1-5-21-1-2-3-1001");
    EXPECT_FALSE(info.isAdmin);
    EXPECT_TRUE(info.identityRead);
  }
}

TEST(PipeServer, ShortRequestsReachTheHandlerUnchanged) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  // Requests of 0 to 3 bytes have kind 0; the subscription kind needs all four bytes.
  const std::vector<proto::Bytes> cases = {"", std::string("\x02", 1), std::string("\x02\x00", 2),
                                           std::string("\x02\x00\x00", 3)};
  for (const auto& request : cases) {
    proto::Bytes reply = "x";
    ASSERT_TRUE(client.transact(request, reply)) << request.size();
    EXPECT_EQ(reply, request);
  }
  std::lock_guard<std::mutex> lock(echo.mutex);
  EXPECT_EQ(echo.requests.size(), cases.size());
}

TEST(PipeServer, RequestLimitIsEightMebibytes) {
  const std::wstring name = testPipeName();
  Server server;
  ASSERT_TRUE(server.start(
      name, kSubscribe, [](const ClientInfo&, const proto::Bytes& request) { return std::to_string(request.size()); },
      nullptr));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes request(kRequestLimit, 'a');
  proto::Bytes reply;
  ASSERT_TRUE(client.transact(request, reply));
  EXPECT_EQ(reply, std::to_string(kRequestLimit));

  // One byte more: the server ends the connection after the length, without a reply.
  Handle raw = openRaw(name);
  ASSERT_TRUE(raw.valid());
  proto::Bytes header;
  proto::writeU32(header, kRequestLimit + 1);
  ASSERT_TRUE(sendRaw(raw.get(), header));
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  proto::Bytes answer;
  EXPECT_FALSE(readFrame(raw.get(), answer, kReplyLimit, nullptr, io.get(), 5000, 5000, 65536));
}

TEST(PipeServer, OversizedReplyIsReplacedAndTheConnectionStays) {
  const std::wstring name = testPipeName();
  Server server;
  server.setTooLargeReply(proto::errorReply(proto::kTooLargeText));
  ASSERT_TRUE(server.start(
      name, kSubscribe,
      [](const ClientInfo&, const proto::Bytes& request) {
        return request == "big" ? proto::Bytes(kMaxMessageBytes + 1, 'z') : proto::success();
      },
      nullptr));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes reply;
  ASSERT_TRUE(client.transact("big", reply));
  proto::Reader reader;
  std::wstring reason;
  EXPECT_FALSE(proto::readReply(reply, reader, reason));
  EXPECT_EQ(reason, proto::kTooLargeText);
  ASSERT_TRUE(client.transact("small", reply));
  EXPECT_EQ(reply, proto::success());
}

TEST(PipeServer, SubscriptionTurnsTheConnectionIntoAnEventStream) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));

  Client requests;
  ASSERT_TRUE(requests.connect(name, 5000));
  proto::Bytes reply;
  ASSERT_TRUE(requests.transact(kindOnly(1), reply));

  Client events;
  ASSERT_TRUE(events.connect(name, 5000));
  // Ordinary requests first; a later subscription still turns the connection.
  ASSERT_TRUE(events.transact(kindOnly(3), reply));
  ASSERT_TRUE(events.transact(kindOnly(kSubscribe), reply));
  EXPECT_TRUE(reply.empty()) << "the subscription is answered with an empty message";
  ASSERT_TRUE(eventually([&] { return echo.connectionCalls() == 1; }));

  const auto listed = echo.server.clients();
  ASSERT_EQ(listed.size(), 1u) << "a request-only window is not listed";
  EXPECT_EQ(listed[0].pid, GetCurrentProcessId());

  for (std::uint32_t kind = 1; kind <= 3; ++kind) echo.server.broadcast(kindOnly(kind));
  for (std::uint32_t kind = 1; kind <= 3; ++kind) {
    proto::Bytes event;
    ASSERT_TRUE(events.readMessage(event));
    EXPECT_EQ(event, kindOnly(kind));
  }

  // Any byte from the client ends its stream.
  ASSERT_TRUE(events.writeMessage(""));
  ASSERT_TRUE(eventually([&] { return echo.connectionCalls() == 2; }));
  EXPECT_TRUE(echo.server.clients().empty());
  std::lock_guard<std::mutex> lock(echo.mutex);
  EXPECT_TRUE(echo.connections[0].second);
  EXPECT_FALSE(echo.connections[1].second);
  EXPECT_EQ(echo.connections[1].first.pid, GetCurrentProcessId());
}

TEST(PipeServer, ASubscriptionWithTrailingBytesIsRefused) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes request = kindOnly(kSubscribe);
  request.push_back('\0');
  proto::Bytes reply;
  ASSERT_TRUE(client.transact(request, reply));
  EXPECT_EQ(reply, proto::malformed());
  // The connection still answers requests and never became an event stream.
  ASSERT_TRUE(client.transact(kindOnly(3), reply));
  EXPECT_EQ(reply, kindOnly(3));
  EXPECT_EQ(echo.connectionCalls(), 0u);
  EXPECT_TRUE(echo.server.clients().empty());
}

TEST(PipeServer, SeveralClientsConnectAtOnceWithoutWaiting) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  // Back-to-back opens without WaitNamedPipe: each finds an instance that already listens.
  std::vector<Handle> opened;
  for (std::size_t i = 0; i < Server::kListeningInstances; ++i) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    EXPECT_TRUE(pipe) << "open " << i << " failed with " << GetLastError();
    opened.push_back(std::move(pipe));
  }
  // A client opening and closing in a loop leaves another client's connects quick.
  std::atomic<bool> churn{true};
  std::thread churner([&] {
    for (int i = 0; i < 400 && churn.load(); ++i) {
      Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    }
  });
  int quick = 0;
  for (int i = 0; i < 20; ++i) {
    Client client;
    if (client.connect(name, 1000)) ++quick;
  }
  churn = false;
  churner.join();
  EXPECT_EQ(quick, 20);
}

TEST(PipeServer, SlowEventStreamKeepsTheNewestEvents) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Client events;
  ASSERT_TRUE(echo.subscribe(events, name));

  // The window reads nothing while far more than the pipe buffer and the queue can hold arrive.
  constexpr std::uint32_t kCount = 12000;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    proto::Bytes event = proto::begin(1);
    proto::writeU32(event, i);
    event.append(1000, 'e');
    echo.server.broadcast(event);
  }
  std::uint32_t received = 0;
  std::uint32_t last = 0;
  bool increasing = true;
  for (;;) {
    proto::Bytes event;
    ASSERT_TRUE(events.readMessage(event));
    proto::Reader reader(event);
    reader.readU32();
    const std::uint32_t number = reader.readU32();
    if (received > 0 && number <= last) increasing = false;
    last = number;
    ++received;
    if (number == kCount - 1) break;
  }
  EXPECT_TRUE(increasing) << "events stay in order";
  EXPECT_LT(received, kCount) << "the oldest queued events were dropped";
  EXPECT_GE(received, Server::maxQueuedEvents) << "the newest 4000 arrive";
}

TEST(PipeServer, SeventeenthConnectionOfASessionIsRefused) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  std::vector<std::unique_ptr<Client>> clients;
  proto::Bytes reply;
  for (std::size_t i = 0; i < Server::maxPerSession; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(name, 5000));
    ASSERT_TRUE(clients.back()->transact(kindOnly(4), reply)) << i;
  }
  Client extra;
  ASSERT_TRUE(extra.connect(name, 5000));
  EXPECT_FALSE(extra.transact(kindOnly(4), reply)) << "closed without any reply";
  EXPECT_EQ(echo.server.refusedCount(), 1u);

  // A client that went away frees its place.
  clients.back()->close();
  clients.pop_back();
  ASSERT_TRUE(eventually([&] {
    Client again;
    proto::Bytes answer;
    return again.connect(name, 5000) && again.transact(kindOnly(4), answer);
  }));
}

TEST(PipeServer, StopEndsBlockedConnectionsAndEventStreams) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Client idle;
  ASSERT_TRUE(idle.connect(name, 5000));
  proto::Bytes reply;
  ASSERT_TRUE(idle.transact(kindOnly(1), reply));  // now waiting without a deadline
  Client events;
  ASSERT_TRUE(echo.subscribe(events, name));

  const auto began = std::chrono::steady_clock::now();
  echo.server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(echo.connectionCalls(), 2u) << "the stream's end is reported";
  proto::Bytes event;
  EXPECT_FALSE(events.readMessage(event));
  EXPECT_FALSE(idle.transact(kindOnly(1), reply));
  echo.server.stop();  // a second stop changes nothing
}

TEST(PipeServer, StartTwiceKeepsTheFirstHandler) {
  const std::wstring name = testPipeName();
  Server server;
  ASSERT_TRUE(server.start(name, kSubscribe, [](const ClientInfo&, const proto::Bytes&) { return proto::Bytes("1"); },
                           nullptr));
  EXPECT_TRUE(server.start(name, kSubscribe, [](const ClientInfo&, const proto::Bytes&) { return proto::Bytes("2"); },
                           nullptr));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  proto::Bytes reply;
  ASSERT_TRUE(client.transact("x", reply));
  EXPECT_EQ(reply, "1");
}

TEST(PipeServer, HolderProcessIdNamesTheServingProcess) {
  const std::wstring name = testPipeName();
  std::uint32_t pid = 1;
  EXPECT_FALSE(holderProcessId(name, pid));
  EXPECT_EQ(pid, 0u);
  Server server;
  ASSERT_TRUE(server.start(name, kSubscribe, nullptr, nullptr));
  ASSERT_TRUE(holderProcessId(name, pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST(PipeFrames, WriterRefusesMessagesOverTheLimit) {
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Refused before anything touches the handle.
  EXPECT_FALSE(writeFrame(INVALID_HANDLE_VALUE, proto::Bytes(kMaxMessageBytes + 1, 'a'), nullptr, io.get(), -1));
}

TEST(PipeFrames, FirstLengthHasADeadline) {
  const std::wstring name = testPipeName();
  Handle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  Handle raw = openRaw(name);
  ASSERT_TRUE(raw.valid());
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  proto::Bytes out;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(readFrame(server.get(), out, kRequestLimit, nullptr, io.get(), 200, -1, 65536));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));

  // A length that arrives on time but whose body does not.
  proto::Bytes header;
  proto::writeU32(header, 10);
  header += "abc";
  ASSERT_TRUE(sendRaw(raw.get(), header));
  EXPECT_FALSE(readFrame(server.get(), out, kRequestLimit, nullptr, io.get(), 1000, 200, 65536));
}

}  // namespace
}  // namespace corvantis::pipe
