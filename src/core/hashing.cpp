#include "core/hashing.h"

#include <bcrypt.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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

constexpr std::uint64_t kBuffers = 3;

// The MD5 half of a pass over a file of more than one block: a thread of its own takes each block
// the reading thread filled, in order, while that thread hashes the same block for SHA-256. A
// buffer is read into again only after both hashes are done with it.
class Md5Follower {
 public:
  explicit Md5Follower(BCryptHash& md5) : md5_(md5), thread_([this] { run(); }) {}
  ~Md5Follower() { finish(); }
  Md5Follower(const Md5Follower&) = delete;
  Md5Follower& operator=(const Md5Follower&) = delete;

  // The buffer the next block goes into, once the MD5 is done with its previous content.
  unsigned char* nextBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return produced_ - consumed_ < kBuffers; });
    return buffers_[produced_ % kBuffers].get();
  }
  // The block nextBuffer gave now holds `length` bytes.
  void filled(ULONG length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lengths_[produced_ % kBuffers] = length;
      ++produced_;
    }
    ready_.notify_one();
  }
  // Waits until every block is hashed (or, with abandon, only for the thread) and ends the thread.
  void finish(bool abandon = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return produced_ > consumed_ || finished_; });
      if (abandoned_ || produced_ == consumed_) return;
      const std::uint64_t slot = consumed_ % kBuffers;
      const ULONG length = lengths_[slot];
      lock.unlock();
      feed(md5_, buffers_[slot].get(), length);
      lock.lock();
      ++consumed_;
      done_.notify_one();
    }
  }

  BCryptHash& md5_;
  std::unique_ptr<unsigned char[]> buffers_[kBuffers] = {
      std::unique_ptr<unsigned char[]>(new unsigned char[kBlockSize]),
      std::unique_ptr<unsigned char[]>(new unsigned char[kBlockSize]),
      std::unique_ptr<unsigned char[]>(new unsigned char[kBlockSize])};
  ULONG lengths_[kBuffers] = {};
  std::mutex mutex_;
  std::condition_variable ready_;  // a block was filled, or the pass ended
  std::condition_variable done_;   // the MD5 is done with a block
  std::uint64_t produced_ = 0;     // blocks filled
  std::uint64_t consumed_ = 0;     // blocks the MD5 has taken in
  bool finished_ = false;
  bool abandoned_ = false;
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
