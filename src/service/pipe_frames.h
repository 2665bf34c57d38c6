// The overlapped frame I/O both ends of the service pipe use: one frame written in one write, frames
// read with a little read-ahead so that a small frame costs one read, and the memory budget that
// the server's frames share. Every call that waits watches a stop event besides its own I/O.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "service/wire.h"

namespace corvantis::pipe {

// Writes one frame: a small message with its length in one write, a large one in two so it is not
// copied. The stop event (may be null) and the time-out (-1 for none) end a write that waits.
bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs);

// The memory of the large frames a server holds at once, across all its connections. A frame of up
// to kFreeBytes needs none of it (the connection limits bound those); a larger one waits, in the
// order of asking, until its whole length fits, and holds it until its lease is released.
class FrameBudget {
 public:
  static constexpr std::size_t kFreeBytes = 65536;

  explicit FrameBudget(std::size_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // What one frame holds of the budget; given back by release or when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();

   private:
    friend class FrameBudget;
    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // True once a frame of `bytes` may be read into memory (at once for a small one); false when the
  // budget was closed meanwhile.
  bool acquire(std::size_t bytes, Lease& lease);
  // Wakes every waiter with false and refuses large frames until opened again.
  void close();
  void open();
  std::size_t inUse() const;

 private:
  void giveBack(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::size_t used_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
  bool closed_ = false;
};

// Reads the frames of one pipe end, one caller at a time. It reads up to `readAhead` bytes at once
// and keeps what arrives behind a frame for the next one; with no read-ahead it never reads past
// the frame it returns.
class FrameReader {
 public:
  struct Limits {
    std::uint32_t maxLength = kReplyLimit;  // a longer length ends the read (the length is the last byte taken)
    long long lengthTimeoutMs = -1;        // until the length is in; -1 for none
    long long bodyTimeoutMs = -1;          // from the length (or the budget's turn) to the frame's end
    std::size_t chunkSize = 65536;         // without a budget, a large frame grows by this as its bytes arrive
  };

  explicit FrameReader(std::size_t readAhead = 4096) : readAhead_(readAhead) {}

  // One frame into `out`. With a lease, a large frame first waits for its turn in the lease's
  // budget and is then read in one piece; the lease holds its bytes until released.
  bool read(HANDLE pipe, proto::Bytes& out, const Limits& limits, HANDLE stopEvent, HANDLE ioEvent,
            FrameBudget* budget = nullptr, FrameBudget::Lease* lease = nullptr);
  // Bytes received behind the last frame returned.
  std::size_t pending() const { return carry_.size() - at_; }

 private:
  std::size_t readAhead_;
  std::string carry_;  // bytes read ahead; those before at_ are used
  std::size_t at_ = 0;
};

// One frame of at most `limit` bytes, without reading ahead. The length has its own deadline; the
// body's deadline counts from the arrival of the length.
bool readFrame(HANDLE pipe, proto::Bytes& out, std::uint32_t limit, HANDLE stopEvent, HANDLE ioEvent,
               long long lengthTimeoutMs, long long bodyTimeoutMs, std::size_t chunkSize);

}  // namespace corvantis::pipe
