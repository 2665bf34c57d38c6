// The service's end of the named pipe: several instances always listening, each on a thread of its
// own that serves the connection it admits and then listens again, one request handler for every
// request frame, and connections that subscribed turned into event streams that the service
// broadcasts to. Connections are limited per client process, per user (across its sessions) and in all.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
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
  bool ownProgram = false;  // the client runs the server's own executable (its window, its commands)
};

// Reads the user and administrator membership of the client. It is asked twice: when the client
// is admitted, before it sent anything (the real reader reads the client process's token then),
// and on the first frame (the real reader impersonates the client for a moment). Tests install
// their own to act as another user.
using IdentityReader = std::function<void(HANDLE pipe, ClientInfo& info)>;
void readClientIdentity(HANDLE pipe, ClientInfo& info);
// The admission's reading: the user, administrator membership and executable of the process
// `info.pid`, which is left as it was where they cannot be read.
void readProcessIdentity(ClientInfo& info);

// The connection places of the pipe. They are counted by user, whatever session its programs run
// in, an elevated process's apart from the same user's others, so one user's programs fill only
// that user's share; of a share, some places are kept for the user's own window (a program of the
// server's own executable); standard users together leave room in all for administrators. A
// client whose user cannot be read has no place: it would count apart from everyone.
struct Places {
  static constexpr std::size_t perProcess = 4;  // a window holds two, a rule job a third
  static constexpr std::size_t perUser = 16;
  static constexpr std::size_t keptForOwnWindow = 4;
  static constexpr std::size_t inAll = 256;
  static constexpr std::size_t keptForAdministrators = 32;
};
enum class PlaceRefusal { None, Process, User, Standard, All, UnknownUser };
// Whether the client may have one more connection beside those held (their clients as admitted).
PlaceRefusal placeRefusal(const std::vector<const ClientInfo*>& held, const ClientInfo& client);
// The key a client's places and frames are counted under: its user and elevation.
std::wstring placeKey(const ClientInfo& client);

// Called by a request handler on a serving thread: the reply is written only `ms` later, after the
// request's memory went back (its user's share of the frame budget stays spent until the reply),
// or at once when the server stops. False, and nothing done, on any other thread.
bool delayReply(std::uint32_t ms);

// What a large frame that found no room in the frame budget in time is answered.
inline constexpr const wchar_t* kBusyText = L"The service is busy: try again in a moment.";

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

  // How long a connection may take over what it sends and reads.
  struct Timeouts {
    long long firstFrameMs = 30000;  // from the connection to its first frame's first byte
    // From a reply to the next frame's first byte (an event stream has none): a connection that
    // asks nothing for this long gives its place back. Longer than any dialog a command keeps its
    // connection through (an approval lasts two minutes).
    long long idleMs = 300000;
    long long frameMs = 10000;  // from a frame's first byte to its end, its wait for the budget left out
    long long writeMs = 30000;
    // A large frame's wait for its turn in the frame budget, and then its later steps' waits
    // together (its time is extended by those, so by this much at most); past it the frame is read
    // past and answered "busy" after busyPauseMs, so that a connection sending large frames again
    // at once has one read no more often than once in both.
    long long budgetWaitMs = 5000;
    std::uint32_t busyPauseMs = 5000;
    // A large frame given room in the budget must bring this many more of its bytes (or its rest)
    // within each window, 64 KiB a second, or the connection ends: a window writes a frame at once,
    // so only a sender that trickles one would keep the room from everyone else.
    long long grantedWindowMs = 2000;
    std::size_t grantedWindowBytes = 131072;
    // And each window at least a tenth of the room the frame holds (at that pace its room would
    // have come in twice its time): a frame that sent much at once and then little keeps no room
    // it cannot finish with, and one that comes at the pace its time asks is read whole.
    long long grantedPaceMs = 20000;
  };
  // Set before start (tests shorten them).
  void setTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  const Timeouts& timeouts() const { return timeouts_; }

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
  static constexpr std::size_t maxPerProcess = Places::perProcess;
  static constexpr std::size_t maxConnections = Places::inAll;
  static constexpr std::size_t maxQueuedEvents = 4000;
  static constexpr std::size_t kListeningInstances = 16;
  // Below this many listening, an admitted connection starts another listener.
  static constexpr std::size_t kMinListening = 8;
  // What the request frames above FrameBudget::kFreeBytes may hold at once, over every connection;
  // one user's at most its share (a largest request), standard users' together at most their pool.
  static constexpr std::size_t kFrameBudgetBytes = 16777216;
  static constexpr std::size_t kFrameShareBytes = kRequestLimit;
  static constexpr std::size_t kStandardFrameBytes = kFrameBudgetBytes / 4 * 3;
  // A large request's first room in the frame budget, and what it holds beyond what has arrived
  // of it once it filled that: a window's request comes at once and takes a step or two, a slow
  // sender's holds what it sent.
  static constexpr std::size_t kFrameStepBytes = 262144;
  // The longest a reply waits on delayReply.
  static constexpr std::uint32_t kLongestReplyDelayMs = 10000;

  // How many connections were refused since start (tests and diagnostics).
  std::uint64_t refusedCount() const { return refusals_.load(); }
  // How many large frames were answered busy since start.
  std::uint64_t busyCount() const { return busyAnswers_.load(); }
  // The frame budget the connections share (tests).
  const FrameBudget& frameBudget() const { return frameBudget_; }
  // The connections admitted and not yet ended.
  std::size_t connectionCount() const;

 private:
  struct Connection {
    HANDLE pipe = nullptr;  // the instance of the thread that serves it
    std::atomic<bool> busy{false};
    HANDLE ioEvent = nullptr;     // manual reset, the serving thread's
    HANDLE queueEvent = nullptr;  // auto reset, the serving thread's
    ClientInfo info;
    ClientInfo admitted;      // as admitted: what its place and its frames count under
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
  // Writes the reply after `delayMs` (ended by a stop); false when the connection is done.
  bool answer(Connection& connection, const proto::Bytes& reply, std::uint32_t delayMs);
  // Says once per user that its connections are refused (the counts are the server's at the time).
  void logRefusal(const ClientInfo& client, PlaceRefusal why, std::uint64_t refused);
  void serveEvents(Connection& connection, bool clientWrote);
  static bool isAlive(Connection& connection);

  std::wstring pipeName_;
  std::uint32_t eventStreamKind_ = 2;
  RequestHandler handler_;
  ConnectionCallback callback_;
  IdentityReader identityReader_;
  Timeouts timeouts_;
  proto::Bytes tooLargeReply_;
  proto::Bytes busyReply_;
  LocalMemory securityDescriptor_;  // of every instance; made by start
  Handle stopEvent_;                // manual reset
  FrameBudget frameBudget_{kFrameBudgetBytes, kFrameShareBytes, kStandardFrameBytes};
  mutable std::mutex mutex_;
  std::vector<ConnectionRef> live_;  // guarded by mutex_
  std::list<Worker> workers_;        // guarded by mutex_
  std::size_t listeners_ = 0;        // workers listening or about to; guarded by mutex_
  std::set<std::wstring> refusalsLogged_;  // place keys; guarded by mutex_
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::uint64_t> busyAnswers_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};  // written by start and stop only
};

}  // namespace corvantis::pipe
