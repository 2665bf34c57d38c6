#include "service/pipe_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <psapi.h>

#include "core/handle.h"
#include "core/log.h"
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

// A server end with buffers of 1 MiB, as the frame reader's tests read from, and a raw client end.
struct FramePipe {
  Handle server;
  Handle raw;
  explicit FramePipe(const std::wstring& name)
      : server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 20, 1 << 20, 0, nullptr)),
        raw(server.valid() ? openRaw(name) : Handle()) {}
  bool valid() const { return server.valid() && raw.valid(); }
};

// What the frame reader's tests read with: a length within 5 s, the frame within `bodyTimeoutMs`.
FrameReader::Limits readerLimits(long long bodyTimeoutMs) {
  FrameReader::Limits limits;
  limits.lengthTimeoutMs = 5000;
  limits.bodyTimeoutMs = bodyTimeoutMs;
  return limits;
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
  EXPECT_EQ(reads.load(), 2) << "the identity is read on admission and on the first request, not after";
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
  const Case cases[] = {{"opening and closing", 0}, {"also holding a user's worth", static_cast<int>(Places::perUser)}};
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

TEST(PipeServer, ConnectionsAreLimitedPerProcessAndPerUser) {
  // The real identities: under Wine every process is the same elevated user, and this process runs
  // the server's own executable, so its clients are the user's own window.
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
  EXPECT_TRUE(served(window)) << "another process of the user still gets in";
  window.close();

  // Other programs of the user that fill what its programs may hold, each within its share: the
  // next one is refused, while the user's own window still gets the places kept for it.
  std::vector<std::unique_ptr<ChurningProgram>> others;
  const std::size_t othersMay = Places::perUser - Places::keptForOwnWindow;
  for (std::size_t left = othersMay - Server::maxPerProcess; left > 0;) {
    const std::size_t held = std::min(left, Server::maxPerProcess);
    others.push_back(std::make_unique<ChurningProgram>(name, 0, static_cast<int>(held)));
    left -= held;
  }
  ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == othersMay; }, started));
  const std::uint64_t refusedBefore = echo.server.refusedCount();
  ChurningProgram extra(name, 0, 1);
  ASSERT_TRUE(eventually([&] { return echo.server.refusedCount() == refusedBefore + 1; }, started))
      << "closed without any reply";
  EXPECT_EQ(echo.server.connectionCount(), othersMay);
  std::vector<std::unique_ptr<Client>> own;
  for (std::size_t i = 0; i < Places::keptForOwnWindow; ++i) {
    own.push_back(std::make_unique<Client>());
    EXPECT_TRUE(served(*own.back())) << "the own window's place " << i;
  }

  // A program that went away frees its places.
  greedy.reset();
  ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == othersMay; }, started))
      << "the extra program took a freed place";
}

