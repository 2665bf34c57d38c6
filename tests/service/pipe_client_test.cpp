/*
 * Drives the pipe client against real named pipes served from this same process: connecting,
 * exchanging messages, breaking off blocked calls, and judging the server by the owner of its
 * pipe. Most tests share a fixture with an echoing server that can hold a request back and a
 * client already connected to it. The tests of cancel and close put a blocking call on a second
 * thread and interrupt it from the first. The last ones build or read the pipe's security
 * descriptor directly.
 */
#include "service/pipe_client.h"

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/handle.h"
#include "service/pipe_server.h"
#include "service/pipe_test_support.h"

namespace corvantis::pipe {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testing_support::testPipeName;

// Larger than two 4 MiB chunks of the client's reader.
constexpr std::size_t kBigReply = 9 * 1024 * 1024 + 3;

// A server whose handler holds "block" requests until the test lets them go.
struct BlockingServer {
  // The handler waits on a shared future, so more than one held request can wait for the same
  // release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server;  // last: stopped before the handler's future goes away

  bool start(const std::wstring& name) {
    return server.start(
        name, 2,
        [this](const ClientInfo&, const proto::Bytes& request) {
          if (request == "block") released.wait();
          if (request == "big") return proto::Bytes(kBigReply, 'q');
          return request;
        },
        nullptr);
  }
  // This body runs before the members are destroyed, so a handler still waiting is let go before
  // the server is stopped; otherwise the stop could wait for it without end.
  ~BlockingServer() {
    try {
      // Throws if a test has already released the handler, and an exception leaving a destructor
      // would end the process.
      release.set_value();
    } catch (...) {
    }
  }
};

// A blocking server on the test's own pipe and one client connected to it.
class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(blocking_.start(name_));
    ASSERT_TRUE(client_.connect(name_, 5000));
  }
  // Members are destroyed in reverse order: the client goes first, then the server it is connected
  // to.
  std::wstring name_ = testPipeName();
  BlockingServer blocking_;
  Client client_;
};

TEST(PipeClient, ConnectToAMissingPipe) {
  const std::wstring name = testPipeName();
  Client client;
  auto began = steady_clock::now();
  EXPECT_FALSE(client.connect(name, 0));
  EXPECT_LT(steady_clock::now() - began, milliseconds(1000)) << "one attempt only";
  EXPECT_FALSE(client.connected.load());

  began = steady_clock::now();
  // With time allowed, connect keeps trying until it is used up. The lower bound is 50 ms short of
  // the 700 to leave room for timer steps, the upper one is loose for a busy machine.
  EXPECT_FALSE(client.connect(name, 700));
  const auto took = steady_clock::now() - began;
  EXPECT_GE(took, milliseconds(650));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(PipeClient, ConnectWaitsForAServerThatStartsLater) {
  const std::wstring name = testPipeName();
  Server server;
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(400));
    server.start(name, 2, [](const ClientInfo&, const proto::Bytes&) { return proto::Bytes("up"); }, nullptr);
  });
  Client client;
  const bool connected = client.connect(name, 5000);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the process.
  starter.join();
  ASSERT_TRUE(connected);
  proto::Bytes reply;
  ASSERT_TRUE(client.transact("x", reply));
  EXPECT_EQ(reply, "up");
}

TEST_F(ConnectedClient, TransactRoundTripAndServerProcess) {
  Client& client = client_;
  const std::wstring& name = name_;
  EXPECT_TRUE(client.connected.load());
  proto::Bytes reply;
  // A reply larger than one 4 MiB chunk arrives whole.
  ASSERT_TRUE(client.transact("big", reply));
  // The reply is 9 MiB and 3 bytes, so it takes two full chunks and a partial third; comparing the
  // content also catches chunks put together wrongly.
  EXPECT_EQ(reply, proto::Bytes(kBigReply, 'q'));
  std::uint32_t pid = 0;
  ASSERT_TRUE(client.serverProcessId(pid));
  EXPECT_EQ(pid, GetCurrentProcessId());

  // Connecting again replaces the connection.
  ASSERT_TRUE(client.connect(name, 5000));
  ASSERT_TRUE(client.transact("again", reply));
  EXPECT_EQ(reply, "again");
  client.close();
  EXPECT_FALSE(client.connected.load());
  EXPECT_FALSE(client.transact("x", reply));
  EXPECT_FALSE(client.serverProcessId(pid));
  // A failed call sets the pid to 0 and does not leave the earlier one standing.
  EXPECT_EQ(pid, 0u);
}

TEST_F(ConnectedClient, CancelInterruptsATransactionAndDisconnects) {
  Client& client = client_;
  auto pending = std::async(std::launch::async, [&] {
    proto::Bytes reply;
    return client.transact("block", reply);
  });
  // Gives the other thread time to send its request and block in the read, so that cancel meets a
  // call in progress.
  std::this_thread::sleep_for(milliseconds(200));
  client.cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(client.connected.load()) << "a failed transaction closes the client";
  const auto began = steady_clock::now();
  proto::Bytes reply;
  EXPECT_FALSE(client.transact("x", reply));
  EXPECT_LT(steady_clock::now() - began, milliseconds(500)) << "no connection: fails at once";
}

