#include "service/pipe_frames.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace corvantis::pipe {

namespace {

// A message up to this size goes out with its length in one write.
constexpr std::size_t kJoinedWriteBytes = 65536;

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
  // Whichever of the two comes first.
  static Deadline earlier(const Deadline& a, const Deadline& b) {
    if (!a.set) return b;
    if (!b.set) return a;
    return a.at <= b.at ? a : b;
  }
  // Later by what a wait that is not the sender's took.
  void postpone(ULONGLONG ms) {
    if (set) at += ms;
  }
  DWORD left() const {
    if (!set) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    if (now >= at) return 0;
    return static_cast<DWORD>(std::min<ULONGLONG>(at - now, 2147483647ULL));
  }
};

// One overlapped read or write of up to `size` bytes; the number moved, 0 on any failure. A
// transfer that completes at once costs the one call; only one that waits looks at the stop event.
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

// Moves exactly `size` bytes, in as many transfers as the pipe takes.
bool transferAll(HANDLE pipe, bool write, char* data, std::size_t size, HANDLE stopEvent, HANDLE ioEvent,
                 const Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x7FFFFFFF));
    const DWORD moved = transfer(pipe, write, data + done, want, stopEvent, ioEvent, deadline);
    if (moved == 0) return false;
    done += moved;
  }
  return true;
}

}  // namespace

bool writeFrame(HANDLE pipe, const proto::Bytes& bytes, HANDLE stopEvent, HANDLE ioEvent, long long timeoutMs) {
  if (bytes.size() > kMaxMessageBytes) return false;
  const Deadline deadline(timeoutMs);
  if (bytes.size() <= kJoinedWriteBytes) {
    proto::Bytes frame;
    if (!buildFrame(bytes, frame)) return false;
    return transferAll(pipe, true, frame.data(), frame.size(), stopEvent, ioEvent, deadline);
  }
  proto::Bytes header;
  proto::writeU32(header, static_cast<std::uint32_t>(bytes.size()));
  return transferAll(pipe, true, header.data(), header.size(), stopEvent, ioEvent, deadline) &&
         transferAll(pipe, true, const_cast<char*>(bytes.data()), bytes.size(), stopEvent, ioEvent, deadline);
}

void FrameBudget::Lease::release() {
  if (budget_ != nullptr) budget_->giveBack(*this, !memoryReturned_, true);
  budget_ = nullptr;
  key_.clear();
  memoryReturned_ = false;
  bytes_ = 0;
  target_ = 0;
  place_ = 0;
}

void FrameBudget::Lease::returnMemory() {
  if (budget_ == nullptr || memoryReturned_) return;
  budget_->giveBack(*this, true, false);
  memoryReturned_ = true;
}

FrameBudget::FrameBudget(std::size_t limit, std::size_t share, std::size_t standardPool)
    : limit_(limit), share_(std::min(share, limit)), standardPool_(std::min(standardPool, limit)) {}

FrameBudget::Grant FrameBudget::acquire(std::size_t bytes, Lease& lease) { return acquire(bytes, lease, Holder()); }

bool FrameBudget::waitFor(std::unique_lock<std::mutex>& lock, Waiter& waiter, long long waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<long long>(waitMs, 0));
  while (!closed_ && !waiter.granted) {
    if (waitMs < 0) {
      waiter.woken.wait(lock);
    } else if (waiter.woken.wait_until(lock, deadline) == std::cv_status::timeout) {
      return closed_ || waiter.granted;
    }
    ++wakeups_;
  }
  return true;
}

