#include "service/pipe_server.h"

#include <sddl.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/token_user.h"
#include "service/process_protection.h"

namespace corvantis::pipe {

namespace {

constexpr DWORD kPipeBufferBytes = 262144;
constexpr std::size_t kRequestChunk = 65536;
// A request and its length usually arrive in one write: one read takes both.
constexpr std::size_t kReadAhead = 4096;
constexpr wchar_t kBaseSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// The kind of a request: its first four bytes, or 0 when it is shorter.
std::uint32_t requestKind(const proto::Bytes& request) {
  if (request.size() < 4) return 0;
  proto::Reader reader(request);
  return reader.readU32();
}

}  // namespace

void readClientIdentity(HANDLE pipe, ClientInfo& info) {
  if (!ImpersonateNamedPipeClient(pipe)) return;
  Handle token;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
  RevertToSelf();
  if (!opened) return;
  info.userSid = tokenUserSid(token.get());
  alignas(8) unsigned char admins[68];
  DWORD size = sizeof(admins);
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    BOOL member = FALSE;
    if (CheckTokenMembership(token.get(), admins, &member)) info.isAdmin = member != FALSE;
  }
}

bool holderProcessId(const std::wstring& pipeName, std::uint32_t& pid) {
  pid = 0;
  Handle pipe(CreateFileW(pipeName.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                          SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!pipe) return false;
  ULONG serverPid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid)) return false;
  pid = serverPid;
  return pid != 0;
}

Server::Server() = default;

Server::~Server() { stop(); }

Handle Server::createInstance(bool first) const {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), securityDescriptor_.get(), FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return Handle(CreateNamedPipeW(pipeName_.c_str(), openMode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes));
}

bool Server::start(const std::wstring& pipeName, std::uint32_t eventStreamKind, RequestHandler handler,
                   ConnectionCallback callback) {
  if (started_) return true;
  pipeName_ = pipeName;
  eventStreamKind_ = eventStreamKind;
  handler_ = std::move(handler);
  callback_ = std::move(callback);
  // Authenticated users may read and write but not create instances, so nobody but the service's
  // own user and administrators can stand in for the service on this name.
  std::wstring sddl = kBaseSddl;
  const std::wstring own = service::processUserSid();
  if (!own.empty()) sddl += L"(A;;GA;;;" + own + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  securityDescriptor_.reset(descriptor);
  stopEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle first;
  if (stopEvent_) first = createInstance(true);
  if (!first) {
    stopEvent_.reset();
    securityDescriptor_.reset();
    return false;
  }
  // Every listening instance exists before start returns, so clients never find the pipe busy.
  std::vector<Handle> instances;
  instances.push_back(std::move(first));
  for (std::size_t i = 1; i < kListeningInstances; ++i) instances.push_back(createInstance(false));
  stopping_ = false;
  frameBudget_.open();
  started_ = true;
  for (Handle& instance : instances) {
    if (instance) spawnWorker(std::move(instance));
  }
  return true;
}

void Server::stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  SetEvent(stopEvent_.get());
  frameBudget_.close();
  for (;;) {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(workers_);
    }
    if (all.empty()) break;
    for (Worker& worker : all) {
      if (worker.thread.joinable()) worker.thread.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
    listeners_ = 0;
  }
  stopEvent_.reset();
  securityDescriptor_.reset();
}

bool Server::spawnWorker(Handle instance) {
  std::list<Worker> ended;
  bool spawned = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    try {
      worker->thread = std::thread(&Server::workerLoop, this, worker, std::move(instance));
      ++listeners_;
      spawned = true;
    } catch (...) {
      workers_.pop_back();
    }
  }
  // Threads that ended are joined outside the lock; each took it for the last time already.
  for (Worker& worker : ended) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  return spawned;
}

bool Server::listen(HANDLE instance, HANDLE event) {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (ConnectNamedPipe(instance, &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error == ERROR_NO_DATA) {
      // A client came and went before we listened: its end is cut and we listen again.
      if (!DisconnectNamedPipe(instance)) return false;
      continue;
    }
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {event, stopEvent_.get()};
    const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD ignored = 0;
    if (wait != WAIT_OBJECT_0) {
      CancelIoEx(instance, &overlapped);
      GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
      return false;
    }
    return GetOverlappedResult(instance, &overlapped, &ignored, FALSE) != FALSE;
  }
}

