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

FrameBudget::Grant FrameBudget::acquire(std::size_t bytes, Lease& lease, const Holder& holder, long long waitMs) {
  lease.release();
  if (bytes <= kFreeBytes) return Grant::Given;
  Waiter waiter;
  waiter.bytes = std::min({bytes, share_, holder.administrator ? limit_ : standardPool_});
  waiter.administrator = holder.administrator;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<long long>(waitMs, 0));
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return Grant::Closed;
  Account& account = accounts_[holder.key];
  if (account.waiting.empty()) account.place = nextPlace_++;
  account.waiting.push_back(&waiter);
  grantInTurn();
  const auto done = [&] { return closed_ || waiter.granted; };
  if (waitMs < 0) {
    changed_.wait(lock, done);
  } else {
    changed_.wait_until(lock, deadline, done);
  }
  if (!waiter.granted) {
    // Out of line: a first waiter's holder loses its place, and whoever waited behind it may fit now.
    const bool first = account.waiting.front() == &waiter;
    std::erase(account.waiting, &waiter);
    if (first && !account.waiting.empty()) account.place = nextPlace_++;
    dropIfIdle(holder.key);
    if (!closed_) grantInTurn();
    lock.unlock();
    changed_.notify_all();
    return closed_ ? Grant::Closed : Grant::Busy;
  }
  lease.budget_ = this;
  lease.key_ = holder.key;
  lease.administrator_ = holder.administrator;
  lease.bytes_ = waiter.bytes;
  lease.place_ = waiter.place;
  return Grant::Given;
}

void FrameBudget::grantInTurn() {
  bool granted = false;
  // A grant may let a holder's next waiter fit at once.
  while (grantPass()) granted = true;
  if (granted) changed_.notify_all();
}

std::size_t FrameBudget::grantedBehind(std::uint64_t place, bool standardOnly) const {
  std::size_t bytes = 0;
  for (auto it = granted_.upper_bound(place); it != granted_.end(); ++it) {
    if (!standardOnly || !it->second.administrator) bytes += it->second.bytes;
  }
  return bytes;
}

bool FrameBudget::grantPass() {
  std::vector<std::pair<std::uint64_t, std::map<std::wstring, Account>::iterator>> firsts;
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (!it->second.waiting.empty()) firsts.emplace_back(it->second.place, it);
  }
  std::sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The first waiter in line that does not fit in the whole budget, and the first standard one that
  // does not fit in the standard pool: those behind them are given only what spares their room.
  struct Short {
    bool set = false;
    std::uint64_t place = 0;
    std::size_t bytes = 0;
  };
  Short all;
  Short standard;
  const auto spares = [this](const Short& waiting, bool standardOnly, std::size_t room, std::size_t bytes) {
    return !waiting.set || grantedBehind(waiting.place, standardOnly) + bytes <= room - waiting.bytes;
  };
  bool granted = false;
  for (auto& [place, it] : firsts) {
    Account& account = it->second;
    Waiter& waiter = *account.waiting.front();
    if (account.held + waiter.bytes > share_) continue;
    const bool fitsAll = used_ + waiter.bytes <= limit_;
    const bool fitsStandard = waiter.administrator || standardUsed_ + waiter.bytes <= standardPool_;
    if (fitsAll && fitsStandard && spares(all, false, limit_, waiter.bytes) &&
        (waiter.administrator || spares(standard, true, standardPool_, waiter.bytes))) {
      used_ += waiter.bytes;
      if (!waiter.administrator) standardUsed_ += waiter.bytes;
      account.held += waiter.bytes;
      granted_[place] = Granted{waiter.bytes, waiter.administrator};
      waiter.place = place;
      waiter.granted = true;
      account.waiting.pop_front();
      // The holder's next frame waits behind everyone who waits now.
      if (!account.waiting.empty()) account.place = nextPlace_++;
      granted = true;
      continue;
    }
    if (!fitsAll && !all.set) all = Short{true, place, waiter.bytes};
    if (!fitsStandard && !standard.set) standard = Short{true, place, waiter.bytes};
  }
  return granted;
}

void FrameBudget::dropIfIdle(const std::wstring& key) {
  const auto it = accounts_.find(key);
  if (it != accounts_.end() && it->second.held == 0 && it->second.waiting.empty()) accounts_.erase(it);
}

void FrameBudget::giveBack(const Lease& lease, bool memory, bool share) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (memory) {
      used_ -= std::min(used_, lease.bytes_);
      if (!lease.administrator_) standardUsed_ -= std::min(standardUsed_, lease.bytes_);
      granted_.erase(lease.place_);
    }
    if (share) {
      const auto it = accounts_.find(lease.key_);
      if (it != accounts_.end()) {
        it->second.held -= std::min(it->second.held, lease.bytes_);
        dropIfIdle(lease.key_);
      }
    }
    grantInTurn();
  }
  changed_.notify_all();
}

void FrameBudget::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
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
  for (const auto& [key, account] : accounts_) count += account.waiting.size();
  return count;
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
  const bool budgeted = budget != nullptr && lease != nullptr;
  Deadline deadline = *frameDeadline;
  if (budgeted && length > FrameBudget::kFreeBytes) {
    switch (budget->acquire(length, *lease, holder != nullptr ? *holder : FrameBudget::Holder(), limits.budgetWaitMs)) {
      case FrameBudget::Grant::Given:
        break;
      case FrameBudget::Grant::Closed:
        return false;
      case FrameBudget::Grant::Busy: {
        // Read past without keeping it, a chunk at a time, so the connection can be answered.
        const Deadline skipDeadline(limits.bodyTimeoutMs);
        std::size_t left = length - std::min<std::size_t>(length, pending());
        at_ += length - left;
        std::string scratch(std::min<std::size_t>(left, std::max<std::size_t>(limits.chunkSize, 1)), '\0');
        while (left > 0) {
          const std::size_t n = std::min(left, scratch.size());
          if (!transferAll(pipe, false, scratch.data(), n, stopEvent, ioEvent, skipDeadline)) return false;
          left -= n;
        }
        busy_ = true;
        return false;
      }
    }
    deadline = Deadline(limits.bodyTimeoutMs);
  }
  const std::size_t fromCarry = std::min<std::size_t>(length, pending());
  if (budgeted || length <= FrameBudget::kFreeBytes) out.reserve(length);
  out.assign(carry_.data() + at_, fromCarry);
  at_ += fromCarry;
  if (at_ == carry_.size()) {
    carry_.clear();
    at_ = 0;
  }
  // Without a budget, a claimed length costs nothing until its bytes arrive.
  const std::size_t step = budgeted || length <= FrameBudget::kFreeBytes ? length : std::max<std::size_t>(limits.chunkSize, 1);
  const bool granted = budgeted && length > FrameBudget::kFreeBytes && limits.grantedWindowMs >= 0;
  std::optional<Deadline> window;
  if (granted) window.emplace(limits.grantedWindowMs);
  std::size_t have = out.size();
  std::size_t windowFrom = have;
  while (have < length) {
    out.resize(std::min<std::size_t>(length, have + step));
    // As much as the pipe holds at a time, so that the window's count follows what arrives.
    while (have < out.size()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - have, 0x7FFFFFFF));
      const DWORD got = transfer(pipe, false, out.data() + have, want, stopEvent, ioEvent,
                                 window ? Deadline::earlier(deadline, *window) : deadline);
      if (got == 0) return false;
      have += got;
      if (window && have - windowFrom >= limits.grantedWindowBytes) {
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