FrameBudget::Grant FrameBudget::acquire(std::size_t bytes, Lease& lease, const Holder& holder, long long waitMs,
                                        std::size_t firstStep) {
  lease.release();
  if (bytes <= kFreeBytes) return Grant::Given;
  Waiter waiter;
  waiter.target = std::min({bytes, share_, holder.administrator ? limit_ : standardPool_});
  waiter.bytes = std::min(waiter.target, std::max<std::size_t>(firstStep, 1));
  waiter.administrator = holder.administrator;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return Grant::Closed;
  Account& account = accounts_[holder.key];
  if (account.waiting.empty()) account.place = nextPlace_++;
  account.waiting.push_back(&waiter);
  grantInTurn();
  waitFor(lock, waiter, waitMs);
  if (!waiter.granted) {
    // Out of line: a first waiter's holder loses its place, and whoever waited behind it may fit now.
    const bool first = account.waiting.front() == &waiter;
    std::erase(account.waiting, &waiter);
    if (first && !account.waiting.empty()) account.place = nextPlace_++;
    dropIfIdle(holder.key);
    if (!closed_) grantInTurn();
    return closed_ ? Grant::Closed : Grant::Busy;
  }
  lease.budget_ = this;
  lease.key_ = holder.key;
  lease.administrator_ = holder.administrator;
  lease.bytes_ = waiter.bytes;
  lease.target_ = waiter.target;
  lease.place_ = waiter.place;
  return Grant::Given;
}

FrameBudget::Grant FrameBudget::grow(Lease& lease, std::size_t bytes, long long waitMs, std::size_t upTo) {
  if (lease.budget_ != this || lease.memoryReturned_) return Grant::Busy;
  std::unique_lock<std::mutex> lock(mutex_);
  bytes = std::min(bytes, lease.target_);
  if (bytes <= lease.bytes_) return Grant::Given;
  if (closed_) return Grant::Closed;
  Waiter waiter;
  waiter.bytes = bytes - lease.bytes_;
  waiter.more = std::min(upTo, lease.target_) - std::min(upTo, bytes);
  waiter.target = lease.target_;
  waiter.administrator = lease.administrator_;
  waiter.growing = &lease;
  waiter.place = lease.place_;
  Account& account = accounts_[lease.key_];
  account.grow = &waiter;
  grantInTurn();
  waitFor(lock, waiter, waitMs);
  if (waiter.granted) return Grant::Given;
  account.grow = nullptr;
  if (closed_) return Grant::Closed;
  // Given up: the frame is read past, so its room goes back now.
  dropMemory(lease.bytes_, lease.administrator_);
  granted_.erase(lease.place_);
  account.held -= std::min(account.held, lease.bytes_);
  readingDone(account);
  dropIfIdle(lease.key_);
  grantInTurn();
  lease.budget_ = nullptr;
  lease.key_.clear();
  lease.bytes_ = 0;
  lease.target_ = 0;
  lease.place_ = 0;
  return Grant::Busy;
}

void FrameBudget::takeMemory(std::size_t bytes, bool administrator) {
  used_ += bytes;
  if (!administrator) standardUsed_ += bytes;
}

void FrameBudget::dropMemory(std::size_t bytes, bool administrator) {
  used_ -= std::min(used_, bytes);
  if (!administrator) standardUsed_ -= std::min(standardUsed_, bytes);
}

void FrameBudget::readingDone(Account& account) {
  account.reading = false;
  // Its next frame waits behind everyone who waits now.
  if (!account.waiting.empty()) account.place = nextPlace_++;
}

std::vector<FrameBudget::Turn> FrameBudget::line() {
  std::vector<Turn> turns;
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    Account& account = it->second;
    if (account.grow != nullptr) {
      turns.push_back(Turn{account.grow->place, it, account.grow});
    } else if (!account.reading && !account.waiting.empty()) {
      turns.push_back(Turn{account.place, it, account.waiting.front()});
    }
  }
  // Holders that hold nothing first, however many frames the others keep in line.
  std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
    const bool aHolds = a.account->second.held > 0;
    const bool bHolds = b.account->second.held > 0;
    return aHolds != bHolds ? bHolds : a.place < b.place;
  });
  return turns;
}

