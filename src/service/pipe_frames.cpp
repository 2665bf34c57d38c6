#include "service/pipe_frames.h"

#include <algorithm>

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
  if (budget_ != nullptr) budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

bool FrameBudget::acquire(std::size_t bytes, Lease& lease) {
  lease.release();
  if (bytes <= kFreeBytes) return true;
  bytes = std::min(bytes, limit_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  const std::uint64_t ticket = nextTicket_++;
  changed_.wait(lock, [&] { return closed_ || (serving_ == ticket && used_ + bytes <= limit_); });
  if (closed_) return false;
  ++serving_;
  used_ += bytes;
  lease.budget_ = this;
  lease.bytes_ = bytes;
  // The next in line may fit beside this one.
  changed_.notify_all();
  return true;
}

void FrameBudget::giveBack(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= std::min(used_, bytes);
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
  // Waiters left with the close; their tickets are void.
  serving_ = nextTicket_;
}

std::size_t FrameBudget::inUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

bool FrameReader::read(HANDLE pipe, proto::Bytes& out, const Limits& limits, HANDLE stopEvent, HANDLE ioEvent,
                       FrameBudget* budget, FrameBudget::Lease* lease) {
  out.clear();
  unsigned char header[kFrameHeaderBytes];
  {
    const Deadline deadline(limits.lengthTimeoutMs);
    if (readAhead_ < kFrameHeaderBytes) {
      if (!transferAll(pipe, false, reinterpret_cast<char*>(header), sizeof(header), stopEvent, ioEvent, deadline)) {
        return false;
      }
    } else {
      if (at_ > 0) {
        carry_.erase(0, at_);
        at_ = 0;
      }
      while (carry_.size() < kFrameHeaderBytes) {
        const std::size_t have = carry_.size();
        carry_.resize(readAhead_);
        const DWORD got = transfer(pipe, false, carry_.data() + have, static_cast<DWORD>(readAhead_ - have), stopEvent,
                                   ioEvent, deadline);
        carry_.resize(have + got);
        if (got == 0) return false;
      }
      std::copy_n(carry_.data(), kFrameHeaderBytes, reinterpret_cast<char*>(header));
      at_ = kFrameHeaderBytes;
    }
  }
  const std::uint32_t length = frameLength(header);
  if (!frameLengthAllowed(length, limits.maxLength)) return false;
  // A large frame waits for its turn in the budget before any of its memory is taken.
  const bool budgeted = budget != nullptr && lease != nullptr;
  if (budgeted && !budget->acquire(length, *lease)) return false;
  const Deadline deadline(limits.bodyTimeoutMs);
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
  while (out.size() < length) {
    const std::size_t at = out.size();
    const std::size_t n = std::min<std::size_t>(step, length - at);
    out.resize(at + n);
    if (!transferAll(pipe, false, out.data() + at, n, stopEvent, ioEvent, deadline)) return false;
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