// Who may have one more connection, beside the connections held (their clients as admitted).
TEST(PipePlaces, CountedByUserAcrossSessionsWithRoomKept) {
  const auto client = [](std::uint32_t pid, const wchar_t* sid, bool admin = false, bool own = false,
                         std::uint32_t session = 1) {
    ClientInfo info;
    info.pid = pid;
    info.session = session;
    info.userSid = sid;
    info.isAdmin = admin;
    info.ownProgram = own;
    return info;
  };
  const wchar_t* const user = L"S-1-5-21-1-2-3-1001";
  const wchar_t* const other = L"S-1-5-21-1-2-3-1002";
  // `count` connections of the one client, each program with a process's worth.
  const auto many = [&](std::size_t count, std::uint32_t firstPid, const wchar_t* sid, bool admin, bool own,
                        std::uint32_t session = 1) {
    std::vector<ClientInfo> made;
    for (std::size_t i = 0; i < count; ++i) {
      made.push_back(client(firstPid + static_cast<std::uint32_t>(i / Places::perProcess), sid, admin, own, session));
    }
    return made;
  };
  const auto joined = [](std::vector<ClientInfo> first, const std::vector<ClientInfo>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  // `count` connections of programs that are each a user of their own, in another session.
  const auto crowd = [&](std::size_t count, bool admin) {
    std::vector<ClientInfo> made = many(count, 1000, L"", admin, false, 7);
    for (ClientInfo& info : made) info.userSid = L"S-1-5-21-9-9-9-" + std::to_wstring(info.pid);
    return made;
  };
  const std::size_t othersMay = Places::perUser - Places::keptForOwnWindow;
  const std::size_t standardMay = Places::inAll - Places::keptForAdministrators;
  struct Case {
    const char* name;
    std::vector<ClientInfo> held;
    ClientInfo asking;
    PlaceRefusal expected;
  };
  const Case cases[] = {
      {"a process's share", many(Places::perProcess, 100, user, false, false), client(100, user), PlaceRefusal::Process},
      {"the user's other programs' share", many(othersMay, 100, user, false, false), client(900, user),
       PlaceRefusal::User},
      {"the user's own window beside them", many(othersMay, 100, user, false, false), client(900, user, false, true),
       PlaceRefusal::None},
      {"the user's whole share", many(Places::perUser, 100, user, false, true), client(900, user, false, true),
       PlaceRefusal::User},
      {"another user of the session", many(othersMay, 100, user, false, false), client(900, other),
       PlaceRefusal::None},
      {"the user's SID in other letters", many(othersMay, 100, L"s-1-5-21-1-2-3-1001", false, false),
       client(900, user), PlaceRefusal::User},
      {"the same user elevated", many(othersMay, 100, user, false, false), client(900, user, true),
       PlaceRefusal::None},
      {"the same user in another session", many(othersMay, 100, user, false, false),
       client(900, user, false, false, 2), PlaceRefusal::User},
      {"the user's programs in two sessions", joined(many(othersMay / 2, 100, user, false, false, 1),
                                                     many(othersMay - othersMay / 2, 200, user, false, false, 2)),
       client(900, user, false, false, 2), PlaceRefusal::User},
      {"a user that cannot be read", {}, client(900, L""), PlaceRefusal::UnknownUser},
      {"a user that cannot be read, elevated", {}, client(900, L"", true), PlaceRefusal::UnknownUser},
      {"standard users' places in all", crowd(standardMay, false), client(900, user), PlaceRefusal::Standard},
      {"an administrator beside them", crowd(standardMay, false), client(900, user, true), PlaceRefusal::None},
      {"every place", crowd(Places::inAll, true), client(900, user, true), PlaceRefusal::All},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const ClientInfo*> held;
    for (const ClientInfo& info : c.held) held.push_back(&info);
    EXPECT_EQ(placeRefusal(held, c.asking), c.expected);
  }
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
  // Each program is an administrator of its own: neither a user's places nor its share of the
  // budget, only the budget as a whole, keeps their requests from being read at once.
  server.setIdentityReader([](HANDLE, ClientInfo& info) {
    info.userSid = L"S-1-5-21-1-2-3-" + std::to_wstring(info.pid);
    info.isAdmin = true;
  });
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
  // Programs send 8 MiB requests on every connection they may have at once, each request
  // unfinished for a moment, so that all of them would be held together.
  constexpr int kPrograms = 4;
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
  EXPECT_EQ(answered, kPrograms * static_cast<int>(Server::maxPerProcess)) << "every request is served in turn";
  EXPECT_EQ(server.busyCount(), 0u);
  const double grewMiB = static_cast<double>(peak.load() - before) / 1048576.0;
  // Sixteen requests of 8 MiB read at once would take 128 MiB.
  EXPECT_LT(grewMiB, 48.0) << "the server held " << grewMiB << " MiB of requests at once";
}

// A connection that sends a frame a byte at a time is ended at the frame's time-out, one that sends
// nothing at the first frame's or, after a reply, at the idle time-out; an event stream stays.
TEST(PipeServer, AConnectionThatTricklesOrSaysNothingGivesItsPlaceBack) {
  Server::Timeouts timeouts;
  timeouts.firstFrameMs = 900;
  timeouts.frameMs = 600;
  timeouts.idleMs = 1200;
  enum class Does { Nothing, TricklesAFirstFrame, TricklesAfterARequest, SilentAfterARequest, Listens };
  struct Case {
    const char* name;
    Does does;
    long long endsAfterMs;  // -1: not ended
  };
  const Case cases[] = {
      {"nothing at all", Does::Nothing, timeouts.firstFrameMs},
      {"a first frame a byte at a time", Does::TricklesAFirstFrame, timeouts.frameMs},
      {"a frame a byte at a time after a request", Does::TricklesAfterARequest, timeouts.frameMs},
      {"nothing after a request", Does::SilentAfterARequest, timeouts.idleMs},
      {"an event stream", Does::Listens, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = testPipeName() + L"." + std::to_wstring(static_cast<int>(c.does));
    EchoServer echo;
    echo.server.setTimeouts(timeouts);
    ASSERT_TRUE(echo.start(name));
    Handle raw = openRaw(name);
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == 1; })) << "admitted";
    Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (c.does == Does::TricklesAfterARequest || c.does == Does::SilentAfterARequest || c.does == Does::Listens) {
      ASSERT_TRUE(sendRaw(raw.get(), framesJoined({kindOnly(c.does == Does::Listens ? kSubscribe : 3)})));
      proto::Bytes reply;
      ASSERT_TRUE(readFrame(raw.get(), reply, kReplyLimit, nullptr, io.get(), 5000, 5000, 65536));
    }
    // The clock of each case starts here: at the connection, after the reply, or with the frame's
    // first byte, which comes now and then one every 100 ms.
    const auto began = std::chrono::steady_clock::now();
    std::atomic<bool> trickling{c.does == Does::TricklesAFirstFrame || c.does == Does::TricklesAfterARequest};
    std::thread trickler([&] {
      proto::Bytes frame;
      buildFrame(proto::Bytes(1000, 't'), frame);
      for (std::size_t at = 0; trickling.load() && at < frame.size(); ++at) {
        if (!sendRaw(raw.get(), frame.substr(at, 1))) break;
        Sleep(100);
      }
    });
    const long long limit = c.endsAfterMs < 0 ? 2 * timeouts.idleMs : c.endsAfterMs + 3000;
    const bool ended = eventually([&] { return echo.server.connectionCount() == 0; }, std::chrono::milliseconds(limit));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    trickling = false;
    trickler.join();
    if (c.endsAfterMs < 0) {
      EXPECT_FALSE(ended) << "ended after " << spent.count() << " ms";
      continue;
    }
    EXPECT_TRUE(ended) << "still open after " << spent.count() << " ms";
    EXPECT_GE(spent.count(), c.endsAfterMs - 150) << "ended before its time-out";
  }
}