void FrameBudget::grantInTurn() {
  // A grant may let a holder's next waiter fit at once.
  while (grantPass()) {
  }
  for (Waiter* waiter : woken_) waiter->woken.notify_one();
  woken_.clear();
}

std::size_t FrameBudget::grantedBehind(std::uint64_t place, bool standardOnly) const {
  std::size_t bytes = 0;
  for (auto it = granted_.upper_bound(place); it != granted_.end(); ++it) {
    if (!standardOnly || !it->second.administrator) bytes += it->second.bytes;
  }
  return bytes;
}

void FrameBudget::grantTo(const Turn& turn) {
  Account& account = turn.account->second;
  Waiter& waiter = *turn.waiter;
  takeMemory(waiter.bytes, waiter.administrator);
  account.held += waiter.bytes;
  waiter.granted = true;
  woken_.push_back(&waiter);
  if (waiter.growing != nullptr) {
    granted_[turn.place].bytes += waiter.bytes;
    account.grow = nullptr;
    waiter.growing->bytes_ += waiter.bytes;
    if (waiter.growing->bytes_ >= waiter.target) readingDone(account);
    return;
  }
  granted_[turn.place] = Granted{waiter.bytes, waiter.target, waiter.administrator};
  waiter.place = turn.place;
  account.waiting.pop_front();
  if (waiter.bytes < waiter.target) {
    account.reading = true;
  } else if (!account.waiting.empty()) {
    account.place = nextPlace_++;
  }
}

bool FrameBudget::grantPass() {
  const std::vector<Turn> turns = line();
  // The first waiter in line that does not fit in the whole budget, and the first standard one that
  // does not fit in the standard pool: those behind them are given only what spares their room
  // (all they will hold, a growing frame's room so far with it).
  struct Short {
    bool set = false;
    std::uint64_t place = 0;
    std::size_t bytes = 0;
  };
  Short all;
  Short standard;
  const auto spares = [this](const Short& waiting, bool standardOnly, std::size_t room, std::size_t bytes) {
    return !waiting.set || grantedBehind(waiting.place, standardOnly) + bytes <= room - std::min(room, waiting.bytes);
  };
  for (const Turn& turn : turns) {
    Account& account = turn.account->second;
    Waiter& waiter = *turn.waiter;
    if (account.held + waiter.bytes > share_) continue;
    const bool fitsAll = used_ + waiter.bytes <= limit_;
    const bool fitsStandard = waiter.administrator || standardUsed_ + waiter.bytes <= standardPool_;
    // A frame that grows is read to its end and gives its room back: it need spare no one's.
    const bool grows = waiter.growing != nullptr;
    if (grows && waiter.more > 0) {
      // Room for what has arrived besides, where that is given as safely as what it needs.
      waiter.bytes += waiter.more;
      if (fits(turn) && safeAfter(turn)) {
        waiter.more = 0;
        grantTo(turn);
        return true;
      }
      waiter.bytes -= waiter.more;
    }
    if (fitsAll && fitsStandard &&
        (grows || (spares(all, false, limit_, waiter.bytes) &&
                   (waiter.administrator || spares(standard, true, standardPool_, waiter.bytes)))) &&
        safeAfter(turn)) {
      grantTo(turn);
      return true;
    }
    const std::size_t claim = waiter.bytes + (waiter.growing != nullptr ? waiter.growing->bytes_ : 0);
    if (!fitsAll && !all.set) all = Short{true, turn.place, claim};
    if (!fitsStandard && !standard.set) standard = Short{true, turn.place, claim};
  }
  return false;
}

bool FrameBudget::fits(const Turn& turn) const {
  const Waiter& waiter = *turn.waiter;
  return turn.account->second.held + waiter.bytes <= share_ && used_ + waiter.bytes <= limit_ &&
         (waiter.administrator || standardUsed_ + waiter.bytes <= standardPool_);
}