void Server::workerLoop(Worker* self, Handle instance) {
  Handle listenEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle queueEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  bool counted = true;  // spawnWorker counted this thread among the listeners
  while (listenEvent && ioEvent && queueEvent && !stopping_) {
    if (!instance) instance = createInstance(false);
    if (!instance) {
      WaitForSingleObject(stopEvent_.get(), 500);
      continue;
    }
    if (!listen(instance.get(), listenEvent.get())) {
      // Unusable, or the server stops: a new instance after a moment.
      instance.reset();
      WaitForSingleObject(stopEvent_.get(), 50);
      continue;
    }
    bool spawn = false;
    ConnectionRef connection = admit(instance.get(), ioEvent.get(), queueEvent.get(), spawn);
    if (!connection) {
      // Refused: the client's end is cut and the same instance listens again.
      DisconnectNamedPipe(instance.get());
      continue;
    }
    counted = false;
    if (spawn) spawnWorker(Handle());
    try {
      serveConnection(*connection);
    } catch (...) {
    }
    bool listenAgain = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto at = std::find(live_.begin(), live_.end(), connection);
      if (at != live_.end()) live_.erase(at);
      listenAgain = !stopping_ && listeners_ < kListeningInstances;
      if (listenAgain) {
        ++listeners_;
        counted = true;
      }
    }
    // On stop the instance is closed as it is, so a client can still read the last events.
    if (stopping_) break;
    DisconnectNamedPipe(instance.get());
    if (!listenAgain) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (counted && listeners_ > 0) --listeners_;
  self->done = true;
}

bool Server::isAlive(Connection& connection) {
  if (connection.pipe == nullptr) return false;
  if (connection.busy.load()) return true;
  if (PeekNamedPipe(connection.pipe, nullptr, 0, nullptr, nullptr, nullptr)) return true;
  return GetLastError() != ERROR_BROKEN_PIPE;
}

Server::ConnectionRef Server::admit(HANDLE instance, HANDLE ioEvent, HANDLE queueEvent, bool& spawn) {
  spawn = false;
  auto connection = std::make_shared<Connection>();
  connection->pipe = instance;
  connection->ioEvent = ioEvent;
  connection->queueEvent = queueEvent;
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(instance, &pid)) connection->info.pid = pid;
  std::size_t processCount = 0;
  std::size_t sessionCount = 0;
  std::size_t total = 0;
  const auto countProcess = [&] {
    processCount = 0;
    for (auto& other : live_) {
      if (other->info.pid == connection->info.pid) ++processCount;
    }
  };
  bool logRefusal = false;
  bool fits = false;
  {
    // A process over its share is refused at once: that costs a churning client the least time
    // of the threads that listen for everyone else.
    std::lock_guard<std::mutex> lock(mutex_);
    countProcess();
    fits = processCount < maxPerProcess;
  }
  ULONG session = 0;
  if (fits && GetNamedPipeClientSessionId(instance, &session)) connection->info.session = session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto count = [&](bool onlyAlive) {
      processCount = 0;
      sessionCount = 0;
      total = 0;
      for (auto& other : live_) {
        if (onlyAlive && !isAlive(*other)) continue;
        ++total;
        if (other->info.session == connection->info.session) ++sessionCount;
        if (other->info.pid == connection->info.pid) ++processCount;
      }
    };
    auto withinLimits = [&] {
      return processCount < maxPerProcess && sessionCount < maxPerSession && total < maxConnections &&
             live_.size() < 2 * maxConnections;
    };
    if (fits) {
      count(false);
      // Connections whose client went away but whose thread has not ended yet do not hold a place
      // of the session.
      if (!withinLimits()) count(true);
      fits = withinLimits();
    } else {
      countProcess();
    }
    if (fits) {
      live_.push_back(connection);
      --listeners_;
      spawn = listeners_ < kMinListening && !stopping_;
      return connection;
    }
    const ULONGLONG now = GetTickCount64();
    if (lastRefusalLog_ == 0 || now - lastRefusalLog_ >= 60000) {
      lastRefusalLog_ = now;
      logRefusal = true;
    }
  }
  const std::uint64_t refused = ++refusals_;
  if (logRefusal) {
    const std::wstring who = L"Service pipe: too many connections, refused pid " + std::to_wstring(connection->info.pid);
    const std::wstring since = L" " + std::to_wstring(refused) + L" refused since the pipe was created.";
    if (processCount >= maxPerProcess) {
      logError(who + L" (it has " + std::to_wstring(processCount) + L" open; one program may have " +
               std::to_wstring(maxPerProcess) + L")." + since);
    } else {
      logError(who + L" (session " + std::to_wstring(connection->info.session) + L" has " +
               std::to_wstring(sessionCount) + L" open, " + std::to_wstring(total) + L" in all; the limits are " +
               std::to_wstring(maxPerSession) + L" and " + std::to_wstring(maxConnections) + L")." + since);
    }
  }
  return nullptr;
}