// A large frame that finds no room in the frame budget within the wait's bound is read past and
// answered busy, and the connection goes on; the frame that held the room is answered as usual. The
// user's share is one, whichever of its sessions its frames come from.
TEST(PipeServer, ALargeFrameWithoutRoomInTimeIsAnsweredBusy) {
  struct Case {
    const char* name;
    std::uint32_t waitingSession;  // the holding connection's is 1
  };
  const Case cases[] = {{"the user's other connection", 1}, {"the user's connection of another session", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = testPipeName() + L"." + std::to_wstring(c.waitingSession);
    Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Server server;
    Server::Timeouts timeouts;
    timeouts.budgetWaitMs = 300;
    timeouts.busyPauseMs = 100;
    server.setTimeouts(timeouts);
    // Every connection of this process is one standard user's, admitted in the session the test
    // names before it connects.
    std::atomic<std::uint32_t> session{1};
    server.setIdentityReader([&](HANDLE, ClientInfo& info) {
      info.userSid = L"S-1-5-21-1-2-3-1001";
      info.isAdmin = false;
      if (!info.identityRead) info.session = session.load();
    });
    // The first frame holds the user's whole share until the test lets its handler go.
    ASSERT_TRUE(server.start(
        name, kSubscribe,
        [&](const ClientInfo&, const proto::Bytes& request) {
          if (request.size() == Server::kFrameShareBytes) WaitForSingleObject(release.get(), 10000);
          return std::to_string(request.size());
        },
        nullptr));
    Client holding;
    ASSERT_TRUE(holding.connect(name, 5000));
    proto::Bytes held;
    std::thread first([&] { holding.transact(proto::Bytes(Server::kFrameShareBytes, 'h'), held); });
    ASSERT_TRUE(eventually([&] { return server.frameBudget().inUse() == Server::kFrameShareBytes; }));

    session = c.waitingSession;
    Client waiting;
    ASSERT_TRUE(waiting.connect(name, 5000));
    proto::Bytes reply;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(waiting.transact(proto::Bytes(200000, 'w'), reply));
    const auto spent = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(reply, proto::errorReply(kBusyText));
    EXPECT_GE(spent, std::chrono::milliseconds(380)) << "the wait's bound and the busy answer's pause";
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_EQ(server.busyCount(), 1u);
    ASSERT_TRUE(waiting.transact("small", reply)) << "the connection goes on";
    EXPECT_EQ(reply, "5");

    SetEvent(release.get());
    first.join();
    EXPECT_EQ(held, std::to_string(Server::kFrameShareBytes));
    EXPECT_EQ(server.frameBudget().inUse(), 0u);
  }
}

// One user's connections fill one user's places, whichever sessions its programs run in; a
// connection whose user cannot be read is refused, and its refusals are logged once.
TEST(PipeServer, AUsersPlacesAreOneAcrossItsSessionsAndAnUnreadUserHasNone) {
  const std::wstring name = testPipeName();
  EchoServer echo;
  // Each admission is a program of its own (a process's share apart), of the user's two sessions
  // in turn; or of a user that cannot be read.
  std::atomic<std::uint32_t> admitted{0};
  std::atomic<bool> unread{false};
  echo.server.setIdentityReader([&](HANDLE, ClientInfo& info) {
    if (info.identityRead) return;
    const std::uint32_t n = admitted++;
    info.pid = 50000 + n;
    info.session = 1 + n % 2;
    info.userSid = unread.load() ? L"" : L"S-1-5-21-1-2-3-1001";
    info.isAdmin = false;
    info.ownProgram = false;
  });
  ASSERT_TRUE(echo.start(name));
  std::uint64_t firstLine = 0;
  std::uint64_t nextLine = 0;
  Log::instance().linesSince(0, firstLine, nextLine);

  const std::size_t othersMay = Places::perUser - Places::keptForOwnWindow;
  std::vector<Handle> held;
  for (std::size_t i = 0; i < othersMay; ++i) {
    held.push_back(openRaw(name));
    ASSERT_TRUE(held.back().valid());
  }
  ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == othersMay; }))
      << echo.server.connectionCount() << " admitted";
  ASSERT_EQ(echo.server.refusedCount(), 0u);
  std::vector<Handle> refused;
  refused.push_back(openRaw(name));
  EXPECT_TRUE(eventually([&] { return echo.server.refusedCount() == 1; })) << "the user's share is full";
  EXPECT_EQ(echo.server.connectionCount(), othersMay);

  // A user that cannot be read, though there is room for every other user.
  held.resize(othersMay / 2);
  ASSERT_TRUE(eventually([&] { return echo.server.connectionCount() == othersMay / 2; }));
  unread = true;
  constexpr std::uint64_t kUnread = 3;
  for (std::uint64_t i = 0; i < kUnread; ++i) refused.push_back(openRaw(name));
  EXPECT_TRUE(eventually([&] { return echo.server.refusedCount() == 1 + kUnread; }))
      << echo.server.refusedCount() << " refused";
  EXPECT_EQ(echo.server.connectionCount(), othersMay / 2) << "no unread user was admitted";
  std::size_t lines = 0;
  for (const LogLine& line : Log::instance().linesSince(nextLine, firstLine, nextLine)) {
    if (line.text.find(L"its user could not be read") != std::wstring::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << "the unread users' refusals are logged once";
}

// A handler's delay of its reply (a refusal's pause) comes after the request's memory went back to
// the budget, while its user's share stays spent until the reply; a stop ends the delay at once.
// Off a serving thread nothing is delayed.
TEST(PipeServer, ARepliesDelayComesAfterItsFrameWentBackAndAStopEndsIt) {
  EXPECT_FALSE(delayReply(100)) << "not a serving thread";
  const std::wstring name = testPipeName();
  std::atomic<bool> handled{false};
  std::wstring key;
  Server server;
  ASSERT_TRUE(server.start(
      name, kSubscribe,
      [&](const ClientInfo& client, const proto::Bytes&) {
        key = placeKey(client);
        EXPECT_TRUE(delayReply(30000)) << "a serving thread";
        handled = true;
        return proto::Bytes("refused");
      },
      nullptr));
  Client client;
  ASSERT_TRUE(client.connect(name, 5000));
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    proto::Bytes reply;
    answered = client.transact(proto::Bytes(1048576, 'r'), reply) && reply == "refused";
  });
  ASSERT_TRUE(eventually([&] { return handled.load(); }));
  Sleep(100);
  EXPECT_FALSE(answered.load()) << "the reply waits";
  EXPECT_EQ(server.frameBudget().inUse(), 0u) << "the frame's memory is back";
  EXPECT_GT(server.frameBudget().heldBy(key), 0u) << "its user's share is spent until the reply";

  const auto began = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "the delay ended with the stop";
  asking.join();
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
  FramePipe pipe(name);
  ASSERT_TRUE(pipe.valid());
  // Frames shorter and longer than the read-ahead, one empty, all in one write.
  const std::vector<proto::Bytes> messages = {"a", proto::Bytes(), proto::Bytes(5000, 'b'), "cd",
                                              proto::Bytes(300000, 'e'), "f"};
  ASSERT_TRUE(sendRaw(pipe.raw.get(), framesJoined(messages)));
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FrameReader reader(4096);
  FrameReader::Limits limits = readerLimits(5000);
  for (const proto::Bytes& message : messages) {
    proto::Bytes out;
    ASSERT_TRUE(reader.read(pipe.server.get(), out, limits, nullptr, io.get()));
    EXPECT_EQ(out.size(), message.size());
    EXPECT_EQ(out, message);
  }
  EXPECT_EQ(reader.pending(), 0u);
  // A length above the limit ends the read.
  proto::Bytes header;
  proto::writeU32(header, 11);
  ASSERT_TRUE(sendRaw(pipe.raw.get(), header + "0123456789x"));
  limits.maxLength = 10;
  proto::Bytes out;
  EXPECT_FALSE(reader.read(pipe.server.get(), out, limits, nullptr, io.get()));
}

