#include "core/hashing.h"

#include <bcrypt.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_identity.h"
#include "core/give_way.h"
#include "core/handle.h"

namespace corvantis {
namespace {

constexpr DWORD kBlockSize = 1048576;
constexpr ULONG kSha256Length = 32;
constexpr ULONG kMd5Length = 16;

// The process's two providers, opened on first use; one that cannot be opened stays null and every
// digest of its kind is then empty.
struct Providers {
  BCryptAlgorithm sha256;
  BCryptAlgorithm md5;
  Providers() {
    BCryptOpenAlgorithmProvider(sha256.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptOpenAlgorithmProvider(md5.put(), BCRYPT_MD5_ALGORITHM, nullptr, 0);
  }
};

const Providers& providers() {
  static const Providers instance;
  return instance;
}

BCryptHash createHash(const BCryptAlgorithm& algorithm) {
  BCryptHash hash;
  // Without an object buffer the provider keeps the hash state itself.
  if (algorithm && !BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
    hash.reset();
  }
  return hash;
}

std::wstring finishHash(const BCryptHash& hash, ULONG length) {
  if (!hash) return {};
  unsigned char digest[kSha256Length] = {};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, length, 0))) return {};
  return hexText(digest, length);
}

// A digest that missed a block would be wrong, so a failed feed drops the object: its text stays empty.
void feed(BCryptHash& hash, const unsigned char* bytes, ULONG count) {
  if (hash && !BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes), count, 0))) hash.reset();
}

}  // namespace

std::wstring hexText(const unsigned char* bytes, std::size_t count, bool upperCase) {
  const wchar_t* digits = upperCase ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

namespace {

constexpr std::size_t kBuffers = 4;     // the MD5 may lag this many blocks behind
constexpr std::size_t kMaxBuffers = 8;  // and this many while its thread is inside a block

test_seams::Md5ThreadStart md5ThreadStart;

// The MD5 half of a pass over a file of more than one block. The reading thread hashes each block
// for SHA-256 and hands it on; the MD5 takes the blocks in order, on a thread of its own while
// that thread keeps up, and may lag behind by up to kBuffers blocks. Then the reader feeds the
// oldest block to the MD5 itself rather than wait for the other thread to get a processor (on a
// busy machine that wait costs more than the hash); while that thread is inside a block (and may
// have lost its processor there), the reader reads on, up to kMaxBuffers blocks ahead. So a pass
// is never slower than the two hashes in sequence on one thread. A buffer the MD5 is done with is
// the next one read into, while it is still in the processor's cache: a pass whose MD5 keeps up
// uses two.
class Md5Follower {
 public:
  explicit Md5Follower(BCryptHash& md5) : md5_(md5), atStart_(md5ThreadStart), thread_([this] { run(); }) {}
  ~Md5Follower() { finish(true); }
  Md5Follower(const Md5Follower&) = delete;
  Md5Follower& operator=(const Md5Follower&) = delete;

  // The buffer the next block goes into.
  unsigned char* nextBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!free_.empty()) {
        filling_ = std::move(free_.back());
        free_.pop_back();
        break;
      }
      if (made_ < kBuffers || (feeding_ && made_ < kMaxBuffers)) {
        ++made_;
        filling_.reset(new unsigned char[kBlockSize]);
        break;
      }
      if (feeding_) {
        changed_.wait(lock);
      } else {
        feedOldest(lock);
      }
    }
    return filling_.get();
  }
  // The block nextBuffer gave now holds `length` bytes.
  void filled(ULONG length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(Block{std::move(filling_), length});
    }
    changed_.notify_all();
  }
  // Feeds the MD5 what is left (or, with abandon, nothing more) and ends the thread.
  void finish(bool abandon = false) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!abandon && (feeding_ || !waiting_.empty())) {
        if (feeding_) {
          changed_.wait(lock);
        } else {
          feedOldest(lock);
        }
      }
      finished_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    ULONG length = 0;
  };

  // Feeds the oldest waiting block to the MD5; the lock is held on entry and on return, not while
  // hashing. Only one thread feeds at a time, so the blocks go in in order.
  void feedOldest(std::unique_lock<std::mutex>& lock) {
    feeding_ = true;
    Block block = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    feed(md5_, block.bytes.get(), block.length);
    lock.lock();
    free_.push_back(std::move(block.bytes));
    feeding_ = false;
    changed_.notify_all();
  }

  void run() {
    if (atStart_) atStart_();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return finished_ || (!waiting_.empty() && !feeding_); });
      if (finished_) return;
      feedOldest(lock);
    }
  }

  BCryptHash& md5_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a block was filled or taken in, or the pass ended
  std::deque<Block> waiting_;        // filled, not yet taken in by the MD5; oldest first
  std::vector<std::unique_ptr<unsigned char[]>> free_;  // the most recently used last
  std::unique_ptr<unsigned char[]> filling_;            // the reader's
  std::size_t made_ = 0;                                // buffers made for the pass
  bool feeding_ = false;                                // a thread feeds the MD5 a block now
  bool finished_ = false;
  test_seams::Md5ThreadStart atStart_;
  std::thread thread_;  // last: it starts once everything above is ready
};

