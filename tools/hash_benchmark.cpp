// Prints how fast the program's one pass (SHA-256 and MD5 from one read of the file, the MD5 on a
// second thread) runs beside SHA-256 alone and MD5 alone over the same file, in the same block
// size and with the same providers, and the ratio of the one pass to SHA-256 alone.
// Usage: hash_benchmark [size in MiB, default 256] [rounds, default 3]
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/text.h"

namespace {

using namespace corvantis;

constexpr DWORD kBlockSize = 1048576;  // the one pass reads in blocks of this size too

bool writeTestFile(const std::wstring& path, unsigned long long bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!file) return false;
  std::vector<unsigned char> block(kBlockSize);
  unsigned state = 12345;
  for (auto& b : block) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  for (unsigned long long done = 0; done < bytes; done += block.size()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) return false;
  }
  return true;
}

// One algorithm alone over the file, read as the one pass reads it; -1 when it failed.
double singleMs(const std::wstring& path, const wchar_t* algorithmName) {
  BCryptAlgorithm algorithm;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithm.put(), algorithmName, nullptr, 0))) return -1;
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return -1;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  const double start = steadyMilliseconds();
  corvantis::BCryptHash hash;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) return -1;
  DWORD got = 0;
  while (ReadFile(file.get(), buffer.get(), kBlockSize, &got, nullptr) && got > 0) {
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), buffer.get(), got, 0))) return -1;
  }
  unsigned char digest[32] = {};
  const ULONG length = std::wstring(algorithmName) == BCRYPT_MD5_ALGORITHM ? 16 : 32;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, length, 0))) return -1;
  return steadyMilliseconds() - start;
}

double onePassMs(const std::wstring& path) {
  const double start = steadyMilliseconds();
  const FileHashes hashes = hashFileAtPath(path);
  return hashes.valid ? steadyMilliseconds() - start : -1;
}

// The best of the rounds: the least disturbed by whatever else the machine does.
template <typename Measure>
double best(int rounds, Measure measure) {
  double result = -1;
  for (int i = 0; i < rounds; ++i) {
    const double ms = measure();
    if (ms < 0) return -1;
    result = result < 0 ? ms : std::min(result, ms);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path = std::wstring(temp) + L"corvantis-hash-benchmark.bin";
  if (mib == 0 || !writeTestFile(path, mib << 20)) {
    std::fprintf(stderr, "Could not write the %llu MiB test file.\n", mib);
    return 1;
  }
  singleMs(path, BCRYPT_SHA256_ALGORITHM);  // one warm-up pass so every measurement reads from the file cache
  const double shaMs = best(rounds, [&] { return singleMs(path, BCRYPT_SHA256_ALGORITHM); });
  const double md5Ms = best(rounds, [&] { return singleMs(path, BCRYPT_MD5_ALGORITHM); });
  const double bothMs = best(rounds, [&] { return onePassMs(path); });
  DeleteFileW(path.c_str());
  if (shaMs <= 0 || md5Ms <= 0 || bothMs <= 0) {
    std::fprintf(stderr, "The measurement failed.\n");
    return 1;
  }
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("file size:                  %llu MiB, best of %d rounds\n", mib, rounds);
  std::printf("SHA-256 alone:              %8.1f ms  %8.1f MB/s\n", shaMs, mb / (shaMs / 1000.0));
  std::printf("MD5 alone:                  %8.1f ms  %8.1f MB/s\n", md5Ms, mb / (md5Ms / 1000.0));
  std::printf("SHA-256 + MD5, one pass:    %8.1f ms  %8.1f MB/s\n", bothMs, mb / (bothMs / 1000.0));
  std::printf("one pass / SHA-256 alone:   %8.2f (speed)\n", shaMs / bothMs);
  return 0;
}
