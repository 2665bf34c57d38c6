/*
 * Opens, uses and closes the window's two pipe connections to the service. Connecting goes in a
 * fixed order: check the server, say hello, open and check the event connection, subscribe, then
 * start the reader thread. Requests run on the caller's thread and end in transact, where a
 * transport failure closes the event connection; that ends the reader, which reports the loss. Two
 * atomic flags tell a wanted disconnect from a loss and let one failure per connection act.
 */
#include "app/service_link.h"

#include <windows.h>

#include <mutex>

#include "core/handle.h"
#include "core/seam.h"
#include "service/password_lockout.h"
#include "service/request_dispatch.h"
#include "service/service.h"
#include "service/service_install.h"

namespace corvantis {

namespace {

constexpr std::uint32_t kEventConnectMs = 5000;
constexpr DWORD kStartingRetryMs = 250;

std::mutex pipeNameMutex;
std::wstring pipeNameOverride;  // guarded by pipeNameMutex

Seam<bool(std::uint32_t)> serverCheckSeam;

// What the service manager says of the pipe's server: 1 it is the service, 0 it is not, -1 the
// manager could not tell.
int serviceServes(std::uint32_t serverPid) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return -1;
  ServiceHandle service(OpenServiceW(manager.get(), service::serviceName().c_str(), SERVICE_QUERY_STATUS));
  // A service that is not installed is a definite no. Other errors, such as denied access, leave
  // the question open, and checkServer then falls back on the pipe client's own test.
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : -1;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed)) {
    return -1;
  }
  // A stopped service has process id 0, and checkServer passes 0 when it could not read the
  // server's id. Without the first test those two zeros would match.
  return status.dwProcessId != 0 && status.dwProcessId == serverPid ? 1 : 0;
}

}  // namespace

std::wstring servicePipeName() {
  std::lock_guard<std::mutex> lock(pipeNameMutex);
  return pipeNameOverride.empty() ? std::wstring(kServicePipeName) : pipeNameOverride;
}

ServiceLink::ServiceLink() : pipeName(servicePipeName()) {}

ServiceLink::~ServiceLink() { disconnect(); }

bool ServiceLink::checkServer(pipe::Client& client, std::wstring& reason) {
  std::uint32_t serverPid = 0;
  if (!client.serverProcessId(serverPid)) serverPid = 0;
  bool trusted = false;
  if (auto replacement = serverCheckSeam.current()) {
    trusted = (*replacement)(serverPid);
  } else {
    const int served = serviceServes(serverPid);
    trusted = served < 0 ? client.serverIsTrusted() : served == 1;
  }
  if (!trusted) {
    reason = L"Another program holds the Corvantis service pipe (pid " + std::to_wstring(serverPid) + L").";
  }
  return trusted;
}

bool ServiceLink::connect(std::uint32_t timeoutMs, const proto::Hello& hello, proto::Welcome& welcome,
                          std::wstring& reason) {
  // Ends an earlier reader first, since assigning to a std::thread that is still joinable ends the
  // program. The flag is reset after this call because disconnect sets it.
  disconnect();
  stopping_ = false;
  const std::uint64_t deadline = GetTickCount64() + timeoutMs;
  while (true) {
    const std::uint64_t now = GetTickCount64();
    // The deadline spans all attempts. With a timeout of 1000 ms and a starting reply at 900, the
    // next attempt begins near 1150 and gets 0 ms, not a wrapped unsigned difference.
    const auto left = static_cast<std::uint32_t>(now < deadline ? deadline - now : 0);
    if (!requests.connect(pipeName, left)) {
      reason = kServiceNotAnsweringText;
      return false;
    }
    if (!checkServer(requests, reason)) {
      requests.close();
      return false;
    }
    proto::Bytes message = proto::begin(static_cast<std::uint32_t>(proto::Request::Hello));
    proto::writeHello(message, hello);
    proto::Bytes reply;
    if (!requests.transact(message, reply)) {
      reason = kServiceNotReachableText;
      // linkUp_ is still false here, so this announces nothing; the caller learns of the failure
      // from the result.
      transportFailed();
      requests.close();
      return false;
    }
    proto::Reader reader;
    std::wstring refusal;
    if (proto::readReply(reply, reader, refusal)) {
      welcome = proto::readWelcome(reader);
      break;
    }
    // Closed before a retry too, so each hello goes out on a new connection to a server that is
    // checked again.
    requests.close();
    if (refusal == proto::kStartingText && GetTickCount64() < deadline) {
      Sleep(kStartingRetryMs);
      continue;
    }
    reason = refusal;
    return false;
  }

  // Has its own limit, apart from timeoutMs, so the whole call can take longer than the caller's
  // timeout.
  if (!events.connect(pipeName, kEventConnectMs)) {
    reason = L"The service pipe refused a second connection.";
    requests.close();
    return false;
  }
  // The first check says nothing about this connection, which was opened separately and could have
  // reached another process.
  if (!checkServer(events, reason)) {
    events.close();
    requests.close();
    return false;
  }
  proto::Bytes subscribed;
  // The answer is read here, before the reader thread exists, so it is not passed to onEvent as an
  // event.
  if (!events.writeMessage(proto::message(static_cast<std::uint32_t>(proto::Request::Subscribe))) ||
      !events.readMessage(subscribed)) {
    reason = L"The service did not accept the event stream.";
    events.close();
    requests.close();
    return false;
  }
  reader_ = std::thread(&ServiceLink::readEvents, this);
  linkUp_ = true;
  return true;
}