bool stopped(const std::atomic<bool>* keepGoing) {
  return keepGoing != nullptr && !keepGoing->load(std::memory_order_relaxed);
}

FileHashes finish(BCryptHash& sha256, BCryptHash& md5, std::uint64_t size) {
  FileHashes hashes;
  hashes.sha256 = finishHash(sha256, kSha256Length);
  hashes.md5 = finishHash(md5, kMd5Length);
  hashes.size = size;
  hashes.valid = !hashes.sha256.empty();
  return hashes;
}

}  // namespace

FileHashes hashFile(HANDLE file, const std::atomic<bool>* keepGoing) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return {};

  const Providers& algorithms = providers();
  BCryptHash sha256 = createHash(algorithms.sha256);
  BCryptHash md5 = createHash(algorithms.md5);
  std::uint64_t size = 0;

  // A file of one block is hashed on this thread: a second one would cost more than it saves.
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file, &length) || static_cast<std::uint64_t>(length.QuadPart) <= kBlockSize) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
    for (;;) {
      if (stopped(keepGoing)) return {};
      giveWay();
      DWORD read = 0;
      if (!ReadFile(file, buffer.get(), kBlockSize, &read, nullptr)) return {};
      if (read == 0) break;
      feed(sha256, buffer.get(), read);
      feed(md5, buffer.get(), read);
      size += read;
    }
    return finish(sha256, md5, size);
  }

  Md5Follower follower(md5);
  for (;;) {
    unsigned char* buffer = follower.nextBuffer();
    giveWay();  // between blocks, a thread's more urgent work elsewhere may go first
    DWORD read = 0;
    if (stopped(keepGoing) || !ReadFile(file, buffer, kBlockSize, &read, nullptr)) {
      const DWORD error = GetLastError();
      follower.finish(true);
      SetLastError(error);
      return {};
    }
    if (read == 0) break;
    follower.filled(read);
    feed(sha256, buffer, read);
    size += read;
  }
  follower.finish();
  return finish(sha256, md5, size);
}

namespace test_seams {

Md5ThreadStart setMd5ThreadStart(Md5ThreadStart hook) { return std::exchange(md5ThreadStart, std::move(hook)); }

}  // namespace test_seams

FileHashes hashFileAtPath(const std::wstring& path) {
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) return {};
  return hashFile(file.get());
}

std::wstring hashBuffer(const std::string& bytes) {
  BCryptHash hash = createHash(providers().sha256);
  if (!hash) return {};
  // BCryptHashData takes a 32-bit count; feed longer texts in pieces.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    ULONG piece = left > kBlockSize ? kBlockSize : static_cast<ULONG>(left);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(data), piece, 0))) return {};
    data += piece;
    left -= piece;
  }
  return finishHash(hash, kSha256Length);
}

}  // namespace corvantis
