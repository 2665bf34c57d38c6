// The service's end of the named pipe: several instances always listening, each on a thread of its
// own that serves the connection it admits and then listens again, one request handler for every
// request frame, and connections that subscribed turned into event streams that the service
// broadcasts to. Connections are limited per client process, per session and in all.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "service/pipe_frames.h"
#include "service/wire.h"

namespace corvantis::pipe {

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
  // Ends every connection and every listening thread.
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
  static constexpr std::size_t maxPerProcess = 4;  // a window holds two, a rule job a third
  static constexpr std::size_t maxPerSession = 16;
  static constexpr std::size_t maxConnections = 256;
  static constexpr std::size_t maxQueuedEvents = 4000;
  static constexpr std::size_t kListeningInstances = 16;
  // Below this many listening, an admitted connection starts another listener.
  static constexpr std::size_t kMinListening = 8;
  // What the request frames above FrameBudget::kFreeBytes may hold at once, over every connection.
  static constexpr std::size_t kFrameBudgetBytes = 16777216;

  // How many connections were refused since start (tests and diagnostics).
  std::uint64_t refusedCount() const { return refusals_.load(); }
  // The connections admitted and not yet ended.
  std::size_t connectionCount() const;

 private:
  struct Connection {
    HANDLE pipe = nullptr;  // the instance of the thread that serves it
    std::atomic<bool> busy{false};
    HANDLE ioEvent = nullptr;     // manual reset, the serving thread's
    HANDLE queueEvent = nullptr;  // auto reset, the serving thread's
    ClientInfo info;
    bool subscribed = false;  // guarded by the server lock
    std::mutex queueMutex;
    std::deque<proto::Bytes> queue;  // guarded by queueMutex
  };
  using ConnectionRef = std::shared_ptr<Connection>;
  // A thread that listens on an instance of its own and serves what it admits.
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by the server lock; set as the thread's last act under it
  };

  Handle createInstance(bool first) const;
  // Starts a listening thread on the instance (a new one when empty); false when it cannot.
  bool spawnWorker(Handle instance);
  void workerLoop(Worker* self, Handle instance);
  // Waits for a client on the instance; false on stop or when the instance is unusable.
  bool listen(HANDLE instance, HANDLE event);
  // Admits the client connected to the instance, or refuses it (and says so in the log).
  // `spawn` tells that too few instances listen now.
  ConnectionRef admit(HANDLE instance, HANDLE ioEvent, HANDLE queueEvent, bool& spawn);
  // Serves requests until the client goes, the connection fails or the server stops.
  void serveConnection(Connection& connection);
  void serveEvents(Connection& connection, bool clientWrote);
  static bool isAlive(Connection& connection);

  std::wstring pipeName_;
  std::uint32_t eventStreamKind_ = 2;
  RequestHandler handler_;
  ConnectionCallback callback_;
  IdentityReader identityReader_;
  proto::Bytes tooLargeReply_;
  LocalMemory securityDescriptor_;  // of every instance; made by start
  Handle stopEvent_;                // manual reset
  FrameBudget frameBudget_{kFrameBudgetBytes};
  mutable std::mutex mutex_;
  std::vector<ConnectionRef> live_;  // guarded by mutex_
  std::list<Worker> workers_;        // guarded by mutex_
  std::size_t listeners_ = 0;        // workers listening or about to; guarded by mutex_
  ULONGLONG lastRefusalLog_ = 0;     // guarded by mutex_
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};  // written by start and stop only
};

}  // namespace corvantis::pipe