TEST(PipeFrames, ALargeFrameWaitsForItsTurnInTheBudget) {
  using Grant = FrameBudget::Grant;
  FrameBudget budget(3 * FrameBudget::kFreeBytes);
  FrameBudget::Lease small;
  FrameBudget::Lease first;
  FrameBudget::Lease second;
  EXPECT_EQ(budget.acquire(FrameBudget::kFreeBytes, small), Grant::Given) << "a small frame needs no budget";
  EXPECT_EQ(budget.inUse(), 0u);
  ASSERT_EQ(budget.acquire(2 * FrameBudget::kFreeBytes, first), Grant::Given);
  std::atomic<bool> granted{false};
  std::thread waiter([&] { granted = budget.acquire(2 * FrameBudget::kFreeBytes, second) == Grant::Given; });
  Sleep(200);
  EXPECT_FALSE(granted.load()) << "it does not fit beside the first";
  first.release();
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.inUse(), 2 * FrameBudget::kFreeBytes);
  // A close ends every wait.
  FrameBudget::Lease third;
  std::atomic<bool> refused{false};
  std::thread closed([&] { refused = budget.acquire(2 * FrameBudget::kFreeBytes, third) == Grant::Closed; });
  Sleep(200);
  budget.close();
  closed.join();
  EXPECT_TRUE(refused.load());
  second.release();
  EXPECT_EQ(budget.inUse(), 0u);
}

// The holders of the budget's tests, and the room they ask for in units.
namespace budget_cases {
using Grant = FrameBudget::Grant;
using Holder = FrameBudget::Holder;
constexpr std::size_t kUnit = 2 * FrameBudget::kFreeBytes;
const Holder kUserA{L"a", false};
const Holder kUserB{L"b", false};
const Holder kUserC{L"c", false};
const Holder kUserD{L"d", false};
const Holder kAdmin{L"admin|elevated", true};
const Holder kAdmin2{L"admin2|elevated", true};
}  // namespace budget_cases

