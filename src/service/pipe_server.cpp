#include "service/pipe_server.h"

#include <sddl.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "service/process_protection.h"

namespace corvantis::pipe {

namespace {

constexpr DWORD kPipeBufferBytes = 262144;
constexpr std::size_t kRequestChunk = 65536;
constexpr wchar_t kBaseSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// A deadline in GetTickCount64 terms; none when the time-out is -1.
struct Deadline {
  bool set = false;
  ULONGLONG at = 0;
  explicit Deadline(long long timeoutMs) {
    if (timeoutMs >= 0) {
      set = true;
      at = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    }
  }
  DWORD left() const {
    if (!set) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    if (now >= at) return 0;
    return static_cast<DWORD>(std::min<ULONGLONG>(at - now, 2147483647ULL));
  }
};

// True when the stop event is set. Looked at once per frame: a transfer that completes at once
// needs no more calls into the system (ReadFile and WriteFile reset the I/O event themselves), and
// one that waits watches the event itself.
bool stopSet(HANDLE stopEvent) { return stopEvent != nullptr && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

// One overlapped read or write of up to `size` bytes; the number moved, 0 on any failure.
DWORD transfer(HANDLE pipe, bool write, char* data, DWORD size, HANDLE stopEvent, HANDLE ioEvent,
               const Deadline& deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ioEvent;
  DWORD moved = 0;
  const BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                        : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok) {
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    HANDLE waits[2] = {ioEvent, stopEvent};
    const DWORD count = stopEvent != nullptr ? 2 : 1;
    const DWORD wait = WaitForMultipleObjects(count, waits, FALSE, deadline.left());
    if (wait != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
      return 0;
    }
  }
  if (!GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) return 0;
  return moved;
}

// Fills exactly `size` bytes, in as many reads as the pipe gives them.
bool readExactly(HANDLE pipe, char* data, std::size_t size, HANDLE stopEvent, HANDLE ioEvent,
                 const Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x7FFFFFFF));
    const DWORD got = transfer(pipe, false, data + done, want, stopEvent, ioEvent, deadline);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

// The kind of a request: its first four bytes, or 0 when it is shorter.
std::uint32_t requestKind(const proto::Bytes& request) {
  if (request.size() < 4) return 0;
  proto::Reader reader(request);
  return reader.readU32();
}

}  // namespace

bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs) {
  if (stopSet(stopEvent)) return false;
  proto::Bytes frame;
  if (!buildFrame(bytes, frame)) return false;
  const Deadline deadline(timeoutMs);
  std::size_t done = 0;
  while (done < frame.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(frame.size() - done, 0x7FFFFFFF));
    const DWORD put = transfer(pipe, true, frame.data() + done, want, stopEvent, ioEvent, deadline);
    if (put == 0) return false;
    done += put;
  }
  return true;
}

bool readFrame(HANDLE pipe, proto::Bytes& out, std::uint32_t limit, HANDLE stopEvent, HANDLE ioEvent,
               long long lengthTimeoutMs, long long bodyTimeoutMs, std::size_t chunkSize) {
  out.clear();
  if (stopSet(stopEvent)) return false;
  unsigned char header[kFrameHeaderBytes];
  if (!readExactly(pipe, reinterpret_cast<char*>(header), sizeof(header), stopEvent, ioEvent,
                   Deadline(lengthTimeoutMs))) {
    return false;
  }
  const std::uint32_t length = frameLength(header);
  if (!frameLengthAllowed(length, limit)) return false;
  const Deadline bodyDeadline(bodyTimeoutMs);
  if (chunkSize == 0) chunkSize = kRequestChunk;
  while (out.size() < length) {
    // Grow by one chunk at a time, so a claimed length costs nothing until its bytes arrive.
    const std::size_t n = std::min<std::size_t>(chunkSize, length - out.size());
    const std::size_t at = out.size();
    out.resize(at + n);
    if (!readExactly(pipe, out.data() + at, n, stopEvent, ioEvent, bodyDeadline)) return false;
  }
  return true;
}

