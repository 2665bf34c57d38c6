// A connected window's one link to the service: a request connection that carries every request and
// its reply, and an event connection that, once subscribed, carries only the events the service
// pushes and is read by a thread of the link's own. The link checks that the pipe is served by the
// installed service before anything is sent, and turns transport failures into one announcement
// that the link is lost. Reconnecting is the window's business; the link is reused for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "service/pipe_client.h"
#include "service/proto_records.h"
#include "service/wire.h"

namespace corvantis {

// "\\.\pipe\Corvantis.Service", or the name a test put in its place.
std::wstring servicePipeName();

// Appends the source's password to a request whose password is optional. Nothing is appended
// without one, since the service counts an empty password as a wrong guess; the copy is wiped.
void appendPasswordIfAny(proto::Bytes& message, const std::function<std::wstring()>& source);

inline constexpr const wchar_t* kServiceNotAnsweringText = L"The Corvantis service did not answer.";
inline constexpr const wchar_t* kServiceNotReachableText = L"The Corvantis service is not reachable.";

class ServiceLink {
 public:
  using EventFunction = std::function<void(std::uint32_t kind, proto::Bytes payload)>;

  ServiceLink();
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // The watchdog password that guarded requests carry; may be empty.
  std::function<std::wstring()> passwordSource;
  // Called on the reader thread for every event, and once when the event stream ends without a
  // disconnect. Set before the first connect.
  EventFunction onEvent;
  std::function<void()> onLost;
  std::wstring pipeName;
  pipe::Client requests;
  pipe::Client events;

  // Opens both connections, says hello (retrying while the service is starting) and subscribes.
  // The welcome is filled as soon as the hello was answered.
  bool connect(std::uint32_t timeoutMs, const proto::Hello& hello, proto::Welcome& welcome, std::wstring& reason);
  // Closes both connections and ends the reader without announcing a loss; any number of times.
  void disconnect();
  // The request client is connected.
  bool connected() const { return requests.connected.load(); }

  // One request and its reply; `request` drops the reply's payload.
  bool request(const proto::Bytes& message, std::wstring& reason);
  // On success `reader` stands on the reply's payload inside `reply`.
  bool transact(const proto::Bytes& message, proto::Bytes& reply, proto::Reader& reader, std::wstring& reason);
  bool send(std::uint32_t kind);
  bool sendWithError(std::uint32_t kind, std::wstring& reason);
  // Appends the current password as the message's last text; the local copy is wiped.
  void appendPassword(proto::Bytes& message) const;
  // The same for a request whose password is optional (appendPasswordIfAny below).
  void appendPasswordIfAny(proto::Bytes& message) const;
  // Request 19 with the password: the service reads its settings and rules again.
  bool reloadAll(std::wstring& reason);

  // The pipe's server is the installed service (or, when the service manager cannot tell, an
  // administrator's or the system's pipe). False with the reason otherwise.
  static bool checkServer(pipe::Client& client, std::wstring& reason);

 private:
  void readEvents();
  // After a transport failure: the first one of a connection closes the event client, which ends
  // the reader, which announces the loss.
  void transportFailed();

  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> linkUp_{false};
};

namespace test_seams {
// Tests only: another pipe name for new links and the commands that reach the service; an empty
// text restores the real one. Returns the previous name.
std::wstring setServicePipeName(const std::wstring& name);
// Tests only: replaces the trust test of the pipe's server (given the server's process id); an
// empty function restores the real one.
using ServerCheck = std::function<bool(std::uint32_t serverPid)>;
ServerCheck setServerCheck(ServerCheck check);
}  // namespace test_seams

}  // namespace corvantis