// Who gets room in the budget, and when: each holder at most its share, standard users together at
// most their pool, holders in turn, a wait with a bound that ends busy, and a refused frame's
// memory free at once while its holder's share stays spent.
TEST(PipeFrames, EachUserHoldsAtMostAShareOfTheBudgetAndTakesItsTurn) {
  using namespace budget_cases;
  const Holder& user = kUserA;
  const Holder& other = kUserB;
  const Holder& third = kUserC;
  const Holder& admin = kAdmin;
  // Four units in all, two a holder, three for the standard users together.
  const auto budget = [] { return std::make_unique<FrameBudget>(4 * kUnit, 2 * kUnit, 3 * kUnit); };
  struct Held {
    Holder holder;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    Held asking;
    Grant expected;  // within a short wait
  };
  const Case cases[] = {
      {"within the holder's share", {{user, kUnit}}, {user, kUnit}, Grant::Given},
      {"past the holder's share", {{user, 2 * kUnit}}, {user, kUnit}, Grant::Busy},
      {"another user beside a full share", {{user, 2 * kUnit}}, {other, kUnit}, Grant::Given},
      {"past the standard pool", {{user, 2 * kUnit}, {other, kUnit}}, {third, kUnit}, Grant::Busy},
      {"an administrator beside the standard pool", {{user, 2 * kUnit}, {other, kUnit}}, {admin, kUnit}, Grant::Given},
      {"past the whole budget", {{user, 2 * kUnit}, {admin, 2 * kUnit}}, {other, kUnit}, Grant::Busy},
      {"a frame larger than a share waits for a whole share", {}, {user, 5 * kUnit}, Grant::Given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = budget();
    std::vector<std::unique_ptr<FrameBudget::Lease>> leases;
    for (const Held& held : c.held) {
      leases.push_back(std::make_unique<FrameBudget::Lease>());
      ASSERT_EQ(tested->acquire(held.bytes, *leases.back(), held.holder, 0), Grant::Given);
    }
    FrameBudget::Lease lease;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(tested->acquire(c.asking.bytes, lease, c.asking.holder, 100), c.expected);
    if (c.expected == Grant::Busy) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(90)) << "the wait had its bound";
    }
  }

  // Turns: once a holder's frame is given room, its next frame waits behind another holder's that
  // asked meanwhile, though that one asked later.
  {
    auto tested = budget();
    FrameBudget::Lease first;
    ASSERT_EQ(tested->acquire(2 * kUnit, first, user, 0), Grant::Given);
    std::mutex mutex;
    std::vector<std::wstring> order;
    FrameBudget::Lease leases[3];
    std::vector<std::thread> waiters;
    const auto ask = [&](const Holder& holder, FrameBudget::Lease& lease) {
      waiters.emplace_back([&] {
        if (tested->acquire(2 * kUnit, lease, holder, 5000) != Grant::Given) return;
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(holder.key);
      });
      Sleep(100);
    };
    const auto given = [&](std::size_t count) {
      return eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == count;
      });
    };
    ask(user, leases[0]);
    ask(user, leases[1]);
    ask(other, leases[2]);
    first.release();
    ASSERT_TRUE(given(1));
    leases[0].release();
    ASSERT_TRUE(given(2));
    leases[2].release();
    ASSERT_TRUE(given(3));
    for (std::thread& waiter : waiters) waiter.join();
    for (FrameBudget::Lease& lease : leases) lease.release();
    EXPECT_EQ(order, (std::vector<std::wstring>{user.key, other.key, user.key}));
  }

  // A refused frame gives its memory back at once; its holder's share only with the release.
  {
    auto tested = budget();
    FrameBudget::Lease refused;
    ASSERT_EQ(tested->acquire(2 * kUnit, refused, user, 0), Grant::Given);
    refused.returnMemory();
    EXPECT_EQ(tested->inUse(), 0u);
    EXPECT_EQ(tested->heldBy(user.key), 2 * kUnit);
    FrameBudget::Lease lease;
    EXPECT_EQ(tested->acquire(kUnit, lease, user, 50), Grant::Busy) << "the user's share is still spent";
    EXPECT_EQ(tested->acquire(2 * kUnit, lease, other, 0), Grant::Given) << "the memory is everyone's again";
    lease.release();
    refused.release();
    EXPECT_EQ(tested->heldBy(user.key), 0u);
    EXPECT_EQ(tested->acquire(2 * kUnit, lease, user, 0), Grant::Given);
  }
}

