/*
 * Runs the service's named pipe on a pool of threads that block. start builds the pipe's security
 * and first instances and hands each to a workerLoop, which goes round through listen, admit and
 * serveConnection, and on into serveEvents once a client subscribes. mutex_ guards the admitted
 * connections, the workers and the count of listeners, while each event stream has its own queue,
 * filled by broadcast and emptied by the serving thread. One manual reset event ends the waits,
 * and stop joins the threads before it frees the handles they use.
 */
#include "service/pipe_server.h"

#include <sddl.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/token_user.h"
#include "service/process_protection.h"
#include "service/sessions.h"

namespace corvantis::pipe {

namespace {

constexpr DWORD kPipeBufferBytes = 262144;
constexpr std::size_t kRequestChunk = 65536;
// A request and its length usually arrive in one write: one read takes both.
constexpr std::size_t kReadAhead = 4096;
// The mask for authenticated users leaves out bit 0x4, which on a pipe is the right to create an
// instance; start appends an entry for the service's own user.
constexpr wchar_t kBaseSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// Where a serving thread notes how long its reply waits; null on every other thread.
thread_local std::uint32_t* replyDelay = nullptr;

// Notes the reply delays asked for on this thread while it lives.
class ReplyDelayScope {
 public:
  // Keeps the address of the caller's variable, so that variable must outlive the scope. A handler
  // that throws still clears the pointer. Scopes do not nest: the inner one would leave null
  // behind.
  explicit ReplyDelayScope(std::uint32_t& delay) { replyDelay = &delay; }
  ~ReplyDelayScope() { replyDelay = nullptr; }
  ReplyDelayScope(const ReplyDelayScope&) = delete;
  ReplyDelayScope& operator=(const ReplyDelayScope&) = delete;
};

// The token must be an impersonation token, which is what CheckTokenMembership accepts. A group
// that is present but not enabled does not count, and a failed call reads as no administrator.
bool isAdministrator(HANDLE token) {
  alignas(8) unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         CheckTokenMembership(token, admins, &member) && member != FALSE;
}

// The kind of a request: its first four bytes, or 0 when it is shorter.
std::uint32_t requestKind(const proto::Bytes& request) {
  if (request.size() < 4) return 0;
  proto::Reader reader(request);
  return reader.readU32();
}

}  // namespace

// Works on the serving thread itself, and only after something was read from the pipe: Windows
// refuses to impersonate a pipe client before that.
void readClientIdentity(HANDLE pipe, ClientInfo& info) {
  if (!ImpersonateNamedPipeClient(pipe)) return;
  Handle token;
  // TRUE has the access check made against the process's own identity instead of the impersonated
  // one, which may lack the right to open the token.
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
  RevertToSelf();
  if (!opened) return;
  info.userSid = tokenUserSid(token.get());
  info.isAdmin = isAdministrator(token.get());
}

void readProcessIdentity(ClientInfo& info) {
  // A pid that was never read is 0, which OpenProcess refuses: the SID stays empty and
  // placeRefusal then answers UnknownUser.
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.pid));
  if (!process) return;
  Handle token;
  if (OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put())) {
    info.userSid = tokenUserSid(token.get());
    // Membership is asked of an impersonation token; a filtered administrator's is no member.
    Handle asked;
    if (DuplicateToken(token.get(), SecurityIdentification, asked.put())) info.isAdmin = isAdministrator(asked.get());
  }
  static const std::wstring own = pathKey(service::ownExecutable());
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  // The length goes in as the buffer's size and comes back as the characters written without the
  // terminator, so the string is cut to it before its key is compared.
  if (!own.empty() && QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) {
    image.resize(length);
    info.ownProgram = pathKey(image) == own;
  }
}

// The suffix splits one SID into two counts: a user may hold 16 connections from ordinary programs
// and another 16 from elevated ones.
std::wstring placeKey(const ClientInfo& client) {
  return toLower(client.userSid) + (client.isAdmin ? L"|elevated" : L"");
}

