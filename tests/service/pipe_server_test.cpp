#include "service/pipe_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <psapi.h>

#include "core/handle.h"
#include "service/pipe_client.h"
#include "service/pipe_test_support.h"
#include "support/temp_folder.h"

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

// The frames of the messages one after another, as one write sends them.
proto::Bytes framesJoined(const std::vector<proto::Bytes>& messages) {
  proto::Bytes joined;
  for (const proto::Bytes& message : messages) {
    proto::Bytes frame;
    buildFrame(message, frame);
    joined += frame;
  }
  return joined;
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

TEST(PipeServer, RequestsSentTogetherAreAnsweredInTurn) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  Handle raw = openRaw(name);
  ASSERT_TRUE(raw.valid());
  // Three frames in one write: the server's read of the first takes in the start of the others.
  const std::vector<proto::Bytes> requests = {kindOnly(3), proto::Bytes(), proto::Bytes(100000, 'q')};
  ASSERT_TRUE(sendRaw(raw.get(), framesJoined(requests)));
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (const proto::Bytes& request : requests) {
    proto::Bytes reply;
    ASSERT_TRUE(readFrame(raw.get(), reply, kReplyLimit, nullptr, io.get(), 5000, 5000, 65536));
    EXPECT_EQ(reply, request);
  }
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

// Starts a helper program built beside the tests; an empty handle when it cannot.
Handle startProgram(const std::wstring& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + test::testBinaryFolder() + L"\\" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return Handle();
  }
  Handle thread(info.hThread);
  return Handle(info.hProcess);
}

// A program of its own that opens and closes the pipe on many threads and holds connections open,
// all without ever sending a request; it ends with the object.
class ChurningProgram {
 public:
  ChurningProgram(const std::wstring& pipeName, int threads, int held) {
    static std::atomic<int> made{0};
    const std::wstring stopName = L"Corvantis.Test.ChurnStop." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                  std::to_wstring(++made);
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
    process_ = startProgram(L"pipe_churn_probe.exe", L"\"" + pipeName + L"\" " + std::to_wstring(threads) + L" " +
                                                         std::to_wstring(held) + L" " + stopName + L" 60000");
  }
  ~ChurningProgram() {
    SetEvent(stop_.get());
    if (process_) WaitForSingleObject(process_.get(), 30000);
  }
  bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  Handle stop_;
  Handle process_;
};

TEST(PipeServer, AWindowConnectsWhileAnotherProgramChurnsThePipe) {
  struct Case {
    const char* name;
    int held;  // connections the churning program also holds open without a word
  };
  const Case cases[] = {{"opening and closing", 0}, {"also holding a session's worth", static_cast<int>(Server::maxPerSession)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = testPipeName() + L"." + std::to_wstring(c.held);
    EchoServer echo;
    ASSERT_TRUE(echo.start(name));
    ChurningProgram churn(name, 8, c.held);
    ASSERT_TRUE(churn.running());
    Sleep(500);  // the churn is under way
    // Each window connect and its first request must be through within the window's own time-out.
    int served = 0;
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const auto began = std::chrono::steady_clock::now();
      Client window;
      proto::Bytes reply;
      const bool ok = window.connect(name, 5000) && window.transact(kindOnly(1), reply) && reply == kindOnly(1);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      if (ok && times.back() <= 5000) ++served;
    }
    std::sort(times.begin(), times.end());
    EXPECT_TRUE(churn.running()) << "the churn lasted the whole test";
    EXPECT_EQ(served, 20) << "median " << times[times.size() / 2] << " ms, slowest " << times.back() << " ms";
  }
}

TEST(PipeServer, ConnectionsAreLimitedPerProcessAndPerSession) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  ASSERT_TRUE(echo.start(name));
  const auto served = [&](Client& client) {
    proto::Bytes reply;
    return client.connect(name, 5000) && client.transact(kindOnly(4), reply) && reply == kindOnly(4);
  };
  // A program that holds more connections than a process may have keeps only its share.
  // Programs start slowly on a loaded machine.
  const auto started = std::chrono::seconds(30);
  auto greedy = std::make_unique<ChurningProgram>(name, 0, 2 * static_cast<int>(Server::maxPerProcess));
  ASSERT_TRUE(eventually([&] { return echo.server.refusedCount() == Server::maxPerProcess; }, started));
  EXPECT_EQ(echo.server.connectionCount(), Server::maxPerProcess);
  Client window;
  EXPECT_TRUE(served(window)) << "another process of the session still gets in";

  // Programs that fill the session's places, each within its share: the session is then full.
  std::vector<std::unique_ptr<ChurningProgram>> others;
  for (std::size_t left = Server::maxPerSession - Server::maxPerProcess - 1; left > 0;) {
    const std::size_t held = std::min(left, Server::maxPerProcess);
    others.push_back(std::make_unique<ChurningProgram>(name, 0, static_cast<int>(held)));
    left -= held;
  }
  ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == Server::maxPerSession; }, started));
  const std::uint64_t refusedBefore = echo.server.refusedCount();
  Client extra;
  EXPECT_FALSE(served(extra)) << "closed without any reply";
  EXPECT_EQ(echo.server.refusedCount(), refusedBefore + 1);

  // A program that went away frees its places.
  greedy.reset();
  ASSERT_TRUE(eventually(
      [&] {
        Client again;
        return served(again);
      },
      started));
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

