// The service's end of the named pipe: several instances always listening, one thread per connection,
// one request handler for every request frame, and connections that subscribed turned into event
// streams that the service broadcasts to. Also the overlapped frame I/O both ends of the pipe use.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "service/wire.h"

namespace corvantis::pipe {

// Writes one frame. The stop event (may be null) and the time-out (-1 for none) end the write early.
bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs);
// Reads one frame of at most `limit` bytes, growing the buffer one chunk at a time. The length has
// its own deadline; the body's deadline counts from the arrival of the length.
bool readFrame(HANDLE pipe, proto::Bytes& out, std::uint32_t limit, HANDLE stopEvent, HANDLE ioEvent,
               long long lengthTimeoutMs, long long bodyTimeoutMs, std::size_t chunkSize);

// Who is at the other end of one connection. The dispatcher decides what a caller may do from it:
// a non-administrator is limited to its own session, and an unread identity (empty SID) is no
// administrator.
struct ClientInfo {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  std::wstring userSid;
  bool isAdmin = false;
  bool identityRead = false;
};

// Reads the user and administrator membership of the client from the pipe; the real reader
// impersonates the client for a moment. Tests install their own to act as another user.
using IdentityReader = std::function<void(HANDLE pipe, ClientInfo& info)>;
void readClientIdentity(HANDLE pipe, ClientInfo& info);

// The process that serves the pipe of that name; false when none does or it cannot be asked.
bool holderProcessId(const std::wstring& pipeName, std::uint32_t& pid);

class Server {
 public:
  using RequestHandler = std::function<proto::Bytes(const ClientInfo& client, const proto::Bytes& request)>;
  using ConnectionCallback = std::function<void(const ClientInfo& client, bool connected)>;

  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Sent in place of a reply over 64 MiB; set before start.
  void setTooLargeReply(proto::Bytes reply) { tooLargeReply_ = std::move(reply); }
  // Replaces how client identities are read (tests); set before start. Empty: the real reader.
  void setIdentityReader(IdentityReader reader) { identityReader_ = std::move(reader); }

  // True when the server runs (also when it already ran). False when another process already
  // serves a pipe of that name or no instance can be made.
  bool start(const std::wstring& pipeName, std::uint32_t eventStreamKind, RequestHandler handler,
             ConnectionCallback callback);
  // Ends every connection and the accept thread.
  void stop();
  // Between a successful start and stop.
  bool running() const { return started_; }
  // Queues the message on every event stream; never writes on the calling thread.
  void broadcast(const proto::Bytes& message);
  // The same, only to the event streams whose client `to` accepts (called under the server lock,
  // so it must not call back into the server).
  void broadcast(const proto::Bytes& message, const std::function<bool(const ClientInfo&)>& to);
  // The event-stream connections, in order of acceptance.
  std::vector<ClientInfo> clients() const;

  // Fixed limits (public so tests and logs can name them).
  static constexpr long long firstFrameTimeout = 30000;
  static constexpr long long bodyTimeout = 10000;
  static constexpr long long writeTimeout = 30000;
  static constexpr std::size_t maxPerSession = 16;
  static constexpr std::size_t maxConnections = 256;
  static constexpr std::size_t maxQueuedEvents = 4000;
  static constexpr std::size_t kListeningInstances = 4;

  // How many connections were refused since start (tests and diagnostics).
  std::uint64_t refusedCount() const { return refusals_.load(); }

 private:
  struct Connection {
    Handle pipe;
    std::atomic<bool> busy{false};
    Handle ioEvent;     // manual reset
    Handle queueEvent;  // auto reset
    ClientInfo info;
    bool subscribed = false;  // guarded by the server lock
    std::mutex queueMutex;
    std::deque<proto::Bytes> queue;  // guarded by queueMutex
    std::thread thread;
  };
  using ConnectionRef = std::shared_ptr<Connection>;

  Handle createInstance(bool first) const;
  void acceptLoop(Handle instance);
  void reapFinished();
  void accept(Handle instance);
  void finishConnection(ConnectionRef connection);
  void serveConnection(Connection& connection);
  void serveEvents(Connection& connection);
  static bool isAlive(Connection& connection);

  std::wstring pipeName_;
  std::uint32_t eventStreamKind_ = 2;
  RequestHandler handler_;
  ConnectionCallback callback_;
  IdentityReader identityReader_;
  proto::Bytes tooLargeReply_;
  Handle stopEvent_;     // manual reset
  Handle reapEvent_;     // auto reset
  Handle connectEvent_;  // manual reset
  std::vector<Handle> spareInstances_;  // made by start, taken over by the accept thread
  ULONGLONG lastRefusalLog_ = 0;  // accept thread only
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<ConnectionRef> live_;      // guarded by mutex_
  std::vector<ConnectionRef> finished_;  // guarded by mutex_
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<bool> started_{false};  // written by start and stop only
};

}  // namespace corvantis::pipe