// Pure counting over the list it is given, so the caller must hold the lock that keeps those
// clients in place. The process count goes by pid alone, the user counts by placeKey. The first
// limit reached names the refusal.
PlaceRefusal placeRefusal(const std::vector<const ClientInfo*>& held, const ClientInfo& client) {
  if (client.userSid.empty()) return PlaceRefusal::UnknownUser;
  const std::wstring key = placeKey(client);
  std::size_t process = 0;
  std::size_t user = 0;
  std::size_t userOthers = 0;  // of the user's, those not of its own window's executable
  std::size_t standard = 0;
  for (const ClientInfo* other : held) {
    if (other->pid == client.pid) ++process;
    if (!other->isAdmin) ++standard;
    if (placeKey(*other) != key) continue;
    ++user;
    if (!other->ownProgram) ++userOthers;
  }
  if (process >= Places::perProcess) return PlaceRefusal::Process;
  if (user >= Places::perUser) return PlaceRefusal::User;
  // With 16 places and 4 kept, a user's other programs stop at 12. A thirteenth is refused even
  // though only 12 are taken, while the user's own window still gets in until all 16 are.
  if (!client.ownProgram && userOthers >= Places::perUser - Places::keptForOwnWindow) return PlaceRefusal::User;
  if (held.size() >= Places::inAll) return PlaceRefusal::All;
  if (!client.isAdmin && standard >= Places::inAll - Places::keptForAdministrators) return PlaceRefusal::Standard;
  return PlaceRefusal::None;
}

// The longest wish wins and is capped: 3000, then 20000, then 500 leaves 10000. A later call
// cannot shorten an earlier one.
bool delayReply(std::uint32_t ms) {
  if (replyDelay == nullptr) return false;
  *replyDelay = std::max(*replyDelay, std::min(ms, Server::kLongestReplyDelayMs));
  return true;
}

bool holderProcessId(const std::wstring& pipeName, std::uint32_t& pid) {
  pid = 0;
  // This opens a real client connection, which takes up a listening instance until the handle
  // closes. The anonymous level keeps whoever serves the name from acting as the caller.
  Handle pipe(CreateFileW(pipeName.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                          SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!pipe) return false;
  ULONG serverPid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid)) return false;
  pid = serverPid;
  return pid != 0;
}

Server::Server() : busyReply_(proto::errorReply(kBusyText)) {}

Server::~Server() { stop(); }

// For the first instance the flag makes creation fail when the name already exists, which is how
// start learns that another process serves it. Overlapped mode lets each connect, read and write
// be waited for together with the stop event.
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
  // A second call while running changes nothing: its name, handler and callback are ignored.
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
  // Manual reset, because every worker waits on it and it has to stay set until the last one has
  // seen it.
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
  // Cleared before any worker is spawned, since spawnWorker refuses and workerLoop ends while it
  // is set.
  stopping_ = false;
  frameBudget_.open();
  started_ = true;
  for (Handle& instance : instances) {
    if (instance) spawnWorker(std::move(instance));
  }
  return true;
}

// Must not be called from a request handler or the connection callback: those run on the threads
// joined here, and a thread cannot join itself.
void Server::stop() {
  if (!started_) return;
  started_ = false;
  {
    // spawnWorker tests the flag under the same lock, so a new worker is either in the list before
    // the swap below or is not started at all.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  SetEvent(stopEvent_.get());
  frameBudget_.close();
  for (;;) {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The workers are joined without the lock, because each takes it once more to end. Swapping
      // a list moves no nodes, so the Worker pointer each thread holds stays valid.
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

// Also clears away workers that are done, so their threads do not pile up between start and stop.
// If the thread cannot be created, its entry is removed and the listener count stays as it was.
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
      // Created under the lock: the new thread needs the same lock to set done, so it cannot be
      // collected before its handle is stored here.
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
    // The client connected between the creation of the instance and this call, which is a success.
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
      // The OVERLAPPED lives on this stack, so the cancelled operation must be waited out before
      // returning, or the system could write into a dead frame.
      CancelIoEx(instance, &overlapped);
      GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
      return false;
    }
    return GetOverlappedResult(instance, &overlapped, &ignored, FALSE) != FALSE;
  }
}