// The process's resident memory, in bytes.
std::size_t workingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)) ? counters.WorkingSetSize : 0;
}

TEST(PipeServer, LargeRequestsOfManyClientsShareOneMemoryBudget) {
  const std::wstring name = testPipeName();
  Server server;
  ASSERT_TRUE(server.start(
      name, kSubscribe, [&](const ClientInfo&, const proto::Bytes& request) { return std::to_string(request.size()); },
      nullptr));
  const std::size_t before = workingSet();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sampling.load()) {
      const std::size_t now = workingSet();
      if (now > peak.load()) peak.store(now);
      Sleep(2);
    }
  });
  // Programs of the session send a full session's worth of 8 MiB requests at once, each request
  // unfinished for a moment, so that all of them would be held together.
  constexpr int kPrograms = static_cast<int>(Server::maxPerSession / Server::maxPerProcess);
  std::vector<Handle> senders;
  for (int i = 0; i < kPrograms; ++i) {
    senders.push_back(startProgram(L"pipe_frame_probe.exe", L"\"" + name + L"\" " +
                                                                std::to_wstring(Server::maxPerProcess) + L" " +
                                                                std::to_wstring(kRequestLimit) + L" 300"));
  }
  int answered = 0;
  for (Handle& sender : senders) {
    ASSERT_TRUE(sender.valid());
    ASSERT_EQ(WaitForSingleObject(sender.get(), 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(sender.get(), &code);
    answered += static_cast<int>(code);
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered, static_cast<int>(Server::maxPerSession)) << "every request is served in turn";
  const double grewMiB = static_cast<double>(peak.load() - before) / 1048576.0;
  // Sixteen requests of 8 MiB read at once would take 128 MiB.
  EXPECT_LT(grewMiB, 48.0) << "the server held " << grewMiB << " MiB of requests at once";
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

TEST(PipeFrames, AReaderKeepsWhatArrivesBehindAFrame) {
  const std::wstring name = testPipeName();
  Handle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 20, 1 << 20, 0, nullptr));
  ASSERT_TRUE(server.valid());
  Handle raw = openRaw(name);
  ASSERT_TRUE(raw.valid());
  // Frames shorter and longer than the read-ahead, one empty, all in one write.
  const std::vector<proto::Bytes> messages = {"a", proto::Bytes(), proto::Bytes(5000, 'b'), "cd",
                                              proto::Bytes(300000, 'e'), "f"};
  ASSERT_TRUE(sendRaw(raw.get(), framesJoined(messages)));
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FrameReader reader(4096);
  FrameReader::Limits limits;
  limits.lengthTimeoutMs = 5000;
  limits.bodyTimeoutMs = 5000;
  for (const proto::Bytes& message : messages) {
    proto::Bytes out;
    ASSERT_TRUE(reader.read(server.get(), out, limits, nullptr, io.get()));
    EXPECT_EQ(out.size(), message.size());
    EXPECT_EQ(out, message);
  }
  EXPECT_EQ(reader.pending(), 0u);
  // A length above the limit ends the read.
  proto::Bytes header;
  proto::writeU32(header, 11);
  ASSERT_TRUE(sendRaw(raw.get(), header + "0123456789x"));
  limits.maxLength = 10;
  proto::Bytes out;
  EXPECT_FALSE(reader.read(server.get(), out, limits, nullptr, io.get()));
}

TEST(PipeFrames, ALargeFrameWaitsForItsTurnInTheBudget) {
  FrameBudget budget(3 * FrameBudget::kFreeBytes);
  FrameBudget::Lease small;
  FrameBudget::Lease first;
  FrameBudget::Lease second;
  EXPECT_TRUE(budget.acquire(FrameBudget::kFreeBytes, small)) << "a small frame needs no budget";
  EXPECT_EQ(budget.inUse(), 0u);
  ASSERT_TRUE(budget.acquire(2 * FrameBudget::kFreeBytes, first));
  std::atomic<bool> granted{false};
  std::thread waiter([&] { granted = budget.acquire(2 * FrameBudget::kFreeBytes, second); });
  Sleep(200);
  EXPECT_FALSE(granted.load()) << "it does not fit beside the first";
  first.release();
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.inUse(), 2 * FrameBudget::kFreeBytes);
  // A close ends every wait.
  FrameBudget::Lease third;
  std::atomic<bool> refused{false};
  std::thread closed([&] { refused = !budget.acquire(2 * FrameBudget::kFreeBytes, third); });
  Sleep(200);
  budget.close();
  closed.join();
  EXPECT_TRUE(refused.load());
  second.release();
  EXPECT_EQ(budget.inUse(), 0u);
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
