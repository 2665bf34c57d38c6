// The window's end of the service pipe: connect with a time-out, one request and its reply as one
// transaction, single frames for the event stream. Another thread may cancel or close the client
// while a call waits on it.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/handle.h"
#include "service/pipe_frames.h"
#include "service/wire.h"

namespace corvantis::pipe {

class Client {
 public:
  // One opened connection; shared by the client and the calls that use it, closed with the last.
  struct Handle {
    corvantis::Handle pipe;
    corvantis::Handle cancelEvent;  // manual reset; set, every read and write on it fails
    std::atomic<bool> cancelled{false};  // set with cancelEvent; looked at before each frame
    corvantis::Handle ioEvent;      // manual reset; the writes of transact and writeMessage (one at a time)
    corvantis::Handle readEvent;    // manual reset; the reads of transact and readMessage
    FrameReader reader;             // one reader at a time: transact and readMessage are not run together
  };

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  // Opens the pipe, retrying until the time-out (0: exactly one attempt).
  bool connect(const std::wstring& pipeName, std::uint32_t timeoutMs);
  // One request out, one reply in. Any failure leaves the client closed.
  bool transact(const proto::Bytes& request, proto::Bytes& reply);
  // Single frames, for the event stream; a failure does not close the client. One thread reads
  // while another may write.
  bool readMessage(proto::Bytes& out);
  bool writeMessage(const proto::Bytes& bytes);
  // Makes every read and write fail until the next connect or close; the client stays connected.
  void cancel();
  void close();
  // The pipe's owner is LocalSystem or Administrators: an ordinary user cannot have made it.
  bool serverIsTrusted();
  bool serverProcessId(std::uint32_t& pid);

  // Read without a lock by code that only wants to know whether the link is up.
  std::atomic<bool> connected{false};

 private:
  std::shared_ptr<Handle> lease();
  void release(std::shared_ptr<Handle>& handle);
  // Closes only when the current connection is `expected` (any, when null).
  void closeIf(const Handle* expected);

  std::mutex stateMutex_;
  std::condition_variable released_;
  std::shared_ptr<Handle> current_;  // guarded by stateMutex_
  std::mutex transactionMutex_;
};

}  // namespace corvantis::pipe
