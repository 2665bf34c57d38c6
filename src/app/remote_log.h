// The window's log tied to the service's: while attached, every line the window writes goes to the
// service's log and a clear clears the service's; the service's lines come back into the window's
// ring with each log sync, so the Logs page shows the service's log.
//
// Lines are handed to a sender thread of this object, never sent by the thread that writes them:
// a service that stalls must not stall every thread of the window that logs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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

  ServiceLink* link;
  std::uint64_t firstSeq = 0;  // the service's oldest line at the last sync
  std::uint64_t nextSeq = 0;   // the service's next line number at the last sync; 0 before the first

  // Lines waiting to be sent, at most; more are dropped.
  static constexpr std::size_t kMaxWaiting = 5000;
  static constexpr std::uint32_t kDetachWaitMs = 1000;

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

  Log& log_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::thread sender_;  // started by the first attach, joined by the destructor
};

}  // namespace corvantis