void readClientIdentity(HANDLE pipe, ClientInfo& info) {
  if (!ImpersonateNamedPipeClient(pipe)) return;
  Handle token;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
  RevertToSelf();
  if (!opened) return;
  info.userSid = service::tokenUserSid(token.get());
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
  // Authenticated users may read and write but not create instances, so nobody but the service's
  // own user and administrators can stand in for the service on this name.
  std::wstring sddl = kBaseSddl;
  const std::wstring own = service::processUserSid();
  if (!own.empty()) sddl += L"(A;;GA;;;" + own + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return Handle();
  }
  LocalMemory descriptorOwner(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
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
  stopEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  reapEvent_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  connectEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle first;
  if (stopEvent_ && reapEvent_ && connectEvent_) first = createInstance(true);
  // The other listening instances exist before start returns, so clients never find the pipe busy.
  spareInstances_.clear();
  if (first) {
    for (std::size_t i = 1; i < kListeningInstances; ++i) spareInstances_.push_back(createInstance(false));
  }
  if (!first) {
    stopEvent_.reset();
    reapEvent_.reset();
    connectEvent_.reset();
    return false;
  }
  acceptThread_ = std::thread(&Server::acceptLoop, this, std::move(first));
  started_ = true;
  return true;
}

void Server::stop() {
  if (!started_) return;
  started_ = false;
  SetEvent(stopEvent_.get());
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<ConnectionRef> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = std::move(live_);
    live_.clear();
    all.insert(all.end(), finished_.begin(), finished_.end());
    finished_.clear();
  }
  for (auto& connection : all) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  all.clear();
  stopEvent_.reset();
  reapEvent_.reset();
  connectEvent_.reset();
}

void Server::reapFinished() {
  std::vector<ConnectionRef> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  for (auto& connection : done) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

namespace {

// One listening instance of the pipe with its pending connect.
struct Listener {
  Handle instance;
  Handle event;  // manual reset, signalled when a client connects
  OVERLAPPED overlapped{};
  bool pending = false;
};

}  // namespace

void Server::acceptLoop(Handle instance) {
  // Several instances listen at once, so a client that connects while the server is busy taking
  // another one finds a free instance instead of a busy pipe.
  std::vector<Listener> listeners(kListeningInstances);
  listeners[0].instance = std::move(instance);
  for (std::size_t i = 1; i < listeners.size(); ++i) listeners[i].instance = std::move(spareInstances_[i - 1]);
  spareInstances_.clear();
  for (Listener& listener : listeners) listener.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  auto endPending = [](Listener& listener) {
    if (!listener.pending) return;
    CancelIoEx(listener.instance.get(), &listener.overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(listener.instance.get(), &listener.overlapped, &ignored, TRUE);
    listener.pending = false;
  };
  auto takeConnected = [this](Listener& listener) {
    try {
      accept(std::move(listener.instance));
    } catch (...) {
    }
    listener.instance.reset();
  };

  for (;;) {
    reapFinished();
    if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) break;
    // Every listener without a pending connect gets an instance and starts listening.
    bool missing = false;
    for (Listener& listener : listeners) {
      while (!listener.pending && listener.event) {
        if (!listener.instance) listener.instance = createInstance(false);
        if (!listener.instance) {
          missing = true;
          break;
        }
        listener.overlapped = OVERLAPPED{};
        listener.overlapped.hEvent = listener.event.get();
        ResetEvent(listener.event.get());
        if (ConnectNamedPipe(listener.instance.get(), &listener.overlapped)) {
          takeConnected(listener);
          continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          takeConnected(listener);
        } else if (error == ERROR_IO_PENDING) {
          listener.pending = true;
        } else {
          listener.instance.reset();
          missing = true;
          break;
        }
      }
    }
    std::vector<HANDLE> waits = {stopEvent_.get(), reapEvent_.get()};
    std::vector<Listener*> waiting;
    for (Listener& listener : listeners) {
      if (!listener.pending) continue;
      waits.push_back(listener.event.get());
      waiting.push_back(&listener);
    }
    const DWORD wait =
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, missing ? 500 : INFINITE);
    if (wait == WAIT_OBJECT_0) break;
    if (wait < WAIT_OBJECT_0 + 2 || wait >= WAIT_OBJECT_0 + waits.size()) continue;
    Listener& listener = *waiting[wait - WAIT_OBJECT_0 - 2];
    DWORD ignored = 0;
    const bool connected = GetOverlappedResult(listener.instance.get(), &listener.overlapped, &ignored, TRUE) != FALSE;
    listener.pending = false;
    if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) break;
    if (connected) {
      takeConnected(listener);
    } else {
      listener.instance.reset();
    }
  }
  for (Listener& listener : listeners) endPending(listener);
}

bool Server::isAlive(Connection& connection) {
  if (!connection.pipe) return false;
  if (connection.busy.load()) return true;
  if (PeekNamedPipe(connection.pipe.get(), nullptr, 0, nullptr, nullptr, nullptr)) return true;
  return GetLastError() != ERROR_BROKEN_PIPE;
}