TEST_F(ConnectedClient, AfterCancelReadsFailAtOnceUntilReconnected) {
  Client& client = client_;
  const std::wstring& name = name_;
  proto::Bytes reply;
  ASSERT_TRUE(client.transact(proto::message(2), reply));  // an event stream that stays quiet
  // No call is in progress here, so the cancel has to be remembered: reads and writes that start
  // later must fail too, until connect makes a new connection.
  client.cancel();
  EXPECT_TRUE(client.connected.load()) << "cancel leaves the client formally connected";
  const auto began = steady_clock::now();
  proto::Bytes event;
  EXPECT_FALSE(client.readMessage(event));
  EXPECT_FALSE(client.writeMessage("x"));
  EXPECT_LT(steady_clock::now() - began, milliseconds(500));
  ASSERT_TRUE(client.connect(name, 5000));
  ASSERT_TRUE(client.transact("fresh", reply));
  EXPECT_EQ(reply, "fresh");
}

TEST_F(ConnectedClient, CloseInterruptsABlockedReader) {
  Client& client = client_;
  proto::Bytes reply;
  ASSERT_TRUE(client.transact(proto::message(2), reply));
  auto reader = std::async(std::launch::async, [&] {
    proto::Bytes event;
    return client.readMessage(event);
  });
  std::this_thread::sleep_for(milliseconds(200));
  const auto began = steady_clock::now();
  // Called while the other thread is inside readMessage; close has to wake that read and return,
  // not wait for an event that never comes.
  client.close();
  EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(client.connected.load());
}

// Serves one raw pipe instance created with the descriptor text, so the owner can be chosen.
struct OwnedPipe {
  Handle pipe;
  explicit OwnedPipe(const std::wstring& name, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // On failure the pipe stays invalid, which the test checks before it connects.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return;
    }
    // The descriptor comes from LocalAlloc and is freed here on leaving, after the pipe has been
    // created with it.
    LocalMemory owner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // Nothing waits for a connection on this pipe; a client can open the instance as soon as it
    // exists, which is enough to read its owner.
    pipe.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &attributes));
  }
};

std::wstring ownUserSid() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  // Takes the TOKEN_USER structure and the SID it points to, which follows in the same buffer;
  // hence the alignment for a pointer. Every failure in this function gives an empty text.
  alignas(8) unsigned char buffer[128];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  LocalMemory owner(text);
  // The returned string is built from the text before the owner above frees it.
  return text;
}

TEST(PipeClient, ServerIsTrustedOnlyWhenOwnedBySystemOrAdministrators) {
  const std::wstring user = ownUserSid();
  ASSERT_FALSE(user.empty());
  struct Case {
    std::wstring owner;
    bool trusted;
  };
  // BA is the Administrators group. Making it the owner needs a token that may assign it, so an
  // unelevated run stops at the check that the pipe is valid.
  const Case cases[] = {{L"BA", true}, {user, false}};
  int index = 0;
  for (const auto& c : cases) {
    const std::wstring name = testPipeName() + L"." + std::to_wstring(index++);
    // Both pipes grant everyone full access, so the owner is all that differs between the cases.
    OwnedPipe served(name, L"O:" + c.owner + L"D:(A;;GA;;;WD)");
    ASSERT_TRUE(served.pipe.valid()) << GetLastError();
    Client client;
    ASSERT_TRUE(client.connect(name, 2000));
    EXPECT_EQ(client.serverIsTrusted(), c.trusted) << std::string(c.owner.begin(), c.owner.end());
  }
  Client none;
  EXPECT_FALSE(none.serverIsTrusted());
}

// The service's pipe lets authenticated users read and write, never create an instance of their own.
TEST(PipeClient, ServicePipeDoesNotLetUsersCreateInstances) {
  const std::wstring name = testPipeName();
  Server server;
  ASSERT_TRUE(server.start(name, 2, nullptr, nullptr));
  // Read the descriptor through a handle of our own with READ_CONTROL.
  Handle pipe;
  // Tries for about a second, as an open fails while no instance is free to take it.
  for (int attempt = 0; attempt < 50 && !pipe; ++attempt) {
    pipe.reset(CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!pipe) Sleep(20);
  }
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalMemory owner(descriptor);
  ASSERT_NE(dacl, nullptr);
  alignas(8) unsigned char users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(users);
  ASSERT_TRUE(CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, users, &size));
  bool found = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    // Only plain allow entries are read, so the cast to ACCESS_ALLOWED_ACE fits; others are passed
    // over.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (!EqualSid(&ace->SidStart, users)) continue;
    found = true;
    // This right has the same bit as FILE_APPEND_DATA, which is part of FILE_GENERIC_WRITE.
    // Granting users general write access would therefore also let them create instances.
    EXPECT_EQ(ace->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
    EXPECT_EQ(ace->Mask & (GENERIC_ALL | WRITE_DAC | WRITE_OWNER), 0u);
  }
  // Without an entry for authenticated users none of the mask checks ran, so the test is skipped
  // and not counted as passed.
  if (!found) GTEST_SKIP() << "this system keeps no access list on named pipes";
}

}  // namespace
}  // namespace corvantis::pipe
