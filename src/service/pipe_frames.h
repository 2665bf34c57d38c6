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
#include <vector>

#include "service/wire.h"

namespace corvantis::pipe {

// Writes one frame: a small message with its length in one write, a large one in two so it is not
// copied. The stop event (may be null) and the time-out (-1 for none) end a write that waits.
bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs);

// The memory of the large frames a server holds at once, across all its connections. A frame of up
// to kFreeBytes needs none of it (the connection limits bound those); a larger one is given room
// either for its whole length at once or in steps as its bytes arrive (begun with a first step and
// grown), and holds it until its lease is released. Each holder (a user, its elevated programs
// apart) holds at most its share, and the holders that are no administrators together at most the
// standard pool, so one user's large frames leave every other user room and administrators more.
// A holder reads one frame in steps at a time: its next frame waits until the one before has all
// its room, so however many connections a user keeps sending slowly, its frames hold about what
// has arrived of one of them.
// The line: each holder with a frame waiting has one place in it, its first frame's (a frame that
// grows keeps the place it was first given room at); once that frame has all its room or gives up
// waiting, the holder's next frame takes a new place at the end. Holders that hold no room go
// first, in the order of their places, then the others in theirs, and room goes to every one that
// fits, so a frame that does not fit keeps no smaller one behind it waiting. It is not passed for
// ever either: the frames given room behind a waiting frame that does not fit hold together at most
// what its pool (or the whole budget) spares beside it, so once the frames given room before it are
// done, it fits. A frame that grows passes that way: once read, it gives all its room back. And no
// room is given that would leave no frame being read the room for the rest of its length beside
// the others (the rest of each that could be read added back in turn), so frames that grow never
// all wait for room only their own ends would give back.
// A frame short of its own holder's share waits for that holder's frames alone and keeps nobody
// waiting. Each grant and give-back wakes only the frames it gave room to or took room from.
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
    // The room it holds, and the most it may grow to (the frame's length, within what its holder
    // may ever hold).
    std::size_t bytes() const { return bytes_; }
    std::size_t target() const { return target_; }

   private:
    friend class FrameBudget;
    FrameBudget* budget_ = nullptr;
    std::wstring key_;
    bool administrator_ = false;
    bool memoryReturned_ = false;
    std::size_t bytes_ = 0;
    std::size_t target_ = 0;
    std::uint64_t place_ = 0;  // in the line, where it was given room
  };

  // Given once a frame of `bytes` may be read into memory (at once for a small one); Busy when it
  // waited `waitMs` (-1: no bound) without its turn; Closed when the budget was closed meanwhile.
  // A frame larger than what its holder may ever hold waits for all of that and holds it. With a
  // `firstStep` short of that, the frame is given that much first and grows by grow.
  Grant acquire(std::size_t bytes, Lease& lease, const Holder& holder, long long waitMs = -1,
                std::size_t firstStep = SIZE_MAX);
  // The same for a frame of nobody in particular, with no bound.
  Grant acquire(std::size_t bytes, Lease& lease);
  // Grows the lease's room to `bytes` (at most its target), or to as much as `upTo` where that
  // much fits and is safe as well. Busy, with all its room given back, when it waited `waitMs`
  // without its turn; Closed (the lease keeps what it had) when the budget was closed meanwhile.
  Grant grow(Lease& lease, std::size_t bytes, long long waitMs = -1, std::size_t upTo = 0);
  // Wakes every waiter with Closed and refuses large frames until opened again.
  void close();
  void open();
  // The memory the leases hold.
  std::size_t inUse() const;
  // What the holder's leases hold of its share.
  std::size_t heldBy(const std::wstring& key) const;
  // The frames waiting for room.
  std::size_t waiting() const;
  // How often a waiting frame woke (diagnostics and tests: a grant wakes only whom it concerns).
  std::uint64_t wakeups() const;

 private:
  struct Waiter {
    std::condition_variable woken;
    std::size_t bytes = 0;   // the room asked for, beside what its lease holds
    std::size_t more = 0;    // a grow's room past that, taken with it where it fits as well
    std::size_t target = 0;  // a new frame's most
    bool administrator = false;
    Lease* growing = nullptr;  // the lease a grow asks for
    bool granted = false;
    std::uint64_t place = 0;  // its holder's place when it was given room
  };
  // A holder's spent share, its frame that grows and its frames waiting, first in line first.
  struct Account {
    std::size_t held = 0;
    bool reading = false;     // a frame of it has not all its room yet
    Waiter* grow = nullptr;   // that frame's ask for more
    std::deque<Waiter*> waiting;
    std::uint64_t place = 0;  // of its first waiter, in the line of every holder's first
  };
  // Memory a lease holds, filed under its place in the line.
  struct Granted {
    std::size_t bytes = 0;
    std::size_t target = 0;  // it is read while it holds less
    bool administrator = false;
  };
  // The ask a holder has in the line, if any.
  struct Turn {
    std::uint64_t place = 0;
    std::map<std::wstring, Account>::iterator account;
    Waiter* waiter = nullptr;
  };
  void giveBack(const Lease& lease, bool memory, bool share);
  // Gives room to the holders' asks in the line's order while any fits, and wakes whom that
  // concerns (under the lock).
  void grantInTurn();
  bool grantPass();
  // Whether the turn's ask fits its holder's share and its pools.
  bool fits(const Turn& turn) const;
  std::vector<Turn> line();
  // Whether, with the turn's room given, the frames being read could still all be read one after
  // another.
  bool safeAfter(const Turn& turn) const;
  void grantTo(const Turn& turn);
  // The memory a frame's lease holds, in the whole budget and in the standard pool.
  void takeMemory(std::size_t bytes, bool administrator);
  void dropMemory(std::size_t bytes, bool administrator);
  // A holder's frame that grew has all its room, or its holder stops reading it.
  void readingDone(Account& account);
  // What the leases given room behind `place` hold, of the standard pool alone or of everyone.
  std::size_t grantedBehind(std::uint64_t place, bool standardOnly) const;
  void dropIfIdle(const std::wstring& key);
  // Waits for the waiter's turn; false when the bound passed first.
  bool waitFor(std::unique_lock<std::mutex>& lock, Waiter& waiter, long long waitMs);

  const std::size_t limit_;
  const std::size_t share_;
  const std::size_t standardPool_;
  mutable std::mutex mutex_;      // guards everything below
  std::size_t used_ = 0;          // memory, every holder's
  std::size_t standardUsed_ = 0;  // memory of the holders that are no administrators
  std::map<std::wstring, Account> accounts_;  // holders with a share spent or a frame waiting
  std::map<std::uint64_t, Granted> granted_;  // the memory of the leases, by their places
  std::vector<Waiter*> woken_;                // to wake once the pass is done
  std::uint64_t nextPlace_ = 0;
  std::uint64_t wakeups_ = 0;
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
    // A large frame's wait for its turn in the budget, and then its grows' waits together; -1 for
    // none. The frame's time is extended by what its grows waited, so by this much at most.
    long long budgetWaitMs = -1;
    // A large frame's room in the budget is this much at first and, whenever its bytes fill it,
    // what has arrived of it (in the pipe too) and this much more (0: its whole length at once):
    // room for what arrived, not for what a slow sender announced.
    std::size_t budgetStep = 0;
    // A large frame given room in the budget ends when fewer than `grantedWindowBytes` of its bytes
    // (or its rest) arrive within `grantedWindowMs` of the ones before (-1: no such bound): room
    // given to a frame that trickles in would be kept from everyone else for nothing. With
    // `grantedPaceMs` (> 0), a window must also bring the room the frame holds times
    // grantedWindowMs / grantedPaceMs, so that the more room a frame holds, the faster it must come.
    long long grantedWindowMs = -1;
    std::size_t grantedWindowBytes = 0;
    long long grantedPaceMs = -1;
  };

  explicit FrameReader(std::size_t readAhead = 4096) : readAhead_(readAhead) {}

  // One frame into `out`. With a lease, a large frame first waits for its holder's turn in the
  // lease's budget and is then read in one piece, or in steps of room that grow as its bytes fill
  // them (`budgetStep`); the lease holds its bytes until released. A frame whose wait passes the
  // limit's bound is read past without being kept: false with busy() set, and the pipe stands at
  // the next frame.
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