// Each round either listens or serves, and counted records whether this thread is in listeners_ at
// the moment. The three events belong to the thread and are reused for each connection it serves.
void Server::workerLoop(Worker* self, Handle instance) {
  Handle listenEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle queueEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  bool counted = true;  // spawnWorker counted this thread among the listeners
  while (listenEvent && ioEvent && queueEvent && !stopping_) {
    if (!instance) instance = createInstance(false);
    if (!instance) {
      // A pause before the next try that a stop cuts short.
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
    // admit took this thread out of the count when it gave the connection a place.
    counted = false;
    if (spawn) spawnWorker(Handle());
    try {
      // An exception from the handler or the callback ends only this connection; if it left the
      // thread function, the whole process would terminate.
      serveConnection(*connection);
    } catch (...) {
    }
    bool listenAgain = false;
    {
      // The connection leaves live_ before its pipe is cut and before this thread's handles close:
      // isAlive and broadcast use those raw handles under this lock.
      std::lock_guard<std::mutex> lock(mutex_);
      auto at = std::find(live_.begin(), live_.end(), connection);
      if (at != live_.end()) live_.erase(at);
      // The pool shrinks here: after a burst, threads return to listening until 16 do, and the
      // rest end.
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
  // Covers a thread that leaves while still listening, such as on stop or when an event could not
  // be created.
  if (counted && listeners_ > 0) --listeners_;
  self->done = true;
}

bool Server::isAlive(Connection& connection) {
  if (connection.pipe == nullptr) return false;
  // While a request is being handled the connection keeps its place, even if its client has
  // already gone.
  if (connection.busy.load()) return true;
  if (PeekNamedPipe(connection.pipe, nullptr, 0, nullptr, nullptr, nullptr)) return true;
  return GetLastError() != ERROR_BROKEN_PIPE;
}

// Decides in two locked steps with the identity read between them, since opening tokens under the
// lock would hold up every other connection. The places are therefore counted anew in the second
// step, where the connection also enters live_.
Server::ConnectionRef Server::admit(HANDLE instance, HANDLE ioEvent, HANDLE queueEvent, bool& spawn) {
  spawn = false;
  auto connection = std::make_shared<Connection>();
  connection->pipe = instance;
  connection->ioEvent = ioEvent;
  connection->queueEvent = queueEvent;
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(instance, &pid)) connection->info.pid = pid;
  PlaceRefusal refusal = PlaceRefusal::None;
  {
    // A process over its share is refused at once: that costs a churning client the least time
    // of the threads that listen for everyone else.
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t processCount = 0;
    for (auto& other : live_) {
      if (other->admitted.pid == connection->info.pid) ++processCount;
    }
    if (processCount >= Places::perProcess) refusal = PlaceRefusal::Process;
  }
  if (refusal == PlaceRefusal::None) {
    ULONG session = 0;
    if (GetNamedPipeClientSessionId(instance, &session)) connection->info.session = session;
    if (identityReader_) {
      identityReader_(instance, connection->info);
    } else {
      readProcessIdentity(connection->info);
    }
    // The first frame may change info, but admitted stays fixed, so a connection is counted under
    // the same key until it ends.
    connection->admitted = connection->info;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const ClientInfo*> held;
    held.reserve(live_.size());
    const auto gather = [&](bool onlyAlive) {
      held.clear();
      for (auto& other : live_) {
        if (!onlyAlive || isAlive(*other)) held.push_back(&other->admitted);
      }
    };
    // The cheap count comes first; pipes are probed only when it refuses or when live_ has grown
    // to 512 entries.
    gather(false);
    refusal = placeRefusal(held, connection->admitted);
    // Connections whose client went away but whose thread has not ended yet hold no place.
    if (refusal != PlaceRefusal::None || live_.size() >= 2 * Places::inAll) {
      gather(true);
      refusal = placeRefusal(held, connection->admitted);
      // Bounds the threads too: even if most clients have gone, no more than 512 connections wait
      // for theirs to end.
      if (refusal == PlaceRefusal::None && live_.size() >= 2 * Places::inAll) refusal = PlaceRefusal::All;
    }
    if (refusal == PlaceRefusal::None) {
      live_.push_back(connection);
      --listeners_;
      // From 16 listeners, the ninth connection admitted at once leaves 7, and a replacement is
      // started.
      spawn = listeners_ < kMinListening && !stopping_;
      return connection;
    }
  }
  // Outside the locked block, because logRefusal takes mutex_ itself and the mutex is not
  // recursive.
  logRefusal(connection->info, refusal, ++refusals_);
  return nullptr;
}

void Server::logRefusal(const ClientInfo& client, PlaceRefusal why, std::uint64_t refused) {
  // Once per user: a program that connects again and again writes one line, not one a refusal.
  // A process refused before its identity was read counts under its process id; the clients whose
  // user could not be read are told of once.
  const std::wstring key = why == PlaceRefusal::Process       ? L"pid " + std::to_wstring(client.pid)
                           : why == PlaceRefusal::UnknownUser ? std::wstring(L"unknown user")
                                                              : placeKey(client);
  std::size_t process = 0;
  std::size_t user = 0;
  std::size_t all = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bounds the memory; after a clear, a user already logged may be logged once more.
    if (refusalsLogged_.size() >= 4096) refusalsLogged_.clear();
    if (!refusalsLogged_.insert(key).second) return;
    all = live_.size();
    for (auto& other : live_) {
      if (other->admitted.pid == client.pid) ++process;
      if (placeKey(other->admitted) == placeKey(client)) ++user;
    }
  }
  std::wstring who = L"Service pipe: refused a connection of pid " + std::to_wstring(client.pid);
  if (why != PlaceRefusal::Process) {
    who += L" (" + (client.userSid.empty() ? std::wstring(L"an unknown user") : L"user " + client.userSid) +
           (client.isAdmin ? L", elevated," : L"") + L" in session " + std::to_wstring(client.session) + L")";
  }
  std::wstring reason;
  switch (why) {
    case PlaceRefusal::Process:
      reason = L"it has " + std::to_wstring(process) + L" open; one program may have " +
               std::to_wstring(Places::perProcess);
      break;
    // Also reached at 12 connections when the client is not the user's own window, which is why
    // the text names the kept places.
    case PlaceRefusal::User:
      reason = L"the user's programs have " + std::to_wstring(user) + L" open; a user may have " +
               std::to_wstring(Places::perUser) + L" in all its sessions, " +
               std::to_wstring(Places::keptForOwnWindow) + L" of them kept for its Corvantis window";
      break;
    case PlaceRefusal::Standard:
      reason = L"standard users have " + std::to_wstring(Places::inAll - Places::keptForAdministrators) +
               L" open, all they may have together";
      break;
    case PlaceRefusal::UnknownUser:
      reason = L"its user could not be read";
      break;
    default:
      reason = std::to_wstring(all) + L" are open, the most there may be";
      break;
  }
  const wchar_t* const further = why == PlaceRefusal::UnknownUser
                                     ? L". Further refusals of clients whose user cannot be read are not logged; "
                                     : L". Its further refusals are not logged; ";
  logError(who + L": " + reason + further + std::to_wstring(refused) + L" refused since the pipe was created.");
}

// The delay waits on the stop event, so a stop ends it early. busy is cleared only once the reply
// is written.
bool Server::answer(Connection& connection, const proto::Bytes& reply, std::uint32_t delayMs) {
  if (delayMs > 0) WaitForSingleObject(stopEvent_.get(), delayMs);
  if (!writeFrame(connection.pipe, reply, stopEvent_.get(), connection.ioEvent, timeouts_.writeMs)) return false;
  connection.busy.store(false);
  return true;
}

void Server::serveConnection(Connection& connection) {
  HANDLE pipe = connection.pipe;
  FrameReader reader(kReadAhead);
  FrameReader::Limits limits;
  limits.maxLength = kRequestLimit;
  limits.bodyTimeoutMs = timeouts_.frameMs;
  limits.chunkSize = kRequestChunk;
  limits.budgetWaitMs = timeouts_.budgetWaitMs;
  limits.budgetStep = kFrameStepBytes;
  limits.grantedWindowMs = timeouts_.grantedWindowMs;
  limits.grantedWindowBytes = timeouts_.grantedWindowBytes;
  limits.grantedPaceMs = timeouts_.grantedPaceMs;
  // Frames are charged to the identity fixed at admission, the same key its place is counted
  // under.
  const FrameBudget::Holder holder{placeKey(connection.admitted), connection.admitted.isAdmin};
  proto::Bytes request;
  bool first = true;
  while (!stopping_) {
    FrameBudget::Lease lease;
    // Past the first frame, a connection that asks nothing for long gives its place back.
    limits.lengthTimeoutMs = first ? timeouts_.firstFrameMs : timeouts_.idleMs;
    if (!reader.read(pipe, request, limits, stopEvent_.get(), connection.ioEvent, &frameBudget_, &lease, &holder)) {
      // A failed read ends the connection unless the reader reports busy. After a busy answer
      // first is unchanged, so the identity is still read on the first frame that gets through.
      if (!reader.busy()) return;
      // The frame was read past: its answer waits a moment, so that asking again at once is no
      // stream of frames read for nothing.
      ++busyAnswers_;
      connection.busy.store(true);
      if (!answer(connection, busyReply_, timeouts_.busyPauseMs)) return;
      continue;
    }
    connection.busy.store(true);
    if (first) {
      first = false;
      // Read into a copy: other connections count places under the server lock meanwhile.
      ClientInfo identity = connection.info;
      identity.identityRead = true;
      if (identityReader_) {
        identityReader_(pipe, identity);
      } else {
        readClientIdentity(pipe, identity);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // broadcast and clients read info from other threads, so it is replaced under the lock. This
      // thread is its only writer and reads it without one.
      connection.info = std::move(identity);
    }
    if (requestKind(request) == eventStreamKind_) {
      // The subscription is the kind alone; anything after it is not one.
      if (request.size() == 4) {
        // Bytes the reader took beyond the subscription would never reach the watching read in
        // serveEvents, so they are reported to it here.
        serveEvents(connection, reader.pending() > 0);
        return;
      }
      if (!answer(connection, proto::malformed(), 0)) return;
      continue;
    }
    std::uint32_t delayMs = 0;
    proto::Bytes reply;
    {
      ReplyDelayScope delays(delayMs);
      reply = handler_ ? handler_(connection.info, request) : proto::Bytes();
    }
    if (reply.size() > kMaxMessageBytes) reply = tooLargeReply_;
    // A large request's memory goes back to the budget before the reply waits or is written.
    if (request.capacity() > kRequestChunk) proto::Bytes().swap(request);
    if (delayMs > 0) {
      lease.returnMemory();
    } else {
      lease.release();
    }
    if (!answer(connection, reply, delayMs)) return;
  }
}

// The calling thread stays here for the rest of the connection: one read stays outstanding to
// notice the client, while queued messages are written as they come.
void Server::serveEvents(Connection& connection, bool clientWrote) {
  HANDLE pipe = connection.pipe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the empty answer is written, so an event broadcast meanwhile is queued and
    // follows that answer instead of being lost.
    connection.subscribed = true;
  }
  const bool answered = writeFrame(pipe, proto::Bytes(), stopEvent_.get(), connection.ioEvent, timeouts_.writeMs);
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
      // When several are signalled the lowest index wins, so a stop or a departed client goes
      // before queued messages.
      if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) break;
      std::deque<proto::Bytes> batch;
      {
        std::lock_guard<std::mutex> lock(connection.queueMutex);
        // Takes the whole queue at once and writes without the lock, so a slow client does not
        // hold up broadcast. An empty batch, from a signal left by earlier work, does no harm.
        batch.swap(connection.queue);
      }
      bool written = true;
      for (const auto& message : batch) {
        if (!writeFrame(pipe, message, stopEvent_.get(), writeEvent.get(), timeouts_.writeMs)) {
          written = false;
          break;
        }
      }
      if (!written) break;
    }
    if (pending) {
      DWORD ignored = 0;
      // The read still points at watch and watchByte on this stack, so it must be finished before
      // they go.
      CancelIoEx(pipe, &watch);
      GetOverlappedResult(pipe, &watch, &ignored, TRUE);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.subscribed = false;
  }
  // Sent only when the answer went out, as the connected call was. No lock is held, so the
  // callback may call clients or broadcast, and this client is no longer listed.
  if (answered && callback_) callback_(connection.info, false);
}

void Server::broadcast(const proto::Bytes& message) { broadcast(message, {}); }

// Takes mutex_ and then queueMutex; serveEvents takes them one at a time, so the two cannot
// deadlock.
void Server::broadcast(const proto::Bytes& message, const std::function<bool(const ClientInfo&)>& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& connection : live_) {
    if (!connection->subscribed) continue;
    if (to && !to(connection->info)) continue;
    {
      std::lock_guard<std::mutex> queueLock(connection->queueMutex);
      // Each stream gets its own copy. At 4000 waiting messages the next one pushes out the
      // oldest, so a slow client loses events without being told here.
      connection->queue.push_back(message);
      while (connection->queue.size() > maxQueuedEvents) connection->queue.pop_front();
    }
    // Several signals may merge into one wake, which is enough because the reader takes everything
    // queued.
    SetEvent(connection->queueEvent);
  }
}

// Includes connections whose client has gone but whose thread has not removed them yet.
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