bool FrameBudget::safeAfter(const Turn& turn) const {
  const Waiter& waiter = *turn.waiter;
  struct Reading {
    std::size_t held = 0;
    std::size_t need = 0;
    bool administrator = false;
  };
  std::size_t all = limit_ - used_ - waiter.bytes;
  std::size_t standard = standardPool_ - standardUsed_ - (waiter.administrator ? 0 : waiter.bytes);
  // A frame read whole gives its room back without asking for more.
  std::vector<Reading> frames;
  const auto add = [&](std::size_t held, std::size_t target, bool administrator) {
    if (held < target) {
      frames.push_back(Reading{held, target - held, administrator});
      return;
    }
    all += held;
    if (!administrator) standard += held;
  };
  for (const auto& [place, granted] : granted_) {
    add(granted.bytes + (place == turn.place && waiter.growing != nullptr ? waiter.bytes : 0), granted.target,
        granted.administrator);
  }
  if (waiter.growing == nullptr) add(waiter.bytes, waiter.target, waiter.administrator);
  // Each frame that can have its rest gives all it holds back once read; the smallest rests first.
  std::sort(frames.begin(), frames.end(), [](const Reading& a, const Reading& b) { return a.need < b.need; });
  std::vector<bool> read(frames.size(), false);
  std::size_t left = frames.size();
  for (bool progress = true; left > 0 && progress;) {
    progress = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (read[i] || frames[i].need > all || (!frames[i].administrator && frames[i].need > standard)) continue;
      all += frames[i].held;
      if (!frames[i].administrator) standard += frames[i].held;
      read[i] = true;
      --left;
      progress = true;
    }
  }
  return left == 0;
}

void FrameBudget::dropIfIdle(const std::wstring& key) {
  const auto it = accounts_.find(key);
  if (it != accounts_.end() && it->second.held == 0 && it->second.waiting.empty() && it->second.grow == nullptr &&
      !it->second.reading) {
    accounts_.erase(it);
  }
}

void FrameBudget::giveBack(const Lease& lease, bool memory, bool share) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (memory) {
    dropMemory(lease.bytes_, lease.administrator_);
    granted_.erase(lease.place_);
  }
  const auto it = accounts_.find(lease.key_);
  if (it != accounts_.end()) {
    // A frame given back before it had all its room is read no further.
    if (memory && lease.bytes_ < lease.target_ && it->second.reading) readingDone(it->second);
    if (share) it->second.held -= std::min(it->second.held, lease.bytes_);
    dropIfIdle(lease.key_);
  }
  grantInTurn();
}

void FrameBudget::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (auto& [key, account] : accounts_) {
    for (Waiter* waiter : account.waiting) waiter->woken.notify_one();
    if (account.grow != nullptr) account.grow->woken.notify_one();
  }
}

void FrameBudget::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
}

std::size_t FrameBudget::inUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

std::size_t FrameBudget::heldBy(const std::wstring& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = accounts_.find(key);
  return it == accounts_.end() ? 0 : it->second.held;
}

std::size_t FrameBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, account] : accounts_) count += account.waiting.size() + (account.grow != nullptr ? 1 : 0);
  return count;
}

std::uint64_t FrameBudget::wakeups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

