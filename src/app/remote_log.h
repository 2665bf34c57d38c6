// The window's log tied to the service's: while attached, every line the window writes goes to the
// service's log and a clear clears the service's; the service's lines come back into the window's
// ring with each log sync, so the Logs page shows the service's log.
//
// Lines are handed to a sender thread of this object, never sent by the thread that writes them:
// a service that stalls must not stall every thread of the window that logs. A clear is sent by the
// thread that clears (the window's), since it may have to ask for the watchdog password.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/service_link.h"
#include "core/log.h"

namespace corvantis {

class RemoteLog {
 public:
  explicit RemoteLog(ServiceLink& serviceLink, Log& log = Log::instance());
  // Detaches and ends the sender; the link must still exist (it is closed or idle by then).
  ~RemoteLog();
  RemoteLog(const RemoteLog&) = delete;
  RemoteLog& operator=(const RemoteLog&) = delete;

  // Installs the two forwarding hooks in the log.
  void attach();
  // Removes the hooks and the log's file path, so the window keeps its lines in its ring only.
  // Lines still waiting are sent for a short while, then dropped.
  void detach();
  // One request for the lines since the last sync, merged into the window's ring; false when the
  // request failed or could not be read.
  bool sync();
  // Request 15, after the lines written before it (waiting at most kSendWaitMs for them). The
  // window's ring follows at once when the service cleared; a refusal is logged. The clearer that
  // attach installs; it runs on the thread that also detaches and destroys this object.
  bool clear();

  // The window's sender of request 15; empty: the request goes once with the link's password.
  ServiceLink::ClearSender sendClear;
  ServiceLink* link;
  std::uint64_t firstSeq = 0;  // the service's oldest line at the last sync
  std::uint64_t nextSeq = 0;   // the service's next line number at the last sync; 0 before the first

  // Lines waiting to be sent, at most; more are dropped.
  static constexpr std::size_t kMaxWaiting = 5000;
  // How long a detach or a clear waits for the lines before it to be sent.
  static constexpr std::uint32_t kSendWaitMs = 1000;

 private:
  // What the hooks and the sender share; the hooks hold it, so a line written while this object
  // goes away touches nothing that is gone.
  struct Outbox {
    std::mutex mutex;
    std::condition_variable wake;     // something to send, or the end
    std::condition_variable drained;  // the queue became empty
    std::deque<proto::Bytes> waiting; // whole requests
    bool sending = false;             // the sender holds a request it took
    bool ending = false;
  };
  static void enqueue(Outbox& outbox, proto::Bytes request);
  void sendLoop();
  // Waits, at most kSendWaitMs, until the sender has sent every request waiting; returns holding
  // the outbox's lock.
  std::unique_lock<std::mutex> waitUntilSent();

  Log& log_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::thread sender_;  // started by the first attach, joined by the destructor
};

}  // namespace corvantis