// The line of frames waiting for room, step by step: room goes first to the holders that hold
// none, then in the order of the holders' places, to every first frame that fits, a frame that
// does not fit is passed only within the room its pool spares beside it (so it is given room once
// the frames before it are done), and a holder whose first frame gives up waiting loses its place.
// A frame given room in steps holds only what it was given; its holder's next frame waits until it
// has all its room, and no step is given that would leave no frame being read the room for its rest.
// A grow that may take more takes all of that where it fits, else what it needs.
TEST(PipeFrames, TheLineGivesRoomToWhatFitsAndStarvesNoFrame) {
  using namespace budget_cases;
  // Eight units in all, four a holder, six for the standard users together.
  enum class Op { Ask, Grow, Release, Given, Waits, Busy, Holds };
  struct Step {
    Op op;
    int lease;
    Holder holder = {};
    std::size_t units = 0;  // an ask's frame, what a grow asks its room to be, or what a lease holds
    long long waitMs = 20000;
    std::size_t firstUnits = 0;  // an ask's first step; 0: all of it at once
    std::size_t upToUnits = 0;   // what a grow may take its room to where that fits
  };
  const auto ask = [](int lease, const Holder& holder, std::size_t units, long long waitMs = 20000) {
    return Step{Op::Ask, lease, holder, units, waitMs};
  };
  // A frame of `units` given room `first` units at a time at first.
  const auto stepped = [](int lease, const Holder& holder, std::size_t units, std::size_t first) {
    return Step{Op::Ask, lease, holder, units, 20000, first};
  };
  const auto grow = [](int lease, std::size_t units, long long waitMs = 20000) {
    return Step{Op::Grow, lease, {}, units, waitMs};
  };
  const auto growUpTo = [](int lease, std::size_t units, std::size_t upTo) {
    return Step{Op::Grow, lease, {}, units, 20000, 0, upTo};
  };
  const auto holds = [](int lease, std::size_t units) { return Step{Op::Holds, lease, {}, units}; };
  const auto release = [](int lease) { return Step{Op::Release, lease}; };
  const auto given = [](int lease) { return Step{Op::Given, lease}; };
  const auto waits = [](int lease) { return Step{Op::Waits, lease}; };
  const auto busy = [](int lease) { return Step{Op::Busy, lease}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a frame short of the standard pool lets another user's smaller frame pass",
       {ask(0, kUserA, 4), given(0), ask(1, kUserB, 4), waits(1), ask(2, kUserC, 1), given(2), waits(1), release(0),
        given(1)}},
      {"the frames passing a waiting frame hold at most what its pool spares beside it",
       {ask(0, kUserA, 3), given(0), ask(1, kUserB, 4), waits(1), ask(2, kUserC, 1), given(2), ask(3, kUserD, 2),
        waits(3), release(0), given(1), waits(3), release(2), given(3)}},
      {"a frame passed again and again is given room once the frames before it are done",
       {ask(0, kUserA, 3), given(0), ask(1, kUserB, 4), waits(1), ask(2, kUserC, 1), given(2), release(2),
        ask(3, kUserC, 1), given(3), ask(4, kUserD, 2), waits(4), release(0), given(1), waits(4), release(3),
        given(4)}},
      {"a frame short of the whole budget lets a smaller one pass within what the budget spares",
       {ask(0, kAdmin, 4), given(0), ask(1, kAdmin2, 3), given(1), ask(2, kUserA, 4), waits(2), ask(3, kUserB, 1),
        given(3), ask(4, kUserC, 1), waits(4), release(0), given(2), waits(4), release(3), given(4)}},
      {"a frame short of its own holder's share keeps no one waiting",
       {ask(0, kUserA, 4), given(0), ask(1, kUserA, 1), waits(1), ask(2, kUserB, 2), given(2), release(0), given(1)}},
      {"a holder's next frame waits behind the holders that waited meanwhile",
       {ask(0, kUserA, 4), given(0), ask(1, kUserA, 4), ask(2, kUserA, 4), ask(3, kUserB, 4), waits(1), waits(3),
        release(0), given(1), waits(2), waits(3), release(1), given(3), waits(2), release(3), given(2)}},
      {"a holder whose first frame gives up waiting loses its place",
       {ask(0, kUserC, 4), given(0), ask(1, kUserD, 2), given(1), ask(2, kUserA, 2, 2000), ask(3, kUserA, 2),
        ask(4, kUserB, 2), busy(2), release(1), given(4), waits(3), release(4), given(3)}},
      {"a holder that holds no room goes before one that holds some, though that one waited longer",
       {ask(0, kUserA, 2), given(0), ask(1, kUserC, 2), given(1), ask(2, kUserD, 2), given(2), ask(3, kUserA, 2),
        waits(3), ask(4, kUserB, 2), waits(4), release(1), given(4), waits(3), release(2), given(3)}},
      {"a frame given room in steps holds what it was given, and its holder's next frame waits for it",
       {stepped(0, kUserA, 4, 1), given(0), ask(1, kUserA, 1), waits(1), ask(2, kUserB, 4), given(2), grow(0, 2),
        given(0), grow(0, 4), waits(0), waits(1), release(2), given(0), waits(1), release(0), given(1)}},
      {"a frame read behind a waiting one is given the rest of its room, which it gives back once read",
       {ask(0, kUserC, 3), given(0), ask(1, kUserB, 4), waits(1), stepped(2, kUserA, 3, 1), given(2), grow(2, 2),
        given(2), grow(2, 3), given(2), release(0), waits(1), release(2), given(1)}},
      {"no step is given that would leave no frame being read the room for its rest",
       {stepped(0, kUserA, 4, 2), given(0), stepped(1, kUserB, 4, 2), given(1), grow(0, 3), given(0), grow(1, 3),
        waits(1), grow(0, 4), given(0), waits(1), release(0), given(1)}},
      {"a grow that waits out its bound gives its room back",
       {ask(0, kUserC, 4), given(0), stepped(1, kUserA, 4, 1), given(1), grow(1, 3, 1500), busy(1), ask(2, kUserB, 2),
        given(2)}},
      {"a grow takes the most it may where that fits, else what it needs",
       {stepped(0, kUserA, 4, 1), given(0), growUpTo(0, 2, 4), given(0), holds(0, 4), stepped(1, kUserB, 4, 1),
        given(1), growUpTo(1, 2, 4), given(1), holds(1, 2), release(0), growUpTo(1, 3, 4), given(1), holds(1, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBudget budget(8 * kUnit, 4 * kUnit, 6 * kUnit);
    constexpr int kLeases = 5;
    FrameBudget::Lease leases[kLeases];
    std::atomic<int> results[kLeases];
    bool asked[kLeases] = {};
    for (auto& result : results) result = -1;
    std::vector<std::thread> threads;
    // Every ask and grow is either answered or in line before the next step.
    const auto settled = [&] {
      return eventually([&] {
        std::size_t open = 0;
        for (int i = 0; i < kLeases; ++i) open += asked[i] && results[i].load() == -1 ? 1 : 0;
        return open == budget.waiting();
      });
    };
    int at = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(at++));
      switch (step.op) {
        case Op::Ask:
        case Op::Grow:
          asked[step.lease] = true;
          results[step.lease] = -1;
          threads.emplace_back([&, step] {
            FrameBudget::Lease& lease = leases[step.lease];
            const Grant grant =
                step.op == Op::Grow ? budget.grow(lease, step.units * kUnit, step.waitMs, step.upToUnits * kUnit)
                                    : budget.acquire(step.units * kUnit, lease, step.holder, step.waitMs,
                                                     step.firstUnits > 0 ? step.firstUnits * kUnit : SIZE_MAX);
            results[step.lease] = static_cast<int>(grant);
          });
          ASSERT_TRUE(settled());
          break;
        case Op::Release:
          leases[step.lease].release();
          ASSERT_TRUE(settled());
          break;
        case Op::Given:
          EXPECT_TRUE(eventually([&] { return results[step.lease].load() == static_cast<int>(Grant::Given); }))
              << "lease " << step.lease << ": " << results[step.lease].load();
          break;
        case Op::Waits:
          EXPECT_EQ(results[step.lease].load(), -1) << "lease " << step.lease << " is still in line";
          break;
        case Op::Busy:
          EXPECT_TRUE(eventually([&] { return results[step.lease].load() == static_cast<int>(Grant::Busy); }))
              << "lease " << step.lease << ": " << results[step.lease].load();
          ASSERT_TRUE(settled());
          break;
        case Op::Holds:
          EXPECT_EQ(leases[step.lease].bytes(), step.units * kUnit) << "lease " << step.lease;
          break;
      }
    }
    budget.close();
    for (std::thread& thread : threads) thread.join();
    for (FrameBudget::Lease& lease : leases) lease.release();
    EXPECT_EQ(budget.inUse(), 0u);
  }
}

