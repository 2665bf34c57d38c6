#include "core/hashing.h"

#include <bcrypt.h>

#include <memory>
#include <vector>

#include "core/file_identity.h"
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

FileHashes hashFile(HANDLE file, const std::atomic<bool>* keepGoing) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return {};

  const Providers& algorithms = providers();
  BCryptHash sha256 = createHash(algorithms.sha256);
  BCryptHash md5 = createHash(algorithms.md5);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]());

  std::uint64_t size = 0;
  for (;;) {
    if (keepGoing != nullptr && !keepGoing->load(std::memory_order_relaxed)) return {};
    DWORD read = 0;
    if (!ReadFile(file, buffer.get(), kBlockSize, &read, nullptr)) return {};
    if (read == 0) break;
    feed(sha256, buffer.get(), read);
    feed(md5, buffer.get(), read);
    size += read;
  }

  FileHashes hashes;
  hashes.sha256 = finishHash(sha256, kSha256Length);
  hashes.md5 = finishHash(md5, kMd5Length);
  hashes.size = size;
  hashes.valid = !hashes.sha256.empty();
  return hashes;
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