void Server::serveConnection(Connection& connection) {
  HANDLE pipe = connection.pipe;
  FrameReader reader(kReadAhead);
  FrameReader::Limits limits;
  limits.maxLength = kRequestLimit;
  limits.bodyTimeoutMs = bodyTimeout;
  limits.chunkSize = kRequestChunk;
  proto::Bytes request;
  bool first = true;
  while (!stopping_) {
    FrameBudget::Lease lease;
    limits.lengthTimeoutMs = first ? firstFrameTimeout : -1;
    if (!reader.read(pipe, request, limits, stopEvent_.get(), connection.ioEvent, &frameBudget_, &lease)) return;
    connection.busy.store(true);
    if (first) {
      first = false;
      // Read into a copy: other connections count sessions under the server lock meanwhile.
      ClientInfo identity = connection.info;
      identity.identityRead = true;
      if (identityReader_) {
        identityReader_(pipe, identity);
      } else {
        readClientIdentity(pipe, identity);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connection.info = std::move(identity);
    }
    if (requestKind(request) == eventStreamKind_) {
      // The subscription is the kind alone; anything after it is not one.
      if (request.size() == 4) {
        serveEvents(connection, reader.pending() > 0);
        return;
      }
      if (!writeFrame(pipe, proto::malformed(), stopEvent_.get(), connection.ioEvent, writeTimeout)) return;
      connection.busy.store(false);
      continue;
    }
    proto::Bytes reply = handler_ ? handler_(connection.info, request) : proto::Bytes();
    if (reply.size() > kMaxMessageBytes) reply = tooLargeReply_;
    // A large request's memory goes back to the budget before the reply is written.
    if (request.capacity() > kRequestChunk) proto::Bytes().swap(request);
    lease.release();
    if (!writeFrame(pipe, reply, stopEvent_.get(), connection.ioEvent, writeTimeout)) return;
    connection.busy.store(false);
  }
}

void Server::serveEvents(Connection& connection, bool clientWrote) {
  HANDLE pipe = connection.pipe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.subscribed = true;
  }
  const bool answered = writeFrame(pipe, proto::Bytes(), stopEvent_.get(), connection.ioEvent, writeTimeout);
  if (answered) {
    connection.busy.store(false);
    if (callback_) callback_(connection.info, true);
    Handle readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED watch{};
    char watchByte = 0;
    bool pending = false;
    // The client never writes on its event stream: a completed read means it wrote or went away.
    if (readEvent && writeEvent && !clientWrote) {
      watch.hEvent = readEvent.get();
      pending = !ReadFile(pipe, &watchByte, 1, nullptr, &watch) && GetLastError() == ERROR_IO_PENDING;
    }
    while (pending) {
      HANDLE waits[3] = {stopEvent_.get(), readEvent.get(), connection.queueEvent};
      if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) break;
      std::deque<proto::Bytes> batch;
      {
        std::lock_guard<std::mutex> lock(connection.queueMutex);
        batch.swap(connection.queue);
      }
      bool written = true;
      for (const auto& message : batch) {
        if (!writeFrame(pipe, message, stopEvent_.get(), writeEvent.get(), writeTimeout)) {
          written = false;
          break;
        }
      }
      if (!written) break;
    }
    if (pending) {
      DWORD ignored = 0;
      CancelIoEx(pipe, &watch);
      GetOverlappedResult(pipe, &watch, &ignored, TRUE);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.subscribed = false;
  }
  if (answered && callback_) callback_(connection.info, false);
}

void Server::broadcast(const proto::Bytes& message) { broadcast(message, {}); }

void Server::broadcast(const proto::Bytes& message, const std::function<bool(const ClientInfo&)>& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& connection : live_) {
    if (!connection->subscribed) continue;
    if (to && !to(connection->info)) continue;
    {
      std::lock_guard<std::mutex> queueLock(connection->queueMutex);
      connection->queue.push_back(message);
      while (connection->queue.size() > maxQueuedEvents) connection->queue.pop_front();
    }
    SetEvent(connection->queueEvent);
  }
}

std::size_t Server::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

std::vector<ClientInfo> Server::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ClientInfo> list;
  for (const auto& connection : live_) {
    if (connection->subscribed) list.push_back(connection->info);
  }
  return list;
}

}  // namespace corvantis::pipe