// A grant or a give-back wakes the frames it gave room to, not every frame that waits: many
// holders' frames wait, room for a few of them comes back again and again, and each waiting frame
// wakes about once, when its turn came.
TEST(PipeFrames, AGrantWakesOnlyTheFramesGivenRoom) {
  using namespace budget_cases;
  constexpr std::size_t kWaiting = 40;
  FrameBudget budget(4 * kUnit);
  FrameBudget::Lease full;
  ASSERT_EQ(budget.acquire(4 * kUnit, full, kUserA, 0), Grant::Given);
  std::vector<std::unique_ptr<FrameBudget::Lease>> leases;
  for (std::size_t i = 0; i < kWaiting; ++i) leases.push_back(std::make_unique<FrameBudget::Lease>());
  std::atomic<std::size_t> given{0};
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiters.emplace_back([&, i] {
      const Holder holder{L"user" + std::to_wstring(i), false};
      if (budget.acquire(4 * kUnit, *leases[i], holder, 60000) == Grant::Given) ++given;
    });
  }
  ASSERT_TRUE(eventually([&] { return budget.waiting() == kWaiting; }, std::chrono::seconds(10)));
  const std::uint64_t before = budget.wakeups();
  full.release();
  // Each frame given room gives it back at once: one grant after another, kWaiting in all.
  for (std::size_t done = 0; done < kWaiting; ++done) {
    ASSERT_TRUE(eventually([&] { return given.load() > done; }, std::chrono::seconds(10))) << done << " given";
    for (auto& lease : leases) {
      if (lease->bytes() > 0) {
        lease->release();
        break;
      }
    }
  }
  for (std::thread& waiter : waiters) waiter.join();
  const std::uint64_t wakeups = budget.wakeups() - before;
  std::printf("%zu frames given room one after another woke %llu times\n", kWaiting,
              static_cast<unsigned long long>(wakeups));
  EXPECT_LE(wakeups, 2 * kWaiting) << "a grant woke frames it gave no room to";
  EXPECT_EQ(budget.inUse(), 0u);
}