void Server::accept(Handle instance) {
  auto connection = std::make_shared<Connection>();
  connection->pipe = std::move(instance);
  connection->ioEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  connection->queueEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!connection->ioEvent || !connection->queueEvent) return;
  ULONG pid = 0;
  ULONG session = 0;
  if (GetNamedPipeClientProcessId(connection->pipe.get(), &pid)) connection->info.pid = pid;
  if (GetNamedPipeClientSessionId(connection->pipe.get(), &session)) connection->info.session = session;

  std::size_t sessionCount = 0;
  std::size_t total = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto count = [&](bool onlyAlive) {
      sessionCount = 0;
      total = 0;
      for (auto& other : live_) {
        if (onlyAlive && !isAlive(*other)) continue;
        ++total;
        if (other->info.session == connection->info.session) ++sessionCount;
      }
    };
    count(false);
    // Connections whose client went away but whose thread has not ended yet do not hold a place.
    if (sessionCount >= maxPerSession || total >= maxConnections) count(true);
    if (sessionCount < maxPerSession && total < maxConnections && live_.size() < 2 * maxConnections) {
      live_.push_back(connection);
      try {
        connection->thread = std::thread(&Server::finishConnection, this, connection);
      } catch (...) {
        live_.pop_back();
      }
      return;
    }
  }
  const std::uint64_t refused = ++refusals_;
  const ULONGLONG now = GetTickCount64();
  if (lastRefusalLog_ == 0 || now - lastRefusalLog_ >= 60000) {
    lastRefusalLog_ = now;
    logError(L"Service pipe: too many connections, refused pid " + std::to_wstring(connection->info.pid) +
             L" (session " + std::to_wstring(connection->info.session) + L" has " + std::to_wstring(sessionCount) +
             L" open, " + std::to_wstring(total) + L" in all; the limits are " + std::to_wstring(maxPerSession) +
             L" and " + std::to_wstring(maxConnections) + L"). " + std::to_wstring(refused) +
             L" refused since the pipe was created.");
  }
}

void Server::finishConnection(ConnectionRef connection) {
  try {
    serveConnection(*connection);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connection->pipe.reset();
  auto at = std::find(live_.begin(), live_.end(), connection);
  if (at != live_.end()) {
    live_.erase(at);
    finished_.push_back(connection);
  }
  SetEvent(reapEvent_.get());
}

void Server::serveConnection(Connection& connection) {
  HANDLE pipe = connection.pipe.get();
  proto::Bytes request;
  bool first = true;
  for (;;) {
    if (!readFrame(pipe, request, kRequestLimit, stopEvent_.get(), connection.ioEvent.get(),
                   first ? firstFrameTimeout : -1, bodyTimeout, kRequestChunk)) {
      return;
    }
    connection.busy.store(true);
    if (first) {
      first = false;
      // Read into a copy: the accept thread counts sessions under the server lock meanwhile.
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
        serveEvents(connection);
        return;
      }
      if (!writeFrame(pipe, proto::malformed(), stopEvent_.get(), connection.ioEvent.get(), writeTimeout)) return;
      connection.busy.store(false);
      continue;
    }
    proto::Bytes reply = handler_ ? handler_(connection.info, request) : proto::Bytes();
    if (reply.size() > kMaxMessageBytes) reply = tooLargeReply_;
    if (request.capacity() > kRequestChunk) proto::Bytes().swap(request);
    if (!writeFrame(pipe, reply, stopEvent_.get(), connection.ioEvent.get(), writeTimeout)) return;
    connection.busy.store(false);
  }
}

void Server::serveEvents(Connection& connection) {
  HANDLE pipe = connection.pipe.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.subscribed = true;
  }
  const bool answered = writeFrame(pipe, proto::Bytes(), stopEvent_.get(), connection.ioEvent.get(), writeTimeout);
  if (answered) {
    connection.busy.store(false);
    if (callback_) callback_(connection.info, true);
    Handle readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED watch{};
    char watchByte = 0;
    bool pending = false;
    if (readEvent && writeEvent) {
      // The client never writes on its event stream: a completed read means it wrote or went away.
      watch.hEvent = readEvent.get();
      pending = !ReadFile(pipe, &watchByte, 1, nullptr, &watch) && GetLastError() == ERROR_IO_PENDING;
    }
    while (pending) {
      HANDLE waits[3] = {stopEvent_.get(), readEvent.get(), connection.queueEvent.get()};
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
    SetEvent(connection->queueEvent.get());
  }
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