void ServiceLink::disconnect() {
  // Set before the closes: the reader looks at it once its read fails, and would otherwise report
  // this disconnect as a loss.
  stopping_ = true;
  linkUp_ = false;
  events.close();
  requests.close();
  if (!reader_.joinable()) return;
  // Called from an event or loss callback: the reader cannot wait for itself.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

void ServiceLink::transportFailed() {
  // Several threads can fail on the same broken pipe; the exchange lets just one of them through
  // to close the events.
  if (linkUp_.exchange(false) && !stopping_) events.close();
}

bool ServiceLink::transact(const proto::Bytes& message, proto::Bytes& reply, proto::Reader& reader,
                           std::wstring& reason) {
  reply.clear();
  // False has two meanings for callers: no transport, which takes the link down, or a refusal from
  // the service, which leaves it up. Only the reason tells them apart.
  if (!requests.transact(message, reply)) {
    reason = kServiceNotReachableText;
    transportFailed();
    return false;
  }
  return proto::readReply(reply, reader, reason);
}

bool ServiceLink::request(const proto::Bytes& message, std::wstring& reason) {
  proto::Bytes reply;
  proto::Reader reader;
  return transact(message, reply, reader, reason);
}

bool ServiceLink::send(std::uint32_t kind) {
  std::wstring reason;
  return sendWithError(kind, reason);
}

bool ServiceLink::sendWithError(std::uint32_t kind, std::wstring& reason) {
  return request(proto::message(kind), reason);
}

void ServiceLink::appendPassword(proto::Bytes& message) const {
  std::wstring password = passwordSource ? passwordSource() : std::wstring();
  // An empty password is written too, since guarded requests have a fixed place for it.
  proto::writeText(message, password);
  wipeString(password);
}

void appendPasswordIfAny(proto::Bytes& message, const std::function<std::wstring()>& source) {
  std::wstring password = source ? source() : std::wstring();
  if (!password.empty()) proto::writeText(message, password);
  wipeString(password);
}

void ServiceLink::appendPasswordIfAny(proto::Bytes& message) const {
  // The namespace is needed: the member of the same name hides the free function.
  corvantis::appendPasswordIfAny(message, passwordSource);
}

bool ServiceLink::reloadAll(std::wstring& reason) {
  proto::Bytes message = proto::begin(static_cast<std::uint32_t>(proto::Request::ReloadAll));
  appendPassword(message);
  return request(message, reason);
}

void ServiceLink::readEvents() {
  proto::Bytes frame;
  while (events.readMessage(frame)) {
    // Too short to hold the four bytes of the kind; the frame is skipped and reading goes on.
    if (frame.size() < 4) continue;
    const auto byte = [&frame](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
    // Lowest byte first: 10 01 00 00 in hex gives 0x110, or 272. The cast to unsigned char keeps a
    // byte such as 0x80 from spreading its sign into the upper bits.
    const std::uint32_t kind = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (onEvent) onEvent(kind, frame.substr(4));
  }
  if (!stopping_ && onLost) onLost();
}

namespace test_seams {

std::wstring setServicePipeName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(pipeNameMutex);
  // Empty when no other name was set, so handing the result back later restores the earlier state
  // in both cases.
  std::wstring previous = pipeNameOverride;
  pipeNameOverride = name;
  return previous;
}

ServerCheck setServerCheck(ServerCheck check) { return serverCheckSeam.replace(std::move(check)); }

}  // namespace test_seams

}  // namespace corvantis