// A large frame given room must keep coming: one written at once, or in pieces each within the
// window, is read whole; one trickled in ends within the window, long before the frame's own
// time-out, and so does one that stops half way.
TEST(PipeFrames, AFrameGivenRoomEndsWhenItsBytesStopComing) {
  constexpr std::size_t kLength = 1048576;
  constexpr long long kWindowMs = 1000;
  constexpr std::size_t kWindowBytes = 65536;
  enum class Sends { AtOnce, InPieces, Trickled, StopsHalfWay };
  struct Case {
    const char* name;
    Sends sends;
    bool read;
  };
  const Case cases[] = {{"at once", Sends::AtOnce, true},
                        {"in pieces each within the window", Sends::InPieces, true},
                        {"a byte at a time", Sends::Trickled, false},
                        {"half of it, then nothing", Sends::StopsHalfWay, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = testPipeName() + L"." + std::to_wstring(static_cast<int>(c.sends));
    FramePipe pipe(name);
    ASSERT_TRUE(pipe.valid());
    proto::Bytes frame;
    ASSERT_TRUE(buildFrame(proto::Bytes(kLength, 'f'), frame));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      switch (c.sends) {
        case Sends::AtOnce:
          sendRaw(pipe.raw.get(), frame);
          break;
        case Sends::InPieces:
          for (std::size_t at = 0; sending.load() && at < frame.size(); at += 2 * kWindowBytes) {
            if (!sendRaw(pipe.raw.get(), frame.substr(at, 2 * kWindowBytes))) break;
            Sleep(kWindowMs / 10);
          }
          break;
        case Sends::Trickled:
          if (!sendRaw(pipe.raw.get(), frame.substr(0, 8))) break;
          for (std::size_t at = 8; sending.load() && at < frame.size(); ++at) {
            if (!sendRaw(pipe.raw.get(), frame.substr(at, 1))) break;
            Sleep(20);
          }
          break;
        case Sends::StopsHalfWay:
          sendRaw(pipe.raw.get(), frame.substr(0, frame.size() / 2));
          break;
      }
    });
    Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    FrameBudget budget(4 * kLength);
    FrameBudget::Lease lease;
    FrameReader reader(4096);
    FrameReader::Limits limits = readerLimits(30000);
    limits.grantedWindowMs = kWindowMs;
    limits.grantedWindowBytes = kWindowBytes;
    proto::Bytes out;
    const auto began = std::chrono::steady_clock::now();
    const bool read = reader.read(pipe.server.get(), out, limits, nullptr, io.get(), &budget, &lease);
    const auto spent = std::chrono::steady_clock::now() - began;
    sending = false;
    CancelIoEx(pipe.raw.get(), nullptr);
    sender.join();
    EXPECT_EQ(read, c.read);
    if (c.read) {
      EXPECT_EQ(out.size(), kLength);
    } else {
      EXPECT_GE(spent, std::chrono::milliseconds(kWindowMs - 50)) << "the window's bound";
      EXPECT_LT(spent, std::chrono::milliseconds(limits.bodyTimeoutMs / 3)) << "long before the frame's time-out";
    }
  }
}

// A frame given room in steps may wait for each later step while the budget is full, and those
// waits together are bounded as its first wait is: room that comes back a little at a time, each
// part sooner than the bound, keeps no frame (and its time) going on and on; it is read past busy.
TEST(PipeFrames, AFramesStepsWaitInAllNoLongerThanItsTurn) {
  constexpr std::size_t kUnit = 2 * FrameBudget::kFreeBytes;
  constexpr long long kWaitMs = 1000;
  constexpr DWORD kEveryMs = 700;
  const std::wstring name = testPipeName();
  FramePipe pipe(name);
  ASSERT_TRUE(pipe.valid());
  FrameBudget budget(8 * kUnit);
  // Another holder's frames hold all but a step of the budget and give it back 1, 2 and 4 units at a
  // time, each kEveryMs after the one before: a step grown by doubling waited less than the bound
  // each time.
  const FrameBudget::Holder other{L"other", false};
  FrameBudget::Lease others[3];
  const std::size_t units[3] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(budget.acquire(units[i] * kUnit, others[i], other, 0), FrameBudget::Grant::Given);
  proto::Bytes frame;
  ASSERT_TRUE(buildFrame(proto::Bytes(8 * kUnit, 'f'), frame));
  std::thread sender([&] { sendRaw(pipe.raw.get(), frame); });
  std::thread giver([&] {
    for (FrameBudget::Lease& lease : others) {
      Sleep(kEveryMs);
      lease.release();
    }
  });
  Handle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  FrameBudget::Lease lease;
  const FrameBudget::Holder holder{L"reader", false};
  FrameReader reader(4096);
  FrameReader::Limits limits = readerLimits(5000);
  limits.budgetWaitMs = kWaitMs;
  limits.budgetStep = kUnit;
  proto::Bytes out;
  const auto began = std::chrono::steady_clock::now();
  const bool read = reader.read(pipe.server.get(), out, limits, nullptr, io.get(), &budget, &lease, &holder);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  giver.join();
  sender.join();
  std::printf("the frame %s after %lld ms\n", read ? "was read" : reader.busy() ? "was read past busy" : "ended",
              static_cast<long long>(spent.count()));
  EXPECT_FALSE(read);
  EXPECT_TRUE(reader.busy());
  EXPECT_GE(spent.count(), kWaitMs - 50) << "its steps' waits had their bound";
  EXPECT_LT(spent.count(), 2 * kEveryMs) << "its steps waited more than the bound in all";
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