bool FrameReader::read(HANDLE pipe, proto::Bytes& out, const Limits& limits, HANDLE stopEvent, HANDLE ioEvent,
                       FrameBudget* budget, FrameBudget::Lease* lease, const FrameBudget::Holder* holder) {
  out.clear();
  busy_ = false;
  if (at_ > 0) {
    carry_.erase(0, at_);
    at_ = 0;
  }
  // The frame's clock starts with its first byte, which may have come with the last read already.
  std::optional<Deadline> frameDeadline;
  if (!carry_.empty()) frameDeadline.emplace(limits.bodyTimeoutMs);
  {
    const Deadline firstByte(limits.lengthTimeoutMs);
    // Without read-ahead, no more is read than the length itself.
    const std::size_t window = std::max(readAhead_, kFrameHeaderBytes);
    while (carry_.size() < kFrameHeaderBytes) {
      const std::size_t have = carry_.size();
      const std::size_t want = readAhead_ >= kFrameHeaderBytes ? window - have : kFrameHeaderBytes - have;
      carry_.resize(have + want);
      const DWORD got = transfer(pipe, false, carry_.data() + have, static_cast<DWORD>(want), stopEvent, ioEvent,
                                 frameDeadline ? *frameDeadline : firstByte);
      carry_.resize(have + got);
      if (got == 0) return false;
      if (!frameDeadline) frameDeadline.emplace(limits.bodyTimeoutMs);
    }
  }
  unsigned char header[kFrameHeaderBytes];
  std::copy_n(carry_.data(), kFrameHeaderBytes, reinterpret_cast<char*>(header));
  at_ = kFrameHeaderBytes;
  const std::uint32_t length = frameLength(header);
  if (!frameLengthAllowed(length, limits.maxLength)) return false;
  // A large frame waits for its turn in the budget before any of its memory is taken; the wait is
  // not the sender's, so the rest of the frame has its whole time after it.
  const bool budgeted = budget != nullptr && lease != nullptr && length > FrameBudget::kFreeBytes;
  const std::size_t firstStep = limits.budgetStep > 0 ? limits.budgetStep : SIZE_MAX;
  Deadline deadline = *frameDeadline;
  // Reads past the rest of a frame that found no room in time, a chunk at a time, so the
  // connection can be answered; `have` of it were taken already.
  const auto skipRest = [&](std::size_t have) {
    proto::Bytes().swap(out);
    const Deadline skipDeadline(limits.bodyTimeoutMs);
    std::size_t left = length - std::min<std::size_t>(length, have);
    std::string scratch(std::min<std::size_t>(left, std::max<std::size_t>(limits.chunkSize, 1)), '\0');
    while (left > 0) {
      const std::size_t n = std::min(left, scratch.size());
      if (!transferAll(pipe, false, scratch.data(), n, stopEvent, ioEvent, skipDeadline)) return false;
      left -= n;
    }
    busy_ = true;
    return false;
  };
  if (budgeted) {
    switch (budget->acquire(length, *lease, holder != nullptr ? *holder : FrameBudget::Holder(), limits.budgetWaitMs,
                            firstStep)) {
      case FrameBudget::Grant::Given:
        break;
      case FrameBudget::Grant::Closed:
        return false;
      case FrameBudget::Grant::Busy: {
        const std::size_t taken = std::min<std::size_t>(length, pending());
        at_ += taken;
        return skipRest(taken);
      }
    }
    deadline = Deadline(limits.bodyTimeoutMs);
  }
  // The room the frame's memory may take: all of it, or what its lease holds so far. A frame larger
  // than what its holder may ever hold is read whole once its lease holds all of that.
  const auto room = [&] {
    if (!budgeted) return static_cast<std::size_t>(length);
    return lease->bytes() >= lease->target() ? static_cast<std::size_t>(length) : lease->bytes();
  };
  // Exactly that much memory, so that what the frame takes is what the budget counts.
  const auto reserveRoom = [&] {
    const std::size_t want = room();
    if (out.capacity() >= want) return;
    proto::Bytes grown;
    grown.reserve(want);
    grown.append(out);
    out.swap(grown);
  };
  if (budgeted || length <= FrameBudget::kFreeBytes) reserveRoom();
  const std::size_t fromCarry = std::min<std::size_t>({length, pending(), room()});
  out.assign(carry_.data() + at_, fromCarry);
  at_ += fromCarry;
  if (at_ == carry_.size()) {
    carry_.clear();
    at_ = 0;
  }
  // Without a budget, a claimed length costs nothing until its bytes arrive.
  const std::size_t chunk = std::max<std::size_t>(limits.chunkSize, 1);
  const bool granted = budgeted && limits.grantedWindowMs >= 0;
  std::optional<Deadline> window;
  if (granted) window.emplace(limits.grantedWindowMs);
  // What a window must bring: more, the more room the frame holds.
  const auto windowBytes = [&] {
    std::size_t bytes = limits.grantedWindowBytes;
    if (limits.grantedPaceMs > 0) {
      const auto paced = static_cast<std::size_t>(static_cast<double>(lease->bytes()) *
                                                  static_cast<double>(limits.grantedWindowMs) /
                                                  static_cast<double>(limits.grantedPaceMs));
      bytes = std::max(bytes, paced);
    }
    return bytes;
  };
  const std::size_t step = std::max<std::size_t>(limits.budgetStep, 1);
  // What the grows of the frame may still wait in all.
  long long growWaitLeft = limits.budgetWaitMs;
  std::size_t have = out.size();
  std::size_t windowFrom = have;
  while (have < length) {
    if (budgeted && have >= room()) {
      // Filled what it holds: a step more, and room for what waits in the pipe already. The wait is
      // the budget's, not the sender's: neither the frame's time nor its window counts it.
      DWORD inPipe = 0;
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &inPipe, nullptr)) inPipe = 0;
      const std::size_t arrived = have + pending() + inPipe;
      const ULONGLONG began = GetTickCount64();
      const FrameBudget::Grant grant = budget->grow(*lease, std::min<std::size_t>(length, have + step), growWaitLeft,
                                                    std::min<std::size_t>(length, arrived + step));
      if (grant == FrameBudget::Grant::Closed) return false;
      if (grant == FrameBudget::Grant::Busy) {
        // Its room went back with the grow's end, so the memory goes too.
        const std::size_t taken = std::min<std::size_t>(length - have, pending());
        at_ += taken;
        return skipRest(have + taken);
      }
      const ULONGLONG waited = GetTickCount64() - began;
      if (growWaitLeft >= 0) growWaitLeft -= std::min<long long>(growWaitLeft, static_cast<long long>(waited));
      deadline.postpone(waited);
      if (window) window.emplace(limits.grantedWindowMs);
      windowFrom = have;
      reserveRoom();
      // Bytes read ahead may already hold more of it.
      const std::size_t more = std::min<std::size_t>({length - have, pending(), room() - have});
      out.append(carry_.data() + at_, more);
      at_ += more;
      if (at_ == carry_.size()) {
        carry_.clear();
        at_ = 0;
      }
      have = out.size();
      continue;
    }
    const std::size_t end = budgeted || length <= FrameBudget::kFreeBytes ? room() : std::min<std::size_t>(length, have + chunk);
    out.resize(end);
    // As much as the pipe holds at a time, so that the window's count follows what arrives.
    while (have < out.size()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - have, 0x7FFFFFFF));
      const DWORD got = transfer(pipe, false, out.data() + have, want, stopEvent, ioEvent,
                                 window ? Deadline::earlier(deadline, *window) : deadline);
      if (got == 0) return false;
      have += got;
      if (window && have - windowFrom >= windowBytes()) {
        windowFrom = have;
        window.emplace(limits.grantedWindowMs);
      }
    }
  }
  return true;
}

bool readFrame(HANDLE pipe, proto::Bytes& out, std::uint32_t limit, HANDLE stopEvent, HANDLE ioEvent,
               long long lengthTimeoutMs, long long bodyTimeoutMs, std::size_t chunkSize) {
  FrameReader reader(0);
  FrameReader::Limits limits;
  limits.maxLength = limit;
  limits.lengthTimeoutMs = lengthTimeoutMs;
  limits.bodyTimeoutMs = bodyTimeoutMs;
  limits.chunkSize = chunkSize;
  return reader.read(pipe, out, limits, stopEvent, ioEvent);
}

}  // namespace corvantis::pipe
