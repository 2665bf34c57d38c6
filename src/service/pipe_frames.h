// The overlapped frame I/O both ends of the service pipe use: one frame written in one write, frames
// read with a little read-ahead so that a small frame costs one read, and the memory budget that
// the server's frames share. Every call that waits watches a stop event besides its own I/O.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "service/wire.h"

namespace corvantis::pipe {

// Writes one frame: a small message with its length in one write, a large one in two so it is not
// copied. The stop event (may be null) and the time-out (-1 for none) end a write that waits.
bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs);

// The memory of the large frames a server holds at once, across all its connections. A frame of up
// to kFreeBytes needs none of it (the connection limits bound those); a larger one waits until its
// whole length fits, and holds it until its lease is released. Each holder (a user, its elevated
// programs apart) holds at most its share, and the holders that are no administrators together at
// most the standard pool, so one user's large frames leave every other user room and administrators
// more.
// The line: each holder with a frame waiting has one place in it, its first frame's; once that frame
// is given room or gives up waiting, the holder's next frame takes a new place at the end. Room goes
// in the order of the places to every first frame that fits, so a frame that does not fit keeps no
// smaller one behind it waiting. It is not passed for ever either: the frames given room behind a
// waiting frame that does not fit hold together at most what its pool (or the whole budget) spares
// beside it, so once the frames given room before it are done, it fits. A frame short of its own
// holder's share waits for that holder's frames alone and keeps nobody waiting.
class FrameBudget {
 public:
  static constexpr std::size_t kFreeBytes = 65536;

  // Whose frame is read: the key its share is counted under, and whether it is an administrator's.
  struct Holder {
    std::wstring key;
    bool administrator = false;
  };
  enum class Grant { Given, Busy, Closed };

  FrameBudget(std::size_t limit, std::size_t share, std::size_t standardPool);
  // One pool with no shares: every holder may take all of it.
  explicit FrameBudget(std::size_t limit) : FrameBudget(limit, limit, limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // What one frame holds of the budget; given back by release or when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    // Gives everything back.
    void release();
    // Gives the memory back to every holder while the holder's share stays spent until release:
    // a refused frame's memory is free at once, and its holder's next frame still waits for the
    // refusal to be answered.
    void returnMemory();

   private:
    friend class FrameBudget;
    FrameBudget* budget_ = nullptr;
    std::wstring key_;
    bool administrator_ = false;
    bool memoryReturned_ = false;
    std::size_t bytes_ = 0;
    std::uint64_t place_ = 0;  // in the line, where it was given room
  };

  // Given once a frame of `bytes` may be read into memory (at once for a small one); Busy when it
  // waited `waitMs` (-1: no bound) without its turn; Closed when the budget was closed meanwhile.
  // A frame larger than what its holder may ever hold waits for all of that and holds it.
  Grant acquire(std::size_t bytes, Lease& lease, const Holder& holder, long long waitMs = -1);
  // The same for a frame of nobody in particular, with no bound.
  Grant acquire(std::size_t bytes, Lease& lease);
  // Wakes every waiter with Closed and refuses large frames until opened again.
  void close();
  void open();
  // The memory the leases hold.
  std::size_t inUse() const;
  // What the holder's leases hold of its share.
  std::size_t heldBy(const std::wstring& key) const;
  // The frames waiting for room.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t bytes = 0;
    bool administrator = false;
    bool granted = false;
    std::uint64_t place = 0;  // its holder's place when it was given room
  };
  // A holder's spent share and its frames waiting, first in line first.
  struct Account {
    std::size_t held = 0;
    std::deque<Waiter*> waiting;
    std::uint64_t place = 0;  // of its first waiter, in the line of every holder's first
  };
  // Memory a lease holds, filed under its place in the line.
  struct Granted {
    std::size_t bytes = 0;
    bool administrator = false;
  };
  void giveBack(const Lease& lease, bool memory, bool share);
  // Gives room to the holders' first waiters in the order of their places while any fits (under
  // the lock).
  void grantInTurn();
  bool grantPass();
  // What the leases given room behind `place` hold, of the standard pool alone or of everyone.
  std::size_t grantedBehind(std::uint64_t place, bool standardOnly) const;
  void dropIfIdle(const std::wstring& key);

  const std::size_t limit_;
  const std::size_t share_;
  const std::size_t standardPool_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::size_t used_ = 0;          // memory, every holder's
  std::size_t standardUsed_ = 0;  // memory of the holders that are no administrators
  std::map<std::wstring, Account> accounts_;  // holders with a share spent or a frame waiting
  std::map<std::uint64_t, Granted> granted_;  // the memory of the leases, by their places
  std::uint64_t nextPlace_ = 0;
  bool closed_ = false;
};

// Reads the frames of one pipe end, one caller at a time. It reads up to `readAhead` bytes at once
// and keeps what arrives behind a frame for the next one; with no read-ahead it never reads past
// the frame it returns.
class FrameReader {
 public:
  struct Limits {
    std::uint32_t maxLength = kReplyLimit;  // a longer length ends the read (the length is the last byte taken)
    long long lengthTimeoutMs = -1;        // until the frame's first byte; -1 for none
    // From the frame's first byte to its end, a wait for the budget left out: a frame sent a byte
    // at a time ends as one that stops does.
    long long bodyTimeoutMs = -1;
    std::size_t chunkSize = 65536;  // without a budget, a large frame grows by this as its bytes arrive
    long long budgetWaitMs = -1;    // a large frame's wait for its turn in the budget; -1 for none
    // A large frame given room in the budget ends when fewer than `grantedWindowBytes` of its bytes
    // (or its rest) arrive within `grantedWindowMs` of the ones before (-1: no such bound): room
    // given to a frame that trickles in would be kept from everyone else for nothing.
    long long grantedWindowMs = -1;
    std::size_t grantedWindowBytes = 0;
  };

  explicit FrameReader(std::size_t readAhead = 4096) : readAhead_(readAhead) {}

  // One frame into `out`. With a lease, a large frame first waits for its holder's turn in the
  // lease's budget and is then read in one piece; the lease holds its bytes until released. A frame
  // whose wait passes the limit's bound is read past without being kept: false with busy() set,
  // and the pipe stands at the next frame.
  bool read(HANDLE pipe, proto::Bytes& out, const Limits& limits, HANDLE stopEvent, HANDLE ioEvent,
            FrameBudget* budget = nullptr, FrameBudget::Lease* lease = nullptr,
            const FrameBudget::Holder* holder = nullptr);
  // Bytes received behind the last frame returned.
  std::size_t pending() const { return carry_.size() - at_; }
  // The last read found no room in the budget in time and skipped its frame.
  bool busy() const { return busy_; }

 private:
  std::size_t readAhead_;
  std::string carry_;  // bytes read ahead; those before at_ are used
  std::size_t at_ = 0;
  bool busy_ = false;
};

// One frame of at most `limit` bytes, without reading ahead. The first byte has its own deadline;
// the rest's deadline counts from its arrival.
bool readFrame(HANDLE pipe, proto::Bytes& out, std::uint32_t limit, HANDLE stopEvent, HANDLE ioEvent,
               long long lengthTimeoutMs, long long bodyTimeoutMs, std::size_t chunkSize);

}  // namespace corvantis::pipe
